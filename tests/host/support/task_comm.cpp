// Host half of the task's command name.
#include <string.h>

#include <host/task.h>
#include <zavik/sched.h>

namespace zavik {

namespace {
char current_comm[16] = "host-test";
}

void host::set_current_comm(const char *comm) {
  strncpy(current_comm, comm, sizeof(current_comm) - 1);
  current_comm[sizeof(current_comm) - 1] = 0;
}

char *__get_task_comm(char *buf, size_t buf_size, task_struct *) {
  strncpy(buf, current_comm, buf_size);
  // A buf_size of 0 would make buf_size - 1 wrap to a huge index; for other sizes the last byte
  // ends a name strncpy had to cut.
  if (buf_size)
    buf[buf_size - 1] = 0;
  return buf;
}

}  // namespace zavik
