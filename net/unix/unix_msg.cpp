// Local sockets: moving data. Every message is one buffer charged to the
// sender and queued on the receiver, carrying the sender's credentials and
// passed files in its control block; streams, datagrams and sequenced
// packets, page appends and splicing, the datagram queue limit with the
// wake-ups that let blocked and polling senders go on, poll and the ioctls.
#include <net/af_unix.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/mem_share.h>
#include <zavik/filter.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/pid.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Carries data between local sockets by allocating a buffer against the sender's memory limit,
// filling it and putting it straight on the receiver's queue. Sends build an scm_cookie from the
// control messages, copy it into the buffer's control block and destroy it; receives move it back
// out of the buffer into a cookie for the reader. The receiver's iolock serializes its readers,
// and page appends take it too because they alter a buffer already queued. Freeing a buffer runs
// unix_destruct_scm, which gives back the pid, the files still in it and the memory charges.
// Datagram senders are also held back by the length of the receiver's queue, and reading from it
// wakes them through peer_wait.
constexpr unsigned POLL_READ_HANGUP = 0x2000;
constexpr int WAIT_ALL = 0x100;  // the receive flag that waits for the whole request
constexpr unsigned POLL_WRITE_EVENTS = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr u8 SHUTDOWN_MASK = RCV_SHUTDOWN | SEND_SHUTDOWN;

// The ioctls.
constexpr unsigned int IOCTL_OUT_QUEUE = 0x7472, IOCTL_IN_QUEUE = 0x467F, IOCTL_UNIX_FILE = 0x89E0;

// Linear room of a one-page buffer, and the page part of a stream buffer.
constexpr size_t UNIX_MAX_HEAD = PAGE_SIZE - SKB_SHINFO_SIZE;  // 3904
// Eight pages, matching the order below. With the linear part a stream buffer carries at most 3904
// + 32768 = 36672 bytes.
constexpr size_t UNIX_SKB_FRAGS_SZ = 32768;
constexpr int UNIX_SKB_FRAGS_ORDER = 3;
// A datagram up to this size is linear.
constexpr size_t UNIX_MAX_ALLOC = (PAGE_SIZE << 2) - SKB_SHINFO_SIZE;  // 16192
constexpr int PAGE_ALLOC_COSTLY_ORDER = 3;

// ---- Credentials and passed files ------------------------------------------------------

void scm_destroy(scm_cookie *scm) {
  put_pid(scm->pid);
  // Cleared so that the cookie no longer names a pid whose reference is gone.
  scm->pid = nullptr;
  __scm_destroy(scm);
}

// The sender's cookie: no credentials unless its control messages claim them.
int unix_scm_send(socket *sock, msghdr *msg, scm_cookie *scm) {
  *scm = {};
  scm->creds.uid = INVALID_UID;
  scm->creds.gid = INVALID_GID;
  if (msg->msg_controllen <= 0)
    return 0;
  return __scm_send(sock, msg, scm);
}

// What every send does first: wait for a running collection, parse the
// control messages, refuse out-of-band data. On failure scm holds nothing.
int unix_send_begin(socket *sock, msghdr *msg, scm_cookie *scm) {
  // Waiting comes before the control messages are parsed, so the sender holds no passed files
  // while it sleeps here.
  wait_for_unix_gc();
  int err = unix_scm_send(sock, msg, scm);
  if (err < 0)
    return err;
  if (msg->msg_flags & MSG_OOB) {
    scm_destroy(scm);
    return -EOPNOTSUPP;
  }
  return 0;
}

bool too_many_unix_fds() {
  // Tested before the new files are counted, so a message can take the user past the limit and the
  // next one is refused. The count covers passed files of every kind, not just sockets.
  if (current_user()->unix_inflight > rlimit(RLIMIT_NOFILE))
    return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
  return false;
}

int unix_attach_fds(scm_cookie *scm, skbuff *skb) {
  if (too_many_unix_fds())
    return -ETOOMANYREFS;
  // The buffer holds its own references to the files.
  UNIXCB(skb).passed_files = scm_fp_dup(scm->fp);
  if (!UNIXCB(skb).passed_files)
    return -ENOMEM;
  // The count rises after scm_fp_dup has taken the references; the collector relies on a file
  // having at least as many references as its in-flight count.
  for (int i = scm->fp->count - 1; i >= 0; i--)
    unix_inflight(scm->fp->user, scm->fp->fp[i]);
  return 0;
}

// Moves the buffer's files into the cookie and out of flight.
void unix_detach_fds(scm_cookie *scm, skbuff *skb) {
  // Overwrites scm->fp, so the cookie must not already hold a list.
  scm->fp = UNIXCB(skb).passed_files;
  UNIXCB(skb).passed_files = nullptr;
  // unix_notinflight looks inside each file, so this runs while the list still owns its
  // references.
  for (int i = scm->fp->count - 1; i >= 0; i--)
    unix_notinflight(scm->fp->user, scm->fp->fp[i]);
}

// Adds bytes to what the buffer charged its sender's user, if it charged one.
void unix_charge(skbuff *skb, u32 bytes) {
  if (user_struct *user = UNIXCB(skb).charged_user) {
    atomic_add(static_cast<int>(bytes), &user->unix_bytes);
    // Remembered in the buffer so that the destructor subtracts exactly what was added, page
    // appends included.
    UNIXCB(skb).charged += bytes;
  }
}

// A sending socket's unprivileged user may have an eighth of RAM in buffers
// not yet read (include/zavik/mem_share.h); past it the send fails with
// ENOBUFS at once, since room made on another socket would never wake it.
int unix_scm_to_skb(scm_cookie *scm, skbuff *skb, bool send_fds) {
  int err = 0;
  UNIXCB(skb).sender_pid = scm->pid ? get_pid(scm->pid) : nullptr;
  UNIXCB(skb).sender_uid = scm->creds.uid;
  UNIXCB(skb).sender_gid = scm->creds.gid;
  UNIXCB(skb).passed_files = nullptr;
  UNIXCB(skb).consumed = 0;
  UNIXCB(skb).charged_user = nullptr;
  UNIXCB(skb).charged = 0;
  // Set before the first possible failure: from here on kfree_skb undoes whatever part of this
  // function has run. The fields above must already be filled in, since the destructor reads them.
  skb->destructor = unix_destruct_scm;
  if (user_struct *user = unix_sk(skb->sk)->user) {
    // The total is tested before this buffer is added, so the last one accepted may go past the
    // limit. On refusal charged_user is still null and the destructor subtracts nothing.
    if (static_cast<unsigned long>(atomic_read(&user->unix_bytes)) >=
        mem_share::unix_user_bytes(totalram_pages, PAGE_SIZE))
      return -ENOBUFS;
    UNIXCB(skb).charged_user = user;
    unix_charge(skb, skb->truesize);
  }
  if (scm->fp && send_fds)
    err = unix_attach_fds(scm, skb);
  return err;
}

bool unix_passcred(const socket *sock) { return sock && test_bit(SOCK_PASSCRED, &sock->flags); }

// The sender's own credentials, when either side asks for them or the
// receiver is an embryo (whose future owner may).
void maybe_add_creds(skbuff *skb, const socket *sock, const struct sock *other) {
  // Credentials claimed in a control message are already in place and are kept.
  if (UNIXCB(skb).sender_pid)
    return;
  if (unix_passcred(sock) || !other->socket || unix_passcred(other->socket)) {
    UNIXCB(skb).sender_pid = get_pid(task_tgid(current));
    UNIXCB(skb).sender_uid = current_uid();
    UNIXCB(skb).sender_gid = current_gid();
  }
}

bool unix_skb_scm_eq(skbuff *skb, const scm_cookie *scm) {
  const unix_msg_cb &cb = UNIXCB(skb);
  // Pids compare by pointer. Two messages without credentials match, both having a null pid and
  // invalid ids.
  return cb.sender_pid == scm->pid && cb.sender_uid == scm->creds.uid && cb.sender_gid == scm->creds.gid;
}

void scm_set_cred(scm_cookie *scm, ::zavik::pid *p, u32 uid, u32 gid) {
  put_pid(scm->pid);
  // The cookie takes its own reference, because the buffer that supplied the pid may be freed
  // before the cookie is used.
  scm->pid = p ? get_pid(p) : nullptr;
  scm->creds.pid = p ? pid_vnr(p) : 0;
  scm->creds.uid = uid;
  scm->creds.gid = gid;
}

// Delivers credentials and files to the receiver's control buffer.
void scm_recv(socket *sock, msghdr *msg, scm_cookie *scm) {
  // With no control buffer the files are dropped, and MSG_CTRUNC tells the reader that something
  // was lost.
  if (!msg->msg_control) {
    if (unix_passcred(sock) || scm->fp)
      msg->msg_flags |= MSG_CTRUNC;
    scm_destroy(scm);
    return;
  }
  if (unix_passcred(sock)) {
    // Pid and ids are translated into the reader's namespaces; a message without a pid reports 0.
    ucred uc = {scm->pid ? pid_vnr(scm->pid) : 0, from_kuid_munged(current_user_ns(), scm->creds.uid),
                from_kgid_munged(current_user_ns(), scm->creds.gid)};
    (void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(uc), &uc);
  }
  put_pid(scm->pid);
  scm->pid = nullptr;
  if (scm->fp)
    scm_detach_fds(msg, scm);
}

void unix_copy_addr(msghdr *msg, struct sock *sk) {
  // A sender without a name leaves msg_name and msg_namelen as they were. The copy is not bounded
  // here, so msg_name must have room for a whole address.
  if (unix_address *addr = unix_sk(sk)->bound_name) {
    msg->msg_namelen = addr->len;
    memcpy(msg->msg_name, addr->name, static_cast<size_t>(addr->len));
  }
}

// ---- Peek offsets ---------------------------------------------------------------------

int sk_peek_offset(const struct sock *sk, int flags) { return (flags & MSG_PEEK) ? sk->peek_off : 0; }
void sk_peek_offset_bwd(struct sock *sk, int val) {
  // A negative offset means the feature is off. Otherwise it follows the data: with an offset of
  // 10, consuming 4 bytes leaves 6 and consuming 15 leaves 0.
  if (sk->peek_off >= 0)
    sk->peek_off = sk->peek_off >= val ? sk->peek_off - val : 0;
}
void sk_peek_offset_fwd(struct sock *sk, int val) {
  if (sk->peek_off >= 0)
    sk->peek_off += val;
}

void sk_set_async_bit(struct sock *sk, int nr) {
  if (sk->wq)
    set_bit(nr, &sk->wq->async_flags);
}
void sk_clear_async_bit(struct sock *sk, int nr) {
  if (sk->wq)
    clear_bit(nr, &sk->wq->async_flags);
}

// ---- The datagram write-readiness hook ---------------------------------------------------

// Hooks sk's entry on other's peer_wait; true when it was added now.
bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other) {
  unix_sock *u = unix_sk(sk);
  // priv doubles as the "hooked" mark. The single entry can hang on one queue at a time, so an
  // existing hook is left alone, whichever socket it is on.
  if (u->peer_wake_entry.priv)
    return false;
  u->peer_wake_entry.priv = other;
  __add_wait_queue(&unix_sk(other)->peer_wait.wait, &u->peer_wake_entry);
  return true;
}

// 1 while other's queue is full (the hook stays, so that a freed slot wakes
// sk's pollers); 0 otherwise, with a hook added by this call taken back.
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other) {
  // Hook first, then test: a slot freed after the test finds the hook in place and its wake-up is
  // not lost.
  bool connected = unix_dgram_peer_wake_connect(sk, other);
  if (unix_recvq_full(other))
    return 1;
  if (connected)
    unix_dgram_peer_wake_disconnect(sk, other);
  return 0;
}

// ---- Streams ----------------------------------------------------------------------------

u32 unix_skb_len(skbuff *skb) { return skb->len - UNIXCB(skb).consumed; }

// What one stream read needs, shared by recvmsg and splice. recv_actor takes up to chunk bytes
// starting skip bytes into the unread part and returns how many it took, or a negative error. msg
// is null for a splice, pipe for a recvmsg.
struct unix_stream_read_state {
  int (*recv_actor)(skbuff *skb, int skip, int chunk, unix_stream_read_state *state);
  socket *sock;
  msghdr *msg;
  pipe_info *pipe;
  size_t size;
  int flags;
  unsigned int splice_flags;
};

// Sleeps until the queue changes past what the reader saw (a new buffer or
// an append to the last one), an error or shutdown, a signal or the budget.
long unix_stream_data_wait(struct sock *sk, long timeo, skbuff *last, unsigned int last_len) {
  wait_queue_head *wq = unix_sleep(sk);
  DEFINE_WAIT(wait);
  for (;;) {
    // Queued before the conditions are tested, so that a wake-up arriving in between still ends
    // the sleep.
    prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
    skbuff *tail = skb_peek_tail(&sk->receive_queue);
    // The length matters because unix_stream_sendpage can grow the tail without queueing a new
    // buffer. last is compared but not followed, since it may have been freed by now.
    if (tail != last || (tail && tail->len != last_len) || sk->err || (sk->shutdown & RCV_SHUTDOWN) ||
        signal_pending(current) || !timeo)
      break;
    sk_set_async_bit(sk, SOCKWQ_ASYNC_WAITDATA);
    timeo = schedule_timeout(timeo);
    sk_clear_async_bit(sk, SOCKWQ_ASYNC_WAITDATA);
    if (sock_flag(sk, SOCK_DEAD))
      break;
  }
  finish_wait(wq, &wait);
  return timeo;
}

skbuff *skb_peek_next(skbuff *skb, const skbuff_queue *q) {
  skbuff *next = skb->next;
  return next == reinterpret_cast<const skbuff *>(q) ? nullptr : next;
}

int unix_stream_read_generic(unix_stream_read_state *state) {
  socket *sock = state->sock;
  struct sock *sk = sock->sk;
  unix_sock *u = unix_sk(sk);
  int flags = state->flags;
  size_t size = state->size;
  int copied = 0, err = 0, skip;
  bool check_creds = false;
  scm_cookie scm = {};
  long timeo;
  size_t target;

  if (sk->state != TCP_ESTABLISHED)
    return -EINVAL;
  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  // The least to gather before returning rather than sleeping. With rcvlowat 1 and size 4096 it is
  // 1, or 4096 with WAIT_ALL. A size of 0 still waits for data.
  target = (flags & WAIT_ALL) ? size : (static_cast<size_t>(sk->rcvlowat) < size ? sk->rcvlowat : size);
  if (!target)
    target = 1;
  timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

  // Keeps other readers away from the queue's head and unix_stream_sendpage away from its tail.
  mutex_lock(&u->iolock);
  skip = sk_peek_offset(sk, flags);
  if (skip < 0)
    skip = 0;

  do {
    skbuff *skb, *last;
    unsigned int last_len;
    int chunk;
    bool drop_skb;
  redo:
    // Tested again after each sleep, as the socket may have been closed while the lock was
    // released.
    if (sock_flag(sk, SOCK_DEAD)) {
      err = -ECONNRESET;
      break;
    }
    last = skb = skb_peek(&sk->receive_queue);
    last_len = last ? last->len : 0;
  again:
    if (!skb) {
      // The order decides the result: enough data wins over an error, an error over end of stream,
      // and end of stream over an expired timeout. err reaches the caller only if nothing was
      // copied.
      if (static_cast<size_t>(copied) >= target)
        break;
      err = sock_error(sk);
      if (err)
        break;
      if (sk->shutdown & RCV_SHUTDOWN)
        break;
      if (!timeo) {
        err = -EAGAIN;
        break;
      }
      // A page append to this socket needs the same lock, so sleeping with it held would keep out
      // data the reader is waiting for.
      mutex_unlock(&u->iolock);
      timeo = unix_stream_data_wait(sk, timeo, last, last_len);
      if (signal_pending(current)) {
        err = sock_intr_errno(timeo);
        scm_destroy(&scm);
        // The lock is not held here, hence the direct return instead of a break.
        return copied ? copied : err;
      }
      mutex_lock(&u->iolock);
      goto redo;
    }

    // Step over buffers that the peek offset has passed. With skip 150 and buffers of 100 and 80
    // unread bytes, reading starts 50 bytes into the second and finds 30 there.
    while (static_cast<u32>(skip) >= unix_skb_len(skb)) {
      skip -= static_cast<int>(unix_skb_len(skb));
      last = skb;
      last_len = skb->len;
      skb = skb_peek_next(skb, &sk->receive_queue);
      if (!skb)
        goto again;
    }

    // Messages of different writers are never joined.
    if (check_creds) {
      // Compared only when the reader has SOCK_PASSCRED set; for other readers check_creds stays
      // false and the read runs on across buffers.
      if (!unix_skb_scm_eq(skb, &scm))
        break;
    } else if (unix_passcred(sock)) {
      scm_set_cred(&scm, UNIXCB(skb).sender_pid, UNIXCB(skb).sender_uid, UNIXCB(skb).sender_gid);
      check_creds = true;
    }

    if (state->msg && state->msg->msg_name)
      unix_copy_addr(state->msg, skb->sk);

    chunk = static_cast<int>(unix_skb_len(skb) - static_cast<u32>(skip));
    if (static_cast<size_t>(chunk) > size)
      chunk = static_cast<int>(size);
    // Keeps the buffer alive while the actor runs, as copying to user memory may sleep.
    skb_get(skb);
    // A splice may take less than it was offered, so the accounting below uses the actor's answer.
    chunk = state->recv_actor(skb, skip, chunk, state);
    drop_skb = !unix_skb_len(skb);  // another reader took it meanwhile
    consume_skb(skb);
    // consumed has not moved, so the next read meets the same bytes. Data already copied from
    // earlier buffers is reported instead of the error.
    if (chunk < 0) {
      if (copied == 0)
        copied = -EFAULT;
      break;
    }
    copied += chunk;
    size -= static_cast<size_t>(chunk);
    if (drop_skb) {
      err = 0;
      break;
    }

    if (!(flags & MSG_PEEK)) {
      // A partly read buffer stays at the head; only this count moves, and unix_skb_len shrinks
      // with it.
      UNIXCB(skb).consumed += static_cast<u32>(chunk);
      sk_peek_offset_bwd(sk, chunk);
      if (UNIXCB(skb).passed_files)
        unix_detach_fds(&scm, skb);
      if (unix_skb_len(skb))
        break;
      skb_unlink(skb, &sk->receive_queue);
      consume_skb(skb);
      // The cookie has room for one list of files, so the read ends with the message that brought
      // them.
      if (scm.fp)
        break;
    } else {
      // The peeker gets its own references to the files.
      if (UNIXCB(skb).passed_files)
        scm.fp = scm_fp_dup(UNIXCB(skb).passed_files);
      sk_peek_offset_fwd(sk, chunk);
      if (UNIXCB(skb).passed_files)
        break;
      // The offset applied to the first buffer peeked; the following ones are read from their
      // start.
      skip = 0;
      last = skb;
      last_len = skb->len;
      skb = skb_peek_next(skb, &sk->receive_queue);
      // At the end of the queue a peek returns what it has, without waiting to reach target.
      if (skb && size)
        goto again;
      break;
    }
  } while (size);

  mutex_unlock(&u->iolock);
  // A splice has no control buffer, so passed files and credentials are dropped.
  if (state->msg)
    scm_recv(sock, state->msg, &scm);
  else
    scm_destroy(&scm);
  return copied ? copied : err;
}

int unix_stream_read_actor(skbuff *skb, int skip, int chunk, unix_stream_read_state *state) {
  // The position counts from the start of the buffer: with 30 bytes consumed and skip 20, copying
  // starts at byte 50.
  int ret = skb_copy_datagram_iter(skb, static_cast<int>(UNIXCB(skb).consumed) + skip, &state->msg->msg_iter, chunk);
  return ret ? ret : chunk;
}

int unix_stream_splice_actor(skbuff *skb, int skip, int chunk, unix_stream_read_state *state) {
  return skb_splice_bits(skb, state->sock->sk, UNIXCB(skb).consumed + static_cast<unsigned int>(skip), state->pipe,
                         static_cast<unsigned int>(chunk), state->splice_flags);
}

}  // namespace

// ---- Exported ---------------------------------------------------------------------------

bool unix_writable(const struct sock *sk) {
  // Writable while at most a quarter of sndbuf is in use: with sndbuf 200000, up to 50000 bytes. A
  // listener is never writable.
  return sk->state != TCP_LISTEN && (atomic_read(&sk->wmem_alloc) << 2) <= sk->sndbuf;
}

void unix_write_space(struct sock *sk) {
  rcu_read_guard rcu;
  if (unix_writable(sk)) {
    if (sk->wq && waitqueue_active(&sk->wq->wait))
      wake_up_interruptible_sync_poll(&sk->wq->wait, POLL_WRITE_EVENTS);
    sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
}

void unix_destruct_scm(skbuff *skb) {
  // The sending socket, and so its user's reference, lives until its last
  // buffer is gone (sock_wfree below).
  if (UNIXCB(skb).charged_user)
    atomic_sub(static_cast<int>(UNIXCB(skb).charged), &UNIXCB(skb).charged_user->unix_bytes);
  // A temporary cookie takes over the pid and the files, so they are released the same way as
  // after a send.
  scm_cookie scm = {};
  scm.pid = UNIXCB(skb).sender_pid;
  UNIXCB(skb).sender_pid = nullptr;
  if (UNIXCB(skb).passed_files)
    unix_detach_fds(&scm, skb);
  scm_destroy(&scm);
  sock_wfree(skb);
}

int unix_dgram_peer_wake_relay(wait_queue_entry *q, unsigned, int, void *key) {
  // Runs from the wake-up of the socket q hangs on: unhook, then pass the
  // wake-up on to our own sleepers (pollers waiting to write).
  unix_sock *u = container_of(q, unix_sock, peer_wake_entry);
  // The hook works once. A poller that finds the queue full again hooks itself anew in
  // unix_dgram_poll.
  list_del_init(&q->entry);
  q->priv = nullptr;
  if (u->sk.wq)
    __wake_up(&u->sk.wq->wait, TASK_INTERRUPTIBLE, 1, key);
  // Zero keeps this entry from counting as an exclusive waiter that was woken.
  return 0;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other) {
  unix_sock *u = unix_sk(sk);
  // The hook may since have moved to another socket or been used up; then there is nothing to take
  // off.
  if (u->peer_wake_entry.priv != other)
    return;
  list_del_init(&u->peer_wake_entry.entry);
  u->peer_wake_entry.priv = nullptr;
}

void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other) {
  unix_dgram_peer_wake_disconnect(sk, other);
  if (sk->wq)
    wake_up_interruptible_poll(&sk->wq->wait, POLL_WRITE_EVENTS);
}

int unix_stream_sendmsg(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct sock *other = nullptr;
  size_t sent = 0;
  bool fds_sent = false;
  scm_cookie scm;
  skbuff *skb = nullptr;

  int err = unix_send_begin(sock, msg, &scm);
  if (err)
    return err;
  // A stream's destination is fixed by connect, so an address is refused either way; the state
  // just picks the error.
  if (msg->msg_namelen) {
    err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    goto out_err;
  }
  err = -ENOTCONN;
  other = unix_peer(sk);
  if (!other)
    goto out_err;
  if (sk->shutdown & SEND_SHUTDOWN)
    goto pipe_err;

  // With len 0 the loop is skipped: the call returns 0 and files passed with it are dropped.
  while (sent < len) {
    size_t size = len - sent;
    // Half the send buffer at most, so that a second buffer can be filled while the first waits to
    // be read.
    size_t half = static_cast<size_t>((sk->sndbuf >> 1) - 64);
    if (size > half)
      size = half;
    if (size > UNIX_MAX_HEAD + UNIX_SKB_FRAGS_SZ)
      size = UNIX_MAX_HEAD + UNIX_SKB_FRAGS_SZ;
    // What does not fit the linear part goes into whole pages. 5000 bytes give 4096 in pages and
    // 904 linear; 3905 would round up to 4096, so the cap below puts all 3905 in pages.
    size_t data_len = size > UNIX_MAX_HEAD ? PAGE_ALIGN(size - UNIX_MAX_HEAD) : 0;
    if (data_len > size)
      data_len = size;

    skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                               UNIX_SKB_FRAGS_ORDER);
    if (!skb)
      goto out_err;
    // Files go with the first buffer only.
    err = unix_scm_to_skb(&scm, skb, !fds_sent);
    if (err < 0) {
      kfree_skb(skb);
      goto out_err;
    }
    fds_sent = true;
    skb_put(skb, static_cast<unsigned int>(size - data_len));
    skb->data_len = static_cast<u32>(data_len);
    skb->len = static_cast<u32>(size);
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, static_cast<int>(size));
    if (err) {
      kfree_skb(skb);
      goto out_err;
    }
    // Tested after the allocation and the copy, both of which may sleep while the peer closes or
    // shuts down.
    if (sock_flag(other, SOCK_DEAD) || (other->shutdown & RCV_SHUTDOWN)) {
      kfree_skb(skb);
      goto pipe_err;
    }
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->receive_queue, skb);
    other->data_ready(other);
    sent += size;
  }
  scm_destroy(&scm);
  return static_cast<int>(sent);

pipe_err:
  // The signal is sent only if nothing went out. After a partial send the caller gets the count,
  // and the next call meets the error.
  if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
    send_sig(SIGPIPE, current, 0);
  err = -EPIPE;
out_err:
  scm_destroy(&scm);
  return sent ? static_cast<int>(sent) : err;
}

ssize_t unix_stream_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  struct sock *sk = sock->sk;
  struct sock *other;
  skbuff *skb, *newskb = nullptr, *tail = nullptr;
  scm_cookie scm = {};
  bool init_scm = true, send_sigpipe = false;
  int err;

  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  other = unix_peer(sk);
  if (!other || sk->state != TCP_ESTABLISHED)
    return -ENOTCONN;

  for (;;) {
    // The receiver's lock: without it a reader could consume and free the tail while the page is
    // being added.
    err = mutex_lock_interruptible(&unix_sk(other)->iolock);
    if (err) {
      err = (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
      goto out;
    }
    if ((sk->shutdown & SEND_SHUTDOWN) || sock_flag(other, SOCK_DEAD) || (other->shutdown & RCV_SHUTDOWN)) {
      err = -EPIPE;
      send_sigpipe = true;
      goto out_unlock;
    }
    // Done once, though the loop may come round again after an allocation; a second pass would
    // take another pid reference.
    if (init_scm) {
      scm.creds.uid = INVALID_UID;
      scm.creds.gid = INVALID_GID;
      if (unix_passcred(sock) || !other->socket || unix_passcred(other->socket)) {
        scm.pid = get_pid(task_tgid(current));
        scm.creds.uid = current_uid();
        scm.creds.gid = current_gid();
      }
      init_scm = false;
    }

    skb = skb_peek_tail(&other->receive_queue);
    // tail is the buffer that could not take the page before the allocation. If it is still last,
    // the new buffer is used; if another is last by now, that one is tried first.
    if (tail && tail == skb) {
      skb = newskb;
    } else if (!skb || !unix_skb_scm_eq(skb, &scm)) {
      if (newskb) {
        skb = newskb;
      } else {
        tail = skb;
        goto alloc;
      }
    } else if (newskb) {
      // The tail became suitable while we allocated.
      consume_skb(newskb);
      newskb = nullptr;
    }

    // Fails when the buffer has no free fragment slot for the page.
    if (skb_append_pagefrags(skb, pg, offset, size)) {
      tail = skb;
      goto alloc;
    }
    skb->len += static_cast<u32>(size);
    skb->data_len += static_cast<u32>(size);
    // truesize and wmem_alloc grow together, because sock_wfree gives back truesize bytes when the
    // buffer is freed.
    skb->truesize += static_cast<u32>(size);
    atomic_add(static_cast<int>(size), &sk->wmem_alloc);
    // A new buffer is charged by unix_scm_to_skb below, with the page already in its truesize;
    // charging here as well would count it twice.
    if (!newskb)
      unix_charge(skb, static_cast<u32>(size));
    if (newskb) {
      err = unix_scm_to_skb(&scm, skb, false);
      if (err)
        goto out_unlock;
      skb_queue_tail(&other->receive_queue, newskb);
    }
    mutex_unlock(&unix_sk(other)->iolock);
    other->data_ready(other);
    scm_destroy(&scm);
    return static_cast<ssize_t>(size);

  alloc:
    // The allocation may sleep until send memory is freed, which takes a reader, and the reader
    // needs this lock.
    mutex_unlock(&unix_sk(other)->iolock);
    newskb = sock_alloc_send_pskb(sk, 0, 0, flags & MSG_DONTWAIT, &err, 0);
    if (!newskb)
      goto out;
  }

out_unlock:
  mutex_unlock(&unix_sk(other)->iolock);
out:
  if (newskb)
    kfree_skb(newskb);
  if (send_sigpipe && !(flags & MSG_NOSIGNAL))
    send_sig(SIGPIPE, current, 0);
  scm_destroy(&scm);
  return err;
}

int unix_stream_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
  unix_stream_read_state state = {unix_stream_read_actor, sock, msg, nullptr, size, flags, 0};
  return unix_stream_read_generic(&state);
}

ssize_t unix_stream_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t size, unsigned int flags) {
  // A socket has no file position, so a nonzero one is refused.
  if (ppos && *ppos)
    return -ESPIPE;
  // Flags start at 0, so a splice consumes what it moves and never peeks.
  unix_stream_read_state state = {unix_stream_splice_actor, sock, nullptr, pipe, size, 0, flags};
  if ((sock->file && (sock->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK))
    state.flags = MSG_DONTWAIT;
  return unix_stream_read_generic(&state);
}

int unix_dgram_sendmsg(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  unix_sock *u = unix_sk(sk);
  auto *sunaddr = static_cast<sockaddr_un *>(msg->msg_name);
  struct sock *other = nullptr;
  int namelen = 0;
  unsigned int hash = 0;
  skbuff *skb = nullptr;
  long timeo;
  scm_cookie scm;
  size_t data_len = 0;
  bool rechecked = false;

  int err = unix_send_begin(sock, msg, &scm);
  if (err)
    return err;
  if (msg->msg_namelen) {
    err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
    if (err < 0)
      goto out;
    namelen = err;
  } else {
    sunaddr = nullptr;
    err = -ENOTCONN;
    // Takes a reference, dropped on every way out. A named destination is looked up later, at
    // restart, when the buffer is ready.
    other = unix_peer_get(sk);
    if (!other)
      goto out;
  }
  // Gives a nameless sender that uses SOCK_PASSCRED an address before its datagram goes out.
  if (unix_passcred(sock) && !u->bound_name && (err = unix_autobind(sock)) != 0)
    goto out;

  err = -EMSGSIZE;
  if (len > static_cast<size_t>(sk->sndbuf - 32))
    goto out;
  if (len > UNIX_MAX_ALLOC) {
    // The excess over the linear limit goes into whole pages: 20000 bytes leave 3808, rounded up
    // to 4096, with 15904 linear.
    data_len = len - UNIX_MAX_ALLOC;
    if (data_len > MAX_SKB_FRAGS * PAGE_SIZE)
      data_len = MAX_SKB_FRAGS * PAGE_SIZE;
    data_len = PAGE_ALIGN(data_len);
  }
  skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                             PAGE_ALLOC_COSTLY_ORDER);
  if (!skb)
    goto out;
  err = unix_scm_to_skb(&scm, skb, true);
  if (err < 0)
    goto out_free;
  skb_put(skb, static_cast<unsigned int>(len - data_len));
  skb->data_len = static_cast<u32>(data_len);
  skb->len = static_cast<u32>(len);
  err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, static_cast<int>(len));
  if (err)
    goto out_free;

  timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
  // Reached with no receiver on the first pass of a named send, or after a dead one was let go.
  // Without a name there is nothing to look up again.
  if (!other) {
    err = -ECONNRESET;
    if (!sunaddr)
      goto out_free;
    other = unix_find_other(n, sunaddr, namelen, sk->type, hash, &err);
    if (!other)
      goto out_free;
  }
  // The filter may shorten the datagram, but not below one byte.
  if (sk_filter_trim_cap(other, skb, 1) < 0) {
    // A filter that drops the datagram still reports it sent.
    err = static_cast<int>(len);
    goto out_free;
  }

restart_locked:
  err = -EPERM;
  if (!unix_may_send(sk, other))
    goto out;  // the buffer is freed below with the reference

  if (sock_flag(other, SOCK_DEAD)) {
    // Drops this call's reference. If other is also our peer, the peer link still holds one, which
    // the second put releases once the link is cleared.
    sock_put(other);
    err = 0;
    if (unix_peer(sk) == other) {
      u->peer = nullptr;
      unix_dgram_peer_wake_disconnect_wakeup(sk, other);
      unix_dgram_disconnected(sk, other);
      sock_put(other);
      err = -ECONNREFUSED;
    }
    // Cleared so that the exit path does not put the socket again.
    other = nullptr;
    if (err)
      goto out_free;
    goto restart;
  }

  err = -EPIPE;
  if (other->shutdown & RCV_SHUTDOWN)
    goto out;

  // The limit does not apply when sending to oneself or to a socket whose own peer is the sender.
  if (other != sk && unix_peer(other) != sk && unix_recvq_full(other)) {
    if (timeo) {
      timeo = unix_wait_for_peer(other, timeo);
      err = sock_intr_errno(timeo);
      if (signal_pending(current))
        goto out;
      // Having slept, check permission, death and shutdown again. Once the time is used up, a
      // queue that is still full leads to the non-blocking path below.
      goto restart_locked;
    }
    // A connected sender leaves its hook behind, so a later poll wakes when a slot is freed. An
    // unconnected one has no peer to hook on.
    if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
      err = -EAGAIN;
      goto out;
    }
    // The queue had room after all: repeat the checks once, and let a second such answer go
    // through to queueing.
    if (!rechecked) {
      rechecked = true;
      goto restart_locked;
    }
  }

  if (sock_flag(other, SOCK_RCVTSTAMP))
    skb->tstamp = ktime_get_real();
  maybe_add_creds(skb, sock, other);
  skb_queue_tail(&other->receive_queue, skb);
  other->data_ready(other);
  sock_put(other);
  scm_destroy(&scm);
  return static_cast<int>(len);

out_free:
out:
  if (skb)
    kfree_skb(skb);
  if (other)
    sock_put(other);
  scm_destroy(&scm);
  return err;
}

int unix_seqpacket_sendmsg(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  int err = sock_error(sk);
  if (err)
    return err;
  if (sk->state != TCP_ESTABLISHED)
    return -ENOTCONN;
  // The address is ignored, not refused: the datagram goes to the connected peer.
  msg->msg_namelen = 0;
  return unix_dgram_sendmsg(sock, msg, len);
}

int unix_dgram_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  unix_sock *u = unix_sk(sk);
  skbuff *skb = nullptr, *last;
  scm_cookie scm = {};
  int skip, peeked, err;

  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  do {
    // Taken for each attempt and released before sleeping. The loop leaves with it held only when
    // a datagram was found, which is why the error return below does not unlock.
    mutex_lock(&u->iolock);
    skip = sk_peek_offset(sk, flags);
    err = 0;
    skb = __skb_try_recv_datagram(sk, static_cast<unsigned int>(flags), nullptr, &peeked, &skip, &err, &last);
    if (skb)
      break;
    mutex_unlock(&u->iolock);
    if (err != -EAGAIN)
      break;
  } while (timeo && !__skb_wait_for_more_packets(sk, &err, &timeo, last));

  if (!skb) {
    // After a shutdown a sequenced-packet reader sees end of file instead of -EAGAIN.
    if (sk->type == SOCK_SEQPACKET && err == -EAGAIN && (sk->shutdown & RCV_SHUTDOWN))
      err = 0;
    return err;
  }

  // A freed slot lets a blocked sender or a hooked poller go on.
  if (waitqueue_active(&u->peer_wait.wait))
    wake_up_interruptible_sync_poll(&u->peer_wait.wait, POLL_WRITE_EVENTS);

  if (msg->msg_name)
    unix_copy_addr(msg, skb->sk);

  // skip is what remains of the peek offset inside this datagram. With 100 bytes, skip 30 and size
  // 50, avail is 70: 50 are copied and MSG_TRUNC is set.
  size_t avail = skb->len - static_cast<u32>(skip);
  if (size > avail)
    size = avail;
  else if (size < avail)
    msg->msg_flags |= MSG_TRUNC;

  err = skb_copy_datagram_iter(skb, skip, &msg->msg_iter, static_cast<int>(size));
  if (err)
    goto out_free;
  if (sock_flag(sk, SOCK_RCVTSTAMP))
    __sock_recv_timestamp(msg, sk, skb);

  scm_set_cred(&scm, UNIXCB(skb).sender_pid, UNIXCB(skb).sender_uid, UNIXCB(skb).sender_gid);
  if (!(flags & MSG_PEEK)) {
    if (UNIXCB(skb).passed_files)
      unix_detach_fds(&scm, skb);
    // The whole length, not just the part copied, since the rest of the datagram is discarded with
    // it.
    sk_peek_offset_bwd(sk, static_cast<int>(skb->len));
  } else {
    sk_peek_offset_fwd(sk, static_cast<int>(size));
    if (UNIXCB(skb).passed_files)
      scm.fp = scm_fp_dup(UNIXCB(skb).passed_files);
  }
  // With MSG_TRUNC the caller learns the length available, even beyond what it had room for.
  err = (flags & MSG_TRUNC) ? static_cast<int>(avail) : static_cast<int>(size);
  scm_recv(sock, msg, &scm);

out_free:
  skb_free_datagram(sk, skb);
  mutex_unlock(&u->iolock);
  return err;
}

int unix_seqpacket_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
  if (sock->sk->state != TCP_ESTABLISHED)
    return -ENOTCONN;
  return unix_dgram_recvmsg(sock, msg, size, flags);
}

int unix_set_peek_off(struct sock *sk, int val) {
  unix_sock *u = unix_sk(sk);
  // Readers use and move peek_off under this lock, so it cannot change in the middle of a read.
  if (mutex_lock_interruptible(&u->iolock))
    return -EINTR;
  sk->peek_off = val;
  mutex_unlock(&u->iolock);
  return 0;
}

unsigned int unix_poll(file *f, socket *sock, poll_table_struct *wait) {
  struct sock *sk = sock->sk;
  // Registered before the state is read, so that a change after the reads still wakes the poller.
  poll_wait(f, unix_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->err)
    mask |= POLLERR;
  if (sk->shutdown == SHUTDOWN_MASK)
    mask |= POLLHUP;
  if (sk->shutdown & RCV_SHUTDOWN)
    mask |= POLL_READ_HANGUP | POLLIN | POLLRDNORM;
  if (!skb_queue_empty(&sk->receive_queue))
    mask |= POLLIN | POLLRDNORM;
  if ((sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) && sk->state == TCP_CLOSE)
    mask |= POLLHUP;
  // Depends on the sender's own buffer memory alone; unix_dgram_poll also looks at the peer's
  // queue.
  if (unix_writable(sk))
    mask |= POLL_WRITE_EVENTS;
  return mask;
}

unsigned int unix_dgram_poll(file *f, socket *sock, poll_table_struct *wait) {
  struct sock *sk = sock->sk;
  poll_wait(f, unix_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->err || !skb_queue_empty(&sk->error_queue))
    mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
  if (sk->shutdown & RCV_SHUTDOWN)
    mask |= POLL_READ_HANGUP | POLLIN | POLLRDNORM;
  if (sk->shutdown == SHUTDOWN_MASK)
    mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue))
    mask |= POLLIN | POLLRDNORM;
  if (sk->type == SOCK_SEQPACKET && sk->state == TCP_CLOSE)
    mask |= POLLHUP;

  unsigned long requested = wait ? wait->_key : ~0ul;
  // A caller not interested in writing stops here, so no hook is left on the peer.
  if (!(requested & POLL_WRITE_EVENTS))
    return mask;

  bool writable = unix_writable(sk);
  if (writable) {
    struct sock *other = unix_peer(sk);
    // Memory is free but the peer's queue is full: report not writable and stay hooked until a
    // reader makes room. The first test is repeated inside unix_dgram_peer_wake_me once the hook
    // is in place.
    if (other && unix_peer(other) != sk && unix_recvq_full(other) && unix_dgram_peer_wake_me(sk, other))
      writable = false;
  }
  if (writable)
    mask |= POLL_WRITE_EVENTS;
  else
    sk_set_async_bit(sk, SOCKWQ_ASYNC_NOSPACE);
  return mask;
}

long unix_inq_len(struct sock *sk) {
  if (sk->state == TCP_LISTEN)
    return -EINVAL;
  long amount = 0;
  // Streams and sequenced packets report the sum of unread bytes, datagram sockets the size of the
  // next one. Queued messages of 10 and 20 bytes give 30 for the former, 10 for the latter.
  if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
    for (skbuff *skb = skb_peek(&sk->receive_queue); skb; skb = skb_peek_next(skb, &sk->receive_queue))
      amount += unix_skb_len(skb);
  } else if (skbuff *skb = skb_peek(&sk->receive_queue)) {
    amount = skb->len;
  }
  return amount;
}

// Buffer memory, overhead included, not the number of payload bytes.
long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

namespace {

// A descriptor opened as a path on the socket's node.
int unix_open_file(struct sock *sk) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  unix_sock *u = unix_sk(sk);
  if (!u->bound_name || !u->node_path.dentry)
    return -ENOENT;
  path p = u->node_path;
  // Holds the path through dentry_open, which may sleep while the socket lets go of its own
  // reference.
  path_get(&p);
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd >= 0) {
    file *f = dentry_open(&p, O_PATH, current_cred());
    if (IS_ERR(f)) {
      // The number was only reserved, so a failed open hands it back. After fd_install the file
      // belongs to the descriptor table.
      put_unused_fd(static_cast<unsigned int>(fd));
      fd = PTR_ERR<int>(f);
    } else {
      fd_install(static_cast<unsigned int>(fd), f);
    }
  }
  path_put(&p);
  return fd;
}

}  // namespace

int unix_ioctl(socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  switch (cmd) {
    case IOCTL_OUT_QUEUE:
    case IOCTL_IN_QUEUE: {
      long amount = cmd == IOCTL_OUT_QUEUE ? unix_outq_len(sk) : unix_inq_len(sk);
      // A listener has no readable amount; its -EINVAL is passed on and nothing is written to the
      // user.
      if (amount < 0)
        return static_cast<int>(amount);
      int v = static_cast<int>(amount);
      return copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
    }
    case IOCTL_UNIX_FILE:
      return unix_open_file(sk);
    default:
      // Tells the caller that the command is not handled at this level.
      return -ENOIOCTLCMD;
  }
}

}  // namespace zavik
