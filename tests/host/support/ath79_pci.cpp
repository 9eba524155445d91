// Host stand-ins for the PCI glue's host-controller registration, recording
// each call. Weak, so the real glue takes over once it is in the host library.
#include <host/ath79_pci.h>
#include <asm/mach-ath79/pci.h>
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/errno.h>

namespace zavik {

struct platform_device {
  int unused;
};

bool host::pci_registration_fails;
bool host::pci_swizzles_installed;

namespace {
host::pci_controller controllers[8];
size_t nr_controllers;
platform_device dummy_device;

platform_device *record(const host::pci_controller &c) {
  if (nr_controllers < 8)
    controllers[nr_controllers++] = c;
  return host::pci_registration_fails ? ERR_PTR<platform_device>(-ENOMEM) : &dummy_device;
}
}  // namespace

void host::pci_reset() {
  nr_controllers = 0;
  pci_registration_fails = false;
  pci_swizzles_installed = false;
}
size_t host::pci_controller_count() { return nr_controllers; }
const host::pci_controller &host::pci_controller_at(size_t i) { return controllers[i]; }

__weak platform_device *ath79_register_pci_ar71xx() { return record({true, -1, 0, 0, 0, 0, 0, 0, 0}); }

__weak platform_device *ath79_register_pci_ar724x(int id, unsigned long cfg_base, unsigned long ctrl_base,
                                                  unsigned long crp_base, unsigned long mem_base,
                                                  unsigned long mem_size, unsigned long io_base, int irq) {
  return record({false, id, cfg_base, ctrl_base, crp_base, mem_base, mem_size, io_base, irq});
}

__weak unsigned long ar71xx_pci_swizzle_b(unsigned long addr) { return addr ^ 3; }
__weak unsigned long ar71xx_pci_swizzle_w(unsigned long addr) { return addr ^ 2; }

__weak void ath79_pci_set_swizzle(unsigned long (*b)(unsigned long), unsigned long (*w)(unsigned long)) {
  host::pci_swizzles_installed = b == ar71xx_pci_swizzle_b && w == ar71xx_pci_swizzle_w;
}

}  // namespace zavik
