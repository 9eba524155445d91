// The name record, resource limits, niceness and the creation mask from user
// mode: host names of 64 and 65 bytes, the 64-bit limit call's unlimited
// value, the hard limit that only the privileged may raise, RLIMIT_NOFILE 64
// enforced by open, getpriority at nice 0 and umask's mask.
#include <zu.h>

using namespace zu;

namespace {

constexpr int RLIMIT_FSIZE = 1, RLIMIT_NOFILE = 5;

struct utsname {
  char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
struct rlimit {
  u32 cur, max;
};
struct rlimit64 {
  u64 cur, max;
};

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("sys_limits: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

int in_child(int (*fn)()) {
  long pid = fork();
  if (pid == 0)
    exit(fn());
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

utsname uts;

void names() {
  CHECK(zu_syscall(NR_newuname, long(&uts)) == 0);
  CHECK(!strcmp(uts.sysname, "Zavik"));
  CHECK(!strcmp(uts.machine, "mips"));
  char name[65];
  for (char &c : name)
    c = 'n';
  CHECK(zu_syscall(NR_sethostname, long(name), 65) == -EINVAL);
  CHECK(zu_syscall(NR_sethostname, long(name), 64) == 0);
  CHECK(zu_syscall(NR_newuname, long(&uts)) == 0);
  CHECK(strlen(uts.nodename) == 64);
  CHECK(zu_syscall(NR_sethostname, long("(none)"), 6) == 0);
}

void limits() {
  rlimit64 n = {0xffffffffull, 0xffffffffull}, o = {0, 0};
  CHECK(zu_syscall(NR_prlimit64, 0, RLIMIT_FSIZE, long(&n), long(&o)) == 0);
  rlimit r = {0, 0};
  CHECK(zu_syscall(NR_getrlimit, RLIMIT_FSIZE, long(&r)) == 0);
  CHECK(r.cur == 0x7fffffff && r.max == 0x7fffffff);
  CHECK(zu_syscall(NR_prlimit64, 0, RLIMIT_FSIZE, 0, long(&o)) == 0 && o.cur == ~0ull && o.max == ~0ull);
}

// Without privilege the hard limit goes down for good.
int hard_limit() {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  rlimit r = {0, 0};
  CHECK(zu_syscall(NR_getrlimit, RLIMIT_NOFILE, long(&r)) == 0);
  rlimit up = {r.cur, r.max + 1};
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(&up)) == -EPERM);
  rlimit down = {r.cur / 2, r.max / 2};
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(&down)) == 0);
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(&r)) == -EPERM);
  return failures;
}

// With RLIMIT_NOFILE 64 descriptors 0 to 63 can be open, no more.
int sixty_four_files() {
  rlimit r = {64, 64};
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(&r)) == 0);
  long fd, last = -1;
  while ((fd = open("/", O_RDONLY)) >= 0)
    last = fd;
  CHECK(fd == -EMFILE);
  CHECK(last == 63);
  return failures;
}

}  // namespace

int main(int, char **, char **) {
  names();
  limits();
  CHECK(in_child(hard_limit) == 0);
  CHECK(in_child(sixty_four_files) == 0);
  CHECK(zu_syscall(NR_getpriority, 0, 0) == 20);
  long old = zu_syscall(NR_umask, 01777);
  CHECK(old >= 0 && old <= 0777);
  CHECK(zu_syscall(NR_umask, old) == 0777);
  return failures ? 1 : 0;
}
