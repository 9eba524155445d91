// msync: writing the shared file mappings of a range back to their files.
// Asynchronous requests and invalidation start no I/O: the page cache is
// the mappings' only copy.
#include <asm/page.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

constexpr int MS_ASYNC = 0x1;
constexpr int MS_INVALIDATE = 0x2;
constexpr int MS_SYNC = 0x4;

}  // namespace

long sys_msync(unsigned long start, size_t len, int flags) {
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
    return -EINVAL;
  if (start & ~PAGE_MASK)
    return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC))
    return -EINVAL;
  len = (len + ~PAGE_MASK) & PAGE_MASK;
  unsigned long end = start + len;
  if (end < start)
    return -ENOMEM;
  if (end == start)
    return 0;

  mm_struct *mm = current->mm;
  int error, unmapped_error = 0;
  down_read(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, start);
  for (;;) {
    error = -ENOMEM;
    if (!vma)
      break;
    if (start < vma->vm_start) {
      // A gap: the rest is still synced, and the call then reports it.
      start = vma->vm_start;
      if (start >= end)
        break;
      unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
      error = -EBUSY;
      break;
    }
    file *f = vma->vm_file;
    loff_t fstart = static_cast<loff_t>(start - vma->vm_start) + (static_cast<loff_t>(vma->vm_pgoff) << PAGE_SHIFT);
    loff_t fend = fstart + static_cast<loff_t>(min(end, vma->vm_end) - start) - 1;
    start = vma->vm_end;
    if ((flags & MS_SYNC) && f && (vma->vm_flags & VM_SHARED)) {
      // The sync may sleep long: the areas may change meanwhile.
      get_file(f);
      up_read(&mm->mmap_sem);
      error = vfs_fsync_range(f, fstart, fend, 1);
      fput(f);
      if (error || start >= end)
        return error ? error : unmapped_error;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, start);
    } else {
      if (start >= end) {
        error = 0;
        break;
      }
      vma = vma->vm_next;
    }
  }
  up_read(&mm->mmap_sem);
  return error ? error : unmapped_error;
}

}  // namespace zavik
