// remap_file_pages: the old interface that rearranged the pages of a shared
// file mapping, emulated by a fresh fixed mapping of the file at the offset
// asked for.
#include <asm/page.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/printk.h>
#include <zavik/sched.h>

namespace zavik {

// Checks the page-aligned range, then under the write-held mmap_sem makes sure that shared areas
// of one file cover it without a gap, and has do_mmap map that file over it at pgoff. Protection
// and locking carry over from the first area. Populating waits until the lock is dropped.
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags) {
  mm_struct *mm = current->mm;
  static bool warned;
  if (!warned) {
    warned = true;
    pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n",
            current->comm, current->pid);
  }
  if (prot)
    return -EINVAL;
  start &= PAGE_MASK;
  size &= PAGE_MASK;
  // Catches a size that masked down to 0 as well as a range that wraps past the top of the address
  // space.
  if (start + size <= start)
    return -EINVAL;
  if (pgoff + (size >> PAGE_SHIFT) < pgoff)
    return -EINVAL;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;

  unsigned long ret = static_cast<unsigned long>(-EINVAL), populate = 0;
  vm_area_struct *vma = find_vma(mm, start);
  if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
    goto out;
  if (start + size > vma->vm_end) {
    // Only a run of areas of the same file and flags can be replaced.
    vm_area_struct *next;
    for (next = vma->vm_next; next; next = next->vm_next) {
      if (next->vm_start != next->vm_prev->vm_end || next->vm_file != vma->vm_file ||
          next->vm_flags != vma->vm_flags)
        goto out;
      if (start + size <= next->vm_end)
        break;
    }
    // The areas ran out before the range did; ret is still -EINVAL.
    if (!next)
      goto out;
  }
  prot |= (vma->vm_flags & VM_READ ? PROT_READ : 0) | (vma->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
          (vma->vm_flags & VM_EXEC ? PROT_EXEC : 0);
  flags &= MAP_NONBLOCK;
  flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
  if (vma->vm_flags & VM_LOCKED) {
    flags |= MAP_LOCKED;
    for (vm_area_struct *tmp = vma; tmp && tmp->vm_start < start + size; tmp = tmp->vm_next)
      munlock_vma_pages_range(tmp, max(tmp->vm_start, start), min(tmp->vm_end, start + size));
  }
  {
    // MAP_FIXED replaces the old area inside do_mmap, which drops that area's file reference; this
    // one keeps the file alive through the call.
    file *f = get_file(vma->vm_file);
    ret = do_mmap(f, start, size, prot, flags, 0, pgoff, &populate);
    fput(f);
  }
out:
  up_write(&mm->mmap_sem);
  if (populate)
    mm_populate(ret, populate);
  // Errors occupy the top values, -4095 to -1; a mapped address is reported as plain 0.
  if (ret > static_cast<unsigned long>(-4096L))
    return static_cast<long>(ret);
  return 0;
}

}  // namespace zavik
