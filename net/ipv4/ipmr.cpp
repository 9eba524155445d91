// Multicast forwarding: the (source, group) cache a routing daemon fills,
// the virtual interfaces datagrams are copied to by TTL threshold, the
// queue of datagrams waiting for the daemon to resolve an entry, and the
// controls (socket options, ioctls, route netlink, /proc) of it all.
#include <net/mroute.h>

#include <net/fib_rules.h>
#include <net/flow.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/if.h>
#include <zavik/inetdevice.h>
#include <zavik/ip.h>
#include <zavik/jhash.h>
#include <zavik/jiffies.h>
#include <zavik/kernel_addressing.h>
#include <zavik/netdevice.h>
#include <zavik/netlink.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv4/ipmr"

namespace zavik {

namespace {

// Commands that ipmr_tunnel_ioctl sends to the driver behind "tunl0": the first makes a VIF's
// tunnel device, the second removes it again.
constexpr int SIOCADDTUNNEL = 0x89F1, SIOCDELTUNNEL = 0x89F2;

// Attributes of the table dump and of the upcall copy on route netlink.
enum {
  IPMRA_TABLE_ID = 1,
  IPMRA_TABLE_CACHE_RES_QUEUE_LEN = 2,
  IPMRA_TABLE_MROUTE_REG_VIF_NUM = 3,
  IPMRA_TABLE_MROUTE_DO_ASSERT = 4,
  IPMRA_TABLE_MROUTE_DO_PIM = 5,
  // A nest with one IPMRA_VIF nest per occupied VIF slot, so a reader walks two levels to reach
  // the IPMRA_VIFA attributes.
  IPMRA_TABLE_VIFS = 6,
};
enum { IPMRA_VIF = 1 };
enum {
  IPMRA_VIFA_IFINDEX = 1,
  IPMRA_VIFA_VIF_ID = 2,
  IPMRA_VIFA_FLAGS = 3,
  IPMRA_VIFA_BYTES_IN = 4,
  IPMRA_VIFA_BYTES_OUT = 5,
  IPMRA_VIFA_PACKETS_IN = 6,
  IPMRA_VIFA_PACKETS_OUT = 7,
  IPMRA_VIFA_LOCAL_ADDR = 8,
  IPMRA_VIFA_REMOTE_ADDR = 9,
  // Filler that nla_put_64bit may insert to align the 64-bit counters; it carries no data.
  IPMRA_VIFA_PAD = 10,
};
enum {
  IPMRA_CREPORT_MSGTYPE = 1,
  IPMRA_CREPORT_VIF_ID = 2,
  IPMRA_CREPORT_SRC_ADDR = 3,
  IPMRA_CREPORT_DST_ADDR = 4,
  IPMRA_CREPORT_PKT = 5,
};

// The parameter block of the tunnel driver's add and delete commands.
struct ip_tunnel_parm_block {
  // On an add, ipmr_tunnel_parm fills this with the wanted device name, and ipmr_new_tunnel looks
  // the new device up by it afterwards.
  char name[IFNAMSIZ];
  s32 link;
  u16 i_flags, o_flags;
  u32 i_key, o_key;
  iphdr iph;
};
// The driver gets this block through an untyped pointer, so a changed layout would go unnoticed
// without the check. The sum is 16 (name) + 4 (link) + 4 (flags) + 8 (keys) + 20 (iphdr) = 52.
static_assert(sizeof(ip_tunnel_parm_block) == 52, "the tunnel parameter block");

// State of the multicast router: the list of tables, the rules that pick one of them for a
// datagram, and the two /proc entries. The list is changed under RTNL; ipmr_rules_exit asserts
// that.
struct ipmr_net {
  list_head mr_tables;
  fib_rules_ops *mr_rules_ops;
  proc_dir_entry *proc_vif, *proc_cache;
};

ipmr_net ipmr_init_net_state = {};
// The argument is ignored: whichever namespace is passed, the same single state comes back.
ipmr_net *ipmr_pernet(const net *) { return &ipmr_init_net_state; }

kmem_cache *mrt_cachep;
// Every table's unresolved entries.
spinlock_t mfc_unres_lock;

// The queued route requests carry a 20-byte pseudo IP header of version 0.
bool is_route_request(const skbuff *skb) { return ip_hdr(skb)->version == 0; }

// ---- Tables ---------------------------------------------------------------------------------------------

struct mfc_cmp_key {
  // Group first, then origin. ipmr_mfc_add hands the address of an entry's mfc_mcastgrp to the
  // hash table as the key, so mfc_cache has to keep mfc_origin directly behind mfc_mcastgrp, in
  // this same order.
  __be32 mfc_mcastgrp;
  __be32 mfc_origin;
};

// Must mix the same two words in the same order as mfc_obj_hashfn. If the two differed, a look-up
// would search another bucket than the one the entry was put in.
u32 mfc_hashfn(const void *data, u32, u32 seed) {
  const auto *k = static_cast<const mfc_cmp_key *>(data);
  return jhash_2words(k->mfc_mcastgrp, k->mfc_origin, seed);
}
u32 mfc_obj_hashfn(const void *data, u32, u32 seed) {
  const auto *c = static_cast<const mfc_cache *>(data);
  return jhash_2words(c->mfc_mcastgrp, c->mfc_origin, seed);
}
// Returns 0 for a match, as memcmp does. The parent is not compared, so entries that differ only
// in their parent count as equal and end up on one chain, which ipmr_cache_find_parent then walks.
int mfc_obj_cmpfn(rhashtable_compare_arg *arg, const void *obj) {
  const auto *k = static_cast<const mfc_cmp_key *>(arg->key);
  const auto *c = static_cast<const mfc_cache *>(obj);
  return k->mfc_mcastgrp != c->mfc_mcastgrp || k->mfc_origin != c->mfc_origin;
}

const rhashtable_params ipmr_rht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(mfc_cmp_key),
    .key_offset = offsetof(mfc_cache, mfc_mcastgrp),
    .head_offset = offsetof(mfc_cache, mnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .locks_mul = 1,
    .nulls_base = 0,
    .hashfn = mfc_hashfn,
    .obj_hashfn = mfc_obj_hashfn,
    .obj_cmpfn = mfc_obj_cmpfn,
};

}  // namespace

// Linear search by id; null when there is no such table. Id 0 gets no special treatment here, so
// callers that take 0 to mean the default table translate it first.
mr_table *ipmr_get_table(net *n, u32 id) {
  mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_pernet(n)->mr_tables, own.list) {
    if (mrt->id == id)
      return mrt;
  }
  return nullptr;
}

namespace {

void ipmr_expire_process(unsigned long data);
void mroute_clean_tables(mr_table *mrt, bool all);

// Finds or creates: an id already in use gives back the existing table, which makes repeated
// MRT_TABLE calls harmless. Failure comes back as an ERR_PTR and never as null, so callers test
// with IS_ERR.
mr_table *ipmr_new_table(net *n, u32 id) {
  if (mr_table *mrt = ipmr_get_table(n, id))
    return mrt;
  auto *mrt = static_cast<mr_table *>(kzalloc(sizeof(mr_table), GFP_KERNEL));
  if (!mrt)
    return static_cast<mr_table *>(ERR_PTR(-ENOMEM));
  mrt->id = id;
  int err = rhltable_init(&mrt->own.mfc_hash, &ipmr_rht_params);
  if (err) {
    kfree(mrt);
    return static_cast<mr_table *>(ERR_PTR(err));
  }
  INIT_LIST_HEAD(&mrt->own.mfc_cache_list);
  INIT_LIST_HEAD(&mrt->mfc_unres_queue);
  setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, reinterpret_cast<unsigned long>(mrt));
  // Zero is a valid VIF index, so the zeroed allocation would wrongly name VIF 0 as the register
  // VIF; -1 means there is none.
  mrt->own.mroute_reg_vif_num = -1;
  // Linked last, once the hash, the lists and the timer are set up, so a reader of the list does
  // not meet a half-built table.
  list_add_tail_rcu(&mrt->own.list, &ipmr_pernet(n)->mr_tables);
  return mrt;
}

// The caller has already unlinked the table. The timer is stopped first because
// ipmr_expire_process works on the table's memory. The clean-up with all set then removes static
// VIFs and entries too, so the hash is empty when it is destroyed.
void ipmr_free_table(mr_table *mrt) {
  del_timer_sync(&mrt->ipmr_expire_timer);
  mroute_clean_tables(mrt, true);
  rhltable_destroy(&mrt->own.mfc_hash);
  kfree(mrt);
}

// The table of a raw socket: the one it chose, else the default.
mr_table *ipmr_sk_table(sock *sk) {
  u32 id = raw_sk(sk)->ipmr_table;
  return ipmr_get_table(sock_net(sk), id ? id : RT_TABLE_DEFAULT);
}

// ---- Rules -------------------------------------------------------------------------------------------

struct ipmr_rule {
  fib_rule common;
};

struct ipmr_result {
  mr_table *mrt;
};

// Turns a matched rule into a table, stored through arg->result for ipmr_fib_lookup. A rule that
// names a table nobody created gives -EAGAIN, which lets the rule walk go on to the next rule,
// while the unreachable and prohibit actions end it with their error.
int ipmr_rule_action(fib_rule *rule, const flowi4 *, int, fib_lookup_arg *arg) {
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
    case RTN_POLICY_REJECT:
      return -EACCES;
    default:
      return -EINVAL;
  }
  mr_table *mrt = ipmr_get_table(rule->fr_net, rule->table);
  if (!mrt)
    return -EAGAIN;
  static_cast<ipmr_result *>(arg->result)->mrt = mrt;
  return 0;
}

// No selectors exist beyond those of the common fib_rule, so this family's own check accepts every
// rule; configure and compare likewise have nothing to add.
int ipmr_rule_match(fib_rule *, const flowi4 *, int) { return 1; }
int ipmr_rule_configure(fib_rule *, skbuff *, fib_rule_hdr *, nlattr **) { return 0; }
int ipmr_rule_compare(fib_rule *, fib_rule_hdr *, nlattr **) { return 1; }
// Rules here have no address prefixes or TOS of their own, so these header fields are reported as
// zero.
int ipmr_rule_fill(fib_rule *, skbuff *, fib_rule_hdr *frh) {
  frh->dst_len = 0;
  frh->src_len = 0;
  frh->tos = 0;
  return 0;
}

const fib_rules_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .rule_size = sizeof(ipmr_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = ipmr_rule_action,
    .suppress = nullptr,
    .match = ipmr_rule_match,
    .configure = ipmr_rule_configure,
    .delete_ = nullptr,
    .compare = ipmr_rule_compare,
    .fill = ipmr_rule_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = nullptr,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// Runs the rules for the flow and writes *mrt only on success; on a negative return the caller's
// pointer is left untouched and must not be used.
int ipmr_fib_lookup(net *n, flowi4 *flp4, mr_table **mrt) {
  ipmr_result res = {};
  fib_lookup_arg arg = {};
  arg.result = &res;
  arg.flags = static_cast<int>(FIB_LOOKUP_NOREF);
  int err = fib_rules_lookup(ipmr_pernet(n)->mr_rules_ops, flp4, 0, &arg);
  if (err < 0)
    return err;
  *mrt = res.mrt;
  return 0;
}

// Sets up the rules, the default table and a lowest-priority rule pointing to it, so that a
// datagram no other rule claims lands in RT_TABLE_DEFAULT. A failure undoes the earlier steps in
// reverse.
int ipmr_rules_init(net *n) {
  fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, n);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  mr_table *mrt = ipmr_new_table(n, RT_TABLE_DEFAULT);
  int err = IS_ERR(mrt) ? PTR_ERR<int>(mrt) : 0;
  if (!err) {
    err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err) {
      // ipmr_free_table does not unlink, so the table has to leave the list first; otherwise the
      // list would keep a pointer to freed memory.
      list_del(&mrt->own.list);
      ipmr_free_table(mrt);
    }
  }
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  // Stored only after everything has succeeded, so on an error the state does not point to
  // unregistered rules.
  ipmr_pernet(n)->mr_rules_ops = ops;
  return 0;
}

// Frees the tables before the rules. The safe form of the list walk is needed because each step
// frees the table it stands on.
void ipmr_rules_exit(net *n) {
  ASSERT_RTNL();
  mr_table *mrt, *next;
  list_for_each_entry_safe(mrt, next, &ipmr_pernet(n)->mr_tables, own.list) {
    list_del(&mrt->own.list);
    ipmr_free_table(mrt);
  }
  fib_rules_unregister(ipmr_pernet(n)->mr_rules_ops);
  ipmr_pernet(n)->mr_rules_ops = nullptr;
}

// ---- Cache look-ups -----------------------------------------------------------------------------------

mfc_cache *mfc_of(rhlist_head *h) { return container_of(h, mfc_cache, mnode); }

// The first entry of (origin, group) [with parent, unless parent is -1].
mfc_cache *ipmr_cache_find_parent(mr_table *mrt, __be32 origin, __be32 mcastgrp, int parent) {
  // Several entries may share one (origin, group) pair with different parents. The table chains
  // them, and the walk over h->next picks the wanted parent, or simply the first entry when parent
  // is -1.
  mfc_cmp_key key = {mcastgrp, origin};
  for (rhlist_head *h = rhltable_lookup(&mrt->own.mfc_hash, &key); h; h = h->next) {
    mfc_cache *c = mfc_of(h);
    if (parent == -1 || parent == c->mfc_parent)
      return c;
  }
  return nullptr;
}

mfc_cache *ipmr_cache_find(mr_table *mrt, __be32 origin, __be32 mcastgrp) {
  return ipmr_cache_find_parent(mrt, origin, mcastgrp, -1);
}

// The (*,*) entry that forwards to vifi.
mfc_cache *ipmr_cache_find_any_parent(mr_table *mrt, int vifi) {
  mfc_cmp_key key = {0, 0};
  for (rhlist_head *h = rhltable_lookup(&mrt->own.mfc_hash, &key); h; h = h->next) {
    mfc_cache *c = mfc_of(h);
    // A threshold of 255 means "not an output": no 8-bit TTL is greater than 255. vifi indexes the
    // array unchecked, so callers pass only a valid VIF number.
    if (c->mfc_un.res.ttls[vifi] < 255)
      return c;
  }
  return nullptr;
}

// A (*,G) entry of the group that forwards to vifi (or whose parent's
// proxy entry does), else the (*,*) entry that does.
mfc_cache *ipmr_cache_find_any(mr_table *mrt, __be32 mcastgrp, int vifi) {
  // With group 0 the key would be {0, 0}, which is exactly what the fallback below searches, so
  // this stage is skipped.
  if (mcastgrp != 0) {
    mfc_cmp_key key = {mcastgrp, 0};
    for (rhlist_head *h = rhltable_lookup(&mrt->own.mfc_hash, &key); h; h = h->next) {
      mfc_cache *c = mfc_of(h);
      // Example: an entry with parent 2 and ttls[3] = 255 does not itself send to VIF 3. It is
      // still returned for vifi 3 if the first (*,*) entry with ttls[2] below 255 also has ttls[3]
      // below 255.
      if (c->mfc_un.res.ttls[vifi] < 255)
        return c;
      mfc_cache *proxy = ipmr_cache_find_any_parent(mrt, c->mfc_parent);
      if (proxy && proxy->mfc_un.res.ttls[vifi] < 255)
        return c;
    }
  }
  return ipmr_cache_find_any_parent(mrt, vifi);
}

// ---- Route messages -----------------------------------------------------------------------------------

int ipmr_fill_mroute(mr_table *mrt, skbuff *skb, u32 portid, u32 seq, mfc_cache *c, int cmd, int flags) {
  return mr_fill_route_msg(mrt, skb, portid, seq, c, cmd, flags, RTNL_FAMILY_IPMR);
}

size_t mroute_msgsize(bool unresolved, int maxvif) { return mr_msgsize(unresolved, maxvif, sizeof(__be32)); }

// Tells route netlink listeners about an added, changed or removed entry. It reads the entry, so
// callers send it before they free the entry.
void mroute_netlink_event(mr_table *mrt, mfc_cache *mfc, int cmd) {
  mr_netlink_event(&init_net, mrt, mfc, cmd, RTNL_FAMILY_IPMR, RTNLGRP_IPV4_MROUTE);
}

// The route netlink copy of an upcall.
void igmpmsg_netlink_event(mr_table *, skbuff *pkt) {
  net *n = &init_net;
  const auto *msg = reinterpret_cast<const igmpmsg *>(skb_network_header(pkt));
  // The igmpmsg lies over the first 20 bytes of the copied IP header, and what follows is the
  // payload. For a header without options the upcall is 20 + 8 = 28 bytes, so 8 remain; 4 bytes of
  // options make it 12.
  int payloadlen = static_cast<int>(pkt->len) - static_cast<int>(sizeof(igmpmsg));
  if (payloadlen < 0)
    payloadlen = 0;
  // Room for one 1-byte attribute (the message type), three 4-byte ones (VIF, source, group) and
  // the payload. An attribute added below has to be counted here as well.
  size_t size = NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(1) + nla_total_size(4) * 3 +
                nla_total_size(payloadlen);
  // Atomic, because ipmr_cache_unresolved reaches this point with mfc_unres_lock held and may not
  // sleep.
  skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (!skb)
    goto errout;
  {
    // The braces end the scope of nlh before the labels, since C++ does not let a goto jump past
    // an initialised variable into its scope.
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT, sizeof(rtgenmsg), 0);
    if (!nlh)
      goto nla_put_failure;
    static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = RTNL_FAMILY_IPMR;
    nlattr *nla;
    if (nla_put_u8(skb, IPMRA_CREPORT_MSGTYPE, msg->im_msgtype) ||
        nla_put_u32(skb, IPMRA_CREPORT_VIF_ID, msg->im_vif) ||
        nla_put_u32(skb, IPMRA_CREPORT_SRC_ADDR, msg->im_src) ||
        nla_put_u32(skb, IPMRA_CREPORT_DST_ADDR, msg->im_dst))
      goto nla_put_failure;
    nla = nla_reserve(skb, IPMRA_CREPORT_PKT, payloadlen);
    if (!nla || skb_copy_bits(pkt, sizeof(igmpmsg), nla_data(nla), payloadlen))
      goto nla_put_failure;
    nlmsg_end(skb, nlh);
    rtnl_notify(skb, n, 0, RTNLGRP_IPV4_MROUTE_R, nullptr, GFP_ATOMIC);
    return;
  }
nla_put_failure:
  kfree_skb(skb);
errout:
  // Reached by both failure paths. The copy is lost, and the listeners of the group learn of it
  // through an -ENOBUFS error on their sockets; the daemon's own message is not affected.
  rtnl_set_sk_err(n, RTNLGRP_IPV4_MROUTE_R, -ENOBUFS);
}

// ---- Upcalls -----------------------------------------------------------------------------------------

int ipmr_cache_report(mr_table *mrt, skbuff *pkt, int vifi, u8 assert) {
  // Builds the message for the daemon from the header of pkt and queues it on the daemon's socket.
  // pkt is only read and stays the caller's in every outcome; the new buffer either goes to the
  // socket or is freed here.
  const int ihl = ip_hdrlen(pkt);
  // The longest IP header is 60 bytes and the IGMP part is 8, so at most 68 of the 128 bytes are
  // used.
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb)
    return -ENOBUFS;
  // The datagram's header, options included, with the message written over
  // its TTL and protocol.
  skb_reset_network_header(skb);
  skb_put(skb, static_cast<unsigned int>(ihl));
  memcpy(skb->data, skb_network_header(pkt), static_cast<unsigned int>(ihl));
  auto *msg = reinterpret_cast<igmpmsg *>(skb_network_header(skb));
  // Protocol 0 is what lets the daemon tell this message from a real IGMP datagram, which arrives
  // on the same raw socket with its protocol number intact.
  ip_hdr(skb)->protocol = 0;
  msg->im_msgtype = assert;
  // The field is 8 bits wide and lies over the old header checksum, so the copied header no longer
  // carries a valid one.
  msg->im_vif = static_cast<u8>(vifi);
  if (dst_entry *d = skb_dst(pkt)) {
    dst_hold(d);
    skb_dst_set(skb, d);
  }
  // And an IGMP header of the message type.
  u8 *igmp = skb_put(skb, 8);
  memset(igmp, 0, 8);
  igmp[0] = assert;
  // Set after both parts are in place, so that it covers them: 20 + 8 = 28 for a header without
  // options.
  ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len));
  skb_reset_transport_header(skb);

  // Without a daemon nobody could resolve the entry. The -EINVAL makes ipmr_cache_unresolved drop
  // the datagram and create nothing, and no netlink copy goes out either.
  sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
  if (!mroute_sk) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // Comes before the queueing, because once the socket has the buffer a reader may take and free
  // it.
  igmpmsg_netlink_event(mrt, skb);
  int ret = sock_queue_rcv_skb(mroute_sk, skb);
  if (ret < 0) {
    if (printk_ratelimit())
      pr_warn("mroute: pending queue full, dropping entries\n");
    kfree_skb(skb);
  }
  return ret;
}

// ---- Unresolved entries -------------------------------------------------------------------------------

mfc_cache *ipmr_cache_alloc() { return mr_cache_alloc<mfc_cache>(mrt_cachep); }
mfc_cache *ipmr_cache_alloc_unres() { return mr_cache_alloc_unres<mfc_cache>(mrt_cachep); }

void ipmr_cache_free_rcu(rcu_head *head) {
  kmem_cache_free(mrt_cachep, container_of(head, mfc_cache, rcu));
}
// Forwarding reads entries without a lock, so an entry that was once visible is freed only after
// an RCU grace period. Entries that were never linked go straight to kmem_cache_free instead.
void ipmr_cache_free(mfc_cache *c) { call_rcu(&c->rcu, ipmr_cache_free_rcu); }

// Answers a parked route request with a netlink error carrying err.
void ipmr_route_request_error(net *n, skbuff *skb, int err) {
  // Removes the 20-byte pseudo header put in front by ipmr_get_route, so that the data starts at
  // the netlink header of the request. That header is reused for the answer and keeps the
  // request's sequence number.
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb_pull(skb, sizeof(iphdr)));
  nlh->nlmsg_type = NLMSG_ERROR;
  // 16 bytes of netlink header plus 20 of nlmsgerr make 36; the trim below cuts off what the
  // request carried beyond that.
  nlh->nlmsg_len = static_cast<u32>(nlmsg_msg_size(sizeof(nlmsgerr)));
  skb_trim(skb, nlh->nlmsg_len);
  auto *e = static_cast<nlmsgerr *>(nlmsg_data(nlh));
  e->error = err;
  memset(&e->msg, 0, sizeof(e->msg));
  rtnl_unicast(skb, n, NETLINK_CB(skb).portid);
}

// Removes an unlinked unresolved entry with its queue.
void ipmr_destroy_unres(mr_table *mrt, mfc_cache *c) {
  net *n = &init_net;
  // Balances the increment in ipmr_cache_unresolved. Missing it would use up the limit of
  // MFC_UNRES_MAX entries for good. Callers hold mfc_unres_lock.
  atomic_dec(&mrt->cache_resolve_queue_len);
  // Parked datagrams are just dropped, but behind a parked route request somebody is waiting for
  // an answer, so it gets -ETIMEDOUT. That also holds when the table is flushed before the time
  // ran out.
  while (skbuff *skb = skb_dequeue(&c->mfc_un.unres.unresolved)) {
    if (is_route_request(skb))
      ipmr_route_request_error(n, skb, -ETIMEDOUT);
    else
      kfree_skb(skb);
  }
  ipmr_cache_free(c);
}

// Timer handler, run in bottom-half context. The plain spin_lock is enough here because the other
// users of mfc_unres_lock switch bottom halves off first; if they did not, this timer could
// interrupt the holder on the same CPU and spin forever.
void ipmr_expire_process(unsigned long data) {
  auto *mrt = reinterpret_cast<mr_table *>(data);
  spin_lock(&mfc_unres_lock);
  if (list_empty(&mrt->mfc_unres_queue)) {
    spin_unlock(&mfc_unres_lock);
    return;
  }
  mr_unres_expire<mfc_cache>(mrt, [mrt](mfc_cache *c) {
    // The notification needs the entry, so it goes out before the entry is destroyed.
    mroute_netlink_event(mrt, c, RTM_DELROUTE);
    ipmr_destroy_unres(mrt, c);
  });
  spin_unlock(&mfc_unres_lock);
}

// Parks skb (a datagram, or a route request with its pseudo header) on the
// unresolved entry of its (source, group), creating the entry and asking
// the daemon for it first.
int ipmr_cache_unresolved(mr_table *mrt, int vifi, skbuff *skb, net_device *dev) {
  // iph points into skb, so it must not be used once skb has been freed or queued. The function
  // consumes skb on every path: it is either parked or freed.
  const iphdr *iph = ip_hdr(skb);
  bh_guard bh;
  spin_lock(&mfc_unres_lock);
  mfc_cache *c = mr_unres_find<mfc_cache>(mrt, iph->saddr, iph->daddr);
  if (!c) {
    // The limit is tested first, so no allocation is tried for a full table. Beyond it, new
    // (source, group) pairs are refused, while pairs that already have an entry can still park
    // datagrams.
    if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX || !(c = ipmr_cache_alloc_unres())) {
      spin_unlock(&mfc_unres_lock);
      kfree_skb(skb);
      return -ENOBUFS;
    }
    c->mfc_parent = MFC_PARENT_NONE;
    c->mfc_origin = iph->saddr;
    c->mfc_mcastgrp = iph->daddr;
    // The daemon is asked under the lock and before the entry is linked. A quick answer makes
    // ipmr_mfc_add wait for the lock and then find the entry with its parked datagram; a failed
    // upcall leaves nothing to unlink, so the entry can be freed at once.
    int err = ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
    if (err < 0) {
      spin_unlock(&mfc_unres_lock);
      kmem_cache_free(mrt_cachep, c);
      kfree_skb(skb);
      return err;
    }
    atomic_inc(&mrt->cache_resolve_queue_len);
    list_add(&c->list, &mrt->mfc_unres_queue);
    mroute_netlink_event(mrt, c, RTM_NEWROUTE);
    // Only the first entry starts the timer. With others already waiting it is running, and
    // pushing it back would delay their expiry.
    if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
      mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
  }
  int err = 0;
  // Limits what one entry may hold. The datagram is dropped with -ENOBUFS, but the entry stays and
  // can still be resolved.
  if (skb_queue_len(&c->mfc_un.unres.unresolved) >= MFC_UNRES_QLEN) {
    kfree_skb(skb);
    err = -ENOBUFS;
  } else {
    if (dev) {
      // ipmr_cache_resolve later hands skb->dev to ip_mr_forward as the input device, so it has to
      // be recorded now.
      skb->dev = dev;
      skb->skb_iif = dev->ifindex;
    }
    skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
  }
  spin_unlock(&mfc_unres_lock);
  return err;
}

// ---- Forwarding ------------------------------------------------------------------------------------------

int ipmr_forward_finish(net *n, sock *sk, skbuff *skb) {
  if (IPCB(skb)->opt.optlen)
    ip_forward_options(skb);
  return skb_dst(skb)->output(n, sk, skb);
}

// Puts the outer IPIP header of a tunnel VIF in front of the datagram.
void ip_encap(net *n, skbuff *skb, __be32 saddr, __be32 daddr) {
  // Still valid after the push: pushing only moves the start of the data forward into the
  // headroom, and the inner header stays where it was. The caller has made sure of that headroom.
  const iphdr *old_iph = ip_hdr(skb);
  skb_push(skb, sizeof(iphdr));
  // Done before the network header is reset, so the inner IP header becomes the transport payload
  // of the outer one.
  skb->transport_header = skb->network_header;
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version = 4;
  iph->tos = old_iph->tos;
  // ipmr_queue_xmit has already lowered the inner TTL, so both headers carry the lowered value: 10
  // on arrival gives 9 inside and outside.
  iph->ttl = old_iph->ttl;
  // No DF on the outer header: the tunnel packet may be fragmented on its way even if the inner
  // datagram may not.
  iph->frag_off = 0;
  iph->daddr = daddr;
  iph->saddr = saddr;
  iph->protocol = IPPROTO_IPIP;
  iph->ihl = 5;
  // skb->len already includes the outer header: a 1000-byte datagram gives 1020.
  iph->tot_len = htons(static_cast<u16>(skb->len));
  iphdr_id_fields f = {.id = 0, .protocol = iph->protocol, .saddr = iph->saddr, .daddr = iph->daddr};
  __ip_select_ident(n, &f, 1);
  iph->id = f.id;
  // The checksum covers the header, so it is computed after the id, the last field to be filled
  // in.
  ip_send_check(iph);
  // The parsed options belong to the inner header. Left in place, ipmr_forward_finish would apply
  // them to the outer header, which has none.
  memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
  ip_nf_reset_ct(skb);
}

// Sends one copy out of one VIF and consumes skb, whether it is sent or dropped. An empty slot, no
// route, a too small MTU with DF set or a failed reallocation each end in a silent drop.
void ipmr_queue_xmit(net *n, mr_table *mrt, skbuff *skb, int vifi) {
  const iphdr *iph = ip_hdr(skb);
  vif_device *vif = &mrt->vif_table[vifi];
  if (!vif->dev)
    goto out_free;
  {
    flowi4 fl4 = {};
    fl4.flowi4_oif = vif->link;
    fl4.flowi4_tos = iph->tos & 0x1E;
    fl4.flowi4_proto = IPPROTO_IPIP;
    fl4.flowi4_uid = INVALID_UID;
    // Bytes the outer header will add. With an MTU of 1500, a 1490-byte datagram with DF set fits
    // a plain VIF, but on a tunnel VIF it counts as 1510 and is dropped.
    unsigned int encap = 0;
    if (vif->flags & VIFF_TUNNEL) {
      fl4.daddr = vif->remote;
      fl4.saddr = vif->local;
      encap = sizeof(iphdr);
    } else {
      fl4.daddr = iph->daddr;
    }
    ipv4_route *rt = ip_route_output_flow(n, &fl4, nullptr);
    if (IS_ERR(rt))
      goto out_free;
    net_device *dev = rt->dst.dev;
    // Multicast gets no ICMP error: a datagram too big for a DF path is
    // silently not sent on this VIF.
    if (skb->len + encap > rt->dst.ops->mtu(&rt->dst) && (ntohs(iph->frag_off) & IP_DF)) {
      ip_rt_put(rt);
      goto out_free;
    }
    // From here on encap is the whole headroom needed: outer IP header, link-layer header and
    // whatever the route itself puts in front.
    encap += ll_reserved_space(dev) + rt->dst.header_len;
    // A clone shares its bytes with the copies for other VIFs, and the TTL is rewritten below, so
    // it needs a private header even when there is room enough.
    if (skb_headroom(skb) < encap || skb_cloned(skb)) {
      // The missing room is rounded up to 64: 10 bytes short gives 64. A clone with enough
      // headroom gives 0, which only unshares the data. The reallocation may move the header, so
      // iph is stale afterwards and ip_hdr is called again.
      unsigned int delta = encap > skb_headroom(skb) ? encap - skb_headroom(skb) : 0;
      if (pskb_expand_head(skb, static_cast<int>((delta + 63) & ~63u), 0, GFP_ATOMIC)) {
        ip_rt_put(rt);
        goto out_free;
      }
    }
    // Counted before the outer header is added, so the VIF shows 1000 bytes where the tunnel
    // device's own counter below shows 1020.
    vif->pkt_out++;
    vif->bytes_out += skb->len;
    if ((skb->refdst & SKB_DST_PTRMASK) && !(skb->refdst & SKB_DST_NOREF))
      dst_release(skb_dst(skb));
    // Hands the route's reference over to skb. From here no path may call ip_rt_put; up to here
    // the error paths have to.
    skb_dst_set(skb, &rt->dst);
    // Cannot wrap: ip_mr_forward sends only if the TTL is greater than a threshold of at least 0,
    // so it is 1 or more here. It must precede ip_encap, which copies the lowered value.
    ip_decrease_ttl(ip_hdr(skb));
    if (vif->flags & VIFF_TUNNEL) {
      ip_encap(n, skb, vif->local, vif->remote);
      vif->dev->stats.tx_packets++;
      vif->dev->stats.tx_bytes += skb->len;
    }
    // Has to follow ip_encap, which clears the control block. The flag is what makes ip_mr_input
    // keep a looped-back copy from being forwarded again.
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    ip_nf_hook(NF_INET_FORWARD, n, nullptr, skb, skb->dev, dev, ipmr_forward_finish);
    return;
  }
out_free:
  kfree_skb(skb);
}

// True for a datagram this host sent itself. One without a route counts as received.
bool rt_is_output(const skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  return rt && !rt->rt_is_input;
}

// Forwards skb by the resolved entry c. With local set, only clones are sent and skb stays with
// the caller, who still delivers it; otherwise skb is consumed. The counters of c rise before the
// input check, so they include datagrams that are then refused.
void ip_mr_forward(net *n, mr_table *mrt, net_device *dev, skbuff *skb, mfc_cache *c, bool local) {
  // Negative when dev is not a VIF of this table, so it is tested before it is used as an index.
  int true_vifi = mr_find_vif(mrt, dev);
  int vif = c->mfc_parent;
  int psend = -1;
  c->mfc_un.res.pkt++;
  c->mfc_un.res.bytes += skb->len;
  c->mfc_un.res.lastuse = jiffies;

  if (c->mfc_origin == 0 && true_vifi >= 0) {
    // A (*,G) entry forwards what its parent's proxy entry accepts.
    mfc_cache *proxy = ipmr_cache_find_any_parent(mrt, vif);
    if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
      goto forward;
  }
  if (mrt->vif_table[vif].dev != dev) {
    // A looped-back own datagram is not forwarded.
    if (rt_is_output(skb))
      goto dont_forward;
    // The datagram came in on another interface than the entry's parent. It is counted and
    // dropped, and the daemon may be told so that it can correct the entry.
    c->mfc_un.res.wrong_if++;
    // The report needs a known input VIF, asserts switched on, and either PIM or an input VIF that
    // is also one of the outputs. time_after keeps the interval right when jiffies wraps, and at
    // most one report per MFC_ASSERT_THRESH goes out for an entry.
    if (true_vifi >= 0 && mrt->mroute_do_assert &&
        (mrt->own.mroute_do_pim || c->mfc_un.res.ttls[true_vifi] < 255) &&
        time_after(jiffies, c->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
      // Set before the report, so a failed report uses up the interval too.
      c->mfc_un.res.last_assert = jiffies;
      ipmr_cache_report(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
    }
    goto dont_forward;
  }

forward:
  // Charged to the parent VIF, even if the proxy entry let the datagram in through another one.
  mrt->vif_table[vif].pkt_in++;
  mrt->vif_table[vif].bytes_in += skb->len;
  if (c->mfc_origin == 0 && c->mfc_mcastgrp == 0) {
    // The (*,*) entry sends only to its parent, and only what came in on
    // another VIF.
    if (true_vifi >= 0 && true_vifi != c->mfc_parent && ip_hdr(skb)->ttl > c->mfc_un.res.ttls[c->mfc_parent])
      psend = c->mfc_parent;
    goto last_forward;
  }
  // Sending lags one VIF behind the search, so that the last copy can be skb itself. If VIFs 5, 3
  // and 1 qualify, clones go to 5 and 3 and the original goes to 1 after the loop. A failed clone
  // costs only that one VIF its copy.
  for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
    // The TTL must exceed the threshold: a threshold of 1 stops a datagram with TTL 1 and passes
    // TTL 2. A wildcard-source entry may list its own input VIF as an output, so that VIF is left
    // out to keep the datagram from going back.
    if ((c->mfc_origin != 0 || ct != true_vifi) && ip_hdr(skb)->ttl > c->mfc_un.res.ttls[ct]) {
      if (psend != -1) {
        if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
          ipmr_queue_xmit(n, mrt, skb2, psend);
      }
      psend = ct;
    }
  }
last_forward:
  if (psend != -1) {
    if (local) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
        ipmr_queue_xmit(n, mrt, skb2, psend);
    } else {
      ipmr_queue_xmit(n, mrt, skb, psend);
      return;
    }
  }
dont_forward:
  if (!local)
    kfree_skb(skb);
}

}  // namespace

// Entry point for received multicast. It picks the table by rule, gives IGMP and router-alert
// datagrams to their listeners, then forwards by a cache entry or parks the datagram until the
// daemon supplies one. A datagram this host also wants is delivered in addition.
int ip_mr_input(skbuff *skb) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  bool local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;

  // A datagram this host forwarded and looped back is for local readers only.
  if (IPCB(skb)->flags & IPSKB_FORWARDED)
    goto dont_forward;
  {
    mr_table *mrt;
    flowi4 fl4 = {};
    fl4.daddr = ip_hdr(skb)->daddr;
    fl4.saddr = ip_hdr(skb)->saddr;
    fl4.flowi4_tos = ip_hdr(skb)->tos & 0x1E;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_uid = INVALID_UID;
    // A datagram sent by this host and looped back is matched by its output device, with loopback
    // as input, so that rules on the input interface do not take it for received traffic.
    if (rt_is_output(skb)) {
      fl4.flowi4_oif = dev->ifindex;
      fl4.flowi4_iif = 1;  // the loopback device
    } else {
      fl4.flowi4_iif = dev->ifindex;
    }
    int err = ipmr_fib_lookup(n, &fl4, &mrt);
    if (err < 0) {
      kfree_skb(skb);
      return err;
    }
    if (!local) {
      // A nonzero result means the router-alert chain has taken the datagram, so it must not be
      // touched again. Otherwise it is forwarded like others.
      if (IPCB(skb)->opt.router_alert) {
        if (ip_call_ra_chain(skb))
          return 0;
      } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
        // IGMP without router alert still belongs to the daemon.
        if (sock *mroute_sk = rcu_dereference(mrt->mroute_sk)) {
          ip_nf_reset_ct(skb);
          raw_rcv(mroute_sk, skb);
          return 0;
        }
      }
    }

    int vif = mr_find_vif(mrt, dev);
    mfc_cache *cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
    // The wildcard search asks which entry serves this VIF, so it needs a valid VIF number;
    // datagrams from other devices get only the exact look-up.
    if (!cache && vif >= 0)
      cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
    if (!cache) {
      if (local) {
        // Local delivery consumes skb, and the unresolved queue needs one too. The clone is made
        // first, because afterwards there is nothing left to clone.
        skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
        ip_local_deliver(skb);
        if (!skb2)
          return -ENOBUFS;
        skb = skb2;
      }
      // Only datagrams from a VIF are worth asking the daemon about, since the upcall names the
      // VIF. Others are dropped with -ENODEV.
      if (vif >= 0)
        return ipmr_cache_unresolved(mrt, vif, skb, dev);
      kfree_skb(skb);
      return -ENODEV;
    }
    ip_mr_forward(n, mrt, dev, skb, cache, local);
    if (local)
      return ip_local_deliver(skb);
    return 0;
  }
dont_forward:
  if (local)
    return ip_local_deliver(skb);
  kfree_skb(skb);
  return 0;
}

namespace {

// ---- VIFs -------------------------------------------------------------------------------------------------

int ipmr_tunnel_ioctl(net_device *dev, ip_tunnel_parm_block *p, int cmd) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_do_ioctl)
    return -EOPNOTSUPP;
  // The request carries only the device name and a pointer to p. The driver reads its parameters
  // from p, so p has to live until the call returns.
  ifreq ifr = {};
  memcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
  ifr.ifr_ifru.ifru_data = p;
  // The driver's user copies read the block on this stack.
  kernel_addressing guard;
  return dev->netdev_ops->ndo_do_ioctl(dev, &ifr, cmd);
}

void ipmr_tunnel_parm(const vifctl *v, ip_tunnel_parm_block *p) {
  // Link, flags and keys stay zero, so the tunnel is bound to no device and uses no keys. Adding
  // and deleting both build their block here, and VIF 3 is named "dvmrp3" in either case.
  memset(p, 0, sizeof(*p));
  p->iph.daddr = v->vifc_rmt_addr;
  p->iph.saddr = v->vifc_lcl_addr;
  p->iph.version = 4;
  p->iph.ihl = 5;
  p->iph.protocol = IPPROTO_IPIP;
  snprintf(p->name, IFNAMSIZ, "dvmrp%d", v->vifc_vifi);
}

void ipmr_del_tunnel(net_device *dev, const vifctl *v) {
  net *n = dev_net(dev);
  // Undoes ipmr_new_tunnel when a later step of vif_add fails. The caller still holds its
  // reference and drops it afterwards.
  dev_close(dev);
  if (net_device *tunl = __dev_get_by_name(n, "tunl0")) {
    ip_tunnel_parm_block p;
    ipmr_tunnel_parm(v, &p);
    ipmr_tunnel_ioctl(tunl, &p, SIOCDELTUNNEL);
  }
}

// The "dvmrp<vifi>" device the tunnel driver makes for v, opened and held;
// NULL when there is no driver or it fails.
net_device *ipmr_new_tunnel(net *n, const vifctl *v) {
  net_device *tunl = __dev_get_by_name(n, "tunl0");
  if (!tunl)
    return nullptr;
  ip_tunnel_parm_block p;
  ipmr_tunnel_parm(v, &p);
  // The driver has registered the device once this succeeds, so failures from here on have to
  // unregister it.
  if (ipmr_tunnel_ioctl(tunl, &p, SIOCADDTUNNEL))
    return nullptr;
  net_device *dev = __dev_get_by_name(n, p.name);
  if (!dev)
    return nullptr;
  dev->flags |= IFF_MULTICAST;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev || dev_open(dev)) {
    unregister_netdevice(dev);
    return nullptr;
  }
  ipv4_devconf_setall(in_dev);
  // The inner source of a datagram from the tunnel is usually not routed back through that tunnel,
  // so a reverse-path check would drop it.
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_RP_FILTER, 0);
  // Matched by the dev_put in vif_delete, or in vif_add if that fails. The other ways vif_add
  // finds a device return it held as well.
  dev_hold(dev);
  return dev;
}

// The counter change alone reaches nobody: this announces it on netlink and tells routing, whose
// handling of multicast depends on it.
void ipmr_mc_forwarding_changed(net *n, net_device *dev, in_device *in_dev) {
  inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
  ip_rt_multicast_event(in_dev);
}

}  // namespace

// Fills a free VIF slot from vifc. Runs under RTNL, with vifc_vifi already checked against MAXVIFS
// by the caller. On success the slot keeps the device reference, one allmulti count and one
// MC_FORWARDING count, and vif_delete gives back all three.
int vif_add(net *n, mr_table *mrt, const vifctl *vifc, bool mrtsock) {
  int vifi = vifc->vifc_vifi;
  vif_device *v = &mrt->vif_table[vifi];
  if (mr_vif_exists(mrt, vifi))
    return -EADDRINUSE;
  net_device *dev;
  int err;
  // The flags are compared as a whole, so a combination such as VIFF_TUNNEL with VIFF_USE_IFINDEX
  // is refused with -EINVAL.
  switch (vifc->vifc_flags) {
    case VIFF_TUNNEL:
      dev = ipmr_new_tunnel(n, vifc);
      if (!dev)
        return -ENOBUFS;
      // A router has to receive groups that no local socket has joined, so the device must accept
      // all multicast.
      err = dev_set_allmulti(dev, 1);
      if (err) {
        ipmr_del_tunnel(dev, vifc);
        dev_put(dev);
        return err;
      }
      break;
    case VIFF_USE_IFINDEX:
    case 0:
      if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
        dev = dev_get_by_index(n, vifc->vifc_lcl_ifindex);
        if (dev && !__in_dev_get_rtnl(dev)) {
          dev_put(dev);
          return -EADDRNOTAVAIL;
        }
      } else {
        dev = __ip_dev_find(n, vifc->vifc_lcl_addr, true);
      }
      if (!dev)
        return -EADDRNOTAVAIL;
      err = dev_set_allmulti(dev, 1);
      if (err) {
        dev_put(dev);
        return err;
      }
      break;
    default:
      return -EINVAL;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) {
    dev_put(dev);
    return -EADDRNOTAVAIL;
  }
  // A count and not a switch: one device may serve VIFs in several tables, and forwarding stays on
  // until the last of them is gone.
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_MC_FORWARDING,
                   in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING) + 1);
  ipmr_mc_forwarding_changed(n, dev, in_dev);

  {
    bh_guard bh;  // forwarding reads the slot
    v->rate_limit = vifc->vifc_rate_limit;
    v->local = vifc->vifc_lcl_addr;
    v->remote = vifc->vifc_rmt_addr;
    v->flags = vifc->vifc_flags;
    // Not set up by the daemon itself, so the VIF survives mroute_clean_tables when the daemon
    // leaves.
    if (!mrtsock)
      v->flags |= VIFF_STATIC;
    v->threshold = vifc->vifc_threshold;
    v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
    // The interface for the output route: the device itself, or for a tunnel the one it runs over.
    v->link = dev->ifindex;
    if (v->flags & VIFF_TUNNEL)
      v->link = dev_get_iflink(dev);
    // Published after the other fields, because a set device is what marks the slot as in use to
    // the forwarding path.
    rcu_assign_pointer(v->dev, dev);
    // One above the highest slot used: adding VIF 4 makes it at least 5. Loops over the table stop
    // there.
    if (vifi + 1 > mrt->maxvif)
      mrt->maxvif = vifi + 1;
  }
  return 0;
}

// Empties a slot and undoes what vif_add took. notify is true when the device is already being
// unregistered; head, if given, collects tunnel devices so that the caller can unregister them in
// one batch. An empty slot gives -EADDRNOTAVAIL.
int vif_delete(mr_table *mrt, int vifi, bool notify, list_head *head) {
  net *n = &init_net;
  net_device *dev = mr_vif_take(mrt, vifi);
  if (!dev)
    return -EADDRNOTAVAIL;
  const vif_device *v = &mrt->vif_table[vifi];
  dev_set_allmulti(dev, -1);
  if (in_device *in_dev = __in_dev_get_rtnl(dev)) {
    ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_MC_FORWARDING,
                     in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING) - 1);
    ipmr_mc_forwarding_changed(n, dev, in_dev);
  }
  // The flags are read after the slot was taken, so mr_vif_take has to leave them in place. With
  // notify set the tunnel device is on its way out already and must not be unregistered a second
  // time.
  if ((v->flags & VIFF_TUNNEL) && !notify)
    unregister_netdevice_queue(dev, head);
  dev_put(dev);
  return 0;
}

namespace {

// ---- Entries -----------------------------------------------------------------------------------------------

// Sends the reply of a parked route request from the resolved entry c.
void ipmr_route_request_reply(net *n, mr_table *mrt, mfc_cache *c, skbuff *skb) {
  // The request's own buffer becomes the reply: the pseudo header comes off, the route attributes
  // are appended, and the length in the netlink header is set to reach the new tail.
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb_pull(skb, sizeof(iphdr)));
  if (mr_fill_mroute(mrt, skb, c, static_cast<rtmsg *>(nlmsg_data(nlh))) > 0) {
    nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(nlh));
    rtnl_unicast(skb, n, NETLINK_CB(skb).portid);
    return;
  }
  // Puts the pseudo header back, because ipmr_route_request_error starts by pulling it off again.
  skb_push(skb, sizeof(iphdr));
  ipmr_route_request_error(n, skb, -EMSGSIZE);
}

// Replays what waited on the unresolved entry uc through the resolved c.
void ipmr_cache_resolve(net *n, mr_table *mrt, mfc_cache *uc, mfc_cache *c) {
  while (skbuff *skb = skb_dequeue(&uc->mfc_un.unres.unresolved)) {
    if (is_route_request(skb)) {
      ipmr_route_request_reply(n, mrt, c, skb);
    } else {
      // Datagrams normally reach ip_mr_forward from the receive path, with bottom halves off and
      // inside an RCU read section. This runs in the daemon's system call, so both are set up
      // here.
      bh_guard bh;
      rcu_read_guard rcu;
      // skb->dev is the input device noted when the datagram was parked. local is false, so
      // forwarding consumes skb.
      ip_mr_forward(n, mrt, skb->dev, skb, c, false);
    }
  }
}

}  // namespace

// Adds an entry or updates the matching one. parent is -1 for the plain commands, which take the
// first entry of the pair; a proxy command passes a VIF and so can keep several entries for one
// pair, one per parent.
int ipmr_mfc_add(net *n, mr_table *mrt, const mfcctl *mfc, bool mrtsock, int parent) {
  ASSERT_RTNL();
  // Forwarding uses the parent as an index into vif_table and ttls without a check, so the bound
  // has to be kept here.
  if (mfc->mfcc_parent >= MAXVIFS)
    return -ENFILE;
  mfc_cache *c = ipmr_cache_find_parent(mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, parent);
  if (c) {
    {
      bh_guard bh;
      c->mfc_parent = mfc->mfcc_parent;
      mr_update_thresholds(mrt, &c->mfc_un, mfc->mfcc_ttls);
      // The mark is only ever added: a daemon that updates a static entry leaves it static.
      if (!mrtsock)
        c->mfc_flags |= MFC_STATIC;
    }
    mroute_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
  }
  // Group 0 is let through because it is the wildcard of a (*,*) entry.
  if (mfc->mfcc_mcastgrp != 0 && !ipv4_is_multicast(mfc->mfcc_mcastgrp))
    return -EINVAL;
  c = ipmr_cache_alloc();
  if (!c)
    return -ENOMEM;
  c->mfc_origin = mfc->mfcc_origin;
  c->mfc_mcastgrp = mfc->mfcc_mcastgrp;
  c->mfc_parent = mfc->mfcc_parent;
  // Complete before the insertion, since forwarding may use the entry the moment it is in the
  // hash.
  mr_update_thresholds(mrt, &c->mfc_un, mfc->mfcc_ttls);
  if (!mrtsock)
    c->mfc_flags |= MFC_STATIC;
  int ret = rhltable_insert_key(&mrt->own.mfc_hash, &c->mfc_mcastgrp, &c->mnode);
  if (ret) {
    pr_err("ipmr: rhtable insert error %d\n", ret);
    // The entry never became visible, so it needs no grace period.
    kmem_cache_free(mrt_cachep, c);
    return ret;
  }
  list_add_tail_rcu(&c->list, &mrt->own.mfc_cache_list);

  mfc_cache *uc = nullptr;
  {
    bh_guard bh;
    spin_lock(&mfc_unres_lock);
    // Searched only after the new entry is in the hash, so datagrams arriving from now on find it,
    // while those parked before are picked up here.
    uc = mr_unres_take<mfc_cache>(mrt, c->mfc_origin, c->mfc_mcastgrp);
    spin_unlock(&mfc_unres_lock);
  }
  if (uc) {
    // The unresolved entry is already off the queue, so its datagrams are replayed without the
    // lock. Forwarding them under it would hold up the receive path.
    ipmr_cache_resolve(n, mrt, uc, c);
    ipmr_cache_free(uc);
  }
  mroute_netlink_event(mrt, c, RTM_NEWROUTE);
  return 0;
}

// With parent -1 only the first entry of the pair is removed, even if others with different
// parents exist.
int ipmr_mfc_delete(mr_table *mrt, const mfcctl *mfc, int parent) {
  mfc_cache *c = ipmr_cache_find_parent(mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, parent);
  if (!c)
    return -ENOENT;
  // Out of the hash and the list first, then freed after a grace period, so a datagram being
  // forwarded right now can finish with the entry.
  rhltable_remove(&mrt->own.mfc_hash, &c->mnode);
  list_del_rcu(&c->list);
  mroute_netlink_event(mrt, c, RTM_DELROUTE);
  ipmr_cache_free(c);
  return 0;
}

namespace {

// Empties a table. With all false, as when the daemon leaves, static VIFs and entries stay; with
// all true nothing does.
void mroute_clean_tables(mr_table *mrt, bool all) {
  list_head list;
  INIT_LIST_HEAD(&list);
  for (int i = 0; i < mrt->maxvif; i++) {
    if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
      continue;
    // An empty slot just gives an error that is ignored. Tunnel devices are gathered on the list
    // and unregistered together after the loop.
    vif_delete(mrt, i, false, &list);
  }
  unregister_netdevice_many(&list);

  mfc_cache *c, *next;
  list_for_each_entry_safe(c, next, &mrt->own.mfc_cache_list, list) {
    if (!all && (c->mfc_flags & MFC_STATIC))
      continue;
    rhltable_remove(&mrt->own.mfc_hash, &c->mnode);
    list_del_rcu(&c->list);
    mroute_netlink_event(mrt, c, RTM_DELROUTE);
    ipmr_cache_free(c);
  }
  // Unresolved entries go in both modes, as there is no static kind. Reading the count first
  // spares the lock when nothing is waiting.
  if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
    bh_guard bh;
    spin_lock(&mfc_unres_lock);
    mr_unres_flush<mfc_cache>(mrt, [mrt](mfc_cache *uc) {
      mroute_netlink_event(mrt, uc, RTM_DELROUTE);
      ipmr_destroy_unres(mrt, uc);
    });
    spin_unlock(&mfc_unres_lock);
  }
}

// ---- The daemon socket ---------------------------------------------------------------------------------

void mc_forwarding_all_add(net *n, int delta) {
  // The "all" setting counts the active daemons, one per table, so it drops to zero only after the
  // last has left.
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING,
                   ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING) + delta);
  inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, &ipv4_devconf_all);
}

// Runs when the daemon leaves the router-alert chain (MRT_DONE or close).
void mrtsock_destruct(sock *sk) {
  net *n = sock_net(sk);
  ASSERT_RTNL();
  mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_pernet(n)->mr_tables, own.list) {
    if (sk != mrt->mroute_sk)
      continue;
    mc_forwarding_all_add(n, -1);
    // Cleared before the clean-up, so that new datagrams find no daemon and are not parked for it
    // meanwhile.
    rcu_assign_pointer(mrt->mroute_sk, nullptr);
    mroute_clean_tables(mrt, false);
  }
}

bool is_raw_igmp(const sock *sk) { return sk->type == SOCK_RAW && sk->num == IPPROTO_IGMP; }

int ip_mroute_setsockopt_locked(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  net *n = sock_net(sk);
  if (!is_raw_igmp(sk))
    return -EOPNOTSUPP;
  mr_table *mrt = ipmr_sk_table(sk);
  if (!mrt)
    return -ENOENT;
  // Apart from MRT_INIT, a command must come from the table's own daemon or from a caller with
  // CAP_NET_ADMIN.
  if (optname != MRT_INIT) {
    if (sk != rcu_access_pointer(mrt->mroute_sk) && !capable(CAP_NET_ADMIN))
      return -EACCES;
  }
  switch (optname) {
    case MRT_INIT: {
      if (optlen != sizeof(int))
        return -EINVAL;
      // One daemon per table; a second gets -EADDRINUSE until the first is done.
      if (rcu_access_pointer(mrt->mroute_sk))
        return -EADDRINUSE;
      // Joining the router-alert chain registers mrtsock_destruct as well. The socket becomes the
      // daemon only if that worked, so each daemon has its clean-up in place.
      int ret = ip_ra_control(sk, 1, mrtsock_destruct);
      if (ret == 0) {
        rcu_assign_pointer(mrt->mroute_sk, sk);
        mc_forwarding_all_add(n, 1);
      }
      return ret;
    }
    case MRT_DONE:
      if (sk != rcu_access_pointer(mrt->mroute_sk))
        return -EACCES;
      // Leaving the chain runs mrtsock_destruct, which clears mroute_sk and the table, so nothing
      // more is done here. Closing the socket takes the same way.
      return ip_ra_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
      vifctl vif;
      if (optlen != sizeof(vif))
        return -EINVAL;
      if (copy_from_user(&vif, optval, sizeof(vif)))
        return -EFAULT;
      // vifc_vifi is used as an index by vif_add and vif_delete, which do not check it themselves.
      if (vif.vifc_vifi >= MAXVIFS)
        return -ENFILE;
      if (optname == MRT_ADD_VIF)
        return vif_add(n, mrt, &vif, sk == rcu_access_pointer(mrt->mroute_sk));
      return vif_delete(mrt, vif.vifc_vifi, false, nullptr);
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY: {
      mfcctl mfc;
      if (optlen != sizeof(mfc))
        return -EINVAL;
      if (copy_from_user(&mfc, optval, sizeof(mfc)))
        return -EFAULT;
      // Only the proxy commands tell entries apart by parent; -1 matches whichever comes first.
      int parent = (optname == MRT_ADD_MFC_PROXY || optname == MRT_DEL_MFC_PROXY) ? mfc.mfcc_parent : -1;
      if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
        return ipmr_mfc_delete(mrt, &mfc, parent);
      return ipmr_mfc_add(n, mrt, &mfc, sk == rcu_access_pointer(mrt->mroute_sk), parent);
    }
    case MRT_ASSERT: {
      int val;
      if (optlen != sizeof(val))
        return -EINVAL;
      if (copy_from_user(&val, optval, sizeof(val)))
        return -EFAULT;
      mrt->mroute_do_assert = val != 0;
      return 0;
    }
    case MRT_TABLE: {
      u32 uval;
      if (optlen != sizeof(uval))
        return -EINVAL;
      if (copy_from_user(&uval, optval, sizeof(uval)))
        return -EFAULT;
      // A daemon may not change tables: mroute_sk of the old table would still name this socket
      // while its commands went to the new one.
      if (sk == rcu_access_pointer(mrt->mroute_sk))
        return -EBUSY;
      if (uval >= MRT_TABLE_LIMIT)
        return -EINVAL;
      // Creates the table if needed, so a daemon can choose its table before anyone else has used
      // it.
      mr_table *t = ipmr_new_table(n, uval);
      if (IS_ERR(t))
        return PTR_ERR<int>(t);
      raw_sk(sk)->ipmr_table = uval;
      return 0;
    }
    default:
      return -ENOPROTOOPT;
  }
}

}  // namespace

int ip_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  // Taking RTNL out here lets the function below return from many places with a single unlock.
  rtnl_lock();
  int ret = ip_mroute_setsockopt_locked(sk, optname, optval, optlen);
  rtnl_unlock();
  return ret;
}

int ip_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (!is_raw_igmp(sk))
    return -EOPNOTSUPP;
  mr_table *mrt = ipmr_sk_table(sk);
  if (!mrt)
    return -ENOENT;
  int val;
  switch (optname) {
    case MRT_VERSION:
      val = 0x0305;
      break;
    case MRT_ASSERT:
      val = mrt->mroute_do_assert;
      break;
    default:
      return -ENOPROTOOPT;
  }
  unsigned int olr;
  if (copy_from_user(&olr, optlen, sizeof(olr)))
    return -EFAULT;
  // The result is cut to the caller's room and the length used is written back: 16 becomes 4,
  // while 2 stays 2 and copies only 2 bytes. Being unsigned, a negative length reads as a huge one
  // and also becomes 4.
  if (olr > sizeof(int))
    olr = sizeof(int);
  if (copy_to_user(optlen, &olr, sizeof(olr)) || copy_to_user(optval, &val, olr))
    return -EFAULT;
  return 0;
}

int ipmr_ioctl(sock *sk, int cmd, void __user *arg) {
  mr_table *mrt = ipmr_sk_table(sk);
  if (!mrt)
    return -ENOENT;
  switch (static_cast<unsigned int>(cmd)) {
    case SIOCGETVIFCNT: {
      sioc_vif_req vr;
      if (copy_from_user(&vr, arg, sizeof(vr)))
        return -EFAULT;
      int err;
      // Returns null with the reason in err, for instance for a VIF number that cannot be counted.
      const vif_device *vif = mr_counted_vif(mrt, vr.vifi, &err);
      if (!vif)
        return err;
      vr.icount = vif->pkt_in;
      vr.ocount = vif->pkt_out;
      vr.ibytes = vif->bytes_in;
      vr.obytes = vif->bytes_out;
      return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }
    case SIOCGETSGCNT: {
      sioc_sg_req sr;
      if (copy_from_user(&sr, arg, sizeof(sr)))
        return -EFAULT;
      // Exact look-up only: a pair that is forwarded by a wildcard entry gives -EADDRNOTAVAIL
      // here.
      mfc_cache *c = ipmr_cache_find(mrt, sr.src, sr.grp);
      if (!c)
        return -EADDRNOTAVAIL;
      sr.pktcnt = c->mfc_un.res.pkt;
      sr.bytecnt = c->mfc_un.res.bytes;
      sr.wrong_if = c->mfc_un.res.wrong_if;
      return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

// Route of a (source, group) pair for a unicast route query. A result from the cache is written at
// once; otherwise a copy of the request is parked and 0 is returned, and the answer follows when
// the entry is resolved or expires. skb stays the caller's.
int ipmr_get_route(net *n, skbuff *skb, __be32 saddr, __be32 daddr, rtmsg *rtm, u32 portid) {
  mr_table *mrt = ipmr_get_table(n, RT_TABLE_DEFAULT);
  if (!mrt)
    return -ENOENT;
  mfc_cache *cache = ipmr_cache_find(mrt, saddr, daddr);
  if (!cache && skb->dev) {
    int vif = mr_find_vif(mrt, skb->dev);
    if (vif >= 0)
      cache = ipmr_cache_find_any(mrt, daddr, vif);
  }
  if (cache)
    return mr_fill_mroute(mrt, skb, cache, rtm);
  net_device *dev = skb->dev;
  int vif = dev ? mr_find_vif(mrt, dev) : -1;
  if (vif < 0)
    return -ENODEV;
  // A copy with room for the pseudo header; the caller goes on using the original.
  skbuff *skb2 = skb_realloc_headroom(skb, sizeof(iphdr));
  if (!skb2)
    return -ENOMEM;
  // The parked request outlives the lookup's route: it keeps none.
  if ((skb2->refdst & SKB_DST_PTRMASK) && !(skb2->refdst & SKB_DST_NOREF))
    dst_release(skb_dst(skb2));
  skb2->refdst = 0;
  // Kept in the copy's control block, where the later reply or error reads whom to send it to.
  NETLINK_CB(skb2).portid = portid;
  skb_push(skb2, sizeof(iphdr));
  skb_reset_network_header(skb2);
  iphdr *iph = ip_hdr(skb2);
  memset(iph, 0, sizeof(*iph));
  // The header has to be good enough for ipmr_cache_report, which takes its length from ihl and
  // copies it to the daemon: 5 words are 20 bytes.
  iph->ihl = 5;
  iph->saddr = saddr;
  iph->daddr = daddr;
  // No real IPv4 header has version 0, so this is how is_route_request tells a request from a
  // datagram.
  iph->version = 0;
  int err = ipmr_cache_unresolved(mrt, vif, skb2, dev);
  return err < 0 ? err : 0;
}

namespace {

// ---- Route netlink -------------------------------------------------------------------------------------

int ipmr_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(rtmsg))))
    return -EINVAL;
  nlattr *tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, extack);
  if (err < 0)
    return err;
  // A missing source or group counts as 0, so such a request looks for the wildcard entry.
  __be32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
  __be32 grp = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
  u32 tableid = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : 0;
  mr_table *mrt = ipmr_get_table(n, tableid ? tableid : RT_TABLE_DEFAULT);
  if (!mrt)
    return -ENOENT;
  mfc_cache *cache = ipmr_cache_find(mrt, src, grp);
  if (!cache)
    return -ENOENT;
  skbuff *skb = nlmsg_new(mroute_msgsize(false, mrt->maxvif), GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  err = ipmr_fill_mroute(mrt, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, cache, RTM_NEWROUTE, 0);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

// args[0] table position, args[1] entry position within it.
int ipmr_rtm_dumproute(skbuff *skb, netlink_callback *cb) {
  net *n = &init_net;
  long s_t = cb->args[0], s_e = cb->args[1];
  long t = 0, e = 0;
  mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_pernet(n)->mr_tables, own.list) {
    if (t < s_t)
      goto next_table;
    {
      // Negative once the buffer is full, which ends the walk; the next call starts again from the
      // saved position.
      auto fill = [&](mfc_cache *c) {
        return ipmr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, c, RTM_NEWROUTE,
                                NLM_F_MULTI);
      };
      // One position runs through both lists. With 5 resolved and 2 unresolved entries, the
      // resolved ones are 0 to 4 and the others 5 and 6, so a dump can stop and resume in either
      // list.
      if (!mr_walk_from<mfc_cache>(&mrt->own.mfc_cache_list, s_e, &e, fill))
        goto done;
      bh_guard bh;
      spin_lock(&mfc_unres_lock);
      bool all = mr_walk_from<mfc_cache>(&mrt->mfc_unres_queue, s_e, &e, fill);
      spin_unlock(&mfc_unres_lock);
      if (!all)
        goto done;
      // The starting position applies only to the table where the last call stopped; later tables
      // begin at 0.
      e = s_e = 0;
    }
  next_table:
    t++;
  }
done:
  cb->args[0] = t;
  cb->args[1] = e;
  // An empty buffer, and so 0, tells netlink that the dump is complete.
  return static_cast<int>(skb->len);
}

// Indexed by attribute: RTA_DST, RTA_SRC, RTA_IIF and RTA_TABLE are u32,
// RTA_MULTIPATH holds at least one next-hop record.
const nla_policy rtm_ipmr_policy[RTA_MAX + 1] = {
    {},                                        // RTA_UNSPEC
    {NLA_U32, 0, nullptr},                     // RTA_DST
    {NLA_U32, 0, nullptr},                     // RTA_SRC
    {NLA_U32, 0, nullptr},                     // RTA_IIF
    {}, {}, {}, {}, {},                        // RTA_OIF .. 8
    {NLA_UNSPEC, sizeof(rtnexthop), nullptr},  // RTA_MULTIPATH
    {}, {}, {}, {}, {},                        // 10 .. 14
    {NLA_U32, 0, nullptr},                     // RTA_TABLE
};

// The two protocols also decide who owns the entry: RTPROT_MROUTED counts as the daemon's, while
// RTPROT_STATIC gets MFC_STATIC and outlives the daemon.
bool ipmr_rtm_validate_proto(u8 proto) { return proto == RTPROT_MROUTED || proto == RTPROT_STATIC; }

// The thresholds of RTA_MULTIPATH, one hops byte per record for VIF 0, 1, ...
int ipmr_nla_get_ttls(const nlattr *nla, mfcctl *mfcc) {
  int rem = nla_len(nla);
  const auto *rtnh = static_cast<const rtnexthop *>(nla_data(nla));
  int vifi = 0;
  // VIFs without a record stay at 255 and get nothing. Three 8-byte records with hops 1, 255 and 4
  // set VIF 0 to 1 and VIF 2 to 4, and leave VIF 1 closed.
  memset(mfcc->mfcc_ttls, 255, MAXVIFS);
  // Each record must be at least a full header long and fit in what is left. A length of 0 would
  // otherwise keep the loop on the same record.
  while (rem >= static_cast<int>(sizeof(*rtnh)) && rtnh->rtnh_len >= sizeof(*rtnh) &&
         static_cast<int>(rtnh->rtnh_len) <= rem) {
    // The last VIF slot stays out of reach of this request.
    if (vifi >= MAXVIFS - 1)
      return -EINVAL;
    mfcc->mfcc_ttls[vifi] = rtnh->rtnh_hops;
    // Records start on 4-byte boundaries, so a length of 10 advances by 12. After a last record of
    // 10 bytes rem is -2, which counts as finished; a positive rest is a malformed record.
    int len = NLA_ALIGN(rtnh->rtnh_len);
    rem -= len;
    rtnh = reinterpret_cast<const rtnexthop *>(reinterpret_cast<const u8 *>(rtnh) + len);
    vifi++;
  }
  return rem > 0 ? -EINVAL : 0;
}

int rtm_to_ipmr_mfcc(net *n, nlmsghdr *nlh, mfcctl *mfcc, bool *mrtsock, mr_table **mrtret,
                     netlink_ext_ack *extack) {
  // Translates a route message into the mfcctl that the socket options use. Returns a negative
  // error, 0 for a plain request, or 1 if the entry has to match by parent as well.
  if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(rtmsg))))
    return -EINVAL;
  nlattr *tb[RTA_MAX + 1];
  int ret = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipmr_policy, extack);
  if (ret < 0)
    return ret;
  const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
  if (rtm->rtm_family != RTNL_FAMILY_IPMR || rtm->rtm_dst_len != 32 || rtm->rtm_type != RTN_MULTICAST ||
      rtm->rtm_scope != RT_SCOPE_UNIVERSE || !ipmr_rtm_validate_proto(rtm->rtm_protocol))
    return -EINVAL;
  memset(mfcc, 0, sizeof(*mfcc));
  memset(mfcc->mfcc_ttls, 255, MAXVIFS);
  // Stays so unless RTA_IIF names a device that is a VIF of the chosen table.
  mfcc->mfcc_parent = MFC_PARENT_NONE;
  u32 tblid = RT_TABLE_DEFAULT;
  net_device *dev = nullptr;
  if (tb[RTA_SRC])
    mfcc->mfcc_origin = nla_get_u32(tb[RTA_SRC]);
  if (tb[RTA_DST])
    mfcc->mfcc_mcastgrp = nla_get_u32(tb[RTA_DST]);
  if (tb[RTA_IIF]) {
    dev = __dev_get_by_index(n, static_cast<int>(nla_get_u32(tb[RTA_IIF])));
    if (!dev)
      return -ENODEV;
  }
  if (tb[RTA_MULTIPATH] && ipmr_nla_get_ttls(tb[RTA_MULTIPATH], mfcc) < 0)
    return -EINVAL;
  if (tb[RTA_TABLE])
    tblid = nla_get_u32(tb[RTA_TABLE]);
  // Unlike MRT_TABLE, a route message does not create a table that is missing.
  mr_table *mrt = ipmr_get_table(n, tblid);
  if (!mrt)
    return -ENOENT;
  *mrtret = mrt;
  *mrtsock = rtm->rtm_protocol == RTPROT_MROUTED;
  if (dev) {
    int vif = mr_find_vif(mrt, dev);
    if (vif >= 0)
      mfcc->mfcc_parent = static_cast<u16>(vif);
  }
  // RTA_PREFSRC asks for the entry of exactly this parent.
  return tb[RTA_PREFSRC] ? 1 : 0;
}

int ipmr_rtm_route(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  mfcctl mfcc;
  bool mrtsock = false;
  mr_table *mrt = nullptr;
  int ret = rtm_to_ipmr_mfcc(n, nlh, &mfcc, &mrtsock, &mrt, extack);
  if (ret < 0)
    return ret;
  // Repeats the choice between plain and proxy commands of the socket options: -1 takes the first
  // entry of the pair.
  int parent = ret ? mfcc.mfcc_parent : -1;
  (void)skb;
  if (nlh->nlmsg_type == RTM_NEWROUTE)
    return ipmr_mfc_add(n, mrt, &mfcc, mrtsock, parent);
  return ipmr_mfc_delete(mrt, &mfcc, parent);
}

// One table's link message; false when the buffer filled (the VIF
// position is then in *s_vif, the message closed where it stopped).
bool ipmr_fill_table(mr_table *mrt, skbuff *skb) {
  // Read once, as datagrams may change it while the message is built.
  u32 queue_len = static_cast<u32>(atomic_read(&mrt->cache_resolve_queue_len));
  // The chain stops at the first attribute that does not fit. The caller then cancels the whole
  // message, so no table is reported with part of these values.
  return !(nla_put_u32(skb, IPMRA_TABLE_ID, mrt->id) || nla_put_u32(skb, IPMRA_TABLE_CACHE_RES_QUEUE_LEN, queue_len) ||
           nla_put_s32(skb, IPMRA_TABLE_MROUTE_REG_VIF_NUM, mrt->own.mroute_reg_vif_num) ||
           nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_ASSERT, mrt->mroute_do_assert) ||
           nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_PIM, mrt->own.mroute_do_pim));
}

bool ipmr_fill_vif(mr_table *mrt, int vifid, skbuff *skb) {
  // Only for an occupied slot: the device is read without a check, so the caller tests
  // mr_vif_exists first.
  const vif_device *vif = &mrt->vif_table[vifid];
  nlattr *vif_nest = nla_nest_start(skb, IPMRA_VIF);
  if (!vif_nest)
    return false;
  u64 bi = vif->bytes_in, bo = vif->bytes_out, pi = vif->pkt_in, po = vif->pkt_out;
  if (nla_put_u32(skb, IPMRA_VIFA_IFINDEX, static_cast<u32>(vif->dev->ifindex)) ||
      nla_put_u32(skb, IPMRA_VIFA_VIF_ID, static_cast<u32>(vifid)) ||
      nla_put_u16(skb, IPMRA_VIFA_FLAGS, vif->flags) ||
      nla_put_64bit(skb, IPMRA_VIFA_BYTES_IN, 8, &bi, IPMRA_VIFA_PAD) ||
      nla_put_64bit(skb, IPMRA_VIFA_BYTES_OUT, 8, &bo, IPMRA_VIFA_PAD) ||
      nla_put_64bit(skb, IPMRA_VIFA_PACKETS_IN, 8, &pi, IPMRA_VIFA_PAD) ||
      nla_put_64bit(skb, IPMRA_VIFA_PACKETS_OUT, 8, &po, IPMRA_VIFA_PAD) ||
      nla_put_u32(skb, IPMRA_VIFA_LOCAL_ADDR, vif->local) ||
      nla_put_u32(skb, IPMRA_VIFA_REMOTE_ADDR, vif->remote)) {
    // Removes the half-written VIF only. Those before it stay in the message, and the dump resumes
    // with this one.
    nla_nest_cancel(skb, vif_nest);
    return false;
  }
  nla_nest_end(skb, vif_nest);
  return true;
}

// args[0] table position, args[1] VIF position within it.
int ipmr_rtm_dumplink(skbuff *skb, netlink_callback *cb) {
  net *n = &init_net;
  long s_t = cb->args[0], s_vif = cb->args[1];
  long t = 0, vifs = 0;
  mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_pernet(n)->mr_tables, own.list) {
    if (t < s_t)
      goto skip_table;
    {
      // Each table is reported as a link message of its own, its values nested under IFLA_AF_SPEC.
      nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
                                sizeof(ifinfomsg), NLM_F_MULTI);
      if (!nlh)
        break;
      memset(nlmsg_data(nlh), 0, sizeof(ifinfomsg));
      static_cast<ifinfomsg *>(nlmsg_data(nlh))->ifi_family = RTNL_FAMILY_IPMR;
      nlattr *af = nla_nest_start(skb, IFLA_AF_SPEC);
      if (!af) {
        nlmsg_cancel(skb, nlh);
        goto out;
      }
      if (!ipmr_fill_table(mrt, skb)) {
        nlmsg_cancel(skb, nlh);
        goto out;
      }
      nlattr *vifs_nest = nla_nest_start(skb, IPMRA_TABLE_VIFS);
      if (!vifs_nest) {
        nla_nest_end(skb, af);
        nlmsg_end(skb, nlh);
        goto out;
      }
      for (vifs = 0; vifs < mrt->maxvif; vifs++) {
        if (!mr_vif_exists(mrt, static_cast<int>(vifs)) || vifs < s_vif)
          continue;
        if (!ipmr_fill_vif(mrt, static_cast<int>(vifs), skb)) {
          // The buffer is full in the middle of a table. The open nests are closed so that the
          // VIFs written so far form a valid message, and the next call opens another message for
          // the same table from this VIF on.
          nla_nest_end(skb, vifs_nest);
          nla_nest_end(skb, af);
          nlmsg_end(skb, nlh);
          goto out;
        }
      }
      // The saved VIF position belongs to the resumed table only.
      s_vif = 0;
      nla_nest_end(skb, vifs_nest);
      nla_nest_end(skb, af);
      nlmsg_end(skb, nlh);
    }
  skip_table:
    t++;
  }
out:
  cb->args[1] = vifs;
  cb->args[0] = t;
  return static_cast<int>(skb->len);
}

// ---- /proc/net/ip_mr_vif and /proc/net/ip_mr_cache ---------------------------------------------------

int ipmr_vif_show(seq_file *seq, void *) {
  // Not tested for null: ipmr_proc_open lets the file be opened only while the default table
  // exists.
  mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
  seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
  for (int i = 0; i < mrt->maxvif; i++) {
    const vif_device *vif = &mrt->vif_table[i];
    if (!mr_vif_exists(mrt, i))
      continue;
    const char *name = vif->dev ? vif->dev->name : "none";
    seq_printf(seq, "%2zd %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", static_cast<ssize_t>(i), name,
               static_cast<long>(vif->bytes_in), static_cast<long>(vif->pkt_in), static_cast<long>(vif->bytes_out),
               static_cast<long>(vif->pkt_out), static_cast<unsigned int>(vif->flags),
               static_cast<unsigned int>(vif->local), static_cast<unsigned int>(vif->remote));
  }
  return 0;
}

void ipmr_cache_line(seq_file *seq, const mr_table *mrt, const mfc_cache *c, bool unresolved) {
  seq_printf(seq, "%08X %08X %-3hd", static_cast<unsigned int>(c->mfc_mcastgrp),
             static_cast<unsigned int>(c->mfc_origin), static_cast<short>(c->mfc_parent));
  mr_seq_counters(seq, mrt, &c->mfc_un, unresolved);
}

int ipmr_cache_show(seq_file *seq, void *) {
  mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
  seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
  mfc_cache *c;
  // The two lists need different protection: resolved entries are freed through RCU, while the
  // unresolved queue is guarded by its spinlock with bottom halves off.
  rcu_read_lock();
  list_for_each_entry(c, &mrt->own.mfc_cache_list, list) ipmr_cache_line(seq, mrt, c, false);
  rcu_read_unlock();
  bh_guard bh;
  spin_lock(&mfc_unres_lock);
  list_for_each_entry(c, &mrt->mfc_unres_queue, list) ipmr_cache_line(seq, mrt, c, true);
  spin_unlock(&mfc_unres_lock);
  return 0;
}

// Without the default table neither file can be read.
int ipmr_proc_open(inode *ino, file *f, int (*show)(seq_file *, void *)) {
  rtnl_lock();
  bool have = ipmr_get_table(&init_net, RT_TABLE_DEFAULT) != nullptr;
  rtnl_unlock();
  if (!have)
    return -ENOENT;
  return single_open_net(ino, f, show);
}
int ipmr_vif_open(inode *ino, file *f) { return ipmr_proc_open(ino, f, ipmr_vif_show); }
int ipmr_cache_open(inode *ino, file *f) { return ipmr_proc_open(ino, f, ipmr_cache_show); }

const file_operations ipmr_vif_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_vif_open,
    .release = single_release_net,
};
const file_operations ipmr_cache_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_cache_open,
    .release = single_release_net,
};

// ---- Devices and namespaces ------------------------------------------------------------------------------

int ipmr_device_event(notifier_block *, unsigned long event, void *ptr) {
  // Only the removal of a device matters: its VIFs hold references that would keep it from going
  // away.
  if (event != NETDEV_UNREGISTER)
    return NOTIFY_DONE;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_pernet(dev_net(dev))->mr_tables, own.list) {
    for (int ct = 0; ct < mrt->maxvif; ct++) {
      // The search goes on after a hit, since a device may serve several VIFs and tables. notify
      // is true because the device is already being unregistered.
      if (mrt->vif_table[ct].dev == dev)
        vif_delete(mrt, ct, true, nullptr);
    }
  }
  return NOTIFY_DONE;
}

notifier_block ip_mr_notifier = {.notifier_call = ipmr_device_event, .next = nullptr, .priority = 0};

int ipmr_net_init(net *n) {
  ipmr_net *in = ipmr_pernet(n);
  // Has to come first, as ipmr_rules_init puts the default table on this list.
  INIT_LIST_HEAD(&in->mr_tables);
  int err = ipmr_rules_init(n);
  if (err < 0)
    return err;
  in->proc_vif = proc_create("ip_mr_vif", 0444, n->proc_net, &ipmr_vif_fops);
  // Tried only if the first file was created, so one test below covers both failures.
  in->proc_cache = in->proc_vif ? proc_create("ip_mr_cache", 0444, n->proc_net, &ipmr_cache_fops) : nullptr;
  if (!in->proc_cache) {
    if (in->proc_vif)
      remove_proc_entry("ip_mr_vif", n->proc_net);
    // ipmr_rules_exit asserts RTNL, which namespace set-up does not hold here.
    rtnl_lock();
    ipmr_rules_exit(n);
    rtnl_unlock();
    return -ENOMEM;
  }
  return 0;
}

void ipmr_net_exit(net *n) {
  // The files go first, so that nobody can open them while the tables they show are being freed.
  remove_proc_entry("ip_mr_cache", n->proc_net);
  remove_proc_entry("ip_mr_vif", n->proc_net);
  rtnl_lock();
  ipmr_rules_exit(n);
  rtnl_unlock();
}

pernet_operations ipmr_net_ops = {
    .list = {}, .init = ipmr_net_init, .exit = ipmr_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int ip_mr_init() {
  // Created before the namespace set-up because entries come from it. SLAB_PANIC stops the system
  // on failure, so there is no null to test for.
  mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(mfc_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  int err = register_pernet_subsys(&ipmr_net_ops);
  if (err)
    goto reg_pernet_fail;
  err = register_netdevice_notifier(&ip_mr_notifier);
  if (err)
    goto reg_notif_fail;
  // Registered last, when the tables exist and no later step can fail, so the error paths have no
  // handlers to take back.
  rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, ipmr_rtm_getroute, ipmr_rtm_dumproute, 0);
  rtnl_register(RTNL_FAMILY_IPMR, RTM_NEWROUTE, ipmr_rtm_route, nullptr, 0);
  // Same handler as for RTM_NEWROUTE; it tells adding from deleting by the message type.
  rtnl_register(RTNL_FAMILY_IPMR, RTM_DELROUTE, ipmr_rtm_route, nullptr, 0);
  rtnl_register(RTNL_FAMILY_IPMR, RTM_GETLINK, nullptr, ipmr_rtm_dumplink, 0);
  return 0;
// The labels fall through, undoing the finished steps in reverse order.
reg_notif_fail:
  unregister_pernet_subsys(&ipmr_net_ops);
reg_pernet_fail:
  kmem_cache_destroy(mrt_cachep);
  return err;
}

}  // namespace zavik
