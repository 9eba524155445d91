// Exec keeps no kernel memory behind: 1000 execs of a program that exits at
// once, in rounds of 100, must not raise the unreclaimable slab (SUnreclaim
// of /proc/meminfo) by more than noise between any two rounds.
// Started as "/tests/exec_memory -x" it exits at once.
#include <zu.h>

using namespace zu;

namespace {

constexpr int ROUNDS = 10, EXECS_PER_ROUND = 100;
constexpr long BOUND_KIB = 32;

char meminfo[4096];

long sunreclaim_kib() {
  long fd = open("/proc/meminfo", O_RDONLY);
  long got = fd < 0 ? 0 : read(int(fd), meminfo, sizeof(meminfo) - 1);
  close(int(fd));
  meminfo[got > 0 ? got : 0] = 0;
  for (char *p = meminfo; *p; p++)
    if (!strncmp(p, "SUnreclaim:", 11)) {
      long v = 0;
      for (p += 11; *p == ' '; p++) {
      }
      for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
      return v;
    }
  return -1;
}

// Runs self -x in a child; true when it exited with 0.
bool exec_once(const char *self, char **envp) {
  long pid = fork();
  if (pid == 0) {
    char *args[] = {const_cast<char *>(self), const_cast<char *>("-x"), nullptr};
    execve(self, args, envp);
    exit(127);
  }
  int status = 0;
  return pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (argc > 1 && !strcmp(argv[1], "-x"))
    return 0;
  // Warm the caches exec uses.
  int ok = 0;
  for (int i = 0; i < EXECS_PER_ROUND; i++)
    ok += exec_once(argv[0], envp);
  long kib[ROUNDS + 1];
  kib[0] = sunreclaim_kib();
  for (int r = 1; r <= ROUNDS; r++) {
    for (int i = 0; i < EXECS_PER_ROUND; i++)
      ok += exec_once(argv[0], envp);
    kib[r] = sunreclaim_kib();
  }
  bool failed = false;
  if (ok != (ROUNDS + 1) * EXECS_PER_ROUND || kib[0] < 0) {
    printf("exec_memory: FAILED: %d of %d execs ran, SUnreclaim %ld kB\n", ok, (ROUNDS + 1) * EXECS_PER_ROUND,
           kib[0]);
    failed = true;
  }
  // Any rise between two readings, so that one drop (a cache trimmed in
  // between) cannot hide a steady growth.
  long worst = 0;
  for (int i = 0; i <= ROUNDS; i++)
    for (int j = i + 1; j <= ROUNDS; j++)
      if (kib[j] - kib[i] > worst)
        worst = kib[j] - kib[i];
  if (worst > BOUND_KIB) {
    printf("exec_memory: FAILED: SUnreclaim rose by %ld kB over %d execs:", worst, ROUNDS * EXECS_PER_ROUND);
    for (long k : kib)
      printf(" %ld", k);
    printf("\n");
    failed = true;
  }
  return failed ? 1 : 0;
}
