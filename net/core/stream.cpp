// Waits and errors that connection-oriented stream protocols share: waiting
// for the connection, for send-buffer space and for an orderly close, waking
// writers, broken-pipe signals, and emptying the queues of a dying socket.
// Each runs under the socket lock and gives it up while it sleeps.
#include <net/sock.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/poll.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/signal.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

wait_queue_head *sk_sleep(const struct sock *sk) { return &sk->wq->wait; }

// Releases the lock, sleeps unless cond() already holds (a wake-up between
// the test and the sleep is kept by the woken entry), retakes the lock and
// tests again.
template <typename Cond>
bool sk_wait_event(struct sock *sk, long *timeo, wait_queue_entry *wait, Cond cond) {
  release_sock(sk);
  if (!cond())
    *timeo = wait_woken(wait, TASK_INTERRUPTIBLE, *timeo);
  lock_sock(sk);
  return cond();
}

constexpr unsigned int state_bit(u8 state) { return 1u << state; }

bool sk_stream_closing(const struct sock *sk) {
  return state_bit(sk->state) & (state_bit(TCP_FIN_WAIT1) | state_bit(TCP_CLOSING) | state_bit(TCP_LAST_ACK));
}

// The asynchronous-owner bits mean something only to sockets with owners.
void sk_set_async_nospace(struct sock *sk) {
  if (sock_flag(sk, SOCK_FASYNC) && sk->wq)
    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
}
void sk_clear_async_nospace(struct sock *sk) {
  if (sock_flag(sk, SOCK_FASYNC) && sk->wq)
    clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
}
void sk_set_nospace(struct sock *sk) {
  if (sk->socket)
    set_bit(SOCK_NOSPACE, &sk->socket->flags);
}

}  // namespace

void sk_stream_write_space(struct sock *sk) {
  socket *sock = sk->socket;
  if (!sock || !sk_stream_is_writeable(sk))
    return;
  clear_bit(SOCK_NOSPACE, &sock->flags);
  socket_waitq *wq = sk->wq;
  if (!wq)
    return;
  if (waitqueue_active(&wq->wait))
    wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (wq->async_list && !(sk->shutdown & SEND_SHUTDOWN))
    sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
}

int sk_stream_wait_connect(struct sock *sk, long *timeo_p) {
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  auto connected = [sk] {
    return !sk->err && (state_bit(sk->state) & (state_bit(TCP_ESTABLISHED) | state_bit(TCP_CLOSE_WAIT)));
  };
  bool done;
  do {
    int err = sock_error(sk);
    if (err)
      return err;
    if (!(state_bit(sk->state) & (state_bit(TCP_SYN_SENT) | state_bit(TCP_SYN_RECV))))
      return -EPIPE;
    if (!*timeo_p)
      return -EAGAIN;
    if (signal_pending(current))
      return sock_intr_errno(*timeo_p);
    add_wait_queue(sk_sleep(sk), &wait);
    sk->write_pending++;
    done = sk_wait_event(sk, timeo_p, &wait, connected);
    remove_wait_queue(sk_sleep(sk), &wait);
    sk->write_pending--;
  } while (!done);
  return 0;
}

void sk_stream_wait_close(struct sock *sk, long timeout) {
  if (!timeout)
    return;
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(sk_sleep(sk), &wait);
  do {
    if (sk_wait_event(sk, &timeout, &wait, [sk] { return !sk_stream_closing(sk); }))
      break;
  } while (!signal_pending(current) && timeout);
  remove_wait_queue(sk_sleep(sk), &wait);
}

int sk_stream_wait_memory(struct sock *sk, long *timeo_p) {
  long vm_wait = 0;
  long current_timeo = *timeo_p;
  // Refused by the protocol pool rather than by the send buffer: back off
  // for a short random time so that senders do not retry in step.
  if (sk_stream_memory_free(sk))
    current_timeo = vm_wait = static_cast<long>(prandom_u32() % (HZ / 5)) + 2;
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(sk_sleep(sk), &wait);
  int err = 0;
  for (;;) {
    sk_set_async_nospace(sk);
    if (sk->err || (sk->shutdown & SEND_SHUTDOWN)) {
      err = -EPIPE;
      break;
    }
    if (!*timeo_p) {
      sk_set_nospace(sk);
      err = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      err = sock_intr_errno(*timeo_p);
      break;
    }
    sk_clear_async_nospace(sk);
    if (sk_stream_memory_free(sk) && !vm_wait)
      break;
    sk_set_nospace(sk);
    sk->write_pending++;
    sk_wait_event(sk, &current_timeo, &wait, [sk, &vm_wait] {
      return sk->err || (sk->shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait);
    });
    sk->write_pending--;
    if (vm_wait) {
      // The caller's time shrinks by what the back-off actually took.
      vm_wait -= current_timeo;
      current_timeo = *timeo_p;
      if (current_timeo != MAX_SCHEDULE_TIMEOUT_SOCK && (current_timeo -= vm_wait) < 0)
        current_timeo = 0;
      vm_wait = 0;
    }
    *timeo_p = current_timeo;
  }
  remove_wait_queue(sk_sleep(sk), &wait);
  return err;
}

int sk_stream_error(struct sock *sk, int flags, int err) {
  if (err == -EPIPE) {
    int pending = sock_error(sk);
    if (pending)
      err = pending;
  }
  if (err == -EPIPE && !(static_cast<unsigned int>(flags) & MSG_NOSIGNAL))
    send_sig(SIGPIPE, current, 0);
  return err;
}

void sk_stream_kill_queues(struct sock *sk) {
  skb_queue_purge(&sk->receive_queue);
  skb_queue_purge(&sk->error_queue);
  WARN_ON_AT("net/core/stream", __LINE__, !skb_queue_empty(&sk->write_queue));
  sk_mem_reclaim(sk);
  WARN_ON_AT("net/core/stream", __LINE__, sk->wmem_queued);
  WARN_ON_AT("net/core/stream", __LINE__, sk->forward_alloc);
}

}  // namespace zavik
