// The trie's nodes and its lookup, shared by the table code and the input
// routing path, which runs the lookup inline.
#pragma once

#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/rcupdate.h>

#include <net/ip_fib.h>

namespace zavik {

using t_key = u32;
inline constexpr int KEYLENGTH = 32;

// The key fields of every node. A leaf (bits 0) holds its alias list; an
// internal node its 2^bits children; the trie record (pos 32) one child.
struct key_vector {
  t_key key;
  u8 pos;
  u8 bits;
  u8 slen;
  union {
    hlist_head leaf;
    key_vector *tnode[1];
  };
};

// The header in front of the key fields.
struct tnode {
  rcu_head rcu;        // deferred free, and the free list while a node is replaced
  t_key empty_children;
  t_key full_children;
  key_vector *parent;
  key_vector kv[1];
};

struct trie {
  key_vector kv[1];
};

inline tnode *tn_info(key_vector *kv) {
  return reinterpret_cast<tnode *>(reinterpret_cast<char *>(kv) - offsetof(tnode, kv));
}
inline bool IS_TRIE(const key_vector *n) { return n->pos >= KEYLENGTH; }
inline bool IS_TNODE(const key_vector *n) { return n->bits; }
inline bool IS_LEAF(const key_vector *n) { return !n->bits; }

inline key_vector *node_parent(key_vector *n) { return tn_info(n)->parent; }

// The child index of key in kv; keys outside kv's prefix give an index of
// 2^bits or more.
inline unsigned long get_index(t_key key, const key_vector *kv) {
  return static_cast<unsigned long>(static_cast<u64>(key ^ kv->key) >> kv->pos);
}
inline key_vector *get_child(key_vector *tn, unsigned long i) { return tn->tnode[i]; }

// Whether a lookup passes over the link-down next hop nh: its device
// ignores routes with the link down. The "all" setting is a relaxed atomic
// load, which the compiler does not hoist out of the lookup: most next
// hops are not link-down, and the walk need not load it for them.
__always_inline bool fib_nh_linkdown_ignored(const fib_nh *nh) {
  const in_device *in_dev = nh->nh_dev ? __in_dev_get_rcu(nh->nh_dev) : nullptr;
  constexpr int opt = IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN;
  return in_dev && (__atomic_load_n(&ipv4_devconf_all.data[opt - 1], __ATOMIC_RELAXED) || in_dev_conf(in_dev, opt));
}
inline key_vector *get_child_rcu(key_vector *tn, unsigned long i) { return rcu_dereference(tn->tnode[i]); }

// The first alias of leaf l that matches key and suits tos, scope and
// match_oif, written to res: 0, a route's error, or 1 when none matches.
__always_inline int fib_leaf_match(fib_table *tb, key_vector *l, t_key key, u8 tos, u8 scope, int match_oif,
                                   fib_lookup_result *res, int fib_flags) {
  // An alias matches when no bit of the key outside its prefix differs
  // from the leaf's: when its suffix is as long as the bits up to the
  // highest differing one (a suffix of 32 bits, the default route, takes
  // any key).
  const u32 x = key ^ l->key;
  const unsigned int differ = x ? KEYLENGTH - __builtin_clz(x) : 0;
  fib_alias *fa;
  hlist_for_each_entry(fa, &l->leaf, fa_list) {
    fib_info *fi = fa->fa_info;
    if (fa->fa_slen < differ)
      continue;
    if (fa->fa_tos && fa->fa_tos != tos)
      continue;
    // A dead route, an error type and dead next hops, tested as one word
    // before they are told apart.
    u32 odd = fi->fib_dead | (FIB_ERROR_TYPES >> fa->fa_type & 1) | (fi->fib_flags & RTNH_F_DEAD);
    OPTIMIZER_HIDE_VAR(odd);
    if (unlikely(odd)) {
      if (fi->fib_dead || fi->fib_scope < scope)
        continue;
      fa->fa_state |= FA_S_ACCESSED;
      if (FIB_ERROR_TYPES >> fa->fa_type & 1)
        return fib_props[fa->fa_type].error;
      continue;  // every next hop dead
    }
    if (fi->fib_scope < scope)
      continue;
    fa->fa_state |= FA_S_ACCESSED;  // a plain byte store: readers race harmlessly
    // A route has at least one next hop.
    int nhsel = 0;
    do {
      const fib_nh *nh = &fi->fib_nh_[nhsel];
      if (nh->nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        if (nh->nh_flags & RTNH_F_DEAD)
          continue;
        if (!(fib_flags & FIB_FLAG_ANY_LINK) && fib_nh_linkdown_ignored(nh))
          continue;
      }
      if (match_oif && match_oif != nh->nh_oif)
        continue;
      if (!(fib_flags & FIB_FLAG_NO_REF))
        refcount_inc(&fi->fib_clntref);
      res->prefix = cpu_to_be32(l->key);
      res->prefixlen = static_cast<u8>(KEYLENGTH - fa->fa_slen);
      res->nh_sel = static_cast<u8>(nhsel);
      res->type = fa->fa_type;
      res->scope = fi->fib_scope;
      res->fi = fi;
      res->table = tb;
      res->fa_head = &l->leaf;
      return 0;
    } while (++nhsel < fi->fib_nhs);
  }
  return 1;
}

// The longest-prefix match of daddr in tb whose route suits tos, scope and
// oif (0: any next hop; ignored with FLOWI_FLAG_SKIP_NH_OIF in flowi_flags).
// Callers with constant arguments get the tests they need only.
__always_inline int fib_trie_lookup(fib_table *tb, __be32 daddr, u8 tos, u8 scope, int oif, u8 flowi_flags,
                                    fib_lookup_result *res, int fib_flags) {
  auto *t = reinterpret_cast<trie *>(tb->tb_data);
  const t_key key = be32_to_cpu(daddr);
  const int match_oif = flowi_flags & FLOWI_FLAG_SKIP_NH_OIF ? 0 : oif;
  key_vector *n, *pn = t->kv;
  unsigned long index, cindex = 0;
  key_vector **cptr;
  int err;

  key_vector *const root = get_child_rcu(pn, cindex);
  if (!root)
    return -EAGAIN;

  // The walk remembers no node on its way down: should it need to go
  // back, the deepest node it passed through that has a shorter prefix
  // below it is found from the parent links (below). Below the trie
  // record every node's pos is under 32, so a 32-bit shift gives its
  // index. A leaf goes straight to its aliases, whose own prefix tests
  // are exact: the leaf's prefix test would only spare walking aliases
  // that cannot match.
  n = root;
  for (;;) {
    index = (key ^ n->key) >> n->pos;
    if (IS_LEAF(n))
      goto leaf;
    if (index >> n->bits)
      break;
    key_vector *c = get_child_rcu(n, index);
    if (!c) {
      pn = n;
      goto back;
    }
    n = c;
  }

  // The key left the internal node n's prefix: n can hold a match only if
  // no differing bit lies at or above the lowest set bit of its key, and
  // some prefix below it is shorter than its index bits. A leaf reached
  // here goes to its aliases, as on the descent.
leaf:
  {
    key_vector *const last = n;  // the first node the walk did not pass through
    while (!IS_LEAF(n)) {
      if (((key ^ n->key) & (n->key | (0u - n->key))) || n->slen == n->pos)
        goto up;
      n = rcu_dereference(n->tnode[0]);
      if (!n)
        goto up;
    }
    err = fib_leaf_match(tb, n, key, tos, scope, match_oif, res, fib_flags);
    if (err <= 0)
      return err;
  up:
    pn = node_parent(last);
  }
back:
  // The deepest node passed through with a shorter prefix below it, and
  // the key's index there (the trie record ends the walk).
  while (!IS_TRIE(pn) && pn->slen <= pn->pos)
    pn = node_parent(pn);
  cindex = IS_TRIE(pn) ? 0 : get_index(key, pn);
  goto backtrace;

  // Going back: the next shorter prefix's subtrees, each entered as the
  // walk enters the node the key left.
  for (;;) {
    if (((key ^ n->key) & (n->key | (0u - n->key))) || n->slen == n->pos)
      goto backtrace;
    cptr = n->tnode;
    while (!(n = rcu_dereference(cptr[0]))) {
    backtrace:
      while (!cindex) {
        t_key pkey = pn->key;
        if (IS_TRIE(pn))
          return -EAGAIN;
        pn = node_parent(pn);
        cindex = get_index(pkey, pn);
      }
      // One more host bit ignored.
      cindex &= cindex - 1;
      cptr = &pn->tnode[cindex];
    }
    if (IS_LEAF(n))
      break;
  }

  err = fib_leaf_match(tb, n, key, tos, scope, match_oif, res, fib_flags);
  if (err <= 0)
    return err;
  goto backtrace;
}

// fib_lookup for a flow known by the fields the main table looks at: a
// match there is answered inline; the rules and the default table get the
// whole flow, which make_flow fills only then. Callers are RCU readers.
// The main table when the namespace has no rules of its own to look at
// first, else null: the table fib_lookup_flow answers from.
__always_inline fib_table *fib_main_unruled(net *n) {
  fib_netns *fn = net_fib(n);
  fib_table *tb = rcu_dereference(fn->fib_main);
  // Chosen without a branch, so that a caller tests the answer once.
  fib_table *main = fn->fib_has_custom_rules ? nullptr : tb;
  OPTIMIZER_HIDE_VAR(main);
  return main;
}

// fib_lookup_flow with the main table read by the caller's fib_main_unruled
// in the same read-side section (input routing reads it once for its two
// lookups).
template <class MakeFlow>
[[nodiscard]] __always_inline int fib_lookup_flow_in(net *n, fib_table *tb, __be32 daddr, u8 tos, u8 scope, int oif,
                                                     fib_lookup_result *res, unsigned int flags, MakeFlow make_flow) {
  if (tb) {
    res->tclassid = 0;
    int err = fib_trie_lookup(tb, daddr, tos, scope, oif, 0, res, static_cast<int>(flags | FIB_FLAG_NO_REF));
    if (err != -EAGAIN)
      return err;
  }
  flowi4 fl4;
  make_flow(&fl4);
  // The slow path fills a copy, so that a caller's result that goes no
  // further can live in registers.
  fib_lookup_result slow = {};
  int err = fib_lookup_slow(n, &fl4, &slow, flags);
  *res = slow;
  return err;
}

template <class MakeFlow>
[[nodiscard]] __always_inline int fib_lookup_flow(net *n, __be32 daddr, u8 tos, u8 scope, int oif,
                                                  fib_lookup_result *res, unsigned int flags, MakeFlow make_flow) {
  return fib_lookup_flow_in(n, fib_main_unruled(n), daddr, tos, scope, oif, res, flags, make_flow);
}

}  // namespace zavik
