// A core file carried out over the console for host tools: a child with no
// memory in its dumps (coredump_filter 0) crashes in a function of its own,
// and its core is printed as hex lines "core_export: hex ..." for the boot
// test, which reads the notes and backtraces to the fault.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, RLIMIT_CORE = 4;

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

[[gnu::noinline]] void fault_here(volatile int *p) { *p = 1; }

}  // namespace

int main(int, char **, char **) {
  unsigned long lim[2] = {~0ul, ~0ul};
  zu_syscall(NR_setrlimit, RLIMIT_CORE, long(lim));
  if (!write_file("/proc/sys/kernel/core_pattern", "/tmp/export.core")) {
    printf("core_export: FAILED: core_pattern\n");
    return 1;
  }
  long pid = fork();
  if (pid == 0) {
    write_file("/proc/self/coredump_filter", "0");
    zu_syscall(NR_prctl, 15, long("exported"));
    fault_here(reinterpret_cast<volatile int *>(16));
    exit(99);
  }
  int st = 0;
  wait4(pid, &st, 0);
  write_file("/proc/sys/kernel/core_pattern", "core");
  long fd = open("/tmp/export.core", O_RDONLY);
  if (!(st & 0x80) || fd < 0) {
    printf("core_export: FAILED: no core (status %d)\n", st);
    return 1;
  }
  static unsigned char buf[48];
  static char line[160];
  for (long n; (n = read(int(fd), buf, sizeof(buf))) > 0;) {
    int len = snprintf(line, sizeof(line), "core_export: hex ");
    for (long i = 0; i < n; i++)
      len += snprintf(line + len, sizeof(line) - size_t(len), "%02x", buf[i]);
    printf("%s\n", line);
  }
  close(int(fd));
  zu_syscall(NR_unlink, long("/tmp/export.core"));
  printf("core_export: end\n");
  return 0;
}
