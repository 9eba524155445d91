// Mapping of PCI base address registers: I/O BARs through the controller's
// port window, memory BARs uncached through __ioremap.
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/pci.h>
#include <zavik/printk.h>

namespace zavik {

void __iomem *__pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int) {
  auto *ctrl = static_cast<pci_controller *>(dev->bus->sysdata);
  if (unlikely(!ctrl->io_map_base)) {
    pci_bus *bus = dev->bus;
    while (bus->parent)
      bus = bus->parent;
    ctrl->io_map_base = mips_io_port_base;
    char name[16];
    snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
    printk(KERN_WARNING "io_map_base of root PCI bus %s unset.  Trying to continue but you better\n"
                        "fix this issue or report it to the maintainers of your board support.\n",
           name);
    // Two domains would share the one port window and overwrite each
    // other's devices.
    panic("To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
  }
  return reinterpret_cast<void __iomem *>(ctrl->io_map_base + port);
}

namespace {

void __iomem *map_bar(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen, bool io_allowed) {
  resource_size_t start = pci_resource_start(dev, bar);
  resource_size_t len = pci_resource_len(dev, bar);
  unsigned long flags = pci_resource_flags(dev, bar);
  if (len <= offset || !start)
    return nullptr;
  len -= offset;
  start += offset;
  if (maxlen && len > maxlen)
    len = static_cast<resource_size_t>(maxlen);
  if (flags & IORESOURCE_IO)
    return io_allowed ? __pci_ioport_map(dev, start, len) : nullptr;
  if (flags & IORESOURCE_MEM)
    return ioremap(start, len);
  return nullptr;
}

}  // namespace

void __iomem *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  return map_bar(dev, bar, offset, maxlen, true);
}

void __iomem *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void __iomem *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  return map_bar(dev, bar, offset, maxlen, false);
}

void __iomem *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen) {
  return pci_iomap_wc_range(dev, bar, 0, maxlen);
}

// Port cookies lie in the unmapped uncached segment, which __iounmap leaves alone.
void pci_iounmap(pci_dev *, void __iomem *addr) { __iounmap(addr); }

}  // namespace zavik
