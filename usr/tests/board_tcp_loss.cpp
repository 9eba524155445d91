// TCP sending through loss on the qvlyn-g board's eth0 (tests/boot/tcp_loss_boot.py):
// eth0 takes 10.79.0.1/24 and the program, in order,
//   connects to 10.79.0.2 port 6001, sends 10 MiB of a counted pattern and closes;
//   does the same to port 6002 (the host peer then has SACK off);
//   serves port 6003: sends 8000 bytes, 3 s later 4000 more, then reads to
//   the peer's FIN and closes.
// It prints "board_tcp_loss: ready" first and one result line per step.
#define ZU_PROGRAM "board_tcp_loss"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1;
constexpr short POLLIN = 0x1;
constexpr long BULK = 10l << 20;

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
  r.a = {AF_INET, 0, addr(10, 79, 0, 1), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = {AF_INET, 0, addr(255, 255, 255, 0), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

// Byte i of every stream; the host computes the same.
u8 pattern(long i) { return u8((i * 7 + (i >> 13)) & 0xff); }

u8 chunk[64 * 1024];

long send_all(long fd, long total) {
  long sent = 0;
  while (sent < total) {
    long n = total - sent < long(sizeof(chunk)) ? total - sent : long(sizeof(chunk));
    for (long i = 0; i < n; i++)
      chunk[i] = pattern(sent + i);
    long off = 0;
    while (off < n) {
      long w = zu_syscall(NR_sendto, fd, long(chunk + off), n - off, 0, 0, 0);
      if (w <= 0)
        return sent + off;
      off += w;
    }
    sent += n;
  }
  return sent;
}

// Connects to the host's listener (retrying while it is not up yet) and sends the bulk.
void bulk_to(u16 port) {
  long fd = -1;
  for (int i = 0; i < 600; i++) {
    fd = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
    sin_t a = {AF_INET, port, addr(10, 79, 0, 2), {}};
    if (zu_syscall(NR_connect, fd, long(&a), sizeof(a)) == 0)
      break;
    close(int(fd));
    fd = -1;
    idle_ms(100);
  }
  CHECK(fd >= 0);
  long sent = fd >= 0 ? send_all(fd, BULK) : 0;
  printf("board_tcp_loss: sent %ld to %u\n", sent, port);
  if (fd >= 0)
    close(int(fd));
}

void probe_peer() {
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t a = {AF_INET, 6003, 0, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  printf("board_tcp_loss: listening\n");
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  long first = send_all(c, 8000);
  idle_ms(3000);
  for (long i = 0; i < 4000; i++)
    chunk[i] = pattern(8000 + i);
  long second = zu_syscall(NR_sendto, c, long(chunk), 4000, 0, 0, 0);
  // Read to the peer's FIN (or 30 s of silence).
  pollfd p = {int(c), POLLIN, 0};
  while (zu_syscall(NR_poll, long(&p), 1, 30000) == 1) {
    long n = zu_syscall(NR_recvfrom, c, long(chunk), long(sizeof(chunk)), 0, 0, 0);
    if (n <= 0)
      break;
  }
  printf("board_tcp_loss: probe peer sent %ld and %ld\n", first, second);
  close(int(c));
  close(int(ls));
}

}  // namespace

int main(int, char **, char **) {
  set_up_eth0();
  printf("board_tcp_loss: ready\n");
  bulk_to(6001);
  bulk_to(6002);
  probe_peer();
  printf("board_tcp_loss: done\n");
  return failures ? 1 : 0;
}
