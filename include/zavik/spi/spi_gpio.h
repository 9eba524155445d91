// Board data of an SPI controller made of GPIO lines ("spi_gpio").
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 SPI_GPIO_NO_MISO = ~0u;
inline constexpr u32 SPI_GPIO_NO_MOSI = ~0u;
inline constexpr unsigned long SPI_GPIO_NO_CHIPSELECT = ~0ul;  // controller_data of a device without a line

struct spi_gpio_platform_data {
  u32 sck;
  u32 mosi;  // SPI_GPIO_NO_MOSI: none
  u32 miso;  // SPI_GPIO_NO_MISO: none
  u16 num_chipselect;
};

struct platform_driver;
extern platform_driver spi_gpio_driver;

}  // namespace zavik
