// The generic ioctl handler of block device files: size, geometry and limit
// queries, read-ahead, block size and read-only changes, flushing, discard
// and zero-out of byte ranges, partition changes and re-reading the table.
// Commands it does not know go to the disk driver's own handler.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/hdreg.h>
#include <zavik/mutex.h>
#include <zavik/pagemap.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Command numbers (MIPS encoding: direction in bits 29-31, size in 16-28).
constexpr unsigned BLKROSET = 0x2000125d, BLKROGET = 0x2000125e, BLKRRPART = 0x2000125f;
constexpr unsigned BLKGETSIZE = 0x20001260, BLKFLSBUF = 0x20001261, BLKRASET = 0x20001262;
constexpr unsigned BLKRAGET = 0x20001263, BLKFRASET = 0x20001264, BLKFRAGET = 0x20001265;
constexpr unsigned BLKSECTGET = 0x20001267, BLKSSZGET = 0x20001268, BLKPG = 0x20001269;
// The size field of BLKGETSIZE64 is 4, like that of BLKBSZGET, yet its handler writes a u64. User
// space must pass an 8-byte buffer whatever the number says.
constexpr unsigned BLKBSZGET = 0x40041270, BLKBSZSET = 0x80041271, BLKGETSIZE64 = 0x40041272;
constexpr unsigned BLKTRACESETUP = 0xc0481273, BLKTRACESTART = 0x20001274, BLKTRACESTOP = 0x20001275;
constexpr unsigned BLKTRACETEARDOWN = 0x20001276, BLKDISCARD = 0x20001277, BLKIOMIN = 0x20001278;
constexpr unsigned BLKIOOPT = 0x20001279, BLKALIGNOFF = 0x2000127a, BLKPBSZGET = 0x2000127b;
constexpr unsigned BLKDISCARDZEROES = 0x2000127c, BLKSECDISCARD = 0x2000127d, BLKROTATIONAL = 0x2000127e;
constexpr unsigned BLKZEROOUT = 0x2000127f, BLKREPORTZONE = 0xc0101282, BLKRESETZONE = 0x80101283;
constexpr unsigned IOC_PR_REGISTER = 0x801870c8, IOC_PR_RESERVE = 0x801070c9, IOC_PR_RELEASE = 0x801070ca;
constexpr unsigned IOC_PR_PREEMPT = 0x801870cb, IOC_PR_PREEMPT_ABORT = 0x801870cc, IOC_PR_CLEAR = 0x801070cd;
constexpr unsigned HDIO_GETGEO = 0x00000301;

// Partition change requests as user space lays them out.
constexpr int BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2, BLKPG_RESIZE_PARTITION = 3;
// Four 4-byte fields, 16 bytes in all. The user pointer travels as a u32 because a user long is 32
// bits; blkpg_ioctl widens it through unsigned long before casting it to a pointer.
struct blkpg_ioctl_arg {
  s32 op;
  s32 flags;
  s32 datalen;
  u32 data;  // user pointer to a blkpg_partition
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);
// Start and length arrive in bytes, while the partition table code counts 512-byte sectors, so
// blkpg_ioctl shifts both by 9. The fields up to volname take 8 + 8 + 4 + 64 + 64 = 148 bytes, and
// pad spells out the last 4 that the 8-byte alignment of s64 demands.
struct blkpg_partition {
  s64 start;   // bytes
  s64 length;  // bytes
  s32 pno;
  char devname[64];
  char volname[64];
  u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

// The type of value decides how many bytes reach user space, so each command has to go through the
// wrapper whose width its callers expect: 2 bytes for put_ushort, 4 for put_int, put_uint and
// put_ulong, 8 for put_u64. copy_to_user returns the number of bytes it could not copy, hence any
// nonzero result becomes -EFAULT.
template <typename T>
int put_user_value(unsigned long arg, T value) {
  return copy_to_user(reinterpret_cast<void __user *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}
int put_int(unsigned long arg, s32 v) { return put_user_value(arg, v); }
int put_uint(unsigned long arg, u32 v) { return put_user_value(arg, v); }
int put_ushort(unsigned long arg, u16 v) { return put_user_value(arg, v); }
int put_ulong(unsigned long arg, u32 v) { return put_user_value(arg, v); }  // a user long is 32 bits
int put_u64(unsigned long arg, u64 v) { return put_user_value(arg, v); }
int get_int(unsigned long arg, s32 *v) {
  return copy_from_user(v, reinterpret_cast<const void __user *>(arg), sizeof(*v)) ? -EFAULT : 0;
}

// Only these three codes let the generic handling of BLKROSET and BLKFLSBUF go on. Success, or
// another error such as -EIO, counts as the driver's final answer.
bool driver_declined(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

// Whether the sector ranges [s1, s1 + l1) and [s2, s2 + l2) share a sector.
bool overlaps(u64 s1, u64 l1, u64 s2, u64 l2) { return s1 + l1 > s2 && s2 + l2 > s1; }

int blkpg_ioctl(block_device *bdev, const blkpg_ioctl_arg __user *arg) {
  if (!capable(CAP_SYS_ADMIN))
    return -EACCES;
  blkpg_ioctl_arg a;
  if (copy_from_user(&a, arg, sizeof(a)))
    return -EFAULT;
  blkpg_partition p;
  if (copy_from_user(&p, reinterpret_cast<const void __user *>(static_cast<unsigned long>(a.data)), sizeof(p)))
    return -EFAULT;
  gendisk *disk = bdev->bd_disk;
  // Partition changes go through the whole-disk device, the one whose bd_contains is itself.
  // Partition numbers start at 1.
  if (bdev != bdev->bd_contains || p.pno <= 0)
    return -EINVAL;

  switch (a.op) {
    case BLKPG_ADD_PARTITION:
    case BLKPG_RESIZE_PARTITION: {
      // Negative extents would wrap the overlap checks.
      if (p.start < 0 || p.length < 0)
        return -EINVAL;
      const u64 start = static_cast<u64>(p.start) >> 9;
      const u64 length = static_cast<u64>(p.length) >> 9;
      // The mask works because a logical block size is a power of two. With 4096-byte blocks a
      // start of 512 leaves 512 and is refused, while 1048576 leaves 0 and passes.
      if (static_cast<u64>(p.start) & (bdev_logical_block_size(bdev) - 1))
        return -EINVAL;
      if (a.op == BLKPG_ADD_PARTITION) {
        // The whole disk's bd_mutex stays held from the overlap scan through add_partition, so no
        // other request taking this lock can claim the same sectors in between.
        mutex_lock(&bdev->bd_mutex);
        disk_part_iter piter;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
        while (hd_struct *part = disk_part_iter_next(&piter)) {
          // The ranges are half open, so neighbours may touch: a partition at sector 2048 with
          // 2048 sectors ends at 4096, and a new one starting at 4096 does not collide with it.
          if (overlaps(start, length, part->start_sect, part->nr_sects)) {
            // The iterator has to be closed on this early return too, and before the mutex is
            // released.
            disk_part_iter_exit(&piter);
            mutex_unlock(&bdev->bd_mutex);
            return -EBUSY;
          }
        }
        disk_part_iter_exit(&piter);
        hd_struct *part = add_partition(disk, p.pno, start, length, 0, nullptr);
        mutex_unlock(&bdev->bd_mutex);
        return IS_ERR(part) ? PTR_ERR<int>(part) : 0;
      }
      // Resizing holds two references, one on the partition from disk_get_part and one on its
      // block device from bdget. Each exit below gives back what has been taken so far.
      hd_struct *part = disk_get_part(disk, p.pno);
      if (!part)
        return -ENXIO;
      block_device *bdevp = bdget(part_devt(part));
      if (!bdevp) {
        disk_put_part(part);
        return -ENOMEM;
      }
      int ret = 0;
      // The partition's mutex is taken before the whole disk's, as in the delete case. Taking them
      // in the opposite order in one place could deadlock the two.
      mutex_lock(&bdevp->bd_mutex);
      mutex_lock(&bdev->bd_mutex);
      // A resize moves only the end of a partition, so the request must repeat the current start
      // exactly.
      if (start != part->start_sect) {
        ret = -EINVAL;
      } else {
        disk_part_iter piter;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
        while (hd_struct *lpart = disk_part_iter_next(&piter)) {
          // The partition being resized is skipped, since its new extent would nearly always
          // overlap its own old one.
          if (lpart->partno != p.pno && overlaps(start, length, lpart->start_sect, lpart->nr_sects)) {
            ret = -EBUSY;
            break;
          }
        }
        disk_part_iter_exit(&piter);
      }
      if (!ret) {
        // Both records of the size change together under the two mutexes, each in its own unit: a
        // request for 1048576 bytes stores 2048 sectors here and 1048576 in the inode.
        part->nr_sects = length;
        i_size_write(bdevp->bd_inode, static_cast<loff_t>(p.length));
      }
      mutex_unlock(&bdev->bd_mutex);
      mutex_unlock(&bdevp->bd_mutex);
      bdput(bdevp);
      disk_put_part(part);
      return ret;
    }
    case BLKPG_DEL_PARTITION: {
      hd_struct *part = disk_get_part(disk, p.pno);
      if (!part)
        return -ENXIO;
      block_device *bdevp = bdget(part_devt(part));
      // The partition was needed only for its device number. The deletion below goes by p.pno, so
      // the reference can go at once.
      disk_put_part(part);
      if (!bdevp)
        return -ENOMEM;
      mutex_lock(&bdevp->bd_mutex);
      // A partition that is still open cannot be deleted. bd_mutex of the partition stays held
      // from this test until the deletion is done, so the count is not checked under one lock and
      // relied on under another.
      if (bdevp->bd_openers) {
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        return -EBUSY;
      }
      (void)fsync_bdev(bdevp);
      // Runs after fsync_bdev, so dirty data has been sent to the disk before the cached pages are
      // dropped.
      invalidate_bdev(bdevp);
      mutex_lock(&bdev->bd_mutex);
      delete_partition(disk, p.pno);
      mutex_unlock(&bdev->bd_mutex);
      mutex_unlock(&bdevp->bd_mutex);
      bdput(bdevp);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

// The byte range of a discard or zero-out request.
struct byte_range {
  u64 start;
  u64 len;
};
static_assert(sizeof(byte_range) == 16);

// Serves both BLKDISCARD and BLKSECDISCARD, which differ only in flags. The device must have been
// opened for writing.
int blk_ioctl_discard(block_device *bdev, u32 mode, unsigned long arg, unsigned long flags) {
  if (!(mode & FMODE_WRITE))
    return -EBADF;
  byte_range r;
  if (copy_from_user(&r, reinterpret_cast<const void __user *>(arg), sizeof(r)))
    return -EFAULT;
  // Both values must be whole sectors, or the shifts below would silently drop the remainder and
  // discard a different range.
  if ((r.start & 511) || (r.len & 511))
    return -EINVAL;
  const u64 start = r.start >> 9, len = r.len >> 9;
  // All three values are in sectors. On a device of 2048 sectors, start 2040 with length 16 fails
  // because only 8 sectors remain. Testing start first keeps size - start from going below zero.
  const u64 size = static_cast<u64>(i_size_read(bdev->bd_inode)) >> 9;
  // Written so that a huge length cannot wrap past the check.
  if (start > size || len > size - start)
    return -EINVAL;
  return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, flags);
}

int blk_ioctl_zeroout(block_device *bdev, u32 mode, unsigned long arg) {
  if (!(mode & FMODE_WRITE))
    return -EBADF;
  byte_range r;
  if (copy_from_user(&r, reinterpret_cast<const void __user *>(arg), sizeof(r)))
    return -EFAULT;
  // The last byte of the range, inclusive. A zero length is always refused: with start 0 the
  // subtraction wraps to the largest u64, beyond the device, and with start 4096 it gives 4095,
  // which is below start.
  const u64 end = r.start + r.len - 1;
  if ((r.start & 511) || (r.len & 511))
    return -EINVAL;
  if (end >= static_cast<u64>(i_size_read(bdev->bd_inode)))
    return -EINVAL;
  // Catches a sum that wrapped round to a small number: start 1024 with length 2^64 - 512 gives
  // end 511, which can pass the size test but lies before start.
  if (end < r.start)
    return -EINVAL;
  // Cached pages of the range, dirty ones included, would hide the zeros.
  truncate_inode_pages_range(bdev->bd_inode->i_mapping, static_cast<loff_t>(r.start), static_cast<loff_t>(end));
  return blkdev_issue_zeroout(bdev, r.start >> 9, r.len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
}

int blkdev_getgeo(block_device *bdev, unsigned long arg) {
  gendisk *disk = bdev->bd_disk;
  if (!arg)
    return -EINVAL;
  if (!disk->fops->getgeo)
    return -ENOTTY;
  hd_geometry geo;
  // The structure is copied out whole, so fields and padding the driver leaves alone must read as
  // zero, not as old stack contents.
  memset(&geo, 0, sizeof(geo));
  // Filled in before the driver is called, so getgeo needs to supply only the rest.
  geo.start = static_cast<u32>(bdev->bd_part->start_sect);
  const int ret = disk->fops->getgeo(bdev, &geo);
  if (ret)
    return ret;
  return copy_to_user(reinterpret_cast<void __user *>(arg), &geo, sizeof(geo)) ? -EFAULT : 0;
}

int blkdev_bszset(block_device *bdev, u32 mode, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN))
    return -EACCES;
  if (!arg)
    return -EINVAL;
  s32 n;
  if (get_int(arg, &n))
    return -EFAULT;
  // The caller's own open is already exclusive, so a second claim is not needed.
  if (mode & FMODE_EXCL)
    return set_blocksize(bdev, n);
  // A private exclusive open keeps a mounted file system's size in place.
  bdgrab(bdev);
  // The address of the local bdev is the holder token. It belongs to this call alone, so the claim
  // fails when someone else already holds the device, and every failure is reported as -EBUSY.
  if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
    return -EBUSY;
  const int ret = set_blocksize(bdev, n);
  // The mode must match the one given to blkdev_get, FMODE_EXCL included, so that the exclusive
  // claim is released along with the open.
  blkdev_put(bdev, mode | FMODE_EXCL);
  return ret;
}

// Persistent reservations: no driver of this system provides them, so
// every command ends after the privilege and support checks.
int blkdev_pr_ioctl(block_device *bdev) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (!bdev->bd_disk->fops->pr_ops)
    return -EOPNOTSUPP;
  return -EOPNOTSUPP;
}

}  // namespace

// Without a driver handler the result is -ENOTTY, which driver_declined accepts, so BLKROSET and
// BLKFLSBUF then fall back to their generic handling.
int __blkdev_driver_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg) {
  gendisk *disk = bdev->bd_disk;
  if (disk->fops->ioctl)
    return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

// The caller must hold bd_mutex of bdev; blkdev_reread_part is the variant that takes it.
// Partitions, and disks with scanning turned off, get -EINVAL before the privilege check.
int __blkdev_reread_part(block_device *bdev) {
  gendisk *disk = bdev->bd_disk;
  if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
    return -EINVAL;
  if (!capable(CAP_SYS_ADMIN))
    return -EACCES;
  return rescan_partitions(disk, bdev);
}

int blkdev_reread_part(block_device *bdev) {
  mutex_lock(&bdev->bd_mutex);
  const int res = __blkdev_reread_part(bdev);
  mutex_unlock(&bdev->bd_mutex);
  return res;
}

// For most commands arg is a user pointer, but BLKRASET and BLKFRASET take the number itself in
// it.
int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg) {
  request_queue *q = bdev_get_queue(bdev);
  backing_dev_info *bdi;
  int ret;

  switch (cmd) {
    case BLKROSET: {
      // The driver sees the request first and can settle it alone. Only when it declines does the
      // generic code check privilege and set the flag.
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!driver_declined(ret))
        return ret;
      if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
      s32 n;
      if (get_int(arg, &n))
        return -EFAULT;
      set_device_ro(bdev, n);
      return 0;
    }
    case BLKROGET:
      return put_int(arg, bdev_read_only(bdev) != 0);
    case BLKRRPART:
      return blkdev_reread_part(bdev);
    case BLKGETSIZE: {
      const u64 size = static_cast<u64>(i_size_read(bdev->bd_inode));
      // The result must fit the 32-bit user long, so devices of 2^32 sectors (2 TiB) or more get
      // -EFBIG. BLKGETSIZE64 reports those in bytes.
      if ((size >> 9) > ~0u)
        return -EFBIG;
      return put_ulong(arg, static_cast<u32>(size >> 9));
    }
    case BLKFLSBUF:
      if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!driver_declined(ret))
        return ret;
      (void)fsync_bdev(bdev);
      invalidate_bdev(bdev);
      return 0;
    case BLKRASET:
    case BLKFRASET:
      if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
      bdi = bdev->bd_bdi ? bdev->bd_bdi : q->backing_dev_info;
      // arg counts 512-byte sectors and is rounded down to whole pages. With 4096-byte pages 256
      // becomes 32 pages, which BLKRAGET turns back into 256, while 7 becomes 0.
      bdi->ra_pages = static_cast<u32>(arg * 512) / PAGE_SIZE;
      return 0;
    case BLKRAGET:
    case BLKFRAGET:
      if (!arg)
        return -EINVAL;
      bdi = bdev->bd_bdi ? bdev->bd_bdi : q->backing_dev_info;
      return put_ulong(arg, static_cast<u32>(bdi->ra_pages * (PAGE_SIZE / 512)));
    case BLKSECTGET:
      // The reply is 16 bits wide, so larger limits are reported as 65535 and not cut to their low
      // bits.
      return put_ushort(arg, static_cast<u16>(min(queue_max_sectors(q), 65535u)));
    case BLKSSZGET:
      return put_int(arg, bdev_logical_block_size(bdev));
    case BLKPG:
      return blkpg_ioctl(bdev, reinterpret_cast<const blkpg_ioctl_arg __user *>(arg));
    case BLKBSZGET:
      return put_int(arg, static_cast<s32>(bdev->bd_block_size));
    case BLKBSZSET:
      return blkdev_bszset(bdev, mode, arg);
    case BLKGETSIZE64:
      return put_u64(arg, static_cast<u64>(i_size_read(bdev->bd_inode)));
    case BLKTRACESETUP:
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
    case BLKREPORTZONE:
    case BLKRESETZONE:
      // Refused here outright; unlike unknown commands, these are not offered to the driver.
      return -ENOTTY;
    case BLKDISCARD:
      return blk_ioctl_discard(bdev, mode, arg, 0);
    case BLKSECDISCARD:
      return blk_ioctl_discard(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
    case BLKZEROOUT:
      return blk_ioctl_zeroout(bdev, mode, arg);
    case BLKIOMIN:
      return put_uint(arg, q->limits.io_min);
    case BLKIOOPT:
      return put_uint(arg, q->limits.io_opt);
    case BLKALIGNOFF: {
      // -1 tells the caller that the queue's limits are misaligned, so no offset would be
      // meaningful. Otherwise a whole disk reports the queue's offset and a partition its own.
      if (q->limits.misaligned)
        return put_int(arg, -1);
      const u64 off = bdev == bdev->bd_contains ? q->limits.alignment_offset : bdev->bd_part->alignment_offset;
      return put_int(arg, static_cast<s32>(off));
    }
    case BLKPBSZGET:
      return put_uint(arg, q->limits.physical_block_size);
    case BLKDISCARDZEROES:
      // A fixed 0 for every device: no promise that discarded sectors read back as zeros.
      return put_uint(arg, 0);
    case BLKROTATIONAL:
      return put_ushort(arg, !queue_flag_test(QUEUE_FLAG_NONROT, q));
    case IOC_PR_REGISTER:
    case IOC_PR_RESERVE:
    case IOC_PR_RELEASE:
    case IOC_PR_PREEMPT:
    case IOC_PR_PREEMPT_ABORT:
    case IOC_PR_CLEAR:
      return blkdev_pr_ioctl(bdev);
    case HDIO_GETGEO:
      return blkdev_getgeo(bdev, arg);
    default:
      return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
  }
}

}  // namespace zavik
