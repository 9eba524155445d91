// fq_codel: packets spread over a table of flows served in deficit round
// robin (newly active flows first), with the controlled-delay drop law run
// in each flow and a batch drop from the fattest flow at the limits.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gen_stats.h>
#include <net/pkt_cls.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/bottom_half.h>
#include <zavik/math64.h>
#include <zavik/netlink.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

namespace fq_codel_impl {

#if !defined(ZAVIK_TARGET)
// Time source for builds without ZAVIK_TARGET, installed through fq_codel_set_clock.
u32 (*test_clock)();
#endif

namespace {

// The drop of a packet that filters classified to no flow, with the result
// saying whether the drop counts (bypass) or a filter's action took the
// packet (stolen).
int classify_drop(skbuff *skb, Qdisc *sch, skbuff **to_free, int qerr) {
  if (qerr & XMIT_FLAG_BYPASS)
    sch->qstats.drops++;
  __qdisc_drop(skb, to_free);
  return qerr;
}

// Needs at least one queued packet, because the loop dequeues before it tests anything. Returns
// the slot it took from, so that enqueue_over can tell whether the newcomer's own flow was hit.
unsigned int drop_batch(Qdisc *sch, unsigned int max_packets, skbuff **to_free, unsigned int *bytes) {
  fq_codel_sched *q = priv(sch);
  unsigned int idx = 0, maxbacklog = 0;
  // Scans the whole table, a cost that dropping in batches spreads over many packets. On a tie the
  // lowest slot is chosen.
  for (unsigned int i = 0; i < q->flows_cnt; i++)
    if (q->backlogs[i] > maxbacklog) {
      maxbacklog = q->backlogs[i];
      idx = i;
    }
  unsigned int threshold = maxbacklog >> 1, len = 0, mem = 0, i = 0;
  fq_codel_flow *flow = &q->flows[idx];
  // Stops at half the flow's backlog, at max_packets or when the flow is empty. With 100000 bytes
  // queued in 1500-byte packets the threshold is 50000, so 34 packets go; with small packets
  // max_packets ends the batch first.
  do {
    skbuff *skb = dequeue_head(flow);
    len += qdisc_pkt_len(skb);
    mem += cb_of(skb)->mem_usage;
    __qdisc_drop(skb, to_free);
  } while (++i < max_packets && len < threshold && flow->head);
  flow->dropped += i;
  // Flow backlog, memory use, queue length and total backlog must all fall by the same batch, or
  // later limit checks and the choice of the fattest flow go wrong.
  q->backlogs[idx] -= len;
  q->memory_usage -= mem;
  sch->qstats.drops += i;
  sch->qstats.backlog -= len;
  sch->q.qlen -= i;
  *bytes = len;
  return idx;
}

// One Newton step towards 1/sqrt(count), as x * (3 - count * x^2) / 2, with x held as a 16-bit
// fraction where 0xffff is almost 1. From there a count of 2 gives about 0.5 against a true 0.707;
// later steps close the gap, which works because count normally moves by one.
void newton_step(codel_vars *v) {
  u32 invsqrt = static_cast<u32>(v->inv_sqrt_count) << 16;
  u32 invsqrt2 = static_cast<u32>((static_cast<u64>(invsqrt) * invsqrt) >> 32);
  u64 val = (3ull << 32) - static_cast<u64>(v->count) * invsqrt2;
  // Divides by 4 early so that the next product fits in 64 bits. The shift by 31 instead of 33
  // makes up for it and includes the halving.
  val >>= 2;
  val = (val * invsqrt) >> 31;
  v->inv_sqrt_count = static_cast<u16>(val >> 16);
}

// Adds interval / sqrt(count) to t, so drops come closer together as count grows. An interval of
// 97656 with a factor of 0x8000, one half, puts the next drop 48828 units later.
u32 control_law(u32 t, u32 interval, u32 inv_sqrt_count) {
  return t + static_cast<u32>((static_cast<u64>(interval) * (inv_sqrt_count << 16)) >> 32);
}

// A drop by the control law, counted for the discipline and the flow.
void codel_drop(Qdisc *sch, fq_codel_flow *flow, skbuff *skb) {
  fq_codel_sched *q = priv(sch);
  // The length and count gather here until report_drops or report_drops_emptied passes them to the
  // parents and clears them.
  q->drop_len += qdisc_pkt_len(skb);
  q->drop_count++;
  flow->dropped++;
  sch->qstats.drops++;
  kfree_skb(skb);
}

}  // namespace

// Filters choose the flow (from 1); 0 drops the packet.
int enqueue_filtered(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  fq_codel_sched *q = priv(sch);
  auto *filter = static_cast<const tcf_proto *>(rcu_dereference(q->filter_list));
  tcf_result res = {};
  // A negative result means that no filter matched. The packet is then dropped and counted; there
  // is no fallback to hashing on this path.
  int result = tcf_classify(skb, filter, &res, false);
  if (result < 0)
    return classify_drop(skb, sch, to_free, XMIT_FLAG_BYPASS);
  switch (result) {
    case TC_VERDICT_STOLEN:
    case TC_VERDICT_QUEUED:
    case TC_VERDICT_TRAP:
      return classify_drop(skb, sch, to_free, XMIT_FLAG_STOLEN);
    case TC_VERDICT_SHOT:
      return classify_drop(skb, sch, to_free, XMIT_FLAG_BYPASS);
    default:
      break;
  }
  // Only the minor part of the class is used: minor 1 is slot 0 and minor flows_cnt is the last
  // slot. Anything outside that range is dropped.
  u32 minor = TC_H_MIN(res.classid);
  if (minor < 1 || minor > q->flows_cnt)
    return classify_drop(skb, sch, to_free, XMIT_FLAG_BYPASS);
  return enqueue_flow(skb, sch, minor - 1, to_free);
}

// Over the packet or memory limit: a batch from the fattest flow goes.
int enqueue_over(Qdisc *sch, unsigned int idx, skbuff *skb, skbuff **to_free, bool memory_limited) {
  fq_codel_sched *q = priv(sch);
  // The packet is already in its flow at this point and may be freed by the batch, so its length
  // has to be read before drop_batch runs.
  unsigned int prev_qlen = sch->q.qlen, bytes, pkt_len = qdisc_pkt_len(skb);
  unsigned int ret = drop_batch(sch, q->drop_batch_size, to_free, &bytes);
  unsigned int count = prev_qlen - sch->q.qlen;
  q->drop_overlimit += count;
  if (memory_limited)
    q->drop_overmemory += count;
  // The parents have not counted this packet yet: when its own flow lost
  // packets, it is left out of what they are told.
  if (ret == idx) {
    // If 10 packets of 1500 bytes go and the newcomer is also 1500 bytes, the parents are told of
    // 9 packets and 13500 bytes.
    qdisc_tree_reduce_backlog(sch, static_cast<int>(count - 1), static_cast<int>(bytes - pkt_len));
    return XMIT_RESULT_CONGESTED;
  }
  qdisc_tree_reduce_backlog(sch, static_cast<int>(count), static_cast<int>(bytes));
  return XMIT_RESULT_OK;
}

// IPv4 and IPv6 only, with the fixed network header in the linear part.
bool ce_mark(skbuff *skb) {
  unsigned int off = skb_network_offset(skb);
  if (skb->protocol == htons(ETH_P_IP)) {
    if (off + 20 > skb_headlen(skb))
      return false;
    u8 *iph = skb->data + off;
    u8 ecn = iph[1] & 3;
    // The sender did not declare ECN support, so a mark would mean nothing to it.
    if (ecn == 0)
      return false;
    if (ecn == 3)
      return true;
    // Incremental update of the header checksum for the TOS change.
    u32 check;
    u16 c16;
    memcpy(&c16, iph + 10, 2);
    check = ntohs(c16);
    // Setting both bits raises the TOS byte by 2 from ECN value 1 and by 1 from value 2. The
    // checksum must fall by as much, which in one's complement means adding 0xfffd or 0xfffe.
    check += 0xfffb + ((ecn + 1) & 3);
    // Folds the carry back in; one fold is enough for the sum of two 16-bit values.
    check = (check & 0xffff) + (check >> 16);
    c16 = htons(static_cast<u16>(check));
    memcpy(iph + 10, &c16, 2);
    iph[1] |= 3;
    return true;
  }
  if (skb->protocol == htons(ETH_P_IPV6)) {
    if (off + 40 > skb_headlen(skb))
      return false;
    u8 *ip6 = skb->data + off;
    // The traffic class straddles the first two bytes, which puts the ECN bits in bits 4 and 5 of
    // the second.
    u8 ecn = (ip6[1] >> 4) & 3;
    if (ecn == 0)
      return false;
    u32 from;
    memcpy(&from, ip6, 4);
    ip6[1] |= 3 << 4;
    // IPv6 has no header checksum to absorb the change, so a full-packet sum must be corrected for
    // the altered word. In IPv4 the adjusted header checksum cancels the TOS change and the sum
    // still holds.
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
      u32 to;
      memcpy(&to, ip6, 4);
      skb->csum = csum_add(csum_sub(skb->csum, from), to);
    }
    return true;
  }
  return false;
}

// The control law for a flow that is dropping or due to drop, from the
// head packet skb taken at now and its should-drop answer.
skbuff *codel_dequeue_drop(Qdisc *sch, fq_codel_flow *flow, skbuff *skb, u32 now, bool drop) {
  fq_codel_sched *q = priv(sch);
  codel_vars *v = &flow->cvars;
  if (v->dropping) {
    // One packet that should not be dropped ends the dropping state. count and drop_next stay
    // behind, for the next entry to judge how recent this spell was.
    if (!drop) {
      v->dropping = false;
    } else if (codel_time_after_eq(now, v->drop_next)) {
      // Can drop several packets in one call: drop_next advances from its own old value, not from
      // now, so a late dequeue catches up on the drops that have fallen due.
      while (v->dropping && codel_time_after_eq(now, v->drop_next)) {
        v->count++;
        newton_step(v);
        if (q->ecn && ce_mark(skb)) {
          q->ecn_mark++;
          flow->dropped++;
          v->drop_next = control_law(v->drop_next, q->interval, v->inv_sqrt_count);
          // A marked packet is still delivered, so the loop must end here; another round would
          // handle the same packet again.
          goto end;
        }
        codel_drop(sch, flow, skb);
        skb = codel_take(sch, flow);
        // The replacement packet is judged afresh. If it should not be dropped, the state ends and
        // drop_next keeps its old value.
        if (!should_drop(sch, flow, skb, now))
          v->dropping = false;
        else
          v->drop_next = control_law(v->drop_next, q->interval, v->inv_sqrt_count);
      }
    }
  } else if (drop) {
    if (q->ecn && ce_mark(skb)) {
      q->ecn_mark++;
      flow->dropped++;
    } else {
      codel_drop(sch, flow, skb);
      skb = codel_take(sch, flow);
      // The answer is not used: entering the dropping state costs at most one packet, and the
      // replacement is delivered whatever it says.
      should_drop(sch, flow, skb, now);
    }
    v->dropping = true;
    // How far count rose during the last spell. If that spell was recent, dropping resumes near
    // its old rate: a count of 10 with a lastcount of 4 restarts at 6. Otherwise it starts over at
    // 1.
    u32 delta = v->count - v->lastcount;
    if (delta > 1 && codel_time_before(now - v->drop_next, 16 * q->interval)) {
      v->count = delta;
      newton_step(v);
    } else {
      v->count = 1;
      // The largest fraction, almost 1, matches a count of 1. The next drop is then nearly a full
      // interval away: 97654 units for an interval of 97656.
      v->inv_sqrt_count = 0xffff;
    }
    v->lastcount = v->count;
    v->drop_next = control_law(now, q->interval, v->inv_sqrt_count);
  }
end:
  // Separate from the drop law, this marks any departing packet whose wait exceeded the threshold.
  // One marked just above is counted here as well, since ce_mark returns true for it. skb is null
  // when the drops emptied the flow.
  if (skb && codel_time_after(v->last_sojourn, q->ce_threshold) && ce_mark(skb))
    q->ce_mark++;
  return skb;
}

// The drops made before a flow gave no packet.
void report_drops_emptied(Qdisc *sch) {
  fq_codel_sched *q = priv(sch);
  qdisc_tree_reduce_backlog(sch, static_cast<int>(q->drop_count), static_cast<int>(q->drop_len));
  q->drop_count = q->drop_len = 0;
}

// The drops made while a packet is about to leave: that packet still
// counts, so no parent sees this qdisc empty while they are reported.
void report_drops(Qdisc *sch) {
  fq_codel_sched *q = priv(sch);
  sch->q.qlen++;
  qdisc_tree_reduce_backlog(sch, static_cast<int>(q->drop_count), static_cast<int>(q->drop_len));
  sch->q.qlen--;
  q->drop_count = q->drop_len = 0;
}

}  // namespace fq_codel_impl

using namespace fq_codel_impl;

int fq_codel_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) { return fq_codel_impl::enqueue(skb, sch, to_free); }

skbuff *fq_codel_dequeue(Qdisc *sch) { return fq_codel_impl::dequeue(sch); }

namespace {

// Frees the queued packets and clears the control-law state, but keeps the settings and the
// running statistics. The list heads are set before the table check, so they are valid even
// without tables.
void fq_codel_reset(Qdisc *sch) {
  fq_codel_sched *q = priv(sch);
  INIT_LIST_HEAD(&q->new_flows);
  INIT_LIST_HEAD(&q->old_flows);
  if (!q->flows)
    return;  // an instance whose initialisation failed before the tables
  for (unsigned int i = 0; i < q->flows_cnt; i++) {
    fq_codel_flow *flow = &q->flows[i];
    kfree_skb_list(flow->head);
    flow->head = nullptr;
    INIT_LIST_HEAD(&flow->flowchain);
    flow->cvars = {};
  }
  memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
  sch->q.qlen = 0;
  sch->qstats.backlog = 0;
  q->memory_usage = 0;
}

// Every attribute is a u32.
const nla_policy fq_codel_policy[FQ_CODEL_ATTR_MAX + 1] = {
    {}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr},
    {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr},
};

u32 get_u32(const nlattr *a) {
  u32 v;
  memcpy(&v, nla_data(a), 4);
  return v;
}
// Converts microseconds to units of 1024 ns, rounding down: 5000 becomes 4882 and 100000 becomes
// 97656. The product needs 64 bits.
u32 us_to_time(u32 us) { return static_cast<u32>((static_cast<u64>(us) * 1000) >> 10); }

// Also called by fq_codel_init, before the tables exist. Attributes that are absent leave their
// settings as they were.
int fq_codel_change(Qdisc *sch, nlattr *opt) {
  fq_codel_sched *q = priv(sch);
  if (!opt)
    return -EINVAL;
  nlattr *tb[FQ_CODEL_ATTR_MAX + 1];
  int err = nla_parse(tb, FQ_CODEL_ATTR_MAX, static_cast<nlattr *>(nla_data(opt)), nla_len(opt), fq_codel_policy,
                      nullptr);
  if (err < 0)
    return err;
  if (tb[FQ_CODEL_ATTR_FLOWS]) {
    // The flow count sizes both tables, so it can be set only before they are allocated, that is,
    // during init.
    if (q->flows)
      return -EINVAL;
    q->flows_cnt = get_u32(tb[FQ_CODEL_ATTR_FLOWS]);
    if (!q->flows_cnt || q->flows_cnt > 65536)
      return -EINVAL;
  }
  // Bottom halves stay off until the return, so packet processing on this CPU cannot run between
  // the new limits and the trimming below.
  bh_guard bh;
  if (tb[FQ_CODEL_ATTR_TARGET])
    q->target = us_to_time(get_u32(tb[FQ_CODEL_ATTR_TARGET]));
  if (tb[FQ_CODEL_ATTR_CE_THRESHOLD])
    q->ce_threshold = us_to_time(get_u32(tb[FQ_CODEL_ATTR_CE_THRESHOLD]));
  if (tb[FQ_CODEL_ATTR_INTERVAL])
    q->interval = us_to_time(get_u32(tb[FQ_CODEL_ATTR_INTERVAL]));
  if (tb[FQ_CODEL_ATTR_LIMIT])
    sch->limit = get_u32(tb[FQ_CODEL_ATTR_LIMIT]);
  if (tb[FQ_CODEL_ATTR_ECN])
    q->ecn = get_u32(tb[FQ_CODEL_ATTR_ECN]) != 0;
  if (tb[FQ_CODEL_ATTR_QUANTUM]) {
    u32 v = get_u32(tb[FQ_CODEL_ATTR_QUANTUM]);
    q->quantum = v < 256 ? 256 : v;
  }
  if (tb[FQ_CODEL_ATTR_DROP_BATCH_SIZE]) {
    u32 v = get_u32(tb[FQ_CODEL_ATTR_DROP_BATCH_SIZE]);
    // Zero is stored as 1, which is what the loop in drop_batch would drop at the least.
    q->drop_batch_size = v ? v : 1;
  }
  if (tb[FQ_CODEL_ATTR_MEMORY_LIMIT]) {
    u32 v = get_u32(tb[FQ_CODEL_ATTR_MEMORY_LIMIT]);
    q->memory_limit = v > (1u << 31) ? (1u << 31) : v;
  }
  // Trims down to the new limits by dequeuing, so packets leave in service order and not from the
  // fattest flow. They are summed apart from the control law's own drops and reported to the
  // parents once, after the loop.
  while (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit) {
    skbuff *skb = fq_codel_dequeue(sch);
    if (!skb)
      break;
    q->cstats_drop_len += qdisc_pkt_len(skb);
    kfree_skb(skb);
    q->cstats_drop_count++;
  }
  qdisc_tree_reduce_backlog(sch, static_cast<int>(q->cstats_drop_count), static_cast<int>(q->cstats_drop_len));
  q->cstats_drop_count = q->cstats_drop_len = 0;
  return 0;
}

void fq_codel_destroy(Qdisc *sch) {
  fq_codel_sched *q = priv(sch);
  tcf_block_put(static_cast<tcf_block *>(q->block));
  q->block = nullptr;
  kvfree(q->backlogs);
  kvfree(q->flows);
  // Cleared because fq_codel_reset takes a null flows pointer to mean that there are no tables to
  // walk.
  q->backlogs = nullptr;
  q->flows = nullptr;
}

int fq_codel_init(Qdisc *sch, nlattr *opt) {
  fq_codel_sched *q = priv(sch);
  net_device *dev = qdisc_dev(sch);
  sch->limit = 10240;
  q->flows_cnt = 1024;
  q->memory_limit = 4u << 20;
  q->drop_batch_size = 64;
  q->quantum = dev ? dev->mtu + dev->hard_header_len : 1514;
  // Copied before the options are read, so it keeps the default frame size even if an option
  // changes the quantum.
  q->mtu = q->quantum;
  q->target = us_to_time(5000);
  q->interval = us_to_time(100000);
  q->ce_threshold = FQ_CODEL_CE_DISABLED;
  q->ecn = true;
  q->maxpacket = 0;
  INIT_LIST_HEAD(&q->new_flows);
  INIT_LIST_HEAD(&q->old_flows);
  if (opt) {
    // Has to come before the allocation below, which uses the flow count that the options may set.
    if (int err = fq_codel_change(sch, opt))
      return err;
  }
  tcf_block *block = nullptr;
  if (int err = tcf_block_get(&block, reinterpret_cast<tcf_proto **>(&q->filter_list)))
    return err;
  q->block = block;
  if (!q->flows) {
    q->flows = static_cast<fq_codel_flow *>(kvmalloc_node(q->flows_cnt * sizeof(fq_codel_flow), GFP_KERNEL | __GFP_ZERO, -1));
    if (!q->flows)
      return -ENOMEM;
    q->backlogs = static_cast<u32 *>(kvmalloc_node(q->flows_cnt * sizeof(u32), GFP_KERNEL | __GFP_ZERO, -1));
    if (!q->backlogs) {
      kvfree(q->flows);
      // Without this a later reset or destroy would use the freed table.
      q->flows = nullptr;
      return -ENOMEM;
    }
    // Zeroed memory is not an empty list. Each link must point to itself, since fq_codel_walk
    // relies on list_empty to recognise idle flows.
    for (unsigned int i = 0; i < q->flows_cnt; i++)
      INIT_LIST_HEAD(&q->flows[i].flowchain);
  }
  net_tx_bypass_changed();
  // With a limit of 0 nothing may be queued, so packets must not slip past the discipline either.
  if (sch->limit >= 1)
    sch->flags |= QDISC_CAN_BYPASS;
  else
    sch->flags &= ~QDISC_CAN_BYPASS;
  return 0;
}

// Does not check for room; fq_codel_dump has made sure of it for all the attributes together.
void put_attr(skbuff *skb, int type, u32 value) {
  nlattr hdr{.nla_len = static_cast<u16>(NLA_HDRLEN + 4), .nla_type = static_cast<u16>(type)};
  u8 *p = static_cast<u8 *>(skb_put(skb, NLA_HDRLEN + 4));
  memcpy(p, &hdr, sizeof(hdr));
  memcpy(p + NLA_HDRLEN, &value, 4);
}
// Reverses us_to_time, but both round down: a target set as 5000 is stored as 4882 and shown as
// 4999.
u32 time_to_us(u32 t) { return static_cast<u32>(div_u64(static_cast<u64>(t) << 10, 1000)); }

int fq_codel_dump(Qdisc *sch, skbuff *skb) {
  fq_codel_sched *q = priv(sch);
  // Room for the nest header and all nine attributes: 4 + 9 * 8 = 76 bytes. Testing it once up
  // front means a failed dump leaves nothing half written.
  int need = NLA_HDRLEN + 9 * (NLA_HDRLEN + 4);
  if (skb_tailroom(skb) < need)
    return -1;
  unsigned int start = skb->len;
  u8 *nest = static_cast<u8 *>(skb_put(skb, NLA_HDRLEN));
  put_attr(skb, FQ_CODEL_ATTR_TARGET, time_to_us(q->target));
  put_attr(skb, FQ_CODEL_ATTR_LIMIT, sch->limit);
  put_attr(skb, FQ_CODEL_ATTR_INTERVAL, time_to_us(q->interval));
  put_attr(skb, FQ_CODEL_ATTR_ECN, q->ecn);
  put_attr(skb, FQ_CODEL_ATTR_QUANTUM, q->quantum);
  put_attr(skb, FQ_CODEL_ATTR_DROP_BATCH_SIZE, q->drop_batch_size);
  put_attr(skb, FQ_CODEL_ATTR_MEMORY_LIMIT, q->memory_limit);
  put_attr(skb, FQ_CODEL_ATTR_FLOWS, q->flows_cnt);
  if (q->ce_threshold != FQ_CODEL_CE_DISABLED)
    put_attr(skb, FQ_CODEL_ATTR_CE_THRESHOLD, time_to_us(q->ce_threshold));
  // The nest header is filled in last, when its length is known: 68 bytes without the threshold
  // attribute, 76 with it.
  nlattr hdr{.nla_len = static_cast<u16>(skb->len - start), .nla_type = static_cast<u16>(TCA_OPTIONS)};
  memcpy(nest, &hdr, sizeof(hdr));
  return static_cast<int>(skb->len);
}

// Each flow is a class (slot + 1) without a child; filters hang on the
// qdisc itself.
Qdisc *fq_codel_leaf(Qdisc *, unsigned long) { return nullptr; }
unsigned long fq_codel_find(Qdisc *, u32) { return 0; }
tcf_block *fq_codel_tcf_block(Qdisc *sch, unsigned long cl) {
  return cl ? nullptr : static_cast<tcf_block *>(priv(sch)->block);
}
// Once a filter is bound every packet must pass the filters.
unsigned long fq_codel_bind(Qdisc *sch, unsigned long, u32) {
  net_tx_bypass_changed();
  sch->flags &= ~QDISC_CAN_BYPASS;
  return 0;
}
// Removing a filter does not bring the bypass back; the flag that fq_codel_bind cleared stays
// cleared.
void fq_codel_unbind(Qdisc *, unsigned long) {}

int fq_codel_dump_class(Qdisc *, unsigned long cl, skbuff *, tc_header *tch) {
  tch->tch_handle |= TC_H_MIN(static_cast<u32>(cl));
  return 0;
}

// The clock's units (2^10 ns) in microseconds.
s32 time_to_us(s32 t) { return static_cast<s32>(div_s64(static_cast<s64>(t) << 10, 1000)); }

int fq_codel_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump *d) {
  fq_codel_sched *q = priv(sch);
  gnet_stats_queue qs = {};
  tc_fq_codel_xstats xstats = {};
  // Class 0 wraps to the largest unsigned value, fails the range check below and so reports empty
  // queue figures and no flow statistics.
  unsigned int idx = static_cast<unsigned int>(cl) - 1;
  if (idx < q->flows_cnt) {
    const fq_codel_flow *flow = &q->flows[idx];
    xstats.type = TCA_FQ_CODEL_XSTATS_CLASS;
    xstats.class_stats.deficit = flow->deficit;
    xstats.class_stats.ldelay = static_cast<u32>(time_to_us(static_cast<s32>(flow->cvars.last_sojourn)));
    xstats.class_stats.count = flow->cvars.count;
    xstats.class_stats.lastcount = flow->cvars.lastcount;
    xstats.class_stats.dropping = flow->cvars.dropping;
    // The time left until the next drop, negative if it is overdue. Outside the dropping state
    // drop_next is stale, so 0 is reported.
    if (flow->cvars.dropping)
      xstats.class_stats.drop_next = time_to_us(static_cast<s32>(flow->cvars.drop_next - now_source()));
    // The packet path may change the chain from a bottom half, so these are held off while it is
    // walked.
    local_bh_disable();
    for (const skbuff *skb = flow->head; skb; skb = skb->next)
      qs.qlen++;
    local_bh_enable();
    qs.backlog = q->backlogs[idx];
    // Includes packets marked by the control law as well as those dropped, since both raise this
    // counter.
    qs.drops = flow->dropped;
  }
  if (gnet_stats_copy_queue(d, &qs, qs.qlen) < 0)
    return -1;
  if (idx < q->flows_cnt)
    return gnet_stats_copy_app(d, &xstats, sizeof(xstats));
  return 0;
}

int fq_codel_dump_stats(Qdisc *sch, void *d) {
  fq_codel_sched *q = priv(sch);
  tc_fq_codel_xstats st = {};
  st.type = TCA_FQ_CODEL_XSTATS_QDISC;
  st.qdisc_stats.maxpacket = q->maxpacket;
  st.qdisc_stats.drop_overlimit = q->drop_overlimit;
  st.qdisc_stats.ecn_mark = q->ecn_mark;
  st.qdisc_stats.new_flow_count = q->new_flow_count;
  st.qdisc_stats.ce_mark = q->ce_mark;
  st.qdisc_stats.memory_usage = q->memory_usage;
  st.qdisc_stats.drop_overmemory = q->drop_overmemory;
  // Flows move between the two lists as packets are served, so both are counted with bottom halves
  // off.
  local_bh_disable();
  for (const list_head *pos = q->new_flows.next; pos != &q->new_flows; pos = pos->next)
    st.qdisc_stats.new_flows_len++;
  for (const list_head *pos = q->old_flows.next; pos != &q->old_flows; pos = pos->next)
    st.qdisc_stats.old_flows_len++;
  local_bh_enable();
  return gnet_stats_copy_app(static_cast<gnet_dump *>(d), &st, sizeof(st));
}

void fq_codel_walk(Qdisc *sch, qdisc_walker *arg) {
  fq_codel_sched *q = priv(sch);
  if (arg->stop)
    return;
  for (unsigned int i = 0; i < q->flows_cnt; i++) {
    // Idle slots raise the count too, so it follows the slot number and a resumed walk skips to
    // the same place even if flows have become active or idle meanwhile.
    if (list_empty(&q->flows[i].flowchain) || arg->count < arg->skip) {
      arg->count++;
      continue;
    }
    if (arg->fn(sch, i + 1, arg) < 0) {
      arg->stop = 1;
      break;
    }
    arg->count++;
  }
}

const Qdisc_class_ops fq_codel_class_ops = {
    .leaf = fq_codel_leaf,
    .find = fq_codel_find,
    .walk = fq_codel_walk,
    .tcf_block = fq_codel_tcf_block,
    .bind_tcf = fq_codel_bind,
    .unbind_tcf = fq_codel_unbind,
    .dump = fq_codel_dump_class,
    .dump_stats = fq_codel_dump_class_stats,
};

}  // namespace

// Peeking has to go through a real dequeue, because the control law may drop packets before it
// settles on the one to send.
Qdisc_ops fq_codel_qdisc_ops = {
    .cl_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .priv_size = sizeof(fq_codel_sched),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = qdisc_peek_dequeued,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
};

#if !defined(ZAVIK_TARGET)
void fq_codel_set_clock(u32 (*now)()) { fq_codel_impl::test_clock = now; }
#endif

}  // namespace zavik
