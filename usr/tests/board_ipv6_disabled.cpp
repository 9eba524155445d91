// A boot with "ipv6.disable=1": the family is not registered, so no IPv6
// socket can be made, and none of its settings exist; IPv4 works on.
// Run only by boot.ipv6.disabled (tests/boot/CMakeLists.txt).
#include <zu.h>

using namespace zu;

int main(int, char **, char **) {
  int failures = 0;
  const int types[] = {1, 2, 3};
  for (int type : types) {
    long fd = zu_syscall(NR_socket, 10, type, 0);
    if (fd != -EAFNOSUPPORT) {
      printf("board_ipv6_disabled: FAILED: socket(10, %d, 0) is %ld\n", type, fd);
      failures++;
    }
  }
  long fd = open("/proc/sys/net/ipv6/conf/all/forwarding", O_RDONLY);
  if (fd != -ENOENT) {
    printf("board_ipv6_disabled: FAILED: net.ipv6.conf.all.forwarding opens with %ld\n", fd);
    failures++;
  }
  fd = zu_syscall(NR_socket, 2, 1, 0);
  if (fd < 0) {
    printf("board_ipv6_disabled: FAILED: an IPv4 socket fails with %ld\n", fd);
    failures++;
  }
  if (!failures)
    printf("board_ipv6_disabled: ok\n");
  return failures ? 1 : 0;
}
