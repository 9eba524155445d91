// The NXP 74HC153 dual 4-to-1 multiplexer: eight input lines read through
// two select lines (S0, S1) and the two outputs (1Y, 2Y).
#include <zavik/gpio/driver.h>
#include <zavik/gpio/expanders.h>

#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Presents the multiplexer as an input-only GPIO chip built on four other GPIO lines. A read
// splits the offset into select levels and an output choice, sets both selects and samples the
// chosen output under one mutex, because all eight lines share the selects. Probe claims and
// configures the four pins before registering the chip, and removal undoes this in reverse order.
// The platform data is consulted on each read, so it must stay valid as long as the chip is
// registered.
constexpr u16 NXP_74HC153_NUM_GPIOS = 8;

struct nxp_74hc153_chip {
  device *parent;
  gpio_chip gpio_chip_;
  mutex lock;
};

nxp_74hc153_chip *to_nxp(gpio_chip *gc) { return container_of(gc, nxp_74hc153_chip, gpio_chip_); }

int nxp_74hc153_direction_input(gpio_chip *, unsigned) { return 0; }
// The lines cannot drive anything, so output is refused, while the set hook below silently ignores
// its value.
int nxp_74hc153_direction_output(gpio_chip *, unsigned, int) { return -EINVAL; }
void nxp_74hc153_set_value(gpio_chip *, unsigned, int) {}

// Line n: bit 0 drives S0, bit 1 drives S1, bit 2 picks 2Y over 1Y.
int nxp_74hc153_get_value(gpio_chip *gc, unsigned offset) {
  nxp_74hc153_chip *nxp = to_nxp(gc);
  auto *pdata = static_cast<nxp_74hc153_platform_data *>(dev_get_platdata(nxp->parent));
  // Offset 6 is binary 110: S0 goes to 0, S1 to 1, and bit 2 selects 2Y.
  const unsigned s0 = offset & 1, s1 = (offset >> 1) & 1;
  const unsigned pin = offset & 4 ? pdata->gpio_pin_2y : pdata->gpio_pin_1y;
  // Held from the first select write to the sample; otherwise a concurrent read could move the
  // selects and this call would return another line's level.
  mutex_lock(&nxp->lock);
  gpio_set_value(pdata->gpio_pin_s0, static_cast<int>(s0));
  gpio_set_value(pdata->gpio_pin_s1, static_cast<int>(s1));
  const int ret = gpio_get_value(pin);
  mutex_unlock(&nxp->lock);
  return ret;
}

int nxp_74hc153_probe(platform_device *pdev) {
  auto *pdata = static_cast<nxp_74hc153_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata)
    return -EINVAL;
  auto *nxp = static_cast<nxp_74hc153_chip *>(kzalloc(sizeof(nxp_74hc153_chip), GFP_KERNEL));
  if (!nxp) {
    dev_err(&pdev->dev, "no memory for private data\n");
    return -ENOMEM;
  }

  // The order matters: the direction loop treats the first two entries as outputs and the rest as
  // inputs.
  const unsigned pins[4] = {pdata->gpio_pin_s0, pdata->gpio_pin_s1, pdata->gpio_pin_1y, pdata->gpio_pin_2y};
  int claimed = 0;
  int err = 0;
  // claimed counts successful requests and is the unwind state. If the third request fails it
  // stays 2, and only pins[1] and pins[0] are freed.
  for (; claimed < 4; claimed++) {
    err = gpio_request(pins[claimed], dev_name(&pdev->dev));
    if (err) {
      dev_err(&pdev->dev, "unable to claim gpio %u, err=%d\n", pins[claimed], err);
      goto err_free;
    }
  }
  for (int i = 0; i < 4; i++) {
    // The selects start low, which addresses the first input of each half.
    err = i < 2 ? gpio_direction_output(pins[i], 0) : gpio_direction_input(pins[i]);
    if (err) {
      dev_err(&pdev->dev, "unable to set direction of gpio %u, err=%d\n", pins[i], err);
      goto err_free;
    }
  }

  nxp->parent = &pdev->dev;
  mutex_init(&nxp->lock);
  nxp->gpio_chip_.label = dev_name(&pdev->dev);
  nxp->gpio_chip_.direction_input = nxp_74hc153_direction_input;
  nxp->gpio_chip_.direction_output = nxp_74hc153_direction_output;
  nxp->gpio_chip_.get = nxp_74hc153_get_value;
  nxp->gpio_chip_.set = nxp_74hc153_set_value;
  // Reading takes a mutex, so callers must be able to sleep.
  nxp->gpio_chip_.can_sleep = true;
  nxp->gpio_chip_.base = static_cast<int>(pdata->gpio_base);
  nxp->gpio_chip_.ngpio = NXP_74HC153_NUM_GPIOS;
  nxp->gpio_chip_.parent = &pdev->dev;
  nxp->gpio_chip_.owner = nullptr;

  err = gpiochip_add_data(&nxp->gpio_chip_, nullptr);
  if (err) {
    dev_err(&pdev->dev, "unable to add gpio chip, err=%d\n", err);
    goto err_free;
  }
  platform_set_drvdata(pdev, nxp);
  return 0;

err_free:
  // Frees in reverse order of claiming. After a failure past the request loop claimed is 4, so all
  // four pins are released.
  while (claimed-- > 0)
    gpio_free(pins[claimed]);
  kfree(nxp);
  return err;
}

int nxp_74hc153_remove(platform_device *pdev) {
  auto *nxp = static_cast<nxp_74hc153_chip *>(platform_get_drvdata(pdev));
  auto *pdata = static_cast<nxp_74hc153_platform_data *>(dev_get_platdata(&pdev->dev));
  if (nxp) {
    // Unregistering comes first so that no read can reach pins that are already freed or the
    // structure released below.
    gpiochip_remove(&nxp->gpio_chip_);
    gpio_free(pdata->gpio_pin_2y);
    gpio_free(pdata->gpio_pin_1y);
    gpio_free(pdata->gpio_pin_s1);
    gpio_free(pdata->gpio_pin_s0);
    kfree(nxp);
    platform_set_drvdata(pdev, nullptr);
  }
  return 0;
}

}  // namespace

platform_driver nxp_74hc153_driver = {
    .probe = nxp_74hc153_probe,
    .remove = nxp_74hc153_remove,
    .driver = {.name = "nxp-74hc153"},
};

namespace {

[[maybe_unused]] int __init nxp_74hc153_init() { return platform_driver_register(&nxp_74hc153_driver); }
subsys_initcall(nxp_74hc153_init);

}  // namespace

}  // namespace zavik
