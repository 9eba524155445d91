// Register sets: the processor's views of a thread's registers that core
// dumps and the register-set requests of tracing read and write.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct user_regset;

// Note types of the register sets (and of a core file's notes).
inline constexpr unsigned NT_PRSTATUS = 1;
inline constexpr unsigned NT_PRFPREG = 2;

// Exactly one of kbuf and ubuf is given; pos and count are byte offsets
// within the set. 0 or a negative error.
using user_regset_get_fn = int (*)(task_struct *target, const user_regset *regset, unsigned int pos,
                                   unsigned int count, void *kbuf, void __user *ubuf);
using user_regset_set_fn = int (*)(task_struct *target, const user_regset *regset, unsigned int pos,
                                   unsigned int count, const void *kbuf, const void __user *ubuf);

struct user_regset {
  user_regset_get_fn get;
  user_regset_set_fn set;
  unsigned int n;      // elements
  unsigned int size;   // bytes of one element
  unsigned int align;
  unsigned int core_note_type;
};

struct user_regset_view {
  const char *name;
  const user_regset *regsets;
  unsigned int n;
  u16 e_machine;
};

const user_regset_view *task_user_regset_view(task_struct *task);

}  // namespace zavik
