// The "default-on" trigger: the LED at its full brightness.
#include <zavik/init.h>

#include "../leds.h"

namespace zavik {

namespace {

int defon_trig_activate(led_classdev *led) {
  led_set_brightness_nosleep(led, led->max_brightness);
  return 0;
}

led_trigger defon_led_trigger = {"default-on", defon_trig_activate, nullptr, {}, {}};

int __init defon_trig_init() { return led_trigger_register(&defon_led_trigger); }
device_initcall(defon_trig_init);

}  // namespace

}  // namespace zavik
