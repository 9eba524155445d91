// The verifier log's two fixed formats: the register dump and the
// instruction printer, with their name tables. Both write through verbose,
// so nothing is formatted when no log is kept.
#include <zavik/bpf_verifier.h>
#include <zavik/kernel.h>

namespace zavik {

// Renders register states and instructions as log text by looking names up in tables. The tables
// are indexed directly by register type, helper number or opcode bits, so the order of their
// entries must follow those encodings. print_verifier_state goes through registers and spilled
// slots, leaving the details of each register to print_reg, while print_bpf_insn decodes a single
// instruction by its class. The type and helper names also serve the error messages of the call
// checks.
const char *const reg_type_str[VERIFIER_REG_TYPES] = {
    "?", "inv", "ctx", "map_ptr", "map_value", "map_value_or_null", "fp", "pkt", "pkt_end",
};

namespace {

// Indexed by the class itself; 6 is the one value without a class here, hence its BUG entry.
constexpr const char *class_name[8] = {"ld", "ldx", "st", "stx", "alu", "jmp", "BUG", "alu64"};
// The index is the size field shifted right by 3, so the order is that of the encoding and not of
// width: 0x00 is u32, 0x08 u16, 0x10 u8 and 0x18 u64.
constexpr const char *size_name[4] = {"u32", "u16", "u8", "u64"};
// Indexed by the operation's high four bits: 0xb0 gives entry 11, the plain assignment. The two
// empty strings fill the unused codes, so that each four-bit value has an entry.
constexpr const char *alu_op_name[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
                                         "neg", "%=", "^=", "=", "s>>=", "endian", "", ""};
constexpr const char *jmp_op_name[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
                                         "call", "exit", "<", "<=", "s<", "s<=", "", ""};

// The position is the helper's number, so a new name belongs at the end: bpf_tail_call is entry
// 12, the number the call check uses. If BPF_MAX_FUNC_ID grows without a name being added, the
// entry is null, which func_id_name catches.
constexpr const char *func_names[BPF_MAX_FUNC_ID + 1] = {
    "bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem", "bpf_probe_read",
    "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32", "bpf_get_smp_processor_id",
    "bpf_skb_store_bytes", "bpf_l3_csum_replace", "bpf_l4_csum_replace", "bpf_tail_call", "bpf_clone_redirect",
    "bpf_get_current_pid_tgid", "bpf_get_current_uid_gid", "bpf_get_current_comm", "bpf_get_cgroup_classid",
    "bpf_skb_vlan_push", "bpf_skb_vlan_pop", "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key",
    "bpf_perf_event_read", "bpf_redirect", "bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes",
    "bpf_get_stackid", "bpf_csum_diff", "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt", "bpf_skb_change_proto",
    "bpf_skb_change_type", "bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task",
    "bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail", "bpf_skb_pull_data",
    "bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id", "bpf_skb_change_head",
    "bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie", "bpf_get_socket_uid", "bpf_set_hash",
    "bpf_setsockopt", "bpf_skb_adjust_room", "bpf_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update",
};

bool reg_has_map(bpf_reg_type type) {
  return type == CONST_PTR_TO_MAP || type == PTR_TO_MAP_VALUE || type == PTR_TO_MAP_VALUE_OR_NULL;
}

// Bounds are printed only where they tell something. A scalar known to lie in 0 to 255 shows
// umax_value=255 but neither signed bound, as these equal the unsigned ones, and no umin_value, as
// that is 0.
void print_reg(int regno, const verifier_reg *reg) {
  bpf_reg_type t = reg->type;
  verbose(" R%d=%s", regno, reg_type_str[t]);
  if ((t == SCALAR || t == PTR_TO_STACK) && tnum_is_const(reg->var_off)) {
    // The offset is sign-extended before the unsigned addition, so a frame pointer with offset -8
    // wraps round to -8 and prints as fp-8. A scalar constant 5 prints as inv5.
    verbose("%lld", static_cast<long long>(reg->var_off.value + static_cast<u64>(static_cast<s64>(reg->off))));
    return;
  }
  verbose("(id=%d", reg->id);
  if (t != SCALAR)
    verbose(",off=%d", reg->off);
  if (t == PTR_TO_PACKET)
    verbose(",r=%d", reg->range);
  else if (reg_has_map(t) && reg->map_ptr)
    verbose(",ks=%d,vs=%d", reg->map_ptr->key_size, reg->map_ptr->value_size);
  if (tnum_is_const(reg->var_off)) {
    verbose(",imm=%llx", static_cast<unsigned long long>(reg->var_off.value));
  } else {
    if (reg->smin_value != static_cast<s64>(reg->umin_value) && reg->smin_value != S64_MIN)
      verbose(",smin_value=%lld", static_cast<long long>(reg->smin_value));
    if (reg->smax_value != static_cast<s64>(reg->umax_value) && reg->smax_value != S64_MAX)
      verbose(",smax_value=%lld", static_cast<long long>(reg->smax_value));
    if (reg->umin_value != 0)
      verbose(",umin_value=%llu", static_cast<unsigned long long>(reg->umin_value));
    if (reg->umax_value != U64_MAX)
      verbose(",umax_value=%llu", static_cast<unsigned long long>(reg->umax_value));
    if (!tnum_is_unknown(reg->var_off)) {
      char tn[TNUM_STR_SIZE];
      tnum_strn(tn, sizeof(tn), reg->var_off);
      verbose(",var_off=%s", tn);
    }
  }
  verbose(")");
}

}  // namespace

// Accepts any number, including negative ones, because check_call uses it to report ids it has
// just found out of range.
const char *func_id_name(int id) {
  if (id >= 0 && id <= static_cast<int>(BPF_MAX_FUNC_ID) && func_names[id])
    return func_names[id];
  return "unknown";
}

void print_verifier_state(const verifier_state *state) {
  for (int i = 0; i < VERIFIER_REGS; i++)
    if (state->regs[i].type != NOT_INIT)
      print_reg(i, &state->regs[i]);
  // Slots count downwards from the frame pointer: slot 0 is fp-8 and slot 2 is fp-24. Only spilled
  // registers are listed, so slots holding plain data don't appear.
  for (int i = 0; i < state->stack_bytes / 8; i++)
    if (state->slots[i].kind[0] == SLOT_SPILL)
      verbose(" fp%d=%s", -8 * (i + 1), reg_type_str[state->slots[i].spilled.type]);
  verbose("\n");
}

// A 64-bit immediate load takes two slots, so insn[1] must be readable when insn points at one.
void print_bpf_insn(const bpf_insn *insn, bool privileged) {
  u8 c = insn->code;
  u8 cls = bpf_class(c);
  const char *size = size_name[bpf_size(c) >> 3];
  switch (cls) {
    case BPF_ALU:
    case BPF_ALU64: {
      const char *pfx = cls == BPF_ALU ? "(u32) " : "";
      const char *op = alu_op_name[bpf_op(c) >> 4];
      // Unary operations share these two formats, so a 64-bit negation with immediate 0 appears as
      // "(87) r1 neg 0".
      if (bpf_src(c) == BPF_X)
        verbose("(%02x) %sr%d %s %sr%d\n", c, pfx, insn->dst_reg, op, pfx, insn->src_reg);
      else
        verbose("(%02x) %sr%d %s %s%d\n", c, pfx, insn->dst_reg, op, pfx, insn->imm);
      return;
    }
    case BPF_STX:
      if (bpf_mode(c) == BPF_MEM)
        verbose("(%02x) *(%s *)(r%d %+d) = r%d\n", c, size, insn->dst_reg, insn->off, insn->src_reg);
      else if (bpf_mode(c) == BPF_XADD)
        verbose("(%02x) lock *(%s *)(r%d %+d) += r%d\n", c, size, insn->dst_reg, insn->off, insn->src_reg);
      else
        verbose("BUG_%02x\n", c);
      return;
    case BPF_ST:
      if (bpf_mode(c) == BPF_MEM)
        verbose("(%02x) *(%s *)(r%d %+d) = %d\n", c, size, insn->dst_reg, insn->off, insn->imm);
      else
        verbose("BUG_st_%02x\n", c);
      return;
    case BPF_LDX:
      if (bpf_mode(c) == BPF_MEM)
        verbose("(%02x) r%d = *(%s *)(r%d %+d)\n", c, insn->dst_reg, size, insn->src_reg, insn->off);
      else
        verbose("BUG_ldx_%02x\n", c);
      return;
    case BPF_LD:
      if (bpf_mode(c) == BPF_ABS) {
        verbose("(%02x) r0 = *(%s *)skb[%d]\n", c, size, insn->imm);
      } else if (bpf_mode(c) == BPF_IND) {
        verbose("(%02x) r0 = *(%s *)skb[r%d + %d]\n", c, size, insn->src_reg, insn->imm);
      } else if (bpf_mode(c) == BPF_IMM && bpf_size(c) == BPF_DW) {
        // Both halves are made unsigned before they are joined; a low half of -1 would otherwise
        // sign-extend and overwrite the upper half. With 1 in the second slot the result is
        // 0x1ffffffff.
        u64 imm = static_cast<u32>(insn[0].imm) | static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32;
        // For an unprivileged load the value standing for a map is shown as 0, which keeps it out
        // of the log.
        if (insn->src_reg == BPF_PSEUDO_MAP_FD && !privileged)
          imm = 0;
        verbose("(%02x) r%d = 0x%llx\n", c, insn->dst_reg, static_cast<unsigned long long>(imm));
      } else {
        verbose("BUG_ld_%02x\n", c);
      }
      return;
    case BPF_JMP: {
      u8 op = bpf_op(c);
      // The jump distance printed below counts from the next instruction: "goto pc+2" at slot 5
      // leads to slot 8. Immediates of conditional jumps appear as unsigned 32-bit hex, so -1
      // reads 0xffffffff.
      if (op == BPF_CALL)
        verbose("(%02x) call %s#%d\n", c, func_id_name(insn->imm), insn->imm);
      else if (c == (BPF_JMP | BPF_JA))
        verbose("(%02x) goto pc%+d\n", c, insn->off);
      else if (c == (BPF_JMP | BPF_EXIT))
        verbose("(%02x) exit\n", c);
      else if (bpf_src(c) == BPF_X)
        verbose("(%02x) if r%d %s r%d goto pc%+d\n", c, insn->dst_reg, jmp_op_name[op >> 4], insn->src_reg,
                insn->off);
      else
        verbose("(%02x) if r%d %s 0x%x goto pc%+d\n", c, insn->dst_reg, jmp_op_name[op >> 4],
                static_cast<u32>(insn->imm), insn->off);
      return;
    }
    default:
      verbose("(%02x) %s\n", c, class_name[cls]);
  }
}

}  // namespace zavik
