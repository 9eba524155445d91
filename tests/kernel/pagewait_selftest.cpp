// Self-tests of the page lock with kernel threads waiting on it: an unlock
// wakes one lock waiter of its own page from a hashed queue that other
// pages' waiters share, and the page's waiters flag follows; a killable
// lock wait ends on SIGKILL only while the page stays locked; the fault
// path's lock releases mmap_sem or keeps it as its flags say; truncation
// waits for a page's writeback to end. The init
// thread hands the processor to the threads by sleeping a tick at a time.
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/syscalls.h>
#include <zavik/writeback.h>

#include "thread_wait.h"

namespace zavik {

namespace {

// The queue of the page wait table a page's waiters use.
unsigned wait_bucket(const page *p) { return (static_cast<u32>(reinterpret_cast<uintptr_t>(p)) * 0x61C88647u) >> 24; }

struct page_locker {
  page *pg;
  bool killable;
  volatile int state;  // 0 waiting, 1 holding the lock, 2 finished
  int result;
  completion release;
};

int page_locker_thread(void *arg) {
  auto *l = static_cast<page_locker *>(arg);
  if (l->killable) {
    l->result = lock_page_killable(l->pg);
  } else {
    lock_page(l->pg);
    l->result = 0;
  }
  if (l->result == 0) {
    l->state = 1;
    wait_for_completion(&l->release);
    unlock_page(l->pg);
  }
  current->pending.signal.sig[0] = 0;
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  l->state = 2;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return l->result;
}

task_struct *start(page_locker &l, page *p, bool killable) {
  l.pg = p;
  l.killable = killable;
  l.state = 0;
  l.result = 1;
  init_completion(&l.release);
  task_struct *t = kthread_create(page_locker_thread, &l, "page-locker");
  if (IS_ERR(t))
    return nullptr;
  wake_up_process(t);
  return t;
}

void send_kill(task_struct *t) {
  t->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  wake_up_process(t);
}

// Two fresh pages whose waiters share a queue (257 pages always hold such
// a pair); the rest go back.
bool pages_sharing_a_queue(page **a, page **b) {
  constexpr int N = 257;
  static page *pages[N];
  int n = 0, i = -1, j = -1;
  while (n < N && i < 0) {
    pages[n] = alloc_page(GFP_KERNEL);
    if (!pages[n])
      break;
    for (int k = 0; k < n; k++) {
      if (wait_bucket(pages[k]) == wait_bucket(pages[n])) {
        i = k;
        j = n;
        break;
      }
    }
    n++;
  }
  for (int k = 0; k < n; k++)
    if (k != i && k != j)
      __free_page(pages[k]);
  if (i < 0)
    return false;
  *a = pages[i];
  *b = pages[j];
  return true;
}

// P and Q share a queue: two threads wait to lock P, one to lock Q. Each
// unlock of P hands it to P's next waiter only; P's waiters flag stays
// while Q's waiter shares the queue and goes with the first wake that finds
// no waiter of P; unlocking Q then wakes its waiter and empties the queue.
ZAVIK_SELFTEST(pagewait_shared_queue, selftest_stage::late) {
  page *p, *q;
  SELFTEST_CHECK(pages_sharing_a_queue(&p, &q));
  static page_locker p1, p2, q1;
  SELFTEST_CHECK(trylock_page(p));
  SELFTEST_CHECK(trylock_page(q));
  task_struct *tp1 = start(p1, p, false);
  SELFTEST_CHECK(tp1 && wait_until([tp1] { return sleeping(tp1); }));
  task_struct *tp2 = start(p2, p, false);
  task_struct *tq1 = start(q1, q, false);
  SELFTEST_CHECK(tp2 && tq1 && wait_until([tp2, tq1] { return sleeping(tp2) && sleeping(tq1); }));
  SELFTEST_CHECK(PageWaiters(p) && PageWaiters(q));

  unlock_page(p);
  SELFTEST_CHECK(wait_until([] { return p1.state == 1; }));
  SELFTEST_CHECK(sleeping(tp2) && p2.state == 0);
  SELFTEST_CHECK(sleeping(tq1) && q1.state == 0);
  SELFTEST_CHECK(PageWaiters(p) && PageWaiters(q));
  complete(&p1.release);
  SELFTEST_CHECK(wait_until([] { return p2.state == 1; }));
  SELFTEST_CHECK_EQ(p1.state, 2);
  SELFTEST_CHECK(PageWaiters(p));  // the wake saw P's second waiter
  complete(&p2.release);
  SELFTEST_CHECK(wait_until([] { return p2.state == 2; }));
  SELFTEST_CHECK(!PageLocked(p) && !PageWaiters(p));
  SELFTEST_CHECK(sleeping(tq1) && q1.state == 0 && PageWaiters(q));

  unlock_page(q);
  SELFTEST_CHECK(wait_until([] { return q1.state == 1; }));
  complete(&q1.release);
  SELFTEST_CHECK(wait_until([] { return q1.state == 2; }));
  SELFTEST_CHECK(!PageLocked(q) && !PageWaiters(q));
  SELFTEST_CHECK_EQ(kthread_stop(tp1), 0);
  SELFTEST_CHECK_EQ(kthread_stop(tp2), 0);
  SELFTEST_CHECK_EQ(kthread_stop(tq1), 0);
  __free_page(p);
  __free_page(q);
  return 0;
}

// SIGKILL ends a killable lock wait with EINTR while the page stays locked;
// a waiter woken by the unlock before the signal arrives takes the lock.
ZAVIK_SELFTEST(pagewait_killable_lock, selftest_stage::late) {
  page *p = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(p);
  SELFTEST_CHECK(trylock_page(p));
  static page_locker k1, k2;
  task_struct *t1 = start(k1, p, true);
  SELFTEST_CHECK(t1 && wait_until([t1] { return sleeping(t1); }));
  SELFTEST_CHECK_EQ(t1->state, TASK_KILLABLE);
  send_kill(t1);
  SELFTEST_CHECK(wait_until([] { return k1.state == 2; }));
  SELFTEST_CHECK_EQ(k1.result, -EINTR);
  SELFTEST_CHECK(PageLocked(p));

  task_struct *t2 = start(k2, p, true);
  SELFTEST_CHECK(t2 && wait_until([t2] { return sleeping(t2); }));
  {
    // The waiter runs only after both.
    irq_save_guard guard;
    unlock_page(p);
    send_kill(t2);
  }
  SELFTEST_CHECK(wait_until([] { return k2.state == 1; }));
  SELFTEST_CHECK_EQ(k2.result, 0);
  SELFTEST_CHECK(PageLocked(p));
  complete(&k2.release);
  SELFTEST_CHECK(wait_until([] { return k2.state == 2; }));
  SELFTEST_CHECK(!PageLocked(p) && !PageWaiters(p));
  SELFTEST_CHECK_EQ(kthread_stop(t1), -EINTR);
  SELFTEST_CHECK_EQ(kthread_stop(t2), 0);
  __free_page(p);
  return 0;
}

struct fault_locker {
  page *pg;
  mm_struct *mm;
  unsigned flags;
  volatile int state;  // 0 running or waiting, 2 finished
  int result;
  bool sem_held;   // mmap_sem still held on return
  bool page_held;  // the page lock taken (result 1)
};

int fault_locker_thread(void *arg) {
  auto *f = static_cast<fault_locker *>(arg);
  down_read(&f->mm->mmap_sem);
  f->result = __lock_page_or_retry(f->pg, f->mm, f->flags);
  f->sem_held = rwsem_is_locked(&f->mm->mmap_sem);
  if (f->sem_held)
    up_read(&f->mm->mmap_sem);
  if (f->result) {
    f->page_held = PageLocked(f->pg);
    unlock_page(f->pg);
  }
  current->pending.signal.sig[0] = 0;
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  f->state = 2;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// The fault path's lock of a page someone else holds: whether the fault
// sleeps holding mmap_sem or after releasing it, what ends the wait (the
// unlock or SIGKILL), and what the caller holds on return.
ZAVIK_SELFTEST(pagewait_lock_or_retry, selftest_stage::late) {
  enum { NONE, UNLOCK, KILL };
  struct {
    unsigned flags;
    bool sleeps, sem_while_waiting;
    int action, result;
    bool sem_after;
  } cases[] = {
      {FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, false, true, NONE, 0, true},
      {FAULT_FLAG_ALLOW_RETRY, true, false, UNLOCK, 0, false},
      {FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE, true, false, KILL, 0, false},
      {FAULT_FLAG_KILLABLE, true, true, KILL, 0, false},
      {0, true, true, UNLOCK, 1, true},
  };
  page *p = alloc_page(GFP_KERNEL);
  mm_struct *mm = mm_alloc();
  SELFTEST_CHECK(p && mm);
  static fault_locker f;
  for (const auto &c : cases) {
    SELFTEST_CHECK(trylock_page(p));
    f = {p, mm, c.flags, 0, -1, false, false};
    task_struct *t = kthread_create(fault_locker_thread, &f, "fault-locker");
    SELFTEST_CHECK(!IS_ERR(t));
    wake_up_process(t);
    if (c.sleeps) {
      SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
      SELFTEST_CHECK_EQ(f.state, 0);
      SELFTEST_CHECK_EQ(rwsem_is_locked(&mm->mmap_sem) != 0, c.sem_while_waiting);
    }
    if (c.action == UNLOCK)
      unlock_page(p);
    else if (c.action == KILL)
      send_kill(t);
    SELFTEST_CHECK(wait_until([] { return f.state == 2; }));
    SELFTEST_CHECK_EQ(f.result, c.result);
    SELFTEST_CHECK_EQ(f.sem_held, c.sem_after);
    SELFTEST_CHECK_EQ(f.page_held, c.result == 1);
    // Unless the unlock ended the wait, the page is still ours.
    SELFTEST_CHECK_EQ(PageLocked(p), c.action != UNLOCK);
    if (c.action != UNLOCK)
      unlock_page(p);
    SELFTEST_CHECK(!rwsem_is_locked(&mm->mmap_sem));
    SELFTEST_CHECK_EQ(kthread_stop(t), 0);
  }
  mmput(mm);
  __free_page(p);
  return 0;
}

struct truncater {
  address_space *mapping;
  volatile int state;  // 0 truncating, 2 finished
};

int truncater_thread(void *arg) {
  auto *t = static_cast<truncater *>(arg);
  truncate_inode_pages(t->mapping, 0);
  t->state = 2;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// Truncation skips a page under writeback at first, then waits for the
// end of its writeback and removes it too.
ZAVIK_SELFTEST(pagewait_truncate_waits_for_writeback, selftest_stage::late) {
  const char *name = "/pagewait-truncate";
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  static char buf[2 * PAGE_SIZE];
  SELFTEST_CHECK_EQ(sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
  file *f = fget(static_cast<unsigned>(fd));
  address_space *mapping = f->f_mapping;
  SELFTEST_CHECK_EQ(mapping->nrpages, 2ul);
  page *p = find_lock_page(mapping, 1);
  SELFTEST_CHECK(p);
  set_page_writeback(p);
  unlock_page(p);
  static truncater tr;
  tr = {mapping, 0};
  task_struct *t = kthread_create(truncater_thread, &tr, "truncater");
  SELFTEST_CHECK(!IS_ERR(t));
  wake_up_process(t);
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  SELFTEST_CHECK_EQ(tr.state, 0);
  SELFTEST_CHECK_EQ(mapping->nrpages, 1ul);
  SELFTEST_CHECK(p->mapping == mapping && PageWriteback(p));
  end_page_writeback(p);
  SELFTEST_CHECK(wait_until([] { return tr.state == 2; }));
  SELFTEST_CHECK_EQ(mapping->nrpages, 0ul);
  SELFTEST_CHECK(!p->mapping && !PageWaiters(p));
  SELFTEST_CHECK_EQ(kthread_stop(t), 0);
  put_page(p);
  fput(f);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

}  // namespace

}  // namespace zavik
