// Shared by the IPv4 configuration and address-message files.
#pragma once

#include <zavik/inetdevice.h>

namespace zavik {

// Changes to the addresses of any device; with the namespace's device-list
// sequence it marks dumps that saw a change.
extern unsigned int inet_addr_genid;
// Registers the address messages and the ioctls' list handler.
void inet_addr_netlink_init();
// The address messages and the devices' configuration directories, which
// inet_conf_init installs for the device state.
extern const devinet_conf_ops inet_conf_ops;
// Registers the configuration directories of the namespace and its devices,
// the address family's link messages and netconf (run by the IPv4 start-up).
int inet_conf_init();

}  // namespace zavik
