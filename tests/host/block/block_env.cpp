// Host halves of the services the block layer calls, for its tests.
#include "block_env.h"

#include <stdlib.h>

#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/cpu.h>
#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include <zavik/writeback.h>

namespace zavik {

int noop_init();
int deadline_init();
int blk_ioc_init();
int blk_mq_init();

task_struct blk_host::task;
int blk_host::softirq_raised;
kmem_cache *blk_host::last_destroyed_cache;

namespace {
void (*block_softirq)(softirq_action *);
// The task's thread_info (its flags: need_resched, pending signals).
thread_info task_info = {.task = &blk_host::task};
}  // namespace

task_struct *get_current() {
  blk_host::task.stack = &task_info;
  return &blk_host::task;
}

void blk_host::run_block_softirq() {
  if (block_softirq)
    block_softirq(nullptr);
}

void blk_host::block_init_once() {
  static bool done;
  if (done)
    return;
  done = true;
  boot_cpu_init();    // processor 0 online: the statistics windows read it
  radix_tree_init();  // queue ids
  init_bio();
  blk_settings_init();
  blk_ioc_init();
  blk_softirq_init();
  blk_mq_init();
  blk_dev_init();
  noop_init();
  deadline_init();
}

void open_softirq(int nr, void (*action)(softirq_action *)) {
  if (nr == BLOCK_SOFTIRQ)
    block_softirq = action;
}
void raise_softirq_irqoff(unsigned int nr) {
  if (nr == BLOCK_SOFTIRQ)
    blk_host::softirq_raised++;
}

void kmem_cache_destroy(kmem_cache *s) { blk_host::last_destroyed_cache = s; }

// Backing devices: the record with its congestion state.
backing_dev_info *bdi_alloc_node(gfp_t, int) {
  auto *bdi = static_cast<backing_dev_info *>(calloc(1, sizeof(backing_dev_info)));
  auto *cong = static_cast<bdi_writeback_congested *>(calloc(1, sizeof(bdi_writeback_congested)));
  if (!bdi || !cong) {
    free(bdi);
    free(cong);
    return nullptr;
  }
  bdi->wb.congested = cong;
  bdi->wb.bdi = bdi;
  return bdi;
}
void bdi_put(backing_dev_info *bdi) {
  free(bdi->wb.congested);
  free(bdi);
}
void set_wb_congested(bdi_writeback_congested *c, int sync) { c->state |= 1ul << sync; }
void clear_wb_congested(bdi_writeback_congested *c, int sync) { c->state &= ~(1ul << sync); }

int laptop_mode;
int block_dump;
void laptop_io_completion(backing_dev_info *) {}
void laptop_mode_timer_fn(unsigned long) {}
unsigned long max_low_pfn = 8192;

// No block-device records or page cache here: disks registered by the
// tests are never opened, and no scan reads a sector.
block_device *bdget(u32) { return nullptr; }
void bdput(block_device *) {}
int blkdev_get(block_device *, u32, void *) { return -ENXIO; }
void blkdev_put(block_device *, u32) {}
void bdev_unhash_inode(u32) {}
int fsync_bdev(block_device *) { return 0; }
int __invalidate_device(block_device *, bool) { return 0; }
void check_disk_size_change(gendisk *, block_device *) {}
page *read_cache_page(address_space *, pgoff_t, int (*)(void *, page *), void *) {
  return static_cast<page *>(ERR_PTR(-EIO));
}

unsigned long round_jiffies_up(unsigned long j) {
  const unsigned long r = j - (j % HZ) + HZ;
  return time_after(r, jiffies) ? r : j;
}

}  // namespace zavik

namespace zavik {

// Completions of the one task: a wait hands control to the schedule hook,
// which plays the completing side.
void complete(completion *x) { x->done++; }
void wait_for_completion_io(completion *x) {
  while (!x->done)
    schedule();
  x->done--;
}

}  // namespace zavik

namespace zavik {

// Delayed work runs like plain work here: when the test runs the queue. Its
// timer's expiry records when it was due, so tests can check the delay.
void delayed_work_timer_fn(unsigned long) {}
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  if (work_pending(&dwork->work))
    return false;  // a pending run keeps its time
  dwork->timer.expires = jiffies + delay;
  return queue_work_on(cpu, wq, &dwork->work);
}
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  const bool pending = work_pending(&dwork->work);
  dwork->timer.expires = jiffies + delay;
  queue_work_on(cpu, wq, &dwork->work);
  return pending;
}
bool cancel_delayed_work_sync(delayed_work *dwork) { return cancel_work_sync(&dwork->work); }
bool cancel_delayed_work(delayed_work *dwork) { return cancel_work_sync(&dwork->work); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
// No scheduler type of the tests keeps per-task data, so nothing waits on RCU.
void rcu_barrier_sched() {}
void destroy_workqueue(workqueue *wq) { free(wq); }

// Growing the bio cache registry (the host kmalloc is malloc underneath).
void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (!p)
    return __kmalloc(new_size, flags);
  return realloc(const_cast<void *>(p), new_size);
}

}  // namespace zavik

namespace zavik {

// Waits of the multi-queue path: one task, so a timed wait is one pass
// through the schedule hook; a hybrid poll sleeper is left for the test's
// hook to wake as its timer would.
long schedule_timeout(long timeout) {
  schedule();
  return timeout > 0 ? timeout - 1 : 0;
}
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  list_add(&wq_entry->entry, &wq_head->head);
}
void remove_wait_queue(wait_queue_head *, wait_queue_entry *wq_entry) { list_del_init(&wq_entry->entry); }
hrtimer_sleeper *blk_host::poll_sleeper;
void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task) {
  sl->task = task;
  blk_host::poll_sleeper = sl;
}

}  // namespace zavik

namespace zavik {

// The zero page the range operations write, and page dirtying without a
// mapping behind the page.
alignas(4096) static char zero_page_memory[4096];
unsigned long empty_zero_page = reinterpret_cast<unsigned long>(zero_page_memory);
int set_page_dirty_lock(page *p) { return !TestSetPageDirty(p); }

}  // namespace zavik

namespace zavik {

// The disks of these tests have no directory: their attribute files are
// not made.
int sysfs_create_files(kobject *, const attribute *const *) { return 0; }
void sysfs_remove_files(kobject *, const attribute *const *) {}

}  // namespace zavik
