// Host half of the PCI host controllers' register access: every access goes
// through the host model of tests/host/support/pci_ctrl_io.cpp, which keeps
// plain memory, lets a test play the hardware behind chosen registers and
// logs what was done (control header <host/pci_ctrl.h>).
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

namespace host {
u32 pci_ctrl_read(const volatile void *addr);
void pci_ctrl_write(volatile void *addr, u32 value);
}  // namespace host

inline u32 pci_ctrl_rr(const void __iomem *base, u32 reg) {
  return host::pci_ctrl_read(static_cast<const volatile u8 *>(base) + reg);
}

inline void pci_ctrl_wr(void __iomem *base, u32 reg, u32 value) {
  host::pci_ctrl_write(static_cast<volatile u8 *>(base) + reg, value);
}

}  // namespace zavik
