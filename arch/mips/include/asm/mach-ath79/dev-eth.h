// The board's base MAC address and the helpers that derive the Ethernet and
// wireless addresses from it.
#pragma once

#include <zavik/types.h>

namespace zavik {

// All zero unless set by "kmac=" or "ethaddr=".
extern u8 ath79_mac_base[6];

// dst = src with offset added to bytes 3..5 (a 24-bit big-endian number;
// the carry stays within them). A NULL, zero or multicast src gives zeros.
void ath79_init_mac(u8 *dst, const u8 *src, int offset);
// dst = a valid src with the locally administered bit set, else zeros.
void ath79_init_local_mac(u8 *dst, const u8 *src);
// dst[i] = src[5 - i].
void ath79_extract_mac_reverse(const u8 *src, u8 *dst);
// Parses "xx:xx:xx:xx:xx:xx" or "xx.xx.xx.xx.xx.xx"; 0, or -EINVAL with mac
// zeroed when the text is malformed, multicast or all zero.
int ath79_parse_ascii_mac(const char *mac_str, u8 *mac);

int ath79_kmac_setup(char *str);
int ath79_ethaddr_setup(char *str);

}  // namespace zavik

#include <asm/mach-ath79/ag71xx_platform.h>

namespace zavik {

struct platform_device;

// The two MACs' and MDIO controllers' records and devices; boards fill the
// records before registering.
extern ag71xx_platform_data ath79_eth0_data, ath79_eth1_data;
extern ag71xx_mdio_platform_data ath79_mdio0_data, ath79_mdio1_data;
// The devices once registered (NULL before).
extern platform_device *ath79_eth_device[2];
extern platform_device *ath79_mdio_device[2];
extern ag71xx_switch_platform_data ath79_switch_data;

struct ath79_eth_pll_data {
  u32 pll_10;
  u32 pll_100;
  u32 pll_1000;
};
extern ath79_eth_pll_data ath79_eth0_pll_data, ath79_eth1_pll_data;

void ath79_register_mdio(unsigned id, u32 phy_mask);
void ath79_register_eth(unsigned id);
u32 ath79_get_eth_pll(unsigned mac, int speed);

void ath79_setup_ar934x_eth_cfg(u32 mask);
void ath79_setup_qca955x_eth_cfg(u32 mask);
void ath79_setup_qca956x_eth_cfg(u32 mask);
void ath79_setup_ar934x_eth_rx_delay(unsigned rxd, unsigned rxdv);
void ath79_setup_ar933x_phy4_switch(bool mac, bool mdio);

// Registered Ethernet devices so far.
extern unsigned ath79_eth_instance;

}  // namespace zavik
