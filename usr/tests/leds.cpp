// /sys/class/leds. Every board has the class; with the argument "fixture"
// (run by the leds self-test, which registers a "leds-gpio" table of two
// LEDs named qv:green:user on lines 13 and 14, the second active low, one on
// line 600 and one keeping line 15's level) it checks the renamed LED, the
// trigger file, the timer blink (whose pin changes the host reads in the
// emulator's LED log), brightness writes and the netdev trigger's files.
#include <zu.h>

using namespace zu;

namespace {

constexpr const char *USER = "/sys/class/leds/qv:green:user/";
constexpr const char *USER_1 = "/sys/class/leds/qv:green:user_1/";
constexpr const char *KEEP = "/sys/class/leds/qv:green:keep/";

int failures;
#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      printf("leds: FAILED: %s (line %d)\n", #cond, __LINE__); \
      failures++;                                            \
    }                                                        \
  } while (0)

const char *path(const char *dir, const char *file) {
  static char buf[128];
  snprintf(buf, sizeof(buf), "%s%s", dir, file);
  return buf;
}

long put(const char *dir, const char *file, const char *text) {
  long fd = open(path(dir, file), O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// The file's text, or "<error N>".
const char *get(const char *dir, const char *file) {
  static char buf[4096];
  long fd = open(path(dir, file), O_RDONLY);
  if (fd < 0) {
    snprintf(buf, sizeof(buf), "<error %ld>", -fd);
    return buf;
  }
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  return buf;
}

bool exists(const char *p) {
  char st[256];
  return zu_syscall(NR_stat, long(p), long(st)) == 0;
}

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

bool is(const char *got, const char *want) {
  if (!strcmp(got, want))
    return true;
  printf("leds: read \"%s\", expected \"%s\"\n", got, want);
  return false;
}

void fixture() {
  CHECK(exists(USER) && exists(USER_1) && exists(KEEP));
  CHECK(!exists("/sys/class/leds/qv:absent"));
  CHECK(is(get(USER, "max_brightness"), "255\n"));

  // Triggers in the order they registered, the bound one in brackets.
  CHECK(is(get(USER, "trigger"), "[none] default-on netdev timer \n"));
  CHECK(put(USER, "trigger", "blink") == -EINVAL);
  CHECK(put(USER, "trigger", "timer\n") == 6);
  CHECK(is(get(USER, "trigger"), "none default-on netdev [timer] \n"));
  CHECK(is(get(USER, "delay_on"), "500\n"));
  CHECK(is(get(USER, "delay_off"), "500\n"));
  CHECK(put(USER, "delay_on", "x") == -EINVAL);
  // Five periods; then 0 ends the blink and unbinds the trigger.
  sleep_ms(5200);
  CHECK(put(USER, "brightness", "0") == 1);
  CHECK(is(get(USER, "trigger"), "[none] default-on netdev timer \n"));
  CHECK(is(get(USER, "brightness"), "0\n"));
  CHECK(!exists(path(USER, "delay_on")));

  // The active-low LED lit drives its line low (the LED log shows it).
  CHECK(put(USER_1, "brightness", "255") == 3);
  CHECK(is(get(USER_1, "brightness"), "255\n"));
  CHECK(put(USER_1, "brightness", "-1") == -EINVAL);
  CHECK(put(USER_1, "trigger", "default-on") > 0);
  CHECK(is(get(USER_1, "brightness"), "255\n"));

  // Line 15 read high at registration: kept on.
  CHECK(is(get(KEEP, "brightness"), "255\n"));

  CHECK(put(KEEP, "trigger", "netdev") > 0);
  CHECK(is(get(KEEP, "trigger"), "none default-on [netdev] timer \n"));
  CHECK(is(get(KEEP, "interval"), "50\n"));
  CHECK(put(KEEP, "interval", "4") == 1);
  CHECK(is(get(KEEP, "interval"), "50\n"));
  CHECK(put(KEEP, "interval", "10001") == 5);
  CHECK(is(get(KEEP, "interval"), "50\n"));
  CHECK(put(KEEP, "interval", "10000") == 5);
  CHECK(is(get(KEEP, "interval"), "10000\n"));
  // 5 ms is accepted and kept in whole ticks of 10 ms.
  CHECK(put(KEEP, "interval", "0x5") == 3);
  CHECK(is(get(KEEP, "interval"), "10\n"));
  CHECK(put(KEEP, "interval", "ten") == -EINVAL);

  // Fifteen bytes with the newline fit, sixteen do not.
  CHECK(put(KEEP, "device_name", "abcdefghijklmno\n") == -EINVAL);
  CHECK(put(KEEP, "device_name", "abcdefghijklmn\n") == 15);
  CHECK(is(get(KEEP, "device_name"), "abcdefghijklmn\n"));
  // No such device: the LED is dark whatever the modes say.
  CHECK(put(KEEP, "link", "1") == 1);
  CHECK(is(get(KEEP, "link"), "1\n"));
  CHECK(is(get(KEEP, "brightness"), "0\n"));
  CHECK(put(KEEP, "tx", "0x1") == 3);
  CHECK(is(get(KEEP, "tx"), "1\n"));
  CHECK(is(get(KEEP, "rx"), "0\n"));
  CHECK(put(KEEP, "rx", "no") == -EINVAL);
  CHECK(put(KEEP, "device_name", "lo") == 2);
  CHECK(is(get(KEEP, "device_name"), "lo\n"));

  CHECK(put(KEEP, "trigger", "none") == 4);
  CHECK(!exists(path(KEEP, "device_name")) && !exists(path(KEEP, "interval")));
  CHECK(is(get(KEEP, "trigger"), "[none] default-on netdev timer \n"));
}

}  // namespace

int main(int argc, char **argv, char **) {
  // Without descriptors 0-2 (a program of the self-test) the report goes to the kernel log.
  if (write(1, "", 0) == -EBADF) {
    long fd = open("/dev/kmsg", O_WRONLY);
    if (fd >= 0 && fd != 1)
      dup2(int(fd), 1);
  }
  // Run from the self-test, before the runner has mounted anything.
  if (!exists("/sys/class"))
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
  CHECK(exists("/sys/class/leds"));
  if (argc > 1 && !strcmp(argv[1], "fixture"))
    fixture();
  return failures ? 1 : 0;
}
