// The mmap protection and flag bits of the processor's user interface;
// committed memory and the overcommit policy behind private writable
// mappings, tmpfs and the address-space copy of fork.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mm_struct;

// mmap protections.
inline constexpr unsigned long PROT_NONE = 0x0;
inline constexpr unsigned long PROT_READ = 0x1;
inline constexpr unsigned long PROT_WRITE = 0x2;
inline constexpr unsigned long PROT_EXEC = 0x4;
// mmap flags; the mapping type is flags & MAP_TYPE.
inline constexpr unsigned long MAP_SHARED = 0x1;
inline constexpr unsigned long MAP_PRIVATE = 0x2;
inline constexpr unsigned long MAP_TYPE = 0xf;
inline constexpr unsigned long MAP_FIXED = 0x10;
inline constexpr unsigned long MAP_NORESERVE = 0x400;
inline constexpr unsigned long MAP_ANONYMOUS = 0x800;
inline constexpr unsigned long MAP_GROWSDOWN = 0x1000;
inline constexpr unsigned long MAP_DENYWRITE = 0x2000;
inline constexpr unsigned long MAP_EXECUTABLE = 0x4000;
inline constexpr unsigned long MAP_LOCKED = 0x8000;
inline constexpr unsigned long MAP_POPULATE = 0x10000;
inline constexpr unsigned long MAP_NONBLOCK = 0x20000;
inline constexpr unsigned long MAP_HUGETLB = 0x80000;

// "overcommit_memory" values.
inline constexpr int OVERCOMMIT_GUESS = 0;
inline constexpr int OVERCOMMIT_ALWAYS = 1;
inline constexpr int OVERCOMMIT_NEVER = 2;

// The /proc/sys/vm settings.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
// Pages promised to mappings and similar commitments.
extern s64 vm_committed_as;

// The settings' write side: 0 or -EINVAL for a policy outside 0 to 2. The
// ratio and the kilobyte limit exclude each other: a write of one zeroes the
// other.
[[nodiscard]] int overcommit_memory_write(int value);
void overcommit_ratio_write(int value);
void overcommit_kbytes_write(unsigned long value);

// The commit limit in pages under the "never" policy.
unsigned long vm_commit_limit();
// The low 32 bits of the committed count.
unsigned long vm_memory_committed();
// Commits pages: 0 when allowed (they stay counted), -ENOMEM otherwise (the
// count is unchanged). mm may be NULL; cap_sys_admin exempts the task from
// the administrator's reserve.
[[nodiscard]] int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
inline void vm_unacct_memory(long pages) { vm_committed_as -= pages; }

// Start-up: the reserves become a share of the free memory.
int init_user_reserve();
int init_admin_reserve();

}  // namespace zavik
