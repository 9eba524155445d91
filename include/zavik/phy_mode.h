// MAC-PHY interface modes and the speed and duplex values the PHY library and
// the board records share.
#pragma once

#include <zavik/types.h>

namespace zavik {

// The values index the interface-mode names of phy_modes().
enum phy_interface_t {
  PHY_INTERFACE_MODE_NA,
  PHY_INTERFACE_MODE_INTERNAL,
  PHY_INTERFACE_MODE_MII,
  PHY_INTERFACE_MODE_GMII,
  PHY_INTERFACE_MODE_SGMII,
  PHY_INTERFACE_MODE_TBI,
  PHY_INTERFACE_MODE_REVMII,
  PHY_INTERFACE_MODE_RMII,
  PHY_INTERFACE_MODE_RGMII,
  PHY_INTERFACE_MODE_RGMII_ID,
  PHY_INTERFACE_MODE_RGMII_RXID,
  PHY_INTERFACE_MODE_RGMII_TXID,
  PHY_INTERFACE_MODE_RTBI,
  PHY_INTERFACE_MODE_SMII,
  PHY_INTERFACE_MODE_XGMII,
  PHY_INTERFACE_MODE_MOCA,
  PHY_INTERFACE_MODE_QSGMII,
  PHY_INTERFACE_MODE_TRGMII,
  PHY_INTERFACE_MODE_1000BASEX,
  PHY_INTERFACE_MODE_2500BASEX,
  PHY_INTERFACE_MODE_RXAUI,
  PHY_INTERFACE_MODE_XAUI,
  PHY_INTERFACE_MODE_10GKR,
  PHY_INTERFACE_MODE_MAX,
};

inline constexpr int SPEED_10 = 10;
inline constexpr int SPEED_100 = 100;
inline constexpr int SPEED_1000 = 1000;
inline constexpr int SPEED_2500 = 2500;
inline constexpr int SPEED_10000 = 10000;
inline constexpr int SPEED_UNKNOWN = -1;
inline constexpr int DUPLEX_HALF = 0;
inline constexpr int DUPLEX_FULL = 1;
inline constexpr int DUPLEX_UNKNOWN = 0xff;

}  // namespace zavik
