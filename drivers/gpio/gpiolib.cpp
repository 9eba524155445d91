// The GPIO core: the registry of chips over the global number space 0-511,
// line descriptors, and every consumer operation on a line, including
// active-low inversion and open-drain/open-source emulation.
#include "gpiolib.h"

#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Warnings name the site the kernel's output is known by.
#define GPIOLIB_FILE "drivers/gpio/gpiolib.c"

// Kept sorted by base with no overlapping ranges. gpiochip_find_base and gpiodev_add_to_list both
// rely on that order.
LIST_HEAD(gpio_devices);  // guarded by masking interrupts
// Chips may register before the bus and device numbers exist. Until this is set, gpiochip_add_data
// just records them, and gpiolib_dev_init gives them their devices later.
bool gpiolib_initialized;
static DEFINE_IDA(gpio_ida);
static u32 gpio_devt;  // the first number of the "gpiochip" region

bus_type gpio_bus_type = {.name = "gpio"};

// Messages about a line: "gpio-N (consumer): ".
#define gpiod_warn(desc, fmt, ...) \
  pr_warn("gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ? (desc)->label : "?", ##__VA_ARGS__)
#define gpiod_err(desc, fmt, ...) \
  pr_err("gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ? (desc)->label : "?", ##__VA_ARGS__)
#define chip_err(chip, fmt, ...) \
  dev_err(&(chip)->gpiodev->dev, "(%s): " fmt, (chip)->label ? (chip)->label : "", ##__VA_ARGS__)
#define chip_warn(chip, fmt, ...) \
  dev_warn(&(chip)->gpiodev->dev, "(%s): " fmt, (chip)->label ? (chip)->label : "", ##__VA_ARGS__)

// ---- Numbers and descriptors -------------------------------------------------

gpio_desc *gpio_to_desc(unsigned gpio) {
  {
    irq_save_guard guard;  // the chip list lock
    gpio_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
      // A chip covers base up to but not including base + ngpio: with base 448 and 32 lines, 479
      // matches and 480 does not. The sum is done in long so that it cannot overflow an int where
      // long is wider.
      if (gdev->base <= static_cast<int>(gpio) && static_cast<long>(gdev->base) + gdev->ngpio > static_cast<long>(gpio))
        return &gdev->descs[gpio - gdev->base];
    }
  }
  // A valid number without a chip is an ordinary case, since the chip may register later, and
  // returns null quietly. Just a number outside the space raises the warning.
  if (!gpio_is_valid(static_cast<int>(gpio)))
    WARN_AT(GPIOLIB_FILE, __LINE__, true, "invalid GPIO %d\n", static_cast<int>(gpio));
  return nullptr;
}

gpio_desc *gpiochip_get_desc(gpio_chip *chip, u16 hwnum) {
  gpio_device *gdev = chip->gpiodev;
  // Here hwnum counts from 0 within the chip. Failure is an error pointer, not null as in
  // gpio_to_desc, so callers have to test with IS_ERR.
  if (hwnum >= gdev->ngpio)
    return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
  return &gdev->descs[hwnum];
}

// The position in the descs array is the line's offset in its chip: descs[5] of a chip with base
// 448 is number 453. desc has to be a real descriptor, as nothing is checked here.
int desc_to_gpio(const gpio_desc *desc) { return desc->gdev->base + static_cast<int>(desc - desc->gdev->descs); }

gpio_chip *gpiod_to_chip(const gpio_desc *desc) {
  if (!desc || !desc->gdev)
    return nullptr;
  return desc->gdev->chip;
}

// The reports of validate_desc, out of the fast path.
noinline __attribute__((cold)) static int invalid_desc(const gpio_desc *desc, const char *func) {
  // An absent optional line is not an error and gets no message, which lets consumers call the
  // operations on it without testing for null.
  if (!desc)
    return 0;
  if (IS_ERR(desc)) {
    pr_warn("%s: invalid GPIO (errorpointer)\n", func);
    return PTR_ERR<int>(desc);
  }
  if (!desc->gdev) {
    pr_warn("%s: invalid GPIO (no device)\n", func);
    return -EINVAL;
  }
  // The descriptor outlives its chip while a consumer holds a reference on the device. Operations
  // then warn and report 0, so the consumer can carry on until it frees the line.
  dev_warn(&desc->gdev->dev, "%s: backing chip is gone\n", func);
  return 0;
}

// The check every consumer operation starts with: 1 to go on, 0 for "do
// nothing and succeed" (an absent line, a removed chip), or an error.
__always_inline static int validate_desc(const gpio_desc *desc, const char *func) {
  if (likely(desc && !IS_ERR(desc) && desc->gdev && desc->gdev->chip))
    return 1;
  return invalid_desc(desc, func);
}

// Makes the calling function return when there is nothing to do, so it suits functions returning
// int. __func__ expands in the caller, which puts the consumer operation's name in the message.
#define VALIDATE_DESC(desc)                   \
  do {                                        \
    int __valid = validate_desc(desc, __func__); \
    if (__valid <= 0)                         \
      return __valid;                         \
  } while (0)

#define VALIDATE_DESC_VOID(desc)              \
  do {                                        \
    if (validate_desc(desc, __func__) <= 0)   \
      return;                                 \
  } while (0)

// ---- Registration ------------------------------------------------------------

// Dynamic bases count down from the top of the number space.
static int gpiochip_find_base(int ngpio) {
  // Walks the sorted list from the highest chip down and stops at the first gap that fits. With a
  // top of 512, 32 lines first try 480. If a chip holds 480 to 511, base becomes 448; if the next
  // chip ends at or below 448, that is the answer. When even the lowest place is taken, base turns
  // negative and the result is -ENOSPC.
  int base = ARCH_NR_GPIOS - ngpio;
  gpio_device *gdev;
  list_for_each_entry_reverse(gdev, &gpio_devices, list) {
    if (gdev->base + gdev->ngpio <= base)
      break;
    base = gdev->base - ngpio;
  }
  if (gpio_is_valid(base))
    return base;
  pr_err("%s: cannot find free range\n", "gpiochip_find_base");
  return -ENOSPC;
}

// Inserts into the list sorted by base; -EBUSY when the range overlaps.
// Call with the list lock held.
static int gpiodev_add_to_list(gpio_device *gdev) {
  if (list_empty(&gpio_devices)) {
    list_add_tail(&gdev->list, &gpio_devices);
    return 0;
  }
  gpio_device *next = list_first_entry(&gpio_devices, gpio_device, list);
  // Before the first and after the last chip are tried directly, as they need a comparison with
  // one neighbour only. The loop further down handles the gaps in between.
  if (gdev->base + gdev->ngpio <= next->base) {
    list_add(&gdev->list, &gpio_devices);
    return 0;
  }
  gpio_device *prev = list_last_entry(&gpio_devices, gpio_device, list);
  if (prev->base + prev->ngpio <= gdev->base) {
    list_add_tail(&gdev->list, &gpio_devices);
    return 0;
  }
  list_for_each_entry_safe(prev, next, &gpio_devices, list) {
    // next has run onto the list head, which is not inside a gpio_device, so its base must not be
    // read.
    if (&next->list == &gpio_devices)
      break;
    // Both neighbours have to leave room. Between chips at 0 to 31 and 64 to 95, base 32 with 32
    // lines fits, since 32 <= 32 and 64 <= 64; with 33 lines it ends at 65 and is refused.
    if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
      list_add(&gdev->list, &prev->list);
      return 0;
    }
  }
  dev_err(&gdev->dev, "GPIO integer space overlap, cannot add chip\n");
  return -EBUSY;
}

static gpio_desc *gpio_name_to_desc(const char *name) {
  // The lock covers the walk but not the returned pointer, which stays usable after it only as
  // long as the chip's record does.
  irq_save_guard guard;  // the chip list lock
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    for (unsigned i = 0; i < gdev->ngpio; i++) {
      gpio_desc *desc = &gdev->descs[i];
      if (desc->name && !strcmp(desc->name, name))
        return desc;
    }
  }
  return nullptr;
}

static void gpiochip_set_desc_names(gpio_chip *gc) {
  gpio_device *gdev = gc->gpiodev;
  for (unsigned i = 0; i < gc->ngpio; i++) {
    // A collision is reported but the name is used anyway. All names are checked before the first
    // is stored, because this chip is already on the list and would otherwise find its own.
    // Entries may be null for unnamed lines.
    if (gc->names[i] && gpio_name_to_desc(gc->names[i]))
      dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
  }
  for (unsigned i = 0; i < gc->ngpio; i++)
    gdev->descs[i].name = gc->names[i];
}

// The last reference to the chip's device is gone: free the record.
static void gpiodevice_release(device *dev) {
  gpio_device *gdev = container_of(dev, gpio_device, dev);
  {
    irq_save_guard guard;  // the chip list lock
    // A record that was never linked has a null next pointer, and one already taken off may point
    // to itself; neither must be unlinked again.
    if (gdev->list.next && !list_empty(&gdev->list))
      list_del(&gdev->list);
  }
  ida_simple_remove(&gpio_ida, static_cast<unsigned>(gdev->id));
  kfree_const(gdev->label);
  kfree(gdev->descs);
  kfree(gdev);
}

// The user-visible part of a chip: its device with the character device,
// and its /sys/class/gpio entry.
static int gpiochip_setup_dev(gpio_device *gdev) {
  int ret = gpiolib_cdev_register(gdev);
  if (ret)
    return ret;
  // Before the sysfs class is registered this succeeds without creating a directory, and the
  // class's own start-up makes up for it. If it fails, the character device is withdrawn so that
  // setup leaves nothing half done.
  ret = gpiochip_sysfs_register(gdev);
  if (ret) {
    gpiolib_cdev_unregister(gdev);
    return ret;
  }
  return 0;
}

// Builds the internal record for a chip, claims a number range, fills in the descriptors and, once
// the core is up, publishes the devices. A negative chip->base asks for a free range, and the base
// found is written back. On failure the labels at the end undo the steps in reverse and
// chip->gpiodev becomes null again.
int gpiochip_add_data(gpio_chip *chip, void *data) {
  int status = 0;
  int base = chip->base;

  auto *gdev = static_cast<gpio_device *>(kzalloc(sizeof(gpio_device), GFP_KERNEL));
  if (!gdev)
    return -ENOMEM;
  gdev->dev.bus = &gpio_bus_type;
  gdev->chip = chip;
  chip->gpiodev = gdev;
  if (chip->parent) {
    gdev->dev.parent = chip->parent;
    gdev->dev.of_node = chip->parent->of_node;
    gdev->dev.fwnode = chip->parent->fwnode;
  }

  gdev->id = ida_simple_get(&gpio_ida, 0, 0, GFP_KERNEL);
  if (gdev->id < 0) {
    status = gdev->id;
    goto err_free_gdev;
  }
  (void)dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
  device_initialize(&gdev->dev);
  dev_set_drvdata(&gdev->dev, gdev);
  // The owner is the module whose code serves the lines. gpiod_request takes a reference on it for
  // each consumer, so the driver cannot be unloaded under them.
  if (chip->parent && chip->parent->driver)
    gdev->owner = chip->parent->driver->owner;
  else
    gdev->owner = chip->owner;

  gdev->descs = static_cast<gpio_desc *>(kcalloc(chip->ngpio, sizeof(gpio_desc), GFP_KERNEL));
  if (!gdev->descs) {
    status = -ENOMEM;
    goto err_free_ida;
  }
  if (chip->ngpio == 0) {
    chip_err(chip, "tried to insert a GPIO chip with zero lines\n");
    status = -EINVAL;
    goto err_free_descs;
  }

  // A private copy, because the record can outlive the chip and its strings. It is made before the
  // lock is taken, as a GFP_KERNEL allocation may sleep and interrupts are masked there.
  gdev->label = kstrdup_const(chip->label ? chip->label : "unknown", GFP_KERNEL);
  if (!gdev->label) {
    status = -ENOMEM;
    goto err_free_descs;
  }
  gdev->ngpio = chip->ngpio;
  gdev->data = data;

  {
    // Finding a base and claiming it have to be one step, or two chips could choose the same
    // range. A goto out of this block runs the guard's destructor, so interrupts are back on
    // before the labels free memory.
    irq_save_guard guard;  // the chip list lock
    if (base < 0) {
      base = gpiochip_find_base(chip->ngpio);
      if (base < 0) {
        status = base;
        goto err_free_label;
      }
      chip->base = base;
    }
    gdev->base = base;
    status = gpiodev_add_to_list(gdev);
    if (status)
      goto err_free_label;
  }

  for (unsigned i = 0; i < chip->ngpio; i++) {
    gpio_desc *desc = &gdev->descs[i];
    desc->gdev = gdev;
    // A chip with no way to make a line an input is taken to have outputs. Otherwise lines start
    // as inputs in the records; gpiod_request_commit corrects this from the hardware where
    // get_direction exists.
    desc->flags = chip->direction_input ? 0 : (1ul << FLAG_IS_OUT);
  }

  if (chip->names)
    gpiochip_set_desc_names(chip);

  if (chip->irq_need_valid_mask) {
    chip->irq_valid_mask = bitmap_alloc(chip->ngpio, GFP_KERNEL);
    if (!chip->irq_valid_mask) {
      status = -ENOMEM;
      goto err_remove_from_list;
    }
    // Starts with every line usable for interrupts, so a driver needs to clear just the bits of
    // the lines that are not.
    bitmap_fill(chip->irq_valid_mask, chip->ngpio);
  }

  if (gpiolib_initialized) {
    status = gpiochip_setup_dev(gdev);
    if (status)
      goto err_remove_chip;
  }
  return 0;

err_remove_chip:
  gpiochip_free_hogs(chip);
  bitmap_free(chip->irq_valid_mask);
  chip->irq_valid_mask = nullptr;
err_remove_from_list:
  {
    irq_save_guard guard;  // the chip list lock
    list_del(&gdev->list);
  }
err_free_label:
  kfree_const(gdev->label);
err_free_descs:
  kfree(gdev->descs);
err_free_ida:
  ida_simple_remove(&gpio_ida, static_cast<unsigned>(gdev->id));
err_free_gdev:
  pr_err("%s: GPIOs %d..%d (%s) failed to register\n", "gpiochip_add_data", gdev->base,
         gdev->base + gdev->ngpio - 1, chip->label ? chip->label : "generic");
  // The record is freed directly on this path, not through a device release, so the name set by
  // dev_set_name has to be freed by hand.
  kfree_const(gdev->dev.kobj.name);
  kfree(gdev);
  chip->gpiodev = nullptr;
  return status;
}

void *gpiochip_get_data(gpio_chip *chip) { return chip->gpiodev->data; }

// Takes the chip away while consumers may still hold lines. The record stays for them, with a null
// chip, until the last reference on its device is dropped; the caller may reuse the gpio_chip
// afterwards, but not the record.
void gpiochip_remove(gpio_chip *chip) {
  gpio_device *gdev = chip->gpiodev;

  // User-space exports and hogs are released while gdev->chip is still set, so that the chip's
  // free operation is called for them.
  gpiochip_sysfs_unregister(gdev);
  gpiochip_free_hogs(chip);
  gdev->chip = nullptr;  // from here on every line answers "backing chip is gone"
  gpiochip_irqchip_remove(chip);
  gdev->data = nullptr;

  bool requested = false;
  {
    irq_save_guard guard;  // the chip list lock
    for (unsigned i = 0; i < gdev->ngpio; i++) {
      if (test_bit(FLAG_REQUESTED, &gdev->descs[i].flags)) {
        requested = true;
        break;
      }
    }
  }
  if (requested)
    dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");

  if (gpiolib_initialized && gdev->dev.p)
    gpiolib_cdev_unregister(gdev);
  // Set this late because gpiochip_add_data frees a failed record itself. From here the last
  // put_device, perhaps that of a consumer in gpiod_free, ends in gpiodevice_release.
  gdev->dev.release = gpiodevice_release;
  put_device(&gdev->dev);
}

// ---- Managed registration ---------------------------------------------------

static void devm_gpio_chip_release(device *, void *res) {
  gpio_chip *chip = *static_cast<gpio_chip **>(res);
  gpiochip_remove(chip);
}

static int devm_gpio_chip_match(device *, void *res, void *data) {
  gpio_chip **r = static_cast<gpio_chip **>(res);
  if (!r || !*r) {
    WARN_ON_AT(GPIOLIB_FILE, __LINE__, true);
    return 0;
  }
  return *r == data;
}

// Ties the chip to dev, so that it is removed when the driver is unbound. The resource is
// allocated first, because after a successful registration nothing is left that could fail, and it
// is added last, so a failed registration is not undone a second time.
int devm_gpiochip_add_data(device *dev, gpio_chip *chip, void *data) {
  auto *ptr = static_cast<gpio_chip **>(devres_alloc(devm_gpio_chip_release, sizeof(gpio_chip *), GFP_KERNEL));
  if (!ptr)
    return -ENOMEM;
  int ret = gpiochip_add_data(chip, data);
  if (ret < 0) {
    devres_free(ptr);
    return ret;
  }
  *ptr = chip;
  devres_add(dev, ptr);
  return 0;
}

void devm_gpiochip_remove(device *dev, gpio_chip *chip) {
  // Runs the release function too, which removes the chip. A nonzero result means that chip was
  // not registered for this device, hence the warning.
  int ret = devres_release(dev, devm_gpio_chip_release, devm_gpio_chip_match, chip);
  WARN_ON_AT(GPIOLIB_FILE, __LINE__, ret);
}

// match runs with interrupts masked, so it must not sleep. Records of removed chips are skipped,
// and the first match in order of base wins.
gpio_chip *gpiochip_find(void *data, int (*match)(gpio_chip *chip, void *data)) {
  irq_save_guard guard;  // the chip list lock
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    if (gdev->chip && match(gdev->chip, data))
      return gdev->chip;
  }
  return nullptr;
}

int gpiochip_match_name(gpio_chip *chip, void *data) {
  return chip->label && !strcmp(chip->label, static_cast<const char *>(data));
}

// ---- Request and free --------------------------------------------------------

int gpiod_request_commit(gpio_desc *desc, const char *label) {
  gpio_chip *chip = desc->gdev->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  {
    irq_save_guard guard;  // the chip list lock
    // The atomic test and set decides who gets the line; a second request ends in -EBUSY with the
    // first owner's label untouched.
    if (test_and_set_bit(FLAG_REQUESTED, &desc->flags))
      return -EBUSY;
    desc->label = label ? label : "?";
  }
  // Called outside the guard, as a driver may need to sleep here. The line is already marked as
  // requested, so nobody else can take it meanwhile; a refusal reverts both mark and label.
  if (chip->request) {
    int status = chip->request(chip, offset);
    if (status < 0) {
      irq_save_guard guard;  // the chip list lock
      desc->label = nullptr;
      clear_bit(FLAG_REQUESTED, &desc->flags);
      return status;
    }
  }
  // Brings FLAG_IS_OUT in line with the hardware, whose direction may have been set before the
  // kernel took over. An error is ignored and leaves the recorded direction.
  if (chip->get_direction)
    (void)gpiod_get_direction(desc);
  return 0;
}

int gpiod_request(gpio_desc *desc, const char *label) {
  VALIDATE_DESC(desc);
  gpio_device *gdev = desc->gdev;
  // A successful request holds two references: the module keeps the driver's code and the device
  // keeps the record. gpiod_free gives both back. A module that cannot be pinned is reported as
  // not ready yet.
  if (!try_module_get(gdev->owner))
    return -EPROBE_DEFER;
  int status = gpiod_request_commit(desc, label);
  if (status < 0)
    module_put(gdev->owner);
  else
    get_device(&gdev->dev);
  return status;
}

// A line of a removed chip is released too, without touching hardware, so
// that its consumer's reference on the dangling record still goes.
bool gpiod_free_commit(gpio_desc *desc) {
  gpio_chip *chip = desc->gdev->chip;
  // Returning false for a line that was not requested stops gpiod_free from dropping references
  // that were never taken.
  if (!test_bit(FLAG_REQUESTED, &desc->flags))
    return false;
  if (chip && chip->free)
    chip->free(chip, gpio_chip_hwgpio(desc));
  irq_save_guard guard;  // the chip list lock
  desc->label = nullptr;
  // These settings belong to the consumer, so the next one starts without them. FLAG_IS_OUT
  // describes the line itself and is kept.
  clear_bit(FLAG_ACTIVE_LOW, &desc->flags);
  clear_bit(FLAG_REQUESTED, &desc->flags);
  clear_bit(FLAG_OPEN_DRAIN, &desc->flags);
  clear_bit(FLAG_OPEN_SOURCE, &desc->flags);
  clear_bit(FLAG_IS_HOGGED, &desc->flags);
  return true;
}

void gpiod_free(gpio_desc *desc) {
  if (!desc || IS_ERR(desc) || !desc->gdev)
    return;
  // Comes before the release, as the directory's files operate on the line and must be gone before
  // another consumer can request it. It does nothing when the line is not exported.
  gpiod_unexport(desc);
  if (gpiod_free_commit(desc)) {
    module_put(desc->gdev->owner);
    // Has to come last: this may be the final reference to a removed chip's record, which also
    // holds desc, so neither may be touched afterwards.
    put_device(&desc->gdev->dev);
  }
}

void gpiod_put(gpio_desc *desc) { gpiod_free(desc); }

const char *gpiochip_is_requested(gpio_chip *chip, unsigned offset) {
  if (offset >= chip->ngpio)
    return nullptr;
  gpio_desc *desc = &chip->gpiodev->descs[offset];
  if (!test_bit(FLAG_REQUESTED, &desc->flags))
    return nullptr;
  return desc->label;
}

// For the chip driver's own use of its lines. No module or device reference is taken, since a
// driver pinning itself could not be unloaded. Such a line therefore goes back through
// gpiochip_free_own_desc and not gpiod_free, which would drop references that do not exist.
gpio_desc *gpiochip_request_own_desc(gpio_chip *chip, u16 hwnum, const char *label) {
  gpio_desc *desc = gpiochip_get_desc(chip, hwnum);
  if (IS_ERR(desc)) {
    chip_err(chip, "failed to get GPIO descriptor\n");
    return desc;
  }
  int err = gpiod_request_commit(desc, label);
  if (err < 0)
    return static_cast<gpio_desc *>(ERR_PTR(err));
  return desc;
}

void gpiochip_free_own_desc(gpio_desc *desc) {
  if (desc)
    (void)gpiod_free_commit(desc);
}

static bool line_flag(gpio_chip *chip, unsigned offset, unsigned flag) {
  if (offset >= chip->ngpio)
    return false;
  return test_bit(flag, &chip->gpiodev->descs[offset].flags);
}
bool gpiochip_line_is_irq(gpio_chip *chip, unsigned offset) { return line_flag(chip, offset, FLAG_USED_AS_IRQ); }
bool gpiochip_line_is_open_drain(gpio_chip *chip, unsigned offset) {
  return line_flag(chip, offset, FLAG_OPEN_DRAIN);
}
bool gpiochip_line_is_open_source(gpio_chip *chip, unsigned offset) {
  return line_flag(chip, offset, FLAG_OPEN_SOURCE);
}
bool gpiochip_line_is_persistent(gpio_chip *chip, unsigned offset) {
  // Checked here as well because line_flag answers false for a bad offset, which the negation
  // below would turn into true.
  if (offset >= chip->ngpio)
    return false;
  return !line_flag(chip, offset, FLAG_SLEEP_MAY_LOSE_VALUE);
}

// Releases every line a hog holds on the chip.
void gpiochip_free_hogs(gpio_chip *chip) {
  for (unsigned id = 0; id < chip->ngpio; id++) {
    if (test_bit(FLAG_IS_HOGGED, &chip->gpiodev->descs[id].flags))
      gpiochip_free_own_desc(&chip->gpiodev->descs[id]);
  }
}

int gpiochip_generic_request(gpio_chip *, unsigned) { return 0; }
void gpiochip_generic_free(gpio_chip *, unsigned) {}
int gpiochip_generic_config(gpio_chip *, unsigned, unsigned long) { return 0; }

// ---- Direction ---------------------------------------------------------------

int gpiod_get_direction(gpio_desc *desc) {
  gpio_chip *chip = gpiod_to_chip(desc);
  unsigned offset = gpio_chip_hwgpio(desc);
  // An open-drain line emulated by switching to input still counts as output.
  if (test_bit(FLAG_OPEN_DRAIN, &desc->flags) && test_bit(FLAG_IS_OUT, &desc->flags))
    return 0;
  if (!chip->get_direction)
    return -EINVAL;
  int status = chip->get_direction(chip, offset);
  if (status > 0) {
    status = 1;
    clear_bit(FLAG_IS_OUT, &desc->flags);
  } else if (status == 0) {
    set_bit(FLAG_IS_OUT, &desc->flags);
  }
  return status;
}

int gpiod_direction_input(gpio_desc *desc) {
  VALIDATE_DESC(desc);
  gpio_chip *chip = desc->gdev->chip;
  if (!chip->get || !chip->direction_input) {
    gpiod_warn(desc, "%s: missing get() or direction_input() operations\n", __func__);
    return -EIO;
  }
  int status = chip->direction_input(chip, gpio_chip_hwgpio(desc));
  if (status == 0)
    clear_bit(FLAG_IS_OUT, &desc->flags);
  return status;
}

static int gpio_set_drive_single_ended(gpio_chip *gc, unsigned offset, unsigned long mode) {
  // Chips without configuration support answer -ENOTSUPP, which the callers take as the sign to
  // emulate the drive mode or to go on without it.
  if (!gc->set_config)
    return -ENOTSUPP;
  return gc->set_config(gc, offset, pinconf_to_config_packed(mode, 0));
}

static int gpiod_direction_output_raw_commit(gpio_desc *desc, int value) {
  gpio_chip *gc = desc->gdev->chip;
  if (!gc->set || !gc->direction_output) {
    gpiod_warn(desc, "%s: missing set() or direction_output() operations\n", "gpiod_direction_output_raw_commit");
    return -EIO;
  }
  int ret = gc->direction_output(gc, gpio_chip_hwgpio(desc), value);
  if (!ret)
    set_bit(FLAG_IS_OUT, &desc->flags);
  return ret;
}

// Both output variants after the value is physical and 0 or 1.
static int gpiod_direction_output_value(gpio_desc *desc, int value, const char *func) {
  gpio_chip *gc = desc->gdev->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  // An output would no longer follow the outside signal the interrupt depends on.
  if (test_bit(FLAG_USED_AS_IRQ, &desc->flags)) {
    gpiod_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", func);
    return -EIO;
  }
  if (test_bit(FLAG_OPEN_DRAIN, &desc->flags)) {
    // If the chip has real open-drain hardware, both levels are simply written to it. Otherwise a
    // 1 is emulated by making the line an input, and a 0 falls through to the last line, which
    // actively drives low.
    if (gpio_set_drive_single_ended(gc, offset, PIN_CONFIG_DRIVE_OPEN_DRAIN) == 0)
      return gpiod_direction_output_raw_commit(desc, value);
    if (value) {
      int ret = gpiod_direction_input(desc);
      // gpiod_direction_input has just cleared the flag, but to the consumer this line is an
      // output at 1. Setting it again keeps gpiod_get_direction and the sysfs "value" file
      // treating it as one.
      if (!ret)
        set_bit(FLAG_IS_OUT, &desc->flags);
      return ret;
    }
  } else if (test_bit(FLAG_OPEN_SOURCE, &desc->flags)) {
    if (gpio_set_drive_single_ended(gc, offset, PIN_CONFIG_DRIVE_OPEN_SOURCE) == 0)
      return gpiod_direction_output_raw_commit(desc, value);
    // The mirror image of open drain: 0 lets the line go, while 1 falls through and is driven
    // high.
    if (!value) {
      int ret = gpiod_direction_input(desc);
      if (!ret)
        set_bit(FLAG_IS_OUT, &desc->flags);
      return ret;
    }
  } else {
    (void)gpio_set_drive_single_ended(gc, offset, PIN_CONFIG_DRIVE_PUSH_PULL);
  }
  return gpiod_direction_output_raw_commit(desc, value);
}

// The value is the physical level. gpiod_direction_output differs by inverting it first on an
// active-low line, so a logical 1 there begins as a physical 0.
int gpiod_direction_output_raw(gpio_desc *desc, int value) {
  VALIDATE_DESC(desc);
  return gpiod_direction_output_value(desc, !!value, __func__);
}

int gpiod_direction_output(gpio_desc *desc, int value) {
  VALIDATE_DESC(desc);
  if (test_bit(FLAG_ACTIVE_LOW, &desc->flags))
    value = !value;
  return gpiod_direction_output_value(desc, !!value, __func__);
}

int gpiod_set_debounce(gpio_desc *desc, unsigned debounce) {
  VALIDATE_DESC(desc);
  gpio_chip *chip = desc->gdev->chip;
  if (!chip->set || !chip->set_config)
    return -ENOTSUPP;
  return chip->set_config(chip, gpio_chip_hwgpio(desc), pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, debounce));
}

int gpiod_is_active_low(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  return test_bit(FLAG_ACTIVE_LOW, &desc->flags);
}

int gpiod_cansleep(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  return desc->gdev->chip->can_sleep;
}

// ---- Values ------------------------------------------------------------------

int gpiod_get_raw_value_commit(const gpio_desc *desc) {
  gpio_chip *chip = desc->gdev->chip;
  if (!chip->get)
    return -EIO;
  int value = chip->get(chip, gpio_chip_hwgpio(desc));
  // Chips may return any nonzero number for high, such as a masked register bit: 0x20 becomes 1.
  // Negative values are errors and pass through.
  return value < 0 ? value : !!value;
}

int gpiod_get_raw_value(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  // A chip that may sleep has to be read through the _cansleep variant; this one may be called in
  // atomic context. The warning does not stop the read.
  WARN_ON_AT(GPIOLIB_FILE, __LINE__, desc->gdev->chip->can_sleep);
  return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  WARN_ON_AT(GPIOLIB_FILE, __LINE__, desc->gdev->chip->can_sleep);
  int value = gpiod_get_raw_value_commit(desc);
  // Errors leave before the inversion, since !value would turn a negative code into a plausible 0.
  if (value < 0)
    return value;
  return test_bit(FLAG_ACTIVE_LOW, &desc->flags) ? !value : value;
}

int gpiod_get_raw_value_cansleep(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value_cansleep(const gpio_desc *desc) {
  VALIDATE_DESC(desc);
  int value = gpiod_get_raw_value_commit(desc);
  if (value < 0)
    return value;
  return test_bit(FLAG_ACTIVE_LOW, &desc->flags) ? !value : value;
}

// Open drain: 1 releases the line (input), 0 drives it low.
static void gpio_set_open_drain_value_commit(gpio_desc *desc, bool value) {
  gpio_chip *chip = desc->gdev->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  int err;
  // Releasing leaves FLAG_IS_OUT as it is, because the line still counts as an output that happens
  // to be at 1. The chip operations are called directly, as gpiod_direction_input would clear the
  // flag.
  if (value) {
    err = chip->direction_input(chip, offset);
  } else {
    err = chip->direction_output(chip, offset, 0);
    if (!err)
      set_bit(FLAG_IS_OUT, &desc->flags);
  }
  if (err < 0)
    gpiod_err(desc, "%s: Error in set_value for open drain err %d\n", __func__, err);
}

// Open source: 1 drives the line high, 0 releases it (input).
static void gpio_set_open_source_value_commit(gpio_desc *desc, bool value) {
  gpio_chip *chip = desc->gdev->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  int err;
  if (value) {
    err = chip->direction_output(chip, offset, 1);
    if (!err)
      set_bit(FLAG_IS_OUT, &desc->flags);
  } else {
    err = chip->direction_input(chip, offset);
  }
  if (err < 0)
    gpiod_err(desc, "%s: Error in set_value for open source err %d\n", __func__, err);
}

__always_inline static void set_raw_value(gpio_desc *desc, bool value) {
  gpio_chip *chip = desc->gdev->chip;
  // One test covers both emulated modes, which keeps the common push-pull write short. These lines
  // are written by changing direction even if the chip was configured for the mode in hardware.
  if (unlikely(desc->flags & ((1ul << FLAG_OPEN_DRAIN) | (1ul << FLAG_OPEN_SOURCE)))) {
    if (test_bit(FLAG_OPEN_DRAIN, &desc->flags))
      gpio_set_open_drain_value_commit(desc, value);
    else
      gpio_set_open_source_value_commit(desc, value);
    return;
  }
  chip->set(chip, gpio_chip_hwgpio(desc), value);
}

void gpiod_set_raw_value_commit(gpio_desc *desc, bool value) { set_raw_value(desc, value); }

void gpiod_set_raw_value(gpio_desc *desc, int value) {
  VALIDATE_DESC_VOID(desc);
  WARN_ON_AT(GPIOLIB_FILE, __LINE__, desc->gdev->chip->can_sleep);
  set_raw_value(desc, value != 0);
}

void gpiod_set_value(gpio_desc *desc, int value) {
  VALIDATE_DESC_VOID(desc);
  WARN_ON_AT(GPIOLIB_FILE, __LINE__, desc->gdev->chip->can_sleep);
  // The inversion is done here, once, and the raw function below takes a physical level. Calling
  // gpiod_set_value from code that has already inverted would undo it.
  if (test_bit(FLAG_ACTIVE_LOW, &desc->flags))
    value = !value;
  gpiod_set_raw_value_commit(desc, value != 0);
}

void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value) {
  VALIDATE_DESC_VOID(desc);
  gpiod_set_raw_value_commit(desc, value != 0);
}

void gpiod_set_value_cansleep(gpio_desc *desc, int value) {
  VALIDATE_DESC_VOID(desc);
  if (test_bit(FLAG_ACTIVE_LOW, &desc->flags))
    value = !value;
  gpiod_set_raw_value_commit(desc, value != 0);
}

// Chips have at most 65535 lines; the bitmaps of one run live on the stack
// for chips up to this size and in one allocation above it.
static constexpr unsigned kFastBitmapLines = 64;

// Splits the array into runs of neighbouring entries on the same chip and writes each run with one
// call if the chip can. For chips A, A, B, A there are three runs, so grouping lines by chip makes
// for fewer writes. Entries are not validated: each must be a real descriptor whose chip is
// present.
void gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                   int *value_array) {
  unsigned i = 0;
  while (i < array_size) {
    gpio_chip *chip = desc_array[i]->gdev->chip;
    unsigned long fast[2 * BITS_TO_LONGS(kFastBitmapLines)];
    unsigned long *mask = fast;
    if (chip->ngpio > kFastBitmapLines) {
      // Atomic callers must not sleep, hence the choice of allocation flags. One block holds both
      // bitmaps, mask first and bits right after it.
      mask = static_cast<unsigned long *>(
          kcalloc(2 * BITS_TO_LONGS(chip->ngpio), sizeof(unsigned long), can_sleep ? GFP_KERNEL : GFP_ATOMIC));
      if (!mask)
        return;
    }
    unsigned long *bits = mask + BITS_TO_LONGS(chip->ngpio);
    int count = 0;
    if (!can_sleep)
      WARN_ON_AT(GPIOLIB_FILE, __LINE__, chip->can_sleep);
    bitmap_zero(mask, chip->ngpio);
    bitmap_zero(bits, chip->ngpio);
    do {
      gpio_desc *desc = desc_array[i];
      unsigned hwgpio = gpio_chip_hwgpio(desc);
      int value = value_array[i];
      if (!raw && test_bit(FLAG_ACTIVE_LOW, &desc->flags))
        value = !value;
      // Emulated lines are written at once by changing direction and stay out of the bitmaps, so
      // they change before the push-pull lines of their run.
      if (test_bit(FLAG_OPEN_DRAIN, &desc->flags)) {
        gpio_set_open_drain_value_commit(desc, value);
      } else if (test_bit(FLAG_OPEN_SOURCE, &desc->flags)) {
        gpio_set_open_source_value_commit(desc, value);
      } else {
        __set_bit(hwgpio, mask);
        if (value)
          __set_bit(hwgpio, bits);
        else
          __clear_bit(hwgpio, bits);
        count++;
      }
      i++;
    } while (i < array_size && desc_array[i]->gdev->chip == chip);
    // Stays 0 when the run had nothing but emulated lines, and then there is nothing left to
    // write.
    if (count != 0) {
      if (chip->set_multiple) {
        chip->set_multiple(chip, mask, bits);
      } else {
        // Without set_multiple the lines are set one after another in order of offset, so they do
        // not change together.
        for (unsigned b = 0; b < chip->ngpio; b++)
          if (test_bit(b, mask))
            chip->set(chip, b, test_bit(b, bits));
      }
    }
    if (mask != fast)
      kfree(mask);
  }
}

void gpiod_set_raw_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array) {
  if (!desc_array)
    return;
  gpiod_set_array_value_complex(true, false, array_size, desc_array, value_array);
}
void gpiod_set_array_value(unsigned int array_size, gpio_desc **desc_array, int *value_array) {
  if (!desc_array)
    return;
  gpiod_set_array_value_complex(false, false, array_size, desc_array, value_array);
}
void gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array) {
  if (!desc_array)
    return;
  gpiod_set_array_value_complex(true, true, array_size, desc_array, value_array);
}
void gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, int *value_array) {
  if (!desc_array)
    return;
  gpiod_set_array_value_complex(false, true, array_size, desc_array, value_array);
}

int gpiod_to_irq(const gpio_desc *desc) {
  if (!desc || IS_ERR(desc) || !desc->gdev || !desc->gdev->chip)
    return -EINVAL;
  gpio_chip *chip = desc->gdev->chip;
  if (chip->to_irq) {
    int retirq = chip->to_irq(chip, gpio_chip_hwgpio(desc));
    // A chip answering 0 has no interrupt for the line and falls through to -ENXIO, so callers can
    // take any negative result as "none" and never see 0.
    if (retirq)
      return retirq;
  }
  return -ENXIO;
}

// ---- Numbers -----------------------------------------------------------------

int gpio_request(unsigned gpio, const char *label) {
  gpio_desc *desc = gpio_to_desc(gpio);
  // A valid number's chip may still come.
  if (!desc && gpio_is_valid(static_cast<int>(gpio)))
    return -EPROBE_DEFER;
  return gpiod_request(desc, label);
}

// Requests a line and configures it from flags in one go. Whatever fails after the request,
// gpiod_free undoes the export and the drive flags too, so an error leaves the line unrequested.
int gpio_request_one(unsigned gpio, unsigned long flags, const char *label) {
  gpio_desc *desc = gpio_to_desc(gpio);
  if (!desc && gpio_is_valid(static_cast<int>(gpio)))
    return -EPROBE_DEFER;
  int err = gpiod_request(desc, label);
  if (err)
    return err;
  // desc can be null here, as gpiod_request reports 0 for an absent line. The flags have to be set
  // before the direction, because an open-drain or open-source output is switched differently.
  if (desc) {
    if (flags & GPIO_REQ_OPEN_DRAIN)
      set_bit(FLAG_OPEN_DRAIN, &desc->flags);
    if (flags & GPIO_REQ_OPEN_SOURCE)
      set_bit(FLAG_OPEN_SOURCE, &desc->flags);
    if (flags & GPIO_REQ_ACTIVE_LOW)
      set_bit(FLAG_ACTIVE_LOW, &desc->flags);
  }
  if (flags & GPIO_REQ_DIR_IN)
    err = gpiod_direction_input(desc);
  else
    err = gpiod_direction_output_raw(desc, (flags & GPIO_REQ_INIT_HIGH) ? 1 : 0);
  if (err)
    goto free_gpio;
  if (flags & GPIO_REQ_EXPORT) {
    err = gpiod_export(desc, flags & GPIO_REQ_EXPORT_CHANGEABLE);
    if (err)
      goto free_gpio;
  }
  return 0;

free_gpio:
  gpiod_free(desc);
  return err;
}

void gpio_free(unsigned gpio) { gpiod_free(gpio_to_desc(gpio)); }

int gpio_request_array(const struct gpio *array, size_t num) {
  for (size_t i = 0; i < num; i++) {
    int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
    if (err) {
      // The failing entry has already cleaned up after itself, so just the earlier ones are freed,
      // last first: a failure at index 2 frees 1 and then 0.
      while (i--)
        gpio_free(array[i].gpio);
      return err;
    }
  }
  return 0;
}

void gpio_free_array(const struct gpio *array, size_t num) {
  for (size_t i = 0; i < num; i++)
    gpio_free(array[i].gpio);
}

// ---- Start-up ----------------------------------------------------------------

u32 gpiolib_devt() { return gpio_devt; }

// The bus and the device numbers have to exist before a chip's device can be set up, so chips
// registered earlier get theirs in the loop at the end. One chip failing there is logged and does
// not hold up the others.
int __init gpiolib_dev_init() {
  int ret = bus_register(&gpio_bus_type);
  if (ret < 0) {
    pr_err("gpiolib: could not register GPIO bus type\n");
    return ret;
  }
  ret = alloc_chrdev_region(&gpio_devt, 0, 256, "gpiochip");
  if (ret < 0) {
    pr_err("gpiolib: failed to allocate char dev region\n");
    bus_unregister(&gpio_bus_type);
    return ret;
  }
  gpiolib_initialized = true;
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    ret = gpiochip_setup_dev(gdev);
    if (ret)
      pr_err("%s: Failed to initialize gpio device (%d)\n", dev_name(&gdev->dev), ret);
  }
  return 0;
}
core_initcall(gpiolib_dev_init);

}  // namespace zavik
