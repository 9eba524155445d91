// IPv4 sockets from user mode, on lo: the family's creation checks, bind
// and its errors, the IP-level options and control messages, the error
// queue of an oversized datagram, router alert on raw sockets, and the
// net.ipv4 settings with their checks (the port range and its parity
// message, the first unprivileged port, the ping group range), and IP
// options: set and read back, refused, and sent corked with a source route.
//
// The cases that need a transport are skipped with a line while its
// protocol is not built (socket creation fails with EPROTONOSUPPORT).
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_UNSPEC = 0, AF_INET = 2, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5;
constexpr int SOL_IP = 0, IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5,
              IP_RECVOPTS = 6, IP_RECVERR = 11,
              IP_MTU_DISCOVER = 10, IP_FREEBIND = 15;
constexpr int MSG_MORE = 0x8000, MSG_ERRQUEUE = 0x2000;
constexpr unsigned CAP_NET_BIND_SERVICE = 10, CAP_NET_RAW = 13;
constexpr int O_NONBLOCK = 0x80;

int failures;

#define CHECK_EQ(expr, want)                                                              \
  do {                                                                                    \
    long got_ = long(expr);                                                               \
    if (got_ != long(want)) {                                                             \
      printf("inet_sockets: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_, \
             long(want));                                                                 \
      failures++;                                                                         \
    }                                                                                     \
  } while (0)

void copy(void *to, const void *from, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(to)[i] = static_cast<const u8 *>(from)[i];
}

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("inet_sockets: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                       \
    }                                                                   \
  } while (0)

struct sockaddr_in_t {
  u16 family;
  u16 port;
  u32 addr;
  u8 zero[8];
};

constexpr u32 ip4(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian

long sys_socket(int type, int protocol) { return zu_syscall(NR_socket, AF_INET, type, protocol); }

long bind_to(long fd, u32 addr, u16 port, u16 family = AF_INET) {
  sockaddr_in_t a = {family, port, addr, {}};
  return zu_syscall(NR_bind, fd, long(&a), sizeof(a));
}

long setopt(long fd, int name, const void *v, long len) {
  return zu_syscall(NR_setsockopt, fd, SOL_IP, name, long(v), len);
}

long getopt(long fd, int name, void *v, int *len) {
  return zu_syscall(NR_getsockopt, fd, SOL_IP, name, long(v), long(len));
}

// Bounds each receive on fd to sec seconds and usec microseconds.
long recv_timeout(long fd, long sec, long usec) {
  struct {
    long sec, usec;
  } timeout = {sec, usec};
  return zu_syscall(NR_setsockopt, fd, 0xffff, 0x1006, long(&timeout), sizeof(timeout));  // SO_RCVTIMEO
}

// Runs body in a child without the capability cap; the child's failures.
template <typename Body>
int without_capability(unsigned cap, Body body) {
  long pid = fork();
  if (pid == 0) {
    struct {
      u32 version;
      int pid;
    } header = {0x20080522, 0};
    struct {
      u32 effective, permitted, inheritable;
    } data[2];
    failures = 0;
    CHECK_EQ(zu_syscall(NR_capget, long(&header), long(data)), 0);
    data[0].effective &= ~(1u << cap);
    data[0].permitted &= ~(1u << cap);
    CHECK_EQ(zu_syscall(NR_capset, long(&header), long(data)), 0);
    body();
    zu_syscall(NR_exit_group, failures);
  }
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0) != pid || !exited(status))
    return 1;
  return exit_code(status);
}

// ---- Creation ------------------------------------------------------------------------------

void creation() {
  // Protocols outside 0-255, types with no entries, and a protocol no entry
  // of the type has.
  CHECK_EQ(sys_socket(SOCK_DGRAM, 256), -EINVAL);
  CHECK_EQ(sys_socket(SOCK_DGRAM, -1), -EINVAL);
  CHECK_EQ(sys_socket(SOCK_SEQPACKET, 0), -ESOCKTNOSUPPORT);
  CHECK_EQ(sys_socket(SOCK_STREAM, 17), -EPROTONOSUPPORT);
  // Raw sockets need the raw-network capability before anything else.
  failures += without_capability(CAP_NET_RAW, [] { CHECK_EQ(sys_socket(SOCK_RAW, 1), -EPERM); });
}

// ---- UDP: bind, options, control messages, the error queue ------------------------------------

void udp_bind(long fd) {
  // Family 0 is taken as IPv4 only with the any address.
  CHECK_EQ(bind_to(fd, ip4(127, 0, 0, 1), 0, AF_UNSPEC), -EAFNOSUPPORT);
  CHECK_EQ(bind_to(fd, ip4(10, 9, 9, 9), 0), -EADDRNOTAVAIL);
  CHECK_EQ(bind_to(fd, ip4(127, 0, 0, 1), 5000), 0);
  CHECK_EQ(bind_to(fd, ip4(127, 0, 0, 1), 5001), -EINVAL);
  sockaddr_in_t a = {};
  int len = sizeof(a);
  CHECK_EQ(zu_syscall(NR_getsockname, fd, long(&a), long(&len)), 0);
  CHECK(len == 16 && a.family == AF_INET && a.port == 5000 && a.addr == ip4(127, 0, 0, 1));

  long any = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind_to(any, 0, 0, AF_UNSPEC), 0);
  close(int(any));
  // A foreign address with IP_FREEBIND.
  long free = sys_socket(SOCK_DGRAM, 0);
  int one = 1;
  CHECK_EQ(setopt(free, IP_FREEBIND, &one, sizeof(one)), 0);
  CHECK_EQ(bind_to(free, ip4(10, 9, 9, 9), 0), 0);
  close(int(free));
  // The local side of a socket bound to the broadcast address is that address.
  long bc = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind_to(bc, ip4(127, 255, 255, 255), 0), 0);
  len = sizeof(a);
  CHECK(zu_syscall(NR_getsockname, bc, long(&a), long(&len)) == 0 && a.addr == ip4(127, 255, 255, 255));
  close(int(bc));

  failures += without_capability(CAP_NET_BIND_SERVICE, [] {
    long s = sys_socket(SOCK_DGRAM, 0);
    CHECK_EQ(bind_to(s, 0, 1023), -EACCES);
    CHECK_EQ(bind_to(s, 0, 1024), 0);
    close(int(s));
  });
}

void udp_options(long fd) {
  // One byte sets a byte value; zero is refused; a one-byte read gets one byte.
  u8 ttl = 64;
  CHECK_EQ(setopt(fd, IP_TTL, &ttl, 1), 0);
  u8 zero = 0;
  CHECK_EQ(setopt(fd, IP_TTL, &zero, 1), -EINVAL);
  u8 out[4] = {0, 0, 0, 0};
  int len = 1;
  CHECK(getopt(fd, IP_TTL, out, &len) == 0 && len == 1 && out[0] == 64);
  int v = -1;
  CHECK_EQ(setopt(fd, IP_TTL, &v, sizeof(v)), 0);
  len = 4;
  CHECK(getopt(fd, IP_TTL, &v, &len) == 0 && len == 4 && v == 64);  // the default TTL
  v = 1;
  CHECK_EQ(setopt(fd, IP_HDRINCL, &v, sizeof(v)), -ENOPROTOOPT);
  CHECK_EQ(setopt(fd, IP_MTU_DISCOVER, (v = 6, &v), sizeof(v)), -EINVAL);
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, (v = 1, &v), sizeof(v)), -EINVAL);
  // Unknown names at this level.
  CHECK_EQ(setopt(fd, 9, &v, sizeof(v)), -ENOPROTOOPT);
  len = sizeof(v);
  CHECK_EQ(getopt(fd, IP_ROUTER_ALERT, &v, &len), -ENOPROTOOPT);
  // A negative length is refused.
  len = -1;
  CHECK_EQ(getopt(fd, IP_TOS, &v, &len), -EINVAL);
}

// Sends len bytes to 127.0.0.1:port with one control message (none when
// cmsg_len is 0).
long send_with(long fd, u16 port, const void *buf, unsigned long len, int type, const void *data, u32 dlen) {
  sockaddr_in_t to = {AF_INET, port, ip4(127, 0, 0, 1), {}};
  iovec iov = {const_cast<void *>(buf), len};
  alignas(4) u8 control[32] = {};
  auto *c = reinterpret_cast<cmsghdr_t *>(control);
  c->len = 12 + dlen;
  c->level = SOL_IP;
  c->type = type;
  copy(control + 12, data, dlen);
  msghdr_t m = {&to, sizeof(to), &iov, 1, dlen ? control : nullptr, dlen ? (12 + dlen + 3) & ~3u : 0, 0};
  return zu_syscall(NR_sendmsg, fd, long(&m), 0);
}

void udp_messages(long fd) {
  long rx = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind_to(rx, ip4(127, 0, 0, 1), 5002), 0);
  char data[8] = "payload";
  // IP_TTL must be a full integer; IP_TOS may be one byte.
  u8 one_byte = 64;
  CHECK_EQ(send_with(fd, 5002, data, 8, IP_TTL, &one_byte, 1), -EINVAL);
  u8 tos = 0x10;
  CHECK_EQ(send_with(fd, 5002, data, 8, IP_TOS, &tos, 1), 8);
  int ttl = 9;
  CHECK_EQ(send_with(fd, 5002, data, 8, IP_TTL, &ttl, sizeof(ttl)), 8);
  char got[16];
  CHECK_EQ(recv_timeout(rx, 2, 0), 0);
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(got), sizeof(got), 0, 0, 0), 8);
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(got), sizeof(got), 0, 0, 0), 8);
  close(int(rx));

  // 65507 data bytes fit one datagram, 65508 do not; with IP_RECVERR the
  // refusal is queued as a local error carrying the MTU.
  static char big[65508];
  // A listener on the port, so that no unreachable comes back (the one
  // below is checked alone).
  long sink = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind_to(sink, ip4(127, 0, 0, 1), 5003), 0);
  int on = 1;
  CHECK_EQ(setopt(fd, IP_RECVERR, &on, sizeof(on)), 0);
  CHECK_EQ(send_with(fd, 5003, big, 65507, 0, nullptr, 0), 65507);
  CHECK_EQ(send_with(fd, 5003, big, 65508, 0, nullptr, 0), -EMSGSIZE);
  sockaddr_in_t from = {};
  iovec iov = {got, sizeof(got)};
  alignas(4) u8 control[64] = {};
  msghdr_t m = {&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
  CHECK_EQ(zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE), 0);
  auto *c = reinterpret_cast<cmsghdr_t *>(control);
  struct {
    u32 errno_;
    u8 origin, type, code, pad;
    u32 info, data;
  } ee;
  copy(&ee, control + 12, sizeof(ee));
  CHECK(m.flags & MSG_ERRQUEUE);
  CHECK(c->level == SOL_IP && c->type == IP_RECVERR && c->len == 12 + 32);
  CHECK(ee.errno_ == EMSGSIZE && ee.origin == 1 && ee.type == 0 && ee.code == 0);
  CHECK_EQ(ee.info, 65535);  // the loopback MTU, no options
  // The address the datagram was for, with the socket's peer port (none).
  CHECK(from.family == AF_INET && from.addr == ip4(127, 0, 0, 1) && from.port == 0);
  CHECK_EQ(zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE), -EAGAIN);
  close(int(sink));
}

// A datagram to a closed port draws an ICMP port unreachable: with
// IP_RECVERR it is queued with its origin, type and code and the offender.
void udp_port_unreachable() {
  long s = sys_socket(SOCK_DGRAM, 0);
  sockaddr_in_t peer = {AF_INET, 9, ip4(127, 0, 0, 1), {}};  // nothing listens on 9
  CHECK_EQ(zu_syscall(NR_connect, s, long(&peer), sizeof(peer)), 0);
  int on = 1;
  CHECK_EQ(setopt(s, IP_RECVERR, &on, sizeof(on)), 0);
  CHECK_EQ(recv_timeout(s, 2, 0), 0);
  CHECK_EQ(zu_syscall(NR_sendto, s, long("x"), 1, 0, 0, 0), 1);
  char got[64];
  CHECK_EQ(zu_syscall(NR_recvfrom, s, long(got), sizeof(got), 0, 0, 0), -ECONNREFUSED);
  sockaddr_in_t from = {};
  iovec iov = {got, sizeof(got)};
  alignas(4) u8 control[64] = {};
  msghdr_t m = {&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
  CHECK_EQ(zu_syscall(NR_recvmsg, s, long(&m), MSG_ERRQUEUE), 1);  // the datagram's payload
  struct {
    u32 errno_;
    u8 origin, type, code, pad;
    u32 info, data;
    sockaddr_in_t offender;
  } ee;
  copy(&ee, control + 12, sizeof(ee));
  CHECK_EQ(reinterpret_cast<cmsghdr_t *>(control)->type, IP_RECVERR);
  CHECK_EQ(ee.errno_, ECONNREFUSED);
  CHECK(ee.origin == 2 && ee.type == 3 && ee.code == 3);
  CHECK(ee.offender.family == AF_INET && ee.offender.addr == ip4(127, 0, 0, 1));
  CHECK(from.addr == ip4(127, 0, 0, 1) && from.port == 9);
  close(int(s));
}

void udp_connect_shutdown() {
  long s = sys_socket(SOCK_DGRAM, 0);
  // Shutting down an unconnected socket reports it but still marks it.
  CHECK_EQ(zu_syscall(NR_shutdown, s, 1), -ENOTCONN);
  close(int(s));
  s = sys_socket(SOCK_DGRAM, 0);
  sockaddr_in_t peer = {AF_INET, 7, ip4(127, 0, 0, 1), {}};
  CHECK_EQ(zu_syscall(NR_connect, s, long(&peer), sizeof(peer)), 0);
  sockaddr_in_t a = {};
  int len = sizeof(a);
  CHECK(zu_syscall(NR_getpeername, s, long(&a), long(&len)) == 0 && a.port == 7);
  // The local address comes from the route, the port from autobind.
  len = sizeof(a);
  CHECK(zu_syscall(NR_getsockname, s, long(&a), long(&len)) == 0 && a.addr == ip4(127, 0, 0, 1) && a.port);
  sockaddr_in_t none = {AF_UNSPEC, 0, 0, {}};
  CHECK_EQ(zu_syscall(NR_connect, s, long(&none), sizeof(none)), 0);
  len = sizeof(a);
  CHECK_EQ(zu_syscall(NR_getpeername, s, long(&a), long(&len)), -ENOTCONN);
  // Broadcast needs SO_BROADCAST.
  sockaddr_in_t bc = {AF_INET, 7, ip4(127, 255, 255, 255), {}};
  CHECK_EQ(zu_syscall(NR_connect, s, long(&bc), sizeof(bc)), -EACCES);
  close(int(s));
}

struct ifreq_flags {
  char name[16];
  short flags;
  u8 pad[14];
};

// Brings lo up through the socket's interface ioctls; whether it was up.
bool lo_up(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(r.flags | 1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  return was_up;
}

// Takes lo down again and removes the address its first start gave it
// (setting 0.0.0.0), as later tests expect to find it.
void lo_down(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  r.flags = short(r.flags & ~1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  struct {
    char name[16];
    sockaddr_in_t a;
  } addr = {"lo", {AF_INET, 0, 0, {}}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFADDR, long(&addr)), 0);
}

void udp_cases() {
  long fd = sys_socket(SOCK_DGRAM, 0);
  if (fd == -EPROTONOSUPPORT) {
    printf("inet_sockets: skip: no UDP in this kernel, the datagram cases need it\n");
    return;
  }
  CHECK(fd >= 0);
  bool was_up = lo_up(fd);
  udp_bind(fd);
  udp_options(fd);
  udp_messages(fd);
  udp_connect_shutdown();
  udp_port_unreachable();
  if (!was_up)
    lo_down(fd);
  close(int(fd));
}

// ---- Router alert -----------------------------------------------------------------------------

void router_alert() {
  long fd = sys_socket(SOCK_RAW, 89);
  if (fd == -EPROTONOSUPPORT) {
    printf("inet_sockets: skip: no raw sockets in this kernel, router alert needs them\n");
    return;
  }
  CHECK(fd >= 0);
  int v = 0;
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), -ENOBUFS);
  v = 1;
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), 0);
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), -EADDRINUSE);
  v = 0;
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), 0);
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), -ENOBUFS);
  // Closing a member leaves the list (a later socket may join again).
  v = 1;
  CHECK_EQ(setopt(fd, IP_ROUTER_ALERT, &v, sizeof(v)), 0);
  close(int(fd));
  long raw255 = sys_socket(SOCK_RAW, 255);
  CHECK_EQ(setopt(raw255, IP_ROUTER_ALERT, &v, sizeof(v)), -EINVAL);
  close(int(raw255));
}

// ---- net.ipv4 -----------------------------------------------------------------------------------

char path_buf[96];
const char *path_of(const char *name) {
  snprintf(path_buf, sizeof(path_buf), "/proc/sys/net/ipv4/%s", name);
  return path_buf;
}

long get(const char *name, char *buf, size_t size) {
  long fd = open(path_of(name), O_RDONLY);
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

long set(const char *name, const char *text) {
  long fd = open(path_of(name), O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}

bool is(const char *name, const char *want) {
  char buf[128];
  if (get(name, buf, sizeof(buf)) < 0)
    return false;
  if (strcmp(buf, want)) {
    printf("inet_sockets: %s reads \"%s\", not \"%s\"\n", name, buf, want);
    return false;
  }
  return true;
}

// How often the kernel log holds text.
int log_count(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  int count = 0;
  size_t tl = strlen(text);
  for (long n; fd >= 0 && (n = read(int(fd), rec, sizeof(rec))) > 0;)
    for (size_t i = 0; i + tl <= size_t(n); i++)
      if (!strncmp(rec + i, text, tl)) {
        count++;
        break;
      }
  close(int(fd));
  return count;
}

void settings() {
  CHECK(is("ip_local_port_range", "32768\t60999"));
  CHECK_EQ(set("ip_local_port_range", "60999 32768"), -EINVAL);
  CHECK_EQ(set("ip_local_port_range", "1000 2000"), -EINVAL);  // below ip_unprivileged_port_start
  CHECK_EQ(set("ip_local_port_range", "0 2000"), -EINVAL);
  CHECK(is("ip_local_port_range", "32768\t60999"));
  const char *parity = "ip_local_port_range: prefer different parity for start/end values.";
  CHECK_EQ(log_count(parity), 0);
  CHECK_EQ(set("ip_local_port_range", "32768 61000"), 0);
  CHECK_EQ(set("ip_local_port_range", "32770 61000"), 0);
  CHECK(is("ip_local_port_range", "32770\t61000"));
  CHECK_EQ(log_count(parity), 1);
  CHECK_EQ(set("ip_local_port_range", "32768 60999"), 0);

  CHECK(is("ip_unprivileged_port_start", "1024"));
  CHECK_EQ(set("ip_unprivileged_port_start", "40000"), -EINVAL);
  CHECK_EQ(set("ip_unprivileged_port_start", "500"), 0);
  CHECK(is("ip_unprivileged_port_start", "500"));
  CHECK_EQ(set("ip_unprivileged_port_start", "1024"), 0);

  CHECK(is("ping_group_range", "1\t0"));
  CHECK_EQ(set("ping_group_range", "100 50"), 0);
  CHECK(is("ping_group_range", "1\t0"));
  CHECK_EQ(set("ping_group_range", "0 10"), 0);
  CHECK(is("ping_group_range", "0\t10"));
  CHECK_EQ(set("ping_group_range", "-1 10"), -EINVAL);
  CHECK_EQ(set("ping_group_range", "1 0"), 0);

  CHECK(is("ip_default_ttl", "64"));
  CHECK_EQ(set("ip_default_ttl", "0"), -EINVAL);
  CHECK_EQ(set("ip_default_ttl", "256"), -EINVAL);
  CHECK(is("udp_early_demux", "1"));
  CHECK_EQ(set("udp_early_demux", "0"), 0);
  CHECK(is("udp_early_demux", "0"));
  CHECK_EQ(set("udp_early_demux", "1"), 0);
  CHECK_EQ(set("ip_local_reserved_ports", "8080,9000-9002"), 0);
  CHECK(is("ip_local_reserved_ports", "8080,9000-9002"));
  CHECK_EQ(set("ip_local_reserved_ports", ""), 0);
  CHECK(is("igmp_max_memberships", "20"));
  CHECK(is("igmp_qrv", "2"));
}

// ---- IP options on a UDP socket ------------------------------------------------------------------

// Reads the socket's IP options into got; their length.
int options_of(long fd, u8 *got, int size) {
  int len = size;
  CHECK_EQ(getopt(fd, IP_OPTIONS, got, &len), 0);
  return len;
}

// Set and read back in the form given (a source route's first hop is held
// apart while set), the parser's refusals, and a corked datagram with a loose
// source route over lo: dropped while net.ipv4.conf.all.accept_source_route
// is 0 and while lo refuses the hop, delivered to its final destination with
// the option as received once both allow it.
void udp_ip_options() {
  long fd = sys_socket(SOCK_DGRAM, 0);
  if (fd == -EPROTONOSUPPORT) {
    printf("inet_sockets: skip: no UDP in this kernel, the IP options cases need it\n");
    return;
  }
  bool was_up = lo_up(fd);
  u8 got[64];
  u8 nops[41];
  for (u8 &b : nops)
    b = 1;
  CHECK_EQ(setopt(fd, IP_OPTIONS, nops, 41), -EINVAL);
  CHECK_EQ(setopt(fd, IP_OPTIONS, nops, 40), 0);
  CHECK(options_of(fd, got, sizeof(got)) == 40 && same(got, nops, 40));

  // Loose source route through 127.0.0.2 and 127.0.0.3, padded to 12 bytes
  // with an end-of-list byte.
  const u8 lsrr[12] = {0x83, 11, 4, 127, 0, 0, 2, 127, 0, 0, 3, 0};
  CHECK_EQ(setopt(fd, IP_OPTIONS, lsrr, 11), 0);
  CHECK(options_of(fd, got, sizeof(got)) == 12 && same(got, lsrr, 12));
  CHECK(options_of(fd, got, 5) == 5 && same(got, lsrr, 5));
  const u8 bad[][12] = {
      {0x83, 10, 4, 127, 0, 0, 2, 127, 0, 0, 0, 0},   // hops not whole addresses
      {0x83, 11, 8, 127, 0, 0, 2, 127, 0, 0, 3, 0},   // pointer not at the first hop
      {0x83, 15, 4, 127, 0, 0, 2, 127, 0, 0, 3, 0},   // longer than the bytes given
      {0x83, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // no hop at all
      {7, 7, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // record route pointer below 4
  };
  for (const auto &b : bad) {
    CHECK_EQ(setopt(fd, IP_OPTIONS, b, 12), -EINVAL);
    CHECK(options_of(fd, got, sizeof(got)) == 12 && same(got, lsrr, 12));  // the old ones stay
  }
  const u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
  CHECK_EQ(setopt(fd, IP_OPTIONS, rr, 7), 0);
  CHECK(options_of(fd, got, sizeof(got)) == 8 && same(got, rr, 8));
  CHECK_EQ(setopt(fd, IP_OPTIONS, rr, 0), 0);
  CHECK_EQ(options_of(fd, got, sizeof(got)), 0);

  // The corked datagram: its first hop is 127.0.0.2 (this host), whose
  // receive takes the route on to the final destination 127.0.0.1.
  long rx = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind_to(rx, ip4(127, 0, 0, 1), 5004), 0);
  int on = 1;
  CHECK_EQ(setopt(rx, IP_RECVOPTS, &on, sizeof(on)), 0);
  CHECK_EQ(recv_timeout(rx, 0, 300000), 0);
  const u8 via2[7] = {0x83, 7, 4, 127, 0, 0, 2};
  CHECK_EQ(setopt(fd, IP_OPTIONS, via2, 7), 0);
  auto send_corked = [&] {
    sockaddr_in_t to = {AF_INET, 5004, ip4(127, 0, 0, 1), {}};
    CHECK_EQ(zu_syscall(NR_sendto, fd, long("ab"), 2, MSG_MORE, long(&to), sizeof(to)), 2);
    CHECK_EQ(zu_syscall(NR_sendto, fd, long("cd"), 2, 0, long(&to), sizeof(to)), 2);
  };
  CHECK(is("conf/all/accept_source_route", "0"));
  send_corked();
  char data[8] = {};
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(data), sizeof(data), 0, 0, 0), -EAGAIN);
  CHECK_EQ(set("conf/all/accept_source_route", "1"), 0);
  // Still refused: the hop's route from lo to 127.0.0.1 is a martian
  // destination until route_localnet, and a local source needs accept_local.
  send_corked();
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(data), sizeof(data), 0, 0, 0), -EAGAIN);
  CHECK_EQ(set("conf/lo/route_localnet", "1"), 0);
  CHECK_EQ(set("conf/lo/accept_local", "1"), 0);
  send_corked();
  iovec iov = {data, sizeof(data)};
  alignas(4) u8 control[64] = {};
  msghdr_t m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  CHECK_EQ(zu_syscall(NR_recvmsg, rx, long(&m), 0), 4);
  CHECK(same(data, "abcd", 4));
  // As received: the route's one slot holds the final destination.
  const u8 seen[8] = {0x83, 7, 4, 127, 0, 0, 1, 0};
  auto *c = reinterpret_cast<cmsghdr_t *>(control);
  CHECK(m.controllen >= 20 && c->level == SOL_IP && c->type == IP_RECVOPTS && c->len == 12 + 8);
  CHECK(same(control + 12, seen, 8));
  CHECK_EQ(set("conf/all/accept_source_route", "0"), 0);
  CHECK_EQ(set("conf/lo/route_localnet", "0"), 0);
  CHECK_EQ(set("conf/lo/accept_local", "0"), 0);
  close(int(rx));
  if (!was_up)
    lo_down(fd);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  creation();
  udp_cases();
  router_alert();
  settings();
  udp_ip_options();
  if (!failures)
    printf("inet_sockets: ok\n");
  return failures ? 1 : 0;
}
