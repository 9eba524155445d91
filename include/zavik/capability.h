// Capability sets and the capability checks. A set is two 32-bit words;
// capability n is bit n % 32 of word n / 32, and 0 to CAP_LAST_CAP exist.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>
#include <zavik/uidgid.h>

namespace zavik {

struct cred;
struct inode;
struct task_struct;
struct user_namespace;

inline constexpr int CAP_CHOWN = 0;
inline constexpr int CAP_DAC_OVERRIDE = 1;
inline constexpr int CAP_DAC_READ_SEARCH = 2;
inline constexpr int CAP_FOWNER = 3;
inline constexpr int CAP_FSETID = 4;
inline constexpr int CAP_KILL = 5;
inline constexpr int CAP_SETGID = 6;
inline constexpr int CAP_SETUID = 7;
inline constexpr int CAP_SETPCAP = 8;
inline constexpr int CAP_NET_BIND_SERVICE = 10;
inline constexpr int CAP_NET_BROADCAST = 11;
inline constexpr int CAP_NET_ADMIN = 12;
inline constexpr int CAP_NET_RAW = 13;
inline constexpr int CAP_IPC_LOCK = 14;
inline constexpr int CAP_IPC_OWNER = 15;
inline constexpr int CAP_SYS_MODULE = 16;
inline constexpr int CAP_SYS_RAWIO = 17;
inline constexpr int CAP_SYS_CHROOT = 18;
inline constexpr int CAP_SYS_PTRACE = 19;
inline constexpr int CAP_SYS_ADMIN = 21;
inline constexpr int CAP_SYS_BOOT = 22;
inline constexpr int CAP_SYS_NICE = 23;
inline constexpr int CAP_SYS_RESOURCE = 24;
inline constexpr int CAP_SYS_TIME = 25;
inline constexpr int CAP_SYS_TTY_CONFIG = 26;
inline constexpr int CAP_MKNOD = 27;
inline constexpr int CAP_LEASE = 28;
inline constexpr int CAP_SETFCAP = 31;
inline constexpr int CAP_SYSLOG = 34;
inline constexpr int CAP_WAKE_ALARM = 35;
inline constexpr int CAP_LAST_CAP = 37;

inline constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// The valid bits of word 1.
inline constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3f;

struct kernel_cap {
  u32 cap[2];
};

inline constexpr kernel_cap CAP_EMPTY_SET = {{0, 0}};
inline constexpr kernel_cap CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};
// The capabilities that let a task get past file permission checks; raised
// and dropped with the file-system uid.
inline constexpr kernel_cap CAP_FS_SET = {{0x0800021f, 0x00000001}};

inline constexpr u32 CAP_TO_MASK(int cap) { return 1u << (cap & 31); }
inline constexpr int CAP_TO_INDEX(int cap) { return cap >> 5; }

inline void cap_raise(kernel_cap &c, int cap) { c.cap[CAP_TO_INDEX(cap)] |= CAP_TO_MASK(cap); }
inline void cap_lower(kernel_cap &c, int cap) { c.cap[CAP_TO_INDEX(cap)] &= ~CAP_TO_MASK(cap); }
inline constexpr bool cap_raised(const kernel_cap &c, int cap) {
  return c.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap);
}
inline constexpr kernel_cap cap_combine(const kernel_cap &a, const kernel_cap &b) {
  return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
inline constexpr kernel_cap cap_intersect(const kernel_cap &a, const kernel_cap &b) {
  return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
inline constexpr kernel_cap cap_drop(const kernel_cap &a, const kernel_cap &drop) {
  return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
inline constexpr bool cap_isclear(const kernel_cap &c) { return !c.cap[0] && !c.cap[1]; }
inline constexpr bool cap_issubset(const kernel_cap &a, const kernel_cap &set) {
  return cap_isclear(cap_drop(a, set));
}
inline constexpr bool cap_equal(const kernel_cap &a, const kernel_cap &b) {
  return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}
inline constexpr kernel_cap cap_drop_fs_set(const kernel_cap &a) { return cap_drop(a, CAP_FS_SET); }
inline constexpr kernel_cap cap_raise_fs_set(const kernel_cap &a, const kernel_cap &permitted) {
  return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

// The capget and capset records of user space (o32: big-endian words).
inline constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
inline constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
inline constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;

struct user_cap_header {
  u32 version;
  s32 pid;  // 0 or the caller's own pid: the caller
};
static_assert(sizeof(user_cap_header) == 8, "capget header layout");

// Record i holds word i of each set.
struct user_cap_data {
  u32 effective;
  u32 permitted;
  u32 inheritable;
};
static_assert(sizeof(user_cap_data) == 12, "capget data record layout");

// Whether exec honours file capabilities (0 after "no_file_caps").
extern int file_caps_enabled;
// Handler of the boot option "no_file_caps".
int file_caps_disable(char *str);

// Checks of the current task's subjective credentials. Success marks the
// task as having used super-user privileges (PF_SUPERPRIV). A capability
// number outside 0..CAP_LAST_CAP is a kernel bug: callers check user input.
bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
// Checks of another task's objective credentials; no privilege mark.
bool has_capability(task_struct *t, int cap);
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
// Whether the inode's owner and group have numbers in ns.
bool privileged_wrt_inode_uidgid(user_namespace *ns, const inode *inode);
// ns_capable in the caller's namespace, for an inode whose owner and group
// are valid there.
bool capable_wrt_inode_uidgid(const inode *inode, int cap);
// Whether the credentials the file was opened with hold cap in ns (false,
// with a warning, for a capability that does not exist).
struct file;
bool file_ns_capable(const file *file, user_namespace *ns, int cap);
// The credentials of the task's tracer as it attached; true without a tracer.
bool ptracer_capable(task_struct *tsk, user_namespace *ns);
// Whether credentials c hold CAP_SYS_PTRACE in ns (mode: the tracer's
// access mode, PTRACE_MODE_NOAUDIT for no audit record).
bool ptrace_has_cap(const cred *c, user_namespace *ns, unsigned int mode);

// System calls.
ZAVIK_ASM_LINKAGE long sys_capget(user_cap_header __user *header, user_cap_data __user *dataptr);
ZAVIK_ASM_LINKAGE long sys_capset(user_cap_header __user *header, const user_cap_data __user *data);

}  // namespace zavik
