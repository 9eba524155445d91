// Board data of PCI wireless cards: calibration data and addresses kept for
// the card's driver, and the list of cards whose configuration is fixed up
// from that data before they are enumerated.
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-pci.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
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

__init void ap91_pci_init(const u8 *cal_data, const u8 *mac_addr) {
  set_card(ap9x_wmac0_data, ap9x_wmac0_mac, cal_data, mac_addr);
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
