// The AR8xxx and IP17xx switch drivers on fake MDIO buses that hold the
// chips' register files: identification by the control word, the address
// ageing time and its register, and the IP175C's VLAN group field.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <host/printk.h>
#include <zavik/ar8327_platform.h>
#include <zavik/errno.h>
#include <zavik/mii.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/switch.h>
#include <zavik/timer.h>
#include <zavik/interrupt.h>
#include <zavik/leds.h>

#include "../../../drivers/gpio/gpiolib.h"
#include "../../../drivers/net/phy/ar8216.h"

namespace zavik {

// Declared by hand because the fixture calls these start-up functions itself, in the order they
// depend on each other.
int ar8216_init();
int ip17xx_init();
int phy_init();
void driver_init();

// ---- Host halves the PHY library and the drivers reach ----------------------

// The LED trigger and the switch LEDs are exercised on the emulated boards;
// no board data here lists an LED.
int swconfig_trig_init(switch_dev *) { return 0; }
void swconfig_trig_cleanup(switch_dev *) {}
int of_led_classdev_register(device *, fwnode_handle *, led_classdev *) { return -ENOSYS; }
void led_classdev_unregister(led_classdev *) {}
// Work items never run: MIB polling stays off.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
unsigned long __msecs_to_jiffies(unsigned int m) { return m; }
// Every interrupt request fails, so no handler is installed and the stubs for freeing, disabling
// and enabling have nothing to do.
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) {
  return -ENOSYS;
}
const char *free_irq(unsigned int, void *) { return nullptr; }
int disable_irq_nosync(unsigned int) { return 0; }
void enable_irq(unsigned int) {}
int sysfs_create_link_nowarn(kobject *, kobject *, const char *) { return 0; }
// Sleeps return at once.
void msleep(unsigned int) {}
void usleep_range(unsigned long, unsigned long) {}
int gpiolib_cdev_register(gpio_device *) { return 0; }
void gpiolib_cdev_unregister(gpio_device *) {}
int gpiochip_sysfs_register(gpio_device *) { return 0; }
void gpiochip_sysfs_unregister(gpio_device *) {}
// Even here a null descriptor is told apart from a valid one that cannot be exported.
int gpiod_export(gpio_desc *desc, bool) { return desc ? -ENODEV : -EINVAL; }
void gpiod_unexport(gpio_desc *) {}
void gpiochip_irqchip_remove(gpio_chip *) {}
int alloc_chrdev_region(u32 *, unsigned, unsigned, const char *) { return -ENOSYS; }

namespace {

// Holds what was logged since the last host::reset_printk(), so a test resets the log before the
// step whose messages it checks.
std::string log_text() { return host::printk_messages.text; }

// An AR8xxx: port PHYs at 0-4, the paged 32-bit registers at 0x10-0x17
// behind the page at 0x18, each half stored as written.
struct ar8xxx_bus {
  mii_bus *bus;
  // Set by a write to address 0x18 and then used by each access at 0x10-0x17 until the next such
  // write.
  u16 page = 0;
  std::map<u32, u32> regs;
  u32 phy_id = 0x004dd034;
  // Looks before indexing, so reading an unset register gives 0 and adds no entry to the map.
  u32 reg(u32 r) { return regs.count(r) ? regs[r] : 0; }
};

int ar_read(mii_bus *bus, int addr, int regnum) {
  auto *f = static_cast<ar8xxx_bus *>(bus->priv);
  if (addr < 5) {
    if (regnum == MII_PHYSID1)
      return static_cast<int>(f->phy_id >> 16);
    if (regnum == MII_PHYSID2)
      return static_cast<int>(f->phy_id & 0xffff);
    return 0;  // out of reset, nothing else
  }
  if (addr >= 0x10 && addr <= 0x17) {
    // The page gives the register address from bit 9 up, the low three bits of the PHY address
    // give bits 6-8 and the register number without its lowest bit gives bits 2-5. Register 0x618
    // is therefore page 3, address 0x10, numbers 12 and 13.
    u32 r = (static_cast<u32>(f->page) << 9) | (static_cast<u32>(addr & 7) << 6) | ((regnum & 0x1e) << 1);
    u32 v = f->reg(r);
    // An even number reads the low half of the 32-bit register, the odd one after it the high
    // half.
    return static_cast<int>((regnum & 1) ? v >> 16 : v & 0xffff);
  }
  // All ones is what an MDIO read returns when no device answers.
  return 0xffff;
}

// Writes to the port PHYs are accepted and dropped; the page and the paged registers are the state
// that is kept.
int ar_write(mii_bus *bus, int addr, int regnum, u16 val) {
  auto *f = static_cast<ar8xxx_bus *>(bus->priv);
  if (addr == 0x18 && regnum == 0) {
    f->page = val;
  } else if (addr >= 0x10 && addr <= 0x17) {
    u32 r = (static_cast<u32>(f->page) << 9) | (static_cast<u32>(addr & 7) << 6) | ((regnum & 0x1e) << 1);
    u32 v = f->reg(r);
    // Replaces one half and keeps the other, so a 32-bit value arrives as two independent writes.
    // With 0xabcd0000 stored, writing 43 to the low half gives 0xabcd002b.
    f->regs[r] = (regnum & 1) ? (v & 0xffff) | (static_cast<u32>(val) << 16) : (v & 0xffff0000u) | val;
  }
  return 0;
}

// An IP17xx: every (PHY, register) pair is a register.
struct ip17xx_bus {
  mii_bus *bus;
  std::map<std::pair<int, int>, u16> regs;
};

// Uses find() so that a read does not create the register; one that was not set reads as 0.
int ip_read(mii_bus *bus, int addr, int regnum) {
  auto *f = static_cast<ip17xx_bus *>(bus->priv);
  auto it = f->regs.find({addr, regnum});
  return it == f->regs.end() ? 0 : it->second;
}

int ip_write(mii_bus *bus, int addr, int regnum, u16 val) {
  static_cast<ip17xx_bus *>(bus->priv)->regs[{addr, regnum}] = val;
  return 0;
}

int take_first(switch_dev *dev, int, void *arg) {
  *static_cast<switch_dev **>(arg) = dev;
  // A nonzero result ends the walk, which leaves the first device in arg instead of the last.
  return 1;
}

// With no switch registered the callback does not run and the result stays null; TearDown relies
// on this to detect a leftover switch.
switch_dev *first_switch() {
  switch_dev *dev = nullptr;
  (void)swconfig_for_each_dev(0, take_first, &dev);
  return dev;
}

// Needs an exact match and returns null for an unknown name, so callers assert the result before
// using it.
const switch_attr *attr_named(const switch_attrlist &list, const char *name) {
  for (int i = 0; i < list.n_attr; i++)
    if (!strcmp(list.attr[i].name, name))
      return &list.attr[i];
  return nullptr;
}

// The RGMII mode and the two delays show up as bits 26, 25 and 24 of the pad word, and the
// selections 1 and 2 are placed at bits 22 and 20. The AR8327 test compares the whole word.
ar8327_pad_setup pad0 = {AR8327_PAD_MAC_RGMII, false, false, false, true, true, false, 1, 2, false};
ar8327_platform_data pdata = {.pad0 = &pad0, .port0 = {1, AR8327_SPEED_1000, 1, 1, 1}};

class SwitchDrivers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Test suites can be set up again in one process, for instance when tests are repeated, but
    // the drivers may be registered just once.
    static bool inited;
    if (inited)
      return;
    inited = true;
    radix_tree_init();
    driver_init();
    ASSERT_EQ(phy_init(), 0);
    ASSERT_EQ(ar8216_init(), 0);
    ASSERT_EQ(ip17xx_init(), 0);
  }
  void SetUp() override { host::reset_printk(); }
  void TearDown() override {
    // A bus the test body already unregistered is just freed here. The bodies unregister their own
    // buses because the register file behind priv is a local that ends with the body.
    for (mii_bus *bus : buses_) {
      if (bus->state == MDIOBUS_REGISTERED)
        mdiobus_unregister(bus);
      mdiobus_free(bus);
    }
    EXPECT_EQ(first_switch(), nullptr);
  }
  // The bus comes back unregistered. Chips are identified during registration, so a test first
  // fills in the register file.
  mii_bus *new_bus(void *priv, int (*rd)(mii_bus *, int, int), int (*wr)(mii_bus *, int, int, u16)) {
    mii_bus *bus = mdiobus_alloc();
    bus->name = "fake";
    snprintf(bus->id, sizeof(bus->id), "fake-%d", next_id_++);
    bus->priv = priv;
    bus->read = rd;
    bus->write = wr;
    // A set bit keeps an address from being scanned. Leaving 0-4 open stops the addresses of the
    // paged registers from being taken for PHYs; the IP17xx tests narrow the mask to address 0.
    bus->phy_mask = ~0x1fu;  // the port PHYs only
    buses_.push_back(bus);
    return bus;
  }
  std::vector<mii_bus *> buses_;
  static inline int next_id_ = 0;
};

TEST_F(SwitchDrivers, ControlWordIdentifiesTheChip) {
  // The low byte is the revision and the byte above it the version: 0x0201 is reported as version
  // 2, revision 1, which no driver entry matches.
  struct Case {
    u32 ctrl;
    const char *found;
  } cases[] = {
      {0x00001001, "Atheros AR8316 rev. 1 switch registered"},
      {0x00000301, "Atheros AR8236 rev. 1 switch registered"},
      {0x00000101, "Atheros AR8216 rev. 1 switch registered"},
      {0x00000201, "ar8216: Unknown Atheros device [ver=2, rev=1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ctrl);
    host::reset_printk();
    ar8xxx_bus f;
    f.bus = new_bus(&f, ar_read, ar_write);
    f.regs[0] = c.ctrl;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    EXPECT_NE(log_text().find(c.found), std::string::npos) << log_text();
    switch_dev *dev = first_switch();
    EXPECT_EQ(dev != nullptr, c.ctrl != 0x201);
    // The bus has to go before f does, at the end of this round. It also removes the switch, so
    // the next round's first_switch() sees its own chip.
    mdiobus_unregister(f.bus);
  }
}

TEST_F(SwitchDrivers, AgeTimeIsRangeCheckedAndWrittenInSevenSecondUnits) {
  // The time is rounded to the nearest 7 seconds and the result must lie in 1-65535. 3 rounds to 0
  // and is refused, 4 gives 1; 458748 is 65535 * 7 + 3 and still rounds down, one second more
  // would give 65536.
  EXPECT_EQ(ar8xxx_age_time_val(3), -EINVAL);
  EXPECT_EQ(ar8xxx_age_time_val(458749), -EINVAL);
  EXPECT_EQ(ar8xxx_age_time_val(4), 1);
  EXPECT_EQ(ar8xxx_age_time_val(458748), 65535);

  // An AR8327, started at probe from its board data.
  ar8xxx_bus f;
  f.bus = new_bus(&f, ar_read, ar_write);
  f.regs[0] = 0x00001204;
  mdio_board_info info = {.bus_id = "", .modalias = "", .mdio_addr = 0, .platform_data = &pdata};
  // Board data is matched by bus id, so the bus gets a fixed name before the entry copies the
  // pointer to it.
  snprintf(const_cast<char *>(f.bus->id), sizeof(f.bus->id), "fake-ar8327");
  info.bus_id = f.bus->id;
  // Listed before the bus is registered, since the probe that looks for the data runs during
  // registration.
  ASSERT_EQ(mdiobus_register_board_info(&info, 1), 0);
  ASSERT_EQ(mdiobus_register(f.bus), 0);
  switch_dev *dev = first_switch();
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->name, "Atheros AR8327");
  // The pad word: RGMII with both delays, selections 1 and 2.
  EXPECT_EQ(f.reg(0x004), (1u << 26) | (1u << 25) | (1u << 24) | (1u << 22) | (2u << 20));

  const switch_attr *age = attr_named(dev->ops->attr_global, "arl_age_time");
  ASSERT_NE(age, nullptr);
  switch_val val = {};
  // Besides the two values next to the limits, 0xffffffff covers the one that an int would see as
  // negative.
  for (u32 bad : {3u, 458749u, 0xffffffffu}) {
    val.value.i = bad;
    EXPECT_EQ(age->set(dev, age, &val), -EINVAL) << bad;
  }
  val.value.i = 300;
  ASSERT_EQ(age->set(dev, age, &val), 0);
  // Stored after the attribute was set, so the value found later must come from apply_config. Its
  // upper half shows that the other bits are kept; 300 seconds rounds to 43 units.
  f.regs[0x618] = 0xabcd0000;
  ASSERT_EQ(dev->ops->apply_config(dev), 0);
  EXPECT_EQ(f.reg(0x618), 0xabcd0000u | 43);

  // "vlan_prio" on the CPU port and out of range.
  const switch_attr *prio = attr_named(dev->ops->attr_port, "vlan_prio");
  ASSERT_NE(prio, nullptr);
  val.port_vlan = 0;
  val.value.i = 1;
  EXPECT_EQ(prio->set(dev, prio, &val), -EOPNOTSUPP);
  val.port_vlan = 2;
  val.value.i = 8;
  EXPECT_EQ(prio->set(dev, prio, &val), -EINVAL);
  mdiobus_unregister(f.bus);
}

TEST_F(SwitchDrivers, Ip175cGroupFieldFollowsTheHighestVlanAndRawAccessNeedsARegister) {
  ip17xx_bus f;
  f.bus = new_bus(&f, ip_read, ip_write);
  f.bus->phy_mask = ~0x1u;
  // Both words must be in place before registration, which reads them to choose the driver.
  f.regs[{0, 2}] = 0x0243;
  f.regs[{0, 3}] = 0x0d80;  // model 0x18, revision 0: not an IP178C or IP175D
  // The low four bits start clear, so the group field found there later was put in by the driver.
  f.regs[{30, 9}] = 0x00f0;
  ASSERT_EQ(mdiobus_register(f.bus), 0);
  EXPECT_NE(log_text().find("IP17xx: Found IP175C at fake-"), std::string::npos) << log_text();
  phy_device *phydev = mdiobus_get_phy(f.bus, 0);
  ASSERT_NE(phydev, nullptr);
  ASSERT_NE(phydev->drv, nullptr);

  auto *nd = static_cast<net_device *>(kzalloc(sizeof(net_device), GFP_KERNEL));
  (void)strscpy(nd->name, "eth9", sizeof(nd->name));
  // Attached before config_init, which takes the switch's alias from the name of this network
  // device.
  phydev->attached_dev = nd;
  ASSERT_EQ(phydev->drv->config_init(phydev), 0);
  ASSERT_EQ(phydev->drv->config_init(phydev), 0);  // registers once
  switch_dev *dev = first_switch();
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->alias, "eth9");

  switch_port ports[] = {{0, 0}, {5, 1u << SWITCH_PORT_FLAG_TAGGED}};
  switch_val val = {};
  val.port_vlan = 10;
  val.len = 2;
  val.value.ports = ports;
  // VLAN 10 becomes the highest in use, and the group field is then expected to hold 7.
  ASSERT_EQ(dev->ops->set_vlan_ports(dev, &val), 0);
  const u16 control = f.regs[{30, 9}];
  EXPECT_EQ(control & 7, 7);
  EXPECT_EQ(control & (1u << 3), 0u);  // router mode stays off

  const switch_attr *phy = attr_named(dev->ops->attr_global, "phy");
  const switch_attr *v = attr_named(dev->ops->attr_global, "val");
  ASSERT_TRUE(phy && v);
  val = {};
  // PHY addresses end at 31. Setting 32 is not an error, but it leaves no register selected: the
  // attribute reads back as 65535, and both reading and writing "val" are refused.
  val.value.i = 32;
  ASSERT_EQ(phy->set(dev, phy, &val), 0);
  ASSERT_EQ(phy->get(dev, phy, &val), 0);
  EXPECT_EQ(val.value.i, 65535u);
  EXPECT_EQ(v->get(dev, v, &val), -EINVAL);
  val.value.i = 1;
  EXPECT_EQ(v->set(dev, v, &val), -EINVAL);

  // The PHY still points to nd, so the bus is torn down before the memory is freed.
  mdiobus_unregister(f.bus);
  kfree(nd);
}

TEST_F(SwitchDrivers, UnknownIp17xxModelIsRefused) {
  ip17xx_bus f;
  f.bus = new_bus(&f, ip_read, ip_write);
  f.bus->phy_mask = ~0x1u;
  f.regs[{0, 2}] = 0x0243;
  // Bits 4-9 of the second id word are the model and the low four the revision: 0x0c72 splits into
  // 7 and 2, the numbers in the message below.
  f.regs[{0, 3}] = 0x0c72;  // model 7
  // Registering the bus succeeds even so; it is the driver that turns the chip down, and the null
  // priv below shows it left no state on the PHY.
  ASSERT_EQ(mdiobus_register(f.bus), 0);
  EXPECT_NE(log_text().find("IP17xx: Found an unknown IC+ switch with model number 07, revision 2."),
            std::string::npos)
      << log_text();
  phy_device *phydev = mdiobus_get_phy(f.bus, 0);
  ASSERT_NE(phydev, nullptr);
  EXPECT_EQ(phydev->priv, nullptr);
  mdiobus_unregister(f.bus);
}

}  // namespace
}  // namespace zavik
