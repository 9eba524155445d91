// The MTD character device: /dev/mtdN (minor 2N, read-write) and
// /dev/mtdNro (2N + 1, read-only) give user space the bytes of every MTD
// device, erasing, OOB access, bad blocks, locking and partition changes.
#include <zavik/capability.h>
#include <zavik/cdev.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// The values reach user space: OTPSELECT and MTDFILEMODE take them as plain integers, so
// renumbering them would break existing programs. A file starts in the normal mode, and the mode
// then decides which MTD call serves its reads and writes.
inline constexpr int MTD_FILE_MODE_NORMAL = 0;
inline constexpr int MTD_FILE_MODE_OTP_FACTORY = 1;
inline constexpr int MTD_FILE_MODE_OTP_USER = 2;
inline constexpr int MTD_FILE_MODE_RAW = 3;

// State of one open file, allocated in mtdchar_open and freed in mtdchar_close. The mtd pointer
// carries the device reference taken at open, and mode is private to the file, so two opens of one
// device can be in different modes.
struct mtd_file_info {
  mtd_info *mtd;
  int mode;
};

struct mtd_info_user {
  u8 type;
  u32 flags;
  u32 size;
  u32 erasesize;
  u32 writesize;
  u32 oobsize;
  u64 padding;
};
// The structures that cross the user boundary have a fixed layout. Here type takes one byte plus
// three of alignment, five u32 fields follow up to byte 24, and padding ends at 32, the size
// encoded in MEMGETINFO.
static_assert(sizeof(mtd_info_user) == 32);

struct erase_info_user {
  u32 start;
  u32 length;
};
struct erase_info_user64 {
  u64 start;
  u64 length;
};
struct mtd_oob_buf {
  u32 start;
  u32 length;
  u32 ptr;  // user pointer on this 32-bit processor
};
// The 64-bit form has its fields in a different order from mtd_oob_buf, so the ioctl cases locate
// the length field with offsetof on the matching structure.
struct mtd_oob_buf64 {
  u64 start;
  u32 pad;
  u32 length;
  u64 usr_ptr;
};
// Used in both directions: the caller fills in regionindex, and MEMGETREGIONINFO writes the other
// three fields back beside it.
struct region_info_user {
  u32 offset;
  u32 erasesize;
  u32 numblocks;
  u32 regionindex;
};
// The legacy OOB layout record and its successor.
struct nand_oobinfo {
  u32 useecc;
  u32 eccbytes;
  u32 oobfree[8][2];
  u32 eccpos[32];
};
static_assert(sizeof(nand_oobinfo) == 200);
// Two u32 values with no gap, the same layout as one u32[2] row of nand_oobinfo::oobfree.
// ECCGETLAYOUT relies on this when it hands its array to free_sections.
struct nand_oobfree {
  u32 offset;
  u32 length;
};
struct nand_ecclayout_user {
  u32 eccbytes;
  u32 eccpos[64];
  u32 oobavail;
  nand_oobfree oobfree[8];
};
static_assert(sizeof(nand_ecclayout_user) == 328);
struct mtd_write_req {
  u64 start;
  u64 len;
  u64 ooblen;
  u64 usr_data;
  u64 usr_oob;
  u8 mode;
  u8 padding[7];
};
static_assert(sizeof(mtd_write_req) == 48);
struct blkpg_ioctl_arg {
  int op;
  int flags;
  int datalen;
  u32 data;
};
struct blkpg_partition {
  s64 start;
  s64 length;
  int pno;
  char devname[64];
  char volname[64];
};

// Packs a command: direction from bit 29, argument size from bit 16, type from bit 8 and number in
// the low byte. MEMGETINFO is 2 << 29 | 32 << 16 | 0x4D << 8 | 1 = 0x40204D01. mtdchar_ioctl
// unpacks direction and size again for its access check.
constexpr unsigned ioctl_number(unsigned dir, unsigned type, unsigned nr, unsigned size) {
  return (dir << 29) | (size << 16) | (type << 8) | nr;
}
// The directions are separate bits, so IOC_R | IOC_W gives 6 and MEMREADOOB comes out as
// 0xC00C4D04. IOC_NONE is a bit of its own, not zero.
constexpr unsigned IOC_NONE = 1, IOC_R = 2, IOC_W = 4;
constexpr unsigned M = 'M';
constexpr unsigned MEMGETINFO = ioctl_number(IOC_R, M, 1, 32);
constexpr unsigned MEMERASE = ioctl_number(IOC_W, M, 2, 8);
constexpr unsigned MEMWRITEOOB = ioctl_number(IOC_R | IOC_W, M, 3, 12);
constexpr unsigned MEMREADOOB = ioctl_number(IOC_R | IOC_W, M, 4, 12);
constexpr unsigned MEMLOCK = ioctl_number(IOC_W, M, 5, 8);
constexpr unsigned MEMUNLOCK = ioctl_number(IOC_W, M, 6, 8);
constexpr unsigned MEMGETREGIONCOUNT = ioctl_number(IOC_R, M, 7, 4);
constexpr unsigned MEMGETREGIONINFO = ioctl_number(IOC_R | IOC_W, M, 8, 16);
constexpr unsigned MEMGETBADBLOCK = ioctl_number(IOC_W, M, 11, 8);
constexpr unsigned MEMGETOOBSEL = ioctl_number(IOC_R, M, 10, 200);
constexpr unsigned MEMSETBADBLOCK = ioctl_number(IOC_W, M, 12, 8);
constexpr unsigned OTPSELECT = ioctl_number(IOC_R, M, 13, 4);
constexpr unsigned OTPGETREGIONCOUNT = ioctl_number(IOC_W, M, 14, 4);
constexpr unsigned OTPGETREGIONINFO = ioctl_number(IOC_W, M, 15, 12);
constexpr unsigned OTPLOCK = ioctl_number(IOC_R, M, 16, 12);
constexpr unsigned ECCGETLAYOUT = ioctl_number(IOC_R, M, 17, 328);
constexpr unsigned ECCGETSTATS = ioctl_number(IOC_R, M, 18, 16);
constexpr unsigned MTDFILEMODE = ioctl_number(IOC_NONE, M, 19, 0);
constexpr unsigned MEMERASE64 = ioctl_number(IOC_W, M, 20, 16);
constexpr unsigned MEMWRITEOOB64 = ioctl_number(IOC_R | IOC_W, M, 21, 24);
constexpr unsigned MEMREADOOB64 = ioctl_number(IOC_R | IOC_W, M, 22, 24);
constexpr unsigned MEMISLOCKED = ioctl_number(IOC_R, M, 23, 8);
constexpr unsigned MEMWRITE = ioctl_number(IOC_R | IOC_W, M, 24, 48);
constexpr unsigned BLKPG = ioctl_number(IOC_NONE, 0x12, 105, 0);
constexpr unsigned BLKRRPART = ioctl_number(IOC_NONE, 0x12, 95, 0);
// These pin the command numbers at compile time. A change to the packing, or to a size passed in
// above, would alter the numbers user programs were built with and stops the build here.
static_assert(MEMGETINFO == 0x40204D01 && MEMERASE == 0x80084D02 && MEMREADOOB == 0xC00C4D04);
static_assert(MEMGETOOBSEL == 0x40C84D0A && OTPSELECT == 0x40044D0D && OTPGETREGIONCOUNT == 0x80044D0E &&
              OTPGETREGIONINFO == 0x800C4D0F && OTPLOCK == 0x400C4D10 && ECCGETLAYOUT == 0x41484D11);
static_assert(MEMISLOCKED == 0x40084D17 && MEMWRITE == 0xC0304D18 && BLKPG == 0x20001269 && BLKRRPART == 0x2000125F);

// Held across open and across every ioctl, so ioctls run one at a time for all MTD devices, a slow
// erase included. Read, write and close do not take it.
DEFINE_MUTEX(mtd_mutex);

// Minor 5 gives device 2 through the read-only node, since 5 >> 1 is 2 and the low bit is set. On
// success the reference from get_mtd_device stays with the file until mtdchar_close drops it; each
// failure after taking it leaves through out_put.
int mtdchar_open(inode *ino, file *f) {
  unsigned minor = MINOR(ino->i_rdev);
  int devnum = static_cast<int>(minor >> 1);
  if ((minor & 1) && (f->f_mode & FMODE_WRITE))
    return -EACCES;
  mutex_lock(&mtd_mutex);
  mtd_info *mtd = get_mtd_device(nullptr, devnum);
  int ret = 0;
  // No reference was obtained, so this path must skip put_mtd_device and only release the mutex.
  if (IS_ERR(mtd)) {
    ret = PTR_ERR<int>(mtd);
    goto out;
  }
  if (mtd->type == MTD_ABSENT) {
    ret = -ENODEV;
    goto out_put;
  }
  // The even minor allows writing in principle, but the device itself may still be read-only, as
  // its flags tell.
  if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
    ret = -EACCES;
    goto out_put;
  }
  {
    auto *mfi = static_cast<mtd_file_info *>(kzalloc(sizeof(mtd_file_info), GFP_KERNEL));
    if (!mfi) {
      ret = -ENOMEM;
      goto out_put;
    }
    mfi->mtd = mtd;
    mfi->mode = MTD_FILE_MODE_NORMAL;
    f->private_data = mfi;
  }
  mutex_unlock(&mtd_mutex);
  return 0;
out_put:
  put_mtd_device(mtd);
out:
  mutex_unlock(&mtd_mutex);
  return ret;
}

// The sync and the put both need mfi->mtd, so they come before kfree, and the sync comes before
// the put because the device may only be used while its reference is held. Files opened without
// write access skip the sync.
int mtdchar_close(inode *, file *f) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  if (f->f_mode & FMODE_WRITE)
    mtd_sync(mfi->mtd);
  put_mtd_device(mfi->mtd);
  f->private_data = nullptr;
  kfree(mfi);
  return 0;
}

// Seeks are bounded by the device size in every mode, the OTP modes included.
loff_t mtdchar_lseek(file *f, loff_t offset, int whence) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  return fixed_size_llseek(f, offset, whence, static_cast<loff_t>(mfi->mtd->size));
}

// Mapping is refused for every device, so user space reaches the bytes through read and write.
int mtdchar_mmap(file *, vm_area_struct *) { return -ENODEV; }

// Copies through a kernel buffer, chunk by chunk, with the file mode choosing the source. A
// position at or past the end, or a zero count, returns 0, which user space sees as end of file.
ssize_t mtdchar_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  mtd_info *mtd = mfi->mtd;
  if (*ppos < 0 || static_cast<u64>(*ppos) >= mtd->size || !count)
    return 0;
  // Comparing with the remaining space instead of adding count to the position avoids overflow.
  // With a size of 0x1000, a position of 0xF00 and a count of 0x400, the count is cut to 0x100.
  if (count > mtd->size - static_cast<u64>(*ppos))
    count = static_cast<size_t>(mtd->size - static_cast<u64>(*ppos));
  // The allocator may lower size when a buffer for the full count cannot be had. The loop then
  // takes several passes: a count of 1 MiB with a 128 KiB buffer needs eight.
  size_t size = count;
  auto *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
  if (!kbuf)
    return -ENOMEM;
  size_t total = 0;
  while (count) {
    size_t len = min(count, size), retlen = 0;
    int ret;
    switch (mfi->mode) {
      case MTD_FILE_MODE_OTP_FACTORY:
        ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf);
        break;
      case MTD_FILE_MODE_OTP_USER:
        ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
        break;
      // Raw data goes through the OOB call because only its ops structure can carry MTD_OPS_RAW.
      // The byte count comes back in ops.retlen and has to be moved to retlen for the shared code
      // below.
      case MTD_FILE_MODE_RAW: {
        mtd_oob_ops ops = {};
        ops.mode = MTD_OPS_RAW;
        ops.datbuf = kbuf;
        ops.len = len;
        ret = mtd_read_oob(mtd, *ppos, &ops);
        retlen = ops.retlen;
        break;
      }
      default:
        ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
    }
    // Data with ECC errors is still handed out, so damaged areas can be dumped.
    if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
      kfree(kbuf);
      return ret;
    }
    *ppos += static_cast<loff_t>(retlen);
    if (copy_to_user(buf, kbuf, retlen)) {
      kfree(kbuf);
      return -EFAULT;
    }
    total += retlen;
    count -= retlen;
    buf += retlen;
    // A successful read of nothing marks the end of the data, for example when an OTP area is
    // smaller than the device. Without this the loop would never finish, as count would stop
    // shrinking.
    if (retlen == 0)
      count = 0;
  }
  kfree(kbuf);
  return static_cast<ssize_t>(total);
}

// Mirrors mtdchar_read with the copy made before the device call. A start at or past the end is
// -ENOSPC rather than 0, so that a writer does not take it for progress.
ssize_t mtdchar_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  mtd_info *mtd = mfi->mtd;
  if (*ppos < 0 || static_cast<u64>(*ppos) >= mtd->size)
    return -ENOSPC;
  // A write that crosses the end is shortened, and the caller learns of it from the smaller return
  // value.
  if (count > mtd->size - static_cast<u64>(*ppos))
    count = static_cast<size_t>(mtd->size - static_cast<u64>(*ppos));
  if (!count)
    return 0;
  size_t size = count;
  auto *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
  if (!kbuf)
    return -ENOMEM;
  size_t total = 0;
  while (count) {
    size_t len = min(count, size), retlen = 0;
    if (copy_from_user(kbuf, buf, len)) {
      kfree(kbuf);
      return -EFAULT;
    }
    int ret;
    switch (mfi->mode) {
      // The factory OTP area has no write path here, so the first chunk ends the call with -EROFS.
      case MTD_FILE_MODE_OTP_FACTORY:
        ret = -EROFS;
        break;
      case MTD_FILE_MODE_OTP_USER:
        ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
        break;
      case MTD_FILE_MODE_RAW: {
        mtd_oob_ops ops = {};
        ops.mode = MTD_OPS_RAW;
        ops.datbuf = kbuf;
        ops.len = len;
        ret = mtd_write_oob(mtd, *ppos, &ops);
        retlen = ops.retlen;
        break;
      }
      default:
        ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
    }
    // Running out of space after some chunks were written is reported as a short write. Any other
    // error, or -ENOSPC on the first chunk, is returned as the error itself.
    if (ret == -ENOSPC && total) {
      kfree(kbuf);
      return static_cast<ssize_t>(total);
    }
    if (ret) {
      kfree(kbuf);
      return ret;
    }
    *ppos += static_cast<loff_t>(retlen);
    total += retlen;
    count -= retlen;
    buf += retlen;
  }
  kfree(kbuf);
  return static_cast<ssize_t>(total);
}

// The priv field of an erase request is an integer, so do_erase stores the address of its wait
// queue there and the callback casts it back.
wait_queue_head *erase_waitq(erase_info *instr) { return reinterpret_cast<wait_queue_head *>(instr->priv); }
void mtdchar_erase_callback(erase_info *instr) { wake_up(erase_waitq(instr)); }

// Turns the callback-driven erase into a blocking call. The wait queue lives on this stack and the
// request is freed at the end, so the function must not return while an accepted erase is still
// running.
int do_erase(mtd_info *mtd, u64 start, u64 length) {
  auto *erase = static_cast<erase_info *>(kzalloc(sizeof(erase_info), GFP_KERNEL));
  if (!erase)
    return -ENOMEM;
  wait_queue_head waitq;
  init_waitqueue_head(&waitq);
  erase->mtd = mtd;
  erase->addr = start;
  erase->len = length;
  erase->callback = mtdchar_erase_callback;
  erase->priv = reinterpret_cast<unsigned long>(&waitq);
  int ret = mtd_erase(mtd, erase);
  // Only an accepted request is waited for. The wait tests erase->state, so an erase that finished
  // before wait_event is reached does not sleep, and a request that was accepted but then failed
  // becomes -EIO.
  if (!ret) {
    wait_event(waitq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
    ret = erase->state == MTD_ERASE_FAILED ? -EIO : 0;
  }
  kfree(erase);
  return ret;
}

// Reads OOB bytes for MEMREADOOB and MEMREADOOB64. The low bits of start choose the offset inside
// the OOB area and the rest choose the page. The number of bytes read goes to retp, the data to
// ptr.
int mtdchar_readoob(file *f, mtd_info *mtd, u64 start, u32 length, void __user *ptr, u32 __user *retp) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  // Bounds the kernel buffer allocated below, because length comes straight from user space.
  if (length > 4096)
    return -EINVAL;
  if (!access_ok(ptr, length))
    return -EFAULT;
  mtd_oob_ops ops = {};
  ops.ooblen = length;
  // The mask needs a writesize that is a power of two. With 2048-byte pages a start of 0x1810
  // gives an OOB offset of 0x10, and the page address is later rounded down to 0x1800.
  ops.ooboffs = static_cast<u32>(start & (mtd->writesize - 1));
  ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
  // With a non-zero offset the request has to end inside one page's OOB area: at 64 OOB bytes and
  // offset 16, at most 48 bytes. From offset 0 a longer request passes this test.
  if (ops.ooboffs && ops.ooblen > mtd->oobsize - ops.ooboffs)
    return -EINVAL;
  // A zero length still allocates one byte, so that the pointer is a real buffer and a null result
  // can only mean no memory.
  ops.oobbuf = static_cast<u8 *>(kmalloc(length ? length : 1, GFP_KERNEL));
  if (!ops.oobbuf)
    return -ENOMEM;
  start &= ~static_cast<u64>(mtd->writesize - 1);
  int ret = mtd_read_oob(mtd, static_cast<s64>(start), &ops);
  // The count is copied out even when the read failed, so the caller can see how far it got. The
  // u32 copy matches the width of the user field.
  u32 done = static_cast<u32>(ops.oobretlen);
  if (copy_to_user(retp, &done, sizeof(done)))
    ret = -EFAULT;
  else if (done && copy_to_user(ptr, ops.oobbuf, done))
    ret = -EFAULT;
  kfree(ops.oobbuf);
  // ECC reports are dropped, as the bytes were delivered. This comes last, after a failed copy may
  // have replaced ret with -EFAULT, which has to survive.
  if (ret == -EUCLEAN || ret == -EBADMSG)
    ret = 0;
  return ret;
}

// The write counterpart of mtdchar_readoob, with the same split of start into page and OOB offset.
// The data is copied in before the device call, and retp receives the count of OOB bytes written
// even if the write failed.
int mtdchar_writeoob(file *f, mtd_info *mtd, u64 start, u32 length, const void __user *ptr, u32 __user *retp) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  if (length > 4096)
    return -EINVAL;
  if (!mtd->_write_oob)
    return -EOPNOTSUPP;
  if (!access_ok(ptr, length))
    return -EFAULT;
  mtd_oob_ops ops = {};
  ops.ooblen = length;
  ops.ooboffs = static_cast<u32>(start & (mtd->writesize - 1));
  ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
  if (ops.ooboffs && ops.ooblen > mtd->oobsize - ops.ooboffs)
    return -EINVAL;
  ops.oobbuf = static_cast<u8 *>(memdup_user(ptr, length));
  // memdup_user reports failure as an error pointer, not as null, and such a pointer must not be
  // passed to kfree.
  if (IS_ERR(ops.oobbuf))
    return PTR_ERR<int>(ops.oobbuf);
  start &= ~static_cast<u64>(mtd->writesize - 1);
  int ret = mtd_write_oob(mtd, static_cast<s64>(start), &ops);
  u32 done = static_cast<u32>(ops.oobretlen);
  if (copy_to_user(retp, &done, sizeof(done)))
    ret = -EFAULT;
  kfree(ops.oobbuf);
  return ret;
}

// Switches a file into an OTP mode if the device supports it. Both callers set the mode to normal
// beforehand, which is why the normal case only returns 0 and a refused switch leaves the file in
// normal mode. Raw mode is -EINVAL here; MTDFILEMODE handles it itself.
int otp_select_filemode(mtd_file_info *mfi, int mode) {
  mtd_info *mtd = mfi->mtd;
  size_t retlen;
  switch (mode) {
    case MTD_FILE_MODE_OTP_FACTORY:
      // A zero-length read used as a probe. Only -EOPNOTSUPP counts as a missing OTP area; any
      // other result, errors included, means the operation exists.
      if (mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
        return -EOPNOTSUPP;
      mfi->mode = MTD_FILE_MODE_OTP_FACTORY;
      return 0;
    case MTD_FILE_MODE_OTP_USER:
      if (mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
        return -EOPNOTSUPP;
      mfi->mode = MTD_FILE_MODE_OTP_USER;
      return 0;
    case MTD_FILE_MODE_NORMAL:
      return 0;
    default:
      return -EINVAL;
  }
}

// The ECC byte positions of the OOB layout in section order, at most max:
// their number, or a layout error other than the end of the sections. With
// whole, every section is looked at and one that does not fit is -EINVAL
// (a full list followed by another section included); without, the list is
// cut at max.
int ecc_positions(mtd_info *mtd, u32 *pos, u32 max, bool whole) {
  // With max 32, sections of 24 and 9 bytes fail under whole, because 9 exceeds the 8 places left.
  // Without whole the second section contributes its first 8 positions and the function returns
  // 32.
  u32 n = 0;
  for (int section = 0;; section++) {
    mtd_oob_region r;
    int ret = mtd_ooblayout_ecc(mtd, section, &r);
    if (ret)
      return ret == -ERANGE ? static_cast<int>(n) : ret;
    // n never exceeds max, so the subtraction cannot wrap.
    if (whole && r.length > max - n)
      return -EINVAL;
    for (u32 i = 0; i < r.length && n < max; i++)
      pos[n++] = r.offset + i;
    if (!whole && n == max)
      return static_cast<int>(n);
  }
}

// Up to eight free sections into (offset, length) pairs: the first layout
// error other than the end of the sections, else 0. *avail sums the lengths.
int free_sections(mtd_info *mtd, u32 (*out)[2], u32 *avail) {
  // Entries beyond the last section are not touched, and *avail is added to rather than set, so
  // callers pass zeroed memory. On an error the sections already stored remain.
  for (int section = 0; section < 8; section++) {
    mtd_oob_region r;
    int ret = mtd_ooblayout_free(mtd, section, &r);
    if (ret)
      return ret == -ERANGE ? 0 : ret;
    out[section][0] = r.offset;
    out[section][1] = r.length;
    if (avail)
      *avail += r.length;
  }
  return 0;
}

// The size copied follows from the type of the target, so the variable a case declares must match
// the layout user space uses for that command.
template <typename T>
int copy_in(T *k, unsigned long arg) {
  return copy_from_user(k, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}
template <typename T>
int copy_out(unsigned long arg, const T &k) {
  return copy_to_user(reinterpret_cast<void __user *>(arg), &k, sizeof(T)) ? -EFAULT : 0;
}

// Adds or deletes partitions for an administrator. The argument is a small header whose data field
// is itself a user pointer to the partition record, so two copies are needed.
int mtdchar_blkpg_ioctl(mtd_info *mtd, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  blkpg_ioctl_arg a;
  if (copy_in(&a, arg))
    return -EFAULT;
  blkpg_partition p;
  if (copy_from_user(&p, reinterpret_cast<const void __user *>(static_cast<unsigned long>(a.data)), sizeof(p)))
    return -EFAULT;
  switch (a.op) {
    // Op 1 adds a partition, and only to a device that is not itself a partition. The name is
    // terminated by force, because user space may have filled all 64 bytes.
    case 1:
      if (mtd_is_partition(mtd))
        return -EINVAL;
      p.devname[63] = '\0';
      return mtd_add_partition(mtd, p.devname, p.start, p.length);
    // Op 2 deletes by the number in the record, and a negative number is refused before it reaches
    // the partition code.
    case 2:
      if (p.pno < 0)
        return -EINVAL;
      return mtd_del_partition(mtd, p.pno);
    default:
      return -EINVAL;
  }
}

// The OTP regions of the file's OTP mode into a 4096-byte buffer: the
// bytes filled, or an error (-EINVAL outside the OTP modes).
long otp_regions(mtd_file_info *mfi, otp_info **bufp) {
  // Outside the OTP modes it is not known which of the two areas is meant. On success the caller
  // owns the buffer in *bufp and must free it; on error nothing is left allocated and *bufp is
  // unchanged.
  if (mfi->mode != MTD_FILE_MODE_OTP_FACTORY && mfi->mode != MTD_FILE_MODE_OTP_USER)
    return -EINVAL;
  auto *buf = static_cast<otp_info *>(kmalloc(4096, GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  size_t retlen = 0;
  int ret = mfi->mode == MTD_FILE_MODE_OTP_FACTORY ? mtd_get_fact_prot_info(mfi->mtd, 4096, &retlen, buf)
                                                    : mtd_get_user_prot_info(mfi->mtd, 4096, &retlen, buf);
  if (ret) {
    kfree(buf);
    return ret;
  }
  *bufp = buf;
  return static_cast<long>(retlen);
}

// Runs with mtd_mutex held by mtdchar_unlocked_ioctl. It first checks the argument range, then the
// right to use the command, and only then carries it out.
int mtdchar_ioctl(file *f, unsigned cmd, unsigned long arg) {
  auto *mfi = static_cast<mtd_file_info *>(f->private_data);
  mtd_info *mtd = mfi->mtd;
  // Undoes ioctl_number: 13 bits of size and 3 of direction. Commands built with IOC_NONE skip the
  // range check; for MTDFILEMODE arg is the mode value and not an address.
  unsigned dir = cmd >> 29, size = (cmd >> 16) & 0x1fff;
  if ((dir & (IOC_R | IOC_W)) && !access_ok(reinterpret_cast<void __user *>(arg), size))
    return -EFAULT;

  // Commands that change the flash or its protection need a write open;
  // MEMSETBADBLOCK, MEMLOCK and MEMUNLOCK are among them.
  switch (cmd) {
    case MEMERASE:
    case MEMERASE64:
    case MEMWRITEOOB:
    case MEMWRITEOOB64:
    case MEMWRITE:
    case MEMSETBADBLOCK:
    case MEMLOCK:
    case MEMUNLOCK:
      if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;
      break;
    case MEMGETINFO:
    case MEMREADOOB:
    case MEMGETREGIONCOUNT:
    case MEMGETREGIONINFO:
    case MEMGETBADBLOCK:
    case MEMGETOOBSEL:
    case OTPSELECT:
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO:
    case OTPLOCK:
    case ECCGETLAYOUT:
    case ECCGETSTATS:
    case MTDFILEMODE:
    case MEMREADOOB64:
    case MEMISLOCKED:
    case BLKPG:
    case BLKRRPART:
      break;
    // A new command has to be listed in this switch as well as handled in the next one, or it ends
    // here with -ENOTTY.
    default:
      return -ENOTTY;
  }

  switch (cmd) {
    case MEMGETINFO: {
      mtd_info_user info = {};
      info.type = mtd->type;
      info.flags = mtd->flags;
      // The user field has 32 bits, so only the low half of the 64-bit device size is reported.
      info.size = static_cast<u32>(mtd->size);
      info.erasesize = mtd->erasesize;
      info.writesize = mtd->writesize;
      info.oobsize = mtd->oobsize;
      return copy_out(arg, info);
    }
    case MEMGETREGIONCOUNT:
      return copy_out(arg, mtd->numeraseregions);
    case MEMGETREGIONINFO: {
      region_info_user ur;
      if (copy_in(&ur, arg))
        return -EFAULT;
      // The index comes from user space and selects an element of eraseregions. A device with
      // uniform blocks has a count of 0, so every index is refused.
      if (ur.regionindex >= static_cast<u32>(mtd->numeraseregions))
        return -EINVAL;
      const mtd_erase_region_info &kr = mtd->eraseregions[ur.regionindex];
      ur.offset = static_cast<u32>(kr.offset);
      ur.erasesize = kr.erasesize;
      ur.numblocks = kr.numblocks;
      return copy_out(arg, ur);
    }
    case MEMERASE: {
      erase_info_user e;
      if (copy_in(&e, arg))
        return -EFAULT;
      return do_erase(mtd, e.start, e.length);
    }
    case MEMERASE64: {
      erase_info_user64 e;
      if (copy_in(&e, arg))
        return -EFAULT;
      return do_erase(mtd, e.start, e.length);
    }
    case MEMWRITEOOB: {
      mtd_oob_buf b;
      if (copy_in(&b, arg))
        return -EFAULT;
      return mtdchar_writeoob(f, mtd, b.start, b.length, reinterpret_cast<const void __user *>(b.ptr),
                              reinterpret_cast<u32 __user *>(arg + offsetof(mtd_oob_buf, length)));
    }
    case MEMREADOOB: {
      mtd_oob_buf b;
      if (copy_in(&b, arg))
        return -EFAULT;
      // The 32-bit read returns its byte count over the start field, while the 32-bit write and
      // both 64-bit commands return it over length. User programs depend on this difference.
      return mtdchar_readoob(f, mtd, b.start, b.length, reinterpret_cast<void __user *>(b.ptr),
                             reinterpret_cast<u32 __user *>(arg + offsetof(mtd_oob_buf, start)));
    }
    case MEMWRITEOOB64: {
      mtd_oob_buf64 b;
      if (copy_in(&b, arg))
        return -EFAULT;
      return mtdchar_writeoob(f, mtd, b.start, b.length,
                              reinterpret_cast<const void __user *>(static_cast<uintptr_t>(b.usr_ptr)),
                              reinterpret_cast<u32 __user *>(arg + offsetof(mtd_oob_buf64, length)));
    }
    case MEMREADOOB64: {
      mtd_oob_buf64 b;
      if (copy_in(&b, arg))
        return -EFAULT;
      return mtdchar_readoob(f, mtd, b.start, b.length,
                             reinterpret_cast<void __user *>(static_cast<uintptr_t>(b.usr_ptr)),
                             reinterpret_cast<u32 __user *>(arg + offsetof(mtd_oob_buf64, length)));
    }
    case MEMWRITE: {
      mtd_write_req req;
      if (copy_in(&req, arg))
        return -EFAULT;
      auto *usr_data = reinterpret_cast<const void __user *>(static_cast<uintptr_t>(req.usr_data));
      auto *usr_oob = reinterpret_cast<const void __user *>(static_cast<uintptr_t>(req.usr_oob));
      if (!access_ok(usr_data, static_cast<unsigned long>(req.len)) ||
          !access_ok(usr_oob, static_cast<unsigned long>(req.ooblen)))
        return -EFAULT;
      if (!mtd->_write_oob)
        return -EOPNOTSUPP;
      mtd_oob_ops ops = {};
      ops.mode = req.mode;
      ops.len = static_cast<size_t>(req.len);
      ops.ooblen = static_cast<size_t>(req.ooblen);
      // A zero user pointer means that part is absent, and the buffer stays null from the
      // initialiser. That allows writes of data only or OOB only, and kfree accepts the null
      // pointer afterwards.
      if (req.usr_data) {
        ops.datbuf = static_cast<u8 *>(memdup_user(usr_data, ops.len));
        if (IS_ERR(ops.datbuf))
          return PTR_ERR<int>(ops.datbuf);
      }
      if (req.usr_oob) {
        ops.oobbuf = static_cast<u8 *>(memdup_user(usr_oob, ops.ooblen));
        if (IS_ERR(ops.oobbuf)) {
          kfree(ops.datbuf);
          return PTR_ERR<int>(ops.oobbuf);
        }
      }
      int ret = mtd_write_oob(mtd, static_cast<s64>(req.start), &ops);
      kfree(ops.datbuf);
      kfree(ops.oobbuf);
      return ret;
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED: {
      erase_info_user e;
      if (copy_in(&e, arg))
        return -EFAULT;
      if (cmd == MEMLOCK)
        return mtd_lock(mtd, e.start, e.length);
      if (cmd == MEMUNLOCK)
        return mtd_unlock(mtd, e.start, e.length);
      // The answer is the return value of the ioctl itself; nothing is written back to the user
      // structure. MEMGETBADBLOCK replies in the same way.
      return mtd_is_locked(mtd, e.start, e.length);
    }
    case ECCGETSTATS:
      return copy_out(arg, mtd->ecc_stats);
    case MEMGETOOBSEL: {
      if (!mtd->ooblayout)
        return -EOPNOTSUPP;
      nand_oobinfo oi = {};
      // The legacy record has room for 32 positions, so a larger layout is refused instead of
      // being reported in part. ECCGETLAYOUT has 64 places and cuts the list.
      int n = ecc_positions(mtd, oi.eccpos, 32, true);
      if (n < 0)
        return n;
      oi.eccbytes = static_cast<u32>(n);
      int ret = free_sections(mtd, oi.oobfree, nullptr);
      if (ret)
        return ret;
      oi.useecc = 2;  // automatic placement
      return copy_out(arg, oi);
    }
    case ECCGETLAYOUT: {
      if (!mtd->ooblayout)
        return -EOPNOTSUPP;
      // Taken from the heap to keep 328 bytes off the kernel stack, and zeroed because oobavail is
      // summed up from 0 and unfilled entries must read as zero.
      auto *ul = static_cast<nand_ecclayout_user *>(kzalloc(sizeof(nand_ecclayout_user), GFP_KERNEL));
      if (!ul)
        return -ENOMEM;
      // A layout error ends the filling; what was filled is still reported.
      int n = ecc_positions(mtd, ul->eccpos, 64, false);
      if (n >= 0) {
        ul->eccbytes = static_cast<u32>(n);
        (void)free_sections(mtd, reinterpret_cast<u32(*)[2]>(ul->oobfree), &ul->oobavail);
      }
      int ret = copy_out(arg, *ul);
      kfree(ul);
      return ret;
    }
    case OTPSELECT: {
      int mode;
      if (copy_in(&mode, arg))
        return -EFAULT;
      // The mode is reset first, so a failed selection leaves the file in normal mode. The
      // position returns to 0 because offsets in the OTP area and in the main area are unrelated.
      mfi->mode = MTD_FILE_MODE_NORMAL;
      int ret = otp_select_filemode(mfi, mode);
      f->f_pos = 0;
      return ret;
    }
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO: {
      otp_info *buf = nullptr;
      long bytes = otp_regions(mfi, &buf);
      if (bytes < 0)
        return static_cast<int>(bytes);
      int ret;
      // The count lets a program size its buffer before asking for the records. OTPGETREGIONINFO
      // copies every region found, so the user buffer must have room for all of them, not just
      // one.
      if (cmd == OTPGETREGIONCOUNT)
        ret = copy_out(arg, static_cast<int>(bytes / sizeof(otp_info)));
      else
        ret = copy_to_user(reinterpret_cast<void __user *>(arg), buf, static_cast<size_t>(bytes)) ? -EFAULT : 0;
      kfree(buf);
      return ret;
    }
    case OTPLOCK: {
      otp_info oinfo;
      if (copy_in(&oinfo, arg))
        return -EFAULT;
      // Only regions of the user OTP area can be locked, so the file must have been switched to
      // that mode first.
      if (mfi->mode != MTD_FILE_MODE_OTP_USER)
        return -EINVAL;
      return mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length);
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
      s64 offs;
      if (copy_in(&offs, arg))
        return -EFAULT;
      return cmd == MEMGETBADBLOCK ? mtd_block_isbad(mtd, offs) : mtd_block_markbad(mtd, offs);
    }
    case MTDFILEMODE: {
      mfi->mode = MTD_FILE_MODE_NORMAL;
      int ret = 0;
      switch (static_cast<int>(arg)) {
        case MTD_FILE_MODE_OTP_FACTORY:
        case MTD_FILE_MODE_OTP_USER:
          ret = otp_select_filemode(mfi, static_cast<int>(arg));
          break;
        case MTD_FILE_MODE_RAW:
          // Raw mode moves data through the OOB calls in both directions, as mtdchar_read and
          // mtdchar_write show, so both hooks have to exist.
          if (!mtd->_read_oob || !mtd->_write_oob)
            return -EOPNOTSUPP;
          mfi->mode = MTD_FILE_MODE_RAW;
          break;
        case MTD_FILE_MODE_NORMAL:
          break;
        default:
          ret = -EINVAL;
      }
      f->f_pos = 0;
      return ret;
    }
    case BLKPG:
      return mtdchar_blkpg_ioctl(mtd, arg);
    case BLKRRPART:
      return 0;
  }
  return -ENOTTY;
}

// The entry point for all ioctls. Taking the mutex here lets the many returns inside mtdchar_ioctl
// stay free of unlocking.
long mtdchar_unlocked_ioctl(file *f, unsigned cmd, unsigned long arg) {
  mutex_lock(&mtd_mutex);
  int ret = mtdchar_ioctl(f, cmd, arg);
  mutex_unlock(&mtd_mutex);
  return ret;
}

const file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

}  // namespace

__init int init_mtdchar() {
  // Claims the whole minor range at once, so devices that appear later need no registration here;
  // mtdchar_open looks each one up by its minor. The major is fixed, and cleanup_mtdchar must name
  // the same major, range and name.
  int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1 << MINORBITS, "mtd", &mtd_fops);
  if (ret < 0) {
    pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
    return ret;
  }
  return 0;
}

void cleanup_mtdchar() { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1 << MINORBITS, "mtd"); }

}  // namespace zavik
