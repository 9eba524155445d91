// Segment routing control: the generic netlink family "SEG6", which sets
// and reads the namespace's tunnel source address (only stored: there is
// no segment routing encapsulation) and answers its keyed-hash commands
// with ENOTSUPP, and the structural check of a segment routing header.
#include <net/seg6.h>

#include <net/genetlink.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/in6.h>
#include <zavik/mutex.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Checks that the header's length fields agree with each other and with len. The fixed fields are
// read before len is compared, so the caller must already have them in readable memory.
bool seg6_validate_srh(ipv6_sr_hdr *srh, int len) {
  if (srh->type != IPV6_SRCRT_TYPE_4)
    return false;
  // hdrlen counts 8-byte units beyond the first 8 bytes: a value of 4 means 40 bytes.
  if ((srh->hdrlen + 1) << 3 != len)
    return false;
  if (srh->segments_left > srh->first_segment)
    return false;
  // first_segment is the index of the last list entry, so the list holds one more than that, 16
  // bytes each. With first_segment 1 the options start at 8 + 32 = 40; a len of 40 leaves none,
  // and a len of 48 leaves 8 bytes to walk.
  int tlv_offset = static_cast<int>(sizeof(*srh)) + ((srh->first_segment + 1) << 4);
  int trailing = len - tlv_offset;
  if (trailing < 0)
    return false;
  const u8 *tlv = reinterpret_cast<const u8 *>(srh) + tlv_offset;
  while (trailing) {
    // Type and length bytes must both be there before the length is read.
    if (trailing < 2)
      return false;
    int tlv_len = tlv[1];
    // The length excludes its own two bytes. An option with length 6 uses up 8 trailing bytes
    // exactly; length 7 would give -1 and fail.
    trailing -= 2 + tlv_len;
    if (trailing < 0)
      return false;
    tlv += 2 + tlv_len;
  }
  return true;
}

namespace {

struct seg6_pernet_data {
  mutex lock;  // serialises writers
  in6_addr *tun_src;  // published for readers under RCU
};

// Filled in when seg6_net_ops is registered; seg6_pernet uses it to find the namespace's data.
unsigned int seg6_net_id;
genl_family seg6_genl_family;

seg6_pernet_data *seg6_pernet(const net *n) {
  return static_cast<seg6_pernet_data *>(net_generic_ptr(n, seg6_net_id));
}

// Indexed by attribute number, so the order must follow the SEG6_ATTR values. For binary
// attributes the length is a maximum, not an exact size.
const nla_policy seg6_genl_policy[SEG6_ATTR_MAX + 1] = {
    {},
    {NLA_BINARY, sizeof(in6_addr), nullptr},  // SEG6_ATTR_DST
    {NLA_S32, 0, nullptr},  // SEG6_ATTR_DSTLEN
    {NLA_U32, 0, nullptr},  // SEG6_ATTR_HMACKEYID
    {NLA_BINARY, 0, nullptr},  // SEG6_ATTR_SECRET
    {NLA_U8, 0, nullptr},  // SEG6_ATTR_SECRETLEN
    {NLA_U8, 0, nullptr},  // SEG6_ATTR_ALGID
    {NLA_NESTED, 0, nullptr},  // SEG6_ATTR_HMACINFO
};

// No keyed-hash support is built.
int seg6_genl_sethmac(skbuff *, genl_info *) { return -ENOTSUPP; }
// Start and done succeed, so the error a dump reports comes from seg6_genl_dumphmac.
int seg6_genl_dumphmac_start(netlink_callback *) { return 0; }
int seg6_genl_dumphmac(skbuff *, netlink_callback *) { return -ENOTSUPP; }
int seg6_genl_dumphmac_done(netlink_callback *) { return 0; }

// Replaces the address by publishing a new copy, so readers see either the old address or the new
// one whole, never a mixture.
int seg6_genl_set_tunsrc(skbuff *skb, genl_info *info) {
  const nlattr *attr = info->attrs[SEG6_ATTR_DST];
  // The policy caps the address at 16 bytes; a shorter one is no address.
  if (!attr || nla_len(attr) != sizeof(in6_addr))
    return -EINVAL;
  // Allocated before the lock is taken, so an allocation failure leaves the current address
  // untouched.
  auto *t_new = static_cast<in6_addr *>(kmemdup(nla_data(attr), sizeof(in6_addr), GFP_KERNEL));
  if (!t_new)
    return -ENOMEM;
  seg6_pernet_data *sdata = seg6_pernet(sock_net(skb->sk));
  mutex_lock(&sdata->lock);
  // Read and replaced under the lock, so two writers cannot pick up the same old pointer and free
  // it twice.
  in6_addr *t_old = sdata->tun_src;
  rcu_assign_pointer(sdata->tun_src, t_new);
  mutex_unlock(&sdata->lock);
  // Waits until readers that may still hold the old pointer have finished; only then may it be
  // freed. The wait is outside the lock, so other writers are not held up.
  synchronize_net();
  kfree(t_old);
  return 0;
}

int seg6_genl_get_tunsrc(skbuff *skb, genl_info *info) {
  skbuff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg)
    return -ENOMEM;
  void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_genl_family, 0, SEG6_CMD_GET_TUNSRC);
  if (!hdr)
    goto free_msg;
  {
    // Covers the copy into the message, since the address may be freed once the guard ends. No
    // null test is needed because seg6_net_init always installs an address.
    rcu_read_guard rcu;
    const in6_addr *tun_src = rcu_dereference(seg6_pernet(sock_net(skb->sk))->tun_src);
    if (nla_put(msg, SEG6_ATTR_DST, sizeof(in6_addr), tun_src))
      goto free_msg;
  }
  genlmsg_end(msg, hdr);
  {
    // The send consumes msg whether it succeeds or not, so this path must not reach free_msg.
    int err = genlmsg_unicast(msg, info->snd_portid);
    return err > 0 ? 0 : err;
  }
free_msg:
  kfree_skb(msg);
  return -ENOMEM;
}

// Every command needs network administration rights, including the one that only reads.
const genl_ops seg6_genl_ops[] = {
    {seg6_genl_policy, seg6_genl_sethmac, nullptr, nullptr, nullptr, SEG6_CMD_SETHMAC, 0, GENL_ADMIN_PERM},
    {seg6_genl_policy, nullptr, seg6_genl_dumphmac_start, seg6_genl_dumphmac, seg6_genl_dumphmac_done,
     SEG6_CMD_DUMPHMAC, 0, GENL_ADMIN_PERM},
    {seg6_genl_policy, seg6_genl_set_tunsrc, nullptr, nullptr, nullptr, SEG6_CMD_SET_TUNSRC, 0, GENL_ADMIN_PERM},
    {seg6_genl_policy, seg6_genl_get_tunsrc, nullptr, nullptr, nullptr, SEG6_CMD_GET_TUNSRC, 0, GENL_ADMIN_PERM},
};

int seg6_net_init(net *n) {
  seg6_pernet_data *sdata = seg6_pernet(n);
  mutex_init(&sdata->lock);
  // Starts as the all-zero address, which is what a read returns until one is set.
  sdata->tun_src = static_cast<in6_addr *>(kzalloc(sizeof(in6_addr), GFP_KERNEL));
  return sdata->tun_src ? 0 : -ENOMEM;
}

void seg6_net_exit(net *n) {
  seg6_pernet_data *sdata = seg6_pernet(n);
  kfree(sdata->tun_src);
  sdata->tun_src = nullptr;
}

// With id and size given, the core allocates the data block for each namespace before init runs
// and frees it after exit.
pernet_operations seg6_net_ops = {.list = {},
                                  .init = seg6_net_init,
                                  .exit = seg6_net_exit,
                                  .exit_batch = nullptr,
                                  .id = &seg6_net_id,
                                  .size = sizeof(seg6_pernet_data)};

}  // namespace

int seg6_init() {
  genl_family &f = seg6_genl_family;
  f = {};
  strcpy(f.name, "SEG6");
  f.version = 1;
  f.maxattr = SEG6_ATTR_MAX;
  f.netnsok = true;
  // Generic netlink then does not serialise this family's commands, which is why writers need the
  // lock in seg6_pernet_data.
  f.parallel_ops = true;
  f.ops = seg6_genl_ops;
  f.n_ops = ARRAY_SIZE(seg6_genl_ops);
  int err = genl_register_family(&f);
  if (err)
    return err;
  err = register_pernet_subsys(&seg6_net_ops);
  // Without the namespace data the handlers have nothing to work on, so the family is withdrawn
  // again.
  if (err) {
    (void)genl_unregister_family(&f);
    return err;
  }
  pr_info("Segment Routing with IPv6\n");
  return 0;
}

void seg6_exit() {
  unregister_pernet_subsys(&seg6_net_ops);
  (void)genl_unregister_family(&seg6_genl_family);
}

}  // namespace zavik
