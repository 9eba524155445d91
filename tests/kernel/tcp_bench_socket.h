// What the TCP self-tests' benches share: the loopback device brought up,
// and a bench socket closed and released with it.
#pragma once

#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>

namespace zavik {

// The loopback device, up, with a reference; NULL when it cannot be opened.
inline net_device *loopback_up() {
  net_device *lo = dev_get_by_name(&init_net, "lo");
  if (!lo)
    return nullptr;
  rtnl_lock();
  int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
  rtnl_unlock();
  if (err) {
    dev_put(lo);
    return nullptr;
  }
  return lo;
}

// Closes a bench's socket, drops its queues and its reference, and the
// loopback device's.
inline void bench_socket_release(sock *sk, net_device *lo) {
  local_bh_disable();
  tcp_set_state(sk, TCP_CLOSE);
  sk->prot->destroy(sk);
  sk_stream_kill_queues(sk);
  local_bh_enable();
  sock_put(sk);
  dev_put(lo);
}

}  // namespace zavik
