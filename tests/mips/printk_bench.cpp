// Benchmark of printk on the emulated processor: ITER messages of 40
// characters at information level, with a console attached that writes
// through the o32 write call, or (FILTERED) with the console level set so
// that the console skips them. The driver runs two ITER values and divides
// the difference of the retired instructions by the extra calls.
#include <zavik/clk.h>
#include <zavik/console.h>
#include <zavik/irq_work.h>
#include <zavik/printk.h>
#include <zavik/semaphore.h>
#include <zavik/wait.h>

extern "C" long sys_write(int fd, const void *buf, long len);
extern "C" volatile unsigned long user_irq_status = 1;

namespace zavik {

// The services of other subsystems that the log and console code call, in
// the form a single-threaded program without interrupts needs.
u64 sched_clock() {
  static u64 now;
  return now += 1000;
}
bool irq_work_queue(irq_work *) { return false; }
void down(semaphore *sem) { sem->count--; }
int down_trylock(semaphore *sem) {
  if (!sem->count)
    return 1;
  sem->count--;
  return 0;
}
void up(semaphore *sem) { sem->count++; }
namespace {
char the_task;
}
task_struct *get_current() { return reinterpret_cast<task_struct *>(&the_task); }
int _cond_resched() { return 0; }
void __wake_up(wait_queue_head *, unsigned int, int, void *) {}
void console_sysfs_notify() {}
void warn_slowpath_fmt(const char *, int, const char *, ...) {}
void warn_slowpath_null(const char *, int) {}
u32 preempt_count() { return 0; }
// No symbol table in this program: the formatter's %pS and friends are unused.
int sprint_symbol(char *buffer, unsigned long) { return (buffer[0] = 0); }
int sprint_symbol_no_offset(char *buffer, unsigned long) { return (buffer[0] = 0); }
int sprint_backtrace(char *buffer, unsigned long) { return (buffer[0] = 0); }
// No clocks either (%pC).
const char *__clk_get_name(const clk *) { return nullptr; }
// printk_delay is 0 here, and %pK prints no pointers this program makes.
void mdelay(unsigned long) {}
bool has_capability_noaudit(task_struct *, int) { return false; }

namespace {

void bench_write(console *, const char *s, unsigned int count) { sys_write(1, s, count); }

console bench_console = {
    .name = "bench",
    .write = bench_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .match = nullptr,
    .flags = 0,
    .index = -1,
    .cflag = 0,
    .speed = 0,
    .data = nullptr,
    .next = nullptr,
};

}  // namespace
}  // namespace zavik

using namespace zavik;

extern "C" int main() {
  register_console(&bench_console);
  if (!(bench_console.flags & console_flag_enabled))
    return 1;
  if (FILTERED)
    console_loglevel = 1;
  for (int i = 0; i < ITER; i++)
    printk(KERN_INFO "printk benchmark: forty characters long.\n");
  return 0;
}
