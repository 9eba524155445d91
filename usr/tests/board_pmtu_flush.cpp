// Path MTU across a route flush with a host peer on the qvlyn-g board's eth0
// (tests/boot/pmtu_flush_boot.py): eth0 takes 10.77.4.1/24; port 7001 sends
// data to one connection until the peer closes it; then the routes are
// flushed ("board_pmtu_flush: flushed") and port 7002 does the same for one
// more. The last line is "board_pmtu_flush: done".
#define ZU_PROGRAM "board_pmtu_flush"
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr short POLLIN = 0x1, POLLOUT = 0x4;
constexpr int MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;

struct pollfd {
  int fd;
  short events, revents;
};

long listener(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t a = {AF_INET, port, 0, {}};
  CHECK(zu_syscall(NR_bind, fd, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, fd, 4) == 0);
  return fd;
}

char chunk[8192], sink[4096];

// Accepts one connection on ls and writes to it until the peer closes it
// (or nothing happens for two minutes); the bytes sent.
long serve(long ls) {
  pollfd p = {int(ls), POLLIN, 0};
  if (zu_syscall(NR_poll, long(&p), 1, 120000) != 1)
    return -1;
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  long sent = 0;
  for (;;) {
    pollfd q = {int(c), short(POLLIN | POLLOUT), 0};
    if (zu_syscall(NR_poll, long(&q), 1, 120000) != 1)
      break;
    if (q.revents & POLLIN) {
      long n = zu_syscall(NR_recvfrom, c, long(sink), sizeof(sink), MSG_DONTWAIT, 0, 0);
      if (n <= 0 && n != -EAGAIN)
        break;
    }
    if (q.revents & POLLOUT) {
      long n = zu_syscall(NR_sendto, c, long(chunk), sizeof(chunk), MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
      if (n < 0 && n != -EAGAIN)
        break;
      if (n > 0)
        sent += n;
    }
  }
  close(int(c));
  return sent;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(eth0_up(addr4(10, 77, 4, 1)));
  for (size_t i = 0; i < sizeof(chunk); i++)
    chunk[i] = char('a' + i % 26);
  long first = listener(7001);
  printf("board_pmtu_flush: ready\n");
  printf("board_pmtu_flush: first sent %ld\n", serve(first));
  close(int(first));

  long fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "1\n", 2) == 2);
  close(int(fd));
  long second = listener(7002);
  printf("board_pmtu_flush: flushed\n");
  printf("board_pmtu_flush: second sent %ld\n", serve(second));
  close(int(second));
  printf("board_pmtu_flush: done\n");
  return failures ? 1 : 0;
}
