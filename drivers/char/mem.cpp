// Character major 1: the bit bucket, the zero and full devices, raw I/O-port
// access, the random devices and the kernel-log device. Opening a node gives
// the file the operations of the entry for its minor; each entry has a
// device in the class "mem" so that user space learns of its node.
#include <asm/io.h>
#include <zavik/capability.h>
#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/shmem_fs.h>
#include <zavik/splice.h>
#include <zavik/syslog.h>
#include <zavik/tty.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

namespace {

constexpr unsigned MEM_MAJOR = 1;
// The upper bound on the work done between two checks for signals and rescheduling in
// read_iter_zero.
constexpr size_t ZERO_CHUNK = 4096;
// The number of ports; valid file positions run from 0 to 0xffff.
constexpr unsigned long PORT_SPACE = 0x10000;

// ---- null -------------------------------------------------------------------

ssize_t read_null(file *, char __user *, size_t, loff_t *) { return 0; }
// Reports the whole count as written without looking at the buffer, so even an invalid pointer is
// accepted.
ssize_t write_null(file *, const char __user *, size_t count, loff_t *) { return static_cast<ssize_t>(count); }
ssize_t read_iter_null(file_io_control *, iov_iter *) { return 0; }

ssize_t write_iter_null(file_io_control *, iov_iter *from) {
  size_t count = iov_iter_count(from);
  // The iterator must be moved on as well, so that its state agrees with the count returned.
  iov_iter_advance(from, count);
  return static_cast<ssize_t>(count);
}

// Every position is 0: the devices have no size.
loff_t null_lseek(file *f, loff_t, int) { return f->f_pos = 0; }

// ---- zero and full ----------------------------------------------------------

ssize_t read_iter_zero(file_io_control *, iov_iter *iter) {
  size_t written = 0;
  while (iov_iter_count(iter)) {
    // A read of 10000 bytes runs as steps of 4096, 4096 and 1808.
    size_t chunk = min(iov_iter_count(iter), ZERO_CHUNK);
    size_t n = iov_iter_zero(chunk, iter);
    written += n;
    // A short step means the user's memory could not be written. Bytes already delivered take
    // precedence over the error, so -EFAULT appears only when nothing was written.
    if (n < chunk)
      return written ? static_cast<ssize_t>(written) : -EFAULT;
    if (signal_pending(current))
      return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
    cond_resched();
  }
  return static_cast<ssize_t>(written);
}

// A shared mapping is an anonymous shared-memory object; a private one needs
// nothing more than anonymous zero pages.
int mmap_zero(file *, vm_area_struct *vma) {
  if (vma->vm_flags & VM_SHARED)
    return shmem_zero_setup(vma);
  vma->vm_ops = nullptr;
  return 0;
}

unsigned long get_unmapped_area_zero(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  // A shared mapping is placed as anonymous shared memory, without the file.
  if (flags & MAP_SHARED)
    return current->mm->get_unmapped_area(nullptr, addr, len, 0, flags);
  return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}

// Every write fails as if the disk were full, whatever its size, while reads return zeros through
// read_iter_zero.
ssize_t write_full(file *, const char __user *, size_t, loff_t *) { return -ENOSPC; }

// ---- port -------------------------------------------------------------------

void __iomem *port_addr(unsigned long port) { return reinterpret_cast<void __iomem *>(mips_io_port_base + port); }

// The capability check happens at open, not on each access: a descriptor opened with the right
// keeps working when passed on.
int open_port(inode *, file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The file position is the port number, and each byte is one 8-bit access. The loop stops at the
// end of the port space: position 0xfffe with count 4 returns 2 bytes, and a read beyond the end
// returns 0.
ssize_t read_port(file *, char __user *buf, size_t count, loff_t *ppos) {
  unsigned long i = static_cast<unsigned long>(*ppos);
  char __user *tmp = buf;
  if (!access_ok(buf, count))
    return -EFAULT;
  while (count-- > 0 && i < PORT_SPACE) {
    char c = static_cast<char>(ioread8(port_addr(i)));
    if (copy_to_user(tmp, &c, 1))
      return -EFAULT;
    i++;
    tmp++;
  }
  *ppos = static_cast<loff_t>(i);
  return tmp - buf;
}

ssize_t write_port(file *, const char __user *buf, size_t count, loff_t *ppos) {
  unsigned long i = static_cast<unsigned long>(*ppos);
  const char __user *tmp = buf;
  if (!access_ok(buf, count))
    return -EFAULT;
  while (count-- > 0 && i < PORT_SPACE) {
    char c;
    if (copy_from_user(&c, tmp, 1)) {
      // A fault after some bytes have gone out ends the write with a short count: if the fourth
      // byte can't be read, 3 is returned and the position moves by 3. Only a fault on the first
      // byte gives -EFAULT.
      if (tmp > buf)
        break;
      return -EFAULT;
    }
    iowrite8(static_cast<u8>(c), port_addr(i));
    i++;
    tmp++;
  }
  *ppos = static_cast<loff_t>(i);
  return tmp - buf;
}

loff_t memory_lseek(file *f, loff_t offset, int orig) {
  inode *ino = file_inode(f);
  loff_t ret;
  // Held because a relative seek reads f_pos and then writes it back; two seeks at once could
  // otherwise lose one of the moves.
  inode_lock(ino);
  switch (orig) {
    case SEEK_CUR:
      offset += f->f_pos;
      [[fallthrough]];
    case SEEK_SET:
      // A position that would read as an error number is refused.
      if (IS_ERR_VALUE(static_cast<uintptr_t>(static_cast<unsigned long long>(offset)))) {
        ret = -EOVERFLOW;
        break;
      }
      f->f_pos = offset;
      ret = f->f_pos;
      break;
    // SEEK_END lands here too and is refused.
    default:
      ret = -EINVAL;
  }
  inode_unlock(ino);
  return ret;
}

const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
};

const file_operations zero_fops = {
    .llseek = null_lseek,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
    .get_unmapped_area = get_unmapped_area_zero,
};

const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

const file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

struct memdev {
  const char *name;
  // Permissions for the device node; 0 means that mem_devnode leaves the mode alone, as for
  // "port".
  umode_t mode;
  const file_operations *fops;
  // Extra bits that memory_open adds to the file's f_mode.
  u32 fmode;
};

// Indexed by minor; an empty slot has no name and no operations.
const memdev devlist[] = {
    {},
    {},
    {},
    {"null", 0666, &null_fops, 0},
    {"port", 0, &port_fops, 0},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, 0},
    {"urandom", 0666, &urandom_fops, 0},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};

// Runs once per open and swaps in the operations for the minor, so later calls on the file bypass
// memory_fops. Minor 3 gets null_fops; minor 6 is an empty slot and minor 12 is past the table, so
// both give -ENXIO.
int memory_open(inode *ino, file *filp) {
  unsigned minor = MINOR(ino->i_rdev);
  if (minor >= ARRAY_SIZE(devlist))
    return -ENXIO;
  const memdev *dev = &devlist[minor];
  if (!dev->fops)
    return -ENXIO;
  filp->f_op = dev->fops;
  filp->f_mode |= dev->fmode;
  // The entry's own open would not run otherwise, as the file was opened through memory_fops. For
  // "port" this is where the capability check takes place.
  if (dev->fops->open)
    return dev->fops->open(ino, filp);
  return 0;
}

const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

// Supplies the node's mode through the pointer, which may be NULL. The NULL result means that no
// special node name is given.
char *mem_devnode(device *dev, umode_t *mode) {
  if (mode && devlist[MINOR(dev->devt)].mode)
    *mode = devlist[MINOR(dev->devt)].mode;
  return nullptr;
}

class_ *mem_class;

__init int chr_dev_init() {
  if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
    printk("unable to get major %d for memory devs\n", MEM_MAJOR);

  mem_class = class_create(nullptr, "mem");
  if (IS_ERR(mem_class))
    return PTR_ERR<int>(mem_class);
  // Set before the devices are created, so that their nodes already get the modes from the table.
  mem_class->devnode = mem_devnode;
  for (unsigned minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
    if (!devlist[minor].name)
      continue;
    (void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
  }
  return tty_init();
}
fs_initcall(chr_dev_init);

}  // namespace

}  // namespace zavik
