// IPv6 multicast routing controls from user mode: the MRT6 options of a
// raw ICMPv6 socket and their refusals, MIFs and entries with their errors,
// the counter ioctls, what another privileged socket adds surviving the
// daemon, the entry announcements and dump of family 129 (resumed over
// several reads), and the two
// /proc files. The MIFs sit on lo by interface index.
#include <znl.h>

using namespace zu;

namespace {

// Raised by CHECK and by the table loops in mifs() and entries(), which print their own message;
// main turns any count above zero into exit status 1.
int failures;

// Evaluates the condition once and carries on after a failure, so later steps still run. Many
// conditions make the system call under test, so the macro must not be compiled out. The do/while
// makes it a single statement, usable as the body of an unbraced loop.
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      printf("mroute6_controls: FAILED: line %d: %s\n", __LINE__, #cond);  \
      failures++;                                                          \
    }                                                                      \
  } while (0)

// SOCK_DGRAM is 1 as in the MIPS ABI of Linux, where the stream and datagram numbers are swapped
// against most other architectures.
constexpr int AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_ICMPV6 = 58, IPPROTO_UDP = 17, SOL_IPV6 = 41;
constexpr int MRT6_INIT = 200, MRT6_DONE = 201, MRT6_ADD_MIF = 202, MRT6_DEL_MIF = 203, MRT6_ADD_MFC = 204,
              MRT6_DEL_MFC = 205, MRT6_VERSION = 206, MRT6_ASSERT = 207, MRT6_PIM = 208, MRT6_ADD_MFC_PROXY = 210,
              MRT6_DEL_MFC_PROXY = 211;
constexpr unsigned SIOCGETMIFCNT_IN6 = 0x89E0, SIOCGETSGCNT_IN6 = 0x89E1;
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr u16 RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_MULTIPATH = 9, RTA_TABLE = 15, RTA_MFC_STATS = 17,
              RTA_EXPIRES = 23;
constexpr u8 FAMILY_IP6MR = 129, RTN_MULTICAST = 5, RTPROT_STATIC = 4, RTPROT_MROUTED = 17;
// The bind mask holds group g in bit g - 1, so group 10 is 0x200.
constexpr u32 GROUP_IPV6_MROUTE = 1u << (10 - 1);

struct in6 {
  u8 b[16];
};
// Fills the first and last 16-bit groups in network byte order; a first group of 0x2001 also gets
// 0db8 as its second. For example addr(0x2001, 0x105) is 2001:db8::105.
constexpr in6 addr(u16 first, u16 last) {
  in6 a{};
  a.b[0] = u8(first >> 8);
  a.b[1] = u8(first);
  a.b[2] = first == 0x2001 ? 0x0d : 0;
  a.b[3] = first == 0x2001 ? 0xb8 : 0;
  a.b[14] = u8(last >> 8);
  a.b[15] = u8(last);
  return a;
}
// ff0e::1 and 2001:db8::5, 2001:db8::6.
constexpr in6 GROUP = addr(0xff0e, 1), SOURCE = addr(0x2001, 5), SOURCE2 = addr(0x2001, 6);
constexpr in6 ANY = {};

// 28 bytes without padding (2 + 2 + 4 + 16 + 4). The sizes asserted for the two structures holding
// a pair of these depend on it: 56 + 4 + 32 = 92 and 56 + 12 = 68.
struct sockaddr_in6 {
  u16 family, port;
  u32 flowinfo;
  in6 addr;
  u32 scope_id;
};
struct mif6ctl {
  u16 mifi;
  u8 flags, threshold;
  u16 pifi, pad;
  u32 rate_limit;
};
static_assert(sizeof(mif6ctl) == 12);
struct mf6cctl {
  sockaddr_in6 origin, group;
  u16 parent, pad;
  // A bit per output MIF. entry() fills word 0 alone, which covers MIFs 0 to 31; number 32 is
  // already refused.
  u32 ifset[8];
};
static_assert(sizeof(mf6cctl) == 92);
// The Linux interface declares these counters as unsigned long, so u32 matches a 32-bit process.
struct sioc_mif_req6 {
  u16 mifi, pad;
  u32 icount, ocount, ibytes, obytes;
};
struct sioc_sg_req6 {
  sockaddr_in6 src, grp;
  u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(sioc_sg_req6) == 68);
// 12 bytes, placed directly after the 16-byte netlink header; rattr's offset of 28 is the sum of
// the two.
struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
struct rtnexthop {
  u16 len;
  u8 flags, hops;
  int ifindex;
};

long sys_socket(int family, int type, int proto) { return zu_syscall(NR_socket, family, type, proto); }
// Returns the raw result of the system call, a negative error number on failure, which the checks
// compare directly. The length is passed on unchanged so that a test can claim a short one.
long setopt(long fd, int name, const void *v, int len) {
  return zu_syscall(NR_setsockopt, fd, SOL_IPV6, name, long(v), len);
}
long setint(long fd, int name, int v, int len = 4) { return setopt(fd, name, &v, len); }
// len goes both ways: the room offered on entry, the bytes delivered on return. It has to be set
// again before a call that follows one which changed it.
long getopt(long fd, int name, void *v, int *len) {
  return zu_syscall(NR_getsockopt, fd, SOL_IPV6, name, long(v), long(len));
}
long ioctl(long fd, unsigned cmd, void *arg) { return zu_syscall(NR_ioctl, fd, cmd, long(arg)); }
long icmp6_socket() { return sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); }

// Threshold 1 on interface index 1, which is lo; check_entry_message expects the same index back
// in the next hops.
mif6ctl lo_mif(u16 mifi) { return mif6ctl{mifi, 0, 1, 1, 0, 0}; }
mf6cctl entry(in6 origin, in6 group, u16 parent, u32 ifset) {
  mf6cctl m{};
  m.origin.family = m.group.family = AF_INET6;
  m.origin.addr = origin;
  m.group.addr = group;
  m.parent = parent;
  m.ifset[0] = ifset;
  return m;
}

// Reads until end of file, an error or a full buffer, and always ends the text with a NUL once the
// file is open. Only a failed open gives a negative result, and buf is then left unwritten. Text
// beyond size - 1 bytes is cut off.
long read_file(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = 0, r;
  while ((r = read(int(fd), buf + n, size - 1 - n)) > 0)
    n += r;
  close(int(fd));
  buf[n] = 0;
  return n;
}
bool contains(const char *text, const char *needle) {
  size_t n = strlen(needle);
  for (; *text; text++)
    if (!strncmp(text, needle, n))
      return true;
  return false;
}
// The first digit of the device's setting, or -1 if the file cannot be opened or is empty, so a
// missing file matches neither 0 nor 1 in the checks.
int mc_forwarding(const char *dev) {
  char path[64], buf[16];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/mc_forwarding", dev);
  return read_file(path, buf, sizeof(buf)) > 0 ? buf[0] - '0' : -1;
}

// The daemon role and the option switch.
void daemon_role() {
  // Neither a datagram socket nor a raw socket of another protocol may take the role; the raw UDP
  // one shows that being raw is not enough.
  long udp = sys_socket(AF_INET6, SOCK_DGRAM, 0), raw_udp = sys_socket(AF_INET6, SOCK_RAW, IPPROTO_UDP);
  CHECK(udp >= 0 && raw_udp >= 0);
  CHECK(setint(udp, MRT6_INIT, 1) == -EOPNOTSUPP);
  CHECK(setint(raw_udp, MRT6_INIT, 1) == -EOPNOTSUPP);
  int v = 0, len = 4;
  CHECK(getopt(raw_udp, MRT6_VERSION, &v, &len) == -EOPNOTSUPP);
  close(int(udp));
  close(int(raw_udp));

  long d = icmp6_socket(), other = icmp6_socket();
  CHECK(d >= 0 && other >= 0);
  // The short value must be refused without taking the role, otherwise the next call would already
  // get EADDRINUSE.
  CHECK(setint(d, MRT6_INIT, 1, 2) == -EINVAL);
  CHECK(setint(d, MRT6_INIT, 1) == 0);
  CHECK(setint(d, MRT6_INIT, 1) == -EADDRINUSE);
  CHECK(setint(other, MRT6_INIT, 1) == -EADDRINUSE);
  CHECK(mc_forwarding("all") == 1);
  CHECK(setint(other, MRT6_DONE, 0) == -EACCES);

  // The version 0x0305 as a 32-bit value: a 2-byte read gets its first two bytes.
  v = 0;
  // More room than the value needs: the length comes back as 4.
  len = 8;
  CHECK(getopt(d, MRT6_VERSION, &v, &len) == 0 && v == 0x0305 && len == 4);
  // The 9s show which bytes were written. Big-endian 0x00000305 starts with two zero bytes, and
  // two[2] must keep its 9.
  u8 two[4] = {9, 9, 9, 9};
  len = 2;
  CHECK(getopt(d, MRT6_VERSION, two, &len) == 0 && len == 2 && two[0] == 0 && two[1] == 0 && two[2] == 9);
  len = -1;
  CHECK(getopt(d, MRT6_VERSION, &v, &len) == -EINVAL);
  CHECK(setint(d, MRT6_ASSERT, 1, 2) == -EINVAL);
  // The option is a switch: 7 is stored as 1, as the read below shows.
  CHECK(setint(d, MRT6_ASSERT, 7) == 0);
  len = 4;
  CHECK(getopt(d, MRT6_ASSERT, &v, &len) == 0 && v == 1);
  // The version can be read but not set, the role can be set but not read, and MRT6_PIM is refused
  // both ways.
  CHECK(setint(d, MRT6_VERSION, 1) == -ENOPROTOOPT);
  CHECK(setint(d, MRT6_PIM, 1) == -ENOPROTOOPT);
  CHECK(getopt(d, MRT6_PIM, &v, &len) == -ENOPROTOOPT);
  CHECK(getopt(d, MRT6_INIT, &v, &len) == -ENOPROTOOPT);

  // Only the daemon's own socket or an administrator changes the table.
  long pid = fork();
  // The child reports through its exit status, since a count raised in its copy of failures would
  // not reach the parent.
  if (pid == 0) {
    // Moving all three user ids away from root also drops the capabilities, so from here only the
    // socket's role can grant access. It cannot be undone, hence the child.
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    mif6ctl mif = lo_mif(3);
    mf6cctl m = entry(SOURCE, GROUP, 0, 1);
    bool ok = setopt(other, MRT6_ADD_MIF, &mif, sizeof(mif)) == -EACCES &&
              setopt(other, MRT6_ADD_MFC, &m, sizeof(m)) == -EACCES && setint(other, MRT6_ASSERT, 0) == -EACCES;
    // The same request succeeds on d, whose role the child inherits with the descriptor. MIF 3
    // outlives the child because the parent still holds d.
    ok = ok && setopt(d, MRT6_ADD_MIF, &mif, sizeof(mif)) == 0;
    exit(ok ? 0 : 1);
  }
  int status = 0;
  // Besides collecting the status, this makes sure that the child's copy of d is gone; otherwise
  // the later close(d) would not be the last one and the role would not end there.
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
  CHECK(mc_forwarding("lo") == 1);

  close(int(other));
  CHECK(setint(d, MRT6_DONE, 0) == 0);
  CHECK(mc_forwarding("all") == 0);
  CHECK(mc_forwarding("lo") == 0);  // the daemon's MIF went with the role
  CHECK(setint(d, MRT6_INIT, 1) == 0);
  close(int(d));  // closing ends the role too
  CHECK(mc_forwarding("all") == 0);
}

// One MRT6_ADD_MIF request: len is handed over as it stands, and error is the exact result
// expected, 0 for success.
struct mif_case {
  const char *what;
  mif6ctl mif;
  int len;
  long error;
};

// MIFs: the refusals, and what deleting the highest does to the bound
// (seen through the counter ioctl: EINVAL at or above it, EADDRNOTAVAIL
// for a free slot below it).
void mifs() {
  long d = icmp6_socket();
  CHECK(setint(d, MRT6_INIT, 1) == 0);
  // The order matters: the last row needs the MIF added by the one before it, and the refused rows
  // must leave slot 0 free. 32 is one past the highest MIF, and 11 is one byte short of the
  // structure.
  const mif_case cases[] = {
      {"MIF 32", lo_mif(32), 12, -ENFILE},
      {"short request", lo_mif(0), 11, -EINVAL},
      {"flags 1", mif6ctl{0, 1, 1, 1, 0, 0}, 12, -EINVAL},
      {"unknown interface", mif6ctl{0, 0, 1, 999, 0, 0}, 12, -EADDRNOTAVAIL},
      {"MIF 0 on lo", lo_mif(0), 12, 0},
      {"MIF 0 again", lo_mif(0), 12, -EADDRINUSE},
  };
  for (const auto &c : cases) {
    long err = setopt(d, MRT6_ADD_MIF, &c.mif, c.len);
    if (err != c.error) {
      printf("mroute6_controls: FAILED: %s: %ld, not %ld\n", c.what, err, c.error);
      failures++;
    }
  }
  sioc_mif_req6 vr{};
  // With MIF 0 from the table, slots 0 to 5 are now in use and the bound is 6.
  for (u16 i = 1; i <= 5; i++) {
    mif6ctl m = lo_mif(i);
    CHECK(setopt(d, MRT6_ADD_MIF, &m, sizeof(m)) == 0);
  }
  u16 five = 5;
  // A one-byte length is refused and must leave MIF 5 in place for the delete that follows.
  CHECK(setopt(d, MRT6_DEL_MIF, &five, 1) == -EINVAL);
  CHECK(setopt(d, MRT6_DEL_MIF, &five, 2) == 0);
  CHECK(setopt(d, MRT6_DEL_MIF, &five, 2) == -EADDRNOTAVAIL);
  vr.mifi = 5;
  CHECK(ioctl(d, SIOCGETMIFCNT_IN6, &vr) == -EINVAL);  // maxvif is 5
  vr.mifi = 4;
  CHECK(ioctl(d, SIOCGETMIFCNT_IN6, &vr) == 0 && vr.icount == 0 && vr.obytes == 0);
  // Deleting 1 and 3 only opens gaps below the top. Deleting 4 then moves the bound down past the
  // free slot 3 to 3, just above MIF 2.
  const u16 gone[] = {1, 3, 4};
  for (u16 i : gone)
    CHECK(setopt(d, MRT6_DEL_MIF, &i, 2) == 0);
  // {0, 2}: deleting 2 leaves the bound at 1.
  vr.mifi = 1;
  CHECK(ioctl(d, SIOCGETMIFCNT_IN6, &vr) == -EADDRNOTAVAIL);
  u16 two = 2;
  CHECK(setopt(d, MRT6_DEL_MIF, &two, 2) == 0);
  // Slot 1 was free before as well, but the bound has now dropped to 1, so the same query changes
  // from EADDRNOTAVAIL to EINVAL.
  CHECK(ioctl(d, SIOCGETMIFCNT_IN6, &vr) == -EINVAL);
  close(int(d));
}

struct mfc_case {
  const char *what;
  int option;
  mf6cctl m;
  int len;
  long error;
};

// Entries: the refusals of add and delete and the parent match of the proxy options.
void entries() {
  long d = icmp6_socket();
  CHECK(setint(d, MRT6_INIT, 1) == 0);
  mif6ctl mif = lo_mif(0);
  CHECK(setopt(d, MRT6_ADD_MIF, &mif, sizeof(mif)) == 0);
  // Run in order, with each successful add undone by a later row, so the table ends empty. The
  // proxy delete of parent 1 comes while the entry of parent 0 exists, so its ENOENT can only come
  // from the parent mismatch.
  const mfc_case cases[] = {
      {"parent 32", MRT6_ADD_MFC, entry(SOURCE, GROUP, 32, 1), 92, -ENFILE},
      {"short request", MRT6_ADD_MFC, entry(SOURCE, GROUP, 0, 1), 91, -EINVAL},
      {"unicast group", MRT6_ADD_MFC, entry(SOURCE, addr(0x2001, 1), 0, 1), 92, -EINVAL},
      {"absent entry", MRT6_DEL_MFC, entry(SOURCE, GROUP, 0, 1), 92, -ENOENT},
      {"(*,*)", MRT6_ADD_MFC, entry(ANY, ANY, 0, 1), 92, 0},
      {"(*,*) gone", MRT6_DEL_MFC, entry(ANY, ANY, 0, 1), 92, 0},
      {"proxy entry of parent 0", MRT6_ADD_MFC_PROXY, entry(SOURCE, GROUP, 0, 1), 92, 0},
      {"proxy delete of parent 1", MRT6_DEL_MFC_PROXY, entry(SOURCE, GROUP, 1, 1), 92, -ENOENT},
      {"proxy delete of parent 0", MRT6_DEL_MFC_PROXY, entry(SOURCE, GROUP, 0, 1), 92, 0},
  };
  for (const auto &c : cases) {
    long err = setopt(d, c.option, &c.m, c.len);
    if (err != c.error) {
      printf("mroute6_controls: FAILED: %s: %ld, not %ld\n", c.what, err, c.error);
      failures++;
    }
  }
  sioc_sg_req6 sr{};
  sr.src.addr = SOURCE;
  sr.grp.addr = GROUP;
  CHECK(ioctl(d, SIOCGETSGCNT_IN6, &sr) == -EADDRNOTAVAIL);
  close(int(d));
}

// Shared by next_event and both dump loops: a message pointer into it is good only until the next
// receive. Aligned because headers are cast onto it. Its size also limits one read of a dump,
// which dump_resumes relies on.
alignas(4) u8 rbuf[4096];

// Attributes start after the 16-byte netlink header and the 12-byte rtmsg.
const znl::nlattr *rattr(const znl::nlmsghdr *h, u16 type) {
  return znl::find_attr(reinterpret_cast<const u8 *>(h) + 28, long(h->nlmsg_len) - 28, type);
}
// The length of 20 includes the attribute's 4-byte header. An absent attribute gives false, so the
// result of rattr can be passed straight in.
bool attr_is(const znl::nlattr *a, const in6 &v) {
  if (!a || a->nla_len != 20)
    return false;
  const auto *p = static_cast<const u8 *>(znl::attr_data(a));
  for (int i = 0; i < 16; i++)
    if (p[i] != v.b[i])
      return false;
  return true;
}

// One announcement from the group socket, or nullptr.
const znl::nlmsghdr *next_event(long nl) {
  // Does not wait, so a missing announcement shows up as nullptr instead of hanging the test. This
  // counts on the message being queued by the time the call that caused it returns.
  long n = znl::recv(nl, rbuf, sizeof(rbuf), znl::MSG_DONTWAIT);
  return n >= 16 ? reinterpret_cast<const znl::nlmsghdr *>(rbuf) : nullptr;
}

// The entry message of (SOURCE, GROUP) from MIF 0 to MIFs 1 and 2.
void check_entry_message(const znl::nlmsghdr *h, u8 protocol) {
  // Used for the announcement and for the dump alike, so both must describe the entry in the same
  // way; only the protocol is left to the caller.
  const auto *r = reinterpret_cast<const rtmsg *>(h + 1);
  CHECK(r->family == FAMILY_IP6MR && r->dst_len == 128 && r->src_len == 128 && r->table == 254 &&
        r->protocol == protocol && r->type == RTN_MULTICAST && r->flags == 0);
  const znl::nlattr *t = rattr(h, RTA_TABLE), *iif = rattr(h, RTA_IIF), *mp = rattr(h, RTA_MULTIPATH);
  CHECK(t && znl::attr_u32(t) == 254);
  CHECK(attr_is(rattr(h, RTA_SRC), SOURCE) && attr_is(rattr(h, RTA_DST), GROUP));
  // This is the interface index of lo, not the MIF number: parent MIF 0 is reported as 1.
  CHECK(iif && znl::attr_u32(iif) == 1);
  // A 4-byte header and two 8-byte next hops. Had bit 5 of the request been taken for an output,
  // the length would be 28.
  CHECK(mp && mp->nla_len == 4 + 2 * 8);
  CHECK(mp && mp->nla_type == RTA_MULTIPATH);  // the plain type: no flag bit set
  if (mp && mp->nla_len == 20) {
    const auto *nh = static_cast<const rtnexthop *>(znl::attr_data(mp));
    CHECK(nh[0].len == 8 && nh[0].hops == 1 && nh[0].ifindex == 1 && nh[1].hops == 1 && nh[1].ifindex == 1);
  }
  const znl::nlattr *st = rattr(h, RTA_MFC_STATS);
  // A 4-byte header and three 64-bit counters.
  CHECK(st && st->nla_len == 28);
  CHECK(rattr(h, RTA_EXPIRES) != nullptr);
}

// Entries and MIFs of the daemon and of another privileged socket, their
// announcements, the dump and both /proc files; the daemon's go with it.
void listings() {
  long nl = znl::socket(znl::NETLINK_ROUTE);
  // Joined before the first entry is added, since a group member gets no announcements made
  // earlier.
  CHECK(nl >= 0 && znl::bind(nl, 0, GROUP_IPV6_MROUTE) == 0);
  long d = icmp6_socket(), admin = icmp6_socket();
  CHECK(setint(d, MRT6_INIT, 1) == 0);
  // MIFs 0 and 1 are added through the daemon's socket, MIF 2 through the other one, so closing d
  // later removes the first two and leaves the third.
  for (u16 i = 0; i < 3; i++) {
    mif6ctl mif = lo_mif(i);
    CHECK(setopt(i == 2 ? admin : d, MRT6_ADD_MIF, &mif, sizeof(mif)) == 0);
  }
  // Output MIFs 1 and 2; bit 5 names no MIF and is left out.
  mf6cctl m = entry(SOURCE, GROUP, 0, 0b100110);
  CHECK(setopt(d, MRT6_ADD_MFC, &m, sizeof(m)) == 0);
  const znl::nlmsghdr *h = next_event(nl);
  CHECK(h && h->nlmsg_type == RTM_NEWROUTE);
  if (h)
    check_entry_message(h, RTPROT_MROUTED);
  // Parent MIF 1 and output MIF 0 both belong to the daemon, so this entry loses both when d
  // closes. Its protocol is static because it came through another socket.
  mf6cctl s = entry(SOURCE2, GROUP, 1, 0b1);
  CHECK(setopt(admin, MRT6_ADD_MFC, &s, sizeof(s)) == 0);
  h = next_event(nl);
  CHECK(h && h->nlmsg_type == RTM_NEWROUTE && reinterpret_cast<const rtmsg *>(h + 1)->protocol == RTPROT_STATIC);

  sioc_sg_req6 sr{};
  sr.src.addr = SOURCE;
  sr.grp.addr = GROUP;
  // Preset to 7 so that the zeros checked next must have been written by the call.
  sr.pktcnt = sr.bytecnt = sr.wrong_if = 7;
  CHECK(ioctl(d, SIOCGETSGCNT_IN6, &sr) == 0 && sr.pktcnt == 0 && sr.bytecnt == 0 && sr.wrong_if == 0);

  // The dump of family 129 lists both entries, each once.
  znl::msg req(RTM_GETROUTE, znl::NLM_F_REQUEST | znl::NLM_F_DUMP);
  rtmsg r{FAMILY_IP6MR, 0, 0, 0, 0, 0, 0, 0, 0};
  req.put(&r, sizeof(r));
  long q = znl::socket(znl::NETLINK_ROUTE);
  CHECK(znl::send(q, req.buf, req.len) == long(req.len));
  // Anything that is not one of the two known entries falls into others, so the check after the
  // loop also catches strays.
  int mine = 0, statics = 0, others = 0;
  for (bool done = false; !done;) {
    long n = znl::recv(q, rbuf, sizeof(rbuf));
    if (n <= 0)
      break;
    // A read can carry several messages, each starting at the next multiple of 4. The end or error
    // message stops both loops.
    for (long off = 0; off + 16 <= n;) {
      const auto *hh = reinterpret_cast<const znl::nlmsghdr *>(rbuf + off);
      if (hh->nlmsg_type == znl::NLMSG_DONE || hh->nlmsg_type == znl::NLMSG_ERROR) {
        done = true;
        break;
      }
      if (hh->nlmsg_type == RTM_NEWROUTE && attr_is(rattr(hh, RTA_SRC), SOURCE)) {
        mine++;
        check_entry_message(hh, RTPROT_MROUTED);
      } else if (hh->nlmsg_type == RTM_NEWROUTE && attr_is(rattr(hh, RTA_SRC), SOURCE2)) {
        statics++;
      } else {
        others++;
      }
      off += znl::align4(hh->nlmsg_len);
    }
  }
  CHECK(mine == 1 && statics == 1 && others == 0);
  close(int(q));

  static char buf[2048];
  CHECK(read_file("/proc/net/ip6_mr_vif", buf, sizeof(buf)) > 0);
  CHECK(contains(buf, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n"));
  CHECK(contains(buf, " 0 lo                0       0         0       0 00000\n"));
  // The flag 08000 marks the MIF added outside the daemon's socket; the daemon's own show 00000.
  CHECK(contains(buf, " 2 lo                0       0         0       0 08000\n"));
  CHECK(read_file("/proc/net/ip6_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(contains(buf, "Group                            Origin                           Iif      Pkts  Bytes     "
                      "Wrong  Oifs\n"));
  CHECK(contains(buf, "ff0e:0000:0000:0000:0000:0000:0000:0001 2001:0db8:0000:0000:0000:0000:0000:0005 0  "
                      "        0        0        0  1:1    2:1  \n"));
  CHECK(contains(buf, "ff0e:0000:0000:0000:0000:0000:0000:0001 2001:0db8:0000:0000:0000:0000:0000:0006 1  "
                      "        0        0        0  0:1  \n"));

  // The daemon's entry and MIFs go with it (one RTM_DELROUTE); the others stay.
  close(int(d));
  h = next_event(nl);
  CHECK(h && h->nlmsg_type == RTM_DELROUTE && attr_is(rattr(h, RTA_SRC), SOURCE));
  // The queue must now be empty: a second message would mean that the other socket's entry was
  // dropped too.
  CHECK(next_event(nl) == nullptr);
  CHECK(read_file("/proc/net/ip6_mr_vif", buf, sizeof(buf)) > 0);
  CHECK(!contains(buf, " 0 lo ") && contains(buf, " 2 lo "));
  CHECK(read_file("/proc/net/ip6_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(!contains(buf, ":0005 ") && contains(buf, ":0006 1 "));
  // The two settings part here: "all" follows the daemon's role, while lo still carries MIF 2.
  CHECK(mc_forwarding("all") == 0 && mc_forwarding("lo") == 1);
  // The surviving entry's parent MIF is gone: no RTA_IIF, and its only output MIF too: an empty nest.
  s.ifset[0] = 0b1;
  // Adding an existing entry again updates it and announces it anew, which is how its state
  // without MIFs 0 and 1 becomes visible. A nest of length 4 is the bare attribute header.
  CHECK(setopt(admin, MRT6_ADD_MFC, &s, sizeof(s)) == 0);
  h = next_event(nl);
  CHECK(h && h->nlmsg_type == RTM_NEWROUTE && !rattr(h, RTA_IIF) && rattr(h, RTA_MULTIPATH) &&
        rattr(h, RTA_MULTIPATH)->nla_len == 4);

  CHECK(setopt(admin, MRT6_DEL_MFC, &s, sizeof(s)) == 0);
  h = next_event(nl);
  CHECK(h && h->nlmsg_type == RTM_DELROUTE);
  u16 two = 2;
  CHECK(setopt(admin, MRT6_DEL_MIF, &two, 2) == 0);
  // MIF 2 was the last one on lo, so its setting falls back to 0.
  CHECK(mc_forwarding("lo") == 0);
  close(int(admin));
  close(int(nl));
}

// A dump longer than one read resumes where it stopped, also inside a line
// (80 entries share 64 lines), and lists each entry once.
void dump_resumes() {
  // No MRT6_INIT here: privilege alone is enough to add entries, and no MIF exists while they are
  // in place.
  long admin = icmp6_socket();
  constexpr int N = 80;
  for (int i = 1; i <= N; i++) {
    // Origins run from 2001:db8::101 to 2001:db8::150, so each entry's number can be recovered
    // from the last two bytes.
    mf6cctl m = entry(addr(0x2001, u16(0x100 + i)), GROUP, 0, 0);
    CHECK(setopt(admin, MRT6_ADD_MFC, &m, sizeof(m)) == 0);
  }
  znl::msg req(RTM_GETROUTE, znl::NLM_F_REQUEST | znl::NLM_F_DUMP);
  rtmsg r{FAMILY_IP6MR, 0, 0, 0, 0, 0, 0, 0, 0};
  req.put(&r, sizeof(r));
  long q = znl::socket(znl::NETLINK_ROUTE);
  CHECK(znl::send(q, req.buf, req.len) == long(req.len));
  int seen[N + 1] = {}, reads = 0;
  for (bool done = false; !done;) {
    long n = znl::recv(q, rbuf, sizeof(rbuf));
    if (n <= 0)
      break;
    reads++;
    for (long off = 0; off + 16 <= n;) {
      const auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == znl::NLMSG_DONE || h->nlmsg_type == znl::NLMSG_ERROR) {
        done = true;
        break;
      }
      const znl::nlattr *src = rattr(h, RTA_SRC);
      if (src && src->nla_len == 20) {
        const auto *a = static_cast<const u8 *>(znl::attr_data(src));
        // Undoes the numbering above: bytes 0x01 and 0x50 give 0x150 - 0x100 = 80. The range test
        // keeps an unexpected origin from indexing outside seen, whose slot 0 stays unused.
        int i = a[15] + (a[14] << 8) - 0x100;
        if (i >= 1 && i <= N)
          seen[i]++;
      }
      off += znl::align4(h->nlmsg_len);
    }
  }
  close(int(q));
  // Without several reads the resuming would not have been exercised at all, and the counts below
  // would prove nothing about it.
  CHECK(reads > 2);
  int once = 0;
  // An entry skipped at a resume has count 0 and one repeated has 2; either leaves the sum short
  // of N.
  for (int i = 1; i <= N; i++)
    once += seen[i] == 1;
  CHECK(once == N);
  // These entries belong to no daemon and would outlive the socket, so they are deleted one by one
  // before it is closed.
  for (int i = 1; i <= N; i++) {
    mf6cctl m = entry(addr(0x2001, u16(0x100 + i)), GROUP, 0, 0);
    CHECK(setopt(admin, MRT6_DEL_MFC, &m, sizeof(m)) == 0);
  }
  close(int(admin));
}

}  // namespace

int main(int, char **, char **) {
  // Each step has to leave no daemon and no entries: a role still held would make the next
  // MRT6_INIT fail with EADDRINUSE, and leftover entries would be counted as others in listings().
  daemon_role();
  mifs();
  entries();
  listings();
  dump_resumes();
  // Nothing is left behind for the programs after this one.
  static char buf[1024];
  // The file has its heading even when the table is empty, so a positive length is still expected;
  // "ff0e:" would match any entry left for GROUP.
  CHECK(read_file("/proc/net/ip6_mr_cache", buf, sizeof(buf)) > 0 && !contains(buf, "ff0e:"));
  CHECK(mc_forwarding("all") == 0 && mc_forwarding("lo") == 0);
  return failures ? 1 : 0;
}
