// Futexes. A sleeper is found through a 256-bucket hash of a key that names
// the word independently of the address used to reach it: the address
// space and address for a private or shared anonymous word, the inode's
// sequence number and page index for a file-backed one. Sleepers' entries
// live on their own stacks. Priority-inheritance futexes keep a PI state
// with an rt_mutex that stands for the user lock, owned by proxy by the
// user-space owner; robust lists let a dying thread release what it held.
//
// One processor without kernel preemption: bucket lists change only while
// their task runs without sleeping and interrupt handlers never touch them,
// so locking a bucket needs no code. User words are read and replaced with
// page faults disabled (and interrupts masked for a compare-exchange, which
// makes it atomic against everything that can run); a fault is resolved
// after the bucket work is undone, and the operation retried.
#include <zavik/futex.h>

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/jhash.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/pagemap.h>
#include <zavik/pid.h>
#include <zavik/plist.h>
#include <zavik/printk.h>
#include <zavik/ptrace.h>
#include <zavik/restart_block.h>
#include <zavik/rmap.h>
#include <zavik/rtmutex.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/fs.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// The system calls here turn a user address into a key, the key into a bucket, and then sleep on
// or wake the entries queued there. sys_futex converts the timeout and do_futex picks the
// operation. A wait compares the word and queues itself without sleeping in between, so a waker
// that changes the word first cannot be missed. PI operations must fill the task's cached PI state
// before touching a bucket, because attaching to an owner takes it from that cache. At exit and
// exec the robust list is walked before the remaining PI states are released, with
// futex_exit_mutex held throughout.
constexpr unsigned FUT_OFF_INODE = 1;
// Both marks fit in the two low bits of a key's offset, which are 0 for the aligned words
// get_futex_key accepts. A private key carries neither mark, so a private and a shared operation
// on one anonymous address give keys that do not match.
constexpr unsigned FUT_OFF_MMSHARED = 2;
// OK lets a locker attach to the task as owner. EXITING answers it with -EBUSY, and it then waits
// on futex_exit_mutex. DEAD makes the attach fail with -ESRCH, or -EAGAIN if the word has changed
// since it was read.
constexpr unsigned FUTEX_STATE_OK = 0, FUTEX_STATE_EXITING = 1, FUTEX_STATE_DEAD = 2;
constexpr int FUTEX_HASHBITS = 8;
enum futex_access { FUTEX_READ, FUTEX_WRITE };

// Four words compared as a whole; words 0 and 1 both 0: empty.
struct futex_key {
  // For an anonymous or private word, word0 is the mm_struct pointer, word1 is 0 and word2 the
  // page's address. For a file-backed word, word0 and word1 are the upper and lower half of the
  // inode's number and word2 the page index.
  unsigned long word0, word1, word2;
  // Byte offset in the page, with the FUT_OFF marks in its low bits: offset 0x10 in a file page is
  // stored as 0x11.
  unsigned int offset;
};

struct futex_hash_bucket {
  plist_head chain;
};

}  // namespace

struct futex_pi_state {
  // Linked exactly while an owner is set, so owner and list are changed together with interrupts
  // masked.
  list_head list;  // in the owner's pi_state_list
  rt_mutex pi_mutex;
  task_struct *owner;
  // Starts at 1, and that reference passes to whoever attaches the new state. Further waiters and
  // temporary users add their own; put_pi_state frees or caches the state when the last one goes.
  int refcount;
  // Lets dying_owner_pi_state find the state again from nothing but the address of the user word.
  futex_key key;
};

namespace {

struct futex_q {
  plist_node list;
  task_struct *task;
  futex_hash_bucket *lock_ptr;  // none once a waker removed the entry
  futex_key key;
  futex_pi_state *pi_state;
  // Set by futex_wait_requeue_pi to a waiter record on its own stack. A requeue that hands over
  // the PI futex at once clears it, which is how the woken task learns that it has the lock.
  rt_mutex_waiter *rt_waiter;
  // The PI futex this waiter expects to be moved to; a requeue towards another target is refused
  // with -EINVAL.
  futex_key *requeue_pi_key;
  u32 bitset;
};

// False until futex_init has probed the compare-exchange; until then PI commands and the robust
// list calls return -ENOSYS.
bool futex_cmpxchg_enabled;
futex_hash_bucket *futex_queues;
u64 inode_sequence;

inline u32 task_vpid(const task_struct *t) { return static_cast<u32>(t->pid); }

// Clearing the entry leaves pi_state, rt_waiter and requeue_pi_key null, the form of a plain
// waiter. The bitset matches any waker unless the caller narrows it afterwards.
void futex_q_init(futex_q *q) {
  *q = {};
  plist_node_init(&q->list, 0);
  q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// Null keys compare as different, so a plain waiter's null requeue_pi_key can be passed without a
// check.
inline bool match_futex(const futex_key *a, const futex_key *b) {
  return a && b && a->word0 == b->word0 && a->word1 == b->word1 && a->word2 == b->word2 && a->offset == b->offset;
}

futex_hash_bucket *hash_futex(const futex_key *key) {
  u32 words[3] = {static_cast<u32>(key->word0), static_cast<u32>(key->word1), static_cast<u32>(key->word2)};
  // The mask keeps the low 8 bits: a hash of 0x1234 picks bucket 0x34. Unrelated words can share a
  // bucket, which is why walkers still compare whole keys.
  return &futex_queues[jhash2(words, 3, key->offset) & ((1U << FUTEX_HASHBITS) - 1)];
}

// Takes a reference on the mm_struct for a shared anonymous key. Private and inode keys pin
// nothing, and an empty key is skipped. Each call needs a matching drop_futex_key_refs.
void get_futex_key_refs(futex_key *key) {
  if (!key->word0 && !key->word1)
    return;
  if (key->offset & FUT_OFF_MMSHARED)
    mmgrab(reinterpret_cast<mm_struct *>(key->word0));
}

void drop_futex_key_refs(futex_key *key) {
  // Unlike taking a reference, dropping one on an empty key is a caller's mistake and is reported.
  if (WARN_ON_ONCE(!key->word0 && !key->word1))
    return;
  if (key->offset & FUT_OFF_MMSHARED)
    mmdrop(reinterpret_cast<mm_struct *>(key->word0));
}

void put_futex_key(futex_key *key) { drop_futex_key_refs(key); }

// The inode's 64-bit name, given on first use from a global counter.
u64 get_inode_sequence_number(inode *inode) {
  irq_save_guard guard;
  // Zero means that the inode has no number yet; once given, the number stays, so later keys for
  // the same page match earlier ones.
  if (inode->i_sequence)
    return inode->i_sequence;
  do {
    // Counting up before use gives the first inode 1. Zero stays reserved, which also keeps word0
    // and word1 of a file key from both being 0, the mark of an empty key.
    ++inode_sequence;
  } while (WARN_ONCE_AT("kernel/futex", 519, !inode_sequence, "futex inode sequence wrapped\n") ? true : false);
  inode->i_sequence = inode_sequence;
  return inode->i_sequence;
}

// On success the key holds its reference and the caller must put it; on an error there is nothing
// to put. The shared path may sleep while it brings the page in, so it has to run before any
// bucket work.
int get_futex_key(u32 __user *uaddr, bool fshared, futex_key *key, futex_access rw) {
  unsigned long address = reinterpret_cast<unsigned long>(uaddr);
  mm_struct *mm = current->mm;
  *key = {};
  key->offset = static_cast<unsigned int>(address % PAGE_SIZE);
  // An address ending in 0x6 gives 6 & 3 = 2 and is refused. Besides alignment, this guarantees
  // that the two low bits are free for the marks.
  if (unlikely(key->offset & 3))
    return -EINVAL;
  address -= key->offset;
  if (unlikely(!access_ok(uaddr, sizeof(u32))))
    return -EFAULT;
  // A private word needs no page lookup: the address space and page address already identify it
  // among the threads that share the space.
  if (!fshared) {
    key->word0 = reinterpret_cast<unsigned long>(mm);
    key->word2 = address;
    get_futex_key_refs(key);
    return 0;
  }
  for (;;) {
    page *pg;
    bool ro = false;
    // Write access is asked for first so that a copy-on-write page is already replaced by the one
    // the task will go on using. Callers that only read the word fall back to a read-only lookup,
    // which serves read-only file mappings.
    int err = get_user_pages_fast(address, 1, 1, &pg);
    if (err == -EFAULT && rw == FUTEX_READ) {
      err = get_user_pages_fast(address, 1, 0, &pg);
      ro = true;
    }
    if (err < 0)
      return err;
    if (err == 0)
      return -EFAULT;
    page *head = compound_head(pg);
    address_space *mapping = __atomic_load_n(&head->mapping, __ATOMIC_RELAXED);
    if (unlikely(!mapping)) {
      // Between the swap cache and a shmem mapping: look again.
      lock_page(head);
      bool moving = PageSwapCache(head) || head->mapping;
      unlock_page(head);
      put_page(pg);
      if (moving)
        continue;
      return -EFAULT;
    }
    if (PageAnon(head)) {
      // A page that could be had only for reading is refused when anonymous: nobody can change the
      // word through this mapping, so waiting on it has no use.
      if (ro) {
        put_page(pg);
        return -EFAULT;
      }
      key->offset |= FUT_OFF_MMSHARED;
      key->word0 = reinterpret_cast<unsigned long>(mm);
      key->word2 = address;
    } else {
      address_space *m = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(mapping) & ~PAGE_MAPPING_FLAGS);
      inode *host = m->host;
      // The page may have been truncated or moved since mapping was read; the lookup then starts
      // again rather than building a key from a stale inode.
      if (head->mapping != mapping || !host) {
        put_page(pg);
        continue;
      }
      u64 seq = get_inode_sequence_number(host);
      key->offset |= FUT_OFF_INODE;
      key->word0 = static_cast<unsigned long>(seq >> 32);
      key->word1 = static_cast<unsigned long>(seq & 0xffffffffu);
      // The index comes from the page itself, not from head, so that words in different pages of
      // one compound page get different keys.
      key->word2 = pg->index;
    }
    get_futex_key_refs(key);
    // The key names the space or inode and not the page, so the page need not stay pinned while a
    // waiter sleeps.
    put_page(pg);
    return 0;
  }
}

// Makes the page present and writable by resolving a write fault by hand. It takes mmap_sem and
// may sleep, so callers use it only after their bucket work is undone, and then read the word
// again.
int fault_in_user_writeable(u32 __user *uaddr) {
  mm_struct *mm = current->mm;
  if (!mm)
    return -EFAULT;
  down_read(&mm->mmap_sem);
  int ret = fixup_user_fault(current, mm, reinterpret_cast<unsigned long>(uaddr), FAULT_FLAG_WRITE, nullptr);
  up_read(&mm->mmap_sem);
  return ret < 0 ? ret : 0;
}

// With page faults disabled, -EFAULT may just mean that the page is not present. Callers fault it
// in by a sleeping access and retry before they report an error.
int get_futex_value_locked(u32 *dest, u32 __user *from) {
  if (!access_ok(from, sizeof(u32)))
    return -EFAULT;
  pagefault_disable();
  unsigned long left = raw_copy_from_user(dest, from, sizeof(u32));
  pagefault_enable();
  return left ? -EFAULT : 0;
}

int get_futex_value(u32 *dest, u32 __user *from) {
  return copy_from_user(dest, from, sizeof(u32)) ? -EFAULT : 0;
}

// Compare-exchange on the user word; *curval gets the value found.
int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval) {
  // A return of 0 says only that the word could be accessed. Callers must compare *curval with
  // uval to learn whether the new value was stored.
  if (!access_ok(uaddr, sizeof(u32)))
    return -EFAULT;
  irq_save_guard guard;
  pagefault_disable();
  int ret = 0;
  if (raw_copy_from_user(curval, uaddr, sizeof(u32)))
    ret = -EFAULT;
  else if (*curval == uval && raw_copy_to_user(uaddr, &newval, sizeof(u32)))
    ret = -EFAULT;
  pagefault_enable();
  return ret;
}

// FUTEX_WAKE_OP's change of the second word: the comparison's result, or
// an error.
int futex_atomic_op_inuser(u32 encoded_op, u32 __user *uaddr) {
  futex_op o = futex_decode_op(encoded_op);
  if (o.shift_out_of_range && printk_ratelimit())
    pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm, o.shift_arg);
  if (o.op > 4)
    return -ENOSYS;
  if (!access_ok(uaddr, sizeof(u32)))
    return -EFAULT;
  u32 oldval;
  {
    // Masked interrupts keep the read, the computation and the write of the word together; a fault
    // in either copy leaves the word unchanged.
    irq_save_guard guard;
    pagefault_disable();
    bool fault = raw_copy_from_user(&oldval, uaddr, sizeof(u32)) != 0;
    if (!fault) {
      u32 newval = futex_op_apply(o, oldval);
      fault = raw_copy_to_user(uaddr, &newval, sizeof(u32)) != 0;
    }
    pagefault_enable();
    if (fault)
      return -EFAULT;
  }
  // The comparison uses the value from before the change, so the decision to wake on the second
  // word rests on what the operation replaced.
  return futex_op_compare(o, oldval);
}

// The chain is kept in priority order, so the first match is the waiter with the highest priority
// for this key.
futex_q *futex_top_waiter(futex_hash_bucket *hb, futex_key *key) {
  futex_q *q;
  plist_for_each_entry(q, &hb->chain, list) {
    if (match_futex(&q->key, key))
      return q;
  }
  return nullptr;
}

void __unqueue_futex(futex_q *q) {
  if (WARN_ON_ONCE(!q->lock_ptr || plist_node_empty(&q->list)))
    return;
  plist_del(&q->list, &q->lock_ptr->chain);
}

// Moves a plain waiter from its bucket to the caller's wake queue; the wake-up itself comes later,
// in wake_up_q. PI entries are refused because their rt_mutex decides who runs next.
void mark_wake_futex(wake_q_head *wake_q, futex_q *q) {
  task_struct *p = q->task;
  if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
    return;
  // Once lock_ptr is cleared the entry on the sleeper's stack may vanish, so the task is held by
  // its own reference and reached through p from then on.
  get_task_struct(p);
  __unqueue_futex(q);
  // This store gives up the entry and must come after the unlinking: unqueue_me takes a null
  // lock_ptr as proof that it was woken and returns without touching the list.
  __atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELEASE);
  wake_q_add(wake_q, p);
  put_task_struct(p);
}

// Real-time waiters by priority, all others at 100 in arrival order.
void __queue_me(futex_q *q, futex_hash_bucket *hb) {
  // A lower number means a higher priority. The cap puts every non-real-time task on the same
  // value, so nice levels do not reorder the queue.
  int prio = min(current->normal_prio, MAX_RT_PRIO);
  plist_node_init(&q->list, prio);
  plist_add(&q->list, &hb->chain);
  q->task = current;
  q->lock_ptr = hb;
}

// 1 when the entry was still queued (nobody woke it).
int unqueue_me(futex_q *q) {
  int ret = 0;
  futex_hash_bucket *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
  if (lock_ptr) {
    __unqueue_futex(q);
    BUG_ON(q->pi_state);
    ret = 1;
  }
  // The key reference taken in futex_wait_setup is dropped here on both paths, whether the entry
  // was woken or still queued.
  drop_futex_key_refs(&q->key);
  return ret;
}

// ---- PI states --------------------------------------------------------------

int refill_pi_state_cache() {
  // Allocation may sleep, so it is done ahead of the bucket work. One cached state is enough,
  // since an attach takes at most one.
  if (likely(current->pi_state_cache))
    return 0;
  auto *pi_state = static_cast<futex_pi_state *>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
  if (!pi_state)
    return -ENOMEM;
  INIT_LIST_HEAD(&pi_state->list);
  pi_state->refcount = 1;
  current->pi_state_cache = pi_state;
  return 0;
}

// Hands over the cached state, with its refcount of 1, and empties the cache.
// refill_pi_state_cache must have succeeded earlier in the same operation.
futex_pi_state *alloc_pi_state() {
  futex_pi_state *pi_state = current->pi_state_cache;
  WARN_ON(!pi_state);
  current->pi_state_cache = nullptr;
  return pi_state;
}

void get_pi_state(futex_pi_state *pi_state) {
  irq_save_guard guard;
  WARN_ON_ONCE(pi_state->refcount == 0);
  pi_state->refcount++;
}

// Accepts null. The last reference unlinks the state from its owner and releases the rt_mutex held
// in that owner's name, then keeps the memory for reuse if the current task's cache is empty.
void put_pi_state(futex_pi_state *pi_state) {
  if (!pi_state)
    return;
  {
    irq_save_guard guard;
    if (--pi_state->refcount)
      return;
    // exit_pi_state_list clears owner before its own put, so that path skips this part and the
    // rt_mutex is not released twice.
    if (pi_state->owner) {
      list_del_init(&pi_state->list);
      rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
    }
  }
  if (current->pi_state_cache) {
    kfree(pi_state);
  } else {
    INIT_LIST_HEAD(&pi_state->list);
    pi_state->owner = nullptr;
    pi_state->refcount = 1;
    pi_state->key = {};
    current->pi_state_cache = pi_state;
  }
}

// The owner named by the word is gone or going: why the attach fails.
int handle_exit_race(u32 __user *uaddr, u32 uval, task_struct *tsk) {
  // A task still in its exit clean-up may yet change the word, so the caller has to wait for it to
  // finish.
  if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
    return -EBUSY;
  u32 uval2;
  if (get_futex_value_locked(&uval2, uaddr))
    return -EFAULT;
  // A changed word means that the clean-up or another thread got there first and a retry can
  // succeed. An unchanged word names an owner that no longer exists, hence -ESRCH.
  if (uval2 != uval)
    return -EAGAIN;
  return -ESRCH;
}

// Used for the first waiter, when no PI state exists yet: it builds one whose rt_mutex is already
// locked on behalf of the task named in the word. On -EBUSY *exiting carries a task reference that
// wait_for_owner_exiting drops.
int attach_to_pi_owner(u32 __user *uaddr, u32 uval, futex_key *key, futex_pi_state **ps, task_struct **exiting) {
  int pid = static_cast<int>(uval & FUTEX_TID_MASK);
  if (!pid)
    return -EAGAIN;
  rcu_read_lock();
  task_struct *p = find_task_by_vpid(pid);
  if (p)
    get_task_struct(p);
  rcu_read_unlock();
  if (!p)
    return handle_exit_race(uaddr, uval, nullptr);
  if (unlikely(p->flags & PF_KTHREAD)) {
    put_task_struct(p);
    return -EPERM;
  }
  {
    irq_save_guard guard;
    // Checked with interrupts masked together with the list_add below, so a state is not linked to
    // a task that has already begun to clear its list.
    if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
      int ret = handle_exit_race(uaddr, uval, p);
      if (ret == -EBUSY)
        *exiting = p;  // the caller waits for it, with this reference
      else
        put_task_struct(p);
      return ret;
    }
    futex_pi_state *pi_state = alloc_pi_state();
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
    pi_state->key = *key;
    list_add(&pi_state->list, &p->pi_state_list);
    pi_state->owner = p;
    *ps = pi_state;
  }
  put_task_struct(p);
  return 0;
}

// Joins the state that an earlier waiter set up, after checking that the user word and the kernel
// state still agree. The word is user memory and may hold anything, so a mismatch gives -EINVAL
// instead of a wrong owner.
int attach_to_pi_state(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state, futex_pi_state **ps) {
  u32 pid = uval & FUTEX_TID_MASK;
  if (unlikely(!pi_state))
    return -EINVAL;
  irq_save_guard guard;
  u32 uval2;
  if (get_futex_value_locked(&uval2, uaddr))
    return -EFAULT;
  if (uval != uval2)
    return -EAGAIN;
  // With the died bit set, a word of 0x40000000 has no thread id and the state can be joined
  // whether or not it still has an owner. A thread id beside a state without an owner is
  // contradictory and refused.
  if (uval & FUTEX_OWNER_DIED) {
    if (!pi_state->owner) {
      if (pid)
        return -EINVAL;
      goto out_attach;
    }
    if (!pid)
      goto out_attach;
  } else if (!pi_state->owner) {
    return -EINVAL;
  }
  if (pid != task_vpid(pi_state->owner))
    return -EINVAL;
out_attach:
  pi_state->refcount++;
  *ps = pi_state;
  return 0;
}

// Waiters on one futex must share one state, so an existing waiter's state is used before a new
// one is built from the word.
int lookup_pi_state(u32 __user *uaddr, u32 uval, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps,
                    task_struct **exiting) {
  futex_q *top_waiter = futex_top_waiter(hb, key);
  if (top_waiter)
    return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);
  return attach_to_pi_owner(uaddr, uval, key, ps, exiting);
}

int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval) {
  u32 curval;
  int err = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
  if (unlikely(err))
    return err;
  return curval != uval ? -EAGAIN : 0;
}

// 1: task took the futex; 0: attached to its PI state (to block); < 0: error.
int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps,
                         task_struct *task, task_struct **exiting, bool set_waiters) {
  u32 uval, vpid = task_vpid(task);
  if (get_futex_value_locked(&uval, uaddr))
    return -EFAULT;
  // The task already owns the futex; blocking here would mean waiting for itself.
  if ((uval & FUTEX_TID_MASK) == vpid)
    return -EDEADLK;
  futex_q *top_waiter = futex_top_waiter(hb, key);
  if (top_waiter)
    return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);
  // A free word can be taken without any PI state. If the last owner died, the bit is kept:
  // 0x40000000 taken by thread 1234 (0x4d2) becomes 0x400004d2, so the new owner can see that the
  // data may be inconsistent.
  if (!(uval & FUTEX_TID_MASK)) {
    u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
    if (set_waiters)
      newval |= FUTEX_WAITERS;
    int ret = lock_pi_update_atomic(uaddr, uval, newval);
    return ret < 0 ? ret : 1;
  }
  // FUTEX_WAITERS must be in the word before the task blocks: it forces the owner's unlock into
  // the kernel, where the waiter is found. The attach then checks against newval, the word as it
  // now stands.
  u32 newval = uval | FUTEX_WAITERS;
  int ret = lock_pi_update_atomic(uaddr, uval, newval);
  if (ret)
    return ret;
  return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

void wait_for_owner_exiting(int ret, task_struct *exiting) {
  if (ret != -EBUSY) {
    WARN_ON_ONCE(exiting);
    return;
  }
  if (WARN_ON_ONCE(!exiting))
    return;
  // The exiting task holds this mutex for the whole clean-up, so taking and dropping it sleeps
  // until the clean-up is over, without spinning. The task reference from attach_to_pi_owner ends
  // here.
  mutex_lock(&exiting->futex_exit_mutex);
  mutex_unlock(&exiting->futex_exit_mutex);
  put_task_struct(exiting);
}

// The entry leaves the bucket before its state reference is dropped, since the bucket's waiters
// are where others find the state.
void unqueue_me_pi(futex_q *q) {
  __unqueue_futex(q);
  BUG_ON(!q->pi_state);
  put_pi_state(q->pi_state);
  q->pi_state = nullptr;
}

// Makes the word and the PI state name newowner (argowner, or for none the
// rt_mutex's actual owner) after a lock was stolen.
int fixup_pi_state_owner(u32 __user *uaddr, futex_q *q, task_struct *argowner) {
  futex_pi_state *pi_state = q->pi_state;
  for (;;) {
    task_struct *oldowner = pi_state->owner;
    task_struct *newowner;
    int err = 0;
    // Without argowner the caller failed to get the lock although the state still names it, so the
    // real owner has to be found and written instead.
    if (!argowner) {
      if (oldowner != current)
        return 0;
      {
        irq_save_guard guard;
        if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
          return 1;  // got the lock after all
      }
      newowner = rt_mutex_owner(&pi_state->pi_mutex);
      if (!newowner) {
        // The lock is between owners for a moment.
        yield();
        continue;
      }
    } else {
      WARN_ON_ONCE(argowner != current);
      if (oldowner == current)
        return 1;
      newowner = argowner;
    }
    // FUTEX_WAITERS is set even if nobody else waits; at worst the next unlock makes one needless
    // trip into the kernel.
    u32 newtid = task_vpid(newowner) | FUTEX_WAITERS;
    if (!pi_state->owner)
      newtid |= FUTEX_OWNER_DIED;
    u32 uval, curval;
    err = get_futex_value_locked(&uval, uaddr);
    while (!err) {
      // The died bit survives the change: 0xc0000000 with new owner 1300 (0x514) becomes
      // 0xc0000514. If the word changes in between, the loop repeats with the value just found.
      u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
      err = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
      if (err || curval == uval)
        break;
      uval = curval;
    }
    if (!err) {
      // The state moves to the new owner's list only after the word has been written, so that both
      // name the same task.
      irq_save_guard guard;
      if (pi_state->owner)
        list_del_init(&pi_state->list);
      pi_state->owner = newowner;
      list_add(&pi_state->list, &newowner->pi_state_list);
      return argowner == current ? 1 : 0;
    }
    int ret;
    switch (err) {
      case -EFAULT:
        ret = fault_in_user_writeable(uaddr);
        break;
      case -EAGAIN:
        cond_resched();
        ret = 0;
        break;
      default:
        WARN_ON_ONCE(1);
        ret = err;
        break;
    }
    // Somebody else fixed it meanwhile.
    if (pi_state->owner != oldowner)
      return 0;
    if (ret)
      return ret;
  }
}

// Called after each attempt on the rt_mutex, with locked telling whether it succeeded. Above 0
// means the caller owns the futex, 0 that it does not, below 0 an error from repairing the word.
int fixup_owner(u32 __user *uaddr, futex_q *q, int locked) {
  if (locked) {
    int ret = 0;
    if (q->pi_state->owner != current)
      ret = fixup_pi_state_owner(uaddr, q, current);
    return ret < 0 ? ret : locked;
  }
  if (q->pi_state->owner == current)
    return fixup_pi_state_owner(uaddr, q, nullptr);
  if (rt_mutex_owner(&q->pi_state->pi_mutex) == current)
    printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
           reinterpret_cast<void *>(q->pi_state->pi_mutex.owner), q->pi_state->owner);
  return 0;
}

// ---- Wait and wake ----------------------------------------------------------

void futex_setup_timer(s64 *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns) {
  hrtimer_init(&timeout->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(timeout, current);
  hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
}

void futex_wait_queue_me(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout) {
  // The state is set before the entry is queued: a wake-up arriving before schedule() then makes
  // the task runnable again instead of being lost.
  set_current_state(TASK_INTERRUPTIBLE);
  __queue_me(q, hb);
  if (timeout)
    hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  // Skips the sleep if the entry was already removed, or if the timer has already expired, which
  // clears timeout->task.
  if (likely(!plist_node_empty(&q->list)) && (!timeout || timeout->task))
    schedule();
  __set_current_state(TASK_RUNNING);
}

// On 0 the key is referenced and the word held val a moment ago; the caller must queue itself
// without sleeping first. On an error the key reference is already dropped.
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_q *q, futex_hash_bucket **hb) {
  bool shared = flags & FLAGS_SHARED;
  for (;;) {
    int ret = get_futex_key(uaddr, shared, &q->key, FUTEX_READ);
    if (unlikely(ret))
      return ret;
    for (;;) {
      *hb = hash_futex(&q->key);
      u32 uval;
      ret = get_futex_value_locked(&uval, uaddr);
      if (ret) {
        // This copy may sleep and bring the page in. Its value is not used for the comparison,
        // because the word can change during the sleep; the loop reads it afresh.
        ret = get_futex_value(&uval, uaddr);
        if (ret) {
          put_futex_key(&q->key);
          return ret;
        }
        // A private key depends on the address alone and stays valid. A shared one may now refer
        // to another page, so it is put and built again.
        if (!shared)
          continue;
        put_futex_key(&q->key);
        break;
      }
      // The word no longer has the value the caller expected, so sleeping could miss a wake-up
      // that has already been sent.
      if (uval != val) {
        put_futex_key(&q->key);
        return -EAGAIN;
      }
      return 0;
    }
  }
}

// Returns 0 when woken, -EAGAIN when the word differs, -ETIMEDOUT, or a restart code after a
// signal. Each pass takes a new key reference and checks the word again.
int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset) {
  if (!bitset)
    return -EINVAL;
  futex_q q;
  futex_q_init(&q);
  q.bitset = bitset;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    futex_setup_timer(abs_time, to, flags, current->timer_slack_ns);
  }
  int ret;
  for (;;) {
    futex_hash_bucket *hb;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
      break;
    futex_wait_queue_me(hb, &q, to);
    ret = 0;
    // A wake-up counts even if the timer or a signal came at the same time; reporting one of those
    // instead would swallow a wake meant for some waiter.
    if (!unqueue_me(&q))
      break;
    ret = -ETIMEDOUT;
    if (to && !to->task)
      break;
    if (!signal_pending(current))
      continue;  // a spurious wake-up
    ret = -ERESTARTSYS;
    if (!abs_time)
      break;
    restart_block *restart = current_restart_block();
    restart->fn = futex_wait_restart;
    restart->futex.uaddr = uaddr;
    restart->futex.val = val;
    // The stored time is absolute, so a wait resumed after a signal keeps its original deadline
    // instead of starting the period again.
    restart->futex.time = static_cast<u64>(*abs_time);
    restart->futex.bitset = bitset;
    restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  if (to)
    hrtimer_cancel(&to->timer);
  return ret;
}

}  // namespace

long futex_wait_restart(restart_block *restart) {
  u32 __user *uaddr = restart->futex.uaddr;
  s64 t, *tp = nullptr;
  if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
    t = static_cast<s64>(restart->futex.time);
    tp = &t;
  }
  // Cleared before waiting again; if another signal interrupts the wait, futex_wait sets a new
  // restart function itself.
  restart->fn = do_no_restart_syscall;
  return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// Returns the number of waiters woken or an error. Also called by mm_release for the child-id word
// and by the robust list walk, in both cases with a shared key.
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset) {
  if (!bitset)
    return -EINVAL;
  futex_key key;
  int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
  if (unlikely(ret))
    return ret;
  futex_hash_bucket *hb = hash_futex(&key);
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  futex_q *q, *next;
  plist_for_each_entry_safe(q, next, &hb->chain, list) {
    if (!match_futex(&q->key, &key))
      continue;
    // Such waiters must be released through the PI operations. The error replaces the count, but
    // entries already taken off the bucket are still woken below.
    if (q->pi_state || q->rt_waiter) {
      ret = -EINVAL;
      break;
    }
    if (!(q->bitset & bitset))
      continue;
    mark_wake_futex(&wake_q, q);
    // The count is tested after a wake, so an nr_wake of 0 still wakes one matching waiter.
    if (++ret >= nr_wake)
      break;
  }
  wake_up_q(&wake_q);
  put_futex_key(&key);
  return ret;
}

namespace {

// Changes the second word, wakes waiters on the first, and wakes waiters on the second too if its
// old value passes the comparison. With nr_wake 1, nr_wake2 2 and enough waiters on both, the
// result is 1 + 2 = 3.
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, u32 op) {
  bool shared = flags & FLAGS_SHARED;
  futex_key key1, key2;
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  int ret, op_ret;
retry:
  ret = get_futex_key(uaddr1, shared, &key1, FUTEX_READ);
  if (unlikely(ret))
    return ret;
  ret = get_futex_key(uaddr2, shared, &key2, FUTEX_WRITE);
  if (unlikely(ret)) {
    put_futex_key(&key1);
    return ret;
  }
  for (;;) {
    // The change to the word comes before any waking and is repeated only after a fault, when
    // nothing was stored; so it is applied once.
    op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (likely(op_ret >= 0))
      break;
    if (op_ret != -EFAULT) {
      ret = op_ret;
      goto out_put_keys;
    }
    ret = fault_in_user_writeable(uaddr2);
    if (ret)
      goto out_put_keys;
    cond_resched();
    if (shared) {
      put_futex_key(&key2);
      put_futex_key(&key1);
      goto retry;
    }
  }
  {
    futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
    futex_q *q, *next;
    plist_for_each_entry_safe(q, next, &hb1->chain, list) {
      if (match_futex(&q->key, &key1)) {
        if (q->pi_state || q->rt_waiter) {
          ret = -EINVAL;
          goto out_wake;
        }
        mark_wake_futex(&wake_q, q);
        if (++ret >= nr_wake)
          break;
      }
    }
    if (op_ret > 0) {
      op_ret = 0;
      plist_for_each_entry_safe(q, next, &hb2->chain, list) {
        if (match_futex(&q->key, &key2)) {
          if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            goto out_wake;
          }
          mark_wake_futex(&wake_q, q);
          if (++op_ret >= nr_wake2)
            break;
        }
      }
      ret += op_ret;
    }
  }
out_wake:
  wake_up_q(&wake_q);
out_put_keys:
  put_futex_key(&key2);
  put_futex_key(&key1);
  return ret;
}

// Moves a sleeper to another futex without waking it. The entry is relinked only if the bucket
// differs, but the key changes in either case. The reference on the old key is left for
// futex_requeue to drop.
void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2) {
  if (likely(hb1 != hb2)) {
    plist_del(&q->list, &hb1->chain);
    plist_add(&q->list, &hb2->chain);
    q->lock_ptr = hb2;
  }
  get_futex_key_refs(key2);
  q->key = *key2;
}

// A requeue-to-PI waiter that got the PI futex on the way: woken owning it.
void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb) {
  get_futex_key_refs(key);
  q->key = *key;
  // Must run before lock_ptr changes, since the unlinking uses lock_ptr to find the chain the
  // entry is still on.
  __unqueue_futex(q);
  WARN_ON(!q->rt_waiter);
  // A null rt_waiter together with the new key tells futex_wait_requeue_pi, once it runs, that it
  // owns the PI futex and need not wait on the rt_mutex.
  q->rt_waiter = nullptr;
  q->lock_ptr = hb;
  wake_up_state(q->task, TASK_NORMAL);
}

// Tries to take the PI futex for the best waiter before anything is moved. Returns that waiter's
// thread id if it succeeded, 0 if there is no waiter or pi_state was attached, or an error.
int futex_proxy_trylock_atomic(u32 __user *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key1,
                               futex_key *key2, futex_pi_state **ps, task_struct **exiting, bool set_waiters) {
  u32 curval;
  if (get_futex_value_locked(&curval, pifutex))
    return -EFAULT;
  futex_q *top_waiter = futex_top_waiter(hb1, key1);
  if (!top_waiter)
    return 0;
  if (!match_futex(top_waiter->requeue_pi_key, key2))
    return -EINVAL;
  int vpid = static_cast<int>(task_vpid(top_waiter->task));
  int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, exiting, set_waiters);
  if (ret == 1) {
    requeue_pi_wake_futex(top_waiter, key2, hb2);
    return vpid;
  }
  return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, bool requeue_pi) {
  bool shared = flags & FLAGS_SHARED;
  futex_key key1, key2;
  int drop_count = 0, task_count = 0, ret;
  futex_pi_state *pi_state = nullptr;
  futex_hash_bucket *hb1, *hb2;
  wake_q_head wake_q;
  wake_q_init(&wake_q);

  if (nr_wake < 0 || nr_requeue < 0)
    return -EINVAL;
  if (requeue_pi) {
    if (uaddr1 == uaddr2)
      return -EINVAL;
    // The PI state is built in the name of the futex's owner but comes from the calling task's
    // cache, so the requeuing task has to fill it.
    if (refill_pi_state_cache())
      return -ENOMEM;
    if (nr_wake != 1)
      return -EINVAL;
  }
retry:
  ret = get_futex_key(uaddr1, shared, &key1, FUTEX_READ);
  if (unlikely(ret))
    return ret;
  ret = get_futex_key(uaddr2, shared, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
  if (unlikely(ret))
    goto out_put_key1;
  if (requeue_pi && match_futex(&key1, &key2)) {
    ret = -EINVAL;
    goto out_put_keys;
  }
  hb1 = hash_futex(&key1);
  hb2 = hash_futex(&key2);
retry_private:
  if (cmpval) {
    u32 curval;
    ret = get_futex_value_locked(&curval, uaddr1);
    if (unlikely(ret)) {
      ret = get_futex_value(&curval, uaddr1);
      if (ret)
        goto out_put_keys;
      if (!shared)
        goto retry_private;
      put_futex_key(&key2);
      put_futex_key(&key1);
      goto retry;
    }
    if (curval != *cmpval) {
      ret = -EAGAIN;
      goto out_unlock;
    }
  }
  // With nr_wake 1 the first pass computes 0 - 1 = -1, so the top waiter is tried even when
  // nr_requeue is 0. After a retry that had already woken it, task_count is 1 and the step runs
  // only if there is something to requeue.
  if (requeue_pi && task_count - nr_wake < nr_requeue) {
    task_struct *exiting = nullptr;
    ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue != 0);
    if (ret > 0) {
      WARN_ON(pi_state);
      drop_count++;
      task_count++;
      u32 vpid = static_cast<u32>(ret);
      // The top waiter now owns the futex, and its thread id stands in for the word's value to get
      // a PI state on which the remaining waiters can queue.
      ret = lookup_pi_state(uaddr2, vpid, hb2, &key2, &pi_state, &exiting);
    }
    switch (ret) {
      case 0:
        break;
      case -EFAULT:
        put_futex_key(&key2);
        put_futex_key(&key1);
        ret = fault_in_user_writeable(uaddr2);
        if (!ret)
          goto retry;
        return ret;
      case -EBUSY:
      case -EAGAIN:
        put_futex_key(&key2);
        put_futex_key(&key1);
        wait_for_owner_exiting(ret, exiting);
        cond_resched();
        goto retry;
      default:
        goto out_unlock;
    }
  }
  {
    futex_q *q, *next;
    plist_for_each_entry_safe(q, next, &hb1->chain, list) {
      // With nr_wake 1, nr_requeue 2 and four plain waiters, the first is woken and two are moved.
      // At the fourth, 3 - 1 >= 2 ends the walk, and the call returns 3.
      if (task_count - nr_wake >= nr_requeue)
        break;
      if (!match_futex(&q->key, &key1))
        continue;
      if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
        ret = -EINVAL;
        break;
      }
      if (++task_count <= nr_wake && !requeue_pi) {
        mark_wake_futex(&wake_q, q);
        continue;
      }
      if (requeue_pi && !match_futex(q->requeue_pi_key, &key2)) {
        ret = -EINVAL;
        break;
      }
      if (requeue_pi) {
        // The waiter's entry gets its own reference before it is enqueued on the rt_mutex on its
        // behalf; the failure branch below gives it back.
        get_pi_state(pi_state);
        q->pi_state = pi_state;
        ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
        // The rt_mutex was free and the waiter got it: it is woken as owner instead of being moved
        // to the second bucket.
        if (ret == 1) {
          requeue_pi_wake_futex(q, &key2, hb2);
          drop_count++;
          ret = 0;
          continue;
        } else if (ret) {
          q->pi_state = nullptr;
          put_pi_state(pi_state);
          break;
        }
      }
      requeue_futex(q, hb1, hb2, &key2);
      drop_count++;
    }
  }
  // Drops the reference this function got from the attach. The moved waiters hold their own, and
  // without any of those the state goes away here.
  put_pi_state(pi_state);
out_unlock:
  wake_up_q(&wake_q);
  // Each moved entry now carries a reference on key2, so the one its waiter had taken on key1 is
  // dropped on its behalf.
  while (--drop_count >= 0)
    drop_futex_key_refs(&key1);
out_put_keys:
  put_futex_key(&key2);
out_put_key1:
  put_futex_key(&key1);
  return ret ? ret : task_count;
}

// ---- PI lock, unlock and requeue waits ---------------------------------------

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, s64 *time, bool trylock) {
  bool shared = flags & FLAGS_SHARED;
  hrtimer_sleeper timeout, *to = nullptr;
  futex_pi_state *pi_state = nullptr;
  rt_mutex_waiter rt_waiter;
  futex_hash_bucket *hb;
  futex_q q;
  int res, ret;

  if (refill_pi_state_cache())
    return -ENOMEM;
  if (time) {
    to = &timeout;
    hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires(&to->timer, *time);
  }
  futex_q_init(&q);
retry:
  ret = get_futex_key(uaddr, shared, &q.key, FUTEX_WRITE);
  if (unlikely(ret))
    goto out;
retry_private:
  hb = hash_futex(&q.key);
  {
    task_struct *exiting = nullptr;
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
    if (unlikely(ret)) {
      switch (ret) {
        case 1:
          ret = 0;
          goto out_put_key;
        case -EFAULT:
          goto uaddr_faulted;
        case -EBUSY:
        case -EAGAIN:
          put_futex_key(&q.key);
          wait_for_owner_exiting(ret, exiting);
          cond_resched();
          goto retry;
        default:
          goto out_put_key;
      }
    }
  }
  WARN_ON(!q.pi_state);
  // Queued before blocking on the rt_mutex, so that the owner's unlock finds this entry in the
  // bucket and hands the lock over in the kernel.
  __queue_me(&q, hb);
  if (trylock) {
    ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
    ret = ret ? 0 : -EAGAIN;
    goto no_block;
  }
  rt_mutex_init_waiter(&rt_waiter);
  {
    irq_save_guard guard;
    ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
  }
  // 1 means that the lock was obtained at once and is turned into success; a negative value still
  // has to pass through the clean-up of the waiter.
  if (ret) {
    if (ret == 1)
      ret = 0;
    goto cleanup;
  }
  if (unlikely(to))
    hrtimer_start_expires(&to->timer, HRTIMER_MODE_ABS);
  ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);
cleanup:
  // The lock may have been granted just as the wait timed out or was interrupted. The clean-up
  // then returns false, and the call counts as successful.
  if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
    ret = 0;
no_block:
  // Runs after success and failure alike, because the word, the PI state and the rt_mutex may name
  // different tasks after a stolen lock.
  res = fixup_owner(uaddr, &q, !ret);
  if (res)
    ret = (res < 0) ? res : 0;
  if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) {
    pi_state = q.pi_state;
    get_pi_state(pi_state);
  }
  unqueue_me_pi(&q);
  if (pi_state) {
    rt_mutex_futex_unlock(&pi_state->pi_mutex);
    put_pi_state(pi_state);
  }
out_put_key:
  put_futex_key(&q.key);
out:
  if (to)
    hrtimer_cancel(&to->timer);
  // An interrupted lock call is restarted without the program seeing it, and the deadline can be
  // reused because it is absolute.
  return ret != -EINTR ? ret : -ERESTARTNOINTR;
uaddr_faulted:
  ret = fault_in_user_writeable(uaddr);
  if (ret)
    goto out_put_key;
  if (!shared)
    goto retry_private;
  put_futex_key(&q.key);
  goto retry;
}

// Hands the futex to the top waiter: word and state name it (with the
// extra bits, FUTEX_OWNER_DIED for a dead owner's), and it is woken.
int wake_futex_pi(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state, u32 extra = 0) {
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  bool postunlock = false;
  int ret = 0;
  {
    irq_save_guard guard;
    task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
    if (WARN_ON_ONCE(!new_owner))
      return -EAGAIN;
    u32 newval = FUTEX_WAITERS | extra | task_vpid(new_owner), curval;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
      ret = -EFAULT;
    else if (curval != uval)
      ret = (curval & FUTEX_TID_MASK) == (uval & FUTEX_TID_MASK) ? -EAGAIN : -EINVAL;
    // Nothing has been changed in the kernel up to here. -EAGAIN means that only flag bits of the
    // word moved and a retry makes sense; -EINVAL that another thread id appeared.
    if (ret)
      return ret;
    list_del_init(&pi_state->list);
    list_add(&pi_state->list, &new_owner->pi_state_list);
    pi_state->owner = new_owner;
    postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q);
  }
  // Waking waits until the masked section is over; by then the word, the PI state and the rt_mutex
  // all agree on the new owner.
  if (postunlock)
    rt_mutex_postunlock(&wake_q);
  return ret;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags) {
  bool shared = flags & FLAGS_SHARED;
  u32 vpid = task_vpid(current);
  for (;;) {
    u32 uval, curval;
    if (get_futex_value(&uval, uaddr))
      return -EFAULT;
    // Only the thread named in the word may unlock; the flag bits are masked off for the
    // comparison.
    if ((uval & FUTEX_TID_MASK) != vpid)
      return -EPERM;
    futex_key key;
    int ret = get_futex_key(uaddr, shared, &key, FUTEX_WRITE);
    if (ret)
      return ret;
    futex_hash_bucket *hb = hash_futex(&key);
    futex_q *top_waiter = futex_top_waiter(hb, &key);
    if (top_waiter) {
      futex_pi_state *pi_state = top_waiter->pi_state;
      if (!pi_state || pi_state->owner != current) {
        put_futex_key(&key);
        return -EINVAL;
      }
      // The extra reference keeps the state alive while it is handed over, whatever the waiters do
      // with theirs.
      get_pi_state(pi_state);
      ret = wake_futex_pi(uaddr, uval, pi_state);
      put_pi_state(pi_state);
    } else {
      // No waiter: the word goes back to free, flags and all.
      ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, 0);
      if (!ret && curval != uval) {
        put_futex_key(&key);
        return -EAGAIN;
      }
    }
    put_futex_key(&key);
    if (ret == -EFAULT) {
      ret = fault_in_user_writeable(uaddr);
      if (ret)
        return ret;
      continue;
    }
    // The word changed under the hand-over, for example by gaining FUTEX_WAITERS, so the loop
    // reads it again and starts afresh.
    if (ret == -EAGAIN) {
      cond_resched();
      continue;
    }
    return ret;
  }
}

int handle_early_requeue_pi_wakeup(futex_q *q, futex_key *key2, hrtimer_sleeper *timeout) {
  // The requeue writes key2 into the entry, so a matching key proves that the waiter was moved or
  // given the lock.
  if (match_futex(&q->key, key2))
    return 0;
  // Still on the first futex: not requeued.
  if (q->lock_ptr && !plist_node_empty(&q->list))
    plist_del(&q->list, &q->lock_ptr->chain);
  if (timeout && !timeout->task)
    return -ETIMEDOUT;
  if (signal_pending(current))
    return -ERESTARTNOINTR;
  return -EAGAIN;
}

// Waits on uaddr as a plain futex and returns holding the PI futex at uaddr2. It relies on a
// requeuing task to set pi_state or clear rt_waiter while it sleeps, and key2 and rt_waiter sit on
// this stack for that task to use.
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset,
                          u32 __user *uaddr2) {
  bool shared = flags & FLAGS_SHARED;
  hrtimer_sleeper timeout, *to = nullptr;
  futex_pi_state *pi_state = nullptr;
  rt_mutex_waiter rt_waiter;
  futex_hash_bucket *hb;
  futex_key key2 = {};
  futex_q q;
  int res, ret;

  if (uaddr == uaddr2)
    return -EINVAL;
  if (!bitset)
    return -EINVAL;
  if (abs_time) {
    to = &timeout;
    futex_setup_timer(abs_time, to, flags, current->timer_slack_ns);
  }
  rt_mutex_init_waiter(&rt_waiter);
  ret = get_futex_key(uaddr2, shared, &key2, FUTEX_WRITE);
  if (unlikely(ret))
    goto out;
  futex_q_init(&q);
  q.bitset = bitset;
  q.rt_waiter = &rt_waiter;
  q.requeue_pi_key = &key2;
  ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
  if (ret)
    goto out_key2;
  // Two addresses can map the same word, which the pointer comparison above cannot detect; the
  // keys can.
  if (match_futex(&q.key, &key2)) {
    ret = -EINVAL;
    goto out_put_keys;
  }
  futex_wait_queue_me(hb, &q, to);
  ret = handle_early_requeue_pi_wakeup(&q, &key2, to);
  if (ret)
    goto out_put_keys;
  if (!q.rt_waiter) {
    // The requeue gave us the PI futex at once.
    if (q.pi_state) {
      if (q.pi_state->owner != current) {
        ret = fixup_pi_state_owner(uaddr2, &q, current);
        if (ret < 0 && rt_mutex_owner(&q.pi_state->pi_mutex) == current) {
          pi_state = q.pi_state;
          get_pi_state(pi_state);
        }
        if (ret > 0)
          ret = 0;
      }
      put_pi_state(q.pi_state);
      q.pi_state = nullptr;
    }
  } else {
    rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
    // Already enqueued on the rt_mutex by the requeuing task, so only the waiting is left to do
    // here. The original deadline still applies.
    ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);
    if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
      ret = 0;
    res = fixup_owner(uaddr2, &q, !ret);
    if (res)
      ret = (res < 0) ? res : 0;
    if (ret && rt_mutex_owner(pi_mutex) == current) {
      pi_state = q.pi_state;
      get_pi_state(pi_state);
    }
    unqueue_me_pi(&q);
  }
  if (pi_state) {
    rt_mutex_futex_unlock(&pi_state->pi_mutex);
    put_pi_state(pi_state);
  }
  // The word has changed by now: a restart would only report that.
  if (ret == -EINTR)
    ret = -EAGAIN;
out_put_keys:
  // After a requeue q.key is a copy of key2 with its own reference; the reference on the first key
  // was dropped by the requeuing task. So putting both keys is balanced in either case.
  put_futex_key(&q.key);
out_key2:
  put_futex_key(&key2);
out:
  if (to)
    hrtimer_cancel(&to->timer);
  return ret;
}

// ---- Robust lists and exit --------------------------------------------------

// The PI state the dying task owns for the futex at uaddr (a waiter sits in
// the kernel on it), with a reference; the waiters may have named the futex
// as shared or as private.
futex_pi_state *dying_owner_pi_state(u32 __user *uaddr, task_struct *curr) {
  if (list_empty(&curr->pi_state_list))
    return nullptr;
  futex_key keys[2];
  // Either lookup may fail on its own; have records which keys are valid and must be put.
  bool have[2] = {!get_futex_key(uaddr, true, &keys[0], FUTEX_READ), !get_futex_key(uaddr, false, &keys[1], FUTEX_READ)};
  futex_pi_state *found = nullptr;
  {
    irq_save_guard guard;
    futex_pi_state *pi_state;
    list_for_each_entry(pi_state, &curr->pi_state_list, list) {
      if (pi_state->refcount && ((have[0] && match_futex(&pi_state->key, &keys[0])) ||
                                 (have[1] && match_futex(&pi_state->key, &keys[1])))) {
        // The reference keeps the state valid after the guard ends, when the caller goes on to
        // change the user word.
        pi_state->refcount++;
        found = pi_state;
        break;
      }
    }
  }
  for (int i = 0; i < 2; i++)
    if (have[i])
      put_futex_key(&keys[i]);
  return found;
}

// Hands a dead owner's PI futex straight to the top waiter of its rt_mutex:
// the word names the waiter, with FUTEX_WAITERS and FUTEX_OWNER_DIED, before
// the waiter is woken. A word left free (the identifier cleared) until the
// waiter runs would let a locker in user mode take it by compare-exchange
// beside the waiter the rt_mutex goes to: two owners, and their robust lists
// linked through one entry. 0 when handed over, 1 when there is nobody to
// hand it to, -EFAULT, or -EAGAIN when the word changed.
int hand_over_dead_pi(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state, task_struct *curr) {
  {
    irq_save_guard guard;
    // Checked before the word is touched: the hand-over is valid only while the dying task still
    // owns both the state and the rt_mutex and somebody waits. Otherwise the caller just marks the
    // word.
    if (pi_state->owner != curr || rt_mutex_owner(&pi_state->pi_mutex) != curr ||
        !rt_mutex_next_owner(&pi_state->pi_mutex))
      return 1;
  }
  int ret = wake_futex_pi(uaddr, uval, pi_state, FUTEX_OWNER_DIED);
  return ret == -EINVAL ? -EAGAIN : ret;
}

// Returns 0 when the entry is dealt with, including when the thread does not own it, and nonzero
// when the memory cannot be used, which ends the list walk.
int handle_futex_death(u32 __user *uaddr, task_struct *curr, bool pi, bool pending_op) {
  if (reinterpret_cast<unsigned long>(uaddr) & 3)
    return -1;
  for (;;) {
    u32 uval, nval;
    if (get_futex_value(&uval, uaddr))
      return -1;
    // A lock or unlock in progress left the word free: wake one waiter so
    // that it does not sleep on a lock nobody will release.
    if (pending_op && !pi && !uval) {
      futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
      return 0;
    }
    if ((uval & FUTEX_TID_MASK) != task_vpid(curr))
      return 0;
    // Waiters in the kernel on a PI futex: the futex goes to the first of
    // them at once. The entry's PI flag is not relied on: a C library may
    // leave it clear.
    if (uval & FUTEX_WAITERS) {
      if (futex_pi_state *pi_state = dying_owner_pi_state(uaddr, curr)) {
        int ret = hand_over_dead_pi(uaddr, uval, pi_state, curr);
        put_pi_state(pi_state);
        if (!ret)
          return 0;
        if (ret == -EFAULT) {
          if (fault_in_user_writeable(uaddr))
            return -1;
          continue;
        }
        if (ret == -EAGAIN)
          continue;
      }
    }
    // The thread id is cleared, FUTEX_WAITERS kept and the died bit set: thread 1234 with waiters
    // turns 0x800004d2 into 0xc0000000. The next locker can take the word and sees that the owner
    // died.
    u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    int err = cmpxchg_futex_value_locked(&nval, uaddr, uval, mval);
    if (err) {
      if (err == -EFAULT) {
        if (fault_in_user_writeable(uaddr))
          return -1;
        continue;
      }
      if (err == -EAGAIN) {
        cond_resched();
        continue;
      }
      WARN_ON_ONCE(1);
      return err;
    }
    if (nval != uval)
      continue;
    // For a PI futex no plain wake is sent, since futex_wake refuses PI waiters.
    if (!pi && (uval & FUTEX_WAITERS))
      futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
  }
}

// Reads one list pointer; bit 0 marks a PI futex.
int fetch_robust_entry(u32 *entry, const u32 __user *head, bool *pi) {
  // The pointers are 32 bits wide in user memory. A value of 0x0804a001 gives entry 0x0804a000
  // with pi true.
  u32 uentry;
  if (copy_from_user(&uentry, head, sizeof(uentry)))
    return -EFAULT;
  *entry = uentry & ~1u;
  *pi = uentry & 1;
  return 0;
}

u32 __user *futex_word(u32 entry, s32 offset) {
  // The addition is done in 32 bits so that a negative offset wraps as intended: 0x0804a010 with
  // offset -16 gives 0x0804a000.
  return reinterpret_cast<u32 __user *>(static_cast<unsigned long>(entry + static_cast<u32>(offset)));
}

// Walks the circular list that the thread keeps in its own memory, releasing the locks it still
// holds. Everything read here is user data, so a failing copy ends the work quietly.
void exit_robust_list(task_struct *curr) {
  robust_list_head __user *head = curr->robust_list;
  u32 head_addr = static_cast<u32>(reinterpret_cast<unsigned long>(head));
  u32 entry, pending, next_entry = 0;
  bool pi, pip, next_pi = false;
  s32 futex_offset;
  unsigned int limit = ROBUST_LIST_LIMIT;
  if (fetch_robust_entry(&entry, &head->list.next, &pi))
    return;
  if (copy_from_user(&futex_offset, &head->futex_offset, sizeof(futex_offset)))
    return;
  if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
    return;
  // A bad entry ends the walk; the pending entry is still handled.
  while (entry != head_addr) {
    const u32 __user *entry_next = reinterpret_cast<const u32 __user *>(static_cast<unsigned long>(entry));
    // The next pointer is read before the lock is released: afterwards another thread may take the
    // lock and relink or free the entry. A failed read is acted on only once the current entry is
    // handled.
    int rc = fetch_robust_entry(&next_entry, entry_next, &next_pi);
    // The pending entry may also be on the list already; it is skipped here so that it is handled
    // once, after the walk.
    if (entry != pending && handle_futex_death(futex_word(entry, futex_offset), curr, pi, false))
      break;
    if (rc)
      break;
    entry = next_entry;
    pi = next_pi;
    // The list may be corrupt and never lead back to its head; the limit bounds the time spent in
    // exit.
    if (!--limit)
      break;
    cond_resched();
  }
  if (pending)
    handle_futex_death(futex_word(pending, futex_offset), curr, pip, true);
}

// The PI states the dying task owns: each rt_mutex goes to its top waiter,
// which then marks the word with FUTEX_OWNER_DIED.
void exit_pi_state_list(task_struct *curr) {
  // The list is examined with interrupts masked, but they are enabled again for each unlock, and
  // so the loop restarts from the head every time.
  local_irq_disable();
  while (!list_empty(&curr->pi_state_list)) {
    futex_pi_state *pi_state = list_first_entry(&curr->pi_state_list, futex_pi_state, list);
    if (!pi_state->refcount) {
      // Being freed: let the freeing side finish.
      local_irq_enable();
      cond_resched();
      local_irq_disable();
      continue;
    }
    pi_state->refcount++;
    WARN_ON(pi_state->owner != curr);
    list_del_init(&pi_state->list);
    // With no owner, the final put does not unlock the rt_mutex again, and fixup_pi_state_owner
    // adds FUTEX_OWNER_DIED when the next owner writes the word.
    pi_state->owner = nullptr;
    local_irq_enable();
    rt_mutex_futex_unlock(&pi_state->pi_mutex);
    put_pi_state(pi_state);
    local_irq_disable();
  }
  local_irq_enable();
}

// The mutex is taken before the state changes, so a locker that sees EXITING finds it held and
// really waits. It stays locked until futex_cleanup_end.
void futex_cleanup_begin(task_struct *tsk) {
  mutex_lock(&tsk->futex_exit_mutex);
  irq_save_guard guard;
  tsk->futex_state = FUTEX_STATE_EXITING;
}

void futex_cleanup(task_struct *tsk) {
  if (unlikely(tsk->robust_list)) {
    // Comes before the PI list: it can hand a PI futex to its waiter and mark the word directly,
    // leaving fewer states for the second step.
    exit_robust_list(tsk);
    tsk->robust_list = nullptr;
  }
  if (unlikely(futex_cmpxchg_enabled && !list_empty(&tsk->pi_state_list)))
    exit_pi_state_list(tsk);
}

void futex_cleanup_end(task_struct *tsk, unsigned int state) {
  // The final state is set before the mutex is released, so that woken lockers no longer see
  // EXITING and do not wait again.
  tsk->futex_state = state;
  mutex_unlock(&tsk->futex_exit_mutex);
}

}  // namespace

// For a task whose exit clean-up was itself cut short: the mutex it still holds is released and
// the state set to DEAD, so waiting lockers go on, without running the clean-up again.
void futex_exit_recursive(task_struct *tsk) {
  if (tsk->futex_state == FUTEX_STATE_EXITING)
    mutex_unlock(&tsk->futex_exit_mutex);
  tsk->futex_state = FUTEX_STATE_DEAD;
}

// exit_mm_release calls this before mm_release, while the user words can still be reached through
// the task's address space.
void futex_exit_release(task_struct *tsk) {
  futex_cleanup_begin(tsk);
  futex_cleanup(tsk);
  futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
  // No futex call follows: the cached PI state goes with the task.
  if (tsk->pi_state_cache) {
    kfree(tsk->pi_state_cache);
    tsk->pi_state_cache = nullptr;
  }
}

// The task lives on after exec, so it ends in the OK state and keeps its cached PI state for later
// futex calls.
void futex_exec_release(task_struct *tsk) {
  futex_cleanup_begin(tsk);
  futex_cleanup(tsk);
  futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

// Here timeout is already in kernel form, and val2 is the second count of the requeue and wake-op
// commands. Without the private flag an operation is shared, which also works between processes
// but costs a page lookup.
long do_futex(u32 __user *uaddr, int op, u32 val, s64 *timeout, u32 __user *uaddr2, u32 val2, u32 val3) {
  int cmd = op & FUTEX_CMD_MASK;
  unsigned int flags = 0;
  if (!(op & FUTEX_PRIVATE_FLAG))
    flags |= FLAGS_SHARED;
  if (op & FUTEX_CLOCK_REALTIME) {
    flags |= FLAGS_CLOCKRT;
    // A clock can be chosen for these waits alone; FUTEX_LOCK_PI uses the real-time clock without
    // the flag and is refused with it.
    if (cmd != FUTEX_WAIT && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
      return -ENOSYS;
  }
  switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
      if (!futex_cmpxchg_enabled)
        return -ENOSYS;
  }
  switch (cmd) {
    case FUTEX_WAIT:
      return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
      return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
      return futex_wake(uaddr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
      return futex_wake(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, false);
    case FUTEX_CMP_REQUEUE:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, false);
    case FUTEX_WAKE_OP:
      return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    case FUTEX_LOCK_PI:
      return futex_lock_pi(uaddr, flags, timeout, false);
    case FUTEX_UNLOCK_PI:
      return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
      return futex_lock_pi(uaddr, flags, nullptr, true);
    case FUTEX_WAIT_REQUEUE_PI:
      return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, true);
    default:
      return -ENOSYS;
  }
}

// The timeout of the futex call: seconds and nanoseconds, 32 bits each.
struct futex_timespec {
  s32 tv_sec;
  s32 tv_nsec;
};

long sys_futex(u32 __user *uaddr, int op, u32 val, futex_timespec __user *utime, u32 __user *uaddr2, u32 val3) {
  int cmd = op & FUTEX_CMD_MASK;
  s64 t, *tp = nullptr;
  u32 val2 = 0;
  // For the other commands utime is not a pointer to a timeout, so it must not be read. A null
  // utime leaves tp null, and the wait has no deadline.
  if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI)) {
    futex_timespec ts;
    if (copy_from_user(&ts, utime, sizeof(ts)))
      return -EFAULT;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000)
      return -EINVAL;
    // One second and 500000000 nanoseconds become 1500000000 ns.
    t = ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
    // FUTEX_WAIT passes a period, so the current time is added; the other waits pass a point in
    // time that is used as it is.
    if (cmd == FUTEX_WAIT)
      t = ktime_add_safe(ktime_get(), t);
    tp = &t;
  }
  // These commands pass a count in the register that otherwise holds the timeout pointer.
  if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
    val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
  return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

// Only the address is stored; the list itself is first read when the thread exits or calls exec.
// The length check refuses callers built with another layout of the head.
long sys_set_robust_list(robust_list_head __user *head, size_t len) {
  if (!futex_cmpxchg_enabled)
    return -ENOSYS;
  if (unlikely(len != sizeof(*head)))
    return -EINVAL;
  current->robust_list = head;
  return 0;
}

long sys_get_robust_list(int pid, u32 __user *head_ptr, u32 __user *len_ptr) {
  if (!futex_cmpxchg_enabled)
    return -ENOSYS;
  task_struct *p;
  rcu_read_lock();
  if (!pid) {
    p = current;
  } else {
    p = find_task_by_vpid(pid);
    if (!p) {
      rcu_read_unlock();
      return -ESRCH;
    }
  }
  // Taken inside the RCU section, so the task found by its pid cannot be freed before the access
  // check and the copies are done.
  get_task_struct(p);
  rcu_read_unlock();
  long ret = -EPERM;
  // The list address reveals part of another process's layout, so reading it needs the same right
  // as tracing for read.
  if (ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
    u32 head = static_cast<u32>(reinterpret_cast<unsigned long>(p->robust_list));
    u32 len = sizeof(robust_list_head);
    ret = (copy_to_user(len_ptr, &len, sizeof(len)) || copy_to_user(head_ptr, &head, sizeof(head))) ? -EFAULT : 0;
  }
  put_task_struct(p);
  return ret;
}

namespace {

int futex_init() {
  unsigned int shift;
  // The lower and upper limits equal the requested size, so the table has exactly the 256 buckets
  // that the mask in hash_futex assumes.
  futex_queues = static_cast<futex_hash_bucket *>(alloc_large_system_hash(
      "futex", sizeof(futex_hash_bucket), 1UL << FUTEX_HASHBITS, 0, 0, &shift, nullptr, 1UL << FUTEX_HASHBITS,
      1UL << FUTEX_HASHBITS));
  for (unsigned int i = 0; i < (1U << FUTEX_HASHBITS); i++)
    plist_head_init(&futex_queues[i].chain);
  // A compare-exchange at user address 0 faults where the processor can do
  // them on user memory.
  u32 curval;
  if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
    futex_cmpxchg_enabled = true;
  return 0;
}

}  // namespace

core_initcall(futex_init);

}  // namespace zavik
