// Open file records: allocation under fs.file-max, the reference count and the
// final release, which runs in task context only: on the releasing task's way
// back to user space, or from the system workqueue.
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs_struct.h>
#include <zavik/cdev.h>
#include <zavik/eventpoll.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/pid.h>
#include <zavik/init.h>
#include <zavik/llist.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/task_work.h>
#include <zavik/workqueue.h>

#include "internal.h"

namespace zavik {

const file_operations empty_file_operations = {};

// fs.file-nr: files in use, free files (always 0) and fs.file-max.
unsigned long files_stat[3] = {0, 0, NR_FILE};

namespace {

kmem_cache *filp_cachep;
long nr_files;
long last_reported_max;

void file_free_rcu(rcu_head *head) {
  file *f = container_of(head, file, f_u.fu_rcuhead);
  if (f->f_cred)
    put_cred(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

void file_free(file *f) {
  nr_files--;
  call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

// The final release, in task context.
void __fput(file *file) {
  dentry *d = file->f_path.dentry;
  vfsmount *mnt = file->f_path.mnt;
  inode *inode = file->f_inode;
  fsnotify_close(file);
  if (unlikely(!list_empty(&file->f_ep_links)))
    eventpoll_release_file(file);
  locks_remove_file(file);
  if (unlikely(file->f_flags & FASYNC) && file->f_op->fasync)
    file->f_op->fasync(-1, file, 0);
  if (file->f_op->release)
    file->f_op->release(inode, file);
  // The open of a character device holds a reference on its cdev.
  if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FMODE_PATH)))
    cdev_put(inode->i_cdev);
  put_pid(file->f_owner.pid);
  module_put(file->f_op->owner);
  if (file->f_mode & FMODE_WRITER) {
    put_write_access(inode);
    __mnt_drop_write(mnt);
  }
  file->f_path.dentry = nullptr;
  file->f_path.mnt = nullptr;
  file->f_inode = nullptr;
  file_free(file);
  dput(d);
  mntput(mnt);
}

llist_head delayed_fput_list;

void delayed_fput(work_struct *) {
  llist_node *node = llist_del_all(&delayed_fput_list);
  // Released in the order they were dropped.
  node = llist_reverse_order(node);
  while (node) {
    llist_node *next = node->next;
    __fput(container_of(node, file, f_u.fu_llist));
    node = next;
  }
}

// Releases dropped from kernel threads and interrupts run one tick later.
delayed_work delayed_fput_work;

void ____fput(callback_head *work) { __fput(container_of(work, file, f_u.fu_twork)); }

}  // namespace

long get_nr_files() { return nr_files; }
unsigned long get_max_files() { return files_stat[2]; }

file *get_empty_filp() {
  // The low word of the count is enough unless it is near the limit.
  if (static_cast<unsigned long>(nr_files) >= files_stat[2] && !capable(CAP_SYS_ADMIN)) {
    if (nr_files > last_reported_max) {
      printk(KERN_INFO "VFS: file-max limit %lu reached\n", get_max_files());
      last_reported_max = nr_files;
    }
    return ERR_PTR<file>(-ENFILE);
  }
  auto *f = static_cast<file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
  if (unlikely(!f))
    return ERR_PTR<file>(-ENOMEM);
  nr_files++;
  const cred *opener = current_cred();
  f->f_cred = opener ? get_cred(opener) : nullptr;
  atomic_set(&f->f_count, 1);
  mutex_init(&f->f_pos_lock);
  INIT_LIST_HEAD(&f->f_ep_links);
  INIT_LIST_HEAD(&f->f_tfile_llink);
  return f;
}

file *alloc_file(const path *p, u32 mode, const file_operations *fop) {
  file *f = get_empty_filp();
  if (IS_ERR(f))
    return f;
  f->f_path = *p;
  f->f_inode = p->dentry->d_inode;
  f->f_mapping = f->f_inode->i_mapping;
  f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
  file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
  if ((mode & FMODE_READ) && likely(fop->read || fop->read_iter))
    mode |= FMODE_CAN_READ;
  if ((mode & FMODE_WRITE) && likely(fop->write || fop->write_iter))
    mode |= FMODE_CAN_WRITE;
  f->f_mode = mode;
  f->f_op = fop;
  return f;
}

void fput(file *file) {
  if (!atomic_dec_and_test(&file->f_count))
    return;
  task_struct *task = current;
  if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
    init_task_work(&file->f_u.fu_twork, ____fput);
    if (!task_work_add(task, &file->f_u.fu_twork, true))
      return;
    // The task is past its exit work: take the delayed path.
  }
  if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
    schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(file *file) {
  if (atomic_dec_and_test(&file->f_count)) {
    WARN_ON(!(current->flags & PF_KTHREAD));
    __fput(file);
  }
}

void put_filp(file *file) {
  if (atomic_dec_and_test(&file->f_count))
    file_free(file);
}

void flush_delayed_fput() { delayed_fput(nullptr); }

int nonseekable_open(inode *, file *filp) {
  filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
  return 0;
}

int stream_open(inode *, file *filp) {
  filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
  filp->f_mode |= FMODE_STREAM;
  return 0;
}

void __init files_init() {
  filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  nr_files = 0;
  INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
  // The per-task records of the file code, which fork copies.
  if (!files_cachep)
    files_cachep =
        kmem_cache_create("files_cache", sizeof(files_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!fs_cachep)
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// One file per 10 KiB of the memory left after the kernel's own use, but no
// more than the share of RAM files at their dearest may take
// (include/zavik/mem_share.h).
void __init files_maxfiles_init() {
  unsigned long used = totalram_pages - nr_free_pages();
  unsigned long reserve = used * 3 / 2;
  if (reserve > totalram_pages - 1)
    reserve = totalram_pages - 1;
  unsigned long n = (totalram_pages - reserve) * 4 / 10;
  files_stat[2] = mem_share::file_max(n, totalram_pages, PAGE_SIZE);
}

}  // namespace zavik
