// Board data of an MDIO bus on GPIO lines ("mdio-gpio").
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mii_bus;

struct mdio_gpio_platform_data {
  unsigned mdc;
  unsigned mdio;
  unsigned mdo;  // separate output-only data line, 0 = none
  bool mdc_active_low;
  bool mdio_active_low;
  bool mdo_active_low;
  u32 phy_mask;
  u32 phy_ignore_ta_mask;
  int irqs[32];  // 0 = poll
  int (*reset)(mii_bus *bus);
};

}  // namespace zavik
