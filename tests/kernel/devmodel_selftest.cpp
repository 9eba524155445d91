// Self-tests of the device model on the target: the directories start-up
// makes, and a platform device and driver that find each other by name in
// either registration order, with the links sysfs shows while bound.
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernfs.h>
#include <zavik/platform_device.h>
#include <zavik/selftest.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

bool sysfs_has(const char *path) {
  kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
  if (!kn)
    return false;
  kernfs_put(kn);
  return true;
}

ZAVIK_SELFTEST(devmodel_startup_dirs, selftest_stage::late) {
  static const char *const dirs[] = {
      "devices/platform", "bus/platform/devices", "bus/platform/drivers", "devices/system/cpu",
      "devices/system/container", "dev/char", "dev/block", "class", "firmware", "bus/cpu", "bus/container"};
  for (const char *d : dirs)
    if (!sysfs_has(d)) {
      selftest_fail("missing /sys/%s", d);
      return 1;
    }
  return 0;
}

int probes;
platform_device *probed;

int selftest_probe(platform_device *pdev) {
  probes++;
  probed = pdev;
  return 0;
}

platform_driver selftest_driver = {.probe = selftest_probe, .driver = {.name = "devmodel-selftest"}};

ZAVIK_SELFTEST(devmodel_platform_bind, selftest_stage::late) {
  // Device first, then driver: the driver's attach walk binds it.
  platform_device *a = platform_device_register_simple("devmodel-selftest", 0, nullptr, 0);
  SELFTEST_CHECK(!IS_ERR(a));
  SELFTEST_CHECK_EQ(probes, 0);
  SELFTEST_CHECK_EQ(platform_driver_register(&selftest_driver), 0);
  SELFTEST_CHECK_EQ(probes, 1);
  SELFTEST_CHECK(probed == a && a->dev.driver == &selftest_driver.driver);
  SELFTEST_CHECK(sysfs_has("devices/platform/devmodel-selftest.0/driver"));
  SELFTEST_CHECK(sysfs_has("bus/platform/drivers/devmodel-selftest/devmodel-selftest.0"));
  SELFTEST_CHECK(sysfs_has("bus/platform/devices/devmodel-selftest.0"));
  // Driver first: the device's initial probe binds it.
  platform_device *b = platform_device_register_simple("devmodel-selftest", PLATFORM_DEVID_AUTO, nullptr, 0);
  SELFTEST_CHECK(!IS_ERR(b));
  SELFTEST_CHECK_EQ(probes, 2);
  SELFTEST_CHECK(b->dev.driver == &selftest_driver.driver);
  SELFTEST_CHECK(sysfs_has("devices/platform/devmodel-selftest.0.auto"));
  platform_driver_unregister(&selftest_driver);
  SELFTEST_CHECK(!a->dev.driver && !b->dev.driver);
  SELFTEST_CHECK(!sysfs_has("bus/platform/drivers/devmodel-selftest"));
  platform_device_unregister(a);
  platform_device_unregister(b);
  SELFTEST_CHECK(!sysfs_has("devices/platform/devmodel-selftest.0"));
  return 0;
}

}  // namespace

}  // namespace zavik
