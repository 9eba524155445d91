// Clause-22 management registers and bits, the legacy link-mode bits and the
// MII register ioctls' request record.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Registers.
inline constexpr int MII_BMCR = 0x00;        // control
inline constexpr int MII_BMSR = 0x01;        // status
inline constexpr int MII_PHYSID1 = 0x02;     // identifier, high half
inline constexpr int MII_PHYSID2 = 0x03;     // identifier, low half
inline constexpr int MII_ADVERTISE = 0x04;   // advertisement
inline constexpr int MII_LPA = 0x05;         // link-partner ability
inline constexpr int MII_CTRL1000 = 0x09;    // 1000BASE-T control
inline constexpr int MII_STAT1000 = 0x0a;    // 1000BASE-T status
inline constexpr int MII_MMD_CTRL = 0x0d;    // indirect MMD access: device and function
inline constexpr int MII_MMD_DATA = 0x0e;    // indirect MMD access: address or data
inline constexpr int MII_ESTATUS = 0x0f;     // extended status

// Control.
inline constexpr u16 BMCR_RESET = 0x8000;
inline constexpr u16 BMCR_LOOPBACK = 0x4000;
inline constexpr u16 BMCR_SPEED100 = 0x2000;
inline constexpr u16 BMCR_ANENABLE = 0x1000;
inline constexpr u16 BMCR_PDOWN = 0x0800;
inline constexpr u16 BMCR_ISOLATE = 0x0400;
inline constexpr u16 BMCR_ANRESTART = 0x0200;
inline constexpr u16 BMCR_FULLDPLX = 0x0100;
inline constexpr u16 BMCR_SPEED1000 = 0x0040;

// Status.
inline constexpr u16 BMSR_LSTATUS = 0x0004;
inline constexpr u16 BMSR_ANEGCAPABLE = 0x0008;
inline constexpr u16 BMSR_ANEGCOMPLETE = 0x0020;
inline constexpr u16 BMSR_ESTATEN = 0x0100;
inline constexpr u16 BMSR_10HALF = 0x0800;
inline constexpr u16 BMSR_10FULL = 0x1000;
inline constexpr u16 BMSR_100HALF = 0x2000;
inline constexpr u16 BMSR_100FULL = 0x4000;

// Advertisement and partner ability.
inline constexpr u16 ADVERTISE_10HALF = 0x0020;
inline constexpr u16 ADVERTISE_10FULL = 0x0040;
inline constexpr u16 ADVERTISE_100HALF = 0x0080;
inline constexpr u16 ADVERTISE_100FULL = 0x0100;
inline constexpr u16 ADVERTISE_PAUSE_CAP = 0x0400;
inline constexpr u16 ADVERTISE_PAUSE_ASYM = 0x0800;
inline constexpr u16 ADVERTISE_ALL = 0x01e0;
inline constexpr u16 LPA_LPACK = 0x4000;

// 1000BASE-T control and status, extended status.
inline constexpr u16 ADVERTISE_1000HALF = 0x0100;
inline constexpr u16 ADVERTISE_1000FULL = 0x0200;
inline constexpr u16 LPA_1000HALF = 0x0400;
inline constexpr u16 LPA_1000FULL = 0x0800;
inline constexpr u16 ESTATUS_1000_THALF = 0x1000;
inline constexpr u16 ESTATUS_1000_TFULL = 0x2000;

// Legacy link-mode mask bits (supported, advertising, lp_advertising).
inline constexpr u32 SUPPORTED_10baseT_Half = 1u << 0;
inline constexpr u32 SUPPORTED_10baseT_Full = 1u << 1;
inline constexpr u32 SUPPORTED_100baseT_Half = 1u << 2;
inline constexpr u32 SUPPORTED_100baseT_Full = 1u << 3;
inline constexpr u32 SUPPORTED_1000baseT_Half = 1u << 4;
inline constexpr u32 SUPPORTED_1000baseT_Full = 1u << 5;
inline constexpr u32 SUPPORTED_Autoneg = 1u << 6;
inline constexpr u32 SUPPORTED_TP = 1u << 7;
inline constexpr u32 SUPPORTED_AUI = 1u << 8;
inline constexpr u32 SUPPORTED_MII = 1u << 9;
inline constexpr u32 SUPPORTED_FIBRE = 1u << 10;
inline constexpr u32 SUPPORTED_BNC = 1u << 11;
inline constexpr u32 SUPPORTED_10000baseT_Full = 1u << 12;
inline constexpr u32 SUPPORTED_Pause = 1u << 13;
inline constexpr u32 SUPPORTED_Asym_Pause = 1u << 14;
inline constexpr u32 SUPPORTED_1000 = SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;

// The MII register ioctls and their request record, inside the ifreq's union.
inline constexpr unsigned SIOCGMIIPHY = 0x8947;
inline constexpr unsigned SIOCGMIIREG = 0x8948;
inline constexpr unsigned SIOCSMIIREG = 0x8949;
inline constexpr unsigned SIOCSHWTSTAMP = 0x89b0;

struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};
static_assert(sizeof(mii_ioctl_data) == 8, "the user-visible MII request is four 16-bit fields");

}  // namespace zavik
