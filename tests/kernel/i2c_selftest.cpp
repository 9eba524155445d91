// Self-tests of I2C and the GPIO expanders on the emulator's board chips
// (emu/README.md): an "i2c-gpio" bus on pins 18 (SDA) and 19 (SCL) with a
// PCF8574 at 0x20 and a PCF8575 at 0x21 whose interrupt output is pin 20 and
// whose PCF8574 lines 1 and 2 follow pins 16 and 17; a second bus on pins 22
// and 21 with SDA held low; a 74x164 chain of two registers on SPI chip
// select 1; a 74HC153 on pins 6 to 9 with the board inputs 0x5a.
#include <asm/cp0.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/gpio/expanders.h>
#include <zavik/i2c/algo-bit.h>
#include <zavik/i2c/i2c-gpio.h>
#include <zavik/interrupt.h>
#include <zavik/ioport.h>
#include <zavik/irqflags.h>
#include <zavik/math64.h>
#include <zavik/moduleparam.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/spi/ath79.h>
#include <zavik/spi/spi.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

constexpr unsigned kSda = 18, kScl = 19, kInt = 20, kIn1 = 16, kIn2 = 17;

platform_device *add_pdev(const char *name, int id, const void *data, size_t size, const resource *res = nullptr,
                          unsigned nres = 0) {
  platform_device_info info = {nullptr, nullptr, name, id, res, nres, data, size, 0, nullptr};
  return platform_device_register_full(&info);
}

i2c_adapter *bus0;

long write_attr(const char *path, const char *text) { return write_pseudo("sysfs", path, text, strlen(text)); }

i2c_client *find_client(const char *name) {
  device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
  if (!dev)
    return nullptr;
  put_device(dev);
  return i2c_verify_client(dev);
}

gpio_chip *find_chip(const char *label) {
  return gpiochip_find(const_cast<char *>(label), gpiochip_match_name);
}

}  // namespace

// The bus at its defaults, clients through "new_device" and the SMBus errors
// on the wire.
ZAVIK_SELFTEST(i2c_gpio_bus, selftest_stage::late) {
  static const i2c_gpio_platform_data pdata = {.sda_pin = kSda, .scl_pin = kScl, .udelay = 0, .timeout = 0,
                                               .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                               .scl_is_output_only = 0};
  platform_device *pdev = add_pdev("i2c-gpio", 0, &pdata, sizeof(pdata));
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(pdev->dev.driver);
  bus0 = i2c_get_adapter(0);
  SELFTEST_CHECK(bus0);
  i2c_put_adapter(bus0);
  SELFTEST_CHECK(!strcmp(bus0->name, "i2c-gpio0"));
  auto *bit = static_cast<i2c_algo_bit_data *>(bus0->algo_data);
  SELFTEST_CHECK_EQ(bit->udelay, 5);
  SELFTEST_CHECK_EQ(bit->timeout, 10);
  SELFTEST_CHECK_EQ(bus0->retries, 3);
  SELFTEST_CHECK_EQ(bus0->class_, 0x81u);

  // A client from "new_device" binds the expander driver.
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/new_device", "pcf8574 0x20\n"), 13);
  i2c_client *pcf = find_client("0-0020");
  SELFTEST_CHECK(pcf);
  SELFTEST_CHECK(pcf->dev.driver && !strcmp(pcf->dev.driver->name, "pcf857x"));
  char buf[64];
  SELFTEST_CHECK(read_pseudo("sysfs", "bus/i2c/devices/0-0020/modalias", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "i2c:pcf8574\n"));

  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/new_device", "pcf8574 0x20 5\n"), -EINVAL);
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/new_device", "x 0x80\n"), -EINVAL);
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/new_device", "pcf8574\n"), -EINVAL);
  i2c_board_info again{};
  memcpy(again.type, "pcf8574a", 9);
  again.addr = 0x20;
  SELFTEST_CHECK(!i2c_new_device(bus0, &again));
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/delete_device", "0x51\n"), -ENOENT);

  // Nothing answers at 0x50: the address goes out four times.
  i2c_smbus_data data;
  SELFTEST_CHECK_EQ(i2c_smbus_xfer(bus0, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), -ENXIO);

  // A block read whose count byte (the port: command 0x21 written, then read
  // back through the pins) is 33.
  SELFTEST_CHECK_EQ(gpio_direction_output(kIn1, 1), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(kIn2, 1), 0);
  u8 block[32];
  SELFTEST_CHECK_EQ(i2c_smbus_read_block_data(pcf, 0x21, block), -EPROTO);
  SELFTEST_CHECK_EQ(i2c_smbus_write_byte(pcf, 0xff), 0);
  SELFTEST_CHECK_EQ(i2c_smbus_read_byte(pcf), 0xff);

  // A PCF8575: the port 0x5a3c goes out low byte first and reads back.
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/new_device", "pcf8575 0x21\n"), 13);
  gpio_chip *wide = find_chip("pcf8575");
  SELFTEST_CHECK(wide);
  for (unsigned line = 0; line < 16; line++)
    if (!((0x5a3c >> line) & 1))
      SELFTEST_CHECK_EQ(gpio_direction_output(static_cast<unsigned>(wide->base) + line, 0), 0);
  for (unsigned line = 0; line < 16; line++)
    SELFTEST_CHECK_EQ(gpio_get_value_cansleep(static_cast<unsigned>(wide->base) + line), (0x5a3c >> line) & 1);
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/delete_device", "0x21\n"), 5);
  SELFTEST_CHECK(!find_client("0-0021"));
  return 0;
}

namespace {

unsigned nested_order[4];
unsigned nested_count;
unsigned nested_base;

irqreturn_t nested_handler(int irq, void *) {
  if (nested_count < 4)
    nested_order[nested_count] = static_cast<unsigned>(irq);
  nested_count++;
  return IRQ_HANDLED;
}

}  // namespace

// Two inputs change before the expander's interrupt thread runs: both nested
// handlers run, the lower line first.
ZAVIK_SELFTEST(i2c_pcf857x_irq, selftest_stage::late) {
  SELFTEST_CHECK(bus0);
  // The interrupt comes from SoC pin 20; the client of "new_device" has none.
  SELFTEST_CHECK_EQ(write_attr("bus/i2c/devices/i2c-0/delete_device", "0x20\n"), 5);
  SELFTEST_CHECK(!find_client("0-0020"));
  SELFTEST_CHECK_EQ(gpio_direction_output(kIn1, 1), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(kIn2, 1), 0);
  i2c_board_info info{};
  memcpy(info.type, "pcf8574", 8);
  info.addr = 0x20;
  info.irq = gpio_to_irq(kInt);
  info.flags = I2C_CLIENT_WAKE;
  SELFTEST_CHECK(info.irq > 0);
  i2c_client *pcf = i2c_new_device(bus0, &info);
  SELFTEST_CHECK(pcf && pcf->dev.driver);
  SELFTEST_CHECK(device_may_wakeup(&pcf->dev));  // flag 0x80 while bound
  gpio_chip *chip = find_chip("pcf8574");
  SELFTEST_CHECK(chip);
  nested_base = static_cast<unsigned>(chip->base);
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(nested_base + 1), 1);  // the read releases the interrupt output
  SELFTEST_CHECK_EQ(gpio_get_value(kInt), 1);

  const int irq1 = gpio_to_irq(nested_base + 1), irq2 = gpio_to_irq(nested_base + 2);
  SELFTEST_CHECK(irq1 > 0 && irq2 > 0);
  SELFTEST_CHECK_EQ(request_threaded_irq(static_cast<unsigned>(irq2), nullptr, nested_handler, IRQF_ONESHOT,
                                         "selftest-2", &nested_count),
                    0);
  SELFTEST_CHECK_EQ(request_threaded_irq(static_cast<unsigned>(irq1), nullptr, nested_handler, IRQF_ONESHOT,
                                         "selftest-1", &nested_count),
                    0);
  nested_count = 0;
  {
    irq_save_guard guard;  // both change before the thread can look
    gpio_set_value(kIn2, 0);
    gpio_set_value(kIn1, 0);
  }
  for (int i = 0; i < 50 && nested_count < 2; i++)
    msleep(10);
  SELFTEST_CHECK_EQ(nested_count, 2);
  SELFTEST_CHECK_EQ(nested_order[0], irq1);
  SELFTEST_CHECK_EQ(nested_order[1], irq2);
  free_irq(static_cast<unsigned>(irq1), &nested_count);
  free_irq(static_cast<unsigned>(irq2), &nested_count);
  return 0;
}

// A second bus whose SDA is held low is refused by the line test.
ZAVIK_SELFTEST(i2c_bit_test, selftest_stage::late) {
  static const i2c_gpio_platform_data pdata = {.sda_pin = 22, .scl_pin = 21, .udelay = 0, .timeout = 0,
                                               .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                               .scl_is_output_only = 0};
  const int saved = i2c_algo_bit_test;
  i2c_algo_bit_test = 2;
  platform_device *pdev = add_pdev("i2c-gpio", 1, &pdata, sizeof(pdata));
  i2c_algo_bit_test = saved;
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(!pdev->dev.driver);
  SELFTEST_CHECK(!i2c_get_adapter(1));
  return 0;
}

// The 74x164 chain, the 74HC153 and the latch's refusal.
ZAVIK_SELFTEST(gpio_expanders, selftest_stage::late) {
  static const resource spi_window = {.start = 0x1f000000, .end = 0x1fffffff, .name = "spi",
                                      .flags = IORESOURCE_MEM};
  static ath79_spi_platform_data spi_pdata = {.bus_num = 0, .num_chipselect = 3, .cs_gpios = nullptr};
  if (!spi_busnum_to_master(0))
    SELFTEST_CHECK(!IS_ERR_OR_NULL(add_pdev("ath79-spi", -1, &spi_pdata, sizeof(spi_pdata), &spi_window, 1)));
  spi_controller *ctlr = spi_busnum_to_master(0);
  SELFTEST_CHECK(ctlr);
  static gen_74x164_chip_platform_data chain = {.base = -1, .num_registers = 2, .init_data = nullptr};
  static const spi_board_info info = {.modalias = "74x164", .platform_data = &chain, .properties = nullptr,
                                      .controller_data = nullptr, .irq = 0, .max_speed_hz = 1000000,
                                      .bus_num = 0, .chip_select = 1, .mode = SPI_MODE_0};
  spi_device *spi = spi_new_device(ctlr, &info);
  SELFTEST_CHECK(spi && spi->dev.driver);
  gpio_chip *sr = find_chip("spi0.1");
  SELFTEST_CHECK(sr);
  SELFTEST_CHECK_EQ(sr->ngpio, 16);
  // Line 0 is bit 0 of the last byte sent: output 0 of the first register.
  SELFTEST_CHECK_EQ(gpio_request(static_cast<unsigned>(sr->base), "selftest"), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(static_cast<unsigned>(sr->base), 1), 0);
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(static_cast<unsigned>(sr->base)), 1);
  gpio_free(static_cast<unsigned>(sr->base));

  static const nxp_74hc153_platform_data mux = {400, 6, 7, 8, 9};
  platform_device *pdev = add_pdev("nxp-74hc153", -1, &mux, sizeof(mux));
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev) && pdev->dev.driver);
  for (unsigned line = 0; line < 8; line++)
    SELFTEST_CHECK_EQ(gpio_get_value_cansleep(400 + line), (0x5a >> line) & 1);
  SELFTEST_CHECK_EQ(gpio_request(400, "selftest"), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(400, 1), -EINVAL);
  gpio_free(400);

  static const int latch_gpios[] = {2, 3, 4, 5};
  static const gpio_latch_platform_data latch = {450, 4, latch_gpios, 4, false};
  pdev = add_pdev("gpio-latch", 7, &latch, sizeof(latch));
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(!pdev->dev.driver);
  SELFTEST_CHECK(!gpio_to_desc(450) || !gpiod_to_chip(gpio_to_desc(450)));
  return 0;
}

// Instructions per byte of an SMBus byte-data read (four bytes on the wire)
// and the bit rate the bus reaches in emulated time.
ZAVIK_SELFTEST(i2c_bench, selftest_stage::late) {
  SELFTEST_CHECK(bus0);
  i2c_client *pcf = find_client("0-0020");
  SELFTEST_CHECK(pcf);
  constexpr unsigned kReads = 16;
  write_c0_perfctl0((1u << 5) | 0xf);
  const u64 t0 = ktime_get_ns();
  const u32 c0 = read_c0_perfcnt0();
  for (unsigned i = 0; i < kReads; i++)
    SELFTEST_CHECK(i2c_smbus_read_byte_data(pcf, 0xff) >= 0);
  const u32 insns = read_c0_perfcnt0() - c0;
  const u64 ns = ktime_get_ns() - t0;
  const unsigned per_byte = insns / (kReads * 4);
  // Each byte is nine clocks; start, repeated start and stop add about three.
  const u64 bits = u64(kReads) * (4 * 9 + 3);
  const u32 us = static_cast<u32>(div_u64(ns, 1000));
  const unsigned hz = us ? static_cast<unsigned>(div_u64(bits * 1000000ull, us)) : 0;
  pr_info("i2c bench: SMBus byte-data read over i2c-gpio %u instructions per byte (report)\n", per_byte);
  pr_info("i2c bench: bit-banged bus at a 5 us half period %u bits per second (report)\n", hz);
  SELFTEST_CHECK(per_byte > 0 && hz > 0);
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// The bus of i2c_gpio_bus on its own, for boots whose chips stretch the clock.
i2c_adapter *stretch_bus() {
  static const i2c_gpio_platform_data pdata = {.sda_pin = kSda, .scl_pin = kScl, .udelay = 0, .timeout = 0,
                                               .sda_is_open_drain = 0, .scl_is_open_drain = 0,
                                               .scl_is_output_only = 0};
  platform_device *pdev = add_pdev("i2c-gpio", 0, &pdata, sizeof(pdata));
  if (IS_ERR_OR_NULL(pdev) || !pdev->dev.driver)
    return nullptr;
  i2c_adapter *adap = i2c_get_adapter(0);
  i2c_put_adapter(adap);
  return adap;
}

}  // namespace

// The chips hold the clock low for 200 ms after each byte, longer than the
// 100 ms the bus waits: the first data bit times out.
ZAVIK_SELFTEST(i2c_stretch_timeout, selftest_stage::late) {
  i2c_adapter *adap = stretch_bus();
  SELFTEST_CHECK(adap);
  SELFTEST_CHECK_EQ(i2c_smbus_xfer(adap, 0x20, 0, I2C_SMBUS_WRITE, 0xfe, I2C_SMBUS_BYTE, nullptr), -ETIMEDOUT);
  return 0;
}

// A stretch of 1 ms is waited out: the write and a read back go through.
ZAVIK_SELFTEST(i2c_stretch_short, selftest_stage::late) {
  i2c_adapter *adap = stretch_bus();
  SELFTEST_CHECK(adap);
  SELFTEST_CHECK_EQ(i2c_smbus_xfer(adap, 0x20, 0, I2C_SMBUS_WRITE, 0xfe, I2C_SMBUS_BYTE, nullptr), 0);
  i2c_smbus_data data;
  SELFTEST_CHECK_EQ(i2c_smbus_xfer(adap, 0x20, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
  SELFTEST_CHECK_EQ(data.byte, 0xfe);
  return 0;
}

}  // namespace zavik
