// Host halves of what the routing tables call in route netlink, netlink
// sockets and /proc: no socket exists, so notifications reach nobody and
// no file is listed. Messages are still built with the kernel's layout, so
// tests can read what a table writes.
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include <net/dst.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace zavik {

__weak void rtnl_register(int, int, rtnl_doit_func, rtnl_dumpit_func, unsigned int) {}
__weak void rtnl_notify(skbuff *skb, net *, u32, u32, nlmsghdr *, gfp_t) { kfree_skb(skb); }
__weak void rtnl_set_sk_err(net *, u32, int) {}
__weak int netlink_unicast(sock *, skbuff *skb, u32, int) {
  kfree_skb(skb);
  return -ECONNREFUSED;
}
__weak void netlink_kernel_release(sock *) {}
__weak nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags) {
  int size = nlmsg_msg_size(len);
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb_put(skb, static_cast<unsigned int>(NLMSG_ALIGN(size))));
  memset(nlh, 0, static_cast<size_t>(NLMSG_ALIGN(size)));
  nlh->nlmsg_type = static_cast<u16>(type);
  nlh->nlmsg_len = static_cast<u32>(size);
  nlh->nlmsg_flags = static_cast<u16>(flags);
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  return nlh;
}
// The metrics of a record: the non-zero ones, nested.
__weak int rtnetlink_put_metrics(skbuff *skb, u32 *metrics) {
  nlattr *mx = nla_nest_start(skb, RTA_METRICS);
  if (!mx)
    return -ENOBUFS;
  for (int i = 0; i < RTAX_MAX; i++)
    if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i])) {
      nla_nest_cancel(skb, mx);
      return -EMSGSIZE;
    }
  if (skb_tail_pointer(skb) == reinterpret_cast<unsigned char *>(mx) + NLA_HDRLEN) {
    nla_nest_cancel(skb, mx);
    return 0;
  }
  return nla_nest_end(skb, mx);
}
// No /proc/sys on the host: the route settings are not listed.
__weak void ip_static_sysctl_init() {}
// Route entries need the destination layer, which the host does not build:
// no route exists, so none holds a device.
__weak void ip_rt_dst_ops_init() {}
__weak void rt_flush_dev(net_device *) {}
__weak void ip_rt_getroute_init() {}
// A 64 MiB board, for the stores sized by the memory at start-up.
__weak unsigned long totalram_pages = 16384;
__weak void seq_pad(seq_file *, char) {}
__weak int seq_open_net(inode *, file *, const seq_operations *, int) { return -ENOENT; }
__weak int seq_release_net(inode *, file *) { return 0; }
__weak void remove_proc_entry(const char *, proc_dir_entry *) {}
__weak void *proc_get_parent_data(const inode *) { return nullptr; }

}  // namespace zavik
