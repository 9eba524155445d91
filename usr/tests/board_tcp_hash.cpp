// One listener under a run of host connections (tests/boot/tcp_hash_boot.py):
// eth0 takes 10.86.0.1/24 and port 7000 (backlog 64, room for every
// connection the peer opens at once) serves one connection at a time,
// reading each to its end and closing it, until the peer's "end" connection.
// It prints "board_tcp_hash: ready" before the first accept,
// "board_tcp_hash: transfer N" for each connection that brought more than
// 1 MiB, "board_tcp_hash: empty I from port P" for one that brought none,
// and "board_tcp_hash: served N BYTES" at the end.
#define ZU_PROGRAM "board_tcp_hash"
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr short POLLIN = 0x1;

struct pollfd {
  int fd;
  short events, revents;
};

u8 buf[65536];

// Reads until the peer's FIN (or 60 s of silence): the byte count, and
// whether the stream began with "end".
long drain(long fd, bool *end) {
  long got = 0;
  *end = false;
  for (;;) {
    pollfd p = {int(fd), POLLIN, 0};
    if (zu_syscall(NR_poll, long(&p), 1, 60000) != 1)
      break;
    long n = zu_syscall(NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    if (n <= 0)
      break;
    if (got == 0 && n >= 3 && buf[0] == 'e' && buf[1] == 'n' && buf[2] == 'd')
      *end = true;
    got += n;
  }
  return got;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(eth0_up(addr4(10, 86, 0, 1)));
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t a = {AF_INET, 7000, 0, {}};  // big-endian: the port as stored
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 64) == 0);
  printf("board_tcp_hash: ready\n");
  long served = 0;
  unsigned long bytes = 0;
  for (bool end = false; !end && !failures;) {
    sin_t peer{};
    long len = sizeof(peer);
    long c = zu_syscall(NR_accept, ls, long(&peer), long(&len));
    CHECK(c >= 0);
    if (c < 0)
      break;
    long n = drain(c, &end);
    if (n > (1 << 20))
      printf("board_tcp_hash: transfer %ld\n", n);
    if (n == 0)
      printf("board_tcp_hash: empty %ld from port %u\n", served, peer.port);
    bytes += static_cast<unsigned long>(n);
    served++;
    close(int(c));
  }
  close(int(ls));
  printf("board_tcp_hash: served %ld %lu\n", served, bytes);
  return failures ? 1 : 0;
}
