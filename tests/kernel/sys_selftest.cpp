// Self-tests of the identity, process-group, limit, priority, name-record and
// process-control calls, and of the load average, on the processor. Each case
// runs in a child of the init thread (forked with kernel_thread), which calls
// the sys_* entry points with kernel buffers and reports the first check that
// failed; the init thread reaps it and fails the test with that line.
#include <asm/mmu_context.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/mm_types.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs_struct.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/loadavg.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/sys.h>
#include <zavik/timer.h>
#include <zavik/kthread.h>
#include <zavik/binfmts.h>
#include <zavik/fs.h>
#include <zavik/namei.h>

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);
ZAVIK_ASM_LINKAGE long sys_exit(int error_code);
ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);

namespace {

// The first failed check of a child: its line and text.
struct child_failure {
  int line;
  const char *what;
};
child_failure failure;

#define CHILD_CHECK(cond)                      \
  do {                                         \
    if (!(cond)) {                             \
      failure = {__LINE__, #cond};             \
      sys_exit(1);                             \
    }                                          \
  } while (0)

// Runs fn in a child and waits for it; 0 when every check passed.
int run_child(int (*fn)(void *), void *arg = nullptr) {
  failure = {0, nullptr};
  s32 pid = kernel_thread(fn, arg, SIGCHLD);
  if (pid < 0) {
    selftest_fail("fork: %d", pid);
    return 1;
  }
  int status = -1;
  long reaped = kernel_wait4(pid, &status, 0, nullptr);
  if (reaped != pid || status != 0) {
    selftest_fail("child at line %d: %s (wait %ld, status %#x)", failure.line, failure.what ? failure.what : "-",
                  reaped, status);
    return 1;
  }
  return 0;
}

// Gives the caller real uid ruid, effective and saved euid, and no capabilities.
void become_user(u32 ruid, u32 euid) {
  cred *c = prepare_creds();
  user_struct *u = alloc_uid(ruid);
  CHILD_CHECK(c && u);
  free_uid(c->user);
  c->user = u;
  c->uid = ruid;
  c->euid = c->suid = c->fsuid = euid;
  c->gid = c->egid = c->sgid = c->fsgid = ruid;
  c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  commit_creds(c);
}

// ---- Identities -------------------------------------------------------------

int uid_rules(void *) {
  CHILD_CHECK(sys_setuid(0xffffffff) == -EINVAL);
  // Real 1000, effective and saved 2000, no privilege: the saved id lets it
  // go back and forth.
  become_user(1000, 2000);
  CHILD_CHECK(sys_setuid(1000) == 0);
  CHILD_CHECK(current_euid() == 1000 && current_fsuid() == 1000 && current_suid() == 2000);
  CHILD_CHECK(sys_setuid(2000) == 0);
  CHILD_CHECK(current_euid() == 2000 && current_uid() == 1000);
  CHILD_CHECK(sys_setuid(3000) == -EPERM);
  u32 r = 0, e = 0, s = 0;
  CHILD_CHECK(sys_getresuid(&r, &e, &s) == 0 && r == 1000 && e == 2000 && s == 2000);
  CHILD_CHECK(sys_getresuid(&r, &e, reinterpret_cast<u32 *>(0x7ffff000)) == -EFAULT);
  // setfsuid(-1) reads the fs uid and changes nothing.
  CHILD_CHECK(sys_setfsuid(0xffffffff) == 2000);
  CHILD_CHECK(sys_setfsuid(1000) == 2000 && current_fsuid() == 1000);
  CHILD_CHECK(sys_setfsuid(4000) == 1000 && current_fsuid() == 1000);
  // setreuid to the saved id, which differs from the real one: effective,
  // fs and saved id all become it; a real id that is neither the real nor
  // the effective one is refused.
  CHILD_CHECK(sys_setuid(1000) == 0 && current_euid() == 1000 && current_suid() == 2000);
  CHILD_CHECK(sys_setreuid(0xffffffff, 2000) == 0);
  CHILD_CHECK(current_euid() == 2000 && current_suid() == 2000 && current_fsuid() == 2000);
  CHILD_CHECK(sys_setreuid(700, 0xffffffff) == -EPERM);
  CHILD_CHECK(current_uid() == 1000);
  // setresuid only to ids the caller holds.
  CHILD_CHECK(sys_setresuid(0xffffffff, 0xffffffff, 3000) == -EPERM);
  CHILD_CHECK(sys_setresuid(1000, 1000, 1000) == 0);
  CHILD_CHECK(sys_setgid(1000) == 0 && sys_setgid(5) == -EPERM && sys_setgid(0xffffffff) == -EINVAL);
  CHILD_CHECK(sys_getuid() == 1000 && sys_geteuid() == 1000 && sys_getgid() == 1000 && sys_getegid() == 1000);
  sys_exit(0);
}

// A uid change to a user already at the process limit works, and marks the
// task for exec to refuse it.
int nproc_mark(void *) {
  user_struct *u = alloc_uid(1234);
  CHILD_CHECK(u);
  current->signal->rlim[RLIMIT_NPROC].rlim_cur = static_cast<u32>(atomic_read(&u->processes));
  free_uid(u);
  CHILD_CHECK(sys_setuid(1234) == 0);
  CHILD_CHECK(current->flags & PF_NPROC_EXCEEDED);
  sys_exit(0);
}

// ---- Process groups and sessions ----------------------------------------------

int sleep_until_killed(void *) {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current))
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  sys_exit(0);
}

int exec_then_sleep(void *arg) {
  // What exec does to the flag: the child no longer counts as fresh.
  current->flags &= ~PF_FORKNOEXEC;
  return sleep_until_killed(arg);
}

int session_rules(void *) {
  s32 me = static_cast<s32>(sys_getpid());
  CHILD_CHECK(sys_setsid() == me);
  CHILD_CHECK(sys_setsid() == -EPERM);
  CHILD_CHECK(sys_getsid(0) == me && sys_getpgrp() == me && sys_getpgid(me) == me);
  CHILD_CHECK(sys_getsid(29999) == -ESRCH && sys_getpgid(29999) == -ESRCH);
  // A session leader keeps its group.
  CHILD_CHECK(sys_setpgid(0, 0) == -EPERM);
  CHILD_CHECK(sys_setpgid(0, -1) == -EINVAL);
  // A fresh child moves into a group of its own, then back into ours.
  s32 fresh = kernel_thread(sleep_until_killed, nullptr, SIGCHLD);
  s32 execd = kernel_thread(exec_then_sleep, nullptr, SIGCHLD);
  CHILD_CHECK(fresh > 0 && execd > 0);
  // Let the second child run and clear its flag.
  for (int i = 0; i < 100 && (find_task_by_vpid(execd)->flags & PF_FORKNOEXEC); i++)
    msleep(1);
  CHILD_CHECK(sys_setpgid(fresh, 0) == 0 && sys_getpgid(fresh) == fresh);
  CHILD_CHECK(sys_setpgid(fresh, me) == 0 && sys_getpgid(fresh) == me);
  CHILD_CHECK(sys_setpgid(fresh, 29999) == -EPERM);
  CHILD_CHECK(sys_setpgid(execd, 0) == -EACCES);
  CHILD_CHECK(sys_setpgid(1, 0) == -ESRCH);  // neither a child nor the caller
  // The child is a group leader now: it cannot make a session.
  sys_kill(fresh, SIGKILL);
  sys_kill(execd, SIGKILL);
  CHILD_CHECK(kernel_wait4(fresh, nullptr, 0, nullptr) == fresh);
  CHILD_CHECK(kernel_wait4(execd, nullptr, 0, nullptr) == execd);
  sys_exit(0);
}

// ---- times and the processor-time split -------------------------------------

int times_rules(void *) {
  long before = static_cast<s32>(get_jiffies_64());
  long ticks = sys_times(nullptr);
  long after = static_cast<s32>(get_jiffies_64());
  CHILD_CHECK(ticks >= before && ticks <= after);
  // Busy for about 20 ticks in the kernel: all of it is system time, and
  // the adjusted split adds up to the run time.
  unsigned long end = jiffies + 20;
  while (time_before(jiffies, end))
    barrier();
  tms t = {-1, -1, -1, -1};
  CHILD_CHECK(sys_times(&t) >= after);
  u64 run = task_sched_runtime(current);
  CHILD_CHECK(t.tms_utime == 0);
  CHILD_CHECK(t.tms_stime >= 15 && t.tms_stime <= static_cast<s32>(div_u64(run, TICK_NSEC)) + 1);
  CHILD_CHECK(t.tms_cutime == 0 && t.tms_cstime == 0);
  CHILD_CHECK(sys_times(reinterpret_cast<tms *>(0x7ffff000)) == -EFAULT);
  rusage ru;
  CHILD_CHECK(sys_getrusage(RUSAGE_BOTH, &ru) == -EINVAL);
  CHILD_CHECK(sys_getrusage(RUSAGE_SELF, &ru) == 0);
  CHILD_CHECK(ru.ru_stime.tv_sec * 100 + ru.ru_stime.tv_usec / 10000 >= 15);
  sys_exit(0);
}

int spin_child(void *) {
  unsigned long end = jiffies + 10;
  while (time_before(jiffies, end))
    barrier();
  sys_exit(0);
}

// ---- Name record ------------------------------------------------------------

int uname_rules(void *) {
  static new_utsname u;
  CHILD_CHECK(sys_newuname(&u) == 0);
  CHILD_CHECK(!strcmp(u.sysname, "Zavik") && !strcmp(u.machine, "mips") && !strcmp(u.nodename, "(none)"));
  CHILD_CHECK(!strcmp(u.domainname, "(none)") && u.release[0] && u.version[0] == '#');
  static oldold_utsname o;
  memset(&o, 0x55, sizeof(o));
  CHILD_CHECK(sys_olduname(&o) == 0);
  CHILD_CHECK(!strcmp(o.sysname, "Zavik") && !strcmp(o.machine, "mips") && o.version[8] == 0);
  CHILD_CHECK(sys_olduname(nullptr) == -EFAULT && sys_uname(nullptr) == -EFAULT);
  // The compatibility personality rewrites the release.
  current->personality |= UNAME26;
  static old_utsname old;
  CHILD_CHECK(sys_uname(&old) == 0);
  CHILD_CHECK(!strncmp(old.release, "2.6.", 4));
  // "1.0.0": minor 0, nothing after the number.
  CHILD_CHECK(!strcmp(old.release, "2.6.60"));
  sys_exit(0);
}

int hostname_rules(void *) {
  char name[65];
  memset(name, 'h', sizeof(name));
  CHILD_CHECK(sys_sethostname(name, 65) == -EINVAL);
  CHILD_CHECK(sys_sethostname(name, -1) == -EINVAL);
  CHILD_CHECK(sys_sethostname(name, 64) == 0);
  static new_utsname u;
  CHILD_CHECK(sys_newuname(&u) == 0);
  CHILD_CHECK(strnlen(u.nodename, 65) == 64 && u.nodename[64] == 0);
  CHILD_CHECK(sys_setdomainname("lan", 3) == 0);
  CHILD_CHECK(sys_newuname(&u) == 0 && !strcmp(u.domainname, "lan"));
  CHILD_CHECK(sys_sethostname("(none)", 6) == 0 && sys_setdomainname("(none)", 6) == 0);
  become_user(1000, 1000);
  CHILD_CHECK(sys_sethostname("x", 1) == -EPERM);
  sys_exit(0);
}

// ---- Limits -------------------------------------------------------------------

int rlimit_rules(void *) {
  struct rlimit r;
  CHILD_CHECK(sys_getrlimit(16, &r) == -EINVAL);
  CHILD_CHECK(sys_getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur == 0x7fffffff && r.rlim_max == 0x7fffffff);
  // CPU 0 would mean "never set": 1 is stored.
  r = {0, 10};
  CHILD_CHECK(sys_setrlimit(RLIMIT_CPU, &r) == 0);
  CHILD_CHECK(current->signal->rlim[RLIMIT_CPU].rlim_cur == 1 && current->signal->rlim[RLIMIT_CPU].rlim_max == 10);
  r = {5, 4};
  CHILD_CHECK(sys_setrlimit(RLIMIT_CORE, &r) == -EINVAL);
  r = {64, 2000000};
  CHILD_CHECK(sys_setrlimit(RLIMIT_NOFILE, &r) == -EPERM);  // above fs.nr_open
  CHILD_CHECK(sys_setrlimit(RLIMIT_CORE, reinterpret_cast<struct rlimit *>(0x7ffff000)) == -EFAULT);
  // The 64-bit call: all ones and above become the 32-bit unlimited value;
  // 0x80000000 is kept as it is. Unlimited reads back as all ones.
  rlimit64 n = {0xffffffffull, 0x1ffffffffull}, o;
  CHILD_CHECK(sys_prlimit64(0, RLIMIT_FSIZE, &n, &o) == 0 && o.rlim_cur == RLIM64_INFINITY);
  CHILD_CHECK(current->signal->rlim[RLIMIT_FSIZE].rlim_cur == RLIM_INFINITY);
  CHILD_CHECK(current->signal->rlim[RLIMIT_FSIZE].rlim_max == RLIM_INFINITY);
  n = {0x80000000ull, 0x80000000ull};
  CHILD_CHECK(sys_prlimit64(0, RLIMIT_FSIZE, &n, nullptr) == 0);
  CHILD_CHECK(current->signal->rlim[RLIMIT_FSIZE].rlim_cur == 0x80000000u);
  CHILD_CHECK(sys_prlimit64(0, RLIMIT_FSIZE, nullptr, &o) == 0 && o.rlim_cur == 0x80000000ull);
  CHILD_CHECK(sys_prlimit64(29999, RLIMIT_FSIZE, nullptr, &o) == -ESRCH);
  // Without the capability the hard limit only goes down.
  become_user(1000, 1000);
  r = {100, 200};
  CHILD_CHECK(sys_setrlimit(RLIMIT_NOFILE, &r) == 0);
  r = {100, 201};
  CHILD_CHECK(sys_setrlimit(RLIMIT_NOFILE, &r) == -EPERM);
  CHILD_CHECK(current->signal->rlim[RLIMIT_NOFILE].rlim_max == 200);
  // Another user's process (init) needs the capability.
  CHILD_CHECK(sys_prlimit64(1, RLIMIT_FSIZE, nullptr, &o) == -EPERM);
  sys_exit(0);
}

// RLIMIT_NOFILE 64: descriptors 0 to 63 open, the next is refused.
int nofile_rule(void *) {
  struct rlimit r = {64, 64};
  CHILD_CHECK(sys_setrlimit(RLIMIT_NOFILE, &r) == 0);
  long fd, last = -1;
  while ((fd = sys_open("/", O_RDONLY, 0)) >= 0)
    last = fd;
  CHILD_CHECK(fd == -EMFILE);
  CHILD_CHECK(last == 63);
  sys_exit(0);
}

// ---- Niceness, umask, getcpu, sysinfo ----------------------------------------

int priority_rules(void *) {
  // A session and group of its own, so the group and user selections reach
  // this child alone.
  CHILD_CHECK(sys_setsid() > 0);
  CHILD_CHECK(sys_getpriority(PRIO_PROCESS, 0) == 20);
  CHILD_CHECK(sys_getpriority(3, 0) == -EINVAL && sys_getpriority(PRIO_PROCESS, 29999) == -ESRCH);
  CHILD_CHECK(sys_setpriority(-1, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_setpriority(PRIO_PROCESS, 0, 100) == 0 && task_nice(current) == 19);  // clamped
  CHILD_CHECK(sys_getpriority(PRIO_PROCESS, 0) == 1);
  CHILD_CHECK(sys_setpriority(PRIO_PGRP, 0, 5) == 0 && task_nice(current) == 5);
  CHILD_CHECK(sys_setpriority(PRIO_PGRP, 29999, 5) == -ESRCH);
  // Without CAP_SYS_NICE and with RLIMIT_NICE 0 the nice value only rises.
  become_user(1000, 1000);
  CHILD_CHECK(sys_setpriority(PRIO_PROCESS, 0, 0) == -EACCES && task_nice(current) == 5);
  CHILD_CHECK(sys_setpriority(PRIO_USER, 0, 6) == 0 && task_nice(current) == 6);
  CHILD_CHECK(sys_getpriority(PRIO_USER, 1000) == 14);
  CHILD_CHECK(sys_getpriority(PRIO_USER, 4242) == -ESRCH);
  // RLIMIT_NICE 20 allows nice 0 again.
  current->signal->rlim[RLIMIT_NICE].rlim_cur = 20;
  CHILD_CHECK(sys_setpriority(PRIO_PROCESS, 0, 0) == 0 && task_nice(current) == 0);
  CHILD_CHECK(sys_setpriority(PRIO_PROCESS, 1, 5) == -EPERM);  // init is another user's
  sys_exit(0);
}

int misc_rules(void *) {
  int old = current->fs->umask;
  CHILD_CHECK(sys_umask(01777) == old && current->fs->umask == 0777);
  CHILD_CHECK(sys_umask(0) == 0777 && current->fs->umask == 0);
  unsigned cpu = 7, node = 7;
  CHILD_CHECK(sys_getcpu(&cpu, &node, nullptr) == 0 && cpu == 0 && node == 0);
  cpu = 7;
  CHILD_CHECK(sys_getcpu(&cpu, reinterpret_cast<unsigned *>(0x7ffff000), nullptr) == -EFAULT && cpu == 0);
  static sysinfo si;
  CHILD_CHECK(sys_sysinfo(&si) == 0);
  // Below 4 GiB everything is in bytes.
  CHILD_CHECK(si.mem_unit == 1 && si.totalram > (16u << 20) && si.freeram <= si.totalram);
  CHILD_CHECK(si.uptime > 0 && si.procs >= 2 && si.totalswap == 0);
  CHILD_CHECK(sys_sysinfo(reinterpret_cast<sysinfo *>(0x7ffff000)) == -EFAULT);
  sys_exit(0);
}

// ---- prctl ------------------------------------------------------------------

constexpr int PR_SET_PDEATHSIG = 1, PR_GET_PDEATHSIG = 2, PR_GET_TIMING = 13, PR_SET_TIMING = 14,
              PR_SET_NAME = 15, PR_GET_NAME = 16, PR_SET_TIMERSLACK = 29, PR_GET_TIMERSLACK = 30,
              PR_MCE_KILL = 33, PR_MCE_KILL_GET = 34, PR_SET_MM = 35, PR_SET_CHILD_SUBREAPER = 36,
              PR_GET_CHILD_SUBREAPER = 37, PR_SET_NO_NEW_PRIVS = 38, PR_GET_NO_NEW_PRIVS = 39,
              PR_SET_THP_DISABLE = 41, PR_GET_THP_DISABLE = 42, PR_GET_SPECULATION_CTRL = 52;

int prctl_rules(void *) {
  CHILD_CHECK(sys_prctl(PR_SET_PDEATHSIG, 129, 0, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_PDEATHSIG, 128, 0, 0, 0) == 0);
  int sig = -1;
  CHILD_CHECK(sys_prctl(PR_GET_PDEATHSIG, reinterpret_cast<unsigned long>(&sig), 0, 0, 0) == 0 && sig == 128);
  CHILD_CHECK(sys_prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0 && current->pdeath_signal == 0);
  CHILD_CHECK(sys_prctl(PR_GET_PDEATHSIG, 0x7ffff000, 0, 0, 0) == -EFAULT);
  // A 20-character name keeps its first 15.
  CHILD_CHECK(sys_prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("abcdefghijklmnopqrst"), 0, 0, 0) == 0);
  char name[16];
  memset(name, 'x', sizeof(name));
  CHILD_CHECK(sys_prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0) == 0);
  CHILD_CHECK(!memcmp(name, "abcdefghijklmno", 16));
  CHILD_CHECK(sys_prctl(PR_SET_NAME, 0x7ffff000, 0, 0, 0) == -EFAULT);
  CHILD_CHECK(sys_prctl(PR_GET_TIMING, 0, 0, 0, 0) == 0 && sys_prctl(PR_SET_TIMING, 1, 0, 0, 0) == -EINVAL);
  // Timer slack: a value, then 0 back to the default.
  u64 dflt = current->default_timer_slack_ns;
  CHILD_CHECK(sys_prctl(PR_SET_TIMERSLACK, 1234, 0, 0, 0) == 0 && sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 1234);
  CHILD_CHECK(current_timer_slack_ns() == 1234);
  CHILD_CHECK(sys_prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == static_cast<long>(dflt));
  // Memory-failure policy: default on a fresh task, then early, late.
  CHILD_CHECK(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0) == 2);
  CHILD_CHECK(sys_prctl(PR_MCE_KILL, 1, 1, 0, 0) == 0 && sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0) == 1);
  CHILD_CHECK(sys_prctl(PR_MCE_KILL, 1, 0, 0, 0) == 0 && sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_MCE_KILL, 1, 2, 0, 0) == 0 && sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0) == 2);
  CHILD_CHECK(sys_prctl(PR_MCE_KILL, 1, 7, 0, 0) == -EINVAL && (current->flags & PF_MCE_PROCESS));
  CHILD_CHECK(sys_prctl(PR_MCE_KILL, 0, 1, 0, 0) == -EINVAL && sys_prctl(PR_MCE_KILL, 0, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_MCE_KILL_GET, 1, 0, 0, 0) == -EINVAL);
  // No new privileges: only 1 sets it, and it stays.
  CHILD_CHECK(sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 && task_no_new_privs(current));
  CHILD_CHECK(sys_prctl(PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0) == -EINVAL);
  // Subreaper mark.
  int mark = -1;
  CHILD_CHECK(sys_prctl(PR_SET_CHILD_SUBREAPER, 5, 0, 0, 0) == 0);
  CHILD_CHECK(sys_prctl(PR_GET_CHILD_SUBREAPER, reinterpret_cast<unsigned long>(&mark), 0, 0, 0) == 0 && mark == 1);
  // Options this system does not have, and the speculation controls.
  const int unknown[] = {5, 6, 19, 20, 40, 1000};
  for (int opt : unknown)
    CHILD_CHECK(sys_prctl(opt, 0, 0, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_GET_SPECULATION_CTRL, 0, 0, 0, 0) == -EINVAL);
  // The capability options are the capability rules' (PR_CAPBSET_READ).
  CHILD_CHECK(sys_prctl(23, CAP_SYS_ADMIN, 0, 0, 0) == 1);
  sys_exit(0);
}

// A subreaper's descendants learn that they have one; the walk stops at a
// process already marked.
int subreaper_grandchild(void *) { return sleep_until_killed(nullptr); }

int subreaper_middle(void *) {
  s32 grandchild = kernel_thread(subreaper_grandchild, nullptr, SIGCHLD);
  CHILD_CHECK(grandchild > 0);
  return sleep_until_killed(nullptr);
}

int subreaper_walk(void *) {
  current->signal->has_child_subreaper = 0;
  s32 middle = kernel_thread(subreaper_middle, nullptr, SIGCHLD);
  CHILD_CHECK(middle > 0);
  msleep(20);  // both descendants exist
  CHILD_CHECK(sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
  task_struct *m = find_task_by_vpid(middle);
  CHILD_CHECK(m && m->signal->has_child_subreaper);
  CHILD_CHECK(!list_empty(&m->children));
  task_struct *g = list_first_entry(&m->children, task_struct, sibling);
  CHILD_CHECK(g->signal->has_child_subreaper);
  sys_kill(middle, SIGKILL);
  CHILD_CHECK(kernel_wait4(middle, nullptr, 0, nullptr) == middle);
  // The grandchild comes to this subreaper and is reaped here.
  s32 gpid = g->pid;
  sys_kill(gpid, SIGKILL);
  CHILD_CHECK(kernel_wait4(gpid, nullptr, 0, nullptr) == gpid);
  sys_exit(0);
}

// The address-space fields: a space of the child's own with one stack page.
constexpr unsigned long MM_STACK = 0x10000000;

int prctl_mm_rules(void *) {
  mm_struct *mm = mm_alloc();
  CHILD_CHECK(mm);
  arch_pick_mmap_layout(mm);
  {
    irq_save_guard guard;
    mm_struct *borrowed = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    switch_mm(borrowed, mm, current);
    if (borrowed)
      mmdrop(borrowed);
  }
  CHILD_CHECK(vm_mmap(nullptr, MM_STACK, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                      0) == MM_STACK);
  mm->start_code = 0x400000;
  mm->end_code = 0x401000;
  mm->start_data = 0x402000;
  mm->end_data = 0x403000;
  mm->start_brk = mm->brk = 0x404000;
  mm->start_stack = mm->arg_start = mm->arg_end = mm->env_start = mm->env_end = MM_STACK + 0x800;
  CHILD_CHECK(sys_prctl(PR_SET_MM, 7, 0x405000, 0, 0) == 0 && mm->brk == 0x405000);
  // A heap end below its start, a code end before its start, a kernel address.
  CHILD_CHECK(sys_prctl(PR_SET_MM, 7, 0x403800, 0, 0) == -EINVAL && mm->brk == 0x405000);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 2, 0x300000, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 1, 0x80001000, 0, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 1, 0x400000, 1, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 14, 0x400000, 0, 0) == -EINVAL);
  // Stack and argument addresses must lie in a mapping.
  CHILD_CHECK(sys_prctl(PR_SET_MM, 8, MM_STACK + 0x100, 0, 0) == 0 && mm->arg_start == MM_STACK + 0x100);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 5, 0x20000000, 0, 0) == -EFAULT);
  // The saved auxiliary vector: at most 44 words.
  static unsigned long auxv[45];
  for (int i = 0; i < 45; i++)
    auxv[i] = 100 + i;
  CHILD_CHECK(sys_prctl(PR_SET_MM, 12, reinterpret_cast<unsigned long>(auxv), 177, 0) == -EINVAL);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 12, reinterpret_cast<unsigned long>(auxv), 8, 0) == 0);
  CHILD_CHECK(mm->saved_auxv[0] == 100 && mm->saved_auxv[1] == 101);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 13, 77, 0, 0) == -EBADF);
  // Huge pages opt-out.
  CHILD_CHECK(sys_prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0 && sys_prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1);
  CHILD_CHECK(sys_prctl(PR_SET_THP_DISABLE, 0, 1, 0, 0) == -EINVAL);
  // Without CAP_SYS_RESOURCE every sub-option is refused.
  become_user(1000, 1000);
  CHILD_CHECK(sys_prctl(PR_SET_MM, 7, 0x406000, 0, 0) == -EPERM && mm->brk == 0x405000);
  sys_exit(0);
}

// ---- Load average -------------------------------------------------------------

// Counts as active load all the time: it spins for a tick in every fifty and
// sleeps uninterruptibly in between, so a minute of emulated time costs a
// fiftieth of a minute of instructions.
int load_spinner(void *) {
  while (!kthread_should_stop()) {
    unsigned long end = jiffies + 1;
    while (time_before(jiffies, end))
      barrier();
    schedule_timeout_uninterruptible(49);
  }
  return 0;
}

// ---- The same calls from user programs -----------------------------------------

// Runs the test image's /tests/NAME in a child with its output in a ramfs
// file: the program's exit status.
const char *user_program;

int exec_user_program(void *) {
  long fd = sys_open("/sys_selftest.out", O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd >= 0 && fd != 1) {
    (void)sys_dup2(static_cast<unsigned>(fd), 1);
    (void)sys_close(static_cast<unsigned>(fd));
  }
  const char *argv[] = {user_program, nullptr};
  const char *envp[] = {nullptr};
  int err = do_execve(getname_kernel(user_program), reinterpret_cast<const char __user *const __user *>(argv),
                      reinterpret_cast<const char __user *const __user *>(envp));
  if (err)
    do_exit((-err & 0xff) << 8);
  return 0;  // into the new program
}

int run_user_program(const char *path) {
  user_program = path;
  s32 pid = kernel_thread(exec_user_program, nullptr, SIGCHLD);
  if (pid < 0) {
    selftest_fail("%s: fork: %d", path, pid);
    return 1;
  }
  int status = -1;
  long reaped = kernel_wait4(pid, &status, 0, nullptr);
  if (reaped == pid && status == 0)
    return 0;
  static char out[1024];
  out[0] = '\0';
  long fd = sys_open("/sys_selftest.out", O_RDONLY, 0);
  if (fd >= 0) {
    long n = sys_read(static_cast<unsigned>(fd), out, sizeof(out) - 1);
    (void)sys_close(static_cast<unsigned>(fd));
    out[n > 0 ? n : 0] = '\0';
  }
  selftest_fail("%s: wait %ld, status %#x; output:\n%s", path, reaped, status, out);
  return 1;
}

}  // namespace

ZAVIK_SELFTEST(sys_identity_calls, selftest_stage::late) {
  SELFTEST_CHECK(!run_child(uid_rules));
  SELFTEST_CHECK(!run_child(nproc_mark));
  SELFTEST_CHECK(!run_child(session_rules));
  return 0;
}

ZAVIK_SELFTEST(sys_times_calls, selftest_stage::late) {
  u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
  SELFTEST_CHECK(!run_child(times_rules));
  SELFTEST_CHECK(!run_child(spin_child));
  // A reaped child's adjusted times land in the parent's children's times.
  u64 reaped = (current->signal->cutime - cutime) + (current->signal->cstime - cstime);
  SELFTEST_CHECK(reaped >= 25 * TICK_NSEC);
  tms t = {};
  sys_times(&t);
  SELFTEST_CHECK(t.tms_cstime >= 25);
  return 0;
}

ZAVIK_SELFTEST(sys_info_calls, selftest_stage::late) {
  SELFTEST_CHECK(!run_child(uname_rules));
  SELFTEST_CHECK(!run_child(hostname_rules));
  SELFTEST_CHECK(!run_child(rlimit_rules));
  SELFTEST_CHECK(!run_child(nofile_rule));
  SELFTEST_CHECK(!run_child(priority_rules));
  SELFTEST_CHECK(!run_child(misc_rules));
  return 0;
}

ZAVIK_SELFTEST(sys_prctl_calls, selftest_stage::late) {
  SELFTEST_CHECK(!run_child(prctl_rules));
  SELFTEST_CHECK(!run_child(subreaper_walk));
  SELFTEST_CHECK(!run_child(prctl_mm_rules));
  return 0;
}

ZAVIK_SELFTEST(sys_load_average, selftest_stage::late) {
  task_struct *spinner = kthread_create(load_spinner, nullptr, "loadspin");
  SELFTEST_CHECK(!IS_ERR(spinner));
  wake_up_process(spinner);
  // Each sample damps the distance to one active task by 1884/2048; others
  // may add load now and then, so the curve is checked within a margin.
  unsigned long start = avenrun[0];
  unsigned long expected = start, prev = start;
  unsigned long update = calc_load_update;
  for (int sample = 0; sample < 12; sample++) {
    while (calc_load_update == update)
      schedule_timeout_interruptible(10);
    update = calc_load_update;
    expected = calc_load(expected, EXP_1, FIXED_1);
    unsigned long now = avenrun[0];
    if (now + 40 < expected || now > expected + 120) {
      kthread_stop(spinner);
      selftest_fail("sample %d: 1-minute load %lu, expected about %lu", sample, now, expected);
      return 1;
    }
    if (now < prev) {
      kthread_stop(spinner);
      selftest_fail("sample %d: the load fell from %lu to %lu", sample, prev, now);
      return 1;
    }
    prev = now;
  }
  kthread_stop(spinner);
  unsigned long loads[3];
  get_avenrun(loads, FIXED_1 / 200, 0);
  printk(KERN_INFO "load average after a minute of one busy task: %lu.%02lu %lu.%02lu %lu.%02lu\n",
         loads[0] >> FSHIFT, ((loads[0] & (FIXED_1 - 1)) * 100) >> FSHIFT, loads[1] >> FSHIFT,
         ((loads[1] & (FIXED_1 - 1)) * 100) >> FSHIFT, loads[2] >> FSHIFT, ((loads[2] & (FIXED_1 - 1)) * 100) >> FSHIFT);
  // About 0.63 after a minute, on its way to 1.00; the longer averages lag.
  SELFTEST_CHECK(avenrun[0] >= FIXED_1 * 55 / 100 && avenrun[0] < FIXED_1);
  SELFTEST_CHECK(avenrun[1] < avenrun[0] && avenrun[2] < avenrun[1]);
  return 0;
}

// The cases once more, from user mode through the system-call table.
ZAVIK_SELFTEST(sys_user_programs, selftest_stage::late) {
  SELFTEST_CHECK(!run_user_program("/tests/sys_ids"));
  SELFTEST_CHECK(!run_user_program("/tests/sys_limits"));
  SELFTEST_CHECK(!run_user_program("/tests/sys_prctl"));
  SELFTEST_CHECK(!run_user_program("/tests/ioprio_calls"));
  return 0;
}

}  // namespace zavik
