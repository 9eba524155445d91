// The identity, process-group, limit, usage, priority, system-information
// and process-control calls, with the user records they copy.
#pragma once

#include <zavik/compiler.h>
#include <zavik/resource.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct rlimit;

// The o32 times record: clock ticks of the process and its reaped children.
struct tms {
  s32 tms_utime;
  s32 tms_stime;
  s32 tms_cutime;
  s32 tms_cstime;
};
static_assert(sizeof(tms) == 16, "the o32 times record");

// The system name record: six NUL-terminated fields of 65 bytes.
inline constexpr int __NEW_UTS_LEN = 64;
struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390, "the full name record");
// The older layouts: five 65-byte fields, and five of 9.
struct old_utsname {
  char sysname[65], nodename[65], release[65], version[65], machine[65];
};
static_assert(sizeof(old_utsname) == 325, "the name record without the domain");
struct oldold_utsname {
  char sysname[9], nodename[9], release[9], version[9], machine[9];
};
static_assert(sizeof(oldold_utsname) == 45, "the nine-byte name record");

// The one name record and the semaphore its readers and writers take.
extern new_utsname system_utsname;
extern rw_semaphore uts_sem;
inline new_utsname *utsname() { return &system_utsname; }
// The /proc/sys entry of a name field changed: 3 hostname, 4 domainname.
inline constexpr int UTS_PROC_HOSTNAME = 3;
inline constexpr int UTS_PROC_DOMAINNAME = 4;
void uts_proc_notify(int proc);

// The personality flag that asks for a 2.6-style release number.
inline constexpr unsigned int UNAME26 = 0x0020000;

// The user limit records: 32-bit, and 64-bit big-endian (all ones unlimited).
struct rlimit64 {
  u64 rlim_cur;
  u64 rlim_max;
};
static_assert(sizeof(rlimit64) == 16, "the 64-bit limit record");
inline constexpr u64 RLIM64_INFINITY = ~0ull;

// Changes and/or reads a limit of tsk's process: 0, -EINVAL, -EPERM or -ESRCH.
int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
// The current task's soft and hard limit of resource.
unsigned long rlimit(unsigned int resource);
unsigned long rlimit_max(unsigned int resource);
// The soft stack limit of tsk's process, and tsk's personality, for the
// layout of a new address space.
unsigned long task_stack_limit(task_struct *tsk);
unsigned int task_personality(task_struct *tsk);
// Re-arms the process CPU-time timer after RLIMIT_CPU changed.
void update_rlimit_cpu(task_struct *task, unsigned long rlim_new);

// getrusage's selectors (RUSAGE_BOTH only from inside the kernel).
inline constexpr int RUSAGE_SELF = 0;
inline constexpr int RUSAGE_CHILDREN = -1;
inline constexpr int RUSAGE_BOTH = -2;
inline constexpr int RUSAGE_THREAD = 1;
void getrusage(task_struct *p, int who, rusage *r);

// setpriority/getpriority selectors.
inline constexpr int PRIO_PROCESS = 0;
inline constexpr int PRIO_PGRP = 1;
inline constexpr int PRIO_USER = 2;

// The o32 system-information record.
struct sysinfo {
  s32 uptime;
  u32 loads[3];
  u32 totalram;
  u32 freeram;
  u32 sharedram;
  u32 bufferram;
  u32 totalswap;
  u32 freeswap;
  u16 procs;
  u16 pad;
  u32 totalhigh;
  u32 freehigh;
  u32 mem_unit;
  char _f[8];
};
static_assert(sizeof(sysinfo) == 64, "the o32 system-information record");
// The memory and swap fields of the record (page units).
void si_meminfo(sysinfo *val);
void si_swapinfo(sysinfo *val);

// Detaches the task's process from its controlling terminal.
void proc_clear_tty(task_struct *p);

// ---- The calls -------------------------------------------------------------

ZAVIK_ASM_LINKAGE long sys_getuid();
ZAVIK_ASM_LINKAGE long sys_geteuid();
ZAVIK_ASM_LINKAGE long sys_getgid();
ZAVIK_ASM_LINKAGE long sys_getegid();
ZAVIK_ASM_LINKAGE long sys_getresuid(u32 __user *ruidp, u32 __user *euidp, u32 __user *suidp);
ZAVIK_ASM_LINKAGE long sys_getresgid(u32 __user *rgidp, u32 __user *egidp, u32 __user *sgidp);
ZAVIK_ASM_LINKAGE long sys_setuid(u32 uid);
ZAVIK_ASM_LINKAGE long sys_setgid(u32 gid);
ZAVIK_ASM_LINKAGE long sys_setreuid(u32 ruid, u32 euid);
ZAVIK_ASM_LINKAGE long sys_setregid(u32 rgid, u32 egid);
ZAVIK_ASM_LINKAGE long sys_setresuid(u32 ruid, u32 euid, u32 suid);
ZAVIK_ASM_LINKAGE long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
ZAVIK_ASM_LINKAGE long sys_setfsuid(u32 uid);
ZAVIK_ASM_LINKAGE long sys_setfsgid(u32 gid);
ZAVIK_ASM_LINKAGE long sys_times(tms __user *tbuf);
ZAVIK_ASM_LINKAGE long sys_setpgid(s32 pid, s32 pgid);
ZAVIK_ASM_LINKAGE long sys_getpgid(s32 pid);
ZAVIK_ASM_LINKAGE long sys_getpgrp();
ZAVIK_ASM_LINKAGE long sys_getsid(s32 pid);
ZAVIK_ASM_LINKAGE long sys_setsid();

ZAVIK_ASM_LINKAGE long sys_newuname(new_utsname __user *name);
ZAVIK_ASM_LINKAGE long sys_uname(old_utsname __user *name);
ZAVIK_ASM_LINKAGE long sys_olduname(oldold_utsname __user *name);
ZAVIK_ASM_LINKAGE long sys_sethostname(const char __user *name, int len);
ZAVIK_ASM_LINKAGE long sys_setdomainname(const char __user *name, int len);
ZAVIK_ASM_LINKAGE long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim);
ZAVIK_ASM_LINKAGE long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim);
ZAVIK_ASM_LINKAGE long sys_prlimit64(s32 pid, unsigned int resource, const rlimit64 __user *new_rlim,
                                     rlimit64 __user *old_rlim);
ZAVIK_ASM_LINKAGE long sys_getrusage(int who, rusage __user *ru);
ZAVIK_ASM_LINKAGE long sys_setpriority(int which, int who, int niceval);
ZAVIK_ASM_LINKAGE long sys_getpriority(int which, int who);
ZAVIK_ASM_LINKAGE long sys_ioprio_set(int which, int who, int ioprio);
ZAVIK_ASM_LINKAGE long sys_ioprio_get(int which, int who);
ZAVIK_ASM_LINKAGE long sys_sysinfo(sysinfo __user *info);
ZAVIK_ASM_LINKAGE long sys_umask(int mask);
ZAVIK_ASM_LINKAGE long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *unused);

ZAVIK_ASM_LINKAGE long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                                 unsigned long arg5);

}  // namespace zavik
