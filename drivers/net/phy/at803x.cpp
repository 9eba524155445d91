// AR8030, AR8031, AR8032 and AR8035 Ethernet PHYs: clock delays and strap
// overrides at initialisation, the SGMII link check of the AR8031, interrupts,
// Wake-on-LAN, suspend and resume, and the reset of the AR8030/AR8032 when
// the link is lost (those parts can wedge without a hardware reset).
#include <zavik/at803x.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/gpio.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/timer.h>

namespace zavik {

namespace {

// Vendor registers.
constexpr int AT803X_SPECIFIC_STATUS = 0x11;
constexpr u16 AT803X_SS_SGMII_LINK_OK = 1u << 9;
constexpr int AT803X_INTR_ENABLE = 0x12;
// Bit 0 is clear in this value, so OR-ing it into the register to turn interrupts on leaves
// AT803X_WOL_ENABLE as it was.
constexpr u16 AT803X_INTR_ENABLE_INIT = 0xec00;
// This bit shares register 0x12 with the interrupt enables. The driver keeps no copy of it:
// at803x_get_wol and at803x_suspend read it back from the chip to learn whether Wake-on-LAN is
// armed.
constexpr u16 AT803X_WOL_ENABLE = 1u << 0;
constexpr int AT803X_INTR_STATUS = 0x13;
constexpr int AT803X_SMART_SPEED = 0x14;
constexpr int AT803X_LED_CONTROL = 0x18;
constexpr int AT803X_DEBUG_ADDR = 0x1d;
constexpr int AT803X_DEBUG_DATA = 0x1e;
constexpr int AT803X_REG_CHIP_CONFIG = 0x1f;
// Selects which bank of registers the plain MII numbers reach. Code that clears it to look at the
// other bank must set it again afterwards, or later reads of the same numbers return the wrong
// bank's contents.
constexpr u16 AT803X_BT_BX_REG_SEL = 0x8000;
constexpr u16 AT803X_MODE_CFG_MASK = 0x0f;
constexpr u16 AT803X_MODE_CFG_SGMII = 0x01;
// Highest of three consecutive registers that hold the MAC address; at803x_set_wol starts two
// below it, at 0x804a.
constexpr int AT803X_LOC_MAC_ADDR_0_15 = 0x804c;

// Debug registers and their clock-delay bits.
constexpr u16 AT803X_DEBUG_REG_0 = 0x00;
constexpr u16 AT803X_DEBUG_RX_CLK_DLY_EN = 1u << 15;
constexpr u16 AT803X_DEBUG_REG_5 = 0x05;
constexpr u16 AT803X_DEBUG_TX_CLK_DLY_EN = 1u << 8;

constexpr u32 ATH8030_PHY_ID = 0x004dd076;
constexpr u32 ATH8031_PHY_ID = 0x004dd074;
constexpr u32 ATH8032_PHY_ID = 0x004dd023;
constexpr u32 ATH8035_PHY_ID = 0x004dd072;
// Ignores bit 4 when an ID is compared, so 0x004dd066 matches the AR8030 entry as well as
// 0x004dd076. The IDs ending in 72, 74 and 76 differ in bits 1 and 2 and stay distinct.
constexpr u32 AT803X_PHY_ID_MASK = 0xffffffef;

// Per-PHY state, allocated zeroed and device-managed in at803x_probe, so no remove callback has to
// free it.
struct at803x_state {
  // Set after the reset made while the link is down and cleared in any other PHY state, which
  // limits the workaround to one reset per loss of link.
  u32 reset_done : 1;
  gpio_desc *reset_gpio;
  // Speed for which the TX delay was last chosen. It starts at 0 from the zeroed allocation.
  int last_speed;
};

// The registers a hardware reset loses and the workaround puts back.
constexpr int saved_regs[] = {MII_BMCR, MII_ADVERTISE, MII_CTRL1000, AT803X_INTR_ENABLE, AT803X_SMART_SPEED,
                              AT803X_LED_CONTROL};

// Returns null on a board that supplies no platform data, so callers test the result before using
// it.
const at803x_board_data *board_data(phy_device *phydev) {
  return static_cast<const at803x_board_data *>(phydev->mdio.dev.platform_data);
}

// Read-modify-write of a debug register through the address/data pair. The address written first
// selects what both data accesses reach, so no other debug access may come between these steps.
// Bits in clear are dropped before those in set are added. Returns a negative error or the result
// of the last write.
int at803x_debug_reg_mask(phy_device *phydev, u16 reg, u16 clear, u16 set) {
  int ret = phy_write(phydev, AT803X_DEBUG_ADDR, reg);
  if (ret < 0)
    return ret;
  ret = phy_read(phydev, AT803X_DEBUG_DATA);
  if (ret < 0)
    return ret;
  u16 val = static_cast<u16>((ret & ~clear) | set);
  return phy_write(phydev, AT803X_DEBUG_DATA, val);
}

// Exactly one of the two masks is non-zero: on passes clear 0 and set 0x8000, off passes clear
// 0x8000 and set 0. The other bits of the debug register survive either way.
int at803x_rx_delay(phy_device *phydev, bool on) {
  return at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_0, on ? 0 : AT803X_DEBUG_RX_CLK_DLY_EN,
                               on ? AT803X_DEBUG_RX_CLK_DLY_EN : 0);
}

int at803x_tx_delay(phy_device *phydev, bool on) {
  return at803x_debug_reg_mask(phydev, AT803X_DEBUG_REG_5, on ? 0 : AT803X_DEBUG_TX_CLK_DLY_EN,
                               on ? AT803X_DEBUG_TX_CLK_DLY_EN : 0);
}

// A reset line can come from a GPIO descriptor or from a number in the board data; either is
// enough for the link-loss workaround.
bool has_reset_line(phy_device *phydev, const at803x_state *priv) {
  const at803x_board_data *pdata = board_data(phydev);
  return priv->reset_gpio || (pdata && pdata->has_reset_line);
}

int at803x_probe(phy_device *phydev) {
  device *dev = &phydev->mdio.dev;
  auto *priv = static_cast<at803x_state *>(devm_kzalloc(dev, sizeof(at803x_state), GFP_KERNEL));
  if (!priv)
    return -ENOMEM;

  // Reset lines are looked up just for the two models whose driver entries install
  // at803x_link_change_notify. On the others reset_gpio stays null.
  if (phydev->drv->phy_id == ATH8030_PHY_ID || phydev->drv->phy_id == ATH8032_PHY_ID) {
    const at803x_board_data *pdata = board_data(phydev);
    if (pdata && pdata->has_reset_line) {
      (void)gpio_request_one(static_cast<unsigned>(pdata->reset_line), GPIOF_OUT_INIT_HIGH, "reset");
      (void)gpio_direction_output(static_cast<unsigned>(pdata->reset_line), 1);
    }
    // The descriptor is optional: null means there is none and is stored as such, while an error
    // pointer fails the probe. GPIOD_OUT_LOW is a logical level, so the line starts deasserted
    // whatever its polarity.
    gpio_desc *gpiod_reset = devm_gpiod_get_optional(dev, "reset", GPIOD_OUT_LOW);
    if (IS_ERR(gpiod_reset))
      return PTR_ERR<int>(gpiod_reset);
    priv->reset_gpio = gpiod_reset;
  }
  phydev->priv = priv;
  return 0;
}

// Applies settings in order of precedence: the generic setup, then the clock delays implied by the
// interface mode, then the board data. Because the last step writes both delays, on or off, a
// board with platform data overrides what the interface mode asked for.
int at803x_config_init(phy_device *phydev) {
  int ret;
  if (phydev->drv->phy_id == ATH8031_PHY_ID && phydev->interface == PHY_INTERFACE_MODE_SGMII) {
    // Negotiation on the copper side must be on for the SGMII side to link.
    int v = phy_read(phydev, AT803X_REG_CHIP_CONFIG);
    if (v < 0)
      return v;
    // Clears the bank select so that the BMCR write below lands in the other bank, keeping the
    // remaining bits of the value read. The write after it sets the select bit again, even if it
    // was clear on entry.
    ret = phy_write(phydev, AT803X_REG_CHIP_CONFIG, static_cast<u16>(v & ~AT803X_BT_BX_REG_SEL));
    if (ret)
      return ret;
    ret = phy_write(phydev, MII_BMCR, BMCR_ANENABLE);
    if (ret)
      return ret;
    ret = phy_write(phydev, AT803X_REG_CHIP_CONFIG, static_cast<u16>(v | AT803X_BT_BX_REG_SEL));
    if (ret)
      return ret;
  }

  ret = genphy_config_init(phydev);
  if (ret < 0)
    return ret;

  // RGMII_ID asks for both delays and so passes this test and the next one. Other RGMII modes
  // leave the missing delay bit untouched here.
  if (phydev->interface == PHY_INTERFACE_MODE_RGMII_RXID || phydev->interface == PHY_INTERFACE_MODE_RGMII_ID) {
    ret = at803x_rx_delay(phydev, true);
    if (ret < 0)
      return ret;
  }
  if (phydev->interface == PHY_INTERFACE_MODE_RGMII_TXID || phydev->interface == PHY_INTERFACE_MODE_RGMII_ID) {
    ret = at803x_tx_delay(phydev, true);
    if (ret < 0)
      return ret;
  }

  // Without board data the straps and the interface mode have the last word and the function ends
  // here.
  const at803x_board_data *pdata = board_data(phydev);
  if (!pdata)
    return 0;
  if (pdata->eee_off) {
    (void)phy_write_mmd(phydev, MDIO_MMD_PCS, 0x805d, 0x1000);
    (void)phy_write_mmd(phydev, MDIO_MMD_AN, 0x3c, 0);
  }
  (void)at803x_rx_delay(phydev, pdata->rx_delay_on);
  (void)at803x_tx_delay(phydev, pdata->tx_delay_on);
  return 0;
}

// Narrows the generic answer: a result other than BMSR_ANEGCOMPLETE, errors included, is passed on
// unchanged. In SGMII mode a completed negotiation is turned into 0, not done, while the SGMII
// link is down, unless the board tolerates that.
int at803x_aneg_done(phy_device *phydev) {
  int aneg_done = genphy_aneg_done(phydev);
  if (aneg_done != BMSR_ANEGCOMPLETE)
    return aneg_done;

  // In SGMII mode the copper side may be done while the SGMII side is not.
  int ccr = phy_read(phydev, AT803X_REG_CHIP_CONFIG);
  // A failed read of the chip configuration also falls back to the generic result, so the bank is
  // not switched on the basis of a negative value.
  if (ccr < 0 || (ccr & AT803X_MODE_CFG_MASK) != AT803X_MODE_CFG_SGMII)
    return aneg_done;

  (void)phy_write(phydev, AT803X_REG_CHIP_CONFIG, static_cast<u16>(ccr & ~AT803X_BT_BX_REG_SEL));
  int status = phy_read(phydev, AT803X_SPECIFIC_STATUS);
  // A failed status read leaves the result as done. Both paths go on to the write that restores
  // the bank select, so there must be no early return in between.
  if (status >= 0 && !(status & AT803X_SS_SGMII_LINK_OK)) {
    pr_warn("803x_aneg_done: SGMII link is not ok\n");
    const at803x_board_data *pdata = board_data(phydev);
    if (!pdata || !pdata->sgmii_link_tolerated)
      aneg_done = 0;
  }
  (void)phy_write(phydev, AT803X_REG_CHIP_CONFIG, static_cast<u16>(ccr | AT803X_BT_BX_REG_SEL));
  return aneg_done;
}

// Reading the status register is the acknowledgement; the bits read are discarded and a success
// becomes 0.
int at803x_ack_interrupt(phy_device *phydev) {
  int err = phy_read(phydev, AT803X_INTR_STATUS);
  return err < 0 ? err : 0;
}

int at803x_config_intr(phy_device *phydev) {
  int value = phy_read(phydev, AT803X_INTR_ENABLE);
  if (value < 0)
    return value;
  // Enabling merges the interrupt bits into the value read, which keeps a Wake-on-LAN bit set
  // earlier.
  u16 v = phydev->interrupts == PHY_INTERRUPT_ENABLED ? static_cast<u16>(value | AT803X_INTR_ENABLE_INIT) : 0;
  return phy_write(phydev, AT803X_INTR_ENABLE, v);
}

// The method cannot report an error, so wolopts is zeroed before the read and a failed read looks
// like Wake-on-LAN being off.
void at803x_get_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  wol->supported = WAKE_MAGIC;
  wol->wolopts = 0;
  int value = phy_read(phydev, AT803X_INTR_ENABLE);
  if (value < 0)
    return;
  if (value & AT803X_WOL_ENABLE)
    wol->wolopts |= WAKE_MAGIC;
}

// A failed read of the interrupt-enable register fails the call before
// anything is written back.
int at803x_set_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  // The magic packet is matched against the MAC address of the attached network device, so there
  // is nothing to program until one is attached.
  net_device *ndev = phydev->attached_dev;
  if (!ndev)
    return -ENODEV;

  int value;
  if (wol->wolopts & WAKE_MAGIC) {
    const u8 *mac = ndev->dev_addr;
    if (!is_valid_ether_addr(mac))
      return -EINVAL;
    // Each pass writes one 16-bit word by indirect access: select the device, give the register
    // address, switch to data mode with 0x4000, write the data. The first two MAC bytes go to
    // 0x804a with the first in the high half, so 0x02 and 0x11 are stored as 0x0211; the last two
    // go to 0x804c.
    for (int i = 0; i < 3; i++) {
      (void)phy_write(phydev, MII_MMD_CTRL, MDIO_MMD_PCS);
      (void)phy_write(phydev, MII_MMD_DATA, static_cast<u16>(AT803X_LOC_MAC_ADDR_0_15 - 2 + i));
      (void)phy_write(phydev, MII_MMD_CTRL, 0x4000 | MDIO_MMD_PCS);
      (void)phy_write(phydev, MII_MMD_DATA, static_cast<u16>(mac[i * 2] << 8 | mac[i * 2 + 1]));
    }
    value = phy_read(phydev, AT803X_INTR_ENABLE);
    if (value < 0)
      return value;
    value |= AT803X_WOL_ENABLE;
  } else {
    value = phy_read(phydev, AT803X_INTR_ENABLE);
    if (value < 0)
      return value;
    value &= ~AT803X_WOL_ENABLE;
  }
  // The enable register is written before the status is read, and that read acknowledges events
  // already pending, as in at803x_ack_interrupt.
  int ret = phy_write(phydev, AT803X_INTR_ENABLE, static_cast<u16>(value));
  if (ret)
    return ret;
  (void)phy_read(phydev, AT803X_INTR_STATUS);
  return 0;
}

// After a failed read nothing is written: a negative value must never reach
// the control register.
int at803x_suspend(phy_device *phydev) {
  // Held across both reads and the write, so other code that takes the PHY lock cannot change BMCR
  // between them.
  mutex_guard guard(&phydev->lock);
  int wol = phy_read(phydev, AT803X_INTR_ENABLE);
  if (wol < 0)
    return wol;
  int value = phy_read(phydev, MII_BMCR);
  if (value < 0)
    return value;
  // With Wake-on-LAN armed the PHY has to keep receiving to see a magic packet, so it is isolated
  // from the MAC instead of powered down.
  value |= (wol & AT803X_WOL_ENABLE) ? BMCR_ISOLATE : BMCR_PDOWN;
  return phy_write(phydev, MII_BMCR, static_cast<u16>(value));
}

int at803x_resume(phy_device *phydev) {
  int value = phy_read(phydev, MII_BMCR);
  if (value < 0)
    return value;
  // Suspend may have set either bit, so both are cleared without asking which.
  value &= ~(BMCR_PDOWN | BMCR_ISOLATE);
  return phy_write(phydev, MII_BMCR, static_cast<u16>(value));
}

// Does two separate jobs on a state change: the hardware reset on loss of link, with the registers
// saved around it, and the TX delay that follows the link speed on boards that request it.
void at803x_link_change_notify(phy_device *phydev) {
  auto *priv = static_cast<at803x_state *>(phydev->priv);
  const at803x_board_data *pdata = board_data(phydev);

  // The AR8030/AR8032 can stop linking after a cable change until they are
  // reset in hardware: one reset per stretch without link.
  if (phydev->state == PHY_NOLINK) {
    if (has_reset_line(phydev, priv) && !priv->reset_done) {
      // Must have as many entries as saved_regs, since the loops run over that table. A failed
      // read is kept as a negative value that marks the entry to skip.
      int context[6];
      for (size_t i = 0; i < sizeof(saved_regs) / sizeof(saved_regs[0]); i++)
        context[i] = phy_read(phydev, saved_regs[i]);

      // The numbered line is driven by its raw level, where 0 asserts reset. It takes precedence
      // over a descriptor when both exist.
      if (pdata && pdata->has_reset_line) {
        gpio_set_value(static_cast<unsigned>(pdata->reset_line), 0);
        msleep(1);
        gpio_set_value(static_cast<unsigned>(pdata->reset_line), 1);
        msleep(1);
      } else {
        // Descriptor values are logical, so 1 asserts reset here where the numbered line uses 0.
        gpiod_set_value(priv->reset_gpio, 1);
        msleep(1);
        gpiod_set_value(priv->reset_gpio, 0);
        msleep(1);
      }

      for (size_t i = 0; i < sizeof(saved_regs) / sizeof(saved_regs[0]); i++)
        if (context[i] >= 0)  // a register that could not be read is left as the reset made it
          (void)phy_write(phydev, saved_regs[i], static_cast<u16>(context[i]));
      priv->reset_done = 1;
    }
  } else {
    priv->reset_done = 0;
  }

  // Comparing with the last speed avoids a debug-register update on notifications that leave the
  // speed unchanged.
  if (pdata && pdata->speed_tx_delay && phydev->speed != priv->last_speed) {
    switch (phydev->speed) {
      case SPEED_10:
      case SPEED_100:
        (void)at803x_tx_delay(phydev, true);
        break;
      case SPEED_1000:
        (void)at803x_tx_delay(phydev, false);
        break;
      default:
        break;
    }
    // Recorded for unhandled speeds too. Going from 100 to an unknown speed and back to 100
    // therefore programs the delay again.
    priv->last_speed = phydev->speed;
  }
}

#define AT803X_COMMON                              \
  .flags = PHY_HAS_INTERRUPT,                      \
  .config_init = at803x_config_init,               \
  .probe = at803x_probe,                           \
  .suspend = at803x_suspend,                       \
  .resume = at803x_resume,                         \
  .config_aneg = genphy_config_aneg

// The entries differ in three ways that matter: only the AR8031 checks its SGMII side, only the
// AR8030 and AR8032 have the link-loss hook, and the AR8032 must match its ID in full.
phy_driver at803x_driver[] = {
    {
        .phy_id = ATH8035_PHY_ID,
        .name = "Atheros 8035 ethernet",
        .phy_id_mask = AT803X_PHY_ID_MASK,
        .features = PHY_GBIT_FEATURES,
        AT803X_COMMON,
        .read_status = genphy_read_status,
        .ack_interrupt = at803x_ack_interrupt,
        .config_intr = at803x_config_intr,
        .set_wol = at803x_set_wol,
        .get_wol = at803x_get_wol,
    },
    {
        .phy_id = ATH8030_PHY_ID,
        .name = "Atheros 8030 ethernet",
        .phy_id_mask = AT803X_PHY_ID_MASK,
        .features = PHY_BASIC_FEATURES,
        AT803X_COMMON,
        .read_status = genphy_read_status,
        .ack_interrupt = at803x_ack_interrupt,
        .config_intr = at803x_config_intr,
        .set_wol = at803x_set_wol,
        .get_wol = at803x_get_wol,
        .link_change_notify = at803x_link_change_notify,
    },
    {
        .phy_id = ATH8031_PHY_ID,
        .name = "Atheros 8031 ethernet",
        .phy_id_mask = AT803X_PHY_ID_MASK,
        .features = PHY_GBIT_FEATURES,
        AT803X_COMMON,
        .aneg_done = at803x_aneg_done,
        .read_status = genphy_read_status,
        .ack_interrupt = at803x_ack_interrupt,
        .config_intr = at803x_config_intr,
        .set_wol = at803x_set_wol,
        .get_wol = at803x_get_wol,
    },
    {
        .phy_id = ATH8032_PHY_ID,
        .name = "Atheros 8032 ethernet",
        .phy_id_mask = 0xffffffff,
        .features = PHY_BASIC_FEATURES,
        AT803X_COMMON,
        .read_status = genphy_read_status,
        .ack_interrupt = at803x_ack_interrupt,
        .config_intr = at803x_config_intr,
        .set_wol = at803x_set_wol,
        .get_wol = at803x_get_wol,
        .link_change_notify = at803x_link_change_notify,
    },
};

}  // namespace

int at803x_init() {
  return phy_drivers_register(at803x_driver, sizeof(at803x_driver) / sizeof(at803x_driver[0]), nullptr);
}

#if defined(ZAVIK_TARGET)
__define_initcall_ordered(at803x_init, 6, "100");
#endif

}  // namespace zavik
