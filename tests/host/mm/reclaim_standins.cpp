// Host stand-ins for reclaim, compaction and the OOM killer behind the real
// page allocator's slow path: nothing can be reclaimed or compacted and the
// killer finds nobody, so an allocation that does not fit fails as it would
// on a board with nothing left to free. Weak: a test that drives the slow
// path defines its own.
#include <zavik/compaction.h>
#include <zavik/mutex.h>
#include <zavik/oom.h>
#include <asm/thread_info.h>
#include <zavik/sched.h>
#include <zavik/swap.h>

#include "../../../mm/internal.h"

namespace zavik {

// The one task as a full record: the slow path reads its flags, priority,
// signal record and reclaim state.
__weak task_struct *get_current() {
  alignas(8) static unsigned char stack[THREAD_SIZE];
  static task_struct task;
  if (!task.stack) {
    task.stack = stack;
    task.prio = 120;
  }
  return &task;
}

__weak DEFINE_MUTEX(oom_lock);
__weak bool out_of_memory(oom_control *) { return false; }
__weak bool tsk_is_oom_victim(task_struct *) { return false; }
__weak void show_mem(unsigned int, const unsigned long *) {}
__weak unsigned long try_to_free_pages(zonelist *, int, gfp_t, void *) { return 0; }
__weak void wakeup_kswapd(zone *, int, int) {}
__weak unsigned long zone_reclaimable_pages(zone *) { return 0; }
__weak compact_result try_to_compact_pages(gfp_t, unsigned, unsigned, const alloc_context *, int) {
  return COMPACT_SKIPPED;
}
__weak bool compaction_zonelist_suitable(const alloc_context *, int, unsigned) { return false; }
__weak long congestion_wait(int, long timeout) { return timeout; }
__weak long schedule_timeout_uninterruptible(long timeout) { return timeout; }

}  // namespace zavik
