// Fixed-link PHYs: software register files on the bus "fixed-0" that report a
// configured link, for MACs wired straight to a switch.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct phy_device;
struct net_device;
struct device_node;

struct fixed_phy_status {
  int link;
  int speed;
  int duplex;
  int pause;
  int asym_pause;
};

// The clause-22 register value a software PHY with this status reads, or -1.
int swphy_read_reg(int reg, const fixed_phy_status *state);
// 0, or -EINVAL (with a warning) for a link up at a speed other than 10/100/1000.
int swphy_validate_state(const fixed_phy_status *state);

int fixed_mdio_bus_init();
// A PHY on the next free address of "fixed-0"; -EPROBE_DEFER before the bus exists.
phy_device *fixed_phy_register(unsigned int irq, const fixed_phy_status *status, int link_gpio, device_node *np);
[[nodiscard]] int fixed_phy_add(unsigned int irq, int phy_addr, const fixed_phy_status *status, int link_gpio);
void fixed_phy_unregister(phy_device *phydev);
int fixed_phy_set_link_update(phy_device *phydev, int (*link_update)(net_device *, fixed_phy_status *));
int fixed_phy_update_state(phy_device *phydev, const fixed_phy_status *status, const fixed_phy_status *changed);

}  // namespace zavik
