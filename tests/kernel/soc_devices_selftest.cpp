// Self-tests of the SoC's common devices: what start-up registered on the
// platform bus for the booted SoC, with their platform data and resources.
#include <asm/mach-ath79/ath79.h>
#include <zavik/gpio_keys.h>
#include <zavik/kernfs.h>
#include <zavik/leds.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/serial_8250.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// Checks the devices that start-up registered for the booted SoC, then the helpers that register
// board LEDs and buttons. The lookups go two ways, through a path in sysfs and by device name on
// the platform bus, so a device has to be visible in both. The first test only reads, and takes
// its expected values from a table by SoC type or from fixed addresses. The second registers
// devices of its own and unregisters them at the end, so it depends on no board having taken the
// same names.
bool sysfs_has(const char *path) {
  kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
  if (!kn)
    return false;
  // The walk returned the node with a reference held; only its existence matters, so the reference
  // goes back at once.
  kernfs_put(kn);
  return true;
}

// The pointer returned carries no reference, so it is good only while the device stays registered.
// A caller that unregisters the device must not use it, or its platform data, afterwards.
platform_device *find_platform(const char *name) {
  device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
  if (!dev)
    return nullptr;
  put_device(dev);  // the SoC devices live for the life of the system
  return to_platform_device(dev);
}

// The device's first memory window, claimed in the memory tree.
bool has_mem(platform_device *pdev, resource_size_t start, resource_size_t end) {
  resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  // The end address is inclusive: 0x18040000 to 0x180400ff is 256 bytes. A resource that was never
  // claimed has no parent, and one nested in another window has a different parent, so both fail
  // here.
  return r && r->start == start && r->end == end && r->parent == &iomem_resource;
}

// One row covers the types from first to last inclusive, so it relies on the order of the
// enumerators in ath79_soc_type.
struct gpio_row {
  ath79_soc_type first, last;
  u32 ngpios;
  bool oe_inverted;
};

// Line counts and output-enable sense by SoC type.
constexpr gpio_row gpio_rows[] = {
    {ATH79_SOC_AR7130, ATH79_SOC_AR7161, 16, false}, {ATH79_SOC_AR7240, ATH79_SOC_AR7240, 18, false},
    {ATH79_SOC_AR7241, ATH79_SOC_AR7242, 20, false}, {ATH79_SOC_AR9130, ATH79_SOC_AR9132, 22, false},
    {ATH79_SOC_AR9330, ATH79_SOC_AR9331, 30, false}, {ATH79_SOC_AR9341, ATH79_SOC_AR9344, 23, true},
    {ATH79_SOC_QCA9533, ATH79_SOC_QCA9533, 18, true}, {ATH79_SOC_QCA9556, ATH79_SOC_QCA9558, 24, true},
    {ATH79_SOC_TP9343, ATH79_SOC_QCA956X, 23, true},
};

ZAVIK_SELFTEST(soc_devices, selftest_stage::late) {
  // The GPIO controller, with its data and its window and interrupt.
  SELFTEST_CHECK(sysfs_has("devices/platform/ath79-gpio"));
  platform_device *gpio = find_platform("ath79-gpio");
  SELFTEST_CHECK(gpio && gpio->id == -1);
  auto *pd = static_cast<ath79_gpio_platform_data *>(gpio->dev.platform_data);
  SELFTEST_CHECK(pd);
  // The row stays null for a SoC type outside the table, and the check after the loop then fails
  // instead of skipping the comparison. A new SoC type therefore needs a row.
  const gpio_row *row = nullptr;
  for (const gpio_row &r : gpio_rows)
    if (ath79_soc >= r.first && ath79_soc <= r.last)
      row = &r;
  SELFTEST_CHECK(row);
  // Printed before the comparisons, so the log shows the values found even when they do not match.
  pr_info("soc_devices: %s: %u GPIO lines, output enable %s\n", get_system_type(), pd->ngpios,
          pd->oe_inverted ? "inverted" : "plain");
  SELFTEST_CHECK_EQ(pd->ngpios, row->ngpios);
  SELFTEST_CHECK_EQ(pd->oe_inverted, row->oe_inverted);
  SELFTEST_CHECK(has_mem(gpio, 0x18040000, 0x180400ff));
  SELFTEST_CHECK_EQ(platform_get_irq(gpio, 0), 10);
  // The register base is the uncached KSEG1 address of the same window: 0xa0000000 + 0x18040000 =
  // 0xb8040000.
  SELFTEST_CHECK(ath79_gpio_base == reinterpret_cast<void *>(0xb8040000));

  // The watchdog.
  SELFTEST_CHECK(sysfs_has("devices/platform/ath79-wdt"));
  platform_device *wdt = find_platform("ath79-wdt");
  SELFTEST_CHECK(wdt && has_mem(wdt, 0x18060008, 0x1806000f));

  // The serial port: AR933x has its own UART, every other SoC an 8250.
  // (The 8250 driver's own catch-all device is "serial8250" without an id.)
  if (soc_is_ar933x()) {
    SELFTEST_CHECK(!sysfs_has("devices/platform/serial8250.0"));
    SELFTEST_CHECK(!find_platform("serial8250.0"));
    SELFTEST_CHECK(sysfs_has("devices/platform/ar933x-uart"));
    platform_device *uart = find_platform("ar933x-uart");
    SELFTEST_CHECK(uart && uart->id == -1 && !uart->dev.platform_data);
    SELFTEST_CHECK(has_mem(uart, 0x18020000, 0x180200ff));
    SELFTEST_CHECK_EQ(platform_get_irq(uart, 0), 11);
  } else {
    SELFTEST_CHECK(!sysfs_has("devices/platform/ar933x-uart"));
    SELFTEST_CHECK(sysfs_has("devices/platform/serial8250.0"));
    platform_device *uart = find_platform("serial8250.0");
    SELFTEST_CHECK(uart && has_mem(uart, 0x18020000, 0x180200ff));
    // The port's interrupt travels in the platform data, as port[0].irq below, and not as a
    // resource of the device.
    SELFTEST_CHECK_EQ(platform_irq_count(uart), 0);
    auto *port = static_cast<plat_serial8250_port *>(uart->dev.platform_data);
    SELFTEST_CHECK(port);
    SELFTEST_CHECK_EQ(port[0].mapbase, 0x18020000u);
    SELFTEST_CHECK_EQ(port[0].irq, 11u);
    // Registers lie 1 << 2 = 4 bytes apart, so register 5 is at 0x18020000 + 0x14.
    SELFTEST_CHECK_EQ(port[0].regshift, 2);
    SELFTEST_CHECK_EQ(port[0].iotype, 3);
    SELFTEST_CHECK_EQ(port[0].flags, 0x90000040u);
    SELFTEST_CHECK_EQ(port[0].uartclk, static_cast<u32>(ath79_get_sys_clk_rate("uart")));
    // The comparison above would also hold if both rates were 0, so a zero clock is ruled out
    // separately.
    SELFTEST_CHECK(port[0].uartclk != 0);
    // The 8250 platform driver walks the array until an entry whose flags are 0, so this empty
    // entry has to end it.
    SELFTEST_CHECK_EQ(port[1].flags, 0u);
  }
  return 0;
}

// The board tables of LEDs and polled buttons become devices holding copies;
// a second registration under the same name is refused and leaves the first.
ZAVIK_SELFTEST(soc_leds_buttons, selftest_stage::late) {
  static gpio_led leds[] = {
      {.name = "qv:green:user", .gpio = 12, .active_low = 1},
      {.name = "qv:green:power", .gpio = 11, .default_state = LEDS_GPIO_DEFSTATE_ON},
  };
  ath79_register_leds_gpio(7, ARRAY_SIZE(leds), leds);
  platform_device *l = find_platform("leds-gpio.7");
  SELFTEST_CHECK(l);
  auto *lp = static_cast<gpio_led_platform_data *>(l->dev.platform_data);
  // A pointer different from the local table shows that the device holds its own copy of the
  // array.
  SELFTEST_CHECK(lp && lp->num_leds == 2 && lp->leds != leds && !lp->gpio_blink_set);
  SELFTEST_CHECK(!strcmp(lp->leds[0].name, "qv:green:user") && lp->leds[0].gpio == 12 && lp->leds[0].active_low);
  SELFTEST_CHECK(lp->leds[1].gpio == 11 && !lp->leds[1].active_low &&
                 lp->leds[1].default_state == LEDS_GPIO_DEFSTATE_ON);

  static gpio_led other[] = {{.name = "qv:red:other", .gpio = 3}};
  ath79_register_leds_gpio(7, ARRAY_SIZE(other), other);
  // The refusal is judged by its effects: the same device, the same data pointer, and still two
  // LEDs where the second table has one.
  SELFTEST_CHECK(find_platform("leds-gpio.7") == l && l->dev.platform_data == lp && lp->num_leds == 2);

  static gpio_keys_button buttons[] = {
      {.code = 0x198, .gpio = 11, .active_low = 1, .desc = "reset", .type = 1, .debounce_interval = 60},
  };
  // An id of -1 gives a device name without a number, while the id 7 above gave "leds-gpio.7".
  ath79_register_gpio_keys_polled(-1, 20, ARRAY_SIZE(buttons), buttons);
  platform_device *k = find_platform("gpio-keys-polled");
  SELFTEST_CHECK(k);
  auto *kp = static_cast<gpio_keys_platform_data *>(k->dev.platform_data);
  SELFTEST_CHECK(kp && kp->nbuttons == 1 && kp->poll_interval == 20 && kp->buttons != buttons);
  // Fields that the registration call has no argument for must be zero, not left over from the
  // allocation.
  SELFTEST_CHECK(!kp->rep && !kp->enable && !kp->disable && !kp->name);
  SELFTEST_CHECK(kp->buttons[0].code == 0x198 && kp->buttons[0].gpio == 11 && kp->buttons[0].active_low &&
                 !strcmp(kp->buttons[0].desc, "reset") && kp->buttons[0].type == 1 &&
                 kp->buttons[0].debounce_interval == 60);

  platform_device_unregister(l);
  platform_device_unregister(k);
  return 0;
}

}  // namespace

}  // namespace zavik
