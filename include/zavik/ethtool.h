// The driver's ethtool operation table. Devices start with the core's empty
// table; the ethtool requests fill in and call its slots.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct net_device;

// What a device offers for packet time stamps.
struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 tx_types;
  u32 tx_reserved[3];
  u32 rx_filters;
  u32 rx_reserved[3];
};
inline constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 0x02;
inline constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 0x08;
inline constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 0x10;

struct ethtool_ops {
  u32 (*get_link)(net_device *dev);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};

// ---- Link settings and the PHY library's requests --------------------------

inline constexpr u32 ETHTOOL_GWOL = 0x05;  // get Wake-on-LAN
inline constexpr u32 WAKE_MAGIC = 1u << 5;

// Legacy link settings (44 bytes).
struct ethtool_cmd {
  u32 cmd;
  u32 supported;
  u32 advertising;
  u16 speed;  // low 16 bits
  u8 duplex;
  u8 port;
  u8 phy_address;
  u8 transceiver;
  u8 autoneg;
  u8 mdio_support;
  u32 maxtxpkt;
  u32 maxrxpkt;
  u16 speed_hi;
  u8 eth_tp_mdix;
  u8 eth_tp_mdix_ctrl;
  u32 lp_advertising;
  u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44, "the legacy settings record is 44 bytes");
inline u32 ethtool_cmd_speed(const ethtool_cmd *ep) { return u32(ep->speed_hi) << 16 | ep->speed; }

// The 48-byte base of the link settings.
struct ethtool_link_settings {
  u32 cmd;
  u32 speed;
  u8 duplex;
  u8 port;
  u8 phy_address;
  u8 autoneg;
  u8 mdio_support;
  u8 eth_tp_mdix;
  u8 eth_tp_mdix_ctrl;
  s8 link_mode_masks_nwords;
  u8 transceiver;
  u8 reserved1[3];
  u32 reserved[7];
};
static_assert(sizeof(ethtool_link_settings) == 48, "the link settings base is 48 bytes");

// Link-mode bitmaps of this system: two 32-bit words, bits 0-51.
inline constexpr int ETHTOOL_LINK_MODE_WORDS = 2;
struct ethtool_link_ksettings {
  ethtool_link_settings base;
  struct {
    u32 supported[ETHTOOL_LINK_MODE_WORDS];
    u32 advertising[ETHTOOL_LINK_MODE_WORDS];
    u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
  } link_modes;
};

// The legacy 32-bit mask as a bitmap: the 32 bits, the rest zero.
inline void ethtool_convert_legacy_u32_to_link_mode(u32 *dst, u32 legacy_u32) {
  dst[0] = legacy_u32;
  for (int i = 1; i < ETHTOOL_LINK_MODE_WORDS; i++)
    dst[i] = 0;
}
// The low 32 bits of the bitmap; false when a bit above 31 was set.
inline bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const u32 *src) {
  bool ok = true;
  for (int i = 1; i < ETHTOOL_LINK_MODE_WORDS; i++)
    ok = ok && src[i] == 0;
  *legacy_u32 = src[0];
  return ok;
}

struct ethtool_wolinfo {
  u32 cmd;
  u32 supported;
  u32 wolopts;
  u8 sopass[6];
};

struct ethtool_eee {
  u32 cmd;
  u32 supported;
  u32 advertised;
  u32 lp_advertised;
  u32 eee_active;
  u32 eee_enabled;
  u32 tx_lpi_enabled;
  u32 tx_lpi_timer;
  u32 reserved[2];
};

// Port and transceiver values of the link settings.
inline constexpr u8 PORT_TP = 0x00;
inline constexpr u8 PORT_MII = 0x02;
inline constexpr u8 PORT_BNC = 0x04;
inline constexpr u8 XCVR_INTERNAL = 0x00;
inline constexpr u8 XCVR_EXTERNAL = 0x01;
inline constexpr u8 AUTONEG_DISABLE = 0x00;
inline constexpr u8 AUTONEG_ENABLE = 0x01;

}  // namespace zavik
