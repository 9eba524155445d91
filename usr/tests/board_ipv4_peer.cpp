// The qvlyn-g board as a router between two host namespaces: eth0 (GE1)
// 10.61.0.1/24 and eth1 (GE0) 10.62.0.1/24 with an MTU of 1400, forwarding
// on. The host harness drives it over the console: "arp" prints the ARP
// table's lines, "ignore" sets arp_ignore 1 on eth0, "quit" ends the run.
#define ZU_PROGRAM "board_ipv4_peer"
#include "board_common.h"

#include <znl.h>

using namespace znl;

namespace {

constexpr u16 RTM_NEWADDR = 20, IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_BROADCAST = 4;
constexpr u32 IFF_UP = 1;
constexpr int O_RDONLY = 0, O_WRONLY = 1;

alignas(4) u8 rbuf[4096];

// Sends m and reads its acknowledgement: 0 or the error.
int request(long fd, msg &m) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return 1;
  long n = recv(fd, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != NLMSG_ERROR)
    return 1;
  return error_of(h);
}

int ifindex_of(long fd, const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (send(fd, m.buf, m.len) != long(m.len) || recv(fd, rbuf, sizeof(rbuf)) <= 0 || h->nlmsg_type != RTM_NEWLINK)
    return 0;
  return reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index;
}

// Brings the device up with the given MTU (0: as it is).
int set_up(long fd, int ifindex, u32 mtu) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  ifm.ifi_flags = ifm.ifi_change = IFF_UP;
  m.put(&ifm, sizeof(ifm));
  if (mtu)
    m.attr_u32(IFLA_MTU, mtu);
  return request(fd, m);
}

// addr/24 with its broadcast on the device.
int add_addr(long fd, int ifindex, u32 addr) {
  msg m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  u8 ifa[8] = {2, 24, 0, 0};
  __builtin_memcpy(ifa + 4, &ifindex, 4);
  m.put(ifa, sizeof(ifa));
  m.attr_u32(IFA_LOCAL, addr);
  m.attr_u32(IFA_ADDRESS, addr);
  m.attr_u32(IFA_BROADCAST, addr | 0xff);
  return request(fd, m);
}

long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

// Prints each line of the file with a prefix the harness looks for.
void print_lines(const char *path, const char *prefix) {
  static char text[4096];
  long fd = open(path, O_RDONLY);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  long total = 0;
  for (long n; (n = read(int(fd), text + total, sizeof(text) - 1 - size_t(total))) > 0;)
    total += n;
  close(int(fd));
  text[total] = 0;
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    char keep = *end;
    *end = 0;
    printf("board_ipv4_peer: %s %s\n", prefix, line);
    if (!keep)
      break;
    line = end + 1;
  }
}

}  // namespace

int main(int, char **, char **) {
  long fd = socket(NETLINK_ROUTE);
  CHECK(fd >= 0);
  int eth0 = ifindex_of(fd, "eth0"), eth1 = ifindex_of(fd, "eth1");
  CHECK(eth0 > 0 && eth1 > 0);
  CHECK(set_up(fd, eth0, 0) == 0);
  CHECK(set_up(fd, eth1, 1400) == 0);
  CHECK(add_addr(fd, eth0, 0x0a3d0001) == 0);
  CHECK(add_addr(fd, eth1, 0x0a3e0001) == 0);
  CHECK(write_file("/proc/sys/net/ipv4/ip_forward", "1") == 1);
  close(int(fd));
  printf("board_ipv4_peer: ready\n");
  char cmd[32];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strcmp(cmd, "arp")) {
      print_lines("/proc/net/arp", "arp");
      printf("board_ipv4_peer: arp end\n");
    } else if (!strcmp(cmd, "ignore")) {
      CHECK(write_file("/proc/sys/net/ipv4/conf/eth0/arp_ignore", "1") == 1);
      printf("board_ipv4_peer: ignore set\n");
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  if (!failures)
    printf("board_ipv4_peer: ok\n");
  return failures ? 1 : 0;
}
