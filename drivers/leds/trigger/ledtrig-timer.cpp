// The "timer" trigger: the LED blinks with the delays of its "delay_on" and
// "delay_off" files (500 ms each to begin with).
#include <zavik/device.h>
#include <zavik/init.h>
#include <zavik/kernel.h>

#include <asm/page.h>

#include "../leds.h"

namespace zavik {

namespace {

// Restarts the blink with the new delay and the other stored one.
ssize_t delay_store(device *dev, const char *buf, size_t size, bool on) {
  led_classdev *led = dev_to_led(dev);
  unsigned long state;
  if (int ret = kstrtoul(buf, 10, &state))
    return ret;
  if (on) {
    led_blink_set(led, &state, &led->blink_delay_off);
    led->blink_delay_on = state;
  } else {
    led_blink_set(led, &led->blink_delay_on, &state);
    led->blink_delay_off = state;
  }
  return static_cast<ssize_t>(size);
}

ssize_t delay_on_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lu\n", dev_to_led(dev)->blink_delay_on);
}
ssize_t delay_on_store(device *dev, device_attribute *, const char *buf, size_t size) {
  return delay_store(dev, buf, size, true);
}
ssize_t delay_off_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lu\n", dev_to_led(dev)->blink_delay_off);
}
ssize_t delay_off_store(device *dev, device_attribute *, const char *buf, size_t size) {
  return delay_store(dev, buf, size, false);
}

device_attribute dev_attr_delay_on = {{"delay_on", 0644}, delay_on_show, delay_on_store};
device_attribute dev_attr_delay_off = {{"delay_off", 0644}, delay_off_show, delay_off_store};

int timer_trig_activate(led_classdev *led) {
  led->trigger_data = nullptr;
  if (device_create_file(led->dev, &dev_attr_delay_on))
    return 0;
  if (device_create_file(led->dev, &dev_attr_delay_off)) {
    device_remove_file(led->dev, &dev_attr_delay_on);
    return 0;
  }
  led_blink_set(led, &led->blink_delay_on, &led->blink_delay_off);
  led->activated = true;
  return 0;
}

void timer_trig_deactivate(led_classdev *led) {
  if (led->activated) {
    device_remove_file(led->dev, &dev_attr_delay_on);
    device_remove_file(led->dev, &dev_attr_delay_off);
    led->activated = false;
  }
  led_set_brightness(led, LED_OFF);
}

led_trigger timer_led_trigger = {"timer", timer_trig_activate, timer_trig_deactivate, {}, {}};

int __init timer_trig_init() { return led_trigger_register(&timer_led_trigger); }
device_initcall(timer_trig_init);

}  // namespace

}  // namespace zavik
