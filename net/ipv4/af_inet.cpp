// The PF_INET socket family: the switch from (type, protocol) to a protocol
// and its operations, socket creation, the family-level socket calls shared
// by TCP, UDP, raw and ping sockets, and the ioctl dispatch.
#include <net/arp.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip6_datagram.h>
#include <net/ip.h>
#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/inetdevice.h>
#include <zavik/list.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>
#include <zavik/wait.h>

#include "af_inet.h"

namespace zavik {

namespace {

// The family's socket switch.
inet_protosw_table inetsw = {.types = {}, .family = AF_INET, .name = "IPv4"};

inline constexpr unsigned int SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907, SIOCRTMSG = 0x890D, SIOCSIFPFLAGS = 0x8934,
                              SIOCGIFPFLAGS = 0x8935;

// Turns a state number into a one-bit mask, so that one AND tests a socket against several states.
// State 2 gives 4 and state 3 gives 8, so the mask 12 matches either. The state must stay below
// the bit width of unsigned int, or the shift is undefined.
constexpr unsigned int state_bit(u8 state) { return 1u << state; }

}  // namespace

// The table's result is dropped, so a caller cannot learn from this call whether the entry was
// taken.
void inet_register_protosw(inet_protosw *p) { (void)inet_protosw_table_add(&inetsw, p); }

void inet_unregister_protosw(inet_protosw *p) { inet_protosw_table_del(&inetsw, p); }

// The switch picks the operations, sk_alloc makes the sock, and inet_create_finish hashes and
// initialises it. A failure before the sock exists has nothing to undo; a later one is cleaned up
// in inet_create_finish.
int inet_create(net *n, socket *sock, int protocol, int kern) {
  sock->state = SS_UNCONNECTED;
  proto *answer_prot;
  u8 answer_flags;
  // protocol goes in by address, and everything below uses the value the switch leaves in it,
  // which need not be the one the caller asked for.
  int err = inet_protosw_table_pick(&inetsw, sock, &protocol, kern, &answer_prot, &answer_flags);
  if (err)
    return err;
  WARN_ON(!answer_prot->slab);

  struct sock *sk = sk_alloc(n, AF_INET, GFP_KERNEL, answer_prot, kern);
  if (!sk)
    return -ENOBUFS;
  inet_sock *inet = inet_sk(sk);
  if (answer_flags & INET_PROTOSW_REUSE)
    sk->reuse = 1;
  inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
  inet->nodefrag = 0;
  // A raw socket has no port, so its protocol number takes that place in sk->num. A nonzero num
  // makes inet_create_finish hash the socket at once and keeps inet_autobind from asking for a
  // port.
  if (sock->type == SOCK_RAW) {
    sk->num = static_cast<u16>(protocol);
    // With hdrincl the sender's data already begins with the IP header. inet_sk_connected_flow
    // also looks at this flag and then allows a source address that is not local.
    if (protocol == 255)
      inet->hdrincl = 1;
  }
  inet->pmtudisc = n->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
  inet->inet_id = 0;
  // Fills in the generic defaults, so the family's own destructor and protocol settings go in
  // after it and are not overwritten.
  sock_init_data(sock, sk);
  sk->destruct = inet_sock_destruct;
  sk->protocol = static_cast<u8>(protocol);
  sk->backlog_rcv = sk->prot->backlog_rcv;
  // -1 means that the user has chosen no unicast TTL, so a default is used when sending. Multicast
  // starts at 1, which keeps it from being forwarded beyond the local network.
  inet->uc_ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_all = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;
  inet->cork.base.tos = -1;
  return inet_create_finish(sk);
}

// Runs the protocol's optional hash and init hooks. When either fails, the sock has already been
// released on return, so the caller must pass the error on and leave sk alone.
int inet_create_finish(struct sock *sk) {
  if (sk->num) {
    // Raw sockets are bound to their protocol from the start.
    inet_sk(sk)->inet_sport = htons(sk->num);
    int err = sk->prot->hash ? sk->prot->hash(sk) : 0;
    if (err) {
      sk_common_release(sk);
      return err;
    }
  }
  if (sk->prot->init) {
    int err = sk->prot->init(sk);
    if (err) {
      sk_common_release(sk);
      return err;
    }
  }
  return 0;
}

// Last step of a sock's life, installed by inet_create. A stream socket that is not closed, or a
// socket not marked dead, is only logged: its options and cached routes are then left as they are.
void inet_sock_destruct(struct sock *sk) {
  inet_sock *inet = inet_sk(sk);
  // The queues are emptied first, because freeing the buffers gives back the memory charged to the
  // socket. Only then can sk_mem_reclaim return it and the counters checked below be zero.
  skb_queue_purge(&sk->receive_queue);
  skb_queue_purge(&sk->error_queue);
  sk_mem_reclaim(sk);
  if (sk->type == SOCK_STREAM && sk->state != TCP_CLOSE) {
    pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->state, sk);
    return;
  }
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
    return;
  }
  WARN_ON(atomic_read(&sk->rmem_alloc));
  WARN_ON(atomic_read(&sk->wmem_alloc));
  WARN_ON(sk->wmem_queued);
  WARN_ON(sk->forward_alloc);
  kfree(inet->inet_opt);
  inet->inet_opt = nullptr;
  if (sk->dst_cache) {
    dst_release(sk->dst_cache);
    sk->dst_cache = nullptr;
  }
  if (sk->rx_dst) {
    dst_release(sk->rx_dst);
    sk->rx_dst = nullptr;
  }
}

int inet_release(socket *sock) {
  struct sock *sk = sock->sk;
  // A socket that was already released, or never got a sock, has nothing to close.
  if (!sk)
    return 0;
  ip_mc_drop_socket(sk);
  long timeout = 0;
  // The close may wait only if the user asked for lingering. An exiting task keeps the timeout of
  // 0, so its exit is not held up.
  if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
    timeout = static_cast<long>(sk->lingertime);
  // Cleared before the close, which may free the sock, so that the socket is not left with a stale
  // pointer. The local sk carries the pointer into the call.
  sock->sk = nullptr;
  sk->prot->close(sk, timeout);
  return 0;
}

int inet_bind(socket *sock, sockaddr *uaddr, int addr_len) {
  auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
  struct sock *sk = sock->sk;
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  // A protocol with its own bind takes over completely; none of the checks below apply to it.
  if (sk->prot->bind)
    return sk->prot->bind(sk, uaddr, addr_len);
  if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return -EINVAL;
  if (addr->sin_family != AF_INET) {
    // Family 0 with the any address is accepted as IPv4.
    if (addr->sin_family != AF_UNSPEC || addr->sin_addr != 0)
      return -EAFNOSUPPORT;
  }
  // The address must be local, multicast or broadcast. The any address passes as well, and the
  // nonlocal sysctl or the socket's freebind or transparent flag lifts the rule.
  unsigned int chk_addr_ret = inet_addr_type_table(n, addr->sin_addr, RT_TABLE_LOCAL);
  if (!n->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && addr->sin_addr &&
      chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
    return -EADDRNOTAVAIL;
  unsigned short snum = ntohs(addr->sin_port);
  // With the limit of 1024 set by inet_init_net, port 80 needs the capability and port 1024 does
  // not. Port 0 skips the test, since it asks for no particular port.
  if (snum && snum < n->ipv4.sysctl_ip_prot_sock && !ns_capable(&init_user_ns, CAP_NET_BIND_SERVICE))
    return -EACCES;
  lock_sock(sk);
  int err = -EINVAL;
  // A socket is bound once, and only while closed. The test is made under the lock so that two
  // concurrent binds cannot both pass it.
  if (sk->state != TCP_CLOSE || sk->num)
    goto out;
  sk->rcv_saddr = inet->inet_saddr = addr->sin_addr;
  if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
    inet->inet_saddr = 0;  // the device chooses the source
  // With bind_address_no_port and port 0 no port is taken yet: sk->num stays 0 and a later step
  // chooses one. If get_port fails, both addresses are cleared so that the socket is unbound
  // again.
  if ((snum || !inet->bind_address_no_port) && sk->prot->get_port(sk, snum)) {
    inet->inet_saddr = sk->rcv_saddr = 0;
    err = -EADDRINUSE;
    goto out;
  }
  // The lock bits record which parts the user fixed. SOCK_BINDADDR_LOCK later keeps
  // inet_sk_rebuild_header from moving the socket to another address.
  if (sk->rcv_saddr)
    sk->userlocks |= SOCK_BINDADDR_LOCK;
  if (snum)
    sk->userlocks |= SOCK_BINDPORT_LOCK;
  inet->inet_sport = htons(sk->num);
  sk->daddr = 0;
  sk->dport = 0;
  // A route cached earlier was looked up without the new source address, so it is dropped.
  sk_dst_reset(sk);
  err = 0;
out:
  release_sock(sk);
  return err;
}

// Gives an unbound socket a port chosen by its protocol. Callers look at sk->num without the lock,
// so it is tested again here: if another thread has bound the socket meanwhile, the call succeeds
// and keeps that port.
int inet_autobind(struct sock *sk) {
  sock_lock_guard owner(sk);
  inet_sock *inet = inet_sk(sk);
  if (!sk->num) {
    if (sk->prot->get_port(sk, 0))
      return -EAGAIN;
    inet->inet_sport = htons(sk->num);
  }
  return 0;
}

int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags) {
  struct sock *sk = sock->sk;
  // The family field may be read only if the given length covers it; the rest of the address is
  // left for the protocol to check.
  if (addr_len < static_cast<int>(sizeof(uaddr->sa_family)))
    return -EINVAL;
  // Connecting to AF_UNSPEC dissolves the existing association instead of making one.
  if (uaddr->sa_family == AF_UNSPEC)
    return sk->prot->disconnect(sk, flags);
  if (!sk->num && inet_autobind(sk))
    return -EAGAIN;
  return sk->prot->connect(sk, uaddr, addr_len);
}

namespace {

// Sleeps until the connection leaves SYN-SENT and SYN-RECEIVED, the time
// runs out or a signal arrives; returns the time left.
// writebias is charged to the write queue while waiting, so that a writer
// does not see room meant for data still waiting to go with the SYN.
long inet_wait_for_connect(struct sock *sk, long timeo, int writebias) {
  // woken_wake_function notes the wake-up in the wait entry, so one that arrives between
  // release_sock and the sleep is not lost.
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&sk->wq->wait, &wait);
  sk->wmem_queued += writebias;
  while (state_bit(sk->state) & (state_bit(TCP_SYN_SENT) | state_bit(TCP_SYN_RECV))) {
    // The lock is given up for the sleep, since the handshake needs it to move the state forward,
    // and is taken back before the state is read again.
    release_sock(sk);
    timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
    lock_sock(sk);
    if (signal_pending(current) || !timeo)
      break;
  }
  remove_wait_queue(&sk->wq->wait, &wait);
  sk->wmem_queued -= writebias;
  return timeo;
}

}  // namespace

// The caller holds the sock lock, as inet_stream_connect does. sock->state follows the user's view
// of the connection and sk->state the protocol's; a repeated call goes on from where the last one
// stopped and brings the two into line.
int __inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags, int is_sendmsg) {
  struct sock *sk = sock->sk;
  int err;
  if (uaddr) {
    if (addr_len < static_cast<int>(sizeof(uaddr->sa_family)))
      return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC) {
      err = sk->prot->disconnect(sk, flags);
      sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
      return err;
    }
  }
  switch (sock->state) {
    case SS_CONNECTED:
      return -EISCONN;
    case SS_CONNECTING:
      // A deferred connect has sent no SYN yet. A send may carry on with it as a connection in
      // progress, while a second connect is told that the socket is connected.
      if (inet_sk(sk)->defer_connect)
        err = is_sendmsg ? -EINPROGRESS : -EISCONN;
      else
        err = -EALREADY;
      break;
    case SS_UNCONNECTED:
      if (sk->state != TCP_CLOSE)
        return -EISCONN;
      err = sk->prot->connect(sk, uaddr, addr_len);
      if (err < 0)
        return err;
      sock->state = SS_CONNECTING;
      // With Fast Open deferred, connect reports success at once although sock->state is still
      // SS_CONNECTING; the SYN goes out with the first data.
      if (!err && inet_sk(sk)->defer_connect)
        return 0;
      err = -EINPROGRESS;
      break;
    default:
      return -EINVAL;
  }
  // From here err is the answer for a handshake still running: -EINPROGRESS on the first call,
  // -EALREADY on a repeated one. A nonblocking socket has a timeout of 0 and gets it without
  // waiting.
  long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
  if (state_bit(sk->state) & (state_bit(TCP_SYN_SENT) | state_bit(TCP_SYN_RECV))) {
    int writebias = sk->protocol == IPPROTO_TCP && tcp_sk(sk)->fastopen_req && tcp_sk(sk)->fastopen_req->data;
    if (!timeo)
      return err;
    timeo = inet_wait_for_connect(sk, timeo, writebias);
    // sock->state stays SS_CONNECTING after a signal, so the handshake goes on and a later connect
    // call can collect its outcome.
    if (signal_pending(current))
      return sock_intr_errno(timeo);
    if (state_bit(sk->state) & (state_bit(TCP_SYN_SENT) | state_bit(TCP_SYN_RECV)))
      return err;
  }
  // The attempt failed, for instance by a reset or a timeout. The pending error is reported, or
  // -ECONNABORTED if there is none, and the disconnect makes the socket fit for another connect.
  if (sk->state == TCP_CLOSE) {
    err = sock_error(sk);
    if (!err)
      err = -ECONNABORTED;
    sock->state = SS_UNCONNECTED;
    if (sk->prot->disconnect(sk, flags))
      sock->state = SS_DISCONNECTING;
    return err;
  }
  sock->state = SS_CONNECTED;
  return 0;
}

int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags) {
  lock_sock(sock->sk);
  int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
  release_sock(sock->sk);
  return err;
}

int inet_accept(socket *sock, socket *newsock, int flags, bool kern) {
  struct sock *sk1 = sock->sk;
  int err = -EINVAL;
  struct sock *sk2 = sk1->prot->accept(sk1, flags, &err, kern);
  if (!sk2)
    return err;
  sock_lock_guard owner(sk2);
  // TCP_CLOSE is allowed here because a connection may be reset after its handshake but before it
  // is accepted.
  WARN_ON(!(state_bit(sk2->state) & (state_bit(TCP_ESTABLISHED) | state_bit(TCP_SYN_RECV) |
                                      state_bit(TCP_CLOSE_WAIT) | state_bit(TCP_CLOSE))));
  // The accepted socket joins its file: wait queue, owner and identity.
  sk2->wq = newsock->wq;
  sk2->socket = newsock;
  newsock->sk = sk2;
  sk2->uid = SOCK_INODE(newsock)->i_uid;
  newsock->state = SS_CONNECTED;
  return 0;
}

int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
  struct sock *sk = sock->sk;
  inet_sock *inet = inet_sk(sk);
  auto *sin = reinterpret_cast<sockaddr_in *>(uaddr);
  sin->sin_family = AF_INET;
  if (peer) {
    // For peer 1 a closed or SYN-SENT socket counts as unconnected even with a port stored.
    // Another nonzero value, such as 2, skips the state test but still needs a destination port.
    if (!sk->dport || (state_bit(sk->state) & (state_bit(TCP_CLOSE) | state_bit(TCP_SYN_SENT)) && peer == 1))
      return -ENOTCONN;
    sin->sin_port = sk->dport;
    sin->sin_addr = sk->daddr;
  } else {
    sin->sin_port = inet->inet_sport;
    sin->sin_addr = sk->rcv_saddr ? sk->rcv_saddr : inet->inet_saddr;
  }
  // The returned length covers this padding, so it must not carry stale memory to the caller.
  memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
  *uaddr_len = sizeof(*sin);
  return 0;
}

int inet_listen(socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  int err = -EINVAL;
  if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
    goto out;
  if (!(state_bit(sk->state) & (state_bit(TCP_CLOSE) | state_bit(TCP_LISTEN))))
    goto out;
  // Listening again on a listener skips this block and only changes the backlog below. A Fast Open
  // queue length that is already set is left alone.
  if (sk->state != TCP_LISTEN) {
    // Every listener may take Fast Open when the settings say so.
    if ((sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1) && (sysctl_tcp_fastopen & TFO_SERVER_ENABLE) &&
        !inet_csk(sk)->accept_queue.fastopenq.max_qlen) {
      fastopen_queue_tune(sk, backlog);
      tcp_fastopen_init_key_once(true);
    }
    err = inet_csk_listen_start(sk, backlog);
    if (err)
      goto out;
  }
  sk->max_ack_backlog = static_cast<u32>(backlog);
  err = 0;
out:
  release_sock(sk);
  return err;
}

int inet_shutdown(socket *sock, int how) {
  struct sock *sk = sock->sk;
  // 0, 1, 2 become the receive, send and both masks.
  how++;
  // After the increment 0, 1 and 2 are 1, 2 and 3. An argument of 3 becomes 4 and fails the mask
  // test; -1 becomes 0 and fails the second one.
  if ((how & ~3) || !how)
    return -EINVAL;
  lock_sock(sk);
  // A shutdown during a connect settles sock->state first: it becomes connected if the handshake
  // has finished, and disconnecting otherwise.
  if (sock->state == SS_CONNECTING) {
    if (state_bit(sk->state) & (state_bit(TCP_SYN_SENT) | state_bit(TCP_SYN_RECV) | state_bit(TCP_CLOSE)))
      sock->state = SS_DISCONNECTING;
    else
      sock->state = SS_CONNECTED;
  }
  int err = 0;
  switch (sk->state) {
    // An unconnected socket gets -ENOTCONN, but the shutdown mask is still set and the protocol's
    // hook still runs, so that sleepers on the socket notice.
    case TCP_CLOSE:
      err = -ENOTCONN;
      [[fallthrough]];
    default:
      sk->shutdown = static_cast<u8>(sk->shutdown | how);
      if (sk->prot->shutdown)
        sk->prot->shutdown(sk, how);
      break;
    // A listener ignores a shutdown of the send side alone. Closing its receive side, or shutting
    // down an unfinished connect, disconnects the socket.
    case TCP_LISTEN:
      if (!(how & RCV_SHUTDOWN))
        break;
      [[fallthrough]];
    case TCP_SYN_SENT:
      err = sk->prot->disconnect(sk, O_NONBLOCK);
      sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
      break;
  }
  sk->state_change(sk);
  release_sock(sk);
  return err;
}

int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  void __user *uarg = reinterpret_cast<void __user *>(arg);
  switch (cmd) {
    case SIOCGSTAMP:
      return sock_get_timestamp(sk, static_cast<timeval __user *>(uarg));
    case SIOCGSTAMPNS:
      return sock_get_timestampns(sk, static_cast<timespec __user *>(uarg));
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCRTMSG:
      return ip_rt_ioctl(n, cmd, uarg);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
      return arp_ioctl(n, cmd, uarg);
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFPFLAGS:
    case SIOCGIFPFLAGS:
    case SIOCSIFFLAGS:
      return devinet_ioctl(n, cmd, uarg);
    default:
      // Commands the family does not know go to the protocol; -ENOIOCTLCMD tells the caller that
      // nobody here handled them.
      if (sk->prot->ioctl)
        return sk->prot->ioctl(sk, static_cast<int>(cmd), arg);
      return -ENOIOCTLCMD;
  }
}

int inet_sendmsg(socket *sock, msghdr *msg, size_t size) {
  struct sock *sk = sock->sk;
  // A socket that was never bound gets a port before its first send. This unlocked look at num is
  // only a shortcut, as inet_autobind repeats it under the lock.
  if (!sk->num && !sk->prot->no_autobind && inet_autobind(sk))
    return -EAGAIN;
  return sk->prot->sendmsg(sk, msg, size);
}

ssize_t inet_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk;
  if (!sk->num && !sk->prot->no_autobind && inet_autobind(sk))
    return -EAGAIN;
  if (sk->prot->sendpage)
    return sk->prot->sendpage(sk, pg, offset, size, flags);
  return sock_no_sendpage(sock, pg, offset, size, flags);
}

int inet_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // The protocol takes the nonblocking wish as its own argument, so the bit is removed from the
  // flags: MSG_PEEK | MSG_DONTWAIT arrives as a nonzero argument and plain MSG_PEEK.
  int err = sk->prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~static_cast<int>(MSG_DONTWAIT),
                              &addr_len);
  if (err >= 0)
    msg->msg_namelen = addr_len;
  return err;
}

int inet_recv_error(struct sock *sk, msghdr *msg, int len, int *addr_len) {
  if (sk->family == AF_INET)
    return ip_recv_error(sk, msg, len, addr_len);
  if (sk->family == AF_INET6)
    return ipv6_recv_error(sk, msg, len, addr_len);
  return -EINVAL;
}

// *skp is written only on success. The socket's allocations become atomic, so that it can send
// from contexts that must not sleep.
int inet_ctl_sock_create(struct sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net *n) {
  socket *sock;
  int rc = sock_create_kern(n, family, type, protocol, &sock);
  if (rc == 0) {
    *skp = sock->sk;
    (*skp)->allocation = GFP_ATOMIC;
    // Input processing must never find a control socket.
    if ((*skp)->prot->unhash)
      (*skp)->prot->unhash(*skp);
  }
  return rc;
}

// ---- Route rebuild ---------------------------------------------------------------------------------

void inet_sk_connected_flow(const struct sock *sk, flowi4 *fl4) {
  const inet_sock *inet = inet_sk(sk);
  const ip_options_rcu *opt = inet->inet_opt;
  *fl4 = {};
  fl4->flowi4_oif = sk->bound_dev_if;
  fl4->flowi4_iif = 1;
  fl4->flowi4_mark = sk->mark;
  fl4->flowi4_tos = RT_CONN_FLAGS(sk);
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = static_cast<u8>(sk->protocol);
  fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  // With a source route the packet travels first to the route's first hop, so that address is
  // looked up and not the final destination.
  fl4->daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->daddr;
  fl4->saddr = inet->inet_saddr;
  fl4->uli.ports.dport = sk->dport;
  fl4->uli.ports.sport = inet->inet_sport;
  fl4->flowi4_uid = sk->uid;
}

namespace {

int inet_sk_reselect_saddr(struct sock *sk) {
  inet_sock *inet = inet_sk(sk);
  __be32 old_saddr = inet->inet_saddr;
  __be32 daddr = sk->daddr;
  if (inet->inet_opt && inet->inet_opt->opt.srr)
    daddr = inet->inet_opt->opt.faddr;
  // The source address is left zero, so that the lookup chooses one; it is read back from fl4
  // below. An unchanged address needs no rehash.
  flowi4 fl4 = {};
  fl4.flowi4_oif = sk->bound_dev_if;
  fl4.flowi4_tos = RT_CONN_FLAGS(sk);
  fl4.flowi4_proto = static_cast<u8>(sk->protocol);
  fl4.daddr = daddr;
  fl4.uli.ports.dport = sk->dport;
  fl4.uli.ports.sport = inet->inet_sport;
  ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  sk_setup_caps(sk, &rt->dst);
  __be32 new_saddr = fl4.saddr;
  if (new_saddr == old_saddr)
    return 0;
  if (sock_net(sk)->ipv4.sysctl_ip_dynaddr > 1)
    pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
            &new_saddr);
  inet->inet_saddr = sk->rcv_saddr = new_saddr;
  // The socket moves to the buckets of its new address.
  if (sk->prot->unhash)
    sk->prot->unhash(sk);
  if (sk->prot->hash)
    return sk->prot->hash(sk);
  return 0;
}

}  // namespace

// Makes sure the socket has a usable route: the cached one if it is still valid, otherwise a new
// lookup with the current addresses, and as a last resort one with a new source address.
int inet_sk_rebuild_header(struct sock *sk) {
  inet_sock *inet = inet_sk(sk);
  if (__sk_dst_check(sk, 0))
    return 0;
  flowi4 *fl4 = &inet->cork.fl4;
  inet_sk_connected_flow(sk, fl4);
  ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  int err;
  if (!IS_ERR(rt)) {
    sk_setup_caps(sk, &rt->dst);
    return 0;
  }
  err = PTR_ERR<int>(rt);
  sk->route_caps = 0;
  // The source may change only during SYN-SENT, before a connection exists under the old address,
  // and only if the user did not bind to that address.
  if (sock_net(sk)->ipv4.sysctl_ip_dynaddr && sk->state == TCP_SYN_SENT && !(sk->userlocks & SOCK_BINDADDR_LOCK))
    err = inet_sk_reselect_saddr(sk);
  // Kept as a soft error: it does not end the connection by itself, but can explain a later
  // failure.
  if (err)
    sk->err_soft = -err;
  return err;
}

// ---- The operation tables ------------------------------------------------------------------------

const proto_ops inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
};

const proto_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

// Raw and ping sockets: datagram sockets whose poll is the generic one.
const proto_ops inet_raw_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

const net_proto_family inet_family_ops = {.family = AF_INET, .create = inet_create, .owner = nullptr};

// The built-in switch entries, registered in this order.
inet_protosw inetsw_array[4] = {
    {.list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
     .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_raw_ops,
     .flags = INET_PROTOSW_REUSE},
    {.list = {}, .type = SOCK_RAW, .protocol = 0, .prot = &raw_prot, .ops = &inet_raw_ops,
     .flags = INET_PROTOSW_REUSE},
};

// The lists must be initialised before the first entry is added to them.
void inetsw_init() {
  inet_protosw_table_init(&inetsw);
  for (inet_protosw &q : inetsw_array)
    inet_register_protosw(&q);
}

}  // namespace zavik
