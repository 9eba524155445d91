// Advisory file locks kept per inode: POSIX byte ranges owned by a
// descriptor table, OFD byte ranges and whole-file flock locks owned by an
// open file, and leases whose holders are told when another opener
// conflicts. Requests that must wait queue behind the lock that blocks them;
// POSIX waits are checked for deadlocks through a table of blocked requests.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/pid.h>
#include <zavik/list.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/uaccess.h>

namespace zavik {

// Grants, merges, splits and revokes advisory locks and leases on an inode, whose
// file_lock_context holds a list for each of the three kinds. Entry points turn a request into a
// file_lock, which posix_lock_inode, flock_lock_inode or generic_add_lease compares with the list.
// A result of 1 from the first two means the request now hangs on its blocker, so the caller
// sleeps in wait_for_unblock and then repeats the whole attempt. Removing, shrinking or changing a
// lock wakes its waiters, which compete anew. Records taken off during a walk usually go to a
// local dispose list, to be freed afterwards.
int leases_enable = 1;
// In seconds, as it is multiplied by HZ. Zero or less gives a broken lease no deadline.
int lease_break_time = 45;

struct file_lock;

// lm_compare_owner, lm_notify and lm_setup may be null and are tested before use. The lease code
// calls lm_change and lm_break on listed leases without a test, so a lease's table must provide
// both.
struct lock_manager_operations {
  int (*lm_compare_owner)(file_lock *, file_lock *) = nullptr;
  unsigned long (*lm_owner_key)(file_lock *) = nullptr;
  void *(*lm_get_owner)(void *) = nullptr;
  void (*lm_put_owner)(void *) = nullptr;
  void (*lm_notify)(file_lock *) = nullptr;
  int (*lm_grant)(file_lock *, int) = nullptr;
  bool (*lm_break)(file_lock *) = nullptr;
  int (*lm_change)(file_lock *, int, list_head *) = nullptr;
  void (*lm_setup)(file_lock *, void **) = nullptr;
};

// One type serves as a granted lock on an inode's list, as a waiting request, and as the template
// for a query or an unlock. The range includes both fl_start and fl_end.
struct file_lock {
  file_lock *fl_blocker;         // the lock this request waits on
  list_head fl_list;             // in the inode's list of its kind
  hlist_node fl_link;            // in the blocked table
  list_head fl_blocked_requests; // requests waiting on this lock, in arrival order
  list_head fl_blocked_member;   // this request in its blocker's list
  void *fl_owner;
  unsigned int fl_flags;
  // One of the F_ values, or for a flock lock with LOCK_MAND set, a mask of LOCK_ bits.
  unsigned char fl_type;
  unsigned int fl_pid;
  wait_queue_head fl_wait;
  file *fl_file;
  loff_t fl_start;
  loff_t fl_end;
  fasync_struct *fl_fasync;      // lease holders' notification
  // Deadlines in jiffies after which time_out_leases removes the lease or, for the next field,
  // turns it into a read lease; 0 means none.
  unsigned long fl_break_time;
  unsigned long fl_downgrade_time;
  const lock_manager_operations *fl_lmops;
  user_struct *fl_user;          // charged with this record (unprivileged users), counted
};
static_assert(sizeof(file_lock) <= mem_share::LOCK_COST, "the lock cost the per-user bound is scaled by");

// Created with the first lock and kept until locks_free_lock_context. In flc_posix the locks of
// one owner stand together, sorted by start, and posix_lock_inode depends on that order.
struct file_lock_context {
  list_head flc_flock;
  list_head flc_posix;
  list_head flc_lease;
};

namespace {

constexpr unsigned char F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8, LOCK_MAND = 32, LOCK_READ = 64, LOCK_WRITE = 128,
              LOCK_RW = 192;
constexpr unsigned F_SETLK = 6, F_SETLKW = 7, F_GETLK = 14, F_SETLKW64 = 35;
constexpr unsigned F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_OFD_SETLKW = 38;
// As the end of a range it means "to the end of the file, however far it grows", and it is
// reported to users as length 0.
constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;
constexpr int MAX_DEADLK_ITERATIONS = 10;
constexpr int BLOCKED_HASH_BITS = 7;

// The user's records.
struct flock32 {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_sysid;
  s32 l_pid;
  s32 pad[4];
};
static_assert(sizeof(flock32) == 36, "the 32-bit lock record is 36 bytes");
struct flock64 {
  s16 l_type;
  s16 l_whence;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
  s32 pad;
};
// l_start sits at offset 8 because its alignment leaves a gap after the two 16-bit fields.
static_assert(sizeof(flock64) == 32 && __builtin_offsetof(flock64, l_start) == 8, "the 64-bit lock record");

kmem_cache *flctx_cache, *filelock_cache;
// Requests waiting on a POSIX lock that is not an OFD lock, hashed by the waiter's owner. The
// deadlock check searches here.
hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];

bool IS_POSIX(const file_lock *fl) { return fl->fl_flags & FL_POSIX; }
bool IS_FLOCK(const file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
// Covers delegations and layouts as well as plain leases.
bool IS_LEASE(const file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
// An OFD lock carries FL_POSIX too, so IS_POSIX is also true for it; code that must tell them
// apart has to test this flag.
bool IS_OFDLCK(const file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }

// An unlock never creates a context. Null therefore means "nothing is locked" for F_UNLCK and "out
// of memory" for the other types, and callers must tell the two apart.
file_lock_context *locks_get_lock_context(inode *inode, int type) {
  file_lock_context *ctx = inode->i_flctx;
  if (likely(ctx) || type == F_UNLCK)
    return ctx;
  ctx = static_cast<file_lock_context *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
  if (!ctx)
    return nullptr;
  INIT_LIST_HEAD(&ctx->flc_flock);
  INIT_LIST_HEAD(&ctx->flc_posix);
  INIT_LIST_HEAD(&ctx->flc_lease);
  // Two racing creators keep the first (allocation may sleep).
  if (inode->i_flctx) {
    kmem_cache_free(flctx_cache, ctx);
    return inode->i_flctx;
  }
  inode->i_flctx = ctx;
  return ctx;
}

// Needed for records on the stack as well: the insert and delete helpers test these links, so
// zeroed memory alone will not do.
void locks_init_lock_heads(file_lock *fl) {
  INIT_HLIST_NODE(&fl->fl_link);
  INIT_LIST_HEAD(&fl->fl_list);
  INIT_LIST_HEAD(&fl->fl_blocked_requests);
  INIT_LIST_HEAD(&fl->fl_blocked_member);
  init_waitqueue_head(&fl->fl_wait);
}

// An unprivileged user's records count against a bound scaled to RAM: past
// it there is no record (the callers fail with ENOLCK or ENOMEM).
file_lock *locks_alloc_lock() {
  user_struct *user = nullptr;
  if (!capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
    user = current_user();
    // The count is raised before it is compared, so two allocations at once cannot both slip in
    // under the bound; a refused one takes its increment back. Temporary requests are charged as
    // well as granted locks.
    if (static_cast<unsigned long>(atomic_inc_return(&user->file_locks)) >
        mem_share::user_locks(totalram_pages, PAGE_SIZE)) {
      atomic_dec(&user->file_locks);
      return nullptr;
    }
  }
  auto *fl = static_cast<file_lock *>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
  if (fl) {
    memset(fl, 0, sizeof(*fl));
    locks_init_lock_heads(fl);
    // The record holds a reference on the user it was charged to until locks_free_lock returns
    // both.
    fl->fl_user = user ? get_uid(user) : nullptr;
  } else if (user) {
    atomic_dec(&user->file_locks);
  }
  return fl;
}

// The record must be off the inode's list and the blocked table, wait on nothing and have no
// waiters; otherwise something would still point into freed memory. The charge is returned before
// the user reference, which might be the last.
void locks_free_lock(file_lock *fl) {
  BUG_ON(!list_empty(&fl->fl_list));
  BUG_ON(!list_empty(&fl->fl_blocked_requests));
  BUG_ON(!list_empty(&fl->fl_blocked_member));
  BUG_ON(!hlist_unhashed(&fl->fl_link));
  if (fl->fl_user) {
    atomic_dec(&fl->fl_user->file_locks);
    free_uid(fl->fl_user);
  }
  kmem_cache_free(filelock_cache, fl);
}

void locks_dispose_list(list_head *dispose) {
  while (!list_empty(dispose)) {
    file_lock *fl = list_first_entry(dispose, file_lock, fl_list);
    // locks_free_lock insists on an empty fl_list, so the record has to leave the dispose list
    // first.
    list_del_init(&fl->fl_list);
    locks_free_lock(fl);
  }
}

// Copies the fields a lock on a list needs (not its list links).
void locks_copy_conflock(file_lock *n, const file_lock *fl) {
  // fl_file is cleared here and put back by locks_copy_lock. fl_user is not copied, so each record
  // keeps its own charge.
  n->fl_owner = fl->fl_owner;
  n->fl_pid = fl->fl_pid;
  n->fl_file = nullptr;
  n->fl_flags = fl->fl_flags;
  n->fl_type = fl->fl_type;
  n->fl_start = fl->fl_start;
  n->fl_end = fl->fl_end;
  n->fl_lmops = fl->fl_lmops;
}

void locks_copy_lock(file_lock *n, const file_lock *fl) {
  locks_copy_conflock(n, fl);
  n->fl_file = fl->fl_file;
}

unsigned long posix_owner_key(const file_lock *fl) { return reinterpret_cast<unsigned long>(fl->fl_owner); }

// Multiplies the owner's address and keeps the top 7 bits of the low 32, giving an index from 0 to
// 127.
unsigned blocked_hash_index(unsigned long key) {
  return static_cast<u32>(key * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS);
}

void locks_insert_global_blocked(file_lock *waiter) {
  hlist_add_head(&waiter->fl_link, &blocked_hash[blocked_hash_index(posix_owner_key(waiter))]);
}

void locks_delete_global_blocked(file_lock *waiter) { hlist_del_init(&waiter->fl_link); }

// fl_blocker is cleared last because it is the condition that sleepers test. The links are
// reinitialised, so the request can queue again or be freed.
void __locks_delete_block(file_lock *waiter) {
  locks_delete_global_blocked(waiter);
  list_del_init(&waiter->fl_blocked_member);
  waiter->fl_blocker = nullptr;
}

// Wakes every waiter of blocker in arrival order; each retries from the start.
void __locks_wake_up_blocks(file_lock *blocker) {
  // Each pass detaches the first waiter before waking it, so the list shrinks and a waiter that
  // runs finds itself unlinked. A waiter with lm_notify gets that call in place of the wake-up.
  while (!list_empty(&blocker->fl_blocked_requests)) {
    file_lock *waiter = list_first_entry(&blocker->fl_blocked_requests, file_lock, fl_blocked_member);
    __locks_delete_block(waiter);
    if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
      waiter->fl_lmops->lm_notify(waiter);
    else
      wake_up(&waiter->fl_wait);
  }
}

// Returns 0 when the request was still waiting and -ENOENT when it had already been released.
// Requests queued behind this one are woken first, because their blocker is going away.
int locks_delete_block(file_lock *waiter) {
  int status = -ENOENT;
  if (waiter->fl_blocker)
    status = 0;
  __locks_wake_up_blocks(waiter);
  __locks_delete_block(waiter);
  return status;
}

// Queuing at the tail keeps arrival order. Only waits on process-owned POSIX locks go into the
// table, since those form the chains that posix_locks_deadlock follows.
void __locks_insert_block(file_lock *blocker, file_lock *waiter) {
  BUG_ON(!list_empty(&waiter->fl_blocked_member));
  waiter->fl_blocker = blocker;
  list_add_tail(&waiter->fl_blocked_member, &blocker->fl_blocked_requests);
  if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
    locks_insert_global_blocked(waiter);
}

// Inserts ahead of the given link; passing the list head therefore appends at the end.
void locks_insert_lock_ctx(file_lock *fl, list_head *before) { list_add_tail(&fl->fl_list, before); }

// lease_modify_impl removes the notification entry before it gets here, so one that is still
// present is logged. Waiters are woken after the lock has left the list, so their retry no longer
// finds it.
void locks_unlink_lock_ctx(file_lock *fl) {
  list_del_init(&fl->fl_list);
  if (fl->fl_fasync) {
    printk(KERN_ERR "locks_delete_lock: fasync == %p\n", static_cast<void *>(fl->fl_fasync));
    fl->fl_fasync = nullptr;
  }
  __locks_wake_up_blocks(fl);
}

// With a dispose list the record stays valid until that list is emptied; without one, fl is freed
// on return.
void locks_delete_lock_ctx(file_lock *fl, list_head *dispose) {
  locks_unlink_lock_ctx(fl);
  if (dispose)
    list_add(&fl->fl_list, dispose);
  else
    locks_free_lock(fl);
}

// Both ends belong to the range: 0-9 and 10-19 do not overlap, but 0-9 and 9-19 do.
bool locks_overlap(const file_lock *a, const file_lock *b) {
  return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

// An owner comparison supplied by a lock manager applies only between locks of the same manager;
// otherwise the owner pointers decide.
bool posix_same_owner(const file_lock *a, const file_lock *b) {
  if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
    return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(const_cast<file_lock *>(a), const_cast<file_lock *>(b));
  return a->fl_owner == b->fl_owner;
}

// Two read locks are compatible; any pairing with a write lock is not.
bool locks_conflict(const file_lock *caller, const file_lock *sys) {
  if (sys->fl_type == F_WRLCK)
    return true;
  return caller->fl_type == F_WRLCK;
}

// An owner's own locks never conflict with its request. They are merged, split or replaced by
// posix_lock_inode instead.
bool posix_locks_conflict(const file_lock *caller, const file_lock *sys) {
  if (posix_same_owner(caller, sys))
    return false;
  if (!locks_overlap(caller, sys))
    return false;
  return locks_conflict(caller, sys);
}

// Ownership goes by open file, so descriptors duplicated from one open share a lock and do not
// block each other. Locks with LOCK_MAND conflict with nothing here.
bool flock_locks_conflict(const file_lock *caller, const file_lock *sys) {
  if (caller->fl_file == sys->fl_file)
    return false;
  if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
    return false;
  return locks_conflict(caller, sys);
}

// The lock that block_fl's owner is itself waiting on, if any.
file_lock *what_owner_is_waiting_for(file_lock *block_fl) {
  // Different owners can share a bucket, so the owner is compared too.
  hlist_node *pos;
  hlist_for_each(pos, &blocked_hash[blocked_hash_index(posix_owner_key(block_fl))]) {
    file_lock *fl = hlist_entry(pos, file_lock, fl_link);
    if (posix_same_owner(fl, block_fl)) {
      // The blocker may itself be a waiting request, so the chain is followed to a lock that waits
      // on nothing.
      while (fl->fl_blocker)
        fl = fl->fl_blocker;
      return fl;
    }
  }
  return nullptr;
}

bool posix_locks_deadlock(file_lock *caller_fl, file_lock *block_fl) {
  // OFD locks belong to files, which cannot wait themselves.
  if (IS_OFDLCK(caller_fl))
    return false;
  int i = 0;
  // Example: A waits for a lock held by B, and B now asks for a range held by A. block_fl is A's
  // lock, A turns out to be waiting on B's lock, and B is the caller, so this is a deadlock. The
  // step limit ends the walk in a long chain or in a cycle that does not include the caller;
  // either is reported as no deadlock.
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    if (i++ > MAX_DEADLK_ITERATIONS)
      return false;
    if (posix_same_owner(caller_fl, block_fl))
      return true;
  }
  return false;
}

// Returns 0 when done, 1 when the request was queued behind a conflicting lock, or a negative
// error. With FL_ACCESS it only looks for a conflict and changes nothing.
int flock_lock_inode(inode *inode, file_lock *request) {
  file_lock *new_fl = nullptr;
  int error = 0;
  bool found = false;
  LIST_HEAD(dispose);
  file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
  if (!ctx) {
    if (request->fl_type != F_UNLCK)
      return -ENOMEM;
    return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
  }
  // The record is allocated before the list is touched, so running out of memory leaves an
  // existing lock in place.
  if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl)
      return -ENOMEM;
  }
  list_head *pos, *n;
  if (request->fl_flags & FL_ACCESS)
    goto find_conflict;
  list_for_each_safe(pos, n, &ctx->flc_flock) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (request->fl_file != fl->fl_file)
      continue;
    // The file already holds this type, so there is nothing to do and the spare record is freed at
    // out.
    if (request->fl_type == fl->fl_type)
      goto out;
    found = true;
    // Converting gives up the old lock and wakes its waiters before the conflict check. A
    // conversion that then fails or has to wait no longer holds the old lock.
    locks_delete_lock_ctx(fl, &dispose);
    break;
  }
  if (request->fl_type == F_UNLCK) {
    // FL_EXISTS makes an unlock report whether there was anything to unlock.
    if ((request->fl_flags & FL_EXISTS) && !found)
      error = -ENOENT;
    goto out;
  }
find_conflict:
  list_for_each(pos, &ctx->flc_flock) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (!flock_locks_conflict(request, fl))
      continue;
    error = -EAGAIN;
    if (!(request->fl_flags & FL_SLEEP))
      goto out;
    error = 1;  // deferred
    // The caller's own record is queued, not the spare, so it must stay valid until woken or
    // removed with locks_delete_block.
    __locks_insert_block(fl, request);
    goto out;
  }
  if (request->fl_flags & FL_ACCESS)
    goto out;
  // The list gets a copy; the request remains the caller's. Clearing new_fl keeps the cleanup from
  // freeing the listed copy.
  locks_copy_lock(new_fl, request);
  locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
  new_fl = nullptr;
  error = 0;
out:
  if (new_fl)
    locks_free_lock(new_fl);
  locks_dispose_list(&dispose);
  return error;
}

// Returns 0 when applied, 1 when queued, -EAGAIN on a conflict without FL_SLEEP, -EDEADLK, or
// -ENOLCK for want of a record. The conflict walk changes no lock; only then are the caller's own
// locks reworked. The request's range may be widened by merging.
int posix_lock_inode(inode *inode, file_lock *request, file_lock *conflock) {
  file_lock *new_fl = nullptr, *new_fl2 = nullptr, *left = nullptr, *right = nullptr;
  int error;
  bool added = false;
  LIST_HEAD(dispose);
  file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
  if (!ctx)
    return request->fl_type == F_UNLCK ? 0 : -ENOMEM;
  // Reserved first, so a failure leaves nothing half done.
  if (!(request->fl_flags & FL_ACCESS) &&
      (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
    // One spare is for the new lock, the other for the extra piece when a lock is split. Missing
    // spares matter only where they are used. Unlocking the whole file can split nothing, so it
    // needs neither and cannot fail for lack of memory.
    new_fl = locks_alloc_lock();
    new_fl2 = locks_alloc_lock();
  }
  list_head *pos, *n;
  if (request->fl_type != F_UNLCK) {
    list_for_each(pos, &ctx->flc_posix) {
      file_lock *fl = list_entry(pos, file_lock, fl_list);
      if (!posix_locks_conflict(request, fl))
        continue;
      // The first conflicting lock found is described to a caller that asked for it.
      if (conflock)
        locks_copy_conflock(conflock, fl);
      error = -EAGAIN;
      if (!(request->fl_flags & FL_SLEEP))
        goto out;
      // Checked before queuing, so a request that would close a cycle never goes to sleep.
      error = -EDEADLK;
      if (posix_locks_deadlock(request, fl))
        goto out;
      error = 1;  // deferred
      __locks_insert_block(fl, request);
      goto out;
    }
  }
  error = 0;
  if (request->fl_flags & FL_ACCESS)
    goto out;
  {
    // The caller's locks are contiguous in the list, sorted by start.
    list_head *at = &ctx->flc_posix;
    // at is where a new lock would go: by default after the owner's last lock seen, otherwise
    // before the lock that ended the walk.
    bool in_owner = false;
    list_for_each_safe(pos, n, &ctx->flc_posix) {
      file_lock *fl = list_entry(pos, file_lock, fl_list);
      if (!posix_same_owner(request, fl)) {
        if (in_owner) {
          at = pos;
          break;
        }
        continue;
      }
      in_owner = true;
      at = n;
      // For equal types the comparisons use start - 1, so ranges that merely touch merge as well:
      // held 0-9 and requested 10-19 become 0-19. Adding 1 to an end instead would overflow at
      // OFFSET_MAX.
      if (request->fl_type == fl->fl_type) {
        // Neighbours and overlaps of the same type merge.
        if (fl->fl_end < request->fl_start - 1)
          continue;
        if (fl->fl_start - 1 > request->fl_end) {
          at = pos;
          break;
        }
        // After these two steps both records cover the union of the two ranges.
        if (fl->fl_start > request->fl_start)
          fl->fl_start = request->fl_start;
        else
          request->fl_start = fl->fl_start;
        if (fl->fl_end < request->fl_end)
          fl->fl_end = request->fl_end;
        else
          request->fl_end = fl->fl_end;
        // An earlier lock has already absorbed the request and now covers this one too, so this
        // one is redundant.
        if (added) {
          locks_delete_lock_ctx(fl, &dispose);
          continue;
        }
        // From here on request is the lock in the list, so later merges widen that lock directly.
        request = fl;
        added = true;
      } else {
        if (fl->fl_end < request->fl_start)
          continue;
        if (fl->fl_start > request->fl_end) {
          at = pos;
          break;
        }
        // For an unlock, added means that something overlapped; no record is inserted for it.
        if (request->fl_type == F_UNLCK)
          added = true;
        if (fl->fl_start < request->fl_start)
          left = fl;
        // left keeps the bytes before the request and right those after it. A lock sticking out on
        // both sides is both at once. Nothing of this owner further on can overlap, so the walk
        // ends.
        if (fl->fl_end > request->fl_end) {
          right = fl;
          at = pos;
          break;
        }
        if (fl->fl_start >= request->fl_start) {
          // Lies within the request: replaced by it the first time.
          if (added) {
            locks_delete_lock_ctx(fl, &dispose);
            continue;
          }
          error = -ENOLCK;
          if (!new_fl)
            goto out;
          locks_copy_lock(new_fl, request);
          request = new_fl;
          new_fl = nullptr;
          // The new lock goes in just before the one it replaces, which keeps the sort order;
          // deleting the old one wakes its waiters. Later locks inside the range are then simply
          // deleted.
          locks_insert_lock_ctx(request, &fl->fl_list);
          locks_delete_lock_ctx(fl, &dispose);
          added = true;
        }
      }
    }
    // Splitting one lock needs the second spare. In that case no list entry has been changed yet,
    // so failing here leaves the locks as they were.
    error = -ENOLCK;
    if (right && left == right && !new_fl2)
      goto out;
    error = 0;
    if (!added) {
      // Nothing overlapped, so the unlock is a success unless FL_EXISTS asked to be told.
      if (request->fl_type == F_UNLCK) {
        if (request->fl_flags & FL_EXISTS)
          error = -ENOENT;
        goto out;
      }
      if (!new_fl) {
        error = -ENOLCK;
        goto out;
      }
      locks_copy_lock(new_fl, request);
      locks_insert_lock_ctx(new_fl, at);
      at = &new_fl->fl_list;
      new_fl = nullptr;
    }
    if (right) {
      if (left == right) {
        // One lock split in two: the second spare becomes the left piece,
        // before the new lock (or, for an unlock, the right piece), so the
        // owner's locks stay sorted by start.
        left = new_fl2;
        new_fl2 = nullptr;
        locks_copy_lock(left, right);
        locks_insert_lock_ctx(left, at);
      }
      // Example: a read request for 40-59 inside a held write lock 0-99. The copy becomes 0-39,
      // the new lock 40-59, and the old record keeps 60-99.
      right->fl_start = request->fl_end + 1;
      // A waiter may have wanted only the bytes just given up, so a lock that shrinks wakes its
      // queue like one that goes away.
      __locks_wake_up_blocks(right);
    }
    if (left) {
      left->fl_end = request->fl_start - 1;
      __locks_wake_up_blocks(left);
    }
  }
out:
  if (new_fl)
    locks_free_lock(new_fl);
  if (new_fl2)
    locks_free_lock(new_fl2);
  locks_dispose_list(&dispose);
  return error;
}

// Sleeps until the request has no blocker; -ERESTARTSYS on a signal.
int wait_for_unblock(file_lock *fl) {
  // When the wait succeeds, the waker has already detached the request. After a signal it still
  // hangs on the blocker and must be taken off, because the caller is about to free it.
  int error = wait_event_interruptible(fl->fl_wait, !fl->fl_blocker);
  if (error)
    locks_delete_block(fl);
  return error;
}

// A file system with its own lock operation handles the request entirely, and conf is not passed
// to it.
int vfs_lock_file(file *filp, unsigned cmd, file_lock *fl, file_lock *conf) {
  if (filp->f_op->lock)
    return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
  return posix_lock_inode(file_inode(filp), fl, conf);
}

// Being woken does not mean the lock was granted, since another request may have taken it first.
// The attempt is repeated until the result is something other than 1.
int do_lock_file_wait(file *filp, unsigned cmd, file_lock *fl) {
  int error;
  for (;;) {
    error = vfs_lock_file(filp, cmd, fl, nullptr);
    if (error != 1)
      break;
    error = wait_for_unblock(fl);
    if (error)
      break;
  }
  return error;
}

// The same loop at inode level for both kinds; a request must have FL_POSIX or FL_FLOCK set.
int locks_lock_inode_wait(inode *inode, file_lock *fl) {
  int res;
  for (;;) {
    if (fl->fl_flags & FL_POSIX)
      res = posix_lock_inode(inode, fl, nullptr);
    else if (fl->fl_flags & FL_FLOCK)
      res = flock_lock_inode(inode, fl);
    else
      BUG();
    if (res != 1)
      break;
    res = wait_for_unblock(fl);
    if (res)
      break;
  }
  return res;
}

// fl is both question and answer. A conflict overwrites it with the blocking lock, the first in
// list order; otherwise only its type changes, to F_UNLCK.
int posix_test_lock(file *filp, file_lock *fl) {
  file_lock_context *ctx = file_inode(filp)->i_flctx;
  if (ctx && !list_empty(&ctx->flc_posix)) {
    list_head *pos;
    list_for_each(pos, &ctx->flc_posix) {
      file_lock *cfl = list_entry(pos, file_lock, fl_list);
      if (posix_locks_conflict(fl, cfl)) {
        locks_copy_conflock(fl, cfl);
        return 0;
      }
    }
  }
  fl->fl_type = F_UNLCK;
  return 0;
}

int vfs_test_lock(file *filp, file_lock *fl) {
  if (filp->f_op->lock)
    return filp->f_op->lock(filp, F_GETLK, fl);
  return posix_test_lock(filp, fl);
}

// The record's range as a lock owned by the caller's table.
int flock64_to_posix_lock(file *filp, file_lock *fl, s16 type, s16 whence, s64 l_start, s64 l_len) {
  s64 start;
  // 0, 1 and 2 count from the start of the file, the current position and the end of the file.
  switch (whence) {
    case 0:
      start = 0;
      break;
    case 1:
      start = filp->f_pos;
      break;
    case 2:
      start = i_size_read(file_inode(filp));
      break;
    default:
      return -EINVAL;
  }
  // Compared by subtraction, so the sum is formed only once it is known to fit.
  if (l_start > OFFSET_MAX - start)
    return -EOVERFLOW;
  start += l_start;
  if (start < 0)
    return -EINVAL;
  // From start 100, a length of 10 covers 100-109, a length of -10 covers 90-99, and a length of 0
  // runs from 100 to OFFSET_MAX.
  if (l_len > 0) {
    if (l_len - 1 > OFFSET_MAX - start)
      return -EOVERFLOW;
    fl->fl_start = start;
    fl->fl_end = start + l_len - 1;
  } else if (l_len < 0) {
    if (start + l_len < 0)
      return -EINVAL;
    fl->fl_end = start - 1;
    fl->fl_start = start + l_len;
  } else {
    fl->fl_start = start;
    fl->fl_end = OFFSET_MAX;
  }
  fl->fl_owner = current->files;
  fl->fl_pid = static_cast<unsigned>(current->tgid);
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_lmops = nullptr;
  if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
    return -EINVAL;
  fl->fl_type = static_cast<unsigned char>(type);
  return 0;
}

// The pid the caller sees for a conflicting lock; -1 for OFD locks.
s32 locks_translate_pid(const file_lock *fl) {
  // An OFD lock belongs to an open file that several processes may share, so no single pid
  // identifies it.
  if (IS_OFDLCK(fl))
    return -1;
  return static_cast<s32>(fl->fl_pid);
}

// Shared by both record widths. When nothing conflicts, only l_type changes in the record; the
// other fields keep what the user passed.
template <typename Rec>
long do_getlk(file *filp, unsigned cmd, Rec *flock, bool wide) {
  file_lock *fl = locks_alloc_lock();
  if (!fl)
    return -ENOMEM;
  long error = -EINVAL;
  if (flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
    goto out;
  error = flock64_to_posix_lock(filp, fl, flock->l_type, flock->l_whence, flock->l_start, flock->l_len);
  if (error)
    goto out;
  // An OFD query must come with l_pid 0. It is made in the name of the open file, so locks taken
  // through that same file do not count as conflicts.
  if (cmd == F_OFD_GETLK) {
    error = -EINVAL;
    if (flock->l_pid != 0)
      goto out;
    fl->fl_flags |= FL_OFDLCK;
    fl->fl_owner = filp;
  }
  error = vfs_test_lock(filp, fl);
  if (error)
    goto out;
  flock->l_type = static_cast<s16>(fl->fl_type);
  if (fl->fl_type != F_UNLCK) {
    // A narrow record cannot hold offsets past 0x7fffffff. An end of OFFSET_MAX is exempt because
    // it is reported as length 0.
    if (!wide && (fl->fl_start > 0x7fffffff || (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff))) {
      error = -EOVERFLOW;
      goto out;
    }
    flock->l_pid = locks_translate_pid(fl);
    flock->l_start = static_cast<decltype(flock->l_start)>(fl->fl_start);
    // The reverse of the conversion on input: 100-109 gives a length of 10.
    flock->l_len = static_cast<decltype(flock->l_len)>(fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1);
    flock->l_whence = 0;
  }
out:
  locks_free_lock(fl);
  return error;
}

template <typename Rec>
long do_setlk(unsigned fd, file *filp, unsigned cmd, Rec *flock) {
  file_lock *file_lock = locks_alloc_lock();
  if (!file_lock)
    return -ENOLCK;
  long error = flock64_to_posix_lock(filp, file_lock, flock->l_type, flock->l_whence, flock->l_start, flock->l_len);
  if (error)
    goto out;
  error = -EBADF;
  // A read lock needs a file open for reading and a write lock one open for writing; an unlock
  // needs neither.
  if (file_lock->fl_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
    goto out;
  if (file_lock->fl_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
    goto out;
  switch (cmd) {
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      error = -EINVAL;
      if (flock->l_pid != 0)
        goto out;
      // With the file as owner, the lock outlasts the closing of a single descriptor and is
      // removed in locks_remove_file.
      file_lock->fl_flags |= FL_OFDLCK;
      file_lock->fl_owner = filp;
      if (cmd == F_OFD_SETLKW)
        file_lock->fl_flags |= FL_SLEEP;
      break;
    case F_SETLKW:
    case F_SETLKW64:
      file_lock->fl_flags |= FL_SLEEP;
      break;
  }
  error = do_lock_file_wait(filp, cmd, file_lock);
  // Closed by another thread meanwhile: take the lock back off.
  if (!error && file_lock->fl_type != F_UNLCK && !(file_lock->fl_flags & FL_OFDLCK)) {
    // If the descriptor was closed or reused while the request was being handled, the cleanup at
    // close may have run before the lock went in, and nobody would remove it later. The lock is
    // undone and -EBADF returned. OFD locks are exempt, being tied to the file and not to the
    // descriptor.
    file *f = fget(fd);
    if (f != filp) {
      file_lock->fl_type = F_UNLCK;
      error = do_lock_file_wait(filp, cmd, file_lock);
      WARN_ON_ONCE(error);
      error = -EBADF;
    }
    if (f)
      fput(f);
  }
out:
  locks_free_lock(file_lock);
  return error;
}

// Common form of both user records, so the request code works on 64-bit offsets either way.
struct flock_wide {
  s16 l_type, l_whence;
  s64 l_start, l_len;
  s32 l_pid;
};

flock_wide widen(const flock32 *r) { return {r->l_type, r->l_whence, r->l_start, r->l_len, r->l_pid}; }
flock_wide widen(const flock64 *r) { return {r->l_type, r->l_whence, r->l_start, r->l_len, r->l_pid}; }

// ---- Leases ----------------------------------------------------------------

bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

// Sleeps until the request has no blocker or timeout jiffies passed: the
// jiffies left (at least 1) when unblocked, 0 on time-out, -ERESTARTSYS.
long wait_unblocked_timeout(file_lock *fl, long timeout) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    // The task state is set before fl_blocker is tested, so a wake-up between the test and the
    // sleep is not lost.
    prepare_to_wait(&fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
    if (!fl->fl_blocker)
      break;
    if (signal_pending(current)) {
      timeout = -ERESTARTSYS;
      break;
    }
    timeout = schedule_timeout(timeout);
    if (!timeout)
      break;
  }
  finish_wait(&fl->fl_wait, &wait);
  // The blocker may have gone just as the time ran out; that counts as unblocked, not as a
  // time-out.
  if (timeout == 0 && !fl->fl_blocker)
    timeout = 1;
  return timeout;
}

// Layouts conflict only with layouts, and breaking delegations leaves plain leases alone.
// Otherwise the read and write rule applies, so opening for reading does not disturb a read lease.
bool leases_conflict(const file_lock *lease, const file_lock *breaker) {
  if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
    return false;
  if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
    return false;
  return locks_conflict(breaker, lease);
}

// Reads the lease list without testing the context, so the caller must have made sure there is
// one.
bool any_leases_conflict(inode *inode, file_lock *breaker) {
  file_lock_context *ctx = inode->i_flctx;
  list_head *pos;
  list_for_each(pos, &ctx->flc_lease) {
    if (leases_conflict(list_entry(pos, file_lock, fl_list), breaker))
      return true;
  }
  return false;
}

int lease_modify_impl(file_lock *fl, int arg, list_head *dispose);

// Falling through on purpose: giving the lease up clears both marks, becoming a read lease only
// the downgrade mark.
void lease_clear_pending(file_lock *fl, int arg) {
  switch (arg) {
    case F_UNLCK:
      fl->fl_flags &= ~FL_UNLOCK_PENDING;
      [[fallthrough]];
    case F_RDLCK:
      fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
  }
}

// A downgrade leaves the lease on the list, so the second test can still look at it. Removed
// leases go to dispose, which the caller empties.
void time_out_leases(inode *inode, list_head *dispose) {
  file_lock_context *ctx = inode->i_flctx;
  list_head *pos, *n;
  list_for_each_safe(pos, n, &ctx->flc_lease) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (past_time(fl->fl_downgrade_time))
      lease_modify_impl(fl, F_RDLCK, dispose);
    if (past_time(fl->fl_break_time))
      lease_modify_impl(fl, F_UNLCK, dispose);
  }
}

// False keeps the lease on the list: the holder has been signalled and may still give it up before
// its deadline.
bool lease_break_callback(file_lock *fl) {
  kill_fasync(&fl->fl_fasync, SIGPOLL, POLL_MSG);
  return false;
}

// Clearing *priv tells the caller that the notification entry is now in use; otherwise the caller
// frees it.
void lease_setup(file_lock *fl, void **priv) {
  file *filp = fl->fl_file;
  auto *fa = static_cast<fasync_struct *>(*priv);
  // An existing entry for the file is reused; the new one stays the caller's.
  if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
    *priv = nullptr;
  ::zavik::pid *p = get_task_pid(current->group_leader, PIDTYPE_PID);
  __f_setown(filp, p, PIDTYPE_PID, 0);
  put_pid(p);
}

const lock_manager_operations lease_manager_ops = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify_impl,
    .lm_setup = lease_setup,
};

// The type and the pending marks are updated before the waiters are woken, so a woken opener sees
// the new state. An unlock also undoes lease_setup, removing the file's signal owner and
// notification entry, before the record leaves the list. fl must not be used after an F_UNLCK
// without a dispose list.
int lease_modify_impl(file_lock *fl, int arg, list_head *dispose) {
  if (arg > F_UNLCK)
    return -EINVAL;
  fl->fl_type = static_cast<unsigned char>(arg);
  lease_clear_pending(fl, arg);
  __locks_wake_up_blocks(fl);
  if (arg == F_UNLCK) {
    file *filp = fl->fl_file;
    f_delown(filp);
    filp->f_owner.signum = 0;
    fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
    locks_delete_lock_ctx(fl, dispose);
  }
  return 0;
}

// A lease is owned by the open file and covers the whole range, so leases are compared by type and
// flags alone.
int lease_init(file *filp, long type, file_lock *fl) {
  if (type > F_UNLCK)
    return -EINVAL;
  fl->fl_owner = filp;
  fl->fl_pid = static_cast<unsigned>(current->tgid);
  fl->fl_file = filp;
  fl->fl_flags = FL_LEASE;
  fl->fl_type = static_cast<unsigned char>(type);
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  fl->fl_lmops = &lease_manager_ops;
  return 0;
}

// A read lease is refused while the file is open for writing. A write lease is refused while the
// dentry or the inode has more than one reference, the sign of another user. Layouts skip both
// checks.
int check_conflicting_open(dentry *d, long arg, unsigned flags) {
  if (flags & FL_LAYOUT)
    return 0;
  inode *inode = d->d_inode;
  if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
    return -EAGAIN;
  if (arg == F_WRLCK && (d_count(d) > 1 || inode->i_count > 1))
    return -EAGAIN;
  return 0;
}

// Adds a new lease or changes the one this file already has. On success *flp is cleared if the
// list took the record; otherwise it still belongs to the caller.
int generic_add_lease(file *filp, long arg, file_lock **flp, void **priv) {
  file_lock *fl, *my_fl = nullptr, *lease = *flp;
  dentry *d = filp->f_path.dentry;
  inode *inode = file_inode(filp);
  LIST_HEAD(dispose);
  file_lock_context *ctx = locks_get_lock_context(inode, static_cast<int>(arg));
  if (!ctx)
    return -ENOMEM;
  // Write delegations are never handed out.
  if ((lease->fl_flags & FL_DELEG) && arg == F_WRLCK) {
    WARN_ON_ONCE(1);
    return -EINVAL;
  }
  // Expired leases go first, so they cannot stand in the way of the new one.
  time_out_leases(inode, &dispose);
  int error = check_conflicting_open(d, arg, lease->fl_flags);
  if (error)
    goto out;
  error = -EAGAIN;
  {
    list_head *pos;
    list_for_each(pos, &ctx->flc_lease) {
      fl = list_entry(pos, file_lock, fl_list);
      // The walk goes on after finding the file's own lease, because another holder may still rule
      // the change out.
      if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
        my_fl = fl;
        continue;
      }
      // A write lease tolerates no other holder, and a lease being removed for a writer lets no
      // new one in.
      if (arg == F_WRLCK)
        goto out;
      if (fl->fl_flags & FL_UNLOCK_PENDING)
        goto out;
    }
  }
  if (my_fl) {
    lease = my_fl;
    error = lease->fl_lmops->lm_change(lease, static_cast<int>(arg), &dispose);
    if (error)
      goto out;
    goto out_setup;
  }
  error = -EINVAL;
  // Switching leases off stops new ones only; changing one that is already held still works.
  if (!leases_enable)
    goto out;
  locks_insert_lock_ctx(lease, &ctx->flc_lease);
  // An open that raced in meanwhile takes the lease back off.
  error = check_conflicting_open(d, arg, lease->fl_flags);
  if (error) {
    // The record leaves the list but is not freed, since *flp still names it and the caller will
    // free it.
    locks_unlink_lock_ctx(lease);
    goto out;
  }
out_setup:
  if (lease->fl_lmops->lm_setup)
    lease->fl_lmops->lm_setup(lease, priv);
out:
  locks_dispose_list(&dispose);
  if (!error && !my_fl)
    *flp = nullptr;
  return error;
}

// Without a lease of this file and owner the answer is -EAGAIN. The change is made after the walk,
// because it takes the victim off the list.
int generic_delete_lease(file *filp, void *owner) {
  int error = -EAGAIN;
  inode *inode = file_inode(filp);
  file_lock_context *ctx = inode->i_flctx;
  LIST_HEAD(dispose);
  if (!ctx)
    return error;
  list_head *pos;
  file_lock *victim = nullptr;
  list_for_each(pos, &ctx->flc_lease) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (fl->fl_file == filp && fl->fl_owner == owner) {
      victim = fl;
      break;
    }
  }
  if (victim)
    error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
  locks_dispose_list(&dispose);
  return error;
}

// Setting a lease takes ownership of the file or CAP_LEASE, and a regular file. For F_UNLCK *priv
// is the lease's owner; for the other types it is what lm_setup receives.
int generic_setlease(file *filp, long arg, file_lock **flp, void **priv) {
  inode *inode = file_inode(filp);
  if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
    return -EACCES;
  if (!S_ISREG(inode->i_mode))
    return -EINVAL;
  switch (arg) {
    case F_UNLCK:
      return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
      if (!(*flp)->fl_lmops->lm_break) {
        WARN_ON_ONCE(1);
        return -ENOLCK;
      }
      return generic_add_lease(filp, arg, flp, priv);
    default:
      return -EINVAL;
  }
}

int vfs_setlease(file *filp, long arg, file_lock **lease, void **priv) {
  if (filp->f_op->setlease)
    return filp->f_op->setlease(filp, arg, reinterpret_cast<void **>(lease), priv);
  return generic_setlease(filp, arg, lease, priv);
}

// ---- fdinfo ----------------------------------------------------------------

void lock_get_status(seq_file *f, file_lock *fl, long long id, const char *pfx) {
  inode *ino = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  // A lock without a visible pid (0) gets its whole line with pid 0, so
  // every entry stays one parseable line.
  s32 fl_pid = locks_translate_pid(fl);
  seq_printf(f, "%lld:%s ", id, pfx);
  if (IS_POSIX(fl)) {
    if (fl->fl_flags & FL_ACCESS)
      seq_puts(f, "ACCESS");
    else if (IS_OFDLCK(fl))
      seq_puts(f, "OFDLCK");
    else
      seq_puts(f, "POSIX ");
    seq_printf(f, " %s ", ino == nullptr ? "*NOINODE*" : "ADVISORY ");
  } else if (IS_FLOCK(fl)) {
    if (fl->fl_type & LOCK_MAND)
      seq_puts(f, "FLOCK  MSNFS     ");
    else
      seq_puts(f, "FLOCK  ADVISORY  ");
  } else if (IS_LEASE(fl)) {
    if (fl->fl_flags & FL_DELEG)
      seq_puts(f, "DELEG  ");
    else
      seq_puts(f, "LEASE  ");
    if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
      seq_puts(f, "BREAKING  ");
    else if (fl->fl_file)
      seq_puts(f, "ACTIVE    ");
    else
      seq_puts(f, "BREAKER   ");
  } else {
    seq_puts(f, "UNKNOWN UNKNOWN  ");
  }
  if (fl->fl_type & LOCK_MAND) {
    seq_printf(f, "%s ",
               (fl->fl_type & LOCK_READ) ? (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ "
               : (fl->fl_type & LOCK_WRITE) ? "WRITE"
                                            : "NONE ");
  } else if (IS_LEASE(fl) && (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))) {
    seq_printf(f, "%s ", fl->fl_type == F_UNLCK ? "UNLCK" : "READ ");
  } else {
    seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
  }
  if (ino)
    seq_printf(f, "%d %02x:%02x:%lu ", fl_pid, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), ino->i_ino);
  else
    seq_printf(f, "%d <none>:0 ", fl_pid);
  if (IS_POSIX(fl)) {
    // Users see EOF in place of the largest offset; flock locks and leases always print the whole
    // file.
    if (fl->fl_end == OFFSET_MAX)
      seq_printf(f, "%lld EOF\n", static_cast<long long>(fl->fl_start));
    else
      seq_printf(f, "%lld %lld\n", static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
  } else {
    seq_puts(f, "0 EOF\n");
  }
}

void __show_fd_locks(seq_file *f, list_head *head, long long *id, file *filp, files_struct *files) {
  list_head *pos;
  list_for_each(pos, head) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (filp != fl->fl_file)
      continue;
    // Processes that share an open file each have POSIX locks under their own descriptor table.
    // Only those of the given table, or those owned by the file itself, are shown.
    if (fl->fl_owner != files && fl->fl_owner != filp)
      continue;
    (*id)++;
    seq_puts(f, "lock:\t");
    lock_get_status(f, fl, *id, "");
  }
}

// Runs after the removal steps, so whatever still names this file is reported; it is logged, not
// removed.
void locks_check_ctx_file_list(file *filp, list_head *list, const char *list_type) {
  inode *inode = file_inode(filp);
  list_head *pos;
  list_for_each(pos, list) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    if (fl->fl_file == filp)
      printk(KERN_WARNING
             "Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
             list_type, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino, fl->fl_owner,
             fl->fl_flags, fl->fl_type, fl->fl_pid);
  }
}

void locks_dump_ctx_list(list_head *list, const char *list_type) {
  list_head *pos;
  list_for_each(pos, list) {
    file_lock *fl = list_entry(pos, file_lock, fl_list);
    printk(KERN_WARNING "%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, fl->fl_owner,
           fl->fl_flags, fl->fl_type, fl->fl_pid);
  }
}

// SLAB_PANIC stops the boot when a cache cannot be made, so users of the caches need not check for
// one.
int filelock_init() {
  flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_context), 0, SLAB_PANIC, nullptr);
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
  return 0;
}
core_initcall(filelock_init);

}  // namespace

// The user's record is written only on success, and l_sysid and pad keep their values. Passing
// false for wide has do_getlk refuse results that would not fit these 32-bit fields.
long fcntl_getlk(file *filp, unsigned cmd, void *rec) {
  auto *r = static_cast<flock32 *>(rec);
  flock_wide w = widen(r);
  long err = do_getlk(filp, cmd, &w, false);
  if (!err) {
    r->l_type = w.l_type;
    r->l_whence = w.l_whence;
    r->l_start = static_cast<s32>(w.l_start);
    r->l_len = static_cast<s32>(w.l_len);
    r->l_pid = w.l_pid;
  }
  return err;
}

long fcntl_getlk64(file *filp, unsigned cmd, void *rec) {
  auto *r = static_cast<flock64 *>(rec);
  flock_wide w = widen(r);
  long err = do_getlk(filp, cmd, &w, true);
  if (!err) {
    r->l_type = w.l_type;
    r->l_whence = w.l_whence;
    r->l_start = w.l_start;
    r->l_len = w.l_len;
    r->l_pid = w.l_pid;
  }
  return err;
}

// The descriptor number goes along with the file because do_setlk checks afterwards that it still
// refers to it.
long fcntl_setlk(unsigned fd, file *filp, unsigned cmd, void *rec) {
  flock_wide w = widen(static_cast<flock32 *>(rec));
  return do_setlk(fd, filp, cmd, &w);
}

long fcntl_setlk64(unsigned fd, file *filp, unsigned cmd, void *rec) {
  flock_wide w = widen(static_cast<flock64 *>(rec));
  return do_setlk(fd, filp, cmd, &w);
}

long fcntl_getlease(file *filp) {
  int type = F_UNLCK;
  inode *inode = file_inode(filp);
  file_lock_context *ctx = inode->i_flctx;
  LIST_HEAD(dispose);
  if (ctx && !list_empty(&ctx->flc_lease)) {
    // Dropping expired leases first keeps them out of the answer.
    time_out_leases(inode, &dispose);
    list_head *pos;
    list_for_each(pos, &ctx->flc_lease) {
      file_lock *fl = list_entry(pos, file_lock, fl_list);
      if (fl->fl_file != filp)
        continue;
      // During a break the caller is told the type the lease must change to, not the one it still
      // has.
      if (fl->fl_flags & FL_UNLOCK_PENDING)
        type = F_UNLCK;
      else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        type = F_RDLCK;
      else
        type = fl->fl_type;
      break;
    }
    locks_dispose_list(&dispose);
  }
  return type;
}

long fcntl_setlease(unsigned fd, file *filp, long arg) {
  // In this direction the private pointer carries the owner, and no record or notification entry
  // is needed.
  if (arg == F_UNLCK) {
    void *owner = filp;
    return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
  }
  file_lock *fl = locks_alloc_lock();
  if (!fl)
    return -ENOMEM;
  int error = lease_init(filp, arg, fl);
  if (error) {
    locks_free_lock(fl);
    return error;
  }
  fasync_struct *n = fasync_alloc();
  if (!n) {
    locks_free_lock(fl);
    return -ENOMEM;
  }
  n->fa_fd = static_cast<int>(fd);
  void *priv = n;
  error = vfs_setlease(filp, arg, &fl, &priv);
  // Each pointer was cleared if its object was taken over, so whatever is left is still ours to
  // free. That includes the spare record when an existing lease was merely changed.
  if (fl)
    locks_free_lock(fl);
  if (priv)
    fasync_free(static_cast<fasync_struct *>(priv));
  return error;
}

// Called for an opener: marks the conflicting leases, notifies their holders and waits until none
// conflicts. Returns 0 when the way is clear, -EWOULDBLOCK for O_NONBLOCK, or an error when
// interrupted or out of memory.
int __break_lease(inode *inode, unsigned int mode, unsigned int type) {
  bool want_write = (mode & O_ACCMODE) != O_RDONLY;
  LIST_HEAD(dispose);
  file_lock *new_fl = locks_alloc_lock();
  if (!new_fl)
    return -ENOMEM;
  // A stand-alone record for the opener, without owner or file. It serves for the conflict tests
  // and as the entry that waits on a lease, and never joins the lease list.
  new_fl->fl_owner = nullptr;
  new_fl->fl_pid = static_cast<unsigned>(current->tgid);
  new_fl->fl_file = nullptr;
  new_fl->fl_flags = type;
  new_fl->fl_type = want_write ? F_WRLCK : F_RDLCK;
  new_fl->fl_start = 0;
  new_fl->fl_end = OFFSET_MAX;
  file_lock_context *ctx = inode->i_flctx;
  int error = 0;
  if (!ctx) {
    WARN_ON_ONCE(1);
    goto free_lock;
  }
  time_out_leases(inode, &dispose);
  if (!any_leases_conflict(inode, new_fl))
    goto out;
  {
    unsigned long break_time = 0;
    if (lease_break_time > 0) {
      break_time = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
      if (break_time == 0)
        break_time++;  // 0 means no limit
    }
    list_head *pos, *n;
    list_for_each_safe(pos, n, &ctx->flc_lease) {
      file_lock *fl = list_entry(pos, file_lock, fl_list);
      if (!leases_conflict(fl, new_fl))
        continue;
      // A writer needs the lease gone, a reader only needs it lowered to a read lease. Leases
      // already marked are skipped, so a holder is not signalled again and its first deadline
      // stands.
      if (want_write) {
        if (fl->fl_flags & FL_UNLOCK_PENDING)
          continue;
        fl->fl_flags |= FL_UNLOCK_PENDING;
        fl->fl_break_time = break_time;
      } else {
        if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
          continue;
        fl->fl_flags |= FL_DOWNGRADE_PENDING;
        fl->fl_downgrade_time = break_time;
      }
      // True from the callback means the lease can go at once.
      if (fl->fl_lmops->lm_break(fl))
        locks_delete_lock_ctx(fl, &dispose);
    }
    for (;;) {
      if (list_empty(&ctx->flc_lease))
        goto out;
      // Tested only after the marking above, so an opener that will not wait has still started the
      // break and may succeed later.
      if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
      }
      file_lock *fl = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
      break_time = fl->fl_break_time;
      long timeout = 1;
      // The time left until the deadline, raised to at least one jiffy when it has already passed.
      if (break_time != 0)
        timeout = static_cast<long>(break_time - jiffies);
      if (timeout <= 0)
        timeout = 1;
      __locks_insert_block(fl, new_fl);
      // Removed leases are freed before sleeping, not held for the length of the wait.
      locks_dispose_list(&dispose);
      long left = wait_unblocked_timeout(new_fl, timeout);
      // After a time-out or a signal the record still hangs on the lease. It must be detached
      // before the next round queues it again or the end frees it.
      locks_delete_block(new_fl);
      if (left < 0) {
        error = static_cast<int>(left);
        goto out;
      }
      // The deadline passed without an answer from the holder, so the lease is now changed by
      // force.
      if (left == 0)
        time_out_leases(inode, &dispose);
      if (!any_leases_conflict(inode, new_fl))
        goto out;
      error = 0;
    }
  }
out:
  locks_dispose_list(&dispose);
free_lock:
  locks_free_lock(new_fl);
  return error;
}

// Removes the owner's POSIX locks on this file; owner is a descriptor table or, for OFD locks, the
// file itself. The request can live on the stack because an unlock never waits and is not kept on
// a list.
void locks_remove_posix(file *filp, void *owner) {
  inode *inode = file_inode(filp);
  file_lock_context *ctx = inode->i_flctx;
  if (!ctx || list_empty(&ctx->flc_posix))
    return;
  file_lock lock;
  memset(&lock, 0, sizeof(lock));
  locks_init_lock_heads(&lock);
  lock.fl_type = F_UNLCK;
  lock.fl_flags = FL_POSIX | FL_CLOSE;
  lock.fl_start = 0;
  lock.fl_end = OFFSET_MAX;
  lock.fl_owner = owner;
  lock.fl_pid = static_cast<unsigned>(current->tgid);
  lock.fl_file = filp;
  vfs_lock_file(filp, F_SETLK, &lock, nullptr);
}

// Takes away whatever the file itself owns, in the order OFD locks, flock lock, leases. Without a
// context nothing was ever locked.
void locks_remove_file(file *filp) {
  inode *inode = file_inode(filp);
  file_lock_context *ctx = inode->i_flctx;
  if (!ctx)
    return;
  // OFD locks are owned by the file.
  locks_remove_posix(filp, filp);
  if (!list_empty(&ctx->flc_flock)) {
    file_lock fl;
    memset(&fl, 0, sizeof(fl));
    locks_init_lock_heads(&fl);
    fl.fl_owner = filp;
    fl.fl_pid = static_cast<unsigned>(current->tgid);
    fl.fl_file = filp;
    fl.fl_flags = FL_FLOCK | FL_CLOSE;
    fl.fl_type = F_UNLCK;
    fl.fl_end = OFFSET_MAX;
    if (filp->f_op->flock)
      filp->f_op->flock(filp, F_SETLKW, &fl);
    else
      flock_lock_inode(inode, &fl);
  }
  if (!list_empty(&ctx->flc_lease)) {
    LIST_HEAD(dispose);
    list_head *pos, *n;
    // The safe form of the walk is needed because lease_modify_impl moves the current lease to the
    // dispose list.
    list_for_each_safe(pos, n, &ctx->flc_lease) {
      file_lock *fl = list_entry(pos, file_lock, fl_list);
      if (filp == fl->fl_file)
        lease_modify_impl(fl, F_UNLCK, &dispose);
    }
    locks_dispose_list(&dispose);
  }
  locks_check_ctx_file_list(filp, &ctx->flc_posix, "POSIX");
  locks_check_ctx_file_list(filp, &ctx->flc_flock, "FLOCK");
  locks_check_ctx_file_list(filp, &ctx->flc_lease, "LEASE");
}

// Clears the inode's pointer after freeing. Locks still listed at this point are only logged.
void locks_free_lock_context(inode *inode) {
  file_lock_context *ctx = inode->i_flctx;
  if (unlikely(ctx)) {
    if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
      printk(KERN_WARNING "Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
             MINOR(inode->i_sb->s_dev), inode->i_ino);
      locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
      locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
      locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
    }
    kmem_cache_free(flctx_cache, ctx);
    inode->i_flctx = nullptr;
  }
}

void show_fd_locks(seq_file *f, file *filp, files_struct *files) {
  file_lock_context *ctx = file_inode(filp)->i_flctx;
  if (!ctx)
    return;
  // Numbering runs on through the three lists, so each line of one listing has its own number.
  long long id = 0;
  __show_fd_locks(f, &ctx->flc_flock, &id, filp, files);
  __show_fd_locks(f, &ctx->flc_posix, &id, filp, files);
  __show_fd_locks(f, &ctx->flc_lease, &id, filp, files);
}

ZAVIK_ASM_LINKAGE long sys_flock(unsigned int fd_nr, unsigned int cmd) {
  fd_ref f(fdget(fd_nr));
  if (!f)
    return -EBADF;
  bool can_sleep = !(cmd & LOCK_NB);
  // The no-wait bit is kept apart and removed, so the command can be compared for equality below.
  cmd &= ~static_cast<unsigned>(LOCK_NB);
  bool unlock = cmd == LOCK_UN;
  if (!unlock && !(cmd & LOCK_MAND) && !(f->f_mode & (FMODE_READ | FMODE_WRITE)))
    return -EBADF;
  int type;
  // With LOCK_MAND the access bits are kept in the type: 32 for LOCK_MAND plus 64 for LOCK_READ
  // gives 96, which still fits the 8-bit field.
  if (cmd & LOCK_MAND)
    type = static_cast<int>(cmd & LOCK_RW) | LOCK_MAND;
  else if (cmd == LOCK_SH)
    type = F_RDLCK;
  else if (cmd == LOCK_EX)
    type = F_WRLCK;
  else if (cmd == LOCK_UN)
    type = F_UNLCK;
  else
    return -EINVAL;
  file_lock *lock = locks_alloc_lock();
  if (!lock)
    return -ENOMEM;
  lock->fl_file = f.get();
  lock->fl_owner = f.get();
  lock->fl_pid = static_cast<unsigned>(current->tgid);
  lock->fl_flags = FL_FLOCK;
  lock->fl_type = static_cast<unsigned char>(type);
  lock->fl_end = OFFSET_MAX;
  if (can_sleep)
    lock->fl_flags |= FL_SLEEP;
  long error;
  if (f->f_op->flock)
    error = f->f_op->flock(f.get(), can_sleep ? F_SETLKW : F_SETLK, lock);
  else
    error = locks_lock_inode_wait(file_inode(f.get()), lock);
  // Freed whatever the outcome: flock_lock_inode lists a copy, and a request that waited has been
  // detached by now.
  locks_free_lock(lock);
  return error;
}

}  // namespace zavik
