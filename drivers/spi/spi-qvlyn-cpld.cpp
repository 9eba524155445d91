// The qvlyn boards' CPLD ("spi-qvlyn-cpld"): one-byte commands over SPI, its
// 9-bit output register as a GPIO chip (LEDs and the NAND control lines),
// and the NAND data path for the NAND driver.
#include <zavik/errno.h>
#include <zavik/gpio/driver.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/spi/qvlyn-cpld.h>
#include <zavik/spi/spi.h>

namespace zavik {

namespace {

constexpr u8 CPLD_CMD_WRITE_NAND = 0x08;  // dual data bytes, then an idle dual byte
constexpr u8 CPLD_CMD_WRITE_CFG = 0x09;   // one byte: the low 8 output bits
constexpr u8 CPLD_CMD_READ_NAND = 0x0a;   // 0x00, then the data clocked in
constexpr u8 CPLD_CMD_LED5_ON = 0x0c;     // output 8 on
constexpr u8 CPLD_CMD_LED5_OFF = 0x0d;    // output 8 off
// Bits 0 to 3 and bit 7 set, output 8 clear. Probe sends the low byte and takes the value as the
// register's starting state.
constexpr u32 CPLD_CFG_INITIAL = 0x8f;
constexpr unsigned CPLD_NUM_GPIOS = 9;

struct qvlyn_cpld {
  spi_device *spi;
  mutex lock;
  gpio_chip chip;
  // The driver's copy of the 9 output bits. GPIO reads are answered from it, since none of the
  // commands above reads the register back. It is read and changed under the lock once the chip is
  // in use.
  u32 config;
};

// Set at the end of a successful probe and cleared at the start of removal. The exported functions
// return -ENODEV while it is null.
qvlyn_cpld *qvlyn_cpld_state;

int qvlyn_cpld_write_cmd(qvlyn_cpld *cpld, u8 cmd) {
  spi_transfer t{};
  // The buffer can live on the stack because the synchronous call returns after the message has
  // ended.
  u8 buf[1] = {cmd};
  t.tx_buf = buf;
  t.len = 1;
  return spi_sync_transfer(cpld->spi, &t, 1);
}

int qvlyn_cpld_write_cfg(qvlyn_cpld *cpld, u8 config) {
  spi_transfer t{};
  u8 buf[2] = {CPLD_CMD_WRITE_CFG, config};
  t.tx_buf = buf;
  t.len = 2;
  return spi_sync_transfer(cpld->spi, &t, 1);
}

// With the lock held.
int __qvlyn_cpld_change_cfg(qvlyn_cpld *cpld, u32 mask, u32 val) {
  // Just the parts that differ are sent: the low byte as one configuration write, bit 8 by a
  // command of its own. From 0x8f, mask 0x10 with val 0x10 gives 0x9f and one write of 0x9f;
  // setting a bit to the value it has sends nothing.
  u32 t = (cpld->config & ~mask) | val;
  if ((cpld->config ^ t) & 0xff) {
    int err = qvlyn_cpld_write_cfg(cpld, static_cast<u8>(t));
    if (err)
      return err;
  }
  if ((cpld->config ^ t) & 0x100) {
    int err = qvlyn_cpld_write_cmd(cpld, val ? CPLD_CMD_LED5_ON : CPLD_CMD_LED5_OFF);
    if (err)
      return err;
  }
  // Stored after the commands succeeded, so a failure leaves the old value, and asking again sends
  // the difference once more.
  cpld->config = t;
  return 0;
}

qvlyn_cpld *gpio_to_cpld(gpio_chip *chip) { return container_of(chip, qvlyn_cpld, chip); }

int qvlyn_cpld_gpio_get(gpio_chip *chip, unsigned offset) {
  qvlyn_cpld *cpld = gpio_to_cpld(chip);
  mutex_lock(&cpld->lock);
  int ret = !!(cpld->config & (1u << offset));
  mutex_unlock(&cpld->lock);
  return ret;
}

// This callback has no way to report an error, so the result is dropped. After a failed write the
// cached bit is unchanged, and qvlyn_cpld_gpio_get shows the old value.
void qvlyn_cpld_gpio_set(gpio_chip *chip, unsigned offset, int value) {
  qvlyn_cpld *cpld = gpio_to_cpld(chip);
  mutex_lock(&cpld->lock);
  (void)__qvlyn_cpld_change_cfg(cpld, 1u << offset, static_cast<u32>(!!value) << offset);
  mutex_unlock(&cpld->lock);
}

int qvlyn_cpld_gpio_direction_input(gpio_chip *, unsigned) { return -EOPNOTSUPP; }

int qvlyn_cpld_gpio_direction_output(gpio_chip *chip, unsigned offset, int value) {
  qvlyn_cpld *cpld = gpio_to_cpld(chip);
  mutex_lock(&cpld->lock);
  int err = __qvlyn_cpld_change_cfg(cpld, 1u << offset, static_cast<u32>(!!value) << offset);
  mutex_unlock(&cpld->lock);
  return err;
}

int qvlyn_cpld_probe(spi_device *spi) {
  auto *pdata = static_cast<qvlyn_cpld_platform_data *>(dev_get_platdata(&spi->dev));
  if (!pdata)
    return -EINVAL;

  auto *cpld = static_cast<qvlyn_cpld *>(kzalloc(sizeof(qvlyn_cpld), GFP_KERNEL));
  if (!cpld) {
    dev_err(&spi->dev, "no memory for private data\n");
    return -ENOMEM;
  }
  mutex_init(&cpld->lock);
  cpld->spi = spi_dev_get(spi);
  spi_set_drvdata(spi, cpld);

  spi->mode = SPI_TX_DUAL;
  spi->bits_per_word = 8;
  int err = spi_setup(spi);
  if (err) {
    dev_err(&spi->dev, "spi_setup failed, err=%d\n", err);
    goto err_drvdata;
  }

  cpld->config = CPLD_CFG_INITIAL;
  (void)qvlyn_cpld_write_cfg(cpld, static_cast<u8>(cpld->config));

  cpld->chip.label = "spi-qvlyn-cpld";
  cpld->chip.base = pdata->gpio_base;
  cpld->chip.ngpio = CPLD_NUM_GPIOS;
  cpld->chip.can_sleep = true;
  cpld->chip.parent = &spi->dev;
  cpld->chip.get = qvlyn_cpld_gpio_get;
  cpld->chip.set = qvlyn_cpld_gpio_set;
  cpld->chip.direction_input = qvlyn_cpld_gpio_direction_input;
  cpld->chip.direction_output = qvlyn_cpld_gpio_direction_output;
  // The GPIO callbacks can be called from here on, so the lock, the device and config have to be
  // ready before.
  err = gpiochip_add_data(&cpld->chip, cpld);
  if (err) {
    dev_err(&spi->dev, "adding GPIO chip failed, err=%d\n", err);
    goto err_drvdata;
  }
  qvlyn_cpld_state = cpld;
  return 0;

err_drvdata:
  spi_set_drvdata(spi, nullptr);
  spi_dev_put(cpld->spi);
  kfree(cpld);
  return err;
}

int qvlyn_cpld_remove(spi_device *spi) {
  auto *cpld = static_cast<qvlyn_cpld *>(spi_get_drvdata(spi));
  qvlyn_cpld_state = nullptr;
  spi_set_drvdata(spi, nullptr);
  gpiochip_remove(&cpld->chip);
  spi_dev_put(cpld->spi);
  kfree(cpld);
  return 0;
}

spi_driver qvlyn_cpld_driver = {
    .id_table = nullptr,
    .probe = qvlyn_cpld_probe,
    .remove = qvlyn_cpld_remove,
    .shutdown = nullptr,
    .driver = {.name = "spi-qvlyn-cpld"},
};

int __init qvlyn_cpld_init() { return spi_register_driver(&qvlyn_cpld_driver); }
device_initcall(qvlyn_cpld_init);

}  // namespace

int qvlyn_cpld_read(u8 *rxbuf, unsigned count) {
  qvlyn_cpld *cpld = qvlyn_cpld_state;
  if (!cpld)
    return -ENODEV;
  // The command and the reply are two transfers of one message, so the chip stays selected between
  // them. The second transfer has no data to send; its clocks bring the reply in.
  static const u8 cmd[2] = {CPLD_CMD_READ_NAND, 0};
  spi_transfer t[2] = {};
  t[0].tx_buf = cmd;
  t[0].len = sizeof(cmd);
  t[1].rx_buf = rxbuf;
  t[1].len = count;
  spi_message m;
  spi_message_init_with_transfers(&m, t, 2);
  return spi_sync(cpld->spi, &m);
}

int qvlyn_cpld_write(const u8 *txbuf, unsigned count) {
  qvlyn_cpld *cpld = qvlyn_cpld_state;
  if (!cpld)
    return -ENODEV;
  static const u8 cmd = CPLD_CMD_WRITE_NAND;
  spi_transfer t[3] = {};
  t[0].tx_buf = &cmd;
  t[0].len = 1;
  t[1].tx_buf = txbuf;
  // The width belongs to the transfer: the command goes out one bit per clock, the data two.
  // Writing 512 bytes takes 8 + 2048 clocks, and the idle byte 4 more.
  t[1].tx_nbits = SPI_NBITS_DUAL;
  t[1].len = count;
  // No buffer: the controller clocks out a zero byte.
  t[2].tx_nbits = SPI_NBITS_DUAL;
  t[2].len = 1;
  spi_message m;
  spi_message_init_with_transfers(&m, t, 3);
  return spi_sync(cpld->spi, &m);
}

int qvlyn_cpld_change_cfg(u32 mask, u32 value) {
  qvlyn_cpld *cpld = qvlyn_cpld_state;
  if (!cpld)
    return -ENODEV;
  // The same lock as the GPIO callbacks, so that two callers changing different bits do not
  // overwrite each other's change.
  mutex_lock(&cpld->lock);
  int ret = __qvlyn_cpld_change_cfg(cpld, mask, value);
  mutex_unlock(&cpld->lock);
  return ret;
}

}  // namespace zavik
