// /sys/class/gpio and the debugfs listing on the SoC chip, with pin 3 wired
// to pin 5 by the emulator (--gpio-loop 3:5): export checks, direction and
// value files with active low, a poll on "value" woken by each edge, the
// chip directory, and the listing line of an exported input.
#include <zu.h>

#include "gpio_common.h"

using namespace zu;

namespace {

constexpr short POLLPRI = 2, POLLERR = 8;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("gpio_sysfs: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// The file's text, or an empty string.
const char *get(const char *path) {
  static char buf[4096];
  buf[0] = 0;
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return buf;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  return buf;
}

bool exists(const char *path) {
  char st[256];
  return zu_syscall(NR_stat, long(path), long(st)) == 0;
}

void sleep_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

const char *strstr(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++) {
    if (!strncmp(hay, needle, n))
      return hay;
  }
  return nullptr;
}

// Line 4 held through the character device, as a driver would hold it.
int hold_line4() {
  long chip = open_gpiochip0("/tmp/gpiochip0s");
  if (chip < 0)
    return int(chip);
  u32 req[91] = {};
  req[0] = 4;       // offset
  req[64] = 1;      // input
  req[89] = 1;      // lines
  zu_syscall(NR_ioctl, chip, long(GPIO_GET_LINEHANDLE_IOCTL), long(req));
  close(int(chip));
  return int(req[90]);
}

}  // namespace

int main(int, char **, char **) {
  check(put("/sys/class/gpio/export", "600") == -EINVAL, "export of 600", 0);
  check(put("/sys/class/gpio/export", "-1") == -EINVAL, "export of -1", 0);
  check(put("/sys/class/gpio/unexport", "3") == -EINVAL, "unexport of a line never exported", 0);
  check(!strcmp(get("/sys/class/gpio/gpiochip0/base"), "0\n"), "the chip directory's base", 0);
  check(!strcmp(get("/sys/class/gpio/gpiochip0/label"), "ath79-gpio\n"), "the chip's label", 0);
  check(!strcmp(get("/sys/class/gpio/gpiochip0/ngpio"), "32\n"), "the chip's line count", 0);

  int held = hold_line4();
  check(held >= 0 && put("/sys/class/gpio/export", "4") == -EBUSY, "export of a line in use", held);

  check(put("/sys/class/gpio/export", "3") == 1 && put("/sys/class/gpio/export", "5") == 1, "exports", 0);
  check(put("/sys/class/gpio/export", "3") == -EBUSY, "a second export", 0);
  check(exists("/sys/class/gpio/gpio3/direction") && exists("/sys/class/gpio/gpio5/edge"), "line files", 0);

  // Raw levels on "direction": high on an active-low line reads 0 here and
  // 1 on the wired pin.
  check(put("/sys/class/gpio/gpio3/active_low", "1") == 1, "active_low", 0);
  check(put("/sys/class/gpio/gpio3/direction", "high\n") == 5, "direction high", 0);
  check(!strcmp(get("/sys/class/gpio/gpio3/value"), "0\n"), "value of an active-low high line", 0);
  check(!strcmp(get("/sys/class/gpio/gpio5/direction"), "in\n"), "an input's direction", 0);
  check(!strcmp(get("/sys/class/gpio/gpio5/value"), "1\n"), "the wired pin's level", 0);
  check(put("/sys/class/gpio/gpio5/value", "1") == -EPERM, "a value write on an input", 0);
  check(put("/sys/class/gpio/gpio5/direction", "sideways") == -EINVAL, "an unknown direction", 0);
  check(put("/sys/class/gpio/gpio3/active_low", "0") == 1, "active_low cleared", 0);

  // The listing line of the exported input 5 reading high.
  zu_syscall(NR_mount, long("debugfs"), long("/sys/kernel/debug"), long("debugfs"), 0, 0);
  const char *listing = get("/sys/kernel/debug/gpio");
  check(strstr(listing, "gpiochip0: GPIOs 0-31, parent: platform/ath79-gpio, ath79-gpio:\n") != nullptr,
        "the chip's header line", 0);
  check(strstr(listing, " gpio-5   (                    |sysfs               ) in  hi    \n") != nullptr,
        "the exported input's listing line", 0);
  if (failures)
    printf("%s", listing);

  // Both edges: a poll on "value" wakes at each.
  check(put("/sys/class/gpio/gpio5/edge", "both") == 4, "edge both", 0);
  check(!strcmp(get("/sys/class/gpio/gpio5/edge"), "both\n"), "edge reads back", 0);
  long fd = open("/sys/class/gpio/gpio5/value", O_RDONLY);
  char c[4];
  read(int(fd), c, sizeof(c));
  for (int i = 0; i < 2; i++) {
    struct {
      int fd;
      short events, revents;
    } p = {int(fd), POLLPRI | POLLERR, 0};
    check(zu_syscall(NR_poll, long(&p), 1, 0) == 0, "no wake-up before an edge", p.revents);
    put("/sys/class/gpio/gpio3/value", i ? "1" : "0");
    sleep_ms(1);
    check(zu_syscall(NR_poll, long(&p), 1, 100) == 1 && (p.revents & POLLPRI), "a wake-up at an edge", p.revents);
    zu_syscall(NR_lseek, fd, 0, 0);
    read(int(fd), c, sizeof(c));
    check(c[0] == (i ? '1' : '0'), "the level after the edge", c[0]);
  }
  close(int(fd));
  check(put("/sys/class/gpio/gpio5/edge", "none") == 4, "edge none", 0);

  check(put("/sys/class/gpio/unexport", "3") == 1 && put("/sys/class/gpio/unexport", "5") == 1, "unexports", 0);
  check(!exists("/sys/class/gpio/gpio3"), "an unexported line's directory", 0);
  if (held >= 0)
    close(held);
  return failures ? 1 : 0;
}
