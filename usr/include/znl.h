// A small netlink library of the test user space: sockets, a message
// builder, a receive buffer walker and attribute lookup, in the board's
// byte order.
#pragma once

#include <zu.h>

namespace znl {

using namespace zu;

inline constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOL_NETLINK = 270, SOL_SOCKET = 0xffff;
inline constexpr int SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002;
inline constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_GENERIC = 16;
inline constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_NO_ENOBUFS = 5, NETLINK_LIST_MEMBERSHIPS = 9,
                     NETLINK_CAP_ACK = 10, NETLINK_EXT_ACK = 11;
inline constexpr u16 NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_EXCL = 0x200,
                     NLM_F_CREATE = 0x400, NLM_F_CAPPED = 0x100, NLM_F_ACK_TLVS = 0x200, NLM_F_DUMP_FILTERED = 0x20;
inline constexpr u16 NLMSG_ERROR = 2, NLMSG_DONE = 3;
inline constexpr u16 RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_GETADDR = 22;
inline constexpr int IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_MASTER = 10, IFLA_OPERSTATE = 16, IFLA_GROUP = 27,
                     IFLA_EXT_MASK = 29;
inline constexpr u32 MSG_DONTWAIT = 0x40;

struct nlmsghdr {
  u32 nlmsg_len;
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;
};
struct nlattr {
  u16 nla_len;
  u16 nla_type;
};
struct ifinfomsg {
  u8 ifi_family, pad;
  u16 ifi_type;
  int ifi_index;
  u32 ifi_flags, ifi_change;
};
struct sockaddr_nl {
  u16 nl_family, nl_pad;
  u32 nl_pid, nl_groups;
};

inline long socket(int protocol) { return zu_syscall(NR_socket, AF_NETLINK, SOCK_RAW, protocol); }
inline long bind(long fd, u32 pid, u32 groups) {
  sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
  return zu_syscall(NR_bind, fd, long(&a), sizeof(a));
}
inline long setopt(long fd, int level, int name, int value, long len = 4) {
  return zu_syscall(NR_setsockopt, fd, level, name, long(&value), len);
}
inline long getopt(long fd, int level, int name, void *value, int *len) {
  return zu_syscall(NR_getsockopt, fd, level, name, long(value), long(len));
}
// The port id the socket is bound to.
inline u32 port_of(long fd) {
  sockaddr_nl a = {};
  int len = sizeof(a);
  zu_syscall(NR_getsockname, fd, long(&a), long(&len));
  return a.nl_pid;
}
// To the kernel (port 0) or to a port or group.
inline long send(long fd, const void *buf, size_t len, u32 pid = 0, u32 groups = 0, u32 flags = 0) {
  sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
  return zu_syscall(NR_sendto, fd, long(buf), long(len), long(flags), long(&a), sizeof(a));
}
inline long recv(long fd, void *buf, size_t len, u32 flags = 0) {
  return zu_syscall(NR_recvfrom, fd, long(buf), long(len), long(flags), 0, 0);
}

inline constexpr u32 align4(u32 n) { return (n + 3) & ~3u; }

// A request under construction.
struct msg {
  alignas(4) u8 buf[512];
  u32 len = 0;
  nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf); }
  msg(u16 type, u16 flags, u32 seq = 1) {
    for (auto &b : buf)
      b = 0;
    *hdr() = {16, type, flags, seq, 0};
    len = 16;
  }
  void *put(const void *data, u32 n) {
    u8 *at = buf + len;
    for (u32 i = 0; i < n; i++)
      at[i] = static_cast<const u8 *>(data)[i];
    len = align4(len + n);
    hdr()->nlmsg_len = len;
    return at;
  }
  void attr(u16 type, const void *data, u16 n) {
    nlattr a = {u16(4 + n), type};
    put(&a, 4);
    len -= 0;
    u8 *at = buf + len;
    for (u16 i = 0; i < n; i++)
      at[i] = static_cast<const u8 *>(data)[i];
    len = align4(len + n);
    hdr()->nlmsg_len = len;
  }
  void attr_u32(u16 type, u32 v) { attr(type, &v, 4); }
  void attr_str(u16 type, const char *s) { attr(type, s, u16(strlen(s) + 1)); }
};

// The attribute of type in the stream, or nullptr.
inline const nlattr *find_attr(const void *start, long len, u16 type) {
  auto *p = static_cast<const u8 *>(start);
  while (len >= 4) {
    auto *a = reinterpret_cast<const nlattr *>(p);
    if (a->nla_len < 4 || a->nla_len > len)
      return nullptr;
    if ((a->nla_type & 0x3fff) == type)
      return a;
    p += align4(a->nla_len);
    len -= align4(a->nla_len);
  }
  return nullptr;
}
inline const void *attr_data(const nlattr *a) { return reinterpret_cast<const u8 *>(a) + 4; }
inline u32 attr_u32(const nlattr *a) { return *static_cast<const u32 *>(attr_data(a)); }
// The link attribute of a RTM_NEWLINK message.
inline const nlattr *link_attr(const nlmsghdr *h, u16 type) {
  return find_attr(reinterpret_cast<const u8 *>(h) + 32, long(h->nlmsg_len) - 32, type);
}
// The error number of an NLMSG_ERROR message (its negative value).
inline int error_of(const nlmsghdr *h) { return *reinterpret_cast<const int *>(h + 1); }

}  // namespace znl
