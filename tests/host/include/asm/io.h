// Host half of register access: "registers" are host memory that
// __ioremap hands out (tests/host/support/io.cpp), the read barrier is a
// compiler barrier, and the byte-lane hooks are the target's.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned long _CACHE_UNCACHED = 2ul << 9;

extern unsigned long mips_io_port_base;

[[nodiscard]] void *__ioremap(phys_addr_t offset, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void *addr);

extern unsigned long (*ath79_pci_swizzle_b)(unsigned long addr);
extern unsigned long (*ath79_pci_swizzle_w)(unsigned long addr);

inline unsigned long __swizzle_addr_b(unsigned long addr) {
  unsigned long (*hook)(unsigned long) = ath79_pci_swizzle_b;
  return hook ? hook(addr) : addr;
}

inline unsigned long __swizzle_addr_w(unsigned long addr) {
  unsigned long (*hook)(unsigned long) = ath79_pci_swizzle_w;
  return hook ? hook(addr) : addr;
}

namespace host {
// Read barriers executed so far.
extern int io_read_barriers;
}  // namespace host

inline void iobarrier_r() {
  barrier();
  host::io_read_barriers++;
}

}  // namespace zavik
