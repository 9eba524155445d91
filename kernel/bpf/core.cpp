// eBPF programs: allocation, growth and patching of the program block, the
// choice of the run entry, and the interpreter every eBPF program runs in.
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <asm/page.h>
#include <zavik/mm.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

void *prog_block_alloc(unsigned int size, gfp_t gfp_extra_flags) {
  return __vmalloc_node_flags_caller(size, -1, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags,
                                     __builtin_return_address(0));
}

void prog_free_deferred(work_struct *work) {
  bpf_prog_aux *aux = container_of(work, bpf_prog_aux, work);
  bpf_jit_free(aux->prog);
}

inline void *u64_ptr(u64 v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

}  // namespace

bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags) {
  size = round_up(size, static_cast<unsigned int>(PAGE_SIZE));
  auto *fp = static_cast<bpf_prog *>(prog_block_alloc(size, gfp_extra_flags));
  if (!fp)
    return nullptr;
  auto *aux = static_cast<bpf_prog_aux *>(kzalloc(sizeof(bpf_prog_aux), GFP_KERNEL | gfp_extra_flags));
  if (!aux) {
    vfree(fp);
    return nullptr;
  }
  fp->pages = static_cast<u16>(size / PAGE_SIZE);
  fp->aux = aux;
  aux->prog = fp;
  INIT_LIST_HEAD(&aux->ksym_lnode);
  return fp;
}

bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags) {
  BUG_ON(!fp_old);
  size = round_up(size, static_cast<unsigned int>(PAGE_SIZE));
  unsigned int pages = size / static_cast<unsigned int>(PAGE_SIZE);
  if (pages <= fp_old->pages)
    return fp_old;
  // The extra pages go to the loading user (a converted classic filter has
  // none, and is not charged).
  u32 delta = pages - fp_old->pages;
  if (__bpf_prog_charge(fp_old->aux->user, delta))
    return nullptr;
  auto *fp = static_cast<bpf_prog *>(prog_block_alloc(size, gfp_extra_flags));
  if (!fp) {
    __bpf_prog_uncharge(fp_old->aux->user, delta);
    return nullptr;
  }
  memcpy(fp, fp_old, fp_old->pages * PAGE_SIZE);
  fp->pages = static_cast<u16>(pages);
  fp->aux->prog = fp;
  // The old block gives up its auxiliary record before it goes.
  fp_old->aux = nullptr;
  __bpf_prog_free(fp_old);
  return fp;
}

void __bpf_prog_free(bpf_prog *fp) {
  kfree(fp->aux);
  vfree(fp);
}

void bpf_prog_free(bpf_prog *fp) {
  INIT_WORK(&fp->aux->work, prog_free_deferred);
  schedule_work(&fp->aux->work);
}

// Where no classic compiler is built in (host programs), only the program goes.
__weak void bpf_jit_free(bpf_prog *fp) { __bpf_prog_free(fp); }

bpf_prog *bpf_int_jit_compile(bpf_prog *prog) { return prog; }

namespace {

// Re-aims every jump across the patched slot pos, which grew by delta slots.
void adjust_branches(bpf_prog *prog, u32 pos, u32 delta) {
  for (u32 i = 0; i < prog->len; i++) {
    bpf_insn *insn = &prog->insnsi[i];
    if (bpf_class(insn->code) != BPF_JMP)
      continue;
    u8 op = bpf_op(insn->code);
    if (op == BPF_CALL || op == BPF_EXIT)
      continue;
    s64 target = static_cast<s64>(i) + insn->off + 1;
    if (i < pos && target > pos)
      insn->off = static_cast<s16>(insn->off + delta);
    else if (i > pos + delta && target <= pos + delta)
      insn->off = static_cast<s16>(insn->off - delta);
  }
}

}  // namespace

bpf_prog *bpf_patch_insn_single(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 len) {
  if (len == 1) {
    memcpy(prog->insnsi + off, patch, sizeof(bpf_insn));
    return prog;
  }
  u32 insn_adj_cnt = len - 1;
  u32 insn_rest = prog->len - off - 1;
  u32 insn_delta = len - 1;
  bpf_prog *adj = bpf_prog_realloc(prog, bpf_prog_size(prog->len + insn_adj_cnt), GFP_USER);
  if (!adj)
    return nullptr;
  adj->len += insn_adj_cnt;
  memmove(adj->insnsi + off + len, adj->insnsi + off + 1, sizeof(bpf_insn) * insn_rest);
  memcpy(adj->insnsi + off, patch, sizeof(bpf_insn) * len);
  adjust_branches(adj, off, insn_delta);
  return adj;
}

bool bpf_prog_array_compatible(bpf_array *array, const bpf_prog *fp) {
  if (!array->owner_prog_type) {
    array->owner_prog_type = fp->type;
    array->owner_jited = fp->jited;
    return true;
  }
  return array->owner_prog_type == fp->type && array->owner_jited == fp->jited;
}

bpf_prog *bpf_prog_select_runtime(bpf_prog *fp, int *err) {
  u32 depth = fp->aux->stack_depth ? fp->aux->stack_depth : 1;
  fp->bpf_func = bpf_interpreters[round_up(depth, 32u) / 32 - 1];
  fp = bpf_int_jit_compile(fp);
  *err = 0;
  for (u32 i = 0; i < fp->aux->used_map_cnt; i++) {
    bpf_map *map = fp->aux->used_maps[i];
    if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
      continue;
    if (!bpf_prog_array_compatible(container_of(map, bpf_array, map), fp)) {
      *err = -EINVAL;
      break;
    }
  }
  return fp;
}

u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

void *bpf_internal_load_pointer_neg_helper(const skbuff *skb, int k, unsigned int size) {
  uintptr_t ptr;
  if (k >= -0x100000)
    ptr = reinterpret_cast<uintptr_t>(skb_network_header(skb)) + static_cast<uintptr_t>(k + 0x100000);
  else if (k >= -0x200000)
    ptr = reinterpret_cast<uintptr_t>(skb_mac_header(skb)) + static_cast<uintptr_t>(k + 0x200000);
  else
    return nullptr;
  if (ptr >= reinterpret_cast<uintptr_t>(skb->head) && ptr + size <= reinterpret_cast<uintptr_t>(skb->tail))
    return reinterpret_cast<void *>(ptr);
  return nullptr;
}

namespace {

constexpr u32 MAX_TAIL_CALL_CNT = 32;

// The bytes of a packet load: in place when linear, else copied to buf.
const u8 *load_pointer(const skbuff *skb, s32 k, unsigned int size, void *buf) {
  if (k >= 0) {
    s64 linear = skb_headlen(skb);
    if (linear - k >= static_cast<s64>(size))
      return skb->data + k;
    if (skb_copy_bits(skb, k, buf, static_cast<int>(size)) < 0)
      return nullptr;
    return static_cast<const u8 *>(buf);
  }
  return static_cast<const u8 *>(bpf_internal_load_pointer_neg_helper(skb, k, size));
}

u64 swap_bytes(u64 v, s32 bits) {
  switch (bits) {
    case 16:
      return __builtin_bswap16(static_cast<u16>(v));
    case 32:
      return __builtin_bswap32(static_cast<u32>(v));
    case 64:
      return __builtin_bswap64(v);
  }
  return v;
}

u64 keep_low(u64 v, s32 bits) {
  switch (bits) {
    case 16:
      return static_cast<u16>(v);
    case 32:
      return static_cast<u32>(v);
  }
  return v;
}

// Runs from insn with the register file regs (R1 and R10 set by the
// entry); returns R0's low 32 bits, or 0 when the program faults.
unsigned int ___bpf_prog_run(u64 *regs, const bpf_insn *insn) {
  u32 tail_call_cnt = 0;
  u8 buf[4];
#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM insn->imm
#define SIMM static_cast<u64>(static_cast<s64>(insn->imm))
#define ALU_OPS(OPCODE, OP)                                                               \
  case BPF_ALU64 | OPCODE | BPF_X:                                                        \
    DST = DST OP SRC;                                                                     \
    break;                                                                                \
  case BPF_ALU64 | OPCODE | BPF_K:                                                        \
    DST = DST OP SIMM;                                                                    \
    break;                                                                                \
  case BPF_ALU | OPCODE | BPF_X:                                                          \
    DST = static_cast<u32>(static_cast<u32>(DST) OP static_cast<u32>(SRC));               \
    break;                                                                                \
  case BPF_ALU | OPCODE | BPF_K:                                                          \
    DST = static_cast<u32>(static_cast<u32>(DST) OP static_cast<u32>(IMM));               \
    break;
#define JMP_OPS(OPCODE, CMP_X, CMP_K) \
  case BPF_JMP | OPCODE | BPF_X:      \
    if (CMP_X)                        \
      insn += insn->off;              \
    break;                            \
  case BPF_JMP | OPCODE | BPF_K:      \
    if (CMP_K)                        \
      insn += insn->off;              \
    break;
#define LD_PKT(SIZE_CODE, BYTES, READ)                                                              \
  case BPF_LD | BPF_ABS | SIZE_CODE:                                                                \
  case BPF_LD | BPF_IND | SIZE_CODE: {                                                              \
    s32 k = bpf_mode(insn->code) == BPF_ABS                                                         \
                ? IMM                                                                               \
                : static_cast<s32>(static_cast<u32>(SRC) + static_cast<u32>(IMM));                  \
    const u8 *p = load_pointer(static_cast<const skbuff *>(u64_ptr(regs[BPF_REG_6])), k, BYTES, buf); \
    if (!p)                                                                                         \
      return 0;                                                                                     \
    regs[BPF_REG_0] = READ;                                                                         \
    break;                                                                                          \
  }
  for (;;) {
    switch (insn->code) {
      ALU_OPS(BPF_ADD, +)
      ALU_OPS(BPF_SUB, -)
      ALU_OPS(BPF_MUL, *)
      ALU_OPS(BPF_OR, |)
      ALU_OPS(BPF_AND, &)
      ALU_OPS(BPF_XOR, ^)
      case BPF_ALU64 | BPF_MOV | BPF_X:
        DST = SRC;
        break;
      case BPF_ALU64 | BPF_MOV | BPF_K:
        DST = SIMM;
        break;
      case BPF_ALU | BPF_MOV | BPF_X:
        DST = static_cast<u32>(SRC);
        break;
      case BPF_ALU | BPF_MOV | BPF_K:
        DST = static_cast<u32>(IMM);
        break;
      case BPF_ALU64 | BPF_LSH | BPF_X:
        DST <<= (SRC & 63);
        break;
      case BPF_ALU64 | BPF_LSH | BPF_K:
        DST <<= (IMM & 63);
        break;
      case BPF_ALU64 | BPF_RSH | BPF_X:
        DST >>= (SRC & 63);
        break;
      case BPF_ALU64 | BPF_RSH | BPF_K:
        DST >>= (IMM & 63);
        break;
      case BPF_ALU64 | BPF_ARSH | BPF_X:
        DST = static_cast<u64>(static_cast<s64>(DST) >> (SRC & 63));
        break;
      case BPF_ALU64 | BPF_ARSH | BPF_K:
        DST = static_cast<u64>(static_cast<s64>(DST) >> (IMM & 63));
        break;
      case BPF_ALU | BPF_LSH | BPF_X:
        DST = static_cast<u32>(static_cast<u32>(DST) << (SRC & 31));
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
        DST = static_cast<u32>(static_cast<u32>(DST) << (IMM & 31));
        break;
      case BPF_ALU | BPF_RSH | BPF_X:
        DST = static_cast<u32>(DST) >> (SRC & 31);
        break;
      case BPF_ALU | BPF_RSH | BPF_K:
        DST = static_cast<u32>(DST) >> (IMM & 31);
        break;
      case BPF_ALU64 | BPF_DIV | BPF_X:
        if (!SRC)
          return 0;
        DST = div64_u64(DST, SRC);
        break;
      case BPF_ALU64 | BPF_MOD | BPF_X:
        if (!SRC)
          return 0;
        div64_u64_rem(DST, SRC, &DST);
        break;
      case BPF_ALU | BPF_DIV | BPF_X:
        if (!static_cast<u32>(SRC))
          return 0;
        DST = static_cast<u32>(DST) / static_cast<u32>(SRC);
        break;
      case BPF_ALU | BPF_MOD | BPF_X:
        if (!static_cast<u32>(SRC))
          return 0;
        DST = static_cast<u32>(DST) % static_cast<u32>(SRC);
        break;
      // A zero immediate divisor never passes the checks before a run.
      case BPF_ALU64 | BPF_DIV | BPF_K:
        DST = div64_u64(DST, SIMM);
        break;
      case BPF_ALU64 | BPF_MOD | BPF_K:
        div64_u64_rem(DST, SIMM, &DST);
        break;
      case BPF_ALU | BPF_DIV | BPF_K:
        DST = static_cast<u32>(DST) / static_cast<u32>(IMM);
        break;
      case BPF_ALU | BPF_MOD | BPF_K:
        DST = static_cast<u32>(DST) % static_cast<u32>(IMM);
        break;
      case BPF_ALU64 | BPF_NEG:
        DST = 0 - DST;
        break;
      case BPF_ALU | BPF_NEG:
        DST = static_cast<u32>(0 - static_cast<u32>(DST));
        break;
      // Byte order: the conversion towards the machine's own order only
      // keeps the low bits, the other swaps them (on this big-endian
      // machine: to little-endian swaps).
      case BPF_ALU | BPF_END | BPF_TO_LE:
        DST = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? swap_bytes(DST, IMM) : keep_low(DST, IMM);
        break;
      case BPF_ALU | BPF_END | BPF_TO_BE:
        DST = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? keep_low(DST, IMM) : swap_bytes(DST, IMM);
        break;
      case BPF_JMP | BPF_JA:
        insn += insn->off;
        break;
        JMP_OPS(BPF_JEQ, DST == SRC, DST == SIMM)
        JMP_OPS(BPF_JNE, DST != SRC, DST != SIMM)
        JMP_OPS(BPF_JGT, DST > SRC, DST > SIMM)
        JMP_OPS(BPF_JGE, DST >= SRC, DST >= SIMM)
        JMP_OPS(BPF_JLT, DST < SRC, DST < SIMM)
        JMP_OPS(BPF_JLE, DST <= SRC, DST <= SIMM)
        JMP_OPS(BPF_JSGT, static_cast<s64>(DST) > static_cast<s64>(SRC), static_cast<s64>(DST) > insn->imm)
        JMP_OPS(BPF_JSGE, static_cast<s64>(DST) >= static_cast<s64>(SRC), static_cast<s64>(DST) >= insn->imm)
        JMP_OPS(BPF_JSLT, static_cast<s64>(DST) < static_cast<s64>(SRC), static_cast<s64>(DST) < insn->imm)
        JMP_OPS(BPF_JSLE, static_cast<s64>(DST) <= static_cast<s64>(SRC), static_cast<s64>(DST) <= insn->imm)
        JMP_OPS(BPF_JSET, DST & SRC, DST & SIMM)
      case BPF_JMP | BPF_CALL: {
        auto fn = reinterpret_cast<bpf_helper_fn>(reinterpret_cast<intptr_t>(&__bpf_call_base) + insn->imm);
        regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
        break;
      }
      case BPF_JMP | BPF_TAIL_CALL: {
        auto *array = static_cast<bpf_array *>(u64_ptr(regs[BPF_REG_2]));
        u32 index = static_cast<u32>(regs[BPF_REG_3]);
        if (index >= array->map.max_entries || tail_call_cnt > MAX_TAIL_CALL_CNT)
          break;
        tail_call_cnt++;
        auto *prog = static_cast<bpf_prog *>(__atomic_load_n(&array->ptrs[index], __ATOMIC_RELAXED));
        if (!prog)
          break;
        insn = prog->insnsi;
        continue;
      }
      case BPF_JMP | BPF_EXIT:
        return static_cast<u32>(regs[BPF_REG_0]);
      case BPF_LDX | BPF_MEM | BPF_W:
        DST = *static_cast<const u32 *>(u64_ptr(SRC + static_cast<u64>(static_cast<s64>(insn->off))));
        break;
      case BPF_LDX | BPF_MEM | BPF_H:
        DST = *static_cast<const u16 *>(u64_ptr(SRC + static_cast<u64>(static_cast<s64>(insn->off))));
        break;
      case BPF_LDX | BPF_MEM | BPF_B:
        DST = *static_cast<const u8 *>(u64_ptr(SRC + static_cast<u64>(static_cast<s64>(insn->off))));
        break;
      case BPF_LDX | BPF_MEM | BPF_DW:
        DST = *static_cast<const u64 *>(u64_ptr(SRC + static_cast<u64>(static_cast<s64>(insn->off))));
        break;
      case BPF_STX | BPF_MEM | BPF_W:
        *static_cast<u32 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u32>(SRC);
        break;
      case BPF_STX | BPF_MEM | BPF_H:
        *static_cast<u16 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u16>(SRC);
        break;
      case BPF_STX | BPF_MEM | BPF_B:
        *static_cast<u8 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u8>(SRC);
        break;
      case BPF_STX | BPF_MEM | BPF_DW:
        *static_cast<u64 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = SRC;
        break;
      case BPF_ST | BPF_MEM | BPF_W:
        *static_cast<u32 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u32>(IMM);
        break;
      case BPF_ST | BPF_MEM | BPF_H:
        *static_cast<u16 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u16>(IMM);
        break;
      case BPF_ST | BPF_MEM | BPF_B:
        *static_cast<u8 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = static_cast<u8>(IMM);
        break;
      case BPF_ST | BPF_MEM | BPF_DW:
        *static_cast<u64 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))) = SIMM;
        break;
      case BPF_STX | BPF_XADD | BPF_W:
        __atomic_fetch_add(static_cast<u32 *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))),
                           static_cast<u32>(SRC), __ATOMIC_RELAXED);
        break;
      case BPF_STX | BPF_XADD | BPF_DW:
        atomic64_add(static_cast<s64>(SRC),
                     static_cast<atomic64_t *>(u64_ptr(DST + static_cast<u64>(static_cast<s64>(insn->off)))));
        break;
      case BPF_LD | BPF_IMM | BPF_DW:
        DST = static_cast<u64>(static_cast<u32>(insn[0].imm)) | static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32;
        insn++;
        break;
        LD_PKT(BPF_W, 4, get_be32(p))
        LD_PKT(BPF_H, 2, get_be16(p))
        LD_PKT(BPF_B, 1, p[0])
      default:
        pr_warn_ratelimited("unknown opcode %02x\n", insn->code);
        return 0;
    }
    insn++;
  }
#undef DST
#undef SRC
#undef IMM
#undef SIMM
#undef ALU_OPS
#undef JMP_OPS
#undef LD_PKT
}

}  // namespace

// One entry per stack size, so that each reserves a fixed amount of stack.
#define DEFINE_BPF_PROG_RUN(SIZE)                                         \
  unsigned int __bpf_prog_run##SIZE(const void *ctx, const bpf_insn *insn) { \
    u64 stack[SIZE / sizeof(u64)];                                        \
    u64 regs[MAX_BPF_REG];                                                \
    regs[BPF_REG_10] = reinterpret_cast<uintptr_t>(stack + SIZE / sizeof(u64)); \
    regs[BPF_REG_1] = reinterpret_cast<uintptr_t>(ctx);                   \
    return ___bpf_prog_run(regs, insn);                                   \
  }
DEFINE_BPF_PROG_RUN(32)
DEFINE_BPF_PROG_RUN(64)
DEFINE_BPF_PROG_RUN(96)
DEFINE_BPF_PROG_RUN(128)
DEFINE_BPF_PROG_RUN(160)
DEFINE_BPF_PROG_RUN(192)
DEFINE_BPF_PROG_RUN(224)
DEFINE_BPF_PROG_RUN(256)
DEFINE_BPF_PROG_RUN(288)
DEFINE_BPF_PROG_RUN(320)
DEFINE_BPF_PROG_RUN(352)
DEFINE_BPF_PROG_RUN(384)
DEFINE_BPF_PROG_RUN(416)
DEFINE_BPF_PROG_RUN(448)
DEFINE_BPF_PROG_RUN(480)
DEFINE_BPF_PROG_RUN(512)
#undef DEFINE_BPF_PROG_RUN

const bpf_func_t bpf_interpreters[16] = {
    __bpf_prog_run32,  __bpf_prog_run64,  __bpf_prog_run96,  __bpf_prog_run128,
    __bpf_prog_run160, __bpf_prog_run192, __bpf_prog_run224, __bpf_prog_run256,
    __bpf_prog_run288, __bpf_prog_run320, __bpf_prog_run352, __bpf_prog_run384,
    __bpf_prog_run416, __bpf_prog_run448, __bpf_prog_run480, __bpf_prog_run512,
};

}  // namespace zavik
