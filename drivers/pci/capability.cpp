// The walks of the standard and extended capability lists, the PCI Express
// and PCI-X transfer-size parameters built on them, the link survey of a
// path, the ARI switch of a downstream port and the interrupt-pin swizzles.
#include <zavik/errno.h>
#include "pci.h"

namespace zavik {

namespace {

// Searches a function's config space for capabilities and builds size, ARI and path queries on
// what it finds. A standard search asks find_cap_start for the address of the head pointer, then
// find_next_cap_ttl follows the links; the extended search has its own loop from
// PCI_CFG_SPACE_SIZE up. In both, offset 0 stands for "not found". The size helpers translate
// between bytes and the log2 codes of the registers. The path functions climb from a device to its
// bridge through dev->bus->self until the root bus ends the walk.
constexpr int PCI_FIND_CAP_TTL = 48;  // entries a standard list may have
// Headers an extended list may have: (4096 - 256) / 8.
constexpr int PCI_EXT_CAP_TTL = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;

// Walks a standard list from the pointer at pos; ttl is the budget of
// entries, shared by callers that resume the walk.
u8 find_next_cap_ttl(pci_bus *bus, unsigned devfn, u8 pos, int cap, int *ttl) {
  // pos comes in as the address of a pointer and is overwritten with the pointer itself, so a
  // caller may pass the list head or the next field of an entry already seen.
  pci_bus_read_config_byte(bus, devfn, pos, &pos);
  // The budget ends the walk when a damaged list links back to itself. A search resumed with the
  // budget at 0 returns 0 at once.
  while ((*ttl)--) {
    // The standard header fills the first 0x40 bytes, so a smaller pointer cannot name a
    // capability; the 0 that ends a list is caught here too.
    if (pos < 0x40)
      break;
    // The two low bits of the pointer are not part of the address: 0x53 leads to 0x50.
    pos &= ~3;
    u16 ent;
    // One word read fetches both the ID (low byte) and the next pointer (high byte): 0x5005 is ID
    // 0x05 with the next entry at 0x50.
    pci_bus_read_config_word(bus, devfn, pos, &ent);
    u8 id = ent & 0xff;
    // All ones is what a read returns when no device answers, so the walk gives up.
    if (id == 0xff)
      break;
    if (id == cap)
      return pos;
    pos = static_cast<u8>(ent >> 8);
  }
  return 0;
}

u8 find_next_cap(pci_bus *bus, unsigned devfn, u8 pos, int cap) {
  int ttl = PCI_FIND_CAP_TTL;
  return find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Where the list's first pointer lives, or 0 when there is no list.
u8 find_cap_start(pci_bus *bus, unsigned devfn, u8 hdr_type) {
  u16 status;
  pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
  if (!(status & PCI_STATUS_CAP_LIST))
    return 0;
  // The header type must come without its multifunction bit, or no case matches and the device
  // seems to have no list.
  switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
      return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
      return PCI_CB_CAPABILITY_LIST;
  }
  return 0;
}

int find_next_ht_cap(pci_dev *dev, u8 pos, int ht_cap) {
  int ttl = PCI_FIND_CAP_TTL;
  // Slave and host types are told apart by the top 3 bits of the type byte, the others by the top
  // 5; the wider mask would mix unrelated low bits into the comparison.
  int mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
  pos = find_next_cap_ttl(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, &ttl);
  while (pos) {
    u8 cap;
    if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
      return 0;
    if ((cap & mask) == ht_cap)
      return pos;
    // Resumes at the next field of the entry just rejected, with the same ttl, so the budget
    // covers the whole search and not each resumption.
    pos = find_next_cap_ttl(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, PCI_CAP_ID_HT, &ttl);
  }
  return 0;
}

// v & (v - 1) clears the lowest set bit, so it is 0 just for a power of two; lo must be positive,
// as 0 would pass that test.
bool valid_size(int v, int lo, int hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }
// v must not be 0, for which __builtin_clz is undefined; the setters run valid_size first.
int ilog2(unsigned v) { return 31 - __builtin_clz(v); }

// The size fields of Device Control hold log2(size) - 7 at shift.
int devctl_size(pci_dev *dev, u16 field, int shift) {
  u16 ctl;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & field) >> shift);
}

int set_devctl_size(pci_dev *dev, u16 field, int shift, int size) {
  // Inverse of devctl_size: 512 has log2 9, so the field value is 2. A size below 128 would make
  // the shifted value negative, hence the range check in the callers.
  u16 v = static_cast<u16>((ilog2(static_cast<unsigned>(size)) - 7) << shift);
  return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, field, v);
}

// The read sizes of PCI-X hold log2(size) - 9 in the field at shift of a
// capability register; -EINVAL without the capability or on a failed read.
template <typename T, int (*read)(const pci_dev *, int, T *)>
int pcix_read_size(pci_dev *dev, int reg, u32 field, int shift) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  T v;
  if (!cap || read(dev, cap + reg, &v))
    return -EINVAL;
  // A field value of 2 gives 512 << 2 = 2048 bytes.
  return 512 << ((v & field) >> shift);
}

}  // namespace

u8 pci_find_capability(pci_dev *dev, int cap) {
  u8 pos = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
  return pos ? find_next_cap(dev->bus, dev->devfn, pos, cap) : 0;
}

// pos must be the offset of a capability found earlier, since the search resumes from its next
// field. Each call starts with a full budget, so a caller looping over a circular list is not
// stopped by it.
u8 pci_find_next_capability(pci_dev *dev, u8 pos, int cap) {
  return find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), cap);
}

int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap) {
  u8 hdr_type;
  pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
  // Bit 7 of the header type byte marks a multifunction device and is masked off before
  // find_cap_start compares the layout.
  u8 pos = find_cap_start(bus, devfn, hdr_type & 0x7f);
  return pos ? find_next_cap(bus, devfn, pos, cap) : 0;
}

int pci_find_ht_capability(pci_dev *dev, int ht_cap) {
  u8 pos = find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
  return pos ? find_next_ht_cap(dev, pos, ht_cap) : 0;
}

int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap) {
  return find_next_ht_cap(dev, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), ht_cap);
}

// Pass start 0 for the first match, or the offset of an earlier match to continue behind it.
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap) {
  if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
    return 0;
  int pos = start ? start : PCI_CFG_SPACE_SIZE;
  u32 header;
  // A zero first header means that the extended list is empty.
  if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
    return 0;
  for (int ttl = PCI_EXT_CAP_TTL; ttl-- > 0;) {
    // The entry at start is the one the caller already has, so it is used for its link but not
    // returned again. With start 0, pos begins at PCI_CFG_SPACE_SIZE and the first entry can
    // match.
    if ((header & 0xffff) == static_cast<u32>(cap) && pos != start)
      return pos;
    // The top 12 bits of the header are the next offset, with the two low bits dropped: 0x14810001
    // is ID 1 with the next entry at 0x148.
    pos = (header >> 20) & 0xffc;
    if (pos < PCI_CFG_SPACE_SIZE)
      break;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
      break;
  }
  return 0;
}

int pci_find_ext_capability(pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

int pcie_get_readrq(pci_dev *dev) { return devctl_size(dev, PCI_EXP_DEVCTL_READRQ, 12); }

// Under PCIE_BUS_PERF the request may be lowered without an error: rq 512 with a payload size of
// 256 programs 256. Set the payload size first, as the clamp reads its current value.
int pcie_set_readrq(pci_dev *dev, int rq) {
  if (!valid_size(rq, 128, 4096))
    return -EINVAL;
  // The performance policy keeps read requests within the payload size.
  if (pcie_bus_config == PCIE_BUS_PERF) {
    int mps = pcie_get_mps(dev);
    if (mps < rq)
      rq = mps;
  }
  return set_devctl_size(dev, PCI_EXP_DEVCTL_READRQ, 12, rq);
}

int pcie_get_mps(pci_dev *dev) { return devctl_size(dev, PCI_EXP_DEVCTL_PAYLOAD, 5); }

int pcie_set_mps(pci_dev *dev, int mps) {
  if (!valid_size(mps, 128, 4096))
    return -EINVAL;
  // pcie_mpss uses the register's encoding: with pcie_mpss 1 the limit is 256, and 512 (code 2) is
  // refused.
  if (ilog2(static_cast<unsigned>(mps)) - 7 > dev->pcie_mpss)
    return -EINVAL;
  return set_devctl_size(dev, PCI_EXP_DEVCTL_PAYLOAD, 5, mps);
}

int pcix_get_max_mmrbc(pci_dev *dev) {
  return pcix_read_size<u32, pci_read_config_dword>(dev, PCI_X_STATUS, PCI_X_STATUS_MAX_READ, 21);
}

int pcix_get_mmrbc(pci_dev *dev) {
  return pcix_read_size<u16, pci_read_config_word>(dev, PCI_X_CMD, PCI_X_CMD_MAX_READ, 2);
}

int pcix_set_mmrbc(pci_dev *dev, int mmrbc) {
  if (!valid_size(mmrbc, 512, 4096))
    return -EINVAL;
  unsigned v = static_cast<unsigned>(ilog2(static_cast<unsigned>(mmrbc)) - 9);
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  u32 stat;
  if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
    return -EINVAL;
  // The status register holds the largest size the device was designed for, in the same code as v,
  // so the two compare directly.
  if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
    return -E2BIG;
  u16 cmd;
  if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
    return -EINVAL;
  unsigned o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
  if (o == v)
    return 0;
  // The bus flag blocks raising the size only; lowering it is still allowed.
  if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
    return -EIO;
  cmd = static_cast<u16>((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
  if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
    return -EIO;
  return 0;
}

// Speed and width are minimised separately, so the two results may come from different links. On a
// failed read the error is returned and the outputs hold the minimum of the links read so far.
int pcie_get_minimum_link(pci_dev *dev, pci_bus_speed *speed, int *width) {
  *speed = PCI_SPEED_UNKNOWN;
  *width = 0xff;  // unknown
  while (dev) {
    u16 lnksta;
    int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
    if (ret)
      return ret;
    auto next_speed = static_cast<pci_bus_speed>(pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS]);
    int next_width = (lnksta & PCI_EXP_LNKSTA_NLW) >> PCI_EXP_LNKSTA_NLW_SHIFT;
    if (next_speed < *speed)
      *speed = next_speed;
    if (next_width < *width)
      *width = next_width;
    dev = dev->bus->self;
  }
  return 0;
}

// Climbs while the bridges are PCI Express and tests the last one reached, which is dev itself
// when it has no such bridge above; the result is null if that is not a root port.
pci_dev *pci_find_pcie_root_port(pci_dev *dev) {
  pci_dev *highest = dev;
  for (pci_dev *bridge = pci_upstream_bridge(dev); bridge && pci_is_pcie(bridge);
       bridge = pci_upstream_bridge(bridge))
    highest = bridge;
  return pci_pcie_type(highest) == PCI_EXP_TYPE_ROOT_PORT ? highest : nullptr;
}

// Only function 0 decides for the link. Forwarding is also switched off when the device lacks ARI,
// so a setting left from an earlier device does not survive.
void pci_configure_ari(pci_dev *dev) {
  if (!pci_is_pcie(dev) || dev->devfn)
    return;
  pci_dev *bridge = dev->bus->self;
  if (pci_ari_disabled || !bridge)
    return;
  u32 cap;
  pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
  if (!(cap & PCI_EXP_DEVCAP2_ARI))
    return;
  if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
    pcie_capability_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
    bridge->ari_enabled = true;
  } else {
    pcie_capability_clear_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
    bridge->ari_enabled = false;
  }
}

// pin must be 1 to 4. Pin 2 in slot 3 becomes (2 - 1 + 3) % 4 + 1 = 1 on the parent side.
u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin) {
  // Below an ARI-forwarding port every function sits in slot 0.
  unsigned slot = (dev->bus->self && dev->bus->self->ari_enabled) ? 0 : PCI_SLOT(dev->devfn);
  return static_cast<u8>(((pin - 1 + slot) % 4) + 1);
}

// Applies the swizzle once per bridge up to the root bus; *pinp then holds the pin seen there, and
// the result is the slot of the last device reached.
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp) {
  u8 pin = *pinp;
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *pinp = pin;
  return static_cast<u8>(PCI_SLOT(dev->devfn));
}

// Same climb as pci_common_swizzle, but returns the pin and hands back the device on the root bus.
// Without a pin it returns -1 and leaves *bridge unset.
int pci_get_interrupt_pin(pci_dev *dev, pci_dev **bridge) {
  u8 pin = dev->pin;
  if (!pin)
    return -1;
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *bridge = dev;
  return pin;
}

// Recurses through the child buses, because a child's range may end above that of its parent.
unsigned char pci_bus_max_busnr(pci_bus *bus) {
  unsigned char max = static_cast<unsigned char>(bus->busn_res.end);
  pci_bus *child;
  list_for_each_entry(child, &bus->children, node) {
    unsigned char n = pci_bus_max_busnr(child);
    if (n > max)
      max = n;
  }
  return max;
}

bool pci_device_is_present(pci_dev *pdev) {
  if (pci_dev_is_disconnected(pdev))
    return false;
  u32 v;
  // The ID in v is dropped; only whether the device answered counts, and the timeout of 0 means no
  // waiting for one that asks for a retry.
  return pci_bus_read_dev_vendor_id(pdev->bus, static_cast<int>(pdev->devfn), &v, 0);
}

}  // namespace zavik
