// The verifier's entries and overall flow: the environment of one
// verification, the log with its levels and limits, the pass that turns map
// descriptors into map pointers, the order of the passes, and the hand-over
// of maps to the program. One mutex serialises every verification; it also
// guards the single log of the system.
#include <zavik/bpf_verifier.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

DEFINE_MUTEX(bpf_verifier_lock);

// The log of the verification in progress.
struct verifier_log {
  u32 level;
  u32 capacity;
  u32 len;
  char *kbuf;
  char __user *ubuf;
};
constinit verifier_log vlog = {};

constexpr u8 LD_IMM64 = BPF_LD | BPF_IMM | BPF_DW;

// Attribute pointers are 64-bit fields of which the low 32 bits count.
char __user *u64_to_user_ptr(u64 v) { return reinterpret_cast<char __user *>(static_cast<uintptr_t>(v)); }

}  // namespace

// ---- The log -----------------------------------------------------------------------

int verifier_log_open(u32 level, u32 size, char __user *ubuf) {
  vlog = {};
  if (!level) {
    if (ubuf || size)
      return -EINVAL;
    return 0;
  }
  if (size < BPF_LOG_MIN_SIZE || size > BPF_LOG_MAX_SIZE || !ubuf)
    return -EINVAL;
  // The caller sizes the log: a failure is its ENOMEM, not a report.
  char *kbuf = static_cast<char *>(
      __vmalloc_node_flags_caller(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, __builtin_return_address(0)));
  if (!kbuf)
    return -ENOMEM;
  kbuf[0] = '\0';
  vlog = {level, size, 0, kbuf, ubuf};
  return 0;
}

u32 verifier_log_level() { return vlog.level; }

void verbose(const char *fmt, ...) {
  if (!vlog.level || vlog.len >= vlog.capacity - 1)
    return;
  va_list args;
  va_start(args, fmt);
  vlog.len += static_cast<u32>(vscnprintf(vlog.kbuf + vlog.len, vlog.capacity - vlog.len, fmt, args));
  va_end(args);
}

int verifier_log_finish(int err) {
  if (!vlog.level)
    return err;
  // A full log may have lost the reason of a refusal or the end of an
  // acceptance: either way the loader is told.
  if (vlog.len >= vlog.capacity - 1)
    err = -ENOSPC;
  if (copy_to_user(vlog.ubuf, vlog.kbuf, vlog.len + 1))
    err = -EFAULT;
  return err;
}

void verifier_log_free() {
  vfree(vlog.kbuf);
  vlog = {};
}

// ---- The map pass ------------------------------------------------------------------

int replace_map_fd_with_map_ptr(verifier_env *env) {
  bpf_insn *insn = env->prog->insnsi;
  u32 len = env->prog->len;
  int err = bpf_prog_calc_tag(env->prog);
  if (err)
    return err;
  for (u32 i = 0; i < len; i++, insn++) {
    u8 cls = bpf_class(insn->code);
    if (cls == BPF_LDX && (bpf_mode(insn->code) != BPF_MEM || insn->imm != 0)) {
      verbose("BPF_LDX uses reserved fields\n");
      return -EINVAL;
    }
    if (cls == BPF_STX &&
        ((bpf_mode(insn->code) != BPF_MEM && bpf_mode(insn->code) != BPF_XADD) || insn->imm != 0)) {
      verbose("BPF_STX uses reserved fields\n");
      return -EINVAL;
    }
    if (insn->code != LD_IMM64)
      continue;
    if (i == len - 1 || insn[1].code != 0 || insn[1].dst_reg != 0 || insn[1].src_reg != 0 || insn[1].off != 0) {
      verbose("invalid bpf_ld_imm64 insn\n");
      return -EINVAL;
    }
    if (insn->src_reg == 0) {
      i++, insn++;
      continue;
    }
    if (insn->src_reg != BPF_PSEUDO_MAP_FD) {
      verbose("unrecognized bpf_ld_imm64 insn\n");
      return -EINVAL;
    }
    fd_ref f(fdget(static_cast<u32>(insn->imm)));
    bpf_map *map = __bpf_map_get(f.get());
    if (IS_ERR(map)) {
      verbose("fd %d is not pointing to valid bpf_map\n", insn->imm);
      return PTR_ERR<int>(map);
    }
    // The address in both halves, as the walk reads a 64-bit constant
    // (the upper one is 0 on the board).
    u64 addr = reinterpret_cast<uintptr_t>(map);
    insn[0].imm = static_cast<s32>(static_cast<u32>(addr));
    insn[1].imm = static_cast<s32>(static_cast<u32>(addr >> 32));
    i++, insn++;
    bool known = false;
    for (u32 j = 0; j < env->map_count; j++)
      known |= env->maps[j] == map;
    if (known)
      continue;
    if (env->map_count >= MAX_USED_MAPS)
      return -E2BIG;
    map = bpf_map_inc(map, false);
    if (IS_ERR(map))
      return PTR_ERR<int>(map);
    env->maps[env->map_count++] = map;
  }
  return 0;
}

void release_maps(verifier_env *env) {
  for (u32 i = 0; i < env->map_count; i++)
    bpf_map_put(env->maps[i]);
}

void convert_pseudo_ld_imm64(verifier_env *env) {
  bpf_insn *insn = env->prog->insnsi;
  for (u32 i = 0; i < env->prog->len; i++, insn++)
    if (insn->code == LD_IMM64)
      insn->src_reg = 0;
}

// ---- Passes after the walk ------------------------------------------------------------

void sanitize_dead_code(verifier_env *env) {
  const bpf_insn nop = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_0, 0, 0);
  for (u32 i = 0; i < env->prog->len; i++)
    if (!env->aux[i].seen)
      env->prog->insnsi[i] = nop;
}

void free_states(verifier_env *env) {
  if (!env->explored)
    return;
  // Nodes still held by a recorded child go when the last child does.
  for (u32 i = 0; i < env->prog->len; i++) {
    explored_node *node = env->explored[i];
    if (!node)
      continue;
    while (node != explored_prune_mark()) {
      explored_node *next = node->next;
      unlist_node(env, node);
      node = next;
    }
  }
  kvfree(env->explored);
  env->explored = nullptr;
}

void free_branch_stack(verifier_env *env) {
  while (branch_entry *e = env->branch_stack) {
    env->branch_stack = e->next;
    drop_hold(env, e->state.parent);
    free_verifier_state(&e->state, false);
    uncharge_state(env, e->charged);
    kfree(e);
    env->branch_count--;
  }
}

// ---- The entries -----------------------------------------------------------------------

namespace {

verifier_env *alloc_env(bpf_prog *prog) {
  auto *env = static_cast<verifier_env *>(kzalloc(sizeof(verifier_env), GFP_KERNEL));
  if (!env)
    return nullptr;
  env->aux = static_cast<insn_aux *>(vzalloc(static_cast<unsigned long>(sizeof(insn_aux)) * prog->len));
  if (!env->aux) {
    kfree(env);
    return nullptr;
  }
  env->prog = prog;
  return env;
}

void free_env(verifier_env *env) {
  vfree(env->aux);
  kfree(env);
}

[[nodiscard]] bool alloc_explored(verifier_env *env) {
  env->explored = static_cast<explored_node **>(
      kvmalloc_node(sizeof(explored_node *) * env->prog->len, GFP_KERNEL | __GFP_ZERO, -1));
  return env->explored != nullptr;
}

// The control-flow check and the walk; the walk's state is freed after it.
int check_and_walk(verifier_env *env) {
  if (!alloc_explored(env))
    return -ENOMEM;
  int ret = check_cfg(env);
  if (ret < 0)
    return ret;
  env->privileged = capable(CAP_SYS_ADMIN);
  env->state_limit = verifier_state_limit();
  ret = do_check(env);
  if (env->state) {
    drop_hold(env, env->state->parent);
    free_verifier_state(env->state, true);
    env->state = nullptr;
  }
  return ret;
}

// Hands the maps to the program (the references go with them) and turns
// the map loads into plain 64-bit loads.
int give_maps_to_prog(verifier_env *env) {
  bpf_prog_aux *aux = env->prog->aux;
  aux->used_maps = static_cast<bpf_map **>(kmalloc_array(env->map_count, sizeof(bpf_map *), GFP_KERNEL));
  if (!aux->used_maps)
    return -ENOMEM;
  memcpy(aux->used_maps, env->maps, sizeof(bpf_map *) * env->map_count);
  aux->used_map_cnt = env->map_count;
  convert_pseudo_ld_imm64(env);
  return 0;
}

}  // namespace

int bpf_check(bpf_prog **prog, const bpf_attr *attr) {
  verifier_env *env = alloc_env(*prog);
  if (!env)
    return -ENOMEM;
  mutex_guard guard(&bpf_verifier_lock);
  int ret = verifier_log_open(attr->load.log_level, attr->load.log_size, u64_to_user_ptr(attr->load.log_buf));
  if (ret) {
    free_env(env);
    return ret;
  }
  env->strict_align = true;

  ret = replace_map_fd_with_map_ptr(env);
  if (ret == 0)
    ret = check_and_walk(env);
  free_branch_stack(env);
  free_states(env);

  if (ret == 0)
    sanitize_dead_code(env);
  if (ret == 0)
    ret = convert_ctx_accesses(env);
  if (ret == 0)
    ret = fixup_bpf_calls(env);

  ret = verifier_log_finish(ret);
  if (ret == 0 && env->map_count)
    ret = give_maps_to_prog(env);

  verifier_log_free();
  if (!env->prog->aux->used_maps)
    release_maps(env);
  *prog = env->prog;
  free_env(env);
  return ret;
}

int bpf_analyzer(bpf_prog *prog, const analyzer_ops *ops, void *priv) {
  verifier_env *env = alloc_env(prog);
  if (!env)
    return -ENOMEM;
  env->analyzer = ops;
  env->analyzer_data = priv;
  mutex_guard guard(&bpf_verifier_lock);
  env->strict_align = true;
  int ret = verifier_log_open(0, 0, nullptr);
  if (ret == 0)
    ret = check_and_walk(env);
  free_branch_stack(env);
  free_states(env);
  free_env(env);
  return ret;
}

}  // namespace zavik
