// A layer for SPI controllers that move data one word at a time in
// software: the driver gives a chip-select routine and one word routine per
// mode, and the layer plugs them into the core's queue.
#pragma once

#include <zavik/mutex.h>
#include <zavik/spi/spi.h>

namespace zavik {

using spi_bitbang_txrx_word_t = u32 (*)(spi_device *spi, unsigned nsecs, u32 word, u8 bits);

struct spi_bitbang {
  mutex lock;
  u8 busy;
  u8 use_dma;
  u16 flags;  // extra mode bits, added to CPHA and CPOL when mode_bits is 0
  spi_controller *master;

  int (*setup_transfer)(spi_device *spi, spi_transfer *t);
  // is_on: 1 active, 0 inactive.
  void (*chipselect)(spi_device *spi, int is_on);
  // Bytes moved, or a negative error.
  int (*txrx_bufs)(spi_device *spi, spi_transfer *t);
  // Indexed by mode: CPOL * 2 + CPHA.
  spi_bitbang_txrx_word_t txrx_word[4];
};

inline constexpr int BITBANG_CS_ACTIVE = 1;
inline constexpr int BITBANG_CS_INACTIVE = 0;

[[nodiscard]] int spi_bitbang_setup(spi_device *spi);
void spi_bitbang_cleanup(spi_device *spi);
[[nodiscard]] int spi_bitbang_setup_transfer(spi_device *spi, spi_transfer *t);
[[nodiscard]] int spi_bitbang_start(spi_bitbang *spi);
void spi_bitbang_stop(spi_bitbang *spi);

}  // namespace zavik
