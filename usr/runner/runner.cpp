// The first program of the test image: runs every program in /tests in its
// own child, in name order (or only those its arguments name), prints one
// line per test and a closing count, then powers the board off. The tests
// get its environment (the kernel command line's NAME=VALUE words). The
// host harness reads these lines.
#include <zu.h>

using namespace zu;

namespace {

constexpr int max_tests = 256;
constexpr int max_name = 64;

char names[max_tests][max_name];

// Reads the regular files of /tests into names, sorted; the count, or -1.
int list_tests() {
  long fd = open("/tests", O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    eprintf("runner: /tests: error %ld\n", -fd);
    return -1;
  }
  int count = 0;
  alignas(8) char buf[1024];
  long n;
  while ((n = getdents64(int(fd), buf, sizeof(buf))) > 0) {
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      if (d->d_type != DT_REG)
        continue;
      if (count == max_tests || strlen(d->d_name) >= max_name) {
        eprintf("runner: %s: too many tests or too long a name\n", d->d_name);
        close(int(fd));
        return -1;
      }
      snprintf(names[count++], max_name, "%s", d->d_name);
    }
  }
  close(int(fd));
  if (n < 0) {
    eprintf("runner: reading /tests: error %ld\n", -n);
    return -1;
  }
  // Insertion sort: the order of the output does not depend on the directory's.
  for (int i = 1; i < count; i++)
    for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
      char tmp[max_name];
      snprintf(tmp, max_name, "%s", names[j]);
      snprintf(names[j], max_name, "%s", names[j - 1]);
      snprintf(names[j - 1], max_name, "%s", tmp);
    }
  return count;
}

// Runs one test; true when it exited with status 0.
bool run_test(const char *name, char **envp) {
  char path[16 + max_name];
  snprintf(path, sizeof(path), "/tests/%s", name);
  long pid = fork();
  if (pid < 0) {
    printf("test %s: FAILED: fork: error %ld\n", name, -pid);
    return false;
  }
  if (pid == 0) {
    char *argv[] = {path, nullptr};
    long r = execve(path, argv, envp);
    eprintf("runner: exec %s: error %ld\n", path, -r);
    exit(127);
  }
  int status = 0;
  long r;
  while ((r = wait4(pid, &status, 0)) == -EINTR)
    ;
  if (r < 0) {
    printf("test %s: FAILED: wait4: error %ld\n", name, -r);
    return false;
  }
  if (exited(status) && exit_code(status) == 0) {
    printf("test %s: ok\n", name);
    return true;
  }
  if (exited(status))
    printf("test %s: FAILED: exit status %d\n", name, exit_code(status));
  else
    printf("test %s: FAILED: signal %d\n", name, term_signal(status));
  return false;
}

// Without a console as descriptors 0-2 the results go to the kernel log,
// which reaches the host harness just as well; the tests inherit it.
void ensure_output() {
  if (write(1, "", 0) != -EBADF)
    return;
  long fd = open("/dev/kmsg", O_WRONLY);
  if (fd < 0)
    return;
  for (int i = 0; i < 3; i++)
    if (fd != i)
      dup2(int(fd), i);
  if (fd > 2)
    close(int(fd));
}

}  // namespace

// Whether the command line asks for this test (no names: every test but the
// "board_" ones, which need a board's flash image, and the "fuzz_" ones, which
// take a seed and a boot of their own: those run only when named).
bool wanted(const char *name, int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], name))
      return true;
  return argc < 2 && strncmp(name, "board_", 6) != 0 && strncmp(name, "fuzz_", 5) != 0;
}

int main(int argc, char **argv, char **envp) {
  ensure_output();
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  int passed = 0, failed = 0;
  int count = list_tests();
  if (count < 0)
    failed++;
  for (int i = 0; i < count; i++)
    if (wanted(names[i], argc, argv))
      (run_test(names[i], envp) ? passed : failed)++;
  printf("tests: %d passed, %d failed\n", passed, failed);
  // Powering off drops what the console has not sent yet.
  zu_syscall(NR_ioctl, 1, TCSBRK, 1);  // with argument 1: wait until the output is sent
  reboot(REBOOT_POWER_OFF);
  return failed ? 1 : 0;
}
