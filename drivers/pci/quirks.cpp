// Device fixups: the table of corrections by vendor, device and class, run
// in phases as devices are set up, added and enabled; the device-specific
// reset and ACS tables the reset chain and ACS tests consult; and the reset
// helpers of UHCI host controllers.
#include <asm/mach-ath79/qv-pci.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include "pci.h"

namespace zavik {

namespace {

// Corrects PCI devices that need special handling by looking them up in tables of vendor, device
// and, for fixups, class. A fixup pass runs the hook of each matching row, and many hooks just
// leave a flag or changed field on the pci_dev for other code to act on. The reset lookup stops at
// its first matching row, while the ACS lookups move on when a handler returns a negative value.
// ACS enabling and testing are tied together by PCI_DEV_FLAGS_ACS_ENABLED_QUIRK, set by one and
// read by the other. The UHCI helpers use no table and work from an I/O port base given by the
// caller.
constexpr u16 ANY = 0xffff;
// A class code has 24 bits, so this wildcard cannot equal a real one.
constexpr u32 ANY_CLASS = 0xffffffff;

// ---- Early phase -------------------------------------------------------------

void quirk_no_ext_tags(pci_dev *pdev) {
  pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
  if (!bridge)
    return;
  // The flag sits on the host bridge, so one such device affects the whole hierarchy below it. It
  // must be set before the walk, which puts the devices already present through their PCIe
  // configuration again.
  bridge->no_ext_tags = true;
  pci_info(pdev, "disabling Extended Tags (this device can't handle them)\n");
  pci_walk_bus(bridge->bus, [](pci_dev *dev, void *) {
    pci_configure_device_pcie(dev);
    return 0;
  }, nullptr);
}

void quirk_no_flr(pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET; }

void quirk_intel_qat_vf_cap(pci_dev *pdev) {
  // Applies just where the normal capability search finds no PCIe capability.
  if (pdev->pcie_cap || pci_find_capability(pdev, PCI_CAP_ID_EXP))
    return;
  // The MSI capability has to exist and be the last in the list, with a next pointer of 0.
  // Otherwise the layout is not the one handled here and the device is left alone.
  int pos = pci_find_capability(pdev, PCI_CAP_ID_MSI);
  if (!pos)
    return;
  u8 next_cap;
  pci_read_config_byte(pdev, pos + 1, &next_cap);
  if (next_cap)
    return;
  constexpr int pcie_pos = 0x50;
  u16 reg16;
  pci_read_config_word(pdev, pcie_pos, &reg16);
  // The low byte is the capability ID and the high byte its next pointer, so the word at 0x50 must
  // read 0x0010: a PCIe capability that ends the list.
  if (reg16 != (0x0000 | PCI_CAP_ID_EXP))
    return;
  // From here the fields that normal discovery would have filled are set by hand. pcie_cap comes
  // first because the capability reads at the end rely on it.
  pdev->pcie_cap = pcie_pos;
  pci_read_config_word(pdev, pcie_pos + PCI_EXP_FLAGS, &reg16);
  pdev->pcie_flags_reg = reg16;
  pci_read_config_word(pdev, pcie_pos + PCI_EXP_DEVCAP, &reg16);
  // The payload field is a code, not a byte count: 0 stands for 128 bytes, 1 for 256, 2 for 512.
  pdev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
  u32 status;
  // Extended configuration space is assumed, then withdrawn if the first dword past 256 bytes
  // fails to read or returns all ones.
  pdev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
  if (pci_read_config_dword(pdev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff)
    pdev->cfg_size = PCI_CFG_SPACE_SIZE;

  // 14 bytes hold the seven 16-bit control registers read below, in the order of the offset list.
  // A change to that list has to change this size too.
  u16 *cap = pci_add_pcie_save_buffer(pdev, 14);
  if (!cap)
    return;
  // Device, link, slot and root control, device, link and slot control 2.
  static constexpr int order[7] = {0x08, 0x10, 0x18, 0x1c, 0x28, 0x30, 0x38};
  for (int i = 0; i < 7; i++)
    pcie_capability_read_word(pdev, order[i], &cap[i]);
}

void quirk_relaxedordering_disable(pci_dev *dev) {
  dev->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING;
  pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}

void quirk_tw686x_class(pci_dev *pdev) {
  u32 class_ = pdev->class_;
  // Base class 04 is multimedia, subclass 80 is other, and the last byte is the programming
  // interface. Rows later in the same pass are compared with this new class.
  pdev->class_ = 0x048001;
  pci_info(pdev, "TW686x PCI class overridden (%#08x -> %#08x)\n", class_, pdev->class_);
}

void quirk_mmio_always_on(pci_dev *dev) { dev->mmio_always_on = true; }

// ---- Header phase ------------------------------------------------------------

void quirk_chelsio_T5_disable_root_port_attributes(pci_dev *pdev) {
  // The table row covers the whole vendor, so the device ID is narrowed here to 0x5400 through
  // 0x54ff.
  if ((pdev->device & 0xff00) != 0x5400)
    return;
  pci_dev *root_port = pci_find_pcie_root_port(pdev);
  if (!root_port) {
    pci_warn(pdev, "PCIe Completion erratum may cause device errors\n");
    return;
  }
  pci_info(root_port, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
           dev_name(&pdev->dev));
  // In Device Control 0x0010 enables Relaxed Ordering and 0x0800 enables No Snoop. Both are
  // cleared on the root port, not on the device that matched.
  pcie_capability_clear_and_set_word(root_port, PCI_EXP_DEVCTL, 0x0010 | 0x0800, 0);
}

void quirk_bridge_cavm_thrx2_pcie_root(pci_dev *pdev) { pdev->dev_flags |= PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT; }

void quirk_pex_vca_alias(pci_dev *pdev) {
  const unsigned num_pci_slots = 0x20;
  // Registers 32 slots times functions 0 to 4, 160 aliases in all, as requester IDs that this
  // device's DMA may carry. Slot 0x1f, function 4 is devfn 0xfc.
  for (unsigned slot = 0; slot < num_pci_slots; slot++) {
    for (unsigned fn = 0; fn < 5; fn++)
      pci_add_dma_alias(pdev, static_cast<u8>(PCI_DEVFN(slot, fn)));
  }
}

void quirk_mic_x200_dma_alias(pci_dev *pdev) {
  // The three aliases are devfn 0x80, 0x88 and 0x93, the slot being shifted left by three and the
  // function added.
  pci_add_dma_alias(pdev, static_cast<u8>(PCI_DEVFN(0x10, 0x0)));
  pci_add_dma_alias(pdev, static_cast<u8>(PCI_DEVFN(0x11, 0x0)));
  pci_add_dma_alias(pdev, static_cast<u8>(PCI_DEVFN(0x12, 0x3)));
}

void quirk_use_pcie_bridge_dma_alias(pci_dev *pdev) {
  // Picks a conventional bridge that has no PCIe capability but sits directly below a PCIe device
  // other than a PCIe-to-PCI bridge. The root bus test must come first, since a root bus has no
  // upstream bridge in self to look at.
  if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
      pci_is_pcie(pdev->bus->self) && pci_pcie_type(pdev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
    pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}

void quirk_fixed_dma_alias(pci_dev *dev) {
  // The row matches on device ID alone, so the subsystem IDs select the boards concerned. The
  // alias is slot 1, function 0, which is devfn 0x08.
  if (dev->subsystem_vendor == 0x9005 && (dev->subsystem_device == 0x02bb || dev->subsystem_device == 0x02bc))
    pci_add_dma_alias(dev, static_cast<u8>(PCI_DEVFN(1, 0)));
}

void quirk_dma_func1_alias(pci_dev *dev) {
  // DMA may appear to come from function 1 of the same slot, so devfn 0x00 gets alias 0x01.
  // Function 1 itself needs no alias.
  if (PCI_FUNC(dev->devfn) != 1)
    pci_add_dma_alias(dev, static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 1)));
}

void quirk_dma_func0_alias(pci_dev *dev) {
  // The mirror case: functions other than 0 get function 0 of their own slot as alias, for example
  // 0x0b gets 0x08.
  if (PCI_FUNC(dev->devfn) != 0)
    pci_add_dma_alias(dev, static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), 0)));
}

void quirk_no_pm_reset(pci_dev *dev) {
  // A device on a root bus has no upstream bridge through which its bus could be reset, so the PM
  // reset is left available there.
  if (!pci_is_root_bus(dev->bus))
    dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}

void quirk_no_bus_reset(pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }

void quirk_intel_ntb(pci_dev *dev) {
  u8 val;
  // The byte at 0xd0 gives the size of BAR 2 as a power of two, and the one at 0xd1 does the same
  // for BAR 4. A value of 20 means 1 MiB, so end becomes start + 0xfffff. The 0x3f mask keeps the
  // shift below 64, and a failed read leaves the resource as it was.
  if (pci_read_config_byte(dev, 0x00d0, &val) == PCIBIOS_SUCCESSFUL)
    dev->resource[2].end = dev->resource[2].start + static_cast<resource_size_t>(1ull << (val & 0x3f)) - 1;
  if (pci_read_config_byte(dev, 0x00d1, &val) == PCIBIOS_SUCCESSFUL)
    dev->resource[4].end = dev->resource[4].start + static_cast<resource_size_t>(1ull << (val & 0x3f)) - 1;
}

// ---- Final phase -------------------------------------------------------------

void quirk_gpu_hda(pci_dev *hda) {
  // Expects the audio controller at function 1 and looks for its GPU at function 0 of the same
  // slot.
  if (PCI_FUNC(hda->devfn) != 1)
    return;
  pci_dev *gpu = pci_get_slot(hda->bus, PCI_DEVFN(PCI_SLOT(hda->devfn), 0));
  if (!gpu)
    return;
  // The top byte of the class is the base class, and 0x03 is a display controller. The reference
  // taken by pci_get_slot has to be dropped on this exit as well.
  if ((gpu->class_ >> 16) != 0x03) {
    pci_dev_put(gpu);
    return;
  }
  // The audio device is the consumer and the GPU the supplier, so runtime PM keeps the GPU powered
  // while the audio device is active. Swapping the two arguments would reverse the dependency.
  if (!device_link_add(&hda->dev, &gpu->dev, DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME))
    pci_err(hda, "Cannot enforce power dependency on %s\n", pci_name(gpu));
  else
    pci_info(hda, "D0 power state depends on %s\n", pci_name(gpu));
  pci_dev_put(gpu);
}

void quirk_fsl_no_msi(pci_dev *pdev) {
  // The row matches the whole vendor, so the port type check confines this to root ports.
  if (pci_is_pcie(pdev) && pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
    pdev->no_msi = true;
}

void quirk_chelsio_extend_vpd(pci_dev *dev) {
  unsigned chip = (dev->device & 0xf000) >> 12;
  unsigned func = (dev->device & 0x0f00) >> 8;
  unsigned prod = (dev->device & 0x00ff) >> 0;
  // Device 0x0035 splits into chip 0 and prod 0x35 and gets 8192 bytes; 0x5410 splits into chip 5
  // and func 4 and gets 2048. Chips 1 to 3, and func 8 and above on later chips, keep the size
  // they had.
  if (chip == 0x0 && prod >= 0x20)
    (void)pci_set_vpd_size(dev, 8192);
  else if (chip >= 0x4 && func < 0x8)
    (void)pci_set_vpd_size(dev, 2048);
}

void quirk_thunderbolt_hotplug_msi(pci_dev *pdev) {
  // Device 0x1547 is affected up to revision 1, the other listed IDs at any revision. A bridge
  // that is not hotplug capable keeps MSI.
  if (pdev->is_hotplug_bridge && (pdev->device != 0x1547 || pdev->revision <= 1))
    pdev->no_msi = true;
}

void quirk_broken_intx_masking(pci_dev *dev) { dev->broken_intx_masking = true; }

// Sorts the vendor's devices into three groups: those in the list are flagged outright, 0x1013 and
// 0x1015 are judged by their firmware version, and the rest are left alone.
void mellanox_check_broken_intx_masking(pci_dev *pdev) {
  static constexpr u16 broken[] = {0x6340, 0x634a, 0x6354, 0x6732, 0x673c, 0x6368, 0x6750,
                                   0x6372, 0x675a, 0x6764, 0x6746, 0x676e, 0x1003, 0x1007};
  for (u16 id : broken) {
    if (pdev->device == id) {
      pdev->broken_intx_masking = true;
      return;
    }
  }
  if (pdev->device != 0x1013 && pdev->device != 0x1015)
    return;
  // Memory decoding has to be on before the registers behind BAR 0 can be read. From here on, the
  // paths lead to pci_disable_device, which balances this call.
  if (pci_enable_device_mem(pdev)) {
    pci_warn(pdev, "Can't enable device memory\n");
    return;
  }
  // Just the first two big-endian words of BAR 0 are needed. If the mapping fails, the flag stays
  // unset and the device is still disabled below.
  void __iomem *fw_ver = ioremap(pci_resource_start(pdev, 0), 4 * 2);
  if (!fw_ver) {
    pci_warn(pdev, "Can't map ConnectX-4 initialization segment\n");
  } else {
    u32 w0 = ioread32be(fw_ver), w1 = ioread32be(static_cast<u8 __iomem *>(fw_ver) + 4);
    // A first word of 0x000d000c decodes as major 12, minor 13, which is below 14 and gets the
    // device flagged; 0x000e000c is minor 14 and passes. The major and subminor numbers are used
    // just for the message.
    unsigned major = w0 & 0xffff, minor = w0 >> 16, subminor = w1 & 0xffff;
    if (minor < 14 || minor > 99) {
      pci_warn(pdev,
               "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 "
               "and up for INTx support\n",
               major, minor, subminor, pdev->device == 0x1013 ? 12 : 14);
      pdev->broken_intx_masking = true;
    }
    iounmap(fw_ver);
  }
  pci_disable_device(pdev);
}

void quirk_remove_d3_delay(pci_dev *dev) { dev->d3_delay = 0; }

// ---- The table ---------------------------------------------------------------

constexpr pci_fixup ID(u16 vendor, u16 device, void (*hook)(pci_dev *)) {
  // Matches on IDs alone: the wildcard class makes the shift irrelevant.
  return {vendor, device, ANY_CLASS, 0, hook};
}
// The shift of 8 drops the programming interface byte, so class 0x040300 is compared as 0x0403. A
// class of 0 is not a wildcard; it matches devices whose upper two class bytes are zero.
constexpr pci_fixup CLS8(u16 vendor, u16 device, u32 class_, void (*hook)(pci_dev *)) {
  return {vendor, device, class_, 8, hook};
}

}  // namespace

// Rows run from top to bottom. The last one matches host bridges (class 0x0600) of any vendor.
const pci_fixup pci_fixups_early[] = {
    ID(0x168c, ANY, ath9k_pci_fixup),
    ID(0x1166, 0x0422, quirk_no_ext_tags), ID(0x1166, 0x0420, quirk_no_ext_tags),
    ID(0x1166, 0x0144, quirk_no_ext_tags), ID(0x1166, 0x0142, quirk_no_ext_tags),
    ID(0x1166, 0x0141, quirk_no_ext_tags), ID(0x1166, 0x0140, quirk_no_ext_tags),
    ID(0x1166, 0x0132, quirk_no_ext_tags),
    ID(0x8086, 0x1503, quirk_no_flr), ID(0x8086, 0x1502, quirk_no_flr), ID(0x1022, 0x149c, quirk_no_flr),
    ID(0x1022, 0x148c, quirk_no_flr), ID(0x1022, 0x1487, quirk_no_flr),
    ID(0x8086, 0x0443, quirk_intel_qat_vf_cap),
    CLS8(0x1022, 0x1a02, 0, quirk_relaxedordering_disable), CLS8(0x1022, 0x1a01, 0, quirk_relaxedordering_disable),
    CLS8(0x1022, 0x1a00, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f0e, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f0d, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f0c, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f0b, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f0a, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f09, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f08, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f07, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f06, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f05, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f04, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f03, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x2f02, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x2f01, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f0e, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f0d, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f0c, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f0b, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f0a, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f09, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f08, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f07, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f06, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f05, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f04, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f03, 0, quirk_relaxedordering_disable),
    CLS8(0x8086, 0x6f02, 0, quirk_relaxedordering_disable), CLS8(0x8086, 0x6f01, 0, quirk_relaxedordering_disable),
    CLS8(0x1797, 0x6869, 0, quirk_tw686x_class), CLS8(0x1797, 0x6868, 0, quirk_tw686x_class),
    CLS8(0x1797, 0x6865, 0, quirk_tw686x_class), CLS8(0x1797, 0x6864, 0, quirk_tw686x_class),
    CLS8(ANY, ANY, 0x0600, quirk_mmio_always_on),
};

// Several hooks test the device further, so a matching row does not by itself mean that a device
// is changed. The one class row here is for VGA controllers, class 0x0300.
const pci_fixup pci_fixups_header[] = {
    ID(0x1425, ANY, quirk_chelsio_T5_disable_root_port_attributes),
    ID(0x14e4, 0x9084, quirk_bridge_cavm_thrx2_pcie_root), ID(0x14e4, 0x9000, quirk_bridge_cavm_thrx2_pcie_root),
    ID(0x8086, 0x295a, quirk_pex_vca_alias), ID(0x8086, 0x2959, quirk_pex_vca_alias),
    ID(0x8086, 0x2958, quirk_pex_vca_alias), ID(0x8086, 0x2956, quirk_pex_vca_alias),
    ID(0x8086, 0x2955, quirk_pex_vca_alias), ID(0x8086, 0x2954, quirk_pex_vca_alias),
    ID(0x8086, 0x2264, quirk_mic_x200_dma_alias), ID(0x8086, 0x2260, quirk_mic_x200_dma_alias),
    ID(0x8086, 0x244e, quirk_use_pcie_bridge_dma_alias), ID(0x1283, 0x8893, quirk_use_pcie_bridge_dma_alias),
    ID(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias), ID(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias),
    ID(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias),
    ID(0x9005, 0x0285, quirk_fixed_dma_alias),
    ID(0x1c28, 0x0122, quirk_dma_func1_alias), ID(0x197b, 0x2392, quirk_dma_func1_alias),
    ID(0x1103, 0x0645, quirk_dma_func1_alias), ID(0x1103, 0x0642, quirk_dma_func1_alias),
    ID(0x1b4b, 0x9230, quirk_dma_func1_alias), ID(0x1b4b, 0x9220, quirk_dma_func1_alias),
    ID(0x1b4b, 0x91a0, quirk_dma_func1_alias), ID(0x1b4b, 0x9182, quirk_dma_func1_alias),
    ID(0x1b4b, 0x917a, quirk_dma_func1_alias), ID(0x1b4b, 0x9172, quirk_dma_func1_alias),
    ID(0x1b4b, 0x9170, quirk_dma_func1_alias), ID(0x1b4b, 0x9130, quirk_dma_func1_alias),
    ID(0x1b4b, 0x9128, quirk_dma_func1_alias), ID(0x1b4b, 0x9123, quirk_dma_func1_alias),
    ID(0x1b4b, 0x9120, quirk_dma_func1_alias),
    ID(0x1180, 0xe476, quirk_dma_func0_alias), ID(0x1180, 0xe832, quirk_dma_func0_alias),
    CLS8(0x1002, ANY, 0x0300, quirk_no_pm_reset),
    ID(0x168c, 0x0034, quirk_no_bus_reset), ID(0x168c, 0x0033, quirk_no_bus_reset),
    ID(0x168c, 0x003c, quirk_no_bus_reset), ID(0x168c, 0x0032, quirk_no_bus_reset),
    ID(0x168c, 0x0030, quirk_no_bus_reset),
    ID(0x8086, 0x0e0d, quirk_intel_ntb), ID(0x8086, 0x0e08, quirk_intel_ntb),
};

// Rows may overlap, and then each matching hook runs: device 0x1425:0x0030 goes through both the
// VPD row and the INTx masking row. The 0x0403 rows select HD audio controllers.
const pci_fixup pci_fixups_final[] = {
    CLS8(0x10de, ANY, 0x0403, quirk_gpu_hda), CLS8(0x1022, ANY, 0x0403, quirk_gpu_hda),
    CLS8(0x1002, ANY, 0x0403, quirk_gpu_hda),
    ID(0x1957, ANY, quirk_fsl_no_msi),
    ID(0x1425, ANY, quirk_chelsio_extend_vpd),
    ID(0x8086, 0x1549, quirk_thunderbolt_hotplug_msi), ID(0x8086, 0x1547, quirk_thunderbolt_hotplug_msi),
    ID(0x8086, 0x151b, quirk_thunderbolt_hotplug_msi), ID(0x8086, 0x151a, quirk_thunderbolt_hotplug_msi),
    ID(0x8086, 0x1513, quirk_thunderbolt_hotplug_msi),
    ID(0x15b3, ANY, mellanox_check_broken_intx_masking),
    ID(0x8086, 0x37d2, quirk_broken_intx_masking), ID(0x8086, 0x37d1, quirk_broken_intx_masking),
    ID(0x8086, 0x37d0, quirk_broken_intx_masking), ID(0x8086, 0x158b, quirk_broken_intx_masking),
    ID(0x8086, 0x158a, quirk_broken_intx_masking), ID(0x8086, 0x1589, quirk_broken_intx_masking),
    ID(0x8086, 0x1588, quirk_broken_intx_masking), ID(0x8086, 0x1587, quirk_broken_intx_masking),
    ID(0x8086, 0x1586, quirk_broken_intx_masking), ID(0x8086, 0x1585, quirk_broken_intx_masking),
    ID(0x8086, 0x1584, quirk_broken_intx_masking), ID(0x8086, 0x1583, quirk_broken_intx_masking),
    ID(0x8086, 0x1581, quirk_broken_intx_masking), ID(0x8086, 0x1580, quirk_broken_intx_masking),
    ID(0x8086, 0x1574, quirk_broken_intx_masking), ID(0x8086, 0x1572, quirk_broken_intx_masking),
    ID(0x10ec, 0x8169, quirk_broken_intx_masking), ID(0x1814, 0x0601, quirk_broken_intx_masking),
    ID(0x1425, 0x0030, quirk_broken_intx_masking),
    ID(0x8086, 0x22dc, quirk_remove_d3_delay), ID(0x8086, 0x22d8, quirk_remove_d3_delay),
    ID(0x8086, 0x22b8, quirk_remove_d3_delay), ID(0x8086, 0x22b7, quirk_remove_d3_delay),
    ID(0x8086, 0x22b5, quirk_remove_d3_delay), ID(0x8086, 0x22b0, quirk_remove_d3_delay),
    ID(0x8086, 0x229c, quirk_remove_d3_delay), ID(0x8086, 0x2298, quirk_remove_d3_delay),
    ID(0x8086, 0x2280, quirk_remove_d3_delay), ID(0x8086, 0x8c4e, quirk_remove_d3_delay),
    ID(0x8086, 0x8c3d, quirk_remove_d3_delay), ID(0x8086, 0x8c3a, quirk_remove_d3_delay),
    ID(0x8086, 0x8c31, quirk_remove_d3_delay), ID(0x8086, 0x8c2d, quirk_remove_d3_delay),
    ID(0x8086, 0x8c26, quirk_remove_d3_delay), ID(0x8086, 0x8c22, quirk_remove_d3_delay),
    ID(0x8086, 0x8c20, quirk_remove_d3_delay), ID(0x8086, 0x8c1c, quirk_remove_d3_delay),
    ID(0x8086, 0x8c18, quirk_remove_d3_delay), ID(0x8086, 0x8c02, quirk_remove_d3_delay),
    ID(0x8086, 0x0c0c, quirk_remove_d3_delay), ID(0x8086, 0x0c00, quirk_remove_d3_delay),
    ID(0x8086, 0x0412, quirk_remove_d3_delay),
};

// ARRAY_SIZE needs the full array type, so the counts are taken beside the tables and follow added
// rows by themselves.
const size_t pci_fixups_early_count = ARRAY_SIZE(pci_fixups_early);
const size_t pci_fixups_header_count = ARRAY_SIZE(pci_fixups_header);
const size_t pci_fixups_final_count = ARRAY_SIZE(pci_fixups_final);

namespace {

// Does not stop at the first match, so several rows can act on one device, in table order.
void pci_do_fixups(pci_dev *dev, const pci_fixup *f, const pci_fixup *end) {
  for (; f < end; f++) {
    // The class is read from the device again for each row, so a hook that rewrites it influences
    // the rows after it. Both wildcards are compared with the row's value, not the device's.
    if ((f->class_ == (dev->class_ >> f->class_shift) || f->class_ == ANY_CLASS) &&
        (f->vendor == dev->vendor || f->vendor == ANY) && (f->device == dev->device || f->device == ANY))
      f->hook(dev);
  }
}

}  // namespace

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev) {
  switch (pass) {
    case pci_fixup_early:
      pci_do_fixups(dev, pci_fixups_early, pci_fixups_early + pci_fixups_early_count);
      break;
    case pci_fixup_header:
      pci_do_fixups(dev, pci_fixups_header, pci_fixups_header + pci_fixups_header_count);
      break;
    case pci_fixup_final:
      // Final hooks are skipped without a trace while pci_final_fixups_enabled is false; a device
      // passing through then needs another call later.
      if (pci_final_fixups_enabled)
        pci_do_fixups(dev, pci_fixups_final, pci_fixups_final + pci_fixups_final_count);
      break;
    default:  // the other phases have no rows
      break;
  }
}

// ---- Device-specific resets ----------------------------------------------------

namespace {

// Follows the convention of the reset handlers here: with probe set, a handler reports whether it
// applies and leaves the hardware alone. The function level reset is issued directly, with no
// capability test at this point.
int reset_intel_82599_sfp_virtfn(pci_dev *dev, int probe) {
  if (!probe)
    pcie_flr(dev);
  return 0;
}

int reset_ivb_igd(pci_dev *dev, int probe) {
  if (probe)
    return 0;
  // A length of 0 maps the whole of BAR 0.
  u8 __iomem *mmio_base = static_cast<u8 __iomem *>(pci_iomap(dev, 0, 0));
  if (!mmio_base)
    return -ENOMEM;
  iowrite32(0x00000002, mmio_base + 0x45010);
  iowrite32(0x00000005, mmio_base + 0xc2004);
  // Read-modify-write, so that bit 0 is cleared and the other bits of the register survive.
  iowrite32(ioread32(mmio_base + 0xc7204) & ~1u, mmio_base + 0xc7204);
  unsigned long timeout = jiffies + 1000;  // 10 s
  for (;;) {
    // Waits for bits 31, 29 and 28 to clear. The status is read before the deadline is checked, so
    // even a late wake-up gets one last look at the hardware.
    if (!(ioread32(mmio_base + 0xc7200) & 0xb0000000))
      break;
    // time_after compares correctly across a wrap of jiffies. A timeout is logged, and then the
    // final write and the unmap still run.
    if (time_after(jiffies, timeout)) {
      pci_warn(dev, "timeout during reset\n");
      break;
    }
    // Sleeps between polls, so the reset must be called from a context that may sleep.
    msleep(10);
  }
  iowrite32(0x00000002, mmio_base + 0xd0100);
  pci_iounmap(dev, mmio_base);
  return 0;
}

int reset_chelsio_generic_dev(pci_dev *dev, int probe) {
  // The table row takes any device of this vendor, and this test keeps those with IDs 0x4000 to
  // 0x4fff: 0x4401 goes on, 0x5401 returns -ENOTTY.
  if ((dev->device & 0xf000) != 0x4000)
    return -ENOTTY;
  if (probe)
    return 0;
  u16 old_command;
  pci_read_config_word(dev, PCI_COMMAND, &old_command);
  // Bus mastering is turned on before the state is saved, so the restore after the reset brings it
  // back on as well. The caller's own command value is put back as the very last step.
  pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
  pci_save_state(dev);
  int msix_flags = dev->msix_cap + PCI_MSIX_FLAGS;
  u16 msix_ctl;
  if (dev->msix_cap) {
    pci_read_config_word(dev, msix_flags, &msix_ctl);
    // 0xc000 sets the MSI-X enable bit and the function mask bit together, so MSI-X is on during
    // the reset but delivers no interrupt. This comes after pci_save_state, so the restore undoes
    // it.
    if (!(msix_ctl & PCI_MSIX_FLAGS_ENABLE))
      pci_write_config_word(dev, msix_flags, msix_ctl | 0xc000);
  }
  pcie_flr(dev);
  pci_restore_state(dev);
  pci_write_config_word(dev, PCI_COMMAND, old_command);
  return 0;
}

// A handler returns 0 when it applies and a negative error otherwise; -ENOTTY means the device is
// not one it handles.
struct pci_dev_reset_method {
  u16 vendor, device;
  int (*reset)(pci_dev *dev, int probe);
};

const pci_dev_reset_method pci_dev_reset_methods[] = {
    {0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
    {0x8086, 0x0156, reset_ivb_igd},
    {0x8086, 0x0166, reset_ivb_igd},
    {0x1425, ANY, reset_chelsio_generic_dev},
};

// Shared by the reset and ACS lookups. The wildcard counts in the row, not in the device.
bool id_matches(u16 vendor, u16 device, const pci_dev *dev) {
  return (vendor == dev->vendor || vendor == ANY) && (device == dev->device || device == ANY);
}

}  // namespace

// The first row that matches decides, even if its handler returns -ENOTTY. A more specific row
// therefore has to stand above a wildcard row of the same vendor.
int pci_dev_specific_reset(pci_dev *dev, int probe) {
  for (const pci_dev_reset_method &i : pci_dev_reset_methods) {
    if (id_matches(i.vendor, i.device, dev))
      return i.reset(dev, probe);
  }
  return -ENOTTY;
}

// ---- Device-specific ACS answers ----------------------------------------------

namespace {

constexpr int PCI_EXT_CAP_ID_ACS = 0x0d;
// Bits of the ACS control register. Bit 0x0002 has no name here, and the masks below treat it as
// not covered unless they say otherwise.
constexpr u16 ACS_SV = 0x0001, ACS_RR = 0x0004, ACS_CR = 0x0008, ACS_UF = 0x0010, ACS_EC = 0x0020;

// The negative result makes the lookup treat the row as no answer. No later row covers these
// vendors, so the caller ends up with -ENOTTY.
int pci_quirk_amd_sb_acs(pci_dev *, u16) { return -ENODEV; }

// 0xffa0 is the complement of 0x005f, the flags these devices are taken to satisfy. A request of
// 0x001d gives 1, while 0x0020 gives 0.
int pci_quirk_mf_endpoint_acs(pci_dev *, u16 acs_flags) { return (acs_flags & 0xffa0) ? 0 : 1; }

// The port type has meaning just for a device with a PCIe capability, so that is tested first.
bool is_root_port(const pci_dev *dev) { return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT; }

int pci_quirk_rciep_acs(pci_dev *dev, u16 acs_flags) {
  // Devices that are not root complex integrated endpoints are passed on to the later wildcard
  // rows of the same vendor.
  if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_RC_END)
    return -ENOTTY;
  // 0xffe2 leaves 0x001d, which is SV, RR, CR and UF. A request of 0x001d is satisfied; 0x001f is
  // not, because of bit 0x0002.
  return (acs_flags & 0xffe2) ? 0 : 1;
}

// Gives the same answer without looking at the port type, so its rows name exact device IDs.
int pci_quirk_plain_acs(pci_dev *, u16 acs_flags) { return (acs_flags & 0xffe2) ? 0 : 1; }

// Used by both the test and the enabling code, so that they agree on which ports are meant. A new
// ID range added here affects both.
bool pci_quirk_intel_pch_acs_match(pci_dev *dev) {
  if (!is_root_port(dev))
    return false;
  u16 id = dev->device;
  if ((id >= 0x3b42 && id <= 0x3b51) || (id >= 0x1c10 && id <= 0x1c1f) || (id >= 0x1e10 && id <= 0x1e1f) ||
      (id >= 0x8c10 && id <= 0x8c1f) || (id >= 0x9c10 && id <= 0x9c1b) || (id >= 0x9c90 && id <= 0x9c9b))
    return true;
  // In these ranges just the even IDs are root ports of interest: 0x1d12 matches, 0x1d13 does not.
  if (!(id & 1) && ((id >= 0x1d10 && id <= 0x1d1e) || (id >= 0x8d10 && id <= 0x8d1e) || (id >= 0x8c90 && id <= 0x8c9e)))
    return true;
  return false;
}

int pci_quirk_intel_pch_acs(pci_dev *dev, u16 acs_flags) {
  if (!pci_quirk_intel_pch_acs_match(dev))
    return -ENOTTY;
  // The flag is set once pci_quirk_enable_intel_pch_acs has finished its work. Until then, a
  // request for any flag at all is answered with 0, and just an empty request gets 1.
  if (dev->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK)
    return (acs_flags & 0xffe2) ? 0 : 1;
  return acs_flags ? 0 : 1;
}

bool pci_quirk_intel_spt_pch_acs_match(pci_dev *dev) {
  if (!is_root_port(dev))
    return false;
  u16 id = dev->device;
  return (id >= 0x9d10 && id <= 0x9d1b) || (id >= 0xa110 && id <= 0xa11f) || (id >= 0xa167 && id <= 0xa16a) ||
         (id >= 0xa290 && id <= 0xa29f) || (id >= 0xa2e7 && id <= 0xa2ee);
}

// Unlike the older ports, these have an ACS capability whose registers can be read, so the answer
// comes from the hardware and not from a remembered flag.
int pci_quirk_intel_spt_pch_acs(pci_dev *dev, u16 acs_flags) {
  if (!pci_quirk_intel_spt_pch_acs_match(dev))
    return -ENOTTY;
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  if (!pos)
    return -ENOTTY;
  u32 cap, ctrl;
  // Capability and control are read as 32-bit registers at offsets 4 and 8. In the standard layout
  // they are 16 bits wide at 4 and 6, so generic ACS code would read the wrong place.
  pci_read_config_dword(dev, pos + 4, &cap);
  pci_read_config_dword(dev, pos + 8, &ctrl);
  // Flags the port does not implement are dropped from the request, except EC, which is still
  // checked. With cap 0x1f and ctrl 0x1d, a request of 0x5d shrinks to 0x1d and gives 1, while
  // 0x3d keeps 0x20 and gives 0.
  acs_flags &= static_cast<u16>(cap | ACS_EC);
  return (acs_flags & ~ctrl) ? 0 : 1;
}

int pci_quirk_cavium_acs(pci_dev *dev, u16 acs_flags) {
  if (!is_root_port(dev))
    return -ENOTTY;
  u16 id = dev->device;
  // The vendor row is a wildcard, so the supported root ports are picked out here by ID.
  if (!((id >= 0xa000 && id <= 0xa7ff) || id == 0xaf84 || id == 0xb884))
    return -ENOTTY;
  return (acs_flags & 0xffe2) ? 0 : 1;
}

// The handler returns 1 if the requested flags are all covered, 0 if some are not, and a negative
// value to let the search go on.
struct pci_dev_acs_enabled {
  u16 vendor, device;
  int (*acs_enabled)(pci_dev *dev, u16 acs_flags);
};

// Order matters for vendor 0x8086: the exact IDs come first and settle the answer, then the three
// wildcard rows are tried in turn, each giving way to the next with a negative result.
const pci_dev_acs_enabled pci_dev_acs_enabled_table[] = {
    {0x1002, 0x4385, pci_quirk_amd_sb_acs}, {0x1002, 0x439c, pci_quirk_amd_sb_acs},
    {0x1002, 0x4383, pci_quirk_amd_sb_acs}, {0x1002, 0x439d, pci_quirk_amd_sb_acs},
    {0x1002, 0x4384, pci_quirk_amd_sb_acs}, {0x1002, 0x4399, pci_quirk_amd_sb_acs},
    {0x1022, 0x780f, pci_quirk_amd_sb_acs}, {0x1022, 0x7809, pci_quirk_amd_sb_acs},
    {0x1924, 0x0903, pci_quirk_mf_endpoint_acs}, {0x1924, 0x0923, pci_quirk_mf_endpoint_acs},
    {0x1924, 0x0a03, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10c6, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10db, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10dd, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10e1, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10f1, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10f7, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10f8, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10f9, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10fa, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10fb, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10fc, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1507, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1514, pci_quirk_mf_endpoint_acs}, {0x8086, 0x151c, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1529, pci_quirk_mf_endpoint_acs}, {0x8086, 0x152a, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x154d, pci_quirk_mf_endpoint_acs}, {0x8086, 0x154f, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1551, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1558, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1509, pci_quirk_mf_endpoint_acs}, {0x8086, 0x150e, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x150f, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1510, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1511, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1516, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1527, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10c9, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10e6, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10e7, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10e8, pci_quirk_mf_endpoint_acs}, {0x8086, 0x150a, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x150d, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1518, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1526, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10a7, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x10a9, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10d6, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1521, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1522, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1523, pci_quirk_mf_endpoint_acs}, {0x8086, 0x1524, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x105e, pci_quirk_mf_endpoint_acs}, {0x8086, 0x105f, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x1060, pci_quirk_mf_endpoint_acs}, {0x8086, 0x10d9, pci_quirk_mf_endpoint_acs},
    {0x8086, 0x15b7, pci_quirk_mf_endpoint_acs}, {0x8086, 0x15b8, pci_quirk_mf_endpoint_acs},
    {0x8086, ANY, pci_quirk_rciep_acs},
    {0x19a2, 0x0710, pci_quirk_mf_endpoint_acs}, {0x10df, 0x0720, pci_quirk_mf_endpoint_acs},
    {0x17cb, 0x0400, pci_quirk_plain_acs}, {0x17cb, 0x0401, pci_quirk_plain_acs},
    {0x10e8, 0xe004, pci_quirk_plain_acs},
    {0x1def, 0xe005, pci_quirk_plain_acs}, {0x1def, 0xe006, pci_quirk_plain_acs},
    {0x1def, 0xe007, pci_quirk_plain_acs}, {0x1def, 0xe008, pci_quirk_plain_acs},
    {0x1def, 0xe009, pci_quirk_plain_acs}, {0x1def, 0xe00a, pci_quirk_plain_acs},
    {0x1def, 0xe00b, pci_quirk_plain_acs}, {0x1def, 0xe00c, pci_quirk_plain_acs},
    {0x8086, ANY, pci_quirk_intel_pch_acs},
    {0x8086, ANY, pci_quirk_intel_spt_pch_acs},
    {0x177d, ANY, pci_quirk_cavium_acs},
    {0x14e4, 0xd714, pci_quirk_plain_acs},
};

}  // namespace

int pci_dev_specific_acs_enabled(pci_dev *dev, u16 acs_flags) {
  for (const pci_dev_acs_enabled &i : pci_dev_acs_enabled_table) {
    if (id_matches(i.vendor, i.device, dev)) {
      int ret = i.acs_enabled(dev, acs_flags);
      // Both 0 and 1 are final answers; a negative result just moves the search to the next
      // matching row.
      if (ret >= 0)
        return ret;
    }
  }
  return -ENOTTY;
}

// ---- Device-specific ACS enabling ---------------------------------------------

namespace {

int pci_quirk_enable_intel_pch_acs(pci_dev *dev) {
  if (!pci_quirk_intel_pch_acs_match(dev))
    return -ENOTTY;
  u32 rcba = 0;
  // The base address of the chipset registers is held by device 31, function 0 on the same bus. If
  // that device is absent, rcba stays 0 and the mapping below is not attempted.
  pci_dev *lpc = pci_get_slot(dev->bus, PCI_DEVFN(31, 0));
  if (lpc) {
    pci_read_config_dword(lpc, 0xf0, &rcba);
    pci_dev_put(lpc);
  }
  // Bit 0 says whether the address is enabled, and the mask keeps the 16 KiB aligned base:
  // 0xfed1c001 gives 0xfed1c000.
  u8 __iomem *rcba_mem = (rcba & 1) ? static_cast<u8 __iomem *>(ioremap(rcba & 0xffffc000, 8192)) : nullptr;
  if (!rcba_mem) {
    pci_warn(dev, "Failed to enable Intel PCH ACS quirk\n");
    // Returning 0 ends the table search, but PCI_DEV_FLAGS_ACS_ENABLED_QUIRK stays clear, so the
    // ACS test goes on reporting the flags as missing.
    return 0;
  }
  // If both 0x300 bits are already set, the register at 0x1114 is left untouched. Otherwise its
  // low six bits are cleared and the rest kept.
  if ((ioread32(rcba_mem + 0x1104) & 0x300) != 0x300) {
    u32 updcr = ioread32(rcba_mem + 0x1114);
    if (updcr & 0x3f) {
      pci_info(dev, "Disabling UPDCR peer decodes\n");
      iowrite32(updcr & ~0x3fu, rcba_mem + 0x1114);
    }
  }
  iounmap(rcba_mem);
  u32 bspr;
  pci_read_config_dword(dev, 0xd8, &bspr);
  // Bit 26 is set in the port's own configuration space, and the write is skipped if it is already
  // on.
  if (!(bspr & 0x04000000)) {
    pci_info(dev, "Enabling MPC IRBNCE\n");
    pci_write_config_dword(dev, 0xd8, bspr | 0x04000000);
  }
  // Set after both register steps, because pci_quirk_intel_pch_acs takes this flag as proof that
  // the port is isolated.
  dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
  pci_info(dev, "Intel PCH root port ACS workaround enabled\n");
  return 0;
}

int pci_quirk_enable_intel_spt_pch_acs(pci_dev *dev) {
  if (!pci_quirk_intel_spt_pch_acs_match(dev))
    return -ENOTTY;
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  if (!pos)
    return -ENOTTY;
  u32 cap, ctrl;
  pci_read_config_dword(dev, pos + 4, &cap);
  pci_read_config_dword(dev, pos + 8, &ctrl);
  // Turns on just those of the four flags that the port implements and keeps bits already set. A
  // cap of 0x0f adds 0x0d. The offsets must match those in pci_quirk_intel_spt_pch_acs, which
  // reads this register back.
  ctrl |= cap & (ACS_SV | ACS_RR | ACS_CR | ACS_UF);
  pci_write_config_dword(dev, pos + 8, ctrl);
  pci_info(dev, "Intel SPT PCH root port ACS workaround enabled\n");
  return 0;
}

// The handler returns 0 or more once it has dealt with the device, and a negative value to let the
// next row try.
struct pci_dev_enable_acs {
  u16 vendor, device;
  int (*enable_acs)(pci_dev *dev);
};

// Both rows match any device of the vendor. The ID ranges behind the two handlers do not overlap,
// so at most one of them acts on a given port.
const pci_dev_enable_acs pci_dev_enable_acs_table[] = {
    {0x8086, ANY, pci_quirk_enable_intel_pch_acs},
    {0x8086, ANY, pci_quirk_enable_intel_spt_pch_acs},
};

}  // namespace

int pci_dev_specific_enable_acs(pci_dev *dev) {
  for (const pci_dev_enable_acs &i : pci_dev_enable_acs_table) {
    if (id_matches(i.vendor, i.device, dev)) {
      int ret = i.enable_acs(dev);
      if (ret >= 0)
        return ret;
    }
  }
  // Reached when no row matched or each handler that was tried declined the device.
  return -ENOTTY;
}

// ---- UHCI host controllers -----------------------------------------------------

namespace {

constexpr int UHCI_USBLEGSUP = 0xc0;
// Together the two masks cover 0xdf40. Bits outside them count as signs of legacy use in
// uhci_check_and_reset_hc.
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00, UHCI_USBLEGSUP_RO = 0x5040;
constexpr unsigned UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001, UHCI_USBCMD_HCRESET = 0x0002, UHCI_USBCMD_EGSM = 0x0008,
              UHCI_USBCMD_CONFIGURE = 0x0040, UHCI_USBINTR_RESUME = 0x0002;

}  // namespace

void uhci_reset_hc(pci_dev *pdev, unsigned long base) {
  void __iomem *io = ioport_map(base, 8);
  // Without the port mapping nothing is changed, not even the configuration register.
  if (!io)
    return;
  auto *regs = static_cast<u8 __iomem *>(io);
  // Writes ones to the write-one-to-clear bits and zeros to the others, which clears pending
  // status and turns off legacy support before the controller is reset.
  pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
  iowrite16(UHCI_USBCMD_HCRESET, regs + UHCI_USBCMD);
  udelay(5);
  // The controller clears HCRESET itself when the reset is done. If it is still set after 5
  // microseconds, that is just logged and the shutdown continues.
  if (ioread16(regs + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
    pci_warn(pdev, "HCRESET not completed yet!\n");
  // Interrupts are turned off first, then the zero command leaves the controller stopped.
  iowrite16(0, regs + UHCI_USBINTR);
  iowrite16(0, regs + UHCI_USBCMD);
  ioport_unmap(io);
}

// Returns 0 if the controller was found idle and left alone, 1 if uhci_reset_hc was called. A
// failed mapping counts as not idle.
int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base) {
  u16 legsup;
  pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
  void __iomem *io = ioport_map(base, 8);
  // The legacy register must hold nothing outside the two masks. A value of 0x2000, for example,
  // fails the test and leads to a reset.
  if (io && !(legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC))) {
    auto *regs = static_cast<u8 __iomem *>(io);
    unsigned cmd = ioread16(regs + UHCI_USBCMD);
    unsigned intr = ioread16(regs + UHCI_USBINTR);
    // Idle means stopped, marked as configured, in global suspend, and with no interrupt enabled
    // except resume. A command of 0x0048 with interrupt mask 0x0002 qualifies; 0x0049 does not, as
    // the run bit is set.
    bool clean = !(cmd & UHCI_USBCMD_RUN) && (cmd & UHCI_USBCMD_CONFIGURE) && (cmd & UHCI_USBCMD_EGSM) &&
                 !(intr & ~UHCI_USBINTR_RESUME);
    // Unmapped before the result is used, since uhci_reset_hc makes a mapping of its own for the
    // same ports.
    ioport_unmap(io);
    if (clean)
      return 0;
  } else if (io) {
    ioport_unmap(io);
  }
  uhci_reset_hc(pdev, base);
  return 1;
}

}  // namespace zavik
