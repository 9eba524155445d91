// Log dumpers: clients that save the log when the system panics, oopses or
// restarts.
#pragma once

namespace zavik {

enum kmsg_dump_reason {
  KMSG_DUMP_UNDEF = 0,
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

// Hands the log to every registered dumper for the reason.
void kmsg_dump(kmsg_dump_reason reason);

}  // namespace zavik
