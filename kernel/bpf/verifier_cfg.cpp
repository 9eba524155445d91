// The control-flow check before the walk: a depth-first search over the
// program with an explicit stack proves that every jump lands inside the
// program, that no edge leads back onto the current path (no loop), and that
// every slot is reachable; on the way it marks the walk's prune points.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Per-slot search state.
constexpr int DISCOVERED = 0x10;  // on the current path (plus the edges done)
constexpr int EXPLORED = 0x20;    // every edge done
// Edge kinds, also the "done" bits of a discovered slot.
constexpr int FALLTHROUGH = 1;
constexpr int BRANCH = 2;

struct cfg_walk {
  verifier_env *env;
  int len;
  int *state;
  int *stack;
  int depth;
};

void mark_prune_point(verifier_env *env, int t) { env->explored[t] = explored_prune_mark(); }

// 1 when w was pushed (continue from it), 0 when there is nothing new along
// this edge, or a negative error.
int push_insn(cfg_walk *w, int t, int to, int e) {
  if (w->state[t] >= (DISCOVERED | e))
    return 0;
  if (to < 0 || to >= w->len) {
    verbose("jump out of range from insn %d to %d\n", t, to);
    return -EINVAL;
  }
  if (e == BRANCH)
    mark_prune_point(w->env, to);
  if (w->state[to] == 0) {
    // A tree edge.
    w->state[t] = DISCOVERED | e;
    w->state[to] = DISCOVERED;
    if (w->depth >= w->len)
      return -E2BIG;
    w->stack[w->depth++] = to;
    return 1;
  }
  if ((w->state[to] & 0xf0) == DISCOVERED) {
    verbose("back-edge from insn %d to %d\n", t, to);
    return -EINVAL;
  }
  if (w->state[to] == EXPLORED) {
    // A forward or cross edge.
    w->state[t] = DISCOVERED | e;
    return 0;
  }
  verbose("insn state internal bug\n");
  return -EFAULT;
}

// Follows the next edge of the top slot: 1 when a slot was pushed, 0 when
// every edge of the top slot is done, or a negative error.
int follow_edges(cfg_walk *w, int t) {
  const bpf_insn *insn = &w->env->prog->insnsi[t];
  int ret;
  if (bpf_class(insn->code) != BPF_JMP)
    return push_insn(w, t, t + 1, FALLTHROUGH);
  u8 op = bpf_op(insn->code);
  if (op == BPF_EXIT)
    return 0;
  if (op == BPF_CALL || op == BPF_JA) {
    if (op == BPF_JA && bpf_src(insn->code) != BPF_K)
      return -EINVAL;
    ret = push_insn(w, t, op == BPF_JA ? t + insn->off + 1 : t + 1, FALLTHROUGH);
    if (ret)
      return ret;
    // The walk resumes states here after the call or the jump.
    if (t + 1 < w->len)
      mark_prune_point(w->env, t + 1);
    return 0;
  }
  mark_prune_point(w->env, t);
  ret = push_insn(w, t, t + 1, FALLTHROUGH);
  if (ret)
    return ret;
  return push_insn(w, t, t + insn->off + 1, BRANCH);
}

}  // namespace

int check_cfg(verifier_env *env) {
  u32 len = env->prog->len;
  if (len >= (1u << 30))
    return -ENOMEM;
  cfg_walk w = {env, static_cast<int>(len), nullptr, nullptr, 0};
  w.state = static_cast<int *>(kvmalloc_node(sizeof(int) * len, GFP_KERNEL | __GFP_ZERO, -1));
  w.stack = static_cast<int *>(kvmalloc_node(sizeof(int) * len, GFP_KERNEL | __GFP_ZERO, -1));
  int ret = -ENOMEM;
  if (!w.state || !w.stack)
    goto out;

  w.state[0] = DISCOVERED;
  w.stack[0] = 0;
  w.depth = 1;
  while (w.depth) {
    int t = w.stack[w.depth - 1];
    ret = follow_edges(&w, t);
    if (ret < 0)
      goto out;
    if (ret == 1)
      continue;
    w.state[t] = EXPLORED;
    if (w.depth-- <= 0) {
      verbose("pop stack internal bug\n");
      ret = -EFAULT;
      goto out;
    }
  }
  ret = 0;
  for (int i = 0; i < w.len; i++) {
    if (w.state[i] != EXPLORED) {
      verbose("unreachable insn %d\n", i);
      ret = -EINVAL;
      break;
    }
  }
out:
  kvfree(w.state);
  kvfree(w.stack);
  return ret;
}

}  // namespace zavik
