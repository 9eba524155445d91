// Test controls of the scheduler's host build: which task is current.
#pragma once

#include <zavik/sched.h>

namespace zavik::sched_host {

extern task_struct *current_task;

}  // namespace zavik::sched_host
