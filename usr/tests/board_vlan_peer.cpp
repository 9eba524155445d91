// The qvlyn-g board's side of the VLAN tap test: eth0 up, eth0.10 made with
// the VLAN ioctl, its egress packet priority 0 mapped to tag priority 5, up
// with 10.71.0.1/24. The host harness drives it over the console: "stats"
// prints /proc/eth0.10, "quit" ends the run.
#define ZU_PROGRAM "board_vlan_peer"
#include "board_common.h"

#include <znl.h>

using namespace znl;

namespace {

constexpr long SIOCSIFVLAN = 0x8983;
constexpr int AF_INET = 2, SOCK_DGRAM = 2, ADD_VLAN_CMD = 0, SET_VLAN_EGRESS_PRIORITY_CMD = 3;
constexpr u16 RTM_NEWADDR = 20, IFA_ADDRESS = 1, IFA_LOCAL = 2;
constexpr u32 IFF_UP = 1;

struct vlan_ioctl_args {
  int cmd;
  char device1[24];
  union {
    char device2[24];
    int VID;
    u32 skb_priority;
  } u;
  short vlan_qos;
};
static_assert(sizeof(vlan_ioctl_args) == 56, "the kernel's record");

long nl;
alignas(4) u8 rbuf[4096];

long vlan_ioctl(long sock, int cmd, const char *dev, int value, short qos) {
  vlan_ioctl_args a = {};
  a.cmd = cmd;
  for (size_t i = 0; dev[i] && i < 23; i++)
    a.device1[i] = dev[i];
  a.u.VID = value;
  a.vlan_qos = qos;
  return zu_syscall(NR_ioctl, sock, SIOCSIFVLAN, long(&a));
}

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

void print_file(const char *path) {
  static char text[1024];
  long fd = open(path, O_RDONLY);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  long total = 0;
  for (long n; (n = read(int(fd), text + total, sizeof(text) - 1 - size_t(total))) > 0;)
    total += n;
  close(int(fd));
  text[total] = 0;
  printf("%s", text);
}

}  // namespace

int main(int, char **, char **) {
  long sock = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  nl = socket(NETLINK_ROUTE);
  CHECK(sock >= 0 && nl >= 0);
  int eth0 = ifindex_of("eth0");
  CHECK(eth0 > 0);
  CHECK(set_up(eth0) == 0);
  CHECK(vlan_ioctl(sock, ADD_VLAN_CMD, "eth0", 10, 0) == 0);
  CHECK(vlan_ioctl(sock, SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.10", 0, 5) == 0);
  int vlan = ifindex_of("eth0.10");
  CHECK(vlan > 0);
  CHECK(set_up(vlan) == 0);
  CHECK(add_addr(vlan, 0x0a470001) == 0);
  printf("board_vlan_peer: ready\n");
  char cmd[32];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strcmp(cmd, "stats")) {
      print_file("/proc/eth0.10");
      printf("board_vlan_peer: stats end\n");
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  if (!failures)
    printf("board_vlan_peer: ok\n");
  return failures ? 1 : 0;
}
