// Register access below the generic accessors: the read barrier, the base of
// port I/O, the I/O remapping entry points, and the byte-lane hooks through
// which byte and 16-bit accesses pass (the SoC's PCI code installs them to
// correct PCI byte-lane ordering; unset, the address is used unchanged).
// The host tests use these same declarations with their own read barrier.
#pragma once

#include <asm/cpu.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// _CACHE_UNCACHED (<asm/cpu.h>) is the cache attribute of uncached mappings.

// Port numbers are added to this base (set by the SoC set-up).
extern unsigned long mips_io_port_base;

// Maps a physical register range with the cache attribute; the kernel
// address, or NULL. Ranges below 512 MiB mapped uncached use the unmapped
// uncached segment.
[[nodiscard]] void *__ioremap(phys_addr_t offset, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void *addr);

// Byte-lane hooks; NULL: no correction.
extern unsigned long (*ath79_pci_swizzle_b)(unsigned long addr);
extern unsigned long (*ath79_pci_swizzle_w)(unsigned long addr);

__always_inline unsigned long __swizzle_addr_b(unsigned long addr) {
  unsigned long (*hook)(unsigned long) = ath79_pci_swizzle_b;
  return hook ? hook(addr) : addr;
}

__always_inline unsigned long __swizzle_addr_w(unsigned long addr) {
  unsigned long (*hook)(unsigned long) = ath79_pci_swizzle_w;
  return hook ? hook(addr) : addr;
}

}  // namespace zavik

// The read barrier (iobarrier_r) is the one part that differs between the
// processor and the host tests.
#include <asm/io_barrier.h>
