// An MDIO bus driven in software: the frames come from three line primitives
// that a bus driver supplies. The primitives run with interrupts masked and
// must not sleep.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mii_bus;
struct module;
struct mdiobb_ctrl;

struct mdiobb_ops {
  module *owner;
  void (*set_mdc)(mdiobb_ctrl *ctrl, int level);
  void (*set_mdio_dir)(mdiobb_ctrl *ctrl, int output);
  void (*set_mdio_data)(mdiobb_ctrl *ctrl, int value);
  int (*get_mdio_data)(mdiobb_ctrl *ctrl);
};

struct mdiobb_ctrl {
  const mdiobb_ops *ops;
  int (*reset)(mii_bus *bus);
};

// A bus (no private area, priv = ctrl) or NULL.
[[nodiscard]] mii_bus *alloc_mdio_bitbang(mdiobb_ctrl *ctrl);
void free_mdio_bitbang(mii_bus *bus);
int mdiobb_read(mii_bus *bus, int phy, int reg);
int mdiobb_write(mii_bus *bus, int phy, int reg, u16 val);
int mdiobb_reset(mii_bus *bus);

}  // namespace zavik
