// The merge of a received segment into the packet GRO holds for its flow:
// page fragments move across, a page-fragment head becomes a fragment, or
// the segment is chained on the held packet's frag list.
#include <net/gso.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>

namespace zavik {

namespace {
// napi_gro_cb free values.
constexpr int NAPI_GRO_FREE = 1;
constexpr int NAPI_GRO_FREE_STOLEN_HEAD = 2;
constexpr unsigned int GRO_MAX_LEN = 65536;

// The packet keeps only its payload; its header is no longer its own.
void skb_header_release(skbuff *skb) {
  skb->nohdr = 1;
  atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
}
}  // namespace

int skb_gro_receive(skbuff **head, skbuff *skb) {
  skbuff *p = *head;
  skb_shared_info *skbinfo = skb_shinfo(skb);
  auto offset = static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset);
  unsigned int headlen = skb_headlen(skb);
  unsigned int len = skb->len - offset;
  unsigned int delta_truesize;

  if (p->len + len >= GRO_MAX_LEN || NAPI_GRO_CB(skb)->flush)
    return -E2BIG;

  skbuff *lp = NAPI_GRO_CB(p)->last;
  skb_shared_info *pinfo = skb_shinfo(lp);

  if (headlen <= offset) {
    // The payload lies wholly in fragments: move their descriptors.
    int n = skbinfo->nr_frags;
    int nr_frags = pinfo->nr_frags + n;
    if (nr_frags > MAX_SKB_FRAGS || n == 0)
      goto chain;
    offset -= headlen;
    for (int i = 0; i < n; i++)
      pinfo->frags[pinfo->nr_frags + i] = skbinfo->frags[i];
    skb_frag *first = &pinfo->frags[pinfo->nr_frags];
    pinfo->nr_frags = static_cast<u8>(nr_frags);
    skbinfo->nr_frags = 0;
    first->page_offset = static_cast<u16>(first->page_offset + offset);
    first->size = static_cast<u16>(first->size - offset);
    // Only the fragments' share of the charge moves: not the head or header.
    delta_truesize = skb->truesize - (skb_end_offset(skb) + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE);
    skb->truesize -= skb->data_len;
    skb->len -= skb->data_len;
    skb->data_len = 0;
    NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
    goto done;
  }
  if (skb->head_frag) {
    // The head is a page fragment: its payload becomes a fragment of lp,
    // followed by skb's own fragments (their references move with them).
    int nr_frags = pinfo->nr_frags;
    if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
      goto chain;
    page *pg = compound_head(virt_to_page(skb->head));
    auto first_offset =
        static_cast<unsigned int>(skb->data - static_cast<unsigned char *>(page_address(pg))) + offset;
    skb_frag *frag = &pinfo->frags[nr_frags];
    frag->page_p = pg;
    frag->page_offset = static_cast<u16>(first_offset);
    frag->size = static_cast<u16>(headlen - offset);
    for (int i = 0; i < skbinfo->nr_frags; i++)
      frag[1 + i] = skbinfo->frags[i];
    pinfo->nr_frags = static_cast<u8>(nr_frags + 1 + skbinfo->nr_frags);
    delta_truesize = skb->truesize - SKB_HEAD_TRUESIZE;
    NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
    goto done;
  }

chain:
  delta_truesize = skb->truesize;
  if (offset > headlen) {
    unsigned int eat = offset - headlen;
    skbinfo->frags[0].page_offset = static_cast<u16>(skbinfo->frags[0].page_offset + eat);
    skbinfo->frags[0].size = static_cast<u16>(skbinfo->frags[0].size - eat);
    skb->data_len -= eat;
    skb->len -= eat;
    offset = headlen;
  }
  __skb_pull(skb, offset);
  if (NAPI_GRO_CB(p)->last == p)
    skb_shinfo(p)->frag_list = skb;
  else
    NAPI_GRO_CB(p)->last->next = skb;
  NAPI_GRO_CB(p)->last = skb;
  skb_header_release(skb);
  lp = p;

done:
  NAPI_GRO_CB(p)->count++;
  p->data_len += len;
  p->truesize += delta_truesize;
  p->len += len;
  if (lp != p) {
    lp->data_len += len;
    lp->truesize += delta_truesize;
    lp->len += len;
  }
  NAPI_GRO_CB(skb)->same_flow = 1;
  return 0;
}

void __skb_warn_lro_forwarding(const skbuff *skb) {
  if (net_ratelimit())
    pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}

}  // namespace zavik
