// "mdio-gpio": an MDIO bus bit-banged on GPIO lines that board data names
// (clock, data and an optional output-only data line).
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mdio-bitbang.h>
#include <zavik/mdio-gpio.h>
#include <zavik/phy.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct mdio_gpio_info {
  mdiobb_ctrl ctrl;
  gpio_desc *mdc, *mdio, *mdo;
};

mdio_gpio_info *to_info(mdiobb_ctrl *ctrl) { return container_of(ctrl, mdio_gpio_info, ctrl); }

void mdio_dir(mdiobb_ctrl *ctrl, int dir) {
  mdio_gpio_info *bitbang = to_info(ctrl);
  if (bitbang->mdo) {
    // The separate output line doubles as the data line's pull-up: the data
    // line itself never drives.
    gpiod_set_value(bitbang->mdo, 1);
    return;
  }
  if (dir)
    (void)gpiod_direction_output(bitbang->mdio, 1);
  else
    (void)gpiod_direction_input(bitbang->mdio);
}

int mdio_get(mdiobb_ctrl *ctrl) { return gpiod_get_value(to_info(ctrl)->mdio); }

void mdio_set(mdiobb_ctrl *ctrl, int what) {
  mdio_gpio_info *bitbang = to_info(ctrl);
  gpiod_set_value(bitbang->mdo ? bitbang->mdo : bitbang->mdio, what);
}

void mdc_set(mdiobb_ctrl *ctrl, int what) { gpiod_set_value(to_info(ctrl)->mdc, what); }

const mdiobb_ops mdio_gpio_ops = {
    .owner = nullptr,
    .set_mdc = mdc_set,
    .set_mdio_dir = mdio_dir,
    .set_mdio_data = mdio_set,
    .get_mdio_data = mdio_get,
};

int mdio_gpio_probe(platform_device *pdev) {
  device *dev = &pdev->dev;
  // Buses here are described by board data only.
  if (dev->fwnode) {
    dev_warn(dev, "failed to get alias id\n");
    return -ENODEV;
  }
  auto *pdata = static_cast<mdio_gpio_platform_data *>(dev_get_platdata(dev));
  if (!pdata)
    return -ENODEV;
  int bus_id = pdev->id;

  auto *bitbang = static_cast<mdio_gpio_info *>(devm_kzalloc(dev, sizeof(mdio_gpio_info), GFP_KERNEL));
  if (!bitbang)
    return -ENODEV;
  bitbang->ctrl.ops = &mdio_gpio_ops;
  bitbang->ctrl.reset = pdata->reset;

  unsigned long mdc_flags = pdata->mdc_active_low ? (GPIOF_OUT_INIT_HIGH | GPIO_REQ_ACTIVE_LOW) : GPIOF_OUT_INIT_LOW;
  unsigned long mdio_flags = GPIOF_IN | (pdata->mdio_active_low ? GPIO_REQ_ACTIVE_LOW : 0);
  unsigned long mdo_flags = pdata->mdo_active_low ? (GPIOF_OUT_INIT_LOW | GPIO_REQ_ACTIVE_LOW) : GPIOF_OUT_INIT_HIGH;

  mii_bus *new_bus = alloc_mdio_bitbang(&bitbang->ctrl);
  if (!new_bus)
    return -ENODEV;
  new_bus->name = "GPIO Bitbanged MDIO";
  new_bus->phy_mask = pdata->phy_mask;
  new_bus->phy_ignore_ta_mask = pdata->phy_ignore_ta_mask;
  for (int i = 0; i < PHY_MAX_ADDR; i++)
    new_bus->irq[i] = pdata->irqs[i] ? pdata->irqs[i] : PHY_POLL;
  new_bus->parent = dev;

  if (new_bus->phy_mask == ~0u)
    goto out_free_bus;

  if (bus_id != -1)
    snprintf(new_bus->id, MII_BUS_ID_SIZE, "gpio-%x", static_cast<unsigned>(bus_id));
  else
    (void)strscpy(new_bus->id, "gpio", MII_BUS_ID_SIZE);

  if (devm_gpio_request_one(dev, pdata->mdc, mdc_flags, "mdc"))
    goto out_free_bus;
  if (devm_gpio_request_one(dev, pdata->mdio, mdio_flags, "mdio"))
    goto out_free_bus;
  bitbang->mdc = gpio_to_desc(pdata->mdc);
  bitbang->mdio = gpio_to_desc(pdata->mdio);
  if (pdata->mdo) {
    if (devm_gpio_request_one(dev, pdata->mdo, mdo_flags, "mdo"))
      goto out_free_bus;
    bitbang->mdo = gpio_to_desc(pdata->mdo);
  }

  {
    platform_set_drvdata(pdev, new_bus);
    int ret = mdiobus_register(new_bus);
    if (ret) {
      free_mdio_bitbang(new_bus);
      return ret;
    }
  }
  return 0;

out_free_bus:
  free_mdio_bitbang(new_bus);
  return -ENODEV;
}

int mdio_gpio_remove(platform_device *pdev) {
  auto *bus = static_cast<mii_bus *>(platform_get_drvdata(pdev));
  mdiobus_unregister(bus);
  free_mdio_bitbang(bus);
  return 0;
}

platform_driver mdio_gpio_driver = {
    .probe = mdio_gpio_probe,
    .remove = mdio_gpio_remove,
    .driver = {.name = "mdio-gpio"},
};

[[maybe_unused]] int __init mdio_gpio_init() { return platform_driver_register(&mdio_gpio_driver); }

}  // namespace

#if defined(ZAVIK_TARGET)
__define_initcall_ordered(mdio_gpio_init, 6, "500");
#endif

}  // namespace zavik
