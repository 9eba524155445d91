// The built-in wireless MAC: per-SoC register window, interrupt, reference
// clock and reset hooks, and the board's calibration data and address.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

ath9k_platform_data ath79_wmac_data;

namespace {

u8 ath79_wmac_mac[6];
const char *wmac_name = "ath9k";
resource wmac_res[2];

constexpr u32 AR933X_BOOTSTRAP = 0xac;
constexpr u32 AR934X_BOOTSTRAP = 0xb0;

int ar913x_wmac_reset() {
  ath79_device_reset_set(0x400000);
  mdelay(10);
  ath79_device_reset_clear(0x400000);
  mdelay(10);
  return 0;
}

int ar933x_wmac_reset() {
  ath79_device_reset_set(0x800);
  ath79_device_reset_clear(0x800);
  for (int retries = 20;; retries--) {
    if (!(ath79_reset_rr(AR933X_BOOTSTRAP) & 0x10))
      return 0;
    if (!retries)
      break;
    mdelay(10);
  }
  pr_err("ar933x: WMAC reset timed out\n");
  return -ETIMEDOUT;
}

int ar955x_wmac_reset() {
  // Wait for the DDR controller to finish the radio's outstanding accesses.
  for (int i = 0; i < 10; i++) {
    if (!(ath79_ddr_rr(0x108) & 0x800000))
      break;
    udelay(10);
  }
  ath79_device_reset_set(0x8000000);
  udelay(10);
  ath79_device_reset_clear(0x8000000);
  udelay(10);
  return 0;
}

int ar93xx_get_soc_revision() { return static_cast<int>(ath79_soc_rev); }

void set_window(unsigned long start, unsigned long end, int irq) {
  wmac_res[0] = {start, end, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  unsigned long i = static_cast<unsigned long>(irq);
  wmac_res[1] = {i, i, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
}

void wmac_setup() {
  ath9k_platform_data &d = ath79_wmac_data;
  if (soc_is_ar913x()) {
    set_window(0x180c0000, 0x180effff, 2);
    ar913x_wmac_reset();
    d.external_reset = ar913x_wmac_reset;
  } else if (soc_is_ar933x()) {
    wmac_name = "ar933x_wmac";
    set_window(0x18100000, 0x1811ffff, 2);
    ar933x_wmac_reset();
    d.is_clk_25mhz = !(ath79_reset_rr(AR933X_BOOTSTRAP) & 0x1);
    d.external_reset = ar933x_wmac_reset;
    if (ath79_soc_rev == 1)
      d.get_mac_revision = ar93xx_get_soc_revision;
  } else if (soc_is_ar934x()) {
    wmac_name = "ar934x_wmac";
    set_window(0x18100000, 0x1811ffff, 47);
    d.is_clk_25mhz = !(ath79_reset_rr(AR934X_BOOTSTRAP) & 0x10);
    d.get_mac_revision = ar93xx_get_soc_revision;
  } else if (soc_is_qca953x()) {
    wmac_name = "qca953x_wmac";
    set_window(0x18100000, 0x1811ffff, 47);
    d.is_clk_25mhz = true;
    d.get_mac_revision = ar93xx_get_soc_revision;
  } else if (soc_is_qca955x()) {
    wmac_name = "qca955x_wmac";
    set_window(0x18100000, 0x1811ffff, 47);
    d.is_clk_25mhz = !(ath79_reset_rr(AR934X_BOOTSTRAP) & 0x10);
    d.external_reset = ar955x_wmac_reset;
  } else if (soc_is_tp9343() || soc_is_qca956x()) {
    wmac_name = "qca956x_wmac";
    set_window(0x18100000, 0x1811ffff, 47);
    d.is_clk_25mhz = !(ath79_reset_rr(AR934X_BOOTSTRAP) & 0x4);
    d.get_mac_revision = ar93xx_get_soc_revision;
  } else {
    BUG();
  }
}

}  // namespace

__init void ath79_register_wmac(const u8 *cal_data, const u8 *mac_addr) {
  wmac_setup();
  if (cal_data)
    memcpy(ath79_wmac_data.eeprom_data, cal_data, sizeof(ath79_wmac_data.eeprom_data));
  if (mac_addr) {
    memcpy(ath79_wmac_mac, mac_addr, sizeof(ath79_wmac_mac));
    ath79_wmac_data.macaddr = ath79_wmac_mac;
  }
  platform_device_info info = {nullptr, nullptr, wmac_name, -1, wmac_res, 2,
                               &ath79_wmac_data, sizeof(ath79_wmac_data), 0, nullptr};
  (void)platform_device_register_full(&info);
}

__init void ath79_register_wmac_simple() {
  ath79_wmac_data.eeprom_name = "soc_wmac.eeprom";
  ath79_register_wmac(nullptr, nullptr);
}

__init void ath79_wmac_disable_2ghz() { ath79_wmac_data.disable_2ghz = true; }
__init void ath79_wmac_disable_5ghz() { ath79_wmac_data.disable_5ghz = true; }
__init void ath79_wmac_set_tx_gain_buffalo() { ath79_wmac_data.tx_gain_buffalo = true; }
__init void ath79_wmac_set_led_pin(int gpio) { ath79_wmac_data.led_pin = gpio; }

__init void ath79_wmac_set_ext_lna_gpio(unsigned chain, int gpio) {
  if (!soc_is_ar934x())
    return;
  if (chain > 1) {
    WARN_ON(1);
    return;
  }
  char *label = static_cast<char *>(kmalloc(16, GFP_KERNEL));
  if (!label)
    return;
  snprintf(label, 16, "external LNA%u", chain);
  if (gpio_request_one(static_cast<unsigned>(gpio), GPIOF_OUT_INIT_LOW, label)) {
    pr_err("unable to request GPIO%d for external LNA%u\n", gpio, chain);
    kfree(label);
    return;
  }
  ath79_gpio_output_select(static_cast<unsigned>(gpio), static_cast<u8>(46 + chain));
}

}  // namespace zavik
