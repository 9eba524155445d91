// The banner lines of stack and register dumps. Apart from the log itself
// so that the log's host builds need no task, taint or workqueue records.
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/smp.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/workqueue.h>

namespace zavik {

// Processor, task, taint, release and the version up to its first blank
// (the build number); the board's name once set; the work item a worker runs.
void dump_stack_print_info(const char *log_lvl) {
  const char *version = utsname()->version;
  printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, static_cast<int>(smp_processor_id()), task_pid_nr(current),
         current->comm, print_tainted(), utsname()->release, static_cast<int>(strcspn(version, " ")), version);
  if (dump_stack_arch_desc_str[0])
    printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
  print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl) {
  dump_stack_print_info(log_lvl);
  printk("%stask: %p task.stack: %p\n", log_lvl, current, current->stack);
}

}  // namespace zavik
