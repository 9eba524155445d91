// The instruction walk: a symbolic run of the program over the abstract
// state, one instruction at a time, taking the fall-through side of every
// conditional jump first and keeping the other side on the pending-branch
// stack. At prune points the state is compared with the states already
// explored there; a path covered by one of them is not walked again, and
// read marks make the comparison ignore what no later instruction reads.
#include <zavik/bpf_verifier.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// 11 registers and 64 stack slots.
constexpr int ID_MAP_SIZE = VERIFIER_REGS + MAX_BPF_STACK / 8;
struct id_pair {
  u32 old_id, cur_id;
};

bool check_ids(u32 old_id, u32 cur_id, id_pair *idmap) {
  for (int i = 0; i < ID_MAP_SIZE; i++) {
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
bool regsafe(const verifier_reg *rold, const verifier_reg *rcur, id_pair *idmap) {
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

bool stacksafe(const verifier_state *old, const verifier_state *cur, id_pair *idmap) {
  if (old->stack_bytes > cur->stack_bytes)
    return false;
  for (int i = 0; i < old->stack_bytes; i++) {
    const verifier_slot *o = &old->slots[i / 8], *c = &cur->slots[i / 8];
    u8 kind = o->kind[i % 8];
    if (kind == SLOT_INVALID)
      continue;
    if (kind != c->kind[i % 8])
      return false;
    if (i % 8 == 0 && kind == SLOT_SPILL && !regsafe(&o->spilled, &c->spilled, idmap))
      return false;
  }
  return true;
}

bool states_equal(const verifier_state *old, const verifier_state *cur) {
  // A state explored only speculatively proves nothing for a real path.
  if (old->speculative && !cur->speculative)
    return false;
  auto *idmap = static_cast<id_pair *>(kcalloc(ID_MAP_SIZE, sizeof(id_pair), GFP_KERNEL));
  if (!idmap)
    return false;
  bool ret = true;
  for (int i = 0; i < VERIFIER_REGS && ret; i++)
    ret = regsafe(&old->regs[i], &cur->regs[i], idmap);
  if (ret)
    ret = stacksafe(old, cur, idmap);
  kfree(idmap);
  return ret;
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
// on, or an error.
int is_state_visited(verifier_env *env, int insn_idx) {
  explored_node *sl = env->explored[insn_idx];
  if (!sl)
    return 0;
  verifier_state *cur = env->state;
  for (; sl != explored_prune_mark(); sl = sl->next) {
    if (states_equal(&sl->state, cur)) {
      propagate_liveness(&sl->state, cur);
      return 1;
    }
  }
  auto *node = static_cast<explored_node *>(kzalloc(sizeof(explored_node), GFP_KERNEL));
  if (!node)
    return -ENOMEM;
  int err = copy_verifier_state(&node->state, cur);
  if (err) {
    free_verifier_state(&node->state, false);
    kfree(node);
    return err;
  }
  node->next = env->explored[insn_idx];
  env->explored[insn_idx] = node;
  // What this path reads from here on is recorded in the node's state.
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
  if (!other)
    return -EFAULT;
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

int do_check(verifier_env *env) {
  env->state = static_cast<verifier_state *>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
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
