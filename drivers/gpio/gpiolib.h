// The GPIO core's own records: the device of each registered chip and the
// descriptor of each line, shared by the core and its user interfaces.
#pragma once

#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/gpio/driver.h>
#include <zavik/list.h>

namespace zavik {

// One per registered chip. Lives as long as its embedded device, which may
// outlast the chip while user space holds a file of it open.
struct gpio_device {
  int id;
  device dev;
  cdev chrdev;
  device *mockdev;  // the /sys/class/gpio device, when registered there
  module *owner;
  gpio_chip *chip;  // empty once the chip is removed
  gpio_desc *descs;
  int base;
  u16 ngpio;
  const char *label;
  void *data;
  list_head list;  // in gpio_devices, sorted by base
};

// Flag bits of gpio_desc::flags.
inline constexpr unsigned FLAG_REQUESTED = 0;
inline constexpr unsigned FLAG_IS_OUT = 1;
inline constexpr unsigned FLAG_EXPORT = 2;
inline constexpr unsigned FLAG_SYSFS = 3;
inline constexpr unsigned FLAG_ACTIVE_LOW = 6;
inline constexpr unsigned FLAG_OPEN_DRAIN = 7;
inline constexpr unsigned FLAG_OPEN_SOURCE = 8;
inline constexpr unsigned FLAG_USED_AS_IRQ = 9;
inline constexpr unsigned FLAG_IS_HOGGED = 11;
inline constexpr unsigned FLAG_SLEEP_MAY_LOSE_VALUE = 12;

struct gpio_desc {
  gpio_device *gdev;
  unsigned long flags;
  const char *label;  // the consumer's, while requested
  const char *name;   // the line's, from the chip's names
};

extern list_head gpio_devices;
extern bool gpiolib_initialized;
extern bus_type gpio_bus_type;

inline unsigned gpio_chip_hwgpio(const gpio_desc *desc) { return static_cast<unsigned>(desc - desc->gdev->descs); }
gpio_desc *gpiochip_get_desc(gpio_chip *chip, u16 hwnum);
int gpiod_request_commit(gpio_desc *desc, const char *label);
bool gpiod_free_commit(gpio_desc *desc);
int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                  int *value_array);
void gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                   int *value_array);
int gpiod_get_raw_value_commit(const gpio_desc *desc);
void gpiod_set_raw_value_commit(gpio_desc *desc, bool value);

// Interrupt support, chip side (gpiolib-irq.cpp).
void gpiochip_irqchip_remove(gpio_chip *chip);

// User interfaces, set up once gpiolib_dev_init has run.
int gpiolib_cdev_register(gpio_device *gdev);
void gpiolib_cdev_unregister(gpio_device *gdev);
int gpiochip_sysfs_register(gpio_device *gdev);
void gpiochip_sysfs_unregister(gpio_device *gdev);
void gpiochip_free_hogs(gpio_chip *chip);

// Registers the bus and the character-device region, then sets up every
// chip registered so far (a core initcall).
int gpiolib_dev_init();
// The first device number of the character devices of the chips.
u32 gpiolib_devt();

}  // namespace zavik
