// The IPv6 pieces that stand apart from the family's start-up, so that the
// bridge, packet filters and tunnels may use them whether or not IPv6 runs:
// address classification, the two address notifier chains, the ICMPv6
// error indirection, the last release of a device record and the fallback
// `ipv6_stub` table.
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

constexpr int type_scope(int scope) { return scope << 16; }

// The type word of a multicast address's scope nibble.
int multicast_type(u8 scope) {
  int type = IPV6_ADDR_MULTICAST;
  if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
    type |= IPV6_ADDR_LOOPBACK;
  else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
    type |= IPV6_ADDR_LINKLOCAL;
  else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
    type |= IPV6_ADDR_SITELOCAL;
  return type | type_scope(scope);
}

}  // namespace

int __ipv6_addr_type(const in6_addr *addr) {
  u32 st = ipv6_addr_word(addr, 0);
  // 001 to 110 in the top three bits: global unicast.
  if ((st & 0xE0000000) != 0x00000000 && (st & 0xE0000000) != 0xE0000000)
    return IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_GLOBAL);
  if ((st & 0xFF000000) == 0xFF000000)
    return multicast_type(addr->in6_u.u6_addr8[1] & 0x0f);
  if ((st & 0xFFC00000) == 0xFE800000)
    return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_LINKLOCAL);
  if ((st & 0xFFC00000) == 0xFEC00000)
    return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_SITELOCAL);
  if ((st & 0xFE000000) == 0xFC000000)
    return IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_GLOBAL);
  if ((ipv6_addr_word(addr, 0) | ipv6_addr_word(addr, 1)) == 0) {
    u32 w2 = ipv6_addr_word(addr, 2), w3 = ipv6_addr_word(addr, 3);
    if (w2 == 0) {
      if (w3 == 0)
        return IPV6_ADDR_ANY;
      if (w3 == 1)
        return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_LINKLOCAL);
      return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (w2 == 0x0000ffff)
      return IPV6_ADDR_MAPPED | type_scope(IPV6_ADDR_SCOPE_GLOBAL);
  }
  return IPV6_ADDR_UNICAST | type_scope(IPV6_ADDR_SCOPE_GLOBAL);
}

// ---- Address notifier chains ----------------------------------------------------------------------

namespace {

ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
ATOMIC_NOTIFIER_HEAD(inet6addr_validator_chain);

}  // namespace

int register_inet6addr_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }
int unregister_inet6addr_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long val, void *v) {
  return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
int register_inet6addr_validator_notifier(notifier_block *nb) {
  return atomic_notifier_chain_register(&inet6addr_validator_chain, nb);
}
int unregister_inet6addr_validator_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}
int inet6addr_validator_notifier_call_chain(unsigned long val, void *v) {
  return atomic_notifier_call_chain(&inet6addr_validator_chain, val, v);
}

// ---- ICMPv6 errors ------------------------------------------------------------------------------

namespace {

ip6_icmp_send_t *ip6_icmp_send;

// The slot is compared and replaced with interrupts masked: on one
// processor that is the atomic exchange readers rely on.
bool exchange_sender(ip6_icmp_send_t *old, ip6_icmp_send_t *fn) {
  irq_save_guard guard;
  if (ip6_icmp_send != old)
    return false;
  rcu_assign_pointer(ip6_icmp_send, fn);
  return true;
}

}  // namespace

int inet6_register_icmp_sender(ip6_icmp_send_t *fn) {
  int ret = exchange_sender(nullptr, fn) ? 0 : -EBUSY;
  synchronize_rcu();  // the network's grace period
  return ret;
}

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn) {
  int ret = exchange_sender(fn, nullptr) ? 0 : -EINVAL;
  synchronize_rcu();  // the network's grace period
  return ret;
}

void icmpv6_send(skbuff *skb, u8 type, u8 code, u32 info) {
  rcu_read_guard rcu;
  ip6_icmp_send_t *send = rcu_dereference(ip6_icmp_send);
  if (send)
    send(skb, type, code, info, nullptr);
}

// ---- The device record's last release ------------------------------------------------------------

namespace {

void in6_dev_free_rcu(rcu_head *head) {
  inet6_dev *idev = container_of(head, inet6_dev, rcu);
  kfree(idev->stats.icmpv6msg);
  kfree(idev->stats.icmpv6);
  kfree(idev->stats.ipv6);
  kfree(idev);
}

}  // namespace

void in6_dev_finish_destroy(inet6_dev *idev) {
  net_device *dev = idev->dev;
  WARN_ON_AT("net/ipv6/addrconf_core", 179, !list_empty(&idev->addr_list));
  WARN_ON_AT("net/ipv6/addrconf_core", 180, idev->mc_list != nullptr);
  WARN_ON_AT("net/ipv6/addrconf_core", 181, timer_pending(&idev->rs_timer));
  dev_put(dev);
  if (!idev->dead) {
    pr_warn("Freeing alive inet6 device %p\n", static_cast<void *>(idev));
    return;
  }
  call_rcu(&idev->rcu, in6_dev_free_rcu);
}

// ---- The table before the family starts --------------------------------------------------------

dst_entry *eafnosupport_ipv6_dst_lookup_flow(net *, const sock *, flowi6 *, const in6_addr *) {
  return ERR_PTR<dst_entry>(-EAFNOSUPPORT);
}

namespace {

const struct ipv6_stub ipv6_stub_impl_fallback = {
    .ipv6_sock_mc_join = nullptr,
    .ipv6_sock_mc_drop = nullptr,
    .ipv6_dst_lookup_flow = eafnosupport_ipv6_dst_lookup_flow,
    .udpv6_encap_enable = nullptr,
    .ndisc_send_na = nullptr,
    .nd_tbl = nullptr,
};

}  // namespace

const struct ipv6_stub *ipv6_stub = &ipv6_stub_impl_fallback;

}  // namespace zavik
