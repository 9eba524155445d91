// TCP with host peers on the qvlyn-g board's eth0 (tests/boot/tcp_peer_boot.py):
// eth0 takes 10.78.0.1/24 and the program serves, in order,
//   port 5001: reads a stream to its end and sends it all back, then closes;
//   port 5002: reads a stream with one urgent byte, read out of band;
//   port 5003: reads a stream (sent out of order by the peer) to its end.
// It prints "board_tcp_peer: ready" before the first accept and one result
// line per connection.
#define ZU_PROGRAM "board_tcp_peer"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1, MSG_OOB = 1;
constexpr short POLLIN = 0x1, POLLPRI = 0x2;

struct ifreq_t {
  char name[16];
  union {
    sin_t a;
    short flags;
  };
  u8 pad[8];
};
struct pollfd {
  int fd;
  short events, revents;
};

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

void set_up_eth0() {
  long ctl = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "eth0");
  r.a = {AF_INET, 0, addr(10, 78, 0, 1), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = {AF_INET, 0, addr(255, 255, 255, 0), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

long listener(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t a = {AF_INET, port, 0, {}};
  CHECK(zu_syscall(NR_bind, fd, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, fd, 2) == 0);
  return fd;
}

bool wait_for(long fd, short events, int ms) {
  pollfd p = {int(fd), events, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1 && (p.revents & events);
}

u8 data[(1 << 20) + 4096];

// Reads until the peer's FIN (or 60 s of silence); the bytes read.
long read_to_end(long fd, u8 *buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    if (!wait_for(fd, POLLIN, 60000))
      break;
    long n = zu_syscall(NR_recvfrom, fd, long(buf + got), long(cap - got), 0, 0, 0);
    if (n <= 0)
      break;
    got += size_t(n);
  }
  return long(got);
}

u32 sum_of(const u8 *buf, long n) {
  u32 s = 0;
  for (long i = 0; i < n; i++)
    s = s * 31 + buf[i];
  return s;
}

void echo(long ls) {
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  long n = read_to_end(c, data, sizeof(data));
  long sent = 0;
  while (sent < n) {
    long w = zu_syscall(NR_sendto, c, long(data + sent), long(n - sent), 0, 0, 0);
    if (w <= 0)
      break;
    sent += w;
  }
  printf("board_tcp_peer: echoed %ld of %ld\n", sent, n);
  close(int(c));
}

void urgent(long ls) {
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  bool pri = false;
  for (int i = 0; i < 100 && !pri; i++)
    pri = wait_for(c, POLLPRI, 100);
  char oob = 0;
  long r = zu_syscall(NR_recvfrom, c, long(&oob), 1, MSG_OOB, 0, 0);
  long n = read_to_end(c, data, sizeof(data));
  data[n] = 0;
  printf("board_tcp_peer: urgent %s %ld '%c' inline '%s'\n", pri ? "pri" : "nopri", r, oob ? oob : '-',
         reinterpret_cast<char *>(data));
  close(int(c));
}

void stream(long ls) {
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  long n = read_to_end(c, data, sizeof(data));
  printf("board_tcp_peer: stream %ld sum %08x\n", n, sum_of(data, n));
  close(int(c));
}

}  // namespace

int main(int, char **, char **) {
  set_up_eth0();
  long l1 = listener(5001), l2 = listener(5002), l3 = listener(5003);  // big-endian: ports as stored
  printf("board_tcp_peer: ready\n");
  echo(l1);
  urgent(l2);
  stream(l3);
  close(int(l1));
  close(int(l2));
  close(int(l3));
  printf("board_tcp_peer: done\n");
  return failures ? 1 : 0;
}
