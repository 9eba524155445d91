// Generic netlink: the family registry (ids 16-1023 and the global group
// bitmap), the dispatcher under the receive lock and the family mutex, and
// the controller family "nlctrl" with its announcements.
#include "af_netlink.h"

#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <zavik/bitops.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/kmod.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>

namespace zavik {

// Families register an id, a table of operations and multicast groups here; messages arriving on
// genl_sock are then routed by nlmsg_type to a family and by the command byte to one of its
// operations. cb_lock is taken before genl_mutex, and both are held while the registry and the
// group bitmap change. A message is handled under cb_lock for reading, plus genl_mutex unless its
// family has parallel_ops. The controller is itself a registered family: it answers lookups by
// walking the same registry, and genl_ctrl_event broadcasts changes to its group. genl_init
// registers it before creating the socket.
atomic_t genl_sk_destructing_cnt;
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

namespace {

DEFINE_MUTEX(genl_mutex);  // serialises families without parallel operations
DECLARE_RWSEM(cb_lock);    // the receive lock: write side while the family set changes
DEFINE_IDR(genl_fam_idr);

// Null until genl_init has created it. genl_validate_assign_mc_groups and genl_ctrl_event test for
// that, because the controller is registered first.
sock *genl_sock;

// Group numbers in use. 0 is invalid, 1, 17 and 18 are kept for special
// families, 16 is the controller's.
unsigned long mc_group_start = 0x3 | (1ul << (GENL_ID_CTRL - NLMSG_MIN_TYPE + 16)) | (1ul << 17) | (1ul << 18);
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

constexpr unsigned int BITS_PER_WORD = sizeof(unsigned long) * 8;

int genl_ctrl_event(int event, const genl_family *family, const genl_multicast_group *grp, int grp_id);

const genl_family *genl_family_find_byid(unsigned int id) {
  return static_cast<const genl_family *>(idr_find(&genl_fam_idr, static_cast<int>(id)));
}

// Walks every possible id, since the registry is indexed by id only. The caller holds cb_lock, so
// no family can be added or removed during the walk.
const genl_family *genl_family_find_byname(const char *name) {
  for (int id = 0; id <= GENL_MAX_ID; id++) {
    auto *family = static_cast<const genl_family *>(idr_find(&genl_fam_idr, id));
    if (family && !strcmp(family->name, name))
      return family;
  }
  return nullptr;
}

const genl_ops *genl_get_cmd(u8 cmd, const genl_family *family) {
  for (unsigned int i = 0; i < family->n_ops; i++)
    if (family->ops[i].cmd == cmd)
      return &family->ops[i];
  return nullptr;
}

// The first of n consecutive free group numbers, growing the bitmap.
int genl_allocate_reserve_groups(int n_groups, int *first_id) {
  // Searches for a run of clear bits and marks it used. With 64-bit words and the initial bitmap,
  // 3 groups get 2 to 4. A run of 15 from 2 meets the taken bit 16, so the search goes on from 17,
  // finds 19 clear and takes 19 to 33. The callers' locks make the non-atomic bit operations
  // sufficient.
  unsigned long *new_groups;
  int start = 0;
  for (;;) {
    unsigned long i = find_next_zero_bit(mc_groups, mc_groups_longs * BITS_PER_WORD, static_cast<unsigned long>(start));
    bool fits = true;
    unsigned long id;
    for (id = i; id < i + static_cast<unsigned long>(n_groups); id++) {
      if (id >= mc_groups_longs * BITS_PER_WORD)
        break;
      if (test_bit(id, mc_groups)) {
        // The whole candidate run is dropped: any start up to the taken bit would include that bit
        // again, so the next search begins just after it.
        start = static_cast<int>(id) + 1;
        fits = false;
        break;
      }
    }
    if (!fits)
      continue;
    // The run reached the end of the bitmap without meeting a taken bit, so it can continue into
    // new, empty words. For 50 groups starting at 19 in one 64-bit word, the scan stops at 64 and
    // one word is added, giving room up to 127.
    if (id >= mc_groups_longs * BITS_PER_WORD) {
      unsigned long new_longs = mc_groups_longs + (static_cast<unsigned long>(n_groups) + BITS_PER_WORD - 1) / BITS_PER_WORD;
      size_t nlen = new_longs * sizeof(unsigned long);
      // The first bitmap is a static variable, which krealloc must not be given. The first growth
      // therefore allocates a new array and copies the one word; later growths resize that array.
      if (mc_groups == &mc_group_start) {
        new_groups = static_cast<unsigned long *>(kzalloc(nlen, GFP_KERNEL));
        if (!new_groups)
          return -ENOMEM;
        mc_groups = new_groups;
        *mc_groups = mc_group_start;
      } else {
        new_groups = static_cast<unsigned long *>(krealloc(mc_groups, nlen, GFP_KERNEL));
        // krealloc leaves the old array alone when it fails, and neither mc_groups nor
        // mc_groups_longs has changed yet, so the registry stays usable.
        if (!new_groups)
          return -ENOMEM;
        mc_groups = new_groups;
        // krealloc does not clear the added part. Leftover bits there would count as groups in
        // use.
        for (unsigned long j = 0; j < new_longs - mc_groups_longs; j++)
          mc_groups[mc_groups_longs + j] = 0;
      }
      mc_groups_longs = new_longs;
    }
    for (id = i; id < i + static_cast<unsigned long>(n_groups); id++)
      __set_bit(id, mc_groups);
    *first_id = static_cast<int>(i);
    return 0;
  }
}

// Sets mcgrp_offset, the global number of the family's first group; group i of the family is
// mcgrp_offset + i from then on. It compares family->id with the fixed ids, so the id must be
// assigned before the call. A family without groups leaves its offset untouched.
int genl_validate_assign_mc_groups(genl_family *family) {
  int n_groups = static_cast<int>(family->n_mcgrps);
  int first_id;
  bool groups_allocated = false;
  if (!n_groups)
    return 0;
  for (int i = 0; i < n_groups; i++) {
    const genl_multicast_group *grp = &family->mcgrps[i];
    if (WARN_ON(grp->name[0] == '\0'))
      return -EINVAL;
    if (WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr))
      return -EINVAL;
  }
  // Families with a fixed group number bypass the bitmap search. They may have just one group,
  // since the numbers next to theirs are not set aside for them.
  if (family->id == GENL_ID_CTRL) {
    first_id = GENL_ID_CTRL;
    BUG_ON(n_groups != 1);
  } else if (strcmp(family->name, "NET_DM") == 0) {
    first_id = 1;
    BUG_ON(n_groups != 1);
  } else if (family->id == GENL_ID_VFS_DQUOT) {
    first_id = GENL_ID_VFS_DQUOT;
    BUG_ON(n_groups != 1);
  } else if (family->id == GENL_ID_PMCRAID) {
    first_id = GENL_ID_PMCRAID;
    BUG_ON(n_groups != 1);
  } else {
    groups_allocated = true;
    int err = genl_allocate_reserve_groups(n_groups, &first_id);
    if (err)
      return err;
  }
  family->mcgrp_offset = static_cast<unsigned int>(first_id);
  // Before the socket exists there is nothing to resize; genl_init passes the bitmap's size on
  // once it has created the socket.
  if (!genl_sock)
    return 0;
  int err = netlink_change_ngroups(genl_sock, static_cast<unsigned int>(mc_groups_longs * BITS_PER_WORD));
  // Only numbers taken from the bitmap in this call are given back. The fixed ones stay reserved.
  if (err && groups_allocated) {
    for (int i = 0; i < n_groups; i++)
      __clear_bit(static_cast<unsigned long>(first_id + i), mc_groups);
  }
  return err;
}

// Memberships are removed before the numbers are released. Otherwise a later family given the same
// number would inherit this family's listeners.
void genl_unregister_mc_groups(const genl_family *family) {
  netlink_table_grab();
  for (unsigned int i = 0; i < family->n_mcgrps; i++)
    __netlink_clear_multicast_users(genl_sock, family->mcgrp_offset + i);
  netlink_table_ungrab();
  for (unsigned int i = 0; i < family->n_mcgrps; i++) {
    unsigned int grp_id = family->mcgrp_offset + i;
    // Number 1 stays marked, so the bitmap search cannot hand it to an ordinary family.
    if (grp_id != 1)
      __clear_bit(grp_id, mc_groups);
    genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], static_cast<int>(grp_id));
  }
}

// Refuses an operation with neither doit nor dumpit, and a command listed twice: genl_get_cmd
// returns the first match, so the second entry could never be reached. An empty table passes.
int genl_validate_ops(const genl_family *family) {
  const genl_ops *ops = family->ops;
  unsigned int n_ops = family->n_ops;
  if (WARN_ON(n_ops && !ops))
    return -EINVAL;
  for (unsigned int i = 0; i < n_ops; i++) {
    if (ops[i].dumpit == nullptr && ops[i].doit == nullptr)
      return -EINVAL;
    for (unsigned int j = i + 1; j < n_ops; j++)
      if (ops[i].cmd == ops[j].cmd)
        return -EINVAL;
  }
  return 0;
}

}  // namespace

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

int genl_register_family(genl_family *family) {
  int err = genl_validate_ops(family);
  if (err)
    return err;
  down_write(&cb_lock);
  genl_lock();
  int start = GENL_START_ALLOC, end = GENL_MAX_ID;
  if (genl_family_find_byname(family->name)) {
    err = -EEXIST;
    goto errout_locked;
  }
  if (family == nullptr) {
    err = -EINVAL;
    goto errout_locked;
  }
  if (strcmp(family->name, "nlctrl") == 0) {
    start = end = GENL_ID_CTRL;
  } else if (strcmp(family->name, "pmcraid") == 0) {
    start = end = GENL_ID_PMCRAID;
  } else if (strcmp(family->name, "VFS_DQUOT") == 0) {
    start = end = GENL_ID_VFS_DQUOT;
  }
  // One parse buffer serves the whole family because genl_mutex lets only one of its messages be
  // handled at a time. Families with parallel_ops get a buffer per message in genl_family_rcv_msg
  // instead. The extra slot is there because attribute types index the array from 0 to maxattr
  // inclusive.
  if (family->maxattr && !family->parallel_ops) {
    family->attrbuf = static_cast<nlattr **>(kmalloc_array(family->maxattr + 1, sizeof(nlattr *), GFP_KERNEL));
    if (family->attrbuf == nullptr) {
      err = -ENOMEM;
      goto errout_locked;
    }
  } else {
    family->attrbuf = nullptr;
  }
  // The end of the range is exclusive, hence end + 1. For the fixed ids start equals end, so the
  // range holds a single id and registration fails if it is already taken.
  family->id = idr_alloc(&genl_fam_idr, family, start, end + 1, GFP_KERNEL);
  if (family->id < 0) {
    err = family->id;
    goto errout_free;
  }
  err = genl_validate_assign_mc_groups(family);
  if (err)
    goto errout_remove;
  genl_unlock();
  up_write(&cb_lock);

  // Announced after both locks are dropped, when a listener that reacts at once can already look
  // the family up. The results are ignored: a lost announcement does not undo the registration.
  genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
  for (unsigned int i = 0; i < family->n_mcgrps; i++)
    genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], static_cast<int>(family->mcgrp_offset + i));
  return 0;

errout_remove:
  idr_remove(&genl_fam_idr, family->id);
errout_free:
  kfree(family->attrbuf);
errout_locked:
  genl_unlock();
  up_write(&cb_lock);
  return err;
}

// Holding cb_lock for writing means no message is being dispatched, and once the id is removed no
// later message can find the family. Returns -ENOENT if the family is not registered.
int genl_unregister_family(const genl_family *family) {
  down_write(&cb_lock);
  genl_lock();
  // Compares the pointer and not just the presence of an entry, because the id may by now belong
  // to another family.
  if (genl_family_find_byid(static_cast<unsigned int>(family->id)) != family) {
    genl_unlock();
    up_write(&cb_lock);
    return -ENOENT;
  }
  genl_unregister_mc_groups(family);
  idr_remove(&genl_fam_idr, family->id);
  up_write(&cb_lock);
  // cb_lock is already released here so that receiving can resume during the wait, while
  // genl_mutex is kept until the sockets being released are gone.
  wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
  genl_unlock();
  kfree(family->attrbuf);
  genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
  return 0;
}

// The buffer is shared by all messages of the family, so its contents hold only while the caller
// keeps genl_mutex. For a family with parallel_ops this warns and returns null, as registration
// left the buffer unset.
nlattr **genl_family_attrbuf(const genl_family *family) {
  WARN_ON(family->parallel_ops);
  return family->attrbuf;
}

// Reserves room for the generic header and the family's own header, but fills in only the generic
// one. Returns null if the message does not fit.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + static_cast<int>(family->hdrsize), flags);
  if (nlh == nullptr)
    return nullptr;
  auto *hdr = static_cast<genlmsghdr *>(nlmsg_data(nlh));
  hdr->cmd = cmd;
  hdr->version = static_cast<u8>(family->version);
  hdr->reserved = 0;
  // Points just past the generic header, at the family's own header or, when hdrsize is 0, at the
  // first attribute. genlmsg_end and genlmsg_cancel expect this same pointer.
  return reinterpret_cast<char *>(nlh) + GENL_HDRLEN + NLMSG_HDRLEN;
}

void genl_notify(const genl_family *family, skbuff *skb, genl_info *info, u32 group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps))
    return;
  // The requester gets its own copy only if it set NLM_F_ECHO; without a request header there is
  // nobody to report to.
  int report = info->nlhdr ? (info->nlhdr->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(genl_sock, skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

// The group is an index within the family: with an offset of 19, group 2 is sent to global group
// 21. The buffer is consumed in every case, including a bad index.
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  group = family->mcgrp_offset + group;
  // One namespace: its delivery is the result.
  NETLINK_CB(skb).dst_group = group;
  int err = netlink_broadcast(genl_sock, skb, portid, group, flags);
  return err;
}

// Sends a reply to the requester's socket without blocking: 0 or the error.
int genlmsg_unicast(skbuff *skb, u32 portid) {
  int err = netlink_unicast(genl_sock, skb, portid, MSG_DONTWAIT);
  // A successful send returns a positive byte count, which callers would otherwise have to tell
  // apart from an error.
  return err < 0 ? err : 0;
}

// ---- The dispatcher ------------------------------------------------------------------------------------

namespace {

// This and the next two wrappers stand in for the callbacks of families without parallel_ops. The
// dump code calls them without genl_mutex, later batches coming from the reader's side, so each
// takes the mutex itself. The operation comes from cb->data, where genl_family_rcv_msg stored it.
int genl_lock_start(netlink_callback *cb) {
  auto *ops = static_cast<const genl_ops *>(cb->data);
  int rc = 0;
  if (ops->start) {
    genl_lock();
    rc = ops->start(cb);
    genl_unlock();
  }
  return rc;
}

int genl_lock_dumpit(skbuff *skb, netlink_callback *cb) {
  auto *ops = static_cast<const genl_ops *>(cb->data);
  genl_lock();
  int rc = ops->dumpit(skb, cb);
  genl_unlock();
  return rc;
}

int genl_lock_done(netlink_callback *cb) {
  auto *ops = static_cast<const genl_ops *>(cb->data);
  int rc = 0;
  if (ops->done) {
    genl_lock();
    rc = ops->done(cb);
    genl_unlock();
  }
  return rc;
}

// Checks length, command and permission in that order, then either starts a dump or parses the
// attributes and calls doit. It is entered with genl_mutex held exactly when the family lacks
// parallel_ops, and returns in the same state.
int genl_family_rcv_msg(const genl_family *family, skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
  // The fixed headers must be present before the command byte is read. With hdrsize 0 the minimum
  // is 16 + 4 = 20 bytes.
  if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
    return -EINVAL;
  auto *hdr = static_cast<genlmsghdr *>(nlmsg_data(nlh));
  const genl_ops *ops = genl_get_cmd(hdr->cmd, family);
  if (ops == nullptr)
    return -EOPNOTSUPP;
  if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
    return -EPERM;
  if ((ops->flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
    return -EPERM;

  // NLM_F_DUMP is made of two bits, so testing for a nonzero result would also accept a request
  // carrying just one of them.
  if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
    if (ops->dumpit == nullptr)
      return -EOPNOTSUPP;
    int rc;
    if (!family->parallel_ops) {
      netlink_dump_control c = {};
      c.module = family->module;
      c.data = const_cast<genl_ops *>(ops);
      c.start = genl_lock_start;
      c.dump = genl_lock_dumpit;
      c.done = genl_lock_done;
      // __netlink_dump_start runs the start callback and the first batch before it returns, and
      // the wrappers take genl_mutex; keeping it here would deadlock. It is taken again because
      // genl_rcv_msg unlocks it afterwards.
      genl_unlock();
      rc = __netlink_dump_start(genl_sock, skb, nlh, &c);
      genl_lock();
    } else {
      netlink_dump_control c = {};
      c.module = family->module;
      c.start = ops->start;
      c.dump = ops->dumpit;
      c.done = ops->done;
      rc = __netlink_dump_start(genl_sock, skb, nlh, &c);
    }
    // A dump whose first batch succeeded yields -EINTR, not 0; the reply is then closed by the
    // dump's own NLMSG_DONE.
    return rc;
  }
  if (ops->doit == nullptr)
    return -EOPNOTSUPP;
  nlattr **attrbuf;
  if (family->maxattr && family->parallel_ops) {
    attrbuf = static_cast<nlattr **>(kmalloc_array(family->maxattr + 1, sizeof(nlattr *), GFP_KERNEL));
    if (attrbuf == nullptr)
      return -ENOMEM;
  } else {
    // Null when the family has no attributes; parsing is then skipped and doit sees null attrs.
    attrbuf = family->attrbuf;
  }
  int err = 0;
  if (attrbuf) {
    err = nlmsg_parse(nlh, hdrlen, attrbuf, static_cast<int>(family->maxattr), ops->policy, extack);
    if (err < 0)
      goto out;
  }
  {
    genl_info info = {};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.nlhdr = nlh;
    info.genlhdr = hdr;
    info.userhdr = static_cast<char *>(nlmsg_data(nlh)) + GENL_HDRLEN;
    info.attrs = attrbuf;
    info.extack = extack;
    // A failing pre_doit skips both doit and post_doit, so it must undo its own work. Once it has
    // succeeded, post_doit runs even if doit fails.
    if (family->pre_doit) {
      err = family->pre_doit(ops, skb, &info);
      if (err)
        goto out;
    }
    err = ops->doit(skb, &info);
    if (family->post_doit)
      family->post_doit(ops, skb, &info);
  }
out:
  // Only the per-message buffer is freed; the shared one belongs to the family until it is
  // unregistered.
  if (family->parallel_ops)
    kfree(attrbuf);
  return err;
}

int genl_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  const genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
  if (family == nullptr)
    return -ENOENT;
  if (!family->parallel_ops)
    genl_lock();
  int err = genl_family_rcv_msg(family, skb, nlh, extack);
  if (!family->parallel_ops)
    genl_unlock();
  return err;
}

// The read lock spans every message in the buffer, so a family found by genl_rcv_msg stays
// registered while its handler runs, unless the handler drops the lock as ctrl_getfamily does.
void genl_rcv(skbuff *skb) {
  down_read(&cb_lock);
  netlink_rcv_skb(skb, &genl_rcv_msg);
  up_read(&cb_lock);
}

// ---- The controller ----------------------------------------------------------------------------------------

genl_family genl_ctrl;

// Writes one complete message describing a family, or nothing: when space runs out, genlmsg_cancel
// cuts the message off again. ctrl_dumpfamily depends on this, since the buffer may already hold
// other families.
int ctrl_fill_info(const genl_family *family, u32 portid, u32 seq, u32 flags, skbuff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
  if (hdr == nullptr)
    return -1;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
      nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
      nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
    goto nla_put_failure;
  if (family->n_ops) {
    nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
    if (nla_ops == nullptr)
      goto nla_put_failure;
    for (unsigned int i = 0; i < family->n_ops; i++) {
      const genl_ops *ops = &family->ops[i];
      u32 op_flags = ops->flags;
      // The capability bits are derived from which pointers are set, so a family does not declare
      // them in its flags.
      if (ops->dumpit)
        op_flags |= GENL_CMD_CAP_DUMP;
      if (ops->doit)
        op_flags |= GENL_CMD_CAP_DO;
      if (ops->policy)
        op_flags |= GENL_CMD_CAP_HASPOL;
      // Entries are numbered from 1, so operation 0 is nested under type 1.
      nlattr *nest = nla_nest_start(skb, static_cast<int>(i) + 1);
      if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
          nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_ops);
  }
  if (family->n_mcgrps) {
    nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (nla_grps == nullptr)
      goto nla_put_failure;
    for (unsigned int i = 0; i < family->n_mcgrps; i++) {
      nlattr *nest = nla_nest_start(skb, static_cast<int>(i) + 1);
      if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
          nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_grps);
  }
  genlmsg_end(skb, hdr);
  return 0;

nla_put_failure:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const genl_family *family, const genl_multicast_group *grp, int grp_id, u32 portid, u32 seq,
                         u32 flags, skbuff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
  if (hdr == nullptr)
    return -1;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)))
    goto nla_put_failure;
  {
    nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (nla_grps == nullptr)
      goto nla_put_failure;
    nlattr *nest = nla_nest_start(skb, 1);
    if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, static_cast<u32>(grp_id)) ||
        nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
      goto nla_put_failure;
    nla_nest_end(skb, nest);
    nla_nest_end(skb, nla_grps);
  }
  genlmsg_end(skb, hdr);
  return 0;

nla_put_failure:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

// Resumes by count, not by id. If five families fit and the sixth does not, n goes to 6 and back
// to 5; the next batch skips five and starts with the sixth.
int ctrl_dumpfamily(skbuff *skb, netlink_callback *cb) {
  int n = 0;
  int fams_to_skip = static_cast<int>(cb->args[0]);
  for (int id = 0; id <= GENL_MAX_ID; id++) {
    auto *rt = static_cast<const genl_family *>(idr_find(&genl_fam_idr, id));
    if (!rt)
      continue;
    if (n++ < fams_to_skip)
      continue;
    if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                       CTRL_CMD_NEWFAMILY) < 0) {
      n--;
      break;
    }
  }
  cb->args[0] = n;
  // A positive length makes netlink_dump ask for another batch. Once all families are skipped
  // nothing is added, the length is 0 and the dump is closed.
  return static_cast<int>(skb->len);
}

// A controller message in a fresh page-sized buffer, filled by fill.
template <typename Fill>
skbuff *ctrl_build_msg(Fill fill) {
  skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (skb == nullptr)
    return ERR_PTR<skbuff>(-ENOBUFS);
  // The buffer belongs to this function until fill succeeds, so a failure frees it here and
  // callers get only an error pointer to test with IS_ERR.
  int err = fill(skb);
  if (err < 0) {
    kfree_skb(skb);
    return ERR_PTR<skbuff>(err);
  }
  return skb;
}

skbuff *ctrl_build_family_msg(const genl_family *family, u32 portid, int seq, u8 cmd) {
  return ctrl_build_msg([&](skbuff *skb) { return ctrl_fill_info(family, portid, static_cast<u32>(seq), 0, skb, cmd); });
}

skbuff *ctrl_build_mcgrp_msg(const genl_family *family, const genl_multicast_group *grp, int grp_id, u32 portid,
                             int seq, u8 cmd) {
  return ctrl_build_msg(
      [&](skbuff *skb) { return ctrl_fill_mcgrp_info(family, grp, grp_id, portid, static_cast<u32>(seq), 0, skb, cmd); });
}

// Looks a family up by id, by name or both; if both are given, the name decides. With neither the
// result is -EINVAL, and with no match -ENOENT.
int ctrl_getfamily(skbuff *skb, genl_info *info) {
  const genl_family *res = nullptr;
  int err = -EINVAL;
  if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
    u16 id = nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]);
    res = genl_family_find_byid(id);
    err = -ENOENT;
  }
  if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
    auto *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
    res = genl_family_find_byname(name);
    if (res == nullptr) {
      // Loading a module may register the family, which needs cb_lock for writing and genl_mutex,
      // so both are released around the request. They are retaken in the usual order, and the
      // lookup is repeated because the registry may have changed meanwhile.
      genl_unlock();
      up_read(&cb_lock);
      (void)__request_module(true, "net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
      down_read(&cb_lock);
      genl_lock();
      res = genl_family_find_byname(name);
    }
    err = -ENOENT;
  }
  if (res == nullptr)
    return err;
  skbuff *msg = ctrl_build_family_msg(res, info->snd_portid, static_cast<int>(info->snd_seq), CTRL_CMD_NEWFAMILY);
  if (IS_ERR(msg))
    return PTR_ERR<int>(msg);
  (void)skb;
  return nlmsg_unicast(genl_sock, msg, info->snd_portid);
}

// Port id and sequence are 0 because an announcement answers no request. A message that cannot be
// built returns its error, but the outcome of the broadcast is not reported.
int genl_ctrl_event(int event, const genl_family *family, const genl_multicast_group *grp, int grp_id) {
  // Nothing is announced while generic netlink starts.
  if (!genl_sock)
    return 0;
  skbuff *msg;
  switch (event) {
  case CTRL_CMD_NEWFAMILY:
  case CTRL_CMD_DELFAMILY:
    WARN_ON(grp);
    msg = ctrl_build_family_msg(family, 0, 0, static_cast<u8>(event));
    break;
  case CTRL_CMD_NEWMCAST_GRP:
  case CTRL_CMD_DELMCAST_GRP:
    BUG_ON(!grp);
    msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, static_cast<u8>(event));
    break;
  default:
    return -EINVAL;
  }
  if (IS_ERR(msg))
    return PTR_ERR<int>(msg);
  NETLINK_CB(msg).dst_group = GENL_ID_CTRL;
  netlink_broadcast(genl_sock, msg, 0, GENL_ID_CTRL, GFP_ATOMIC);
  return 0;
}

// Indexed by attribute type: 1 is the id and 2 the name. Requiring a terminated name lets
// ctrl_getfamily use it directly as a C string.
constexpr nla_policy ctrl_policy_table[CTRL_ATTR_MAX + 1] = {
    {}, {NLA_U16, 0, nullptr}, {NLA_NUL_STRING, GENL_NAMSIZ - 1, nullptr}, {}, {}, {}, {}, {},
};

const genl_ops genl_ctrl_ops[] = {
    {ctrl_policy_table, ctrl_getfamily, nullptr, ctrl_dumpfamily, nullptr, CTRL_CMD_GETFAMILY, 0, 0},
};

const genl_multicast_group genl_ctrl_groups[] = {{"notify"}};

// The controller must be registered before the socket can receive, so that the first request
// already finds it. Any failure here panics, so there is no cleanup.
int genl_init() {
  genl_ctrl.id = GENL_ID_CTRL;
  strcpy(genl_ctrl.name, "nlctrl");
  genl_ctrl.version = 0x2;
  genl_ctrl.maxattr = CTRL_ATTR_MAX;
  genl_ctrl.netnsok = true;
  genl_ctrl.ops = genl_ctrl_ops;
  genl_ctrl.n_ops = 1;
  genl_ctrl.mcgrps = genl_ctrl_groups;
  genl_ctrl.n_mcgrps = 1;
  int err = genl_register_family(&genl_ctrl);
  if (err < 0)
    panic("GENL: Cannot register controller: %d\n", err);
  netlink_kernel_cfg cfg = {};
  cfg.input = genl_rcv;
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, &cfg);
  if (!genl_sock)
    panic("GENL: Cannot initialize generic netlink\n");
  // Groups given out before the socket existed.
  if (netlink_change_ngroups(genl_sock, static_cast<unsigned int>(mc_groups_longs * BITS_PER_WORD)))
    panic("GENL: Cannot register controller: %d\n", -ENOMEM);
  return 0;
}

}  // namespace

// After the netlink sockets (af_netlink.cpp, same level, linked first).
postcore_initcall(genl_init);

}  // namespace zavik
