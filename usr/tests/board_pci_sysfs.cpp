// The PCI files of sysfs and /proc/bus/pci from user space, on a board whose
// PCI Express link has the 168c:0030 endpoint at 0000:00:00.0 with a ROM
// and a 5 GT/s link (run by the PCI self-test after the controller is
// registered). With the argument "reset" the function has a reset method
// and so a "reset" file; without it the file must not exist.
#include <zu.h>

using namespace zu;

namespace {

int failures;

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
    snprintf(msg, sizeof msg, "board_pci_sysfs: FAILED: line %d: %s\n", line, what);
    report(msg);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

constexpr const char *DEV = "/sys/bus/pci/devices/0000:00:00.0";

const char *path(const char *file) {
  static char buf[128];
  snprintf(buf, sizeof buf, "%s/%s", DEV, file);
  return buf;
}

long write_file(const char *p, const char *s, size_t n) {
  long fd = open(p, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), s, n);
  close(int(fd));
  return r;
}
long write_str(const char *p, const char *s) { return write_file(p, s, strlen(s)); }

// Reads at most n bytes in one call; the count or the error.
long read_file(const char *p, void *buf, size_t n) {
  long fd = open(p, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), buf, n);
  close(int(fd));
  return r;
}

bool text_is(const char *p, const char *want) {
  char buf[256];
  long n = read_file(p, buf, sizeof buf - 1);
  if (n < 0)
    return false;
  buf[n] = 0;
  return !strcmp(buf, want);
}


// Runs fn in a child as user 65534: whether it returned true.
bool as_nobody(bool (*fn)()) {
  long child = fork();
  if (!child) {
    if (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    exit(fn() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && wait4(child, &status, 0) == child && exited(status) && exit_code(status) == 0;
}

const char *target;

void identity_and_config() {
  CHECK(text_is(path("vendor"), "0x168c\n"));
  CHECK(text_is(path("device"), "0x0030\n"));
  CHECK(text_is(path("max_link_speed"), "5 GT/s\n"));
  static u8 cfg[4096];
  long n = read_file(path("config"), cfg, sizeof cfg);
  CHECK(n == 256 || n == 4096);
  CHECK(cfg[0] == 0x8c && cfg[1] == 0x16 && cfg[2] == 0x30 && cfg[3] == 0x00);  // little-endian order
  // The VPD file ends where the card's tags do.
  static u8 vpd[256];
  CHECK(read_file(path("vpd"), vpd, sizeof vpd) == 0x24 && vpd[0] == 0x82 && vpd[3] == 'A');

  // An unprivileged reader sees the 64-byte header, and the files' modes
  // keep its writes out.
  CHECK(as_nobody([] {
    static u8 header[4096];
    return read_file(path("config"), header, sizeof header) == 64;
  }));
  static const char *const files[] = {"config", "enable", "driver_override", "remove", "rescan", "rom",
                                      "resource0", "broken_parity_status", "msi_bus", "/sys/bus/pci/rescan",
                                      "/sys/bus/pci/resource_alignment"};
  for (const char *f : files) {
    target = f[0] == '/' ? f : path(f);
    if (!as_nobody([] { return open(target, O_WRONLY) == -EACCES; })) {
      char msg[160];
      snprintf(msg, sizeof msg, "board_pci_sysfs: FAILED: user 65534 may open %s for writing\n", target);
      report(msg);
      failures++;
    }
  }
}

void control_files(bool has_reset) {
  if (has_reset)
    CHECK(write_str(path("reset"), "2") == -EINVAL);
  else
    CHECK(open(path("reset"), O_WRONLY) == -ENOENT);
  CHECK(text_is(path("enable"), "0\n"));
  CHECK(write_str(path("enable"), "0") == -EIO);
  CHECK(write_str(path("enable"), "x") == -EINVAL);

  CHECK(write_str(path("driver_override"), "zmod_pci\n") == 9);
  CHECK(text_is(path("driver_override"), "zmod_pci\n"));
  CHECK(write_str(path("driver_override"), "\n") == 1);
  CHECK(text_is(path("driver_override"), "(null)\n"));

  // The ROM decodes with memory space on, which "config" turns on.
  const u8 command[2] = {0x02, 0x00};
  long fd = open(path("config"), O_WRONLY);
  CHECK(fd >= 0 && zu_syscall(NR_lseek, fd, 4, 0) == 4 && write(int(fd), command, 2) == 2);
  close(int(fd));
  // The ROM: readable once anything but "0\n" is written, until "0\n" is.
  u8 rom[64];
  CHECK(read_file(path("rom"), rom, sizeof rom) == -EINVAL);
  CHECK(write_str(path("rom"), "1") == 1);
  CHECK(read_file(path("rom"), rom, sizeof rom) == long(sizeof rom));
  CHECK(rom[0] == 0x55 && rom[1] == 0xaa && rom[2] == 4);  // 2 KiB
  CHECK(write_str(path("rom"), "0\n") == 2);
  CHECK(read_file(path("rom"), rom, sizeof rom) == -EINVAL);
}

void proc_files() {
  char buf[512];
  long n = read_file("/proc/bus/pci/devices", buf, sizeof buf - 1);
  CHECK(n > 0);
  buf[n > 0 ? n : 0] = 0;
  // Bus and devfn, IDs, interrupt 40, then BAR 0's start and, after the
  // seven starts, its length, each right-aligned in 16 columns.
  const char *line = "0000\t168c0030\t28\t        10000000\t               0";
  CHECK(!strncmp(buf, line, strlen(line)));
  CHECK(n > 16 + 8 * 17 && !strncmp(buf + 16 + 7 * 17, "\t           10000\t", 18));
  if (strncmp(buf, line, strlen(line))) {
    report(buf);
  }
  long fd = open("/proc/bus/pci/00/00.0", O_RDONLY);
  CHECK(fd >= 0);
  if (fd >= 0) {
    // A fresh open (and the I/O request) maps port space, which cannot be
    // mapped: EINVAL before any BAR is looked for.
    CHECK(zu_syscall(NR_mmap, 0, 4096, 1, 1, fd, 0) == -EINVAL);
    CHECK(zu_syscall(NR_ioctl, fd, 0x50434901, 0) == -EINVAL);
    CHECK(zu_syscall(NR_mmap, 0, 4096, 1, 1, fd, 0) == -EINVAL);
    CHECK(zu_syscall(NR_ioctl, fd, 0x50434900, 0) == 0);  // domain 0
    u8 id[4];
    CHECK(read(int(fd), id, 4) == 4 && id[0] == 0x8c && id[1] == 0x16);
    close(int(fd));
  }
}

void remove_and_rescan() {
  CHECK(write_str(path("remove"), "1") == 1);
  CHECK(open(path("vendor"), O_RDONLY) == -ENOENT);
  CHECK(write_str("/sys/bus/pci/rescan", "1") == 1);
  CHECK(text_is(path("vendor"), "0x168c\n"));
}

}  // namespace

int main(int argc, char **argv, char **) {
  bool has_reset = argc > 1 && !strcmp(argv[1], "reset");
  // Run by a self-test, before the runner would have mounted them.
  (void)mount("sysfs", "/sys", "sysfs", 0, nullptr);
  (void)mount("proc", "/proc", "proc", 0, nullptr);
  identity_and_config();
  control_files(has_reset);
  proc_files();
  remove_and_rescan();
  return failures ? 1 : 0;
}
