// A bridge port over a fake Ethernet device, for the bridge's host tests:
// the device record a port needs (name ethI, ifindex 10 + I, up, one transmit
// queue, the given operations and last address byte) and the port bound to
// it. Each test sets the port's state and flags it needs and links it in.
#pragma once

#include <stdio.h>

#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>

#include "../../../net/bridge/br_private.h"

namespace zavik::bridge_test {

struct Port {
  net_device dev{};
  netdev_queue txq{};
  int refs = 1;
  unsigned char addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
  net_bridge_port p{};
};

inline void init_port(Port *pt, net_bridge *br, int i, unsigned char last_addr_byte, const net_device_ops *ops) {
  net_device &d = pt->dev;
  ::snprintf(d.name, sizeof(d.name), "eth%d", i);
  d.ifindex = 10 + i;
  INIT_LIST_HEAD(&d.ptype_all);
  INIT_LIST_HEAD(&d.ptype_specific);
  INIT_LIST_HEAD(&d.napi_list);
  INIT_LIST_HEAD(&d.adj_list.upper);
  INIT_LIST_HEAD(&d.adj_list.lower);
  d.flags = IFF_UP | IFF_BROADCAST;
  set_bit(__LINK_STATE_START, &d.state);
  d.netdev_ops = ops;
  d.type = ARPHRD_ETHER;
  d.hard_header_len = ETH_HLEN;
  d.addr_len = ETH_ALEN;
  pt->addr[5] = last_addr_byte;
  d.dev_addr = pt->addr;
  d.pcpu_refcnt = &pt->refs;
  d.mtu = 1500;
  pt->txq.dev = &d;
  pt->txq.xmit_lock_owner = -1;
  d._tx = &pt->txq;
  d.num_tx_queues = d.real_num_tx_queues = 1;
  pt->p.br = br;
  pt->p.dev = &d;
}

}  // namespace zavik::bridge_test
