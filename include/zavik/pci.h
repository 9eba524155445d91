// The PCI records the library reads: a device's resources (6 BARs, the
// expansion ROM and 4 bridge windows) and its bus, whose controller holds the
// base of the bus's I/O port window; and the region requests of the PCI core.
#pragma once

#include <zavik/device.h>
#include <zavik/ioport.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr int PCI_STD_RESOURCES = 0;
inline constexpr int PCI_STD_RESOURCE_END = 5;
inline constexpr int PCI_ROM_RESOURCE = 6;
inline constexpr int PCI_BRIDGE_RESOURCES = 7;
inline constexpr int DEVICE_COUNT_RESOURCE = 11;

// FIXME: only the fields the library uses; the PCI core's records (`pci_scan_root_bus`)
// replace these.
struct pci_bus {
  pci_bus *parent;  // NULL for a root bus
  void *sysdata;    // the host controller (pci_controller)
  unsigned char number;
};

struct pci_dev {
  pci_bus *bus;
  device dev;
  struct resource resource[DEVICE_COUNT_RESOURCE];
};

inline resource_size_t pci_resource_start(const pci_dev *dev, int bar) { return dev->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev *dev, int bar) { return dev->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev *dev, int bar) { return dev->resource[bar].flags; }
// 0 for an unset BAR (start and end both 0).
inline resource_size_t pci_resource_len(const pci_dev *dev, int bar) {
  const struct resource &r = dev->resource[bar];
  return (r.start == 0 && r.end == 0) ? 0 : r.end - r.start + 1;
}

// Requests a BAR's region for a driver (0 or a negative error) and releases it.
[[nodiscard]] int pci_request_region(pci_dev *pdev, int bar, const char *res_name);
void pci_release_region(pci_dev *pdev, int bar);
// The same for the BARs in a mask.
[[nodiscard]] int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(pci_dev *pdev, int bars);

}  // namespace zavik

#include <asm/pci.h>
