// Scheduling policies from user mode: the policy calls' rules (reset-on-fork
// read back, RLIMIT_RTPRIO for an unprivileged caller, sched_attr sizes,
// affinity lengths, round-robin intervals, nice, the real-time settings),
// and, with sched_timing=1 in the environment, what the classes do with the
// processor: a SCHED_FIFO spinner gets 950 ms of each second, equal
// SCHED_RR tasks alternate every 10 ticks while equal SCHED_FIFO tasks do
// not, and a 10 ms / 100 ms deadline task is throttled and replenished each
// period.
#include <zu.h>

using namespace zu;
using s32 = int;

namespace {

constexpr int SCHED_NORMAL = 0, SCHED_FIFO = 1, SCHED_RR = 2, SCHED_DEADLINE = 6;
constexpr int RESET_ON_FORK = 0x40000000;
constexpr int RLIMIT_NICE = 13, RLIMIT_RTPRIO = 14;
constexpr int CLOCK_MONOTONIC = 1, CLOCK_PROCESS_CPUTIME_ID = 2;

struct timespec32 {
  s32 sec, nsec;
};
struct rlimit {
  u32 cur, max;
};
struct sched_attr {
  u32 size, policy;
  u64 flags;
  s32 nice;
  u32 priority;
  u64 runtime, deadline, period;
};
static_assert(sizeof(sched_attr) == 48);

int failures;
void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("sched_policy: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long setsched(long pid, long policy, int prio) {
  int p = prio;
  return zu_syscall(NR_sched_setscheduler, pid, policy, long(&p));
}

s64 clock_ns(int clock) {
  timespec32 t = {};
  zu_syscall(NR_clock_gettime, clock, long(&t));
  return s64(t.sec) * 1000000000 + t.nsec;
}

void sleep_ms(long ms) {
  timespec32 t = {s32(ms / 1000), s32((ms % 1000) * 1000000)};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

// Runs fn in a child; the child's exit status (0: all checks passed).
int in_child(int (*fn)()) {
  long pid = fork();
  if (pid == 0)
    exit(fn());
  int st = 0;
  if (pid < 0 || wait4(pid, &st, 0) != pid || !exited(st))
    return -1;
  return exit_code(st);
}

char *shared_page() {
  constexpr long PROT_RW = 3, MAP_SHARED_ANON = 0x01 | 0x800;
  return reinterpret_cast<char *>(zu_syscall(NR_mmap, 0, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0));
}

int reset_on_fork() {
  if (setsched(0, SCHED_FIFO | RESET_ON_FORK, 50) != 0)
    return 1;
  if (zu_syscall(NR_sched_getscheduler, 0) != 0x40000001)
    return 2;
  int p = 0;
  if (zu_syscall(NR_sched_getparam, 0, long(&p)) != 0 || p != 50)
    return 3;
  // Clearing the flag needs privilege, which root has.
  long child = fork();
  if (child == 0)
    exit(zu_syscall(NR_sched_getscheduler, 0) == SCHED_NORMAL ? 0 : 1);
  int st = 0;
  if (wait4(child, &st, 0) != child || st != 0)
    return 4;
  return setsched(0, SCHED_NORMAL, 0) == 0 ? 0 : 5;
}

int rtprio_limit() {
  rlimit lim = {10, 10};
  if (zu_syscall(NR_setrlimit, RLIMIT_RTPRIO, long(&lim)) != 0)
    return 1;
  lim = {20, 20};
  if (zu_syscall(NR_setrlimit, RLIMIT_NICE, long(&lim)) != 0)
    return 2;
  if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
    return 3;
  if (setsched(0, SCHED_FIFO, 11) != -EPERM)
    return 4;
  if (setsched(0, SCHED_FIFO, 10) != 0)
    return 5;
  if (setsched(0, SCHED_FIFO, 11) != -EPERM)
    return 6;
  if (setsched(0, SCHED_FIFO, 3) != 0)  // lowering is always allowed
    return 7;
  sched_attr a = {48, SCHED_DEADLINE, 0, 0, 0, 10000000, 100000000, 100000000};
  if (zu_syscall(NR_sched_setattr, 0, long(&a), 0) != -EPERM)
    return 8;
  if (setsched(0, SCHED_NORMAL, 0) != 0)
    return 9;
  // RLIMIT_NICE 20 allows nice 0 and no better.
  if (zu_syscall(NR_nice, -5) != -EPERM)
    return 10;
  if (zu_syscall(NR_nice, 100) != 0 || zu_syscall(NR_getpriority, 0, 0) != 1)
    return 11;
  return 0;
}

void attr_rules() {
  struct {
    sched_attr a;
    u8 tail[8];
  } big = {};
  big.a = {56, SCHED_NORMAL, 0, 0, 0, 0, 0, 0};
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&big), 0) == 0);
  big.tail[7] = 1;
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&big), 0) == -E2BIG);
  CHECK(big.a.size == 48);
  sched_attr small = {40, SCHED_NORMAL, 0, 0, 0, 0, 0, 0};
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&small), 0) == -E2BIG && small.size == 48);
  sched_attr a = {0, SCHED_NORMAL, 0, 5, 0, 0, 0, 0};  // size 0 is 48
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 0) == 0);
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 1) == -EINVAL);
  a.flags = 4;
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 0) == -EINVAL);
  sched_attr got = {};
  CHECK(zu_syscall(NR_sched_getattr, 0, long(&got), 48, 0) == 0);
  CHECK(got.size == 48 && got.policy == SCHED_NORMAL && got.nice == 5);
  CHECK(zu_syscall(NR_sched_getattr, 0, long(&got), 47, 0) == -EINVAL);
  a = {48, SCHED_NORMAL, 0, 0, 0, 0, 0, 0};
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 0) == 0);
  // 96% of the processor is more than the 95% deadline share.
  a = {48, SCHED_DEADLINE, 0, 0, 0, 96000000, 100000000, 100000000};
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 0) == -EBUSY);
  a = {48, SCHED_DEADLINE, 0, 0, 0, 1000, 100000000, 100000000};
  CHECK(zu_syscall(NR_sched_setattr, 0, long(&a), 0) == -EINVAL);
}

// The affinity calls' edges: a negative pid is refused before any lookup,
// and however long the caller's buffer, 4 bytes are written and returned.
int affinity_edges() {
  u32 mask[2] = {1, 0};
  static const long negative[] = {-1, -2147483647l - 1};
  for (long pid : negative) {
    CHECK(zu_syscall(NR_sched_setaffinity, pid, 4, long(mask)) == -EINVAL);
    CHECK(zu_syscall(NR_sched_getaffinity, pid, 4, long(mask)) == -EINVAL);
  }
  static const unsigned long lengths[] = {4, 0x20000000, 0x40000000, 0x80000000, 0xfffffffc};
  for (unsigned long len : lengths) {
    mask[0] = 0;
    mask[1] = 0x5a5a5a5a;
    CHECK(zu_syscall(NR_sched_getaffinity, 0, long(len), long(mask)) == 4 && mask[0] == 1 && mask[1] == 0x5a5a5a5a);
  }
  CHECK(zu_syscall(NR_sched_getaffinity, 0, 0, long(mask)) == -EINVAL);
  CHECK(zu_syscall(NR_sched_getaffinity, 0, long(0xfffffffful), long(mask)) == -EINVAL);
  return failures;
}

// The same without privilege; another user's process is refused.
int affinity_unprivileged() {
  u32 mask = 1;
  CHECK(zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0);
  CHECK(zu_syscall(NR_sched_setaffinity, 1, 4, long(&mask)) == -EPERM);
  return affinity_edges();
}

void misc_rules() {
  int p = 5;
  CHECK(zu_syscall(NR_sched_setparam, 0, long(&p)) == -EINVAL);  // a normal task with priority 5
  CHECK(zu_syscall(NR_sched_setparam, -1, long(&p)) == -EINVAL);
  CHECK(zu_syscall(NR_sched_setscheduler, 0, -2, long(&p)) == -EINVAL);
  CHECK(zu_syscall(NR_sched_setscheduler, 29999, SCHED_FIFO, long(&p)) == -ESRCH);
  CHECK(zu_syscall(NR_sched_get_priority_max, SCHED_FIFO) == 99 && zu_syscall(NR_sched_get_priority_min, SCHED_RR) == 1);
  CHECK(zu_syscall(NR_sched_get_priority_max, SCHED_DEADLINE) == 0 && zu_syscall(NR_sched_get_priority_min, 4) == -EINVAL);
  u32 mask[2] = {0, 0};
  CHECK(zu_syscall(NR_sched_getaffinity, 0, 2, long(mask)) == -EINVAL);
  CHECK(zu_syscall(NR_sched_getaffinity, 0, 8, long(mask)) == 4 && mask[0] == 1);
  u32 none = 2;
  CHECK(zu_syscall(NR_sched_setaffinity, 0, 4, long(&none)) == -EINVAL);
  CHECK(zu_syscall(NR_sched_setaffinity, 0, 4, long(mask)) == 0);
  CHECK(affinity_edges() == 0);
  CHECK(in_child(affinity_unprivileged) == 0);
  timespec32 t = {-1, -1};
  CHECK(setsched(0, SCHED_FIFO, 20) == 0);
  CHECK(zu_syscall(NR_sched_rr_get_interval, 0, long(&t)) == 0 && t.sec == 0 && t.nsec == 0);
  CHECK(setsched(0, SCHED_RR, 20) == 0);
  CHECK(zu_syscall(NR_sched_rr_get_interval, 0, long(&t)) == 0 && t.sec == 0 && t.nsec == 100000000);
  CHECK(setsched(0, SCHED_NORMAL, 0) == 0);
}

// A FIFO spinner against a fair spinner until it has been throttled twice:
// the class is stopped when it used 950 ms of a period, until the period's
// end. The first throttle may come late in a period the spinner started in
// the middle of; from then on it runs 950 ms and waits 50 ms.
int throttling() {
  char *page = shared_page();
  volatile s64 *fair_cpu = reinterpret_cast<volatile s64 *>(page);
  volatile int *stop = reinterpret_cast<volatile int *>(page + 8);
  *fair_cpu = -1;
  long fair = fork();
  if (fair == 0) {
    sleep_ms(10);
    s64 start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    while (!*stop)
      ;
    *fair_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start;
    exit(0);
  }
  if (setsched(0, SCHED_FIFO, 50) != 0)
    return 1;
  s64 gap_at[2] = {}, gap_len[2] = {};
  int gaps = 0;
  s64 start = clock_ns(CLOCK_MONOTONIC), last = start;
  while (gaps < 2 && last - start < 3100000000) {
    s64 now = clock_ns(CLOCK_MONOTONIC);
    if (now - last > 20000000) {
      gap_at[gaps] = last - start;
      gap_len[gaps++] = now - last;
    }
    last = now;
  }
  *stop = 1;
  setsched(0, SCHED_NORMAL, 0);
  int st;
  wait4(fair, &st, 0);
  long ran_ms = long(gap_at[1] - gap_at[0] - gap_len[0]) / 1000000;
  long period_ms = long(gap_at[1] + gap_len[1] - gap_at[0] - gap_len[0]) / 1000000;
  long throttled_ms = long(gap_len[0] + gap_len[1]) / 1000000, second_ms = long(gap_len[1]) / 1000000;
  long fair_ms = long(*fair_cpu) / 1000000;
  // The class is charged at ticks: a throttle starts up to a tick late, and
  // what it ran past the allowance counts in the next period.
  if (gaps != 2 || period_ms < 998 || period_ms > 1002 || ran_ms < 938 || ran_ms > 962 || second_ms < 38 ||
      second_ms > 62 || fair_ms < throttled_ms * 3 / 4 || fair_ms > throttled_ms + 2) {
    printf("sched_policy: throttling: %d gaps, ran %ld ms of a %ld ms period, then %ld ms off; fair %ld ms of %ld\n",
           gaps, ran_ms, period_ms, second_ms, fair_ms, throttled_ms);
    return 2;
  }
  return 0;
}

// Two tasks of one real-time priority spin 300 ms of processor time each;
// each notes its own processor time whenever it finds that the other one
// ran in between. Throttling is off meanwhile.
struct turn_log {
  int last;
  int switches;
  int resumes[3];
  s64 resumed_at[3][8];  // processor time of the task at each resumption
  int done;
};

void spin_and_log(turn_log *log, int id) {
  s64 start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  for (s64 used = 0; used < 300000000; used = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start) {
    if (log->last != id) {
      if (log->last)
        log->switches++;
      if (log->resumes[id] < 8)
        log->resumed_at[id][log->resumes[id]++] = used;
      log->last = id;
    }
  }
  log->done++;
}

// The switches, and whether every slice after a task's first (which began
// between two ticks) lasted 10 ticks.
int alternation(int policy, int *switches, bool *slices_ok) {
  auto *log = reinterpret_cast<turn_log *>(shared_page());
  *log = {};
  // The parent outranks both until it waits.
  if (setsched(0, SCHED_FIFO, 90) != 0)
    return 1;
  long pids[2];
  for (int i = 0; i < 2; i++) {
    pids[i] = fork();
    if (pids[i] == 0) {
      spin_and_log(log, i + 1);
      exit(0);
    }
    setsched(pids[i], policy, 10);
  }
  for (long pid : pids) {
    int st;
    wait4(pid, &st, 0);
  }
  setsched(0, SCHED_NORMAL, 0);
  *switches = log->switches;
  *slices_ok = true;
  for (int id = 1; id <= 2; id++)
    for (int k = 2; k < log->resumes[id]; k++) {
      long slice_ms = long(log->resumed_at[id][k] - log->resumed_at[id][k - 1]) / 1000000;
      if (slice_ms < 99 || slice_ms > 101) {
        printf("sched_policy: task %d slice %d of %ld ms\n", id, k, slice_ms);
        *slices_ok = false;
      }
    }
  return log->done == 2 ? 0 : 2;
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

long write_result(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

// The real-time settings: refused writes leave them as they were.
void sysctl_rules() {
  CHECK(write_result("/proc/sys/kernel/sched_rt_period_us", "0") == -EINVAL);
  CHECK(write_result("/proc/sys/kernel/sched_rt_runtime_us", "1000001") == -EINVAL);
  CHECK(write_result("/proc/sys/kernel/sched_rt_runtime_us", "-2") == -EINVAL);
  timespec32 t = {};
  CHECK(setsched(0, SCHED_RR, 20) == 0);
  CHECK(write_file("/proc/sys/kernel/sched_rr_timeslice_ms", "25"));
  CHECK(zu_syscall(NR_sched_rr_get_interval, 0, long(&t)) == 0 && t.nsec == 30000000);
  CHECK(write_file("/proc/sys/kernel/sched_rr_timeslice_ms", "0"));
  CHECK(zu_syscall(NR_sched_rr_get_interval, 0, long(&t)) == 0 && t.nsec == 100000000);
  CHECK(write_file("/proc/sys/kernel/sched_rr_timeslice_ms", "100"));
  CHECK(setsched(0, SCHED_NORMAL, 0) == 0);
}

// 10 ms every 100 ms: a task that never blocks runs about a tenth of the
// time, in bursts of 10 ms a period apart.
int deadline() {
  sched_attr a = {48, SCHED_DEADLINE, 0, 0, 0, 10000000, 100000000, 100000000};
  if (zu_syscall(NR_sched_setattr, 0, long(&a), 0) != 0)
    return 1;
  sched_attr got = {};
  if (zu_syscall(NR_sched_getattr, 0, long(&got), 48, 0) != 0 || got.policy != SCHED_DEADLINE ||
      got.runtime != 10000000 || got.period != 100000000)
    return 2;
  long child = fork();  // deadline tasks cannot fork: -EAGAIN
  if (child == 0)
    exit(0);
  if (child != -11)
    return 3;
  s64 start = clock_ns(CLOCK_MONOTONIC), cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), last = start;
  int gaps = 0;
  while (clock_ns(CLOCK_MONOTONIC) - start < 1000000000) {
    s64 now = clock_ns(CLOCK_MONOTONIC);
    if (now - last > 50000000)
      gaps++;  // throttled until the next period
    last = now;
  }
  long cpu_ms = long(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1000000;
  if (cpu_ms < 90 || cpu_ms > 130 || gaps < 8 || gaps > 11) {
    printf("sched_policy: deadline: %ld ms of 1000, %d throttled gaps\n", long(cpu_ms), gaps);
    return 4;
  }
  return 0;
}

}  // namespace

int main(int, char **, char **envp) {
  CHECK(in_child(reset_on_fork) == 0);
  CHECK(in_child(rtprio_limit) == 0);
  attr_rules();
  misc_rules();
  sysctl_rules();
  // The timing cases spin for seconds of virtual time: they run in a boot
  // of their own (boot.usr.sched_timing), which sets sched_timing=1.
  bool timing = false;
  for (char **e = envp; *e; e++)
    timing |= strcmp(*e, "sched_timing=1") == 0;
  if (!timing)
    return failures ? 1 : 0;
  CHECK(in_child(throttling) == 0);
  CHECK(write_file("/proc/sys/kernel/sched_rt_runtime_us", "-1"));
  // A kernel line written to the serial console meanwhile would be charged to
  // one slice: only emergencies reach the console while the slices run.
  char printk_levels[64] = {};
  long levels_fd = open("/proc/sys/kernel/printk", O_RDONLY);
  CHECK(levels_fd >= 0 && read(int(levels_fd), printk_levels, sizeof(printk_levels) - 1) > 0);
  close(int(levels_fd));
  CHECK(write_file("/proc/sys/kernel/printk", "1"));
  int rr_switches = 0, fifo_switches = 0;
  bool rr_slices = false, fifo_slices = false;
  CHECK(alternation(SCHED_RR, &rr_switches, &rr_slices) == 0);
  CHECK(alternation(SCHED_FIFO, &fifo_switches, &fifo_slices) == 0);
  CHECK(write_file("/proc/sys/kernel/printk", printk_levels));
  CHECK(write_file("/proc/sys/kernel/sched_rt_runtime_us", "950000"));
  // Two 300 ms tasks in 100 ms slices change places five to seven times
  // (a first slice that began between ticks ends early, and what each ran
  // before its clock started needs a last short slice); FIFO tasks once.
  if (rr_switches < 5 || rr_switches > 7 || !rr_slices || fifo_switches != 1) {
    printf("sched_policy: RR %d switches, FIFO %d\n", rr_switches, fifo_switches);
    failures++;
  }
  CHECK(in_child(deadline) == 0);
  return failures ? 1 : 0;
}
