// MDIO buses: allocation and registration with the optional reset line and
// the scan of addresses 0-31, the serialised register accessors, generic
// (non-PHY) devices, board-supplied device descriptions, and the "mdio_bus"
// bus type and class.
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/phy.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Board information: copies in registration order, never pruned.
struct mdio_board_entry {
  list_head list;
  mdio_board_info board_info;
};
LIST_HEAD(mdio_board_list);
DEFINE_MUTEX(mdio_board_lock);

void mdiobus_release(device *d) {
  mii_bus *bus = to_mii_bus(d);
  BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
  kfree(bus);
}

class_ mdio_bus_class = {
    .name = "mdio_bus",
    .dev_release = mdiobus_release,
};

int mdio_bus_match(device *dev, device_driver *drv) {
  mdio_device *mdio = to_mdio_device(dev);
  return mdio->bus_match ? mdio->bus_match(dev, drv) : 0;
}

int mdio_uevent(device *, kobj_uevent_env *) { return 0; }

void mdio_device_release(device *dev) { kfree(to_mdio_device(dev)); }

int mdio_probe(device *dev) {
  mdio_device *mdiodev = to_mdio_device(dev);
  mdio_driver *drv = container_of(to_mdio_common_driver(dev->driver), mdio_driver, mdiodrv);
  return drv->probe ? drv->probe(mdiodev) : 0;
}

int mdio_remove(device *dev) {
  mdio_device *mdiodev = to_mdio_device(dev);
  mdio_driver *drv = container_of(to_mdio_common_driver(dev->driver), mdio_driver, mdiodrv);
  if (drv->remove)
    drv->remove(mdiodev);
  return 0;
}

int mdiobus_create_device(mii_bus *bus, mdio_board_info *bi) {
  mdio_device *mdiodev = mdio_device_create(bus, bi->mdio_addr);
  if (IS_ERR(mdiodev))
    return -ENODEV;
  (void)strscpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
  mdiodev->bus_match = mdio_device_bus_match;
  mdiodev->dev.platform_data = const_cast<void *>(bi->platform_data);
  int ret = mdio_device_register(mdiodev);
  if (ret)
    mdio_device_free(mdiodev);
  return ret;
}

// Removes every device in the slots, highest address first.
void mdiobus_remove_all(mii_bus *bus) {
  for (int i = PHY_MAX_ADDR - 1; i >= 0; i--) {
    mdio_device *mdiodev = bus->mdio_map[i];
    if (!mdiodev)
      continue;
    mdiodev->device_remove(mdiodev);
    mdiodev->device_free(mdiodev);
  }
}

void devm_mdiobus_release(device *, void *res) { mdiobus_free(*static_cast<mii_bus **>(res)); }
int devm_mdiobus_match(device *, void *res, void *data) { return *static_cast<mii_bus **>(res) == data; }

}  // namespace

bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .match = mdio_bus_match,
    .uevent = mdio_uevent,
};

// ---- Allocation and registration ------------------------------------------

mii_bus *mdiobus_alloc_size(size_t size) {
  constexpr size_t aligned = (sizeof(mii_bus) + 7) & ~size_t(7);
  size_t alloc_size = aligned + size;
  if (alloc_size < size)
    return nullptr;
  auto *bus = static_cast<mii_bus *>(kzalloc(alloc_size, GFP_KERNEL));
  if (!bus)
    return nullptr;
  bus->state = MDIOBUS_ALLOCATED;
  if (size)
    bus->priv = reinterpret_cast<char *>(bus) + aligned;
  for (int &irq : bus->irq)
    irq = PHY_POLL;
  return bus;
}

mii_bus *devm_mdiobus_alloc_size(device *dev, size_t size) {
  auto **ptr = static_cast<mii_bus **>(devres_alloc(devm_mdiobus_release, sizeof(mii_bus *), GFP_KERNEL));
  if (!ptr)
    return nullptr;
  mii_bus *bus = mdiobus_alloc_size(size);
  if (!bus) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = bus;
  devres_add(dev, ptr);
  return bus;
}

void devm_mdiobus_free(device *dev, mii_bus *bus) {
  int rc = devres_release(dev, devm_mdiobus_release, devm_mdiobus_match, bus);
  WARN_ON(rc);
}

int __mdiobus_register(mii_bus *bus, module *owner) {
  if (!bus || !bus->name || !bus->read || !bus->write)
    return -EINVAL;
  BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);

  bus->owner = owner;
  bus->dev.parent = bus->parent;
  bus->dev.cls = &mdio_bus_class;
  bus->dev.groups = nullptr;
  dev_set_name(&bus->dev, "%s", bus->id);

  int err = device_register(&bus->dev);
  if (err) {
    pr_err("libphy: mii_bus %s failed to register\n", bus->id);
    return -EINVAL;
  }

  mutex_init(&bus->mdio_lock);

  gpio_desc *gpiod = devm_gpiod_get_optional(&bus->dev, "reset", GPIOD_OUT_LOW);
  if (IS_ERR(gpiod)) {
    err = PTR_ERR<int>(gpiod);
    dev_err(&bus->dev, "mii_bus %s couldn't get reset GPIO\n", bus->id);
    device_del(&bus->dev);
    return err;
  }
  if (gpiod) {
    bus->reset_gpiod = gpiod;
    gpiod_set_value_cansleep(gpiod, 1);
    udelay(bus->reset_delay_us);
    gpiod_set_value_cansleep(gpiod, 0);
  }

  if (bus->reset)
    (void)bus->reset(bus);

  for (int i = 0; i < PHY_MAX_ADDR; i++) {
    if (bus->phy_mask & (1u << i))
      continue;
    phy_device *phydev = mdiobus_scan(bus, i);
    if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV) {
      err = PTR_ERR<int>(phydev);
      mdiobus_remove_all(bus);
      if (bus->reset_gpiod)
        gpiod_set_value_cansleep(bus->reset_gpiod, 1);
      device_del(&bus->dev);
      return err;
    }
  }

  mdiobus_setup_mdiodev_from_board_info(bus, mdiobus_create_device);

  bus->state = MDIOBUS_REGISTERED;
  pr_info("libphy: %s: probed\n", bus->name);
  return 0;
}

void mdiobus_unregister(mii_bus *bus) {
  BUG_ON(bus->state != MDIOBUS_REGISTERED);
  bus->state = MDIOBUS_UNREGISTERED;
  for (int i = 0; i < PHY_MAX_ADDR; i++) {
    mdio_device *mdiodev = bus->mdio_map[i];
    if (!mdiodev)
      continue;
    mdiodev->device_remove(mdiodev);
    mdiodev->device_free(mdiodev);
  }
  if (bus->reset_gpiod)
    gpiod_set_value_cansleep(bus->reset_gpiod, 1);
  device_del(&bus->dev);
}

void mdiobus_free(mii_bus *bus) {
  if (bus->state == MDIOBUS_ALLOCATED) {
    // A bus whose registration failed has had its node set up: its last
    // reference frees the name with the record.
    if (bus->dev.kobj.state_initialized)
      put_device(&bus->dev);
    else
      kfree(bus);
    return;
  }
  BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
  bus->state = MDIOBUS_RELEASED;
  put_device(&bus->dev);
}

phy_device *mdiobus_scan(mii_bus *bus, int addr) {
  phy_device *phydev = get_phy_device(bus, addr, false);
  if (IS_ERR(phydev))
    return phydev;

  {
    mutex_guard guard(&mdio_board_lock);
    mdio_board_entry *be;
    list_for_each_entry(be, &mdio_board_list, list) {
      if (strcmp(be->board_info.bus_id, bus->id) == 0 && be->board_info.mdio_addr == addr)
        phydev->mdio.dev.platform_data = const_cast<void *>(be->board_info.platform_data);
    }
  }

  if (phy_device_register(phydev)) {
    phy_device_free(phydev);
    return ERR_PTR<phy_device>(-ENODEV);
  }
  return phydev;
}

// ---- Register access -------------------------------------------------------

int mdiobus_read(mii_bus *bus, int addr, u32 regnum) {
  BUG_ON(in_interrupt());
  mutex_lock(&bus->mdio_lock);
  int ret = bus->read(bus, addr, static_cast<int>(regnum));
  mutex_unlock(&bus->mdio_lock);
  return ret;
}

int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val) {
  BUG_ON(in_interrupt());
  mutex_lock(&bus->mdio_lock);
  int ret = bus->write(bus, addr, static_cast<int>(regnum), val);
  mutex_unlock(&bus->mdio_lock);
  return ret;
}

int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val) { return mdiobus_write(bus, addr, regnum, val); }

// ---- Devices on the bus ----------------------------------------------------

phy_device *mdiobus_get_phy(mii_bus *bus, int addr) {
  mdio_device *mdiodev = bus->mdio_map[addr];
  if (!mdiodev || !(mdiodev->flags & MDIO_DEVICE_FLAG_PHY))
    return nullptr;
  return container_of(mdiodev, phy_device, mdio);
}

bool mdiobus_is_registered_device(mii_bus *bus, int addr) { return bus->mdio_map[addr] != nullptr; }

int mdiobus_register_device(mdio_device *mdiodev) {
  if (mdiodev->bus->mdio_map[mdiodev->addr])
    return -EBUSY;
  mdiodev->bus->mdio_map[mdiodev->addr] = mdiodev;
  return 0;
}

int mdiobus_unregister_device(mdio_device *mdiodev) {
  if (mdiodev->bus->mdio_map[mdiodev->addr] != mdiodev)
    return -EINVAL;
  mdiodev->bus->mdio_map[mdiodev->addr] = nullptr;
  return 0;
}

mdio_device *mdio_device_create(mii_bus *bus, int addr) {
  auto *mdiodev = static_cast<mdio_device *>(kzalloc(sizeof(mdio_device), GFP_KERNEL));
  if (!mdiodev)
    return ERR_PTR<mdio_device>(-ENOMEM);
  mdiodev->dev.release = mdio_device_release;
  mdiodev->dev.parent = &bus->dev;
  mdiodev->dev.bus = &mdio_bus_type;
  mdiodev->device_free = mdio_device_free;
  mdiodev->device_remove = mdio_device_remove;
  mdiodev->bus = bus;
  mdiodev->addr = addr;
  dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
  device_initialize(&mdiodev->dev);
  return mdiodev;
}

int mdio_device_register(mdio_device *mdiodev) {
  int err = mdiobus_register_device(mdiodev);
  if (err)
    return err;
  err = device_add(&mdiodev->dev);
  if (err) {
    pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
    (void)mdiobus_unregister_device(mdiodev);
    return err;
  }
  return 0;
}

void mdio_device_remove(mdio_device *mdiodev) {
  device_del(&mdiodev->dev);
  (void)mdiobus_unregister_device(mdiodev);
}

void mdio_device_free(mdio_device *mdiodev) { put_device(&mdiodev->dev); }

int mdio_device_bus_match(device *dev, device_driver *drv) {
  mdio_device *mdiodev = to_mdio_device(dev);
  if (to_mdio_common_driver(drv)->flags & MDIO_DEVICE_IS_PHY)
    return 0;
  return strcmp(mdiodev->modalias, drv->name) == 0;
}

int mdio_driver_register(mdio_driver *drv) {
  device_driver *d = &drv->mdiodrv.driver;
  d->bus = &mdio_bus_type;
  d->probe = mdio_probe;
  d->remove = mdio_remove;
  int ret = driver_register(d);
  if (ret)
    pr_err("libphy: %s: Error %d in registering driver\n", d->name, ret);
  return ret;
}

void mdio_driver_unregister(mdio_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

// ---- Board information -----------------------------------------------------

int mdiobus_register_board_info(const mdio_board_info *info, unsigned n) {
  size_t bytes;
  if (__builtin_mul_overflow(size_t(n), sizeof(mdio_board_entry), &bytes))
    return -ENOMEM;
  auto *be = static_cast<mdio_board_entry *>(kzalloc(bytes, GFP_KERNEL));
  if (!be)
    return -ENOMEM;
  for (unsigned i = 0; i < n; i++, be++) {
    be->board_info = info[i];
    mutex_guard guard(&mdio_board_lock);
    list_add_tail(&be->list, &mdio_board_list);
  }
  return 0;
}

void mdiobus_setup_mdiodev_from_board_info(mii_bus *bus, int (*cb)(mii_bus *bus, mdio_board_info *bi)) {
  mutex_guard guard(&mdio_board_lock);
  mdio_board_entry *be;
  list_for_each_entry(be, &mdio_board_list, list) {
    if (strcmp(be->board_info.bus_id, bus->id) != 0)
      continue;
    (void)cb(bus, &be->board_info);
  }
}

// ---- Start-up --------------------------------------------------------------

int mdio_bus_init() {
  int ret = class_register(&mdio_bus_class);
  if (ret)
    return ret;
  ret = bus_register(&mdio_bus_type);
  if (ret)
    class_unregister(&mdio_bus_class);
  return ret;
}

void mdio_bus_exit() {
  class_unregister(&mdio_bus_class);
  bus_unregister(&mdio_bus_type);
}

}  // namespace zavik
