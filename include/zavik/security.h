// The capability rules: every security decision beyond file permission bits.
// There is no pluggable module; the code that needs a decision calls these.
#pragma once

#include <zavik/capability.h>
#include <zavik/types.h>

namespace zavik {

struct binprm;
struct cred;
struct dentry;
struct inode;
struct mm_struct;
struct task_struct;
struct user_namespace;

// Secure bits: each has a lock bit one position higher.
inline constexpr unsigned SECURE_NOROOT = 0;           // root gets no capabilities at exec
inline constexpr unsigned SECURE_NO_SETUID_FIXUP = 2;  // uid changes leave the sets alone
inline constexpr unsigned SECURE_KEEP_CAPS = 4;        // keep permitted when leaving uid 0
inline constexpr unsigned SECURE_NO_CAP_AMBIENT_RAISE = 6;
inline constexpr unsigned SECURE_ALL_BITS = 0x55;
inline constexpr unsigned SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;
inline constexpr bool issecure_mask(unsigned securebits, unsigned bit) { return (securebits >> bit) & 1; }

// Kinds of identity change for cap_task_fix_setuid.
inline constexpr int SETID_ID = 1;   // setuid
inline constexpr int SETID_RE = 2;   // setreuid
inline constexpr int SETID_RES = 4;  // setresuid
inline constexpr int SETID_FS = 8;   // setfsuid

// Access modes of a tracer's check: file-system credentials instead of
// the real ones, and no audit record.
inline constexpr unsigned PTRACE_MODE_NOAUDIT = 0x04;
inline constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;

// The file capability attribute "security.capability": little-endian
// words, the revision in the top byte of the first, the effective flag in
// its bit 0; then permitted and inheritable word pairs and, in revision 3,
// the root id of the namespace the capabilities belong to.
inline constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
inline constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
inline constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
inline constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
inline constexpr u32 VFS_CAP_REVISION_3 = 0x03000000;
inline constexpr size_t XATTR_CAPS_SZ_1 = 12;
inline constexpr size_t XATTR_CAPS_SZ_2 = 20;
inline constexpr size_t XATTR_CAPS_SZ_3 = 24;

// File capabilities as read from disk.
struct cpu_vfs_cap_data {
  u32 magic_etc;
  kernel_cap permitted;
  kernel_cap inheritable;
  kuid_t rootid;
};

// Audit choice of cap_capable (there is no audit log; kept for the callers).
inline constexpr int CAP_OPT_NONE = 0;
inline constexpr int CAP_OPT_NOAUDIT = 1;

// 0 when the credentials hold cap in the target namespace, else -EPERM.
int cap_capable(const cred *c, user_namespace *target_ns, int cap, int opts);
int cap_settime();
// Ptrace: mode as the tracer's access mode bits.
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap *effective, kernel_cap *inheritable, kernel_cap *permitted);
// Checks and applies new sets to new_cred (prepared from old): 0, -EPERM
// or -EINVAL.
int cap_capset(cred *new_cred, const cred *old, const kernel_cap *effective, const kernel_cap *inheritable,
               const kernel_cap *permitted);
// Adjusts new_cred's sets after a uid change of the given kind: 0 or -EINVAL.
int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
// Whether the caller may change the scheduling of p: 0 or -EPERM.
int cap_task_setscheduler(task_struct *p);
int cap_task_setioprio(task_struct *p, int ioprio);
int cap_task_setnice(task_struct *p, int nice);
// The capability options of prctl; -ENOSYS for the others.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// 1 when the caller may use the administrator's memory reserve.
int cap_vm_enough_memory(mm_struct *mm, long pages);
// Mapping below mmap_min_addr needs CAP_SYS_RAWIO: 0 or -EPERM.
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file();

// Exec: the new program's credentials from the caller's, its file
// capabilities and set-ID bits; sets the request's elevation flags.
int cap_bprm_set_creds(binprm *bprm);
// The program's file capabilities: 0, -ENODATA for none, or an error.
int get_vfs_caps_from_disk(const dentry *d, cpu_vfs_cap_data *cpu_caps);
// Whether the file carries capabilities a change of owner must drop, and
// dropping them (0 when the file system keeps no attributes).
bool cap_inode_need_killpriv(dentry *d);
int cap_inode_killpriv(dentry *d);
// Setting and removing attributes of the "security." name space: 0 or -EPERM.
int cap_inode_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(dentry *d, const char *name);
// Checks a capability value about to be written and rewrites it for the
// file system's namespace (*ivalue may be replaced): the new size or an error.
int cap_convert_nscap(dentry *d, void **ivalue, size_t size);
// Reads "security.capability" as the caller's namespace sees it (name
// without the prefix); with alloc a kmalloc'd copy goes to *buffer.
int cap_inode_getsecurity(inode *inode, const char *name, void **buffer, bool alloc);

// The lowest address user space may map: the setting "mmap_min_addr", and
// the copy the memory code compares against.
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;
// Start-up: the copy taken from the setting.
int init_mmap_min_addr();
// Handler of the setting "mmap_min_addr".
struct sysctl_table;
int mmap_min_addr_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// prctl options handled here.
inline constexpr int PR_GET_KEEPCAPS = 7;
inline constexpr int PR_SET_KEEPCAPS = 8;
inline constexpr int PR_CAPBSET_READ = 23;
inline constexpr int PR_CAPBSET_DROP = 24;
inline constexpr int PR_GET_SECUREBITS = 27;
inline constexpr int PR_SET_SECUREBITS = 28;
inline constexpr int PR_CAP_AMBIENT = 47;
inline constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1;
inline constexpr unsigned long PR_CAP_AMBIENT_RAISE = 2;
inline constexpr unsigned long PR_CAP_AMBIENT_LOWER = 3;
inline constexpr unsigned long PR_CAP_AMBIENT_CLEAR_ALL = 4;

}  // namespace zavik
