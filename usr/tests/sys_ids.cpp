// The identity, session, process-group and times calls from user mode, each
// case in a child of its own: the saved-id rule without privilege, setsid
// twice, SIGCONT to another user's process only within the session (the
// runner's is init's, number 0), setpgid on a child before and after it
// executed a program, and user time counted while spinning. With the
// argument "sleep" it only sleeps (the program the setpgid case runs).
#include <zu.h>

using namespace zu;

namespace {

constexpr int SIGKILL = 9, SIGTERM = 15, SIGSTOP = 23, SIGCONT = 25;
constexpr int WNOHANG = 1, WUNTRACED = 2, WCONTINUED = 8;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("sys_ids: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

void nap_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// Runs fn in a child: its exit status, or 128 + the signal that ended it.
int in_child(int (*fn)()) {
  long pid = fork();
  if (pid == 0)
    exit(fn());
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

const char *self;

// Real 1000, effective and saved 2000, no privilege left: the saved id lets
// it switch back and forth, and nowhere else.
int saved_id() {
  CHECK(zu_syscall(NR_setresuid, 1000, 2000, 2000) == 0);
  CHECK(zu_syscall(NR_setuid, 1000) == 0);
  CHECK(zu_syscall(NR_geteuid) == 1000);
  unsigned r = 0, e = 0, s = 0;
  CHECK(zu_syscall(NR_getresuid, long(&r), long(&e), long(&s)) == 0 && r == 1000 && e == 1000 && s == 2000);
  CHECK(zu_syscall(NR_setuid, 2000) == 0);
  CHECK(zu_syscall(NR_geteuid) == 2000);
  CHECK(zu_syscall(NR_setuid, 3000) == -EPERM);
  return failures;
}

int session() {
  CHECK(zu_syscall(NR_setsid) == getpid());
  CHECK(zu_syscall(NR_setsid) == -EPERM);
  return failures;
}

// A process of user 1000 that stops itself again whenever it is continued.
long stopper;

// Without privilege: SIGCONT (and nothing else) reaches the stopped process
// and init from the same session.
int cont_same_session() {
  CHECK(zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0);
  CHECK(zu_syscall(NR_kill, stopper, SIGTERM) == -EPERM);
  CHECK(zu_syscall(NR_kill, stopper, SIGCONT) == 0);
  CHECK(zu_syscall(NR_kill, 1, SIGCONT) == 0);
  return failures;
}

// From a session of its own, neither.
int cont_own_session() {
  CHECK(zu_syscall(NR_setsid) == getpid());
  CHECK(zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0);
  CHECK(zu_syscall(NR_kill, stopper, SIGCONT) == -EPERM);
  CHECK(zu_syscall(NR_kill, 1, SIGCONT) == -EPERM);
  return failures;
}

bool is_stopped(int status) { return (status & 0xff) == 0x7f; }

void cont_across_users() {
  stopper = fork();
  if (stopper == 0) {
    zu_syscall(NR_setresuid, 1000, 1000, 1000);
    for (;;)
      zu_syscall(NR_kill, getpid(), SIGSTOP);
  }
  int status = 0;
  CHECK(wait4(stopper, &status, WUNTRACED) == stopper && is_stopped(status));
  CHECK(in_child(cont_same_session) == 0);
  // Continued: reported as such, or already stopped again.
  CHECK(wait4(stopper, &status, WUNTRACED | WCONTINUED) == stopper);
  if (status == 0xffff)
    CHECK(wait4(stopper, &status, WUNTRACED) == stopper && is_stopped(status));
  CHECK(in_child(cont_own_session) == 0);
  CHECK(wait4(stopper, &status, WUNTRACED | WCONTINUED | WNOHANG) == 0);  // still stopped
  zu_syscall(NR_kill, stopper, SIGKILL);
  CHECK(wait4(stopper, &status, 0) == stopper);
}

// setpgid on a child works until it has executed a program, then gives EACCES.
int executed_child() {
  long child = fork();
  if (child == 0) {
    char *argv[] = {const_cast<char *>(self), const_cast<char *>("sleep"), nullptr};
    char *envp[] = {nullptr};
    execve(self, argv, envp);
    exit(127);
  }
  CHECK(child > 0);
  long r = 0;
  for (int i = 0; i < 400 && (r = zu_syscall(NR_setpgid, child, child)) == 0; i++)
    nap_ms(5);
  CHECK(r == -EACCES);
  CHECK(zu_syscall(NR_getpgid, child) == child);  // moved before the exec
  zu_syscall(NR_kill, child, SIGKILL);
  int status = 0;
  CHECK(wait4(child, &status, 0) == child);
  return failures;
}

// Spinning in user mode is user time; the total stays within the elapsed ticks.
int user_time() {
  long start = zu_syscall(NR_times, 0);
  volatile unsigned long spins = 0;
  while (zu_syscall(NR_times, 0) - start < 30)
    for (int i = 0; i < 20000; i++)
      spins = spins + 1;
  int t[4] = {-1, -1, -1, -1};
  long now = zu_syscall(NR_times, long(t));
  CHECK(now - start >= 30);
  CHECK(t[0] >= 20);
  CHECK(t[0] + t[1] <= now - start + 2);
  CHECK(t[2] == 0 && t[3] == 0);
  return failures;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 2 && !strcmp(argv[1], "sleep")) {
    for (;;)
      nap_ms(10000);
  }
  self = argv[0];
  CHECK(zu_syscall(NR_setuid, -1) == -EINVAL);
  CHECK(in_child(saved_id) == 0);
  CHECK(in_child(session) == 0);
  cont_across_users();
  CHECK(in_child(executed_child) == 0);
  CHECK(in_child(user_time) == 0);
  return failures ? 1 : 0;
}
