// The device model on the host: device naming, the order in which drivers
// are tried, probe failures and deferral with its retries, driver
// registration and removal, classes and their interfaces, the platform bus's
// naming, matching and resource lookups, and the shutdown order. sysfs is a
// small table of links here, so the links binding makes can be checked.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irq.h>
#include <zavik/module.h>
#include <zavik/platform_device.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscore_ops.h>
#include <zavik/sysfs.h>

#include "base.h"
#include "../../../kernel/printk/internal.h"

namespace zavik {

namespace {
std::set<std::pair<const kobject *, std::string>> links;
}  // namespace

int sysfs_create_link(kobject *kobj, kobject *, const char *name) {
  return links.insert({kobj, name}).second ? 0 : -EEXIST;
}
void sysfs_remove_link(kobject *kobj, const char *name) { links.erase({kobj, name}); }
void sysfs_delete_link(kobject *kobj, kobject *, const char *name) { links.erase({kobj, name}); }
int sysfs_rename_link_ns(kobject *kobj, kobject *, const char *old_name, const char *new_name, const void *) {
  if (!links.erase({kobj, old_name}))
    return -ENOENT;
  return links.insert({kobj, new_name}).second ? 0 : -EEXIST;
}
std::set<std::pair<const kobject *, const attribute_group *>> groups_made;
int sysfs_create_group(kobject *kobj, const attribute_group *grp) {
  return groups_made.insert({kobj, grp}).second ? 0 : -EEXIST;
}
void sysfs_remove_group(kobject *kobj, const attribute_group *grp) { groups_made.erase({kobj, grp}); }
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
// No interrupt descriptors on the host: a trigger type in the flags fails the lookup.
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }

namespace {

bool has_link(const kobject *kobj, const char *name) { return links.count({kobj, name}) != 0; }

std::string log_text() { return host::printk_messages.text; }

// A bus whose match compares the device's name prefix with the driver's name.
int prefix_match(device *dev, device_driver *drv) {
  return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

bus_type test_bus = {.name = "testbus", .match = prefix_match};

std::vector<std::string> calls;  // "driver:device" per probe, in order
int probe_result[4];             // what each test driver's probe returns

int probe_of(int i, device *dev) {
  calls.push_back(std::to_string(i) + ":" + dev_name(dev));
  return probe_result[i];
}
int probe0(device *dev) { return probe_of(0, dev); }
int probe1(device *dev) { return probe_of(1, dev); }
int remove0(device *dev) {
  calls.push_back(std::string("remove:") + dev_name(dev));
  return 0;
}

struct test_dev {
  device dev{};
  static void release(device *d) { delete container_of(d, test_dev, dev); }
};

device *new_device(const char *name, device *parent = nullptr) {
  auto *t = new test_dev;
  device_initialize(&t->dev);
  t->dev.bus = &test_bus;
  t->dev.parent = parent;
  t->dev.release = test_dev::release;
  EXPECT_EQ(dev_set_name(&t->dev, "%s", name), 0);
  return &t->dev;
}

class DevModel : public ::testing::Test {
 protected:
  // Start-up runs once per process, as on the target.
  static void SetUpTestSuite() {
    radix_tree_init();  // automatic platform ids
    driver_init();
    ASSERT_EQ(bus_register(&test_bus), 0);
  }
  void SetUp() override { host::reset_printk(); }
};

TEST_F(DevModel, Naming) {
  test_dev *a = new test_dev;
  a->dev.init_name = "foo";
  a->dev.release = test_dev::release;
  ASSERT_EQ(device_register(&a->dev), 0);
  EXPECT_STREQ(dev_name(&a->dev), "foo");
  EXPECT_EQ(a->dev.init_name, nullptr);

  bus_type cpu_like = {.name = "numbered", .dev_name = "cpu"};
  ASSERT_EQ(bus_register(&cpu_like), 0);
  test_dev *b = new test_dev;
  b->dev.bus = &cpu_like;
  b->dev.release = test_dev::release;
  ASSERT_EQ(device_register(&b->dev), 0);
  EXPECT_STREQ(dev_name(&b->dev), "cpu0");

  test_dev *c = new test_dev;
  c->dev.release = test_dev::release;
  EXPECT_EQ(device_register(&c->dev), -EINVAL);
  EXPECT_EQ(c->dev.p, nullptr);
  put_device(&c->dev);

  device_unregister(&b->dev);
  device_unregister(&a->dev);
  bus_unregister(&cpu_like);
}

// Drivers are tried in registration order; a declining or failing probe
// lets the next one try, and only errors other than -ENODEV/-ENXIO are logged.
TEST_F(DevModel, BindingOrderAndProbeFailures) {
  device_driver d0 = {.name = "dev", .bus = &test_bus, .probe = probe0, .remove = remove0};
  device_driver d1 = {.name = "de", .bus = &test_bus, .probe = probe1};
  ASSERT_EQ(driver_register(&d0), 0);
  ASSERT_EQ(driver_register(&d1), 0);

  struct {
    int first;
    bool logged;
  } cases[] = {{0, false}, {-ENODEV, false}, {-ENXIO, false}, {-EIO, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    calls.clear();
    host::reset_printk();
    probe_result[0] = c.first;
    probe_result[1] = 0;
    device *dev = new_device("devA");
    ASSERT_EQ(device_add(dev), 0);
    if (c.first == 0) {
      EXPECT_EQ(calls, std::vector<std::string>{"0:devA"});
      EXPECT_EQ(dev->driver, &d0);
      EXPECT_TRUE(has_link(&dev->kobj, "driver"));
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"0:devA", "1:devA"}));
      EXPECT_EQ(dev->driver, &d1);
    }
    EXPECT_TRUE(device_is_bound(dev));
    EXPECT_EQ(log_text().find("dev: probe of devA failed with error -5") != std::string::npos, c.logged)
        << log_text();
    device_unregister(dev);
    EXPECT_FALSE(has_link(&dev->kobj, "driver"));
  }
  EXPECT_EQ(calls.back(), "1:devA");  // d1 has no remove; d0's ran in the first case only

  // A second driver of the same name is refused.
  device_driver dup = {.name = "dev", .bus = &test_bus};
  EXPECT_EQ(driver_register(&dup), -EBUSY);
  EXPECT_NE(log_text().find("Error: Driver 'dev' is already registered, aborting..."), std::string::npos);

  driver_unregister(&d1);
  driver_unregister(&d0);
  EXPECT_EQ(driver_find("dev", &test_bus), nullptr);
}

TEST_F(DevModel, DriverRegisteredAfterDevicesBindsAndUnbindsThem) {
  device *a = new_device("devA");
  device *b = new_device("other");
  ASSERT_EQ(device_add(a), 0);
  ASSERT_EQ(device_add(b), 0);
  calls.clear();
  device_driver d0 = {.name = "dev", .bus = &test_bus, .probe = probe0, .remove = remove0};
  probe_result[0] = 0;
  ASSERT_EQ(driver_register(&d0), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"0:devA"});
  EXPECT_EQ(a->driver, &d0);
  EXPECT_EQ(b->driver, nullptr);
  driver_unregister(&d0);
  EXPECT_EQ(calls.back(), "remove:devA");
  EXPECT_EQ(a->driver, nullptr);
  EXPECT_FALSE(device_is_bound(a));
  device_unregister(b);
  device_unregister(a);
}

// A device holding managed resources before its probe is refused.
TEST_F(DevModel, ResourcesBeforeProbeRefused) {
  device *a = new_device("devA");
  void *res = devm_kzalloc(a, 8, GFP_KERNEL);
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(device_add(a), 0);
  device_driver d0 = {.name = "dev", .bus = &test_bus, .probe = probe0};
  calls.clear();
  ASSERT_EQ(driver_register(&d0), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(a->driver, nullptr);
  EXPECT_NE(log_text().find("Resources present before probing"), std::string::npos);
  driver_unregister(&d0);
  device_unregister(a);
}

int defer_until_bound;  // probe0 defers while this is set and devB is unbound
device *dev_b;
int deferring_probe(device *dev) {
  calls.push_back(std::string("try:") + dev_name(dev));
  if (defer_until_bound && !(dev_b && dev_b->driver))
    return -EPROBE_DEFER;
  return 0;
}
int plain_probe(device *dev) {
  calls.push_back(std::string("bind:") + dev_name(dev));
  return 0;
}

TEST_F(DevModel, DeferredProbeRetriedAfterAnotherBindAndAtLateStartUp) {
  device_driver waits = {.name = "devA", .bus = &test_bus, .probe = deferring_probe};
  device_driver other = {.name = "devB", .bus = &test_bus, .probe = plain_probe};
  ASSERT_EQ(driver_register(&waits), 0);
  ASSERT_EQ(driver_register(&other), 0);
  defer_until_bound = 1;
  dev_b = nullptr;

  // Before the late start-up level nothing is retried.
  device *a = new_device("devA");
  ASSERT_EQ(device_add(a), 0);
  EXPECT_EQ(a->driver, nullptr);
  dev_b = new_device("devB");
  ASSERT_EQ(device_add(dev_b), 0);
  wait_for_device_probe();
  EXPECT_EQ(calls, (std::vector<std::string>{"try:devA", "bind:devB"}));
  EXPECT_EQ(a->driver, nullptr);

  // The late level retries every deferred device.
  ASSERT_EQ(deferred_probe_initcall(), 0);
  EXPECT_EQ(a->driver, &waits);
  EXPECT_EQ(calls.back(), "try:devA");

  // Once enabled, a bind elsewhere retries deferred devices.
  device *c = new_device("devAc");
  calls.clear();
  device_unregister(dev_b);
  dev_b = new_device("devB2");
  ASSERT_EQ(device_add(c), 0);
  EXPECT_EQ(c->driver, nullptr);
  ASSERT_EQ(device_add(dev_b), 0);
  wait_for_device_probe();
  EXPECT_EQ(calls, (std::vector<std::string>{"try:devAc", "bind:devB2", "try:devAc"}));
  EXPECT_EQ(c->driver, &waits);

  device_unregister(c);
  device_unregister(dev_b);
  device_unregister(a);
  driver_unregister(&other);
  driver_unregister(&waits);
}

// Probing blocked for shutdown defers every new probe.
TEST_F(DevModel, BlockedProbingDefers) {
  device_driver d0 = {.name = "dev", .bus = &test_bus, .probe = probe0};
  ASSERT_EQ(driver_register(&d0), 0);
  device_block_probing();
  calls.clear();
  device *a = new_device("devA");
  ASSERT_EQ(device_add(a), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(a->driver, nullptr);
  ASSERT_EQ(deferred_probe_initcall(), 0);
  EXPECT_EQ(a->driver, nullptr);
  device_unblock_probing();
  wait_for_device_probe();
  EXPECT_EQ(a->driver, &d0);
  device_unregister(a);
  driver_unregister(&d0);
}

std::vector<device *> seen;
int record_add(device *dev, class_interface *) {
  seen.push_back(dev);
  return 0;
}
int stop_at(device *dev, void *data) { return dev == data ? 7 : 0; }
int never(device *, const void *) { return 0; }

TEST_F(DevModel, ClassDevicesInterfacesAndLookups) {
  class_ *cls = class_create(nullptr, "tclass");
  ASSERT_FALSE(IS_ERR(cls));
  device *d[3];
  for (unsigned i = 0; i < 3; i++) {
    d[i] = device_create(cls, nullptr, (4u << 20) | (64 + i), nullptr, "t%u", i);
    ASSERT_FALSE(IS_ERR(d[i]));
  }
  // Class devices without parent share one glue directory under "virtual".
  EXPECT_STREQ(kobject_name(d[0]->kobj.parent), "tclass");
  EXPECT_EQ(d[0]->kobj.parent, d[2]->kobj.parent);
  EXPECT_STREQ(kobject_name(d[0]->kobj.parent->parent), "virtual");
  EXPECT_TRUE(has_link(&cls->p->subsys.kobj, "t1"));
  EXPECT_TRUE(has_link(cls->dev_kobj, "4:65"));

  class_interface intf = {.cls = cls, .add_dev = record_add};
  seen.clear();
  ASSERT_EQ(class_interface_register(&intf), 0);
  EXPECT_EQ(seen, (std::vector<device *>{d[0], d[1], d[2]}));
  device *late = device_create(cls, nullptr, 0, nullptr, "late");
  ASSERT_FALSE(IS_ERR(late));
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), late);

  EXPECT_EQ(class_for_each_device(cls, nullptr, d[1], stop_at), 7);
  EXPECT_EQ(class_for_each_device(cls, d[1], d[1], stop_at), 0);  // starts after d[1]
  unsigned before = kref_read(&d[0]->kobj.kref);
  EXPECT_EQ(class_find_device(cls, nullptr, nullptr, never), nullptr);
  EXPECT_EQ(kref_read(&d[0]->kobj.kref), before);

  class_interface_unregister(&intf);
  device_destroy(cls, (4u << 20) | 65);
  EXPECT_FALSE(has_link(&cls->p->subsys.kobj, "t1"));
  EXPECT_FALSE(has_link(cls->dev_kobj, "4:65"));
  device_destroy(cls, 12345);  // no such device: nothing happens
  device_unregister(late);
  device_destroy(cls, (4u << 20) | 64);
  kobject *glue = d[2]->kobj.parent;
  EXPECT_TRUE(glue->state_in_sysfs);
  device_destroy(cls, (4u << 20) | 66);
  class_destroy(cls);
  class_destroy(static_cast<class_ *>(ERR_PTR(-ENOMEM)));
  class_destroy(nullptr);
}

// Renaming a class device renames its link in the class directory.
TEST_F(DevModel, RenameClassDevice) {
  class_ *cls = class_create(nullptr, "rclass");
  ASSERT_FALSE(IS_ERR(cls));
  device *d = device_create(cls, nullptr, 0, nullptr, "old");
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_EQ(device_rename(d, "new"), 0);
  EXPECT_STREQ(dev_name(d), "new");
  EXPECT_TRUE(has_link(&cls->p->subsys.kobj, "new"));
  EXPECT_FALSE(has_link(&cls->p->subsys.kobj, "old"));
  EXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);
  device_unregister(d);
  class_destroy(cls);
}

// Offline and online through a bus that supports both: children first, the
// already-done answers, a refusing bus and a disabled device.
int bus_offline_result;
int hot_online(device *) { return 0; }
int hot_offline(device *) { return bus_offline_result; }

TEST_F(DevModel, OnlineAndOffline) {
  bus_type hot = {.name = "hot", .online = hot_online, .offline = hot_offline};
  ASSERT_EQ(bus_register(&hot), 0);
  test_dev *p = new test_dev, *c = new test_dev;
  for (test_dev *t : {p, c}) {
    t->dev.bus = &hot;
    t->dev.release = test_dev::release;
  }
  p->dev.init_name = "hotP";
  c->dev.init_name = "hotC";
  c->dev.parent = &p->dev;
  ASSERT_EQ(device_register(&p->dev), 0);
  ASSERT_EQ(device_register(&c->dev), 0);

  EXPECT_EQ(device_offline(&p->dev), -EBUSY);  // the child is still online
  EXPECT_EQ(device_offline(&c->dev), 0);
  EXPECT_TRUE(c->dev.offline);
  EXPECT_EQ(device_offline(&c->dev), 1);
  bus_offline_result = -EIO;
  EXPECT_EQ(device_offline(&p->dev), -EIO);
  EXPECT_FALSE(p->dev.offline);
  bus_offline_result = 0;
  EXPECT_EQ(device_offline(&p->dev), 0);
  EXPECT_EQ(device_online(&p->dev), 0);
  EXPECT_EQ(device_online(&p->dev), 1);
  p->dev.offline_disabled = true;
  EXPECT_EQ(device_offline(&p->dev), -EPERM);

  // A bus without both routines: nothing to do.
  device *plain = new_device("plain");
  ASSERT_EQ(device_add(plain), 0);
  EXPECT_EQ(device_offline(plain), 0);
  EXPECT_EQ(device_online(plain), 0);
  device_unregister(plain);

  device_unregister(&c->dev);
  device_unregister(&p->dev);
  bus_unregister(&hot);
}

// A managed group goes when the driver's resources are released, or at once
// when removed by hand; removing one that was never added warns.
TEST_F(DevModel, ManagedGroups) {
  static attribute_group g1 = {}, g2 = {};
  device *d = new_device("grp");
  ASSERT_EQ(device_add(d), 0);
  ASSERT_EQ(devm_device_add_group(d, &g1), 0);
  ASSERT_EQ(devm_device_add_group(d, &g2), 0);
  EXPECT_EQ(devm_device_add_group(d, &g1), -EEXIST);  // the record is freed again
  devm_device_remove_group(d, &g2);
  EXPECT_EQ(groups_made.count({&d->kobj, &g2}), 0u);
  int warned = host::warnings.count;
  devm_device_remove_group(d, &g2);
  EXPECT_EQ(host::warnings.count, warned + 1);
  EXPECT_EQ(devres_release_all(d), 1);
  EXPECT_EQ(groups_made.count({&d->kobj, &g1}), 0u);
  device_unregister(d);
}

// The ready-made attribute routines: parsing with base prefixes, refusals,
// and the shown text.
TEST(DevExtAttribute, ParseAndShow) {
  unsigned long ul = 0;
  int i = 0;
  bool b = false;
  dev_ext_attribute a_ul = {{{"ul", 0644}, device_show_ulong, device_store_ulong}, &ul};
  dev_ext_attribute a_int = {{{"int", 0644}, device_show_int, device_store_int}, &i};
  dev_ext_attribute a_bool = {{{"b", 0644}, device_show_bool, device_store_bool}, &b};
  char buf[64];
  EXPECT_EQ(device_store_ulong(nullptr, &a_ul.attr, "0x1f\n", 5), 5);
  EXPECT_EQ(ul, 0x1fu);
  EXPECT_EQ(device_store_ulong(nullptr, &a_ul.attr, "010", 3), 3);
  EXPECT_EQ(ul, 8u);
  EXPECT_EQ(device_store_ulong(nullptr, &a_ul.attr, "zz", 2), -EINVAL);
  EXPECT_EQ(ul, 8u);
  EXPECT_EQ(device_show_ulong(nullptr, &a_ul.attr, buf), 2);
  EXPECT_STREQ(buf, "8\n");
  EXPECT_EQ(device_store_int(nullptr, &a_int.attr, "-12", 3), 3);
  EXPECT_EQ(i, -12);
  EXPECT_EQ(device_store_int(nullptr, &a_int.attr, "", 0), -EINVAL);
  EXPECT_EQ(device_show_int(nullptr, &a_int.attr, buf), 4);
  EXPECT_STREQ(buf, "-12\n");
  EXPECT_EQ(device_store_bool(nullptr, &a_bool.attr, "on", 2), 2);
  EXPECT_TRUE(b);
  EXPECT_EQ(device_store_bool(nullptr, &a_bool.attr, "maybe", 5), -EINVAL);
  EXPECT_EQ(device_show_bool(nullptr, &a_bool.attr, buf), 2);
  EXPECT_STREQ(buf, "1\n");
}

// Position of dev in the devices list, which the shutdown walk takes from the end.
int devices_position(device *dev) {
  int i = 0;
  kobject *k;
  list_for_each_entry(k, &devices_kset->list, entry) {
    if (k == &dev->kobj)
      return i;
    i++;
  }
  return -1;
}

int count_child(device *, void *n) {
  ++*static_cast<int *>(n);
  return 0;
}

// Moving a device changes its parent, its place among the children and, by
// the order asked for, its place in the devices list.
TEST_F(DevModel, MoveDevice) {
  device *a = new_device("mvA");
  device *b = new_device("mvB");
  ASSERT_EQ(device_add(a), 0);
  ASSERT_EQ(device_add(b), 0);
  device *c = new_device("mvC", a);
  ASSERT_EQ(device_add(c), 0);
  device *d = new_device("mvD");
  ASSERT_EQ(device_add(d), 0);

  EXPECT_EQ(device_move(c, b, DPM_ORDER_DEV_LAST), 0);
  EXPECT_EQ(c->parent, b);
  EXPECT_EQ(c->kobj.parent, &b->kobj);
  int na = 0, nb = 0;
  device_for_each_child(a, &na, count_child);
  device_for_each_child(b, &nb, count_child);
  EXPECT_EQ(na, 0);
  EXPECT_EQ(nb, 1);
  EXPECT_GT(devices_position(c), devices_position(d));

  EXPECT_EQ(device_move(c, d, DPM_ORDER_PARENT_BEFORE_DEV), 0);
  EXPECT_EQ(devices_position(d) + 1, devices_position(c));
  EXPECT_EQ(device_move(c, a, DPM_ORDER_DEV_AFTER_PARENT), 0);
  EXPECT_EQ(devices_position(a) + 1, devices_position(c));
  EXPECT_EQ(device_move(nullptr, a, DPM_ORDER_NONE), -EINVAL);

  device_unregister(c);
  device_unregister(d);
  device_unregister(b);
  device_unregister(a);
}

std::vector<std::string> bus_order(bus_type *bus) {
  std::vector<std::string> names;
  subsys_dev_iter it;
  subsys_dev_iter_init(&it, bus, nullptr, nullptr);
  while (device *d = subsys_dev_iter_next(&it))
    names.push_back(dev_name(d));
  subsys_dev_iter_exit(&it);
  return names;
}

int by_id(const device *a, const device *b) { return static_cast<int>(a->id) - static_cast<int>(b->id); }

// Lookups by id (the device after the hint first), iteration by device type,
// and the insertion sort of a bus's device list.
TEST_F(DevModel, BusIdLookupTypedIterationAndSort) {
  bus_type sb = {.name = "sortbus"};
  ASSERT_EQ(bus_register(&sb), 0);
  static const device_type odd = {.name = "odd"};
  const unsigned ids[] = {3, 1, 2, 1};
  test_dev *t[4];
  for (int i = 0; i < 4; i++) {
    t[i] = new test_dev;
    device_initialize(&t[i]->dev);
    t[i]->dev.bus = &sb;
    t[i]->dev.id = ids[i];
    t[i]->dev.type = i % 2 ? &odd : nullptr;
    t[i]->dev.release = test_dev::release;
    ASSERT_EQ(dev_set_name(&t[i]->dev, "s%d", i), 0);
    ASSERT_EQ(device_add(&t[i]->dev), 0);
  }
  device *f = subsys_find_device_by_id(&sb, 1, nullptr);
  EXPECT_EQ(f, &t[1]->dev);
  put_device(f);
  f = subsys_find_device_by_id(&sb, 1, &t[2]->dev);  // right after the hint
  EXPECT_EQ(f, &t[3]->dev);
  put_device(f);
  f = subsys_find_device_by_id(&sb, 1, &t[0]->dev);  // not after the hint: from the start
  EXPECT_EQ(f, &t[1]->dev);
  put_device(f);
  EXPECT_EQ(subsys_find_device_by_id(&sb, 9, nullptr), nullptr);

  subsys_dev_iter it;
  subsys_dev_iter_init(&it, &sb, nullptr, &odd);
  std::vector<std::string> typed;
  while (device *d = subsys_dev_iter_next(&it))
    typed.push_back(dev_name(d));
  subsys_dev_iter_exit(&it);
  EXPECT_EQ(typed, (std::vector<std::string>{"s1", "s3"}));

  bus_sort_breadthfirst(&sb, by_id);
  // Each device goes before the first placed one it does not exceed, so of
  // two equal ids the later one ends up first.
  EXPECT_EQ(bus_order(&sb), (std::vector<std::string>{"s3", "s1", "s2", "s0"}));

  static bus_attribute ba = {{"extra", 0444}, nullptr, nullptr};
  EXPECT_EQ(bus_create_file(nullptr, &ba), -EINVAL);
  EXPECT_EQ(bus_create_file(&sb, &ba), 0);
  bus_remove_file(&sb, &ba);
  static driver_attribute da = {{"extra", 0444}, nullptr, nullptr};
  EXPECT_EQ(driver_create_file(nullptr, &da), -EINVAL);

  for (test_dev *x : t)
    device_unregister(&x->dev);
  bus_unregister(&sb);
}

// Class files with a fixed string, and a compatibility directory's links.
TEST_F(DevModel, ClassStringFilesAndCompatLinks) {
  class_ *cls = class_create(nullptr, "sclass");
  ASSERT_FALSE(IS_ERR(cls));
  class_attribute_string cs = {{{"version", 0444}, show_class_attr_string, nullptr}, "1.2"};
  EXPECT_EQ(class_create_file_ns(cls, &cs.attr, nullptr), 0);
  EXPECT_EQ(class_create_file_ns(nullptr, &cs.attr, nullptr), -EINVAL);
  char buf[16];
  EXPECT_EQ(cs.attr.show(cls, &cs.attr, buf), 4);
  EXPECT_STREQ(buf, "1.2\n");
  class_remove_file_ns(cls, &cs.attr, nullptr);

  class_compat *compat = class_compat_register("oldname");
  ASSERT_NE(compat, nullptr);
  device *d = device_create(cls, nullptr, 0, nullptr, "cdev0");
  device *real = new_device("realdev");
  ASSERT_EQ(device_add(real), 0);
  ASSERT_EQ(class_compat_create_link(compat, d, real), 0);
  EXPECT_TRUE(has_link(compat->kobj, "cdev0"));
  EXPECT_TRUE(has_link(&d->kobj, "device"));
  class_compat_remove_link(compat, d, real);
  EXPECT_FALSE(has_link(compat->kobj, "cdev0"));
  EXPECT_FALSE(has_link(&d->kobj, "device"));
  class_compat_unregister(compat);
  device_unregister(real);
  device_unregister(d);
  class_destroy(cls);
}

// The dictionary of the newest log record, its NULs shown as '|'.
std::string last_dict() {
  u32 idx = ring_first_idx, last = idx;
  for (u64 seq = ring_first_seq; seq < ring_next_seq; seq++) {
    last = idx;
    idx = log_next(idx);
  }
  const printk_log *msg = log_from_idx(last);
  std::string d(log_dict(msg), msg->dict_len);
  for (char &c : d)
    if (!c)
      c = '|';
  return d;
}

// Device messages carry the subsystem and the device in their dictionary.
TEST_F(DevModel, MessageDictionary) {
  class_ *cls = class_create(nullptr, "dclass");
  ASSERT_FALSE(IS_ERR(cls));
  device *numbered = device_create(cls, nullptr, (4u << 20) | 65, nullptr, "ttyX");
  ASSERT_FALSE(IS_ERR(numbered));
  dev_err(numbered, "one\n");
  EXPECT_EQ(last_dict(), "SUBSYSTEM=dclass|DEVICE=c4:65");
  device *onbus = new_device("devD");
  ASSERT_EQ(device_add(onbus), 0);
  dev_warn(onbus, "two\n");
  EXPECT_EQ(last_dict(), "SUBSYSTEM=testbus|DEVICE=+testbus:devD");
  // A name that does not fit: a warning and no dictionary.
  std::string longname(120, 'n');
  device *big = device_create(cls, nullptr, 0, nullptr, "%s", longname.c_str());
  ASSERT_FALSE(IS_ERR(big));
  int warned = host::warnings.count;
  _dev_info(big, "three\n");
  EXPECT_EQ(host::warnings.count, warned + 1);
  EXPECT_EQ(last_dict(), "");
  device_unregister(big);
  device_unregister(onbus);
  device_unregister(numbered);
  class_destroy(cls);
}

TEST_F(DevModel, PlatformNaming) {
  struct {
    int id;
    const char *name;
  } cases[] = {{-1, "serial8250"}, {0, "serial8250.0"}, {-2, "serial8250.0.auto"}, {-2, "serial8250.1.auto"}};
  std::vector<platform_device *> made;
  for (auto &c : cases) {
    platform_device *p = platform_device_register_simple("serial8250", c.id, nullptr, 0);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_STREQ(dev_name(&p->dev), c.name);
    EXPECT_EQ(p->dev.parent, &platform_bus);
    made.push_back(p);
  }
  // An automatic id goes back when the device goes.
  platform_device_unregister(made[2]);
  platform_device *again = platform_device_register_simple("serial8250", -2, nullptr, 0);
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_STREQ(dev_name(&again->dev), "serial8250.0.auto");
  platform_device_unregister(again);
  platform_device_unregister(made[3]);
  platform_device_unregister(made[1]);
  platform_device_unregister(made[0]);
}

TEST_F(DevModel, PlatformResourcesAndInterrupts) {
  resource res[] = {
      {.start = 0x18020000, .end = 0x1802001f, .flags = IORESOURCE_MEM},
      {.start = 3, .end = 3, .name = "uart", .flags = IORESOURCE_IRQ},
      {.start = 0x18040000, .end = 0x1804000f, .flags = IORESOURCE_MEM},
  };
  platform_device *p = platform_device_register_simple("res-test", -1, res, 3);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 1)->start, 0x18040000u);
  EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 2), nullptr);
  EXPECT_STREQ(platform_get_resource(p, IORESOURCE_MEM, 0)->name, "res-test");  // unnamed get the device's
  EXPECT_EQ(platform_get_irq(p, 0), 3);
  EXPECT_EQ(platform_get_irq(p, 1), -ENXIO);
  EXPECT_EQ(platform_irq_count(p), 1);
  EXPECT_EQ(platform_get_irq_byname(p, "uart"), 3);
  EXPECT_EQ(platform_get_irq_byname(p, "none"), -ENXIO);
  platform_device_unregister(p);

  platform_device *q = platform_device_register_simple("no-irq", -1, nullptr, 0);
  ASSERT_FALSE(IS_ERR(q));
  EXPECT_EQ(platform_get_irq(q, 0), -ENXIO);
  EXPECT_EQ(platform_irq_count(q), 0);
  platform_device_unregister(q);
}

// Memory and port windows are claimed in their trees while the device is
// added; an overlap refuses the second device and releases what it claimed.
TEST_F(DevModel, PlatformResourcesClaimed) {
  resource a_res[] = {
      {.start = 0x18020000, .end = 0x180200ff, .flags = IORESOURCE_MEM},
      {.start = 0x3f8, .end = 0x3ff, .flags = IORESOURCE_IO},
  };
  resource b_res[] = {
      {.start = 0x18060000, .end = 0x180600ff, .flags = IORESOURCE_MEM},
      {.start = 11, .end = 11, .flags = IORESOURCE_IRQ},
      {.start = 0x18020080, .end = 0x1802017f, .flags = IORESOURCE_MEM},
  };
  platform_device *a = platform_device_register_simple("claim-a", -1, a_res, 2);
  ASSERT_FALSE(IS_ERR(a));
  EXPECT_EQ(a->resource_[0].parent, &iomem_resource);
  EXPECT_EQ(a->resource_[1].parent, &ioport_resource);

  platform_device *b = platform_device_register_simple("claim-b", PLATFORM_DEVID_AUTO, b_res, 3);
  ASSERT_TRUE(IS_ERR(b));
  EXPECT_EQ(PTR_ERR(b), -EBUSY);
  EXPECT_NE(log_text().find("claim-b.0.auto: failed to claim resource 2: [mem 0x18020080-0x1802017f]"),
            std::string::npos)
      << log_text();
  // Nothing of the refused device stays in the tree.
  EXPECT_EQ(lookup_resource(&iomem_resource, 0x18060000), nullptr);

  platform_device_unregister(a);
  EXPECT_EQ(lookup_resource(&iomem_resource, 0x18020000), nullptr);
  b = platform_device_register_simple("claim-b", -1, b_res, 3);
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_NE(lookup_resource(&iomem_resource, 0x18060000), nullptr);
  platform_device_unregister(b);
  EXPECT_EQ(lookup_resource(&iomem_resource, 0x18060000), nullptr);
}

int pprobes;
int count_probe(platform_device *) {
  pprobes++;
  return 0;
}

TEST_F(DevModel, PlatformMatching) {
  static const platform_device_id ids[] = {{"ar933x-uart", 7}, {""}};
  platform_driver by_table = {.probe = count_probe, .driver = {.name = "uart-drv"}, .id_table = ids};
  platform_driver by_name = {.probe = count_probe, .driver = {.name = "uart-drv2"}};
  ASSERT_EQ(platform_driver_register(&by_table), 0);
  ASSERT_EQ(platform_driver_register(&by_name), 0);

  // The table decides: the driver's own name does not match.
  platform_device *named = platform_device_register_simple("uart-drv", -1, nullptr, 0);
  platform_device *listed = platform_device_register_simple("ar933x-uart", -1, nullptr, 0);
  ASSERT_FALSE(IS_ERR(named));
  ASSERT_FALSE(IS_ERR(listed));
  EXPECT_EQ(named->dev.driver, nullptr);
  EXPECT_EQ(listed->dev.driver, &by_table.driver);
  EXPECT_EQ(listed->id_entry, &ids[0]);

  // An override binds only to the named driver at the next probe.
  named->driver_override = kstrdup("uart-drv2", GFP_KERNEL);
  EXPECT_EQ(device_attach(&named->dev), 1);
  EXPECT_EQ(named->dev.driver, &by_name.driver);
  EXPECT_EQ(pprobes, 2);

  platform_device_unregister(named);
  platform_device_unregister(listed);
  platform_driver_unregister(&by_name);
  platform_driver_unregister(&by_table);

  // Probing once with nothing to bind leaves no driver behind.
  platform_driver once = {.driver = {.name = "absent"}};
  EXPECT_EQ(platform_driver_probe(&once, count_probe), -ENODEV);
  EXPECT_EQ(driver_find("absent", &platform_bus_type), nullptr);
}

std::vector<std::string> shut;
void record_shutdown(device *dev) { shut.push_back(dev_name(dev)); }

// Device links: the refusals, a consumer deferred until its suppliers are
// bound, the supplier's unbinding taking the consumer's driver first, an
// auto-remove link going with the consumer's driver, and the consumer's
// place in the devices list.
TEST_F(DevModel, DeviceLinks) {
  probe_result[0] = probe_result[1] = 0;
  device_driver alt_drv = {.name = "alt", .bus = &test_bus, .probe = probe0, .remove = remove0};
  device_driver sup_drv = {.name = "sup", .bus = &test_bus, .probe = probe0, .remove = remove0};
  device_driver con_drv = {.name = "con", .bus = &test_bus, .probe = probe1, .remove = remove0};
  ASSERT_EQ(driver_register(&alt_drv), 0);
  device *con = new_device("con1");
  ASSERT_EQ(device_add(con), 0);
  device *kid = new_device("kid", con);
  ASSERT_EQ(device_add(kid), 0);
  device *alt = new_device("alt2");
  ASSERT_EQ(device_add(alt), 0);
  ASSERT_EQ(alt->driver, &alt_drv);
  device *sup = new_device("sup1");

  // The supplier must be registered; refusals of dependency loops warn.
  EXPECT_EQ(device_link_add(con, sup, 0), nullptr);
  ASSERT_EQ(device_add(sup), 0);
  device_link *l_alt = device_link_add(con, alt, 0);
  ASSERT_NE(l_alt, nullptr);
  EXPECT_EQ(l_alt->status, DL_STATE_AVAILABLE);
  device_link *l_sup = device_link_add(con, sup, 0);
  ASSERT_NE(l_sup, nullptr);
  EXPECT_EQ(l_sup->status, DL_STATE_DORMANT);
  EXPECT_NE(log_text().find("con1: Linked as a consumer to sup1"), std::string::npos) << log_text();
  EXPECT_EQ(device_link_add(con, sup, 0), l_sup);
  EXPECT_EQ(list_count_nodes(&sup->links.consumers), 1u);
  int warned = host::warnings.count;
  EXPECT_EQ(device_link_add(sup, con, 0), nullptr);  // con consumes sup already
  EXPECT_EQ(device_link_add(con, con, 0), nullptr);
  EXPECT_EQ(device_link_add(con, kid, 0), nullptr);  // a descendant
  EXPECT_EQ(host::warnings.count, warned + 3);
  EXPECT_EQ(device_link_add(con, sup, DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE), nullptr);

  // The consumer and what hangs below it moved behind its suppliers.
  EXPECT_GT(devices_position(con), devices_position(sup));
  EXPECT_GT(devices_position(kid), devices_position(con));

  // A missing supplier driver defers the consumer; the other link is back to available.
  calls.clear();
  ASSERT_EQ(driver_register(&con_drv), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(con->driver, nullptr);
  EXPECT_EQ(l_alt->status, DL_STATE_AVAILABLE);
  EXPECT_EQ(l_sup->status, DL_STATE_DORMANT);

  ASSERT_EQ(driver_register(&sup_drv), 0);
  EXPECT_EQ(l_sup->status, DL_STATE_AVAILABLE);
  EXPECT_EQ(device_attach(con), 1);
  EXPECT_EQ(l_sup->status, DL_STATE_ACTIVE);
  EXPECT_EQ(l_alt->status, DL_STATE_ACTIVE);

  // Unbinding the supplier unbinds the consumer first.
  calls.clear();
  device_release_driver(sup);
  EXPECT_EQ(calls, (std::vector<std::string>{"remove:con1", "remove:sup1"}));
  EXPECT_EQ(con->driver, nullptr);
  EXPECT_EQ(l_sup->status, DL_STATE_DORMANT);
  EXPECT_EQ(l_alt->status, DL_STATE_AVAILABLE);

  // An auto-remove link goes with the consumer's driver; a plain one stays.
  device_link_del(l_sup);
  EXPECT_NE(log_text().find("con1: Dropping the link to sup1"), std::string::npos);
  EXPECT_EQ(device_attach(sup), 1);
  device_link *l_auto = device_link_add(con, sup, DL_FLAG_AUTOREMOVE);
  ASSERT_NE(l_auto, nullptr);
  EXPECT_EQ(device_attach(con), 1);
  EXPECT_EQ(l_auto->status, DL_STATE_ACTIVE);
  device_release_driver(con);
  EXPECT_EQ(list_count_nodes(&con->links.suppliers), 1u);
  EXPECT_EQ(list_count_nodes(&sup->links.consumers), 0u);
  EXPECT_EQ(l_alt->status, DL_STATE_AVAILABLE);

  // Removing a device drops its links.
  device_unregister(alt);
  EXPECT_TRUE(list_empty(&con->links.suppliers));
  device_unregister(kid);
  device_unregister(con);
  device_unregister(sup);
  driver_unregister(&con_drv);
  driver_unregister(&sup_drv);
  driver_unregister(&alt_drv);
}

TEST_F(DevModel, ShutdownChildBeforeParent) {
  device_driver d = {.name = "dev", .bus = &test_bus, .probe = plain_probe, .shutdown = record_shutdown};
  ASSERT_EQ(driver_register(&d), 0);
  device *parent = new_device("devP");
  ASSERT_EQ(device_add(parent), 0);
  device *child = new_device("devC", parent);
  ASSERT_EQ(device_add(child), 0);
  device_shutdown();
  EXPECT_EQ(shut, (std::vector<std::string>{"devC", "devP"}));
}

std::vector<char> core_calls;

TEST(Syscore, ShutdownNewestFirstSkippingEmptyRecords) {
  syscore_ops a, b, c;
  a.shutdown = [] { core_calls.push_back('a'); };
  c.shutdown = [] { core_calls.push_back('c'); };
  register_syscore_ops(&a);
  register_syscore_ops(&b);  // no shutdown routine
  register_syscore_ops(&c);
  syscore_shutdown();
  EXPECT_EQ(core_calls, (std::vector<char>{'c', 'a'}));
  unregister_syscore_ops(&c);
  core_calls.clear();
  syscore_shutdown();
  EXPECT_EQ(core_calls, (std::vector<char>{'a'}));
  unregister_syscore_ops(&a);
  unregister_syscore_ops(&b);
}

}  // namespace

}  // namespace zavik

namespace zavik {
namespace {

// A root device of a module links to the module's directory as "module",
// and drops the link when it goes; a built-in one has no link.
TEST_F(DevModel, RootDeviceOfAModuleLinksToIt) {
  static module mod;
  device *plain = root_device_register("plain_root");
  ASSERT_FALSE(IS_ERR(plain));
  EXPECT_EQ(links.count({&plain->kobj, "module"}), 0u);
  root_device_unregister(plain);

  device *owned = __root_device_register("owned_root", &mod);
  ASSERT_FALSE(IS_ERR(owned));
  EXPECT_EQ(links.count({&owned->kobj, "module"}), 1u);
  root_device_unregister(owned);
  EXPECT_EQ(links.count({&owned->kobj, "module"}), 0u);
}

// Early platform drivers: the command-line forms of a driver named "abc",
// one list entry however often it registers, the passes of the probe, and
// the clean-up that leaves the devices registrable.
int early_probes;
int early_probe(platform_device *) { return early_probes++, 0; }

TEST_F(DevModel, EarlyPlatformDrivers) {
  struct {
    const char *arg;
    int id;
    const char *rest;
  } forms[] = {{"abc.2,9600", 2, "9600"}, {"abc", -1, ""}, {"abc,x", -1, "x"}, {"abc.x", -3, "abc.x"},
               {"abcd", -3, "abcd"}, {"other", -2, ""}};
  for (auto &f : forms) {
    platform_driver pdrv = {.probe = early_probe, .driver = {.name = "abc"}};
    char buffer[8] = {};
    early_platform_driver epdrv = {"earlytest", &pdrv, {}, EARLY_PLATFORM_ID_UNSET, buffer, sizeof(buffer)};
    char arg[16];
    strcpy(arg, f.arg);
    EXPECT_EQ(early_platform_driver_register(&epdrv, arg), 0);
    EXPECT_EQ(epdrv.requested_id, f.id) << f.arg;
    EXPECT_STREQ(buffer, f.rest) << f.arg;
    list_del(&epdrv.list);
  }

  // Registered twice, declared with devices 0 and 2; the command line asked for 2.
  platform_driver pdrv = {.probe = early_probe, .driver = {.name = "abc"}};
  early_platform_driver epdrv = {"earlytest", &pdrv, {}, EARLY_PLATFORM_ID_UNSET, nullptr, 0};
  char arg[] = "abc.2";
  early_platform_driver_register(&epdrv, nullptr);
  early_platform_driver_register(&epdrv, arg);
  platform_device d0 = {.name = "abc", .id = 0}, d2 = {.name = "abc", .id = 2};
  platform_device *devs[] = {&d2, &d0};
  early_platform_add_devices(devs, 2);
  early_platform_add_devices(devs, 2);  // already listed: nothing changes
  early_probes = 0;
  char cls[] = "earlytest";
  EXPECT_EQ(early_platform_driver_probe(cls, 1, 1), 1);  // the requested one only
  EXPECT_STREQ(d2.dev.init_name, "abc.2");
  EXPECT_EQ(d0.dev.init_name, nullptr);
  EXPECT_EQ(early_platform_driver_probe(cls, 5, 0), 2);  // 2 again in the first pass, then 0; 2 skipped later
  EXPECT_EQ(early_probes, 3);
  EXPECT_STREQ(d0.dev.init_name, "abc.0");

  char bad[] = "abc.x";
  early_platform_driver_register(&epdrv, bad);
  host::reset_printk();
  EXPECT_EQ(early_platform_driver_probe(cls, 5, 1), 0);
  EXPECT_NE(log_text().find("earlytest: unable to parse abc parameter\n"), std::string::npos);

  early_platform_cleanup();
  EXPECT_EQ(d0.dev.devres_head.next, nullptr);
  EXPECT_EQ(d2.dev.devres_head.prev, nullptr);
  char other[] = "earlytest";
  EXPECT_EQ(early_platform_driver_probe(other, 5, 0), 0);  // no devices left
  list_del(&epdrv.list);
  kfree(d0.dev.init_name);
  kfree(d2.dev.init_name);
}

}  // namespace
}  // namespace zavik
