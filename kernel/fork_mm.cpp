// The life of an address space: the "mm_struct" records, their set-up for
// exec and the fork copy of every area with its page tables, the user and
// record counts with teardown at the last user, the executable file, and
// the release at exit and exec.
#include <zavik/binfmts.h>
#include <zavik/capability.h>
#include <zavik/futex.h>
#include <zavik/module.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/ptrace.h>
#include <zavik/rcupdate.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/binfmts.h>
#include <zavik/module.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>
#include <zavik/workqueue.h>

namespace zavik {

// The kernel's own space: every kernel thread borrows it. Filled in at
// start-up (proc_caches_init_mm), before any task can borrow it.
mm_struct init_mm;

namespace {

kmem_cache *mm_cachep;

mm_struct *allocate_mm() { return static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL)); }
void free_mm(mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

mm_struct *mm_init(mm_struct *mm, task_struct *) {
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->vmacache_seqnum = 0;
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  INIT_LIST_HEAD(&mm->mmlist);
  mm->core_state = nullptr;
  atomic_set(&mm->nr_ptes, 0);
  mm->map_count = 0;
  mm->locked_vm = 0;
  mm->pinned_vm = 0;
  for (atomic_t &c : mm->rss_stat)
    atomic_set(&c, 0);
  mm->exe_file = nullptr;
  atomic_set(&mm->tlb_flush_pending, 0);
  if (current->mm) {
    mm->flags = current->mm->flags & MMF_INIT_MASK;
    mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
  } else {
    mm->flags = default_dump_filter;
    mm->def_flags = 0;
  }
  mm->pgd = pgd_alloc(mm);
  if (!mm->pgd) {
    free_mm(mm);
    return nullptr;
  }
  init_new_context(current, mm);
  mm->user_ns = &init_user_ns;
  return mm;
}

void check_mm(mm_struct *mm) {
  for (int i = 0; i < NR_MM_COUNTERS; i++) {
    long x = atomic_read(&mm->rss_stat[i]);
    if (x)
      printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
  }
  if (atomic_read(&mm->nr_ptes))
    pr_alert("BUG: non-zero nr_ptes on freeing mm: %ld\n", static_cast<long>(atomic_read(&mm->nr_ptes)));
}

// Copies every area of oldmm into mm, with its page tables where faults
// cannot refill them.
int dup_mmap(mm_struct *mm, mm_struct *oldmm) {
  if (down_write_killable(&oldmm->mmap_sem))
    return -EINTR;
  down_write_nested(&mm->mmap_sem, 1);
  mm->exe_file = get_mm_exe_file(oldmm);
  mm->total_vm = oldmm->total_vm;
  mm->data_vm = oldmm->data_vm;
  mm->exec_vm = oldmm->exec_vm;
  mm->stack_vm = oldmm->stack_vm;

  int retval = 0;
  vm_area_struct **pprev = &mm->mmap, *prev = nullptr;
  rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
  for (vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
    if (mpnt->vm_flags & VM_DONTCOPY) {
      vm_stat_account(mm, mpnt->vm_flags, -static_cast<long>(vma_pages(mpnt)));
      continue;
    }
    unsigned long charge = 0;
    if (mpnt->vm_flags & VM_ACCOUNT) {
      unsigned long len = vma_pages(mpnt);
      if (__vm_enough_memory(mm, len, capable(21 /* CAP_SYS_ADMIN */))) {
        retval = -ENOMEM;
        goto out;
      }
      charge = len;
    }
    vm_area_struct *tmp = vm_area_dup(mpnt);
    if (!tmp) {
      vm_unacct_memory(charge);
      retval = -ENOMEM;
      goto out;
    }
    tmp->vm_mm = mm;
    if (tmp->vm_flags & VM_WIPEONFORK) {
      // The child gets empty memory: faults fill it afresh.
      tmp->anon_vma = nullptr;
      if (anon_vma_prepare(tmp)) {
        vm_area_free(tmp);
        vm_unacct_memory(charge);
        retval = -ENOMEM;
        goto out;
      }
    } else if (anon_vma_fork(tmp, mpnt)) {
      vm_area_free(tmp);
      vm_unacct_memory(charge);
      retval = -ENOMEM;
      goto out;
    }
    tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    tmp->vm_next = tmp->vm_prev = nullptr;
    if (file *f = tmp->vm_file) {
      // The copy maps the file too: right after its parent in the file's
      // tree, so that a reverse walk meets the parent first.
      address_space *mapping = f->f_mapping;
      get_file(f);
      if (tmp->vm_flags & VM_DENYWRITE)
        atomic_dec(&file_inode(f)->i_writecount);
      down_write(&mapping->i_mmap_rwsem);
      if (tmp->vm_flags & VM_SHARED)
        mapping->i_mmap_writable++;
      vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
      up_write(&mapping->i_mmap_rwsem);
    }

    // Areas arrive in address order: each goes at the list's tail and to
    // the right of the previous one in the tree.
    *pprev = tmp;
    pprev = &tmp->vm_next;
    tmp->vm_prev = prev;
    prev = tmp;
    __vma_link_rb(mm, tmp, rb_link, rb_parent);
    rb_link = &tmp->vm_rb.rb_right;
    rb_parent = &tmp->vm_rb;
    mm->map_count++;
    if (!(tmp->vm_flags & VM_WIPEONFORK))
      retval = copy_page_range(mm, oldmm, mpnt);
    if (tmp->vm_ops && tmp->vm_ops->open)
      tmp->vm_ops->open(tmp);
    if (retval)
      goto out;
  }
out:
  up_write(&mm->mmap_sem);
  // The copy write-protected the parent's private pages.
  local_flush_tlb_mm(oldmm);
  up_write(&oldmm->mmap_sem);
  return retval;
}

}  // namespace

void proc_caches_init_mm() {
  init_mm.mm_rb = RB_ROOT;
  init_mm.pgd = kernel_page_dir;
  init_mm.user_ns = &init_user_ns;
  atomic_set(&init_mm.mm_users, 2);
  // Its own reference, beside those start-up took for the tasks that borrow it.
  atomic_inc(&init_mm.mm_count);
  init_rwsem(&init_mm.mmap_sem);
  INIT_LIST_HEAD(&init_mm.mmlist);
  mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), alignof(mm_struct), SLAB_PANIC, nullptr);
  vma_cache_init();
}

void mmap_init() { vm_committed_as = 0; }

mm_struct *mm_alloc() {
  mm_struct *mm = allocate_mm();
  if (!mm)
    return nullptr;
  memset(mm, 0, sizeof(*mm));
  return mm_init(mm, current);
}

void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }

void mmget(mm_struct *mm) { atomic_inc(&mm->mm_users); }

void mmdrop(mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_count))
    __mmdrop(mm);
}

namespace {

void mmdrop_async_fn(work_struct *work) { __mmdrop(container_of(work, mm_struct, async_put_work)); }

}  // namespace

// For callers that may not free the record where they are.
void mmdrop_async(mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_count)) {
    INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
    schedule_work(&mm->async_put_work);
  }
}

void __mmdrop(mm_struct *mm) {
  BUG_ON(mm == &init_mm);
  pgd_free(mm, mm->pgd);
  check_mm(mm);
  free_mm(mm);
}

void mmput(mm_struct *mm) {
  if (!atomic_dec_and_test(&mm->mm_users))
    return;
  exit_mmap(mm);
  set_mm_exe_file(mm, nullptr);
  if (!list_empty(&mm->mmlist))
    list_del(&mm->mmlist);
  if (mm->binfmt)
    module_put(mm->binfmt->module);
  mmdrop(mm);
}

mm_struct *dup_mm(task_struct *tsk) {
  mm_struct *oldmm = current->mm;
  mm_struct *mm = allocate_mm();
  if (!mm)
    return nullptr;
  memcpy(mm, oldmm, sizeof(*mm));
  if (!mm_init(mm, tsk))
    return nullptr;
  int err = dup_mmap(mm, oldmm);
  if (err) {
    mm->binfmt = nullptr;
    mmput(mm);
    return nullptr;
  }
  // The copy holds its own reference on the binary format's module.
  if (mm->binfmt && !try_module_get(mm->binfmt->module)) {
    mm->binfmt = nullptr;
    mmput(mm);
    return nullptr;
  }
  mm->hiwater_rss = get_mm_rss(mm);
  mm->hiwater_vm = mm->total_vm;
  return mm;
}

mm_struct *get_task_mm(task_struct *tsk) {
  // Exit and exec change tsk->mm with interrupts masked; masking them here
  // too keeps the space from being dropped between the read and the new
  // reference on this one processor (the task lock's part).
  irq_save_guard guard;
  mm_struct *mm = tsk->mm;
  if (mm) {
    if (tsk->flags & PF_KTHREAD)
      mm = nullptr;
    else
      mmget(mm);
  }
  return mm;
}

// tsk's space for a caller that will read or change its memory (/proc):
// another process's space needs the tracing access check in mode. Holding
// the target's credential guard keeps an exec from changing what that check
// saw. NULL without a space, an error pointer (EINTR, EACCES) otherwise.
mm_struct *mm_access(task_struct *tsk, unsigned int mode) {
  int err = mutex_lock_killable(&tsk->signal->cred_guard_mutex);
  if (err)
    return static_cast<mm_struct *>(ERR_PTR(err));
  mm_struct *mm = get_task_mm(tsk);
  if (mm && mm != current->mm && !ptrace_may_access(tsk, mode)) {
    mmput(mm);
    mm = static_cast<mm_struct *>(ERR_PTR(-EACCES));
  }
  mutex_unlock(&tsk->signal->cred_guard_mutex);
  return mm;
}

file *get_mm_exe_file(mm_struct *mm) {
  rcu_read_lock();
  file *f = mm->exe_file;
  // A file already on its way out is never revived.
  if (f && !atomic_inc_not_zero(&f->f_count))
    f = nullptr;
  rcu_read_unlock();
  return f;
}

file *get_task_exe_file(task_struct *tsk) {
  mm_struct *mm = tsk->mm;
  if (!mm || (tsk->flags & PF_KTHREAD))
    return nullptr;
  return get_mm_exe_file(mm);
}

void set_mm_exe_file(mm_struct *mm, file *new_exe_file) {
  if (new_exe_file)
    get_file(new_exe_file);
  file *old = mm->exe_file;
  mm->exe_file = new_exe_file;
  if (old)
    fput(old);
}

// A thread that asked for it has its child-id word cleared and one waiter on
// the word woken, unless its group is dumping core or no other user of the
// space is left to look; a vfork parent waiting on the task is released.
void mm_release(task_struct *tsk, mm_struct *mm) {
  if (tsk->clear_child_tid) {
    if (!(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1) {
      constexpr unsigned int futex_shared = 0x1;
      constexpr u32 any_waiter = 0xffffffff;
      u32 __user *word = reinterpret_cast<u32 __user *>(tsk->clear_child_tid);
      const u32 zero = 0;
      // A bad address only loses the notification.
      if (access_ok(word, sizeof(zero)))
        (void)raw_copy_to_user(word, &zero, sizeof(zero));
      futex_wake(word, futex_shared, 1, any_waiter);
    }
    tsk->clear_child_tid = nullptr;
  }
  completion *vfork_done;
  {
    irq_save_guard guard;
    vfork_done = tsk->vfork_done;
    tsk->vfork_done = nullptr;
  }
  if (vfork_done)
    complete(vfork_done);
}

void exit_mm_release(task_struct *tsk, mm_struct *mm) {
  futex_exit_release(tsk);
  mm_release(tsk, mm);
}

void exec_mm_release(task_struct *tsk, mm_struct *mm) {
  futex_exec_release(tsk);
  mm_release(tsk, mm);
}

const char *arch_vma_name(vm_area_struct *) { return nullptr; }

}  // namespace zavik
