// PHY devices: identification by the ID registers, creation, registration
// with the board fixups, binding to a chip driver or one of the two generic
// drivers, and joining a PHY to a network device (attach, connect, detach).
// Also the generic clause-22 operations that chip drivers build on.
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/timer.h>

#include <stdarg.h>

namespace zavik {

namespace {

// One board fixup: run is called for a PHY whose bus name and masked identifier both match. The
// list owns its entries, which are allocated in phy_register_fixup and freed in
// phy_unregister_fixup.
struct phy_fixup {
  list_head list;
  char bus_id[64];
  u32 phy_uid;
  u32 phy_uid_mask;
  int (*run)(phy_device *phydev);
};
LIST_HEAD(phy_fixup_list);
// Guards the list and is also held while a fixup runs, so a run function must not register or
// unregister fixups: it would wait for itself.
DEFINE_MUTEX(phy_fixup_lock);

// Indexed by phy_interface_t, so the order must follow that enumeration. phy_modes checks the
// range before it reads here.
constexpr const char *phy_mode_names[PHY_INTERFACE_MODE_MAX] = {
    "",      "internal", "mii",     "gmii",     "sgmii",  "tbi",        "rev-mii",    "rmii",
    "rgmii", "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii",   "xgmii",      "moca",
    "qsgmii", "trgmii",  "1000base-x", "2500base-x", "rxaui", "xaui", "10gbase-kr",
};

// Declared ahead because is_generic_driver and phy_attach_direct need their addresses, while the
// definitions near the end refer to functions defined in between.
extern phy_driver genphy_10g_driver;
extern phy_driver genphy_driver;

// Compares addresses and not names or identifiers; phy_detach uses it to tell a stopgap driver
// from a real chip driver.
bool is_generic_driver(const phy_driver *drv) { return drv == &genphy_driver || drv == &genphy_10g_driver; }

// Runs when the last reference to the embedded device goes. This is where the memory of a
// phy_device is freed, so code holding a created device must drop its reference and not call
// kfree.
void phy_device_release(device *dev) { kfree(to_phy_device(dev)); }

void phy_mdio_device_free(mdio_device *mdiodev) { phy_device_free(container_of(mdiodev, phy_device, mdio)); }
void phy_mdio_device_remove(mdio_device *mdiodev) { phy_device_remove(container_of(mdiodev, phy_device, mdio)); }

// ---- sysfs attributes ------------------------------------------------------

ssize_t phy_id_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "0x%.8lx\n", static_cast<unsigned long>(to_phy_device(dev)->phy_id));
}
ssize_t phy_interface_show(device *dev, device_attribute *, char *buf) {
  phy_device *phydev = to_phy_device(dev);
  // An internal PHY is shown as such, whatever interface mode the MAC passed at attach.
  const char *mode = phy_is_internal(phydev) ? "internal" : phy_modes(phydev->interface);
  return sprintf(buf, "%s\n", mode);
}
ssize_t phy_has_fixups_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", to_phy_device(dev)->has_fixups);
}

device_attribute dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
device_attribute dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
device_attribute dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
attribute *phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr, &dev_attr_phy_has_fixups.attr,
                              nullptr};
const attribute_group phy_dev_group = {.attrs = phy_dev_attrs};
const attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

// ---- Fixups ----------------------------------------------------------------

bool phy_needs_fixup(phy_device *phydev, const phy_fixup *fixup) {
  if (strcmp(fixup->bus_id, phydev_name(phydev)) != 0 && strcmp(fixup->bus_id, PHY_ANY_ID) != 0)
    return false;
  if ((fixup->phy_uid & fixup->phy_uid_mask) != (phydev->phy_id & fixup->phy_uid_mask) &&
      fixup->phy_uid != PHY_ANY_UID)
    return false;
  return true;
}

// Runs the matching fixups in the order of registration and stops at the first negative result.
// Called at registration and again from phy_init_hw, so a fixup must tolerate being run more than
// once on the same PHY.
int phy_scan_fixups(phy_device *phydev) {
  mutex_guard guard(&phy_fixup_lock);
  phy_fixup *fixup;
  list_for_each_entry(fixup, &phy_fixup_list, list) {
    if (!phy_needs_fixup(phydev, fixup))
      continue;
    int err = fixup->run(phydev);
    if (err < 0)
      return err;
    phydev->has_fixups = true;
  }
  return 0;
}

// ---- Matching and binding --------------------------------------------------

int phy_bus_match(device *dev, device_driver *drv) {
  phy_device *phydev = to_phy_device(dev);
  phy_driver *phydrv = to_phy_driver(drv);
  if (!(phydrv->mdiodrv.flags & MDIO_DEVICE_IS_PHY))
    return 0;
  if (phydrv->match_phy_device)
    return phydrv->match_phy_device(phydev);
  if (phydev->is_c45) {
    // A clause-45 PHY has an identifier per device in its package. Only those announced in
    // devices_in_package are compared, and one match is enough.
    for (int i = 1; i < 8; i++) {
      if (!(phydev->c45_ids.devices_in_package & (1u << i)))
        continue;
      if ((phydrv->phy_id & phydrv->phy_id_mask) == (phydev->c45_ids.device_ids[i] & phydrv->phy_id_mask))
        return 1;
    }
    return 0;
  }
  return (phydrv->phy_id & phydrv->phy_id_mask) == (phydev->phy_id & phydrv->phy_id_mask);
}

// Binds a driver: called by the driver core, and directly by phy_attach_direct for a generic
// driver, with dev->driver already set in both cases.
int phy_probe(device *dev) {
  phy_device *phydev = to_phy_device(dev);
  phy_driver *phydrv = to_phy_driver(dev->driver);
  phydev->drv = phydrv;

  // An interrupt from the bus table is useless if the driver can't handle it, so the PHY is polled
  // instead.
  if (!(phydrv->flags & PHY_HAS_INTERRUPT) && phy_interrupt_is_valid(phydev))
    phydev->irq = PHY_POLL;
  if (phydrv->flags & PHY_IS_INTERNAL)
    phydev->is_internal = true;

  mutex_guard guard(&phydev->lock);
  phydev->supported = phydrv->features;
  phydev->advertising = phydrv->features;
  constexpr u32 pause_bits = SUPPORTED_Pause | SUPPORTED_Asym_Pause;
  // A driver that names pause bits limits the PHY to those; one that names neither gets both. Such
  // a driver with only SUPPORTED_Pause keeps just that bit, while advertising starts from the
  // plain feature set either way.
  if (phydrv->features & pause_bits) {
    phydev->supported &= ~pause_bits;
    phydev->supported |= phydrv->features & pause_bits;
  } else {
    phydev->supported |= pause_bits;
  }
  phydev->state = PHY_READY;
  int err = phydrv->probe ? phydrv->probe(phydev) : 0;
  if (err) {
    // The device stays unbound: leave no driver behind for the state
    // machine or an attach to call through.
    phydev->drv = nullptr;
    phydev->state = PHY_DOWN;
  }
  return err;
}

// The work item is cancelled before the driver goes, and outside the lock that a running pass
// needs. After that no pass calls through phydev->drv while remove runs and the pointer is
// cleared.
int phy_remove(device *dev) {
  phy_device *phydev = to_phy_device(dev);
  cancel_delayed_work_sync(&phydev->state_queue);
  {
    mutex_guard guard(&phydev->lock);
    phydev->state = PHY_DOWN;
  }
  if (phydev->drv && phydev->drv->remove)
    phydev->drv->remove(phydev);
  phydev->drv = nullptr;
  return 0;
}

// The link callback of every attached PHY: carrier, then the MAC's handler.
void phy_link_change(phy_device *phydev, bool up, bool do_carrier) {
  net_device *netdev = phydev->attached_dev;
  if (do_carrier) {
    if (up)
      netif_carrier_on(netdev);
    else
      netif_carrier_off(netdev);
  }
  if (phydev->adjust_link)
    phydev->adjust_link(netdev);
}

int phy_poll_reset(phy_device *phydev) {
  // The reset bit clears itself; the chip gets up to 0.6 s.
  for (int retries = 12; retries > 0; retries--) {
    msleep(50);
    int ret = phy_read(phydev, MII_BMCR);
    if (ret < 0)
      return ret;
    if (!(ret & BMCR_RESET)) {
      msleep(1);
      return 0;
    }
  }
  return -ETIMEDOUT;
}

// The 10/100/1000 modes of the advertisement registers.
u32 lpa_to_modes(int lpa) {
  u32 m = 0;
  if (lpa & LPA_LPACK)
    m |= SUPPORTED_Autoneg;
  if (lpa & ADVERTISE_PAUSE_CAP)
    m |= SUPPORTED_Pause;
  if (lpa & ADVERTISE_PAUSE_ASYM)
    m |= SUPPORTED_Asym_Pause;
  if (lpa & ADVERTISE_10HALF)
    m |= SUPPORTED_10baseT_Half;
  if (lpa & ADVERTISE_10FULL)
    m |= SUPPORTED_10baseT_Full;
  if (lpa & ADVERTISE_100HALF)
    m |= SUPPORTED_100baseT_Half;
  if (lpa & ADVERTISE_100FULL)
    m |= SUPPORTED_100baseT_Full;
  return m;
}

// Builds the clause-22 advertisement bits. Gigabit modes are ignored here because they belong in
// MII_CTRL1000, which genphy_config_advert handles separately.
u16 modes_to_adv(u32 modes) {
  u16 adv = 0;
  if (modes & SUPPORTED_10baseT_Half)
    adv |= ADVERTISE_10HALF;
  if (modes & SUPPORTED_10baseT_Full)
    adv |= ADVERTISE_10FULL;
  if (modes & SUPPORTED_100baseT_Half)
    adv |= ADVERTISE_100HALF;
  if (modes & SUPPORTED_100baseT_Full)
    adv |= ADVERTISE_100FULL;
  if (modes & SUPPORTED_Pause)
    adv |= ADVERTISE_PAUSE_CAP;
  if (modes & SUPPORTED_Asym_Pause)
    adv |= ADVERTISE_PAUSE_ASYM;
  return adv;
}

// Removes the EEE modes listed as broken from the advertisement. Returns 1 if the register
// changed, 0 if there was nothing to do, or a negative error from the write. A PHY whose register
// can't be read counts as nothing to do, so missing EEE doesn't stop normal negotiation.
int genphy_config_eee_advert(phy_device *phydev) {
  if (!phydev->eee_broken_modes)
    return 0;
  int old_adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (old_adv <= 0)
    return 0;
  int adv = old_adv & ~static_cast<int>(phydev->eee_broken_modes);
  if (old_adv == adv)
    return 0;
  int err = phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV, static_cast<u16>(adv));
  return err < 0 ? err : 1;
}

// Brings the advertisement registers in line with phydev->advertising. The result is negative on
// error, 1 if a value changed and 0 if not; genphy_config_aneg restarts negotiation on 1.
int genphy_config_advert(phy_device *phydev) {
  phydev->advertising &= phydev->supported;
  u32 advertise = phydev->advertising;
  bool changed = false;

  int adv = phy_read(phydev, MII_ADVERTISE);
  if (adv < 0)
    return adv;
  int oldadv = adv;
  // Only the mode and pause bits are replaced; the rest of the register, such as the selector
  // field, keeps its value.
  adv &= ~(ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
  adv |= modes_to_adv(advertise);
  if (adv != oldadv) {
    int err = phy_write(phydev, MII_ADVERTISE, static_cast<u16>(adv));
    if (err < 0)
      return err;
    changed = true;
  }

  int bmsr = phy_read(phydev, MII_BMSR);
  if (bmsr < 0)
    return bmsr;
  // Without extended status there are no gigabit registers to touch, so the result of the first
  // register is final.
  if (!(bmsr & BMSR_ESTATEN))
    return changed;

  adv = phy_read(phydev, MII_CTRL1000);
  if (adv < 0)
    return adv;
  oldadv = adv;
  adv &= ~(ADVERTISE_1000FULL | ADVERTISE_1000HALF);
  // Both gigabit bits were cleared above, so a PHY limited to 100 Mb/s, for example by
  // phy_set_max_speed, stops offering gigabit although its chip could do it.
  if (phydev->supported & SUPPORTED_1000) {
    if (advertise & SUPPORTED_1000baseT_Half)
      adv |= ADVERTISE_1000HALF;
    if (advertise & SUPPORTED_1000baseT_Full)
      adv |= ADVERTISE_1000FULL;
  }
  if (adv != oldadv)
    changed = true;
  int err = phy_write(phydev, MII_CTRL1000, static_cast<u16>(adv));
  if (err < 0)
    return err;
  return changed;
}

}  // namespace

// Out-of-range values, negative ones included, get a fixed text, so the result can always go
// straight to a printout.
const char *phy_modes(phy_interface_t interface) {
  if (interface < 0 || interface >= PHY_INTERFACE_MODE_MAX)
    return "unknown";
  return phy_mode_names[interface];
}

// ---- Fixups ----------------------------------------------------------------

int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *)) {
  auto *fixup = static_cast<phy_fixup *>(kzalloc(sizeof(phy_fixup), GFP_KERNEL));
  if (!fixup)
    return -ENOMEM;
  (void)strscpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
  fixup->phy_uid = phy_uid;
  fixup->phy_uid_mask = phy_uid_mask;
  fixup->run = run;
  mutex_guard guard(&phy_fixup_lock);
  list_add_tail(&fixup->list, &phy_fixup_list);
  return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *)) {
  return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

// The wildcard identifier makes the mask irrelevant for matching, but it is stored and compared on
// removal. The same 0xffffffff must therefore appear in phy_unregister_fixup_for_id.
int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *)) {
  return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

// Removes the first entry with exactly these three values; wildcards are compared literally and
// run isn't considered. A fixup registered twice needs two calls. Returning straight after kfree
// matters, because the loop would otherwise step on through the freed entry.
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask) {
  mutex_guard guard(&phy_fixup_lock);
  phy_fixup *fixup;
  list_for_each_entry(fixup, &phy_fixup_list, list) {
    if (strcmp(fixup->bus_id, bus_id) == 0 && fixup->phy_uid == phy_uid && fixup->phy_uid_mask == phy_uid_mask) {
      list_del(&fixup->list);
      kfree(fixup);
      return 0;
    }
  }
  return -ENODEV;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask) {
  return phy_unregister_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask);
}

int phy_unregister_fixup_for_id(const char *bus_id) { return phy_unregister_fixup(bus_id, PHY_ANY_UID, 0xffffffff); }

// ---- Identification and creation -------------------------------------------

phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids *c45_ids) {
  auto *dev = static_cast<phy_device *>(kzalloc(sizeof(phy_device), GFP_KERNEL));
  if (!dev)
    return ERR_PTR<phy_device>(-ENOMEM);

  mdio_device *mdiodev = &dev->mdio;
  mdiodev->dev.release = phy_device_release;
  mdiodev->dev.parent = &bus->dev;
  mdiodev->dev.bus = &mdio_bus_type;
  mdiodev->bus = bus;
  mdiodev->pm_ops = nullptr;
  // These three callbacks let the MDIO bus code match, free and remove a device through its
  // mdio_device alone; the small wrappers above find the enclosing phy_device.
  mdiodev->bus_match = phy_bus_match;
  mdiodev->addr = addr;
  mdiodev->flags = MDIO_DEVICE_FLAG_PHY;
  mdiodev->device_free = phy_mdio_device_free;
  mdiodev->device_remove = phy_mdio_device_remove;

  dev->speed = SPEED_UNKNOWN;
  dev->duplex = DUPLEX_UNKNOWN;
  dev->pause = 0;
  dev->asym_pause = 0;
  dev->link = 1;
  dev->interface = PHY_INTERFACE_MODE_GMII;
  dev->autoneg = AUTONEG_ENABLE;
  dev->is_c45 = is_c45;
  dev->phy_id = phy_id;
  // Copied by value, as get_phy_device passes a structure from its own stack.
  if (c45_ids)
    dev->c45_ids = *c45_ids;
  dev->irq = bus->irq[addr];
  // The name joins the bus id and the address in two hex digits, for example "bus0:1f" for address
  // 31. phy_connect and phy_attach look PHYs up by it, and fixups compare it with their bus_id.
  dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
  dev->state = PHY_DOWN;

  // The lock and both work items must be ready before the device can be found, since a bound
  // driver or an attached MAC may use them straight away.
  mutex_init(&dev->lock);
  INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);
  INIT_WORK(&dev->phy_queue, phy_change_work);

  // A loadable driver for this identifier may exist: ask for "mdio:" and
  // the 32 bits of the identifier, most significant first.
  char modalias[5 + 32 + 1];
  memcpy(modalias, "mdio:", 5);
  // Character i shows bit 31 - i. The identifier 0x80000001 therefore becomes a 1, thirty 0s and a
  // 1 after the prefix, and the terminator lands at index 5 + 32 = 37.
  for (int i = 0; i < 32; i++)
    modalias[5 + i] = (phy_id >> (31 - i)) & 1 ? '1' : '0';
  modalias[37] = '\0';
  (void)__request_module(true, "%s", modalias);

  device_initialize(&mdiodev->dev);
  return dev;
}

namespace {

// Reads the package's list of devices as one 32-bit mask, in which bit i stands for device address
// i. The high half comes from MDIO_DEVS2 and is read first; the low half is merged in from
// MDIO_DEVS1.
int get_phy_c45_devs_in_pkg(mii_bus *bus, int addr, int dev_addr, u32 *devices_in_package) {
  int phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(dev_addr, MDIO_DEVS2));
  if (phy_reg < 0)
    return -EIO;
  *devices_in_package = static_cast<u32>(phy_reg & 0xffff) << 16;
  phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(dev_addr, MDIO_DEVS1));
  if (phy_reg < 0)
    return -EIO;
  *devices_in_package |= static_cast<u32>(phy_reg & 0xffff);
  return 0;
}

// Finds which devices the package contains and reads an identifier for those at addresses 1 to 7.
// The caller must pass a zeroed structure, as the search goes on only while the mask is 0.
int get_phy_c45_ids(mii_bus *bus, int addr, u32 *phy_id, phy_c45_device_ids *c45_ids) {
  u32 *devs = &c45_ids->devices_in_package;
  // Devices are asked in turn until one reports a nonzero mask. If device 1 answers 0 and device 3
  // answers 0x8, the search ends there and only the identifier of device 3 is read below.
  for (int i = 1; i < 8 && *devs == 0; i++) {
    if (get_phy_c45_devs_in_pkg(bus, addr, i, devs) < 0)
      return -EIO;
    if ((*devs & 0x1fffffff) == 0x1fffffff) {
      // Some parts answer all ones here; the package may still be found at MMD 0.
      if (get_phy_c45_devs_in_pkg(bus, addr, 0, devs) < 0)
        return -EIO;
      if ((*devs & 0x1fffffff) == 0x1fffffff)
        return -ENODEV;
      break;
    }
  }
  for (int i = 1; i < 8; i++) {
    if (!(*devs & (1u << i)))
      continue;
    int phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(i, MII_PHYSID1));
    if (phy_reg < 0)
      return -EIO;
    c45_ids->device_ids[i] = static_cast<u32>(phy_reg & 0xffff) << 16;
    phy_reg = mdiobus_read(bus, addr, mdiobus_c45_addr(i, MII_PHYSID2));
    if (phy_reg < 0)
      return -EIO;
    c45_ids->device_ids[i] |= static_cast<u32>(phy_reg & 0xffff);
  }
  *phy_id = 0;
  return 0;
}

// Clause-22 PHYs have one identifier, split over two registers with the upper half in MII_PHYSID1.
// Clause-45 PHYs fill c45_ids instead and leave *phy_id at 0.
int get_phy_id(mii_bus *bus, int addr, u32 *phy_id, bool is_c45, phy_c45_device_ids *c45_ids) {
  if (is_c45)
    return get_phy_c45_ids(bus, addr, phy_id, c45_ids);
  int phy_reg = mdiobus_read(bus, addr, MII_PHYSID1);
  if (phy_reg < 0)
    return -EIO;
  *phy_id = static_cast<u32>(phy_reg & 0xffff) << 16;
  phy_reg = mdiobus_read(bus, addr, MII_PHYSID2);
  if (phy_reg < 0)
    return -EIO;
  *phy_id |= static_cast<u32>(phy_reg & 0xffff);
  return 0;
}

}  // namespace

// Probes one bus address and creates a device if something answers. The result is a device or an
// error pointer, never null. A clause-45 PHY passes the all-ones check below because its phy_id is
// 0; its own check is in get_phy_c45_ids.
phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45) {
  phy_c45_device_ids c45_ids = {};
  u32 phy_id = 0;
  int r = get_phy_id(bus, addr, &phy_id, is_c45, &c45_ids);
  if (r)
    return ERR_PTR<phy_device>(r);
  // Nothing at this address: the pulled-up lines read all ones.
  if ((phy_id & 0x1fffffff) == 0x1fffffff)
    return ERR_PTR<phy_device>(-ENODEV);
  return phy_device_create(bus, addr, phy_id, is_c45, &c45_ids);
}

// Fixups run before device_add, because adding the device may bind a driver at once, and it should
// find the PHY already corrected. On failure the bus registration is undone, but the caller keeps
// its reference and must still free the PHY.
int phy_device_register(phy_device *phydev) {
  int err = mdiobus_register_device(&phydev->mdio);
  if (err)
    return err;
  err = phy_scan_fixups(phydev);
  if (err) {
    pr_err("libphy: PHY %d failed to initialize\n", phydev->mdio.addr);
    (void)mdiobus_unregister_device(&phydev->mdio);
    return err;
  }
  // Set before device_add so that the attributes appear together with the device.
  phydev->mdio.dev.groups = phy_dev_groups;
  err = device_add(&phydev->mdio.dev);
  if (err) {
    pr_err("libphy: PHY %d failed to add\n", phydev->mdio.addr);
    (void)mdiobus_unregister_device(&phydev->mdio);
    return err;
  }
  return 0;
}

// Takes the PHY out of the driver core and off the bus but doesn't free it; phy_device_free drops
// the reference.
void phy_device_remove(phy_device *phydev) {
  device_del(&phydev->mdio.dev);
  (void)mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(phy_device *phydev) { put_device(&phydev->mdio.dev); }

// Searches upwards, so the PHY with the lowest address wins. The result may be null, and no
// reference is taken here.
phy_device *phy_find_first(mii_bus *bus) {
  for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
    phy_device *phydev = mdiobus_get_phy(bus, addr);
    if (phydev)
      return phydev;
  }
  return nullptr;
}

// ---- Drivers ---------------------------------------------------------------

int phy_driver_register(phy_driver *drv, module *owner) {
  drv->mdiodrv.flags |= MDIO_DEVICE_IS_PHY;
  drv->mdiodrv.driver.name = drv->name;
  drv->mdiodrv.driver.bus = &mdio_bus_type;
  drv->mdiodrv.driver.probe = phy_probe;
  drv->mdiodrv.driver.remove = phy_remove;
  drv->mdiodrv.driver.owner = owner;
  int retval = driver_register(&drv->mdiodrv.driver);
  if (retval)
    pr_err("libphy: %s: Error %d in registering driver\n", drv->name, retval);
  return retval;
}

int phy_drivers_register(phy_driver *drv, int n, module *owner) {
  for (int i = 0; i < n; i++) {
    int ret = phy_driver_register(drv + i, owner);
    if (ret) {
      // Unregisters what succeeded, newest first: a failure at index 2 undoes 1 and then 0, and
      // the failing driver itself is skipped.
      while (i-- > 0)
        phy_driver_unregister(drv + i);
      return ret;
    }
  }
  return 0;
}

void phy_driver_unregister(phy_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

void phy_drivers_unregister(phy_driver *drv, int n) {
  for (int i = 0; i < n; i++)
    phy_driver_unregister(drv + i);
}

// ---- Attaching to a network device -----------------------------------------

int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, phy_interface_t interface) {
  module *ndev_owner = dev->dev.parent && dev->dev.parent->driver ? dev->dev.parent->driver->owner : nullptr;
  mii_bus *bus = phydev->mdio.bus;
  device *d = &phydev->mdio.dev;

  // If the MAC driver's module also owns the bus, no reference is taken: the module would pin
  // itself and could never be unloaded. phy_detach repeats the same comparison to stay balanced.
  if (ndev_owner != bus->owner && !try_module_get(bus->owner)) {
    dev_err(d, "failed to get the bus module\n");
    return -EIO;
  }
  get_device(d);

  bool bound_generic = false;
  // No chip driver has bound, so a generic one is bound by hand, chosen by the clause the PHY
  // speaks. d->driver is set first because phy_probe finds its driver through it.
  if (!d->driver) {
    phy_driver *generic = phydev->is_c45 ? &genphy_10g_driver : &genphy_driver;
    d->driver = &generic->mdiodrv.driver;
    int err = phy_probe(d);
    if (err >= 0)
      err = device_bind_driver(d);
    if (err) {
      d->driver = nullptr;
      phydev->drv = nullptr;
      put_device(d);
      if (ndev_owner != bus->owner)
        module_put(bus->owner);
      return err;
    }
    bound_generic = true;
  }
  if (!try_module_get(d->driver->owner)) {
    dev_err(d, "failed to get the device driver module\n");
    if (bound_generic)
      device_release_driver(d);
    put_device(d);
    if (ndev_owner != bus->owner)
      module_put(bus->owner);
    return -EIO;
  }

  // Tested after the driver step, so this path has all three references to return, and also the
  // generic driver if this call bound it.
  if (phydev->attached_dev) {
    dev_err(&dev->dev, "PHY already attached\n");
    module_put(d->driver->owner);
    // A generic driver bound just now goes again; the first attachment keeps
    // the driver it had.
    if (bound_generic)
      device_release_driver(d);
    put_device(d);
    if (ndev_owner != bus->owner)
      module_put(bus->owner);
    return -EBUSY;
  }

  phydev->phy_link_change = phy_link_change;
  phydev->attached_dev = dev;
  dev->phydev = phydev;

  phydev->sysfs_links = false;
  int err = sysfs_create_link(&phydev->mdio.dev.kobj, &dev->dev.kobj, "attached_dev");
  if (!err) {
    err = sysfs_create_link_nowarn(&dev->dev.kobj, &phydev->mdio.dev.kobj, "phydev");
    if (err)
      dev_err(&dev->dev, "could not add device link to %s err %d\n", kobject_name(&phydev->mdio.dev.kobj), err);
    else
      phydev->sysfs_links = true;
  }

  phydev->dev_flags = flags;
  phydev->interface = interface;
  // From PHY_READY a later phy_start goes to PHY_UP and begins negotiation.
  phydev->state = PHY_READY;

  // The carrier stays off until the state machine has seen a link.
  netif_carrier_off(phydev->attached_dev);

  err = phy_init_hw(phydev);
  // By now the attachment is complete as far as phy_detach is concerned, so it can undo the
  // references, the pointers and a generic driver in one go.
  if (err) {
    phy_detach(phydev);
    return err;
  }
  (void)phy_resume(phydev);
  return 0;
}

// Attaches by name. The lookup returns the device with a reference held, which is dropped after
// phy_attach_direct has taken its own. The PHY's existing dev_flags are passed on unchanged.
phy_device *phy_attach(net_device *dev, const char *bus_id, phy_interface_t interface) {
  if (!dev)
    return ERR_PTR<phy_device>(-EINVAL);
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return ERR_PTR<phy_device>(-ENODEV);
  }
  phy_device *phydev = to_phy_device(d);
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  put_device(d);
  return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), phy_interface_t interface) {
  if (!dev)
    return -EINVAL;
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  if (rc)
    return rc;
  // Set before the machine starts, so that the first pass already finds the handler.
  phydev->adjust_link = handler;
  phy_start_machine(phydev);
  // Only positive values are real interrupt numbers. A failed request inside phy_start_interrupts
  // switches the PHY to polling, which the queued first pass picks up.
  if (phydev->irq > 0)
    (void)phy_start_interrupts(phydev);
  return 0;
}

phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), phy_interface_t interface) {
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return ERR_PTR<phy_device>(-ENODEV);
  }
  phy_device *phydev = to_phy_device(d);
  int rc = phy_connect_direct(dev, phydev, handler, interface);
  put_device(d);
  return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

// Undoes phy_attach_direct. The state machine must be stopped before, because a pass reporting the
// link would use attached_dev, which is cleared here. The bus and the owner are read into locals
// first: put_device may free the PHY, and the bus module is released after that.
void phy_detach(phy_device *phydev) {
  net_device *dev = phydev->attached_dev;
  mii_bus *bus = phydev->mdio.bus;
  device *d = &phydev->mdio.dev;
  module *ndev_owner = dev && dev->dev.parent && dev->dev.parent->driver ? dev->dev.parent->driver->owner : nullptr;

  if (phydev->drv && phydev->drv->detach)
    phydev->drv->detach(phydev);

  if (phydev->sysfs_links) {
    sysfs_remove_link(&dev->dev.kobj, "phydev");
    sysfs_remove_link(&phydev->mdio.dev.kobj, "attached_dev");
  }
  if (dev)
    dev->phydev = nullptr;
  phydev->attached_dev = nullptr;
  (void)phy_suspend(phydev);

  if (d->driver)
    module_put(d->driver->owner);
  // A generic driver goes, so that a chip driver loaded later may bind.
  if (phydev->drv && is_generic_driver(phydev->drv))
    device_release_driver(d);

  // Dropped only after the driver is released, since this may be the last reference and phydev
  // mustn't be touched afterwards.
  put_device(d);
  if (ndev_owner != bus->owner)
    module_put(bus->owner);
}

// The order matters: the interrupt goes first, because its handler triggers the machine; then the
// machine stops, which is the last caller of adjust_link; only then are the handler and the
// attachment removed.
void phy_disconnect(phy_device *phydev) {
  if (phydev->irq > 0)
    (void)phy_stop_interrupts(phydev);
  phy_stop_machine(phydev);
  phydev->adjust_link = nullptr;
  phy_detach(phydev);
}

// Resets the chip, applies the board fixups and then lets the driver configure it. Fixups come
// after the reset because it would wipe out what they write. A PHY without a driver or without
// config_init is left alone and counts as initialized, so its fixups don't run here.
int phy_init_hw(phy_device *phydev) {
  if (!phydev->drv || !phydev->drv->config_init)
    return 0;
  int ret = phydev->drv->soft_reset ? phydev->drv->soft_reset(phydev) : genphy_soft_reset(phydev);
  if (ret < 0)
    return ret;
  ret = phy_scan_fixups(phydev);
  if (ret < 0)
    return ret;
  return phydev->drv->config_init(phydev);
}

// Powers the PHY down unless Wake-on-LAN is active, since a sleeping PHY couldn't see the wake-up
// packet; -EBUSY reports that case. The caller must not hold phydev->lock, which genphy_suspend
// takes. The suspended flag is set only after success.
int phy_suspend(phy_device *phydev) {
  phy_driver *phydrv = phydev->drv;
  ethtool_wolinfo wol = {.cmd = ETHTOOL_GWOL};
  (void)phy_ethtool_get_wol(phydev, &wol);
  if (wol.wolopts)
    return -EBUSY;
  int ret = 0;
  if (phydrv && phydrv->suspend)
    ret = phydrv->suspend(phydev);
  if (ret)
    return ret;
  phydev->suspended = true;
  return ret;
}

// For callers that already hold phydev->lock, such as phy_start; phy_resume is the variant that
// takes it. Driver resume functions therefore run under the lock and must not take it again.
int __phy_resume(phy_device *phydev) {
  WARN_ON(!mutex_is_locked(&phydev->lock));
  int ret = 0;
  if (phydev->drv && phydev->drv->resume)
    ret = phydev->drv->resume(phydev);
  if (ret)
    return ret;
  phydev->suspended = false;
  return ret;
}

int phy_resume(phy_device *phydev) {
  mutex_guard guard(&phydev->lock);
  return __phy_resume(phydev);
}

// Switching on twice gives -EBUSY and switching off when it isn't on gives -EINVAL. The flag
// follows only a successful driver call, so it keeps matching the hardware after a failure.
int phy_loopback(phy_device *phydev, bool enable) {
  mutex_guard guard(&phydev->lock);
  if (enable && phydev->loopback_enabled)
    return -EBUSY;
  if (!enable && !phydev->loopback_enabled)
    return -EINVAL;
  if (!phydev->drv || !phydev->drv->set_loopback)
    return -EOPNOTSUPP;
  int ret = phydev->drv->set_loopback(phydev, enable);
  if (!ret)
    phydev->loopback_enabled = enable;
  return ret;
}

// Removes the modes above the limit: SPEED_10 falls through and so loses both the 100 and the 1000
// Mb/s modes, while SPEED_1000 removes nothing. Advertising is reset to the full remaining set,
// dropping earlier choices. No registers are written, so it takes effect at the next negotiation
// setup.
int phy_set_max_speed(phy_device *phydev, u32 max_speed) {
  u32 features = phydev->supported;
  switch (max_speed) {
    case SPEED_10:
      features &= ~PHY_100BT_FEATURES;
      [[fallthrough]];
    case SPEED_100:
      features &= ~PHY_1000BT_FEATURES;
      break;
    case SPEED_1000:
      break;
    default:
      return -ENOTSUPP;
  }
  phydev->supported = features;
  phydev->advertising = features;
  return 0;
}

// Prints the driver, the bus address and the interrupt, followed by the caller's text, cut to 127
// characters. fmt may be null, which leaves that part out, as phy_attached_info does.
void phy_attached_print(phy_device *phydev, const char *fmt, ...) {
  const char *drv_name = phydev->drv ? phydev->drv->name : "unbound";
  char irq_num[8];
  const char *irq_str = irq_num;
  if (phydev->irq == PHY_POLL)
    irq_str = "POLL";
  else if (phydev->irq == PHY_IGNORE_INTERRUPT)
    irq_str = "IGNORE";
  else
    snprintf(irq_num, sizeof(irq_num), "%d", phydev->irq);

  char extra[128] = "";
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(extra, sizeof(extra), fmt, ap);
    va_end(ap);
  }
  _dev_info(&phydev->mdio.dev, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)%s\n", drv_name,
            phydev_name(phydev), irq_str, extra);
}

void phy_attached_info(phy_device *phydev) { phy_attached_print(phydev, nullptr); }

// ---- Generic clause-22 operations ------------------------------------------

int genphy_config_init(phy_device *phydev) {
  u32 features = SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC | SUPPORTED_Pause |
                 SUPPORTED_Asym_Pause;
  int val = phy_read(phydev, MII_BMSR);
  if (val < 0)
    return val;
  if (val & BMSR_ANEGCAPABLE)
    features |= SUPPORTED_Autoneg;
  if (val & BMSR_100FULL)
    features |= SUPPORTED_100baseT_Full;
  if (val & BMSR_100HALF)
    features |= SUPPORTED_100baseT_Half;
  if (val & BMSR_10FULL)
    features |= SUPPORTED_10baseT_Full;
  if (val & BMSR_10HALF)
    features |= SUPPORTED_10baseT_Half;
  if (val & BMSR_ESTATEN) {
    val = phy_read(phydev, MII_ESTATUS);
    if (val < 0)
      return val;
    if (val & ESTATUS_1000_TFULL)
      features |= SUPPORTED_1000baseT_Full;
    if (val & ESTATUS_1000_THALF)
      features |= SUPPORTED_1000baseT_Half;
  }
  phydev->supported &= features;
  phydev->advertising &= features;
  return 0;
}

// Writes the forced speed and duplex. Only loopback, isolate and power-down are carried over from
// the old value, which also switches negotiation off. 100 Mb/s full duplex gives 0x2100; 10 Mb/s
// has neither speed bit set. Pause is cleared because it is agreed only by negotiation.
int genphy_setup_forced(phy_device *phydev) {
  phydev->pause = 0;
  phydev->asym_pause = 0;
  int oldbmcr = phy_read(phydev, MII_BMCR);
  if (oldbmcr < 0)
    return oldbmcr;
  int ctl = oldbmcr & (BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_PDOWN);
  if (phydev->speed == SPEED_1000)
    ctl |= BMCR_SPEED1000;
  else if (phydev->speed == SPEED_100)
    ctl |= BMCR_SPEED100;
  if (phydev->duplex == DUPLEX_FULL)
    ctl |= BMCR_FULLDPLX;
  return phy_write(phydev, MII_BMCR, static_cast<u16>(ctl));
}

// Also clears isolate, as an isolated PHY is cut off from the MAC and a negotiated link would be
// of no use.
int genphy_restart_aneg(phy_device *phydev) {
  int ctl = phy_read(phydev, MII_BMCR);
  if (ctl < 0)
    return ctl;
  ctl |= BMCR_ANENABLE | BMCR_ANRESTART;
  ctl &= ~BMCR_ISOLATE;
  return phy_write(phydev, MII_BMCR, static_cast<u16>(ctl));
}

// Applies phydev's settings, forced or negotiated. Negotiation restarts only if an advertisement
// changed or it isn't running properly, so calling this with the same settings doesn't drop a
// working link.
int genphy_config_aneg(phy_device *phydev) {
  int err = genphy_config_eee_advert(phydev);
  if (err < 0)
    return err;
  // Here err is 0 or 1, and 1 means the EEE advertisement changed. That alone calls for a restart,
  // even if the ordinary modes stay the same.
  int changed = err;

  if (phydev->autoneg != AUTONEG_ENABLE)
    return genphy_setup_forced(phydev);

  err = genphy_config_advert(phydev);
  if (err < 0)
    return err;
  changed |= err;

  if (!changed) {
    // The advertisement stands; negotiation is due anyway when it is off or
    // the PHY isolated.
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl < 0)
      return ctl;
    if (!(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE))
      changed = 1;
  }
  if (changed > 0)
    return genphy_restart_aneg(phydev);
  return 0;
}

// Returns the masked status bit itself, so a finished negotiation yields 0x20 and not 1. Callers
// must test for a positive value.
int genphy_aneg_done(phy_device *phydev) {
  int retval = phy_read(phydev, MII_BMSR);
  return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE);
}

int genphy_update_link(phy_device *phydev) {
  if (phydev->drv && phydev->drv->update_link)
    return phydev->drv->update_link(phydev);
  // The first read only clears a latched link-down.
  int status = phy_read(phydev, MII_BMSR);
  if (status < 0)
    return status;
  status = phy_read(phydev, MII_BMSR);
  if (status < 0)
    return status;
  phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
  return 0;
}

// Refreshes the link, the partner's modes, speed, duplex and pause. With negotiation on, speed and
// duplex are worked out from what both sides advertise; a forced PHY reports what its control
// register says.
int genphy_read_status(phy_device *phydev) {
  int err = genphy_update_link(phydev);
  if (err)
    return err;

  phydev->lp_advertising = 0;
  if (phydev->autoneg == AUTONEG_ENABLE) {
    int common_adv_gb = 0;
    if (phydev->supported & SUPPORTED_1000) {
      int lpagb = phy_read(phydev, MII_STAT1000);
      if (lpagb < 0)
        return lpagb;
      int adv = phy_read(phydev, MII_CTRL1000);
      if (adv < 0)
        return adv;
      if (lpagb & LPA_1000HALF)
        phydev->lp_advertising |= SUPPORTED_1000baseT_Half;
      if (lpagb & LPA_1000FULL)
        phydev->lp_advertising |= SUPPORTED_1000baseT_Full;
      // The partner's gigabit bits sit two places above ours: our full duplex bit 0x0200 shifted
      // left by 2 is 0x0800, the partner's full duplex bit. The AND then leaves the modes both
      // offer.
      common_adv_gb = lpagb & (adv << 2);
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0)
      return lpa;
    phydev->lp_advertising |= lpa_to_modes(lpa);
    int adv = phy_read(phydev, MII_ADVERTISE);
    if (adv < 0)
      return adv;
    int common_adv = lpa & adv;

    // Starts with the lowest mode and raises it to the best common one, checking 1000, 100 and
    // then 10 Mb/s. If both offer 100 Mb/s full and half duplex, the result is 100 full. With
    // nothing in common 10 Mb/s half duplex remains.
    phydev->speed = SPEED_10;
    phydev->duplex = DUPLEX_HALF;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (common_adv_gb & (LPA_1000FULL | LPA_1000HALF)) {
      phydev->speed = SPEED_1000;
      if (common_adv_gb & LPA_1000FULL)
        phydev->duplex = DUPLEX_FULL;
    } else if (common_adv & (ADVERTISE_100FULL | ADVERTISE_100HALF)) {
      phydev->speed = SPEED_100;
      if (common_adv & ADVERTISE_100FULL)
        phydev->duplex = DUPLEX_FULL;
    } else if (common_adv & ADVERTISE_10FULL) {
      phydev->duplex = DUPLEX_FULL;
    }
    // Pause frames exist only on full duplex links, so both flags stay 0 for half duplex. They
    // show what the partner advertises, not the agreed result.
    if (phydev->duplex == DUPLEX_FULL) {
      phydev->pause = (lpa & ADVERTISE_PAUSE_CAP) ? 1 : 0;
      phydev->asym_pause = (lpa & ADVERTISE_PAUSE_ASYM) ? 1 : 0;
    }
  } else {
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0)
      return bmcr;
    phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    if (bmcr & BMCR_SPEED1000)
      phydev->speed = SPEED_1000;
    else if (bmcr & BMCR_SPEED100)
      phydev->speed = SPEED_100;
    else
      phydev->speed = SPEED_10;
    phydev->pause = 0;
    phydev->asym_pause = 0;
  }
  return 0;
}

// Writes the reset bit alone, dropping all other control bits, and waits until the chip clears it.
// Returns -ETIMEDOUT if it doesn't.
int genphy_soft_reset(phy_device *phydev) {
  int ret = phy_write(phydev, MII_BMCR, BMCR_RESET);
  if (ret < 0)
    return ret;
  return phy_poll_reset(phydev);
}

// Takes the place of a reset where none is wanted: phy_init_hw would otherwise fall back to
// genphy_soft_reset.
int genphy_no_soft_reset(phy_device *) { return 0; }

// Power down and up. A failed read skips the write and is reported, so the
// caller never believes a PHY asleep that the bus could not reach.
int genphy_suspend(phy_device *phydev) {
  // The lock covers the read and the write together, so that no other change to the control
  // register made under it gets lost. This is why phy_suspend must be called without it.
  mutex_guard guard(&phydev->lock);
  int value = phy_read(phydev, MII_BMCR);
  if (value < 0)
    return value;
  return phy_write(phydev, MII_BMCR, static_cast<u16>(value | BMCR_PDOWN));
}

// Takes no lock, unlike genphy_suspend, because it is reached through __phy_resume, which requires
// the caller to hold it.
int genphy_resume(phy_device *phydev) {
  int value = phy_read(phydev, MII_BMCR);
  if (value < 0)
    return value;
  return phy_write(phydev, MII_BMCR, static_cast<u16>(value & ~BMCR_PDOWN));
}

// Changes only the loopback bit. phy_loopback calls it with phydev->lock held and keeps track of
// the on or off state.
int genphy_loopback(phy_device *phydev, bool enable) {
  int value = phy_read(phydev, MII_BMCR);
  if (value < 0)
    return value;
  value = enable ? (value | BMCR_LOOPBACK) : (value & ~BMCR_LOOPBACK);
  return phy_write(phydev, MII_BMCR, static_cast<u16>(value));
}

// Callbacks for drivers whose chips have no MMD registers. The error makes the EEE functions that
// read them treat the feature as unavailable.
int genphy_read_mmd_unsupported(phy_device *, int, u16) { return -EOPNOTSUPP; }
int genphy_write_mmd_unsupported(phy_device *, int, u16, u16) { return -EOPNOTSUPP; }

// ---- The generic drivers and start-up --------------------------------------

namespace {

// The identifier and mask of all ones match no ordinary PHY on the bus, so in practice this driver
// is bound by phy_attach_direct. With features at 0, phy_probe leaves only the pause bits in
// supported.
phy_driver genphy_10g_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic 10G PHY",
    .phy_id_mask = 0xffffffff,
    .features = 0,
    .soft_reset = gen10g_soft_reset,
    .config_init = gen10g_config_init,
    .suspend = gen10g_suspend,
    .resume = gen10g_resume,
    .config_aneg = gen10g_config_aneg,
    .read_status = gen10g_read_status,
};

// The feature list is an upper limit: phy_probe copies it, and genphy_config_init cuts it down to
// what the status registers report. Initialization performs no reset, which leaves settings made
// before the attach in place.
phy_driver genphy_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffff,
    .features = PHY_GBIT_FEATURES | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC,
    .soft_reset = genphy_no_soft_reset,
    .config_init = genphy_config_init,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .config_aneg = genphy_config_aneg,
    .aneg_done = genphy_aneg_done,
    .read_status = genphy_read_status,
    .set_loopback = genphy_loopback,
};

}  // namespace

// The bus type must exist before drivers can register on it. On failure the labels undo the
// finished steps in reverse order, so a caller finds either everything registered or nothing.
int phy_init() {
  int rc = mdio_bus_init();
  if (rc)
    return rc;
  rc = phy_driver_register(&genphy_10g_driver, nullptr);
  if (rc)
    goto err_10g;
  rc = phy_driver_register(&genphy_driver, nullptr);
  if (rc)
    goto err_generic;
  return 0;

err_generic:
  phy_driver_unregister(&genphy_10g_driver);
err_10g:
  mdio_bus_exit();
  return rc;
}

namespace {
// Before the rest of the network core at the same level.
[[maybe_unused]] int __init phy_init_call() { return phy_init(); }
}  // namespace
#if defined(ZAVIK_TARGET)
__define_initcall_ordered(phy_init_call, 4, "100");
#endif

}  // namespace zavik
