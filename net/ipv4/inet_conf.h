// Shared by the IPv4 configuration and address-message files.
#pragma once

namespace zavik {

// Changes to the addresses of any device; with the namespace's device-list
// sequence it marks dumps that saw a change.
extern unsigned int inet_addr_genid;
// Registers the address messages and ioctls' list handler and installs the
// address notifications.
void inet_addr_netlink_init();

}  // namespace zavik
