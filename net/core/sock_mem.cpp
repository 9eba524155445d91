// Socket memory accounting: the charges packets carry to their socket, option
// memory, the protocol-wide page pool with its three limits, the send-packet
// allocation with its wait, and the socket's page fragment.
#include <net/sock.h>
#include <asm/page.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/gfp.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// ---- Write side ---------------------------------------------------------------------

void skb_set_owner_w(skbuff *skb, struct sock *sk) {
  // Any earlier owner is released first: its destructor must run while skb->sk still names the old
  // socket, or that socket's charge would never come back.
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_wfree;
  if (sk->txhash) {
    skb->hash = sk->txhash;
    skb->sw_hash = 1;
    skb->l4_hash = 1;
  }
  // The charge is the truesize at this moment, and sock_wfree subtracts the truesize it finds
  // later. Code that changes truesize in between must adjust wmem_alloc by the same amount, or the
  // counter drifts.
  atomic_add(static_cast<int>(skb->truesize), &sk->wmem_alloc);
}

void sock_wfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  unsigned int len = skb->truesize;
  // A packet of truesize 768 is given back as 767, then write_space runs, then the last 1 goes.
  // Sockets with SOCK_USE_WRITE_QUEUE skip the callback and return all 768 at once.
  if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
    // Keep one unit so that the socket outlives its write_space call.
    WARN_ON(atomic_sub_and_test(static_cast<int>(len - 1), &sk->wmem_alloc));
    sk->write_space(sk);
    len = 1;
  }
  if (atomic_sub_and_test(static_cast<int>(len), &sk->wmem_alloc))
    sk_destruct(sk);
}

// Same release without the write_space call, so nobody waiting for send room is woken from here.
// Whichever release brings wmem_alloc to zero destroys the socket.
void __sock_wfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  if (atomic_sub_and_test(static_cast<int>(skb->truesize), &sk->wmem_alloc))
    sk_destruct(sk);
}

void skb_orphan_partial(skbuff *skb) {
  if (skb->truesize == 2)  // a bare acknowledgement
    return;
  // The packet stops counting against the send buffer but keeps a valid skb->sk. The reference is
  // taken before the charge is dropped, since after that the charge no longer holds the socket. If
  // refcnt is already zero, the packet is orphaned completely below.
  if (skb->destructor == sock_wfree && atomic_inc_not_zero(&skb->sk->refcnt)) {
    WARN_ON(atomic_sub_and_test(static_cast<int>(skb->truesize), &skb->sk->wmem_alloc));
    skb->destructor = sock_efree;
    return;
  }
  skb_orphan(skb);
}

void sock_efree(skbuff *skb) { sock_put(skb->sk); }

skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority) {
  // The limit is tested before the allocation and without the new size, so one packet may carry
  // wmem_alloc past sndbuf. With force set the limit is ignored.
  if (force || static_cast<unsigned int>(atomic_read(&sk->wmem_alloc)) < static_cast<unsigned int>(sk->sndbuf)) {
    skbuff *skb = alloc_skb(static_cast<unsigned int>(size), priority);
    if (skb) {
      skb_set_owner_w(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

// ---- Option memory ---------------------------------------------------------------------

void sock_ofree(skbuff *skb) { atomic_sub(static_cast<int>(skb->truesize), &skb->sk->omem_alloc); }

skbuff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority) {
  // The test works on size plus 384, while the charge below is the real truesize, known only after
  // allocation. Nothing is charged when either step fails.
  if (static_cast<unsigned int>(atomic_read(&sk->omem_alloc)) + size + 384 > static_cast<unsigned int>(sysctl_optmem_max))
    return nullptr;
  skbuff *skb = alloc_skb(static_cast<unsigned int>(size), priority);
  if (!skb)
    return nullptr;
  atomic_add(static_cast<int>(skb->truesize), &sk->omem_alloc);
  skb->sk = sk;
  skb->destructor = sock_ofree;
  return skb;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority) {
  // The unsigned cast turns a negative size into a huge one, which fails here. The second test is
  // strict: with a maximum of 20000 and 15000 in use, a request for 5000 is refused and one for
  // 4999 passes.
  if (static_cast<unsigned int>(size) <= static_cast<unsigned int>(sysctl_optmem_max) &&
      atomic_read(&sk->omem_alloc) + size < sysctl_optmem_max) {
    // Charged first, so that concurrent callers cannot both pass the test.
    atomic_add(size, &sk->omem_alloc);
    void *mem = kmalloc(static_cast<size_t>(size), priority);
    if (mem)
      return mem;
    atomic_sub(size, &sk->omem_alloc);
  }
  return nullptr;
}

namespace {
// The size must be the one given to sock_kmalloc, because the block does not record it and
// omem_alloc is corrected by this number alone. A null block warns once and leaves the charge as
// it is.
void __sock_kfree_s(struct sock *sk, void *mem, int size, bool nullify) {
  if (WARN_ON_ONCE(!mem))
    return;
  if (nullify)
    kzfree(mem);
  else
    kfree(mem);
  atomic_sub(size, &sk->omem_alloc);
}
}  // namespace

void sock_kfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, false); }
void sock_kzfree_s(struct sock *sk, void *mem, int size) { __sock_kfree_s(sk, mem, size, true); }

// ---- Receive side ---------------------------------------------------------------------

void sock_rfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  unsigned int len = skb->truesize;
  atomic_sub(static_cast<int>(len), &sk->rmem_alloc);
  if (sk_has_account(sk)) {
    // The bytes go back to the socket's own reserve, not to the protocol pool, so that the next
    // packet can be charged without touching the shared counter. At exactly 2 MiB the reclaim
    // below leaves 1 MiB.
    sk->forward_alloc += static_cast<int>(len);
    // Hand a large reserve back in 1 MiB steps.
    if (sk->forward_alloc >= (1 << 21))
      __sk_mem_reclaim(sk, 1 << 20);
  }
}

// ---- The protocol pool ---------------------------------------------------------------

namespace {

long sk_memory_allocated(const struct sock *sk) { return *sk->prot->memory_allocated; }
long sk_prot_mem_limits(const struct sock *sk, int index) { return sk->prot->sysctl_mem[index]; }

void sk_enter_memory_pressure(struct sock *sk) {
  if (!sk->prot->enter_memory_pressure)
    return;
  sk->prot->enter_memory_pressure(sk);
}

// A protocol either supplies a hook or exposes a plain flag. The flag is read before it is
// written, so that the usual case, no pressure, does not dirty a shared variable.
void sk_leave_memory_pressure(struct sock *sk) {
  if (sk->prot->leave_memory_pressure) {
    sk->prot->leave_memory_pressure(sk);
  } else {
    int *memory_pressure = sk->prot->memory_pressure;
    if (memory_pressure && *memory_pressure)
      *memory_pressure = 0;
  }
}

bool sk_under_memory_pressure(const struct sock *sk) {
  return sk->prot->memory_pressure && *sk->prot->memory_pressure;
}

}  // namespace

void sk_stream_moderate_sndbuf(struct sock *sk) {
  if (!(sk->userlocks & SOCK_SNDBUF_LOCK)) {
    // The buffer shrinks to half of what is queued and never grows here. With 100000 bytes queued
    // and sndbuf at 80000 it becomes 50000, unless SOCK_MIN_SNDBUF is larger. A size the user
    // locked is left alone.
    int half = sk->wmem_queued >> 1;
    sk->sndbuf = sk->sndbuf < half ? sk->sndbuf : half;
    if (sk->sndbuf < SOCK_MIN_SNDBUF)
      sk->sndbuf = SOCK_MIN_SNDBUF;
  }
}

// Here amt counts quanta and size counts bytes. The pool is charged first and judged afterwards; a
// return of 1 keeps the charge, and 0 means it has been taken back.
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind) {
  proto *prot = sk->prot;
  *prot->memory_allocated += amt;
  long allocated = sk_memory_allocated(sk);
  if (allocated <= sk_prot_mem_limits(sk, 0)) {
    sk_leave_memory_pressure(sk);
    return 1;
  }
  // Between limits 0 and 1 the pressure state is left as it was, which keeps it from flapping
  // around a single threshold. Above limit 2 the per-socket minimums below are skipped as well.
  if (allocated > sk_prot_mem_limits(sk, 1))
    sk_enter_memory_pressure(sk);
  if (allocated > sk_prot_mem_limits(sk, 2))
    goto suppress_allocation;
  if (kind == SK_MEM_RECV) {
    if (atomic_read(&sk->rmem_alloc) < prot->sysctl_rmem[0])
      return 1;
  } else {
    // Stream sockets are measured by the bytes on their write queue, others by the charges of
    // packets still in flight. Below the protocol's minimum a socket gets its memory even under
    // pressure.
    if (sk->type == SOCK_STREAM) {
      if (sk->wmem_queued < prot->sysctl_wmem[0])
        return 1;
    } else if (static_cast<unsigned int>(atomic_read(&sk->wmem_alloc)) < static_cast<unsigned int>(prot->sysctl_wmem[0])) {
      return 1;
    }
  }
  if (prot->memory_pressure) {
    if (!sk_under_memory_pressure(sk))
      return 1;
    // Under pressure a socket passes if the pool could hold every socket at this one's size. With
    // a hard limit of 3000 pages and a footprint of 20 pages, 100 sockets make 2000 and pass,
    // while 200 make 4000 and are suppressed.
    u64 footprint = static_cast<u64>(sk->wmem_queued + atomic_read(&sk->rmem_alloc) + sk->forward_alloc);
    u64 pages = (footprint + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
    u64 sockets = prot->sockets_allocated ? static_cast<u64>(*prot->sockets_allocated) : 0;
    if (static_cast<u64>(sk_prot_mem_limits(sk, 2)) > sockets * pages)
      return 1;
  }
suppress_allocation:
  if (kind == SK_MEM_SEND && sk->type == SOCK_STREAM) {
    sk_stream_moderate_sndbuf(sk);
    // Enough is queued already that a wake-up will come: let this one
    // through, but only while the pool is within the hard limit (else every
    // sender would add a buffer, and the eighth beyond it that keeps
    // receivers going would go to senders).
    long hard = sk_prot_mem_limits(sk, 2);
    if (sk->wmem_queued + size >= sk->sndbuf && allocated <= hard)
      return 1;
  }
  *prot->memory_allocated -= amt;
  return 0;
}

int __sk_mem_schedule(struct sock *sk, int size, int kind) {
  // Requests are rounded up to whole quanta. If the shift is 12, a size of 5000 gives amt 2 and
  // adds 8192 bytes to the reserve.
  int amt = (size + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
  // The reserve grows before the pool is asked, because __sk_mem_raise_allocated counts
  // forward_alloc in the socket's footprint. A refusal takes the same amount off again.
  sk->forward_alloc += amt << SK_MEM_QUANTUM_SHIFT;
  int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
  if (!ret)
    sk->forward_alloc -= amt << SK_MEM_QUANTUM_SHIFT;
  return ret;
}

void __sk_mem_reduce_allocated(struct sock *sk, int amount) {
  *sk->prot->memory_allocated -= amount;
  // Pressure ends only when the pool falls below the lowest limit, not merely below the one that
  // started it.
  if (sk_under_memory_pressure(sk) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
    sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock *sk, int amount) {
  // Rounds down, so a partial quantum stays with the socket. If the shift is 12, an amount of
  // 10000 returns 8192 bytes and 1808 remain in forward_alloc.
  amount >>= SK_MEM_QUANTUM_SHIFT;
  sk->forward_alloc -= amount << SK_MEM_QUANTUM_SHIFT;
  __sk_mem_reduce_allocated(sk, amount);
}

void sk_set_memalloc(struct sock *sk) {
  sock_set_flag(sk, SOCK_MEMALLOC);
  sk->allocation |= __GFP_MEMALLOC;
  memalloc_socks_count++;
}

void sk_clear_memalloc(struct sock *sk) {
  sock_reset_flag(sk, SOCK_MEMALLOC);
  sk->allocation &= ~__GFP_MEMALLOC;
  memalloc_socks_count--;
  // Whole quanta still held in reserve go back to the pool as the flag is dropped; less than one
  // quantum is not worth a call.
  if (sk_has_account(sk) && sk->forward_alloc >= SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, sk->forward_alloc);
}

// ---- Send allocation -----------------------------------------------------------------

namespace {

// Sleeps until the send buffer has room, the socket is shut down or in
// error, a signal arrives or the time runs out; returns the time left.
long sock_wait_for_wmem(struct sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  // The flag is cleared because this caller is about to sleep for the room itself.
  if (sk->wq)
    __clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
  for (;;) {
    if (!timeo)
      break;
    if (signal_pending(current))
      break;
    if (sk->socket)
      __set_bit(SOCK_NOSPACE, &sk->socket->flags);
    // Joining the queue comes before the tests below. A wake-up that arrives between a test and
    // schedule_timeout then makes the task runnable again instead of being lost.
    prepare_to_wait(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
    if (static_cast<unsigned int>(atomic_read(&sk->wmem_alloc)) < static_cast<unsigned int>(sk->sndbuf))
      break;
    if ((sk->shutdown & SEND_SHUTDOWN) || sk->err)
      break;
    timeo = schedule_timeout(timeo);
  }
  finish_wait(&sk->wq->wait, &wait);
  return timeo;
}

}  // namespace

skbuff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode,
                             int max_page_order) {
  long timeo = sock_sndtimeo(sk, noblock);
  int err;
  for (;;) {
    // A pending socket error wins over shutdown, and shutdown wins over lack of room. The whole
    // sequence is repeated after each sleep, since another sender may have taken the room or the
    // socket may have failed meanwhile.
    err = sock_error(sk);
    if (err != 0)
      goto failure;
    err = -EPIPE;
    if (sk->shutdown & SEND_SHUTDOWN)
      goto failure;
    if (sk_wmem_alloc_get(sk) < sk->sndbuf)
      break;
    // Both flags record that a sender found no room, and they are set even when the call will not
    // block, so that a later write_space can tell someone is interested.
    if (sk->wq && sk->wq->async_list)
      __set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
    if (sk->socket)
      __set_bit(SOCK_NOSPACE, &sk->socket->flags);
    err = -EAGAIN;
    if (!timeo)
      goto failure;
    if (signal_pending(current)) {
      // A wait without limit can be restarted after the signal. A limited one returns -EINTR,
      // because a restart would begin the full timeout again.
      err = timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR;
      goto failure;
    }
    timeo = sock_wait_for_wmem(sk, timeo);
  }
  {
    // The header part is linear, the data part in page fragments.
    skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, &err, sk->allocation);
    if (!skb)
      goto failure;
    skb_set_owner_w(skb, sk);
    return skb;
  }
failure:
  *errcode = err;
  return nullptr;
}

skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode) {
  return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

// ---- Page fragments -------------------------------------------------------------------

bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp) {
  if (pfrag->pg) {
    // A count of one means that only this pfrag still holds the page: all fragments handed out
    // have been released, so the block is reused from its start.
    if (page_ref_count(pfrag->pg) == 1) {
      pfrag->offset = 0;
      return true;
    }
    // The offset is not advanced here; the caller does that after using the space. With a 32768
    // byte block, offset 32740 and sz 32 would end at 32772, so a new block is needed.
    if (pfrag->offset + sz <= pfrag->size)
      return true;
    // Only the fragment's own reference is dropped. Packets that still use parts of the block hold
    // theirs.
    put_page(pfrag->pg);
  }
  pfrag->offset = 0;
  // A 32 KiB block when one is at hand without effort, else one page.
  pfrag->pg = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, 3);
  if (pfrag->pg) {
    pfrag->size = static_cast<u16>(PAGE_SIZE << 3);
    return true;
  }
  // The fallback uses the caller's flags unchanged, so it may reclaim memory where they allow it.
  // If this fails too, pg is null and the next call starts afresh.
  pfrag->pg = alloc_page(gfp);
  if (pfrag->pg) {
    pfrag->size = PAGE_SIZE;
    return true;
  }
  return false;
}

bool sk_page_frag_refill(struct sock *sk, page_frag *pfrag) {
  // Success promises only 32 free bytes, so callers must limit each copy to what is left between
  // offset and size.
  if (skb_page_frag_refill(32U, pfrag, sk->allocation))
    return true;
  sk_enter_memory_pressure(sk);
  sk_stream_moderate_sndbuf(sk);
  return false;
}

}  // namespace zavik
