// The link speed the version-3 ring's retire timeout is computed from.
#include <zavik/ethtool.h>
#include <zavik/netdevice.h>

namespace zavik::packet {

u32 packet_link_speed(net_device *dev) {
  ethtool_link_ksettings ks{};
  if (__ethtool_get_link_ksettings(dev, &ks))
    return 0;
  return ks.base.speed;
}

}  // namespace zavik::packet
