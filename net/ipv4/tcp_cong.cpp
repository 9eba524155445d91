// Congestion control: the registry of algorithms (keyed by a hash of the
// name; the head is the default), module requests for missing ones, the set
// unprivileged users may choose, each socket's algorithm from assignment to
// cleanup, the calls the ACK and send paths make into it, the
// net.ipv4.tcp_*congestion_control settings, and Reno.
#include <net/inet_sock.h>
#include <net/sysctl_net.h>
#include <net/tcp_cong.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jhash.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

constexpr u8 INET_ECN_MASK = 3, INET_ECN_ECT_0 = 2;
constexpr u32 RTAX_FEATURE_ECN = 1;

// The socket's TOS carries ECT(0) when its algorithm wants ECN, else no ECN bits.
void set_ca_ecn(struct sock *sk) {
  inet_sock *inet = inet_sk(sk);
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  if (ca && (ca->flags & CC_FLAG_NEEDS_ECN))
    inet->tos = static_cast<u8>((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
  else
    inet->tos &= static_cast<u8>(~INET_ECN_MASK);
}

void clear_ca_priv(struct sock *sk) { memset(inet_csk(sk)->ca_priv, 0, sizeof(inet_csk(sk)->ca_priv)); }

tcp_congestion_ops *ca_find_autoload(const char *name, bool cap_net_admin) {
  tcp_congestion_ops *ca = tcp_ca_find(name);
  if (!ca && cap_net_admin) {
    __request_module(true, "tcp_%s", name);
    ca = tcp_ca_find(name);
  }
  return ca;
}

}  // namespace

tcp_congestion_ops *tcp_ca_find(const char *name) {
  tcp_congestion_ops *e;
  list_for_each_entry(e, &tcp_cong_list, list) {
    if (strcmp(e->name, name) == 0)
      return e;
  }
  return nullptr;
}

tcp_congestion_ops *tcp_ca_find_key(u32 key) {
  tcp_congestion_ops *e;
  list_for_each_entry(e, &tcp_cong_list, list) {
    if (e->key == key)
      return e;
  }
  return nullptr;
}

int tcp_register_congestion_control(tcp_congestion_ops *ca) {
  if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->rate_control)) {
    pr_err("TCP: %s does not implement required ops\n", ca->name);
    return -EINVAL;
  }
  // The whole name field, zero bytes included, seeded with its length.
  ca->key = jhash(ca->name, sizeof(ca->name), static_cast<u32>(strlen(ca->name)));
  spin_lock(&tcp_cong_list_lock);
  int ret = 0;
  if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
    pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
    ret = -EEXIST;
  } else {
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
  }
  spin_unlock(&tcp_cong_list_lock);
  return ret;
}

void tcp_unregister_congestion_control(tcp_congestion_ops *ca) {
  spin_lock(&tcp_cong_list_lock);
  list_del_rcu(&ca->list);
  spin_unlock(&tcp_cong_list_lock);
  synchronize_rcu();
}

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca) {
  const tcp_congestion_ops *ca = ca_find_autoload(name, capable(CAP_NET_ADMIN));
  if (!ca)
    return 0;
  *ecn_ca = ca->flags & CC_FLAG_NEEDS_ECN;
  return ca->key;
}

bool tcp_ca_get_name_by_key(u32 key, char *buffer) {
  const tcp_congestion_ops *ca = tcp_ca_find_key(key);
  if (!ca)
    return false;
  (void)strscpy(buffer, ca->name, TCP_CA_NAME_MAX);
  return true;
}

// ---- The socket's algorithm -------------------------------------------------------------

void tcp_assign_congestion_control(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_congestion_ops *ca;
  icsk->ca_ops = &tcp_reno;
  list_for_each_entry(ca, &tcp_cong_list, list) {
    if (try_module_get(ca->owner)) {
      icsk->ca_ops = ca;
      break;
    }
  }
  clear_ca_priv(sk);
  set_ca_ecn(sk);
}

void tcp_init_congestion_control(struct sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  tcp_sk(sk)->prior_ssthresh = 0;
  if (ca && ca->init)
    ca->init(sk);
  set_ca_ecn(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (!icsk->ca_ops)
    return;
  if (icsk->ca_ops->release)
    icsk->ca_ops->release(sk);
  module_put(icsk->ca_ops->owner);
}

void tcp_reinit_congestion_control(struct sock *sk, const tcp_congestion_ops *ca) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_cleanup_congestion_control(sk);
  icsk->ca_ops = ca;
  icsk->ca_setsockopt = 1;
  clear_ca_priv(sk);
  set_ca_ecn(sk);
  if (!(tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))))
    tcp_init_congestion_control(sk);
}

int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool reinit, bool cap_net_admin) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->ca_dst_locked)
    return -EPERM;
  // A module request sleeps: it comes before the read-side section.
  if (load)
    ca_find_autoload(name, cap_net_admin);
  rcu_read_guard rcu;
  tcp_congestion_ops *ca = tcp_ca_find(name);
  int err = 0;
  if (ca == icsk->ca_ops) {
    icsk->ca_setsockopt = 1;
  } else if (!ca) {
    err = -ENOENT;
  } else if (!load) {
    if (!try_module_get(ca->owner)) {
      err = -EBUSY;
    } else if (reinit) {
      tcp_reinit_congestion_control(sk, ca);
    } else {
      const tcp_congestion_ops *old = icsk->ca_ops;
      icsk->ca_ops = ca;
      icsk->ca_setsockopt = 1;
      if (old)
        module_put(old->owner);
    }
  } else if (!(ca->flags & CC_FLAG_NON_RESTRICTED) && !cap_net_admin) {
    err = -EPERM;
  } else if (!try_module_get(ca->owner)) {
    err = -EBUSY;
  } else {
    tcp_reinit_congestion_control(sk, ca);
  }
  return err;
}

// ---- Default and allowed lists ------------------------------------------------------------

int tcp_set_default_congestion_control(const char *name) {
  tcp_congestion_ops *ca = ca_find_autoload(name, capable(CAP_NET_ADMIN));
  if (!ca)
    return -ENOENT;
  spin_lock(&tcp_cong_list_lock);
  // The default is always allowed.
  ca->flags |= CC_FLAG_NON_RESTRICTED;
  list_del_rcu(&ca->list);
  list_add_rcu(&ca->list, &tcp_cong_list);
  spin_unlock(&tcp_cong_list_lock);
  return 0;
}

void tcp_get_default_congestion_control(char *name) {
  BUG_ON(list_empty(&tcp_cong_list));
  const tcp_congestion_ops *ca = list_first_entry(&tcp_cong_list, tcp_congestion_ops, list);
  (void)strscpy(name, ca->name, TCP_CA_NAME_MAX);
}

namespace {

void list_names(char *buf, size_t maxlen, u32 need_flags) {
  size_t offs = 0;
  *buf = '\0';
  const tcp_congestion_ops *ca;
  list_for_each_entry(ca, &tcp_cong_list, list) {
    if ((ca->flags & need_flags) != need_flags)
      continue;
    if (offs >= maxlen)
      break;
    offs += static_cast<size_t>(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name));
  }
}

}  // namespace

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { list_names(buf, maxlen, 0); }

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) {
  list_names(buf, maxlen, CC_FLAG_NON_RESTRICTED);
}

int tcp_set_allowed_congestion_control(const char *val) {
  char *saved = kstrdup(val, GFP_USER);
  if (!saved)
    return -ENOMEM;
  // Names are split at single spaces; an empty name ends the list.
  auto for_each_name = [saved](auto fn) {
    char *p = saved;
    while (*p) {
      char *sp = strchr(p, ' ');
      size_t n = sp ? static_cast<size_t>(sp - p) : strlen(p);
      if (n == 0)
        break;
      char name[TCP_CA_NAME_MAX + 1];
      bool fits = n < sizeof(name);
      if (fits) {
        memcpy(name, p, n);
        name[n] = '\0';
      }
      if (!fn(fits ? name : nullptr))
        return false;
      if (!sp)
        break;
      p = sp + 1;
    }
    return true;
  };
  int ret = 0;
  spin_lock(&tcp_cong_list_lock);
  if (!for_each_name([](const char *name) { return name && tcp_ca_find(name); })) {
    ret = -ENOENT;
  } else {
    tcp_congestion_ops *ca;
    list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~CC_FLAG_NON_RESTRICTED;
    for_each_name([](const char *name) {
      tcp_congestion_ops *found = tcp_ca_find(name);
      if (found)
        found->flags |= CC_FLAG_NON_RESTRICTED;
      else
        WARN_ON_ONCE(1);
      return true;
    });
  }
  spin_unlock(&tcp_cong_list_lock);
  kfree(saved);
  return ret;
}

extern sysctl_table tcp_cong_table[];

int tcp_congestion_default() {
  if (!register_net_sysctl(&init_net, "net/ipv4", tcp_cong_table))
    pr_err("TCP: the congestion-control settings could not be registered\n");
  return tcp_set_default_congestion_control("cubic");
}
late_initcall(tcp_congestion_default);

// ---- Calls from the ACK, receive and send paths --------------------------------------------

void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked) {
  inet_csk(sk)->ca_ops->cong_avoid(sk, ack, acked);
  tcp_sk(sk)->snd_cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_in_ack_event(struct sock *sk, u32 flags) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  if (ca->ack_event)
    ca->ack_event(sk, flags);
}

void tcp_ca_event(struct sock *sk, int event) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  if (ca->cwnd_event)
    ca->cwnd_event(sk, static_cast<tcp_ca_event_t>(event));
}

bool tcp_ca_needs_ecn(const struct sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  return ca && (ca->flags & CC_FLAG_NEEDS_ECN);
}

bool tcp_ca_has_rate_control(const struct sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  return ca && ca->rate_control;
}

u32 tcp_ca_sndbuf_factor(const struct sock *sk) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  return ca && ca->buf_factor ? ca->buf_factor(const_cast<struct sock *>(sk)) : 2;
}

bool tcp_dst_wants_ecn(const dst_entry *dst) {
  return dst && (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ECN);
}

// A route that names an algorithm (by key) gives it to the socket, and
// locks it there when the metric is locked.
void tcp_ca_dst_init(struct sock *sk, const dst_entry *dst) {
  if (!dst)
    return;
  inet_connection_sock *icsk = inet_csk(sk);
  u32 key = dst_metric_raw(dst, RTAX_CC_ALGO);
  if (!key)
    return;
  rcu_read_guard rcu;
  const tcp_congestion_ops *ca = tcp_ca_find_key(key);
  if (ca && try_module_get(ca->owner)) {
    module_put(icsk->ca_ops->owner);
    icsk->ca_dst_locked = tcp_dst_metric_locked(dst, RTAX_CC_ALGO);
    icsk->ca_ops = ca;
  }
}

// ---- Shared window helpers and Reno ------------------------------------------------------

u32 tcp_slow_start(tcp_sock *tp, u32 acked) {
  u32 cwnd = tp->snd_cwnd + acked < tp->snd_ssthresh ? tp->snd_cwnd + acked : tp->snd_ssthresh;
  acked -= cwnd - tp->snd_cwnd;
  tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
  return acked;
}

void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked) {
  // Credit gathered at a larger w counts as one segment.
  if (tp->snd_cwnd_cnt >= w) {
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd++;
  }
  tp->snd_cwnd_cnt += acked;
  if (tp->snd_cwnd_cnt >= w) {
    u32 delta = tp->snd_cwnd_cnt / w;
    tp->snd_cwnd_cnt -= delta * w;
    tp->snd_cwnd += delta;
  }
  if (tp->snd_cwnd > tp->snd_cwnd_clamp)
    tp->snd_cwnd = tp->snd_cwnd_clamp;
}

void tcp_reno_cong_avoid(struct sock *sk, u32, u32 acked) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tcp_is_cwnd_limited(sk))
    return;
  if (tcp_in_slow_start(tp)) {
    acked = tcp_slow_start(tp, acked);
    if (!acked)
      return;
  }
  tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}

u32 tcp_reno_ssthresh(struct sock *sk) {
  u32 half = tcp_sk(sk)->snd_cwnd >> 1;
  return half > 2 ? half : 2;
}

u32 tcp_reno_undo_cwnd(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  return tp->snd_cwnd > tp->prior_cwnd ? tp->snd_cwnd : tp->prior_cwnd;
}

tcp_congestion_ops tcp_reno = {
    .list = {},
    .key = 0,
    .flags = CC_FLAG_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .on_state_change = nullptr,
    .cwnd_event = nullptr,
    .ack_event = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .on_acked = nullptr,
    .tso_segs_target = nullptr,
    .buf_factor = nullptr,
    .rate_control = nullptr,
    .info_fill = nullptr,
    .name = "reno",
    .owner = nullptr,
};

// ---- Settings ------------------------------------------------------------------------------

namespace {

int proc_tcp_congestion_control(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char val[TCP_CA_NAME_MAX];
  sysctl_table tbl = *table;
  tbl.data = val;
  tbl.maxlen = sizeof(val);
  tcp_get_default_congestion_control(val);
  int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
  if (write && ret == 0)
    ret = tcp_set_default_congestion_control(val);
  return ret;
}

// A list of names through a buffer of TCP_CA_BUF_MAX bytes; set (when
// given) takes a written list.
int names_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                  void (*get)(char *, size_t), int (*set)(const char *)) {
  sysctl_table tbl = *table;
  tbl.maxlen = TCP_CA_BUF_MAX;
  tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
  if (!tbl.data)
    return -ENOMEM;
  get(static_cast<char *>(tbl.data), TCP_CA_BUF_MAX);
  int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
  if (write && ret == 0 && set)
    ret = set(static_cast<char *>(tbl.data));
  kfree(tbl.data);
  return ret;
}

int proc_tcp_available_congestion_control(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                          loff_t *ppos) {
  return names_handler(table, write, buffer, lenp, ppos, tcp_get_available_congestion_control, nullptr);
}

int proc_allowed_congestion_control(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                    loff_t *ppos) {
  return names_handler(table, write, buffer, lenp, ppos, tcp_get_allowed_congestion_control,
                       tcp_set_allowed_congestion_control);
}

}  // namespace

sysctl_table tcp_cong_table[] = {
    {"tcp_congestion_control", nullptr, TCP_CA_NAME_MAX, 0644, nullptr, proc_tcp_congestion_control, nullptr,
     nullptr, nullptr},
    {"tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, 0444, nullptr,
     proc_tcp_available_congestion_control, nullptr, nullptr, nullptr},
    {"tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, 0644, nullptr, proc_allowed_congestion_control,
     nullptr, nullptr, nullptr},
    {},
};

}  // namespace zavik
