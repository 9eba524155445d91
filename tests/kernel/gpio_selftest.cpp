// Self-tests of the SoC GPIO controller on the emulated board: the chip at
// base 0, the output-enable sense of the SoC family, single-line writes, a
// both-edges interrupt following the pin, the refused line count, and the
// cost of one raw write.
#include <asm/cp0.h>
#include <asm/mach-ath79/ath79.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr u32 REG_OE = 0x00, REG_IN = 0x04, REG_OUT = 0x08, REG_SET = 0x0c;
constexpr u32 REG_INT_ENABLE = 0x14, REG_INT_TYPE = 0x18, REG_INT_POLARITY = 0x1c, REG_INT_MASK = 0x24;

u32 rd(u32 reg) { return ioread32(static_cast<u8 *>(ath79_gpio_base) + reg); }
void wr(u32 reg, u32 v) { iowrite32(v, static_cast<u8 *>(ath79_gpio_base) + reg); }

bool oe_inverted() { return !(soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x() || soc_is_ar933x()); }

// A line of the SoC chip no board device uses in the test boards.
constexpr unsigned kLine = 3;

}  // namespace

ZAVIK_SELFTEST(gpio_soc_chip, selftest_stage::late) {
  gpio_chip *chip = gpiochip_find(const_cast<char *>("ath79-gpio"), gpiochip_match_name);
  SELFTEST_CHECK(chip);
  SELFTEST_CHECK_EQ(chip->base, 0);
  SELFTEST_CHECK_EQ(chip->ngpio, 32);
  SELFTEST_CHECK(gpiod_to_chip(gpio_to_desc(31)) == chip);
  SELFTEST_CHECK(!chip->can_sleep);

  // Making a line an output sets its OE bit, or clears it where the sense is inverted.
  SELFTEST_CHECK_EQ(gpio_request_one(kLine, GPIO_REQ_DIR_IN, "selftest"), 0);
  const u32 bit = 1u << kLine;
  SELFTEST_CHECK_EQ(rd(REG_OE) & bit, oe_inverted() ? bit : 0u);
  SELFTEST_CHECK_EQ(gpio_direction_output(kLine, 0), 0);
  SELFTEST_CHECK_EQ(rd(REG_OE) & bit, oe_inverted() ? 0u : bit);
  SELFTEST_CHECK_EQ(gpiod_get_direction(gpio_to_desc(kLine)), 0);

  // One write touches one line.
  const u32 before = rd(REG_OUT);
  gpio_set_value(kLine, 1);
  SELFTEST_CHECK_EQ(rd(REG_OUT), before | bit);
  SELFTEST_CHECK_EQ(gpio_get_value(kLine), 1);
  gpio_set_value(kLine, 0);
  SELFTEST_CHECK_EQ(rd(REG_OUT), before & ~bit);
  SELFTEST_CHECK_EQ(gpio_get_value(kLine), 0);
  SELFTEST_CHECK_EQ(gpio_direction_input(kLine), 0);
  gpio_free(kLine);
  return 0;
}

namespace {

int edge_hits;
irqreturn_t count_edge(int, void *) {
  edge_hits++;
  return IRQ_HANDLED;
}

}  // namespace

// A both-edges line is armed for the edge away from its level, and re-armed
// by each interrupt. The edges come from driving the pin behind the core's
// back: an output's level is what the input register reads.
ZAVIK_SELFTEST(gpio_soc_both_edges, selftest_stage::late) {
  const u32 bit = 1u << kLine;
  int irq = gpio_to_irq(kLine);
  SELFTEST_CHECK(irq > 0);
  SELFTEST_CHECK_EQ(gpio_to_irq(kLine), irq);  // one mapping per line
  SELFTEST_CHECK_EQ(rd(REG_IN) & bit, 0u);
  edge_hits = 0;
  SELFTEST_CHECK_EQ(request_irq(static_cast<unsigned>(irq), count_edge, IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING,
                                "selftest", &edge_hits),
                    0);
  SELFTEST_CHECK(gpiochip_line_is_irq(gpiod_to_chip(gpio_to_desc(kLine)), kLine));
  SELFTEST_CHECK_EQ(gpio_direction_output(kLine, 1), -EIO);  // tied to an interrupt
  SELFTEST_CHECK_EQ(rd(REG_INT_TYPE) & bit, 0u);
  SELFTEST_CHECK_EQ(rd(REG_INT_POLARITY) & bit, bit);  // low now: armed for rising
  SELFTEST_CHECK_EQ(rd(REG_INT_ENABLE) & rd(REG_INT_MASK) & bit, bit);

  const u32 oe = rd(REG_OE);
  wr(REG_OE, oe_inverted() ? oe & ~bit : oe | bit);
  wr(REG_SET, bit);  // rising edge
  SELFTEST_CHECK_EQ(edge_hits, 1);
  SELFTEST_CHECK_EQ(rd(REG_INT_POLARITY) & bit, 0u);  // high now: armed for falling
  wr(0x10, bit);  // falling edge
  SELFTEST_CHECK_EQ(edge_hits, 2);
  SELFTEST_CHECK_EQ(rd(REG_INT_POLARITY) & bit, bit);
  wr(REG_OE, oe);

  free_irq(static_cast<unsigned>(irq), &edge_hits);
  SELFTEST_CHECK(!gpiochip_line_is_irq(gpiod_to_chip(gpio_to_desc(kLine)), kLine));
  SELFTEST_CHECK_EQ(rd(REG_INT_ENABLE) & bit, 0u);
  return 0;
}

namespace {

ath79_gpio_platform_data too_many = {.ngpios = 32, .oe_inverted = false};
resource second_gpio_res[] = {
    {.start = AR71XX_GPIO_BASE, .end = AR71XX_GPIO_BASE + AR71XX_GPIO_SIZE - 1, .flags = IORESOURCE_MEM},
};

}  // namespace

// A second controller asking for 32 lines is refused ("ngpios must be less
// than 32", which the boot test reads) and stays unbound.
ZAVIK_SELFTEST(gpio_soc_ngpios, selftest_stage::late) {
  platform_device *pdev = platform_device_alloc("ath79-gpio", 1);
  SELFTEST_CHECK(pdev);
  SELFTEST_CHECK_EQ(platform_device_add_resources(pdev, second_gpio_res, 1), 0);
  SELFTEST_CHECK_EQ(platform_device_add_data(pdev, &too_many, sizeof(too_many)), 0);
  SELFTEST_CHECK_EQ(platform_device_add(pdev), 0);
  SELFTEST_CHECK(pdev->dev.driver == nullptr);
  platform_device_unregister(pdev);
  return 0;
}

// Instructions of gpiod_set_raw_value on the SoC chip: validation, flags and
// one set or clear store.
ZAVIK_SELFTEST(gpio_bench, selftest_stage::late) {
  gpio_desc *desc = gpio_to_desc(kLine);
  SELFTEST_CHECK_EQ(gpiod_request(desc, "bench"), 0);
  SELFTEST_CHECK_EQ(gpiod_direction_output_raw(desc, 0), 0);
  constexpr u32 rounds = 1000;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  u32 t0 = read_c0_perfcnt0();
  for (u32 i = 0; i < rounds; i++)
    gpiod_set_raw_value(desc, static_cast<int>(i & 1));
  u32 per_call = (read_c0_perfcnt0() - t0) / rounds;
  pr_info("gpio bench: gpiod_set_raw_value %u instructions (budget 80)\n", per_call);
  (void)gpiod_direction_input(desc);
  gpiod_free(desc);
  SELFTEST_CHECK(per_call <= 80);
  return 0;
}

}  // namespace zavik
