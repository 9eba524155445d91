// The signal information record: the kernel's 128-byte siginfo in the o32
// order (number, code, error, then a union chosen by the layout class), the
// code values, the copy to user space that writes only the fields of the
// record's layout, and the record's whole user image.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#if defined(ZAVIK_HOST)
// The host's own values must not shadow the kernel's.
#include <signal.h>
#undef si_pid
#undef si_uid
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_addr_lsb
#undef si_lower
#undef si_upper
#undef si_pkey
#undef si_band
#undef si_fd
#undef si_timerid
#undef si_overrun
#undef si_call_addr
#undef si_syscall
#undef si_arch
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef ILL_ILLOPC
#undef ILL_PRVOPC
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef SEGV_BNDERR
#undef SEGV_PKUERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef SIGBUS
#undef SIGSEGV
#endif

namespace zavik {

// The value a real-time sender attaches (an integer or a user pointer).
union sigval_t {
  int sival_int;
  u32 sival_ptr;
};

struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    int _pad[29];
    struct {  // kill, rt and child layouts
      s32 si_pid;
      u32 si_uid;
      union {
        sigval_t si_value;  // rt
        int si_status;      // child
      };
      s32 si_utime;  // child: clock ticks
      s32 si_stime;
    };
    struct {  // timer layout
      int si_tid;
      int si_overrun;
      sigval_t si_timer_value;
      int si_sys_private;  // the timer code's own word
    };
    struct {  // fault layout
      void *si_addr;
      s16 si_addr_lsb;  // SIGBUS codes 4 and 5
      s16 si_addr_pad;
      union {
        struct {
          u32 si_lower;  // SIGSEGV code 3
          u32 si_upper;
        } si_bnd;
        u32 si_pkey;  // SIGSEGV code 4
      };
    };
    struct {  // poll layout
      s32 si_band;
      int si_fd;
    };
    struct {  // sys layout
      u32 si_call_addr;
      int si_syscall;
      u32 si_arch;
    };
  };
};

#if defined(ZAVIK_TARGET)
static_assert(sizeof(siginfo) == 128, "the user-visible record is 128 bytes");
static_assert(__builtin_offsetof(siginfo, si_pid) == 12 && __builtin_offsetof(siginfo, si_uid) == 16 &&
                  __builtin_offsetof(siginfo, si_status) == 20 && __builtin_offsetof(siginfo, si_utime) == 24 &&
                  __builtin_offsetof(siginfo, si_addr_lsb) == 16 && __builtin_offsetof(siginfo, si_bnd) == 20 &&
                  __builtin_offsetof(siginfo, si_pkey) == 20,
              "user space reads the o32 field offsets");
#endif

inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;

// Codes of user senders (0 and negative) and of the kernel (positive).
inline constexpr int SI_USER = 0;
inline constexpr int SI_KERNEL = 0x80;
inline constexpr int SI_QUEUE = -1;
inline constexpr int SI_TIMER = -3;
inline constexpr int SI_MESGQ = -4;
inline constexpr int SI_ASYNCIO = -2;
inline constexpr int SI_SIGIO = -5;
inline constexpr int SI_TKILL = -6;

inline constexpr int ILL_ILLOPC = 1;
inline constexpr int ILL_PRVOPC = 5;
inline constexpr int FPE_INTDIV = 1;
inline constexpr int FPE_INTOVF = 2;
inline constexpr int FPE_FLTDIV = 3;
inline constexpr int FPE_FLTOVF = 4;
inline constexpr int FPE_FLTUND = 5;
inline constexpr int FPE_FLTRES = 6;
inline constexpr int FPE_FLTINV = 7;
inline constexpr int SEGV_MAPERR = 1;  // no mapping at the address
inline constexpr int SEGV_ACCERR = 2;  // a mapping without the right
inline constexpr int SEGV_BNDERR = 3;
inline constexpr int SEGV_PKUERR = 4;
inline constexpr int BUS_ADRALN = 1;
inline constexpr int BUS_ADRERR = 2;
inline constexpr int BUS_MCEERR_AR = 4;
inline constexpr int BUS_MCEERR_AO = 5;
inline constexpr int TRAP_BRKPT = 1;
inline constexpr int TRAP_TRACE = 2;
inline constexpr int TRAP_HWBKPT = 4;
inline constexpr int CLD_EXITED = 1;
inline constexpr int CLD_KILLED = 2;
inline constexpr int CLD_DUMPED = 3;
inline constexpr int CLD_TRAPPED = 4;
inline constexpr int CLD_STOPPED = 5;
inline constexpr int CLD_CONTINUED = 6;

// The layout classes: which union members a record carries.
enum siginfo_layout_class : int {
  SIL_KILL = 0,
  SIL_TIMER = 1,
  SIL_POLL = 2,
  SIL_FAULT = 3,
  SIL_CHLD = 4,
  SIL_RT = 5,
  SIL_SYS = 6,
};

[[nodiscard]] siginfo_layout_class siginfo_layout(int sig, int code);

// Copies the fields of from's layout to the 128-byte user record (all of it
// for a negative code; other bytes are not written). 0 or -EFAULT.
[[nodiscard]] int copy_siginfo_to_user(siginfo __user *to, const siginfo *from);
// The 128-byte user image of from: the fields copy_siginfo_to_user writes
// and zeros in every other byte (for a core file's signal note).
void siginfo_user_image(u8 *out, const siginfo *from);

struct task_struct;
// Delivers sig to the task even when it blocks or ignores it.
int force_sig_info(int sig, siginfo *info, task_struct *t);
// True when the task has no handler of its own for sig.
bool unhandled_signal(task_struct *t, int sig);

}  // namespace zavik
