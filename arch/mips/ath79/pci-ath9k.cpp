// Board data of PCI wireless cards: calibration data and addresses kept for
// the card's driver, and the list of cards whose configuration is fixed up
// from that data before they are enumerated.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-pci.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/pci.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

ath9k_pci_platform_data ap9x_wmac0_data, ap9x_wmac1_data;
u8 ap9x_wmac0_mac[6], ap9x_wmac1_mac[6];

struct ath9k_fixup {
  const u16 *cal_data;
  unsigned slot;
};
ath9k_fixup ath9k_fixups[2];
unsigned ath9k_num_fixups;

void set_card(ath9k_pci_platform_data &d, u8 *macbuf, const u8 *cal_data, const u8 *mac_addr) {
  if (cal_data)
    memcpy(d.eeprom_data, cal_data, sizeof(d.eeprom_data));
  if (mac_addr) {
    memcpy(macbuf, mac_addr, 6);
    d.macaddr = macbuf;
  }
}

}  // namespace

void pci_enable_ath9k_fixup(unsigned slot, const u16 *cal_data) {
  if (ath9k_num_fixups >= ARRAY_SIZE(ath9k_fixups))
    return;
  ath9k_fixups[ath9k_num_fixups].slot = slot;
  ath9k_fixups[ath9k_num_fixups].cal_data = cal_data;
  ath9k_num_fixups++;
}

unsigned ath9k_pci_fixup_count() { return ath9k_num_fixups; }

// The register list of calibration data: triples (offset, low, high) from
// word 3 until offset 0xffff, never past the data's 2048 words.
size_t ath9k_cal_for_each_reg(const u16 *cal_data, void (*fn)(u16 reg, u32 val, void *arg), void *arg) {
  constexpr size_t words = sizeof(ath9k_pci_platform_data::eeprom_data) / sizeof(u16);
  size_t n = 0;
  for (size_t i = 3; i + 2 < words && cal_data[i] != 0xffff; i += 3, n++)
    fn(cal_data[i], static_cast<u32>(cal_data[i + 2]) << 16 | cal_data[i + 1], arg);
  return n;
}

namespace {

void ath9k_cal_write(u16 reg, u32 val, void *arg) {
  iowrite32(val, static_cast<u8 __iomem *>(arg) + reg);
  udelay(100);
}

}  // namespace

// Brings a card without an EEPROM of its own into shape from the board's
// calibration data before it is enumerated.
void ath9k_pci_fixup(pci_dev *dev) {
  const u16 *cal_data = nullptr;
  for (unsigned i = 0; i < ath9k_num_fixups; i++) {
    if (ath9k_fixups[i].cal_data && ath9k_fixups[i].slot == PCI_SLOT(dev->devfn)) {
      cal_data = ath9k_fixups[i].cal_data;
      break;
    }
  }
  if (!cal_data)
    return;
  if (cal_data[0] != 0xa55a) {
    printk(KERN_ERR "pci %s: invalid calibration data\n", pci_name(dev));
    return;
  }
  printk(KERN_INFO "pci %s: fixup device configuration\n", pci_name(dev));

  u8 __iomem *mem = static_cast<u8 __iomem *>(ioremap(AR71XX_PCI_WIN_BASE, 0x10000));
  if (!mem) {
    printk(KERN_ERR "pci %s: ioremap error\n", pci_name(dev));
    return;
  }
  u32 bar0;
  pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0);
  switch (ath79_soc) {
    case ATH79_SOC_AR7161:
      pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0x10000000);
      break;
    case ATH79_SOC_AR7240:
      pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0x0000ffff);
      break;
    case ATH79_SOC_AR7241:
    case ATH79_SOC_AR7242:
    case ATH79_SOC_AR9344:
      pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0x1000ffff);
      break;
    default:
      BUG();
  }
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  cmd |= PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY;
  pci_write_config_word(dev, PCI_COMMAND, cmd);

  ath9k_cal_for_each_reg(cal_data, ath9k_cal_write, mem);

  u32 val;
  pci_read_config_dword(dev, PCI_VENDOR_ID, &val);
  dev->vendor = static_cast<u16>(val & 0xffff);
  dev->device = static_cast<u16>(val >> 16);
  pci_read_config_dword(dev, PCI_CLASS_REVISION, &val);
  dev->revision = static_cast<u8>(val & 0xff);
  dev->class_ = val >> 8;

  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  cmd &= static_cast<u16>(~(PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY));
  pci_write_config_word(dev, PCI_COMMAND, cmd);
  pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, bar0);
  iounmap(mem);
}

// When a card is enabled: the board's record for the card's slot becomes its
// platform data, for its driver to find.
int ap91_pci_plat_dev_init(pci_dev *dev) {
  if (PCI_SLOT(dev->devfn) == 0)
    dev->dev.platform_data = &ap9x_wmac0_data;
  return 0;
}

int ap94_pci_plat_dev_init(pci_dev *dev) {
  switch (PCI_SLOT(dev->devfn)) {
    case 17:
      dev->dev.platform_data = &ap9x_wmac0_data;
      break;
    case 18:
      dev->dev.platform_data = &ap9x_wmac1_data;
      break;
  }
  return 0;
}

__init void ap91_pci_init(const u8 *cal_data, const u8 *mac_addr) {
  set_card(ap9x_wmac0_data, ap9x_wmac0_mac, cal_data, mac_addr);
  ath79_pci_set_plat_dev_init(ap91_pci_plat_dev_init);
  (void)ath79_register_pci();
  pci_enable_ath9k_fixup(0, ap9x_wmac0_data.eeprom_data);
}

__init void ap91_pci_init_simple() {
  ap91_pci_init(nullptr, nullptr);
  ap9x_wmac0_data.eeprom_name = "pci_wmac0.eeprom";
}

__init void ap94_pci_init(const u8 *cal_data0, const u8 *mac_addr0, const u8 *cal_data1, const u8 *mac_addr1) {
  set_card(ap9x_wmac0_data, ap9x_wmac0_mac, cal_data0, mac_addr0);
  set_card(ap9x_wmac1_data, ap9x_wmac1_mac, cal_data1, mac_addr1);
  ath79_pci_set_plat_dev_init(ap94_pci_plat_dev_init);
  (void)ath79_register_pci();
  pci_enable_ath9k_fixup(17, ap9x_wmac0_data.eeprom_data);
  pci_enable_ath9k_fixup(18, ap9x_wmac1_data.eeprom_data);
}

ath9k_pci_platform_data *ap9x_pci_get_wmac_data(unsigned wmac) {
  switch (wmac) {
    case 0:
      return &ap9x_wmac0_data;
    case 1:
      return &ap9x_wmac1_data;
  }
  return nullptr;
}

__init void ap9x_pci_setup_wmac_led_pin(unsigned wmac, int pin) {
  if (ath9k_pci_platform_data *d = ap9x_pci_get_wmac_data(wmac))
    d->led_pin = pin;
}

__init void ap9x_pci_setup_wmac_gpio(unsigned wmac, u32 mask, u32 val) {
  if (ath9k_pci_platform_data *d = ap9x_pci_get_wmac_data(wmac)) {
    d->gpio_mask = mask;
    d->gpio_val = val;
  }
}

__init void ap9x_pci_setup_wmac_leds(unsigned wmac, gpio_led *leds, unsigned num_leds) {
  if (ath9k_pci_platform_data *d = ap9x_pci_get_wmac_data(wmac)) {
    d->leds = leds;
    d->num_leds = num_leds;
  }
}

__init void ap9x_pci_setup_wmac_btns(unsigned wmac, gpio_keys_button *btns, unsigned num_btns,
                                     unsigned poll_interval) {
  if (ath9k_pci_platform_data *d = ap9x_pci_get_wmac_data(wmac)) {
    d->btns = btns;
    d->num_btns = num_btns;
    d->btn_poll_interval = poll_interval;
  }
}

}  // namespace zavik
