// How TCP connections end, with host peers on the qvlyn-g board's eth0
// (tests/boot/tcp_end_boot.py). eth0 takes 10.81.0.1/24; with one SYN
// retry and keepalive settings of 1 s, 1 s and 2 probes the program
//   connects to 10.81.0.9, which never answers: "syn RESULT MS";
//   prints "ready" and serves port 6000, one connection at a time:
//     1. keepalive on, reads until the silent peer is given up: "keepalive RESULT MS";
//     2. closes with the peer's byte unread: "closed unread";
//     3. reads the byte, then closes: "closed read";
//     4. closes at once, first: "closed first"; then accepts the peer's
//        new connection on the same four-tuple: "reopened";
//     5. with tcp_max_orphans 0, closes: "closed orphan".
// Times are the board's monotonic clock in ms.
#define ZU_PROGRAM "board_tcp_end"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1, O_WRONLY = 1;
constexpr int SOL_SOCKET = 0xFFFF, SO_KEEPALIVE = 0x0008;
constexpr short POLLIN = 0x1;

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
  r.a = {AF_INET, 0, addr(10, 81, 0, 1), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = {AF_INET, 0, addr(255, 255, 255, 0), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

void set_sysctl(const char *name, const char *value) {
  char path[96];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
  long fd = open(path, O_WRONLY);
  CHECK(fd >= 0);
  CHECK(write(int(fd), value, strlen(value)) == long(strlen(value)));
  close(int(fd));
}

bool wait_for(long fd, short events, int ms) {
  pollfd p = {int(fd), events, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1 && (p.revents & events);
}

long accept_one(long ls) {
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  return c;
}

}  // namespace

int main(int, char **, char **) {
  set_up_eth0();
  set_sysctl("tcp_syn_retries", "1\n");
  set_sysctl("tcp_keepalive_time", "1\n");
  set_sysctl("tcp_keepalive_intvl", "1\n");
  set_sysctl("tcp_keepalive_probes", "2\n");

  long s = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t nobody = {AF_INET, 5000, addr(10, 81, 0, 9), {}};
  long t0 = now_ms();
  long r = zu_syscall(NR_connect, s, long(&nobody), sizeof(nobody));
  printf("board_tcp_end: syn %ld %ld\n", r, now_ms() - t0);
  close(int(s));

  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t any = {AF_INET, 6000, 0, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&any), sizeof(any)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 4) == 0);
  printf("board_tcp_end: ready\n");

  long c = accept_one(ls);
  int on = 1;
  CHECK(zu_syscall(NR_setsockopt, c, SOL_SOCKET, SO_KEEPALIVE, long(&on), sizeof(on)) == 0);
  char buf[16];
  t0 = now_ms();
  r = zu_syscall(NR_recvfrom, c, long(buf), sizeof(buf), 0, 0, 0);
  printf("board_tcp_end: keepalive %ld %ld\n", r, now_ms() - t0);
  close(int(c));

  c = accept_one(ls);
  CHECK(wait_for(c, POLLIN, 10000));
  close(int(c));
  printf("board_tcp_end: closed unread\n");

  c = accept_one(ls);
  CHECK(wait_for(c, POLLIN, 10000));
  CHECK(zu_syscall(NR_recvfrom, c, long(buf), sizeof(buf), 0, 0, 0) == 1);
  close(int(c));
  printf("board_tcp_end: closed read\n");

  c = accept_one(ls);
  close(int(c));
  printf("board_tcp_end: closed first\n");
  c = accept_one(ls);
  printf("board_tcp_end: reopened\n");
  close(int(c));

  set_sysctl("tcp_max_orphans", "0\n");
  c = accept_one(ls);
  close(int(c));
  printf("board_tcp_end: closed orphan\n");

  close(int(ls));
  printf("board_tcp_end: done %d\n", failures);
  return failures ? 1 : 0;
}
