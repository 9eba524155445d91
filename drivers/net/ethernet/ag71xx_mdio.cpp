// The MDIO controller in the SoC Ethernet MAC's register block: the
// "ag71xx-mdio" platform driver, its clock-divider choice and the raw
// register accesses of the PHY library bus it provides.
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/ioport.h>
#include <zavik/phy.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ag71xx.h"

namespace zavik {

// Gives the PHY library a bus whose accesses go either straight to the MII registers or, on a
// controller with the built-in switch, through the switch's own access functions. Probe maps the
// registers, fills in the mii_bus and registers it, and the bus's priv pointer leads each callback
// back to this structure. The raw read and write can also be called from outside with the
// structure itself, which bypasses the choice between the two paths. They take no lock of their
// own, so callers have to keep accesses from overlapping.
struct ag71xx_mdio {
  mii_bus *bus;
  void __iomem *mdio_base;
  ag71xx_mdio_platform_data *pdata;
};

namespace {

enum : u32 { MII_CFG = 0x20, MII_CMD = 0x24, MII_ADDR = 0x28, MII_CTRL = 0x2c, MII_STATUS = 0x30, MII_IND = 0x34 };
constexpr u32 MII_CFG_RESET = 1u << 31;
constexpr u32 MII_CMD_READ = 1;

volatile u32 *reg(ag71xx_mdio *am, u32 r) {
  return reinterpret_cast<volatile u32 *>(static_cast<u8 __iomem *>(am->mdio_base) + r);
}
u32 rr(ag71xx_mdio *am, u32 r) { return *reg(am, r); }
// Reads the register back so that the write has reached the device before the caller's next delay
// or poll begins.
void wr(ag71xx_mdio *am, u32 r, u32 v) {
  *reg(am, r) = v;
  (void)*reg(am, r);
}

// Polls the busy indicator up to 1000 times with 10 microseconds per round, so it gives up after
// about 10 ms. It spins and does not sleep.
int ag71xx_mdio_wait_busy(ag71xx_mdio *am) {
  for (int i = 0; i < 1000; i++) {
    udelay(5);
    if (!rr(am, MII_IND))
      return 0;
    udelay(5);
  }
  pr_err("%s: MDIO operation timed out\n", am->bus->name);
  return -ETIMEDOUT;
}

int ag71xx_mdio_read(mii_bus *bus, int addr, int regnum) {
  ag71xx_mdio *am = static_cast<ag71xx_mdio *>(bus->priv);
  if (am->pdata->flags & AG71XX_MDIO_BUILTIN_SWITCH)
    return ar7240sw_phy_read(bus, addr, regnum);
  return ag71xx_mdio_mii_read(am, addr, regnum);
}

int ag71xx_mdio_write(mii_bus *bus, int addr, int regnum, u16 val) {
  ag71xx_mdio *am = static_cast<ag71xx_mdio *>(bus->priv);
  if (am->pdata->flags & AG71XX_MDIO_BUILTIN_SWITCH)
    return ar7240sw_phy_write(bus, addr, regnum, val);
  return ag71xx_mdio_mii_write(am, addr, regnum, val);
}

// Picks the clock select and pulses the controller's reset with it. ag71xx_phy_connect calls it
// again later under the bus's mdio_lock, so it must not take that lock itself.
int ag71xx_mdio_reset(mii_bus *bus) {
  ag71xx_mdio *am = static_cast<ag71xx_mdio *>(bus->priv);
  const ag71xx_mdio_platform_data *p = am->pdata;
  const bool ar7240 = p->flags & AG71XX_MDIO_AR7240, via_switch = p->flags & AG71XX_MDIO_BUILTIN_SWITCH,
             ar934x = p->flags & AG71XX_MDIO_AR934X, ar9330 = p->flags & AG71XX_MDIO_AR9330;
  int sel = -1;
  if (p->ref_clock && p->mdio_clock) {
    // The AR9330 and AR934x flags win over the AR7240 one when several are set.
    ag71xx_mdio_family fam = (ar9330 || ar934x) ? ag71xx_mdio_family::ar933x_ar934x
                             : ar7240          ? ag71xx_mdio_family::ar7240
                                               : ag71xx_mdio_family::ar71xx;
    sel = ag71xx_mdio_divider(fam, p->ref_clock, p->mdio_clock);
    if (sel < 0)
      dev_err(&bus->dev, "no divider found for %lu/%lu\n", p->ref_clock, p->mdio_clock);
  }
  // Reached both when a clock rate is missing and when no divider fits, so a usable select is
  // always written.
  if (sel < 0)
    sel = ag71xx_mdio_default_select(ar7240, via_switch, ar934x);
  // The select is present in both writes: a sel of 4 gives 0x80000004 and then 0x00000004.
  wr(am, MII_CFG, static_cast<u32>(sel) | MII_CFG_RESET);
  udelay(100);
  wr(am, MII_CFG, static_cast<u32>(sel));
  udelay(100);
  return 0;
}

int ag71xx_mdio_probe(platform_device *pdev) {
  ag71xx_mdio_platform_data *pdata = static_cast<ag71xx_mdio_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data specified\n");
    return -EINVAL;
  }
  ag71xx_mdio *am = static_cast<ag71xx_mdio *>(kzalloc(sizeof(*am), GFP_KERNEL));
  if (!am)
    return -ENOMEM;
  // The platform data is only pointed to, so it has to outlive the bus.
  am->pdata = pdata;
  int err;
  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res) {
    dev_err(&pdev->dev, "no iomem resource found\n");
    err = -ENXIO;
    goto err_free;
  }
  am->mdio_base = ioremap_nocache(res->start, resource_size(res));
  if (!am->mdio_base) {
    dev_err(&pdev->dev, "unable to ioremap registers\n");
    err = -ENOMEM;
    goto err_free;
  }
  am->bus = mdiobus_alloc();
  if (!am->bus) {
    err = -ENOMEM;
    goto err_unmap;
  }
  am->bus->name = "ag71xx_mdio";
  am->bus->read = ag71xx_mdio_read;
  am->bus->write = ag71xx_mdio_write;
  am->bus->reset = ag71xx_mdio_reset;
  am->bus->priv = am;
  am->bus->parent = &pdev->dev;
  (void)snprintf(am->bus->id, MII_BUS_ID_SIZE, "%.*s", MII_BUS_ID_SIZE - 1, dev_name(&pdev->dev));
  // Here a set bit makes the bus scan skip that address, whereas the MAC's own phy_mask uses set
  // bits to choose addresses.
  am->bus->phy_mask = pdata->phy_mask;
  for (int &irq : am->bus->irq)
    irq = PHY_POLL;
  // Must come before registration, which resets the bus and scans it for PHYs through the
  // callbacks set above.
  wr(am, MII_CFG, 0);
  err = mdiobus_register(am->bus);
  if (err)
    goto err_free_bus;
  platform_set_drvdata(pdev, am);
  return 0;

// The labels undo the steps in reverse order, and each jump enters at the last step that
// succeeded.
err_free_bus:
  mdiobus_free(am->bus);
err_unmap:
  iounmap(am->mdio_base);
err_free:
  kfree(am);
  return err;
}

int ag71xx_mdio_remove(platform_device *pdev) {
  ag71xx_mdio *am = static_cast<ag71xx_mdio *>(platform_get_drvdata(pdev));
  if (am) {
    // The bus goes first, since its callbacks use both the register mapping and the structure
    // until it is unregistered.
    mdiobus_unregister(am->bus);
    mdiobus_free(am->bus);
    iounmap(am->mdio_base);
    kfree(am);
    platform_set_drvdata(pdev, nullptr);
  }
  return 0;
}

platform_driver ag71xx_mdio_driver = {
    .probe = ag71xx_mdio_probe,
    .remove = ag71xx_mdio_remove,
    .driver = {.name = "ag71xx-mdio"},
};

}  // namespace

// Returns the 16-bit register value, or 0xffff on a time-out. That is also what an MDIO bus with
// no PHY answering reads as, so a scan takes it for an empty address and callers cannot tell the
// two apart.
int ag71xx_mdio_mii_read(ag71xx_mdio *am, int addr, int regnum) {
  if (ag71xx_mdio_wait_busy(am))
    return 0xffff;
  // The read bit is cleared first, so that setting it below starts a new read.
  wr(am, MII_CMD, 0);
  // The PHY address goes into the high byte and the register into the low one: PHY 4, register 2
  // gives 0x0402.
  wr(am, MII_ADDR, ((static_cast<u32>(addr) << 8) & 0xffff) | (static_cast<u32>(regnum) & 0xff));
  wr(am, MII_CMD, MII_CMD_READ);
  if (ag71xx_mdio_wait_busy(am))
    return 0xffff;
  int ret = static_cast<int>(rr(am, MII_STATUS) & 0xffff);
  wr(am, MII_CMD, 0);
  return ret;
}

// A write that does not finish within the wait reports the time-out rather
// than success.
int ag71xx_mdio_mii_write(ag71xx_mdio *am, int addr, int regnum, u16 val) {
  wr(am, MII_ADDR, ((static_cast<u32>(addr) << 8) & 0xffff) | (static_cast<u32>(regnum) & 0xff));
  // Writing the data starts the cycle, so the address has to be in place before it.
  wr(am, MII_CTRL, val);
  return ag71xx_mdio_wait_busy(am);
}

int ag71xx_mdio_driver_init() { return platform_driver_register(&ag71xx_mdio_driver); }
void ag71xx_mdio_driver_exit() { platform_driver_unregister(&ag71xx_mdio_driver); }

}  // namespace zavik
