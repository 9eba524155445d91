// What the LED core, class and trigger files share.
#pragma once

#include <zavik/device.h>
#include <zavik/leds.h>
#include <zavik/list.h>
#include <zavik/rwsem.h>

namespace zavik {

extern rw_semaphore leds_list_lock;
extern list_head leds_list;
extern rw_semaphore triggers_list_lock;

// Sets up the blink timer and the brightness work item.
void led_init_core(led_classdev *led);

// The "trigger" file.
ssize_t led_trigger_show(device *dev, device_attribute *attr, char *buf);
ssize_t led_trigger_store(device *dev, device_attribute *attr, const char *buf, size_t count);

// The LED behind a class device.
inline led_classdev *dev_to_led(device *dev) { return static_cast<led_classdev *>(dev_get_drvdata(dev)); }

// Calls the driver's operation directly (no work item, no suspend check).
inline void __led_set_brightness(led_classdev *led, unsigned value) {
  if (led->brightness_set)
    led->brightness_set(led, value);
}

}  // namespace zavik
