// The signal information record (o32 order: number, code, error) as far as
// the fault paths fill it, with the fault codes.
#pragma once

#include <zavik/types.h>

#if defined(ZAVIK_HOST)
// The host's own values must not shadow the kernel's.
#include <signal.h>
#undef SIGBUS
#undef SIGSEGV
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRERR
#undef si_addr
#endif

namespace zavik {

struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    int _pad[29];
    void *si_addr;  // faults: the address
  };
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(siginfo) == 128, "the user-visible record is 128 bytes");
#endif

inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SEGV_MAPERR = 1;  // no mapping at the address
inline constexpr int SEGV_ACCERR = 2;  // a mapping without the right
inline constexpr int BUS_ADRERR = 2;

struct task_struct;
// Delivers sig to the task even when it blocks or ignores it.
int force_sig_info(int sig, siginfo *info, task_struct *t);
// True when the task has no handler of its own for sig.
bool unhandled_signal(task_struct *t, int sig);

}  // namespace zavik
