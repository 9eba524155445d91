// Self-tests of the board setups on the emulated boards: which platform
// devices a board routine registered, and in which order.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-eth.h>
#include <asm/mach-ath79/machtypes.h>
#include <asm/mips_machine.h>
#include <zavik/device.h>
#include <zavik/platform_device.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr unsigned kMaxSeen = 64;

struct seen_devices {
  const char *names[kMaxSeen];
  unsigned count;
};

int note_device(device *dev, void *data) {
  auto *s = static_cast<seen_devices *>(data);
  if (s->count < kMaxSeen)
    s->names[s->count++] = dev_name(dev);
  return 0;
}

// Platform devices in registration order.
seen_devices platform_devices() {
  seen_devices s{};
  bus_for_each_dev(&platform_bus_type, nullptr, &s, note_device);
  return s;
}

// Position of the device of that name, or -1.
int position(const seen_devices &s, const char *name) {
  for (unsigned i = 0; i < s.count; i++)
    if (!strcmp(s.names[i], name))
      return static_cast<int>(i);
  return -1;
}

// Devices whose name starts with prefix.
unsigned count_prefix(const seen_devices &s, const char *prefix) {
  unsigned n = 0;
  for (unsigned i = 0; i < s.count; i++)
    n += !strncmp(s.names[i], prefix, strlen(prefix));
  return n;
}

}  // namespace

// qvlynf: eth1 goes first, with the board's reset button and SPI devices.
ZAVIK_SELFTEST(board_qvlynf, selftest_stage::late) {
  SELFTEST_CHECK_EQ(mips_machtype, ATH79_MACH_QVLYN_F);
  seen_devices s = platform_devices();
  int eth0 = position(s, "ag71xx.0"), eth1 = position(s, "ag71xx.1");
  SELFTEST_CHECK(eth0 >= 0 && eth1 >= 0);
  SELFTEST_CHECK(eth1 < eth0);
  SELFTEST_CHECK(position(s, "ag71xx-mdio.0") >= 0);
  SELFTEST_CHECK(position(s, "gpio-keys-polled") >= 0);
  SELFTEST_CHECK(position(s, "leds-gpio") >= 0);
  SELFTEST_CHECK(position(s, "qvlyn-spi") >= 0);
  SELFTEST_CHECK(position(s, "qvlyn-nand") >= 0);
  // The base address from the command line, offset per port.
  static const u8 eth0_mac[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x11};
  SELFTEST_CHECK(!memcmp(ath79_eth0_data.mac_addr, eth0_mac, 6));
  SELFTEST_CHECK(!memcmp(ath79_eth1_data.mac_addr, ath79_mac_base, 6));
  SELFTEST_CHECK_EQ(ath79_eth1_data.phy_if_mode, PHY_INTERFACE_MODE_RMII);
  // No USB on this board.
  SELFTEST_CHECK_EQ(count_prefix(s, "ohci-platform") + count_prefix(s, "ehci-platform"), 0u);
  return 0;
}

// qvlyni: no reset button; the GPIO MDIO bus serves eth1; USB on an AR71xx.
ZAVIK_SELFTEST(board_qvlyni, selftest_stage::late) {
  SELFTEST_CHECK_EQ(mips_machtype, ATH79_MACH_QVLYN_I);
  seen_devices s = platform_devices();
  SELFTEST_CHECK_EQ(position(s, "gpio-keys-polled"), -1);
  SELFTEST_CHECK(position(s, "mdio-gpio") >= 0);
  SELFTEST_CHECK(position(s, "ag71xx.1") < position(s, "ag71xx.0"));
  SELFTEST_CHECK(ath79_eth1_data.mii_bus_dev && !strcmp(dev_name(ath79_eth1_data.mii_bus_dev), "mdio-gpio"));
  SELFTEST_CHECK_EQ(count_prefix(s, "ohci-platform"), 1u);
  SELFTEST_CHECK_EQ(count_prefix(s, "ehci-platform"), 1u);
  SELFTEST_CHECK(position(s, "ar71xx-pci") >= 0);
  return 0;
}

// A board whose flash holds no boot-loader configuration registers nothing.
ZAVIK_SELFTEST(board_no_hard_config, selftest_stage::late) {
  seen_devices s = platform_devices();
  SELFTEST_CHECK_EQ(count_prefix(s, "ag71xx"), 0u);
  SELFTEST_CHECK_EQ(position(s, "ath79-spi"), -1);
  SELFTEST_CHECK_EQ(position(s, "gpio-keys-polled"), -1);
  SELFTEST_CHECK_EQ(position(s, "leds-gpio"), -1);
  return 0;
}

}  // namespace zavik

#include <asm/mach-ath79/dev-usb.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <asm/mach-ath79/qv-nand.h>
#include <zavik/gpio.h>
#include <zavik/irqflags.h>

namespace zavik {

// qvsil: the name from the hard configuration, not prefixed twice; SPI flash,
// one Ethernet port, the wireless MAC with base + 4 and the reset button.
ZAVIK_SELFTEST(board_qvsil, selftest_stage::late) {
  SELFTEST_CHECK_EQ(mips_machtype, ATH79_MACH_QVSIL);
  SELFTEST_CHECK(!strcmp(mips_get_machine_name(), "Quenholt Pellmarrow SIL-2"));
  seen_devices s = platform_devices();
  SELFTEST_CHECK(position(s, "ath79-spi") >= 0);
  SELFTEST_CHECK(position(s, "ag71xx.1") >= 0);
  SELFTEST_CHECK_EQ(position(s, "ag71xx.0"), -1);
  SELFTEST_CHECK(position(s, "ar934x_wmac") >= 0);
  SELFTEST_CHECK(position(s, "gpio-keys-polled") >= 0);
  SELFTEST_CHECK(position(s, "leds-gpio") >= 0);
  SELFTEST_CHECK_EQ(count_prefix(s, "ehci-platform") + count_prefix(s, "ci_hdrc"), 0u);
  static const u8 wmac[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x14};
  SELFTEST_CHECK(ath79_wmac_data.macaddr && !memcmp(ath79_wmac_data.macaddr, wmac, 6));
  SELFTEST_CHECK(ath79_wmac_data.is_clk_25mhz == false);
  return 0;
}

// qvfen-c: the NAND controller, both MACs, the SFP line, USB in host mode
// with the reset hook of a later AR934x revision.
ZAVIK_SELFTEST(board_qvfen, selftest_stage::late) {
  SELFTEST_CHECK_EQ(mips_machtype, ATH79_MACH_QVFEN_C);
  SELFTEST_CHECK(!strcmp(mips_get_machine_name(), "Quenholt Pellmarrow FEN-C"));
  seen_devices s = platform_devices();
  SELFTEST_CHECK(position(s, "ar934x-nfc") >= 0);
  SELFTEST_CHECK(position(s, "ath79-spi") >= 0);
  SELFTEST_CHECK(position(s, "ag71xx.0") >= 0 && position(s, "ag71xx.0") < position(s, "ag71xx.1"));
  SELFTEST_CHECK(position(s, "ag71xx-mdio.0") >= 0 && position(s, "ag71xx-mdio.1") >= 0);
  SELFTEST_CHECK_EQ(count_prefix(s, "ehci-platform"), 1u);
  SELFTEST_CHECK_EQ(count_prefix(s, "ci_hdrc"), 0u);
  SELFTEST_CHECK_EQ(ath79_eth0_pll_data.pll_1000, 0x6f000000u);
  SELFTEST_CHECK_EQ(ath79_eth0_pll_data.pll_10, 0x00001616u);
  // No calibration data in this image: no wireless MAC.
  SELFTEST_CHECK_EQ(position(s, "ar934x_wmac"), -1);
  // Both NAND hooks' lines were requested: chip enable and SFP LOS.
  SELFTEST_CHECK(gpio_request_one(QVFEN_GPIO_NAND_NCE, GPIOF_OUT_INIT_HIGH, "again") != 0);
  SELFTEST_CHECK(gpio_request_one(QVFEN_GPIO_SFP_LOS, GPIOF_IN, "again") != 0);
  return 0;
}

// qvpim: latch LEDs and NAND, eth1 first, USB of an AR7240; a latch change
// with a negative clear mask while the latch is closed changes nothing.
ZAVIK_SELFTEST(board_qvpim, selftest_stage::late) {
  SELFTEST_CHECK_EQ(mips_machtype, ATH79_MACH_QVPIM);
  seen_devices s = platform_devices();
  SELFTEST_CHECK(position(s, "leds-qvpim.0") >= 0);
  SELFTEST_CHECK(position(s, "qvpim-nand") >= 0);
  SELFTEST_CHECK(position(s, "ag71xx.1") < position(s, "ag71xx.0"));
  SELFTEST_CHECK_EQ(count_prefix(s, "ohci-platform"), 1u);
  SELFTEST_CHECK_EQ(count_prefix(s, "ehci-platform"), 0u);

  volatile u32 *gpio = static_cast<volatile u32 *>(ath79_gpio_base);
  qvpim_latch_change(1, 0);  // close
  SELFTEST_CHECK_EQ(qvpim_latch.value & 1, 0u);
  u32 oe = gpio[0], out = gpio[2];
  qvpim_latch_state before = qvpim_latch;
  qvpim_latch_change(0x80000000u | 0x1000, 0x2000);
  SELFTEST_CHECK_EQ(qvpim_latch.value, before.value);
  SELFTEST_CHECK_EQ(qvpim_latch.oe, before.oe);
  SELFTEST_CHECK_EQ(gpio[0], oe);
  SELFTEST_CHECK_EQ(gpio[2], out);
  // Opened again, a change reaches the pins.
  qvpim_latch_change(0x1000, 1);
  SELFTEST_CHECK_EQ(gpio[2] & 0x1000, 0u);
  SELFTEST_CHECK(gpio[0] & 0x1000);
  return 0;
}

}  // namespace zavik
