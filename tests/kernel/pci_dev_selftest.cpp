// The PCI device services on an emulated board's functions: power states
// through the power-management capability (one function refuses D3hot, the
// other loses its BARs in D3hot and gets them back), and a function-level
// reset of a function that stays silent for 70 s afterwards, waited for
// until the doubling delay passes a minute and then given up; secondary bus
// resets, refused for a card whose fixup forbids them.
#include <asm/mach-ath79/pci.h>
#include <zavik/pci.h>
#include <zavik/pci_regs.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>

namespace zavik {

// generic-qca9558 with a function on each root complex: link 0's refuses
// D3hot, link 1's goes silent for 70 s after a function-level reset.
ZAVIK_SELFTEST(pci_dev_power_reset, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_dev *refuses = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
  pci_dev *dev = pci_get_domain_bus_and_slot(0, 1, PCI_DEVFN(0, 0));
  SELFTEST_CHECK(refuses && dev);
  SELFTEST_CHECK(refuses->pm_cap && dev->pm_cap);

  // The state field keeps D0: reported, and not an error.
  SELFTEST_CHECK_EQ(pci_set_power_state(refuses, PCI_D0), 0);
  SELFTEST_CHECK_EQ(pci_set_power_state(refuses, PCI_D3hot), 0);
  SELFTEST_CHECK_EQ(refuses->current_state, PCI_D0);

  // D3hot and back without no-soft-reset: the BARs are written again.
  SELFTEST_CHECK_EQ(pci_set_power_state(dev, PCI_D0), 0);
  SELFTEST_CHECK_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
  SELFTEST_CHECK_EQ(dev->current_state, PCI_D3hot);
  SELFTEST_CHECK_EQ(pci_set_power_state(dev, PCI_D2), -EINVAL);
  SELFTEST_CHECK_EQ(pci_set_power_state(dev, PCI_D0), 0);
  SELFTEST_CHECK_EQ(dev->current_state, PCI_D0);
  u32 bar0;
  SELFTEST_CHECK_EQ(pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(bar0 & ~0xfu, pci_resource_start(dev, 0));

  // FLR applies; the reset waits for the silent function, then gives up.
  SELFTEST_CHECK_EQ(pci_probe_reset_function(dev), 0);
  SELFTEST_CHECK_EQ(pci_reset_function(dev), 0);
  pci_dev_put(refuses);
  pci_dev_put(dev);
  return 0;
}

}  // namespace zavik

namespace zavik {

// generic-ar7161 with two bridges, each with one card behind it: 168c:0030,
// which its fixup keeps from secondary bus resets, and 168c:0029, which the
// bus reset returns to power-on until its saved state is written back.
ZAVIK_SELFTEST(pci_dev_bus_reset, selftest_stage::late) {
  SELFTEST_CHECK_EQ(ath79_register_pci(), 0);
  pci_dev *card = pci_get_device(0x168c, 0x0030, nullptr);
  pci_dev *other = pci_get_device(0x168c, 0x0029, nullptr);
  SELFTEST_CHECK(card && other);
  SELFTEST_CHECK(!pci_is_root_bus(card->bus) && !pci_is_root_bus(other->bus));

  SELFTEST_CHECK(card->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  SELFTEST_CHECK_EQ(pci_probe_reset_function(card), -ENOTTY);
  SELFTEST_CHECK_EQ(pci_reset_bus(card->bus), -ENOTTY);

  SELFTEST_CHECK_EQ(pci_probe_reset_function(other), 0);
  u32 bar0;
  SELFTEST_CHECK_EQ(pci_read_config_dword(other, PCI_BASE_ADDRESS_0, &bar0), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK(bar0 & ~0xfu);
  SELFTEST_CHECK_EQ(pci_save_state(other), 0);
  SELFTEST_CHECK_EQ(__pci_reset_function(other), 0);
  u32 after;
  SELFTEST_CHECK_EQ(pci_read_config_dword(other, PCI_BASE_ADDRESS_0, &after), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(after & ~0xfu, 0u);  // the card was reset
  pci_restore_state(other);
  SELFTEST_CHECK_EQ(pci_read_config_dword(other, PCI_BASE_ADDRESS_0, &after), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(after, bar0);
  // The whole-function form saves and restores around the pulse itself.
  SELFTEST_CHECK_EQ(pci_reset_function(other), 0);
  SELFTEST_CHECK_EQ(pci_read_config_dword(other, PCI_BASE_ADDRESS_0, &after), PCIBIOS_SUCCESSFUL);
  SELFTEST_CHECK_EQ(after, bar0);
  pci_dev_put(card);
  pci_dev_put(other);
  return 0;
}

}  // namespace zavik
