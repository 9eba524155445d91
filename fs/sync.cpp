// Forcing data to storage: sync of everything, of one file system, of one
// file or of a byte range of it, the file-system sync of unmount, remount
// and freeze, and the emergency sync of the SysRq key and reboot.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

// Dirty data goes out in layers: first a file system's inodes, then its own sync_fs hook, then the
// block device beneath, because each layer can dirty the next. The whole-system, one-file-system
// and emergency paths drive these layers with callbacks handed to iterate_supers and
// iterate_bdevs, while the per-file calls go through vfs_fsync_range to the file's own fsync
// operation. The byte-range call bypasses both and works on the page cache alone. Where both kinds
// of pass are made, the one that only starts I/O comes before the one that waits, so that writes
// overlap.
int __sync_filesystem(super_block *sb, int wait) {
  if (wait)
    sync_inodes_sb(sb);
  else
    writeback_inodes_sb(sb, WB_REASON_SYNC);
  if (sb->s_op && sb->s_op->sync_fs)
    sb->s_op->sync_fs(sb, wait);
  return __sync_blockdev(sb->s_bdev, wait);
}

}  // namespace

int sync_filesystem(super_block *sb) {
  // The caller must hold s_umount, as sys_syncfs does, so the super block can't be unmounted
  // during the two passes.
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  if (sb->s_flags & SBF_RDONLY)
    return 0;
  // The first pass starts the I/O and the second waits for it; an error from the first skips the
  // second.
  int ret = __sync_filesystem(sb, 0);
  if (ret < 0)
    return ret;
  return __sync_filesystem(sb, 1);
}

namespace {

void sync_inodes_one_sb(super_block *sb, void *) {
  if (!(sb->s_flags & SBF_RDONLY))
    sync_inodes_sb(sb);
}

void sync_fs_one_sb(super_block *sb, void *arg) {
  if (!(sb->s_flags & SBF_RDONLY) && sb->s_op && sb->s_op->sync_fs)
    sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

void fdatawrite_one_bdev(block_device *bdev, void *) {
  (void)__filemap_fdatawrite_range(bdev->bd_inode->i_mapping, 0, LLONG_MAX_OFFSET, WB_SYNC_ALL);
}

void fdatawait_one_bdev(block_device *bdev, void *) {
  // The device's error state is left for its own fsync.
  (void)filemap_fdatawait_keep_errors(bdev->bd_inode->i_mapping);
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_sync() {
  int nowait = 0, wait = 1;
  // The flusher threads start on all devices at once, so the super block walk that follows finds
  // much of the work already under way.
  wakeup_flusher_threads(0, WB_REASON_SYNC);
  iterate_supers(sync_inodes_one_sb, nullptr);
  iterate_supers(sync_fs_one_sb, &nowait);
  iterate_supers(sync_fs_one_sb, &wait);
  // Devices come after the file systems, whose sync_fs may leave metadata in the device page
  // cache. Starting every write before waiting on any lets the devices work in parallel.
  iterate_bdevs(fdatawrite_one_bdev, nullptr);
  iterate_bdevs(fdatawait_one_bdev, nullptr);
  if (laptop_mode)
    laptop_sync_completion();
  return 0;
}

namespace {

void do_sync_work(work_struct *work) {
  int nowait = 0;
  // Twice: inodes and pages locked the first time are caught the second.
  for (int i = 0; i < 2; i++) {
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_bdevs(fdatawrite_one_bdev, nullptr);
  }
  printk("Emergency Sync complete\n");
  // The handler owns the work item that emergency_sync allocated, so the free must stay its last
  // use.
  kfree(work);
}

}  // namespace

void emergency_sync() {
  // GFP_ATOMIC doesn't sleep, so this can run in interrupt context; the sync itself sleeps and is
  // left to a worker. If the allocation fails, no sync is queued.
  auto *work = static_cast<work_struct *>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (work) {
    INIT_WORK(work, do_sync_work);
    schedule_work(work);
  }
}

ZAVIK_ASM_LINKAGE long sys_syncfs(int fd) {
  struct fd f = fdget(static_cast<unsigned>(fd));
  if (!f.file)
    return -EBADF;
  super_block *sb = f.file->f_path.dentry->d_sb;
  down_read(&sb->s_umount);
  int ret = sync_filesystem(sb);
  up_read(&sb->s_umount);
  fdput(f);
  return ret;
}

int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync) {
  inode *inode = f->f_mapping->host;
  if (!f->f_op->fsync)
    return -EINVAL;
  // A lazily dirtied timestamp isn't yet queued for writing. A full fsync turns it into ordinary
  // inode dirtiness so that the file's fsync sees it; a datasync leaves it lazy.
  if (!datasync && (inode->i_state & ISTATE_DIRTY_TIME)) {
    inode->i_state &= ~ISTATE_DIRTY_TIME;
    __mark_inode_dirty(inode, static_cast<int>(ISTATE_DIRTY_SYNC));
  }
  return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync) { return vfs_fsync_range(f, 0, LLONG_MAX_OFFSET, datasync); }

namespace {

long do_fsync(unsigned int fd, int datasync) {
  struct fd f = fdget(fd);
  if (!f.file)
    return -EBADF;
  int ret = vfs_fsync(f.file, datasync);
  fdput(f);
  return ret;
}

constexpr unsigned SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned SYNC_FILE_RANGE_WAIT_AFTER = 4;
constexpr unsigned SYNC_FILE_RANGE_VALID = 7;
// The end of the 32-bit page index: 16 TiB.
constexpr loff_t MAX_PAGECACHE_BYTES = static_cast<loff_t>(1) << 44;

}  // namespace

ZAVIK_ASM_LINKAGE long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
ZAVIK_ASM_LINKAGE long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags) {
  if (flags & ~SYNC_FILE_RANGE_VALID)
    return -EINVAL;
  // The sum is made unsigned because signed overflow is undefined. A wrapped sum turns negative or
  // falls below offset and is refused: offset 4096 with nbytes -1 gives 4095.
  loff_t endbyte = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(nbytes));
  if (offset < 0 || endbyte < 0 || endbyte < offset)
    return -EINVAL;
  if (offset >= MAX_PAGECACHE_BYTES)
    return 0;
  if (endbyte >= MAX_PAGECACHE_BYTES)
    nbytes = 0;  // to the end of file
  // The range end is inclusive from here on: offset 4096 with nbytes 8192 ends at 12287.
  if (nbytes == 0)
    endbyte = LLONG_MAX_OFFSET;
  else
    endbyte--;
  struct fd f = fdget(static_cast<unsigned>(fd));
  if (!f.file)
    return -EBADF;
  long ret = 0;
  umode_t i_mode = file_inode(f.file)->i_mode;
  if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode)) {
    ret = -ESPIPE;
    goto out;
  }
  // Waiting first matters because WB_SYNC_NONE skips pages already under writeback, and such a
  // page may have been dirtied again since its write began.
  if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
    ret = file_fdatawait_range(f.file, offset, endbyte);
    if (ret < 0)
      goto out;
  }
  if (flags & SYNC_FILE_RANGE_WRITE) {
    ret = __filemap_fdatawrite_range(f.file->f_mapping, offset, endbyte, WB_SYNC_NONE);
    if (ret < 0)
      goto out;
  }
  if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
    ret = file_fdatawait_range(f.file, offset, endbyte);
out:
  fdput(f);
  return ret;
}

// The 64-bit offset and length arrive in aligned register pairs, high word
// first, after a padding argument.
ZAVIK_ASM_LINKAGE long sys_sync_file_range(int fd, unsigned long, unsigned long off_high, unsigned long off_low,
                                           unsigned long n_high, unsigned long n_low, unsigned int flags) {
  // The high word is widened before the shift, since shifting a 32-bit long by 32 is undefined.
  // High 1 with low 0x1000 gives 0x100001000.
  return ksys_sync_file_range(fd, static_cast<loff_t>((static_cast<u64>(off_high) << 32) | off_low),
                              static_cast<loff_t>((static_cast<u64>(n_high) << 32) | n_low), flags);
}

}  // namespace zavik
