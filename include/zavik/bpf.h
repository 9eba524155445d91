// eBPF programs: the instruction format, the program record and its
// auxiliary record, allocation, growth and patching, the interpreter's run
// entries, and the program tags (kernel/bpf/core.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct skbuff;

// ---- Instruction format -----------------------------------------------------

// Classes (code & 0x07).
inline constexpr u8 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
                    BPF_RET = 0x06, BPF_MISC = 0x07, BPF_ALU64 = 0x07;
// Sizes (code & 0x18) and modes (code & 0xe0).
inline constexpr u8 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
inline constexpr u8 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_LEN = 0x80, BPF_MSH = 0xa0,
                    BPF_XADD = 0xc0;
// Operations (code & 0xf0) and sources (code & 0x08).
inline constexpr u8 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
                    BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
                    BPF_ARSH = 0xc0, BPF_END = 0xd0;
inline constexpr u8 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
                    BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90, BPF_JLT = 0xa0,
                    BPF_JLE = 0xb0, BPF_JSLT = 0xc0, BPF_JSLE = 0xd0, BPF_TAIL_CALL = 0xf0;
inline constexpr u8 BPF_K = 0x00, BPF_X = 0x08;
// END's source bit: to little-endian (K) or to big-endian (X).
inline constexpr u8 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
inline constexpr u8 BPF_PSEUDO_MAP_FD = 1;

inline constexpr u8 bpf_class(u8 code) { return code & 0x07; }
inline constexpr u8 bpf_size(u8 code) { return code & 0x18; }
inline constexpr u8 bpf_mode(u8 code) { return code & 0xe0; }
inline constexpr u8 bpf_op(u8 code) { return code & 0xf0; }
inline constexpr u8 bpf_src(u8 code) { return code & 0x08; }

// Registers: R0 result, R1-R5 arguments, R6-R9 preserved, R10 frame pointer,
// and the interpreter's scratch register.
enum : u8 { BPF_REG_0, BPF_REG_1, BPF_REG_2, BPF_REG_3, BPF_REG_4, BPF_REG_5, BPF_REG_6,
            BPF_REG_7, BPF_REG_8, BPF_REG_9, BPF_REG_10, BPF_REG_AX };
inline constexpr int MAX_BPF_REG = 12;
inline constexpr int MAX_BPF_STACK = 512;

// One instruction, 8 bytes; on the big-endian target byte 1 holds dst_reg
// in its high half, as user space lays it out.
struct bpf_insn {
  u8 code;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u8 dst_reg : 4, src_reg : 4;
#else
  u8 src_reg : 4, dst_reg : 4;
#endif
  s16 off;
  s32 imm;
};
static_assert(sizeof(bpf_insn) == 8, "an eBPF instruction is 8 bytes");

constexpr bpf_insn bpf_raw_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// ---- Maps the interpreter and runtime selection look at ----------------------

inline constexpr u32 BPF_MAP_TYPE_PROG_ARRAY = 3;

struct bpf_prog;
struct sock;

struct bpf_map {
  u32 map_type;
  u32 max_entries;
};

// A program array: the owner's type and jited flag are taken from the first
// program tested against it.
struct bpf_array {
  bpf_map map;
  u32 owner_prog_type;
  bool owner_jited;
  bpf_prog *ptrs[];
};

// ---- Programs -----------------------------------------------------------------

struct bpf_verifier_ops;
struct user_struct;

struct sock_fprog_kern;

struct bpf_prog_aux {
  atomic_t refcnt;
  u32 used_map_cnt;
  u32 max_ctx_offset;
  u32 stack_depth;
  u32 id;
  rb_node ksym_tnode;        // the symbol tree link
  rb_node ksym_tnode_latch;  // its latched twin, for lock-free readers
  list_head ksym_lnode;
  const bpf_verifier_ops *ops;
  bpf_map **used_maps;
  bpf_prog *prog;
  user_struct *user;
  union {
    work_struct work;
    rcu_head rcu;
  };
};

using bpf_func_t = unsigned int (*)(const void *ctx, const bpf_insn *insn);

struct bpf_prog {
  u16 pages;
  u16 jited : 1, cb_access : 1, dst_needed : 1;
  u32 type;
  u32 len;
  u32 jited_len;
  u8 tag[8];
  bpf_prog_aux *aux;
  sock_fprog_kern *orig_prog;
  bpf_func_t bpf_func;
  bpf_insn insnsi[];  // read as classic instructions until converted
};

inline constexpr unsigned int BPF_PROG_TAG_SIZE = 8;

inline unsigned int bpf_prog_size(unsigned int len) {
  unsigned int sz = static_cast<unsigned int>(sizeof(bpf_prog)) + len * static_cast<unsigned int>(sizeof(bpf_insn));
  return sz < sizeof(bpf_prog) ? static_cast<unsigned int>(sizeof(bpf_prog)) : sz;
}

// A zeroed program block of whole pages with its auxiliary record; NULL when
// either allocation fails.
[[nodiscard]] bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
// Grows the block to hold size bytes (the same program when it fits); the
// old program is freed on success and intact on failure (NULL).
[[nodiscard]] bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(bpf_prog *fp);
// Queues the release on the system workqueue.
void bpf_prog_free(bpf_prog *fp);
// Replaces slot off by len instructions and re-aims the jumps; the possibly
// moved program, or NULL when growing failed.
[[nodiscard]] bpf_prog *bpf_patch_insn_single(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 len);
// Picks the interpreter entry by stack depth and checks the program arrays
// the program uses (*err 0 or -EINVAL).
bpf_prog *bpf_prog_select_runtime(bpf_prog *fp, int *err);
bool bpf_prog_array_compatible(bpf_array *array, const bpf_prog *fp);
// The program of descriptor ufd, with a reference, when it is one of type;
// an error pointer otherwise (-EBADF for no open file, -EINVAL otherwise).
bpf_prog *bpf_prog_get_type(u32 ufd, u32 type);
// Whether sk is in one of the program maps' socket hash tables.
bool sk_hashed(const struct sock *sk);
// The processor's eBPF compiler: none here, the program is returned as is.
bpf_prog *bpf_int_jit_compile(bpf_prog *prog);
// Releases a compiled classic image, if any, then the program.
void bpf_jit_free(bpf_prog *fp);

inline unsigned int bpf_prog_run(const bpf_prog *prog, const void *ctx) { return prog->bpf_func(ctx, prog->insnsi); }

// Helpers are called at __bpf_call_base + imm with five 64-bit arguments.
using bpf_helper_fn = u64 (*)(u64, u64, u64, u64, u64);
u64 __bpf_call_base(u64, u64, u64, u64, u64);
inline s32 bpf_helper_imm(bpf_helper_fn fn) {
  return static_cast<s32>(reinterpret_cast<intptr_t>(fn) - reinterpret_cast<intptr_t>(&__bpf_call_base));
}

// A negative packet offset: -0x100000 and above from the network header,
// -0x200000 up to that from the link-layer header; NULL outside the buffer.
void *bpf_internal_load_pointer_neg_helper(const skbuff *skb, int k, unsigned int size);

// The stack size of entry index i (0 .. 15) is 32 * (i + 1).
extern const bpf_func_t bpf_interpreters[16];

// ---- Tags and the symbol registry ---------------------------------------------

[[nodiscard]] int bpf_prog_calc_tag(bpf_prog *fp);
// "bpf_prog_" and the tag in 16 lower-case hexadecimal digits.
void bpf_get_prog_name(const bpf_prog *prog, char *sym);
void bpf_prog_kallsyms_add(bpf_prog *fp);
void bpf_prog_kallsyms_del(bpf_prog *fp);
const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym);
bool is_bpf_text_address(unsigned long addr);
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym);

}  // namespace zavik
