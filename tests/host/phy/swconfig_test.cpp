// The switch framework on the host: name and id assignment, the built-in
// attributes' lookup and handlers over a recording driver, the generic link
// setting and the LED trigger's "mode" words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zavik/errno.h>
#include <zavik/mii.h>
#include <zavik/switch.h>

namespace zavik {

// The LED trigger is exercised on the emulated boards; here it only counts.
int trig_inits;
int swconfig_trig_init(switch_dev *) {
  trig_inits++;
  return 0;
}
void swconfig_trig_cleanup(switch_dev *) {}

namespace {

// What the driver's operations saw, in order.
std::vector<std::string> calls;

int rec_set_pvid(switch_dev *, int port, int vlan) {
  calls.push_back("pvid " + std::to_string(port) + "=" + std::to_string(vlan));
  return 0;
}
int rec_set_ports(switch_dev *, switch_val *val) {
  // An entry with bit 2 of its flags set is marked "t", so {1, 0}, {2, 4}, {5, 0} on VLAN 1 become
  // "ports 1: 1 2t 5". One string per call lets a test compare contents and order together.
  std::string s = "ports " + std::to_string(val->port_vlan) + ":";
  for (u32 i = 0; i < val->len; i++)
    s += " " + std::to_string(val->value.ports[i].id) + ((val->value.ports[i].flags & 4) ? "t" : "");
  calls.push_back(s);
  return 0;
}
// BuiltinsOfferedByOperations cares about this operation being present in the table, not about the
// link it reports.
int rec_get_link(switch_dev *, int, switch_port_link *l) {
  l->link = true;
  l->speed = 100;
  return 0;
}
std::vector<std::pair<int, u16>> phy_writes;
// The register is checked here, so the expected lists in GenericSetLink need to hold just the port
// and the value.
int rec_phy_write(switch_dev *, int port, u8 reg, u16 v) {
  EXPECT_EQ(reg, MII_BMCR);
  phy_writes.push_back({port, v});
  return 0;
}

// The lookup result is compared with this entry's address and nothing is called through it, so the
// null pointers do no harm.
const switch_attr own_link[] = {{0, SWITCH_TYPE_INT, "link", "own", nullptr, nullptr, 0, 0, 0}};

// The device keeps the pointer to ops, hence the static tables in the tests. Six ports and sixteen
// VLANs are the limits the refused requests below step over: port 6, VLAN 16, seven entries.
switch_dev make_dev(const switch_dev_ops *ops, const char *alias = "eth0") {
  switch_dev d = {};
  d.ops = ops;
  d.name = "test switch";
  d.alias = alias;
  d.ports = 6;
  d.vlans = 16;
  return d;
}

TEST(Swconfig, NamesReusedIdsNot) {
  static const switch_dev_ops ops = {};
  switch_dev a = make_dev(&ops), b = make_dev(&ops), c = make_dev(&ops), d = make_dev(&ops);
  ASSERT_EQ(register_switch(&a, nullptr), 0);
  ASSERT_EQ(register_switch(&b, nullptr), 0);
  ASSERT_EQ(register_switch(&c, nullptr), 0);
  EXPECT_STREQ(a.devname, "switch0");
  EXPECT_STREQ(b.devname, "switch1");
  EXPECT_STREQ(c.devname, "switch2");
  EXPECT_LT(a.id, b.id);
  EXPECT_LT(b.id, c.id);
  // Saved before the switch goes, to show that the old id finds nothing even after the name
  // "switch1" has become free.
  unsigned old = b.id;
  unregister_switch(&b);
  EXPECT_EQ(swconfig_get_dev_by_id(old), nullptr);
  ASSERT_EQ(register_switch(&d, nullptr), 0);
  // A name takes the lowest free number, here the 1 that b gave back, while ids keep rising past
  // c's.
  EXPECT_STREQ(d.devname, "switch1");
  EXPECT_GT(d.id, c.id);
  switch_dev *found = swconfig_get_dev_by_id(d.id);
  ASSERT_EQ(found, &d);
  // A successful lookup hands the device back with sw_mutex held; it has to be released before the
  // switch is unregistered.
  mutex_unlock(&found->sw_mutex);
  unregister_switch(&a);
  unregister_switch(&c);
  unregister_switch(&d);
}

TEST(Swconfig, AllThirtyTwoNamesTaken) {
  static const switch_dev_ops ops = {};
  // Sized once, before the first registration: the framework keeps pointers to the elements, which
  // growing the vector would move.
  std::vector<switch_dev> devs(33, make_dev(&ops));
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(register_switch(&devs[i], nullptr), 0);
  EXPECT_EQ(register_switch(&devs[32], nullptr), -ENFILE);
  for (int i = 0; i < 32; i++)
    unregister_switch(&devs[i]);
}

TEST(Swconfig, BuiltinsOfferedByOperations) {
  static const switch_dev_ops bare = {};
  // The tables are positional: three attribute lists (global, port, VLAN), then the operations.
  // Setting a pvid without being able to read it is enough for "pvid" to be offered.
  static const switch_dev_ops linked = {{}, {}, {}, nullptr, nullptr, nullptr, rec_set_pvid, nullptr, nullptr,
                                         rec_get_link, nullptr, nullptr, nullptr, nullptr};
  static const switch_dev_ops own = {{}, {1, own_link}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      rec_get_link, nullptr, nullptr, nullptr, nullptr};
  switch_dev a = make_dev(&bare), b = make_dev(&linked), c = make_dev(&own);
  trig_inits = 0;
  ASSERT_EQ(register_switch(&a, nullptr), 0);
  ASSERT_EQ(register_switch(&b, nullptr), 0);
  ASSERT_EQ(register_switch(&c, nullptr), 0);
  EXPECT_EQ(trig_inits, 2);  // only switches with a link operation get a trigger
  // No pvid operations: no "pvid"; apply and reset always.
  EXPECT_EQ(swconfig_lookup_attr(&a, SWITCH_CMD_GET_PORT, 0x1000), nullptr);
  // Built-in ids start at 0x1000 in each of the three groups, while a driver's own are indexes
  // from 0. Among the VLAN attributes 0x1000 is "ports", which needs an operation that this driver
  // lacks.
  EXPECT_EQ(swconfig_lookup_attr(&a, SWITCH_CMD_GET_VLAN, 0x1000), nullptr);
  ASSERT_NE(swconfig_lookup_attr(&a, SWITCH_CMD_SET_GLOBAL, 0x1001), nullptr);
  EXPECT_STREQ(swconfig_lookup_attr(&a, SWITCH_CMD_SET_GLOBAL, 0x1001)->name, "reset");
  EXPECT_EQ(swconfig_lookup_attr(&a, SWITCH_CMD_SET_GLOBAL, 0x1002), nullptr);
  EXPECT_STREQ(swconfig_lookup_attr(&b, SWITCH_CMD_GET_PORT, 0x1000)->name, "pvid");
  EXPECT_STREQ(swconfig_lookup_attr(&b, SWITCH_CMD_GET_PORT, 0x1001)->name, "link");
  // The driver's own "link" hides the built-in one.
  EXPECT_EQ(swconfig_lookup_attr(&c, SWITCH_CMD_GET_PORT, 0x1001), nullptr);
  EXPECT_EQ(swconfig_lookup_attr(&c, SWITCH_CMD_GET_PORT, 0), &own_link[0]);
  EXPECT_EQ(swconfig_lookup_attr(&c, SWITCH_CMD_GET_PORT, 1), nullptr);
  // The "apply" of a driver without apply_config succeeds.
  const switch_attr *apply = swconfig_lookup_attr(&a, SWITCH_CMD_SET_GLOBAL, 0x1000);
  switch_val v = {};
  EXPECT_EQ(apply->set(&a, apply, &v), 0);
  unregister_switch(&a);
  unregister_switch(&b);
  unregister_switch(&c);
}

TEST(Swconfig, PortsSetPrimaryVlansOfUntaggedFirst) {
  static const switch_dev_ops ops = {{}, {}, {}, nullptr, rec_set_ports, nullptr, rec_set_pvid, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};
  switch_dev d = make_dev(&ops);
  ASSERT_EQ(register_switch(&d, nullptr), 0);
  const switch_attr *ports = swconfig_lookup_attr(&d, SWITCH_CMD_SET_VLAN, 0x1000);
  ASSERT_NE(ports, nullptr);
  // Seven slots for a six-port switch, so the refused request with len 7 still describes memory
  // that exists.
  switch_port list[7] = {{1, 0}, {2, 4}, {5, 0}};
  switch_val v = {};
  v.port_vlan = 1;
  v.len = 3;
  v.value.ports = list;
  calls.clear();
  ASSERT_EQ(ports->set(&d, ports, &v), 0);
  // Ports 1 and 5 are untagged and get VLAN 1 as their primary VLAN; port 2 is tagged and gets
  // none. The port list itself is passed on last.
  EXPECT_EQ(calls, (std::vector<std::string>{"pvid 1=1", "pvid 5=1", "ports 1: 1 2t 5"}));

  // A refused request changes nothing, also when only a later entry is
  // out of range.
  struct {
    u32 vlan, len, ids[3];
  } bad[] = {{16, 1, {1}}, {1, 7, {1}}, {1, 1, {6}}, {1, 2, {1, 6}}, {1, 3, {1, 2, 0xffffffff}}};
  // In the last two cases valid ports come before the bad one, so the whole list has to be checked
  // before the first pvid call. 0xffffffff turns into -1 as an int and would slip past a signed
  // upper bound.
  for (auto &b : bad) {
    calls.clear();
    v.port_vlan = b.vlan;
    v.len = b.len;
    for (int i = 0; i < 3; i++)
      list[i] = {b.ids[i], 0};
    EXPECT_EQ(ports->set(&d, ports, &v), -EINVAL) << "case " << (&b - bad);
    EXPECT_EQ(calls.size(), 0u);
  }
  unregister_switch(&d);
}

TEST(Swconfig, GenericSetLink) {
  static const switch_dev_ops ops = {{}, {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, rec_phy_write};
  switch_dev d = make_dev(&ops);
  // The values combine BMCR bits: 0x1000 with 0x0200 enables and restarts negotiation, 0x2000 is
  // 100 Mbit/s, 0x0040 is 1000 Mbit/s and 0x0100 full duplex. Negotiation takes two writes, first
  // 0 and then 0x1200. A speed of 2500 has no encoding and must fail before anything is written.
  struct {
    bool aneg, duplex;
    int speed, err;
    std::vector<std::pair<int, u16>> writes;
  } cases[] = {
      {true, false, 0, 0, {{3, 0}, {3, 0x1200}}},
      {false, true, 100, 0, {{3, 0x2100}}},
      {false, true, 1000, 0, {{3, 0x0140}}},
      {false, false, 10, 0, {{3, 0}}},
      {false, true, 2500, -ENOTSUPP, {}},
  };
  for (auto &c : cases) {
    phy_writes.clear();
    switch_port_link l = {};
    l.aneg = c.aneg;
    l.duplex = c.duplex;
    l.speed = c.speed;
    EXPECT_EQ(switch_generic_set_link(&d, 3, &l), c.err);
    EXPECT_EQ(phy_writes, c.writes) << c.speed;
  }
}

TEST(Swconfig, LedModeWords) {
  // The word "none" drops what came before it, so "link none tx" leaves tx alone. Formatting puts
  // a space after each word, but "none" stands without one. Input with no word at all is an error,
  // not "none".
  struct {
    const char *in;
    int err;
    const char *out;
  } cases[] = {
      {"link tx\n", 0, "link tx \n"}, {"rx", 0, "rx \n"},   {"link none tx", 0, "tx \n"},
      {"none\n", 0, "none\n"},        {"\n", -EINVAL, ""}, {"", -EINVAL, ""},
      {"link txx", -EINVAL, ""},
  };
  for (auto &c : cases) {
    // A recognisable start value: a failed parse must leave the caller's mode as it was, even when
    // a valid word came first, as in "link txx".
    u8 mode = 0x55;
    EXPECT_EQ(swconfig_led_mode_parse(c.in, strlen(c.in), &mode), c.err) << c.in;
    if (c.err) {
      EXPECT_EQ(mode, 0x55) << c.in;
      continue;
    }
    char buf[32];
    swconfig_led_mode_format(mode, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
}  // namespace zavik
