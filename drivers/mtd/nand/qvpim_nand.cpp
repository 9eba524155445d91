// The NAND chip of the qvpim boards ("qvpim-nand"), bit-banged on SoC GPIO
// pins: data on GPIO 1-8, ready 12, CLE 14, ALE 15, nRE 16, nWE 17, and the
// chip enable a pin mask from the board. The pins are shared with the board
// latch, so the board hands them over around each chip selection. On this
// SoC a set output-enable bit makes the pin an output.
#include <asm/mach-ath79/ath79.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mtd/qv-nand.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "qv_nand.h"

namespace zavik {

namespace {

constexpr u32 QVPIM_NAND_DATA_SHIFT = 1;
// Bit n of a data byte is on GPIO n + 1, so 0xa5 appears in the GPIO registers as 0x14a.
constexpr u32 QVPIM_NAND_DATA = 0xffu << QVPIM_NAND_DATA_SHIFT;  // GPIO 1-8
constexpr u32 QVPIM_NAND_GPIO1 = 1u << 1;
constexpr u32 QVPIM_NAND_GPIO11 = 1u << 11;
constexpr u32 QVPIM_NAND_RDY = 1u << 12;
constexpr u32 QVPIM_NAND_CLE = 1u << 14;
constexpr u32 QVPIM_NAND_ALE = 1u << 15;
constexpr u32 QVPIM_NAND_NRE = 1u << 16;
constexpr u32 QVPIM_NAND_NWE = 1u << 17;

struct qvpim_nand_info {
  // Must stay the first member: pdata_of casts the nand_chip pointer straight to this structure.
  nand_chip chip;
  // Borrowed from the platform device and used at each chip selection, so it has to outlive this
  // structure.
  const qvpim_nand_platform_data *pdata;
};

const qvpim_nand_platform_data *pdata_of(mtd_info *mtd) {
  return reinterpret_cast<qvpim_nand_info *>(mtd_to_nand(mtd))->pdata;
}

// Sends bytes with whatever CLE and ALE levels are set, so commands, addresses and page data share
// this path. The data pins are inputs again on return, as qvpim_nand_read expects them to be.
void qvpim_nand_write(const u8 *buf, int len) {
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, ath79_gpio_rr(AR71XX_GPIO_REG_OE) | QVPIM_NAND_DATA);
  // One snapshot of the output register, with data and nWE low, serves the whole loop. CLE and ALE
  // keep their levels through it, and no other output pin may change until the loop ends, or its
  // old level would be written back.
  const u32 out = ath79_gpio_rr(AR71XX_GPIO_REG_OUT) & ~(QVPIM_NAND_DATA | QVPIM_NAND_NWE);
  for (int i = 0; i < len; i++) {
    const u32 data = static_cast<u32>(buf[i]) << QVPIM_NAND_DATA_SHIFT;
    // Data goes out together with nWE low, so it is already on the pins when nWE rises.
    ath79_gpio_wr(AR71XX_GPIO_REG_OUT, out | data);
    // The rising edge of nWE latches the byte.
    ath79_gpio_wr(AR71XX_GPIO_REG_OUT, out | data | QVPIM_NAND_NWE);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_OUT);
  }
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, ath79_gpio_rr(AR71XX_GPIO_REG_OE) & ~QVPIM_NAND_DATA);
  (void)ath79_gpio_rr(AR71XX_GPIO_REG_OE);
}

void qvpim_nand_read(u8 *buf, int len) {
  for (int i = 0; i < len; i++) {
    // The chip drives the next byte while nRE is low. The read-back pushes the register write out
    // to the pin before the input is sampled.
    ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, QVPIM_NAND_NRE);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_CLEAR);
    const u32 in = ath79_gpio_rr(AR71XX_GPIO_REG_IN);
    ath79_gpio_wr(AR71XX_GPIO_REG_SET, QVPIM_NAND_NRE);
    // The cast drops the pins above GPIO 8: an input of 0x1014a, with nRE's bit 16 set, still
    // gives 0xa5.
    buf[i] = static_cast<u8>(in >> QVPIM_NAND_DATA_SHIFT);
  }
}

void qvpim_nand_write_buf(mtd_info *, const u8 *buf, int len) { qvpim_nand_write(buf, len); }
void qvpim_nand_read_buf(mtd_info *, u8 *buf, int len) { qvpim_nand_read(buf, len); }
u8 qvpim_nand_read_byte(mtd_info *) {
  u8 data;
  qvpim_nand_read(&data, 1);
  return data;
}

// NAND_NCE in ctrl is not looked at here, because qvpim_nand_select_chip drives the chip enable.
void qvpim_nand_cmd_ctrl(mtd_info *, int cmd, unsigned ctrl) {
  if (ctrl & NAND_CTRL_CHANGE) {
    u32 out = ath79_gpio_rr(AR71XX_GPIO_REG_OUT) & ~(QVPIM_NAND_CLE | QVPIM_NAND_ALE);
    if (ctrl & NAND_CLE)
      out |= QVPIM_NAND_CLE;
    if (ctrl & NAND_ALE)
      out |= QVPIM_NAND_ALE;
    // Written before the byte is sent, since qvpim_nand_write reads this register back and carries
    // the latch levels along.
    ath79_gpio_wr(AR71XX_GPIO_REG_OUT, out);
  }
  if (cmd != NAND_CMD_NONE) {
    const u8 t = static_cast<u8>(cmd);
    qvpim_nand_write(&t, 1);
  }
}

int qvpim_nand_dev_ready(mtd_info *) { return (ath79_gpio_rr(AR71XX_GPIO_REG_IN) & QVPIM_NAND_RDY) ? 1 : 0; }

// A chip number of 0 or more selects, a negative one deselects. The order matters: the board gives
// up the pins first and gets them back last, so they are not driven for both uses at once.
void qvpim_nand_select_chip(mtd_info *mtd, int chip) {
  const qvpim_nand_platform_data *pdata = pdata_of(mtd);
  if (chip >= 0) {
    pdata->enable_pins();
    ath79_gpio_wr(AR71XX_GPIO_REG_OE, ath79_gpio_rr(AR71XX_GPIO_REG_OE) & ~(QVPIM_NAND_DATA | QVPIM_NAND_RDY));
    // Both strobes are raised before the chip enable falls, so the chip sees no stray read or
    // write cycle as it is selected.
    ath79_gpio_wr(AR71XX_GPIO_REG_SET, QVPIM_NAND_NRE | QVPIM_NAND_NWE);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_SET);
    ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, pdata->nce_line);
  } else {
    ath79_gpio_wr(AR71XX_GPIO_REG_SET, pdata->nce_line);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_SET);
    // GPIO 1 and the ready pin were inputs for the chip; they become outputs again before the
    // board takes the pins back.
    ath79_gpio_wr(AR71XX_GPIO_REG_OE, ath79_gpio_rr(AR71XX_GPIO_REG_OE) | QVPIM_NAND_GPIO1 | QVPIM_NAND_RDY);
    pdata->disable_pins();
  }
}

void qvpim_nand_gpio_setup(const qvpim_nand_platform_data *pdata) {
  const u32 out = ath79_gpio_rr(AR71XX_GPIO_REG_OUT);
  // Levels are set before the directions below, so the strobes and latch lines start out at their
  // idle levels once they become outputs.
  ath79_gpio_wr(AR71XX_GPIO_REG_SET, QVPIM_NAND_GPIO11 | QVPIM_NAND_NRE | QVPIM_NAND_NWE);
  ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, QVPIM_NAND_CLE | QVPIM_NAND_ALE);
  u32 oe = ath79_gpio_rr(AR71XX_GPIO_REG_OE) & ~(QVPIM_NAND_DATA | QVPIM_NAND_RDY);
  oe |= QVPIM_NAND_CLE | QVPIM_NAND_ALE | QVPIM_NAND_NRE | QVPIM_NAND_NWE | pdata->nce_line;
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe);
  // Tell the latch how the shared line GPIO 1 was left.
  if (out & QVPIM_NAND_GPIO1)
    pdata->latch_change(0, QVPIM_NAND_GPIO1);
  else
    pdata->latch_change(QVPIM_NAND_GPIO1, 0);
}

int qvpim_nand_probe(platform_device *pdev) {
  pr_info("NAND flash driver for the Pellmarrow qvpim version 0.1.0\n");
  auto *pdata = static_cast<const qvpim_nand_platform_data *>(dev_get_platdata(&pdev->dev));
  // The three callbacks are called without further checks later on, so a board that leaves one out
  // is refused here, before anything is allocated.
  if (!pdata || !pdata->enable_pins || !pdata->disable_pins || !pdata->latch_change)
    return -EINVAL;
  auto *info = static_cast<qvpim_nand_info *>(kzalloc(sizeof(qvpim_nand_info), GFP_KERNEL));
  if (!info)
    return -ENOMEM;
  info->pdata = pdata;
  nand_chip *chip = &info->chip;
  mtd_info *mtd = nand_to_mtd(chip);
  mtd->dev.parent = &pdev->dev;
  chip->select_chip = qvpim_nand_select_chip;
  chip->cmd_ctrl = qvpim_nand_cmd_ctrl;
  chip->dev_ready = qvpim_nand_dev_ready;
  chip->read_byte = qvpim_nand_read_byte;
  chip->write_buf = qvpim_nand_write_buf;
  chip->read_buf = qvpim_nand_read_buf;
  qv_nand_chip_defaults(chip);
  platform_set_drvdata(pdev, info);

  // Has to come before the scan, which already runs commands over these pins.
  qvpim_nand_gpio_setup(pdata);

  const int err = qv_nand_scan_register(mtd);
  if (!err)
    return 0;
  platform_set_drvdata(pdev, nullptr);
  kfree(info);
  return err;
}

int qvpim_nand_remove(platform_device *pdev) {
  auto *info = static_cast<qvpim_nand_info *>(platform_get_drvdata(pdev));
  if (info) {
    // The MTD device and the chip live inside info, so they are released before it is freed.
    nand_release(nand_to_mtd(&info->chip));
    kfree(info);
  }
  return 0;
}

platform_driver qvpim_nand_driver = {
    .probe = qvpim_nand_probe,
    .remove = qvpim_nand_remove,
    .driver = {.name = "qvpim-nand"},
};

}  // namespace

int __init qvpim_nand_init() { return platform_driver_register(&qvpim_nand_driver); }
device_initcall(qvpim_nand_init);

}  // namespace zavik
