// Small helpers shared by the board files.
#pragma once

#include <zavik/gpio/expanders.h>
#include <zavik/gpio_keys.h>
#include <zavik/leds.h>
#include <zavik/mdio-gpio.h>

namespace zavik::board {

constexpr gpio_led led(const char *name, unsigned gpio, bool active_low = false, bool on = false,
                       bool open_drain = false) {
  gpio_led l{};
  l.name = name;
  l.gpio = gpio;
  l.active_low = active_low;
  l.default_state = on ? LEDS_GPIO_DEFSTATE_ON : LEDS_GPIO_DEFSTATE_OFF;
  l.open_drain = open_drain;
  return l;
}

inline constexpr unsigned EV_KEY = 1;
inline constexpr unsigned KEY_RESTART = 0x198;
inline constexpr unsigned BTN_0 = 0x100;

constexpr gpio_keys_button button(const char *desc, int gpio, bool active_low, unsigned code = KEY_RESTART) {
  return {code, gpio, active_low ? 1 : 0, desc, EV_KEY, 60};
}

// Board data of an SD card slot on SPI.
struct mmc_spi_platform_data {
  u32 ocr_mask;
};

// Board data of a GPIO-driven MDIO bus.
using zavik::mdio_gpio_platform_data;

}  // namespace zavik::board
