// Self-tests of the SPI layer on the emulated board: the SoC controller on
// the emulator's NOR flash (identification through bit-bang and the direct
// window read against the image), the core's registration refusals, and on
// the qvlyn board the unqueued controller with the CPLD's commands.
#include <asm/cp0.h>
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/sched.h>
#include <zavik/gpio.h>
#include <zavik/ioport.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/spi/ath79.h>
#include <zavik/spi/spi_gpio.h>
#include <zavik/spi/qvlyn-cpld.h>
#include <zavik/spi/spi.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

const resource spi_window = {.start = 0x1f000000, .end = 0x1fffffff, .name = "spi", .flags = IORESOURCE_MEM};

// The image tests/boot/make_flash_image.py writes: byte i is (i * 7 + 3) & 0xff.
u8 image_byte(u32 i) { return static_cast<u8>(i * 7 + 3); }

platform_device *register_ath79_spi() {
  static ath79_spi_platform_data pdata = {.bus_num = 0, .num_chipselect = 3, .cs_gpios = nullptr};
  platform_device_info info = {nullptr, nullptr, "ath79-spi", -1, &spi_window, 1, &pdata, sizeof(pdata), 0, nullptr};
  return platform_device_register_full(&info);
}

spi_device *find_spi_device(const char *name) {
  device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, name);
  return dev ? to_spi_device(dev) : nullptr;
}

spi_device *nor;

}  // namespace

ZAVIK_SELFTEST(spi_ath79_nor, selftest_stage::late) {
  platform_device *pdev = register_ath79_spi();
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  spi_controller *ctlr = spi_busnum_to_master(0);
  SELFTEST_CHECK(ctlr);

  static const spi_board_info nor_info = {
      .modalias = "selftest-nor", .platform_data = nullptr, .properties = nullptr, .controller_data = nullptr,
      .irq = 0, .max_speed_hz = 25000000, .bus_num = 0, .chip_select = 0, .mode = SPI_MODE_0};
  SELFTEST_CHECK_EQ(spi_register_board_info(&nor_info, 1), 0);
  nor = find_spi_device("spi0.0");
  SELFTEST_CHECK(nor);

  // RDID through the bit-banged lines: the chip's JEDEC bytes.
  const u8 rdid = 0x9f;
  u8 id[3] = {};
  SELFTEST_CHECK_EQ(spi_write_then_read(nor, &rdid, 1, id, 3), 0);
  pr_info("spi selftest: RDID %02x %02x %02x\n", id[0], id[1], id[2]);
  SELFTEST_CHECK_EQ(id[0], 0xef);

  // A READ of 64 bytes at 0x1234 (more than the shared buffer holds) and the
  // direct window read give the image's bytes.
  const u8 read_cmd[4] = {0x03, 0x00, 0x12, 0x34};
  static u8 buf[64], win[4096];
  SELFTEST_CHECK_EQ(spi_write_then_read(nor, read_cmd, 4, buf, sizeof(buf)), 0);
  for (u32 i = 0; i < sizeof(buf); i++)
    SELFTEST_CHECK_EQ(buf[i], image_byte(0x1234 + i));

  SELFTEST_CHECK(spi_flash_read_supported(nor));
  spi_flash_read_message msg{};
  msg.buf = win;
  msg.from = 0x2000;
  msg.len = sizeof(win);
  msg.read_opcode = 0x0b;
  msg.addr_width = 3;
  msg.dummy_bytes = 1;
  msg.opcode_nbits = msg.addr_nbits = msg.data_nbits = 1;
  SELFTEST_CHECK_EQ(spi_flash_read(nor, &msg), 0);
  SELFTEST_CHECK_EQ(msg.retlen, sizeof(win));
  for (u32 i = 0; i < sizeof(win); i++)
    SELFTEST_CHECK_EQ(win[i], image_byte(0x2000 + i));
  // Back under software control, the lines work as before.
  id[0] = 0;
  SELFTEST_CHECK_EQ(spi_write_then_read(nor, &rdid, 1, id, 3), 0);
  SELFTEST_CHECK_EQ(id[0], 0xef);

  // A 4-byte address is refused before any register is touched.
  msg.addr_width = 4;
  SELFTEST_CHECK_EQ(spi_flash_read(nor, &msg), -EOPNOTSUPP);

  // Every transfer was counted: RDID twice, READ once (two transfers each).
  SELFTEST_CHECK_EQ(nor->statistics.messages, 3u);
  SELFTEST_CHECK_EQ(nor->statistics.transfers, 6u);
  SELFTEST_CHECK_EQ(nor->statistics.spi_sync_immediate, 3u);
  SELFTEST_CHECK_EQ(nor->statistics.bytes_rx, 3u + 64u + 3u);

  // The statistics files print bare numbers.
  char text[32];
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "bus/spi/devices/spi0.0/statistics/messages", text, sizeof(text)), 1);
  SELFTEST_CHECK(!strcmp(text, "3"));
  SELFTEST_CHECK(read_pseudo("sysfs", "class/spi_master/spi0/statistics/transfer_bytes_histo_64-127", text,
                             sizeof(text)) == 1);
  SELFTEST_CHECK(!strcmp(text, "1"));
  SELFTEST_CHECK(read_pseudo("sysfs", "class/spi_master/spi0/statistics/bytes_tx", text, sizeof(text)) > 0);
  SELFTEST_CHECK(!strcmp(text, "6"));

  // An asynchronous message runs in the controller's pump thread.
  SELFTEST_CHECK(!strcmp(ctlr->kworker_task->comm, "spi0"));
  static completion async_done;
  init_completion(&async_done);
  u8 async_id[3] = {};
  spi_transfer at[2] = {};
  at[0].tx_buf = &rdid;
  at[0].len = 1;
  at[1].rx_buf = async_id;
  at[1].len = 3;
  spi_message am;
  spi_message_init_with_transfers(&am, at, 2);
  am.complete = [](void *done) { complete(static_cast<completion *>(done)); };
  am.context = &async_done;
  SELFTEST_CHECK_EQ(spi_async(nor, &am), 0);
  SELFTEST_CHECK(wait_for_completion_timeout(&async_done, HZ) > 0);
  SELFTEST_CHECK_EQ(am.status, 0);
  SELFTEST_CHECK_EQ(am.actual_length, 4u);
  SELFTEST_CHECK_EQ(async_id[0], 0xef);
  SELFTEST_CHECK_EQ(nor->statistics.spi_async, 1u);
  spi_controller_put(ctlr);
  return 0;
}

// The core's refusals: a taken bus number, a chip select beyond the count,
// one in use, dual and quad together, and modes without a word routine.
ZAVIK_SELFTEST(spi_core_refusals, selftest_stage::late) {
  spi_controller *ctlr = spi_busnum_to_master(0);
  SELFTEST_CHECK(ctlr);

  spi_controller *second = spi_alloc_master(ctlr->dev.parent, 0);
  SELFTEST_CHECK(second);
  second->bus_num = 0;
  SELFTEST_CHECK_EQ(spi_register_controller(second), -EBUSY);
  spi_master_put(second);

  spi_device *spi = spi_alloc_device(ctlr);
  SELFTEST_CHECK(spi);
  // Only chip select 0 without a GPIO select reads through the window.
  spi->chip_select = 1;
  SELFTEST_CHECK(!spi_flash_read_supported(spi));
  spi->chip_select = 0;
  spi->cs_gpio = 5;
  SELFTEST_CHECK(!spi_flash_read_supported(spi));
  spi->cs_gpio = -ENOENT;
  spi->chip_select = 3;
  SELFTEST_CHECK_EQ(spi_add_device(spi), -EINVAL);
  spi->chip_select = 0;
  SELFTEST_CHECK_EQ(spi_add_device(spi), -EBUSY);
  spi_dev_put(spi);

  static const u16 refused_modes[] = {SPI_MODE_1, SPI_MODE_2, SPI_MODE_3, SPI_TX_DUAL | SPI_TX_QUAD};
  for (u16 mode : refused_modes) {
    spi = spi_alloc_device(ctlr);
    SELFTEST_CHECK(spi);
    spi->chip_select = 1;
    spi->mode = mode;
    spi->max_speed_hz = 1000000;
    SELFTEST_CHECK_EQ(spi_add_device(spi), -EINVAL);
    spi_dev_put(spi);
  }
  spi_controller_put(ctlr);
  return 0;
}

// Instructions per byte of a bit-banged transfer at 25 MHz, and per 4 KiB
// read through the window: two run lengths, so the set-up cost drops out.
ZAVIK_SELFTEST(spi_bench, selftest_stage::late) {
  SELFTEST_CHECK(nor);
  static u8 tx[2048];
  auto run = [](unsigned len) {
    spi_transfer t{};
    t.tx_buf = tx;
    t.len = len;
    write_c0_perfctl0((1u << 5) | 0xf);
    u32 t0 = read_c0_perfcnt0();
    (void)spi_sync_transfer(nor, &t, 1);
    return read_c0_perfcnt0() - t0;
  };
  u32 per_byte = (run(2048) - run(1024)) / 1024;
  pr_info("spi bench: bit-bang at 25 MHz %u instructions per byte (budget 250)\n", per_byte);

  static u8 win[8192];
  auto window = [](unsigned len) {
    spi_flash_read_message msg{};
    msg.buf = win;
    msg.len = len;
    msg.addr_width = 3;
    msg.opcode_nbits = msg.addr_nbits = msg.data_nbits = 1;
    write_c0_perfctl0((1u << 5) | 0xf);
    u32 t0 = read_c0_perfcnt0();
    (void)spi_flash_read(nor, &msg);
    return read_c0_perfcnt0() - t0;
  };
  u32 per_4k = window(8192) - window(4096);
  pr_info("spi bench: direct window read %u instructions per 4 KiB (report)\n", per_4k);
  SELFTEST_CHECK(per_byte <= 250);
  return 0;
}

// The qvlyn board: the controller with its own queue, and the CPLD's output
// register as GPIO lines 32 to 40.
ZAVIK_SELFTEST(spi_qvlyn_cpld, selftest_stage::late) {
  u8 byte;
  SELFTEST_CHECK_EQ(qvlyn_cpld_read(&byte, 1), -ENODEV);
  platform_device *pdev = platform_device_register_simple("qvlyn-spi", -1, &spi_window, 1);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));

  static qvlyn_cpld_platform_data pdata = {.gpio_base = 32};
  static const spi_board_info cpld_info = {
      .modalias = "spi-qvlyn-cpld", .platform_data = &pdata, .properties = nullptr, .controller_data = nullptr,
      .irq = 0, .max_speed_hz = 25000000, .bus_num = 0, .chip_select = 1, .mode = SPI_MODE_0};
  SELFTEST_CHECK_EQ(spi_register_board_info(&cpld_info, 1), 0);
  spi_device *cpld = find_spi_device("spi0.1");
  SELFTEST_CHECK(cpld);
  SELFTEST_CHECK(cpld->dev.driver);
  SELFTEST_CHECK_EQ(cpld->mode, SPI_TX_DUAL);

  // Probe wrote the initial 0x8f; line 2 low makes it 0x8b.
  const unsigned long msgs = cpld->statistics.spi_sync;
  SELFTEST_CHECK_EQ(gpio_request(34, "selftest"), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(34, 0), 0);
  SELFTEST_CHECK_EQ(cpld->statistics.spi_sync, msgs + 1);
  SELFTEST_CHECK_EQ(gpio_get_value_cansleep(34), 0);

  // Line 8 has its own one-byte command, sent only when the bit changes.
  SELFTEST_CHECK_EQ(gpio_request(40, "selftest"), 0);
  SELFTEST_CHECK_EQ(gpio_direction_output(40, 1), 0);
  SELFTEST_CHECK_EQ(cpld->statistics.spi_sync, msgs + 2);
  gpio_set_value_cansleep(40, 1);
  SELFTEST_CHECK_EQ(cpld->statistics.spi_sync, msgs + 2);

  // The lines are outputs only.
  SELFTEST_CHECK_EQ(gpio_request(36, "selftest"), 0);
  SELFTEST_CHECK_EQ(gpio_direction_input(36), -EOPNOTSUPP);

  // NAND data moves with the CPLD bound; with no NAND chip the data line idles high.
  u8 data[4] = {};
  SELFTEST_CHECK_EQ(qvlyn_cpld_read(data, sizeof(data)), 0);
  SELFTEST_CHECK_EQ(data[0], 0xff);
  const u8 out[2] = {0xb4, 0x5a};
  SELFTEST_CHECK_EQ(qvlyn_cpld_write(out, sizeof(out)), 0);
  gpio_free(34);
  gpio_free(36);
  gpio_free(40);

  // A message whose last transfer keeps the select holds the bus for the
  // CPLD: a message for chip select 0 waits until the CPLD lets it go.
  static const spi_board_info flash_info = {
      .modalias = "selftest-flash", .platform_data = nullptr, .properties = nullptr, .controller_data = nullptr,
      .irq = 0, .max_speed_hz = 25000000, .bus_num = 0, .chip_select = 0, .mode = SPI_MODE_0};
  SELFTEST_CHECK_EQ(spi_register_board_info(&flash_info, 1), 0);
  spi_device *flash = find_spi_device("spi0.0");
  SELFTEST_CHECK(flash);
  static const u8 cmd = 0x0c;
  spi_transfer keep{};
  keep.tx_buf = &cmd;
  keep.len = 1;
  keep.cs_change = 1;
  SELFTEST_CHECK_EQ(spi_sync_transfer(cpld, &keep, 1), 0);

  static int flash_done;
  static const u8 rdid = 0x9f;
  spi_transfer ft{};
  ft.tx_buf = &rdid;
  ft.len = 1;
  spi_message fm;
  spi_message_init_with_transfers(&fm, &ft, 1);
  fm.complete = [](void *) { flash_done++; };
  SELFTEST_CHECK_EQ(spi_async(flash, &fm), 0);
  SELFTEST_CHECK_EQ(flash_done, 0);
  SELFTEST_CHECK_EQ(fm.status, -EINPROGRESS);

  keep.cs_change = 0;
  SELFTEST_CHECK_EQ(spi_sync_transfer(cpld, &keep, 1), 0);
  SELFTEST_CHECK_EQ(flash_done, 1);
  SELFTEST_CHECK_EQ(fm.status, 0);
  SELFTEST_CHECK_EQ(fm.actual_length, 1u);

  // A message without transfers completes at once.
  spi_message empty;
  spi_message_init(&empty);
  SELFTEST_CHECK_EQ(spi_sync(cpld, &empty), -EINVAL);
  return 0;
}

// SPI over GPIO lines 11 (clock), 12 (MOSI) and 13 (MISO), with the board
// wiring 12 to 13: what is sent comes back. A second controller without
// MISO receives zeros, and a mode-3 device leaves the clock idling high.
ZAVIK_SELFTEST(spi_gpio_loopback, selftest_stage::late) {
  static spi_gpio_platform_data pdata = {.sck = 11, .mosi = 12, .miso = 13, .num_chipselect = 2};
  platform_device_info info = {nullptr, nullptr, "spi_gpio", 1, nullptr, 0, &pdata, sizeof(pdata), 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev));
  SELFTEST_CHECK(pdev->dev.driver);

  spi_board_info bi = {.modalias = "selftest-loop", .platform_data = nullptr, .properties = nullptr,
                       .controller_data = reinterpret_cast<void *>(SPI_GPIO_NO_CHIPSELECT), .irq = 0,
                       .max_speed_hz = 1000000, .bus_num = 1, .chip_select = 0, .mode = SPI_MODE_0};
  SELFTEST_CHECK_EQ(spi_register_board_info(&bi, 1), 0);
  spi_device *loop = find_spi_device("spi1.0");
  SELFTEST_CHECK(loop);
  const u8 tx[3] = {0xa5, 0x3c, 0xff};
  u8 rx[3] = {};
  spi_transfer t{};
  t.tx_buf = tx;
  t.rx_buf = rx;
  t.len = 3;
  SELFTEST_CHECK_EQ(spi_sync_transfer(loop, &t, 1), 0);
  SELFTEST_CHECK(!memcmp(tx, rx, 3));

  bi.chip_select = 1;
  bi.mode = SPI_MODE_3;
  SELFTEST_CHECK_EQ(spi_register_board_info(&bi, 1), 0);
  spi_device *mode3 = find_spi_device("spi1.1");
  SELFTEST_CHECK(mode3);
  SELFTEST_CHECK_EQ(spi_sync_transfer(mode3, &t, 1), 0);
  SELFTEST_CHECK(!memcmp(tx, rx, 3));
  SELFTEST_CHECK_EQ(gpio_get_value(11), 1);

  static spi_gpio_platform_data no_miso = {.sck = 14, .mosi = 15, .miso = SPI_GPIO_NO_MISO, .num_chipselect = 1};
  platform_device_info info2 = {nullptr, nullptr, "spi_gpio", 2, nullptr, 0, &no_miso, sizeof(no_miso), 0, nullptr};
  platform_device *pdev2 = platform_device_register_full(&info2);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(pdev2));
  spi_controller *ctlr2 = spi_busnum_to_master(2);
  SELFTEST_CHECK(ctlr2);
  SELFTEST_CHECK_EQ(ctlr2->flags, SPI_MASTER_NO_RX);
  bi.bus_num = 2;
  bi.chip_select = 0;
  bi.mode = SPI_MODE_0;
  SELFTEST_CHECK_EQ(spi_register_board_info(&bi, 1), 0);
  spi_device *deaf = find_spi_device("spi2.0");
  SELFTEST_CHECK(deaf);
  memset(rx, 0x55, sizeof(rx));
  SELFTEST_CHECK_EQ(spi_sync_transfer(deaf, &t, 1), 0);
  SELFTEST_CHECK(rx[0] == 0 && rx[1] == 0 && rx[2] == 0);
  spi_controller_put(ctlr2);

  // Without platform data there is nothing to build.
  SELFTEST_CHECK(!IS_ERR_OR_NULL(platform_device_register_simple("spi_gpio", 3, nullptr, 0)));
  SELFTEST_CHECK(!spi_busnum_to_master(3));
  return 0;
}

}  // namespace zavik
