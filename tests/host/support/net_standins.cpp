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
#include <net/sock.h>

namespace zavik {

__weak void dst_clone(dst_entry *) {}
__weak void dst_release(dst_entry *) {}
__weak void nf_conntrack_destroy(void *) {}
__weak int skb_copy_ubufs(skbuff *, gfp_t) { return -ENOMEM; }
__weak void skb_zcopy_clear(skbuff *skb, bool) { skb_shinfo(skb)->tx_flags &= ~(SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG); }
__weak void sock_edemux(skbuff *) {}
__weak void netdev_rx_csum_fault(net_device *) {}

// Network devices call these in device activation, link watch, link
// messages, generic XDP, tunnel metadata and the flow dissector, none of
// which exists yet: each acts as if nothing were registered there (no
// discipline attached, so devices send directly).
// Without disciplines the transmit watchdog has nothing to check: when it
// fires it only drops the reference its arming took.
__weak void dev_init_scheduler(net_device *dev) {
  setup_timer(&dev->watchdog_timer, [](unsigned long data) { dev_put(reinterpret_cast<net_device *>(data)); },
              reinterpret_cast<unsigned long>(dev));
}
__weak void dev_shutdown(net_device *) {}
__weak void dev_activate(net_device *) {}
__weak void dev_deactivate_many(list_head *head) {
  net_device *dev;
  list_for_each_entry(dev, head, close_list) if (del_timer(&dev->watchdog_timer)) dev_put(dev);
}
__weak Qdisc *noop_qdisc_ptr() { return nullptr; }
__weak void linkwatch_init_dev(net_device *) {}
__weak void linkwatch_forget_dev(net_device *) {}
__weak void linkwatch_run_queue() {}
__weak void linkwatch_fire_event(net_device *) {}
__weak void rtmsg_ifinfo(int, net_device *, unsigned int, gfp_t) {}
__weak skbuff *rtmsg_ifinfo_build_skb(int, net_device *, unsigned int, gfp_t) { return nullptr; }
__weak void rtmsg_ifinfo_send(skbuff *skb, net_device *, gfp_t) { kfree_skb(skb); }
__weak void bpf_prog_put(bpf_prog *) {}
__weak void generic_xdp_dec() {}
__weak bool skb_tunnel_info_unclone(skbuff *) { return false; }
__weak void dev_add_offload(packet_offload *) {}
__weak packet_offload *gro_find_receive_by_type(__be16) { return nullptr; }
__weak packet_offload *gro_find_complete_by_type(__be16) { return nullptr; }
// /proc/net is the kernel's (it needs the process directories).
__weak int proc_net_create_single(const char *, int (*)(seq_file *, void *)) { return 0; }
__weak bool eth_flow_dissect_basic(const void *, __be16, int nhoff, int, int *thoff, u32 *) {
  *thoff = nhoff;
  return false;
}
// Programs built without the socket core: a copy keeps its owner's write
// charge, which its freeing returns.
__weak void skb_set_owner_w(skbuff *skb, sock *sk) {
  skb->sk = sk;
  skb->destructor = [](skbuff *b) { atomic_sub(static_cast<int>(b->truesize), &b->sk->wmem_alloc); };
  atomic_add(static_cast<int>(skb->truesize), &sk->wmem_alloc);
}
// Data areas carved from pages (the page allocator owns the real one).
__weak void page_frag_free(void *addr) { put_page(virt_to_page(addr)); }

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
__weak void __raise_softirq_irqoff(unsigned int nr) { irq_stat.__softirq_pending |= 1u << nr; }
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
