// Walkers over a packet's three storage places (linear area, page fragments,
// frag list) for consumers that do not want it linear: scatter lists for
// crypto and DMA, and a sequential read in contiguous blocks that the text
// search runs on.
#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>
#include <zavik/skbuff.h>
#include <zavik/textsearch.h>

namespace zavik {

namespace {

// Frag lists nested deeper than this are refused rather than recursed into.
constexpr unsigned int SKB_SGVEC_MAX_DEPTH = 24;

// Appends entries for len bytes from offset and returns how many it used, or a negative errno.
// start is where the current piece begins in the packet and end where it stops; a piece wholly
// before offset gives copy <= 0 and is skipped. With a head of 100, fragments of 100 each, offset
// 150 and len 80, the first fragment gives 50 bytes at its byte 50 and the second gives 30 at its
// byte 0, so the result is 2.
int __skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len, unsigned int depth) {
  if (depth >= SKB_SGVEC_MAX_DEPTH)
    return -EMSGSIZE;
  int start = static_cast<int>(skb_headlen(skb));
  int copy = start - offset;
  int elt = 0;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    sg_set_buf(sg, skb->data + offset, static_cast<unsigned int>(copy));
    elt++;
    if ((len -= copy) == 0)
      return elt;
    offset += copy;
  }
  skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    skb_frag *f = &sh->frags[i];
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      // The caller's end mark says the list is full.
      if (elt && sg_is_last(&sg[elt - 1]))
        return -EMSGSIZE;
      if (copy > len)
        copy = len;
      // offset - start is how far into this fragment the range begins; it is nonzero only for the
      // first piece used, since offset then moves along with each piece taken.
      sg_set_page(&sg[elt], f->page_p, static_cast<unsigned int>(copy),
                  static_cast<unsigned int>(f->page_offset + offset - start));
      elt++;
      if ((len -= copy) == 0)
        return elt;
      offset += copy;
    }
    start = end;
  }
  for (skbuff *it = sh->frag_list; it; it = it->next) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(it->len);
    if ((copy = end - offset) > 0) {
      if (elt && sg_is_last(&sg[elt - 1]))
        return -EMSGSIZE;
      if (copy > len)
        copy = len;
      // A member is a packet of its own, so the call gets an offset relative to it and exactly the
      // bytes wanted from it. It writes straight into the next free entries, and its count is
      // added to ours.
      int ret = __skb_to_sgvec(it, sg + elt, offset - start, copy, depth + 1);
      if (ret < 0)
        return ret;
      elt += ret;
      if ((len -= copy) == 0)
        return elt;
      offset += copy;
    }
    start = end;
  }
  // Bytes still wanted here mean the caller asked for more than the packet holds, which is a
  // caller error and not a runtime condition.
  BUG_ON(len);
  return elt;
}

}  // namespace

// Leaves the end mark to the caller, so that further entries can be chained or appended behind the
// packet's.
int skb_to_sgvec_nomark(skbuff *skb, scatterlist *sg, int offset, int len) {
  return __skb_to_sgvec(skb, sg, offset, len, 0);
}

int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len) {
  int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);
  // An error or an empty result has no last entry to mark; sg[nsg - 1] would lie before the list.
  if (nsg <= 0)
    return nsg;
  sg_mark_end(&sg[nsg - 1]);
  return nsg;
}

// ---- Sequential read ------------------------------------------------------------------

void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_state *st) {
  // The range is [from, to) in packet bytes. stepped_offset is the packet offset at which the
  // current piece starts, and frag_data is non-null just while a fragment is mapped.
  st->lower_offset = from;
  st->upper_offset = to;
  st->root_skb = st->cur_skb = skb;
  st->frag_idx = st->stepped_offset = 0;
  st->frag_data = nullptr;
}

namespace {
void seq_unmap(skb_seq_state *st) {
  if (st->frag_data) {
    kunmap_atomic(st->frag_data);
    st->frag_data = nullptr;
  }
}
}  // namespace

// Returns the length of the contiguous block that starts consumed bytes into the range, or 0 at
// the end. A fragment stays mapped between calls so that the block remains readable; a caller that
// stops before 0 must call skb_abort_seq_read. A block may run past upper_offset, since only its
// start is checked against the range.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st) {
  unsigned int abs_offset = consumed + st->lower_offset;
  if (abs_offset >= st->upper_offset) {
    seq_unmap(st);
    return 0;
  }
  for (;;) {
    unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
    if (abs_offset < block_limit && !st->frag_data) {
      *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
      return block_limit - abs_offset;
    }
    // Leaving the linear part: the fragments start behind it.
    if (st->frag_idx == 0 && !st->frag_data)
      st->stepped_offset += skb_headlen(st->cur_skb);
    skb_shared_info *sh = skb_shinfo(st->cur_skb);
    while (st->frag_idx < sh->nr_frags) {
      skb_frag *frag = &sh->frags[st->frag_idx];
      block_limit = frag->size + st->stepped_offset;
      if (abs_offset < block_limit) {
        if (!st->frag_data)
          st->frag_data = static_cast<u8 *>(kmap_atomic(frag->page_p));
        *data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
        return block_limit - abs_offset;
      }
      // This fragment lies wholly before the wanted offset, so its mapping goes before frag_idx
      // moves on to the next page.
      seq_unmap(st);
      st->frag_idx++;
      st->stepped_offset += frag->size;
    }
    seq_unmap(st);
    // Then the frag-list members in order; the root's own neighbours on a
    // queue are not part of it.
    if (st->cur_skb == st->root_skb && skb_has_frag_list(st->root_skb))
      st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
    else if (st->cur_skb != st->root_skb && st->cur_skb->next)
      st->cur_skb = st->cur_skb->next;
    else
      return 0;
    // A new member starts again at its linear part. stepped_offset is kept, as it already counts
    // all bytes before this member.
    st->frag_idx = 0;
  }
}

void skb_abort_seq_read(skb_seq_state *st) { seq_unmap(st); }

// ---- Text search -----------------------------------------------------------------------

namespace {

skb_seq_state *ts_skb_cb(ts_state *state) { return reinterpret_cast<skb_seq_state *>(state->cb); }
static_assert(sizeof(skb_seq_state) <= sizeof(ts_state::cb), "the read state lives in the search state");

// The search passes the count of bytes it has used so far, which is what skb_seq_read takes as
// consumed.
unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, ts_config *, ts_state *state) {
  return skb_seq_read(offset, text, ts_skb_cb(state));
}

void skb_ts_finish(ts_config *, ts_state *state) { skb_abort_seq_read(ts_skb_cb(state)); }

}  // namespace

unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, ts_config *config) {
  ts_state state;
  config->get_next_block = skb_ts_get_next_block;
  config->finish = skb_ts_finish;
  skb_prepare_seq_read(skb, from, to, ts_skb_cb(&state));
  state.offset = 0;
  unsigned int ret = config->ops->find(config, &state);
  if (config->finish)
    config->finish(config, &state);
  // Blocks can reach beyond to, so a match may be found outside the range. With from 10 and to 50,
  // a result of 40 is returned and 41 becomes the not-found value.
  return ret <= to - from ? ret : 0xffffffffu;
}

}  // namespace zavik
