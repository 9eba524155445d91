// epoll's busy polling on a device whose receive queue has a NAPI context
// (the boards' MACs hand frames on without one): "bpoll0", 10.99.0.1/24,
// echoes each UDP datagram sent to 10.99.0.2 as a received one through its
// NAPI context. A datagram starting "irq" raises the receive softirq as an
// interrupt would; any other is only picked up when someone polls the
// context, which only a busy poll does. The test image's
// /tests/board_epoll_busy then waits for echoes with epoll (see there), and
// the echoes its waits took in a busy poll are counted here.
#include <net/dev_core.h>
#include <net/ip.h>
#include <zavik/byteorder.h>
#include <zavik/namei.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "test_inetdev.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

napi_struct echo_napi;
skbuff_queue pending;   // echoes not yet received
int busy_deliveries;    // echoes a busy poll took
int other_deliveries;   // echoes the softirq took

// The frame sent, as the peer's answer: addresses and ports swapped (which
// leaves both checksums as they are), on a buffer of the receive side.
skbuff *echo_of(const skbuff *skb, net_device *dev) {
  constexpr unsigned int ETH = 14;
  if (skb->len < ETH + sizeof(iphdr) + 8 || skb_headlen(skb) != skb->len)
    return nullptr;
  const u8 *f = skb->data;
  if (f[12] != 0x08 || f[13] != 0x00 || f[ETH + 9] != IPPROTO_UDP)
    return nullptr;
  skbuff *e = netdev_alloc_skb_ip_align(dev, skb->len);
  if (!e)
    return nullptr;
  u8 *d = static_cast<u8 *>(skb_put(e, skb->len));
  memcpy(d, f, skb->len);
  unsigned int ihl = (f[ETH] & 15) * 4u;
  memcpy(d + ETH_ALEN, dev->dev_addr, ETH_ALEN);  // from the peer; to this device
  memcpy(d, dev->dev_addr, ETH_ALEN);
  memcpy(d + ETH + 12, f + ETH + 16, 4);
  memcpy(d + ETH + 16, f + ETH + 12, 4);
  memcpy(d + ETH + ihl, f + ETH + ihl + 2, 2);
  memcpy(d + ETH + ihl + 2, f + ETH + ihl, 2);
  e->protocol = eth_type_trans(e, dev);
  return e;
}

int echo_xmit(skbuff *skb, net_device *dev) {
  skbuff *e = echo_of(skb, dev);
  bool interrupt = false;
  if (e) {
    unsigned int payload = 14 + (skb->data[14] & 15) * 4u + 8;
    interrupt = skb->len >= payload + 3 && !memcmp(skb->data + payload, "irq", 3);
  }
  consume_skb(skb);
  if (!e)
    return NETDEV_TX_OK;
  skb_queue_tail(&pending, e);
  if (interrupt)
    napi_schedule(&echo_napi);
  return NETDEV_TX_OK;
}

int echo_poll(napi_struct *napi, int budget) {
  int work = 0;
  while (work < budget) {
    skbuff *e = skb_dequeue(&pending);
    if (!e)
      break;
    (test_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state) ? busy_deliveries : other_deliveries)++;
    napi_gro_receive(napi, e);
    work++;
  }
  if (work < budget)
    napi_complete_done(napi, work);
  return work;
}

const net_device_ops echo_ops = {.ndo_start_xmit = echo_xmit};

void echo_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &echo_ops;
  dev->flags |= IFF_NOARP;  // the peer's address is this device's own
}

}  // namespace

ZAVIK_SELFTEST(epoll_busy_poll, selftest_stage::late) {
  skb_queue_head_init(&pending);
  net_device *dev = alloc_netdev_mqs(0, "bpoll0", NET_NAME_USER, echo_setup, 1, 1);
  SELFTEST_CHECK(dev != nullptr);
  static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x99, 0, 1};  // locally administered
  memcpy(dev->dev_addr, mac, ETH_ALEN);
  netif_napi_add(dev, &echo_napi, echo_poll, 64);
  SELFTEST_CHECK_EQ(register_netdev(dev), 0);
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_open(dev), 0);
  rtnl_unlock();
  napi_enable(&echo_napi);
  SELFTEST_CHECK(echo_napi.napi_id >= 2);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ip(10, 99, 0, 1), 24, ip(10, 99, 0, 255)), 0);

  const char *argv[] = {"/tests/board_epoll_busy", nullptr};
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  // The echoes of "poll1" to "poll3" came in by busy polling, that of
  // "irq" by the softirq.
  SELFTEST_CHECK_EQ(busy_deliveries, 3);
  SELFTEST_CHECK_EQ(other_deliveries, 1);

  napi_disable(&echo_napi);
  skb_queue_purge(&pending);
  netif_napi_del(&echo_napi);
  unregister_netdev(dev);
  free_netdev(dev);
  return 0;
}

}  // namespace zavik
