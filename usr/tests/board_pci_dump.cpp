// Prints the configuration space of every PCI function, read through its
// sysfs "config" file, in the layout of "lspci -xxx": a line naming the
// function, then 16 bytes a line with their offset. Each line goes to the
// kernel log prefixed with "pci-dump: ", for the boot test to collect.
#include <zu.h>

using namespace zu;

namespace {

void emit(const char *line) {
  long fd = open("/dev/kmsg", O_WRONLY);
  if (fd >= 0) {
    (void)write(int(fd), line, strlen(line));
    close(int(fd));
  }
}

// One function, named like "0000:00:11.0": false when its file cannot be read.
bool dump(const char *name) {
  char path[96];
  snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/config", name);
  static u8 cfg[256];
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  long n = read(int(fd), cfg, sizeof cfg);
  close(int(fd));
  if (n < 64)
    return false;
  char line[128];
  // "BB:SS.F CCCC: VVVV:DDDD (rev RR)", without the domain.
  snprintf(line, sizeof line, "pci-dump: %s %02x%02x: %02x%02x:%02x%02x (rev %02x)\n", name + 5, cfg[11], cfg[10],
           cfg[1], cfg[0], cfg[3], cfg[2], cfg[8]);
  emit(line);
  for (long off = 0; off + 16 <= n; off += 16) {
    int len = snprintf(line, sizeof line, "pci-dump: %02x:", unsigned(off));
    for (int i = 0; i < 16; i++)
      len += snprintf(line + len, sizeof line - size_t(len), " %02x", cfg[off + i]);
    snprintf(line + len, sizeof line - size_t(len), "\n");
    emit(line);
  }
  return true;
}

}  // namespace

int main(int, char **, char **) {
  // Run by a self-test, before the runner would have mounted it.
  (void)mount("sysfs", "/sys", "sysfs", 0, nullptr);
  long dir = open("/sys/bus/pci/devices", O_RDONLY | O_DIRECTORY);
  if (dir < 0)
    return 1;
  alignas(8) static char buf[2048];
  int functions = 0, failures = 0;
  for (;;) {
    long n = getdents64(int(dir), buf, sizeof buf);
    if (n <= 0)
      break;
    for (long pos = 0; pos < n;) {
      auto *d = reinterpret_cast<const dirent64 *>(buf + pos);
      const char *name = d->d_name;
      if (name[0] != '.') {
        functions++;
        if (!dump(name))
          failures++;
      }
      pos += d->d_reclen;
    }
  }
  close(int(dir));
  return functions && !failures ? 0 : 1;
}
