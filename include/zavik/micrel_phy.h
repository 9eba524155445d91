// The Micrel/Microchip KSZ PHY drivers: the connecting MAC's device flags.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 MICREL_PHY_50MHZ_CLK = 0x00000001;  // the RMII reference clock is 50 MHz
inline constexpr u32 MICREL_PHY_FXEN = 0x00000002;       // fibre mode (KSZ8041)

// Registers the KSZ drivers (start-up).
int ksz_phy_init();

}  // namespace zavik
