// Host half of the task switch: there is no register switch on the host, so
// the scheduler's call is out of line and a test that reaches it defines it.
#pragma once

#include <zavik/sched.h>

namespace zavik {

task_struct *switch_to(task_struct *prev, task_struct *next);

}  // namespace zavik
