// Host halves of the services packet buffers call in routes, connection
// tracking, zerocopy sends and sockets; tests that need more define their own.
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/skbuff.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/timer.h>
#include <zavik/bitops.h>
#include <zavik/dcache.h>
#include <net/arp.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/nf_queue.h>
#include <net/xdp.h>

namespace zavik {

// No netlink sockets on the host: no kernel socket is made and a broadcast
// reaches nobody.
__weak sock *__netlink_kernel_create(net *, int, module *, netlink_kernel_cfg *) { return nullptr; }
__weak int netlink_broadcast_filtered(sock *, skbuff *skb, u32, u32, gfp_t, int (*)(sock *, skbuff *, void *), void *) {
  kfree_skb(skb);
  return -ESRCH;
}
__weak void rtnl_net_notifyid(net *, int, int) {}
__weak void dst_clone(dst_entry *) {}
__weak void dst_hold(dst_entry *) {}
__weak void dst_release(dst_entry *) {}
__weak void nf_conntrack_destroy(void *) {}
__weak int skb_copy_ubufs(skbuff *, gfp_t) { return -ENOMEM; }
__weak void skb_zcopy_clear(skbuff *skb, bool) { skb_shinfo(skb)->tx_flags &= ~(SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG); }
// Programs built without the socket core make no socket descriptors: a
// descriptor another one carries is kept, and a transmit error clears it.
__weak void sock_zerocopy_callback(ubuf_info *, bool) {}
// Nor time-stamp reports: a stamp asked for is dropped.
__weak void skb_tstamp_tx(skbuff *, skb_shared_hwtstamps *) {}
__weak void __skb_tstamp_tx(skbuff *, skb_shared_hwtstamps *, sock *, int) {}
__weak int skb_zerocopy_clone(skbuff *nskb, skbuff *orig, gfp_t) {
  skb_zcopy_set(nskb, skb_zcopy(orig));
  return 0;
}
__weak void skb_tx_error(skbuff *skb) { skb_zcopy_clear(skb, true); }
__weak void sock_edemux(skbuff *) {}
__weak void netdev_rx_csum_fault(net_device *) {}

// Network devices call these in link watch, link messages, generic XDP,
// tunnel metadata and the flow dissector, none of which exists yet: each
// acts as if nothing were registered there. The multiqueue root cannot be
// made, as in the kernel.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
__weak Qdisc_ops mq_qdisc_ops = {.id = "mq", .init = [](Qdisc *, nlattr *) { return -EOPNOTSUPP; }};
#pragma GCC diagnostic pop
__weak void linkwatch_init_dev(net_device *) {}
__weak void linkwatch_forget_dev(net_device *) {}
__weak void linkwatch_run_queue() {}
__weak void linkwatch_fire_event(net_device *) {}
// No wireless layer: no device takes the wireless-extension requests.
struct ifreq;
__weak int wext_handle_ioctl(net *, ifreq *, unsigned int, void __user *) { return -EOPNOTSUPP; }
__weak void rtmsg_ifinfo(int, net_device *, unsigned int, gfp_t) {}
// No ARP: the gratuitous requests of arp_notify go nowhere.
__weak void arp_send(int, int, __be32, net_device *, __be32, const unsigned char *, const unsigned char *,
                     const unsigned char *) {}
__weak skbuff *rtmsg_ifinfo_build_skb(int, net_device *, unsigned int, gfp_t) { return nullptr; }
__weak void rtmsg_ifinfo_send(skbuff *skb, net_device *, gfp_t) { kfree_skb(skb); }
__weak void bpf_prog_put(bpf_prog *) {}
// Generic XDP and tunnel metadata are kernel-only: no device has a program
// and no packet carries tunnel information.
__weak void generic_xdp_dec() {}
__weak int generic_xdp_needed;
__weak u32 do_xdp_generic(bpf_prog *, skbuff *) { return XDP_PASS; }
__weak bool skb_tunnel_info_unclone(skbuff *) { return false; }
// /proc/net is the kernel's (it needs the process directories).
__weak int proc_net_create_single(const char *, int (*)(seq_file *, void *)) { return 0; }
// Programs built without the socket core: a copy keeps its owner's write
// charge, which its freeing returns.
__weak void skb_set_owner_w(skbuff *skb, sock *sk) {
  skb->sk = sk;
  skb->destructor = [](skbuff *b) { atomic_sub(static_cast<int>(b->truesize), &b->sk->wmem_alloc); };
  atomic_add(static_cast<int>(skb->truesize), &sk->wmem_alloc);
}
// Data areas carved from pages (the page allocator owns the real one).
__weak void page_frag_free_block(page *p) { __put_page(p); }
// Each fragment gets a page of its own, carved from its end.
__weak void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp) {
  if (fragsz > PAGE_SIZE)
    return nullptr;
  page *p = alloc_page(gfp);
  nc->pfmemalloc = false;
  return p ? static_cast<char *>(page_address(p)) + PAGE_SIZE - fragsz : nullptr;
}

}  // namespace zavik

namespace zavik {
// The name hash of the directory cache, for programs built without it.
__weak u32 full_name_hash(const void *salt, const char *name, unsigned int len) {
  u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(salt));
  while (len--) {
    u32 c = static_cast<unsigned char>(*name++);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  return hash * 0x61C88647u;
}
}  // namespace zavik

// Softirqs for programs built without the interrupt layer: raising only
// marks the softirq pending; a test runs the handlers it wants by hand.
#include <zavik/interrupt.h>
namespace zavik {
__weak irq_cpustat_t irq_stat;
__weak void open_softirq(int, void (*)(softirq_action *)) {}
__weak void raise_softirq_irqoff(unsigned int nr) { __raise_softirq_irqoff(nr); }
__weak void do_softirq() {}
}  // namespace zavik

// Time for programs built without the time code: the real clock reads 0
// (no packet gets a time stamp) and conversions round up to whole ticks.
#include <zavik/jiffies.h>
#include <zavik/timekeeping.h>
namespace zavik {
__weak ktime_t ktime_get_with_offset(tk_offsets) { return 0; }
__weak unsigned long __usecs_to_jiffies(unsigned int u) { return (static_cast<unsigned long>(u) * HZ + 999999) / 1000000; }
}  // namespace zavik

// Tasks by number, for programs built without the process table: none.
#include <zavik/pid.h>
namespace zavik {
__weak task_struct *find_task_by_vpid(int) { return nullptr; }
}  // namespace zavik

// High-resolution timers for programs built without the time code: starting
// one only queues it; a test runs its function by hand.
#include <zavik/hrtimer.h>
namespace zavik {
__weak void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) { *timer = hrtimer{}; }
__weak void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64, hrtimer_mode) {
  hrtimer_set_expires(timer, tim);
  timer->state = HRTIMER_STATE_ENQUEUED;
}
__weak int hrtimer_cancel(hrtimer *timer) {
  int was = timer->state & HRTIMER_STATE_ENQUEUED;
  timer->state = HRTIMER_STATE_INACTIVE;
  return was;
}
// No queue handler on the host: a bypass verdict goes on with the next
// hook, any other frees the packet.
__weak int nf_queue(skbuff *skb, nf_hook_state *, const nf_hook_entries *, unsigned int, unsigned int verdict) {
  if (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)
    return 1;
  kfree_skb(skb);
  return 0;
}
__weak void nf_queue_nf_hook_drop(net *) {}

}  // namespace zavik
