// Range checks of memory accesses through map-value and stack pointers:
// the fixed offset plus every value the variable part may take must stay
// inside the object.
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

// off plus the low 32 bits of v, wrapping as the 32-bit offset does.
int low32_sum(int off, u64 v) { return static_cast<s32>(static_cast<u32>(off) + static_cast<u32>(v)); }
int low32_sum(int off, s64 v) { return low32_sum(off, static_cast<u64>(v)); }

}  // namespace

int __check_map_access(verifier_env *env, u32 regno, int off, int size) {
  const bpf_map *map = env->state->regs[regno].map_ptr;
  if (off < 0 || size <= 0 || static_cast<s64>(off) + size > map->value_size) {
    verbose("invalid access to map value, value_size=%d off=%d size=%d\n", map->value_size, off, size);
    return -EACCES;
  }
  return 0;
}

int check_map_access(verifier_env *env, u32 regno, int off, int size) {
  const verifier_reg *reg = &env->state->regs[regno];
  if (verifier_log_level())
    print_verifier_state(env->state);
  // The smallest offset the access may take must not be negative; an
  // unbounded or 32-bit overflowing minimum counts as negative.
  s64 lowest = static_cast<s64>(static_cast<u64>(static_cast<s64>(off)) + static_cast<u64>(reg->smin_value));
  if (reg->smin_value < 0 && (reg->smin_value == S64_MIN || lowest != static_cast<s32>(lowest) || lowest < 0)) {
    verbose("R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
    return -EACCES;
  }
  int err = __check_map_access(env, regno, low32_sum(off, reg->smin_value), size);
  if (err) {
    verbose("R%d min value is outside of the array range\n", regno);
    return err;
  }
  if (reg->umax_value >= static_cast<u64>(BPF_MAX_VAR_OFF)) {
    verbose("R%d unbounded memory access, make sure to bounds check any array access into a map\n", regno);
    return -EACCES;
  }
  err = __check_map_access(env, regno, low32_sum(off, reg->umax_value), size);
  if (err)
    verbose("R%d max value is outside of the array range\n", regno);
  return err;
}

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

}  // namespace zavik
