// Board data of an AR803x PHY (the MDIO device's platform data).
#pragma once

#include <zavik/types.h>

namespace zavik {

struct at803x_board_data {
  u8 eee_off : 1;
  u8 tx_delay_on : 1;
  u8 rx_delay_on : 1;
  u8 speed_tx_delay : 1;
  u8 has_reset_line : 1;
  u8 sgmii_link_tolerated : 1;
  int reset_line;  // a GPIO number
};

// Registers the AR803x drivers (start-up).
int at803x_init();

}  // namespace zavik
