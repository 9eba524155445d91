// Stand-ins for services whose subsystems are not built yet.
//
// Each is a weak definition: the real one, when its subsystem lands, replaces it
// at link time (and this entry should then be deleted). Where a single-threaded
// early boot can call a service, the stand-in does exactly what the real service
// does in that state (an empty wait queue, no symbol table); no stand-in stops
// the system.
#include <zavik/compiler.h>
#include <zavik/skbuff.h>

namespace zavik {

// Packet buffers call this when they drop a connection-tracking entry;
// nothing attaches one to a buffer yet.
__weak void nf_conntrack_destroy(void *) {}

// The net.core image ceiling of the eBPF compiler, which is not built: a
// quarter of the vmalloc area.
__weak long bpf_jit_limit = 268386304;

// Traffic control runs no packet program (there is no BPF classifier or
// action), so no packet is at its ingress hook.
__weak bool skb_at_tc_ingress(const skbuff *) { return false; }

}  // namespace zavik
