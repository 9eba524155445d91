// The neighbour layer's configuration and reporting face: the route-netlink
// messages that add, delete and list entries and proxy entries and that read
// and change a table's parameters, the notifications of entry changes, the
// parameter sets' sysctl directories, /proc/net/stat/<table> and the
// iteration a protocol's table file uses.
#include <net/neighbour.h>

#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/sysctl_net.h>

#include "neighbour_internal.h"

#undef RTNL_SRC
#define RTNL_SRC "net/core/neighbour"

namespace zavik {

namespace {

// ---- Messages of entries --------------------------------------------------------------------------

// The table serving a request's family, or NULL.
neigh_table *neigh_find_table(int family) {
  switch (family) {
    case 2:
      // A slot is null until its table is set up, so the caller's one null test covers both an
      // unknown family and a table that is not there.
      return neigh_tables[NEIGH_ARP_TABLE];
    case 10:
      return neigh_tables[NEIGH_ND_TABLE];
    case 12:
      return neigh_tables[NEIGH_DN_TABLE];
    default:
      return nullptr;
  }
}

// Room for exactly what neigh_fill_info writes: the header, the key and the hardware address at
// their longest, the cache info and the 4-byte probe count. __neigh_notify allocates by this sum,
// so an attribute added there has to be added here too, or the notification no longer fits.
size_t neigh_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
         nla_total_size(sizeof(nda_cacheinfo)) + nla_total_size(4);
}

// Appends one message describing the entry to skb and returns 0, or -EMSGSIZE with skb as it was
// before. Notifications and table dumps share it, and a dump takes the failure to mean that this
// buffer is full.
int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  // The family comes from the entry's ops where it has them, and from its table otherwise.
  ndm->ndm_family = static_cast<u8>(n->ops ? n->ops->family : n->tbl->family);
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = n->flags;
  ndm->ndm_type = n->type;
  ndm->ndm_ifindex = n->dev->ifindex;
  if (nla_put(skb, NDA_DST, static_cast<int>(n->tbl->key_len), n->primary_key))
    goto nla_put_failure;
  {
    u8 state;
    unsigned long now = jiffies;
    nda_cacheinfo ci;
    {
      // State, hardware address, times and reference count are read with bottom halves off, so
      // that they describe one moment of the entry. The guard ends with this block, also when the
      // goto leaves it.
      bh_guard bh;
      state = n->nud_state;
      ndm->ndm_state = state;
      // An address is reported only in a valid state; in other states the attribute is missing
      // rather than zero.
      if (state & NUD_VALID) {
        char haddr[MAX_ADDR_LEN];
        unsigned int seqc;
        // The address is copied out and the copy repeated if a writer changed it meanwhile. Only a
        // copy that passed the check goes into the message, so a half-old, half-new address is not
        // reported.
        do {
          seqc = read_seqcount_begin(&n->ha_lock);
          memcpy(haddr, n->ha, n->dev->addr_len);
        } while (read_seqcount_retry(&n->ha_lock, seqc));
        if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr))
          goto nla_put_failure;
      }
      // The three times go out as ages, not as points in time: now minus the jiffies stamp,
      // converted to clock ticks. The unsigned subtraction stays right when jiffies wraps.
      ci.ndm_used = static_cast<u32>(jiffies_to_clock_t(now - n->used));
      ci.ndm_confirmed = static_cast<u32>(jiffies_to_clock_t(now - n->confirmed));
      ci.ndm_updated = static_cast<u32>(jiffies_to_clock_t(now - n->updated));
      // One reference is left out of the reported number: a count of 3 is shown as 2.
      ci.ndm_refcnt = static_cast<u32>(__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) - 1);
    }
    if (nla_put_u32(skb, NDA_PROBES, static_cast<u32>(n->probes)) ||
        nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
      goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  // Takes the partly written message off again, header included, so that messages already in skb
  // from earlier entries stay whole and can be sent.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// The proxy counterpart of neigh_fill_info. A proxy entry has no resolution state, address or
// times here, so the message is the header and the key alone. It also leaves skb unchanged on
// failure.
int pneigh_fill_info(skbuff *skb, pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     neigh_table *tbl) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  ndm->ndm_family = static_cast<u8>(tbl->family);
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  // NTF_PROXY is added whatever the stored flags are, so a reader can tell these from ordinary
  // entries, which use the same message type.
  ndm->ndm_flags = pn->flags | NTF_PROXY;
  ndm->ndm_type = 1;  // unicast
  // Index 0 stands for an entry that is tied to no device, the same meaning a request gives it.
  ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
  ndm->ndm_state = NUD_NONE;
  if (nla_put(skb, NDA_DST, static_cast<int>(tbl->key_len), pn->key)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// The hook the state machine calls on every change of an entry.
void neigh_send_notify(neighbour *n, int type, u32 flags, u32 pid) {
  __neigh_notify(n, type, static_cast<int>(flags), pid);
}

// What an add or delete request names: its header, the device (NULL for
// index 0), the table by family and the key; with_lladdr checks a given
// hardware address against the device's address length.
struct neigh_request {
  ndmsg *ndm;
  net_device *dev;
  neigh_table *tbl;
  // dst and lladdr point into the request message itself, so they are good only as long as that
  // message is.
  void *dst;
  const u8 *lladdr;
  // Room for the key as neigh_request_key rewrites it. The pointer that function returns may lead
  // here, so the request has to outlive its use.
  alignas(unsigned long) u8 key[MAX_ADDR_LEN];
};

// The key of the entry the request names on its device: dst as the
// table's constructor would store it.
const void *neigh_request_key(neigh_request *req) {
  if (!req->tbl->entry_key || req->tbl->key_len > sizeof(req->key))
    return req->dst;
  // The key is copied before entry_key gets it, which leaves the received message as it was sent.
  memcpy(req->key, req->dst, req->tbl->key_len);
  req->tbl->entry_key(req->dev, req->key);
  return req->key;
}

// Fills req from the message for neigh_add and neigh_delete, and returns 0 or a negative error. A
// null dev is let through, because a proxy request may leave the device open; both callers refuse
// it for ordinary entries.
int neigh_parse_request(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack, bool with_lladdr, neigh_request *req) {
  // The device is looked up below without taking a reference; holding the RTNL is what keeps it
  // registered while the request is served.
  ASSERT_RTNL();
  nlattr *tb[NDA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, extack);
  if (err < 0)
    return err;
  if (!tb[NDA_DST])
    return -EINVAL;
  req->ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  req->dev = nullptr;
  req->lladdr = with_lladdr && tb[NDA_LLADDR] ? static_cast<const u8 *>(nla_data(tb[NDA_LLADDR])) : nullptr;
  if (req->ndm->ndm_ifindex) {
    req->dev = __dev_get_by_index(sock_net(skb->sk), req->ndm->ndm_ifindex);
    if (!req->dev)
      return -ENODEV;
    // Only an address that is too short is refused, since dev->addr_len bytes will be read from
    // it. For a device with 6-byte addresses, 5 bytes fail and 8 pass.
    if (req->lladdr && nla_len(tb[NDA_LLADDR]) < req->dev->addr_len)
      return -EINVAL;
  }
  req->tbl = neigh_find_table(req->ndm->ndm_family);
  if (!req->tbl)
    return -EAFNOSUPPORT;
  // The same rule for the key: at least key_len bytes must be there, because later steps read that
  // many without looking at the attribute's length again.
  if (nla_len(tb[NDA_DST]) < static_cast<int>(req->tbl->key_len))
    return -EINVAL;
  req->dst = nla_data(tb[NDA_DST]);
  return 0;
}

// Creates or changes an entry. NLM_F_CREATE, NLM_F_EXCL and NLM_F_REPLACE decide what happens when
// the entry is missing or already exists. A proxy request takes its own short path and looks at
// none of the three.
int neigh_add(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  neigh_request req;
  int err = neigh_parse_request(skb, nlh, extack, true, &req);
  if (err)
    return err;
  neigh_table *tbl = req.tbl;
  net_device *dev = req.dev;
  if (req.ndm->ndm_flags & NTF_PROXY) {
    // The final 1 asks for the entry to be created if it is missing, so null here means that it
    // could not be made. An existing entry simply gets the new flags.
    pneigh_entry *pn = pneigh_lookup(tbl, sock_net(skb->sk), req.dst, dev, 1);
    if (!pn)
      return -ENOBUFS;
    pn->flags = req.ndm->ndm_flags;
    return 0;
  }
  if (!dev)
    return -EINVAL;

  // Starts with the right to override an existing hardware address. It is withdrawn below for an
  // entry that already existed unless the request says NLM_F_REPLACE; a new entry keeps it.
  u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
  const void *key = neigh_request_key(&req);
  neighbour *neigh = neigh_lookup(tbl, key, dev);
  if (!neigh) {
    if (!(nlh->nlmsg_flags & NLM_F_CREATE))
      return -ENOENT;
    // The last argument asks for a reference, so that the create path and the lookup path both
    // reach the release at the end holding one.
    neigh = __neigh_create(tbl, key, dev, true);
    if (IS_ERR(neigh))
      return PTR_ERR<int>(neigh);
  } else {
    if (nlh->nlmsg_flags & NLM_F_EXCL) {
      // Leaving early still has to give back the reference the lookup took.
      neigh_release(neigh);
      return -EEXIST;
    }
    if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
      flags &= ~NEIGH_UPDATE_F_OVERRIDE;
  }
  // NTF_USE treats the entry as if traffic had just needed it, which can start its resolution. The
  // state and address in the request are not applied in this case.
  if (req.ndm->ndm_flags & NTF_USE) {
    neigh_event_send(neigh, nullptr);
    err = 0;
  } else {
    err = neigh_update(neigh, req.lladdr, static_cast<u8>(req.ndm->ndm_state), flags, NETLINK_CB(skb).portid);
  }
  neigh_release(neigh);
  return err;
}

// Deletes in two steps: the entry is first driven to NUD_FAILED by an administrative update, then
// unlinked if nobody else holds it. An entry still held elsewhere stays linked in the failed
// state.
int neigh_delete(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  neigh_request req;
  int err = neigh_parse_request(skb, nlh, extack, false, &req);
  if (err)
    return err;
  neigh_table *tbl = req.tbl;
  if (req.ndm->ndm_flags & NTF_PROXY)
    return pneigh_delete(tbl, sock_net(skb->sk), req.dst, req.dev);
  if (!req.dev)
    return -EINVAL;
  neighbour *neigh = neigh_lookup(tbl, neigh_request_key(&req), req.dev);
  if (!neigh)
    return -ENOENT;
  err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                     NETLINK_CB(skb).portid);
  // The entry is used once more after its reference is given back, so bottom halves go off before
  // the release and stay off over both calls. The release has to come first: with this function's
  // own reference still counted, the table's would not be the last.
  bh_guard bh;
  neigh_release(neigh);
  // Unlinked only when the table's is the last reference.
  neigh_remove_one(neigh, tbl);
  return err;
}

// True if the entry's device is to be left out of a dump limited to one master. Index 0 means no
// limit. With a limit of 7, a device without a master is left out, and so is one whose master has
// index 3.
bool neigh_master_filtered(net_device *dev, int master_idx) {
  if (!master_idx)
    return false;
  net_device *master = netdev_master_upper_dev_get(dev);
  return !master || master->ifindex != master_idx;
}

bool neigh_ifindex_filtered(net_device *dev, int filter_idx) { return filter_idx && dev->ifindex != filter_idx; }

// Writes as many entries as fit and records where it stopped: args[1] holds the bucket and args[2]
// the position in its chain. If the entry at position 3 of bucket 5 does not fit, 5 and 3 are
// stored, and the next call passes over positions 0 to 2 of bucket 5 and goes on from there.
int neigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb) {
  const nlmsghdr *nlh = cb->nlh;
  int filter_master_idx = 0, filter_idx = 0;
  unsigned int flags = NLM_F_MULTI;
  nlattr *tb[NDA_MAX + 1];
  // A request whose attributes do not parse is not refused; it is served as a dump without
  // filters.
  if (nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, nullptr) == 0) {
    if (tb[NDA_IFINDEX]) {
      if (nla_len(tb[NDA_IFINDEX]) != 4)
        return -EINVAL;
      filter_idx = static_cast<int>(nla_get_u32(tb[NDA_IFINDEX]));
    }
    if (tb[NDA_MASTER]) {
      if (nla_len(tb[NDA_MASTER]) != 4)
        return -EINVAL;
      filter_master_idx = static_cast<int>(nla_get_u32(tb[NDA_MASTER]));
    }
    // Tells the receiver that the list is limited by a filter, so it is not taken for the whole
    // table.
    if (filter_idx || filter_master_idx)
      flags |= NLM_F_DUMP_FILTERED;
  }
  int s_h = static_cast<int>(cb->args[1]);
  int s_idx = static_cast<int>(cb->args[2]), idx = 0;
  int rc = static_cast<int>(skb->len);
  bh_guard bh;
  neigh_hash_table *nht = tbl->nht;
  int h;
  for (h = s_h; h < (1 << nht->hash_shift); h++) {
    // The stored position belongs to the bucket the last call stopped in; later buckets start at
    // their first entry.
    if (h > s_h)
      s_idx = 0;
    idx = 0;
    for (neighbour *n = nht->hash_buckets[h]; n; n = n->next) {
      if (idx < s_idx || neigh_ifindex_filtered(n->dev, filter_idx) ||
          neigh_master_filtered(n->dev, filter_master_idx))
        goto next;
      if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) < 0) {
        rc = -1;
        goto out;
      }
    next:
      // Entries that are filtered out are counted as well. The position is a place in the chain,
      // not a number of messages sent, and resuming depends on that.
      idx++;
    }
  }
  rc = static_cast<int>(skb->len);
out:
  // After a full walk h is one past the last bucket, so a further call for the same table finds
  // nothing left to write.
  cb->args[1] = h;
  cb->args[2] = idx;
  return rc;
}

// Works like neigh_dump_table over the proxy buckets, but keeps its place in args[3] and args[4]
// and applies no device filters.
int pneigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb) {
  int s_h = static_cast<int>(cb->args[3]);
  int s_idx = static_cast<int>(cb->args[4]), idx = 0;
  int rc = static_cast<int>(skb->len);
  bh_guard bh;
  int h;
  // PNEIGH_HASHMASK is the last bucket's index, not the number of buckets, hence the inclusive
  // comparison.
  for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
    if (h > s_h)
      s_idx = 0;
    idx = 0;
    for (pneigh_entry *pn = tbl->phash_buckets[h]; pn; pn = pn->next) {
      if (idx >= s_idx &&
          pneigh_fill_info(skb, pn, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI,
                           tbl) < 0) {
        rc = -1;
        goto out;
      }
      idx++;
    }
  }
  rc = static_cast<int>(skb->len);
out:
  cb->args[3] = h;
  cb->args[4] = idx;
  return rc;
}

// Serves one round of a dump. args[0] keeps the table reached and the other slots the place inside
// it; the per-table functions own those. The dump is over when a round adds nothing to skb, which
// happens once args[0] is past the last table.
int neigh_dump_info(skbuff *skb, netlink_callback *cb) {
  const nlmsghdr *nlh = cb->nlh;
  int family = static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
  // A request may be shorter than an ndmsg, so its length is checked before ndm_flags is read. The
  // flags must be NTF_PROXY and nothing else to get the proxy entries.
  bool proxy = nlmsg_len(nlh) >= static_cast<int>(sizeof(ndmsg)) &&
               static_cast<ndmsg *>(nlmsg_data(nlh))->ndm_flags == NTF_PROXY;
  int s_t = static_cast<int>(cb->args[0]);
  int t;
  for (t = 0; t < NEIGH_NR_TABLES; t++) {
    neigh_table *tbl = neigh_tables[t];
    if (!tbl)
      continue;
    if (t < s_t || (family && tbl->family != family))
      continue;
    // Clears the place left by the table before. Without this, the finished table's bucket number
    // would make the next one start at its end and list nothing.
    if (t > s_t)
      memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
    // A negative result ends the round with t on this table, so the next round continues in it.
    // The messages already written are still returned.
    if (err < 0)
      break;
  }
  cb->args[0] = t;
  return static_cast<int>(skb->len);
}

// ---- Messages of tables ---------------------------------------------------------------------------

int nla_put_msecs(skbuff *skb, int type, unsigned long j, int padattr) {
  u64 ms = jiffies_to_msecs(j);
  return nla_put_64bit(skb, type, sizeof(ms), &ms, padattr);
}

// Writes one parameter set as a nested attribute. On failure the whole nest is taken out and a
// negative value returned; success gives the result of nla_nest_end, so callers test for less than
// 0 and not for 0.
int neightbl_fill_parms(skbuff *skb, neigh_parms *p) {
  nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
  if (!nest)
    return -ENOBUFS;
  auto var = [p](int v) { return static_cast<u32>(neigh_var(p, v)); };
  auto ms = [p](int v) { return static_cast<unsigned long>(neigh_var(p, v)); };
  // A set without a device gets no NDTPA_IFINDEX, which is how a reader recognises the table's
  // default set. The queue limit is stored in bytes and reported twice, in bytes and in packets of
  // NEIGH_UNRES_PACKET_SIZE, rounded down.
  if ((p->dev && nla_put_u32(skb, NDTPA_IFINDEX, static_cast<u32>(p->dev->ifindex))) ||
      nla_put_u32(skb, NDTPA_REFCNT, static_cast<u32>(p->refcnt)) ||
      nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, var(NEIGH_VAR_QUEUE_LEN_BYTES)) ||
      nla_put_u32(skb, NDTPA_QUEUE_LEN, var(NEIGH_VAR_QUEUE_LEN_BYTES) / NEIGH_UNRES_PACKET_SIZE) ||
      nla_put_u32(skb, NDTPA_PROXY_QLEN, var(NEIGH_VAR_PROXY_QLEN)) ||
      nla_put_u32(skb, NDTPA_APP_PROBES, var(NEIGH_VAR_APP_PROBES)) ||
      nla_put_u32(skb, NDTPA_UCAST_PROBES, var(NEIGH_VAR_UCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_PROBES, var(NEIGH_VAR_MCAST_PROBES)) ||
      nla_put_u32(skb, NDTPA_MCAST_REPROBES, var(NEIGH_VAR_MCAST_REPROBES)) ||
      nla_put_msecs(skb, NDTPA_REACHABLE_TIME, static_cast<unsigned long>(p->reachable_time), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, ms(NEIGH_VAR_BASE_REACHABLE_TIME), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_GC_STALETIME, ms(NEIGH_VAR_GC_STALETIME), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, ms(NEIGH_VAR_DELAY_PROBE_TIME), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_RETRANS_TIME, ms(NEIGH_VAR_RETRANS_TIME), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, ms(NEIGH_VAR_ANYCAST_DELAY), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_PROXY_DELAY, ms(NEIGH_VAR_PROXY_DELAY), NDTPA_PAD) ||
      nla_put_msecs(skb, NDTPA_LOCKTIME, ms(NEIGH_VAR_LOCKTIME), NDTPA_PAD)) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  return nla_nest_end(skb, nest);
}

// The message for a table as a whole: its collection settings, a snapshot of its configuration and
// counters, and its default parameter set. The sets of single devices go into messages of their
// own through neightbl_fill_param_info.
int neightbl_fill_info(skbuff *skb, neigh_table *tbl, u32 pid, u32 seq, int type, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
  if (!nlh)
    return -EMSGSIZE;
  auto *ndtmsg_ = static_cast<ndtmsg *>(nlmsg_data(nlh));
  bh_guard bh;
  ndtmsg_->ndtm_family = static_cast<u8>(tbl->family);
  ndtmsg_->ndtm_pad1 = 0;
  ndtmsg_->ndtm_pad2 = 0;
  if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
      nla_put_msecs(skb, NDTA_GC_INTERVAL, static_cast<unsigned long>(tbl->gc_interval), NDTA_PAD) ||
      nla_put_u32(skb, NDTA_THRESH1, static_cast<u32>(tbl->gc_thresh1)) ||
      nla_put_u32(skb, NDTA_THRESH2, static_cast<u32>(tbl->gc_thresh2)) ||
      nla_put_u32(skb, NDTA_THRESH3, static_cast<u32>(tbl->gc_thresh3)))
    goto nla_put_failure;
  {
    unsigned long now = jiffies;
    neigh_hash_table *nht = tbl->nht;
    // Starts out zeroed so that a field not set below does not carry stack contents to user space.
    ndt_config ndc = {};
    ndc.ndtc_key_len = static_cast<u16>(tbl->key_len);
    ndc.ndtc_entry_size = static_cast<u16>(tbl->entry_size);
    ndc.ndtc_entries = static_cast<u32>(tbl->entries);
    ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
    ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
    ndc.ndtc_hash_rnd = nht->hash_rnd[0];
    // The mask follows from the table's current size: a shift of 3 means 8 buckets and a mask of
    // 7.
    ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
    ndc.ndtc_hash_chain_gc = 0;
    ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
    if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
      goto nla_put_failure;
  }
  {
    const neigh_statistics *st = tbl->stats;
    // Filled by position, so the order of the counters has to match the order of the fields in
    // ndt_stats.
    ndt_stats ndst = {st->allocs,           st->destroys,         st->hash_grows,       st->res_failed,
                      st->lookups,          st->hits,             st->rcv_probes_mcast, st->rcv_probes_ucast,
                      st->periodic_gc_runs, st->forced_gc_runs,   st->table_fulls};
    if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
      goto nla_put_failure;
  }
  // The set embedded in the table is the default one and must not belong to a device; otherwise
  // the message would present it as that device's.
  BUG_ON(tbl->parms.dev);
  if (neightbl_fill_parms(skb, &tbl->parms) < 0)
    goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Carries the table's name and family next to the set, because the name is what neightbl_set later
// uses to find the table.
int neightbl_fill_param_info(skbuff *skb, neigh_table *tbl, neigh_parms *parms, u32 pid, u32 seq, int type,
                             unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ndtmsg_ = static_cast<ndtmsg *>(nlmsg_data(nlh));
  bh_guard bh;
  ndtmsg_->ndtm_family = static_cast<u8>(tbl->family);
  ndtmsg_->ndtm_pad1 = 0;
  ndtmsg_->ndtm_pad2 = 0;
  if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Lists each matching table, followed by its devices' parameter sets. args[0] holds the table
// reached and args[1] the number of device sets to pass over when the dump resumes there.
int neightbl_dump_info(skbuff *skb, netlink_callback *cb) {
  int family = static_cast<rtgenmsg *>(nlmsg_data(cb->nlh))->rtgen_family;
  int tbl_skip = static_cast<int>(cb->args[0]);
  int neigh_skip = static_cast<int>(cb->args[1]);
  int tidx, nidx = 0;
  u32 pid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
    neigh_table *tbl = neigh_tables[tidx];
    if (!tbl)
      continue;
    if (tidx < tbl_skip || (family && tbl->family != family))
      continue;
    if (neightbl_fill_info(skb, tbl, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
      goto out;
    nidx = 0;
    {
      neigh_parms *p;
      list_for_each_entry(p, &tbl->parms_list, list) {
        // The default set is on the same list but has already gone out in the table's own message.
        // It is not counted in nidx either.
        if (p == &tbl->parms)
          continue;
        if (nidx < neigh_skip)
          goto next;
        if (neightbl_fill_param_info(skb, tbl, p, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
          goto out;
      next:
        nidx++;
      }
    }
    // The number to pass over applies to the table the dump resumed in; later tables start with
    // their first set.
    neigh_skip = 0;
  }
out:
  cb->args[0] = tidx;
  cb->args[1] = nidx;
  return static_cast<int>(skb->len);
}

// Indexed by attribute number, so the order of the entries matters. An empty entry is an attribute
// without a check; neightbl_set does not read those.
const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    {}, {NLA_STRING, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr},
    {}, {NLA_NESTED, 0, nullptr}, {}, {NLA_U64, 0, nullptr}, {},
};

const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    {},
    {NLA_U32, 0, nullptr},  // IFINDEX
    {},                     // REFCNT
    {NLA_U64, 0, nullptr},  // REACHABLE_TIME
    {NLA_U64, 0, nullptr},  // BASE_REACHABLE_TIME
    {NLA_U64, 0, nullptr},  // RETRANS_TIME
    {NLA_U64, 0, nullptr},  // GC_STALETIME
    {NLA_U64, 0, nullptr},  // DELAY_PROBE_TIME
    {NLA_U32, 0, nullptr},  // QUEUE_LEN
    {NLA_U32, 0, nullptr},  // APP_PROBES
    {NLA_U32, 0, nullptr},  // UCAST_PROBES
    {NLA_U32, 0, nullptr},  // MCAST_PROBES
    {NLA_U64, 0, nullptr},  // ANYCAST_DELAY
    {NLA_U64, 0, nullptr},  // PROXY_DELAY
    {NLA_U32, 0, nullptr},  // PROXY_QLEN
    {NLA_U64, 0, nullptr},  // LOCKTIME
    {NLA_U32, 0, nullptr},  // QUEUE_LENBYTES
    {NLA_U32, 0, nullptr},  // MCAST_REPROBES
    {},
};

// Attribute data is aligned to 4 bytes only, so the 8-byte value is copied out instead of being
// read through a u64 pointer.
u64 nla_get_u64_(const nlattr *nla) {
  u64 v;
  memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}
int nla_get_msecs_(const nlattr *nla) { return static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(nla_get_u64_(nla)))); }

// Finds the set of the device with this index, or the table's default set for index 0. Null means
// that the device has no set in this table.
neigh_parms *lookup_neigh_parms(neigh_table *tbl, int ifindex) {
  neigh_parms *p;
  list_for_each_entry(p, &tbl->parms_list, list) {
    if ((p->dev && p->dev->ifindex == ifindex) || (!p->dev && !ifindex))
      return p;
  }
  return nullptr;
}

// The variable each settable parameter attribute writes, and whether it
// carries milliseconds (else a count); var < 0 for the others.
struct parm_attr {
  int var;
  bool msecs;
};
struct parm_attr_table {
  parm_attr at[NDTPA_MAX + 1];
};
// Builds the table at compile time. Every slot is first set to -1, because a zeroed slot would
// name variable 0 and let an attribute that cannot be set write to it. NDTPA_QUEUE_LEN stays at -1
// too, as neightbl_set converts it separately.
constexpr parm_attr_table make_parm_attrs() {
  parm_attr_table t{};
  for (parm_attr &pa : t.at)
    pa = {-1, false};
  t.at[NDTPA_QUEUE_LENBYTES] = {NEIGH_VAR_QUEUE_LEN_BYTES, false};
  t.at[NDTPA_PROXY_QLEN] = {NEIGH_VAR_PROXY_QLEN, false};
  t.at[NDTPA_APP_PROBES] = {NEIGH_VAR_APP_PROBES, false};
  t.at[NDTPA_UCAST_PROBES] = {NEIGH_VAR_UCAST_PROBES, false};
  t.at[NDTPA_MCAST_PROBES] = {NEIGH_VAR_MCAST_PROBES, false};
  t.at[NDTPA_MCAST_REPROBES] = {NEIGH_VAR_MCAST_REPROBES, false};
  t.at[NDTPA_BASE_REACHABLE_TIME] = {NEIGH_VAR_BASE_REACHABLE_TIME, true};
  t.at[NDTPA_GC_STALETIME] = {NEIGH_VAR_GC_STALETIME, true};
  t.at[NDTPA_DELAY_PROBE_TIME] = {NEIGH_VAR_DELAY_PROBE_TIME, true};
  t.at[NDTPA_RETRANS_TIME] = {NEIGH_VAR_RETRANS_TIME, true};
  t.at[NDTPA_ANYCAST_DELAY] = {NEIGH_VAR_ANYCAST_DELAY, true};
  t.at[NDTPA_PROXY_DELAY] = {NEIGH_VAR_PROXY_DELAY, true};
  t.at[NDTPA_LOCKTIME] = {NEIGH_VAR_LOCKTIME, true};
  return t;
}
constexpr parm_attr_table parm_attrs = make_parm_attrs();

// Changes a table's settings, with the table found by name and, if the request gives one, by
// family. Parameters of one set come first and the table-wide thresholds after, so an error in the
// nested part returns before any setting has been changed.
int neightbl_set(skbuff *, nlmsghdr *nlh, netlink_ext_ack *extack) {
  nlattr *tb[NDTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, nl_neightbl_policy, extack);
  if (err < 0)
    return err;
  if (!tb[NDTA_NAME])
    return -EINVAL;
  auto *ndtmsg_ = static_cast<ndtmsg *>(nlmsg_data(nlh));
  neigh_table *tbl = nullptr;
  for (neigh_table *t : neigh_tables) {
    if (!t)
      continue;
    // Family 0 matches every table, and then the name alone decides.
    if (ndtmsg_->ndtm_family && t->family != ndtmsg_->ndtm_family)
      continue;
    if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
      tbl = t;
      break;
    }
  }
  if (!tbl)
    return -ENOENT;

  bh_guard bh;
  if (tb[NDTA_PARMS]) {
    nlattr *tbp[NDTPA_MAX + 1];
    err = nla_parse(tbp, NDTPA_MAX, static_cast<nlattr *>(nla_data(tb[NDTA_PARMS])), nla_len(tb[NDTA_PARMS]),
                    nl_ntbl_parm_policy, extack);
    if (err < 0)
      return err;
    // Without an index the request is for the default set. Values written to it here are not
    // copied to the devices' sets; that is done for sysctl writes only.
    int ifindex = tbp[NDTPA_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
    neigh_parms *p = lookup_neigh_parms(tbl, ifindex);
    if (!p)
      return -ENOENT;
    // Attributes are applied in the order of their numbers, not in the order sent. A request with
    // both NDTPA_QUEUE_LEN and NDTPA_QUEUE_LENBYTES therefore ends up with the byte value, which
    // has the higher number and overwrites the other.
    for (int i = 1; i <= NDTPA_MAX; i++) {
      if (!tbp[i])
        continue;
      // This attribute counts packets while the variable holds bytes: 3 packets are stored as
      // three times NEIGH_UNRES_PACKET_SIZE.
      if (i == NDTPA_QUEUE_LEN) {
        neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, static_cast<int>(nla_get_u32(tbp[i])) * NEIGH_UNRES_PACKET_SIZE);
        continue;
      }
      const parm_attr &pa = parm_attrs.at[i];
      // Attributes without a variable, such as the index read above or the reference count, are
      // passed over without an error.
      if (pa.var < 0)
        continue;
      neigh_var_set(p, pa.var, pa.msecs ? nla_get_msecs_(tbp[i]) : static_cast<int>(nla_get_u32(tbp[i])));
      if (i == NDTPA_BASE_REACHABLE_TIME) {
        // Takes effect at once, not at the next re-randomisation.
        p->reachable_time = static_cast<int>(
            neigh_rand_reach_time(static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
      } else if (i == NDTPA_DELAY_PROBE_TIME) {
        // Listeners keeping their own copy of the probe delay learn of the change here; the sysctl
        // path sends the same event from neigh_proc_update.
        call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
      }
    }
  }
  if (tb[NDTA_THRESH1])
    tbl->gc_thresh1 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH1]));
  if (tb[NDTA_THRESH2])
    tbl->gc_thresh2 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH2]));
  if (tb[NDTA_THRESH3])
    tbl->gc_thresh3 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH3]));
  if (tb[NDTA_GC_INTERVAL])
    tbl->gc_interval = nla_get_msecs_(tb[NDTA_GC_INTERVAL]);
  return 0;
}

// ---- /proc/net/stat/<table> -----------------------------------------------------------------------

int neigh_stat_show(seq_file *seq, void *) {
  auto *tbl = static_cast<neigh_table *>(seq->private_data);
  const neigh_statistics *st = tbl->stats;
  seq_puts(seq,
           "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
           "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
  // One processor: one line.
  seq_printf(seq,
             "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
             static_cast<unsigned int>(tbl->entries), static_cast<unsigned long>(st->allocs),
             static_cast<unsigned long>(st->destroys), static_cast<unsigned long>(st->hash_grows),
             static_cast<unsigned long>(st->lookups), static_cast<unsigned long>(st->hits),
             static_cast<unsigned long>(st->res_failed), static_cast<unsigned long>(st->rcv_probes_mcast),
             static_cast<unsigned long>(st->rcv_probes_ucast), static_cast<unsigned long>(st->periodic_gc_runs),
             static_cast<unsigned long>(st->forced_gc_runs), static_cast<unsigned long>(st->unres_discards),
             static_cast<unsigned long>(st->table_fulls));
  return 0;
}

// The table was attached to the file as its data by neigh_table_proc; this hands it on to
// neigh_stat_show as private_data.
int neigh_stat_open(inode *ino, file *f) { return single_open(f, neigh_stat_show, PDE_DATA(ino)); }

const file_operations neigh_stat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_open,
    .release = single_release,
};

// Creates or removes a table's statistics file. It is called through neigh_netlink_record and, for
// tables that exist already, from neigh_init. A failure is only logged, as the table works without
// its file, and nothing happens when the directory does not exist.
void neigh_table_proc(neigh_table *tbl, bool add) {
  if (!init_net.proc_net_stat)
    return;
  if (add) {
    if (!proc_create_data(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_fops, tbl))
      printk(KERN_WARNING "neighbour: cannot create /proc/net/stat/%s\n", tbl->id);
  } else {
    remove_proc_entry(tbl->id, init_net.proc_net_stat);
  }
}

// ---- Parameter sysctls ----------------------------------------------------------------------------

int zero = 0;
int int_max = 0x7fffffff;
// The largest packet count whose size in bytes still fits an int; a higher limit would let the
// multiplication in neigh_proc_dointvec_unres_qlen overflow.
int unres_qlen_max = 0x7fffffff / NEIGH_UNRES_PACKET_SIZE;

// Each variable entry carries its set in extra2 and the set's device in extra1.
neigh_parms *entry_parms(const sysctl_table *ctl) { return static_cast<neigh_parms *>(ctl->extra2); }
// Recovers the variable's number from the address it is stored at: an entry whose data points to
// &p->data[5] gives 5. This holds only for a registered entry, so handlers that redirect data in a
// copy must still pass the original one here.
int entry_index(const sysctl_table *ctl) {
  return static_cast<int>(static_cast<int *>(ctl->data) - entry_parms(ctl)->data);
}

// The same variable of the devices' sets of the family.
neigh_parms *neigh_get_dev_parms(net_device *dev, int family) {
  // Only family 2 has its device sets found here. For others null is returned, so a write to their
  // default set reaches no device.
  if (family == 2) {
    in_device *in_dev = __in_dev_get_rcu(dev);
    return in_dev ? in_dev->arp_parms : nullptr;
  }
  return nullptr;
}

// Carries a new default value to the devices that have not had this variable set for themselves. A
// device whose data_state has the variable's bit, for example 8 for variable 3, keeps its own
// value.
void neigh_copy_dflt_parms(neigh_parms *p, int index) {
  net_device *dev;
  int value = p->data[index];
  rcu_read_guard rcu;
  for_each_netdev_rcu(&init_net, dev) {
    neigh_parms *dst_p = neigh_get_dev_parms(dev, p->tbl->family);
    if (dst_p && !(dst_p->data_state & (1ul << index)))
      dst_p->data[index] = value;
  }
}

// The bookkeeping after a write: it marks the variable as set explicitly, announces a new probe
// delay and passes a default on to the devices. It must run after the handler, because it copies
// the value the handler stored.
void neigh_proc_update(sysctl_table *ctl, int write) {
  if (!write)
    return;
  neigh_parms *p = entry_parms(ctl);
  int index = entry_index(ctl);
  // This mark is what keeps later writes to the default set from replacing the value.
  p->data_state |= 1ul << index;
  if (index == NEIGH_VAR_DELAY_PROBE_TIME)
    call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
  if (!ctl->extra1)  // the table's default set
    neigh_copy_dflt_parms(p, index);
}

int proc_dointvec_zero_intmax(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // proc_dointvec_minmax takes its bounds from extra1 and extra2, but in these entries the two
  // hold the device and the set. The bounds therefore go into a copy, and the registered entry
  // stays usable for neigh_proc_update.
  sysctl_table tmp = *ctl;
  tmp.extra1 = &zero;
  tmp.extra2 = &int_max;
  return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

// A parameter file's handler, then the bookkeeping of a write to it.
template <neigh_proc_handler *handler>
int neigh_proc_written(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = handler(ctl, write, buffer, lenp, ppos);
  neigh_proc_update(ctl, write);
  return ret;
}

// Shows and accepts the queue limit in packets although it is stored in bytes. The helper works on
// a local count, and the limit is written back, converted, only when a write succeeded. A limit
// smaller than one packet reads as 0.
int neigh_proc_dointvec_unres_qlen(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  int size = *static_cast<int *>(ctl->data) / NEIGH_UNRES_PACKET_SIZE;
  sysctl_table tmp = *ctl;
  tmp.extra1 = &zero;
  tmp.extra2 = &unres_qlen_max;
  tmp.data = &size;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && !ret)
    *static_cast<int *>(ctl->data) = size * NEIGH_UNRES_PACKET_SIZE;
  // Gets the original entry and not tmp, whose data points to the local count and whose extra2 is
  // a bound.
  neigh_proc_update(ctl, write);
  return ret;
}

// Handles both reachable-time files, telling seconds from milliseconds by the file's name. After a
// successful write it also draws a new reachable_time, so that the new base counts at once.
int neigh_proc_base_reachable_time(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  int ret;
  if (!strcmp(ctl->procname, "base_reachable_time"))
    ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
  else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
    ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
  else
    ret = -1;
  if (write && ret == 0) {
    neigh_parms *p = entry_parms(ctl);
    p->reachable_time = static_cast<int>(
        neigh_rand_reach_time(static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
  }
  return ret;
}

struct neigh_var_file {
  const char *name;
  int var;
  neigh_proc_handler *handler;
};

// The 16 files of every set, in directory order.
const neigh_var_file neigh_var_files[] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_written<proc_dointvec_userhz_jiffies>},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_written<proc_dointvec_zero_intmax>},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_written<proc_dointvec_userhz_jiffies>},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_written<proc_dointvec_userhz_jiffies>},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_written<proc_dointvec_userhz_jiffies>},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
};
// neigh_sysctl_register builds its entries in this list's order and replaces handlers at positions
// 5 and 15 by number, so moving a file in the list means changing those numbers as well.
constexpr int NEIGH_VAR_FILES = sizeof(neigh_var_files) / sizeof(neigh_var_files[0]);
constexpr int NEIGH_SYSCTL_ENTRIES = NEIGH_VAR_FILES + 4;  // and the table's own four for "default"

struct neigh_sysctl_table {
  ctl_table_header *sysctl_header;
  // One entry more than can be filled: the table ends at the first entry without a name. A
  // device's set fills 16 entries, so the zeroed 17th ends it; the default set fills 20 and ends
  // at the last.
  sysctl_table neigh_vars[NEIGH_SYSCTL_ENTRIES + 1];
};

}  // namespace

int neigh_proc_dointvec(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return neigh_proc_written<proc_dointvec>(ctl, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_jiffies(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return neigh_proc_written<proc_dointvec_jiffies>(ctl, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_ms_jiffies(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  return neigh_proc_written<proc_dointvec_ms_jiffies>(ctl, write, buffer, lenp, ppos);
}

// Creates the directory of one parameter set, named after the device, or "default" when dev is
// null. Returns 0 or -ENOBUFS. On success p->sysctl_table owns the allocation until
// neigh_sysctl_unregister.
int neigh_sysctl_register(net_device *dev, neigh_parms *p, neigh_proc_handler *handler) {
  const char *p_name = "ipv4";
  switch (p->tbl->family) {
    case 2:
      p_name = "ipv4";
      break;
    case 10:
      p_name = "ipv6";
      break;
    default:
      // A set of another family has no directory to go to, so being called with one counts as a
      // bug in the caller.
      BUG();
  }
  // The zeroing matters beyond tidiness: entries left unfilled have a null name, which ends the
  // table.
  auto *t = static_cast<neigh_sysctl_table *>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
  if (!t)
    return -ENOBUFS;
  for (int i = 0; i < NEIGH_VAR_FILES; i++) {
    sysctl_table &e = t->neigh_vars[i];
    e.procname = neigh_var_files[i].name;
    e.data = &p->data[neigh_var_files[i].var];
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.proc_handler = neigh_var_files[i].handler;
    // Handlers find their way back through these two: a null extra1 marks the default set, and
    // extra2 is the set that data points into.
    e.extra1 = dev;
    e.extra2 = p;
  }
  if (handler) {
    for (int i = 0; i < NEIGH_VAR_FILES; i++) {
      int var = neigh_var_files[i].var;
      // A protocol's own handler takes over four files, since both variables appear twice, once in
      // their plain unit and once in milliseconds.
      if (var == NEIGH_VAR_RETRANS_TIME || var == NEIGH_VAR_BASE_REACHABLE_TIME)
        t->neigh_vars[i].proc_handler = handler;
    }
  } else {
    // Positions 5 and 15 are base_reachable_time and base_reachable_time_ms in neigh_var_files.
    t->neigh_vars[5].proc_handler = neigh_proc_base_reachable_time;
    t->neigh_vars[15].proc_handler = neigh_proc_base_reachable_time;
  }
  const char *dev_name_source;
  if (dev) {
    dev_name_source = dev->name;
  } else {
    // The table's own settings follow its default set.
    neigh_table *tbl = p->tbl;
    struct {
      const char *name;
      int *data;
      neigh_proc_handler *handler;
    } own[] = {{"gc_interval", &tbl->gc_interval, proc_dointvec_jiffies},
               {"gc_thresh1", &tbl->gc_thresh1, proc_dointvec_zero_intmax},
               {"gc_thresh2", &tbl->gc_thresh2, proc_dointvec_zero_intmax},
               {"gc_thresh3", &tbl->gc_thresh3, proc_dointvec_zero_intmax}};
    // These four come right after the set's 16 files and leave extra1 and extra2 null. Their
    // handlers must not be the neigh_proc ones, which expect a parameter set there.
    for (int i = 0; i < 4; i++) {
      sysctl_table &e = t->neigh_vars[NEIGH_VAR_FILES + i];
      e.procname = own[i].name;
      e.data = own[i].data;
      e.maxlen = sizeof(int);
      e.mode = 0644;
      e.proc_handler = own[i].handler;
    }
    dev_name_source = "default";
  }
  char path[64];
  // For a device eth0 in family 2 this gives net/ipv4/neigh/eth0.
  snprintf(path, sizeof(path), "net/%s/neigh/%s", p_name, dev_name_source);
  t->sysctl_header = register_net_sysctl(&init_net, path, t->neigh_vars);
  if (!t->sysctl_header) {
    kfree(t);
    return -ENOBUFS;
  }
  // Stored only once registration succeeded, so unregistering a set whose registration failed does
  // nothing.
  p->sysctl_table = t;
  return 0;
}

// Removes a set's directory; calling it for a set without one, or a second time, does nothing. The
// entries are unregistered before they are freed, because the registered files use them in place.
void neigh_sysctl_unregister(neigh_parms *p) {
  auto *t = static_cast<neigh_sysctl_table *>(p->sysctl_table);
  if (!t)
    return;
  p->sysctl_table = nullptr;
  unregister_net_sysctl_table(t->sysctl_header);
  kfree(t);
}

// Sends the entry to the listeners of the neighbour group. The buffer is allocated without
// sleeping. If no message can be made, the error is set on the listeners' sockets instead, so they
// know that they missed something and can read the table again.
void __neigh_notify(neighbour *n, int type, int flags, u32 pid) {
  net *nn = dev_net(n->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = neigh_fill_info(skb, n, pid, 0, type, static_cast<unsigned int>(flags));
    if (err < 0) {
      // The size above is the largest message an entry makes.
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(skb);
    } else {
      // The buffer belongs to rtnl_notify from here on, so it must not be freed or used
      // afterwards.
      rtnl_notify(skb, nn, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
  }
  rtnl_set_sk_err(nn, RTNLGRP_NEIGH, err);
}

// Sends the entry as a request instead of a report of change, so that a listening program can
// resolve the address and answer with a message of its own.
void neigh_app_ns(neighbour *n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0); }

// ---- Iteration for a protocol's /proc file ----------------------------------------------------------

namespace {

neigh_seq_state *seq_state(seq_file *seq) { return static_cast<neigh_seq_state *>(seq->private_data); }

// With NEIGH_SEQ_SKIP_NOARP set, leaves out entries whose state has no bit besides NUD_NOARP. That
// covers NUD_NOARP alone and also a state with no bit set.
bool neigh_seq_skip(const neigh_seq_state *state, const neighbour *n) {
  return (state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->nud_state & ~NUD_NOARP);
}

// Starts the walk over the ordinary entries and leaves state->bucket on the bucket of the entry
// found, which is where neigh_get_next carries on. Null means that no entry is to be shown.
neighbour *neigh_get_first(seq_file *seq) {
  neigh_seq_state *state = seq_state(seq);
  neigh_hash_table *nht = state->nht;
  state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
  for (state->bucket = 0; state->bucket < (1u << nht->hash_shift); state->bucket++) {
    for (neighbour *n = nht->hash_buckets[state->bucket]; n; n = n->next) {
      if (state->neigh_sub_iter) {
        // The sub-iterator expects a position; a local zero lets it look for its first item in
        // this entry without touching the reader's position.
        loff_t fakep = 0;
        if (state->neigh_sub_iter(state, n, &fakep))
          return n;
        continue;
      }
      if (!neigh_seq_skip(state, n))
        return n;
    }
  }
  return nullptr;
}

// Moves one step on from n and, if pos is given, counts it down. pos is null when neigh_seq_next
// calls, which keeps the count itself.
neighbour *neigh_get_next(seq_file *seq, neighbour *n, loff_t *pos) {
  neigh_seq_state *state = seq_state(seq);
  neigh_hash_table *nht = state->nht;
  // With a sub-iterator one entry can give several items, so the same entry is returned until it
  // has no more; only then does the walk go on to the next.
  if (state->neigh_sub_iter && state->neigh_sub_iter(state, n, pos))
    return n;
  n = n->next;
  while (true) {
    for (; n; n = n->next) {
      if (state->neigh_sub_iter) {
        if (state->neigh_sub_iter(state, n, pos))
          goto found;
        continue;
      }
      if (!neigh_seq_skip(state, n))
        goto found;
    }
    // The end of a chain leads to the next bucket, and null comes only after the last. Empty
    // buckets are passed over by the same loop.
    if (++state->bucket >= (1u << nht->hash_shift))
      return nullptr;
    n = nht->hash_buckets[state->bucket];
  }
found:
  if (pos)
    --*pos;
  return n;
}


// Starts the walk over the proxy entries. The flag set here tells neigh_seq_next what type its
// next entry has.
pneigh_entry *pneigh_get_first(seq_file *seq) {
  neigh_seq_state *state = seq_state(seq);
  state->flags |= NEIGH_SEQ_IS_PNEIGH;
  for (state->bucket = 0; state->bucket <= PNEIGH_HASHMASK; state->bucket++)
    if (state->tbl->phash_buckets[state->bucket])
      return state->tbl->phash_buckets[state->bucket];
  return nullptr;
}

pneigh_entry *pneigh_get_next(seq_file *seq, pneigh_entry *pn, loff_t *pos) {
  neigh_seq_state *state = seq_state(seq);
  pn = pn->next;
  while (!pn) {
    if (++state->bucket > PNEIGH_HASHMASK)
      break;
    pn = state->tbl->phash_buckets[state->bucket];
  }
  // Only a step that reached an entry is counted, so at the end of the walk *pos still says how
  // many were missing.
  if (pn && pos)
    --*pos;
  return pn;
}

// The entry *pos counts down to: the first, then one step on for each
// count left; nothing when the walk ends first. *pos keeps what was left.
template <typename T>
T *seq_get_idx(seq_file *seq, loff_t *pos, T *(*first)(seq_file *), T *(*next)(seq_file *, T *, loff_t *)) {
  T *e = first(seq);
  if (e) {
    // The first entry uses up one count. With *pos at 3, the first brings it to 2 and two steps
    // bring it to 0, which returns the third entry.
    --*pos;
    while (*pos) {
      e = next(seq, e, pos);
      if (!e)
        break;
    }
  }
  return *pos ? nullptr : e;
}

// Finds the entry at a position counted over the ordinary entries first and the proxy entries
// after. With 2 ordinary entries and position 3, the first walk leaves a count of 1 and the second
// returns the first proxy entry. It counts in a copy, so the reader's *pos stays as it was.
void *neigh_get_idx_any(seq_file *seq, loff_t *pos) {
  neigh_seq_state *state = seq_state(seq);
  loff_t idxpos = *pos;
  void *rc = seq_get_idx(seq, &idxpos, neigh_get_first, neigh_get_next);
  if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
    rc = seq_get_idx(seq, &idxpos, pneigh_get_first, pneigh_get_next);
  return rc;
}

}  // namespace

// Begins or resumes reading. Position 0 gives the token for the heading line, so the first entry
// has position 1. Both locks are taken whatever is returned, because neigh_seq_stop releases them
// in every case.
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int neigh_seq_flags) {
  neigh_seq_state *state = seq_state(seq);
  state->tbl = tbl;
  state->bucket = 0;
  state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
  rcu_read_lock();
  local_bh_disable();
  // Taken once, after the locks, and used for the whole pass, so that the buckets and their number
  // belong together even if the table grows meanwhile.
  state->nht = tbl->nht;
  return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

// Steps from the heading to the ordinary entries and, unless NEIGH_SEQ_NEIGH_ONLY is set, on to
// the proxy entries. v has no type of its own, so NEIGH_SEQ_IS_PNEIGH decides what it is cast to.
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos) {
  neigh_seq_state *state = seq_state(seq);
  void *rc;
  if (v == SEQ_START_TOKEN) {
    rc = neigh_get_first(seq);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
      rc = pneigh_get_first(seq);
  } else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
    rc = neigh_get_next(seq, static_cast<neighbour *>(v), nullptr);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
      rc = pneigh_get_first(seq);
  } else {
    rc = pneigh_get_next(seq, static_cast<pneigh_entry *>(v), nullptr);
  }
  // The position moves on at the end of the list too, so that a later start from it finds nothing
  // instead of repeating the last entry.
  ++*pos;
  return rc;
}

void neigh_seq_stop(seq_file *, void *) {
  // Undoes neigh_seq_start in reverse order; entries handed out during the pass must not be used
  // after this.
  local_bh_enable();
  rcu_read_unlock();
}

namespace {

const neigh_netlink_ops neigh_netlink_record = {
    .notify = neigh_send_notify,
    .table_proc = neigh_table_proc,
};

int neigh_init() {
  rtnl_register(AF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, 0);
  rtnl_register(AF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, 0);
  rtnl_register(AF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, 0);
  // The hooks are installed before the walk over existing tables: tables from now on get their
  // file through the record, earlier ones from the loop below.
  neigh_netlink = &neigh_netlink_record;
  // Tables set up before this.
  for (neigh_table *tbl : neigh_tables)
    if (tbl)
      neigh_table_proc(tbl, true);
  return 0;
}

}  // namespace

subsys_initcall(neigh_init);

}  // namespace zavik
