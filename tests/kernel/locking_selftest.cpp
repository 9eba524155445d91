// Self-tests of the sleeping locks with kernel threads contending them: the
// mutex hand-off, signals while waiting, the read-write semaphore's queueing
// rules, a counting semaphore and a wound/wait deadlock. They run in the init
// thread, which hands the processor to the threads by sleeping a tick at a
// time until each has reached the point the test waits for.
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kthread.h>
#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/semaphore.h>
#include <zavik/ww_mutex.h>

#include "thread_wait.h"

namespace zavik {

namespace {

task_struct *start(int (*fn)(void *), void *arg, const char *name) {
  task_struct *t = kthread_create(fn, arg, "%s", name);
  if (IS_ERR(t))
    return nullptr;
  wake_up_process(t);
  return t;
}

// A test thread's last step: waits for kthread_stop, which returns result.
int finish(int result) {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return result;
}

void send_kill(task_struct *t) {
  t->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  wake_up_process(t);
}

void clear_signals(task_struct *t) {
  t->pending.signal.sig[0] = 0;
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

// The order in which threads got their locks.
struct grant_log {
  char order[16];
  int n;
  void add(char tag) {
    if (n < static_cast<int>(sizeof(order)) - 1)
      order[n++] = tag;
    order[n] = 0;
  }
};

bool same(const char *a, const char *b) {
  while (*a && *a == *b)
    a++, b++;
  return *a == *b;
}

inline unsigned long word(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

// ---- Mutexes --------------------------------------------------------------------

struct mutex_locker {
  mutex *lock;
  bool killable;
  volatile bool got;
  volatile bool done;
  int result;
};

int mutex_locker_thread(void *arg) {
  auto *l = static_cast<mutex_locker *>(arg);
  if (l->killable) {
    l->result = mutex_lock_killable(l->lock);
  } else {
    mutex_lock(l->lock);
    l->result = 0;
  }
  if (l->result == 0) {
    l->got = true;
    mutex_unlock(l->lock);
  }
  clear_signals(current);
  l->done = true;
  return finish(l->result);
}

// The uncontended paths touch only the owner word; a waiter woken by an
// unlock whose lock a third task takes first asks for a hand-off, and the
// next unlock passes the lock to it, which no other task can then take.
ZAVIK_SELFTEST(locking_mutex_handoff, selftest_stage::late) {
  static DEFINE_MUTEX(m);
  const unsigned long me = word(current);
  mutex_lock(&m);
  SELFTEST_CHECK_EQ(m.owner, me);
  SELFTEST_CHECK(list_empty(&m.wait_list));
  mutex_unlock(&m);
  SELFTEST_CHECK_EQ(m.owner, 0);

  static mutex_locker a;
  a = {&m, false, false, false, 1};
  mutex_lock(&m);
  task_struct *t = start(mutex_locker_thread, &a, "mutex-waiter");
  SELFTEST_CHECK(t);
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  SELFTEST_CHECK_EQ(m.owner, me | MUTEX_FLAG_WAITERS);
  mutex_unlock(&m);
  SELFTEST_CHECK_EQ(m.owner, MUTEX_FLAG_WAITERS);
  // Taken before the woken waiter runs.
  SELFTEST_CHECK(mutex_trylock(&m));
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  SELFTEST_CHECK_EQ(m.owner, me | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
  mutex_unlock(&m);
  SELFTEST_CHECK_EQ(m.owner, word(t) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
  SELFTEST_CHECK(!mutex_trylock(&m));
  SELFTEST_CHECK(!a.got);
  SELFTEST_CHECK(wait_until([] { return a.done; }));
  SELFTEST_CHECK(a.got);
  SELFTEST_CHECK_EQ(m.owner, 0);
  SELFTEST_CHECK_EQ(kthread_stop(t), 0);
  return 0;
}

// A killable waiter ignores other signals and gives up on SIGKILL, leaving
// the waiters flag to the next unlock, which frees the lock entirely.
ZAVIK_SELFTEST(locking_mutex_killable, selftest_stage::late) {
  static DEFINE_MUTEX(m);
  static mutex_locker a;
  a = {&m, true, false, false, 1};
  mutex_lock(&m);
  task_struct *t = start(mutex_locker_thread, &a, "mutex-killable");
  SELFTEST_CHECK(t);
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  wake_up_process(t);
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  SELFTEST_CHECK_EQ(t->state, TASK_KILLABLE);
  send_kill(t);
  SELFTEST_CHECK(wait_until([] { return a.done; }));
  SELFTEST_CHECK_EQ(a.result, -EINTR);
  SELFTEST_CHECK(!a.got);
  SELFTEST_CHECK(list_empty(&m.wait_list));
  SELFTEST_CHECK(m.owner & MUTEX_FLAG_WAITERS);
  mutex_unlock(&m);
  SELFTEST_CHECK_EQ(m.owner, 0);
  SELFTEST_CHECK_EQ(kthread_stop(t), -EINTR);

  // The last reference takes the lock, the others leave it alone.
  atomic_t count = ATOMIC_INIT(2);
  SELFTEST_CHECK_EQ(atomic_dec_and_mutex_lock(&count, &m), 0);
  SELFTEST_CHECK_EQ(atomic_read(&count), 1);
  SELFTEST_CHECK(!mutex_is_locked(&m));
  SELFTEST_CHECK_EQ(atomic_dec_and_mutex_lock(&count, &m), 1);
  SELFTEST_CHECK_EQ(atomic_read(&count), 0);
  SELFTEST_CHECK_EQ(m.owner, word(current));
  mutex_unlock(&m);
  return 0;
}

// ---- Read-write semaphores -------------------------------------------------------

struct rw_locker {
  rw_semaphore *sem;
  grant_log *log;
  char tag;  // 'r' reads, 'W' writes, 'K' writes killably
  volatile int held;  // 1 while held, 2 after release or failure
  int result;
  completion release;
};

int rw_locker_thread(void *arg) {
  auto *l = static_cast<rw_locker *>(arg);
  l->result = 0;
  if (l->tag == 'r')
    down_read(l->sem);
  else if (l->tag == 'W')
    down_write(l->sem);
  else
    l->result = down_write_killable(l->sem);
  if (l->result == 0) {
    l->log->add(l->tag);
    l->held = 1;
    wait_for_completion(&l->release);
    if (l->tag == 'r')
      up_read(l->sem);
    else
      up_write(l->sem);
  }
  clear_signals(current);
  l->held = 2;
  return finish(l->result);
}

constexpr int RW_LOCKERS = 4;

struct rw_test {
  rw_semaphore sem;
  grant_log log;
  rw_locker lockers[RW_LOCKERS];
  task_struct *tasks[RW_LOCKERS];

  void init() {
    init_rwsem(&sem);
    log = {};
    for (int i = 0; i < RW_LOCKERS; i++)
      tasks[i] = nullptr;
  }
  // Starts locker i of kind tag and waits until it holds the lock (held)
  // or sleeps for it.
  bool start_locker(int i, char tag, bool held) {
    rw_locker *l = &lockers[i];
    l->sem = &sem;
    l->log = &log;
    l->tag = tag;
    l->held = 0;
    init_completion(&l->release);
    tasks[i] = start(rw_locker_thread, l, "rwsem-locker");
    if (!tasks[i])
      return false;
    task_struct *t = tasks[i];
    if (held)
      return wait_until([l] { return l->held == 1; });
    return wait_until([t] { return sleeping(t); }) && l->held == 0;
  }
  bool release(int i) {
    rw_locker *l = &lockers[i];
    complete(&l->release);
    return wait_until([l] { return l->held == 2; });
  }
  int stop_all() {
    int failed = 0;
    for (int i = 0; i < RW_LOCKERS; i++) {
      if (!tasks[i])
        continue;
      if (lockers[i].held != 2)
        complete(&lockers[i].release);
      if (kthread_stop(tasks[i]) != lockers[i].result)
        failed++;
    }
    return failed;
  }
};

unsigned list_length(const list_head *head) {
  unsigned n = 0;
  for (const list_head *p = head->next; p != head; p = p->next)
    n++;
  return n;
}

// Readers share; a writer waits for them; a reader arriving behind the
// waiting writer queues; a writer arriving at the free lock before the woken
// writer runs takes it, and the woken one sleeps again.
ZAVIK_SELFTEST(locking_rwsem_queueing, selftest_stage::late) {
  static rw_test t;
  t.init();
  down_read(&t.sem);
  SELFTEST_CHECK(t.start_locker(0, 'r', true));
  SELFTEST_CHECK_EQ(t.sem.count, 2);
  SELFTEST_CHECK(t.start_locker(1, 'W', false));
  SELFTEST_CHECK(t.start_locker(2, 'r', false));
  SELFTEST_CHECK(!down_read_trylock(&t.sem));
  SELFTEST_CHECK(t.release(0));
  SELFTEST_CHECK_EQ(t.sem.count, 1);
  up_read(&t.sem);
  SELFTEST_CHECK_EQ(t.sem.count, 0);
  SELFTEST_CHECK(t.tasks[1]->state == TASK_RUNNING);
  down_write(&t.sem);
  SELFTEST_CHECK(wait_until([] { return sleeping(t.tasks[1]); }));
  SELFTEST_CHECK_EQ(t.lockers[1].held, 0);
  up_write(&t.sem);
  SELFTEST_CHECK(wait_until([] { return t.lockers[1].held == 1; }));
  SELFTEST_CHECK_EQ(t.sem.count, -1);
  SELFTEST_CHECK_EQ(t.lockers[2].held, 0);
  SELFTEST_CHECK(t.release(1));
  SELFTEST_CHECK(wait_until([] { return t.lockers[2].held == 1; }));
  SELFTEST_CHECK(t.release(2));
  SELFTEST_CHECK(same(t.log.order, "rWr"));
  SELFTEST_CHECK_EQ(t.sem.count, 0);
  SELFTEST_CHECK_EQ(t.stop_all(), 0);
  return 0;
}

// up_write over reader, reader, writer, reader grants the first two at once;
// downgrading with a writer at the head wakes nobody.
ZAVIK_SELFTEST(locking_rwsem_grants, selftest_stage::late) {
  static rw_test t;
  t.init();
  down_write(&t.sem);
  SELFTEST_CHECK(t.start_locker(0, 'r', false));
  SELFTEST_CHECK(t.start_locker(1, 'r', false));
  SELFTEST_CHECK(t.start_locker(2, 'W', false));
  SELFTEST_CHECK(t.start_locker(3, 'r', false));
  up_write(&t.sem);
  SELFTEST_CHECK_EQ(t.sem.count, 2);
  SELFTEST_CHECK_EQ(list_length(&t.sem.wait_list), 2);
  SELFTEST_CHECK(sleeping(t.tasks[2]) && sleeping(t.tasks[3]));
  SELFTEST_CHECK(t.release(0));
  SELFTEST_CHECK(t.release(1));
  SELFTEST_CHECK(wait_until([] { return t.lockers[2].held == 1; }));
  SELFTEST_CHECK(t.release(2));
  SELFTEST_CHECK(wait_until([] { return t.lockers[3].held == 1; }));
  SELFTEST_CHECK(t.release(3));
  SELFTEST_CHECK(same(t.log.order, "rrWr"));
  SELFTEST_CHECK_EQ(t.stop_all(), 0);

  t.init();
  down_write(&t.sem);
  SELFTEST_CHECK(t.start_locker(0, 'W', false));
  downgrade_write(&t.sem);
  SELFTEST_CHECK_EQ(t.sem.count, 1);
  SELFTEST_CHECK(sleeping(t.tasks[0]));
  up_read(&t.sem);
  SELFTEST_CHECK(wait_until([] { return t.lockers[0].held == 1; }));
  SELFTEST_CHECK(t.release(0));
  SELFTEST_CHECK_EQ(t.sem.count, 0);
  SELFTEST_CHECK_EQ(t.stop_all(), 0);
  return 0;
}

// A killable writer that takes SIGKILL while readers hold the lock lets in
// the reader queued behind it.
ZAVIK_SELFTEST(locking_rwsem_killed_writer, selftest_stage::late) {
  static rw_test t;
  t.init();
  down_read(&t.sem);
  SELFTEST_CHECK(t.start_locker(0, 'K', false));
  SELFTEST_CHECK(t.start_locker(1, 'r', false));
  send_kill(t.tasks[0]);
  SELFTEST_CHECK(wait_until([] { return t.lockers[0].held == 2; }));
  SELFTEST_CHECK_EQ(t.lockers[0].result, -EINTR);
  SELFTEST_CHECK(wait_until([] { return t.lockers[1].held == 1; }));
  SELFTEST_CHECK_EQ(t.sem.count, 2);
  SELFTEST_CHECK(list_empty(&t.sem.wait_list));
  SELFTEST_CHECK(t.release(1));
  up_read(&t.sem);
  SELFTEST_CHECK_EQ(t.sem.count, 0);
  SELFTEST_CHECK_EQ(t.stop_all(), 0);
  return 0;
}

// ---- Counting semaphores ---------------------------------------------------------

struct sem_holder {
  semaphore *sem;
  volatile int held;
  completion release;
};

int sem_holder_thread(void *arg) {
  auto *h = static_cast<sem_holder *>(arg);
  down(h->sem);
  h->held = 1;
  wait_for_completion(&h->release);
  up(h->sem);
  h->held = 2;
  return finish(0);
}

// A count of 2 admits two; up with a sleeper passes the semaphore to it
// without raising the count; trylock and a timed wait on a count of 0 fail.
ZAVIK_SELFTEST(locking_semaphore, selftest_stage::late) {
  static semaphore sem;
  static sem_holder h[3];
  task_struct *tasks[3];
  sema_init(&sem, 2);
  for (int i = 0; i < 3; i++) {
    h[i].sem = &sem;
    h[i].held = 0;
    init_completion(&h[i].release);
    tasks[i] = start(sem_holder_thread, &h[i], "sem-holder");
    SELFTEST_CHECK(tasks[i]);
    task_struct *p = tasks[i];
    SELFTEST_CHECK(wait_until([p] { return sleeping(p); }));
  }
  SELFTEST_CHECK(h[0].held == 1 && h[1].held == 1 && h[2].held == 0);
  SELFTEST_CHECK_EQ(sem.count, 0);
  SELFTEST_CHECK_EQ(down_trylock(&sem), 1);
  SELFTEST_CHECK_EQ(sem.count, 0);
  SELFTEST_CHECK_EQ(down_timeout(&sem, 2), -ETIME);
  SELFTEST_CHECK_EQ(list_length(&sem.wait_list), 1);

  complete(&h[0].release);
  SELFTEST_CHECK(wait_until([] { return h[2].held == 1; }));
  SELFTEST_CHECK_EQ(sem.count, 0);
  complete(&h[1].release);
  complete(&h[2].release);
  SELFTEST_CHECK(wait_until([] { return h[1].held == 2 && h[2].held == 2; }));
  SELFTEST_CHECK_EQ(sem.count, 2);
  for (task_struct *p : tasks)
    SELFTEST_CHECK_EQ(kthread_stop(p), 0);
  return 0;
}

// ---- Wound/wait mutexes ----------------------------------------------------------

DEFINE_WW_CLASS(test_ww_class);

struct ww_side {
  ww_mutex *mine, *theirs;
  ww_acquire_ctx ctx;
  completion ready, go;
  int already;  // a second lock of its own lock under the context
  volatile int result;
  volatile bool done;
};

int ww_side_thread(void *arg) {
  auto *s = static_cast<ww_side *>(arg);
  ww_acquire_init(&s->ctx, &test_ww_class);
  int ret = ww_mutex_lock(s->mine, &s->ctx);
  s->already = ww_mutex_lock(s->mine, &s->ctx);
  complete(&s->ready);
  wait_for_completion(&s->go);
  s->result = ret ? ret : ww_mutex_lock(s->theirs, &s->ctx);
  // Backing off releases everything, as a caller must.
  if (s->result == 0)
    ww_mutex_unlock(s->theirs);
  ww_mutex_unlock(s->mine);
  ww_acquire_fini(&s->ctx);
  s->done = true;
  return finish(s->result);
}

// Two contexts each hold one lock and want the other's: the younger gets
// -EDEADLK, the older waits and gets the lock once the younger backed off.
ZAVIK_SELFTEST(locking_ww_deadlock, selftest_stage::late) {
  static ww_mutex l1, l2;
  static ww_side older, younger;
  ww_mutex_init(&l1, &test_ww_class);
  ww_mutex_init(&l2, &test_ww_class);
  ww_side *sides[] = {&older, &younger};
  for (ww_side *s : sides) {
    init_completion(&s->ready);
    init_completion(&s->go);
    s->result = 1;
    s->done = false;
  }
  older.mine = younger.theirs = &l1;
  older.theirs = younger.mine = &l2;

  task_struct *a = start(ww_side_thread, &older, "ww-older");
  SELFTEST_CHECK(a);
  wait_for_completion(&older.ready);
  task_struct *b = start(ww_side_thread, &younger, "ww-younger");
  SELFTEST_CHECK(b);
  wait_for_completion(&younger.ready);
  SELFTEST_CHECK(__ww_ctx_stamp_after(&younger.ctx, &older.ctx));
  SELFTEST_CHECK_EQ(older.already, -EALREADY);
  SELFTEST_CHECK_EQ(younger.already, -EALREADY);
  SELFTEST_CHECK_EQ(older.ctx.acquired, 1);

  complete(&older.go);
  SELFTEST_CHECK(wait_until([a] { return sleeping(a); }));
  SELFTEST_CHECK(!older.done);
  complete(&younger.go);
  SELFTEST_CHECK(wait_until([] { return older.done && younger.done; }));
  SELFTEST_CHECK_EQ(younger.result, -EDEADLK);
  SELFTEST_CHECK_EQ(older.result, 0);
  SELFTEST_CHECK_EQ(older.ctx.acquired, 0);
  SELFTEST_CHECK(!mutex_is_locked(&l1.base) && !mutex_is_locked(&l2.base));
  SELFTEST_CHECK(!l1.ctx && !l2.ctx);
  SELFTEST_CHECK_EQ(kthread_stop(a), 0);
  SELFTEST_CHECK_EQ(kthread_stop(b), -EDEADLK);
  return 0;
}

}  // namespace

}  // namespace zavik
