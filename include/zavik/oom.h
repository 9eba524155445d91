// The out-of-memory killer: the request record, the entry points of the
// page allocator, the fault path and SysRq, the victim marks exit clears,
// the notifier chain and the global off switch.
#pragma once

#include <zavik/mutex.h>
#include <zavik/types.h>

namespace zavik {

struct zonelist;
struct mem_cgroup;
struct mm_struct;
struct notifier_block;
struct task_struct;

struct oom_control {
  zonelist *zonelist_;
  const unsigned long *nodemask;  // always NULL: one node
  mem_cgroup *memcg;              // always NULL: no memory control groups
  unsigned int gfp_mask;          // of the failed allocation; 0 for a fault
  int order;                      // -1: a forced request (SysRq)
  unsigned long totalpages;       // set by the killer: RAM plus swap
  task_struct *chosen;            // the victim, or OOM_ABORT_CHOSEN
  unsigned long chosen_points;
};

// oom_control.chosen when a victim is still dying: nothing more is killed.
#define OOM_ABORT_CHOSEN (reinterpret_cast<::zavik::task_struct *>(-1l))

// Serialises OOM kills (the allocator and the fault path) and the reaper.
extern mutex oom_lock;
// The single node's zone list.
zonelist *oom_zonelist();
// With oom_lock held: true when progress was made (memory freed by a
// notifier, a victim chosen or still dying, or a request the killer leaves
// alone); false when the killer is disabled or nothing could be chosen.
bool out_of_memory(oom_control *oc);
// After a fault ended "out of memory": a kill unless one is in progress.
void pagefault_out_of_memory();

// The score of a process (0: never chosen).
unsigned long oom_badness(task_struct *p, mem_cgroup *memcg, const unsigned long *nodemask,
                          unsigned long totalpages);
// The first thread of p's group that still has an address space, or NULL.
task_struct *find_lock_task_mm(task_struct *p);
inline void task_unlock(task_struct *) {}
bool process_shares_mm(task_struct *p, mm_struct *mm);
// Serialises OOM-adjustment writes with the copy of a shared space's values at fork.
extern mutex oom_adj_mutex;
// Takes a victim's anonymous and private memory away; oom_lock held and the
// areas stable.
void __oom_reap_task_mm(mm_struct *mm);
// A victim thread lets go of its address space.
void exit_oom_victim();
bool tsk_is_oom_victim(task_struct *tsk);

int register_oom_notifier(notifier_block *nb);
int unregister_oom_notifier(notifier_block *nb);
// The switch used while the system suspends.
bool oom_killer_disable(long timeout);
void oom_killer_enable();
extern bool oom_killer_disabled;

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

}  // namespace zavik
