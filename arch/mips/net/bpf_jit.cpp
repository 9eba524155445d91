// The classic filter compiler: a checked classic socket filter translated
// straight into MIPS32 code when net.core.bpf_jit_enable is set. It is all or
// nothing: a filter with an instruction it does not translate, or one whose
// image cannot be allocated, is left to the conversion and the interpreter.
//
// Generated code is entered as a run routine (a0 = packet buffer) and keeps
// A in s3, X in s4 (t8 when no packet-load call lies between a write of X
// and a read of it), the scratch memory base in s6, and for packet loads the
// linear length in s0 and data in s1. The packet buffer stays in a0: the
// load routines give it back. Only the saved registers a program uses are
// saved, and a frame is made only when something needs one.
#include "bpf_jit.h"

#include <asm/cacheflush.h>
#include <asm/thread_info.h>
#include <zavik/bpf.h>
#include <zavik/filter.h>
#include <zavik/kernel.h>
#include <zavik/moduleloader.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// net.core.bpf_jit_enable: 0 off, 1 on, 2 on with the image printed.
int bpf_jit_enable;

int bpf_jit_copy_bits(const skbuff *skb, int offset, void *to, int len) { return skb_copy_bits(skb, offset, to, len); }
void *bpf_jit_load_pointer_neg(const skbuff *skb, int k, unsigned int size) {
  return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

namespace {

// Processor registers.
enum : u32 {
  R_ZERO = 0, R_V0 = 2, R_A0 = 4, R_A1 = 5,
  R_T4 = 12, R_T5 = 13, R_T6 = 14, R_T7 = 15,
  R_S0 = 16, R_S1 = 17, R_S2 = 18, R_S3 = 19, R_S4 = 20, R_S5 = 21, R_S6 = 22, R_S7 = 23,
  R_T8 = 24, R_GP = 28, R_SP = 29, R_RA = 31,
};
constexpr u32 R_A = R_S3, R_MEM = R_S6;
constexpr u32 R_HEADLEN = R_S0, R_DATA = R_S1;

// The flag word: a call is made (ra saved), and which of s0 .. s7 are used.
constexpr u32 SEEN_CALL = 1u << 16;
constexpr u32 SEEN_SREG_SHIFT = 17;
constexpr u32 sreg_seen(u32 r) { return 1u << (SEEN_SREG_SHIFT + r - R_S0); }
constexpr u32 SEEN_A = sreg_seen(R_A), SEEN_X = sreg_seen(R_S4);
constexpr u32 SEEN_MEM = sreg_seen(R_MEM);
constexpr u32 SEEN_DATA = sreg_seen(R_HEADLEN) | sreg_seen(R_DATA);
// The packet buffer is read (it needs no register of its own).
constexpr u32 SEEN_SKB = 1u << 26;
// A frame word keeps A across the header-length load (its byte lands in s3).
constexpr u32 SEEN_SAVE_A = 1u << 25;

// Branches reach -131072 .. +131068 bytes from their delay slot; classic
// jumps only go forward, so an image of at most 128 KiB keeps every one in
// range.
constexpr u32 MAX_IMAGE_BYTES = 128 * 1024;

// ---- Instruction words ----------------------------------------------------------------

constexpr u32 op_i(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff); }
constexpr u32 op_r(u32 rs, u32 rt, u32 rd, u32 sa, u32 fn) { return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn; }

enum : u32 {
  OP_BEQ = 0x04, OP_BNE = 0x05, OP_ADDIU = 0x09, OP_SLTIU = 0x0b, OP_ANDI = 0x0c, OP_ORI = 0x0d,
  OP_XORI = 0x0e, OP_LUI = 0x0f, OP_SPECIAL2 = 0x1c, OP_LBU = 0x24, OP_LHU = 0x25, OP_LW = 0x23, OP_SW = 0x2b,
};
enum : u32 {
  FN_SLL = 0x00, FN_SRL = 0x02, FN_SLLV = 0x04, FN_SRLV = 0x06, FN_JR = 0x08, FN_JALR = 0x09, FN_MFHI = 0x10,
  FN_MFLO = 0x12, FN_DIVU = 0x1b, FN_ADDU = 0x21, FN_SUBU = 0x23, FN_AND = 0x24, FN_OR = 0x25, FN_XOR = 0x26,
  FN_SLTU = 0x2b, FN_MUL = 0x02,
};

bool fits_simm16(u32 k) { return static_cast<s32>(k) >= -32768 && static_cast<s32>(k) <= 32767; }

struct jit_ctx {
  const sock_filter *insns;
  u32 len;
  u32 prologue_bytes;
  u32 idx;          // next instruction word
  u32 flags;
  u32 *offsets;     // body byte offset of each classic instruction, then the end
  u32 *target;      // NULL while sizing
  bool failed;      // a branch out of range or a size that changed between passes
  u32 rx;           // X's register: s4, or t8 when no call separates its writes and reads
  bool x_live_in;   // X is read before it is written on some path: it starts at 0
};

void emit(jit_ctx *ctx, u32 word) {
  if (ctx->target)
    ctx->target[ctx->idx] = word;
  ctx->idx++;
}

void emit_nop(jit_ctx *ctx) { emit(ctx, 0); }
void emit_addiu(jit_ctx *ctx, u32 rt, u32 rs, u32 imm) { emit(ctx, op_i(OP_ADDIU, rs, rt, imm)); }
void emit_alu3(jit_ctx *ctx, u32 fn, u32 rd, u32 rs, u32 rt) { emit(ctx, op_r(rs, rt, rd, 0, fn)); }
void emit_move(jit_ctx *ctx, u32 rd, u32 rs) { emit_alu3(ctx, FN_ADDU, rd, rs, R_ZERO); }
void emit_shift(jit_ctx *ctx, u32 fn, u32 rd, u32 rt, u32 sa) { emit(ctx, op_r(0, rt, rd, sa, fn)); }
void emit_shiftv(jit_ctx *ctx, u32 fn, u32 rd, u32 rt, u32 rs) { emit(ctx, op_r(rs, rt, rd, 0, fn)); }
void emit_mem(jit_ctx *ctx, u32 op, u32 rt, u32 base, u32 off) { emit(ctx, op_i(op, base, rt, off)); }

// A 32-bit constant: one addiu when it fits, else lui into t6 and ori.
void emit_load_imm(jit_ctx *ctx, u32 reg, u32 k) {
  if (fits_simm16(k)) {
    emit_addiu(ctx, reg, R_ZERO, k);
  } else {
    emit(ctx, op_i(OP_LUI, 0, R_T6, k >> 16));
    emit(ctx, op_i(OP_ORI, R_T6, reg, k & 0xffff));
  }
}

// A register holding k: zero for 0, else reg loaded with it.
u32 const_reg(jit_ctx *ctx, u32 reg, u32 k) {
  if (!k)
    return R_ZERO;
  emit_load_imm(ctx, reg, k);
  return reg;
}

// The image byte position of classic instruction t (len: the epilogue).
u32 insn_pos(const jit_ctx *ctx, u32 t) { return ctx->prologue_bytes + ctx->offsets[t]; }

// A conditional branch (op beq or bne) to classic instruction t, then the
// delay slot's word.
void emit_branch(jit_ctx *ctx, u32 op, u32 rs, u32 rt, u32 t, u32 delay = 0) {
  if (ctx->target) {
    s32 disp = static_cast<s32>(insn_pos(ctx, t)) - static_cast<s32>((ctx->idx + 1) * 4);
    if (disp < -131072 || disp > 131068)
      ctx->failed = true;
    emit(ctx, op_i(op, rs, rt, static_cast<u32>(disp >> 2)));
  } else {
    emit(ctx, 0);
  }
  emit(ctx, delay);
}

void emit_b(jit_ctx *ctx, u32 t, u32 delay = 0) { emit_branch(ctx, OP_BEQ, R_ZERO, R_ZERO, t, delay); }

// The two-way jump of a condition: cond (beq or bne over rs, rt) taken goes
// to jt, else to jf; a side that is the next instruction needs no branch.
void emit_cond(jit_ctx *ctx, u32 i, u32 cond, u32 rs, u32 rt, u32 jt, u32 jf) {
  u32 next = i + 1;
  if (jt == next && jf == next)
    return;
  if (jt == next) {
    emit_branch(ctx, cond == OP_BEQ ? OP_BNE : OP_BEQ, rs, rt, jf);
    return;
  }
  emit_branch(ctx, cond, rs, rt, jt);
  if (jf != next)
    emit_b(ctx, jf);
}

// ---- Frame -------------------------------------------------------------------------

u32 sregs_used(u32 flags) { return static_cast<u32>(__builtin_popcount((flags >> SEEN_SREG_SHIFT) & 0xff)); }

// The flag word as the frame sees it: s4 is saved only when X lives there.
u32 frame_flags(const jit_ctx *ctx) { return ctx->rx == R_S4 ? ctx->flags : ctx->flags & ~SEEN_X; }

// The words below the scratch memory: saved s-registers, ra, A's save slot.
u32 save_area(u32 flags) {
  return 4 * sregs_used(flags) + ((flags & SEEN_CALL) ? 4 : 0) + ((flags & SEEN_SAVE_A) ? 4 : 0);
}
u32 save_a_offset(u32 flags) { return save_area(flags) - 4; }
u32 scratch_offset(u32 flags) { return round_up(save_area(flags), 8u); }
u32 frame_size(u32 flags) {
  return (flags & SEEN_MEM) ? scratch_offset(flags) + 4 * BPF_MEMWORDS : round_up(save_area(flags), 8u);
}

// Saves or reloads the used s-registers and ra from the bottom of the frame.
void save_restore(jit_ctx *ctx, u32 op) {
  u32 off = 0;
  u32 flags = frame_flags(ctx);
  for (u32 r = R_S0; r <= R_S7; r++) {
    if (flags & sreg_seen(r)) {
      emit_mem(ctx, op, r, R_SP, off);
      off += 4;
    }
  }
  if (ctx->flags & SEEN_CALL)
    emit_mem(ctx, op, R_RA, R_SP, off);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr u32 SKB_LEN = __builtin_offsetof(skbuff, len);
constexpr u32 SKB_DATA_LEN = __builtin_offsetof(skbuff, data_len);
constexpr u32 SKB_DATA = __builtin_offsetof(skbuff, data);
constexpr u32 SKB_PROTOCOL = __builtin_offsetof(skbuff, protocol);
constexpr u32 SKB_DEV = __builtin_offsetof(skbuff, dev);
constexpr u32 SKB_MARK = __builtin_offsetof(skbuff, mark);
constexpr u32 SKB_QUEUE = __builtin_offsetof(skbuff, queue_mapping);
constexpr u32 SKB_HASH = __builtin_offsetof(skbuff, hash);
constexpr u32 SKB_VLAN_TCI = __builtin_offsetof(skbuff, vlan_tci);
// The packet type is three bits (3 .. 5) of the flag word's least
// significant byte, the word's last byte on this big-endian system.
constexpr u32 SKB_PKT_TYPE_BYTE = __builtin_offsetof(skbuff, headers_start) + 3;
constexpr u32 PKT_TYPE_SHIFT = 3;
constexpr u32 DEV_IFINDEX = __builtin_offsetof(net_device, ifindex);
constexpr u32 DEV_TYPE = __builtin_offsetof(net_device, type);
#pragma GCC diagnostic pop

bool is_abs_load(u16 code) {
  return code == (BPF_LD | BPF_W | BPF_ABS) || code == (BPF_LD | BPF_H | BPF_ABS) || code == (BPF_LD | BPF_B | BPF_ABS);
}

void build_prologue(jit_ctx *ctx) {
  u32 frame = frame_size(frame_flags(ctx));
  if (frame)
    emit_addiu(ctx, R_SP, R_SP, static_cast<u32>(-static_cast<s32>(frame)));
  save_restore(ctx, OP_SW);
  if (ctx->flags & SEEN_MEM)
    emit_addiu(ctx, R_MEM, R_SP, scratch_offset(ctx->flags));
  if (ctx->flags & SEEN_DATA) {
    emit_mem(ctx, OP_LW, R_T6, R_A0, SKB_LEN);
    emit_mem(ctx, OP_LW, R_T7, R_A0, SKB_DATA_LEN);
    emit_mem(ctx, OP_LW, R_DATA, R_A0, SKB_DATA);
    emit_alu3(ctx, FN_SUBU, R_HEADLEN, R_T6, R_T7);
  }
  if (ctx->x_live_in)
    emit_move(ctx, ctx->rx, R_ZERO);
  if (ctx->flags & SEEN_A) {
    // The first instruction may set A itself.
    const sock_filter &first = ctx->insns[0];
    bool sets_a = first.code == (BPF_RET | BPF_K) || first.code == (BPF_LD | BPF_W | BPF_LEN) ||
                  (is_abs_load(first.code) && first.k != SKF_AD_OFF + SKF_AD_ALU_XOR_X);
    if (!sets_a)
      emit_move(ctx, R_A, R_ZERO);
  }
}

void build_epilogue(jit_ctx *ctx) {
  u32 frame = frame_size(frame_flags(ctx));
  save_restore(ctx, OP_LW);
  emit(ctx, op_r(R_RA, 0, 0, 0, FN_JR));
  if (frame)
    emit_addiu(ctx, R_SP, R_SP, frame);
  else
    emit_nop(ctx);
}

// A packet load through one of the routines: a1 = offset (already set),
// a0 = packet buffer (kept there throughout); a failure returns 0.
void emit_load_call(jit_ctx *ctx, void (*helper)()) {
  ctx->flags |= SEEN_CALL | SEEN_A | SEEN_SKB | SEEN_DATA;
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(helper));
  emit(ctx, op_i(OP_LUI, 0, R_T4, addr >> 16));
  emit(ctx, op_i(OP_ORI, R_T4, R_T4, addr & 0xffff));
  emit(ctx, op_r(R_T4, 0, R_RA, 0, FN_JALR));
  emit_nop(ctx);
  // v0 is 0 after the delay slot either way: the result of a failed load.
  emit_branch(ctx, OP_BNE, R_V0, R_ZERO, ctx->len, op_r(R_ZERO, R_ZERO, R_V0, 0, FN_ADDU));
}

void (*const load_any[3])() = {sk_load_word, sk_load_half, sk_load_byte};
void (*const load_positive[3])() = {sk_load_word_positive, sk_load_half_positive, sk_load_byte_positive};
void (*const load_negative[3])() = {sk_load_word_negative, sk_load_half_negative, sk_load_byte_negative};

// reg = src + k (t6, t7 for a large k).
void emit_add_k(jit_ctx *ctx, u32 reg, u32 src, u32 k) {
  if (fits_simm16(k)) {
    emit_addiu(ctx, reg, src, k);
  } else {
    emit_load_imm(ctx, R_T7, k);
    emit_alu3(ctx, FN_ADDU, reg, src, R_T7);
  }
}

// A branch within the current instruction's code: words to skip after the
// delay slot.
void emit_skip(jit_ctx *ctx, u32 op, u32 rs, u32 rt, u32 words, u32 delay) {
  emit(ctx, op_i(op, rs, rt, words + 1));  // counted from the delay slot
  emit(ctx, delay);
}

// The big-endian bytes at base + k into A, any alignment. A half is the top
// of the word read there, so its in-place read needs 4 linear bytes.
void emit_read(jit_ctx *ctx, u32 base, u32 k, u32 s) {
  if (s == 2) {
    emit_mem(ctx, OP_LBU, R_A, base, k);
    return;
  }
  emit_mem(ctx, 0x22 /* lwl */, R_A, base, k);
  emit_mem(ctx, 0x26 /* lwr */, R_A, base, k + 3);
  if (s == 1)
    emit_shift(ctx, FN_SRL, R_A, R_A, 16);
}
constexpr u32 read_words[3] = {2, 3, 1};
constexpr u32 read_bytes[3] = {4, 4, 1};

// An absolute load with a small k: read in place when the bytes read lie in
// the linear part, else through the routine's positive entry.
//   sltiu t4, s0, k + bytes read; beq t4, zero, fast; a1 = k
//   call (6 words); b next; nop
//   fast: read
void emit_abs_load_inline(jit_ctx *ctx, u32 k, u32 s) {
  emit(ctx, op_i(OP_SLTIU, R_HEADLEN, R_T4, k + read_bytes[s]));
  emit_skip(ctx, OP_BEQ, R_T4, R_ZERO, 8, op_i(OP_ADDIU, R_ZERO, R_A1, k));
  u32 start = ctx->idx;
  emit_load_call(ctx, load_positive[s]);
  emit_skip(ctx, OP_BEQ, R_ZERO, R_ZERO, read_words[s], 0);
  if (ctx->idx - start != 8)
    ctx->failed = true;
  emit_read(ctx, R_DATA, k, s);
}

// An indirect load: read in place when 0 <= X + k <= s0 - bytes read, else
// through the any-offset entry.
//   a1 = X + k; t5 = s0 - bytes read; t4 = (t5 < a1) | (a1 < 0)
//   beq t4, zero, fast; t6 = s1 + a1
//   call (6 words); b next; nop
//   fast: read at t6
void emit_ind_load(jit_ctx *ctx, u32 k, u32 s) {
  emit_add_k(ctx, R_A1, ctx->rx, k);
  emit_addiu(ctx, R_T5, R_HEADLEN, 0u - read_bytes[s]);
  emit_alu3(ctx, 0x2a /* slt */, R_T4, R_T5, R_A1);
  emit_shift(ctx, FN_SRL, R_T6, R_A1, 31);
  emit_alu3(ctx, FN_OR, R_T4, R_T4, R_T6);
  emit_skip(ctx, OP_BEQ, R_T4, R_ZERO, 8, op_r(R_DATA, R_A1, R_T6, 0, FN_ADDU));
  u32 start = ctx->idx;
  emit_load_call(ctx, load_any[s]);
  emit_skip(ctx, OP_BEQ, R_ZERO, R_ZERO, read_words[s], 0);
  if (ctx->idx - start != 8)
    ctx->failed = true;
  emit_read(ctx, R_T6, 0, s);
}

// The header length X = 4 * (P[k] & 0xf) with a small k, A kept.
//   sltiu t4, s0, k + 1; beq t4, zero, fast; a1 = k
//   slow: save A, call, t4 = byte, reload A, b next with X set in the slot
//   fast: lbu t4, k(s1); X = (t4 & 0xf) << 2
void emit_msh_inline(jit_ctx *ctx, u32 k) {
  emit(ctx, op_i(OP_SLTIU, R_HEADLEN, R_T4, k + 1));
  emit_skip(ctx, OP_BEQ, R_T4, R_ZERO, 11, op_i(OP_ADDIU, R_ZERO, R_A1, k));
  u32 start = ctx->idx;
  emit_mem(ctx, OP_SW, R_A, R_SP, save_a_offset(frame_flags(ctx)));
  emit_load_call(ctx, sk_load_byte_positive);
  emit(ctx, op_i(OP_ANDI, R_A, R_T4, 0xf));
  emit_mem(ctx, OP_LW, R_A, R_SP, save_a_offset(frame_flags(ctx)));
  emit_skip(ctx, OP_BEQ, R_ZERO, R_ZERO, 3, op_r(0, R_T4, ctx->rx, 2, FN_SLL));
  if (ctx->idx - start != 11)
    ctx->failed = true;
  emit_mem(ctx, OP_LBU, R_T4, R_DATA, k);
  emit(ctx, op_i(OP_ANDI, R_T4, R_T4, 0xf));
  emit_shift(ctx, FN_SLL, ctx->rx, R_T4, 2);
}

// Size index of a load: word 0, half 1, byte 2.
u32 size_index(u16 code) { return bpf_size(static_cast<u8>(code)) == BPF_W ? 0 : bpf_size(static_cast<u8>(code)) == BPF_H ? 1 : 2; }

// An ancillary load into A; false for the numbers left to the interpreter.
bool emit_ancillary(jit_ctx *ctx, u32 n) {
  ctx->flags |= SEEN_A | SEEN_SKB;
  switch (n) {
    case SKF_AD_PROTOCOL:
      emit_mem(ctx, OP_LHU, R_A, R_A0, SKB_PROTOCOL);
      return true;
    case SKF_AD_PKTTYPE:
      emit_mem(ctx, OP_LBU, R_A, R_A0, SKB_PKT_TYPE_BYTE);
      emit(ctx, op_i(OP_ANDI, R_A, R_A, 7u << PKT_TYPE_SHIFT));
      emit_shift(ctx, FN_SRL, R_A, R_A, PKT_TYPE_SHIFT);
      return true;
    case SKF_AD_IFINDEX:
    case SKF_AD_HATYPE:
      emit_mem(ctx, OP_LW, R_T4, R_A0, SKB_DEV);
      emit_branch(ctx, OP_BEQ, R_T4, R_ZERO, ctx->len, op_r(R_ZERO, R_ZERO, R_V0, 0, FN_ADDU));
      if (n == SKF_AD_IFINDEX)
        emit_mem(ctx, OP_LW, R_A, R_T4, DEV_IFINDEX);
      else
        emit_mem(ctx, OP_LHU, R_A, R_T4, DEV_TYPE);
      return true;
    case SKF_AD_MARK:
      emit_mem(ctx, OP_LW, R_A, R_A0, SKB_MARK);
      return true;
    case SKF_AD_QUEUE:
      emit_mem(ctx, OP_LHU, R_A, R_A0, SKB_QUEUE);
      return true;
    case SKF_AD_RXHASH:
      emit_mem(ctx, OP_LW, R_A, R_A0, SKB_HASH);
      return true;
    case SKF_AD_CPU:
      emit_mem(ctx, OP_LW, R_A, R_GP, TI_CPU);
      return true;
    case SKF_AD_ALU_XOR_X:
      ctx->flags |= SEEN_X;
      emit_alu3(ctx, FN_XOR, R_A, R_A, ctx->rx);
      return true;
    case SKF_AD_VLAN_TAG:
      emit_mem(ctx, OP_LHU, R_A, R_A0, SKB_VLAN_TCI);
      emit(ctx, op_i(OP_ANDI, R_A, R_A, 0xefff));
      return true;
    case SKF_AD_VLAN_TAG_PRESENT:
      emit_mem(ctx, OP_LHU, R_A, R_A0, SKB_VLAN_TCI);
      emit(ctx, op_i(OP_ANDI, R_A, R_A, 0x1000));
      emit_alu3(ctx, FN_SLTU, R_A, R_ZERO, R_A);
      return true;
    default:
      return false;
  }
}

// A op= k for the logical operations: the immediate form below 0x10000.
void emit_logic_k(jit_ctx *ctx, u32 op_imm, u32 fn, u32 k) {
  if (k <= 0xffff) {
    emit(ctx, op_i(op_imm, R_A, R_A, k));
  } else {
    emit_load_imm(ctx, R_T7, k);
    emit_alu3(ctx, fn, R_A, R_A, R_T7);
  }
}


// The body: false when an instruction is not translated.
bool build_body(jit_ctx *ctx) {
  for (u32 i = 0; i < ctx->len; i++) {
    const sock_filter &f = ctx->insns[i];
    u32 k = f.k;
    if (ctx->target) {
      if (ctx->offsets[i] != ctx->idx * 4 - ctx->prologue_bytes)
        return false;
    } else {
      ctx->offsets[i] = ctx->idx * 4;
    }
    switch (f.code) {
      case BPF_LD | BPF_IMM:
        ctx->flags |= SEEN_A;
        emit_load_imm(ctx, R_A, k);
        break;
      case BPF_LDX | BPF_IMM:
        ctx->flags |= SEEN_X;
        emit_load_imm(ctx, ctx->rx, k);
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        ctx->flags |= SEEN_MEM | (bpf_class(static_cast<u8>(f.code)) == BPF_LD ? SEEN_A : SEEN_X);
        emit_mem(ctx, OP_LW, bpf_class(static_cast<u8>(f.code)) == BPF_LD ? R_A : ctx->rx, R_MEM, 4 * k);
        break;
      case BPF_ST:
      case BPF_STX:
        ctx->flags |= SEEN_MEM | (f.code == BPF_ST ? SEEN_A : SEEN_X);
        emit_mem(ctx, OP_SW, f.code == BPF_ST ? R_A : ctx->rx, R_MEM, 4 * k);
        break;
      case BPF_LD | BPF_W | BPF_LEN:
      case BPF_LDX | BPF_W | BPF_LEN:
        ctx->flags |= SEEN_SKB | (f.code == (BPF_LD | BPF_W | BPF_LEN) ? SEEN_A : SEEN_X);
        emit_mem(ctx, OP_LW, f.code == (BPF_LD | BPF_W | BPF_LEN) ? R_A : ctx->rx, R_A0, SKB_LEN);
        break;
      case BPF_LD | BPF_W | BPF_ABS:
      case BPF_LD | BPF_H | BPF_ABS:
      case BPF_LD | BPF_B | BPF_ABS: {
        if (k >= SKF_AD_OFF) {
          if (!emit_ancillary(ctx, k - SKF_AD_OFF))
            return false;
          break;
        }
        u32 s = size_index(f.code);
        s32 off = static_cast<s32>(k);
        if (off >= 0 && k + read_bytes[s] <= 0x7fff) {
          emit_abs_load_inline(ctx, k, s);
          break;
        }
        emit_load_imm(ctx, R_A1, k);
        emit_load_call(ctx, off >= 0 ? load_positive[s] : off >= -0x200000 ? load_negative[s] : load_any[s]);
        break;
      }
      case BPF_LD | BPF_W | BPF_IND:
      case BPF_LD | BPF_H | BPF_IND:
      case BPF_LD | BPF_B | BPF_IND:
        ctx->flags |= SEEN_X;
        emit_ind_load(ctx, k, size_index(f.code));
        break;
      case BPF_LDX | BPF_B | BPF_MSH:
        // Through the routine the byte arrives in A's register: A waits in
        // the frame meanwhile.
        ctx->flags |= SEEN_SAVE_A | SEEN_X | SEEN_A;
        if (k < 0x7fff) {
          emit_msh_inline(ctx, k);
          break;
        }
        emit_mem(ctx, OP_SW, R_A, R_SP, save_a_offset(frame_flags(ctx)));
        emit_load_imm(ctx, R_A1, k);
        emit_load_call(ctx, sk_load_byte);
        emit(ctx, op_i(OP_ANDI, R_A, R_T4, 0xf));
        emit_shift(ctx, FN_SLL, ctx->rx, R_T4, 2);
        emit_mem(ctx, OP_LW, R_A, R_SP, save_a_offset(frame_flags(ctx)));
        break;
      case BPF_ALU | BPF_ADD | BPF_K:
        ctx->flags |= SEEN_A;
        emit_add_k(ctx, R_A, R_A, k);
        break;
      case BPF_ALU | BPF_SUB | BPF_K:
        ctx->flags |= SEEN_A;
        if (fits_simm16(0u - k)) {
          emit_addiu(ctx, R_A, R_A, 0u - k);
        } else {
          emit_load_imm(ctx, R_T7, k);
          emit_alu3(ctx, FN_SUBU, R_A, R_A, R_T7);
        }
        break;
      case BPF_ALU | BPF_MUL | BPF_K:
        ctx->flags |= SEEN_A;
        emit(ctx, op_r(R_A, const_reg(ctx, R_T4, k), R_A, 0, FN_MUL) | OP_SPECIAL2 << 26);
        break;
      case BPF_ALU | BPF_DIV | BPF_K:
        ctx->flags |= SEEN_A;
        if (k == 1)
          break;
        if (!(k & (k - 1))) {
          emit_shift(ctx, FN_SRL, R_A, R_A, static_cast<u32>(__builtin_ctz(k)));
          break;
        }
        emit(ctx, op_r(R_A, const_reg(ctx, R_T4, k), 0, 0, FN_DIVU));
        emit(ctx, op_r(0, 0, R_A, 0, FN_MFLO));
        break;
      case BPF_ALU | BPF_MOD | BPF_K:
        ctx->flags |= SEEN_A;
        if (k == 1) {
          emit_move(ctx, R_A, R_ZERO);
          break;
        }
        emit(ctx, op_r(R_A, const_reg(ctx, R_T4, k), 0, 0, FN_DIVU));
        emit(ctx, op_r(0, 0, R_A, 0, FN_MFHI));
        break;
      case BPF_ALU | BPF_DIV | BPF_X:
      case BPF_ALU | BPF_MOD | BPF_X:
        // A zero divisor ends the filter with 0.
        ctx->flags |= SEEN_A | SEEN_X;
        emit_branch(ctx, OP_BEQ, ctx->rx, R_ZERO, ctx->len, op_r(R_ZERO, R_ZERO, R_V0, 0, FN_ADDU));
        emit(ctx, op_r(R_A, ctx->rx, 0, 0, FN_DIVU));
        emit(ctx, op_r(0, 0, R_A, 0, bpf_op(static_cast<u8>(f.code)) == BPF_DIV ? FN_MFLO : FN_MFHI));
        break;
      case BPF_ALU | BPF_ADD | BPF_X:
      case BPF_ALU | BPF_SUB | BPF_X:
      case BPF_ALU | BPF_MUL | BPF_X:
      case BPF_ALU | BPF_OR | BPF_X:
      case BPF_ALU | BPF_AND | BPF_X:
      case BPF_ALU | BPF_XOR | BPF_X: {
        ctx->flags |= SEEN_A | SEEN_X;
        u8 op = bpf_op(static_cast<u8>(f.code));
        if (op == BPF_MUL) {
          emit(ctx, op_r(R_A, ctx->rx, R_A, 0, FN_MUL) | OP_SPECIAL2 << 26);
          break;
        }
        u32 fn = op == BPF_ADD ? FN_ADDU : op == BPF_SUB ? FN_SUBU : op == BPF_OR ? FN_OR : op == BPF_AND ? FN_AND : FN_XOR;
        emit_alu3(ctx, fn, R_A, R_A, ctx->rx);
        break;
      }
      case BPF_ALU | BPF_OR | BPF_K:
        ctx->flags |= SEEN_A;
        emit_logic_k(ctx, OP_ORI, FN_OR, k);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        ctx->flags |= SEEN_A;
        emit_logic_k(ctx, OP_ANDI, FN_AND, k);
        break;
      case BPF_ALU | BPF_XOR | BPF_K:
        ctx->flags |= SEEN_A;
        emit_logic_k(ctx, OP_XORI, FN_XOR, k);
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
      case BPF_ALU | BPF_RSH | BPF_K:
        ctx->flags |= SEEN_A;
        emit_shift(ctx, bpf_op(static_cast<u8>(f.code)) == BPF_LSH ? FN_SLL : FN_SRL, R_A, R_A, k & 31);
        break;
      case BPF_ALU | BPF_LSH | BPF_X:
      case BPF_ALU | BPF_RSH | BPF_X:
        ctx->flags |= SEEN_A | SEEN_X;
        emit_shiftv(ctx, bpf_op(static_cast<u8>(f.code)) == BPF_LSH ? FN_SLLV : FN_SRLV, R_A, R_A, ctx->rx);
        break;
      case BPF_ALU | BPF_NEG:
        ctx->flags |= SEEN_A;
        emit_alu3(ctx, FN_SUBU, R_A, R_ZERO, R_A);
        break;
      case BPF_MISC | BPF_TAX:
        ctx->flags |= SEEN_A | SEEN_X;
        emit_move(ctx, ctx->rx, R_A);
        break;
      case BPF_MISC | BPF_TXA:
        ctx->flags |= SEEN_A | SEEN_X;
        emit_move(ctx, R_A, ctx->rx);
        break;
      case BPF_JMP | BPF_JA:
        if (k)
          emit_b(ctx, i + 1 + k);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JEQ | BPF_X: {
        ctx->flags |= SEEN_A;
        u32 r = ctx->rx;
        if (bpf_src(static_cast<u8>(f.code)) == BPF_X)
          ctx->flags |= SEEN_X;
        else if (f.jt || f.jf)
          r = const_reg(ctx, R_T4, k);
        emit_cond(ctx, i, OP_BEQ, R_A, r, i + 1 + f.jt, i + 1 + f.jf);
        break;
      }
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_X:
        // t4 = A < k; A >= k when it is 0.
        ctx->flags |= SEEN_A;
        if (!f.jt && !f.jf)
          break;
        if (bpf_src(static_cast<u8>(f.code)) == BPF_X) {
          ctx->flags |= SEEN_X;
          emit_alu3(ctx, FN_SLTU, R_T4, R_A, ctx->rx);
        } else if (fits_simm16(k)) {
          emit(ctx, op_i(OP_SLTIU, R_A, R_T4, k));
        } else {
          emit_load_imm(ctx, R_T7, k);
          emit_alu3(ctx, FN_SLTU, R_T4, R_A, R_T7);
        }
        emit_cond(ctx, i, OP_BEQ, R_T4, R_ZERO, i + 1 + f.jt, i + 1 + f.jf);
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_X: {
        // t4 = k < A.
        ctx->flags |= SEEN_A;
        if (!f.jt && !f.jf)
          break;
        u32 r = ctx->rx;
        if (bpf_src(static_cast<u8>(f.code)) == BPF_X)
          ctx->flags |= SEEN_X;
        else
          r = const_reg(ctx, R_T5, k);
        emit_alu3(ctx, FN_SLTU, R_T4, r, R_A);
        emit_cond(ctx, i, OP_BNE, R_T4, R_ZERO, i + 1 + f.jt, i + 1 + f.jf);
        break;
      }
      case BPF_JMP | BPF_JSET | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_X:
        ctx->flags |= SEEN_A;
        if (!f.jt && !f.jf)
          break;
        if (bpf_src(static_cast<u8>(f.code)) == BPF_X) {
          ctx->flags |= SEEN_X;
          emit_alu3(ctx, FN_AND, R_T4, R_A, ctx->rx);
        } else if (k <= 0xffff) {
          emit(ctx, op_i(OP_ANDI, R_A, R_T4, k));
        } else {
          emit_load_imm(ctx, R_T5, k);
          emit_alu3(ctx, FN_AND, R_T4, R_A, R_T5);
        }
        emit_cond(ctx, i, OP_BNE, R_T4, R_ZERO, i + 1 + f.jt, i + 1 + f.jf);
        break;
      case BPF_RET | BPF_K:
        if (i + 1 == ctx->len) {
          emit_load_imm(ctx, R_V0, k);
        } else if (fits_simm16(k)) {
          emit_b(ctx, ctx->len, op_i(OP_ADDIU, R_ZERO, R_V0, k));
        } else {
          emit(ctx, op_i(OP_LUI, 0, R_T6, k >> 16));
          emit_b(ctx, ctx->len, op_i(OP_ORI, R_T6, R_V0, k & 0xffff));
        }
        break;
      case BPF_RET | BPF_A:
        ctx->flags |= SEEN_A;
        if (i + 1 == ctx->len)
          emit_move(ctx, R_V0, R_A);
        else
          emit_b(ctx, ctx->len, op_r(R_A, R_ZERO, R_V0, 0, FN_ADDU));
        break;
      default:
        return false;
    }
  }
  if (!ctx->target)
    ctx->offsets[ctx->len] = ctx->idx * 4;
  else if (ctx->offsets[ctx->len] != ctx->idx * 4 - ctx->prologue_bytes)
    return false;
  return true;
}

// Whether instruction f reads or writes X, and whether it calls a packet-load
// routine that may clobber the caller-saved registers before f is done.
bool reads_x(const sock_filter &f) {
  u8 code = static_cast<u8>(f.code);
  switch (bpf_class(code)) {
    case BPF_ALU:
    case BPF_JMP:
      return bpf_src(code) == BPF_X && f.code != (BPF_ALU | BPF_NEG) && f.code != (BPF_JMP | BPF_JA);
    case BPF_STX:
      return true;
    case BPF_MISC:
      return f.code == (BPF_MISC | BPF_TXA);
    case BPF_LD:
      return bpf_mode(code) == BPF_IND || (bpf_mode(code) == BPF_ABS && f.k == SKF_AD_OFF + SKF_AD_ALU_XOR_X);
    default:
      return false;
  }
}
bool writes_x(const sock_filter &f) {
  return bpf_class(static_cast<u8>(f.code)) == BPF_LDX || f.code == (BPF_MISC | BPF_TAX);
}
bool calls_keeping_x(const sock_filter &f) {
  u8 code = static_cast<u8>(f.code);
  if (bpf_class(code) != BPF_LD)
    return false;
  return bpf_mode(code) == BPF_IND || (bpf_mode(code) == BPF_ABS && f.k < SKF_AD_OFF);
}

// X's liveness (jumps only go forward, so one backward pass): X starts at 0
// only when it may be read before written, and it needs a saved register
// only when it is live across a packet-load call (the header-length load
// writes X after its call).
void plan_x(jit_ctx *ctx, u32 *live) {
  bool across = false;
  for (u32 i = ctx->len; i-- > 0;) {
    const sock_filter &f = ctx->insns[i];
    u8 code = static_cast<u8>(f.code);
    bool out = false;
    if (bpf_class(code) == BPF_JMP) {
      if (f.code == (BPF_JMP | BPF_JA)) {
        u32 t = i + 1 + f.k;
        out = t < ctx->len && live[t];
      } else {
        u32 t = i + 1 + f.jt, e = i + 1 + f.jf;
        out = (t < ctx->len && live[t]) || (e < ctx->len && live[e]);
      }
    } else if (bpf_class(code) != BPF_RET) {
      out = i + 1 < ctx->len && live[i + 1];
    }
    if (out && calls_keeping_x(f))
      across = true;
    live[i] = reads_x(f) || (out && !writes_x(f)) ? 1 : 0;
  }
  ctx->x_live_in = ctx->len && live[0];
  ctx->rx = across ? R_S4 : R_T8;
}

}  // namespace

void bpf_jit_compile(bpf_prog *fp) {
  if (!bpf_jit_enable)
    return;
  jit_ctx ctx = {};
  ctx.insns = bpf_prog_classic(fp);
  ctx.len = fp->len;
  if (ctx.len + 1 > ~0u / sizeof(u32))
    return;
  ctx.offsets = static_cast<u32 *>(kcalloc(ctx.len + 1, sizeof(u32), GFP_KERNEL));
  if (!ctx.offsets)
    return;
  // The offsets array doubles as X's liveness before the sizing pass.
  plan_x(&ctx, ctx.offsets);
  // Sizing: the body's offsets and flags, then the prologue and epilogue.
  if (build_body(&ctx)) {
    u32 body = ctx.idx;
    ctx.idx = 0;
    build_prologue(&ctx);
    ctx.prologue_bytes = ctx.idx * 4;
    build_epilogue(&ctx);
    u32 image_bytes = (ctx.idx + body) * 4;
    if (image_bytes <= MAX_IMAGE_BYTES) {
      auto *image = static_cast<u32 *>(module_alloc(image_bytes));
      if (image) {
        memset(image, 0, image_bytes);
        ctx.target = image;
        ctx.idx = 0;
        build_prologue(&ctx);
        bool ok = build_body(&ctx);
        build_epilogue(&ctx);
        if (ok && !ctx.failed && ctx.idx * 4 == image_bytes) {
          unsigned long start = reinterpret_cast<unsigned long>(image);
          flush_icache_range(start, start + image_bytes);
          if (bpf_jit_enable > 1) {
            pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", fp->len, image_bytes, 2u, image,
                   current->comm, task_pid_nr(current));
            print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, image_bytes, false);
          }
          fp->bpf_func = reinterpret_cast<bpf_func_t>(image);
          fp->jited = 1;
          fp->jited_len = image_bytes;
        } else {
          module_memfree(image);
        }
      }
    }
  }
  kfree(ctx.offsets);
}

void bpf_jit_free(bpf_prog *fp) {
  if (fp->jited)
    module_memfree(reinterpret_cast<void *>(fp->bpf_func));
  __bpf_prog_free(fp);
}

}  // namespace zavik
