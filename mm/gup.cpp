// Access to the user pages of any address space: following one address to
// its page, the pinning loop that faults pages in as it goes, its locked,
// unlocked and remote wrappers, populating areas for mmap and locking,
// pages for core dumps, faults resolved for kernel operations, copies to
// and from another process's memory, and kernel threads borrowing a space.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapops.h>
#include <zavik/writeback.h>

#include "migrate.h"
#include "pte.h"

namespace zavik {

namespace {

// A hole in the tables: a core dump skips never-touched anonymous memory.
page *no_page_table(vm_area_struct *vma, unsigned int flags) {
  if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
    return ERR_PTR<page>(-EFAULT);
  return nullptr;
}

// A forced write may use the private copy its earlier fault made, even
// though the area (and so the entry) stays read-only.
bool can_follow_write_pte(pte_t pte, unsigned int flags) {
  return pte_write(pte) || ((flags & FOLL_FORCE) && (flags & FOLL_COW) && pte_dirty(pte));
}

}  // namespace

page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned int *page_mask) {
  mm_struct *mm = vma->vm_mm;
  *page_mask = 0;
  pgd_t *pmd = pmd_of(mm, address);
  if (pgd_none(*pmd) || pmd_bad(*pmd))
    return no_page_table(vma, flags);
  pte_t *ptep = pte_offset(*pmd, address);
  pte_t pte;
  for (;;) {
    pte = *ptep;
    if (pte_present(pte))
      break;
    if (pte_none(pte))
      return no_page_table(vma, flags);
    // A page being moved: wait until the move is over and read the entry
    // again, which then names the new page (or the old one, restored).
    if (!(flags & FOLL_MIGRATION) || !is_migration_entry(pte_to_swp_entry(pte)))
      return nullptr;
    migration_entry_wait(mm, pmd, address);
  }
  if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, flags))
    return nullptr;

  page *p = _vm_normal_page(vma, address, pte);
  if (!p) {
    if (flags & FOLL_DUMP)
      return ERR_PTR<page>(-EFAULT);
    if (is_zero_pfn(pte_pfn(pte))) {
      p = pfn_to_page(pte_pfn(pte));
    } else {
      // A raw frame: no descriptor to hand out.
      if (flags & FOLL_GET)
        return ERR_PTR<page>(-EFAULT);
      if (flags & FOLL_TOUCH) {
        pte_t entry = pte;
        if (flags & FOLL_WRITE)
          entry = pte_mkdirty(entry);
        entry = pte_mkyoung(entry);
        if (entry != pte) {
          set_pte_at(mm, address, ptep, entry);
          update_mmu_cache(vma, address, ptep);
        }
      }
      return ERR_PTR<page>(-EEXIST);
    }
  }

  if (flags & FOLL_GET) {
    if (WARN_ON_ONCE_AT("./include/zavik/mm", 852, page_ref_count(compound_head(p)) <= 0))
      return ERR_PTR<page>(-ENOMEM);
    get_page(p);
  }
  if (flags & FOLL_TOUCH) {
    if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(p))
      set_page_dirty(p);
    mark_page_accessed(p);
  }
  if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
    // Locked areas keep their pages; one already locked by someone else is
    // left for the fault path, which locks it on the next touch.
    if (p->mapping && trylock_page(p)) {
      lru_add_drain();
      mlock_vma_page(p);
      unlock_page(p);
    }
  }
  return p;
}

namespace {

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The area allows the access the flags ask for.
int check_vma_flags(vm_area_struct *vma, unsigned long gup_flags) {
  unsigned long vm_flags = vma->vm_flags;
  if (vm_flags & (VM_IO | VM_PFNMAP))
    return -EFAULT;
  if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
    return -EFAULT;
  if (gup_flags & FOLL_WRITE) {
    if (!(vm_flags & VM_WRITE)) {
      if (!(gup_flags & FOLL_FORCE))
        return -EFAULT;
      // A forced write only ever goes to a private copy.
      if (!is_cow_mapping(vm_flags))
        return -EFAULT;
    }
  } else if (!(vm_flags & VM_READ)) {
    if (!(gup_flags & FOLL_FORCE))
      return -EFAULT;
    if (!(vm_flags & VM_MAYREAD))
      return -EFAULT;
  }
  return 0;
}

// One fault for the loop: 0 when the page should now be there, -EBUSY when
// the fault dropped mmap_sem (reported through nonblocking), or an error.
int faultin_page(task_struct *tsk, vm_area_struct *vma, unsigned long address, unsigned int *flags,
                 int *nonblocking) {
  unsigned int fault_flags = 0;
  if (*flags & FOLL_WRITE)
    fault_flags |= FAULT_FLAG_WRITE;
  if (*flags & FOLL_REMOTE)
    fault_flags |= FAULT_FLAG_REMOTE;
  if (nonblocking)
    fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  if (*flags & FOLL_NOWAIT)
    fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
  if (*flags & FOLL_TRIED)
    fault_flags |= FAULT_FLAG_TRIED;

  unsigned int ret = handle_mm_fault(vma, address, fault_flags);
  if (ret & VM_FAULT_ERROR) {
    if (ret & VM_FAULT_OOM)
      return -ENOMEM;
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
      return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
    // SIGBUS, SIGSEGV, and a fallback no fault here asks for.
    WARN_ON_ONCE(!(ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV)));
    return -EFAULT;
  }
  if (tsk) {
    if (ret & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  if (ret & VM_FAULT_RETRY) {
    // A fault that must not wait gives up with mmap_sem still held.
    if (nonblocking && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
      *nonblocking = 0;
    return -EBUSY;
  }
  // The fault broke copy-on-write for a forced write: later lookups may use
  // the private copy although the entry stays read-only.
  if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
    *flags |= FOLL_COW;
  return 0;
}

}  // namespace

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking) {
  if (!nr_pages)
    return 0;
  if (!(gup_flags & FOLL_FORCE))
    gup_flags |= FOLL_NUMA;

  long i = 0;
  vm_area_struct *vma = nullptr;
  do {
    if (!vma || start >= vma->vm_end) {
      vma = find_extend_vma(mm, start);
      if (!vma || check_vma_flags(vma, gup_flags))
        return i ? i : -EFAULT;
    }
    // FOLL_COW, once a fault sets it, holds for this page only.
    unsigned int foll_flags = gup_flags;
    unsigned int page_mask;
    page *p;
    for (;;) {
      if (fatal_signal_pending(current))
        return i ? i : -ERESTARTSYS;
      cond_resched();
      p = follow_page_mask(vma, start, foll_flags, &page_mask);
      if (p)
        break;
      // Locking alone takes only what is present.
      if ((foll_flags & (FOLL_MLOCK | FOLL_POPULATE)) == FOLL_MLOCK)
        break;
      int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
      if (ret == -EBUSY)
        return i;
      if (ret)
        return i ? i : ret;
    }
    if (PTR_ERR_OR_ZERO(p) == -EEXIST) {
      p = nullptr;  // a raw frame: the area is reported, no page
    } else if (IS_ERR(p)) {
      return i ? i : PTR_ERR(p);
    } else if (p && pages) {
      if (PageAnon(p))
        __flush_anon_page(p, start);
      flush_dcache_page(p);
    }
    if (pages)
      pages[i] = p;
    if (vmas)
      vmas[i] = vma;
    i++;
    start += PAGE_SIZE;
  } while (--nr_pages);
  return i;
}

namespace {

long __get_user_pages_locked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                             page **pages, vm_area_struct **vmas, int *locked, unsigned int flags) {
  if (locked) {
    // A retry would leave the areas stale.
    BUG_ON(vmas);
    BUG_ON(*locked != 1);
  }
  if (pages)
    flags |= FOLL_GET;

  long pages_done = 0;
  bool lock_dropped = false;
  for (;;) {
    long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
    if (!locked)
      return ret;  // no retry was possible
    if (!*locked) {
      // A retry reports the pages before it, never an error.
      BUG_ON(ret < 0);
      BUG_ON(static_cast<unsigned long>(ret) >= nr_pages);
    }
    if (!pages)
      return ret;  // a prefault does not insist
    if (ret > 0) {
      nr_pages -= ret;
      pages_done += ret;
      if (!nr_pages)
        break;
    }
    if (*locked) {
      if (!pages_done)
        pages_done = ret;
      break;
    }
    // The fault dropped mmap_sem: fetch the page it stopped at once more,
    // this time waiting.
    pages += ret;
    start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
    *locked = 1;
    lock_dropped = true;
    down_read(&mm->mmap_sem);
    ret = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
    if (ret != 1) {
      BUG_ON(ret > 1);
      if (!pages_done)
        pages_done = ret;
      break;
    }
    nr_pages--;
    pages_done++;
    if (!nr_pages)
      break;
    pages++;
    start += PAGE_SIZE;
  }
  if (lock_dropped && *locked) {
    // The caller's critical section was broken: it must see the lock as lost.
    up_read(&mm->mmap_sem);
    *locked = 0;
  }
  return pages_done;
}

}  // namespace

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas) {
  return __get_user_pages_locked(current, current->mm, start, nr_pages, pages, vmas, nullptr,
                                 gup_flags | FOLL_TOUCH);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked) {
  return __get_user_pages_locked(current, current->mm, start, nr_pages, pages, nullptr, locked,
                                 gup_flags | FOLL_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags) {
  mm_struct *mm = current->mm;
  int locked = 1;
  down_read(&mm->mmap_sem);
  long ret = __get_user_pages_locked(current, mm, start, nr_pages, pages, nullptr, &locked, gup_flags | FOLL_TOUCH);
  if (locked)
    up_read(&mm->mmap_sem);
  return ret;
}

long get_user_pages_remote(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked) {
  return __get_user_pages_locked(tsk, mm, start, nr_pages, pages, vmas, locked,
                                 gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

// ---------------------------------------------------------------- populating

int populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking) {
  mm_struct *mm = vma->vm_mm;
  unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
  unsigned int gup_flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
  if (vma->vm_flags & VM_LOCKONFAULT)
    gup_flags &= ~FOLL_POPULATE;
  // Break copy-on-write now rather than at the first write.
  if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
    gup_flags |= FOLL_WRITE;
  // Any accessible area is populated even where the access is not the
  // area's own (a write-only area, for example).
  if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
    gup_flags |= FOLL_FORCE;
  return static_cast<int>(__get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking));
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) {
  mm_struct *mm = current->mm;
  unsigned long end = start + len;
  vm_area_struct *vma = nullptr;
  int locked = 0;
  long ret = 0;
  for (unsigned long nstart = start, nend; nstart < end; nstart = nend) {
    // The areas may have changed while mmap_sem was dropped.
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, nstart);
    } else if (nstart >= vma->vm_end) {
      vma = vma->vm_next;
    }
    if (!vma || vma->vm_start >= end)
      break;
    nend = min(end, vma->vm_end);
    if (vma->vm_flags & (VM_IO | VM_PFNMAP))
      continue;
    if (nstart < vma->vm_start)
      nstart = vma->vm_start;
    ret = populate_vma_page_range(vma, nstart, nend, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        ret = 0;
        continue;
      }
      break;
    }
    nend = nstart + (static_cast<unsigned long>(ret) << PAGE_SHIFT);
    ret = 0;
  }
  if (locked)
    up_read(&mm->mmap_sem);
  return static_cast<int>(ret);
}

page *get_dump_page(unsigned long addr) {
  vm_area_struct *vma;
  page *p;
  if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &p, &vma, nullptr) < 1)
    return nullptr;
  flush_cache_page(vma, addr, page_to_pfn(p));
  return p;
}

int fixup_user_fault(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned int fault_flags,
                     bool *unlocked) {
  if (unlocked)
    fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  unsigned int major = 0;
  for (;;) {
    vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start)
      return -EFAULT;
    unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
    if (!(vma->vm_flags & need))
      return -EFAULT;
    unsigned int ret = handle_mm_fault(vma, address, fault_flags);
    major |= ret & VM_FAULT_MAJOR;
    if (ret & VM_FAULT_ERROR)
      return (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
    if (ret & VM_FAULT_RETRY) {
      down_read(&mm->mmap_sem);
      if (!(fault_flags & FAULT_FLAG_TRIED)) {
        *unlocked = true;
        fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
        fault_flags |= FAULT_FLAG_TRIED;
        continue;
      }
    }
    break;
  }
  if (tsk) {
    if (major)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  return 0;
}

// ---------------------------------------------------------------- remote access

int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags) {
  bool write = gup_flags & FOLL_WRITE;
  auto *cursor = static_cast<u8 *>(buf);
  down_read(&mm->mmap_sem);
  while (len > 0) {
    page *p = nullptr;
    vm_area_struct *vma;
    if (get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &p, &vma, nullptr) <= 0 || !p)
      break;
    unsigned long offset = addr & ~PAGE_MASK;
    int bytes = min(len, static_cast<int>(PAGE_SIZE - offset));
    u8 *maddr = static_cast<u8 *>(page_address(p));
    if (write) {
      copy_to_user_page(vma, p, addr, maddr + offset, cursor, bytes);
      set_page_dirty_lock(p);
    } else {
      copy_from_user_page(vma, p, addr, cursor, maddr + offset, bytes);
    }
    put_page(p);
    len -= bytes;
    cursor += bytes;
    addr += bytes;
  }
  up_read(&mm->mmap_sem);
  return static_cast<int>(cursor - static_cast<u8 *>(buf));
}

int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  mm_struct *mm = get_task_mm(tsk);
  if (!mm)
    return 0;
  int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
  mmput(mm);
  return ret;
}

// ---------------------------------------------------------------- borrowed spaces

void use_mm(mm_struct *mm) {
  task_struct *tsk = current;
  mm_struct *active_mm = tsk->active_mm;
  if (active_mm != mm) {
    mmgrab(mm);
    tsk->active_mm = mm;
  }
  tsk->mm = mm;
  switch_mm(active_mm, mm, tsk);
  // Start-up's threads may have had no space active at all.
  if (active_mm && active_mm != mm)
    mmdrop(active_mm);
}

// The space stays active (and referenced) until the next switch.
void unuse_mm(mm_struct *) { current->mm = nullptr; }

}  // namespace zavik
