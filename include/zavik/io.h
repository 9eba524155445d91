// Register access for drivers: the ioread/iowrite family on I/O cookies
// (kernel addresses of mapped registers), port mapping, PCI BAR mapping, and
// the managed (devm_, pcim_) forms whose mappings are released when the
// driver detaches.
//
// Every read is followed by the processor's sync barrier; writes have none.
// Byte and 16-bit accesses go through the byte-lane hooks of asm/io.h.
#pragma once

#include <asm/io.h>
#include <zavik/compiler.h>
#include <zavik/ioport.h>
#include <zavik/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

struct device;
struct pci_dev;

// Uncached register mappings; this processor has no write-combining, so
// the _wc forms map uncached too.
[[nodiscard]] inline void __iomem *ioremap(phys_addr_t offset, phys_addr_t size) {
  return __ioremap(offset, size, _CACHE_UNCACHED);
}
[[nodiscard]] inline void __iomem *ioremap_nocache(phys_addr_t offset, phys_addr_t size) {
  return ioremap(offset, size);
}
[[nodiscard]] inline void __iomem *ioremap_wc(phys_addr_t offset, phys_addr_t size) { return ioremap(offset, size); }
inline void iounmap(const volatile void __iomem *addr) { __iounmap(addr); }

// ---- Accessors --------------------------------------------------------------

unsigned int ioread8(const void __iomem *addr);
unsigned int ioread16(const void __iomem *addr);
unsigned int ioread16be(const void __iomem *addr);
unsigned int ioread32(const void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
void iowrite8(u8 value, void __iomem *addr);
void iowrite16(u16 value, void __iomem *addr);
void iowrite16be(u16 value, void __iomem *addr);
void iowrite32(u32 value, void __iomem *addr);
void iowrite32be(u32 value, void __iomem *addr);

// count accesses at the same address. The 16- and 32-bit forms swap each
// value's bytes: the registers hold little-endian data, memory gets the
// processor's order.
void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);

// count 32-bit words between memory and consecutive I/O addresses; the
// 64-bit forms copy 2 x count words.
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread64_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);

// ---- Mappings ---------------------------------------------------------------

// Ports 0..0xffff; NULL for a port above.
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

// The cookie of port of dev's bus.
void __iomem *__pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int nr);

// Maps the BAR from offset on, at most maxlen bytes (0: all); NULL for an
// unset BAR, an offset not below its length, or a BAR that is neither I/O
// nor memory. The _wc forms refuse I/O BARs.
void __iomem *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void __iomem *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev *dev, void __iomem *addr);

// ---- Managed mappings -------------------------------------------------------

void __iomem *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_nocache(device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(device *dev, void __iomem *addr);
void __iomem *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void __iomem *addr);
// Requests and maps a memory resource for dev: the cookie, or an error
// pointer (-EINVAL for a missing or non-memory resource, -EBUSY when the
// region is taken, -ENOMEM when mapping fails).
void __iomem *devm_ioremap_resource(device *dev, resource *res);

inline constexpr int PCIM_IOMAP_MAX = 6;  // BARs 0-5

// The device's table of cookies, created on first use; NULL when it cannot
// be allocated.
void __iomem *const *pcim_iomap_table(pci_dev *pdev);
// Maps a BAR (0-5) once; NULL when it is already mapped or mapping fails.
void __iomem *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev *pdev, void __iomem *addr);
// Requests and maps the BARs in mask; on failure undoes what it did.
[[nodiscard]] int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name);
// Also requests (without mapping) the other BARs 0-5.
[[nodiscard]] int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(pci_dev *pdev, int mask);

}  // namespace zavik
