// A PCI driver of a loadable module from user space, on a board whose PCI
// bus has the 168c:002a endpoint at 0000:00:00.0 (run by the PCI boot test
// after the controller is registered): loading zmod_pci binds its driver to
// the endpoint, the driver's "unbind" and "bind" files let go of it and take
// it again, and unloading the module unbinds it and removes the driver.
#include <zu.h>

using namespace zu;

namespace {

int failures;

// A self-test runs this program without a console: failures go to the
// kernel log.
void report(const char *text) {
  long fd = open("/dev/kmsg", O_WRONLY);
  if (fd >= 0) {
    (void)write(int(fd), text, strlen(text));
    close(int(fd));
  }
}

void check(bool ok, int line, const char *what) {
  if (!ok) {
    char msg[160];
    snprintf(msg, sizeof msg, "board_pci_driver: FAILED: line %d: %s\n", line, what);
    report(msg);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

constexpr const char *DEVICE = "0000:00:00.0";
constexpr const char *DRIVER_LINK = "/sys/bus/pci/devices/0000:00:00.0/driver";
constexpr const char *DRIVER_DIR = "/sys/bus/pci/drivers/zmod_pci";

long finit_module(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = zu_syscall(NR_finit_module, fd, long(""), 0);
  close(int(fd));
  return r;
}

long write_file(const char *path, const char *s) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), s, strlen(s));
  close(int(fd));
  return r;
}

// Whether the endpoint's "driver" link names zmod_pci; false without a link.
bool bound() {
  char target[128];
  long n = zu_syscall(NR_readlink, long(DRIVER_LINK), long(target), sizeof target - 1);
  if (n <= 0)
    return false;
  target[n] = 0;
  size_t len = strlen(target);
  return len >= 9 && !strcmp(target + len - 9, "/zmod_pci");
}

bool exists(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd >= 0)
    close(int(fd));
  return fd >= 0;
}

}  // namespace

int main(int, char **, char **) {
  // Run by a self-test, before the runner would have mounted it.
  (void)mount("sysfs", "/sys", "sysfs", 0, nullptr);
  CHECK(exists("/sys/bus/pci/devices/0000:00:00.0"));
  CHECK(!bound());
  CHECK(finit_module("/lib/modules/zmod_pci.ko") == 0);
  CHECK(bound());
  char path[96];
  snprintf(path, sizeof path, "%s/%s", DRIVER_DIR, DEVICE);
  CHECK(exists(path));

  snprintf(path, sizeof path, "%s/unbind", DRIVER_DIR);
  CHECK(write_file(path, DEVICE) == long(strlen(DEVICE)));
  CHECK(!bound());
  snprintf(path, sizeof path, "%s/bind", DRIVER_DIR);
  CHECK(write_file(path, DEVICE) == long(strlen(DEVICE)));
  CHECK(bound());

  CHECK(zu_syscall(NR_delete_module, long("zmod_pci"), 0) == 0);
  CHECK(!bound());
  CHECK(!exists(DRIVER_DIR));
  return failures ? 1 : 0;
}
