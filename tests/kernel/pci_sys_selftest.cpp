// The PCI files and per-device services on an emulated board: the AR7241's
// link carries the 168c:0030 endpoint (VPD, ROM, 5 GT/s link). The boards
// register no controller at start-up, so each test registers the SoC's own
// (ath79_register_pci), which scans it at once.
#include <asm/mach-ath79/pci.h>
#include <zavik/errno.h>
#include <zavik/namei.h>
#include <zavik/kernel.h>
#include <zavik/pci.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>

#include "user_program.h"

namespace zavik {

namespace {

int bind_probe(pci_dev *, const pci_device_id *) { return 0; }
const pci_device_id bind_ids[] = {{0x168c, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
pci_driver bind_driver = {.name = "pci_sys_test", .id_table = bind_ids, .probe = bind_probe};

pci_dev *endpoint() {
  if (ath79_register_pci())
    return nullptr;
  return pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
}

}  // namespace

// The card's VPD (an identifier string of 0x20 bytes and the end tag), its
// header-phase fixup, then the sysfs and /proc files from user space
// (usr/tests/board_pci_sysfs.cpp).
ZAVIK_SELFTEST(pci_sys_files, selftest_stage::late) {
  pci_dev *dev = endpoint();
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(dev->vendor, 0x168c);
  SELFTEST_CHECK_EQ(dev->device, 0x0030);
  SELFTEST_CHECK(dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  u8 vpd[0x40];
  SELFTEST_CHECK_EQ(pci_read_vpd(dev, 0, sizeof(vpd), vpd), 0x24);
  SELFTEST_CHECK_EQ(vpd[0], 0x82);
  SELFTEST_CHECK_EQ(vpd[3], 'A');
  SELFTEST_CHECK_EQ(vpd[0x23], 0x78);
  SELFTEST_CHECK_EQ(pci_write_vpd(dev, 0, 3, vpd), -EINVAL);
  // Binding assigns the interrupt (40, the link's); the program needs the
  // function without a driver.
  SELFTEST_CHECK_EQ(pci_register_driver(&bind_driver), 0);
  pci_unregister_driver(&bind_driver);
  SELFTEST_CHECK_EQ(dev->irq, 40u);
  // Its power-management reset is a method, so it has a "reset" file.
  SELFTEST_CHECK(dev->reset_fn);
  const char *argv[] = {"/tests/board_pci_sysfs", "reset", nullptr};
  pci_dev_put(dev);
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  return 0;
}

// A card whose VPD flag never flips: the access gives up after 125 ms.
ZAVIK_SELFTEST(pci_vpd_stuck, selftest_stage::late) {
  pci_dev *dev = endpoint();
  SELFTEST_CHECK(dev);
  u8 vpd[4];
  SELFTEST_CHECK_EQ(pci_read_vpd(dev, 0, sizeof(vpd), vpd), -ETIMEDOUT);
  pci_dev_put(dev);
  return 0;
}

// generic-ar7161 with a bridge in slots 17 and 18, each with a card alone
// behind it: 168c:0029, and 168c:0030, which the fixup table marks as not to
// be reset through its bus. Neither card has another reset method.
ZAVIK_SELFTEST(pci_no_bus_reset, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_dev *plain = pci_get_device(0x168c, 0x0029, nullptr);
  pci_dev *flagged = pci_get_device(0x168c, 0x0030, nullptr);
  SELFTEST_CHECK(plain && flagged);
  SELFTEST_CHECK(!pci_is_root_bus(plain->bus) && !pci_is_root_bus(flagged->bus));
  SELFTEST_CHECK(!(plain->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET));
  SELFTEST_CHECK(flagged->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  SELFTEST_CHECK_EQ(pci_probe_reset_bus(plain->bus), 0);
  SELFTEST_CHECK_EQ(pci_probe_reset_bus(flagged->bus), -ENOTTY);
  SELFTEST_CHECK_EQ(pci_probe_reset_function(plain), 0);
  SELFTEST_CHECK_EQ(pci_probe_reset_function(flagged), -ENOTTY);
  SELFTEST_CHECK(plain->reset_fn && !flagged->reset_fn);  // and so no "reset" file
  pci_dev_put(plain);
  pci_dev_put(flagged);
  return 0;
}

// The configuration bytes of every function as user space reads them
// (usr/tests/board_pci_dump.cpp), after the kernel's own view of the card:
// its IDs, BAR 0, ROM and capability list, for the boot test to hold the
// host's lspci reading of the dump against.
ZAVIK_SELFTEST(pci_config_dump, selftest_stage::late) {
  pci_dev *dev = endpoint();
  SELFTEST_CHECK(dev);
  char caps[64] = "";
  size_t len = 0;
  u8 pos = 0;
  SELFTEST_CHECK_EQ(pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos), PCIBIOS_SUCCESSFUL);
  for (int ttl = 48; pos && ttl--;) {
    u8 id = 0, next = 0;
    (void)pci_read_config_byte(dev, pos, &id);
    (void)pci_read_config_byte(dev, pos + 1, &next);
    len += scnprintf(caps + len, sizeof(caps) - len, " %02x=%02x", pos, id);
    pos = next;
  }
  pr_info("pci-dump expect: %02x:%02x.%d %04x:%04x bar0 %08x rom %08x caps%s\n", dev->bus->number,
          PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), dev->vendor, dev->device,
          static_cast<unsigned>(pci_resource_start(dev, 0)),
          static_cast<unsigned>(pci_resource_start(dev, PCI_ROM_RESOURCE)), caps);
  pci_dev_put(dev);
  const char *argv[] = {"/tests/board_pci_dump", nullptr};
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  return 0;
}

}  // namespace zavik
