// Netlink sockets from user mode: port ids, the send-size limit, group
// rights, acknowledgements (whole, capped, extended), overruns, dumps, link
// requests and notifications, and the requests the host's iproute2 sends
// (captured by tests/fixtures/netlink/capture.py) replayed on the board.
// "netlink bench" prints the instructions of a GETLINK of lo.
#include <znl.h>

#include "../../tests/fixtures/netlink/iproute2_requests.h"

using namespace znl;

namespace {

int failures;
constexpr u16 IFLA_IFALIAS = 20;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      printf("netlink: FAILED: line %d: %s\n", __LINE__, #cond);    \
      failures++;                                                   \
    }                                                               \
  } while (0)

alignas(4) u8 rbuf[65536];

const nlmsghdr *first() { return reinterpret_cast<const nlmsghdr *>(rbuf); }

// Receives one datagram without blocking; its length or minus the error.
long take(long fd, size_t len = sizeof(rbuf)) { return recv(fd, rbuf, len, MSG_DONTWAIT); }

// A GETLINK request for lo by name.
msg getlink_lo(u32 seq = 1) {
  msg m(RTM_GETLINK, NLM_F_REQUEST, seq);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, "lo");
  return m;
}

// lo's MTU as a GETLINK reports it, or 0.
u32 lo_mtu(long fd) {
  msg m = getlink_lo(7);
  if (send(fd, m.buf, m.len) != long(m.len) || take(fd) <= 0 || first()->nlmsg_type != RTM_NEWLINK)
    return 0;
  const nlattr *a = link_attr(first(), IFLA_MTU);
  return a ? attr_u32(a) : 0;
}

bool set_lo_mtu(long fd, u32 mtu) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = 1;
  m.put(&ifm, sizeof(ifm));
  m.attr_u32(IFLA_MTU, mtu);
  return send(fd, m.buf, m.len) == long(m.len) && take(fd) > 0 && error_of(first()) == 0;
}

bool log_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  bool found = false;
  size_t n = strlen(text);
  for (long got; fd >= 0 && !found && (got = read(int(fd), rec, sizeof(rec))) > 0;)
    for (long i = 0; i + long(n) <= got && !found; i++)
      found = !strncmp(rec + i, text, n);
  close(int(fd));
  return found;
}

// Two sockets of one process: the process id, then a negative id at or
// below -4097.
void port_ids() {
  long a = socket(NETLINK_ROUTE), b = socket(NETLINK_ROUTE);
  CHECK(a >= 0 && b >= 0);
  CHECK(bind(a, 0, 0) == 0 && bind(b, 0, 0) == 0);
  CHECK(port_of(a) == u32(getpid()));
  CHECK(int(port_of(b)) <= -4097);
  // A bound socket re-binds only to its own id.
  CHECK(bind(a, port_of(a) + 1, 0) == -EINVAL);
  CHECK(bind(b, port_of(a), 0) == -EINVAL);
  close(int(a));
  close(int(b));
}

// sndbuf - 32 bytes pass (through a buffer in virtual memory); one more
// does not.
void send_limit() {
  long fd = socket(NETLINK_ROUTE);
  CHECK(setopt(fd, SOL_SOCKET, SO_SNDBUF, 8192) == 0);
  int sndbuf = 0, len = 4;
  CHECK(getopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 4096);
  static u8 zeros[20000];
  CHECK(send(fd, zeros, size_t(sndbuf - 32)) == sndbuf - 32);
  CHECK(send(fd, zeros, size_t(sndbuf - 31)) == -EMSGSIZE);
  // Zeros are no message: nothing came back.
  CHECK(take(fd) == -EAGAIN);
  close(int(fd));
}

// Group rights of a caller without the administration capability, and the
// request kinds it may send.
int unprivileged_child() {
  struct {
    u32 version;
    int pid;
  } header = {0x20080522, 0};
  struct {
    u32 effective, permitted, inheritable;
  } data[2];
  failures = 0;
  CHECK(zu_syscall(NR_capget, long(&header), long(data)) == 0);
  data[0].effective &= ~(1u << 12);
  data[0].permitted &= ~(1u << 12);
  CHECK(zu_syscall(NR_capset, long(&header), long(data)) == 0);
  long us = socket(NETLINK_USERSOCK), rt = socket(NETLINK_ROUTE), rt2 = socket(NETLINK_ROUTE);
  CHECK(bind(us, 0, 1) == -EPERM);
  CHECK(bind(rt, 0, 1) == 0);
  CHECK(bind(rt2, 0, 1u << 30) == -EPERM);
  CHECK(setopt(rt, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 31) == -EPERM);
  CHECK(setopt(rt, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 31, 2) == -EINVAL);  // a short value reads 0
  msg m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  CHECK(send(rt, m.buf, m.len) == long(m.len));
  CHECK(take(rt) > 0 && first()->nlmsg_type == NLMSG_ERROR && error_of(first()) == -EPERM);
  CHECK(lo_mtu(rt) != 0);
  zu_syscall(NR_exit_group, failures);
  return 0;
}

void rights() {
  long pid = fork();
  if (pid == 0)
    unprivileged_child();
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

// A failed 100-byte request: the whole request copied back, only its header
// under NETLINK_CAP_ACK, the text and offset under NETLINK_EXT_ACK.
void acks() {
  long fd = socket(NETLINK_ROUTE);
  msg m(RTM_GETLINK, NLM_F_REQUEST, 5);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, "lo");
  for (int i = 0; i < 6; i++)
    m.attr_u32(IFLA_EXT_MASK, 0);
  m.attr_u32(IFLA_GROUP, 0);
  m.attr(IFLA_MTU, nullptr, 0);  // a u32 without payload fails validation
  CHECK(m.len == 100);
  CHECK(send(fd, m.buf, m.len) == 100);
  CHECK(take(fd) == 120 && first()->nlmsg_len == 120 && first()->nlmsg_type == NLMSG_ERROR);
  CHECK(error_of(first()) < 0 && first()->nlmsg_seq == 5 && !(first()->nlmsg_flags & NLM_F_CAPPED));
  CHECK(!strncmp(reinterpret_cast<const char *>(rbuf + 20), reinterpret_cast<const char *>(m.buf), 100));

  CHECK(setopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, 1) == 0);
  CHECK(send(fd, m.buf, m.len) == 100);
  CHECK(take(fd) == 36 && first()->nlmsg_len == 36 && (first()->nlmsg_flags & NLM_F_CAPPED));

  CHECK(setopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, 1) == 0);
  CHECK(send(fd, m.buf, m.len) == 100);
  long n = take(fd);
  CHECK(n > 36 && (first()->nlmsg_flags & NLM_F_ACK_TLVS));
  const nlattr *text = find_attr(rbuf + 36, n - 36, 1);
  const nlattr *offs = find_attr(rbuf + 36, n - 36, 2);
  CHECK(text && !strcmp(static_cast<const char *>(attr_data(text)), "Attribute failed policy validation"));
  CHECK(offs && attr_u32(offs) == 96);
  int value = 0, len = 4;
  CHECK(getopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &value, &len) == 0 && value == 1);

  // No request flag: acknowledged only when asked. An unknown type and a
  // message without a family byte.
  msg noreq(RTM_GETLINK, 0);
  CHECK(send(fd, noreq.buf, noreq.len) == 16 && take(fd) == -EAGAIN);
  msg noreq_ack(RTM_GETLINK, NLM_F_ACK);
  CHECK(send(fd, noreq_ack.buf, noreq_ack.len) == 16 && take(fd) == 36 && error_of(first()) == 0);
  msg bad_type(100, NLM_F_REQUEST);
  CHECK(send(fd, bad_type.buf, bad_type.len) == 16 && take(fd) > 0 && error_of(first()) == -EOPNOTSUPP);
  msg bare(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  CHECK(send(fd, bare.buf, bare.len) == 16 && take(fd) > 0 && error_of(first()) == 0);
  // A message longer than the buffer stops the walk without a reply.
  msg cut(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  cut.hdr()->nlmsg_len = 64;
  CHECK(send(fd, cut.buf, 16) == 16 && take(fd) == -EAGAIN);
  close(int(fd));
}

// A reader whose queue overflowed gets one ENOBUFS, then its data again;
// with NETLINK_NO_ENOBUFS never.
void overrun(bool no_enobufs) {
  long rx = socket(NETLINK_USERSOCK), tx = socket(NETLINK_USERSOCK);
  CHECK(setopt(rx, SOL_SOCKET, SO_RCVBUF, 4096) == 0);
  CHECK(bind(rx, 0, 1) == 0 && bind(tx, 0, 0) == 0);
  if (no_enobufs)
    CHECK(setopt(rx, SOL_NETLINK, NETLINK_NO_ENOBUFS, 1) == 0);
  static u8 payload[1000];
  for (int i = 0; i < 40; i++)
    send(tx, payload, sizeof(payload), 0, 1);  // the unicast to port 0 finds no kernel socket
  int errors = 0, datagrams = 0;
  for (long n; (n = take(rx)) != -EAGAIN;) {
    if (n == -ENOBUFS)
      errors++;
    else if (n == long(sizeof(payload)))
      datagrams++;
    else
      break;
  }
  CHECK(errors == (no_enobufs ? 0 : 1));
  CHECK(datagrams > 0 && datagrams < 40);
  // Drained: the next broadcast arrives.
  send(tx, payload, sizeof(payload), 0, 1);
  CHECK(take(rx) == long(sizeof(payload)));
  int words[4], len = sizeof(words);
  CHECK(getopt(rx, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, words, &len) == 0 && len == 4 && words[0] == 1);
  len = 0;
  CHECK(getopt(tx, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, words, &len) == 0 && len == 0);
  close(int(rx));
  close(int(tx));
}

// The empty dump is one 20-byte done message; a second dump on a socket
// whose dump runs gets EBUSY.
void dumps() {
  long fd = socket(NETLINK_ROUTE);
  msg addr(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 3);
  u8 family = 0;
  addr.put(&family, 1);
  CHECK(send(fd, addr.buf, addr.len) == long(addr.len));
  CHECK(take(fd) == 20 && first()->nlmsg_type == NLMSG_DONE && (first()->nlmsg_flags & NLM_F_MULTI) &&
        first()->nlmsg_seq == 3 && error_of(first()) == 0);
  CHECK(take(fd) == -EAGAIN);

  // Two link dumps in one buffer: the first holds its links until the
  // reader comes back for the done message.
  alignas(4) u8 two[64] = {};
  msg d(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 9);
  ifinfomsg ifm = {};
  d.put(&ifm, sizeof(ifm));
  for (u32 i = 0; i < d.len; i++)
    two[i] = two[d.len + i] = d.buf[i];
  CHECK(send(fd, two, 2 * d.len) == long(2 * d.len));
  long n = take(fd);
  CHECK(n > 0 && first()->nlmsg_type == RTM_NEWLINK && (first()->nlmsg_flags & NLM_F_MULTI));
  CHECK(take(fd) > 0 && first()->nlmsg_type == NLMSG_ERROR && error_of(first()) == -EBUSY);
  CHECK(take(fd) == 20 && first()->nlmsg_type == NLMSG_DONE);

  // A family beyond the table is served by family 0's dumper.
  msg far(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 11);
  ifm.ifi_family = 200;
  far.put(&ifm, sizeof(ifm));
  CHECK(send(fd, far.buf, far.len) == long(far.len));
  CHECK(take(fd) > 0 && first()->nlmsg_type == RTM_NEWLINK && first()->nlmsg_seq == 11);
  CHECK(take(fd) == 20 && first()->nlmsg_type == NLMSG_DONE);
  close(int(fd));
}

// /proc/net/netlink lists a bound socket under its port.
void proc_listing() {
  long fd = socket(NETLINK_ROUTE);
  CHECK(bind(fd, 0, 1) == 0);
  // " 0   PORT   00000001 ", the port left-aligned in six columns.
  char want[40];
  int at = snprintf(want, sizeof(want), " 0   %u", port_of(fd));
  while (at < 11)
    want[at++] = ' ';
  snprintf(want + at, sizeof(want) - size_t(at), " 00000001 ");
  static char text[8192];
  long pf = open("/proc/net/netlink", O_RDONLY);
  long n = pf >= 0 ? read(int(pf), text, sizeof(text) - 1) : -1;
  close(int(pf));
  CHECK(n > 0);
  if (n > 0) {
    text[n] = 0;
    const char *header = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
    CHECK(!strncmp(text, header, strlen(header)));
    bool found = false;
    for (long i = 0; i + long(strlen(want)) <= n && !found; i++)
      found = !strncmp(text + i, want, strlen(want));
    CHECK(found);
  }
  close(int(fd));
}

// Link requests: NEWLINK with NLM_F_EXCL on lo, and SETLINK with a new MTU
// and a master that does not exist, announced to group 1.
void links() {
  long fd = socket(NETLINK_ROUTE), mon = socket(NETLINK_ROUTE);
  CHECK(bind(mon, 0, 1) == 0);
  msg excl(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL);
  ifinfomsg ifm = {};
  excl.put(&ifm, sizeof(ifm));
  excl.attr_str(IFLA_IFNAME, "lo");
  CHECK(send(fd, excl.buf, excl.len) == long(excl.len) && take(fd) > 0 && error_of(first()) == -EEXIST);

  // An unknown kind, a group-0 delete and a short address are refused
  // before anything changes.
  msg kind(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
  kind.put(&ifm, sizeof(ifm));
  // IFLA_LINKINFO holding IFLA_INFO_KIND "nosuchkind".
  alignas(4) u8 nest[20] = {0, 20, 0, 18, 0, 15, 0, 1, 'n', 'o', 's', 'u', 'c', 'h', 'k', 'i', 'n', 'd', 0, 0};
  kind.put(nest, sizeof(nest));
  CHECK(send(fd, kind.buf, kind.len) == long(kind.len) && take(fd) > 0 && error_of(first()) == -EOPNOTSUPP);
  msg del0(17, NLM_F_REQUEST | NLM_F_ACK);
  del0.put(&ifm, sizeof(ifm));
  del0.attr_u32(IFLA_GROUP, 0);
  CHECK(send(fd, del0.buf, del0.len) == long(del0.len) && take(fd) > 0 && error_of(first()) == -EPERM);
  u32 old_mtu = lo_mtu(fd);
  CHECK(old_mtu != 0 && old_mtu != 1400);
  msg shortaddr(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifm.ifi_index = 1;
  shortaddr.put(&ifm, sizeof(ifm));
  shortaddr.attr_u32(IFLA_MTU, 1400);
  u8 two[2] = {2, 0};
  shortaddr.attr(1, two, 2);  // IFLA_ADDRESS shorter than the address
  CHECK(send(fd, shortaddr.buf, shortaddr.len) == long(shortaddr.len) && take(fd) > 0 &&
        error_of(first()) == -EINVAL);
  CHECK(lo_mtu(fd) == old_mtu);
  ifm.ifi_index = 0;
  msg set(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifm.ifi_index = 1;
  set.put(&ifm, sizeof(ifm));
  set.attr_u32(IFLA_MTU, 1400);
  set.attr_u32(IFLA_MASTER, 999);
  CHECK(send(fd, set.buf, set.len) == long(set.len) && take(fd) > 0 && error_of(first()) == -EINVAL);
  CHECK(lo_mtu(fd) == 1400);
  CHECK(log_has("A link change request failed with some changes committed already. Interface lo may have been left "
                "with an inconsistent configuration, please check."));
  bool announced = false;
  for (long n; (n = take(mon)) > 0;)
    if (first()->nlmsg_type == RTM_NEWLINK && reinterpret_cast<const ifinfomsg *>(first() + 1)->ifi_index == 1) {
      const nlattr *mtu = link_attr(first(), IFLA_MTU);
      announced |= mtu && attr_u32(mtu) == 1400;
    }
  CHECK(announced);
  CHECK(set_lo_mtu(fd, old_mtu) && lo_mtu(fd) == old_mtu);
  close(int(fd));
  close(int(mon));
}

// lo's alias as a GETLINK reports it (without its NUL) in *alias; its
// length, or -1 when lo has none.
int lo_alias(long fd, const char **alias) {
  msg m = getlink_lo(8);
  if (send(fd, m.buf, m.len) != long(m.len) || take(fd) <= 0 || first()->nlmsg_type != RTM_NEWLINK)
    return -2;
  const nlattr *a = link_attr(first(), IFLA_IFALIAS);
  if (!a)
    return -1;
  *alias = static_cast<const char *>(attr_data(a));
  return int(strlen(*alias));
}

// An alias of len bytes set on lo by a change request (SETLINK, or NEWLINK
// of the existing device), asking for an acknowledgement or not: the
// answer's error, or 1 when nothing came back.
int set_lo_alias(long fd, u16 type, bool ack, const char *alias, u16 len) {
  msg m(type, u16(NLM_F_REQUEST | (ack ? NLM_F_ACK : 0)));
  ifinfomsg ifm = {};
  ifm.ifi_index = 1;
  m.put(&ifm, sizeof(ifm));
  m.attr(IFLA_IFALIAS, alias, len);
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1000;
  long n = take(fd);
  if (n == -EAGAIN)
    return 1;
  return n > 0 && first()->nlmsg_type == NLMSG_ERROR ? error_of(first()) : -1001;
}

// The alias is binary of at most 255 bytes: 1 and 255 are set and answered
// 0 (nothing without NLM_F_ACK), 0 clears it, 256 (also 255 and a NUL) and
// 400 are refused with ERANGE.
void aliases() {
  long fd = socket(NETLINK_ROUTE);
  static char text[400];
  for (int i = 0; i < 400; i++)
    text[i] = char('a' + i % 26);
  const u16 types[] = {RTM_SETLINK, RTM_NEWLINK}, lens[] = {1, 255};
  const bool acks[] = {false, true};
  for (u16 type : types) {
    for (bool ack : acks) {
      for (u16 len : lens) {
        int got = set_lo_alias(fd, type, ack, text, len);
        if (got != (ack ? 0 : 1)) {
          printf("netlink: FAILED: alias of %u bytes by type %u, ack %d: answer %d\n", len, type, ack, got);
          failures++;
        }
        const char *alias = nullptr;
        CHECK(lo_alias(fd, &alias) == len && !strncmp(alias, text, len));
        CHECK(set_lo_alias(fd, type, ack, text, 0) == (ack ? 0 : 1));
        CHECK(lo_alias(fd, &alias) == -1);
      }
    }
  }
  CHECK(set_lo_alias(fd, RTM_SETLINK, false, text, 200) == 1);
  static char terminated[256];
  for (int i = 0; i < 255; i++)
    terminated[i] = text[i];
  for (bool ack : acks) {
    CHECK(set_lo_alias(fd, RTM_SETLINK, ack, text, 256) == -ERANGE);
    CHECK(set_lo_alias(fd, RTM_NEWLINK, ack, terminated, 256) == -ERANGE);
    CHECK(set_lo_alias(fd, RTM_SETLINK, ack, text, 400) == -ERANGE);
  }
  const char *alias = nullptr;
  CHECK(lo_alias(fd, &alias) == 200);
  CHECK(set_lo_alias(fd, RTM_SETLINK, true, text, 0) == 0 && lo_alias(fd, &alias) == -1);
  close(int(fd));
}

// Sends a captured request and returns the first datagram's length.
long replay(long fd, const unsigned char *req, unsigned int len) {
  alignas(4) static u8 copy[512];
  for (unsigned int i = 0; i < len; i++)
    copy[i] = req[i];
  if (send(fd, copy, len) != long(len))
    return -1;
  return take(fd);
}

// The requests of "ip link show", "ip link set dev lo mtu 1400 up" and
// "genl ctrl list" as the host's iproute2 sent them.
void iproute2() {
  long fd = socket(NETLINK_ROUTE);
  // Its probe: a NEWLINK naming nothing is refused.
  CHECK(replay(fd, ip_link_show[0], ip_link_show_len[0]) > 0 && error_of(first()) == -ENODEV);
  // The dump, with the virtual-function filter, lists lo.
  bool lo = false;
  long n = replay(fd, ip_link_show[1], ip_link_show_len[1]);
  for (bool done = false; n > 0 && !done; n = take(fd)) {
    for (long off = 0; off < n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == NLMSG_DONE)
        done = true;
      else if (const nlattr *name = link_attr(h, IFLA_IFNAME))
        lo |= !strcmp(static_cast<const char *>(attr_data(name)), "lo");
      off += align4(h->nlmsg_len);
    }
  }
  CHECK(lo);

  u32 old_mtu = lo_mtu(fd);
  CHECK(replay(fd, ip_link_set_mtu_up[0], ip_link_set_mtu_up_len[0]) > 0);
  CHECK(replay(fd, ip_link_set_mtu_up[1], ip_link_set_mtu_up_len[1]) > 0 && first()->nlmsg_type == RTM_NEWLINK);
  CHECK(replay(fd, ip_link_set_mtu_up[2], ip_link_set_mtu_up_len[2]) > 0 && first()->nlmsg_type == NLMSG_ERROR &&
        error_of(first()) == 0);
  CHECK(lo_mtu(fd) == 1400 && (reinterpret_cast<const ifinfomsg *>(first() + 1)->ifi_flags & 1));
  CHECK(set_lo_mtu(fd, old_mtu));
  close(int(fd));

  long g = socket(NETLINK_GENERIC);
  n = replay(g, genl_ctrl_list[0], genl_ctrl_list_len[0]);
  CHECK(n > 0 && first()->nlmsg_type == 16 && (first()->nlmsg_flags & NLM_F_MULTI));
  const nlattr *name = find_attr(rbuf + 20, n - 20, 2);
  const nlattr *id = find_attr(rbuf + 20, n - 20, 1);
  CHECK(name && !strcmp(static_cast<const char *>(attr_data(name)), "nlctrl"));
  CHECK(id && *static_cast<const u16 *>(attr_data(id)) == 16);
  CHECK(take(g) == 20 && first()->nlmsg_type == NLMSG_DONE);
  close(int(g));
}

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

void bench() {
  long fd = socket(NETLINK_ROUTE);
  msg m = getlink_lo();
  u32 best = ~0u;
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    long sent = send(fd, m.buf, m.len);
    long got = recv(fd, rbuf, sizeof(rbuf));
    u32 t = (count() - t0) * 2;
    CHECK(sent == long(m.len) && got > 0 && first()->nlmsg_type == RTM_NEWLINK);
    if (t < best)
      best = t;
  }
  close(int(fd));
  printf("netlink bench: RTM_GETLINK of lo from user space %u instructions (report)\n", best);
}

}  // namespace

int main(int, char **, char **) {
  port_ids();
  send_limit();
  rights();
  acks();
  overrun(false);
  overrun(true);
  dumps();
  proc_listing();
  links();
  aliases();
  iproute2();
  bench();
  return failures ? 1 : 0;
}
