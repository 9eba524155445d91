// Ethtool requests: the SIOCETHTOOL command dispatch with its privilege
// rule, the operations drivers take ready-made, and the link-settings read
// for in-kernel users.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/if.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/uaccess.h>

namespace zavik {

// Turns an ethtool ioctl into calls on a driver's ethtool_ops. dev_ethtool finds the device, reads
// the command word, checks privilege and brackets perform with the driver's begin and complete;
// perform picks a handler, which copies a record in, calls the driver and copies the answer out.
// Feature commands edit dev->wanted_features and let __netdev_update_features settle
// dev->features, whose change dev_ethtool then announces. The caller must hold RTNL: it guards
// phys_id_busy and module_phy, and phys_id gives it up and takes it again.
u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// A ready-made answer for drivers that timestamp in software alone; a phc_index of -1 means there
// is no PTP hardware clock.
int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

namespace {

// Command numbers.
enum : u32 {
  // User space sends these values, so they are fixed. A new command needs a case in perform, and
  // one in unprivileged if it is to work without CAP_NET_ADMIN.
  GSET = 0x01, SSET = 0x02, GDRVINFO = 0x03, GREGS = 0x04, GWOL = 0x05, SWOL = 0x06, GMSGLVL = 0x07,
  SMSGLVL = 0x08, NWAY_RST = 0x09, GLINK = 0x0a, GEEPROM = 0x0b, SEEPROM = 0x0c, GCOALESCE = 0x0e,
  SCOALESCE = 0x0f, GRINGPARAM = 0x10, SRINGPARAM = 0x11, GPAUSEPARAM = 0x12, SPAUSEPARAM = 0x13,
  GRXCSUM = 0x14, SRXCSUM = 0x15, GTXCSUM = 0x16, STXCSUM = 0x17, GSG = 0x18, SSG = 0x19, TEST = 0x1a,
  GSTRINGS = 0x1b, PHYS_ID = 0x1c, GSTATS = 0x1d, GTSO = 0x1e, STSO = 0x1f, GPERMADDR = 0x20, GGSO = 0x23,
  SGSO = 0x24, GFLAGS = 0x25, SFLAGS = 0x26, GPFLAGS = 0x27, SPFLAGS = 0x28, GRXFH = 0x29, GGRO = 0x2b,
  SGRO = 0x2c, GRXRINGS = 0x2d, GRXCLSRLCNT = 0x2e, GRXCLSRULE = 0x2f, GRXCLSRLALL = 0x30, FLASHDEV = 0x33,
  RESET = 0x34, GSSET_INFO = 0x37, GRXFHINDIR = 0x38, GFEATURES = 0x3a, GCHANNELS = 0x3c, SCHANNELS = 0x3d,
  SRXFH = 0x2a, SRXCLSRLDEL = 0x31, SRXCLSRLINS = 0x32, SRXFHINDIR = 0x39, SFEATURES = 0x3b, SRSSH = 0x47,
  STUNABLE = 0x49, PHY_STUNABLE = 0x4f,
  SET_DUMP = 0x3e, GET_DUMP_FLAG = 0x3f, GET_DUMP_DATA = 0x40, GET_TS_INFO = 0x41, GMODULEINFO = 0x42,
  GMODULEEEPROM = 0x43, GEEE = 0x44, SEEE = 0x45, GRSSH = 0x46, GTUNABLE = 0x48, GPHYSTATS = 0x4a,
  PERQUEUE = 0x4b, GLINKSETTINGS = 0x4c, SLINKSETTINGS = 0x4d, PHY_GTUNABLE = 0x4e, GFECPARAM = 0x50,
  SFECPARAM = 0x51,
};

// The commands any caller may send; all others need network administration.
bool unprivileged(u32 cmd) {
  // Being a read does not put a command here: GREGS, GWOL, GEEPROM, GMODULEEEPROM and
  // GET_DUMP_DATA fall to the default and need the privilege. For PERQUEUE, dev_ethtool passes the
  // sub-command instead.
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

// A name's position is its feature's bit number: rx-gro is entry 14 and bit 14. The masks below,
// ALL_FEATURES and the strings user space sees rest on this order, so an entry can't be moved or
// removed alone.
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

// The feature set is answered from the table above and works without driver support. Other sets
// need both the count and the strings operation, so a reported count can also be named.
int sset_count(net_device *dev, int sset) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (sset == ETH_SS_FEATURES)
    return ARRAY_SIZE(feature_names);
  if (ops->get_sset_count && ops->get_strings)
    return ops->get_sset_count(dev, sset);
  return -EOPNOTSUPP;
}

// copy_from_user returns the number of bytes it could not copy, so a partly readable record counts
// as a failure too.
template <typename T>
int get_record(void __user *useraddr, T *rec) {
  return copy_from_user(rec, useraddr, sizeof(*rec)) ? -EFAULT : 0;
}
template <typename T>
int put_record(void __user *useraddr, const T *rec) {
  return copy_to_user(useraddr, rec, sizeof(*rec)) ? -EFAULT : 0;
}
void __user *uoff(void __user *p, size_t off) { return static_cast<u8 __user *>(p) + off; }

// Translates a one-switch command into feature bits, numbered as in feature_names. One switch may
// cover several: transmit checksumming is bits 1, 3, 4 and 34, for IPv4, generic, IPv6 and SCTP.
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

// The switch reads as on if at least one feature in its group is active, so 1 does not promise the
// whole group.
int get_one_feature(net_device *dev, void __user *useraddr, u32 cmd) {
  ethtool_value v = {cmd, (dev->features & old_cmd_mask(cmd)) ? 1u : 0u};
  return put_record(useraddr, &v);
}

int set_one_feature(net_device *dev, void __user *useraddr, u32 cmd) {
  ethtool_value v;
  if (get_record(useraddr, &v))
    return -EFAULT;
  // Bits the hardware can't toggle are left out. The request fails only when none remain, so a
  // group that is partly supported is switched as far as it goes.
  netdev_features_t mask = old_cmd_mask(cmd) & dev->hw_features;
  if (!mask)
    return -EOPNOTSUPP;
  if (v.data)
    dev->wanted_features |= mask;
  else
    dev->wanted_features &= ~mask;
  // Only the wish was recorded above; this call works out the active features from it. The 0
  // returned below does not say that the wish was met.
  __netdev_update_features(dev);
  return 0;
}

// Legacy flags and the features they stand for.
struct flag_feature {
  u32 flag;
  netdev_features_t feature;
};
// The table is needed because the positions do not all agree: flag 0x80 is bit 7 on both sides,
// but flag 0x8000000 is bit 27 and its feature bit 36.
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

// The word describes all the legacy features at once: a known flag left out asks for its feature
// to be off. The checks come before the first write to wanted_features, so a refused request
// changes nothing.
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
  // Restricting to mask keeps features without a legacy flag out of it. If bit 7 is on, bit 8 is
  // off and the caller sends 0x100, both bits are in changed.
  netdev_features_t changed = (want ^ dev->features) & mask;
  // -EINVAL tells the caller that part of the change was possible, -EOPNOTSUPP that none of it
  // was.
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
  // The driver's own answer comes first. Without the operation, the parent device and its driver
  // still supply a bus address and a name; with neither, there is nothing to report.
  if (ops->get_drvinfo) {
    ops->get_drvinfo(dev, &info);
  } else if (dev->dev.parent && dev->dev.parent->driver) {
    (void)strscpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
    (void)strscpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
  } else {
    return -EOPNOTSUPP;
  }
  // These counts tell the caller how large its later requests must be. A negative result means the
  // set is unsupported, and its field keeps what it held.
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
  // A length of 0 returns 0, so the call succeeds without writing anything back.
  int reglen = ops->get_regs_len(dev);
  if (reglen <= 0)
    return reglen;
  // The driver fills a buffer of its full length while the copy stops at the caller's. With 256
  // register bytes and a request for 64, 256 are allocated and 64 copied.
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
  // The first test catches a 32-bit wrap: offset 0xffffff00 with length 0x200 adds up to 0x100,
  // which would pass the second test alone.
  if (ee.offset + ee.len < ee.offset || ee.offset + ee.len > total_len)
    return -EINVAL;
  u8 *data = static_cast<u8 *>(kmalloc(4096, GFP_USER));
  if (!data)
    return -ENOMEM;
  // The requested length is kept apart because ee.len is later replaced by the number of bytes
  // moved.
  const u32 want = ee.len;
  u32 done = 0;
  int ret = 0;
  void __user *udata = uoff(useraddr, sizeof(ee));
  // 10000 bytes go as 4096, 4096 and 1808. Each turn starts from a fresh copy of ee, so a driver
  // that edits its record does not disturb the next offset.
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
  // A read reports how much arrived even when a chunk failed, and ret keeps that chunk's error. A
  // write leaves the caller's record as it was.
  ee.len = done;
  if (!write && put_record(useraddr, &ee))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_strings(net_device *dev, void __user *useraddr) {
  // ethtool_regs is borrowed for its layout of three words, so hdr.version below is the number of
  // the string set.
  ethtool_regs hdr;  // cmd, string_set, len
  if (get_record(useraddr, &hdr))
    return -EFAULT;
  int count = sset_count(dev, static_cast<int>(hdr.version));
  if (count < 0)
    return count;
  // 0x4000000 names of 32 bytes would be 0x80000000 bytes, so the limit keeps the size below 2
  // GiB.
  if (count >= 0x4000000)
    return -ENOMEM;
  hdr.len = static_cast<u32>(count);
  size_t size = static_cast<size_t>(count) * ETH_GSTRING_LEN;
  u8 *data = nullptr;
  // An empty set is no error: the header goes back with a length of 0, no buffer is allocated and
  // the driver isn't asked.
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

// Answers many sets in one call. For mask 0x13, which asks for sets 0, 1 and 4, with set 1
// unsupported, the mask returned is 0x11 and the array holds two lengths: that of set 0, then 51
// for the features.
int get_sset_info(net_device *dev, void __user *useraddr) {
  struct {
    u32 cmd;
    u32 reserved;
    u64 sset_mask;
  } info;
  static_assert(sizeof(info) == 16, "the string-set information header is 16 bytes");
  if (get_record(useraddr, &info))
    return -EFAULT;
  // An empty mask succeeds without touching the caller's memory.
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
      // Lengths are packed in bit order without gaps, so the caller must walk the returned mask,
      // not its own, to match them.
      lens[n++] = static_cast<u32>(rc);
    }
  }
  info.cmd = GSSET_INFO;
  info.sset_mask = kept;
  if (put_record(useraddr, &info) || copy_to_user(uoff(useraddr, sizeof(info)), lens, n * sizeof(u32)))
    return -EFAULT;
  return 0;
}

// The reply the statistics and self-test requests share: the caller's
// record with its count set to count, then the count values fill writes.
template <typename Rec, typename Fill>
int u64_values_reply(void __user *useraddr, int count, u32 Rec::*count_field, gfp_t gfp, Fill fill) {
  Rec rec;
  if (get_record(useraddr, &rec))
    return -EFAULT;
  // The member pointer lets one body serve records that name their count differently: n_stats for
  // statistics, len for the self-test.
  rec.*count_field = static_cast<u32>(count);
  size_t size = static_cast<size_t>(count) * sizeof(u64);
  // With a count of 0 data stays null and fill still runs, so what fill calls has to accept a null
  // array.
  u64 *data = count ? static_cast<u64 *>(kcalloc(static_cast<size_t>(count), sizeof(u64), gfp)) : nullptr;
  if (count && !data)
    return -ENOMEM;
  // fill has no way to fail, but it may change the record, which is copied out after it together
  // with the values.
  fill(&rec, data);
  int ret = 0;
  if (put_record(useraddr, &rec) || (size && copy_to_user(uoff(useraddr, sizeof(rec)), data, size)))
    ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_stats(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_ethtool_stats || !ops->get_sset_count)
    return -EOPNOTSUPP;
  int count = ops->get_sset_count(dev, ETH_SS_STATS);
  if (count < 0)
    return count;
  // 0x10000000 values of 8 bytes would be 0x80000000 bytes, so the limit keeps the size below 2
  // GiB.
  if (count >= 0x10000000)
    return -ENOMEM;
  return u64_values_reply(useraddr, count, &ethtool_stats::n_stats, GFP_KERNEL,
                          [&](ethtool_stats *st, u64 *data) { ops->get_ethtool_stats(dev, st, data); });
}

int get_perm_addr(net_device *dev, void __user *useraddr) {
  ethtool_value hdr;  // cmd, size
  if (get_record(useraddr, &hdr))
    return -EFAULT;
  // On entry hdr.data is the room the caller has for the address; on return it is the address's
  // length. Too little room is refused instead of cutting the address short.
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
  // The PHY driver is asked before the network driver. If neither has the operation, receive
  // timestamps taken in software are still reported, without transmit ones and without a hardware
  // clock.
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

// The old record has 32 bits for each link-mode set, so modes beyond them are lost. The
// conversions' results are ignored on purpose: an old caller gets the part that fits rather than
// an error.
void legacy_from_ksettings(ethtool_cmd *cmd, const ethtool_link_ksettings *ks) {
  memset(cmd, 0, sizeof(*cmd));
  cmd->cmd = GSET;
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->supported, ks->link_modes.supported);
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->advertising, ks->link_modes.advertising);
  (void)ethtool_convert_link_mode_to_legacy_u32(&cmd->lp_advertising, ks->link_modes.lp_advertising);
  // The speed is split over two 16-bit fields: 100000 is 0x186a0, so speed is 0x86a0 and speed_hi
  // is 1.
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

// Reverse of legacy_from_ksettings. Returns false when a reserved word is set, and leaves *ks
// unwritten then, so a caller must not use it without checking.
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
  // The newer operation is preferred and its answer translated, so old callers still work with
  // drivers that offer only link_ksettings. set_settings makes the same choice.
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
    // The minus sign marks the reply as a size and not as settings. The caller repeats the request
    // with the positive value and then gets the real answer.
    base.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
    return put_record(useraddr, &base);
  }
  ethtool_link_ksettings ks = {};
  int err = dev->ethtool_ops_->get_link_ksettings(dev, &ks);
  if (err)
    return err;
  // Set after the driver call, because the driver was handed the whole structure and may have
  // overwritten both fields.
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
  // The header is read alone first, because the word count decides how many mask bytes follow it
  // in the caller's memory.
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
  // Some get operations return an int and others void. Adding 0 compiles only for the former, so
  // the choice is made at compile time, and a void operation counts as successful.
  if constexpr (requires { op(dev, &rec) + 0; }) {
    int err = op(dev, &rec);
    if (err)
      return err;
  } else {
    op(dev, &rec);
  }
  return put_record(useraddr, &rec);
}

// The counterpart of get_whole: the driver receives the record as the caller sent it and judges
// its values itself. Nothing is copied back.
template <typename T, typename Op>
int set_whole(net_device *dev, void __user *useraddr, Op op) {
  if (!op)
    return -EOPNOTSUPP;
  T rec;
  if (get_record(useraddr, &rec))
    return -EFAULT;
  return op(dev, &rec);
}

// For single-word answers. The operation returns the value itself, so it has no way to report an
// error.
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
  return u64_values_reply(useraddr, count, &ethtool_test::len, GFP_USER,
                          [&](ethtool_test *test, u64 *data) { ops->self_test(dev, test, data); });
}

int reset(net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops_->reset)
    return -EOPNOTSUPP;
  ethtool_value v;
  if (get_record(useraddr, &v))
    return -EFAULT;
  // The flags go in by pointer, so the driver can rewrite them; on success the caller gets the
  // word as the driver left it.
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
  // The caller's text may lack a terminator, so the last byte is forced to 0 before the driver
  // treats it as a string.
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
  // The limits are read from the driver for each request, and a count above its maximum is refused
  // here, so set_channels sees only counts within them.
  ethtool_channels max = {};
  max.cmd = GCHANNELS;
  ops->get_channels(dev, &max);
  if (want.rx_count > max.max_rx || want.tx_count > max.max_tx || want.other_count > max.max_other ||
      want.combined_count > max.max_combined)
    return -EINVAL;
  return ops->set_channels(dev, &want);
}

// ---- Feature blocks ----------------------------------------------------------------------------------

struct features_block_get {
  // One block describes 32 features, a bit for each, in the order in which user space reads these
  // fields.
  u32 available, requested, active, never_changed;
};
struct features_block_set {
  u32 valid, requested;
};
// The 51 features need two words of 32 bits. A feature numbered 64 or higher would need a third.
constexpr int FEATURE_WORDS = 2;
// vlan-challenged, tx-lockless and netns-local: fixed for a device's life.
constexpr netdev_features_t NEVER_CHANGE = (1ull << 10) | (1ull << 12) | (1ull << 13);
// Bits 0 to 50 are set, one for each entry of feature_names.
constexpr netdev_features_t ALL_FEATURES = (1ull << ARRAY_SIZE(feature_names)) - 1;

// Feature bit 38 is bit 6 of word 1.
u32 word(netdev_features_t f, int i) { return static_cast<u32>(f >> (32 * i)); }

int get_features(net_device *dev, void __user *useraddr) {
  u32 hdr[2];
  if (copy_from_user(hdr, useraddr, sizeof(hdr)))
    return -EFAULT;
  // A caller with room for fewer blocks gets the ones that fit, while the header states the full
  // number. Asking with size 0 is therefore a way to learn it.
  u32 copy = hdr[1] < FEATURE_WORDS ? hdr[1] : FEATURE_WORDS;
  features_block_get blocks[FEATURE_WORDS];
  for (int i = 0; i < FEATURE_WORDS; i++)
    blocks[i] = {word(dev->hw_features, i), word(dev->wanted_features, i), word(dev->features, i),
                 word(NEVER_CHANGE, i)};
  hdr[1] = FEATURE_WORDS;
  if (copy_to_user(useraddr, hdr, sizeof(hdr)) ||
      copy_to_user(uoff(useraddr, sizeof(hdr)), blocks, copy * sizeof(blocks[0])))
    return -EFAULT;
  return 0;
}

// Result bits of SFEATURES.
constexpr int SFEATURES_VALID_UNSUPPORTED = 1, SFEATURES_WISH_NOT_MET = 2;

int set_features(net_device *dev, void __user *useraddr) {
  u32 hdr[2];
  if (copy_from_user(hdr, useraddr, sizeof(hdr)))
    return -EFAULT;
  // Unlike the read, a write must bring exactly two blocks, so no word is left undefined.
  if (hdr[1] != FEATURE_WORDS)
    return -EINVAL;
  features_block_set blocks[FEATURE_WORDS];
  if (copy_from_user(blocks, uoff(useraddr, sizeof(hdr)), sizeof(blocks)))
    return -EFAULT;
  netdev_features_t valid = 0, wanted = 0;
  for (int i = 0; i < FEATURE_WORDS; i++) {
    valid |= static_cast<netdev_features_t>(blocks[i].valid) << (32 * i);
    wanted |= static_cast<netdev_features_t>(blocks[i].requested) << (32 * i);
  }
  // Asking to change a fixed or unknown feature refuses the whole request before anything is
  // altered.
  if (valid & (NEVER_CHANGE | ~ALL_FEATURES))
    return -EINVAL;
  int ret = 0;
  // A feature the device can't toggle is skipped, not refused; the positive result bit tells the
  // caller.
  if (valid & ~dev->hw_features) {
    valid &= dev->hw_features;
    ret |= SFEATURES_VALID_UNSUPPORTED;
  }
  dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
  __netdev_update_features(dev);
  // Compared after the update: asking for a feature that a dependency kept off leaves wanted 1 and
  // active 0, which sets the bit. A result of 3 means that both cases occurred.
  if ((dev->wanted_features ^ dev->features) & valid)
    ret |= SFEATURES_WISH_NOT_MET;
  return ret;
}

// ---- Identify by blinking ----------------------------------------------------------------------------

bool phys_id_busy;  // one identify in the whole system at a time
constexpr int ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3;

int phys_id(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->set_phys_id)
    return -EOPNOTSUPP;
  // Tested and set under RTNL, so two requests can't both find it false. It stays set while RTNL
  // is released, which is when it matters.
  if (phys_id_busy)
    return -EBUSY;
  ethtool_value id;
  if (get_record(useraddr, &id))
    return -EFAULT;
  // A negative answer is an error and 0 means the driver blinks on its own. A positive one is the
  // number of on-off cycles a second to be driven from here.
  int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
  if (rc < 0)
    return rc;
  // RTNL is given up while the device blinks; the device is held.
  phys_id_busy = true;
  // Without RTNL the device could be unregistered, so the reference has to be taken before the
  // lock is released.
  dev_hold(dev);
  rtnl_unlock();
  if (rc == 0) {
    // The driver blinks by itself for the time asked.
    schedule_timeout_interruptible(id.data ? static_cast<long>(id.data) * HZ : MAX_SCHEDULE_TIMEOUT);
  } else {
    // 2 * rc calls a second, "on" first, each under RTNL.
    int n = rc * 2;
    // With rc 2, n is 4 and each state lasts HZ / 4 ticks. When n exceeds HZ the division gives 0,
    // so one tick is used.
    long interval = HZ / n ? HZ / n : 1;
    u32 seconds = id.data;
    // The inner loop lasts about a second: from n = 4, i runs 4, 3, 2, 1, giving on, off, on, off.
    // The outer one counts the seconds; 0 seconds blinks until a signal arrives or the driver
    // fails.
    do {
      int i = n;
      do {
        rtnl_lock();
        rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
        rtnl_unlock();
        if (rc)
          break;
        schedule_timeout_interruptible(interval);
      } while (!signal_pending_state(TASK_INTERRUPTIBLE, current) && --i != 0);
    } while (!rc && !signal_pending_state(TASK_INTERRUPTIBLE, current) && (seconds == 0 || --seconds != 0));
  }
  // RTNL is taken back before the busy mark is cleared and the indicator returned to normal use,
  // and the caller gets the lock back held as it was.
  rtnl_lock();
  dev_put(dev);
  phys_id_busy = false;
  (void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
  return rc < 0 ? rc : 0;
}

// ---- Tunables -------------------------------------------------------------------------------------------

constexpr u32 TUNABLE_U8 = 2, TUNABLE_U32 = 4;
constexpr u32 ETHTOOL_RX_COPYBREAK = 1, ETHTOOL_TX_COPYBREAK = 2, ETHTOOL_PHY_DOWNSHIFT = 1;

// The length must match the type exactly. That is what lets tunable move every accepted value
// through a single 4-byte variable.
int tunable_valid(const ethtool_tunable &t, bool phy) {
  if (phy)
    return t.id == ETHTOOL_PHY_DOWNSHIFT && t.len == 1 && t.type_id == TUNABLE_U8 ? 0 : -EINVAL;
  if (t.id == ETHTOOL_RX_COPYBREAK || t.id == ETHTOOL_TX_COPYBREAK)
    return t.len == 4 && t.type_id == TUNABLE_U32 ? 0 : -EINVAL;
  return -EINVAL;
}

// A tunable's value through the driver or, for PHY tunables, the PHY
// driver under the PHY lock.
int tunable(net_device *dev, void __user *useraddr, bool phy, bool set) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  phy_device *phydev = dev->phydev;
  // The direction counts too: a driver that can only report a tunable refuses to set it. The check
  // comes first, so the operations may be called below without another test.
  bool offered = phy ? phydev && phydev->drv && (set ? !!phydev->drv->set_tunable : !!phydev->drv->get_tunable)
                     : (set ? !!ops->set_tunable : !!ops->get_tunable);
  if (!offered)
    return -EOPNOTSUPP;
  ethtool_tunable t;
  if (get_record(useraddr, &t))
    return -EFAULT;
  int ret = tunable_valid(t, phy);
  if (ret)
    return ret;
  u32 data = 0;  // at most 4 bytes (checked above)
  void __user *value = uoff(useraddr, sizeof(t));
  if (set && copy_from_user(&data, value, t.len))
    return -EFAULT;
  if (phy) {
    mutex_guard guard(&phydev->lock);
    ret = set ? phydev->drv->set_tunable(phydev, &t, &data) : phydev->drv->get_tunable(phydev, &t, &data);
  } else {
    ret = set ? ops->set_tunable(dev, &t, &data) : ops->get_tunable(dev, &t, &data);
  }
  if (ret || set)
    return ret;
  // Only a successful read gets here. The record goes back first and the value directly behind it.
  return put_record(useraddr, &t) || copy_to_user(value, &data, t.len) ? -EFAULT : 0;
}

// ---- PHY statistics, module data, dump data -------------------------------------------------------

int get_phy_stats(net_device *dev, void __user *useraddr) {
  phy_device *phydev = dev->phydev;
  if (!phydev || !phydev->drv || !phydev->drv->get_sset_count || !phydev->drv->get_strings ||
      !phydev->drv->get_stats)
    return -EOPNOTSUPP;
  int n;
  {
    // The lock covers the count alone and is taken again for the values, so it isn't held across
    // the allocation and the copies from user space.
    mutex_guard guard(&phydev->lock);
    n = phydev->drv->get_sset_count(phydev);
  }
  if (n < 0)
    return n;
  if (n >= 0x10000000)
    return -ENOMEM;
  return u64_values_reply(useraddr, n, &ethtool_stats::n_stats, GFP_USER, [&](ethtool_stats *stats, u64 *data) {
    // No statistics means no array, so the PHY driver is not called.
    if (data) {
      mutex_guard guard(&phydev->lock);
      phydev->drv->get_stats(phydev, stats, data);
    }
  });
}

int get_module_info(net_device *dev, void __user *useraddr) {
  ethtool_modinfo info;
  if (get_record(useraddr, &info))
    return -EFAULT;
  phy_device *phydev = dev->phydev;
  int ret;
  // The PHY driver, when it offers the operation, takes precedence over the network driver.
  if (phydev && phydev->drv && phydev->drv->module_info)
    ret = phydev->drv->module_info(phydev, &info);
  else if (dev->ethtool_ops_->get_module_info)
    ret = dev->ethtool_ops_->get_module_info(dev, &info);
  else
    return -EOPNOTSUPP;
  if (ret)
    return ret;
  return put_record(useraddr, &info);
}

// The module's EEPROM through the PHY driver, which takes the device's
// record in place of its own.
phy_device *module_phy;
// eeprom_chunks passes the operation no context besides the device, so the PHY reaches this
// adapter through module_phy, which must be set before the call.
int phy_module_eeprom(net_device *, ethtool_eeprom *ee, u8 *data) {
  return module_phy->drv->module_eeprom(module_phy, ee, data);
}

int get_module_eeprom(net_device *dev, void __user *useraddr) {
  phy_device *phydev = dev->phydev;
  // The PHY driver is used only if it has both operations, so the length and the data come from
  // the same source.
  bool through_phy = phydev && phydev->drv && phydev->drv->module_info && phydev->drv->module_eeprom;
  if (!through_phy && (!dev->ethtool_ops_->get_module_info || !dev->ethtool_ops_->get_module_eeprom))
    return -EOPNOTSUPP;
  ethtool_modinfo info = {};
  int ret = through_phy ? phydev->drv->module_info(phydev, &info) : dev->ethtool_ops_->get_module_info(dev, &info);
  if (ret)
    return ret;
  // RTNL serialises every user of module_phy.
  module_phy = phydev;
  // The length just reported is the bound for the caller's offset and length.
  return eeprom_chunks(dev, useraddr, false, through_phy ? phy_module_eeprom : dev->ethtool_ops_->get_module_eeprom,
                       info.eeprom_len);
}

int get_dump_data(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_dump_data || !ops->get_dump_flag)
    return -EOPNOTSUPP;
  ethtool_dump dump;
  if (get_record(useraddr, &dump))
    return -EFAULT;
  ethtool_dump tmp = {};
  tmp.cmd = GET_DUMP_FLAG;
  // The dump's size is asked from the driver anew, since the caller's length says only how much it
  // can take.
  int ret = ops->get_dump_flag(dev, &tmp);
  if (ret)
    return ret;
  // With a dump of 8192 bytes and room for 4096, the buffer has 8192 and 4096 are copied. If
  // either length is 0 the request fails.
  u32 len = tmp.len < dump.len ? tmp.len : dump.len;
  if (!len)
    return -EFAULT;
  // The driver fills its whole length; the caller gets what it asked for.
  dump.len = len;
  void *data = kzalloc(tmp.len, GFP_USER);
  if (!data)
    return -ENOMEM;
  ret = ops->get_dump_data(dev, &dump, data);
  if (!ret) {
    // The driver may have written its full length into the record, so it is cut back to what the
    // caller has room for.
    if (dump.len > len)
      dump.len = len;
    if (put_record(useraddr, &dump) || copy_to_user(uoff(useraddr, sizeof(dump)), data, dump.len))
      ret = -EFAULT;
  }
  kfree(data);
  return ret;
}

// ---- Receive-flow classification, indirection and RSS ---------------------------------------------------

int set_rxnfc(net_device *dev, void __user *useraddr, u32 cmd) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->set_rxnfc)
    return -EOPNOTSUPP;
  // Zeroed first because SRXFH fills only 16 bytes; the driver then finds zeros in the rest.
  ethtool_rxnfc info = {};
  // SRXFH moves only the command, the flow type and its data.
  size_t size = cmd == SRXFH ? 16 : sizeof(info);
  if (copy_from_user(&info, useraddr, size))
    return -EFAULT;
  int ret = ops->set_rxnfc(dev, &info);
  if (ret)
    return ret;
  // An insert alone sends the record back, so the caller sees what the driver stored in it.
  if (cmd == SRXCLSRLINS && copy_to_user(useraddr, &info, size))
    return -EFAULT;
  return 0;
}

int get_rxnfc(net_device *dev, void __user *useraddr, u32 cmd) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_rxnfc)
    return -EOPNOTSUPP;
  ethtool_rxnfc info = {};
  size_t size = cmd == GRXFH ? 16 : sizeof(info);
  if (copy_from_user(&info, useraddr, size))
    return -EFAULT;
  u32 *rule_buf = nullptr;
  if (info.cmd == GRXCLSRLALL && info.rule_cnt > 0) {
    // At 4 bytes each the limit amounts to 4 MiB. A larger count leaves rule_buf null and ends as
    // -ENOMEM, like a failed allocation.
    if (info.rule_cnt <= 0x100000)
      rule_buf = static_cast<u32 *>(kcalloc(info.rule_cnt, sizeof(u32), GFP_USER));
    if (!rule_buf)
      return -ENOMEM;
  }
  int ret = ops->get_rxnfc(dev, &info, rule_buf);
  // The record goes first and the rule locations second, because they start inside it, at
  // rule_locs, and would otherwise be overwritten.
  if (!ret && (copy_to_user(useraddr, &info, size) ||
               (rule_buf && copy_to_user(uoff(useraddr, offsetof(ethtool_rxnfc, rule_locs)), rule_buf,
                                         info.rule_cnt * sizeof(u32)))))
    ret = -EFAULT;
  kfree(rule_buf);
  return ret;
}

// The ring count a table's entries must stay below.
int rx_ring_count(net_device *dev, u32 *rings) {
  // The callers must have checked that get_rxnfc exists. The value in *rings counts only if the
  // result is 0.
  ethtool_rxnfc info = {};
  info.cmd = GRXRINGS;
  int ret = dev->ethtool_ops_->get_rxnfc(dev, &info, nullptr);
  *rings = static_cast<u32>(info.data);
  return ret;
}

// A caller's table (size entries at useraddr), or the default i mod rings
// for size 0.
int read_indir(u32 *indir, u32 size, void __user *useraddr, u32 rings, bool user_table) {
  if (user_table) {
    if (copy_from_user(indir, useraddr, size * sizeof(u32)))
      return -EFAULT;
    // An entry names a receive ring, so with 4 rings only 0 to 3 are valid. The whole table is
    // checked before the driver sees it.
    for (u32 i = 0; i < size; i++)
      if (indir[i] >= rings)
        return -EINVAL;
  } else {
    // With 4 rings the table reads 0, 1, 2, 3, 0, 1 and so on, spreading flows evenly. Without
    // rings the entries are 0, which also avoids dividing by zero.
    for (u32 i = 0; i < size; i++)
      indir[i] = rings ? i % rings : 0;
  }
  return 0;
}

// The device's indirection table size, which must be known, and the
// caller's.
int read_indir_sizes(net_device *dev, void __user *useraddr, u32 *dev_size, u32 *user_size) {
  *dev_size = dev->ethtool_ops_->get_rxfh_indir_size(dev);
  if (!*dev_size)
    return -EOPNOTSUPP;
  // The size word follows the 4-byte command; the table itself starts at offset 8.
  if (copy_from_user(user_size, uoff(useraddr, 4), sizeof(*user_size)))
    return -EFAULT;
  return 0;
}

int get_rxfh_indir(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
    return -EOPNOTSUPP;
  u32 dev_size, user_size;
  int ret = read_indir_sizes(dev, useraddr, &dev_size, &user_size);
  if (ret)
    return ret;
  // The device's size is written before the caller's is judged, so a caller refused for too small
  // a table still learns what it needs.
  if (copy_to_user(uoff(useraddr, 4), &dev_size, sizeof(dev_size)))
    return -EFAULT;
  // A size of 0 only asks for the device's size.
  if (!user_size)
    return 0;
  if (user_size < dev_size)
    return -EINVAL;
  u32 *indir = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
  if (!indir)
    return -ENOMEM;
  ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
  if (!ret && copy_to_user(uoff(useraddr, 8), indir, dev_size * sizeof(u32)))
    ret = -EFAULT;
  kfree(indir);
  return ret;
}

int set_rxfh_indir(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
    return -EOPNOTSUPP;
  u32 dev_size, user_size;
  int ret = read_indir_sizes(dev, useraddr, &dev_size, &user_size);
  if (ret)
    return ret;
  // Size 0 asks for the default table. A partial one is refused, since the driver is given all
  // dev_size entries.
  if (user_size != 0 && user_size != dev_size)
    return -EINVAL;
  u32 rings;
  ret = rx_ring_count(dev, &rings);
  if (ret)
    return ret;
  u32 *indir = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
  if (!indir)
    return -ENOMEM;
  ret = read_indir(indir, dev_size, uoff(useraddr, 8), rings, user_size != 0);
  if (!ret)
    ret = ops->set_rxfh(dev, indir, nullptr, 0);
  if (!ret) {
    // The flag remembers that the table was chosen by the user. It follows the driver's success,
    // so a failed request leaves it as it was.
    if (user_size)
      dev->priv_flags |= IFF_RXFH_CONFIGURED;
    else
      dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
  }
  kfree(indir);
  return ret;
}

// The RSS header: cmd, context, indirection size, key size, hash function,
// three reserved bytes and a reserved word.
struct rxfh_header {
  // Four words, then the hash function at offset 16 with three reserved bytes, then one more word:
  // 24 bytes. The table and the key follow the header in the caller's memory.
  u32 cmd, rss_context, indir_size, key_size;
  u8 hfunc, rsvd8[3];
  u32 rsvd32;
};
static_assert(sizeof(rxfh_header) == 24);
constexpr u32 RXFH_INDIR_NO_CHANGE = 0xffffffffu;

// The device's table and key sizes, and the caller's header: only the
// default context, with the reserved fields zero.
int read_rxfh_header(net_device *dev, void __user *useraddr, rxfh_header *rxfh, u32 *dev_indir, u32 *dev_key) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  *dev_indir = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
  *dev_key = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
  // A missing size operation has left a 0 above, which later makes a nonzero request for that part
  // fail.
  if (get_record(useraddr, rxfh))
    return -EFAULT;
  if (rxfh->rss_context || rxfh->rsvd8[0] || rxfh->rsvd8[1] || rxfh->rsvd8[2] || rxfh->rsvd32)
    return -EINVAL;
  return 0;
}

int get_rxfh(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_rxfh)
    return -EOPNOTSUPP;
  u32 dev_indir, dev_key;
  rxfh_header rxfh;
  int ret = read_rxfh_header(dev, useraddr, &rxfh, &dev_indir, &dev_key);
  if (ret)
    return ret;
  u32 user_indir = rxfh.indir_size, user_key = rxfh.key_size;
  rxfh.indir_size = dev_indir;
  rxfh.key_size = dev_key;
  // The true sizes go out before the mismatch test, so a caller can send zeros, or get -EINVAL,
  // and know what to ask for next.
  if (put_record(useraddr, &rxfh))
    return -EFAULT;
  if ((user_indir && user_indir != dev_indir) || (user_key && user_key != dev_key))
    return -EINVAL;
  // One buffer holds the table and then the key, as the caller's layout has them. With 128 entries
  // and a 40-byte key it is 552 bytes, with the key at 512.
  size_t total = (user_indir ? dev_indir * sizeof(u32) : 0) + (user_key ? dev_key : 0);
  u8 *buf = total ? static_cast<u8 *>(kzalloc(total, GFP_USER)) : nullptr;
  if (total && !buf)
    return -ENOMEM;
  u32 *indir = user_indir ? reinterpret_cast<u32 *>(buf) : nullptr;
  u8 *key = user_key ? buf + (user_indir ? dev_indir * sizeof(u32) : 0) : nullptr;
  u8 hfunc = 0;
  ret = ops->get_rxfh(dev, indir, key, &hfunc);
  // The header went out before the driver was asked, so the hash function is written separately
  // into its place.
  if (!ret && (copy_to_user(uoff(useraddr, offsetof(rxfh_header, hfunc)), &hfunc, 1) ||
               (total && copy_to_user(uoff(useraddr, sizeof(rxfh)), buf, total))))
    ret = -EFAULT;
  kfree(buf);
  return ret;
}

int set_rxfh(net_device *dev, void __user *useraddr) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  if (!ops->get_rxnfc || !ops->set_rxfh)
    return -EOPNOTSUPP;
  u32 dev_indir, dev_key;
  rxfh_header rxfh;
  int ret = read_rxfh_header(dev, useraddr, &rxfh, &dev_indir, &dev_key);
  if (ret)
    return ret;
  // 0: the default table; the no-change mark; or the device's size.
  if ((rxfh.indir_size && rxfh.indir_size != RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir) ||
      (rxfh.key_size && rxfh.key_size != dev_key) ||
      (rxfh.indir_size == RXFH_INDIR_NO_CHANGE && !rxfh.key_size && !rxfh.hfunc))
    return -EINVAL;
  u32 rings;
  ret = rx_ring_count(dev, &rings);
  if (ret)
    return ret;
  // Size 0 also counts as having a table: the default one is built here and given to the driver.
  // Only the no-change mark, or a device without a table, passes null.
  bool with_indir = rxfh.indir_size != RXFH_INDIR_NO_CHANGE && dev_indir;
  size_t indir_bytes = with_indir ? dev_indir * sizeof(u32) : 0;
  size_t total = indir_bytes + rxfh.key_size;
  u8 *buf = total ? static_cast<u8 *>(kzalloc(total, GFP_USER)) : nullptr;
  if (total && !buf)
    return -ENOMEM;
  u32 *indir = with_indir ? reinterpret_cast<u32 *>(buf) : nullptr;
  u8 *key = rxfh.key_size ? buf + indir_bytes : nullptr;
  if (indir)
    ret = read_indir(indir, dev_indir, uoff(useraddr, sizeof(rxfh)), rings, rxfh.indir_size != 0);
  // A default table takes room in buf but none in the caller's memory. For 128 entries the key is
  // read at 24 + 512 = 536 when a table was sent, and at 24 when it was not.
  if (!ret && key && copy_from_user(key, uoff(useraddr, sizeof(rxfh) + (rxfh.indir_size && indir ? indir_bytes : 0)),
                                    rxfh.key_size))
    ret = -EFAULT;
  if (!ret)
    ret = ops->set_rxfh(dev, indir, key, rxfh.hfunc);
  // The no-change mark leaves the flag alone, because setting only a key or a hash function does
  // not say who chose the table.
  if (!ret) {
    if (rxfh.indir_size == 0)
      dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    else if (rxfh.indir_size != RXFH_INDIR_NO_CHANGE)
      dev->priv_flags |= IFF_RXFH_CONFIGURED;
  }
  kfree(buf);
  return ret;
}

// ---- Per-queue coalescing ------------------------------------------------------------------------------

constexpr int MAX_NUM_QUEUE = 4096;
// The command and sub-command take 8 bytes and the mask of 4096 bits takes 512, so the records
// begin at offset 520.
constexpr size_t PERQUEUE_HEADER = 8 + MAX_NUM_QUEUE / 8;

int per_queue_coalesce(net_device *dev, void __user *useraddr, u32 sub_cmd, const u32 *queue_mask) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  void __user *rec = uoff(useraddr, PERQUEUE_HEADER);
  if (sub_cmd == GCOALESCE) {
    if (!ops->get_per_queue_coalesce)
      return -EOPNOTSUPP;
    for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
      // Queue 40 is bit 8 of word 1. Records are packed one for each set bit, so with queues 3 and
      // 40 selected the second record belongs to queue 40.
      if (!(queue_mask[q / 32] & (1u << (q % 32))))
        continue;
      ethtool_coalesce c = {};
      c.cmd = GCOALESCE;
      int ret = ops->get_per_queue_coalesce(dev, q, &c);
      if (ret)
        return ret;
      if (put_record(rec, &c))
        return -EFAULT;
      rec = uoff(rec, sizeof(c));
    }
    return 0;
  }
  if (!ops->get_per_queue_coalesce || !ops->set_per_queue_coalesce)
    return -EOPNOTSUPP;
  // The number of selected queues sizes the array of old settings. With none selected nothing is
  // saved or set, and the call succeeds.
  int n = 0;
  for (int i = 0; i < MAX_NUM_QUEUE / 32; i++)
    n += __builtin_popcount(queue_mask[i]);
  auto *saved = static_cast<ethtool_coalesce *>(kcalloc(static_cast<size_t>(n), sizeof(ethtool_coalesce), GFP_KERNEL));
  if (n && !saved)
    return -ENOMEM;
  int ret = 0, done = 0;
  u32 q;
  for (q = 0; q < MAX_NUM_QUEUE && !ret; q++) {
    if (!(queue_mask[q / 32] & (1u << (q % 32))))
      continue;
    // The old settings are read before the new ones are applied, so a later failure can be undone.
    ret = ops->get_per_queue_coalesce(dev, q, &saved[done]);
    if (ret)
      break;
    ethtool_coalesce c;
    if (get_record(rec, &c)) {
      ret = -EFAULT;
      break;
    }
    rec = uoff(rec, sizeof(c));
    ret = ops->set_per_queue_coalesce(dev, q, &c);
    if (ret)
      break;
    // Counted only once the driver accepted the new settings, so done is the number of queues to
    // restore.
    done++;
  }
  // If queues 1, 4 and 6 are selected and 6 fails, done is 2: saved[0] goes back to queue 1 and
  // saved[1] to queue 4. The first error is what the caller gets, whatever the restore returns.
  if (ret) {
    // Put back what the queues before the failing one had.
    int i = 0;
    for (u32 r = 0; r < q && i < done; r++)
      if (queue_mask[r / 32] & (1u << (r % 32)))
        (void)ops->set_per_queue_coalesce(dev, r, &saved[i++]);
  }
  kfree(saved);
  return ret;
}

int per_queue(net_device *dev, void __user *useraddr, u32 sub_cmd) {
  u32 hdr[2];
  if (copy_from_user(hdr, useraddr, sizeof(hdr)))
    return -EFAULT;
  // The header is read here a second time. A sub-command that differs from the one whose privilege
  // was checked is refused.
  if (hdr[1] != sub_cmd)
    return -EINVAL;
  auto *queue_mask = static_cast<u32 *>(kmalloc(MAX_NUM_QUEUE / 8, GFP_KERNEL));
  if (!queue_mask)
    return -ENOMEM;
  int ret = -EOPNOTSUPP;
  if (copy_from_user(queue_mask, uoff(useraddr, 8), MAX_NUM_QUEUE / 8))
    ret = -EFAULT;
  else if (sub_cmd == GCOALESCE || sub_cmd == SCOALESCE)
    ret = per_queue_coalesce(dev, useraddr, sub_cmd, queue_mask);
  kfree(queue_mask);
  return ret;
}

int perform(net_device *dev, void __user *useraddr, u32 cmd, u32 sub_cmd) {
  const ethtool_ops *ops = dev->ethtool_ops_;
  switch (cmd) {
    case PHYS_ID:
      return phys_id(dev, useraddr);
    case GFEATURES:
      return get_features(dev, useraddr);
    case SFEATURES:
      return set_features(dev, useraddr);
    case GTUNABLE: case STUNABLE:
      return tunable(dev, useraddr, false, cmd == STUNABLE);
    case PHY_GTUNABLE: case PHY_STUNABLE:
      return tunable(dev, useraddr, true, cmd == PHY_STUNABLE);
    case GPHYSTATS:
      return get_phy_stats(dev, useraddr);
    case GMODULEINFO:
      return get_module_info(dev, useraddr);
    case GMODULEEEPROM:
      return get_module_eeprom(dev, useraddr);
    case GET_DUMP_DATA:
      return get_dump_data(dev, useraddr);
    case GRXFH: case GRXRINGS: case GRXCLSRLCNT: case GRXCLSRULE: case GRXCLSRLALL:
      return get_rxnfc(dev, useraddr, cmd);
    case SRXFH: case SRXCLSRLDEL: case SRXCLSRLINS:
      return set_rxnfc(dev, useraddr, cmd);
    case GRXFHINDIR:
      return get_rxfh_indir(dev, useraddr);
    case SRXFHINDIR:
      return set_rxfh_indir(dev, useraddr);
    case GRSSH:
      return get_rxfh(dev, useraddr);
    case SRSSH:
      return set_rxfh(dev, useraddr);
    case PERQUEUE:
      return per_queue(dev, useraddr, sub_cmd);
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
      // A device that is not running reports no link, and its driver is not asked.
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
  // A per-queue request is judged by what it does to each queue: PERQUEUE with GCOALESCE is open
  // to all callers, with SCOALESCE it needs the privilege.
  u32 priv_cmd = cmd;
  if (cmd == PERQUEUE && copy_from_user(&priv_cmd, uoff(useraddr, sizeof(cmd)), sizeof(priv_cmd)))
    return -EFAULT;
  if (!unprivileged(priv_cmd) && !capable(CAP_NET_ADMIN))
    return -EPERM;
  const ethtool_ops *ops = dev->ethtool_ops_;
  // A begin that fails ends the request at once, without complete. After a successful begin,
  // complete runs even if the command failed.
  if (ops->begin) {
    int rc = ops->begin(dev);
    if (rc < 0)
      return rc;
  }
  netdev_features_t old_features = dev->features;
  int rc = perform(dev, useraddr, cmd, priv_cmd);
  if (ops->complete)
    ops->complete(dev);
  // Comparing before and after covers every command that may alter features, including a driver's
  // own operations, so no handler has to announce a change itself.
  if (old_features != dev->features)
    netdev_features_change(dev);
  return rc;
}

// Gives kernel code the newer record from either kind of driver, using the conversion that
// set_settings uses. The caller must hold RTNL.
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
    // The conversion labels its result as a set request; here it is the answer to a get, so the
    // command is replaced.
    ks->base.cmd = GLINKSETTINGS;
    return 0;
  }
  return -EOPNOTSUPP;
}

}  // namespace zavik
