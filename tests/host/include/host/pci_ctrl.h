// Test controls of the host model behind the PCI host controllers' register
// access (asm/mach-ath79/pci-ctrl-io.h): registers are the words of the
// window the test maps; a test may stand behind the accesses with two hooks
// (the hardware's side of a register) and reads the log of what was done.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik::host {

struct pci_ctrl_access {
  bool write;
  const volatile void *addr;
  u32 value;  // written, or returned by the read
};

// A read hook gets the stored word and returns the value read; a write hook
// gets the value written and returns the word to store.
using pci_ctrl_read_hook = u32 (*)(const volatile void *addr, u32 stored, void *ctx);
using pci_ctrl_write_hook = u32 (*)(volatile void *addr, u32 value, void *ctx);

// Removes the hooks and empties the log.
void pci_ctrl_reset();
void pci_ctrl_set_hooks(pci_ctrl_read_hook read, pci_ctrl_write_hook write, void *ctx);
// The accesses since the last reset, in order (the log keeps the first 4096).
size_t pci_ctrl_log_size();
pci_ctrl_access pci_ctrl_log_at(size_t i);

}  // namespace zavik::host
