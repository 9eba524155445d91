// "leds-gpio": LEDs on GPIO lines, from the board's template table (platform
// data) or from the device's child description nodes. LEDs on lines that
// may sleep are set from the core's work item.
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/property.h>
#include <zavik/string.h>

#include "leds.h"

namespace zavik {

namespace {

// Drives each LED through one GPIO descriptor and registers it with the LED class. Probe takes the
// descriptions from the platform table if it has entries, otherwise from the child nodes, and both
// routes end in create_gpio_led, which obtains the line, chooses the callbacks, sets the starting
// level and registers the LED. The class calls back with the embedded cdev, from which the
// surrounding record is recovered. Memory, lines and registrations are tied to the device, so
// failed probes return without undoing anything by hand and the driver has no remove callback.
struct gpio_led_data {
  led_classdev cdev;
  gpio_desc *gpiod;
  u8 can_sleep;
  u8 blinking;  // a hardware blink runs
  // Serves two purposes: GPIO_LED_BLINK with delays starts a blink, while level 0 or 1 with null
  // delays ends it and leaves the line at that level.
  int (*platform_gpio_blink_set)(gpio_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};

// The records lie in the same allocation as this header, so their addresses stay fixed while the
// LEDs are registered.
struct gpio_leds_priv {
  int num_leds;
  gpio_led_data leds[];
};

gpio_led_data *cdev_to_gpio_led_data(led_classdev *led) { return container_of(led, gpio_led_data, cdev); }

void gpio_led_set(led_classdev *led, unsigned value) {
  gpio_led_data *d = cdev_to_gpio_led_data(led);
  // A GPIO has two levels, so brightness 1, 128 and 255 all become 1.
  int level = value ? 1 : 0;

  // A running hardware blink must be ended through the board's hook, whatever kind of line it is.
  // The hook is present here, because blinking is set only in gpio_blink_set, which is installed
  // only together with it.
  if (d->blinking) {
    d->platform_gpio_blink_set(d->gpiod, level, nullptr, nullptr);
    d->blinking = 0;
  } else if (d->can_sleep) {
    gpiod_set_value_cansleep(d->gpiod, level);
  } else {
    gpiod_set_value(d->gpiod, level);
  }
}

// Gives gpio_led_set the signature of the blocking callback; it has no result to pass on, so this
// returns 0.
int gpio_led_set_blocking(led_classdev *led, unsigned value) {
  gpio_led_set(led, value);
  return 0;
}

int gpio_blink_set(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off) {
  gpio_led_data *d = cdev_to_gpio_led_data(led);
  // Makes the next gpio_led_set go through the hook instead of writing the line directly.
  d->blinking = 1;
  return d->platform_gpio_blink_set(d->gpiod, GPIO_LED_BLINK, delay_on, delay_off);
}

// Returns 0 both for a registered LED and for a table entry that is skipped; a skipped record
// keeps a null cdev.dev, which shutdown tests. The callbacks and the level are in place before
// registration, because the class may use the LED from then on.
int create_gpio_led(const gpio_led *tmpl, gpio_led_data *d, device *parent, fwnode_handle *fwnode,
                    int (*blink_set)(gpio_desc *, int, unsigned long *, unsigned long *)) {
  d->gpiod = tmpl->gpiod;
  if (!d->gpiod) {
    // Template tables may name lines that no chip of this board provides.
    if (!gpio_is_valid(static_cast<int>(tmpl->gpio))) {
      _dev_info(parent, "Skipping unavailable LED gpio %d (%s)\n", static_cast<int>(tmpl->gpio), tmpl->name);
      return 0;
    }
    // Requested as an output, never as an input: some lines cannot be
    // inputs at all (a board CPLD's refuses, a shift register's has no
    // input direction). It starts at the level the line already holds, so
    // nothing changes on the pin before the initial level is known and a
    // kept level reads back as it was.
    unsigned long flags = GPIOF_OUT_INIT_LOW;
    // The raw read ignores active-low, matching the physical level meant by the init flags: a pin
    // that is high gives 1 and GPIOF_OUT_INIT_HIGH, while a low pin or a negative error keeps
    // GPIOF_OUT_INIT_LOW.
    if (gpio_desc *line = gpio_to_desc(tmpl->gpio); line && gpiod_get_raw_value_cansleep(line) > 0)
      flags = GPIOF_OUT_INIT_HIGH;
    if (tmpl->active_low)
      flags |= GPIO_REQ_ACTIVE_LOW;
    if (tmpl->open_drain)
      flags |= GPIO_REQ_OPEN_DRAIN;
    if (tmpl->open_source)
      flags |= GPIO_REQ_OPEN_SOURCE;
    int ret = devm_gpio_request_one(parent, tmpl->gpio, flags, tmpl->name);
    if (ret < 0)
      return ret;
    // The request returns only a status, so the descriptor is looked up separately.
    d->gpiod = gpio_to_desc(tmpl->gpio);
    if (!d->gpiod)
      return -EINVAL;
  }

  d->cdev.name = tmpl->name;
  d->cdev.default_trigger = tmpl->default_trigger;
  // Decides which callback is filled in: a line that may sleep gets only the blocking one, other
  // lines only the direct one.
  d->can_sleep = gpiod_cansleep(d->gpiod) ? 1 : 0;
  if (d->can_sleep)
    d->cdev.brightness_set_blocking = gpio_led_set_blocking;
  else
    d->cdev.brightness_set = gpio_led_set;
  if (blink_set) {
    d->platform_gpio_blink_set = blink_set;
    d->cdev.blink_set = gpio_blink_set;
  }

  int state;
  if (tmpl->default_state == LEDS_GPIO_DEFSTATE_KEEP) {
    // This is the logical level, so an active-low line that is physically low reads as 1 and the
    // LED counts as lit. A negative value is an error and ends the setup.
    state = gpiod_get_value_cansleep(d->gpiod);
    if (state < 0)
      return state;
  } else {
    state = tmpl->default_state == LEDS_GPIO_DEFSTATE_ON;
  }
  d->cdev.brightness = state ? LED_FULL : LED_OFF;
  // The sense is reversed here: the core handles the LED over suspend unless the template asks to
  // retain its state.
  if (!tmpl->retain_state_suspended)
    d->cdev.flags |= LED_CORE_SUSPENDRESUME;
  if (tmpl->panic_indicator)
    d->cdev.flags |= LED_PANIC_INDICATOR;
  if (tmpl->retain_state_shutdown)
    d->cdev.flags |= LED_RETAIN_AT_SHUTDOWN;

  // Until now the line has held its old level; this applies the chosen state before the LED
  // becomes visible.
  int ret = gpiod_direction_output(d->gpiod, state);
  if (ret < 0)
    return ret;
  return devm_of_led_classdev_register(parent, fwnode, &d->cdev);
}

gpio_leds_priv *alloc_priv(device *dev, int count) {
  // For three LEDs this is the header plus three records. The memory is zeroed, so num_leds and
  // the blinking flags start at 0.
  size_t size = sizeof(gpio_leds_priv) + sizeof(gpio_led_data) * static_cast<size_t>(count);
  return static_cast<gpio_leds_priv *>(devm_kzalloc(dev, size, GFP_KERNEL));
}

// The LEDs of the device's child nodes: "label", the line of the child,
// "zavik,default-trigger", "default-state" and the three retain flags.
gpio_leds_priv *gpio_leds_create(platform_device *pdev) {
  device *dev = &pdev->dev;
  int count = static_cast<int>(device_get_child_node_count(dev));
  if (!count)
    return static_cast<gpio_leds_priv *>(ERR_PTR(-ENODEV));
  gpio_leds_priv *priv = alloc_priv(dev, count);
  if (!priv)
    return static_cast<gpio_leds_priv *>(ERR_PTR(-ENOMEM));

  // Each step hands the previous child's reference back and takes one on the next. A return from
  // inside the loop must therefore put the current child itself.
  for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
       child = device_get_next_child_node(dev, child)) {
    // num_leds grows only after an LED is complete, so it is also the index of the next free
    // record.
    gpio_led_data *d = &priv->leds[priv->num_leds];
    gpio_led led = {};
    if (fwnode_property_read_string(child, "label", &led.name)) {
      fwnode_handle_put(child);
      return static_cast<gpio_leds_priv *>(ERR_PTR(-EINVAL));
    }
    led.gpiod = devm_fwnode_get_index_gpiod_from_child(dev, nullptr, 0, child, GPIOD_ASIS, led.name);
    if (IS_ERR(led.gpiod)) {
      fwnode_handle_put(child);
      // Passes the lookup's own error code on to probe inside the returned pointer.
      return static_cast<gpio_leds_priv *>(static_cast<void *>(led.gpiod));
    }
    (void)fwnode_property_read_string(child, "zavik,default-trigger", &led.default_trigger);
    const char *state = nullptr;
    // Without the property the zeroed default_state stays; a string other than "keep" or "on"
    // means off.
    if (!fwnode_property_read_string(child, "default-state", &state)) {
      if (!strcmp(state, "keep"))
        led.default_state = LEDS_GPIO_DEFSTATE_KEEP;
      else if (!strcmp(state, "on"))
        led.default_state = LEDS_GPIO_DEFSTATE_ON;
      else
        led.default_state = LEDS_GPIO_DEFSTATE_OFF;
    }
    led.retain_state_suspended = fwnode_property_present(child, "retain-state-suspended");
    led.retain_state_shutdown = fwnode_property_present(child, "retain-state-shutdown");
    led.panic_indicator = fwnode_property_present(child, "panic-indicator");

    // Child nodes cannot name a blink hook, so these LEDs get no blink_set callback.
    int ret = create_gpio_led(&led, d, dev, child, nullptr);
    if (ret < 0) {
      fwnode_handle_put(child);
      return static_cast<gpio_leds_priv *>(ERR_PTR(ret));
    }
    priv->num_leds++;
  }
  return priv;
}

int gpio_led_probe(platform_device *pdev) {
  auto *pdata = static_cast<gpio_led_platform_data *>(dev_get_platdata(&pdev->dev));
  gpio_leds_priv *priv;

  if (pdata && pdata->num_leds) {
    priv = alloc_priv(&pdev->dev, pdata->num_leds);
    if (!priv)
      return -ENOMEM;
    // Set to the full table size at once, so a skipped entry keeps its slot and record i still
    // matches template i.
    priv->num_leds = pdata->num_leds;
    for (int i = 0; i < priv->num_leds; i++) {
      int ret = create_gpio_led(&pdata->leds[i], &priv->leds[i], &pdev->dev, nullptr, pdata->gpio_blink_set);
      if (ret < 0)
        return ret;
    }
  } else {
    priv = gpio_leds_create(pdev);
    if (IS_ERR(priv))
      return PTR_ERR<int>(priv);
  }
  // Stored only after every LED succeeded; gpio_led_shutdown reads it back.
  platform_set_drvdata(pdev, priv);
  return 0;
}

void gpio_led_shutdown(platform_device *pdev) {
  auto *priv = static_cast<gpio_leds_priv *>(platform_get_drvdata(pdev));
  for (int i = 0; i < priv->num_leds; i++) {
    led_classdev *led = &priv->leds[i].cdev;
    // Skipped template entries never registered.
    if (led->dev && !(led->flags & LED_RETAIN_AT_SHUTDOWN))
      gpio_led_set(led, LED_OFF);
  }
}

platform_driver gpio_led_driver = {
    .probe = gpio_led_probe,
    .remove = nullptr,
    .shutdown = gpio_led_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "leds-gpio"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init gpio_led_driver_init() { return platform_driver_register(&gpio_led_driver); }
device_initcall(gpio_led_driver_init);

}  // namespace

}  // namespace zavik
