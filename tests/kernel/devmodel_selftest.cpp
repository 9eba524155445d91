// Self-tests of the device model on the target: the directories start-up
// makes, and a platform device and driver that find each other by name in
// either registration order, with the links sysfs shows while bound.
#include <zavik/async.h>
#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernfs.h>
#include <zavik/platform_device.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/sysfs.h>

#include "pseudo_read.h"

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
  // The "uevent" file lists the device's own variables, and a write sends one.
  static char text[512];
  SELFTEST_CHECK(read_pseudo("sysfs", "devices/platform/devmodel-selftest.0/uevent", text, sizeof text) > 0);
  if (strcmp(text, "DRIVER=devmodel-selftest\nMODALIAS=platform:devmodel-selftest.0\n")) {
    selftest_fail("uevent file \"%s\"", text);
    return 1;
  }
  u64 seq = uevent_seqnum;
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "devices/platform/devmodel-selftest.0/uevent", "change\n", 7), 7);
  SELFTEST_CHECK_EQ(uevent_seqnum, seq + 1);
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "devices/platform/devmodel-selftest.0/uevent", "adds", 4), -EINVAL);
  SELFTEST_CHECK_EQ(uevent_seqnum, seq + 1);
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "bus/platform/uevent", "add", 3), 3);
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "bus/platform/drivers/devmodel-selftest/uevent", "add", 3), 3);
  SELFTEST_CHECK_EQ(uevent_seqnum, seq + 3);
  platform_driver_unregister(&selftest_driver);
  SELFTEST_CHECK(!a->dev.driver && !b->dev.driver);
  SELFTEST_CHECK(!sysfs_has("bus/platform/drivers/devmodel-selftest"));
  platform_device_unregister(a);
  platform_device_unregister(b);
  SELFTEST_CHECK(!sysfs_has("devices/platform/devmodel-selftest.0"));
  return 0;
}

int async_probes, async_in_async;
int async_probe(platform_device *) {
  async_probes++;
  if (current_is_async())
    async_in_async++;
  return 0;
}
platform_driver async_driver = {
    .probe = async_probe, .driver = {.name = "devmodel-async", .probe_type_ = PROBE_PREFER_ASYNCHRONOUS}};

// A driver that allows it is probed in the background, from either side of
// the binding; an explicit attach probes in the caller.
ZAVIK_SELFTEST(devmodel_async_probe, selftest_stage::late) {
  platform_device *a = platform_device_register_simple("devmodel-async", 0, nullptr, 0);
  SELFTEST_CHECK(!IS_ERR(a));
  SELFTEST_CHECK_EQ(platform_driver_register(&async_driver), 0);
  wait_for_device_probe();
  SELFTEST_CHECK_EQ(async_probes, 1);
  SELFTEST_CHECK_EQ(async_in_async, 1);
  SELFTEST_CHECK(a->dev.driver == &async_driver.driver);

  platform_device *b = platform_device_register_simple("devmodel-async", 1, nullptr, 0);
  SELFTEST_CHECK(!IS_ERR(b));
  wait_for_device_probe();
  SELFTEST_CHECK_EQ(async_probes, 2);
  SELFTEST_CHECK_EQ(async_in_async, 2);
  SELFTEST_CHECK(b->dev.driver == &async_driver.driver);

  device_release_driver(&b->dev);
  SELFTEST_CHECK(!b->dev.driver);
  SELFTEST_CHECK_EQ(device_attach(&b->dev), 1);
  SELFTEST_CHECK_EQ(async_probes, 3);
  SELFTEST_CHECK_EQ(async_in_async, 2);

  platform_driver_unregister(&async_driver);
  SELFTEST_CHECK(!a->dev.driver && !b->dev.driver);
  platform_device_unregister(a);
  platform_device_unregister(b);
  return 0;
}

int cdev_opens;
int cdev_test_open(inode *, file *) {
  cdev_opens++;
  return 0;
}
const file_operations cdev_test_fops = {.open = cdev_test_open};

void cdev_test_release(device *) {}

// A character device added together with its device record: its number
// opens while it is added, and neither the number nor the device is left
// once it is removed.
ZAVIK_SELFTEST(devmodel_cdev_device, selftest_stage::late) {
  u32 devt;
  SELFTEST_CHECK_EQ(alloc_chrdev_region(&devt, 0, 1, "devmodel-selftest"), 0);
  static device dev;
  static cdev cd;
  device_initialize(&dev);
  dev.devt = devt;
  dev.release = cdev_test_release;
  SELFTEST_CHECK_EQ(dev_set_name(&dev, "devmodel-cdev"), 0);
  cdev_init(&cd, &cdev_test_fops);
  SELFTEST_CHECK_EQ(cdev_device_add(&cd, &dev), 0);
  SELFTEST_CHECK(sysfs_has("devices/virtual/devmodel-cdev") || sysfs_has("devices/devmodel-cdev"));
  SELFTEST_CHECK_EQ(sys_mknod("/devmodel-cdev", S_IFCHR | 0600, new_encode_dev(devt)), 0);
  long fd = sys_open("/devmodel-cdev", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(cdev_opens, 1);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  cdev_device_del(&cd, &dev);
  put_device(&dev);
  SELFTEST_CHECK(!sysfs_has("devices/devmodel-cdev"));
  // A fresh node finds nothing serving the number any more.
  SELFTEST_CHECK_EQ(sys_mknod("/devmodel-cdev2", S_IFCHR | 0600, new_encode_dev(devt)), 0);
  SELFTEST_CHECK_EQ(sys_open("/devmodel-cdev2", O_RDONLY, 0), -ENXIO);
  unregister_chrdev_region(devt, 1);
  return 0;
}

}  // namespace

}  // namespace zavik
