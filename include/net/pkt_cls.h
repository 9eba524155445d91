// Classifiers, actions and extended matches: the types that modules
// register, filter blocks and their chains, the per-packet walks and the
// records the netlink requests build.
#pragma once

#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <zavik/slab.h>
#include <zavik/idr.h>
#include <zavik/list.h>
#include <zavik/workqueue.h>

namespace zavik {

struct module;
struct tcf_proto;
struct tcf_chain;
struct tc_action;

// Control codes of classifiers and actions.
inline constexpr int TC_VERDICT_UNSPEC = -1, TC_VERDICT_OK = 0, TC_VERDICT_RECLASSIFY = 1, TC_VERDICT_SHOT = 2,
                     TC_VERDICT_PIPE = 3, TC_VERDICT_STOLEN = 4, TC_VERDICT_QUEUED = 5, TC_VERDICT_REPEAT = 6,
                     TC_VERDICT_REDIRECT = 7, TC_VERDICT_TRAP = 8;
// A verdict is split at bit 28: the top four bits hold an extended opcode, the low 28 its operand.
inline constexpr int TC_VERDICT_EXT_SHIFT = 28;
// These come to 0x10000000 and 0x20000000, so "go to chain 5" is TC_VERDICT_GOTO_CHAIN | 5 =
// 0x20000005. The plain codes from 0 to 8 leave the opcode bits clear.
inline constexpr int TC_VERDICT_JUMP = 1 << TC_VERDICT_EXT_SHIFT, TC_VERDICT_GOTO_CHAIN = 2 << TC_VERDICT_EXT_SHIFT;
inline constexpr u32 TC_VERDICT_EXT_OPCODE_MAX = TC_VERDICT_GOTO_CHAIN;
// Compares the opcode bits alone, so the operand does not matter: 0x20000005 masks to 0x20000000
// and matches TC_VERDICT_GOTO_CHAIN. TC_VERDICT_UNSPEC (-1) masks to 0xF0000000 and matches
// neither kind. The kind must have its low 28 bits clear, or the comparison can never hold.
inline constexpr bool tc_verdict_ext_is(int code, int kind) {
  return (static_cast<u32>(code) & 0xF0000000u) == static_cast<u32>(kind);
}
// Extracts the operand once the opcode is known: 0x20000005 gives 5. Applied to a plain code it
// returns the code itself, so test with tc_verdict_ext_is first.
inline constexpr u32 TC_VERDICT_EXT_VALUE_MASK = 0x0FFFFFFFu;

inline constexpr int RTM_NEWTFILTER = 44, RTM_DELTFILTER = 45, RTM_GETTFILTER = 46, RTM_NEWACTION = 48,
                     RTM_DELACTION = 49, RTM_GETACTION = 50;

// The decision of a classifier.
struct tcf_result {
  // Both members share storage, so writing one destroys the other. A reader has to know from the
  // verdict which of them was set.
  union {
    unsigned long class_;
    const tcf_proto *goto_tp;
  };
  u32 classid;
};

// Visits the elements of a classifier instance.
struct tcf_walker {
  int stop;
  int skip;
  int count;
  // The callback gets the walker itself, so a caller that embeds it in a larger struct can reach
  // its own state from there.
  int (*fn)(tcf_proto *tp, void *arg, tcf_walker *w);
};

struct tcf_proto_ops {
  list_head head;
  char kind[16];
  int (*classify)(skbuff *skb, const tcf_proto *tp, tcf_result *res);
  int (*init)(tcf_proto *tp);
  void (*destroy)(tcf_proto *tp);
  // Elements are opaque to the callers: the pointer returned here has the same untyped form as the
  // arg or fh that delete_filter, bind_class and dump take.
  void *(*get)(tcf_proto *tp, u32 handle);
  // arg is a pointer to the element pointer, so the classifier can hand back a different element
  // from the one it was given.
  int (*change)(net *n, skbuff *in_skb, tcf_proto *tp, unsigned long base, u32 handle, nlattr **tca, void **arg,
                bool ovr);
  int (*delete_filter)(tcf_proto *tp, void *arg, bool *last);
  void (*walk)(tcf_proto *tp, tcf_walker *w);
  // There is no tcf_proto parameter, so the element must itself hold all that is needed to compare
  // classid and store cl.
  void (*bind_class)(void *fh, u32 classid, unsigned long cl);
  int (*dump)(net *n, tcf_proto *tp, void *fh, skbuff *skb, tc_header *tch);
  module *owner;
};

struct tcf_proto {
  tcf_proto *next;
  void *root;
  // Has the signature of ops->classify, so a packet walk can call it without loading ops first.
  int (*classify)(skbuff *skb, const tcf_proto *tp, tcf_result *res);
  u16 protocol;
  u32 prio;
  u32 classid;
  Qdisc *q;
  void *data;
  const tcf_proto_ops *ops;
  tcf_chain *chain;
  rcu_head rcu;
};

struct tcf_block;

struct tcf_chain {
  tcf_proto *filter_chain;
  // The address of a head pointer kept elsewhere, of the type tcf_block_get accepts; filter_chain
  // above is the chain's own head.
  tcf_proto **p_filter_chain;
  list_head list;
  tcf_block *block;
  u32 index;
  unsigned int refcnt;
};

struct tcf_block {
  list_head chain_list;
};

inline constexpr u32 TC_ACT_POLICE_TYPE = 8;
inline constexpr int TCA_ACT_MAX_PRIO = 32;

// The actions of one filter element.
struct tcf_exts {
  u32 type;
  int nr_actions;
  // An array of TCA_ACT_MAX_PRIO slots allocated by tcf_exts_init; nr_actions starts at 0, with
  // every slot NULL.
  tc_action **actions;
  net *net_;
  // The caller's attribute numbers for its action list and its police option, kept because
  // classifiers number them differently. Unlike tc_action::action, this is not a verdict.
  int action;
  int police;
};

// ops is linked through its own head member, so it must stay in place until it is unregistered.
[[nodiscard]] int register_tcf_proto_ops(tcf_proto_ops *ops);
int unregister_tcf_proto_ops(tcf_proto_ops *ops);
bool tcf_queue_work(work_struct *work);
int tcf_block_get(tcf_block **p_block, tcf_proto **p_filter_chain);
void tcf_block_put(tcf_block *block);
tcf_chain *tcf_chain_get(tcf_block *block, u32 chain_index, bool create);
void tcf_chain_put(tcf_chain *chain);
int tcf_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res, bool compat_mode);
// Points the filters of block naming classid at cl (0: at nothing).
void tcf_block_bind_class(tcf_block *block, u32 classid, unsigned long cl);

// Fills the scalar fields before allocating, so on -ENOMEM the struct is still defined: actions is
// NULL and nr_actions 0. Earlier contents are overwritten without being freed, so do not call it
// on a struct that still owns an array.
inline int tcf_exts_init(tcf_exts *exts, int action, int police) {
  exts->type = 0;
  exts->nr_actions = 0;
  exts->net_ = nullptr;
  exts->action = action;
  exts->police = police;
  // GFP_KERNEL may sleep, so this belongs in request handling and not in the packet path.
  exts->actions = static_cast<tc_action **>(kcalloc(TCA_ACT_MAX_PRIO, sizeof(tc_action *), GFP_KERNEL));
  return exts->actions ? 0 : -ENOMEM;
}
int tcf_exts_validate(net *n, tcf_proto *tp, nlattr **tb, nlattr *rate_tlv, tcf_exts *exts, bool ovr);
void tcf_exts_change(tcf_exts *dst, tcf_exts *src);
void tcf_exts_destroy(tcf_exts *exts);
int tcf_exts_dump(skbuff *skb, tcf_exts *exts);
int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts);
int tcf_exts_get_dev(net_device *dev, tcf_exts *exts, net_device **hw_dev);
int tcf_exts_exec(skbuff *skb, tcf_exts *exts, tcf_result *res);

// Filter requests (the routing-netlink handlers use these).
int tcf_fill_node(net *n, skbuff *skb, tcf_proto *tp, void *fh, u32 portid, u32 seq, u16 flags, int event);

// ---- Actions ----------------------------------------------------------------------------------------------

struct tcf_idrinfo {
  idr action_idr;
  net *net_;
};

struct tc_action_ops;

struct tcf_t {
  u64 install, lastuse, expires, firstuse;
};

struct tc_cookie {
  u8 *data;
  u32 len;
};

struct tc_action {
  const tc_action_ops *ops;
  u32 type;
  u32 order;
  list_head list;
  tcf_idrinfo *idrinfo;
  u32 index;
  // Two counts, because a hold by a filter (the bind argument of the functions below) is told
  // apart from other holds.
  int refcnt;
  int bindcnt;
  u32 capab;
  // The control code, which may be an extended one with a chain number in its low 28 bits;
  // goto_chain is the pointer for that case.
  int action;
  tcf_t tm;
  gnet_stats_basic bstats;
  gnet_stats_queue qstats;
  net_rate_estimator *rate_est;
  // Per-processor counters beside the plain pair above; the cpustats argument of tcf_idr_create
  // asks for them.
  gnet_stats_basic *cpu_bstats;
  gnet_stats_queue *cpu_qstats;
  tc_cookie *act_cookie;
  tcf_chain *goto_chain;
  u32 running;
};

struct tc_action_ops {
  list_head head;
  char kind[16];
  u32 type;
  // Size of the module's whole record, which begins with the common tc_action.
  size_t size;
  module *owner;
  int (*act)(skbuff *skb, const tc_action *a, tcf_result *res);
  int (*dump)(skbuff *skb, tc_action *a, int bind, int ref);
  void (*cleanup)(tc_action *a, int bind);
  int (*lookup)(net *n, tc_action **a, u32 index);
  int (*init)(net *n, nlattr *nla, nlattr *est, tc_action **a, int ovr, int bind);
  int (*walk)(net *n, skbuff *skb, netlink_callback *cb, int type, const tc_action_ops *ops);
  void (*stats_update)(tc_action *a, u64 bytes, u32 packets, u64 lastuse);
  int (*get_dev)(const tc_action *a, net *n, net_device **mirred_dev);
};

struct tc_action_net {
  tcf_idrinfo *idrinfo;
  const tc_action_ops *ops;
};

// Both are 1, so the value alone does not tell them apart; each has meaning only as the result of
// its own kind of operation.
inline constexpr int ACTION_CREATED = 1, ACTION_DELETED = 1;

// Action attributes.
inline constexpr int TC_ACT_ATTR_TAB = 1, TC_ROOT_ATTR_FLAGS = 2, TC_ROOT_ATTR_COUNT = 3, TC_ROOT_ATTR_TIME_DELTA = 4,
                     TC_ROOT_ATTR_MAX = 4;
// Numbered separately from the outer level: 1 is the kind here but TC_ACT_ATTR_TAB there, so a
// parsed table must be indexed with the constants of its own level.
inline constexpr int TC_ACT_ATTR_KIND = 1, TC_ACT_ATTR_OPTIONS = 2, TC_ACT_ATTR_INDEX = 3, TC_ACT_ATTR_STATS = 4,
                     TC_ACT_ATTR_PAD = 5, TC_ACT_ATTR_COOKIE = 6, TC_ACT_ATTR_MAX = 7;
inline constexpr u32 TC_FLAG_LARGE_DUMP = 1;
inline constexpr int TC_COOKIE_MAX_SIZE = 16;

// The attributes of one action in a list.
extern const nla_policy tc_act_attr_policy[TC_ACT_ATTR_MAX + 1];

// Four bytes in all (1 + 1 + 2), already a multiple of NLMSG_ALIGNTO, so attributes follow
// directly without padding.
struct tc_action_header {
  u8 tcah_family;
  u8 tcah_pad1;
  u16 tcah_pad2;
};

[[nodiscard]] int tcf_register_action(tc_action_ops *a, pernet_operations *ops);
int tcf_unregister_action(tc_action_ops *a, pernet_operations *ops);
const tc_action_ops *tc_lookup_action_n(const char *kind);
const tc_action_ops *tc_lookup_action(const nlattr *kind);

int tc_action_net_init(tc_action_net *tn, const tc_action_ops *ops, net *n);
void tc_action_net_exit(tc_action_net *tn);
int tcf_idr_create(tc_action_net *tn, u32 index, nlattr *est, tc_action **a, const tc_action_ops *ops, int bind,
                   bool cpustats);
void tcf_idr_insert(tc_action_net *tn, tc_action *a);
void tcf_idr_cleanup(tc_action *a, nlattr *est);
int tcf_idr_check(tc_action_net *tn, u32 index, tc_action **a, int bind);
int tcf_idr_search(tc_action_net *tn, tc_action **a, u32 index);
int __tcf_idr_release(tc_action *a, bool bind, bool strict);
// The non-strict form; a caller that needs strict has to use __tcf_idr_release.
inline int tcf_idr_release(tc_action *a, bool bind) { return __tcf_idr_release(a, bind, false); }
void tcf_idrinfo_destroy(const tc_action_ops *ops, tcf_idrinfo *idrinfo);
int tcf_generic_walker(tc_action_net *tn, skbuff *skb, netlink_callback *cb, int type, const tc_action_ops *ops);

tc_action *tcf_action_init_1(net *n, tcf_proto *tp, nlattr *nla, nlattr *est, const char *name, int ovr, int bind);
int tcf_action_init(net *n, tcf_proto *tp, nlattr *nla, nlattr *est, const char *name, int ovr, int bind,
                    list_head *actions);
int tcf_action_destroy(list_head *actions, int bind);
// Takes the pointer array that tcf_exts holds, while tcf_action_init, tcf_action_destroy and
// tcf_action_dump take a list head. The two forms are not interchangeable.
int tcf_action_exec(skbuff *skb, tc_action **actions, int nr_actions, tcf_result *res);
int tcf_action_dump(skbuff *skb, list_head *actions, int bind, int ref);
int tcf_action_dump_1(skbuff *skb, tc_action *a, int bind, int ref);
int tcf_action_dump_old(skbuff *skb, tc_action *a, int bind, int ref);
int tcf_action_copy_stats(skbuff *skb, tc_action *a, int compat_mode);

// ---- Extended matches -------------------------------------------------------------------------------------

struct tcf_ematch;
struct tcf_pkt_info;

struct tcf_ematch_ops {
  int kind;
  int datalen;
  int (*change)(net *n, void *data, int len, tcf_ematch *m);
  int (*match)(skbuff *skb, tcf_ematch *m, tcf_pkt_info *info);
  void (*destroy)(tcf_ematch *m);
  int (*dump)(skbuff *skb, tcf_ematch *m);
  module *owner;
  list_head link;
};

struct tcf_ematch {
  const tcf_ematch_ops *ops;
  // An unsigned long, so it can hold either a pointer to the match's data or a small value in
  // place, which TCF_EM_SIMPLE marks.
  unsigned long data;
  unsigned int datalen;
  u16 matchid;
  u16 flags;
  net *net_;
};

// The low two bits are one relation field, not separate flags, so mask with TCF_EM_REL_MASK before
// comparing. Flags of 6 give 6 & 3 = 2, an OR, with TCF_EM_INVERT (4) set independently.
inline constexpr u16 TCF_EM_REL_END = 0, TCF_EM_REL_AND = 1, TCF_EM_REL_OR = 2, TCF_EM_REL_MASK = 3,
                     TCF_EM_INVERT = 4, TCF_EM_SIMPLE = 8;
inline constexpr int TCF_EM_CONTAINER = 0;
inline constexpr int NET_EMATCH_STACK = 32;
inline constexpr int TCA_EMATCH_TREE_HDR = 1, TCA_EMATCH_TREE_LIST = 2;

struct tcf_ematch_tree_hdr {
  u16 nmatches;
  u16 progid;
};
// Four u16 fields make eight bytes, so data placed after an aligned header stays aligned to 4.
struct tcf_ematch_hdr {
  u16 matchid;
  u16 kind;
  u16 flags;
  u16 pad;
};
struct tcf_ematch_tree {
  tcf_ematch_tree_hdr hdr;
  // The array of matches; its length is kept in hdr.nmatches.
  tcf_ematch *matches;
};

[[nodiscard]] int tcf_em_register(tcf_ematch_ops *ops);
void tcf_em_unregister(tcf_ematch_ops *ops);
int tcf_em_tree_validate(tcf_proto *tp, nlattr *nla, tcf_ematch_tree *tree);
int __tcf_em_tree_match(skbuff *skb, tcf_ematch_tree *tree, tcf_pkt_info *info);
int tcf_em_tree_dump(skbuff *skb, tcf_ematch_tree *tree, int tlv);
void tcf_em_tree_destroy(tcf_ematch_tree *tree);

}  // namespace zavik
