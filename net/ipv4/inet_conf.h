// Shared by the IPv4 configuration and address-message files.
#pragma once

namespace zavik {

// Changes to the addresses of any device; with the namespace's device-list
// sequence it marks dumps that saw a change.
extern unsigned int inet_addr_genid;
// Registers the address messages and ioctls' list handler and installs the
// address notifications.
void inet_addr_netlink_init();
// Registers the configuration directories of the namespace and its devices,
// the address family's link messages and netconf (run by the IPv4 start-up).
int inet_conf_init();

}  // namespace zavik
