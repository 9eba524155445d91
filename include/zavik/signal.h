// Signal numbers, signal sets and their operations, the action record and
// the pending queues: the types the task record and the signal code share.
#pragma once

#include <zavik/list.h>
#include <zavik/siginfo.h>
#include <zavik/types.h>

#if defined(ZAVIK_HOST)
// The host's own names must not shadow the kernel's.
#include <signal.h>
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGIOT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGUSR1
#undef SIGUSR2
#undef SIGCHLD
#undef SIGPWR
#undef SIGWINCH
#undef SIGURG
#undef SIGIO
#undef SIGPOLL
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGTTIN
#undef SIGTTOU
#undef SIGVTALRM
#undef SIGPROF
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef sa_handler
#undef sigaddset
#undef sigdelset
#undef sigemptyset
#undef sigfillset
#undef _NSIG
#undef sigmask
#undef ss_sp
#undef ss_size
#undef ss_flags
#endif

namespace zavik {

inline constexpr int _NSIG = 128;
inline constexpr int _NSIG_BPW = 32;
inline constexpr int _NSIG_WORDS = _NSIG / _NSIG_BPW;

// The o32 signal numbers.
inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGUSR1 = 16;
inline constexpr int SIGUSR2 = 17;
inline constexpr int SIGCHLD = 18;
inline constexpr int SIGPWR = 19;
inline constexpr int SIGWINCH = 20;
inline constexpr int SIGURG = 21;
inline constexpr int SIGPOLL = 22;
inline constexpr int SIGSTOP = 23;
inline constexpr int SIGTSTP = 24;
inline constexpr int SIGCONT = 25;
inline constexpr int SIGTTIN = 26;
inline constexpr int SIGTTOU = 27;
inline constexpr int SIGVTALRM = 28;
inline constexpr int SIGPROF = 29;
inline constexpr int SIGXCPU = 30;
inline constexpr int SIGXFSZ = 31;
inline constexpr int SIGRTMIN = 32;
inline constexpr int SIGRTMAX = _NSIG;

// Classes of the classic signals, as masks over the first set word.
inline constexpr u32 SIG_SYNCHRONOUS_MASK = 0x00000e98;
inline constexpr u32 SIG_STOP_MASK = 0x06c00000;
inline constexpr u32 SIG_IGNORE_MASK = 0x011a0000;
inline constexpr u32 SIG_COREDUMP_MASK = 0x60000efc;
inline constexpr u32 SIG_KERNEL_ONLY_MASK = 0x00400100;

inline constexpr bool sig_in_mask(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1); }
inline constexpr bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
inline constexpr bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_STOP_MASK); }
inline constexpr bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_IGNORE_MASK); }
inline constexpr bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_COREDUMP_MASK); }
inline constexpr bool sig_synchronous(int sig) { return sig_in_mask(sig, SIG_SYNCHRONOUS_MASK); }

// Handler values other than user addresses.
inline constexpr unsigned long SIG_DFL = 0;
inline constexpr unsigned long SIG_IGN = 1;
inline constexpr unsigned long SIG_KTHREAD = 2;         // a kernel thread takes the signal
inline constexpr unsigned long SIG_KTHREAD_KERNEL = 3;  // only the kernel may send it

// Action flags (o32 values).
inline constexpr u32 SA_NOCLDSTOP = 0x00000001;
inline constexpr u32 SA_SIGINFO = 0x00000008;
inline constexpr u32 SA_NOCLDWAIT = 0x00010000;
inline constexpr u32 SA_ONSTACK = 0x08000000;
inline constexpr u32 SA_RESTART = 0x10000000;
inline constexpr u32 SA_NODEFER = 0x40000000;
inline constexpr u32 SA_RESETHAND = 0x80000000;

// sigprocmask's how.
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// Alternate-stack flags and the least size of one.
inline constexpr u32 SS_ONSTACK = 1;
inline constexpr u32 SS_DISABLE = 2;
inline constexpr u32 SS_AUTODISARM = 0x80000000;
inline constexpr u32 MINSIGSTKSZ = 2048;

// 128 signals in four 32-bit words; signal n is bit (n - 1) % 32 of word (n - 1) / 32.
struct sigset_t {
  u32 sig[_NSIG_WORDS];
};

inline constexpr u32 sigmask(int sig) { return 1u << ((sig - 1) % _NSIG_BPW); }
inline bool sigismember(const sigset_t *set, int sig) {
  unsigned bit = static_cast<unsigned>(sig - 1);
  return (set->sig[bit / _NSIG_BPW] >> (bit % _NSIG_BPW)) & 1;
}
inline void sigaddset(sigset_t *set, int sig) {
  unsigned bit = static_cast<unsigned>(sig - 1);
  set->sig[bit / _NSIG_BPW] |= 1u << (bit % _NSIG_BPW);
}
inline void sigdelset(sigset_t *set, int sig) {
  unsigned bit = static_cast<unsigned>(sig - 1);
  set->sig[bit / _NSIG_BPW] &= ~(1u << (bit % _NSIG_BPW));
}
// The set operations spell out the four words: they sit on the delivery path.
static_assert(_NSIG_WORDS == 4, "the set operations handle four words");
inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = set->sig[2] = set->sig[3] = 0; }
inline void sigfillset(sigset_t *set) { set->sig[0] = set->sig[1] = set->sig[2] = set->sig[3] = ~0u; }
// Adds or removes the classic signals of mask (first word).
inline void sigaddsetmask(sigset_t *set, u32 mask) { set->sig[0] |= mask; }
inline void sigdelsetmask(sigset_t *set, u32 mask) { set->sig[0] &= ~mask; }
inline bool sigisemptyset(const sigset_t *set) { return !(set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]); }
inline bool sigequalsets(const sigset_t *a, const sigset_t *b) {
  return !((a->sig[0] ^ b->sig[0]) | (a->sig[1] ^ b->sig[1]) | (a->sig[2] ^ b->sig[2]) | (a->sig[3] ^ b->sig[3]));
}
inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  u32 w0 = a->sig[0] | b->sig[0], w1 = a->sig[1] | b->sig[1], w2 = a->sig[2] | b->sig[2], w3 = a->sig[3] | b->sig[3];
  r->sig[0] = w0, r->sig[1] = w1, r->sig[2] = w2, r->sig[3] = w3;
}
inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  u32 w0 = a->sig[0] & b->sig[0], w1 = a->sig[1] & b->sig[1], w2 = a->sig[2] & b->sig[2], w3 = a->sig[3] & b->sig[3];
  r->sig[0] = w0, r->sig[1] = w1, r->sig[2] = w2, r->sig[3] = w3;
}
inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  u32 w0 = a->sig[0] & ~b->sig[0], w1 = a->sig[1] & ~b->sig[1], w2 = a->sig[2] & ~b->sig[2],
      w3 = a->sig[3] & ~b->sig[3];
  r->sig[0] = w0, r->sig[1] = w1, r->sig[2] = w2, r->sig[3] = w3;
}
inline void signotset(sigset_t *set) {
  set->sig[0] = ~set->sig[0], set->sig[1] = ~set->sig[1], set->sig[2] = ~set->sig[2], set->sig[3] = ~set->sig[3];
}
inline sigset_t sigset_of(int sig) {
  sigset_t s = {};
  sigaddset(&s, sig);
  return s;
}

// One action: o32 order (flags, handler, mask).
struct sigaction_t {
  u32 sa_flags;
  unsigned long sa_handler;  // SIG_DFL, SIG_IGN, the kernel-thread markers or a user address
  sigset_t sa_mask;
};
struct k_sigaction {
  sigaction_t sa;
};

// A queued signal with its information.
inline constexpr u32 SIGQUEUE_PREALLOC = 1;  // owned by a POSIX timer, freed only by it
struct user_struct;
struct sigqueue {
  list_head list;
  u32 flags;
  siginfo info;
  user_struct *user;  // charged for the entry
};

// Pending signals: the queued entries and the set of numbers pending.
struct sigpending {
  list_head list;
  sigset_t signal;
};
inline void init_sigpending(sigpending *p) {
  sigemptyset(&p->signal);
  INIT_LIST_HEAD(&p->list);
}

// What get_signal hands the frame code: the action to run, the information
// and the number.
struct ksignal {
  k_sigaction ka;
  siginfo info;
  int sig;
};

}  // namespace zavik
