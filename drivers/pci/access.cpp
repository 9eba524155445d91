// Configuration access: every configuration cycle of the system passes the
// bus-level accessors here (one lock, interrupts masked), the generic
// accessors of memory-mapped controllers, the user-path accessors that wait
// while a device is blocked for a reset, and the PCI Express capability
// registers with their per-port-type existence rules.
#include <zavik/io.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include "pci.h"

namespace zavik {

// Routes configuration accesses to a bus's operation table along two paths. Kernel callers pass
// the pci_dev wrappers, which stop at a disconnected device, and the bus accessors, and get
// PCIBIOS codes. User calls sleep on this queue while block_cfg_access is set, then call the table
// directly and return errno values. Both paths mask interrupts around the table call. The generic
// functions are callbacks such a table can hold, and the capability helpers build on the pci_dev
// wrappers. Each pci_cfg_access_lock needs an unlock, which wakes the sleepers.
DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

namespace {

// -ERANGE for codes without a row; indexed by code - 0x81.
constexpr int pcibios_errno[] = {
    -ENOENT,  // PCIBIOS_FUNC_NOT_SUPPORTED
    -ERANGE,  // 0x82
    -ENOTTY,  // PCIBIOS_BAD_VENDOR_ID
    -ERANGE,  // 0x84
    -ERANGE,  // 0x85
    -ENODEV,  // PCIBIOS_DEVICE_NOT_FOUND
    -EFAULT,  // PCIBIOS_BAD_REGISTER_NUMBER
    -EIO,     // PCIBIOS_SET_FAILED
    -ENOSPC,  // PCIBIOS_BUFFER_TOO_SMALL
};

// Works for power-of-two sizes: offset 6 is fine for a word (6 & 1 = 0) but not for a dword (6 & 3
// = 2). Bytes are never misaligned.
constexpr bool misaligned(int where, int size) { return size > 1 && (where & (size - 1)); }

// A misaligned request is refused without touching *data. Otherwise *data is written even when the
// operation fails, and holds 0 if the operation stored nothing.
int bus_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *data) {
  if (misaligned(where, size))
    return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 v = 0;
  int res;
  {
    irq_save_guard g;  // pci_config_lock
    res = bus->ops->read(bus, devfn, where, size, &v);
  }
  *data = v;
  return res;
}

int bus_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  if (misaligned(where, size))
    return PCIBIOS_BAD_REGISTER_NUMBER;
  // Held until return, so bus->ops is loaded and called with interrupts masked, as in the read
  // path.
  irq_save_guard g;
  return bus->ops->write(bus, devfn, where, size, value);
}

}  // namespace

// Zero and negative values pass through, so an errno may be fed in again. 0x86 gives index 5,
// -ENODEV. A positive code below 0x81 wraps to a huge unsigned index and so ends as -ERANGE, like
// one past the table.
int pcibios_err_to_errno(int err) {
  if (err <= PCIBIOS_SUCCESSFUL)
    return err;
  unsigned idx = static_cast<unsigned>(err - PCIBIOS_FUNC_NOT_SUPPORTED);
  return idx < ARRAY_SIZE(pcibios_errno) ? pcibios_errno[idx] : -ERANGE;
}

int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val) {
  u32 v;
  // A byte access is never refused for alignment, so v is always set here.
  int res = bus_read(bus, devfn, where, 1, &v);
  *val = static_cast<u8>(v);
  return res;
}

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val) {
  // Checked before the call because bus_read leaves v unset when it refuses; *val then keeps its
  // old value.
  if (misaligned(where, 2))
    return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 v;
  int res = bus_read(bus, devfn, where, 2, &v);
  *val = static_cast<u16>(v);
  return res;
}

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val) {
  if (misaligned(where, 4))
    return PCIBIOS_BAD_REGISTER_NUMBER;
  return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val) {
  return bus_write(bus, devfn, where, 1, val);
}
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val) {
  return bus_write(bus, devfn, where, 2, val);
}
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val) {
  return bus_write(bus, devfn, where, 4, val);
}

// A disconnected device is answered without a bus cycle. The value is all ones, as a PCI read that
// no device answers gives, so callers that look only at the data notice it too.
int pci_read_config_byte(const pci_dev *dev, int where, u8 *val) {
  if (pci_dev_is_disconnected(dev)) {
    *val = 0xff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
int pci_read_config_word(const pci_dev *dev, int where, u16 *val) {
  if (pci_dev_is_disconnected(dev)) {
    *val = 0xffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val) {
  if (pci_dev_is_disconnected(dev)) {
    *val = 0xffffffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
// Writes to a disconnected device are dropped before the bus, and the return code is the only
// sign.
int pci_write_config_byte(const pci_dev *dev, int where, u8 val) {
  if (pci_dev_is_disconnected(dev))
    return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
int pci_write_config_word(const pci_dev *dev, int where, u16 val) {
  if (pci_dev_is_disconnected(dev))
    return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
int pci_write_config_dword(const pci_dev *dev, int where, u32 val) {
  if (pci_dev_is_disconnected(dev))
    return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// For controllers whose map_bus yields an address that takes accesses of the exact size. A null
// address means no such device and reads as all ones.
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  void __iomem *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  if (size == 1)
    *val = ioread8(addr);
  else if (size == 2)
    *val = ioread16(addr);
  else
    *val = ioread32(addr);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void __iomem *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr)
    return PCIBIOS_DEVICE_NOT_FOUND;
  if (size == 1)
    iowrite8(static_cast<u8>(val), addr);
  else if (size == 2)
    iowrite16(static_cast<u16>(val), addr);
  else
    iowrite32(val, addr);
  return PCIBIOS_SUCCESSFUL;
}

// For controllers that allow only 32-bit reads: the containing dword is read and the wanted part
// shifted down. A byte at 0x0e reads the dword at 0x0c, shifts right by 16 and keeps 0xff.
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  *val = ioread32(addr);
  // A full dword skips this, as shifting a 32-bit 1 by 32 would be undefined.
  if (size <= 2)
    *val = (*val >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void __iomem *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr)
    return PCIBIOS_DEVICE_NOT_FOUND;
  // A full dword has no neighbours to preserve, so it needs neither the read nor the warning.
  if (size == 4) {
    iowrite32(val, addr);
    return PCIBIOS_SUCCESSFUL;
  }
  // A sub-word write is a read-modify-write of the whole dword: any RW1C bit
  // set in the other bytes is cleared by writing it back.
  static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  if (__ratelimit(&rs))
    dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
             size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
  // The mask keeps the bytes not being written: a word at offset 6 gives ~(0xffff << 16) =
  // 0x0000ffff, and the value is moved into the upper half.
  u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
  u32 tmp = ioread32(addr) & mask;
  tmp |= val << ((where & 0x3) * 8);
  iowrite32(tmp, addr);
  return PCIBIOS_SUCCESSFUL;
}

// Swaps the table with interrupts masked, as the accessors use it, and returns the previous one so
// the caller can put it back.
pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops) {
  irq_save_guard g;
  pci_ops *old = bus->ops;
  bus->ops = ops;
  return old;
}

namespace {

// Called with interrupts masked; returns with them masked again after
// sleeping until the device's user access is unblocked.
void pci_wait_cfg(pci_dev *dev) {
  // The flag is tested again once interrupts are masked, because another waiter may have blocked
  // the device between the wakeup and this point.
  do {
    local_irq_enable();
    wait_event(pci_cfg_wait, !dev->block_cfg_access);
    local_irq_disable();
  } while (dev->block_cfg_access);
}

// Interrupts are enabled unconditionally on the way out, and the wait may sleep, so callers must
// be in process context with interrupts on.
int user_read(pci_dev *dev, int where, int size, u32 *val) {
  if (misaligned(where, size))
    return -EINVAL;
  // If the operation fails without storing a value, the caller sees all ones.
  u32 data = ~0u;
  local_irq_disable();
  if (unlikely(dev->block_cfg_access))
    pci_wait_cfg(dev);
  int ret = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
  local_irq_enable();
  *val = data;
  return pcibios_err_to_errno(ret);
}

int user_write(pci_dev *dev, int where, int size, u32 val) {
  if (misaligned(where, size))
    return -EINVAL;
  local_irq_disable();
  if (unlikely(dev->block_cfg_access))
    pci_wait_cfg(dev);
  int ret = dev->bus->ops->write(dev->bus, dev->devfn, where, size, val);
  local_irq_enable();
  return pcibios_err_to_errno(ret);
}

}  // namespace

int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val) {
  u32 v;
  int ret = user_read(dev, where, 1, &v);
  *val = static_cast<u8>(v);
  return ret;
}
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val) {
  // user_read would refuse this without setting v, so the check comes first to keep an unset value
  // out of *val.
  if (misaligned(where, 2))
    return -EINVAL;
  u32 v;
  int ret = user_read(dev, where, 2, &v);
  *val = static_cast<u16>(v);
  return ret;
}
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val) {
  if (misaligned(where, 4))
    return -EINVAL;
  return user_read(dev, where, 4, val);
}
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(pci_dev *dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val) { return user_write(dev, where, 4, val); }

// Waits for any current holder, then blocks the user accessors until pci_cfg_access_unlock. May
// sleep. The holder must use the pci_read_config and pci_write_config functions, which ignore the
// flag; a user accessor would wait for the holder itself.
void pci_cfg_access_lock(pci_dev *dev) {
  local_irq_disable();
  if (dev->block_cfg_access)
    pci_wait_cfg(dev);
  dev->block_cfg_access = 1;
  local_irq_enable();
}

// Does not sleep and restores the previous interrupt state. On false the device belongs to another
// holder and must not be unlocked by this caller.
bool pci_cfg_access_trylock(pci_dev *dev) {
  irq_save_guard g;
  if (dev->block_cfg_access)
    return false;
  dev->block_cfg_access = 1;
  return true;
}

void pci_cfg_access_unlock(pci_dev *dev) {
  {
    irq_save_guard g;
    // Unblocking a device that was not blocked is a caller's bug; carry on.
    WARN_ON(!dev->block_cfg_access);
    dev->block_cfg_access = 0;
  }
  // Wakes every waiter after the flag is cleared. Readers and writers can all go on, while of
  // several lockers the first to set the flag wins and the others sleep again.
  wake_up_all(&pci_cfg_wait);
}

// PCI Express capability registers.

namespace {

int pcie_cap_version(const pci_dev *dev) { return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS; }

// These types have a PCI Express link on their far side; a PCI to PCI Express bridge counts for
// that reason.
bool pcie_downstream_port(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// The slot flag is considered only for ports that lead downstream; elsewhere the slot registers
// count as absent.
bool pcie_cap_has_sltctl(const pci_dev *dev) {
  return pcie_downstream_port(dev) && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
}

// Root complex event collectors have the root registers too, not only root ports.
bool pcie_cap_has_rtctl(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Decides whether a register may be accessed at all. An offset not listed counts as absent, so a
// register added to the capability helpers' use must be added here.
bool pcie_capability_reg_implemented(const pci_dev *dev, int pos) {
  if (!pci_is_pcie(dev))
    return false;
  switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
      return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
      return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
      return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
      return pcie_cap_has_rtctl(dev);
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
      // The second set of registers came with capability version 2; on a version 1 device these
      // offsets may belong to something else.
      return pcie_cap_version(dev) > 1;
    default:
      return false;
  }
}

// The capability's registers of sizeof(T) bytes: a misaligned pos is
// refused; one the device's type does not implement reads as 0 and ignores
// writes.
template <typename T, int (*read)(const pci_dev *, int, T *)>
int capability_read(const pci_dev *dev, int pos, T *val) {
  // For a dword the mask is 3, so offset 0x1a is refused, and *val stays untouched.
  if (pos & static_cast<int>(sizeof(T) - 1))
    return -EINVAL;
  *val = 0;
  if (pcie_capability_reg_implemented(dev, pos)) {
    int ret = read(dev, dev->pcie_cap + pos, val);
    // A failed read may have left all ones in *val, as for a disconnected device, which would look
    // like every bit being set.
    if (ret)
      *val = 0;
    return ret;
  }
  // A downstream port without a slot reads as occupied, so its link is
  // handled as if a device sat behind it.
  if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
    *val = PCI_EXP_SLTSTA_PDS;
  return 0;
}

// Success is also returned for an absent register, so 0 does not prove that a write reached the
// device.
template <typename T, int (*write)(const pci_dev *, int, T)>
int capability_write(const pci_dev *dev, int pos, T val) {
  if (pos & static_cast<int>(sizeof(T) - 1))
    return -EINVAL;
  if (!pcie_capability_reg_implemented(dev, pos))
    return 0;
  return write(dev, dev->pcie_cap + pos, val);
}

// Bits outside clear and set are written back as read, and a bit in both ends up set: 0x2817 with
// clear 0x00f0 and set 0x0050 becomes 0x2857. A failed read stops before the write. Read and write
// are separate bus accesses, so callers changing the same register must serialise themselves.
template <typename T, int (*read)(const pci_dev *, int, T *), int (*write)(const pci_dev *, int, T)>
int capability_clear_and_set(const pci_dev *dev, int pos, T clear, T set) {
  T val;
  int ret = capability_read<T, read>(dev, pos, &val);
  if (ret)
    return ret;
  return capability_write<T, write>(dev, pos, static_cast<T>((val & ~clear) | set));
}

}  // namespace

// Root complex integrated endpoints and event collectors are left out, as they have no link of
// their own.
bool pcie_cap_has_lnkctl(const pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT ||
         type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
         type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// pos is relative to the start of the capability; the helper adds the device's pcie_cap.
int pcie_capability_read_word(const pci_dev *dev, int pos, u16 *val) {
  return capability_read<u16, pci_read_config_word>(dev, pos, val);
}

int pcie_capability_read_dword(const pci_dev *dev, int pos, u32 *val) {
  return capability_read<u32, pci_read_config_dword>(dev, pos, val);
}

int pcie_capability_write_word(const pci_dev *dev, int pos, u16 val) {
  return capability_write<u16, pci_write_config_word>(dev, pos, val);
}

int pcie_capability_write_dword(const pci_dev *dev, int pos, u32 val) {
  return capability_write<u32, pci_write_config_dword>(dev, pos, val);
}

int pcie_capability_clear_and_set_word(const pci_dev *dev, int pos, u16 clear, u16 set) {
  return capability_clear_and_set<u16, pci_read_config_word, pci_write_config_word>(dev, pos, clear, set);
}

int pcie_capability_clear_and_set_dword(const pci_dev *dev, int pos, u32 clear, u32 set) {
  return capability_clear_and_set<u32, pci_read_config_dword, pci_write_config_dword>(dev, pos, clear, set);
}

}  // namespace zavik
