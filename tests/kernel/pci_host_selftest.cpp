// The SoC's PCI host controllers on the emulated boards. The generic boards
// register no controller at start-up, so each test registers the SoC's own
// (ath79_register_pci): the driver probes, registers the controller with the
// MIPS glue, which scans it at once. A test driver then binds to the
// functions found, which assigns their interrupts; an endpoint's doorbell
// (the first word of its BAR 0) raises its INTx, which must reach the
// handler of the interrupt the board's map gives it. pci_bench measures a
// configuration read through the AR71xx controller and a scan of one bus.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-pci.h>
#include <zavik/delay.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/namei.h>
#include <zavik/irqflags.h>
#include <zavik/pci.h>
#include <zavik/pci_regs.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "user_program.h"

namespace zavik {

namespace {

constexpr u32 VENDOR = 0x168c;

// The kernel's driver record as usr/modules/zmod_pci.cpp fills it.
static_assert(__builtin_offsetof(pci_driver, name) == 8 && __builtin_offsetof(pci_driver, id_table) == 12 &&
                  __builtin_offsetof(pci_driver, probe) == 16 && __builtin_offsetof(pci_driver, remove) == 20,
              "zmod_pci sets these fields");
static_assert(sizeof(pci_driver) <= 20 + 512, "zmod_pci's record is large enough");

// The functions the test driver bound, in probe order.
struct bound_functions {
  pci_dev *dev[8];
  int probes, removes;
};
bound_functions bound;

int test_probe(pci_dev *dev, const pci_device_id *) {
  if (bound.probes < 8)
    bound.dev[bound.probes] = dev;
  bound.probes++;
  return 0;
}
void test_remove(pci_dev *) { bound.removes++; }

const pci_device_id test_ids[] = {
    {VENDOR, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};
pci_driver test_driver = {
    .name = "pci_host_test",
    .id_table = test_ids,
    .probe = test_probe,
    .remove = test_remove,
};

volatile int doorbell_irqs;
void __iomem *doorbell;

irqreturn_t doorbell_handler(int, void *) {
  doorbell_irqs = doorbell_irqs + 1;
  iowrite32(0, doorbell);  // deassert the pin
  return IRQ_HANDLED;
}

// Rings dev's doorbell and waits for the handler of irq: true when it ran
// exactly once.
bool interrupt_reaches(pci_dev *dev, unsigned int irq) {
  u16 cmd;
  if (pci_read_config_word(dev, PCI_COMMAND, &cmd) ||
      pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY))
    return false;
  doorbell = ioremap(pci_resource_start(dev, 0), 4);
  if (!doorbell)
    return false;
  doorbell_irqs = 0;
  bool ok = false;
  if (!request_irq(irq, doorbell_handler, 0, "pci_host_test", &bound)) {
    iowrite32(1, doorbell);
    for (int i = 0; i < 100 && !doorbell_irqs; i++)
      udelay(10);
    ok = doorbell_irqs == 1;
    (void)free_irq(irq, &bound);
  }
  iounmap(doorbell);
  (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
  return ok;
}

// The function at slot.fn of the bus, or NULL; the caller puts it.
pci_dev *function(int busnr, unsigned slot, unsigned fn) {
  return pci_get_domain_bus_and_slot(0, static_cast<unsigned>(busnr), PCI_DEVFN(slot, fn));
}

bool in_window(const pci_dev *dev, int bar, resource_size_t start, resource_size_t end) {
  return pci_resource_len(dev, bar) && pci_resource_start(dev, bar) >= start && pci_resource_end(dev, bar) <= end;
}

}  // namespace

// generic-ar7241 (and the AR7240 of qvpim) with an endpoint on the link, the
// root complex held in reset at power-on: released and trained, the one
// function found with its BAR in the memory window and interrupt 40; a
// rescan after its removal finds it again (the scan figure of the "bench"
// target).
ZAVIK_SELFTEST(pci_ar724x_endpoint, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_bus *bus = pci_find_bus(0, 0);
  SELFTEST_CHECK(bus);
  SELFTEST_CHECK(!pci_find_bus(0, 1));
  pci_dev *dev = function(0, 0, 0);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(dev->vendor, VENDOR);
  SELFTEST_CHECK_EQ(dev->device, 0x002a);
  SELFTEST_CHECK(in_window(dev, 0, 0x10000000, 0x13ffffff));
  // The address reads back (on the AR7240 from the controller's copy).
  u32 bar0;
  SELFTEST_CHECK_EQ(pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(bar0 & ~0xfu, pci_resource_start(dev, 0));
  u32 id;
  SELFTEST_CHECK_EQ(pci_bus_read_config_dword(bus, PCI_DEVFN(1, 0), PCI_VENDOR_ID, &id), PCIBIOS_DEVICE_NOT_FOUND);
  pci_dev_put(dev);

  bound = {};
  SELFTEST_CHECK_EQ(pci_register_driver(&test_driver), 0);
  SELFTEST_CHECK_EQ(bound.probes, 1);
  dev = bound.dev[0];
  SELFTEST_CHECK_EQ(dev->irq, 40u);
  SELFTEST_CHECK(interrupt_reaches(dev, 40));
  pci_unregister_driver(&test_driver);
  SELFTEST_CHECK_EQ(bound.removes, 1);

  // The start-up scan of one bus, again from an empty bus.
  dev = function(0, 0, 0);
  SELFTEST_CHECK(dev);
  pci_lock_rescan_remove();
  pci_stop_and_remove_bus_device(dev);
  pci_dev_put(dev);
  SELFTEST_CHECK(!function(0, 0, 0));
  // The scan's messages are logged but not printed: the serial console's
  // wait for each character would be most of the figure.
  int loglevel = console_loglevel;
  console_loglevel = CONSOLE_LOGLEVEL_QUIET;
  perf_start();
  (void)pci_rescan_bus(bus);
  u32 insns = perf_read();
  console_loglevel = loglevel;
  pci_unlock_rescan_remove();
  dev = function(0, 0, 0);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK(in_window(dev, 0, 0x10000000, 0x13ffffff));
  pci_dev_put(dev);
  pr_info("pci bench: start-up scan of one bus %u instructions (report)\n", insns);
  return 0;
}

// A module's PCI driver binds to the endpoint and lets go of it, from user
// space (usr/tests/board_pci_driver.cpp). Run after pci_ar724x_endpoint.
ZAVIK_SELFTEST(pci_module_driver, selftest_stage::late) {
  pci_dev *dev = function(0, 0, 0);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK(!dev->dev.driver);
  const char *argv[] = {"/tests/board_pci_driver", nullptr};
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  SELFTEST_CHECK(!dev->dev.driver);
  pci_dev_put(dev);
  return 0;
}

// generic-ar7241 with nothing on the link: the link never trains, the bus is
// registered and empty.
ZAVIK_SELFTEST(pci_ar724x_link_down, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_bus *bus = pci_find_bus(0, 0);
  SELFTEST_CHECK(bus);
  SELFTEST_CHECK(list_empty(&bus->devices));
  SELFTEST_CHECK(list_empty(&bus->children));
  u32 id = 0x1234;
  SELFTEST_CHECK_EQ(pci_bus_read_config_dword(bus, 0, PCI_VENDOR_ID, &id), PCIBIOS_DEVICE_NOT_FOUND);
  return 0;
}

// generic-ar7161: an endpoint at slot 17 (its BAR 1 unsizable), a bridge at
// slot 18 with an endpoint at slot 2 of its bus, a function at slot 19 that
// never becomes ready; the other slots are empty.
ZAVIK_SELFTEST(pci_ar71xx_buses, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_bus *bus0 = pci_find_bus(0, 0);
  pci_bus *bus1 = pci_find_bus(0, 1);
  SELFTEST_CHECK(bus0 && bus1);
  SELFTEST_CHECK(!pci_find_bus(0, 2));
  pci_dev *ep = function(0, 17, 0), *bridge = function(0, 18, 0), *behind = function(1, 2, 0);
  pci_dev *never = function(0, 19, 0);
  SELFTEST_CHECK(ep && bridge && behind);
  SELFTEST_CHECK(!never);
  SELFTEST_CHECK_EQ(bridge->class_ >> 8, 0x0604u);
  SELFTEST_CHECK_EQ(behind->vendor, VENDOR);
  SELFTEST_CHECK(in_window(ep, 0, 0x10000000, 0x16ffffff));
  SELFTEST_CHECK(in_window(behind, 0, 0x10000000, 0x16ffffff));
  SELFTEST_CHECK_EQ(pci_resource_len(ep, 1), 0u);  // the unsizable BAR is left unset
  pci_dev_put(ep);
  pci_dev_put(bridge);
  pci_dev_put(behind);

  // Empty slots read all ones of every width, and the next cycle is clean.
  constexpr unsigned empty_slots[] = {11, 20, 31};
  for (unsigned slot : empty_slots) {
    u32 l = 0;
    u16 w = 0;
    u8 b = 0;
    SELFTEST_CHECK_EQ(pci_bus_read_config_dword(bus0, PCI_DEVFN(slot, 0), PCI_VENDOR_ID, &l),
                      PCIBIOS_DEVICE_NOT_FOUND);
    SELFTEST_CHECK_EQ(pci_bus_read_config_word(bus0, PCI_DEVFN(slot, 0), PCI_DEVICE_ID, &w),
                      PCIBIOS_DEVICE_NOT_FOUND);
    SELFTEST_CHECK_EQ(pci_bus_read_config_byte(bus0, PCI_DEVFN(slot, 0), PCI_HEADER_TYPE, &b),
                      PCIBIOS_DEVICE_NOT_FOUND);
    SELFTEST_CHECK_EQ(l, 0xffffffffu);
    SELFTEST_CHECK_EQ(w, 0xffff);
    SELFTEST_CHECK_EQ(b, 0xff);
  }
  u32 l = 0;
  SELFTEST_CHECK_EQ(pci_bus_read_config_dword(bus0, PCI_DEVFN(17, 0), PCI_VENDOR_ID, &l), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(l & 0xffff, VENDOR);
  SELFTEST_CHECK_EQ(pci_bus_read_config_dword(bus1, PCI_DEVFN(3, 0), PCI_VENDOR_ID, &l), PCIBIOS_DEVICE_NOT_FOUND);

  bound = {};
  SELFTEST_CHECK_EQ(pci_register_driver(&test_driver), 0);
  SELFTEST_CHECK_EQ(bound.probes, 2);
  ep = bound.dev[0]->bus->number == 0 ? bound.dev[0] : bound.dev[1];
  SELFTEST_CHECK_EQ(PCI_SLOT(ep->devfn), 17u);
  SELFTEST_CHECK_EQ(ep->irq, 40u);
  SELFTEST_CHECK(interrupt_reaches(ep, 40));
  pci_unregister_driver(&test_driver);
  SELFTEST_CHECK_EQ(bound.removes, 2);
  return 0;
}

// generic-qca9558 with a device on each of its two links, both found out of
// reset: buses 0 and 1, one per root complex, interrupts 40 and 41.
ZAVIK_SELFTEST(pci_qca955x_links, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_bus *bus0 = pci_find_bus(0, 0), *bus1 = pci_find_bus(0, 1);
  SELFTEST_CHECK(bus0 && bus1);
  SELFTEST_CHECK(!bus0->parent && !bus1->parent);
  SELFTEST_CHECK(bus0->sysdata != bus1->sysdata);

  bound = {};
  SELFTEST_CHECK_EQ(pci_register_driver(&test_driver), 0);
  SELFTEST_CHECK_EQ(bound.probes, 2);
  for (int i = 0; i < 2; i++) {
    pci_dev *dev = bound.dev[i];
    unsigned int want = 40 + dev->bus->number;
    SELFTEST_CHECK_EQ(dev->irq, want);
    SELFTEST_CHECK(in_window(dev, 0, dev->bus->number ? 0x12000000 : 0x10000000,
                             dev->bus->number ? 0x13ffffff : 0x11ffffff));
    SELFTEST_CHECK(interrupt_reaches(dev, want));
  }
  pci_unregister_driver(&test_driver);
  return 0;
}

// qvlyn-i registers its AR71xx controller in the board set-up, before PCI
// start-up, which scans it: the endpoint at slot 17 is there when the
// self-test runs, with its BAR assigned, and binding gives it the board
// map's interrupt (42), not the SoC's built-in one.
ZAVIK_SELFTEST(pci_startup_scan, selftest_stage::late) {
  pci_dev *dev = function(0, 17, 0);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(dev->vendor, VENDOR);
  SELFTEST_CHECK(in_window(dev, 0, 0x10000000, 0x16ffffff));
  SELFTEST_CHECK(dev->is_added);
  pci_dev_put(dev);
  bound = {};
  SELFTEST_CHECK_EQ(pci_register_driver(&test_driver), 0);
  SELFTEST_CHECK_EQ(bound.probes, 1);
  SELFTEST_CHECK_EQ(bound.dev[0]->irq, 42u);
  pci_unregister_driver(&test_driver);
  return 0;
}

// qvpim-c: the board's wireless set-up registered the controller with the
// calibration data and MAC of its hard configuration (MAC 00:0c:42:00:00:30,
// data starting 0xa55a); enabling the card in slot 0 hands it that record as
// platform data.
ZAVIK_SELFTEST(pci_board_wmac, selftest_stage::late) {
  bound = {};
  SELFTEST_CHECK_EQ(pci_register_driver(&test_driver), 0);
  SELFTEST_CHECK_EQ(bound.probes, 1);
  pci_dev *dev = bound.dev[0];
  SELFTEST_CHECK_EQ(pci_enable_device(dev), 0);
  auto *data = static_cast<ath9k_pci_platform_data *>(dev->dev.platform_data);
  SELFTEST_CHECK(data && data == ap9x_pci_get_wmac_data(0));
  SELFTEST_CHECK_EQ(data->eeprom_data[0], 0xa55a);
  SELFTEST_CHECK_EQ(data->led_pin, 9);
  static const u8 mac[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x30};
  SELFTEST_CHECK(data->macaddr && !memcmp(data->macaddr, mac, 6));
  pci_disable_device(dev);
  pci_unregister_driver(&test_driver);
  return 0;
}

// A configuration dword read through the AR71xx controller: the accessor's
// checks and lock, the controller's five register accesses (address,
// command, two error registers, data). Run after pci_ar71xx_buses.
ZAVIK_SELFTEST(pci_bench, selftest_stage::late) {
  pci_bus *bus = pci_find_bus(0, 0);
  SELFTEST_CHECK(bus);
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    u32 l;
    perf_start();
    int ret = pci_bus_read_config_dword(bus, PCI_DEVFN(17, 0), PCI_VENDOR_ID, &l);
    u32 insns = perf_read();
    SELFTEST_CHECK_EQ(ret, PCIBIOS_SUCCESSFUL);
    SELFTEST_CHECK_EQ(l & 0xffff, VENDOR);
    if (insns < best)
      best = insns;
  }
  pr_info("pci bench: configuration dword read through ar71xx-pci %u instructions (budget 200)\n", best);
  SELFTEST_CHECK(best < 200);
  return 0;
}

}  // namespace zavik
