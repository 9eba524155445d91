// The exec request: everything one program execution decides and builds
// before the new image replaces the old.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct cred;
struct file;
struct mm_struct;
struct vm_area_struct;

inline constexpr int BINPRM_BUF_SIZE = 128;

// Why an exec may not raise privileges freely (the unsafe field).
inline constexpr int EXEC_UNSAFE_SHARE = 1;           // file-system context shared outside the group
inline constexpr int EXEC_UNSAFE_PTRACE = 2;          // traced
inline constexpr int EXEC_UNSAFE_NO_NEW_PRIVS = 4;    // the task may gain no privileges

// Personality bits dropped when an exec raises privileges.
inline constexpr u32 PER_CLEAR_ON_SETID = 0x00740000;

struct binprm {
  char buf[BINPRM_BUF_SIZE];  // the file's first bytes
  vm_area_struct *vma;        // the new stack region while it is built
  unsigned long vma_pages;    // its pages charged to the old address space
  mm_struct *mm;              // the address space being built (nullptr once installed)
  unsigned long p;            // lowest used byte of the argument area
  unsigned called_set_creds : 1;  // credentials computed
  unsigned cap_elevated : 1;      // the capability rules raised privileges
  unsigned secureexec : 1;        // run the new program in secure mode
  unsigned recursion_depth;
  ::zavik::file *file;
  ::zavik::cred *cred;  // prepared for the new program; nullptr once committed
  int unsafe;        // EXEC_UNSAFE_* bits
  u32 per_clear;     // personality bits to clear
  int argc, envc;
  const char *filename;
  const char *interp;
  u32 interp_flags;
  u32 interp_data;
  unsigned long loader, exec;
};

}  // namespace zavik
