// The board's LEDs and polled buttons on GPIO lines: each board table is
// copied and handed to a platform device of its own.
#include <asm/mach-ath79/ath79.h>
#include <zavik/gpio_keys.h>
#include <zavik/init.h>
#include <zavik/leds.h>
#include <zavik/platform_device.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Failures are silent: the board setup goes on without the device.
__init void ath79_register_leds_gpio(int id, unsigned num_leds, gpio_led *leds) {
  auto *p = static_cast<gpio_led *>(kmemdup(leds, num_leds * sizeof(gpio_led), GFP_KERNEL));
  if (!p)
    return;
  platform_device *pdev = platform_device_alloc("leds-gpio", id);
  if (!pdev)
    goto err_free_leds;
  {
    gpio_led_platform_data pdata = {};
    pdata.num_leds = static_cast<int>(num_leds);
    pdata.leds = p;
    if (platform_device_add_data(pdev, &pdata, sizeof(pdata)) || platform_device_add(pdev))
      goto err_put_pdev;
  }
  return;

err_put_pdev:
  platform_device_put(pdev);
err_free_leds:
  kfree(p);
}

__init void ath79_register_gpio_keys_polled(int id, unsigned poll_interval, unsigned nbuttons,
                                            gpio_keys_button *buttons) {
  auto *p = static_cast<gpio_keys_button *>(kmemdup(buttons, nbuttons * sizeof(gpio_keys_button), GFP_KERNEL));
  if (!p)
    return;
  platform_device *pdev = platform_device_alloc("gpio-keys-polled", id);
  if (!pdev)
    goto err_free_buttons;
  {
    gpio_keys_platform_data pdata = {};
    pdata.buttons = p;
    pdata.nbuttons = static_cast<int>(nbuttons);
    pdata.poll_interval = poll_interval;
    if (platform_device_add_data(pdev, &pdata, sizeof(pdata)) || platform_device_add(pdev))
      goto err_put_pdev;
  }
  return;

err_put_pdev:
  platform_device_put(pdev);
err_free_buttons:
  kfree(p);
}

}  // namespace zavik
