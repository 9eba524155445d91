// An SPI controller made of GPIO lines ("spi_gpio"): a clock, optional MOSI
// and MISO lines and one chip-select GPIO per device, bit-banged through
// the GPIO layer.
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/platform_device.h>
#include <zavik/slab.h>
#include <zavik/spi/spi_bitbang.h>
#include <zavik/spi/spi_gpio.h>

namespace zavik {

namespace {

struct spi_gpio {
  spi_bitbang bitbang;
  spi_gpio_platform_data pdata;
  platform_device *pdev;
  unsigned long cs_gpios[];  // per chip select; SPI_GPIO_NO_CHIPSELECT: none
};

spi_gpio *spi_to_spi_gpio(const spi_device *spi) {
  return static_cast<spi_gpio *>(spi_controller_get_devdata(spi->controller));
}

inline void setsck(const spi_device *spi, int is_on) {
  gpio_set_value_cansleep(spi_to_spi_gpio(spi)->pdata.sck, is_on);
}
inline void setmosi(const spi_device *spi, int is_on) {
  gpio_set_value_cansleep(spi_to_spi_gpio(spi)->pdata.mosi, is_on);
}
inline int getmiso(const spi_device *spi) {
  return !!gpio_get_value_cansleep(spi_to_spi_gpio(spi)->pdata.miso);
}

// One word, top bit first. MOSI is written only when the bit changes (the
// first bit always). no_tx/no_rx skip the missing line (reads give 0).
template <int cpol, bool cpha, bool no_tx, bool no_rx>
u32 txrx_word(spi_device *spi, unsigned, u32 word, u8 bits) {
  // oldbit starts as the opposite of the first bit, moved to bit 31, so the comparison in the loop
  // differs at once and MOSI is written whatever level it had. For word 0x80 with 8 bits the top
  // bit is set, oldbit is 0, and the first pass writes a 1.
  u32 oldbit = (!(word & (1u << (bits - 1)))) << 31;
  // Brings the top bit of the word to bit 31. The loop then shifts once per bit, pushing sent bits
  // out and taking received ones in at the bottom. For 8 bits, 24 and 8 shifts make 32, so without
  // MISO the result is 0.
  word <<= 32 - bits;
  for (; bits; bits--) {
    // With cpha the data line changes after the leading edge and is sampled after the trailing
    // one. Without it the data is set up first and sampled between the two edges. Both orders
    // leave the clock at cpol, ready for the next word.
    if (cpha)
      setsck(spi, !cpol);
    if (!no_tx && (word & (1u << 31)) != oldbit) {
      setmosi(spi, !!(word & (1u << 31)));
      oldbit = word & (1u << 31);
    }
    if (!cpha)
      setsck(spi, !cpol);
    if (cpha)
      setsck(spi, cpol);
    word <<= 1;
    if (!no_rx)
      word |= static_cast<u32>(getmiso(spi));
    if (!cpha)
      setsck(spi, cpol);
  }
  return word;
}

u32 spi_gpio_txrx_word_mode0(spi_device *s, unsigned n, u32 w, u8 b) {
  return txrx_word<0, false, false, false>(s, n, w, b);
}
u32 spi_gpio_txrx_word_mode1(spi_device *s, unsigned n, u32 w, u8 b) {
  return txrx_word<0, true, false, false>(s, n, w, b);
}
u32 spi_gpio_txrx_word_mode2(spi_device *s, unsigned n, u32 w, u8 b) {
  return txrx_word<1, false, false, false>(s, n, w, b);
}
u32 spi_gpio_txrx_word_mode3(spi_device *s, unsigned n, u32 w, u8 b) {
  return txrx_word<1, true, false, false>(s, n, w, b);
}

// Word routines for a controller missing a data line.
template <int cpol, bool cpha>
u32 spec_word(spi_device *s, unsigned n, u32 w, u8 b) {
  // Probe sets these flags from the missing lines and installs these routines when at least one is
  // missing, so without NO_TX it must be MISO that is absent.
  u16 flags = s->controller->flags;
  if (flags & SPI_MASTER_NO_TX)
    return (flags & SPI_MASTER_NO_RX) ? txrx_word<cpol, cpha, true, true>(s, n, w, b)
                                      : txrx_word<cpol, cpha, true, false>(s, n, w, b);
  return txrx_word<cpol, cpha, false, true>(s, n, w, b);
}
u32 spi_gpio_spec_txrx_word_mode0(spi_device *s, unsigned n, u32 w, u8 b) { return spec_word<0, false>(s, n, w, b); }
u32 spi_gpio_spec_txrx_word_mode1(spi_device *s, unsigned n, u32 w, u8 b) { return spec_word<0, true>(s, n, w, b); }
u32 spi_gpio_spec_txrx_word_mode2(spi_device *s, unsigned n, u32 w, u8 b) { return spec_word<1, false>(s, n, w, b); }
u32 spi_gpio_spec_txrx_word_mode3(spi_device *s, unsigned n, u32 w, u8 b) { return spec_word<1, true>(s, n, w, b); }

void spi_gpio_chipselect(spi_device *spi, int is_active) {
  spi_gpio *sg = spi_to_spi_gpio(spi);
  unsigned long cs = sg->cs_gpios[spi->chip_select];
  // The clock starts at its idle level.
  if (is_active)
    setsck(spi, spi->mode & SPI_CPOL);
  // An active-high select takes the value as it is, the others take it inverted: deselecting an
  // ordinary device writes 1. A device without a select line has still had its clock set to the
  // idle level above.
  if (cs != SPI_GPIO_NO_CHIPSELECT)
    gpio_set_value_cansleep(static_cast<unsigned>(cs), (spi->mode & SPI_CS_HIGH) ? is_active : !is_active);
}

int spi_gpio_setup(spi_device *spi) {
  spi_gpio *sg = spi_to_spi_gpio(spi);
  unsigned long cs = reinterpret_cast<unsigned long>(spi->controller_data);
  // No state means that the line has not been requested for this device yet; a repeated spi_setup
  // must not request it again.
  const bool first = !spi->controller_state;
  if (first && cs != SPI_GPIO_NO_CHIPSELECT) {
    int status = gpio_request(static_cast<unsigned>(cs), dev_name(&spi->dev));
    if (status)
      return status;
    status = gpio_direction_output(static_cast<unsigned>(cs), !(spi->mode & SPI_CS_HIGH));
    if (status) {
      gpio_free(static_cast<unsigned>(cs));
      return status;
    }
  }
  // The slot has to be filled first, because spi_bitbang_setup can deselect the device through
  // spi_gpio_chipselect, which reads it.
  sg->cs_gpios[spi->chip_select] = cs;
  int status = spi_bitbang_setup(spi);
  if (status && first) {
    // Undo the whole first set-up: the release must not free the line again.
    if (cs != SPI_GPIO_NO_CHIPSELECT)
      gpio_free(static_cast<unsigned>(cs));
    // The core drops the select even after a failed set-up, so the slot must not name the line
    // that was just freed.
    sg->cs_gpios[spi->chip_select] = SPI_GPIO_NO_CHIPSELECT;
    spi_bitbang_cleanup(spi);
  }
  return status;
}

// A device that was never set up (refused for its chip select) owns no
// slot: the slot may be another device's, or beyond the array.
void spi_gpio_cleanup(spi_device *spi) {
  if (!spi->controller_state)
    return;
  spi_gpio *sg = spi_to_spi_gpio(spi);
  unsigned long cs = sg->cs_gpios[spi->chip_select];
  if (cs != SPI_GPIO_NO_CHIPSELECT)
    gpio_free(static_cast<unsigned>(cs));
  spi_bitbang_cleanup(spi);
}

void spi_gpio_free(const spi_gpio_platform_data *pdata) {
  if (pdata->miso != SPI_GPIO_NO_MISO)
    gpio_free(pdata->miso);
  if (pdata->mosi != SPI_GPIO_NO_MOSI)
    gpio_free(pdata->mosi);
  gpio_free(pdata->sck);
}

// Requests MOSI, MISO and SCK; a failure gives back what was taken.
int spi_gpio_request(const spi_gpio_platform_data *pdata, const char *label, u16 *res_flags) {
  int value;
  if (pdata->mosi != SPI_GPIO_NO_MOSI) {
    value = gpio_request_one(pdata->mosi, GPIOF_OUT_INIT_LOW, label);
    if (value)
      return value;
  } else {
    *res_flags |= SPI_MASTER_NO_TX;
  }
  if (pdata->miso != SPI_GPIO_NO_MISO) {
    value = gpio_request_one(pdata->miso, GPIOF_IN, label);
    if (value)
      goto free_mosi;
  } else {
    *res_flags |= SPI_MASTER_NO_RX;
  }
  // SCK has no value for none, unlike the data lines. If its request fails, the labels below fall
  // through and free MISO, then MOSI.
  value = gpio_request_one(pdata->sck, GPIOF_OUT_INIT_LOW, label);
  if (value)
    goto free_miso;
  return 0;

free_miso:
  if (pdata->miso != SPI_GPIO_NO_MISO)
    gpio_free(pdata->miso);
free_mosi:
  if (pdata->mosi != SPI_GPIO_NO_MOSI)
    gpio_free(pdata->mosi);
  return value;
}

int spi_gpio_probe(platform_device *pdev) {
  auto *pdata = static_cast<spi_gpio_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata || !pdata->num_chipselect)
    return -ENODEV;

  u16 master_flags = 0;
  int status = spi_gpio_request(pdata, dev_name(&pdev->dev), &master_flags);
  if (status < 0)
    return status;

  // One block holds the spi_gpio and, behind it, one slot per chip select. It is part of the
  // controller's allocation and is freed with it.
  const size_t size = sizeof(spi_gpio) + sizeof(unsigned long) * pdata->num_chipselect;
  spi_controller *master = spi_alloc_master(&pdev->dev, static_cast<unsigned>(size));
  if (!master) {
    spi_gpio_free(pdata);
    return -ENOMEM;
  }
  auto *sg = static_cast<spi_gpio *>(spi_master_get_devdata(master));
  platform_set_drvdata(pdev, sg);
  sg->pdata = *pdata;
  sg->pdev = pdev;
  // The block comes zeroed, and a zero slot would name GPIO 0, so the slots are marked as having
  // no line.
  for (unsigned i = 0; i < pdata->num_chipselect; i++)
    sg->cs_gpios[i] = SPI_GPIO_NO_CHIPSELECT;

  master->bits_per_word_mask = 0xffffffffu;
  master->flags = master_flags;
  master->bus_num = static_cast<s16>(pdev->id);
  master->num_chipselect = pdata->num_chipselect;
  master->setup = spi_gpio_setup;
  master->cleanup = spi_gpio_cleanup;

  sg->bitbang.master = master;
  sg->bitbang.chipselect = spi_gpio_chipselect;
  // With both data lines present the plain routines are used and no flag is tested per word. The
  // index is the pair of mode bits by which spi_bitbang_setup looks the routine up.
  if (!(master_flags & (SPI_MASTER_NO_TX | SPI_MASTER_NO_RX))) {
    sg->bitbang.txrx_word[SPI_MODE_0] = spi_gpio_txrx_word_mode0;
    sg->bitbang.txrx_word[SPI_MODE_1] = spi_gpio_txrx_word_mode1;
    sg->bitbang.txrx_word[SPI_MODE_2] = spi_gpio_txrx_word_mode2;
    sg->bitbang.txrx_word[SPI_MODE_3] = spi_gpio_txrx_word_mode3;
  } else {
    sg->bitbang.txrx_word[SPI_MODE_0] = spi_gpio_spec_txrx_word_mode0;
    sg->bitbang.txrx_word[SPI_MODE_1] = spi_gpio_spec_txrx_word_mode1;
    sg->bitbang.txrx_word[SPI_MODE_2] = spi_gpio_spec_txrx_word_mode2;
    sg->bitbang.txrx_word[SPI_MODE_3] = spi_gpio_spec_txrx_word_mode3;
  }
  sg->bitbang.setup_transfer = spi_bitbang_setup_transfer;
  sg->bitbang.flags = SPI_CS_HIGH;

  status = spi_bitbang_start(&sg->bitbang);
  if (status) {
    spi_gpio_free(pdata);
    // spi_bitbang_start has already given back its own reference on failure; this drops the one
    // from the allocation.
    spi_master_put(master);
  }
  return status;
}

int spi_gpio_remove(platform_device *pdev) {
  auto *sg = static_cast<spi_gpio *>(platform_get_drvdata(pdev));
  // Unregistering comes first: it removes the devices, whose cleanup frees their select lines, and
  // shuts the queue before the data lines are given back. The put comes last because sg lives
  // inside the controller's memory.
  spi_bitbang_stop(&sg->bitbang);
  spi_gpio_free(&sg->pdata);
  spi_master_put(sg->bitbang.master);
  return 0;
}

}  // namespace

platform_driver spi_gpio_driver = {
    .probe = spi_gpio_probe,
    .remove = spi_gpio_remove,
    .driver = {.name = "spi_gpio"},
};

namespace {

[[maybe_unused]] int __init spi_gpio_driver_init() { return platform_driver_register(&spi_gpio_driver); }
device_initcall(spi_gpio_driver_init);

}  // namespace

}  // namespace zavik
