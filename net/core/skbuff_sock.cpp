// Walkers that hand a packet's bytes to another party through a socket:
// splicing its pages into a pipe, and sending them on another socket.
#include <net/sock.h>
#include <zavik/highmem.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/net.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/uio.h>

namespace zavik {

// A socket whose allocations may sleep (and may not dip into the reserves)
// is used from its task: the task's page serves all its sockets; others
// fill their own.
page_frag *sk_page_frag(sock *sk) {
  if ((sk->allocation & (__GFP_DIRECT_RECLAIM | __GFP_MEMALLOC)) == __GFP_DIRECT_RECLAIM)
    return &current->task_frag;
  return &sk->frag;
}

// The sender's bytes go into the task's page fragment, piece by piece, each
// piece a new fragment holding a page reference and charged to the socket.
int skb_append_datato_frags(sock *sk, skbuff *skb,
                            int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb),
                            void *from, int length) {
  page_frag *pfrag = &current->task_frag;
  int copied = 0;
  while (copied < length) {
    if (skb_shinfo(skb)->nr_frags >= MAX_SKB_FRAGS)
      return -EMSGSIZE;
    if (!sk_page_frag_refill(sk, pfrag))
      return -ENOMEM;
    int piece = min(length - copied, static_cast<int>(pfrag->size - pfrag->offset));
    if (getfrag(from, static_cast<char *>(page_address(pfrag->pg)) + pfrag->offset, copied, piece, 0, skb) < 0)
      return -EFAULT;
    skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pfrag->pg, pfrag->offset, piece);
    get_page(pfrag->pg);
    pfrag->offset = static_cast<u16>(pfrag->offset + piece);
    skb->truesize += static_cast<unsigned int>(piece);
    atomic_add(piece, &sk->wmem_alloc);
    skb->len += static_cast<unsigned int>(piece);
    skb->data_len += static_cast<unsigned int>(piece);
    copied += piece;
  }
  return 0;
}

namespace {

void sock_spd_release(splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// A linear area that is not ours to give away is copied into the socket's
// page fragment first: the page to use, with *len cut to the room there.
page *linear_to_page(page *pg, unsigned int *len, unsigned int *offset, sock *sk) {
  page_frag *pfrag = sk_page_frag(sk);
  if (!sk_page_frag_refill(sk, pfrag))
    return nullptr;
  unsigned int room = static_cast<unsigned int>(pfrag->size - pfrag->offset);
  if (*len > room)
    *len = room;
  memcpy(static_cast<u8 *>(page_address(pfrag->pg)) + pfrag->offset,
         static_cast<u8 *>(page_address(pg)) + *offset, *len);
  *offset = pfrag->offset;
  pfrag->offset = static_cast<u16>(pfrag->offset + *len);
  return pfrag->pg;
}

bool spd_can_coalesce(const splice_pipe_desc *spd, const page *pg, unsigned int offset) {
  return spd->nr_pages && pg == spd->pages[spd->nr_pages - 1] &&
         spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

// Adds one range: true when the walk must stop (descriptor full, no fragment).
bool spd_fill_page(splice_pipe_desc *spd, page *pg, unsigned int *len, unsigned int offset, bool linear, sock *sk) {
  if (spd->nr_pages == MAX_SKB_FRAGS)
    return true;
  if (linear) {
    pg = linear_to_page(pg, len, &offset, sk);
    if (!pg)
      return true;
  }
  if (spd_can_coalesce(spd, pg, offset)) {
    spd->partial[spd->nr_pages - 1].len += *len;
    return false;
  }
  get_page(pg);
  spd->pages[spd->nr_pages] = pg;
  spd->partial[spd->nr_pages].len = *len;
  spd->partial[spd->nr_pages].offset = offset;
  spd->nr_pages++;
  return false;
}

bool splice_segment(page *pg, unsigned int poff, unsigned int plen, unsigned int *off, unsigned int *len,
                    splice_pipe_desc *spd, bool linear, sock *sk) {
  if (!*len)
    return true;
  // Wholly before the start: only the offset moves.
  if (*off >= plen) {
    *off -= plen;
    return false;
  }
  poff += *off;
  plen -= *off;
  *off = 0;
  do {
    unsigned int flen = *len < plen ? *len : plen;
    if (spd_fill_page(spd, pg, &flen, poff, linear, sk))
      return true;
    poff += flen;
    plen -= flen;
    *len -= flen;
  } while (*len && plen);
  return false;
}

bool skb_splice_bits_walk(skbuff *skb, unsigned int *offset, unsigned int *len, splice_pipe_desc *spd, sock *sk) {
  // A linear area in a page fragment no clone shares can be handed over as it is.
  bool locked = !skb->head_frag || skb_cloned(skb);
  if (splice_segment(virt_to_page(skb->data), static_cast<unsigned int>(offset_in_page(skb->data)), skb_headlen(skb),
                     offset, len, spd, locked, sk))
    return true;
  skb_shared_info *sh = skb_shinfo(skb);
  for (int seg = 0; seg < sh->nr_frags; seg++) {
    skb_frag *f = &sh->frags[seg];
    if (splice_segment(f->page_p, f->page_offset, f->size, offset, len, spd, false, sk))
      return true;
  }
  for (skbuff *it = sh->frag_list; it; it = it->next) {
    if (*offset >= it->len) {
      *offset -= it->len;
      continue;
    }
    if (skb_splice_bits_walk(it, offset, len, spd, sk))
      return true;
  }
  return false;
}

}  // namespace

int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int tlen, unsigned int) {
  partial_page partial[MAX_SKB_FRAGS];
  page *pages[MAX_SKB_FRAGS];
  splice_pipe_desc spd = {};
  spd.pages = pages;
  spd.partial = partial;
  spd.nr_pages_max = MAX_SKB_FRAGS;
  spd.ops = &nosteal_pipe_buf_ops;
  spd.spd_release = sock_spd_release;
  skb_splice_bits_walk(skb, &offset, &tlen, &spd, sk);
  if (!spd.nr_pages)
    return 0;
  return static_cast<int>(splice_to_pipe(pipe, &spd));
}

int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len) {
  int orig_len = len;
  skbuff *head = skb;
  int ret = 0;
  for (;;) {
    // The linear bytes.
    while (offset < static_cast<int>(skb_headlen(skb)) && len) {
      int slen = static_cast<int>(skb_headlen(skb)) - offset;
      if (slen > len)
        slen = len;
      kvec kv = {skb->data + offset, static_cast<size_t>(slen)};
      msghdr msg = {};
      msg.msg_flags = MSG_DONTWAIT;
      ret = kernel_sendmsg_locked(sk, &msg, &kv, 1, static_cast<size_t>(slen));
      if (ret <= 0)
        goto error;
      offset += ret;
      len -= ret;
    }
    if (!len)
      break;
    // The fragments, from the one holding offset.
    offset -= static_cast<int>(skb_headlen(skb));
    skb_shared_info *sh = skb_shinfo(skb);
    int fragidx = 0;
    for (; fragidx < sh->nr_frags; fragidx++) {
      if (offset < sh->frags[fragidx].size)
        break;
      offset -= sh->frags[fragidx].size;
    }
    for (; len && fragidx < sh->nr_frags; fragidx++) {
      skb_frag *frag = &sh->frags[fragidx];
      int slen = frag->size - offset;
      if (slen > len)
        slen = len;
      while (slen) {
        ret = kernel_sendpage_locked(sk, frag->page_p, frag->page_offset + offset, static_cast<size_t>(slen),
                                     MSG_DONTWAIT);
        if (ret <= 0)
          goto error;
        len -= ret;
        offset += ret;
        slen -= ret;
      }
      offset = 0;
    }
    if (!len)
      break;
    // Then the root's frag-list members in order.
    if (skb == head && skb_has_frag_list(skb))
      skb = sh->frag_list;
    else if (skb != head && skb->next)
      skb = skb->next;
    else
      break;
  }
  return orig_len - len;
error:
  return orig_len == len ? ret : orig_len - len;
}

int skb_send_sock(sock *sk, skbuff *skb, int offset, int len) {
  sock_lock_guard owner(sk);
  int ret = skb_send_sock_locked(sk, skb, offset, len);
  return ret;
}

}  // namespace zavik
