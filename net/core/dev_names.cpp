// Device names (templates, validation, renames, aliases), the name and index
// hashes and the lookups over them, the boot-time parameter table, device
// messages and the statistics snapshot.
#include <net/net_namespace.h>
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/gfp.h>
#include <zavik/interrupt.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <zavik/kernel.h>
#include <zavik/mm_types.h>

#include "dev.h"

#undef RTNL_SRC
// Finds devices by name, index, hardware address, type or flags, and keeps names unique within a
// namespace. A requested name is validated, expanded if it is a template such as "eth%d", and
// stored; a rename then carries it through the driver core, the neighbours' links, the name hash
// and the notifiers, and runs the same path backwards if a notifier refuses. Renames run under
// RTNL, while devnet_rename_sem keeps netdev_get_name from copying a half-written name. The
// message helpers and the statistics snapshot work on a single device and use none of that state.
#define RTNL_SRC "net/core/dev"

namespace zavik {


namespace {

DECLARE_RWSEM(devnet_rename_sem);
// Units run from 0 to 32767, one bit each in a 4096-byte map.
constexpr int MAX_UNITS = 8 * 4096;  // one page of bits

// The shift keeps the top NETDEV_HASHBITS bits of the 32-bit product, which bounds the bucket
// index. The bucket depends on the name, so a renamed device has to be taken out and added again.
hlist_head *dev_name_hash(net *net, const char *name) {
  u32 hash = full_name_hash(net, name, static_cast<unsigned int>(strnlen(name, IFNAMSIZ)));
  return &net->dev_name_head[(hash * 0x61C88647u) >> (32 - NETDEV_HASHBITS)];
}

// The mask works as a modulo only while NETDEV_HASHENTRIES is a power of two.
hlist_head *dev_index_hash(net *net, int ifindex) { return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)]; }

}  // namespace

void netdev_name_hash_add(net *net, net_device *dev) { hlist_add_head(&dev->name_hlist, dev_name_hash(net, dev->name)); }

// ---- Lookups ------------------------------------------------------------------------------------

net_device *__dev_get_by_name(net *net, const char *name) {
  net_device *dev;
  hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist) if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
  return nullptr;
}
net_device *dev_get_by_name_rcu(net *net, const char *name) { return __dev_get_by_name(net, name); }
// Unlike the two lookups above, this one takes a reference, which the caller must drop with
// dev_put.
net_device *dev_get_by_name(net *net, const char *name) {
  net_device *dev = dev_get_by_name_rcu(net, name);
  if (dev)
    dev_hold(dev);
  return dev;
}

net_device *__dev_get_by_index(net *net, int ifindex) {
  net_device *dev;
  hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist) if (dev->ifindex == ifindex) return dev;
  return nullptr;
}
net_device *dev_get_by_index_rcu(net *net, int ifindex) { return __dev_get_by_index(net, ifindex); }
net_device *dev_get_by_index(net *net, int ifindex) {
  net_device *dev = dev_get_by_index_rcu(net, ifindex);
  if (dev)
    dev_hold(dev);
  return dev;
}

// ha must be as long as the addresses of the devices of this type. A device of the type with an
// addr_len of 0 matches whatever ha holds.
net_device *dev_getbyhwaddr_rcu(net *net, unsigned short type, const char *ha) {
  net_device *dev;
  for_each_netdev_rcu(net, dev) if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
  return nullptr;
}

net_device *__dev_getfirstbyhwtype(net *net, unsigned short type) {
  ASSERT_RTNL();
  net_device *dev;
  for_each_netdev(net, dev) if (dev->type == type) return dev;
  return nullptr;
}
net_device *dev_getfirstbyhwtype(net *net, unsigned short type) {
  net_device *dev;
  for_each_netdev_rcu(net, dev) if (dev->type == type) {
    dev_hold(dev);
    return dev;
  }
  return nullptr;
}

// The XOR marks differing flags and the mask drops those that do not matter: for if_flags 0x1 and
// mask 0x3, flags 0x41 match and 0x43 do not. A zero mask matches the first device.
net_device *__dev_get_by_flags(net *net, unsigned short if_flags, unsigned short mask) {
  ASSERT_RTNL();
  net_device *dev;
  for_each_netdev(net, dev) if (((dev->flags ^ if_flags) & mask) == 0) return dev;
  return nullptr;
}

int dev_get_iflink(const net_device *dev) {
  if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
    return dev->netdev_ops->ndo_get_iflink(dev);
  return dev->ifindex;
}

// name must have room for IFNAMSIZ bytes and is left untouched on -ENODEV. dev_change_name
// rewrites the name with the semaphore held for writing, so the copy is either the old or the new
// name.
int netdev_get_name(net *net, char *name, int ifindex) {
  down_read(&devnet_rename_sem);
  net_device *dev = dev_get_by_index_rcu(net, ifindex);
  int ret = -ENODEV;
  if (dev) {
    strcpy(name, dev->name);
    ret = 0;
  }
  up_read(&devnet_rename_sem);
  return ret;
}

// ---- Names ---------------------------------------------------------------------------------------

bool dev_valid_name(const char *name) {
  if (*name == '\0')
    return false;
  // Finding no terminator in IFNAMSIZ bytes means that the name is too long to store with one.
  if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
    return false;
  if (!strcmp(name, ".") || !strcmp(name, ".."))
    return false;
  for (; *name; name++)
    if (*name == '/' || *name == ':' || isspace(static_cast<unsigned char>(*name)))
      return false;
  return true;
}

// Writes the finished name to buf and returns its unit, or 0 for a name without a template. With
// eth0 and eth2 present, "eth%d" marks bits 0 and 2 and yields eth1. The name is not reserved, so
// the caller must keep others from taking it before it is in use.
int __dev_alloc_name(net *net, const char *name, char *buf) {
  int i = 0;
  const char *p = strnchr(name, IFNAMSIZ - 1, '%');
  if (p) {
    // One "%d" and no other conversion.
    if (p[1] != 'd' || strchr(p + 2, '%'))
      return -EINVAL;
    auto *inuse = static_cast<unsigned long *>(kzalloc(MAX_UNITS / 8, GFP_ATOMIC));
    if (!inuse)
      return -ENOMEM;
    net_device *d;
    char tmp[IFNAMSIZ];
    for_each_netdev(net, d) {
      if (sscanf(d->name, name, &i) != 1)
        continue;
      if (i < 0 || i >= MAX_UNITS)
        continue;
      // sscanf also accepts names that merely begin like the template, such as "eth01" or "eth1x".
      // Printing the unit back gives "eth1", which differs from both, so neither blocks unit 1.
      snprintf(tmp, IFNAMSIZ, name, i);
      if (!strncmp(tmp, d->name, IFNAMSIZ))
        __set_bit(static_cast<unsigned long>(i), inuse);
    }
    i = static_cast<int>(find_first_zero_bit(inuse, MAX_UNITS));
    kfree(inuse);
  }
  if (buf != name)
    snprintf(buf, IFNAMSIZ, name, i);
  if (!__dev_get_by_name(net, buf))
    return i;
  // A template whose every unit is taken, or one whose unit does not fit the
  // 15 characters, gives a name already in use.
  return -ENFILE;
}

// The local buffer allows name to be dev->name itself, since the template is still being read
// while the result is written. It also leaves dev->name alone on failure.
int dev_alloc_name(net_device *dev, const char *name) {
  char buf[IFNAMSIZ];
  int ret = __dev_alloc_name(dev_net(dev), name, buf);
  if (ret >= 0)
    strlcpy(dev->name, buf, IFNAMSIZ);
  return ret;
}

// Returns 0 for a plain name but the chosen unit for a template, so success has to be tested as
// not negative.
int dev_get_valid_name(net *net, net_device *dev, const char *name) {
  if (!dev_valid_name(name))
    return -EINVAL;
  if (strchr(name, '%'))
    return dev_alloc_name(dev, name);
  if (__dev_get_by_name(net, name))
    return -EEXIST;
  if (dev->name != name)
    strlcpy(dev->name, name, IFNAMSIZ);
  return 0;
}

// Returns a negative errno, 0, or the unit when newname is a template. The device must be down. A
// notifier's refusal sends the code back to the rollback label once, with old and new name
// swapped; err is negative by then, so a second refusal is just logged.
int dev_change_name(net_device *dev, const char *newname) {
  ASSERT_RTNL();
  if (dev->flags & IFF_UP)
    return -EBUSY;
  net *net = dev_net(dev);
  down_write(&devnet_rename_sem);
  if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
    up_write(&devnet_rename_sem);
    return 0;
  }
  char oldname[IFNAMSIZ];
  memcpy(oldname, dev->name, IFNAMSIZ);
  int err = dev_get_valid_name(net, dev, newname);
  if (err < 0) {
    up_write(&devnet_rename_sem);
    return err;
  }
  if (oldname[0] && !strchr(oldname, '%'))
    netdev_info(dev, "renamed from %s\n", oldname);
  unsigned char old_assign_type = dev->name_assign_type;
  dev->name_assign_type = NET_NAME_RENAMED;

  int ret;
rollback:
  ret = device_rename(&dev->dev, dev->name);
  if (ret) {
    // On the first pass this restores the old name. On the way back oldname holds the refused new
    // name, so the device keeps that one, matching what the driver core still has.
    memcpy(dev->name, oldname, IFNAMSIZ);
    dev->name_assign_type = old_assign_type;
    up_write(&devnet_rename_sem);
    return ret;
  }
  up_write(&devnet_rename_sem);

  netdev_adjacent_rename_links(dev, oldname);
  local_bh_disable();
  hlist_del_init(&dev->name_hlist);
  local_bh_enable();
  // Readers may still be walking the old hash chain through this device. Linking it into another
  // chain before they finish could lead them into the wrong one.
  synchronize_rcu();
  local_bh_disable();
  netdev_name_hash_add(net, dev);
  local_bh_enable();

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
  if (ret) {
    if (err >= 0) {
      // The first refusal: give the device its old name back.
      err = ret;
      down_write(&devnet_rename_sem);
      // The swap goes through tmp because newname may be a template, while dev->name holds the
      // expanded name that the second pass needs as its old name.
      char tmp[IFNAMSIZ];
      memcpy(tmp, dev->name, IFNAMSIZ);
      memcpy(dev->name, oldname, IFNAMSIZ);
      memcpy(oldname, tmp, IFNAMSIZ);
      unsigned char t = dev->name_assign_type;
      dev->name_assign_type = old_assign_type;
      old_assign_type = t;
      goto rollback;
    }
    pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
  }
  return err;
}

// alias need not be terminated, as len bytes are copied and the terminator is added here. A len of
// 0 removes the alias. If krealloc fails, the old buffer is still valid and the old alias stays.
int dev_set_alias(net_device *dev, const char *alias, size_t len) {
  ASSERT_RTNL();
  if (len >= IFALIASZ)
    return -EINVAL;
  if (!len) {
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    return 0;
  }
  auto *p = static_cast<char *>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
  if (!p)
    return -ENOMEM;
  dev->ifalias = p;
  memcpy(p, alias, len);
  p[len] = '\0';
  return static_cast<int>(len);
}

// ---- Boot-time parameters ------------------------------------------------------------------------

unsigned long netdev_boot_base(const char *prefix, int unit) {
  char name[IFNAMSIZ];
  snprintf(name, IFNAMSIZ, "%s%d", prefix, unit);
  if (__dev_get_by_name(&init_net, name))
    return 1;
  for (netdev_boot_setup &s : dev_boot_setup)
    if (!strcmp(name, s.name))
      return s.base_addr;
  return 0;
}

// ---- Messages ------------------------------------------------------------------------------------

const char *netdev_reg_state(const net_device *dev) {
  switch (dev->reg_state) {
    case NETREG_UNINITIALIZED:
      return " (uninitialized)";
    case NETREG_REGISTERED:
      return "";
    case NETREG_UNREGISTERING:
      return " (unregistering)";
    case NETREG_UNREGISTERED:
      return " (unregistered)";
    case NETREG_RELEASED:
      return " (released)";
    case NETREG_DUMMY:
      return " (dummy)";
  }
  WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
  return " (unknown)";
}

const char *netdev_drivername(const net_device *dev) {
  const device *parent = dev->dev.parent;
  if (!parent || !parent->driver || !parent->driver->name)
    return "";
  return parent->driver->name;
}

// level is a KERN_ prefix, a marker byte followed by a digit, so level[1] - '0' turns "3" into 3.
// %pV expands the caller's format from vaf, which points at args, so va_end has to wait until the
// message is out.
void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf = {.fmt = fmt, .va = &args};
  if (dev && dev->dev.parent) {
    dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
                    dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), &vaf);
  } else if (dev) {
    printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), &vaf);
  } else {
    printk("%s(NULL net_device): %pV", level, &vaf);
  }
  va_end(args);
}

// ---- Statistics ---------------------------------------------------------------------------------

void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats) {
  constexpr size_t n = sizeof(*netdev_stats) / sizeof(unsigned long);
  static_assert(n == 23 && sizeof(*stats64) / sizeof(u64) == 24, "23 device counters, 24 in the snapshot");
  const auto *src = reinterpret_cast<const unsigned long *>(netdev_stats);
  auto *dst = reinterpret_cast<u64 *>(stats64);
  for (size_t i = 0; i < n; i++)
    dst[i] = src[i];
  dst[n] = 0;
}

// netdev_ops must be set. Storage is cleared before ndo_get_stats64, so a driver may fill in just
// the counters it keeps. The atomic counters, which the receive core raises for packets it drops
// itself, are added on top whichever source was used.
rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage) {
  const net_device_ops *ops = dev->netdev_ops;
  if (ops->ndo_get_stats64) {
    memset(storage, 0, sizeof(*storage));
    ops->ndo_get_stats64(dev, storage);
  } else if (ops->ndo_get_stats) {
    netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
  } else {
    netdev_stats_to_stats64(storage, &dev->stats);
  }
  storage->rx_dropped += static_cast<unsigned long>(atomic_read(&dev->rx_dropped));
  storage->tx_dropped += static_cast<unsigned long>(atomic_read(&dev->tx_dropped));
  storage->rx_nohandler += static_cast<unsigned long>(atomic_read(&dev->rx_nohandler));
  return storage;
}

}  // namespace zavik
