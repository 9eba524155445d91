// IPv6 routes over route netlink and the route ioctls from user mode: a
// table of route requests with the error each must give (short
// destinations, reject types, gateways, devices, metrics, expiry), what a
// dump shows of the routes added, multipath routes (a duplicate next hop
// refused whole, one delete message listing every hop, a delete by
// gateway taking one hop), queries, SIOCADDRT and SIOCDELRT with the
// capability they need, the policy rules (the two defaults, a table rule
// that creates its table, a failed-policy rule, suppression of default
// routes), /proc/net/rt6_stats and net.ipv6.route.
#define ZU_PROGRAM "board_ipv6_route"
#include <znl.h>
#include "board_common.h"

using namespace znl;

namespace {

// Both arguments are widened to long, so a u32 field compares cleanly with a negative error code,
// and each is evaluated once, which matters because many of them send a request. A failure is
// counted and the run goes on.
#define CHECK_EQ(a, b)                                                                               \
  do {                                                                                               \
    long a_ = long(a), b_ = long(b);                                                                 \
    if (a_ != b_) {                                                                                  \
      printf("board_ipv6_route: FAILED: line %d: %s == %s (%ld, %ld)\n", __LINE__, #a, #b, a_, b_); \
      failures++;                                                                                    \
    }                                                                                                \
  } while (0)

constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26, RTM_NEWRULE = 32, RTM_DELRULE = 33,
              RTM_GETRULE = 34;
constexpr u16 NLM_F_CREATE_ = 0x400, NLM_F_EXCL_ = 0x200;
constexpr u16 RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_MULTIPATH = 9, RTA_CACHEINFO = 12,
              RTA_TABLE = 15, RTA_VIA = 18, RTA_ENCAP_TYPE = 21, RTA_EXPIRES = 23;
constexpr u16 FRA_SRC = 2, FRA_PRIORITY = 6, FRA_SUPPRESS_PREFIXLEN = 14, FRA_TABLE = 15;
constexpr u8 AF_INET6_ = 10, RTN_UNICAST = 1, RTN_UNREACHABLE = 7, RTN_POLICY_FAILED = 12;
constexpr u8 FR_ACT_TO_TBL = 1;
// A bind mask, not a group number: group n is bit n - 1, so the IPv6 route group, 11, is 1 << 10.
constexpr u32 GRP_IPV6_ROUTE = 1u << 10;
constexpr unsigned long SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;
constexpr u32 RTF_UP = 1;

// The fixed 12-byte header after the 16-byte netlink header. Field order and sizes are the
// kernel's ABI, and the attributes start right behind it, at byte 28 of the message.
struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
// One hop inside RTA_MULTIPATH. len covers these 8 bytes and the hop's own attributes, so it is
// also the step to the next hop.
struct rtnexthop {
  u16 len;
  u8 flags, hops;
  int ifindex;
};
// The rule messages' counterpart of rtmsg, also 12 bytes, with the action in the last byte before
// the flags.
struct fib_rule_hdr {
  u8 family, dst_len, src_len, tos, table, res1, res2, action;
  u32 flags;
};
struct in6 {
  u8 b[16];
};
struct in6_rtmsg {
  in6 dst, src, gateway;
  u32 type;
  u16 dst_len, src_len;
  u32 metric, info, flags;
  int ifindex;
};

// 2001:db8:X::Y (X and Y one group each), or fe80::Y.
in6 a6(u16 x, u16 y) {
  in6 a = {{0x20, 0x01, 0x0d, 0xb8, u8(x >> 8), u8(x)}};
  a.b[14] = u8(y >> 8);
  a.b[15] = u8(y);
  return a;
}
in6 ll6(u16 y) {
  in6 a = {{0xfe, 0x80}};
  a.b[14] = u8(y >> 8);
  a.b[15] = u8(y);
  return a;
}
// Shared by every receive here, so a message pointer taken from it holds only until the next
// request or drain. The alignment allows netlink headers to be read in place.
alignas(4) u8 rbuf[32768];
long nl;  // requests
// Kept apart from nl so that notifications never mix with the replies a request waits for.
long ev;  // the IPv6 route group

// Reads replies until the exchange ends, handing each ordinary message to fn. An error message
// ends it with its code, where an acknowledgement is code 0; the end of a dump gives 0, and a
// malformed length gives -1000, which no errno uses. It blocks, so the request must be a dump or
// ask for an acknowledgement.
template <typename F>
int each_reply(long fd, F fn) {
  while (true) {
    long n = recv(fd, rbuf, sizeof(rbuf));
    if (n <= 0)
      return int(n);
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // A length under 16 could leave off where it is and loop for ever; one past n would make fn
      // read stale bytes.
      if (h->nlmsg_len < 16 || long(h->nlmsg_len) > n - off)
        return -1000;
      if (h->nlmsg_type == NLMSG_ERROR)
        return error_of(h);
      if (h->nlmsg_type == NLMSG_DONE)
        return 0;
      fn(h);
      // Messages are padded to 4 bytes but their length is not: one of 30 bytes is followed by the
      // next at 32.
      off += align4(h->nlmsg_len);
    }
  }
}
// Sends a request and returns 0 or its negative error. The acknowledgement flag is needed because
// a successful change otherwise sends nothing back, and each_reply would wait for ever. -1001
// marks a failed send.
int ask(msg &m) {
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (send(nl, m.buf, m.len) < 0)
    return -1001;
  return each_reply(nl, [](const nlmsghdr *) {});
}
// Takes whatever notifications are queued on ev and returns their number, without waiting. It
// therefore sees only what the kernel queued before the call, so callers run it after ask has its
// acknowledgement. With an empty fn it just clears the queue before a counted step.
template <typename F>
int drain(F fn) {
  int count = 0;
  long n;
  while ((n = recv(ev, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0) {
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_len < 16)
        break;
      fn(h);
      count++;
      off += align4(h->nlmsg_len);
    }
  }
  return count;
}

// The 16 and sizeof(rtmsg) skip both headers, so a 60-byte message leaves 32 bytes of attributes
// to search. Callers take null as "not present".
const nlattr *rt_attr(const nlmsghdr *h, u16 type) {
  return find_attr(reinterpret_cast<const u8 *>(h) + 16 + sizeof(rtmsg), long(h->nlmsg_len) - 16 - long(sizeof(rtmsg)),
                   type);
}

// Returns 0 when the lookup fails, which is never a valid interface index. No acknowledgement is
// asked for, so the single receive below takes the whole answer.
int ifindex_of(const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  if (send(nl, m.buf, m.len) < 0)
    return 0;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  // 32 is the netlink header plus ifinfomsg, 16 bytes each; an error reply has another type and
  // gives 0.
  return n > 32 && h->nlmsg_type == RTM_NEWLINK ? reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index : 0;
}

// A route request: destination 2001:db8:X:: with length plen (dst_bytes of
// it carried), its type, and the attributes a case adds.
msg route_msg(u16 type, u16 flags, u16 x, u8 plen, int dst_bytes = -1, u8 rtype = RTN_UNICAST) {
  msg m(type, NLM_F_REQUEST | flags);
  // 254 is the main table. Callers wanting another one overwrite this field in the built message,
  // at buf + 16.
  rtmsg r = {AF_INET6_, plen, 0, 0, 254, 0, 0, rtype, 0};
  m.put(&r, sizeof(r));
  in6 d = a6(x, 0);
  // -1 sends the full 16 bytes. Fewer bytes leave plen as it is, which lets a case claim a /48 and
  // carry only 4 bytes of it.
  m.attr(RTA_DST, &d, u16(dst_bytes < 0 ? 16 : dst_bytes));
  return m;
}

// What a dump of the main table shows of 2001:db8:X::/plen.
struct seen_route {
  // Matching routes in the dump; 0 means the route is absent, and the other fields are then all
  // zero.
  int count;
  u8 type;
  u32 priority;
  // Stays 0 for a route with a single next hop, since such a route carries no RTA_MULTIPATH.
  int hops;
  // In clock ticks, 100 to the second; 0 is a route that does not expire.
  int expires;
  int metric_nests;
  u32 mtu;
};

// The MTU in a route message's RTA_METRICS nest (8), or 0.
u32 mtu_metric(const nlattr *mx) {
  // The nest's payload is its length less the 4-byte attribute header; 2 is RTAX_MTU.
  const nlattr *m = mx ? find_attr(attr_data(mx), long(mx->nla_len) - 4, 2) : nullptr;
  return m ? attr_u32(m) : 0;
}
seen_route find_route(u16 x, u8 plen, u32 table = 254) {
  seen_route s = {};
  // The dump is requested with an empty header and filtered here, by prefix, length and table.
  msg m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg r = {AF_INET6_, 0, 0, 0, 0, 0, 0, 0, 0};
  m.put(&r, sizeof(r));
  in6 want = a6(x, 0);
  if (send(nl, m.buf, m.len) < 0)
    return s;
  each_reply(nl, [&](const nlmsghdr *h) {
    auto *rt = reinterpret_cast<const rtmsg *>(h + 1);
    const nlattr *dst = rt_attr(h, RTA_DST), *tb = rt_attr(h, RTA_TABLE);
    // The table is read from RTA_TABLE, which is 32 bits wide, not from the header's single byte.
    // A route without a destination attribute, such as a default route, is never matched.
    if (h->nlmsg_type != RTM_NEWROUTE || rt->family != AF_INET6_ || rt->dst_len != plen || !dst ||
        !same(attr_data(dst), &want, 16) || !tb || attr_u32(tb) != table)
      return;
    s.count++;
    s.type = rt->type;
    if (const nlattr *p = rt_attr(h, RTA_PRIORITY))
      s.priority = attr_u32(p);
    if (const nlattr *mp = rt_attr(h, RTA_MULTIPATH)) {
      long left = mp->nla_len - 4;
      auto *p = static_cast<const u8 *>(attr_data(mp));
      while (left >= 8) {
        auto *nh = reinterpret_cast<const rtnexthop *>(p);
        // A hop shorter than its own header would stall the walk, and one longer than what is left
        // would run past the attribute.
        if (nh->len < 8 || nh->len > left)
          break;
        s.hops++;
        left -= align4(nh->len);
        p += align4(nh->len);
      }
    }
    // The third int of rta_cacheinfo is the expiry.
    if (const nlattr *ci = rt_attr(h, RTA_CACHEINFO))
      s.expires = static_cast<const int *>(attr_data(ci))[2];
    if (const nlattr *mx = rt_attr(h, 8)) {
      s.metric_nests++;
      s.mtu = mtu_metric(mx);
    }
  });
  return s;
}

// Names only the prefix in the main table, with no device, gateway or metric, so a multipath route
// loses all its hops.
int del_route(u16 x, u8 plen) {
  msg m = route_msg(RTM_DELROUTE, 0, x, plen);
  return ask(m);
}

// ---- Route requests and their errors --------------------------------------------------------------

void request_table(int eth, int lo) {
  // own is ::1, which is a local address only after lo_up has run.
  in6 gw = ll6(1), own = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, via_global = a6(0xaa, 1);
  u32 zero = 0, thirty = 30, forever = 0xffffffffu;
  u16 encap = 1;
  // oif 0 and a null gateway leave their attribute out of the request; error is what ask must
  // return.
  struct route_case {
    const char *what;
    u16 x;
    u8 plen;
    int dst_bytes;
    u8 type;
    int oif;
    const in6 *gateway;
    int error;
  };
  // Order matters: the fe80::1 case adds 2001:db8:aa::/64, and the case after it uses
  // 2001:db8:aa::1 as gateway, which then resolves only through that gatewayed route. A /48 needs
  // 48 / 8 = 6 destination bytes.
  const route_case cases[] = {
      {"a /48 whose destination carries 4 bytes", 1, 48, 4, RTN_UNICAST, eth, nullptr, -EINVAL},
      {"a /48 whose destination carries the 6 it needs", 1, 48, 6, RTN_UNICAST, eth, nullptr, 0},
      {"a prefix longer than 128", 2, 129, 16, RTN_UNICAST, eth, nullptr, -EINVAL},
      {"no such device", 3, 64, 16, RTN_UNICAST, 999, nullptr, -ENODEV},
      {"no device at all", 3, 64, 16, RTN_UNICAST, 0, nullptr, -ENODEV},
      {"a gateway that is one of ours", 3, 64, 16, RTN_UNICAST, 0, &own, -EINVAL},
      {"a link-local gateway on eth0", 0xaa, 64, 16, RTN_UNICAST, eth, &gw, 0},
      {"a global gateway reached only through another gateway", 0xbb, 64, 16, RTN_UNICAST, 0, &via_global,
       -EHOSTUNREACH},
      {"a failed-policy route", 0x12, 48, 16, RTN_POLICY_FAILED, 0, nullptr, 0},
      {"an unreachable route", 0x13, 48, 16, RTN_UNREACHABLE, 0, nullptr, 0},
      {"a route on lo to a global prefix", 0x14, 48, 16, RTN_UNICAST, lo, nullptr, 0},
  };
  for (const route_case &c : cases) {
    msg m = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, c.x, c.plen, c.dst_bytes, c.type);
    if (c.oif)
      m.attr_u32(RTA_OIF, u32(c.oif));
    if (c.gateway)
      m.attr(RTA_GATEWAY, c.gateway, 16);
    int err = ask(m);
    // Reported by the case's text, because a CHECK here would print the same line for every case.
    if (err != c.error) {
      printf("board_ipv6_route: FAILED: %s: %d, not %d\n", c.what, err, c.error);
      failures++;
    }
  }
  // What went in, and what it became.
  seen_route s = find_route(1, 48);
  // A count of 1 also shows that the 4-byte request for the same prefix added nothing.
  CHECK(s.count == 1 && s.type == RTN_UNICAST);
  CHECK_EQ(s.priority, 1024);  // metric 0 means 1024
  CHECK_EQ(find_route(0x12, 48).type, RTN_POLICY_FAILED);
  CHECK_EQ(find_route(0x13, 48).type, RTN_UNREACHABLE);
  CHECK_EQ(find_route(0x14, 48).type, RTN_UNREACHABLE);  // a reject route of lo
  CHECK_EQ(find_route(0xbb, 64).count, 0);

  // Attributes refused whatever the route.
  msg via = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 4, 64);
  via.attr_u32(RTA_OIF, u32(eth));
  via.attr(RTA_VIA, &gw, 16);
  CHECK_EQ(ask(via), -EINVAL);
  msg enc = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 4, 64);
  enc.attr_u32(RTA_OIF, u32(eth));
  enc.attr(RTA_ENCAP_TYPE, &encap, 2);
  CHECK_EQ(ask(enc), -EOPNOTSUPP);
  // Both refused requests used prefix 4, so one lookup covers the two.
  CHECK_EQ(find_route(4, 64).count, 0);

  // Lifetimes: 30 s expires, "forever" does not; an explicit metric stays.
  msg e30 = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 0x30, 64);
  e30.attr_u32(RTA_OIF, u32(eth));
  e30.attr_u32(RTA_EXPIRES, thirty);
  CHECK_EQ(ask(e30), 0);
  s = find_route(0x30, 64);
  // 30 s is 3000 ticks; the lower bound allows 5 s to pass between the request and the dump.
  CHECK(s.count == 1 && s.expires > 2500 && s.expires <= 3000);
  msg einf = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 0x31, 64);
  einf.attr_u32(RTA_OIF, u32(eth));
  einf.attr_u32(RTA_EXPIRES, forever);
  einf.attr_u32(RTA_PRIORITY, 7);
  CHECK_EQ(ask(einf), 0);
  s = find_route(0x31, 64);
  CHECK(s.count == 1 && s.expires == 0 && s.priority == 7);

  // A request with neither create nor replace still makes the route (and
  // says so on the console).
  msg bare = route_msg(RTM_NEWROUTE, 0, 0x32, 64);
  bare.attr_u32(RTA_OIF, u32(eth));
  bare.attr_u32(RTA_PRIORITY, zero);
  CHECK_EQ(ask(bare), 0);
  CHECK_EQ(find_route(0x32, 64).count, 1);
  // The same again is a duplicate.
  msg again = route_msg(RTM_NEWROUTE, NLM_F_CREATE_ | NLM_F_EXCL_, 0x32, 64);
  again.attr_u32(RTA_OIF, u32(eth));
  // This request leaves the metric out and the first gave 0; both mean 1024, so they name the same
  // route.
  CHECK_EQ(ask(again), -EEXIST);

  // The requests above that succeeded under 2001:db8::/32, removed so that the later steps start
  // without them.
  u16 added[][2] = {{1, 48}, {0xaa, 64}, {0x12, 48}, {0x13, 48}, {0x14, 48}, {0x30, 64}, {0x31, 64}, {0x32, 64}};
  for (auto &a : added) {
    CHECK_EQ(del_route(a[0], u8(a[1])), 0);
    CHECK_EQ(find_route(a[0], u8(a[1])).count, 0);
  }
  CHECK_EQ(del_route(0x32, 64), -ESRCH);
}

// ---- Multipath --------------------------------------------------------------------------------------------

// A multipath request for 2001:db8:X::/64 through fe80::A and fe80::B on dev.
msg multipath_msg(u16 type, u16 x, int dev, u16 a, u16 b) {
  msg m = route_msg(type, type == RTM_NEWROUTE ? NLM_F_CREATE_ : 0, x, 64);
  // Two hops take 56 of the 64 bytes.
  u8 body[64] = {};
  int len = 0;
  const u16 hops[] = {a, b};
  for (u16 hop : hops) {
    auto *nh = reinterpret_cast<rtnexthop *>(body + len);
    // The 8-byte hop header, then a gateway attribute of 4 + 16 bytes. The address thus starts at
    // byte 12 of the hop.
    nh->len = 8 + 20;
    nh->ifindex = dev;
    auto *at = reinterpret_cast<nlattr *>(body + len + 8);
    at->nla_len = 20;
    at->nla_type = RTA_GATEWAY;
    in6 g = ll6(hop);
    for (int i = 0; i < 16; i++)
      body[len + 12 + i] = g.b[i];
    len += 28;
  }
  m.attr(RTA_MULTIPATH, body, u16(len));
  return m;
}

void multipath(int eth) {
  // Drops the notifications request_table caused, which would otherwise be counted below.
  drain([](const nlmsghdr *) {});
  msg add = multipath_msg(RTM_NEWROUTE, 5, eth, 1, 2);
  CHECK_EQ(ask(add), 0);
  seen_route s = find_route(5, 64);
  CHECK(s.count == 1 && s.hops == 2);
  // One notification described the whole route.
  int news = 0, hops = 0;
  drain([&](const nlmsghdr *h) {
    if (h->nlmsg_type == RTM_NEWROUTE)
      news++;
    // Each hop is 28 bytes here, so two give an attribute of 4 + 56 = 60 and (60 - 4) / 28 = 2.
    if (const nlattr *mp = rt_attr(h, RTA_MULTIPATH))
      hops = (mp->nla_len - 4) / 28;
  });
  CHECK(news == 1 && hops == 2);

  // A second next hop duplicating the first: refused, nothing added.
  msg dup = multipath_msg(RTM_NEWROUTE, 6, eth, 3, 3);
  CHECK_EQ(ask(dup), -EEXIST);
  // The first hop was valid by itself, so this shows that it did not stay behind when the second
  // was refused.
  CHECK_EQ(find_route(6, 64).count, 0);

  // Deleting by destination takes every hop, in one message listing them.
  drain([](const nlmsghdr *) {});
  CHECK_EQ(del_route(5, 64), 0);
  CHECK_EQ(find_route(5, 64).count, 0);
  int dels = 0;
  hops = 0;
  drain([&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_DELROUTE)
      return;
    dels++;
    if (const nlattr *mp = rt_attr(h, RTA_MULTIPATH))
      hops = (mp->nla_len - 4) / 28;
  });
  CHECK(dels == 1 && hops == 2);

  // Deleting with a gateway takes that hop only.
  msg again = multipath_msg(RTM_NEWROUTE, 5, eth, 1, 2);
  CHECK_EQ(ask(again), 0);
  msg one = route_msg(RTM_DELROUTE, 0, 5, 64);
  in6 g = ll6(1);
  one.attr(RTA_GATEWAY, &g, 16);
  CHECK_EQ(ask(one), 0);
  s = find_route(5, 64);
  // One hop is left, so the route is reported without a multipath attribute and hops is 0.
  CHECK(s.count == 1 && s.hops == 0);
  CHECK_EQ(del_route(5, 64), 0);
}

// ---- Queries and the ioctls ---------------------------------------------------------------------------------

int get_route(const in6 &dst, const in6 *src = nullptr) {
  // A lookup of one address, not a dump: exactly one message comes back, a route or an error. It
  // stays in rbuf, where the caller may read its attributes until the next request.
  msg m(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg r = {AF_INET6_, 128, u8(src ? 128 : 0), 0, 0, 0, 0, 0, 0};
  m.put(&r, sizeof(r));
  m.attr(RTA_DST, &dst, 16);
  if (src)
    m.attr(2, src, 16);
  if (send(nl, m.buf, m.len) < 0)
    return -1001;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 16)
    return -1002;
  // 0 stands for any answer that is not an error, including one that found a route.
  return h->nlmsg_type == NLMSG_ERROR ? error_of(h) : 0;
}

long route_ioctl(unsigned long cmd, u16 x, int dev) {
  long fd = zu_syscall(NR_socket, AF_INET6_, 1, 0);  // a datagram socket
  in6_rtmsg r = {};
  r.dst = a6(x, 0);
  r.dst_len = 64;
  r.metric = 5;
  r.flags = RTF_UP;
  r.ifindex = dev;
  long err = zu_syscall(NR_ioctl, fd, long(cmd), long(&r));
  close(int(fd));
  return err;
}

void queries_and_ioctls(int eth) {
  // No default route exists, so an address outside every added prefix has nowhere to go.
  CHECK_EQ(get_route(a6(0xdead, 1)), -ENETUNREACH);
  msg m = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 0x40, 64);
  m.attr_u32(RTA_OIF, u32(eth));
  struct {
    nlattr hdr;
    u32 mtu;
  } mx = {{8, 2}, 1400};  // RTAX_MTU
  // 8 is RTA_METRICS and 0x8000 the flag for a nested attribute. The inner header's length of 8 is
  // its own 4 bytes plus the 4-byte MTU.
  m.attr(8 | 0x8000, &mx, sizeof(mx));
  CHECK_EQ(ask(m), 0);
  // The metrics come back in the dump and in a lookup's reply.
  seen_route with = find_route(0x40, 64);
  CHECK(with.count == 1 && with.metric_nests == 1 && with.mtu == 1400);
  CHECK_EQ(get_route(a6(0x40, 9)), 0);
  // Reads the reply get_route has just left in rbuf, so no other request may come between the two.
  CHECK_EQ(mtu_metric(rt_attr(reinterpret_cast<const nlmsghdr *>(rbuf), 8)), 1400u);
  CHECK_EQ(del_route(0x40, 64), 0);

  CHECK_EQ(route_ioctl(SIOCADDRT, 0x77, eth), 0);
  seen_route s = find_route(0x77, 64);
  // 5 is the metric route_ioctl sets.
  CHECK(s.count == 1 && s.priority == 5);
  CHECK_EQ(s.metric_nests, 0);  // no metrics: no empty nest
  CHECK_EQ(route_ioctl(SIOCDELRT, 0x77, eth), 0);
  CHECK_EQ(find_route(0x77, 64).count, 0);
  long pid = fork();
  if (pid == 0) {
    // Giving up root drops the capability that changing routes needs. It is done in a child
    // because the parent still has routes and rules to change.
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    // Leaves at once with the verdict as exit status, so the child does not run on into the
    // parent's remaining checks.
    zu_syscall(NR_exit_group, route_ioctl(SIOCADDRT, 0x78, eth) == -EPERM ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
  CHECK_EQ(find_route(0x78, 64).count, 0);
}

// ---- Rules ------------------------------------------------------------------------------------------------

msg rule_msg(u16 type, u8 action, u32 pref, u32 table) {
  msg m(type, NLM_F_REQUEST | (type == RTM_NEWRULE ? NLM_F_CREATE_ : 0));
  fib_rule_hdr r = {AF_INET6_, 0, 0, 0, 0, 0, 0, action, 0};
  m.put(&r, sizeof(r));
  m.attr_u32(FRA_PRIORITY, pref);
  // Table 0 means the rule names no table, as for the failed-policy rule.
  if (table)
    m.attr_u32(FRA_TABLE, table);
  return m;
}

void rules(int eth) {
  // The two rules every namespace starts with.
  u32 prefs[4] = {}, tables[4] = {};
  int count = 0;
  msg d(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  fib_rule_hdr h0 = {AF_INET6_, 0, 0, 0, 0, 0, 0, 0, 0};
  d.put(&h0, sizeof(h0));
  CHECK(send(nl, d.buf, d.len) > 0);
  each_reply(nl, [&](const nlmsghdr *h) {
    auto *fr = reinterpret_cast<const fib_rule_hdr *>(h + 1);
    // The bound protects the two arrays; with three or more rules count still ends above 2 and the
    // check fails.
    if (fr->family != AF_INET6_ || count >= 4)
      return;
    const u8 *attrs = reinterpret_cast<const u8 *>(h) + 16 + sizeof(fib_rule_hdr);
    long alen = long(h->nlmsg_len) - 16 - long(sizeof(fib_rule_hdr));
    const nlattr *p = find_attr(attrs, alen, FRA_PRIORITY), *t = find_attr(attrs, alen, FRA_TABLE);
    // Priority 0 is not sent as an attribute, so a missing one reads as 0.
    prefs[count] = p ? attr_u32(p) : 0;
    tables[count] = t ? attr_u32(t) : fr->table;
    count++;
  });
  // Lookups try rules in rising priority: 0 for the local table, 255, then 32766 for main, 254.
  CHECK(count == 2 && prefs[0] == 0 && tables[0] == 255 && prefs[1] == 32766 && tables[1] == 254);

  // A source rule naming table 100, which does not exist yet: the rule
  // makes it, and a lookup from the prefix that finds nothing there goes on.
  msg src(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE_);
  // The 32 is the source prefix length: the rule applies to senders in 2001:db8::/32.
  fib_rule_hdr h1 = {AF_INET6_, 0, 32, 0, 0, 0, 0, FR_ACT_TO_TBL, 0};
  src.put(&h1, sizeof(h1));
  src.attr_u32(FRA_PRIORITY, 100);
  src.attr_u32(FRA_TABLE, 100);
  in6 pfx = a6(0, 0);
  src.attr(FRA_SRC, &pfx, 16);
  CHECK_EQ(ask(src), 0);
  msg in100 = route_msg(RTM_NEWROUTE, 0, 0x50, 64);  // no create: the table must exist
  reinterpret_cast<rtmsg *>(in100.buf + 16)->table = 100;
  in100.attr_u32(RTA_OIF, u32(eth));
  CHECK_EQ(ask(in100), 0);
  CHECK_EQ(find_route(0x50, 64, 100).count, 1);
  in6 from = a6(0x99, 1);
  // The source matches the rule, but table 100 holds only the 0x50 prefix, so the lookup goes on
  // to main, which has no match either.
  CHECK_EQ(get_route(a6(0xdead, 1), &from), -ENETUNREACH);

  // A failed-policy rule answers with that route.
  msg pol = rule_msg(RTM_NEWRULE, 12, 200, 0);
  CHECK_EQ(ask(pol), 0);
  // Priority 200 comes before main's 32766. Priority 100 is skipped because this lookup gives no
  // source.
  CHECK_EQ(get_route(a6(0xdead, 1)), -EACCES);
  msg pol_del = rule_msg(RTM_DELRULE, 12, 200, 0);
  // Must go before the next step: at 200 it would answer before the rules at 300.
  CHECK_EQ(ask(pol_del), 0);

  // A table rule with suppress_prefixlen 0 ignores the default route of its table.
  msg dflt = route_msg(RTM_NEWROUTE, NLM_F_CREATE_, 0, 0, 0);
  // A default route of table 101, prefix length 0 with an empty destination; nothing consults it
  // until a rule names that table.
  reinterpret_cast<rtmsg *>(dflt.buf + 16)->table = 101;
  dflt.attr_u32(RTA_OIF, u32(eth));
  CHECK_EQ(ask(dflt), 0);
  msg sup = rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 300, 101);
  sup.attr_u32(FRA_SUPPRESS_PREFIXLEN, 0);
  CHECK_EQ(ask(sup), 0);
  // Table 101 does match with its /0, but a result of prefix length 0 or less is discarded and the
  // search goes on to main.
  CHECK_EQ(get_route(a6(0xdead, 1)), -ENETUNREACH);
  msg sup_del = rule_msg(RTM_DELRULE, FR_ACT_TO_TBL, 300, 101);
  CHECK_EQ(ask(sup_del), 0);
  msg plain = rule_msg(RTM_NEWRULE, FR_ACT_TO_TBL, 300, 101);
  CHECK_EQ(ask(plain), 0);
  // The same rule without suppression accepts the default route, so the failure above came from
  // suppression alone.
  CHECK_EQ(get_route(a6(0xdead, 1)), 0);
  msg plain_del = rule_msg(RTM_DELRULE, FR_ACT_TO_TBL, 300, 101);
  CHECK_EQ(ask(plain_del), 0);
  msg src_del = rule_msg(RTM_DELRULE, FR_ACT_TO_TBL, 100, 100);
  // Found by priority, action and table; the source prefix is not repeated.
  CHECK_EQ(ask(src_del), 0);
  // The default route is still in table 101, but no rule leads there any more.
  CHECK_EQ(get_route(a6(0xdead, 1)), -ENETUNREACH);
}

// ---- Files ------------------------------------------------------------------------------------------------

long get(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  // One byte is held back for the terminator. The newline stays, so expected values must include
  // it.
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  if (n < 0)
    return n;
  buf[n] = 0;
  return n;
}
bool is(const char *key, const char *want) {
  char path[96], buf[128];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv6/route/%s", key);
  if (get(path, buf, sizeof(buf)) < 0 || strcmp(buf, want)) {
    printf("board_ipv6_route: net.ipv6.route.%s reads \"%s\"\n", key, buf);
    return false;
  }
  return true;
}

void files() {
  // Two keys show one interval: 500 ms reads as 0 in whole seconds. 1220 is the minimum IPv6 MTU
  // of 1280 less 40 bytes of IPv6 and 20 of TCP header.
  const char *keys[][2] = {{"gc_thresh", "1024\n"},     {"max_size", "4096\n"},     {"gc_min_interval", "0\n"},
                           {"gc_min_interval_ms", "500\n"}, {"gc_timeout", "60\n"},   {"gc_interval", "30\n"},
                           {"gc_elasticity", "9\n"},    {"mtu_expires", "600\n"},   {"min_adv_mss", "1220\n"}};
  for (auto &k : keys)
    CHECK(is(k[0], k[1]));
  char buf[128];
  // Write-only: reading it fails.
  CHECK(get("/proc/sys/net/ipv6/route/flush", buf, sizeof(buf)) < 0);
  long fd = open("/proc/sys/net/ipv6/route/flush", O_WRONLY);
  CHECK(fd >= 0 && write(int(fd), "0\n", 2) == 2);
  close(int(fd));

  long n = get("/proc/net/rt6_stats", buf, sizeof(buf));
  // Seven four-digit fields; the tree counts no nodes, allocations or clones here.
  CHECK(n == 35 && buf[34] == '\n');
  // Fields start every 5 bytes, so offsets 0, 10 and 20 are the first, third and fifth.
  CHECK(!strncmp(buf, "0000 ", 5) && !strncmp(buf + 10, "0000 ", 5) && !strncmp(buf + 20, "0000 ", 5));
}

struct ifreq_flags {
  char name[16];
  short flags;
  // Fills the request to the 32 bytes of an ifreq, so that what the kernel copies in and out stays
  // inside the object.
  u8 pad[14];
};

// lo up, so that ::1 is one of the system's addresses.
void lo_up() {
  long fd = zu_syscall(NR_socket, AF_INET6_, 1, 0);
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  // Bit 0 is the up flag; it is added to the flags just read so that the others keep their values.
  r.flags |= 1;
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  // Joined to the group before any route changes, since notifications are not delivered after the
  // fact.
  ev = socket(NETLINK_ROUTE);
  if (nl < 0 || ev < 0 || bind(ev, 0, GRP_IPV6_ROUTE) < 0) {
    printf("board_ipv6_route: FAILED: no route netlink sockets\n");
    return 1;
  }
  int lo = ifindex_of("lo"), eth = ifindex_of("eth0");
  CHECK(lo > 0 && eth > 0);
  // Later requests are built on these indexes, so the run stops here, unlike after other failed
  // checks.
  if (lo <= 0 || eth <= 0)
    return 1;
  // Must precede request_table, whose case with ::1 as gateway expects a local address.
  lo_up();
  request_table(eth, lo);
  multipath(eth);
  queries_and_ioctls(eth);
  rules(eth);
  files();
  if (failures)
    return 1;
  printf("board_ipv6_route: ok\n");
  return 0;
}
