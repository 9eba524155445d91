// clone with CLONE_CHILD_SETTID: the child finds its own process id at the
// address it passed, in its own copy of the memory (the parent's word stays
// as it was); a bad address loses only the store, the child still runs.
#include <zu.h>

using namespace zu;

namespace {

enum : long { SIGCHLD = 18, CLONE_CHILD_SETTID = 0x01000000 };

int child_tid = -1;

// The child's exit status: 0 when its word holds its id, 1 otherwise.
long clone_settid(unsigned long addr, bool check) {
  long pid = zu_syscall(NR_clone, CLONE_CHILD_SETTID | SIGCHLD, 0, 0, 0, long(addr));
  if (pid == 0)
    exit(!check || child_tid == getpid() ? 0 : 1);
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid) {
    printf("clone_child_tid: FAILED: clone at 0x%lx: %ld\n", addr, pid);
    return -1;
  }
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

}  // namespace

int main(int, char **, char **) {
  int failed = 0;
  long r = clone_settid(reinterpret_cast<unsigned long>(&child_tid), true);
  if (r != 0 || child_tid != -1) {
    printf("clone_child_tid: FAILED: child status %ld, parent's word %d\n", r, child_tid);
    failed = 1;
  }
  const unsigned long bad_addresses[] = {0x4, 0x80001000};
  for (unsigned long bad : bad_addresses) {
    r = clone_settid(bad, false);
    if (r != 0) {
      printf("clone_child_tid: FAILED: bad address 0x%lx: child status %ld\n", bad, r);
      failed = 1;
    }
  }
  return failed;
}
