// Socket addresses from text: an IPv4 or IPv6 address with an optional port
// and, for link-local IPv6, the scope as a device name or number.
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Turns a textual address and port into a socket address. inet_pton_with_scope parses the port,
// then hands the address to the IPv4 or IPv6 parser, trying both in that order for AF_UNSPEC. Each
// parser fills a local structure and copies it out only on success, so a failed call leaves the
// caller's storage as it was.
int inet4_pton(const char *src, u16 port, sockaddr_storage *addr) {
  int srclen = static_cast<int>(strlen(src));
  u8 a[4];
  if (srclen > INET_ADDRSTRLEN || !in4_pton(src, srclen, a, '\n', nullptr))
    return -EINVAL;
  sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  memcpy(&sin.sin_addr, a, 4);
  memcpy(addr, &sin, sizeof(sin));
  return 0;
}

int inet6_pton(net *n, const char *src, u16 port, sockaddr_storage *addr) {
  int srclen = static_cast<int>(strlen(src));
  sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof(sin6));
  const char *scope_delim;
  if (srclen > INET6_ADDRSTRLEN || !in6_pton(src, srclen, sin6.sin6_addr, '%', &scope_delim))
    return -EINVAL;
  // This is fe80::/10, where ten bits are fixed: a second byte of 0xbf still matches, as 0xbf &
  // 0xc0 is 0x80, while 0xc0 does not.
  bool link_local = sin6.sin6_addr[0] == 0xfe && (sin6.sin6_addr[1] & 0xc0) == 0x80;
  if (link_local && scope_delim != src + srclen && *scope_delim == '%') {
    char scope_id[16];
    // In fe80::1%eth0 the delimiter stands at index 7 of 12 characters, which leaves 12 - 7 - 1 =
    // 4 for the scope. A longer scope is cut to 15.
    size_t scope_len = static_cast<size_t>(src + srclen - scope_delim - 1);
    if (scope_len > sizeof(scope_id) - 1)
      scope_len = sizeof(scope_id) - 1;
    memcpy(scope_id, scope_delim + 1, scope_len);
    scope_id[scope_len] = '\0';
    net_device *dev = dev_get_by_name(n, scope_id);
    // A device name wins over a number, and its reference is needed only while ifindex is read.
    if (dev) {
      sin6.sin6_scope_id = static_cast<u32>(dev->ifindex);
      dev_put(dev);
    } else if (kstrtouint(scope_id, 0, &sin6.sin6_scope_id)) {
      return -EINVAL;
    }
  }
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  // Stored whole only once everything parsed.
  memcpy(addr, &sin6, sizeof(sin6));
  return 0;
}

}  // namespace

int inet_pton_with_scope(net *n, int af, const char *src, const char *port, sockaddr_storage *addr) {
  // Stays 0 when no port is given.
  u16 port_num = 0;
  if (port && kstrtou16(port, 0, &port_num))
    return -EINVAL;
  switch (af) {
  case AF_INET:
    return inet4_pton(src, port_num, addr);
  case AF_INET6:
    return inet6_pton(n, src, port_num, addr);
  case AF_UNSPEC:
    if (inet4_pton(src, port_num, addr) == 0)
      return 0;
    return inet6_pton(n, src, port_num, addr);
  default:
    pr_err("unexpected address family %d\n", af);
    return -EINVAL;
  }
}

}  // namespace zavik
