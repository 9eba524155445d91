// Board data of the SoC's SPI controller ("ath79-spi").
#pragma once

#include <zavik/types.h>

namespace zavik {

struct ath79_spi_platform_data {
  unsigned bus_num;
  unsigned num_chipselect;
  int *cs_gpios;  // per chip select, the GPIO that drives it, or NULL
};

}  // namespace zavik
