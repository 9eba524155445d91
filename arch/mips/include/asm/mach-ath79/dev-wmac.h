// The SoC's built-in wireless MAC ("ath9k" and its per-SoC names) and the
// record the (loadable) wireless driver reads.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct ath9k_platform_data {
  const char *eeprom_name;
  u16 eeprom_data[2048];
  u8 *macaddr;
  int led_pin;
  u32 gpio_mask;
  u32 gpio_val;
  bool is_clk_25mhz;
  bool tx_gain_buffalo;
  bool disable_2ghz;
  bool disable_5ghz;
  int (*get_mac_revision)();
  int (*external_reset)();
  void *leds;
  unsigned num_leds;
  void *btns;
  unsigned num_btns;
  unsigned btn_poll_interval;
};

void ath79_register_wmac(const u8 *cal_data, const u8 *mac_addr);
void ath79_register_wmac_simple();
void ath79_wmac_disable_2ghz();
void ath79_wmac_disable_5ghz();
void ath79_wmac_set_tx_gain_buffalo();
void ath79_wmac_set_led_pin(int gpio);
void ath79_wmac_set_ext_lna_gpio(unsigned chain, int gpio);
// Fills mac with the address held in the OTP memory; false when none is.
bool ar93xx_wmac_read_mac_address(u8 *mac);
extern ath9k_platform_data ath79_wmac_data;

}  // namespace zavik
