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

// Kernel services. No /proc/sys/kernel hostname or domainname file exists
// yet, so nobody polls one.
__weak void uts_proc_notify(int) {}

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
__weak int sysctl_unprivileged_bpf_disabled;

// The services SysRq keys run whose subsystems are not built yet.
__weak void sysrq_timer_list_show() { unbuilt_call("sysrq_timer_list_show"); }




// Packet buffers call these in routes, connection tracking and sockets.
// Nothing attaches a route or a tracking entry to a buffer yet, so only a bad
// device sum reaches them.
__weak void nf_conntrack_destroy(void *) {}
__weak void netdev_rx_csum_fault(net_device *) { pr_err("zavik: hw csum failure\n"); }

// Network devices call these in generic XDP and tunnel metadata, neither
// of which exists yet: each
// acts as if nothing were registered there.
__weak void bpf_prog_put(bpf_prog *) {}
__weak void generic_xdp_dec() {}
__weak bool skb_tunnel_info_unclone(skbuff *) { return false; }

// The socket layer reaches these in the bpf system call and the socket hash
// tables, neither of which exists yet: no descriptor is a BPF program and no
// socket is hashed.
__weak bpf_prog *bpf_prog_get_type(u32 ufd, u32) {
  file *f = fget(ufd);
  if (!f)
    return ERR_PTR<bpf_prog>(-EBADF);
  fput(f);
  return ERR_PTR<bpf_prog>(-EINVAL);
}
__weak bool sk_hashed(const sock *) { return false; }

// The net.core settings of the BPF compiler, whose owner is not built: the
// compiler is off and its image ceiling is a quarter of the vmalloc area.
__weak int bpf_jit_enable;
__weak long bpf_jit_limit = 268386304;


// TCP's later engines: the calls below belong to the timers, close and
// shutdown, TIME-WAIT, retransmission and loss recovery, cookies, Fast Open,
// socket options and metrics. Each does nothing, or what a connection
// without that engine does (a lost segment is not sent again, a closing
// socket skips TIME-WAIT); the socket calls a user program reaches fail
// with a line.
// The retransmit and keepalive timers' work is not built: an armed timer
// expires and only drops the reference it held. The delayed-ACK timer sends
// the ACK it was armed for (at once, or when the socket's owner lets go),
// since the ACK scheduler delays ACKs. The pacing timer is set up so that
// closing a socket can cancel it.
namespace {
void tcp_timer_idle(unsigned long data) { sock_put(reinterpret_cast<sock *>(data)); }
void tcp_delack_timer_interim(unsigned long data) {
  sock *sk = reinterpret_cast<sock *>(data);
  if (!sock_owned_by_user(sk))
    tcp_delack_timer_handler(sk);
  else if (!(__atomic_fetch_or(&sk->tsq_flags, TCPF_DELACK_TIMER_DEFERRED, __ATOMIC_SEQ_CST) &
             TCPF_DELACK_TIMER_DEFERRED))
    sock_hold(sk);  // dropped by tcp_release_cb
  sock_put(sk);
}
}  // namespace
__weak void tcp_delack_timer_handler(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  if ((tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))) ||
      !(icsk->ack.pending & ICSK_ACK_TIMER))
    return;
  if (time_after(icsk->ack.timeout, jiffies)) {
    sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
    return;
  }
  icsk->ack.pending &= static_cast<u8>(~ICSK_ACK_TIMER);
  if (icsk->ack.pending & ICSK_ACK_SCHED)
    tcp_send_ack(sk);
}
__weak void tcp_init_xmit_timers(sock *sk) {
  inet_csk_init_xmit_timers(sk, tcp_timer_idle, tcp_delack_timer_interim, tcp_timer_idle);
  hrtimer *t = &tcp_sk(sk)->pacing_timer;
  hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
  t->function = tcp_pace_kick;
}
__weak void inet_csk_reset_xmit_timer(sock *, int, unsigned long, unsigned long) {}
__weak void inet_csk_clear_xmit_timer(sock *, int) {}
__weak void tcp_enter_cwr(sock *) {}
__weak void tcp_time_wait(sock *sk, int, int) { tcp_done(sk); }
__weak void tcp_retransmit_timer(sock *) {}
__weak void tcp_simple_retransmit(sock *) {}
__weak void tcp_enter_loss(sock *) {}
__weak int tcp_retransmit_skb(sock *, skbuff *, int) { return -EOPNOTSUPP; }
__weak void tcp_xmit_retransmit_queue(sock *) {}
__weak bool tcp_schedule_loss_probe(sock *, bool) { return false; }
__weak void tcp_send_loss_probe(sock *) {}
__weak void tcp_rack_reo_timeout(sock *) {}
__weak int tcp_sacktag_write_queue(sock *, const skbuff *, u32) { return 0; }
__weak void tcp_sacktag_old_ack(sock *, const skbuff *, u32) {}
__weak void tcp_fastretrans_alert(sock *, u32, bool, int) {}
__weak void tcp_clear_retrans(tcp_sock *) {}
// The retransmit timer never defers work to the owner.
__weak void tcp_write_timer_handler(sock *) {}
__weak void tcp_internal_pacing(sock *, const skbuff *) {}
__weak void tcp_v4_redirect(sock *, skbuff *) {}
// TIME-WAIT records are not built: none is ever hashed.
__weak bool tcp_v4_timewait_rcv(sock *, skbuff *skb) {
  kfree_skb(skb);
  return false;
}
__weak void inet_twsk_deschedule_put(sock *) {}
__weak void inet_twsk_bind_unhash(sock *, inet_hashinfo *) {}
__weak void inet_twsk_free(sock *) {}
__weak void inet_twsk_purge(inet_hashinfo *, int) {}
// The socket calls.
// Close and disconnect without lingering, data resets or TIME-WAIT: a
// listener stops; a connection with its peer still there sends its FIN and
// is orphaned (the FIN handshake ends it in tcp_done); any other ends now.
__weak void tcp_close(sock *sk, long) {
  lock_sock(sk);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  if (sk->state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
  } else if (sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT) {
    tcp_set_state(sk, sk->state == TCP_ESTABLISHED ? TCP_FIN_WAIT1 : TCP_LAST_ACK);
    tcp_send_fin(sk);
  } else if (sk->state != TCP_CLOSE) {
    tcp_set_state(sk, TCP_CLOSE);
  }
  sock_hold(sk);
  sock_orphan(sk);
  release_sock(sk);
  local_bh_disable();
  (*sk->prot->orphan_count)++;
  if (sk->state == TCP_CLOSE)
    inet_csk_destroy_sock(sk);
  local_bh_enable();
  sock_put(sk);
}
__weak int tcp_disconnect(sock *sk, int) {
  int old_state = sk->state;
  if (old_state != TCP_CLOSE)
    tcp_set_state(sk, TCP_CLOSE);
  if (old_state == TCP_LISTEN) {
    inet_csk_listen_stop(sk);
  } else if (tcpf(static_cast<u8>(old_state)) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_FIN_WAIT1) |
                                                 tcpf(TCP_FIN_WAIT2) | tcpf(TCP_SYN_RECV))) {
    tcp_send_active_reset(sk, GFP_ATOMIC);
    sk->err = ECONNRESET;
  } else if (old_state == TCP_SYN_SENT) {
    sk->err = ECONNRESET;
  }
  inet_csk_clear_xmit_timers(sk);
  skb_queue_purge(&sk->receive_queue);
  tcp_write_queue_purge(sk);
  sk->dport = 0;
  sk->shutdown = 0;
  sk->error_report(sk);
  return 0;
}
__weak void tcp_shutdown(sock *, int) {}
__weak void tcp_set_keepalive(sock *, int) {}
__weak int tcp_abort(sock *, int) { return -EOPNOTSUPP; }

}  // namespace zavik

