// LEDs driven by GPIO lines: the board's template of each LED and the
// platform data of the "leds-gpio" device.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct gpio_desc;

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

struct gpio_led_platform_data {
  int num_leds;
  const gpio_led *leds;
  // Optional hardware blinking.
  int (*gpio_blink_set)(gpio_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};

}  // namespace zavik
