// Ethtool requests: the operations drivers take ready-made.
#include <zavik/ethtool.h>
#include <zavik/netdevice.h>

namespace zavik {

u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

}  // namespace zavik
