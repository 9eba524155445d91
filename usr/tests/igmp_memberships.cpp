// IPv4 group memberships from user mode on the loopback device: the limits
// and checks of a join, source lists and their limit, which datagrams an
// include-mode filter admits, the filter read-back, /proc/net/igmp and
// /proc/net/mcfilter, a source join whose source cannot be added leaving
// no membership behind, and addresses that join their group.
//
// With "igmp_peer=1" in the environment the program then serves a host peer
// on eth0's cable (see tests/boot/igmp_boot.py): it prints "igmp: peer
// ready" and obeys one-line commands on UDP port 7 ("join G", "leave G",
// "sjoin G S" and "sleave G S" for a source of the group's include filter,
// "block G S" for one of its exclude filter, "gsjoin G S" for a second
// socket joining S alone (MCAST_JOIN_SOURCE_GROUP on eth0's index),
// "llm N" and "force N" for igmp_link_local_mcast_reports and eth0's
// force_igmp_version, "igmp" and "dev_mcast" for those /proc/net files,
// "bye"), answering each with "ok", "err N" or the file.
#include <znl.h>
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x0004, SO_RCVTIMEO = 0x1006;
constexpr int SOL_IP = 0, IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36,
              IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
              IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41,
              MCAST_JOIN_SOURCE_GROUP = 46, IP_MULTICAST_ALL = 49;
constexpr int MSG_DONTWAIT = 0x40;

int failures;

#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      printf("igmp: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                               \
    }                                                           \
  } while (0)

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian: as stored
constexpr u32 LOOPBACK = addr(127, 0, 0, 1);

struct ip_mreqn {
  u32 multiaddr, address;
  int ifindex;
};
struct ip_mreq_source {
  u32 multiaddr, interface, source;
};
struct sockaddr_storage {
  u16 family;
  u16 port;
  u32 addr;
  u8 rest[120];
};
struct group_source_req {
  u32 interface;
  sockaddr_storage group, source;
};
static_assert(sizeof(group_source_req) == 260);
struct ip_msfilter {
  u32 multiaddr, interface, fmode, numsrc;
  u32 slist[16];
};
struct ifreq_t {
  char name[16];
  union {
    sin_t a;
    short flags;
    int index;
  };
  u8 pad[8];
};

sin_t sin(u32 a, u16 port) {
  sin_t s{};
  s.family = AF_INET;
  s.port = port;
  s.addr = a;
  return s;
}
long udp() { return zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0); }
long setopt(long fd, int name, const void *v, unsigned len) {
  return zu_syscall(NR_setsockopt, fd, SOL_IP, name, long(v), long(len));
}
long setint(long fd, int level, int name, int v) { return zu_syscall(NR_setsockopt, fd, level, name, long(&v), 4); }
long join(long fd, u32 group, int ifindex = 1) {
  ip_mreqn m{group, 0, ifindex};
  return setopt(fd, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}
long drop(long fd, u32 group, int ifindex = 1) {
  ip_mreqn m{group, 0, ifindex};
  return setopt(fd, IP_DROP_MEMBERSHIP, &m, sizeof(m));
}
long source(long fd, int name, u32 group, u32 src) {
  ip_mreq_source m{group, LOOPBACK, src};
  return setopt(fd, name, &m, sizeof(m));
}
long bound(u32 a, u16 port) {
  long fd = udp();
  setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sin_t s = sin(a, port);
  CHECK(zu_syscall(NR_bind, fd, long(&s), sizeof(s)) == 0);
  long tv[2] = {2, 0};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  return fd;
}
long send_to(long fd, const char *text, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_sendto, fd, long(text), long(strlen(text)), 0, long(&s), sizeof(s));
}
// The next datagram's text ("" when none comes within the timeout).
const char *next(long fd, int flags = 0) {
  static char buf[64];
  long n = zu_syscall(NR_recvfrom, fd, long(buf), sizeof(buf) - 1, flags, 0, 0);
  buf[n > 0 ? n : 0] = 0;
  return buf;
}

long slurp(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0;
  for (long n; total < long(size) - 1 && (n = read(int(fd), buf + total, size - 1 - size_t(total))) > 0;)
    total += n;
  buf[total] = 0;
  close(int(fd));
  return total;
}
bool write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  bool ok = write(int(fd), text, strlen(text)) == long(strlen(text));
  close(int(fd));
  return ok;
}
bool contains(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++)
    if (!strncmp(hay, needle, n))
      return true;
  return false;
}

char text[4096];

// ---- Joins --------------------------------------------------------------------------------------------

void joins() {
  long s = udp();
  for (u32 i = 1; i <= 20; i++)
    CHECK(join(s, addr(224, 1, 0, i)) == 0);
  CHECK(join(s, addr(224, 1, 0, 21)) == -ENOBUFS);
  CHECK(join(s, addr(224, 1, 0, 1)) == -EADDRINUSE);
  CHECK(join(s, addr(10, 0, 0, 1)) == -EINVAL);
  CHECK(drop(s, addr(224, 1, 0, 99)) == -EADDRNOTAVAIL);
  // lo holds the 20 groups and all-hosts, reported as IGMPv3.
  CHECK(slurp("/proc/net/igmp", text, sizeof(text)) > 0);
  CHECK(!strncmp(text, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n", 57));
  CHECK(contains(text, "1\tlo        :    21      V3\n"));
  CHECK(contains(text, "\t\t\t\tE0010014     1 0:00000000\t\t0\n"));
  CHECK(drop(s, addr(224, 1, 0, 20)) == 0);
  CHECK(join(s, addr(224, 1, 0, 21)) == 0);
  // Closing the socket leaves every group it joined.
  close(int(s));
  CHECK(slurp("/proc/net/igmp", text, sizeof(text)) > 0);
  CHECK(contains(text, "1\tlo        :     1      V3\n"));
  CHECK(!contains(text, "E0010001"));
}

// ---- Source lists ---------------------------------------------------------------------------------

void sources() {
  const u32 g = addr(239, 2, 0, 1);
  long s = udp();
  CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 10)) == 0);
  CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 10)) == -EADDRNOTAVAIL);
  for (u32 i = 11; i < 20; i++)
    CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, i)) == 0);
  CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 20)) == -ENOBUFS);
  // The filter reads back in include mode with its ten sources.
  ip_msfilter f{};
  f.multiaddr = g;
  f.interface = LOOPBACK;
  f.numsrc = 16;
  int len = sizeof(f);
  CHECK(zu_syscall(NR_getsockopt, s, SOL_IP, IP_MSFILTER, long(&f), long(&len)) == 0);
  CHECK(f.fmode == 1 && f.numsrc == 10 && len == 16 + 4 * 10 && f.slist[0] == addr(127, 0, 0, 10) &&
        f.slist[9] == addr(127, 0, 0, 19));
  CHECK(slurp("/proc/net/mcfilter", text, sizeof(text)) > 0);
  CHECK(!strncmp(text, "Idx Device        MCA        SRC    INC    EXC\n", 47));
  CHECK(contains(text, "  1     lo 0xef020001 0x7f00000a      1      0\n"));
  // Dropping the last wanted source leaves the group.
  for (u32 i = 10; i < 19; i++)
    CHECK(source(s, IP_DROP_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, i)) == 0);
  CHECK(source(s, IP_DROP_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 19)) == 0);
  CHECK(drop(s, g) == -EADDRNOTAVAIL);
  close(int(s));
}

// ---- Which sockets take a datagram --------------------------------------------------------------

void admission() {
  const u32 g = addr(239, 3, 0, 1);
  const u16 port = 0x1234;
  long only_s = bound(0, port), any = bound(0, port), unjoined = bound(0, port), none = bound(0, port);
  CHECK(source(only_s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 2)) == 0);
  CHECK(join(any, g) == 0);
  CHECK(setint(none, SOL_IP, IP_MULTICAST_ALL, 0) == 0);
  long from_s = bound(addr(127, 0, 0, 2), 0), from_t = bound(addr(127, 0, 0, 3), 0);
  ip_mreqn lo{0, 0, 1};
  CHECK(setopt(from_s, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0);
  CHECK(setopt(from_t, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0);
  CHECK(send_to(from_s, "from S", g, port) == 6);
  CHECK(send_to(from_t, "from T", g, port) == 6);
  CHECK(!strcmp(next(only_s), "from S"));
  CHECK(!strcmp(next(only_s, MSG_DONTWAIT), ""));
  CHECK(!strcmp(next(any), "from S"));
  CHECK(!strcmp(next(any), "from T"));
  // A socket without a membership follows IP_MULTICAST_ALL.
  CHECK(!strcmp(next(unjoined), "from S"));
  CHECK(!strcmp(next(unjoined), "from T"));
  CHECK(zu_syscall(NR_recvfrom, none, long(text), 8, MSG_DONTWAIT, 0, 0) == -EAGAIN);
  long fds[] = {only_s, any, unjoined, none, from_s, from_t};
  for (long fd : fds)
    close(int(fd));
}

// Exclude filters merge on the device: a source one member blocks still
// reaches the host for the other; blocked by both, it is not received.
void exclusion() {
  const u32 g = addr(239, 5, 0, 1), S = addr(127, 0, 0, 2);
  const u16 port = 0x1235;
  long a = bound(0, port), b = bound(0, port), watcher = bound(0, port);
  CHECK(join(a, g) == 0 && join(b, g) == 0);
  CHECK(source(a, IP_BLOCK_SOURCE, g, S) == 0);
  long from_s = bound(S, 0), from_t = bound(addr(127, 0, 0, 3), 0);
  ip_mreqn lo{0, 0, 1};
  CHECK(setopt(from_s, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0 && setopt(from_t, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0);
  CHECK(send_to(from_s, "S once", g, port) == 6);
  CHECK(!strcmp(next(b), "S once"));
  CHECK(!strcmp(next(watcher), "S once"));
  CHECK(!strcmp(next(a, MSG_DONTWAIT), ""));
  CHECK(source(b, IP_BLOCK_SOURCE, g, S) == 0);
  CHECK(slurp("/proc/net/mcfilter", text, sizeof(text)) > 0);
  CHECK(contains(text, "  1     lo 0xef050001 0x7f000002      0      2\n"));
  CHECK(send_to(from_s, "S twice", g, port) == 7);
  CHECK(send_to(from_t, "T", g, port) == 1);
  CHECK(!strcmp(next(watcher), "T"));
  CHECK(!strcmp(next(a), "T"));
  CHECK(!strcmp(next(b), "T"));
  // Unblocked again by one member, S reaches the host.
  CHECK(source(a, IP_UNBLOCK_SOURCE, g, S) == 0);
  CHECK(send_to(from_s, "S back", g, port) == 6);
  CHECK(!strcmp(next(a), "S back"));
  CHECK(!strcmp(next(b, MSG_DONTWAIT), ""));
  long fds[] = {a, b, watcher, from_s, from_t};
  for (long fd : fds)
    close(int(fd));
}

// ---- A source join that fails after joining ---------------------------------------------------

void failed_source_join() {
  char saved[32];
  CHECK(slurp("/proc/sys/net/core/optmem_max", saved, sizeof(saved)) > 0);
  // Room for a membership but not for a source list.
  CHECK(write_text("/proc/sys/net/core/optmem_max", "40"));
  const u32 g = addr(239, 4, 0, 1);
  long s = udp();
  CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 2)) == -ENOBUFS);
  group_source_req r{};
  r.interface = 1;
  r.group.family = r.source.family = AF_INET;
  r.group.addr = g;
  r.source.addr = addr(127, 0, 0, 2);
  CHECK(setopt(s, MCAST_JOIN_SOURCE_GROUP, &r, sizeof(r)) == -ENOBUFS);
  CHECK(drop(s, g) == -EADDRNOTAVAIL);
  CHECK(slurp("/proc/net/igmp", text, sizeof(text)) > 0 && !contains(text, "EF040001"));
  // A group the socket had joined already stays joined.
  CHECK(join(s, g) == 0);
  CHECK(source(s, IP_ADD_SOURCE_MEMBERSHIP, g, addr(127, 0, 0, 2)) == -ENOBUFS);
  CHECK(drop(s, g) == 0);
  CHECK(write_text("/proc/sys/net/core/optmem_max", saved));
  close(int(s));
}

// ---- Addresses that join their group -------------------------------------------------------------

struct ifaddrmsg {
  u8 family, prefixlen, flags, scope;
  u32 index;
};

// An address request on lo; its acknowledgement's error.
int address(long nl, u16 type, u32 local, u32 flags) {
  znl::msg m(type, znl::NLM_F_REQUEST | znl::NLM_F_ACK | (type == 20 ? znl::NLM_F_CREATE | znl::NLM_F_EXCL : 0));
  ifaddrmsg ifa = {AF_INET, 32, 0, 0, 1};
  m.put(&ifa, sizeof(ifa));
  m.attr_u32(2, local);  // IFA_LOCAL
  m.attr_u32(1, local);  // IFA_ADDRESS
  if (flags)
    m.attr_u32(8, flags);  // IFA_FLAGS
  if (znl::send(nl, m.buf, m.len) < 0)
    return -1001;
  alignas(4) static u8 reply[1024];
  long n = znl::recv(nl, reply, sizeof(reply));
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(reply);
  return n >= 20 && h->nlmsg_type == znl::NLMSG_ERROR ? znl::error_of(h) : -1000;
}

void autojoin() {
  constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21;
  constexpr u32 IFA_F_MCAUTOJOIN = 0x400;
  long nl = znl::socket(znl::NETLINK_ROUTE);
  CHECK(address(nl, RTM_NEWADDR, addr(239, 6, 0, 1), IFA_F_MCAUTOJOIN) == 0);
  CHECK(slurp("/proc/net/igmp", text, sizeof(text)) > 0 && contains(text, "\t\t\t\tEF060001     1 "));
  CHECK(address(nl, RTM_DELADDR, addr(239, 6, 0, 1), 0) == 0);
  CHECK(slurp("/proc/net/igmp", text, sizeof(text)) > 0 && !contains(text, "EF060001"));
  // A unicast address cannot join: the address is refused.
  CHECK(address(nl, RTM_NEWADDR, addr(10, 99, 0, 1), IFA_F_MCAUTOJOIN) == -EINVAL);
  CHECK(address(nl, RTM_DELADDR, addr(10, 99, 0, 1), 0) == -EADDRNOTAVAIL);
  close(int(nl));
}

// ---- Peer mode ------------------------------------------------------------------------------------

// Sets the device up or down; whether it was up.
bool set_up(long ctl, const char *name, bool up = true) {
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "%s", name);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  bool was = r.flags & 1;
  r.flags = short(up ? r.flags | 1 : r.flags & ~1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  return was;
}

u32 parse_addr(const char *p) {
  u32 a = 0;
  for (int i = 0; i < 4; i++) {
    u32 v = 0;
    while (*p >= '0' && *p <= '9')
      v = v * 10 + u32(*p++ - '0');
    a = a << 8 | v;
    if (*p == '.')
      p++;
  }
  return a;
}

void with_peer() {
  const u32 board = addr(10, 9, 1, 1);
  long ctl = udp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "eth0");
  r.a = sin(board, 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = sin(addr(255, 255, 255, 0), 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  set_up(ctl, "eth0");
  close(int(ctl));
  long cmd = bound(0, 7), member = udp(), second = udp();
  ifreq_t ir{};
  snprintf(ir.name, sizeof(ir.name), "eth0");
  CHECK(zu_syscall(NR_ioctl, second, SIOCGIFINDEX, long(&ir)) == 0);
  const u32 eth0_index = u32(ir.index);
  long tv[2] = {120, 0};
  zu_syscall(NR_setsockopt, cmd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  printf("igmp: peer ready\n");
  char line[128];
  for (;;) {
    sin_t from{};
    int flen = sizeof(from);
    long n = zu_syscall(NR_recvfrom, cmd, long(line), sizeof(line) - 1, 0, long(&from), long(&flen));
    if (n <= 0)
      break;
    line[n] = 0;
    if (n && line[n - 1] == '\n')
      line[n - 1] = 0;
    const char *reply = "ok\n";
    char err[16];
    if (!strncmp(line, "join ", 5) || !strncmp(line, "leave ", 6)) {
      bool joining = line[0] == 'j';
      ip_mreqn m{parse_addr(line + (joining ? 5 : 6)), board, 0};
      long rc = setopt(member, joining ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof(m));
      snprintf(err, sizeof(err), "err %ld\n", rc);
      reply = rc ? err : reply;
    } else if (!strncmp(line, "sjoin ", 6) || !strncmp(line, "sleave ", 7) || !strncmp(line, "block ", 6) ||
               !strncmp(line, "gsjoin ", 7)) {
      const char *g = line, *src;
      while (*g != ' ')
        g++;
      for (src = ++g; *src && *src != ' ';)
        src++;
      ip_mreq_source m{parse_addr(g), board, *src ? parse_addr(src + 1) : 0};
      long rc;
      if (line[0] == 'g') {
        group_source_req r{};
        r.interface = eth0_index;
        r.group.family = r.source.family = AF_INET;
        r.group.addr = m.multiaddr;
        r.source.addr = m.source;
        rc = setopt(second, MCAST_JOIN_SOURCE_GROUP, &r, sizeof(r));
      } else {
        int name = line[0] == 'b' ? IP_BLOCK_SOURCE : line[1] == 'j' ? IP_ADD_SOURCE_MEMBERSHIP
                                                                       : IP_DROP_SOURCE_MEMBERSHIP;
        rc = setopt(member, name, &m, sizeof(m));
      }
      snprintf(err, sizeof(err), "err %ld\n", rc);
      reply = rc ? err : reply;
    } else if (!strncmp(line, "llm ", 4) || !strncmp(line, "force ", 6)) {
      bool llm = line[0] == 'l';
      char v[3] = {line[llm ? 4 : 6], '\n', 0};
      const char *path = llm ? "/proc/sys/net/ipv4/igmp_link_local_mcast_reports"
                             : "/proc/sys/net/ipv4/conf/eth0/force_igmp_version";
      reply = write_text(path, v) ? reply : "err\n";
    } else if (!strcmp(line, "igmp") || !strcmp(line, "dev_mcast")) {
      reply = slurp(line[0] == 'i' ? "/proc/net/igmp" : "/proc/net/dev_mcast", text, sizeof(text)) >= 0 ? text
                                                                                                       : "err\n";
    } else if (strcmp(line, "bye")) {
      reply = "err\n";
    }
    zu_syscall(NR_sendto, cmd, long(reply), long(strlen(reply)), 0, long(&from), sizeof(from));
    if (!strcmp(line, "bye"))
      break;
  }
  printf("igmp: peer done\n");
  close(int(second));
  close(int(member));
  close(int(cmd));
}

char *env_get(char **envp, const char *name) {
  size_t n = strlen(name);
  for (; envp && *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=')
      return *envp + n + 1;
  return nullptr;
}

}  // namespace

int main(int, char **, char **envp) {
  long ctl = udp();
  bool lo_was_up = set_up(ctl, "lo");
  joins();
  sources();
  admission();
  exclusion();
  failed_source_join();
  autojoin();
  // The programs after this one find lo as it was.
  if (!lo_was_up)
    set_up(ctl, "lo", false);
  close(int(ctl));
  char *peer = env_get(envp, "igmp_peer");
  if (peer && peer[0] == '1')
    with_peer();
  return failures ? 1 : 0;
}
