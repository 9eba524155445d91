// The receive path every datagram socket shares: taking or peeking at the
// next packet of the receive queue (at a peek offset), waiting for one,
// releasing it with the socket's memory, the datagram poll mask, and the
// copies between packets and I/O iterators that stream sockets use too.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/sock.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/mm_types.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/skbuff.h>
#include <zavik/uio.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

constexpr unsigned int POLLRDHUP_BIT = 0x2000;
constexpr u8 SHUTDOWN_MASK = RCV_SHUTDOWN | SEND_SHUTDOWN;
constexpr unsigned int MIN_NAPI_ID = 2;  // identifiers below are not NAPI contexts

// Stream and sequenced-packet sockets have a connection to wait on.
bool connection_based(const sock *sk) { return sk->type == SOCK_SEQPACKET || sk->type == SOCK_STREAM; }

wait_queue_head *sk_sleep(const sock *sk) { return &sk->wq->wait; }

bool sk_can_busy_loop(const sock *sk) { return sk->ll_usec && !signal_pending(current); }

void sk_busy_loop(sock *sk, int nonblock) {
  unsigned int napi_id = sk->napi_id;
  if (napi_id >= MIN_NAPI_ID)
    napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk);
}

void sk_peek_offset_bwd(sock *sk, int val) {
  s32 off = sk->peek_off;
  if (off >= 0)
    sk->peek_off = off >= val ? off - val : 0;
}

// Marks a zero-length packet as seen by a peek. A shared one is replaced
// in the queue by a private clone first, so that the mark stays ours.
skbuff *skb_set_peeked(skbuff *skb) {
  if (skb->peeked)
    return skb;
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb)
      return ERR_PTR<skbuff>(-ENOMEM);
    skb->prev->next = nskb;
    skb->next->prev = nskb;
    nskb->prev = skb->prev;
    nskb->next = skb->next;
    consume_skb(skb);
    skb = nskb;
  }
  skb->peeked = 1;
  return skb;
}

bool skb_unref(skbuff *skb) {
  if (atomic_read(&skb->users) == 1)
    return true;
  return atomic_dec_and_test(&skb->users);
}

}  // namespace

// ---- Taking packets -------------------------------------------------------------------

int receiver_wake_function(wait_queue_entry *wait, unsigned int mode, int sync, void *key) {
  unsigned long bits = reinterpret_cast<unsigned long>(key);
  // A wake-up about writability or priority data only is not ours.
  if (bits && !(bits & (POLLIN | POLLERR)))
    return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

int __skb_wait_for_more_packets(sock *sk, int *err, long *timeo_p, const skbuff *skb) {
  DEFINE_WAIT_FUNC(wait, receiver_wake_function);
  // prepare_to_wait_exclusive's steps inline: the entry is new, so it goes
  // on the queue's tail at once.
  wait.flags |= WQ_FLAG_EXCLUSIVE;
  {
    irq_save_guard guard;
    __add_wait_queue_entry_tail(sk_sleep(sk), &wait);
    __set_current_state(TASK_INTERRUPTIBLE);
  }
  int error = sock_error(sk);
  if (error)
    goto out_err;
  if (sk->receive_queue.prev != skb)
    goto out;
  if (sk->shutdown & RCV_SHUTDOWN) {
    *err = 0;
    error = 1;
    goto out;
  }
  error = -ENOTCONN;
  if (connection_based(sk) && sk->state != TCP_ESTABLISHED && sk->state != TCP_LISTEN)
    goto out_err;
  if (signal_pending(current)) {
    error = sock_intr_errno(*timeo_p);
    goto out_err;
  }
  error = 0;
  *timeo_p = schedule_timeout(*timeo_p);
out:
  // finish_wait's steps inline: a waker that chose the entry took it off.
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait.entry)) {
    irq_save_guard guard;
    list_del_init(&wait.entry);
  }
  return error;
out_err:
  *err = error;
  goto out;
}

skbuff *__skb_try_recv_from_queue(sock *sk, skbuff_queue *queue, unsigned int flags,
                                  void (*destructor)(sock *sk, skbuff *skb), int *peeked, int *off, int *err,
                                  skbuff **last) {
  bool peek_at_off = false;
  int _off = 0;
  if ((flags & MSG_PEEK) && *off >= 0) {
    peek_at_off = true;
    _off = *off;
  }
  *last = queue->prev;
  for (skbuff *skb = queue->next; skb != reinterpret_cast<skbuff *>(queue); skb = skb->next) {
    if (flags & MSG_PEEK) {
      // A zero-length packet at offset 0 is skipped once a peek has seen it.
      if (peek_at_off && _off >= static_cast<int>(skb->len) && (_off || skb->peeked)) {
        _off -= static_cast<int>(skb->len);
        continue;
      }
      if (!skb->len) {
        skb = skb_set_peeked(skb);
        if (IS_ERR(skb)) {
          *err = PTR_ERR<int>(skb);
          return nullptr;
        }
      }
      *peeked = 1;
      atomic_inc(&skb->users);
    } else {
      __skb_unlink(skb, queue);
      if (destructor)
        destructor(sk, skb);
    }
    *off = _off;
    return skb;
  }
  return nullptr;
}

skbuff *__skb_try_recv_datagram(sock *sk, unsigned int flags, void (*destructor)(sock *sk, skbuff *skb), int *peeked,
                                int *off, int *err, skbuff **last) {
  skbuff_queue *queue = &sk->receive_queue;
  // A pending error is reported once, before any packet.
  int error = sock_error(sk);
  if (error)
    goto no_packet;
  *peeked = 0;
  do {
    skbuff *skb;
    {
      irq_save_guard guard;  // the receive queue's lock: the receive softirq appends
      skb = __skb_try_recv_from_queue(sk, queue, flags, destructor, peeked, off, &error, last);
    }
    if (error)
      goto no_packet;
    if (skb)
      return skb;
    if (!sk_can_busy_loop(sk))
      break;
    sk_busy_loop(sk, flags & MSG_DONTWAIT);
  } while (__atomic_load_n(&sk->receive_queue.prev, __ATOMIC_RELAXED) != *last);
  error = -EAGAIN;
no_packet:
  *err = error;
  return nullptr;
}

skbuff *__skb_recv_datagram(sock *sk, unsigned int flags, void (*destructor)(sock *sk, skbuff *skb), int *peeked,
                            int *off, int *err) {
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  skbuff *last;
  do {
    skbuff *skb = __skb_try_recv_datagram(sk, flags, destructor, peeked, off, err, &last);
    if (skb)
      return skb;
    if (*err != -EAGAIN)
      break;
  } while (timeo && !__skb_wait_for_more_packets(sk, err, &timeo, last));
  return nullptr;
}

skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err) {
  int peeked, off = 0;
  return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), nullptr, &peeked, &off, err);
}

// ---- Releasing packets -----------------------------------------------------------------

void skb_free_datagram(sock *sk, skbuff *skb) {
  consume_skb(skb);
  sk_mem_reclaim_partial(sk);
}

void __skb_free_datagram_locked(sock *sk, skbuff *skb, int len) {
  if (!skb_unref(skb)) {
    sk_peek_offset_bwd(sk, len);
    return;
  }
  bool slow = lock_sock_fast(sk);
  sk_peek_offset_bwd(sk, len);
  skb_orphan(skb);
  sk_mem_reclaim_partial(sk);
  unlock_sock_fast(sk, slow);
  // Orphaned: the rest of the free needs no socket lock.
  __kfree_skb(skb);
}

int __sk_queue_drop_skb(sock *sk, skbuff_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb)) {
  int err = 0;
  if (flags & MSG_PEEK) {
    err = -ENOENT;
    irq_save_guard guard;  // the queue's lock
    if (skb == skb_peek(queue)) {
      __skb_unlink(skb, queue);
      atomic_dec(&skb->users);
      if (destructor)
        destructor(sk, skb);
      err = 0;
    }
  }
  atomic_inc(&sk->drops);
  return err;
}

int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags) {
  int err = __sk_queue_drop_skb(sk, &sk->receive_queue, skb, flags, nullptr);
  kfree_skb(skb);
  sk_mem_reclaim_partial(sk);
  return err;
}

// ---- Poll -----------------------------------------------------------------------------

unsigned int datagram_poll(file *file, socket *sock, poll_table_struct *wait) {
  struct sock *sk = sock->sk;
  poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->err || !skb_queue_empty(&sk->error_queue))
    mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
  if (sk->shutdown & RCV_SHUTDOWN)
    mask |= POLLRDHUP_BIT | POLLIN | POLLRDNORM;
  if (sk->shutdown == SHUTDOWN_MASK)
    mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue))
    mask |= POLLIN | POLLRDNORM;
  if (connection_based(sk)) {
    if (sk->state == TCP_CLOSE)
      mask |= POLLHUP;
    if (sk->state == TCP_SYN_SENT)
      return mask;
  }
  if (atomic_read(&sk->wmem_alloc) < (sk->sndbuf >> 1))
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else if (sock_flag(sk, SOCK_FASYNC))
    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
  return mask;
}

// ---- Copies between packets and iterators ------------------------------------------------

namespace {

// Walks len bytes from offset through the three storage places: linear(addr,
// n), frag(page, offset in page, n) and the frag list (recursively, through
// member(skb, offset, n)). Each returns the bytes it moved; a short count
// ends the walk. Returns the bytes not moved.
template <typename Linear, typename Frag, typename Member>
int skb_walk_range(const skbuff *skb, int offset, int len, const char *file, Linear linear, Frag frag, Member member) {
  int start = static_cast<int>(skb_headlen(skb));
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    int n = linear(skb->data + offset, copy);
    len -= n;
    if (n != copy || !len)
      return len;
    offset += copy;
  }
  const skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    const skb_frag *f = &sh->frags[i];
    WARN_ON_AT(file, __LINE__, start > offset + len);
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      int n = frag(f->page_p, f->page_offset + offset - start, copy);
      len -= n;
      if (n != copy || !len)
        return len;
      offset += copy;
    }
    start = end;
  }
  for (const skbuff *it = sh->frag_list; it; it = it->next) {
    WARN_ON_AT(file, __LINE__, start > offset + len);
    int end = start + static_cast<int>(it->len);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      int n = member(it, offset - start, copy);
      len -= n;
      if (n != copy || !len)
        return len;
      offset += copy;
    }
    start = end;
  }
  return len;
}

}  // namespace

namespace {

noinline int skb_copy_datagram_walk(const skbuff *skb, int offset, iov_iter *to, int len) {
  size_t before = iov_iter_count(to);
  bool fault = false;
  int left = skb_walk_range(
      skb, offset, len, "net/core/datagram",
      [&](const u8 *addr, int n) { return static_cast<int>(copy_to_iter(addr, static_cast<size_t>(n), to)); },
      [&](page *p, int off, int n) {
        return static_cast<int>(copy_page_to_iter(p, static_cast<size_t>(off), static_cast<size_t>(n), to));
      },
      [&](const skbuff *m, int off, int n) {
        if (skb_copy_datagram_iter(m, off, to, n)) {
          fault = true;
          return 0;
        }
        return n;
      });
  // Filling the reader's buffer is success; anything else undoes this call.
  if (!left || (!fault && !iov_iter_count(to)))
    return 0;
  iov_iter_revert(to, before - iov_iter_count(to));
  return -EFAULT;
}

}  // namespace

int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len) {
  // All in the linear area: the walk's one step, without the walk.
  if (offset >= 0 && len > 0 && offset + len <= static_cast<int>(skb_headlen(skb))) {
    const size_t before = iov_iter_count(to);
    size_t done = copy_to_iter_in_segment(skb->data + offset, static_cast<size_t>(len), to);
    if (done == COPY_NOT_IN_SEGMENT)
      done = _copy_to_iter(skb->data + offset, static_cast<size_t>(len), to);
    if (done == static_cast<size_t>(len) || !iov_iter_count(to))
      return 0;
    iov_iter_revert(to, before - iov_iter_count(to));
    return -EFAULT;
  }
  return skb_copy_datagram_walk(skb, offset, to, len);
}

int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len) {
  size_t before = iov_iter_count(from);
  int left = skb_walk_range(
      skb, offset, len, "net/core/datagram",
      [&](const u8 *addr, int n) {
        return static_cast<int>(copy_from_iter(const_cast<u8 *>(addr), static_cast<size_t>(n), from));
      },
      [&](page *p, int off, int n) {
        return static_cast<int>(copy_page_from_iter(p, static_cast<size_t>(off), static_cast<size_t>(n), from));
      },
      [&](const skbuff *m, int off, int n) {
        return skb_copy_datagram_from_iter(const_cast<skbuff *>(m), off, from, n) ? 0 : n;
      });
  if (!left)
    return 0;
  iov_iter_revert(from, before - iov_iter_count(from));
  return -EFAULT;
}

namespace {

// Copies len bytes from offset while adding them into *csum at their
// positions; false on a short copy (the iterator is left where it stopped).
bool skb_copy_and_csum_datagram(const skbuff *skb, int offset, iov_iter *to, int len, u32 *csump) {
  int pos = 0;
  auto chunk = [&](const u8 *addr, int n) {
    u32 csum2 = 0;
    int done = static_cast<int>(csum_and_copy_to_iter(addr, static_cast<size_t>(n), &csum2, to));
    if (done == n)
      *csump = csum_block_add(*csump, csum2, pos);
    pos += done;
    return done;
  };
  int left = skb_walk_range(
      skb, offset, len, "net/core/datagram", chunk,
      [&](page *p, int off, int n) {
        auto *vaddr = static_cast<const u8 *>(kmap(p));
        int done = chunk(vaddr + off, n);
        kunmap(p);
        return done;
      },
      [&](const skbuff *m, int off, int n) {
        u32 csum2 = 0;
        size_t before = iov_iter_count(to);
        if (!skb_copy_and_csum_datagram(m, off, to, n, &csum2)) {
          pos += static_cast<int>(before - iov_iter_count(to));
          return 0;
        }
        *csump = csum_block_add(*csump, csum2, pos);
        pos += n;
        return n;
      });
  return left == 0;
}

}  // namespace

int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msghdr *msg) {
  int chunk = static_cast<int>(skb->len) - hlen;
  if (!chunk)
    return 0;
  if (static_cast<int>(iov_iter_count(&msg->msg_iter)) < chunk) {
    if (__skb_checksum_complete(skb))
      return -EINVAL;
    return skb_copy_datagram_iter(skb, hlen, &msg->msg_iter, chunk) ? -EFAULT : 0;
  }
  size_t before = iov_iter_count(&msg->msg_iter);
  // The bytes before the copy are summed first; a copy from the start (the
  // usual read of a whole datagram) has none.
  u32 csum = hlen ? skb_checksum(skb, 0, hlen, skb->csum) : skb->csum;
  bool copied;
  if (hlen + chunk <= static_cast<int>(skb_headlen(skb))) {
    // All in the linear area: the walk's one step, without the walk.
    u32 csum2 = 0;
    copied = csum_and_copy_to_iter(skb->data + hlen, static_cast<size_t>(chunk), &csum2, &msg->msg_iter) ==
             static_cast<size_t>(chunk);
    if (copied)
      csum = csum_block_add(csum, csum2, 0);
  } else {
    copied = skb_copy_and_csum_datagram(skb, hlen, &msg->msg_iter, chunk, &csum);
  }
  if (!copied) {
    iov_iter_revert(&msg->msg_iter, before - iov_iter_count(&msg->msg_iter));
    return -EFAULT;
  }
  if (csum_fold(csum)) {
    iov_iter_revert(&msg->msg_iter, static_cast<size_t>(chunk));
    return -EINVAL;
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev);
  return 0;
}

}  // namespace zavik
