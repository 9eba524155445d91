// The qvlyn-g board's side of the generic XDP tap test: eth0 up with
// 10.73.0.1/24, eth1 up. The host harness drives it over the console:
// "attach N" attaches (or replaces) a program on eth0 answering verdict N
// through route netlink's XDP attribute, "redirect" one that redirects every
// frame to eth1, "detach" removes it, "quit" ends the run.
#define ZU_PROGRAM "board_xdp_peer"
#include "board_common.h"

#include <znl.h>

using namespace znl;

namespace {

constexpr u16 RTM_NEWADDR = 20, IFA_ADDRESS = 1, IFA_LOCAL = 2, IFLA_XDP = 43, IFLA_XDP_FD = 1;
constexpr u32 IFF_UP = 1;

long nl;
alignas(4) u8 rbuf[4096];

int request(msg &m) {
  if (send(nl, m.buf, m.len) != long(m.len))
    return 1;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != NLMSG_ERROR)
    return 1;
  return error_of(h);
}

int ifindex_of(const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (send(nl, m.buf, m.len) != long(m.len) || recv(nl, rbuf, sizeof(rbuf)) <= 0 || h->nlmsg_type != RTM_NEWLINK)
    return 0;
  return reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index;
}

int set_up(int ifindex) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  ifm.ifi_flags = ifm.ifi_change = IFF_UP;
  m.put(&ifm, sizeof(ifm));
  return request(m);
}

int add_addr(int ifindex, u32 addr) {
  msg m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  u8 ifa[8] = {2, 24, 0, 0};
  __builtin_memcpy(ifa + 4, &ifindex, 4);
  m.put(ifa, sizeof(ifa));
  m.attr_u32(IFA_LOCAL, addr);
  m.attr_u32(IFA_ADDRESS, addr);
  return request(m);
}

int set_xdp(int ifindex, int fd) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  m.put(&ifm, sizeof(ifm));
  alignas(4) u8 nest[8];
  nlattr a = {8, IFLA_XDP_FD};
  __builtin_memcpy(nest, &a, 4);
  __builtin_memcpy(nest + 4, &fd, 4);
  m.attr(IFLA_XDP, nest, sizeof(nest));
  return request(m);
}

struct insn {
  u8 code, regs;
  short off;
  int imm;
};
union load_attr {
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
  } load;
  u8 raw[48];
};

// An XDP program of n instructions.
long load(const insn *insns, u32 n) {
  load_attr a = {};
  a.load.prog_type = 6;
  a.load.insn_cnt = n;
  a.load.insns = u64(unsigned(long(insns)));
  a.load.text = u64(unsigned(long("GPL")));
  return zu_syscall(NR_bpf, 5, long(&a), sizeof(a));
}

}  // namespace

// Loads the program and attaches it to the device in place of any other.
void attach(int ifindex, const insn *insns, u32 n) {
  long fd = load(insns, n);
  CHECK(fd >= 0);
  CHECK(set_xdp(ifindex, int(fd)) == 0);
  close(int(fd));  // the device holds the program
}

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0);
  int eth0 = ifindex_of("eth0"), eth1 = ifindex_of("eth1");
  CHECK(eth0 > 0 && eth1 > 0);
  CHECK(set_up(eth0) == 0);
  CHECK(set_up(eth1) == 0);
  CHECK(add_addr(eth0, 0x0a490001) == 0);
  printf("board_xdp_peer: ready\n");
  char cmd[32];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strncmp(cmd, "attach ", 7)) {
      const insn verdict[] = {{0xb7, 0, 0, cmd[7] - '0'}, {0x95, 0, 0, 0}};
      attach(eth0, verdict, 2);
      printf("board_xdp_peer: attached %c\n", cmd[7]);
    } else if (!strcmp(cmd, "redirect")) {
      // r1 = eth1's index, r2 = 0, the redirect helper's verdict
      const insn redirect[] = {{0xb7, 0x10, 0, eth1}, {0xb7, 0x20, 0, 0}, {0x85, 0, 0, 23}, {0x95, 0, 0, 0}};
      attach(eth0, redirect, 4);
      printf("board_xdp_peer: redirecting\n");
    } else if (!strcmp(cmd, "detach")) {
      CHECK(set_xdp(eth0, -1) == 0);
      printf("board_xdp_peer: detached\n");
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  if (!failures)
    printf("board_xdp_peer: ok\n");
  return failures ? 1 : 0;
}
