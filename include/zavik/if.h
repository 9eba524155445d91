// The interface request record of the device ioctls.
#pragma once

#include <zavik/mii.h>
#include <zavik/netdevice.h>
#include <zavik/types.h>

namespace zavik {

struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    u8 ifru_raw[16];
    int ifru_ivalue;
    void *ifru_data;
    mii_ioctl_data ifru_mii;
  } ifr_ifru;
};
static_assert(sizeof(mii_ioctl_data) <= 16, "the MII request lies inside the request's union");

// The MII request inside an interface request.
inline mii_ioctl_data *if_mii(ifreq *ifr) { return &ifr->ifr_ifru.ifru_mii; }

}  // namespace zavik
