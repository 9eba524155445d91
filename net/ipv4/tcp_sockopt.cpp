// TCP's socket options at level 6 (other levels go to the address family),
// the connection information record, the defer-accept conversion, the
// repair records and the statistics attached to transmit timestamps.
#include <net/tcp.h>

#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp_cong.h>
#include <net/tcp_info.h>
#include <net/tcp_ulp.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

constexpr int TCP_MIN_MSS = 88, MAX_TCP_MAXSEG = 32767;
constexpr int MAX_TCP_KEEPIDLE = 32767, MAX_TCP_KEEPINTVL = 32767, MAX_TCP_KEEPCNT = 127, MAX_TCP_SYNCNT = 127;
constexpr int TCP_DEFER_TIMEOUT = 1, TCP_DEFER_RTO_MAX = 120;  // seconds
constexpr u8 SK_NO_REUSE = 0, SK_FORCE_REUSE = 2;
constexpr int TCPOPT_REPAIR_MSS = 2, TCPOPT_REPAIR_WINDOW = 3, TCPOPT_REPAIR_SACK_PERM = 4,
              TCPOPT_REPAIR_TIMESTAMP = 8;
constexpr size_t TCP_OPT_STATS_SIZE = 152;

u32 usecs_of_jiffies(u32 j) { return j * (1000000 / HZ); }

u32 tcp_time_stamp_raw() { return static_cast<u32>(div_u64(tcp_clock_us(), 1000)); }

// The time the keepalive timer counts from: the later of the last receive
// and the last ACK.
u32 keepalive_time_elapsed(const tcp_sock *tp) {
  const inet_connection_sock *icsk = &tp->inet_conn;
  u32 now = static_cast<u32>(jiffies);
  u32 since_rcv = now - icsk->ack.lrcvtime, since_ack = now - tp->rcv_tstamp;
  return since_rcv < since_ack ? since_rcv : since_ack;
}

unsigned int keepalive_time_when(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  return tp->keepalive_time ? tp->keepalive_time : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
}

bool repair_allowed(const struct sock *sk) {
  return ns_capable(&init_user_ns, CAP_NET_ADMIN) && sk->state != TCP_LISTEN;
}

// Applies repair option records; those before a failing one stay applied.
int repair_options_est(struct sock *sk, const char __user *optbuf, unsigned int len) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_repair_opt opt;
  while (len >= sizeof(opt)) {
    if (copy_from_user(&opt, optbuf, sizeof(opt)))
      return -EFAULT;
    optbuf += sizeof(opt);
    len -= static_cast<unsigned int>(sizeof(opt));
    switch (opt.opt_code) {
      case TCPOPT_REPAIR_MSS:
        tp->rx_opt.mss_clamp = static_cast<u16>(opt.opt_val);
        tcp_mtup_init(sk);
        break;
      case TCPOPT_REPAIR_WINDOW: {
        u16 snd_wscale = opt.opt_val & 0xFFFF, rcv_wscale = static_cast<u16>(opt.opt_val >> 16);
        if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
          return -EFBIG;
        tp->rx_opt.snd_wscale = snd_wscale & 0xF;
        tp->rx_opt.rcv_wscale = rcv_wscale & 0xF;
        tp->rx_opt.wscale_ok = 1;
        break;
      }
      case TCPOPT_REPAIR_SACK_PERM:
        if (opt.opt_val != 0)
          return -EINVAL;
        tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
        if (sysctl_tcp_fack)
          tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
        break;
      case TCPOPT_REPAIR_TIMESTAMP:
        if (opt.opt_val != 0)
          return -EINVAL;
        tp->rx_opt.tstamp_ok = 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

int repair_set_window(tcp_sock *tp, const char __user *optbuf, unsigned int len) {
  if (!tp->repair)
    return -EPERM;
  tcp_repair_window opt;
  if (len != sizeof(opt))
    return -EINVAL;
  if (copy_from_user(&opt, optbuf, sizeof(opt)))
    return -EFAULT;
  if (opt.max_window < opt.snd_wnd)
    return -EINVAL;
  if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd))
    return -EINVAL;
  if (after(opt.rcv_wup, tp->rcv_nxt))
    return -EINVAL;
  tp->snd_wl1 = opt.snd_wl1;
  tp->snd_wnd = opt.snd_wnd;
  tp->max_window = opt.max_window;
  tp->rcv_wnd = opt.rcv_wnd;
  tp->rcv_wup = opt.rcv_wup;
  return 0;
}

// tcp_opt_congestion and tcp_opt_ulp: a name of at most 15 bytes.
int set_name_option(struct sock *sk, int optname, const char __user *optval, unsigned int optlen) {
  char name[TCP_CA_NAME_MAX];
  if (optlen < 1)
    return -EINVAL;
  unsigned int n = optlen < sizeof(name) - 1 ? optlen : static_cast<unsigned int>(sizeof(name) - 1);
  if (copy_from_user(name, optval, n))
    return -EFAULT;
  name[n] = '\0';
  sock_lock_guard owner(sk);
  int err = optname == TCP_CONGESTION
                ? tcp_set_congestion_control(sk, name, true, true, ns_capable(&init_user_ns, CAP_NET_ADMIN))
                : tcp_set_ulp(sk, name);
  return err;
}

int do_tcp_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  net *n = sock_net(sk);

  if (optname == TCP_CONGESTION || optname == TCP_ULP)
    return set_name_option(sk, optname, optval, optlen);
  if (optlen < sizeof(int))
    return -EINVAL;
  int val;
  if (copy_from_user(&val, optval, sizeof(val)))
    return -EFAULT;

  lock_sock(sk);
  int err = 0;
  switch (optname) {
    case TCP_MAXSEG:
      if (val && (val < TCP_MIN_MSS || val > MAX_TCP_MAXSEG)) {
        err = -EINVAL;
        break;
      }
      tp->rx_opt.user_mss = static_cast<u16>(val);
      break;
    case TCP_NODELAY:
      if (val) {
        tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
        tcp_push_pending_frames(sk);
      } else {
        tp->nonagle &= ~TCP_NAGLE_OFF & 0xF;
      }
      break;
    case TCP_THIN_LINEAR_TIMEOUTS:
      if (val < 0 || val > 1)
        err = -EINVAL;
      else
        tp->thin_lto = val & 1;
      break;
    case TCP_THIN_DUPACK:
      if (val < 0 || val > 1)
        err = -EINVAL;
      break;
    case TCP_REPAIR:
      if (!repair_allowed(sk))
        err = -EPERM;
      else if (val == 1) {
        tp->repair = 1;
        sk->reuse = SK_FORCE_REUSE;
        tp->repair_queue = TCP_NO_QUEUE;
      } else if (val == 0) {
        tp->repair = 0;
        sk->reuse = SK_NO_REUSE;
        tcp_send_window_probe(sk);
      } else {
        err = -EINVAL;
      }
      break;
    case TCP_REPAIR_QUEUE:
      if (!tp->repair)
        err = -EPERM;
      else if (val >= TCP_NO_QUEUE && val <= TCP_SEND_QUEUE)
        tp->repair_queue = static_cast<u8>(val);
      else
        err = -EINVAL;
      break;
    case TCP_QUEUE_SEQ:
      if (sk->state != TCP_CLOSE)
        err = -EPERM;
      else if (tp->repair_queue == TCP_SEND_QUEUE)
        tp->write_seq = static_cast<u32>(val);
      else if (tp->repair_queue == TCP_RECV_QUEUE)
        tp->rcv_nxt = static_cast<u32>(val);
      else
        err = -EINVAL;
      break;
    case TCP_REPAIR_OPTIONS:
      if (!tp->repair)
        err = -EINVAL;
      else if (sk->state == TCP_ESTABLISHED)
        err = repair_options_est(sk, optval, optlen);
      else
        err = -EPERM;
      break;
    case TCP_CORK:
      if (val) {
        tp->nonagle |= TCP_NAGLE_CORK;
      } else {
        tp->nonagle &= ~TCP_NAGLE_CORK & 0xF;
        if (tp->nonagle & TCP_NAGLE_OFF)
          tp->nonagle |= TCP_NAGLE_PUSH;
        tcp_push_pending_frames(sk);
      }
      break;
    case TCP_KEEPIDLE:
      if (val < 1 || val > MAX_TCP_KEEPIDLE) {
        err = -EINVAL;
        break;
      }
      tp->keepalive_time = static_cast<unsigned int>(val) * HZ;
      if (sock_flag(sk, SOCK_KEEPOPEN) && !(tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) {
        u32 elapsed = keepalive_time_elapsed(tp);
        elapsed = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
        inet_csk_reset_keepalive_timer(sk, elapsed);
      }
      break;
    case TCP_KEEPINTVL:
      if (val < 1 || val > MAX_TCP_KEEPINTVL)
        err = -EINVAL;
      else
        tp->keepalive_intvl = static_cast<unsigned int>(val) * HZ;
      break;
    case TCP_KEEPCNT:
      if (val < 1 || val > MAX_TCP_KEEPCNT)
        err = -EINVAL;
      else
        tp->keepalive_probes = static_cast<u8>(val);
      break;
    case TCP_SYNCNT:
      if (val < 1 || val > MAX_TCP_SYNCNT)
        err = -EINVAL;
      else
        icsk->syn_retries = static_cast<u8>(val);
      break;
    case TCP_SAVE_SYN:
      if (val < 0 || val > 1)
        err = -EINVAL;
      else
        tp->save_syn = val & 1;
      break;
    case TCP_LINGER2:
      if (val < 0)
        tp->linger2 = -1;
      else if (val > n->ipv4.sysctl_tcp_fin_timeout / static_cast<int>(HZ))
        tp->linger2 = 0;
      else
        tp->linger2 = val * static_cast<int>(HZ);
      break;
    case TCP_DEFER_ACCEPT:
      icsk->accept_queue.rskq_defer_accept = tcp_secs_to_retrans(val, TCP_DEFER_TIMEOUT, TCP_DEFER_RTO_MAX);
      break;
    case TCP_WINDOW_CLAMP:
      if (!val) {
        if (sk->state != TCP_CLOSE) {
          err = -EINVAL;
          break;
        }
        tp->window_clamp = 0;
      } else {
        tp->window_clamp = val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : static_cast<u32>(val);
      }
      break;
    case TCP_QUICKACK:
      if (!val) {
        icsk->ack.pingpong = 1;
      } else {
        icsk->ack.pingpong = 0;
        if ((tcpf(sk->state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) &&
            (icsk->ack.pending & ICSK_ACK_SCHED)) {
          icsk->ack.pending |= ICSK_ACK_PUSHED;
          tcp_cleanup_rbuf(sk, 1);
          if (!(val & 1))
            icsk->ack.pingpong = 1;
        }
      }
      break;
    case TCP_USER_TIMEOUT:
      if (val < 0)
        err = -EINVAL;
      else
        icsk->user_timeout = static_cast<u32>(msecs_to_jiffies(static_cast<unsigned int>(val)));
      break;
    case TCP_FASTOPEN:
      if (val >= 0 && (tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) {
        tcp_fastopen_init_key_once(true);
        int somax = n->sysctl_somaxconn;
        icsk->accept_queue.fastopenq.max_qlen = val < somax ? val : somax;
      } else {
        err = -EINVAL;
      }
      break;
    case TCP_FASTOPEN_CONNECT:
      if (val < 0 || val > 1)
        err = -EINVAL;
      else if (!(sysctl_tcp_fastopen & 1))
        err = -EOPNOTSUPP;
      else if (sk->state != TCP_CLOSE)
        err = -EINVAL;
      else
        tp->fastopen_connect = val & 1;
      break;
    case TCP_TIMESTAMP:
      if (!tp->repair)
        err = -EPERM;
      else
        tp->tsoffset = static_cast<u32>(val) - tcp_time_stamp_raw();
      break;
    case TCP_REPAIR_WINDOW:
      err = repair_set_window(tp, optval, optlen);
      break;
    case TCP_NOTSENT_LOWAT:
      tp->notsent_lowat = static_cast<u32>(val);
      sk->write_space(sk);
      break;
    default:
      err = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return err;
}

// Writes min(len, size) bytes of value and that length back.
int put_option(char __user *optval, int __user *optlen, int len, const void *value, size_t size) {
  if (static_cast<size_t>(len) > size)
    len = static_cast<int>(size);
  if (copy_to_user(optlen, &len, sizeof(len)))
    return -EFAULT;
  if (len && copy_to_user(optval, value, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

int put_name(char __user *optval, int __user *optlen, int len, const char *name) {
  char buf[TCP_CA_NAME_MAX] = {};
  if (name)
    (void)strscpy(buf, name, sizeof(buf));
  return put_option(optval, optlen, name ? len : 0, buf, sizeof(buf));
}

int get_saved_syn(struct sock *sk, char __user *optval, int __user *optlen, int len) {
  tcp_sock *tp = tcp_sk(sk);
  int err = 0;
  sock_lock_guard owner(sk);
  if (!tp->saved_syn) {
    len = 0;
    if (copy_to_user(optlen, &len, sizeof(len)))
      err = -EFAULT;
  } else {
    int saved = static_cast<int>(tp->saved_syn[0]);
    if (len < saved) {
      err = copy_to_user(optlen, &saved, sizeof(saved)) ? -EFAULT : -EINVAL;
    } else if (copy_to_user(optlen, &saved, sizeof(saved)) ||
               copy_to_user(optval, tp->saved_syn + 1, static_cast<unsigned long>(saved))) {
      err = -EFAULT;
    } else {
      kfree(tp->saved_syn);
      tp->saved_syn = nullptr;
    }
  }
  return err;
}

int do_tcp_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  int len;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;

  int val;
  switch (optname) {
    case TCP_MAXSEG:
      val = static_cast<int>(tp->mss_cache);
      if (!val && (tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))))
        val = tp->rx_opt.user_mss;
      if (tp->repair)
        val = tp->rx_opt.mss_clamp;
      break;
    case TCP_NODELAY:
      val = !!(tp->nonagle & TCP_NAGLE_OFF);
      break;
    case TCP_CORK:
      val = !!(tp->nonagle & TCP_NAGLE_CORK);
      break;
    case TCP_KEEPIDLE:
      val = static_cast<int>(keepalive_time_when(sk) / HZ);
      break;
    case TCP_KEEPINTVL:
      val = static_cast<int>((tp->keepalive_intvl ? tp->keepalive_intvl
                                                  : static_cast<unsigned int>(n->ipv4.sysctl_tcp_keepalive_intvl)) /
                             HZ);
      break;
    case TCP_KEEPCNT:
      val = tp->keepalive_probes ? tp->keepalive_probes : n->ipv4.sysctl_tcp_keepalive_probes;
      break;
    case TCP_SYNCNT:
      val = icsk->syn_retries ? icsk->syn_retries : n->ipv4.sysctl_tcp_syn_retries;
      break;
    case TCP_LINGER2:
      val = tp->linger2;
      if (val >= 0)
        val = (val ? val : n->ipv4.sysctl_tcp_fin_timeout) / static_cast<int>(HZ);
      break;
    case TCP_DEFER_ACCEPT:
      val = tcp_retrans_to_secs(icsk->accept_queue.rskq_defer_accept, TCP_DEFER_TIMEOUT, TCP_DEFER_RTO_MAX);
      break;
    case TCP_WINDOW_CLAMP:
      val = static_cast<int>(tp->window_clamp);
      break;
    case TCP_INFO: {
      tcp_conn_info info;
      tcp_get_info(sk, &info);
      return put_option(optval, optlen, len, &info, sizeof(info));
    }
    case TCP_CC_INFO: {
      const tcp_congestion_ops *ca = icsk->ca_ops;
      u8 info[64] = {};
      int attr;
      size_t size = ca && ca->info_fill ? ca->info_fill(sk, ~0u, &attr, info) : 0;
      if (size > sizeof(info))
        size = sizeof(info);
      return put_option(optval, optlen, size ? len : 0, info, size);
    }
    case TCP_QUICKACK:
      val = !icsk->ack.pingpong;
      break;
    case TCP_CONGESTION:
      return put_name(optval, optlen, len, icsk->ca_ops ? icsk->ca_ops->name : nullptr);
    case TCP_ULP:
      return put_name(optval, optlen, len, icsk->ulp_ops ? icsk->ulp_ops->name : nullptr);
    case TCP_THIN_LINEAR_TIMEOUTS:
      val = tp->thin_lto;
      break;
    case TCP_THIN_DUPACK:
      val = 0;
      break;
    case TCP_REPAIR:
      val = tp->repair;
      break;
    case TCP_REPAIR_QUEUE:
      if (!tp->repair)
        return -EINVAL;
      val = tp->repair_queue;
      break;
    case TCP_REPAIR_WINDOW: {
      if (len != static_cast<int>(sizeof(tcp_repair_window)))
        return -EINVAL;
      if (!tp->repair)
        return -EPERM;
      tcp_repair_window opt = {tp->snd_wl1, tp->snd_wnd, tp->max_window, tp->rcv_wnd, tp->rcv_wup};
      return put_option(optval, optlen, len, &opt, sizeof(opt));
    }
    case TCP_QUEUE_SEQ:
      if (tp->repair_queue == TCP_SEND_QUEUE)
        val = static_cast<int>(tp->write_seq);
      else if (tp->repair_queue == TCP_RECV_QUEUE)
        val = static_cast<int>(tp->rcv_nxt);
      else
        return -EINVAL;
      break;
    case TCP_USER_TIMEOUT:
      val = static_cast<int>(jiffies_to_msecs(icsk->user_timeout));
      break;
    case TCP_FASTOPEN:
      val = icsk->accept_queue.fastopenq.max_qlen;
      break;
    case TCP_FASTOPEN_CONNECT:
      val = tp->fastopen_connect;
      break;
    case TCP_TIMESTAMP:
      val = static_cast<int>(tcp_time_stamp_raw() + tp->tsoffset);
      break;
    case TCP_NOTSENT_LOWAT:
      val = static_cast<int>(tp->notsent_lowat);
      break;
    case TCP_SAVE_SYN:
      val = tp->save_syn;
      break;
    case TCP_SAVED_SYN:
      return get_saved_syn(sk, optval, optlen, len);
    default:
      return -ENOPROTOOPT;
  }
  return put_option(optval, optlen, len, &val, sizeof(val));
}

u64 pacing_rate_u64(u32 rate) { return rate == ~0u ? ~0ull : rate; }

}  // namespace

// ---- Defer-accept conversion ----------------------------------------------------------------

u8 tcp_secs_to_retrans(int seconds, int timeout, int rto_max) {
  u8 res = 0;
  if (seconds > 0) {
    int period = timeout;
    res = 1;
    while (seconds > period && res < 255) {
      res++;
      timeout <<= 1;
      if (timeout > rto_max)
        timeout = rto_max;
      period += timeout;
    }
  }
  return res;
}

int tcp_retrans_to_secs(u8 retrans, int timeout, int rto_max) {
  int period = 0;
  if (retrans > 0) {
    period = timeout;
    while (--retrans) {
      timeout <<= 1;
      if (timeout > rto_max)
        timeout = rto_max;
      period += timeout;
    }
  }
  return period;
}

// ---- Connection information -----------------------------------------------------------------

u64 tcp_compute_delivery_rate(const tcp_sock *tp) {
  u32 rate = tp->rate_delivered;
  u32 intv = tp->rate_interval_us;
  if (!rate || !intv)
    return 0;
  return div_u64(static_cast<u64>(rate) * tp->mss_cache * 1000000ull, intv);
}

void tcp_get_info_chrono_stats(const tcp_sock *tp, tcp_conn_info *info) {
  u64 stats[TCP_CHRONO_SNDBUF_LIMITED + 1] = {};
  u64 total = 0;
  for (int i = TCP_CHRONO_BUSY; i <= TCP_CHRONO_SNDBUF_LIMITED; ++i) {
    stats[i] = tp->chrono_stat[i - 1];
    if (i == tp->chrono_type)
      stats[i] += static_cast<u32>(jiffies) - tp->chrono_start;
    stats[i] *= 1000000 / HZ;
    total += stats[i];
  }
  info->busy_time = total;
  info->rwnd_limited = stats[TCP_CHRONO_RWND_LIMITED];
  info->sndbuf_limited = stats[TCP_CHRONO_SNDBUF_LIMITED];
}

void tcp_get_info(struct sock *sk, tcp_conn_info *info) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  memset(info, 0, sizeof(*info));
  if (sk->type != SOCK_STREAM)
    return;
  info->state = sk->state;
  info->pacing_rate = pacing_rate_u64(sk->pacing_rate);
  info->max_pacing_rate = pacing_rate_u64(sk->max_pacing_rate);
  info->reordering = tp->reordering;
  info->snd_cwnd = tp->snd_cwnd;
  if (info->state == TCP_LISTEN) {
    info->unacked = sk->ack_backlog;
    info->sacked = sk->max_ack_backlog;
    return;
  }
  bool slow = lock_sock_fast(sk);
  u32 now = static_cast<u32>(jiffies);
  info->ca_state = icsk->ca_state;
  info->retransmits = icsk->retransmits;
  info->probes = icsk->probes_out;
  info->backoff = icsk->backoff;
  if (tp->rx_opt.tstamp_ok)
    info->options |= TCPI_OPT_TIMESTAMPS;
  if (tp->rx_opt.sack_ok)
    info->options |= TCPI_OPT_SACK;
  if (tp->rx_opt.wscale_ok) {
    info->options |= TCPI_OPT_WSCALE;
    info->wscale = static_cast<u8>(tp->rx_opt.snd_wscale << 4 | tp->rx_opt.rcv_wscale);
  }
  if (tp->ecn_flags & TCP_ECN_OK)
    info->options |= TCPI_OPT_ECN;
  if (tp->ecn_flags & TCP_ECN_SEEN)
    info->options |= TCPI_OPT_ECN_SEEN;
  if (tp->syn_data_acked)
    info->options |= TCPI_OPT_SYN_DATA;
  if (tp->rate_app_limited)
    info->flags |= TCPI_FLAG_APP_LIMITED;
  info->rto = usecs_of_jiffies(icsk->rto);
  info->ato = usecs_of_jiffies(icsk->ack.ato);
  info->snd_mss = tp->mss_cache;
  info->rcv_mss = icsk->ack.rcv_mss;
  info->unacked = tp->packets_out;
  info->sacked = tp->sacked_out;
  info->lost = tp->lost_out;
  info->retrans = tp->retrans_out;
  info->fackets = tp->fackets_out;
  info->last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
  info->last_data_recv = jiffies_to_msecs(now - icsk->ack.lrcvtime);
  info->last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);
  info->pmtu = icsk->last_pmtu;
  info->rcv_ssthresh = tp->rcv_ssthresh;
  info->rtt = tp->srtt_us >> 3;
  info->rttvar = tp->mdev_us >> 2;
  info->snd_ssthresh = tp->snd_ssthresh;
  info->advmss = tp->advmss;
  info->rcv_rtt = tp->rcv_rtt_est.rtt_us >> 3;
  info->rcv_space = tp->rcvq_space.space;
  info->total_retrans = tp->total_retrans;
  info->bytes_acked = tp->bytes_acked;
  info->bytes_received = tp->bytes_received;
  info->segs_out = tp->segs_out;
  info->segs_in = tp->segs_in;
  s32 notsent = static_cast<s32>(tp->write_seq - tp->snd_nxt);
  info->notsent_bytes = notsent > 0 ? static_cast<u32>(notsent) : 0;
  info->min_rtt = tcp_min_rtt(tp);
  info->data_segs_in = tp->data_segs_in;
  info->data_segs_out = tp->data_segs_out;
  info->delivery_rate = tcp_compute_delivery_rate(tp);
  tcp_get_info_chrono_stats(tp, info);
  unlock_sock_fast(sk, slow);
}

skbuff *tcp_get_timestamping_opt_stats(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  skbuff *stats = alloc_skb(TCP_OPT_STATS_SIZE, GFP_ATOMIC);
  if (!stats)
    return nullptr;
  tcp_conn_info info;
  tcp_get_info_chrono_stats(tp, &info);
  u64 v64[] = {info.busy_time,
               info.rwnd_limited,
               info.sndbuf_limited,
               tp->data_segs_out,
               tp->total_retrans,
               pacing_rate_u64(sk->pacing_rate),
               tcp_compute_delivery_rate(tp)};
  for (unsigned int i = 0; i < sizeof(v64) / sizeof(v64[0]); ++i)
    __nla_put_64bit(stats, TCP_NLA_BUSY + static_cast<int>(i), sizeof(u64), &v64[i], TCP_NLA_PAD);
  u32 v32[] = {tp->snd_cwnd, tp->reordering, tcp_min_rtt(tp)};
  for (unsigned int i = 0; i < sizeof(v32) / sizeof(v32[0]); ++i)
    __nla_put(stats, TCP_NLA_SND_CWND + static_cast<int>(i), sizeof(u32), &v32[i]);
  u8 v8[] = {inet_csk(sk)->retransmits, static_cast<u8>(tp->rate_app_limited)};
  for (unsigned int i = 0; i < sizeof(v8); ++i)
    __nla_put(stats, TCP_NLA_RECUR_RETRANS + static_cast<int>(i), 1, &v8[i]);
  return stats;
}

// ---- The proto's option calls ------------------------------------------------------------

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level != SOL_TCP)
    return inet_csk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);
  return do_tcp_setsockopt(sk, optname, optval, optlen);
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_TCP)
    return inet_csk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
  return do_tcp_getsockopt(sk, optname, optval, optlen);
}

}  // namespace zavik
