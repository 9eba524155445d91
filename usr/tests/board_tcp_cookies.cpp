// SYN cookies and Fast Open with host peers on the qvlyn-g board's eth0
// (tests/boot/tcp_cookie_boot.py): eth0 takes 10.83.0.1/24, then
//   with tcp_syncookies 2, port 80 answers one HTTP request, then waits for
//   "go" lines while a scapy peer tries a changed cookie;
//   with tcp_fastopen 3 and the listener's Fast Open option set, port 81
//   answers two HTTP requests and prints what the first read returned.
// Each step prints one line; the last is "board_tcp_cookies: done".
#define ZU_PROGRAM "board_tcp_cookies"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1, IPPROTO_TCP = 6, TCP_FASTOPEN = 23;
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
  r.a = {AF_INET, 0, addr(10, 83, 0, 1), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = {AF_INET, 0, addr(255, 255, 255, 0), {}};
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

void set_sysctl(const char *path, const char *value) {
  long fd = open(path, O_WRONLY);
  CHECK(fd >= 0);
  CHECK(write(int(fd), value, strlen(value)) == long(strlen(value)));
  close(int(fd));
}

long listener(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t a = {AF_INET, port, 0, {}};
  CHECK(zu_syscall(NR_bind, fd, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, fd, 8) == 0);
  return fd;
}

bool wait_for(long fd, int ms) {
  pollfd p = {int(fd), POLLIN, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1 && (p.revents & POLLIN);
}

char request[2048];

bool has_blank_line(const char *s, long n) {
  for (long i = 0; i + 3 < n; i++)
    if (s[i] == '\r' && s[i + 1] == '\n' && s[i + 2] == '\r' && s[i + 3] == '\n')
      return true;
  return false;
}

// Accepts one connection, reads its request up to the blank line and
// answers it; the bytes the first read returned.
long serve_http(long ls, const char *body) {
  if (!wait_for(ls, 120000))
    return -1;
  long c = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(c >= 0);
  long got = 0, first = -1;
  while (got < long(sizeof(request)) - 1) {
    if (!wait_for(c, 30000))
      break;
    long n = zu_syscall(NR_recvfrom, c, long(request + got), long(sizeof(request) - 1 - got), 0, 0, 0);
    if (n <= 0)
      break;
    if (first < 0)
      first = n;
    got += n;
    request[got] = 0;
    if (has_blank_line(request, got))
      break;
  }
  char reply[256];
  int len = snprintf(reply, sizeof(reply), "HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                     int(strlen(body)), body);
  CHECK(write(int(c), reply, size_t(len)) == len);
  close(int(c));
  return first;
}

// Waits for the peer script's line on the console-free channel: a
// connection to port 90 that only closes.
void wait_go(long go) {
  if (wait_for(go, 120000)) {
    long c = zu_syscall(NR_accept, go, 0, 0);
    close(int(c));
  }
}

}  // namespace

int main(int, char **, char **) {
  set_up_eth0();
  set_sysctl("/proc/sys/net/ipv4/tcp_syncookies", "2");
  long go = listener(90);
  long web = listener(80);
  printf("board_tcp_cookies: ready\n");
  long n = serve_http(web, "cookie");
  printf("board_tcp_cookies: cookie http %s\n", n > 0 ? "served" : "none");
  // The scapy peer's bad cookie is answered by the listener itself.
  wait_go(go);
  close(int(web));

  set_sysctl("/proc/sys/net/ipv4/tcp_syncookies", "1");
  set_sysctl("/proc/sys/net/ipv4/tcp_fastopen", "3");
  long fo = listener(81);
  int qlen = 16;
  long err = zu_syscall(NR_setsockopt, fo, IPPROTO_TCP, TCP_FASTOPEN, long(&qlen), sizeof(qlen));
  printf("board_tcp_cookies: fastopen option %ld\n", err);
  for (int i = 0; i < 2; i++) {
    n = serve_http(fo, "fastopen");
    printf("board_tcp_cookies: fastopen %d first read %ld\n", i, n);
  }
  close(int(fo));
  close(int(go));
  printf("board_tcp_cookies: done\n");
  return failures ? 1 : 0;
}
