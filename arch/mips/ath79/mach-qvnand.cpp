// The boot-loader boards that keep their system on NAND flash (AR934x and
// QCA955x): SPI boot flash laid out around the configuration blocks, the NAND
// controller with the board's hooks, Ethernet, wireless and USB.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-eth.h>
#include <asm/mach-ath79/dev-flash.h>
#include <asm/mach-ath79/dev-usb.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <asm/mach-ath79/machtypes.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-boards.h>
#include <asm/mach-ath79/qv-nand.h>
#include <asm/mach-ath79/qv-info.h>
#include <asm/mips_machine.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/mtd/qv-nand.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "mach-common.h"

namespace zavik {

using namespace board;

// Registers a device without an instance number (id -1) and without resources, handing it size
// bytes of board data. The result is that of platform_device_register_full, so test it with IS_ERR
// and not against null.
platform_device *platform_device_register_data(const char *name, const void *data, size_t size) {
  platform_device_info info = {nullptr, nullptr, name, -1, nullptr, 0, data, size, 0, nullptr};
  return platform_device_register_full(&info);
}

namespace {

// The start of the boot flash in the uncached KSEG1 segment, physical address 0x1f000000.
constexpr u32 QV_FLASH_WINDOW = 0xbf000000;

// The zero size of the first entry and the zero offsets of hard_config and soft_config are
// placeholders. qvnand_init_spi_partitions fills them by index, so the order of the entries must
// not change.
mtd_partition qvnand_spi_partitions[] = {
    {"ruskwell", 0, 0, MTD_WRITEABLE},
    {"hard_config", 0x1000, 0, MTD_WRITEABLE},
    {"bios", 0x1000, 0xd000, MTD_WRITEABLE},
    {"soft_config", 0x1000, 0, 0},
};

flash_platform_data qvnand_spi_flash_data = {nullptr, qvnand_spi_partitions, ARRAY_SIZE(qvnand_spi_partitions),
                                             nullptr};

// The boot partition covers the first 256 KB and is read-only. The kernel follows from 0x40000 to
// 0x400000, and ubi takes the rest of the chip whatever its size.
mtd_partition qvnand_nand_partitions[] = {
    {"booter", 0x40000, 0, MTD_WRITEABLE},
    {"kernel", 0x3c0000, 0x40000, 0},
    {"ubi", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0},
};

char qvnand_machine_name[64];

// Reads the configuration from the first 64 KB of boot flash. Each board setup calls this first
// and stops when it returns null.
const qv_info *qvnand_init_info() {
  return qv_init_info(reinterpret_cast<const void *>(static_cast<uintptr_t>(QV_FLASH_WINDOW)), 0x10000);
}

// A missing board name is replaced by an empty string, since %s must not be given null. A name too
// long for the 64-byte buffer is cut short by snprintf.
void qvnand_set_machine_name(const qv_info *info) {
  snprintf(qvnand_machine_name, sizeof(qvnand_machine_name), "Quenholt Pellmarrow %s",
           info->board_name ? info->board_name : "");
  mips_set_machine_name(qvnand_machine_name);
}

// Moves the partitions to where the configuration blocks were found. With hard_cfg_offs at 0xb000,
// for example, the first partition becomes 0 to 0xb000 and hard_config starts at 0xb000. It has to
// run before the flash device is registered.
void qvnand_init_spi_partitions(const qv_info *info) {
  qvnand_spi_partitions[0].size = info->hard_cfg_offs;
  qvnand_spi_partitions[1].offset = info->hard_cfg_offs;
  qvnand_spi_partitions[3].offset = info->soft_cfg_offs;
}

// Hands the NAND controller the board's hooks and the common partitions. Registration comes last,
// so that the driver finds all the settings in place.
void qvnand_nfc(int (*scan_fixup)(mtd_info *), void (*select_chip)(int)) {
  ath79_nfc_set_scan_fixup(scan_fixup);
  ath79_nfc_set_parts(qvnand_nand_partitions, ARRAY_SIZE(qvnand_nand_partitions));
  ath79_nfc_set_select_chip(select_chip);
  ath79_nfc_set_swap_dma(true);
  ath79_register_nfc();
}

// Registers the wireless MAC with its calibration data and an address derived from the board's
// base address. Without calibration data it returns quietly and the rest of the setup carries on.
// The offset must differ from those of the board's Ethernet ports.
void qvnand_wlan_init(int mac_offset) {
  u8 *art = qv_get_wlan_data();
  if (!art)
    return;
  u8 mac[6];
  ath79_init_mac(mac, ath79_mac_base, mac_offset);
  ath79_register_wmac(art + 0x1000, mac);
  // The buffer belongs to this function, and mac is on its stack. Nothing registered above may
  // still point at either after this.
  kfree(art);
}

gpio_led qvkesa_leds[] = {led("qv:green:user", 12, true)};
gpio_keys_button qvkesa_buttons[] = {button("Reset button", 20, true)};

gpio_led qvwenb_leds[] = {
    led("qv:green:wlan", 11, true),  led("qv:green:act", 3, true),    led("qv:green:port1", 13, true),
    led("qv:green:port2", 12, true), led("qv:green:port3", 4, true),  led("qv:green:port4", 21, true),
    led("qv:green:port5", 16, true),
};

// The power LED is the only one here that is active high, and it starts lit.
gpio_led qvoru_leds[] = {
    led("qv:green:user", 3, true), led("qv:green:led1", 13, true), led("qv:green:led2", 12, true),
    led("qv:green:led3", 4, true), led("qv:green:led4", 21, true), led("qv:green:led5", 18, true),
    led("qv:green:power", 11, false, true),
};
gpio_keys_button qvoru_buttons[] = {button("Reset button", 15, false)};

// GPIOs 33 and 34 are lines of the latch, and 55 to 59 are outputs of the 74x164 shift register.
// The LEDs can work only once both of those chips are present.
gpio_led qvtama_leds[] = {
    led("qv:green:led1", 55), led("qv:green:led2", 56), led("qv:green:led3", 57), led("qv:green:led4", 58),
    led("qv:green:led5", 59), led("qv:green:user", 34), led("qv:green:power", 33, false, true),
};

// Indexed by chip select. The boot flash on 0 has no GPIO, marked by -ENOENT, and the shift
// register on 1 uses GPIO 32, the first latch line, which is SoC GPIO 0.
int qvtama_cs_gpios[] = {-ENOENT, 32};
ath79_spi_platform_data qvtama_spi_data = {0, 2, qvtama_cs_gpios};
const u8 qvtama_ssr_init[] = {0xe0};
// Numbering starts at 55, directly after the latch: 32 plus its 23 lines. If a line is added to
// the latch, this base and the LED table must move too.
gen_74x164_chip_platform_data qvtama_ssr_data = {55, 1, qvtama_ssr_init};
spi_board_info qvtama_spi_info[] = {
    {"m25p80", &qvnand_spi_flash_data, nullptr, nullptr, 0, 25000000, 0, 0, 0},
    {"74x164", &qvtama_ssr_data, nullptr, nullptr, 0, 10000000, 0, 1, 0},
};

// The NAND driver's lines, in its record's order.
const qvdov_nand_platform_data qvtama_nand_data = {45, 47, 46, 36, 35, 44, 43};

// The latch's lines over the SoC's 23 GPIOs (0-22), each once: the NAND
// lines READ (3), RDY (4), nRW (12), nCE (13), CLE (14) and ALE (15) on GPIO
// 16-21 and the latch enable (11) on GPIO 11, apart from the pins the NAND
// driver drives directly (data on GPIO 0-4 and 13-15, the strobe on 12).
constexpr int qvtama_latch_gpios[] = {0, 1, 2, 16, 17, 5, 6, 7, 8, 9, 10, 11, 18, 19, 20, 21, 3, 4, 12, 13, 14, 15, 22};
const gpio_latch_platform_data qvtama_latch_data = {32, ARRAY_SIZE(qvtama_latch_gpios), qvtama_latch_gpios, 11, true};

// A model name and the extras it has. Bit 1 means USB on both boards, but bit 2 means PCI on
// qvtama and USB power on qvkesa, where PCI is bit 4. The flags of one table can't be reused in
// the other.
struct variant {
  const char *name;
  unsigned flags;
};
// The maker's model names of the variants.
// The switch of qvfen and qvwena on MDIO 0; qvfen's SFP variants add pad 6,
// SGMII and port 6 at set-up.
ar8327_pad_setup qvfen_ar8327_pad0 = ar8327_pad(AR8327_PAD_MAC_RGMII, {false, false, false, true, true, false}, 3, 0, false);
ar8327_pad_setup qvfen_ar8327_pad6 = ar8327_pad(AR8327_PAD_MAC_SGMII, {false, false, false, false, false, false}, 0, 0, false);
ar8327_sgmii_setup qvfen_ar8327_sgmii = {0xc70167d0, true};
// The sixth word of the board's LED configuration (6) has no field in the record.
ar8327_led_setup qvfen_ar8327_led_setup = {0xc731c731, 0, 0, 0x30c300, false};
// The LED numbers go up in threes: 0 to 12 for eth1 to eth5, and 1 to 13 for eth6 to eth10. The
// user LED takes 14, so no number is used twice.
ar8327_led_desc qvfen_ar8327_leds[] = {
    {"qv:green:eth1", nullptr, false, 0, 0},  {"qv:green:eth2", nullptr, false, 3, 0},
    {"qv:green:eth3", nullptr, false, 6, 0},  {"qv:green:eth4", nullptr, false, 9, 0},
    {"qv:green:eth5", nullptr, false, 12, 0}, {"qv:green:eth6", nullptr, false, 1, 1},
    {"qv:green:eth7", nullptr, false, 4, 1},  {"qv:green:eth8", nullptr, false, 7, 1},
    {"qv:green:eth9", nullptr, false, 10, 1}, {"qv:green:eth10", nullptr, false, 13, 1},
    {"qv:green:usr", nullptr, false, 14, 1},
};
// Not const, because qvfen_setup adds the pad 6, SGMII and port 6 parts on the variants with an
// SFP cage. On the others those fields stay empty.
ar8327_platform_data qvfen_ar8327_data = {
    .pad0 = &qvfen_ar8327_pad0,
    .port0 = ar8327_port_1000(true),
    .led_setup = &qvfen_ar8327_led_setup,
    .led_count = ARRAY_SIZE(qvfen_ar8327_leds),
    .led_list = qvfen_ar8327_leds,
};
ar8327_pad_setup qvwena_ar8327_pad0 = ar8327_pad(AR8327_PAD_MAC_RGMII, {false, false, false, true, true, false}, 1, 2, false);
ar8327_platform_data qvwena_ar8327_data = {.pad0 = &qvwena_ar8327_pad0, .port0 = ar8327_port_1000(true)};

// The PHYs of qvtama (address 0) and qvkesa (address 4) on MDIO 0.
at803x_board_data qvtama_phy_data = {.eee_off = 1, .tx_delay_on = 1, .rx_delay_on = 1};
// Unlike qvtama's PHY, this one gets no transmit or receive delay, although both boards use RGMII.
at803x_board_data qvkesa_phy_data = {.eee_off = 1};

// Flags 3 is 1 plus 2, so the two U models get both USB and PCI and the others get neither.
constexpr variant qvtama_variants[] = {{"TAM-A", 0}, {"TAM-A2", 0}, {"TAM-AU", 3}, {"TAM-AU2", 3}};
// The first model has PCI only (4). The second has USB, USB power and PCI (1 + 2 + 4 = 7).
constexpr variant qvkesa_variants[] = {{"KES-A", 4}, {"KES-AU", 7}};

// Looks for an exact, case-sensitive match. Null means that the name is missing or not in the
// table, and callers then add no extras.
template <size_t N>
const variant *find_variant(const variant (&table)[N], const char *name) {
  // strcmp must not be given a null pointer, and the configuration may hold no board name.
  if (!name)
    return nullptr;
  for (const variant &v : table)
    if (!strcmp(v.name, name))
      return &v;
  return nullptr;
}

// Must come before ath79_register_eth(0). The bus pointer, clock values and fixed speed are not
// touched and are set by the boards that need them.
void set_eth0(int offset, phy_interface_t mode, u32 phy_mask) {
  ath79_init_mac(ath79_eth0_data.mac_addr, ath79_mac_base, offset);
  ath79_eth0_data.phy_if_mode = mode;
  ath79_eth0_data.phy_mask = phy_mask;
}

}  // namespace

// Common setup of the qvfen boards, with flags choosing the SFP cage, wireless and USB. It returns
// -ENODEV when no configuration is found, before any device is registered. The results of the GPIO
// requests are ignored, so 0 does not prove that they succeeded.
__init int qvfen_setup(unsigned flags) {
  const qv_info *info = qvnand_init_info();
  if (!info)
    return -ENODEV;
  qvnand_set_machine_name(info);
  qvnand_init_spi_partitions(info);
  ath79_register_m25p80(&qvnand_spi_flash_data);

  (void)gpio_request_one(QVFEN_GPIO_NAND_NCE, GPIOF_OUT_INIT_HIGH, "NAND nCE");
  // The chip-enable line was requested just above as a high output. As it is active low, the chip
  // stays deselected until the select hook drives it.
  qvnand_nfc(qvfen_nand_scan_fixup, qvfen_nand_select_chip);

  ath79_setup_ar934x_eth_cfg(0x4041);
  ath79_register_mdio(1, 0);
  ath79_register_mdio(0, 0);
  register_mdio0_info(0, &qvfen_ar8327_data);

  set_eth0(0, PHY_INTERFACE_MODE_RGMII, 0x1);
  // The bus device may be absent if its registration failed. MAC 0 is then registered with its bus
  // pointer as it was.
  if (ath79_mdio_device[0])
    ath79_eth0_data.mii_bus_dev = &ath79_mdio_device[0]->dev;
  ath79_eth0_pll_data.pll_1000 = 0x6f000000;
  ath79_register_eth(0);

  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 5);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  // No PHY is named for MAC 1, so its link is fixed at gigabit full duplex.
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  ath79_register_eth(1);

  if (flags & QVFEN_FLAG_SFP) {
    (void)gpio_request_one(QVFEN_GPIO_SFP_LOS, GPIOF_IN, "SFP LOS");
    // The switch driver was given this record's address earlier, so these fields must be filled
    // before the driver reads them. That means during setup and not later.
    qvfen_ar8327_data.pad6 = &qvfen_ar8327_pad6;
    qvfen_ar8327_data.sgmii = &qvfen_ar8327_sgmii;
    qvfen_ar8327_data.port6 = ar8327_port_1000(false);
    qvfen_ar8327_data.get_port_link = qvfen_get_port_link;
  }
  if (flags & QVFEN_FLAG_WLAN)
    qvnand_wlan_init(11);
  if (flags & QVFEN_FLAG_USB)
    ath79_register_usb();
  return 0;
}

__init void qvfena_setup() { (void)qvfen_setup(QVFEN_FLAG_SFP | QVFEN_FLAG_USB | QVFEN_FLAG_WLAN); }
__init void qvfenb_setup() { (void)qvfen_setup(0); }
__init void qvfenc_setup() { (void)qvfen_setup(QVFEN_FLAG_SFP | QVFEN_FLAG_USB | QVFEN_FLAG_WLAN); }
__init void qvfend_setup() { (void)qvfen_setup(QVFEN_FLAG_SFP | QVFEN_FLAG_USB); }

__init void qvtama_setup() {
  const qv_info *info = qvnand_init_info();
  if (!info)
    return;
  qvnand_set_machine_name(info);
  qvnand_init_spi_partitions(info);
  // Registers the boot flash together with the shift register, because both hang on the same SPI
  // controller. The other boards that set up this flash use ath79_register_m25p80 instead.
  ath79_register_spi(&qvtama_spi_data, qvtama_spi_info, ARRAY_SIZE(qvtama_spi_info));

  ath79_setup_ar934x_eth_cfg(0x4041);
  ath79_register_mdio(0, 0);
  register_mdio0_info(0, &qvtama_phy_data);
  set_eth0(0, PHY_INTERFACE_MODE_RGMII, 0x1);
  ath79_eth0_pll_data.pll_1000 = 0x02000000;
  ath79_register_eth(0);

  qvnand_wlan_init(1);

  (void)platform_device_register_data("qvdov-nand", &qvtama_nand_data, sizeof(qvtama_nand_data));
  (void)platform_device_register_data("gpio-latch", &qvtama_latch_data, sizeof(qvtama_latch_data));
  // Comes after the latch and the shift register, whose lines these LEDs use.
  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvtama_leds), qvtama_leds);

  // A model that is not in the table still gets everything above, just without USB or PCI.
  if (const variant *v = find_variant(qvtama_variants, info->board_name)) {
    if (v->flags & 1)
      ath79_register_usb();
    if (v->flags & 2)
      (void)ath79_register_pci();
  }
}

// Follows the same steps as qvfen_setup up to the NAND. The model name then decides the clock
// values of MAC 0 as well as the extras.
__init void qvkesa_setup() {
  const qv_info *info = qvnand_init_info();
  if (!info)
    return;
  qvnand_set_machine_name(info);
  qvnand_init_spi_partitions(info);
  ath79_register_m25p80(&qvnand_spi_flash_data);

  (void)gpio_request_one(QVKESA_GPIO_NAND_NCE, GPIOF_OUT_INIT_HIGH, "NAND nCE");
  qvnand_nfc(qvkesa_nand_scan_fixup, qvkesa_nand_select_chip);

  ath79_setup_qca955x_eth_cfg(0x1);
  ath79_register_mdio(0, 0);
  register_mdio0_info(4, &qvkesa_phy_data);
  // Mask 0x10 is bit 4, the same PHY address that the board record above is registered for.
  set_eth0(0, PHY_INTERFACE_MODE_RGMII, 0x10);
  if (ath79_mdio_device[0])
    ath79_eth0_data.mii_bus_dev = &ath79_mdio_device[0]->dev;
  const variant *v = find_variant(qvkesa_variants, info->board_name);
  // A listed model gets 0xa0001313 for 10 Mbit/s and 0xa0000101 for 100. Any other name gets
  // 0x81001313 and 0x81000101. The gigabit value below is the same for both.
  u32 pll_base = v ? 0xa0000000 : 0x81000000;
  ath79_eth0_pll_data.pll_10 = pll_base + 0x1313;
  ath79_eth0_pll_data.pll_100 = pll_base + 0x101;
  ath79_eth0_pll_data.pll_1000 = 0x8f000000;
  ath79_register_eth(0);

  // v is null for an unlisted model, so it must not be read without this test.
  unsigned flags = v ? v->flags : 0;
  if (flags & 1)
    ath79_register_usb();
  if (flags & 2)
    (void)gpio_request_one(13, GPIOF_OUT_INIT_LOW | GPIO_REQ_EXPORT, "USB power");
  if (flags & 4)
    (void)ath79_register_pci();

  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvkesa_leds), qvkesa_leds);
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(qvkesa_buttons), qvkesa_buttons);
}

namespace {

// Shared by both qvwen boards. The chip-enable line becomes a high output, which deselects the
// chip, before the controller is registered.
void qvwen_nand_init() {
  (void)gpio_request_one(QVWEN_GPIO_NAND_NCE, GPIOF_OUT_INIT_HIGH, "NAND nCE");
  qvnand_nfc(qvwen_nand_scan_fixup, qvwen_nand_select_chip);
}

}  // namespace

// The configuration is only checked for presence here. Neither the machine name nor the SPI
// partitions are set from it, and no boot flash device is registered.
__init void qvwena_setup() {
  if (!qvnand_init_info())
    return;
  qvwen_nand_init();
  ath79_setup_ar934x_eth_cfg(0x4041);
  ath79_register_mdio(0, 0);
  register_mdio0_info(0, &qvwena_ar8327_data);
  set_eth0(0, PHY_INTERFACE_MODE_RGMII, 0x1);
  ath79_eth0_pll_data.pll_1000 = 0x6f000000;
  ath79_register_eth(0);
  qvnand_wlan_init(11);
  ath79_register_usb();
}

__init void qvwenb_setup() {
  if (!qvnand_init_info())
    return;
  qvwen_nand_init();
  ath79_setup_ar934x_eth_cfg(0x40);
  ath79_register_mdio(1, 0);
  ath79_init_mac(ath79_eth0_data.mac_addr, ath79_mac_base, 0);
  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 1);
  ath79_switch_data.phy4_mii_en = 1;
  // Bit 4 again: the PHY polled here is the one that MAC 0 selects with its own mask 0x10, so the
  // two values belong together.
  ath79_switch_data.phy_poll_mask = 0x10;
  ath79_eth0_data.phy_if_mode = PHY_INTERFACE_MODE_MII;
  ath79_eth0_data.phy_mask = 0x10;
  // This board's PHY is reached through MDIO bus 1, so MAC 0 has to be pointed at that bus before
  // it is registered.
  if (ath79_mdio_device[1])
    ath79_eth0_data.mii_bus_dev = &ath79_mdio_device[1]->dev;
  ath79_register_eth(0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_register_eth(1);
  (void)gpio_request_one(20, GPIOF_OUT_INIT_HIGH | GPIO_REQ_EXPORT, "USB power");
  (void)gpio_request_one(2, GPIOF_OUT_INIT_HIGH | GPIO_REQ_EXPORT, "POE power");
  // Offset 11 keeps the wireless address clear of offsets 0 and 1, which the two MACs use.
  qvnand_wlan_init(11);
  ath79_register_usb();
  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvwenb_leds), qvwenb_leds);
}

// Registers MAC 1 but not MAC 0, so MAC 1 takes the base address itself (offset 0) and wireless
// takes the next one (offset 1).
__init void qvoru_setup() {
  if (!qvnand_init_info())
    return;
  // The chip-select hook drives GPIO 14: it must be requested as an output.
  (void)gpio_request_one(QVORU_GPIO_NAND_NCE, GPIOF_OUT_INIT_HIGH, "NAND nCE");
  qvnand_nfc(qvoru_nand_scan_fixup, qvoru_nand_select_chip);
  qvnand_wlan_init(1);
  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvoru_leds), qvoru_leds);
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(qvoru_buttons), qvoru_buttons);
  ath79_setup_ar934x_eth_cfg(0x40);
  ath79_register_mdio(1, 0);
  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 0);
  ath79_eth1_data.phy_if_mode = PHY_INTERFACE_MODE_GMII;
  ath79_register_eth(1);
}

}  // namespace zavik
