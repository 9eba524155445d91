// The LED core: brightness set directly or from a work item for drivers that
// sleep, and software blinking (steady and one-shot) on a kernel timer.
#include <zavik/bitops.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

#include "leds.h"

namespace zavik {

// Sets LED brightness and runs software blinking. A value goes straight to a driver's
// brightness_set, or through a work item to one that may sleep. While LED_BLINK_SW is set the
// timer owns the output, so new values are handed over through work_flags bits and picked up by
// the timer or the work item. Steady blink requests are offered to the driver's blink_set first;
// the rest use the timer. led_init_core must run before the work item or timer is used.
DECLARE_RWSEM(leds_list_lock);
LIST_HEAD(leds_list);

namespace {

constexpr unsigned long LED_DEFAULT_BLINK_MS = 500;

inline unsigned long *wflags(led_classdev *led) { return &led->work_flags; }

// The output, unless the LED is suspended.
void set_output(led_classdev *led, unsigned value) {
  if (!(led->flags & LED_SUSPENDED))
    led_set_brightness_nopm(led, value);
}

void led_timer_function(unsigned long data) {
  auto *led = reinterpret_cast<led_classdev *>(data);
  unsigned long delay_on = led->blink_delay_on, delay_off = led->blink_delay_off;

  // With a zero delay there is no cycle to run: the LED ends dark and blinking is over.
  if (!delay_on || !delay_off) {
    led->brightness = LED_OFF;
    set_output(led, LED_OFF);
    clear_bit(LED_BLINK_SW, wflags(led));
    return;
  }
  // The phase marked as the last one has run its full delay; the output stays as it is.
  if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, wflags(led))) {
    clear_bit(LED_BLINK_SW, wflags(led));
    return;
  }

  unsigned level;
  unsigned long delay;
  // Brightness 0 means an off phase has just ended. With delays of 100 on and 400 off, this tick
  // lights the LED and arms the timer for 100 ms; the next darkens it for 400 ms.
  if (!led->brightness) {
    if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, wflags(led)))
      level = led->new_blink_brightness;
    else
      level = led->blink_brightness;
    delay = delay_on;
  } else {
    // What the LED showed becomes the level of the next "on" phase.
    led->blink_brightness = led->brightness;
    level = LED_OFF;
    delay = delay_off;
  }
  led->brightness = min(level, led->max_brightness);
  set_output(led, led->brightness);

  // A one-shot ends on its resting phase, dark normally and lit when inverted. Once that phase
  // starts it is marked as the last, and the next tick finishes the blink.
  if (test_bit(LED_BLINK_ONESHOT, wflags(led))) {
    if (test_bit(LED_BLINK_INVERT, wflags(led))) {
      if (level)
        set_bit(LED_BLINK_ONESHOT_STOP, wflags(led));
    } else if (!level) {
      set_bit(LED_BLINK_ONESHOT_STOP, wflags(led));
    }
  }
  (void)mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(static_cast<unsigned>(delay)));
}

void set_brightness_delayed(work_struct *ws) {
  led_classdev *led = container_of(ws, led_classdev, set_brightness_work);

  // Stopping the blink here rather than in the caller allows waiting for a running timer handler.
  if (test_and_clear_bit(LED_BLINK_DISABLE, wflags(led))) {
    led->delayed_set_value = LED_OFF;
    led_stop_software_blink(led);
  }
  int ret = 0;
  if (led->brightness_set)
    led->brightness_set(led, led->delayed_set_value);
  else if (led->brightness_set_blocking)
    ret = led->brightness_set_blocking(led, led->delayed_set_value);
  else
    ret = -ENOTSUPP;
  // An unplugged device that is being unregistered is expected to answer -ENODEV.
  if (ret < 0 && !(ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE)))
    dev_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

void led_set_software_blink(led_classdev *led, unsigned long delay_on, unsigned long delay_off) {
  unsigned current_brightness = led->brightness;
  if (current_brightness)
    led->blink_brightness = current_brightness;
  // With no earlier level to return to, blink at the maximum.
  if (!led->blink_brightness)
    led->blink_brightness = led->max_brightness;

  led->blink_delay_on = delay_on;
  led->blink_delay_off = delay_off;

  // No on time means steadily off, and no off time steadily on; neither starts the timer or sets
  // LED_BLINK_SW.
  if (!delay_on) {
    led->brightness = LED_OFF;
    set_output(led, LED_OFF);
    return;
  }
  if (!delay_off) {
    led->brightness = min(led->blink_brightness, led->max_brightness);
    set_output(led, led->brightness);
    return;
  }
  set_bit(LED_BLINK_SW, wflags(led));
  (void)mod_timer(&led->blink_timer, jiffies + 1);
}

void led_blink_setup(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off) {
  // Zero from blink_set means the driver has taken the blink over. One-shots skip it and use the
  // timer.
  if (!test_bit(LED_BLINK_ONESHOT, wflags(led)) && led->blink_set && !led->blink_set(led, delay_on, delay_off))
    return;
  // Both zero asks for the default, 500 ms each or one blink per second, which is written back
  // through the caller's pointers.
  if (!*delay_on && !*delay_off)
    *delay_on = *delay_off = LED_DEFAULT_BLINK_MS;
  led_set_software_blink(led, *delay_on, *delay_off);
}

}  // namespace

void led_init_core(led_classdev *led) {
  INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
  setup_timer(&led->blink_timer, led_timer_function, reinterpret_cast<unsigned long>(led));
}

// The timer is stopped and waited for first, so a running handler cannot set the bits again after
// they are cleared.
void led_blink_set(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off) {
  (void)del_timer_sync(&led->blink_timer);
  clear_bit(LED_BLINK_SW, wflags(led));
  clear_bit(LED_BLINK_ONESHOT, wflags(led));
  clear_bit(LED_BLINK_ONESHOT_STOP, wflags(led));
  led_blink_setup(led, delay_on, delay_off);
}

void led_blink_set_oneshot(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off, int invert) {
  // A one-shot in progress is left to finish, and a request made during it is dropped.
  if (test_bit(LED_BLINK_ONESHOT, wflags(led)) && timer_pending(&led->blink_timer))
    return;
  set_bit(LED_BLINK_ONESHOT, wflags(led));
  clear_bit(LED_BLINK_ONESHOT_STOP, wflags(led));
  if (invert)
    set_bit(LED_BLINK_INVERT, wflags(led));
  else
    clear_bit(LED_BLINK_INVERT, wflags(led));
  led_blink_setup(led, delay_on, delay_off);
}

void led_stop_software_blink(led_classdev *led) {
  (void)del_timer_sync(&led->blink_timer);
  // Zero delays also let led_set_brightness_sync accept values again; it answers -EBUSY otherwise.
  led->blink_delay_on = 0;
  led->blink_delay_off = 0;
  clear_bit(LED_BLINK_SW, wflags(led));
}

void led_set_brightness(led_classdev *led, unsigned value) {
  if (test_bit(LED_BLINK_SW, wflags(led))) {
    // The timer may be running: let the work item stop it at 0, and take
    // any other value as the level of the next "on" phase.
    if (!value) {
      set_bit(LED_BLINK_DISABLE, wflags(led));
      (void)schedule_work(&led->set_brightness_work);
    } else {
      led->new_blink_brightness = value;
      set_bit(LED_BLINK_BRIGHTNESS_CHANGE, wflags(led));
    }
    return;
  }
  led_set_brightness_nosleep(led, value);
}

// Does not clamp, test for suspend or record led->brightness. Suspend and resume rely on that.
void led_set_brightness_nopm(led_classdev *led, unsigned value) {
  if (led->brightness_set) {
    led->brightness_set(led, value);
    return;
  }
  led->delayed_set_value = value;
  (void)schedule_work(&led->set_brightness_work);
}

void led_set_brightness_nosleep(led_classdev *led, unsigned value) {
  // Recorded even while suspended, so that resume shows the newest value.
  led->brightness = min(value, led->max_brightness);
  if (led->flags & LED_SUSPENDED)
    return;
  led_set_brightness_nopm(led, led->brightness);
}

int led_set_brightness_sync(led_classdev *led, unsigned value) {
  if (led->blink_delay_on || led->blink_delay_off)
    return -EBUSY;
  led->brightness = min(value, led->max_brightness);
  if (led->flags & LED_SUSPENDED)
    return 0;
  if (led->brightness_set_blocking)
    return led->brightness_set_blocking(led, led->brightness);
  return -ENOTSUPP;
}

// Without brightness_get the cached value stands and the result is 0; a driver error leaves it
// unchanged as well.
int led_update_brightness(led_classdev *led) {
  if (!led->brightness_get)
    return 0;
  int ret = led->brightness_get(led);
  if (ret >= 0) {
    led->brightness = static_cast<unsigned>(ret);
    return 0;
  }
  return ret;
}

void led_sysfs_disable(led_classdev *led) { led->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(led_classdev *led) { led->flags &= ~LED_SYSFS_DISABLE; }

}  // namespace zavik
