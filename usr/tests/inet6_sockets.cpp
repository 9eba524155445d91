// IPv6 sockets from user mode, on lo: the family's socket switch, bind and
// its errors, the local name of unbound and bound sockets, ::1 on lo
// coming and going with the device, the groups lo listens to, and the
// net.ipv6 settings with their checks (ranges, the secret, the generation
// mode, the family keys).
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;

int failures;

#define CHECK_EQ(expr, want)                                                               \
  do {                                                                                     \
    long got_ = long(expr);                                                                \
    if (got_ != long(want)) {                                                              \
      printf("inet6_sockets: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_, \
             long(want));                                                                  \
      failures++;                                                                          \
    }                                                                                      \
  } while (0)

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      printf("inet6_sockets: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                        \
    }                                                                    \
  } while (0)

struct sockaddr_in6_t {
  u16 family;
  u16 port;  // network order (big-endian: as is)
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};

sockaddr_in6_t in6(const u8 (&a)[16], u16 port = 0, u32 scope = 0) {
  sockaddr_in6_t s = {u16(AF_INET6), port, 0, {}, scope};
  for (int i = 0; i < 16; i++)
    s.addr[i] = a[i];
  return s;
}

constexpr u8 ANY[16] = {};
constexpr u8 LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 MAPPED_LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr u8 LINK_LOCAL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 DOC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

long sys_socket(int type, int protocol) { return zu_syscall(NR_socket, AF_INET6, type, protocol); }

long bind6(long fd, const sockaddr_in6_t &a, long len = sizeof(sockaddr_in6_t)) {
  return zu_syscall(NR_bind, fd, long(&a), len);
}

bool same_addr(const u8 *a, const u8 *b) { return same(a, b, 16); }

// ---- The socket switch --------------------------------------------------------------------------

void creation() {
  struct {
    int type, protocol;
    long want;
    const char *why;
  } cases[] = {
      {SOCK_DGRAM, 0, 0, "protocol 0 of a datagram socket is UDP"},
      {SOCK_DGRAM, 17, 0, "UDP by number"},
      {SOCK_DGRAM, 136, 0, "UDP-Lite"},
      {SOCK_RAW, 0, -EPROTONOSUPPORT, "raw sockets need a protocol"},
      {SOCK_STREAM, 17, -EPROTONOSUPPORT, "no stream transport is UDP"},
      {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, "no entry of that type at all"},
      {SOCK_DGRAM, 256, -EINVAL, "protocols stop at 255"},
      {SOCK_DGRAM, -1, -EINVAL, "and start at 0"},
  };
  for (const auto &c : cases) {
    long fd = sys_socket(c.type, c.protocol);
    if ((c.want == 0) != (fd >= 0) || (c.want && fd != c.want))
      printf("inet6_sockets: FAILED: %s: socket(10, %d, %d) is %ld\n", c.why, c.type, c.protocol, fd), failures++;
    if (fd >= 0)
      close(int(fd));
  }
  // Stream sockets are TCP's, by default and by number.
  const int streams[] = {0, 6};
  for (int protocol : streams) {
    long fd = sys_socket(SOCK_STREAM, protocol);
    CHECK(fd >= 0);
    if (fd >= 0)
      close(int(fd));
  }
  const int raw_protocols[] = {255, 58, 17};
  for (int protocol : raw_protocols) {
    long fd = sys_socket(SOCK_RAW, protocol);
    CHECK(fd >= 0);
    if (fd >= 0)
      close(int(fd));
  }
  // A raw socket from a task without the raw-network capability.
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    zu_syscall(NR_exit_group, sys_socket(SOCK_RAW, 58) == -EPERM ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

// ---- Bind and local names ------------------------------------------------------------------------

struct ifreq_flags {
  char name[16];
  short flags;
  u8 pad[14];
};

// Sets lo up or down; whether it was up.
bool lo_set(bool up) {
  long fd = sys_socket(SOCK_DGRAM, 0);
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(up ? (r.flags | 1) : (r.flags & ~1));
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
  return was_up;
}

long set(const char *path, const char *text);

void binds() {
  // The local name of an unbound socket: ::, port 0, the full length.
  long fd = sys_socket(SOCK_DGRAM, 0);
  sockaddr_in6_t a = in6(DOC, 77, 9);
  int len = 64;
  CHECK_EQ(zu_syscall(NR_getsockname, fd, long(&a), long(&len)), 0);
  CHECK(len == 28 && a.family == AF_INET6 && a.port == 0 && same_addr(a.addr, ANY) && a.scope_id == 0);
  // Lengths: 24 bytes (no scope field) is enough, 23 is not.
  CHECK_EQ(bind6(fd, in6(ANY), 23), -EINVAL);
  sockaddr_in6_t wrong = in6(ANY);
  wrong.family = 2;
  CHECK_EQ(bind6(fd, wrong), -EAFNOSUPPORT);
  CHECK_EQ(bind6(fd, in6(ANY), 24), 0);
  len = sizeof(a);
  CHECK_EQ(zu_syscall(NR_getsockname, fd, long(&a), long(&len)), 0);
  CHECK(len == 28 && same_addr(a.addr, ANY) && a.port != 0);
  // Bound once is bound.
  CHECK_EQ(bind6(fd, in6(ANY)), -EINVAL);
  close(int(fd));

  // A link-local address needs a scope; a scope of no device fails and
  // leaves the socket unbound to any; an address of no device is not
  // ours; a mapped address is refused on a v6-only socket.
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(LINK_LOCAL)), -EINVAL);
  CHECK_EQ(bind6(fd, in6(LINK_LOCAL, 0, 9999)), -ENODEV);
  CHECK_EQ(bind6(fd, in6(DOC)), -EADDRNOTAVAIL);
  CHECK_EQ(bind6(fd, in6(LINK_LOCAL)), -EINVAL);
  close(int(fd));
  CHECK_EQ(set("/proc/sys/net/ipv6/bindv6only", "1"), 0);
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(MAPPED_LO)), -EINVAL);
  close(int(fd));
  CHECK_EQ(set("/proc/sys/net/ipv6/bindv6only", "0"), 0);

  // ::1 is lo's while lo is up.
  bool was_up = lo_set(true);
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(LOOPBACK, 0x1234)), 0);
  len = sizeof(a);
  CHECK_EQ(zu_syscall(NR_getsockname, fd, long(&a), long(&len)), 0);
  CHECK(same_addr(a.addr, LOOPBACK) && a.port == 0x1234);
  close(int(fd));
  // A mapped address of lo on a socket that takes IPv4 too.
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(MAPPED_LO)), 0);
  close(int(fd));
  lo_set(false);
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(LOOPBACK)), -EADDRNOTAVAIL);
  close(int(fd));
  // Up again: ::1 comes back.
  lo_set(true);
  fd = sys_socket(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, in6(LOOPBACK)), 0);
  close(int(fd));
  lo_set(was_up);
}

// ---- Settings -------------------------------------------------------------------------------------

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
  char buf[128];
  long n = get(path, buf, sizeof(buf));
  if (n < 0 || strcmp(buf, want)) {
    printf("inet6_sockets: %s reads \"%s\" (%ld), not \"%s\"\n", path, n < 0 ? "" : buf, n, want);
    return false;
  }
  return true;
}

// Entries of a directory, "." and ".." left out.
int entries(const char *path) {
  long fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return int(fd);
  static u8 buf[4096];
  int count = 0;
  for (long n; (n = getdents64(int(fd), buf, sizeof(buf))) > 0;) {
    for (long off = 0; off < n;) {
      u16 reclen = u16(buf[off + 16] << 8 | buf[off + 17]);  // big-endian
      const char *name = reinterpret_cast<const char *>(buf + off + 19);
      if (reclen == 0)
        break;
      if (strcmp(name, ".") && strcmp(name, ".."))
        count++;
      off += reclen;
    }
  }
  close(int(fd));
  return count;
}

// Whether text holds line as one whole line.
bool has_line(const char *text, const char *line) {
  size_t n = strlen(line);
  for (const char *p = text; *p;) {
    if (!strncmp(p, line, n) && (p[n] == '\n' || p[n] == 0))
      return true;
    while (*p && *p != '\n')
      p++;
    if (*p)
      p++;
  }
  return false;
}

// lo's groups in /proc/net/igmp6 while it is up: all-nodes (never
// reported, in the link-layer filter) and interface-local all-nodes (never
// reported, below link scope); without source filters mcfilter6 is its header alone.
void listener_files() {
  static char buf[4096];
  bool was_up = lo_set(true);
  CHECK(get("/proc/net/igmp6", buf, sizeof(buf)) > 0);
  lo_set(was_up);
  CHECK(has_line(buf, "1    lo              ff020000000000000000000000000001     1 0000000C 0"));
  CHECK(has_line(buf, "1    lo              ff010000000000000000000000000001     1 00000008 0"));
  if (failures)
    printf("inet6_sockets: /proc/net/igmp6:\n%s\n", buf);
  CHECK(get("/proc/net/mcfilter6", buf, sizeof(buf)) > 0);
  CHECK(!strcmp(buf, "Idx Device                Multicast Address                   Source Address    INC    EXC"));
}

#define CONF "/proc/sys/net/ipv6/conf/"

void settings() {
  // Every directory has the 43 keys.
  CHECK_EQ(entries(CONF "all"), 43);
  CHECK_EQ(entries(CONF "default"), 43);
  CHECK_EQ(entries(CONF "lo"), 43);
  CHECK(entries("/proc/sys/net/ipv6/route") >= 0);
  CHECK(entries("/proc/sys/net/ipv6/icmp") >= 0);

  // Templates: "accept_dad" differs between all and default; lo takes
  // default's but never probes; "mtu" is lo's own.
  CHECK(is(CONF "all/accept_dad", "0"));
  CHECK(is(CONF "default/accept_dad", "1"));
  CHECK(is(CONF "lo/accept_dad", "-1"));
  CHECK(is(CONF "default/hop_limit", "64"));
  CHECK(is(CONF "default/router_solicitation_interval", "4"));
  CHECK(is(CONF "default/mldv1_unsolicited_report_interval", "10000"));
  CHECK(is(CONF "default/router_solicitations", "-1"));
  CHECK(is(CONF "lo/mtu", "65536"));

  // Ranges: a refused value leaves the setting as it was.
  CHECK_EQ(set(CONF "default/hop_limit", "0"), -EINVAL);
  CHECK_EQ(set(CONF "default/hop_limit", "256"), -EINVAL);
  CHECK(is(CONF "default/hop_limit", "64"));
  CHECK_EQ(set(CONF "lo/mtu", "1200"), -EINVAL);
  CHECK_EQ(set(CONF "lo/mtu", "65537"), -EINVAL);
  CHECK(is(CONF "lo/mtu", "65536"));
  CHECK_EQ(set(CONF "default/mtu", "1279"), -EINVAL);
  CHECK_EQ(set(CONF "default/mtu", "9000"), 0);  // no device bounds it
  CHECK_EQ(set(CONF "default/mtu", "1280"), 0);
  CHECK_EQ(set(CONF "default/router_solicitations", "-2"), -EINVAL);

  // The generation mode: 0 to 3; stable privacy on a device needs a secret.
  CHECK_EQ(set(CONF "all/addr_gen_mode", "5"), -EINVAL);
  CHECK_EQ(set(CONF "lo/addr_gen_mode", "5"), -EINVAL);
  CHECK_EQ(set(CONF "lo/addr_gen_mode", "-1"), -EINVAL);
  CHECK_EQ(set(CONF "lo/addr_gen_mode", "2"), -EINVAL);
  CHECK(is(CONF "lo/addr_gen_mode", "0"));

  // The secret: never readable under all, unreadable until set, then
  // eight groups of four digits; text that is no address is refused.
  char buf[64];
  CHECK_EQ(get(CONF "all/stable_secret", buf, sizeof(buf)), -EIO);
  CHECK_EQ(get(CONF "default/stable_secret", buf, sizeof(buf)), -EIO);
  CHECK_EQ(get(CONF "lo/stable_secret", buf, sizeof(buf)), -EIO);
  CHECK_EQ(set(CONF "lo/stable_secret", "not an address"), -EIO);
  CHECK_EQ(set(CONF "lo/stable_secret", "2001:db8::7"), 0);
  CHECK(is(CONF "lo/stable_secret", "2001:0db8:0000:0000:0000:0000:0000:0007"));
  // Setting it moved lo to stable privacy, and now mode 2 may be written.
  CHECK(is(CONF "lo/addr_gen_mode", "2"));
  CHECK_EQ(set(CONF "lo/addr_gen_mode", "0"), 0);

  // A read-only key.
  CHECK_EQ(set(CONF "all/mc_forwarding", "1"), -EACCES);

  // "disable_ipv6" under default changes only default.
  CHECK_EQ(set(CONF "default/disable_ipv6", "1"), 0);
  CHECK(is(CONF "lo/disable_ipv6", "0"));
  CHECK_EQ(set(CONF "default/disable_ipv6", "0"), 0);

  // The family keys.
  CHECK(is("/proc/sys/net/ipv6/bindv6only", "0"));
  CHECK(is("/proc/sys/net/ipv6/flowlabel_consistency", "1"));
  CHECK(is("/proc/sys/net/ipv6/auto_flowlabels", "1"));
  CHECK_EQ(set("/proc/sys/net/ipv6/auto_flowlabels", "4"), -EINVAL);
  CHECK(is("/proc/sys/net/ipv6/idgen_retries", "3"));
  CHECK(is("/proc/sys/net/ipv6/idgen_delay", "1"));
  CHECK(is("/proc/sys/net/ipv6/mld_max_msf", "64"));
  CHECK(is("/proc/sys/net/ipv6/mld_qrv", "2"));
  CHECK_EQ(set("/proc/sys/net/ipv6/mld_qrv", "0"), -EINVAL);
}

}  // namespace

int main(int, char **, char **) {
  creation();
  binds();
  listener_files();
  settings();
  if (!failures)
    printf("inet6_sockets: ok\n");
  return failures ? 1 : 0;
}
