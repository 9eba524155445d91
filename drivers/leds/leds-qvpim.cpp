// "leds-qvpim": the LEDs of the qvpim boards, which sit behind the GPIO
// latch they share with the NAND data lines; each LED is one bit of the
// latch word, changed through the board's latch hook.
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/slab.h>

#include "leds.h"

namespace zavik {

namespace {

struct qvpim_led {
  led_classdev cdev;
  u32 mask;
  u8 active_low;
  void (*latch_change)(u32 clear, u32 set);
};

struct qvpim_leds {
  unsigned num_leds;
  qvpim_led leds[];
};

void qvpim_led_brightness_set(led_classdev *led, unsigned value) {
  qvpim_led *l = container_of(led, qvpim_led, cdev);
  // An active-low LED is lit by a cleared bit.
  if (l->active_low == (value ? 1 : 0))
    l->latch_change(l->mask, 0);
  else
    l->latch_change(0, l->mask);
}

int qvpim_led_probe(platform_device *pdev) {
  auto *pdata = static_cast<qvpim_latch_leds_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata)
    return -EINVAL;
  auto *priv = static_cast<qvpim_leds *>(
      kzalloc(sizeof(qvpim_leds) + sizeof(qvpim_led) * pdata->num_leds, GFP_KERNEL));
  if (!priv)
    return -ENOMEM;

  for (unsigned i = 0; i < pdata->num_leds; i++) {
    const qvpim_latch_led &tmpl = pdata->leds[i];
    qvpim_led *l = &priv->leds[i];
    l->cdev.name = tmpl.name;
    l->cdev.default_trigger = tmpl.default_trigger;
    l->cdev.brightness = LED_OFF;
    l->cdev.brightness_set = qvpim_led_brightness_set;
    l->mask = tmpl.mask;
    l->active_low = tmpl.active_low ? 1 : 0;
    l->latch_change = pdata->latch_change;
    int ret = of_led_classdev_register(&pdev->dev, nullptr, &l->cdev);
    if (ret) {
      while (i--)
        led_classdev_unregister(&priv->leds[i].cdev);
      kfree(priv);
      return ret;
    }
    priv->num_leds++;
  }
  platform_set_drvdata(pdev, priv);
  return 0;
}

int qvpim_led_remove(platform_device *pdev) {
  auto *priv = static_cast<qvpim_leds *>(platform_get_drvdata(pdev));
  for (unsigned i = 0; i < priv->num_leds; i++)
    led_classdev_unregister(&priv->leds[i].cdev);
  kfree(priv);
  return 0;
}

platform_driver qvpim_led_driver = {
    .probe = qvpim_led_probe,
    .remove = qvpim_led_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "leds-qvpim"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init qvpim_led_init() { return platform_driver_register(&qvpim_led_driver); }
device_initcall(qvpim_led_init);

}  // namespace

}  // namespace zavik
