// Local sockets: the socket record and the name table, the three kinds of
// name (file-system, abstract, automatic), binding and listening, the
// connection handshake through an embryo socket, accept, datagram
// association, socketpair, names, shutdown and release.
//
// The kernel is uniprocessor and not preemptible: the name table and each
// socket's peer, state and queue fields are changed in sections that do not
// sleep, which is what the table lock stands for.
#define pr_fmt(fmt) "unix: " fmt

#include <net/af_unix.h>
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <zavik/checksum.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/pid.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#undef WARN_ON
// Warnings from this file carry a fixed path string together with the line of the check.
#define WARN_ON(cond) WARN_ON_AT("net/unix/af_unix", __LINE__, cond)

namespace zavik {

// Two halves of UNIX_HASH_SIZE buckets: the lower holds bound sockets, abstract ones by name hash
// xor type and file-system ones by inode number; the upper holds sockets that are not listed under
// a name.
hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);

namespace {

// Holds unix_table_lock for a scope.
struct table_guard {
  table_guard() { spin_lock(&unix_table_lock); }
  ~table_guard() { spin_unlock(&unix_table_lock); }
  table_guard(const table_guard &) = delete;
  table_guard &operator=(const table_guard &) = delete;
};

atomic_t unix_socket_count;  // records in existence
u32 autobind_counter = 1;    // the next automatic name, 20 bits

// ---- Names and the table --------------------------------------------------------------

unsigned int unix_hash_fold(u16 c) { return (c ^ (c >> 8)) & (UNIX_HASH_SIZE - 1); }

// The 8-bit name hash: the Internet checksum of the whole address, folded.
unsigned int unix_name_hash(const void *addr, int len) { return unix_hash_fold(csum_fold(csum_partial(addr, len, 0))); }

// Unbound sockets spread by their record's address.
hlist_head *unix_sockets_unbound(const void *addr) {
  unsigned long x = reinterpret_cast<unsigned long>(addr);
  x ^= x >> 16;
  return &unix_socket_table[UNIX_HASH_SIZE + ((x ^ (x >> 8)) & (UNIX_HASH_SIZE - 1))];
}

// The table holds one reference per listed socket.
void __unix_insert_socket(hlist_head *list, struct sock *sk) {
  WARN_ON(!hlist_unhashed(&sk->node));
  hlist_add_head(&sk->node, list);
  sock_hold(sk);
}
void __unix_remove_socket(struct sock *sk) {
  // Safe to call on an unlisted socket, which holds no table reference to drop. The plain
  // __sock_put never frees, so the caller must hold a reference of its own.
  if (hlist_unhashed(&sk->node))
    return;
  hlist_del_init(&sk->node);
  __sock_put(sk);
}

void unix_release_addr(unix_address *addr) {
  if (atomic_dec_and_test(&addr->refcount))
    kfree(addr);
}

// The socket of this type bound to the abstract name, without a reference.
struct sock *__unix_find_socket_byname(net *n, const sockaddr_un *sunname, int len, int type, unsigned int hash) {
  struct sock *s;
  // The type is part of the bucket index and sockets of one type share the xor, so one abstract
  // name can be bound once per socket type.
  hlist_for_each_entry(s, &unix_socket_table[hash ^ static_cast<unsigned int>(type)], node) {
    unix_sock *u = unix_sk(s);
    if (sock_net(s) != n)
      continue;
    // Every socket in a lower bucket has a name, so bound_name needs no null check here.
    // File-system sockets may share the bucket but cannot match an abstract name, whose first path
    // byte is zero.
    if (u->bound_name->len == len && !memcmp(u->bound_name->name, sunname, static_cast<size_t>(len)))
      return s;
  }
  return nullptr;
}

struct sock *unix_find_socket_byname(net *n, const sockaddr_un *sunname, int len, int type, unsigned int hash) {
  struct sock *s = __unix_find_socket_byname(n, sunname, len, type, hash);
  if (s)
    sock_hold(s);
  return s;
}

// Returns the socket with a reference held, or null. Inode numbers are masked to a bucket, so
// different inodes and abstract sockets can meet in one chain; the dentry test skips the abstract
// ones and the inode comparison settles the rest.
struct sock *unix_find_socket_byinode(const inode *i) {
  struct sock *s;
  hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], node) {
    dentry *d = unix_sk(s)->node_path.dentry;
    if (d && d_backing_inode(d) == i) {
      sock_hold(s);
      return s;
    }
  }
  return nullptr;
}

// ---- Records ----------------------------------------------------------------------------

void unix_sock_destructor(struct sock *sk) {
  unix_sock *u = unix_sk(sk);
  skb_queue_purge(&sk->receive_queue);
  WARN_ON(atomic_read(&sk->wmem_alloc));
  WARN_ON(!hlist_unhashed(&sk->node));
  WARN_ON(sk->socket);
  // A socket that was never orphaned keeps its name, user and counts; the teardown below is only
  // for dead ones.
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_info("Attempt to release alive unix socket: %p\n", static_cast<void *>(sk));
    return;
  }
  // The name may be shared with a listener or its other accepted sockets, so only this record's
  // reference is dropped.
  if (u->bound_name)
    unix_release_addr(u->bound_name);
  u->bound_name = nullptr;
  free_uid(u->user);
  u->user = nullptr;
  atomic_dec(&unix_socket_count);
  sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

// Records the calling process and its credentials as the socket's peer.
void init_peercred(struct sock *sk) {
  // The socket may already carry credentials, for example when listen is called a second time, so
  // the old references go before new ones are taken.
  put_pid(sk->peer_pid);
  if (sk->peer_cred)
    put_cred(sk->peer_cred);
  sk->peer_pid = get_pid(task_tgid(current));
  sk->peer_cred = get_cred(current_cred());
}

void copy_peercred(struct sock *sk, struct sock *peersk) {
  put_pid(sk->peer_pid);
  if (sk->peer_cred)
    put_cred(sk->peer_cred);
  sk->peer_pid = peersk->peer_pid ? get_pid(peersk->peer_pid) : nullptr;
  sk->peer_cred = peersk->peer_cred ? get_cred(peersk->peer_cred) : nullptr;
}

// A new record on its unbound bucket, or null past the socket limit or
// without memory. sock is null for an embryo.
struct sock *unix_create1(net *n, socket *sock, int kern) {
  atomic_inc(&unix_socket_count);
  // The count is raised before the comparison, so the new record is included in it; each failing
  // exit lowers it again, and after success the destructor does.
  if (static_cast<unsigned long>(atomic_read(&unix_socket_count)) > 2 * get_max_files()) {
    atomic_dec(&unix_socket_count);
    return nullptr;
  }
  struct sock *sk = sk_alloc(n, AF_UNIX, GFP_KERNEL, &unix_proto, kern);
  if (!sk) {
    atomic_dec(&unix_socket_count);
    return nullptr;
  }
  sock_init_data(sock, sk);
  sk->allocation = GFP_KERNEL_ACCOUNT;
  sk->write_space = unix_write_space;
  // The namespace's default queue limit; unix_listen replaces it with the caller's backlog.
  sk->max_ack_backlog = static_cast<u32>(unix_max_dgram_qlen(n));
  sk->destruct = unix_sock_destructor;
  unix_sock *u = unix_sk(sk);
  u->node_path = {};
  atomic_set(&u->inflight_count, 0);
  INIT_LIST_HEAD(&u->inflight_link);
  mutex_init(&u->iolock);
  mutex_init(&u->bindlock);
  init_waitqueue_head(&u->peer_wait.wait);
  u->peer_wake_entry.flags = 0;
  u->peer_wake_entry.priv = nullptr;
  // Only an unprivileged, non-kernel creator is recorded, with a reference that the destructor
  // returns; otherwise the field stays null.
  u->user = !kern && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN) ? get_uid(current_user()) : nullptr;
  u->peer_wake_entry.func = unix_dgram_peer_wake_relay;
  INIT_LIST_HEAD(&u->peer_wake_entry.entry);
  {
    table_guard guard;
    __unix_insert_socket(unix_sockets_unbound(sk), sk);
  }
  sock_prot_inuse_add(n, &unix_proto, 1);
  return sk;
}

// Tears down in a fixed order: unlist the socket so that no lookup finds it, orphan it, tell the
// peer, empty the queue, then drop the reference from creation. A nonzero embryo marks a
// connection nobody accepted, whose client must see a reset.
void unix_release_sock(struct sock *sk, int embryo) {
  unix_sock *u = unix_sk(sk);
  {
    table_guard guard;
    __unix_remove_socket(sk);
  }
  sock_orphan(sk);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  // The path moves into a local so that the socket no longer owns it; its references are dropped
  // once, near the end.
  path p = u->node_path;
  u->node_path = {};
  // The old state is saved because the queue loop below must still know whether this was a
  // listener after the field says TCP_CLOSE.
  u8 state = sk->state;
  sk->state = TCP_CLOSE;

  // Connectors sleeping in unix_wait_for_peer must wake here, or they would wait on a socket that
  // will never accept.
  wake_up_interruptible_all(&u->peer_wait.wait);

  if (struct sock *skpair = u->peer) {
    if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
      skpair->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
      // Closing with data still unread counts as a reset for the peer, not an orderly end.
      if (!skb_queue_empty(&sk->receive_queue) || embryo)
        skpair->err = ECONNRESET;
      skpair->state_change(skpair);
      sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
    }
    // This and the notifications above use skpair, so they come before the sock_put that gives up
    // this socket's hold on it.
    unix_dgram_peer_wake_disconnect(sk, skpair);
    sock_put(skpair);
    u->peer = nullptr;
  }

  // A listener's queue holds the connection requests of embryos nobody
  // accepted: their clients are reset.
  while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
    // The request's skb->sk is the embryo made by unix_stream_connect. An embryo's state is
    // TCP_ESTABLISHED, not TCP_LISTEN, so this recursion goes one level deep.
    if (state == TCP_LISTEN)
      unix_release_sock(skb->sk, 1);
    // A stream reader still holding the buffer finds it taken.
    UNIXCB(skb).consumed = skb->len;
    kfree_skb(skb);
  }

  if (p.dentry)
    path_put(&p);
  sock_put(sk);

  // Sockets can be in flight inside messages, and this close may have removed the last outside
  // user of some of them, so the collector runs while any are counted.
  if (unix_tot_inflight)
    unix_gc();
}

// ---- Binding --------------------------------------------------------------------------

// Makes the socket node of a file-system name; on success *res holds the
// mount and the new dentry.
int unix_mknod(const char *name, umode_t mode, path *res) {
  path parent;
  dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
  if (IS_ERR(d))
    return PTR_ERR<int>(d);
  // kern_path_create hands back the new dentry with its parent locked; done_path_create must
  // follow on success and failure alike. It also drops the path references, so the caller's own
  // are taken before it.
  int err = vfs_mknod(d_backing_inode(parent.dentry), d, mode, 0);
  if (!err) {
    res->mnt = mntget(parent.mnt);
    res->dentry = dget(d);
  }
  done_path_create(&parent, d);
  return err;
}

// Publishes a complete record and moves the socket to its bound bucket.
void unix_publish_name(struct sock *sk, unix_address *addr, hlist_head *list) {
  table_guard guard;
  // Unlisting drops the table's reference and listing takes a new one; the caller's reference
  // keeps the socket alive between. The name is set before the insertion because lookups in the
  // bound buckets read it unchecked.
  __unix_remove_socket(sk);
  unix_sk(sk)->bound_name = addr;
  __unix_insert_socket(list, sk);
}

// Binds in two steps: a file-system name first gets its node, outside bindlock, and then the name
// record is built and published under bindlock, which keeps two binds or an autobind from naming
// one socket twice.
int unix_bind(socket *sock, sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  unix_sock *u = unix_sk(sk);
  auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
  if (addr_len < static_cast<int>(sizeof(short)) || sunaddr->sun_family != AF_UNIX)
    return -EINVAL;
  // An address holding nothing but the family asks for an automatic name.
  if (addr_len == sizeof(short))
    return unix_autobind(sock);

  unsigned int hash;
  int err = unix_mkname(sunaddr, addr_len, &hash);
  if (err < 0)
    return err;
  // From here the length is the one unix_mkname settled, which for a file-system name ends just
  // after the terminating zero.
  addr_len = err;

  path p = {};
  if (sunaddr->sun_path[0]) {
    umode_t mode = static_cast<umode_t>(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~static_cast<umode_t>(current_umask()) &
                                                    S_IALLUGO));
    err = unix_mknod(sunaddr->sun_path, mode, &p);
    // An existing file of any kind at that path means the address is taken, including a node left
    // behind by a socket since closed.
    if (err)
      return err == -EEXIST ? -EADDRINUSE : err;
  }

  unix_address *addr = nullptr;
  hlist_head *list;
  err = mutex_lock_interruptible(&u->bindlock);
  if (err)
    goto out_put;
  err = -EINVAL;
  // A socket is named at most once; a second bind fails with -EINVAL.
  if (u->bound_name)
    goto out_up;
  err = -ENOMEM;
  addr = static_cast<unix_address *>(kmalloc(sizeof(*addr) + static_cast<size_t>(addr_len), GFP_KERNEL));
  if (!addr)
    goto out_up;
  memcpy(addr->name, sunaddr, static_cast<size_t>(addr_len));
  addr->len = addr_len;
  addr->hash = hash ^ static_cast<unsigned int>(sk->type);
  atomic_set(&addr->refcount, 1);
  if (p.dentry) {
    // A fixed hash marks a file-system name; the bucket comes from the inode number instead,
    // matching unix_find_socket_byinode.
    addr->hash = UNIX_FS_HASH;
    list = &unix_socket_table[d_backing_inode(p.dentry)->i_ino & (UNIX_HASH_SIZE - 1)];
    u->node_path = p;  // the socket keeps the references
    // Clearing the local path keeps the exit code from dropping references that now belong to the
    // socket.
    p = {};
  } else {
    err = -EADDRINUSE;
    // Nothing sleeps between this check and unix_publish_name, so no other socket can claim the
    // name in the gap. The allocation, which may sleep, is therefore done earlier.
    if (__unix_find_socket_byname(n, sunaddr, addr_len, sk->type, hash)) {
      unix_release_addr(addr);
      goto out_up;
    }
    list = &unix_socket_table[addr->hash];
  }
  err = 0;
  unix_publish_name(sk, addr, list);
out_up:
  mutex_unlock(&u->bindlock);
out_put:
  // A bind that failed after making the node leaves the node in place.
  if (p.dentry)
    path_put(&p);
  return err;
}

// ---- Connecting ---------------------------------------------------------------------------

int unix_release(socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk)
    return 0;
  unix_release_sock(sk, 0);
  sock->sk = nullptr;
  return 0;
}

// Turns a named, unconnected socket into a listener, or changes the backlog of an existing one.
int unix_listen(socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  unix_sock *u = unix_sk(sk);
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
    return -EOPNOTSUPP;
  // unix_stream_connect takes a reference on the listener's name without a null test, so a
  // listener must have one.
  if (!u->bound_name)
    return -EINVAL;
  if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
    return -EINVAL;
  // A larger backlog may make room for connectors that sleep on a full queue, so they are woken to
  // look again. The comparison is unsigned: a backlog of -1 counts as 4294967295.
  if (static_cast<unsigned int>(backlog) > sk->max_ack_backlog)
    wake_up_interruptible_all(&u->peer_wait.wait);
  sk->max_ack_backlog = static_cast<u32>(backlog);
  sk->state = TCP_LISTEN;
  // The listener's credentials are recorded now because unix_stream_connect copies them to each
  // client as its peer's.
  init_peercred(sk);
  return 0;
}

// Builds an embryo, the future accepted socket, finds the listener, links client and embryo as
// peers and queues a request on the listener. The client is connected on return, without waiting
// for unix_accept.
int unix_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags) {
  auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  unix_sock *u = unix_sk(sk), *newu, *otheru;
  struct sock *newsk = nullptr, *other = nullptr;
  skbuff *skb = nullptr;
  unsigned int hash;
  long timeo;

  int err = unix_mkname(sunaddr, addr_len, &hash);
  if (err < 0)
    goto out;
  addr_len = err;
  if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name && (err = unix_autobind(sock)) != 0)
    goto out;
  timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

  // The embryo and its request exist before the lookup, so that nothing
  // after it can fail for memory.
  err = -ENOMEM;
  newsk = unix_create1(n, nullptr, 0);
  if (!newsk)
    goto out;
  // A one-byte buffer charged to the embryo; its skb->sk is how unix_accept gets from the request
  // to the socket.
  skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
  if (!skb)
    goto out;

restart:
  other = unix_find_other(n, sunaddr, addr_len, sk->type, hash, &err);
  if (!other)
    goto out;
  // The lookup can sleep during the path walk, so the socket found may have been released
  // meanwhile; the name is then looked up afresh.
  if (sock_flag(other, SOCK_DEAD)) {
    sock_put(other);
    goto restart;
  }
  err = -ECONNREFUSED;
  if (other->state != TCP_LISTEN || (other->shutdown & RCV_SHUTDOWN))
    goto out;
  // With the queue full, a non-blocking caller gets -EAGAIN. Others sleep, then look up again from
  // the start, since the listener may have gone. If the time runs out, timeo is 0 and a queue
  // still full ends in -EAGAIN.
  if (unix_recvq_full(other)) {
    err = -EAGAIN;
    if (!timeo)
      goto out;
    timeo = unix_wait_for_peer(other, timeo);
    err = sock_intr_errno(timeo);
    if (signal_pending(current))
      goto out;
    sock_put(other);
    goto restart;
  }
  // Tested after the last point that can sleep, since another thread may have connected or started
  // listening on this socket during the wait.
  if (sk->state != TCP_CLOSE) {
    err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
    goto out;
  }

  // Join the three sockets.
  sock_hold(sk);
  // Each side's peer field owns a reference on the other: the one on sk was just taken, the one on
  // newsk follows below.
  unix_sk(newsk)->peer = sk;
  newsk->state = TCP_ESTABLISHED;
  newsk->type = sk->type;
  init_peercred(newsk);
  newu = unix_sk(newsk);
  // The embryo has no socket to supply a wait queue, so it borrows its own peer_wait until
  // unix_graft replaces it.
  newsk->wq = &newu->peer_wait;
  otheru = unix_sk(other);
  if (otheru->node_path.dentry) {
    path_get(&otheru->node_path);
    newu->node_path = otheru->node_path;
  }
  // The embryo shares the listener's name record but stays in its unbound bucket, so lookups by
  // name or inode keep finding only the listener.
  atomic_inc(&otheru->bound_name->refcount);
  newu->bound_name = otheru->bound_name;

  copy_peercred(sk, other);
  sock->state = SS_CONNECTED;
  sk->state = TCP_ESTABLISHED;
  sock_hold(newsk);
  u->peer = newsk;

  // The queue now owns the request, and data_ready wakes a sleeping accept. The lookup's reference
  // on the listener is dropped last.
  skb_queue_tail(&other->receive_queue, skb);
  other->data_ready(other);
  sock_put(other);
  return 0;

out:
  if (skb)
    kfree_skb(skb);
  // Each jump here comes before the sockets are joined, so the embryo has no peer and its release
  // disturbs no one.
  if (newsk)
    unix_release_sock(newsk, 0);
  if (other)
    sock_put(other);
  return err;
}

// The accepted socket takes over the embryo.
void unix_graft(struct sock *sk, socket *parent) {
  sk->wq = parent->wq;
  parent->sk = sk;
  sk->socket = parent;
  sk->uid = SOCK_INODE(parent)->i_uid;
}

// Takes one request off the listener's queue and attaches its embryo to newsock. Connection state
// and peer links were already set up by unix_stream_connect.
int unix_accept(socket *sock, socket *newsock, int flags, bool) {
  struct sock *sk = sock->sk;
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
    return -EOPNOTSUPP;
  if (sk->state != TCP_LISTEN)
    return -EINVAL;
  int err = 0;
  skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
  // No request and no error code, as after a receive shutdown, is reported as -EINVAL.
  if (!skb)
    return err ? err : -EINVAL;
  // The embryo is read out before its request is freed; its creation reference, now passed to
  // newsock, keeps it alive.
  struct sock *tsk = skb->sk;
  skb_free_datagram(sk, skb);
  // One request left the queue, so one slot is free; connectors wait exclusively, and a single one
  // is woken.
  wake_up_interruptible(&unix_sk(sk)->peer_wait.wait);

  newsock->state = SS_CONNECTED;
  if (test_bit(SOCK_PASSCRED, &sock->flags))
    set_bit(SOCK_PASSCRED, &newsock->flags);
  if (test_bit(SOCK_PASSSEC, &sock->flags))
    set_bit(SOCK_PASSSEC, &newsock->flags);
  unix_graft(tsk, newsock);
  return 0;
}

// Sets or replaces the default peer. With AF_UNSPEC other stays null, which dissolves the
// association.
int unix_dgram_connect(socket *sock, sockaddr *addr, int alen, int) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  auto *sunaddr = reinterpret_cast<sockaddr_un *>(addr);
  struct sock *other = nullptr;
  unsigned int hash;
  int err;
  if (alen < static_cast<int>(sizeof(short)))
    return -EINVAL;
  if (sunaddr->sun_family != AF_UNSPEC) {
    err = unix_mkname(sunaddr, alen, &hash);
    if (err < 0)
      return err;
    alen = err;
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name && (err = unix_autobind(sock)) != 0)
      return err;
    for (;;) {
      other = unix_find_other(n, sunaddr, alen, sock->type, hash, &err);
      if (!other)
        return err;
      if (!sock_flag(other, SOCK_DEAD))
        break;
      sock_put(other);
    }
    // The target may refuse this sender; the lookup's reference must be returned before failing.
    if (!unix_may_send(sk, other)) {
      sock_put(other);
      return -EPERM;
    }
  }

  // The old peer's reference passes from the peer field to this call.
  if (struct sock *old_peer = unix_peer(sk)) {
    unix_sk(sk)->peer = other;
    unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
    // Datagrams queued from a former peer are discarded only when the peer really changes.
    // Reconnecting to the same socket keeps the queue, and the put below returns the surplus
    // reference.
    if (other != old_peer)
      unix_dgram_disconnected(sk, old_peer);
    sock_put(old_peer);
  } else {
    unix_sk(sk)->peer = other;
  }
  return 0;
}

int unix_socketpair(socket *socka, socket *sockb) {
  struct sock *ska = socka->sk, *skb = sockb->sk;
  sock_hold(ska);
  sock_hold(skb);
  // Each peer field owns one of the two references just taken, the same rule as for a connected
  // pair.
  unix_sk(ska)->peer = skb;
  unix_sk(skb)->peer = ska;
  init_peercred(ska);
  init_peercred(skb);
  // Datagram sockets have no connected state; for them the peer fields alone make the pair.
  if (ska->type != SOCK_DGRAM) {
    ska->state = TCP_ESTABLISHED;
    skb->state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
  }
  return 0;
}

int unix_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
  struct sock *sk = sock->sk;
  auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
  if (peer) {
    sk = unix_peer_get(sk);
    if (!sk)
      return -ENOTCONN;
  } else {
    // A reference is taken here too, so that one sock_put serves both cases.
    sock_hold(sk);
  }
  if (unix_address *addr = unix_sk(sk)->bound_name) {
    *uaddr_len = addr->len;
    memcpy(sunaddr, addr->name, static_cast<size_t>(addr->len));
  } else {
    // A socket without a name reports just the family, a length of 2 bytes.
    sunaddr->sun_family = AF_UNIX;
    sunaddr->sun_path[0] = 0;
    *uaddr_len = sizeof(short);
  }
  sock_put(sk);
  return 0;
}

int unix_shutdown(socket *sock, int how) {
  struct sock *sk = sock->sk;
  if (how < 0 || how > 2)
    return -EINVAL;
  // 0, 1, 2 become receive, send and both.
  u8 mode = static_cast<u8>((how + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN));
  // Bits are only added, so a direction once shut stays shut.
  sk->shutdown |= mode;
  struct sock *other = unix_peer(sk);
  if (other)
    sock_hold(other);
  sk->state_change(sk);
  if (other && (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET)) {
    u8 peer_mode = 0;
    // The directions cross over: what one side stops receiving, the other can no longer send. With
    // how = 1, mode is SEND_SHUTDOWN, the peer gets RCV_SHUTDOWN, and unless both its directions
    // are now shut it is signalled POLL_IN.
    if (mode & RCV_SHUTDOWN)
      peer_mode |= SEND_SHUTDOWN;
    if (mode & SEND_SHUTDOWN)
      peer_mode |= RCV_SHUTDOWN;
    other->shutdown |= peer_mode;
    other->state_change(other);
    if (other->shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN))
      sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
    else if (peer_mode & RCV_SHUTDOWN)
      sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
  }
  if (other)
    sock_put(other);
  return 0;
}

// Picks the operation table by type before making the record. The record needs no return here,
// since sock_init_data ties it to the socket.
int unix_create(net *n, socket *sock, int protocol, int kern) {
  if (protocol && protocol != AF_UNIX)
    return -EPROTONOSUPPORT;
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
    case SOCK_STREAM:
      sock->ops = &unix_stream_ops;
      break;
    case SOCK_RAW:
      // A raw local socket is a datagram socket.
      sock->type = SOCK_DGRAM;
      [[fallthrough]];
    case SOCK_DGRAM:
      sock->ops = &unix_dgram_ops;
      break;
    case SOCK_SEQPACKET:
      sock->ops = &unix_seqpacket_ops;
      break;
    default:
      return -ESOCKTNOSUPPORT;
  }
  return unix_create1(n, sock, kern) ? 0 : -ENOMEM;
}

}  // namespace

const net_proto_family unix_family_ops = {AF_UNIX, unix_create, nullptr};

// ---- Shared with the transfer half -----------------------------------------------------

int unix_mkname(sockaddr_un *sunaddr, int len, unsigned int *hashp) {
  *hashp = 0;
  // At least one byte must follow the 2-byte family; longer than the whole structure is refused
  // too.
  if (len <= static_cast<int>(sizeof(short)) || len > static_cast<int>(sizeof(*sunaddr)))
    return -EINVAL;
  if (!sunaddr || sunaddr->sun_family != AF_UNIX)
    return -EINVAL;
  if (sunaddr->sun_path[0]) {
    // The caller's copy has room past the address: a name that fills all
    // 108 bytes still ends.
    reinterpret_cast<char *>(sunaddr)[len] = 0;
    // The length is recomputed up to the first zero byte: "/tmp/s" gives 6 + 1 + 2 = 9, whatever
    // length the caller passed. The hash stays 0, as file-system names are found by inode.
    return static_cast<int>(strlen(sunaddr->sun_path)) + 1 + static_cast<int>(sizeof(short));
  }
  *hashp = unix_name_hash(sunaddr, len);
  // An abstract name is all of its len bytes, embedded and trailing zeros included, so the length
  // is kept as given.
  return len;
}

// Returns the target with a reference held, or null with *error set. A file-system name is
// resolved to an inode and then to a socket; an abstract one goes straight to the table.
struct sock *unix_find_other(net *n, sockaddr_un *sunname, int len, int type, unsigned int hash, int *error) {
  struct sock *u;
  int err;
  if (sunname->sun_path[0]) {
    path p;
    err = kern_path(sunname->sun_path, WALK_FOLLOW, &p);
    if (err)
      goto fail;
    {
      inode *ino = d_backing_inode(p.dentry);
      // Connecting or sending to a file-system name needs write permission on its node.
      err = inode_permission(ino, PERM_WRITE);
      if (err)
        goto put_fail;
      err = -ECONNREFUSED;
      if (!S_ISSOCK(ino->i_mode))
        goto put_fail;
      // A socket node with no live socket behind it refuses the connection, for example one whose
      // owner has closed.
      u = unix_find_socket_byinode(ino);
      if (!u)
        goto put_fail;
    }
    if (u->type == type)
      touch_atime(&p);
    path_put(&p);
    err = -EPROTOTYPE;
    // Inode buckets ignore the type, so it is compared here; an abstract lookup has already
    // matched it.
    if (u->type != type) {
      sock_put(u);
      goto fail;
    }
    return u;
  put_fail:
    path_put(&p);
    goto fail;
  }
  err = -ECONNREFUSED;
  u = unix_find_socket_byname(n, sunname, len, type, hash);
  if (!u)
    goto fail;
  if (unix_sk(u)->node_path.dentry)
    touch_atime(&unix_sk(u)->node_path);
  return u;
fail:
  *error = err;
  return nullptr;
}

// Gives the socket an abstract name of five hex digits. Returns 0 if it already has a name, since
// err is still 0 from the lock.
int unix_autobind(socket *sock) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  unix_sock *u = unix_sk(sk);
  int err = mutex_lock_interruptible(&u->bindlock);
  if (err)
    return err;
  if (u->bound_name)
    goto out;
  err = -ENOMEM;
  {
    auto *addr = static_cast<unix_address *>(kzalloc(sizeof(unix_address) + sizeof(short) + 16, GFP_KERNEL));
    if (!addr)
      goto out;
    addr->name->sun_family = AF_UNIX;
    atomic_set(&addr->refcount, 1);
    unsigned int hash;
    for (u32 tries = 0;; tries++) {
      // The zeroed record already supplies the leading zero byte of an abstract name. Counter 1
      // gives "00001", with length 5 + 1 + 2 = 8; the terminator that snprintf writes is not
      // counted.
      addr->len = snprintf(addr->name->sun_path + 1, 6, "%05x", autobind_counter) + 1 + static_cast<int>(sizeof(short));
      hash = unix_name_hash(addr->name, addr->len);
      // The counter wraps from 0xFFFFF to 0, so it never needs a sixth digit.
      autobind_counter = (autobind_counter + 1) & 0xFFFFF;
      // A free name leaves the loop at once and is published without sleeping in between, so no
      // one else can take it; cond_resched runs only after a collision.
      if (!__unix_find_socket_byname(n, addr->name, addr->len, sock->type, hash))
        break;
      // 0x100000 tries cover each of the 20-bit values once.
      if (tries + 1 == 0x100000) {
        // Every name of this type is taken.
        kfree(addr);
        err = -ENOSPC;
        goto out;
      }
      cond_resched();
    }
    addr->hash = hash ^ static_cast<unsigned int>(sk->type);
    unix_publish_name(sk, addr, &unix_socket_table[addr->hash]);
    err = 0;
  }
out:
  mutex_unlock(&u->bindlock);
  return err;
}

// Drops what sk had queued when its peer changes; the wake-up is for senders that waited for room.
// The caller must still hold its reference on other.
void unix_dgram_disconnected(struct sock *sk, struct sock *other) {
  if (skb_queue_empty(&sk->receive_queue))
    return;
  skb_queue_purge(&sk->receive_queue);
  wake_up_interruptible_all(&unix_sk(sk)->peer_wait.wait);
  // An old peer that still sends here learns that its datagrams were lost.
  if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
    other->err = ECONNRESET;
    other->error_report(other);
  }
}

long unix_wait_for_peer(struct sock *other, long timeo) {
  unix_sock *u = unix_sk(other);
  DEFINE_WAIT(wait);
  prepare_to_wait_exclusive(&u->peer_wait.wait, &wait, TASK_INTERRUPTIBLE);
  // The tests come after the task is on the wait queue, so a wake-up between the test and the
  // sleep is not lost. If the socket died, shut down or gained room, the time left is returned
  // unchanged.
  bool sched = !sock_flag(other, SOCK_DEAD) && !(other->shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
  if (sched)
    timeo = schedule_timeout(timeo);
  finish_wait(&u->peer_wait.wait, &wait);
  return timeo;
}

// The caller owes a sock_put when the result is not null.
struct sock *unix_peer_get(struct sock *sk) {
  struct sock *peer = unix_peer(sk);
  if (peer)
    sock_hold(peer);
  return peer;
}

// ---- The operation tables ---------------------------------------------------------------

const proto_ops unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = unix_stream_sendpage,
    .splice_read = unix_stream_splice_read,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

// Datagram sockets connect by setting a default peer and refuse listen and accept.
const proto_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage_op,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

// Sequenced packets use the stream code to connect, listen and accept, but the datagram poll and
// send and receive calls of their own; sendpage and splice are not offered.
const proto_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage_op,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

}  // namespace zavik
