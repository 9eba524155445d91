// Host halves for the file-system tests: the large hash tables the caches
// size at start-up (the requested bucket count, 1,024 when none, rounded up
// to a power of two), and the running task with its credentials and limits.
#include <stdlib.h>

#include <zavik/genhd.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/eventpoll.h>
#include <zavik/filelock.h>
#include <zavik/splice.h>
#include <zavik/fs.h>
#include <zavik/mmzone.h>
#include <zavik/nsproxy.h>
#include <zavik/pid.h>
#include <zavik/sched/signal.h>
#include <host/fs.h>
#include <zavik/fdtable.h>
#include <zavik/fs_struct.h>
#include <zavik/proc_fs.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/task_work.h>
#include <zavik/timekeeping.h>
#include <zavik/wait.h>
#include <zavik/backing-dev.h>
#include <zavik/capability.h>
#include <zavik/security.h>
#include <zavik/fsnotify_backend.h>
#include <zavik/user_namespace.h>
#include <zavik/wait_bit.h>
#include <zavik/pagemap.h>
#include <zavik/mount.h>
#include <zavik/workqueue.h>
#include <zavik/ramfs.h>
#include <zavik/shmem_fs.h>

#include <asm/thread_info.h>

namespace zavik {

void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long numentries, int, int,
                              unsigned *hash_shift, unsigned *hash_mask, unsigned long, unsigned long) {
  unsigned long n = numentries ? numentries : 1024;
  unsigned shift = 0;
  while ((1ul << shift) < n)
    shift++;
  if (hash_shift)
    *hash_shift = shift;
  if (hash_mask)
    *hash_mask = (1u << shift) - 1;
  return calloc(1ul << shift, bucketsize);
}

// The VFS programs carry no tmpfs: a root that would be tmpfs (no root= and
// no rootfstype=) is ramfs here, the root the tests are written for.
__weak int shmem_init() { return init_ramfs_fs(); }
__weak int shmem_fill_super(super_block *sb, void *data, int silent) { return ramfs_fill_super(sb, data, silent); }

// The VFS programs carry no /proc registry: entries made at start-up are
// simply not registered.
__weak proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const file_operations *) {
  return nullptr;
}

// Attribute and permission rules of the superuser, which every host test
// runs as, until the VFS provides them.
__weak int generic_permission(inode *inode, int mask) {
  if ((mask & PERM_EXEC) && !S_ISDIR(inode->i_mode) && !(inode->i_mode & 0111))
    return -EACCES;
  return 0;
}
__weak int setattr_prepare(dentry *, iattr *) { return 0; }
__weak void setattr_copy(inode *inode, const iattr *attr) {
  if (attr->ia_valid & IA_UID)
    inode->i_uid = attr->ia_uid;
  if (attr->ia_valid & IA_GID)
    inode->i_gid = attr->ia_gid;
  if (attr->ia_valid & IA_MODE)
    inode->i_mode = attr->ia_mode;
}
__weak void make_empty_dir_inode(inode *inode) {
  static const inode_operations empty_dir_iops = {};
  static const file_operations empty_dir_fops = {};
  inode->i_mode = S_IFDIR | 0555;
  inode->i_op = &empty_dir_iops;
  inode->i_fop = &empty_dir_fops;
  set_nlink(inode, 2);
}
__weak void kfree_link(void *p) { kfree(p); }

// The services fcntl hands on: no locks, leases, pipes or memory files here.
__weak long fcntl_getlk(file *, unsigned, void *) { return -ENOLCK; }
__weak long fcntl_setlk(unsigned, file *, unsigned, void *) { return -ENOLCK; }
__weak long fcntl_getlk64(file *, unsigned, void *) { return -ENOLCK; }
__weak long fcntl_setlk64(unsigned, file *, unsigned, void *) { return -ENOLCK; }
__weak long fcntl_getlease(file *) { return 2; }
__weak long fcntl_setlease(unsigned, file *, long) { return -ENOLCK; }
__weak long pipe_fcntl(file *, unsigned, unsigned long) { return -EBADF; }
// No file locks, leases or epoll instances here.
__weak void locks_remove_posix(file *, void *) {}
__weak void locks_remove_file(file *) {}
__weak void locks_free_lock_context(inode *) {}
__weak int __break_lease(inode *, unsigned int, unsigned int) { return 0; }
__weak void eventpoll_release_file(file *) {}
// No pipes, so no splice: ramfs's splice pair refuses, and sendfile and
// copy_file_range copy through a page buffer.
__weak ssize_t generic_file_splice_read(file *, loff_t *, pipe_info *, size_t, unsigned) { return -EINVAL; }
__weak ssize_t iter_file_splice_write(pipe_info *, file *, loff_t *, size_t, unsigned) { return -EINVAL; }
__weak long do_splice_direct(file *in, loff_t *in_pos, file *out, loff_t *out_pos, size_t len, unsigned) {
  if (!(out->f_mode & FMODE_WRITE))
    return -EBADF;
  if (out->f_flags & O_APPEND)
    return -EINVAL;
  void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!buf)
    return -ENOMEM;
  ssize_t total = 0;
  while (len) {
    size_t chunk = len < PAGE_SIZE ? len : PAGE_SIZE;
    loff_t pos = *in_pos;
    ssize_t n = kernel_read(in, buf, chunk, &pos);
    if (n <= 0) {
      if (!total)
        total = n;
      break;
    }
    ssize_t w = __kernel_write(out, buf, static_cast<size_t>(n), out_pos);
    if (w <= 0) {
      if (!total)
        total = w;
      break;
    }
    *in_pos += w;
    total += w;
    len -= static_cast<size_t>(w);
    if (w < n)
      break;
  }
  kfree(buf);
  return total;
}
// FIFO inodes open through the pipe table (fs/pipe.cpp is not in these
// programs); no test opens one.
extern const file_operations pipefifo_fops;
const file_operations pipefifo_fops = {};
__weak long shmem_fcntl(file *, unsigned, unsigned long) { return -EINVAL; }

// No block devices here: block-device nodes get the empty table, and the
// start-up sets up no record cache.
extern __weak const file_operations def_blk_fops = {};
__weak void bdev_cache_init() {}
__weak super_block *blockdev_superblock;
__weak block_device *I_BDEV(inode *) { return nullptr; }
__weak void bd_forget(inode *inode) { inode->i_bdev = nullptr; }
// These programs carry no page cache: nothing is dirty.
__weak int filemap_write_and_wait(address_space *) { return 0; }
// No process has a pid record here: owners can only be cleared, and there is
// nobody to signal.
__weak pid *find_vpid(int) { return nullptr; }
__weak int pid_vnr(pid *) { return 0; }
__weak void put_pid(pid *) {}
__weak task_struct *pid_task(pid *, pid_type) { return nullptr; }
__weak task_struct *pid_link_task(hlist_node *, pid_type) { return nullptr; }
__weak int do_send_sig_info(int, siginfo *, task_struct *, bool) { return 0; }
// Writeback is not in these programs: dirtying an inode only records it, and
// writing one back clears the record through the file system's write_inode.
__weak void __mark_inode_dirty(inode *inode, int flags) { inode->i_state |= static_cast<unsigned long>(flags); }
__weak int write_inode_now(inode *inode, int) {
  unsigned long dirty = inode->i_state & ISTATE_DIRTY;
  inode->i_state &= ~dirty;
  if ((dirty & ~ISTATE_DIRTY_PAGES) && inode->i_sb->s_op && inode->i_sb->s_op->write_inode)
    return inode->i_sb->s_op->write_inode(inode, nullptr);
  return 0;
}
__weak void inode_io_list_del(inode *inode) {
  if (!list_empty(&inode->i_io_list))
    list_del_init(&inode->i_io_list);
}
__weak int sync_filesystem(super_block *) { return 0; }
// No address space maps a file here.
__weak void unmap_mapping_range(address_space *, loff_t, loff_t, int) {}
__weak unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t, pgoff_t) {
  if (mapping->nrpages)
    abort();
  return 0;
}

// No backing devices: every super block keeps the shared no-op one.
__weak backing_dev_info noop_backing_dev_info;
__weak backing_dev_info *bdi_alloc_node(gfp_t, int) { return nullptr; }
__weak int bdi_register(backing_dev_info *, const char *, ...) { return -ENODEV; }
__weak void bdi_put(backing_dev_info *) {}
// Readahead is not in these programs: an open file gets the window the real
// one sets up from the no-op device.
__weak void file_ra_state_init(file_ra_state *ra, address_space *) {
  ra->ra_pages = static_cast<unsigned>(noop_backing_dev_info.ra_pages);
  ra->prev_pos = -1;
}

// No file carries capability attributes here, nor any extended attribute.
__weak bool cap_inode_need_killpriv(dentry *) { return false; }
__weak int cap_inode_setxattr(dentry *, const char *, const void *, size_t, int) { return 0; }
__weak int cap_inode_removexattr(dentry *, const char *) { return 0; }
__weak int cap_convert_nscap(dentry *, void **, size_t) { return -EPERM; }
__weak int cap_inode_getsecurity(inode *, const char *, void **, bool) { return -EOPNOTSUPP; }
// No resource limit is set.
__weak unsigned long rlimit(unsigned int) { return 0x7fffffff; }

// No process directories here: the mount listings find no task.
__weak task_struct *get_proc_task(const inode *) { return nullptr; }
__weak void __put_task_struct(task_struct *) {}

// Namespace counts are never exhausted here; namespace inode numbers count up.
__weak ucounts *inc_ucount(user_namespace *, kuid_t, ucount_type) {
  static ucounts one;
  return &one;
}
__weak void dec_ucount(ucounts *, ucount_type) {}
__weak u32 current_euid() { return 0; }
__weak int proc_alloc_inum(unsigned int *inum) {
  static unsigned int next = 0xF0000000u;
  *inum = next++;
  return 0;
}
__weak void proc_free_inum(unsigned int) {}

// No notification group exists here, so no object carries marks.
__weak int __fsnotify(inode *, u32, const void *, int, const char *, u32) { return 0; }
__weak int __fsnotify_parent(const path *, dentry *, u32) { return 0; }
__weak void __fsnotify_inode_delete(inode *) {}
__weak void __fsnotify_vfsmount_delete(vfsmount *) {}
__weak void fsnotify_unmount_inodes(super_block *) {}
__weak u32 fsnotify_get_cookie() { return 1; }

// One user namespace, in which the test's capabilities hold.
__weak user_namespace init_user_ns;
__weak bool ns_capable(user_namespace *, int cap) { return capable(cap); }

// A wall clock that moves one second per read, so stamps can be told apart.
timespec64 current_kernel_time64() {
  static s64 now = 1000;
  return {now++, 0};
}

}  // namespace zavik

// The file code's view of the running task on the host: one real task record
// with a thread_info, its own root, working directory and descriptor table,
// and credentials and limits that tests set.

namespace zavik {

host::fs_identity host::fs_cred = host::root();
unsigned long totalram_pages = 16384;

namespace {
thread_info host_thread_info;
signal_struct host_signal;  // only its limits are read
callback_head *task_works;
}  // namespace

task_struct init_task;

thread_info *current_thread_info() {
  get_current();
  return &host_thread_info;
}

task_struct *get_current() {
  // The descriptor limit follows what the test set.
  host_signal.rlim[RLIMIT_NOFILE].rlim_cur = host::fs_cred.nofile;
  if (!init_task.stack) {
    init_task.signal = &host_signal;
    host_thread_info.task = &init_task;
    init_task.stack = &host_thread_info;
    init_task.fs = &init_fs;
    init_task.files = &init_files;
    init_task.nsproxy = &init_nsproxy;
    INIT_LIST_HEAD(&init_task.tasks);
  }
  return &init_task;
}

u32 current_fsuid() { return host::fs_cred.fsuid; }
u32 current_fsgid() { return host::fs_cred.fsgid; }
bool in_group_p(u32 gid) { return gid == host::fs_cred.fsgid; }
bool capable(int cap) { return (host::fs_cred.caps >> cap) & 1; }
// The host task has no credential record, so files hold none.
__weak void __put_cred(cred *) {}
__weak cred *prepare_creds() { return nullptr; }
__weak const cred *override_creds(const cred *) { return nullptr; }
__weak void revert_creds(const cred *) {}
bool capable_wrt_inode_uidgid(const inode *inode, int cap) {
  return capable(cap) && inode->i_uid != 0xffffffffu && inode->i_gid != 0xffffffffu;
}

unsigned long nr_free_pages() { return totalram_pages / 2; }

// Work queued for the task's return to user space runs when the test says.
int task_work_add(task_struct *, callback_head *work, bool) {
  work->next = task_works;
  task_works = work;
  return 0;
}

void host::run_task_work() {
  while (callback_head *work = task_works) {
    task_works = work->next;
    work->func(work);
  }
}

// Delayed work runs at once: the file code defers only releases to it.
__weak void init_timer_key(timer_list *, unsigned int, const char *, void *) {}
__weak void delayed_work_timer_fn(unsigned long) {}
__weak bool queue_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long) {
  dwork->work.func(&dwork->work);
  return true;
}

__weak long prepare_to_wait_event(wait_queue_head *, wait_queue_entry *, int) { return 0; }

void host::fs_setup() {
  get_current();
  if (!fs_cachep)
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, 0, nullptr);
  if (!files_cachep)
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, 0, nullptr);
}

// The overflow ids of the stat records (the credential code owns them).
__weak int overflowuid = 65534;
__weak int overflowgid = 65534;

// A device is read-only when its partition is marked so.
int bdev_read_only(block_device *bdev) { return bdev ? bdev->bd_part->policy : 0; }

}  // namespace zavik
