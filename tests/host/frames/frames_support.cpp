// Link-time stand-ins of the frames tests: the current task with its thread
// flags, and the real-time clock the receive stamps read. The sysfs the
// device core calls is host/devmodel/unmounted_sysfs.cpp's (these devices
// never register).
#include <zavik/sched.h>
#include <zavik/timekeeping.h>

namespace zavik {

// A task record with thread flags, for the run's reschedule check.
namespace {
alignas(16) char task_block[sizeof(task_struct)];
alignas(16) char thread_block[sizeof(thread_info)];
}  // namespace
task_struct *get_current() {
  auto *t = reinterpret_cast<task_struct *>(task_block);
  t->stack = thread_block;
  return t;
}

// The real-time clock the receive stamps read.
ktime_t wall_clock = 1000;
ktime_t ktime_get_with_offset(tk_offsets) { return wall_clock; }

}  // namespace zavik
