// The qvlyn boards (AR71xx with the board CPLD on SPI) and the qvpim boards
// (AR724x, whose NAND data lines and LEDs share pins through a latch).
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-eth.h>
#include <asm/mach-ath79/dev-flash.h>
#include <asm/mach-ath79/dev-usb.h>
#include <asm/mach-ath79/machtypes.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-nand.h>
#include <asm/mach-ath79/qv-pci.h>
#include <asm/mach-ath79/qv-info.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/rle.h>
#include <zavik/mtd/qv-nand.h>
#include <zavik/spi/qvlyn-cpld.h>

#include "mach-common.h"

namespace zavik {

using namespace board;

namespace {

// ---- qvlyn --------------------------------------------------------------------

gpio_led qvlyn_leds[] = {
    led("qvlyn:yellow:user", 4),         led("qvlyn:green:led1", 32, true), led("qvlyn:green:led2", 33, true),
    led("qvlyn:green:led3", 34, true),   led("qvlyn:green:led4", 35, true), led("qvlyn:green:led5", 40),
};

// The switch sits on GPIO 7, which qvlyni_setup uses as the clock of its GPIO-driven MDIO bus.
// That board therefore must not register this table.
gpio_keys_button qvlyn_gpio_keys[] = {button("reset_switch", 7, true)};

// Size comes before offset. The boot code ends at 0xb000 where hard_config starts, bios runs from
// 0xd000 to 0xf000, and soft_config ends the 64 KB at 0x10000. The last field names flags to take
// away, so MTD_WRITEABLE makes a partition read-only and only soft_config can be written.
mtd_partition qvlyn_spi_partitions[] = {
    {"ruskwell", 0xb000, 0, MTD_WRITEABLE},
    {"hard_config", 0x1000, 0xb000, MTD_WRITEABLE},
    {"bios", 0x2000, 0xd000, MTD_WRITEABLE},
    {"soft_config", 0x1000, 0xf000, 0},
};

flash_platform_data qvlyn_spi_flash_data = {nullptr, qvlyn_spi_partitions, ARRAY_SIZE(qvlyn_spi_partitions),
                                            "pm25lv512"};

qvlyn_cpld_platform_data qvlyn_cpld_data = {32};

mmc_spi_platform_data qvlyn_mmc_data = {0x300000};

// Both chips are on bus 0, the flash on chip select 0 and the CPLD on 1. The card slot's record
// below takes chip select 2.
spi_board_info qvlyn_spi_info[] = {
    {"m25p80", &qvlyn_spi_flash_data, nullptr, nullptr, 0, 25000000, 0, 0, 0},
    {"spi-qvlyn-cpld", &qvlyn_cpld_data, nullptr, nullptr, 0, 25000000, 0, 1, 0},
};

// Kept apart from the table above because not every board has the slot.
spi_board_info qvlyn_mmc_info[] = {
    {"mmc_spi", &qvlyn_mmc_data, nullptr, nullptr, 0, 25000000, 0, 2, 0},
};

// Used by qvlyni_setup alone, to give the second MAC a bus of its own.
mdio_gpio_platform_data qvlyn_mdio_gpio_data = {.mdc = 7, .mdio = 8};
platform_device *qvlyn_mdio_gpio_device;

// The last value of each entry is the interrupt, 40 to 42. Twelve entries spread over three
// numbers, so slots share interrupts and their handlers must allow for it.
constexpr ath79_pci_irq qvlyn_pci_irqs[] = {
    {0, 17, 1, 42}, {0, 18, 1, 40}, {0, 18, 2, 41}, {0, 19, 1, 41}, {0, 19, 2, 42}, {0, 20, 1, 42},
    {0, 20, 2, 40}, {0, 21, 1, 40}, {0, 22, 1, 41}, {0, 22, 2, 42}, {0, 23, 1, 42}, {0, 23, 2, 40},
};

void register_simple(const char *name, const resource *res, unsigned n) {
  (void)platform_device_register_simple(name, -1, res, n);
}

// Describes the SPI chips, then registers the SPI controller with its 16 MB window and the NAND
// device, which has no resources of its own. Pass true for mmc or call qvlyn_mmc_setup, but not
// both, or the card slot is described twice.
void qvlyn_register_spi_and_nand(bool mmc) {
  (void)spi_register_board_info(qvlyn_spi_info, ARRAY_SIZE(qvlyn_spi_info));
  if (mmc)
    (void)spi_register_board_info(qvlyn_mmc_info, 1);
  resource res = {0x1f000000, 0x1fffffff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  register_simple("qvlyn-spi", &res, 1);
  register_simple("qvlyn-nand", nullptr, 0);
}

// The base that the qvlyn boards build on, except qvlyni, which repeats the parts it can use. It
// leaves out the card slot, Ethernet, PCI and USB for the board's own setup to add.
void qvlyn_generic_setup() {
  ath79_gpio_function_enable(0x3000);
  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvlyn_leds), qvlyn_leds);
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(qvlyn_gpio_keys), qvlyn_gpio_keys);
  qvlyn_register_spi_and_nand(false);
}

void qvlyn_mmc_setup() { (void)spi_register_board_info(qvlyn_mmc_info, 1); }

// The interrupt map has to be in place before the PCI controller is registered.
void qvlyn_pci_setup() {
  ath79_pci_set_irq_map(ARRAY_SIZE(qvlyn_pci_irqs), qvlyn_pci_irqs);
  (void)ath79_register_pci();
}

// Fills a MAC's record in place and must run before ath79_register_eth for that MAC. Speed and
// duplex are left alone, so boards with a fixed link set them separately. Two MACs on one board
// need different offsets, or they get the same address.
void set_eth(ag71xx_platform_data &d, int mac_offset, phy_interface_t mode, u32 phy_mask) {
  ath79_init_mac(d.mac_addr, ath79_mac_base, mac_offset);
  d.phy_if_mode = mode;
  d.phy_mask = phy_mask;
}

void qvlyn_two_ports(int eth0_offset, phy_interface_t eth0_mode, phy_interface_t eth1_mode) {
  // Only bits 0 and 4 are clear in 0xffffffee. Those are the two PHY addresses selected below by
  // the masks 0x1 and 0x10, so the three values must change together.
  ath79_register_mdio(0, 0xffffffee);
  set_eth(ath79_eth0_data, eth0_offset, eth0_mode, 0x1);
  set_eth(ath79_eth1_data, 0, eth1_mode, 0x10);
  // MAC 1 goes first. Swapping the two calls changes the order in which the driver meets the
  // devices, which can change the interface names.
  ath79_register_eth(1);
  ath79_register_eth(0);
}

// With gbit both MACs use RGMII. Without it MAC 0 uses MII and MAC 1 uses RMII.
void qvlynf_generic_setup(bool gbit) {
  qvlyn_generic_setup();
  qvlyn_two_ports(1, gbit ? PHY_INTERFACE_MODE_RGMII : PHY_INTERFACE_MODE_MII,
                  gbit ? PHY_INTERFACE_MODE_RGMII : PHY_INTERFACE_MODE_RMII);
}

// ---- qvpim --------------------------------------------------------------------

const qvpim_latch_led qvpim_leds[] = {
    {"qvpim:green:act", nullptr, 0x1000, true},    {"qvpim:green:port1", nullptr, 0x20000, true},
    {"qvpim:green:port2", nullptr, 0x10000, true}, {"qvpim:green:port3", nullptr, 0x8000, true},
    {"qvpim:green:port4", nullptr, 0x4000, true},  {"qvpim:green:port5", nullptr, 0x2000, true},
};

// This board's LED is on bit 0x800, the value that qvpim_setup gives to its NAND device instead,
// so the tables of the two boards can't be exchanged.
const qvpim_latch_led qvpima_leds[] = {{"qvpim:green:act", nullptr, 0x800, true}};
// The switch on MDIO 0.
ar8327_pad_setup qvpima_ar8327_pad0 = ar8327_pad(AR8327_PAD_MAC_RGMII, {false, false, false, true, true, false}, 1, 2, false);
ar8327_platform_data qvpima_ar8327_data = {.pad0 = &qvpima_ar8327_pad0, .port0 = ar8327_port_1000(true)};

void register_data(const char *name, int id, const void *data, size_t size) {
  platform_device_info info = {nullptr, nullptr, name, id, nullptr, 0, data, size, 0, nullptr};
  (void)platform_device_register_full(&info);
}

// Registers the LED and NAND devices that share the latch. Callers pass the same change function
// in both records, so that both drivers update the shared pins through one place. The records may
// be temporaries that end with the caller's statement, so no pointer to them may be kept here.
void qvpim_register_latch(const qvpim_latch_leds_platform_data &leds, const qvpim_nand_platform_data &nand) {
  register_data("leds-qvpim", 0, &leds, sizeof(leds));
  register_data("qvpim-nand", -1, &nand, sizeof(nand));
}

// Finds the wireless calibration data and MAC address in the boot flash and starts PCI with them.
// Any failure is logged and returns before ap91_pci_init, so the board still boots but without
// that PCI device.
void qvpimc_wlan_setup() {
  ath9k_pci_platform_data *wmac = ap9x_pci_get_wmac_data(0);
  if (!wmac) {
    pr_err("qvpimx: unable to get address of wlan data\n");
    return;
  }
  wmac->led_pin = 9;

  // The boot flash as seen through KSEG1: 0xbf000000 plus 0xb000, with 0x1000 bytes searched
  // below.
  const u8 *hard = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(0xbf00b000));
  const u8 *tag;
  u16 tag_len;
  // A nonzero result means the tag was not found. On success tag points at the data and tag_len
  // holds its length.
  if (ruskwell_find_tag(hard, 0x1000, RB_ID_WLAN_DATA, &tag, &tag_len)) {
    pr_err("qvpimx: no calibration data found\n");
    return;
  }
  // The data is stored run-length encoded. It is unpacked straight into the driver's record, with
  // that record's size as the limit.
  if (rle_decode(tag, tag_len, reinterpret_cast<u8 *>(wmac->eeprom_data), sizeof(wmac->eeprom_data), nullptr,
                 nullptr)) {
    pr_err("qvpimx: unable to decode wlan eeprom data\n");
    return;
  }
  const u8 *mac;
  // Reuses tag_len, which is no longer needed once the calibration data has been decoded.
  if (ruskwell_find_tag(hard, 0x1000, RB_ID_MAC_ADDRESS_PACK, &mac, &tag_len)) {
    pr_err("qvpimx: no mac address found\n");
    return;
  }
  // The first argument is null because the calibration data is already in wmac->eeprom_data. Only
  // the address is passed on.
  ap91_pci_init(nullptr, mac);
}

}  // namespace

__init void qvlyna_setup() {
  qvlyn_generic_setup();
  qvlyn_mmc_setup();
  // Bits 0 and 1 are clear, matching the PHY mask 0x3 given to the single MAC below.
  ath79_register_mdio(0, 0xfffffffc);
  set_eth(ath79_eth0_data, 0, PHY_INTERFACE_MODE_MII, 0x3);
  ath79_register_eth(0);
  qvlyn_pci_setup();
}

__init void qvlynb_setup() {
  qvlyna_setup();
  ath79_register_usb();
}

__init void qvlync_setup() {
  qvlyn_generic_setup();
  qvlyn_mmc_setup();
  qvlyn_two_ports(1, PHY_INTERFACE_MODE_MII, PHY_INTERFACE_MODE_RMII);
  qvlyn_pci_setup();
}

// Everything of qvlync plus USB, so a change to qvlync_setup also reaches this board.
__init void qvlynd_setup() {
  qvlync_setup();
  ath79_register_usb();
}

// The same devices as qvlynd, but with RGMII on both MACs.
__init void qvlyne_setup() {
  qvlyn_generic_setup();
  qvlyn_mmc_setup();
  qvlyn_two_ports(1, PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_RGMII);
  qvlyn_pci_setup();
  ath79_register_usb();
}

__init void qvlynf_setup() { qvlynf_generic_setup(false); }

// The gigabit form of qvlynf with the card slot added. Neither of the two registers PCI or USB.
__init void qvlyng_setup() {
  qvlynf_generic_setup(true);
  qvlyn_mmc_setup();
}

__init void qvlynh_setup() {
  qvlyn_generic_setup();
  ath79_register_mdio(0, 0x3fffff00);
  set_eth(ath79_eth0_data, 0, PHY_INTERFACE_MODE_MII, 0);
  // The PHY mask of MAC 0 is 0, so there is no PHY to report the link. Speed and duplex are fixed
  // here instead, before the MAC is registered.
  ath79_eth0_data.speed = SPEED_100;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  set_eth(ath79_eth1_data, 1, PHY_INTERFACE_MODE_RMII, 0x1);
  ath79_register_eth(0);
  ath79_register_eth(1);
  qvlyn_pci_setup();
}

// Does not call qvlyn_generic_setup, because that would claim GPIO 7 for the reset switch while
// this board needs it as the MDIO clock. The LEDs, SPI and NAND are registered directly, with the
// card slot included through the true argument.
__init void qvlyni_setup() {
  ath79_gpio_function_enable(0x3000);
  ath79_register_leds_gpio(-1, ARRAY_SIZE(qvlyn_leds), qvlyn_leds);
  qvlyn_register_spi_and_nand(true);
  ath79_register_mdio(0, 0xfffffffe);
  set_eth(ath79_eth0_data, 0, PHY_INTERFACE_MODE_RGMII, 0x1);
  ath79_eth0_data.speed = SPEED_1000;
  ath79_eth0_data.duplex = DUPLEX_FULL;
  // Both MACs select PHY address 0. This works because MAC 1 gets a separate MDIO bus below.
  set_eth(ath79_eth1_data, 1, PHY_INTERFACE_MODE_RGMII, 0x1);
  ath79_eth1_data.speed = SPEED_1000;
  ath79_eth1_data.duplex = DUPLEX_FULL;
  platform_device_info info = {nullptr, nullptr, "mdio-gpio", -1, nullptr, 0,
                               &qvlyn_mdio_gpio_data, sizeof(qvlyn_mdio_gpio_data), 0, nullptr};
  qvlyn_mdio_gpio_device = platform_device_register_full(&info);
  // Registration reports failure with an error pointer, not null, so IS_ERR is the right test. On
  // failure MAC 1 is still registered, with its bus pointer unchanged.
  if (!IS_ERR(qvlyn_mdio_gpio_device))
    ath79_eth1_data.mii_bus_dev = &qvlyn_mdio_gpio_device->dev;
  ath79_register_eth(1);
  ath79_register_eth(0);
  ath79_register_usb();
  qvlyn_pci_setup();
}

__init void qvpim_setup() {
  ath79_gpio_function_disable(0xf8);
  ath79_init_mac(ath79_eth0_data.mac_addr, ath79_mac_base, 0);
  ath79_init_mac(ath79_eth1_data.mac_addr, ath79_mac_base, 1);
  ath79_register_mdio(0, 0);
  ath79_register_eth(1);
  ath79_register_eth(0);
  // The NAND value 0x800 lies outside the LED bits, which run from 0x1000 to 0x20000, so the two
  // users of the latch don't claim the same bit.
  qvpim_register_latch({ARRAY_SIZE(qvpim_leds), qvpim_leds, qvpim_latch_change},
                       {0x800, qvpim_nand_enable_pins, qvpim_nand_disable_pins, qvpim_latch_change});
  ath79_register_usb();
}

// Uses only MAC 0, connected to the switch whose record is registered for address 0. The LED takes
// latch bit 0x800 and the NAND record starts with 0x1.
__init void qvpima_setup() {
  ath79_register_mdio(0, 0);
  register_mdio0_info(0, &qvpima_ar8327_data);
  set_eth(ath79_eth0_data, 0, PHY_INTERFACE_MODE_RGMII, 0x1);
  ath79_eth0_pll_data.pll_1000 = 0x62000000;
  ath79_register_eth(0);
  qvpim_register_latch({ARRAY_SIZE(qvpima_leds), qvpima_leds, qvpima_latch_change},
                       {0x1, qvpima_nand_enable_pins, qvpima_nand_disable_pins, qvpima_latch_change});
}

__init void qvpimc_setup() {
  qvpim_setup();
  qvpimc_wlan_setup();
}

__init void qvpimd_setup() {
  qvpima_setup();
  ath79_register_usb();
  qvpimc_wlan_setup();
}

}  // namespace zavik
