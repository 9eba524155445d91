// The network core's settings under /proc/sys/net/core: socket buffer
// sizes, device weights and budgets, the network message rate limit, the
// BPF compiler switches and the default queueing discipline, plus the
// per-namespace "somaxconn".
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/sysctl_net.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

// Settings read by the BPF core and its compiler.
extern int bpf_jit_enable;
// A long, unlike the int settings around it, so its table entry uses sizeof(long), a long handler
// and long bounds.
extern long bpf_jit_limit;

inline constexpr int NETDEV_RSS_KEY_LEN = 52;
// Filled by drivers that spread receive queues by hash; none here does, so
// it stays zero.
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
unsigned int sysctl_net_busy_poll;
int net_msg_warn;
// Starts at its own upper bound: the table accepts 1 to MAX_SKB_FRAGS, so a write can lower the
// limit and raise it back, but not beyond the starting value.
int sysctl_max_skb_frags = MAX_SKB_FRAGS;

namespace {

// The tables keep pointers to these bounds, not their values, so they need static storage. The int
// objects serve the int handlers.
int zero = 0;
int one = 1;
int two = 2;
int min_sndbuf = SOCK_MIN_SNDBUF;
int min_rcvbuf = SOCK_MIN_RCVBUF;
int max_skb_frags = MAX_SKB_FRAGS;
// Bounds for the long handler, which reads a whole long through the pointer; an int object here
// would be read past its end.
long long_one = 1;
long long_max = 2147483647;

// Shared by dev_weight and both biases: whichever one is written, both products are worked out
// again. With a weight of 64 and a receive bias of 2, dev_rx_weight becomes 128. A read passes
// through here too and stores the products again.
int proc_do_dev_weight(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (ret)
    return ret;
  dev_rx_weight = weight_p * dev_weight_rx_bias;
  dev_tx_weight = weight_p * dev_weight_tx_bias;
  return 0;
}

int proc_do_rss_key(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // "xx:" per byte, the last colon becoming the terminating NUL.
  char buf[NETDEV_RSS_KEY_LEN * 3];
  // Each round writes three characters and a NUL that the next round overwrites. In the last
  // round, i = 51, only 156 - 153 = 3 bytes are left, so snprintf cuts the colon off.
  for (int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
    snprintf(buf + i * 3, sizeof(buf) - static_cast<size_t>(i) * 3, "%02x:", netdev_rss_key[i]);
  buf[sizeof(buf) - 1] = '\0';
  // The table entry has a maxlen of 0 and points at the raw bytes. The copy swaps in the text and
  // its size, leaving the shared entry as it is.
  sysctl_table fake = *table;
  fake.data = buf;
  fake.maxlen = sizeof(buf);
  // A write (which the mode already refuses) only reaches the copy.
  return proc_dostring(&fake, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_bpf_enable(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                    loff_t *ppos) {
  // The file mode alone would let its owner write; this asks for the capability as well. Reading
  // stays open to everyone.
  if (write && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  // Checked on a copy: a refused value leaves the setting alone.
  int jit_enable = *static_cast<int *>(table->data);
  // The copy also carries the entry's bounds, so the handler still holds jit_enable to the range 0
  // to 2.
  sysctl_table tmp = *table;
  tmp.data = &jit_enable;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && !ret) {
    *static_cast<int *>(table->data) = jit_enable;
    if (jit_enable == 2)
      pr_warn("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!\n");
  }
  return ret;
}

// Reading needs the capability as well, unlike bpf_jit_enable, where only writing does.
int proc_dolongvec_minmax_bpf_restricted(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                         loff_t *ppos) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// The entry has no data of its own: the current name is fetched into a local buffer for every
// access. A write replaces that text, then qdisc_set_default() looks at it, and its error becomes
// the result of the write.
int set_default_qdisc(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char id[IFNAMSIZ];
  qdisc_get_default(id, sizeof(id));
  sysctl_table tbl = *table;
  tbl.data = id;
  tbl.maxlen = IFNAMSIZ;
  int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
  if (write && ret == 0)
    ret = qdisc_set_default(id);
  return ret;
}

// Fills the fields by position, so the order must match sysctl_table. A null lo or hi leaves that
// side unbounded, and the bounds matter only to handlers that check them.
#define INT_ENTRY(name, var, handler, lo, hi) \
  {name, &(var), sizeof(int), 0644, nullptr, handler, nullptr, lo, hi}

// Registered once, for the initial namespace, with every value global. The empty entry at the end
// marks where the table stops and must stay last. "message_cost" is shown in seconds but stored in
// jiffies: the starting interval of 5 * HZ reads as 5.
sysctl_table net_core_table[] = {
    INT_ENTRY("wmem_max", sysctl_wmem_max, proc_dointvec_minmax, &min_sndbuf, nullptr),
    INT_ENTRY("rmem_max", sysctl_rmem_max, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    INT_ENTRY("wmem_default", sysctl_wmem_default, proc_dointvec_minmax, &min_sndbuf, nullptr),
    INT_ENTRY("rmem_default", sysctl_rmem_default, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    INT_ENTRY("dev_weight", weight_p, proc_do_dev_weight, nullptr, nullptr),
    INT_ENTRY("dev_weight_rx_bias", dev_weight_rx_bias, proc_do_dev_weight, nullptr, nullptr),
    INT_ENTRY("dev_weight_tx_bias", dev_weight_tx_bias, proc_do_dev_weight, nullptr, nullptr),
    INT_ENTRY("netdev_max_backlog", netdev_max_backlog, proc_dointvec, nullptr, nullptr),
    {"netdev_rss_key", netdev_rss_key, 0, 0444, nullptr, proc_do_rss_key, nullptr, nullptr, nullptr},
    INT_ENTRY("bpf_jit_enable", bpf_jit_enable, proc_dointvec_minmax_bpf_enable, &zero, &two),
    {"bpf_jit_limit", &bpf_jit_limit, sizeof(long), 0600, nullptr, proc_dolongvec_minmax_bpf_restricted, nullptr,
     &long_one, &long_max},
    INT_ENTRY("netdev_tstamp_prequeue", netdev_tstamp_prequeue, proc_dointvec, nullptr, nullptr),
    INT_ENTRY("message_cost", net_ratelimit_state.interval, proc_dointvec_jiffies, nullptr, nullptr),
    INT_ENTRY("message_burst", net_ratelimit_state.burst, proc_dointvec, nullptr, nullptr),
    INT_ENTRY("optmem_max", sysctl_optmem_max, proc_dointvec, nullptr, nullptr),
    INT_ENTRY("tstamp_allow_data", sysctl_tstamp_allow_data, proc_dointvec_minmax, &zero, &one),
    {"busy_poll", &sysctl_net_busy_poll, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"busy_read", &sysctl_net_busy_read, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"default_qdisc", nullptr, IFNAMSIZ, 0644, nullptr, set_default_qdisc, nullptr, nullptr, nullptr},
    INT_ENTRY("netdev_budget", netdev_budget, proc_dointvec, nullptr, nullptr),
    INT_ENTRY("warnings", net_msg_warn, proc_dointvec, nullptr, nullptr),
    INT_ENTRY("max_skb_frags", sysctl_max_skb_frags, proc_dointvec_minmax, &one, &max_skb_frags),
    {"netdev_budget_usecs", &netdev_budget_usecs, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {},
};

// Must keep "somaxconn" as entry 0, because sysctl_core_net_init() redirects tbl[0] by index.
sysctl_table netns_core_table[] = {
    {"somaxconn", &init_net.sysctl_somaxconn, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {},
};
#undef INT_ENTRY

int sysctl_core_net_init(net *n) {
  sysctl_table *tbl = netns_core_table;
  // The initial namespace uses the static table; others a copy that points
  // at their own value.
  if (n != &init_net) {
    // The size covers the whole array, so the copy includes the terminating empty entry.
    tbl = static_cast<sysctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
    if (!tbl)
      return -ENOMEM;
    tbl[0].data = &n->sysctl_somaxconn;
  }
  n->core_sysctl_hdr = register_net_sysctl(n, "net/core", tbl);
  if (!n->core_sysctl_hdr) {
    // Only a copy came from the allocator; the static table must never reach kfree().
    if (tbl != netns_core_table)
      kfree(tbl);
    return -ENOMEM;
  }
  return 0;
}

void sysctl_core_net_exit(net *n) {
  // Fetched first, since the table is reachable only through the header, which is given up next.
  sysctl_table *tbl = n->core_sysctl_hdr->table_arg;
  unregister_net_sysctl_table(n->core_sysctl_hdr);
  n->core_sysctl_hdr = nullptr;
  // The initial namespace, the only user of the static table, never exits.
  BUG_ON(tbl == netns_core_table);
  // Freed after unregistering, because until then the registered files still use the table.
  kfree(tbl);
}

// With a null id and a size of 0, no separate per-namespace storage is requested; the header
// pointer lives in the net structure itself.
pernet_operations sysctl_core_ops = {
    .list = {},
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int sysctl_core_init() {
  (void)register_net_sysctl(&init_net, "net/core", net_core_table);
  return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

}  // namespace zavik
