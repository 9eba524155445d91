// Reference counts that switch between a cheap per-processor mode (get and
// put touch only the per-processor counter) and an exact shared atomic mode.
// Killing a ref switches it to atomic mode for good and drops the initial
// reference; release runs when the atomic count reaches 0.
//
// While in per-processor mode the shared count carries PERCPU_COUNT_BIAS, so
// it cannot reach 0 before the switch back folds the per-processor counter
// in and removes the bias in one atomic addition.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref *ref);

// Low bits of percpu_count_ptr.
inline constexpr uintptr_t __PERCPU_REF_ATOMIC = 1u << 0;
inline constexpr uintptr_t __PERCPU_REF_DEAD = 1u << 1;
inline constexpr uintptr_t __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;

// Flags of percpu_ref_init.
inline constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0;
inline constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;

inline constexpr u32 PERCPU_COUNT_BIAS = 0x80000000u;

struct percpu_ref {
  atomic_t count;
  // The per-processor counter (one 32-bit word on this system) with the
  // mode bits above in its low bits; 3 after percpu_ref_exit.
  uintptr_t percpu_count_ptr;
  percpu_ref_func_t release;
  // Set while a switch to atomic mode is in progress.
  percpu_ref_func_t confirm_switch;
  bool force_atomic : 1;
  rcu_head rcu;
};

// Allocates the per-processor counter (-ENOMEM when that fails) and starts
// the ref with one reference, in per-processor mode unless flags say atomic
// or dead. May sleep when gfp allows.
[[nodiscard]] int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
// Frees the per-processor counter; the ref must not be used afterwards.
void percpu_ref_exit(percpu_ref *ref);
// Stays atomic until percpu_ref_switch_to_percpu; confirm runs once the ref
// is atomic. These and the kill and reinit may sleep: task context only.
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
// Marks the ref dead, switches it to atomic mode (confirm_kill runs when
// that is done) and drops the initial reference.
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill);
// Makes a ref whose count reached 0 live again with one reference.
void percpu_ref_reinit(percpu_ref *ref);

inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-processor counter while the ref is neither atomic nor dead, else NULL.
__always_inline u32 *__percpu_ref_counter(percpu_ref *ref) {
  uintptr_t ptr = *static_cast<volatile uintptr_t *>(&ref->percpu_count_ptr);
  if (ptr & __PERCPU_REF_ATOMIC_DEAD)
    return nullptr;
  return reinterpret_cast<u32 *>(ptr);
}

// get and put may run in any context, interrupt handlers included.
inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr) {
  irq_save_guard guard;
  if (u32 *pcount = __percpu_ref_counter(ref))
    *pcount += static_cast<u32>(nr);
  else
    atomic_add(static_cast<int>(nr), &ref->count);
}

inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// A reference unless the count already reached 0.
[[nodiscard]] inline bool percpu_ref_tryget(percpu_ref *ref) {
  irq_save_guard guard;
  if (u32 *pcount = __percpu_ref_counter(ref)) {
    (*pcount)++;
    return true;
  }
  return atomic_inc_not_zero(&ref->count);
}

// A reference unless the ref has been killed.
[[nodiscard]] inline bool percpu_ref_tryget_live(percpu_ref *ref) {
  irq_save_guard guard;
  if (u32 *pcount = __percpu_ref_counter(ref)) {
    (*pcount)++;
    return true;
  }
  if (ref->percpu_count_ptr & __PERCPU_REF_DEAD)
    return false;
  return atomic_inc_not_zero(&ref->count);
}

inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr) {
  bool last = false;
  {
    irq_save_guard guard;
    if (u32 *pcount = __percpu_ref_counter(ref))
      *pcount -= static_cast<u32>(nr);
    else
      last = atomic_sub_and_test(static_cast<int>(nr), &ref->count);
  }
  if (unlikely(last))
    ref->release(ref);
}

inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_is_dying(const percpu_ref *ref) { return ref->percpu_count_ptr & __PERCPU_REF_DEAD; }

// True when the ref is atomic and its count is 0.
inline bool percpu_ref_is_zero(percpu_ref *ref) {
  if (__percpu_ref_counter(ref))
    return false;
  return atomic_read(&ref->count) == 0;
}

}  // namespace zavik
