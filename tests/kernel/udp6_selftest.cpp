// Self-test of UDP over IPv6 through kernel sockets on ::1: a 64-byte
// datagram arrives whole from its sender's address and port, and the
// instructions it takes from sendmsg to the loopback queue and from the
// receive softirq to recvmsg's return are reported.
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_route_config.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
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

}  // namespace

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
