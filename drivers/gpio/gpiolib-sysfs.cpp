// /sys/class/gpio: the export and unexport files, one directory per exported
// line and one per chip, all naming lines by their global number.
#include "gpiolib.h"

#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/gpio.h>
#include <zavik/interrupt.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/kernfs.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// The export record of a line, the driver data of its class device.
struct gpiod_data {
  // A plain pointer to the descriptor that owns this export. match_export compares it to find the
  // class device of a given line.
  gpio_desc *desc;
  mutex lock;            // serialises the line's file operations
  kernfs_node *value_kn;  // the "value" file, held while edges are notified
  int irq;
  // Zero means no edge interrupt is installed; any other value is the GPIO_IRQF_TRIGGER mask the
  // user chose, in terms of the logical value. irq and value_kn are only meaningful while this is
  // nonzero.
  u8 irq_flags;
  bool direction_can_change;
};

// The two edges are separate bits, so both is 1 | 2 = 3 and gpio_sysfs_request_irq can test each
// edge on its own.
constexpr u8 GPIO_IRQF_TRIGGER_FALLING = 1, GPIO_IRQF_TRIGGER_RISING = 2;
constexpr u8 GPIO_IRQF_TRIGGER_BOTH = 3;

// Serialises exports, unexports and the chips' class-device records.
DEFINE_MUTEX(sysfs_lock);

bool class_registered;

gpiod_data *line_data(device *dev) { return static_cast<gpiod_data *>(dev_get_drvdata(dev)); }

// Compares against one word, ignoring a single trailing newline.
bool word_is(const char *buf, size_t size, const char *word) {
  // The whole write has to match, not just a prefix: "in\n" has size 3, drops to 2 and equals
  // "in", while "input" has size 5 and fails. An empty write has size 0 and matches none of the
  // words used here.
  size_t n = strlen(word);
  if (size && buf[size - 1] == '\n')
    size--;
  return size == n && !strncmp(buf, word, n);
}

ssize_t direction_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  (void)gpiod_get_direction(data->desc);
  // The call above refreshes FLAG_IS_OUT from the hardware where the chip can report it. Its
  // result is dropped on purpose: when the chip cannot tell, the last direction recorded in the
  // flag is shown.
  return sprintf(buf, "%s\n", test_bit(FLAG_IS_OUT, &data->desc->flags) ? "out" : "in");
}

// The levels set here are raw: active low does not apply.
ssize_t direction_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  int status;
  // The level travels with the direction change, so an output starts at the wanted value instead
  // of being switched first and set afterwards. "out" is the same as "low".
  if (word_is(buf, size, "high"))
    status = gpiod_direction_output_raw(data->desc, 1);
  else if (word_is(buf, size, "out") || word_is(buf, size, "low"))
    status = gpiod_direction_output_raw(data->desc, 0);
  else if (word_is(buf, size, "in"))
    status = gpiod_direction_input(data->desc);
  else
    status = -EINVAL;
  return status ? status : static_cast<ssize_t>(size);
}

ssize_t value_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  return sprintf(buf, "%d\n", gpiod_get_value_cansleep(data->desc));
}

ssize_t value_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  // Writing is refused for an input. The flag is the recorded direction, which stays set for an
  // open-drain line that is currently released, so such a line can still be written.
  if (!test_bit(FLAG_IS_OUT, &data->desc->flags))
    return -EPERM;
  long value;
  // Base 0 lets the number be decimal, hexadecimal with 0x, or octal with a leading 0. Any nonzero
  // number counts as 1, and active low is applied by the setter below, unlike in direction_store.
  int status = kstrtol(buf, 0, &value);
  if (status)
    return status;
  gpiod_set_value_cansleep(data->desc, value != 0);
  return static_cast<ssize_t>(size);
}

// Runs in the interrupt path and does nothing but wake those polling the "value" file; the level
// itself is read later through value_show. priv is the gpiod_data handed over when the interrupt
// was requested.
irqreturn_t gpio_sysfs_irq(int, void *priv) {
  kernfs_notify(static_cast<gpiod_data *>(priv)->value_kn);
  return IRQ_HANDLED;
}

// Installs the edge interrupt for a nonzero mask. Both callers hold data->lock and make sure no
// interrupt is installed at that moment. irq_flags is written last, so after a failure it still
// reads 0 and edge_show answers "none".
int gpio_sysfs_request_irq(device *dev, u8 flags) {
  gpiod_data *data = line_data(dev);
  gpio_desc *desc = data->desc;
  data->irq = gpiod_to_irq(desc);
  if (data->irq < 0)
    return -EIO;
  // The reference has to exist before the interrupt is requested, because the handler may run at
  // once and uses value_kn without a check.
  data->value_kn = kernfs_find_and_get(dev->kobj.sd, "value");
  if (!data->value_kn)
    return -ENODEV;

  // The user's edges are those of the logical value, while the trigger flags describe the physical
  // level. On an active-low line a logical falling edge, 1 to 0, is a physical rise, so the two
  // are swapped. With both edges chosen the swap changes nothing.
  bool active_low = test_bit(FLAG_ACTIVE_LOW, &desc->flags);
  unsigned long irqflags = IRQF_SHARED;
  if (flags & GPIO_IRQF_TRIGGER_FALLING)
    irqflags |= active_low ? IRQF_TRIGGER_RISING : IRQF_TRIGGER_FALLING;
  if (flags & GPIO_IRQF_TRIGGER_RISING)
    irqflags |= active_low ? IRQF_TRIGGER_FALLING : IRQF_TRIGGER_RISING;

  gpio_chip *chip = desc->gdev->chip;
  int ret = gpiochip_lock_as_irq(chip, gpio_chip_hwgpio(desc));
  if (ret < 0)
    goto err_put_kn;
  // Only a negative result is a failure. A positive one is still success, which is why 0 is
  // returned further down instead of ret: the callers take any nonzero status for an error.
  ret = request_any_context_irq(static_cast<unsigned>(data->irq), gpio_sysfs_irq, irqflags, "gpiolib", data);
  if (ret < 0)
    goto err_unlock;
  data->irq_flags = flags;
  return 0;

err_unlock:
  gpiochip_unlock_as_irq(chip, gpio_chip_hwgpio(desc));
err_put_kn:
  kernfs_put(data->value_kn);
  data->value_kn = nullptr;
  return ret;
}

// Undoes gpio_sysfs_request_irq in reverse. free_irq waits for a running handler to finish, so
// value_kn may be dropped only after it. Call this only while irq_flags is nonzero, since
// otherwise there is no interrupt to free.
void gpio_sysfs_free_irq(device *dev) {
  gpiod_data *data = line_data(dev);
  gpio_desc *desc = data->desc;
  data->irq_flags = 0;
  free_irq(static_cast<unsigned>(data->irq), data);
  gpiochip_unlock_as_irq(desc->gdev->chip, gpio_chip_hwgpio(desc));
  kernfs_put(data->value_kn);
  data->value_kn = nullptr;
}

struct trigger_type {
  const char *name;
  u8 flags;
};
// Serves both directions: edge_store looks up by name, edge_show by flags. The four flag values 0
// to 3 are distinct, so each mask has exactly one name.
const trigger_type trigger_types[] = {
    {"none", 0},
    {"falling", GPIO_IRQF_TRIGGER_FALLING},
    {"rising", GPIO_IRQF_TRIGGER_RISING},
    {"both", GPIO_IRQF_TRIGGER_BOTH},
};

ssize_t edge_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  for (const auto &t : trigger_types) {
    if (data->irq_flags == t.flags)
      return sprintf(buf, "%s\n", t.name);
  }
  return 0;
}

ssize_t edge_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = line_data(dev);
  const trigger_type *type = nullptr;
  for (const auto &t : trigger_types) {
    if (word_is(buf, size, t.name)) {
      type = &t;
      break;
    }
  }
  if (!type)
    return -EINVAL;
  mutex_guard guard(&data->lock);
  // Writing the current setting again leaves the installed interrupt untouched, so no edge is lost
  // to a needless teardown.
  if (type->flags == data->irq_flags)
    return static_cast<ssize_t>(size);
  // The old interrupt goes before the new one is requested, as the record holds one at a time. If
  // the request then fails, the line is left with no edge interrupt and the error is returned.
  if (data->irq_flags)
    gpio_sysfs_free_irq(dev);
  if (type->flags) {
    int status = gpio_sysfs_request_irq(dev, type->flags);
    if (status)
      return status;
  }
  return static_cast<ssize_t>(size);
}

ssize_t active_low_show(device *dev, device_attribute *, char *buf) {
  gpiod_data *data = line_data(dev);
  mutex_guard guard(&data->lock);
  return sprintf(buf, "%d\n", static_cast<int>(test_bit(FLAG_ACTIVE_LOW, &data->desc->flags)));
}

// A single-edge interrupt is set up again, so that it follows the polarity.
ssize_t active_low_store(device *dev, device_attribute *, const char *buf, size_t size) {
  gpiod_data *data = line_data(dev);
  long value;
  int status = kstrtol(buf, 0, &value);
  if (status)
    return status;
  mutex_guard guard(&data->lock);
  if (test_bit(FLAG_ACTIVE_LOW, &data->desc->flags) == (value != 0))
    return static_cast<ssize_t>(size);
  if (value)
    set_bit(FLAG_ACTIVE_LOW, &data->desc->flags);
  else
    clear_bit(FLAG_ACTIVE_LOW, &data->desc->flags);
  // Copied first because gpio_sysfs_free_irq resets irq_flags to 0. Rising and falling have to be
  // requested anew since their physical edge was chosen from the old polarity; "both" covers
  // either polarity and is left alone.
  u8 flags = data->irq_flags;
  if (flags == GPIO_IRQF_TRIGGER_FALLING || flags == GPIO_IRQF_TRIGGER_RISING) {
    gpio_sysfs_free_irq(dev);
    status = gpio_sysfs_request_irq(dev, flags);
    if (status)
      return status;
  }
  return static_cast<ssize_t>(size);
}

device_attribute dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};
device_attribute dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};
device_attribute dev_attr_value = {{"value", 0644}, value_show, value_store};
device_attribute dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

// Decides per file while the directory is being created, so the gpiod_data has to be filled in and
// attached by then. Returning 0 leaves the file out. "value" and "active_low" fall through and
// keep their mode.
umode_t gpio_is_visible(kobject *kobj, attribute *attr, int) {
  gpiod_data *data = line_data(kobj_to_dev(kobj));
  gpio_desc *desc = data->desc;
  bool show_direction = data->direction_can_change;
  if (attr == &dev_attr_direction.attr) {
    if (!show_direction)
      return 0;
  } else if (attr == &dev_attr_edge.attr) {
    if (gpiod_to_irq(desc) < 0)
      return 0;
    // An output whose direction is fixed can never become an input to watch, so "edge" is hidden.
    // If the direction may change, the file stays even while the line is an output.
    if (!show_direction && test_bit(FLAG_IS_OUT, &desc->flags))
      return 0;
  }
  return attr->mode;
}

attribute *gpio_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
                           &dev_attr_active_low.attr, nullptr};
const attribute_group gpio_group = {nullptr, gpio_is_visible, nullptr, gpio_attrs, nullptr};
const attribute_group *gpio_groups[] = {&gpio_group, nullptr};

// The chip directories: "gpiochip%d" of the base.
ssize_t base_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", static_cast<gpio_chip *>(dev_get_drvdata(dev))->base);
}
ssize_t label_show(device *dev, device_attribute *, char *buf) {
  const char *label = static_cast<gpio_chip *>(dev_get_drvdata(dev))->label;
  return sprintf(buf, "%s\n", label ? label : "");
}
ssize_t ngpio_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", static_cast<unsigned>(static_cast<gpio_chip *>(dev_get_drvdata(dev))->ngpio));
}
device_attribute dev_attr_base = {{"base", 0444}, base_show, nullptr};
device_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
device_attribute dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};
attribute *gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr};
const attribute_group gpiochip_group = {nullptr, nullptr, nullptr, gpiochip_attrs, nullptr};
const attribute_group *gpiochip_groups[] = {&gpiochip_group, nullptr};

ssize_t export_store(class_ *, class_attribute *, const char *buf, size_t len);
ssize_t unexport_store(class_ *, class_attribute *, const char *buf, size_t len);
class_attribute class_attr_export = {{"export", 0200}, nullptr, export_store};
class_attribute class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};
attribute *gpio_class_attrs[] = {&class_attr_export.attr, &class_attr_unexport.attr, nullptr};
const attribute_group gpio_class_group = {nullptr, nullptr, nullptr, gpio_class_attrs, nullptr};
const attribute_group *gpio_class_groups[] = {&gpio_class_group, nullptr};

class_ gpio_class = {
    .name = "gpio",
    .class_groups = gpio_class_groups,
};

// The line named by a written number: its descriptor, or none with the
// warning the file's name goes with.
gpio_desc *parse_gpio(const char *buf, const char *who, int *status) {
  long gpio;
  *status = kstrtol(buf, 0, &gpio);
  if (*status)
    return nullptr;
  // The range is checked on the signed number before the cast; -1 would otherwise become a huge
  // unsigned one. It also keeps numbers such as 600 away from gpio_to_desc, which raises a kernel
  // warning for invalid numbers, so a bad write costs just the message below and -EINVAL.
  gpio_desc *desc = gpio >= 0 && gpio < 512 ? gpio_to_desc(static_cast<unsigned>(gpio)) : nullptr;
  if (!desc) {
    pr_warn("%s: invalid GPIO %ld\n", who, gpio);
    *status = -EINVAL;
  }
  return desc;
}

ssize_t export_store(class_ *, class_attribute *, const char *buf, size_t len) {
  int status;
  gpio_desc *desc = parse_gpio(buf, "export_store", &status);
  if (!desc)
    return status;
  // The line is requested in the name of sysfs, which gives this export its own hold on the chip.
  // Probe deferral means nothing to a writer in user space, so it is turned into -ENODEV.
  status = gpiod_request(desc, "sysfs");
  if (status < 0)
    return status == -EPROBE_DEFER ? -ENODEV : status;
  status = gpiod_export(desc, true);
  if (status < 0) {
    gpiod_free(desc);
    return status;
  }
  // Marks the request as owned by user space. unexport_store and gpiochip_sysfs_unregister free a
  // line only when they find this bit, so lines exported by kernel code through gpiod_export stay
  // with their owner.
  set_bit(FLAG_SYSFS, &desc->flags);
  return static_cast<ssize_t>(len);
}

ssize_t unexport_store(class_ *, class_attribute *, const char *buf, size_t len) {
  int status;
  gpio_desc *desc = parse_gpio(buf, "unexport_store", &status);
  if (!desc)
    return status;
  // Only a line user space exported is unexported from here.
  if (!test_and_clear_bit(FLAG_SYSFS, &desc->flags))
    return -EINVAL;
  // The bit was tested and cleared in one step, so of two simultaneous writers one gets here.
  // gpiod_free removes the directory through gpiod_unexport and then gives up the request.
  gpiod_free(desc);
  return static_cast<ssize_t>(len);
}

int match_export(device *dev, const void *desc) {
  gpiod_data *data = line_data(dev);
  return data && data->desc == desc;
}

// A line's directory is named by the chip's name for it when there is one,
// used as a format with the global number, else "gpio%u".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void line_dir_name(char *buf, size_t size, const char *name, unsigned gpio) {
  if (name)
    snprintf(buf, size, name, gpio);
  else
    snprintf(buf, size, "gpio%u", gpio);
}
#pragma GCC diagnostic pop

}  // namespace

// Creates the directory of a line that its caller has already requested. Before the class exists
// the answer is -ENOENT. The gpiod_data allocated here lives until gpiod_unexport frees it.
int gpiod_export(gpio_desc *desc, bool direction_may_change) {
  if (!class_registered)
    return -ENOENT;
  if (!desc) {
    pr_debug("%s: invalid gpio descriptor\n", __func__);
    return -EINVAL;
  }
  gpio_device *gdev = desc->gdev;
  mutex_guard guard(&sysfs_lock);
  gpio_chip *chip = gdev->chip;
  // A null mockdev means the chip has no directory yet or is being removed;
  // gpiochip_sysfs_unregister clears it under this same lock, so no export can slip in after that.
  if (!chip || !gdev->mockdev)
    return -ENODEV;
  if (!test_bit(FLAG_REQUESTED, &desc->flags) || test_bit(FLAG_EXPORT, &desc->flags))
    return -EPERM;

  auto *data = static_cast<gpiod_data *>(kzalloc(sizeof(gpiod_data), GFP_KERNEL));
  if (!data)
    return -ENOMEM;
  data->desc = desc;
  mutex_init(&data->lock);
  // Even if the caller allows changes, "direction" needs both operations, since a chip lacking one
  // could carry out just half of the writes.
  data->direction_can_change = direction_may_change && chip->direction_input && chip->direction_output;

  unsigned offset = gpio_chip_hwgpio(desc);
  const char *ioname = chip->names && chip->names[offset] ? chip->names[offset] : nullptr;
  char name[32];
  line_dir_name(name, sizeof(name), ioname, static_cast<unsigned>(desc_to_gpio(desc)));
  // The files are created together with the device, so they are in place when user space hears of
  // it. data is passed as the driver data because gpio_is_visible and the file operations reach
  // the line through it.
  device *dev = device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups, "%s", name);
  if (IS_ERR(dev)) {
    kfree(data);
    return PTR_ERR<int>(dev);
  }
  set_bit(FLAG_EXPORT, &desc->flags);
  return 0;
}

void gpiod_unexport(gpio_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
    return;
  }
  device *dev = nullptr;
  {
    mutex_guard guard(&sysfs_lock);
    if (!test_bit(FLAG_EXPORT, &desc->flags) || !class_registered)
      return;
    // The lookup returns a reference, which keeps dev valid past device_unregister so that its
    // driver data and interrupt can still be dealt with below. put_device gives it back.
    dev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!dev)
      return;
    clear_bit(FLAG_EXPORT, &desc->flags);
    device_unregister(dev);
  }
  // The edge interrupt goes after the directory, so an "edge" write cannot
  // set it up again in between.
  gpiod_data *data = line_data(dev);
  if (data->irq_flags)
    gpio_sysfs_free_irq(dev);
  put_device(dev);
  kfree(data);
}

int gpiod_export_link(device *dev, const char *name, gpio_desc *desc) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
    return -EINVAL;
  }
  if (!test_bit(FLAG_EXPORT, &desc->flags))
    return -ENODEV;
  // The reference is needed just for creating the link and is dropped whether or not that
  // succeeds.
  device *cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
  if (!cdev)
    return -ENODEV;
  int status = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
  put_device(cdev);
  return status;
}

int gpiochip_sysfs_register(gpio_device *gdev) {
  // Chips added before the class exists get their directory at its start-up.
  if (!class_registered)
    return 0;
  gpio_chip *chip = gdev->chip;
  device *parent = chip->parent ? chip->parent : &gdev->dev;
  device *dev = device_create_with_groups(&gpio_class, parent, MKDEV(0, 0), chip, gpiochip_groups, "gpiochip%d",
                                          chip->base);
  if (IS_ERR(dev))
    return PTR_ERR<int>(dev);
  // Setting mockdev is what opens the chip for gpiod_export, so it happens once the directory
  // exists.
  mutex_guard guard(&sysfs_lock);
  gdev->mockdev = dev;
  return 0;
}

void gpiochip_sysfs_unregister(gpio_device *gdev) {
  if (!gdev->mockdev)
    return;
  device_unregister(gdev->mockdev);
  {
    mutex_guard guard(&sysfs_lock);
    gdev->mockdev = nullptr;  // no export from here on
  }
  // Runs after the lock is released, because gpiod_free calls gpiod_unexport, which takes
  // sysfs_lock itself and would deadlock. The bit is cleared here, so a concurrent unexport write
  // cannot free the same line twice.
  for (unsigned i = 0; i < gdev->ngpio; i++) {
    gpio_desc *desc = &gdev->descs[i];
    if (test_and_clear_bit(FLAG_SYSFS, &desc->flags))
      gpiod_free(desc);
  }
}

int __init gpiolib_sysfs_init() {
  int status = class_register(&gpio_class);
  if (status < 0)
    return status;
  class_registered = true;
  // Chips registered before the class: their directories now. The chip
  // list lock is not held across the sleeping registration; chips are not
  // removed during start-up.
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    // Skips chips that already have their directory and records whose chip has been removed.
    if (gdev->mockdev || !gdev->chip)
      continue;
    status = gpiochip_sysfs_register(gdev);
  }
  return status;
}
// Runs after the core_initcall in gpiolib.cpp. Chips set up by that earlier step got 0 from
// gpiochip_sysfs_register without a directory, and this one supplies it.
postcore_initcall(gpiolib_sysfs_init);

}  // namespace zavik
