// The address-label policy table of source selection: a per-namespace list
// of prefixes with labels, longest prefix first, filled with ten default
// entries and changed over route netlink (RTM_NEWADDRLABEL,
// RTM_DELADDRLABEL, RTM_GETADDRLABEL).
#include <net/addrconf.h>
#include <net/addrlabel.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/bug.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/rculist.h>
#include <zavik/refcount.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr int RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73, RTM_GETADDRLABEL = 74;
constexpr int IFAL_ADDRESS = 1, IFAL_LABEL = 2, IFAL_MAX = 2;

// The address types an entry can be restricted to.
constexpr int ADDRLABEL_TYPES = IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK;

struct ip6addrlbl_entry {
  in6_addr prefix;
  int prefixlen;
  int ifindex;
  int addrtype;
  u32 label;
  list_head list;
  refcount_t refcnt;
  rcu_head rcu;
};

// The label message header.
struct ifaddrlblmsg {
  u8 ifal_family;
  u8 __ifal_reserved;
  u8 ifal_prefixlen;
  u8 ifal_flags;
  u32 ifal_index;
  u32 ifal_seq;
};
static_assert(sizeof(ifaddrlblmsg) == 12, "the label header");

struct default_label {
  in6_addr prefix;
  int prefixlen;
  u32 label;
};

constexpr in6_addr a6(u8 b0, u8 b1, u8 b2 = 0, u8 b3 = 0, u8 b10 = 0, u8 b11 = 0, u8 b15 = 0) {
  return in6_addr{{{b0, b1, b2, b3, 0, 0, 0, 0, 0, 0, b10, b11, 0, 0, 0, b15}}};
}

// Added in this order at namespace set-up.
const default_label ip6addrlbl_init_table[] = {
    {a6(0, 0), 0, 1},                    // ::/0
    {a6(0xfc, 0), 7, 5},                 // fc00::/7: unique local
    {a6(0xfe, 0xc0), 10, 11},            // fec0::/10: site-local
    {a6(0x20, 0x02), 16, 2},             // 2002::/16: 6to4
    {a6(0x3f, 0xfe), 16, 12},            // 3ffe::/16: 6bone
    {a6(0x20, 0x01), 32, 6},             // 2001::/32: Teredo
    {a6(0x20, 0x01, 0x00, 0x10), 28, 7},  // 2001:10::/28: ORCHID
    {a6(0, 0, 0, 0, 0xff, 0xff), 96, 4},  // ::ffff:0:0/96: IPv4-mapped
    {a6(0, 0), 96, 3},                   // ::/96: IPv4-compatible
    {a6(0, 0, 0, 0, 0, 0, 1), 128, 0},   // ::1/128: loopback
};

void ip6addrlbl_free_rcu(rcu_head *h) { kfree(container_of(h, ip6addrlbl_entry, rcu)); }

void ip6addrlbl_put(ip6addrlbl_entry *p) {
  if (refcount_dec_and_test(&p->refcnt))
    call_rcu(&p->rcu, ip6addrlbl_free_rcu);
}

bool __ip6addrlbl_match(const ip6addrlbl_entry *p, const in6_addr *addr, int addrtype, int ifindex) {
  if (p->ifindex && p->ifindex != ifindex)
    return false;
  if (p->addrtype && p->addrtype != addrtype)
    return false;
  return ipv6_prefix_equal(addr, &p->prefix, static_cast<unsigned int>(p->prefixlen));
}

ip6addrlbl_entry *__ipv6_addr_label(net *n, const in6_addr *addr, int type, int ifindex) {
  ip6addrlbl_entry *p;
  list_for_each_entry(p, &n->ipv6.ip6addrlbl_table.head, list) {
    if (__ip6addrlbl_match(p, addr, type, ifindex))
      return p;
  }
  return nullptr;
}

ip6addrlbl_entry *ip6addrlbl_alloc(const in6_addr *prefix, int prefixlen, int ifindex, u32 label, int *err) {
  int addrtype = ipv6_addr_type(prefix) & ADDRLABEL_TYPES;
  switch (addrtype) {
    case IPV6_ADDR_MAPPED:
      if (prefixlen > 96) {
        *err = -EINVAL;
        return nullptr;
      }
      if (prefixlen < 96)
        addrtype = 0;
      break;
    case IPV6_ADDR_COMPATv4:
      if (prefixlen != 96)
        addrtype = 0;
      break;
    case IPV6_ADDR_LOOPBACK:
      if (prefixlen != 128)
        addrtype = 0;
      break;
    default:
      break;
  }
  auto *p = static_cast<ip6addrlbl_entry *>(kzalloc(sizeof(ip6addrlbl_entry), GFP_ATOMIC));
  if (!p) {
    *err = -ENOMEM;
    return nullptr;
  }
  ipv6_addr_prefix(&p->prefix, prefix, prefixlen);
  p->prefixlen = prefixlen;
  p->ifindex = ifindex;
  p->addrtype = addrtype;
  p->label = label;
  INIT_LIST_HEAD(&p->list);
  refcount_set(&p->refcnt, 1);
  return p;
}

// Inserts newp in its place: before the first entry of its length for any
// device, or of a shorter length. An equal entry is -EEXIST unless
// replaced, and may lie past that place (another prefix of the same length
// for any device comes first), so the whole list is searched for it.
int __ip6addrlbl_add(net *n, ip6addrlbl_entry *newp, bool replace) {
  list_head *head = &n->ipv6.ip6addrlbl_table.head;
  list_head *at = head;  // newp goes in front of this
  ip6addrlbl_entry *p;
  list_for_each_entry(p, head, list) {
    if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex &&
        ipv6_addr_equal(&p->prefix, &newp->prefix)) {
      if (!replace)
        return -EEXIST;
      list_add_tail_rcu(&newp->list, &p->list);
      list_del_rcu(&p->list);
      ip6addrlbl_put(p);
      return 0;
    }
    if (at == head && ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen))
      at = &p->list;
  }
  list_add_tail_rcu(&newp->list, at);
  return 0;
}

int ip6addrlbl_add(net *n, const in6_addr *prefix, int prefixlen, int ifindex, u32 label, bool replace) {
  int err = 0;
  ip6addrlbl_entry *newp = ip6addrlbl_alloc(prefix, prefixlen, ifindex, label, &err);
  if (!newp)
    return err;
  {
    bh_guard guard;  // the table's writers
    err = __ip6addrlbl_add(n, newp, replace);
    if (!err)
      n->ipv6.ip6addrlbl_table.seq++;
  }
  if (err)
    ip6addrlbl_put(newp);
  return err;
}

int ip6addrlbl_del(net *n, const in6_addr *prefix, int prefixlen, int ifindex) {
  in6_addr prefix_buf;
  ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
  bh_guard guard;
  ip6addrlbl_entry *p;
  list_for_each_entry(p, &n->ipv6.ip6addrlbl_table.head, list) {
    if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &prefix_buf)) {
      list_del_rcu(&p->list);
      ip6addrlbl_put(p);
      n->ipv6.ip6addrlbl_table.seq++;
      return 0;
    }
  }
  return -ESRCH;
}

int ip6addrlbl_net_init(net *n) {
  INIT_LIST_HEAD(&n->ipv6.ip6addrlbl_table.head);
  n->ipv6.ip6addrlbl_table.seq = 0;
  int ret = 0;
  for (const default_label &d : ip6addrlbl_init_table) {
    int err = ip6addrlbl_add(n, &d.prefix, d.prefixlen, 0, d.label, false);
    // A memory shortage, once met, is what the set-up reports.
    if (err && ret != -ENOMEM)
      ret = err;
  }
  return ret;
}

void ip6addrlbl_net_exit(net *n) {
  bh_guard guard;
  ip6addrlbl_entry *p, *tmp;
  list_for_each_entry_safe(p, tmp, &n->ipv6.ip6addrlbl_table.head, list) {
    list_del_rcu(&p->list);
    ip6addrlbl_put(p);
  }
}

pernet_operations ipv6_addr_label_ops = {
    .list = {}, .init = ip6addrlbl_net_init, .exit = ip6addrlbl_net_exit, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

// ---- Netlink ----

const nla_policy ifal_policy[IFAL_MAX + 1] = {
    {},
    {NLA_UNSPEC, sizeof(in6_addr), nullptr},  // ADDRESS
    {NLA_UNSPEC, sizeof(u32), nullptr},       // LABEL
};

bool addrlbl_ifindex_exists(net *n, int ifindex) {
  rcu_read_guard rcu;
  return dev_get_by_index_rcu(n, ifindex) != nullptr;
}

int ip6addrlbl_newdel(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[IFAL_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, IFAL_MAX, ifal_policy, extack);
  if (err < 0)
    return err;
  auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
  if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128)
    return -EINVAL;
  if (!tb[IFAL_ADDRESS])
    return -EINVAL;
  in6_addr pfx;
  memcpy(&pfx, nla_data(tb[IFAL_ADDRESS]), sizeof(pfx));
  if (!tb[IFAL_LABEL])
    return -EINVAL;
  u32 label = nla_get_u32(tb[IFAL_LABEL]);
  if (label == IPV6_ADDR_LABEL_DEFAULT)
    return -EINVAL;
  int ifindex = static_cast<int>(ifal->ifal_index);
  switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
      if (ifindex && !addrlbl_ifindex_exists(n, ifindex))
        return -EINVAL;
      return ip6addrlbl_add(n, &pfx, ifal->ifal_prefixlen, ifindex, label, nlh->nlmsg_flags & NLM_F_REPLACE);
    case RTM_DELADDRLABEL:
      return ip6addrlbl_del(n, &pfx, ifal->ifal_prefixlen, ifindex);
    default:
      return -EOPNOTSUPP;
  }
}

void ip6addrlbl_putmsg(nlmsghdr *nlh, int prefixlen, int ifindex, u32 lseq) {
  auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
  ifal->ifal_family = AF_INET6;
  ifal->__ifal_reserved = 0;
  ifal->ifal_prefixlen = static_cast<u8>(prefixlen);
  ifal->ifal_flags = 0;
  ifal->ifal_index = static_cast<u32>(ifindex);
  ifal->ifal_seq = lseq;
}

int ip6addrlbl_fill(skbuff *skb, const ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq, int event,
                    unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrlblmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  ip6addrlbl_putmsg(nlh, p->prefixlen, p->ifindex, lseq);
  if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) < 0 || nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

int ip6addrlbl_dump(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int idx = 0, s_idx = static_cast<int>(cb->args[0]);
  u32 lseq = n->ipv6.ip6addrlbl_table.seq;
  rcu_read_guard rcu;
  ip6addrlbl_entry *p;
  list_for_each_entry(p, &n->ipv6.ip6addrlbl_table.head, list) {
    if (idx >= s_idx) {
      if (ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDRLABEL,
                          NLM_F_MULTI) < 0)
        break;
    }
    idx++;
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

constexpr size_t ip6addrlbl_msgsize() {
  return NLMSG_ALIGN(sizeof(ifaddrlblmsg)) + nla_total_size(16) + nla_total_size(4);
}

int ip6addrlbl_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(in_skb->sk);
  nlattr *tb[IFAL_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, IFAL_MAX, ifal_policy, extack);
  if (err < 0)
    return err;
  auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
  if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
    return -EINVAL;
  int ifindex = static_cast<int>(ifal->ifal_index);
  if (ifindex && !addrlbl_ifindex_exists(n, ifindex))
    return -EINVAL;
  if (!tb[IFAL_ADDRESS])
    return -EINVAL;
  in6_addr addr;
  memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), sizeof(addr));
  skbuff *skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  err = -ESRCH;
  {
    rcu_read_guard rcu;
    // Unmasked: restrictions to loopback or compatible addresses never
    // match here, as those types carry the unicast bit too.
    const ip6addrlbl_entry *p = __ipv6_addr_label(n, &addr, ipv6_addr_type(&addr), ifindex);
    u32 lseq = n->ipv6.ip6addrlbl_table.seq;
    if (p)
      err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
  }
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

}  // namespace

u32 ipv6_addr_label(net *n, const in6_addr *addr, int type, int ifindex) {
  rcu_read_guard rcu;
  const ip6addrlbl_entry *p = __ipv6_addr_label(n, addr, type & ADDRLABEL_TYPES, ifindex);
  return p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
}

int ipv6_addr_label_init() { return register_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_cleanup() { unregister_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_rtnl_register() {
  rtnl_register(AF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register(AF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register(AF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, RTNL_FLAG_DOIT_UNLOCKED);
}

void ipv6_addr_label_rtnl_unregister() {
  static const int types[] = {RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL};
  for (int type : types)
    (void)rtnl_unregister(AF_INET6, type);
}

}  // namespace zavik
