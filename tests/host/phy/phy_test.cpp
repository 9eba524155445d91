// The PHY library on the host over fake MDIO buses: the settings and
// software-PHY tables, MMD access, identification and driver matching, the
// scan's error path, bit-banged frames on a recording line driver, and the
// KSZ9031, AR8030 and KSZ "rmii-ref" workarounds of the chip drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <host/clk.h>
#include <host/printk.h>
#include <zavik/at803x.h>
#include <zavik/cdev.h>
#include <zavik/clk.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/if.h>
#include <zavik/interrupt.h>
#include <zavik/mdio-bitbang.h>
#include <zavik/micrel_phy.h>
#include <zavik/phy.h>
#include <zavik/phy_fixed.h>
#include <zavik/radix-tree.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/timer.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace zavik {

// ---- Host halves the PHY library reaches -----------------------------------

// The state machine's work items: the tests run passes themselves and see
// the delay of the last pass queued.
unsigned long queued_delay = ~0ul;
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long delay) {
  queued_delay = delay;
  return true;
}
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
// No PHY here has an interrupt line.
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) {
  return -ENOSYS;
}
const char *free_irq(unsigned int, void *) { return nullptr; }
int disable_irq_nosync(unsigned int) { return 0; }
void enable_irq(unsigned int) {}
int sysfs_create_link_nowarn(kobject *, kobject *, const char *) { return 0; }
// Sleeps: counted, not slept.
unsigned sleeps_ms;
void msleep(unsigned int ms) { sleeps_ms += ms; }
void usleep_range(unsigned long, unsigned long) {}
// GPIO chips here get neither character devices nor sysfs directories.
int gpiolib_cdev_register(gpio_device *) { return 0; }
void gpiolib_cdev_unregister(gpio_device *) {}
int gpiochip_sysfs_register(gpio_device *) { return 0; }
void gpiochip_sysfs_unregister(gpio_device *) {}
int gpiod_export(gpio_desc *desc, bool) { return desc ? -ENODEV : -EINVAL; }
void gpiod_unexport(gpio_desc *) {}
void gpiochip_irqchip_remove(gpio_chip *) {}
int alloc_chrdev_region(u32 *, unsigned, unsigned, const char *) { return -ENOSYS; }

namespace {

std::string log_text() { return host::printk_messages.text; }

// ---- A fake MDIO bus: register files per address and a log of accesses ----

struct access {
  bool write;
  int addr;
  int reg;
  u16 value;
};

struct fake_phy {
  bool present = false;
  u16 regs[32] = {};
  std::map<u32, u16> mmd;   // (MMD << 16 | register) through registers 13 and 14
  u16 mmd_addr[32] = {};
};

struct fake_bus {
  fake_phy phys[32];
  std::vector<access> log;
  int fail_addr = -1;  // every read there fails with -EIO
  int fail_read_reg = -1, fail_write_reg = -1;  // accesses of this register fail with -EIO
  mii_bus *bus = nullptr;

  void put(int addr, u32 id) {
    phys[addr].present = true;
    phys[addr].regs[2] = u16(id >> 16);
    phys[addr].regs[3] = u16(id);
    phys[addr].regs[1] = 0x7949;  // 10/100 abilities, extended status, negotiation able
  }
  size_t writes_to(int addr, int reg, int value = -1) const {
    size_t n = 0;
    for (const access &a : log)
      n += a.write && a.addr == addr && a.reg == reg && (value < 0 || a.value == value);
    return n;
  }
};

fake_bus *fake_of(mii_bus *bus) { return static_cast<fake_bus *>(bus->priv); }

int fake_read(mii_bus *bus, int addr, int reg) {
  fake_bus *f = fake_of(bus);
  f->log.push_back({false, addr, reg, 0});
  if (addr == f->fail_addr || reg == f->fail_read_reg)
    return -EIO;
  fake_phy &p = f->phys[addr];
  if (!p.present)
    return 0xffff;
  if (reg == 14) {
    unsigned dev = p.regs[13] & 0x1f;
    if (!(p.regs[13] & 0xc000))
      return p.mmd_addr[dev];
    return p.mmd[dev << 16 | p.mmd_addr[dev]];
  }
  return p.regs[reg & 31];
}

int fake_write(mii_bus *bus, int addr, int reg, u16 v) {
  fake_bus *f = fake_of(bus);
  f->log.push_back({true, addr, reg, v});
  if (reg == f->fail_write_reg)
    return -EIO;
  fake_phy &p = f->phys[addr];
  if (!p.present)
    return 0;
  if (reg == 14) {
    unsigned dev = p.regs[13] & 0x1f;
    if (!(p.regs[13] & 0xc000))
      p.mmd_addr[dev] = v;
    else
      p.mmd[dev << 16 | p.mmd_addr[dev]] = v;
    return 0;
  }
  p.regs[reg & 31] = reg == 0 ? u16(v & ~0x8200) : v;  // reset and restart clear at once
  return 0;
}

// A GPIO chip whose line levels are recorded in order.
struct level_chip {
  gpio_chip gc{};
  std::vector<std::pair<unsigned, int>> levels;
  int in[8] = {};  // what input lines read
};
level_chip *chip_of(gpio_chip *gc) { return container_of(gc, level_chip, gc); }
int lc_dir_out(gpio_chip *gc, unsigned o, int v) {
  chip_of(gc)->levels.push_back({o, v});
  return 0;
}
void lc_set(gpio_chip *gc, unsigned o, int v) { chip_of(gc)->levels.push_back({o, v}); }
int lc_get(gpio_chip *gc, unsigned o) { return chip_of(gc)->in[o]; }
int lc_dir_in(gpio_chip *, unsigned) { return 0; }
int lc_get_dir(gpio_chip *, unsigned) { return 0; }

class PhyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool inited;
    if (inited)
      return;
    inited = true;
    radix_tree_init();
    driver_init();
    ASSERT_EQ(phy_init(), 0);
    ASSERT_EQ(at803x_init(), 0);
    ASSERT_EQ(ksz_phy_init(), 0);
  }
  void SetUp() override {
    host::reset_printk();
    sleeps_ms = 0;
  }
  void TearDown() override {
    for (fake_bus *f : buses_) {
      if (f->bus->state == MDIOBUS_REGISTERED)
        mdiobus_unregister(f->bus);
      mdiobus_free(f->bus);
      delete f;
    }
    for (gpio_chip *gc : chips_)
      gpiochip_remove(gc);
    owned_chips_.clear();
    host::clk_reset();
  }

  // A fake bus "fake-N" not yet registered.
  fake_bus *make_bus() {
    auto *f = new fake_bus;
    f->bus = mdiobus_alloc();
    f->bus->name = "fake";
    snprintf(f->bus->id, sizeof(f->bus->id), "fake-%d", next_id_++);
    f->bus->priv = f;
    f->bus->read = fake_read;
    f->bus->write = fake_write;
    buses_.push_back(f);
    return f;
  }
  // A registered bus with PHYs of these ids at addresses 0, 1, ...
  fake_bus *bus_with(std::initializer_list<u32> ids) {
    fake_bus *f = make_bus();
    int a = 0;
    for (u32 id : ids)
      f->put(a++, id);
    EXPECT_EQ(mdiobus_register(f->bus), 0);
    f->log.clear();
    return f;
  }
  void add_chip(gpio_chip *gc) {
    ASSERT_EQ(gpiochip_add_data(gc, nullptr), 0);
    chips_.push_back(gc);
  }

  std::vector<fake_bus *> buses_;
  std::vector<gpio_chip *> chips_;
  std::vector<std::unique_ptr<level_chip>> owned_chips_;
  static inline int next_id_ = 0;
};

// ---- Settings, texts and software-PHY registers ---------------------------

TEST_F(PhyTest, SettingLookupFallsBackToTheFastestSupportedAtOrBelow) {
  struct Case {
    int speed, duplex;
    unsigned long mask0, mask1;
    bool exact;
    int want_speed, want_duplex;  // 0: no entry
    const char *why;
  };
  const Case cases[] = {
      {1000, 1, 0x0f, 0, false, 100, 1, "1000/full on a 10/100 PHY"},
      {5000, 1, 0x0f | 0x30 | 1ul << 15, 0, false, 2500, 1, "5000/full with 2500baseX"},
      {5000, 1, 0x0f | 0x30, 0, false, 1000, 1, "5000/full without 2500baseX"},
      {100, 1, 0, 0, false, 0, 0, "an empty mask"},
      {100, 0, 0x0f, 0, true, 100, 0, "an exact match"},
      {1000, 1, 0x0f, 0, true, 0, 0, "no exact match"},
      {10, 0, 0x08, 0, false, 100, 1, "slower than everything: the slowest supported"},
  };
  for (const Case &c : cases) {
    unsigned long mask[2] = {c.mask0, c.mask1};
    const phy_setting *s = phy_lookup_setting(c.speed, c.duplex, mask, 64, c.exact);
    if (!c.want_speed) {
      EXPECT_EQ(s, nullptr) << c.why;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.why;
    EXPECT_EQ(s->speed, c.want_speed) << c.why;
    EXPECT_EQ(s->duplex, c.want_duplex) << c.why;
  }
  EXPECT_STREQ(phy_speed_to_str(2500), "2.5Gbps");
  EXPECT_STREQ(phy_speed_to_str(-1), "Unknown");
  EXPECT_STREQ(phy_speed_to_str(7), "Unsupported (update phy-core)");
  EXPECT_STREQ(phy_duplex_to_str(0xff), "Unknown");
}

TEST_F(PhyTest, SoftwarePhyRegistersFollowTheLinkState) {
  struct Case {
    fixed_phy_status st;
    u16 bmcr, bmsr, lpa, stat1000;
  };
  const Case cases[] = {
      {{1, 100, 1, 0, 0}, 0x2100, 0x402c, 0x0100, 0},
      {{0, 100, 1, 0, 0}, 0, 0x4008, 0, 0},
      {{1, 1000, 1, 1, 1}, 0x0140, 0x012c, 0x0c00, 0x0800},
      {{1, 10, 0, 0, 0}, 0, 0x002c, 0x0020, 0},  // 10 Mb/s sets no ability bits
  };
  for (const Case &c : cases) {
    EXPECT_EQ(swphy_read_reg(0, &c.st), c.bmcr) << c.st.speed;
    EXPECT_EQ(swphy_read_reg(1, &c.st), c.bmsr) << c.st.speed;
    EXPECT_EQ(swphy_read_reg(5, &c.st), c.lpa) << c.st.speed;
    EXPECT_EQ(swphy_read_reg(10, &c.st), c.stat1000) << c.st.speed;
    EXPECT_EQ(swphy_read_reg(2, &c.st), 0);
    EXPECT_EQ(swphy_read_reg(13, &c.st), -1);
    EXPECT_EQ(swphy_read_reg(30, &c.st), -1);
    EXPECT_EQ(swphy_read_reg(7, &c.st), 0xffff);
  }
  fixed_phy_status fast = {1, 2500, 1, 0, 0};
  EXPECT_EQ(swphy_validate_state(&fast), -EINVAL);
  EXPECT_NE(log_text().find("swphy: unknown speed"), std::string::npos);
  fast.link = 0;
  EXPECT_EQ(swphy_validate_state(&fast), 0);
}

TEST_F(PhyTest, FixedLinksReadTheirStatusAndTheirLinkLine) {
  static bool bus_up;
  if (!bus_up) {
    ASSERT_EQ(fixed_mdio_bus_init(), 0);
  }
  bus_up = true;
  level_chip &chip = *new level_chip;
  owned_chips_.emplace_back(&chip);
  chip.gc.label = "link-lines";
  chip.gc.base = 420;
  chip.gc.ngpio = 4;
  chip.gc.direction_output = lc_dir_out;
  chip.gc.direction_input = lc_dir_in;
  chip.gc.set = lc_set;
  chip.gc.get = lc_get;
  chip.gc.get_direction = lc_get_dir;
  add_chip(&chip.gc);

  fixed_phy_status st = {1, 100, 1, 0, 0};
  phy_device *a = fixed_phy_register(PHY_POLL, &st, -1, nullptr);
  ASSERT_FALSE(IS_ERR(a));
  phy_device *b = fixed_phy_register(PHY_POLL, &st, 421, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_STREQ(phydev_name(a), "fixed-0:00");
  EXPECT_STREQ(phydev_name(b), "fixed-0:01");
  EXPECT_EQ(a->supported, 0xcu);
  mii_bus *bus = a->mdio.bus;
  EXPECT_EQ(mdiobus_read(bus, 0, 0), 0x2100);
  EXPECT_EQ(mdiobus_read(bus, 0, 1), 0x402c);
  EXPECT_EQ(mdiobus_read(bus, 9, 1), 0xffff);  // nothing there
  // The second PHY's link is its line's level on every read.
  chip.in[1] = 0;
  EXPECT_EQ(mdiobus_read(bus, 1, 1), 0x4008);
  chip.in[1] = 1;
  EXPECT_EQ(mdiobus_read(bus, 1, 1), 0x402c);
  // A change of the first PHY's status: only the fields marked change.
  fixed_phy_status now = {0, 10, 0, 0, 0}, changed = {1, 0, 0, 0, 0};
  EXPECT_EQ(fixed_phy_update_state(a, &now, &changed), 0);
  EXPECT_EQ(mdiobus_read(bus, 0, 1), 0x4008);
  changed = {1, 0, 0, 0, 0};
  now.link = 1;
  EXPECT_EQ(fixed_phy_update_state(a, &now, &changed), 0);
  EXPECT_EQ(mdiobus_read(bus, 0, 0), 0x2100);  // still 100/full
  fixed_phy_status fast = {1, 2500, 1, 0, 0};
  EXPECT_TRUE(IS_ERR(fixed_phy_register(PHY_POLL, &fast, -1, nullptr)));
  fixed_phy_unregister(b);
  phy_device_free(b);
  fixed_phy_unregister(a);
  phy_device_free(a);
  // Addresses are reused lowest first.
  phy_device *c = fixed_phy_register(PHY_POLL, &st, -1, nullptr);
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_STREQ(phydev_name(c), "fixed-0:00");
  fixed_phy_unregister(c);
  phy_device_free(c);
}

// ---- Identification, matching, the scan ------------------------------------

TEST_F(PhyTest, MmdAboveThirtyTwoFailsWithoutTouchingTheBus) {
  fake_bus *f = bus_with({0x00221560});
  phy_device *phydev = mdiobus_get_phy(f->bus, 0);
  ASSERT_NE(phydev, nullptr);
  EXPECT_EQ(phy_read_mmd(phydev, 33, 0), -EINVAL);
  EXPECT_EQ(phy_write_mmd(phydev, 33, 0, 1), -EINVAL);
  EXPECT_EQ(phy_read_mmd(phydev, 3, 0x10000), -EINVAL);
  EXPECT_TRUE(f->log.empty());
  // A valid one goes through registers 13 and 14 under one lock.
  f->phys[0].mmd[3 << 16 | 0x805d] = 0x1234;
  EXPECT_EQ(phy_read_mmd(phydev, 3, 0x805d), 0x1234);
  ASSERT_EQ(f->log.size(), 4u);
  EXPECT_EQ(f->log[2].value, 0x4003);
}

TEST_F(PhyTest, ChipDriversBindByMaskedIdAndUnknownIdsStayUnbound) {
  struct Case {
    u32 id;
    const char *driver;  // nullptr: unbound
  };
  const Case cases[] = {
      {0x004dd072, "Atheros 8035 ethernet"},
      {0x004dd062, "Atheros 8035 ethernet"},  // bit 4 is outside the mask
      {0x004dd076, "Atheros 8030 ethernet"},
      {0x004dd023, "Atheros 8032 ethernet"},
      {0x00221622, "Micrel KSZ9031 Gigabit PHY"},
      {0x00221550, "Micrel KSZ8051"},  // registered before the KSZ8795 of the same id
      {0x12345678, nullptr},
  };
  fake_bus *f = make_bus();
  for (size_t i = 0; i < std::size(cases); i++)
    f->put(int(i), cases[i].id);
  ASSERT_EQ(mdiobus_register(f->bus), 0);
  for (size_t i = 0; i < std::size(cases); i++) {
    phy_device *phydev = mdiobus_get_phy(f->bus, int(i));
    ASSERT_NE(phydev, nullptr) << std::hex << cases[i].id;
    if (cases[i].driver) {
      ASSERT_NE(phydev->drv, nullptr) << std::hex << cases[i].id;
      EXPECT_STREQ(phydev->drv->name, cases[i].driver);
    } else {
      EXPECT_EQ(phydev->drv, nullptr);
    }
  }
  // Addresses that read all ones in the low 29 bits hold nothing.
  EXPECT_EQ(mdiobus_get_phy(f->bus, int(std::size(cases))), nullptr);
}

TEST_F(PhyTest, AReadErrorAbortsTheScanAndRemovesThePhysFound) {
  fake_bus *f = make_bus();
  f->put(0, 0x004dd072);
  f->put(1, 0x00221620);
  f->fail_addr = 5;
  EXPECT_EQ(mdiobus_register(f->bus), -EIO);
  EXPECT_EQ(f->bus->state, MDIOBUS_ALLOCATED);
  for (int a = 0; a < PHY_MAX_ADDR; a++)
    EXPECT_EQ(f->bus->mdio_map[a], nullptr) << a;
  std::string name = std::string(f->bus->id) + ":00";
  EXPECT_EQ(bus_find_device_by_name(&mdio_bus_type, nullptr, name.c_str()), nullptr);
  // Nothing past the failing address was read.
  for (const access &a : f->log)
    EXPECT_LE(a.addr, 5);
}

TEST_F(PhyTest, BusErrorsReachTheCallerAndAFailedReadWritesNothingBack) {
  fake_bus *f = bus_with({0x004dd072});
  phy_device *phydev = mdiobus_get_phy(f->bus, 0);
  ASSERT_NE(phydev, nullptr);
  ASSERT_NE(phydev->drv, nullptr);
  // The indirect MMD write and the generic power-down report a failed write.
  f->fail_write_reg = 14;
  EXPECT_EQ(phy_write_mmd(phydev, 7, 60, 0), -EIO);
  f->fail_write_reg = 0;
  EXPECT_EQ(genphy_suspend(phydev), -EIO);
  EXPECT_EQ(genphy_resume(phydev), -EIO);
  f->fail_write_reg = -1;
  // A control register that cannot be read is not written back.
  f->fail_read_reg = 0;
  f->log.clear();
  EXPECT_EQ(genphy_suspend(phydev), -EIO);
  EXPECT_EQ(phydev->drv->suspend(phydev), -EIO);
  EXPECT_EQ(phydev->drv->resume(phydev), -EIO);
  EXPECT_EQ(f->writes_to(0, 0), 0u);
  f->fail_read_reg = -1;
  EXPECT_EQ(phydev->drv->suspend(phydev), 0);
  EXPECT_EQ(f->phys[0].regs[0] & 0x0800, 0x0800);  // powered down: no Wake-on-LAN
  EXPECT_EQ(phydev->drv->resume(phydev), 0);
  EXPECT_EQ(f->phys[0].regs[0] & 0x0c00, 0);
}

// ---- The state machine of a polled PHY ------------------------------------

unsigned adjust_calls;
bool adjust_carrier[8];
void count_adjust(net_device *dev) {
  if (adjust_calls < std::size(adjust_carrier))
    adjust_carrier[adjust_calls] = netif_carrier_ok(dev);
  adjust_calls++;
}

TEST_F(PhyTest, APolledPhyFollowsItsLinkAndTheMiiAndEthtoolRequests) {
  fake_bus *f = bus_with({0x12345678});  // no chip driver: the attach binds "Generic PHY"
  phy_device *phydev = mdiobus_get_phy(f->bus, 0);
  ASSERT_NE(phydev, nullptr);
  net_device *dev = alloc_netdev_mqs(0, "stphy%d", NET_NAME_USER, ether_setup, 1, 1);
  ASSERT_NE(dev, nullptr);
  adjust_calls = 0;
  ASSERT_EQ(phy_connect_direct(dev, phydev, count_adjust, PHY_INTERFACE_MODE_GMII), 0);
  ASSERT_NE(phydev->drv, nullptr);
  EXPECT_STREQ(phydev->drv->name, "Generic PHY");
  EXPECT_EQ(queued_delay, static_cast<unsigned long>(HZ));  // the first pass a second after connecting
  auto pass = [&] { phydev->state_queue.work.func(&phydev->state_queue.work); };
  u16 &bmsr = f->phys[0].regs[1];
  f->phys[0].regs[5] = 0x45e1;  // the partner: everything 10/100, acknowledged

  phy_start(phydev);
  pass();  // UP: negotiation starts
  EXPECT_EQ(phydev->state, PHY_AN);
  bmsr |= 0x0024;  // link, negotiation complete
  pass();
  EXPECT_EQ(phydev->state, PHY_RUNNING);
  EXPECT_EQ(phydev->speed, 100);
  EXPECT_EQ(phydev->duplex, 1);
  ASSERT_EQ(adjust_calls, 1u);
  EXPECT_TRUE(adjust_carrier[0]);
  pass();
  EXPECT_EQ(adjust_calls, 1u);
  EXPECT_EQ(queued_delay, static_cast<unsigned long>(HZ));

  bmsr &= u16(~0x0004);
  pass();  // the poll sees the loss and re-reads at once
  EXPECT_EQ(phydev->state, PHY_CHANGELINK);
  EXPECT_EQ(queued_delay, 0ul);
  EXPECT_EQ(adjust_calls, 1u);
  pass();
  EXPECT_EQ(phydev->state, PHY_NOLINK);
  ASSERT_EQ(adjust_calls, 2u);
  EXPECT_FALSE(adjust_carrier[1]);
  EXPECT_FALSE(netif_carrier_ok(dev));
  EXPECT_EQ(queued_delay, static_cast<unsigned long>(HZ));
  pass();
  EXPECT_EQ(adjust_calls, 2u);

  // Forcing 2500 Mb/s is refused and changes nothing.
  ethtool_link_ksettings ks = {};
  ks.base.autoneg = 0;
  ks.base.speed = 2500;
  ks.base.duplex = 1;
  ks.base.phy_address = 0;
  int autoneg = phydev->autoneg, speed = phydev->speed;
  EXPECT_EQ(phy_ethtool_ksettings_set(phydev, &ks), -EINVAL);
  EXPECT_EQ(phydev->autoneg, autoneg);
  EXPECT_EQ(phydev->speed, speed);

  // MII register writes to this PHY's control register switch negotiation:
  // 0x0100 forces 10 Mb/s full duplex, 0x1200 turns it back on and restarts.
  struct MiiCase {
    u16 bmcr;
    int autoneg, speed, duplex;
  };
  for (const MiiCase &c : {MiiCase{0x0100, 0, 10, 1}, MiiCase{0x1200, 1, 10, 1}}) {
    ifreq ifr = {};
    *if_mii(&ifr) = {0, 0, c.bmcr, 0};
    f->log.clear();
    EXPECT_EQ(phy_mii_ioctl(phydev, &ifr, SIOCSMIIREG), 0) << std::hex << c.bmcr;
    EXPECT_EQ(phydev->autoneg, c.autoneg) << std::hex << c.bmcr;
    EXPECT_EQ(phydev->speed, c.speed) << std::hex << c.bmcr;
    EXPECT_EQ(phydev->duplex, c.duplex) << std::hex << c.bmcr;
    auto first = std::find_if(f->log.begin(), f->log.end(), [](const access &a) { return a.write; });
    ASSERT_NE(first, f->log.end());
    EXPECT_EQ(first->reg, 0);
    EXPECT_EQ(first->value, c.bmcr);
    // The negotiation start that follows: forced BMCR, or a restart.
    EXPECT_EQ(phydev->state, c.autoneg ? PHY_AN : PHY_FORCING) << std::hex << c.bmcr;
  }
  // A read of another address leaves this PHY alone.
  f->put(3, 0x00221620);
  ifreq ifr = {};
  *if_mii(&ifr) = {3, 2, 0, 0};
  EXPECT_EQ(phy_mii_ioctl(phydev, &ifr, SIOCGMIIREG), 0);
  EXPECT_EQ(if_mii(&ifr)->val_out, 0x0022);

  // A second device may not take the PHY.
  net_device *other = alloc_netdev_mqs(0, "stphy%d", NET_NAME_USER, ether_setup, 1, 1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(phy_attach_direct(other, phydev, 0, PHY_INTERFACE_MODE_GMII), -EBUSY);
  EXPECT_NE(log_text().find("PHY already attached"), std::string::npos);
  EXPECT_EQ(phydev->attached_dev, dev);

  phy_disconnect(phydev);
  EXPECT_EQ(phydev->attached_dev, nullptr);
  EXPECT_EQ(phydev->drv, nullptr);  // the generic driver lets go again
  free_netdev(other);
  free_netdev(dev);
}

// ---- Bit-banged frames ------------------------------------------------------

// Records the data line at every rising clock edge while the host drives it,
// and answers reads with `answer`, most significant bit first.
struct recording_line {
  mdiobb_ctrl ctrl;
  bool output = false;
  int data = 1;
  std::vector<int> sent;  // bits on rising edges while driving
  u16 answer = 0;
  int answer_bit = -1;    // next bit of `answer` to present, -1: pulled high
  int samples = 0;        // reads of the data line
};
recording_line *line_of(mdiobb_ctrl *c) { return container_of(c, recording_line, ctrl); }
void rec_set_mdc(mdiobb_ctrl *c, int level) {
  recording_line *l = line_of(c);
  if (level && l->output)
    l->sent.push_back(l->data);
}
void rec_set_dir(mdiobb_ctrl *c, int output) {
  recording_line *l = line_of(c);
  l->output = output;
  if (!output)
    l->answer_bit = 16;  // turnaround first, then 16 bits
}
void rec_set_data(mdiobb_ctrl *c, int v) { line_of(c)->data = v; }
int rec_get_data(mdiobb_ctrl *c) {
  recording_line *l = line_of(c);
  l->samples++;
  int b = l->answer_bit;
  if (b < 0 || b > 15) {
    l->answer_bit = b == 16 ? 15 : -1;
    return b == 16 ? 0 : 1;
  }
  l->answer_bit = b - 1;
  return (l->answer >> b) & 1;
}
const mdiobb_ops rec_ops = {nullptr, rec_set_mdc, rec_set_dir, rec_set_data, rec_get_data};

// One header decoded from the sent bits at `at`: {start, op, phy, reg/mmd}.
struct header {
  unsigned start, op, phy, reg;
};
unsigned bits(const std::vector<int> &v, size_t at, unsigned n) {
  unsigned x = 0;
  for (unsigned i = 0; i < n; i++)
    x = x << 1 | unsigned(v.at(at + i));
  return x;
}
std::vector<header> headers(const std::vector<int> &sent, std::vector<unsigned> *data16) {
  std::vector<header> out;
  size_t i = 0;
  while (i + 46 <= sent.size()) {
    for (unsigned k = 0; k < 32; k++)
      EXPECT_EQ(sent[i + k], 1) << "preamble bit " << k;
    i += 32;
    header h = {bits(sent, i, 2), bits(sent, i + 2, 2), bits(sent, i + 4, 5), bits(sent, i + 9, 5)};
    i += 14;
    out.push_back(h);
    // An address or write frame goes on with turnaround 1, 0 and 16 bits.
    if (h.op != 2 && !(h.start == 0 && h.op == 3)) {
      EXPECT_EQ(bits(sent, i, 2), 2u);
      if (data16)
        data16->push_back(bits(sent, i + 2, 16));
      i += 18;
    }
  }
  EXPECT_EQ(i, sent.size());
  return out;
}

TEST_F(PhyTest, BitBangedFramesForBothClauses) {
  recording_line l;
  l.ctrl.ops = &rec_ops;
  mii_bus *bus = alloc_mdio_bitbang(&l.ctrl);
  ASSERT_NE(bus, nullptr);

  // Clause 22 read of PHY 5 register 3: one frame, start 01, op 10; 16 bits and an idle clock.
  l.answer = 0xd072;
  EXPECT_EQ(mdiobb_read(bus, 5, 3), 0xd072);
  std::vector<header> h = headers(l.sent, nullptr);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].start, 1u);
  EXPECT_EQ(h[0].op, 2u);
  EXPECT_EQ(h[0].phy, 5u);
  EXPECT_EQ(h[0].reg, 3u);
  EXPECT_EQ(l.samples, 18);

  // Clause 45 read of MMD 1 register 7: an address frame (op 0x8000), then a read frame (op 0x8003).
  l.sent.clear();
  l.answer = 0xbeef;
  EXPECT_EQ(mdiobb_read(bus, 2, int(mdiobus_c45_addr(1, 0x0007))), 0xbeef);
  std::vector<unsigned> data;
  h = headers(l.sent, &data);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].start, 0u);
  EXPECT_EQ(h[0].op, 0u);
  EXPECT_EQ(h[1].start, 0u);
  EXPECT_EQ(h[1].op, 3u);
  EXPECT_EQ(h[0].phy, 2u);
  EXPECT_EQ(h[0].reg, 1u);
  EXPECT_EQ(h[1].reg, 1u);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], 0x0007u);

  // Clause 22 write: start 01, op 01, turnaround 1 0, the value.
  l.sent.clear();
  data.clear();
  EXPECT_EQ(mdiobb_write(bus, 1, 4, 0x01e1), 0);
  h = headers(l.sent, &data);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].op, 1u);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], 0x01e1u);

  // Nothing answering: the pulled-up line reads all ones.
  l.sent.clear();
  l.answer = 0xffff;
  EXPECT_EQ(mdiobb_read(bus, 31, 2), 0xffff);
  free_mdio_bitbang(bus);
}

// ---- Chip driver workarounds ----------------------------------------------

TEST_F(PhyTest, Ksz9031ReinitialisesOnlyWhenTheIdleErrorCounterSaturates) {
  for (u16 reg10 : {u16(0x00ff), u16(0x00fe)}) {
    fake_bus *f = bus_with({0x00221620});
    phy_device *phydev = mdiobus_get_phy(f->bus, 0);
    ASSERT_NE(phydev, nullptr);
    ASSERT_NE(phydev->drv, nullptr);
    phydev->autoneg = 0;
    f->phys[0].regs[10] = reg10;
    f->log.clear();
    EXPECT_EQ(phydev->drv->read_status(phydev), 0);
    bool reinit = reg10 == 0x00ff;
    // The reset of phy_init_hw, then config_init: a read and a write of MMD 0x1c.
    EXPECT_EQ(f->writes_to(0, 0, 0x8000), reinit ? 1u : 0u) << std::hex << reg10;
    EXPECT_EQ(f->writes_to(0, 13, 0x1c), reinit ? 2u : 0u) << std::hex << reg10;
    if (reinit) {
      EXPECT_EQ(phydev->link, 0);
      EXPECT_EQ(f->phys[0].mmd[0x1c << 16 | 0x23] & 1, 1);  // energy-detect power-down
      EXPECT_EQ(f->phys[0].mmd[0 << 16 | 3], 0x1a80);
    }
  }
}

TEST_F(PhyTest, Ar8030WithAResetLineResetsOncePerStretchWithoutLink) {
  level_chip &chip = *new level_chip;
  owned_chips_.emplace_back(&chip);
  chip.gc.label = "reset-lines";
  chip.gc.base = 400;
  chip.gc.ngpio = 8;
  chip.gc.direction_output = lc_dir_out;
  chip.gc.set = lc_set;
  chip.gc.get = lc_get;
  chip.gc.get_direction = lc_get_dir;
  add_chip(&chip.gc);

  fake_bus *f = make_bus();
  f->put(0, 0x004dd076);
  // Board information lives as long as the system: so do its bus name and data.
  static const char bus_id[] = "fake-ar8030";
  (void)strscpy(f->bus->id, bus_id, sizeof(f->bus->id));
  static at803x_board_data pdata = {};
  pdata.has_reset_line = 1;
  pdata.reset_line = 403;
  const mdio_board_info info = {bus_id, "", 0, &pdata};
  ASSERT_EQ(mdiobus_register_board_info(&info, 1), 0);
  ASSERT_EQ(mdiobus_register(f->bus), 0);
  phy_device *phydev = mdiobus_get_phy(f->bus, 0);
  ASSERT_NE(phydev, nullptr);
  ASSERT_NE(phydev->drv, nullptr);
  EXPECT_STREQ(phydev->drv->name, "Atheros 8030 ethernet");
  ASSERT_NE(phydev->drv->link_change_notify, nullptr);
  // The probe drove the line high (out of reset).
  ASSERT_FALSE(chip.levels.empty());
  EXPECT_EQ(chip.levels.back(), std::make_pair(3u, 1));

  const int saved[] = {0, 4, 9, 18, 20, 24};
  u16 values[] = {0x1140, 0x0de1, 0x0300, 0x0001, 0x082c, 0x4321};
  for (size_t i = 0; i < std::size(saved); i++)
    f->phys[0].regs[saved[i]] = values[i];

  auto pass = [&](int state) {
    phydev->state = state;
    phydev->drv->link_change_notify(phydev);
  };
  auto pulses = [&] {
    size_t n = 0;
    for (size_t i = 1; i < chip.levels.size(); i++)
      n += chip.levels[i - 1] == std::make_pair(3u, 0) && chip.levels[i] == std::make_pair(3u, 1);
    return n;
  };
  f->log.clear();
  pass(PHY_NOLINK);
  EXPECT_EQ(pulses(), 1u);
  // The six registers written back, in order, with what was read before.
  std::vector<access> writes;
  for (const access &a : f->log)
    if (a.write)
      writes.push_back(a);
  ASSERT_EQ(writes.size(), std::size(saved));
  for (size_t i = 0; i < std::size(saved); i++) {
    EXPECT_EQ(writes[i].reg, saved[i]);
    EXPECT_EQ(writes[i].value, values[i] & (saved[i] == 0 ? 0x7dff : 0xffff));
  }
  pass(PHY_NOLINK);
  pass(PHY_NOLINK);
  EXPECT_EQ(pulses(), 1u);
  pass(PHY_RUNNING);
  pass(PHY_NOLINK);
  EXPECT_EQ(pulses(), 2u);
  gpio_free(403);
}

TEST_F(PhyTest, RmiiReferenceClockPicksTheSettingOrFailsTheProbe) {
  struct Case {
    unsigned long rate;
    int bit7;  // register 31 bit 7 after probe and init, -1: the probe fails
  };
  const Case cases[] = {{25000000, 0}, {50000000, 1}, {33000000, -1}};
  for (const Case &c : cases) {
    fake_bus *f = make_bus();
    f->put(0, 0x00221560);  // KSZ8081
    f->phys[0].regs[31] = c.bit7 == 0 ? 0x0080 : 0;
    std::string dev = std::string(f->bus->id) + ":00";
    clk *ck = clk_register_fixed_rate(nullptr, ("rmii-" + dev).c_str(), nullptr, 0, c.rate);
    ASSERT_FALSE(IS_ERR(ck));
    ASSERT_EQ(clk_register_clkdev(ck, "rmii-ref", dev.c_str()), 0);
    ASSERT_EQ(mdiobus_register(f->bus), 0);
    phy_device *phydev = mdiobus_get_phy(f->bus, 0);
    ASSERT_NE(phydev, nullptr);
    if (c.bit7 < 0) {
      // Unbound, with no driver left behind.
      EXPECT_EQ(phydev->mdio.dev.driver, nullptr) << c.rate;
      EXPECT_EQ(phydev->drv, nullptr) << c.rate;
      EXPECT_EQ(phydev->state, PHY_DOWN);
      EXPECT_NE(log_text().find("Clock rate out of range: 33000000"), std::string::npos) << log_text();
      continue;
    }
    ASSERT_NE(phydev->drv, nullptr) << c.rate;
    EXPECT_EQ(phydev->drv->config_init(phydev), 0);
    EXPECT_EQ((f->phys[0].regs[31] >> 7) & 1, c.bit7) << c.rate;
  }
}

}  // namespace

}  // namespace zavik
