// /proc/bus/pci: the "devices" listing and one file per function giving its
// configuration space, with an ioctl and mmap of its memory BARs.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mm_struct.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>
#include "pci.h"

namespace zavik {

// Publishes PCI devices under /proc/bus/pci through two sets of file operations. A device's own
// file finds its pci_dev through PDE_DATA and turns reads and writes into configuration space
// accesses, while the ioctl setting lives in a pci_filp_private allocated per open, which mmap
// then consults. The devices listing is a seq_file walk that carries one referenced pci_dev from
// step to step. The top directory has to exist before a device can be attached, because attaching
// is refused without it.
int pci_proc_initialized;

namespace {

proc_dir_entry *proc_bus_pci_dir;

constexpr unsigned PCIIOC_BASE = 0x50434900;
constexpr unsigned PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00;
constexpr unsigned PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01;
constexpr unsigned PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02;

// Lives from open to release of one file, so an ioctl by one opener does not change what another
// opener's mmap does.
struct pci_filp_private {
  pci_mmap_state mmap_state;
  int write_combine;
};

pci_dev *file_pci_dev(file *f) { return static_cast<pci_dev *>(PDE_DATA(file_inode(f))); }

loff_t proc_bus_pci_lseek(file *f, loff_t off, int whence) {
  return fixed_size_llseek(f, off, whence, file_pci_dev(f)->cfg_size);
}

// Bounces through a kernel buffer in steps of at most 256 bytes.
ssize_t proc_bus_pci_rw(file *f, char __user *ubuf, const char __user *cubuf, size_t nbytes, loff_t *ppos,
                        unsigned size, bool write) {
  pci_dev *dev = file_pci_dev(f);
  loff_t pos = *ppos;
  // At or past the limit both directions return 0, which a reader sees as end of file.
  if (pos < 0 || pos >= size)
    return 0;
  // The request is cut to what is left: with size 256 and pos 250, a request for 100 bytes becomes
  // 6.
  if (nbytes > static_cast<size_t>(size - pos))
    nbytes = static_cast<size_t>(size - pos);
  if (write ? !access_ok(cubuf, nbytes) : !access_ok(ubuf, nbytes))
    return -EINVAL;
  u8 kbuf[256];
  size_t done = 0;
  while (done < nbytes) {
    // A 600-byte transfer runs as chunks of 256, 256 and 88 bytes.
    size_t chunk = min(nbytes - done, sizeof(kbuf));
    if (write && copy_from_user(kbuf, cubuf + done, chunk))
      return done ? static_cast<ssize_t>(done) : -EFAULT;
    pci_config_access(dev, kbuf, pos + static_cast<loff_t>(done), chunk, size, write);
    if (!write && copy_to_user(ubuf + done, kbuf, chunk))
      return done ? static_cast<ssize_t>(done) : -EFAULT;
    done += chunk;
  }
  *ppos = pos + static_cast<loff_t>(done);
  return static_cast<ssize_t>(done);
}

ssize_t proc_bus_pci_read(file *f, char __user *buf, size_t nbytes, loff_t *ppos) {
  pci_dev *dev = file_pci_dev(f);
  // The readable size depends on whether the caller has CAP_SYS_ADMIN, so it is worked out again
  // at each read.
  return proc_bus_pci_rw(f, buf, nullptr, nbytes, ppos, pci_config_readable_size(dev, capable(CAP_SYS_ADMIN)), false);
}

ssize_t proc_bus_pci_write(file *f, const char __user *buf, size_t nbytes, loff_t *ppos) {
  pci_dev *dev = file_pci_dev(f);
  ssize_t ret = proc_bus_pci_rw(f, nullptr, buf, nbytes, ppos, static_cast<unsigned>(dev->cfg_size), true);
  i_size_write(file_inode(f), dev->cfg_size);
  return ret;
}

long proc_bus_pci_ioctl(file *f, unsigned cmd, unsigned long) {
  pci_dev *dev = file_pci_dev(f);
  auto *fpriv = static_cast<pci_filp_private *>(f->private_data);
  switch (cmd) {
    case PCIIOC_CONTROLLER:
      // The domain number is handed back as the ioctl's return value, not through the argument.
      return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_MEM:
      fpriv->mmap_state = pci_mmap_mem;
      return 0;
    case PCIIOC_MMAP_IS_IO:  // port space cannot be mapped here
    default:
      return -EINVAL;
  }
}

int proc_bus_pci_mmap(file *f, vm_area_struct *vma) {
  pci_dev *dev = file_pci_dev(f);
  auto *fpriv = static_cast<pci_filp_private *>(f->private_data);
  if (!capable(CAP_SYS_RAWIO))
    return -EPERM;
  // Open starts in the I/O state, so mmap fails here until PCIIOC_MMAP_IS_MEM has been issued on
  // the same open file.
  if (fpriv->mmap_state == pci_mmap_io)
    return -EINVAL;
  int i;
  // Takes the first memory resource that the requested range fits. The bound stops before the ROM,
  // so the ROM cannot be mapped through this file.
  for (i = 0; i < PCI_ROM_RESOURCE; i++) {
    if ((dev->resource[i].flags & IORESOURCE_MEM) && pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
      break;
  }
  if (i >= PCI_ROM_RESOURCE)
    return -ENODEV;
  int ret = pci_mmap_page_range(dev, i, vma, fpriv->mmap_state, 0);
  return ret < 0 ? ret : 0;
}

int proc_bus_pci_open(inode *, file *f) {
  auto *fpriv = static_cast<pci_filp_private *>(kzalloc(sizeof(pci_filp_private), GFP_KERNEL));
  if (!fpriv)
    return -ENOMEM;
  fpriv->mmap_state = pci_mmap_io;
  f->private_data = fpriv;
  return 0;
}

int proc_bus_pci_release(inode *, file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

const file_operations proc_bus_pci_operations = {
    .llseek = proc_bus_pci_lseek,
    .read = proc_bus_pci_read,
    .write = proc_bus_pci_write,
    .unlocked_ioctl = proc_bus_pci_ioctl,
    .mmap = proc_bus_pci_mmap,
    .open = proc_bus_pci_open,
    .release = proc_bus_pci_release,
};

// ---- "devices" -------------------------------------------------------------------

void *pci_seq_start(seq_file *, loff_t *pos) {
  // Restarts from the first device and skips *pos of them, so position 2 yields the third. Running
  // out leaves dev null, which ends the listing.
  pci_dev *dev = nullptr;
  for (loff_t n = *pos; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr;) {
    if (!n--)
      break;
  }
  return dev;
}

void *pci_seq_next(seq_file *, void *v, loff_t *pos) {
  (*pos)++;
  // pci_get_device drops the reference on the device passed in and takes one on its successor, so
  // the walk holds a single reference at a time.
  return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev *>(v));
}

void pci_seq_stop(seq_file *, void *v) {
  // A walk stopped early still holds its current device; one that reached the end has null and
  // nothing to release.
  if (v)
    pci_dev_put(static_cast<pci_dev *>(v));
}

int show_device(seq_file *m, void *v) {
  const pci_dev *dev = static_cast<const pci_dev *>(v);
  seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
  for (int i = 0; i < 7; i++) {
    resource_size_t start, end;
    pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
    // The low four flag bits are merged into the printed address, the way a BAR register carries
    // its type bits.
    seq_printf(m, "\t%16llx", static_cast<unsigned long long>(start | (dev->resource[i].flags & 0xf)));
  }
  for (int i = 0; i < 7; i++) {
    resource_size_t start, end;
    pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
    // The end is inclusive, hence the + 1: 0xf0000000 to 0xf0003fff prints 4000. The emptiness
    // test uses the raw resource, not the converted addresses.
    unsigned long long len = dev->resource[i].start < dev->resource[i].end ? end - start + 1 : 0;
    seq_printf(m, "\t%16llx", len);
  }
  seq_putc(m, '\t');
  if (pci_driver *drv = pci_dev_driver(dev))
    seq_puts(m, drv->name);
  seq_putc(m, '\n');
  return 0;
}

// These initialisers are positional, so they must stay in the order start, stop, next, show.
const seq_operations proc_bus_pci_devices_op = {pci_seq_start, pci_seq_stop, pci_seq_next, show_device};

int proc_bus_pci_devices_open(inode *, file *f) { return seq_open(f, &proc_bus_pci_devices_op); }

const file_operations proc_bus_pci_dev_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_bus_pci_devices_open,
    .release = seq_release,
};

}  // namespace

int pci_proc_attach_device(pci_dev *dev) {
  pci_bus *bus = dev->bus;
  // Devices that arrive before pci_proc_init has made the directory are turned away here and
  // picked up by its loop.
  if (!proc_bus_pci_dir)
    return -EACCES;
  // The bus directory is made when the first device on that bus is attached, then reused. Bus 3
  // becomes "03", or "0000:03" where the domain is shown.
  if (!bus->procdir) {
    char name[16];
    if (pci_proc_domain(bus))
      scnprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
    else
      scnprintf(name, sizeof(name), "%02x", bus->number);
    bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
    if (!bus->procdir)
      return -ENOMEM;
  }
  char name[16];
  // devfn 0xfa is slot 0x1f, function 2, and gives the name "1f.2".
  scnprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
  proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->procdir, &proc_bus_pci_operations, dev);
  if (!e)
    return -ENOMEM;
  proc_set_size(e, dev->cfg_size);
  dev->proc_entry = e;
  return 0;
}

int pci_proc_detach_device(pci_dev *dev) {
  proc_remove(dev->proc_entry);
  dev->proc_entry = nullptr;
  return 0;
}

int pci_proc_detach_bus(pci_bus *bus) {
  proc_remove(bus->procdir);
  // Clearing the pointer lets a later attach on this bus create the directory afresh.
  bus->procdir = nullptr;
  return 0;
}

__init int pci_proc_init() {
  proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
  proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
  pci_proc_initialized = 1;
  pci_dev *dev = nullptr;
  // Attaches the devices found before this initcall ran. One failed attach does not stop the
  // others.
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
    pci_proc_attach_device(dev);
  return 0;
}
device_initcall(pci_proc_init);

}  // namespace zavik
