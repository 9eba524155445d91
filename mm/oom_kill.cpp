// The out-of-memory killer: when reclaim cannot satisfy an allocation, or a
// fault ends out of memory, it chooses the process whose death frees the
// most memory, kills it, and lets the "oom_reaper" thread take the victim's
// anonymous and private memory away at once, so that memory comes back even
// while the victim is still on its way out. While a victim is not yet
// reaped, no second process is chosen.
#include <asm/thread_info.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/notifier.h>
#include <zavik/oom.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/swap.h>
#include <zavik/timer.h>
#include <zavik/uidgid.h>
#include <zavik/user_namespace.h>
#include <zavik/wait.h>

namespace zavik {

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

DEFINE_MUTEX(oom_lock);
bool oom_killer_disabled;

zonelist *oom_zonelist() { return &contig_page_data.node_zonelists[0]; }

DEFINE_MUTEX(oom_adj_mutex);

namespace {

constexpr short OOM_SCORE_ADJ_MIN = -1000;
constexpr int MAX_OOM_REAP_RETRIES = 10;
// Jiffies the reaper waits for the victim's robust lists to be walked.
constexpr int OOM_REAP_ROBUST_WAIT = HZ;

atomic_t oom_victims = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);

task_struct *oom_reaper_th;
DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
task_struct *oom_reaper_list;

// Every process but the idle task, in creation order.
template <typename F>
void for_each_process(F fn) {
  task_struct *p;
  list_for_each_entry(p, &init_task.tasks, tasks) {
    if (p == p->group_leader && fn(p))
      return;
  }
}

bool is_sysrq_oom(const oom_control *oc) { return oc->order == -1; }

bool oom_unkillable_task(task_struct *p) { return is_global_init(p) || (p->flags & PF_KTHREAD); }

unsigned long pages_kib(long pages) { return static_cast<unsigned long>(pages) << (PAGE_SHIFT - 10); }

// The process's threads are all on their way out (a group exit that is
// not a core dump, or a single exiting thread).
bool __task_will_free_mem(task_struct *task) {
  signal_struct *sig = task->signal;
  if (sig->flags & SIGNAL_GROUP_COREDUMP)
    return false;
  if (sig->flags & SIGNAL_GROUP_EXIT)
    return true;
  if (thread_group_empty(task) && (task->flags & PF_EXITING))
    return true;
  return false;
}

// Whether the task's death frees its space anyway: then it only needs the
// reserves and the reaper, not a new victim.
bool task_will_free_mem(task_struct *task) {
  mm_struct *mm = task->mm;
  if (!mm)
    return false;
  if (!__task_will_free_mem(task))
    return false;
  if (test_bit(MMF_OOM_SKIP, &mm->flags))
    return false;
  if (atomic_read(&mm->mm_users) <= 1)
    return true;
  bool ret = true;
  rcu_read_lock();
  for_each_process([&](task_struct *p) {
    if (!process_shares_mm(p, mm) || same_thread_group(task, p))
      return false;
    ret = __task_will_free_mem(p);
    return !ret;
  });
  rcu_read_unlock();
  return ret;
}

void mark_oom_victim(task_struct *tsk) {
  WARN_ON(oom_killer_disabled);
  if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
    return;
  set_tsk_thread_flag(tsk, TIF_MEMDIE);
  mm_struct *mm = tsk->mm;
  if (!tsk->signal->oom_mm) {
    tsk->signal->oom_mm = mm;
    mmgrab(mm);
    set_bit(MMF_OOM_VICTIM, &mm->flags);
  }
  atomic_inc(&oom_victims);
}

void wake_oom_reaper(task_struct *tsk) {
  if (!oom_reaper_th)
    return;
  if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->flags))
    return;
  get_task_struct(tsk);
  {
    irq_save_guard guard;
    tsk->oom_reaper_list = oom_reaper_list;
    oom_reaper_list = tsk;
  }
  wake_up(&oom_reaper_wait);
}

// The process table of the header, at information level.
void dump_tasks(const oom_control *) {
  pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
  rcu_read_lock();
  for_each_process([](task_struct *p) {
    if (oom_unkillable_task(p))
      return false;
    task_struct *task = find_lock_task_mm(p);
    if (!task)
      return false;
    mm_struct *mm = task->mm;
    pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
            from_kuid(&init_user_ns, task_uid(task)), task->tgid, mm->total_vm, get_mm_rss(mm),
            static_cast<long>(atomic_read(&mm->nr_ptes)), 0l,
            static_cast<unsigned long>(get_mm_counter(mm, MM_SWAPENTS)), task->signal->oom_score_adj, task->comm);
    task_unlock(task);
    return false;
  });
  rcu_read_unlock();
}

void dump_header(const oom_control *oc) {
  gfp_t mask = oc->gfp_mask;
  pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), nodemask=(null),  order=%d, oom_score_adj=%hd\n",
          current->comm, mask, &mask, oc->order, current->signal->oom_score_adj);
  dump_stack();
  show_mem(1, nullptr);
  if (sysctl_oom_dump_tasks)
    dump_tasks(oc);
}

// One candidate of the selection: false to go on, true to stop the walk.
bool oom_evaluate_task(task_struct *task, oom_control *oc) {
  if (oom_unkillable_task(task))
    return false;
  // A victim still dying: wait for it instead of killing another.
  if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
    if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->flags))
      return false;
    if (oc->chosen)
      put_task_struct(oc->chosen);
    oc->chosen = OOM_ABORT_CHOSEN;
    return true;
  }
  unsigned long points;
  if (task->signal->oom_flag_origin) {
    points = ~0ul;
  } else {
    points = oom_badness(task, nullptr, nullptr, oc->totalpages);
    if (!points || points < oc->chosen_points)
      return false;
    // On a tie the thread-group leader already chosen stays.
    if (points == oc->chosen_points && thread_group_leader(oc->chosen))
      return false;
  }
  if (oc->chosen)
    put_task_struct(oc->chosen);
  get_task_struct(task);
  oc->chosen = task;
  oc->chosen_points = points;
  return false;
}

void select_bad_process(oom_control *oc) {
  rcu_read_lock();
  for_each_process([oc](task_struct *p) { return oom_evaluate_task(p, oc); });
  rcu_read_unlock();
  oc->chosen_points = oc->chosen_points * 1000 / oc->totalpages;
}

DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

void oom_kill_process(oom_control *oc, const char *message) {
  task_struct *p = oc->chosen;
  unsigned int points = static_cast<unsigned int>(oc->chosen_points);
  if (task_will_free_mem(p)) {
    mark_oom_victim(p);
    wake_oom_reaper(p);
    put_task_struct(p);
    return;
  }
  if (___ratelimit(&oom_rs, "oom_kill_process"))
    dump_header(oc);
  pr_err("%s: Kill process %d (%s) score %u or sacrifice child\n", message, task_pid_nr(p), p->comm, points);

  // A child with a space of its own and a higher score dies instead.
  task_struct *victim = p;
  unsigned long victim_points = 0;
  get_task_struct(p);
  {
    rcu_read_lock();
    task_struct *t;
    for_each_thread(p, t) {
      task_struct *child;
      list_for_each_entry(child, &t->children, sibling) {
        if (process_shares_mm(child, p->mm))
          continue;
        unsigned long child_points = oom_badness(child, nullptr, nullptr, oc->totalpages);
        if (child_points > victim_points) {
          put_task_struct(victim);
          victim = child;
          victim_points = child_points;
          get_task_struct(victim);
        }
      }
    }
    rcu_read_unlock();
  }
  put_task_struct(p);  // the selection's reference

  p = find_lock_task_mm(victim);
  if (!p) {
    put_task_struct(victim);
    return;
  }
  if (victim != p) {
    get_task_struct(p);
    put_task_struct(victim);
    victim = p;
  }
  mm_struct *mm = victim->mm;
  mmgrab(mm);
  do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
  mark_oom_victim(victim);
  pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
         task_pid_nr(victim), victim->comm, pages_kib(static_cast<long>(mm->total_vm)),
         pages_kib(get_mm_counter(mm, MM_ANONPAGES)), pages_kib(get_mm_counter(mm, MM_FILEPAGES)),
         pages_kib(get_mm_counter(mm, MM_SHMEMPAGES)));
  task_unlock(victim);

  // Every other process on the same space dies too, or the memory stays.
  bool can_oom_reap = true;
  rcu_read_lock();
  for_each_process([&](task_struct *q) {
    if (!process_shares_mm(q, mm) || same_thread_group(q, victim))
      return false;
    if (is_global_init(q)) {
      can_oom_reap = false;
      set_bit(MMF_OOM_SKIP, &mm->flags);
      pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim), victim->comm, task_pid_nr(q),
              q->comm);
      return false;
    }
    if (q->flags & PF_KTHREAD)
      return false;
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, q, true);
    return false;
  });
  rcu_read_unlock();

  if (can_oom_reap)
    wake_oom_reaper(victim);
  mmdrop(mm);
  put_task_struct(victim);
}

// ---- The reaper ----------------------------------------------------------------------

bool oom_reap_task_mm(task_struct *tsk, mm_struct *mm) {
  if (!down_read_trylock(&mm->mmap_sem))
    return false;
  if (!test_bit(MMF_OOM_SKIP, &mm->flags)) {
    __oom_reap_task_mm(mm);
    pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
            task_pid_nr(tsk), tsk->comm, pages_kib(get_mm_counter(mm, MM_ANONPAGES)),
            pages_kib(get_mm_counter(mm, MM_FILEPAGES)), pages_kib(get_mm_counter(mm, MM_SHMEMPAGES)));
  }
  up_read(&mm->mmap_sem);
  return true;
}

// Whether a thread still using mm has a robust list its exit has not
// walked yet.
bool mm_robust_lists_pending(mm_struct *mm) {
  bool pending = false;
  rcu_read_lock();
  for_each_process([&](task_struct *p) {
    task_struct *t;
    for_each_thread(p, t) {
      if (t->mm == mm && t->robust_list) {
        pending = true;
        break;
      }
    }
    return pending;
  });
  rcu_read_unlock();
  return pending;
}

// A dying thread releases its robust futexes by walking its list, whose
// head (the C library keeps it in its static thread data) and entries may
// lie in the private memory the reaper takes; a walk that meets a reaped
// page ends there and leaves the futexes locked by the dead. So the reaper
// lets the walks come first, for a second at most: a victim stuck short of
// its exit must not keep its memory for good. The rest of an exit reads no
// user memory another process could rely on: a child-id word or private
// futex in reaped memory is seen only by the space's own users, who are all
// dying, and the PI states are released without it.
void oom_wait_robust_lists(mm_struct *mm) {
  unsigned long end = jiffies + OOM_REAP_ROBUST_WAIT;
  while (!test_bit(MMF_OOM_SKIP, &mm->flags) && mm_robust_lists_pending(mm) && time_before(jiffies, end))
    schedule_timeout_idle(1);
}

void oom_reap_task(task_struct *tsk) {
  mm_struct *mm = tsk->signal->oom_mm;
  int attempts = 0;
  oom_wait_robust_lists(mm);
  for (;;) {
    mutex_lock(&oom_lock);
    bool done = oom_reap_task_mm(tsk, mm);
    mutex_unlock(&oom_lock);
    if (done)
      break;
    if (++attempts == MAX_OOM_REAP_RETRIES) {
      pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
      break;
    }
    schedule_timeout_idle(HZ / 10);
  }
  tsk->oom_reaper_list = nullptr;
  // Reaped or not, the next selection may choose another process.
  set_bit(MMF_OOM_SKIP, &mm->flags);
  put_task_struct(tsk);
}

int oom_reaper(void *) {
  for (;;) {
    (void)wait_event_interruptible(oom_reaper_wait, oom_reaper_list != nullptr);
    task_struct *tsk = nullptr;
    {
      irq_save_guard guard;
      if (oom_reaper_list) {
        tsk = oom_reaper_list;
        oom_reaper_list = tsk->oom_reaper_list;
      }
    }
    if (tsk)
      oom_reap_task(tsk);
  }
  return 0;
}

int __init oom_init() {
  task_struct *t = kthread_create(oom_reaper, nullptr, "oom_reaper");
  if (IS_ERR(t)) {
    pr_err("Unable to start OOM reaper %ld. Continuing regardless\n", PTR_ERR(t));
    return 0;
  }
  oom_reaper_th = t;
  wake_up_process(t);
  return 0;
}
subsys_initcall(oom_init);

}  // namespace

bool tsk_is_oom_victim(task_struct *tsk) { return tsk->signal->oom_mm != nullptr; }

bool process_shares_mm(task_struct *p, mm_struct *mm) {
  task_struct *t;
  for_each_thread(p, t) {
    if (t->mm)
      return t->mm == mm;
  }
  return false;
}

void __oom_reap_task_mm(mm_struct *mm) {
  // Faults that meet a hole from now on get SIGBUS instead of a fresh page.
  set_bit(MMF_UNSTABLE, &mm->flags);
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
    if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
      continue;
    if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED)) {
      mmu_gather tlb;
      tlb_gather_mmu(&tlb, mm, vma->vm_start, vma->vm_end);
      unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, nullptr);
      tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
    }
  }
}

void exit_oom_victim() {
  clear_thread_flag(TIF_MEMDIE);
  if (atomic_dec_and_test(&oom_victims))
    wake_up_all(&oom_victims_wait);
}

bool out_of_memory(oom_control *oc) {
  if (oom_killer_disabled)
    return false;
  unsigned long freed = 0;
  blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
  if (freed > 0)
    return true;
  // A victim already chosen frees its memory by dying, even once the reaper
  // has taken its space away and marked it to be skipped: choosing again for
  // its allocations would kill a bystander, or halt when none is left. Its
  // allocation fails instead (it has had the reserves). A manual request
  // still chooses.
  if (!is_sysrq_oom(oc) && tsk_is_oom_victim(current))
    return true;
  // A task on its way out needs the reserves, not a new victim.
  if (task_will_free_mem(current)) {
    mark_oom_victim(current);
    wake_oom_reaper(current);
    return true;
  }
  // Without __GFP_FS reclaim could not do its best: failing the allocation
  // is better than killing.
  if (oc->gfp_mask && !(oc->gfp_mask & __GFP_FS))
    return true;
  oc->totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
  oc->nodemask = nullptr;
  if (sysctl_panic_on_oom && !is_sysrq_oom(oc)) {
    dump_header(oc);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
  }
  if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
      current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
    get_task_struct(current);
    oc->chosen = current;
    oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
    return true;
  }
  select_bad_process(oc);
  if (!oc->chosen && !is_sysrq_oom(oc)) {
    dump_header(oc);
    panic("Out of memory and no killable processes...\n");
  }
  if (oc->chosen && oc->chosen != OOM_ABORT_CHOSEN) {
    oom_kill_process(oc, "Out of memory");
    // Give the victim a moment to exit and free its memory.
    schedule_timeout_killable(1);
  }
  return oc->chosen != nullptr;
}

void pagefault_out_of_memory() {
  oom_control oc = {
      .zonelist_ = nullptr,
      .nodemask = nullptr,
      .memcg = nullptr,
      .gfp_mask = 0,
      .order = 0,
      .totalpages = 0,
      .chosen = nullptr,
      .chosen_points = 0,
  };
  if (!mutex_trylock(&oom_lock))
    return;
  out_of_memory(&oc);
  mutex_unlock(&oom_lock);
}

int register_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

bool oom_killer_disable(long timeout) {
  if (mutex_lock_killable(&oom_lock))
    return false;
  oom_killer_disabled = true;
  mutex_unlock(&oom_lock);
  // Wait for the victims still dying to let go of their memory.
  bool gone = true;
  {
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      long interrupted = prepare_to_wait_event(&oom_victims_wait, &wait, TASK_INTERRUPTIBLE);
      if (!atomic_read(&oom_victims))
        break;
      if (interrupted || !timeout) {
        gone = false;
        break;
      }
      timeout = schedule_timeout(timeout);
    }
    finish_wait(&oom_victims_wait, &wait);
  }
  if (!gone) {
    oom_killer_enable();
    return false;
  }
  pr_info("OOM killer disabled.\n");
  return true;
}

void oom_killer_enable() {
  oom_killer_disabled = false;
  pr_info("OOM killer enabled.\n");
}

}  // namespace zavik
