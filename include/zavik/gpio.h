// The consumer side of GPIO: descriptor operations and the older interface
// that names lines by their global number (0-511).
#pragma once

#include <zavik/err.h>
#include <zavik/types.h>

namespace zavik {

struct gpio_chip;
struct gpio_desc;
struct device;

inline constexpr int ARCH_NR_GPIOS = 512;
inline constexpr bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }

// Descriptors. An empty descriptor stands for an absent optional line: every
// operation on it succeeds without effect.
gpio_desc *gpio_to_desc(unsigned gpio);
int desc_to_gpio(const gpio_desc *desc);
gpio_chip *gpiod_to_chip(const gpio_desc *desc);
[[nodiscard]] int gpiod_request(gpio_desc *desc, const char *label);
void gpiod_free(gpio_desc *desc);
void gpiod_put(gpio_desc *desc);
int gpiod_get_direction(gpio_desc *desc);
int gpiod_direction_input(gpio_desc *desc);
int gpiod_direction_output(gpio_desc *desc, int value);
int gpiod_direction_output_raw(gpio_desc *desc, int value);
int gpiod_get_value(const gpio_desc *desc);
int gpiod_get_raw_value(const gpio_desc *desc);
int gpiod_get_value_cansleep(const gpio_desc *desc);
int gpiod_get_raw_value_cansleep(const gpio_desc *desc);
void gpiod_set_value(gpio_desc *desc, int value);
void gpiod_set_raw_value(gpio_desc *desc, int value);
void gpiod_set_value_cansleep(gpio_desc *desc, int value);
void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value);
void gpiod_set_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_raw_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array);
void gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array);
int gpiod_is_active_low(const gpio_desc *desc);
int gpiod_cansleep(const gpio_desc *desc);
int gpiod_set_debounce(gpio_desc *desc, unsigned debounce);
int gpiod_to_irq(const gpio_desc *desc);

// Flags of gpio_request_one and of array elements.
inline constexpr unsigned long GPIO_REQ_DIR_IN = 1;
inline constexpr unsigned long GPIO_REQ_INIT_HIGH = 2;
inline constexpr unsigned long GPIO_REQ_ACTIVE_LOW = 4;
inline constexpr unsigned long GPIO_REQ_OPEN_DRAIN = 8;
inline constexpr unsigned long GPIO_REQ_OPEN_SOURCE = 16;
inline constexpr unsigned long GPIO_REQ_EXPORT = 32;
inline constexpr unsigned long GPIO_REQ_EXPORT_CHANGEABLE = 64;
inline constexpr unsigned long GPIOF_DIR_OUT = 0;
inline constexpr unsigned long GPIOF_OUT_INIT_LOW = 0;
inline constexpr unsigned long GPIOF_OUT_INIT_HIGH = GPIO_REQ_INIT_HIGH;
inline constexpr unsigned long GPIOF_IN = GPIO_REQ_DIR_IN;

struct gpio {
  u32 gpio;
  u32 flags;
  const char *label;
};

// Numbers: a valid number no chip covers yet gives -EPROBE_DEFER.
[[nodiscard]] int gpio_request(unsigned gpio, const char *label);
[[nodiscard]] int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
void gpio_free(unsigned gpio);
[[nodiscard]] int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free_array(const struct gpio *array, size_t num);
inline int gpio_direction_input(unsigned gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
inline int gpio_direction_output(unsigned gpio, int value) {
  return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
inline int gpio_get_value(unsigned gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }
inline void gpio_set_value(unsigned gpio, int value) { gpiod_set_raw_value(gpio_to_desc(gpio), value); }
inline int gpio_get_value_cansleep(unsigned gpio) { return gpiod_get_raw_value_cansleep(gpio_to_desc(gpio)); }
inline void gpio_set_value_cansleep(unsigned gpio, int value) {
  gpiod_set_raw_value_cansleep(gpio_to_desc(gpio), value);
}
inline int gpio_to_irq(unsigned gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }
inline int gpio_cansleep(unsigned gpio) { return gpiod_cansleep(gpio_to_desc(gpio)); }

// Acquisition by function name through the board's lookup tables. The
// direction flags say what to do after the request: 0 nothing, 1 input,
// 3 output at logical 0, 7 output at logical 1.
inline constexpr unsigned long GPIOD_FLAG_DIR_SET = 1;
inline constexpr unsigned long GPIOD_FLAG_DIR_OUT = 2;
inline constexpr unsigned long GPIOD_FLAG_VAL_HIGH = 4;
inline constexpr unsigned long GPIOD_ASIS = 0;
inline constexpr unsigned long GPIOD_IN = GPIOD_FLAG_DIR_SET;
inline constexpr unsigned long GPIOD_OUT_LOW = GPIOD_FLAG_DIR_SET | GPIOD_FLAG_DIR_OUT;
inline constexpr unsigned long GPIOD_OUT_HIGH = GPIOD_FLAG_DIR_SET | GPIOD_FLAG_DIR_OUT | GPIOD_FLAG_VAL_HIGH;

// A count followed by that many descriptors, allocated in one piece.
struct gpio_descs {
  unsigned int ndescs;
  gpio_desc *desc[];
};

struct fwnode_handle;

gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned long flags);
gpio_desc *gpiod_get(device *dev, const char *con_id, unsigned long flags);
gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned long flags);
gpio_desc *gpiod_get_optional(device *dev, const char *con_id, unsigned long flags);
int gpiod_count(device *dev, const char *con_id);
gpio_descs *gpiod_get_array(device *dev, const char *con_id, unsigned long flags);
gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, unsigned long flags);
void gpiod_put_array(gpio_descs *descs);
int gpiod_hog(gpio_desc *desc, const char *name, unsigned long lflags, unsigned long dflags);
gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname, int index, unsigned long dflags,
                                  const char *label);

// Managed forms: released when the device's driver detaches.
gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned long flags);
gpio_desc *devm_gpiod_get(device *dev, const char *con_id, unsigned long flags);
gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned long flags);
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, unsigned long flags);
gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, unsigned long flags);
gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, unsigned long flags);
gpio_desc *devm_fwnode_get_index_gpiod_from_child(device *dev, const char *con_id, int index,
                                                  fwnode_handle *child, unsigned long flags, const char *label);
void devm_gpiod_put(device *dev, gpio_desc *desc);
void devm_gpiod_put_array(device *dev, gpio_descs *descs);
[[nodiscard]] int devm_gpio_request(device *dev, unsigned gpio, const char *label);
[[nodiscard]] int devm_gpio_request_one(device *dev, unsigned gpio, unsigned long flags, const char *label);
void devm_gpio_free(device *dev, unsigned int gpio);

// Sysfs export of a requested line (export_changeable: user space may change
// its direction); 0 or a negative error.
int gpiod_export(gpio_desc *desc, bool direction_may_change);
void gpiod_unexport(gpio_desc *desc);
// A link called name in dev's directory to the exported line's directory.
int gpiod_export_link(device *dev, const char *name, gpio_desc *desc);

}  // namespace zavik
