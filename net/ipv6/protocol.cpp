// The next-header table of IPv6 input and the offload table of its
// segmentation and receive merging: one entry per slot, set only when
// empty and read under RCU.
#include <net/ipv6.h>
#include <zavik/irqflags.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>

namespace zavik {

const inet6_protocol *inet6_protos[MAX_INET6_PROTOS];
const net_offload *inet6_offloads[MAX_INET6_PROTOS];

namespace {

// Replaces old with now in slot, as one step: with interrupts masked on
// the one processor no reader or writer comes between the test and the
// store.
template <typename T>
bool slot_exchange(const T **slot, const T *old, const T *now) {
  irq_save_guard guard;
  if (*slot != old)
    return false;
  rcu_assign_pointer(*slot, now);
  return true;
}

}  // namespace

int inet6_add_protocol(const inet6_protocol *prot, unsigned char protocol) {
  return slot_exchange(&inet6_protos[protocol], static_cast<const inet6_protocol *>(nullptr), prot) ? 0 : -1;
}

int inet6_del_protocol(const inet6_protocol *prot, unsigned char protocol) {
  int ret = slot_exchange(&inet6_protos[protocol], prot, static_cast<const inet6_protocol *>(nullptr)) ? 0 : -1;
  synchronize_rcu();  // the network's grace period
  return ret;
}

int inet6_add_offload(const net_offload *prot, unsigned char protocol) {
  return slot_exchange(&inet6_offloads[protocol], static_cast<const net_offload *>(nullptr), prot) ? 0 : -1;
}

int inet6_del_offload(const net_offload *prot, unsigned char protocol) {
  int ret = slot_exchange(&inet6_offloads[protocol], prot, static_cast<const net_offload *>(nullptr)) ? 0 : -1;
  synchronize_rcu();  // the network's grace period
  return ret;
}

}  // namespace zavik
