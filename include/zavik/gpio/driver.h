// The provider side of GPIO: the chip record a controller driver fills and
// registers, the generic memory-mapped helper, and the chip interrupt support.
#pragma once

#include <zavik/compiler.h>
#ifndef __iomem
#define __iomem  // marks a register address
#endif
#include <zavik/device.h>
#include <zavik/gpio.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>

namespace zavik {

struct gpio_device;
struct irq_domain;
struct module;
struct seq_file;

// A GPIO controller. Filled and owned by its driver; the core writes only
// `gpiodev`, a dynamically allocated `base` and the interrupt fields.
struct gpio_chip {
  const char *label;
  gpio_device *gpiodev;
  device *parent;
  module *owner;

  int (*request)(gpio_chip *chip, unsigned offset);
  void (*free)(gpio_chip *chip, unsigned offset);
  // 0 output, positive input, negative error.
  int (*get_direction)(gpio_chip *chip, unsigned offset);
  int (*direction_input)(gpio_chip *chip, unsigned offset);
  int (*direction_output)(gpio_chip *chip, unsigned offset, int value);
  int (*get)(gpio_chip *chip, unsigned offset);
  void (*set)(gpio_chip *chip, unsigned offset, int value);
  // Both bitmaps hold `ngpio` bits.
  void (*set_multiple)(gpio_chip *chip, unsigned long *mask, unsigned long *bits);
  int (*set_config)(gpio_chip *chip, unsigned offset, unsigned long config);
  int (*to_irq)(gpio_chip *chip, unsigned offset);
  void (*dbg_show)(seq_file *s, gpio_chip *chip);

  int base;  // negative: allocate one
  u16 ngpio;
  const char *const *names;
  bool can_sleep;

  // The generic memory-mapped helper's state.
  unsigned long (*read_reg)(void __iomem *reg);
  void (*write_reg)(void __iomem *reg, unsigned long data);
  bool be_bits;  // line 0 is the register's most significant bit
  void __iomem *reg_dat;
  void __iomem *reg_set;
  void __iomem *reg_clr;
  void __iomem *reg_dir;
  int bgpio_bits;
  spinlock_t bgpio_lock;
  unsigned long bgpio_data;
  unsigned long bgpio_dir;

  // Interrupt support.
  irq_chip *irqchip;
  irq_domain *irqdomain;
  unsigned int irq_base;
  irq_flow_handler_t irq_handler;
  unsigned int irq_default_type;
  unsigned int irq_chained_parent;
  bool irq_nested;
  bool irq_need_valid_mask;
  unsigned long *irq_valid_mask;
  void *lock_key;  // accepted, unused
};

// set_config words: the parameter in the low 8 bits, its argument above.
inline constexpr unsigned long PIN_CONFIG_DRIVE_OPEN_DRAIN = 6;
inline constexpr unsigned long PIN_CONFIG_DRIVE_OPEN_SOURCE = 7;
inline constexpr unsigned long PIN_CONFIG_DRIVE_PUSH_PULL = 8;
inline constexpr unsigned long PIN_CONFIG_INPUT_DEBOUNCE = 10;
constexpr unsigned long pinconf_to_config_packed(unsigned long param, unsigned long arg) {
  return (arg << 8) | (param & 0xff);
}

// Registration: 0 or a negative error; a failure leaves nothing behind.
[[nodiscard]] int gpiochip_add_data(gpio_chip *chip, void *data);
inline int gpiochip_add(gpio_chip *chip) { return gpiochip_add_data(chip, nullptr); }
void gpiochip_remove(gpio_chip *chip);
// As gpiochip_add_data; the chip is removed when the device's driver detaches.
[[nodiscard]] int devm_gpiochip_add_data(device *dev, gpio_chip *chip, void *data);
void devm_gpiochip_remove(device *dev, gpio_chip *chip);
void *gpiochip_get_data(gpio_chip *chip);
gpio_chip *gpiochip_find(void *data, int (*match)(gpio_chip *chip, void *data));
int gpiochip_match_name(gpio_chip *chip, void *data);

const char *gpiochip_is_requested(gpio_chip *chip, unsigned offset);
gpio_desc *gpiochip_request_own_desc(gpio_chip *chip, u16 hwnum, const char *label);
void gpiochip_free_own_desc(gpio_desc *desc);
bool gpiochip_line_is_irq(gpio_chip *chip, unsigned offset);
bool gpiochip_line_is_open_drain(gpio_chip *chip, unsigned offset);
bool gpiochip_line_is_open_source(gpio_chip *chip, unsigned offset);
bool gpiochip_line_is_persistent(gpio_chip *chip, unsigned offset);
int gpiochip_generic_request(gpio_chip *chip, unsigned offset);
void gpiochip_generic_free(gpio_chip *chip, unsigned offset);
int gpiochip_generic_config(gpio_chip *chip, unsigned offset, unsigned long config);

// Chip interrupt support.
int gpiochip_irqchip_add_key(gpio_chip *chip, irq_chip *irqchip, unsigned int first_irq,
                             irq_flow_handler_t handler, unsigned int type, bool nested, void *lock_key);
inline int gpiochip_irqchip_add(gpio_chip *chip, irq_chip *irqchip, unsigned int first_irq,
                                irq_flow_handler_t handler, unsigned int type) {
  return gpiochip_irqchip_add_key(chip, irqchip, first_irq, handler, type, false, nullptr);
}
void gpiochip_set_chained_irqchip(gpio_chip *chip, irq_chip *irqchip, unsigned int parent_irq,
                                  irq_flow_handler_t parent_handler);
void gpiochip_set_nested_irqchip(gpio_chip *chip, irq_chip *irqchip, unsigned int parent_irq);
int gpiochip_lock_as_irq(gpio_chip *chip, unsigned int offset);
void gpiochip_unlock_as_irq(gpio_chip *chip, unsigned int offset);
int gpiochip_to_irq(gpio_chip *chip, unsigned offset);

// The generic memory-mapped helper: fills `chip` for a controller of data,
// set, clear and direction registers; 0 or -EINVAL.
inline constexpr unsigned long BGPIO_BIG_ENDIAN = 1;
inline constexpr unsigned long BGPIO_UNREADABLE_REG_SET = 2;
inline constexpr unsigned long BGPIO_UNREADABLE_REG_DIR = 4;
inline constexpr unsigned long BGPIO_BIG_ENDIAN_BYTE_ORDER = 8;
inline constexpr unsigned long BGPIO_READ_OUTPUT_REG_SET = 16;
inline constexpr unsigned long BGPIO_NO_OUTPUT = 32;
[[nodiscard]] int bgpio_init(gpio_chip *chip, device *dev, unsigned long sz, void __iomem *dat,
                             void __iomem *set, void __iomem *clr, void __iomem *dirout,
                             void __iomem *dirin, unsigned long flags);

}  // namespace zavik
