// Device properties: built-in set lookups by type, count and overflow, the
// primary-then-secondary rule, strings and matching, PHY modes, MAC address
// candidates, deep copies with their failures, attaching and removing sets.
#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include <host/alloc.h>
#include <host/io.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/property.h>

namespace zavik {
namespace {

// The entry keeps the caller's pointer, so data must outlive it or be copied first. The length is
// in bytes, which for u8 equals the element count.
property_entry u8_array(const char *name, const u8 *data, size_t n) {
  property_entry e{};
  e.name = name;
  e.length = n;
  e.is_array = true;
  e.pointer.u8_data = data;
  return e;
}
// Length is in bytes: 3 elements give 12. Passing n as 0, or null data, builds the faulty entries
// that the failure tests need.
property_entry u32_array(const char *name, const u32 *data, size_t n) {
  property_entry e{};
  e.name = name;
  e.length = n * 4;
  e.is_array = true;
  e.pointer.u32_data = data;
  return e;
}
// The value sits in the entry itself and is_array stays false, so no outside storage is involved.
property_entry u16_value(const char *name, u16 v) {
  property_entry e{};
  e.name = name;
  e.length = 2;
  e.value.u16_data = v;
  return e;
}
// The length is that of one pointer, not of the text. A null s is allowed and makes a property
// whose string is null.
property_entry string(const char *name, const char *s) {
  property_entry e{};
  e.name = name;
  e.length = sizeof(const char *);
  e.is_string = true;
  e.value.str = s;
  return e;
}
property_entry strings(const char *name, const char *const *s, size_t n) {
  property_entry e{};
  e.name = name;
  e.length = n * sizeof(const char *);
  e.is_array = true;
  e.is_string = true;
  e.pointer.str = s;
  return e;
}

const u32 lines[3] = {24, 0x10, 0xdeadbeef};
const char *const labels[2] = {"wan", "lan"};
// The lowest bit of the first byte marks a group address: it is set in 0x01 and clear in 0x02.
// That makes this one unfit as a device address and the next one usable.
const u8 multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 local[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Attaches one property to d.
void attach_to(device *d, const property_entry &prop) {
  // The empty second entry, with its null name, ends the set.
  property_entry props[2] = {prop, {}};
  ASSERT_EQ(device_add_properties(d, props), 0);
}

struct PropertyTest : ::testing::Test {
  device dev{};
  long live;
  void SetUp() override {
    host::device_init(&dev, "dev0");
    // Tests that install a primary node of their own must set this back to null before they end,
    // because TearDown expects it and the node is a local variable.
    dev.fwnode = nullptr;
    live = host::kmalloc_live();
  }
  void TearDown() override {
    // Frees the attached set before the allocation count is compared. It also runs when a test has
    // attached nothing or has removed its set already.
    device_remove_properties(&dev);
    EXPECT_EQ(dev.fwnode, nullptr);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  void attach(std::initializer_list<property_entry> props) {
    std::vector<property_entry> v(props);
    // Adds the terminator, so callers list just the real entries.
    v.push_back({});
    ASSERT_EQ(device_add_properties(&dev, v.data()), 0);
  }
};

TEST_F(PropertyTest, IntegerReadsByTypeCountAndOverflow) {
  attach({u32_array("ngpios", lines, 3), u16_value("width", 0x1234), u8_array("mac-address", local, 6)});
  // A null buffer with count 0 asks for the number of elements: 12 bytes hold 3 u32. The next line
  // reads the same bytes as u8 and gets 12, so the reader's type decides the width.
  EXPECT_EQ(device_property_read_u32_array(&dev, "ngpios", nullptr, 0), 3);
  EXPECT_EQ(device_property_read_u8_array(&dev, "ngpios", nullptr, 0), 12);
  u32 v[4] = {};
  // Four u32 need 16 bytes and the property has 12. Too large a request is an error, not a short
  // read.
  EXPECT_EQ(device_property_read_u32_array(&dev, "ngpios", v, 4), -EOVERFLOW);
  // This count times 4 does not fit in size_t, so it must be refused rather than wrap round.
  EXPECT_EQ(device_property_read_u32_array(&dev, "ngpios", v, static_cast<size_t>(-1) / 2), -EOVERFLOW);
  ASSERT_EQ(device_property_read_u32_array(&dev, "ngpios", v, 3), 0);
  EXPECT_EQ(v[0], 24u);
  EXPECT_EQ(v[2], 0xdeadbeefu);
  u16 w = 0;
  EXPECT_EQ(device_property_read_u16_array(&dev, "width", &w, 1), 0);
  EXPECT_EQ(w, 0x1234);
  u64 big;
  // A u64 needs 8 bytes and the stored value has 2; it is not widened.
  EXPECT_EQ(device_property_read_u64_array(&dev, "width", &big, 1), -EOVERFLOW);
  EXPECT_EQ(device_property_read_u32_array(&dev, "NGPIOS", v, 1), -EINVAL);  // names are case-sensitive
  EXPECT_EQ(device_property_read_u32_array(&dev, "absent", nullptr, 0), -EINVAL);
  EXPECT_TRUE(device_property_present(&dev, "width"));
  EXPECT_FALSE(device_property_present(&dev, "absent"));

  // An array entry without data.
  device other{};
  // The length says 4 bytes but the pointer is null. The property exists, so the error is -ENODATA
  // and not the -EINVAL of an absent one.
  attach_to(&other, u32_array("empty", nullptr, 1));
  EXPECT_EQ(device_property_read_u32_array(&other, "empty", v, 1), -ENODATA);
  // TearDown cleans up dev alone, so this set has to be removed here or it would count as a leak.
  device_remove_properties(&other);
}

TEST_F(PropertyTest, NullNodeAndPrimaryWithoutTheSlot) {
  u32 v;
  EXPECT_EQ(fwnode_property_read_u32_array(nullptr, "x", &v, 1), -EINVAL);
  EXPECT_FALSE(fwnode_property_present(nullptr, "x"));
  EXPECT_EQ(fwnode_property_read_string_array(nullptr, "x", nullptr, 0), -EINVAL);

  // A primary node that cannot read: -ENXIO, the secondary is not asked.
  static const fwnode_operations no_reads = {};
  fwnode_handle primary = {nullptr, &no_reads};
  dev.fwnode = &primary;
  // With a primary already in place the set is hung on it as its secondary, so dev.fwnode does not
  // change. Removing the set must clear that link again.
  attach({u32_array("ngpios", lines, 3)});
  EXPECT_EQ(dev.fwnode, &primary);
  EXPECT_TRUE(device_property_present(&dev, "ngpios"));  // presence falls back
  EXPECT_EQ(device_property_read_u32_array(&dev, "ngpios", &v, 1), -ENXIO);
  device_remove_properties(&dev);
  EXPECT_EQ(dev.fwnode, &primary);
  EXPECT_EQ(primary.secondary, nullptr);
  dev.fwnode = nullptr;
}

// -EINVAL means "no such property" and sends the lookup on to the secondary, unlike the -ENXIO of
// a node without the slot.
int primary_reads_none(const fwnode_handle *, const char *, unsigned int, void *, size_t) { return -EINVAL; }

TEST_F(PropertyTest, SecondaryAnswersWhenThePrimaryHasNoSuchProperty) {
  fwnode_operations ops{};
  ops.property_read_int_array = primary_reads_none;
  fwnode_handle primary = {nullptr, &ops};
  dev.fwnode = &primary;
  attach({u32_array("ngpios", lines, 3)});
  u32 v[3];
  EXPECT_EQ(device_property_read_u32_array(&dev, "ngpios", v, 3), 0);
  EXPECT_EQ(v[1], 0x10u);
  device_remove_properties(&dev);
  dev.fwnode = nullptr;
}

// Dropping a shared primary node keeps its secondary for the parent that
// shares it; an unshared one loses it.
TEST_F(PropertyTest, PrimaryDroppedKeepsTheSecondaryOfASharingParent) {
  fwnode_operations ops{};
  fwnode_handle primary = {nullptr, &ops}, secondary = {nullptr, &ops};
  device parent{};
  host::device_init(&parent, "parent");
  parent.fwnode = &primary;
  // The secondary is linked to the node the parent points at. Dev is given the same primary below,
  // so both devices share this link.
  set_secondary_fwnode(&parent, &secondary);
  ASSERT_EQ(primary.secondary, &secondary);
  dev.parent = &parent;
  dev.fwnode = &primary;
  // Dev moves on to the secondary, but the parent still reaches that node through
  // primary.secondary, so the link must stay.
  set_primary_fwnode(&dev, nullptr);
  EXPECT_EQ(dev.fwnode, &secondary);
  EXPECT_EQ(primary.secondary, &secondary);

  // Without a parent no sharer is found, and dropping the primary now cuts the link as well.
  dev.parent = nullptr;
  dev.fwnode = &primary;
  set_primary_fwnode(&dev, nullptr);
  EXPECT_EQ(dev.fwnode, &secondary);
  EXPECT_EQ(primary.secondary, nullptr);
  dev.fwnode = nullptr;
}

TEST_F(PropertyTest, StringsAndMatching) {
  attach({string("label", "status"), strings("names", labels, 2), string("nothing", nullptr)});
  const char *s = nullptr;
  EXPECT_EQ(device_property_read_string(&dev, "label", &s), 0);
  EXPECT_STREQ(s, "status");
  EXPECT_EQ(device_property_read_string_array(&dev, "names", nullptr, 0), 2);
  const char *out[3] = {};
  // Asking for 3 strings when 2 exist returns 2, where an integer read would give -EOVERFLOW. With
  // room for 1 below, the result is 1.
  EXPECT_EQ(device_property_read_string_array(&dev, "names", out, 3), 2);
  EXPECT_STREQ(out[1], "lan");
  EXPECT_NE(out[1], labels[1]);  // the set's own copy
  EXPECT_EQ(device_property_read_string_array(&dev, "names", out, 1), 1);
  EXPECT_EQ(device_property_match_string(&dev, "names", "lan"), 1);
  // -ENODATA says the list exists but lacks this exact string; the absent property below gives
  // -EINVAL. On success the result is the index, so "lan" gives 1.
  EXPECT_EQ(device_property_match_string(&dev, "names", "LAN"), -ENODATA);
  EXPECT_EQ(device_property_match_string(&dev, "absent", "lan"), -EINVAL);
  // Matching needs a temporary array for the string pointers, so even this lookup can run out of
  // memory.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(device_property_match_string(&dev, "names", "lan"), -ENOMEM);
  // A null string is a successful read that overwrites s, which still pointed at "status".
  EXPECT_EQ(device_property_read_string(&dev, "nothing", &s), 0);
  EXPECT_EQ(s, nullptr);
}

TEST_F(PropertyTest, PhyModes) {
  struct {
    property_entry prop;
    // Either the mode number or a negative error: -ENODEV for a name that is no known mode,
    // -EINVAL when neither of the two property names is present.
    int want;
  } cases[] = {
      {string("phy-mode", "RGMII-ID"), 9},
      {string("phy-connection-type", "sgmii"), 4},
      {string("phy-mode", "fast"), -ENODEV},
      {string("phy-mode", "10gbase-kr"), 22},
      {string("other", "mii"), -EINVAL},
  };
  for (auto &c : cases) {
    // A new device for each case, so one case's property cannot answer for the next.
    device d{};
    attach_to(&d, c.prop);
    EXPECT_EQ(device_get_phy_mode(&d), c.want) << c.prop.value.str;
    device_remove_properties(&d);
  }
}

TEST_F(PropertyTest, MacAddressSkipsInvalidCandidates) {
  const u8 zero[6] = {};
  attach({u8_array("mac-address", multicast, 6), u8_array("local-mac-address", zero, 6),
          u8_array("address", local, 6)});
  char buf[6];
  // The names are tried in turn: "mac-address" holds a group address and "local-mac-address" all
  // zeros, so both are passed over and "address" is copied out.
  EXPECT_EQ(device_get_mac_address(&dev, buf, 6), buf);
  EXPECT_EQ(memcmp(buf, local, 6), 0);
  char small[4];
  EXPECT_EQ(device_get_mac_address(&dev, small, 4), nullptr);  // only 6-byte addresses count
}

TEST_F(PropertyTest, DuplicatesAndTheirFailures) {
  property_entry terminator_only[1] = {};
  property_entry *copy = property_entries_dup(terminator_only);
  // An empty set still yields an array with its terminator, not an error pointer, and the caller
  // has to free it.
  ASSERT_FALSE(IS_ERR(copy));
  EXPECT_EQ(copy[0].name, nullptr);
  property_entries_free(copy);

  // The second entry has length 0 and is rejected with -ENODATA. The label before it was already
  // copied, so the live count checks that it is freed again.
  property_entry bad[] = {string("label", "x"), u32_array("zero", lines, 0), {}};
  EXPECT_EQ(PTR_ERR(property_entries_dup(bad)), -ENODATA);
  EXPECT_EQ(host::kmalloc_live(), live);

  property_entry good[] = {string("label", "x"), strings("names", labels, 2), u32_array("ngpios", lines, 3), {}};
  // Nine allocations (the array, then value and name of each entry): each
  // failure gives -ENOMEM and frees everything copied so far.
  for (int n = 1; n <= 9; n++) {
    host::kmalloc_fail_nth(n);
    property_entry *p = property_entries_dup(good);
    host::kmalloc_fail_nth(0);
    // The nine are 1 for the array, 2 for label, 4 for names (pointer array, two strings, name)
    // and 2 for ngpios. A new entry in good changes this number and the loop bound.
    EXPECT_EQ(PTR_ERR(p), -ENOMEM) << n;
    EXPECT_EQ(host::kmalloc_live(), live) << n;
  }
  // A tenth allocation never comes, so the copy succeeds. The pending failure is then switched off
  // so that it cannot hit a later call.
  host::kmalloc_fail_nth(10);
  property_entry *p = property_entries_dup(good);
  host::kmalloc_fail_nth(0);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_STREQ(p[1].pointer.str[0], "wan");
  property_entries_free(p);
  EXPECT_EQ(device_add_properties(&dev, nullptr), -EINVAL);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(device_add_properties(&dev, good), -ENOMEM);
  EXPECT_EQ(device_add_properties(&dev, bad), -ENODATA);
  // None of the three failed calls may leave a node attached.
  EXPECT_EQ(dev.fwnode, nullptr);
}

TEST_F(PropertyTest, NoChildrenAndNoGraphWithoutSlots) {
  attach({u32_array("ngpios", lines, 3)});
  EXPECT_EQ(device_get_child_node_count(&dev), 0u);
  EXPECT_EQ(device_get_named_child_node(&dev, "port"), nullptr);
  EXPECT_EQ(fwnode_graph_get_next_endpoint(dev.fwnode, nullptr), nullptr);
  // Port and id start at 7 so that the zero port checked below proves the structure is cleared
  // even when parsing fails.
  fwnode_endpoint ep = {7, 7, dev.fwnode};
  EXPECT_EQ(fwnode_graph_parse_endpoint(dev.fwnode, &ep), -ENXIO);
  EXPECT_EQ(ep.port, 0u);
  // A null node gives -EINVAL, whereas a node that lacks the operation gives -ENXIO.
  EXPECT_EQ(fwnode_graph_parse_endpoint(nullptr, &ep), -EINVAL);
  EXPECT_EQ(fwnode_graph_get_remote_node(dev.fwnode, 0, 0), nullptr);
  EXPECT_EQ(fwnode_property_get_reference_args(dev.fwnode, "gpios", nullptr, 2, 0, nullptr), -ENXIO);
  EXPECT_FALSE(fwnode_device_is_available(dev.fwnode));
  EXPECT_FALSE(device_dma_supported(&dev));
  // Taking a reference returns the same node even for a built-in set, so callers can use the
  // result without a special case.
  EXPECT_EQ(fwnode_handle_get(dev.fwnode), dev.fwnode);
  fwnode_handle_put(dev.fwnode);
}

}  // namespace
}  // namespace zavik
