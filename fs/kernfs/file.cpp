// kernfs file nodes: open files, reads through the owner's seq_show or read,
// bounded writes, polling, draining at removal, and change notification from
// any context.
#include <zavik/mm.h>
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/fsnotify.h>
#include <zavik/poll.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/workqueue.h>

#include <asm/page.h>

#include "kernfs-internal.h"

namespace zavik {

// Serves opens, reads, writes, mappings and polls of a node by calling its owner's kernfs_ops,
// nearly always inside an active reference so that a removed node yields an error instead. Each
// open file has a kernfs_open_file, reached through the seq_file in file->private_data, and its
// mutex serializes owner calls on that file. Open files of one node share this refcounted record,
// which carries the event count and the poll queue. kernfs_notify queues a node, and a work item
// later bumps the count and wakes pollers. Draining unmaps pages and runs release early for files
// still open.
struct kernfs_open_node {
  atomic_t refcnt;
  atomic_t event;
  wait_queue_head poll;
  list_head files;
};

namespace {

// Guards each node's open-node pointer with kernfs_open_node_lock, the lists
// of open files and the release-once rule.
DEFINE_MUTEX(kernfs_open_file_mutex);
// Taken inside kernfs_open_file_mutex by open and close, and alone by the notify worker and the
// start of a drain, which need just the pointer and the count.
DEFINE_SPINLOCK(kernfs_open_node_lock);

// The end of the notification list: not NULL, so a NULL link always means
// "not queued".
kernfs_node *const KERNFS_NOTIFY_EOL = reinterpret_cast<kernfs_node *>(&kernfs_open_node_lock);
DEFINE_SPINLOCK(kernfs_notify_lock);
// Nodes are pushed at the head and popped from it, so the most recently queued node is handled
// first. The list is linked through attr.notify_next under kernfs_notify_lock.
kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;

constexpr unsigned int POLL_DEFAULT = 0x45;  // in, out, read-normal
// This is POLL_DEFAULT plus two bits: 0x45 | 0x0a = 0x4f, so a changed file still reports as
// readable and writable.
constexpr unsigned int POLL_CHANGED = 0x4f;  // also error and priority

// Works for files without seq_show too, because kernfs_fop_open gives each file a seq_file. It
// must not be used after seq_release, which frees that seq_file.
kernfs_open_file *kernfs_of(file *file) {
  return static_cast<kernfs_open_file *>(static_cast<seq_file *>(file->private_data)->private_data);
}

const kernfs_ops *kernfs_ops_of(kernfs_node *kn) { return kn->attr.ops; }

// Takes of->mutex and an active reference that stay held through show and next until
// kernfs_seq_stop. The mutex is kept even when -ENODEV is returned, because seq_file calls stop
// after a failed start as well.
void *kernfs_seq_start(seq_file *sf, loff_t *ppos) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_data);
  mutex_lock(&of->mutex);
  if (!kernfs_get_active(of->kn))
    return ERR_PTR<void>(-ENODEV);
  const kernfs_ops *ops = kernfs_ops_of(of->kn);
  if (ops->seq_start) {
    void *next = ops->seq_start(sf, ppos);
    // The -ENODEV stop below runs no owner stop and drops nothing.
    if (next == ERR_PTR<void>(-ENODEV))
      kernfs_put_active(of->kn);
    return next;
  }
  // A single record.
  return *ppos ? nullptr : SEQ_START_TOKEN;
}

// Runs under the mutex and active reference from kernfs_seq_start. Without an owner iterator it
// moves the position from 0 to 1 and ends the sequence, so the next start sees a nonzero position
// and returns NULL, which is end of file.
void *kernfs_seq_next(seq_file *sf, void *v, loff_t *ppos) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_data);
  const kernfs_ops *ops = kernfs_ops_of(of->kn);
  if (ops->seq_next) {
    void *next = ops->seq_next(sf, v, ppos);
    // As in start, the reference has to go here, since stop treats this value as "no active
    // reference held".
    if (next == ERR_PTR<void>(-ENODEV))
      kernfs_put_active(of->kn);
    return next;
  }
  ++*ppos;
  return nullptr;
}

void kernfs_seq_stop(seq_file *sf, void *v) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_data);
  // Only -ENODEV means the reference is already gone. NULL and other error pointers still reach
  // the owner's stop, so an owner that took a lock in its start can drop it there.
  if (v != ERR_PTR<void>(-ENODEV)) {
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_stop)
      ops->seq_stop(sf, v);
    kernfs_put_active(of->kn);
  }
  mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file *sf, void *v) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_data);
  // The count is sampled before the owner produces data. A notification landing during the show
  // then leaves of->event behind, and the next poll reports a change rather than losing it.
  of->event = atomic_read(&of->kn->attr.open->event);
  return of->kn->attr.ops->seq_show(sf, v);
}

const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// Reads at most one page per call through a kernel buffer, for owners with read instead of
// seq_show. A request for 10000 bytes with 4096-byte pages asks the owner for 4096, and the caller
// has to read again from the advanced position.
ssize_t kernfs_file_direct_read(kernfs_open_file *of, char __user *user_buf, size_t count, loff_t *ppos) {
  ssize_t len = static_cast<ssize_t>(count < PAGE_SIZE ? count : PAGE_SIZE);
  char *buf;
  if (of->prealloc_buf) {
    // The preallocated buffer is shared by every reader and writer of this open file, so its mutex
    // is held until the data has been copied out. It is taken before of->mutex, the same order as
    // in kernfs_fop_write.
    mutex_lock(&of->prealloc_mutex);
    buf = of->prealloc_buf;
  } else {
    buf = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
    if (!buf)
      return -ENOMEM;
  }
  mutex_lock(&of->mutex);
  if (!kernfs_get_active(of->kn)) {
    len = -ENODEV;
    mutex_unlock(&of->mutex);
    goto out_free;
  }
  // Sampled before the owner's read for the same reason as in kernfs_seq_show.
  of->event = atomic_read(&of->kn->attr.open->event);
  {
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->read)
      len = ops->read(of, buf, static_cast<size_t>(len), *ppos);
    else
      len = -EINVAL;
  }
  kernfs_put_active(of->kn);
  // Dropped before copy_to_user, which may fault and need the address space's lock.
  // kernfs_fop_mmap is entered with that lock held and then takes of->mutex, so copying under the
  // mutex would reverse the order.
  mutex_unlock(&of->mutex);
  if (len < 0)
    goto out_free;
  if (copy_to_user(user_buf, buf, static_cast<unsigned long>(len))) {
    len = -EFAULT;
    goto out_free;
  }
  *ppos += len;
out_free:
  // Without a preallocated buffer prealloc_buf is NULL while buf is not, so this comparison tells
  // which of the two was used.
  if (buf == of->prealloc_buf)
    mutex_unlock(&of->prealloc_mutex);
  else
    kfree(buf);
  return len;
}

ssize_t kernfs_fop_read(file *file, char __user *user_buf, size_t count, loff_t *ppos) {
  kernfs_open_file *of = kernfs_of(file);
  // The flag was set from ops->seq_show when the node was created, so it can be tested before any
  // active reference is taken.
  if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
    return seq_read(file, user_buf, count, ppos);
  return kernfs_file_direct_read(of, user_buf, count, ppos);
}

// Copies user data into a kernel buffer, terminates it and passes it to the owner's write. The
// position moves by what the owner says it took, which may be less than len.
ssize_t kernfs_fop_write(file *file, const char __user *user_buf, size_t count, loff_t *ppos) {
  kernfs_open_file *of = kernfs_of(file);
  size_t len;
  // An owner with atomic_write_len gets each write whole or not at all: with a limit of 8192, a
  // write of 8193 fails with -E2BIG. Other owners get up to one page, and the caller sees a short
  // write for the rest.
  if (of->atomic_write_len) {
    len = count;
    if (len > of->atomic_write_len)
      return -E2BIG;
  } else {
    len = count < PAGE_SIZE ? count : PAGE_SIZE;
  }
  char *buf;
  if (of->prealloc_buf) {
    mutex_lock(&of->prealloc_mutex);
    buf = of->prealloc_buf;
  } else {
    // The extra byte holds the terminator written below. kernfs_fop_open sizes the preallocated
    // buffer with the same extra byte.
    buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
      return -ENOMEM;
  }
  ssize_t ret;
  // Done before of->mutex is taken, because a fault on the user page may need the address space's
  // lock, which comes first in kernfs_fop_mmap.
  if (copy_from_user(buf, user_buf, len)) {
    ret = -EFAULT;
    goto out_free;
  }
  buf[len] = '\0';  // the owner always gets a string
  mutex_lock(&of->mutex);
  if (!kernfs_get_active(of->kn)) {
    mutex_unlock(&of->mutex);
    ret = -ENODEV;
    goto out_free;
  }
  {
    const kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->write)
      ret = ops->write(of, buf, len, *ppos);
    else
      ret = -EINVAL;
  }
  kernfs_put_active(of->kn);
  mutex_unlock(&of->mutex);
  if (ret > 0)
    *ppos += ret;
out_free:
  if (buf == of->prealloc_buf)
    mutex_unlock(&of->prealloc_mutex);
  else
    kfree(buf);
  return ret;
}

// The owner's mapping operations, called through kernfs_vm_ops inside an
// active reference: once the node is removed (and its mappings unmapped at
// drain) a later access faults with a bus error instead of reaching the
// owner's code.
const vm_operations_struct *owner_vm_ops(vm_area_struct *vma) {
  return static_cast<const vm_operations_struct *>(kernfs_of(vma->vm_file)->vm_ops);
}

// Runs when a mapping is duplicated or split. It has no way to report failure, so for a removed
// node the owner is simply not told.
void kernfs_vma_open(vm_area_struct *vma) {
  kernfs_open_file *of = kernfs_of(vma->vm_file);
  const vm_operations_struct *ops = owner_vm_ops(vma);
  if (!ops || !kernfs_get_active(of->kn))
    return;
  if (ops->open)
    ops->open(vma);
  kernfs_put_active(of->kn);
}

unsigned int kernfs_vma_fault(vm_fault *vmf) {
  kernfs_open_file *of = kernfs_of(vmf->vma->vm_file);
  const vm_operations_struct *ops = owner_vm_ops(vmf->vma);
  // ops is NULL when the owner set no vm_ops at mmap. The active reference is held across the
  // owner's handler, so a removal that waits for active references also waits for this fault.
  if (!ops || !kernfs_get_active(of->kn))
    return VM_FAULT_SIGBUS;
  unsigned int ret = ops->fault ? ops->fault(vmf) : VM_FAULT_SIGBUS;
  kernfs_put_active(of->kn);
  return ret;
}

unsigned int kernfs_vma_page_mkwrite(vm_fault *vmf) {
  file *file = vmf->vma->vm_file;
  kernfs_open_file *of = kernfs_of(file);
  const vm_operations_struct *ops = owner_vm_ops(vmf->vma);
  if (!ops || !kernfs_get_active(of->kn))
    return VM_FAULT_SIGBUS;
  // Without an owner hook the page may become writable: the file's times are updated and 0 lets
  // the fault go on.
  unsigned int ret = 0;
  if (ops->page_mkwrite)
    ret = ops->page_mkwrite(vmf);
  else
    (void)file_update_time(file);
  kernfs_put_active(of->kn);
  return ret;
}

int kernfs_vma_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
  kernfs_open_file *of = kernfs_of(vma->vm_file);
  const vm_operations_struct *ops = owner_vm_ops(vma);
  if (!ops || !kernfs_get_active(of->kn))
    return -EINVAL;
  int ret = ops->access ? ops->access(vma, addr, buf, len, write) : -EINVAL;
  kernfs_put_active(of->kn);
  return ret;
}

// No close: it could not be wrapped (an area must be closed even after its
// node is gone), so owners with one are refused at mmap.
const vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

// Lets the owner set up the area, then remembers its vm_ops in the open file and puts
// kernfs_vm_ops in their place. From then on faults go through the wrappers, which check that the
// node is still active.
int kernfs_fop_mmap(file *file, vm_area_struct *vma) {
  kernfs_open_file *of = kernfs_of(file);
  if (!(of->kn->flags & KERNFS_HAS_MMAP))
    return -ENODEV;
  mutex_lock(&of->mutex);
  int rc = -ENODEV;
  if (kernfs_get_active(of->kn)) {
    rc = kernfs_ops_of(of->kn)->mmap(of, vma);
    // An owner that put another file behind the area keeps it unwrapped.
    if (!rc && vma->vm_file == file) {
      // The open file stores a single vm_ops pointer for its mappings, so a second mmap has to
      // bring the same table as the first. Otherwise earlier areas would be served by the wrong
      // operations.
      if (of->mmapped && of->vm_ops != vma->vm_ops)
        rc = -EINVAL;
      else if (vma->vm_ops && vma->vm_ops->close)
        rc = -EINVAL;
      else {
        of->mmapped = true;
        of->vm_ops = vma->vm_ops;
        vma->vm_ops = &kernfs_vm_ops;
      }
    }
    kernfs_put_active(of->kn);
  }
  mutex_unlock(&of->mutex);
  return rc;
}

// Attaches of to kn's open-node record, making the record on first open.
int kernfs_get_open_node(kernfs_node *kn, kernfs_open_file *of) {
  // The record cannot be allocated under the spinlock, so the loop looks, drops both locks,
  // allocates and looks again. The second pass always finds a record, either its own or one
  // another opener installed meanwhile.
  kernfs_open_node *on, *new_on = nullptr;
  for (;;) {
    mutex_lock(&kernfs_open_file_mutex);
    unsigned long irqflags;
    spin_lock_irqsave(&kernfs_open_node_lock, irqflags);
    if (!kn->attr.open && new_on) {
      kn->attr.open = new_on;
      new_on = nullptr;
    }
    on = kn->attr.open;
    if (on) {
      // Counting and listing happen in the same locked section that installs the record, so a
      // fresh record with count 0 is never visible unlocked.
      atomic_inc(&on->refcnt);
      list_add_tail(&of->list, &on->files);
    }
    spin_unlock_irqrestore(&kernfs_open_node_lock, irqflags);
    mutex_unlock(&kernfs_open_file_mutex);
    if (on) {
      // Frees the spare record when another opener won the race. If ours was installed, new_on is
      // NULL and this does nothing.
      kfree(new_on);
      return 0;
    }
    new_on = static_cast<kernfs_open_node *>(kmalloc(sizeof(kernfs_open_node), GFP_KERNEL));
    if (!new_on)
      return -ENOMEM;
    atomic_set(&new_on->refcnt, 0);
    // A new open file has event 0 from kzalloc, so starting at 1 makes a poll before the first
    // read report a change. If that read samples 1, polls stay quiet until a notification makes it
    // 2.
    atomic_set(&new_on->event, 1);
    init_waitqueue_head(&new_on->poll);
    INIT_LIST_HEAD(&new_on->files);
  }
}

// Detaches of (or a drain's hold when of is NULL); the last one frees the record.
void kernfs_put_open_node(kernfs_node *kn, kernfs_open_file *of) {
  // Can be read before locking because the caller still holds a count, which keeps the record in
  // place.
  kernfs_open_node *on = kn->attr.open;
  mutex_lock(&kernfs_open_file_mutex);
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_open_node_lock, irqflags);
  if (of)
    list_del(&of->list);
  // The pointer is cleared under the spinlock, so the notify worker sees either a live record or
  // NULL. Clearing on when others remain turns the kfree below into a no-op.
  if (atomic_dec_and_test(&on->refcnt))
    kn->attr.open = nullptr;
  else
    on = nullptr;
  spin_unlock_irqrestore(&kernfs_open_node_lock, irqflags);
  mutex_unlock(&kernfs_open_file_mutex);
  kfree(on);
}

// Builds the open file in stages under an active reference, and the error labels undo the stages
// in reverse. The owner's open runs last, when of is fully set up and attached. If it fails, this
// path detaches of without calling the owner's release.
int kernfs_fop_open(inode *inode, file *file) {
  kernfs_node *kn = static_cast<kernfs_node *>(inode->i_private);
  kernfs_root *root = kernfs_root_of(kn);
  if (!kernfs_get_active(kn))
    return -ENODEV;
  const kernfs_ops *ops = kernfs_ops_of(kn);
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;
  int error = -EACCES;
  kernfs_open_file *of = nullptr;
  // Roots with this flag refuse opens that the mode or the operations cannot serve, even for a
  // privileged user who passes the normal permission check. For example, opening a 0444 file for
  // writing gives -EACCES.
  if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
    if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & 0222) || !has_write))
      goto err_out;
    if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & 0444) || !has_read))
      goto err_out;
  }
  error = -ENOMEM;
  of = static_cast<kernfs_open_file *>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
  if (!of)
    goto err_out;
  mutex_init(&of->mutex);
  of->kn = kn;
  of->file = file;
  of->atomic_write_len = ops->atomic_write_len;
  error = -EINVAL;
  // Files with seq_show are read through seq_file's own buffer, so the two settings are refused
  // together.
  if (ops->prealloc && ops->seq_show)
    goto err_free;
  if (ops->prealloc) {
    size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
    error = -ENOMEM;
    of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!of->prealloc_buf)
      goto err_free;
    mutex_init(&of->prealloc_mutex);
  }
  {
    // Every open file has a seq_file; without seq_show it only carries of.
    u32 mode = file->f_mode;
    error = ops->seq_show ? seq_open(file, &kernfs_seq_ops) : seq_open(file, nullptr);
    if (error)
      goto err_free;
    // The link back from the seq_file is what kernfs_of and the seq callbacks follow, so it must
    // be set before anything can use the file.
    of->seq_file = static_cast<seq_file *>(file->private_data);
    of->seq_file->private_data = of;
    // seq_open clears the positional-write mode; writes here are positional.
    if (mode & FMODE_WRITE)
      file->f_mode |= FMODE_PWRITE;
  }
  error = kernfs_get_open_node(kn, of);
  if (error)
    goto err_seq_release;
  if (ops->open) {
    error = ops->open(of);
    if (error)
      goto err_put_node;
  }
  kernfs_put_active(kn);
  return 0;
err_put_node:
  kernfs_put_open_node(kn, of);
err_seq_release:
  (void)seq_release(inode, file);
err_free:
  kfree(of->prealloc_buf);
  kfree(of);
err_out:
  kernfs_put_active(kn);
  return error;
}

// Calls release once per open file, whether close or drain gets here first.
void kernfs_release_file(kernfs_node *kn, kernfs_open_file *of) {
  // Both callers hold kernfs_open_file_mutex, which makes the test and the set of released one
  // step.
  if (!of->released) {
    kn->attr.ops->release(of);
    of->released = true;
  }
}

// Takes no active reference, so a file can be closed after its node is removed. The owner's
// release comes first, while of is still listed and allocated, and of is freed last.
int kernfs_fop_release(inode *inode, file *filp) {
  kernfs_node *kn = static_cast<kernfs_node *>(inode->i_private);
  kernfs_open_file *of = kernfs_of(filp);
  if (kn->flags & KERNFS_HAS_RELEASE) {
    mutex_lock(&kernfs_open_file_mutex);
    kernfs_release_file(kn, of);
    mutex_unlock(&kernfs_open_file_mutex);
  }
  kernfs_put_open_node(kn, of);
  (void)seq_release(inode, filp);
  kfree(of->prealloc_buf);
  kfree(of);
  return 0;
}

// Queues the poller on the open node; a change of its event count since
// this file last read reports an error and priority event.
unsigned int kernfs_fop_poll(file *filp, poll_table_struct *wait) {
  kernfs_open_file *of = kernfs_of(filp);
  kernfs_node *kn = of->kn;
  if (!kernfs_get_active(kn))
    return POLL_CHANGED;
  // The record outlives the active reference because this open file holds a count on it until
  // release.
  kernfs_open_node *on = kn->attr.open;
  // The poller joins the queue before the count is compared. In the other order, a notification
  // between the two steps could be missed.
  poll_wait(filp, &on->poll, wait);
  kernfs_put_active(kn);
  if (of->event != atomic_read(&on->event))
    return POLL_CHANGED;
  return POLL_DEFAULT;
}

// Seeking in a seq file must also bring the iterator to the new position, which seq_lseek does.
// Other files just change the offset.
loff_t kernfs_fop_llseek(file *file, loff_t offset, int whence) {
  kernfs_open_file *of = kernfs_of(file);
  if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
    return seq_lseek(file, offset, whence);
  return generic_file_llseek(file, offset, whence);
}

// Writes go straight to the owner, so there is no cached data to flush.
int kernfs_fop_fsync(file *, loff_t, loff_t, int) { return 0; }

void kernfs_notify_workfn(work_struct *);
// One work item serves every node; which nodes need attention is on kernfs_notify_list.
work_struct kernfs_notify_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(kernfs_notify_work.entry), kernfs_notify_workfn};

void kernfs_notify_workfn(work_struct *) {
  for (;;) {
    unsigned long irqflags;
    spin_lock_irqsave(&kernfs_notify_lock, irqflags);
    kernfs_node *kn = kernfs_notify_list;
    if (kn == KERNFS_NOTIFY_EOL) {
      spin_unlock_irqrestore(&kernfs_notify_lock, irqflags);
      return;
    }
    kernfs_notify_list = kn->attr.notify_next;
    // Unlinked before the node is handled, so a notification that arrives during handling queues
    // it again instead of being dropped.
    kn->attr.notify_next = nullptr;
    spin_unlock_irqrestore(&kernfs_notify_lock, irqflags);

    spin_lock_irqsave(&kernfs_open_node_lock, irqflags);
    kernfs_open_node *on = kn->attr.open;
    if (on) {
      // Bumped before the wakeup, so a woken poller that calls kernfs_fop_poll again finds the new
      // count.
      atomic_inc(&on->event);
      wake_up_interruptible(&on->poll);
    }
    spin_unlock_irqrestore(&kernfs_open_node_lock, irqflags);
    // File-change watchers of the node and its directory, in every super
    // block that has their inodes in memory.
    mutex_lock(&kernfs_mutex);
    kernfs_super_info *info;
    list_for_each_entry(info, &kernfs_root_of(kn)->supers, node) {
      // Finds inodes already in memory and does not create one. It returns with a reference, which
      // the iput calls below give back.
      inode *in = ilookup(info->sb, kn->id.ino);
      if (!in)
        continue;
      kernfs_node *parent = kn->parent;
      if (parent) {
        kernfs_get(parent);
        inode *p_inode = ilookup(info->sb, parent->id.ino);
        if (p_inode) {
          // Tells watchers of the directory that this child was modified; the second call below
          // tells watchers of the file itself.
          fsnotify(p_inode, FS_MODIFY | FS_EVENT_ON_CHILD, in, FSNOTIFY_EVENT_INODE, kn->name, 0);
          iput(p_inode);
        }
        kernfs_put(parent);
      }
      fsnotify(in, FS_MODIFY, in, FSNOTIFY_EVENT_INODE, kn->name, 0);
      iput(in);
    }
    mutex_unlock(&kernfs_mutex);
    // Gives back the reference taken by kernfs_notify when the node was queued, after the last use
    // of kn.
    kernfs_put(kn);
  }
}

}  // namespace

// For nodes whose owner has mmap or release, cuts the owner loose from files that are still open.
// Zero start and length cover the whole file, and the final 1 includes private copies. Later
// accesses then fault into the wrappers, which fail once the node is inactive.
void kernfs_drain_open_files(kernfs_node *kn) {
  if (!(kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE)))
    return;
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_open_node_lock, irqflags);
  // The extra count keeps the record alive if the last file closes before the mutex is taken.
  // kernfs_put_open_node with NULL drops it without unlisting a file.
  kernfs_open_node *on = kn->attr.open;
  if (on)
    atomic_inc(&on->refcnt);
  spin_unlock_irqrestore(&kernfs_open_node_lock, irqflags);
  if (!on)
    return;
  mutex_lock(&kernfs_open_file_mutex);
  list_head *pos;
  list_for_each(pos, &on->files) {
    kernfs_open_file *of = list_entry(pos, kernfs_open_file, list);
    // The owner's pages leave every mapping of the file.
    if (kn->flags & KERNFS_HAS_MMAP)
      unmap_mapping_range(file_inode(of->file)->i_mapping, 0, 0, 1);
    if (kn->flags & KERNFS_HAS_RELEASE)
      kernfs_release_file(kn, of);
  }
  mutex_unlock(&kernfs_open_file_mutex);
  kernfs_put_open_node(kn, nullptr);
}

// Takes just a spinlock with interrupts off and leaves the sleeping work to kernfs_notify_workfn.
// Calls made while the node is already queued merge into one event.
void kernfs_notify(kernfs_node *kn) {
  if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
    return;
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_notify_lock, irqflags);
  if (!kn->attr.notify_next) {
    // Keeps the node allocated until the worker is done with it, even if it is removed in between.
    kernfs_get(kn);
    kn->attr.notify_next = kernfs_notify_list;
    kernfs_notify_list = kn;
    schedule_work(&kernfs_notify_work);
  }
  spin_unlock_irqrestore(&kernfs_notify_lock, irqflags);
}

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                  const kernfs_ops *ops, void *priv, const void *ns, void *) {
  unsigned flags = KERNFS_FILE;
  // Keeps the permission, set-id and sticky bits and forces the regular-file type: 0644 becomes
  // 0100644.
  kernfs_node *kn = kernfs_new_node(parent, name, static_cast<umode_t>((mode & 0xfff) | S_IFREG), flags);
  if (!kn)
    return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->attr.ops = ops;
  kn->attr.size = size;
  kn->ns = ns;
  kn->priv = priv;
  // These flags record which operations exist, so that read, seek, mmap, release and drain can
  // choose their path from the node.
  if (ops->seq_show)
    kn->flags |= KERNFS_HAS_SEQ_SHOW;
  if (ops->mmap)
    kn->flags |= KERNFS_HAS_MMAP;
  if (ops->release)
    kn->flags |= KERNFS_HAS_RELEASE;
  // Adding comes last, because once it is in the tree the node can be looked up and opened. On
  // failure the put drops the creation reference.
  int rc = kernfs_add_one(kn);
  if (rc) {
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
  }
  return kn;
}

const file_operations kernfs_file_fops = {
    .llseek = kernfs_fop_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = kernfs_fop_fsync,
};

}  // namespace zavik
