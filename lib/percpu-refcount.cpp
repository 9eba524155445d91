// percpu_ref mode switching. All switches run under one switch lock (masked
// interrupts) and wait on one shared queue; the switch to atomic mode takes
// an RCU grace period, after which no get or put can still be using the
// per-processor counter, so it can be folded into the shared count.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/percpu-refcount.h>
#include <zavik/percpu.h>
#include <zavik/sched.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

constinit wait_queue_head percpu_ref_switch_waitq = {LIST_HEAD_INIT(percpu_ref_switch_waitq.head)};

u32 *percpu_count_ptr(percpu_ref *ref) {
  return reinterpret_cast<u32 *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

void percpu_ref_call_confirm_rcu(rcu_head *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  ref->confirm_switch(ref);
  ref->confirm_switch = nullptr;
  wake_up_all(&percpu_ref_switch_waitq);
  // Drop the reference taken for the switch; this may release the ref.
  percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  u32 count = *percpu_count_ptr(ref);
  // Folds the per-processor references in and removes the bias in one step,
  // so the count cannot touch 0 in between.
  atomic_add(static_cast<int>(count - PERCPU_COUNT_BIAS), &ref->count);
  WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
            reinterpret_cast<void *>(ref->release), static_cast<long>(atomic_read(&ref->count)));
  percpu_ref_call_confirm_rcu(rcu);
}

// Sleeps (uninterruptibly, interrupts unmasked) until no switch to atomic
// mode is in progress. Called and returns with interrupts masked.
void wait_for_switch_locked(percpu_ref *ref) {
  if (!ref->confirm_switch)
    return;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    prepare_to_wait(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (!ref->confirm_switch)
      break;
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
  finish_wait(&percpu_ref_switch_waitq, &wait);
}

void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch) {
  if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
    if (confirm_switch)
      confirm_switch(ref);
    return;
  }
  // From here on get and put use the shared count.
  ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
  // Keeps the ref alive until the switch has been confirmed.
  percpu_ref_get(ref);
  // On one processor without preemption the scheduler-flavoured grace
  // period and the plain one are the same.
  call_rcu(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref *ref) {
  u32 *percpu_count = percpu_count_ptr(ref);
  BUG_ON(!percpu_count);
  if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
    return;
  atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);
  *percpu_count = 0;
  barrier();
  ref->percpu_count_ptr &= ~__PERCPU_REF_ATOMIC;
}

// Called with the switch lock held (interrupts masked).
void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t confirm_switch) {
  wait_for_switch_locked(ref);
  if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
    __percpu_ref_switch_to_atomic(ref, confirm_switch);
  else
    __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp) {
  // At least 4-byte alignment leaves the two low bits free for the mode.
  void *counter = __alloc_percpu_gfp(sizeof(u32), alignof(u32) < 4 ? 4 : alignof(u32), gfp);
  if (!counter)
    return -ENOMEM;
  ref->percpu_count_ptr = reinterpret_cast<uintptr_t>(counter);
  ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;

  u32 start_count = 0;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  else
    start_count += PERCPU_COUNT_BIAS;

  if (flags & PERCPU_REF_INIT_DEAD)
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  else
    start_count++;

  atomic_set(&ref->count, static_cast<int>(start_count));
  ref->release = release;
  ref->confirm_switch = nullptr;
  return 0;
}

void percpu_ref_exit(percpu_ref *ref) {
  u32 *percpu_count = percpu_count_ptr(ref);
  if (!percpu_count)
    return;
  // A switch in progress would still read the counter from its callback.
  WARN_ON_ONCE(ref->confirm_switch);
  free_percpu(percpu_count);
  ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch) {
  irq_save_guard switch_lock;
  ref->force_atomic = true;
  __percpu_ref_switch_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref) {
  percpu_ref_switch_to_atomic(ref, nullptr);
  irq_save_guard switch_lock;
  wait_for_switch_locked(ref);
}

void percpu_ref_switch_to_percpu(percpu_ref *ref) {
  irq_save_guard switch_lock;
  ref->force_atomic = false;
  __percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill) {
  irq_save_guard switch_lock;
  WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!", __func__,
            reinterpret_cast<void *>(ref->release));
  ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  __percpu_ref_switch_mode(ref, confirm_kill);
  percpu_ref_put(ref);
}

void percpu_ref_reinit(percpu_ref *ref) {
  irq_save_guard switch_lock;
  WARN_ON_ONCE(!percpu_ref_is_zero(ref));
  ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
  percpu_ref_get(ref);
  __percpu_ref_switch_mode(ref, nullptr);
}

}  // namespace zavik
