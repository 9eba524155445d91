// A bulk transfer to a host peer on eth0's cable (tests/boot/tcp_gso_boot.py):
// eth0 gets 10.79.2.1/24, the program connects to 10.79.2.2 port 5000,
// writes 64 KiB in one send, reads the connection information and closes.
#define ZU_PROGRAM "board_tcp_bulk"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_TCP = 6, TCP_INFO = 11;
constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr u32 BOARD = addr(10, 79, 2, 1), HOST = addr(10, 79, 2, 2);

struct ifreq_t {
  char name[16];
  union {
    sin_t a;
    short flags;
  };
  u8 pad[8];
};

void ifreq_call(unsigned request, ifreq_t *r) {
  long ctl = zu_syscall(NR_socket, AF_INET, 1, 0);
  CHECK(zu_syscall(NR_ioctl, ctl, long(request), long(r)) == 0);
  close(int(ctl));
}

void set_up_eth0() {
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "eth0");
  r.a = {AF_INET, 0, BOARD, {}};
  ifreq_call(SIOCSIFADDR, &r);
  r.a = {AF_INET, 0, addr(255, 255, 255, 0), {}};
  ifreq_call(SIOCSIFNETMASK, &r);
  // The address and the flags share the union, so the flags must be read after the netmask call;
  // setting bit 0 (interface up) then keeps the other flags.
  ifreq_call(SIOCGIFFLAGS, &r);
  r.flags = short(r.flags | 1);
  ifreq_call(SIOCSIFFLAGS, &r);
}

u8 data[65536];

}  // namespace

int main(int, char **, char **) {
  set_up_eth0();
  // i * 7 alone repeats every 256 bytes; the i / 251 term breaks that, so data[0] is 0 but
  // data[256] is 1.
  for (u32 i = 0; i < sizeof(data); i++)
    data[i] = u8(i * 7 + i / 251);
  printf("board_tcp_bulk: ready\n");
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t host = {AF_INET, 5000, HOST, {}};
  long r = zu_syscall(NR_connect, fd, long(&host), sizeof(host));
  CHECK(r == 0);
  // One call must take all 65536 bytes; a short count is not retried but fails the check.
  long sent = zu_syscall(NR_sendto, fd, long(data), long(sizeof(data)), 0, 0, 0);
  CHECK(sent == long(sizeof(data)));
  u8 info[192];
  int len = sizeof(info);
  CHECK(zu_syscall(NR_getsockopt, fd, SOL_TCP, TCP_INFO, long(info), long(&len)) == 0 && len == 192);
  // Assembled from big-endian bytes: 0, 0, 5, 180 gives 1460.
  u32 snd_mss = u32(info[16]) << 24 | u32(info[17]) << 16 | u32(info[18]) << 8 | info[19];
  printf("board_tcp_bulk: sent %ld mss %u\n", sent, snd_mss);
  // Let the peer acknowledge everything before the close.
  long ts[2] = {2, 0};
  zu_syscall(NR_nanosleep, long(ts), 0);
  close(int(fd));
  printf("board_tcp_bulk: done\n");
  return failures ? 1 : 0;
}
