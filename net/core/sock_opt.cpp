// Socket-level options (level 0xFFFF) at this processor's numbers: setting
// runs with the socket owned, getting builds a value of up to 12 bytes and
// copies as much of it as the caller asked for.
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/user_namespace.h>
#include <zavik/filter.h>
#include <zavik/netdevice.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/string.h>
#include <zavik/time.h>
#include <zavik/uaccess.h>
#include <zavik/uidgid.h>

namespace zavik {

namespace {

// These functions carry socket options between user memory and the fields and flag bits of a sock.
// Setting goes through one switch: most cases act on an int read up front, while lingering,
// timeouts, filters and programs read their own larger value from the same user pointer. Getting
// fills a zeroed union and leaves through a shared tail that clips the value and writes back its
// length; variable-length answers copy themselves and join that tail at its last step. Device
// binding bypasses both routines' common paths, because its value is a name. Timeouts and linger
// times are kept in ticks and converted at this boundary.
enum : int {
  SO_DEBUG = 1,
  SO_REUSEADDR = 4,
  SO_KEEPALIVE = 8,
  SO_NO_CHECK = 11,
  SO_PRIORITY = 12,
  SO_BSDCOMPAT = 14,
  SO_DONTROUTE = 16,
  SO_PASSCRED = 17,
  SO_PEERCRED = 18,
  SO_BINDTODEVICE = 25,
  SO_ATTACH_FILTER = 26,
  SO_DETACH_FILTER = 27,
  SO_PEERNAME = 28,
  SO_TIMESTAMP = 29,
  SO_SNDBUFFORCE = 31,
  SO_BROADCAST = 32,
  SO_RCVBUFFORCE = 33,
  SO_PASSSEC = 34,
  SO_TIMESTAMPNS = 35,
  SO_MARK = 36,
  SO_TIMESTAMPING = 37,
  SO_RXQ_OVFL = 40,
  SO_WIFI_STATUS = 41,
  SO_PEEK_OFF = 42,
  SO_NOFCS = 43,
  SO_LOCK_FILTER = 44,
  SO_SELECT_ERR_QUEUE = 45,
  SO_BUSY_POLL = 46,
  SO_MAX_PACING_RATE = 47,
  SO_BPF_EXTENSIONS = 48,
  SO_INCOMING_CPU = 49,
  SO_ATTACH_BPF = 50,
  SO_ATTACH_REUSEPORT_CBPF = 51,
  SO_ATTACH_REUSEPORT_EBPF = 52,
  SO_CNX_ADVICE = 53,
  SO_MEMINFO = 55,
  SO_INCOMING_NAPI_ID = 56,
  SO_COOKIE = 57,
  SO_PEERGROUPS = 59,
  SO_ZEROCOPY = 60,
  SO_LINGER = 0x80,
  SO_OOBINLINE = 0x100,
  SO_REUSEPORT = 0x200,
  SO_SNDBUF = 0x1001,
  SO_RCVBUF = 0x1002,
  SO_SNDLOWAT = 0x1003,
  SO_RCVLOWAT = 0x1004,
  SO_SNDTIMEO = 0x1005,
  SO_RCVTIMEO = 0x1006,
  SO_ERROR = 0x1007,
  SO_TYPE = 0x1008,
  SO_ACCEPTCONN = 0x1009,
  SO_PROTOCOL = 0x1028,
  SO_DOMAIN = 0x1029,
};

// Ticks per second for every conversion here, so one tick is 10000 microseconds.
constexpr long HZ_TICKS = 100;
// Stands for "no timeout" in rcvtimeo and sndtimeo, caps lingertime, and supplies the bound that
// keeps seconds times HZ_TICKS from overflowing.
constexpr long INFINITE = MAX_SCHEDULE_TIMEOUT_SOCK;

// Layout exchanged with user space in both directions: any non-zero l_onoff enables lingering, and
// l_linger counts seconds, whereas the socket stores ticks.
struct linger_val {
  s32 l_onoff;
  s32 l_linger;
};

// Converts a user timeval to ticks in *timeo_p. Zero means wait forever, a negative number of
// seconds means do not wait at all, and a failed call leaves the old timeout untouched.
int sock_set_timeout(long *timeo_p, char __user *optval, unsigned int optlen) {
  timeval tv;
  if (optlen < sizeof(tv))
    return -EINVAL;
  if (copy_from_user(&tv, optval, sizeof(tv)))
    return -EFAULT;
  // Checked before the sign of tv_sec, so a malformed microsecond part is refused even with
  // negative seconds.
  if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
    return -EDOM;
  if (tv.tv_sec < 0) {
    // The counter is shared by all callers, so at most about ten of these messages appear however
    // many sockets are involved; the request itself still succeeds.
    static int warned;
    *timeo_p = 0;
    if (warned < 10 && printk_ratelimit()) {
      warned++;
      pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", __func__, current->comm,
              task_pid_nr(current));
    }
    return 0;
  }
  *timeo_p = INFINITE;
  // INFINITE is already stored, so both this return and a tv_sec too large for the next test leave
  // the socket without a timeout.
  if (tv.tv_sec == 0 && tv.tv_usec == 0)
    return 0;
  // The bound leaves room for the product plus a rounded-up fraction of at most 100 ticks.
  // Rounding up keeps a short wait from becoming zero: 1 s and 1 us gives 100 + (1 + 9999) / 10000
  // = 101 ticks.
  if (tv.tv_sec < INFINITE / HZ_TICKS - 1)
    *timeo_p = tv.tv_sec * HZ_TICKS + (tv.tv_usec + (1000000 / HZ_TICKS - 1)) / (1000000 / HZ_TICKS);
  return 0;
}

// Warns when the calling process's name differs from the last one reported, five times in total.
// Both the set and get paths share the counter and the remembered name.
void sock_warn_obsolete_bsdism(const char *name) {
  static int warned;
  static char warncomm[16];
  if (strcmp(warncomm, current->comm) && warned < 5) {
    strcpy(warncomm, current->comm);
    pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
    warned++;
  }
}

// Binds the socket to a named interface, or unbinds it when the name is empty. It takes ownership
// of the socket itself, and only after the user copy and device lookup have succeeded, so a
// failure changes nothing.
int sock_setbindtodevice(struct sock *sk, char __user *optval, int optlen) {
  net *n = sock_net(sk);
  if (!ns_capable(&init_user_ns, CAP_NET_RAW))
    return -EPERM;
  if (optlen < 0)
    return -EINVAL;
  char devname[IFNAMSIZ];
  memset(devname, 0, sizeof(devname));
  // The buffer is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name is always
  // terminated; a longer name is cut, not refused.
  if (optlen > IFNAMSIZ - 1)
    optlen = IFNAMSIZ - 1;
  if (copy_from_user(devname, optval, static_cast<unsigned long>(optlen)))
    return -EFAULT;
  int index = 0;
  // An empty string or an optlen of 0 skips the lookup and keeps index 0, which the getter treats
  // as unbound.
  if (devname[0]) {
    // The device is only dereferenced inside the read section. Its index is copied out, and after
    // the unlock the pointer is merely compared with null.
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(n, devname);
    if (dev)
      index = dev->ifindex;
    rcu_read_unlock();
    if (!dev)
      return -ENODEV;
  }
  sock_lock_guard owner(sk);
  sk->bound_dev_if = index;
  // The cached route was chosen under the previous binding, so it must be dropped for the new one
  // to take effect.
  sk_dst_reset(sk);
  return 0;
}

// Writes both the name and its length, so the caller returns this result directly. An unbound
// socket reports length 0 and leaves optval alone.
int sock_getbindtodevice(struct sock *sk, char __user *optval, int __user *optlen, int len) {
  if (sk->bound_dev_if == 0) {
    len = 0;
    goto zero;
  }
  {
    // A full IFNAMSIZ buffer is required even for a short name, so the copy below cannot overrun
    // it.
    if (len < IFNAMSIZ)
      return -EINVAL;
    char devname[IFNAMSIZ];
    int ret = netdev_get_name(sock_net(sk), devname, sk->bound_dev_if);
    if (ret)
      return ret;
    // The reported length includes the terminator: "eth0" gives 5.
    len = static_cast<int>(strlen(devname)) + 1;
    if (copy_to_user(optval, devname, static_cast<unsigned long>(len)))
      return -EFAULT;
  }
zero:
  if (copy_to_user(optlen, &len, sizeof(int)))
    return -EFAULT;
  return 0;
}

// The attach options take exactly one value of their type: a program
// descriptor or a descriptor number.
template <typename T, typename Attach>
int attach_option(char __user *optval, unsigned int optlen, Attach attach) {
  if (optlen != sizeof(T))
    return -EINVAL;
  T value;
  if (copy_from_user(&value, optval, sizeof(value)))
    return -EFAULT;
  // The callback gets a pointer to a local copy, valid only until it returns.
  return attach(&value);
}

void sock_enable_ts(struct sock *sk) { sock_enable_timestamp(sk, SOCK_TIMESTAMP); }

}  // namespace

// Returns 0 or a negative errno. Once the socket is locked, each case must set ret and break; a
// direct return would skip release_sock.
int sock_setsockopt(socket *sock, int, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  // Handled before the int checks because a name may be shorter than four bytes, and before
  // lock_sock because the helper takes the socket itself.
  if (optname == SO_BINDTODEVICE)
    return sock_setbindtodevice(sk, optval, static_cast<int>(optlen));
  if (optlen < sizeof(int))
    return -EINVAL;
  int val;
  // The first four bytes are read for every remaining option, even those whose value is a
  // structure or is ignored, so an unreadable or shorter buffer fails before any option is
  // considered.
  if (copy_from_user(&val, optval, sizeof(int)))
    return -EFAULT;
  int valbool = val ? 1 : 0;
  int ret = 0;
  lock_sock(sk);
  switch (optname) {
    case SO_DEBUG:
      // Only turning debugging on needs the capability; anyone may turn it off.
      if (val && !capable(CAP_NET_ADMIN))
        ret = -EACCES;
      else
        sock_valbool_flag(sk, SOCK_DBG, valbool);
      break;
    case SO_REUSEADDR:
      sk->reuse = valbool;
      break;
    case SO_REUSEPORT:
      sk->reuseport = valbool;
      break;
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
      // These can be read but not set, and get the same error as an unknown option.
      ret = -ENOPROTOOPT;
      break;
    case SO_DONTROUTE:
      sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
      // A route cached before the flag changed would otherwise still be used.
      sk_dst_reset(sk);
      break;
    case SO_BROADCAST:
      sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
      break;
    case SO_SNDBUF:
    case SO_SNDBUFFORCE: {
      if (optname == SO_SNDBUFFORCE) {
        // The force variant trades the sysctl ceiling for a capability check; the lower limit
        // further down applies to both.
        if (!capable(CAP_NET_ADMIN)) {
          ret = -EPERM;
          break;
        }
      } else if (static_cast<unsigned int>(val) > static_cast<unsigned int>(sysctl_wmem_max)) {
        // The comparison is unsigned, so a negative request such as -1 counts as huge and is cut
        // to the ceiling too.
        val = sysctl_wmem_max;
      }
      sk->userlocks |= SOCK_SNDBUF_LOCK;
      // The stored size is twice the request, so a read after setting 50000 can return 100000.
      // Doubling in unsigned arithmetic avoids signed overflow: 0x40000000 becomes 0x80000000,
      // negative as an int, and falls back to the minimum.
      int doubled = static_cast<int>(static_cast<unsigned int>(val) * 2);
      sk->sndbuf = doubled > SOCK_MIN_SNDBUF ? doubled : SOCK_MIN_SNDBUF;
      // Writers blocked on the old limit may now have room.
      sk->write_space(sk);
      break;
    }
    case SO_RCVBUF:
    case SO_RCVBUFFORCE: {
      if (optname == SO_RCVBUFFORCE) {
        if (!capable(CAP_NET_ADMIN)) {
          ret = -EPERM;
          break;
        }
      } else if (static_cast<unsigned int>(val) > static_cast<unsigned int>(sysctl_rmem_max)) {
        val = sysctl_rmem_max;
      }
      sk->userlocks |= SOCK_RCVBUF_LOCK;
      // Doubled and floored in the same way as the send buffer.
      int doubled = static_cast<int>(static_cast<unsigned int>(val) * 2);
      sk->rcvbuf = doubled > SOCK_MIN_RCVBUF ? doubled : SOCK_MIN_RCVBUF;
      break;
    }
    case SO_KEEPALIVE:
      // The protocol hook is optional; the flag is recorded with or without it.
      if (sk->prot->keepalive)
        sk->prot->keepalive(sk, valbool);
      sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
      break;
    case SO_OOBINLINE:
      sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
      break;
    case SO_NO_CHECK:
      sk->no_check_tx = valbool;
      break;
    case SO_PRIORITY:
      // Priorities 0 to 6 are open to everyone. The unsigned cast puts negative values above 6, so
      // they need the capability as well.
      if ((static_cast<unsigned int>(val) <= 6) || ns_capable(&init_user_ns, CAP_NET_ADMIN))
        sk->priority = static_cast<u32>(val);
      else
        ret = -EPERM;
      break;
    case SO_LINGER: {
      // The entry check guaranteed only four bytes, so the full structure size is tested again
      // before it is read.
      if (optlen < sizeof(linger_val)) {
        ret = -EINVAL;
        break;
      }
      linger_val ling;
      if (copy_from_user(&ling, optval, sizeof(ling))) {
        ret = -EFAULT;
        break;
      }
      if (!ling.l_onoff) {
        sock_reset_flag(sk, SOCK_LINGER);
      } else {
        // Seconds are taken as unsigned, so a negative value turns into a very long linger and
        // never a negative one. An ordinary 5 is stored as 500 ticks.
        if (static_cast<unsigned int>(ling.l_linger) >= INFINITE / HZ_TICKS)
          sk->lingertime = static_cast<unsigned long>(INFINITE);
        else
          sk->lingertime = static_cast<unsigned int>(ling.l_linger) * HZ_TICKS;
        sock_set_flag(sk, SOCK_LINGER);
      }
      break;
    }
    case SO_BSDCOMPAT:
      sock_warn_obsolete_bsdism("setsockopt");
      break;
    case SO_PASSCRED:
      if (valbool)
        __set_bit(SOCK_PASSCRED, &sock->flags);
      else
        __clear_bit(SOCK_PASSCRED, &sock->flags);
      break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
      if (valbool) {
        // SOCK_RCVTSTAMP is on for either option and SOCK_RCVTSTAMPNS selects the nanosecond form,
        // so the option set last wins.
        if (optname == SO_TIMESTAMP)
          sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        else
          sock_set_flag(sk, SOCK_RCVTSTAMPNS);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_enable_ts(sk);
      } else {
        // Switching off either option clears both flags, whichever one had been enabled.
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
      }
      break;
    case SO_TIMESTAMPING:
      if (static_cast<unsigned int>(val) & ~SOF_TIMESTAMPING_MASK) {
        ret = -EINVAL;
        break;
      }
      // The key restarts only when OPT_ID goes from off to on; repeating the option on a socket
      // that has it keeps the numbering running.
      if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        if (sk->protocol == IPPROTO_TCP && sk->type == SOCK_STREAM) {
          // The one-bit masks test for two states at once. A closed or listening TCP socket has no
          // byte stream to number, so it is refused.
          if ((1 << sk->state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))) {
            ret = -EINVAL;
            break;
          }
          // Keys count from the oldest unacknowledged byte.
          sk->tskey = tcp_sk(sk)->snd_una;
        } else {
          sk->tskey = 0;
        }
      }
      if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY)) {
        ret = -EINVAL;
        break;
      }
      // The whole set is replaced, so flags absent from val are switched off.
      sk->tsflags = static_cast<u16>(val);
      if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
      else
        sock_disable_timestamp(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
      break;
    case SO_RCVLOWAT:
      // A negative mark means as large as possible, and zero is raised to 1 on the next line, so
      // rcvlowat is always at least 1.
      if (val < 0)
        val = 0x7fffffff;
      sk->rcvlowat = val ? val : 1;
      break;
    case SO_RCVTIMEO:
      // The helper checks optlen again, since a timeval is larger than the int already verified.
      ret = sock_set_timeout(&sk->rcvtimeo, optval, optlen);
      break;
    case SO_SNDTIMEO:
      ret = sock_set_timeout(&sk->sndtimeo, optval, optlen);
      break;
    case SO_ATTACH_FILTER:
      ret = attach_option<sock_fprog>(optval, optlen, [&](const sock_fprog *p) { return sk_attach_filter(p, sk); });
      break;
    case SO_ATTACH_BPF:
      ret = attach_option<u32>(optval, optlen, [&](const u32 *fd) { return sk_attach_bpf(*fd, sk); });
      break;
    case SO_ATTACH_REUSEPORT_CBPF:
      ret = attach_option<sock_fprog>(optval, optlen,
                                      [&](const sock_fprog *p) { return sk_reuseport_attach_filter(p, sk); });
      break;
    case SO_ATTACH_REUSEPORT_EBPF:
      ret = attach_option<u32>(optval, optlen, [&](const u32 *fd) { return sk_reuseport_attach_bpf(*fd, sk); });
      break;
    case SO_DETACH_FILTER:
      ret = sk_detach_filter(sk);
      break;
    case SO_LOCK_FILTER:
      // The lock is one-way: once set, a request to clear it fails, while setting it again is
      // harmless.
      if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
        ret = -EPERM;
      else
        sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
      break;
    case SO_PASSSEC:
      if (valbool)
        __set_bit(SOCK_PASSSEC, &sock->flags);
      else
        __clear_bit(SOCK_PASSSEC, &sock->flags);
      break;
    case SO_MARK:
      if (!ns_capable(&init_user_ns, CAP_NET_ADMIN))
        ret = -EPERM;
      else
        sk->mark = static_cast<u32>(val);
      break;
    case SO_RXQ_OVFL:
      sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
      break;
    case SO_WIFI_STATUS:
      sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
      break;
    case SO_PEEK_OFF:
      if (sock->ops->set_peek_off)
        ret = sock->ops->set_peek_off(sk, val);
      else
        ret = -EOPNOTSUPP;
      break;
    case SO_NOFCS:
      sock_valbool_flag(sk, SOCK_NOFCS, valbool);
      break;
    case SO_SELECT_ERR_QUEUE:
      sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
      break;
    case SO_BUSY_POLL:
      // Raising the value needs the capability, lowering it does not. A negative val compares as
      // huge, so an unprivileged caller gets -EPERM and a privileged one -EINVAL.
      if (static_cast<unsigned int>(val) > sk->ll_usec && !capable(CAP_NET_ADMIN)) {
        ret = -EPERM;
      } else if (val < 0) {
        ret = -EINVAL;
      } else {
        sk->ll_usec = static_cast<unsigned int>(val);
      }
      break;
    case SO_MAX_PACING_RATE:
      // A val of -1 equals ~0u, the largest rate, and does not switch pacing on; any other value
      // moves pacing_status from 0 to 1.
      if (static_cast<u32>(val) != ~0u && sk->pacing_status == 0)
        sk->pacing_status = 1;
      sk->max_pacing_rate = static_cast<u32>(val);
      // The current rate is lowered at once if it exceeds the new maximum, but is never raised
      // here.
      if (sk->pacing_rate > sk->max_pacing_rate)
        sk->pacing_rate = sk->max_pacing_rate;
      break;
    case SO_INCOMING_CPU:
      sk->incoming_cpu = val;
      break;
    case SO_CNX_ADVICE:
      // Other advice values, and a socket whose hash is still zero, succeed without effect. Zero
      // reads as "no hash" here, which is why the loop below draws again on zero.
      if (val == 1 && sk->txhash) {
        // A new non-zero transmit hash moves the flow; the route layer has
        // no negative advice to ask for yet.
        u32 h;
        do
          h = prandom_u32();
        while (!h);
        sk->txhash = h;
      }
      break;
    case SO_ZEROCOPY:
      // The order of the tests decides the error: family and protocol first, then state, then
      // value. The flag can only change while the TCP socket is closed.
      if (sk->family != AF_INET && sk->family != AF_INET6) {
        ret = -ENOTSUPP;
      } else if (sk->protocol != IPPROTO_TCP) {
        ret = -ENOTSUPP;
      } else if (sk->state != TCP_CLOSE) {
        ret = -EBUSY;
      } else if (val < 0 || val > 1) {
        ret = -EINVAL;
      } else {
        sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
      }
      break;
    default:
      ret = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return ret;
}

// Fills nine counters, so mem must hold at least nine u32. The positions are what user space sees
// through SO_MEMINFO and must not be reordered. Each is read separately, so together they are not
// one consistent snapshot.
void sk_get_meminfo(const struct sock *sk, u32 *mem) {
  mem[0] = static_cast<u32>(atomic_read(&sk->rmem_alloc));
  mem[1] = static_cast<u32>(sk->rcvbuf);
  mem[2] = static_cast<u32>(sk_wmem_alloc_get(sk));
  mem[3] = static_cast<u32>(sk->sndbuf);
  mem[4] = static_cast<u32>(sk->forward_alloc);
  mem[5] = static_cast<u32>(sk->wmem_queued);
  mem[6] = static_cast<u32>(atomic_read(&sk->omem_alloc));
  mem[7] = static_cast<u32>(sk->backlog_len);
  mem[8] = static_cast<u32>(atomic_read(&sk->drops));
}

// Takes no socket lock of its own, so values are read as they stand at that moment. On entry
// *optlen is the caller's buffer size; on success it becomes the length reported.
int sock_getsockopt(socket *sock, int, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  union {
    int val;
    u64 val64;
    linger_val ling;
    timeval tm;
    sock_peer_ids cred;
    u32 meminfo[9];
  } v;
  int len;
  if (copy_from_user(&len, optlen, sizeof(int)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  // Clearing the whole union keeps stack contents from reaching user space and gives the answer
  // for cases that assign nothing, such as SO_BSDCOMPAT or an infinite timeout.
  memset(&v, 0, sizeof(v));
  // Size of the value for the shared tail; a case that fills a member other than an int must
  // change it.
  int lv = sizeof(int);
  switch (optname) {
    case SO_DEBUG:
      v.val = sock_flag(sk, SOCK_DBG);
      break;
    case SO_DONTROUTE:
      v.val = sock_flag(sk, SOCK_LOCALROUTE);
      break;
    case SO_BROADCAST:
      v.val = sock_flag(sk, SOCK_BROADCAST);
      break;
    case SO_SNDBUF:
      v.val = sk->sndbuf;
      break;
    case SO_RCVBUF:
      v.val = sk->rcvbuf;
      break;
    case SO_REUSEADDR:
      v.val = sk->reuse;
      break;
    case SO_REUSEPORT:
      v.val = sk->reuseport;
      break;
    case SO_KEEPALIVE:
      v.val = sock_flag(sk, SOCK_KEEPOPEN);
      break;
    case SO_TYPE:
      v.val = static_cast<int>(sk->type);
      break;
    case SO_PROTOCOL:
      v.val = static_cast<int>(sk->protocol);
      break;
    case SO_DOMAIN:
      v.val = sk->family;
      break;
    case SO_ERROR:
      // Reading consumes the error: sock_error returns it negated and clears it. Only if there was
      // none is err_soft taken and zeroed in one atomic step.
      v.val = -sock_error(sk);
      if (v.val == 0)
        v.val = __atomic_exchange_n(&sk->err_soft, 0, __ATOMIC_RELAXED);
      break;
    case SO_OOBINLINE:
      v.val = sock_flag(sk, SOCK_URGINLINE);
      break;
    case SO_NO_CHECK:
      v.val = sk->no_check_tx;
      break;
    case SO_PRIORITY:
      v.val = static_cast<int>(sk->priority);
      break;
    case SO_LINGER:
      lv = sizeof(v.ling);
      v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
      // Ticks go back to seconds, so 500 reads as 5. The stored time is reported even when l_onoff
      // is 0.
      v.ling.l_linger = static_cast<s32>(sk->lingertime / HZ_TICKS);
      break;
    case SO_BSDCOMPAT:
      sock_warn_obsolete_bsdism("getsockopt");
      break;
    case SO_TIMESTAMP:
      // Exactly one of the two timestamp options reads as 1 while timestamps are enabled, matching
      // the flag pair kept by the setter.
      v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
      break;
    case SO_TIMESTAMPNS:
      v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
      break;
    case SO_TIMESTAMPING:
      v.val = sk->tsflags;
      break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
      long t = optname == SO_RCVTIMEO ? sk->rcvtimeo : sk->sndtimeo;
      lv = sizeof(timeval);
      // INFINITE is returned as a zero timeval, the same value that sets it. Otherwise 250 ticks
      // give 2 s and (50 * 1000000) / 100 = 500000 us.
      if (t != INFINITE) {
        v.tm.tv_sec = static_cast<s32>(t / HZ_TICKS);
        v.tm.tv_usec = static_cast<s32>(((t % HZ_TICKS) * 1000000) / HZ_TICKS);
      }
      break;
    }
    case SO_RCVLOWAT:
      v.val = sk->rcvlowat;
      break;
    case SO_SNDLOWAT:
      // A constant: the setter has no case for this option and rejects it.
      v.val = 1;
      break;
    case SO_PASSCRED:
      v.val = test_bit(SOCK_PASSCRED, &sock->flags);
      break;
    case SO_PEERCRED: {
      lv = sizeof(sock_peer_ids);
      // The pid and ids are translated into the caller's namespaces. Without recorded peer
      // credentials the pid can be 0 and both ids stay at ~0u.
      v.cred.pid = sk->peer_pid ? pid_vnr(sk->peer_pid) : 0;
      v.cred.uid = v.cred.gid = ~0u;
      if (sk->peer_cred) {
        v.cred.uid = from_kuid_munged(current_user_ns(), sk->peer_cred->euid);
        v.cred.gid = from_kgid_munged(current_user_ns(), sk->peer_cred->egid);
      }
      if (len > lv)
        len = lv;
      if (copy_to_user(optval, &v.cred, static_cast<unsigned long>(len)))
        return -EFAULT;
      goto lenout;
    }
    case SO_PEERGROUPS: {
      if (!sk->peer_cred)
        return -ENODATA;
      const group_info *gi = sk->peer_cred->group_info;
      int n = gi ? gi->ngroups : 0;
      // A short buffer gets the needed size along with -ERANGE so the caller can retry: three
      // groups with len 8 write back 12.
      if (len < static_cast<int>(sizeof(u32)) * n) {
        len = static_cast<int>(sizeof(u32)) * n;
        if (copy_to_user(optlen, &len, sizeof(int)))
          return -EFAULT;
        return -ERANGE;
      }
      // Each id is translated and copied singly, so a fault part way leaves the earlier ones
      // already written.
      for (int i = 0; i < n; i++) {
        u32 g = from_kgid_munged(current_user_ns(), gi->gid[i]);
        if (copy_to_user(static_cast<u32 __user *>(static_cast<void __user *>(optval)) + i, &g, sizeof(g)))
          return -EFAULT;
      }
      len = static_cast<int>(sizeof(u32)) * n;
      goto lenout;
    }
    case SO_PEERNAME: {
      sockaddr_storage address;
      int alen = 0;
      if (sock->ops->getname(sock, reinterpret_cast<sockaddr *>(&address), &alen, 2) < 0)
        return -ENOTCONN;
      // A length beyond the address is refused, which keeps the copy within the bytes getname
      // reported; a shorter one truncates the address.
      if (alen < len)
        return -EINVAL;
      if (copy_to_user(optval, &address, static_cast<unsigned long>(len)))
        return -EFAULT;
      goto lenout;
    }
    case SO_ACCEPTCONN:
      v.val = sk->state == TCP_LISTEN;
      break;
    case SO_PASSSEC:
      v.val = test_bit(SOCK_PASSSEC, &sock->flags);
      break;
    case SO_MARK:
      v.val = static_cast<int>(sk->mark);
      break;
    case SO_RXQ_OVFL:
      v.val = sock_flag(sk, SOCK_RXQ_OVFL);
      break;
    case SO_WIFI_STATUS:
      v.val = sock_flag(sk, SOCK_WIFI_STATUS);
      break;
    case SO_PEEK_OFF:
      // Mirrors the setter: without the hook the option is unsupported, not zero.
      if (!sock->ops->set_peek_off)
        return -EOPNOTSUPP;
      v.val = sk->peek_off;
      break;
    case SO_NOFCS:
      v.val = sock_flag(sk, SOCK_NOFCS);
      break;
    case SO_BINDTODEVICE:
      return sock_getbindtodevice(sk, optval, optlen, len);
    case SO_ATTACH_FILTER: {
      // The filter goes straight to optval, and the returned count, not a size clipped against lv,
      // is what the caller sees as length.
      int n = sk_get_filter(sk, reinterpret_cast<sock_filter __user *>(optval), static_cast<unsigned int>(len));
      if (n < 0)
        return n;
      len = n;
      goto lenout;
    }
    case SO_LOCK_FILTER:
      v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
      break;
    case SO_BPF_EXTENSIONS:
      v.val = SKF_AD_MAX;
      break;
    case SO_SELECT_ERR_QUEUE:
      v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
      break;
    case SO_BUSY_POLL:
      v.val = static_cast<int>(sk->ll_usec);
      break;
    case SO_MAX_PACING_RATE:
      v.val = static_cast<int>(sk->max_pacing_rate);
      break;
    case SO_INCOMING_CPU:
      v.val = sk->incoming_cpu;
      break;
    case SO_MEMINFO:
      sk_get_meminfo(sk, v.meminfo);
      // At most 36 bytes are copied; a smaller buffer receives the leading counters only.
      if (len > static_cast<int>(sizeof(v.meminfo)))
        len = sizeof(v.meminfo);
      if (copy_to_user(optval, v.meminfo, static_cast<unsigned long>(len)))
        return -EFAULT;
      goto lenout;
    case SO_INCOMING_NAPI_ID:
      // Ids below 2 are reported as 0, meaning none.
      v.val = sk->napi_id >= 2 ? static_cast<int>(sk->napi_id) : 0;
      break;
    case SO_COOKIE:
      lv = sizeof(u64);
      // Unlike the other fixed-size values, a cookie is never truncated, since part of it would
      // not identify the socket.
      if (len < lv)
        return -EINVAL;
      v.val64 = sock_gen_cookie(sk);
      break;
    case SO_ZEROCOPY:
      v.val = sock_flag(sk, SOCK_ZEROCOPY);
      break;
    default:
      return -ENOPROTOOPT;
  }
  // Short buffers get a truncated value and long ones are trimmed to lv, so the copy never runs
  // past the member that was filled.
  if (len > lv)
    len = lv;
  if (copy_to_user(optval, &v, static_cast<unsigned long>(len)))
    return -EFAULT;
lenout:
  // Reached by the self-copying cases too, which must have set len to the length they want
  // reported.
  if (copy_to_user(optlen, &len, sizeof(int)))
    return -EFAULT;
  return 0;
}

}  // namespace zavik
