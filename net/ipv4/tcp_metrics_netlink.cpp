// The generic netlink family "tcp_metrics": GET of one entry or a dump of
// the whole cache for anyone, DEL of entries (or of all) for network
// administrators.
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/panic.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

genl_family tcp_metrics_nl_family;

const nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    {NLA_U32, 0, nullptr},
    {NLA_BINARY, 16, nullptr},
};

int put_u64(skbuff *msg, int type, u64 v) { return nla_put_64bit(msg, type, 8, &v, TCP_METRICS_ATTR_PAD); }

int tcp_metrics_fill_info(skbuff *msg, tcp_metrics_block *tm) {
  switch (tm->daddr.family) {
    case AF_INET:
      if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV4, 4, &tm->daddr.a[0]) < 0 ||
          nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV4, 4, &tm->saddr.a[0]) < 0)
        return -EMSGSIZE;
      break;
    case AF_INET6:
      if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->daddr.a) < 0 ||
          nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->saddr.a) < 0)
        return -EMSGSIZE;
      break;
    default:
      return -EAFNOSUPPORT;
  }
  if (put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->stamp)) < 0)
    return -EMSGSIZE;

  nlattr *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
  if (!nest)
    return -EMSGSIZE;
  int n = 0;
  for (int i = 0; i <= TCP_METRIC_MAX; i++) {
    u32 val = tm->vals[i];
    if (!val)
      continue;
    if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
      if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US : TCP_METRIC_RTTVAR_US, val) < 0)
        return -EMSGSIZE;
      n++;
      val = max(val / 1000, 1u);
    }
    if (nla_put_u32(msg, i + 1, val) < 0)
      return -EMSGSIZE;
    n++;
  }
  if (n)
    nla_nest_end(msg, nest);
  else
    nla_nest_cancel(msg, nest);

  tcp_metrics_block tfo;
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&fastopen_seqcount);
    tfo.fastopen_mss = tm->fastopen_mss;
    tfo.fastopen_syn_loss = tm->fastopen_syn_loss;
    tfo.fastopen_last_syn_loss = tm->fastopen_last_syn_loss;
    tfo.fastopen_cookie = tm->fastopen_cookie;
  } while (read_seqcount_retry(&fastopen_seqcount, seq));
  if (tfo.fastopen_mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfo.fastopen_mss) < 0)
    return -EMSGSIZE;
  if (tfo.fastopen_syn_loss &&
      (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfo.fastopen_syn_loss) < 0 ||
       put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, jiffies_to_msecs(jiffies - tfo.fastopen_last_syn_loss)) < 0))
    return -EMSGSIZE;
  if (tfo.fastopen_cookie.len > 0 &&
      nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfo.fastopen_cookie.len, tfo.fastopen_cookie.val) < 0)
    return -EMSGSIZE;
  return 0;
}

int tcp_metrics_dump_info(skbuff *skb, netlink_callback *cb, tcp_metrics_block *tm) {
  void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                          TCP_METRICS_CMD_GET);
  if (!hdr)
    return -EMSGSIZE;
  if (tcp_metrics_fill_info(skb, tm) < 0) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return 0;
}

int tcp_metrics_nl_dump(skbuff *skb, netlink_callback *cb) {
  unsigned int max_rows = 1u << tcp_metrics_hash_log;
  unsigned int row = static_cast<unsigned int>(cb->args[0]);
  int s_col = static_cast<int>(cb->args[1]), col = s_col;
  for (; row < max_rows; row++, s_col = 0) {
    rcu_read_lock();
    col = 0;
    for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[row]); tm;
         tm = rcu_dereference(tm->next), col++) {
      if (col < s_col)
        continue;
      if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
        rcu_read_unlock();
        goto done;
      }
    }
    rcu_read_unlock();
  }
done:
  cb->args[0] = row;
  cb->args[1] = col;
  return static_cast<int>(skb->len);
}

// The address in attribute v4 or v6: 0, -EINVAL for an IPv4 address under
// 4 bytes or a malformed IPv6 address, -EAFNOSUPPORT when neither is there
// (or 1 when optional).
int __parse_nl_addr(genl_info *info, tcp_metrics_addr *addr, unsigned int *hash, bool optional, int v4, int v6) {
  if (nlattr *a = info->attrs[v4]) {
    // Only the destination's attribute has a policy: the source's length
    // is checked here.
    if (nla_len(a) < 4)
      return -EINVAL;
    tcp_metrics_addr_v4(addr, nla_get_u32(a));
    if (hash)
      *hash = addr->a[0];
    return 0;
  }
  if (nlattr *a = info->attrs[v6]) {
    if (nla_len(a) != 16)
      return -EINVAL;
    tcp_metrics_addr_v6(addr, static_cast<const u8 *>(nla_data(a)));
    if (hash)
      *hash = addr->a[0] ^ addr->a[1] ^ addr->a[2] ^ addr->a[3];
    return 0;
  }
  return optional ? 1 : -EAFNOSUPPORT;
}

int tcp_metrics_nl_cmd_get(skbuff *, genl_info *info) {
  tcp_metrics_addr saddr, daddr;
  int ret = __parse_nl_addr(info, &daddr, nullptr, false, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
  if (ret < 0)
    return ret;
  ret = __parse_nl_addr(info, &saddr, nullptr, true, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
  if (ret < 0)
    return ret;
  bool src = ret == 0;
  skbuff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg)
    return -ENOMEM;
  void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                            info->genlhdr->cmd);
  if (!reply) {
    kfree_skb(msg);
    return -EMSGSIZE;
  }
  unsigned int hash = tcp_metrics_slot(&init_net, &daddr);
  ret = -ESRCH;
  rcu_read_lock();
  for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[hash]); tm; tm = rcu_dereference(tm->next)) {
    if (tcp_metrics_addr_same(&tm->daddr, &daddr) && (!src || tcp_metrics_addr_same(&tm->saddr, &saddr))) {
      ret = tcp_metrics_fill_info(msg, tm);
      break;
    }
  }
  rcu_read_unlock();
  if (ret < 0) {
    kfree_skb(msg);
    return ret;
  }
  genlmsg_end(msg, reply);
  return genlmsg_unicast(msg, info->snd_portid);
}

int tcp_metrics_nl_cmd_del(skbuff *, genl_info *info) {
  tcp_metrics_addr saddr, daddr;
  int ret = __parse_nl_addr(info, &daddr, nullptr, true, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
  if (ret < 0)
    return ret;
  if (ret > 0) {
    tcp_metrics_flush_all(&init_net);
    return 0;
  }
  ret = __parse_nl_addr(info, &saddr, nullptr, true, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
  if (ret < 0)
    return ret;
  bool src = ret == 0;
  unsigned int hash = tcp_metrics_slot(&init_net, &daddr);
  bool found = false;
  bh_guard guard;
  for (tcp_metrics_block **pp = &tcp_metrics_hash[hash], *tm; (tm = *pp) != nullptr;) {
    if (tcp_metrics_addr_same(&tm->daddr, &daddr) && (!src || tcp_metrics_addr_same(&tm->saddr, &saddr))) {
      rcu_assign_pointer(*pp, tm->next);
      call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
      found = true;
    } else {
      pp = &tm->next;
    }
  }
  return found ? 0 : -ESRCH;
}

const genl_ops tcp_metrics_nl_ops[] = {
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_get, nullptr, tcp_metrics_nl_dump, nullptr, TCP_METRICS_CMD_GET, 0,
     0},
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_del, nullptr, nullptr, nullptr, TCP_METRICS_CMD_DEL, 0,
     GENL_ADMIN_PERM},
};

}  // namespace

void tcp_metrics_init() {
  if (tcp_net_metrics_init(&init_net))
    panic("Could not allocate the tcp_metrics hash table\n");
  genl_family &f = tcp_metrics_nl_family;
  f = {};
  strcpy(f.name, "tcp_metrics");
  f.version = 1;
  f.maxattr = TCP_METRICS_ATTR_MAX;
  f.netnsok = true;
  f.ops = tcp_metrics_nl_ops;
  f.n_ops = ARRAY_SIZE(tcp_metrics_nl_ops);
  if (genl_register_family(&f) < 0)
    panic("Could not register tcp_metrics generic netlink\n");
}

void tcp_later_init() { tcp_metrics_init(); }

}  // namespace zavik
