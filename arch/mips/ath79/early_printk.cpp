// The polled character output of the early console: the SoC's UART, an
// 8250-type one on most families and the SoC's own on AR933x. The UART kind
// is picked from the revision ID on first use, before the SoC is identified.
#include <asm/mach-ath79/ath79.h>

namespace zavik {

void (*early_putchar_fn)(char);

namespace {

void wait_uart_8250_idle() {
  constexpr u32 idle = UART_LSR_THRE | UART_LSR_TEMT;
  while ((ath79_uart_rr(UART_REG_LSR) & idle) != idle) {
  }
}

void prom_putchar_ar71xx(char c) {
  wait_uart_8250_idle();
  ath79_uart_wr(UART_REG_TX, static_cast<u8>(c));
  wait_uart_8250_idle();
}

void wait_uart_ar933x_ready() {
  while (!(ath79_uart_rr(AR933X_UART_DATA_REG) & AR933X_UART_DATA_TX_CSR)) {
  }
}

void prom_putchar_ar933x(char c) {
  wait_uart_ar933x_ready();
  ath79_uart_wr(AR933X_UART_DATA_REG,
                (static_cast<u8>(c) & AR933X_UART_DATA_TX_RX_MASK) | AR933X_UART_DATA_TX_CSR);
  wait_uart_ar933x_ready();
}

// Unknown SoC: there may be no UART where we would poll, so stay silent.
void prom_putchar_dummy(char) {}

void prom_enable_uart(u32 func_bit) {
  ath79_gpio_wr(AR71XX_GPIO_REG_FUNC, ath79_gpio_rr(AR71XX_GPIO_REG_FUNC) | func_bit);
}

void prom_putchar_init() {
  u32 major = ath79_reset_rr(AR71XX_RESET_REG_REV_ID) & REV_ID_MAJOR_MASK;

  switch (major) {
    case REV_ID_MAJOR_AR71XX:
    case REV_ID_MAJOR_AR913X:
      prom_enable_uart(AR71XX_GPIO_FUNC_UART_EN);
      early_putchar_fn = prom_putchar_ar71xx;
      break;
    case REV_ID_MAJOR_AR7240:
    case REV_ID_MAJOR_AR7241:
    case REV_ID_MAJOR_AR7242:
      prom_enable_uart(AR724X_GPIO_FUNC_UART_EN);
      early_putchar_fn = prom_putchar_ar71xx;
      break;
    case REV_ID_MAJOR_AR9330:
    case REV_ID_MAJOR_AR9331:
      prom_enable_uart(AR724X_GPIO_FUNC_UART_EN);
      early_putchar_fn = prom_putchar_ar933x;
      break;
    case REV_ID_MAJOR_AR9341:
    case REV_ID_MAJOR_AR9342:
    case REV_ID_MAJOR_AR9344:
    case REV_ID_MAJOR_QCA9533:
    case REV_ID_MAJOR_QCA9533_V2:
    case REV_ID_MAJOR_QCA9556:
    case REV_ID_MAJOR_QCA9558:
    case REV_ID_MAJOR_TP9343:
    case REV_ID_MAJOR_QCA956X:
      early_putchar_fn = prom_putchar_ar71xx;
      break;
    default:
      early_putchar_fn = prom_putchar_dummy;
      break;
  }
}

}  // namespace

void prom_putchar(char c) {
  if (!early_putchar_fn)
    prom_putchar_init();
  early_putchar_fn(c);
}

}  // namespace zavik
