// Test controls of the host halves of the kernel services that the library
// calls: RCU grace periods, the system workqueue, slab caches, execution
// context, warnings, the scheduler and sequence files. Tests drive time
// explicitly: nothing deferred runs until the test asks for it.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik {

struct kmem_cache;
struct workqueue;
using workqueue_struct = workqueue;
struct seq_file;

namespace host {

// Ends a grace period: runs every callback queued with call_rcu before this
// call (callbacks they queue wait for the next one). Returns how many ran.
size_t rcu_grace_period();
// Callbacks waiting for a grace period.
size_t rcu_pending();

// Runs queued work items, including items they queue, until none is left.
// Returns how many ran.
size_t run_work();
// The same for one queue of its own (from alloc_workqueue).
size_t run_work(workqueue_struct *wq);
// Work items queued and not yet run.
size_t work_queued();

// Make the nth following kmem_cache_alloc (1 = the next one) fail; 0: off.
// As with the real caches, the constructor runs only on fresh objects: an
// object handed back to a cache with a constructor must be in the
// constructor's state again, and kmem_cache_free fails the test otherwise.
void kmem_cache_fail_nth(int n);
// While set, cache allocations whose flags do not allow direct reclaim fail,
// as they do when the allocator has no free object at hand.
void kmem_cache_fail_nonblocking(bool on);
// Objects of the cache allocated and not yet freed (0 for NULL).
long kmem_cache_live(const kmem_cache *cachep);
// The most recently created cache of that name, or NULL.
kmem_cache *kmem_cache_by_name(const char *name);
// kvmalloc_node takes its blocks from __kmalloc (host::kmalloc_live counts
// them); make the nth following kvmalloc_node (1 = the next one) fail; 0: off.
void kvmalloc_fail_nth(int n);
// Per-processor objects allocated and not yet freed.
long percpu_live();
// The same count, under the name tests first used for it (kvmalloc_node
// blocks themselves are counted by kmalloc_live).
long kvmalloc_live();

// The simulated nesting word returned by preempt_count(); local_bh_disable
// and local_bh_enable change it as on the target.
extern u32 preempt_count_value;

// Milliseconds waited through mdelay, which returns at once here.
extern unsigned long mdelay_ms;

// The capabilities has_capability_noaudit finds (bit n: capability n; none
// at first).
extern u64 noaudit_caps;

// Warnings reported through warn_slowpath_*: how many, and the last one's
// site and formatted message ("" for warn_slowpath_null).
struct warning_log {
  int count;
  const char *file;
  int line;
  char message[256];
};
extern warning_log warnings;
void reset_warnings();

// Called by schedule() in place of switching tasks: a test uses it to free
// what a sleeper waits for. schedule() fails the test when it is NULL, or
// when the sleeper is still asleep (not woken, no signal) after it.
extern void (*schedule_hook)();
// What signal_pending_state() reports for interruptible states.
extern bool signal_pending;
// How many times schedule() and _cond_resched() were called.
extern int schedule_calls;
extern long slept_ticks;  // the ticks schedule_timeout_interruptible was asked to sleep
extern int cond_resched_calls;
// Called by _cond_resched(), where another task could run: a test uses it
// to act in the middle of long work (a table resize, for example).
extern void (*cond_resched_hook)();

// Sequence-file buffer: everything printed, NUL-terminated.
struct seq_buffer {
  char buf[16384];
  size_t count;
};
seq_file *seq_open(seq_buffer *b);

}  // namespace host
}  // namespace zavik
