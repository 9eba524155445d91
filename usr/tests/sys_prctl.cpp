// prctl from user mode: a 20-character name keeps its first 15, a
// parent-death signal of 129 is refused, and the no-new-privileges bit stays
// set through a fork and an exec. With the argument "nnp" it reports the bit
// as its exit status (the program the exec case runs).
#include <zu.h>

using namespace zu;

namespace {

constexpr long PR_SET_PDEATHSIG = 1, PR_SET_NAME = 15, PR_GET_NAME = 16, PR_SET_NO_NEW_PRIVS = 38,
               PR_GET_NO_NEW_PRIVS = 39;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("sys_prctl: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long prctl(long option, long arg2 = 0) { return zu_syscall(NR_prctl, option, arg2, 0, 0, 0); }

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 2 && !strcmp(argv[1], "nnp"))
    return static_cast<int>(prctl(PR_GET_NO_NEW_PRIVS));
  CHECK(prctl(PR_SET_NAME, long("abcdefghijklmnopqrst")) == 0);
  char name[16];
  for (char &c : name)
    c = 'x';
  CHECK(prctl(PR_GET_NAME, long(name)) == 0);
  CHECK(!strcmp(name, "abcdefghijklmno"));
  CHECK(prctl(PR_SET_PDEATHSIG, 129) == -EINVAL);
  CHECK(prctl(PR_SET_PDEATHSIG, 0) == 0);
  CHECK(prctl(PR_GET_NO_NEW_PRIVS) == 0);
  CHECK(prctl(PR_SET_NO_NEW_PRIVS, 2) == -EINVAL);
  CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0);
  CHECK(prctl(PR_GET_NO_NEW_PRIVS) == 1);
  // A child keeps the bit, and so does the program it executes.
  long pid = fork();
  if (pid == 0) {
    char *args[] = {argv[0], const_cast<char *>("nnp"), nullptr};
    char *envp[] = {nullptr};
    if (prctl(PR_GET_NO_NEW_PRIVS) != 1)
      exit(2);
    execve(argv[0], args, envp);
    exit(3);
  }
  int status = -1;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid);
  CHECK(exited(status) && exit_code(status) == 1);
  return failures ? 1 : 0;
}
