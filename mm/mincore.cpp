// mincore: which pages of a range are resident, one byte per page. Mapped
// pages are resident; pages not mapped are looked up in the page cache of
// the area's file. A file the caller could neither own nor write reveals
// nothing about its cache: every page of it is reported resident.
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/pagewalk.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapops.h>
#include <zavik/uaccess.h>

#include "../fs/internal.h"
#include "pte.h"

namespace zavik {

namespace {

// Whether the page at index of the mapping is in its cache and up to date.
unsigned char mincore_page(address_space *mapping, pgoff_t index) {
  void *entry = shmem_mapping(mapping) ? find_get_entry(mapping, index) : find_get_page(mapping, index);
  if (!entry)
    return 0;
  if (radix_tree_exceptional_entry(entry)) {
    // A tmpfs page on swap: resident if the swap cache still has it.
    swp_entry_t swap = radix_to_swp_entry(entry);
    entry = find_get_page(swap_address_space(swap), swp_offset(swap));
    if (!entry)
      return 0;
  }
  page *p = static_cast<page *>(entry);
  unsigned char present = PageUptodate(p);
  put_page(p);
  return present;
}

void mincore_unmapped_range(unsigned long addr, unsigned long end, vm_area_struct *vma, unsigned char *vec) {
  unsigned long nr = (end - addr) >> PAGE_SHIFT;
  if (vma->vm_file) {
    pgoff_t pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    for (unsigned long i = 0; i < nr; i++)
      vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
  } else {
    memset(vec, 0, nr);
  }
}

int mincore_unmapped(unsigned long addr, unsigned long end, mm_walk *walk) {
  auto *vec = static_cast<unsigned char *>(walk->private_data);
  mincore_unmapped_range(addr, end, walk->vma, vec);
  walk->private_data = vec + ((end - addr) >> PAGE_SHIFT);
  return 0;
}

int mincore_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk) {
  auto *vec = static_cast<unsigned char *>(walk->private_data);
  vm_area_struct *vma = walk->vma;
  unsigned long nr = (end - addr) >> PAGE_SHIFT;
  if (pmd_bad(*pmd)) {
    mincore_unmapped_range(addr, end, vma, vec);
  } else {
    pte_t *ptep = pte_offset(*pmd, addr);
    unsigned char *out = vec;
    for (; addr != end; ptep++, addr += PAGE_SIZE, out++) {
      pte_t pte = *ptep;
      if (pte_none(pte)) {
        mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, out);
      } else if (pte_present(pte)) {
        *out = 1;
      } else if (is_migration_entry(pte_to_swp_entry(pte))) {
        *out = 1;  // the page is in memory, being moved
      } else {
        // On swap: resident if the swap cache still has the slot's page.
        swp_entry_t entry = pte_to_swp_entry(pte);
        page *p = find_get_page(swap_address_space(entry), swp_offset(entry));
        *out = p && PageUptodate(p);
        if (p)
          put_page(p);
      }
    }
  }
  walk->private_data = vec + nr;
  return 0;
}

// Anonymous memory is the caller's own; a file's cache is shown only to
// those who could change the file anyway.
bool can_do_mincore(vm_area_struct *vma) {
  if (vma_is_anonymous(vma))
    return true;
  if (!vma->vm_file)
    return false;
  inode *ino = file_inode(vma->vm_file);
  return inode_owner_or_capable(ino) || inode_permission(ino, PERM_WRITE) == 0;
}

// The state of up to pages pages from addr, within one area: the count
// done, or -ENOMEM when addr has no area.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec) {
  vm_area_struct *vma = find_vma(current->mm, addr);
  if (!vma || addr < vma->vm_start)
    return -ENOMEM;
  unsigned long end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
  if (!can_do_mincore(vma)) {
    unsigned long n = (end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    memset(vec, 1, n);
    return static_cast<long>(n);
  }
  mm_walk walk = {};
  walk.pmd_entry = mincore_pte_range;
  walk.pte_hole = mincore_unmapped;
  walk.mm = vma->vm_mm;
  walk.private_data = vec;
  int err = walk_page_range(addr, end, &walk);
  if (err < 0)
    return err;
  return static_cast<long>((end - addr) >> PAGE_SHIFT);
}

}  // namespace

long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec) {
  if (start & ~PAGE_MASK)
    return -EINVAL;
  if (!access_ok(reinterpret_cast<const void __user *>(start), len))
    return -ENOMEM;
  unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
  if (!access_ok(vec, pages))
    return -EFAULT;
  auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
  if (!tmp)
    return -EAGAIN;
  mm_struct *mm = current->mm;
  long retval = 0;
  while (pages) {
    down_read(&mm->mmap_sem);
    retval = do_mincore(start, min(pages, PAGE_SIZE), tmp);
    up_read(&mm->mmap_sem);
    if (retval <= 0)
      break;
    if (copy_to_user(vec, tmp, static_cast<unsigned long>(retval))) {
      retval = -EFAULT;
      break;
    }
    pages -= static_cast<unsigned long>(retval);
    vec += retval;
    start += static_cast<unsigned long>(retval) << PAGE_SHIFT;
    retval = 0;
  }
  free_page(reinterpret_cast<unsigned long>(tmp));
  return retval;
}

}  // namespace zavik
