// The score the out-of-memory killer ranks processes by: the memory a
// process's death would give back, adjusted by its oom_score_adj and, for
// administrators, lowered a little. Kept apart from the killer so that the
// arithmetic can be checked on the host.
#include <zavik/capability.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/oom.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>

namespace zavik {

namespace {

constexpr int OOM_SCORE_ADJ_MIN = -1000;

bool oom_unkillable_task(task_struct *p) { return is_global_init(p) || (p->flags & PF_KTHREAD); }

}  // namespace

task_struct *find_lock_task_mm(task_struct *p) {
  task_struct *t;
  for_each_thread(p, t) {
    if (t->mm)
      return t;
  }
  return nullptr;
}

unsigned long oom_badness(task_struct *p, mem_cgroup *, const unsigned long *, unsigned long totalpages) {
  if (oom_unkillable_task(p))
    return 0;
  task_struct *t = find_lock_task_mm(p);
  if (!t)
    return 0;
  mm_struct *mm = t->mm;
  long adj = t->signal->oom_score_adj;
  // A vfork child still runs on its parent's space: killing it frees nothing.
  bool in_vfork = t->vfork_done && t->real_parent && t->real_parent->mm == mm;
  if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &mm->flags) || in_vfork) {
    task_unlock(t);
    return 0;
  }
  long points = static_cast<long>(get_mm_rss(mm)) + get_mm_counter(mm, MM_SWAPENTS) + atomic_read(&mm->nr_ptes);
  task_unlock(t);
  if (has_capability_noaudit(p, CAP_SYS_ADMIN))
    points -= points * 3 / 100;
  points += adj * static_cast<long>(totalpages / 1000);
  return points > 0 ? static_cast<unsigned long>(points) : 1;
}

}  // namespace zavik
