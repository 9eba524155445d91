// Test controls of the host stand-ins for the PCI glue's host-controller
// registration: what was registered, and a switch that makes it fail.
#pragma once

#include <stddef.h>

namespace zavik::host {

struct pci_controller {
  bool ar71xx;  // the AR71xx controller (no arguments)
  int id;
  unsigned long cfg_base, ctrl_base, crp_base, mem_base, mem_size, io_base;
  int irq;
};

void pci_reset();
size_t pci_controller_count();
const pci_controller &pci_controller_at(size_t i);
// Registrations return an error pointer while set.
extern bool pci_registration_fails;
// Whether the AR71xx swizzles were installed.
extern bool pci_swizzles_installed;

}  // namespace zavik::host
