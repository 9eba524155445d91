// PCI Express Max Payload Size, Extended Tags and Relaxed Ordering: once
// per device at discovery, and once per hierarchy under the tuning policy
// chosen with "pci=".
#include "pci.h"

namespace zavik {

namespace {

void pci_configure_mps(pci_dev *dev) {
  if (!pci_is_pcie(dev))
    return;
  if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
    int mps = pcie_bus_config == PCIE_BUS_PEER2PEER ? 128 : 128 << dev->pcie_mpss;
    if (pcie_set_mps(dev, mps))
      pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
               mps);
    return;
  }
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (!bridge || !pci_is_pcie(bridge))
    return;
  int mps = pcie_get_mps(dev);
  int p_mps = pcie_get_mps(bridge);
  if (mps == p_mps)
    return;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
    pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
             mps, pci_name(bridge), p_mps);
    return;
  }
  // The default policy follows the bridge; the others are settled by the
  // hierarchy pass.
  if (pcie_bus_config == PCIE_BUS_DEFAULT) {
    if (pcie_set_mps(dev, p_mps)) {
      pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
               p_mps);
      return;
    }
    pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, 128 << dev->pcie_mpss);
  }
}

void pci_configure_relaxed_ordering(pci_dev *dev) {
  if (!pcie_relaxed_ordering_enabled(dev))
    return;
  pci_dev *root = pci_find_pcie_root_port(dev);
  if (!root)
    return;
  if (root->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING) {
    pcie_capability_clear_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN);
    pci_info(dev, "Disable Relaxed Ordering because the Root Port didn't support it\n");
  }
}

// The smallest supported payload below a bus; a hot-plug bridge other than
// a root port may get anything plugged in, so it forces 128 bytes.
int pcie_find_smpss(pci_dev *dev, void *data) {
  u8 *smpss = static_cast<u8 *>(data);
  if (!pci_is_pcie(dev))
    return 0;
  if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
    *smpss = 0;
  if (*smpss > dev->pcie_mpss)
    *smpss = dev->pcie_mpss;
  return 0;
}

void pcie_write_mps(pci_dev *dev, int mps) {
  if (pcie_bus_config == PCIE_BUS_PERF) {
    mps = 128 << dev->pcie_mpss;
    // The walk reaches bridges first, so each level inherits the one above.
    if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self) {
      int p_mps = pcie_get_mps(dev->bus->self);
      if (p_mps < mps)
        mps = p_mps;
    }
  }
  if (pcie_set_mps(dev, mps))
    pci_err(dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev *dev) {
  if (pcie_bus_config != PCIE_BUS_PERF)
    return;
  // Read requests no larger than the payload, halved until the device takes one.
  int mrrs = pcie_get_mps(dev);
  while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
    if (!pcie_set_readrq(dev, mrrs))
      break;
    pci_warn(dev, "Failed attempting to set the MRRS\n");
    mrrs /= 2;
  }
  if (mrrs < 128)
    pci_err(dev,
            "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with "
            "pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(pci_dev *dev, void *data) {
  if (!pci_is_pcie(dev))
    return 0;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF || pcie_bus_config == PCIE_BUS_DEFAULT)
    return 0;
  int mps = 128 << *static_cast<u8 *>(data);
  int orig_mps = pcie_get_mps(dev);
  pcie_write_mps(dev, mps);
  pcie_write_mrrs(dev);
  pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
           128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
  return 0;
}

}  // namespace

int pci_configure_extended_tags(pci_dev *dev, void *) {
  if (!pci_is_pcie(dev))
    return 0;
  u32 cap;
  if (pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap))
    return 0;
  if (!(cap & PCI_EXP_DEVCAP_EXT_TAG))
    return 0;
  u16 ctl;
  if (pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl))
    return 0;
  pci_host_bridge *host = pci_find_host_bridge(dev->bus);
  if (!host)
    return 0;
  if (host->no_ext_tags) {
    if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
      pci_info(dev, "disabling Extended Tags\n");
      pcie_capability_clear_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG);
    }
    return 0;
  }
  if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
    pci_info(dev, "enabling Extended Tags\n");
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG);
  }
  return 0;
}

int pcie_relaxed_ordering_enabled(pci_dev *dev) {
  u16 v;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &v);
  return (v & PCI_EXP_DEVCTL_RELAX_EN) ? 1 : 0;
}

void pci_configure_device_pcie(pci_dev *dev) {
  if (dev->is_virtfn)
    return;
  pci_configure_mps(dev);
  pci_configure_extended_tags(dev, nullptr);
  pci_configure_relaxed_ordering(dev);
}

void pcie_bus_configure_settings(pci_bus *bus) {
  if (!bus->self || !pci_is_pcie(bus->self))
    return;
  u8 smpss = 0;
  // Under peer-to-peer every device gets 128 bytes: smpss stays 0.
  if (pcie_bus_config == PCIE_BUS_SAFE) {
    smpss = bus->self->pcie_mpss;
    pcie_find_smpss(bus->self, &smpss);
    pci_walk_bus(bus, pcie_find_smpss, &smpss);
  }
  pcie_bus_configure_set(bus->self, &smpss);
  pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

}  // namespace zavik
