// Whether a task's address space may be dumped or traced by its user: the
// dumpable mode kept in the address space's flags.
#pragma once

namespace zavik {

struct mm_struct;

inline constexpr int SUID_DUMP_DISABLE = 0;  // no dump
inline constexpr int SUID_DUMP_USER = 1;     // dump as the user
inline constexpr int SUID_DUMP_ROOT = 2;     // dump readable by root only

void set_dumpable(mm_struct *mm, int value);
// The mode after an identity change (the setting "suid_dumpable").
extern int suid_dumpable;

}  // namespace zavik
