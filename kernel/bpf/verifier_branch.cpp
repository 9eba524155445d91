// The walk's stack of pending branches: each entry is a copy of the state
// to resume with and the slot to resume at. Its depth is limited, which
// bounds the memory of one verification.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {

verifier_state *push_stack(verifier_env *env, int insn_idx, int prev_insn_idx, bool speculative) {
  auto *elem = static_cast<branch_entry *>(kzalloc(sizeof(branch_entry), GFP_KERNEL));
  if (!elem)
    goto err;
  elem->insn = insn_idx;
  elem->prev_insn = prev_insn_idx;
  elem->next = env->branch_stack;
  env->branch_stack = elem;
  env->branch_count++;
  if (copy_verifier_state(&elem->state, env->state))
    goto err;
  elem->state.speculative |= speculative;
  if (env->branch_count > BPF_COMPLEXITY_LIMIT_STACK) {
    verbose("BPF program is too complex\n");
    goto err;
  }
  return &elem->state;
err:
  free_branch_stack(env);
  return nullptr;
}

int pop_stack(verifier_env *env, int *prev_insn_idx, int *insn_idx) {
  branch_entry *head = env->branch_stack;
  if (!head)
    return -ENOENT;
  if (env->state) {
    int err = copy_verifier_state(env->state, &head->state);
    if (err)
      return err;
  }
  if (insn_idx)
    *insn_idx = head->insn;
  if (prev_insn_idx)
    *prev_insn_idx = head->prev_insn;
  env->branch_stack = head->next;
  free_verifier_state(&head->state, false);
  kfree(head);
  env->branch_count--;
  return 0;
}

}  // namespace zavik
