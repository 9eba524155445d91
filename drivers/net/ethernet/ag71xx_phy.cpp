// The SoC Ethernet MAC's link: attachment to a PHY, the built-in switch or a
// fixed link, the PHY library's link callback, the MAC's reprogramming on a
// link change (with the fast reset and the SGMII recovery), and the ethtool
// operations.
#include <asm/mach-ath79/ath79.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/io.h>
#include <zavik/irqflags.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>

#include "ag71xx.h"

namespace zavik {

namespace {

// Attaches the MAC to its link and reprograms it whenever that link changes. ag71xx_phy_connect
// chooses between PHY, switch and fixed link, and start and stop follow that choice. Link changes
// meet in __ag71xx_link_adjust, which reads link, speed and duplex from the ag71xx structure, so a
// caller stores them there first. The PHY callback does so with interrupts off, which is why the
// code below it waits with udelay and mdelay instead of sleeping. The ethtool operations at the
// end use the same state and resize the rings by stopping and reopening the device.
inline ag71xx *priv(net_device *dev) { return static_cast<ag71xx *>(netdev_priv(dev)); }

// The SoC's SGMII control block.
constexpr u32 SGMII_BASE = 0xb8070000;
constexpr u32 SGMII_RESET = 0x14, SGMII_CONFIG = 0x1c, SGMII_DEBUG = 0x20, SGMII_SERDES = 0x58;
// The base is an address in the MIPS uncached, unmapped segment, so it can be used directly
// without ioremap.
volatile u32 *sgmii_reg(u32 off) { return reinterpret_cast<volatile u32 *>(static_cast<uintptr_t>(SGMII_BASE + off)); }

void ag71xx_sgmii_fixup() {
  if (!(*sgmii_reg(SGMII_DEBUG) & 0x08))
    return;
  *sgmii_reg(SGMII_RESET) = 0;
  // The bits are set one at a time in this order, each with its own settling time, and the earlier
  // ones stay set.
  static constexpr u32 bits[] = {0x10, 0x04, 0x08, 0x01, 0x02};
  for (u32 bit : bits) {
    *sgmii_reg(SGMII_RESET) = *sgmii_reg(SGMII_RESET) | bit;
    udelay(10);
  }
  // Pulses bit 15 of the configuration register until the low four SERDES bits are all set. Each
  // round busy-waits for about 10.1 ms and the eleventh is the last, so the loop can take some 111
  // ms.
  for (int attempt = 1;; attempt++) {
    *sgmii_reg(SGMII_CONFIG) = *sgmii_reg(SGMII_CONFIG) | 0x9000;
    udelay(100);
    *sgmii_reg(SGMII_CONFIG) = *sgmii_reg(SGMII_CONFIG) & ~0x8000u;
    mdelay(10);
    u32 state = *sgmii_reg(SGMII_SERDES) & 0xf;
    if (attempt >= 11) {
      pr_warn("ag71xx: max retries for SGMII fixup exceeded!\n");
      break;
    }
    if (state == 0xf)
      break;
  }
}

// Resets the MAC on a link change without rebuilding the rings. Reception goes on at the
// descriptor it had reached, while the transmit ring is flushed and starts again at its first
// descriptor.
void ag71xx_fast_reset(ag71xx *ag) {
  net_device *dev = ag->dev;
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  // Leaves out the 0x1100 bits that ag71xx_hw_init pulses for the PHY, so the link that was just
  // reported is not lost.
  const u32 reset_mask = pdata->reset_bit & 0x2200;
  ag71xx_hw_stop(ag);
  ag71xx_wmb();
  // This register and the receive pointer are saved before the reset. ag71xx_dma_reset overwrites
  // the pointer with the parking descriptor.
  u32 mii_reg = ag71xx_rr(ag, AG71XX_REG_MII_CFG);
  u32 rx_ds = ag71xx_rr(ag, AG71XX_REG_RX_DESC);
  (void)ag71xx_tx_packets(ag, true);
  ath79_device_reset_set(reset_mask);
  udelay(10);
  ath79_device_reset_clear(reset_mask);
  udelay(10);
  ag71xx_dma_reset(ag);
  ag71xx_hw_setup(ag);
  // Both indices return to zero to match the transmit pointer, which is loaded with the start of
  // the ring below.
  ag->tx_ring.curr = 0;
  ag->tx_ring.dirty = 0;
  netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
  // ag71xx_hw_setup has just cleared the frame limit, so it is put back from the current MTU.
  ag71xx_wr(ag, AG71XX_REG_MAC_MFL, dev->mtu + AG71XX_FRAME_OVERHEAD);
  ag71xx_wr(ag, AG71XX_REG_RX_DESC, rx_ds);
  ag71xx_wr(ag, AG71XX_REG_TX_DESC, ag->tx_ring.descs_dma);
  ag71xx_wr(ag, AG71XX_REG_MII_CFG, mii_reg);
  ag71xx_hw_set_macaddr(ag, dev->dev_addr);
}

const char *speed_text(unsigned speed) {
  switch (speed) {
    case SPEED_1000:
      return "1000";
    case SPEED_100:
      return "100";
    case SPEED_10:
      return "10";
    default:
      return "?";
  }
}

// Called by the PHY library on each state report. It copies the PHY's state and reprograms the MAC
// only when something relevant differs.
void ag71xx_phy_link_adjust(net_device *dev) {
  ag71xx *ag = priv(dev);
  phy_device *phydev = ag->phy_dev;
  irq_save_guard guard;
  bool changed = false;
  // Speed and duplex count only while the link is up: a change from 100 to 10 on a link that stays
  // down is stored but triggers nothing.
  if (phydev->link) {
    if (ag->duplex != phydev->duplex || ag->speed != static_cast<unsigned>(phydev->speed))
      changed = true;
  }
  if (static_cast<unsigned>(phydev->link) != ag->link)
    changed = true;
  ag->link = static_cast<unsigned>(phydev->link);
  ag->duplex = phydev->duplex;
  ag->speed = static_cast<unsigned>(phydev->speed);
  if (changed)
    ag71xx_link_adjust(ag);
}

// Takes the unused second argument because device_find_child requires that signature.
int match_mdio_class(device *d, void *) { return d->cls && !strcmp(d->cls->name, "mdio_bus"); }

// Only records speed and duplex. The link stays down until ag71xx_phy_start sets it.
int ag71xx_phy_connect_fixed(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  ag->speed = static_cast<unsigned>(pdata->speed);
  ag->duplex = pdata->duplex;
  if (pdata->speed != SPEED_10 && pdata->speed != SPEED_100 && pdata->speed != SPEED_1000) {
    dev_err(&ag->pdev->dev, "invalid speed specified\n");
    return -EINVAL;
  }
  return 0;
}

}  // namespace

// With update true this handles a real link change. With false it only brings the registers back
// after the rings were rebuilt, and leaves out the board's speed hook, the SGMII recovery and the
// log messages.
void __ag71xx_link_adjust(ag71xx *ag, bool update) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  net_device *dev = ag->dev;
  if (!ag->link && update) {
    ag71xx_hw_stop(ag);
    netif_carrier_off(dev);
    if (ag->msg_enable & AG71XX_MSG_LINK)
      pr_info("%s: link down\n", dev->name);
    return;
  }
  // Has to come before the register reads below, because the reset and ag71xx_hw_setup change what
  // they return.
  if (pdata->flags & AG71XX_FLAG_AR724X)
    ag71xx_fast_reset(ag);

  // The old speed and duplex bits are cleared first, as a change from 1000 to 100 would otherwise
  // leave both interface modes set.
  u32 cfg2 = ag71xx_rr(ag, AG71XX_REG_MAC_CFG2) & ~(MAC_CFG2_FDX | MAC_CFG2_IF_10_100 | MAC_CFG2_IF_1000);
  if (ag->duplex)
    cfg2 |= MAC_CFG2_FDX;
  u32 ifctl = ag71xx_rr(ag, AG71XX_REG_MAC_IFCTL) & ~MAC_IFCTL_SPEED;
  u32 fifo5 = ag71xx_rr(ag, AG71XX_REG_FIFO_CFG5) & ~FIFO_CFG5_BM;
  switch (ag->speed) {
    case SPEED_1000:
      cfg2 |= MAC_CFG2_IF_1000;
      fifo5 |= FIFO_CFG5_BM;
      break;
    case SPEED_100:
      cfg2 |= MAC_CFG2_IF_10_100;
      ifctl |= MAC_IFCTL_SPEED;
      break;
    case SPEED_10:
      cfg2 |= MAC_CFG2_IF_10_100;
      break;
    default:
      // No PHY or board gives another speed; keep the interface mode cleared.
      break;
  }
  u32 fifo3 = (pdata->flags & AG71XX_FLAG_AR91XX)   ? 0x00780fff
              : (pdata->flags & AG71XX_FLAG_AR724X) ? 0x01f00140
                                                    : 0x008001ff;
  // Replaces the upper half and keeps the lower one: a split of 512 gives (2048 - 512) / 4 = 384 =
  // 0x180, so 0x008001ff becomes 0x018001ff.
  if (ag->tx_ring.desc_split)
    fifo3 = (fifo3 & 0xffff) | (((2048 - ag->tx_ring.desc_split) / 4) << 16);
  ag71xx_wr(ag, AG71XX_REG_FIFO_CFG3, fifo3);

  if (update) {
    // Runs before the MAC registers are written, so the board's side has switched speed by the
    // time the MAC does.
    if (pdata->set_speed)
      pdata->set_speed(static_cast<int>(ag->speed));
    if (pdata->board_flags & AG71XX_BOARD_SGMII_FIXUP)
      ag71xx_sgmii_fixup();
  }
  ag71xx_wr(ag, AG71XX_REG_MAC_CFG2, cfg2);
  ag71xx_wr(ag, AG71XX_REG_FIFO_CFG5, fifo5);
  ag71xx_wr(ag, AG71XX_REG_MAC_IFCTL, ifctl);

  if (pdata->board_flags & AG71XX_BOARD_CSUM_ENGINE_OFF) {
    void __iomem *p = ioremap_nocache(0x190001bc, 4);
    if (p) {
      volatile u32 *w = static_cast<volatile u32 *>(p);
      *w = *w & ~(1u << 27);
      iounmap(p);
    }
  }

  // Undoes ag71xx_hw_stop. The receiver and interrupts come on only after the MAC matches the
  // link, and the stack is told last, so it does not send into a half-configured MAC.
  ag71xx_wr(ag, AG71XX_REG_RX_CTRL, 1);
  ag71xx_wr(ag, AG71XX_REG_INT_ENABLE, AG71XX_INT_INIT);
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
  netif_carrier_on(dev);
  if (update && (ag->msg_enable & AG71XX_MSG_LINK))
    pr_info("%s: link up (%sMbps/%s duplex)\n", dev->name, speed_text(ag->speed),
            ag->duplex == 1 ? "Full" : "Half");
}

void ag71xx_link_adjust(ag71xx *ag) { __ag71xx_link_adjust(ag, true); }

// Tries the cases in order: no bus device or one without a bus means a fixed link, then comes the
// built-in switch, then a fixed link on a board with an empty phy_mask, and finally a PHY from the
// mask.
int ag71xx_phy_connect(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  device *pdev = &ag->pdev->dev;
  device *busdev = pdata->mii_bus_dev;
  if (!busdev || !busdev->bus)
    return ag71xx_phy_connect_fixed(ag);

  // The device may be the MDIO bus itself or its parent. Both branches return a counted reference,
  // which put_device below drops.
  device *found = match_mdio_class(busdev, nullptr) ? get_device(busdev) : device_find_child(busdev, nullptr, match_mdio_class);
  if (!found) {
    dev_err(pdev, "unable to find MII bus on device '%s'\n", dev_name(busdev));
    return -ENODEV;
  }
  ag->mii_bus = to_mii_bus(found);
  put_device(found);
  if (ag->mii_bus->reset) {
    // The reset rewrites the controller's configuration, so no other access may be under way on
    // the bus.
    mutex_lock(&ag->mii_bus->mdio_lock);
    (void)ag->mii_bus->reset(ag->mii_bus);
    mutex_unlock(&ag->mii_bus->mdio_lock);
  }
  if (pdata->switch_data)
    return ag71xx_ar7240_init(ag);
  if (!pdata->phy_mask)
    return ag71xx_phy_connect_fixed(ag);

  phy_device *phydev = nullptr;
  // The lowest address that is in the mask and has a PHY wins: a mask of 0x12 tries 1 and then 4.
  for (int addr = 0; addr < PHY_MAX_ADDR && !phydev; addr++)
    if (pdata->phy_mask & (1u << addr))
      phydev = mdiobus_get_phy(ag->mii_bus, addr);
  if (!phydev) {
    dev_err(pdev, "no PHY found with phy_mask=%08x\n", pdata->phy_mask);
    return -ENODEV;
  }
  phy_device *connected = phy_connect(ag->dev, phydev_name(phydev), ag71xx_phy_link_adjust, pdata->phy_if_mode);
  if (IS_ERR(connected)) {
    dev_err(pdev, "could not connect to PHY at %s\n", phydev_name(phydev));
    return PTR_ERR<int>(connected);
  }
  ag->phy_dev = connected;
  u32 features = (pdata->flags & AG71XX_FLAG_HAS_GBIT) ? PHY_GBIT_FEATURES : PHY_BASIC_FEATURES;
  // Trims what the PHY can do to what the MAC can do, so autonegotiation does not settle on
  // gigabit with a MAC that lacks it.
  connected->supported &= features;
  connected->advertising = connected->supported;
  _dev_info(pdev, "connected to PHY at %s [uid=%08x, driver=%s]\n", phydev_name(connected), connected->phy_id,
            connected->drv ? connected->drv->name : "none");
  // None of these values matches a working link, so the first report of a link always counts as a
  // change.
  ag->link = 0;
  ag->speed = 0;
  ag->duplex = -1;
  return 0;
}

void ag71xx_phy_disconnect(ag71xx *ag) {
  if (ag71xx_get_pdata(ag)->switch_data)
    ag71xx_ar7240_cleanup(ag);
  else if (ag->phy_dev)
    phy_disconnect(ag->phy_dev);
}

// With a PHY the link comes up later through ag71xx_phy_link_adjust. A fixed link has no such
// callback, so it is declared up and programmed at once.
int ag71xx_phy_start(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  if (ag->phy_dev) {
    phy_start(ag->phy_dev);
  } else if (pdata->mii_bus_dev && pdata->switch_data) {
    // A built-in switch whose PHYs stay in reset cannot carry frames.
    return ag71xx_ar7240_start(ag);
  } else {
    ag->link = 1;
    ag71xx_link_adjust(ag);
  }
  return 0;
}

// The PHY or switch is stopped first, so that it does not report a link again after the state has
// been cleared below.
void ag71xx_phy_stop(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  if (ag->phy_dev)
    phy_stop(ag->phy_dev);
  else if (pdata->mii_bus_dev && pdata->switch_data)
    ag71xx_ar7240_stop(ag);
  irq_save_guard guard;
  // With link set to 0 the adjustment takes its early branch, which stops the hardware and
  // returns. A link that is already down needs no second pass.
  if (ag->link) {
    ag->link = 0;
    ag71xx_link_adjust(ag);
  }
}

// ---- ethtool ------------------------------------------------------------------------------------

namespace {

void ag71xx_get_drvinfo(net_device *dev, ethtool_drvinfo *info) {
  ag71xx *ag = priv(dev);
  (void)strscpy(info->driver, AG71XX_DRV_NAME, sizeof(info->driver));
  (void)strscpy(info->version, AG71XX_DRV_VERSION, sizeof(info->version));
  (void)strscpy(info->bus_info, dev_name(&ag->pdev->dev), sizeof(info->bus_info));
}

u32 ag71xx_get_msglevel(net_device *dev) { return priv(dev)->msg_enable; }
void ag71xx_set_msglevel(net_device *dev, u32 level) { priv(dev)->msg_enable = level; }

int ag71xx_nway_reset(net_device *dev) {
  ag71xx *ag = priv(dev);
  // Only an attached PHY can renegotiate; a fixed link gets -ENODEV.
  if (!ag->phy_dev)
    return -ENODEV;
  return genphy_restart_aneg(ag->phy_dev);
}

void ag71xx_get_ringparam(net_device *dev, ethtool_ringparam *er) {
  ag71xx *ag = priv(dev);
  // Converts descriptors to frames when transmit frames are split, so the user sees the same unit
  // that ag71xx_set_ringparam takes.
  ag71xx_ring_sizes s = ag71xx_ring_get(ag->rx_ring.order, ag->tx_ring.order, ag->tx_ring.desc_split != 0);
  er->tx_max_pending = AG71XX_TX_RING_SIZE_MAX;
  er->rx_max_pending = AG71XX_RX_RING_SIZE_MAX;
  er->rx_mini_max_pending = 0;
  er->rx_jumbo_max_pending = 0;
  er->rx_pending = s.rx_pending;
  er->tx_pending = s.tx_pending;
  er->rx_mini_pending = 0;
  er->rx_jumbo_pending = 0;
}

// Checks the request before touching the device, so an invalid size leaves a running interface as
// it was.
int ag71xx_set_ringparam(net_device *dev, ethtool_ringparam *er) {
  ag71xx *ag = priv(dev);
  u16 rx_order, tx_order;
  int err = ag71xx_ring_set(er->rx_pending, er->tx_pending, er->rx_mini_pending, er->rx_jumbo_pending,
                            ag->tx_ring.desc_split != 0, &rx_order, &tx_order);
  if (err)
    return err;
  const bool running = netif_running(dev);
  if (running) {
    // The rings must be freed under their old orders, because ag71xx_rings_cleanup derives the
    // length to free from them.
    err = dev->netdev_ops->ndo_stop(dev);
    if (err)
      return err;
  }
  ag->tx_ring.order = tx_order;
  ag->rx_ring.order = rx_order;
  // The new orders stay in place even when reopening fails, and that error goes back to the
  // caller. A stopped device picks them up at its next open.
  return running ? dev->netdev_ops->ndo_open(dev) : 0;
}

}  // namespace

const ethtool_ops ag71xx_ethtool_ops = {
    .get_drvinfo = ag71xx_get_drvinfo,
    .get_msglevel = ag71xx_get_msglevel,
    .set_msglevel = ag71xx_set_msglevel,
    .nway_reset = ag71xx_nway_reset,
    .get_link = ethtool_op_get_link,
    .get_ringparam = ag71xx_get_ringparam,
    .set_ringparam = ag71xx_set_ringparam,
    .get_ts_info = ethtool_op_get_ts_info,
    .get_link_ksettings = phy_ethtool_get_link_ksettings,
    .set_link_ksettings = phy_ethtool_set_link_ksettings,
};

}  // namespace zavik
