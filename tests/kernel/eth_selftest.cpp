// The SoC Ethernet MAC on the board: eth0 comes up over its PHY, refuses bad
// MTUs and runt frames, takes ring sizes through its ethtool operations, asks
// the user-mode network's gateway for its address (ARP), takes a received
// descriptor's stored length only as far as its buffer reaches, and echoes
// frames of the local experimental EtherType back unchanged for a host peer;
// the instruction figures of one receive and one transmit with its reclaim.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <asm/time.h>
#include <asm/timex.h>
#include <zavik/bottom_half.h>
#include <zavik/delay.h>
#include <zavik/dma-mapping.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/etherdevice.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched_clock.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include "../../drivers/net/ethernet/ag71xx.h"
#include "gateway_arp.h"
#include "pseudo_read.h"

namespace zavik {

namespace {

constexpr u16 ETH_P_TEST = 0x88b5;

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

// The queueing discipline starts when the link watch handles the carrier-on
// event (within a second of it); frames sent before that are dropped.
void activate(net_device *dev) {
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  for (int i = 0; i < 2000 && rcu_access_pointer(txq->qdisc) == &noop_qdisc; i++)
    msleep(1);
  if (rcu_access_pointer(txq->qdisc) == &noop_qdisc)
    selftest_fail("%s: the link watch did not start the queueing discipline", dev->name);
}

net_device *bring_up() {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (!dev) {
    selftest_fail("no eth0");
    return nullptr;
  }
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    selftest_fail("eth0 did not open: %d", err);
    dev_put(dev);
    return nullptr;
  }
  for (int i = 0; i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  if (!netif_carrier_ok(dev)) {
    selftest_fail("eth0 has no link after 5 s");
    dev_put(dev);
    return nullptr;
  }
  activate(dev);
  return dev;
}

// Closes the interface, sets its MTU and opens it again, waiting for the
// link as bring_up does; false (with the failure reported) otherwise.
bool reopen_with_mtu(net_device *dev, unsigned int mtu) {
  rtnl_lock();
  dev_close(dev);
  int err = dev_set_mtu(dev, static_cast<int>(mtu));
  if (!err)
    err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    selftest_fail("eth0 did not reopen with MTU %u: %d", mtu, err);
    return false;
  }
  for (int i = 0; i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  if (!netif_carrier_ok(dev)) {
    selftest_fail("eth0 has no link after 5 s");
    return false;
  }
  activate(dev);
  return true;
}

skbuff *frame(net_device *dev, const u8 *dst, u16 type, unsigned int len) {
  skbuff *skb = alloc_skb(len + 32, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 16);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, len);
  if (len >= 14) {
    memcpy(p, dst, 6);
    memcpy(p + 6, dev->dev_addr, 6);
    p[12] = static_cast<u8>(type >> 8);
    p[13] = static_cast<u8>(type);
  }
  skb->dev = dev;
  return skb;
}

// The driver's own transmit, as the core calls it (bottom halves off).
int driver_xmit(net_device *dev, skbuff *skb) {
  local_bh_disable();
  int ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
  local_bh_enable();
  return ret;
}

// ---- Echo ---------------------------------------------------------------------------------------

volatile unsigned echoed;
int echo_frame(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  // Back to the Ethernet header: the frame leaves exactly as it came.
  skb_push(skb, ETH_HLEN);
  skb->dev = dev;
  if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
    echoed = echoed + 1;
  return NET_RX_SUCCESS;
}
packet_type echo_type = {.type = htons(ETH_P_TEST), .func = echo_frame};

}  // namespace

ZAVIK_SELFTEST(eth_frames, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  pr_info("eth selftest: link up\n");
  const ethtool_ops *ops = dev->ethtool_ops_;

  ethtool_drvinfo info = {};
  ops->get_drvinfo(dev, &info);
  SELFTEST_CHECK_EQ(strcmp(info.driver, "ag71xx"), 0);
  SELFTEST_CHECK_EQ(strcmp(info.version, "0.5.35"), 0);

  // MTU: the floor, and no change while the rings run.
  SELFTEST_CHECK_EQ(dev->netdev_ops->ndo_change_mtu(dev, 67), -EINVAL);
  SELFTEST_CHECK_EQ(dev->netdev_ops->ndo_change_mtu(dev, 1400), -EBUSY);

  // Four bytes cannot be sent: dropped and counted; five go out.
  unsigned long dropped = dev->stats.tx_dropped, sent = dev->stats.tx_packets;
  static constexpr u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  SELFTEST_CHECK_EQ(driver_xmit(dev, frame(dev, bcast, 0, 4)), NETDEV_TX_OK);
  SELFTEST_CHECK_EQ(dev->stats.tx_dropped, dropped + 1);
  SELFTEST_CHECK_EQ(driver_xmit(dev, frame(dev, bcast, 0, 5)), NETDEV_TX_OK);
  for (int i = 0; i < 100 && dev->stats.tx_packets == sent; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(dev->stats.tx_dropped, dropped + 1);
  SELFTEST_CHECK_EQ(dev->stats.tx_packets, sent + 1);

  // Ring sizes on the split ring: 100 frames are 400 descriptors, a ring of
  // 512; 300 receive descriptors are capped at 256. The interface restarts.
  ethtool_ringparam r = {};
  ops->get_ringparam(dev, &r);
  SELFTEST_CHECK_EQ(r.tx_pending, 128u);
  SELFTEST_CHECK_EQ(r.rx_pending, 256u);
  r.tx_pending = 100;
  r.rx_pending = 300;
  rtnl_lock();
  int err = ops->set_ringparam(dev, &r);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  ethtool_ringparam back = {};
  ops->get_ringparam(dev, &back);
  SELFTEST_CHECK_EQ(back.tx_pending, 128u);
  SELFTEST_CHECK_EQ(back.rx_pending, 256u);
  r.rx_mini_pending = 1;
  SELFTEST_CHECK_EQ(ops->set_ringparam(dev, &r), -EINVAL);
  // A smaller transmit ring for the rest: 16 frames, 64 descriptors, which
  // the frames below go round more than once.
  r.rx_mini_pending = 0;
  r.tx_pending = 16;
  r.rx_pending = 256;
  rtnl_lock();
  err = ops->set_ringparam(dev, &r);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  ops->get_ringparam(dev, &back);
  SELFTEST_CHECK_EQ(back.tx_pending, 16u);
  for (int i = 0; i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  SELFTEST_CHECK(netif_carrier_ok(dev));
  activate(dev);

  // A three-descriptor frame the engine has handed back only in part (its
  // first two descriptors done, its last not): the reclaim leaves it, and
  // takes it whole once the last is done. It is written into the drained
  // ring by hand while the engine is idle, and the engine is pointed past
  // it afterwards (the ARP request below is sent as usual).
  {
    ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
    ag71xx_ring *ring = &ag->tx_ring;
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    skbuff *skb = frame(dev, bcast, ETH_P_TEST, 1100);
    SELFTEST_CHECK(skb);
    local_bh_disable();
    scope_exit bh([] { local_bh_enable(); });
    SELFTEST_CHECK_EQ(ring->dirty, ring->curr);
    const u32 mask = ag71xx_ring_size(ring) - 1, head = ring->curr;
    ag71xx_ring_desc(ring, head & mask)->ctrl = DESC_EMPTY | DESC_MORE | 512;
    ag71xx_ring_desc(ring, (head + 1) & mask)->ctrl = DESC_EMPTY | DESC_MORE | 512;
    ag71xx_desc *last = ag71xx_ring_desc(ring, (head + 2) & mask);
    last->ctrl = 76;
    ring->buf[(head + 2) & mask].skb = skb;
    ring->buf[(head + 2) & mask].len = 1100;
    netdev_tx_sent_queue(txq, 1100);
    ring->curr = head + 3;
    txq->trans_start = jiffies;  // too recent for the stuck-DMA check
    const unsigned long packets = dev->stats.tx_packets, bytes = dev->stats.tx_bytes;
    SELFTEST_CHECK_EQ(ag71xx_tx_packets(ag, false), 0);
    SELFTEST_CHECK_EQ(ring->dirty, head);
    SELFTEST_CHECK(ring->buf[(head + 2) & mask].skb == skb);
    last->ctrl |= DESC_EMPTY;
    SELFTEST_CHECK_EQ(ag71xx_tx_packets(ag, false), 1);
    SELFTEST_CHECK_EQ(ring->dirty, head + 3);
    SELFTEST_CHECK_EQ(dev->stats.tx_packets, packets + 1);
    SELFTEST_CHECK_EQ(dev->stats.tx_bytes, bytes + 1100);
    ag71xx_wr(ag, AG71XX_REG_TX_DESC, ring->descs_dma + AG71XX_DESC_SIZE * ((head + 3) & mask));
  }

  // A 42-byte ARP request (padded to 60 on the cable) gets the gateway's reply.
  dev_add_pack(&arp_type);
  scope_exit unarp([] { dev_remove_pack(&arp_type); });
  arp_answered = false;
  SELFTEST_CHECK_EQ(dev_queue_xmit(arp_request(dev)), NET_XMIT_SUCCESS);
  for (int i = 0; i < 2000 && !arp_answered; i++)
    msleep(1);
  SELFTEST_CHECK(arp_answered);
  SELFTEST_CHECK(arp_len >= 28u);

  // Frames the split ring cuts into two or three descriptors, at the cut's
  // edges (a last descriptor of 5 to 8 bytes, one before it short by 4),
  // four rounds of them (76 descriptors on the 64 of the ring); the capture
  // shows each as it was handed over.
  static constexpr unsigned split_lens[] = {515, 516, 517, 600, 1024, 1028, 1030, 1514};
  for (int round = 0; round < 4; round++) {
    sent = dev->stats.tx_packets;
    for (unsigned n : split_lens) {
      skbuff *skb = frame(dev, bcast, ETH_P_TEST, n);
      SELFTEST_CHECK(skb);
      for (unsigned i = 14; i < n; i++)
        skb->data[i] = static_cast<u8>(((i - 14) * 7 + n) % 251);
      SELFTEST_CHECK_EQ(driver_xmit(dev, skb), NETDEV_TX_OK);
    }
    for (int i = 0; i < 1000 && dev->stats.tx_packets < sent + ARRAY_SIZE(split_lens); i++)
      msleep(1);
    SELFTEST_CHECK_EQ(dev->stats.tx_packets, sent + ARRAY_SIZE(split_lens));
  }

  // The counters in sysfs and /proc/net/dev.
  char buf[1024];
  char want[64];
  SELFTEST_CHECK(read_pseudo("sysfs", "class/net/eth0/statistics/tx_dropped", buf, sizeof(buf)) > 0);
  snprintf(want, sizeof(want), "%lu\n", dev->stats.tx_dropped);
  SELFTEST_CHECK_EQ(strcmp(buf, want), 0);
  SELFTEST_CHECK(read_pseudo("proc", "1/net/dev", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(strstr(buf, "Inter-|   Receive") == buf);
  const char *line = strstr(buf, "  eth0: ");
  SELFTEST_CHECK(line);
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  char row[200];
  snprintf(row, sizeof(row), "  eth0: %7llu %7llu %4llu %4llu %4llu", static_cast<unsigned long long>(st.rx_bytes),
           static_cast<unsigned long long>(st.rx_packets), static_cast<unsigned long long>(st.rx_errors),
           static_cast<unsigned long long>(st.rx_dropped + st.rx_missed_errors),
           static_cast<unsigned long long>(st.rx_fifo_errors));
  SELFTEST_CHECK(strncmp(line, row, strlen(row)) == 0);
  return 0;
}

// Echoes frames of the test EtherType until the peer has had three of them
// or 30 s pass; takes a flood of 300 frames with its interrupts masked (until
// the ring overflows) and echoes one more; then waits for the peer to take the cable away.
ZAVIK_SELFTEST(eth_echo, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  echoed = 0;
  dev_add_pack(&echo_type);
  scope_exit unecho([] { dev_remove_pack(&echo_type); });
  pr_info("eth selftest: echo ready\n");
  const unsigned want = 3;
  for (int i = 0; i < 30000 && echoed < want; i++)
    msleep(1);
  pr_info("eth selftest: echoed %u\n", echoed);
  SELFTEST_CHECK_EQ(echoed, want);

  // A flood while the MAC's interrupts are masked overruns the 256-frame
  // ring: counted once, and receiving goes on once the poll has run.
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  const unsigned long fifo = dev->stats.rx_fifo_errors;
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
  pr_info("eth selftest: flood ready\n");
  // The host peer runs in real time: wait for the ring to overflow (up to
  // 60 s) rather than for a fixed time, then let the rest of the flood in.
  for (int i = 0; i < 60000 && !(ag71xx_rr(ag, AG71XX_REG_RX_STATUS) & RX_STATUS_OF); i++)
    msleep(1);
  msleep(200);
  local_bh_disable();
  ag71xx_int_enable(ag, AG71XX_INT_INIT);
  napi_schedule(&ag->napi);
  local_bh_enable();
  msleep(200);
  SELFTEST_CHECK_EQ(dev->stats.rx_fifo_errors, fifo + 1);
  pr_info("eth selftest: flood done\n");
  for (int i = 0; i < 10000 && echoed < want + 1; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(echoed, want + 1);
  pr_info("eth selftest: echoed after the flood\n");
  // Then the peer pulls the cable: the link goes down with the PHY's next poll.
  for (int i = 0; i < 30000 && netif_carrier_ok(dev); i++)
    msleep(1);
  SELFTEST_CHECK(!netif_carrier_ok(dev));
  // The console's stamps count from the scheduler clock's start, a few
  // milliseconds after power-on; the count register (never written) counts
  // from power-on, as the emulator's virtual time does. The host puts its
  // cable time on the stamps' clock through one reading of both.
  unsigned long flags;
  local_irq_save(flags);
  const u32 count = read_c0_count();
  const u64 stamp = sched_clock();
  local_irq_restore(flags);
  pr_info("eth selftest: count %u at %llu ns, %u Hz\n", count, static_cast<unsigned long long>(stamp),
          mips_hpt_frequency);
  return 0;
}

// The driver's instructions for one frame each way, on the user-mode
// network: the MAC's interrupts are masked so that the test schedules and
// runs the poll itself. Receive: a poll that takes the gateway's 64-byte ARP reply, less
// the network core's own part (the same frame handed to netif_receive_skb
// directly). Transmit: the transmit operation plus the reclaim of the sent
// frame.
ZAVIK_SELFTEST(eth_bench, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  dev_add_pack(&arp_type);
  scope_exit unarp([] { dev_remove_pack(&arp_type); });
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
  scope_exit reenable([&] { ag71xx_int_enable(ag, AG71XX_INT_INIT); });

  u32 tx = 0, rx = 0, core = 0;
  for (int round = 0; round < 2; round++) {  // the first warms the caches
    arp_answered = false;
    skbuff *req = arp_request(dev);
    SELFTEST_CHECK(req);
    unsigned long flags;
    local_irq_save(flags);
    retired_start();
    u32 t0 = retired();
    (void)ag71xx_hard_start_xmit(req, dev);
    u32 t1 = retired();
    local_irq_restore(flags);
    msleep(20);  // sent, and the reply stored in the ring
    local_bh_disable();
    local_irq_save(flags);
    retired_start();
    u32 t2 = retired();
    int reclaimed = ag71xx_tx_packets(ag, false);
    u32 t3 = retired();
    local_irq_restore(flags);
    SELFTEST_CHECK_EQ(reclaimed, 1);
    // One frame waits; keep a copy for the core's share.
    ag71xx_ring *ring = &ag->rx_ring;
    ag71xx_desc *d = ag71xx_ring_desc(ring, ring->curr & (ag71xx_ring_size(ring) - 1));
    SELFTEST_CHECK(!(d->ctrl & DESC_EMPTY));
    SELFTEST_CHECK_EQ(d->ctrl & ag->desc_pktlen_mask, 68u);  // 64 bytes and the FCS
    // As the interrupt would: the poll is scheduled, then runs.
    napi_schedule(&ag->napi);
    local_irq_save(flags);
    retired_start();
    u32 t4 = retired();
    int got = ag71xx_poll(&ag->napi, AG71XX_NAPI_WEIGHT);
    u32 t5 = retired();
    ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);  // the poll turned them on again
    local_irq_restore(flags);
    SELFTEST_CHECK_EQ(got, 1);
    SELFTEST_CHECK(arp_answered);
    // The core's part of the same frame.
    skbuff *copy = arp_request(dev);
    SELFTEST_CHECK(copy);
    copy->protocol = eth_type_trans(copy, dev);
    local_irq_save(flags);
    retired_start();
    u32 t6 = retired();
    (void)netif_receive_skb(copy);
    u32 t7 = retired();
    local_irq_restore(flags);
    local_bh_enable();
    tx = (t1 - t0) + (t3 - t2);
    rx = t5 - t4;
    core = t7 - t6;
  }
  pr_info("eth bench: receive of a 64-byte frame, driver share %u instructions (budget 800)\n", rx - core);
  pr_info("eth bench: transmit and reclaim of a 64-byte frame, driver share %u instructions (budget 500)\n", tx);
  SELFTEST_CHECK(rx > core);
  return 0;
}

// The stored length of a received descriptor against the buffer behind the
// receive offset: the gateway's 64-byte ARP reply waits in the ring (the
// MAC's interrupts masked) and its length is rewritten before the poll runs.
// Up to the buffer's room plus the FCS the frame is taken, that length less
// the FCS; one byte more, or a length without room for the FCS, counts a
// length error and nothing is handed up.
ZAVIK_SELFTEST(eth_rx_lengths, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  dev_add_pack(&arp_type);
  scope_exit unarp([] { dev_remove_pack(&arp_type); });
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
  scope_exit reenable([&] { ag71xx_int_enable(ag, AG71XX_INT_INIT); });

  // The limit follows the receive buffer's size: the second round runs
  // after the interface was reopened with a smaller MTU (and smaller
  // buffers), the last reopen puts the MTU back.
  const unsigned int mtu = dev->mtu;
  scope_exit restore([&] {
    if (dev->mtu != mtu)
      (void)reopen_with_mtu(dev, mtu);
  });
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      const u32 before = ag->rx_buf_size;
      if (!reopen_with_mtu(dev, mtu - 100))
        return 1;
      SELFTEST_CHECK(ag->rx_buf_size < before);
      ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
    }
    const u32 room = ag->rx_buf_size - ag71xx_rx_offset(ag), mask = ag->desc_pktlen_mask;
    SELFTEST_CHECK(room + 5 <= mask);
    const struct {
      u32 stored;  // 0: as the MAC stored it
      bool taken;
    } cases[] = {{0, true}, {room + 4, true}, {room + 5, false}, {mask, false}, {3, false}};
    ag71xx_ring *ring = &ag->rx_ring;
    for (const auto &c : cases) {
      arp_answered = false;
      SELFTEST_CHECK_EQ(driver_xmit(dev, arp_request(dev)), NETDEV_TX_OK);
      // The reply stored and the request's completion reported, so that the
      // poll finds nothing more to do once it has taken the reply.
      ag71xx_desc *d = ag71xx_ring_desc(ring, ring->curr & (ag71xx_ring_size(ring) - 1));
      auto waiting = [&] { return (d->ctrl & DESC_EMPTY) || !(ag71xx_rr(ag, AG71XX_REG_TX_STATUS) & TX_STATUS_PS); };
      for (int i = 0; i < 2000 && waiting(); i++)
        msleep(1);
      SELFTEST_CHECK(!(d->ctrl & DESC_EMPTY));
      SELFTEST_CHECK(ag71xx_rr(ag, AG71XX_REG_TX_STATUS) & TX_STATUS_PS);
      SELFTEST_CHECK_EQ(d->ctrl & mask, 68u);  // 64 bytes and the FCS
      const u32 stored = c.stored ? c.stored : 68;
      d->ctrl = (d->ctrl & ~mask) | stored;
      const unsigned long errors = dev->stats.rx_length_errors, packets = dev->stats.rx_packets,
                          rx_bytes = dev->stats.rx_bytes;
      // As the interrupt would: the poll is scheduled, then runs (in the
      // receive softirq's context: bottom halves off, interrupts on). Nothing
      // is pending once it has run, so masking again leaves no poll behind.
      local_bh_disable();
      napi_schedule(&ag->napi);
      int got = ag71xx_poll(&ag->napi, AG71XX_NAPI_WEIGHT);
      ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);  // the poll turned them on again
      local_bh_enable();
      SELFTEST_CHECK_EQ(got, 1);
      SELFTEST_CHECK_EQ(dev->stats.rx_length_errors - errors, c.taken ? 0u : 1u);
      SELFTEST_CHECK_EQ(dev->stats.rx_packets - packets, c.taken ? 1u : 0u);
      SELFTEST_CHECK_EQ(dev->stats.rx_bytes - rx_bytes, c.taken ? stored - 4 : 0u);
      SELFTEST_CHECK_EQ(arp_answered, c.taken);
      if (c.taken)
        SELFTEST_CHECK_EQ(arp_len, stored - 4 - ETH_HLEN);
    }
  }
  return 0;
}

// A refill that ran out of memory left the slot behind the ring's head
// without a buffer (and out of the hardware's hands): the next poll, with
// nothing received, still refills it and hands it back instead of taking
// the out-of-memory path again.
ZAVIK_SELFTEST(eth_refill_retry, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
  scope_exit reenable([&] { ag71xx_int_enable(ag, AG71XX_INT_INIT); });

  ag71xx_ring *ring = &ag->rx_ring;
  const u32 mask = ag71xx_ring_size(ring) - 1;
  SELFTEST_CHECK_EQ(ring->curr, ring->dirty);
  SELFTEST_CHECK(ag71xx_ring_desc(ring, ring->curr & mask)->ctrl & DESC_EMPTY);
  // The state a failed refill of the last slot taken leaves.
  const u32 i = (ring->dirty - 1) & mask;
  ag71xx_desc *d = ag71xx_ring_desc(ring, i);
  ag71xx_buf *buf = &ring->buf[i];
  d->ctrl &= ~DESC_EMPTY;
  dma_unmap_single(&ag->pdev->dev, buf->dma_addr, ag->rx_buf_size, DMA_FROM_DEVICE);
  page_frag_free(buf->rx_buf);
  buf->rx_buf = nullptr;
  ring->dirty--;

  local_bh_disable();
  napi_schedule(&ag->napi);
  int got = ag71xx_poll(&ag->napi, AG71XX_NAPI_WEIGHT);
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);  // the poll turned them on again
  local_bh_enable();
  SELFTEST_CHECK_EQ(got, 0);
  SELFTEST_CHECK(buf->rx_buf != nullptr);
  SELFTEST_CHECK(d->ctrl & DESC_EMPTY);
  SELFTEST_CHECK_EQ(ring->dirty, ring->curr);
  SELFTEST_CHECK(!timer_pending(&ag->oom_timer));
  return 0;
}

// With the emulator's faults on eth0's MAC (the first frame sent is never
// completed, the first received is stored as 2 bytes): the gateway's answer
// to the first request is counted as a length error and not delivered; the
// stalled queue times out, the restart rebuilds the rings, and the next
// request is answered.
ZAVIK_SELFTEST(eth_faults, selftest_stage::late) {
  net_device *dev = bring_up();
  if (!dev)
    return 1;
  scope_exit put([&] { dev_put(dev); });
  dev_add_pack(&arp_type);
  scope_exit unarp([] { dev_remove_pack(&arp_type); });
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  const unsigned long length_errors = dev->stats.rx_length_errors, tx_errors = dev->stats.tx_errors,
                      timeouts = txq->trans_timeout, received = dev->stats.rx_packets;

  arp_answered = false;
  SELFTEST_CHECK_EQ(dev_queue_xmit(arp_request(dev)), NET_XMIT_SUCCESS);
  for (int i = 0; i < 2000 && dev->stats.rx_length_errors == length_errors; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(dev->stats.rx_length_errors, length_errors + 1);
  SELFTEST_CHECK_EQ(dev->stats.rx_packets, received);
  SELFTEST_CHECK(!arp_answered);

  // The held frame keeps the queue stopped until the watchdog fires.
  for (int i = 0; i < 15000 && txq->trans_timeout == timeouts; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(txq->trans_timeout, timeouts + 1);
  for (int i = 0; i < 5000 && netif_xmit_stopped(txq); i++)
    msleep(1);
  SELFTEST_CHECK(!netif_xmit_stopped(txq));
  // The unfinished descriptor was counted when the old ring went.
  SELFTEST_CHECK_EQ(dev->stats.tx_errors, tx_errors + 1);

  SELFTEST_CHECK_EQ(dev_queue_xmit(arp_request(dev)), NET_XMIT_SUCCESS);
  for (int i = 0; i < 2000 && !arp_answered; i++)
    msleep(1);
  SELFTEST_CHECK(arp_answered);
  return 0;
}

}  // namespace zavik
