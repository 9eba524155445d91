// IPv4 routes and policy rules over route netlink from user mode: the
// three rules a fresh system has, the texts of refused route requests, a
// route added, dumped, listed in /proc/net/route and deleted, route
// resolution with the martian messages, user ids in lookups and rules, the
// FIB lookup protocol, route metrics in dumps, replies and notifications,
// namespace identifiers, and, on a board with eth0, the routes an address
// brings.
#include <znl.h>

using namespace znl;

namespace {

int failures;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("route_netlink: FAILED: line %d: %s\n", __LINE__, #cond);  \
      failures++;                                                       \
    }                                                                   \
  } while (0)

constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26, RTM_NEWRULE = 32, RTM_GETRULE = 34;
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21;
constexpr u16 IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_BROADCAST = 4;
constexpr u16 RTA_PREFSRC = 7;
constexpr int NETLINK_FIB_LOOKUP = 10;
constexpr u32 IFF_UP = 1;
constexpr u16 RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_ENCAP_TYPE = 21, RTA_VIA = 18, RTA_TABLE = 15;
constexpr u16 RTA_UID = 25, RTM_DELRULE = 33, RTA_METRICS = 8, RTAX_MTU = 2, RTAX_RTT = 4;
constexpr u16 FRA_TABLE = 15, FRA_PRIORITY = 6, FRA_UID_RANGE = 20;
constexpr u8 RTN_UNREACHABLE = 7, RTN_PROHIBIT = 8, RT_SCOPE_UNIVERSE = 0, FR_ACT_TO_TBL = 1;
constexpr u32 RTM_F_CLONED = 0x200, RTM_F_FIB_MATCH = 0x2000;
constexpr u16 RTM_NEWNSID = 88, RTM_GETNSID = 90, NETNSA_NSID = 1, NETNSA_PID = 2, NETNSA_FD = 3;

struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
struct fib_rule_hdr {
  u8 family, dst_len, src_len, tos, table, res1, res2, action;
  u32 flags;
};

alignas(4) u8 rbuf[16384];

// Where needle first occurs in text, or nullptr.
const char *find_text(const char *text, const char *needle) {
  size_t n = strlen(needle);
  for (; *text; text++)
    if (!strncmp(text, needle, n))
      return text;
  return nullptr;
}
const nlmsghdr *first() { return reinterpret_cast<const nlmsghdr *>(rbuf); }

// A route request for 10.20.0.0/len in the main table.
msg route(u16 type, u16 flags, u8 len = 16, u8 rtype = RTN_UNREACHABLE, u32 dst = 0x0a140000) {
  msg m(type, NLM_F_REQUEST | flags);
  rtmsg r = {2, len, 0, 0, 254, 4, RT_SCOPE_UNIVERSE, rtype, 0};
  m.put(&r, sizeof(r));
  m.attr_u32(RTA_DST, dst);
  return m;
}

struct ack {
  int error;
  char text[96];
};

// Sends m and reads its acknowledgement with the extended text.
ack request(long fd, msg &m) {
  ack a = {1, ""};
  if (send(fd, m.buf, m.len) != long(m.len))
    return a;
  long n = recv(fd, rbuf, sizeof(rbuf));
  if (n < 36 || first()->nlmsg_type != NLMSG_ERROR)
    return a;
  a.error = error_of(first());
  // The error, then the request (whole unless capped), then the attributes.
  u32 orig = *reinterpret_cast<const u32 *>(rbuf + 20);
  u32 skip = (first()->nlmsg_flags & NLM_F_CAPPED) ? 36 : 20 + align4(orig);
  if (n > long(skip)) {
    const nlattr *t = find_attr(rbuf + skip, n - long(skip), 1);
    if (t) {
      auto *src = static_cast<const char *>(attr_data(t));
      size_t i = 0;
      for (; src[i] && i < sizeof(a.text) - 1; i++)
        a.text[i] = src[i];
      a.text[i] = 0;
    }
  }
  return a;
}

// Runs a dump and calls fn on each message until NLMSG_DONE; the count.
template <class F>
int dump(long fd, msg &m, F fn) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1;
  int count = 0;
  for (;;) {
    long n = recv(fd, rbuf, sizeof(rbuf));
    if (n <= 0)
      return -1;
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == NLMSG_DONE)
        return count;
      if (h->nlmsg_type == NLMSG_ERROR)
        return -1;
      fn(h);
      count++;
      off += align4(h->nlmsg_len);
    }
  }
}

void rules(long fd) {
  msg m(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  fib_rule_hdr frh = {2, 0, 0, 0, 0, 0, 0, 0, 0};
  m.put(&frh, sizeof(frh));
  u32 prefs[8], tables[8];
  int i = 0;
  int n = dump(fd, m, [&](const nlmsghdr *h) {
    const u8 *attrs = reinterpret_cast<const u8 *>(h) + 16 + sizeof(fib_rule_hdr);
    long len = long(h->nlmsg_len) - 16 - long(sizeof(fib_rule_hdr));
    const nlattr *p = find_attr(attrs, len, FRA_PRIORITY);
    const nlattr *t = find_attr(attrs, len, FRA_TABLE);
    if (i < 8) {
      prefs[i] = p ? attr_u32(p) : 0;
      tables[i] = t ? attr_u32(t) : 0;
    }
    i++;
    CHECK(h->nlmsg_type == RTM_NEWRULE);
  });
  CHECK(n == 3);
  CHECK(prefs[0] == 0 && tables[0] == 255);
  CHECK(prefs[1] == 32766 && tables[1] == 254);
  CHECK(prefs[2] == 32767 && tables[2] == 253);
}

void refusals(long fd) {
  struct {
    msg m;
    int error;
    const char *text;
  } cases[] = {
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK, 33), -EINVAL, "Invalid prefix length"},
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK, 8), -EINVAL, "Invalid prefix for given prefix length"},
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK, 16, 13), -EINVAL, "Invalid route type"},
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK), -EINVAL,
       "Gateway, device and multipath can not be specified for this route type"},
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK), -EINVAL, "IPv4 does not support RTA_VIA attribute"},
      {route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK), -EOPNOTSUPP, "CONFIG_LWTUNNEL is not enabled in this kernel"},
      {route(RTM_DELROUTE, NLM_F_ACK), -ESRCH, "FIB table does not exist"},
  };
  cases[3].m.attr_u32(RTA_OIF, 1);
  u8 via[6] = {2, 0, 10, 0, 0, 1};
  cases[4].m.attr(RTA_VIA, via, sizeof(via));
  u16 encap = 1;
  cases[5].m.attr(RTA_ENCAP_TYPE, &encap, 2);
  cases[6].m.attr_u32(RTA_TABLE, 77);
  for (auto &c : cases) {
    ack a = request(fd, c.m);
    CHECK(a.error == c.error);
    CHECK(!strcmp(a.text, c.text));
    if (strcmp(a.text, c.text))
      printf("route_netlink: got \"%s\" for \"%s\"\n", a.text, c.text);
  }
}

// The lines of /proc/net/route that contain needle. The file is read in
// small pieces, so that its iterator resumes between them, and every line
// must be 127 characters and a newline.
int proc_route_lines(const char *needle) {
  static char text[8192];
  long fd = open("/proc/net/route", 0);
  if (fd < 0)
    return -1;
  long total = 0;
  for (long n; (n = read(int(fd), text + total, sizeof(text) - 1 - size_t(total) < 100 ? sizeof(text) - 1 - size_t(total) : 100)) > 0;)
    total += n;
  close(int(fd));
  text[total] = 0;
  CHECK(total >= 128 && total % 128 == 0);
  for (long i = 127; i < total; i += 128)
    CHECK(text[i] == '\n');
  CHECK(!strncmp(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT ", 73));
  int count = 0;
  for (const char *p = text; (p = find_text(p, needle)) != nullptr; p++)
    count++;
  return count;
}

void add_dump_delete(long fd) {
  msg add = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  CHECK(request(fd, add).error == 0);
  msg again = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  CHECK(request(fd, again).error == -EEXIST);

  msg get(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg r = {2, 0, 0, 0, 0, 0, 0, 0, 0};
  get.put(&r, sizeof(r));
  int found = 0;
  int n = dump(fd, get, [&](const nlmsghdr *h) {
    auto *rt = reinterpret_cast<const rtmsg *>(h + 1);
    const u8 *attrs = reinterpret_cast<const u8 *>(rt + 1);
    long len = long(h->nlmsg_len) - 16 - long(sizeof(rtmsg));
    const nlattr *dst = find_attr(attrs, len, RTA_DST);
    const nlattr *table = find_attr(attrs, len, RTA_TABLE);
    if (dst && attr_u32(dst) == 0x0a140000 && rt->dst_len == 16) {
      found++;
      CHECK(rt->type == RTN_UNREACHABLE && rt->table == 254 && table && attr_u32(table) == 254);
      CHECK(!find_attr(attrs, len, RTA_METRICS));  // no metrics: no empty nest
    }
  });
  CHECK(n >= 5);  // lo's four routes and ours
  CHECK(found == 1);
  // Cached routes are not dumped from the tables.
  msg cloned(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg rc = {2, 0, 0, 0, 0, 0, 0, 0, RTM_F_CLONED};
  cloned.put(&rc, sizeof(rc));
  CHECK(dump(fd, cloned, [](const nlmsghdr *) {}) == 0);

  CHECK(proc_route_lines("*\t0A140000\t00000000\t0201\t0\t0\t0\tFFFF0000\t0\t0\t0 ") == 1);
  CHECK(proc_route_lines("\t7F00") == 0);  // lo's routes live in the local table

  msg del = route(RTM_DELROUTE, NLM_F_ACK);
  CHECK(request(fd, del).error == 0);
  msg del_again = route(RTM_DELROUTE, NLM_F_ACK);
  CHECK(request(fd, del_again).error == -ESRCH);
  CHECK(proc_route_lines("0A140000") == 0);
}

// Writes text to the file at path; 0 or an error.
long write_file(const char *path, const char *text) {
  long fd = open(path, 1);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text)) ? 0 : -1;
}

// The index of the device named name, or 0.
int ifindex_of(long fd, const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  if (send(fd, m.buf, m.len) != long(m.len) || recv(fd, rbuf, sizeof(rbuf)) <= 0 || first()->nlmsg_type != RTM_NEWLINK)
    return 0;
  return reinterpret_cast<const ifinfomsg *>(first() + 1)->ifi_index;
}

// Brings the device up; 0 or the error.
int set_up(long fd, int ifindex) {
  msg up(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  ifm.ifi_flags = ifm.ifi_change = IFF_UP;
  up.put(&ifm, sizeof(ifm));
  return request(fd, up).error;
}

// RTM_GETROUTE for dst (from src, received on iif when set); the error, or
// 0 with the reply in rbuf.
// A uid other than ~0 is sent as RTA_UID.
int getroute(long fd, u32 dst, u32 src, int iif, u32 flags = 0, u32 uid = ~0u) {
  msg m(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg r = {2, 32, 0, 0, 0, 0, 0, 0, flags};
  m.put(&r, sizeof(r));
  m.attr_u32(RTA_DST, dst);
  if (src)
    m.attr_u32(RTA_SRC, src);
  if (iif)
    m.attr_u32(RTA_IIF, u32(iif));
  if (uid != ~0u)
    m.attr_u32(RTA_UID, uid);
  if (send(fd, m.buf, m.len) != long(m.len) || recv(fd, rbuf, sizeof(rbuf)) <= 0)
    return 1;
  if (first()->nlmsg_type == NLMSG_ERROR)
    return error_of(first());
  return first()->nlmsg_type == RTM_NEWROUTE ? 0 : 1;
}

// The metric of type in a route message's RTA_METRICS nest, or 0.
u32 metric_of(const nlmsghdr *h, u16 type) {
  auto *rt = reinterpret_cast<const rtmsg *>(h + 1);
  const nlattr *mx = find_attr(rt + 1, long(h->nlmsg_len) - 16 - long(sizeof(rtmsg)), RTA_METRICS);
  if (!mx)
    return 0;
  const nlattr *m = find_attr(attr_data(mx), long(mx->nla_len) - 4, type);
  return m ? attr_u32(m) : 0;
}

// A route with metrics reports them in its notification, the table dump and
// a lookup's reply, as one attribute per metric in the RTA_METRICS nest.
void metrics(long fd) {
  long nfd = socket(NETLINK_ROUTE);
  CHECK(nfd >= 0 && bind(nfd, 0, 0x40) == 0);  // the IPv4 route group
  msg add(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  rtmsg r = {2, 16, 0, 0, 254, 4, 253, 1, 0};  // unicast, link scope, via lo
  add.put(&r, sizeof(r));
  add.attr_u32(RTA_DST, 0x0a150000);
  add.attr_u32(RTA_OIF, 1);
  struct {
    nlattr mtu_hdr;
    u32 mtu;
    nlattr rtt_hdr;
    u32 rtt;
  } mx = {{8, RTAX_MTU}, 1400, {8, RTAX_RTT}, 800};
  add.attr(RTA_METRICS | 0x8000, &mx, sizeof(mx));
  CHECK(request(fd, add).error == 0);

  long n = recv(nfd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
  CHECK(n > 0 && first()->nlmsg_type == RTM_NEWROUTE);
  CHECK(n > 0 && metric_of(first(), RTAX_MTU) == 1400 && metric_of(first(), RTAX_RTT) == 800);
  // The nest carries the plain type, no flag bit.
  const nlattr *nest = n > 0 ? find_attr(reinterpret_cast<const rtmsg *>(first() + 1) + 1,
                                         long(first()->nlmsg_len) - 16 - long(sizeof(rtmsg)), RTA_METRICS)
                             : nullptr;
  CHECK(nest && nest->nla_type == RTA_METRICS);

  msg get(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg all = {2, 0, 0, 0, 0, 0, 0, 0, 0};
  get.put(&all, sizeof(all));
  int found = 0;
  dump(fd, get, [&](const nlmsghdr *h) {
    auto *rt = reinterpret_cast<const rtmsg *>(h + 1);
    const nlattr *dst = find_attr(rt + 1, long(h->nlmsg_len) - 16 - long(sizeof(rtmsg)), RTA_DST);
    if (dst && attr_u32(dst) == 0x0a150000 && rt->dst_len == 16) {
      found++;
      CHECK(metric_of(h, RTAX_MTU) == 1400 && metric_of(h, RTAX_RTT) == 800);
    }
  });
  CHECK(found == 1);

  CHECK(getroute(fd, 0x0a150101, 0, 0, RTM_F_FIB_MATCH) == 0);
  CHECK(metric_of(first(), RTAX_MTU) == 1400);
  CHECK(getroute(fd, 0x0a150101, 0, 0) == 0);
  CHECK(metric_of(first(), RTAX_MTU) == 1400);

  msg del(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
  del.put(&r, sizeof(r));
  del.attr_u32(RTA_DST, 0x0a150000);
  CHECK(request(fd, del).error == 0);
  n = recv(nfd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
  CHECK(n > 0 && first()->nlmsg_type == RTM_DELROUTE && metric_of(first(), RTAX_MTU) == 1400);
  close(int(nfd));
}

// A namespace-identifier request: a one-byte family header, then the
// identifier, the process and the descriptor when given (-1: left out).
msg nsid_request(u16 type, u16 flags, long nsid, long pid, long nsfd) {
  msg m(type, NLM_F_REQUEST | flags);
  u8 family[4] = {0, 0, 0, 0};
  m.put(family, 1);
  if (nsid != -1)
    m.attr_u32(NETNSA_NSID, u32(nsid));
  if (pid != -1)
    m.attr_u32(NETNSA_PID, u32(pid));
  if (nsfd != -1)
    m.attr_u32(NETNSA_FD, u32(nsfd));
  return m;
}

// The identifier RTM_GETNSID reports for our own namespace; -2 on failure.
long own_nsid(long fd) {
  msg get = nsid_request(RTM_GETNSID, 0, -1, getpid(), -1);
  if (send(fd, get.buf, get.len) != long(get.len))
    return -2;
  long n = recv(fd, rbuf, sizeof(rbuf));
  if (n != 28 || first()->nlmsg_type != RTM_NEWNSID)
    return -2;
  const nlattr *id = find_attr(rbuf + 20, n - 20, NETNSA_NSID);
  return id ? long(int(attr_u32(id))) : -2;
}

void nsids(long fd) {
  long before = own_nsid(fd);
  CHECK(before >= -1);
  static const struct {
    long nsid, pid, nsfd;
    int error;
    const char *text;
  } refused[] = {
      {-1, 1, -1, -EINVAL, "nsid is missing"},
      {5, -1, -1, -EINVAL, "Peer netns reference is missing"},
      {5, -1, 3, -EINVAL, "Peer netns reference is invalid"},
      {5, 99999, -1, -ESRCH, "Peer netns reference is invalid"},
  };
  for (const auto &c : refused) {
    msg m = nsid_request(RTM_NEWNSID, NLM_F_ACK, c.nsid, c.pid, c.nsfd);
    ack a = request(fd, m);
    CHECK(a.error == c.error && !strcmp(a.text, c.text));
  }
  msg get_fd = nsid_request(RTM_GETNSID, NLM_F_ACK, -1, -1, 3);
  CHECK(request(fd, get_fd).error == -EINVAL);

  // Another user may read identifiers but not assign them.
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    long ufd = socket(NETLINK_ROUTE);
    msg m = nsid_request(RTM_NEWNSID, NLM_F_ACK, 7, getpid(), -1);
    bool refused_ok = request(ufd, m).error == -EPERM;
    exit(refused_ok && own_nsid(ufd) == before ? 0 : 1);
  }
  int status = -1;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);

  if (before == -1) {
    // The namespace itself takes the identifier given, announced to group 28.
    long nfd = socket(NETLINK_ROUTE);
    CHECK(nfd >= 0 && bind(nfd, 0, 1u << 27) == 0);
    msg set = nsid_request(RTM_NEWNSID, NLM_F_ACK, 5, getpid(), -1);
    CHECK(request(fd, set).error == 0);
    long n = recv(nfd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
    CHECK(n == 28 && first()->nlmsg_type == RTM_NEWNSID && attr_u32(find_attr(rbuf + 20, 8, NETNSA_NSID)) == 5);
    close(int(nfd));
    CHECK(own_nsid(fd) == 5);
    before = 5;
  }
  msg again = nsid_request(RTM_NEWNSID, NLM_F_ACK, 9, getpid(), -1);
  ack a = request(fd, again);
  CHECK(a.error == -EEXIST && !strcmp(a.text, "Peer netns already has a nsid assigned"));
  // The dump lists the identifier.
  msg all = nsid_request(RTM_GETNSID, NLM_F_DUMP, -1, -1, -1);
  int listed = 0, entries = 0;
  dump(fd, all, [&](const nlmsghdr *h) {
    entries++;
    const nlattr *id = find_attr(reinterpret_cast<const u8 *>(h) + 20, long(h->nlmsg_len) - 20, NETNSA_NSID);
    if (h->nlmsg_type == RTM_NEWNSID && (h->nlmsg_flags & NLM_F_MULTI) && id && long(int(attr_u32(id))) == before)
      listed++;
  });
  CHECK(listed == 1 && entries >= 1);
}

void resolution(long fd) {
  // Output: 127.0.0.1 is local, on lo.
  CHECK(getroute(fd, 0x7f000001, 0, 0) == 0);
  {
    auto *r = reinterpret_cast<const rtmsg *>(first() + 1);
    const nlattr *oif = find_attr(r + 1, long(first()->nlmsg_len) - 28, RTA_OIF);
    CHECK(r->type == 2 && (r->flags & RTM_F_CLONED) && oif && attr_u32(oif) == 1);
  }
  // Covered only by an unreachable route: the FIB entry is refused.
  msg add = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK);
  CHECK(request(fd, add).error == 0);
  CHECK(getroute(fd, 0x0a140101, 0, 0, RTM_F_FIB_MATCH) == -EHOSTUNREACH);
  msg del = route(RTM_DELROUTE, NLM_F_ACK);
  CHECK(request(fd, del).error == 0);

  // Input on an Ethernet port when the board has one, else on lo: neither
  // lets loopback addresses in without route_localnet.
  const char *name = "eth0";
  int eth = ifindex_of(fd, name);
  if (!eth)
    eth = ifindex_of(fd, name = "lo");
  CHECK(eth > 0);
  // With log_martians on, both refusals are logged with their addresses.
  static char path[64], text[96];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/log_martians", name);
  CHECK(write_file(path, "1") == 0);
  CHECK(getroute(fd, 0x0a090909, 0x7f000001, eth) == -EINVAL);  // a loopback source
  snprintf(text, sizeof(text), "IPv4: martian source 10.9.9.9 from 127.0.0.1, on dev %s", name);
  CHECK(kmsg_has(text));
  CHECK(getroute(fd, 0x00010203, 0x0a010101, eth) == -EINVAL);  // a zero-network destination
  snprintf(text, sizeof(text), "IPv4: martian destination 0.1.2.3 from 10.1.1.1, dev %s", name);
  CHECK(kmsg_has(text));
  CHECK(write_file(path, "0") == 0);
  CHECK(getroute(fd, 0xcb007109, 0x0a010101, eth) == -EHOSTUNREACH);  // not forwarding
}

// The reply's RTA_UID, or ~0 when it has none.
u32 reply_uid() {
  auto *r = reinterpret_cast<const rtmsg *>(first() + 1);
  const nlattr *u = find_attr(r + 1, long(first()->nlmsg_len) - 28, RTA_UID);
  return u ? attr_u32(u) : ~0u;
}

// Lookups carry the asker's user id, or the one given. A rule for a uid range sends only those users'
// lookups to its table.
void user_ids(long fd) {
  CHECK(getroute(fd, 0x7f000001, 0, 0) == 0 && reply_uid() == 0);
  CHECK(getroute(fd, 0x7f000001, 0, 0, 0, 1000) == 0 && reply_uid() == 1000);

  msg add = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK, 16, RTN_PROHIBIT, 0x0a370000);
  reinterpret_cast<rtmsg *>(add.buf + 16)->table = 100;
  CHECK(request(fd, add).error == 0);
  auto rule = [](u16 type) {
    msg m(type, NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE : 0));
    fib_rule_hdr frh = {2, 0, 0, 0, 100, 0, 0, FR_ACT_TO_TBL, 0};
    m.put(&frh, sizeof(frh));
    m.attr_u32(FRA_PRIORITY, 100);
    u32 range[2] = {1000, 1999};
    m.attr(FRA_UID_RANGE, range, sizeof(range));
    return m;
  };
  msg r = rule(RTM_NEWRULE);
  CHECK(request(fd, r).error == 0);
  CHECK(getroute(fd, 0x0a370101, 0, 0, 0, 1500) == -EACCES);
  CHECK(getroute(fd, 0x0a370101, 0, 0, 0, 2000) != -EACCES);
  CHECK(getroute(fd, 0x0a370101, 0, 0) != -EACCES);  // root's own lookup
  msg d = rule(RTM_DELRULE);
  CHECK(request(fd, d).error == 0);
  msg del = route(RTM_DELROUTE, NLM_F_ACK, 16, RTN_PROHIBIT, 0x0a370000);
  reinterpret_cast<rtmsg *>(del.buf + 16)->table = 100;
  CHECK(request(fd, del).error == 0);
}

// The FIB lookup protocol: one record in, the same record with the result
// back; a table that does not exist answers ENOENT, a short record nothing.
struct fib_result_nl {
  u32 fl_addr, fl_mark;
  u8 fl_tos, fl_scope, tb_id_in, tb_id, prefixlen, nh_sel, type, scope;
  int err;
};

fib_result_nl fib_lookup(long fd, u32 addr, u8 table) {
  msg m(0, NLM_F_REQUEST);
  fib_result_nl in = {};
  in.fl_addr = addr;
  in.tb_id_in = table;
  in.err = 1;
  m.put(&in, sizeof(in));
  fib_result_nl out = {};
  out.err = 1;
  if (send(fd, m.buf, m.len) == long(m.len) && recv(fd, rbuf, sizeof(rbuf)) >= long(16 + sizeof(out)))
    __builtin_memcpy(&out, rbuf + 16, sizeof(out));
  return out;
}

void lookup_protocol() {
  long fd = socket(NETLINK_FIB_LOOKUP);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  fib_result_nl r = fib_lookup(fd, 0x7f000001, 255);
  CHECK(r.err == 0 && r.tb_id == 255 && r.type == 2 && r.prefixlen == 32 && r.fl_addr == 0x7f000001);
  r = fib_lookup(fd, 0x7f000001, 77);
  CHECK(r.err == -ENOENT);
  r = fib_lookup(fd, 0x7f000001, 0);  // table 0 is main
  CHECK(r.tb_id == 254 && r.err != -ENOENT && r.err != 1);
  // A record cut short gets no answer.
  msg shortm(0, NLM_F_REQUEST);
  u32 part[2] = {0x7f000001, 0};
  shortm.put(part, sizeof(part));
  CHECK(send(fd, shortm.buf, shortm.len) == long(shortm.len));
  CHECK(recv(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
  close(int(fd));
}

// A route of an address found in a dump.
struct addr_route {
  u32 dst;
  u8 len, table, type, scope;
  bool seen;
};

// 192.168.1.1/24 with broadcast 192.168.1.255 on an up eth0: a local
// route, two broadcast routes and the subnet's route, all of the kernel,
// preferring the address and on eth0; one /proc/net/route line; all gone
// with the address.
void address_routes(long fd) {
  int eth = ifindex_of(fd, "eth0");
  if (!eth) {
    printf("route_netlink: no eth0 on this board, the routes of an address are not checked\n");
    return;
  }
  CHECK(set_up(fd, eth) == 0);

  constexpr u32 local = 0xc0a80101;
  auto addr = [&](u16 type, u16 flags) {
    msg m(type, NLM_F_REQUEST | NLM_F_ACK | flags);
    u8 ifa[8] = {2, 24, 0, 0};
    __builtin_memcpy(ifa + 4, &eth, 4);
    m.put(ifa, sizeof(ifa));
    m.attr_u32(IFA_LOCAL, local);
    m.attr_u32(IFA_ADDRESS, local);
    m.attr_u32(IFA_BROADCAST, 0xc0a801ff);
    return request(fd, m).error;
  };
  CHECK(addr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL) == 0);

  addr_route want[] = {
      {local, 32, 255, 2, 254, false},       // local, host scope
      {0xc0a801ff, 32, 255, 3, 253, false},  // broadcast, link scope
      {0xc0a80100, 32, 255, 3, 253, false},
      {0xc0a80100, 24, 254, 1, 253, false},  // the subnet, link scope
  };
  auto scan = [&]() {
    int others = 0;
    msg get(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg r = {2, 0, 0, 0, 0, 0, 0, 0, 0};
    get.put(&r, sizeof(r));
    for (auto &w : want)
      w.seen = false;
    CHECK(dump(fd, get, [&](const nlmsghdr *h) {
      auto *rt = reinterpret_cast<const rtmsg *>(h + 1);
      const u8 *attrs = reinterpret_cast<const u8 *>(rt + 1);
      long len = long(h->nlmsg_len) - 16 - long(sizeof(rtmsg));
      const nlattr *dst = find_attr(attrs, len, RTA_DST);
      const nlattr *src = find_attr(attrs, len, RTA_PREFSRC);
      const nlattr *oif = find_attr(attrs, len, RTA_OIF);
      const nlattr *table = find_attr(attrs, len, RTA_TABLE);
      u32 d = dst ? attr_u32(dst) : 0;
      if ((d & 0xffffff00) != 0xc0a80100)
        return;
      bool known = false;
      for (auto &w : want)
        if (w.dst == d && w.len == rt->dst_len && table && attr_u32(table) == w.table) {
          known = true;
          CHECK(!w.seen);
          w.seen = true;
          CHECK(rt->type == w.type && rt->scope == w.scope && rt->protocol == 2);
          CHECK(src && attr_u32(src) == local);
          CHECK(oif && int(attr_u32(oif)) == eth);
        }
      if (!known) {
        printf("route_netlink: unexpected route %x/%d in table %d\n", d, rt->dst_len, table ? attr_u32(table) : 0);
        others++;
      }
    }) >= 0);
    return others;
  };
  CHECK(scan() == 0);
  for (auto &w : want)
    CHECK(w.seen);
  // Output to the address is local, to its broadcast a broadcast.
  CHECK(getroute(fd, local, 0, 0) == 0 && reinterpret_cast<const rtmsg *>(first() + 1)->type == 2);
  // A lookup for a packet received on eth0 carries no user id.
  CHECK(getroute(fd, local, 0x0a010101, eth) == 0 && reply_uid() == ~0u);
  CHECK(getroute(fd, 0xc0a801ff, 0, 0) == 0 && reinterpret_cast<const rtmsg *>(first() + 1)->type == 3);
  CHECK(proc_route_lines("\tC0A801") == 1);
  CHECK(proc_route_lines("eth0\tC0A80100\t00000000\t0001\t0\t0\t0\tFFFFFF00\t0\t0\t0 ") == 1);

  CHECK(addr(RTM_DELADDR, 0) == 0);
  CHECK(scan() == 0);
  for (auto &w : want)
    CHECK(!w.seen);
  CHECK(proc_route_lines("\tC0A801") == 0);
  CHECK(getroute(fd, local, 0, 0) != 0 || reinterpret_cast<const rtmsg *>(first() + 1)->type != 2);
}

}  // namespace

int main(int, char **, char **) {
  long fd = socket(NETLINK_ROUTE);
  CHECK(fd >= 0);
  CHECK(setopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, 1) == 0);
  CHECK(set_up(fd, 1) == 0);  // lo, which a bare board leaves down
  rules(fd);
  refusals(fd);
  add_dump_delete(fd);
  metrics(fd);
  nsids(fd);
  resolution(fd);
  user_ids(fd);
  lookup_protocol();
  address_routes(fd);
  close(int(fd));
  if (!failures)
    printf("route_netlink: ok\n");
  return failures ? 1 : 0;
}
