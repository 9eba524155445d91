// The SoC Ethernet MAC: probe and removal, the hardware set-up sequences, the
// descriptor rings, open and stop, the MTU rule and the driver's start-up.
#include <asm/mach-ath79/ath79.h>
#include <zavik/delay.h>
#include <zavik/dma-mapping.h>
#include <zavik/dmapool.h>
#include <zavik/mm_types.h>
#include <zavik/rtnetlink.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ag71xx.h"

namespace zavik {

namespace {

// Brings the MAC up in two stages. Probe maps the registers, fills in the per-device state, resets
// the hardware and connects the PHY before it registers the net device. ag71xx_open then sizes the
// receive buffers from the MTU, builds both rings and points the DMA engines at them, while the
// receiver and the interrupts are switched on later, in __ag71xx_link_adjust. ag71xx_hw_disable is
// the common way down for stop, for the restart work and for an open whose PHY start fails. Ring
// memory lives only between ag71xx_rings_init and ag71xx_rings_cleanup, so whatever touches it has
// to run between those two.
int ag71xx_do_ioctl(net_device *dev, ifreq *ifr, int cmd) {
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  switch (cmd) {
    case 0x8947:  // SIOCGMIIPHY
    case 0x8948:  // SIOCGMIIREG
    case 0x8949:  // SIOCSMIIREG
      // On a fixed link phy_dev stays null, so the MII requests have nothing to answer them.
      if (!ag->phy_dev)
        return -EOPNOTSUPP;
      return phy_mii_ioctl(ag->phy_dev, ifr, cmd);
    default:
      return -EOPNOTSUPP;
  }
}

const net_device_ops ag71xx_netdev_ops = {
    .ndo_open = ag71xx_open,
    .ndo_stop = ag71xx_stop,
    .ndo_start_xmit = ag71xx_hard_start_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = ag71xx_do_ioctl,
    .ndo_change_mtu = ag71xx_change_mtu,
    .ndo_tx_timeout = ag71xx_tx_timeout,
};

// The cast turns a negative mode into a large number, so this one comparison keeps values outside
// the range on both sides away from phy_modes.
const char *ag71xx_mode_name(phy_interface_t mode) {
  if (static_cast<unsigned>(mode) > PHY_INTERFACE_MODE_10GKR)
    return "unknown";
  return phy_modes(mode);
}

// Probe runs in process context: the long reset waits sleep.
void ag71xx_hw_init(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  u32 reset_mask = pdata->reset_bit;
  // Interrupts and both DMA engines go off first, so that the resets below do not hit a running
  // transfer.
  ag71xx_hw_stop(ag);
  if (pdata->flags & AG71XX_FLAG_AR724X) {
    // The PHY's own reset bits are pulsed first and left out of the MAC's.
    u32 phy_reset = reset_mask & 0x1100;
    ath79_device_reset_set(phy_reset);
    msleep(50);
    ath79_device_reset_clear(phy_reset);
    msleep(200);
    // With a reset_bit of 0x3300, the pulse above covers 0x1100 and the MAC's own reset below is
    // left with 0x2200.
    reset_mask &= ~0x1100u;
  }
  // MAC_CFG1_SR stays set through the reset; ag71xx_hw_setup drops it by writing the whole
  // register.
  ag71xx_sb(ag, AG71XX_REG_MAC_CFG1, MAC_CFG1_SR);
  udelay(20);
  ath79_device_reset_set(reset_mask);
  msleep(100);
  ath79_device_reset_clear(reset_mask);
  msleep(200);
  ag71xx_hw_setup(ag);
  // Needs ag->stop_desc_dma, because this is where both engines get parked on that descriptor.
  ag71xx_dma_reset(ag);
}

// Chains the transmit descriptors into a circle and marks each one DESC_EMPTY, which on this ring
// means that nothing is waiting to be sent. The queue's byte accounting restarts with the indices,
// as no frame is in flight any more.
void ag71xx_ring_tx_init(ag71xx *ag) {
  ag71xx_ring *ring = &ag->tx_ring;
  const u32 size = ag71xx_ring_size(ring);
  for (u32 i = 0; i < size; i++) {
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    // The mask closes the circle and needs a power-of-two size: with 128 descriptors, entry 127
    // gets (127 + 1) & 127 = 0 as its successor.
    d->next = ring->descs_dma + AG71XX_DESC_SIZE * ((i + 1) & (size - 1));
    d->ctrl = DESC_EMPTY;
    ring->buf[i].skb = nullptr;
    ring->buf[i].len = 0;
  }
  ag71xx_wmb();
  ring->curr = 0;
  ring->dirty = 0;
  netdev_tx_reset_queue(netdev_get_tx_queue(ag->dev, 0));
}

// Links all descriptors in a first pass and attaches buffers in a second, so the chain is complete
// even when an allocation fails halfway. On -ENOMEM the buffers already attached stay in place,
// and the caller has to run ag71xx_rings_cleanup to release them.
int ag71xx_ring_rx_init(ag71xx *ag) {
  ag71xx_ring *ring = &ag->rx_ring;
  const u32 size = ag71xx_ring_size(ring);
  const u32 offset = ag71xx_rx_offset(ag);
  int ret = 0;
  for (u32 i = 0; i < size; i++) {
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    d->next = ring->descs_dma + AG71XX_DESC_SIZE * ((i + 1) & (size - 1));
  }
  for (u32 i = 0; i < size; i++) {
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    if (!ag71xx_fill_rx_buf(ag, &ring->buf[i], offset, netdev_alloc_frag)) {
      ret = -ENOMEM;
      break;
    }
    // Set only once the buffer is attached, since on this ring DESC_EMPTY offers the descriptor to
    // the MAC for filling.
    d->ctrl = DESC_EMPTY;
  }
  ag71xx_wmb();
  ring->curr = 0;
  ring->dirty = 0;
  return ret;
}

void ag71xx_ring_rx_clean(ag71xx *ag) {
  ag71xx_ring *ring = &ag->rx_ring;
  if (!ring->buf)
    return;
  const u32 size = ag71xx_ring_size(ring);
  for (u32 i = 0; i < size; i++) {
    // Slots that ag71xx_ring_rx_init never reached are still null from kcalloc, which lets a
    // partly filled ring be cleaned by the same loop.
    if (!ring->buf[i].rx_buf)
      continue;
    // The length must equal the one used for mapping. rx_buf_size is set only in ag71xx_open,
    // before the rings are built, so it still matches here.
    dma_unmap_single(&ag->pdev->dev, ring->buf[i].dma_addr, ag->rx_buf_size, DMA_FROM_DEVICE);
    page_frag_free(ring->buf[i].rx_buf);
    ring->buf[i].rx_buf = nullptr;
  }
}

// Drops the frames still queued between dirty and curr. The hardware must already be stopped,
// because buffers are freed whether or not they were sent.
void ag71xx_ring_tx_clean(ag71xx *ag) {
  ag71xx_ring *ring = &ag->tx_ring;
  net_device *dev = ag->dev;
  if (!ring->buf)
    return;
  const u32 mask = ag71xx_ring_size(ring) - 1;
  u32 bytes = 0, pkts = 0;
  while (ring->curr != ring->dirty) {
    // curr and dirty count upwards without being wrapped, and only the mask turns them into slots:
    // on a ring of 64, a dirty of 70 means slot 6.
    u32 i = ring->dirty & mask;
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    // Without DESC_EMPTY the descriptor was never reported as sent, so it counts as a transmit
    // error.
    if (!(d->ctrl & DESC_EMPTY)) {
      d->ctrl = 0;
      dev->stats.tx_errors++;
    }
    // A frame may cover several descriptors, so packets and bytes are counted only at a slot that
    // holds an skb.
    if (ring->buf[i].skb) {
      bytes += ring->buf[i].len;
      pkts++;
      dev_kfree_skb_any(ring->buf[i].skb);
    }
    ring->buf[i].skb = nullptr;
    ring->dirty++;
  }
  ag71xx_wmb();
  netdev_tx_completed_queue(netdev_get_tx_queue(dev, 0), pkts, bytes);
}

// Gets polling and both descriptor pointers ready but does not start reception; RX_CTRL and the
// interrupt mask are written when the link comes up.
void ag71xx_hw_enable(ag71xx *ag) {
  napi_enable(&ag->napi);
  ag71xx_wr(ag, AG71XX_REG_TX_DESC, ag->tx_ring.descs_dma);
  ag71xx_wr(ag, AG71XX_REG_RX_DESC, ag->rx_ring.descs_dma);
  netif_tx_start_queue(netdev_get_tx_queue(ag->dev, 0));
}

// The order matters. The engines are stopped and moved off the rings, napi_disable waits for a
// poll that is still running, and the timer is deleted once no poll is left that could start it
// again. Only then can the ring memory be freed. It sleeps, so it needs process context.
void ag71xx_hw_disable(ag71xx *ag) {
  netif_tx_stop_queue(netdev_get_tx_queue(ag->dev, 0));
  ag71xx_hw_stop(ag);
  ag71xx_dma_reset(ag);
  napi_disable(&ag->napi);
  del_timer_sync(&ag->oom_timer);
  ag71xx_rings_cleanup(ag);
}

// Memory, mapping, interrupt and net device are all device-managed, so the early error returns
// have nothing to undo. Only the PHY connection has to be released by hand when registration
// fails.
int ag71xx_probe(platform_device *pdev) {
  ag71xx_platform_data *pdata = static_cast<ag71xx_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data specified\n");
    return -ENXIO;
  }
  // A phy_mask selects addresses on a bus, so it makes no sense without the bus device.
  if (pdata->phy_mask && !pdata->mii_bus_dev) {
    dev_err(&pdev->dev, "no MII bus device specified\n");
    return -EINVAL;
  }
  net_device *dev = devm_alloc_etherdev_mqs(&pdev->dev, sizeof(ag71xx), 1, 1);
  if (!dev)
    return -ENOMEM;
  if (!pdata->max_frame_len || !pdata->desc_pktlen_mask)
    return -EINVAL;
  if (!platform_get_resource(pdev, IORESOURCE_MEM, 0))
    return -EINVAL;

  SET_NETDEV_DEV(dev, &pdev->dev);
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  ag->pdev = pdev;
  ag->dev = dev;
  ag->msg_enable = ag71xx_msg_enable(ag71xx_msg_level);

  resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "mac_base");
  if (!res) {
    dev_err(&pdev->dev, "no mac_base resource found\n");
    return -ENXIO;
  }
  ag->mac_base = devm_ioremap_nocache(&pdev->dev, res->start, resource_size(res));
  if (!ag->mac_base)
    return -ENOMEM;

  dev->irq = platform_get_irq(pdev, 0);
  int err = devm_request_irq(&pdev->dev, static_cast<unsigned>(dev->irq), ag71xx_interrupt, 0, dev_name(&pdev->dev),
                             dev);
  if (err) {
    dev_err(&pdev->dev, "unable to request IRQ %d\n", dev->irq);
    return err;
  }

  dev->base_addr = reinterpret_cast<unsigned long>(ag->mac_base);
  dev->netdev_ops = &ag71xx_netdev_ops;
  dev->ethtool_ops_ = &ag71xx_ethtool_ops;
  INIT_DELAYED_WORK(&ag->restart_work, ag71xx_restart_work_func);
  setup_timer(&ag->oom_timer, ag71xx_oom_timer_handler, reinterpret_cast<unsigned long>(ag));

  ag->rx_ring.order = ag71xx_ring_order(AG71XX_RX_RING_SIZE_DEFAULT);
  ag->max_frame_len = pdata->max_frame_len;
  ag->desc_pktlen_mask = pdata->desc_pktlen_mask;
  ag->rx_offset = ag71xx_compute_rx_offset(pdata);
  ag->ar724x = pdata->flags & AG71XX_FLAG_AR724X;
  ag->ddr_flush = pdata->ddr_flush;
  // These two families send each frame from a single descriptor. The others cut frames into
  // pieces, so their ring is made larger by the descriptors a packet may need, to hold the same
  // number of frames.
  if (pdata->flags & (AG71XX_FLAG_AR91XX | AG71XX_FLAG_AR724X)) {
    ag->tx_ring.order = ag71xx_ring_order(AG71XX_TX_RING_SIZE_DEFAULT);
  } else {
    ag->tx_ring.desc_split = AG71XX_TX_RING_SPLIT;
    ag->tx_ring.order = ag71xx_ring_order(AG71XX_TX_RING_SIZE_DEFAULT * AG71XX_TX_RING_DS_PER_PKT);
  }

  dma_addr_t park;
  // Has to exist before ag71xx_hw_init below, whose last step points both engines at it.
  ag->stop_desc = static_cast<ag71xx_desc *>(dmam_alloc_coherent(&pdev->dev, sizeof(ag71xx_desc), &park, GFP_KERNEL));
  if (!ag->stop_desc)
    return -ENOMEM;
  ag->stop_desc_dma = static_cast<u32>(park);
  ag->stop_desc->data = 0;
  ag->stop_desc->ctrl = 0;
  // Its next pointer leads back to itself and its ctrl lacks DESC_EMPTY, so a parked receive
  // engine finds no descriptor to fill and never walks into freed memory.
  ag->stop_desc->next = ag->stop_desc_dma;

  memcpy(dev->dev_addr, pdata->mac_addr, ETH_ALEN);
  netif_napi_add(dev, &ag->napi, ag71xx_poll, AG71XX_NAPI_WEIGHT);

  ag71xx_wr(ag, AG71XX_REG_MAC_CFG1, 0);
  ag71xx_hw_init(ag);

  err = ag71xx_phy_connect(ag);
  if (err)
    return err;

  platform_set_drvdata(pdev, dev);
  // Comes after the rest of the set-up because the device can be opened as soon as it is
  // registered, even before this call returns.
  err = register_netdev(dev);
  if (err) {
    dev_err(&pdev->dev, "unable to register net device\n");
    platform_set_drvdata(pdev, nullptr);
    ag71xx_phy_disconnect(ag);
    return err;
  }
  pr_info("%s: Atheros AG71xx at 0x%08lx, irq %d, mode: %s\n", dev->name, dev->base_addr, dev->irq,
          ag71xx_mode_name(pdata->phy_if_mode));
  return 0;
}

int ag71xx_remove(platform_device *pdev) {
  net_device *dev = static_cast<net_device *>(platform_get_drvdata(pdev));
  if (!dev)
    return 0;
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  ag71xx_phy_disconnect(ag);
  unregister_netdev(dev);
  platform_set_drvdata(pdev, nullptr);
  return 0;
}

platform_driver ag71xx_driver = {
    .probe = ag71xx_probe,
    .remove = ag71xx_remove,
    .driver = {.name = AG71XX_DRV_NAME},
};

int __init ag71xx_module_init() {
  // The MDIO driver goes first: the MAC's probe looks up its bus in ag71xx_phy_connect and fails
  // with -ENODEV instead of waiting when no bus is there yet.
  int ret = ag71xx_mdio_driver_init();
  if (ret)
    return ret;
  ret = platform_driver_register(&ag71xx_driver);
  if (ret)
    ag71xx_mdio_driver_exit();
  return ret;
}
device_initcall(ag71xx_module_init);

}  // namespace

// Turns a level into a mask with that many low bits set: 3 gives 0x7, 31 gives 0x7fffffff and 0
// turns all messages off. A level outside 0 to 31 gives the default mask 0xff.
u32 ag71xx_msg_enable(int level) {
  if (level < 0 || level > 31)
    return 0xff;
  return level == 0 ? 0 : static_cast<u32>((1ull << level) - 1);
}

void ag71xx_hw_stop(ag71xx *ag) {
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, 0);
  ag71xx_wr(ag, AG71XX_REG_RX_CTRL, 0);
  ag71xx_wr(ag, AG71XX_REG_TX_CTRL, 0);
}

// Writes the settings that do not depend on the link. It is called after each MAC reset, and
// __ag71xx_link_adjust adds speed, duplex and the remaining FIFO values on top.
void ag71xx_hw_setup(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  u32 cfg1 = MAC_CFG1_RXE | MAC_CFG1_SRX | MAC_CFG1_STX | MAC_CFG1_TXE;
  if (pdata->board_flags & AG71XX_BOARD_FLOW_CONTROL)
    cfg1 |= MAC_CFG1_TFC | MAC_CFG1_RFC;
  ag71xx_wr(ag, AG71XX_REG_MAC_CFG1, cfg1);
  ag71xx_sb(ag, AG71XX_REG_MAC_CFG2, MAC_CFG2_PAD_CRC_EN | MAC_CFG2_LEN_CHECK);
  // The frame limit is only cleared here. ag71xx_open and ag71xx_fast_reset write the real one
  // afterwards.
  ag71xx_wr(ag, AG71XX_REG_MAC_MFL, 0);
  ag71xx_wr(ag, AG71XX_REG_FIFO_CFG0, 0x00001f00);
  if (pdata->flags & AG71XX_FLAG_AR724X) {
    ag71xx_wr(ag, AG71XX_REG_FIFO_CFG1, 0x0010ffff);
    ag71xx_wr(ag, AG71XX_REG_FIFO_CFG2, 0x015500aa);
  } else {
    ag71xx_wr(ag, AG71XX_REG_FIFO_CFG1, 0x0fff0000);
    ag71xx_wr(ag, AG71XX_REG_FIFO_CFG2, 0x00001fff);
  }
  ag71xx_wr(ag, AG71XX_REG_FIFO_CFG4, 0x0000ffff);
  ag71xx_wr(ag, AG71XX_REG_FIFO_CFG5, 0x0007efef);
}

// Leaves both engines off, parked and with no status pending. It overwrites the descriptor
// registers, so a caller that wants to go on with a ring has to load them again.
void ag71xx_dma_reset(ag71xx *ag) {
  ag71xx_wr(ag, AG71XX_REG_RX_CTRL, 0);
  ag71xx_wr(ag, AG71XX_REG_TX_CTRL, 0);
  // Gives a transfer in progress time to end before the descriptor pointers change. It is a busy
  // wait because the link callback gets here with interrupts off.
  mdelay(1);
  // Park both engines on the descriptor that points at itself.
  ag71xx_wr(ag, AG71XX_REG_TX_DESC, ag->stop_desc_dma);
  ag71xx_wr(ag, AG71XX_REG_RX_DESC, ag->stop_desc_dma);
  // Drain the counts of sent and received frames, then the error bits.
  for (int i = 0; i < 256; i++) {
    ag71xx_wr(ag, AG71XX_REG_RX_STATUS, RX_STATUS_PR);
    ag71xx_wr(ag, AG71XX_REG_TX_STATUS, TX_STATUS_PS);
  }
  ag71xx_wr(ag, AG71XX_REG_RX_STATUS, RX_STATUS_OF | RX_STATUS_BE);
  ag71xx_wr(ag, AG71XX_REG_TX_STATUS, TX_STATUS_UR | TX_STATUS_BE);
  u32 val = ag71xx_rr(ag, AG71XX_REG_RX_STATUS);
  if (val)
    pr_alert("%s: unable to clear DMA Rx status: %08x\n", ag->dev->name, val);
  val = ag71xx_rr(ag, AG71XX_REG_TX_STATUS) & 0x00ffffff;
  if (val)
    pr_alert("%s: unable to clear DMA Tx status: %08x\n", ag->dev->name, val);
}

// The registers take the address from its last byte down: 02:11:22:33:44:55 becomes 0x55443322 in
// the first and 0x11020000 in the second.
void ag71xx_hw_set_macaddr(ag71xx *ag, const unsigned char *mac) {
  ag71xx_wr(ag, AG71XX_REG_MAC_ADDR1, u32(mac[5]) << 24 | u32(mac[4]) << 16 | u32(mac[3]) << 8 | mac[2]);
  ag71xx_wr(ag, AG71XX_REG_MAC_ADDR2, u32(mac[1]) << 24 | u32(mac[0]) << 16);
}

// Both rings share one buffer array and one coherent block, transmit part first. With 64 transmit
// and 128 receive descriptors, the receive ring starts at entry 64 of each. The tx_ring pointers
// therefore own the memory and the rx_ring ones only point into it. On failure the caller cleans
// up with ag71xx_rings_cleanup.
int ag71xx_rings_init(ag71xx *ag) {
  ag71xx_ring *tx = &ag->tx_ring, *rx = &ag->rx_ring;
  const u32 ntx = ag71xx_ring_size(tx), nrx = ag71xx_ring_size(rx);
  tx->buf = static_cast<ag71xx_buf *>(kcalloc(ntx + nrx, sizeof(ag71xx_buf), GFP_KERNEL));
  if (!tx->buf)
    return -ENOMEM;
  dma_addr_t dma;
  tx->descs_cpu = static_cast<u8 *>(dma_alloc_coherent(&ag->pdev->dev, (ntx + nrx) * AG71XX_DESC_SIZE, &dma,
                                                       GFP_KERNEL));
  if (!tx->descs_cpu) {
    kfree(tx->buf);
    tx->buf = nullptr;
    return -ENOMEM;
  }
  tx->descs_dma = static_cast<u32>(dma);
  tx->mask = ntx - 1;
  rx->mask = nrx - 1;
  rx->buf = tx->buf + ntx;
  rx->descs_cpu = tx->descs_cpu + ntx * AG71XX_DESC_SIZE;
  rx->descs_dma = tx->descs_dma + ntx * AG71XX_DESC_SIZE;
  ag71xx_ring_tx_init(ag);
  return ag71xx_ring_rx_init(ag);
}

// Copes with rings that were built fully, partly or not at all, and leaves the pointers null so
// that a second call frees nothing twice.
void ag71xx_rings_cleanup(ag71xx *ag) {
  ag71xx_ring *tx = &ag->tx_ring, *rx = &ag->rx_ring;
  // The length passed to dma_free_coherent is worked out again from the ring sizes, so the orders
  // must not change while the rings exist.
  const u32 ntx = ag71xx_ring_size(tx), nrx = ag71xx_ring_size(rx);
  ag71xx_ring_rx_clean(ag);
  ag71xx_ring_tx_clean(ag);
  if (tx->descs_cpu)
    dma_free_coherent(&ag->pdev->dev, (ntx + nrx) * AG71XX_DESC_SIZE, tx->descs_cpu, tx->descs_dma);
  kfree(tx->buf);
  tx->descs_cpu = nullptr;
  rx->descs_cpu = nullptr;
  tx->buf = nullptr;
  rx->buf = nullptr;
  netdev_tx_reset_queue(netdev_get_tx_queue(ag->dev, 0));
}

int ag71xx_open(net_device *dev) {
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  netif_carrier_off(dev);
  const u32 max_frame_len = dev->mtu + AG71XX_FRAME_OVERHEAD;
  // Adds 66 bytes and rounds up to a multiple of 32: a max_frame_len of 1540 gives 1606 and then
  // 1632.
  ag->rx_buf_size = (max_frame_len + 64 + 2 + 31) & ~31u;
  const dma_map_ops *ops = get_dma_ops(&ag->pdev->dev);
  ag->tx_map_in_place_max = ops == &mips_default_dma_map_ops ? dma_map_in_place_max() : 0;
  ag->rx_map_in_place = dma_map_run_in_place(ops, ag->rx_buf_size);
  ag->rx_unmap = ops->unmap_page != nullptr;
  ag->rx_max_len = ag->rx_buf_size - ag71xx_rx_offset(ag);
  const ag71xx_tx_thresholds th = ag71xx_tx_thresholds_of(ag71xx_ring_size(&ag->tx_ring), ag->tx_ring.desc_split != 0);
  ag->tx_stop_in_flight = th.stop;
  ag->tx_wake_in_flight = th.wake;
  ag->board_switch_header = ag71xx_board_flags(ag) & AG71XX_BOARD_SWITCH_HEADER;
  ag71xx_wr(ag, AG71XX_REG_MAC_MFL, max_frame_len);
  // eth_mac_addr changes only dev->dev_addr, so a new address reaches the hardware here.
  ag71xx_hw_set_macaddr(ag, dev->dev_addr);
  int ret = ag71xx_rings_init(ag);
  if (ret) {
    ag71xx_rings_cleanup(ag);
    return ret;
  }
  ag71xx_hw_enable(ag);
  ret = ag71xx_phy_start(ag);
  // The rings are live and NAPI is enabled by now, so the full way down is needed, not just the
  // ring cleanup.
  if (ret)
    ag71xx_hw_disable(ag);
  return ret;
}

int ag71xx_stop(net_device *dev) {
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  netif_carrier_off(dev);
  ag71xx_phy_stop(ag);
  ag71xx_hw_disable(ag);
  return 0;
}

// Rebuilds the rings from scratch in process context. The RTNL lock keeps open, stop and ring
// resizing from running at the same time.
void ag71xx_restart_work_func(work_struct *work) {
  ag71xx *ag = container_of(work, ag71xx, restart_work.work);
  rtnl_lock();
  // A null tx_ring.buf means that the device was stopped or an earlier restart failed, and in both
  // cases there is nothing to tear down.
  if (netif_running(ag->dev) && ag->tx_ring.buf) {
    ag71xx_hw_disable(ag);
    if (!ag71xx_rings_init(ag)) {
      ag71xx_hw_enable(ag);
      // ag71xx_hw_disable switched off receive and interrupts, so they are enabled again here.
      // Passing false skips the board's speed hook and the link message, as the link itself did
      // not change.
      if (ag->link)
        __ag71xx_link_adjust(ag, false);
    } else {
      // No buffers for a new ring: stay down rather than run on a half-filled one.
      ag71xx_rings_cleanup(ag);
      // A later ag71xx_stop calls napi_disable again, which would wait forever on a NAPI context
      // that is already disabled.
      napi_enable(&ag->napi);
    }
  }
  rtnl_unlock();
}

int ag71xx_change_mtu(net_device *dev, int new_mtu) {
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  // The lower bound is tested first, so a negative MTU never reaches the unsigned sum.
  if (new_mtu < 68 || static_cast<u32>(new_mtu) + AG71XX_FRAME_OVERHEAD > ag->max_frame_len)
    return -EINVAL;
  // Receive buffers are sized from the MTU in ag71xx_open, so a running device would keep buffers
  // of the old size.
  if (netif_running(dev))
    return -EBUSY;
  dev->mtu = static_cast<unsigned>(new_mtu);
  ag71xx_wr(ag, AG71XX_REG_MAC_MFL, dev->mtu + AG71XX_FRAME_OVERHEAD);
  return 0;
}

}  // namespace zavik
