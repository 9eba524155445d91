// The sender's scoreboard: which sent packets the peer selectively
// acknowledged, which are lost and which have a retransmission in flight.
// SACK blocks tag the write queue (duplicate blocks detected, SACKed data
// merged into its predecessor to keep the queue short), reordering is
// estimated, duplicate ACKs stand in for SACKs with a peer that has none,
// and the head of the queue is marked lost for recovery to resend.
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/errno.h>

namespace zavik {

namespace {

// Turns the SACK option of an incoming ACK into tag bits on the sent packets and into counters
// such as sacked_out, lost_out and retrans_out, which have to agree with those bits.
// tcp_sacktag_write_queue checks and sorts the blocks, then moves forward through the queue,
// jumping over ranges remembered from the previous ACK. For a covered packet a merge into its
// predecessor is tried first; otherwise it is split at the block's edge if need be and
// tcp_sacktag_one counts it. A merge can free a packet, so the hints that point at it move first.
// Without SACK, sacked_out is kept from duplicate ACKs instead.
void tcp_verify_left_out(const tcp_sock *tp) {
  WARN_ON(tcp_left_out(tp) > tp->packets_out);
  // The counters are unsigned, so one decrement too many wraps to a huge value; the signed cast
  // makes that show as negative.
  WARN_ON(static_cast<s32>(tp->sacked_out) < 0 || static_cast<s32>(tp->lost_out) < 0 ||
          static_cast<s32>(tp->retrans_out) < 0);
}

// Every feature bit the socket's gso_type needs must be present in the route. A zero gso_type is
// refused first, since an empty want would match any route.
bool route_can_segment(const struct sock *sk) {
  netdev_features_t want = static_cast<netdev_features_t>(sk->gso_type) << NETIF_F_GSO_SHIFT;
  return sk->gso_type && (sk->route_caps & want) == want;
}

// Data only in page fragments can move between packets.
bool skb_can_shift(const skbuff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

// The queue is a ring closed by tcp_wq_end, hence the test before a neighbour is handed out. The
// result may be a packet not yet sent, so callers compare it with send_head.
skbuff *wq_next(const struct sock *sk, const skbuff *skb) {
  return skb->next == tcp_wq_end(sk) ? nullptr : skb->next;
}
skbuff *wq_prev(const struct sock *sk, const skbuff *skb) {
  return skb->prev == tcp_wq_end(sk) ? nullptr : skb->prev;
}

// The highest SACKed packet becomes the one after skb.
void tcp_advance_highest_sack(struct sock *sk, skbuff *skb) {
  // Null stands for no sent packet above the highest SACKed one; the code that jumps to
  // highest_sack stops its loop on it.
  skbuff *next = skb->next;
  tcp_sk(sk)->highest_sack = next == tcp_wq_end(sk) || next == sk->send_head ? nullptr : next;
}

// A D-SACK (RFC 2883): the first block lies below the ACK or inside the second.
bool tcp_check_dsack(struct sock *sk, const skbuff *ack_skb, const tcp_sack_block *sp, int num_sacks,
                     u32 prior_snd_una) {
  tcp_sock *tp = tcp_sk(sk);
  u32 start0 = sp[0].start_seq, end0 = sp[0].end_seq;
  bool dup = false;
  // Data below the cumulative ACK had already arrived, so reporting it again means a duplicate:
  // with ACK 5000, a first block 3000-4000 is one.
  if (before(start0, TCP_SKB_CB(ack_skb)->ack_seq)) {
    dup = true;
  } else if (num_sacks > 1) {
    // Above the ACK, only nesting reveals a duplicate: 7000-8000 followed by 6000-9000 qualifies,
    // while 7000-8000 followed by 9000-9500 is two ordinary blocks.
    if (!after(end0, sp[1].end_seq) && !before(start0, sp[1].start_seq))
      dup = true;
  }
  if (!dup)
    return false;
  tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
  // A retransmission below the window was needless.
  if (tp->undo_marker && tp->undo_retrans > 0 && !after(end0, prior_snd_una) && after(end0, tp->undo_marker))
    tp->undo_retrans--;
  // The duplicate is one more packet that reached the peer, though it adds nothing to sacked_out.
  tp->delivered++;
  return true;
}

// An ordinary block must start above snd_una and end at or below snd_nxt. A duplicate block may
// also lie below snd_una, but only while undo_marker is set, as nothing else uses such old data.
bool tcp_is_sackblock_valid(const tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq) {
  if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
    return false;
  // Sequence comparison works modulo 2^32 and is not transitive, so start_seq is checked against
  // snd_nxt by itself too.
  if (!before(start_seq, tp->snd_nxt))
    return false;
  if (after(start_seq, tp->snd_una))
    return true;
  if (!is_dsack || !tp->undo_marker)
    return false;
  // Old data must be wholly old: a duplicate block that straddles snd_una is refused.
  if (after(end_seq, tp->snd_una))
    return false;
  if (!before(start_seq, tp->undo_marker))
    return true;
  // Entirely below undo_marker is too old. For a block that crosses it, with undo_marker 10000 and
  // max_window 4000, 8000-11000 passes because 8000 is not below 11000 - 4000, while 6000-11000
  // fails.
  if (!after(end_seq, tp->undo_marker))
    return false;
  // Crossing undo_marker: not more than a window below it.
  return !before(start_seq, end_seq - tp->max_window);
}

// Accounts for one packet, or the moved part of one, and returns its new tag bits without storing
// them. tcp_sacktag_walk writes them back; tcp_shifted_skb drops them because the data then
// belongs to an already SACKed packet. state->fack_count must hold the number of segments before
// this packet.
u8 tcp_sacktag_one(struct sock *sk, tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
                   int pcount, u64 xmit_time) {
  tcp_sock *tp = tcp_sk(sk);
  u32 fack_count = state->fack_count;
  u32 segs = static_cast<u32>(pcount);
  if (dup_sack && (sacked & TCPCB_RETRANS)) {
    // The test for a positive count also keeps out the -1 that tcp_clear_retrans stores.
    if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
      tp->undo_retrans--;
    // The packet was SACKed before and now a second copy is reported, so its position counts as a
    // point of reordering.
    if ((sacked & TCPCB_SACKED_ACKED) && fack_count < state->reord)
      state->reord = fack_count;
  }
  // A packet at or below snd_una is covered by the cumulative ACK; adding it to sacked_out would
  // count it twice.
  if (!after(end_seq, tp->snd_una))
    return sacked;
  if (!(sacked & TCPCB_SACKED_ACKED)) {
    // Passed the bits as they were before the changes below, so a retransmitted packet can still
    // be told from an original.
    tcp_rack_advance(tp, sacked, end_seq, xmit_time);
    if (sacked & TCPCB_SACKED_RETRANS) {
      // A lost packet's retransmission arrived; otherwise it is still believed in flight.
      if (sacked & TCPCB_LOST) {
        sacked &= static_cast<u8>(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
        tp->lost_out -= segs;
        tp->retrans_out -= segs;
      }
    } else {
      // With no retransmission the SACK can only be for the original, so both reordering and send
      // time can be read from it. A packet below the highest SACK was overtaken: its position
      // lowers state->reord.
      if (!(sacked & TCPCB_RETRANS)) {
        if (before(start_seq, tcp_highest_sack_seq(tp)) && fack_count < state->reord)
          state->reord = fack_count;
        if (!after(end_seq, tp->high_seq))
          state->flag |= FLAG_ORIG_SACK_ACKED;
        // Zero means no sample yet. The first and last send times come from packets sent once,
        // since for a resent packet it is unclear which copy was answered.
        if (!state->first_sackt)
          state->first_sackt = xmit_time;
        state->last_sackt = xmit_time;
      }
      // Marked lost but not resent, and now it has arrived after all, so the loss mark is taken
      // back.
      if (sacked & TCPCB_LOST) {
        sacked &= static_cast<u8>(~TCPCB_LOST);
        tp->lost_out -= segs;
      }
    }
    // Setting this bit bars a second pass through the branch, so a segment enters sacked_out and
    // delivered once however often the peer repeats the block.
    sacked |= TCPCB_SACKED_ACKED;
    state->flag |= FLAG_DATA_SACKED;
    tp->sacked_out += segs;
    tp->delivered += segs;
    fack_count += segs;
    // Without FACK, lost_cnt_hint is the number of SACKed segments before lost_skb_hint, so a
    // newly SACKed packet in front of the hint raises it.
    if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
      tp->lost_cnt_hint += pcount;
    // fackets_out is the distance from the head to the end of the farthest SACKed packet: four
    // segments before a one-segment packet make it at least 5.
    if (fack_count > tp->fackets_out)
      tp->fackets_out = fack_count;
  }
  // The peer had the original: the retransmission was needless.
  if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
    sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
    tp->retrans_out -= segs;
  }
  return sacked;
}

// Moves pcount segments (shifted bytes) of skb's head, already merged into
// prev, across the boundary and tags them; true when skb was swallowed whole.
bool tcp_shifted_skb(struct sock *sk, skbuff *prev, skbuff *skb, tcp_sacktag_state *state, int pcount, int shifted,
                     u32 mss, bool dup_sack) {
  tcp_sock *tp = tcp_sk(sk);
  // Taken before the boundary moves, as skb's seq is advanced further down.
  u32 start_seq = TCP_SKB_CB(skb)->seq;
  u32 end_seq = start_seq + static_cast<u32>(shifted);
  // The counters move; prev keeps its bits (exactly SACKed).
  tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, pcount, tcp_skb_xmit_us(skb));
  tcp_rate_skb_delivered(sk, skb, state->rate);
  // The moved segments now lie before the hint. tcp_sacktag_one did not count them, because it
  // found start_seq equal to the hint's own seq and not below it.
  if (skb == tp->lost_skb_hint)
    tp->lost_cnt_hint += pcount;
  // With prev at 1000-2000, skb at 2000-5000 and two segments of 1000 moved, prev becomes
  // 1000-4000 and skb 4000-5000 with one segment left.
  TCP_SKB_CB(prev)->end_seq += static_cast<u32>(shifted);
  TCP_SKB_CB(skb)->seq += static_cast<u32>(shifted);
  tcp_skb_pcount_set(prev, static_cast<int>(tcp_skb_pcount(prev)) + pcount);
  int left = static_cast<int>(tcp_skb_pcount(skb)) - pcount;
  if (WARN_ON_ONCE(left < 0))
    left = 0;
  tcp_skb_pcount_set(skb, left);
  // A packet of one segment may carry no segment size; after the merge prev has several and needs
  // it. The reverse holds for skb when one segment or none remains.
  if (!TCP_SKB_CB(prev)->tcp_gso_size)
    TCP_SKB_CB(prev)->tcp_gso_size = static_cast<u16>(mss);
  if (tcp_skb_pcount(skb) <= 1)
    TCP_SKB_CB(skb)->tcp_gso_size = 0;
  // That some of the bytes were once resent must survive the merge, since RTT and undo decisions
  // depend on it.
  TCP_SKB_CB(prev)->sacked |= TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS;
  if (skb->len > 0)
    return false;

  // Swallowed whole.
  if (skb == tp->retransmit_skb_hint)
    tp->retransmit_skb_hint = prev;
  // The count must now stop before prev, so all of prev's segments come off. With 5 before skb, 2
  // of them in prev and 1 moved: 5 + 1 - 3 leaves 3.
  if (skb == tp->lost_skb_hint) {
    tp->lost_skb_hint = prev;
    tp->lost_cnt_hint -= static_cast<int>(tcp_skb_pcount(prev));
  }
  TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
  TCP_SKB_CB(prev)->eor = TCP_SKB_CB(skb)->eor;
  // FIN takes a sequence number but no byte, so it was not part of shifted.
  if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
    TCP_SKB_CB(prev)->end_seq++;
  // Has to come before the unlink, because the new value is read from skb->next.
  if (skb == tp->highest_sack)
    tcp_advance_highest_sack(sk, skb);
  tcp_skb_collapse_tstamp(prev, skb);
  TCP_SKB_CB(prev)->tx.delivered_mstamp = 0;
  __skb_unlink(skb, &sk->write_queue);
  tcp_wmem_free_skb(sk, skb);
  return true;
}

// Tries to merge the SACKed part of skb into its SACKed predecessor. Returns
// the predecessor when data moved, skb when nothing is to be done here (skb
// stays untagged), none when the caller should match skb against the block.
skbuff *tcp_shift_skb_data(struct sock *sk, skbuff *skb, tcp_sacktag_state *state, u32 start_seq, u32 end_seq,
                           bool dup_sack) {
  tcp_sock *tp = tcp_sk(sk);
  // A merged packet can exceed one segment, so it must be possible to send it as a segmented one.
  if (!route_can_segment(sk))
    return nullptr;
  // tcp_sacktag_one would leave this packet's retransmission counted in retrans_out, but prev
  // carries only the SACKed bit, so after a merge no packet would account for it. A duplicate
  // block clears that bit and may go on.
  if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
    return nullptr;
  if (!skb_can_shift(skb))
    return nullptr;
  // tcp_sacktag_one ignores data at or below snd_una, so moving it into a SACKed packet would put
  // uncounted segments there.
  if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
    return nullptr;
  skbuff *prev = wq_prev(sk, skb);
  if (!prev)
    return nullptr;
  if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
    return nullptr;
  // The mark forbids adding data behind the end of prev.
  if (TCP_SKB_CB(prev)->eor)
    return nullptr;

  int len, pcount;
  u32 mss;
  bool in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
  if (in_sack) {
    len = static_cast<int>(skb->len);
    pcount = static_cast<int>(tcp_skb_pcount(skb));
    mss = tcp_skb_seglen(skb);
    // Both packets must use one segment size, because the merged packet has a single tcp_gso_size.
    if (mss != tcp_skb_seglen(prev))
      return nullptr;
  } else {
    // The packet ends before the block, or is a single segment covered in part, which cannot be
    // divided: the walk counts it and leaves it untagged.
    if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
      return skb;
    if (tcp_skb_pcount(skb) <= 1)
      return skb;
    // Only a covered head can move.
    if (after(start_seq, TCP_SKB_CB(skb)->seq))
      return nullptr;
    // For skb 5000-9000, segment size 1000 and a block ending at 7500, 2500 bytes are covered; two
    // whole segments, 2000 bytes, move and the half-covered one stays.
    len = static_cast<int>(end_seq - TCP_SKB_CB(skb)->seq);
    mss = tcp_skb_mss(skb);
    if (mss != tcp_skb_seglen(prev))
      return nullptr;
    if (len < static_cast<int>(mss))
      return skb;
    pcount = len / static_cast<int>(mss);
    len = pcount * static_cast<int>(mss);
  }
  // The same rule as for the whole packet, now for the part that would move.
  if (!after(TCP_SKB_CB(skb)->seq + static_cast<u32>(len), tp->snd_una))
    return nullptr;
  if (!tcp_skb_shift(prev, skb, pcount, len))
    return nullptr;
  if (tcp_shifted_skb(sk, prev, skb, state, pcount, len, mss, dup_sack)) {
    // The hole is filled: the next packet may follow whole.
    skbuff *next = wq_next(sk, prev);
    if (next && next != sk->send_head && skb_can_shift(next) &&
        (TCP_SKB_CB(next)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED && mss == tcp_skb_seglen(next)) {
      // Read before the shift, which empties next. That packet is already SACKed, so
      // tcp_shifted_skb moves its segments without adding them to sacked_out again.
      int next_pcount = static_cast<int>(tcp_skb_pcount(next));
      int next_len = static_cast<int>(next->len);
      if (tcp_skb_shift(prev, next, next_pcount, next_len)) {
        pcount += next_pcount;
        tcp_shifted_skb(sk, prev, next, state, next_pcount, next_len, mss, false);
      }
    }
  }
  // The walk goes on from prev->next and skips its own count, so the moved segments, including
  // those of a second packet, are added here.
  state->fack_count += static_cast<u32>(pcount);
  return prev;
}

// Tags the packets from skb up to end_seq and returns the one where it stopped, so the next block
// can continue there. next_dup is the duplicate block when it directly follows in the sorted list;
// it is matched in the same pass because this walk would otherwise already be beyond it.
skbuff *tcp_sacktag_walk(skbuff *skb, struct sock *sk, const tcp_sack_block *next_dup, tcp_sacktag_state *state,
                         u32 start_seq, u32 end_seq, bool dup_sack_in) {
  tcp_sock *tp = tcp_sk(sk);
  for (; tcp_wq_sent(sk, skb); skb = skb->next) {
    if (!before(TCP_SKB_CB(skb)->seq, end_seq))
      break;
    int in_sack = 0;
    bool dup_sack = dup_sack_in;
    // Also ensures that the packet starts below the block's end, which tcp_match_skb_to_sack
    // relies on for its subtraction.
    if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
      in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
      if (in_sack > 0)
        dup_sack = true;
    }
    if (in_sack <= 0) {
      skbuff *tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
      if (tmp) {
        // skb now is the predecessor, so the loop step reaches either what remained of the old
        // packet or the one after it.
        if (tmp != skb) {
          skb = tmp;
          continue;
        }
        in_sack = 0;
      } else {
        in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
      }
    }
    // The packet could not be split, or the block covers less than a segment of it. The rest of
    // this block stays untagged.
    if (in_sack < 0)
      break;
    if (in_sack) {
      TCP_SKB_CB(skb)->sacked =
          tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, dup_sack,
                          static_cast<int>(tcp_skb_pcount(skb)), tcp_skb_xmit_us(skb));
      tcp_rate_skb_delivered(sk, skb, state->rate);
      // A packet at or above the recorded highest one moves the mark beyond itself; a filled hole
      // further down leaves it alone.
      if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
        tcp_advance_highest_sack(sk, skb);
    }
    state->fack_count += tcp_skb_pcount(skb);
  }
  return skb;
}

// Advances without tagging to the first packet ending after skip_to_seq.
skbuff *tcp_sacktag_skip(skbuff *skb, struct sock *sk, tcp_sacktag_state *state, u32 skip_to_seq) {
  for (; tcp_wq_sent(sk, skb); skb = skb->next) {
    if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
      break;
    state->fack_count += tcp_skb_pcount(skb);
  }
  return skb;
}

// Before a cached range is jumped over, a duplicate block starting inside or ahead of it is
// handled here, as the forward movement would pass it by. It is walked with no further next_dup
// and as a duplicate itself.
skbuff *tcp_maybe_skipping_dsack(skbuff *skb, struct sock *sk, const tcp_sack_block *next_dup,
                                 tcp_sacktag_state *state, u32 skip_to_seq) {
  if (!next_dup)
    return skb;
  if (before(next_dup->start_seq, skip_to_seq)) {
    skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
    skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
  }
  return skb;
}

// One past the last slot means that no cached range is left, and it must not be read.
bool tcp_sack_cache_ok(const tcp_sock *tp, const tcp_sack_block *cache) {
  return cache < tp->recv_sack_cache + TCP_NUM_SACKS;
}

}  // namespace

// Expects skb to be off the queue already. The truesize is given back to the socket's accounts
// before the free, since it is read from skb.
void tcp_wmem_free_skb(struct sock *sk, skbuff *skb) {
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  sk->wmem_queued -= static_cast<int>(skb->truesize);
  sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
  __kfree_skb(skb);
}

// Refuses a merge that would take the target to the byte limit or over the segment limit; nothing
// has moved in that case.
bool tcp_skb_shift(skbuff *to, skbuff *from, int pcount, int shiftlen) {
  if (to->len + static_cast<u32>(shiftlen) >= TCP_SHIFT_MAX_BYTES)
    return false;
  if (tcp_skb_pcount(to) + static_cast<u32>(pcount) > TCP_SHIFT_MAX_SEGS)
    return false;
  return skb_shift(to, from, shiftlen) != 0;
}

// Returns 1 when skb lies in the block, 0 when it does not and a negative error when it cannot be
// split. A packet covered in part is cut so that skb keeps the head and the result speaks for that
// head alone; the tail is the next packet of the walk. The caller guarantees that skb starts below
// end_seq.
int tcp_match_skb_to_sack(struct sock *sk, skbuff *skb, u32 start_seq, u32 end_seq) {
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  bool in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
  if (tcp_skb_pcount(skb) > 1 && !in_sack && after(cb->end_seq, start_seq)) {
    u32 mss = tcp_skb_mss(skb);
    u32 pkt_len;
    in_sack = !after(start_seq, cb->seq);
    if (!in_sack) {
      // For skb 1000-5000 with segment size 1000 and a block from 2500, the 1500 outside bytes
      // round up to 2000: the head 1000-3000 stays untagged. A block ending at 3500 instead rounds
      // 2500 down to 2000, and the head 1000-3000 is tagged.
      pkt_len = start_seq - cb->seq;
      if (pkt_len < mss)
        pkt_len = mss;
    } else {
      pkt_len = end_seq - cb->seq;
      if (pkt_len < mss)
        return -EINVAL;
    }
    // Cut on a segment boundary: the outside part rounds up, the inside part down.
    if (pkt_len > mss) {
      u32 new_len = (pkt_len / mss) * mss;
      if (!in_sack && new_len < pkt_len)
        new_len += mss;
      pkt_len = new_len;
    }
    // Rounding up reached the end of the packet, so no whole segment is covered and there is
    // nothing to cut.
    if (pkt_len >= skb->len && !in_sack)
      return 0;
    int err = tcp_fragment(sk, skb, pkt_len, mss, GFP_ATOMIC);
    if (err < 0)
      return err;
  }
  return in_sack;
}

// Applies one ACK's blocks to the queue and returns the FLAG_ bits gathered in state.
// prior_snd_una is the value of snd_una before this ACK.
int tcp_sacktag_write_queue(struct sock *sk, const skbuff *ack_skb, u32 prior_snd_una, tcp_sacktag_state *state) {
  tcp_sock *tp = tcp_sk(sk);
  // For an incoming ACK the sacked field holds the offset of the SACK option from the TCP header,
  // not tag bits.
  const u8 *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
  // Two bytes of kind and length, then eight per block: a length of 26 gives three blocks.
  int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
  if (num_sacks > static_cast<int>(TCP_NUM_SACKS))
    num_sacks = TCP_NUM_SACKS;
  if (num_sacks <= 0)
    return 0;
  // wire keeps the order of arrival, which the duplicate check needs since it looks at the first
  // block; sp is filtered and sorted.
  tcp_sack_block wire[TCP_NUM_SACKS], sp[TCP_NUM_SACKS];
  for (int i = 0; i < num_sacks; i++) {
    wire[i].start_seq = get_be32(ptr + 2 + i * 8);
    wire[i].end_seq = get_be32(ptr + 6 + i * 8);
  }
  state->flag = 0;
  // Starts at the largest value, so with no overtaken packet it does not fall below fackets_out
  // and no reordering is reported.
  state->reord = tp->packets_out;
  state->fack_count = 0;

  if (!tp->sacked_out) {
    if (WARN_ON(tp->fackets_out))
      tp->fackets_out = 0;
    tp->highest_sack = tcp_wq_sent(sk, tcp_wq_head(sk)) ? tcp_wq_head(sk) : nullptr;
  }
  // Runs before the age check, so even an old ACK records its duplicate.
  bool found_dup_sack = tcp_check_dsack(sk, ack_skb, wire, num_sacks, prior_snd_una);
  if (found_dup_sack)
    state->flag |= FLAG_DSACKING_ACK;

  // Too old an ACK to trust its blocks.
  if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
    return 0;
  if (!tp->packets_out)
    goto out;
  {
    int used_sacks = 0, first_sack_index = 0;
    for (int i = 0; i < num_sacks; i++) {
      bool dup_sack = !i && found_dup_sack;
      // A refused block is overwritten by the next one, because used_sacks moves on only for
      // accepted blocks.
      sp[used_sacks] = wire[i];
      if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq) ||
          !after(sp[used_sacks].end_seq, prior_snd_una)) {
        // With the first block gone no index may match it; -1 equals neither i nor i + 1 in the
        // loop below.
        if (i == 0)
          first_sack_index = -1;
        continue;
      }
      used_sacks++;
    }
    // Stable exchange sort by start, following the duplicate block.
    for (int i = used_sacks - 1; i > 0; i--) {
      for (int j = 0; j < i; j++) {
        if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
          tcp_sack_block t = sp[j];
          sp[j] = sp[j + 1];
          sp[j + 1] = t;
          if (j == first_sack_index)
            first_sack_index = j + 1;
          else if (j + 1 == first_sack_index)
            first_sack_index = j;
        }
      }
    }

    skbuff *skb = tcp_wq_head(sk);
    const tcp_sack_block *cache;
    // With nothing SACKed the remembered ranges no longer describe the queue, so the cache starts
    // at its end and is not consulted.
    if (!tp->sacked_out) {
      cache = tp->recv_sack_cache + TCP_NUM_SACKS;
    } else {
      cache = tp->recv_sack_cache;
      while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
        cache++;
    }
    for (int i = 0; i < used_sacks && skb; i++) {
      u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
      bool dup_sack = found_dup_sack && i == first_sack_index;
      const tcp_sack_block *next_dup = found_dup_sack && i + 1 == first_sack_index ? &sp[i + 1] : nullptr;

      // Both lists ascend, so a cached range ending before this block cannot matter to a later one
      // either.
      while (tcp_sack_cache_ok(tp, cache) && !before(start_seq, cache->end_seq))
        cache++;
      // Packets in a cached range were tagged by an earlier ACK. With 3000-5000 cached and a block
      // 2000-7000, only 2000-3000 and 5000-7000 are walked. A duplicate block bypasses the cache,
      // since it concerns packets already tagged.
      if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
        // The part before the cached range is new.
        if (before(start_seq, cache->start_seq)) {
          skb = tcp_sacktag_skip(skb, sk, state, start_seq);
          skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq, dup_sack);
        }
        if (!after(end_seq, cache->end_seq))
          continue;
        skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);
        // The cached range reaches up to the highest SACK, so the walk can jump there directly;
        // fackets_out is the number of segments before that point.
        if (tcp_highest_sack_seq(tp) == cache->end_seq) {
          skb = tp->highest_sack;
          if (!skb)
            break;
          state->fack_count = tp->fackets_out;
        } else {
          skb = tcp_sacktag_skip(skb, sk, state, cache->end_seq);
        }
        cache++;
        skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
        continue;
      }
      // The block is above everything SACKed so far, so the same jump avoids passing through the
      // whole queue.
      if (!before(start_seq, tcp_highest_sack_seq(tp))) {
        skb = tp->highest_sack;
        if (!skb)
          break;
        state->fack_count = tp->fackets_out;
      }
      skb = tcp_sacktag_skip(skb, sk, state, start_seq);
      skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
    }

    // The cache holds this ACK's blocks, empty slots first.
    int k = 0;
    for (; k < static_cast<int>(TCP_NUM_SACKS) - used_sacks; k++)
      tp->recv_sack_cache[k] = {0, 0};
    for (int j = 0; j < used_sacks; j++)
      tp->recv_sack_cache[k++] = sp[j];

    // The distance from the earliest overtaken packet to the farthest SACK: position 2 with
    // fackets_out 7 gives 5. In the Loss state it counts only while undo_marker is set.
    if (state->reord < tp->fackets_out && (inet_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_marker))
      tcp_update_reordering(sk, static_cast<int>(tp->fackets_out - state->reord));
  }
out:
  tcp_verify_left_out(tp);
  return state->flag;
}

// lost_cnt_hint counts every segment under FACK but only SACKed ones without it, so the hint is
// dropped and tcp_mark_head_lost counts anew from the head.
void tcp_disable_fack(tcp_sock *tp) {
  if (tcp_is_fack(tp))
    tp->lost_skb_hint = nullptr;
  tp->rx_opt.sack_ok &= static_cast<u8>(~TCP_FACK_ENABLED);
}

// Raises the reordering estimate to metric, limited by the setting: with a limit of 300, 400 is
// stored as 300. FACK is then switched off, because a gap below the highest SACK no longer proves
// a loss.
void tcp_update_reordering(struct sock *sk, int metric) {
  tcp_sock *tp = tcp_sk(sk);
  if (WARN_ON_ONCE(metric < 0))
    return;
  if (static_cast<u32>(metric) > tp->reordering) {
    u32 cap = static_cast<u32>(sysctl_tcp_max_reordering);
    tp->reordering = static_cast<u32>(metric) < cap ? static_cast<u32>(metric) : cap;
    tcp_disable_fack(tp);
  }
  // Set even when the estimate did not grow, as reordering was seen either way.
  tp->rack_reord = 1;
}

// At least one packet must be missing for duplicate ACKs to occur, so sacked_out may not fill the
// window. With packets_out 5, nothing lost and sacked_out 5, it is cut to 4 and true is returned.
// An empty queue ends with zero.
bool tcp_limit_reno_sacked(tcp_sock *tp) {
  u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
  if (holes > tp->packets_out)
    holes = tp->packets_out;
  if (tp->sacked_out + holes > tp->packets_out) {
    tp->sacked_out = tp->packets_out - holes;
    return true;
  }
  return false;
}

// More duplicate ACKs than packets that could cause them means reordering. addend puts back the
// packets just acknowledged.
void tcp_check_reno_reordering(struct sock *sk, int addend) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_limit_reno_sacked(tp))
    tcp_update_reordering(sk, static_cast<int>(tp->packets_out) + addend);
}

void tcp_add_reno_sack(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 prior_sacked = tp->sacked_out;
  tp->sacked_out++;
  tcp_check_reno_reordering(sk, 0);
  // A duplicate ACK that the limit took back is not counted as a delivery.
  if (tp->sacked_out > prior_sacked)
    tp->delivered++;
  tcp_verify_left_out(tp);
}

void tcp_remove_reno_sacks(struct sock *sk, int acked) {
  tcp_sock *tp = tcp_sk(sk);
  // One acknowledged packet filled the hole; the others are those the duplicate ACKs stood for.
  // With sacked_out 5 and acked 2, 4 remain and one delivery is added; with sacked_out 3 and acked
  // 10, none remain and seven are added.
  if (acked > 0) {
    int sacked = static_cast<int>(tp->sacked_out);
    tp->delivered += static_cast<u32>(acked - sacked > 1 ? acked - sacked : 1);
    if (acked - 1 >= sacked)
      tp->sacked_out = 0;
    else
      tp->sacked_out -= static_cast<u32>(acked - 1);
  }
  tcp_check_reno_reordering(sk, acked);
  tcp_verify_left_out(tp);
}

namespace {

// Keeps the hint at the earliest packet to resend. A null hint while lost packets still await
// resending stays null, since skb need not be the first of them.
void tcp_verify_retransmit_hint(tcp_sock *tp, skbuff *skb) {
  if ((!tp->retransmit_skb_hint && tp->retrans_out >= tp->lost_out) ||
      (tp->retransmit_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq)))
    tp->retransmit_skb_hint = skb;
}

}  // namespace

void tcp_skb_mark_lost(tcp_sock *tp, skbuff *skb) {
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  if (!(cb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
    // Must precede the change to lost_out, which the hint's test compares with retrans_out.
    tcp_verify_retransmit_hint(tp, skb);
    tp->lost_out += tcp_skb_pcount(skb);
    // A running total, whereas lost_out falls again when the packet is SACKed.
    tp->lost += tcp_skb_pcount(skb);
    cb->sacked |= TCPCB_LOST;
  }
}

// Unlike tcp_skb_mark_lost, this also serves packets already marked: a lost retransmission adds to
// the total again but not to lost_out, which counts the packet once.
void tcp_skb_mark_lost_uncond_verify(tcp_sock *tp, skbuff *skb) {
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  tcp_verify_retransmit_hint(tp, skb);
  // A lost packet whose retransmission is in flight: that one is lost too.
  if (!(cb->sacked & TCPCB_LOST) || (cb->sacked & TCPCB_SACKED_RETRANS))
    tp->lost += tcp_skb_pcount(skb);
  if (!(cb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
    tp->lost_out += tcp_skb_pcount(skb);
    cb->sacked |= TCPCB_LOST;
  }
}

// Marks packets from the head until the count passes packets, or just one when mark_head is set.
// FACK and Reno count every segment, plain SACK only SACKed ones. With packets 2 and a queue of
// hole, SACKed, hole, SACKed, SACKed, plain SACK marks both holes and stops at the last packet.
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head) {
  tcp_sock *tp = tcp_sk(sk);
  const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;
  WARN_ON(packets > static_cast<int>(tp->packets_out));
  skbuff *skb;
  int cnt;
  if (tp->lost_skb_hint) {
    skb = tp->lost_skb_hint;
    cnt = tp->lost_cnt_hint;
    // The hint has moved past the head, so the head was dealt with earlier.
    if (mark_head && skb != tcp_wq_head(sk))
      return;
  } else {
    skb = tcp_wq_head(sk);
    cnt = 0;
  }
  for (; tcp_wq_sent(sk, skb); skb = skb->next) {
    // Stored before skb is added to cnt, which keeps lost_cnt_hint the count of what precedes the
    // hint.
    tp->lost_skb_hint = skb;
    tp->lost_cnt_hint = cnt;
    if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
      break;
    int oldcnt = cnt;
    if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
      cnt += static_cast<int>(tcp_skb_pcount(skb));
    if (cnt > packets) {
      // Plain SACK stops here, and so does a SACKed packet or a limit already reached. Otherwise
      // the packet straddles the limit and is split.
      if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) ||
          oldcnt >= packets)
        break;
      u32 mss = tcp_skb_mss(skb);
      // With packets 3, two counted and a four-segment packet, one segment is cut off and marked;
      // the next round finds the limit reached and stops.
      u32 lost = static_cast<u32>(packets - oldcnt) * mss;
      if (lost < skb->len && tcp_fragment(sk, skb, lost, mss, GFP_ATOMIC) < 0)
        break;
      cnt = packets;
    }
    tcp_skb_mark_lost(tp, skb);
    if (mark_head)
      break;
  }
  tcp_verify_left_out(tp);
}

// Resets the counters only; tag bits on queued packets are the caller's concern. The -1 in
// undo_retrans fails the tests for a positive count.
void tcp_clear_retrans(tcp_sock *tp) {
  tp->retrans_out = 0;
  tp->lost_out = 0;
  tp->undo_marker = 0;
  tp->undo_retrans = -1;
  tp->fackets_out = 0;
  tp->sacked_out = 0;
}

}  // namespace zavik
