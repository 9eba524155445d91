// Vital product data through the VPD capability: the address register with
// its completion flag, 32-bit moves through the data register, the real
// length found by walking the resource tags, and devices whose VPD lives in
// function 0 only.
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include "pci.h"

namespace zavik {

namespace {

// Gives byte access to a device's product data through a pair of config registers that move one
// dword at a time. The exported calls dispatch through an operations table, which either drives
// the device's own registers or forwards to function 0. The first direct access walks the resource
// tags to replace the assumed maximum length with the real one, unless a size was set beforehand.
// A mutex serialises the register sequences, and a busy mark carries an unfinished operation over
// to the next access. The two search functions at the end work on a buffer already read and touch
// no device.
constexpr int VPD_ADDR = 2, VPD_DATA = 4;
// Bit 15 of the address register, above the 15-bit address. The device sets it when read data is
// ready and clears it when a write is done.
constexpr u16 VPD_ADDR_F = 0x8000;
// Fifteen address bits reach 0x8000 bytes; this is also the length assumed until the tags have
// been walked.
constexpr unsigned PCI_VPD_MAX_SIZE = 0x8000;

// Marks a large item, whose tag byte is followed by a two-byte length. A small item packs its tag
// and length into one byte.
constexpr u8 LRDT = 0x80;
constexpr u8 LRDT_ID_STRING = 0x02, LRDT_RO_DATA = 0x10, LRDT_RW_DATA = 0x11;
constexpr u8 SRDT_END = 0x0f;

}  // namespace

struct pci_vpd_ops {
  ssize_t (*read)(pci_dev *dev, loff_t pos, size_t count, void *buf);
  ssize_t (*write)(pci_dev *dev, loff_t pos, size_t count, const void *buf);
  int (*set_size)(pci_dev *dev, size_t len);
};

struct pci_vpd {
  const pci_vpd_ops *ops;
  bin_attribute *attr;
  mutex lock;
  // Zero means that no usable data was found, and reads and writes then fail with -EIO.
  unsigned int len;
  // The state VPD_ADDR_F must reach for the pending operation to be complete; it matters only
  // while busy is set.
  u16 flag;
  u8 cap;
  // Stays set after a timeout or an interrupted wait, so the next access first waits for the old
  // operation.
  bool busy : 1;
  bool valid : 1;
};

ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf) {
  if (!dev->vpd || !dev->vpd->ops)
    return -ENODEV;
  return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf) {
  if (!dev->vpd || !dev->vpd->ops)
    return -ENODEV;
  return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_set_vpd_size(pci_dev *dev, size_t len) {
  if (!dev->vpd || !dev->vpd->ops)
    return -ENODEV;
  return dev->vpd->ops->set_size(dev, len);
}

namespace {

// The data length given by the tags, at most old_len; 0 for corrupt data, a
// negative error number when the device could not be read.
ssize_t pci_vpd_size(pci_dev *dev, size_t old_len) {
  size_t off = 0;
  u8 header[3];
  while (off < old_len) {
    // One byte is enough to tell the item's form; the length bytes are read only for a known large
    // tag.
    ssize_t got = pci_read_vpd(dev, static_cast<loff_t>(off), 1, header);
    if (got < 0)
      return got;
    if (got != 1)
      break;
    u8 tag;
    if (header[0] & LRDT) {
      tag = header[0] & 0x7f;
      if (tag == LRDT_ID_STRING || tag == LRDT_RO_DATA || tag == LRDT_RW_DATA) {
        got = pci_read_vpd(dev, static_cast<loff_t>(off + 1), 2, &header[1]);
        if (got < 0)
          return got;
        if (got != 2) {
          pci_warn(dev, "invalid large VPD tag %02x size at offset %zu", tag, off + 1);
          return 0;
        }
        // The length is little-endian and excludes the header: bytes 82 05 00 put the next tag 3 +
        // 5 = 8 bytes on.
        off += 3 + (header[1] | header[2] << 8);
      }
    } else {
      tag = (header[0] >> 3) & 0x0f;
      // The low three bits are the length and the four above them the tag: 0x79 gives tag 0x0f and
      // one data byte, so off grows by 2.
      off += 1 + (header[0] & 0x07);
    }
    // off has already moved past the end item, so the returned length includes it.
    if (tag == SRDT_END)
      return static_cast<ssize_t>(off);
    if (tag != LRDT_ID_STRING && tag != LRDT_RO_DATA && tag != LRDT_RW_DATA) {
      pci_warn(dev, "invalid %s VPD tag %02x at offset %zu", (header[0] & LRDT) ? "large" : "short", tag, off);
      return 0;
    }
  }
  // The walk ran out of room or of data without meeting an end tag, so no length can be relied on.
  return 0;
}

// Waits for the device to flip the flag of the operation in progress.
int pci_vpd_wait(pci_dev *dev) {
  pci_vpd *vpd = dev->vpd;
  if (!vpd->busy)
    return 0;
  unsigned long timeout = jiffies + msecs_to_jiffies(125);
  unsigned long max_sleep = 16;
  for (;;) {
    u16 status;
    int ret = pci_user_read_config_word(dev, vpd->cap + VPD_ADDR, &status);
    if (ret < 0)
      return ret;
    if ((status & VPD_ADDR_F) == vpd->flag) {
      vpd->busy = false;
      return 0;
    }
    if (fatal_signal_pending(current))
      return -EINTR;
    if (time_after(jiffies, timeout))
      break;
    // The upper bound doubles from 16 to 1024 microseconds, so a quick device is noticed early and
    // a slow one is polled less often.
    usleep_range(10, max_sleep);
    if (max_sleep < 1024)
      max_sleep *= 2;
  }
  pci_warn(dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
  return -ETIMEDOUT;
}

// Fixes the length on the first access: 0, -EIO when the data has none, or
// the error that kept the tags from being read (the walk is tried again on
// the next access rather than leaving the data unreachable for good).
int pci_vpd_check_len(pci_dev *dev) {
  pci_vpd *vpd = dev->vpd;
  if (!vpd->valid) {
    // Must be set before the walk, whose reads come back through pci_vpd_read into this function
    // and would otherwise start another walk without end. Until the walk returns, len still holds
    // the maximum, so those reads are not cut short.
    vpd->valid = true;
    ssize_t len = pci_vpd_size(dev, vpd->len);
    if (len < 0) {
      vpd->valid = false;
      return static_cast<int>(len);
    }
    vpd->len = static_cast<unsigned>(len);
  }
  return vpd->len ? 0 : -EIO;
}

ssize_t pci_vpd_read(pci_dev *dev, loff_t pos, size_t count, void *arg) {
  pci_vpd *vpd = dev->vpd;
  if (pos < 0)
    return -EINVAL;
  // Comes before the lock is taken, because the walk's own reads take it.
  if (int err = pci_vpd_check_len(dev))
    return err;
  if (pos >= vpd->len)
    return 0;
  if (count > static_cast<size_t>(vpd->len - pos))
    count = static_cast<size_t>(vpd->len - pos);
  if (mutex_lock_killable(&vpd->lock))
    return -EINTR;

  u8 *buf = static_cast<u8 *>(arg);
  loff_t end = pos + static_cast<loff_t>(count);
  // Lets an operation left over from an earlier failed access finish before the address register
  // is written again.
  int ret = pci_vpd_wait(dev);
  while (ret >= 0 && pos < end) {
    // The device is addressed by whole dwords. Reading 3 bytes at 6 fetches dword 4 and keeps its
    // bytes 2 and 3, then fetches dword 8 and keeps byte 0.
    unsigned addr = static_cast<unsigned>(pos & ~3);
    ret = pci_user_write_config_word(dev, vpd->cap + VPD_ADDR, static_cast<u16>(addr));
    if (ret < 0)
      break;
    vpd->busy = true;
    vpd->flag = VPD_ADDR_F;
    ret = pci_vpd_wait(dev);
    if (ret < 0)
      break;
    u32 val;
    ret = pci_user_read_config_dword(dev, vpd->cap + VPD_DATA, &val);
    if (ret < 0)
      break;
    for (unsigned skip = static_cast<unsigned>(pos & 3); skip < 4 && pos < end; skip++, pos++)
      *buf++ = static_cast<u8>(val >> (8 * skip));
  }
  mutex_unlock(&vpd->lock);
  // An error part-way through hides the bytes already copied; only the error is returned.
  return ret < 0 ? ret : static_cast<ssize_t>(count);
}

ssize_t pci_vpd_write(pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  pci_vpd *vpd = dev->vpd;
  // Writes must cover whole dwords, as there is no read-modify-write for partial ones.
  if (pos < 0 || (pos & 3) || (count & 3))
    return -EINVAL;
  if (int err = pci_vpd_check_len(dev))
    return err;
  // A read past the end is shortened, but a write is refused before anything reaches the device.
  if (pos > vpd->len || count > static_cast<size_t>(vpd->len - pos))
    return -EINVAL;
  if (mutex_lock_killable(&vpd->lock))
    return -EINTR;

  const u8 *buf = static_cast<const u8 *>(arg);
  loff_t end = pos + static_cast<loff_t>(count);
  int ret = pci_vpd_wait(dev);
  while (ret >= 0 && pos < end) {
    u32 val = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<u32>(buf[3]) << 24;
    // The data goes in first, because the address write with the flag set is what starts the
    // device's write.
    ret = pci_user_write_config_dword(dev, vpd->cap + VPD_DATA, val);
    if (ret < 0)
      break;
    ret = pci_user_write_config_word(dev, vpd->cap + VPD_ADDR, static_cast<u16>(pos | VPD_ADDR_F));
    if (ret < 0)
      break;
    vpd->busy = true;
    vpd->flag = 0;
    ret = pci_vpd_wait(dev);
    buf += 4;
    pos += 4;
  }
  mutex_unlock(&vpd->lock);
  return ret < 0 ? ret : static_cast<ssize_t>(count);
}

// Overrides the tag walk: with valid set, pci_vpd_check_len takes len as given. A refused size
// leaves the old state alone.
int pci_vpd_set_size(pci_dev *dev, size_t len) {
  pci_vpd *vpd = dev->vpd;
  if (len == 0 || len > PCI_VPD_MAX_SIZE)
    return -EIO;
  vpd->valid = true;
  vpd->len = static_cast<unsigned>(len);
  return 0;
}

const pci_vpd_ops pci_vpd_ops_direct = {pci_vpd_read, pci_vpd_write, pci_vpd_set_size};

// Function 0 of the same slot, with a reference, or NULL.
pci_dev *vpd_f0(pci_dev *dev) { return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0)); }

// Going through pci_read_vpd uses function 0's own lock, busy mark and length, so functions
// forwarded there share them. The reference is held until the access is over.
ssize_t pci_vpd_f0_read(pci_dev *dev, loff_t pos, size_t count, void *arg) {
  pci_dev *tdev = vpd_f0(dev);
  if (!tdev)
    return -ENODEV;
  ssize_t ret = pci_read_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

ssize_t pci_vpd_f0_write(pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  pci_dev *tdev = vpd_f0(dev);
  if (!tdev)
    return -ENODEV;
  ssize_t ret = pci_write_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

int pci_vpd_f0_set_size(pci_dev *dev, size_t len) {
  pci_dev *tdev = vpd_f0(dev);
  if (!tdev)
    return -ENODEV;
  int ret = pci_set_vpd_size(tdev, len);
  pci_dev_put(tdev);
  return ret;
}

const pci_vpd_ops pci_vpd_f0_ops = {pci_vpd_f0_read, pci_vpd_f0_write, pci_vpd_f0_set_size};

}  // namespace

int pci_vpd_init(pci_dev *dev) {
  u8 cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
  if (!cap)
    return -ENODEV;
  // Zeroed memory starts the state with busy and valid false and attr null. GFP_ATOMIC keeps the
  // allocation from sleeping.
  auto *vpd = static_cast<pci_vpd *>(kzalloc(sizeof(pci_vpd), GFP_ATOMIC));
  if (!vpd)
    return -ENOMEM;
  vpd->len = PCI_VPD_MAX_SIZE;
  vpd->ops = (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0) ? &pci_vpd_f0_ops : &pci_vpd_ops_direct;
  mutex_init(&vpd->lock);
  vpd->cap = cap;
  dev->vpd = vpd;
  return 0;
}

// Clearing the pointer makes later accesses return -ENODEV. A slot obtained from pci_vpd_attr_slot
// is invalid from here on.
void pci_vpd_release(pci_dev *dev) {
  kfree(dev->vpd);
  dev->vpd = nullptr;
}

// Hands out the field's address, so the caller can store the attribute as well as read it.
bin_attribute **pci_vpd_attr_slot(pci_dev *dev) { return dev->vpd ? &dev->vpd->attr : nullptr; }

// Returns the offset of the tag byte, not of its data. len is the end of the buffer, not a count
// from off. For a large item rdt includes the 0x80 bit; for a small one its three length bits must
// be clear. The end tag stops the search but can itself be searched for.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt) {
  unsigned int i = off;
  while (i < len) {
    u8 val = buf[i];
    if (val & LRDT) {
      if (i + 3 > len)
        break;
      if (val == rdt)
        return static_cast<int>(i);
      i += 3 + (buf[i + 1] | buf[i + 2] << 8);
    } else {
      u8 tag = val & 0xf8;
      if (tag == rdt)
        return static_cast<int>(i);
      if (tag == PCI_VPD_STIN_END)
        break;
      i += 1 + (val & 0x07);
    }
  }
  return -ENOENT;
}

// Here rodata_len counts from off, unlike len in pci_vpd_find_tag. An entry is two keyword
// characters, a length byte and the value, so a match at i has its value at i + 3.
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int rodata_len, const char *kw) {
  for (unsigned int i = off; i + 3 <= off + rodata_len;) {
    if (buf[i] == static_cast<u8>(kw[0]) && buf[i + 1] == static_cast<u8>(kw[1]))
      return static_cast<int>(i);
    i += 3 + buf[i + 2];
  }
  return -ENOENT;
}

}  // namespace zavik
