// The debugfs listing "gpio": every chip in order of its base and every
// line in use, by global number.
#include "gpiolib.h"

#include <zavik/debugfs.h>
#include <zavik/device.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/seq_file.h>

namespace zavik {

namespace {

void gpiolib_dbg_show(seq_file *s, gpio_device *gdev) {
  gpio_chip *chip = gdev->chip;
  unsigned gpio = static_cast<unsigned>(gdev->base);
  for (unsigned i = 0; i < gdev->ngpio; i++, gpio++) {
    gpio_desc *desc = &gdev->descs[i];
    if (!test_bit(FLAG_REQUESTED, &desc->flags)) {
      if (desc->name)
        seq_printf(s, " gpio-%-3u (%-20.20s)\n", gpio, desc->name);
      continue;
    }
    (void)gpiod_get_direction(desc);
    bool is_out = test_bit(FLAG_IS_OUT, &desc->flags);
    bool is_irq = test_bit(FLAG_USED_AS_IRQ, &desc->flags);
    const char *level = chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ";
    seq_printf(s, " gpio-%-3u (%-20.20s|%-20.20s) %s %s %s", gpio, desc->name ? desc->name : "", desc->label,
               is_out ? "out" : "in ", level, is_irq ? "IRQ" : "   ");
    seq_printf(s, "\n");
  }
}

void *gpiolib_seq_start(seq_file *s, loff_t *pos) {
  s->private_data = const_cast<char *>("");
  loff_t index = *pos;
  irq_save_guard guard;  // the chip list lock
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    if (index-- == 0)
      return gdev;
  }
  return nullptr;
}

void *gpiolib_seq_next(seq_file *s, void *v, loff_t *pos) {
  auto *gdev = static_cast<gpio_device *>(v);
  void *ret;
  {
    irq_save_guard guard;  // the chip list lock
    ret = list_is_last(&gdev->list, &gpio_devices) ? nullptr : list_entry(gdev->list.next, gpio_device, list);
  }
  s->private_data = const_cast<char *>("\n");
  ++*pos;
  return ret;
}

void gpiolib_seq_stop(seq_file *, void *) {}

int gpiolib_seq_show(seq_file *s, void *v) {
  auto *gdev = static_cast<gpio_device *>(v);
  gpio_chip *chip = gdev->chip;
  const char *sep = static_cast<const char *>(s->private_data);
  if (!chip) {
    seq_printf(s, "%s%s: (dangling chip)", sep, dev_name(&gdev->dev));
    return 0;
  }
  seq_printf(s, "%s%s: GPIOs %d-%d", sep, dev_name(&gdev->dev), chip->base, chip->base + chip->ngpio - 1);
  if (device *parent = chip->parent)
    seq_printf(s, ", parent: %s/%s", parent->bus ? parent->bus->name : "no-bus", dev_name(parent));
  if (chip->label)
    seq_printf(s, ", %s", chip->label);
  if (chip->can_sleep)
    seq_printf(s, ", can sleep");
  seq_printf(s, ":\n");
  if (chip->dbg_show)
    chip->dbg_show(s, chip);
  else
    gpiolib_dbg_show(s, gdev);
  return 0;
}

const seq_operations gpiolib_seq_ops = {
    .start = gpiolib_seq_start,
    .stop = gpiolib_seq_stop,
    .next = gpiolib_seq_next,
    .show = gpiolib_seq_show,
};

int gpiolib_open(inode *, file *file) { return seq_open(file, &gpiolib_seq_ops); }

const file_operations gpiolib_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = gpiolib_open,
    .release = seq_release,
};

}  // namespace

int __init gpiolib_debugfs_init() {
  (void)debugfs_create_file("gpio", S_IFREG | 0444, nullptr, nullptr, &gpiolib_operations);
  return 0;
}
subsys_initcall(gpiolib_debugfs_init);

}  // namespace zavik
