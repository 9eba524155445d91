// Register access of the PCI host controllers: 32-bit loads and stores in the
// processor's byte order on a mapped window (control registers, the
// configuration cycle registers, the memory-mapped configuration space). No
// barrier: the drivers read a register back where a write must have landed.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

__always_inline u32 pci_ctrl_rr(const void __iomem *base, u32 reg) {
  return *reinterpret_cast<const volatile u32 *>(static_cast<const volatile u8 *>(base) + reg);
}

__always_inline void pci_ctrl_wr(void __iomem *base, u32 reg, u32 value) {
  *reinterpret_cast<volatile u32 *>(static_cast<volatile u8 *>(base) + reg) = value;
}

}  // namespace zavik
