// Generic clause-45 operations and the "Generic 10G PHY" driver's operations.
#include <zavik/errno.h>
#include <zavik/phy.h>

namespace zavik {

namespace {
constexpr u16 MDIO_CTRL1_SPEEDSELEXT = 0x2040;
// The mask is 0x207c: the two basic speed bits plus a four-bit field that matters when both of
// them are set.
constexpr u16 MDIO_CTRL1_SPEEDSEL = MDIO_CTRL1_SPEEDSELEXT | 0x003c;
constexpr u16 MDIO_PMA_CTRL1_SPEED1000 = 0x0040;
constexpr u16 MDIO_PMA_CTRL1_SPEED100 = 0x2000;
constexpr u16 MDIO_PMA_CTRL2_TYPE = 0x003f;
}  // namespace

// Programs a fixed speed into the two PMA control registers. Both are read, and the duplex and
// speed checked, before the first write, so a bad request or failed read changes nothing on the
// device. Negotiation is not touched here; genphy_c45_an_disable_aneg does that.
int genphy_c45_pma_setup_forced(phy_device *phydev) {
  if (phydev->duplex != DUPLEX_FULL)
    return -EINVAL;
  int ctrl1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
  if (ctrl1 < 0)
    return ctrl1;
  int ctrl2 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2);
  if (ctrl2 < 0)
    return ctrl2;
  // Old speed and type bits must go first, since the cases only OR bits in. Going from 10G to
  // SPEED_1000, 0x2040 becomes 0 and then 0x0040; without the clearing it would still read as 10G.
  ctrl1 &= ~MDIO_CTRL1_SPEEDSEL;
  ctrl2 &= ~MDIO_PMA_CTRL2_TYPE;
  switch (phydev->speed) {
    case SPEED_10:
      ctrl2 |= 0x000f;
      break;
    case SPEED_100:
      ctrl1 |= MDIO_PMA_CTRL1_SPEED100;
      ctrl2 |= 0x000e;
      break;
    case SPEED_1000:
      ctrl1 |= MDIO_PMA_CTRL1_SPEED1000;
      ctrl2 |= 0x000c;
      break;
    case SPEED_10000:
      ctrl1 |= MDIO_CTRL1_SPEEDSELEXT;
      ctrl2 |= 0x0009;
      break;
    default:
      return -EINVAL;
  }
  int ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1, static_cast<u16>(ctrl1));
  if (ret < 0)
    return ret;
  return phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2, static_cast<u16>(ctrl2));
}

int genphy_c45_an_disable_aneg(phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
  if (val < 0)
    return val;
  // The restart bit is cleared along with the enable bit, so the write-back cannot request a new
  // negotiation.
  val &= ~(MDIO_AN_CTRL1_ENABLE | MDIO_AN_CTRL1_RESTART);
  return phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, static_cast<u16>(val));
}

int genphy_c45_restart_aneg(phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
  if (val < 0)
    return val;
  // Enable and restart go out in one write, so this also works after negotiation was disabled.
  val |= MDIO_AN_CTRL1_ENABLE | MDIO_AN_CTRL1_RESTART;
  return phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, static_cast<u16>(val));
}

int genphy_c45_aneg_done(phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
  // Three outcomes: a negative error, 1 when complete, 0 while still running.
  return val < 0 ? val : ((val & MDIO_AN_STAT1_COMPLETE) ? 1 : 0);
}

// Every MMD of the mask must show link; status 1 is read once, so a link
// lost since the last read (latched low) is seen.
int genphy_c45_read_link(phy_device *phydev, u32 mmd_mask) {
  bool link = true;
  // Takes the lowest set bit each round: a mask of 0x0a reads device 1, then device 3. An empty
  // mask reads nothing and yields 1.
  while (mmd_mask) {
    int devad = __builtin_ctz(mmd_mask);
    mmd_mask &= ~(1u << devad);
    int val = phy_read_mmd(phydev, devad, MDIO_STAT1);
    if (val < 0)
      return val;
    // The loop goes on after a device without link, so the remaining devices' latched status is
    // read as well.
    if (!(val & MDIO_STAT1_LSTATUS))
      link = false;
  }
  return link;
}

// Translates the partner's base page into SUPPORTED_ bits, then adds 10G from a second register.
// If that second read fails, the base-page results are already stored in phydev.
int genphy_c45_read_lpa(phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_LPA);
  if (val < 0)
    return val;
  u32 lpa = 0;
  if (val & LPA_LPACK)
    lpa |= SUPPORTED_Autoneg;
  if (val & ADVERTISE_PAUSE_CAP)
    lpa |= SUPPORTED_Pause;
  if (val & ADVERTISE_PAUSE_ASYM)
    lpa |= SUPPORTED_Asym_Pause;
  if (val & ADVERTISE_10HALF)
    lpa |= SUPPORTED_10baseT_Half;
  if (val & ADVERTISE_10FULL)
    lpa |= SUPPORTED_10baseT_Full;
  if (val & ADVERTISE_100HALF)
    lpa |= SUPPORTED_100baseT_Half;
  if (val & ADVERTISE_100FULL)
    lpa |= SUPPORTED_100baseT_Full;
  phydev->lp_advertising = lpa;
  phydev->pause = (val & ADVERTISE_PAUSE_CAP) ? 1 : 0;
  phydev->asym_pause = (val & ADVERTISE_PAUSE_ASYM) ? 1 : 0;

  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_10GBT_STAT);
  if (val < 0)
    return val;
  if (val & MDIO_AN_10GBT_STAT_LP10G)
    phydev->lp_advertising |= SUPPORTED_10000baseT_Full;
  return 0;
}

// Reports the speed selected in the control register, the reverse of genphy_c45_pma_setup_forced.
// All speed bits are compared, so 0x2040 is 10G but 0x2044 gives SPEED_UNKNOWN.
int genphy_c45_read_pma(phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
  if (val < 0)
    return val;
  switch (val & MDIO_CTRL1_SPEEDSEL) {
    case 0:
      phydev->speed = SPEED_10;
      break;
    case MDIO_PMA_CTRL1_SPEED100:
      phydev->speed = SPEED_100;
      break;
    case MDIO_PMA_CTRL1_SPEED1000:
      phydev->speed = SPEED_1000;
      break;
    case MDIO_CTRL1_SPEEDSELEXT:
      phydev->speed = SPEED_10000;
      break;
    default:
      phydev->speed = SPEED_UNKNOWN;
      break;
  }
  phydev->duplex = DUPLEX_FULL;
  return 0;
}

int gen10g_config_init(phy_device *phydev) {
  phydev->supported = SUPPORTED_10000baseT_Full;
  phydev->advertising = SUPPORTED_10000baseT_Full;
  return 0;
}

// Speed and duplex are fixed; only the link is read from the hardware.
int gen10g_read_status(phy_device *phydev) {
  phydev->speed = SPEED_10000;
  phydev->duplex = DUPLEX_FULL;
  // The vendor MMDs say nothing about the link.
  u32 mmd_mask = phydev->c45_ids.devices_in_package & ~((1u << MDIO_MMD_VEND1) | (1u << MDIO_MMD_VEND2));
  // A read error counts as link down, so the function itself still returns 0.
  phydev->link = genphy_c45_read_link(phydev, mmd_mask) > 0 ? 1 : 0;
  return 0;
}

// These operations succeed without accessing the PHY.
int gen10g_config_aneg(phy_device *) { return 0; }
int gen10g_suspend(phy_device *) { return 0; }
int gen10g_resume(phy_device *) { return 0; }
int gen10g_soft_reset(phy_device *) { return 0; }

}  // namespace zavik
