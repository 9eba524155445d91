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

// The socket layer reaches this in the socket hash tables, which do not
// exist yet: no socket is hashed.
__weak bool sk_hashed(const sock *) { return false; }

// The net.core settings of the BPF compiler, whose owner is not built: the
// compiler is off and its image ceiling is a quarter of the vmalloc area.
__weak int bpf_jit_enable;
__weak long bpf_jit_limit = 268386304;

// Traffic control runs no packet program (there is no BPF classifier or
// action), so no packet is at its ingress hook.
__weak bool skb_at_tc_ingress(const skbuff *) { return false; }

// IPv6 over what is built of it: the family, its sockets, its device
// state and its settings. The modules its start-up calls register
// nothing, except that the transports enter the socket switch so that
// sockets can be made: UDP and UDP-Lite sockets can be made, bound and
// closed (their ports come from the shared UDP tables), but send and
// receive nothing; TCP, raw and ping sockets cannot be made yet.
// Host test programs that link this file for its other stand-ins carry
// neither the family nor UDP.
#ifndef ZAVIK_HOST
namespace {

// The socket object of the transports not built yet: the IPv6 record
// ends it, as it ends the real ones.
struct unbuilt_inet6_sock {
  tcp_sock tcp;
  ipv6_pinfo inet6;
};

int tcpv6_unbuilt_init(struct sock *) {
  unbuilt_call("tcp_v6_init_sock");
  return -EPROTONOSUPPORT;
}
// ICMPv6's control socket is made (it only builds messages); a user's raw
// socket waits for the raw transport.
int rawv6_unbuilt_init(struct sock *sk) {
  if (sk->kern_sock && sk->protocol == IPPROTO_ICMPV6)
    return 0;
  unbuilt_call("rawv6_init_sk");
  return -EPROTONOSUPPORT;
}
int pingv6_unbuilt_init(struct sock *) {
  unbuilt_call("ping_v6_init_sock");
  return -EPROTONOSUPPORT;
}

int udpv6_unbuilt_connect(struct sock *, sockaddr *, int) {
  unbuilt_call("ip6_datagram_connect");
  return -ENETUNREACH;
}
int udpv6_unbuilt_sendmsg(struct sock *, msghdr *, size_t) {
  unbuilt_call("udpv6_sendmsg");
  return -ENETUNREACH;
}
int udpv6_unbuilt_recvmsg(struct sock *, msghdr *, size_t, int, int, int *) {
  unbuilt_call("udpv6_recvmsg");
  return -EOPNOTSUPP;
}
int udpv6_unbuilt_setsockopt(struct sock *, int, int, char __user *, unsigned int) {
  unbuilt_call("udpv6_setsockopt");
  return -ENOPROTOOPT;
}
int udpv6_unbuilt_getsockopt(struct sock *, int, int, char __user *, int __user *) {
  unbuilt_call("udpv6_getsockopt");
  return -ENOPROTOOPT;
}
// The port of a bound socket, found in the shared UDP tables by its IPv4
// address (the wildcard for ::, 127.0.0.6 for addresses without an IPv4
// twin).
int udp_v6_unbuilt_get_port(struct sock *sk, unsigned short snum) { return udp_v4_get_port(sk, snum); }
void udpv6_unbuilt_destroy_sock(struct sock *sk) {
  udp_destroy_sock(sk);
  inet6_destroy_sock(sk);
}
int udplitev6_unbuilt_init(struct sock *sk) { return udplite_sk_init(sk); }

inet_protosw tcpv6_protosw = {.list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcpv6_prot,
                              .ops = &inet6_stream_ops, .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK};
inet_protosw udpv6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udpv6_prot,
                              .ops = &inet6_dgram_ops, .flags = INET_PROTOSW_PERMANENT};
inet_protosw udplitev6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDPLITE,
                                  .prot = &udplitev6_prot, .ops = &inet6_dgram_ops, .flags = INET_PROTOSW_PERMANENT};
inet_protosw rawv6_protosw = {.list = {}, .type = SOCK_RAW, .protocol = 0, .prot = &rawv6_prot,
                              .ops = &inet6_dgram_ops, .flags = INET_PROTOSW_REUSE};
inet_protosw pingv6_protosw = {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMPV6, .prot = &pingv6_prot,
                               .ops = &inet6_dgram_ops, .flags = INET_PROTOSW_REUSE};

}  // namespace

__weak proto tcpv6_prot = {.init = tcpv6_unbuilt_init, .obj_size = sizeof(unbuilt_inet6_sock), .name = "TCPv6"};
__weak proto rawv6_prot = {.init = rawv6_unbuilt_init, .obj_size = sizeof(unbuilt_inet6_sock), .name = "RAWv6"};
__weak proto pingv6_prot = {.init = pingv6_unbuilt_init, .obj_size = sizeof(unbuilt_inet6_sock), .name = "PINGv6"};
__weak proto udpv6_prot = {
    .close = udp_lib_close,
    .connect = udpv6_unbuilt_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udpv6_unbuilt_destroy_sock,
    .setsockopt = udpv6_unbuilt_setsockopt,
    .getsockopt = udpv6_unbuilt_getsockopt,
    .sendmsg = udpv6_unbuilt_sendmsg,
    .recvmsg = udpv6_unbuilt_recvmsg,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .get_port = udp_v6_unbuilt_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udp_table,
    .name = "UDPv6",
};
__weak proto udplitev6_prot = {
    .close = udp_lib_close,
    .connect = udpv6_unbuilt_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplitev6_unbuilt_init,
    .destroy = udpv6_unbuilt_destroy_sock,
    .setsockopt = udpv6_unbuilt_setsockopt,
    .getsockopt = udpv6_unbuilt_getsockopt,
    .sendmsg = udpv6_unbuilt_sendmsg,
    .recvmsg = udpv6_unbuilt_recvmsg,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .get_port = udp_v6_unbuilt_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udplite_table,
    .name = "UDPLITEv6",
};

// The transports' start-ups: their switch entries only.
__weak int rawv6_init() { return inet6_register_protosw(&rawv6_protosw); }
__weak void rawv6_exit() { inet6_unregister_protosw(&rawv6_protosw); }
__weak int udpv6_init() { return inet6_register_protosw(&udpv6_protosw); }
__weak void udpv6_exit() { inet6_unregister_protosw(&udpv6_protosw); }
__weak int udplitev6_init() { return inet6_register_protosw(&udplitev6_protosw); }
__weak void udplitev6_exit() { inet6_unregister_protosw(&udplitev6_protosw); }
__weak int tcpv6_init() { return inet6_register_protosw(&tcpv6_protosw); }
__weak void tcpv6_exit() { inet6_unregister_protosw(&tcpv6_protosw); }
__weak int pingv6_init() { return inet6_register_protosw(&pingv6_protosw); }
__weak void pingv6_exit() { inet6_unregister_protosw(&pingv6_protosw); }
#endif  // ZAVIK_HOST

// The modules that register nothing yet.
__weak int ndisc_init() { return 0; }
__weak void ndisc_cleanup() {}
__weak int igmp6_init() { return 0; }
__weak void igmp6_cleanup() {}
__weak int ipv6_netfilter_init() { return 0; }
__weak void ipv6_netfilter_fini() {}
__weak int raw6_proc_init() { return 0; }
__weak void raw6_proc_exit() {}
__weak int udplite6_proc_init() { return 0; }
__weak void udplite6_proc_exit() {}
__weak int ipv6_misc_proc_init() { return 0; }
__weak void ipv6_misc_proc_exit() {}
__weak int ndisc_late_init() { return 0; }
__weak void ndisc_late_cleanup() {}
__weak int ip6_flowlabel_init() { return 0; }
__weak void ip6_flowlabel_cleanup() {}
__weak int udpv6_offload_init() { return 0; }
__weak int udpv6_offload_exit() { return 0; }
__weak int seg6_init() { return 0; }
__weak void seg6_exit() {}
__weak int igmp6_late_init() { return 0; }
__weak void igmp6_late_cleanup() {}
__weak int udp6_proc_init(net *) { return 0; }
__weak void udp6_proc_exit(net *) {}
__weak int tcp6_proc_init(net *) { return 0; }
__weak void tcp6_proc_exit(net *) {}
__weak int ac6_proc_init(net *) { return 0; }
__weak void ac6_proc_exit(net *) {}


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
__weak void addrconf_add_mroute(net_device *) {}
__weak void addrconf_dad_start(inet6_ifaddr *) {}
__weak void addrconf_dad_run(inet6_dev *) {}
__weak void addrconf_rs_timer(unsigned long) {}
__weak int snmp6_register_dev(inet6_dev *) { return 0; }
__weak int snmp6_unregister_dev(inet6_dev *) { return 0; }
__weak void udpv6_encap_enable() {}
__weak void ndisc_send_na(net_device *, const in6_addr *, const in6_addr *, bool, bool, bool, bool) {}

// What addresses ask of anycast and temporary addresses: no anycast group
// is kept, and no temporary address is made.
__weak int __ipv6_dev_ac_inc(inet6_dev *, const in6_addr *) { return 0; }
__weak int __ipv6_dev_ac_dec(inet6_dev *, const in6_addr *) { return 0; }
__weak int ipv6_create_tempaddr(inet6_ifaddr *, inet6_ifaddr *) { return -1; }
__weak void manage_tempaddrs(inet6_dev *, inet6_ifaddr *, u32, u32, bool, unsigned long) {}
// A token's router solicitation: neighbour discovery sends nothing yet.
__weak void ndisc_send_rs(net_device *, const in6_addr *, const in6_addr *) {}

// The IPv6 receive path's calls into what is not built: no raw socket
// takes a packet and no redirect is sent (no group is joined: ipv6_chk_mcast_addr below).
__weak int raw6_local_deliver(skbuff *, int) { return 0; }
__weak int rawv6_rcv(sock *, skbuff *skb) {
  kfree_skb(skb);
  return NET_RX_DROP;
}
__weak void ndisc_send_redirect(skbuff *, const in6_addr *) {}


// Services a user program reaches: the call fails.
__weak int ipv6_generate_stable_address(in6_addr *, u8, const inet6_dev *) {
  unbuilt_call("ipv6_generate_stable_address");
  return -1;
}
__weak int ipv6_sock_mc_join(sock *, int, const in6_addr *) {
  unbuilt_call("ipv6_sock_mc_join");
  return -EOPNOTSUPP;
}
__weak int ipv6_sock_mc_drop(sock *, int, const in6_addr *) {
  unbuilt_call("ipv6_sock_mc_drop");
  return -EADDRNOTAVAIL;
}

// IPv6 route clones refresh a connected datagram socket's route through
// the datagram layer, which is not built: the socket keeps its route
// until its next check.
__weak int ip6_datagram_dst_update(sock *, bool) {
  unbuilt_call("ip6_datagram_dst_update");
  return -ENETUNREACH;
}

// Services IPv6 output and ICMPv6 call. No device has joined a group,
// no socket keeps an error queue, no ping or raw
// IPv6 socket exists.
__weak bool ipv6_chk_mcast_addr(net_device *, const in6_addr *, const in6_addr *) { return false; }
__weak bool ipv6_chk_acast_addr_src(net *, net_device *, const in6_addr *) { return false; }
__weak void ipv6_local_error(sock *, int, flowi6 *, u32) {}
__weak void ipv6_local_rxpmtu(sock *, flowi6 *, u32) {}
__weak bool pingv6_rcv(skbuff *) { return false; }
__weak void raw6_icmp_error(skbuff *, int, u8, u8, int, __be32) {}
__weak void ndisc_rcv(skbuff *) {}
__weak void igmp6_event_query(skbuff *) {}
__weak void igmp6_event_report(skbuff *) {}

// IPv6's MLD validator for the bridge's snooping: every frame is "not MLD"
// (so MLD floods).
__weak int ipv6_mc_check_mld(skbuff *, skbuff **) { return -ENOMSG; }

}  // namespace zavik
