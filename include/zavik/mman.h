// Committed memory and the overcommit policy behind private writable
// mappings, tmpfs and the address-space copy of fork.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mm_struct;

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
