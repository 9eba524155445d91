// Fork and exit give back every page: rounds of 200 children that exit at
// once, each dying just before the next one first runs, then reaped; the
// free memory after the last round is what it was after the first.
#include <zu.h>

using namespace zu;

namespace {


struct sysinfo {
  long uptime;
  u32 loads[3];
  u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  u16 procs, pad;
  u32 totalhigh, freehigh, mem_unit;
  char f[8];
};
static_assert(sizeof(sysinfo) == 64, "the o32 system-information record");

constexpr int children = 200, rounds = 4;

// Forks the children, reaps them all; false when a fork, a wait or an exit status is wrong.
bool one_round() {
  int forked = 0;
  for (; forked < children; forked++) {
    long pid = fork();
    if (pid == 0)
      exit(0);
    if (pid < 0) {
      printf("fork_reap: FAILED: fork %d: error %ld\n", forked, -pid);
      break;
    }
  }
  bool ok = forked == children;
  for (int i = 0; i < forked; i++) {
    int status = -1;
    long pid = wait4(-1, &status, 0);
    if (pid < 0 || !exited(status) || exit_code(status) != 0) {
      printf("fork_reap: FAILED: wait %d: %ld, status 0x%x\n", i, pid, status);
      return false;
    }
  }
  return ok;
}

// The free memory once the records of reaped tasks are released (after a
// grace period, on a later tick).
unsigned long free_kib() {
  long ts[2] = {0, 100 * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
  sysinfo si{};
  if (zu_syscall(NR_sysinfo, long(&si)) != 0)
    return 0;
  return (unsigned long)((u64)si.freeram * si.mem_unit / 1024);
}

}  // namespace

int main(int, char **, char **) {
  // The first round sizes the caches that task records come from.
  if (!one_round())
    return 1;
  unsigned long before = free_kib();
  for (int r = 1; r < rounds; r++)
    if (!one_round())
      return 1;
  unsigned long after = free_kib();
  // The caches' partial pages may move a little either way, and the per-CPU
  // page lists hold up to six batches outside the free count (a few hundred
  // KiB on a 64 MiB board, depending on where the last free left them); a
  // task that is never dropped loses its 8 KiB stack and records: 600 of
  // them are megabytes.
  if (before == 0 || after + 512 < before) {
    printf("fork_reap: FAILED: free memory %lu KiB after the first round, %lu KiB after %d more\n", before, after,
           rounds - 1);
    return 1;
  }
  return 0;
}
