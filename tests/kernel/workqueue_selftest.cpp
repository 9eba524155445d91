// Self-tests of the workqueues on the processor, from the init thread once
// the workers run: single queueing, flushing and cancelling of running items,
// concurrency management when an item sleeps, the active limit, delayed
// items, ordered unbound queues and the worker names.
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/jiffies.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

struct probe {
  work_struct work;
  int runs;
  int requeue;            // times the function queues itself again
  completion *wait_for;   // sleeps on this before returning
  completion *signal;     // completed on each run
  task_struct *ran_on;
  char comm[16];
  int order;
};

int run_counter;

void probe_fn(work_struct *w) {
  auto *p = container_of(w, probe, work);
  p->runs++;
  p->order = ++run_counter;
  p->ran_on = current;
  strlcpy(p->comm, current->comm, sizeof(p->comm));
  if (p->wait_for)
    wait_for_completion(p->wait_for);
  if (p->signal)
    complete(p->signal);
  if (p->requeue > 0) {
    p->requeue--;
    schedule_work(&p->work);
  }
}

void init_probe(probe *p) {
  *p = {};
  INIT_WORK(&p->work, probe_fn);
}

}  // namespace

// A pending item is queued once; an item may queue itself while it runs and
// then runs once more; flush_work waits for an item queued behind others and
// returns false for an idle one.
ZAVIK_SELFTEST(wq_queue_flush, selftest_stage::late) {
  probe a, b;
  init_probe(&a);
  init_probe(&b);
  scope_exit drain([&] {
    cancel_work_sync(&a.work);
    cancel_work_sync(&b.work);
  });
  SELFTEST_CHECK(schedule_work(&a.work));
  SELFTEST_CHECK(!schedule_work(&a.work));
  SELFTEST_CHECK(schedule_work(&b.work));
  SELFTEST_CHECK(flush_work(&b.work));
  SELFTEST_CHECK_EQ(a.runs, 1);
  SELFTEST_CHECK_EQ(b.runs, 1);
  SELFTEST_CHECK(a.order < b.order);
  SELFTEST_CHECK(!flush_work(&a.work));

  a.requeue = 1;
  SELFTEST_CHECK(schedule_work(&a.work));
  flush_scheduled_work();
  flush_work(&a.work);
  SELFTEST_CHECK_EQ(a.runs, 3);
  SELFTEST_CHECK(!work_pending(&a.work));
  return 0;
}

// Worker names of the bound normal and high-priority pools and of an
// unbound pool.
ZAVIK_SELFTEST(wq_worker_names, selftest_stage::late) {
  probe n, h, u;
  init_probe(&n);
  init_probe(&h);
  init_probe(&u);
  queue_work(system_wq, &n.work);
  queue_work(system_highpri_wq, &h.work);
  queue_work(system_unbound_wq, &u.work);
  flush_work(&n.work);
  flush_work(&h.work);
  flush_work(&u.work);
  SELFTEST_CHECK(!strncmp(n.comm, "kworker/0:", 10) && n.comm[strlen(n.comm) - 1] != 'H');
  SELFTEST_CHECK(!strncmp(h.comm, "kworker/0:", 10) && h.comm[strlen(h.comm) - 1] == 'H');
  SELFTEST_CHECK(!strncmp(u.comm, "kworker/u", 9) && strchr(u.comm, ':'));
  return 0;
}

// An item that sleeps lets the next item of its pool run on another worker
// (the second one wakes the first); items that only compute share one worker.
ZAVIK_SELFTEST(wq_concurrency, selftest_stage::late) {
  completion release;
  init_completion(&release);
  probe sleeper, waker, c1, c2;
  init_probe(&sleeper);
  init_probe(&waker);
  init_probe(&c1);
  init_probe(&c2);
  scope_exit drain([&] {
    complete(&release);
    cancel_work_sync(&sleeper.work);
    cancel_work_sync(&waker.work);
    cancel_work_sync(&c1.work);
    cancel_work_sync(&c2.work);
  });
  sleeper.wait_for = &release;
  waker.signal = &release;
  schedule_work(&sleeper.work);
  schedule_work(&waker.work);
  flush_work(&sleeper.work);
  SELFTEST_CHECK_EQ(sleeper.runs, 1);
  SELFTEST_CHECK_EQ(waker.runs, 1);
  SELFTEST_CHECK(sleeper.ran_on != waker.ran_on);

  schedule_work(&c1.work);
  schedule_work(&c2.work);
  flush_work(&c2.work);
  SELFTEST_CHECK(c1.ran_on == c2.ran_on);
  return 0;
}

// cancel_work_sync on a running item returns only after the run ended and
// leaves the item in its initial state; on a pending one it takes it off.
ZAVIK_SELFTEST(wq_cancel, selftest_stage::late) {
  static probe p;
  init_probe(&p);
  static completion started;
  init_completion(&started);
  p.signal = &started;
  // The item tells it started, then sleeps a few ticks before it counts.
  struct slow {
    static void fn(work_struct *w) {
      auto *pp = container_of(w, probe, work);
      complete(pp->signal);
      schedule_timeout_uninterruptible(5);
      pp->runs++;
    }
  };
  p.work.func = slow::fn;
  schedule_work(&p.work);
  wait_for_completion(&started);
  SELFTEST_CHECK(!cancel_work_sync(&p.work));
  SELFTEST_CHECK_EQ(p.runs, 1);
  SELFTEST_CHECK_EQ(p.work.data, WORK_STRUCT_NO_POOL);

  // Pending behind a sleeper: the cancel takes it back and it never runs.
  completion release;
  init_completion(&release);
  probe blocker, victim;
  init_probe(&blocker);
  init_probe(&victim);
  workqueue *wq = alloc_ordered_workqueue("wqtest_cancel", 0);
  SELFTEST_CHECK(wq);
  scope_exit release_and_destroy([&] {
    complete(&release);
    destroy_workqueue(wq);
  });
  blocker.wait_for = &release;
  queue_work(wq, &blocker.work);
  queue_work(wq, &victim.work);
  SELFTEST_CHECK(cancel_work(&victim.work));
  SELFTEST_CHECK(!cancel_work(&victim.work));
  complete(&release);
  flush_workqueue(wq);
  SELFTEST_CHECK_EQ(blocker.runs, 1);
  SELFTEST_CHECK_EQ(victim.runs, 0);
  return 0;
}

// Active limits: 1000 is clamped (with the message), and an ordered queue
// holds its later items back, running them in order.
ZAVIK_SELFTEST(wq_max_active, selftest_stage::late) {
  workqueue *wide = alloc_workqueue("wqtest_wide", 0, 1000);
  SELFTEST_CHECK(wide);
  destroy_workqueue(wide);

  workqueue *wq = alloc_workqueue("wqtest_ordered", WQ_UNBOUND, 1);
  SELFTEST_CHECK(wq);
  completion release;
  init_completion(&release);
  probe p[3];
  scope_exit release_and_destroy([&] {
    complete(&release);
    destroy_workqueue(wq);
  });
  for (probe &x : p)
    init_probe(&x);
  p[0].wait_for = &release;
  for (probe &x : p)
    SELFTEST_CHECK(queue_work(wq, &x.work));
  schedule_timeout_uninterruptible(2);
  SELFTEST_CHECK(workqueue_congested(WORK_CPU_UNBOUND, wq));
  SELFTEST_CHECK_EQ(p[1].runs, 0);
  complete(&release);
  flush_workqueue(wq);
  SELFTEST_CHECK(!workqueue_congested(WORK_CPU_UNBOUND, wq));
  for (probe &x : p)
    SELFTEST_CHECK_EQ(x.runs, 1);
  SELFTEST_CHECK(p[0].order < p[1].order && p[1].order < p[2].order);
  return 0;
}

// Delayed items: a cancel before the timer fires means no run; a new delay
// of 0 runs a waiting item at once; the timer queues it after the delay.
ZAVIK_SELFTEST(wq_delayed, selftest_stage::late) {
  static int runs;
  runs = 0;
  struct fn {
    static void run(work_struct *) { runs++; }
  };
  delayed_work dw;
  INIT_DELAYED_WORK(&dw, fn::run);
  scope_exit cancel([&] { cancel_delayed_work_sync(&dw); });
  SELFTEST_CHECK(schedule_delayed_work(&dw, 50));
  SELFTEST_CHECK(!schedule_delayed_work(&dw, 50));
  SELFTEST_CHECK(cancel_delayed_work(&dw));
  schedule_timeout_uninterruptible(60);
  SELFTEST_CHECK_EQ(runs, 0);

  SELFTEST_CHECK(schedule_delayed_work(&dw, 50));
  SELFTEST_CHECK(mod_delayed_work(system_wq, &dw, 0));
  flush_delayed_work(&dw);
  SELFTEST_CHECK_EQ(runs, 1);

  unsigned long start = jiffies;
  SELFTEST_CHECK(!mod_delayed_work(system_wq, &dw, 3));
  for (int ticks = 0; runs < 2 && ticks < 50; ticks++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK_EQ(runs, 2);
  SELFTEST_CHECK(time_after_eq(jiffies, start + 3));
  SELFTEST_CHECK(!cancel_delayed_work_sync(&dw));
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// Reads (want == nullptr: writes value to) file under the sysfs mount:
// the byte count or the error.
ssize_t sysfs_io(vfsmount *mnt, const char *name, const char *value, char *buf, size_t len) {
  file *f = file_open_root(mnt->mnt_root, mnt, name, value ? O_WRONLY : O_RDONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = value ? kernel_write(f, value, strlen(value), &pos) : kernel_read(f, buf, len - 1, &pos);
  if (!value && n >= 0)
    buf[n] = 0;
  filp_close(f, nullptr);
  return n;
}

}  // namespace

// A WQ_SYSFS workqueue is a device on the "workqueue" bus with its
// attributes, the unbound ones too when it is unbound; it goes with the
// workqueue.
ZAVIK_SELFTEST(wq_sysfs, selftest_stage::late) {
  file_system_type *type = get_fs_type("sysfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  workqueue *unbound = alloc_workqueue("wqtest_sysfs", WQ_SYSFS | WQ_UNBOUND, 4);
  workqueue *bound = alloc_workqueue("wqtest_sysfs_bound", WQ_SYSFS, 0);
  char per_cpu[8] = {}, bound_per_cpu[8] = {}, max_active[8] = {}, nice[8] = {}, writeback[8] = {};
  const char *dir = "bus/workqueue/devices/wqtest_sysfs/";
  char path[96];
  auto at = [&](const char *d, const char *file) {
    snprintf(path, sizeof(path), "%s%s", d, file);
    return path;
  };
  ssize_t r_per_cpu = sysfs_io(mnt, at(dir, "per_cpu"), nullptr, per_cpu, sizeof(per_cpu));
  ssize_t w_max = sysfs_io(mnt, at(dir, "max_active"), "7", nullptr, 0);
  ssize_t w_max_bad = sysfs_io(mnt, at(dir, "max_active"), "0", nullptr, 0);
  ssize_t r_max = sysfs_io(mnt, at(dir, "max_active"), nullptr, max_active, sizeof(max_active));
  ssize_t w_nice = sysfs_io(mnt, at(dir, "nice"), "5", nullptr, 0);
  ssize_t w_nice_bad = sysfs_io(mnt, at(dir, "nice"), "30", nullptr, 0);
  ssize_t r_nice = sysfs_io(mnt, at(dir, "nice"), nullptr, nice, sizeof(nice));
  const char *bdir = "bus/workqueue/devices/wqtest_sysfs_bound/";
  ssize_t r_bound = sysfs_io(mnt, at(bdir, "per_cpu"), nullptr, bound_per_cpu, sizeof(bound_per_cpu));
  ssize_t bound_nice = sysfs_io(mnt, at(bdir, "nice"), nullptr, nice + 4, 4);
  ssize_t r_wb = sysfs_io(mnt, "bus/workqueue/devices/writeback/per_cpu", nullptr, writeback, sizeof(writeback));
  // The bus's mask of the processors unbound work may use: the one processor.
  char mask[8] = {};
  ssize_t w_mask = sysfs_io(mnt, "bus/workqueue/cpumask", "1\n", nullptr, 0);
  ssize_t w_mask_bad = sysfs_io(mnt, "bus/workqueue/cpumask", "zz", nullptr, 0);
  ssize_t r_mask = sysfs_io(mnt, "bus/workqueue/cpumask", nullptr, mask, sizeof(mask));
  if (unbound)
    destroy_workqueue(unbound);
  if (bound)
    destroy_workqueue(bound);
  ssize_t gone = sysfs_io(mnt, at(dir, "per_cpu"), nullptr, per_cpu + 4, 4);
  kern_unmount(mnt);
  SELFTEST_CHECK(unbound && bound);
  SELFTEST_CHECK(r_per_cpu == 2 && !strcmp(per_cpu, "0\n"));
  SELFTEST_CHECK_EQ(w_max, 1);
  SELFTEST_CHECK_EQ(w_max_bad, -EINVAL);
  SELFTEST_CHECK(r_max == 2 && !strcmp(max_active, "7\n"));
  SELFTEST_CHECK_EQ(w_nice, 1);
  SELFTEST_CHECK_EQ(w_nice_bad, -EINVAL);
  SELFTEST_CHECK(r_nice == 2 && !strncmp(nice, "5\n", 2));
  SELFTEST_CHECK(r_bound == 2 && !strcmp(bound_per_cpu, "1\n"));
  SELFTEST_CHECK_EQ(bound_nice, -ENOENT);
  SELFTEST_CHECK(r_wb == 2 && !strcmp(writeback, "0\n"));
  SELFTEST_CHECK_EQ(w_mask, 2);
  SELFTEST_CHECK(w_mask_bad < 0);
  SELFTEST_CHECK(r_mask == 2 && !strcmp(mask, "1\n"));
  SELFTEST_CHECK_EQ(gone, -ENOENT);
  return 0;
}

}  // namespace zavik
