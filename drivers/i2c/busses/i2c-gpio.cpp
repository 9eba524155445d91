// An I2C bus on two GPIO lines: the bit-banging algorithm's line operations
// as GPIO reads and writes, registered under the platform device's id.
#include <zavik/i2c/algo-bit.h>
#include <zavik/i2c/i2c-gpio.h>

#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Keeps all that one bus needs in a single device-managed record and gives the bit algorithm a set
// of line callbacks. Probe claims both pins, copies the platform data, then picks for each line
// between callbacks that write a level and callbacks that switch direction. The callbacks receive
// the copied platform data as their data pointer and take the pin number from it. Remove finds the
// record again through the driver data and deletes the adapter; pins and memory are released with
// the device.
struct i2c_gpio_private_data {
  i2c_adapter adap;
  i2c_algo_bit_data bit_data;
  i2c_gpio_platform_data pdata;
};

// A released line is an input pulled up by the bus; a low one an output at 0.
void i2c_gpio_setsda_dir(void *data, int state) {
  auto *pdata = static_cast<i2c_gpio_platform_data *>(data);
  if (state)
    (void)gpio_direction_input(pdata->sda_pin);
  else
    (void)gpio_direction_output(pdata->sda_pin, 0);
}

// For an open-drain pin, where writing 1 already lets go of the line and the direction can stay
// output.
void i2c_gpio_setsda_val(void *data, int state) {
  gpio_set_value_cansleep(static_cast<i2c_gpio_platform_data *>(data)->sda_pin, state);
}

void i2c_gpio_setscl_dir(void *data, int state) {
  auto *pdata = static_cast<i2c_gpio_platform_data *>(data);
  if (state)
    (void)gpio_direction_input(pdata->scl_pin);
  else
    (void)gpio_direction_output(pdata->scl_pin, 0);
}

// Serves an open-drain clock and also an output-only one, which is then driven at both levels.
void i2c_gpio_setscl_val(void *data, int state) {
  gpio_set_value_cansleep(static_cast<i2c_gpio_platform_data *>(data)->scl_pin, state);
}

int i2c_gpio_getsda(void *data) {
  return gpio_get_value_cansleep(static_cast<i2c_gpio_platform_data *>(data)->sda_pin);
}

int i2c_gpio_getscl(void *data) {
  return gpio_get_value_cansleep(static_cast<i2c_gpio_platform_data *>(data)->scl_pin);
}

int i2c_gpio_probe(platform_device *pdev) {
  // A device with a firmware node is turned away before any pin is claimed; the pins come from
  // platform data alone.
  if (pdev->dev.fwnode)
    return -ENODEV;
  auto *given = static_cast<i2c_gpio_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!given)
    return -ENXIO;

  int ret = devm_gpio_request(&pdev->dev, given->sda_pin, "sda");
  // -EINVAL is taken to mean that the pin's controller is not there yet, so the probe is deferred
  // and tried again; other errors go out unchanged.
  if (ret)
    return ret == -EINVAL ? -EPROBE_DEFER : ret;
  ret = devm_gpio_request(&pdev->dev, given->scl_pin, "scl");
  if (ret)
    return ret == -EINVAL ? -EPROBE_DEFER : ret;

  auto *priv = static_cast<i2c_gpio_private_data *>(devm_kzalloc(&pdev->dev, sizeof(i2c_gpio_private_data), GFP_KERNEL));
  if (!priv)
    return -ENOMEM;
  i2c_adapter *adap = &priv->adap;
  i2c_algo_bit_data *bit_data = &priv->bit_data;
  i2c_gpio_platform_data *pdata = &priv->pdata;
  *pdata = *given;

  if (gpio_cansleep(pdata->sda_pin) || gpio_cansleep(pdata->scl_pin))
    dev_warn(&pdev->dev, "Slow GPIO pins might wreak havoc into I2C/SMBus bus timing");

  // Both lines must start released, as an output at 1 or as an input, so that the bus is idle
  // before the algorithm first uses it.
  if (pdata->sda_is_open_drain) {
    (void)gpio_direction_output(pdata->sda_pin, 1);
    bit_data->setsda = i2c_gpio_setsda_val;
  } else {
    (void)gpio_direction_input(pdata->sda_pin);
    bit_data->setsda = i2c_gpio_setsda_dir;
  }
  if (pdata->scl_is_open_drain || pdata->scl_is_output_only) {
    (void)gpio_direction_output(pdata->scl_pin, 1);
    bit_data->setscl = i2c_gpio_setscl_val;
  } else {
    (void)gpio_direction_input(pdata->scl_pin);
    bit_data->setscl = i2c_gpio_setscl_dir;
  }
  // Without getscl the algorithm cannot see a slave stretching the clock, and the default delay
  // below is ten times longer, 50 against 5.
  if (!pdata->scl_is_output_only)
    bit_data->getscl = i2c_gpio_getscl;
  bit_data->getsda = i2c_gpio_getsda;

  if (pdata->udelay)
    bit_data->udelay = pdata->udelay;
  else if (pdata->scl_is_output_only)
    bit_data->udelay = 50;  // about 10 kHz
  else
    bit_data->udelay = 5;  // about 100 kHz
  bit_data->timeout = pdata->timeout ? pdata->timeout : HZ / 10;  // 100 ms
  bit_data->data = pdata;

  snprintf(adap->name, sizeof(adap->name), "i2c-gpio%d", pdev->id);
  adap->algo_data = bit_data;
  adap->class_ = I2C_CLASS_HWMON | I2C_CLASS_SPD;
  adap->dev.parent = &pdev->dev;
  adap->nr = pdev->id;
  ret = i2c_bit_add_numbered_bus(adap);
  if (ret)
    return ret;

  platform_set_drvdata(pdev, priv);
  _dev_info(&pdev->dev, "using pins %u (SDA) and %u (SCL%s)\n", pdata->sda_pin, pdata->scl_pin,
            pdata->scl_is_output_only ? ", no clock stretching" : "");
  return 0;
}

int i2c_gpio_remove(platform_device *pdev) {
  auto *priv = static_cast<i2c_gpio_private_data *>(platform_get_drvdata(pdev));
  i2c_del_adapter(&priv->adap);
  return 0;
}

platform_driver i2c_gpio_driver = {
    .probe = i2c_gpio_probe,
    .remove = i2c_gpio_remove,
    .driver = {.name = "i2c-gpio"},
};

[[maybe_unused]] int __init i2c_gpio_init() {
  int ret = platform_driver_register(&i2c_gpio_driver);
  if (ret)
    pr_err("i2c-gpio: probe failed: %d\n", ret);
  return ret;
}
// This level runs after the postcore one at which the core registers its bus; an adapter added
// sooner would be refused with -EAGAIN.
subsys_initcall(i2c_gpio_init);

}  // namespace

}  // namespace zavik
