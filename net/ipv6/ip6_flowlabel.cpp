// The flow-label manager: sockets reserve 20-bit flow labels in one table
// of 256 chains, share them exclusively, within a process, within a user
// or with anyone, attach options to them, renew and release them. A
// released label lingers until a timer collects it; /proc/net/ip6_flowlabel
// lists the table.
#include <net/ipv6_modules.h>
#include <net/ipv6_sockopt.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/uaccess.h>
#include <zavik/uidgid.h>

namespace zavik {

namespace {

inline constexpr int FL_MIN_LINGER = 6;  // seconds
inline constexpr int FL_MAX_LINGER = 150;  // seconds without privilege
inline constexpr int FL_MAX_PER_SOCK = 32;
inline constexpr int FL_MAX_SIZE = 4096;
inline constexpr unsigned int FL_HASH_MASK = 255;
inline constexpr unsigned int MAX_LABEL_OPTLEN = 65536;
inline constexpr __be32 IPV6_FLOWLABEL_STATELESS_FLAG = cpu_to_be32(0x00080000);

unsigned int fl_hash(__be32 label) { return be32_to_cpu(label) & FL_HASH_MASK; }

// The table; changes under the table lock (bottom halves off), reads under
// RCU. The socket lists have a lock of their own.
ip6_flowlabel *fl_ht[FL_HASH_MASK + 1];
atomic_t fl_size;
DEFINE_SPINLOCK(ip6_fl_lock);
DEFINE_SPINLOCK(ip6_sk_fl_lock);

void ip6_fl_gc(unsigned long);
DEFINE_TIMER(ip6_fl_gc_timer, ip6_fl_gc, 0);

struct fl_lock_guard {
  bh_guard bh;
  fl_lock_guard() { spin_lock(&ip6_fl_lock); }
  ~fl_lock_guard() { spin_unlock(&ip6_fl_lock); }
};
struct sk_fl_lock_guard {
  bh_guard bh;
  sk_fl_lock_guard() { spin_lock(&ip6_sk_fl_lock); }
  ~sk_fl_lock_guard() { spin_unlock(&ip6_sk_fl_lock); }
};

ip6_flowlabel *__fl_lookup(net *n, __be32 label) {
  for (ip6_flowlabel *fl = rcu_dereference(fl_ht[fl_hash(label)]); fl; fl = rcu_dereference(fl->next))
    if (fl->label == label && fl->fl_net == n)
      return fl;
  return nullptr;
}

// A label of the table with a new reference, or NULL (also for one that
// is lingering).
ip6_flowlabel *fl_lookup(net *n, __be32 label) {
  rcu_read_guard rcu;
  bh_guard bh;
  ip6_flowlabel *fl = __fl_lookup(n, label);
  if (fl && !atomic_inc_not_zero(&fl->users))
    fl = nullptr;
  return fl;
}

void fl_free_rcu(rcu_head *head) {
  ip6_flowlabel *fl = container_of(head, ip6_flowlabel, rcu);
  if (fl->share == IPV6_FL_S_PROCESS)
    put_pid(fl->owner.pid);
  kfree(fl->opt);
  kfree(fl);
}

void fl_free(ip6_flowlabel *fl) {
  if (fl)
    call_rcu(&fl->rcu, fl_free_rcu);
}

// Drops a reference; the last one starts the linger.
void fl_release(ip6_flowlabel *fl) {
  fl_lock_guard lock;
  fl->lastuse = jiffies;
  if (!atomic_dec_and_test(&fl->users))
    return;
  unsigned long ttd = fl->lastuse + fl->linger;
  if (time_after(ttd, fl->expires))
    fl->expires = ttd;
  ttd = fl->expires;
  if (fl->opt && fl->share == IPV6_FL_S_EXCL) {
    ipv6_txoptions *opt = fl->opt;
    fl->opt = nullptr;
    kfree(opt);
  }
  if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
    mod_timer(&ip6_fl_gc_timer, ttd);
}

void ip6_fl_gc(unsigned long) {
  unsigned long now = jiffies, sched = 0;
  spin_lock(&ip6_fl_lock);
  for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
    ip6_flowlabel **flp = &fl_ht[i];
    for (ip6_flowlabel *fl; (fl = *flp) != nullptr;) {
      if (atomic_read(&fl->users) == 0) {
        unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires))
          fl->expires = ttd;
        ttd = fl->expires;
        if (time_after_eq(now, ttd)) {
          *flp = fl->next;
          fl_free(fl);
          atomic_dec(&fl_size);
          continue;
        }
        if (!sched || time_before(ttd, sched))
          sched = ttd;
      }
      flp = &fl->next;
    }
  }
  if (!sched && atomic_read(&fl_size))
    sched = now + FL_MAX_LINGER;
  if (sched)
    mod_timer(&ip6_fl_gc_timer, sched);
  spin_unlock(&ip6_fl_lock);
}

// Every label of the namespace without users goes at once.
void ip6_fl_purge(net *n) {
  fl_lock_guard lock;
  for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
    ip6_flowlabel **flp = &fl_ht[i];
    for (ip6_flowlabel *fl; (fl = *flp) != nullptr;) {
      if (fl->fl_net == n && atomic_read(&fl->users) == 0) {
        *flp = fl->next;
        fl_free(fl);
        atomic_dec(&fl_size);
        continue;
      }
      flp = &fl->next;
    }
  }
}

// Puts fl in the table; label 0 draws a free random label. A label of the
// table comes back with a new reference instead (fl stays out).
ip6_flowlabel *fl_intern(net *n, ip6_flowlabel *fl, __be32 label) {
  fl->label = label & IPV6_FLOWLABEL_MASK;
  fl_lock_guard lock;
  if (label == 0) {
    for (;;) {
      fl->label = cpu_to_be32(prandom_u32()) & IPV6_FLOWLABEL_MASK;
      if (fl->label && !__fl_lookup(n, fl->label))
        break;
    }
  } else if (ip6_flowlabel *lfl = __fl_lookup(n, fl->label)) {
    atomic_inc(&lfl->users);
    return lfl;
  }
  fl->lastuse = jiffies;
  fl->next = fl_ht[fl_hash(fl->label)];
  rcu_assign_pointer(fl_ht[fl_hash(fl->label)], fl);
  atomic_inc(&fl_size);
  return nullptr;
}

// Seconds to ticks: below 6 counts as 6; above 150 needs privilege (0).
unsigned long check_linger(unsigned long ttl) {
  if (ttl < FL_MIN_LINGER)
    return FL_MIN_LINGER * HZ;
  if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
    return 0;
  return ttl * HZ;
}

int fl6_renew(ip6_flowlabel *fl, unsigned long linger, unsigned long expires) {
  linger = check_linger(linger);
  if (!linger)
    return -EPERM;
  expires = check_linger(expires);
  if (!expires)
    return -EPERM;
  fl_lock_guard lock;
  fl->lastuse = jiffies;
  if (time_before(fl->linger, linger))
    fl->linger = linger;
  if (time_before(expires, fl->linger))
    expires = fl->linger;
  if (time_before(fl->expires, fl->lastuse + expires))
    fl->expires = fl->lastuse + expires;
  return 0;
}

ip6_flowlabel *fl_create(net *n, sock *sk, in6_flowlabel_req *freq, char __user *optval, int optlen, int *err_p) {
  int olen = optlen - static_cast<int>(CMSG_ALIGN(sizeof(*freq)));
  int err = -EINVAL;
  if (olen > static_cast<int>(MAX_LABEL_OPTLEN))
    goto done;
  err = -ENOMEM;
  ip6_flowlabel *fl;
  fl = static_cast<ip6_flowlabel *>(kzalloc(sizeof(*fl), GFP_KERNEL));
  if (!fl)
    goto done;
  if (olen > 0) {
    int tot_len = static_cast<int>(sizeof(ipv6_txoptions)) + olen;
    auto *opt = static_cast<ipv6_txoptions *>(kmalloc(static_cast<size_t>(tot_len), GFP_KERNEL));
    fl->opt = opt;
    if (!opt)
      goto bad;
    memset(opt, 0, sizeof(*opt));
    refcount_set(&opt->refcnt, 1);
    opt->tot_len = tot_len;
    err = -EFAULT;
    if (copy_from_user(opt + 1, optval + CMSG_ALIGN(sizeof(*freq)), static_cast<unsigned long>(olen)))
      goto bad;
    msghdr msg = {};
    msg.msg_control = opt + 1;
    msg.msg_controllen = static_cast<size_t>(olen);
    flowi6 flowi = {};
    ipcm6_cookie ipc6 = {};
    ipc6.hlimit = -1;
    ipc6.tclass = -1;
    ipc6.dontfrag = -1;
    ipc6.opt = opt;
    sockcm_cookie sockc = {};
    err = ip6_datagram_send_ctl(n, sk, &msg, &flowi, &ipc6, &sockc);
    if (err)
      goto bad;
    // A label carries only headers that precede fragmentation.
    err = -EINVAL;
    if (opt->opt_flen)
      goto bad;
    if (opt->opt_nflen == 0) {
      kfree(opt);
      fl->opt = nullptr;
    }
  }
  fl->fl_net = n;
  fl->expires = jiffies;
  err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
  if (err)
    goto bad;
  fl->share = freq->flr_share;
  err = -EINVAL;
  {
    int addr_type = ipv6_addr_type(&freq->flr_dst);
    if ((addr_type & IPV6_ADDR_MAPPED) || addr_type == IPV6_ADDR_ANY)
      goto bad;
  }
  fl->dst = freq->flr_dst;
  atomic_set(&fl->users, 1);
  switch (fl->share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
      break;
    case IPV6_FL_S_PROCESS:
      fl->owner.pid = get_task_pid(current, PIDTYPE_PID);
      break;
    case IPV6_FL_S_USER:
      fl->owner.uid = current_euid();
      break;
    default:
      goto bad;
  }
  return fl;
bad:
  kfree(fl->opt);
  kfree(fl);
done:
  *err_p = err;
  return nullptr;
}

// Whether the socket may reserve another label.
int mem_check(sock *sk) {
  ipv6_pinfo *np = inet6_sk(sk);
  int room = FL_MAX_SIZE - atomic_read(&fl_size);
  if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
    return 0;
  int count = 0;
  {
    rcu_read_guard rcu;
    for (ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next))
      count++;
  }
  if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4) &&
                    !capable(CAP_NET_ADMIN)))
    return -ENOBUFS;
  return 0;
}

void fl_link(ipv6_pinfo *np, ipv6_fl_socklist *sfl, ip6_flowlabel *fl) {
  sk_fl_lock_guard lock;
  sfl->fl = fl;
  sfl->next = np->ipv6_fl_list;
  rcu_assign_pointer(np->ipv6_fl_list, sfl);
}

void sfl_free_rcu(rcu_head *head) { kfree(container_of(head, ipv6_fl_socklist, rcu)); }

// Whether fl1 (held) may be shared by the request that built fl.
int share_check(const ip6_flowlabel *fl1, const ip6_flowlabel *fl, int flags) {
  if (flags & IPV6_FL_F_EXCL)
    return -EEXIST;
  if (fl1->share == IPV6_FL_S_EXCL || fl1->share != fl->share ||
      (fl1->share == IPV6_FL_S_PROCESS && fl1->owner.pid != fl->owner.pid) ||
      (fl1->share == IPV6_FL_S_USER && fl1->owner.uid != fl->owner.uid))
    return -EPERM;
  return 0;
}

int flowlabel_get(sock *sk, in6_flowlabel_req *freq, char __user *optval, int optlen) {
  net *n = sock_net(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  if (freq->flr_flags & IPV6_FL_F_REFLECT) {
    if (n->ipv6.sysctl.flowlabel_consistency) {
      if (net_ratelimit())
        pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
      return -EPERM;
    }
    if (sk->protocol != IPPROTO_TCP)
      return -ENOPROTOOPT;
    np->repflow = 1;
    return 0;
  }
  if (freq->flr_label & ~IPV6_FLOWLABEL_MASK)
    return -EINVAL;
  if (n->ipv6.sysctl.flowlabel_state_ranges && (freq->flr_label & IPV6_FLOWLABEL_STATELESS_FLAG))
    return -ERANGE;
  int err;
  ip6_flowlabel *fl = fl_create(n, sk, freq, optval, optlen, &err);
  if (!fl)
    return err;
  auto *sfl1 = static_cast<ipv6_fl_socklist *>(kmalloc(sizeof(ipv6_fl_socklist), GFP_KERNEL));
  ip6_flowlabel *fl1 = nullptr;
  if (freq->flr_label) {
    {
      rcu_read_guard rcu;
      bh_guard bh;
      for (ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
        if (sfl->fl->label != freq->flr_label)
          continue;
        if (freq->flr_flags & IPV6_FL_F_EXCL) {
          err = -EEXIST;
          goto done;
        }
        fl1 = sfl->fl;
        if (!atomic_inc_not_zero(&fl1->users))
          fl1 = nullptr;
        break;
      }
    }
    if (!fl1)
      fl1 = fl_lookup(n, freq->flr_label);
  }
  for (;;) {
    if (fl1) {
      err = share_check(fl1, fl, freq->flr_flags);
      if (!err && !sfl1)
        err = -ENOMEM;
      if (err) {
        fl_release(fl1);
        goto done;
      }
      {
        fl_lock_guard lock;
        if (fl->linger > fl1->linger)
          fl1->linger = fl->linger;
        if (time_after(fl->expires, fl1->expires))
          fl1->expires = fl->expires;
      }
      fl_link(np, sfl1, fl1);
      fl_free(fl);
      return 0;
    }
    err = -ENOENT;
    if (!(freq->flr_flags & IPV6_FL_F_CREATE))
      goto done;
    err = -ENOMEM;
    if (!sfl1)
      goto done;
    err = mem_check(sk);
    if (err)
      goto done;
    fl1 = fl_intern(n, fl, freq->flr_label);
    if (!fl1)
      break;
  }
  if (!freq->flr_label) {
    auto *ureq = reinterpret_cast<in6_flowlabel_req __user *>(optval);
    (void)copy_to_user(&ureq->flr_label, &fl->label, sizeof(fl->label));  // a fault here is the caller's
  }
  fl_link(np, sfl1, fl);
  return 0;
done:
  fl_free(fl);
  kfree(sfl1);
  return err;
}

}  // namespace

// ---- Socket calls ---------------------------------------------------------------------------------------

ip6_flowlabel *fl6_sock_lookup(sock *sk, __be32 label) {
  ipv6_pinfo *np = inet6_sk(sk);
  label &= IPV6_FLOWLABEL_MASK;
  rcu_read_guard rcu;
  bh_guard bh;
  for (ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
    ip6_flowlabel *fl = sfl->fl;
    if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
      fl->lastuse = jiffies;
      return fl;
    }
  }
  return nullptr;
}

void fl6_sock_release(ip6_flowlabel *fl) {
  if (fl)
    atomic_dec(&fl->users);
}

ipv6_txoptions *fl6_options(ip6_flowlabel *fl) { return fl->opt; }

ipv6_txoptions *fl6_merge_options(ipv6_txoptions *opt_space, ip6_flowlabel *fl, ipv6_txoptions *fopt) {
  ipv6_txoptions *fl_opt = fl->opt;
  if (!fopt || fopt->opt_flen == 0)
    return fl_opt;
  if (fl_opt) {
    opt_space->hopopt = fl_opt->hopopt;
    opt_space->dst0opt = fl_opt->dst0opt;
    opt_space->srcrt = fl_opt->srcrt;
    opt_space->opt_nflen = fl_opt->opt_nflen;
  } else {
    if (fopt->opt_nflen == 0)
      return fopt;
    opt_space->hopopt = nullptr;
    opt_space->dst0opt = nullptr;
    opt_space->srcrt = nullptr;
    opt_space->opt_nflen = 0;
  }
  opt_space->dst1opt = fopt->dst1opt;
  opt_space->opt_flen = fopt->opt_flen;
  opt_space->tot_len = fopt->tot_len;
  return opt_space;
}

void fl6_free_socklist(sock *sk) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (!np || !np->ipv6_fl_list)
    return;
  for (;;) {
    ipv6_fl_socklist *sfl;
    {
      sk_fl_lock_guard lock;
      sfl = np->ipv6_fl_list;
      if (!sfl)
        return;
      np->ipv6_fl_list = sfl->next;
    }
    fl_release(sfl->fl);
    call_rcu(&sfl->rcu, sfl_free_rcu);
  }
}

int ipv6_flowlabel_opt_get(sock *sk, in6_flowlabel_req *freq, int flags) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (flags & IPV6_FL_F_REMOTE) {
    freq->flr_label = np->rcv_flowinfo & IPV6_FLOWLABEL_MASK;
    return 0;
  }
  if (np->repflow) {
    freq->flr_label = np->flow_label;
    return 0;
  }
  rcu_read_guard rcu;
  bh_guard bh;
  for (ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
    ip6_flowlabel *fl = sfl->fl;
    if (fl->label != (np->flow_label & IPV6_FLOWLABEL_MASK))
      continue;
    spin_lock(&ip6_fl_lock);
    freq->flr_label = fl->label;
    freq->flr_dst = fl->dst;
    freq->flr_share = fl->share;
    freq->flr_expires = static_cast<u16>(static_cast<long>(fl->expires - jiffies) / static_cast<long>(HZ));
    freq->flr_linger = static_cast<u16>(fl->linger / HZ);
    spin_unlock(&ip6_fl_lock);
    return 0;
  }
  return -ENOENT;
}

int ipv6_flowlabel_opt(sock *sk, char __user *optval, int optlen) {
  ipv6_pinfo *np = inet6_sk(sk);
  in6_flowlabel_req freq;
  if (optlen < static_cast<int>(sizeof(freq)))
    return -EINVAL;
  if (copy_from_user(&freq, optval, sizeof(freq)))
    return -EFAULT;
  switch (freq.flr_action) {
    case IPV6_FL_A_PUT: {
      if (freq.flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->protocol != IPPROTO_TCP)
          return -ENOPROTOOPT;
        if (!np->repflow)
          return -ESRCH;
        np->flow_label = 0;
        np->repflow = 0;
        return 0;
      }
      ipv6_fl_socklist *found = nullptr;
      {
        sk_fl_lock_guard lock;
        for (ipv6_fl_socklist **sflp = &np->ipv6_fl_list, *sfl; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
          if (sfl->fl->label != freq.flr_label)
            continue;
          if (freq.flr_label == (np->flow_label & IPV6_FLOWLABEL_MASK))
            np->flow_label &= ~IPV6_FLOWLABEL_MASK;
          rcu_assign_pointer(*sflp, sfl->next);
          found = sfl;
          break;
        }
      }
      if (!found)
        return -ESRCH;
      fl_release(found->fl);
      call_rcu(&found->rcu, sfl_free_rcu);
      return 0;
    }
    case IPV6_FL_A_RENEW: {
      {
        rcu_read_guard rcu;
        bh_guard bh;
        for (ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next))
          if (sfl->fl->label == freq.flr_label)
            return fl6_renew(sfl->fl, freq.flr_linger, freq.flr_expires);
      }
      if (freq.flr_share == IPV6_FL_S_NONE && capable(CAP_NET_ADMIN)) {
        if (ip6_flowlabel *fl = fl_lookup(sock_net(sk), freq.flr_label)) {
          int err = fl6_renew(fl, freq.flr_linger, freq.flr_expires);
          fl_release(fl);
          return err;
        }
      }
      return -ESRCH;
    }
    case IPV6_FL_A_GET:
      return flowlabel_get(sk, &freq, optval, optlen);
    default:
      return -EINVAL;
  }
}

// ---- /proc/net/ip6_flowlabel --------------------------------------------------------------------------

namespace {

int ip6fl_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
  pid_namespace *pid_ns = task_active_pid_ns(current);
  user_namespace *user_ns = current_user_ns();
  rcu_read_guard rcu;
  bh_guard bh;
  for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
    for (ip6_flowlabel *fl = rcu_dereference(fl_ht[i]); fl; fl = rcu_dereference(fl->next)) {
      if (fl->fl_net != n)
        continue;
      int owner = 0;
      if (fl->share == IPV6_FL_S_PROCESS)
        owner = pid_nr_ns(fl->owner.pid, pid_ns);
      else if (fl->share == IPV6_FL_S_USER)
        owner = static_cast<int>(from_kuid_munged(user_ns, fl->owner.uid));
      seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", be32_to_cpu(fl->label), fl->share, owner,
                 atomic_read(&fl->users), static_cast<long>(fl->linger / HZ),
                 static_cast<long>(fl->expires - jiffies) / static_cast<long>(HZ), &fl->dst,
                 fl->opt ? fl->opt->opt_nflen : 0);
    }
  }
  return 0;
}

int ip6fl_seq_open(inode *ino, file *f) { return single_open_net(ino, f, ip6fl_seq_show); }

const file_operations ip6fl_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6fl_seq_open,
    .release = single_release_net,
};

int ip6_flowlabel_proc_init(net *n) {
  return proc_create("ip6_flowlabel", 0444, n->proc_net, &ip6fl_seq_fops) ? 0 : -ENOMEM;
}

void ip6_flowlabel_net_exit(net *n) {
  ip6_fl_purge(n);
  remove_proc_entry("ip6_flowlabel", n->proc_net);
}

pernet_operations ip6_flowlabel_net_ops = {
    .list = {}, .init = ip6_flowlabel_proc_init, .exit = ip6_flowlabel_net_exit, .exit_batch = nullptr,
    .id = nullptr, .size = 0,
};

}  // namespace

int ip6_flowlabel_init() { return register_pernet_subsys(&ip6_flowlabel_net_ops); }

void ip6_flowlabel_cleanup() {
  del_timer(&ip6_fl_gc_timer);
  unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

}  // namespace zavik
