// PCI wireless cards on the boards: the records their (loadable) driver reads
// and the calibration fixups queued for cards without an EEPROM of their own.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct gpio_led;
struct gpio_keys_button;
struct pci_dev;

struct ath9k_pci_platform_data {
  const char *eeprom_name;
  u16 eeprom_data[2048];
  u8 *macaddr;
  int led_pin;
  u32 gpio_mask;
  u32 gpio_val;
  gpio_led *leds;
  unsigned num_leds;
  gpio_keys_button *btns;
  unsigned num_btns;
  unsigned btn_poll_interval;
};

void ap91_pci_init(const u8 *cal_data, const u8 *mac_addr);
void ap91_pci_init_simple();
void ap94_pci_init(const u8 *cal_data0, const u8 *mac_addr0, const u8 *cal_data1, const u8 *mac_addr1);
void ap9x_pci_setup_wmac_led_pin(unsigned wmac, int pin);
void ap9x_pci_setup_wmac_gpio(unsigned wmac, u32 mask, u32 val);
void ap9x_pci_setup_wmac_leds(unsigned wmac, gpio_led *leds, unsigned num_leds);
void ap9x_pci_setup_wmac_btns(unsigned wmac, gpio_keys_button *btns, unsigned num_btns, unsigned poll_interval);
ath9k_pci_platform_data *ap9x_pci_get_wmac_data(unsigned wmac);
// The platform-device hooks ap91_pci_init and ap94_pci_init install: the
// card in slot 0 (ap91), or in slots 17 and 18 (ap94), gets its record as
// platform data; both return 0.
int ap91_pci_plat_dev_init(pci_dev *dev);
int ap94_pci_plat_dev_init(pci_dev *dev);
// Queues the calibration fixup for the card in slot; at most two.
void pci_enable_ath9k_fixup(unsigned slot, const u16 *cal_data);
unsigned ath9k_pci_fixup_count();
// The early fixup of 0x168c devices: applies the queued calibration data.
void ath9k_pci_fixup(pci_dev *dev);
// Calls fn for each (register, value) of the calibration data's register
// list, which ends at register 0xffff or at the data's end; returns the count.
size_t ath9k_cal_for_each_reg(const u16 *cal_data, void (*fn)(u16 reg, u32 val, void *arg), void *arg);

}  // namespace zavik
