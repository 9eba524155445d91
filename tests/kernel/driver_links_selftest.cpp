// Self-tests of the driver side of the device model: a built-in driver that
// names its module gets links both ways in sysfs, one that names none gets
// none; and a bus's clock-on-bind notifier forces a named clock on at bind
// and off at unbind, skipping a name without a clock.
#include <zavik/clk-provider.h>
#include <zavik/clk.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/kernfs.h>
#include <zavik/platform_device.h>
#include <zavik/pm_clock.h>
#include <zavik/selftest.h>
#include <zavik/sysfs.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

int probe_ok(platform_device *) { return 0; }

ZAVIK_SELFTEST(driver_module_links, selftest_stage::late) {
  // "random" has a parameter, so its /sys/module directory exists.
  static platform_driver named = {.probe = probe_ok, .driver = {.name = "st-modlink", .mod_name = "random"}};
  static platform_driver plain = {.probe = probe_ok, .driver = {.name = "st-nomod"}};
  SELFTEST_CHECK(sysfs_has("module/random"));
  SELFTEST_CHECK_EQ(platform_driver_register(&named), 0);
  SELFTEST_CHECK_EQ(platform_driver_register(&plain), 0);
  SELFTEST_CHECK(sysfs_has("module/random/drivers/platform:st-modlink"));
  SELFTEST_CHECK(sysfs_has("bus/platform/drivers/st-modlink/module"));
  SELFTEST_CHECK(!sysfs_has("bus/platform/drivers/st-nomod/module"));
  platform_driver_unregister(&named);
  platform_driver_unregister(&plain);
  SELFTEST_CHECK(!sysfs_has("module/random/drivers/platform:st-modlink"));
  SELFTEST_CHECK(sysfs_has("module/random/drivers"));
  return 0;
}

ZAVIK_SELFTEST(driver_clock_on_bind, selftest_stage::late) {
  clk *c = clk_register_fixed_rate_with_accuracy(nullptr, "st-pmclk", nullptr, 0, 1000000, 0);
  SELFTEST_CHECK(!IS_ERR(c));
  SELFTEST_CHECK_EQ(clk_register_clkdev(c, "bus", "st-pmclk.0"), 0);
  static const char *const names[] = {"nosuch", "bus", nullptr};
  static pm_clk_notifier_block nb = {.con_ids = names};
  pm_clk_add_notifier(&platform_bus_type, &nb);
  platform_device *pdev = platform_device_register_simple("st-pmclk", 0, nullptr, 0);
  SELFTEST_CHECK(!IS_ERR(pdev));
  SELFTEST_CHECK_EQ(__clk_get_enable_count(c), 0u);
  static platform_driver drv = {.probe = probe_ok, .driver = {.name = "st-pmclk"}};
  SELFTEST_CHECK_EQ(platform_driver_register(&drv), 0);
  SELFTEST_CHECK_EQ(__clk_get_enable_count(c), 1u);
  platform_driver_unregister(&drv);
  SELFTEST_CHECK_EQ(__clk_get_enable_count(c), 0u);
  bus_unregister_notifier(&platform_bus_type, &nb.nb);
  platform_device_unregister(pdev);
  return 0;
}

}  // namespace

}  // namespace zavik
