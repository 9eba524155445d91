// The switch list, registration and the built-in attributes that map onto a
// driver's operation table.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mii.h>
#include <zavik/netdevice.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/switch.h>

namespace zavik {

namespace {

// Keeps registered switches in one list and lets attribute requests reach them by numeric id.
// Registration allocates the per-port arrays, derives from the driver's operation table which
// built-in attributes to offer, and picks a free name before the switch becomes visible. A caller
// then gets its switch, already locked, from swconfig_get_dev_by_id and resolves the attribute
// with swconfig_lookup_attr; the built-in handlers turn the request into a driver operation. The
// generic link setter and the LED mode text helpers stand apart from that path.
DEFINE_MUTEX(swdevs_lock);  // the list, the id counter and name assignment
LIST_HEAD(swdevs);
unsigned int swdev_id;

// Name numbers are tracked in a u32 bit mask during registration, so this cannot exceed 32 without
// widening that mask.
constexpr unsigned int kMaxSwitches = 32;
constexpr unsigned int kMaxId = 2147483647u;

// Here port_vlan is a VLAN index and len counts the entries in ports, which may not exceed the
// number of ports of the switch.
int set_vlan_ports(switch_dev *dev, const switch_attr *, switch_val *val) {
  switch_port *ports = val->value.ports;
  const switch_dev_ops *ops = dev->ops;
  if (val->port_vlan >= dev->vlans || val->len > dev->ports)
    return -EINVAL;
  if (!ops->set_vlan_ports)
    return -EOPNOTSUPP;
  // Every entry is checked before any port changes, so a refused list
  // leaves the switch as it was.
  for (u32 i = 0; i < val->len; i++)
    if (ports[i].id >= dev->ports)
      return -EINVAL;
  // Untagged members get this VLAN as their primary one before the membership itself is written.
  // For VLAN 3 with port 0 untagged and port 5 tagged, only set_port_pvid(dev, 0, 3) is called. A
  // driver without that operation just gets the membership.
  for (u32 i = 0; i < val->len; i++)
    if (ops->set_port_pvid && !(ports[i].flags & (1u << SWITCH_PORT_FLAG_TAGGED_BIT)))
      ops->set_port_pvid(dev, static_cast<int>(ports[i].id), static_cast<int>(val->port_vlan));
  return ops->set_vlan_ports(dev, val);
}

int get_vlan_ports(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  if (!dev->ops->get_vlan_ports)
    return -EOPNOTSUPP;
  return dev->ops->get_vlan_ports(dev, val);
}

// For port attributes port_vlan holds the port number, hence the check against ports; the VLAN to
// assign comes in value.i.
int set_pvid(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= dev->ports)
    return -EINVAL;
  if (!dev->ops->set_port_pvid)
    return -EOPNOTSUPP;
  return dev->ops->set_port_pvid(dev, static_cast<int>(val->port_vlan), static_cast<int>(val->value.i));
}

int get_pvid(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= dev->ports)
    return -EINVAL;
  if (!dev->ops->get_port_pvid)
    return -EOPNOTSUPP;
  // Starts at 0 because the value is stored below even when the driver reports an error.
  int v = 0;
  int err = dev->ops->get_port_pvid(dev, static_cast<int>(val->port_vlan), &v);
  val->value.i = static_cast<u32>(v);
  return err;
}

int set_link(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (!dev->ops->set_port_link)
    return -EOPNOTSUPP;
  return dev->ops->set_port_link(dev, static_cast<int>(val->port_vlan), val->value.link);
}

int get_link(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= dev->ports)
    return -EINVAL;
  if (!dev->ops->get_port_link)
    return -EOPNOTSUPP;
  *val->value.link = {};
  // The structure was cleared just above, so a field the driver does not fill in reads as zero.
  return dev->ops->get_port_link(dev, static_cast<int>(val->port_vlan), val->value.link);
}

// A missing operation counts as success, because registration offers "apply" and "reset" for every
// switch whether or not the driver implements them.
int apply_config(switch_dev *dev, const switch_attr *, switch_val *) {
  return dev->ops->apply_config ? dev->ops->apply_config(dev) : 0;
}

int reset_switch(switch_dev *dev, const switch_attr *, switch_val *) {
  return dev->ops->reset_switch ? dev->ops->reset_switch(dev) : 0;
}

// Tells whether the driver brings its own port attribute of this name. Entries without a name are
// skipped before strcmp could see a null pointer.
bool has_port_attr(const switch_dev_ops *ops, const char *name) {
  for (int i = 0; i < ops->attr_port.n_attr; i++)
    if (ops->attr_port.attr[i].name && !strcmp(ops->attr_port.attr[i].name, name))
      return true;
  return false;
}

}  // namespace

// An entry's position is its bit number in the switch's def_ mask and its offset in the attribute
// id, so reordering a table must go together with the SWITCH_BUILTIN_ bits.
const switch_attr swconfig_default_global[2] = {
    {0, SWITCH_TYPE_NOVAL, "apply", "Activate changes in the hardware", apply_config, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "reset", "Reset the switch", reset_switch, nullptr, 0, 0, 0},
};
const switch_attr swconfig_default_port[2] = {
    {0, SWITCH_TYPE_INT, "pvid", "Primary VLAN ID", set_pvid, get_pvid, 0, 0, 0},
    {0, SWITCH_TYPE_LINK, "link", "Get port link information", set_link, get_link, 0, 0, 0},
};
const switch_attr swconfig_default_vlan[1] = {
    {0, SWITCH_TYPE_PORTS, "ports", "VLAN port mapping", set_vlan_ports, get_vlan_ports, 0, 0, 0},
};

// On any error return the switch is off the list and both arrays are freed and null again.
int register_switch(switch_dev *dev, net_device *netdev) {
  if (netdev) {
    dev->netdev = netdev;
    if (!dev->alias)
      dev->alias = netdev->name;
  }
  // An alias set by the driver wins over the network device's name; having neither is a fatal
  // driver bug.
  BUG_ON(!dev->alias);

  if (swdev_id >= kMaxId)
    return -ENOMEM;

  // Cleared first so that a switch with zero ports carries null pointers, which kfree accepts on
  // the error paths.
  dev->portbuf = nullptr;
  dev->portmap = nullptr;
  if (dev->ports > 0) {
    dev->portbuf = static_cast<switch_port *>(kcalloc(dev->ports, sizeof(switch_port), GFP_KERNEL));
    if (!dev->portbuf)
      return -ENOMEM;
    dev->portmap = static_cast<switch_portmap *>(kcalloc(dev->ports, sizeof(switch_portmap), GFP_KERNEL));
    if (!dev->portmap) {
      kfree(dev->portbuf);
      dev->portbuf = nullptr;
      return -ENOMEM;
    }
  }

  const switch_dev_ops *ops = dev->ops;
  dev->def_global = SWITCH_BUILTIN_APPLY | SWITCH_BUILTIN_RESET;
  dev->def_port = 0;
  // One direction is enough to offer the attribute; the handler for the missing direction answers
  // -EOPNOTSUPP.
  if (ops->get_port_pvid || ops->set_port_pvid)
    dev->def_port |= SWITCH_BUILTIN_PVID;
  // A driver's own "link" attribute replaces the built-in one, so the name does not appear twice.
  if (ops->get_port_link && !has_port_attr(ops, "link"))
    dev->def_port |= SWITCH_BUILTIN_LINK;
  dev->def_vlan = (ops->get_vlan_ports || ops->set_vlan_ports) ? SWITCH_BUILTIN_PORTS : 0;
  // Must be ready before the switch is listed, since a lookup by id may lock it from then on.
  mutex_init(&dev->sw_mutex);
  dev->led_trigger = nullptr;

  mutex_lock(&swdevs_lock);
  // Ids start at 1 and are not handed out again, even if this registration fails further down.
  dev->id = ++swdev_id;
  u32 used = 0;
  switch_dev *sdev;
  list_for_each_entry(sdev, &swdevs, dev_list) {
    int n;
    // Names of another form or with a number outside the mask are skipped, which also keeps the
    // shift in range.
    if (sscanf(sdev->devname, "switch%d", &n) == 1 && n >= 0 && n < static_cast<int>(kMaxSwitches))
      used |= 1u << n;
  }
  unsigned int n = 0;
  // Takes the lowest free number: with switch0 and switch2 listed, used is 0b101 and the new
  // switch becomes switch1.
  while (n < kMaxSwitches && (used & (1u << n)))
    n++;
  if (n == kMaxSwitches) {
    mutex_unlock(&swdevs_lock);
    kfree(dev->portbuf);
    kfree(dev->portmap);
    dev->portbuf = nullptr;
    dev->portmap = nullptr;
    return -ENFILE;
  }
  // Choosing the name and joining the list happen under one hold of the lock, so two registrations
  // cannot pick the same number.
  snprintf(dev->devname, sizeof(dev->devname), "switch%u", n);
  list_add_tail(&dev->dev_list, &swdevs);
  mutex_unlock(&swdevs_lock);

  // The switch is already listed here, so a trigger failure has to unlink it before its arrays are
  // freed.
  if (ops->get_port_link) {
    int err = swconfig_trig_init(dev);
    if (err) {
      mutex_lock(&swdevs_lock);
      list_del(&dev->dev_list);
      mutex_unlock(&swdevs_lock);
      kfree(dev->portbuf);
      kfree(dev->portmap);
      dev->portbuf = nullptr;
      dev->portmap = nullptr;
      return err;
    }
  }
  return 0;
}

// Frees only the two arrays made at registration; the switch_dev itself stays with the caller.
void unregister_switch(switch_dev *dev) {
  swconfig_trig_cleanup(dev);
  kfree(dev->portbuf);
  kfree(dev->portmap);
  dev->portbuf = nullptr;
  dev->portmap = nullptr;
  mutex_lock(&dev->sw_mutex);
  mutex_lock(&swdevs_lock);
  list_del(&dev->dev_list);
  mutex_unlock(&swdevs_lock);
  mutex_unlock(&dev->sw_mutex);
}

// Returns the switch with its sw_mutex held, which the caller must release, or null with nothing
// held if no id matches.
switch_dev *swconfig_get_dev_by_id(u32 id) {
  switch_dev *dev = nullptr, *it;
  mutex_lock(&swdevs_lock);
  list_for_each_entry(it, &swdevs, dev_list) {
    if (it->id == id) {
      dev = it;
      break;
    }
  }
  // Taken before the list lock is dropped, so the switch cannot leave the list between being found
  // and being locked.
  if (dev)
    mutex_lock(&dev->sw_mutex);
  mutex_unlock(&swdevs_lock);
  return dev;
}

// Calls fn for each switch from position skip onwards; a nonzero result stops the walk and is
// returned. Passing the idx at which a walk stopped resumes it with that same switch. fn runs
// under swdevs_lock, so it must not register, unregister or look up switches.
int swconfig_for_each_dev(int skip, int (*fn)(switch_dev *dev, int idx, void *arg), void *arg) {
  int idx = 0, ret = 0;
  switch_dev *it;
  mutex_lock(&swdevs_lock);
  list_for_each_entry(it, &swdevs, dev_list) {
    if (idx >= skip) {
      ret = fn(it, idx, arg);
      if (ret)
        break;
    }
    idx++;
  }
  mutex_unlock(&swdevs_lock);
  return ret;
}

// List, get and set commands of one scope share the same tables. For an unknown command t is left
// unfilled.
bool swconfig_attr_tables(switch_dev *dev, u8 cmd, swconfig_tables *t) {
  switch (cmd) {
    case SWITCH_CMD_LIST_GLOBAL:
    case SWITCH_CMD_GET_GLOBAL:
    case SWITCH_CMD_SET_GLOBAL:
      *t = {&dev->ops->attr_global, swconfig_default_global, static_cast<int>(ARRAY_SIZE(swconfig_default_global)),
            dev->def_global};
      return true;
    case SWITCH_CMD_LIST_PORT:
    case SWITCH_CMD_GET_PORT:
    case SWITCH_CMD_SET_PORT:
      *t = {&dev->ops->attr_port, swconfig_default_port, static_cast<int>(ARRAY_SIZE(swconfig_default_port)),
            dev->def_port};
      return true;
    case SWITCH_CMD_LIST_VLAN:
    case SWITCH_CMD_GET_VLAN:
    case SWITCH_CMD_SET_VLAN:
      *t = {&dev->ops->attr_vlan, swconfig_default_vlan, static_cast<int>(ARRAY_SIZE(swconfig_default_vlan)),
            dev->def_vlan};
      return true;
    default:
      return false;
  }
}

// Ids below SWITCH_ATTR_DEFAULTS_OFFSET index the driver's list, and those from it upwards index
// the built-in table. For a port command, the offset plus 1 means "link", found only if bit 1 of
// def_port is set. Negative, out-of-range and disabled ids give null.
const switch_attr *swconfig_lookup_attr(switch_dev *dev, u8 cmd, int id) {
  swconfig_tables t;
  if (WARN_ON(!swconfig_attr_tables(dev, cmd, &t)))
    return nullptr;
  const switch_attrlist *list = t.list;
  const switch_attr *builtin = t.builtin;
  const int n_builtin = t.n_builtin;
  const unsigned long mask = t.mask;
  const switch_attr *attr = nullptr;
  if (id >= 0 && id < SWITCH_ATTR_DEFAULTS_OFFSET) {
    if (id < list->n_attr)
      attr = &list->attr[id];
  } else if (id >= SWITCH_ATTR_DEFAULTS_OFFSET) {
    int n = id - SWITCH_ATTR_DEFAULTS_OFFSET;
    if (n < n_builtin && (mask & (1ul << n)))
      attr = &builtin[n];
  }
  if (attr && attr->disabled)
    return nullptr;
  return attr;
}

int switch_generic_set_link(switch_dev *dev, int port, switch_port_link *link) {
  if (WARN_ON(!dev->ops->phy_write16))
    return -ENOTSUPP;
  if (link->aneg) {
    // With autonegotiation the requested speed and duplex are ignored: the control register is
    // cleared, then negotiation is enabled and restarted.
    dev->ops->phy_write16(dev, port, MII_BMCR, 0);
    return dev->ops->phy_write16(dev, port, MII_BMCR, BMCR_ANENABLE | BMCR_ANRESTART);
  }
  // A forced mode is built from bits: 100 Mbit/s full duplex gives 0x0100 | 0x2000 = 0x2100. An
  // unsupported speed returns before anything is written.
  u16 bmcr = link->duplex ? BMCR_FULLDPLX : 0;
  switch (link->speed) {
    case 10:
      break;
    case 100:
      bmcr |= BMCR_SPEED100;
      break;
    case 1000:
      bmcr |= BMCR_SPEED1000;
      break;
    default:
      return -ENOTSUPP;
  }
  return dev->ops->phy_write16(dev, port, MII_BMCR, bmcr);
}

// Words add up, but "none" drops those before it: "link tx" gives both bits, "tx none rx" only RX.
// An unknown word or a buffer without words is refused and leaves *mode as it was.
int swconfig_led_mode_parse(const char *buf, size_t size, u8 *mode) {
  u8 m = 0;
  bool any = false;
  size_t i = 0;
  while (i < size) {
    // NUL bytes separate words like white space, so a size that includes the terminator parses the
    // same.
    while (i < size && (isspace(static_cast<unsigned char>(buf[i])) || buf[i] == '\0'))
      i++;
    size_t start = i;
    while (i < size && buf[i] != '\0' && !isspace(static_cast<unsigned char>(buf[i])))
      i++;
    size_t len = i - start;
    if (!len)
      break;
    const char *w = buf + start;
    if (len == 4 && !memcmp(w, "none", 4))
      m = 0;
    else if (len == 4 && !memcmp(w, "link", 4))
      m |= SWCONFIG_LED_MODE_LINK;
    else if (len == 2 && !memcmp(w, "tx", 2))
      m |= SWCONFIG_LED_MODE_TX;
    else if (len == 2 && !memcmp(w, "rx", 2))
      m |= SWCONFIG_LED_MODE_RX;
    else
      return -EINVAL;
    any = true;
  }
  if (!any)
    return -EINVAL;
  *mode = m;
  return 0;
}

// Each word brings its own space, so link plus rx prints as "link rx " and a newline, which the
// parser accepts back.
int swconfig_led_mode_format(u8 mode, char *buf, size_t size) {
  if (!(mode & (SWCONFIG_LED_MODE_LINK | SWCONFIG_LED_MODE_TX | SWCONFIG_LED_MODE_RX)))
    return scnprintf(buf, size, "none\n");
  return scnprintf(buf, size, "%s%s%s\n", (mode & SWCONFIG_LED_MODE_LINK) ? "link " : "",
                   (mode & SWCONFIG_LED_MODE_TX) ? "tx " : "", (mode & SWCONFIG_LED_MODE_RX) ? "rx " : "");
}

}  // namespace zavik
