// The latch chip: re-exports a set of SoC GPIO lines under one lock, so
// that the users sharing them (behind a latch) never interleave.
#include <zavik/gpio/driver.h>
#include <zavik/gpio/expanders.h>

#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/platform_device.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Forwards each GPIO operation on this chip to an already existing line. A callback recovers the
// chip from its embedded gpio_chip, takes the mutex, looks up the global number stored for the
// offset and performs one operation on that line's descriptor. Values travel through the raw
// accessors, so an active-low setting of the underlying line is not applied. Probe claims the
// lines and fills the number table before it registers the chip, because callbacks can arrive as
// soon as registration succeeds.
struct gpio_latch_chip {
  gpio_chip gc;
  mutex latch_mutex;
  int *gpios;
};

gpio_latch_chip *to_latch(gpio_chip *gc) { return container_of(gc, gpio_latch_chip, gc); }

gpio_desc *line_desc(gpio_latch_chip *chip, unsigned offset) {
  return gpio_to_desc(static_cast<unsigned>(chip->gpios[offset]));
}

int gpio_latch_get(gpio_chip *gc, unsigned offset) {
  gpio_latch_chip *chip = to_latch(gc);
  mutex_lock(&chip->latch_mutex);
  const int ret = gpiod_get_raw_value(line_desc(chip, offset));
  mutex_unlock(&chip->latch_mutex);
  return ret;
}

void gpio_latch_set(gpio_chip *gc, unsigned offset, int value) {
  gpio_latch_chip *chip = to_latch(gc);
  mutex_lock(&chip->latch_mutex);
  gpiod_set_raw_value(line_desc(chip, offset), value);
  mutex_unlock(&chip->latch_mutex);
}

int gpio_latch_direction_input(gpio_chip *gc, unsigned offset) {
  gpio_latch_chip *chip = to_latch(gc);
  mutex_lock(&chip->latch_mutex);
  const int ret = gpiod_direction_input(line_desc(chip, offset));
  mutex_unlock(&chip->latch_mutex);
  return ret;
}

int gpio_latch_direction_output(gpio_chip *gc, unsigned offset, int value) {
  gpio_latch_chip *chip = to_latch(gc);
  mutex_lock(&chip->latch_mutex);
  const int ret = gpiod_direction_output_raw(line_desc(chip, offset), value);
  mutex_unlock(&chip->latch_mutex);
  return ret;
}

int gpio_latch_probe(platform_device *pdev) {
  auto *pdata = static_cast<gpio_latch_platform_data *>(dev_get_platdata(&pdev->dev));
  // The index must name an entry of the array: with num_gpios 8, values 0 to 7 pass. An absent or
  // empty line list is refused too.
  if (!pdata || !pdata->num_gpios || pdata->le_gpio_index < 0 ||
      static_cast<unsigned>(pdata->le_gpio_index) >= pdata->num_gpios || !pdata->gpios)
    return -EINVAL;

  for (unsigned i = 0; i < pdata->num_gpios; i++) {
    // A managed request: if a later step of probe fails, the lines claimed so far are released by
    // the device core, so the error paths just return.
    int ret = devm_gpio_request(&pdev->dev, static_cast<unsigned>(pdata->gpios[i]), "gpio-latch");
    if (ret)
      return ret;
  }

  auto *chip = static_cast<gpio_latch_chip *>(devm_kzalloc(&pdev->dev, sizeof(gpio_latch_chip), GFP_KERNEL));
  if (!chip)
    return -ENOMEM;
  mutex_init(&chip->latch_mutex);
  const size_t size = pdata->num_gpios * sizeof(int);
  chip->gpios = static_cast<int *>(devm_kmalloc(&pdev->dev, size, GFP_KERNEL));
  if (!chip->gpios)
    return -ENOMEM;
  // The chip keeps its own copy, so the callbacks do not depend on the platform data's array after
  // probe.
  memcpy(chip->gpios, pdata->gpios, size);

  chip->gc.label = "gpio-latch";
  chip->gc.base = pdata->base;
  chip->gc.ngpio = static_cast<u16>(pdata->num_gpios);
  chip->gc.get = gpio_latch_get;
  chip->gc.set = gpio_latch_set;
  chip->gc.direction_input = gpio_latch_direction_input;
  chip->gc.direction_output = gpio_latch_direction_output;
  // The callbacks take a mutex, so consumers may use these lines only from contexts that can
  // sleep.
  chip->gc.can_sleep = true;
  platform_set_drvdata(pdev, chip);
  return gpiochip_add_data(&chip->gc, nullptr);
}

int gpio_latch_remove(platform_device *pdev) {
  auto *chip = static_cast<gpio_latch_chip *>(platform_get_drvdata(pdev));
  // Only the registration is undone by hand; the claimed lines and both allocations are managed
  // and outlive this call.
  gpiochip_remove(&chip->gc);
  return 0;
}

}  // namespace

platform_driver gpio_latch_driver = {
    .probe = gpio_latch_probe,
    .remove = gpio_latch_remove,
    .driver = {.name = "gpio-latch"},
};

namespace {

[[maybe_unused]] int __init gpio_latch_init() { return platform_driver_register(&gpio_latch_driver); }
postcore_initcall(gpio_latch_init);

}  // namespace

}  // namespace zavik
