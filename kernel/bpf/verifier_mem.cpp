// Memory accesses: the base register must be a pointer that may be
// dereferenced, the fixed offset plus every value the variable part may
// take must stay inside the object (context, stack, map value, packet) and
// be aligned, stored pointers must not leak to unprivileged programs, and
// the loaded register receives the right abstract value. Also the walk's
// steps for the load and store classes.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// off plus the low 32 bits of v, wrapping as the 32-bit offset does.
int low32_sum(int off, u64 v) { return static_cast<s32>(static_cast<u32>(off) + static_cast<u32>(v)); }
// Converts before adding, because unsigned arithmetic wraps in a defined way: off 16 with v -8
// gives 8.
int low32_sum(int off, s64 v) { return low32_sum(off, static_cast<u64>(v)); }

}  // namespace

// Checks one fixed range against the map's value size; the register's variable part is left to
// check_map_access. An empty access is refused even at a valid offset. The sum is formed in 64
// bits, so an offset near the int maximum cannot wrap. With value_size 16, off 8 size 8 passes and
// off 12 size 8 fails.
int __check_map_access(verifier_env *env, u32 regno, int off, int size) {
  const bpf_map *map = env->state->regs[regno].map_ptr;
  if (off < 0 || size <= 0 || static_cast<s64>(off) + size > map->value_size) {
    verbose("invalid access to map value, value_size=%d off=%d size=%d\n", map->value_size, off, size);
    return -EACCES;
  }
  return 0;
}

// Tests the access at both ends of the register's range, with smin_value and then umax_value
// added; if both fit, so does everything between. The caller must already have put reg->off into
// off. For value_size 64, off 4, size 4 and an index in 0..56, the byte ranges tested are 4..8 and
// 60..64, and both pass.
int check_map_access(verifier_env *env, u32 regno, int off, int size) {
  const verifier_reg *reg = &env->state->regs[regno];
  if (verifier_log_level())
    print_verifier_state(env->state);
  // The smallest offset the access may take must not be negative; an
  // unbounded or 32-bit overflowing minimum counts as negative.
  s64 lowest = static_cast<s64>(static_cast<u64>(static_cast<s64>(off)) + static_cast<u64>(reg->smin_value));
  // A negative minimum alone is no reason to refuse: off 8 with smin_value -4 gives a lowest
  // offset of 4, which goes on to the range check.
  if (reg->smin_value < 0 && (reg->smin_value == S64_MIN || lowest != static_cast<s32>(lowest) || lowest < 0)) {
    verbose("R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
    return -EACCES;
  }
  int err = __check_map_access(env, regno, low32_sum(off, reg->smin_value), size);
  if (err) {
    verbose("R%d min value is outside of the array range\n", regno);
    return err;
  }
  // Must precede the second range check, since low32_sum keeps just the low 32 bits: without this
  // limit a umax_value of 1 << 32 would be tested as 0.
  if (reg->umax_value >= static_cast<u64>(BPF_MAX_VAR_OFF)) {
    verbose("R%d unbounded memory access, make sure to bounds check any array access into a map\n", regno);
    return -EACCES;
  }
  err = __check_map_access(env, regno, low32_sum(off, reg->umax_value), size);
  if (err)
    verbose("R%d max value is outside of the array range\n", regno);
  return err;
}

// Expects off to include the constant from var_off already. The size is printed but not compared:
// check_mem_access has by then enforced natural alignment for stack pointers, so an access that
// starts below 0 also ends at or below it. Eight bytes at -4 are refused there as misaligned.
int check_stack_access(const verifier_reg *reg, int off, int size) {
  // Stack accesses are at a fixed offset, so that the kind of every byte
  // read is known.
  if (!tnum_is_const(reg->var_off)) {
    char tn[TNUM_STR_SIZE];
    tnum_strn(tn, sizeof(tn), reg->var_off);
    verbose("variable stack access var_off=%s off=%d size=%d", tn, off, size);
    return -EACCES;
  }
  if (off >= 0 || off < -MAX_BPF_STACK) {
    verbose("invalid stack off=%d size=%d\n", off, size);
    return -EACCES;
  }
  return 0;
}

namespace {

constexpr u32 PROG_SOCKET_FILTER = 1, PROG_SCHED_CLS = 3, PROG_SCHED_ACT = 4, PROG_XDP = 6, PROG_LWT_XMIT = 12,
              PROG_SK_SKB = 14;

int size_bytes(u8 size_code) {
  switch (size_code) {
  case BPF_W:
    return 4;
  case BPF_H:
    return 2;
  case BPF_B:
    return 1;
  default:
    return 8;
  }
}

bool may_write_pkt_data(u32 type) {
  return type == PROG_SCHED_CLS || type == PROG_SCHED_ACT || type == PROG_XDP || type == PROG_LWT_XMIT ||
         type == PROG_SK_SKB;
}

// A value an unprivileged program may not store or pass on.
bool leaks(const verifier_env *env, int regno) {
  // A negative regno means that the store has no source register, as with BPF_ST, and is let
  // through. Any type other than SCALAR counts, so NOT_INIT does too.
  return regno >= 0 && !env->privileged && env->state->regs[regno].type != SCALAR;
}

// Enforces alignment when the environment asks for it, when the caller does through strict_once,
// or when the pointer is to the stack. The test works on known bits, so a low bit of var_off that
// may be set already counts as misaligned.
int check_ptr_alignment(const verifier_env *env, const verifier_reg *reg, int off, int size, bool strict_once) {
  bool strict = env->strict_align || strict_once;
  char tn[TNUM_STR_SIZE];
  if (reg->type == PTR_TO_PACKET) {
    // The packet data starts 2 bytes past a word boundary, so that the
    // network header behind a 14-byte link header is aligned.
    if (!strict || size == 1)
      return 0;
    // With reg->off and var_off both zero, a 4-byte load at off 14 gives 16 and passes; off 12
    // gives 14 and is refused.
    if (!tnum_is_aligned(tnum_add(reg->var_off, tnum_const(static_cast<u64>(2 + reg->off + off))), size)) {
      tnum_strn(tn, sizeof(tn), reg->var_off);
      verbose("misaligned packet access off %d+%s+%d+%d size %d\n", 2, tn, reg->off, off, size);
      return -EACCES;
    }
    return 0;
  }
  const char *what = "";
  if (reg->type == PTR_TO_MAP_VALUE)
    what = "value ";
  else if (reg->type == PTR_TO_CTX)
    what = "context ";
  else if (reg->type == PTR_TO_STACK) {
    what = "stack ";
    // The stack code relies on an access staying within one 8-byte slot, which natural alignment
    // guarantees, so it is required even when strict mode is off.
    strict = true;
  }
  if (!strict || size == 1)
    return 0;
  if (!tnum_is_aligned(tnum_add(reg->var_off, tnum_const(static_cast<u64>(static_cast<s64>(reg->off) + off))), size)) {
    tnum_strn(tn, sizeof(tn), reg->var_off);
    verbose("misaligned %saccess off %s+%d+%d size %d\n", what, tn, reg->off, off, size);
    return -EACCES;
  }
  return 0;
}

// Grows the tracked stack to bytes (a multiple of 8), the new slots zeroed.
int grow_stack(verifier_state *state, int bytes) {
  if (state->stack_bytes >= bytes)
    return 0;
  // The old array is freed after the copy, so a failed allocation leaves the state unchanged. Slot
  // 0 lies next to the frame top; growth appends deeper slots and existing indexes stay valid.
  auto *slots = static_cast<verifier_slot *>(kcalloc(static_cast<size_t>(bytes / 8), sizeof(verifier_slot), GFP_VERIFIER));
  if (!slots)
    return -ENOMEM;
  if (state->stack_bytes)
    memcpy(slots, state->slots, sizeof(verifier_slot) * static_cast<size_t>(state->stack_bytes / 8));
  kfree(state->slots);
  state->slots = slots;
  state->stack_bytes = bytes;
  return 0;
}

// Offsets count down from the frame pointer: byte -1 is slot 0 kind 0, byte -8 is slot 0 kind 7,
// and byte -9 opens slot 1. No bound is checked, so the caller must know that the slot is tracked.
u8 &kind_at(verifier_state *state, int off) {
  int j = -off - 1;
  return state->slots[j / 8].kind[j % 8];
}

// A pointer is kept whole as a spilled register, so that an 8-byte load can restore its type and
// bounds; any other value turns the written bytes into SLOT_MISC and its bounds are lost. A
// value_regno of -1 counts as plain data. Offset -16 falls in slot (16 - 1) / 8 = 1.
int check_stack_write(verifier_env *env, int off, int size, int value_regno, int insn_idx) {
  verifier_state *state = env->state;
  int spi = (-off - 1) / 8;
  // Rounds the depth up to whole slots, so a store at -12 tracks 16 bytes. This has to run before
  // the slot's address is taken, because growing replaces the array.
  int err = grow_stack(state, round_up(-off, 8));
  if (err)
    return err;
  verifier_slot *slot = &state->slots[spi];
  if (!env->privileged && slot->kind[0] == SLOT_SPILL && size != 8) {
    verbose("attempt to corrupt spilled pointer on stack\n");
    return -EACCES;
  }
  if (value_regno >= 0 && reg_type_is_pointer(state->regs[value_regno].type)) {
    if (size != 8) {
      verbose("invalid size of register spill\n");
      return -EACCES;
    }
    slot->spilled = state->regs[value_regno];
    slot->spilled.live |= LIVE_WRITTEN;
    for (int i = 0; i < 8; i++) {
      if (slot->kind[i] == SLOT_MISC && !env->privileged) {
        // The slot held data and now holds a pointer: the store is
        // preceded by a zeroing store, so no speculatively reordered read
        // sees the old data as this pointer.
        int f = -8 * (spi + 1);
        int &zero = env->aux[insn_idx].zero_slot_off;
        // The record belongs to the instruction and not to the path, and 0 means none yet, since f
        // is -8 or lower. Two paths that reach different slots through one instruction are
        // refused, as just one offset can be kept.
        if (zero && zero != f) {
          verbose("insn %d cannot access two stack slots fp%d and fp%d", insn_idx, zero, f);
          return -EINVAL;
        }
        zero = f;
      }
      slot->kind[i] = SLOT_SPILL;
    }
    return 0;
  }
  // Once any byte is overwritten, the old pointer must not come back. After a partial store the
  // remaining SLOT_SPILL bytes make a later 8-byte load fail.
  slot->spilled = {};
  for (int i = 0; i < size; i++)
    kind_at(state, off + i) = SLOT_MISC;
  return 0;
}

// Returns what earlier stores left behind. A spilled pointer comes back as a full register copy,
// and only to an 8-byte load; otherwise each byte must be SLOT_MISC and the target becomes an
// unknown scalar. A value_regno of -1 runs the checks without changing a register. Testing the
// deepest byte against stack_bytes is enough, because the others have smaller indexes.
int check_stack_read(verifier_env *env, int off, int size, int value_regno) {
  verifier_state *state = env->state;
  int j = -off - 1;
  if (j >= state->stack_bytes) {
    verbose("invalid read from stack off %d+0 size %d\n", off, size);
    return -EACCES;
  }
  int spi = j / 8;
  verifier_slot *slot = &state->slots[spi];
  if (slot->kind[0] == SLOT_SPILL) {
    if (size != 8) {
      verbose("invalid size of register spill\n");
      return -EACCES;
    }
    // kind[0] still says spill after a narrow store to the slot's lower addresses, so the other
    // seven bytes must be checked before the saved register is used.
    for (int i = 1; i < 8; i++) {
      if (slot->kind[i] != SLOT_SPILL) {
        verbose("corrupted spill memory\n");
        return -EACCES;
      }
    }
    if (value_regno >= 0) {
      state->regs[value_regno] = slot->spilled;
      // The assignment replaced the target's live marks with those of the slot, so the write must
      // be noted again.
      state->regs[value_regno].live |= LIVE_WRITTEN;
    }
    mark_stack_slot_read(state, spi);
    return 0;
  }
  for (int i = 0; i < size; i++) {
    if (kind_at(state, off + i) != SLOT_MISC) {
      verbose("invalid read from stack off %d+%d size %d\n", off, i, size);
      return -EACCES;
    }
  }
  if (value_regno >= 0)
    mark_reg_unknown(state->regs, static_cast<u32>(value_regno));
  return 0;
}

// Leaves the decision to the program type's is_valid_access; a missing table or callback counts as
// refusal. An accepted access stores its ctx_size for this instruction, raises max_ctx_offset to
// its end if that is higher, and reports the type a load yields. With an analyzer set, the access
// passes as SCALAR and nothing is recorded.
int check_ctx_access(verifier_env *env, int insn_idx, int off, int size, int t, bpf_reg_type *reg_type) {
  ctx_access_info info = {SCALAR, 0};
  if (env->analyzer) {
    *reg_type = SCALAR;
    return 0;
  }
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  if (!ops || !ops->is_valid_access || !ops->is_valid_access(off, size, t, &info)) {
    verbose("invalid bpf_context access off=%d size=%d\n", off, size);
    return -EACCES;
  }
  env->aux[insn_idx].ctx_size = info.ctx_size;
  u32 end = static_cast<u32>(off + size);
  if (env->prog->aux->max_ctx_offset < end)
    env->prog->aux->max_ctx_offset = end;
  *reg_type = info.reg_type;
  return 0;
}

}  // namespace

// Both the fixed and the variable part of the offset must be zero. A program that adds 8 to the
// context pointer and loads at 0 is refused, while a load at 8 through the unchanged pointer goes
// on to check_ctx_access.
int check_ctx_reg(const verifier_reg *reg, u32 regno) {
  // The context conversion rewrites fixed offsets: the pointer must be
  // the one the program received.
  if (reg->off) {
    verbose("dereference of modified ctx ptr R%d off=%d disallowed\n", regno, reg->off);
    return -EACCES;
  }
  if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
    char tn[TNUM_STR_SIZE];
    tnum_strn(tn, sizeof(tn), reg->var_off);
    verbose("variable ctx access var_off=%s disallowed\n", tn);
    return -EACCES;
  }
  return 0;
}

// Here range is the number of bytes that find_good_pkt_pointers has proved present, counted from a
// base that includes the variable part, so only the sign of that part is tested. The caller must
// have added reg->off to off. With range 14, off 12 size 2 passes and size 4 is refused.
int check_packet_access(verifier_env *env, u32 regno, int off, int size) {
  const verifier_reg *reg = &env->state->regs[regno];
  if (reg->smin_value < 0) {
    verbose("R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
    return -EACCES;
  }
  if (off < 0 || size <= 0 || static_cast<s64>(off) + size > reg->range) {
    verbose("invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off, size, regno, reg->id, reg->off,
            reg->range);
    verbose("R%d offset is outside of the packet\n", regno);
    return -EACCES;
  }
  return 0;
}

// Checks alignment while off is still the instruction's own offset, then adds reg->off and lets
// the base type choose the bounds check. A successful read gives value_regno its new abstract
// value; -1 means that no register is involved, as for BPF_ST and BPF_XADD. Types without a case,
// such as a scalar or a lookup result not yet tested for null, are refused.
int check_mem_access(verifier_env *env, int insn_idx, u32 regno, int off, u8 size_code, int t, int value_regno,
                     bool strict_once) {
  verifier_reg *regs = env->state->regs;
  verifier_reg *reg = &regs[regno];
  int size = size_bytes(size_code);
  int err = check_ptr_alignment(env, reg, off, size, strict_once);
  if (err)
    return err;
  off += reg->off;

  switch (reg->type) {
  case PTR_TO_MAP_VALUE:
    if (t == ACCESS_WRITE && leaks(env, value_regno)) {
      verbose("R%d leaks addr into map\n", value_regno);
      return -EACCES;
    }
    err = check_map_access(env, regno, off, size);
    // The target may be the base register itself, so it is overwritten only after the bounds check
    // has used the pointer's range.
    if (!err && t == ACCESS_READ && value_regno >= 0)
      mark_reg_unknown(regs, static_cast<u32>(value_regno));
    break;
  case PTR_TO_CTX: {
    if (t == ACCESS_WRITE && leaks(env, value_regno)) {
      verbose("R%d leaks addr into ctx\n", value_regno);
      return -EACCES;
    }
    err = check_ctx_reg(reg, regno);
    if (err)
      return err;
    bpf_reg_type reg_type = SCALAR;
    err = check_ctx_access(env, insn_idx, off, size, t, &reg_type);
    if (!err && t == ACCESS_READ && value_regno >= 0) {
      if (reg_type == SCALAR) {
        mark_reg_unknown(regs, static_cast<u32>(value_regno));
      } else {
        // A context field may itself be a pointer. The fields cleared below make a packet pointer
        // start with range 0, so it cannot be dereferenced until a comparison extends it.
        mark_reg_known_zero(regs, static_cast<u32>(value_regno));
        regs[value_regno].type = reg_type;
      }
      regs[value_regno].id = 0;
      regs[value_regno].off = 0;
      regs[value_regno].range = 0;
    }
    break;
  }
  case PTR_TO_STACK:
    off += static_cast<int>(reg->var_off.value);
    err = check_stack_access(reg, off, size);
    if (err)
      return err;
    // Keeps the deepest offset reached by reads and writes on all paths: an access at -24 raises a
    // depth of 16 to 24.
    if (env->prog->aux->stack_depth < static_cast<u32>(-off))
      env->prog->aux->stack_depth = static_cast<u32>(-off);
    err = t == ACCESS_WRITE ? check_stack_write(env, off, size, value_regno, insn_idx)
                            : check_stack_read(env, off, size, value_regno);
    break;
  case PTR_TO_PACKET:
    if (t == ACCESS_WRITE) {
      if (!may_write_pkt_data(env->prog->type)) {
        verbose("cannot write into packet\n");
        return -EACCES;
      }
      env->direct_pkt_write = true;
      if (leaks(env, value_regno)) {
        verbose("R%d leaks addr into packet\n", value_regno);
        return -EACCES;
      }
    }
    err = check_packet_access(env, regno, off, size);
    if (!err && t == ACCESS_READ && value_regno >= 0)
      mark_reg_unknown(regs, static_cast<u32>(value_regno));
    break;
  default:
    verbose("R%d invalid mem access '%s'\n", regno, reg_type_str[reg->type]);
    return -EACCES;
  }

  // A narrow load clears the upper bits, so one byte leaves 0..255. Eight-byte loads must stay
  // out, because coerce_reg_to_size would shift by 64, and pointers loaded from the context keep
  // their value.
  if (!err && size < 8 && t == ACCESS_READ && value_regno >= 0 && regs[value_regno].type == SCALAR)
    coerce_reg_to_size(&regs[value_regno], size);
  return err;
}

// Checks a stack buffer passed to a helper: constant offset, range inside the frame, and
// initialized bytes unless meta asks for raw mode. A scalar known to be zero passes when the size
// is 0 and zero_size_allowed is set; a stack pointer with size 0 is refused regardless. At -16,
// size 16 passes, while size 20 would end at 4 and fails.
int check_stack_boundary(verifier_env *env, u32 regno, int access_size, bool zero_size_allowed, arg_meta *meta) {
  verifier_state *state = env->state;
  const verifier_reg *reg = &state->regs[regno];
  if (reg->type != PTR_TO_STACK) {
    if (zero_size_allowed && access_size == 0 && reg->type == SCALAR && tnum_equals_const(reg->var_off, 0))
      return 0;
    verbose("R%d type=%s expected=%s\n", regno, reg_type_str[reg->type], reg_type_str[PTR_TO_STACK]);
    return -EACCES;
  }
  if (!tnum_is_const(reg->var_off)) {
    char tn[TNUM_STR_SIZE];
    tnum_strn(tn, sizeof(tn), reg->var_off);
    verbose("invalid variable stack read R%d var_off=%s\n", regno, tn);
    return -EACCES;
  }
  s64 off = reg->off + static_cast<s64>(reg->var_off.value);
  // The offset is held in 64 bits, so a constant such as 1 << 32 fails these limits instead of
  // wrapping into the frame.
  if (off >= 0 || off < -MAX_BPF_STACK || off + access_size > 0 || access_size <= 0) {
    verbose("invalid stack type R%d off=%d access_size=%d\n", regno, static_cast<int>(off), access_size);
    return -EACCES;
  }
  if (env->prog->aux->stack_depth < static_cast<u32>(-off))
    env->prog->aux->stack_depth = static_cast<u32>(-off);
  if (meta && meta->raw_mode) {
    meta->access_regno = static_cast<int>(regno);
    meta->access_size = access_size;
    return 0;
  }
  for (int i = 0; i < access_size; i++) {
    int b = static_cast<int>(off) + i;
    // The depth test must come first, or kind_at would index past the slots. Spilled pointers are
    // refused too, as their bytes are SLOT_SPILL.
    if (-b - 1 >= state->stack_bytes || kind_at(state, b) != SLOT_MISC) {
      verbose("invalid indirect read from stack off %d+%d size %d\n", static_cast<int>(off), i, access_size);
      return -EACCES;
    }
  }
  return 0;
}

// A helper argument has no instruction offset, so reg->off is the whole fixed offset. Types other
// than packet and map value go to check_stack_boundary, which refuses all but stack pointers and
// the permitted null. For packet and map pointers a size of 0 fails whatever zero_size_allowed
// says.
int check_helper_mem_access(verifier_env *env, u32 regno, int access_size, bool zero_size_allowed, arg_meta *meta) {
  const verifier_reg *reg = &env->state->regs[regno];
  switch (reg->type) {
  case PTR_TO_PACKET:
    return check_packet_access(env, regno, reg->off, access_size);
  case PTR_TO_MAP_VALUE:
    return check_map_access(env, regno, reg->off, access_size);
  default:
    return check_stack_boundary(env, regno, access_size, zero_size_allowed, meta);
  }
}

// ---- The load and store classes ------------------------------------------------------

namespace {

// A context access is rewritten for one kind of object, so one instruction
// may not reach the context on one path and other memory on another.
int record_mem_type(verifier_env *env, int insn_idx, bpf_reg_type type) {
  // The record is kept across paths. Stack on one path and map value on another is accepted, and
  // the first type stays recorded.
  bpf_reg_type &prev = env->aux[insn_idx].mem_type;
  if (prev == NOT_INIT) {
    prev = type;
  } else if (prev != type && (prev == PTR_TO_CTX || type == PTR_TO_CTX)) {
    verbose("same insn cannot be used with different pointers\n");
    return -EINVAL;
  }
  return 0;
}

// The slot a stack add whose read passed lands in, when it holds a spilled
// pointer (the read took all 8 bytes of it then).
verifier_slot *xadd_spill_slot(verifier_env *env, const bpf_insn *insn) {
  verifier_state *state = env->state;
  const verifier_reg *reg = &state->regs[insn->dst_reg];
  // Repeats the sum made in check_mem_access, whose read has already proved it constant and within
  // the tracked slots, so the index needs no further test.
  int off = insn->off + reg->off + static_cast<int>(reg->var_off.value);
  verifier_slot *slot = &state->slots[(-off - 1) / 8];
  return slot->kind[0] == SLOT_SPILL ? slot : nullptr;
}

// An atomic add reads and writes, so its target is checked twice, with strict alignment. The read
// must come first: the write would mark bytes that were never stored as SLOT_MISC, and the read
// would then pass. Both calls get value_regno -1, so the leak test on the source register has to
// be made here.
int check_xadd(verifier_env *env, int insn_idx, const bpf_insn *insn) {
  if ((bpf_size(insn->code) != BPF_W && bpf_size(insn->code) != BPF_DW) || insn->imm != 0) {
    verbose("BPF_XADD uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_arg(env, insn->src_reg, OP_SRC);
  if (!err)
    err = check_reg_arg(env, insn->dst_reg, OP_SRC);
  if (err)
    return err;
  if (leaks(env, insn->src_reg)) {
    verbose("R%d leaks addr into mem\n", insn->src_reg);
    return -EACCES;
  }
  bpf_reg_type dst_type = env->state->regs[insn->dst_reg].type;
  if (dst_type == PTR_TO_CTX || dst_type == PTR_TO_PACKET) {
    verbose("BPF_XADD stores into R%d %s is not allowed\n", insn->dst_reg, dst_type == PTR_TO_CTX ? "context" : "packet");
    return -EACCES;
  }
  err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, bpf_size(insn->code), ACCESS_READ, -1, true);
  if (err)
    return err;
  // An add changes a spilled pointer without overwriting it whole: an
  // unprivileged program may not do that, and for any other the slot can
  // no longer be read, so the changed address never comes back, neither
  // as the pointer nor as a number.
  if (dst_type == PTR_TO_STACK) {
    if (verifier_slot *slot = xadd_spill_slot(env, insn)) {
      if (!env->privileged) {
        verbose("attempt to corrupt spilled pointer on stack\n");
        return -EACCES;
      }
      slot->spilled = {};
      memset(slot->kind, SLOT_INVALID, sizeof(slot->kind));
      return 0;
    }
  }
  return check_mem_access(env, insn_idx, insn->dst_reg, insn->off, bpf_size(insn->code), ACCESS_WRITE, -1, true);
}

// These loads take the context implicitly from R6 and leave their result in R0. The operand reads
// are checked before R0 to R5 are wiped, because the BPF_IND index may sit in one of those
// registers. The result is an unknown scalar whose bounds are not narrowed to the load size.
int check_ld_abs(verifier_env *env, const bpf_insn *insn) {
  u32 type = env->prog->type;
  if (type != PROG_SOCKET_FILTER && type != PROG_SCHED_CLS && type != PROG_SCHED_ACT) {
    verbose("BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
    return -EINVAL;
  }
  if (insn->dst_reg != BPF_REG_0 || insn->off != 0 || bpf_size(insn->code) == BPF_DW ||
      (bpf_mode(insn->code) == BPF_ABS && insn->src_reg != BPF_REG_0)) {
    verbose("BPF_LD_[ABS|IND] uses reserved fields\n");
    return -EINVAL;
  }
  verifier_reg *regs = env->state->regs;
  if (regs[BPF_REG_6].type != PTR_TO_CTX) {
    verbose("at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
    return -EINVAL;
  }
  int err = check_reg_arg(env, BPF_REG_6, OP_SRC);
  if (!err && bpf_mode(insn->code) == BPF_IND)
    err = check_reg_arg(env, insn->src_reg, OP_SRC);
  if (!err)
    err = check_ctx_reg(&regs[BPF_REG_6], BPF_REG_6);
  if (err)
    return err;
  // The loads call into the kernel, which may change R0 to R5.
  for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
    mark_reg_not_init(regs, i);
    (void)check_reg_arg(env, i, OP_DST_NO_MARK);
  }
  mark_reg_unknown(regs, BPF_REG_0);
  return 0;
}

// The constant spans two instructions, low half in insn[0] and high half in insn[1], so a second
// one must follow. A src_reg of 0 gives a known number, any other value a map pointer.
int check_ld_imm(verifier_env *env, const bpf_insn *insn) {
  if (bpf_size(insn->code) != BPF_DW) {
    verbose("invalid BPF_LD_IMM insn\n");
    return -EINVAL;
  }
  if (insn->off != 0) {
    verbose("BPF_LD_IMM64 uses reserved fields\n");
    return -EINVAL;
  }
  // OP_DST makes the register a SCALAR with off 0. The setters used below change neither field, so
  // this has to come first.
  int err = check_reg_arg(env, insn->dst_reg, OP_DST);
  if (err)
    return err;
  verifier_reg *regs = env->state->regs;
  // Each half passes through u32, since a negative imm would otherwise be sign-extended: halves -1
  // and 0 give 0xffffffff, not all ones.
  u64 imm = static_cast<u64>(static_cast<u32>(insn[0].imm)) | static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32;
  if (insn->src_reg == 0) {
    __mark_reg_known(&regs[insn->dst_reg], imm);
    return 0;
  }
  // The map pass left the map's address in both halves.
  mark_reg_known_zero(regs, insn->dst_reg);
  regs[insn->dst_reg].type = CONST_PTR_TO_MAP;
  regs[insn->dst_reg].map_ptr = reinterpret_cast<bpf_map *>(static_cast<uintptr_t>(imm));
  return 0;
}

}  // namespace

// Checks that the operands are readable, then the access itself, and records the base type once
// the access has passed. BPF_XADD and BPF_ST record nothing, because both refuse a context pointer
// outright.
int check_load_store(verifier_env *env, int insn_idx, const bpf_insn *insn) {
  verifier_reg *regs = env->state->regs;
  int err;
  switch (bpf_class(insn->code)) {
  case BPF_LDX: {
    err = check_reg_arg(env, insn->src_reg, OP_SRC);
    // The target is not marked unknown yet: when a load overwrites its own base register, that
    // would destroy the pointer before it is checked.
    if (!err)
      err = check_reg_arg(env, insn->dst_reg, OP_DST_NO_MARK);
    if (err)
      return err;
    // Saved now, because the load may replace this very register.
    bpf_reg_type src_type = regs[insn->src_reg].type;
    err = check_mem_access(env, insn_idx, insn->src_reg, insn->off, bpf_size(insn->code), ACCESS_READ, insn->dst_reg,
                           false);
    if (err)
      return err;
    return record_mem_type(env, insn_idx, src_type);
  }
  case BPF_STX: {
    if (bpf_mode(insn->code) == BPF_XADD)
      return check_xadd(env, insn_idx, insn);
    err = check_reg_arg(env, insn->src_reg, OP_SRC);
    if (!err)
      err = check_reg_arg(env, insn->dst_reg, OP_SRC);
    if (err)
      return err;
    bpf_reg_type dst_type = regs[insn->dst_reg].type;
    err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, bpf_size(insn->code), ACCESS_WRITE, insn->src_reg,
                           false);
    if (err)
      return err;
    return record_mem_type(env, insn_idx, dst_type);
  }
  case BPF_ST:
    if (bpf_mode(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
      verbose("BPF_ST uses reserved fields\n");
      return -EINVAL;
    }
    err = check_reg_arg(env, insn->dst_reg, OP_SRC);
    if (err)
      return err;
    if (regs[insn->dst_reg].type == PTR_TO_CTX) {
      verbose("BPF_ST stores into R%d context is not allowed\n", insn->dst_reg);
      return -EACCES;
    }
    return check_mem_access(env, insn_idx, insn->dst_reg, insn->off, bpf_size(insn->code), ACCESS_WRITE, -1, false);
  default:  // BPF_LD
    switch (bpf_mode(insn->code)) {
    case BPF_ABS:
    case BPF_IND:
      return check_ld_abs(env, insn);
    case BPF_IMM:
      return check_ld_imm(env, insn);
    default:
      verbose("invalid BPF_LD mode\n");
      return -EINVAL;
    }
  }
}

}  // namespace zavik
