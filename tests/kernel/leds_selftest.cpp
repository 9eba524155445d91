// Self-tests of the LED core and triggers on the emulated board: software
// blinking on a recording LED, default triggers bound when the trigger
// arrives, latch LEDs through a recording latch hook, and a "leds-gpio"
// table whose sysfs files the test image's /tests/leds checks from user
// space while the emulator logs the pins (tests/boot/leds_boot.py); the
// netdev trigger on a network device of the test's own.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/kernel.h>
#include <zavik/errno.h>
#include <zavik/leds.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/platform_device.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include "pseudo_read.h"
#include "user_program.h"

namespace zavik {

namespace {

// Every value the core hands to the driver, in order.
struct recording_led {
  led_classdev cdev;
  unsigned values[256];
  unsigned count;
};

recording_led rec, one;

void record(led_classdev *led, unsigned value) {
  auto *r = container_of(led, recording_led, cdev);
  if (r->count < ARRAY_SIZE(r->values))
    r->values[r->count++] = value;
}

led_trigger ltest = {"ltest", nullptr, nullptr, {}, {}};
led_trigger second_timer = {"timer", nullptr, nullptr, {}, {}};

int blink_rules() {
  rec.cdev.name = "selftest:rec";
  rec.cdev.brightness_set = record;
  rec.cdev.default_trigger = "ltest";
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &rec.cdev), 0);
  SELFTEST_CHECK_EQ(rec.cdev.max_brightness, LED_FULL);
  SELFTEST_CHECK(!rec.cdev.trigger);
  // Registered after the LED, the default trigger still binds it.
  SELFTEST_CHECK_EQ(led_trigger_register(&ltest), 0);
  SELFTEST_CHECK(rec.cdev.trigger == &ltest);
  SELFTEST_CHECK_EQ(led_trigger_register(&second_timer), -EEXIST);

  led_trigger_event(&ltest, 77);
  SELFTEST_CHECK_EQ(rec.cdev.brightness, 77);
  SELFTEST_CHECK_EQ(rec.values[rec.count - 1], 77);

  // Both delays 0: 500/500 ms, reported back; no synchronous set meanwhile.
  unsigned long on = 0, off = 0;
  led_blink_set(&rec.cdev, &on, &off);
  SELFTEST_CHECK_EQ(on, 500);
  SELFTEST_CHECK_EQ(off, 500);
  SELFTEST_CHECK_EQ(led_set_brightness_sync(&rec.cdev, 10), -EBUSY);

  // A new level while blinking shows from the next "on" phase; the blink goes on.
  on = off = 20;
  led_blink_set(&rec.cdev, &on, &off);
  msleep(100);
  SELFTEST_CHECK(test_bit(LED_BLINK_SW, &rec.cdev.work_flags));
  unsigned before = rec.count;
  SELFTEST_CHECK_EQ(rec.values[before - 1] == 0 ? rec.values[before - 2] : rec.values[before - 1], 77);
  led_set_brightness(&rec.cdev, 128);
  msleep(200);
  SELFTEST_CHECK(rec.count >= before + 6);
  unsigned ons = 0;
  for (unsigned i = before + 2; i < rec.count; i++) {
    SELFTEST_CHECK(rec.values[i] == 0 || rec.values[i] == 128);
    ons += rec.values[i] == 128;
  }
  SELFTEST_CHECK(ons >= 2);
  // 0 stops the blink from the work item and leaves the LED off.
  led_set_brightness(&rec.cdev, 0);
  msleep(50);
  SELFTEST_CHECK(!test_bit(LED_BLINK_SW, &rec.cdev.work_flags));
  unsigned after = rec.count;
  SELFTEST_CHECK_EQ(rec.values[after - 1], 0);
  msleep(100);
  SELFTEST_CHECK_EQ(rec.count, after);

  // The maximum bounds every level.
  one.cdev.name = "selftest:one";
  one.cdev.max_brightness = 1;
  one.cdev.brightness_set = record;
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &one.cdev), 0);
  led_set_brightness(&one.cdev, 255);
  SELFTEST_CHECK_EQ(one.cdev.brightness, 1);
  SELFTEST_CHECK_EQ(one.values[one.count - 1], 1);

  // Suspended, the LED is dark but keeps its level for the resume.
  led_set_brightness(&one.cdev, 1);
  led_classdev_suspend(&one.cdev);
  SELFTEST_CHECK_EQ(one.values[one.count - 1], 0);
  led_set_brightness(&one.cdev, 1);
  SELFTEST_CHECK_EQ(one.values[one.count - 1], 0);
  led_classdev_resume(&one.cdev);
  SELFTEST_CHECK_EQ(one.values[one.count - 1], 1);

  led_trigger_unregister(&ltest);
  SELFTEST_CHECK(!rec.cdev.trigger);
  led_trigger_unregister(&ltest);  // no longer registered: nothing happens
  led_classdev_unregister(&one.cdev);
  led_classdev_unregister(&rec.cdev);
  return 0;
}

// A driver that sleeps gets its levels from the work item; its errors are reported.
recording_led slow;
int slow_result;

int record_blocking(led_classdev *led, unsigned value) {
  record(led, value);
  return slow_result;
}

int blocking_rules() {
  slow.cdev.name = "selftest:slow";
  slow.cdev.brightness_set_blocking = record_blocking;
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &slow.cdev), 0);
  led_set_brightness(&slow.cdev, 200);
  SELFTEST_CHECK_EQ(slow.cdev.brightness, 200);
  SELFTEST_CHECK_EQ(slow.count, 0);  // not from the caller's context
  (void)flush_work(&slow.cdev.set_brightness_work);
  SELFTEST_CHECK_EQ(slow.count, 1);
  SELFTEST_CHECK_EQ(slow.values[0], 200);
  SELFTEST_CHECK_EQ(led_set_brightness_sync(&slow.cdev, 300), 0);
  SELFTEST_CHECK_EQ(slow.values[1], 255);
  slow_result = -EIO;  // "Setting an LED's brightness failed (-5)"
  led_set_brightness(&slow.cdev, 1);
  (void)flush_work(&slow.cdev.set_brightness_work);
  SELFTEST_CHECK_EQ(slow.count, 3);
  slow_result = 0;
  led_classdev_unregister(&slow.cdev);
  // No operation that could take it: the synchronous set says so.
  static recording_led none;
  none.cdev.name = "selftest:none";
  none.cdev.brightness_set = record;
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &none.cdev), 0);
  SELFTEST_CHECK_EQ(led_set_brightness_sync(&none.cdev, 1), -ENOTSUPP);
  led_classdev_unregister(&none.cdev);
  return 0;
}

// Brightness changes the hardware reports, in their own file.
recording_led hw;

int hw_changed_rules() {
  hw.cdev.name = "selftest:hw";
  hw.cdev.brightness_set = record;
  hw.cdev.flags = LED_BRIGHT_HW_CHANGED;
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &hw.cdev), 0);
  char text[16];
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "class/leds/selftest:hw/brightness_hw_changed", text, sizeof(text)),
                    -ENODATA);
  led_classdev_notify_brightness_hw_changed(&hw.cdev, 42);
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "class/leds/selftest:hw/brightness_hw_changed", text, sizeof(text)), 3);
  SELFTEST_CHECK(!strcmp(text, "42\n"));
  led_classdev_unregister(&hw.cdev);
  // Without the flag the file is not there.
  SELFTEST_CHECK(read_pseudo("sysfs", "class/leds/selftest:hw/brightness_hw_changed", text, sizeof(text)) < 0);
  return 0;
}

// ---- Latch LEDs ----------------------------------------------------------

u32 latch_word;
void record_latch(u32 clear, u32 set) { latch_word = (latch_word | set) & ~clear; }

led_trigger ltest_latch = {"ltest-latch", nullptr, nullptr, {}, {}};
const qvpim_latch_led latch_leds[] = {{"selftest:latch:low", "ltest-latch", 0x100, true},
                                      {"selftest:latch:high", "ltest-latch", 0x200, false}};

int latch_rules() {
  const qvpim_latch_leds_platform_data pdata = {ARRAY_SIZE(latch_leds), latch_leds, record_latch};
  platform_device_info info = {nullptr, nullptr, "leds-qvpim", 5, nullptr, 0, &pdata, sizeof(pdata), 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(pdev->dev.driver);
  SELFTEST_CHECK_EQ(led_trigger_register(&ltest_latch), 0);

  latch_word = 0x300;
  led_trigger_event(&ltest_latch, LED_FULL);
  SELFTEST_CHECK_EQ(latch_word, 0x200);  // the active-low LED lit clears its bit
  led_trigger_event(&ltest_latch, LED_OFF);
  SELFTEST_CHECK_EQ(latch_word, 0x100);

  led_trigger_unregister(&ltest_latch);
  platform_device_unregister(pdev);
  return 0;
}

// ---- GPIO LEDs, checked from user space ----------------------------------

const gpio_led gpio_leds[] = {
    {"qv:green:user", nullptr, 13, 0, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 0, 0, 0, nullptr},
    {"qv:green:user", nullptr, 14, 1, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 0, 0, 0, nullptr},
    {"qv:absent", nullptr, 600, 0, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 0, 0, 0, nullptr},
    {"qv:green:keep", nullptr, 15, 0, 0, 0, LEDS_GPIO_DEFSTATE_KEEP, 0, 0, 0, nullptr},
};

int gpio_leds_from_user_space() {
  const gpio_led_platform_data pdata = {ARRAY_SIZE(gpio_leds), gpio_leds, nullptr};
  platform_device_info info = {nullptr, nullptr, "leds-gpio", 7, nullptr, 0, &pdata, sizeof(pdata), 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(pdev->dev.driver);

  // Without a table the device's description nodes are asked, and this
  // system's built-in descriptions have no child nodes: the driver declines.
  platform_device_info bare = {nullptr, nullptr, "leds-gpio", 8, nullptr, 0, nullptr, 0, 0, nullptr};
  platform_device *none = platform_device_register_full(&bare);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(none));
  SELFTEST_CHECK(!none->dev.driver);
  platform_device_unregister(none);

  const char *argv[] = {"/tests/leds", "fixture", nullptr};
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(leds, selftest_stage::late) {
  if (int r = blink_rules())
    return r;
  if (int r = blocking_rules())
    return r;
  if (int r = hw_changed_rules())
    return r;
  if (int r = latch_rules())
    return r;
  return gpio_leds_from_user_space();
}

}  // namespace zavik

namespace zavik {

// The board's latch LEDs are bound to its "leds-qvpim" device.
ZAVIK_SELFTEST(leds_qvpim_bound, selftest_stage::late) {
  device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "leds-qvpim.0");
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK(dev->driver);
  put_device(dev);
  return 0;
}

}  // namespace zavik

// ---- The netdev trigger on a network device of the test's own ----------

namespace zavik {

namespace {

recording_led net_led;
// Takes what the stack sends on coming up (IPv6's probes and reports) and
// drops it without counting: the test counts the packets itself.
int ledtest_xmit(skbuff *skb, net_device *) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops ledtest_ops = {.ndo_start_xmit = ledtest_xmit};
void ledtest_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &ledtest_ops;
}

long put_led_file(const char *file, const char *text) {
  char path[96];
  snprintf(path, sizeof(path), "class/leds/selftest:net/%s", file);
  return write_pseudo("sysfs", path, text, strlen(text));
}

// The recorded values from index from on: how many are 0 and whether the last is on.
unsigned offs_since(unsigned from) {
  unsigned n = 0;
  for (unsigned i = from; i < net_led.count; i++)
    n += net_led.values[i] == 0;
  return n;
}

}  // namespace

// An LED whose default trigger is "netdev" shows the link of the device it
// names once that device registers and comes up, blinks off for one
// interval when packets were sent, and goes dark when the device goes.
ZAVIK_SELFTEST(leds_netdev, selftest_stage::late) {
  net_led.cdev.name = "selftest:net";
  net_led.cdev.brightness_set = record;
  net_led.cdev.default_trigger = "netdev";
  SELFTEST_CHECK_EQ(led_classdev_register(nullptr, &net_led.cdev), 0);
  SELFTEST_CHECK(net_led.cdev.trigger && !strcmp(net_led.cdev.trigger->name, "netdev"));

  // Named before it exists: the device is taken when it registers.
  SELFTEST_CHECK_EQ(put_led_file("device_name", "ledtest0\n"), 9);
  SELFTEST_CHECK_EQ(put_led_file("link", "1"), 1);
  SELFTEST_CHECK_EQ(put_led_file("tx", "1"), 1);
  SELFTEST_CHECK_EQ(put_led_file("interval", "30"), 2);
  SELFTEST_CHECK_EQ(net_led.cdev.brightness, LED_OFF);

  net_device *dev = alloc_netdev_mqs(0, "ledtest0", NET_NAME_USER, ledtest_setup, 1, 1);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(register_netdev(dev), 0);
  SELFTEST_CHECK_EQ(net_led.cdev.brightness, LED_OFF);  // registered, still down
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  SELFTEST_CHECK_EQ(net_led.cdev.brightness, LED_FULL);

  // No traffic: the LED stays lit.
  msleep(200);
  unsigned quiet = net_led.count;
  SELFTEST_CHECK_EQ(net_led.values[quiet - 1], LED_FULL);
  msleep(200);
  SELFTEST_CHECK_EQ(offs_since(quiet), 0);

  // Packets sent: one dark interval, then lit again.
  dev->stats.tx_packets += 3;
  msleep(300);
  SELFTEST_CHECK_EQ(offs_since(quiet), 1);
  SELFTEST_CHECK_EQ(net_led.values[net_led.count - 1], LED_FULL);
  // Received packets do not count while only tx is chosen.
  unsigned after_tx = net_led.count;
  dev->stats.rx_packets += 5;
  msleep(300);
  SELFTEST_CHECK_EQ(offs_since(after_tx), 0);

  unregister_netdev(dev);
  free_netdev(dev);
  SELFTEST_CHECK_EQ(net_led.cdev.brightness, LED_OFF);

  led_classdev_unregister(&net_led.cdev);
  return 0;
}

}  // namespace zavik

namespace zavik {

// The qvtama board's seven LEDs, five of them on the shift register's
// output-only lines 55 to 59, are in /sys/class/leds at their initial
// levels, and one set on drives its shift-register line.
ZAVIK_SELFTEST(leds_qvtama, selftest_stage::late) {
  static const struct {
    const char *name;
    const char *brightness;
  } leds[] = {
      {"qv:green:led1", "0\n"}, {"qv:green:led2", "0\n"}, {"qv:green:led3", "0\n"},    {"qv:green:led4", "0\n"},
      {"qv:green:led5", "0\n"}, {"qv:green:user", "0\n"}, {"qv:green:power", "255\n"},
  };
  char path[64], buf[16];
  for (const auto &led : leds) {
    snprintf(path, sizeof(path), "class/leds/%s/brightness", led.name);
    SELFTEST_CHECK(read_pseudo("sysfs", path, buf, sizeof(buf)) > 0);
    SELFTEST_CHECK(strcmp(buf, led.brightness) == 0);
  }
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(57), 0);
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "class/leds/qv:green:led3/brightness", "255", 3), 3);
  for (int i = 0; i < 100 && gpio_get_value_cansleep(57) != 1; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(57), 1);
  // The other shift-register lines keep the levels they had.
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(56), 0);
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(60), 1);
  return 0;
}

}  // namespace zavik

// ---- GPIO LEDs on lines that refuse to be inputs ---------------------------

namespace zavik {

namespace {

// Two lines that can only be outputs, as a board CPLD's are: asking for an
// input fails. Line 0 starts high, line 1 low; every level driven is kept.
struct outonly_chip {
  gpio_chip chip;
  int level[2];
  unsigned input_asks;
  unsigned lows_driven_on_0;
};
outonly_chip outonly;

int outonly_input(gpio_chip *, unsigned) {
  outonly.input_asks++;
  return -EOPNOTSUPP;
}
void outonly_set(gpio_chip *, unsigned offset, int value) {
  outonly.level[offset] = !!value;
  if (offset == 0 && !value)
    outonly.lows_driven_on_0++;
}
int outonly_output(gpio_chip *chip, unsigned offset, int value) {
  outonly_set(chip, offset, value);
  return 0;
}
int outonly_get(gpio_chip *, unsigned offset) { return outonly.level[offset]; }

constexpr unsigned OUTONLY_BASE = 480;
const gpio_led outonly_leds[] = {
    {"selftest:outonly:keep", nullptr, OUTONLY_BASE, 0, 0, 0, LEDS_GPIO_DEFSTATE_KEEP, 0, 0, 0, nullptr},
    {"selftest:outonly:on", nullptr, OUTONLY_BASE + 1, 0, 0, 0, LEDS_GPIO_DEFSTATE_ON, 0, 0, 0, nullptr},
};

}  // namespace

// A "leds-gpio" table on output-only lines binds: both LEDs registered, the
// kept one at the level its line held (never driven low on the way), the
// other on; nothing asked for an input.
ZAVIK_SELFTEST(leds_output_only_lines, selftest_stage::late) {
  outonly = {};
  outonly.level[0] = 1;
  outonly.chip.label = "selftest-outonly";
  outonly.chip.base = OUTONLY_BASE;
  outonly.chip.ngpio = 2;
  outonly.chip.direction_input = outonly_input;
  outonly.chip.direction_output = outonly_output;
  outonly.chip.get = outonly_get;
  outonly.chip.set = outonly_set;
  SELFTEST_CHECK_EQ(gpiochip_add_data(&outonly.chip, nullptr), 0);
  scope_exit remove_chip([] { gpiochip_remove(&outonly.chip); });

  const gpio_led_platform_data pdata = {ARRAY_SIZE(outonly_leds), outonly_leds, nullptr};
  platform_device_info info = {nullptr, nullptr, "leds-gpio", 9, nullptr, 0, &pdata, sizeof(pdata), 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  scope_exit unregister([pdev] { platform_device_unregister(pdev); });
  SELFTEST_CHECK(pdev->dev.driver);
  char buf[16];
  SELFTEST_CHECK(read_pseudo("sysfs", "class/leds/selftest:outonly:keep/brightness", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(strcmp(buf, "255\n") == 0);
  SELFTEST_CHECK(read_pseudo("sysfs", "class/leds/selftest:outonly:on/brightness", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(strcmp(buf, "255\n") == 0);
  SELFTEST_CHECK_EQ(outonly.level[0], 1);
  SELFTEST_CHECK_EQ(outonly.level[1], 1);
  SELFTEST_CHECK_EQ(outonly.lows_driven_on_0, 0u);
  SELFTEST_CHECK_EQ(outonly.input_asks, 0u);
  return 0;
}

// The qvlyn boards' LEDs, four of them on the CPLD's output-only lines, are
// all in /sys/class/leds.
ZAVIK_SELFTEST(leds_qvlyn, selftest_stage::late) {
  static const char *const names[] = {"qvlyn:yellow:user", "qvlyn:green:led1", "qvlyn:green:led2",
                                      "qvlyn:green:led3",  "qvlyn:green:led4", "qvlyn:green:led5"};
  char path[64], buf[16];
  for (const char *name : names) {
    snprintf(path, sizeof(path), "class/leds/%s/brightness", name);
    if (read_pseudo("sysfs", path, buf, sizeof(buf)) <= 0) {
      selftest_fail("%s is not in /sys/class/leds", name);
      return 1;
    }
  }
  return 0;
}

}  // namespace zavik
