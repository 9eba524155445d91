// The "maps" file of a process or thread: one line per mapped region in
// address order. A read resumes by address where the previous one stopped
// (the sequential file's version word), so regions added between reads
// neither repeat nor shift the listing.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/security.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

#include "internal.h"

namespace zavik {

namespace {

// Prints a task's memory regions through the sequential-file iterator. Opening stores a reference
// to the address space's record, which lasts until release. Within a read, m_start pins the task
// and the address space's users and takes mmap_sem for reading, show_map prints a region and
// m_next follows the list. The lock and user reference are dropped once, either where the walk
// ends or in m_stop.
constexpr unsigned PROC_MODE_READ = 0x01;

struct proc_maps_private {
  inode *inode;
  task_struct *task;
  mm_struct *mm;  // a reference on the record, not on its users
};

// Unlocks before mmput, since dropping the last user can tear the mappings down. The record itself
// outlives this through the reference taken at open.
void vma_stop(proc_maps_private *priv) {
  mm_struct *mm = priv->mm;
  up_read(&mm->mmap_sem);
  mmput(mm);
}

void *m_start(seq_file *m, loff_t *ppos) {
  auto *priv = static_cast<proc_maps_private *>(m->private_data);
  unsigned long last_addr = static_cast<unsigned long>(m->version);
  loff_t pos = *ppos;
  // show_map stores this mark after the last region, so the next read ends here without taking any
  // reference.
  if (last_addr == ~0ul)
    return nullptr;
  priv->task = get_proc_task(priv->inode);
  if (!priv->task)
    return ERR_PTR<void>(-ESRCH);
  mm_struct *mm = priv->mm;
  // A null here leaves the task reference held; m_stop drops it.
  if (!mm || !atomic_inc_not_zero(&mm->mm_users))
    return nullptr;
  down_read(&mm->mmap_sem);
  if (last_addr) {
    // After 0x1000-0x2000 was shown, last_addr is 0x2000: looking up 0x1fff finds that region
    // again, and the walk moves to its successor. If it has gone and the next region starts
    // higher, that one is returned directly.
    vm_area_struct *vma = find_vma(mm, last_addr - 1);
    if (vma && vma->vm_start <= last_addr)
      vma = vma->vm_next;
    if (vma)
      return vma;
  }
  m->version = 0;
  // Without a usable address the position counts regions from the list head; the bound keeps the
  // walk from running off the end.
  if (pos < mm->map_count) {
    vm_area_struct *vma = mm->mmap;
    for (; pos; pos--) {
      m->version = vma->vm_start;
      vma = vma->vm_next;
    }
    return vma;
  }
  vma_stop(priv);
  return nullptr;
}

void *m_next(seq_file *m, void *v, loff_t *pos) {
  auto *priv = static_cast<proc_maps_private *>(m->private_data);
  (*pos)++;
  vm_area_struct *next = static_cast<vm_area_struct *>(v)->vm_next;
  if (!next)
    vma_stop(priv);
  return next;
}

void m_stop(seq_file *m, void *v) {
  auto *priv = static_cast<proc_maps_private *>(m->private_data);
  // On null or an error the lock is not held: m_start never took it or, like m_next, has already
  // released it.
  if (!IS_ERR_OR_NULL(v))
    vma_stop(priv);
  if (priv->task) {
    put_task_struct(priv->task);
    priv->task = nullptr;
  }
}

void show_map_vma(seq_file *m, vm_area_struct *vma) {
  mm_struct *mm = vma->vm_mm;
  file *f = vma->vm_file;
  unsigned long flags = vma->vm_flags;
  unsigned long ino = 0;
  unsigned long long pgoff = 0;
  dev_t dev = 0;
  if (f) {
    inode *inode = file_inode(f);
    dev = inode->i_sb->s_dev;
    ino = inode->i_ino;
    // Converts pages to bytes, so 3 becomes 0x3000; widening first keeps high bits.
    pgoff = static_cast<unsigned long long>(vma->vm_pgoff) << 12;
  }
  m->pad_until = m->count + 48;
  seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
             flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-',
             flags & VM_MAYSHARE ? 's' : 'p', pgoff, MAJOR(dev), MINOR(dev), ino);
  if (f) {
    seq_pad(m, ' ');
    seq_file_path(m, f, "\n");
    seq_putc(m, '\n');
    return;
  }
  const char *name = vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : nullptr;
  // Any overlap with the start_brk to brk range counts as heap, while the stack region must
  // contain start_stack.
  if (!name) {
    if (!mm)
      name = "[vdso]";
    else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
      name = "[heap]";
    else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
      name = "[stack]";
  }
  if (name) {
    seq_pad(m, ' ');
    seq_puts(m, name);
  }
  seq_putc(m, '\n');
}

int show_map(seq_file *m, void *v) {
  auto *vma = static_cast<vm_area_struct *>(v);
  show_map_vma(m, vma);
  // A line that did not fit leaves the version alone, so the region is printed again.
  if (!seq_has_overflowed(m))
    m->version = vma->vm_next ? vma->vm_end : ~0ul;
  return 0;
}

const seq_operations proc_pid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_map,
};

int pid_maps_open(inode *inode, file *file) {
  auto *priv = static_cast<proc_maps_private *>(__seq_open_private(file, &proc_pid_maps_op, sizeof(proc_maps_private)));
  if (!priv)
    return -ENOMEM;
  priv->inode = inode;
  priv->mm = proc_mem_open(inode, PROC_MODE_READ);
  // A failed open gets no release call, so the private data is freed here.
  if (IS_ERR(priv->mm)) {
    int err = PTR_ERR<int>(priv->mm);
    seq_release_private(inode, file);
    return err;
  }
  return 0;
}

int proc_map_release(inode *inode, file *file) {
  auto *seq = static_cast<seq_file *>(file->private_data);
  auto *priv = static_cast<proc_maps_private *>(seq->private_data);
  if (priv->mm)
    mmdrop(priv->mm);
  return seq_release_private(inode, file);
}

}  // namespace

// Process and thread show the same lines.
const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = proc_map_release,
};
const file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = proc_map_release,
};

}  // namespace zavik
