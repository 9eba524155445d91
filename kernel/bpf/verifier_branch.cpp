// The walk's stack of pending branches: each entry is a copy of the state
// to resume with and the slot to resume at. Its depth is limited, and each
// entry counts against the load's limit on recorded state.
#include <zavik/bpf_verifier.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {

verifier_state *push_stack(verifier_env *env, int insn_idx, int prev_insn_idx, bool speculative) {
  size_t bytes = sizeof(branch_entry) + state_slot_bytes(env->state);
  int err = charge_state(env, bytes);
  if (err) {
    free_branch_stack(env);
    return ERR_PTR<verifier_state>(err);
  }
  auto *elem = static_cast<branch_entry *>(kzalloc(sizeof(branch_entry), GFP_VERIFIER));
  if (!elem) {
    uncharge_state(env, bytes);
    goto err;
  }
  elem->insn = insn_idx;
  elem->prev_insn = prev_insn_idx;
  elem->next = env->branch_stack;
  env->branch_stack = elem;
  env->branch_count++;
  // What the entry gives back when it goes, whether or not the copy below
  // succeeds.
  elem->charged = bytes;
  if (copy_verifier_state(&elem->state, env->state))
    goto err;
  hold_parent(&elem->state);
  elem->state.speculative |= speculative;
  if (env->branch_count > BPF_COMPLEXITY_LIMIT_STACK) {
    verbose("BPF program is too complex\n");
    goto err;
  }
  return &elem->state;
err:
  free_branch_stack(env);
  return ERR_PTR<verifier_state>(-EFAULT);
}

int pop_stack(verifier_env *env, int *prev_insn_idx, int *insn_idx) {
  branch_entry *head = env->branch_stack;
  if (!head)
    return -ENOENT;
  if (env->state) {
    verifier_state *old_parent = env->state->parent;
    int err = copy_verifier_state(env->state, &head->state);
    if (err)
      return err;
    // The entry's hold on its parent passes to the current state.
    head->state.parent = nullptr;
    drop_hold(env, old_parent);
  }
  if (insn_idx)
    *insn_idx = head->insn;
  if (prev_insn_idx)
    *prev_insn_idx = head->prev_insn;
  env->branch_stack = head->next;
  drop_hold(env, head->state.parent);
  free_verifier_state(&head->state, false);
  uncharge_state(env, head->charged);
  kfree(head);
  env->branch_count--;
  return 0;
}

}  // namespace zavik
