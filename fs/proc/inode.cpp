// /proc inodes: the inode record every /proc inode is embedded in, the inode
// of a registry entry, and the file operations that wrap an entry's own so
// that removal can wait for calls in progress and close files still open.
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/pid.h>
#include <zavik/init.h>
#include <zavik/mm_struct.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

kmem_cache *proc_inode_cachep;

constexpr unsigned int DEFAULT_POLLMASK = 0x45;  // in, out, read-normal

inode *proc_alloc_inode(super_block *) {
  auto *ei = static_cast<proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
  if (!ei)
    return nullptr;
  // A freed inode keeps no state worth reusing, so it is set up afresh.
  inode_init_once(&ei->vfs_inode);
  ei->pid = nullptr;
  ei->fd = 0;
  ei->op = nullptr;
  ei->pde = nullptr;
  ei->sysctl = nullptr;
  ei->sysctl_entry = nullptr;
  INIT_HLIST_NODE(&ei->sysctl_inodes);
  ei->ns_ops = nullptr;
  return &ei->vfs_inode;
}

void proc_i_callback(rcu_head *head) {
  inode *inode = container_of(head, struct inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

// A lock-free path walk may still be looking at the inode: it goes back to
// the cache after a grace period.
void proc_destroy_inode(inode *inode) { call_rcu(&inode->i_rcu, proc_i_callback); }

int proc_drop_inode(inode *) { return 1; }

void proc_evict_inode(inode *inode) {
  proc_inode *ei = PROC_I(inode);
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  put_pid(ei->pid);
  ei->pid = nullptr;
  if (ei->pde) {
    pde_put(ei->pde);
    ei->pde = nullptr;
  }
  if (ei->sysctl) {
    proc_sys_evict_inode(inode, ei->sysctl);
    ei->sysctl = nullptr;
  }
}

// "Use": refused once removal has added the bias.
bool use_pde(proc_dir_entry *pde) {
  int v = atomic_read(&pde->in_use);
  for (;;) {
    if (v < 0)
      return false;
    int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
    if (old == v)
      return true;
    v = old;
  }
}

void unuse_pde(proc_dir_entry *pde) {
  if (atomic_dec_return(&pde->in_use) == PDE_BIAS)
    complete(pde->pde_unload_completion);
}

// Runs the owner's release once, whoever gets here first (close or removal);
// a second closer waits until the first has finished.
void close_pdeo(proc_dir_entry *pde, pde_opener *pdeo) {
  if (pdeo->closing) {
    DECLARE_COMPLETION(c);
    pdeo->c = &c;
    wait_for_completion(&c);
    return;
  }
  pdeo->closing = true;
  file *file = pdeo->file;
  pde->proc_fops->release(file->f_inode, file);
  list_del(&pdeo->lh);
  if (pdeo->c)
    complete(pdeo->c);
  kfree(pdeo);
}

loff_t proc_default_llseek(file *file, loff_t offset, int whence) {
  loff_t pos;
  switch (whence) {
    case SEEK_SET:
      pos = offset;
      break;
    case SEEK_CUR:
      pos = file->f_pos + offset;
      break;
    case SEEK_END:
      pos = file->f_inode->i_size + offset;
      break;
    default:
      return -EINVAL;
  }
  if (pos < 0)
    return -EINVAL;
  file->f_pos = pos;
  return pos;
}

loff_t proc_reg_llseek(file *file, loff_t offset, int whence) {
  proc_dir_entry *pde = PDE(file->f_inode);
  loff_t rv = -EINVAL;
  if (use_pde(pde)) {
    auto llseek = pde->proc_fops->llseek ? pde->proc_fops->llseek : proc_default_llseek;
    rv = llseek(file, offset, whence);
    unuse_pde(pde);
  }
  return rv;
}

ssize_t proc_reg_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  proc_dir_entry *pde = PDE(file->f_inode);
  ssize_t rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->read)
      rv = pde->proc_fops->read(file, buf, count, ppos);
    unuse_pde(pde);
  }
  return rv;
}

ssize_t proc_reg_write(file *file, const char __user *buf, size_t count, loff_t *ppos) {
  proc_dir_entry *pde = PDE(file->f_inode);
  ssize_t rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->write)
      rv = pde->proc_fops->write(file, buf, count, ppos);
    unuse_pde(pde);
  }
  return rv;
}

unsigned int proc_reg_poll(file *file, poll_table_struct *pts) {
  proc_dir_entry *pde = PDE(file->f_inode);
  unsigned int rv = DEFAULT_POLLMASK;
  if (use_pde(pde)) {
    if (pde->proc_fops->poll)
      rv = pde->proc_fops->poll(file, pts);
    unuse_pde(pde);
  }
  return rv;
}

long proc_reg_unlocked_ioctl(file *file, unsigned int cmd, unsigned long arg) {
  proc_dir_entry *pde = PDE(file->f_inode);
  long rv = -ENOTTY;
  if (use_pde(pde)) {
    if (pde->proc_fops->unlocked_ioctl)
      rv = pde->proc_fops->unlocked_ioctl(file, cmd, arg);
    unuse_pde(pde);
  }
  return rv;
}

int proc_reg_mmap(file *file, vm_area_struct *vma) {
  proc_dir_entry *pde = PDE(file->f_inode);
  int rv = -EIO;
  if (use_pde(pde)) {
    if (pde->proc_fops->mmap)
      rv = pde->proc_fops->mmap(file, vma);
    unuse_pde(pde);
  }
  return rv;
}

unsigned long proc_reg_get_unmapped_area(file *file, unsigned long orig_addr, unsigned long len,
                                         unsigned long pgoff, unsigned long flags) {
  proc_dir_entry *pde = PDE(file->f_inode);
  unsigned long rv = static_cast<unsigned long>(-EIO);
  if (use_pde(pde)) {
    // Without an owner routine the address space's own placement decides.
    if (pde->proc_fops->get_unmapped_area)
      rv = pde->proc_fops->get_unmapped_area(file, orig_addr, len, pgoff, flags);
    else if (current->mm && current->mm->get_unmapped_area)
      rv = current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
    else
      rv = orig_addr;
    unuse_pde(pde);
  }
  return rv;
}

int proc_reg_open(inode *inode, file *file) {
  proc_dir_entry *pde = PDE(inode);
  // Allocated before the use so that nothing sleeps inside it needlessly.
  auto *pdeo = static_cast<pde_opener *>(__kmalloc(sizeof(pde_opener), GFP_KERNEL));
  if (!pdeo)
    return -ENOMEM;
  if (!use_pde(pde)) {
    kfree(pdeo);
    return -ENOENT;
  }
  int rv = 0;
  if (pde->proc_fops->open)
    rv = pde->proc_fops->open(inode, file);
  if (rv == 0 && pde->proc_fops->release) {
    pdeo->file = file;
    pdeo->closing = false;
    pdeo->c = nullptr;
    list_add(&pdeo->lh, &pde->pde_openers);
  } else {
    kfree(pdeo);
  }
  unuse_pde(pde);
  return rv;
}

int proc_reg_release(inode *inode, file *file) {
  proc_dir_entry *pde = PDE(inode);
  list_head *pos;
  list_for_each(pos, &pde->pde_openers) {
    pde_opener *pdeo = list_entry(pos, pde_opener, lh);
    if (pdeo->file == file) {
      close_pdeo(pde, pdeo);
      break;
    }
  }
  return 0;
}

}  // namespace

const file_operations proc_reg_file_ops = {
    .owner = nullptr,
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .iterate_shared = nullptr,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .fsync = nullptr,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = proc_drop_inode,
    .evict_inode = proc_evict_inode,
    .put_super = nullptr,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

void proc_entry_rundown(proc_dir_entry *de) {
  DECLARE_COMPLETION(c);
  de->pde_unload_completion = &c;
  if (atomic_add_return(PDE_BIAS, &de->in_use) != PDE_BIAS)
    wait_for_completion(&c);
  while (!list_empty(&de->pde_openers)) {
    pde_opener *pdeo = list_first_entry(&de->pde_openers, pde_opener, lh);
    close_pdeo(de, pdeo);
  }
}

inode *proc_get_inode(super_block *sb, proc_dir_entry *de) {
  inode *inode = new_inode(sb);
  if (!inode) {
    pde_put(de);
    return nullptr;
  }
  inode->i_ino = de->low_ino;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  PROC_I(inode)->pde = de;
  // A permanently empty directory (a mount point) refuses every change.
  if (is_empty_pde(de)) {
    make_empty_dir_inode(inode);
    return inode;
  }
  if (de->mode) {
    inode->i_mode = de->mode;
    inode->i_uid = de->uid;
    inode->i_gid = de->gid;
  }
  if (de->size)
    inode->i_size = de->size;
  if (de->nlink)
    set_nlink(inode, de->nlink);
  WARN_ON(!de->proc_iops);
  if (de->proc_iops)
    inode->i_op = de->proc_iops;
  if (de->proc_fops)
    inode->i_fop = S_ISREG(inode->i_mode) ? &proc_reg_file_ops : de->proc_fops;
  return inode;
}

void __init proc_init_inodecache() {
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                        SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, nullptr);
}

}  // namespace zavik
