// The qvlyn-g board's eth0 (GE1) and eth1 (GE0) over IPv6 for host peers on
// their cables. The host harness drives it over the console, one command a
// line:
//   "show N"         prints /proc/net/if_inet6, /proc/net/ipv6_route and
//                    eth0's hop_limit and mtu, then "end N";
//   "find HEX... N"  prints the lines of /proc/net/if_inet6 and
//                    /proc/net/ipv6_route that hold one of the words, then
//                    "end N" (a flooded table costs the console seconds);
//   "add HEX [DEV]"  adds the address (32 hex digits)/64 to eth0 (or DEV);
//   "pin HEX"        replaces eth0's address HEX/64 as a user would
//                    (RTM_NEWADDR, NLM_F_REPLACE, valid 200000 s and
//                    preferred 100000 s) and prints the answer's error
//                    number;
//   "up DEV MTU"     sets DEV's MTU and brings it up;
//   "udp HEX PORT"   sends "board to host" from port 5555 to the address and
//                    port, then prints the one datagram that comes back;
//   "udpsend HEX PORT N"  sends N bytes of the pattern in one datagram from
//                    port 5555 and prints the call's result;
//   "udprecv PORT"   waits up to a minute for one datagram on PORT and prints
//                    its length, source and whether it holds the pattern;
//   "tcprecv PORT"   takes one connection on PORT, reads it to its end and
//                    prints the count and the first byte off the pattern;
//   "tcpsend HEX PORT N"  connects to the address and port, sends N bytes of
//                    the pattern and closes;
//   "forward"        sets eth0's "forwarding" to 1;
//   "route"          sets "forwarding" on all devices (the board routes);
//   "set NAME VALUE" writes VALUE to /proc/sys/NAME and prints the write's
//                    result;
//   "stats N"        prints /proc/net/rt6_stats and eth0's line of
//                    /proc/net/dev, then "end N";
//   "quit"           ends the run.
#define ZU_PROGRAM "board_ipv6_wire"
#include <znl.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_STREAM = 2;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SO_REUSEADDR = 0x0004;
constexpr unsigned long SIOCSIFADDR = 0x8916, SIOCGIFINDEX = 0x8933;
constexpr unsigned long SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFMTU = 0x8922;
constexpr u16 BOARD_PORT = 5555;
constexpr int PATIENCE_MS = 120000;
constexpr long ETIMEDOUT = 145;  // what a wait that saw no peer reports

struct sin6_t {
  u16 family;
  u16 port;  // network order (big-endian: as is)
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};
struct in6_ifreq {
  u8 addr[16];
  u32 prefixlen;
  int ifindex;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// 32 hex digits into an address; the text after them, or nullptr.
const char *parse_addr(const char *p, u8 (&a)[16]) {
  for (int i = 0; i < 16; i++) {
    int hi = hex_digit(p[2 * i]), lo = hi < 0 ? -1 : hex_digit(p[2 * i + 1]);
    if (lo < 0)
      return nullptr;
    a[i] = u8(hi << 4 | lo);
  }
  return p + 32;
}

void print_hex(char *out, const u8 *a) {
  for (int i = 0; i < 16; i++)
    snprintf(out + 2 * i, 3, "%02x", a[i]);
}

int if_index(const char *name) {
  struct {
    char name[16];
    int index;
    u8 pad[20];
  } r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  long rc = zu_syscall(NR_ioctl, fd, long(SIOCGIFINDEX), long(&r));
  close(int(fd));
  return rc == 0 ? r.index : 0;
}

bool holds(const char *line, const char *text) {
  size_t n = strlen(text);
  for (; *line; line++)
    if (!strncmp(line, text, n))
      return true;
  return false;
}

// Prints each line of the file after a prefix the harness looks for; with
// a filter, only the lines that hold it.
// Whether the line holds one of the space-separated words of `words`.
bool holds_word(const char *line, const char *words) {
  char word[40];
  while (*words) {
    size_t n = 0;
    while (*words && *words != ' ' && n + 1 < sizeof(word))
      word[n++] = *words++;
    word[n] = 0;
    while (*words == ' ')
      words++;
    if (n && holds(line, word))
      return true;
  }
  return false;
}

void print_lines(const char *path, const char *prefix, const char *only = nullptr, bool any_word = false) {
  static char text[32768];  // a flooded ipv6_route runs past 20 KiB
  long fd = open(path, O_RDONLY);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  long total = 0;
  for (long n; (n = read(int(fd), text + total, sizeof(text) - 1 - size_t(total))) > 0;)
    total += n;
  close(int(fd));
  text[total] = 0;
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    char keep = *end;
    *end = 0;
    if (!only || (any_word ? holds_word(line, only) : holds(line, only)))
      printf("board_ipv6_wire: %s %s\n", prefix, line);
    if (!keep)
      break;
    line = end + 1;
  }
}

void show(const char *tag) {
  print_lines("/proc/net/if_inet6", "if_inet6");
  print_lines("/proc/net/ipv6_route", "route");
  print_lines("/proc/sys/net/ipv6/conf/eth0/hop_limit", "hop_limit");
  print_lines("/proc/sys/net/ipv6/conf/eth0/mtu", "mtu");
  printf("board_ipv6_wire: end %s\n", tag);
}

// "HEX... N": the address and route lines that hold one of the words.
void find(char *arg) {
  char *tag = arg + strlen(arg);
  while (tag > arg && tag[-1] != ' ')
    tag--;
  if (tag > arg)
    tag[-1] = 0;
  print_lines("/proc/net/if_inet6", "if_inet6", arg, true);
  print_lines("/proc/net/ipv6_route", "route", arg, true);
  printf("board_ipv6_wire: end %s\n", tag);
}

void stats(const char *tag) {
  print_lines("/proc/net/rt6_stats", "rt6_stats");
  print_lines("/proc/net/dev", "dev", "eth0:");
  printf("board_ipv6_wire: end %s\n", tag);
}

void add(const char *arg, int ifindex) {
  in6_ifreq r = {{}, 64, ifindex};
  const char *rest = parse_addr(arg, r.addr);
  if (rest && *rest == ' ')
    r.ifindex = if_index(rest + 1);
  if (!rest || (*rest && *rest != ' ') || r.ifindex <= 0) {
    printf("board_ipv6_wire: FAILED: bad address %s\n", arg);
    failures++;
    return;
  }
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFADDR), long(&r)) == 0);
  close(int(fd));
  printf("board_ipv6_wire: added %s\n", arg);
}

// "HEX": the address made the user's, with lifetimes of the user's (not
// forever, which would make it permanent as well).
void pin(const char *arg, int ifindex) {
  u8 addr[16];
  const char *rest = parse_addr(arg, addr);
  if (!rest || *rest) {
    printf("board_ipv6_wire: FAILED: bad address %s\n", arg);
    failures++;
    return;
  }
  constexpr u16 RTM_NEWADDR = 20, NLM_F_REPLACE = 0x100, IFA_ADDRESS = 1, IFA_CACHEINFO = 6;
  znl::msg m(RTM_NEWADDR, znl::NLM_F_REQUEST | znl::NLM_F_ACK | NLM_F_REPLACE);
  struct {
    u8 family, prefixlen, flags, scope;
    u32 index;
  } ifa = {u8(AF_INET6), 64, 0, 0, u32(ifindex)};
  m.put(&ifa, sizeof(ifa));
  m.attr(IFA_ADDRESS, addr, 16);
  u32 lifetimes[4] = {100000, 200000, 0, 0};  // preferred, valid
  m.attr(IFA_CACHEINFO, lifetimes, sizeof(lifetimes));
  long fd = znl::socket(znl::NETLINK_ROUTE);
  CHECK(fd >= 0);
  CHECK(znl::send(fd, m.buf, m.len) == long(m.len));
  alignas(4) u8 answer[256];
  long n = znl::recv(fd, answer, sizeof(answer));
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(answer);
  CHECK(n >= 20 && h->nlmsg_type == znl::NLMSG_ERROR);
  printf("board_ipv6_wire: pinned %s %d\n", arg, n >= 20 ? znl::error_of(h) : 1);
  close(int(fd));
}

// The bytes peers send and check: byte i is byte i % 4 (big-endian) of
// (i / 4) * 2654435761, so that a lost, repeated or moved stretch shows.
u8 pattern(u32 i) { return u8(((i >> 2) * 2654435761u) >> (24 - 8 * (i & 3))); }

void fill(u8 *buf, u32 from, u32 n) {
  for (u32 i = 0; i < n; i++)
    buf[i] = pattern(from + i);
}

// The first byte of buf (holding bytes from..from+n) off the pattern, or -1.
long off_pattern(const u8 *buf, u32 from, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (buf[i] != pattern(from + i))
      return long(from + i);
  return -1;
}

u8 io[65536];

// The decimal number at p; p moves past it.
u32 number(const char *&p) {
  u32 v = 0;
  while (*p >= '0' && *p <= '9')
    v = v * 10 + u32(*p++ - '0');
  return v;
}

// "HEX PORT" into to; the text after the port, or nullptr.
const char *parse_target(const char *arg, sin6_t &to) {
  to = {u16(AF_INET6), 0, 0, {}, 0};
  const char *p = parse_addr(arg, to.addr);
  if (!p || *p != ' ')
    return nullptr;
  p++;
  to.port = u16(number(p));
  return p;
}

// Waits up to PATIENCE_MS for fd to become readable.
bool readable(long fd) {
  struct {
    int fd;
    short events, revents;
  } pfd = {int(fd), 1, 0};
  return zu_syscall(NR_poll, long(&pfd), 1, PATIENCE_MS) == 1;
}

void set_mtu_up(const char *arg) {
  struct {
    char name[16];
    union {
      int mtu;
      short flags;
    };
    u8 pad[20];
  } r{};
  const char *p = arg;
  for (size_t i = 0; *p && *p != ' '; p++)
    if (i + 1 < sizeof(r.name))
      r.name[i++] = *p;
  if (*p == ' ')
    p++;
  int mtu = int(number(p));
  long ctl = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  r.mtu = mtu;
  CHECK(zu_syscall(NR_ioctl, ctl, long(SIOCSIFMTU), long(&r)) == 0);
  CHECK(zu_syscall(NR_ioctl, ctl, long(SIOCGIFFLAGS), long(&r)) == 0);
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, long(SIOCSIFFLAGS), long(&r)) == 0);
  close(int(ctl));
  printf("board_ipv6_wire: up %s mtu %d\n", r.name, mtu);
}

long udp_socket() {
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  CHECK(fd >= 0);
  return fd;
}

void udp_send(const char *arg) {
  sin6_t to;
  const char *p = parse_target(arg, to);
  u32 n = 0;
  if (p && *p == ' ')
    n = number(++p);
  if (!p || n > sizeof(io)) {
    printf("board_ipv6_wire: FAILED: bad udpsend argument %s\n", arg);
    failures++;
    return;
  }
  long fd = udp_socket();
  sin6_t me = {u16(AF_INET6), BOARD_PORT, 0, {}, 0};
  CHECK(zu_syscall(NR_bind, fd, long(&me), sizeof(me)) == 0);
  fill(io, 0, n);
  long rc = zu_syscall(NR_sendto, fd, long(io), long(n), 0, long(&to), sizeof(to));
  close(int(fd));
  printf("board_ipv6_wire: udpsend rc %ld\n", rc);
}

void udp_recv(const char *arg) {
  const char *p = arg;
  sin6_t me = {u16(AF_INET6), u16(number(p)), 0, {}, 0};
  long fd = udp_socket();
  CHECK(zu_syscall(NR_bind, fd, long(&me), sizeof(me)) == 0);
  printf("board_ipv6_wire: udprecv bound %u\n", unsigned(me.port));
  sin6_t from{};
  int len = sizeof(from);
  long n = readable(fd) ? zu_syscall(NR_recvfrom, fd, long(io), sizeof(io), 0, long(&from), long(&len)) : -ETIMEDOUT;
  close(int(fd));
  char src[33];
  print_hex(src, from.addr);
  printf("board_ipv6_wire: udprecv got %ld from %s port %u off %ld\n", n, src, unsigned(from.port),
         n > 0 ? off_pattern(io, 0, u32(n)) : -1);
}

void tcp_recv(const char *arg) {
  const char *p = arg;
  sin6_t me = {u16(AF_INET6), u16(number(p)), 0, {}, 0};
  long ls = zu_syscall(NR_socket, AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  CHECK(zu_syscall(NR_setsockopt, ls, SOL_SOCKET, SO_REUSEADDR, long(&one), sizeof(one)) == 0);
  CHECK(zu_syscall(NR_bind, ls, long(&me), sizeof(me)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  printf("board_ipv6_wire: tcprecv listening %u\n", unsigned(me.port));
  long c = readable(ls) ? zu_syscall(NR_accept, ls, 0, 0) : -ETIMEDOUT;
  close(int(ls));
  long got = 0, off = -1;
  if (c >= 0) {
    long tv[2] = {PATIENCE_MS / 1000, 0};
    CHECK(zu_syscall(NR_setsockopt, c, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv)) == 0);
    for (long r; (r = zu_syscall(NR_recvfrom, c, long(io), sizeof(io), 0, 0, 0)) > 0; got += r)
      if (off < 0)
        off = off_pattern(io, u32(got), u32(r));
    close(int(c));
  }
  printf("board_ipv6_wire: tcprecv got %ld off %ld accept %ld\n", got, off, c < 0 ? c : 0);
}

void tcp_send(const char *arg) {
  sin6_t to;
  const char *p = parse_target(arg, to);
  u32 n = 0;
  if (p && *p == ' ')
    n = number(++p);
  if (!p) {
    printf("board_ipv6_wire: FAILED: bad tcpsend argument %s\n", arg);
    failures++;
    return;
  }
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_STREAM, 0);
  long rc = zu_syscall(NR_connect, fd, long(&to), sizeof(to));
  u32 sent = 0;
  while (!rc && sent < n) {
    u32 chunk = n - sent < sizeof(io) ? n - sent : u32(sizeof(io));
    fill(io, sent, chunk);
    long w = 0;
    for (long k; w < long(chunk) && (k = zu_syscall(NR_sendto, fd, long(io + w), long(chunk) - w, 0, 0, 0)) > 0;)
      w += k;
    sent += u32(w);
    if (w < long(chunk))
      break;
  }
  close(int(fd));
  printf("board_ipv6_wire: tcpsend sent %u connect %ld\n", sent, rc);
}

// One datagram to the host and the one it sends back.
void udp(const char *arg) {
  sin6_t to = {u16(AF_INET6), 0, 0, {}, 0};
  const char *p = parse_addr(arg, to.addr);
  if (!p || *p != ' ') {
    printf("board_ipv6_wire: FAILED: bad udp argument %s\n", arg);
    failures++;
    return;
  }
  for (p++; *p >= '0' && *p <= '9'; p++)
    to.port = u16(to.port * 10 + (*p - '0'));
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  CHECK(fd >= 0);
  sin6_t me = {u16(AF_INET6), BOARD_PORT, 0, {}, 0};
  CHECK(zu_syscall(NR_bind, fd, long(&me), sizeof(me)) == 0);
  long tv[2] = {60, 0};
  CHECK(zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv)) == 0);
  static const char hello[] = "board to host";
  CHECK(zu_syscall(NR_sendto, fd, long(hello), sizeof(hello) - 1, 0, long(&to), sizeof(to)) == long(sizeof(hello) - 1));
  char buf[256];
  sin6_t from{};
  int len = sizeof(from);
  long n = zu_syscall(NR_recvfrom, fd, long(buf), sizeof(buf) - 1, 0, long(&from), long(&len));
  CHECK(n >= 0);
  if (n >= 0) {
    buf[n] = 0;
    char src[33];
    print_hex(src, from.addr);
    printf("board_ipv6_wire: udp got \"%s\" from %s port %u\n", buf, src, unsigned(from.port));
  }
  close(int(fd));
}

long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

// "NAME VALUE": VALUE written to /proc/sys/NAME.
void set_sysctl(const char *arg) {
  char path[96] = "/proc/sys/";
  size_t n = 10;
  for (; *arg && *arg != ' ' && n + 1 < sizeof(path); arg++)
    path[n++] = *arg;
  path[n] = 0;
  if (*arg != ' ' || n == 10) {
    printf("board_ipv6_wire: FAILED: bad set argument %s\n", path + 10);
    failures++;
    return;
  }
  printf("board_ipv6_wire: set %s %ld\n", path + 10, write_file(path, arg + 1));
}

}  // namespace

int main(int, char **, char **) {
  CHECK(eth0_up(addr4(10, 64, 0, 1)));
  int ifindex = if_index("eth0");
  CHECK(ifindex > 0);
  printf("board_ipv6_wire: ready\n");
  char cmd[256];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strncmp(cmd, "show ", 5)) {
      show(cmd + 5);
    } else if (!strncmp(cmd, "find ", 5)) {
      find(cmd + 5);
    } else if (!strncmp(cmd, "stats ", 6)) {
      stats(cmd + 6);
    } else if (!strncmp(cmd, "add ", 4)) {
      add(cmd + 4, ifindex);
    } else if (!strncmp(cmd, "pin ", 4)) {
      pin(cmd + 4, ifindex);
    } else if (!strncmp(cmd, "udp ", 4)) {
      udp(cmd + 4);
      printf("board_ipv6_wire: udp done\n");
    } else if (!strncmp(cmd, "up ", 3)) {
      set_mtu_up(cmd + 3);
    } else if (!strncmp(cmd, "udpsend ", 8)) {
      udp_send(cmd + 8);
    } else if (!strncmp(cmd, "udprecv ", 8)) {
      udp_recv(cmd + 8);
    } else if (!strncmp(cmd, "tcprecv ", 8)) {
      tcp_recv(cmd + 8);
    } else if (!strncmp(cmd, "tcpsend ", 8)) {
      tcp_send(cmd + 8);
    } else if (!strcmp(cmd, "route")) {
      CHECK(write_file("/proc/sys/net/ipv6/conf/all/forwarding", "1") == 1);
      printf("board_ipv6_wire: route set\n");
    } else if (!strncmp(cmd, "set ", 4)) {
      set_sysctl(cmd + 4);
    } else if (!strcmp(cmd, "forward")) {
      CHECK(write_file("/proc/sys/net/ipv6/conf/eth0/forwarding", "1") == 1);
      printf("board_ipv6_wire: forward set\n");
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  if (!failures)
    printf("board_ipv6_wire: ok\n");
  return failures ? 1 : 0;
}
