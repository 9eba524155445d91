// The generic page-table walker: a range split into holes and parts inside
// areas, each part walked per directory entry with the caller's functions.
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/pagewalk.h>

#include "pte.h"

namespace zavik {

namespace {

unsigned long pgd_addr_end(unsigned long addr, unsigned long end) {
  unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
  return boundary - 1 < end - 1 ? boundary : end;
}

// Walks [addr, end) of the current part (walk->vma NULL in a hole) per
// directory entry.
int walk_part(unsigned long addr, unsigned long end, mm_walk *walk) {
  if (!walk->pmd_entry && !walk->pte_entry)
    return 0;
  do {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t *pmd = pmd_of(walk->mm, addr);
    int err = 0;
    if (!walk->vma || pgd_none(*pmd)) {
      if (walk->pte_hole)
        err = walk->pte_hole(addr, next, walk);
    } else {
      if (walk->pmd_entry)
        err = walk->pmd_entry(pmd, addr, next, walk);
      if (!err && walk->pte_entry) {
        pte_t *pte = pte_offset(*pmd, addr);
        for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
          err = walk->pte_entry(pte, a, a + PAGE_SIZE, walk);
          if (err)
            break;
        }
      }
    }
    if (err)
      return err;
    addr = next;
  } while (addr != end);
  return 0;
}

// 0 to walk the area, 1 to skip it, or a negative error.
int walk_page_test(unsigned long start, unsigned long end, mm_walk *walk) {
  if (walk->test_walk)
    return walk->test_walk(start, end, walk);
  // Raw frame areas have no page descriptors to look at: a hole to the
  // caller at most.
  if (walk->vma->vm_flags & VM_PFNMAP) {
    int err = walk->pte_hole ? walk->pte_hole(start, end, walk) : 0;
    return err ? err : 1;
  }
  return 0;
}

}  // namespace

int walk_page_range(unsigned long start, unsigned long end, mm_walk *walk) {
  if (start >= end || !walk->mm)
    return -EINVAL;
  vm_area_struct *vma = find_vma(walk->mm, start);
  int err = 0;
  do {
    unsigned long next;
    if (!vma) {
      walk->vma = nullptr;
      next = end;
    } else if (start < vma->vm_start) {
      walk->vma = nullptr;
      next = end < vma->vm_start ? end : vma->vm_start;
    } else {
      walk->vma = vma;
      next = end < vma->vm_end ? end : vma->vm_end;
      vma = vma->vm_next;
      err = walk_page_test(start, next, walk);
      if (err > 0) {
        err = 0;
        start = next;
        continue;
      }
      if (err < 0)
        break;
    }
    if (walk->vma || walk->pte_hole)
      err = walk_part(start, next, walk);
    if (err)
      break;
    start = next;
  } while (start < end);
  return err;
}

int walk_page_vma(vm_area_struct *vma, mm_walk *walk) {
  if (!walk->mm)
    return -EINVAL;
  walk->vma = vma;
  int err = walk_page_test(vma->vm_start, vma->vm_end, walk);
  if (err > 0)
    return 0;
  if (err < 0)
    return err;
  return walk_part(vma->vm_start, vma->vm_end, walk);
}

}  // namespace zavik
