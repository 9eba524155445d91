// Source-address selection: the best configured address towards a
// destination by the ordered rules of RFC 6724 that this system builds
// (same address, scope, preferred, outgoing interface, label, privacy,
// ORCHID, longest match).
#include <net/addrconf.h>
#include <net/addrlabel.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>

#include "addrconf_internal.h"

namespace zavik {

namespace {

enum {
  IPV6_SADDR_RULE_INIT,
  IPV6_SADDR_RULE_LOCAL,
  IPV6_SADDR_RULE_SCOPE,
  IPV6_SADDR_RULE_PREFERRED,
  IPV6_SADDR_RULE_OIF,
  IPV6_SADDR_RULE_LABEL,
  IPV6_SADDR_RULE_PRIVACY,
  IPV6_SADDR_RULE_ORCHID,
  IPV6_SADDR_RULE_PREFIX,
  IPV6_SADDR_RULE_MAX
};

// The socket's source preferences.
constexpr unsigned int IPV6_PREFER_SRC_TMP = 0x01, IPV6_PREFER_SRC_PUBLIC = 0x02;

struct ipv6_saddr_score {
  int rule;  // the last rule evaluated
  int addr_type;
  inet6_ifaddr *ifa;
  u32 scorebits;  // the rules passed
  int scopedist;
  int matchlen;
};

struct ipv6_saddr_dst {
  const in6_addr *addr;
  int ifindex;
  int scope;
  u32 label;
  unsigned int prefs;
};

// Types that are usable whatever their flags say.
bool ipv6_saddr_preferred(int type) {
  return type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
}

bool ipv6_addr_orchid(const in6_addr *a) { return (ipv6_addr_word(a, 0) & 0xfffffff0) == 0x20010010; }

// The number of leading bits a and b share; 128 when they are equal.
int ipv6_addr_diff(const in6_addr *a, const in6_addr *b) {
  for (int i = 0; i < 4; i++) {
    u32 x = ipv6_addr_word(a, i) ^ ipv6_addr_word(b, i);
    if (x)
      return i * 32 + __builtin_clz(x);
  }
  return 128;
}

int ipv6_get_saddr_eval(net *n, ipv6_saddr_score *score, const ipv6_saddr_dst *dst, int i) {
  // What this score went through already is remembered.
  if (i <= score->rule) {
    if (i == IPV6_SADDR_RULE_SCOPE)
      return score->scopedist;
    if (i == IPV6_SADDR_RULE_PREFIX)
      return score->matchlen;
    return (score->scorebits >> i) & 1;
  }
  int ret = 0;
  switch (i) {
    case IPV6_SADDR_RULE_INIT:
      ret = !!score->ifa;
      break;
    case IPV6_SADDR_RULE_LOCAL:
      ret = ipv6_addr_equal(&score->ifa->addr, dst->addr);
      break;
    case IPV6_SADDR_RULE_SCOPE:
      // The narrowest scope that still reaches the destination, then the
      // widest of those that do not.
      ret = ipv6_addr_src_scope(score->addr_type);
      if (ret >= dst->scope)
        ret = -ret;
      else
        ret -= 128;
      score->scopedist = ret;
      break;
    case IPV6_SADDR_RULE_PREFERRED:
      ret = ipv6_saddr_preferred(score->addr_type) || !(score->ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
      break;
    case IPV6_SADDR_RULE_OIF:
      ret = !dst->ifindex || dst->ifindex == score->ifa->idev->dev->ifindex;
      break;
    case IPV6_SADDR_RULE_LABEL:
      ret = ipv6_addr_label(n, &score->ifa->addr, score->addr_type, score->ifa->idev->dev->ifindex) == dst->label;
      break;
    case IPV6_SADDR_RULE_PRIVACY: {
      int preftmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
                        ? !!(dst->prefs & IPV6_PREFER_SRC_TMP)
                        : score->ifa->idev->cnf.use_tempaddr >= 2;
      ret = (!(score->ifa->flags & IFA_F_TEMPORARY)) ^ preftmp;
      break;
    }
    case IPV6_SADDR_RULE_ORCHID:
      ret = ipv6_addr_orchid(&score->ifa->addr) == ipv6_addr_orchid(dst->addr);
      break;
    case IPV6_SADDR_RULE_PREFIX:
      ret = ipv6_addr_diff(&score->ifa->addr, dst->addr);
      if (ret > static_cast<int>(score->ifa->prefix_len))
        ret = static_cast<int>(score->ifa->prefix_len);
      score->matchlen = ret;
      break;
    default:
      break;
  }
  if (ret)
    score->scorebits |= 1u << i;
  score->rule = i;
  return ret;
}

// Runs the candidates of idev against the best so far; the index of the
// best's score.
int __ipv6_dev_get_saddr(net *n, const ipv6_saddr_dst *dst, inet6_dev *idev, ipv6_saddr_score *scores,
                         int hiscore_idx) {
  ipv6_saddr_score *score = &scores[1 - hiscore_idx], *hiscore = &scores[hiscore_idx];
  bh_guard bh;  // the device's list
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    // Still on probation: not a source yet.
    if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
      continue;
    score->ifa = ifa;
    score->addr_type = __ipv6_addr_type(&ifa->addr);
    if (score->addr_type == IPV6_ADDR_ANY || (score->addr_type & IPV6_ADDR_MULTICAST)) {
      printk_ratelimited(KERN_DEBUG "ADDRCONF: unspecified / multicast address assigned as unicast address on %s\n",
                         idev->dev->name);
      continue;
    }
    score->rule = -1;
    score->scorebits = 0;
    for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
      int minihiscore = ipv6_get_saddr_eval(n, hiscore, dst, i);
      int miniscore = ipv6_get_saddr_eval(n, score, dst, i);
      if (minihiscore > miniscore) {
        // A narrower scope than needed: the rest of the list is
        // narrower still.
        if (i == IPV6_SADDR_RULE_SCOPE && score->scopedist > 0)
          return hiscore_idx;
        break;
      }
      if (minihiscore < miniscore) {
        in6_ifa_hold(score->ifa);
        if (hiscore->ifa)
          in6_ifa_put(hiscore->ifa);
        ipv6_saddr_score *t = hiscore;
        hiscore = score;
        score = t;
        hiscore_idx = 1 - hiscore_idx;
        break;
      }
    }
  }
  return hiscore_idx;
}

}  // namespace

int ipv6_dev_get_saddr(net *n, const net_device *dst_dev, const in6_addr *daddr, unsigned int prefs,
                       in6_addr *saddr) {
  int dst_type = __ipv6_addr_type(daddr);
  ipv6_saddr_dst dst;
  dst.addr = daddr;
  dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
  dst.scope = ipv6_addr_src_scope(dst_type);
  dst.label = ipv6_addr_label(n, daddr, dst_type, dst.ifindex);
  dst.prefs = prefs;

  ipv6_saddr_score scores[2] = {};
  int hiscore_idx = 0;
  scores[hiscore_idx].rule = -1;
  scores[hiscore_idx].ifa = nullptr;
  {
    rcu_read_guard rcu;
    bool done = false;
    if (dst_dev) {
      // Link-scope and multicast destinations, and a device that keeps
      // to its own addresses, take only the outgoing device's addresses.
      inet6_dev *idev = __in6_dev_get(dst_dev);
      if ((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
          (idev && idev->cnf.use_oif_addrs_only)) {
        if (idev)
          hiscore_idx = __ipv6_dev_get_saddr(n, &dst, idev, scores, hiscore_idx);
        done = true;
      }
    }
    if (!done) {
      net_device *dev;
      for_each_netdev_rcu(n, dev) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (idev)
          hiscore_idx = __ipv6_dev_get_saddr(n, &dst, idev, scores, hiscore_idx);
      }
    }
  }
  inet6_ifaddr *best = scores[hiscore_idx].ifa;
  if (!best)
    return -EADDRNOTAVAIL;
  *saddr = best->addr;
  in6_ifa_put(best);
  return 0;
}

}  // namespace zavik
