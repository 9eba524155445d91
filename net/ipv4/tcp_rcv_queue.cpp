// The receive side's queues: in-order data on the receive queue (merged into
// its tail where possible), data beyond a hole in the out-of-order tree, the
// SACK and D-SACK blocks this side reports, pruning and collapsing when
// receive memory runs short, the urgent pointer and its byte, and the repair
// write into the receive queue.
#include <net/dst.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>
#include <zavik/uio.h>

namespace zavik {


namespace {

inline constexpr unsigned int COLLAPSE_COPY = 3904;  // one page less the buffer overhead

skbuff *skb_of(rb_node *n) { return n ? rb_entry(n, skbuff, rbnode) : nullptr; }
skbuff *ofo_first(const tcp_sock *tp) { return skb_of(rb_first(&tp->out_of_order_queue)); }
skbuff *ofo_next(const skbuff *skb) { return skb_of(rb_next(&skb->rbnode)); }

void skb_drop_route(skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(dst);
  skb->refdst = 0;
}

void tcp_drop_silently(struct sock *sk, skbuff *skb) {
  atomic_inc(&sk->drops);
  __kfree_skb(skb);
}

// Queue-neighbour helpers of the receive queue.
skbuff *rq_next(struct sock *sk, skbuff *skb) {
  return skb->next == reinterpret_cast<skbuff *>(&sk->receive_queue) ? nullptr : skb->next;
}

bool rcv_dbg(const struct sock *sk) { return sock_flag(sk, SOCK_DBG); }

// ---- D-SACK and SACK blocks ----------------------------------------------------------------

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.sack_ok && sysctl_tcp_dsack) {
    tp->rx_opt.dsack = 1;
    tp->duplicate_sack[0] = {seq, end_seq};
  }
}

// Whether [seq, end_seq) touches or overlaps the block; widen it to cover both.
bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq) {
  if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
    if (before(seq, sp->start_seq))
      sp->start_seq = seq;
    if (after(end_seq, sp->end_seq))
      sp->end_seq = end_seq;
    return true;
  }
  return false;
}

// Merges into the front block every other block that now touches it.
void tcp_sack_maybe_coalesce(tcp_sock *tp) {
  tcp_sack_block *sp = &tp->selective_acks[0];
  int this_sack = 1;
  while (this_sack < tp->rx_opt.num_sacks) {
    tcp_sack_block *swalk = &tp->selective_acks[this_sack];
    if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
      tp->rx_opt.num_sacks--;
      for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
        tp->selective_acks[i] = tp->selective_acks[i + 1];
      continue;
    }
    this_sack++;
  }
}

void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq) {
  tcp_sock *tp = tcp_sk(sk);
  int cur = tp->rx_opt.num_sacks;
  if (!cur) {
    tp->selective_acks[0] = {seq, end_seq};
    tp->rx_opt.num_sacks = 1;
    return;
  }
  for (int i = 0; i < cur; i++) {
    if (tcp_sack_extend(&tp->selective_acks[i], seq, end_seq)) {
      tcp_sack_block found = tp->selective_acks[i];
      for (; i > 0; i--)
        tp->selective_acks[i] = tp->selective_acks[i - 1];
      tp->selective_acks[0] = found;
      if (cur > 1)
        tcp_sack_maybe_coalesce(tp);
      return;
    }
  }
  if (cur >= static_cast<int>(TCP_NUM_SACKS))
    cur = TCP_NUM_SACKS - 1;  // the oldest block is forgotten
  for (int i = cur; i > 0; i--)
    tp->selective_acks[i] = tp->selective_acks[i - 1];
  tp->selective_acks[0] = {seq, end_seq};
  tp->rx_opt.num_sacks = static_cast<u8>(cur + 1);
}

// Drops the blocks the in-order data now covers.
void tcp_sack_remove(tcp_sock *tp) {
  if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
    tp->rx_opt.num_sacks = 0;
    return;
  }
  int num = tp->rx_opt.num_sacks;
  for (int i = 0; i < num;) {
    tcp_sack_block *sp = &tp->selective_acks[i];
    if (!before(tp->rcv_nxt, sp->start_seq)) {
      WARN_ON(before(tp->rcv_nxt, sp->end_seq));
      for (int j = i + 1; j < num; j++)
        tp->selective_acks[j - 1] = tp->selective_acks[j];
      num--;
      continue;
    }
    i++;
  }
  tp->rx_opt.num_sacks = static_cast<u8>(num);
}

// ---- Merging -------------------------------------------------------------------------------

bool tcp_try_coalesce(struct sock *sk, skbuff *to, skbuff *from, bool *fragstolen) {
  *fragstolen = false;
  if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
    return false;
  int delta;
  if (!skb_try_coalesce(to, from, fragstolen, &delta))
    return false;
  atomic_add(delta, &sk->rmem_alloc);
  sk_mem_charge(sk, delta);
  TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
  TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
  TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
  if (TCP_SKB_CB(from)->has_rxtstamp) {
    TCP_SKB_CB(to)->has_rxtstamp = 1;
    to->tstamp = from->tstamp;
  }
  return true;
}

bool tcp_ooo_try_coalesce(struct sock *sk, skbuff *to, skbuff *from, bool *fragstolen) {
  bool res = tcp_try_coalesce(sk, to, from, fragstolen);
  if (res) {
    u32 gso_segs = (skb_shinfo(to)->gso_segs ? skb_shinfo(to)->gso_segs : 1u) +
                   (skb_shinfo(from)->gso_segs ? skb_shinfo(from)->gso_segs : 1u);
    skb_shinfo(to)->gso_segs = static_cast<unsigned short>(gso_segs < 0xFFFF ? gso_segs : 0xFFFF);
  }
  return res;
}

// ---- Pruning and collapsing ---------------------------------------------------------------

void tcp_clamp_window(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_csk(sk)->ack.quick = 0;
  int rmem2 = sysctl_tcp_rmem[2];
  if (sk->rcvbuf < rmem2 && !(sk->userlocks & SOCK_RCVBUF_LOCK) && !tcp_under_memory_pressure() &&
      tcp_memory_allocated < sysctl_tcp_mem[0]) {
    int alloc = atomic_read(&sk->rmem_alloc);
    sk->rcvbuf = alloc < rmem2 ? alloc : rmem2;
  }
  if (atomic_read(&sk->rmem_alloc) > sk->rcvbuf) {
    u32 lim = 2u * tp->advmss;
    tp->rcv_ssthresh = tp->window_clamp < lim ? tp->window_clamp : lim;
  }
}

// Unlinks skb from its list or tree; the next packet in the same order.
skbuff *tcp_collapse_one(struct sock *sk, skbuff *skb, skbuff_queue *list, rb_root *root) {
  skbuff *next = list ? rq_next(sk, skb) : ofo_next(skb);
  if (list)
    __skb_unlink(skb, list);
  else
    rb_erase(&skb->rbnode, root);
  __kfree_skb(skb);
  return next;
}

void tcp_rbtree_insert(rb_root *root, skbuff *skb) {
  rb_node **p = &root->rb_node;
  rb_node *parent = nullptr;
  while (*p) {
    parent = *p;
    if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb_of(parent))->seq))
      p = &parent->rb_left;
    else
      p = &parent->rb_right;
  }
  rb_link_node(&skb->rbnode, parent, p);
  rb_insert_color(&skb->rbnode, root);
}

// Copies the packets of [start, end) from head up to tail into page-sized
// packets; the originals are freed.
void tcp_collapse(struct sock *sk, skbuff_queue *list, rb_root *root, skbuff *head, skbuff *tail, u32 start,
                  u32 end) {
  auto next_of = [&](skbuff *s) { return list ? rq_next(sk, s) : ofo_next(s); };
  skbuff *skb = head;
  for (;;) {
    if (!skb || skb == tail)
      return;
    if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
      skb = tcp_collapse_one(sk, skb, list, root);
      continue;
    }
    skbuff *n = next_of(skb);
    bool bloated = tcp_win_from_space(static_cast<int>(skb->truesize)) > static_cast<int>(skb->len);
    if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
        (bloated || before(TCP_SKB_CB(skb)->seq, start)))
      break;
    if (n && n != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq)
      break;
    start = TCP_SKB_CB(skb)->end_seq;
    skb = n;
  }
  if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
    return;

  skbuff_queue tmp;
  __skb_queue_head_init(&tmp);
  while (before(start, end)) {
    u32 span = end - start;
    int copy = static_cast<int>(span < COLLAPSE_COPY ? span : COLLAPSE_COPY);
    skbuff *nskb = alloc_skb(static_cast<unsigned int>(copy), GFP_ATOMIC);
    if (!nskb)
      break;
    memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
    if (list)
      __skb_insert(nskb, skb->prev, skb, list);
    else
      __skb_queue_tail(&tmp, nskb);
    skb_set_owner_r(nskb, sk);
    while (copy > 0) {
      int offset = static_cast<int>(start - TCP_SKB_CB(skb)->seq);
      int size = static_cast<int>(TCP_SKB_CB(skb)->end_seq - start);
      BUG_ON(offset < 0);
      if (size > 0) {
        if (size > copy)
          size = copy;
        BUG_ON(skb_copy_bits(skb, offset, skb_put(nskb, static_cast<unsigned int>(size)), size));
        TCP_SKB_CB(nskb)->end_seq += static_cast<u32>(size);
        copy -= size;
        start += static_cast<u32>(size);
      }
      if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
        skb = tcp_collapse_one(sk, skb, list, root);
        if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
          goto end;
      }
    }
  }
end:
  while (skbuff *s = __skb_dequeue(&tmp)) {
    s->rbnode = {};
    tcp_rbtree_insert(root, s);
  }
}

void tcp_collapse_ofo_queue(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 range_truesize = 0, sum_tiny = 0;
  skbuff *skb = ofo_first(tp);
new_range:
  if (!skb) {
    tp->ooo_last_skb = skb_of(rb_last(&tp->out_of_order_queue));
    return;
  }
  u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
  range_truesize = skb->truesize;
  for (skbuff *head = skb;;) {
    skb = ofo_next(skb);
    if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
      if (range_truesize != head->truesize || end - start >= COLLAPSE_COPY) {
        tcp_collapse(sk, nullptr, &tp->out_of_order_queue, head, skb, start, end);
      } else {
        sum_tiny += range_truesize;
        if (sum_tiny > static_cast<u32>(sk->rcvbuf >> 3))
          return;
      }
      goto new_range;
    }
    range_truesize += skb->truesize;
    if (before(TCP_SKB_CB(skb)->seq, start))
      start = TCP_SKB_CB(skb)->seq;
    if (after(TCP_SKB_CB(skb)->end_seq, end))
      end = TCP_SKB_CB(skb)->end_seq;
  }
}

}  // namespace

// Drops out-of-order data from the highest sequence down.
bool tcp_prune_ofo_queue(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
    return false;
  int goal = sk->rcvbuf >> 3;
  rb_node *node = &tp->ooo_last_skb->rbnode;
  do {
    rb_node *prev = rb_prev(node);
    rb_erase(node, &tp->out_of_order_queue);
    skbuff *skb = skb_of(node);
    goal -= static_cast<int>(skb->truesize);
    tcp_drop_silently(sk, skb);
    tp->ooo_last_skb = skb_of(prev);
    if (!prev || goal <= 0) {
      sk_mem_reclaim(sk);
      if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf && !tcp_under_memory_pressure())
        break;
      goal = sk->rcvbuf >> 3;
    }
    node = prev;
  } while (node);
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
  }
  return true;
}

namespace {

int tcp_prune_queue(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (rcv_dbg(sk))
    pr_debug("prune_queue: c=%x\n", tp->copied_seq);
  if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf) {
    tcp_clamp_window(sk);
  } else if (tcp_under_memory_pressure()) {
    u32 lim = 4u * tp->advmss;
    if (tp->rcv_ssthresh > lim)
      tp->rcv_ssthresh = lim;
  }
  if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf)
    return 0;
  tcp_collapse_ofo_queue(sk);
  if (!skb_queue_empty(&sk->receive_queue))
    tcp_collapse(sk, &sk->receive_queue, nullptr, skb_peek(&sk->receive_queue), nullptr, tp->copied_seq,
                 tp->rcv_nxt);
  sk_mem_reclaim(sk);
  if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf)
    return 0;
  tcp_prune_ofo_queue(sk);
  if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf)
    return 0;
  tp->pred_flags = 0;
  return -1;
}

}  // namespace

int tcp_try_rmem_schedule(struct sock *sk, skbuff *skb, unsigned int size) {
  if (atomic_read(&sk->rmem_alloc) > sk->rcvbuf || !sk_rmem_schedule(sk, skb, static_cast<int>(size))) {
    if (tcp_prune_queue(sk) < 0)
      return -1;
    while (!sk_rmem_schedule(sk, skb, static_cast<int>(size))) {
      if (!tcp_prune_ofo_queue(sk))
        return -1;
    }
  }
  return 0;
}

// ---- In-order queueing ---------------------------------------------------------------------

namespace {

// The tail link of the receive queue, inline: the queue's general insert
// is a call.
__always_inline void rcv_queue_tail(skbuff_queue *list, skbuff *skb) {
  skbuff *prev = list->prev;
  skb->next = reinterpret_cast<skbuff *>(list);
  skb->prev = prev;
  prev->next = skb;
  list->prev = skb;
  list->qlen++;
}

}  // namespace

bool tcp_queue_rcv(struct sock *sk, skbuff *skb, unsigned int hdrlen, bool *fragstolen) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *tail = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek_tail(&sk->receive_queue);
  __skb_pull(skb, hdrlen);
  bool eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen);
  if (!eaten) {
    *fragstolen = false;
    rcv_queue_tail(&sk->receive_queue, skb);
    skb_set_owner_r(skb, sk);
  }
  u32 seq = TCP_SKB_CB(skb)->end_seq;
  tp->bytes_received += seq - tp->rcv_nxt;
  tp->rcv_nxt = seq;
  return eaten;
}

namespace {

// Moves what became in order from the tree to the receive queue.
void tcp_ofo_queue(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 dsack_high = tp->rcv_nxt;
  skbuff *skb;
  while ((skb = ofo_first(tp)) && !after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
    if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
      u32 dsack = dsack_high;
      if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
        dsack_high = TCP_SKB_CB(skb)->end_seq;
      tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
    }
    rb_erase(&skb->rbnode, &tp->out_of_order_queue);
    skb->next = skb->prev = nullptr;
    skb->dev = nullptr;
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
      if (rcv_dbg(sk))
        pr_debug("ofo packet was already received\n");
      tcp_drop_silently(sk, skb);
      continue;
    }
    if (rcv_dbg(sk))
      pr_debug("ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
               TCP_SKB_CB(skb)->end_seq);
    skbuff *tail = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek_tail(&sk->receive_queue);
    bool fragstolen = false;
    bool eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    bool fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
    tp->bytes_received += end_seq - tp->rcv_nxt;
    tp->rcv_nxt = end_seq;
    if (!eaten)
      __skb_queue_tail(&sk->receive_queue, skb);
    else
      kfree_skb_partial(skb, fragstolen);
    if (fin) {
      tcp_fin(sk);
      break;
    }
  }
}

void tcp_data_queue_ofo(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->ecn_flags & TCP_ECN_OK)
    __tcp_ecn_check_ce(sk, skb);
  if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
    tcp_drop_silently(sk, skb);
    return;
  }
  tp->pred_flags = 0;
  inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED;
  u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
  if (rcv_dbg(sk))
    pr_debug("out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);
  rb_root *root = &tp->out_of_order_queue;
  bool fragstolen = false;
  if (RB_EMPTY_ROOT(root)) {
    if (tp->rx_opt.sack_ok) {
      tp->rx_opt.num_sacks = 1;
      tp->selective_acks[0] = {seq, end_seq};
    }
    skb->rbnode = {};
    rb_link_node(&skb->rbnode, nullptr, &root->rb_node);
    rb_insert_color(&skb->rbnode, root);
    tp->ooo_last_skb = skb;
    goto end;
  }
  if (tcp_ooo_try_coalesce(sk, tp->ooo_last_skb, skb, &fragstolen)) {
  coalesce_done:
    if (tp->rx_opt.sack_ok)
      tcp_grow_window(sk, skb);
    kfree_skb_partial(skb, fragstolen);
    skb = nullptr;
    goto add_sack;
  }
  {
    rb_node **p, *parent;
    if (!before(seq, TCP_SKB_CB(tp->ooo_last_skb)->end_seq)) {
      parent = &tp->ooo_last_skb->rbnode;
      p = &parent->rb_right;
      goto insert;
    }
    parent = nullptr;
    p = &root->rb_node;
    while (*p) {
      parent = *p;
      skbuff *skb1 = skb_of(parent);
      if (before(seq, TCP_SKB_CB(skb1)->seq)) {
        p = &parent->rb_left;
        continue;
      }
      if (before(seq, TCP_SKB_CB(skb1)->end_seq)) {
        if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
          // All of it is already held.
          tcp_drop_silently(sk, skb);
          skb = nullptr;
          tcp_dsack_set(sk, seq, end_seq);
          goto add_sack;
        }
        if (after(seq, TCP_SKB_CB(skb1)->seq)) {
          tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
        } else {
          // Same start, longer: it replaces the node.
          rb_replace_node(&skb1->rbnode, &skb->rbnode, root);
          tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
          tcp_drop_silently(sk, skb1);
          goto merge_right;
        }
      } else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
        goto coalesce_done;
      }
      p = &parent->rb_right;
    }
  insert:
    rb_link_node(&skb->rbnode, parent, p);
    rb_insert_color(&skb->rbnode, root);
  }
merge_right:
  for (skbuff *skb1; (skb1 = ofo_next(skb));) {
    if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
      break;
    if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
      tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
      break;
    }
    rb_erase(&skb1->rbnode, root);
    tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
    tcp_drop_silently(sk, skb1);
  }
  if (!ofo_next(skb))
    tp->ooo_last_skb = skb;
add_sack:
  if (tp->rx_opt.sack_ok)
    tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
  if (skb) {
    // Without SACK the peer cannot tell what arrived: no growth for it.
    if (tp->rx_opt.sack_ok)
      tcp_grow_window(sk, skb);
    skb_condense(skb);
    skb_set_owner_r(skb, sk);
  }
}

}  // namespace

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->rx_opt.dsack)
    tcp_dsack_set(sk, seq, end_seq);
  else
    tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

void tcp_data_queue(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
    __kfree_skb(skb);
    return;
  }
  skb_drop_route(skb);
  __skb_pull(skb, tcp_hdr(skb)->doff_res >> 4 << 2);
  if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR)
    tp->ecn_flags &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
  tp->rx_opt.dsack = 0;

  u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
  if (seq == tp->rcv_nxt) {
    if (tcp_receive_window(tp) == 0)
      goto out_of_window;
  queue_and_out:
    // A reader with nothing queued is always given a segment while the
    // pool has room, and past the hard limit within the first-charge margin;
    // so is other in-order data within the receive buffer, whatever the
    // pool's per-socket share.
    if (skb_queue_empty(&sk->receive_queue)
            ? !sk_rmem_schedule(sk, skb, static_cast<int>(skb->truesize)) &&
                  !tcp_mem_schedule_first(sk, static_cast<int>(skb->truesize))
            : tcp_try_rmem_schedule(sk, skb, skb->truesize) != 0 &&
                  !tcp_mem_schedule_in_order(sk, static_cast<int>(skb->truesize))) {
      tcp_drop_silently(sk, skb);
      return;
    }
    bool fragstolen = false;
    bool eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
    if (skb->len)
      tcp_event_data_recv(sk, skb);
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
      tcp_fin(sk);
    if (!RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
      tcp_ofo_queue(sk);
      if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
        inet_csk(sk)->ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks)
      tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    if (eaten)
      kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD))
      sk->data_ready(sk);
    return;
  }
  if (!after(end_seq, tp->rcv_nxt)) {
    tcp_dsack_set(sk, seq, end_seq);
    goto out_of_window;
  }
  if (!before(seq, tp->rcv_nxt + tcp_receive_window(tp)))
    goto out_of_window;
  if (before(seq, tp->rcv_nxt)) {
    tcp_dsack_set(sk, seq, tp->rcv_nxt);
    if (!tcp_receive_window(tp))
      goto out_of_window;
    goto queue_and_out;
  }
  tcp_data_queue_ofo(sk, skb);
  return;

out_of_window:
  tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
  inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED;
  tcp_drop_silently(sk, skb);
}

// ---- Urgent data ----------------------------------------------------------------------------

namespace {

void tcp_check_urg(struct sock *sk, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  u32 ptr = ntohs(th->urg_ptr);
  if (ptr && !sysctl_tcp_stdurg)
    ptr--;
  ptr += be32_to_cpu(th->seq);
  if (after(tp->copied_seq, ptr))
    return;
  if (before(ptr, tp->rcv_nxt))
    return;
  if (tp->urg_data && !after(ptr, tp->urg_seq))
    return;
  sk_send_sigurg(sk);
  if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
      tp->copied_seq != tp->rcv_nxt) {
    tp->copied_seq++;
    skbuff *skb = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek(&sk->receive_queue);
    if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
      __skb_unlink(skb, &sk->receive_queue);
      __kfree_skb(skb);
    }
  }
  tp->urg_data = TCP_URG_NOTYET;
  tp->urg_seq = ptr;
  tp->pred_flags = 0;
}

}  // namespace

void tcp_urg(struct sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  if (th->flags & TCPHDR_URG)
    tcp_check_urg(sk, th);
  if (tp->urg_data == TCP_URG_NOTYET) {
    u32 ptr = tp->urg_seq - be32_to_cpu(th->seq) + __tcp_hdrlen(th) - ((th->flags & TCPHDR_SYN) ? 1 : 0);
    if (ptr < skb->len) {
      u8 tmp;
      if (skb_copy_bits(skb, static_cast<int>(ptr), &tmp, 1))
        BUG();
      tp->urg_data = static_cast<u16>(TCP_URG_VALID | tmp);
      if (!sock_flag(sk, SOCK_DEAD))
        sk->data_ready(sk);
    }
  }
}

// ---- The repair write ---------------------------------------------------------------------

int tcp_send_rcvq(struct sock *sk, msghdr *msg, size_t size) {
  if (size == 0)
    return 0;
  tcp_sock *tp = tcp_sk(sk);
  // Whole pages go into fragments, the rest into the linear part.
  size_t data_len = 0;
  if (size > PAGE_SIZE) {
    size_t npages = size >> PAGE_SHIFT;
    if (npages > MAX_SKB_FRAGS)
      npages = MAX_SKB_FRAGS;
    data_len = npages << PAGE_SHIFT;
  }
  int err = -ENOMEM;
  skbuff *skb = alloc_skb_with_frags(static_cast<unsigned long>(size - data_len), static_cast<unsigned long>(data_len),
                                     3, &err, sk->allocation);
  if (!skb)
    return err;
  skb_put(skb, static_cast<unsigned int>(size - data_len));
  skb->data_len = static_cast<unsigned int>(data_len);
  skb->len = static_cast<unsigned int>(size);
  if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, static_cast<int>(size));
  if (err) {
    kfree_skb(skb);
    return err;
  }
  TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
  TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + static_cast<u32>(size);
  TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
  bool fragstolen = false;
  if (tcp_queue_rcv(sk, skb, 0, &fragstolen)) {
    WARN_ON_ONCE(fragstolen);
    __kfree_skb(skb);
  }
  return static_cast<int>(size);
}

}  // namespace zavik
