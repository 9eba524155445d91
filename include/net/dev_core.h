// The receive and transmit cores: handler records and lists, the processor's
// softnet record with its backlog, NAPI contexts, and the transmit calls the
// protocols and the queueing disciplines use.
#pragma once

#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#endif
#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/preempt.h>
#include <zavik/skbuff.h>

namespace zavik {

struct sock;
struct softirq_action;

inline constexpr int NET_RX_SUCCESS = 0;
inline constexpr int NET_RX_DROP = 1;

inline constexpr int NET_XMIT_SUCCESS = 0x00;
inline constexpr int NET_XMIT_DROP = 0x01;
inline constexpr int NET_XMIT_CN = 0x02;
inline constexpr int NET_XMIT_MASK = 0x0f;

inline constexpr int NETDEV_TX_OK = 0x00;
inline constexpr int NETDEV_TX_BUSY = 0x10;
// A driver result below this means the packet was taken (sent or dropped).
inline constexpr int NET_XMIT_COMPLETE_LIMIT = 15;
inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_COMPLETE_LIMIT; }

enum rx_handler_result { RX_HANDLER_CONSUMED, RX_HANDLER_ANOTHER, RX_HANDLER_EXACT, RX_HANDLER_PASS };
using rx_handler_func_t = int (*)(skbuff **pskb);

inline constexpr u16 ETH_P_ALL = 0x0003;
inline constexpr u16 ETH_P_IP = 0x0800;
inline constexpr u16 ETH_P_ARP = 0x0806;
inline constexpr u16 ETH_P_8021Q = 0x8100;
inline constexpr u16 ETH_P_8021AD = 0x88a8;
inline constexpr u16 ETH_P_IPV6 = 0x86dd;
inline constexpr u16 VLAN_TAG_PRESENT = 0x1000;
inline constexpr u16 VLAN_VID_MASK = 0x0fff;
inline constexpr int VLAN_HLEN = 4;
inline constexpr u8 PACKET_LOOPBACK = 5;
// Whether an EtherType (network order) announces a VLAN tag.
inline bool eth_type_vlan(__be16 proto) { return proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD); }

struct packet_type {
  __be16 type;
  net_device *dev;
  int (*func)(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
  bool (*id_match)(packet_type *pt, sock *sk);
  void *af_packet_priv;
  list_head list;
};

// NAPI state bits.
enum : int {
  NAPI_STATE_SCHED,
  NAPI_STATE_MISSED,
  NAPI_STATE_DISABLE,
  NAPI_STATE_NPSVC,
  NAPI_STATE_HASHED,
  NAPI_STATE_NO_BUSY_POLL,
  NAPI_STATE_IN_BUSY_POLL,
};

struct napi_struct {
  list_head poll_list;
  unsigned long state;
  int weight;
  unsigned int gro_count;
  int (*poll)(napi_struct *napi, int budget);
  net_device *dev;
  skbuff *gro_list;
  skbuff *skb;
  hrtimer timer;  // flushes GRO after the device's GRO flush timeout
  list_head dev_list;
  hlist_node napi_hash_node;
  unsigned int napi_id;
};

struct softnet_data {
  list_head poll_list;
  skbuff_queue process_queue;
  unsigned int processed;
  unsigned int time_squeeze;
  unsigned int received_rps;
  Qdisc *output_queue;
  Qdisc **output_queue_tailp;
  skbuff *completion_queue;
  unsigned int dropped;
  skbuff_queue input_pkt_queue;
  napi_struct backlog;
};
extern softnet_data softnet;

// Settings of the cores (the net.core values).
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int weight_p;
extern int dev_weight_rx_bias;
extern int dev_weight_tx_bias;
extern int dev_rx_weight;
extern int dev_tx_weight;
extern int netdev_budget;
extern unsigned int netdev_budget_usecs;

extern list_head ptype_all;
extern list_head ptype_base[16];
// The handlers on any tap list, the global one's and every device's: the
// cores test this one word before they walk the lists.
extern unsigned int ptype_taps;
// The last device netif_receive_skb found to need none of the receive
// core's rarer steps (taps, device handlers, a receive handler, time
// stamps, generic XDP), or NULL.
extern net_device *rx_plain_dev;
// The one owner of the receive core's caches (rx_plain_dev and each
// ptype_base bucket's sole handler) across a change of its hooks: held
// around the change, with the bucket a handler joins or leaves. Made, it
// stops the bucket's sole handler from being used and forgets the plain
// device; gone, it recomputes the sole handler and forgets the plain device
// again, since a receive softirq in between may have cached it. The next
// frame then takes the full core.
class rx_hooks_change {
 public:
  [[nodiscard]] explicit rx_hooks_change(list_head *bucket = nullptr);
  ~rx_hooks_change();
  rx_hooks_change(const rx_hooks_change &) = delete;
  rx_hooks_change &operator=(const rx_hooks_change &) = delete;

 private:
  list_head *bucket_;
  packet_type **sole_;
};
// The last discipline the transmit core found bypassable (active, allowed
// to be bypassed) while no tap exists, or NULL. Whatever changes one of
// those clears it (a new tap once it is counted and linked), and so does a
// discipline's creation and destruction.
extern Qdisc *tx_plain_qdisc;
inline void net_tx_bypass_changed() { write_once_ptr(tx_plain_qdisc, static_cast<Qdisc *>(nullptr)); }
extern int xmit_recursion;
inline constexpr int XMIT_RECURSION_LIMIT = 8;

// ---- Receive ----
int netif_rx(skbuff *skb);
int netif_rx_ni(skbuff *skb);
int netif_receive_skb(skbuff *skb);
void dev_add_pack(packet_type *pt);
void __dev_remove_pack(packet_type *pt);
void dev_remove_pack(packet_type *pt);
int netdev_rx_handler_register(net_device *dev, rx_handler_func_t handler, void *data);
void netdev_rx_handler_unregister(net_device *dev);
bool netdev_is_rx_handler_busy(net_device *dev);
void net_enable_timestamp();
void net_disable_timestamp();
void net_inc_ingress_queue();
void net_dec_ingress_queue();
void net_inc_egress_queue();
void net_dec_egress_queue();
int dev_forward_skb(net_device *dev, skbuff *skb);
int __dev_forward_skb(net_device *dev, skbuff *skb);
bool is_skb_forwardable(const net_device *dev, const skbuff *skb);
int dev_loopback_xmit(net *n, sock *sk, skbuff *skb);
void flush_backlog_devices();
void net_rx_action(softirq_action *h);

// ---- NAPI ----
void netif_napi_add(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight);
void netif_napi_del(napi_struct *napi);
void napi_disable(napi_struct *napi);
inline void napi_enable(napi_struct *napi) {
  clear_bit(NAPI_STATE_SCHED, &napi->state);
  clear_bit(NAPI_STATE_NPSVC, &napi->state);
}
bool napi_schedule_prep(napi_struct *napi);
void __napi_schedule(napi_struct *napi);
void __napi_schedule_irqoff(napi_struct *napi);
// napi_schedule_prep, then __napi_schedule when it succeeds, under one
// masking of interrupts.
void napi_schedule(napi_struct *napi);
// napi_schedule inline, for a caller that runs with interrupts masked (a
// hard interrupt handler).
__always_inline void napi_schedule_irqoff(napi_struct *napi) {
  const unsigned long state = napi->state;
  if (__builtin_expect(state & ((1ul << NAPI_STATE_DISABLE) | (1ul << NAPI_STATE_SCHED)), 0)) {
    if (!(state & (1ul << NAPI_STATE_DISABLE)))
      napi->state = state | (1ul << NAPI_STATE_MISSED);
    return;
  }
  napi->state = state | (1ul << NAPI_STATE_SCHED);
  list_add_tail(&napi->poll_list, &softnet.poll_list);
  __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}
bool napi_complete_done(napi_struct *napi, int work_done);
// A receive buffer behind 66 bytes of headroom from the poll's fragment cache.
[[nodiscard]] skbuff *__napi_alloc_skb(napi_struct *napi, unsigned int len, gfp_t gfp);
// The warning of a completion of a context that was not scheduled.
void napi_complete_unscheduled();
// The end of a completion, once no netpoll or busy poll owns the context
// and GRO is flushed: off the poll list, scheduled and missed cleared, and
// a missed schedule queued again, all inside one masking of interrupts
// (the caller's in the _irqoff form).
__always_inline bool __napi_complete_finish_irqoff(napi_struct *napi) {
  if (!list_empty(&napi->poll_list))
    list_del_init(&napi->poll_list);
  const unsigned long old = napi->state;
  if (__builtin_expect(!(old & (1ul << NAPI_STATE_SCHED)), 0))
    napi_complete_unscheduled();
  napi->state = old & ~((1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_MISSED));
  if (__builtin_expect(old & (1ul << NAPI_STATE_MISSED), 0)) {
    napi->state |= 1ul << NAPI_STATE_SCHED;
    __napi_schedule_irqoff(napi);
  }
  return !(old & (1ul << NAPI_STATE_MISSED));
}
__always_inline bool __napi_complete_finish(napi_struct *napi) {
  irq_save_guard g;
  return __napi_complete_finish_irqoff(napi);
}
// napi_complete_done (napi, 0) inline in the drivers' poll: a context that
// no netpoll or busy poll owns and whose GRO holds nothing is completed
// without the call.
__always_inline bool napi_complete_inline_ok(const napi_struct *napi) {
  constexpr unsigned long owned = (1ul << NAPI_STATE_NPSVC) | (1ul << NAPI_STATE_IN_BUSY_POLL);
  return !__builtin_expect((napi->state & owned) || napi->gro_list, 0);
}
__always_inline bool napi_complete(napi_struct *napi) {
  if (!napi_complete_inline_ok(napi))
    return napi_complete_done(napi, 0);
  return __napi_complete_finish(napi);
}
// napi_complete, then then_masked () with interrupts masked (a driver
// enabling its interrupts again): on the usual path both under one masking.
template <typename F>
__always_inline void napi_complete_then_masked(napi_struct *napi, F &&then_masked) {
  if (!napi_complete_inline_ok(napi)) {
    (void)napi_complete_done(napi, 0);
    irq_save_guard g;
    then_masked();
    return;
  }
  irq_save_guard g;
  (void)__napi_complete_finish_irqoff(napi);
  then_masked();
}

// ---- GRO and busy polling ----
enum gro_result { GRO_MERGED, GRO_MERGED_FREE, GRO_HELD, GRO_NORMAL, GRO_DROP, GRO_CONSUMED };
int napi_gro_receive(napi_struct *napi, skbuff *skb);
int napi_gro_frags(napi_struct *napi);
// The packet kept ready for a fragment-based driver (256 bytes of linear room).
skbuff *napi_get_frags(napi_struct *napi);
void napi_gro_flush(napi_struct *napi, bool flush_old);
u16 __skb_gro_checksum_complete(skbuff *skb);
// hlen bytes from the GRO offset on, readable in place (in the first
// fragment or the linear head), or NULL when the packet is shorter.
u8 *skb_gro_header(skbuff *skb, unsigned int hlen);
void napi_hash_add(napi_struct *napi);
bool napi_hash_del(napi_struct *napi);
net_device *dev_get_by_napi_id(unsigned int napi_id);
// Polls the context with id napi_id from a task until loop_end(arg, start
// time in units of 1024 ns) is true (once when loop_end is NULL).
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg);
hrtimer_restart napi_watchdog(hrtimer *timer);

// ---- Transmit ----
int dev_queue_xmit(skbuff *skb);
int dev_queue_xmit_accel(skbuff *skb, void *accel_priv);
skbuff *dev_hard_start_xmit(skbuff *first, net_device *dev, netdev_queue *txq, int *ret);
netdev_queue *netdev_pick_tx(net_device *dev, skbuff *skb, void *accel_priv);
u16 __netdev_pick_tx(net_device *dev, skbuff *skb);
u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned int num_tx_queues);
void dev_queue_xmit_nit(skbuff *skb, net_device *dev);
// A list of packets to the driver, one at a time (dev_hard_start_xmit's
// case of more than one).
skbuff *dev_hard_start_xmit_list(skbuff *first, net_device *dev, netdev_queue *txq, int *ret);

// One packet to the driver: copies for the taps, the device's transmit
// hook, the driver's start_xmit and the queue's time stamp.
__always_inline int dev_xmit_one(skbuff *skb, net_device *dev, netdev_queue *txq, bool more) {
  if (ptype_taps)
    dev_queue_xmit_nit(skb, dev);
  if (dev->mangle_tx) {
    skb = dev->mangle_tx(dev, skb);
    if (!skb)
      return NETDEV_TX_OK;
  }
  skb->xmit_more = more;
  int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
    txq->trans_start = jiffies;
  return rc;
}

// dev_hard_start_xmit where it is inline: nearly every call brings one
// packet, which goes to the driver without the list walk's bookkeeping.
__always_inline skbuff *__dev_hard_start_xmit(skbuff *first, net_device *dev, netdev_queue *txq, int *ret) {
  if (__builtin_expect(first && !first->next, 1)) {
    int rc = dev_xmit_one(first, dev, txq, false);
    *ret = rc;
    return dev_xmit_complete(rc) ? nullptr : first;
  }
  // Through a local of its own: the caller's result can stay in a register.
  int rc;
  skbuff *rest = dev_hard_start_xmit_list(first, dev, txq, &rc);
  *ret = rc;
  return rest;
}
void __netif_schedule(Qdisc *q);
void netif_schedule_queue(netdev_queue *txq);
// Clears the driver's stop and schedules the discipline, when the stop was set.
void __netif_tx_wake_queue(netdev_queue *txq);
// Inline in the drivers' reclaim, which wakes a queue that is seldom stopped:
// a clear bit (read plainly) takes no call.
__always_inline void netif_tx_wake_queue(netdev_queue *txq) {
  if (*static_cast<volatile unsigned long *>(&txq->state) & (1ul << __QUEUE_STATE_DRV_XOFF))
    __netif_tx_wake_queue(txq);
}
void netif_tx_stop_all_queues(net_device *dev);
inline void netif_tx_stop_queue(netdev_queue *txq) { set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state); }
inline bool netif_xmit_stopped(const netdev_queue *txq) {
  return txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF));
}
inline bool netif_xmit_frozen_or_stopped(const netdev_queue *txq) {
  return txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                       (1ul << __QUEUE_STATE_FROZEN));
}
inline bool netif_xmit_frozen_or_drv_stopped(const netdev_queue *txq) {
  return txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_FROZEN));
}
// A driver's own stop and start of a queue, and the byte-queue limit's
// accounting of bytes handed to the hardware and completed by it.
inline void netif_tx_start_queue(netdev_queue *txq) { clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state); }
// The byte limit crossed: the stack stops the queue, unless completions made
// room meanwhile.
void netdev_tx_sent_queue_over(netdev_queue *txq);
// Inline in the drivers' transmit: below the limit it is two stores.
__always_inline void netdev_tx_sent_queue(netdev_queue *txq, unsigned int bytes) {
  dql_queued(&txq->dql_, bytes);
  if (__builtin_expect(dql_avail(&txq->dql_) < 0, 0))
    netdev_tx_sent_queue_over(txq);
}
// The completion of bytes (not 0): the limit's recomputation, then the
// restart of a queue the stack stopped once the limit leaves room, in one
// call.
void netdev_tx_completed_queue_bytes(netdev_queue *txq, unsigned int bytes);
// Inline in the drivers' reclaim.
__always_inline void netdev_tx_completed_queue(netdev_queue *txq, unsigned int pkts, unsigned int bytes) {
  (void)pkts;
  if (bytes)
    netdev_tx_completed_queue_bytes(txq, bytes);
}
void netdev_tx_reset_queue(netdev_queue *txq);
void __dev_kfree_skb_irq(skbuff *skb, int reason);
// A free in hard-interrupt context or with interrupts masked goes to the
// transmit softirq; any other is done at once. Inline in the drivers'
// reclaim, which nearly always runs in their poll.
__always_inline void __dev_kfree_skb_any(skbuff *skb, int reason) {
#if defined(ZAVIK_TARGET)
  const u32 nesting = current_thread_info()->preempt_count;
#else
  const u32 nesting = preempt_count();
#endif
  if ((nesting & HARDIRQ_MASK) || irqs_disabled())
    __dev_kfree_skb_irq(skb, reason);
  else
    consume_skb(skb);
}
inline void dev_kfree_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, 1); }
inline void dev_consume_skb_irq(skbuff *skb) { __dev_kfree_skb_irq(skb, 0); }
inline void dev_kfree_skb_any(skbuff *skb) { __dev_kfree_skb_any(skb, 1); }
inline void dev_consume_skb_any(skbuff *skb) { __dev_kfree_skb_any(skb, 0); }
int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq);
int netdev_set_num_tc(net_device *dev, u8 num_tc);
int netdev_set_tc_queue(net_device *dev, u8 tc, u16 count, u16 offset);
void netdev_reset_tc(net_device *dev);
int netdev_txq_to_tc(net_device *dev, unsigned int txq);
inline int netif_get_num_default_rss_queues() { return 1; }
void net_tx_action(softirq_action *h);

// Validation before a driver sees a packet: the features that apply to it,
// VLAN tag insertion, software segmentation and checksums.
skbuff *validate_xmit_skb(skbuff *skb, net_device *dev);
skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *again);
// Nonzero for a packet that is not linear, is segmented or has a tag to
// insert: the cases whose validation needs the whole feature set. Or-ed
// with other tests so that the usual packet takes one branch.
__always_inline unsigned long skb_xmit_shape_bits(const skbuff *skb) {
  return skb->data_len | skb_shinfo(skb)->gso_size | (skb->vlan_tci & VLAN_TAG_PRESENT);
}
// A device without a feature check of its own.
__always_inline bool dev_xmit_features_fixed(const net_device *dev) {
  const net_device_ops *ops = dev->netdev_ops;
  return ops && !ops->ndo_features_check;
}
// A packet that validation passes on as it is: alone, linear, not
// segmented, without a tag to insert or a checksum pending, for a device
// without a feature check of its own. Its feature set decides nothing.
__always_inline bool skb_xmit_needs_no_validation(const skbuff *skb, const net_device *dev) {
  unsigned long other = skb_xmit_shape_bits(skb) | reinterpret_cast<unsigned long>(skb->next) |
                        (skb->ip_summed == CHECKSUM_PARTIAL);
  return !other && dev_xmit_features_fixed(dev);
}
// A packet alone, linear and not segmented, without a tag to insert, with
// a partial checksum for a device without a feature check of its own that
// computes no checksum: its validation is the checksum in software (the
// checks that remain are validate_xmit_sw_csum's).
__always_inline bool skb_xmit_sw_csum_only(const skbuff *skb, const net_device *dev) {
  unsigned long other = skb_xmit_shape_bits(skb) | reinterpret_cast<unsigned long>(skb->next) |
                        (dev->features & NETIF_F_CSUM_MASK);
  return !other && skb->ip_summed == CHECKSUM_PARTIAL && dev_xmit_features_fixed(dev);
}
skbuff *validate_xmit_sw_csum(skbuff *skb, net_device *dev);
// validate_xmit_skb_list where it is inline: such a packet takes no call,
// and one that needs only a software checksum skips the general walk.
__always_inline skbuff *__validate_xmit_skb_list(skbuff *skb, net_device *dev) {
  if (__builtin_expect(skb && skb_xmit_needs_no_validation(skb, dev), 1)) {
    skb->prev = skb;
    return skb;
  }
  if (skb && skb_xmit_sw_csum_only(skb, dev))
    return validate_xmit_sw_csum(skb, dev);
  bool again = false;
  return validate_xmit_skb_list(skb, dev, &again);
}
netdev_features_t netif_skb_features(skbuff *skb);
netdev_features_t passthru_features_check(skbuff *skb, net_device *dev, netdev_features_t features);
// The EtherType below any VLAN tags (0 when unreadable); depth gets the
// network header's offset.
__be16 skb_network_protocol(skbuff *skb, int *depth);
skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path);
void skb_warn_bad_offload(const skbuff *skb);
int skb_checksum_help(skbuff *skb);
int skb_crc32c_csum_help(skbuff *skb);
int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features);
// Segmentation's control block, behind the 32 bytes protocols keep theirs in.
struct skb_gso_cb {
  int mac_offset;
  int encap_level;
  u32 csum;
  u16 csum_start;
};
inline skb_gso_cb *SKB_GSO_CB(skbuff *skb) { return reinterpret_cast<skb_gso_cb *>(skb->cb + 32); }

// Start-up of the cores: softirq handlers and the backlog.
int net_dev_core_init();

// The loopback device: its set-up and its registration in a namespace.
void loopback_setup(net_device *dev);
int loopback_net_init(net *n);

}  // namespace zavik
