// The receive core: handler lists, the backlog and its NAPI context, the
// one-behind delivery to taps and protocol handlers, receive handlers of
// upper devices, and forwarding between devices.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <zavik/bottom_half.h>
#include <zavik/etherdevice.h>
#include <zavik/if_vlan.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/delay.h>
#include <zavik/preempt.h>
#include <net/checksum.h>
#include <zavik/jump_label.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/timekeeping.h>

namespace zavik {

softnet_data softnet;
list_head ptype_all = LIST_HEAD_INIT(ptype_all);
list_head ptype_base[16];
unsigned int ptype_taps;
net_device *rx_plain_dev;

int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
int dev_rx_weight = 64;
int dev_tx_weight = 64;
int netdev_budget = 300;
unsigned int netdev_budget_usecs = 20000;

namespace {

int netstamp_needed;
int ingress_needed;
int egress_needed;

void count_change(int *counter, int by, const char *op) {
  if (!static_key_initialized)
    pr_warn("%s used before call to jump_label_init\n", op);
  *counter += by;
}

void net_timestamp_set(skbuff *skb) {
  if (netstamp_needed > 0 && !skb->tstamp)
    skb->tstamp = ktime_get_real();
}

list_head *ptype_head(const packet_type *pt) {
  if (pt->type == htons(ETH_P_ALL))
    return pt->dev ? &pt->dev->ptype_all : &ptype_all;
  return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs(pt->type) & 15];
}

// Per bucket of ptype_base, its handler while it holds exactly one, else
// NULL: the receive core then walks the bucket. A change clears the entry
// before it touches the list, so that a reader in between walks.
packet_type *ptype_sole[16];

packet_type **ptype_sole_of(const list_head *head) {
  if (head < &ptype_base[0] || head >= &ptype_base[16])
    return nullptr;
  return &ptype_sole[head - ptype_base];
}

// A VLAN type is never cached: a packet that matches its bucket's sole
// handler is then known to carry no tag type.
void ptype_sole_set(packet_type **sole, list_head *head) {
  barrier();
  packet_type *one = !list_empty(head) && head->next->next == head ? list_first_entry(head, packet_type, list)
                                                                   : static_cast<packet_type *>(nullptr);
  if (one && (one->type == htons(ETH_P_8021Q) || one->type == htons(ETH_P_8021AD)))
    one = nullptr;
  write_once_ptr(*sole, one);
}

__always_inline int __netif_receive_skb(skbuff *skb);

bool has_zerocopy_frags(const skbuff *skb) { return skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY; }

// A delivery that is not the last: the handler gets its own reference.
int deliver_skb(skbuff *skb, packet_type *pt, net_device *orig_dev) {
  if (has_zerocopy_frags(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
    return -ENOMEM;
  atomic_inc(&skb->users);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

// Walks one list, delivering the previous match when the next is found.
void deliver_ptype_list(skbuff *skb, net_device *orig_dev, __be16 want, list_head *list, packet_type **pt_prev,
                        bool match_type, int *ret) {
  packet_type *pt;
  list_for_each_entry(pt, list, list) {
    if (match_type && pt->type != want)
      continue;
    if (*pt_prev)
      *ret = deliver_skb(skb, *pt_prev, orig_dev);
    *pt_prev = pt;
  }
}

int process_backlog(napi_struct *napi, int quota) {
  int work = 0;
  napi->weight = dev_rx_weight;
  for (;;) {
    skbuff *skb;
    while ((skb = __skb_dequeue(&softnet.process_queue))) {
      __netif_receive_skb(skb);
      if (++work >= quota)
        return work;
    }
    irq_save_guard g;
    if (skb_queue_empty(&softnet.input_pkt_queue)) {
      napi->state = 0;
      return work;
    }
    // Move the whole backlog behind process_queue in one splice.
    skbuff_queue *from = &softnet.input_pkt_queue, *to = &softnet.process_queue;
    skbuff *first = from->next, *last = from->prev;
    skbuff *tail = to->prev;
    first->prev = tail;
    tail->next = first;
    last->next = reinterpret_cast<skbuff *>(to);
    to->prev = last;
    to->qlen += from->qlen;
    __skb_queue_head_init(from);
  }
}

}  // namespace

namespace {

// Returns the delivery result; the packet is always consumed.
noinline int netif_receive_skb_core(skbuff *skb, bool pfmemalloc) {
  if (!netdev_tstamp_prequeue)
    net_timestamp_set(skb);
  net_device *orig_dev = skb->dev;
  skb_reset_network_header(skb);
  if (skb->transport_header == 0xffff)
    skb->transport_header = skb->network_header;
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);

  packet_type *pt_prev = nullptr;
  bool deliver_exact = false;
  int ret = NET_RX_DROP;
another_round:
  skb->skb_iif = skb->dev->ifindex;
  softnet.processed++;
  if (skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD)) {
    skb = skb_vlan_untag(skb);
    if (!skb)
      return NET_RX_DROP;
  }
  if (!pfmemalloc) {
    deliver_ptype_list(skb, orig_dev, 0, &ptype_all, &pt_prev, false, &ret);
    deliver_ptype_list(skb, orig_dev, 0, &skb->dev->ptype_all, &pt_prev, false, &ret);
  }
  // Ingress classification and ingress hooks have no users on this system
  // until traffic control and the device-level hooks register some.
  if (pfmemalloc && skb->protocol != htons(ETH_P_ARP) && skb->protocol != htons(ETH_P_IP) &&
      skb->protocol != htons(ETH_P_IPV6) && skb->protocol != htons(ETH_P_8021Q) &&
      skb->protocol != htons(ETH_P_8021AD))
    goto drop;
  // A tagged frame goes to its VLAN device, when there is one, and is
  // received again there.
  if (skb->vlan_tci & VLAN_TAG_PRESENT) {
    if (pt_prev) {
      ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    if (vlan_do_receive(&skb))
      goto another_round;
    if (!skb)
      return ret;
  }
  if (skb->dev->rx_handler) {
    if (pt_prev) {
      ret = deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    switch (skb->dev->rx_handler(&skb)) {
    case RX_HANDLER_CONSUMED:
      return NET_RX_SUCCESS;
    case RX_HANDLER_ANOTHER:
      goto another_round;
    case RX_HANDLER_EXACT:
      deliver_exact = true;
      break;
    case RX_HANDLER_PASS:
      break;
    default:
      BUG();
    }
  }
  if (skb->vlan_tci & VLAN_TAG_PRESENT) {
    if (skb->vlan_tci & VLAN_VID_MASK)
      skb->pkt_type = PACKET_OTHERHOST;
    skb->vlan_tci = 0;
  }
  {
    __be16 type = skb->protocol;
    if (!deliver_exact)
      deliver_ptype_list(skb, orig_dev, type, &ptype_base[ntohs(type) & 15], &pt_prev, true, &ret);
    deliver_ptype_list(skb, orig_dev, type, &orig_dev->ptype_specific, &pt_prev, true, &ret);
    if (skb->dev != orig_dev)
      deliver_ptype_list(skb, orig_dev, type, &skb->dev->ptype_specific, &pt_prev, true, &ret);
  }
  if (pt_prev) {
    if (has_zerocopy_frags(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
      goto drop;
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
  }
drop:
  if (deliver_exact)
    atomic_inc(&skb->dev->rx_nohandler);
  else
    atomic_inc(&skb->dev->rx_dropped);
  kfree_skb(skb);
  return NET_RX_DROP;
}

// The receive core's tests of the usual packet that do not depend on its
// type, or-ed into one word (the compiler would branch on each): no tap, no
// device-specific handler, no receive handler, no VLAN tag, and time
// stamps (when wanted) taken before queueing.
__always_inline unsigned long rx_unusual_bits(const skbuff *skb, net_device *dev) {
  // A list is empty when its first link is its head.
  const unsigned long specific =
      reinterpret_cast<unsigned long>(read_once_ptr(dev->ptype_specific.next)) ^ reinterpret_cast<unsigned long>(&dev->ptype_specific);
  return ptype_taps | specific | reinterpret_cast<unsigned long>(dev->rx_handler) |
         (skb->vlan_tci & VLAN_TAG_PRESENT) | static_cast<unsigned long>(!netdev_tstamp_prequeue);
}

// The usual packet's handler once rx_unusual_bits found nothing: the one
// handler of its type, for a packet without user-space fragment pages.
// NULL for any other packet, which the full core takes (the same steps,
// in the same order, for this one).
__always_inline packet_type *rx_usual_handler(const skbuff *skb) {
  const __be16 type = skb->protocol;
  const unsigned int bucket = ntohs(type) & 15;
  packet_type *match = read_once_ptr(ptype_sole[bucket]);
  if (match) {
    // A bucket's sole handler is never of a VLAN type.
    if (match->type != type)
      return nullptr;
  } else {
    if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD))
      return nullptr;
    packet_type *pt;
    list_for_each_entry(pt, &ptype_base[bucket], list) {
      if (pt->type != type)
        continue;
      if (match)
        return nullptr;
      match = pt;
    }
    if (!match)
      return nullptr;
  }
  if (has_zerocopy_frags(skb))
    return nullptr;
  return match;
}

// The core's steps for such a packet and its delivery; the handler's result.
__always_inline int rx_deliver_usual(skbuff *skb, net_device *dev, packet_type *match) {
  skb_reset_network_header(skb);
  // An unset transport header takes the network header's offset (a select,
  // not a branch).
  const u16 th = skb->transport_header;
  skb->transport_header = th == 0xffff ? skb->network_header : th;
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  skb->skb_iif = dev->ifindex;
  softnet.processed++;
  return match->func(skb, dev, match, dev);
}

__always_inline int __netif_receive_skb(skbuff *skb) {
  // No socket uses the emergency reserves yet: every packet takes the
  // ordinary path.
  net_device *dev = skb->dev;
  unsigned long other = rx_unusual_bits(skb, dev);
  OPTIMIZER_HIDE_VAR(other);
  if (!other) {
    if (packet_type *match = rx_usual_handler(skb))
      return rx_deliver_usual(skb, dev, match);
  }
  return netif_receive_skb_core(skb, false);
}

}  // namespace

namespace {

// Runs the device's generic XDP program, when any device has one; false
// when the program took the packet.
bool generic_xdp_passes(skbuff *skb) {
  if (!generic_xdp_needed)
    return true;
  rcu_read_guard guard;
  return do_xdp_generic(rcu_dereference(skb->dev->xdp_prog), skb) == XDP_PASS;
}

}  // namespace

int netif_rx(skbuff *skb) {
  if (netdev_tstamp_prequeue)
    net_timestamp_set(skb);
  if (!generic_xdp_passes(skb))
    return NET_RX_SUCCESS;
  irq_save_guard g;
  if (!netif_running(skb->dev) || skb_queue_len(&softnet.input_pkt_queue) > static_cast<u32>(netdev_max_backlog)) {
    softnet.dropped++;
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  if (skb_queue_empty(&softnet.input_pkt_queue) && !__test_and_set_bit(NAPI_STATE_SCHED, &softnet.backlog.state)) {
    list_add_tail(&softnet.backlog.poll_list, &softnet.poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
  }
  __skb_queue_tail(&softnet.input_pkt_queue, skb);
  return NET_RX_SUCCESS;
}

int netif_rx_ni(skbuff *skb) {
  int err = netif_rx(skb);
  if (local_softirq_pending())
    do_softirq();
  return err;
}

namespace {

noinline int netif_receive_skb_stamp_xdp(skbuff *skb) {
  if (netdev_tstamp_prequeue)
    net_timestamp_set(skb);
  if (!generic_xdp_passes(skb))
    return NET_RX_DROP;
  return __netif_receive_skb(skb);
}

// A packet whose device is not the one known to need none of the rarer
// steps, or that carries a VLAN tag. Without time stamps wanted (the
// setting of where they are taken then changes nothing) and without generic
// XDP, taps, device handlers or a receive handler, the device becomes the
// known one.
noinline int netif_receive_skb_other(skbuff *skb) {
  net_device *dev = skb->dev;
  const unsigned long specific =
      reinterpret_cast<unsigned long>(read_once_ptr(dev->ptype_specific.next)) ^ reinterpret_cast<unsigned long>(&dev->ptype_specific);
  unsigned long other = ptype_taps | specific | reinterpret_cast<unsigned long>(dev->rx_handler) |
                        static_cast<unsigned long>(netstamp_needed) | static_cast<unsigned long>(generic_xdp_needed);
  if (!other) {
    write_once_ptr(rx_plain_dev, dev);
    if (!(skb->vlan_tci & VLAN_TAG_PRESENT)) {
      if (packet_type *match = rx_usual_handler(skb))
        return rx_deliver_usual(skb, dev, match);
    }
  }
  return netif_receive_skb_stamp_xdp(skb);
}

}  // namespace

// A packet without a VLAN tag from the device known to need none of the
// receive core's rarer steps goes straight to its type's handler; any
// other takes the general path.
int netif_receive_skb(skbuff *skb) {
  net_device *dev = skb->dev;
  unsigned long other = (reinterpret_cast<unsigned long>(dev) ^ reinterpret_cast<unsigned long>(read_once_ptr(rx_plain_dev))) |
                        (skb->vlan_tci & VLAN_TAG_PRESENT);
  OPTIMIZER_HIDE_VAR(other);
  if (__builtin_expect(!other, 1)) {
    if (packet_type *match = rx_usual_handler(skb))
      return rx_deliver_usual(skb, dev, match);
  }
  return netif_receive_skb_other(skb);
}

// The cores' caches are cleared after the change (the receive core's by
// rx_hooks_change): a receive softirq that comes in between may cache a
// device or discipline as needing no tap, and only a clear that follows the
// change can drop that.
rx_hooks_change::rx_hooks_change(list_head *bucket) : bucket_(bucket), sole_(bucket ? ptype_sole_of(bucket) : nullptr) {
  if (sole_)
    write_once_ptr(*sole_, static_cast<packet_type *>(nullptr));
  write_once_ptr(rx_plain_dev, static_cast<net_device *>(nullptr));
  barrier();
}

rx_hooks_change::~rx_hooks_change() {
  if (sole_)
    ptype_sole_set(sole_, bucket_);
  barrier();
  write_once_ptr(rx_plain_dev, static_cast<net_device *>(nullptr));
}

void dev_add_pack(packet_type *pt) {
  list_head *head = ptype_head(pt);
  {
    rx_hooks_change change(head);
    // A tap is counted before it is linked, so that the cores walk the
    // lists whenever one may hold it.
    if (pt->type == htons(ETH_P_ALL))
      write_once_ptr(ptype_taps, ptype_taps + 1);
    barrier();
    list_add(&pt->list, head);
  }
  net_tx_bypass_changed();
}

void __dev_remove_pack(packet_type *pt) {
  list_head *head = ptype_head(pt);
  packet_type *p;
  list_for_each_entry(p, head, list) if (p == pt) {
    net_tx_bypass_changed();
    {
      rx_hooks_change change(head);
      list_del(&pt->list);
    }
    if (pt->type == htons(ETH_P_ALL)) {
      barrier();
      write_once_ptr(ptype_taps, ptype_taps - 1);
    }
    return;
  }
  pr_warn("dev_remove_pack: %p not found\n", static_cast<void *>(pt));
}

void dev_remove_pack(packet_type *pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

int netdev_rx_handler_register(net_device *dev, rx_handler_func_t handler, void *data) {
  ASSERT_RTNL();
  if (netdev_is_rx_handler_busy(dev))
    return -EBUSY;
  rx_hooks_change change;
  dev->rx_handler_data = data;
  barrier();
  dev->rx_handler = handler;
  return 0;
}

void netdev_rx_handler_unregister(net_device *dev) {
  ASSERT_RTNL();
  {
    rx_hooks_change change;
    dev->rx_handler = nullptr;
  }
  synchronize_net();
  dev->rx_handler_data = nullptr;
}

bool netdev_is_rx_handler_busy(net_device *dev) {
  ASSERT_RTNL();
  return dev && dev->rx_handler;
}

void net_enable_timestamp() {
  rx_hooks_change change;
  count_change(&netstamp_needed, 1, "static_key_slow_inc");
}
void net_disable_timestamp() {
  rx_hooks_change change;
  count_change(&netstamp_needed, -1, "static_key_slow_dec");
}
void net_inc_ingress_queue() { count_change(&ingress_needed, 1, "static_key_slow_inc"); }
void net_dec_ingress_queue() { count_change(&ingress_needed, -1, "static_key_slow_dec"); }
void net_inc_egress_queue() { count_change(&egress_needed, 1, "static_key_slow_inc"); }
void net_dec_egress_queue() { count_change(&egress_needed, -1, "static_key_slow_dec"); }

bool is_skb_forwardable(const net_device *dev, const skbuff *skb) {
  if (!(dev->flags & IFF_UP))
    return false;
  if (skb->len <= dev->mtu + dev->hard_header_len + VLAN_HLEN)
    return true;
  return skb_shinfo(skb)->gso_size != 0;
}

int __dev_forward_skb(net_device *dev, skbuff *skb) {
  if ((has_zerocopy_frags(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) || !is_skb_forwardable(dev, skb)) {
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb_scrub_packet(skb, true);
  skb->priority = 0;
  skb->protocol = eth_type_trans(skb, dev);
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_sub(skb->csum, csum_partial(skb->data - ETH_HLEN, ETH_HLEN, 0));
  else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start < skb->data)
    skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

int dev_forward_skb(net_device *dev, skbuff *skb) {
  int ret = __dev_forward_skb(dev, skb);
  return ret ? ret : netif_rx(skb);
}

int dev_loopback_xmit(net *, sock *, skbuff *skb) {
  skb_reset_mac_header(skb);
  __skb_pull(skb, skb_network_offset(skb));
  skb->pkt_type = PACKET_LOOPBACK;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  WARN_ON(!skb->refdst);
  netif_rx_ni(skb);
  return 0;
}

namespace {
void flush_queue(skbuff_queue *q, void (*release)(skbuff *)) {
  for (skbuff *skb = q->next, *tmp; skb != reinterpret_cast<skbuff *>(q); skb = tmp) {
    tmp = skb->next;
    if (skb->dev->reg_state == NETREG_UNREGISTERING) {
      __skb_unlink(skb, q);
      release(skb);
    }
  }
}
}  // namespace

void flush_backlog_devices() {
  if (!softnet.input_pkt_queue.next)
    return;  // before start-up nothing can be queued
  local_bh_disable();
  {
    irq_save_guard g;
    flush_queue(&softnet.input_pkt_queue, dev_kfree_skb_irq);
  }
  flush_queue(&softnet.process_queue, kfree_skb);
  local_bh_enable();
}

// ---- NAPI contexts and the receive softirq ---------------------------------------------

void netif_napi_add(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight) {
  INIT_LIST_HEAD(&napi->poll_list);
  hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
  napi->timer.function = napi_watchdog;
  napi->gro_count = 0;
  napi->gro_list = nullptr;
  napi->skb = nullptr;
  napi->poll = poll;
  static bool warned;
  if (weight > 64 && !warned) {
    warned = true;
    pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
  }
  napi->weight = weight;
  list_add(&napi->dev_list, &dev->napi_list);
  napi->dev = dev;
  set_bit(NAPI_STATE_SCHED, &napi->state);
  set_bit(NAPI_STATE_NPSVC, &napi->state);
  napi_hash_add(napi);
}

void netif_napi_del(napi_struct *napi) {
  if (napi_hash_del(napi))
    synchronize_net();
  list_del_init(&napi->dev_list);
  kfree_skb(napi->skb);
  napi->skb = nullptr;
  kfree_skb_list(napi->gro_list);
  napi->gro_list = nullptr;
  napi->gro_count = 0;
}

void netif_napi_del_all(net_device *dev) {
  napi_struct *p, *n;
  list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) netif_napi_del(p);
}

void napi_disable(napi_struct *napi) {
  set_bit(NAPI_STATE_DISABLE, &napi->state);
  while (test_and_set_bit(NAPI_STATE_SCHED, &napi->state))
    msleep(1);
  while (test_and_set_bit(NAPI_STATE_NPSVC, &napi->state))
    msleep(1);
  hrtimer_cancel(&napi->timer);
  clear_bit(NAPI_STATE_DISABLE, &napi->state);
}

bool napi_schedule_prep(napi_struct *napi) {
  irq_save_guard g;
  if (napi->state & (1ul << NAPI_STATE_DISABLE))
    return false;
  bool was = napi->state & (1ul << NAPI_STATE_SCHED);
  napi->state |= 1ul << NAPI_STATE_SCHED;
  if (was)
    napi->state |= 1ul << NAPI_STATE_MISSED;
  return !was;
}

void napi_schedule(napi_struct *napi) {
  irq_save_guard g;
  if (napi->state & (1ul << NAPI_STATE_DISABLE))
    return;
  if (napi->state & (1ul << NAPI_STATE_SCHED)) {
    napi->state |= 1ul << NAPI_STATE_MISSED;
    return;
  }
  napi->state |= 1ul << NAPI_STATE_SCHED;
  __napi_schedule_irqoff(napi);
}

void __napi_schedule_irqoff(napi_struct *napi) {
  list_add_tail(&napi->poll_list, &softnet.poll_list);
  __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(napi_struct *napi) {
  irq_save_guard g;
  __napi_schedule_irqoff(napi);
}

namespace {

// With a flush timeout only packets from earlier ticks go up now; the timer
// brings the rest.
noinline void napi_complete_gro(napi_struct *napi, int work_done) {
  unsigned long timeout = work_done && napi->dev ? napi->dev->gro_flush_timeout : 0;
  napi_gro_flush(napi, timeout != 0);
  if (timeout)
    hrtimer_start(&napi->timer, static_cast<ktime_t>(timeout), HRTIMER_MODE_REL_PINNED);
}

}  // namespace

void napi_complete_unscheduled() { (void)WARN_ON_ONCE(true); }

// The owner and GRO steps; the rest is shared with the inline napi_complete.
bool napi_complete_done(napi_struct *napi, int work_done) {
  if (napi->state & ((1ul << NAPI_STATE_NPSVC) | (1ul << NAPI_STATE_IN_BUSY_POLL)))
    return false;
  if (unlikely(napi->gro_list))
    napi_complete_gro(napi, work_done);
  return __napi_complete_finish(napi);
}

namespace {

// The rare reports of a poll, out of line so that the softirq's loop does
// not keep their arguments at hand.
noinline __attribute__((cold)) void poll_overran() { (void)WARN_ON_ONCE(true); }

noinline __attribute__((cold)) void budget_exhausted_rescheduled(napi_struct *n) {
  static bool warned;
  if (!warned) {
    warned = true;
    pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
  }
}

// The time limit in ticks, converted again only when the setting changed.
__always_inline unsigned long budget_ticks() {
  static unsigned int usecs = ~0u;
  static unsigned long ticks;
  unsigned int now = netdev_budget_usecs;
  if (unlikely(now != usecs)) {
    ticks = usecs_to_jiffies(now);
    usecs = now;
  }
  return ticks;
}

// One poll of a context; a context that used its whole weight goes to the
// back of the repoll list unless it is being disabled.
// A context that used its whole weight (or more) and still owns itself:
// out of line, so the softirq's loop keeps few values across the poll.
__always_inline void poll_full(napi_struct *n, int work, int weight, list_head *repoll) {
  if (unlikely(work > weight))
    poll_overran();
  if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
    napi_complete(n);
    return;
  }
  if (n->gro_list)
    napi_gro_flush(n, false);  // below 1000 Hz no packet is too young to go
  if (!list_empty(&n->poll_list)) {
    budget_exhausted_rescheduled(n);
    return;
  }
  list_add_tail(&n->poll_list, repoll);
}
noinline void napi_poll_full(napi_struct *n, int work, int weight, list_head *repoll) {
  poll_full(n, work, weight, repoll);
}

// A poll of a context already taken off its list.
__always_inline int napi_poll_unlinked(napi_struct *n, list_head *repoll) {
  int weight = n->weight, work = 0;
  if (test_bit(NAPI_STATE_SCHED, &n->state))
    work = n->poll(n, weight);
  if (unlikely(work >= weight))
    napi_poll_full(n, work, weight, repoll);
  return work;
}

__always_inline int napi_poll(napi_struct *n, list_head *repoll) {
  list_del_init(&n->poll_list);
  return napi_poll_unlinked(n, repoll);
}

}  // namespace

namespace {

// The end of a run that left contexts to poll: the new poll list is the
// rest of the local one, the contexts scheduled meanwhile and the repoll
// list, and the softirq is raised again when it is not empty.
noinline void net_rx_requeue(list_head *list, list_head *repoll) {
  {
    irq_save_guard g;
    list_splice_tail_init(&softnet.poll_list, list);
    list_splice_tail_init(repoll, list);
    list_splice(list, &softnet.poll_list);
    if (!list_empty(&softnet.poll_list))
      __raise_softirq_irqoff(NET_RX_SOFTIRQ);
  }
  __kfree_skb_flush();
}

// The run over several contexts, moved to the local list.
noinline void net_rx_poll_list(list_head *list, unsigned long time_limit) {
  int budget = netdev_budget;
  LIST_HEAD(repoll);
  for (;;) {
    if (list_empty(list)) {
      if (list_empty(&repoll)) {
        __kfree_skb_flush();
        return;
      }
      break;
    }
    napi_struct *n = list_first_entry(list, napi_struct, poll_list);
    budget -= napi_poll(n, &repoll);
    if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
      softnet.time_squeeze++;
      break;
    }
  }
  net_rx_requeue(list, &repoll);
}

// The end of a lone context's poll that used its whole weight (or more):
// out of line, so the softirq keeps few values across the poll.
noinline void net_rx_lone_full(napi_struct *lone, int work, int weight, unsigned long time_limit) {
  LIST_HEAD(repoll);
  poll_full(lone, work, weight, &repoll);
  if (netdev_budget - work <= 0 || time_after_eq(jiffies, time_limit)) {
    softnet.time_squeeze++;
  } else if (list_empty(&repoll)) {
    __kfree_skb_flush();
    return;
  }
  // The requeue with nothing left on the local list: the contexts
  // scheduled meanwhile, then the repoll list.
  {
    irq_save_guard g;
    list_splice_tail_init(&repoll, &softnet.poll_list);
    if (!list_empty(&softnet.poll_list))
      __raise_softirq_irqoff(NET_RX_SOFTIRQ);
  }
  __kfree_skb_flush();
}

}  // namespace

// A context alone on the poll list (the usual case) is polled here, in a
// small frame; several go through net_rx_poll_list.
void net_rx_action(softirq_action *) {
  unsigned long time_limit = jiffies + budget_ticks();
  // The local list is set up where it is used: a lone context needs it
  // only when it goes back on the poll list.
  list_head list;
  napi_struct *lone = nullptr;
  // The softirq loop runs its handlers with interrupts enabled.
  local_irq_disable();
  // A context alone on the list is taken off it at once: what moving the
  // list and unlinking its first entry would leave.
  list_head *first = softnet.poll_list.next;
  if (first != &softnet.poll_list && first->next == &softnet.poll_list) {
    INIT_LIST_HEAD(&softnet.poll_list);
    INIT_LIST_HEAD(first);
    lone = list_entry(first, napi_struct, poll_list);
  } else {
    INIT_LIST_HEAD(&list);
    list_splice_init(&softnet.poll_list, &list);
  }
  local_irq_enable();
  if (unlikely(!lone)) {
    net_rx_poll_list(&list, time_limit);
    return;
  }
  const int weight = lone->weight;
  int work = 0;
  if (test_bit(NAPI_STATE_SCHED, &lone->state))
    work = lone->poll(lone, weight);
  if (unlikely(work >= weight)) {
    net_rx_lone_full(lone, work, weight, time_limit);
    return;
  }
  // The context completed itself: nothing goes on the repoll list.
  if (likely(netdev_budget - work > 0 && time_before(jiffies, time_limit))) {
    __kfree_skb_flush();
    return;
  }
  softnet.time_squeeze++;
  LIST_HEAD(repoll);
  INIT_LIST_HEAD(&list);
  net_rx_requeue(&list, &repoll);
}

int net_dev_core_init() {
  for (auto &h : ptype_base)
    INIT_LIST_HEAD(&h);
  for (auto &sole : ptype_sole)
    sole = nullptr;
  rx_plain_dev = nullptr;
  INIT_LIST_HEAD(&softnet.poll_list);
  __skb_queue_head_init(&softnet.process_queue);
  __skb_queue_head_init(&softnet.input_pkt_queue);
  softnet.completion_queue = nullptr;
  softnet.output_queue = nullptr;
  softnet.output_queue_tailp = &softnet.output_queue;
  INIT_LIST_HEAD(&softnet.backlog.poll_list);
  softnet.backlog.state = 0;
  softnet.backlog.poll = process_backlog;
  softnet.backlog.weight = weight_p;
  open_softirq(NET_TX_SOFTIRQ, net_tx_action);
  open_softirq(NET_RX_SOFTIRQ, net_rx_action);
  return net_ns_init();
}

// Before the devices' subsystem start-up, so the backlog exists when
// "lo" registers.
core_initcall(net_dev_core_init);

}  // namespace zavik
