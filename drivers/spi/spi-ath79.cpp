// The SoC's SPI controller in front of the boot flash ("ath79-spi"): messages
// are bit-banged through the I/O-control register, and flash reads copy
// straight from the memory-mapped window.
#include <zavik/clk.h>
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/spi/ath79.h>
#include <zavik/spi/spi_bitbang.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr u32 AR71XX_SPI_REG_FS = 0x00;    // function select
constexpr u32 AR71XX_SPI_REG_CTRL = 0x04;  // clock divider and flash-read settings
constexpr u32 AR71XX_SPI_REG_IOC = 0x08;   // I/O control
constexpr u32 AR71XX_SPI_REG_RDS = 0x0c;   // read data shift

constexpr u32 AR71XX_SPI_FS_GPIO = 1;  // software control of the lines
constexpr u32 AR71XX_SPI_IOC_DO = 1u << 0;
constexpr u32 AR71XX_SPI_IOC_CLK = 1u << 8;
constexpr u32 AR71XX_SPI_IOC_CS(unsigned n) { return 1u << (16 + n); }

struct ath79_spi {
  spi_bitbang bitbang;
  u32 ioc_base;  // I/O-control value kept between writes
  u32 reg_ctrl;  // control value of the boot loader, restored on disable
  void __iomem *base;
  clk *clk_;
  unsigned rrw_delay;  // ns one register write takes
};

ath79_spi *ath79_spidev_to_sp(spi_device *spi) {
  return static_cast<ath79_spi *>(spi_controller_get_devdata(spi->controller));
}

// Inline accessors: the word routine writes the register twice per bit.
inline void ath79_spi_wr(ath79_spi *sp, u32 reg, u32 val) {
  *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(sp->base) + reg) = val;
}
inline u32 ath79_spi_rr(ath79_spi *sp, u32 reg) {
  return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(sp->base) + reg);
}

void ath79_spi_chipselect(spi_device *spi, int is_active) {
  ath79_spi *sp = ath79_spidev_to_sp(spi);
  int cs_high = (spi->mode & SPI_CS_HIGH) ? is_active : !is_active;

  if (is_active) {
    // Start the clock at its idle level.
    if (spi->mode & SPI_CPOL)
      sp->ioc_base |= AR71XX_SPI_IOC_CLK;
    else
      sp->ioc_base &= ~AR71XX_SPI_IOC_CLK;
    ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  }

  if (gpio_is_valid(spi->cs_gpio)) {
    gpio_set_value_cansleep(static_cast<unsigned>(spi->cs_gpio), cs_high);
  } else {
    if (cs_high)
      sp->ioc_base |= AR71XX_SPI_IOC_CS(spi->chip_select);
    else
      sp->ioc_base &= ~AR71XX_SPI_IOC_CS(spi->chip_select);
    ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  }
}

void ath79_spi_enable(ath79_spi *sp) {
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, AR71XX_SPI_FS_GPIO);
  sp->reg_ctrl = ath79_spi_rr(sp, AR71XX_SPI_REG_CTRL);
  sp->ioc_base = ath79_spi_rr(sp, AR71XX_SPI_REG_IOC);
}

void ath79_spi_disable(ath79_spi *sp) {
  ath79_spi_wr(sp, AR71XX_SPI_REG_CTRL, sp->reg_ctrl);
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, 0);
}

int ath79_spi_setup_cs(spi_device *spi) {
  ath79_spi *sp = ath79_spidev_to_sp(spi);
  if (!gpio_is_valid(spi->cs_gpio)) {
    if (spi->mode & SPI_CS_HIGH)
      sp->ioc_base &= ~AR71XX_SPI_IOC_CS(spi->chip_select);
    else
      sp->ioc_base |= AR71XX_SPI_IOC_CS(spi->chip_select);
    ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
    return 0;
  }
  unsigned long flags = (spi->mode & SPI_CS_HIGH) ? GPIOF_OUT_INIT_LOW : GPIOF_OUT_INIT_HIGH;
  return gpio_request_one(static_cast<unsigned>(spi->cs_gpio), flags, dev_name(&spi->dev));
}

void ath79_spi_cleanup_cs(spi_device *spi) {
  if (gpio_is_valid(spi->cs_gpio))
    gpio_free(static_cast<unsigned>(spi->cs_gpio));
}

int ath79_spi_setup(spi_device *spi) {
  bool first = !spi->controller_state;
  if (first) {
    int status = ath79_spi_setup_cs(spi);
    if (status)
      return status;
  }
  int status = spi_bitbang_setup(spi);
  if (status && first) {
    // Undo the whole first set-up, so the release does not free the
    // select line a second time and the next set-up is a first one again.
    ath79_spi_cleanup_cs(spi);
    spi_bitbang_cleanup(spi);
  }
  return status;
}

// Per-device state exists only once a first set-up succeeded.
void ath79_spi_cleanup(spi_device *spi) {
  if (spi->controller_state)
    ath79_spi_cleanup_cs(spi);
  spi_bitbang_cleanup(spi);
}

u32 ath79_spi_txrx_mode0(spi_device *spi, unsigned nsecs, u32 word, u8 bits) {
  ath79_spi *sp = ath79_spidev_to_sp(spi);
  // The register address, the wait and the base value stay in registers
  // across the loop: the stores below are volatile.
  volatile u32 *ioc_reg = reinterpret_cast<volatile u32 *>(static_cast<u8 *>(sp->base) + AR71XX_SPI_REG_IOC);
  const unsigned wait = nsecs > sp->rrw_delay ? nsecs - sp->rrw_delay : 0;
  const u32 ioc = sp->ioc_base & ~AR71XX_SPI_IOC_DO;
  u32 out = sp->ioc_base;
  // The top bit of the word goes first.
  word <<= (32 - bits);
  for (; bits; bits--) {
    out = ioc | (word >> 31);
    *ioc_reg = out;
    if (wait)
      ndelay(wait);
    *ioc_reg = out | AR71XX_SPI_IOC_CLK;
    if (wait)
      ndelay(wait);
    word <<= 1;
  }
  *ioc_reg = out;
  return ath79_spi_rr(sp, AR71XX_SPI_REG_RDS);
}

bool ath79_spi_flash_read_supported(spi_device *spi) {
  return spi->chip_select == 0 && !gpio_is_valid(spi->cs_gpio);
}

int ath79_spi_read_flash_data(spi_device *spi, spi_flash_read_message *msg) {
  ath79_spi *sp = ath79_spidev_to_sp(spi);
  if (msg->addr_width > 3)
    return -EOPNOTSUPP;
  // The hardware serves the window while software control is off.
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, 0);
  memcpy(msg->buf, static_cast<const u8 *>(sp->base) + msg->from, msg->len);
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, AR71XX_SPI_FS_GPIO);
  ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  msg->retlen = msg->len;
  return 0;
}

int ath79_spi_probe(platform_device *pdev) {
  spi_controller *master = spi_alloc_master(&pdev->dev, sizeof(ath79_spi));
  if (!master) {
    dev_err(&pdev->dev, "failed to allocate spi master\n");
    return -ENOMEM;
  }
  auto *sp = static_cast<ath79_spi *>(spi_master_get_devdata(master));
  platform_set_drvdata(pdev, sp);

  auto *pdata = static_cast<ath79_spi_platform_data *>(dev_get_platdata(&pdev->dev));
  master->bits_per_word_mask = 0xffffffffu;
  master->setup = ath79_spi_setup;
  master->cleanup = ath79_spi_cleanup;
  master->spi_flash_read = ath79_spi_read_flash_data;
  master->flash_read_supported = ath79_spi_flash_read_supported;
  if (pdata) {
    master->bus_num = static_cast<s16>(pdata->bus_num);
    master->num_chipselect = static_cast<u16>(pdata->num_chipselect);
    master->cs_gpios = pdata->cs_gpios;
  }

  sp->bitbang.master = master;
  sp->bitbang.chipselect = ath79_spi_chipselect;
  sp->bitbang.txrx_word[SPI_MODE_0] = ath79_spi_txrx_mode0;
  sp->bitbang.setup_transfer = spi_bitbang_setup_transfer;
  sp->bitbang.flags = SPI_CS_HIGH;

  int ret;
  unsigned long rate;
  resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!r) {
    ret = -ENOENT;
    goto err_put_master;
  }
  sp->base = devm_ioremap(&pdev->dev, r->start, resource_size(r));
  if (!sp->base) {
    ret = -ENXIO;
    goto err_put_master;
  }
  sp->clk_ = devm_clk_get(&pdev->dev, "ahb");
  if (IS_ERR(sp->clk_)) {
    ret = PTR_ERR<int>(sp->clk_);
    goto err_put_master;
  }
  ret = clk_prepare(sp->clk_);
  if (ret)
    goto err_put_master;
  ret = clk_enable(sp->clk_);
  if (ret) {
    clk_unprepare(sp->clk_);
    goto err_put_master;
  }

  rate = DIV_ROUND_UP(clk_get_rate(sp->clk_), 1000000ul);
  if (!rate) {
    ret = -EINVAL;
    goto err_clk_disable;
  }
  sp->rrw_delay = static_cast<unsigned>(12000 / rate);

  ath79_spi_enable(sp);
  ret = spi_bitbang_start(&sp->bitbang);
  if (ret)
    goto err_disable;
  return 0;

err_disable:
  ath79_spi_disable(sp);
err_clk_disable:
  clk_disable(sp->clk_);
  clk_unprepare(sp->clk_);
err_put_master:
  spi_master_put(sp->bitbang.master);
  return ret;
}

int ath79_spi_remove(platform_device *pdev) {
  auto *sp = static_cast<ath79_spi *>(platform_get_drvdata(pdev));
  spi_bitbang_stop(&sp->bitbang);
  ath79_spi_disable(sp);
  clk_disable(sp->clk_);
  clk_unprepare(sp->clk_);
  spi_master_put(sp->bitbang.master);
  return 0;
}

void ath79_spi_shutdown(platform_device *pdev) { (void)ath79_spi_remove(pdev); }

platform_driver ath79_spi_driver = {
    .probe = ath79_spi_probe,
    .remove = ath79_spi_remove,
    .shutdown = ath79_spi_shutdown,
    .driver = {.name = "ath79-spi"},
};

int __init ath79_spi_driver_init() { return platform_driver_register(&ath79_spi_driver); }
device_initcall(ath79_spi_driver_init);

}  // namespace

}  // namespace zavik
