// What the IPv6 socket programs share.
#pragma once

#include <znl.h>
#include <zu.h>

namespace inet6_common {

using namespace zu;

// The IPv6 socket address record, as this processor lays it out (the
// message records are zu's).
struct sin6_t {
  u16 family;
  u16 port;
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};

// Adds the local route of ::1 on lo, as address configuration will add it
// (an existing one is fine): 0, or the refusal's error.
inline int loopback_route() {
  static const zu::u8 loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct rtmsg {
    zu::u8 family, dst_len, src_len, tos, table, protocol, scope, type;
    zu::u32 flags;
  } rt = {10, 128, 0, 0, 255, 2, 254, 2, 0};
  long nl = znl::socket(znl::NETLINK_ROUTE);
  znl::msg m(24, znl::NLM_F_REQUEST | znl::NLM_F_ACK | znl::NLM_F_CREATE | znl::NLM_F_EXCL);
  m.put(&rt, sizeof(rt));
  m.attr(1, loop, 16);  // destination
  m.attr_u32(4, 1);     // lo
  m.attr_u32(15, 255);  // the local table
  int err = -EIO;
  if (znl::send(nl, m.buf, m.len) > 0) {
    alignas(4) static zu::u8 reply[256];
    long n = znl::recv(nl, reply, sizeof(reply));
    auto *h = reinterpret_cast<const znl::nlmsghdr *>(reply);
    if (n >= 20 && h->nlmsg_type == znl::NLMSG_ERROR)
      err = znl::error_of(h);
  }
  zu::close(int(nl));
  return err == -EEXIST ? 0 : err;
}

// Writes the text to the file whole: whether it did.
inline bool write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  size_t n = strlen(text);
  bool ok = write(int(fd), text, n) == long(n);
  close(int(fd));
  return ok;
}

// ADDR/64 on eth0, usable at once (duplicate detection off first): false
// when a call failed.
inline bool eth0_address6(const u8 addr[16]) {
  bool ok = write_text("/proc/sys/net/ipv6/conf/eth0/accept_dad", "0\n");
  struct {
    char name[16];
    int index;
    u8 pad[20];
  } r{};
  for (int i = 0; i < 4; i++)
    r.name[i] = "eth0"[i];
  long ctl = zu_syscall(NR_socket, 10, 1, 0);  // AF_INET6, SOCK_DGRAM (1 here)
  ok = zu_syscall(NR_ioctl, ctl, long(SIOCGIFINDEX), long(&r)) == 0 && ok;
  struct {
    u8 addr[16];
    u32 prefixlen;
    int ifindex;
  } a = {{}, 64, r.index};
  for (int i = 0; i < 16; i++)
    a.addr[i] = addr[i];
  ok = ok && zu_syscall(NR_ioctl, ctl, long(SIOCSIFADDR), long(&a)) == 0;
  close(int(ctl));
  return ok;
}

// An interface request on lo (as root): 0 or the refusal.
struct lo_req {
  char name[16] = "lo";
  union {
    int mtu;
    short flags;
    sin_t addr;
  };
  u8 pad[8] = {};
};
inline long lo_ioctl(unsigned long cmd, lo_req *r) {
  long fd = zu_syscall(NR_socket, 2, 1, 0);  // AF_INET, SOCK_DGRAM
  long err = zu_syscall(NR_ioctl, fd, long(cmd), long(r));
  close(int(fd));
  return err;
}
// Sets lo up or down: 1 if it was up, 0 if not, -1 when a request was
// refused. Down again, it loses the IPv4 address its first start gave it,
// as later programs expect to find it.
inline int set_lo(bool up) {
  lo_req r;
  r.flags = 0;
  if (lo_ioctl(SIOCGIFFLAGS, &r))
    return -1;
  int was_up = r.flags & 1;
  r.flags = short(up ? (r.flags | 1) : (r.flags & ~1));
  if (lo_ioctl(SIOCSIFFLAGS, &r))
    return -1;
  if (!up) {
    r.addr = {u16(2), 0, 0, {}};  // AF_INET, no address
    if (lo_ioctl(SIOCSIFADDR, &r))
      return -1;
  }
  return was_up;
}

}  // namespace inet6_common
