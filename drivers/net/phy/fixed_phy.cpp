// The fixed-link bus "fixed-0": each PHY on it is a software register file
// that reports a configured link (or one a callback or a GPIO line keeps
// current), for MACs wired straight to a switch.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/phy_fixed.h>
#include <zavik/platform_device.h>
#include <zavik/seqlock.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Emulates an MDIO bus whose devices exist as list entries in memory. fixed_phy_register takes a
// free address, adds an entry and creates a PHY device for it; reads on the bus then find the
// entry by address and turn its status into register values. The list, the bus pointer and the
// address allocator are shared by the whole file. The bus must be registered before
// fixed_phy_register can succeed, and fixed_phy_del undoes what an entry holds.
struct fixed_mdio_bus {
  mii_bus *mii_bus_;
  list_head phys;
};

struct fixed_phy {
  int addr;
  phy_device *phydev;
  // Lets a bus read detect that fixed_phy_update_state changed the status meanwhile and copy it
  // again, so fields of two updates are not mixed.
  seqcount_t seqcount;
  fixed_phy_status status;
  // Optional callback run on bus reads, which may rewrite the status in place. It receives the
  // attached network device of phydev.
  int (*link_update)(net_device *, fixed_phy_status *);
  list_head node;
  int link_gpio;
};

platform_device *pdev;
fixed_mdio_bus platform_fmb = {nullptr, LIST_HEAD_INIT(platform_fmb.phys)};
DEFINE_IDA(phy_fixed_ida);

// With a valid GPIO the line decides the link and overrides the stored value; the double negation
// reduces it to 0 or 1. Without one the status is left alone.
void fixed_phy_update(fixed_phy *fp) {
  if (gpio_is_valid(fp->link_gpio))
    fp->status.link = !!gpio_get_value_cansleep(static_cast<unsigned>(fp->link_gpio));
}

fixed_phy *find_fixed_phy(int addr) {
  fixed_phy *fp;
  list_for_each_entry(fp, &platform_fmb.phys, node) {
    if (fp->addr == addr)
      return fp;
  }
  return nullptr;
}

int fixed_mdio_read(mii_bus *bus, int phy_addr, int reg_num) {
  auto *fmb = static_cast<fixed_mdio_bus *>(bus->priv);
  fixed_phy *fp;
  list_for_each_entry(fp, &fmb->phys, node) {
    if (fp->addr != phy_addr)
      continue;
    fixed_phy_status state;
    unsigned int s;
    // The callback and then the GPIO refresh the status before it is copied, so the GPIO wins over
    // the callback. Both run again if the copy has to be retried.
    do {
      s = read_seqcount_begin(&fp->seqcount);
      if (fp->link_update)
        (void)fp->link_update(fp->phydev->attached_dev, &fp->status);
      fixed_phy_update(fp);
      state = fp->status;
    } while (read_seqcount_retry(&fp->seqcount, s));
    return swphy_read_reg(reg_num, &state);
  }
  // All ones is what an MDIO bus reads when no device answers, so an unused address looks empty.
  return 0xffff;
}

int fixed_mdio_write(mii_bus *, int, int, u16) { return 0; }

// Frees what an entry owns: the GPIO, the memory and then the address. The entry leaves the list
// first so that lookups no longer reach it, and the address is released last so that it cannot be
// reused while the entry exists. An unknown address does nothing.
void fixed_phy_del(int phy_addr) {
  fixed_phy *fp, *tmp;
  list_for_each_entry_safe(fp, tmp, &platform_fmb.phys, node) {
    if (fp->addr != phy_addr)
      continue;
    list_del(&fp->node);
    if (gpio_is_valid(fp->link_gpio))
      gpio_free(static_cast<unsigned>(fp->link_gpio));
    kfree(fp);
    ida_simple_remove(&phy_fixed_ida, static_cast<unsigned>(phy_addr));
    return;
  }
}

}  // namespace

int fixed_phy_set_link_update(phy_device *phydev, int (*link_update)(net_device *, fixed_phy_status *)) {
  if (!phydev || !phydev->mdio.bus)
    return -EINVAL;
  fixed_phy *fp = find_fixed_phy(phydev->mdio.addr);
  if (!fp)
    return -ENOENT;
  fp->link_update = link_update;
  fp->phydev = phydev;
  return 0;
}

// The fields of changed act as flags and the values come from status, so a link going down is
// passed as changed->link 1 with status->link 0.
int fixed_phy_update_state(phy_device *phydev, const fixed_phy_status *status, const fixed_phy_status *changed) {
  if (!phydev || phydev->mdio.bus != platform_fmb.mii_bus_)
    return -EINVAL;
  fixed_phy *fp = find_fixed_phy(phydev->mdio.addr);
  if (!fp)
    return -ENOENT;
  write_seqcount_begin(&fp->seqcount);
  if (changed->link)
    fp->status.link = status->link;
  if (changed->speed)
    fp->status.speed = status->speed;
  if (changed->duplex)
    fp->status.duplex = status->duplex;
  if (changed->pause)
    fp->status.pause = status->pause;
  if (changed->asym_pause)
    fp->status.asym_pause = status->asym_pause;
  // Applied after the copied fields, so a link GPIO has the final say over status->link.
  fixed_phy_update(fp);
  write_seqcount_end(&fp->seqcount);
  return 0;
}

// Builds an entry and lists it once it is complete, since a listed entry can be read at once. The
// address is the caller's choice and is not taken from the allocator here.
int fixed_phy_add(unsigned int irq, int phy_addr, const fixed_phy_status *status, int link_gpio) {
  int ret = swphy_validate_state(status);
  if (ret < 0)
    return ret;
  auto *fp = static_cast<fixed_phy *>(kzalloc(sizeof(fixed_phy), GFP_KERNEL));
  if (!fp)
    return -ENOMEM;
  seqcount_init(&fp->seqcount);
  if (static_cast<int>(irq) != PHY_POLL && platform_fmb.mii_bus_)
    platform_fmb.mii_bus_->irq[phy_addr] = static_cast<int>(irq);
  fp->addr = phy_addr;
  fp->status = *status;
  fp->link_gpio = link_gpio;
  if (gpio_is_valid(fp->link_gpio)) {
    ret = gpio_request_one(static_cast<unsigned>(fp->link_gpio), GPIOF_IN, "fixed-link-gpio-link");
    if (ret) {
      kfree(fp);
      return ret;
    }
  }
  fixed_phy_update(fp);
  list_add_tail(&fp->node, &platform_fmb.phys);
  return 0;
}

// Returns an error pointer on failure, not null. Before the bus is registered that is
// -EPROBE_DEFER, which tells the caller to try again later.
phy_device *fixed_phy_register(unsigned int irq, const fixed_phy_status *status, int link_gpio, device_node *) {
  if (!platform_fmb.mii_bus_ || platform_fmb.mii_bus_->state != MDIOBUS_REGISTERED)
    return ERR_PTR<phy_device>(-EPROBE_DEFER);

  int phy_addr = ida_simple_get(&phy_fixed_ida, 0, PHY_MAX_ADDR, GFP_KERNEL);
  if (phy_addr < 0)
    return ERR_PTR<phy_device>(phy_addr);
  int ret = fixed_phy_add(irq, phy_addr, status, link_gpio);
  if (ret < 0) {
    ida_simple_remove(&phy_fixed_ida, static_cast<unsigned>(phy_addr));
    return ERR_PTR<phy_device>(ret);
  }

  // Reads the ID registers over the bus, which is why the entry had to be added first.
  phy_device *phy = get_phy_device(platform_fmb.mii_bus_, phy_addr, false);
  if (IS_ERR(phy)) {
    fixed_phy_del(phy_addr);
    return ERR_PTR<phy_device>(-EINVAL);
  }

  // The PHY starts with the configured link rather than waiting for a poll.
  phy->link = status->link;
  if (status->link) {
    phy->speed = status->speed;
    phy->duplex = status->duplex;
    phy->pause = status->pause;
    phy->asym_pause = status->asym_pause;
  }
  phy->is_pseudo_fixed_link = true;
  // Limits the supported modes to the configured speed; anything other than 1000 or 100 is treated
  // as 10.
  switch (status->speed) {
    case SPEED_1000:
      phy->supported = PHY_1000BT_FEATURES;
      break;
    case SPEED_100:
      phy->supported = PHY_100BT_FEATURES;
      break;
    default:
      phy->supported = PHY_10BT_FEATURES;
      break;
  }

  ret = phy_device_register(phy);
  if (ret) {
    phy_device_free(phy);
    fixed_phy_del(phy_addr);
    return ERR_PTR<phy_device>(ret);
  }
  return phy;
}

// The PHY device goes before its entry, so the entry is not freed under a device that is still
// registered.
void fixed_phy_unregister(phy_device *phy) {
  phy_device_remove(phy);
  fixed_phy_del(phy->mdio.addr);
}

int fixed_mdio_bus_init() {
  pdev = platform_device_register_simple("Fixed MDIO bus", 0, nullptr, 0);
  if (IS_ERR(pdev))
    return PTR_ERR<int>(pdev);

  platform_fmb.mii_bus_ = mdiobus_alloc();
  if (!platform_fmb.mii_bus_) {
    platform_device_unregister(pdev);
    return -ENOMEM;
  }
  mii_bus *bus = platform_fmb.mii_bus_;
  (void)strscpy(bus->id, "fixed-0", sizeof(bus->id));
  bus->name = "Fixed MDIO Bus";
  bus->priv = &platform_fmb;
  bus->parent = &pdev->dev;
  bus->read = fixed_mdio_read;
  bus->write = fixed_mdio_write;

  // Registration may already read from the bus, so priv and the callbacks are set before it. On
  // failure the bus pointer returns to null, which keeps fixed_phy_register deferring.
  int ret = mdiobus_register(bus);
  if (ret) {
    mdiobus_free(bus);
    platform_fmb.mii_bus_ = nullptr;
    platform_device_unregister(pdev);
  }
  return ret;
}

namespace {
[[maybe_unused]] int __init fixed_mdio_bus_init_call() { return fixed_mdio_bus_init(); }
}  // namespace
#if defined(ZAVIK_TARGET)
__define_initcall_ordered(fixed_mdio_bus_init_call, 6, "600");
#endif

}  // namespace zavik
