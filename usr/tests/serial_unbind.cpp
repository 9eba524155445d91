// The console's UART unbound from its driver while the console is open:
// writes to the open console fail with EIO instead of reaching a port whose
// registers are gone, and after binding it again a new open brings the line
// back for every file open on it (the runner's output goes on).
#include <zu.h>

using namespace zu;

namespace {

constexpr char unbind[] = "/sys/bus/platform/drivers/serial8250/unbind";
constexpr char bind[] = "/sys/bus/platform/drivers/serial8250/bind";
constexpr char uart[] = "serial8250.0";

long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

}  // namespace

int main(int, char **, char **) {
  // What earlier tests wrote is still queued: removing the port drops it.
  zu_syscall(NR_ioctl, 1, TCSBRK, 1);  // with argument 1: wait until the output is sent
  long r = write_file(unbind, uart);
  if (r != long(sizeof(uart) - 1)) {
    printf("serial_unbind: FAILED: unbind: %ld\n", r);
    return 1;
  }
  long w = write(1, "lost\n", 5);
  long b = write_file(bind, uart);
  // The console is back (or the board is lost): reopen it, then report.
  long fd = open("/dev/console", O_RDWR);
  int failures = 0;
  if (w != -EIO) {
    printf("serial_unbind: FAILED: write after unbind: %ld\n", w);
    failures++;
  }
  if (b != long(sizeof(uart) - 1) || fd < 0) {
    printf("serial_unbind: FAILED: bind %ld, console open %ld\n", b, fd);
    failures++;
  }
  if (fd >= 0) {
    if (write(int(fd), "", 0) != 0 || write(1, "", 0) != 0) {
      printf("serial_unbind: FAILED: the console does not take writes again\n");
      failures++;
    }
    close(int(fd));
  }
  return failures ? 1 : 0;
}
