// Status words of children's ends as wait4 reports them: an exit, a death by
// SIGKILL, and a death by signal 128, which the signal field cannot hold and
// which reads as an exit with status 128, never as success.
#include <zu.h>

using namespace zu;

namespace {


int status_of(int how) {
  long pid = fork();
  if (pid == 0) {
    if (how > 0)
      zu_syscall(NR_kill, getpid(), how);
    exit(3);
  }
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return status;
}

}  // namespace

int main(int, char **, char **) {
  const struct {
    int how, status;
  } cases[] = {{0, 0x300}, {9, 9}, {128, 0x8000}};
  int failures = 0;
  for (const auto &c : cases) {
    int s = status_of(c.how);
    if (s != c.status) {
      printf("wait_status: FAILED: signal %d: status 0x%x, expected 0x%x\n", c.how, s, c.status);
      failures++;
    }
  }
  return failures ? 1 : 0;
}
