// The "early" boot console: kernel messages on the SoC's UART, polled, from
// setup_arch until a real console takes over.
#include <asm/setup.h>
#include <zavik/console.h>
#include <zavik/init.h>

namespace zavik {

namespace {

// Stops at count or at a NUL; a line feed goes out as carriage return and line feed.
void early_console_write(console *, const char *s, unsigned int count) {
  for (; count && *s; count--, s++) {
    if (*s == '\n')
      prom_putchar('\r');
    prom_putchar(*s);
  }
}

console early_console_prom = {
    .name = "early",
    .write = early_console_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .match = nullptr,
    .flags = console_flag_replay | console_flag_boot,
    .index = -1,
    .cflag = 0,
    .speed = 0,
    .data = nullptr,
    .next = nullptr,
};

bool early_console_registered __initdata;

}  // namespace

__init void setup_early_printk() {
  if (early_console_registered)
    return;
  early_console_registered = true;
  early_console = &early_console_prom;
  register_console(&early_console_prom);
}

}  // namespace zavik
