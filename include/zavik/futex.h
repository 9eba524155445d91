// Futexes: user-space words on which user locks are built. The kernel keeps
// state for a word only while a task sleeps on it.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct restart_block;

// Operations and flags of the futex system call.
inline constexpr int FUTEX_WAIT = 0;
inline constexpr int FUTEX_WAKE = 1;
inline constexpr int FUTEX_FD = 2;
inline constexpr int FUTEX_REQUEUE = 3;
inline constexpr int FUTEX_CMP_REQUEUE = 4;
inline constexpr int FUTEX_WAKE_OP = 5;
inline constexpr int FUTEX_LOCK_PI = 6;
inline constexpr int FUTEX_UNLOCK_PI = 7;
inline constexpr int FUTEX_TRYLOCK_PI = 8;
inline constexpr int FUTEX_WAIT_BITSET = 9;
inline constexpr int FUTEX_WAKE_BITSET = 10;
inline constexpr int FUTEX_WAIT_REQUEUE_PI = 11;
inline constexpr int FUTEX_CMP_REQUEUE_PI = 12;
inline constexpr int FUTEX_PRIVATE_FLAG = 128;
inline constexpr int FUTEX_CLOCK_REALTIME = 256;
inline constexpr int FUTEX_CMD_MASK = ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
inline constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// The word of a priority-inheritance or robust futex.
inline constexpr u32 FUTEX_WAITERS = 0x80000000;
inline constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
inline constexpr u32 FUTEX_TID_MASK = 0x3fffffff;

// Internal flags of the futex calls (futex_wake's flags).
inline constexpr unsigned int FLAGS_SHARED = 0x01;
inline constexpr unsigned int FLAGS_CLOCKRT = 0x02;
inline constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x04;

// The robust list in user memory (12 bytes on this processor).
struct robust_list {
  u32 next;
};
struct robust_list_head {
  robust_list list;
  s32 futex_offset;
  u32 list_op_pending;
};
inline constexpr int ROBUST_LIST_LIMIT = 2048;

// The operation of FUTEX_WAKE_OP, decoded.
struct futex_op {
  int op;      // 0 set, 1 add, 2 or, 3 and-not, 4 xor
  int cmp;     // 0 eq, 1 ne, 2 lt, 3 ge, 4 le, 5 gt
  int oparg;   // after the shift flag's 1 << oparg
  int cmparg;
  bool shift;
  int shift_arg;          // the shift asked for
  bool shift_out_of_range;  // it lay outside 0-31 and was cut to five bits
};
futex_op futex_decode_op(u32 encoded);
// The new value of the word (op must be 0-4).
u32 futex_op_apply(const futex_op &o, u32 oldval);
// The comparison of the old value: 1 or 0, or -ENOSYS for an unknown one.
int futex_op_compare(const futex_op &o, u32 oldval);

long do_futex(u32 __user *uaddr, int op, u32 val, s64 *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
long futex_wait_restart(restart_block *restart);
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
void futex_exit_recursive(task_struct *tsk);

struct futex_timespec;
ZAVIK_ASM_LINKAGE long sys_futex(u32 __user *uaddr, int op, u32 val, futex_timespec __user *utime, u32 __user *uaddr2,
                                 u32 val3);
ZAVIK_ASM_LINKAGE long sys_set_robust_list(robust_list_head __user *head, size_t len);
ZAVIK_ASM_LINKAGE long sys_get_robust_list(int pid, u32 __user *head_ptr, u32 __user *len_ptr);

}  // namespace zavik
