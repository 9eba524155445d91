// The time calls from user mode: adjtimex's state and tick check, the
// settimeofday checks and the first zone-only call that converts a local
// clock, POSIX timer ids and their default SIGALRM, the clock table's
// refusals, alarm's rounding, and RLIMIT_CPU's SIGXCPU and SIGKILL.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100;
constexpr int SIG_BLOCK = 1, SIGKILL = 9, SIGALRM = 14, SIGXCPU = 30, SI_TIMER = -3;
constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_REALTIME_COARSE = 5, CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_PROCESS_PROF = -8;  // the caller's process, user + system time
constexpr int TIME_ERROR = 5, ADJ_TICK = 0x4000, SIGEV_SIGNAL = 0, SIGEV_THREAD_ID = 4;
constexpr int RLIMIT_CPU = 0;

struct timeval {
  int sec, usec;
};
struct timezone {
  int minuteswest, dsttime;
};
struct timespec {
  int sec, nsec;
};
struct itimerspec {
  timespec interval, value;
};
struct timex {
  unsigned modes;
  int offset, freq, maxerror, esterror, status, constant, precision, tolerance;
  timeval time;
  int tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
  int reserved[11];
};
struct sigevent {
  int value, signo, notify, thread_id;
  int pad[12];
};
// This processor's layout: number, code, error, then the timer fields.
struct siginfo {
  int signo, code, error;
  int tid, overrun, value;
  int pad[26];
};

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("time_calls: FAILED: line %d: %s\n", line, what);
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

void sleep_ns(int ns) {
  timespec t = {ns / 1000000000, ns % 1000000000};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

void block(int sig) {
  u32 set[4] = {1u << (sig - 1), 0, 0, 0};
  zu_syscall(NR_rt_sigprocmask, SIG_BLOCK, long(set), 0, sizeof(set));
}

// The boot state is unsynchronised, which a read reports without privilege.
int adjtimex_unprivileged() {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  timex tx = {};
  CHECK(zu_syscall(NR_adjtimex, long(&tx)) == TIME_ERROR);
  CHECK(tx.tick == 10000);
  tx.modes = ADJ_TICK;
  tx.tick = 10000;
  CHECK(zu_syscall(NR_adjtimex, long(&tx)) == -1);  // EPERM
  return failures;
}

void adjtimex() {
  CHECK(in_child(adjtimex_unprivileged) == 0);
  timex tx = {};
  tx.modes = ADJ_TICK;
  tx.tick = 8999;
  CHECK(zu_syscall(NR_adjtimex, long(&tx)) == -EINVAL);
  tx.tick = 11001;
  CHECK(zu_syscall(NR_adjtimex, long(&tx)) == -EINVAL);
  tx = {};
  CHECK(zu_syscall(NR_adjtimex, long(&tx)) == TIME_ERROR && tx.tick == 10000);
}

void time_of_day() {
  timeval bad = {1000000000, 1000000};
  CHECK(zu_syscall(NR_settimeofday, long(&bad), 0) == -EINVAL);
  timezone far = {901, 0};
  CHECK(zu_syscall(NR_settimeofday, 0, long(&far)) == -EINVAL);
  timeval t = {1000000000, 0};
  CHECK(zu_syscall(NR_settimeofday, long(&t), 0) == 0);
  long before = zu_syscall(NR_time, 0);
  CHECK(before >= 1000000000 && before < 1000000010);
  // A first zone-only call takes a clock kept in local time to UTC.
  timezone east = {-60, 0};
  CHECK(zu_syscall(NR_settimeofday, 0, long(&east)) == 0);
  long after = zu_syscall(NR_time, 0);
  CHECK(after >= before - 3600 && after < before - 3590);
  // Later ones only record the zone.
  CHECK(zu_syscall(NR_settimeofday, 0, long(&east)) == 0);
  long again = zu_syscall(NR_time, 0);
  CHECK(again >= after && again < after + 10);
  timeval now = {};
  timezone tz = {};
  CHECK(zu_syscall(NR_gettimeofday, long(&now), long(&tz)) == 0);
  CHECK(tz.minuteswest == -60 && now.sec >= after && now.sec < after + 10);
  timezone utc = {0, 0};
  CHECK(zu_syscall(NR_settimeofday, 0, long(&utc)) == 0);
}

// A fresh process: ids from 0; without an event, SIGALRM carries the id.
int timer_ids() {
  int id0 = -1, id1 = -1;
  CHECK(zu_syscall(NR_timer_create, CLOCK_MONOTONIC, 0, long(&id0)) == 0 && id0 == 0);
  CHECK(zu_syscall(NR_timer_create, CLOCK_REALTIME, 0, long(&id1)) == 0 && id1 == 1);
  block(SIGALRM);
  itimerspec in10ms = {{0, 0}, {0, 10000000}};
  CHECK(zu_syscall(NR_timer_settime, id1, 0, long(&in10ms), 0) == 0);
  u32 set[4] = {1u << (SIGALRM - 1), 0, 0, 0};
  siginfo info = {};
  CHECK(zu_syscall(NR_rt_sigtimedwait, long(set), long(&info), 0, sizeof(set)) == SIGALRM);
  CHECK(info.signo == SIGALRM && info.code == SI_TIMER && info.tid == 1 && info.value == 1);
  sigevent ev = {};
  ev.notify = SIGEV_THREAD_ID | SIGEV_SIGNAL;
  ev.signo = 129;
  ev.thread_id = int(getpid());
  int id = -1;
  CHECK(zu_syscall(NR_timer_create, CLOCK_MONOTONIC, long(&ev), long(&id)) == -EINVAL);
  ev.notify = 3;
  ev.signo = SIGALRM;
  CHECK(zu_syscall(NR_timer_create, CLOCK_MONOTONIC, long(&ev), long(&id)) == -EINVAL);
  CHECK(zu_syscall(NR_timer_delete, id0) == 0);
  CHECK(zu_syscall(NR_timer_delete, id0) == -EINVAL);
  // The freed 0 is not reused while the search goes round; the refused
  // creations above each used up an id (2 and 3).
  CHECK(zu_syscall(NR_timer_create, CLOCK_MONOTONIC, 0, long(&id)) == 0 && id == 4);
  return failures;
}

void clock_table() {
  timespec ts = {};
  CHECK(zu_syscall(NR_clock_gettime, 10, long(&ts)) == -EINVAL);
  CHECK(zu_syscall(NR_clock_gettime, 12, long(&ts)) == -EINVAL);
  CHECK(zu_syscall(NR_clock_gettime, CLOCK_REALTIME_ALARM, long(&ts)) == -EINVAL);
  timex tx = {};
  CHECK(zu_syscall(NR_clock_adjtime, CLOCK_MONOTONIC, long(&tx)) == -EOPNOTSUPP);
  int id = -1;
  CHECK(zu_syscall(NR_timer_create, CLOCK_REALTIME_ALARM, 0, long(&id)) == -EOPNOTSUPP);
  CHECK(zu_syscall(NR_clock_getres, CLOCK_REALTIME_COARSE, long(&ts)) == 0 && ts.sec == 0 && ts.nsec == 10000000);
  CHECK(zu_syscall(NR_clock_getres, CLOCK_MONOTONIC, 0) == 0);
  // A descriptor clock id names a clock only through a clock device's file.
  long fd = open("/", O_RDONLY);
  CHECK(fd >= 0);
  CHECK(zu_syscall(NR_clock_gettime, ((~fd) << 3) | 3, long(&ts)) == -EINVAL);
  close(int(fd));
  CHECK(zu_syscall(NR_clock_gettime, ((~fd) << 3) | 3, long(&ts)) == -EINVAL);
}

// The seconds left, rounded up from half a second, and never 0 while pending.
void alarms() {
  CHECK(zu_syscall(NR_alarm, 1) == 0);
  sleep_ns(600000000);
  CHECK(zu_syscall(NR_alarm, 0) == 1);  // 0.4 s left
  CHECK(zu_syscall(NR_alarm, 3) == 0);
  sleep_ns(400000000);
  CHECK(zu_syscall(NR_alarm, 0) == 3);  // 2.6 s left
  CHECK(zu_syscall(NR_alarm, 0) == 0);
}

// CPU-clock sleeps: never on the caller's own thread clock; on another
// process's clock until that process has used the time.
int spin_forever() {
  for (;;)
    __asm__ volatile("");
}

void cpu_clock_sleeps() {
  constexpr int CPUCLOCK_SCHED = 2;
  const timespec ms20 = {0, 20000000};
  const int own_thread = ((~0) << 3) | 4 | CPUCLOCK_SCHED;
  CHECK(zu_syscall(NR_clock_nanosleep, own_thread, 0, long(&ms20), 0) == -EINVAL);
  long pid = fork();
  if (pid == 0)
    exit(spin_forever());
  CHECK(pid > 0);
  const int child_clock = int((~pid) << 3) | CPUCLOCK_SCHED;
  CHECK(zu_syscall(NR_clock_nanosleep, child_clock, 0, long(&ms20), 0) == 0);
  timespec used = {};
  CHECK(zu_syscall(NR_clock_gettime, child_clock, long(&used)) == 0);
  CHECK(used.sec > 0 || used.nsec >= 20000000);
  zu_syscall(NR_kill, pid, SIGKILL);
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid && term_signal(status) == SIGKILL);
}

const char *const xcpu_log = "/tmp/time_calls_xcpu";

// Records the whole seconds of CPU time at each SIGXCPU until SIGKILL comes.
int cpu_limit() {
  long fd = open(xcpu_log, O_WRONLY | O_CREAT, 0644);
  if (fd < 0)
    return 100;
  block(SIGXCPU);
  unsigned long limit[2] = {2, 4};
  if (zu_syscall(NR_setrlimit, RLIMIT_CPU, long(limit)) != 0)
    return 101;
  u32 set[4] = {1u << (SIGXCPU - 1), 0, 0, 0};
  const timespec poll = {0, 0};
  for (int n = 0; n < 10;) {
    for (int spin = 0; spin < 20000; spin++)
      __asm__ volatile("");
    siginfo info;
    if (zu_syscall(NR_rt_sigtimedwait, long(set), long(&info), long(&poll), sizeof(set)) != SIGXCPU)
      continue;
    timespec used = {};
    zu_syscall(NR_clock_gettime, CLOCK_PROCESS_PROF, long(&used));
    char c = char('0' + used.sec);
    write(int(fd), &c, 1);
    n++;
  }
  return 102;  // SIGKILL never came
}

void cpu_limit_signals() {
  CHECK(in_child(cpu_limit) == 128 + SIGKILL);
  long fd = open(xcpu_log, O_RDONLY);
  char got[8] = {};
  CHECK(fd >= 0 && read(int(fd), got, sizeof(got) - 1) == 2);
  CHECK(got[0] == '2' && got[1] == '3');
  close(int(fd));
  zu_syscall(NR_unlink, long(xcpu_log));
}

}  // namespace

int main(int, char **, char **) {
  adjtimex();
  time_of_day();
  CHECK(in_child(timer_ids) == 0);
  clock_table();
  alarms();
  cpu_clock_sleeps();
  cpu_limit_signals();
  return failures ? 1 : 0;
}
