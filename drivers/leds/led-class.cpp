// The "leds" class: registration of each led_classdev as a class device
// (a taken name gets a "_<n>" suffix), its sysfs files, managed
// registration, and suspend and resume of single LEDs.
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kernfs.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/workqueue.h>

#include <asm/page.h>

#include "leds.h"

namespace zavik {

namespace {

// Publishes LEDs as devices of the leds class. leds_init creates the class with the shared
// attribute groups; registration then picks a free name, prepares locks and blink state, creates
// the device, joins leds_list and sets the default trigger. Unregistration drops the trigger and
// stops blinking before it turns the output off and removes the device. The devm variants tie the
// same pair to the parent device, and the sysfs handlers pass reads and writes on to the LED core.
constexpr size_t LED_MAX_NAME_SIZE = 64;

class_ *leds_class;

ssize_t brightness_show(device *dev, device_attribute *, char *buf) {
  // Refreshes the cached value from the driver; if that fails, the last known brightness is shown.
  led_classdev *led = dev_to_led(dev);
  (void)led_update_brightness(led);
  return scnprintf(buf, PAGE_SIZE, "%u\n", led->brightness);
}

ssize_t brightness_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_classdev *led = dev_to_led(dev);
  mutex_lock(&led->led_access);
  ssize_t ret;
  unsigned long state;
  if (led->flags & LED_SYSFS_DISABLE) {
    ret = -EBUSY;
  } else if ((ret = kstrtoul(buf, 10, &state)) == 0) {
    // Writing 0 also detaches the trigger, so that it does not light the LED again.
    if (state == LED_OFF)
      led_trigger_remove(led);
    // Values beyond an unsigned int are clamped like any value above the maximum.
    led_set_brightness(led, state > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned>(state));
    ret = static_cast<ssize_t>(size);
  }
  mutex_unlock(&led->led_access);
  return ret;
}

ssize_t max_brightness_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%u\n", dev_to_led(dev)->max_brightness);
}

ssize_t brightness_hw_changed_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led = dev_to_led(dev);
  // -1 means no hardware change has been reported since registration.
  if (led->brightness_hw_changed == -1)
    return -ENODATA;
  return scnprintf(buf, PAGE_SIZE, "%u\n", static_cast<unsigned>(led->brightness_hw_changed));
}

device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
device_attribute dev_attr_trigger = {{"trigger", 0644}, led_trigger_show, led_trigger_store};
// Kept out of the class groups because only LEDs with LED_BRIGHT_HW_CHANGED get this file.
device_attribute dev_attr_brightness_hw_changed = {{"brightness_hw_changed", 0444}, brightness_hw_changed_show,
                                                   nullptr};

attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
const attribute_group led_group = {nullptr, nullptr, nullptr, led_class_attrs, nullptr};
attribute *led_trigger_attrs[] = {&dev_attr_trigger.attr, nullptr};
const attribute_group led_trigger_group = {nullptr, nullptr, nullptr, led_trigger_attrs, nullptr};
const attribute_group *led_groups[] = {&led_group, &led_trigger_group, nullptr};

int match_name(device *dev, const void *data) { return !strcmp(dev_name(dev), static_cast<const char *>(data)); }

bool name_taken(const char *name) {
  device *dev = class_find_device(leds_class, nullptr, name, match_name);
  if (!dev)
    return false;
  put_device(dev);
  return true;
}

// name becomes init_name, or "<init_name>_<n>" for the first free n; 0, or
// -ENOMEM when that does not fit.
int led_classdev_next_name(const char *init_name, char *name, size_t len) {
  if (strscpy(name, init_name, len) < 0)
    return -ENOMEM;
  // With "led" and "led_1" taken, the loop ends on "led_2". A truncated name is refused rather
  // than tried.
  for (unsigned i = 1; name_taken(name); i++)
    if (static_cast<size_t>(snprintf(name, len, "%s_%u", init_name, i)) >= len)
      return -ENOMEM;
  return 0;
}

int led_add_brightness_hw_changed(led_classdev *led) {
  device *dev = led->dev;
  if (device_create_file(dev, &dev_attr_brightness_hw_changed)) {
    dev_err(dev, "Error creating brightness_hw_changed\n");
    return -EINVAL;
  }
  // The reference is held until removal, so a notification needs no lookup by name.
  led->brightness_hw_changed_kn = kernfs_find_and_get(dev->kobj.sd, "brightness_hw_changed");
  if (!led->brightness_hw_changed_kn) {
    dev_err(dev, "Error getting brightness_hw_changed kn\n");
    device_remove_file(dev, &dev_attr_brightness_hw_changed);
    return -ENXIO;
  }
  return 0;
}

void led_remove_brightness_hw_changed(led_classdev *led) {
  kernfs_put(led->brightness_hw_changed_kn);
  led->brightness_hw_changed_kn = nullptr;
  device_remove_file(led->dev, &dev_attr_brightness_hw_changed);
}

void devm_led_classdev_release(device *, void *res) { led_classdev_unregister(*static_cast<led_classdev **>(res)); }

int devm_led_classdev_match(device *, void *res, void *data) { return *static_cast<led_classdev **>(res) == data; }

}  // namespace

int of_led_classdev_register(device *parent, fwnode_handle *, led_classdev *led) {
  char name[LED_MAX_NAME_SIZE];
  int ret = led_classdev_next_name(led->name, name, sizeof(name));
  if (ret < 0)
    return ret;

  // The files appear with the device: what their writers use is ready first.
  led->work_flags = 0;
  init_rwsem(&led->trigger_lock);
  mutex_init(&led->led_access);
  led->brightness_hw_changed = -1;
  INIT_LIST_HEAD(&led->trig_list);
  led_init_core(led);
  // The maximum caps later brightness values, so leaving it at zero would keep the LED dark.
  if (!led->max_brightness)
    led->max_brightness = LED_FULL;

  led->dev = device_create_with_groups(leds_class, parent, 0, led, led->groups, "%s", name);
  if (IS_ERR(led->dev))
    return PTR_ERR<int>(led->dev);
  if (strcmp(name, led->name))
    dev_warn(parent, "Led %s renamed to %s due to name collision\n", led->name, dev_name(led->dev));

  if (led->flags & LED_BRIGHT_HW_CHANGED) {
    ret = led_add_brightness_hw_changed(led);
    if (ret) {
      device_unregister(led->dev);
      return ret;
    }
  }

  down_write(&leds_list_lock);
  list_add_tail(&led->node, &leds_list);
  up_write(&leds_list_lock);

  (void)led_update_brightness(led);
  led_trigger_set_default(led);
  return 0;
}

void led_classdev_unregister(led_classdev *led) {
  // The trigger goes first so that it does not relight the LED after the final LED_OFF.
  down_write(&led->trigger_lock);
  if (led->trigger)
    led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);

  // Set before the final write so that the work item does not log -ENODEV from pluggable hardware
  // that is already gone.
  led->flags |= LED_UNREGISTERING;
  // With LED_BLINK_SW still set, led_set_brightness would only queue the stop; clearing it first
  // lets LED_OFF go to the driver.
  led_stop_software_blink(led);
  // Drivers without brightness_set get this through the work item, and the flush waits for it
  // while the device still exists.
  led_set_brightness(led, LED_OFF);
  (void)flush_work(&led->set_brightness_work);

  if (led->flags & LED_BRIGHT_HW_CHANGED)
    led_remove_brightness_hw_changed(led);
  device_unregister(led->dev);

  down_write(&leds_list_lock);
  list_del(&led->node);
  up_write(&leds_list_lock);
}

int devm_of_led_classdev_register(device *parent, fwnode_handle *fwnode, led_classdev *led) {
  // Allocated first, so that running out of memory cannot leave a registered LED without its
  // release record.
  auto **dr = static_cast<led_classdev **>(devres_alloc(devm_led_classdev_release, sizeof(led_classdev *), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  int rc = of_led_classdev_register(parent, fwnode, led);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = led;
  devres_add(parent, dr);
  return 0;
}

void devm_led_classdev_unregister(device *dev, led_classdev *led) {
  // devres_release runs the release function, which unregisters the LED; the warning fires when no
  // record matches led.
  WARN_ON(devres_release(dev, devm_led_classdev_release, devm_led_classdev_match, led));
}

void led_classdev_suspend(led_classdev *led) {
  // The flag keeps the blink timer and led_set_brightness away from the output. The LED_OFF below
  // does not overwrite led->brightness, so resume can put it back.
  led->flags |= LED_SUSPENDED;
  led_set_brightness_nopm(led, LED_OFF);
  (void)flush_work(&led->set_brightness_work);
}

void led_classdev_resume(led_classdev *led) {
  // The nopm variant is needed because LED_SUSPENDED is still set until the end.
  led_set_brightness_nopm(led, led->brightness);
  if (led->flash_resume)
    led->flash_resume(led);
  led->flags &= ~LED_SUSPENDED;
}

void led_classdev_notify_brightness_hw_changed(led_classdev *led, unsigned brightness) {
  // The node exists only for an LED registered with LED_BRIGHT_HW_CHANGED.
  if (WARN_ON(!led->brightness_hw_changed_kn))
    return;
  // Stored before the notification, so that a woken reader finds the new value.
  led->brightness_hw_changed = static_cast<int>(brightness);
  kernfs_notify(led->brightness_hw_changed_kn);
}

namespace {

int __init leds_init() {
  leds_class = class_create(nullptr, "leds");
  if (IS_ERR(leds_class))
    return PTR_ERR<int>(leds_class);
  leds_class->dev_groups = led_groups;
  return 0;
}
// Runs before device-level initcalls, so the class exists when drivers started there register
// their LEDs.
subsys_initcall(leds_init);

}  // namespace

}  // namespace zavik
