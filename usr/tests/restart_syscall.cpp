// restart_syscall with nothing to resume: the first call a program makes,
// and the first call of a forked child, fail with EINTR.
#include <zu.h>

using namespace zu;

namespace {


}  // namespace

int main(int, char **, char **) {
  long r = zu_syscall(NR_restart_syscall);
  if (r != -EINTR) {
    printf("restart_syscall: FAILED: first call: %ld\n", r);
    return 1;
  }
  long pid = fork();
  if (pid == 0)
    exit(zu_syscall(NR_restart_syscall) == -EINTR ? 0 : 1);
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid || !exited(status) || exit_code(status) != 0) {
    printf("restart_syscall: FAILED: in a child: pid %ld, status 0x%x\n", pid, status);
    return 1;
  }
  return 0;
}
