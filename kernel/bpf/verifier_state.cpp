// The verifier's abstract registers and stack: setting a register to a
// known, unknown or unreadable value, keeping the four bounds and the known
// bits consistent, what a comparison teaches, packet ranges shared by
// identity, null-tested lookup results, operand checks and read liveness.
#include <zavik/bpf_verifier.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

u64 umax(u64 a, u64 b) { return a > b ? a : b; }
u64 umin(u64 a, u64 b) { return a < b ? a : b; }
s64 smax(s64 a, s64 b) { return a > b ? a : b; }
s64 smin(s64 a, s64 b) { return a < b ? a : b; }

// The type is set last, because __mark_reg_unknown makes the register a SCALAR.
void __mark_reg_not_init(verifier_reg *reg) {
  __mark_reg_unknown(reg);
  reg->type = NOT_INIT;
}

// An out-of-range register number is an internal error: every register
// becomes unreadable, so the next read fails.
bool bad_regno(verifier_reg *regs, u32 regno, const char *fmt) {
  if (!WARN_ON(regno >= VERIFIER_REGS))
    return false;
  verbose(fmt, regno);
  for (int i = 0; i < VERIFIER_REGS; i++)
    __mark_reg_not_init(&regs[i]);
  return true;
}

}  // namespace

// Compares everything that describes the value; live is left out, as it records reads and writes
// along the walk.
bool verifier_reg_equal(const verifier_reg *a, const verifier_reg *b) {
  return a->type == b->type && a->range == b->range && a->map_ptr == b->map_ptr && a->off == b->off &&
         a->id == b->id && a->var_off.value == b->var_off.value && a->var_off.mask == b->var_off.mask &&
         a->smin_value == b->smin_value && a->smax_value == b->smax_value && a->umin_value == b->umin_value &&
         a->umax_value == b->umax_value;
}

// Leaves type and off alone, so it can also give a pointer a constant variable part. An imm of all
// ones gives signed bounds of -1 and unsigned bounds of U64_MAX.
void __mark_reg_known(verifier_reg *reg, u64 imm) {
  reg->id = 0;
  reg->var_off = tnum_const(imm);
  reg->smin_value = reg->smax_value = static_cast<s64>(imm);
  reg->umin_value = reg->umax_value = imm;
}

void __mark_reg_known_zero(verifier_reg *reg) { __mark_reg_known(reg, 0); }

void __mark_reg_unbounded(verifier_reg *reg) {
  reg->smin_value = S64_MIN;
  reg->smax_value = S64_MAX;
  reg->umin_value = 0;
  reg->umax_value = U64_MAX;
}

// Does not touch live, which matters because check_reg_arg sets the written mark before it calls
// this.
void __mark_reg_unknown(verifier_reg *reg) {
  reg->type = SCALAR;
  reg->id = 0;
  reg->off = 0;
  reg->var_off = tnum_unknown;
  __mark_reg_unbounded(reg);
}

void mark_reg_known_zero(verifier_reg *regs, u32 regno) {
  if (!bad_regno(regs, regno, "mark_reg_known_zero(regs, %u)\n"))
    __mark_reg_known_zero(&regs[regno]);
}

void mark_reg_unknown(verifier_reg *regs, u32 regno) {
  if (!bad_regno(regs, regno, "mark_reg_unknown(regs, %u)\n"))
    __mark_reg_unknown(&regs[regno]);
}

void mark_reg_not_init(verifier_reg *regs, u32 regno) {
  if (!bad_regno(regs, regno, "mark_reg_not_init(regs, %u)\n"))
    __mark_reg_not_init(&regs[regno]);
}

// Sets up the registers for program entry: R1 is the context and R10 the frame pointer, both at
// offset zero, and the rest cannot be read until written. The slots and stack_bytes are not
// touched.
void init_reg_state(verifier_state *state) {
  verifier_reg *regs = state->regs;
  for (int i = 0; i < VERIFIER_REGS; i++) {
    mark_reg_not_init(regs, i);
    regs[i].live = 0;
  }
  regs[BPF_REG_10].type = PTR_TO_STACK;
  mark_reg_known_zero(regs, BPF_REG_10);
  regs[BPF_REG_1].type = PTR_TO_CTX;
  mark_reg_known_zero(regs, BPF_REG_1);
  state->parent = nullptr;
  state->speculative = false;
}

// ---- Liveness ------------------------------------------------------------------------

// Each state up the chain that did not write the value itself hands the
// read on to its parent.
void mark_reg_read(const verifier_state *state, u32 regno) {
  // If C descends from B and B from A, a register written in B and read in C marks B as read but
  // not A.
  for (verifier_state *parent = state->parent; parent; state = parent, parent = state->parent) {
    if (state->regs[regno].live & LIVE_WRITTEN)
      break;
    parent->regs[regno].live |= LIVE_READ;
  }
}

void mark_stack_slot_read(const verifier_state *state, int slot) {
  for (verifier_state *parent = state->parent; parent; state = parent, parent = state->parent) {
    // A parent that never tracked the slot cannot have it read.
    if (slot >= parent->stack_bytes / 8)
      break;
    if (state->slots[slot].spilled.live & LIVE_WRITTEN)
      break;
    parent->slots[slot].spilled.live |= LIVE_READ;
  }
}

// A source must be initialized, and its read is reported to the parent states. A destination gets
// the written mark; OP_DST also makes it unknown, while OP_DST_NO_MARK leaves the value to the
// caller. Check sources before destinations: when both are the same register, an earlier written
// mark would keep the read from reaching the parent.
int check_reg_arg(verifier_env *env, u32 regno, int mode) {
  verifier_reg *regs = env->state->regs;
  if (regno >= VERIFIER_REGS) {
    verbose("R%d is invalid\n", regno);
    return -EINVAL;
  }
  if (mode == OP_SRC) {
    if (regs[regno].type == NOT_INIT) {
      verbose("R%d !read_ok\n", regno);
      return -EACCES;
    }
    // R10 is read only, so its reads need no liveness.
    if (regno != BPF_REG_10)
      mark_reg_read(env->state, regno);
    return 0;
  }
  if (regno == BPF_REG_10) {
    verbose("frame pointer is read only\n");
    return -EACCES;
  }
  regs[regno].live |= LIVE_WRITTEN;
  if (mode == OP_DST)
    mark_reg_unknown(regs, regno);
  return 0;
}

// ---- Bounds ----------------------------------------------------------------------------

void coerce_reg_to_size(verifier_reg *reg, int size) {
  reg->var_off = tnum_cast(reg->var_off, static_cast<u8>(size));
  u64 mask = (1ull << (size * 8)) - 1;
  // When both bounds agree in the bits being cut, the range survives: 0x105..0x1ff cut to one byte
  // becomes 0x05..0xff. Otherwise it may wrap, as 0xff..0x101 does, and only 0..mask holds.
  if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
    reg->umin_value &= mask;
    reg->umax_value &= mask;
  } else {
    reg->umin_value = 0;
    reg->umax_value = mask;
  }
  // With size below 8 the sign bit is now clear, so the signed and unsigned bounds are the same.
  reg->smin_value = static_cast<s64>(reg->umin_value);
  reg->smax_value = static_cast<s64>(reg->umax_value);
}

// Narrows the bounds from the known bits. Unknown bits count as 0 for the unsigned minimum and as
// 1 for the maximum; for the signed bounds an unknown sign bit counts the other way round. Value 4
// with mask 3 gives 4..7.
void __update_reg_bounds(verifier_reg *reg) {
  u64 v = reg->var_off.value, m = reg->var_off.mask;
  reg->smin_value = smax(reg->smin_value, static_cast<s64>(v | (m & static_cast<u64>(S64_MIN))));
  reg->smax_value = smin(reg->smax_value, static_cast<s64>(v | (m & static_cast<u64>(S64_MAX))));
  reg->umin_value = umax(reg->umin_value, v);
  reg->umax_value = umin(reg->umax_value, v | m);
}

// Lets the signed and unsigned bounds narrow each other. With signed -1..5 and unsigned 0..10, the
// unsigned maximum rules out negative values and both ranges become 0..5. If both ranges cross the
// sign boundary, nothing is learned.
void __reg_deduce_bounds(verifier_reg *reg) {
  // A signed range on one side of the sign boundary is the same set as the
  // unsigned one.
  if (reg->smin_value >= 0 || reg->smax_value < 0) {
    reg->umin_value = umax(static_cast<u64>(reg->smin_value), reg->umin_value);
    reg->smin_value = static_cast<s64>(reg->umin_value);
    reg->umax_value = umin(static_cast<u64>(reg->smax_value), reg->umax_value);
    reg->smax_value = static_cast<s64>(reg->umax_value);
    return;
  }
  if (static_cast<s64>(reg->umax_value) >= 0) {
    // Every value is non-negative.
    reg->smin_value = static_cast<s64>(reg->umin_value);
    reg->umax_value = umin(static_cast<u64>(reg->smax_value), reg->umax_value);
    reg->smax_value = static_cast<s64>(reg->umax_value);
  } else if (static_cast<s64>(reg->umin_value) < 0) {
    // Every value is negative.
    reg->umin_value = umax(static_cast<u64>(reg->smin_value), reg->umin_value);
    reg->smin_value = static_cast<s64>(reg->umin_value);
    reg->smax_value = static_cast<s64>(reg->umax_value);
  }
}

// Carries the bounds into the known bits: a range of 0..5 leaves at most the low three bits
// unknown.
void __reg_bound_offset(verifier_reg *reg) {
  reg->var_off = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
}

// For two registers known to be equal: each fact is intersected and both receive the result. The
// steps then run from bits to bounds, across the sign, back into the bits and once more to the
// bounds, because each may narrow what the next one uses.
void __reg_combine_min_max(verifier_reg *a, verifier_reg *b) {
  a->umin_value = b->umin_value = umax(a->umin_value, b->umin_value);
  a->umax_value = b->umax_value = umin(a->umax_value, b->umax_value);
  a->smin_value = b->smin_value = smax(a->smin_value, b->smin_value);
  a->smax_value = b->smax_value = smin(a->smax_value, b->smax_value);
  a->var_off = b->var_off = tnum_intersect(a->var_off, b->var_off);
  __update_reg_bounds(a);
  __update_reg_bounds(b);
  __reg_deduce_bounds(a);
  __reg_deduce_bounds(b);
  __reg_bound_offset(a);
  __reg_bound_offset(b);
  __update_reg_bounds(a);
  __update_reg_bounds(b);
}

namespace {

void raise_umin(verifier_reg *r, u64 v) { r->umin_value = umax(r->umin_value, v); }
void lower_umax(verifier_reg *r, u64 v) { r->umax_value = umin(r->umax_value, v); }
void raise_smin(verifier_reg *r, s64 v) { r->smin_value = smax(r->smin_value, v); }
void lower_smax(verifier_reg *r, s64 v) { r->smax_value = smin(r->smax_value, v); }

// Spreads a newly narrowed bound: first between signed and unsigned, then into the known bits, and
// from those back to the bounds.
void settle(verifier_reg *true_reg, verifier_reg *false_reg) {
  __reg_deduce_bounds(false_reg);
  __reg_deduce_bounds(true_reg);
  __reg_bound_offset(false_reg);
  __reg_bound_offset(true_reg);
  __update_reg_bounds(false_reg);
  __update_reg_bounds(true_reg);
}

// The comparison that holds with its operands swapped.
u8 mirrored_jmp_op(u8 opcode) {
  // Opcodes that read the same in both directions, such as BPF_JEQ and BPF_JNE, fall to the
  // default and are returned unchanged.
  switch (opcode) {
    case BPF_JGT: return BPF_JLT;
    case BPF_JGE: return BPF_JLE;
    case BPF_JLT: return BPF_JGT;
    case BPF_JLE: return BPF_JGE;
    case BPF_JSGT: return BPF_JSLT;
    case BPF_JSGE: return BPF_JSLE;
    case BPF_JSLT: return BPF_JSGT;
    case BPF_JSLE: return BPF_JSGE;
    default: return opcode;
  }
}

}  // namespace

// Narrows two copies of one register, for the branch where "reg op val" holds and for the one
// where it does not. BPF_JGT with 10 gives umin 11 in true_reg and umax 10 in false_reg. BPF_JEQ
// makes just one copy known, as a range cannot express that a single value is missing.
void reg_set_min_max(verifier_reg *true_reg, verifier_reg *false_reg, u64 val, u8 opcode) {
  if (false_reg->type != SCALAR)
    return;
  // val + 1 and val - 1 wrap, as unsigned and as signed numbers.
  s64 sval = static_cast<s64>(val), sinc = static_cast<s64>(val + 1), sdec = static_cast<s64>(val - 1);
  // A wrapped bound changes nothing: for BPF_JGT with val U64_MAX, val + 1 is 0 and raise_umin
  // keeps the old minimum.
  switch (opcode) {
    case BPF_JEQ: __mark_reg_known(true_reg, val); break;
    case BPF_JNE: __mark_reg_known(false_reg, val); break;
    case BPF_JGT: raise_umin(true_reg, val + 1); lower_umax(false_reg, val); break;
    case BPF_JGE: raise_umin(true_reg, val); lower_umax(false_reg, val - 1); break;
    case BPF_JLT: lower_umax(true_reg, val - 1); raise_umin(false_reg, val); break;
    case BPF_JLE: lower_umax(true_reg, val); raise_umin(false_reg, val + 1); break;
    case BPF_JSGT: raise_smin(true_reg, sinc); lower_smax(false_reg, sval); break;
    case BPF_JSGE: raise_smin(true_reg, sval); lower_smax(false_reg, sdec); break;
    case BPF_JSLT: lower_smax(true_reg, sdec); raise_smin(false_reg, sval); break;
    case BPF_JSLE: lower_smax(true_reg, sval); raise_smin(false_reg, sinc); break;
    default: break;
  }
  settle(true_reg, false_reg);
}

// val op reg is reg op' val with the comparison mirrored.
void reg_set_min_max_inv(verifier_reg *true_reg, verifier_reg *false_reg, u64 val, u8 opcode) {
  // For example, 10 > reg becomes reg < 10, which gives umax 9 where it holds and umin 10 where it
  // does not.
  reg_set_min_max(true_reg, false_reg, val, mirrored_jmp_op(opcode));
}

// ---- Packet ranges and null tests ---------------------------------------------------------

void find_good_pkt_pointers(verifier_state *state, const verifier_reg *dst, bool range_right_open) {
  // The fixed offset of the compared pointer is what the test proves: off 8 gives a range of 8, or
  // 7 with range_right_open. Offset 0 with an open range must return here, or the subtraction
  // would wrap to a huge u16.
  if (dst->off < 0 || (dst->off == 0 && range_right_open))
    return;
  // The first test keeps the sum in the second from wrapping.
  if (dst->umax_value > MAX_PACKET_OFF || dst->umax_value + static_cast<u64>(dst->off) > MAX_PACKET_OFF)
    return;
  u16 new_range = static_cast<u16>(dst->off - (range_right_open ? 1 : 0));
  u32 id = dst->id;
  for (verifier_reg &r : state->regs)
    if (r.type == PTR_TO_PACKET && r.id == id && r.range < new_range)
      r.range = new_range;
  // Spilled copies with the same id learn the range too, so a pointer loaded back from the stack
  // needs no new comparison.
  for (int i = 0; i < state->stack_bytes / 8; i++) {
    verifier_reg &r = state->slots[i].spilled;
    if (state->slots[i].kind[0] == SLOT_SPILL && r.type == PTR_TO_PACKET && r.id == id && r.range < new_range)
      r.range = new_range;
  }
}

void mark_map_reg(verifier_reg *regs, u32 regno, u32 id, bool is_null) {
  verifier_reg *reg = &regs[regno];
  // The id ties together all copies of one lookup result, so a test of one settles each of them
  // and leaves results of other lookups alone.
  if (reg->type != PTR_TO_MAP_VALUE_OR_NULL || reg->id != id)
    return;
  // Arithmetic never reaches a lookup result before its null test.
  if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || reg->var_off.value || reg->var_off.mask || reg->off)) {
    __mark_reg_known_zero(reg);
    reg->off = 0;
  }
  if (is_null) {
    reg->type = SCALAR;
  } else if (reg->map_ptr->inner_map_meta) {
    reg->type = CONST_PTR_TO_MAP;
    reg->map_ptr = reg->map_ptr->inner_map_meta;
  } else {
    reg->type = PTR_TO_MAP_VALUE;
  }
  reg->id = 0;
}

void mark_map_regs(verifier_state *state, u32 regno, bool is_null) {
  // Read the id before the loop: mark_map_reg clears it in regs[regno] itself, and copies visited
  // later would no longer match.
  u32 id = state->regs[regno].id;
  for (int i = 0; i < VERIFIER_REGS; i++)
    mark_map_reg(state->regs, i, id, is_null);
  for (int i = 0; i < state->stack_bytes / 8; i++)
    if (state->slots[i].kind[0] == SLOT_SPILL)
      mark_map_reg(&state->slots[i].spilled, 0, id, is_null);
}

// ---- Copies ------------------------------------------------------------------------------

int copy_verifier_state(verifier_state *dst, const verifier_state *src) {
  if (!src->stack_bytes) {
    kfree(dst->slots);
    dst->slots = nullptr;
  } else if (dst->stack_bytes < src->stack_bytes || !dst->slots) {
    kfree(dst->slots);
    // Keeps dst consistent if the allocation fails: no slots and a size of 0, with its registers
    // still the old ones. A larger array in dst is reused instead, and stack_bytes then drops to
    // the size of src.
    dst->stack_bytes = 0;
    dst->slots = static_cast<verifier_slot *>(
        kmalloc_array(static_cast<size_t>(src->stack_bytes / 8), sizeof(verifier_slot), GFP_VERIFIER));
    if (!dst->slots)
      return -ENOMEM;
  }
  memcpy(dst->regs, src->regs, sizeof(dst->regs));
  dst->parent = src->parent;
  dst->stack_bytes = src->stack_bytes;
  if (src->stack_bytes)
    memcpy(dst->slots, src->slots, sizeof(verifier_slot) * static_cast<size_t>(src->stack_bytes / 8));
  dst->speculative = src->speculative;
  return 0;
}

// With free_self false the state itself lives on, so the pointer is cleared to keep it from
// dangling; copy_verifier_state allocates again when it finds it null.
void free_verifier_state(verifier_state *state, bool free_self) {
  kfree(state->slots);
  state->slots = nullptr;
  if (free_self)
    kfree(state);
}

}  // namespace zavik
