// Host half of the IGMP device events for the device-state tests: the host
// library builds no IGMP engine, so devices carry no groups there.
#include <net/igmp.h>
#include <zavik/compiler.h>

namespace zavik {

__weak void ip_mc_init_dev(in_device *) {}
__weak void ip_mc_up(in_device *) {}
__weak void ip_mc_down(in_device *) {}
__weak void ip_mc_destroy_dev(in_device *) {}
__weak void ip_mc_unmap(in_device *) {}
__weak void ip_mc_remap(in_device *) {}

}  // namespace zavik
