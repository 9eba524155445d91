// Stand-ins for services whose subsystems are not built yet.
//
// Each is a weak definition: the real one, when its subsystem lands, replaces it
// at link time (and this entry should then be deleted). Where a single-threaded
// early boot can call a service, the stand-in does exactly what the real service
// does in that state (an empty wait queue, no symbol table). On a path a user
// program or a SysRq key can reach, a stand-in fails that call (unbuilt_call)
// with a rate-limited line naming the service; no stand-in stops the system.
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>
#include <zavik/mm_types.h>
#include <zavik/mount.h>
#include <zavik/dumpable.h>
#include <zavik/err.h>
#include <zavik/swapops.h>
#include <zavik/wait.h>
#include <zavik/jiffies.h>
#include <zavik/string.h>
#include <zavik/cpuhotplug.h>
#include <zavik/module.h>
#include <zavik/syscore_ops.h>
#include <zavik/sysctl.h>
#include <zavik/task_work.h>
#include <zavik/completion.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/timer.h>
#include <zavik/bug.h>
#include <zavik/bpf_verifier.h>
#include <net/filter_helpers.h>
#include <zavik/tty.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <net/sch_generic.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <zavik/hrtimer.h>
#include <zavik/time.h>
#include <net/dev_core.h>
#include <net/ip.h>
#include <net/mroute.h>
#include <net/sch_fq_codel.h>
#include <zavik/timer.h>
#include <zavik/kobject.h>
#include <zavik/skbuff.h>
#include <zavik/module.h>
#include <zavik/restart_block.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <zavik/dma-mapping.h>
#include <zavik/mm_struct.h>
#include <zavik/siginfo.h>
#include <zavik/vmalloc.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <asm/traps.h>
#include <zavik/stat.h>
#include <zavik/syscalls.h>
#include <zavik/sys.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/mount_root.h>
#include <zavik/extable.h>
#include <zavik/sched/signal.h>
#include "signal_internal.h"
#include <zavik/slab.h>
#include <zavik/pagemap.h>
#include <zavik/writeback.h>
#include <zavik/random.h>
#include <zavik/oom.h>
#include <zavik/ratelimit.h>
#include <zavik/swap.h>
#include <zavik/fdtable.h>
#include <net/inet_sock.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/inet6_sock.h>
#include <net/ipv6_modules.h>
#include <net/ipv6_exthdrs.h>
#include <net/ip6_route.h>
#include <net/udplite.h>
#include <net/ip6_datagram.h>
#include "../net/bridge/br_private.h"

namespace zavik {

struct rq;
struct sock;
struct net;
struct mm_struct;
struct filename;

namespace {

// A service that a user program or a SysRq key reaches: that call alone
// fails, or does only what the real service does without the missing part,
// and says so now and then.
noinline void unbuilt_call(const char *service) {
  pr_warn_ratelimited("zavik: %s needs a subsystem that is not built yet; the call fails.\n", service);
}

}  // namespace

// Tasks and scheduling.
// The banners of register and stack dumps.
__weak void dump_stack_print_info(const char *log_lvl) {
  printk("%sCPU: %d PID: %d Comm: %.20s %s\n", log_lvl, 0, task_pid_nr(current), current->comm, print_tainted());
}
__weak void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

// The settings of new address spaces.
__weak unsigned int task_personality(task_struct *) { return 0; }
__weak int legacy_va_layout;

// The settings of the base sysctl table whose subsystems are not built yet:
// each variable starts at its initial value and each handler is the generic
// one its owner's wraps.
#define ZAVIK_UNBUILT_HANDLER(name, generic) \
  __weak int name(sysctl_table *t, int w, void __user *b, size_t *l, loff_t *p) { return generic(t, w, b, l, p); }
ZAVIK_UNBUILT_HANDLER(overcommit_ratio_handler, proc_dointvec)
ZAVIK_UNBUILT_HANDLER(overcommit_kbytes_handler, proc_doulongvec_minmax)
ZAVIK_UNBUILT_HANDLER(lowmem_reserve_ratio_sysctl_handler, proc_dointvec)
ZAVIK_UNBUILT_HANDLER(min_free_kbytes_sysctl_handler, proc_dointvec_minmax)
ZAVIK_UNBUILT_HANDLER(watermark_scale_factor_sysctl_handler, proc_dointvec_minmax)
#undef ZAVIK_UNBUILT_HANDLER
// The Ctrl-Alt-Del process.
__weak int real_root_dev;
__weak int fs_overflowuid = 65534, fs_overflowgid = 65534;

// The services SysRq keys run whose subsystems are not built yet.
__weak void sysrq_timer_list_show() { unbuilt_call("sysrq_timer_list_show"); }




// Packet buffers call these in routes, connection tracking and sockets.
// Nothing attaches a route or a tracking entry to a buffer yet, so only a bad
// device sum reaches them.
__weak void nf_conntrack_destroy(void *) {}
__weak void netdev_rx_csum_fault(net_device *) { pr_err("zavik: hw csum failure\n"); }

// Network devices call these in generic XDP and tunnel metadata, neither
// of which exists yet: each acts as if nothing were registered there.
__weak void generic_xdp_dec() {}
__weak bool skb_tunnel_info_unclone(skbuff *) { return false; }

// The socket layer reaches this in the socket hash tables, which do not
// exist yet: no socket is hashed.
__weak bool sk_hashed(const sock *) { return false; }

// The net.core settings of the BPF compiler, whose owner is not built: the
// compiler is off and its image ceiling is a quarter of the vmalloc area.
__weak int bpf_jit_enable;
__weak long bpf_jit_limit = 268386304;

// Redirection, event output, the XDP head adjustment, tunnel metadata and
// the socket helpers, whose routines are not built: the helper sets offer
// their records, and a call fails with EOPNOTSUPP. Each routine the
// verifier tells apart (the two that move packet data) has its own.
namespace {
u64 bpf_helper_unbuilt(u64, u64, u64, u64, u64) {
  unbuilt_call("a redirect, output, tunnel or socket helper");
  return static_cast<u64>(static_cast<s64>(-EOPNOTSUPP));
}
u64 bpf_clone_redirect_unbuilt(u64, u64, u64, u64, u64) {
  unbuilt_call("bpf_clone_redirect");
  return static_cast<u64>(static_cast<s64>(-EOPNOTSUPP));
}
u64 bpf_xdp_adjust_head_unbuilt(u64, u64, u64, u64, u64) {
  unbuilt_call("bpf_xdp_adjust_head");
  return static_cast<u64>(static_cast<s64>(-EOPNOTSUPP));
}
}  // namespace
extern __weak const helper_proto bpf_clone_redirect_proto =
    net_helper_proto(bpf_clone_redirect_unbuilt, false, ARG_CTX, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_redirect_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_xdp_redirect_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_xdp_redirect_map_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_sk_redirect_map_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_skb_event_output_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_xdp_event_output_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_xdp_adjust_head_proto =
    net_helper_proto(bpf_xdp_adjust_head_unbuilt, false, ARG_CTX, ARG_ANY);
extern __weak const helper_proto bpf_get_cgroup_classid_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX);
extern __weak const helper_proto bpf_get_route_realm_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX);
extern __weak const helper_proto bpf_skb_under_cgroup_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY);
extern __weak const helper_proto bpf_skb_get_tunnel_key_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
extern __weak const helper_proto bpf_skb_set_tunnel_key_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
extern __weak const helper_proto bpf_skb_get_tunnel_opt_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_skb_set_tunnel_opt_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_get_socket_cookie_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX);
extern __weak const helper_proto bpf_get_socket_uid_proto = net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX);
extern __weak const helper_proto bpf_setsockopt_proto =
    net_helper_proto(bpf_helper_unbuilt, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
// The shared transmit metadata record of the tunnel-setting helpers does
// not exist, so those helpers are not offered.
__weak bool bpf_skb_tunnel_md_ready() { return false; }
// The test-run entries: no program type can be test-run yet.
__weak int bpf_prog_test_run_skb(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
__weak int bpf_prog_test_run_xdp(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
// Traffic control runs no packet program (there is no BPF classifier or
// action), so no packet is at its ingress hook.
__weak bool skb_at_tc_ingress(const skbuff *) { return false; }

// The modules that register nothing yet.
__weak int ip6_mr_init() { return 0; }
__weak void ip6_mr_cleanup() {}
__weak int igmp6_init() { return 0; }
__weak void igmp6_cleanup() {}
__weak int ipv6_netfilter_init() { return 0; }
__weak void ipv6_netfilter_fini() {}
__weak int ipv6_misc_proc_init() { return 0; }
__weak void ipv6_misc_proc_exit() {}
__weak int if6_proc_init() { return 0; }
__weak void if6_proc_exit() {}
__weak int ip6_flowlabel_init() { return 0; }
__weak void ip6_flowlabel_cleanup() {}
__weak int udpv6_offload_init() { return 0; }
__weak int udpv6_offload_exit() { return 0; }
__weak int seg6_init() { return 0; }
__weak void seg6_exit() {}
__weak int igmp6_late_init() { return 0; }
__weak void igmp6_late_cleanup() {}
__weak int ac6_proc_init(net *) { return 0; }
__weak void ac6_proc_exit(net *) {}
__weak int ipv6_addr_label_init() { return 0; }
__weak void ipv6_addr_label_cleanup() {}
__weak int addrconf_rtnl_init() { return 0; }
__weak void addrconf_rtnl_exit() {}


// Calls the family's sockets and devices make. No socket or device holds
// memberships, flow labels, routes, neighbours, DAD state, statistics
// files or address messages yet: there is nothing to drop or tell.
__weak void ipv6_sock_mc_close(sock *) {}
__weak void ipv6_sock_ac_close(sock *) {}
__weak void fl6_free_socklist(sock *) {}
__weak void ipv6_mc_init_dev(inet6_dev *) {}
__weak void ipv6_mc_destroy_dev(inet6_dev *) {}
__weak void ipv6_mc_up(inet6_dev *) {}
__weak void ipv6_mc_down(inet6_dev *) {}
__weak void ipv6_mc_unmap(inet6_dev *) {}
__weak void ipv6_mc_remap(inet6_dev *) {}
__weak int ipv6_dev_mc_inc(net_device *, const in6_addr *) { return 0; }
__weak int ipv6_dev_mc_dec(net_device *, const in6_addr *) { return 0; }
__weak void ipv6_ac_destroy_dev(inet6_dev *) {}
__weak void addrconf_join_anycast(inet6_ifaddr *) {}
__weak void addrconf_leave_anycast(inet6_ifaddr *) {}
__weak void addrconf_add_mroute(net_device *) {}
__weak void addrconf_prefix_route(const in6_addr *, int, net_device *, unsigned long, u32) {}
__weak void addrconf_permanent_addr(net_device *) {}
__weak void addrconf_disable_policy_idev(inet6_dev *, int) {}
__weak void addrconf_dad_start(inet6_ifaddr *) {}
__weak void addrconf_dad_run(inet6_dev *) {}
__weak void addrconf_rs_timer(unsigned long) {}
__weak void addrconf_verify() {}
__weak void addrconf_verify_stop() {}
__weak int snmp6_register_dev(inet6_dev *) { return 0; }
__weak int snmp6_unregister_dev(inet6_dev *) { return 0; }
__weak void inet6_ifinfo_notify(int, inet6_dev *) {}
__weak void ipv6_ifa_notify(int, inet6_ifaddr *) {}
__weak void inet6_netconf_notify_devconf(net *, int, int, int, ipv6_devconf *) {}

// The IPv6 receive path's calls into what is not built: multicast routing
// forwards nothing (no group is joined: ipv6_chk_mcast_addr below).
// The multicast router's part of a route message: without multicast
// routing there is no entry, and the message goes on without it.
__weak int ip6mr_get_route(net *, skbuff *, rtmsg *, u32) { return 1; }
__weak int ip6_mr_input(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}


// Services a user program reaches: the call fails.
__weak int ipv6_generate_stable_address(in6_addr *, u8, const inet6_dev *) {
  unbuilt_call("ipv6_generate_stable_address");
  return -1;
}
__weak int addrconf_add_ifaddr(net *, void __user *) {
  unbuilt_call("addrconf_add_ifaddr");
  return -EOPNOTSUPP;
}
__weak int addrconf_del_ifaddr(net *, void __user *) {
  unbuilt_call("addrconf_del_ifaddr");
  return -EOPNOTSUPP;
}
__weak int addrconf_set_dstaddr(net *, void __user *) {
  unbuilt_call("addrconf_set_dstaddr");
  return -EOPNOTSUPP;
}
__weak int ipv6_sock_mc_join(sock *, int, const in6_addr *) {
  unbuilt_call("ipv6_sock_mc_join");
  return -EOPNOTSUPP;
}
__weak int ipv6_sock_mc_drop(sock *, int, const in6_addr *) {
  unbuilt_call("ipv6_sock_mc_drop");
  return -EADDRNOTAVAIL;
}

// Services IPv6 output and ICMPv6 call. Without source-address selection a
// flow must name its source; no device has joined a group and no socket
// routes multicast.
__weak int ipv6_dev_get_saddr(net *, const net_device *, const in6_addr *, unsigned int, in6_addr *) {
  return -EADDRNOTAVAIL;
}
__weak bool ipv6_chk_mcast_addr(net_device *, const in6_addr *, const in6_addr *) { return false; }
__weak bool ipv6_chk_acast_addr_src(net *, net_device *, const in6_addr *) { return false; }
__weak bool mroute6_socket(net *, skbuff *) { return false; }
__weak void igmp6_event_query(skbuff *) {}
__weak void igmp6_event_report(skbuff *) {}

// What the IPv6 datagram sockets call in the socket options, the flow-label
// manager and MLD's source filters: no option of level 41 is known, no
// socket holds a label and no socket filters sources (a group it listens
// to admits every source).
__weak int ipv6_setsockopt(sock *, int, int, char __user *, unsigned int) { return -ENOPROTOOPT; }
__weak int ipv6_getsockopt(sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }
__weak ip6_flowlabel *fl6_sock_lookup(sock *, __be32) { return nullptr; }
__weak void fl6_sock_release(ip6_flowlabel *) {}
__weak ipv6_txoptions *fl6_options(ip6_flowlabel *) { return nullptr; }
__weak ipv6_txoptions *fl6_merge_options(ipv6_txoptions *, ip6_flowlabel *, ipv6_txoptions *fopt) { return fopt; }
__weak bool inet6_mc_check(sock *, const in6_addr *, const in6_addr *) { return true; }
// The router-alert chain of the socket options and the multicast routing
// session of a raw ICMPv6 socket: no socket is on the chain or routes
// multicast.
__weak int ip6_ra_control(sock *, int sel) { return sel < 0 ? -ENOENT : -EOPNOTSUPP; }
__weak int ip6mr_sk_done(sock *) { return 0; }
__weak int ip6mr_ioctl(sock *, int, void __user *) { return -ENOIOCTLCMD; }

// Address services neighbour discovery asks: no address of the host
// matches, so no solicitation is answered and no source is found.
__weak int ipv6_chk_addr_and_flags(net *, const in6_addr *, const net_device *, int, u32) { return 0; }
__weak inet6_ifaddr *ipv6_get_ifaddr(net *, const in6_addr *, net_device *, int) { return nullptr; }
__weak int ipv6_get_lladdr(net_device *, in6_addr *, u32) { return -EADDRNOTAVAIL; }
__weak bool ipv6_chk_acast_addr(net *, net_device *, const in6_addr *) { return false; }
// DAD and autoconfiguration: a duplicate changes nothing, a prefix makes
// no address.
#ifndef ZAVIK_HOST  // host programs that link this file carry no addresses
__weak void addrconf_dad_failure(inet6_ifaddr *ifp) { in6_ifa_put(ifp); }
#endif
__weak void addrconf_prefix_rcv(net_device *, u8 *, int, bool) {}

// IPv6's MLD validator for the bridge's snooping: every frame is "not MLD"
// (so MLD floods).
__weak int ipv6_mc_check_mld(skbuff *, skbuff **) { return -ENOMSG; }

}  // namespace zavik
