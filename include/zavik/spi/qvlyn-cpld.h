// The qvlyn boards' CPLD on SPI: its NAND data path and output register.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct qvlyn_cpld_platform_data {
  int gpio_base;  // first number of the CPLD's 9 output lines
};

// Reads count NAND data bytes; -ENODEV without a bound CPLD, else the
// result of spi_sync.
int qvlyn_cpld_read(u8 *rxbuf, unsigned count);
// Writes count NAND data bytes two bits per clock; as qvlyn_cpld_read.
int qvlyn_cpld_write(const u8 *txbuf, unsigned count);
// Changes the output register's masked bits to value.
int qvlyn_cpld_change_cfg(u32 mask, u32 value);

}  // namespace zavik
