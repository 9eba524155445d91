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
