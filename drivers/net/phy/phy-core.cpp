// Helpers the PHY library and the chip drivers share: the speed and duplex
// settings table with its lookups, their texts, and MMD register access
// (direct on clause-45 PHYs, through registers 13 and 14 on the others).
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/phy.h>

namespace zavik {

namespace {

// Searched first to last: fastest first, and full duplex before half.
constexpr phy_setting settings[] = {
    {SPEED_10000, DUPLEX_FULL, ETHTOOL_LINK_MODE_10000baseKR_Full_BIT},
    {SPEED_10000, DUPLEX_FULL, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT},
    {SPEED_10000, DUPLEX_FULL, ETHTOOL_LINK_MODE_10000baseT_Full_BIT},
    {SPEED_2500, DUPLEX_FULL, ETHTOOL_LINK_MODE_2500baseX_Full_BIT},
    {SPEED_1000, DUPLEX_FULL, ETHTOOL_LINK_MODE_1000baseKX_Full_BIT},
    {SPEED_1000, DUPLEX_FULL, ETHTOOL_LINK_MODE_1000baseX_Full_BIT},
    {SPEED_1000, DUPLEX_FULL, 5},  // 1000baseT-Full
    {SPEED_1000, DUPLEX_HALF, 4},  // 1000baseT-Half
    {SPEED_100, DUPLEX_FULL, 3},
    {SPEED_100, DUPLEX_HALF, 2},
    {SPEED_10, DUPLEX_FULL, 1},
    {SPEED_10, DUPLEX_HALF, 0},
};

bool considered(const phy_setting &p, const unsigned long *mask, size_t maxbit) {
  return static_cast<size_t>(p.bit) < maxbit && test_bit(p.bit, mask);
}

struct speed_text {
  int speed;
  const char *text;
};
constexpr speed_text speed_texts[] = {
    {SPEED_10, "10Mbps"},     {SPEED_100, "100Mbps"},   {SPEED_1000, "1Gbps"},     {2500, "2.5Gbps"},
    {5000, "5Gbps"},          {10000, "10Gbps"},        {14000, "14Gbps"},         {20000, "20Gbps"},
    {25000, "25Gbps"},        {40000, "40Gbps"},        {50000, "50Gbps"},         {56000, "56Gbps"},
    {100000, "100Gbps"},      {SPEED_UNKNOWN, "Unknown"},
};

}  // namespace

const char *phy_speed_to_str(int speed) {
  for (const speed_text &t : speed_texts)
    if (t.speed == speed)
      return t.text;
  return "Unsupported (update phy-core)";
}

const char *phy_duplex_to_str(unsigned int duplex) {
  if (duplex == DUPLEX_HALF)
    return "Half";
  if (duplex == DUPLEX_FULL)
    return "Full";
  if (duplex == DUPLEX_UNKNOWN)
    return "Unknown";
  return "Unsupported (update phy-core)";
}

const phy_setting *phy_lookup_setting(int speed, int duplex, const unsigned long *mask, size_t maxbit, bool exact) {
  const phy_setting *match = nullptr, *last = nullptr;
  for (const phy_setting &p : settings) {
    if (!considered(p, mask, maxbit))
      continue;
    last = &p;
    if (p.speed == speed && p.duplex == duplex)
      return &p;  // exact match
    if (!exact) {
      if (!match && p.speed <= speed)
        match = &p;  // the fastest at or below the request
      if (p.speed < speed)
        break;
    }
  }
  if (!match && !exact)
    match = last;  // everything faster: the slowest supported
  return match;
}

size_t phy_speeds(unsigned int *speeds, size_t size, const unsigned long *mask, size_t maxbit) {
  size_t count = 0;
  for (const phy_setting &p : settings) {
    if (count >= size)
      break;
    if (!considered(p, mask, maxbit))
      continue;
    if (count == 0 || speeds[count - 1] != static_cast<unsigned>(p.speed))
      speeds[count++] = static_cast<unsigned>(p.speed);
  }
  return count;
}

int phy_read_mmd(phy_device *phydev, int devad, u32 regnum) {
  if (regnum > 0xffff || devad > 32)
    return -EINVAL;
  if (phydev->drv && phydev->drv->read_mmd)
    return phydev->drv->read_mmd(phydev, devad, static_cast<u16>(regnum));
  mii_bus *bus = phydev->mdio.bus;
  int phy_addr = phydev->mdio.addr;
  if (phydev->is_c45)
    return mdiobus_read(bus, phy_addr, mdiobus_c45_addr(devad, static_cast<u16>(regnum)));

  // Address, then data without post-increment, the bus held for all four.
  mutex_guard guard(&bus->mdio_lock);
  int ret = bus->write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad));
  if (ret >= 0)
    ret = bus->write(bus, phy_addr, MII_MMD_DATA, static_cast<u16>(regnum));
  if (ret >= 0)
    ret = bus->write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad | 0x4000));
  if (ret >= 0)
    ret = bus->read(bus, phy_addr, MII_MMD_DATA);
  return ret;
}

// The indirect sequence reports the first failing access: a write the bus
// refused did not happen.
int phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val) {
  if (regnum > 0xffff || devad > 32)
    return -EINVAL;
  if (phydev->drv && phydev->drv->write_mmd)
    return phydev->drv->write_mmd(phydev, devad, static_cast<u16>(regnum), val);
  mii_bus *bus = phydev->mdio.bus;
  int phy_addr = phydev->mdio.addr;
  if (phydev->is_c45)
    return mdiobus_write(bus, phy_addr, mdiobus_c45_addr(devad, static_cast<u16>(regnum)), val);

  mutex_guard guard(&bus->mdio_lock);
  int ret = bus->write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad));
  if (ret >= 0)
    ret = bus->write(bus, phy_addr, MII_MMD_DATA, static_cast<u16>(regnum));
  if (ret >= 0)
    ret = bus->write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad | 0x4000));
  if (ret >= 0)
    ret = bus->write(bus, phy_addr, MII_MMD_DATA, val);
  return ret < 0 ? ret : 0;
}

}  // namespace zavik
