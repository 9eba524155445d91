// The shift-register and multiplexer expanders on the host over the real GPIO
// core: the 74x164 chain's buffer order as its SPI writes show it, its
// set_multiple on the lines of one register, and the 74HC153's select pattern
// on a fake chip that logs each select write and which output was read.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/gpio/expanders.h>
#include <zavik/list.h>
#include <zavik/platform_device.h>
#include <zavik/radix-tree.h>
#include <zavik/spi/spi.h>

namespace zavik {

extern spi_driver gen_74x164_driver;
extern platform_driver nxp_74hc153_driver;

// The GPIO user interfaces, which these tests do not look at.
int gpiolib_cdev_register(gpio_device *) { return 0; }
void gpiolib_cdev_unregister(gpio_device *) {}
int gpiochip_sysfs_register(gpio_device *) { return 0; }
void gpiochip_sysfs_unregister(gpio_device *) {}
int gpiod_export(gpio_desc *desc, bool) { return desc ? -ENODEV : -EINVAL; }
void gpiod_unexport(gpio_desc *) {}
void gpiochip_irqchip_remove(gpio_chip *) {}
int alloc_chrdev_region(u32 *, unsigned, unsigned, const char *) { return -ENOSYS; }

// The SPI peer of the shift registers: every message's bytes, in order.
std::vector<std::vector<u8>> spi_sent;
int spi_setup(spi_device *) { return 0; }
int spi_sync(spi_device *, spi_message *msg) {
  spi_transfer *t;
  list_for_each_entry(t, &msg->transfers, transfer_list) {
    const u8 *p = static_cast<const u8 *>(t->tx_buf);
    spi_sent.emplace_back(p, p + t->len);
  }
  return 0;
}
int __spi_register_driver(module *, spi_driver *) { return 0; }

namespace {

// The SoC lines behind the 74HC153: S0 and S1 logged as written, 1Y and 2Y
// logged as read and reading their `in` level.
struct mux_lines {
  gpio_chip gc{};
  std::string log;
  int in[4] = {};
} lines;

int line_dir_in(gpio_chip *, unsigned) { return 0; }
int line_dir_out(gpio_chip *, unsigned, int) { return 0; }
void line_set(gpio_chip *, unsigned o, int v) { lines.log += (o ? "S1=" : "S0=") + std::to_string(v) + " "; }
int line_get(gpio_chip *, unsigned o) {
  lines.log += o == 2 ? "1Y " : "2Y ";
  return lines.in[o];
}

class ExpanderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool inited;
    if (!inited)
      radix_tree_init();
    inited = true;
  }
  void SetUp() override { host::reset_printk(); }
};

TEST_F(ExpanderTest, ShiftChainSendsTheLastRegisterFirst) {
  static u8 init[2] = {0x80, 0x01};
  gen_74x164_chip_platform_data pdata = {100, 2, init};
  spi_device spi{};
  device_initialize(&spi.dev);
  spi.dev.init_name = "spi0.1";
  spi.dev.platform_data = &pdata;
  spi_sent.clear();
  ASSERT_EQ(gen_74x164_driver.probe(&spi), 0);
  ASSERT_EQ(spi_sent.size(), 1u);
  EXPECT_EQ(spi_sent[0], (std::vector<u8>{0x80, 0x01}));  // the initial contents as given
  EXPECT_EQ(spi.bits_per_word, 8);

  // Line 0 is bit 0 of byte 1, the byte sent last; line 15 bit 7 of byte 0.
  ASSERT_EQ(gpio_request(100, "t"), 0);
  EXPECT_EQ(gpio_get_value_cansleep(100), 1);
  EXPECT_EQ(gpio_get_value_cansleep(115), 1);
  EXPECT_EQ(gpio_get_value_cansleep(108), 0);
  ASSERT_EQ(gpio_direction_output(100, 0), 0);
  EXPECT_EQ(spi_sent.back(), (std::vector<u8>{0x80, 0x00}));
  gpio_set_value_cansleep(109, 1);
  EXPECT_EQ(spi_sent.back(), (std::vector<u8>{0x82, 0x00}));

  // set_multiple with a mask covering lines 8-15 changes byte 0 only, in one write.
  gpio_chip *gc = gpiod_to_chip(gpio_to_desc(100));
  ASSERT_TRUE(gc);
  unsigned long mask = 0xff00, bits = 0x5a00 | 0x00ff;
  const size_t writes = spi_sent.size();
  gc->set_multiple(gc, &mask, &bits);
  EXPECT_EQ(spi_sent.size(), writes + 1);
  EXPECT_EQ(spi_sent.back(), (std::vector<u8>{0x5a, 0x00}));
  // A read gives the buffer, not the pins: nothing is sent.
  EXPECT_EQ(gpio_get_value_cansleep(109), 1);
  EXPECT_EQ(spi_sent.size(), writes + 1);
  gpio_free(100);
  EXPECT_EQ(gen_74x164_driver.remove(&spi), 0);

  spi.dev.platform_data = nullptr;
  EXPECT_EQ(gen_74x164_driver.probe(&spi), -EINVAL);
  EXPECT_NE(std::string(host::printk_messages.text).find("No configuration data available."), std::string::npos);
  devres_release_all(&spi.dev);  // what the driver core does when a probed driver goes
}

TEST_F(ExpanderTest, MultiplexerSelectPattern) {
  lines.gc.label = "soc";
  lines.gc.base = 0;
  lines.gc.ngpio = 4;
  lines.gc.direction_input = line_dir_in;
  lines.gc.direction_output = line_dir_out;
  lines.gc.get = line_get;
  lines.gc.set = line_set;
  ASSERT_EQ(gpiochip_add_data(&lines.gc, nullptr), 0);

  nxp_74hc153_platform_data pdata = {200, 0, 1, 2, 3};
  platform_device pdev{};
  pdev.name = "nxp-74hc153";
  pdev.id = -1;
  device_initialize(&pdev.dev);
  pdev.dev.init_name = "nxp-74hc153";
  pdev.dev.platform_data = &pdata;
  ASSERT_EQ(nxp_74hc153_driver.probe(&pdev), 0);

  struct row {
    unsigned line;
    const char *log;
  } rows[] = {
      {6, "S0=0 S1=1 2Y "},
      {1, "S0=1 S1=0 1Y "},
      {0, "S0=0 S1=0 1Y "},
      {7, "S0=1 S1=1 2Y "},
  };
  lines.in[2] = 0;
  lines.in[3] = 1;
  for (const row &r : rows) {
    lines.log.clear();
    EXPECT_EQ(gpio_get_value_cansleep(200 + r.line), r.line & 4 ? 1 : 0) << r.line;
    EXPECT_EQ(lines.log, r.log) << r.line;
  }
  ASSERT_EQ(gpio_request(203, "t"), 0);
  EXPECT_EQ(gpio_direction_output(203, 1), -EINVAL);
  lines.log.clear();
  gpio_set_value_cansleep(203, 1);
  EXPECT_EQ(lines.log, "");  // writing a line does nothing
  gpio_free(203);
  EXPECT_EQ(nxp_74hc153_driver.remove(&pdev), 0);
  EXPECT_FALSE(gpiochip_is_requested(&lines.gc, 0));
  gpiochip_remove(&lines.gc);
}

}  // namespace

}  // namespace zavik
