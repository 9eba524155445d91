// The boot-loader boards that run from SPI NOR flash alone. Four building
// blocks, driven by a flag word of the board's peripherals, and one short
// routine per board.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-eth.h>
#include <asm/mach-ath79/dev-flash.h>
#include <asm/mach-ath79/dev-usb.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <asm/mach-ath79/machtypes.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-boards.h>
#include <asm/mach-ath79/qv-info.h>
#include <asm/mips_machine.h>
#include <zavik/at803x.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/phy.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "mach-common.h"

namespace zavik {

using namespace board;

namespace {

constexpr unsigned QVSPI_HAS_USB = 0x01;
constexpr unsigned QVSPI_HAS_WLAN0 = 0x02;
constexpr unsigned QVSPI_HAS_WLAN1 = 0x04;
constexpr unsigned QVSPI_HAS_MII_SWITCH = 0x08;
constexpr unsigned QVSPI_HAS_SSR = 0x10;
constexpr unsigned QVSPI_HAS_POE = 0x20;
constexpr unsigned QVSPI_HAS_MDIO1 = 0x40;
constexpr unsigned QVSPI_HAS_PCI = 0x80;

constexpr unsigned long GPIOF_OUT_LOW_EXPORT = GPIOF_OUT_INIT_LOW | GPIO_REQ_EXPORT;              // 0x20
constexpr unsigned long GPIOF_OUT_HIGH_EXPORT = GPIOF_OUT_INIT_HIGH | GPIO_REQ_EXPORT;            // 0x22
constexpr unsigned long GPIOF_AL_LOW_EXPORT = GPIO_REQ_ACTIVE_LOW | GPIO_REQ_EXPORT;              // 0x24
constexpr unsigned long GPIOF_AL_HIGH_EXPORT = GPIOF_OUT_INIT_HIGH | GPIO_REQ_ACTIVE_LOW | GPIO_REQ_EXPORT;  // 0x26

mtd_partition qvspi_partitions[6] = {
    {"ruskwell", 0, 0, MTD_WRITEABLE},  {"hard_config", 0, 0, MTD_WRITEABLE},
    {"bios", 0x1000, 0, MTD_WRITEABLE}, {"ruskwell2", 0, 0, MTD_WRITEABLE},
    {"soft_config", 0x1000, 0, 0},      {"firmware", MTDPART_SIZ_FULL, 0, 0},
};
flash_platform_data qvspi_flash_data = {nullptr, qvspi_partitions, ARRAY_SIZE(qvspi_partitions), nullptr};

int qvspi_cs_gpios[2] = {-ENOENT, -ENOENT};
ath79_spi_platform_data qvspi_spi_data = {0, 1, qvspi_cs_gpios};
gen_74x164_chip_platform_data qvspi_ssr_data = {40, 1, nullptr};
spi_board_info qvspi_spi_info[] = {
    {"m25p80", &qvspi_flash_data, nullptr, nullptr, 0, 25000000, 0, 0, 0},
    {"74x164", &qvspi_ssr_data, nullptr, nullptr, 0, 25000000, 0, 1, 0},
};

gpio_keys_button qvspi_reset_button[] = {button("Reset button", 0, true)};

char qvspi_machine_name[64];

const qv_info *qvspi_platform_setup() {
  const qv_info *info = qv_init_info(reinterpret_cast<const void *>(static_cast<uintptr_t>(0xbf000000)), 0x20000);
  if (!info)
    return nullptr;

  static constexpr char prefix[] = "Pellmarrow ";
  const char *name = info->board_name;
  bool has_prefix = name && !strncmp(name, prefix, sizeof(prefix) - 1);
  snprintf(qvspi_machine_name, sizeof(qvspi_machine_name), "Quenholt %s%s", has_prefix ? "" : prefix,
           name ? name : "UNKNOWN");
  mips_set_machine_name(qvspi_machine_name);

  u32 hard = info->hard_cfg_offs, hard_size = info->hard_cfg_size, soft = info->soft_cfg_offs;
  qvspi_partitions[0].size = hard;
  qvspi_partitions[1].offset = hard;
  qvspi_partitions[1].size = hard_size;
  qvspi_partitions[2].offset = hard + hard_size;
  qvspi_partitions[3].offset = hard + hard_size + 0x1000;
  qvspi_partitions[3].size = soft > qvspi_partitions[3].offset ? soft - qvspi_partitions[3].offset : 0;
  qvspi_partitions[4].offset = soft;
  qvspi_partitions[5].offset = soft + 0x1000;
  // A soft block at or below the end of "bios" leaves "ruskwell2" empty: it is
  // left out, since a size of 0 in a table means the rest of the chip.
  if (!qvspi_partitions[3].size) {
    qvspi_partitions[3] = qvspi_partitions[4];
    qvspi_partitions[4] = qvspi_partitions[5];
    qvspi_flash_data.nr_parts = static_cast<unsigned>(ARRAY_SIZE(qvspi_partitions)) - 1;
  }
  return info;
}

void qvspi_peripherals_setup(unsigned flags) {
  qvspi_spi_data.num_chipselect = (flags & QVSPI_HAS_SSR) ? 2 : 1;
  ath79_register_spi(&qvspi_spi_data, qvspi_spi_info, qvspi_spi_data.num_chipselect);
  if (flags & QVSPI_HAS_USB)
    ath79_register_usb();
  if (flags & QVSPI_HAS_PCI)
    (void)ath79_register_pci();
}

void qvspi_wlan_init(int mac_offset) {
  u8 *art = qv_get_wlan_data();
  if (!art)
    return;
  u8 mac[6];
  ath79_init_mac(mac, ath79_mac_base, mac_offset);
  ath79_register_wmac(art + 0x1000, mac);
  kfree(art);
}

void qvspi_network_setup(unsigned flags, int gmac1_offset, int wmac0_offset, int wmac1_offset) {
  ath79_register_mdio(0, 0);
  if (flags & QVSPI_HAS_MDIO1)
    ath79_register_mdio(1, 0);

  if (flags & QVSPI_HAS_MII_SWITCH) {
    ath79_setup_ar934x_eth_cfg(0);
    ath79_switch_data.phy_poll_mask |= 0x10;
    ath79_switch_data.phy4_mii_en = 1;
    ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
    ath79_eth0_data.phy_mask = 0x10;
    ath79_init_mac(ath79_eth0_data.mac_addr, ath79_mac_base, 0);
    ath79_register_eth(0);
  } else {
    ath79_setup_ar934x_eth_cfg(0x40);
  }

  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, gmac1_offset);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_register_eth(1);

  if (flags & QVSPI_HAS_WLAN0)
    qvspi_wlan_init(wmac0_offset);
  if (flags & QVSPI_HAS_WLAN1)
    qvspi_wlan_init(wmac1_offset);
}

void qvspi_register_reset_button(int gpio) {
  qvspi_reset_button[0].gpio = gpio;
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(qvspi_reset_button), qvspi_reset_button);
}

void gpio_out(unsigned gpio, unsigned long flags, const char *label) { (void)gpio_request_one(gpio, flags, label); }

template <size_t N>
void leds(gpio_led (&table)[N]) {
  ath79_register_leds_gpio(-1, N, table);
}

gpio_led qvzemo_leds[] = {led("qv:green:power", 17, false, true), led("qv:green:user", 14),
                          led("qv:green:eth", 4), led("qv:green:wlan", 11)};
gpio_led qvsil_leds[] = {led("qv:green:user", 14, true)};
gpio_led qvspi_wenc_pimb_leds[] = {
    led("qv:green:user", 4),          led("qv:blue:wlan", 46, true),    led("qv:green:port1", 40, true),
    led("qv:green:port2", 41, true),  led("qv:green:port3", 42, true),  led("qv:green:port4", 43, true),
    led("qv:green:port5", 44, true),
};
gpio_led qvtuk_leds[] = {
    led("qv:green:rssi0", 13, true), led("qv:green:rssi1", 12, true), led("qv:green:rssi2", 4, true),
    led("qv:green:rssi3", 21, true), led("qv:green:rssi4", 18, true), led("qv:green:eth", 14, true),
    led("qv:green:user", 20, true),  led("qv:blue:power", 11, false, true),
};
gpio_led qvvay_leds[] = {led("qv:green:user", 14, true), led("qv:green:wlan", 11, true)};
gpio_led qvvayr_leds[] = {led("qv:green:user", 14), led("qv:green:led1", 12, true), led("qv:green:led2", 13, true),
                          led("qv:green:led3", 3)};
gpio_led qvbro_leds[] = {led("qv:green:rssi1", 14, true), led("qv:green:rssi2", 12, true),
                         led("qv:green:rssi3", 11, true), led("qv:green:rssi4", 4, true)};
gpio_led qvzem_leds[] = {
    led("qv:green:power", 4, true, true), led("qv:green:eth1", 40, true),  led("qv:green:eth2", 41, true),
    led("qv:red:poe_out", 42, true),      led("qv:green:user", 43, true),  led("qv:green:wlan", 44, true),
    led("qv:green:ap_cap", 46, true),
};
gpio_led qvorsa_leds[] = {led("qv:green:user", 1, true)};
gpio_led qvdova_leds[] = {
    led("qv:green:eth", 20, true),  led("qv:green:led1", 13, true), led("qv:green:led2", 12, true),
    led("qv:green:led3", 4, true),  led("qv:green:led4", 21, true), led("qv:green:led5", 18, true),
    led("qv:green:power", 11, true, true, true), led("qv:green:user", 3, true, false, true),
};
gpio_led qvwend_leds[] = {led("qv:green:user", 12, true)};
// The switch on MDIO 0, with its SGMII-side pad 6 and five port LEDs.
ar8327_pad_setup qvwend_ar8327_pad0 = ar8327_pad(AR8327_PAD_MAC_RGMII, {false, false, false, true, true, false}, 1, 2, true);
ar8327_pad_setup qvwend_ar8327_pad6 = ar8327_pad(AR8327_PAD_MAC_SGMII, {false, false, false, false, true, false}, 0, 0, false);
ar8327_led_setup qvwend_ar8327_led_setup = {0xc737c737, 0, 0, 0x30c300, false};
ar8327_led_desc qvwend_ar8327_leds[] = {
    {"qv:green:port1", nullptr, false, 0, 0}, {"qv:green:port2", nullptr, false, 3, 0},
    {"qv:green:port3", nullptr, false, 6, 0}, {"qv:green:port4", nullptr, false, 9, 0},
    {"qv:green:port5", nullptr, false, 12, 0},
};
ar8327_platform_data qvwend_ar8327_data = {
    .pad0 = &qvwend_ar8327_pad0,
    .pad6 = &qvwend_ar8327_pad6,
    .port0 = ar8327_port_1000(true),
    .port6 = ar8327_port_1000(true),
    .led_setup = &qvwend_ar8327_led_setup,
    .led_count = ARRAY_SIZE(qvwend_ar8327_leds),
    .led_list = qvwend_ar8327_leds,
};
gpio_led qvvayg_leds[] = {led("qv:green:power", 16, true, true)};

gpio_keys_button qvorsa_buttons[] = {button("Reset button", 0, true), button("Mode button", 9, true, BTN_0)};

mdio_gpio_platform_data qvvayg_mdio_gpio_data = {.mdc = 12, .mdio = 11};
// The PHY on the GPIO bus reports negotiation done even while its SGMII side
// toward the MAC shows no link.
at803x_board_data qvvayg_phy_data = {.sgmii_link_tolerated = 1};
const mdio_board_info qvvayg_mdio_info[] = {
    {.bus_id = "gpio-1", .modalias = "", .mdio_addr = 0, .platform_data = &qvvayg_phy_data},
};

void qvspi_wenc_pimb_setup(unsigned flags) {
  if (flags & QVSPI_HAS_SSR)
    qvspi_cs_gpios[1] = 11;
  qvspi_peripherals_setup(flags);
  qvspi_network_setup(flags, 1, 5, 6);
  if (flags & QVSPI_HAS_USB)
    gpio_out(45, GPIOF_AL_HIGH_EXPORT, "USB power off");
  if (flags & QVSPI_HAS_POE)
    gpio_out(14, GPIOF_OUT_HIGH_EXPORT, "POE power");
  leds(qvspi_wenc_pimb_leds);
  qvspi_register_reset_button(16);
}

// The maker's model names that tell the variants of one record apart.
constexpr char QVWENC_MODEL_FULL[] = "WEN-C UP";
constexpr char QVPIMB_MODEL_FULL[] = "PIM-B UP";
constexpr char QVPIMB_MODEL_POE[] = "PIM-B P";

bool machine_name_has(const char *text) {
  const char *name = mips_get_machine_name();
  return name && strstr(name, text);
}

}  // namespace

__init void qvzemo_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x02);
  qvspi_network_setup(0x02, 0, 1, 0);
  leds(qvzemo_leds);
  qvspi_register_reset_button(16);
  ath79_gpio_output_select(4, 0);
  ath79_gpio_output_select(17, 0);
}

__init void qvsil_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x02);
  qvspi_network_setup(0x02, 0, 4, 0);
  leds(qvsil_leds);
  qvspi_register_reset_button(16);
}

__init void qvwenc_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_wenc_pimb_setup(machine_name_has(QVWENC_MODEL_FULL) ? 0xbd : 0x3b);
}

__init void qvpimb_setup() {
  if (!qvspi_platform_setup())
    return;
  unsigned flags = 0x18;
  if (machine_name_has(QVPIMB_MODEL_FULL))
    flags = 0x39;
  else if (machine_name_has(QVPIMB_MODEL_POE))
    flags = 0x38;
  qvspi_wenc_pimb_setup(flags);
}

__init void qvtuk_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x44);
  qvspi_network_setup(0x44, 0, 0, 1);
  leds(qvtuk_leds);
  qvspi_register_reset_button(15);
}

__init void qvvay_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x02);
  qvspi_network_setup(0x02, 0, 1, 0);
  leds(qvvay_leds);
  qvspi_register_reset_button(16);
}

__init void qvvayr_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x83);
  qvspi_network_setup(0x83, 0, 1, 0);
  leds(qvvayr_leds);
  gpio_out(15, GPIOF_AL_HIGH_EXPORT, "PCIE power off");
  gpio_out(10, GPIOF_AL_LOW_EXPORT, "control");
  qvspi_register_reset_button(16);
}

__init void qvbro_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x02);
  qvspi_network_setup(0x02, 0, 1, 0);
  gpio_out(13, GPIOF_OUT_HIGH_EXPORT, "LEDs enable");
  leds(qvbro_leds);
}

__init void qvzem_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_cs_gpios[1] = 11;
  qvspi_peripherals_setup(0x33);
  qvspi_network_setup(0x33, 0, 2, 0);
  gpio_out(14, GPIOF_OUT_LOW_EXPORT, "POE power");
  gpio_out(45, GPIOF_AL_HIGH_EXPORT, "USB power off");
  leds(qvzem_leds);
  qvspi_register_reset_button(16);
}

__init void qvorsa_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x02);
  qvspi_network_setup(0x02, 0, 3, 0);
  leds(qvorsa_leds);
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(qvorsa_buttons), qvorsa_buttons);
}

__init void qvdova_setup() {
  const qv_info *info = qvspi_platform_setup();
  if (!info)
    return;
  if (info->hw_options & RB_HW_OPT_NO_NAND)
    qvspi_peripherals_setup(0);
  else
    WARN(1, "The NAND flash on this board is not supported.\n");
  ath79_register_mdio(1, 0);
  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_register_eth(1);
  qvspi_wlan_init(1);
  qvspi_register_reset_button(15);
  ath79_gpio_output_select(20, 0);
  leds(qvdova_leds);
}

__init void qvwend_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0xa1);
  ath79_eth0_pll_data = {0xa0001313, 0xa0000101, 0xae000000};
  ath79_register_mdio(0, 0);
  register_mdio0_info(0, &qvwend_ar8327_data);
  ath79_setup_qca955x_eth_cfg(0x1);
  ath79_init_mac(ath79_eth0_data.mac_addr, ath79_mac_base, 0);
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_RGMII;
  ath79_eth0_data.phy_mask = 0x1;
  if (ath79_mdio_device[0])
    ath79_eth0_data.mii_bus_dev = &ath79_mdio_device[0]->dev;
  ath79_register_eth(0);
  qvspi_wlan_init(7);
  gpio_out(13, GPIOF_AL_HIGH_EXPORT, "USB power off");
  gpio_out(3, GPIOF_AL_HIGH_EXPORT, "POE power");
  leds(qvwend_leds);
  qvspi_register_reset_button(20);
}

__init void qvvayg_setup() {
  if (!qvspi_platform_setup())
    return;
  qvspi_peripherals_setup(0x80);
  platform_device_info info = {nullptr, nullptr, "mdio-gpio", 1, nullptr, 0,
                               &qvvayg_mdio_gpio_data, sizeof(qvvayg_mdio_gpio_data), 0, nullptr};
  platform_device *mdio = platform_device_register_full(&info);
  if (mdiobus_register_board_info(qvvayg_mdio_info, ARRAY_SIZE(qvvayg_mdio_info)))
    pr_err("qvvayg: no memory for the MDIO board information\n");
  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 0);
  if (!IS_ERR(mdio))
    ath79_eth1_data.mii_bus_dev = &mdio->dev;
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_SGMII;
  ath79_eth1_data.board_flags |= 0x02;
  ath79_eth1_pll_data = {0x80001313, 0x80000101, 0x03000101};
  ath79_eth1_data.phy_mask = 0x1;
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_register_eth(1);
  qvspi_wlan_init(2);
  qvspi_register_reset_button(1);
  ath79_gpio_function_enable(0x3e);
  leds(qvvayg_leds);
}

}  // namespace zavik
