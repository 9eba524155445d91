// SysRq keys from user mode leave the system running: thaw (j) has no frozen
// file system to thaw, the timer report (q) goes to the log (its boot test
// reads it), and nice-all-RT-tasks (n) gives a negative nice value back to 0.
#include <zu.h>

using namespace zu;

namespace {

long trigger(char key) {
  long fd = open("/proc/sysrq-trigger", O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), &key, 1);
  close(int(fd));
  return r;
}

}  // namespace

int main(int, char **, char **) {
  // The keys' messages go straight to the console: let queued output go first.
  zu_syscall(NR_ioctl, 1, TCSBRK, 1);  // with argument 1: wait until the output is sent
  int failures = 0;
  for (char key : "jq") {
    if (!key)
      break;
    long r = trigger(key);
    if (r != 1) {
      printf("sysrq_keys: FAILED: key %c: %ld\n", key, r);
      failures++;
    }
  }
  // getpriority reports 20 - nice.
  long set = zu_syscall(NR_setpriority, 0, 0, -5);
  long before = zu_syscall(NR_getpriority, 0, 0);
  long r = trigger('n');
  long after = zu_syscall(NR_getpriority, 0, 0);
  if (set != 0 || before != 25 || r != 1 || after != 20) {
    printf("sysrq_keys: FAILED: key n: setpriority %ld, before %ld, trigger %ld, after %ld\n", set, before, r, after);
    failures++;
  }
  return failures ? 1 : 0;
}
