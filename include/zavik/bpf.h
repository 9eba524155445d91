// eBPF programs: the instruction format, the program record and its
// auxiliary record, allocation, growth and patching, the interpreter's run
// entries, and the program tags (kernel/bpf/core.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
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

// ---- Maps --------------------------------------------------------------------

struct bpf_prog;
struct sock;
struct file;
struct user_struct;
union bpf_attr;

// Map types (the numbers user space passes); 7 and 8 have no operations.
inline constexpr u32 BPF_MAP_TYPE_UNSPEC = 0, BPF_MAP_TYPE_HASH = 1, BPF_MAP_TYPE_ARRAY = 2,
                     BPF_MAP_TYPE_PROG_ARRAY = 3, BPF_MAP_TYPE_PERF_EVENT_ARRAY = 4, BPF_MAP_TYPE_PERCPU_HASH = 5,
                     BPF_MAP_TYPE_PERCPU_ARRAY = 6, BPF_MAP_TYPE_LRU_HASH = 9, BPF_MAP_TYPE_LRU_PERCPU_HASH = 10,
                     BPF_MAP_TYPE_LPM_TRIE = 11, BPF_MAP_TYPE_ARRAY_OF_MAPS = 12, BPF_MAP_TYPE_HASH_OF_MAPS = 13,
                     BPF_MAP_TYPE_DEVMAP = 14;
inline constexpr u32 BPF_MAP_TYPE_MAX = 14;

// Creation flags.
inline constexpr u32 BPF_F_NO_PREALLOC = 1, BPF_F_NO_COMMON_LRU = 2, BPF_F_NUMA_NODE = 4;
// Update flags: create or replace, create only, replace only.
inline constexpr u64 BPF_ANY = 0, BPF_NOEXIST = 1, BPF_EXIST = 2;

// Size limits of keys and values of the hash types.
inline constexpr u32 MAX_BPF_KEY_SIZE = 512;
// Sizes from this one up cannot be charged in whole pages of a u32 count.
inline constexpr u64 BPF_MAP_SIZE_LIMIT = 0xffffefffull;

// Kernel and user references to a map or program are limited to this.
inline constexpr int BPF_MAX_REFCNT = 32768;

// The record every map type's record starts with.
struct bpf_map_ops;
struct bpf_map {
  const bpf_map_ops *ops;
  bpf_map *inner_map_meta;  // the template inner maps must match (maps of maps)
  u32 map_type;
  u32 key_size;
  u32 value_size;
  u32 max_entries;
  u32 map_flags;
  u32 pages;  // 4 KiB pages charged to user
  u32 id;
  int numa_node;
  bool unpriv_array;  // an array made without CAP_SYS_ADMIN: indices are masked
  user_struct *user;
  atomic_t refcnt;   // kernel references
  atomic_t usercnt;  // descriptors and pins
  work_struct work;  // the release after the last reference
};

// A map type's operations; any slot may be empty.
struct bpf_map_ops {
  bpf_map *(*map_alloc)(const bpf_attr *attr) = nullptr;
  void (*map_release)(bpf_map *map, file *map_file) = nullptr;
  void (*map_free)(bpf_map *map) = nullptr;
  int (*map_get_next_key)(bpf_map *map, void *key, void *next_key) = nullptr;
  void (*map_release_uref)(bpf_map *map) = nullptr;
  void *(*map_lookup_elem_sys_only)(bpf_map *map, void *key) = nullptr;
  void *(*map_lookup_elem)(bpf_map *map, void *key) = nullptr;
  int (*map_update_elem)(bpf_map *map, void *key, void *value, u64 flags) = nullptr;
  int (*map_delete_elem)(bpf_map *map, void *key) = nullptr;
  void *(*map_fd_get_ptr)(bpf_map *map, file *map_file, int fd) = nullptr;
  void (*map_fd_put_ptr)(void *ptr) = nullptr;
  u32 (*map_gen_lookup)(bpf_map *map, bpf_insn *insn_buf) = nullptr;
  u32 (*map_fd_sys_lookup_elem)(void *ptr) = nullptr;
};

// The array types' record: values of elem_size bytes, per-processor value
// pointers or object pointers (descriptor arrays) directly behind it.
struct bpf_array {
  bpf_map map;
  u32 elem_size;
  u32 index_mask;  // the smallest power of two >= max_entries, minus 1
  // A program array is bound to the type and jited flag of the first
  // program tested against it.
  u32 owner_prog_type;
  bool owner_jited;
  alignas(8) void *ptrs[];
};

inline char *bpf_array_value(bpf_array *array) { return reinterpret_cast<char *>(array->ptrs); }

// The attribute record of the bpf system call, 48 bytes; pointers are 64-bit
// fields of which the low 32 bits count.
union bpf_attr {
  struct {
    u32 map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
  } create;
  struct {
    u32 map_fd;
    u32 pad;
    u64 key;
    u64 value;  // next_key for get next key
    u64 flags;
  } elem;
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  struct {
    u64 pathname;
    u32 bpf_fd;
  } obj;
  struct {
    u32 prog_fd, retval, data_size_in, data_size_out;
    u64 data_in, data_out;
    u32 repeat, duration;
  } test;
  struct {
    u32 start_id, next_id;  // start_id is the id of the get-descriptor commands
  } id;
  struct {
    u32 bpf_fd, info_len;
    u64 info;
  } info;
  u8 raw[48];
};
static_assert(sizeof(bpf_attr) == 48, "the attribute record is 48 bytes");

// What a map's creation allocates with: a user may ask for more than the
// board has, so a shortage fails the creation with ENOMEM rather than
// waking the out-of-memory killer.
inline constexpr gfp_t GFP_BPF_MAP = GFP_USER | __GFP_NORETRY | __GFP_NOWARN;
// Whether bytes more of map memory leave a sixteenth of the memory free
// beyond the allocator's reserves; maps take no more.
[[nodiscard]] bool bpf_map_memory_fits(u64 bytes);
// Zeroed map storage: small sizes from the slab allocator, the rest (and
// small ones the slab refused) from vmalloc; NULL when both fail or when
// the memory cannot spare size bytes (bpf_map_memory_fits).
[[nodiscard]] void *bpf_map_area_alloc(size_t size, int numa_node);
void bpf_map_area_free(void *base);
// -EPERM when pages more would take the current user over RLIMIT_MEMLOCK;
// charges nothing.
[[nodiscard]] int bpf_map_precharge_memlock(u32 pages);
// The memory node of a create request: numa_node with BPF_F_NUMA_NODE, else -1.
inline int bpf_map_attr_numa_node(const bpf_attr *attr) {
  return (attr->create.map_flags & BPF_F_NUMA_NODE) ? static_cast<int>(attr->create.numa_node) : -1;
}
// Copies the common creation attributes into map.
void bpf_map_init_from_attr(bpf_map *map, const bpf_attr *attr);

// Map references.
// A map reference (and a user reference when uref); ERR_PTR(-EBUSY) past the limit.
bpf_map *bpf_map_inc(bpf_map *map, bool uref);
void bpf_map_put(bpf_map *map);
void bpf_map_put_uref(bpf_map *map);
void bpf_map_put_with_uref(bpf_map *map);
// The map of a descriptor file without a reference: ERR_PTR(-EBADF) for no
// file, -EINVAL for a file that is not a map.
bpf_map *__bpf_map_get(file *f);
// The map of descriptor ufd with a map and a user reference, or an error pointer.
bpf_map *bpf_map_get_with_uref(u32 ufd);
[[nodiscard]] int bpf_map_new_fd(bpf_map *map);

// System-call element access of the per-CPU and descriptor-holding types.
int bpf_percpu_hash_copy(bpf_map *map, void *key, void *value);
int bpf_percpu_hash_update(bpf_map *map, void *key, void *value, u64 flags);
int bpf_percpu_array_copy(bpf_map *map, void *key, void *value);
int bpf_percpu_array_update(bpf_map *map, void *key, void *value, u64 flags);
int bpf_fd_array_map_lookup_elem(bpf_map *map, void *key, u32 *value);
int bpf_fd_array_map_update_elem(bpf_map *map, file *map_file, void *key, void *value, u64 flags);
int bpf_fd_htab_map_lookup_elem(bpf_map *map, void *key, u32 *value);
int bpf_fd_htab_map_update_elem(bpf_map *map, file *map_file, void *key, void *value, u64 flags);

// The device map's redirect side: the device of slot index (or NULL), marking
// a slot for the next flush, and the flush.
struct net_device;
net_device *__dev_map_lookup_elem(bpf_map *map, u32 key);
void __dev_map_insert_ctx(bpf_map *map, u32 key);
void __dev_map_flush(bpf_map *map);

// Whether a file is a map or a program descriptor file.
bool bpf_map_is_file(const file *f);
bool bpf_prog_is_file(const file *f);

// Pinning in the "bpf" file system: 0 or an error; a new descriptor of the
// object pinned at pathname, or an error.
int bpf_obj_pin_user(u32 ufd, const char __user *pathname);
int bpf_obj_get_user(const char __user *pathname);

// kernel.unprivileged_bpf_disabled: once 1, every call needs CAP_SYS_ADMIN.
extern int sysctl_unprivileged_bpf_disabled;
// Raised while the system call changes a map.
extern int bpf_prog_active;

ZAVIK_ASM_LINKAGE long sys_bpf(int cmd, bpf_attr __user *uattr, unsigned int size);

// The map types' operation records.
extern const bpf_map_ops htab_ops, htab_percpu_ops, htab_lru_ops, htab_lru_percpu_ops, htab_of_maps_map_ops;
extern const bpf_map_ops array_ops, percpu_array_ops, prog_array_ops, perf_event_array_ops, array_of_maps_map_ops;
extern const bpf_map_ops trie_map_ops, dev_map_ops;

// ---- Programs -----------------------------------------------------------------

struct bpf_verifier_ops;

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
// The program of descriptor ufd, with a reference, or an error pointer.
bpf_prog *bpf_prog_get(u32 ufd);
// Adds i references; ERR_PTR(-EBUSY) (nothing added) past the limit.
bpf_prog *bpf_prog_add(bpf_prog *prog, int i);
inline bpf_prog *bpf_prog_inc(bpf_prog *prog) { return bpf_prog_add(prog, 1); }
// Takes back i references of an error path; the last one is never dropped here.
void bpf_prog_sub(bpf_prog *prog, int i);
// A reference unless the count is 0 (-ENOENT) or at the limit (-EBUSY).
bpf_prog *bpf_prog_inc_not_zero(bpf_prog *prog);
// Drops a reference; the last one releases the program after a grace period.
void bpf_prog_put(bpf_prog *prog);
[[nodiscard]] int bpf_prog_new_fd(bpf_prog *prog);
// Charges pages to user's locked memory (-EPERM over RLIMIT_MEMLOCK; no
// user, no charge), and takes them back.
[[nodiscard]] int __bpf_prog_charge(user_struct *user, u32 pages);
void __bpf_prog_uncharge(user_struct *user, u32 pages);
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

// ---- Helper prototypes ----------------------------------------------------------

// Argument kinds.
enum : u32 {
  ARG_NONE = 0,
  ARG_MAP_PTR = 1,
  ARG_MAP_KEY = 2,
  ARG_MAP_VALUE = 3,
  ARG_MEM = 4,
  ARG_UNINIT_MEM = 5,
  ARG_SIZE = 6,
  ARG_SIZE_OR_ZERO = 7,
  ARG_CTX = 8,
  ARG_ANY = 9,
};
// Return kinds.
enum : u32 { RET_SCALAR = 0, RET_NONE = 1, RET_MAP_VALUE_OR_NULL = 2 };

// How the verifier sees a helper: its routine and the kinds of its result
// and arguments.
struct helper_proto {
  bpf_helper_fn func;
  bool pkt_access;
  u32 ret_type;
  u32 arg1_type, arg2_type, arg3_type, arg4_type, arg5_type;
};

// The generic helpers (numbers 1, 2, 3, 5, 7, 12, 15, 42).
extern const helper_proto bpf_map_lookup_elem_proto, bpf_map_update_elem_proto, bpf_map_delete_elem_proto,
    bpf_ktime_get_ns_proto, bpf_get_prandom_u32_proto, bpf_tail_call_proto, bpf_get_current_uid_gid_proto,
    bpf_get_numa_node_id_proto;
// Seeds the generator of bpf_user_rnd_u32 the first time it is called.
void bpf_user_rnd_init_once();
// No trace-print helper here: NULL.
const helper_proto *bpf_get_trace_printk_proto();
// The back end of the event-output helpers: no performance events, -ENOTSUPP.
using bpf_ctx_copy_t = unsigned long (*)(void *dst, const void *src, unsigned long off, unsigned long len);
u64 bpf_event_output(bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
                     bpf_ctx_copy_t ctx_copy);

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
