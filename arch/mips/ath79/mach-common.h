// Small helpers shared by the board files.
#pragma once

#include <zavik/gpio/expanders.h>
#include <zavik/gpio_keys.h>
#include <zavik/leds.h>
#include <zavik/ar8327_platform.h>
#include <zavik/at803x.h>
#include <zavik/mdio-gpio.h>
#include <zavik/phy.h>
#include <zavik/printk.h>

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

// The record of the chip at addr on the first MAC's MDIO bus (a switch's
// address-0 device or a PHY), for its driver to find when the bus scans.
inline void register_mdio0_info(int addr, const void *pdata) {
  const mdio_board_info info[] = {{.bus_id = "ag71xx-mdio.0", .modalias = "", .mdio_addr = addr, .platform_data = pdata}};
  if (mdiobus_register_board_info(info, 1))
    pr_err("no memory for the MDIO board information\n");
}

// A port forced to 1000 Mbit/s full duplex, with or without pause frames.
constexpr ar8327_port_setup ar8327_port_1000(bool pause) {
  return {.forced = 1, .speed = AR8327_SPEED_1000, .tx_pause = pause, .rx_pause = pause, .duplex = 1};
}

// A pad record: mode, the six flags in their order, the two delays and the
// MAC0/MAC6 flag.
constexpr ar8327_pad_setup ar8327_pad(ar8327_pad_mode mode, const bool (&f)[6], u8 tx_delay, u8 rx_delay,
                                      bool no_mac06_swap) {
  return {mode, f[0], f[1], f[2], f[3], f[4], f[5], tx_delay, rx_delay, no_mac06_swap};
}

}  // namespace zavik::board
