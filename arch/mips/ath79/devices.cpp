// The devices every board of these SoCs has: the GPIO controller, the serial
// port and the watchdog, registered as platform devices before the board's
// own setup runs.
#include <asm/mach-ath79/ath79.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/serial_8250.h>

namespace zavik {

// Null until ath79_gpio_init stores the GPIO block's KSEG1 address as its last step, so code that
// goes through this pointer must run after that call.
void *ath79_gpio_base;

namespace {

// The MIPS segment that reaches the low 512 MB of physical memory uncached and without page
// tables. OR-ing it onto a physical address below 0x20000000 gives a usable pointer, for example
// 0x1f000000 becomes 0xbf000000.
constexpr unsigned long KSEG1 = 0xa0000000;

// MISC controller sources 2 (GPIO) and 3 (UART), numbered from 8.
constexpr u32 ATH79_MISC_IRQ_GPIO = 10;
constexpr u32 ATH79_MISC_IRQ_UART = 11;

constexpr u32 AR71XX_UART_SIZE = 0x100;
constexpr u32 AR71XX_RESET_REG_WDOG_CTRL = 0x08;
// Two 32-bit registers, starting at the control register: offsets 0x08 to 0x0f of the reset block.
constexpr u32 ATH79_WDT_SIZE = 8;

// Port access and flags as the 8250 driver reads them: 32-bit memory
// accesses; configure at boot, skip the UART test, map the registers.
constexpr u8 UPIO_MEM32 = 3;
constexpr u32 UPF_SKIP_TEST = 1u << 6;
constexpr u32 UPF_BOOT_AUTOCONF = 1u << 28;
constexpr u32 UPF_IOREMAP = 1u << 31;

// Resource ends are inclusive, hence the -1: the window covers offsets 0x00 to 0xff.
resource ath79_uart_resources[] = {
    {.start = AR71XX_UART_BASE, .end = AR71XX_UART_BASE + AR71XX_UART_SIZE - 1, .flags = IORESOURCE_MEM},
};

// The record list ends with a record whose flags are 0.
plat_serial8250_port ath79_uart_data[] = {
    {
        .mapbase = AR71XX_UART_BASE,
        .irq = ATH79_MISC_IRQ_UART,
        .regshift = 2,
        .iotype = UPIO_MEM32,
        .flags = UPF_BOOT_AUTOCONF | UPF_IOREMAP | UPF_SKIP_TEST,
    },
    {},
};

platform_device ath79_uart_device = {
    .name = "serial8250",
    .id = 0,
    .dev = {.platform_data = ath79_uart_data},
    .num_resources = ARRAY_SIZE(ath79_uart_resources),
    .resource_ = ath79_uart_resources,
};

// This driver gets its interrupt as a second resource, where the 8250 device carries it in its
// port record.
resource ar933x_uart_resources[] = {
    {.start = AR71XX_UART_BASE, .end = AR71XX_UART_BASE + AR71XX_UART_SIZE - 1, .flags = IORESOURCE_MEM},
    {.start = ATH79_MISC_IRQ_UART, .end = ATH79_MISC_IRQ_UART, .flags = IORESOURCE_IRQ},
};

platform_device ar933x_uart_device = {
    .name = "ar933x-uart",
    .id = -1,
    .num_resources = ARRAY_SIZE(ar933x_uart_resources),
    .resource_ = ar933x_uart_resources,
};

resource ath79_wdt_resources[] = {
    {.start = AR71XX_RESET_BASE + AR71XX_RESET_REG_WDOG_CTRL,
     .end = AR71XX_RESET_BASE + AR71XX_RESET_REG_WDOG_CTRL + ATH79_WDT_SIZE - 1,
     .flags = IORESOURCE_MEM},
};

platform_device ath79_wdt_device = {
    .name = "ath79-wdt",
    .id = -1,
    .num_resources = ARRAY_SIZE(ath79_wdt_resources),
    .resource_ = ath79_wdt_resources,
};

resource ath79_gpio_resources[] = {
    {.start = AR71XX_GPIO_BASE, .end = AR71XX_GPIO_BASE + AR71XX_GPIO_SIZE - 1, .flags = IORESOURCE_MEM},
    {.start = ATH79_MISC_IRQ_GPIO, .end = ATH79_MISC_IRQ_GPIO, .flags = IORESOURCE_IRQ},
};

// Filled by ath79_gpio_init before the device is registered. oe_inverted stays false on the
// families that don't set it.
ath79_gpio_platform_data ath79_gpio_pdata;

platform_device ath79_gpio_device = {
    .name = "ath79-gpio",
    .id = -1,
    .dev = {.platform_data = &ath79_gpio_pdata},
    .num_resources = ARRAY_SIZE(ath79_gpio_resources),
    .resource_ = ath79_gpio_resources,
};

}  // namespace

// Turns on the UART pins where the family has a function bit for them, then registers one of two
// devices: the 8250 port or the AR933x's own. The SoC must already be identified, since an unknown
// one ends in BUG().
__init void ath79_register_uart() {
  unsigned long rate = ath79_get_sys_clk_rate("uart");

  // The enable bit differs between these two groups. The later families get no function bit here.
  if (soc_is_ar71xx() || soc_is_ar913x())
    ath79_gpio_function_enable(AR71XX_GPIO_FUNC_UART_EN);
  else if (soc_is_ar724x() || soc_is_ar933x())
    ath79_gpio_function_enable(AR724X_GPIO_FUNC_UART_EN);

  if (soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x() || soc_is_ar934x() || soc_is_qca953x() ||
      soc_is_qca955x() || soc_is_tp9343() || soc_is_qca956x()) {
    // The clock is known only at run time, so it goes into the first record before registration
    // lets the driver read it.
    ath79_uart_data[0].uartclk = static_cast<u32>(rate);
    (void)platform_device_register(&ath79_uart_device);
  } else if (soc_is_ar933x()) {
    (void)platform_device_register(&ar933x_uart_device);
  } else {
    BUG();
  }
}

__init void ath79_register_wdt() { (void)platform_device_register(&ath79_wdt_device); }

// Picks the line count and the output-enable polarity for the SoC, then registers the controller.
// Both must be set first because the device points at this one shared record.
__init void ath79_gpio_init() {
  if (soc_is_ar71xx()) {
    ath79_gpio_pdata.ngpios = 16;
  } else if (soc_is_ar7240()) {
    ath79_gpio_pdata.ngpios = 18;
  } else if (soc_is_ar7241() || soc_is_ar7242()) {
    ath79_gpio_pdata.ngpios = 20;
  } else if (soc_is_ar913x()) {
    ath79_gpio_pdata.ngpios = 22;
  } else if (soc_is_ar933x()) {
    ath79_gpio_pdata.ngpios = 30;
  } else if (soc_is_ar934x() || soc_is_tp9343() || soc_is_qca956x()) {
    ath79_gpio_pdata.ngpios = 23;
    ath79_gpio_pdata.oe_inverted = true;
  } else if (soc_is_qca953x()) {
    ath79_gpio_pdata.ngpios = 18;
    ath79_gpio_pdata.oe_inverted = true;
  } else if (soc_is_qca955x()) {
    ath79_gpio_pdata.ngpios = 24;
    ath79_gpio_pdata.oe_inverted = true;
  } else {
    BUG();
  }

  (void)platform_device_register(&ath79_gpio_device);
  // Gives direct register access without waiting for a driver to map the block.
  ath79_gpio_base = reinterpret_cast<void *>(KSEG1 | AR71XX_GPIO_BASE);
}

}  // namespace zavik
