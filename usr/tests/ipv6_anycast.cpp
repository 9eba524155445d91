// IPv6 anycast as user space sees it, on lo with 2001:db8:5::1/64. Socket
// joins: the unicast address itself fails with EINVAL, an address off the
// prefix with EADDRNOTAVAIL (lo does not forward), user 65534 with EPERM;
// two sockets joining 2001:db8:5::99 share one record of two users, a
// leave not joined fails with ENOENT, and the record goes with the last
// user. While lo forwards it joins the subnet-router anycast address
// 2001:db8:5::, which /proc/net/anycast6 shows with one user and the
// anycast dump as a permanent /128 of universe scope with infinite
// lifetimes; both forget it when forwarding stops.
#include <znl.h>

using namespace znl;

namespace {

constexpr u8 AF_INET6 = 10;
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETANYCAST = 62;
constexpr u16 IFA_LOCAL = 2, IFA_ANYCAST = 5, IFA_CACHEINFO = 6, IFA_FLAGS = 8;
constexpr u32 IFA_F_NODAD = 0x02, IFA_F_PERMANENT = 0x80, FOREVER = 0xffffffff;
constexpr const char *FORWARDING = "/proc/sys/net/ipv6/conf/lo/forwarding";
const u8 PREFIX[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5};
const u8 HOST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      printf("ipv6_anycast: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                      \
    }                                                                  \
  } while (0)

struct ifaddrmsg {
  u8 family, prefixlen, flags, scope;
  u32 index;
};
struct cacheinfo {
  u32 prefered, valid, cstamp, tstamp;
};

alignas(4) u8 answer[4096];
long nl;

// The first answer to m: an error (0 for an acknowledgement), or 1 when a
// data message came first.
long ask(msg &m) {
  if (send(nl, m.buf, m.len) != long(m.len))
    return -1000;
  long n = recv(nl, answer, sizeof(answer));
  if (n < 16)
    return -1001;
  auto *h = reinterpret_cast<const nlmsghdr *>(answer);
  return h->nlmsg_type == NLMSG_ERROR ? error_of(h) : 1;
}

long address(u16 type) {
  msg m(type, u16(NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? 0x400 : 0)));  // NLM_F_CREATE
  ifaddrmsg ifm = {AF_INET6, 64, 0, 0, 1};
  m.put(&ifm, sizeof(ifm));
  m.attr(IFA_LOCAL, HOST, 16);
  m.attr_u32(IFA_FLAGS, IFA_F_NODAD);
  return ask(m);
}

long write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

constexpr int SOCK_DGRAM = 1, SOL_IPV6 = 41, IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28;
const u8 JOINED[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
const u8 OFF_PREFIX[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

long anycast_opt(long fd, int name, const u8 *addr) {
  struct {
    u8 addr[16];
    int ifindex;
  } mreq = {};
  for (int i = 0; i < 16; i++)
    mreq.addr[i] = addr[i];
  mreq.ifindex = 1;
  return zu_syscall(NR_setsockopt, fd, SOL_IPV6, name, long(&mreq), sizeof(mreq));
}

long udp6() { return zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0); }

char text[2048];

// Whether /proc/net/anycast6 has line.
bool proc_has(const char *line) {
  long fd = open("/proc/net/anycast6", O_RDONLY);
  if (fd < 0)
    return false;
  long len = 0, n;
  while ((n = read(int(fd), text + len, sizeof(text) - 1 - size_t(len))) > 0)
    len += n;
  close(int(fd));
  text[len] = 0;
  for (const char *p = text; *p; p++)
    if (!strncmp(p, line, strlen(line)))
      return true;
  return false;
}

bool listed_in_proc() { return proc_has("1    lo              20010db8000500000000000000000000     1\n"); }

void socket_joins() {
  long a = udp6(), b = udp6();
  CHECK(a >= 0 && b >= 0);
  CHECK(anycast_opt(a, IPV6_JOIN_ANYCAST, HOST) == -EINVAL);
  CHECK(anycast_opt(a, IPV6_JOIN_ANYCAST, OFF_PREFIX) == -EADDRNOTAVAIL);
  CHECK(anycast_opt(a, IPV6_JOIN_ANYCAST, JOINED) == 0);
  CHECK(anycast_opt(b, IPV6_JOIN_ANYCAST, JOINED) == 0);
  const char *two = "1    lo              20010db8000500000000000000000099     2\n";
  const char *one = "1    lo              20010db8000500000000000000000099     1\n";
  CHECK(proc_has(two));
  CHECK(anycast_opt(a, IPV6_LEAVE_ANYCAST, JOINED) == 0);
  CHECK(proc_has(one));
  CHECK(anycast_opt(a, IPV6_LEAVE_ANYCAST, JOINED) == -ENOENT);
  CHECK(anycast_opt(a, IPV6_LEAVE_ANYCAST, OFF_PREFIX) == -ENOENT);
  close(int(b));
  CHECK(!proc_has("20010db8000500000000000000000099"));
  close(int(a));

  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    zu_syscall(NR_exit_group, anycast_opt(udp6(), IPV6_JOIN_ANYCAST, JOINED) == -EPERM ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

bool same16(const void *a, const u8 *b) {
  for (int i = 0; i < 16; i++)
    if (static_cast<const u8 *>(a)[i] != b[i])
      return false;
  return true;
}

// The anycast dump's messages for lo's 2001:db8:5::, checked as they come.
int dumped() {
  msg m(RTM_GETANYCAST, u16(NLM_F_REQUEST | NLM_F_DUMP));
  ifaddrmsg ifm = {AF_INET6, 0, 0, 0, 0};
  m.put(&ifm, sizeof(ifm));
  if (send(nl, m.buf, m.len) != long(m.len))
    return -1;
  int found = 0;
  for (int reads = 0; reads < 16; reads++) {
    long n = recv(nl, answer, sizeof(answer));
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(answer + off);
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < 16)
        return h->nlmsg_type == NLMSG_DONE ? found : -2;
      auto *im = reinterpret_cast<const ifaddrmsg *>(h + 1);
      long alen = long(h->nlmsg_len) - 24;
      const nlattr *a = find_attr(im + 1, alen, IFA_ANYCAST), *ci = find_attr(im + 1, alen, IFA_CACHEINFO);
      if (h->nlmsg_type == RTM_GETANYCAST && im->index == 1 && a && same16(attr_data(a), PREFIX)) {
        found++;
        CHECK((h->nlmsg_flags & NLM_F_MULTI) && im->family == AF_INET6 && im->prefixlen == 128);
        CHECK(im->flags == IFA_F_PERMANENT && im->scope == 0);
        auto *c = ci ? static_cast<const cacheinfo *>(attr_data(ci)) : nullptr;
        CHECK(c && c->prefered == FOREVER && c->valid == FOREVER);
      }
      off += align4(h->nlmsg_len);
    }
  }
  return -3;
}

}  // namespace

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0 && bind(nl, 0, 0) == 0);
  CHECK(address(RTM_NEWADDR) == 0);
  CHECK(!listed_in_proc() && dumped() == 0);
  socket_joins();

  CHECK(write_text(FORWARDING, "1\n") == 2);
  CHECK(listed_in_proc());
  CHECK(dumped() == 1);

  CHECK(write_text(FORWARDING, "0\n") == 2);
  CHECK(!listed_in_proc());
  CHECK(dumped() == 0);

  CHECK(address(RTM_DELADDR) == 0);
  close(int(nl));
  printf("ipv6_anycast: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
