// The walk's arithmetic checks: the fields of ALU and ALU64 instructions,
// what scalar arithmetic does to bounds and known bits, which pointer
// arithmetic is allowed and how a pointer keeps its fixed and variable
// offset, and the records that let rewriting mask an unprivileged
// program's pointer offsets against speculative execution.
#include <zavik/bpf_verifier.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

constexpr const char *alu_op_str[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
                                        "neg", "%=", "^=", "=", "s>>=", "endian", "", ""};

bool signed_add_overflows(s64 a, s64 b) {
  s64 res = static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b));
  return b < 0 ? res > a : res < a;
}

bool signed_sub_overflows(s64 a, s64 b) {
  s64 res = static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b));
  return b < 0 ? res < a : res > a;
}

bool fits_s32(s64 v) { return v == static_cast<s32>(v); }

// Known bounds that disagree, or bounds that cross, come from a path that
// cannot run; its result is simply unknown.
bool bounds_unusable(const verifier_reg *r) {
  bool known = tnum_is_const(r->var_off);
  return (known && (r->smin_value != r->smax_value || r->umin_value != r->umax_value)) ||
         r->smin_value > r->smax_value || r->umin_value > r->umax_value;
}

bool is_pointer(const verifier_env *env, u32 regno) { return env->state->regs[regno].type != SCALAR; }

// The bound on the offset that keeps ptr_reg inside its object, for a
// move towards the start (mask_to_left) or the end; false for pointers
// that are not masked.
bool retrieve_ptr_limit(const verifier_reg *ptr_reg, u32 *limit, u8 opcode, bool off_is_neg) {
  bool mask_to_left = (opcode == BPF_ADD && off_is_neg) || (opcode == BPF_SUB && !off_is_neg);
  // Towards the object's start the limit counts the move that lands on the
  // start itself (the masking keeps offsets below the limit), so a pointer
  // moved back exactly to the start is not masked to the unmoved one.
  switch (ptr_reg->type) {
    case PTR_TO_STACK: {
      u32 off = static_cast<u32>(ptr_reg->off) + static_cast<u32>(ptr_reg->var_off.value);
      *limit = mask_to_left ? MAX_BPF_STACK + off + 1 : -off;
      return true;
    }
    case PTR_TO_MAP_VALUE:
      if (mask_to_left)
        *limit = static_cast<u32>(ptr_reg->umax_value) + static_cast<u32>(ptr_reg->off) + 1;
      else
        *limit = ptr_reg->map_ptr->value_size - (static_cast<u32>(ptr_reg->smin_value) + static_cast<u32>(ptr_reg->off));
      return true;
    default:
      return false;
  }
}

// The result of pointer arithmetic by a constant keeps the pointer's
// variable offset and its bounds.
void keep_variable_offset(verifier_reg *res, const verifier_reg *ptr) {
  res->smin_value = ptr->smin_value;
  res->smax_value = ptr->smax_value;
  res->umin_value = ptr->umin_value;
  res->umax_value = ptr->umax_value;
  res->var_off = ptr->var_off;
}

// The signed bounds after AND or OR, from the unsigned ones just set: two
// non-negative operands give a non-negative result within them; with a
// negative operand the sign bit is unknown.
void bitwise_signed_bounds(verifier_reg *dst_reg, s64 src_smin) {
  if (dst_reg->smin_value < 0 || src_smin < 0) {
    dst_reg->smin_value = S64_MIN;
    dst_reg->smax_value = S64_MAX;
  } else {
    dst_reg->smin_value = static_cast<s64>(dst_reg->umin_value);
    dst_reg->smax_value = static_cast<s64>(dst_reg->umax_value);
  }
  __update_reg_bounds(dst_reg);
}

// One instruction reached on several paths must be masked the same way on
// all of them.
int update_alu_sanitation_state(insn_aux *aux, u8 alu_state, u32 alu_limit) {
  if (aux->alu_sanitize && (aux->alu_sanitize != alu_state || aux->alu_limit != alu_limit))
    return -EACCES;
  aux->alu_sanitize = alu_state;
  aux->alu_limit = alu_limit;
  return 0;
}

}  // namespace

bool check_reg_sane_offset(const verifier_reg *reg, bpf_reg_type type) {
  s64 val = static_cast<s64>(reg->var_off.value);
  s64 smin = reg->smin_value;
  if (tnum_is_const(reg->var_off) && (val >= BPF_MAX_VAR_OFF || val <= -BPF_MAX_VAR_OFF)) {
    verbose("math between %s pointer and %lld is not allowed\n", reg_type_str[type], static_cast<long long>(val));
    return false;
  }
  if (reg->off >= BPF_MAX_VAR_OFF || reg->off <= -BPF_MAX_VAR_OFF) {
    verbose("%s pointer offset %d is not allowed\n", reg_type_str[type], reg->off);
    return false;
  }
  if (smin == S64_MIN) {
    verbose("math between %s pointer and register with unbounded min value is not allowed\n", reg_type_str[type]);
    return false;
  }
  if (smin >= BPF_MAX_VAR_OFF || smin <= -BPF_MAX_VAR_OFF) {
    verbose("value %lld makes %s pointer be out of bounds\n", static_cast<long long>(smin), reg_type_str[type]);
    return false;
  }
  return true;
}

int sanitize_ptr_alu(verifier_env *env, const bpf_insn *insn, const verifier_reg *ptr_reg, verifier_reg *dst_reg,
                     bool off_is_neg) {
  if (env->privileged || bpf_src(insn->code) == BPF_K)
    return 0;
  bool ptr_is_dst_reg = ptr_reg == dst_reg;
  // A speculative path only explores; its instructions were recorded on
  // the path that pushed it.
  if (!env->state->speculative) {
    u8 alu_state = (off_is_neg ? SANITIZE_NEG : 0) | (ptr_is_dst_reg ? SANITIZE_SRC : SANITIZE_DST);
    u32 alu_limit;
    if (!retrieve_ptr_limit(ptr_reg, &alu_limit, bpf_op(insn->code), off_is_neg))
      return 0;
    if (update_alu_sanitation_state(&env->aux[env->cur_insn], alu_state, alu_limit))
      return -EACCES;
  }
  // Simulate the masked offset (0): the next instruction with the pointer
  // unmoved, on a path of its own.
  verifier_reg tmp;
  if (!ptr_is_dst_reg) {
    tmp = *dst_reg;
    *dst_reg = *ptr_reg;
  }
  verifier_state *branch = push_stack(env, static_cast<int>(env->cur_insn) + 1, static_cast<int>(env->cur_insn), true);
  if (!ptr_is_dst_reg)
    *dst_reg = tmp;
  return IS_ERR(branch) ? PTR_ERR<int>(branch) : 0;
}

int sanitize_val_alu(verifier_env *env, const bpf_insn *insn) {
  if (env->privileged || bpf_src(insn->code) == BPF_K)
    return 0;
  return update_alu_sanitation_state(&env->aux[env->cur_insn], SANITIZE_SCALAR, 0);
}

int adjust_ptr_min_max_vals(verifier_env *env, const bpf_insn *insn, const verifier_reg *ptr_reg,
                            const verifier_reg *off_reg) {
  u32 dst = insn->dst_reg;
  verifier_reg *dst_reg = &env->state->regs[dst];
  // The destination may be either operand: take both before writing it.
  // The result is built aside and written only once the operation is
  // allowed, so that a refusal leaves the destination as it was for the
  // privileged fallback to compute a scalar from.
  const verifier_reg ptr = *ptr_reg, off = *off_reg;
  verifier_reg res = *dst_reg;
  bool known = tnum_is_const(off.var_off);
  bool priv = env->privileged;
  u8 opcode = bpf_op(insn->code);

  if (bounds_unusable(&off)) {
    __mark_reg_unknown(dst_reg);
    return 0;
  }
  if (bpf_class(insn->code) != BPF_ALU64) {
    if (!priv)
      verbose("R%d 32-bit pointer arithmetic prohibited\n", dst);
    return -EACCES;
  }
  switch (ptr.type) {
    case PTR_TO_MAP_VALUE_OR_NULL:
      if (!priv)
        verbose("R%d pointer arithmetic on PTR_TO_MAP_VALUE_OR_NULL prohibited, null-check it first\n", dst);
      return -EACCES;
    case CONST_PTR_TO_MAP:
      if (!priv)
        verbose("R%d pointer arithmetic on CONST_PTR_TO_MAP prohibited\n", dst);
      return -EACCES;
    case PTR_TO_PACKET_END:
      if (!priv)
        verbose("R%d pointer arithmetic on PTR_TO_PACKET_END prohibited\n", dst);
      return -EACCES;
    default:
      break;
  }
  // scalar += pointer: the destination becomes the pointer's kind; a new
  // variable offset below gives a packet pointer a new identity.
  res.type = ptr.type;
  res.id = ptr.id;
  if (!check_reg_sane_offset(&off, ptr.type) || !check_reg_sane_offset(&ptr, ptr.type))
    return -EINVAL;

  switch (opcode) {
    case BPF_ADD: {
      int ret = sanitize_ptr_alu(env, insn, ptr_reg, dst_reg, off.smin_value < 0);
      if (ret < 0) {
        verbose("R%d tried to add from different maps or paths\n", dst);
        return ret;
      }
      res.range = ptr.range;
      res.map_ptr = ptr.map_ptr;
      if (known && fits_s32(static_cast<s64>(ptr.off) + off.smin_value)) {
        // A constant moves the fixed offset only.
        keep_variable_offset(&res, &ptr);
        res.off = ptr.off + static_cast<s32>(off.smin_value);
        break;
      }
      if (signed_add_overflows(ptr.smin_value, off.smin_value) || signed_add_overflows(ptr.smax_value, off.smax_value)) {
        res.smin_value = S64_MIN;
        res.smax_value = S64_MAX;
      } else {
        res.smin_value = ptr.smin_value + off.smin_value;
        res.smax_value = ptr.smax_value + off.smax_value;
      }
      if (ptr.umin_value + off.umin_value < ptr.umin_value || ptr.umax_value + off.umax_value < ptr.umax_value) {
        res.umin_value = 0;
        res.umax_value = U64_MAX;
      } else {
        res.umin_value = ptr.umin_value + off.umin_value;
        res.umax_value = ptr.umax_value + off.umax_value;
      }
      res.var_off = tnum_add(ptr.var_off, off.var_off);
      res.off = ptr.off;
      if (ptr.type == PTR_TO_PACKET) {
        res.id = ++env->last_id;
        res.range = 0;
      }
      break;
    }
    case BPF_SUB: {
      int ret = sanitize_ptr_alu(env, insn, ptr_reg, dst_reg, off.smin_value < 0);
      if (ret < 0) {
        verbose("R%d tried to sub from different maps or paths\n", dst);
        return ret;
      }
      if (dst_reg == off_reg) {
        if (!priv)
          verbose("R%d tried to subtract pointer from scalar\n", dst);
        return -EACCES;
      }
      // The stack pointer's offset must stay known and negative.
      if (ptr.type == PTR_TO_STACK) {
        if (!priv)
          verbose("R%d subtraction from stack pointer prohibited\n", dst);
        return -EACCES;
      }
      res.range = ptr.range;
      res.map_ptr = ptr.map_ptr;
      if (known && fits_s32(static_cast<s64>(ptr.off) - off.smin_value)) {
        keep_variable_offset(&res, &ptr);
        res.id = ptr.id;
        res.off = ptr.off - static_cast<s32>(off.smin_value);
        break;
      }
      if (signed_sub_overflows(ptr.smin_value, off.smax_value) || signed_sub_overflows(ptr.smax_value, off.smin_value)) {
        res.smin_value = S64_MIN;
        res.smax_value = S64_MAX;
      } else {
        res.smin_value = ptr.smin_value - off.smax_value;
        res.smax_value = ptr.smax_value - off.smin_value;
      }
      if (ptr.umin_value < off.umax_value) {
        res.umin_value = 0;
        res.umax_value = U64_MAX;
      } else {
        res.umin_value = ptr.umin_value - off.umax_value;
        res.umax_value = ptr.umax_value - off.umin_value;
      }
      res.var_off = tnum_sub(ptr.var_off, off.var_off);
      res.off = ptr.off;
      if (ptr.type == PTR_TO_PACKET) {
        res.id = ++env->last_id;
        // Moving backwards loses what was proven readable.
        if (off.smin_value < 0)
          res.range = 0;
      }
      break;
    }
    case BPF_AND:
    case BPF_OR:
    case BPF_XOR:
      if (!priv)
        verbose("R%d bitwise operator %s on pointer prohibited\n", dst, alu_op_str[opcode >> 4]);
      return -EACCES;
    default:
      if (!priv)
        verbose("R%d pointer arithmetic with %s operator prohibited\n", dst, alu_op_str[opcode >> 4]);
      return -EACCES;
  }

  if (!check_reg_sane_offset(&res, ptr.type))
    return -EINVAL;
  __update_reg_bounds(&res);
  __reg_deduce_bounds(&res);
  __reg_bound_offset(&res);
  *dst_reg = res;

  // An unprivileged pointer must stay inside its map value or the stack.
  if (!priv) {
    if (res.type == PTR_TO_MAP_VALUE && check_map_access(env, dst, res.off, 1)) {
      verbose("R%d pointer arithmetic of map value goes out of range, prohibited for !root\n", dst);
      return -EACCES;
    }
    if (res.type == PTR_TO_STACK &&
        check_stack_access(dst_reg, static_cast<int>(res.off + static_cast<s64>(res.var_off.value)), 1)) {
      verbose("R%d stack pointer arithmetic goes out of range, prohibited for !root\n", dst);
      return -EACCES;
    }
  }
  return 0;
}

int adjust_scalar_min_max_vals(verifier_env *env, const bpf_insn *insn, verifier_reg *dst_reg,
                               verifier_reg src_reg) {
  u8 opcode = bpf_op(insn->code);
  u32 bitness = bpf_class(insn->code) == BPF_ALU64 ? 64 : 32;
  if (bitness == 32) {
    // 32-bit operations see and make 32-bit values.
    coerce_reg_to_size(dst_reg, 4);
    coerce_reg_to_size(&src_reg, 4);
  }
  s64 smin_val = src_reg.smin_value, smax_val = src_reg.smax_value;
  u64 umin_val = src_reg.umin_value, umax_val = src_reg.umax_value;
  bool src_known = tnum_is_const(src_reg.var_off), dst_known = tnum_is_const(dst_reg->var_off);
  u32 dst = insn->dst_reg;

  if (bounds_unusable(&src_reg)) {
    __mark_reg_unknown(dst_reg);
    return 0;
  }
  if (!src_known && opcode != BPF_ADD && opcode != BPF_SUB && opcode != BPF_AND) {
    __mark_reg_unknown(dst_reg);
    return 0;
  }

  switch (opcode) {
    case BPF_ADD:
      if (sanitize_val_alu(env, insn) < 0) {
        verbose("R%d tried to add from different pointers or scalars\n", dst);
        return -EACCES;
      }
      if (signed_add_overflows(dst_reg->smin_value, smin_val) || signed_add_overflows(dst_reg->smax_value, smax_val)) {
        dst_reg->smin_value = S64_MIN;
        dst_reg->smax_value = S64_MAX;
      } else {
        dst_reg->smin_value += smin_val;
        dst_reg->smax_value += smax_val;
      }
      if (dst_reg->umin_value + umin_val < umin_val || dst_reg->umax_value + umax_val < umax_val) {
        dst_reg->umin_value = 0;
        dst_reg->umax_value = U64_MAX;
      } else {
        dst_reg->umin_value += umin_val;
        dst_reg->umax_value += umax_val;
      }
      dst_reg->var_off = tnum_add(dst_reg->var_off, src_reg.var_off);
      break;
    case BPF_SUB:
      if (sanitize_val_alu(env, insn) < 0) {
        verbose("R%d tried to sub from different pointers or scalars\n", dst);
        return -EACCES;
      }
      if (signed_sub_overflows(dst_reg->smin_value, smax_val) || signed_sub_overflows(dst_reg->smax_value, smin_val)) {
        dst_reg->smin_value = S64_MIN;
        dst_reg->smax_value = S64_MAX;
      } else {
        dst_reg->smin_value -= smax_val;
        dst_reg->smax_value -= smin_val;
      }
      if (dst_reg->umin_value < umax_val) {
        dst_reg->umin_value = 0;
        dst_reg->umax_value = U64_MAX;
      } else {
        dst_reg->umin_value -= umax_val;
        dst_reg->umax_value -= umin_val;
      }
      dst_reg->var_off = tnum_sub(dst_reg->var_off, src_reg.var_off);
      break;
    case BPF_MUL:
      dst_reg->var_off = tnum_mul(dst_reg->var_off, src_reg.var_off);
      // Only two non-negative 32-bit factors give a product whose bounds
      // cannot wrap.
      if (smin_val < 0 || dst_reg->smin_value < 0 || umax_val > U32_MAX || dst_reg->umax_value > U32_MAX) {
        __mark_reg_unbounded(dst_reg);
        __update_reg_bounds(dst_reg);
        break;
      }
      dst_reg->umin_value *= umin_val;
      dst_reg->umax_value *= umax_val;
      if (dst_reg->umax_value > static_cast<u64>(S64_MAX)) {
        dst_reg->smin_value = S64_MIN;
        dst_reg->smax_value = S64_MAX;
      } else {
        dst_reg->smin_value = static_cast<s64>(dst_reg->umin_value);
        dst_reg->smax_value = static_cast<s64>(dst_reg->umax_value);
      }
      break;
    case BPF_AND:
      if (src_known && dst_known) {
        __mark_reg_known(dst_reg, dst_reg->var_off.value & src_reg.var_off.value);
        break;
      }
      dst_reg->var_off = tnum_and(dst_reg->var_off, src_reg.var_off);
      dst_reg->umin_value = dst_reg->var_off.value;
      dst_reg->umax_value = dst_reg->umax_value < umax_val ? dst_reg->umax_value : umax_val;
      bitwise_signed_bounds(dst_reg, smin_val);
      break;
    case BPF_OR:
      if (src_known && dst_known) {
        __mark_reg_known(dst_reg, dst_reg->var_off.value | src_reg.var_off.value);
        break;
      }
      dst_reg->var_off = tnum_or(dst_reg->var_off, src_reg.var_off);
      dst_reg->umin_value = dst_reg->umin_value > umin_val ? dst_reg->umin_value : umin_val;
      dst_reg->umax_value = dst_reg->var_off.value | dst_reg->var_off.mask;
      bitwise_signed_bounds(dst_reg, smin_val);
      break;
    case BPF_LSH:
      if (umax_val >= bitness) {
        // A shift the machine leaves undefined gives an unknown value.
        __mark_reg_unknown(dst_reg);
        break;
      }
      dst_reg->smin_value = S64_MIN;
      dst_reg->smax_value = S64_MAX;
      if (dst_reg->umax_value > 1ull << (63 - umax_val)) {
        dst_reg->umin_value = 0;
        dst_reg->umax_value = U64_MAX;
      } else {
        dst_reg->umin_value <<= umin_val;
        dst_reg->umax_value <<= umax_val;
      }
      dst_reg->var_off = tnum_lshift(dst_reg->var_off, static_cast<u8>(umin_val));
      __update_reg_bounds(dst_reg);
      break;
    case BPF_RSH:
      if (umax_val >= bitness) {
        __mark_reg_unknown(dst_reg);
        break;
      }
      dst_reg->smin_value = S64_MIN;
      dst_reg->smax_value = S64_MAX;
      dst_reg->var_off = tnum_rshift(dst_reg->var_off, static_cast<u8>(umin_val));
      dst_reg->umin_value >>= umax_val;
      dst_reg->umax_value >>= umin_val;
      __update_reg_bounds(dst_reg);
      break;
    default:
      __mark_reg_unknown(dst_reg);
      break;
  }

  if (bitness == 32)
    coerce_reg_to_size(dst_reg, 4);
  __reg_deduce_bounds(dst_reg);
  __reg_bound_offset(dst_reg);
  return 0;
}

namespace {

// The value tracking of an ALU instruction whose fields were checked.
int adjust_reg_min_max_vals(verifier_env *env, const bpf_insn *insn) {
  verifier_reg *regs = env->state->regs;
  verifier_reg *dst_reg = &regs[insn->dst_reg];
  verifier_reg off_reg;
  const verifier_reg *src_reg;
  u8 opcode = bpf_op(insn->code);
  int err;

  if (bpf_src(insn->code) == BPF_X) {
    src_reg = &regs[insn->src_reg];
    if (dst_reg->type != SCALAR && src_reg->type != SCALAR) {
      if (env->privileged) {
        __mark_reg_unknown(dst_reg);
        return 0;
      }
      verbose("R%d pointer %s pointer prohibited\n", insn->dst_reg, alu_op_str[opcode >> 4]);
      return -EACCES;
    }
    if (src_reg->type != SCALAR) {
      // scalar op= pointer; a refusal left the scalar destination as it
      // was, and the pointer counts as an unknown value.
      err = adjust_ptr_min_max_vals(env, insn, src_reg, dst_reg);
      if (err == -EACCES && env->privileged) {
        verifier_reg unknown{};
        __mark_reg_unknown(&unknown);
        return adjust_scalar_min_max_vals(env, insn, dst_reg, unknown);
      }
      return err;
    }
  } else {
    off_reg = {};
    off_reg.type = SCALAR;
    __mark_reg_known(&off_reg, static_cast<u64>(static_cast<s64>(insn->imm)));
    src_reg = &off_reg;
  }
  if (dst_reg->type != SCALAR) {
    // pointer op= scalar
    err = adjust_ptr_min_max_vals(env, insn, dst_reg, src_reg);
    if (err == -EACCES && env->privileged) {
      __mark_reg_unknown(dst_reg);
      return adjust_scalar_min_max_vals(env, insn, dst_reg, *src_reg);
    }
    return err;
  }
  return adjust_scalar_min_max_vals(env, insn, dst_reg, *src_reg);
}

// The source operand of a two-operand instruction named name: a register
// source leaves imm and off zero and must be readable, an immediate source
// leaves src_reg and off zero. Inlined: the walk passes every ALU
// instruction through it.
__always_inline int check_src_operand(verifier_env *env, const bpf_insn *insn, const char *name) {
  if (bpf_src(insn->code) == BPF_X) {
    if (insn->imm || insn->off) {
      verbose("%s uses reserved fields\n", name);
      return -EINVAL;
    }
    return check_reg_arg(env, insn->src_reg, OP_SRC);
  }
  if (insn->src_reg || insn->off) {
    verbose("%s uses reserved fields\n", name);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int check_alu_op(verifier_env *env, const bpf_insn *insn) {
  verifier_reg *regs = env->state->regs;
  u8 opcode = bpf_op(insn->code);
  bool alu64 = bpf_class(insn->code) == BPF_ALU64;
  int err;

  if (opcode == BPF_END || opcode == BPF_NEG) {
    if (opcode == BPF_NEG) {
      if (bpf_src(insn->code) != BPF_K || insn->src_reg || insn->off || insn->imm) {
        verbose("BPF_NEG uses reserved fields\n");
        return -EINVAL;
      }
    } else if (insn->src_reg || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) || alu64) {
      verbose("BPF_END uses reserved fields\n");
      return -EINVAL;
    }
    err = check_reg_arg(env, insn->dst_reg, OP_SRC);
    if (err)
      return err;
    if (!env->privileged && is_pointer(env, insn->dst_reg)) {
      verbose("R%d pointer arithmetic prohibited\n", insn->dst_reg);
      return -EACCES;
    }
    return check_reg_arg(env, insn->dst_reg, OP_DST);
  }

  if (opcode == BPF_MOV) {
    err = check_src_operand(env, insn, "BPF_MOV");
    if (err)
      return err;
    // The source is taken, and judged below, before the destination is
    // written: they may be one register, so r1 = r1 keeps a pointer a
    // pointer and w1 = w1 is a partial copy of one.
    verifier_reg src_reg = bpf_src(insn->code) == BPF_X ? regs[insn->src_reg] : verifier_reg{};
    err = check_reg_arg(env, insn->dst_reg, OP_DST);
    if (err)
      return err;
    verifier_reg *dst_reg = &regs[insn->dst_reg];
    if (bpf_src(insn->code) == BPF_X) {
      if (alu64) {
        *dst_reg = src_reg;
        dst_reg->live |= LIVE_WRITTEN;
      } else {
        if (!env->privileged && src_reg.type != SCALAR) {
          verbose("R%d partial copy of pointer\n", insn->src_reg);
          return -EACCES;
        }
        mark_reg_unknown(regs, insn->dst_reg);
        coerce_reg_to_size(dst_reg, 4);
      }
    } else {
      dst_reg->type = SCALAR;
      __mark_reg_known(dst_reg, alu64 ? static_cast<u64>(static_cast<s64>(insn->imm)) : static_cast<u32>(insn->imm));
    }
    return 0;
  }

  if (opcode > BPF_END) {
    verbose("invalid BPF_ALU opcode %x\n", opcode);
    return -EINVAL;
  }

  err = check_src_operand(env, insn, "BPF_ALU");
  if (err)
    return err;
  err = check_reg_arg(env, insn->dst_reg, OP_SRC);
  if (err)
    return err;
  if ((opcode == BPF_MOD || opcode == BPF_DIV) && bpf_src(insn->code) == BPF_K && insn->imm == 0) {
    verbose("div by zero\n");
    return -EINVAL;
  }
  if (opcode == BPF_ARSH && !alu64) {
    verbose("BPF_ARSH not supported for 32 bit ALU\n");
    return -EINVAL;
  }
  if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && bpf_src(insn->code) == BPF_K) {
    u32 size = alu64 ? 64 : 32;
    if (static_cast<u32>(insn->imm) >= size) {
      verbose("invalid shift %d\n", insn->imm);
      return -EINVAL;
    }
  }
  err = check_reg_arg(env, insn->dst_reg, OP_DST_NO_MARK);
  if (err)
    return err;
  return adjust_reg_min_max_vals(env, insn);
}

}  // namespace zavik
