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

// Records the request dispatch hands to drivers (the user ABI's layouts).
struct ethtool_drvinfo {
  u32 cmd;
  char driver[32];
  char version[32];
  char fw_version[32];
  char bus_info[32];
  char erom_version[32];
  char reserved2[12];
  u32 n_priv_flags;
  u32 n_stats;
  u32 testinfo_len;
  u32 eedump_len;
  u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196, "the driver information record is 196 bytes");

struct ethtool_value {
  u32 cmd;
  u32 data;
};

struct ethtool_ringparam {
  u32 cmd;
  u32 rx_max_pending;
  u32 rx_mini_max_pending;
  u32 rx_jumbo_max_pending;
  u32 tx_max_pending;
  u32 rx_pending;
  u32 rx_mini_pending;
  u32 rx_jumbo_pending;
  u32 tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36, "the ring record is 36 bytes");

struct ethtool_regs {
  u32 cmd;
  u32 version;
  u32 len;
};

struct ethtool_eeprom {
  u32 cmd;
  u32 magic;
  u32 offset;
  u32 len;
};

struct ethtool_coalesce {
  u32 cmd;
  u32 words[22];
};
static_assert(sizeof(ethtool_coalesce) == 92, "the coalescing record is 92 bytes");

struct ethtool_pauseparam {
  u32 cmd;
  u32 autoneg;
  u32 rx_pause;
  u32 tx_pause;
};

struct ethtool_test {
  u32 cmd;
  u32 flags;
  u32 reserved;
  u32 len;
};

struct ethtool_stats {
  u32 cmd;
  u32 n_stats;
};

struct ethtool_channels {
  u32 cmd;
  u32 max_rx, max_tx, max_other, max_combined;
  u32 rx_count, tx_count, other_count, combined_count;
};
static_assert(sizeof(ethtool_channels) == 36, "the channels record is 36 bytes");

struct ethtool_flash {
  u32 cmd;
  u32 region;
  char data[128];
};

struct ethtool_dump {
  u32 cmd;
  u32 version;
  u32 flag;
  u32 len;
};

struct ethtool_modinfo {
  u32 cmd;
  u32 type;
  u32 eeprom_len;
  u32 reserved[8];
};

struct ethtool_tunable {
  u32 cmd;
  u32 id;
  u32 type_id;
  u32 len;
};

struct ethtool_fecparam {
  u32 cmd;
  u32 active_fec;
  u32 fec;
  u32 reserved;
};

struct ethtool_cmd;
struct ethtool_wolinfo;
struct ethtool_eee;
// Receive-flow classification: the command, a flow type and its hash
// fields, one rule, and the rule count (or RSS context) before the rule
// locations of GRXCLSRLALL.
struct ethtool_rxnfc {
  u32 cmd;
  u32 flow_type;
  u64 data;
  u8 fs[168];
  u32 rule_cnt;
  u32 rule_locs[];
};
static_assert(sizeof(ethtool_rxnfc) == 192, "the flow classification record is 192 bytes");
struct ethtool_link_ksettings;

// The driver's operations, in the ABI's slot order; an empty slot is an
// operation the device does not offer.
struct ethtool_ops {
  int (*get_settings)(net_device *dev, ethtool_cmd *cmd);
  int (*set_settings)(net_device *dev, ethtool_cmd *cmd);
  void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
  int (*get_regs_len)(net_device *dev);
  void (*get_regs)(net_device *dev, ethtool_regs *regs, void *p);
  void (*get_wol)(net_device *dev, ethtool_wolinfo *wol);
  int (*set_wol)(net_device *dev, ethtool_wolinfo *wol);
  u32 (*get_msglevel)(net_device *dev);
  void (*set_msglevel)(net_device *dev, u32 level);
  int (*nway_reset)(net_device *dev);
  u32 (*get_link)(net_device *dev);
  int (*get_eeprom_len)(net_device *dev);
  int (*get_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*set_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*get_coalesce)(net_device *dev, ethtool_coalesce *c);
  int (*set_coalesce)(net_device *dev, ethtool_coalesce *c);
  void (*get_ringparam)(net_device *dev, ethtool_ringparam *r);
  int (*set_ringparam)(net_device *dev, ethtool_ringparam *r);
  void (*get_pauseparam)(net_device *dev, ethtool_pauseparam *p);
  int (*set_pauseparam)(net_device *dev, ethtool_pauseparam *p);
  void (*self_test)(net_device *dev, ethtool_test *t, u64 *data);
  void (*get_strings)(net_device *dev, u32 stringset, u8 *data);
  int (*set_phys_id)(net_device *dev, int state);
  void (*get_ethtool_stats)(net_device *dev, ethtool_stats *s, u64 *data);
  int (*begin)(net_device *dev);
  void (*complete)(net_device *dev);
  u32 (*get_priv_flags)(net_device *dev);
  int (*set_priv_flags)(net_device *dev, u32 flags);
  int (*get_sset_count)(net_device *dev, int sset);
  int (*get_rxnfc)(net_device *dev, ethtool_rxnfc *info, u32 *rule_locs);
  int (*set_rxnfc)(net_device *dev, ethtool_rxnfc *info);
  int (*flash_device)(net_device *dev, ethtool_flash *f);
  int (*reset)(net_device *dev, u32 *flags);
  u32 (*get_rxfh_key_size)(net_device *dev);
  u32 (*get_rxfh_indir_size)(net_device *dev);
  int (*get_rxfh)(net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
  int (*set_rxfh)(net_device *dev, const u32 *indir, const u8 *key, u8 hfunc);
  void (*get_channels)(net_device *dev, ethtool_channels *c);
  int (*set_channels)(net_device *dev, ethtool_channels *c);
  int (*get_dump_flag)(net_device *dev, ethtool_dump *d);
  int (*get_dump_data)(net_device *dev, ethtool_dump *d, void *buf);
  int (*set_dump)(net_device *dev, ethtool_dump *d);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
  int (*get_module_info)(net_device *dev, ethtool_modinfo *m);
  int (*get_module_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
  int (*get_eee)(net_device *dev, ethtool_eee *e);
  int (*set_eee)(net_device *dev, ethtool_eee *e);
  int (*get_tunable)(net_device *dev, const ethtool_tunable *t, void *data);
  int (*set_tunable)(net_device *dev, const ethtool_tunable *t, const void *data);
  int (*get_per_queue_coalesce)(net_device *dev, u32 queue, ethtool_coalesce *c);
  int (*set_per_queue_coalesce)(net_device *dev, u32 queue, ethtool_coalesce *c);
  int (*get_link_ksettings)(net_device *dev, ethtool_link_ksettings *ks);
  int (*set_link_ksettings)(net_device *dev, const ethtool_link_ksettings *ks);
  int (*get_fecparam)(net_device *dev, ethtool_fecparam *f);
  int (*set_fecparam)(net_device *dev, ethtool_fecparam *f);
};

struct net;
struct ifreq;
// SIOCETHTOOL on the device the request names (RTNL held by the caller).
int dev_ethtool(net *n, ifreq *ifr);
// The link settings for in-kernel users (RTNL held).
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks);

// Ready-made operations: carrier as the link state, and software time
// stamps only.
u32 ethtool_op_get_link(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);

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
