// The SysRq key that powers the machine off, from a work item because
// powering off may sleep.
#include <zavik/init.h>
#include <zavik/reboot.h>
#include <zavik/sysrq.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

void do_poweroff(work_struct *) { kernel_power_off(); }

work_struct poweroff_work;

void handle_poweroff(int) {
  if (!poweroff_work.func)
    INIT_WORK(&poweroff_work, do_poweroff);
  schedule_work(&poweroff_work);
}

const sysrq_key_op sysrq_poweroff_op = {
    .handler = handle_poweroff,
    .help_msg = "poweroff(o)",
    .action_msg = "Power Off",
    .enable_mask = SYSRQ_ENABLE_BOOT,
};

int __init pm_sysrq_init() {
  register_sysrq_key('o', &sysrq_poweroff_op);
  return 0;
}
subsys_initcall(pm_sysrq_init);

}  // namespace

}  // namespace zavik
