// Workqueues: worker pools and their kworker threads with concurrency
// management (a pool keeps just enough workers runnable), the manager that
// creates workers, the idle reaper, rescuers for memory-reclaim queues, and
// the queueing, flushing and cancelling of work items.
//
// All pool state, pool_workqueue counters and state words change with
// interrupts masked: items are queued from interrupt handlers and timers.
#include <asm/page.h>
#include <zavik/bitmap.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jhash.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/kthread.h>
#include <zavik/moduleparam.h>
#include <zavik/mutex.h>
#include <zavik/percpu.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

// Pool flags.
constexpr unsigned POOL_MANAGER_ACTIVE = 1;
// Marks a pool that is not tied to a processor. init_worker_pool sets it and workqueue_init clears
// it for the per-processor pools. A worker attached while it is set gets WORKER_UNBOUND and stays
// out of nr_running, so in such a pool the count stays at zero and insert_work tries to wake an
// idle worker for each item.
constexpr unsigned POOL_DISASSOCIATED = 4;

// Worker flags; PREP, CPU_INTENSIVE, UNBOUND and REBOUND keep a worker out of
// nr_running.
constexpr unsigned WORKER_DIE = 2;
constexpr unsigned WORKER_IDLE = 4;
constexpr unsigned WORKER_PREP = 8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_REBOUND = 0x100;
// The group counts as one state: worker_set_flags and worker_clr_flags touch nr_running only when
// the worker goes from none of these bits to some, or back. A worker holding PREP and
// CPU_INTENSIVE that loses CPU_INTENSIVE is still uncounted.
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;

// In jiffies, 300 seconds, measured from last_active; idle_worker_timeout retires a surplus worker
// no earlier than this.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
// In jiffies: worker creation gets two ticks before pool_mayday_timeout first looks for stuck
// items. After that the timer repeats every tenth of a second.
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WORKER_DESC_LEN = 24;
constexpr int WQ_NAME_LEN = 24;
constexpr unsigned BUSY_WORKER_HASH_ORDER = 6;
constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int WORK_OFFQ_POOL_MAX = 0x7fffffe;

}  // namespace

struct worker;
struct pool_workqueue;
namespace {
void put_pwq(pool_workqueue *pwq);
}  // namespace

// One set of workers serving one worklist, which mixes items of the workqueues that share the
// pool. The workers list and detach_completion are guarded by attach_mutex, as attaching may
// sleep. The reference count and hash link of an unbound pool are guarded by wq_pool_mutex.
struct worker_pool {
  int cpu;
  int node;
  int id;
  unsigned int flags;
  // The jiffies value when a worker last took an item from the worklist, or when the list last
  // stopped being empty. show_pool prints its age as the "hung" time.
  unsigned long watchdog_ts;
  list_head worklist;
  int nr_workers;
  int nr_idle;
  list_head idle_list;
  timer_list idle_timer;
  timer_list mayday_timer;
  hlist_head busy_hash[1u << BUSY_WORKER_HASH_ORDER];
  worker *manager;
  mutex attach_mutex;
  list_head workers;
  // Null except while put_unbound_pool waits for the remaining workers; the last one to detach
  // signals it.
  completion *detach_completion;
  ida worker_ida;
  workqueue_attrs *attrs;
  hlist_node hash_node;
  int refcnt;
  // Workers that are executing and counted, that is, with no WORKER_NOT_RUNNING bit. Zero with a
  // filled worklist means that nobody is making progress and an idle worker should be woken.
  int nr_running;
  rcu_head rcu;
};

struct worker {
  // A worker is idle or busy, not both, so the two links share storage. worker_leave_idle must
  // unlink entry before process_one_work links hentry over it.
  union {
    list_head entry;    // idle: in the pool's idle_list
    hlist_node hentry;  // busy: in the pool's busy_hash
  };
  work_struct *current_work;
  work_func_t current_func;
  pool_workqueue *current_pwq;
  bool desc_valid;
  // Items that this worker in particular must run, in order: linked series, second runs of the
  // item it is executing, and flush barriers.
  list_head scheduled;
  task_struct *task;
  worker_pool *pool;
  list_head node;
  unsigned long last_active;
  unsigned int flags;
  int id;
  char desc[WORKER_DESC_LEN];
  // The workqueue a rescuer belongs to; null in ordinary workers, which is how
  // current_is_workqueue_rescuer tells them apart.
  workqueue *rescue_wq;
};

// 256-aligned so that its address leaves the state word's flag bits free.
struct alignas(1u << WORK_STRUCT_FLAG_BITS) pool_workqueue {
  // The tie between one workqueue and one pool. It carries the workqueue's own limits and flush
  // state, while the pool may serve many workqueues.
  worker_pool *pool;
  workqueue *wq;
  int work_color;
  int flush_color;
  // One base reference from init_pwq, one for each item or barrier inserted, and one while the
  // entry is on the maydays list. Changed with interrupts masked.
  int refcnt;
  int nr_in_flight[WORK_NR_COLORS];
  // Items on the pool's worklist or being executed that count against max_active. Items above the
  // limit wait on delayed_works and are not counted here, though nr_in_flight does include them.
  int nr_active;
  int max_active;
  list_head delayed_works;
  list_head pwqs_node;
  list_head mayday_node;
  work_struct unbound_release_work;
  rcu_head rcu;
};

// A flush_workqueue caller waiting for its colour.
struct wq_flusher {
  list_head list;
  int flush_color;
  completion done;
};

// The flush state rests on two colours. New items get work_color, flush_color is the oldest colour
// not yet finished, and the two are equal when no flush is under way.
struct workqueue {
  list_head pwqs;
  list_head list;
  mutex mutex;
  int work_color;
  int flush_color;
  // Pool_workqueues that still hold items of the colour being flushed, plus one while
  // flush_workqueue_prep_pwqs walks the list. Whoever brings it to zero completes first_flusher.
  atomic_t nr_pwqs_to_flush;
  wq_flusher *first_flusher;
  list_head flusher_queue;
  // Flushers that found every colour taken. They have no colour of their own until the first
  // flusher frees one and gives it to the whole list.
  list_head flusher_overflow;
  list_head maydays;
  worker *rescuer;
  int nr_drainers;
  // The limit asked for by the user of the workqueue; pwq_adjust_max_active copies it to the
  // pool_workqueues.
  int saved_max_active;
  workqueue_attrs *unbound_attrs;
  // Used by unbound workqueues. It points at the same pool_workqueue as numa_pwq_tbl[0], and each
  // of the two pointers owns a reference.
  pool_workqueue *dfl_pwq;
  struct wq_device *wq_dev;  // its device on the "workqueue" bus (WQ_SYSFS)
  char name[WQ_NAME_LEN];
  rcu_head rcu;
  unsigned int flags;
  pool_workqueue *cpu_pwqs;
  pool_workqueue *numa_pwq_tbl[1];
};

workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

namespace {

worker_pool cpu_worker_pools[NR_STD_WORKER_POOLS];
DEFINE_IDR(worker_pool_idr);
hlist_head unbound_pool_hash[1u << BUSY_WORKER_HASH_ORDER];
LIST_HEAD(workqueues);
DEFINE_MUTEX(wq_pool_mutex);
DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);
// Set at the end of workqueue_init. Until then items can be queued but no worker exists to run
// them, so new unbound pools get no worker and a flush refuses to wait.
bool wq_online;
cpumask wq_unbound_cpumask;
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
kmem_cache *pwq_cache;

int workqueue_sysfs_register(workqueue *wq);
void workqueue_sysfs_unregister(workqueue *wq);

}  // namespace

// The parameters workqueue.debug_force_rr_cpu, .power_efficient and
// .disable_numa live in the built-in parameter table (kernel/params.cpp).

namespace {

// ---- State words ---------------------------------------------------------------

inline unsigned hash_ptr_bucket(const void *ptr) {
  // Multiplicative hashing: the top six bits of the 32-bit product are kept, so the shift by 26
  // gives a bucket from 0 to 63.
  return (static_cast<u32>(reinterpret_cast<unsigned long>(ptr)) * 0x61C88647u) >> (32 - BUSY_WORKER_HASH_ORDER);
}

inline int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
inline int get_work_color(const work_struct *work) {
  return static_cast<int>((work->data >> WORK_STRUCT_COLOR_SHIFT) & 0xf);
}
inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// Replaces the whole state word. The caller must own the pending bit and pass it again in flags,
// or the item would become free for others to queue.
inline void set_work_data(work_struct *work, unsigned long data, unsigned long flags) {
  WARN_ON_ONCE(!work_pending(work));
  work->data = data | flags;
}

// While an item is queued its word holds the pool_workqueue's address. The alignment of that type
// keeps the low bits zero, so flags and colour can be stored in them.
inline void set_work_pwq(work_struct *work, pool_workqueue *pwq, unsigned long extra_flags) {
  set_work_data(work, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

inline void set_work_pool_and_keep_pending(work_struct *work, int pool_id) {
  set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

// Off the queue with the pending bit cleared: the item may be queued again.
inline void set_work_pool_and_clear_pending(work_struct *work, int pool_id) {
  // The fences order the clearing against the memory accesses around it. Whoever queues the item
  // again sees what was written before the clear. Whoever finds the bit still set, and so does not
  // queue, can rely on the coming run seeing its data.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  work->data = static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline void clear_work_data(work_struct *work) {
  // The last step of a cancel. One store replaces the word and so ends both the pending and the
  // canceling state; the fence keeps the cancel's earlier work ahead of it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  work->data = WORK_STRUCT_NO_POOL;
}

inline pool_workqueue *get_work_pwq(const work_struct *work) {
  unsigned long data = work->data;
  if (data & WORK_STRUCT_PWQ)
    return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
  return nullptr;
}

// The state word has two forms. With the PWQ bit it holds a pool_workqueue address, and the pool
// comes from there. Without it the high bits hold the id of the pool the item last belonged to,
// which the idr turns into a pointer. The result is null for an item with no pool, or when the id
// is no longer registered.
worker_pool *get_work_pool(const work_struct *work) {
  unsigned long data = work->data;
  if (data & WORK_STRUCT_PWQ)
    return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
  unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
  if (pool_id == WORK_OFFQ_POOL_NONE)
    return nullptr;
  return static_cast<worker_pool *>(idr_find(&worker_pool_idr, static_cast<int>(pool_id)));
}

inline int get_work_pool_id(const work_struct *work) {
  unsigned long data = work->data;
  if (data & WORK_STRUCT_PWQ)
    return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
  return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

// The canceling mark has a meaning only in the form of the word that holds a pool id, so the PWQ
// bit is tested first.
inline bool work_is_canceling(const work_struct *work) {
  unsigned long data = work->data;
  return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// Test-and-set of the pending bit; the caller has interrupts masked.
inline bool test_and_set_pending(work_struct *work) {
  // Returns the old bit: false means that the caller has just become the owner of the item and
  // must queue or release it.
  return __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST) & WORK_STRUCT_PENDING;
}

// ---- Concurrency management ----------------------------------------------------

inline bool __need_more_worker(const worker_pool *pool) { return !pool->nr_running; }
inline bool need_more_worker(const worker_pool *pool) {
  return !list_empty(&pool->worklist) && __need_more_worker(pool);
}
inline bool may_start_working(const worker_pool *pool) { return pool->nr_idle; }
// The calling worker is itself the one that may be counted, so it goes on at 1 and stops at 2,
// when another worker is also runnable. In an unbound pool the count stays 0 and the worker
// continues until the list is empty.
inline bool keep_working(const worker_pool *pool) {
  return !list_empty(&pool->worklist) && pool->nr_running <= 1;
}
inline bool need_to_create_worker(const worker_pool *pool) {
  return need_more_worker(pool) && !may_start_working(pool);
}

bool too_many_workers(const worker_pool *pool) {
  bool managing = pool->flags & POOL_MANAGER_ACTIVE;
  int nr_idle = pool->nr_idle + managing;  // the manager counts as idle
  int nr_busy = pool->nr_workers - nr_idle;
  // Two idle workers are always tolerated; beyond them, one idle worker is allowed for about four
  // busy ones. With 10 workers and 4 idle, (4 - 2) * 4 = 8 is at least the 6 busy, so there are
  // too many. With 3 idle, 4 is less than 7 and they stay.
  return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

worker *first_idle_worker(worker_pool *pool) {
  if (list_empty(&pool->idle_list))
    return nullptr;
  // Workers enter the list at its head, so this is the one that went idle last. The longest idle
  // gather at the tail, where idle_worker_timeout looks for them.
  return list_first_entry(&pool->idle_list, worker, entry);
}

void wake_up_worker(worker_pool *pool) {
  if (worker *w = first_idle_worker(pool))
    wake_up_process(w->task);
}

worker *current_wq_worker() {
  task_struct *task = current;
  // In an interrupt handler current is merely the task that was interrupted, so its worker record
  // says nothing about who is calling.
  if (in_interrupt() || !(task->flags & PF_WQ_WORKER))
    return nullptr;
  return static_cast<worker *>(kthread_data(task));
}

// Only the worker itself changes its flags.
void worker_set_flags(worker *w, unsigned flags) {
  WARN_ON_ONCE(w->task != current);
  // Only the first bit of the group takes the worker out of the count; a second one would
  // otherwise count it out twice.
  if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
    w->pool->nr_running--;
  w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned flags) {
  WARN_ON_ONCE(w->task != current);
  unsigned oflags = w->flags;
  w->flags &= ~flags;
  // Counts the worker again only if it was out before and no other bit of the group is left after
  // the clearing.
  if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
    w->pool->nr_running++;
}

}  // namespace

// Counterpart of wq_worker_sleeping. Both take the task to be a worker without checking, so the
// caller must have made sure of that.
void wq_worker_waking_up(task_struct *task, int cpu) {
  auto *w = static_cast<worker *>(kthread_data(task));
  if (!(w->flags & WORKER_NOT_RUNNING)) {
    WARN_ON_ONCE(w->pool->cpu != cpu);
    w->pool->nr_running++;
  }
}

// Takes a blocking worker out of the count. When it was the last one running and items are
// waiting, an idle worker's task is handed back to the caller instead of being woken here. With
// nr_running going from 1 to 0 and two items on the list, the most recently idle worker is
// returned.
task_struct *wq_worker_sleeping(task_struct *task) {
  auto *w = static_cast<worker *>(kthread_data(task));
  if (w->flags & WORKER_NOT_RUNNING)
    return nullptr;
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(pool->cpu != 0))
    return nullptr;
  if (--pool->nr_running == 0 && !list_empty(&pool->worklist)) {
    if (worker *to_wakeup = first_idle_worker(pool))
      return to_wakeup->task;
  }
  return nullptr;
}

namespace {

// ---- Workers -------------------------------------------------------------------

void worker_enter_idle(worker *w) {
  worker_pool *pool = w->pool;
  // Two unlinked states are accepted: entry pointing at itself after list_del_init, and both words
  // of the union null after hlist_del_init. list_empty alone would take the second one for a
  // linked entry.
  if (WARN_ON_ONCE(w->flags & WORKER_IDLE) ||
      WARN_ON_ONCE(!list_empty(&w->entry) && (w->hentry.next || w->hentry.pprev)))
    return;
  // Set directly, as create_worker calls this for a thread other than the current one, which
  // worker_set_flags would warn about. WORKER_IDLE is not in the uncounted group, so nr_running
  // needs no change.
  w->flags |= WORKER_IDLE;
  pool->nr_idle++;
  w->last_active = jiffies;
  list_add(&w->entry, &pool->idle_list);
  // A timer already pending is left alone: when it fires, idle_worker_timeout works out the next
  // expiry itself.
  if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
    mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle && pool->nr_running);
}

void worker_leave_idle(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE)))
    return;
  worker_clr_flags(w, WORKER_IDLE);
  pool->nr_idle--;
  list_del_init(&w->entry);
}

worker *alloc_worker() {
  auto *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
  if (w) {
    INIT_LIST_HEAD(&w->entry);
    INIT_LIST_HEAD(&w->scheduled);
    INIT_LIST_HEAD(&w->node);
    // PREP keeps a new worker out of nr_running until worker_thread is ready to work. A rescuer
    // keeps the bit for its whole life and so is not counted in the pools it helps.
    w->flags = WORKER_PREP;
  }
  return w;
}

void worker_attach_to_pool(worker *w, worker_pool *pool) {
  // Reading the pool's flag and joining the list form one step under this mutex.
  // workqueue_online_cpu and unbind_workers_fn hold it too while changing flags, so a worker
  // cannot slip in with the wrong binding.
  mutex_guard guard(&pool->attach_mutex);
  if (pool->flags & POOL_DISASSOCIATED)
    w->flags |= WORKER_UNBOUND;
  list_add_tail(&w->node, &pool->workers);
}

void worker_detach_from_pool(worker *w, worker_pool *pool) {
  completion *detach_completion = nullptr;
  {
    mutex_guard guard(&pool->attach_mutex);
    list_del(&w->node);
    // The pointer is picked up under the mutex but signalled after it is released, because the
    // waiter goes on to dispose of the pool that contains the mutex.
    if (list_empty(&pool->workers))
      detach_completion = pool->detach_completion;
  }
  w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
  if (detach_completion)
    complete(detach_completion);
}

int worker_thread(void *arg);
int rescuer_thread(void *arg);

// Adds one idle worker to the pool. It may sleep, so interrupts must be enabled. Returns null when
// the id, the record or the thread cannot be had, after giving back whatever was already taken.
worker *create_worker(worker_pool *pool) {
  int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
  if (id < 0)
    return nullptr;
  worker *w = alloc_worker();
  if (!w) {
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
    return nullptr;
  }
  w->pool = pool;
  w->id = id;

  char id_buf[16];
  // Typical names are "kworker/0:1" for worker 1 of processor 0, "kworker/0:1H" in the pool with
  // negative nice, and "kworker/u5:2" for worker 2 of the unbound pool with id 5.
  if (pool->cpu >= 0)
    snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
  else
    snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
  w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
  if (IS_ERR(w->task)) {
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
    kfree(w);
    return nullptr;
  }
  set_user_nice(w->task, pool->attrs->nice);
  kthread_bind_mask(w->task, &pool->attrs->cpumask);
  worker_attach_to_pool(w, pool);

  // The new thread starts by calling worker_leave_idle, so it must be counted and on the idle list
  // before it is woken.
  irq_save_guard guard;
  w->pool->nr_workers++;
  worker_enter_idle(w);
  wake_up_process(w->task);
  return w;
}

// Interrupts masked.
void destroy_worker(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE)))
    return;
  pool->nr_workers--;
  pool->nr_idle--;
  list_del_init(&w->entry);
  w->flags |= WORKER_DIE;
  wake_up_process(w->task);
}

void idle_worker_timeout(unsigned long data) {
  auto *pool = reinterpret_cast<worker_pool *>(data);
  while (too_many_workers(pool)) {
    // The tail holds the worker that has been idle longest. If even that one has time left, the
    // timer is moved to its expiry and the scan stops.
    worker *w = list_last_entry(&pool->idle_list, worker, entry);
    unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->idle_timer, expires);
      break;
    }
    destroy_worker(w);
  }
}

void send_mayday(work_struct *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  workqueue *wq = pwq->wq;
  if (!wq->rescuer)
    return;
  // One entry per pool_workqueue is enough however many of its items are stuck. The reference
  // taken here keeps the entry alive until the rescuer drops it.
  if (list_empty(&pwq->mayday_node)) {
    pwq->refcnt++;
    list_add_tail(&pwq->mayday_node, &wq->maydays);
    wake_up_process(wq->rescuer->task);
  }
}

void pool_mayday_timeout(unsigned long data) {
  auto *pool = reinterpret_cast<worker_pool *>(data);
  {
    irq_save_guard guard;
    // While the manager waits for memory, the items on the list may be the very ones that would
    // free some. Each is referred to its workqueue's rescuer, and send_mayday passes over
    // workqueues without one.
    if (need_to_create_worker(pool)) {
      work_struct *work;
      list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
  }
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// The manager's worker creation; entered and left with interrupts masked.
void maybe_create_worker(worker_pool *pool) {
restart:
  // Creating a worker allocates and sleeps, so interrupts must be on. The manager flag keeps other
  // workers of the pool out of this role meanwhile.
  local_irq_enable();
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
  for (;;) {
    // A failed attempt is repeated after a pause of one second, unless a worker went idle or the
    // list was dealt with in the meantime.
    if (create_worker(pool) || !need_to_create_worker(pool))
      break;
    schedule_timeout_interruptible(static_cast<long>(CREATE_COOLDOWN));
    if (!need_to_create_worker(pool))
      break;
  }
  // Waits for a running handler, so it is done before interrupts are masked again. The pool may
  // have changed up to that point, which is why the need is tested once more below.
  del_timer_sync(&pool->mayday_timer);
  local_irq_disable();
  if (need_to_create_worker(pool))
    goto restart;
}

// Takes the manager role if free and makes sure a worker can start; true
// when it managed (the pool state may have changed meanwhile).
bool manage_workers(worker *w) {
  worker_pool *pool = w->pool;
  // One manager per pool. The worker that is turned away gets false and goes on to execute items,
  // even though no idle worker is left behind it.
  if (pool->flags & POOL_MANAGER_ACTIVE)
    return false;
  pool->flags |= POOL_MANAGER_ACTIVE;
  pool->manager = w;
  maybe_create_worker(pool);
  pool->manager = nullptr;
  pool->flags &= ~POOL_MANAGER_ACTIVE;
  wake_up_all(&wq_manager_wait);
  return true;
}

worker *find_worker_executing_work(worker_pool *pool, work_struct *work) {
  hlist_node *n;
  for (n = pool->busy_hash[hash_ptr_bucket(work)].first; n; n = n->next) {
    worker *w = container_of(n, worker, hentry);
    // The address alone does not identify an item: a work function may free its item, and the
    // memory may be reused for another while the function still runs. Comparing the function as
    // well rules out most such mix-ups.
    if (w->current_work == work && w->current_func == work->func)
      return w;
  }
  return nullptr;
}

// Moves work and the items linked behind it to head; *nextp continues a walk.
void move_linked_works(work_struct *work, list_head *head, work_struct **nextp) {
  work_struct *n;
  for (;;) {
    // The successor is fetched before the move rewrites the links. With A and B marked LINKED and
    // followed by C and D, the items A, B and C move in order and *nextp becomes D.
    n = list_next_entry(work, entry);
    list_move_tail(&work->entry, head);
    if (!(work->data & WORK_STRUCT_LINKED))
      break;
    work = n;
  }
  if (nextp)
    *nextp = n;
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color);

// Runs one item; entered and left with interrupts masked, which are enabled around the function
// itself. The caller must have taken the worker off the idle list.
void process_one_work(worker *w, work_struct *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  worker_pool *pool = w->pool;
  bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != 0);

  // An item must not run on two workers at once. If another worker of the pool is executing it,
  // this run joins that worker's scheduled list and follows when the current one ends.
  if (worker *collision = find_worker_executing_work(pool, work)) {
    move_linked_works(work, &collision->scheduled, nullptr);
    return;
  }

  hlist_add_head(&w->hentry, &pool->busy_hash[hash_ptr_bucket(work)]);
  w->current_work = work;
  // The function, the pool_workqueue and the colour are saved because the work function may free
  // the item, after which it must not be read. The colour is also lost when the state word is
  // rewritten below.
  w->current_func = work->func;
  w->current_pwq = pwq;
  int work_color = get_work_color(work);
  list_del_init(&work->entry);

  if (cpu_intensive)
    worker_set_flags(w, WORKER_CPU_INTENSIVE);
  // Starts the next worker when this one does not count as running, as for a CPU-intensive item or
  // in an unbound pool. Otherwise the remaining items wait until this worker blocks or finishes.
  if (need_more_worker(pool))
    wake_up_worker(pool);

  // The pending bit is cleared before the call, so the function and others can queue the item
  // again while it runs. The pool id stays in the word, which lets a later queueing or flush find
  // this worker.
  set_work_pool_and_clear_pending(work, pool->id);
  local_irq_enable();
  w->current_func(work);
  if (unlikely(preempt_count())) {
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
           preempt_count(), current->pid, reinterpret_cast<void *>(w->current_func));
    dump_stack();
  }
  // Gives other tasks a turn, as an item that keeps requeueing itself could otherwise hold the
  // processor from one run to the next.
  cond_resched();
  local_irq_disable();

  if (cpu_intensive)
    worker_clr_flags(w, WORKER_CPU_INTENSIVE);
  hlist_del_init(&w->hentry);
  w->current_work = nullptr;
  w->current_func = nullptr;
  w->current_pwq = nullptr;
  w->desc_valid = false;
  // Comes last because it may drop the final reference to the pool_workqueue.
  pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(worker *w) {
  // The head is read afresh on each turn: interrupts are enabled while an item runs, and barriers
  // or repeated runs may be added to the list meanwhile.
  while (!list_empty(&w->scheduled)) {
    work_struct *work = list_first_entry(&w->scheduled, work_struct, entry);
    process_one_work(w, work);
  }
}

// The life of a worker: leave the idle list, make sure another idle worker remains, run items
// while the pool needs it, go idle and sleep. Pool state is examined with interrupts masked, so
// after a step that enables them the conditions are tested again.
int worker_thread(void *arg) {
  auto *w = static_cast<worker *>(arg);
  worker_pool *pool = w->pool;
  current->flags |= PF_WQ_WORKER;
woke_up:
  local_irq_disable();
  // destroy_worker has already removed this worker from the counts and the idle list. What remains
  // is to return the id, leave the pool and free the record, in that order, because the first two
  // still use it.
  if (unlikely(w->flags & WORKER_DIE)) {
    local_irq_enable();
    WARN_ON_ONCE(!list_empty(&w->entry));
    current->flags &= ~PF_WQ_WORKER;
    strlcpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(w->id));
    worker_detach_from_pool(w, pool);
    kfree(w);
    return 0;
  }
  worker_leave_idle(w);
recheck:
  // Another worker may have taken the items between the wake-up and this point.
  if (!need_more_worker(pool))
    goto sleep;
  // Before working, the pool should have an idle worker in reserve to take over if this one
  // blocks. Managing enables interrupts for a while, so the need for a worker is judged again
  // afterwards.
  if (unlikely(!may_start_working(pool)) && manage_workers(w))
    goto recheck;

  WARN_ON_ONCE(!list_empty(&w->scheduled));
  // From here the worker counts in nr_running, unless it is unbound, and further items queued to
  // the pool wake nobody else.
  worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
  do {
    work_struct *work = list_first_entry(&pool->worklist, work_struct, entry);
    pool->watchdog_ts = jiffies;
    if (likely(!(work->data & WORK_STRUCT_LINKED))) {
      process_one_work(w, work);
      if (unlikely(!list_empty(&w->scheduled)))
        process_scheduled_works(w);
    } else {
      // A linked item has barriers behind it that must run right after it on the same worker, so
      // the whole series moves to the private list first.
      move_linked_works(work, &w->scheduled, nullptr);
      process_scheduled_works(w);
    }
  } while (keep_working(pool));
  worker_set_flags(w, WORKER_PREP);
sleep:
  worker_enter_idle(w);
  // The worker is on the idle list and its state is set before interrupts are enabled. A wake-up
  // arriving just before schedule makes the task runnable again, so it is not lost.
  __set_current_state(TASK_IDLE);
  local_irq_enable();
  schedule();
  goto woke_up;
}

// Serves a WQ_MEM_RECLAIM workqueue when its pools cannot get new workers. Its thread exists from
// the start and needs no memory at that moment. For each pool_workqueue on the maydays list it
// joins the pool, runs that workqueue's items and leaves again.
int rescuer_thread(void *arg) {
  auto *rescuer = static_cast<worker *>(arg);
  workqueue *wq = rescuer->rescue_wq;
  current->flags |= PF_WQ_WORKER;
  for (;;) {
    set_current_state(TASK_IDLE);
    // Read before the maydays are handled, so requests already queued when the stop was asked for
    // are served before the thread returns.
    bool should_stop = kthread_should_stop();
    local_irq_disable();
    while (!list_empty(&wq->maydays)) {
      pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
      worker_pool *pool = pwq->pool;
      __set_current_state(TASK_RUNNING);
      // Taken off first, so a new mayday can be recorded while this one is being handled. The
      // reference that came with it is dropped by put_pwq further down.
      list_del_init(&pwq->mayday_node);
      local_irq_enable();
      worker_attach_to_pool(rescuer, pool);
      local_irq_disable();
      rescuer->pool = pool;
      WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
      work_struct *work, *n;
      bool first = true;
      list_for_each_entry_safe(work, n, &pool->worklist, entry) {
        // Items of other workqueues stay where they are; the rescuer is reserved for its own.
        // Passing &n lets the walk continue behind a linked series that has just been moved away.
        if (get_work_pwq(work) == pwq) {
          if (first)
            pool->watchdog_ts = jiffies;
          move_linked_works(work, &rescuer->scheduled, &n);
        }
        first = false;
      }
      if (!list_empty(&rescuer->scheduled)) {
        process_scheduled_works(rescuer);
        // The batch may have queued more items while the pool is still short of workers. The entry
        // goes to the back of the list with a reference of its own, so other pools get their turn.
        // A null wq->rescuer means that the workqueue is being destroyed.
        if (need_to_create_worker(pool) && wq->rescuer && list_empty(&pwq->mayday_node)) {
          pwq->refcnt++;
          list_add_tail(&pwq->mayday_node, &wq->maydays);
        }
      }
      put_pwq(pwq);
      // The rescuer is not counted in nr_running, so items left on the list have to be handed to a
      // regular worker before it leaves.
      if (need_more_worker(pool))
        wake_up_worker(pool);
      rescuer->pool = nullptr;
      local_irq_enable();
      worker_detach_from_pool(rescuer, pool);
      local_irq_disable();
    }
    local_irq_enable();
    if (should_stop) {
      __set_current_state(TASK_RUNNING);
      current->flags &= ~PF_WQ_WORKER;
      return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
  }
}

}  // namespace

work_struct *current_work() {
  worker *w = current_wq_worker();
  return w ? w->current_work : nullptr;
}

bool current_is_workqueue_rescuer() {
  worker *w = current_wq_worker();
  // Tells whether the caller runs on a rescuer, which draws on a thread that had been set aside.
  // It is false in interrupt context.
  return w && w->rescue_wq;
}

void set_worker_desc(const char *fmt, ...) {
  worker *w = current_wq_worker();
  if (!w)
    return;
  va_list args;
  va_start(args, fmt);
  // Longer text is cut to fit desc. The description belongs to the current item; process_one_work
  // marks it invalid when the item ends.
  vsnprintf(w->desc, sizeof(w->desc), fmt, args);
  va_end(args);
  w->desc_valid = true;
}

void print_worker_info(const char *log_lvl, task_struct *task) {
  if (!(task->flags & PF_WQ_WORKER))
    return;
  // The task may be anywhere and its records freed: every field comes
  // through the fault-tolerant read, a fault leaving it empty.
  worker *w = static_cast<worker *>(kthread_probe_data(task));
  if (!w)
    return;
  work_func_t fn = nullptr;
  pool_workqueue *pwq = nullptr;
  workqueue *wq = nullptr;
  bool desc_valid = false;
  char name[WQ_NAME_LEN] = {};
  char desc[WORKER_DESC_LEN] = {};
  if (probe_kernel_read(&fn, &w->current_func, sizeof(fn)))
    fn = nullptr;
  if (probe_kernel_read(&pwq, &w->current_pwq, sizeof(pwq)))
    pwq = nullptr;
  if (pwq && probe_kernel_read(&wq, &pwq->wq, sizeof(wq)))
    wq = nullptr;
  // The last byte stays the terminator; a fault leaves the text empty.
  if (wq && probe_kernel_read(name, wq->name, sizeof(name) - 1))
    name[0] = '\0';
  if (!probe_kernel_read(&desc_valid, &w->desc_valid, sizeof(desc_valid)) && desc_valid &&
      probe_kernel_read(desc, w->desc, sizeof(desc) - 1))
    desc[0] = '\0';
  if (fn || name[0] || desc[0]) {
    printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void *>(fn));
    if (desc[0])
      pr_cont(" (%s)", desc);
    pr_cont("\n");
  }
}

// ---- Queueing ------------------------------------------------------------------

namespace {

void pwq_unbound_release_workfn(work_struct *work);

void get_pwq(pool_workqueue *pwq) {
  // A reference may only be added to one that already exists; at zero the release may be under
  // way.
  WARN_ON_ONCE(pwq->refcnt <= 0);
  pwq->refcnt++;
}

// Interrupts masked.
void put_pwq(pool_workqueue *pwq) {
  // A per-processor pool_workqueue keeps its base reference, so reaching zero is expected for
  // unbound ones alone.
  if (--pwq->refcnt)
    return;
  if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
    return;
  // The release takes mutexes: it runs from "events".
  queue_work_on(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq) {
  if (pwq) {
    irq_save_guard guard;
    put_pwq(pwq);
  }
}

void pwq_activate_delayed_work(work_struct *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  if (list_empty(&pwq->pool->worklist))
    pwq->pool->watchdog_ts = jiffies;
  move_linked_works(work, &pwq->pool->worklist, nullptr);
  // Items linked behind the first are flush barriers, inserted without the DELAYED bit and outside
  // the limit. That is why one bit is cleared and one activation counted for the whole series.
  work->data &= ~WORK_STRUCT_DELAYED;
  pwq->nr_active++;
}

void pwq_activate_first_delayed(pool_workqueue *pwq) {
  pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_struct, entry));
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color) {
  // Barriers carry WORK_NO_COLOR: they were not counted when inserted, so they just drop their
  // reference.
  if (color != WORK_NO_COLOR) {
    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    // The finished item has freed a place under max_active. With a limit of 2 and three items
    // queued, the third moves to the worklist when the first one ends.
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
      pwq_activate_first_delayed(pwq);
    // The last item of the colour being flushed takes this pool_workqueue out of the flush. The
    // last pool_workqueue to leave wakes the first flusher.
    if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
      pwq->flush_color = -1;
      if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
        complete(&pwq->wq->first_flusher->done);
    }
  }
  put_pwq(pwq);
}

void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned long extra_flags) {
  worker_pool *pool = pwq->pool;
  set_work_pwq(work, pwq, extra_flags);
  // Inserts in front of head. Given a list's own head this means the end of the list; given an
  // entry, the place just before it, which insert_wq_barrier uses.
  list_add_tail(&work->entry, head);
  get_pwq(pwq);
  // Orders the insertion before the read of nr_running. Either a worker about to sleep sees the
  // new item, or this side sees the count at zero and wakes one.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__need_more_worker(pool))
    wake_up_worker(pool);
}

// Chained queueing: the running worker executes an item of the same workqueue.
bool is_chained_work(workqueue *wq) {
  worker *w = current_wq_worker();
  return w && w->current_pwq->wq == wq;
}

void __queue_work(int cpu, workqueue *wq, work_struct *work) {
  (void)cpu;
  WARN_ON_ONCE(!irqs_disabled());
  // During a drain, only items queued by the workqueue's own running items are accepted; others
  // are dropped with a warning. Without that limit the drain might not come to an end.
  if (unlikely(wq->flags & WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
    return;
  pool_workqueue *pwq;
retry:
  if (!(wq->flags & WQ_UNBOUND)) {
    pwq = wq->cpu_pwqs;
  } else {
    if (unlikely(wq_debug_force_rr_cpu)) {
      static bool printed;
      if (!printed) {
        printed = true;
        pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
      }
    }
    pwq = wq->numa_pwq_tbl[0];
  }

  // A second run of an item that still runs elsewhere goes to that pool.
  worker_pool *last_pool = get_work_pool(work);
  // The last pool may still be executing the item, and another pool's worker would not notice
  // that. Queueing to the same pool leads to the collision test in process_one_work, which keeps
  // the item from running twice at once.
  if (last_pool && last_pool != pwq->pool) {
    worker *w = find_worker_executing_work(last_pool, work);
    if (w && w->current_pwq->wq == wq)
      pwq = w->current_pwq;
  }

  // An unbound pool_workqueue may have been replaced and released just after it was read; the
  // table is then read again for its successor.
  if (unlikely(!pwq->refcnt)) {
    if (wq->flags & WQ_UNBOUND)
      goto retry;
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, 0);
  }

  if (WARN_ON(!list_empty(&work->entry)))
    return;

  // The item is charged to the current colour whether it becomes active or has to wait, so a flush
  // also covers items held back by the limit.
  pwq->nr_in_flight[pwq->work_color]++;
  unsigned long work_flags = static_cast<unsigned long>(work_color_to_flags(pwq->work_color));
  list_head *worklist;
  // With max_active 1, a first item goes to the pool's worklist and a second to delayed_works,
  // marked DELAYED, until pwq_dec_nr_in_flight activates it.
  if (likely(pwq->nr_active < pwq->max_active)) {
    pwq->nr_active++;
    worklist = &pwq->pool->worklist;
    if (list_empty(worklist))
      pwq->pool->watchdog_ts = jiffies;
  } else {
    work_flags |= WORK_STRUCT_DELAYED;
    worklist = &pwq->delayed_works;
  }
  insert_work(pwq, work, worklist, work_flags);
}

void __queue_delayed_work(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  timer_list *timer = &dwork->timer;
  work_struct *work = &dwork->work;
  WARN_ON_ONCE(!wq);
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != reinterpret_cast<unsigned long>(dwork));
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->entry));
  // Without a delay the timer is skipped, so the item is on a queue before this returns.
  if (!delay) {
    __queue_work(cpu, wq, &dwork->work);
    return;
  }
  // Remembered for delayed_work_timer_fn and flush_delayed_work, which queue the item later and
  // have nothing else to tell them where it goes.
  dwork->wq = wq;
  dwork->cpu = cpu;
  timer->expires = jiffies + delay;
  if (unlikely(cpu != WORK_CPU_UNBOUND))
    add_timer_on(timer, cpu);
  else
    add_timer(timer);
}

}  // namespace

bool queue_work_on(int cpu, workqueue *wq, work_struct *work) {
  irq_save_guard guard;
  // Taking the pending bit decides who may queue the item. If it is already pending the call
  // changes nothing and returns false, as the run still to come serves both requests.
  if (test_and_set_pending(work))
    return false;
  __queue_work(cpu, wq, work);
  return true;
}

void delayed_work_timer_fn(unsigned long data) {
  auto *dwork = reinterpret_cast<delayed_work *>(data);
  // The pending bit was set when the timer was armed and has been held since, so it is not tested
  // again here.
  __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  irq_save_guard guard;
  // The pending bit also covers the time the timer is running. A second call does not change the
  // delay; mod_delayed_work_on does that.
  if (test_and_set_pending(&dwork->work))
    return false;
  __queue_delayed_work(cpu, wq, dwork, delay);
  return true;
}

namespace {

// 1: a pending item grabbed; 0: an idle item claimed; -EAGAIN: in transit,
// try again; -ENOENT: a waiting cancel owns it. On 0 and 1 interrupts stay
// masked with the previous state in *flags.
int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags) {
  local_irq_save(*flags);
  if (is_dwork) {
    delayed_work *dwork = to_delayed_work(work);
    // The item was still waiting for its timer. With the timer removed, the pending bit it held
    // now belongs to the caller.
    if (likely(del_timer(&dwork->timer)))
      return 1;
  }
  if (!test_and_set_pending(work))
    return 0;
  worker_pool *pool = get_work_pool(work);
  if (pool) {
    pool_workqueue *pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
      // Accounting below removes one active item, so a delayed one has to be activated first. This
      // also carries barriers linked behind it to the worklist, where they can still run after the
      // item itself is taken out.
      if (work->data & WORK_STRUCT_DELAYED)
        pwq_activate_delayed_work(work);
      list_del_init(&work->entry);
      // Reads the colour from the state word, which the next call overwrites, so these two must
      // keep their order.
      pwq_dec_nr_in_flight(pwq, get_work_color(work));
      set_work_pool_and_keep_pending(work, pool->id);
      return 1;
    }
  }
  // The bit is set but the item is on no queue: whoever holds it is between two steps. Interrupts
  // are restored before the caller retries so that the holder can go on.
  local_irq_restore(*flags);
  if (work_is_canceling(work))
    return -ENOENT;
  return -EAGAIN;
}

}  // namespace

bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (unlikely(ret == -EAGAIN));
  // Both 0 and 1 mean that the caller owns the item, so it is queued with the new delay either
  // way. The value tells whether it had been pending.
  if (likely(ret >= 0)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  // A waiting cancel owns the item: nothing was queued, and the result is
  // still true (callers cannot tell this from a requeue).
  return ret;
}

// ---- Flushing ------------------------------------------------------------------

namespace {

// Lives on the stack of the flushing task. That task leaves its function once done is completed,
// so the barrier must not be touched after that.
struct wq_barrier {
  work_struct work;
  completion done;
  task_struct *task;
};

void wq_barrier_func(work_struct *work) { complete(&container_of(work, wq_barrier, work)->done); }

void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_struct *target, worker *w) {
  INIT_WORK(&barr->work, wq_barrier_func);
  // The barrier does not come through queue_work_on, so the pending bit that set_work_data checks
  // for is set by hand.
  barr->work.data |= WORK_STRUCT_PENDING;
  init_completion(&barr->done);
  barr->task = current;
  list_head *head;
  unsigned long linked = 0;
  if (w) {
    // The target is running: the barrier goes to the front of that worker's scheduled list and
    // runs as soon as the current item ends.
    head = w->scheduled.next;
  } else {
    unsigned long *bits = &target->data;
    // The target is still queued: the barrier goes directly behind it and LINKED ties the two
    // together. If the target already had a barrier B1, the new one takes over the LINKED bit,
    // giving target, new barrier, B1 in one series.
    head = target->entry.next;
    linked = *bits & WORK_STRUCT_LINKED;
    *bits |= WORK_STRUCT_LINKED;
  }
  insert_work(pwq, &barr->work, head, static_cast<unsigned long>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

const char *wq_name_of(const workqueue *wq) { return wq ? wq->name : ""; }

// Warns when a task that may be needed to free memory waits for a workqueue without a rescuer.
// Such a wait could last until memory is available, which may in turn depend on the waiting task.
void check_flush_dependency(workqueue *target_wq, work_struct *target_work) {
  if (target_wq->flags & WQ_MEM_RECLAIM)
    return;
  void *target_func = target_work ? reinterpret_cast<void *>(target_work->func) : nullptr;
  worker *w = current_wq_worker();
  WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf",
            current->pid, current->comm, target_wq->name, target_func);
  WARN_ONCE(w && ((w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQ_LEGACY)) == WQ_MEM_RECLAIM),
            "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
            wq_name_of(w ? w->current_pwq->wq : nullptr), w ? reinterpret_cast<void *>(w->current_func) : nullptr,
            target_wq->name, target_func);
}

// Places a barrier behind the item's current instance and returns true if there is something to
// wait for. An item that is neither queued nor running gives false. Masked interrupts keep it from
// changing state between the look-up and the insertion.
bool start_flush_work(work_struct *work, wq_barrier *barr) {
  irq_save_guard guard;
  worker_pool *pool = get_work_pool(work);
  if (!pool)
    return false;
  pool_workqueue *pwq = get_work_pwq(work);
  worker *w = nullptr;
  if (pwq) {
    if (unlikely(pwq->pool != pool))
      return false;
  } else {
    w = find_worker_executing_work(pool, work);
    if (!w)
      return false;
    pwq = w->current_pwq;
  }
  check_flush_dependency(pwq->wq, work);
  insert_wq_barrier(pwq, barr, work, w);
  return true;
}

// The pool_workqueues take part in a flush of flush_color and/or move on to
// work_color; true when some still hold items of flush_color.
bool flush_workqueue_prep_pwqs(workqueue *wq, int flush_color, int work_color) {
  bool wait = false;
  if (flush_color >= 0) {
    WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
    // Starts at 1 so that it cannot reach zero during the walk. Two busy pool_workqueues raise it
    // to 3 and the final decrement leaves 2 for them to drop. With none busy that decrement
    // completes the first flusher at once.
    atomic_set(&wq->nr_pwqs_to_flush, 1);
  }
  pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
    irq_save_guard guard;
    if (flush_color >= 0) {
      WARN_ON_ONCE(pwq->flush_color != -1);
      if (pwq->nr_in_flight[flush_color]) {
        pwq->flush_color = flush_color;
        atomic_inc(&wq->nr_pwqs_to_flush);
        wait = true;
      }
    }
    if (work_color >= 0) {
      // Colours advance one step at a time; a skipped colour would break the order in which
      // flushers are released.
      WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
      pwq->work_color = work_color;
    }
  }
  if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
    complete(&wq->first_flusher->done);
  return wait;
}

}  // namespace

// Waits for the queued or running instance found at the time of the call. The result says whether
// there was one to wait for; a later queueing is not covered.
bool flush_work(work_struct *work) {
  if (WARN_ON(!wq_online))
    return false;
  wq_barrier barr;
  if (start_flush_work(work, &barr)) {
    wait_for_completion(&barr.done);
    return true;
  }
  return false;
}

bool flush_delayed_work(delayed_work *dwork) {
  {
    irq_save_guard guard;
    // An item still waiting for its timer is queued at once, as otherwise the flush would find
    // nothing to wait for.
    if (del_timer(&dwork->timer))
      __queue_work(dwork->cpu, dwork->wq, &dwork->work);
  }
  return flush_work(&dwork->work);
}

void flush_workqueue(workqueue *wq) {
  if (WARN_ON(!wq_online))
    return;
  wq_flusher this_flusher = {LIST_HEAD_INIT(this_flusher.list), -1, {}};
  init_completion(&this_flusher.done);

  {
    mutex_guard guard(&wq->mutex);
    // With both colours at 3, a flusher takes 3 and work_color becomes 4. Items queued from now on
    // carry 4, so the flush does not wait for them. If the next colour is the one still being
    // flushed, none is free.
    int next_color = work_next_color(wq->work_color);
    if (next_color != wq->flush_color) {
      // A colour is free: this flusher takes the current one.
      WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
      this_flusher.flush_color = wq->work_color;
      wq->work_color = next_color;
      if (!wq->first_flusher) {
        WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
        wq->first_flusher = &this_flusher;
        if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
          // Nothing of this colour was in flight: flush_color catches up with work_color and the
          // workqueue is at rest again.
          wq->flush_color = next_color;
          wq->first_flusher = nullptr;
          return;
        }
      } else {
        WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
        // Another flush is in progress. This one starts a new colour for later items, but its own
        // turn comes when flush_color has advanced to it.
        list_add_tail(&this_flusher.list, &wq->flusher_queue);
        flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
      }
    } else {
      // Every colour is in use: wait for one.
      list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    check_flush_dependency(wq, nullptr);
  }

  wait_for_completion(&this_flusher.done);

  // Only the first flusher goes on: it completes the flushers whose colour
  // is done and hands the role to the next.
  if (wq->first_flusher != &this_flusher)
    return;
  mutex_guard guard(&wq->mutex);
  // Tested again under the mutex, because the role may have passed on between the first look and
  // the lock.
  if (wq->first_flusher != &this_flusher)
    return;
  wq->first_flusher = nullptr;
  WARN_ON_ONCE(!list_empty(&this_flusher.list));
  WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

  for (;;) {
    wq_flusher *next, *tmp;
    list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
      // The queue is in colour order, so the first flusher with another colour ends the walk.
      // Several can share one colour if they came from the overflow list.
      if (next->flush_color != wq->flush_color)
        break;
      list_del_init(&next->list);
      complete(&next->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
    wq->flush_color = work_next_color(wq->flush_color);

    if (!list_empty(&wq->flusher_overflow)) {
      // Advancing flush_color has just freed a colour. The overflowed flushers share the current
      // work_color, and items queued later get the next one.
      list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
      wq->work_color = work_next_color(wq->work_color);
      list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
    if (list_empty(&wq->flusher_queue)) {
      WARN_ON_ONCE(wq->flush_color != wq->work_color);
      break;
    }
    WARN_ON_ONCE(wq->flush_color == wq->work_color);
    WARN_ON_ONCE(wq->flush_color != list_first_entry(&wq->flusher_queue, wq_flusher, list)->flush_color);
    next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
    list_del_init(&next->list);
    wq->first_flusher = next;
    // True means that the next flusher really has to wait and takes over this loop when it wakes.
    // Otherwise the call has already completed it, so it returns without a role and this loop
    // moves on to the following colour.
    if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
      break;
    wq->first_flusher = nullptr;
  }
}

void drain_workqueue(workqueue *wq) {
  unsigned int flush_cnt = 0;
  {
    mutex_guard guard(&wq->mutex);
    // Counted, so that several drains may overlap: the first sets the flag and the last one to
    // finish clears it.
    if (!wq->nr_drainers++)
      wq->flags |= WQ_DRAINING;
  }
  // Flush until a pass under the mutex finds every pool_workqueue drained;
  // the mutex is dropped before each new flush.
  for (;;) {
    // One flush may not be enough, as running items can queue further items of the same workqueue
    // during a drain.
    flush_workqueue(wq);
    mutex_guard guard(&wq->mutex);
    bool all_drained = true;
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      bool drained;
      {
        irq_save_guard irqs;
        drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
      }
      if (drained)
        continue;
      ++flush_cnt;
      // Warns at the 10th unsuccessful pass, then at 100, 200 and so on up to 1000, and is silent
      // after that while the loop continues.
      if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
        pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
      all_drained = false;
      break;
    }
    if (all_drained) {
      if (!--wq->nr_drainers)
        wq->flags &= ~WQ_DRAINING;
      return;
    }
  }
}

// ---- Cancelling ----------------------------------------------------------------

namespace {

struct cwt_wait {
  wait_queue_entry wait;
  work_struct *work;
};

int cwt_wakefn(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  auto *cwait = container_of(wait, cwt_wait, wait);
  // cancel_waitq is shared by the cancels of all items, and the key names the item that was
  // released. Returning 0 for another item leaves that waiter asleep and does not use up the
  // single exclusive wake-up.
  if (cwait->work != key)
    return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

bool __cancel_work(work_struct *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (unlikely(ret < 0))
    return false;
  // The pool id is kept while the pending bit is dropped. The function may still be running, and a
  // later flush or queueing needs the id to find it.
  set_work_pool_and_clear_pending(work, get_work_pool_id(work));
  local_irq_restore(flags);
  return ret;
}

// Takes the item, waits until its function has ended, and frees the item for use again. The result
// says whether it was pending. The function may requeue itself without harm, because the pending
// bit is held throughout.
bool __cancel_work_timer(work_struct *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    if (unlikely(ret == -ENOENT)) {
      // Another task cancels the same item: wait for it to finish.
      cwt_wait cwait;
      init_wait_entry(&cwait.wait, WQ_FLAG_EXCLUSIVE);
      cwait.wait.func = cwt_wakefn;
      cwait.work = work;
      prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
      // The task is on the wait queue before this test. If the other cancel ends in between, the
      // test fails or the wake-up makes the task runnable, so it does not sleep on.
      if (work_is_canceling(work))
        schedule();
      finish_wait(&cancel_waitq, &cwait.wait);
    }
  } while (unlikely(ret < 0));

  // Holding the pending bit makes every attempt to queue the item return false during the flush.
  // The canceling mark tells other cancels to sleep instead of retrying in a loop.
  set_work_data(work, (static_cast<unsigned long>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_CANCELING,
                WORK_STRUCT_PENDING);
  local_irq_restore(flags);
  if (wq_online)
    flush_work(work);
  clear_work_data(work);
  // Orders the release of the item before the look at the wait queue. Either the waiter is seen
  // here, or it finds the canceling mark gone before going to sleep.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (waitqueue_active(&cancel_waitq))
    __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
  return ret;
}

}  // namespace

bool cancel_work(work_struct *work) { return __cancel_work(work, false); }
bool cancel_delayed_work(delayed_work *dwork) { return __cancel_work(&dwork->work, true); }
bool cancel_work_sync(work_struct *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

// Returns 0 when fn has already run and 1 when it was scheduled. In the second case ew must stay
// valid until fn has it, as the item is stored inside.
int execute_in_process_context(work_func_t fn, execute_work *ew) {
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  schedule_work(&ew->work);
  return 1;
}

int schedule_on_each_cpu(work_func_t func) {
  auto *work = static_cast<work_struct *>(__alloc_percpu(sizeof(work_struct), alignof(work_struct)));
  if (!work)
    return -ENOMEM;
  INIT_WORK(work, func);
  queue_work_on(0, system_wq, work);
  // Waits for the function to finish, so the item can be freed on the next line and the caller can
  // rely on the work being done.
  flush_work(work);
  free_percpu(work);
  return 0;
}

bool workqueue_congested(int, workqueue *wq) {
  pool_workqueue *pwq = (wq->flags & WQ_UNBOUND) ? wq->numa_pwq_tbl[0] : wq->cpu_pwqs;
  // Congested means that items are being held back by max_active. It is a momentary view taken
  // without masking interrupts, good as a hint.
  return !list_empty(&pwq->delayed_works);
}

// Both bits can be set together, since the pending bit is cleared before the function starts and
// the item may be queued again during its run. The answer may be out of date as soon as interrupts
// are enabled.
unsigned int work_busy(work_struct *work) {
  unsigned int ret = 0;
  if (work_pending(work))
    ret |= WORK_BUSY_PENDING;
  irq_save_guard guard;
  worker_pool *pool = get_work_pool(work);
  if (pool && find_worker_executing_work(pool, work))
    ret |= WORK_BUSY_RUNNING;
  return ret;
}

// ---- Pools, pool_workqueues and workqueues --------------------------------------

namespace {

int init_worker_pool(worker_pool *pool) {
  // Defaults for an unbound pool; workqueue_init_early overwrites processor, node and id for the
  // per-processor ones. The memory must be zeroed beforehand, because flags and counts are not
  // reset here.
  pool->cpu = -1;
  pool->node = -1;
  pool->id = -1;
  pool->flags |= POOL_DISASSOCIATED;
  pool->watchdog_ts = jiffies;
  INIT_LIST_HEAD(&pool->worklist);
  INIT_LIST_HEAD(&pool->idle_list);
  for (hlist_head &h : pool->busy_hash)
    INIT_HLIST_HEAD(&h);
  setup_timer(&pool->idle_timer, idle_worker_timeout, reinterpret_cast<unsigned long>(pool), TIMER_DEFERRABLE);
  setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));
  mutex_init(&pool->attach_mutex);
  INIT_LIST_HEAD(&pool->workers);
  ida_init(&pool->worker_ida);
  INIT_HLIST_NODE(&pool->hash_node);
  pool->refcnt = 1;
  pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
  return pool->attrs ? 0 : -ENOMEM;
}

int worker_pool_assign_id(worker_pool *pool) {
  // The upper end of idr_alloc is exclusive, hence the + 1. The range keeps the id within the bits
  // the state word has for it.
  int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_MAX + 1, GFP_KERNEL);
  if (ret >= 0) {
    pool->id = ret;
    return 0;
  }
  return ret;
}

u32 wqattrs_hash(const workqueue_attrs *attrs) {
  // Must cover the same fields as wqattrs_equal, or equal attributes could fall into different
  // buckets and a pool would be created twice. no_numa is in neither and does not separate pools.
  u32 words[2] = {static_cast<u32>(attrs->nice), static_cast<u32>(attrs->cpumask.bits[0])};
  return jhash2(words, 2, 0);
}

bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b) {
  return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0];
}

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from) {
  to->nice = from->nice;
  to->cpumask = from->cpumask;
  to->no_numa = from->no_numa;
}

void rcu_free_pool(rcu_head *rcu) {
  worker_pool *pool = container_of(rcu, worker_pool, rcu);
  ida_destroy(&pool->worker_ida);
  free_workqueue_attrs(pool->attrs);
  kfree(pool);
}

// wq_pool_mutex held.
void put_unbound_pool(worker_pool *pool) {
  if (--pool->refcnt)
    return;
  if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
    return;
  // get_unbound_pool also comes here with a pool that got no id or was not hashed yet, so both
  // removals must cope with that.
  if (pool->id >= 0)
    idr_remove(&worker_pool_idr, pool->id);
  hlist_del_init(&pool->hash_node);

  // Keep the manager role for good, then let every idle worker go.
  local_irq_disable();
  wait_event(wq_manager_wait, !(pool->flags & POOL_MANAGER_ACTIVE));
  local_irq_disable();
  pool->flags |= POOL_MANAGER_ACTIVE;
  while (worker *w = first_idle_worker(pool))
    destroy_worker(w);
  WARN_ON(pool->nr_workers || pool->nr_idle);
  local_irq_enable();

  completion detach_completion;
  init_completion(&detach_completion);
  {
    mutex_guard guard(&pool->attach_mutex);
    // The completion is published only while workers remain attached; with none left nobody would
    // signal it. Workers told to exit leave the list on their own time.
    if (!list_empty(&pool->workers))
      pool->detach_completion = &detach_completion;
  }
  if (pool->detach_completion)
    wait_for_completion(pool->detach_completion);

  del_timer_sync(&pool->idle_timer);
  del_timer_sync(&pool->mayday_timer);
  // Readers may still hold the pointer from an idr look-up, so the memory is released after a
  // grace period, once the timers have stopped.
  call_rcu(&pool->rcu, rcu_free_pool);
}

// Workqueues with equal nice value and processor mask share one pool. An existing pool gains a
// reference; a new one is hashed only when it is complete. wq_pool_mutex must be held for the
// look-up and the insertion to be one step.
worker_pool *get_unbound_pool(const workqueue_attrs *attrs) {
  u32 hash = wqattrs_hash(attrs);
  unsigned bucket = (hash * 0x61C88647u) >> (32 - BUSY_WORKER_HASH_ORDER);
  for (hlist_node *n = unbound_pool_hash[bucket].first; n; n = n->next) {
    worker_pool *pool = container_of(n, worker_pool, hash_node);
    if (wqattrs_equal(pool->attrs, attrs)) {
      pool->refcnt++;
      return pool;
    }
  }
  auto *pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
  if (!pool || init_worker_pool(pool) < 0) {
    if (pool) {
      free_workqueue_attrs(pool->attrs);
      kfree(pool);
    }
    return nullptr;
  }
  copy_workqueue_attrs(pool->attrs, attrs);
  pool->node = -1;
  pool->attrs->no_numa = false;
  // Before workqueue_init no thread is created; that function later gives each hashed pool its
  // first worker.
  if (worker_pool_assign_id(pool) < 0 || (wq_online && !create_worker(pool))) {
    put_unbound_pool(pool);
    return nullptr;
  }
  hlist_add_head(&pool->hash_node, &unbound_pool_hash[bucket]);
  return pool;
}

void rcu_free_pwq(rcu_head *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

void rcu_free_wq(rcu_head *rcu) {
  // Reached through call_rcu once the last user is gone. Per-processor workqueues own their
  // pool_workqueue memory, while unbound ones own a set of attributes.
  workqueue *wq = container_of(rcu, workqueue, rcu);
  if (!(wq->flags & WQ_UNBOUND))
    free_percpu(wq->cpu_pwqs);
  else
    free_workqueue_attrs(wq->unbound_attrs);
  kfree(wq->rescuer);
  kfree(wq);
}

void pwq_unbound_release_workfn(work_struct *work) {
  pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
  workqueue *wq = pwq->wq;
  worker_pool *pool = pwq->pool;
  if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
    return;
  bool is_last;
  {
    mutex_guard guard(&wq->mutex);
    list_del(&pwq->pwqs_node);
    // The workqueue lives as long as its pool_workqueues. The one that leaves the list empty also
    // releases the workqueue, which destroy_workqueue relies on for unbound ones.
    is_last = list_empty(&wq->pwqs);
  }
  {
    mutex_guard guard(&wq_pool_mutex);
    put_unbound_pool(pool);
  }
  call_rcu(&pwq->rcu, rcu_free_pwq);
  if (is_last)
    call_rcu(&wq->rcu, rcu_free_wq);
}

void pwq_adjust_max_active(pool_workqueue *pwq) {
  workqueue *wq = pwq->wq;
  if (!(wq->flags & WQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
    return;
  irq_save_guard guard;
  pwq->max_active = wq->saved_max_active;
  bool activated = false;
  // Fills the places a higher limit opens. Going from 1 to 3 with one item active and four
  // delayed, two are activated and two keep waiting.
  while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) {
    pwq_activate_first_delayed(pwq);
    activated = true;
  }
  if (activated)
    wake_up_worker(pwq->pool);
}

void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool) {
  // The address goes into state words together with flags in the low bits, so a badly aligned one
  // would be corrupted.
  BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
  memset(pwq, 0, sizeof(*pwq));
  pwq->pool = pool;
  pwq->wq = wq;
  pwq->flush_color = -1;
  pwq->refcnt = 1;
  INIT_LIST_HEAD(&pwq->delayed_works);
  INIT_LIST_HEAD(&pwq->pwqs_node);
  INIT_LIST_HEAD(&pwq->mayday_node);
  INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// wq->mutex held.
void link_pwq(pool_workqueue *pwq) {
  workqueue *wq = pwq->wq;
  // apply_wqattrs_commit passes the same pool_workqueue twice, once from the table and once as the
  // default; the second call must not link it again.
  if (!list_empty(&pwq->pwqs_node))
    return;
  // Joins at the workqueue's current colour. A different one would upset the one-step check in
  // flush_workqueue_prep_pwqs.
  pwq->work_color = wq->work_color;
  pwq_adjust_max_active(pwq);
  list_add(&pwq->pwqs_node, &wq->pwqs);
}

pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs) {
  worker_pool *pool = get_unbound_pool(attrs);
  if (!pool)
    return nullptr;
  auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
  if (!pwq) {
    put_unbound_pool(pool);
    return nullptr;
  }
  init_pwq(pwq, wq, pool);
  return pwq;
}

// Carries a change of attributes through its stages. Prepare makes everything that can fail,
// commit only swaps pointers, and cleanup drops whatever the context then holds: the old
// pool_workqueues after a commit, the new ones without it.
struct apply_wqattrs_ctx {
  workqueue *wq;
  workqueue_attrs *attrs;
  list_head list;
  pool_workqueue *dfl_pwq;
  pool_workqueue *pwq_tbl[1];
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx) {
  if (!ctx)
    return;
  put_pwq_unlocked(ctx->pwq_tbl[0]);
  put_pwq_unlocked(ctx->dfl_pwq);
  free_workqueue_attrs(ctx->attrs);
  kfree(ctx);
}

apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue *wq, const workqueue_attrs *attrs) {
  auto *ctx = static_cast<apply_wqattrs_ctx *>(kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL));
  workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  workqueue_attrs *tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!ctx || !new_attrs || !tmp_attrs)
    goto out_free;
  copy_workqueue_attrs(new_attrs, attrs);
  new_attrs->cpumask.bits[0] &= wq_unbound_cpumask.bits[0];
  // If the requested processors and the allowed ones have nothing in common, the allowed mask is
  // used, so the workqueue can still run somewhere.
  if (!new_attrs->cpumask.bits[0])
    new_attrs->cpumask = wq_unbound_cpumask;
  copy_workqueue_attrs(tmp_attrs, new_attrs);
  ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
  if (!ctx->dfl_pwq)
    goto out_free;
  // The same pool_workqueue is entered as default and as table entry, so it needs a second
  // reference beside the one from init_pwq.
  ctx->dfl_pwq->refcnt++;
  ctx->pwq_tbl[0] = ctx->dfl_pwq;
  // The attributes kept with the workqueue hold the mask as requested, limited to possible
  // processors only. When the global mask changes later, workqueue_set_unbound_cpumask can start
  // from that request again.
  copy_workqueue_attrs(new_attrs, attrs);
  new_attrs->cpumask.bits[0] &= cpu_possible_mask->bits[0];
  ctx->attrs = new_attrs;
  ctx->wq = wq;
  INIT_LIST_HEAD(&ctx->list);
  free_workqueue_attrs(tmp_attrs);
  return ctx;
out_free:
  free_workqueue_attrs(tmp_attrs);
  free_workqueue_attrs(new_attrs);
  apply_wqattrs_cleanup(ctx);
  return nullptr;
}

void apply_wqattrs_commit(apply_wqattrs_ctx *ctx) {
  workqueue *wq = ctx->wq;
  mutex_guard guard(&wq->mutex);
  copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
  link_pwq(ctx->pwq_tbl[0]);
  pool_workqueue *old = wq->numa_pwq_tbl[0];
  wq->numa_pwq_tbl[0] = ctx->pwq_tbl[0];
  // The old entry moves into the context, so its reference is dropped by the cleanup that follows,
  // after the mutex has been released.
  ctx->pwq_tbl[0] = old;
  link_pwq(ctx->dfl_pwq);
  old = wq->dfl_pwq;
  wq->dfl_pwq = ctx->dfl_pwq;
  ctx->dfl_pwq = old;
}

int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs) {
  if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
    return -EINVAL;
  // An empty list means that the workqueue is just being created. Later, new attributes bring a
  // second pool_workqueue beside the old one, and strict order cannot be kept: an explicitly
  // ordered workqueue refuses, others lose the ordered flag.
  if (!list_empty(&wq->pwqs)) {
    if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
      return -EINVAL;
    wq->flags &= ~WQ_ORDERED;
  }
  apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
  if (!ctx)
    return -ENOMEM;
  apply_wqattrs_commit(ctx);
  apply_wqattrs_cleanup(ctx);
  return 0;
}

int alloc_and_link_pwqs(workqueue *wq) {
  bool highpri = wq->flags & WQ_HIGHPRI;
  if (!(wq->flags & WQ_UNBOUND)) {
    wq->cpu_pwqs = static_cast<pool_workqueue *>(
        __alloc_percpu(sizeof(pool_workqueue), alignof(pool_workqueue)));
    if (!wq->cpu_pwqs)
      return -ENOMEM;
    // highpri selects the pool: index 0 has nice 0 and index 1 has HIGHPRI_NICE_LEVEL.
    init_pwq(wq->cpu_pwqs, wq, &cpu_worker_pools[highpri]);
    mutex_guard guard(&wq->mutex);
    link_pwq(wq->cpu_pwqs);
    return 0;
  }
  mutex_guard guard(&wq_pool_mutex);
  if (!(wq->flags & WQ_ORDERED))
    return apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
  int ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
  // Order depends on there being exactly one pool_workqueue, so both ends of the list must be the
  // default one.
  WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
       "ordering guarantee broken for workqueue %s\n", wq->name);
  return ret;
}

int wq_clamp_max_active(int max_active, const char *name) {
  if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, WQ_MAX_ACTIVE);
  // A request of 0 or less becomes 1, and one above WQ_MAX_ACTIVE becomes WQ_MAX_ACTIVE, with a
  // warning in both cases.
  return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

int init_rescuer(workqueue *wq) {
  worker *rescuer = alloc_worker();
  if (!rescuer)
    return -ENOMEM;
  rescuer->rescue_wq = wq;
  rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
  if (IS_ERR(rescuer->task)) {
    kfree(rescuer);
    return -ENOMEM;
  }
  // Published before the thread is first woken, since rescuer_thread tests wq->rescuer when it
  // considers another round.
  wq->rescuer = rescuer;
  set_user_nice(rescuer->task, RESCUER_NICE_LEVEL);
  kthread_bind_mask(rescuer->task, cpu_possible_mask);
  wake_up_process(rescuer->task);
  return 0;
}

}  // namespace

workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask) {
  auto *attrs = static_cast<workqueue_attrs *>(kzalloc(sizeof(workqueue_attrs), gfp_mask));
  if (attrs)
    attrs->cpumask = *cpu_possible_mask;
  return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs) { kfree(attrs); }

int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs) {
  mutex_guard guard(&wq_pool_mutex);
  return apply_workqueue_attrs_locked(wq, attrs);
}

workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, lock_class_key *,
                                 const char *lock_name, ...) {
  // An unbound workqueue limited to one active item runs its items one after another, and callers
  // may count on that, so it is treated as ordered.
  if ((flags & WQ_UNBOUND) && max_active == 1)
    flags |= WQ_ORDERED;
  if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
    flags |= WQ_UNBOUND;

  auto *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
  if (!wq)
    return nullptr;
  if (flags & WQ_UNBOUND) {
    wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!wq->unbound_attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, lock_name);
  vsnprintf(wq->name, sizeof(wq->name), fmt, args);
  va_end(args);

  // Zero asks for the default limit and is replaced before the range check, so it causes no
  // warning.
  max_active = max_active ?: WQ_DFL_ACTIVE;
  max_active = wq_clamp_max_active(max_active, wq->name);

  wq->flags = flags;
  wq->saved_max_active = max_active;
  mutex_init(&wq->mutex);
  atomic_set(&wq->nr_pwqs_to_flush, 0);
  INIT_LIST_HEAD(&wq->pwqs);
  INIT_LIST_HEAD(&wq->flusher_queue);
  INIT_LIST_HEAD(&wq->flusher_overflow);
  INIT_LIST_HEAD(&wq->maydays);
  // Makes the entry point at itself, so destroy_workqueue can unlink it even when creation fails
  // before the workqueue joins the global list.
  INIT_LIST_HEAD(&wq->list);

  // Nothing is linked to the workqueue at this point, so it is freed directly. Failures further
  // down go through destroy_workqueue, because the pool_workqueues then exist.
  if (alloc_and_link_pwqs(wq) < 0) {
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
  }
  if ((flags & WQ_MEM_RECLAIM) && init_rescuer(wq) < 0) {
    destroy_workqueue(wq);
    return nullptr;
  }
  if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) {
    destroy_workqueue(wq);
    return nullptr;
  }

  mutex_guard pool_guard(&wq_pool_mutex);
  {
    mutex_guard guard(&wq->mutex);
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
  }
  list_add_tail(&wq->list, &workqueues);
  return wq;
}

// Takes the workqueue apart in order: its device, so that no attribute is used any more; its
// items; its rescuer; and finally its pool_workqueues. The caller must have stopped queueing, as
// items from outside are refused during the drain.
void destroy_workqueue(workqueue *wq) {
  workqueue_sysfs_unregister(wq);
  drain_workqueue(wq);

  if (wq->rescuer) {
    worker *rescuer = wq->rescuer;
    {
      irq_save_guard guard;
      wq->rescuer = nullptr;  // no new mayday targets it
    }
    kthread_stop(rescuer->task);
    kfree(rescuer);
  }

  bool busy = false;
  pool_workqueue *pwq;
  {
    mutex_guard guard(&wq->mutex);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      bool in_flight = false;
      for (int i = 0; i < WORK_NR_COLORS; i++)
        in_flight |= pwq->nr_in_flight[i] != 0;
      // The default pool_workqueue is exempt from the reference check because two pointers hold
      // it. For the others more than one reference means that something still uses them.
      if (WARN_ON(in_flight) || WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
          WARN_ON(!list_empty(&pwq->delayed_works))) {
        busy = true;
        break;
      }
    }
  }
  if (busy) {
    // With items still about, freeing would leave them pointing at released memory. The state is
    // printed and the workqueue stays allocated.
    show_workqueue_state();
    return;
  }

  {
    mutex_guard guard(&wq_pool_mutex);
    list_del_init(&wq->list);
  }

  if (!(wq->flags & WQ_UNBOUND)) {
    call_rcu(&wq->rcu, rcu_free_wq);
    return;
  }
  // The last pool_workqueue's release frees the workqueue.
  pwq = wq->numa_pwq_tbl[0];
  wq->numa_pwq_tbl[0] = nullptr;
  put_pwq_unlocked(pwq);
  pwq = wq->dfl_pwq;
  wq->dfl_pwq = nullptr;
  put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(workqueue *wq, int max_active) {
  if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
    return;
  max_active = wq_clamp_max_active(max_active, wq->name);
  mutex_guard guard(&wq->mutex);
  // A new limit may allow more than one active item, so the order implied by the old one is given
  // up.
  wq->flags &= ~WQ_ORDERED;
  wq->saved_max_active = max_active;
  pool_workqueue *pwq;
  list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
}

int workqueue_set_unbound_cpumask(cpumask *mask) {
  // Narrows the caller's mask in place; a mask without a possible processor is refused before
  // anything changes.
  mask->bits[0] &= cpu_possible_mask->bits[0];
  if (!mask->bits[0])
    return -EINVAL;
  int ret = 0;
  LIST_HEAD(ctxs);
  mutex_guard guard(&wq_pool_mutex);
  cpumask saved = wq_unbound_cpumask;
  // The new mask is stored first because apply_wqattrs_prepare reads it. If a preparation fails,
  // the saved one is put back at the end.
  wq_unbound_cpumask = *mask;
  workqueue *wq;
  list_for_each_entry(wq, &workqueues, list) {
    if (!(wq->flags & WQ_UNBOUND) || (wq->flags & WQ_ORDERED))
      continue;
    apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
    if (!ctx) {
      ret = -ENOMEM;
      break;
    }
    list_add_tail(&ctx->list, &ctxs);
  }
  apply_wqattrs_ctx *ctx, *n;
  list_for_each_entry(ctx, &ctxs, list) {
    // All contexts are prepared before the first is committed, so running out of memory halfway
    // leaves each workqueue as it was. Cleanup then drops the new or the old pool_workqueues
    // accordingly.
    if (!ret)
      apply_wqattrs_commit(ctx);
  }
  list_for_each_entry_safe(ctx, n, &ctxs, list) {
    list_del(&ctx->list);
    apply_wqattrs_cleanup(ctx);
  }
  if (ret < 0)
    wq_unbound_cpumask = saved;
  return ret;
}

// ---- State dump ----------------------------------------------------------------

namespace {

void pr_cont_pool_info(worker_pool *pool) {
  pr_cont(" cpus=%*pbl", 1, pool->attrs->cpumask.bits);
  if (pool->node != -1)
    pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, work_struct *work) {
  if (work->func == wq_barrier_func) {
    wq_barrier *barr = container_of(work, wq_barrier, work);
    // A barrier's function says nothing useful, so the pid of the task waiting in the flush is
    // shown instead.
    pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
  } else {
    pr_cont("%s %pf", comma ? "," : "", reinterpret_cast<void *>(work->func));
  }
}

void show_pwq(pool_workqueue *pwq) {
  worker_pool *pool = pwq->pool;
  pr_info("  pwq %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
          !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

  bool has_in_flight = false;
  for (hlist_head &h : pool->busy_hash)
    for (hlist_node *n = h.first; n; n = n->next)
      if (container_of(n, worker, hentry)->current_pwq == pwq)
        has_in_flight = true;
  if (has_in_flight) {
    bool comma = false;
    pr_info("    in-flight:");
    for (hlist_head &h : pool->busy_hash) {
      for (hlist_node *n = h.first; n; n = n->next) {
        worker *w = container_of(n, worker, hentry);
        if (w->current_pwq != pwq)
          continue;
        pr_cont("%s %d%s:%pf", comma ? "," : "", w->task->pid, w == pwq->wq->rescuer ? "(RESCUER)" : "",
                reinterpret_cast<void *>(w->current_func));
        work_struct *work;
        list_for_each_entry(work, &w->scheduled, entry) pr_cont_work(false, work);
        comma = true;
      }
    }
    pr_cont("\n");
  }

  bool has_pending = false;
  work_struct *work;
  list_for_each_entry(work, &pool->worklist, entry) {
    if (get_work_pwq(work) == pwq) {
      has_pending = true;
      break;
    }
  }
  if (has_pending) {
    bool comma = false;
    pr_info("    pending:");
    list_for_each_entry(work, &pool->worklist, entry) {
      if (get_work_pwq(work) != pwq)
        continue;
      pr_cont_work(comma, work);
      // Items of a linked series are printed without a comma between them, so a barrier appears
      // directly behind its target.
      comma = !(work->data & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }

  if (!list_empty(&pwq->delayed_works)) {
    bool comma = false;
    pr_info("    delayed:");
    list_for_each_entry(work, &pwq->delayed_works, entry) {
      pr_cont_work(comma, work);
      comma = !(work->data & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }
}

int show_pool(int, void *p, void *) {
  auto *pool = static_cast<worker_pool *>(p);
  irq_save_guard guard;
  // Pools whose workers are all idle are left out. Returning 0 lets the idr walk continue with the
  // next pool.
  if (pool->nr_workers == pool->nr_idle)
    return 0;
  pr_info("pool %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000, pool->nr_workers);
  if (pool->manager)
    pr_cont(" manager: %d", pool->manager->task->pid);
  bool first = true;
  worker *w;
  list_for_each_entry(w, &pool->idle_list, entry) {
    pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
    first = false;
  }
  pr_cont("\n");
  return 0;
}

}  // namespace

void show_workqueue_state() {
  pr_info("Showing busy workqueues and worker pools:\n");
  workqueue *wq;
  list_for_each_entry(wq, &workqueues, list) {
    bool idle = true;
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
        idle = false;
        break;
      }
    }
    if (idle)
      continue;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      // Masked separately for each pool_workqueue, so a long dump does not keep interrupts off
      // from start to end.
      irq_save_guard guard;
      if (pwq->nr_active || !list_empty(&pwq->delayed_works))
        show_pwq(pwq);
    }
  }
  (void)idr_for_each(&worker_pool_idr, show_pool, nullptr);
}

// ---- Processor callbacks ---------------------------------------------------------
// The only processor never leaves or joins, so nothing registers these; they
// keep the pools consistent should a caller use them.

int workqueue_prepare_cpu(unsigned int) {
  for (worker_pool &pool : cpu_worker_pools)
    if (!pool.nr_workers && !create_worker(&pool))
      return -ENOMEM;
  return 0;
}

int workqueue_online_cpu(unsigned int cpu) {
  mutex_guard guard(&wq_pool_mutex);
  for (worker_pool &pool : cpu_worker_pools) {
    if (pool.cpu != static_cast<int>(cpu))
      continue;
    mutex_guard attach(&pool.attach_mutex);
    irq_save_guard irqs;
    pool.flags &= ~POOL_DISASSOCIATED;
    worker *w;
    list_for_each_entry(w, &pool.workers, node) {
      WARN_ON_ONCE(!(w->flags & WORKER_UNBOUND));
      // The worker itself turns REBOUND into counted state when it next works.
      w->flags = (w->flags & ~WORKER_UNBOUND) | WORKER_REBOUND;
      if (w->flags & WORKER_IDLE)
        wake_up_process(w->task);
    }
  }
  return 0;
}

namespace {

void unbind_workers_fn(work_struct *) {
  for (worker_pool &pool : cpu_worker_pools) {
    {
      mutex_guard attach(&pool.attach_mutex);
      irq_save_guard guard;
      worker *w;
      // Unbound workers are not counted, so the pool's nr_running is reset to zero below.
      list_for_each_entry(w, &pool.workers, node) w->flags |= WORKER_UNBOUND;
      pool.flags |= POOL_DISASSOCIATED;
    }
    schedule();
    irq_save_guard guard;
    pool.nr_running = 0;
    wake_up_worker(&pool);
  }
}

}  // namespace

int workqueue_offline_cpu(unsigned int cpu) {
  work_struct unbind_work;
  INIT_WORK(&unbind_work, unbind_workers_fn);
  queue_work_on(static_cast<int>(cpu), system_highpri_wq, &unbind_work);
  // The item is on this function's stack and must have finished before the return.
  flush_work(&unbind_work);
  return 0;
}

// ---- Start-up --------------------------------------------------------------------

int __init workqueue_init_early() {
  static constexpr int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
  wq_unbound_cpumask = *cpu_possible_mask;
  pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_PANIC,
                                nullptr);
  BUG_ON(!pwq_cache);

  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    worker_pool *pool = &cpu_worker_pools[i];
    BUG_ON(init_worker_pool(pool));
    // Replaces the unbound defaults of init_worker_pool: both pools belong to processor 0, and the
    // mask with bit 0 set says the same.
    pool->cpu = 0;
    pool->attrs->cpumask.bits[0] = 1;
    pool->attrs->nice = std_nice[i];
    pool->node = 0;
    mutex_guard guard(&wq_pool_mutex);
    BUG_ON(worker_pool_assign_id(pool));
  }
  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    BUG_ON(!(unbound_std_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL)));
    unbound_std_wq_attrs[i]->nice = std_nice[i];
    BUG_ON(!(ordered_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL)));
    ordered_wq_attrs[i]->nice = std_nice[i];
    ordered_wq_attrs[i]->no_numa = true;
  }

  // The system workqueues exist from here on and accept items, which stay on the worklists until
  // workqueue_init starts the first workers.
  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);
  return 0;
}

int __init workqueue_init() {
  {
    mutex_guard guard(&wq_pool_mutex);
    for (worker_pool &pool : cpu_worker_pools)
      pool.node = 0;
  }

  for (worker_pool &pool : cpu_worker_pools) {
    // Cleared before the first worker is created, so that worker attaches without WORKER_UNBOUND
    // and takes part in the nr_running accounting.
    pool.flags &= ~POOL_DISASSOCIATED;
    BUG_ON(!create_worker(&pool));
  }
  // Unbound pools made during early start-up were left without a worker; each gets its first one
  // here.
  for (hlist_head &h : unbound_pool_hash)
    for (hlist_node *n = h.first; n; n = n->next)
      BUG_ON(!create_worker(container_of(n, worker_pool, hash_node)));
  wq_online = true;
  return 0;
}

// ---- The "workqueue" bus ----------------------------------------------------------

// A WQ_SYSFS workqueue's device on the bus, named after it.
struct wq_device {
  // The device may outlive the workqueue while a reference to it remains, so it has its own
  // allocation, freed by wq_device_release.
  workqueue *wq;
  device dev;
};

namespace {

bus_type wq_subsys = {.name = "workqueue"};

workqueue *dev_to_wq(device *dev) { return container_of(dev, wq_device, dev)->wq; }

ssize_t per_cpu_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(device *dev, device_attribute *, const char *buf, size_t count) {
  int val;
  if (sscanf(buf, "%d", &val) != 1 || val <= 0)
    return -EINVAL;
  workqueue_set_max_active(dev_to_wq(dev), val);
  return static_cast<ssize_t>(count);
}

ssize_t pool_ids_show(device *dev, device_attribute *, char *buf) {
  workqueue *wq = dev_to_wq(dev);
  rcu_read_lock();
  int written = scnprintf(buf, PAGE_SIZE, "%d:%d\n", 0, wq->numa_pwq_tbl[0]->pool->id);
  rcu_read_unlock();
  return written;
}

ssize_t nice_show(device *dev, device_attribute *, char *buf) {
  workqueue *wq = dev_to_wq(dev);
  mutex_guard guard(&wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

ssize_t cpumask_show(device *dev, device_attribute *, char *buf) {
  workqueue *wq = dev_to_wq(dev);
  mutex_guard guard(&wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%*pb\n", NR_CPUS, wq->unbound_attrs->cpumask.bits);
}

ssize_t numa_show(device *dev, device_attribute *, char *buf) {
  workqueue *wq = dev_to_wq(dev);
  mutex_guard guard(&wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

// A write to "nice", "cpumask" or "numa": one field of a copy of the
// workqueue's attributes changes, and the copy is applied.
template <typename Change>
ssize_t change_unbound_attrs(device *dev, size_t count, Change change) {
  workqueue *wq = dev_to_wq(dev);
  int ret = -ENOMEM;
  {
    // Held from the copy to the application, so two writers cannot both start from the same old
    // values and undo each other's change. If the change is refused, the workqueue keeps its
    // attributes.
    mutex_guard guard(&wq_pool_mutex);
    workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (attrs) {
      copy_workqueue_attrs(attrs, wq->unbound_attrs);
      ret = change(attrs);
      if (!ret)
        ret = apply_workqueue_attrs_locked(wq, attrs);
      free_workqueue_attrs(attrs);
    }
  }
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t nice_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return change_unbound_attrs(dev, count, [buf](workqueue_attrs *attrs) {
    int nice;
    if (sscanf(buf, "%d", &nice) != 1 || nice < MIN_NICE || nice > MAX_NICE)
      return -EINVAL;
    attrs->nice = nice;
    return 0;
  });
}

ssize_t cpumask_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return change_unbound_attrs(dev, count, [buf, count](workqueue_attrs *attrs) {
    size_t len = strnlen(buf, count);
    // A mask written from a shell usually ends in a newline, which is not part of the number.
    if (len && buf[len - 1] == '\n')
      len--;
    return bitmap_parse(buf, static_cast<unsigned int>(len), attrs->cpumask.bits, NR_CPUS);
  });
}

ssize_t numa_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return change_unbound_attrs(dev, count, [buf](workqueue_attrs *attrs) {
    int v;
    if (sscanf(buf, "%d", &v) != 1)
      return -EINVAL;
    // The file has the opposite sense of the field: writing 0 sets no_numa, and any other number
    // clears it.
    attrs->no_numa = !v;
    return 0;
  });
}

const device_attribute wq_dev_attrs[] = {
    {{"per_cpu", 0444}, per_cpu_show, nullptr},
    {{"max_active", 0644}, max_active_show, max_active_store},
};

const device_attribute wq_sysfs_unbound_attrs[] = {
    {{"pool_ids", 0444}, pool_ids_show, nullptr},
    {{"nice", 0644}, nice_show, nice_store},
    {{"cpumask", 0644}, cpumask_show, cpumask_store},
    {{"numa", 0644}, numa_show, numa_store},
};

ssize_t wq_unbound_cpumask_show(bus_type *, char *buf) {
  mutex_guard guard(&wq_pool_mutex);
  return scnprintf(buf, PAGE_SIZE, "%*pb\n", NR_CPUS, wq_unbound_cpumask.bits);
}

// A written mask (hexadecimal, up to the first newline) applies to every
// unbound workqueue.
ssize_t wq_unbound_cpumask_store(bus_type *, const char *buf, size_t count) {
  cpumask mask{};
  size_t len = strnlen(buf, count);
  if (const char *nl = static_cast<const char *>(memchr(buf, '\n', len)))
    len = static_cast<size_t>(nl - buf);
  int ret = bitmap_parse(buf, static_cast<unsigned int>(len), mask.bits, NR_CPUS);
  if (!ret)
    ret = workqueue_set_unbound_cpumask(&mask);
  return ret ? ret : static_cast<ssize_t>(count);
}

const bus_attribute wq_sysfs_cpumask_attr = {{"cpumask", 0644}, wq_unbound_cpumask_show, wq_unbound_cpumask_store};

void wq_device_release(device *dev) { kfree(container_of(dev, wq_device, dev)); }

int workqueue_sysfs_register(workqueue *wq) {
  // Its order is its users' promise: the attributes could break it.
  if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
    return -EINVAL;
  auto *wq_dev = static_cast<wq_device *>(kzalloc(sizeof(wq_device), GFP_KERNEL));
  if (!wq_dev)
    return -ENOMEM;
  wq->wq_dev = wq_dev;
  wq_dev->wq = wq;
  wq_dev->dev.bus = &wq_subsys;
  wq_dev->dev.release = wq_device_release;
  (void)dev_set_name(&wq_dev->dev, "%s", wq->name);
  // The "add" event waits until the attributes are there.
  wq_dev->dev.kobj.uevent_suppress = 1;
  int ret = device_register(&wq_dev->dev);
  if (ret) {
    // Dropping the reference runs wq_device_release, which frees the record, so there is no kfree
    // here.
    put_device(&wq_dev->dev);
    wq->wq_dev = nullptr;
    return ret;
  }
  for (const device_attribute &attr : wq_dev_attrs) {
    ret = device_create_file(&wq_dev->dev, &attr);
    if (ret)
      break;
  }
  if (!ret && (wq->flags & WQ_UNBOUND)) {
    for (const device_attribute &attr : wq_sysfs_unbound_attrs) {
      ret = device_create_file(&wq_dev->dev, &attr);
      if (ret)
        break;
    }
  }
  if (ret) {
    device_unregister(&wq_dev->dev);
    wq->wq_dev = nullptr;
    return ret;
  }
  wq_dev->dev.kobj.uevent_suppress = 0;
  // Announced only now, so a listener that reacts to the event finds the attribute files in place.
  kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
  return 0;
}

void workqueue_sysfs_unregister(workqueue *wq) {
  wq_device *wq_dev = wq->wq_dev;
  if (!wq_dev)
    return;
  // The pointer is cleared before the device goes, because unregistering may free the record.
  // Without a device the function does nothing, so destroy_workqueue can call it for any
  // workqueue.
  wq->wq_dev = nullptr;
  device_unregister(&wq_dev->dev);
}

int __init wq_sysfs_init() {
  int err = subsys_virtual_register(&wq_subsys, nullptr);
  if (err)
    return err;
  return bus_create_file(&wq_subsys, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

}  // namespace

}  // namespace zavik
