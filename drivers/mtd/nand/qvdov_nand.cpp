// The NAND chip of the qvdov boards ("qvdov-nand"): the data bus shares SoC
// pins with other functions behind a latch. Each transfer enables the latch,
// drives or samples the data pins (GPIO 0-4 and 13-15) with the strobe on
// GPIO 12, and restores the pins before releasing the latch. The control
// lines are GPIO lines named by the board. On this SoC a set output-enable
// bit makes the pin an input.
#include <asm/mach-ath79/ath79.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/mtd/qv-nand.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>

#include "qv_nand.h"

namespace zavik {

namespace {

constexpr u32 QVDOV_NAND_DATA_LO = 0x001f;  // data bits 0-4 on GPIO 0-4
constexpr u32 QVDOV_NAND_DATA_HI = 0xe000;  // data bits 5-7 on GPIO 13-15
constexpr u32 QVDOV_NAND_DATA = QVDOV_NAND_DATA_LO | QVDOV_NAND_DATA_HI;
constexpr u32 QVDOV_NAND_STROBE = 0x1000;  // GPIO 12

struct qvdov_nand_info {
  nand_chip chip;
  device *dev;
  int gpio_nce, gpio_ale, gpio_cle, gpio_rdy, gpio_read, gpio_nrw, gpio_nle;
};

qvdov_nand_info *info_of(mtd_info *mtd) { return reinterpret_cast<qvdov_nand_info *>(mtd_to_nand(mtd)); }

u32 qvdov_data_pins(u8 byte) { return (byte & QVDOV_NAND_DATA_LO) | ((static_cast<u32>(byte) << 8) & QVDOV_NAND_DATA_HI); }
u8 qvdov_data_byte(u32 in) { return static_cast<u8>((in & QVDOV_NAND_DATA_LO) | ((in & QVDOV_NAND_DATA_HI) >> 8)); }

void qvdov_nand_write(qvdov_nand_info *info, const u8 *buf, int len) {
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_nle), 0);
  const u32 oe = ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  const u32 saved = ath79_gpio_rr(AR71XX_GPIO_REG_OUT);
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe & ~(QVDOV_NAND_DATA | QVDOV_NAND_STROBE));
  const u32 out = saved & ~(QVDOV_NAND_DATA | QVDOV_NAND_STROBE);
  for (int i = 0; i < len; i++) {
    const u32 data = out | qvdov_data_pins(buf[i]);
    ath79_gpio_wr(AR71XX_GPIO_REG_OUT, data);
    // The rising strobe latches the byte.
    ath79_gpio_wr(AR71XX_GPIO_REG_OUT, data | QVDOV_NAND_STROBE);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_OUT);
  }
  ath79_gpio_wr(AR71XX_GPIO_REG_OUT, saved);
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe);
  (void)ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_nle), 1);
}

void qvdov_nand_read(qvdov_nand_info *info, u8 *buf, int len) {
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_read), 1);
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_nle), 0);
  const u32 oe = ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  const u32 saved = ath79_gpio_rr(AR71XX_GPIO_REG_OUT);
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe | QVDOV_NAND_DATA);
  for (int i = 0; i < len; i++) {
    ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, QVDOV_NAND_STROBE);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_CLEAR);
    const u32 in = ath79_gpio_rr(AR71XX_GPIO_REG_IN);
    ath79_gpio_wr(AR71XX_GPIO_REG_SET, QVDOV_NAND_STROBE);
    buf[i] = qvdov_data_byte(in);
  }
  ath79_gpio_wr(AR71XX_GPIO_REG_OUT, saved);
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe);
  (void)ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_nle), 1);
  gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_read), 0);
}

void qvdov_nand_write_buf(mtd_info *mtd, const u8 *buf, int len) { qvdov_nand_write(info_of(mtd), buf, len); }
void qvdov_nand_read_buf(mtd_info *mtd, u8 *buf, int len) { qvdov_nand_read(info_of(mtd), buf, len); }
u8 qvdov_nand_read_byte(mtd_info *mtd) {
  u8 data;
  qvdov_nand_read(info_of(mtd), &data, 1);
  return data;
}

void qvdov_nand_cmd_ctrl(mtd_info *mtd, int cmd, unsigned ctrl) {
  qvdov_nand_info *info = info_of(mtd);
  if (ctrl & NAND_CTRL_CHANGE) {
    gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_cle), (ctrl & NAND_CLE) ? 1 : 0);
    gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_ale), (ctrl & NAND_ALE) ? 1 : 0);
    gpio_set_value_cansleep(static_cast<unsigned>(info->gpio_nce), (ctrl & NAND_NCE) ? 0 : 1);
  }
  if (cmd != NAND_CMD_NONE) {
    const u8 t = static_cast<u8>(cmd);
    qvdov_nand_write(info, &t, 1);
  }
}

int qvdov_nand_dev_ready(mtd_info *mtd) {
  return gpio_get_value_cansleep(static_cast<unsigned>(info_of(mtd)->gpio_rdy));
}

int qvdov_nand_probe(platform_device *pdev) {
  pr_info("NAND flash driver for the Pellmarrow qvdov series\n");
  auto *pdata = static_cast<const qvdov_nand_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata)
    return -EINVAL;
  auto *info = static_cast<qvdov_nand_info *>(devm_kzalloc(&pdev->dev, sizeof(qvdov_nand_info), GFP_KERNEL));
  if (!info)
    return -ENOMEM;
  info->dev = &pdev->dev;
  info->gpio_nce = pdata->gpio_nce;
  info->gpio_ale = pdata->gpio_ale;
  info->gpio_cle = pdata->gpio_cle;
  info->gpio_rdy = pdata->gpio_rdy;
  info->gpio_read = pdata->gpio_read;
  info->gpio_nrw = pdata->gpio_nrw;
  info->gpio_nle = pdata->gpio_nle;

  nand_chip *chip = &info->chip;
  mtd_info *mtd = nand_to_mtd(chip);
  mtd->dev.parent = &pdev->dev;
  chip->cmd_ctrl = qvdov_nand_cmd_ctrl;
  chip->dev_ready = qvdov_nand_dev_ready;
  chip->read_byte = qvdov_nand_read_byte;
  chip->write_buf = qvdov_nand_write_buf;
  chip->read_buf = qvdov_nand_read_buf;
  qv_nand_chip_defaults(chip);
  platform_set_drvdata(pdev, info);

  const struct {
    int gpio;
    unsigned long flags;
    const char *label;
  } lines[] = {
      {info->gpio_nle, GPIOF_OUT_INIT_HIGH, "LATCH enable"}, {info->gpio_nce, GPIOF_OUT_INIT_HIGH, "NAND nCE"},
      {info->gpio_nrw, GPIOF_OUT_INIT_HIGH, "NAND nRW"},     {info->gpio_cle, GPIOF_OUT_INIT_LOW, "NAND CLE"},
      {info->gpio_ale, GPIOF_OUT_INIT_LOW, "NAND ALE"},      {info->gpio_read, GPIOF_OUT_INIT_LOW, "NAND READ"},
      {info->gpio_rdy, GPIOF_IN, "NAND RDY"},
  };
  for (const auto &l : lines) {
    int err = devm_gpio_request_one(&pdev->dev, static_cast<unsigned>(l.gpio), l.flags, l.label);
    if (err)
      return err;
  }

  int err = nand_scan_ident(mtd, 1, nullptr);
  if (err)
    return err;
  qv_nand_set_ooblayout(mtd);
  err = nand_scan_tail(mtd);
  if (err)
    return err;
  err = mtd_device_parse_register(mtd, nullptr, nullptr, qv_nand_partitions, QV_NAND_NR_PARTS);
  if (err)
    nand_release(mtd);
  return err;
}

int qvdov_nand_remove(platform_device *pdev) {
  auto *info = static_cast<qvdov_nand_info *>(platform_get_drvdata(pdev));
  if (info)
    nand_release(nand_to_mtd(&info->chip));
  return 0;
}

platform_driver qvdov_nand_driver = {
    .probe = qvdov_nand_probe,
    .remove = qvdov_nand_remove,
    .driver = {.name = "qvdov-nand"},
};

}  // namespace

int __init qvdov_nand_driver_init() { return platform_driver_register(&qvdov_nand_driver); }
device_initcall(qvdov_nand_driver_init);

}  // namespace zavik
