// LEDs: the class device every board light registers (led_classdev), the
// triggers that drive them, and the board templates of GPIO and latch LEDs.
#pragma once

#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct attribute_group;
struct device;
struct fwnode_handle;
struct gpio_desc;
struct kernfs_node;
struct led_trigger;

inline constexpr unsigned LED_OFF = 0;
inline constexpr unsigned LED_FULL = 255;

// led_classdev flags.
inline constexpr u32 LED_SUSPENDED = 1u << 0;         // no output while set
inline constexpr u32 LED_UNREGISTERING = 1u << 1;
inline constexpr u32 LED_CORE_SUSPENDRESUME = 1u << 16;
inline constexpr u32 LED_SYSFS_DISABLE = 1u << 17;    // sysfs writes refused
inline constexpr u32 LED_HW_PLUGGABLE = 1u << 19;
inline constexpr u32 LED_PANIC_INDICATOR = 1u << 20;
inline constexpr u32 LED_BRIGHT_HW_CHANGED = 1u << 21;
inline constexpr u32 LED_RETAIN_AT_SHUTDOWN = 1u << 22;

// Bit numbers of led_classdev::work_flags, changed atomically.
inline constexpr unsigned LED_BLINK_SW = 0;
inline constexpr unsigned LED_BLINK_ONESHOT = 1;
inline constexpr unsigned LED_BLINK_ONESHOT_STOP = 2;
inline constexpr unsigned LED_BLINK_INVERT = 3;
inline constexpr unsigned LED_BLINK_BRIGHTNESS_CHANGE = 4;
inline constexpr unsigned LED_BLINK_DISABLE = 5;

// One light. The driver fills name, max_brightness, flags, the operations
// and default_trigger; the core owns the rest.
struct led_classdev {
  const char *name;
  unsigned brightness;
  unsigned max_brightness;  // 0 at registration means LED_FULL
  u32 flags;
  unsigned long work_flags;

  // May not sleep; a driver that must sleep fills brightness_set_blocking.
  void (*brightness_set)(led_classdev *led, unsigned brightness);
  int (*brightness_set_blocking)(led_classdev *led, unsigned brightness);
  int (*brightness_get)(led_classdev *led);
  // Hardware blinking: 0 when the hardware blinks (delays may be adjusted).
  int (*blink_set)(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);
  void (*flash_resume)(led_classdev *led);

  device *dev;
  const attribute_group **groups;
  list_head node;  // in the LED list
  const char *default_trigger;

  unsigned long blink_delay_on, blink_delay_off;  // ms
  timer_list blink_timer;
  unsigned blink_brightness;
  unsigned new_blink_brightness;

  work_struct set_brightness_work;
  unsigned delayed_set_value;

  rw_semaphore trigger_lock;  // held for writing while the trigger changes
  led_trigger *trigger;
  list_head trig_list;  // in the trigger's LED list
  void *trigger_data;
  bool activated;  // the trigger's files exist

  int brightness_hw_changed;  // -1: none reported
  kernfs_node *brightness_hw_changed_kn;

  mutex led_access;  // serialises sysfs writes
};

// ---- Core ------------------------------------------------------------------

// Registers led with a class device under parent: 0 or a negative error. A
// name already taken becomes "<name>_<n>" (with a warning).
[[nodiscard]] int of_led_classdev_register(device *parent, fwnode_handle *fwnode, led_classdev *led);
[[nodiscard]] inline int led_classdev_register(device *parent, led_classdev *led) {
  return of_led_classdev_register(parent, nullptr, led);
}
// The same, unregistered when parent's driver detaches.
[[nodiscard]] int devm_of_led_classdev_register(device *parent, fwnode_handle *fwnode, led_classdev *led);
void devm_led_classdev_unregister(device *parent, led_classdev *led);
void led_classdev_unregister(led_classdev *led);
void led_classdev_suspend(led_classdev *led);
void led_classdev_resume(led_classdev *led);

// Any context: stops a software blink at 0, else changes its "on" level.
void led_set_brightness(led_classdev *led, unsigned value);
void led_set_brightness_nosleep(led_classdev *led, unsigned value);
void led_set_brightness_nopm(led_classdev *led, unsigned value);
// May sleep: -EBUSY while blinking, -ENOTSUPP without a blocking operation.
int led_set_brightness_sync(led_classdev *led, unsigned value);
int led_update_brightness(led_classdev *led);
// Both delays 0 blink at 500/500 ms and are written back.
void led_blink_set(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off, int invert);
void led_stop_software_blink(led_classdev *led);
void led_sysfs_disable(led_classdev *led);
void led_sysfs_enable(led_classdev *led);
void led_classdev_notify_brightness_hw_changed(led_classdev *led, unsigned brightness);

// ---- Triggers --------------------------------------------------------------

struct led_trigger {
  const char *name;
  int (*activate)(led_classdev *led);
  void (*deactivate)(led_classdev *led);
  list_head led_cdevs;  // bound LEDs, changed with interrupts masked
  list_head next_trig;  // in the registry
};

[[nodiscard]] int led_trigger_register(led_trigger *trig);
void led_trigger_unregister(led_trigger *trig);
[[nodiscard]] int devm_led_trigger_register(device *dev, led_trigger *trig);
// Allocates and registers a trigger called name; *trig is it or NULL.
void led_trigger_register_simple(const char *name, led_trigger **trig);
void led_trigger_unregister_simple(led_trigger *trig);
// name must point to storage other than the trigger's present name.
void led_trigger_rename_static(const char *name, led_trigger *trig);
// Caller holds led->trigger_lock for writing; NULL unbinds.
void led_trigger_set(led_classdev *led, led_trigger *trig);
void led_trigger_remove(led_classdev *led);
void led_trigger_set_default(led_classdev *led);
// Atomic-safe helpers for trigger sources; a NULL trigger is ignored.
void led_trigger_event(led_trigger *trig, unsigned brightness);
void led_trigger_blink(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off, int invert);

// ---- Board templates -------------------------------------------------------

inline constexpr u8 LEDS_GPIO_DEFSTATE_OFF = 0;
inline constexpr u8 LEDS_GPIO_DEFSTATE_ON = 1;
inline constexpr u8 LEDS_GPIO_DEFSTATE_KEEP = 2;

struct gpio_led {
  const char *name;
  const char *default_trigger;  // or NULL
  unsigned gpio;
  u8 active_low : 1;
  u8 retain_state_suspended : 1;
  u8 panic_indicator : 1;
  u8 default_state : 2;  // LEDS_GPIO_DEFSTATE_*
  u8 retain_state_shutdown : 1;
  u8 open_drain : 1;
  u8 open_source : 1;
  gpio_desc *gpiod;  // used in place of gpio when set
};

// States of the hardware-blink hook.
inline constexpr int GPIO_LED_NO_BLINK_LOW = 0;
inline constexpr int GPIO_LED_NO_BLINK_HIGH = 1;
inline constexpr int GPIO_LED_BLINK = 2;

struct gpio_led_platform_data {
  int num_leds;
  const gpio_led *leds;
  // Optional hardware blinking.
  int (*gpio_blink_set)(gpio_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};

// A LED of the qvpim boards behind the GPIO latch: its bit in the latch word.
struct qvpim_latch_led {
  const char *name;
  const char *default_trigger;
  u32 mask;
  bool active_low;
};

// Platform data of "leds-qvpim".
struct qvpim_latch_leds_platform_data {
  unsigned num_leds;
  const qvpim_latch_led *leds;
  void (*latch_change)(u32 clear, u32 set);
};

}  // namespace zavik
