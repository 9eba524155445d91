// /dev/watchdog on the AR9344 board (its watchdog clock runs at 40 MHz, so
// the longest timeout is 107 s): the identity record, the timeout limits,
// one opener at a time and magic close. With watchdog=reset in the
// environment the first boot closes without 'V' and must be reset by the
// watchdog, and the boot after it finds the watchdog's boot status and
// stops the watchdog with 'V'; with watchdog=nowayout a 'V' must not stop it.
#include <zu.h>

using namespace zu;

namespace {

constexpr const char *NODE = "/tmp/watchdog";

int failures;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      printf("watchdog: FAILED: %s (line %d)\n", #cond, __LINE__); \
      failures++;                                                \
    }                                                            \
  } while (0)

long wdt_ioctl(long fd, unsigned long req, void *arg) { return zu_syscall(NR_ioctl, fd, long(req), long(arg)); }

long int_ioctl(long fd, unsigned long req, int *value) { return wdt_ioctl(fd, req, value); }

void sleep_s(long s) {
  long ts[2] = {s, 0};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

long open_watchdog() {
  constexpr unsigned S_IFCHR = 0020000;
  long r = zu_syscall(NR_mknod, long(NODE), long(S_IFCHR | 0600), long((10u << 8) | 130u));
  if (r < 0 && r != -17)
    return r;
  return open(NODE, O_RDWR);
}

// Opens the watchdog with a timeout of one second, writes text and closes.
void arm_and_close(const char *text) {
  long fd = open_watchdog();
  CHECK(fd >= 0);
  int t = 1;
  CHECK(int_ioctl(fd, WDIOC_SETTIMEOUT, &t) == 0 && t == 1);
  CHECK(write(int(fd), text, strlen(text)) == long(strlen(text)));
  CHECK(close(int(fd)) == 0);
}

int boot_status() {
  long fd = open_watchdog();
  int status = -1;
  CHECK(fd >= 0);
  CHECK(int_ioctl(fd, WDIOC_GETBOOTSTATUS, &status) == 0);
  CHECK(write(int(fd), "V", 1) == 1);
  close(int(fd));
  return status;
}

void identity_and_limits() {
  long fd = open_watchdog();
  CHECK(fd >= 0);
  if (fd < 0)
    return;

  struct {
    u32 options, firmware_version;
    char identity[32];
  } info;
  __builtin_memset(&info, 0x55, sizeof(info));
  CHECK(wdt_ioctl(fd, WDIOC_GETSUPPORT, &info) == 0);
  CHECK(info.options == 0x81a0 && info.firmware_version == 0);
  CHECK(!strcmp(info.identity, "ATH79 watchdog"));
  CHECK(info.identity[31] == 0);

  int v = -1;
  CHECK(int_ioctl(fd, WDIOC_GETSTATUS, &v) == 0 && v == 0);
  v = 0;
  CHECK(int_ioctl(fd, WDIOC_SETTIMEOUT, &v) == -EINVAL);
  v = -5;
  CHECK(int_ioctl(fd, WDIOC_SETTIMEOUT, &v) == -EINVAL);
  v = 1000;
  CHECK(int_ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0 && v == 107);
  v = 0;
  CHECK(int_ioctl(fd, WDIOC_GETTIMEOUT, &v) == 0 && v == 107);
  v = 30;
  CHECK(int_ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0 && v == 30);
  CHECK(wdt_ioctl(fd, WDIOC_KEEPALIVE, nullptr) == 0);
  CHECK(wdt_ioctl(fd, 0x40045799, &v) == -ENOTTY);
  CHECK(wdt_ioctl(fd, WDIOC_GETSUPPORT, reinterpret_cast<void *>(16)) == -EFAULT);
  CHECK(wdt_ioctl(fd, WDIOC_GETTIMEOUT, reinterpret_cast<void *>(16)) == -EFAULT);
  CHECK(write(int(fd), reinterpret_cast<const void *>(16), 4) == -EFAULT);
  CHECK(write(int(fd), "", 0) == 0);

  CHECK(open(NODE, O_RDWR) == -EBUSY);
  CHECK(write(int(fd), "xVx", 3) == 3);
  CHECK(close(int(fd)) == 0);
  // Closed after a 'V': the device is free again.
  fd = open(NODE, O_RDWR);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "V", 1) == 1);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **envp) {
  const char *mode = "";
  for (char **e = envp; *e; e++)
    if (!strncmp(*e, "watchdog=", 9))
      mode = *e + 9;

  if (!strcmp(mode, "reset")) {
    if (boot_status() == 0) {
      arm_and_close("no magic");
      sleep_s(5);
      printf("watchdog: FAILED: the board was not reset\n");
      return 1;
    }
    CHECK(boot_status() == 0x20);
    identity_and_limits();
    // A 'V' stops it: the board outlives the one-second timeout.
    arm_and_close("V");
    sleep_s(3);
  } else if (!strcmp(mode, "nowayout")) {
    if (boot_status() == 0) {
      arm_and_close("V");
      sleep_s(5);
      printf("watchdog: FAILED: the 'V' stopped the watchdog\n");
      return 1;
    }
  } else {
    CHECK(boot_status() == 0);
    int v = 0;
    long fd = open_watchdog();
    CHECK(int_ioctl(fd, WDIOC_GETTIMEOUT, &v) == 0 && v == 15);
    CHECK(write(int(fd), "V", 1) == 1);
    close(int(fd));
    identity_and_limits();
  }
  return failures ? 1 : 0;
}
