// The SoC's PCI and PCIe host controllers as platform devices, with their
// register windows, memory and I/O windows and interrupt.
#include <asm/mach-ath79/pci.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>

namespace zavik {

namespace {

resource mem_res(const char *name, unsigned long start, unsigned long end) {
  return {start, end, name, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}

platform_device *register_or_err(const char *name, int id, const resource *res, unsigned n) {
  return platform_device_register_simple(name, id, res, n);
}

}  // namespace

__init platform_device *ath79_register_pci_ar71xx() {
  resource res[] = {
      mem_res("cfg_base", 0x17010000, 0x170100ff),
      {2, 2, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
      {0, 0, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
      mem_res("mem_base", 0x10000000, 0x16ffffff),
  };
  return register_or_err("ar71xx-pci", -1, res, ARRAY_SIZE(res));
}

__init platform_device *ath79_register_pci_ar724x(int id, unsigned long cfg_base, unsigned long ctrl_base,
                                                  unsigned long crp_base, unsigned long mem_base,
                                                  unsigned long mem_size, unsigned long io_base, int irq) {
  unsigned long uirq = static_cast<unsigned long>(irq);
  resource res[] = {
      mem_res("cfg_base", cfg_base, cfg_base + 0x1000 - 1),
      mem_res("ctrl_base", ctrl_base, ctrl_base + 0x100 - 1),
      {uirq, uirq, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
      mem_res("mem_base", mem_base, mem_base + mem_size - 1),
      {io_base, io_base, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
      mem_res("crp_base", crp_base, crp_base + 0x1000 - 1),
  };
  return register_or_err("ar724x-pci", id, res, ARRAY_SIZE(res));
}

}  // namespace zavik
