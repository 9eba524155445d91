// Policy routing rules: the family-independent rule list with its matching,
// goto rules and route netlink messages, and the operations each address
// family registers for its own selectors and actions.
#pragma once

#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/types.h>

namespace zavik {

// Rules of all families share one record and one list per fib_rules_ops, and the family supplies
// callbacks for what differs: matching its selectors, carrying out an action, and translating to
// and from netlink. A lookup takes the flow key and a fib_lookup_arg, which carries the family's
// result and the rule back to the caller. Rules are reference-counted, and both they and the
// operations carry an RCU head.
struct net;
struct skbuff;
struct nlmsghdr;
struct nlattr;
struct nla_policy;
struct netlink_ext_ack;
struct netlink_callback;
struct notifier_block;
struct flowi4;

// The rule header of route netlink.
struct fib_rule_hdr {
  u8 family;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  u8 table;
  u8 res1;
  u8 res2;
  u8 action;
  u32 flags;
};
// Eight one-byte fields put flags at offset 8 without padding, 8 + 4 = 12 bytes. Messages are read
// in this layout, so a changed field breaks user space.
static_assert(sizeof(fib_rule_hdr) == 12, "the rule header");

inline constexpr int FRA_UNSPEC = 0, FRA_DST = 1, FRA_SRC = 2, FRA_IIFNAME = 3, FRA_GOTO = 4, FRA_PRIORITY = 6,
                     FRA_FWMARK = 10, FRA_FLOW = 11, FRA_TUN_ID = 12, FRA_SUPPRESS_IFGROUP = 13,
                     FRA_SUPPRESS_PREFIXLEN = 14, FRA_TABLE = 15, FRA_FWMASK = 16, FRA_OIFNAME = 17, FRA_PAD = 18,
                     FRA_L3MDEV = 19, FRA_UID_RANGE = 20;
// The highest attribute number, not a count: a table indexed by attribute needs FRA_MAX + 1 = 21
// slots, including the unused numbers.
inline constexpr int FRA_MAX = 20;

inline constexpr u8 FR_ACT_UNSPEC = 0, FR_ACT_TO_TBL = 1, FR_ACT_GOTO = 2, FR_ACT_NOP = 3, FR_ACT_BLACKHOLE = 6,
                    FR_ACT_UNREACHABLE = 7, FR_ACT_PROHIBIT = 8;

inline constexpr u32 FIB_RULE_PERMANENT = 0x1, FIB_RULE_INVERT = 0x2, FIB_RULE_UNRESOLVED = 0x4,
                     FIB_RULE_IIF_DETACHED = 0x8, FIB_RULE_OIF_DETACHED = 0x10;
inline constexpr unsigned int FIB_LOOKUP_NOREF = 1;

struct fib_kuid_range {
  u32 start;
  u32 end;
};
// Covers every u32 value, so a rule without a user restriction needs no separate flag.
inline constexpr fib_kuid_range fib_kuid_range_unset = {0, 0xffffffffu};

struct fib_rule {
  list_head list;
  int iifindex;
  int oifindex;
  u32 mark;
  u32 mark_mask;
  u32 flags;
  // Wider than the header's one-byte table: an id such as 300 does not fit there and needs the
  // FRA_TABLE attribute.
  u32 table;
  u8 action;
  u8 l3mdev;
  u32 target;
  u64 tun_id;
  fib_rule *ctarget;
  net *fr_net;
  refcount_t refcnt;
  u32 pref;
  int suppress_ifgroup;
  int suppress_prefixlen;
  // IFNAMSIZ includes the terminating zero, which leaves 15 characters for a name.
  char iifname[IFNAMSIZ];
  char oifname[IFNAMSIZ];
  fib_kuid_range uid_range;
  rcu_head rcu;
};

struct fib_lookup_arg {
  void *lookup_ptr;
  void *result;
  fib_rule *rule;
  u32 table;
  int flags;
};

struct fib_rules_ops {
  int family;
  list_head list;
  // The family's own record size, which lets a family keep its selectors behind a leading
  // fib_rule.
  int rule_size;
  int addr_size;
  int unresolved_rules;
  int nr_goto_rules;
  unsigned int fib_rules_seq;
  int (*action)(fib_rule *rule, const flowi4 *flp, int flags, fib_lookup_arg *arg);
  bool (*suppress)(fib_rule *rule, fib_lookup_arg *arg);
  int (*match)(fib_rule *rule, const flowi4 *flp, int flags);
  int (*configure)(fib_rule *rule, skbuff *skb, fib_rule_hdr *hdr, nlattr **tb);
  int (*delete_)(fib_rule *rule);
  int (*compare)(fib_rule *rule, fib_rule_hdr *hdr, nlattr **tb);
  int (*fill)(fib_rule *rule, skbuff *skb, fib_rule_hdr *hdr);
  size_t (*nlmsg_payload)(fib_rule *rule);
  void (*flush_cache)(fib_rules_ops *ops);
  int nlgroup;
  const nla_policy *policy;
  list_head rules_list;
  void *owner;
  net *fro_net;
  rcu_head rcu;
};

// The caller must already be sure that the count is above zero, for example by holding a
// reference, because refcount_inc may not revive a dead object. Pair each call with fib_rule_put.
inline void fib_rule_get(fib_rule *rule) { refcount_inc(&rule->refcnt); }
void fib_rule_put(fib_rule *rule);

// The template is const and only read; keep the returned record, since that is what the other
// calls and fib_rules_unregister take.
[[nodiscard]] fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, net *n);
void fib_rules_unregister(fib_rules_ops *ops);
int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
int fib_rules_lookup(fib_rules_ops *ops, const flowi4 *flp, int flags, fib_lookup_arg *arg);
bool fib_rule_matchall(const fib_rule *rule);
int fib_rules_dump(net *n, notifier_block *nb, int family);
unsigned int fib_rules_seq_read(net *n, int family);
int fib_nl_newrule(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int fib_nl_delrule(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int fib_nl_dumprule(skbuff *skb, netlink_callback *cb);
int fib_rules_init();

// IPv4 (net/ipv4/fib_rules.cpp).
int fib4_rules_init(net *n);
void fib4_rules_exit(net *n);
bool fib4_rule_default(const fib_rule *rule);

}  // namespace zavik
