// Generic XDP from user mode: programs loaded with the bpf call and attached
// to lo through route netlink's XDP attribute, the refusals of the attach,
// the link dump's report, and a dropping program keeping UDP datagrams on
// 127.0.0.1 from their socket until a passing one replaces it.
#include <znl.h>

using namespace znl;

namespace {

int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      printf("xdp_netlink: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                      \
    }                                                                  \
  } while (0)

constexpr int AF_INET = 2, SOCK_DGRAM = 1;
constexpr u16 IFLA_XDP = 43, IFLA_XDP_FD = 1, IFLA_XDP_ATTACHED = 2, IFLA_XDP_FLAGS = 3, IFLA_XDP_PROG_ID = 4;
constexpr u16 NLA_F_NESTED = 0x8000;

struct insn {
  u8 code, regs;
  short off;
  int imm;
};
union load_attr {
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  u8 raw[48];
};

u64 ptr(const void *p) { return u64(unsigned(long(p))); }

// A program of the type that answers verdict.
long load(u32 type, int verdict) {
  const insn insns[] = {{0xb7, 0, 0, verdict}, {0x95, 0, 0, 0}};
  load_attr a = {};
  a.load.prog_type = type;
  a.load.insn_cnt = 2;
  a.load.insns = ptr(insns);
  a.load.text = ptr("GPL");
  return zu_syscall(NR_bpf, 5, long(&a), sizeof(a));
}

long nl;
alignas(4) u8 rbuf[4096];

// RTM_SETLINK on lo with an XDP nest: the descriptor, flags when given, and
// an attached report the kernel must refuse when asked.
int set_xdp(int fd, u32 flags, bool with_flags = true, bool with_attached = false) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi = {};
  ifi.ifi_index = 1;
  m.put(&ifi, sizeof(ifi));
  alignas(4) u8 nest[32];
  u32 n = 0;
  auto add = [&](u16 type, const void *v, u16 len) {
    nlattr a = {u16(4 + len), type};
    for (u32 i = 0; i < 4; i++)
      nest[n + i] = reinterpret_cast<const u8 *>(&a)[i];
    for (u32 i = 0; i < len; i++)
      nest[n + 4 + i] = static_cast<const u8 *>(v)[i];
    n += align4(4u + len);
  };
  add(IFLA_XDP_FD, &fd, 4);
  if (with_flags)
    add(IFLA_XDP_FLAGS, &flags, 4);
  if (with_attached) {
    u8 one = 1;
    add(IFLA_XDP_ATTACHED, &one, 1);
  }
  m.attr(IFLA_XDP | NLA_F_NESTED, nest, u16(n));
  if (send(nl, m.buf, m.len) != long(m.len))
    return 1;
  long got = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (got < 20 || h->nlmsg_type != NLMSG_ERROR)
    return 1;
  return error_of(h);
}

// lo's XDP report: attached mode and program id (0 when absent).
bool get_xdp(u32 *attached, u32 *id) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifi = {};
  ifi.ifi_index = 1;
  m.put(&ifi, sizeof(ifi));
  if (send(nl, m.buf, m.len) != long(m.len))
    return false;
  long got = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (got < 32 || h->nlmsg_type != RTM_NEWLINK)
    return false;
  const nlattr *x = link_attr(h, IFLA_XDP);
  if (!x)
    return false;
  const nlattr *a = find_attr(attr_data(x), x->nla_len - 4, IFLA_XDP_ATTACHED);
  const nlattr *p = find_attr(attr_data(x), x->nla_len - 4, IFLA_XDP_PROG_ID);
  if (!a)
    return false;
  *attached = *static_cast<const u8 *>(attr_data(a));
  *id = p ? attr_u32(p) : 0;
  return true;
}

struct sockaddr_in_t {
  u16 family, port;
  u32 addr;
  u8 zero[8];
};
struct ifreq_flags {
  char name[16];
  short flags;
  u8 pad[14];
};

// Whether a datagram sent from tx to rx's port arrives.
bool datagram_arrives(long tx, long rx, u16 port) {
  sockaddr_in_t to = {AF_INET, port, 0x7f000001, {}};
  char out[8] = "xdp", in[8] = {};
  if (zu_syscall(NR_sendto, tx, long(out), 4, 0, long(&to), sizeof(to)) != 4)
    return false;
  return zu_syscall(NR_recvfrom, rx, long(in), sizeof(in), long(MSG_DONTWAIT), 0, 0) == 4;
}

}  // namespace

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0);
  long drop = load(6, 1), pass = load(6, 2), filter = load(1, 0);
  CHECK(drop >= 0 && pass >= 0 && filter >= 0);

  struct refusal {
    int fd;
    u32 flags;
    bool attached;
    int err;
  };
  const refusal refusals[] = {
      {int(filter), 0, false, -EINVAL},    // not an XDP program
      {int(drop), 0x4, false, -EOPNOTSUPP},  // lo runs no program itself
      {int(drop), 0x8, false, -EOPNOTSUPP},
      {int(drop), 0x6, false, -EINVAL},    // two modes
      {int(drop), 0x10, false, -EINVAL},   // unknown flag
      {int(drop), 0, true, -EINVAL},       // a report in a request
      {99, 0, false, -EBADF},
  };
  for (const refusal &r : refusals) {
    int err = set_xdp(r.fd, r.flags, true, r.attached);
    if (err != r.err) {
      printf("xdp_netlink: FAILED: attach fd %d flags %#x: %d, not %d\n", r.fd, r.flags, err, r.err);
      failures++;
    }
  }
  u32 attached = 9, id = 9;
  CHECK(get_xdp(&attached, &id) && attached == 0 && id == 0);

  long udp = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  CHECK(udp >= 0);
  ifreq_flags lo = {"lo", 0, {}};
  CHECK(zu_syscall(NR_ioctl, udp, SIOCGIFFLAGS, long(&lo)) == 0);
  bool was_up = lo.flags & 1;
  lo.flags = short(lo.flags | 1);
  CHECK(zu_syscall(NR_ioctl, udp, SIOCSIFFLAGS, long(&lo)) == 0);
  sockaddr_in_t here = {AF_INET, 7777, 0x7f000001, {}};
  CHECK(zu_syscall(NR_bind, udp, long(&here), sizeof(here)) == 0);
  CHECK(datagram_arrives(udp, udp, 7777));

  CHECK(set_xdp(int(drop), 0x2) == 0);
  CHECK(get_xdp(&attached, &id) && attached == 2 && id != 0);
  u32 drop_id = id;
  CHECK(!datagram_arrives(udp, udp, 7777));
  // Only if none is attached: refused while one is; a plain attach replaces.
  CHECK(set_xdp(int(pass), 0x1) == -EBUSY);
  CHECK(set_xdp(int(pass), 0, false) == 0);
  CHECK(get_xdp(&attached, &id) && attached == 2 && id != 0 && id != drop_id);
  CHECK(datagram_arrives(udp, udp, 7777));
  CHECK(set_xdp(-1, 0) == 0);
  CHECK(get_xdp(&attached, &id) && attached == 0 && id == 0);
  CHECK(set_xdp(-1, 0) == 0);  // detaching nothing

  if (!was_up) {
    lo.flags = short(lo.flags & ~1);
    CHECK(zu_syscall(NR_ioctl, udp, SIOCSIFFLAGS, long(&lo)) == 0);
    struct {
      char name[16];
      sockaddr_in_t a;
    } addr = {"lo", {AF_INET, 0, 0, {}}};
    CHECK(zu_syscall(NR_ioctl, udp, SIOCSIFADDR, long(&addr)) == 0);
  }
  close(int(udp));
  close(int(drop));
  close(int(pass));
  close(int(filter));
  close(int(nl));
  return failures ? 1 : 0;
}
