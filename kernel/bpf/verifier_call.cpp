// Helper calls: the helper must exist for the program's type, each
// argument register must hold what the prototype demands, the map passed
// must suit the helper, and the result and caller-saved registers get
// their new abstract values.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/filter.h>

namespace zavik {

namespace {

// Checks one helper call and updates the walk's current state with its effects. check_call looks
// up the helper's prototype and runs check_func_arg over R1 to R5 in order, sharing one arg_meta:
// an earlier argument leaves the map or the buffer mode there, and a later key, value or size
// argument relies on it. Only when the arguments pass are the helper's writes recorded, R0 to R5
// replaced, the map matched against the helper, and packet pointers dropped if the helper may move
// packet data.
constexpr int FN_MAP_LOOKUP = 1, FN_MAP_DELETE = 3, FN_TAIL_CALL = 12, FN_PERF_EVENT_READ = 22,
              FN_PERF_EVENT_OUTPUT = 25, FN_GET_STACKID = 27, FN_SKB_UNDER_CGROUP = 33,
              FN_TASK_UNDER_CGROUP = 37, FN_REDIRECT_MAP = 51, FN_SK_REDIRECT_MAP = 52, FN_SOCK_MAP_UPDATE = 53;
constexpr u32 MAP_STACK_TRACE = 7, MAP_CGROUP_ARRAY = 8, MAP_SOCKMAP = 15;

bool may_access_pkt_via_helper(u32 type) {
  switch (type) {
  case 3:   // classifier
  case 4:   // action
  case 6:   // XDP
  case 10:  // light-weight tunnel input
  case 11:  // output
  case 12:  // transmit
  case 14:  // socket-map packet parser
    return true;
  default:
    return false;
  }
}

// The pairing is tested from both sides, because either may be the restricted one. A stack-trace
// map passed to a lookup fails in the first switch; a plain array passed to a tail call passes the
// first by default and fails in the second. The second switch uses &= so that it cannot undo a
// refusal by the first.
int check_map_func_compatibility(const bpf_map *map, int func_id) {
  bool ok = true;
  switch (map->map_type) {
  case BPF_MAP_TYPE_PROG_ARRAY:
    ok = func_id == FN_TAIL_CALL;
    break;
  case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    ok = func_id == FN_PERF_EVENT_READ || func_id == FN_PERF_EVENT_OUTPUT;
    break;
  case MAP_STACK_TRACE:
    ok = func_id == FN_GET_STACKID;
    break;
  case MAP_CGROUP_ARRAY:
    ok = func_id == FN_SKB_UNDER_CGROUP || func_id == FN_TASK_UNDER_CGROUP;
    break;
  case BPF_MAP_TYPE_ARRAY_OF_MAPS:
  case BPF_MAP_TYPE_HASH_OF_MAPS:
    ok = func_id == FN_MAP_LOOKUP;
    break;
  case BPF_MAP_TYPE_DEVMAP:
    ok = func_id == FN_REDIRECT_MAP;
    break;
  case MAP_SOCKMAP:
    // Deletion has no case in the second switch, since it also works on map types that the first
    // switch leaves unrestricted.
    ok = func_id == FN_SK_REDIRECT_MAP || func_id == FN_SOCK_MAP_UPDATE || func_id == FN_MAP_DELETE;
    break;
  default:
    break;
  }
  switch (func_id) {
  case FN_TAIL_CALL:
    ok &= map->map_type == BPF_MAP_TYPE_PROG_ARRAY;
    break;
  case FN_PERF_EVENT_READ:
  case FN_PERF_EVENT_OUTPUT:
    ok &= map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY;
    break;
  case FN_GET_STACKID:
    ok &= map->map_type == MAP_STACK_TRACE;
    break;
  case FN_SKB_UNDER_CGROUP:
  case FN_TASK_UNDER_CGROUP:
    ok &= map->map_type == MAP_CGROUP_ARRAY;
    break;
  case FN_REDIRECT_MAP:
    ok &= map->map_type == BPF_MAP_TYPE_DEVMAP;
    break;
  case FN_SK_REDIRECT_MAP:
  case FN_SOCK_MAP_UPDATE:
    ok &= map->map_type == MAP_SOCKMAP;
    break;
  default:
    break;
  }
  if (!ok) {
    verbose("cannot pass map_type %d into func %s#%d\n", map->map_type, func_id_name(func_id), func_id);
    return -EINVAL;
  }
  return 0;
}

// True only when the value is known to be exactly 0; a scalar that merely may be 0 does not count.
bool is_null_const(const verifier_reg *reg) { return reg->type == SCALAR && tnum_equals_const(reg->var_off, 0); }

// Works in two stages: the first switch matches the register's type, the second uses its value.
// Arguments must be checked in ascending order, since a key or value needs meta->map from an
// earlier argument and a size describes the buffer in the register just before it.
int check_func_arg(verifier_env *env, u32 regno, u32 arg_type, arg_meta *meta) {
  verifier_reg *reg = &env->state->regs[regno];
  // Returning before check_reg_arg lets a register the helper doesn't take stay uninitialised.
  if (arg_type == ARG_NONE)
    return 0;
  int err = check_reg_arg(env, regno, OP_SRC);
  if (err)
    return err;
  if (arg_type == ARG_ANY) {
    if (!env->privileged && reg->type != SCALAR) {
      verbose("R%d leaks addr into helper function\n", regno);
      return -EACCES;
    }
    return 0;
  }
  bpf_reg_type type = reg->type;
  // Packet access needs both the program type's permission and the prototype's pkt_access flag.
  if (type == PTR_TO_PACKET && (!may_access_pkt_via_helper(env->prog->type) || !meta->pkt_access)) {
    verbose("helper access to the packet is not allowed\n");
    return -EACCES;
  }
  bpf_reg_type expected;
  bool ok;
  switch (arg_type) {
  case ARG_MAP_KEY:
  case ARG_MAP_VALUE:
    expected = PTR_TO_STACK;
    ok = type == PTR_TO_STACK || type == PTR_TO_PACKET;
    break;
  case ARG_SIZE:
  case ARG_SIZE_OR_ZERO:
    expected = SCALAR;
    ok = type == SCALAR;
    break;
  case ARG_MAP_PTR:
    expected = CONST_PTR_TO_MAP;
    ok = type == CONST_PTR_TO_MAP;
    break;
  case ARG_CTX:
    expected = PTR_TO_CTX;
    ok = type == PTR_TO_CTX;
    if (ok) {
      err = check_ctx_reg(reg, regno);
      if (err)
        return err;
    }
    break;
  case ARG_MEM:
  case ARG_UNINIT_MEM:
    expected = PTR_TO_STACK;
    // The constant 0 is left for the size argument to judge.
    ok = is_null_const(reg) || type == PTR_TO_STACK || type == PTR_TO_PACKET || type == PTR_TO_MAP_VALUE;
    // Set anew for each buffer, so the size argument that follows sees the mode of its own buffer
    // and not that of an earlier one.
    meta->raw_mode = arg_type == ARG_UNINIT_MEM;
    break;
  default:
    verbose("unsupported arg_type %d\n", arg_type);
    return -EFAULT;
  }
  if (!ok) {
    verbose("R%d type=%s expected=%s\n", regno, reg_type_str[type], reg_type_str[expected]);
    return -EACCES;
  }

  switch (arg_type) {
  case ARG_MAP_PTR:
    meta->map = reg->map_ptr;
    return 0;
  case ARG_MAP_KEY:
  case ARG_MAP_VALUE: {
    if (!meta->map) {
      verbose(arg_type == ARG_MAP_KEY ? "invalid map_ptr to access map->key\n"
                                      : "invalid map_ptr to access map->value\n");
      return -EACCES;
    }
    // The length comes from the map, not the program: with a key_size of 4, four bytes at the
    // pointer are checked.
    int size = static_cast<int>(arg_type == ARG_MAP_KEY ? meta->map->key_size : meta->map->value_size);
    if (type == PTR_TO_PACKET)
      return check_packet_access(env, regno, reg->off, size);
    return check_stack_boundary(env, regno, size, false, nullptr);
  }
  case ARG_SIZE:
  case ARG_SIZE_OR_ZERO: {
    bool zero_size_allowed = arg_type == ARG_SIZE_OR_ZERO;
    // A variable size could leave part of a written buffer unwritten: the
    // memory must then be initialised.
    arg_meta *m = tnum_is_const(reg->var_off) ? meta : nullptr;
    if (reg->smin_value < 0) {
      verbose("R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
      return -EACCES;
    }
    // Both ends of the size range are tried on the buffer in regno - 1. For a size in R2 between 0
    // and 64, R1 is checked with 0 and then with 64; a constant 16 is checked once, with 16.
    if (reg->umin_value == 0) {
      err = check_helper_mem_access(env, regno - 1, 0, zero_size_allowed, m);
      if (err)
        return err;
    }
    // Has to precede the cast to int below, which would cut off a large unsigned bound.
    if (reg->umax_value >= static_cast<u64>(BPF_MAX_VAR_OFF)) {
      verbose("R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
      return -EACCES;
    }
    return check_helper_mem_access(env, regno - 1, static_cast<int>(reg->umax_value), zero_size_allowed, m);
  }
  default:
    return 0;
  }
}

// After a helper that may move the packet data no packet pointer is valid.
void clear_all_pkt_pointers(verifier_state *state) {
  for (verifier_reg &r : state->regs)
    if (r.type == PTR_TO_PACKET || r.type == PTR_TO_PACKET_END)
      __mark_reg_unknown(&r);
  for (int i = 0; i < state->stack_bytes / 8; i++) {
    verifier_slot *slot = &state->slots[i];
    // The slot stays a spill, but what it holds becomes an unknown scalar, so reading it back no
    // longer yields a packet pointer.
    if (slot->kind[0] == SLOT_SPILL &&
        (slot->spilled.type == PTR_TO_PACKET || slot->spilled.type == PTR_TO_PACKET_END))
      __mark_reg_unknown(&slot->spilled);
  }
}

}  // namespace

int check_call(verifier_env *env, int func_id, int insn_idx) {
  if (func_id < 0 || func_id > static_cast<int>(BPF_MAX_FUNC_ID)) {
    verbose("invalid func %s#%d\n", func_id_name(func_id), func_id);
    return -EINVAL;
  }
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  const helper_proto *fn = ops && ops->get_func_proto ? ops->get_func_proto(func_id) : nullptr;
  if (!fn) {
    verbose("unknown func %s#%d\n", func_id_name(func_id), func_id);
    return -EINVAL;
  }
  bool changes_data = bpf_helper_changes_pkt_data(fn->func);
  arg_meta meta = {};
  meta.pkt_access = fn->pkt_access;

  const u32 args[5] = {fn->arg1_type, fn->arg2_type, fn->arg3_type, fn->arg4_type, fn->arg5_type};
  int uninit = 0;
  for (u32 a : args)
    uninit += a == ARG_UNINIT_MEM;
  // arg_meta has room for a single buffer to be marked as written, so a prototype with two
  // uninitialised buffers cannot be handled.
  if (uninit > 1) {
    verbose("kernel subsystem misconfigured func %s#%d\n", func_id_name(func_id), func_id);
    return -EINVAL;
  }
  verifier_reg *regs = env->state->regs;
  int err;
  for (u32 i = 0; i < 2; i++) {
    err = check_func_arg(env, BPF_REG_1 + i, args[i], &meta);
    if (err)
      return err;
  }
  if (func_id == FN_TAIL_CALL) {
    if (!meta.map) {
      verbose("verifier bug\n");
      return -EINVAL;
    }
    // The guard of the rewriting is made for one program array.
    bpf_map *&call_map = env->aux[insn_idx].call_map;
    // The same call may be reached on several paths. The first map is remembered, and a different
    // one on a later path replaces it with the poison value, which then differs from every real
    // map and so stays. fixup_bpf_calls rejects the program on finding it.
    if (!call_map)
      call_map = meta.map;
    else if (call_map != meta.map)
      call_map = call_map_poison();
  }
  for (u32 i = 2; i < 5; i++) {
    err = check_func_arg(env, BPF_REG_1 + i, args[i], &meta);
    if (err)
      return err;
  }
  // Mark the bytes the helper writes as written.
  for (int i = 0; i < meta.access_size; i++) {
    // Must run before the registers are reset below, as the buffer's pointer is still needed from
    // access_regno, one of the argument registers. With no such buffer access_size is 0 and
    // nothing is marked.
    err = check_mem_access(env, insn_idx, static_cast<u32>(meta.access_regno), i, BPF_B, ACCESS_WRITE, -1, false);
    if (err)
      return err;
  }
  // R6 to R9 keep their values across the call. R0 is reset too, so after RET_NONE it stays
  // uninitialised.
  for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
    mark_reg_not_init(regs, i);
    (void)check_reg_arg(env, i, OP_DST_NO_MARK);
  }
  switch (fn->ret_type) {
  case RET_SCALAR:
    mark_reg_unknown(regs, BPF_REG_0);
    break;
  case RET_NONE:
    break;
  case RET_MAP_VALUE_OR_NULL:
    if (!meta.map) {
      verbose("kernel subsystem misconfigured verifier\n");
      return -EINVAL;
    }
    mark_reg_known_zero(regs, BPF_REG_0);
    regs[BPF_REG_0].type = PTR_TO_MAP_VALUE_OR_NULL;
    regs[BPF_REG_0].off = 0;
    regs[BPF_REG_0].map_ptr = meta.map;
    // A fresh id ties together later copies of this result, so that a null check on one copy
    // settles them all.
    regs[BPF_REG_0].id = ++env->last_id;
    break;
  default:
    verbose("unknown return type %d of func %s#%d\n", fn->ret_type, func_id_name(func_id), func_id);
    return -EINVAL;
  }
  if (meta.map) {
    err = check_map_func_compatibility(meta.map, func_id);
    if (err)
      return err;
  }
  if (changes_data)
    clear_all_pkt_pointers(env->state);
  return 0;
}

}  // namespace zavik
