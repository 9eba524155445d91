// Pin functions of the GPIO block: the function words that route SoC
// functions (UART, SPI chip selects, LED outputs) to pins, the direction bits,
// and the per-pin output selectors of the newer SoCs.
#include <asm/mach-ath79/ath79.h>
#include <zavik/bug.h>

namespace zavik {

namespace {

u32 gpio_function_reg() {
  if (ath79_soc >= ATH79_SOC_AR7130 && ath79_soc <= ATH79_SOC_AR9331)
    return AR71XX_GPIO_REG_FUNC;
  if (ath79_soc >= ATH79_SOC_AR9341 && ath79_soc <= ATH79_SOC_QCA956X)
    return AR934X_GPIO_REG_FUNC;
  BUG();
}

void gpio_rmw_readback(u32 reg, u32 set, u32 clear) {
  ath79_gpio_wr(reg, (ath79_gpio_rr(reg) & ~clear) | set);
  (void)ath79_gpio_rr(reg);
}

}  // namespace

void ath79_gpio_function_setup(u32 set, u32 clear) { gpio_rmw_readback(gpio_function_reg(), set, clear); }

void ath79_gpio_function_enable(u32 mask) { ath79_gpio_function_setup(mask, 0); }

void ath79_gpio_function_disable(u32 mask) { ath79_gpio_function_setup(0, mask); }

void ath79_gpio_function2_setup(u32 set, u32 clear) {
  BUG_ON(!(ath79_soc >= ATH79_SOC_AR7130 && ath79_soc <= ATH79_SOC_AR9331));
  gpio_rmw_readback(AR71XX_GPIO_REG_FUNC2, set, clear);
}

// From AR934x on (AR934x, QCA953x, QCA955x, TP9343, QCA956x) a pin is driven
// when its output-enable bit is 0; on the older families when it is 1. This is
// the sense the GPIO controller itself uses for these SoCs.
int ath79_gpio_direction_select(unsigned gpio, bool oe) {
  bool inverted = soc_is_ar934x() || soc_is_qca953x() || soc_is_qca955x() || soc_is_tp9343() ||
                  soc_is_qca956x();
  u32 bit = 1u << gpio;
  u32 v = ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  if (oe != inverted)
    v |= bit;
  else
    v &= ~bit;
  ath79_gpio_wr(AR71XX_GPIO_REG_OE, v);
  return 0;
}

// One selector byte per pin, four pins per word, pin 0 in the low byte.
void ath79_gpio_output_select(unsigned gpio, u8 val) {
  BUG_ON(!(soc_is_ar934x() || soc_is_qca953x() || soc_is_qca955x() || soc_is_qca956x()));
  u32 reg = AR934X_GPIO_REG_OUT_FUNC0 + 4 * (gpio / 4);
  u32 shift = 8 * (gpio % 4);
  u32 v = ath79_gpio_rr(reg);
  v = (v & ~(0xffu << shift)) | (static_cast<u32>(val) << shift);
  ath79_gpio_wr(reg, v);
  (void)ath79_gpio_rr(reg);
}

}  // namespace zavik
