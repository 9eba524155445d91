// IPv6 device state of the qvlyn board's eth1 from user mode: its settings
// directory with the device's MTU, the MTU bounds of its "mtu" key, the
// record lost below an MTU of 1280 and back at 1280, the link messages of
// an up, and "disable_ipv6" set and cleared on the up port. It runs on the
// qvlyn board with eth1 on the user-mode network (tests/boot/CMakeLists.txt).
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1;
constexpr unsigned long SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFMTU = 0x8922;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_ipv6_dev: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

struct ifreq {
  char name[16];
  union {
    int ivalue;
    short flags;
    char pad[16];
  };
};
static_assert(sizeof(ifreq) == 32);

long ifreq_call(long fd, unsigned long cmd, ifreq *ifr) {
  for (int i = 0; i < 5; i++)
    ifr->name[i] = "eth1"[i];
  return zu_syscall(NR_ioctl, fd, long(cmd), long(ifr));
}

long set_up(long fd, bool up) {
  ifreq ifr = {};
  if (ifreq_call(fd, SIOCGIFFLAGS, &ifr))
    return -1;
  ifr.flags = short(up ? (ifr.flags | 1) : (ifr.flags & ~1));
  return ifreq_call(fd, SIOCSIFFLAGS, &ifr);
}

long set_mtu(long fd, int mtu) {
  ifreq ifr = {};
  ifr.ivalue = mtu;
  return ifreq_call(fd, SIOCSIFMTU, &ifr);
}

long get(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  if (n < 0)
    return n;
  if (n > 0 && buf[n - 1] == '\n')
    n--;
  buf[n] = 0;
  return n;
}

long set(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}

bool is(const char *path, const char *want) {
  char buf[64];
  long n = get(path, buf, sizeof(buf));
  if (n < 0 || strcmp(buf, want)) {
    printf("board_ipv6_dev: %s reads \"%s\" (%ld), not \"%s\"\n", path, n < 0 ? "" : buf, n, want);
    return false;
  }
  return true;
}

#define ETH1 "/proc/sys/net/ipv6/conf/eth1/"

}  // namespace

int main(int, char **, char **) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  CHECK(fd >= 0);

  // The record of a registered port, with the port's MTU.
  CHECK(is(ETH1 "mtu", "1500"));
  CHECK(set(ETH1 "mtu", "1200") == -EINVAL);
  CHECK(set(ETH1 "mtu", "1501") == -EINVAL);
  CHECK(set(ETH1 "mtu", "1400") == 0);
  CHECK(is(ETH1 "mtu", "1400"));
  // The port's MTU changed: the setting follows it.
  CHECK(set_mtu(fd, 1450) == 0);
  CHECK(is(ETH1 "mtu", "1450"));
  CHECK(set(ETH1 "mtu", "1451") == -EINVAL);

  // Below 1280 the port carries no IPv6: its directory goes; at 1280 it
  // comes back with the new MTU.
  CHECK(set_mtu(fd, 1279) == 0);
  char buf[64];
  CHECK(get(ETH1 "mtu", buf, sizeof(buf)) == -ENOENT);
  CHECK(set_mtu(fd, 1280) == 0);
  CHECK(is(ETH1 "mtu", "1280"));
  CHECK(is(ETH1 "disable_ipv6", "0"));

  // Up: the link is ready at once or once its carrier comes, and the
  // configuration says which.
  CHECK(set_up(fd, true) == 0);
  for (int i = 0; i < 50 && !kmsg_has("ADDRCONF(NETDEV_CHANGE): eth1: link becomes ready"); i++) {
    if (!kmsg_has("ADDRCONF(NETDEV_UP): eth1: link is not ready"))
      break;
    idle_ms(100);
  }
  CHECK(!kmsg_has("ADDRCONF(NETDEV_UP): eth1: link is not ready") ||
        kmsg_has("ADDRCONF(NETDEV_CHANGE): eth1: link becomes ready"));

  // "disable_ipv6" on the up port takes its IPv6 state down and back up;
  // the record and its settings stay.
  CHECK(set(ETH1 "disable_ipv6", "1") == 0);
  CHECK(is(ETH1 "disable_ipv6", "1"));
  CHECK(is(ETH1 "mtu", "1280"));
  CHECK(set(ETH1 "disable_ipv6", "0") == 0);
  CHECK(is(ETH1 "disable_ipv6", "0"));
  // Under "all" it reaches every device, and "default".
  CHECK(set("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1") == 0);
  CHECK(is(ETH1 "disable_ipv6", "1"));
  CHECK(is("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1"));
  CHECK(set("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0") == 0);
  CHECK(is(ETH1 "disable_ipv6", "0"));
  CHECK(is("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "0"));

  // "forwarding" under "all" reaches the port and "default".
  CHECK(set("/proc/sys/net/ipv6/conf/all/forwarding", "1") == 0);
  CHECK(is(ETH1 "forwarding", "1"));
  CHECK(is("/proc/sys/net/ipv6/conf/default/forwarding", "1"));
  CHECK(set("/proc/sys/net/ipv6/conf/all/forwarding", "0") == 0);
  CHECK(is(ETH1 "forwarding", "0"));

  CHECK(set_up(fd, false) == 0);
  CHECK(set_mtu(fd, 1500) == 0);
  close(int(fd));
  if (!failures)
    printf("board_ipv6_dev: ok\n");
  return failures ? 1 : 0;
}
