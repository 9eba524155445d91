// The instruction walk: a symbolic run of the program over the abstract
// state, one instruction at a time, taking the fall-through side of every
// conditional jump first and keeping the other side on the pending-branch
// stack. At prune points the state is compared with the states already
// explored there; a path covered by one of them is not walked again, and
// read marks make the comparison ignore what no later instruction reads.
#include <zavik/bpf_verifier.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

bool check_ids(u32 old_id, u32 cur_id, verifier_id_pair *idmap) {
  for (int i = 0; i < VERIFIER_ID_MAP_SIZE; i++) {
    if (!idmap[i].old_id) {
      idmap[i] = {old_id, cur_id};
      return true;
    }
    if (idmap[i].old_id == old_id)
      return idmap[i].cur_id == cur_id;
  }
  WARN_ON_ONCE(1);
  return false;
}

bool range_within(const verifier_reg *old, const verifier_reg *cur) {
  return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
         old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value;
}

bool bounds_cover(const verifier_reg *old, const verifier_reg *cur) {
  return range_within(old, cur) && tnum_in(old->var_off, cur->var_off);
}

// Whether every value old may stand for covers cur for what follows.
bool regsafe(const verifier_reg *rold, const verifier_reg *rcur, verifier_id_pair *idmap) {
  if (!(rold->live & LIVE_READ))
    return true;
  // An id ties the record to every other holding the same lookup result or
  // packet pointer, and a null test or range check of one proves them all:
  // an equal record still pairs its id, so another one that had this id
  // before and a new one now is caught.
  if (verifier_reg_equal(rold, rcur))
    return !rold->id || check_ids(rold->id, rcur->id, idmap);
  if (rold->type == NOT_INIT)
    return true;
  if (rcur->type == NOT_INIT)
    return false;
  switch (rold->type) {
  case SCALAR:
    return rcur->type == SCALAR && bounds_cover(rold, rcur);
  case PTR_TO_MAP_VALUE:
    return rcur->type == rold->type && rcur->map_ptr == rold->map_ptr && rcur->range == rold->range &&
           rcur->off == rold->off && bounds_cover(rold, rcur);
  case PTR_TO_MAP_VALUE_OR_NULL:
    return rcur->type == rold->type && rcur->map_ptr == rold->map_ptr && rcur->range == rold->range &&
           rcur->off == rold->off && check_ids(rold->id, rcur->id, idmap);
  case PTR_TO_PACKET:
    if (rcur->type != PTR_TO_PACKET || rold->range > rcur->range || rold->off != rcur->off)
      return false;
    if (rold->id && !check_ids(rold->id, rcur->id, idmap))
      return false;
    return bounds_cover(rold, rcur);
  default:
    return false;
  }
}

bool stacksafe(verifier_env *env, const verifier_state *old, const verifier_state *cur, verifier_id_pair *idmap) {
  if (old->stack_bytes > cur->stack_bytes)
    return false;
  for (int s = 0; s < old->stack_bytes / 8; s++) {
    env->compare_steps++;
    const verifier_slot *o = &old->slots[s], *c = &cur->slots[s];
    // Slots of the same kinds byte for byte need no look at each byte.
    if (memcmp(o->kind, c->kind, sizeof(o->kind)) != 0) {
      for (int b = 0; b < 8; b++)
        if (o->kind[b] != SLOT_INVALID && o->kind[b] != c->kind[b])
          return false;
    }
    if (o->kind[0] == SLOT_SPILL && !regsafe(&o->spilled, &c->spilled, idmap))
      return false;
  }
  return true;
}

bool states_equal(verifier_env *env, const verifier_state *old, const verifier_state *cur) {
  // A state explored only speculatively proves nothing for a real path.
  if (old->speculative && !cur->speculative)
    return false;
  memset(env->idmap, 0, sizeof(env->idmap));
  for (int i = 0; i < VERIFIER_REGS; i++) {
    env->compare_steps++;
    if (!regsafe(&old->regs[i], &cur->regs[i], env->idmap))
      return false;
  }
  return stacksafe(env, old, cur, env->idmap);
}

// Passes the reads that state's continuation made on to parent, which
// lacks them; true when something changed.
bool do_propagate_liveness(const verifier_state *state, verifier_state *parent) {
  if (!parent)
    return false;
  bool writes = parent == state->parent;
  bool touched = false;
  for (int i = 0; i < BPF_REG_10; i++) {
    if (parent->regs[i].live & LIVE_READ)
      continue;
    if (writes && (state->regs[i].live & LIVE_WRITTEN))
      continue;
    if (state->regs[i].live & LIVE_READ) {
      parent->regs[i].live |= LIVE_READ;
      touched = true;
    }
  }
  for (int i = 0; i < state->stack_bytes / 8 && i < parent->stack_bytes / 8; i++) {
    if (parent->slots[i].kind[0] != SLOT_SPILL || state->slots[i].kind[0] != SLOT_SPILL)
      continue;
    if (parent->slots[i].spilled.live & LIVE_READ)
      continue;
    if (writes && (state->slots[i].spilled.live & LIVE_WRITTEN))
      continue;
    if (state->slots[i].spilled.live & LIVE_READ) {
      parent->slots[i].spilled.live |= LIVE_READ;
      touched = true;
    }
  }
  return touched;
}

void propagate_liveness(const verifier_state *state, verifier_state *parent) {
  while (do_propagate_liveness(state, parent)) {
    state = parent;
    parent = state->parent;
  }
}

// 1 when the current state is covered at insn_idx, 0 when the walk goes
// on, or an error. A state that keeps failing to cover later ones is taken
// off the list, so that a point reached with ever new states (each path
// through a chain of branches, say) does not compare each with all before
// it: the comparisons stay within a few per recorded state and per pruned
// path.
int is_state_visited(verifier_env *env, int insn_idx) {
  explored_node **link = &env->explored[insn_idx];
  if (!*link)
    return 0;
  verifier_state *cur = env->state;
  while (*link != explored_prune_mark()) {
    explored_node *sl = *link;
    // Comparisons are bounded apart from the instructions: a state of a
    // full stack takes 75 steps.
    if (env->compare_steps > BPF_COMPLEXITY_LIMIT_COMPARE) {
      verbose("BPF program is too large. Compared %u registers and slots\n", env->compare_steps);
      return -E2BIG;
    }
    if (states_equal(env, &sl->state, cur)) {
      sl->hits++;
      propagate_liveness(&sl->state, cur);
      return 1;
    }
    if (++sl->misses > sl->hits * EXPLORED_MISS_SLACK + EXPLORED_MISS_SLACK) {
      *link = sl->next;
      unlist_node(env, sl);
      continue;
    }
    link = &sl->next;
  }
  size_t bytes = sizeof(explored_node) + state_slot_bytes(cur);
  int err = charge_state(env, bytes);
  if (err)
    return err;
  auto *node = static_cast<explored_node *>(kzalloc(sizeof(explored_node), GFP_VERIFIER));
  if (!node) {
    uncharge_state(env, bytes);
    return -ENOMEM;
  }
  err = copy_verifier_state(&node->state, cur);
  if (err) {
    free_verifier_state(&node->state, false);
    kfree(node);
    uncharge_state(env, bytes);
    return err;
  }
  node->next = env->explored[insn_idx];
  node->listed = true;
  env->explored[insn_idx] = node;
  // What this path reads from here on is recorded in the node's state. The
  // node takes over the current state's hold on the old parent.
  node->holders = 1;
  cur->parent = &node->state;
  for (int i = 0; i < BPF_REG_10; i++)
    cur->regs[i].live = 0;
  for (int i = 0; i < cur->stack_bytes / 8; i++)
    if (cur->slots[i].kind[0] == SLOT_SPILL)
      cur->slots[i].spilled.live = 0;
  return 0;
}

bool is_ptr(const verifier_env *env, u32 regno) {
  return !env->privileged && env->state->regs[regno].type != SCALAR;
}

// A comparison of a packet pointer with the packet end; false when the
// registers are not such a pair.
bool try_match_pkt_pointers(const bpf_insn *insn, verifier_state *this_branch, verifier_state *other_branch) {
  if (bpf_src(insn->code) != BPF_X)
    return false;
  verifier_reg dst = this_branch->regs[insn->dst_reg], src = this_branch->regs[insn->src_reg];
  bool d_pkt = dst.type == PTR_TO_PACKET && src.type == PTR_TO_PACKET_END;
  bool d_end = dst.type == PTR_TO_PACKET_END && src.type == PTR_TO_PACKET;
  if (!d_pkt && !d_end)
    return false;
  switch (bpf_op(insn->code)) {
  case BPF_JGT:
    if (d_pkt)
      find_good_pkt_pointers(this_branch, &dst, false);
    else
      find_good_pkt_pointers(other_branch, &src, true);
    return true;
  case BPF_JLT:
    if (d_pkt)
      find_good_pkt_pointers(other_branch, &dst, true);
    else
      find_good_pkt_pointers(this_branch, &src, false);
    return true;
  case BPF_JGE:
    if (d_pkt)
      find_good_pkt_pointers(this_branch, &dst, true);
    else
      find_good_pkt_pointers(other_branch, &src, false);
    return true;
  case BPF_JLE:
    if (d_pkt)
      find_good_pkt_pointers(other_branch, &dst, false);
    else
      find_good_pkt_pointers(this_branch, &src, true);
    return true;
  default:
    return false;
  }
}

int check_cond_jmp_op(verifier_env *env, const bpf_insn *insn, int *insn_idx) {
  verifier_reg *regs = env->state->regs;
  u8 opcode = bpf_op(insn->code);
  int err;
  if (bpf_src(insn->code) == BPF_X) {
    if (insn->imm != 0) {
      verbose("BPF_JMP uses reserved fields\n");
      return -EINVAL;
    }
    err = check_reg_arg(env, insn->src_reg, OP_SRC);
    if (err)
      return err;
    if (is_ptr(env, insn->src_reg)) {
      verbose("R%d pointer comparison prohibited\n", insn->src_reg);
      return -EACCES;
    }
  } else if (insn->src_reg != BPF_REG_0) {
    verbose("BPF_JMP uses reserved fields\n");
    return -EINVAL;
  }
  err = check_reg_arg(env, insn->dst_reg, OP_SRC);
  if (err)
    return err;
  verifier_reg *dst = &regs[insn->dst_reg];

  // A known outcome walks one side only.
  if (bpf_src(insn->code) == BPF_K && (opcode == BPF_JEQ || opcode == BPF_JNE) && dst->type == SCALAR &&
      tnum_equals_const(dst->var_off, static_cast<u64>(static_cast<s64>(insn->imm)))) {
    if (opcode == BPF_JEQ)
      *insn_idx += insn->off;
    return 0;
  }

  verifier_state *other = push_stack(env, *insn_idx + insn->off + 1, *insn_idx, false);
  if (IS_ERR(other))
    return PTR_ERR<int>(other);
  verifier_reg *oregs = other->regs;
  u8 d = insn->dst_reg, s = insn->src_reg;
  if (bpf_src(insn->code) == BPF_X) {
    if (dst->type == SCALAR && regs[s].type == SCALAR) {
      if (tnum_is_const(regs[s].var_off))
        reg_set_min_max(&oregs[d], &regs[d], regs[s].var_off.value, opcode);
      else if (tnum_is_const(dst->var_off))
        reg_set_min_max_inv(&oregs[s], &regs[s], dst->var_off.value, opcode);
      else if (opcode == BPF_JEQ)
        __reg_combine_min_max(&oregs[s], &oregs[d]);
      else if (opcode == BPF_JNE)
        __reg_combine_min_max(&regs[s], &regs[d]);
    }
  } else if (dst->type == SCALAR) {
    reg_set_min_max(&oregs[d], &regs[d], static_cast<u64>(static_cast<s64>(insn->imm)), opcode);
  }

  if (bpf_src(insn->code) == BPF_K && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
      dst->type == PTR_TO_MAP_VALUE_OR_NULL) {
    // The fall-through side of JEQ 0 holds the pointer, its jump side 0.
    mark_map_regs(env->state, d, opcode == BPF_JNE);
    mark_map_regs(other, d, opcode == BPF_JEQ);
  } else if (!try_match_pkt_pointers(insn, env->state, other) && is_ptr(env, d)) {
    verbose("R%d pointer comparison prohibited\n", d);
    return -EACCES;
  }
  if (verifier_log_level())
    print_verifier_state(env->state);
  return 0;
}

// The JMP class; *insn_idx moves for JA and a known jump, *done is set
// when the path ends (EXIT).
int check_jmp(verifier_env *env, const bpf_insn *insn, int *insn_idx, bool *done) {
  u8 opcode = bpf_op(insn->code);
  bool plain = bpf_src(insn->code) == BPF_K && insn->src_reg == BPF_REG_0 && insn->dst_reg == BPF_REG_0;
  switch (opcode) {
  case BPF_CALL:
    if (!plain || insn->off != 0) {
      verbose("BPF_CALL uses reserved fields\n");
      return -EINVAL;
    }
    return check_call(env, insn->imm, *insn_idx);
  case BPF_JA:
    if (!plain || insn->imm != 0) {
      verbose("BPF_JA uses reserved fields\n");
      return -EINVAL;
    }
    *insn_idx += insn->off + 1;
    *done = false;
    return 1;  // no further increment
  case BPF_EXIT: {
    if (!plain || insn->imm != 0) {
      verbose("BPF_EXIT uses reserved fields\n");
      return -EINVAL;
    }
    int err = check_reg_arg(env, BPF_REG_0, OP_SRC);
    if (err)
      return err;
    if (is_ptr(env, BPF_REG_0)) {
      verbose("R0 leaks addr as return value\n");
      return -EACCES;
    }
    *done = true;
    return 0;
  }
  default:
    if (opcode > BPF_JSLE) {
      verbose("invalid BPF_JMP opcode %x\n", opcode);
      return -EINVAL;
    }
    return check_cond_jmp_op(env, insn, insn_idx);
  }
}

}  // namespace

// ---- Recorded states and their memory ---------------------------------------------

size_t verifier_state_limit() { return (static_cast<size_t>(totalram_pages) << PAGE_SHIFT) / 16; }

int charge_state(verifier_env *env, size_t bytes) {
  if (env->state_bytes + bytes > env->state_limit) {
    verbose("BPF program is too large. States take over %zu KiB\n", env->state_limit / 1024);
    return -E2BIG;
  }
  env->state_bytes += bytes;
  return 0;
}

void uncharge_state(verifier_env *env, size_t bytes) { env->state_bytes -= bytes; }

void hold_parent(const verifier_state *state) {
  if (state->parent)
    container_of(state->parent, explored_node, state)->holders++;
}

namespace {

// Frees a node nothing holds and that is off its list; its parent is
// returned so the caller can drop the node's hold on it.
verifier_state *free_node(verifier_env *env, explored_node *node) {
  verifier_state *parent = node->state.parent;
  uncharge_state(env, sizeof(explored_node) + state_slot_bytes(&node->state));
  free_verifier_state(&node->state, false);
  kfree(node);
  return parent;
}

}  // namespace

void drop_hold(verifier_env *env, verifier_state *parent) {
  while (parent) {
    explored_node *node = container_of(parent, explored_node, state);
    if (--node->holders || node->listed)
      return;
    parent = free_node(env, node);
  }
}

void unlist_node(verifier_env *env, explored_node *node) {
  node->listed = false;
  node->next = nullptr;
  if (!node->holders)
    drop_hold(env, free_node(env, node));
}

int do_check(verifier_env *env) {
  env->state = static_cast<verifier_state *>(kzalloc(sizeof(verifier_state), GFP_VERIFIER));
  if (!env->state)
    return -ENOMEM;
  init_reg_state(env->state);
  const bpf_insn *insns = env->prog->insnsi;
  int insn_cnt = static_cast<int>(env->prog->len);
  int insn_idx = 0, prev_insn_idx = -1;
  u32 processed = 0;
  bool resumed = false;
  env->insn_processed = 0;

  for (;;) {
    if (insn_idx < 0 || insn_idx >= insn_cnt) {
      verbose("invalid insn idx %d insn_cnt %d\n", insn_idx, insn_cnt);
      return -EFAULT;
    }
    const bpf_insn *insn = &insns[insn_idx];
    env->insn_processed = ++processed;
    if (processed > BPF_COMPLEXITY_LIMIT_INSNS) {
      verbose("BPF program is too large. Processed %d insn\n", processed);
      return -E2BIG;
    }
    env->cur_insn = static_cast<u32>(insn_idx);
    bool done = false;
    int err = is_state_visited(env, insn_idx);
    if (err < 0)
      return err;
    if (err == 1) {
      if (verifier_log_level()) {
        if (resumed)
          verbose("\nfrom %d to %d%s: safe\n", prev_insn_idx, insn_idx,
                  env->state->speculative ? " (speculative execution)" : "");
        else
          verbose("%d: safe\n", insn_idx);
      }
      done = true;
    } else {
      // A killed loader stops here rather than walking on.
      if (fatal_signal_pending(current))
        return -EINTR;
      cond_resched();
      if (verifier_log_level() > 1 || (verifier_log_level() && resumed)) {
        if (verifier_log_level() > 1)
          verbose("%d:", insn_idx);
        else
          verbose("\nfrom %d to %d%s:", prev_insn_idx, insn_idx,
                  env->state->speculative ? " (speculative execution)" : "");
        print_verifier_state(env->state);
      }
      if (verifier_log_level()) {
        verbose("%d: ", insn_idx);
        print_bpf_insn(insn, env->privileged);
      }
      resumed = false;
      if (env->analyzer && env->analyzer->insn_hook) {
        err = env->analyzer->insn_hook(env, insn_idx, prev_insn_idx);
        if (err)
          return err;
      }
      env->aux[insn_idx].seen = true;
      switch (bpf_class(insn->code)) {
      case BPF_ALU:
      case BPF_ALU64:
        err = check_alu_op(env, insn);
        break;
      case BPF_LDX:
      case BPF_STX:
      case BPF_ST:
      case BPF_LD:
        err = check_load_store(env, insn_idx, insn);
        if (!err && insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
          // The second slot is part of this instruction.
          insn_idx++;
          env->aux[insn_idx].seen = true;
        }
        break;
      case BPF_JMP:
        err = check_jmp(env, insn, &insn_idx, &done);
        if (err == 1)
          continue;
        break;
      default:
        verbose("unknown insn class %d\n", bpf_class(insn->code));
        return -EINVAL;
      }
      if (err)
        return err;
      if (!done) {
        insn_idx++;
        continue;
      }
    }
    // The path ended: resume the next pending branch.
    err = pop_stack(env, &prev_insn_idx, &insn_idx);
    if (err == -ENOENT) {
      verbose("processed %d insns, stack depth %d\n", processed, env->prog->aux->stack_depth);
      return 0;
    }
    if (err)
      return err;
    resumed = true;
  }
}

}  // namespace zavik
