// Clocks switched by a GPIO line: a gate whose enable drives the line active,
// and a two-input multiplexer whose parent is the line's value. Logical
// values follow the line's active-low setting.
#include <zavik/clk-provider.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Controls clocks through one GPIO line, used either as an on/off switch or as the selector
// between two parents. Both kinds share a record and a registration routine, and differ only in
// the ops table and the number of parents. That routine requests the line, stores its descriptor,
// then registers the clock; the callbacks work through the descriptor alone. With a device,
// cleanup is left to managed resources; without one, each failure path undoes the work by hand. A
// platform driver is also registered at start-up.
clk_gpio *to_clk_gpio(clk_hw *hw) { return container_of(hw, clk_gpio, hw); }

int clk_gpio_gate_enable(clk_hw *hw) {
  gpiod_set_value(to_clk_gpio(hw)->gpiod, 1);
  return 0;
}
void clk_gpio_gate_disable(clk_hw *hw) { gpiod_set_value(to_clk_gpio(hw)->gpiod, 0); }
int clk_gpio_gate_is_enabled(clk_hw *hw) { return gpiod_get_value(to_clk_gpio(hw)->gpiod); }

// The logical value serves directly as the parent index: inactive is parent 0, active is parent 1.
u8 clk_gpio_mux_get_parent(clk_hw *hw) { return static_cast<u8>(gpiod_get_value(to_clk_gpio(hw)->gpiod)); }
int clk_gpio_mux_set_parent(clk_hw *hw, u8 index) {
  gpiod_set_value(to_clk_gpio(hw)->gpiod, index);
  return 0;
}

}  // namespace

const clk_ops clk_gpio_gate_ops = {
    .enable = clk_gpio_gate_enable,
    .disable = clk_gpio_gate_disable,
    .is_enabled = clk_gpio_gate_is_enabled,
};

const clk_ops clk_gpio_mux_ops = {
    .determine_rate = __clk_mux_determine_rate,
    .set_parent = clk_gpio_mux_set_parent,
    .get_parent = clk_gpio_mux_get_parent,
};

// The record is a managed allocation of dev when there is one, so a failure
// past the allocation leaves it (and the line) to the device's release.
clk_hw *clk_register_gpio(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                          unsigned gpio, bool active_low, unsigned long flags, const clk_ops *clk_gpio_ops) {
  auto *clk_gpio_rec = static_cast<clk_gpio *>(dev ? devm_kzalloc(dev, sizeof(clk_gpio), GFP_KERNEL)
                                                    : kzalloc(sizeof(clk_gpio), GFP_KERNEL));
  if (!clk_gpio_rec)
    return ERR_PTR<clk_hw>(-ENOMEM);

  // The line starts at its inactive level.
  unsigned long gpio_flags = active_low ? GPIO_REQ_ACTIVE_LOW | GPIO_REQ_INIT_HIGH : 0;
  // Because the line starts inactive, a gate begins switched off and a multiplexer begins on
  // parent 0.
  int err = dev ? devm_gpio_request_one(dev, gpio, gpio_flags, name) : gpio_request_one(gpio, gpio_flags, name);
  if (err) {
    // Deferral is a normal outcome when the line's controller is not there yet and the probe will
    // be retried, so it is passed on without a message.
    if (err != -EPROBE_DEFER)
      pr_err("%s: %s: Error requesting clock control gpio %u\n", "clk_register_gpio", name, gpio);
    // A managed record is freed when the device lets go of it; freeing it here too would release
    // it twice.
    if (!dev)
      kfree(clk_gpio_rec);
    return ERR_PTR<clk_hw>(err);
  }

  // Lives on the stack, so it is valid only until this function returns.
  clk_init_record init = {
      .name = name,
      .ops = clk_gpio_ops,
      .parent_names = parent_names,
      .num_parents = num_parents,
      .flags = static_cast<u32>(flags) | CLK_BASIC_TYPE,
  };
  // Has to be set before registration, since the callbacks reach the line through it.
  clk_gpio_rec->gpiod = gpio_to_desc(gpio);
  clk_gpio_rec->hw.init = &init;
  clk_hw *hw = &clk_gpio_rec->hw;
  err = dev ? devm_clk_hw_register(dev, hw) : clk_hw_register(nullptr, hw);
  // Clears the pointer to the local init record before it can dangle; nothing may rely on hw->init
  // after this.
  hw->init = nullptr;
  if (!err)
    return hw;
  if (!dev) {
    // The descriptor is read from the record, so the line must be given back before the record is
    // freed.
    gpiod_put(clk_gpio_rec->gpiod);
    kfree(clk_gpio_rec);
  }
  return ERR_PTR<clk_hw>(err);
}

clk_hw *clk_hw_register_gpio_gate(device *dev, const char *name, const char *parent_name, unsigned gpio,
                                  bool active_low, unsigned long flags) {
  // The address of the parameter acts as a one-entry array that lasts only for this call. A null
  // name registers a clock with no parents.
  return clk_register_gpio(dev, name, parent_name ? &parent_name : nullptr, parent_name ? 1 : 0, gpio, active_low,
                           flags, &clk_gpio_gate_ops);
}

clk *clk_register_gpio_gate(device *dev, const char *name, const char *parent_name, unsigned gpio,
                            bool active_low, unsigned long flags) {
  clk_hw *hw = clk_hw_register_gpio_gate(dev, name, parent_name, gpio, active_low, flags);
  // An error pointer has to be caught before hw->clk is read; ERR_CAST keeps its code and changes
  // only the type.
  return IS_ERR(hw) ? ERR_CAST<clk>(hw) : hw->clk;
}

clk_hw *clk_hw_register_gpio_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                                 unsigned gpio, bool active_low, unsigned long flags) {
  // One line has two logical values, so it can choose between exactly two parents.
  if (num_parents != 2) {
    pr_err("mux-clock %s must have 2 parents\n", name);
    return ERR_PTR<clk_hw>(-EINVAL);
  }
  return clk_register_gpio(dev, name, parent_names, num_parents, gpio, active_low, flags, &clk_gpio_mux_ops);
}

clk *clk_register_gpio_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                           unsigned gpio, bool active_low, unsigned long flags) {
  clk_hw *hw = clk_hw_register_gpio_mux(dev, name, parent_names, num_parents, gpio, active_low, flags);
  return IS_ERR(hw) ? ERR_CAST<clk>(hw) : hw->clk;
}

namespace {

// Such a clock's line would come from the device's description, which no
// device here has: the probe always fails.
int gpio_clk_driver_probe(platform_device *pdev) {
  pr_err("%s: %s: Can't get '%s' DT property\n", dev_name(&pdev->dev), "gpio_clk_driver_probe", "enable-gpios");
  return -ENOSYS;
}

// The null entry marks the end of the table.
const char *const gpio_clk_match_table[] = {"gpio-mux-clock", "gpio-gate-clock", nullptr};

platform_driver gpio_clk_driver;

}  // namespace

int __init gpio_clk_driver_init() {
  // The fields are filled in before registration, as the driver core may match and probe devices
  // as soon as it knows the driver.
  gpio_clk_driver.probe = gpio_clk_driver_probe;
  gpio_clk_driver.driver.name = "gpio-clk";
  gpio_clk_driver.driver.of_match_table = gpio_clk_match_table;
  return platform_driver_register(&gpio_clk_driver);
}
device_initcall(gpio_clk_driver_init);

}  // namespace zavik
