// A boot with "ipv6.disable_ipv6=1 ipv6.autoconf=0": both land in the
// "default" settings only, and devices made from them (lo) take them.
// Run only by boot.ipv6.params (tests/boot/CMakeLists.txt).
#include <zu.h>

using namespace zu;

namespace {

int failures;

void expect(const char *path, const char *want) {
  char buf[32];
  long fd = open(path, O_RDONLY);
  long n = fd < 0 ? fd : read(int(fd), buf, sizeof(buf) - 1);
  if (fd >= 0)
    close(int(fd));
  if (n > 0 && buf[n - 1] == '\n')
    n--;
  if (n >= 0)
    buf[n] = 0;
  if (n < 0 || strcmp(buf, want)) {
    printf("board_ipv6_params: FAILED: %s reads \"%s\" (%ld), not \"%s\"\n", path, n < 0 ? "" : buf, n, want);
    failures++;
  }
}

}  // namespace

int main(int, char **, char **) {
  expect("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  expect("/proc/sys/net/ipv6/conf/default/autoconf", "0");
  expect("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
  expect("/proc/sys/net/ipv6/conf/all/autoconf", "1");
  expect("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1");
  expect("/proc/sys/net/ipv6/conf/lo/autoconf", "0");
  if (!failures)
    printf("board_ipv6_params: ok\n");
  return failures ? 1 : 0;
}
