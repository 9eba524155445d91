// Ethtool requests: the SIOCETHTOOL command dispatch with its privilege
// rule, the operations drivers take ready-made, and the link-settings read
// for in-kernel users.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/if.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

namespace {

// Command numbers.
enum : u32 {
  GSET = 0x01, SSET = 0x02, GDRVINFO = 0x03, GREGS = 0x04, GWOL = 0x05, SWOL = 0x06, GMSGLVL = 0x07,
  SMSGLVL = 0x08, NWAY_RST = 0x09, GLINK = 0x0a, GEEPROM = 0x0b, SEEPROM = 0x0c, GCOALESCE = 0x0e,
  SCOALESCE = 0x0f, GRINGPARAM = 0x10, SRINGPARAM = 0x11, GPAUSEPARAM = 0x12, SPAUSEPARAM = 0x13,
  GRXCSUM = 0x14, SRXCSUM = 0x15, GTXCSUM = 0x16, STXCSUM = 0x17, GSG = 0x18, SSG = 0x19, TEST = 0x1a,
  GSTRINGS = 0x1b, PHYS_ID = 0x1c, GSTATS = 0x1d, GTSO = 0x1e, STSO = 0x1f, GPERMADDR = 0x20, GGSO = 0x23,
  SGSO = 0x24, GFLAGS = 0x25, SFLAGS = 0x26, GPFLAGS = 0x27, SPFLAGS = 0x28, GRXFH = 0x29, GGRO = 0x2b,
  SGRO = 0x2c, GRXRINGS = 0x2d, GRXCLSRLCNT = 0x2e, GRXCLSRULE = 0x2f, GRXCLSRLALL = 0x30, FLASHDEV = 0x33,
  RESET = 0x34, GSSET_INFO = 0x37, GRXFHINDIR = 0x38, GFEATURES = 0x3a, GCHANNELS = 0x3c, SCHANNELS = 0x3d,
  SET_DUMP = 0x3e, GET_DUMP_FLAG = 0x3f, GET_DUMP_DATA = 0x40, GET_TS_INFO = 0x41, GMODULEINFO = 0x42,
  GMODULEEEPROM = 0x43, GEEE = 0x44, SEEE = 0x45, GRSSH = 0x46, GTUNABLE = 0x48, GPHYSTATS = 0x4a,
  PERQUEUE = 0x4b, GLINKSETTINGS = 0x4c, SLINKSETTINGS = 0x4d, PHY_GTUNABLE = 0x4e, GFECPARAM = 0x50,
  SFECPARAM = 0x51,
};

// The commands any caller may send; all others need network administration.
bool unprivileged(u32 cmd) {
  switch (cmd) {
    case GSET: case GDRVINFO: case GMSGLVL: case GLINK: case GCOALESCE: case GRINGPARAM: case GPAUSEPARAM:
    case GRXCSUM: case GTXCSUM: case GSG: case GSSET_INFO: case GSTRINGS: case GSTATS: case GPHYSTATS:
    case GTSO: case GPERMADDR: case GFLAGS: case GPFLAGS: case GGSO: case GGRO: case GRXFH: case GRXRINGS:
    case GRXCLSRLCNT: case GRXCLSRULE: case GRXCLSRLALL: case GRXFHINDIR: case GRSSH: case GFEATURES:
    case GCHANNELS: case GET_TS_INFO: case GEEE: case GTUNABLE: case PHY_GTUNABLE: case GLINKSETTINGS:
    case GFECPARAM:
      return true;
    default:
      return false;
  }
}

constexpr int ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2, ETH_SS_FEATURES = 4;
constexpr int ETH_GSTRING_LEN = 32;

constexpr const char *feature_names[51] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "tx-gre-csum-segmentation", "tx-ipxip4-segmentation",
    "tx-ipxip6-segmentation", "tx-udp_tnl-segmentation", "tx-udp_tnl-csum-segmentation", "tx-gso-partial", "",
    "tx-sctp-segmentation", "tx-esp-segmentation", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all",
    "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload", "hw-tc-offload",
    "esp-hw-offload", "esp-tx-csum-hw-offload", "rx-udp_tunnel-port-offload",
};

int sset_count(net_device *dev, int sset) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (sset == ETH_SS_FEATURES)
    return ARRAY_SIZE(feature_names);
  if (ops->get_sset_count && ops->get_strings)
    return ops->get_sset_count(dev, sset);
  return -EOPNOTSUPP;
}

template <typename T>
int get_record(void __user *useraddr, T *rec) {
  return copy_from_user(rec, useraddr, sizeof(*rec)) ? -EFAULT : 0;
}
template <typename T>
int put_record(void __user *useraddr, const T *rec) {
  return copy_to_user(useraddr, rec, sizeof(*rec)) ? -EFAULT : 0;
}
void __user *uoff(void __user *p, size_t off) { return static_cast<u8 __user *>(p) + off; }

netdev_features_t old_cmd_mask(u32 cmd) {
  switch (cmd) {
    case GTXCSUM: case STXCSUM:
      return (1ull << 1) | (1ull << 3) | (1ull << 4) | (1ull << 34);
    case GRXCSUM: case SRXCSUM:
      return 1ull << 38;
    case GSG: case SSG:
      return 1ull << 0;
    case GTSO: case STSO:
      return (1ull << 16) | (1ull << 18) | (1ull << 19) | (1ull << 20);
    case GGSO: case SGSO:
      return 1ull << 11;
    default:
      return 1ull << 14;  // GRO
  }
}

int get_one_feature(net_device *dev, void __user *useraddr, u32 cmd) {
  ethtool_value v = {cmd, (dev->features & old_cmd_mask(cmd)) ? 1u : 0u};
  return put_record(useraddr, &v);
}

int set_one_feature(net_device *dev, void __user *useraddr, u32 cmd) {
  ethtool_value v;
  if (get_record(useraddr, &v))
    return -EFAULT;
  netdev_features_t mask = old_cmd_mask(cmd) & dev->hw_features;
  if (!mask)
    return -EOPNOTSUPP;
  if (v.data)
    dev->wanted_features |= mask;
  else
    dev->wanted_features &= ~mask;
  __netdev_update_features(dev);
  return 0;
}

// Legacy flags and the features they stand for.
struct flag_feature {
  u32 flag;
  netdev_features_t feature;
};
constexpr flag_feature legacy_flags[] = {
    {0x80, 1ull << 7}, {0x100, 1ull << 8}, {0x8000, 1ull << 15}, {0x8000000, 1ull << 36}, {0x10000000, 1ull << 37},
};

int get_flags(net_device *dev, void __user *useraddr) {
  ethtool_value v = {GFLAGS, 0};
  for (const flag_feature &f : legacy_flags)
    if (dev->features & f.feature)
      v.data |= f.flag;
  return put_record(useraddr, &v);
}

int set_flags(net_device *dev, void __user *useraddr) {
  ethtool_value v;
  if (get_record(useraddr, &v))
    return -EFAULT;
  u32 all = 0;
  netdev_features_t want = 0, mask = 0;
  for (const flag_feature &f : legacy_flags) {
    all |= f.flag;
    mask |= f.feature;
    if (v.data & f.flag)
      want |= f.feature;
  }
  if (v.data & ~all)
    return -EINVAL;
  netdev_features_t changed = (want ^ dev->features) & mask;
  if (changed & ~dev->hw_features)
    return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
  dev->wanted_features = (dev->wanted_features & ~changed) | (want & changed);
  __netdev_update_features(dev);
  return 0;
}

int get_drvinfo(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  ethtool_drvinfo info = {};
  info.cmd = GDRVINFO;
  if (ops->get_drvinfo) {
    ops->get_drvinfo(dev, &info);
  } else if (dev->dev.parent && dev->dev.parent->driver) {
    (void)strscpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
    (void)strscpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
  } else {
    return -EOPNOTSUPP;
  }
  if (ops->get_sset_count) {
    int rc = ops->get_sset_count(dev, ETH_SS_STATS);
    if (rc >= 0)
      info.n_stats = static_cast<u32>(rc);
    rc = ops->get_sset_count(dev, ETH_SS_TEST);
    if (rc >= 0)
      info.testinfo_len = static_cast<u32>(rc);
    rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (rc >= 0)
      info.n_priv_flags = static_cast<u32>(rc);
  }
  if (ops->get_regs_len) {
    int rc = ops->get_regs_len(dev);
    if (rc > 0)
      info.regdump_len = static_cast<u32>(rc);
  }
  if (ops->get_eeprom_len)
    info.eedump_len = static_cast<u32>(ops->get_eeprom_len(dev));
  return put_record(useraddr, &info);
}

int get_regs(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_regs || !ops->get_regs_len)
    return -EOPNOTSUPP;
  ethtool_regs regs;
  if (get_record(useraddr, &regs))
    return -EFAULT;
  int reglen = ops->get_regs_len(dev);
  if (reglen <= 0)
    return reglen;
  regs.len = min(regs.len, static_cast<u32>(reglen));
  void *buf = kzalloc(static_cast<size_t>(reglen), GFP_KERNEL);
  if (!buf)
    return -ENOMEM;
  ops->get_regs(dev, &regs, buf);
  int ret = 0;
  if (put_record(useraddr, &regs) || copy_to_user(uoff(useraddr, sizeof(regs)), buf, regs.len))
    ret = -EFAULT;
  kfree(buf);
  return ret;
}

// EEPROM data in page-sized chunks, one driver call each.
int eeprom_chunks(net_device *dev, void __user *useraddr, bool write, int (*op)(net_device *, ethtool_eeprom *, u8 *),
                  u32 total_len) {
  ethtool_eeprom ee;
  if (get_record(useraddr, &ee))
    return -EFAULT;
  if (ee.len == 0)
    return -EINVAL;
  if (ee.offset + ee.len < ee.offset || ee.offset + ee.len > total_len)
    return -EINVAL;
  u8 *data = static_cast<u8 *>(kmalloc(4096, GFP_USER));
  if (!data)
    return -ENOMEM;
  const u32 want = ee.len;
  u32 done = 0;
  int ret = 0;
  void __user *udata = uoff(useraddr, sizeof(ee));
  while (done < want) {
    ethtool_eeprom chunk = ee;
    chunk.offset = ee.offset + done;
    chunk.len = min(want - done, 4096u);
    if (write && copy_from_user(data, uoff(udata, done), chunk.len)) {
      ret = -EFAULT;
      break;
    }
    ret = op(dev, &chunk, data);
    if (ret)
      break;
    if (!write && copy_to_user(uoff(udata, done), data, chunk.len)) {
      ret = -EFAULT;
      break;
    }
    done += chunk.len;
  }
  ee.len = done;
  if (!write && put_record(useraddr, &ee))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_strings(net_device *dev, void __user *useraddr) {
  ethtool_regs hdr;  // cmd, string_set, len
  if (get_record(useraddr, &hdr))
    return -EFAULT;
  int count = sset_count(dev, static_cast<int>(hdr.version));
  if (count < 0)
    return count;
  if (count >= 0x4000000)
    return -ENOMEM;
  hdr.len = static_cast<u32>(count);
  size_t size = static_cast<size_t>(count) * ETH_GSTRING_LEN;
  u8 *data = nullptr;
  if (size) {
    data = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
    if (!data)
      return -ENOMEM;
    if (hdr.version == ETH_SS_FEATURES) {
      for (int i = 0; i < count; i++)
        (void)strscpy(reinterpret_cast<char *>(data + i * ETH_GSTRING_LEN), feature_names[i], ETH_GSTRING_LEN);
    } else {
      dev->ethtool_ops_->get_strings(dev, hdr.version, data);
    }
  }
  int ret = 0;
  if (put_record(useraddr, &hdr) || (size && copy_to_user(uoff(useraddr, sizeof(hdr)), data, size)))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_sset_info(net_device *dev, void __user *useraddr) {
  struct {
    u32 cmd;
    u32 reserved;
    u64 sset_mask;
  } info;
  static_assert(sizeof(info) == 16, "the string-set information header is 16 bytes");
  if (get_record(useraddr, &info))
    return -EFAULT;
  if (!info.sset_mask)
    return 0;
  u32 lens[64];
  unsigned n = 0;
  u64 kept = 0;
  for (int i = 0; i < 64; i++) {
    if (!(info.sset_mask & (1ull << i)))
      continue;
    int rc = sset_count(dev, i);
    if (rc >= 0) {
      kept |= 1ull << i;
      lens[n++] = static_cast<u32>(rc);
    }
  }
  info.cmd = GSSET_INFO;
  info.sset_mask = kept;
  if (put_record(useraddr, &info) || copy_to_user(uoff(useraddr, sizeof(info)), lens, n * sizeof(u32)))
    return -EFAULT;
  return 0;
}

int get_stats(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_ethtool_stats || !ops->get_sset_count)
    return -EOPNOTSUPP;
  int count = ops->get_sset_count(dev, ETH_SS_STATS);
  if (count < 0)
    return count;
  if (count >= 0x10000000)
    return -ENOMEM;
  ethtool_stats st;
  if (get_record(useraddr, &st))
    return -EFAULT;
  st.n_stats = static_cast<u32>(count);
  size_t size = static_cast<size_t>(count) * sizeof(u64);
  u64 *data = nullptr;
  if (size) {
    data = static_cast<u64 *>(kzalloc(size, GFP_KERNEL));
    if (!data)
      return -ENOMEM;
  }
  ops->get_ethtool_stats(dev, &st, data);
  int ret = 0;
  if (put_record(useraddr, &st) || (size && copy_to_user(uoff(useraddr, sizeof(st)), data, size)))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_perm_addr(net_device *dev, void __user *useraddr) {
  ethtool_value hdr;  // cmd, size
  if (get_record(useraddr, &hdr))
    return -EFAULT;
  if (hdr.data < dev->addr_len)
    return -ETOOSMALL;
  hdr.data = dev->addr_len;
  if (put_record(useraddr, &hdr) || copy_to_user(uoff(useraddr, sizeof(hdr)), dev->perm_addr, dev->addr_len))
    return -EFAULT;
  return 0;
}

int get_ts_info(net_device *dev, void __user *useraddr) {
  ethtool_ts_info info = {};
  info.cmd = GET_TS_INFO;
  phy_device *phydev = dev->phydev;
  int err;
  if (phydev && phydev->drv && phydev->drv->ts_info) {
    err = phydev->drv->ts_info(phydev, &info);
  } else if (dev->ethtool_ops_->get_ts_info) {
    err = dev->ethtool_ops_->get_ts_info(dev, &info);
  } else {
    info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info.phc_index = -1;
    err = 0;
  }
  if (err)
    return err;
  return put_record(useraddr, &info);
}

void legacy_from_ksettings(ethtool_cmd *cmd, const ethtool_link_ksettings *ks) {
  memset(cmd, 0, sizeof(*cmd));
  cmd->cmd = GSET;
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->supported, ks->link_modes.supported);
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->advertising, ks->link_modes.advertising);
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->lp_advertising, ks->link_modes.lp_advertising);
  cmd->speed = static_cast<u16>(ks->base.speed);
  cmd->speed_hi = static_cast<u16>(ks->base.speed >> 16);
  cmd->duplex = ks->base.duplex;
  cmd->port = ks->base.port;
  cmd->phy_address = ks->base.phy_address;
  cmd->transceiver = ks->base.transceiver;
  cmd->autoneg = ks->base.autoneg;
  cmd->mdio_support = ks->base.mdio_support;
  cmd->eth_tp_mdix = ks->base.eth_tp_mdix;
  cmd->eth_tp_mdix_ctrl = ks->base.eth_tp_mdix_ctrl;
}

bool ksettings_from_legacy(ethtool_link_ksettings *ks, const ethtool_cmd *cmd) {
  if (cmd->reserved[0] || cmd->reserved[1])
    return false;
  memset(ks, 0, sizeof(*ks));
  ks->base.cmd = SLINKSETTINGS;
  ks->base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
  ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.supported, cmd->supported);
  ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.advertising, cmd->advertising);
  ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.lp_advertising, cmd->lp_advertising);
  ks->base.speed = ethtool_cmd_speed(cmd);
  ks->base.duplex = cmd->duplex;
  ks->base.port = cmd->port;
  ks->base.phy_address = cmd->phy_address;
  ks->base.transceiver = cmd->transceiver;
  ks->base.autoneg = cmd->autoneg;
  ks->base.mdio_support = cmd->mdio_support;
  ks->base.eth_tp_mdix = cmd->eth_tp_mdix;
  ks->base.eth_tp_mdix_ctrl = cmd->eth_tp_mdix_ctrl;
  return true;
}

int get_settings(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  ethtool_cmd cmd;
  if (ops->get_link_ksettings) {
    ethtool_link_ksettings ks = {};
    int err = ops->get_link_ksettings(dev, &ks);
    if (err)
      return err;
    legacy_from_ksettings(&cmd, &ks);
  } else if (ops->get_settings) {
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = GSET;
    int err = ops->get_settings(dev, &cmd);
    if (err)
      return err;
  } else {
    return -EOPNOTSUPP;
  }
  return put_record(useraddr, &cmd);
}

int set_settings(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  ethtool_cmd cmd;
  if (get_record(useraddr, &cmd))
    return -EFAULT;
  if (ops->set_link_ksettings) {
    ethtool_link_ksettings ks;
    if (!ksettings_from_legacy(&ks, &cmd))
      return -EINVAL;
    return ops->set_link_ksettings(dev, &ks);
  }
  if (ops->set_settings)
    return ops->set_settings(dev, &cmd);
  return -EOPNOTSUPP;
}

constexpr size_t KS_MASKS = sizeof(ethtool_link_ksettings::link_modes);

int get_link_ksettings(net_device *dev, void __user *useraddr) {
  ASSERT_RTNL();
  if (!dev->ethtool_ops_->get_link_ksettings)
    return -EOPNOTSUPP;
  ethtool_link_settings base;
  if (get_record(useraddr, &base))
    return -EFAULT;
  if (base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) {
    // The handshake: tell the caller the bitmap size this system uses.
    memset(&base, 0, sizeof(base));
    base.cmd = GLINKSETTINGS;
    base.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
    return put_record(useraddr, &base);
  }
  ethtool_link_ksettings ks = {};
  int err = dev->ethtool_ops_->get_link_ksettings(dev, &ks);
  if (err)
    return err;
  ks.base.cmd = GLINKSETTINGS;
  ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
  if (put_record(useraddr, &ks.base) || copy_to_user(uoff(useraddr, sizeof(ks.base)), &ks.link_modes, KS_MASKS))
    return -EFAULT;
  return 0;
}

int set_link_ksettings(net_device *dev, void __user *useraddr) {
  ASSERT_RTNL();
  if (!dev->ethtool_ops_->set_link_ksettings)
    return -EOPNOTSUPP;
  ethtool_link_ksettings ks;
  if (get_record(useraddr, &ks.base))
    return -EFAULT;
  if (ks.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
    return -EINVAL;
  if (get_record(useraddr, &ks.base) ||
      copy_from_user(&ks.link_modes, uoff(useraddr, sizeof(ks.base)), KS_MASKS))
    return -EFAULT;
  // The caller may have changed the count between the two reads.
  if (ks.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
    return -EINVAL;
  return dev->ethtool_ops_->set_link_ksettings(dev, &ks);
}

// A whole record through a get operation: zeroed with its command set first.
template <typename T, typename Op>
int get_whole(net_device *dev, void __user *useraddr, u32 cmd, Op op) {
  if (!op)
    return -EOPNOTSUPP;
  T rec = {};
  rec.cmd = cmd;
  if constexpr (requires { op(dev, &rec) + 0; }) {
    int err = op(dev, &rec);
    if (err)
      return err;
  } else {
    op(dev, &rec);
  }
  return put_record(useraddr, &rec);
}

template <typename T, typename Op>
int set_whole(net_device *dev, void __user *useraddr, Op op) {
  if (!op)
    return -EOPNOTSUPP;
  T rec;
  if (get_record(useraddr, &rec))
    return -EFAULT;
  return op(dev, &rec);
}

int value_get(net_device *dev, void __user *useraddr, u32 cmd, u32 (*op)(net_device *)) {
  if (!op)
    return -EOPNOTSUPP;
  ethtool_value v = {cmd, op(dev)};
  return put_record(useraddr, &v);
}

int self_test(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->self_test || !ops->get_sset_count)
    return -EOPNOTSUPP;
  int count = ops->get_sset_count(dev, ETH_SS_TEST);
  if (count < 0)
    return count;
  ethtool_test test;
  if (get_record(useraddr, &test))
    return -EFAULT;
  test.len = static_cast<u32>(count);
  u64 *data = count ? static_cast<u64 *>(kcalloc(static_cast<size_t>(count), sizeof(u64), GFP_USER)) : nullptr;
  if (count && !data)
    return -ENOMEM;
  ops->self_test(dev, &test, data);
  int ret = 0;
  if (put_record(useraddr, &test) || copy_to_user(uoff(useraddr, sizeof(test)), data, test.len * sizeof(u64)))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int reset(net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops_->reset)
    return -EOPNOTSUPP;
  ethtool_value v;
  if (get_record(useraddr, &v))
    return -EFAULT;
  int ret = dev->ethtool_ops_->reset(dev, &v.data);
  if (ret)
    return ret;
  return put_record(useraddr, &v);
}

int flash_device(net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops_->flash_device)
    return -EOPNOTSUPP;
  ethtool_flash f;
  if (get_record(useraddr, &f))
    return -EFAULT;
  f.data[sizeof(f.data) - 1] = 0;
  return dev->ethtool_ops_->flash_device(dev, &f);
}

int set_channels(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->set_channels || !ops->get_channels)
    return -EOPNOTSUPP;
  ethtool_channels want;
  if (get_record(useraddr, &want))
    return -EFAULT;
  ethtool_channels max = {};
  max.cmd = GCHANNELS;
  ops->get_channels(dev, &max);
  if (want.rx_count > max.max_rx || want.tx_count > max.max_tx || want.other_count > max.max_other ||
      want.combined_count > max.max_combined)
    return -EINVAL;
  return ops->set_channels(dev, &want);
}

int perform(net_device *dev, void __user *useraddr, u32 cmd) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  switch (cmd) {
    case GSET:
      return get_settings(dev, useraddr);
    case SSET:
      return set_settings(dev, useraddr);
    case GDRVINFO:
      return get_drvinfo(dev, useraddr);
    case GREGS:
      return get_regs(dev, useraddr);
    case GWOL:
      return get_whole<ethtool_wolinfo>(dev, useraddr, GWOL, ops->get_wol);
    case SWOL:
      return set_whole<ethtool_wolinfo>(dev, useraddr, ops->set_wol);
    case GMSGLVL:
      return value_get(dev, useraddr, GMSGLVL, ops->get_msglevel);
    case SMSGLVL: {
      if (!ops->set_msglevel)
        return -EOPNOTSUPP;
      ethtool_value v;
      if (get_record(useraddr, &v))
        return -EFAULT;
      ops->set_msglevel(dev, v.data);
      return 0;
    }
    case NWAY_RST:
      return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case GLINK: {
      if (!ops->get_link)
        return -EOPNOTSUPP;
      ethtool_value v = {GLINK, netif_running(dev) && ops->get_link(dev) ? 1u : 0u};
      return put_record(useraddr, &v);
    }
    case GEEPROM:
      if (!ops->get_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
      return eeprom_chunks(dev, useraddr, false, ops->get_eeprom, static_cast<u32>(ops->get_eeprom_len(dev)));
    case SEEPROM:
      if (!ops->set_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
      return eeprom_chunks(dev, useraddr, true, ops->set_eeprom, static_cast<u32>(ops->get_eeprom_len(dev)));
    case GCOALESCE:
      return get_whole<ethtool_coalesce>(dev, useraddr, GCOALESCE, ops->get_coalesce);
    case SCOALESCE:
      return set_whole<ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
    case GRINGPARAM:
      return get_whole<ethtool_ringparam>(dev, useraddr, GRINGPARAM, ops->get_ringparam);
    case SRINGPARAM:
      return set_whole<ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
    case GPAUSEPARAM:
      return get_whole<ethtool_pauseparam>(dev, useraddr, GPAUSEPARAM, ops->get_pauseparam);
    case SPAUSEPARAM:
      return set_whole<ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
    case GRXCSUM: case GTXCSUM: case GSG: case GTSO: case GGSO: case GGRO:
      return get_one_feature(dev, useraddr, cmd);
    case SRXCSUM: case STXCSUM: case SSG: case STSO: case SGSO: case SGRO:
      return set_one_feature(dev, useraddr, cmd);
    case TEST:
      return self_test(dev, useraddr);
    case GSTRINGS:
      return get_strings(dev, useraddr);
    case GSTATS:
      return get_stats(dev, useraddr);
    case GPERMADDR:
      return get_perm_addr(dev, useraddr);
    case GFLAGS:
      return get_flags(dev, useraddr);
    case SFLAGS:
      return set_flags(dev, useraddr);
    case GPFLAGS:
      return value_get(dev, useraddr, GPFLAGS, ops->get_priv_flags);
    case SPFLAGS: {
      if (!ops->set_priv_flags)
        return -EOPNOTSUPP;
      ethtool_value v;
      if (get_record(useraddr, &v))
        return -EFAULT;
      return ops->set_priv_flags(dev, v.data);
    }
    case FLASHDEV:
      return flash_device(dev, useraddr);
    case RESET:
      return reset(dev, useraddr);
    case GSSET_INFO:
      return get_sset_info(dev, useraddr);
    case GCHANNELS:
      return get_whole<ethtool_channels>(dev, useraddr, GCHANNELS, ops->get_channels);
    case SCHANNELS:
      return set_channels(dev, useraddr);
    case SET_DUMP:
      return set_whole<ethtool_dump>(dev, useraddr, ops->set_dump);
    case GET_DUMP_FLAG:
      return get_whole<ethtool_dump>(dev, useraddr, GET_DUMP_FLAG, ops->get_dump_flag);
    case GET_TS_INFO:
      return get_ts_info(dev, useraddr);
    case GEEE:
      return get_whole<ethtool_eee>(dev, useraddr, GEEE, ops->get_eee);
    case SEEE:
      return set_whole<ethtool_eee>(dev, useraddr, ops->set_eee);
    case GLINKSETTINGS:
      return get_link_ksettings(dev, useraddr);
    case SLINKSETTINGS:
      return set_link_ksettings(dev, useraddr);
    case GFECPARAM:
      return get_whole<ethtool_fecparam>(dev, useraddr, GFECPARAM, ops->get_fecparam);
    case SFECPARAM:
      return set_whole<ethtool_fecparam>(dev, useraddr, ops->set_fecparam);
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace

int dev_ethtool(net *n, ifreq *ifr) {
  net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
  if (!dev || !netif_device_present(dev))
    return -ENODEV;
  void __user *useraddr = ifr->ifr_ifru.ifru_data;
  u32 cmd;
  if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
    return -EFAULT;
  u32 priv_cmd = cmd;
  if (cmd == PERQUEUE && copy_from_user(&priv_cmd, uoff(useraddr, sizeof(cmd)), sizeof(priv_cmd)))
    return -EFAULT;
  if (!unprivileged(priv_cmd) && !capable(CAP_NET_ADMIN))
    return -EPERM;
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (ops->begin) {
    int rc = ops->begin(dev);
    if (rc < 0)
      return rc;
  }
  netdev_features_t old_features = dev->features;
  int rc = perform(dev, useraddr, cmd);
  if (ops->complete)
    ops->complete(dev);
  if (old_features != dev->features)
    netdev_features_change(dev);
  return rc;
}

int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks) {
  ASSERT_RTNL();
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (ops->get_link_ksettings) {
    memset(ks, 0, sizeof(*ks));
    return ops->get_link_ksettings(dev, ks);
  }
  if (ops->get_settings) {
    ethtool_cmd cmd = {};
    cmd.cmd = GSET;
    int err = ops->get_settings(dev, &cmd);
    if (err < 0)
      return err;
    (void)ksettings_from_legacy(ks, &cmd);
    ks->base.cmd = GLINKSETTINGS;
    return 0;
  }
  return -EOPNOTSUPP;
}

}  // namespace zavik
