// Host halves of the services the page-cache code calls in other
// subsystems, each doing what the kernel's stand-in or the real service does
// with no process, no buffer heads and no tmpfs: weak, so the page-cache
// tests (or fuller halves elsewhere) can replace them.
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/timer.h>
#include <zavik/wait.h>
#include <zavik/writeback.h>

#include <host/services.h>

namespace zavik {

__weak bool shmem_mapping(address_space *) { return false; }
__weak void touch_atime(const path *) {}
__weak int file_remove_privs(file *) { return 0; }
__weak int file_update_time(file *) { return 0; }
__weak int vfs_fsync_range(file *, loff_t, loff_t, int) { return -EINVAL; }
__weak int try_to_free_buffers(page *) { return 1; }
__weak void block_invalidatepage(page *, unsigned int, unsigned int) {}
__weak void unmap_mapping_range(address_space *, loff_t, loff_t, int) {}
__weak int page_mkclean(page *) { return 0; }
__weak int send_sig(int, task_struct *, int) { return 0; }

// I/O sleeps: the untimed one is a schedule (the test's hook ends it); a
// timed one finds its time already passed.
__weak void io_schedule() { schedule(); }
__weak long io_schedule_timeout(long) { return 0; }

// A keyed wake-up that stops after one exclusive waiter; the host queue is
// never long enough to need the bookmark.
__weak void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                          wait_queue_entry *) {
  __wake_up(wq_head, mode, 1, key);
}

__weak void synchronize_sched() { synchronize_rcu(); }

}  // namespace zavik
