// IPv6 addresses from user mode on the qvlyn board's eth1: address
// messages (add, repeat, replace, the refusals with their errors, get,
// delete, a dump with scopes and flags), lifetimes running out as
// notifications tell, a tentative address going without a deletion
// message, the lines of /proc/net/if_inet6, the three address ioctls, the
// address-label table over netlink, the IPv6 link attributes and the
// device-configuration messages. It runs on the qvlyn board with eth1 on
// the user-mode network (tests/boot/CMakeLists.txt).
#define ZU_PROGRAM "board_ipv6_addr"
#include <znl.h>
#include "board_common.h"

using namespace znl;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1;
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73,
              RTM_GETADDRLABEL = 74, RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;
constexpr u16 NLM_F_REPLACE = 0x100;
constexpr u16 IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_CACHEINFO = 6, IFA_FLAGS = 8;
constexpr u16 IFAL_ADDRESS = 1, IFAL_LABEL = 2;
constexpr u16 NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2;
constexpr u16 IFLA_PROTINFO = 12, IFLA_AF_SPEC = 26, IFLA_INET6_CONF = 2, IFLA_INET6_TOKEN = 7,
              IFLA_INET6_ADDR_GEN_MODE = 8, NLA_F_NESTED = 0x8000;
constexpr u32 IFA_F_NODAD = 0x02, IFA_F_OPTIMISTIC = 0x04, IFA_F_DEPRECATED = 0x20, IFA_F_TENTATIVE = 0x40,
              IFA_F_PERMANENT = 0x80, IFA_F_MANAGETEMPADDR = 0x100;
constexpr u32 GRP_IPV6_IFADDR = 1u << 8;
constexpr unsigned long SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCDIFADDR = 0x8936,
                        SIOCSIFDSTADDR = 0x8918, SIOCGIFINDEX = 0x8933;
constexpr u32 INFINITE = 0xFFFFFFFF;

struct ifaddrmsg {
  u8 family, prefixlen, flags, scope;
  u32 index;
};
struct cacheinfo {
  u32 prefered, valid, cstamp, tstamp;
};
struct ifaddrlblmsg {
  u8 family, reserved, prefixlen, flags;
  u32 index, seq;
};
struct in6_addr {
  u8 b[16];
};
struct in6_ifreq {
  in6_addr addr;
  u32 prefixlen;
  int ifindex;
};

alignas(4) u8 rbuf[32768];
long nl;  // requests
long ev;  // notifications

in6_addr a6(const char *text) {
  // Hexadecimal groups with one "::".
  in6_addr a = {};
  u16 head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  const char *p = text;
  while (*p) {
    if (p[0] == ':' && p[1] == ':') {
      gap = true;
      p += 2;
      continue;
    }
    if (*p == ':') {
      p++;
      continue;
    }
    u16 v = 0;
    while (*p && *p != ':') {
      char c = *p++;
      v = u16(v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
    }
    (gap ? tail[nt++] : head[nh++]) = v;
  }
  for (int i = 0; i < nh; i++) {
    a.b[2 * i] = u8(head[i] >> 8);
    a.b[2 * i + 1] = u8(head[i]);
  }
  for (int i = 0; i < nt; i++) {
    int at = 8 - nt + i;
    a.b[2 * at] = u8(tail[i] >> 8);
    a.b[2 * at + 1] = u8(tail[i]);
  }
  return a;
}

// Every message of a reply until NLMSG_DONE or an error, each passed to fn;
// the error of an NLMSG_ERROR (0 for an acknowledgement or a finished dump).
int recvs;  // reads each_reply made

template <typename F>
int each_reply(long fd, F fn) {
  while (true) {
    long n = recv(fd, rbuf, sizeof(rbuf));
    recvs++;
    if (n <= 0)
      return int(n);
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_len < 16 || long(h->nlmsg_len) > n - off)
        return -1000;
      if (h->nlmsg_type == NLMSG_ERROR)
        return error_of(h);
      if (h->nlmsg_type == NLMSG_DONE)
        return 0;
      fn(h);
      off += align4(h->nlmsg_len);
    }
  }
}

int request(msg &m) {
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (send(nl, m.buf, m.len) < 0)
    return -2000;
  return each_reply(nl, [](const nlmsghdr *) {});
}

int ifindex_of(const char *name) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  struct {
    char name[16];
    int index;
    char pad[12];
  } ifr = {};
  for (int i = 0; name[i]; i++)
    ifr.name[i] = name[i];
  long r = zu_syscall(NR_ioctl, fd, long(SIOCGIFINDEX), long(&ifr));
  close(int(fd));
  return r ? -1 : ifr.index;
}

// Brings a device up (its flags through the interface request).
long set_up(const char *name) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  struct {
    char name[16];
    short flags;
    char pad[14];
  } ifr = {};
  for (int i = 0; name[i]; i++)
    ifr.name[i] = name[i];
  long r = zu_syscall(NR_ioctl, fd, long(SIOCGIFFLAGS), long(&ifr));
  if (!r) {
    ifr.flags = short(ifr.flags | 1);
    r = zu_syscall(NR_ioctl, fd, long(SIOCSIFFLAGS), long(&ifr));
  }
  close(int(fd));
  return r;
}

int addr_req(u16 type, u16 flags, int ifindex, const char *addr, u8 plen, u32 valid = INFINITE,
             u32 prefered = INFINITE, u32 ifa_flags = IFA_F_NODAD, bool cache = true) {
  msg m(type, u16(NLM_F_REQUEST | flags));
  ifaddrmsg ifm = {u8(AF_INET6), plen, 0, 0, u32(ifindex)};
  m.put(&ifm, sizeof(ifm));
  in6_addr a = a6(addr);
  m.attr(IFA_LOCAL, &a, 16);
  if (cache && type == RTM_NEWADDR) {
    cacheinfo ci = {prefered, valid, 0, 0};
    m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
  }
  m.attr_u32(IFA_FLAGS, ifa_flags);
  return request(m);
}

// The address as the get request reports it.
struct got_addr {
  int err;
  ifaddrmsg ifm;
  u32 flags;
  cacheinfo ci;
};
got_addr get_addr(int ifindex, const char *addr) {
  msg m(22 /* RTM_GETADDR */, NLM_F_REQUEST);
  ifaddrmsg ifm = {u8(AF_INET6), 128, 0, 0, u32(ifindex)};
  m.put(&ifm, sizeof(ifm));
  in6_addr a = a6(addr);
  m.attr(IFA_ADDRESS, &a, 16);
  got_addr g = {};
  if (send(nl, m.buf, m.len) < 0) {
    g.err = -2000;
    return g;
  }
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 16 || h->nlmsg_type == NLMSG_ERROR) {
    g.err = n < 16 ? -3000 : error_of(h);
    return g;
  }
  g.ifm = *reinterpret_cast<const ifaddrmsg *>(h + 1);
  const u8 *attrs = rbuf + 24;
  long alen = long(h->nlmsg_len) - 24;
  if (const nlattr *f = find_attr(attrs, alen, IFA_FLAGS))
    g.flags = attr_u32(f);
  if (const nlattr *c = find_attr(attrs, alen, IFA_CACHEINFO))
    g.ci = *static_cast<const cacheinfo *>(attr_data(c));
  const nlattr *ad = find_attr(attrs, alen, IFA_ADDRESS);
  if (!ad || !same(attr_data(ad), &a, 16))
    g.err = -4000;
  return g;
}

// Waits up to limit_ms for an address notification of type about addr
// whose flags include want_flags; the milliseconds it took, or -1.
long wait_event(u16 type, const in6_addr &addr, u32 want_flags, long limit_ms) {
  long start = now_ms();
  while (now_ms() - start < limit_ms) {
    long n = recv(ev, rbuf, sizeof(rbuf), MSG_DONTWAIT);
    if (n <= 0) {
      idle_ms(50);
      continue;
    }
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_len < 16)
        break;
      if (h->nlmsg_type == type) {
        const nlattr *ad = find_attr(rbuf + off + 24, long(h->nlmsg_len) - 24, IFA_ADDRESS);
        const nlattr *f = find_attr(rbuf + off + 24, long(h->nlmsg_len) - 24, IFA_FLAGS);
        if (ad && f && same(attr_data(ad), &addr, 16) && (attr_u32(f) & want_flags) == want_flags)
          return now_ms() - start;
      }
      off += align4(h->nlmsg_len);
    }
  }
  return -1;
}

// Whether a notification of type about addr is waiting now.
bool pending_event(u16 type, const in6_addr &addr) { return wait_event(type, addr, 0, 300) >= 0; }

long read_file(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, n;
  while ((n = read(int(fd), buf + total, size - 1 - size_t(total))) > 0)
    total += n;
  close(int(fd));
  buf[total] = 0;
  return total;
}

bool contains(const char *text, const char *line) {
  size_t n = strlen(line);
  for (const char *p = text; *p; p++)
    if (!strncmp(p, line, n))
      return true;
  return false;
}

long set(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}

int label_req(u16 type, u16 flags, const char *prefix, u8 plen, u32 label, bool with_label = true) {
  msg m(type, u16(NLM_F_REQUEST | flags));
  ifaddrlblmsg l = {u8(AF_INET6), 0, plen, 0, 0, 0};
  m.put(&l, sizeof(l));
  in6_addr a = a6(prefix);
  m.attr(IFAL_ADDRESS, &a, 16);
  if (with_label)
    m.attr_u32(IFAL_LABEL, label);
  return request(m);
}

// The label a get request reports for addr, or the negative error.
long label_of(const char *addr) {
  msg m(RTM_GETADDRLABEL, NLM_F_REQUEST);
  ifaddrlblmsg l = {u8(AF_INET6), 0, 128, 0, 0, 0};
  m.put(&l, sizeof(l));
  in6_addr a = a6(addr);
  m.attr(IFAL_ADDRESS, &a, 16);
  if (send(nl, m.buf, m.len) < 0)
    return -2000;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 16)
    return -3000;
  if (h->nlmsg_type == NLMSG_ERROR)
    return error_of(h);
  const nlattr *lab = find_attr(rbuf + 28, long(h->nlmsg_len) - 28, IFAL_LABEL);
  return lab ? long(attr_u32(lab)) : -4000;
}

// The addresses of a device in the order a dump gives them; the count.
int dump_order(int ifindex, in6_addr *out, int max, int *parts = nullptr) {
  msg m(22, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg ifm = {u8(AF_INET6), 0, 0, 0, 0};
  m.put(&ifm, sizeof(ifm));
  if (send(nl, m.buf, m.len) < 0)
    return -1;
  int n = 0, last = -1, with_addrs = 0;
  int err = each_reply(nl, [&](const nlmsghdr *h) {
    // Reads that carried addresses.
    if (recvs != last) {
      last = recvs;
      with_addrs++;
    }
    auto *im = reinterpret_cast<const ifaddrmsg *>(h + 1);
    const nlattr *ad = find_attr(reinterpret_cast<const u8 *>(h) + 24, long(h->nlmsg_len) - 24, IFA_ADDRESS);
    if (h->nlmsg_type == RTM_NEWADDR && int(im->index) == ifindex && ad && n < max)
      out[n++] = *static_cast<const in6_addr *>(attr_data(ad));
  });
  if (parts)
    *parts = with_addrs;
  return err ? -1 : n;
}

void test_list_order(int eth1) {
  // Up: the link-local address comes (at once, or with the carrier).
  CHECK(set_up("eth1") == 0);
  in6_addr got[8];
  int n = 0;
  for (int i = 0; i < 50; i++) {
    n = dump_order(eth1, got, 8);
    if (n >= 1 && got[n - 1].b[0] == 0xfe)
      break;
    idle_ms(100);
  }
  // A second global address goes before the first; link-local ones after
  // every global one.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::3", 64) == 0);
  n = dump_order(eth1, got, 8);
  in6_addr one = a6("2001:db8::1"), three = a6("2001:db8::3");
  CHECK(n == 3 && same(&got[0], &three, 16) && same(&got[1], &one, 16) && got[2].b[0] == 0xfe && got[2].b[1] == 0x80);
  // The link-local address: link scope, permanent.
  if (n == 3) {
    char text[40];
    for (int i = 0; i < 16; i++)
      snprintf(text + 2 * i, 3, "%02x", got[2].b[i]);
    char buf[4096], line[80];
    CHECK(read_file("/proc/net/if_inet6", buf, sizeof(buf)) > 0);
    snprintf(line, sizeof(line), "%s %02x 40 20 ", text, eth1);
    CHECK(contains(buf, line));
  }
  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8::3", 64) == 0);
}

void test_netlink_addresses(int eth1) {
  // Refusals.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "::1", 128) == -EADDRNOTAVAIL);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "ff02::1", 128) == -EADDRNOTAVAIL);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 64, 0, 0) == -EINVAL);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 64, 100, 200) == -EINVAL);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 48, INFINITE, INFINITE,
                 IFA_F_NODAD | IFA_F_MANAGETEMPADDR) == -EINVAL);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, 999, "2001:db8::1", 64) == -ENODEV);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 129) == -EINVAL);
  {
    // Neither address attribute.
    msg m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE);
    ifaddrmsg ifm = {u8(AF_INET6), 64, 0, 0, u32(eth1)};
    m.put(&ifm, sizeof(ifm));
    CHECK(request(m) == -EINVAL);
  }

  // Added with the optimistic flag asked for: not kept.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 64, 3600, 1800,
                 IFA_F_NODAD | IFA_F_OPTIMISTIC) == 0);
  got_addr g = get_addr(eth1, "2001:db8::1");
  CHECK(g.err == 0);
  CHECK(g.ifm.prefixlen == 64 && g.ifm.scope == 0 && int(g.ifm.index) == eth1);
  CHECK(g.flags == IFA_F_NODAD);
  CHECK(g.ci.valid <= 3600 && g.ci.valid >= 3590 && g.ci.prefered <= 1800 && g.ci.prefered >= 1790);
  // Again: exists, even with the exclusive flag; replacing changes the
  // lifetimes.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::1", 64, 3600, 1800) == -EEXIST);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_REPLACE, eth1, "2001:db8::1", 64, 3600, 1800) ==
        -EEXIST);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_REPLACE, eth1, "2001:db8::1", 64, 7200, 7000) == 0);
  g = get_addr(eth1, "2001:db8::1");
  CHECK(g.err == 0 && g.ci.valid > 7000 && g.ci.prefered > 6900);
  CHECK(addr_req(RTM_NEWADDR, NLM_F_REPLACE, eth1, "2001:db8::1", 64, 0, 0) == -EINVAL);
  // Infinite lifetimes make it permanent.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_REPLACE, eth1, "2001:db8::1", 64) == 0);
  g = get_addr(eth1, "2001:db8::1");
  CHECK(g.err == 0 && g.flags == (IFA_F_NODAD | IFA_F_PERMANENT) && g.ci.valid == INFINITE);

  // Preferred 0 with a valid lifetime: deprecated from the start.
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8::2", 64, 3600, 0) == 0);
  g = get_addr(eth1, "2001:db8::2");
  CHECK(g.err == 0 && (g.flags & IFA_F_DEPRECATED) && g.ci.prefered == 0);

  // The same address on a second device is another address.
  int lo = ifindex_of("lo");
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, lo, "2001:db8::2", 64) == 0);
  CHECK(addr_req(RTM_DELADDR, 0, lo, "2001:db8::2", 64) == 0);

  // Get and delete of what is not there; a delete needs the prefix length.
  CHECK(get_addr(eth1, "2001:db8::77").err == -EADDRNOTAVAIL);
  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8::77", 64) == -EADDRNOTAVAIL);
  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8::2", 48) == -EADDRNOTAVAIL);
  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8::2", 64) == 0);
  CHECK(get_addr(eth1, "2001:db8::2").err == -EADDRNOTAVAIL);
  CHECK(pending_event(RTM_DELADDR, a6("2001:db8::2")));

  // The dump: lo's ::1 with host scope, eth1's address, each permanent.
  bool saw_lo = false, saw_global = false;
  {
    msg m(22, NLM_F_REQUEST | NLM_F_DUMP);
    ifaddrmsg ifm = {u8(AF_INET6), 0, 0, 0, 0};
    m.put(&ifm, sizeof(ifm));
    CHECK(send(nl, m.buf, m.len) > 0);
    in6_addr one = a6("::1"), global = a6("2001:db8::1");
    int err = each_reply(nl, [&](const nlmsghdr *h) {
      if (h->nlmsg_type != RTM_NEWADDR || !(h->nlmsg_flags & NLM_F_MULTI))
        return;
      auto *ifm2 = reinterpret_cast<const ifaddrmsg *>(h + 1);
      const u8 *attrs = reinterpret_cast<const u8 *>(h) + 24;
      const nlattr *ad = find_attr(attrs, long(h->nlmsg_len) - 24, IFA_ADDRESS);
      const nlattr *f = find_attr(attrs, long(h->nlmsg_len) - 24, IFA_FLAGS);
      if (!ad || !f || ifm2->family != AF_INET6)
        return;
      if (same(attr_data(ad), &one, 16))
        saw_lo = ifm2->scope == 254 && ifm2->prefixlen == 128 && (attr_u32(f) & IFA_F_PERMANENT);
      if (same(attr_data(ad), &global, 16))
        saw_global = ifm2->scope == 0 && int(ifm2->index) == eth1 && (attr_u32(f) & IFA_F_PERMANENT);
    });
    CHECK(err == 0);
  }
  CHECK(saw_lo);
  CHECK(saw_global);
}

void test_lifetimes(int eth1) {
  // Valid 3 s, preferred 1 s: deprecated about 1 s after creation, gone
  // about 3 s after it (the check runs at whole seconds, at least 1 s
  // apart).
  in6_addr a = a6("2001:db8:5::1");
  long start = now_ms();
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8:5::1", 64, 3, 1) == 0);
  long deprecated = wait_event(RTM_NEWADDR, a, IFA_F_DEPRECATED, 6000);
  CHECK(deprecated >= 0);
  long gone = wait_event(RTM_DELADDR, a, 0, 6000);
  CHECK(gone >= 0);
  long total = now_ms() - start;
  CHECK(total >= 2900 && total < 6000);
  if (deprecated < 0 || gone < 0 || total < 2900 || total >= 6000)
    printf("board_ipv6_addr: deprecated after %ld ms, gone %ld ms later, %ld ms in all\n", deprecated, gone,
           total);
  CHECK(get_addr(eth1, "2001:db8:5::1").err == -EADDRNOTAVAIL);
}

void test_long_dump(int eth1) {
  // More addresses than one dump buffer holds: each comes once, the dump
  // resuming inside the device's list.
  constexpr int N = 80;
  char text[32];
  int added = 0;
  for (int i = 1; i <= N; i++) {
    snprintf(text, sizeof(text), "2001:db8:8::%x", i);
    added += addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, text, 64) == 0;
  }
  CHECK(added == N);
  // A new socket has read nothing yet, so its dump's first part is a
  // small one.
  long big = nl;
  nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0 && bind(nl, 0, 0) == 0);
  in6_addr got[N + 8];
  int parts = 0;
  int n = dump_order(eth1, got, N + 8, &parts);
  close(int(nl));
  nl = big;
  CHECK(parts >= 2);
  int seen[N + 1] = {};
  for (int k = 0; k < n; k++)
    if (got[k].b[0] == 0x20 && got[k].b[4] == 0 && got[k].b[5] == 8 && got[k].b[15] >= 1 && got[k].b[15] <= N)
      seen[got[k].b[15]]++;
  bool once = true;
  for (int i = 1; i <= N; i++)
    once = once && seen[i] == 1;
  CHECK(once);
  // Newest first.
  CHECK(n > 0 && got[0].b[15] == N);
  for (int i = 1; i <= N; i++) {
    snprintf(text, sizeof(text), "2001:db8:8::%x", i);
    CHECK(addr_req(RTM_DELADDR, 0, eth1, text, 64) == 0);
  }
}

void test_tentative_delete(int eth1) {
  // Still probing when deleted: its addition was never announced, and
  // neither is its going.
  in6_addr a = a6("2001:db8:6::1");
  CHECK(addr_req(RTM_NEWADDR, NLM_F_CREATE, eth1, "2001:db8:6::1", 64, INFINITE, INFINITE, 0) == 0);
  got_addr g = get_addr(eth1, "2001:db8:6::1");
  CHECK(g.err == 0 && (g.flags & IFA_F_TENTATIVE));
  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8:6::1", 64) == 0);
  CHECK(!pending_event(RTM_DELADDR, a));
}

void test_if_inet6(int eth1) {
  char buf[4096], line[80];
  CHECK(read_file("/proc/net/if_inet6", buf, sizeof(buf)) > 0);
  // ::1 on lo: host scope, permanent, never probed.
  snprintf(line, sizeof(line), "00000000000000000000000000000001 %02x 80 10 82       lo\n", ifindex_of("lo"));
  CHECK(contains(buf, line));
  // 2001:db8::1/64 on eth1, permanent and not probed (no-DAD 02).
  snprintf(line, sizeof(line), "20010db8000000000000000000000001 %02x 40 00 82     eth1\n", eth1);
  CHECK(contains(buf, line));
  if (!contains(buf, line))
    printf("board_ipv6_addr: /proc/net/if_inet6 reads:\n%s", buf);
}

void test_ioctls(int eth1) {
  long fd = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  CHECK(fd >= 0);
  in6_ifreq r = {a6("2001:db8:7::1"), 64, eth1};
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFADDR), long(&r)) == 0);
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFADDR), long(&r)) == -EEXIST);
  got_addr g = get_addr(eth1, "2001:db8:7::1");
  CHECK(g.err == 0 && g.ifm.prefixlen == 64 && (g.flags & IFA_F_PERMANENT) && (g.flags & IFA_F_TENTATIVE));
  char buf[4096], line[80];
  CHECK(read_file("/proc/net/if_inet6", buf, sizeof(buf)) > 0);
  snprintf(line, sizeof(line), "20010db8000700000000000000000001 %02x 40 00 c0     eth1\n", eth1);
  CHECK(contains(buf, line));
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCDIFADDR), long(&r)) == 0);
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCDIFADDR), long(&r)) == -EADDRNOTAVAIL);
  r.prefixlen = 129;
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCDIFADDR), long(&r)) == -EINVAL);
  r.ifindex = 999;
  r.prefixlen = 64;
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFADDR), long(&r)) == -ENODEV);
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFDSTADDR), long(&r)) == -ENODEV);
  CHECK(zu_syscall(NR_ioctl, fd, long(SIOCSIFADDR), 16) == -EFAULT);
  close(int(fd));
}

void test_labels() {
  CHECK(label_req(RTM_NEWADDRLABEL, 0, "::ffff:0:0", 104, 20) == -EINVAL);
  CHECK(label_req(RTM_NEWADDRLABEL, 0, "2001:db8:1::", 48, 0xFFFFFFFF) == -EINVAL);
  CHECK(label_req(RTM_NEWADDRLABEL, 0, "2001:db8:1::", 48, 20, false) == -EINVAL);
  CHECK(label_req(RTM_NEWADDRLABEL, 0, "2001:db8:1::", 129, 20) == -EINVAL);
  CHECK(label_req(RTM_DELADDRLABEL, 0, "2001:db8:1::", 48, 20) == -ESRCH);
  CHECK(label_of("2001:db8:1::5") == 1);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_CREATE, "2001:db8:1::", 48, 20) == 0);
  CHECK(label_of("2001:db8:1::5") == 20);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_CREATE, "2001:db8:1::", 48, 21) == -EEXIST);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_REPLACE, "2001:db8:1::", 48, 21) == 0);
  CHECK(label_of("2001:db8:1::5") == 21);
  CHECK(label_req(RTM_DELADDRLABEL, 0, "2001:db8:1::", 48, 21) == 0);
  CHECK(label_of("2001:db8:1::5") == 1);
  // The get matches with the unmasked type: ::1 finds ::/96, a mapped
  // address its own entry.
  CHECK(label_of("::1") == 3);
  CHECK(label_of("::ffff:a00:1") == 4);
  CHECK(label_of("2001::1") == 6);
  CHECK(label_of("fd00::1") == 5);
  // The dump: the ten defaults, longest prefix first.
  msg m(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrlblmsg l = {u8(AF_INET6), 0, 0, 0, 0, 0};
  m.put(&l, sizeof(l));
  CHECK(send(nl, m.buf, m.len) > 0);
  int count = 0, first_len = -1, last_len = -1;
  CHECK(each_reply(nl, [&](const nlmsghdr *h) {
          if (h->nlmsg_type != RTM_NEWADDRLABEL)
            return;
          auto *lm = reinterpret_cast<const ifaddrlblmsg *>(h + 1);
          if (count++ == 0)
            first_len = lm->prefixlen;
          last_len = lm->prefixlen;
        }) == 0);
  CHECK(count == 10 && first_len == 128 && last_len == 0);
  // Both /96 defaults are wildcards of one length, so a new /96 entry's
  // place lies before the first of them: a repeat of either is still found.
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_CREATE, "::", 96, 30) == -EEXIST);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_CREATE, "::ffff:0:0", 96, 30) == -EEXIST);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_REPLACE, "::", 96, 30) == 0);
  CHECK(label_of("::1") == 30);
  CHECK(label_req(RTM_DELADDRLABEL, 0, "::", 96, 30) == 0);
  CHECK(label_req(RTM_DELADDRLABEL, 0, "::", 96, 3) == -ESRCH);  // the replaced entry is gone
  CHECK(label_of("::1") == 1);
  CHECK(label_req(RTM_NEWADDRLABEL, NLM_F_CREATE, "::", 96, 3) == 0);
  CHECK(label_of("::1") == 3);
}

// Sets one IPv6 link attribute of a device (IFLA_AF_SPEC { AF_INET6 {
// type } }).
int set_af6(int ifindex, u16 type, const void *data, u16 len) {
  msg s(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg si = {0, 0, 0, ifindex, 0, 0};
  s.put(&si, sizeof(si));
  alignas(4) u8 nest[4 + 4 + 16] = {};
  u16 inner = u16(4 + len), outer = u16(4 + align4(inner));
  *reinterpret_cast<u16 *>(nest) = outer;
  *reinterpret_cast<u16 *>(nest + 2) = u16(AF_INET6 | NLA_F_NESTED);
  *reinterpret_cast<u16 *>(nest + 4) = inner;
  *reinterpret_cast<u16 *>(nest + 6) = type;
  for (u16 i = 0; i < len; i++)
    nest[8 + i] = static_cast<const u8 *>(data)[i];
  s.attr(IFLA_AF_SPEC | NLA_F_NESTED, nest, outer);
  return request(s);
}

// One IPv6 link attribute of a device from the family's link dump.
bool link_af6(int ifindex, u16 type, void *out, u16 len) {
  msg m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  ifinfomsg ifi = {u8(AF_INET6), 0, 0, 0, 0, 0};
  m.put(&ifi, sizeof(ifi));
  if (send(nl, m.buf, m.len) < 0)
    return false;
  bool found = false;
  int err = each_reply(nl, [&](const nlmsghdr *h) {
    auto *im = reinterpret_cast<const ifinfomsg *>(h + 1);
    if (h->nlmsg_type != RTM_NEWLINK || im->ifi_index != ifindex)
      return;
    const nlattr *pi = link_attr(h, IFLA_PROTINFO);
    const nlattr *a = pi ? find_attr(attr_data(pi), long(pi->nla_len) - 4, type) : nullptr;
    if (a && a->nla_len == 4 + len) {
      for (u16 i = 0; i < len; i++)
        static_cast<u8 *>(out)[i] = static_cast<const u8 *>(attr_data(a))[i];
      found = true;
    }
  });
  return !err && found;
}

void test_link_and_netconf(int eth1) {
  // The IPv6 link dump: eth1's configuration array carries its MTU in
  // slot 2 and "hop_limit" in slot 1.
  msg m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  ifinfomsg ifi = {u8(AF_INET6), 0, 0, 0, 0, 0};
  m.put(&ifi, sizeof(ifi));
  CHECK(send(nl, m.buf, m.len) > 0);
  bool saw = false;
  CHECK(each_reply(nl, [&](const nlmsghdr *h) {
          auto *im = reinterpret_cast<const ifinfomsg *>(h + 1);
          if (h->nlmsg_type != RTM_NEWLINK || im->ifi_family != AF_INET6 || im->ifi_index != eth1)
            return;
          const nlattr *pi = link_attr(h, IFLA_PROTINFO);
          if (!pi)
            return;
          const nlattr *conf = find_attr(attr_data(pi), long(pi->nla_len) - 4, IFLA_INET6_CONF);
          if (!conf || conf->nla_len != 204)
            return;
          auto *slots = static_cast<const int *>(attr_data(conf));
          saw = slots[2] == 1500 && slots[1] == 64 && slots[36] == 0;
        }) == 0);
  CHECK(saw);

  // A token on a device that takes no advertisements is refused; taken on
  // one that does, and seen in the link dump. Generation modes: 0 to 3,
  // and stable privacy only with a secret.
  CHECK(set("/proc/sys/net/ipv6/conf/eth1/accept_ra", "0") == 0);
  in6_addr token = a6("::1:2:3:4");
  CHECK(set_af6(eth1, IFLA_INET6_TOKEN, &token, 16) == -EINVAL);
  CHECK(set("/proc/sys/net/ipv6/conf/eth1/accept_ra", "1") == 0);
  CHECK(set_af6(eth1, IFLA_INET6_TOKEN, &token, 16) == 0);
  in6_addr got = {};
  CHECK(link_af6(eth1, IFLA_INET6_TOKEN, &got, 16) && same(&got, &token, 16));
  u8 mode = 4;
  CHECK(set_af6(eth1, IFLA_INET6_ADDR_GEN_MODE, &mode, 1) == -EINVAL);
  mode = 2;
  CHECK(set_af6(eth1, IFLA_INET6_ADDR_GEN_MODE, &mode, 1) == -EINVAL);
  mode = 1;
  CHECK(set_af6(eth1, IFLA_INET6_ADDR_GEN_MODE, &mode, 1) == 0);
  u8 got_mode = 9;
  CHECK(link_af6(eth1, IFLA_INET6_ADDR_GEN_MODE, &got_mode, 1) && got_mode == 1);
  mode = 0;
  CHECK(set_af6(eth1, IFLA_INET6_ADDR_GEN_MODE, &mode, 1) == 0);
  in6_addr zero = {};
  CHECK(set_af6(eth1, IFLA_INET6_TOKEN, &zero, 16) == 0);
  // A short token is the attribute check's to refuse.
  CHECK(set_af6(eth1, IFLA_INET6_TOKEN, &zero, 8) == -ERANGE);

  // Device configuration: "all", a device, and the refusals.
  auto netconf = [&](bool with_index, int index, int *forwarding) {
    msg c(RTM_GETNETCONF, NLM_F_REQUEST);
    u8 fam[4] = {u8(AF_INET6), 0, 0, 0};
    c.put(fam, 4);
    if (with_index)
      c.attr_u32(NETCONFA_IFINDEX, u32(index));
    if (send(nl, c.buf, c.len) < 0)
      return -2000;
    long n = recv(nl, rbuf, sizeof(rbuf));
    auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
    if (n < 16)
      return -3000;
    if (h->nlmsg_type == NLMSG_ERROR)
      return error_of(h);
    if (h->nlmsg_type != RTM_NEWNETCONF)
      return -4000;
    const nlattr *f = find_attr(rbuf + 20, long(h->nlmsg_len) - 20, NETCONFA_FORWARDING);
    const nlattr *i = find_attr(rbuf + 20, long(h->nlmsg_len) - 20, NETCONFA_IFINDEX);
    if (!f || !i || int(attr_u32(i)) != index)
      return -5000;
    *forwarding = int(attr_u32(f));
    return 0;
  };
  int fwd = -1;
  CHECK(netconf(true, -1, &fwd) == 0 && fwd == 0);
  CHECK(set("/proc/sys/net/ipv6/conf/eth1/forwarding", "1") == 0);
  CHECK(netconf(true, eth1, &fwd) == 0 && fwd == 1);
  CHECK(set("/proc/sys/net/ipv6/conf/eth1/forwarding", "0") == 0);
  CHECK(netconf(true, -2, &fwd) == 0 && fwd == 0);
  CHECK(netconf(false, 0, &fwd) == -EINVAL);
  CHECK(netconf(true, 999, &fwd) == -EINVAL);
}

}  // namespace

// The group dump: each group of an up device as a message of type 58 with
// prefix length 128, the permanent flag, universe scope for a link group
// and the group in IFA_MULTICAST.
void test_multicast_dump(int eth1) {
  CHECK(set_up("eth1") == 0);
  msg m(58 /* RTM_GETMULTICAST */, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg ifm = {u8(AF_INET6), 0, 0, 0, 0};
  m.put(&ifm, sizeof(ifm));
  CHECK(send(nl, m.buf, m.len) >= 0);
  in6_addr all_nodes = a6("ff02::1");
  int seen = 0, others = 0;
  int err = each_reply(nl, [&](const nlmsghdr *h) {
    auto *im = reinterpret_cast<const ifaddrmsg *>(h + 1);
    const nlattr *ga = find_attr(reinterpret_cast<const u8 *>(h) + 24, long(h->nlmsg_len) - 24, 7);
    if (h->nlmsg_type != 58 || !ga) {
      others++;
      return;
    }
    if (int(im->index) == eth1 && same(attr_data(ga), &all_nodes, 16)) {
      seen++;
      CHECK(im->prefixlen == 128 && im->flags == IFA_F_PERMANENT && im->scope == 0);
    }
  });
  CHECK(err == 0);
  CHECK(seen == 1);
  CHECK(others == 0);
}

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  ev = socket(NETLINK_ROUTE);
  CHECK(nl >= 0 && ev >= 0);
  CHECK(bind(nl, 0, 0) == 0);
  CHECK(bind(ev, 0, GRP_IPV6_IFADDR) == 0);
  int eth1 = ifindex_of("eth1");
  CHECK(eth1 > 0);
  // lo up: ::1 is there.
  CHECK(set_up("lo") == 0);

  test_netlink_addresses(eth1);
  test_if_inet6(eth1);
  test_list_order(eth1);
  test_long_dump(eth1);
  test_tentative_delete(eth1);
  test_lifetimes(eth1);
  test_ioctls(eth1);
  test_labels();
  test_link_and_netconf(eth1);
  test_multicast_dump(eth1);

  CHECK(addr_req(RTM_DELADDR, 0, eth1, "2001:db8::1", 64) == 0);
  close(int(nl));
  close(int(ev));
  if (!failures)
    printf("board_ipv6_addr: ok\n");
  return failures ? 1 : 0;
}
