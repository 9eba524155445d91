// Locking memory in RAM: mlock, mlock2, munlock, mlockall and munlockall
// set and clear the lock flags of areas (splitting and merging them) within
// the caller's RLIMIT_MEMLOCK, and fault locked ranges in; the page-level
// mark and count of locked pages; and the per-user count of locked shared
// memory.
#include <asm/pgtable.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/swap.h>
#include <zavik/sys.h>
#include <zavik/vmstat.h>

namespace zavik {

namespace {

constexpr unsigned long MLOCK_ONFAULT = 1;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4;

}  // namespace

bool can_do_mlock() {
  if (rlimit(RLIMIT_MEMLOCK) != 0)
    return true;
  return capable(CAP_IPC_LOCK);
}

// ---------------------------------------------------------------- pages

void mlock_vma_page(page *p) {
  BUG_ON(!PageLocked(p));
  if (!TestSetPageMlocked(p)) {
    mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
    // Put back, the page goes to the unevictable list; one still in an LRU
    // batch is moved by reclaim when it meets it.
    if (!isolate_lru_page(p))
      putback_lru_page(p);
  }
}

namespace {

// Unlocks an isolated page (locked by the caller) whose mark is gone:
// another locked area that maps it marks it again, and the putback picks
// its list, evictable or not; the isolation reference goes with it.
void munlock_isolated_page(page *p) {
  if (page_mapcount(p) > 1)
    try_to_munlock(p);
  putback_lru_page(p);
}

}  // namespace

void munlock_vma_page(page *p) {
  BUG_ON(!PageLocked(p));
  bool isolated;
  {
    irq_save_guard guard;  // the LRU lock
    if (!TestClearPageMlocked(p))
      return;
    __mod_zone_page_state(page_zone(p), NR_MLOCK, -1);
    // A page on no list (in an LRU batch, or isolated by someone else) goes
    // to its list from there.
    isolated = !isolate_lru_page(p);
  }
  if (isolated)
    munlock_isolated_page(p);
}

void clear_page_mlock(page *p) {
  if (!TestClearPageMlocked(p))
    return;
  mod_zone_page_state(page_zone(p), NR_MLOCK, -1);
  if (!isolate_lru_page(p))
    putback_lru_page(p);
}

namespace {

// Adds to pvec (which holds the page at start) the pages mapped right after
// start in the same page table that are normal pages of zone z, each with a
// reference, until the batch is full; returns the address after the last.
unsigned long munlock_pagevec_fill(pagevec *pvec, vm_area_struct *vma, zone *z, unsigned long start,
                                   unsigned long end) {
  pgd_t *pmd = vma->vm_mm->pgd + pgd_index(start);
  // The table ends where the next top-level entry begins.
  unsigned long table_end = (start + PGDIR_SIZE) & PGDIR_MASK;
  if (table_end - 1 < end - 1)
    end = table_end;
  pte_t *ptep = pte_offset(*pmd, start);
  for (start += PAGE_SIZE; start < end && pagevec_space(pvec); start += PAGE_SIZE) {
    pte_t pte = *++ptep;
    if (!pte_present(pte))
      break;
    page *p = vm_normal_page(vma, start, pte);
    if (!p || page_zone(p) != z)
      break;
    get_page(p);
    pagevec_add(pvec, p);
  }
  return start;
}

// Unlocks a batch of pages of zone z, each held by a reference that this
// drops: the marks are cleared and the marked pages taken off their lists
// under one interrupt-masked section; a page mapped once that is evictable
// now goes back with the others in one batch, the rest one by one.
void munlock_pagevec(pagevec *pvec, zone *z) {
  pagevec drop, putback;
  pagevec_init(&drop, false);
  pagevec_init(&putback, false);
  page *isolated[PAGEVEC_SIZE];
  unsigned nr_isolated = 0;
  {
    irq_save_guard guard;  // the LRU lock
    long munlocked = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
      page *p = pvec->pages[i];
      if (TestClearPageMlocked(p)) {
        munlocked++;
        if (!isolate_lru_page(p)) {
          isolated[nr_isolated++] = p;
          continue;
        }
      }
      pagevec_add(&drop, p);
    }
    __mod_zone_page_state(z, NR_MLOCK, -munlocked);
  }
  pagevec_release(&drop);
  pagevec_reinit(pvec);
  for (unsigned i = 0; i < nr_isolated; i++) {
    page *p = isolated[i];
    lock_page(p);
    if (page_mapcount(p) <= 1 && page_evictable(p)) {
      ClearPageUnevictable(p);
      pagevec_add(&putback, p);  // takes over the isolation reference
    } else {
      munlock_isolated_page(p);
    }
    unlock_page(p);
  }
  if (pagevec_count(&putback))
    __pagevec_lru_add(&putback);
  // The walk's references.
  for (unsigned i = 0; i < nr_isolated; i++)
    put_page(isolated[i]);
}

}  // namespace

void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
  while (start < end) {
    // FOLL_DUMP: the zero page and raw frames are never locked.
    page *p = follow_page(vma, start, FOLL_GET | FOLL_DUMP);
    if (p && !IS_ERR(p)) {
      pagevec pvec;
      pagevec_init(&pvec, false);
      pagevec_add(&pvec, p);
      zone *z = page_zone(p);
      start = munlock_pagevec_fill(&pvec, vma, z, start, end);
      munlock_pagevec(&pvec, z);
    } else {
      start += PAGE_SIZE;
    }
    cond_resched();
  }
}

// ---------------------------------------------------------------- areas

namespace {

// Gives [start, end) of the area the lock flags in newflags, counting the
// pages in locked_vm; *prev becomes the area now covering the range.
int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags) {
  mm_struct *mm = vma->vm_mm;
  unsigned long old_flags = vma->vm_flags;
  bool lock = newflags & VM_LOCKED;
  int ret = 0;
  if (newflags == old_flags || (old_flags & VM_SPECIAL) || (old_flags & VM_HUGETLB)) {
    *prev = vma;  // never locked, never counted
    return 0;
  }
  unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  *prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  if (*prev) {
    vma = *prev;
  } else {
    if (start != vma->vm_start)
      ret = split_vma(mm, vma, start, 1);
    if (!ret && end != vma->vm_end)
      ret = split_vma(mm, vma, end, 0);
    if (ret) {
      *prev = vma;
      return ret;
    }
  }
  unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
  if (!lock)
    mm->locked_vm -= nr_pages;
  else if (!(old_flags & VM_LOCKED))
    mm->locked_vm += nr_pages;
  // Locking only marks the area; the pages come with the populate after.
  if (lock)
    vma->vm_flags = newflags;
  else
    munlock_vma_pages_range(vma, start, end);
  *prev = vma;
  return 0;
}

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags) {
  unsigned long end = start + len;
  if (end < start)
    return -EINVAL;
  if (end == start)
    return 0;
  vm_area_struct *vma = find_vma(current->mm, start);
  if (!vma || vma->vm_start > start)
    return -ENOMEM;
  vm_area_struct *prev = vma->vm_prev;
  if (start > vma->vm_start)
    prev = vma;
  int error;
  for (unsigned long nstart = start;;) {
    unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
    unsigned long tmp = min(vma->vm_end, end);
    error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
    if (error)
      break;
    nstart = max(tmp, prev->vm_end);
    if (nstart >= end)
      break;
    vma = prev->vm_next;
    if (!vma || vma->vm_start != nstart) {
      error = -ENOMEM;  // a hole
      break;
    }
  }
  return error;
}

// The pages of [start, start + len) that already lie in locked areas.
unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, size_t len) {
  unsigned long count = 0, end = start + len;
  for (vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = vma->vm_next) {
    if (vma->vm_flags & VM_LOCKED)
      count += min(vma->vm_end, end) - max(vma->vm_start, start);
  }
  return count >> PAGE_SHIFT;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags) {
  if (!can_do_mlock())
    return -EPERM;
  lru_add_drain();  // pages still in the batch are not on a list yet
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  unsigned long locked = len >> PAGE_SHIFT;
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  locked += mm->locked_vm;
  // Pages locked already are not counted twice.
  if (locked > lock_limit && !capable(CAP_IPC_LOCK))
    locked -= count_mm_mlocked_page_nr(mm, start, len);
  long error = -ENOMEM;
  if (locked <= lock_limit || capable(CAP_IPC_LOCK))
    error = apply_vma_lock_flags(start, len, flags);
  up_write(&mm->mmap_sem);
  if (error)
    return error;
  error = __mm_populate(start, len, 0);
  if (error == -EFAULT)
    return -ENOMEM;
  if (error == -ENOMEM)
    return -EAGAIN;
  return error;
}

int apply_mlockall_flags(int flags) {
  mm_struct *mm = current->mm;
  mm->def_flags &= VM_LOCKED_CLEAR_MASK;
  if (flags & MCL_FUTURE) {
    mm->def_flags |= VM_LOCKED;
    if (flags & MCL_ONFAULT)
      mm->def_flags |= VM_LOCKONFAULT;
    if (!(flags & MCL_CURRENT))
      return 0;
  }
  unsigned long to_add = 0;
  if (flags & MCL_CURRENT) {
    to_add |= VM_LOCKED;
    if (flags & MCL_ONFAULT)
      to_add |= VM_LOCKONFAULT;
  }
  vm_area_struct *prev = nullptr;
  for (vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
    unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
    (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);  // errors are ignored
    cond_resched();
  }
  return 0;
}

}  // namespace

long sys_mlock(unsigned long start, size_t len) { return do_mlock(start, len, VM_LOCKED); }

long sys_mlock2(unsigned long start, size_t len, int flags) {
  if (flags & ~MLOCK_ONFAULT)
    return -EINVAL;
  unsigned long vm_flags = VM_LOCKED;
  if (flags & MLOCK_ONFAULT)
    vm_flags |= VM_LOCKONFAULT;
  return do_mlock(start, len, vm_flags);
}

long sys_munlock(unsigned long start, size_t len) {
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = apply_vma_lock_flags(start, len, 0);
  up_write(&mm->mmap_sem);
  return ret;
}

long sys_mlockall(int flags) {
  // MCL_ONFAULT says how to lock, so alone it asks for nothing.
  if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
    return -EINVAL;
  if (!can_do_mlock())
    return -EPERM;
  if (flags & MCL_CURRENT)
    lru_add_drain();
  unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = -ENOMEM;
  if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
    ret = apply_mlockall_flags(flags);
  up_write(&mm->mmap_sem);
  if (!ret && (flags & MCL_CURRENT))
    mm_populate(0, TASK_SIZE);
  return ret;
}

long sys_munlockall() {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = apply_mlockall_flags(0);
  up_write(&mm->mmap_sem);
  return ret;
}

// ---------------------------------------------------------------- shared memory

int user_shm_lock(size_t size, user_struct *user) {
  unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
  bool allowed = lock_limit == RLIM_INFINITY;
  lock_limit >>= PAGE_SHIFT;
  if (!allowed && locked + user->locked_shm > lock_limit && !capable(CAP_IPC_LOCK))
    return 0;
  get_uid(user);
  user->locked_shm += locked;
  return 1;
}

void user_shm_unlock(size_t size, user_struct *user) {
  user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  free_uid(user);
}

}  // namespace zavik
