// The eBPF verifier: the abstract machine state it walks a program over, the
// per-instruction records, the environment of one verification, and the
// entries (kernel/bpf/verifier*.cpp). Everything below bpf_check and
// bpf_analyzer runs under the verifier lock, which also guards the one log
// of the system.
#pragma once

#include <zavik/bpf.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/tnum.h>
#include <zavik/types.h>

namespace zavik {

// ---- Register and stack state -----------------------------------------------

// Register types; 2 to 8 are pointers.
enum bpf_reg_type : u32 {
  NOT_INIT = 0,                  // never written; may not be read
  SCALAR = 1,                    // a number
  PTR_TO_CTX = 2,                // the program's context (R1 at the start)
  CONST_PTR_TO_MAP = 3,          // a map
  PTR_TO_MAP_VALUE = 4,          // into a map element's value
  PTR_TO_MAP_VALUE_OR_NULL = 5,  // a lookup result not yet compared with 0
  PTR_TO_STACK = 6,              // R10 plus an offset
  PTR_TO_PACKET = 7,             // into the packet data
  PTR_TO_PACKET_END = 8,         // the end of the packet data
};
inline constexpr u32 VERIFIER_REG_TYPES = 9;
inline constexpr bool reg_type_is_pointer(bpf_reg_type type) { return type >= PTR_TO_CTX && type <= PTR_TO_PACKET_END; }

// Read liveness.
inline constexpr u8 LIVE_READ = 1;     // a later instruction read this value
inline constexpr u8 LIVE_WRITTEN = 2;  // this path wrote it

// Registers the program sees: R0 to R10.
inline constexpr int VERIFIER_REGS = 11;

// The largest offset a packet pointer may have.
inline constexpr u64 MAX_PACKET_OFF = 0xffff;

// The abstract value of a register or of a spilled stack slot. The range
// and the map are kept apart (each type uses one); the equality of two
// records covers every member but `live`.
struct verifier_reg {
  bpf_reg_type type;
  u16 range;        // PTR_TO_PACKET: bytes proven readable from `off`
  bpf_map *map_ptr;  // the map types: the map
  s32 off;          // fixed part of a pointer's offset
  u32 id;           // shared by copies of one lookup result or packet pointer
  tnum var_off;     // a scalar's value; a pointer's variable offset
  s64 smin_value, smax_value;
  u64 umin_value, umax_value;
  u8 live;
};

// Whether two records describe the same value (`live` ignored).
bool verifier_reg_equal(const verifier_reg *a, const verifier_reg *b);

// Kinds of stack bytes.
inline constexpr u8 SLOT_INVALID = 0, SLOT_SPILL = 1, SLOT_MISC = 2;

// 8 bytes of stack: slot i covers R10 - 8(i + 1) to R10 - 8i - 1, and the
// byte at offset o is kind[(-o - 1) % 8] of slot (-o - 1) / 8.
struct verifier_slot {
  verifier_reg spilled;  // an 8-byte spill of a pointer; zeroed by data
  u8 kind[8];
};

struct verifier_state {
  verifier_reg regs[VERIFIER_REGS];
  verifier_state *parent;  // the explored state this path continues from
  int stack_bytes;         // tracked, a multiple of 8
  verifier_slot *slots;    // stack_bytes / 8 entries, NULL when none
  bool speculative;        // a path simulating a mispredicted bound
};

// Modes of check_reg_arg.
enum : int { OP_SRC = 0, OP_DST = 1, OP_DST_NO_MARK = 2 };

// ---- Per-instruction records and the environment ------------------------------

// Sanitation flags of a pointer add or subtract.
inline constexpr u8 SANITIZE_SRC = 1, SANITIZE_DST = 2, SANITIZE_NEG = 4, SANITIZE_SCALAR = 8;

struct insn_aux {
  union {
    bpf_reg_type mem_type;  // register type of a load's or store's memory operand
    bpf_map *call_map;      // the program array of a tail call, or the poison marker
    u32 alu_limit;          // largest offset keeping a pointer in its object
  };
  int ctx_size;       // width of the context field behind a narrower load
  int zero_slot_off;  // stack slot to zero before this store (negative), 0 none
  bool seen;          // the walk reached this slot
  u8 alu_sanitize;
};

// A recorded state at a prune point; a slot's list ends in the prune mark.
// A node taken off its list stays while a state continues from it (its
// read marks pass on to its own parents), and is freed with the last one.
struct explored_node {
  verifier_state state;
  explored_node *next;
  u32 holders;  // states whose parent this is: the walk's, pending, recorded
  u32 hits;     // later states it covered
  u32 misses;   // later states it did not cover
  bool listed;  // still on its slot's list
};

// A pending branch.
struct branch_entry {
  verifier_state state;
  int insn;       // where to resume
  int prev_insn;  // the jump that pushed it
  branch_entry *next;
  size_t charged;  // bytes counted against the load's state limit
};

struct verifier_env;

// An external analyzer's hook, called for every instruction the walk
// reaches after it is logged and before it is checked; non-zero ends the
// walk with that error.
struct analyzer_ops {
  int (*insn_hook)(verifier_env *env, int insn_idx, int prev_insn_idx);
};

inline constexpr u32 MAX_USED_MAPS = 64;

// One pairing of an explored state's id with the current state's, made
// while the two are compared: 11 registers and 64 stack slots.
struct verifier_id_pair {
  u32 old_id, cur_id;
};
inline constexpr int VERIFIER_ID_MAP_SIZE = VERIFIER_REGS + MAX_BPF_STACK / 8;

// One verification, zero-initialised, freed at its end.
struct verifier_env {
  u32 cur_insn;    // the slot being verified
  u32 prev_insn;   // where the current path was resumed from (for the log)
  bpf_prog *prog;  // replaced whenever rewriting grows it
  branch_entry *branch_stack;
  int branch_count;
  bool strict_align;  // always set: alignment is checked strictly
  verifier_state *state;
  explored_node **explored;  // per slot: NULL, the prune mark, or a list
  const analyzer_ops *analyzer;
  void *analyzer_data;
  bpf_map *maps[MAX_USED_MAPS];  // each holds one map reference
  u32 map_count;
  u32 last_id;      // the last identifier handed to a lookup result or packet pointer
  bool privileged;  // the loader holds CAP_SYS_ADMIN
  bool direct_pkt_write;
  insn_aux *aux;  // per slot, virtually mapped
  u32 insn_processed;  // instructions the walk went through, pruned ones included
  u32 compare_steps;   // registers and stack slots looked at by state comparisons
  size_t state_bytes;  // held by explored nodes and pending branches
  size_t state_limit;  // what they may hold (verifier_state_limit)
  verifier_id_pair idmap[VERIFIER_ID_MAP_SIZE];  // of the comparison in progress
};

// A prune point with no state recorded yet; never a node's address.
inline explored_node *explored_prune_mark() { return reinterpret_cast<explored_node *>(~static_cast<uintptr_t>(0)); }

// What a program type's context access test reports.
struct ctx_access_info {
  bpf_reg_type reg_type;  // what a load yields: SCALAR, PTR_TO_PACKET or PTR_TO_PACKET_END
  int ctx_size;           // width of the field when narrower loads are allowed, else 0
};

// ---- Limits --------------------------------------------------------------------

inline constexpr u32 BPF_COMPLEXITY_LIMIT_INSNS = 131072;
// Registers and stack slots the state comparisons of one walk may look at
// (about half a second of a 560 MHz board).
inline constexpr u32 BPF_COMPLEXITY_LIMIT_COMPARE = 2u << 20;
inline constexpr int BPF_COMPLEXITY_LIMIT_STACK = 1024;
inline constexpr u32 BPF_LOG_MIN_SIZE = 128;
inline constexpr u32 BPF_LOG_MAX_SIZE = 0xffffff;
inline constexpr u32 BPF_MAX_FUNC_ID = 53;  // helper identifiers are 0 to 53

// A state that the walk has not pruned after this many comparisons more
// than three times those it covered is taken off its list.
inline constexpr u32 EXPLORED_MISS_SLACK = 3;
// What the explored nodes and pending branches of one verification may
// hold: a sixteenth of the memory (4 MiB on a 64 MiB board).
size_t verifier_state_limit();
// Verifier state is allocated so that a shortage fails the load rather
// than waking the out-of-memory killer.
inline constexpr gfp_t GFP_VERIFIER = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;

// ---- Entries ---------------------------------------------------------------------

// Verifies *prog for program load (attr supplies the log) and rewrites it
// for running; 0 or a negative error. *prog names the current program on
// return (rewriting may move it); the caller frees it on failure.
[[nodiscard]] int bpf_check(bpf_prog **prog, const bpf_attr *attr);
// The control-flow check and the walk alone, for an external analyzer: no
// log, no map pass, no rewriting.
[[nodiscard]] int bpf_analyzer(bpf_prog *prog, const analyzer_ops *ops, void *priv);

// ---- The log (verifier lock held) ------------------------------------------------

// Sets up the log of one verification from the load attributes: 0,
// -EINVAL for inconsistent arguments, -ENOMEM.
[[nodiscard]] int verifier_log_open(u32 level, u32 size, char __user *ubuf);
// The log level in force (0: no log).
u32 verifier_log_level();
// Appends formatted text; nothing when there is no log or it is full.
__printf(1, 2) void verbose(const char *fmt, ...);
// Ends the log: -ENOSPC when it filled up, whatever err was, then the text
// goes to the user buffer (-EFAULT on a fault). Returns the result.
[[nodiscard]] int verifier_log_finish(int err);
// Frees the log buffer; no log is kept afterwards.
void verifier_log_free();

// ---- Log formats ------------------------------------------------------------------

extern const char *const reg_type_str[VERIFIER_REG_TYPES];
// A helper's name for the log, "unknown" outside 0 to 53.
const char *func_id_name(int id);
// One register dump line.
void print_verifier_state(const verifier_state *state);
// One line for insn (a 64-bit load reads its second slot behind it); an
// unprivileged loader sees map loads as 0.
void print_bpf_insn(const bpf_insn *insn, bool privileged);

// ---- Passes ----------------------------------------------------------------------

// Resolves the map descriptors of 64-bit loads into map pointers and checks
// reserved load and store fields; 0 or an error.
[[nodiscard]] int replace_map_fd_with_map_ptr(verifier_env *env);
// Turns map loads back into plain 64-bit loads of the map address.
void convert_pseudo_ld_imm64(verifier_env *env);
// Drops the reference of every map in env->maps.
void release_maps(verifier_env *env);
// Overwrites every slot the walk never reached with r0 = r0.
void sanitize_dead_code(verifier_env *env);
// Shape of the control-flow graph: jumps in range, no loop, every slot
// reachable; marks the prune points in env->explored.
[[nodiscard]] int check_cfg(verifier_env *env);
// The instruction walk (the state is left for the caller to free).
[[nodiscard]] int do_check(verifier_env *env);
// Rewriting after a successful walk.
[[nodiscard]] int convert_ctx_accesses(verifier_env *env);
[[nodiscard]] int fixup_bpf_calls(verifier_env *env);
// Frees every explored node and the explored array.
void free_states(verifier_env *env);
// Pops and frees every pending branch.
void free_branch_stack(verifier_env *env);

// ---- Helper calls ---------------------------------------------------------------------

// The walk's step for a call of helper func_id: 0 or an error.
[[nodiscard]] int check_call(verifier_env *env, int func_id, int insn_idx);
// Whether the helper routine may move or resize the packet data.
bool bpf_helper_changes_pkt_data(bpf_helper_fn func);
// What a tail call's call_map holds when two paths passed different maps.
inline bpf_map *call_map_poison() { return reinterpret_cast<bpf_map *>(~static_cast<uintptr_t>(0) - 0xfff); }

// ---- Pending branches ---------------------------------------------------------------

// Pushes a copy of the current state (marked speculative when asked) to
// resume at insn_idx. Otherwise an error pointer, with every pending
// branch freed: -EFAULT when the copy fails or the stack passes its limit,
// -E2BIG (logged) past the load's limit on recorded state.
verifier_state *push_stack(verifier_env *env, int insn_idx, int prev_insn_idx, bool speculative);
// Pops the top branch into the current state: 0, -ENOENT when none is
// pending, or the copy's error.
[[nodiscard]] int pop_stack(verifier_env *env, int *prev_insn_idx, int *insn_idx);

// ---- Recorded states and their memory ---------------------------------------------

// Counts bytes more of recorded state: 0, or -E2BIG (logged) past the
// load's limit.
[[nodiscard]] int charge_state(verifier_env *env, size_t bytes);
void uncharge_state(verifier_env *env, size_t bytes);
// The slot array bytes of a state.
inline size_t state_slot_bytes(const verifier_state *state) {
  return static_cast<size_t>(state->stack_bytes / 8) * sizeof(verifier_slot);
}
// The hold a state takes on its parent's node (after a copy gave it one).
void hold_parent(const verifier_state *state);
// Drops a hold on the node whose state is parent (NULL: none): a node off
// its list that nothing holds any more is freed, and so on up the chain.
void drop_hold(verifier_env *env, verifier_state *parent);
// Takes node off its slot's list (the caller unlinks it), freeing it when
// nothing holds it.
void unlist_node(verifier_env *env, explored_node *node);

// ---- Arithmetic ------------------------------------------------------------------------

// The largest magnitude of a pointer's constant or variable offset.
inline constexpr s64 BPF_MAX_VAR_OFF = 1 << 29;

// The walk's step for an ALU or ALU64 instruction: 0 or an error.
[[nodiscard]] int check_alu_op(verifier_env *env, const bpf_insn *insn);
[[nodiscard]] int adjust_scalar_min_max_vals(verifier_env *env, const bpf_insn *insn, verifier_reg *dst_reg,
                                             verifier_reg src_reg);
[[nodiscard]] int adjust_ptr_min_max_vals(verifier_env *env, const bpf_insn *insn, const verifier_reg *ptr_reg,
                                          const verifier_reg *off_reg);
bool check_reg_sane_offset(const verifier_reg *reg, bpf_reg_type type);
[[nodiscard]] int sanitize_ptr_alu(verifier_env *env, const bpf_insn *insn, const verifier_reg *ptr_reg,
                                   verifier_reg *dst_reg, bool off_is_neg);
[[nodiscard]] int sanitize_val_alu(verifier_env *env, const bpf_insn *insn);

// ---- Memory ranges ------------------------------------------------------------------------

// A size-byte access at off from map-value register regno: 0 or -EACCES.
[[nodiscard]] int check_map_access(verifier_env *env, u32 regno, int off, int size);
[[nodiscard]] int __check_map_access(verifier_env *env, u32 regno, int off, int size);
// A size-byte stack access at off through reg: 0 or -EACCES.
[[nodiscard]] int check_stack_access(const verifier_reg *reg, int off, int size);

// ---- Memory accesses ------------------------------------------------------------------------

inline constexpr int ACCESS_READ = 1, ACCESS_WRITE = 2;

// What one helper call's arguments have told so far.
struct arg_meta {
  bpf_map *map;      // the map passed as ARG_MAP_PTR
  bool raw_mode;     // the last memory argument is one the helper writes
  bool pkt_access;   // the prototype accepts packet pointers
  int access_regno;  // register and size of the raw-mode memory argument
  int access_size;
};

// A load (t ACCESS_READ, value_regno receives the value) or store (the
// stored register, or -1) of size code size_code at off from regno.
[[nodiscard]] int check_mem_access(verifier_env *env, int insn_idx, u32 regno, int off, u8 size_code, int t,
                                   int value_regno, bool strict_once);
[[nodiscard]] int check_packet_access(verifier_env *env, u32 regno, int off, int size);
// The context pointer as the program received it: 0 or -EACCES.
[[nodiscard]] int check_ctx_reg(const verifier_reg *reg, u32 regno);
// Stack memory of access_size bytes passed to a helper.
[[nodiscard]] int check_stack_boundary(verifier_env *env, u32 regno, int access_size, bool zero_size_allowed,
                                       arg_meta *meta);
[[nodiscard]] int check_helper_mem_access(verifier_env *env, u32 regno, int access_size, bool zero_size_allowed,
                                          arg_meta *meta);
// The walk's step for an LDX, STX, ST or LD instruction (a 64-bit load
// reads its second slot behind insn): 0 or an error.
[[nodiscard]] int check_load_store(verifier_env *env, int insn_idx, const bpf_insn *insn);

// ---- Register state operations ------------------------------------------------------

void __mark_reg_known(verifier_reg *reg, u64 imm);
void __mark_reg_known_zero(verifier_reg *reg);
void __mark_reg_unknown(verifier_reg *reg);
void __mark_reg_unbounded(verifier_reg *reg);
void mark_reg_known_zero(verifier_reg *regs, u32 regno);
void mark_reg_unknown(verifier_reg *regs, u32 regno);
void mark_reg_not_init(verifier_reg *regs, u32 regno);
// The initial state of a walk.
void init_reg_state(verifier_state *state);
// Checks operand regno of the current state: 0, -EINVAL or -EACCES.
[[nodiscard]] int check_reg_arg(verifier_env *env, u32 regno, int mode);
// Records a read of register regno of state for liveness (not R10).
void mark_reg_read(const verifier_state *state, u32 regno);
// The same for the spill in stack slot slot.
void mark_stack_slot_read(const verifier_state *state, int slot);
void coerce_reg_to_size(verifier_reg *reg, int size);
void __update_reg_bounds(verifier_reg *reg);
void __reg_deduce_bounds(verifier_reg *reg);
void __reg_bound_offset(verifier_reg *reg);
void __reg_combine_min_max(verifier_reg *a, verifier_reg *b);
// What jump op with val as the right operand teaches the register on the
// taken side (true_reg) and the fall-through side (false_reg).
void reg_set_min_max(verifier_reg *true_reg, verifier_reg *false_reg, u64 val, u8 opcode);
// The same with val as the left operand.
void reg_set_min_max_inv(verifier_reg *true_reg, verifier_reg *false_reg, u64 val, u8 opcode);
// A comparison of packet pointer dst with the packet end proved its fixed
// offset inside the data: the range goes to every copy.
void find_good_pkt_pointers(verifier_state *state, const verifier_reg *dst, bool range_right_open);
// The null test of lookup result regno: every copy becomes the value 0
// (is_null) or a pointer into the value (or the inner map).
void mark_map_regs(verifier_state *state, u32 regno, bool is_null);
void mark_map_reg(verifier_reg *regs, u32 regno, u32 id, bool is_null);
// Copies src into dst, sizing dst's slots: 0 or -ENOMEM.
[[nodiscard]] int copy_verifier_state(verifier_state *dst, const verifier_state *src);
// Frees a state's slots (and the state itself when free_self).
void free_verifier_state(verifier_state *state, bool free_self);

}  // namespace zavik
