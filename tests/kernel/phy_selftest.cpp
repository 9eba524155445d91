// The PHY library on the board's GPIO MDIO bus: a test network device
// connected to the PHY at "gpio-1:00" comes up, follows its cable, refuses a
// second attachment, restarts a negotiation that never completes, gives up on
// a reset that never ends; and the instructions of one bit-banged read.
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik {

namespace {

constexpr char PHY_ID[] = "gpio-1:00";

using namespace test_netdev;

// What the MAC's link callback saw, call by call.
struct link_call {
  int link;
  bool carrier;
};
link_call calls[16];
unsigned nr_calls;
void record_link(net_device *dev) {
  if (nr_calls < ARRAY_SIZE(calls))
    calls[nr_calls] = {dev->phydev ? dev->phydev->link : -1, netif_carrier_ok(dev)};
  nr_calls++;
}

// Waits up to ms for cond, checking every 10 ms.
template <typename Cond>
bool wait_for(unsigned ms, Cond cond) {
  for (unsigned waited = 0; !cond(); waited += 10) {
    if (waited >= ms)
      return false;
    msleep(10);
  }
  return true;
}

}  // namespace

// Run on the qvvayg setup with an AR8031 strapped to SGMII whose SGMII side
// has no link, and a cable that goes down once (the tap's owner pulls it, or
// the cable's schedule does) after the line "phy selftest: link up".
ZAVIK_SELFTEST(phy_gpio_link, selftest_stage::late) {
  nr_calls = 0;
  net_device *dev = add("stphy0"), *other = add("stphy1");
  scope_exit devs([&] {
    remove(other);
    remove(dev);
  });
  SELFTEST_CHECK(dev && other);
  phy_device *phydev = phy_connect(dev, PHY_ID, record_link, PHY_INTERFACE_MODE_SGMII);
  SELFTEST_CHECK(!IS_ERR(phydev));
  scope_exit disconnect([&] { phy_disconnect(phydev); });
  SELFTEST_CHECK(phydev->drv && !strcmp(phydev->drv->name, "Atheros 8031 ethernet"));
  SELFTEST_CHECK(dev->phydev == phydev && phydev->attached_dev == dev);
  SELFTEST_CHECK(!netif_carrier_ok(dev));

  // A second device may not take the PHY; the first keeps it.
  SELFTEST_CHECK_EQ(phy_attach_direct(other, phydev, 0, PHY_INTERFACE_MODE_SGMII), -EBUSY);
  SELFTEST_CHECK(phydev->attached_dev == dev && dev->phydev == phydev && !other->phydev);

  phy_start(phydev);
  SELFTEST_CHECK(wait_for(5000, [&] { return phydev->state == PHY_RUNNING && netif_carrier_ok(dev); }));
  SELFTEST_CHECK_EQ(phydev->speed, 1000);
  SELFTEST_CHECK_EQ(phydev->duplex, 1);
  // One callback per transition: only the link coming up so far.
  SELFTEST_CHECK_EQ(nr_calls, 1);
  SELFTEST_CHECK(calls[0].link == 1 && calls[0].carrier);

  pr_info("phy selftest: link up\n");
  SELFTEST_CHECK(wait_for(20000, [&] { return !netif_carrier_ok(dev); }));
  pr_info("phy selftest: carrier off\n");
  SELFTEST_CHECK(wait_for(100, [&] { return phydev->state == PHY_NOLINK; }));
  SELFTEST_CHECK_EQ(nr_calls, 2);
  SELFTEST_CHECK(calls[1].link == 0 && !calls[1].carrier);
  // No further callback while the link stays down.
  msleep(2500);
  SELFTEST_CHECK_EQ(nr_calls, 2);
  SELFTEST_CHECK_EQ(phydev->state, PHY_NOLINK);
  return 0;
}

// Run with a far end whose negotiation never completes: its link pulses
// keep the PHY in AN, and every 10 passes without completion restart it.
ZAVIK_SELFTEST(phy_aneg_restart, selftest_stage::late) {
  nr_calls = 0;
  net_device *dev = add("stphy0");
  scope_exit devs([&] { remove(dev); });
  SELFTEST_CHECK(dev);
  phy_device *phydev = phy_connect(dev, PHY_ID, record_link, PHY_INTERFACE_MODE_SGMII);
  SELFTEST_CHECK(!IS_ERR(phydev));
  scope_exit disconnect([&] { phy_disconnect(phydev); });
  phy_start(phydev);
  SELFTEST_CHECK(wait_for(3000, [&] { return phydev->state == PHY_AN; }));

  // A restart sets the pass budget back to its full value.
  unsigned long restarts[4];
  unsigned nr = 0;
  int last = phydev->link_timeout;
  for (unsigned t = 0; t < 25000 && nr < ARRAY_SIZE(restarts); t += 50) {
    msleep(50);
    SELFTEST_CHECK(phydev->state == PHY_AN);
    int now = phydev->link_timeout;
    if (now > last)
      restarts[nr++] = jiffies;
    last = now;
  }
  SELFTEST_CHECK(nr >= 2);
  for (unsigned i = 1; i < nr; i++) {
    unsigned ms = jiffies_to_msecs(restarts[i] - restarts[i - 1]);
    if (ms < 9500 || ms > 12500) {
      selftest_fail("restarts %u ms apart", ms);
      return 1;
    }
  }
  SELFTEST_CHECK(!netif_carrier_ok(dev));
  SELFTEST_CHECK_EQ(nr_calls, 0);
  return 0;
}

// Run with a PHY whose reset bit never clears: the connection fails after
// the twelve reads of the soft reset and leaves the PHY free.
ZAVIK_SELFTEST(phy_reset_timeout, selftest_stage::late) {
  net_device *dev = add("stphy0");
  scope_exit devs([&] { remove(dev); });
  SELFTEST_CHECK(dev);
  unsigned long start = jiffies;
  phy_device *phydev = phy_connect(dev, PHY_ID, record_link, PHY_INTERFACE_MODE_SGMII);
  unsigned ms = jiffies_to_msecs(jiffies - start);
  SELFTEST_CHECK(IS_ERR(phydev));
  SELFTEST_CHECK_EQ(PTR_ERR(phydev), -ETIMEDOUT);
  // Twelve 50 ms sleeps between the reads.
  if (ms < 590 || ms > 1000) {
    selftest_fail("the reset gave up after %u ms", ms);
    return 1;
  }
  SELFTEST_CHECK(!dev->phydev);
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, PHY_ID);
  SELFTEST_CHECK(d);
  SELFTEST_CHECK(!to_phy_device(d)->attached_dev);
  put_device(d);
  return 0;
}

// The instructions of one register read on the bit-banged bus, interrupts
// masked for the whole frame.
ZAVIK_SELFTEST(mdio_bench, selftest_stage::late) {
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, PHY_ID);
  SELFTEST_CHECK(d);
  mii_bus *bus = to_phy_device(d)->mdio.bus;
  put_device(d);
  int id = mdiobus_read(bus, 0, 2);  // warm the caches
  retired_start();
  u32 before = retired();
  int again = mdiobus_read(bus, 0, 2);
  u32 n = retired() - before;
  SELFTEST_CHECK_EQ(id, 0x004d);
  SELFTEST_CHECK_EQ(again, 0x004d);
  pr_info("mdio bench: bit-banged register read with interrupts masked %u instructions (report)\n", n);
  return 0;
}

}  // namespace zavik
