// SysV semaphore sets. An operation list is applied to one set all at once
// or not at all; a caller that must wait sleeps in a queue of its semaphore
// (single operations) or of the whole set (lists of several), and every
// change of values retries the waiting operations. Adjustments made with
// SEM_UNDO are kept per process and set, and reversed when the process exits.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/ipc.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/jiffies.h>
#include <zavik/numa.h>
#include <zavik/nsproxy.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

// A process's undo records, shared by threads made with CLONE_SYSVSEM.
struct sysv_undo_list {
  // Counts the tasks sharing the list. The exiting task that drops the last reference reverses the
  // records and frees the list.
  atomic_t refcnt;
  list_head list_proc;  // most recently used first
};

namespace {

constexpr int SEMVMX = 32767;
constexpr int SEMAEM = SEMVMX;
constexpr int SEMMAP = 1024000000, SEMMNU = 1024000000, SEMUME = 500, SEMUSZ = 20;
constexpr short SEM_UNDO = 0x1000;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;
constexpr int SEM_STAT = 18, SEM_INFO = 19;
// Up to 64 operations, 384 bytes, are held on the caller's stack; a longer list needs an
// allocation.
constexpr unsigned SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;
constexpr unsigned USE_GLOBAL_LOCK_HYSTERESIS = 10;

// Copied byte for byte from user space, so the layout must stay at three 16-bit fields without
// padding. sem_op below 0 takes, above 0 gives, and 0 waits for the value to become 0.
struct sembuf {
  u16 sem_num;
  s16 sem_op;
  s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct sysv_sem {
  int semval;
  int sempid;
  // Single operations that change the value and have to wait. These are decrements, since an
  // increment past the maximum fails with ERANGE instead of waiting. The queue is empty while its
  // entries are merged into the set-wide one.
  list_head pending_alter;
  // Single operations waiting for the value to become 0. They are not merged into the set-wide
  // queue.
  list_head pending_const;
  // Kept per semaphore; the set's last operation time is the largest of them, see get_semotime().
  s64 sem_otime;
};

struct sysv_sem_set {
  sysv_perm sem_perm;
  s64 sem_ctime;
  list_head pending_alter;  // set-wide
  list_head pending_const;
  list_head list_id;        // undo records
  int sem_nsems;
  // Counts the waiters in both set-wide queues that have more than one operation. While it is not
  // zero, new single altering waiters must go to the set-wide queue too.
  int complex_count;        // waiting multi-semaphore operations
  // Calls left that still treat the set as a whole. sem_lock() refills it to 10 and sem_unlock()
  // counts it down once no list of several operations waits.
  unsigned use_global_lock;
  sysv_sem sems[];
};
static_assert(2 * sizeof(sysv_sem) <= mem_share::SEM_COST, "the semaphore cost the limits are scaled by");
static_assert(2 * (sizeof(sysv_sem_set) + sizeof(sysv_sem)) <= mem_share::SEM_SET_COST,
              "the set cost the limits are scaled by");

// One process's adjustments for one set. The record is on two lists, the process's and the set's,
// so either a removed set or an exiting process can find it; whichever ends first must unlink it
// from both.
struct sysv_undo {
  list_head list_proc;
  rcu_head rcu;
  sysv_undo_list *ulp;
  list_head list_id;
  // Becomes -1 when the set is removed. A caller that looked the record up earlier tests for this
  // before using it.
  int semid;
  // One adjustment per semaphore, to be added to the value at exit. Taking 1 with SEM_UNDO stores
  // +1, giving 1 stores -1.
  s16 *semadj;
  user_struct *user;  // charged with the record's size (unprivileged users), counted
  unsigned charged;
};

// Lives on the stack of the sleeping caller in sys_semtimedop(). Once that caller sees a final
// status it returns and the memory is gone, so whoever completes the operation must unlink the
// entry first and not touch it after the status is set.
struct sysv_sem_wait {
  list_head list;
  task_struct *sleeper;
  sysv_undo *undo;
  int pid;
  // -EINTR while the operation is still pending; 0 or another error once someone has finished it.
  int status;
  sembuf *sops;
  // The operation the list got stuck on at its latest try. GETNCNT and GETZCNT count a waiter from
  // a set-wide queue by this one alone.
  sembuf *blocking;
  int nsops;
  bool alter;
  // Set when an operation may name a semaphore that an earlier one in the list changes, which
  // needs the slow path of perform_atomic_semop().
  bool dupsop;
};

struct semid64_ds {
  ipc64_perm sem_perm;
  u32 sem_otime, sem_ctime, sem_nsems;
  u32 unused1, unused2;
};
static_assert(sizeof(semid64_ds) == 56);

struct semid_ds_old {
  ipc_perm_old sem_perm;
  u32 sem_otime, sem_ctime;
  u32 sem_base, sem_pending, sem_pending_last, undo;
  u16 sem_nsems, pad;
};
static_assert(sizeof(semid_ds_old) == 56);

struct seminfo {
  s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

// Falls back to the initial namespace when the task has no nsproxy, so for an exiting task the
// result depends on its nsproxy still being attached.
sysv_ns *task_ns(task_struct *tsk) {
  nsproxy *nsp = tsk->nsproxy;
  return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

sysv_sem_set *sma_of(sysv_perm *p) { return container_of(p, sysv_sem_set, sem_perm); }

void sem_rcu_free(rcu_head *head) {
  sysv_perm *p = container_of(head, sysv_perm, rcu);
  kvfree(sma_of(p));
}

// The charge is given back first, because the user and the amount are stored in the record itself.
void undo_free(sysv_undo *un) {
  uncharge_user(un->user, &user_struct::sem_undo_bytes, un->charged);
  kfree(un);
}

void undo_rcu_free(rcu_head *head) { undo_free(container_of(head, sysv_undo, rcu)); }

// ---------------------------------------------------------------- trying operations

int perform_atomic_semop_slow(sysv_sem_set *sma, sysv_sem_wait *q) {
  sembuf *sops = q->sops;
  sysv_undo *un = q->undo;
  sembuf *sop;
  int result;
  for (sop = sops; sop < sops + q->nsops; sop++) {
    sysv_sem *curr = &sma->sems[sop->sem_num];
    int sem_op = sop->sem_op;
    result = curr->semval;
    if (!sem_op && result)
      goto would_block;
    result += sem_op;
    if (result < 0)
      goto would_block;
    if (result > SEMVMX) {
      result = -ERANGE;
      goto undo;
    }
    if (sop->sem_flg & SEM_UNDO) {
      int adj = un->semadj[sop->sem_num] - sem_op;
      // The adjustment must fit in 16 signed bits, -32768 to 32767. At -32768 another +1 with
      // SEM_UNDO would give -32769 and is refused. The value has not been stored yet at this
      // point, so the rollback can start at the operation before this one.
      if (adj < -SEMAEM - 1 || adj > SEMAEM) {
        result = -ERANGE;
        goto undo;
      }
      un->semadj[sop->sem_num] = static_cast<s16>(adj);
    }
    curr->semval = result;
  }
  // The pid is recorded only after the whole list has succeeded, because the rollback does not
  // restore it.
  for (sop--; sop >= sops; sop--)
    sma->sems[sop->sem_num].sempid = q->pid;
  return 0;
would_block:
  // Must be noted before the rollback, which moves sop back to the start of the list.
  q->blocking = sop;
  result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
  // Walks back over the operations already applied, without the one that failed, and restores both
  // values and adjustments.
  for (sop--; sop >= sops; sop--) {
    sma->sems[sop->sem_num].semval -= sop->sem_op;
    if (sop->sem_flg & SEM_UNDO)
      un->semadj[sop->sem_num] = static_cast<s16>(un->semadj[sop->sem_num] + sop->sem_op);
  }
  return result;
}

// 0 when applied, 1 when the caller must wait, or a negative error.
int perform_atomic_semop(sysv_sem_set *sma, sysv_sem_wait *q) {
  if (q->dupsop)
    return perform_atomic_semop_slow(sma, q);
  sembuf *sops = q->sops;
  sysv_undo *un = q->undo;
  sembuf *sop;
  for (sop = sops; sop < sops + q->nsops; sop++) {
    sysv_sem *curr = &sma->sems[sop->sem_num];
    int sem_op = sop->sem_op;
    int result = curr->semval;
    if (!sem_op && result)
      goto would_block;
    result += sem_op;
    if (result < 0)
      goto would_block;
    if (result > SEMVMX)
      return -ERANGE;
    if (sop->sem_flg & SEM_UNDO) {
      int adj = un->semadj[sop->sem_num] - sem_op;
      if (adj < -SEMAEM - 1 || adj > SEMAEM)
        return -ERANGE;
    }
  }
  // Nothing can fail from here on, since every limit was checked against these same values in the
  // first pass.
  for (sop = sops; sop < sops + q->nsops; sop++) {
    sysv_sem *curr = &sma->sems[sop->sem_num];
    if (sop->sem_flg & SEM_UNDO)
      un->semadj[sop->sem_num] = static_cast<s16>(un->semadj[sop->sem_num] - sop->sem_op);
    curr->semval += sop->sem_op;
    curr->sempid = q->pid;
  }
  return 0;
would_block:
  q->blocking = sop;
  return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
}

// ---------------------------------------------------------------- wake-up pass

void wake_up_sem_queue_prepare(sysv_sem_wait *q, int error, wake_q_head *wake_q) {
  wake_q_add(wake_q, q->sleeper);
  q->status = error;
}

void unlink_queue(sysv_sem_set *sma, sysv_sem_wait *q) {
  list_del(&q->list);
  if (q->nsops > 1)
    sma->complex_count--;
}

// Tells whether a completed operation may let an earlier waiter in the queue go ahead. A single
// decrement in its semaphore's own queue cannot, as it only lowers the value the others wait for.
// A list may raise other semaphores, and the set-wide queue may hold lists that wait for a zero.
bool check_restart(sysv_sem_set *sma, sysv_sem_wait *q) {
  return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

// Retries the operations that wait for zero, on one semaphore or, with semnum -1, set-wide. They
// change no value, so one pass is enough. An error also ends the wait, but only a success counts
// as completed.
bool wake_const_ops(sysv_sem_set *sma, int semnum, wake_q_head *wake_q) {
  list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
  bool completed = false;
  sysv_sem_wait *q, *tmp;
  list_for_each_entry_safe(q, tmp, pending, list) {
    int error = perform_atomic_semop(sma, q);
    if (error > 0)
      continue;
    unlink_queue(sma, q);
    wake_up_sem_queue_prepare(q, error, wake_q);
    if (error == 0)
      completed = true;
  }
  return completed;
}

// With a list, looks only at the semaphores it names; a null list means that any value may have
// changed and checks them all. The set-wide queue is tried once at the end, and only if some
// semaphore is at 0, since its entries need at least one zero.
bool do_smart_wakeup_zero(sysv_sem_set *sma, sembuf *sops, int nsops, wake_q_head *wake_q) {
  bool got_zero = false, completed = false;
  if (sops) {
    for (int i = 0; i < nsops; i++) {
      int num = sops[i].sem_num;
      if (sma->sems[num].semval == 0) {
        got_zero = true;
        completed |= wake_const_ops(sma, num, wake_q);
      }
    }
  } else {
    for (int i = 0; i < sma->sem_nsems; i++) {
      if (sma->sems[i].semval == 0) {
        got_zero = true;
        completed |= wake_const_ops(sma, i, wake_q);
      }
    }
  }
  if (got_zero)
    completed |= wake_const_ops(sma, -1, wake_q);
  return completed;
}

// Retries the altering operations in queue order; a waiter that still cannot run is skipped and
// does not hold up those behind it. With a value of 2 and -3, -1, -1 waiting, the -3 stays, both
// others complete, and the pass stops at 0.
bool update_queue(sysv_sem_set *sma, int semnum, wake_q_head *wake_q) {
  list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
  bool completed = false;
again:
  sysv_sem_wait *q, *tmp;
  list_for_each_entry_safe(q, tmp, pending, list) {
    // A decrement cannot succeed on a semaphore at 0.
    if (semnum != -1 && sma->sems[semnum].semval == 0)
      break;
    int error = perform_atomic_semop(sma, q);
    if (error > 0)
      continue;
    unlink_queue(sma, q);
    bool restart = false;
    if (!error) {
      completed = true;
      // The completed operation may have brought a semaphore to 0, so the zero waiters get their
      // turn before other altering operations change the value again.
      do_smart_wakeup_zero(sma, q->sops, q->nsops, wake_q);
      // Has to be worked out before the status is set below, because q belongs to the sleeper's
      // stack.
      restart = check_restart(sma, q);
    }
    wake_up_sem_queue_prepare(q, error, wake_q);
    if (restart)
      goto again;
  }
  return completed;
}

void set_semotime(sysv_sem_set *sma, sembuf *sops) {
  sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

// Runs after values have changed and finishes all waiters that can now proceed. Zero waiters come
// first, as a later increment would take their chance away. otime says whether the caller's own
// operation already counts for the last operation time; otherwise it is set only if a waiter
// completes.
void do_smart_update(sysv_sem_set *sma, sembuf *sops, int nsops, bool otime, wake_q_head *wake_q) {
  otime |= do_smart_wakeup_zero(sma, sops, nsops, wake_q);
  // A set-wide queue in use means the semaphores' own altering queues have been merged into it, so
  // trying this one covers them too.
  if (!list_empty(&sma->pending_alter)) {
    otime |= update_queue(sma, -1, wake_q);
  } else if (!sops) {
    for (int i = 0; i < sma->sem_nsems; i++)
      otime |= update_queue(sma, i, wake_q);
  } else {
    // Only an increment can let a waiting decrement go ahead. After the list +1 on semaphore 2 and
    // -1 on semaphore 5, only the queue of semaphore 2 is tried.
    for (int i = 0; i < nsops; i++)
      if (sops[i].sem_op > 0)
        otime |= update_queue(sma, sops[i].sem_num, wake_q);
  }
  if (otime)
    set_semotime(sma, sops);
}

// All waiting single altering operations move to the set-wide queue, in
// semaphore order, when the first multi-semaphore operation waits.
void merge_queues(sysv_sem_set *sma) {
  for (int i = 0; i < sma->sem_nsems; i++)
    list_splice_tail_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

// And back to the queue of each one's semaphore when none waits any more.
void unmerge_queues(sysv_sem_set *sma) {
  if (sma->complex_count)
    return;
  sysv_sem_wait *q, *tq;
  list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
    sysv_sem *curr = &sma->sems[q->sops[0].sem_num];
    list_move_tail(&q->list, &curr->pending_alter);
  }
}

// The set's lock mode: a call takes the whole set while a multi-semaphore
// operation is about, and for ten calls after the last one; the set-wide
// queue is split back at the end of such a call once none waits.
int sem_lock(sysv_sem_set *sma, int nsops) {
  if (nsops == 1 && !sma->use_global_lock)
    return 0;
  if (nsops != 1)
    sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
  return -1;
}

void sem_unlock(sysv_sem_set *sma, int locknum) {
  if (locknum != -1)
    return;
  // Must come before the countdown: once the counter reaches 0, single operations no longer split
  // the set-wide queue, so it has to be empty of them by then.
  unmerge_queues(sma);
  if (sma->complex_count)
    return;
  if (sma->use_global_lock)
    sma->use_global_lock--;
}

// Setting values and reversing an exiting task's adjustments take the whole
// set: they may complete the last waiting multi-semaphore operation, whose
// own caller then returns without touching the set again.
void sem_unlock_all(sysv_sem_set *sma) { sem_unlock(sma, -1); }

// ---------------------------------------------------------------- sets

int newary(sysv_ns *ns, ipc_params *params) {
  int nsems = params->u.nsems;
  if (!nsems)
    return -EINVAL;
  // The limit covers the semaphores of all sets in the namespace together; used_sems is raised
  // only after the set has got its id.
  if (ns->used_sems + nsems > ns->sem_ctls[1])
    return -ENOSPC;
  unsigned long size = sizeof(sysv_sem_set) + sizeof(sysv_sem) * static_cast<unsigned long>(nsems);
  if (size > 0x7fffffffUL)
    return -ENOMEM;
  // The memory comes zeroed, so all values, pids and operation times start at 0.
  auto *sma = static_cast<sysv_sem_set *>(kvmalloc_node(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, NUMA_NO_NODE));
  if (!sma)
    return -ENOMEM;
  sma->sem_perm.mode = static_cast<u16>(params->flg & 0777);
  sma->sem_perm.key = params->key;
  for (int i = 0; i < nsems; i++) {
    INIT_LIST_HEAD(&sma->sems[i].pending_alter);
    INIT_LIST_HEAD(&sma->sems[i].pending_const);
  }
  sma->complex_count = 0;
  sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
  INIT_LIST_HEAD(&sma->pending_alter);
  INIT_LIST_HEAD(&sma->pending_const);
  INIT_LIST_HEAD(&sma->list_id);
  sma->sem_nsems = nsems;
  sma->sem_ctime = ktime_get_real_seconds();
  int id = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sem_ctls[3]);
  if (id < 0) {
    // The set has no id, so the one reference given here is dropped at once, which frees it
    // through the usual RCU callback.
    atomic_set(&sma->sem_perm.refcount, 1);
    ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
    return id;
  }
  ns->used_sems += nsems;
  return sma->sem_perm.id;
}

int sem_associate(sysv_perm *, int) { return 0; }

// Asking for fewer semaphores than the set has, or for 0, is accepted; asking for more is EINVAL.
int sem_more_checks(sysv_perm *perm, ipc_params *params) {
  return params->u.nsems > sma_of(perm)->sem_nsems ? -EINVAL : 0;
}

const sysv_ops sem_ops = {.getnew = newary, .associate = sem_associate, .more_checks = sem_more_checks};

// Removes a set: detaches the undo records, ends every wait with EIDRM, takes the id away and
// drops the reference. The wake-ups are collected first and sent after the queues are empty and
// the id is gone.
void freeary(sysv_ns *ns, sysv_perm *perm) {
  sysv_sem_set *sma = sma_of(perm);
  sysv_undo *un, *tu;
  list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
    list_del(&un->list_id);
    // A caller in sys_semtimedop() may still hold a pointer to this record. It sees the -1 and
    // gives up, and the RCU delay keeps the memory readable until then.
    un->semid = -1;
    list_del(&un->list_proc);
    call_rcu(&un->rcu, undo_rcu_free);
  }
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  sysv_sem_wait *q, *tq;
  list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
    unlink_queue(sma, q);
    wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
  }
  list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
    unlink_queue(sma, q);
    wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
  }
  for (int i = 0; i < sma->sem_nsems; i++) {
    sysv_sem *sem = &sma->sems[i];
    list_for_each_entry_safe(q, tq, &sem->pending_const, list) {
      unlink_queue(sma, q);
      wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
    }
    list_for_each_entry_safe(q, tq, &sem->pending_alter, list) {
      unlink_queue(sma, q);
      wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
    }
  }
  ipc_rmid(&sem_ids(ns), perm);
  ns->used_sems -= sma->sem_nsems;
  wake_up_q(&wake_q);
  // Comes last, because it may release the memory that sma points to. The woken sleepers do not
  // need the set: a status of EIDRM sends them straight out.
  ipc_rcu_putref(perm, sem_rcu_free);
}

s64 get_semotime(sysv_sem_set *sma) {
  s64 res = sma->sems[0].sem_otime;
  for (int i = 1; i < sma->sem_nsems; i++)
    if (sma->sems[i].sem_otime > res)
      res = sma->sems[i].sem_otime;
  return res;
}

// ---------------------------------------------------------------- undo records

int get_undo_list(sysv_undo_list **ulpp) {
  sysv_undo_list *ulp = current->sysvsem_undo;
  if (!ulp) {
    ulp = static_cast<sysv_undo_list *>(kmalloc(sizeof(*ulp), GFP_KERNEL));
    if (!ulp)
      return -ENOMEM;
    atomic_set(&ulp->refcnt, 1);
    INIT_LIST_HEAD(&ulp->list_proc);
    current->sysvsem_undo = ulp;
  }
  *ulpp = ulp;
  return 0;
}

sysv_undo *__lookup_undo(sysv_undo_list *ulp, int semid) {
  sysv_undo *un;
  list_for_each_entry(un, &ulp->list_proc, list_proc) {
    if (un->semid == semid)
      return un;
  }
  return nullptr;
}

// Moves a record that was found to the front, so a process that keeps using the same few sets
// finds them quickly.
sysv_undo *lookup_undo(sysv_undo_list *ulp, int semid) {
  sysv_undo *un = __lookup_undo(ulp, semid);
  if (un) {
    list_del(&un->list_proc);
    list_add(&un->list_proc, &ulp->list_proc);
  }
  return un;
}

// Returns the record of the current process for this set, making one if needed, or an error
// pointer. The set is only referenced during the allocation, so its state has to be looked at
// again before the new record is linked.
sysv_undo *find_alloc_undo(sysv_ns *ns, int semid) {
  sysv_undo_list *ulp;
  int error = get_undo_list(&ulp);
  if (error)
    return ERR_PTR<sysv_undo>(error);
  sysv_undo *un = lookup_undo(ulp, semid);
  if (un)
    return un;
  sysv_perm *perm = ipc_obtain_object_check(&sem_ids(ns), semid);
  if (IS_ERR(perm))
    return ERR_CAST<sysv_undo>(perm);
  sysv_sem_set *sma = sma_of(perm);
  int nsems = sma->sem_nsems;
  // Keeps the set's memory valid across the allocation. Each way out below has to drop this
  // reference.
  if (!ipc_rcu_getref(perm))
    return ERR_PTR<sysv_undo>(-EIDRM);
  auto *fresh = static_cast<sysv_undo *>(
      kmalloc(sizeof(sysv_undo) + sizeof(s16) * static_cast<size_t>(nsems), GFP_KERNEL | __GFP_ZERO));
  if (!fresh) {
    ipc_rcu_putref(perm, sem_rcu_free);
    return ERR_PTR<sysv_undo>(-ENOMEM);
  }
  // The adjustments lie directly behind the record in the same allocation, so one kfree() releases
  // both. A set of 4 semaphores adds 8 bytes.
  fresh->semadj = reinterpret_cast<s16 *>(fresh + 1);
  // An unprivileged user's records count against its bound: past it the
  // operation fails with ENOMEM.
  fresh->charged = static_cast<unsigned>(ksize(fresh));
  // The charge is the size the allocator really handed out, not the size asked for. It is stored
  // in the record so that undo_free() gives back exactly the same amount.
  if (charge_current_user(&fresh->user, &user_struct::sem_undo_bytes, fresh->charged,
                          mem_share::sem_undo_bytes(totalram_pages, PAGE_SIZE))) {
    kfree(fresh);
    ipc_rcu_putref(perm, sem_rcu_free);
    return ERR_PTR<sysv_undo>(-ENOMEM);
  }
  // The allocation may have slept: the set may be gone, or another thread
  // sharing the list may have made the record.
  if (perm->deleted) {
    undo_free(fresh);
    un = ERR_PTR<sysv_undo>(-EIDRM);
  } else if ((un = __lookup_undo(ulp, semid))) {
    undo_free(fresh);
  } else {
    fresh->semid = semid;
    fresh->ulp = ulp;
    list_add(&fresh->list_proc, &ulp->list_proc);
    list_add(&fresh->list_id, &sma->list_id);
    un = fresh;
  }
  ipc_rcu_putref(perm, sem_rcu_free);
  return un;
}

// ---------------------------------------------------------------- control

int count_semcnt_qop(sysv_sem_wait *q, int semnum, bool count_zero) {
  static bool told;
  if (!told) {
    told = true;
    printk(KERN_INFO "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                     "The task %s (%d) triggered the difference, watch for misbehavior.\n",
           current->comm, task_pid_vnr(current));
  }
  sembuf *sop = q->blocking;
  if (sop->sem_num != semnum)
    return 0;
  if (count_zero && sop->sem_op == 0)
    return 1;
  if (!count_zero && sop->sem_op < 0)
    return 1;
  return 0;
}

// Entries in the semaphore's own queue all count, as each is a single operation on it. The
// set-wide altering queue is searched for zero waiters as well, since a list that alters one
// semaphore may be blocked waiting for another to reach 0. The set-wide zero queue cannot hold
// decrements, so GETNCNT skips it.
int count_semcnt(sysv_sem_set *sma, int semnum, bool count_zero) {
  int cnt = 0;
  sysv_sem_wait *q;
  list_head *own = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
  list_for_each_entry(q, own, list) cnt++;
  list_for_each_entry(q, &sma->pending_alter, list) cnt += count_semcnt_qop(q, semnum, count_zero);
  if (count_zero)
    list_for_each_entry(q, &sma->pending_const, list) cnt += count_semcnt_qop(q, semnum, count_zero);
  return cnt;
}

long semctl_info(sysv_ns *ns, int cmd, void __user *p) {
  seminfo info = {};
  info.semmni = ns->sem_ctls[3];
  info.semmns = ns->sem_ctls[1];
  info.semmsl = ns->sem_ctls[0];
  info.semopm = ns->sem_ctls[2];
  info.semvmx = SEMVMX;
  info.semmnu = SEMMNU;
  info.semmap = SEMMAP;
  info.semume = SEMUME;
  sysv_ids *ids = &sem_ids(ns);
  down_read(&ids->rwsem);
  // SEM_INFO reuses two fields for current usage: semusz gives the number of sets and semaem the
  // number of semaphores.
  if (cmd == SEM_INFO) {
    info.semusz = ids->in_use;
    info.semaem = ns->used_sems;
  } else {
    info.semusz = SEMUSZ;
    info.semaem = SEMAEM;
  }
  int max = ipc_get_maxid(ids);
  up_read(&ids->rwsem);
  if (copy_to_user(p, &info, sizeof(info)))
    return -EFAULT;
  // The result is the highest index in use, which callers use to walk the sets with SEM_STAT. An
  // empty namespace gives 0, the same as one whose highest index is 0.
  return max < 0 ? 0 : max;
}

long semctl_stat(sysv_ns *ns, int semid, int cmd, int version, void __user *p) {
  sysv_ids *ids = &sem_ids(ns);
  semid64_ds s = {};
  down_read(&ids->rwsem);
  // SEM_STAT takes an index and returns the id of the set found there; IPC_STAT takes the id
  // itself and returns 0.
  sysv_perm *perm = cmd == SEM_STAT ? ipc_obtain_object_idr(ids, semid) : ipc_obtain_object_check(ids, semid);
  long ret = 0;
  if (IS_ERR(perm)) {
    ret = PTR_ERR(perm);
  } else if (ipcperms(ns, perm, 0444)) {
    ret = -EACCES;
  } else {
    sysv_sem_set *sma = sma_of(perm);
    kernel_to_ipc64_perm(perm, &s.sem_perm);
    s.sem_otime = static_cast<u32>(get_semotime(sma));
    s.sem_ctime = static_cast<u32>(sma->sem_ctime);
    s.sem_nsems = static_cast<u32>(sma->sem_nsems);
    ret = cmd == SEM_STAT ? perm->id : 0;
  }
  // The data is collected in s, so the copy to user space, which may sleep, runs without the
  // semaphore held.
  up_read(&ids->rwsem);
  if (ret < 0)
    return ret;
  if (version == IPC_64) {
    if (copy_to_user(p, &s, sizeof(s)))
      return -EFAULT;
  } else {
    // Zeroed so that the fields not filled in below do not carry old stack contents to user space.
    semid_ds_old out = {};
    ipc64_perm_to_ipc_perm(&s.sem_perm, &out.sem_perm);
    out.sem_otime = s.sem_otime;
    out.sem_ctime = s.sem_ctime;
    out.sem_nsems = static_cast<u16>(s.sem_nsems);
    if (copy_to_user(p, &out, sizeof(out)))
      return -EFAULT;
  }
  return ret;
}

long semctl_setval(sysv_ns *ns, int semid, int semnum, unsigned long arg) {
  int val = static_cast<int>(arg);
  if (val > SEMVMX || val < 0)
    return -ERANGE;
  sysv_perm *perm = ipc_obtain_object_check(&sem_ids(ns), semid);
  if (IS_ERR(perm))
    return PTR_ERR(perm);
  sysv_sem_set *sma = sma_of(perm);
  if (semnum < 0 || semnum >= sma->sem_nsems)
    return -EINVAL;
  if (ipcperms(ns, perm, 0222))
    return -EACCES;
  if (perm->deleted)
    return -EIDRM;
  sysv_undo *un;
  // The new value replaces all that went before, so every process's adjustment for this semaphore
  // is dropped. Otherwise a task that took 1 with SEM_UNDO earlier would add 1 to the new value
  // when it exits.
  list_for_each_entry(un, &sma->list_id, list_id) un->semadj[semnum] = 0;
  sysv_sem *curr = &sma->sems[semnum];
  curr->semval = val;
  curr->sempid = task_tgid_vnr(current);
  sma->sem_ctime = ktime_get_real_seconds();
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  // The null list makes all semaphores be checked, and otime is false because setting a value is
  // not itself a semaphore operation.
  do_smart_update(sma, nullptr, 0, false, &wake_q);
  sem_unlock_all(sma);
  wake_up_q(&wake_q);
  return 0;
}

long semctl_main(sysv_ns *ns, int semid, int semnum, int cmd, void __user *p) {
  sysv_perm *perm = ipc_obtain_object_check(&sem_ids(ns), semid);
  if (IS_ERR(perm))
    return PTR_ERR(perm);
  sysv_sem_set *sma = sma_of(perm);
  int nsems = sma->sem_nsems;
  if (ipcperms(ns, perm, cmd == SETALL ? 0222 : 0444))
    return -EACCES;
  u16 fast[SEMMSL_FAST];
  u16 *vals = fast;
  long err = 0;
  if (cmd == GETALL || cmd == SETALL) {
    // The caller's stack buffer holds 256 values. A larger set needs an allocation, which may
    // sleep, so the set is referenced meanwhile and checked for removal afterwards.
    if (nsems > SEMMSL_FAST) {
      if (!ipc_rcu_getref(perm))
        return -EIDRM;
      vals = static_cast<u16 *>(
          kvmalloc_node(sizeof(u16) * static_cast<size_t>(nsems), GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE));
      // Must be read before the reference is dropped, as perm may be freed by that.
      bool gone = perm->deleted;
      ipc_rcu_putref(perm, sem_rcu_free);
      if (!vals)
        return -ENOMEM;
      if (gone) {
        kvfree(vals);
        return -EIDRM;
      }
    }
    const unsigned long bytes = sizeof(u16) * static_cast<unsigned long>(nsems);
    if (cmd == GETALL) {
      if (perm->deleted) {
        err = -EIDRM;
      } else {
        for (int i = 0; i < nsems; i++)
          vals[i] = static_cast<u16>(sma->sems[i].semval);
        if (copy_to_user(p, vals, bytes))
          err = -EFAULT;
      }
    } else {
      // The copy may sleep: hold the set meanwhile.
      if (!ipc_rcu_getref(perm)) {
        err = -EIDRM;
      } else {
        if (copy_from_user(vals, p, bytes))
          err = -EFAULT;
        // All values are checked before the first is stored, so a bad one leaves the set
        // unchanged. A user value such as 40000 fits in the 16 bits but exceeds the maximum of
        // 32767.
        for (int i = 0; !err && i < nsems; i++)
          if (vals[i] > SEMVMX)
            err = -ERANGE;
        // Checked after the copy, during which another task may have removed the set.
        if (!err && perm->deleted)
          err = -EIDRM;
        if (!err) {
          int pid = task_tgid_vnr(current);
          for (int i = 0; i < nsems; i++) {
            sma->sems[i].semval = vals[i];
            sma->sems[i].sempid = pid;
          }
          sysv_undo *un;
          list_for_each_entry(un, &sma->list_id, list_id) {
            for (int i = 0; i < nsems; i++)
              un->semadj[i] = 0;
          }
          sma->sem_ctime = ktime_get_real_seconds();
          wake_q_head wake_q;
          wake_q_init(&wake_q);
          do_smart_update(sma, nullptr, 0, false, &wake_q);
          sem_unlock_all(sma);
          wake_up_q(&wake_q);
        }
        ipc_rcu_putref(perm, sem_rcu_free);
      }
    }
    if (vals != fast)
      kvfree(vals);
    return err;
  }
  if (semnum < 0 || semnum >= nsems)
    return -EINVAL;
  if (perm->deleted)
    return -EIDRM;
  sysv_sem *curr = &sma->sems[semnum];
  switch (cmd) {
    case GETVAL:
      return curr->semval;
    case GETPID:
      return curr->sempid;
    case GETNCNT:
      return count_semcnt(sma, semnum, false);
    case GETZCNT:
      return count_semcnt(sma, semnum, true);
  }
  return -EINVAL;
}

// Handles IPC_SET and IPC_RMID. The user's data is read before the semaphore is taken for writing,
// so a page fault does not hold up other users of the ids.
long semctl_down(sysv_ns *ns, int semid, int cmd, int version, void __user *p) {
  semid64_ds s = {};
  if (cmd == IPC_SET) {
    if (version == IPC_64) {
      if (copy_from_user(&s, p, sizeof(s)))
        return -EFAULT;
    } else {
      semid_ds_old old;
      if (copy_from_user(&old, p, sizeof(old)))
        return -EFAULT;
      // Only owner, group and mode are taken over; the other fields of the old layout are ignored.
      s.sem_perm.uid = old.sem_perm.uid;
      s.sem_perm.gid = old.sem_perm.gid;
      s.sem_perm.mode = old.sem_perm.mode;
    }
  }
  sysv_ids *ids = &sem_ids(ns);
  down_write(&ids->rwsem);
  long err = 0;
  sysv_perm *perm = ipcctl_pre_down_nolock(ns, ids, semid, cmd, &s.sem_perm, 0);
  if (IS_ERR(perm)) {
    err = PTR_ERR(perm);
  } else if (cmd == IPC_RMID) {
    freeary(ns, perm);
  } else if (!(err = ipc_update_perm(&s.sem_perm, perm))) {
    sma_of(perm)->sem_ctime = ktime_get_real_seconds();
  }
  up_write(&ids->rwsem);
  return err;
}

}  // namespace

// ---------------------------------------------------------------- calls

long sys_semget(int key, int nsems, int semflg) {
  sysv_ns *ns = task_ns(current);
  if (nsems < 0 || nsems > ns->sem_ctls[0])
    return -EINVAL;
  ipc_params params = {.key = key, .flg = semflg, .u = {}};
  params.u.nsems = nsems;
  return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

long sys_semtimedop(int semid, void __user *tsops, unsigned nsops, const void __user *timeout) {
  sysv_ns *ns = task_ns(current);
  if (nsops < 1 || semid < 0)
    return -EINVAL;
  if (nsops > static_cast<unsigned>(ns->sem_ctls[2]))
    return -E2BIG;
  // The per-call limit is a sysctl: keep the list's size from wrapping.
  if (nsops > 0x7fffffffu / sizeof(sembuf))
    return -ENOMEM;
  sembuf fast_sops[SEMOPM_FAST];
  sembuf *sops = fast_sops;
  if (nsops > SEMOPM_FAST) {
    sops = static_cast<sembuf *>(kvmalloc_node(sizeof(sembuf) * nsops, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE));
    if (!sops)
      return -ENOMEM;
  }
  long error;
  long jiffies_left = 0;
  int max = 0;
  // alter is true if any operation changes a value; it selects the permission asked for and the
  // queue to wait in.
  bool undos = false, alter = false, dupsop = false;
  u32 dup = 0;
  sysv_undo *un = nullptr;
  sysv_sem_set *sma;
  sysv_perm *perm;
  sysv_sem_wait queue;
  int locknum = 0;
  wake_q_head wake_q;
  wake_q_init(&wake_q);

  if (copy_from_user(sops, tsops, sizeof(sembuf) * nsops)) {
    error = -EFAULT;
    goto out_free;
  }
  if (timeout) {
    timespec64 ts;
    if (get_timespec64(&ts, static_cast<const timespec __user *>(timeout))) {
      error = -EFAULT;
      goto out_free;
    }
    if (ts.tv_sec < 0 || !timespec64_valid(ts)) {
      error = -EINVAL;
      goto out_free;
    }
    jiffies_left = static_cast<long>(timespec64_to_jiffies(&ts));
  }
  for (sembuf *sop = sops; sop < sops + nsops; sop++) {
    // One bit stands for every 32nd semaphore, so 1 and 33 share a bit. Such a false match merely
    // selects the slow path, which gives the same result.
    u32 mask = 1u << (sop->sem_num % 32);
    if (sop->sem_num >= max)
      max = sop->sem_num;
    if (sop->sem_flg & SEM_UNDO)
      undos = true;
    // Only an earlier altering operation sets the bit. The list 0, +1 on one semaphore is no
    // duplicate, as the wait for zero is checked before anything changes, while +1, 0 is one and
    // needs the slow path.
    if (dup & mask)
      dupsop = true;
    if (sop->sem_op != 0) {
      alter = true;
      dup |= mask;
    }
  }
  // Done before the set is looked up for the operation, because making a record may sleep and a
  // set found earlier could be removed meanwhile.
  if (undos) {
    un = find_alloc_undo(ns, semid);
    if (IS_ERR(un)) {
      error = PTR_ERR(un);
      goto out_free;
    }
  }
  perm = ipc_obtain_object_check(&sem_ids(ns), semid);
  if (IS_ERR(perm)) {
    error = PTR_ERR(perm);
    goto out_free;
  }
  sma = sma_of(perm);
  // max is the highest semaphore number in the list, so this one test covers every index used
  // later.
  if (max >= sma->sem_nsems) {
    error = -EFBIG;
    goto out_free;
  }
  if (ipcperms(ns, perm, alter ? 0222 : 0444)) {
    error = -EACCES;
    goto out_free;
  }
  locknum = sem_lock(sma, static_cast<int>(nsops));
  // The second test catches a record whose set was removed after it was looked up.
  if (perm->deleted || (un && un->semid == -1)) {
    error = -EIDRM;
    goto out_unlock;
  }
  queue.sops = sops;
  queue.nsops = static_cast<int>(nsops);
  queue.undo = un;
  queue.pid = task_tgid_vnr(current);
  queue.alter = alter;
  queue.dupsop = dupsop;
  queue.blocking = nullptr;

  // Most of the work ends here if the list can be applied at once. A result of 1 means nothing was
  // changed and the caller has to wait.
  error = perform_atomic_semop(sma, &queue);
  if (error == 0) {
    if (alter)
      do_smart_update(sma, sops, static_cast<int>(nsops), true, &wake_q);
    else
      set_semotime(sma, sops);
    goto out_unlock;
  }
  if (error < 0)
    goto out_unlock;

  // Wait.
  if (nsops == 1) {
    sysv_sem *curr = &sma->sems[sops->sem_num];
    // While a list of several operations waits, single altering ones join the set-wide queue
    // behind it, so that all altering waiters are kept in one order.
    if (alter)
      list_add_tail(&queue.list, sma->complex_count ? &sma->pending_alter : &curr->pending_alter);
    else
      list_add_tail(&queue.list, &curr->pending_const);
  } else {
    // Has to run before the count goes up, since a count of 0 is what marks this as the first
    // waiting list.
    if (!sma->complex_count)
      merge_queues(sma);
    list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
    sma->complex_count++;
  }
  do {
    // Set anew before each sleep, along with the task state, so that a wake-up that did not finish
    // the operation can be told apart from one that did.
    queue.status = -EINTR;
    queue.sleeper = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    if (timeout)
      jiffies_left = schedule_timeout(jiffies_left);
    else
      schedule();
    // Whoever completed or cancelled the operation left its status; the
    // set may be gone by then.
    error = queue.status;
    if (error != -EINTR)
      goto out_free;
    if (perm->deleted)
      goto out_free;
    // The time has run out with the operation still pending. If neither this nor a signal ended
    // the sleep, the loop goes back to waiting with the remaining time.
    if (timeout && jiffies_left == 0)
      error = -EAGAIN;
  } while (error == -EINTR && !signal_pending(current));
  // Reached only on a timeout or a signal, with the entry still queued. It lies on this stack, so
  // it must leave the queue before the function returns.
  unlink_queue(sma, &queue);

out_unlock:
  sem_unlock(sma, locknum);
  wake_up_q(&wake_q);
out_free:
  if (sops != fast_sops)
    kvfree(sops);
  return error;
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg) {
  if (semid < 0)
    return -EINVAL;
  // Takes cmd by address and yields the layout version that the stat and set commands use for the
  // user's structure.
  int version = ipc_parse_version(&cmd);
  sysv_ns *ns = task_ns(current);
  void __user *p = reinterpret_cast<void __user *>(arg);
  switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
      return semctl_info(ns, cmd, p);
    case IPC_STAT:
    case SEM_STAT:
      return semctl_stat(ns, semid, cmd, version, p);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
      return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
      return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
      return semctl_down(ns, semid, cmd, version, p);
    default:
      return -EINVAL;
  }
}

// With CLONE_SYSVSEM the list is created now if the parent has none, so that records made later by
// either task are shared. Otherwise the child starts without one and does not inherit the parent's
// adjustments.
int copy_semundo(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_SYSVSEM) {
    sysv_undo_list *ulp;
    int error = get_undo_list(&ulp);
    if (error)
      return error;
    atomic_add(1, &ulp->refcnt);
    tsk->sysvsem_undo = ulp;
  } else {
    tsk->sysvsem_undo = nullptr;
  }
  return 0;
}

void exit_sem(task_struct *tsk) {
  sysv_undo_list *ulp = tsk->sysvsem_undo;
  if (!ulp)
    return;
  tsk->sysvsem_undo = nullptr;
  // While other tasks share the list nothing is reversed; the last one to exit does it for all.
  if (!atomic_dec_and_test(&ulp->refcnt))
    return;
  sysv_ns *ns = task_ns(tsk);
  while (!list_empty(&ulp->list_proc)) {
    sysv_undo *un = list_first_entry(&ulp->list_proc, sysv_undo, list_proc);
    int semid = un->semid;
    sysv_perm *perm = semid == -1 ? ERR_PTR<sysv_perm>(-EINVAL) : ipc_obtain_object_check(&sem_ids(ns), semid);
    if (IS_ERR(perm) || perm->deleted) {
      // Its set is gone: nothing to reverse.
      list_del(&un->list_proc);
      call_rcu(&un->rcu, undo_rcu_free);
      continue;
    }
    sysv_sem_set *sma = sma_of(perm);
    // The record leaves both lists before the values change, so nothing can reach it through them
    // any more.
    list_del(&un->list_id);
    list_del(&un->list_proc);
    int pid = task_tgid_vnr(tsk);
    for (int i = 0; i < sma->sem_nsems; i++) {
      sysv_sem *sem = &sma->sems[i];
      if (un->semadj[i]) {
        int v = sem->semval + un->semadj[i];
        // The sum is clamped to the valid range instead of failing. If this process gave 5 and
        // others have left only 2, 2 - 5 = -3 becomes 0.
        sem->semval = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
        sem->sempid = pid;
      }
    }
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    // The raised values may let waiters on any semaphore proceed, and the reversal counts as an
    // operation for the last operation time.
    do_smart_update(sma, nullptr, 0, true, &wake_q);
    sem_unlock_all(sma);
    wake_up_q(&wake_q);
    call_rcu(&un->rcu, undo_rcu_free);
  }
  kfree(ulp);
}

// The four limits are, in order, semaphores per set, semaphores in the namespace, operations per
// call and number of sets. The second and fourth are scaled by the machine's memory.
int sem_init_ns(sysv_ns *ns) {
  ns->sem_ctls[0] = 32000;
  ns->sem_ctls[1] = static_cast<int>(mem_share::semmns(totalram_pages, PAGE_SIZE));
  ns->sem_ctls[2] = 500;
  ns->sem_ctls[3] = static_cast<int>(mem_share::semmni(totalram_pages, PAGE_SIZE));
  ns->used_sems = 0;
  ipc_init_ids(&sem_ids(ns));
  return 0;
}

}  // namespace zavik
