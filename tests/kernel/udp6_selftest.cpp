// Self-tests of UDP over IPv6 through kernel sockets on ::1: a 64-byte
// datagram arrives whole from its sender's address and port, with the
// instructions it takes from sendmsg to the loopback queue and from the
// receive softirq to recvmsg's return; send and receive control messages
// and the error queue (a port unreachable and a local error), on sockets
// whose receive options are set here directly (the option calls that set
// them are not built).
#include <net/icmpv6.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/delay.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik {

namespace {

in6_addr loopback6() {
  in6_addr a = {};
  a.s6_addr[15] = 1;
  return a;
}

// ::1's local route on lo, as address configuration makes it.
fib6_config local_route(net_device *lo) {
  fib6_config cfg = {};
  cfg.fc_table = RT6_TABLE_LOCAL;
  cfg.fc_dst_len = 128;
  cfg.fc_ifindex = lo->ifindex;
  cfg.fc_flags = RTF_UP | RTF_LOCAL;
  cfg.fc_type = RTN_LOCAL;
  cfg.fc_dst = loopback6();
  cfg.fc_nlinfo.nl_net = &init_net;
  return cfg;
}

socket *udp6_socket(u16 port) {
  socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
    return nullptr;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  in6_addr one = loopback6();
  memcpy(a.sin6_addr, &one, 16);
  if (kernel_bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof(a))) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// lo up with ::1's local route for one test, and back as it was.
struct loopback_scope {
  net_device *lo = init_net.loopback_dev;
  bool was_up = false, added = false, ok = false;
  fib6_config cfg = {};
  loopback_scope() {
    if (!lo)
      return;
    rtnl_lock();
    was_up = lo->flags & IFF_UP;
    int err = was_up ? 0 : dev_open(lo);
    rtnl_unlock();
    if (err)
      return;
    cfg = local_route(lo);
    err = ip6_route_add(&cfg, nullptr);
    added = err == 0;
    ok = err == 0 || err == -EEXIST;
  }
  ~loopback_scope() {
    if (added)
      ip6_route_del(&cfg, nullptr);
    if (lo && !was_up) {
      rtnl_lock();
      dev_close(lo);
      rtnl_unlock();
    }
  }
};

sockaddr_in6 loop_name(u16 port) {
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  in6_addr one = loopback6();
  memcpy(a.sin6_addr, &one, 16);
  return a;
}

// The first control message of level and type in a received buffer.
const cmsghdr *find_cmsg(const u8 *control, size_t len, int level, int type) {
  size_t off = 0;
  while (off + sizeof(cmsghdr) <= len) {
    auto *c = reinterpret_cast<const cmsghdr *>(control + off);
    if (c->cmsg_len < sizeof(cmsghdr) || off + c->cmsg_len > len)
      return nullptr;
    if (c->cmsg_level == level && c->cmsg_type == type)
      return c;
    off += CMSG_ALIGN(c->cmsg_len);
  }
  return nullptr;
}

// Waits (up to 1 s) for the loopback softirqs to queue something on q.
bool wait_queue(skbuff_queue *q) {
  for (int i = 0; i < 1000 && skb_queue_empty(q); i++)
    msleep(1);
  return !skb_queue_empty(q);
}

}  // namespace

namespace {

// A datagram from ::1 port 7000 to dst, as it arrives on lo after the IPv6
// header (the UDP handler's view), with a right sum or none (0).
skbuff *arriving(net_device *lo, const in6_addr &dst, u16 dport, bool with_sum) {
  constexpr unsigned int PAYLOAD = 16;
  skbuff *skb = alloc_skb(40 + 8 + PAYLOAD + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40 + 8 + PAYLOAD));
  skb_reset_network_header(skb);
  ip6_flow_hdr(h, 0, 0);
  h->payload_len = htons(8 + PAYLOAD);
  h->nexthdr = IPPROTO_UDP;
  h->hop_limit = 64;
  h->saddr = loopback6();
  h->daddr = dst;
  auto *uh = reinterpret_cast<udphdr *>(h + 1);
  uh->source = htons(7000);
  uh->dest = htons(dport);
  uh->len = htons(8 + PAYLOAD);
  uh->check = 0;
  memset(uh + 1, 0x5a, PAYLOAD);
  if (with_sum) {
    u16 sum = csum_ipv6_magic(&h->saddr, &h->daddr, 8 + PAYLOAD, IPPROTO_UDP, csum_partial(uh, 8 + PAYLOAD, 0));
    uh->check = sum ? sum : 0xffff;
  }
  skb->dev = lo;
  skb->protocol = htons(ETH_P_IPV6);
  skb->pkt_type = ipv6_addr_is_multicast(&dst) ? PACKET_MULTICAST : PACKET_HOST;
  memset(skb->cb, 0, sizeof(skb->cb));
  IP6CB(skb)->iif = lo->ifindex;
  flowi6 in = {};
  in.daddr = dst;
  in.saddr = h->saddr;
  in.flowi6_iif = lo->ifindex;
  skb_dst_set(skb, ip6_route_input_lookup(&init_net, lo, &in, RT6_LOOKUP_F_HAS_SADDR));
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  return skb;
}

void deliver(skbuff *skb) {
  rcu_read_lock();
  local_bh_disable();
  udpv6_rcv(skb);
  local_bh_enable();
  rcu_read_unlock();
}

int pending(socket *sock) {
  u8 got[64];
  msghdr m = {};
  kvec v = {got, sizeof(got)};
  int n = 0;
  while (kernel_recvmsg(sock, &m, &v, 1, sizeof(got), MSG_DONTWAIT) > 0)
    n++;
  return n;
}

// n sockets bound to the wildcard address and one port, shared: 0 when all are.
int bind_sharing(socket **socks, int n, u16 port) {
  for (int i = 0; i < n; i++) {
    SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &socks[i]), 0);
    socks[i]->sk->reuse = 1;  // what SO_REUSEADDR sets
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    SELFTEST_CHECK_EQ(kernel_bind(socks[i], reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  }
  return 0;
}

}  // namespace

// A group datagram reaches every socket of its port, each once; one
// without a sum only the sockets that take such. A unicast one without a
// sum is dropped, and to a closed port draws no port unreachable, where a
// summed one does.
ZAVIK_SELFTEST(udp6_receive_rules, selftest_stage::late) {
  loopback_scope scope;
  SELFTEST_CHECK(scope.ok);
  socket *members[3] = {};
  SELFTEST_CHECK_EQ(bind_sharing(members, 3, 5010), 0);
  in6_addr all_nodes = {};
  all_nodes.s6_addr[0] = 0xff;
  all_nodes.s6_addr[1] = 0x02;
  all_nodes.s6_addr[15] = 1;
  skbuff *skb = arriving(scope.lo, all_nodes, 5010, true);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  for (auto *m : members)
    SELFTEST_CHECK_EQ(pending(m), 1);
  udp_sk(members[1]->sk)->no_check6_rx = 1;
  skb = arriving(scope.lo, all_nodes, 5010, false);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  SELFTEST_CHECK(pending(members[0]) == 0 && pending(members[1]) == 1 && pending(members[2]) == 0);
  for (auto *m : members)
    sock_release(m);

  // More sockets on the port than its slot is scanned for: the group is
  // found through the secondary slots (the wildcard's), each socket once.
  socket *crowd[UDP_HSLOT_SCAN_LIMIT + 2] = {};
  SELFTEST_CHECK_EQ(bind_sharing(crowd, UDP_HSLOT_SCAN_LIMIT + 2, 5012), 0);
  skb = arriving(scope.lo, all_nodes, 5012, true);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  for (auto *m : crowd) {
    SELFTEST_CHECK_EQ(pending(m), 1);
    sock_release(m);
  }

  // Unicast: the bound socket drops a datagram without a sum.
  socket *rx = udp6_socket(5011);
  SELFTEST_CHECK(rx != nullptr);
  skb = arriving(scope.lo, loopback6(), 5011, false);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  SELFTEST_CHECK_EQ(pending(rx), 0);
  sock_release(rx);
  // A closed port: the ICMPv6 raw socket sees the unreachable of the
  // summed datagram only.
  socket *icmp = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &icmp), 0);
  skb = arriving(scope.lo, loopback6(), 5999, false);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  for (int i = 0; i < 20; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(pending(icmp), 0);
  skb = arriving(scope.lo, loopback6(), 5999, true);
  SELFTEST_CHECK(skb != nullptr);
  deliver(skb);
  SELFTEST_CHECK(wait_queue(&icmp->sk->receive_queue));
  u8 got[128];
  msghdr m = {};
  kvec v = {got, sizeof(got)};
  SELFTEST_CHECK(kernel_recvmsg(icmp, &m, &v, 1, sizeof(got), MSG_DONTWAIT) >= 8);
  SELFTEST_CHECK(got[0] == ICMPV6_DEST_UNREACH && got[1] == ICMPV6_PORT_UNREACH);
  sock_release(icmp);
  return 0;
}

// A hop limit and a traffic class named by the send's control messages
// come back as the receiver's packet info, hop limit and class messages.
ZAVIK_SELFTEST(udp6_control_messages, selftest_stage::late) {
  loopback_scope scope;
  SELFTEST_CHECK(scope.ok);
  socket *rx = udp6_socket(5002), *tx = udp6_socket(6002);
  SELFTEST_CHECK(rx && tx);
  inet6_sk(rx->sk)->rxopt = RXOPT_RXINFO | RXOPT_RXHLIM | RXOPT_RXTCLASS;
  u32 control[12] = {16, SOL_IPV6, IPV6_HOPLIMIT, 7, 16, SOL_IPV6, IPV6_TCLASS, 0x28};
  sockaddr_in6 to = loop_name(5002);
  msghdr msg = {};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_control = control;
  msg.msg_controllen = 32;
  u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  kvec v = {data, sizeof(data)};
  SELFTEST_CHECK_EQ(kernel_sendmsg(tx, &msg, &v, 1, sizeof(data)), 8);
  SELFTEST_CHECK(wait_queue(&rx->sk->receive_queue) || !skb_queue_empty(&udp_sk(rx->sk)->reader_queue));
  alignas(4) u8 rcontrol[128] = {};
  u8 got[16];
  msghdr rmsg = {};
  rmsg.msg_control = rcontrol;
  rmsg.msg_controllen = sizeof(rcontrol);
  kvec rv = {got, sizeof(got)};
  SELFTEST_CHECK_EQ(kernel_recvmsg(rx, &rmsg, &rv, 1, sizeof(got), MSG_DONTWAIT), 8);
  size_t clen = sizeof(rcontrol) - rmsg.msg_controllen;
  const cmsghdr *c = find_cmsg(rcontrol, clen, SOL_IPV6, IPV6_PKTINFO);
  SELFTEST_CHECK(c && c->cmsg_len == CMSG_LEN(sizeof(in6_pktinfo)));
  in6_pktinfo info;
  memcpy(&info, c + 1, sizeof(info));
  in6_addr one = loopback6();
  SELFTEST_CHECK(ipv6_addr_equal(&info.ipi6_addr, &one) && info.ipi6_ifindex == scope.lo->ifindex);
  c = find_cmsg(rcontrol, clen, SOL_IPV6, IPV6_HOPLIMIT);
  SELFTEST_CHECK(c && *reinterpret_cast<const int *>(c + 1) == 7);
  c = find_cmsg(rcontrol, clen, SOL_IPV6, IPV6_TCLASS);
  SELFTEST_CHECK(c && *reinterpret_cast<const int *>(c + 1) == 0x28);
  sock_release(rx);
  sock_release(tx);
  return 0;
}

// With errors asked for, a port unreachable and a datagram too large to
// send are queued and read back with their origin, type, code, address and
// (for ICMPv6) offender; a path-MTU notice is kept and read the same way.
ZAVIK_SELFTEST(udp6_error_queue, selftest_stage::late) {
  loopback_scope scope;
  SELFTEST_CHECK(scope.ok);
  socket *tx = udp6_socket(6003);
  SELFTEST_CHECK(tx != nullptr);
  inet6_sk(tx->sk)->recverr = 1;
  sockaddr_in6 to = loop_name(5999);  // nobody's port
  msghdr msg = {};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  u8 data[8] = {};
  kvec v = {data, sizeof(data)};
  SELFTEST_CHECK_EQ(kernel_sendmsg(tx, &msg, &v, 1, sizeof(data)), 8);
  SELFTEST_CHECK(wait_queue(&tx->sk->error_queue));
  SELFTEST_CHECK_EQ(tx->sk->err, ECONNREFUSED);

  auto read_error = [&](sockaddr_in6 *from, sock_extended_err *ee, sockaddr_in6 *offender) {
    alignas(4) u8 rcontrol[128] = {};
    u8 got[64];
    msghdr rmsg = {};
    rmsg.msg_name = from;
    rmsg.msg_namelen = sizeof(*from);
    rmsg.msg_control = rcontrol;
    rmsg.msg_controllen = sizeof(rcontrol);
    kvec rv = {got, sizeof(got)};
    int n = kernel_recvmsg(tx, &rmsg, &rv, 1, sizeof(got), MSG_ERRQUEUE | MSG_DONTWAIT);
    const cmsghdr *c = find_cmsg(rcontrol, sizeof(rcontrol) - rmsg.msg_controllen, SOL_IPV6, IPV6_RECVERR);
    if (!c || c->cmsg_len != CMSG_LEN(44) || !(rmsg.msg_flags & MSG_ERRQUEUE))
      return -1000;
    memcpy(ee, c + 1, sizeof(*ee));
    memcpy(offender, reinterpret_cast<const u8 *>(c + 1) + 16, sizeof(*offender));
    return n;
  };
  sockaddr_in6 from = {}, offender = {};
  sock_extended_err ee = {};
  in6_addr one = loopback6();
  // The quoted datagram comes back: its 8 bytes after the UDP header.
  SELFTEST_CHECK_EQ(read_error(&from, &ee, &offender), 8);
  SELFTEST_CHECK_EQ(ee.ee_errno, static_cast<u32>(ECONNREFUSED));
  SELFTEST_CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP6);
  SELFTEST_CHECK(ee.ee_type == ICMPV6_DEST_UNREACH && ee.ee_code == ICMPV6_PORT_UNREACH);
  SELFTEST_CHECK(from.sin6_family == AF_INET6 && from.sin6_port == htons(5999) && !memcmp(from.sin6_addr, &one, 16));
  SELFTEST_CHECK(offender.sin6_family == AF_INET6 && !memcmp(offender.sin6_addr, &one, 16));
  // Reading the error took the socket's error with it.
  SELFTEST_CHECK_EQ(tx->sk->err, 0);

  // Larger than an IPv6 packet holds: refused at once, and queued.
  static u8 big[70000];
  kvec bv = {big, sizeof(big)};
  SELFTEST_CHECK_EQ(kernel_sendmsg(tx, &msg, &bv, 1, sizeof(big)), -EMSGSIZE);
  SELFTEST_CHECK_EQ(read_error(&from, &ee, &offender), 0);
  SELFTEST_CHECK_EQ(ee.ee_errno, static_cast<u32>(EMSGSIZE));
  SELFTEST_CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
  SELFTEST_CHECK(from.sin6_port == htons(5999) && !memcmp(from.sin6_addr, &one, 16));
  SELFTEST_CHECK_EQ(offender.sin6_family, 0);
  // Nothing is left.
  SELFTEST_CHECK_EQ(read_error(&from, &ee, &offender), -1000);

  // Don't-fragment with path-MTU notices: a datagram past lo's MTU is
  // refused and the notice read first, with the destination and the MTU.
  ipv6_pinfo *np = inet6_sk(tx->sk);
  np->dontfrag = 1;
  np->rxopt = RXOPT_RXPMTU;
  kvec fv = {big, 65500};
  SELFTEST_CHECK_EQ(kernel_sendmsg(tx, &msg, &fv, 1, 65500), -EMSGSIZE);
  SELFTEST_CHECK(np->rxpmtu != nullptr);
  alignas(4) u8 rcontrol[64] = {};
  u8 got[64];
  msghdr rmsg = {};
  rmsg.msg_name = &from;
  rmsg.msg_namelen = sizeof(from);
  rmsg.msg_control = rcontrol;
  rmsg.msg_controllen = sizeof(rcontrol);
  kvec rv = {got, sizeof(got)};
  from = {};
  SELFTEST_CHECK_EQ(kernel_recvmsg(tx, &rmsg, &rv, 1, sizeof(got), MSG_DONTWAIT), 0);
  SELFTEST_CHECK(from.sin6_family == AF_INET6 && !memcmp(from.sin6_addr, &one, 16));
  const cmsghdr *c = find_cmsg(rcontrol, sizeof(rcontrol) - rmsg.msg_controllen, SOL_IPV6, IPV6_PATHMTU);
  SELFTEST_CHECK(c && c->cmsg_len == CMSG_LEN(sizeof(ip6_mtuinfo)));
  ip6_mtuinfo info;
  memcpy(&info, c + 1, sizeof(info));
  SELFTEST_CHECK(!memcmp(info.ip6m_addr.sin6_addr, &one, 16) && info.ip6m_mtu == scope.lo->mtu);
  SELFTEST_CHECK(np->rxpmtu == nullptr);
  sock_release(tx);
  return 0;
}

ZAVIK_SELFTEST(udp6_loopback, selftest_stage::late) {
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo != nullptr);
  rtnl_lock();
  bool was_up = lo->flags & IFF_UP;
  int err = was_up ? 0 : dev_open(lo);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  fib6_config cfg = local_route(lo);
  err = ip6_route_add(&cfg, nullptr);
  SELFTEST_CHECK(err == 0 || err == -EEXIST);
  bool added = err == 0;
  socket *rx = udp6_socket(5000), *tx = udp6_socket(6000);
  SELFTEST_CHECK(rx && tx);

  u8 payload[64], got[128];
  for (unsigned int i = 0; i < sizeof(payload); i++)
    payload[i] = static_cast<u8>(i * 7 + 3);
  u32 best_send = ~0u, best_recv = ~0u;
  int rounds_ok = 0;
  for (int round = 0; round < 4; round++) {
    sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(5000);
    in6_addr one = loopback6();
    memcpy(to.sin6_addr, &one, 16);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    kvec v = {payload, sizeof(payload)};
    // The receive softirq waits until bottom halves come back.
    local_bh_disable();
    test_netdev::retired_start();
    int sent = kernel_sendmsg(tx, &msg, &v, 1, sizeof(payload));
    u32 send_insns = test_netdev::retired();
    test_netdev::retired_start();
    local_bh_enable();
    sockaddr_in6 from = {};
    msghdr rmsg = {};
    rmsg.msg_name = &from;
    rmsg.msg_namelen = sizeof(from);
    kvec rv = {got, sizeof(got)};
    int n = kernel_recvmsg(rx, &rmsg, &rv, 1, sizeof(got), MSG_DONTWAIT);
    u32 recv_insns = test_netdev::retired();
    SELFTEST_CHECK_EQ(sent, static_cast<int>(sizeof(payload)));
    SELFTEST_CHECK_EQ(n, static_cast<int>(sizeof(payload)));
    SELFTEST_CHECK(!memcmp(got, payload, sizeof(payload)));
    SELFTEST_CHECK(from.sin6_family == AF_INET6 && from.sin6_port == htons(6000) && !memcmp(from.sin6_addr, &one, 16));
    rounds_ok++;
    if (send_insns < best_send)
      best_send = send_insns;
    if (recv_insns < best_recv)
      best_recv = recv_insns;
  }
  SELFTEST_CHECK_EQ(rounds_ok, 4);
  sock_release(rx);
  sock_release(tx);
  if (added)
    SELFTEST_CHECK_EQ(ip6_route_del(&cfg, nullptr), 0);
  if (!was_up) {
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
  }
  pr_info("ipv6 bench: 64-byte UDP datagram sent %u instructions (report)\n", best_send);
  pr_info("ipv6 bench: 64-byte UDP datagram received %u instructions (report)\n", best_recv);
  return 0;
}

}  // namespace zavik
