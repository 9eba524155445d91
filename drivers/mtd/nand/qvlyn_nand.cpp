// The NAND chip of the qvlyn boards ("qvlyn-nand"): its data bus sits behind
// the board CPLD on SPI, and the command latch, address latch and chip
// enable are CPLD output lines; the ready line is a SoC GPIO.
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/spi/qvlyn-cpld.h>

#include "qv_nand.h"

namespace zavik {

namespace {

constexpr unsigned QVLYN_GPIO_NAND_RDY = 5;
constexpr unsigned QVLYN_GPIO_NAND_ALE = 37;
constexpr unsigned QVLYN_GPIO_NAND_CLE = 38;
constexpr unsigned QVLYN_GPIO_NAND_NCE = 39;

struct qvlyn_nand_info {
  nand_chip chip;
};

// The lines in request order.
struct qvlyn_line {
  unsigned gpio;
  const char *label;
  bool output;
  // Level driven when the line becomes an output; not used for an input. The chip enable starts at
  // 1, which is deselected, and both latch lines start at 0.
  int value;
};
constexpr qvlyn_line qvlyn_lines[] = {
    {QVLYN_GPIO_NAND_RDY, "NAND RDY", false, 0},
    {QVLYN_GPIO_NAND_ALE, "NAND ALE", true, 0},
    {QVLYN_GPIO_NAND_CLE, "NAND CLE", true, 0},
    {QVLYN_GPIO_NAND_NCE, "NAND NCE", true, 1},
};
constexpr int QVLYN_NR_LINES = static_cast<int>(sizeof(qvlyn_lines) / sizeof(qvlyn_lines[0]));

// Takes a count, not an index, and releases in reverse order of request: 0 frees nothing and
// QVLYN_NR_LINES frees the whole table.
void qvlyn_free_lines(int n) {
  while (n-- > 0)
    gpio_free(qvlyn_lines[n].gpio);
}

// All or nothing: on failure the lines taken so far are released before the error is returned, so
// the caller has nothing to undo.
int qvlyn_request_lines(device *dev) {
  for (int i = 0; i < QVLYN_NR_LINES; i++) {
    const qvlyn_line &l = qvlyn_lines[i];
    int err = gpio_request(l.gpio, l.label);
    if (err) {
      dev_err(dev, "unable to request gpio %d\n", l.gpio);
      qvlyn_free_lines(i);
      return err;
    }
    err = l.output ? gpio_direction_output(l.gpio, l.value) : gpio_direction_input(l.gpio);
    if (err) {
      dev_err(dev, l.output ? "unable to set output mode on gpio %d\n" : "unable to set input mode on gpio %d\n",
              l.gpio);
      qvlyn_free_lines(i + 1);
      return err;
    }
  }
  return 0;
}

void qvlyn_nand_read_buf(mtd_info *, u8 *buf, int len) {
  int err = qvlyn_cpld_read(buf, static_cast<unsigned>(len));
  if (err)
    pr_err("qvlyn_nand: read buf failed, err=%d\n", err);
}

void qvlyn_nand_write_buf(mtd_info *, const u8 *buf, int len) {
  int err = qvlyn_cpld_write(buf, static_cast<unsigned>(len));
  if (err)
    pr_err("qvlyn_nand: write buf failed, err=%d\n", err);
}

u8 qvlyn_nand_read_byte(mtd_info *) {
  // The hook cannot return an error, so a failed transfer reads as 0xff, the same as an erased
  // byte.
  u8 data = 0xff;
  int err = qvlyn_cpld_read(&data, 1);
  if (err) {
    pr_err("qvlyn_nand: read data failed, err=%d\n", err);
    return 0xff;
  }
  return data;
}

// The lines change before the byte goes out, because CLE and ALE decide whether the chip takes it
// as a command or an address. These lines are reached over SPI, hence the setters that may sleep.
void qvlyn_nand_cmd_ctrl(mtd_info *, int cmd, unsigned ctrl) {
  if (ctrl & NAND_CTRL_CHANGE) {
    gpio_set_value_cansleep(QVLYN_GPIO_NAND_CLE, (ctrl & NAND_CLE) ? 1 : 0);
    gpio_set_value_cansleep(QVLYN_GPIO_NAND_ALE, (ctrl & NAND_ALE) ? 1 : 0);
    // The chip enable is active low: NAND_NCE set in ctrl drives 0 and selects the chip.
    gpio_set_value_cansleep(QVLYN_GPIO_NAND_NCE, (ctrl & NAND_NCE) ? 0 : 1);
  }
  // NAND_CMD_NONE marks a call that changes lines without sending a byte.
  if (cmd != NAND_CMD_NONE) {
    const u8 t = static_cast<u8>(cmd);
    int err = qvlyn_cpld_write(&t, 1);
    if (err)
      pr_err("qvlyn_nand: write cmd failed, err=%d\n", err);
  }
}

int qvlyn_nand_dev_ready(mtd_info *) { return gpio_get_value(QVLYN_GPIO_NAND_RDY); }

int qvlyn_nand_probe(platform_device *pdev) {
  pr_info("NAND flash driver for Pellmarrow qvlyn series version 0.2.0\n");
  int err = qvlyn_request_lines(&pdev->dev);
  if (err)
    return err;

  auto *info = static_cast<qvlyn_nand_info *>(kzalloc(sizeof(qvlyn_nand_info), GFP_KERNEL));
  if (!info) {
    dev_err(&pdev->dev, "qvlyn-nand: no memory for private data\n");
    qvlyn_free_lines(QVLYN_NR_LINES);
    return -ENOMEM;
  }
  nand_chip *chip = &info->chip;
  mtd_info *mtd = nand_to_mtd(chip);
  mtd->dev.parent = &pdev->dev;
  chip->cmd_ctrl = qvlyn_nand_cmd_ctrl;
  chip->dev_ready = qvlyn_nand_dev_ready;
  chip->read_byte = qvlyn_nand_read_byte;
  chip->write_buf = qvlyn_nand_write_buf;
  chip->read_buf = qvlyn_nand_read_buf;
  qv_nand_chip_defaults(chip);
  platform_set_drvdata(pdev, info);

  // The scan talks to the chip through the hooks, so the lines and hooks must be in place by now.
  err = qv_nand_scan_register(mtd);
  if (!err)
    return 0;
  platform_set_drvdata(pdev, nullptr);
  kfree(info);
  qvlyn_free_lines(QVLYN_NR_LINES);
  return err;
}

int qvlyn_nand_remove(platform_device *pdev) {
  auto *info = static_cast<qvlyn_nand_info *>(platform_get_drvdata(pdev));
  if (info) {
    // The MTD device is embedded in info, so it is released before the memory is freed, and the
    // lines its hooks drive are given up last.
    nand_release(nand_to_mtd(&info->chip));
    kfree(info);
  }
  qvlyn_free_lines(QVLYN_NR_LINES);
  return 0;
}

platform_driver qvlyn_nand_driver = {
    .probe = qvlyn_nand_probe,
    .remove = qvlyn_nand_remove,
    .driver = {.name = "qvlyn-nand"},
};

}  // namespace

int __init qvlyn_nand_init() { return platform_driver_register(&qvlyn_nand_driver); }
device_initcall(qvlyn_nand_init);

}  // namespace zavik
