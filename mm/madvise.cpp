// madvise: advice on how a range of the caller's memory will be used. Some
// advice only records an access pattern or an inheritance rule in the area
// flags (splitting and merging areas so that the flags cover exactly the
// range); the rest acts on the pages at once: reading them in, discarding
// them, handing anonymous pages to lazy free, or punching a hole in the
// backing file.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/blkdev.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/pagewalk.h>
#include <zavik/radix-tree.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/swapops.h>

#include "pte.h"

namespace zavik {

namespace {

// Validates an advice value and a page range, takes mmap_sem in the mode the advice needs and
// applies the advice to one area after another. sys_madvise runs that loop and madvise_vma chooses
// the handler. The handlers steer the loop through *prev: they leave in it the area to go on from,
// or null when mmap_sem was dropped and the next area must be found by address. Advice kept in
// area flags needs the lock for writing, since areas are split and merged; advice that works on
// pages takes it for reading.
enum : int {
  MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4, MADV_FREE = 8,
  MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_DONTDUMP = 16, MADV_DODUMP = 17,
  MADV_WIPEONFORK = 18, MADV_KEEPONFORK = 19,
};
// The values accepted, and those that need mmap_sem only for reading.
constexpr unsigned long ACCEPTED_MASK = 0xF0F1F;
constexpr unsigned long READ_LOCK_MASK = 0x318;
// Bits 0 to 4 give 0x1F, bits 8 to 11 give 0xF00 and bits 16 to 19 give 0xF0000, so 5 to 7 and 12
// to 15 are refused.
static_assert(ACCEPTED_MASK == (1ul << MADV_NORMAL | 1ul << MADV_RANDOM | 1ul << MADV_SEQUENTIAL |
                                1ul << MADV_WILLNEED | 1ul << MADV_DONTNEED | 1ul << MADV_FREE | 1ul << MADV_REMOVE |
                                1ul << MADV_DONTFORK | 1ul << MADV_DOFORK | 1ul << MADV_DONTDUMP | 1ul << MADV_DODUMP |
                                1ul << MADV_WIPEONFORK | 1ul << MADV_KEEPONFORK));
static_assert(READ_LOCK_MASK == (1ul << MADV_WILLNEED | 1ul << MADV_DONTNEED | 1ul << MADV_FREE | 1ul << MADV_REMOVE));

// The range is tested before the shift, as a shift by a negative or too large count is undefined.
// For 12, 0xF0F1F >> 12 is 0xF0, whose low bit is clear, so the value is refused.
bool madvise_behavior_valid(int behavior) {
  return behavior >= 0 && behavior < 20 && (ACCEPTED_MASK >> behavior & 1);
}
bool madvise_need_mmap_write(int behavior) { return !(READ_LOCK_MASK >> behavior & 1); }

// The flag step: the advice recorded in the area flags over [start, end).
int madvise_behavior(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                     int behavior) {
  mm_struct *mm = vma->vm_mm;
  unsigned long new_flags = vma->vm_flags;
  switch (behavior) {
  case MADV_NORMAL:
    new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
    break;
  case MADV_SEQUENTIAL:
    // The two read patterns exclude each other, so setting one clears the other.
    new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
    break;
  case MADV_RANDOM:
    new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
    break;
  case MADV_DONTFORK:
    new_flags |= VM_DONTCOPY;
    break;
  case MADV_DOFORK:
    if (vma->vm_flags & VM_IO)
      return -EINVAL;
    new_flags &= ~VM_DONTCOPY;
    break;
  case MADV_WIPEONFORK:
    // Only private anonymous memory can start out empty in the child.
    if (vma->vm_file || (vma->vm_flags & VM_SHARED))
      return -EINVAL;
    new_flags |= VM_WIPEONFORK;
    break;
  case MADV_KEEPONFORK:
    new_flags &= ~VM_WIPEONFORK;
    break;
  case MADV_DONTDUMP:
    new_flags |= VM_DONTDUMP;
    break;
  case MADV_DODUMP:
    if (new_flags & VM_SPECIAL)
      return -EINVAL;
    new_flags &= ~VM_DONTDUMP;
    break;
  default:
    BUG();
  }
  if (new_flags == vma->vm_flags) {
    *prev = vma;
    return 0;
  }
  // The page offset that belongs to start, which a merge has to match against the neighbours: an
  // area with vm_pgoff 10 entered three pages in gives 13.
  unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  *prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
  // After a merge the range belongs to the returned area, so the flags go there and the old vma is
  // not used again.
  if (*prev) {
    vma = *prev;
  } else {
    *prev = vma;
    // A split that cannot get memory is a temporary failure.
    if (start != vma->vm_start) {
      if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
      // vma must end up covering just the range, as the flags are set on it: the 1 leaves it the
      // part from start up, the 0 below leaves it the part under end. If the second split fails,
      // the first one stays, with the flags unchanged.
      int error = __split_vma(mm, vma, start, 1);
      if (error)
        return error == -ENOMEM ? -EAGAIN : error;
    }
    if (end != vma->vm_end) {
      if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
      int error = __split_vma(mm, vma, end, 0);
      if (error)
        return error == -ENOMEM ? -EAGAIN : error;
    }
  }
  // vm_flags changes only with mmap_sem held for writing.
  vma->vm_flags = new_flags;
  return 0;
}

// ---------------------------------------------------------------- read-in

bool is_migration_pte(pte_t pte) { return is_migration_entry(pte_to_swp_entry(pte)); }

// Starts reads for the swapped-out pages under one entry of the walk. It returns 0 in each case,
// so an empty or bad entry does not end the walk.
int swapin_walk_pmd_entry(pgd_t *pmd, unsigned long start, unsigned long end, mm_walk *walk) {
  auto *vma = static_cast<vm_area_struct *>(walk->private_data);
  if (pgd_none(*pmd))
    return 0;
  if (pmd_bad(*pmd)) {
    pmd_clear_bad(pmd);
    return 0;
  }
  for (unsigned long index = start; index != end; index += PAGE_SIZE) {
    pte_t pte = *pte_offset(*pmd, index);
    // What passes these tests is a real swap entry; a migration entry has the same non-present
    // form but names a page in memory.
    if (pte_present(pte) || pte_none(pte) || is_migration_pte(pte))
      continue;
    page *p = read_swap_cache_async(pte_to_swp_entry(pte), GFP_HIGHUSER_MOVABLE, vma, index, false);
    if (p)
      put_page(p);
  }
  return 0;
}

// Swapped-out shared memory leaves an exceptional entry with the swap location in the mapping's
// tree, so the tree is searched here and not the page tables.
void force_shm_swapin_readahead(vm_area_struct *vma, unsigned long start, unsigned long end,
                                address_space *mapping) {
  for (; start < end; start += PAGE_SIZE) {
    pgoff_t index = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    void *entry = find_get_entry(mapping, index);
    if (!entry)
      continue;
    if (!radix_tree_exceptional_entry(entry)) {
      put_page(static_cast<page *>(entry));
      continue;
    }
    swp_entry_t swap = radix_to_swp_entry(entry);
    page *p = read_swap_cache_async(swap, GFP_HIGHUSER_MOVABLE, nullptr, 0, false);
    if (p)
      put_page(p);
  }
  lru_add_drain();
}

int madvise_willneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end) {
  *prev = vma;
  file *f = vma->vm_file;
  if (!f) {
    mm_walk walk = {};
    walk.mm = vma->vm_mm;
    walk.pmd_entry = swapin_walk_pmd_entry;
    walk.private_data = vma;
    (void)walk_page_range(start, end, &walk);
    lru_add_drain();
    return 0;
  }
  if (shmem_mapping(f->f_mapping)) {
    force_shm_swapin_readahead(vma, start, end, f->f_mapping);
    return 0;
  }
  // Both are page indexes into the file, and last is exclusive. With vm_pgoff 16, a range from
  // page 4 to page 12 of the area gives 20 and 28, so 8 pages are requested.
  pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  pgoff_t last = ((min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
  (void)force_page_cache_readahead(f->f_mapping, f, first, last - first);
  return 0;
}

// ---------------------------------------------------------------- discarding

struct lazyfree_walk {
  mmu_gather *tlb;
};

// Works entry by entry: data on swap is dropped at once, while a page in memory loses its dirty
// state and is marked lazy-free. A dirty or swap-cached page that is locked, shared or still tied
// to its swap slot is passed over and keeps its data.
int madvise_free_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk) {
  auto *lw = static_cast<lazyfree_walk *>(walk->private_data);
  mmu_gather *tlb = lw->tlb;
  mm_struct *mm = tlb->mm;
  vm_area_struct *vma = walk->vma;
  long nr_swap = 0;
  pte_t *pte = pte_offset(*pmd, addr);
  for (; addr != end; pte++, addr += PAGE_SIZE) {
    pte_t ptent = *pte;
    if (pte_none(ptent))
      continue;
    if (!pte_present(ptent)) {
      if (is_migration_pte(ptent))
        continue;
      // Discarded data on swap: the slot goes too.
      nr_swap--;
      free_swap_and_cache(pte_to_swp_entry(ptent));
      pte_clear(mm, addr, pte);
      continue;
    }
    page *p = _vm_normal_page(vma, addr, ptent);
    if (!p)
      continue;
    // A dirty flag or a swap slot would keep reclaim from simply dropping the page, so both must
    // go, under the page lock. trylock_page avoids sleeping on a busy page.
    if (PageSwapCache(p) || PageDirty(p)) {
      if (!trylock_page(p))
        continue;
      // A page another mapping shares keeps its data.
      if (page_mapcount(p) != 1) {
        unlock_page(p);
        continue;
      }
      if (PageSwapCache(p) && !try_to_free_swap(p)) {
        unlock_page(p);
        continue;
      }
      ClearPageDirty(p);
      unlock_page(p);
    }
    if (pte_young(ptent) || pte_dirty(ptent)) {
      // Old and clean: reclaim may drop the page unless it is written again.
      ptent = ptep_get_and_clear(mm, addr, pte);
      // _PAGE_VALID goes with the accessed bit and _PAGE_DIRTY with the modified bit; the present
      // bit is not in the mask, so the entry still maps the page.
      ptent = ptent & ~(_PAGE_ACCESSED | _PAGE_VALID | _PAGE_MODIFIED | _PAGE_DIRTY);
      set_pte_at(mm, addr, pte, ptent);
      // Without the flush the TLB could go on using the old entry. With 4 KiB pages, entries
      // changed at 0x3000 and 0x7000 give the range [0x3000, 0x8000).
      if (tlb->start > addr)
        tlb->start = addr;
      if (tlb->end < addr + PAGE_SIZE)
        tlb->end = addr + PAGE_SIZE;
    }
    mark_page_lazyfree(p);
  }
  // nr_swap counts down, so three freed slots add -3 to the counter in one step.
  if (nr_swap)
    add_mm_counter(mm, MM_SWAPENTS, nr_swap);
  cond_resched();
  return 0;
}

void madvise_free_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end) {
  if (!tlb->fullmm)
    flush_cache_range(vma, vma->vm_start, vma->vm_end);
  lazyfree_walk lw = {tlb};
  mm_walk walk = {};
  walk.pmd_entry = madvise_free_pte_range;
  walk.mm = vma->vm_mm;
  walk.private_data = &lw;
  (void)walk_page_range(addr, end, &walk);
}

int madvise_free_single_vma(vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr) {
  if (!vma_is_anonymous(vma))
    return -EINVAL;
  unsigned long start = max(vma->vm_start, start_addr);
  if (start >= vma->vm_end)
    return -EINVAL;
  unsigned long end = min(vma->vm_end, end_addr);
  if (end <= vma->vm_start)
    return -EINVAL;
  mm_struct *mm = vma->vm_mm;
  lru_add_drain();
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  // The gather starts with an empty flush range; the walk widens it to
  // the entries it changed.
  madvise_free_page_range(&tlb, vma, start, end);
  tlb_finish_mmu(&tlb, start, end);
  return 0;
}

int madvise_dontneed_free(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                          int behavior) {
  *prev = vma;
  if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
    return -EINVAL;
  // MADV_DONTNEED drops the pages now; MADV_FREE leaves them mapped until memory is wanted, and
  // only anonymous areas allow that.
  if (behavior == MADV_DONTNEED) {
    zap_page_range(vma, start, end - start);
    return 0;
  }
  return madvise_free_single_vma(vma, start, end);
}

// ---------------------------------------------------------------- hole punching

int madvise_remove(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end) {
  *prev = nullptr;  // mmap_sem is dropped: the caller looks the area up again
  if (vma->vm_flags & VM_LOCKED)
    return -EINVAL;
  file *f = vma->vm_file;
  if (!f || !f->f_mapping || !f->f_mapping->host)
    return -EINVAL;
  if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
    return -EACCES;
  // vm_pgoff is widened before the shift, so an offset of 4 GiB survives a 32-bit unsigned long:
  // 0x100000 pages of 4 KiB give 0x100000000.
  loff_t offset = static_cast<loff_t>(start - vma->vm_start) + (static_cast<loff_t>(vma->vm_pgoff) << PAGE_SHIFT);
  mm_struct *mm = vma->vm_mm;
  // Once mmap_sem is dropped the area may be unmapped and its file reference lost, so the file is
  // pinned first. mm has been read from vma already, and vma is not touched again.
  get_file(f);
  up_read(&mm->mmap_sem);
  constexpr int FALLOC_FL_KEEP_SIZE = 0x1, FALLOC_FL_PUNCH_HOLE = 0x2;
  int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<loff_t>(end - start));
  fput(f);
  // The caller still expects to hold the lock and releases it itself.
  down_read(&mm->mmap_sem);
  return error;
}

int madvise_vma(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end, int behavior) {
  switch (behavior) {
  case MADV_REMOVE:
    return madvise_remove(vma, prev, start, end);
  case MADV_WILLNEED:
    return madvise_willneed(vma, prev, start, end);
  case MADV_FREE:
  case MADV_DONTNEED:
    return madvise_dontneed_free(vma, prev, start, end, behavior);
  default:
    return madvise_behavior(vma, prev, start, end, behavior);
  }
}

}  // namespace

long sys_madvise(unsigned long start, size_t len_in, int behavior) {
  if (!madvise_behavior_valid(behavior))
    return -EINVAL;
  if (start & ~PAGE_MASK)
    return -EINVAL;
  size_t len = PAGE_ALIGN(len_in);
  // A length that rounds to nothing wrapped.
  if (len_in && !len)
    return -EINVAL;
  unsigned long end = start + len;
  if (end < start)
    return -EINVAL;
  // An empty range succeeds, mapped or not.
  if (end == start)
    return 0;

  mm_struct *mm = current->mm;
  bool write = madvise_need_mmap_write(behavior);
  if (write) {
    if (down_write_killable(&mm->mmap_sem))
      return -EINTR;
  } else {
    down_read(&mm->mmap_sem);
  }

  vm_area_struct *prev;
  vm_area_struct *vma = find_vma_prev(mm, start, &prev);
  // A range that begins inside vma has vma itself as the area just before start, which is what the
  // merge expects in prev.
  if (vma && start > vma->vm_start)
    prev = vma;
  // The walk's block requests (swap-in read-ahead) go out on one plug.
  blk_plug plug;
  blk_start_plug(&plug);
  int unmapped_error = 0, error;
  for (;;) {
    error = -ENOMEM;
    if (!vma)
      break;
    // Unmapped parts are skipped, and reported at the end.
    if (start < vma->vm_start) {
      // With areas [0x1000, 0x2000) and [0x3000, 0x4000), advice on [0x1000, 0x4000) reaches both
      // and still returns -ENOMEM.
      unmapped_error = -ENOMEM;
      start = vma->vm_start;
      if (start >= end)
        break;
    }
    unsigned long tmp = min(vma->vm_end, end);
    error = madvise_vma(vma, &prev, start, tmp, behavior);
    // A failure stops the loop with the earlier areas already changed.
    if (error)
      break;
    start = tmp;
    // A merge can leave prev reaching past tmp; the part it took in already has the flags, so the
    // loop goes on from its end.
    if (prev && start < prev->vm_end)
      start = prev->vm_end;
    error = unmapped_error;
    if (start >= end)
      break;
    vma = prev ? prev->vm_next : find_vma(mm, start);
  }
  blk_finish_plug(&plug);
  if (write)
    up_write(&mm->mmap_sem);
  else
    up_read(&mm->mmap_sem);
  return error;
}

}  // namespace zavik
