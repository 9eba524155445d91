// Rewriting after a successful walk: context accesses become accesses to
// the kernel objects behind the context, the program type's prologue goes
// in front, reused stack slots are zeroed before a pointer is spilled into
// them, 32-bit divisions clear the divisor's upper half, pointer
// arithmetic with a register offset is masked against speculation, tail
// calls get their guard and opcode, and helper calls are bound to their
// routines. Each pass walks the slots that existed before it, keeping the
// number of slots added so far.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/kernel.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

constexpr u32 INSN_BUF = 16;

constexpr bpf_insn alu64_k(u8 op, u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn alu64_x(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }

// Replaces slot off by cnt instructions, growing the per-slot records with
// the program: the old record of off describes the patch's last slot.
bpf_prog *bpf_patch_insn_data(verifier_env *env, u32 off, const bpf_insn *patch, u32 cnt) {
  if (cnt == 1)
    return bpf_patch_insn_single(env->prog, off, patch, cnt);
  u32 old_len = env->prog->len;
  auto *aux = static_cast<insn_aux *>(vzalloc(static_cast<unsigned long>(sizeof(insn_aux)) * (old_len + cnt - 1)));
  if (!aux)
    return nullptr;
  bpf_prog *prog = bpf_patch_insn_single(env->prog, off, patch, cnt);
  if (!prog) {
    vfree(aux);
    return nullptr;
  }
  memcpy(aux, env->aux, sizeof(insn_aux) * off);
  memcpy(aux + off + cnt - 1, env->aux + off, sizeof(insn_aux) * (old_len - off));
  for (u32 i = off; i < off + cnt - 1; i++)
    aux[i].seen = true;
  vfree(env->aux);
  env->aux = aux;
  return prog;
}

bool patch(verifier_env *env, u32 off, const bpf_insn *buf, u32 cnt) {
  bpf_prog *prog = bpf_patch_insn_data(env, off, buf, cnt);
  if (!prog)
    return false;
  env->prog = prog;
  return true;
}

bool is_ldx_mem(u8 code) {
  return code == (BPF_LDX | BPF_MEM | BPF_W) || code == (BPF_LDX | BPF_MEM | BPF_H) ||
         code == (BPF_LDX | BPF_MEM | BPF_B) || code == (BPF_LDX | BPF_MEM | BPF_DW);
}
bool is_stx_mem(u8 code) {
  return code == (BPF_STX | BPF_MEM | BPF_W) || code == (BPF_STX | BPF_MEM | BPF_H) ||
         code == (BPF_STX | BPF_MEM | BPF_B) || code == (BPF_STX | BPF_MEM | BPF_DW);
}

int size_bytes(u8 size_code) {
  return size_code == BPF_W ? 4 : size_code == BPF_H ? 2 : size_code == BPF_B ? 1 : 8;
}

}  // namespace

int convert_ctx_accesses(verifier_env *env) {
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  bpf_insn buf[INSN_BUF];
  u32 delta = 0;
  if (ops && ops->gen_prologue) {
    int cnt = ops->gen_prologue(buf, env->direct_pkt_write, env->prog);
    if (cnt >= static_cast<int>(INSN_BUF)) {
      verbose("bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    if (cnt > 0) {
      if (!patch(env, 0, buf, static_cast<u32>(cnt)))
        return -ENOMEM;
      delta = static_cast<u32>(cnt - 1);
    }
  }
  // The zeroing stores go in whether or not the type converts context
  // accesses: they keep an unprivileged program's spilled pointers apart
  // from the data the slot held before.
  bool convert = ops && ops->convert_ctx_access;

  u32 insn_cnt = env->prog->len - delta;
  for (u32 i = 0; i < insn_cnt; i++) {
    u32 at = i + delta;
    bpf_insn *insn = &env->prog->insnsi[at];
    int type;
    if (is_ldx_mem(insn->code))
      type = ACCESS_READ;
    else if (is_stx_mem(insn->code))
      type = ACCESS_WRITE;
    else
      continue;

    const insn_aux *aux = &env->aux[at];
    if (type == ACCESS_WRITE && aux->zero_slot_off) {
      // The slot held data on some path: clear it before the pointer goes in.
      buf[0] = bpf_raw_insn(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, static_cast<s16>(aux->zero_slot_off), 0);
      buf[1] = *insn;
      if (!patch(env, at, buf, 2))
        return -ENOMEM;
      delta += 1;
      continue;
    }
    if (!convert || aux->mem_type != PTR_TO_CTX)
      continue;

    int ctx_size = aux->ctx_size;
    int size = size_bytes(bpf_size(insn->code));
    bool narrow = size < ctx_size;
    bpf_insn orig = *insn;
    if (narrow) {
      if (type == ACCESS_WRITE) {
        verbose("bpf verifier narrow ctx access misconfigured\n");
        return -EINVAL;
      }
      u8 size_code = ctx_size == 4 ? BPF_W : ctx_size == 8 ? BPF_DW : BPF_H;
      orig.off = static_cast<s16>(orig.off & ~(ctx_size - 1));
      orig.code = static_cast<u8>(BPF_LDX | BPF_MEM | size_code);
    }
    u32 target_size = 0;
    u32 cnt = ops->convert_ctx_access(type, &orig, buf, env->prog, &target_size);
    if (cnt == 0 || cnt >= INSN_BUF || (ctx_size && !target_size)) {
      verbose("bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    if (narrow && static_cast<u32>(size) < target_size) {
      if (cnt + 1 >= INSN_BUF) {
        verbose("bpf verifier is misconfigured\n");
        return -EINVAL;
      }
      s32 mask = size == 4 ? -1 : static_cast<s32>((1u << (size * 8)) - 1);
      // A 64-bit AND cannot keep 32 bits (its immediate is sign-extended):
      // the 32-bit AND does, clearing the upper half.
      if (ctx_size <= 4 || size == 4)
        buf[cnt++] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, orig.dst_reg, 0, 0, mask);
      else
        buf[cnt++] = bpf_raw_insn(BPF_ALU64 | BPF_AND | BPF_K, orig.dst_reg, 0, 0, mask);
    }
    if (!patch(env, at, buf, cnt))
      return -ENOMEM;
    delta += cnt - 1;
  }
  return 0;
}

int fixup_bpf_calls(verifier_env *env) {
  const bpf_verifier_ops *ops = env->prog->aux->ops;
  bpf_insn buf[INSN_BUF];
  u32 delta = 0;
  u32 insn_cnt = env->prog->len;
  for (u32 i = 0; i < insn_cnt; i++) {
    u32 at = i + delta;
    bpf_insn *insn = &env->prog->insnsi[at];
    const insn_aux *aux = &env->aux[at];

    if (insn->code == (BPF_ALU | BPF_MOD | BPF_X) || insn->code == (BPF_ALU | BPF_DIV | BPF_X)) {
      // A 32-bit division by a register reads its low half only.
      buf[0] = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_X, insn->src_reg, insn->src_reg, 0, 0);
      buf[1] = *insn;
      if (!patch(env, at, buf, 2))
        return -ENOMEM;
      delta += 1;
      continue;
    }

    if (insn->code == (BPF_ALU64 | BPF_ADD | BPF_X) || insn->code == (BPF_ALU64 | BPF_SUB | BPF_X)) {
      if (!aux->alu_sanitize || aux->alu_sanitize == SANITIZE_SCALAR)
        continue;
      // AX becomes all ones when 0 <= r < alu_limit and 0 otherwise, and
      // masks the offset, so that a mispredicted bound check cannot move
      // the pointer out of its object.
      bool isneg = aux->alu_sanitize & SANITIZE_NEG;
      bool issrc = aux->alu_sanitize & SANITIZE_SRC;
      u8 r = issrc ? insn->src_reg : insn->dst_reg;
      bpf_insn op = *insn;
      u32 cnt = 0;
      if (isneg)
        buf[cnt++] = alu64_k(BPF_MUL, r, -1);
      buf[cnt++] = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, static_cast<s32>(aux->alu_limit - 1));
      buf[cnt++] = alu64_x(BPF_SUB, BPF_REG_AX, r);
      buf[cnt++] = alu64_x(BPF_OR, BPF_REG_AX, r);
      buf[cnt++] = alu64_k(BPF_NEG, BPF_REG_AX, 0);
      buf[cnt++] = alu64_k(BPF_ARSH, BPF_REG_AX, 63);
      if (issrc) {
        buf[cnt++] = alu64_x(BPF_AND, BPF_REG_AX, r);
        op.src_reg = BPF_REG_AX;
      } else {
        buf[cnt++] = alu64_x(BPF_AND, r, BPF_REG_AX);
      }
      if (isneg)
        op.code = op.code == (BPF_ALU64 | BPF_ADD | BPF_X) ? (BPF_ALU64 | BPF_SUB | BPF_X) : (BPF_ALU64 | BPF_ADD | BPF_X);
      buf[cnt++] = op;
      if (isneg && issrc)
        buf[cnt++] = alu64_k(BPF_MUL, r, -1);
      if (!patch(env, at, buf, cnt))
        return -ENOMEM;
      delta += cnt - 1;
      continue;
    }

    if (insn->code != (BPF_JMP | BPF_CALL))
      continue;
    if (insn->imm == 24)  // bpf_get_route_realm
      env->prog->dst_needed = 1;
    if (insn->imm == 7)  // bpf_get_prandom_u32
      bpf_user_rnd_init_once();
    if (insn->imm == 12) {  // bpf_tail_call
      // The tail call may leave through another program, which reads the
      // whole control block and stack.
      env->prog->cb_access = 1;
      env->prog->aux->stack_depth = MAX_BPF_STACK;
      insn->imm = 0;
      insn->code = BPF_JMP | BPF_TAIL_CALL;
      bpf_map *map = aux->call_map;
      if (map == call_map_poison()) {
        verbose("tail_call obusing map_ptr\n");
        return -EINVAL;
      }
      if (!map || !map->unpriv_array)
        continue;
      // An out-of-range index skips the call; the index used is masked.
      const bpf_array *array = container_of(map, bpf_array, map);
      buf[0] = bpf_raw_insn(BPF_JMP | BPF_JGE | BPF_K, BPF_REG_3, 0, 2, static_cast<s32>(map->max_entries));
      buf[1] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, BPF_REG_3, 0, 0, static_cast<s32>(array->index_mask));
      buf[2] = *insn;
      if (!patch(env, at, buf, 3))
        return -ENOMEM;
      delta += 2;
      continue;
    }
    if (insn->imm == 51) {  // bpf_redirect_map takes the program's record in R4
      u64 addr = reinterpret_cast<uintptr_t>(env->prog->aux);
      buf[0] = bpf_raw_insn(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_4, 0, 0, static_cast<s32>(static_cast<u32>(addr)));
      buf[1] = bpf_raw_insn(0, 0, 0, 0, static_cast<s32>(static_cast<u32>(addr >> 32)));
      buf[2] = *insn;
      if (!patch(env, at, buf, 3))
        return -ENOMEM;
      delta += 2;
      at += 2;
      insn = &env->prog->insnsi[at];
    }
    const helper_proto *fn = ops && ops->get_func_proto ? ops->get_func_proto(insn->imm) : nullptr;
    if (!fn || !fn->func) {
      verbose("kernel subsystem misconfigured func %s#%d\n", func_id_name(insn->imm), insn->imm);
      return -EFAULT;
    }
    insn->imm = bpf_helper_imm(fn->func);
  }
  return 0;
}

}  // namespace zavik
