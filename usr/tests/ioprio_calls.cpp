// I/O priorities from user mode: a fresh task reads 4; real time needs
// CAP_SYS_ADMIN, class none takes no level, idle takes any; another user's
// task needs CAP_SYS_NICE; a set priority is inherited at fork; a process
// group reads the best of its members, a member without a context counting
// as best effort level 4.
#include <zu.h>

using namespace zu;

namespace {

constexpr int WHO_PROCESS = 1, WHO_PGRP = 2;
constexpr int CLASS_RT = 1, CLASS_BE = 2, CLASS_IDLE = 3;
constexpr int prio(int cls, int data) { return cls << 13 | data; }

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("ioprio_calls: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long ioprio_set(int which, long who, int ioprio) { return zu_syscall(NR_ioprio_set, which, who, ioprio); }
long ioprio_get(int which, long who) { return zu_syscall(NR_ioprio_get, which, who); }

// Runs fn in a child; its failures count as the child's exit status.
int in_child(void (*fn)()) {
  long pid = fork();
  if (pid == 0) {
    failures = 0;  // the child counts only its own
    fn();
    exit(failures);
  }
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

// A child that only waits to be killed.
long idle_child() {
  long pid = fork();
  if (pid == 0)
    for (;;)
      zu_syscall(NR_pause);
  return pid;
}

void reap(long pid) {
  kill(pid, SIGKILL);
  int status;
  wait4(pid, &status, 0);
}

void own_priority() {
  CHECK(ioprio_get(WHO_PROCESS, 0) == 4);
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(0, 3)) == -EINVAL);
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 8)) == -EINVAL);
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_IDLE, 100)) == 0);
  CHECK(ioprio_get(WHO_PROCESS, 0) == prio(CLASS_IDLE, 100));
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_RT, 1)) == 0);  // root
  CHECK(ioprio_get(WHO_PROCESS, 0) == prio(CLASS_RT, 1));
  CHECK(ioprio_get(7, 0) == -EINVAL);
  CHECK(ioprio_get(WHO_PROCESS, 999999) == -ESRCH);
}

long foreign;  // a root task another user tries to change

void unprivileged() {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_RT, 0)) == -EPERM);
  CHECK(ioprio_set(WHO_PROCESS, foreign, prio(CLASS_BE, 2)) == -EPERM);
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 2)) == 0);
}

void group_and_fork() {
  CHECK(zu_syscall(NR_setpgid, 0, 0) == 0);
  long member = idle_child();  // forked before any priority: no context
  CHECK(ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 2)) == 0);
  CHECK(ioprio_get(WHO_PGRP, 0) == prio(CLASS_BE, 2));
  CHECK(ioprio_get(WHO_PROCESS, member) == 4);
  // The child of a task with a priority starts with it.
  long inheritor = idle_child();
  CHECK(ioprio_get(WHO_PROCESS, inheritor) == prio(CLASS_BE, 2));
  reap(inheritor);
  // Setting the whole group reaches the member too.
  CHECK(ioprio_set(WHO_PGRP, 0, prio(CLASS_BE, 5)) == 0);
  CHECK(ioprio_get(WHO_PROCESS, member) == prio(CLASS_BE, 5));
  reap(member);
}

}  // namespace

int main(int, char **, char **) {
  CHECK(in_child(own_priority) == 0);
  foreign = idle_child();
  CHECK(in_child(unprivileged) == 0);
  reap(foreign);
  CHECK(in_child(group_and_fork) == 0);
  if (!failures)
    printf("ioprio_calls: ok\n");
  return failures ? 1 : 0;
}
