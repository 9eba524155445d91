// The generic socket: protocol registration, allocation, cloning and
// destruction of sock records, the ownership lock with its backlog, the
// receive-queue entry points, the default callbacks and the stub operations.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/inet_timewait_sock.h>
#include <net/sock.h>
#include <net/request_sock.h>
#include <net/sock_reuseport.h>
#include <zavik/kthread.h>
#include <zavik/bitops.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <asm/page.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/user_namespace.h>
#include <zavik/filter.h>
#include <zavik/irqflags.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>

namespace zavik {

int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
// sock_init_data copies both defaults into each new socket, so a later change does not reach
// sockets that already exist.
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
int sysctl_tstamp_allow_data = 1;
unsigned int sysctl_net_busy_read;

// ---- Protocol registration ---------------------------------------------------------

namespace {

// The last slot is an overflow slot that is never marked as taken. Once 0 to 62 are in use,
// further protocols all get 63 and share its counter.
constexpr unsigned int PROTO_INUSE_NR = 64;
DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);
unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG];
// One namespace: one set of in-use counters.
int prot_inuse[PROTO_INUSE_NR];

void assign_proto_idx(proto *prot) {
  // The caller must hold proto_list_mutex, since the search and the later set of the bit are
  // separate steps.
  prot->inuse_idx = static_cast<unsigned int>(find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR));
  if (prot->inuse_idx == PROTO_INUSE_NR - 1) {
    pr_err("sock: PROTO_INUSE_NR exhausted\n");
    return;
  }
  __set_bit(prot->inuse_idx, proto_inuse_idx);
}

void release_proto_idx(proto *prot) {
  // The overflow slot has no bit to clear, and other protocols may still be using it.
  if (prot->inuse_idx != PROTO_INUSE_NR - 1)
    __clear_bit(prot->inuse_idx, proto_inuse_idx);
}

}  // namespace

// Creates the caches if asked, then lists the protocol. A failure undoes the caches made so far
// and happens before listing, so no half-registered protocol is ever on the list. Without
// alloc_slab, sk_prot_alloc falls back to kmalloc.
int proto_register(proto *prot, int alloc_slab) {
  if (alloc_slab) {
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!prot->slab) {
      pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
      return -ENOBUFS;
    }
    // A connection protocol's request records get their own cache.
    if (request_sock_ops *rsk = prot->rsk_prot) {
      // The generated name is stored beside the cache because proto_unregister must free it. A
      // failed name allocation is handled as a failed cache.
      char *name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
      rsk->slab = name ? kmem_cache_create(name, rsk->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr)
                       : nullptr;
      if (!rsk->slab) {
        pr_crit("%s: Can't create request sock SLAB cache!\n", prot->name);
        kfree(name);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
        return -ENOMEM;
      }
      rsk->slab_name = name;
    }
    // And its TIME-WAIT records too.
    if (timewait_sock_ops *twsk = prot->twsk_prot) {
      char *name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
      twsk->twsk_slab = name ? kmem_cache_create(name, twsk->twsk_obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags,
                                                 nullptr)
                             : nullptr;
      if (!twsk->twsk_slab) {
        pr_crit("%s: Can't create timewait sock SLAB cache!\n", prot->name);
        kfree(name);
        // The request cache may exist by now, so it goes first and the sock cache after it, the
        // reverse of their creation.
        if (request_sock_ops *rsk = prot->rsk_prot) {
          kmem_cache_destroy(rsk->slab);
          kfree(rsk->slab_name);
          rsk->slab = nullptr;
          rsk->slab_name = nullptr;
        }
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
        return -ENOMEM;
      }
      twsk->twsk_slab_name = name;
    }
  }
  mutex_guard guard(&proto_list_mutex);
  list_add(&prot->node, &proto_list);
  // Running out of slots is not an error here: the protocol still registers and shares the
  // overflow counter.
  assign_proto_idx(prot);
  return 0;
}

// Takes the protocol off the list first and then destroys its caches, so no socket of the protocol
// may be left when this is called.
void proto_unregister(proto *prot) {
  mutex_lock(&proto_list_mutex);
  release_proto_idx(prot);
  list_del(&prot->node);
  mutex_unlock(&proto_list_mutex);
  kmem_cache_destroy(prot->slab);
  prot->slab = nullptr;
  if (request_sock_ops *rsk = prot->rsk_prot; rsk && rsk->slab) {
    kmem_cache_destroy(rsk->slab);
    kfree(rsk->slab_name);
    rsk->slab = nullptr;
    rsk->slab_name = nullptr;
  }
  if (timewait_sock_ops *twsk = prot->twsk_prot; twsk && twsk->twsk_slab) {
    kmem_cache_destroy(twsk->twsk_slab);
    kfree(twsk->twsk_slab_name);
    twsk->twsk_slab = nullptr;
    twsk->twsk_slab_name = nullptr;
  }
}

void sock_prot_inuse_add(net *, proto *prot, int val) { prot_inuse[prot->inuse_idx] += val; }

int sock_prot_inuse_get(net *, proto *prot) {
  int res = prot_inuse[prot->inuse_idx];
  // Several protocols may share a slot and updates are plain additions, so a reader that sees a
  // negative sum gets 0.
  return res >= 0 ? res : 0;
}

// ---- Allocation and release ------------------------------------------------------

namespace {

// Zeroes a reused record except node's forward pointer, which lock-free
// lookups may still follow.
void sk_prot_clear_nulls(struct sock *sk, unsigned int size) {
  // Two memsets leave a hole of one pointer at node.next: the first ends just before it and the
  // second starts right behind it and runs to size.
  char *p = reinterpret_cast<char *>(sk);
  size_t node_next = offsetof(sock, node) + offsetof(hlist_node, next);
  memset(p, 0, node_next);
  memset(p + node_next + sizeof(void *), 0, size - node_next - sizeof(void *));
}

struct sock *sk_prot_alloc(proto *prot, gfp_t priority) {
  struct sock *sk;
  if (prot->slab) {
    // The zero flag is withheld from the cache because the allocator would wipe node.next as well;
    // sk_prot_clear_nulls does the clearing instead. Memory from kmalloc takes the flag as it is,
    // with no such exception.
    sk = static_cast<struct sock *>(kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO));
    if (sk && (priority & __GFP_ZERO))
      sk_prot_clear_nulls(sk, prot->obj_size);
  } else {
    sk = static_cast<struct sock *>(kmalloc(prot->obj_size, priority));
  }
  // Each socket pins the module that implements its protocol. If that module is already unloading,
  // the record goes straight back.
  if (sk && !try_module_get(prot->owner)) {
    if (prot->slab)
      kmem_cache_free(prot->slab, sk);
    else
      kfree(sk);
    return nullptr;
  }
  return sk;
}

void sk_prot_free(proto *prot, struct sock *sk) {
  module *owner = prot->owner;
  if (prot->slab)
    kmem_cache_free(prot->slab, sk);
  else
    kfree(sk);
  // Comes last: once the reference is gone the module may unload, and prot could go with it. That
  // is also why owner is read at the start.
  module_put(owner);
}

void sock_def_destruct(struct sock *) {}

// The final teardown, reached when nothing holds send memory any more. The protocol's own hook
// runs first, while the filter, credentials and namespace are still attached.
void __sk_destruct(struct sock *sk) {
  if (sk->destruct)
    sk->destruct(sk);
  sk_filter *filter = sk->filter;
  if (filter) {
    sk_filter_uncharge(sk, filter);
    sk->filter = nullptr;
  }
  sock_disable_timestamp(sk, 1ul << SOCK_TIMESTAMP | 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
  if (atomic_read(&sk->omem_alloc))
    pr_debug("%s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->omem_alloc));
  if (sk->frag.pg) {
    put_page(sk->frag.pg);
    sk->frag.pg = nullptr;
  }
  if (sk->peer_cred)
    put_cred(sk->peer_cred);
  put_pid(sk->peer_pid);
  // Matches sk_alloc and sk_clone_lock, which take a namespace reference just for sockets with
  // this flag.
  if (sk->net_refcnt)
    put_net(sock_net(sk));
  // sk->prot may have been switched during the socket's life, but the record must return to the
  // cache it came from, which prot_creator remembers.
  sk_prot_free(sk->prot_creator, sk);
}

void __sk_destruct_rcu(rcu_head *head) { __sk_destruct(container_of(head, sock, rcu)); }

}  // namespace

// Returns a zeroed record with its protocol, family and namespace set. The queues, callbacks and
// refcnt are still unset until sock_init_data runs.
struct sock *sk_alloc(net *n, int family, gfp_t priority, proto *prot, int kern) {
  struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO);
  if (!sk)
    return nullptr;
  sk->family = static_cast<u16>(family);
  sk->prot = sk->prot_creator = prot;
  sk->kern_sock = kern ? 1 : 0;
  sk->owned = 0;
  init_waitqueue_head(&sk->lock_wait);
  sk->net_refcnt = kern ? 0 : 1;
  // A kernel socket does not hold the namespace, so it does not keep it alive; net_refcnt notes
  // this for the destructor.
  sk->net = kern ? n : get_net(n);
  // Starts at 1 for the socket itself, so the count cannot reach zero while the socket lives, even
  // with no packet in flight. sk_free gives that one back.
  atomic_set(&sk->wmem_alloc, 1);
  sk->tx_queue_mapping = -1;
  return sk;
}

// Sets the generic defaults. sock may be null for a socket without a user-side half, which then
// has no wait queue and uid 0. A protocol that wants its own callbacks has to install them
// afterwards, as this overwrites them.
void sock_init_data(socket *sock, struct sock *sk) {
  skb_queue_head_init(&sk->receive_queue);
  skb_queue_head_init(&sk->write_queue);
  skb_queue_head_init(&sk->error_queue);
  sk->send_head = nullptr;
  init_timer(&sk->timer);
  sk->allocation = GFP_KERNEL;
  sk->rcvbuf = sysctl_rmem_default;
  sk->sndbuf = sysctl_wmem_default;
  sk->state = TCP_CLOSE;
  sock_set_flag(sk, SOCK_ZAPPED);
  if (sock) {
    sk->type = static_cast<u32>(sock->type) & 0xffff;
    sk->wq = sock->wq;
    sock->sk = sk;
    sk->uid = SOCK_INODE(sock)->i_uid;
  } else {
    sk->wq = nullptr;
    sk->uid = 0;
  }
  sk->socket = sock;
  sk->state_change = sock_def_wakeup;
  sk->data_ready = sock_def_readable;
  sk->write_space = sock_def_write_space;
  sk->error_report = sock_def_error_report;
  sk->destruct = sock_def_destruct;
  sk->frag.pg = nullptr;
  sk->frag.offset = 0;
  sk->peek_off = -1;
  sk->peer_pid = nullptr;
  sk->peer_cred = nullptr;
  sk->write_pending = 0;
  sk->rcvlowat = 1;
  sk->rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
  sk->sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
  sk->stamp = -1000000000LL;
  sk->stamp_seq = 0;
  atomic_set(&sk->zckey, 0);
  sk->napi_id = 0;
  sk->ll_usec = sysctl_net_busy_read;
  sk->max_pacing_rate = ~0u;
  sk->pacing_rate = ~0u;
  sk->pacing_shift = 10;
  sk->incoming_cpu = -1;
  // The creator's reference, which sk_common_release later drops.
  atomic_set(&sk->refcnt, 1);
  atomic_set(&sk->drops, 0);
}

// Copies sk into a new record, then resets what must not be shared: links, queues, charges and
// identity. On success it returns with bottom halves disabled.
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority) {
  struct sock *newsk = sk_prot_alloc(sk->prot, priority);
  if (!newsk)
    return nullptr;
  // Everything but the region from node to refcnt.
  char *dst = reinterpret_cast<char *>(newsk);
  const char *src = reinterpret_cast<const char *>(sk);
  // The region from node to refcnt is skipped since lock-free lookups may still look at the old
  // record there. Those fields therefore need explicit values below.
  memcpy(dst, src, offsetof(sock, node));
  size_t rest = offsetof(sock, refcnt) + sizeof(atomic_t);
  memcpy(dst + rest, src + rest, sk->prot->obj_size - rest);
  // The record is not cleared, so its hash link holds whatever the memory
  // held before (a new slab page's old contents): the clone starts unhashed.
  // The forward pointer stays for a lock-free lookup still walking a freed
  // record.
  newsk->node.pprev = nullptr;
  // The record came from sk->prot's cache, which can differ from the parent's own prot_creator if
  // the parent was switched.
  newsk->prot_creator = sk->prot;
  newsk->dst_cache = nullptr;
  newsk->owned = 0;
  init_waitqueue_head(&newsk->lock_wait);
  newsk->backlog_head = newsk->backlog_tail = nullptr;
  newsk->backlog_len = 0;
  atomic_set(&newsk->rmem_alloc, 0);
  atomic_set(&newsk->wmem_alloc, 1);
  atomic_set(&newsk->omem_alloc, 0);
  // The copied list heads still point into the parent's queues, so they are made empty; the
  // charges above go to zero as the child owns none of those packets.
  skb_queue_head_init(&newsk->receive_queue);
  skb_queue_head_init(&newsk->write_queue);
  skb_queue_head_init(&newsk->error_queue);
  newsk->forward_alloc = 0;
  atomic_set(&newsk->drops, 0);
  newsk->send_head = nullptr;
  // The child keeps the user's buffer size choices, but not the mark that the user bound the port.
  newsk->userlocks = sk->userlocks & ~SOCK_BINDPORT_LOCK;
  atomic_set(&newsk->zckey, 0);
  sock_reset_flag(newsk, SOCK_DONE);
  newsk->memcg = nullptr;
  newsk->wmem_queued = 0;
  newsk->dst_pending_confirm = 0;
  // Taken before the filter step, because freeing the child there runs the destructor, which drops
  // a namespace reference.
  if (newsk->net_refcnt)
    get_net(sock_net(newsk));
  sk_filter *filter = newsk->filter;
  if (filter && !sk_filter_charge(newsk, filter)) {
    // The clone must not release a filter it never held.
    newsk->filter = nullptr;
    newsk->destruct = nullptr;
    sk_free_unlock_clone(newsk);
    return nullptr;
  }
  // The pointer was copied from the parent. Left in place, sk_destruct would detach the child from
  // a reuseport group it never joined.
  newsk->reuseport_cb = nullptr;
  newsk->err = 0;
  newsk->err_soft = 0;
  newsk->priority = 0;
  newsk->incoming_cpu = 0;
  // Zero means not yet assigned, so the child gets a cookie of its own from sock_gen_cookie and
  // does not repeat the parent's.
  atomic64_set(&newsk->cookie, 0);
  atomic_set(&newsk->refcnt, 2);
  newsk->socket = nullptr;
  newsk->wq = nullptr;
  newsk->tx_queue_mapping = -1;
  if (newsk->prot->sockets_allocated)
    (*newsk->prot->sockets_allocated)++;
  // The timestamp flags came over with the copy, so the child counts as one more user of the
  // global timestamping switch.
  if (newsk->family > AF_UNIX && (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
    sock_timestamp_users++;
  // The socket spin lock is only the bottom-half mask here; the caller
  // releases it after hashing the child.
  local_bh_disable();
  return newsk;
}

void sk_free_unlock_clone(struct sock *sk) {
  // The hook was copied from the parent; clearing it keeps it from running on a child that was
  // never completed.
  sk->destruct = nullptr;
  local_bh_enable();
  sk_free(sk);
}

// Defers the teardown by a grace period when readers under RCU may still hold a pointer to the
// socket, and otherwise does it at once.
void sk_destruct(struct sock *sk) {
  bool use_call_rcu = sock_flag(sk, SOCK_RCU_FREE);
  // A group member may still be chosen by a reader that saw the group.
  if (rcu_access_pointer(sk->reuseport_cb)) {
    reuseport_detach_sock(sk);
    use_call_rcu = true;
  }
  if (use_call_rcu)
    call_rcu(&sk->rcu, __sk_destruct_rcu);
  else
    __sk_destruct(sk);
}

void sk_free(struct sock *sk) {
  // The memory outlives this call while packets are in flight. With 2000 bytes charged the count
  // is 2001, drops to 2000 here, and the release of the last charge ends the socket.
  if (atomic_dec_and_test(&sk->wmem_alloc))
    sk_destruct(sk);
}

void sock_orphan(struct sock *sk) {
  // Masking bottom halves keeps a softirq on this CPU from seeing the dead flag without the
  // cleared pointers, or the reverse.
  bh_guard guard;
  sock_set_flag(sk, SOCK_DEAD);
  sk->socket = nullptr;
  sk->wq = nullptr;
}

// Unhashing comes before orphaning, so that new packets stop finding the socket before it loses
// its user side. sk may be freed by the final put and must not be touched after it.
void sk_common_release(struct sock *sk) {
  if (sk->prot->destroy)
    sk->prot->destroy(sk);
  if (sk->prot->unhash)
    sk->prot->unhash(sk);
  sock_orphan(sk);
  sock_put(sk);
}

// ---- The ownership lock and backlog -----------------------------------------------

namespace {

int memalloc_socks() { return memalloc_socks_count; }

__always_inline int sk_backlog_rcv(struct sock *sk, skbuff *skb) {
  // The global count is tested first because it is zero on systems without such sockets, which
  // keeps the common path to one cheap check.
  if (unlikely(memalloc_socks() && skb_pfmemalloc(skb)))
    return __sk_backlog_rcv(sk, skb);
  return sk->backlog_rcv(sk, skb);
}

void __lock_sock(struct sock *sk) {
  DEFINE_WAIT(wait);
  for (;;) {
    // The entry is queued before bottom halves are enabled, so a release in between still wakes
    // us. The wait is exclusive, so that one release need not wake every waiter just for one to
    // win.
    prepare_to_wait_exclusive(&sk->lock_wait, &wait, TASK_UNINTERRUPTIBLE);
    local_bh_enable();
    schedule();
    local_bh_disable();
    // Tested with bottom halves disabled, and they stay so on return, so the caller can set owned
    // before a softirq on this CPU gets in.
    if (!sk->owned)
      break;
  }
  finish_wait(&sk->lock_wait, &wait);
}

// The backlog's packets in arrival order, each to the protocol's handler;
// bottom halves are disabled on entry and on return.
__always_inline void release_backlog(struct sock *sk) {
  skbuff *skb;
  while ((skb = sk->backlog_head) != nullptr) {
    // The whole chain is detached at once. Packets that arrive during the handling find the socket
    // still owned and start a new chain, which the outer loop picks up.
    sk->backlog_head = sk->backlog_tail = nullptr;
    local_bh_enable();
    do {
      // Read before the handler runs, because the handler may free the packet or link it into
      // another queue.
      skbuff *next = skb->next;
      WARN_ON_ONCE(skb->refdst & SKB_DST_NOREF);
      skb->next = nullptr;
      sk_backlog_rcv(sk, skb);
      // The flag tested here: the call is for the rare pass that yields.
      if (unlikely(need_resched()))
        cond_resched();
      skb = next;
    } while (skb);
    local_bh_disable();
  }
  // Only now: while packets kept arriving the length kept limiting them.
  sk->backlog_len = 0;
}

}  // namespace

noinline void __release_sock(struct sock *sk) { release_backlog(sk); }

namespace {

bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit) {
  // The packet to be added is not counted. With a limit of 163840, a sum of exactly 163840 still
  // admits one more packet, whatever its size.
  unsigned int qsize = static_cast<unsigned int>(sk->backlog_len + atomic_read(&sk->rmem_alloc));
  return qsize > limit;
}

// A route held without a reference gets one before the packet waits.
void skb_dst_force(skbuff *skb) {
  if (skb->refdst & SKB_DST_NOREF) {
    dst_clone(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
    skb->refdst &= SKB_DST_PTRMASK;
  }
}

}  // namespace

// Handles a packet from the emergency reserves with the task allowed to use them too, so that the
// work that frees memory does not stall for lack of it.
int __sk_backlog_rcv(struct sock *sk, skbuff *skb) {
  BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
  unsigned int old = current->flags & PF_MEMALLOC;
  current->flags |= PF_MEMALLOC;
  int ret = sk->backlog_rcv(sk, skb);
  // Puts back just this one bit, so a nested call keeps the caller's setting and changes the
  // handler made to other flags survive.
  current->flags = (current->flags & ~PF_MEMALLOC) | old;
  return ret;
}

// A socket owned already: wait for it, with bottom halves disabled on entry
// and enabled on return.
noinline void lock_sock_wait(struct sock *sk) {
  __lock_sock(sk);
  // Set while bottom halves are still disabled; otherwise a softirq could find the socket unowned
  // and process a packet beside us.
  sk->owned = 1;
  local_bh_enable();
}

void lock_sock_nested(struct sock *sk, int) { lock_sock_inline(sk); }

void release_sock(struct sock *sk) { release_sock_inline(sk); }

// The result says how to unlock. False means the socket was free: it is not marked owned, and
// bottom halves stay disabled until the caller enables them. True means a full lock with bottom
// halves enabled, which needs release_sock.
bool lock_sock_fast(struct sock *sk) {
  local_bh_disable();
  if (!sk->owned)
    return false;
  __lock_sock(sk);
  sk->owned = 1;
  local_bh_enable();
  return true;
}

// The release's steps in place, without a call level: a long send flushes
// the ACKs that wait between its packets.
void __sk_flush_backlog(struct sock *sk) {
  // The caller must own the socket and still owns it afterwards; nobody waiting for the lock is
  // woken.
  bh_guard guard;
  release_backlog(sk);
}

// Keeps a packet that arrived while the socket was owned, to be handled at release. It runs with
// bottom halves disabled. On an error the packet is not queued and still belongs to the caller.
int sk_add_backlog(struct sock *sk, skbuff *skb, unsigned int limit) {
  if (sk_rcvqueues_full(sk, limit))
    return -ENOBUFS;
  // Packets from the emergency reserves are kept for sockets that help to free memory, so an
  // ordinary socket refuses them.
  if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
    return -ENOMEM;
  // The borrowed route is valid just for the current receive pass, while the packet may wait here
  // much longer.
  skb_dst_force(skb);
  if (!sk->backlog_tail)
    sk->backlog_head = skb;
  else
    sk->backlog_tail->next = skb;
  sk->backlog_tail = skb;
  skb->next = nullptr;
  sk->backlog_len += static_cast<int>(skb->truesize);
  return 0;
}

// Called with the socket owned. skb is the last packet the reader has seen, or null for an empty
// queue; true means that the tail has changed since. timeo is reduced to the time that remains.
bool sk_wait_data(struct sock *sk, long *timeo, const skbuff *skb) {
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  wait_queue_head *wq = &sk->wq->wait;
  // The wait queue's add and remove inline (a non-exclusive entry at the
  // front, under masked interrupts): a reader that keeps up waits once a
  // segment.
  {
    irq_save_guard guard;
    // Added before the queue is checked, so data that arrives after the check marks the entry as
    // woken and no wake-up is lost.
    __add_wait_queue(wq, &wait);
  }
  if (sk->wq->async_list)
    __set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wq->async_flags);
  bool rc = skb_peek_tail(&sk->receive_queue) != skb;
  if (!rc) {
    // Releasing runs the backlog, which may itself queue the data we wait for. That wake-up sets
    // the woken flag, and the sleep below is skipped.
    release_sock_inline(sk);
    // wait_woken's sleep, inline: a wake-up since the entry went on the
    // queue, or a kernel thread told to stop, does not sleep. The woken mark
    // is left as it is: the entry leaves the queue below and is not used
    // again.
    __set_current_state(TASK_INTERRUPTIBLE);
    if (!(__atomic_load_n(&wait.flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN) && !is_kthread_should_stop())
      *timeo = schedule_timeout(*timeo);
    __set_current_state(TASK_RUNNING);
    lock_sock_inline(sk);
    rc = skb_peek_tail(&sk->receive_queue) != skb;
  }
  __clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->wq->async_flags);
  {
    // Unlinked without the list's poison: the entry ends with this frame.
    irq_save_guard guard;
    __list_del(wait.entry.prev, wait.entry.next);
  }
  return rc;
}

// ---- Receiving ------------------------------------------------------------------------

namespace {
// The drop count a receiver may report sits in the last word of the control block.
u32 &sock_skb_dropcount(skbuff *skb) { return *reinterpret_cast<u32 *>(skb->cb + 44); }
}  // namespace

// Takes over the packet in every case: it is handled, queued in the backlog or freed. The result
// is the handler's return value and stays 0 for a dropped packet. With refcounted, the caller's
// socket reference is dropped too.
int __sk_receive_skb(struct sock *sk, skbuff *skb, const int, unsigned int trim_cap, bool refcounted) {
  int rc = 0;
  if (sk_filter_trim_cap(sk, skb, trim_cap))
    goto discard_and_relse;
  skb->dev = nullptr;
  if (sk_rcvqueues_full(sk, static_cast<unsigned int>(sk->rcvbuf))) {
    atomic_inc(&sk->drops);
    goto discard_and_relse;
  }
  // A free socket handles the packet at once. An owned one may be in the middle of a change, so
  // the packet waits until its owner releases it.
  if (!sock_owned_by_user(sk)) {
    rc = sk_backlog_rcv(sk, skb);
  } else if (sk_add_backlog(sk, skb, static_cast<unsigned int>(sk->rcvbuf))) {
    atomic_inc(&sk->drops);
    goto discard_and_relse;
  }
out:
  if (refcounted)
    sock_put(sk);
  return rc;
discard_and_relse:
  kfree_skb(skb);
  goto out;
}

// Queues a packet for the reader. On an error the packet is not freed here, and the caller has to
// do it. The first test ignores the packet's own size, so the buffer can be exceeded by one
// packet.
int __sock_queue_rcv_skb(struct sock *sk, skbuff *skb) {
  if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf) {
    atomic_inc(&sk->drops);
    return -ENOMEM;
  }
  if (!sk_rmem_schedule(sk, skb, static_cast<int>(skb->truesize))) {
    atomic_inc(&sk->drops);
    return -ENOBUFS;
  }
  // No reference on the device is held while the packet waits, so the pointer must not be kept.
  skb->dev = nullptr;
  skb_set_owner_r(skb, sk);
  skb_dst_force(skb);
  sock_skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? static_cast<u32>(atomic_read(&sk->drops)) : 0;
  {
    irq_save_guard guard;  // the receive queue's lock
    __skb_queue_tail(&sk->receive_queue, skb);
  }
  // A reader may already have taken and freed the packet, so from here on just the socket is used.
  if (!sock_flag(sk, SOCK_DEAD))
    sk->data_ready(sk);
  return 0;
}

int sock_queue_rcv_skb(struct sock *sk, skbuff *skb) {
  // A packet that the filter rejects is not charged or queued; the filter's error goes to the
  // caller.
  int err = sk_filter_run(sk, skb);
  if (err)
    return err;
  return __sock_queue_rcv_skb(sk, skb);
}

// ---- Default callbacks ----------------------------------------------------------------

namespace {
constexpr int POLL_IN = 1, POLL_OUT = 2, POLL_ERR = 4, POLL_PRI = 5;
void *poll_key(unsigned long bits) { return reinterpret_cast<void *>(bits); }
// Returns null both without a wait queue and with nobody sleeping, so callers skip the wake-up.
// The queue can go away with the socket's user side, hence the RCU section in each callback.
wait_queue_head *waiters(const struct sock *sk) {
  socket_waitq *wq = sk->wq;
  return wq && waitqueue_active(&wq->wait) ? &wq->wait : nullptr;
}
}  // namespace

bool sk_wake_async(const struct sock *sk, int how, int band) {
  // Signals are sent just to sockets that asked for them; true means that one was sent.
  if (!sock_flag(sk, SOCK_FASYNC))
    return false;
  return sock_wake_async(sk->wq, how, band) == 0;
}

// For state changes: every sleeper is woken, since each may be waiting for a different condition.
void sock_def_wakeup(struct sock *sk) {
  rcu_read_guard rcu;
  if (wait_queue_head *wq = waiters(sk))
    wake_up_interruptible_all(wq);
}

void sock_def_readable(struct sock *sk) {
  rcu_read_guard rcu;
  if (wait_queue_head *wq = waiters(sk))
    __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, 1, poll_key(0xC3));
  sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_def_write_space(struct sock *sk) {
  rcu_read_guard rcu;
  // Wakes writers only once at least half of the buffer is free, so they do not wake for every
  // packet sent. With sndbuf 163840 the limit is 81920 bytes in flight; the signal needs strictly
  // less than that.
  if ((atomic_read(&sk->wmem_alloc) << 1) <= sk->sndbuf) {
    if (wait_queue_head *wq = waiters(sk))
      __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, 1, poll_key(0x104));
    if (atomic_read(&sk->wmem_alloc) < (sk->sndbuf >> 1))
      sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
}

void sock_def_error_report(struct sock *sk) {
  rcu_read_guard rcu;
  if (wait_queue_head *wq = waiters(sk))
    __wake_up(wq, TASK_INTERRUPTIBLE, 1, poll_key(8));
  sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

void sk_send_sigurg(struct sock *sk) {
  if (sk->socket && sk->socket->file)
    if (send_sigurg(&sk->socket->file->f_owner))
      sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

// ---- Routes, timers, capabilities ---------------------------------------------------

void sk_dst_reset(struct sock *sk) {
  dst_entry *old = sk->dst_cache;
  sk->tx_queue_mapping = -1;
  sk->dst_pending_confirm = 0;
  // The cache is emptied before the old route is released, so it never points to a route that has
  // lost its reference. The queue choice goes too, as it belonged to the old path.
  sk->dst_cache = nullptr;
  if (old)
    dst_release(old);
}

// The cache takes over the caller's reference on dst: none is added here, and the next change
// releases it.
void sk_dst_set(struct sock *sk, dst_entry *dst) {
  dst_entry *old = sk->dst_cache;
  sk->tx_queue_mapping = -1;
  sk->dst_cache = dst;
  if (old)
    dst_release(old);
}

// Returns the cached route without a new reference, so it is usable just while the cache keeps it.
// A route marked obsolete is first put to its own check with cookie and dropped from the cache if
// that fails.
dst_entry *__sk_dst_check(struct sock *sk, u32 cookie) {
  dst_entry *dst = sk->dst_cache;
  if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
    sk_dst_reset(sk);
    return nullptr;
  }
  return dst;
}

// As above, but the caller receives its own reference and must release it.
dst_entry *sk_dst_check(struct sock *sk, u32 cookie) {
  dst_entry *dst = __sk_dst_check(sk, cookie);
  // A route on its way out gets no new reference.
  if (dst && !atomic_inc_not_zero(&dst->__refcnt))
    return nullptr;
  return dst;
}

// Caches the route, taking over the caller's reference, and derives what the socket may offload
// from the device behind it.
void sk_setup_caps(struct sock *sk, dst_entry *dst) {
  sk_dst_reset(sk);
  sk->dst_cache = dst;
  net_device *dev = dst->dev;
  sk->route_caps = dev->features;
  if (sk->route_caps & NETIF_F_GSO)
    sk->route_caps |= NETIF_F_GSO_SOFTWARE;
  // Removes the features this socket must not use. It follows the addition of the software types
  // so that those can be barred as well.
  sk->route_caps &= ~sk->route_nocaps;
  netdev_features_t want = static_cast<netdev_features_t>(sk->gso_type) << NETIF_F_GSO_SHIFT;
  // Every bit the socket's segmentation type needs must be present; a partial match is not enough,
  // and the socket is then held to one segment per packet.
  if ((sk->route_caps & want) == want) {
    if (dst->header_len) {
      sk->route_caps &= ~NETIF_F_GSO_MASK;
    } else {
      sk->route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
      sk->gso_max_size = dev->gso_max_size;
      // A device that gives no segment limit counts as one segment, so the value is never 0.
      sk->gso_max_segs = dev->gso_max_segs ? dev->gso_max_segs : 1;
    }
  } else {
    sk->gso_max_segs = 1;
  }
}

void sk_reset_timer(struct sock *sk, timer_list *timer, unsigned long expires) {
  // A pending timer holds one socket reference. mod_timer returns 0 when the timer was idle, so
  // re-arming a pending one does not add a second.
  if (!mod_timer(timer, expires))
    sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, timer_list *timer) {
  // Drops the timer's reference only if it was still pending; a handler that already runs gives it
  // back itself. This put does not free the socket, so the caller must hold another reference.
  if (del_timer(timer))
    __sock_put(sk);
}

bool sk_ns_capable(const struct sock *sk, user_namespace *user_ns, int cap) {
  // Both the opener of the socket's file and the current task need the capability, so passing the
  // descriptor to a stronger or weaker process grants nothing.
  return sk->socket && sk->socket->file && file_ns_capable(sk->socket->file, user_ns, cap) &&
         ns_capable(user_ns, cap);
}
bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }
bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

u32 sock_i_uid(struct sock *sk) {
  // sock_orphan clears the pointer under the same mask, so on this CPU it cannot vanish between
  // the test and the use. An orphaned socket gives 0.
  bh_guard guard;
  return sk->socket ? SOCK_INODE(sk->socket)->i_uid : 0;
}

unsigned long sock_i_ino(struct sock *sk) {
  bh_guard guard;
  return sk->socket ? SOCK_INODE(sk->socket)->i_ino : 0;
}

// Assigns a number on first use and returns that same one from then on. If two callers race, say
// with 7 and 8, the exchange stores just one of them; both loop and read the stored value, and the
// other number is left unused.
u64 sock_gen_cookie(struct sock *sk) {
  static atomic64_t cookie_gen;
  for (;;) {
    u64 res = static_cast<u64>(atomic64_read(&sk->cookie));
    if (res)
      return res;
    res = static_cast<u64>(atomic64_inc_return(&cookie_gen));
    atomic64_cmpxchg(&sk->cookie, 0, static_cast<s64>(res));
  }
}

bool sk_busy_loop_end(void *p, unsigned long start_time) {
  auto *sk = static_cast<struct sock *>(p);
  // Shifting nanoseconds by 10 gives units of 1024 ns, close to microseconds without a division;
  // start_time must be in the same unit. An ll_usec of 50 therefore ends the loop after about 52
  // microseconds.
  unsigned long now = static_cast<unsigned long>(sched_clock() >> 10);
  return !skb_queue_empty(&sk->receive_queue) || !sk->ll_usec || now - start_time > sk->ll_usec;
}

int sk_set_peek_off(struct sock *sk, int val) {
  sk->peek_off = val;
  return 0;
}

void __receive_sock(file *) {}

// ---- Generic operations ----------------------------------------------------------------

int sock_common_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  return sk->prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket *sock, int level, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  return sk->prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // The nonblocking flag is passed on its own and removed from the others, as the protocol's
  // recvmsg takes it as a separate argument.
  int err = sk->prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
  if (err >= 0)
    msg->msg_namelen = addr_len;
  return err;
}

// The stubs from here on fill the slots of operations that a protocol family does not support, so
// callers can call through the table without testing for null.
int sock_no_bind(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
int sock_no_accept(socket *, socket *, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(socket *, sockaddr *, int *, int) { return -EOPNOTSUPP; }
// The result is an event mask and not an errno, so 0 reports that nothing is ready.
unsigned int sock_no_poll(file *, socket *, poll_table_struct *) { return 0; }
int sock_no_ioctl(socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket *, msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(struct sock *, msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket *, msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(file *, socket *, vm_area_struct *) { return -ENODEV; }

ssize_t sock_no_sendpage_op(socket *sock, page *page, int offset, size_t size, int flags) {
  return sock_no_sendpage(sock, page, offset, size, flags);
}

// Stands in for a real page send by passing the page's bytes through the ordinary message path.
// The caller must hold the socket lock, as the locked sendmsg expects.
int sock_no_sendpage_locked(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  msghdr msg = {};
  msg.msg_flags = static_cast<unsigned int>(flags);
  char *kaddr = static_cast<char *>(kmap(pg));
  kvec iov = {kaddr + offset, size};
  int res = kernel_sendmsg_locked(sk, &msg, &iov, 1, size);
  // The mapping must last until the send has returned, since iov points into it.
  kunmap(pg);
  return res;
}

}  // namespace zavik
