// The IPv6 route tables: a path-compressed binary tree per table over the
// destination prefix, each node optionally carrying a tree over the source
// prefix, with the routes of a prefix in a list ordered by metric. Writers
// hold the table lock (bottom halves disabled) and publish nodes with a
// release store; readers walk under RCU. Walkers (dumps, the /proc reader,
// cleaners) stay valid across changes: deletion and repair move them.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_modules.h>

#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include <net/fib_notifier.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace zavik {

// Keeps each table's routes in a tree of nodes and serves insertion, deletion, longest-prefix
// lookup, ageing and dumps over it. A route enters through fib6_add, which finds or makes its node
// and links it into the node's list, and leaves through fib6_del, which repairs the tree behind
// it. Bulk work runs as a walker that calls a function at the route nodes, so cleaning, notifier
// dumps, netlink dumps and the proc reader share one resumable traversal. A node's address is read
// from its leaf route, so a node without routes of its own borrows one and holds a reference on
// it. Serial numbers stamped on nodes tell a paused walk that the tree has changed.
fib6_netns init_fib6;

namespace {

kmem_cache *fib6_node_kmem;

// Which key of a route a tree compares: the destination, or the source in
// a source subtree.
enum class fib6_key { dst, src };

inline const rt6key *route_key(const rt6_info *rt, fib6_key k) {
  return k == fib6_key::dst ? &rt->rt6i_dst : &rt->rt6i_src;
}

// Bit b of the address: bit 31 - b mod 32 of the big-endian word b / 32.
inline bool addr_bit_set(const in6_addr *addr, int fn_bit) {
  // For bit 46, word 1 is shifted right by 31 - 14 = 17 and the lowest bit is kept.
  return (ipv6_addr_word(addr, fn_bit >> 5) >> (31 - (fn_bit & 31))) & 1;
}

// The index of the first bit at which a and b differ; 128 when equal.
int addr_diff(const in6_addr *a, const in6_addr *b) {
  for (int i = 0; i < 4; i++) {
    // 2001:db8:1:: and 2001:db8:2:: agree in word 0; word 1 gives 0x00010000 ^ 0x00020000 =
    // 0x00030000 with 14 leading zeros, so the result is 32 + 14 = 46. Testing x first also keeps
    // __builtin_clz from being called on 0, where it is undefined.
    u32 x = ipv6_addr_word(a, i) ^ ipv6_addr_word(b, i);
    if (x)
      return i * 32 + __builtin_clz(x);
  }
  return 128;
}

// Zeroed memory means no children, no subtree, no leaf and no flags, which the callers rely on.
// GFP_ATOMIC because insertion runs with bottom halves disabled and may not sleep.
fib6_node *node_alloc() { return static_cast<fib6_node *>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC)); }

// Only for a node that was not yet linked into a tree. A node that readers could have reached goes
// through node_free, which waits for a grace period.
void node_free_immediate(fib6_node *fn) { kmem_cache_free(fib6_node_kmem, fn); }

void node_free_rcu(rcu_head *head) { kmem_cache_free(fib6_node_kmem, container_of(head, fib6_node, rcu)); }

void node_free(fib6_node *fn) { call_rcu(&fn->rcu, node_free_rcu); }

inline rt6_info *null_entry(const net *n) { return net_fib6(n)->ip6_null_entry; }

// A static gateway route: the only kind that becomes a multipath member.
inline bool rt6_qualify_for_ecmp(const rt6_info *rt) {
  return (rt->rt6i_flags & (RTF_GATEWAY | RTF_ADDRCONF | RTF_DYNAMIC)) == RTF_GATEWAY;
}

inline bool rt6_duplicate_nexthop(const rt6_info *a, const rt6_info *b) {
  // Same device, same inet6 device and same gateway; metric and flags are left to the caller to
  // compare.
  return a->dst.dev == b->dst.dev && a->rt6i_idev == b->rt6i_idev &&
         ipv6_addr_equal(&a->rt6i_gateway, &b->rt6i_gateway);
}

// ---- Walkers -----------------------------------------------------------------------------------------

// The walker list is read while repairing and changed by the dumps; one
// processor, so disabling bottom halves is its lock.
#define FOR_WALKERS(n, w) list_for_each_entry(w, &net_fib6(n)->fib6_walkers, lh)

}  // namespace

void fib6_walker_link(net *n, fib6_walker *w) {
  bh_guard walker_lock;
  // While linked, the walker is moved on by fib6_repair_tree and fib6_del_route when the node or
  // route it stands on goes away. It must be unlinked before its memory is freed.
  list_add(&w->lh, &net_fib6(n)->fib6_walkers);
}

void fib6_walker_unlink(net *, fib6_walker *w) {
  bh_guard walker_lock;
  list_del(&w->lh);
}

// The table argument is not used: one bottom-half lock covers the tables and the walker list
// alike. Disabling bottom halves nests, so the walker guards may be taken inside a table lock.
void fib6_table_lock(fib6_table *) { local_bh_disable(); }
void fib6_table_unlock(fib6_table *) { local_bh_enable(); }

void rt6_release(rt6_info *rt) {
  // rt6i_ref counts the tree's holds: one for the list the route is in and one for each node that
  // borrows it as leaf. When the last goes, the per-CPU copy and the device are given up before
  // the reference on the route itself.
  if (atomic_dec_and_test(&rt->rt6i_ref)) {
    rt6_free_pcpu(rt);
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
  }
}

void rt6_free_pcpu(rt6_info *non_pcpu_rt) {
  if (!non_pcpu_rt->rt6i_pcpu)
    return;
  // Only CPU 0's slot is looked at, in keeping with the single processor the walker locking
  // assumes.
  rt6_info **ppcpu_rt = per_cpu_ptr(non_pcpu_rt->rt6i_pcpu, 0);
  rt6_info *pcpu_rt = *ppcpu_rt;
  if (pcpu_rt) {
    dst_dev_put(&pcpu_rt->dst);
    dst_release(&pcpu_rt->dst);
    *ppcpu_rt = nullptr;
  }
  free_percpu(non_pcpu_rt->rt6i_pcpu);
  // Cleared so that a second call returns at once instead of freeing the area twice.
  non_pcpu_rt->rt6i_pcpu = nullptr;
}

int fib6_new_sernum(net *n) {
  atomic_t *sernum = &net_fib6(n)->fib6_sernum;
  int old, next;
  do {
    old = atomic_read(sernum);
    // After 0x7fffffff the count goes on at 1. It skips 0, which to a cleaner means that serials
    // are left alone. A failed exchange means someone else took the number, so the loop tries
    // again.
    next = old < 0x7fffffff ? old + 1 : 1;
  } while (atomic_cmpxchg(sernum, old, next) != old);
  return next;
}

// ---- FIB notifications ---------------------------------------------------------------------------

int call_fib6_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info) {
  info->family = AF_INET6;
  return call_fib_notifier(nb, n, event, info);
}

int call_fib6_notifiers(net *n, fib_event_type event, fib_notifier_info *info) {
  info->family = AF_INET6;
  return call_fib_notifiers(n, event, info);
}

int call_fib6_entry_notifiers(net *n, fib_event_type event, rt6_info *rt) {
  fib6_entry_notifier_info info = {};
  info.rt = rt;
  // Counted before the listeners are called, so a sum read by fib6_tables_seq_read after a
  // notification already includes the change.
  rt->rt6i_table->fib_seq++;
  return call_fib6_notifiers(n, event, &info.info);
}

unsigned int fib6_tables_seq_read(net *n) {
  unsigned int fib_seq = 0;
  rcu_read_guard rcu;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *tb;
    // The sum needs only to differ when a table has changed; it is unsigned and may wrap.
    hlist_for_each_entry(tb, &net_fib6(n)->fib_table_hash[h], tb6_hlist) fib_seq += tb->fib_seq;
  }
  return fib_seq;
}

namespace {

struct fib6_dump_arg {
  net *n;
  notifier_block *nb;
};

int fib6_node_dump(fib6_walker *w) {
  auto *arg = static_cast<fib6_dump_arg *>(w->args);
  for (rt6_info *rt = w->leaf; rt; rt = rt6_next(rt)) {
    // The null route is a placeholder at a table's root, not an entry a listener should learn of.
    if (rt == null_entry(arg->n))
      continue;
    fib6_entry_notifier_info info = {};
    info.rt = rt;
    info.info.net_ = arg->n;
    call_fib6_notifier(arg->nb, arg->n, FIB_EVENT_ENTRY_ADD, &info.info);
  }
  // With the leaf cleared the walk leaves this node; otherwise it would call the function here
  // again.
  w->leaf = nullptr;
  return 0;
}

}  // namespace

int fib6_tables_dump(net *n, notifier_block *nb) {
  // One walker serves the tables in turn, since fib6_walk resets its state and node. The callback
  // returns 0 throughout, so each walk runs to its end and unlinks the walker, which makes the
  // kfree below possible.
  auto *w = static_cast<fib6_walker *>(kzalloc(sizeof(fib6_walker), GFP_ATOMIC));
  if (!w)
    return -ENOMEM;
  fib6_dump_arg arg = {n, nb};
  w->func = fib6_node_dump;
  w->args = &arg;
  rcu_read_guard rcu;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *tb;
    hlist_for_each_entry(tb, &net_fib6(n)->fib_table_hash[h], tb6_hlist) {
      w->root = &tb->tb6_root;
      w->count = 0;
      w->skip = 0;
      fib6_table_lock(tb);
      fib6_walk(n, w);
      fib6_table_unlock(tb);
    }
  }
  kfree(w);
  return 0;
}

namespace {

unsigned int fib6_seq_read(net *n) { return fib6_tables_seq_read(n) + fib6_rules_seq_read(n); }

int fib6_dump(net *n, notifier_block *nb) {
  // Rules are reported before routes, and an error there ends the dump before any route is sent.
  int err = fib6_rules_dump(n, nb);
  if (err)
    return err;
  return fib6_tables_dump(n, nb);
}

const fib_notifier_ops fib6_notifier_ops_template = {
    .family = AF_INET6,
    .list = {},
    .fib_seq_read = fib6_seq_read,
    .fib_dump = fib6_dump,
    .net_ = nullptr,
    .rcu = {},
};

// ---- Tables ----------------------------------------------------------------------------------------

void fib6_link_table(net *n, fib6_table *tb) {
  unsigned int h = tb->tb6_id & (FIB6_TABLE_HASHSZ - 1);
  // Readers walk the bucket under RCU: the table is complete before it is
  // linked at the head.
  barrier();
  hlist_add_head(&tb->tb6_hlist, &net_fib6(n)->fib_table_hash[h]);
}

fib6_table *fib6_alloc_table(net *n, u32 id) {
  auto *table = static_cast<fib6_table *>(kzalloc(sizeof(fib6_table), GFP_ATOMIC));
  if (table) {
    table->tb6_id = id;
    // The null route is a real leaf here, so lookups in an empty table still end at a node with a
    // route. No reference is taken for it.
    table->tb6_root.leaf = null_entry(n);
    // RTN_RTINFO is set from the start, so fib6_add_1 does not release the null route as a
    // borrowed leaf when a route of length 0 is added at the root.
    table->tb6_root.node_flags = RTN_ROOT | RTN_TL_ROOT | RTN_RTINFO;
    inet_peer_base_init(&table->tb6_peers);
  }
  return table;
}

}  // namespace

fib6_table *fib6_new_table(net *n, u32 id) {
  if (id == 0)
    id = RT6_TABLE_MAIN;
  // An existing table is returned as it is, so calling this twice with one id makes one table.
  // Null means that memory ran out.
  fib6_table *tb = fib6_get_table(n, id);
  if (tb)
    return tb;
  tb = fib6_alloc_table(n, id);
  if (tb)
    fib6_link_table(n, tb);
  return tb;
}

fib6_table *fib6_get_table(net *n, u32 id) {
  if (id == 0)
    id = RT6_TABLE_MAIN;
  // The low bits of the id pick the bucket, so tables with different ids can share one; the full
  // id is compared below.
  hlist_head *head = &net_fib6(n)->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)];
  fib6_table *tb;
  rcu_read_guard rcu;
  hlist_for_each_entry(tb, head, tb6_hlist) if (tb->tb6_id == id) return tb;
  return nullptr;
}

// ---- Walking ------------------------------------------------------------------------------------------

int fib6_walk_continue(fib6_walker *w) {
  // Visits a node's source subtree, then its left and right branches, then its own routes, and
  // goes up. All progress is in the walker, so the walk can stop and be resumed. It returns 0 at
  // the end or the callback's nonzero value, which leaves state and node in place for the next
  // call.
  for (;;) {
    fib6_node *fn = w->node;
    // fib6_repair_tree clears the node when the root of the walk itself was removed; the walk is
    // then over.
    if (!fn)
      return 0;
    // In prune mode a node with routes of its own shields what lies below it: the walk handles its
    // routes and goes up without descending. The starting node is exempt, or nothing below it
    // would be reached.
    if (w->prune && fn != w->root && (fn->node_flags & RTN_RTINFO) && w->state < FWS_C) {
      w->state = FWS_C;
      w->leaf = fn->leaf;
    }
    switch (w->state) {
      case FWS_S:
        if (fn->subtree) {
          w->node = fn->subtree;
          continue;
        }
        w->state = FWS_L;
        [[fallthrough]];
      case FWS_L:
        if (fn->left) {
          w->node = fn->left;
          w->state = FWS_S;
          continue;
        }
        w->state = FWS_R;
        [[fallthrough]];
      case FWS_R:
        if (fn->right) {
          w->node = fn->right;
          w->state = FWS_S;
          continue;
        }
        w->state = FWS_C;
        w->leaf = fn->leaf;
        [[fallthrough]];
      case FWS_C:
        if (w->leaf && (fn->node_flags & RTN_RTINFO)) {
          // skip counts route nodes, not routes. A restarted walk passes that many nodes without
          // calling the function.
          if (w->skip) {
            w->skip--;
          } else {
            int err = w->func(w);
            if (err)
              return err;
            w->count++;
            // The state is still FWS_C, so the node is looked at again: a callback that left a
            // route in w->leaf is called once more, one that cleared it lets the walk go up.
            continue;
          }
        }
        w->state = FWS_U;
        [[fallthrough]];
      case FWS_U: {
        if (fn == w->root)
          return 0;
        fib6_node *pn = fn->parent;
        w->node = pn;
        // Which link of the parent leads back here decides what is next there: after the subtree
        // comes the left branch, after the left the right, after the right the parent's own
        // routes.
        if (pn->subtree == fn) {
          WARN_ON(!(fn->node_flags & RTN_ROOT));
          w->state = FWS_L;
          continue;
        }
        if (pn->left == fn) {
          w->state = FWS_R;
          continue;
        }
        if (pn->right == fn) {
          w->state = FWS_C;
          w->leaf = pn->leaf;
          continue;
        }
        // A broken link: go on upwards, which ends at the root.
        WARN_ON(1);
        continue;
      }
    }
  }
}

int fib6_walk(net *n, fib6_walker *w) {
  w->state = FWS_S;
  w->node = w->root;
  fib6_walker_link(n, w);
  int res = fib6_walk_continue(w);
  // A positive result is a pause: the walker stays linked so that deletions keep it valid, and the
  // caller must later resume or unlink it. On 0 or an error it is taken off here.
  if (res <= 0)
    fib6_walker_unlink(n, w);
  return res;
}

namespace {

// The walker is embedded as w, which lets fib6_clean_node get from the walker it is handed back to
// the cleaner by container_of.
struct fib6_cleaner {
  fib6_walker w;
  net *n;
  int (*func)(rt6_info *rt, void *arg);
  int sernum;  // 0: node serials are left alone
  void *arg;
};

int fib6_clean_node(fib6_walker *w) {
  fib6_cleaner *c = container_of(w, fib6_cleaner, w);
  nl_info6 info = {};
  info.nl_net = c->n;
  if (c->sernum && w->node->sernum != c->sernum)
    w->node->sernum = c->sernum;
  // Without a function the walk only stamps serials, as fib6_flush_trees does; the leaf is cleared
  // to move on.
  if (!c->func) {
    WARN_ON_ONCE(c->sernum == 0);
    w->leaf = nullptr;
    return 0;
  }
  rt6_info *rt;
  for (rt = w->leaf; rt; rt = rt6_next(rt)) {
    int res = c->func(rt, c->arg);
    if (res < 0) {
      // The walker must stand on rt before the deletion, because fib6_del_route advances only
      // walkers whose leaf is that route.
      w->leaf = rt;
      // The deletion moves the walker on to the route that followed.
      if (fib6_del(rt, &info))
        continue;
      // After a deletion rt may be freed and the node gone, so the loop cannot go on from it.
      // Returning 0 makes the walk call again at the place to which the deletion moved the walker.
      return 0;
    }
    WARN_ON(res != 0);
  }
  // rt is null here, which tells the walk that the node is done.
  w->leaf = rt;
  return 0;
}

void fib6_clean_tree(net *n, fib6_node *root, int (*func)(rt6_info *, void *), bool prune, int sernum, void *arg) {
  fib6_cleaner c = {};
  c.w.root = root;
  c.w.func = fib6_clean_node;
  c.w.prune = prune;
  c.n = n;
  c.func = func;
  c.sernum = sernum;
  c.arg = arg;
  // The callback returns 0 in each case, so the walk is never paused and the cleaner can live on
  // the stack.
  fib6_walk(n, &c.w);
}

void __fib6_clean_all(net *n, int (*func)(rt6_info *, void *), int sernum, void *arg) {
  rcu_read_guard rcu;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *tb;
    hlist_for_each_entry(tb, &net_fib6(n)->fib_table_hash[h], tb6_hlist) {
      // Locked one table at a time. Deletion inside the walk relies on this lock being held by the
      // caller.
      fib6_table_lock(tb);
      fib6_clean_tree(n, &tb->tb6_root, func, false, sernum, arg);
      fib6_table_unlock(tb);
    }
  }
}

int fib6_prune_clone(rt6_info *rt, void *) { return (rt->rt6i_flags & RTF_CACHE) ? -1 : 0; }

void fib6_prune_clones(net *n, fib6_node *fn) { fib6_clean_tree(n, fn, fib6_prune_clone, true, 0, nullptr); }

}  // namespace

void fib6_clean_all(net *n, int (*func)(rt6_info *, void *), void *arg) { __fib6_clean_all(n, func, 0, arg); }

// A null function with a fresh serial gives the nodes of all tables one new number, so paused
// dumps notice a change although no route moved.
void fib6_flush_trees(net *n) { __fib6_clean_all(n, nullptr, fib6_new_sernum(n), nullptr); }

void fib6_table_for_each(net *n, fib6_table *tb, int (*func)(rt6_info *, void *), void *arg) {
  // Takes no lock, unlike __fib6_clean_all; the caller must hold the table's.
  fib6_clean_tree(n, &tb->tb6_root, func, false, 0, arg);
}

// ---- Insertion ------------------------------------------------------------------------------------------

namespace {

void fib6_start_gc(net *n, const rt6_info *rt) {
  fib6_netns *f = net_fib6(n);
  // A timer already pending is left at its time, so a stream of new routes cannot keep pushing the
  // collection back. Routes that neither expire nor are clones do not need it.
  if (!timer_pending(&f->ip6_fib_timer) && (rt->rt6i_flags & (RTF_EXPIRES | RTF_CACHE)))
    mod_timer(&f->ip6_fib_timer, jiffies + static_cast<unsigned long>(f->sysctl.ip6_rt_gc_interval));
}

// The node for (addr, plen) below root in the tree of key k, made when
// absent (and allowed); an error pointer on failure.
fib6_node *fib6_add_1(fib6_node *root, const in6_addr *addr, int plen, fib6_key k, bool allow_create,
                      bool replace_required, int sernum, netlink_ext_ack *extack) {
  fib6_node *fn = root, *pn = nullptr;
  bool dir = false;
  const rt6key *key = nullptr;
  // Returns true only when creation is not allowed and a replacement was asked for. A request with
  // neither flag is warned about and the node is still created.
  auto creation_refused = [&]() -> bool {
    if (allow_create)
      return false;
    if (replace_required) {
      NL_SET_ERR_MSG(extack, "Can not replace route - no match found");
      pr_warn("IPv6: Can't replace route, no match found\n");
      return true;
    }
    pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    return false;
  };

  do {
    // A node stores only its prefix length; the address bits come from its leaf route. This is why
    // each node on the way down must have a leaf, its own or a borrowed one.
    key = route_key(fn->leaf, k);
    // The node's prefix must cover the new one. If the new one is shorter or differs within the
    // node's bits, it belongs above this node. That cannot happen at a root, whose length is 0, so
    // pn is set when insert_above is reached.
    if (plen < fn->prefix_len || !ipv6_prefix_equal(&key->addr, addr, fn->prefix_len))
      goto insert_above;
    if (plen == fn->prefix_len) {
      // An intermediate node becomes a route node: its borrowed leaf goes.
      if (!(fn->node_flags & RTN_RTINFO)) {
        // The caller must now give the node a route or have it repaired, since it is returned
        // without a leaf.
        rt6_release(fn->leaf);
        fn->leaf = nullptr;
      }
      fn->sernum = sernum;
      return fn;
    }
    // Nodes passed on the way down get the new serial, the root included, and the root's is the
    // one that dumps compare.
    fn->sernum = sernum;
    dir = addr_bit_set(addr, fn->prefix_len);
    pn = fn;
    fn = dir ? fn->right : fn->left;
  } while (fn);

  {
    if (creation_refused())
      return ERR_PTR<fib6_node>(-ENOENT);
    fib6_node *ln = node_alloc();
    if (!ln)
      return ERR_PTR<fib6_node>(-ENOMEM);
    ln->prefix_len = static_cast<u16>(plen);
    ln->parent = pn;
    ln->sernum = sernum;
    // The node is filled in before it is published, but has no leaf until the caller links a route
    // or lets it borrow one.
    if (dir)
      rcu_assign_pointer(pn->right, ln);
    else
      rcu_assign_pointer(pn->left, ln);
    return ln;
  }

insert_above:
  if (creation_refused())
    return ERR_PTR<fib6_node>(-ENOENT);
  pn = fn->parent;
  {
    // With 2001:db8:1::/48 in the tree and 2001:db8:2::/48 added, bit is 46. Since 48 > 46 neither
    // covers the other, and a /46 node is made above both: the new one has bit 46 set and goes
    // right, the old one left.
    int bit = addr_diff(addr, &key->addr);
    if (plen > bit) {
      // The prefixes diverge at bit: an intermediate node there holds both.
      fib6_node *in = node_alloc();
      fib6_node *ln = node_alloc();
      // Both nodes are needed, so if either allocation fails the other is freed and the tree is
      // untouched.
      if (!in || !ln) {
        if (in)
          node_free_immediate(in);
        if (ln)
          node_free_immediate(ln);
        return ERR_PTR<fib6_node>(-ENOMEM);
      }
      in->prefix_len = static_cast<u16>(bit);
      in->parent = pn;
      // The intermediate node has no route, so it borrows the leaf of the node below, whose
      // address agrees with it in the first bit bits. The borrowed leaf needs its own reference.
      in->leaf = fn->leaf;
      atomic_inc(&in->leaf->rt6i_ref);
      in->sernum = sernum;
      ln->prefix_len = static_cast<u16>(plen);
      ln->parent = in;
      ln->sernum = sernum;
      fn->parent = in;
      if (addr_bit_set(addr, bit)) {
        in->right = ln;
        in->left = fn;
      } else {
        in->left = ln;
        in->right = fn;
      }
      // Both children hang on the new node before this store, so a reader sees either the old
      // branch or the complete new one.
      if (dir)
        rcu_assign_pointer(pn->right, in);
      else
        rcu_assign_pointer(pn->left, in);
      return ln;
    }
    // The new prefix covers the node: it goes above it.
    fib6_node *ln = node_alloc();
    if (!ln)
      return ERR_PTR<fib6_node>(-ENOMEM);
    ln->prefix_len = static_cast<u16>(plen);
    ln->parent = pn;
    ln->sernum = sernum;
    // The old node's own bit picks its side. With 2001:db8::/32 put above 2001:db8:1::/48, bit 32
    // is 0 and the old node goes left.
    if (addr_bit_set(&key->addr, plen))
      ln->right = fn;
    else
      ln->left = fn;
    fn->parent = ln;
    if (dir)
      rcu_assign_pointer(pn->right, ln);
    else
      rcu_assign_pointer(pn->left, ln);
    return ln;
  }
}

int fib6_commit_metrics(dst_entry *dst, mx6_config *mxc) {
  if (!mxc || !mxc->mx)
    return 0;
  // A host entry gets only the metrics marked valid, copied into its writable array, and the
  // caller keeps mxc->mx. Another entry takes over the whole array.
  if (dst->flags & DST_HOST) {
    u32 *mp = dst_metrics_write_ptr(dst);
    if (!mp)
      return -ENOMEM;
    for (int i = 0; i < RTAX_MAX; i++)
      if (test_bit(static_cast<unsigned long>(i), mxc->mx_valid))
        mp[i] = mxc->mx[i];
  } else {
    dst_init_metrics(dst, mxc->mx, false);
    mxc->mx = nullptr;  // the route owns the array now
  }
  return 0;
}

// A route that is the borrowed leaf of nodes above fn gives way to another
// route below each of them.
rt6_info *fib6_find_prefix(net *n, fib6_node *fn);

// Must run while the list's reference on rt is still held. A count of 1 means that only that
// reference is left and no node borrows the route. Otherwise the parent links are followed to the
// top, out of a source tree into the destination tree, and each borrower gets another leaf.
void fib6_purge_rt(rt6_info *rt, fib6_node *fn, net *n) {
  if (atomic_read(&rt->rt6i_ref) == 1)
    return;
  for (; fn; fn = fn->parent) {
    if (!(fn->node_flags & RTN_RTINFO) && fn->leaf == rt) {
      rt6_info *leaf = fib6_find_prefix(n, fn);
      if (!leaf) {
        WARN_ON(1);
        leaf = null_entry(n);
      }
      fn->leaf = leaf;
      // The new leaf is held before the old one is released.
      atomic_inc(&leaf->rt6i_ref);
      rt6_release(rt);
    }
  }
}

// The list is sorted by ascending metric, and a new route goes behind those of equal metric. The
// loop leaves ins at the link to change and iter at the route that follows, or at the one to be
// replaced. -EEXIST means that nothing was linked, though an existing route's lifetime may have
// been refreshed.
int fib6_add_rt2node(fib6_node *fn, rt6_info *rt, nl_info6 *info, mx6_config *mxc) {
  u16 req_flags = info->nlh ? info->nlh->nlmsg_flags : 0;
  bool replace = req_flags & NLM_F_REPLACE;
  // A request without a netlink header comes from inside the kernel and counts as allowed to
  // create.
  bool add = !info->nlh || (req_flags & NLM_F_CREATE);
  bool found = false;
  bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
  u16 nlflags = NLM_F_EXCL;
  net *n = info->nl_net;
  if (req_flags & NLM_F_APPEND)
    nlflags |= NLM_F_APPEND;

  rt6_info **ins = &fn->leaf, **fallback_ins = nullptr;
  rt6_info *iter;
  for (iter = fn->leaf; iter; iter = rt6_next(iter)) {
    if (iter->rt6i_metric == rt->rt6i_metric) {
      if (req_flags & NLM_F_EXCL)
        return -EEXIST;
      nlflags &= ~NLM_F_EXCL;
      if (replace) {
        // Replacement prefers a route of the same kind, multipath-capable for capable and other
        // for other. Only if the metric has none is the first route of the other kind taken,
        // remembered in fallback_ins.
        if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
          found = true;
          break;
        }
        if (!fallback_ins)
          fallback_ins = ins;
        ins = rt6_next_link(iter);
        continue;
      }
      if (rt6_duplicate_nexthop(iter, rt)) {
        // The same next hop again: the existing route is refreshed.
        rt->rt6i_nsiblings = 0;
        // A permanent route stays permanent: a second copy with a lifetime does not make it
        // expire. An expiring one takes over the new copy's expiry, or loses it if the copy has
        // none.
        if (!(iter->rt6i_flags & RTF_EXPIRES))
          return -EEXIST;
        if (!(rt->rt6i_flags & RTF_EXPIRES))
          rt6_clean_expires(iter);
        else
          rt6_set_expires(iter, rt->dst.expires);
        iter->rt6i_pmtu = rt->rt6i_pmtu;
        return -EEXIST;
      }
      // Counts the routes already there that rt will join; the count is the number of other
      // members, not the size of the group.
      if (rt_can_ecmp && rt6_qualify_for_ecmp(iter))
        rt->rt6i_nsiblings++;
    }
    if (iter->rt6i_metric > rt->rt6i_metric)
      break;
    ins = rt6_next_link(iter);
  }
  if (fallback_ins && !found) {
    ins = fallback_ins;
    iter = *ins;
    found = true;
  }
  // The head of the list is about to change, so the remembered position is dropped.
  if (ins == &fn->leaf)
    fn->rr_ptr = nullptr;

  if (rt->rt6i_nsiblings) {
    // Joins the multipath route of the first ECMP-capable route of this metric.
    for (rt6_info *sibling = fn->leaf; sibling; sibling = rt6_next(sibling)) {
      if (sibling->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(sibling)) {
        list_add_tail(&rt->rt6i_siblings, &sibling->rt6i_siblings);
        break;
      }
    }
    unsigned int count = 0;
    rt6_info *sibling;
    list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings) {
      // Each member's count is the number of the others. When a third joins two, rt has counted 2
      // and each of the two goes from 1 to 2; any difference means a corrupted list and stops the
      // kernel.
      sibling->rt6i_nsiblings++;
      BUG_ON(sibling->rt6i_nsiblings != rt->rt6i_nsiblings);
      count++;
    }
    BUG_ON(count != rt->rt6i_nsiblings);
  }

  // Plain insertion, also used when a replacement found nothing to replace but may create.
  if (!replace || !found) {
    if (replace && !add) {
      pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
      return -ENOENT;
    }
    if (!replace && !add)
      pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    nlflags |= NLM_F_CREATE;
    int err = fib6_commit_metrics(&rt->dst, mxc);
    if (err)
      return err;
    // The link to the following route is set before rt is published, so a reader who meets rt can
    // go on through the list.
    rt->dst.next = iter ? &iter->dst : nullptr;
    atomic_inc(&rt->rt6i_ref);
    rt->rt6i_node = fn;
    rcu_assign_pointer(*ins, rt);
    call_fib6_entry_notifiers(n, FIB_EVENT_ENTRY_ADD, rt);
    if (!info->skip_notify)
      inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
    net_fib6(n)->rt6_stats->fib_rt_entries++;
    if (!(fn->node_flags & RTN_RTINFO)) {
      net_fib6(n)->rt6_stats->fib_route_nodes++;
      fn->node_flags |= RTN_RTINFO;
    }
    return 0;
  }

  // Done before any link changes, so on failure the old route is still in place.
  int err = fib6_commit_metrics(&rt->dst, mxc);
  if (err)
    return err;
  atomic_inc(&rt->rt6i_ref);
  rt->rt6i_node = fn;
  // rt takes over the old route's successor, and one store then swaps the two. The old route keeps
  // its own link, so a reader standing on it still finds the rest of the list.
  rt->dst.next = iter->dst.next;
  rcu_assign_pointer(*ins, rt);
  call_fib6_entry_notifiers(n, FIB_EVENT_ENTRY_REPLACE, rt);
  if (!info->skip_notify)
    inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
  if (!(fn->node_flags & RTN_RTINFO)) {
    net_fib6(n)->rt6_stats->fib_route_nodes++;
    fn->node_flags |= RTN_RTINFO;
  }
  // Read now, because the release below may free the replaced route.
  unsigned int nsiblings = iter->rt6i_nsiblings;
  iter->rt6i_node = nullptr;
  // Nodes above may have borrowed the old route; they get another leaf before the list's reference
  // is dropped.
  fib6_purge_rt(iter, fn, n);
  if (fn->rr_ptr == iter)
    fn->rr_ptr = nullptr;
  rt6_release(iter);
  if (nsiblings) {
    // The replaced route was multipath: its other members go too.
    ins = rt6_next_link(rt);
    iter = *ins;
    while (iter) {
      // The list is sorted by metric, so no member of the group can follow a higher one.
      if (iter->rt6i_metric > rt->rt6i_metric)
        break;
      if (rt6_qualify_for_ecmp(iter)) {
        // The member leaves the tree: the new route took only the
        // replaced one's place in the count.
        *ins = rt6_next(iter);
        net_fib6(n)->rt6_stats->fib_rt_entries--;
        iter->rt6i_node = nullptr;
        fib6_purge_rt(iter, fn, n);
        if (fn->rr_ptr == iter)
          fn->rr_ptr = nullptr;
        rt6_release(iter);
        nsiblings--;
      } else {
        // A route of equal metric that cannot be a multipath member stays, and ins moves past it.
        ins = rt6_next_link(iter);
      }
      iter = *ins;
    }
    WARN_ON(nsiblings != 0);
  }
  return 0;
}

// ---- Deletion -------------------------------------------------------------------------------------------

rt6_info *fib6_find_prefix(net *n, fib6_node *fn) {
  // The root of a tree has length 0, and the null route's empty prefix fits it whatever hangs
  // below.
  if (fn->node_flags & RTN_ROOT)
    return null_entry(n);
  // Any route below shares the node's prefix, so the direct child's leaf will do, its own or
  // borrowed. With no branches the source subtree's root is tried in the same way. Null means that
  // nothing hangs below the node.
  while (fn) {
    if (fn->left)
      return fn->left->leaf;
    if (fn->right)
      return fn->right->leaf;
    fn = fn->subtree;
  }
  return nullptr;
}

// Removes nodes that no longer earn their place, from fn (which has just
// lost its routes) upwards; returns the node where it stopped.
fib6_node *fib6_repair_tree(net *n, fib6_node *fn) {
  for (;;) {
    WARN_ON(fn->node_flags & RTN_RTINFO);
    WARN_ON(fn->node_flags & RTN_TL_ROOT);
    WARN_ON(fn->leaf);

    // A bit mask: 1 for a right branch, 2 for a left one, 3 for both. With a single branch child
    // is the node that can take this one's place.
    int children = 0;
    fib6_node *child = nullptr;
    if (fn->right) {
      child = fn->right;
      children |= 1;
    }
    if (fn->left) {
      child = fn->left;
      children |= 2;
    }
    // The node must stay if it still splits two branches, carries a source subtree, or is a root
    // with a branch. It then borrows a leaf, because a node without one cannot be compared.
    if (children == 3 || fn->subtree || (children && (fn->node_flags & RTN_ROOT))) {
      rt6_info *leaf = fib6_find_prefix(n, fn);
      if (!leaf) {
        WARN_ON(1);
        leaf = null_entry(n);
      }
      fn->leaf = leaf;
      atomic_inc(&leaf->rt6i_ref);
      return fn->parent;
    }

    fib6_node *pn = fn->parent;
    fib6_walk_state nstate;
    // The root of a source tree is linked by the parent's subtree pointer; it is removed once it
    // has no branches left.
    if (pn->subtree == fn) {
      WARN_ON(!(fn->node_flags & RTN_ROOT));
      pn->subtree = nullptr;
      nstate = FWS_L;
    } else {
      WARN_ON(fn->node_flags & RTN_ROOT);
      if (pn->right == fn)
        rcu_assign_pointer(pn->right, child);
      else if (pn->left == fn)
        rcu_assign_pointer(pn->left, child);
      else
        WARN_ON(1);
      if (child)
        child->parent = pn;
      nstate = FWS_R;
    }

    {
      bh_guard walker_lock;
      fib6_walker *w;
      FOR_WALKERS(n, w) {
        if (!child) {
          if (w->root == fn) {
            // The root of a running walk is gone with nothing in its place; a null node makes
            // fib6_walk_continue return 0.
            w->root = w->node = nullptr;
          } else if (w->node == fn) {
            // The walker goes up to the parent with the state that follows the removed link: the
            // left branch after a subtree, otherwise the right branch, which is null if that was
            // the one removed.
            w->node = pn;
            w->state = nstate;
          }
        } else {
          if (w->root == fn)
            w->root = child;
          if (w->node == fn) {
            w->node = child;
            // The walker moves to the child that took the node's place. If the walk had already
            // finished that branch, it goes up from the child; if not, it starts there from the
            // beginning. A left child is finished from FWS_R on, a right one from FWS_C on.
            if (children & 2)
              w->state = w->state >= FWS_R ? FWS_U : FWS_S;
            else
              w->state = w->state >= FWS_C ? FWS_U : FWS_S;
          }
        }
      }
    }

    // Freed after a grace period, since readers may still stand on the node.
    node_free(fn);
    // A parent with routes or a subtree stays. Otherwise it lived from its branches and may now
    // have only one, so its borrowed leaf is released and it is tested in the next round.
    if ((pn->node_flags & RTN_RTINFO) || pn->subtree)
      return pn;
    rt6_release(pn->leaf);
    pn->leaf = nullptr;
    fn = pn;
  }
}

void fib6_del_route(fib6_node *fn, rt6_info **rtp, nl_info6 *info) {
  rt6_info *rt = *rtp;
  net *n = info->nl_net;
  fib6_netns *f = net_fib6(n);

  *rtp = rt6_next(rt);
  rt->rt6i_node = nullptr;
  f->rt6_stats->fib_rt_entries--;
  f->rt6_stats->fib_discarded_routes++;
  if (fn->rr_ptr == rt)
    fn->rr_ptr = nullptr;
  if (rt->rt6i_nsiblings) {
    rt6_info *sibling;
    // The others lose one neighbour each: in a group of three the count of the two that stay goes
    // from 2 to 1.
    list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings) sibling->rt6i_nsiblings--;
    rt->rt6i_nsiblings = 0;
    list_del_init(&rt->rt6i_siblings);
  }
  {
    bh_guard walker_lock;
    fib6_walker *w;
    FOR_WALKERS(n, w) {
      // Walkers about to handle this route go on with its successor, or go up if it was the last.
      // This must come before rt's link is cleared below and before the node is repaired.
      if (w->state == FWS_C && w->leaf == rt) {
        w->leaf = rt6_next(rt);
        if (!w->leaf)
          w->state = FWS_U;
      }
    }
  }
  rt->dst.next = nullptr;

  // The last route is gone, so the node is no longer a route node and may have to go. fn becomes
  // the node where the repair stopped, and the search for borrowers starts there.
  if (!fn->leaf) {
    fn->node_flags &= static_cast<u16>(~RTN_RTINFO);
    f->rt6_stats->fib_route_nodes--;
    fn = fib6_repair_tree(n, fn);
  }
  fib6_purge_rt(rt, fn, n);
  call_fib6_entry_notifiers(n, FIB_EVENT_ENTRY_DEL, rt);
  if (!info->skip_notify)
    inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
  // The list's reference goes last, because the notifications above still read the route.
  rt6_release(rt);
}

}  // namespace

// Finds or makes the destination node, then the source node if the route has a source prefix, and
// links the route there. The caller must hold a reference on rt and the table lock. When insertion
// fails, that reference is dropped here, so the caller must not use rt after an error.
int fib6_add(fib6_node *root, rt6_info *rt, nl_info6 *info, mx6_config *mxc, netlink_ext_ack *extack) {
  net *n = info->nl_net;
  int sernum = fib6_new_sernum(n);
  if (WARN_ON_ONCE(!atomic_read(&rt->dst.__refcnt)))
    return -EINVAL;

  bool allow_create = true, replace_required = false;
  if (info->nlh) {
    if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
      allow_create = false;
    if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
      replace_required = true;
  }
  if (!allow_create && !replace_required)
    pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");

  int err;
  fib6_node *pn;
  fib6_node *fn = fib6_add_1(root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen, fib6_key::dst, allow_create,
                             replace_required, sernum, extack);
  if (IS_ERR(fn)) {
    err = PTR_ERR(fn);
    fn = nullptr;
    goto failure;
  }
  // The destination node is kept: fn may move into the source tree, but borrowing and clone
  // pruning work on this one.
  pn = fn;

  if (rt->rt6i_src.plen) {
    fib6_node *sn;
    if (!fn->subtree) {
      // A new source tree: its root borrows the null route.
      fib6_node *sfn = node_alloc();
      if (!sfn) {
        err = -ENOMEM;
        goto failure;
      }
      sfn->leaf = null_entry(n);
      atomic_inc(&sfn->leaf->rt6i_ref);
      sfn->node_flags = RTN_ROOT;
      sfn->sernum = sernum;
      // The source tree is built while still detached and linked only when the node was made. On
      // failure its root is freed at once, as no reader has seen it.
      sn = fib6_add_1(sfn, &rt->rt6i_src.addr, rt->rt6i_src.plen, fib6_key::src, allow_create, replace_required,
                      sernum, extack);
      if (IS_ERR(sn)) {
        atomic_dec(&sfn->leaf->rt6i_ref);
        node_free_immediate(sfn);
        err = PTR_ERR(sn);
        goto failure;
      }
      sfn->parent = fn;
      rcu_assign_pointer(fn->subtree, sfn);
    } else {
      sn = fib6_add_1(fn->subtree, &rt->rt6i_src.addr, rt->rt6i_src.plen, fib6_key::src, allow_create,
                      replace_required, sernum, extack);
      if (IS_ERR(sn)) {
        err = PTR_ERR(sn);
        goto failure;
      }
    }
    // A destination node with only source-specific routes has no list of its own, so it borrows rt
    // to give its address. Without RTN_RTINFO it does not count as a route node.
    if (!fn->leaf) {
      fn->leaf = rt;
      atomic_inc(&rt->rt6i_ref);
    }
    fn = sn;
  }

  err = fib6_add_rt2node(fn, rt, info, mxc);
  if (!err) {
    fib6_start_gc(n, rt);
    // The new route may suit destinations better than the one their clones were made from, so
    // clones at and below the destination node are removed and can be made anew. Branches that
    // have routes of their own are left alone.
    if (!(rt->rt6i_flags & RTF_CACHE))
      fib6_prune_clones(n, pn);
    return 0;
  }
  // The destination node may have borrowed this route: it borrows another.
  if (pn != fn && pn->leaf == rt) {
    pn->leaf = nullptr;
    // A plain decrement, not rt6_release: the route itself is given up by dst_release_immediate
    // below.
    atomic_dec(&rt->rt6i_ref);
  }
  if (pn != fn && !pn->leaf && !(pn->node_flags & RTN_RTINFO)) {
    rt6_info *leaf = fib6_find_prefix(n, pn);
    if (!leaf) {
      WARN_ON(1);
      leaf = null_entry(n);
    }
    pn->leaf = leaf;
    atomic_inc(&leaf->rt6i_ref);
  }

failure:
  // A node made for this route, or emptied for it, has no leaf now and is removed or given a
  // borrowed one. A node with routes, or a root, stays as it is.
  if (fn && !(fn->node_flags & (RTN_RTINFO | RTN_ROOT)))
    fib6_repair_tree(n, fn);
  dst_release_immediate(&rt->dst);
  return err;
}

int fib6_del(rt6_info *rt, nl_info6 *info) {
  fib6_node *fn = rt->rt6i_node;
  net *n = info->nl_net;
  if (rt->dst.obsolete > 0) {
    WARN_ON(fn);
    return -ENOENT;
  }
  // A route that is in no tree has a null node. The null route is a fixed part of the tables and
  // cannot be deleted.
  if (!fn || rt == null_entry(n))
    return -ENOENT;
  WARN_ON(!(fn->node_flags & RTN_RTINFO));

  if (!(rt->rt6i_flags & RTF_CACHE)) {
    // Clones of a source-specific route hang below its destination node.
    fib6_node *pn = fn;
    if (rt->rt6i_src.plen) {
      // Climbs to the root of the source tree, whose parent is the destination node.
      while (!(pn->node_flags & RTN_ROOT))
        pn = pn->parent;
      pn = pn->parent;
    }
    fib6_prune_clones(n, pn);
  }
  // Walks the links rather than the routes, so fib6_del_route can take out the head and a later
  // route by the same store.
  for (rt6_info **rtp = &fn->leaf; *rtp; rtp = rt6_next_link(*rtp)) {
    if (*rtp == rt) {
      fib6_del_route(fn, rtp, info);
      return 0;
    }
  }
  return -ENOENT;
}

// ---- Lookup ---------------------------------------------------------------------------------------------

namespace {

// One entry per tree level: the lookup in a source subtree uses the next entry of the array, and
// the end mark stops a further descent.
struct lookup_args {
  bool end;  // the end mark
  fib6_key key;
  const in6_addr *addr;
};

fib6_node *fib6_lookup_1(fib6_node *root, const lookup_args *args) {
  // No source address given matches no source prefix.
  if (args->end || !args->addr)
    return nullptr;
  fib6_node *fn = root;
  // A /128 node has no children, and no bit 128 to test.
  while (fn->prefix_len < 128) {
    // The way down tests only the bit at each node's length, not the bits skipped between nodes,
    // so it may end at a prefix that does not match. The way up compares whole prefixes, and the
    // first match is the longest.
    fib6_node *next = addr_bit_set(args->addr, fn->prefix_len) ? fn->right : fn->left;
    if (!next)
      break;
    fn = rcu_dereference(next);
  }
  while (fn) {
    if (fn->subtree || (fn->node_flags & RTN_RTINFO)) {
      const rt6key *key = route_key(fn->leaf, args->key);
      if (ipv6_prefix_equal(&key->addr, args->addr, static_cast<unsigned int>(key->plen))) {
        bool matched = true;
        if (fn->subtree) {
          // A node with source routes matches only if the source address finds a route there too;
          // otherwise the climb goes on to shorter destination prefixes.
          fib6_node *sfn = fib6_lookup_1(fn->subtree, args + 1);
          if (sfn)
            fn = sfn;
          else
            matched = false;
        }
        if (matched && (fn->node_flags & RTN_RTINFO))
          return fn;
      }
    }
    // Stops at the root of the tree searched, so a search in a source tree does not climb into the
    // destination tree.
    if (fn->node_flags & RTN_ROOT)
      break;
    fn = fn->parent;
  }
  return nullptr;
}

fib6_node *fib6_locate_1(fib6_node *root, const in6_addr *addr, int plen, fib6_key k) {
  for (fib6_node *fn = root; fn;) {
    const rt6key *key = route_key(fn->leaf, k);
    // An exact search can stop at the first node that does not cover the prefix, since the nodes
    // below it are more specific still.
    if (plen < fn->prefix_len || !ipv6_prefix_equal(&key->addr, addr, fn->prefix_len))
      return nullptr;
    if (plen == fn->prefix_len)
      return fn;
    fn = addr_bit_set(addr, fn->prefix_len) ? fn->right : fn->left;
  }
  return nullptr;
}

}  // namespace

fib6_node *fib6_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr) {
  const lookup_args args[] = {
      {false, fib6_key::dst, daddr},
      {false, fib6_key::src, saddr},
      {true, fib6_key::dst, nullptr},
  };
  // Without a destination address root is a source tree, as when fib6_backtrack calls, and the
  // search starts with the source entry.
  fib6_node *fn = fib6_lookup_1(root, daddr ? args : args + 1);
  // Never returns null: when nothing matches, the caller gets root, whose leaf in a table is at
  // least the null route.
  if (!fn || (fn->node_flags & RTN_TL_ROOT))
    fn = root;
  return fn;
}

fib6_node *fib6_locate(fib6_node *root, const in6_addr *daddr, int dst_len, const in6_addr *saddr, int src_len) {
  fib6_node *fn = fib6_locate_1(root, daddr, dst_len, fib6_key::dst);
  if (src_len) {
    if (WARN_ON(!saddr))
      return nullptr;
    if (fn && fn->subtree)
      fn = fib6_locate_1(fn->subtree, saddr, src_len, fib6_key::src);
  }
  // An intermediate node of the same length only borrows its leaf and is no match.
  if (fn && (fn->node_flags & RTN_RTINFO))
    return fn;
  return nullptr;
}

// Gives the next less specific node with routes after fn, or null once fn is the table's root.
fib6_node *fib6_backtrack(fib6_node *fn, const in6_addr *saddr) {
  for (;;) {
    if (fn->node_flags & RTN_TL_ROOT)
      return nullptr;
    fib6_node *pn = fn->parent;
    // Before a parent's own routes its source subtree is searched. If nothing there matches,
    // fib6_lookup returns the subtree's root, and from there the next round goes to the parent
    // itself.
    if (pn->subtree && pn->subtree != fn)
      fn = fib6_lookup(pn->subtree, nullptr, saddr);
    else
      fn = pn;
    if (fn->node_flags & RTN_RTINFO)
      return fn;
  }
}

// ---- Garbage collection ---------------------------------------------------------------------------------

namespace {

struct fib6_gc_args {
  int timeout;
  // Counts the routes that still need a later run; 0 lets the timer stop.
  int more;
};

// Returns -1 to have the cleaner delete the route and 0 to keep it. Routes without an expiry that
// are not clones are kept and not counted.
int fib6_age(rt6_info *rt, void *arg) {
  auto *gc_args = static_cast<fib6_gc_args *>(arg);
  unsigned long now = jiffies;
  if ((rt->rt6i_flags & RTF_EXPIRES) && rt->dst.expires) {
    // time_after compares by signed difference, so it also holds when jiffies wraps.
    if (time_after(now, rt->dst.expires))
      return -1;
    gc_args->more++;
  } else if (rt->rt6i_flags & RTF_CACHE) {
    // A clone last used at 1000 with a timeout of 300 is marked from 1300 on. If someone else
    // still holds it, it is only marked here and can be deleted in a later run, when the tree's
    // reference is the last.
    if (time_after_eq(now, rt->dst.lastuse + static_cast<unsigned long>(gc_args->timeout)))
      rt->dst.obsolete = DST_OBSOLETE_KILL;
    if (atomic_read(&rt->dst.__refcnt) == 1 && rt->dst.obsolete == DST_OBSOLETE_KILL)
      return -1;
    if (rt->rt6i_flags & RTF_GATEWAY) {
      // A clone through a neighbour that is no longer a router goes.
      u8 neigh_flags = 0;
      neighbour *neigh = rt->dst.ops->neigh_lookup(&rt->dst, nullptr, &rt->rt6i_gateway);
      if (!IS_ERR_OR_NULL(neigh)) {
        neigh_flags = neigh->flags;
        neigh_release(neigh);
      }
      if (!(neigh_flags & NTF_ROUTER))
        return -1;
    }
    gc_args->more++;
  }
  return 0;
}

// An expiry of 0 makes fib6_run_gc use the configured interval as the timeout.
void fib6_gc_timer_cb(unsigned long arg) { fib6_run_gc(0, reinterpret_cast<net *>(arg), true); }

}  // namespace

void fib6_run_gc(unsigned long expires, net *n, bool) {
  fib6_netns *f = net_fib6(n);
  bh_guard gc_lock;
  fib6_gc_args gc_args = {expires ? static_cast<int>(expires) : f->sysctl.ip6_rt_gc_interval, 0};
  fib6_clean_all(n, fib6_age, &gc_args);
  unsigned long now = jiffies;
  f->ip6_rt_last_gc = now;
  // The timer runs only while some route can still age. round_jiffies moves it to a whole second
  // so that it fires together with other timers.
  if (gc_args.more)
    mod_timer(&f->ip6_fib_timer, round_jiffies(now + static_cast<unsigned long>(f->sysctl.ip6_rt_gc_interval)));
  else
    del_timer(&f->ip6_fib_timer);
}

void fib6_force_start_gc(net *n) {
  fib6_netns *f = net_fib6(n);
  if (!timer_pending(&f->ip6_fib_timer))
    mod_timer(&f->ip6_fib_timer, jiffies + static_cast<unsigned long>(f->sysctl.ip6_rt_gc_interval));
}

// ---- The route dump ---------------------------------------------------------------------------------------

// The callback's saved arguments.
namespace {

// Slots of cb->args, which keep their values between the calls of one dump: the position, the
// walker, the caller's done function, whether a walk is paused, and the root's serial at that
// time.
enum dump_arg { DUMP_BUCKET = 0, DUMP_TABLE = 1, DUMP_WALKER = 2, DUMP_DONE = 3, DUMP_IN_WALK = 4, DUMP_SERNUM = 5 };

int fib6_dump_node(fib6_walker *w) {
  for (rt6_info *rt = w->leaf; rt; rt = rt6_next(rt)) {
    if (rt6_dump_route(rt, w->args) < 0) {
      // The buffer is full: the walk resumes at this route.
      w->leaf = rt;
      return 1;
    }
    // A multipath route went out with all its members: go on after the last.
    if (rt->rt6i_nsiblings)
      rt = list_last_entry(&rt->rt6i_siblings, rt6_info, rt6i_siblings);
  }
  w->leaf = nullptr;
  return 0;
}

void fib6_dump_end(netlink_callback *cb) {
  auto *w = reinterpret_cast<fib6_walker *>(cb->args[DUMP_WALKER]);
  // Harmless when repeated, since the slot is cleared once the walker is freed. A paused walk is
  // still on the walker list and must come off before the memory goes.
  if (w) {
    if (cb->args[DUMP_IN_WALK]) {
      cb->args[DUMP_IN_WALK] = 0;
      fib6_walker_unlink(&init_net, w);
    }
    cb->args[DUMP_WALKER] = 0;
    kfree(w);
  }
  cb->done = reinterpret_cast<int (*)(netlink_callback *)>(cb->args[DUMP_DONE]);
  cb->args[DUMP_TABLE] = 3;
}

int fib6_dump_done(netlink_callback *cb) {
  fib6_dump_end(cb);
  // fib6_dump_end has put the caller's function back into cb->done, so this calls that one and not
  // itself.
  return cb->done ? cb->done(cb) : 0;
}

int fib6_dump_table(net *n, fib6_table *table, netlink_callback *cb) {
  auto *w = reinterpret_cast<fib6_walker *>(cb->args[DUMP_WALKER]);
  int res;
  w->root = &table->tb6_root;
  if (!cb->args[DUMP_IN_WALK]) {
    w->count = 0;
    w->skip = 0;
    fib6_table_lock(table);
    res = fib6_walk(n, w);
    fib6_table_unlock(table);
    // A pause: the walker stays linked, and the root's serial shows the next call whether the tree
    // changed in between.
    if (res > 0) {
      cb->args[DUMP_IN_WALK] = 1;
      cb->args[DUMP_SERNUM] = w->root->sernum;
    }
  } else {
    if (cb->args[DUMP_SERNUM] != w->root->sernum) {
      // The tree changed: start over, passing what was already sent.
      cb->args[DUMP_SERNUM] = w->root->sernum;
      w->state = FWS_S;
      w->node = w->root;
      // count is the number of route nodes finished so far. With 5 done, the restarted walk passes
      // 5 route nodes and sends from the sixth on.
      w->skip = w->count;
    } else {
      w->skip = 0;
    }
    fib6_table_lock(table);
    res = fib6_walk_continue(w);
    fib6_table_unlock(table);
    if (res <= 0) {
      fib6_walker_unlink(n, w);
      cb->args[DUMP_IN_WALK] = 0;
    }
  }
  return res;
}

}  // namespace

int inet6_dump_fib(skbuff *skb, netlink_callback *cb) {
  net *n = &init_net;
  unsigned int s_h = static_cast<unsigned int>(cb->args[DUMP_BUCKET]);
  unsigned int s_e = static_cast<unsigned int>(cb->args[DUMP_TABLE]);
  auto *w = reinterpret_cast<fib6_walker *>(cb->args[DUMP_WALKER]);
  if (!w) {
    // A new dump: the walker is freed by our done function, which then
    // calls the caller's own.
    cb->args[DUMP_DONE] = reinterpret_cast<long>(cb->done);
    cb->done = fib6_dump_done;
    w = static_cast<fib6_walker *>(kzalloc(sizeof(fib6_walker), GFP_ATOMIC));
    if (!w)
      return -ENOMEM;
    w->func = fib6_dump_node;
    cb->args[DUMP_WALKER] = reinterpret_cast<long>(w);
  }
  rt6_rtnl_dump_arg arg = {skb, cb, n};
  w->args = &arg;

  int res = 0;
  unsigned int h, e = 0;
  {
    rcu_read_guard rcu;
    // The saved table index applies only to the bucket where the dump stopped; later buckets start
    // at 0.
    for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
      e = 0;
      fib6_table *tb;
      hlist_for_each_entry(tb, &net_fib6(n)->fib_table_hash[h], tb6_hlist) {
        if (e >= s_e) {
          res = fib6_dump_table(n, tb, cb);
          // A full buffer or an error leaves with h and e at the current table, so the next call
          // comes back to it.
          if (res != 0)
            goto out;
        }
        e++;
      }
    }
  }
out:
  cb->args[DUMP_TABLE] = e;
  cb->args[DUMP_BUCKET] = h;
  // A positive length tells netlink to call again. An empty buffer means that no route was left to
  // send, and the walker is then freed.
  res = res < 0 ? res : static_cast<int>(skb->len);
  if (res <= 0)
    fib6_dump_end(cb);
  return res;
}

// ---- /proc/net/ipv6_route ---------------------------------------------------------------------------------

namespace {

// The reader's position: a walker over the current table, the routes still
// to pass over to reach the read position, and the table root's serial
// when the walk began.
struct ipv6_route_iter {
  fib6_walker w;
  loff_t skip;
  fib6_table *tbl;
  int sernum;
};

// The walker's callback: passes over skip routes, then stops on the next.
int ipv6_route_yield(fib6_walker *w) {
  auto *iter = static_cast<ipv6_route_iter *>(w->args);
  if (!iter->skip)
    return 1;
  // With skip 2 at a node with three routes, the leaf moves to the second and then the third,
  // where skip is 0 and the walk stops. If the node runs out first, the rest of skip carries over
  // to the next one.
  do {
    iter->w.leaf = rt6_next(iter->w.leaf);
    iter->skip--;
    if (!iter->skip && iter->w.leaf)
      return 1;
  } while (iter->w.leaf);
  return 0;
}

void ipv6_route_seq_setup_walk(ipv6_route_iter *iter, net *n) {
  // Linked here instead of through fib6_walk, because the steps are taken by ipv6_route_seq_next,
  // which also checks the serial. Clearing the walker resets count and skip for the new table.
  memset(&iter->w, 0, sizeof(iter->w));
  iter->w.func = ipv6_route_yield;
  iter->w.root = &iter->tbl->tb6_root;
  iter->w.state = FWS_S;
  iter->w.node = iter->w.root;
  iter->w.args = iter;
  iter->sernum = iter->w.root->sernum;
  INIT_LIST_HEAD(&iter->w.lh);
  fib6_walker_link(n, &iter->w);
}

// The table after tbl in hash order (the first with none).
fib6_table *ipv6_route_seq_next_table(fib6_table *tbl, net *n) {
  unsigned int h = 0;
  hlist_node *node = nullptr;
  if (tbl) {
    // First the rest of tbl's own bucket, then the buckets after it; null when none is left.
    h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
    node = tbl->tb6_hlist.next;
  }
  while (!node && h < FIB6_TABLE_HASHSZ)
    node = net_fib6(n)->fib_table_hash[h++].first;
  return node ? hlist_entry(node, fib6_table, tb6_hlist) : nullptr;
}

// A changed tree restarts the walk, passing over what was already shown.
void ipv6_route_check_sernum(ipv6_route_iter *iter) {
  if (iter->sernum != iter->w.root->sernum) {
    iter->sernum = iter->w.root->sernum;
    iter->w.state = FWS_S;
    iter->w.node = iter->w.root;
    WARN_ON(iter->w.skip);
    iter->w.skip = iter->w.count;
  }
}

void *ipv6_route_seq_next(seq_file *seq, void *v, loff_t *pos) {
  net *n = &init_net;
  auto *iter = static_cast<ipv6_route_iter *>(seq->private_data);
  if (v) {
    // Further routes of the same node are reached by their links, without the walker. Only after
    // the last one does the walk go on.
    rt6_info *next = rt6_next(static_cast<rt6_info *>(v));
    if (next) {
      ++*pos;
      return next;
    }
  }
  for (;;) {
    ipv6_route_check_sernum(iter);
    fib6_table_lock(iter->tbl);
    int r = fib6_walk_continue(&iter->w);
    fib6_table_unlock(iter->tbl);
    if (r > 0) {
      // The position counts routes moved past. On the call from start v is null and *pos already
      // names the route returned, so it must not move.
      if (v)
        ++*pos;
      return iter->w.leaf;
    }
    fib6_walker_unlink(n, &iter->w);
    if (r < 0)
      return nullptr;
    iter->tbl = ipv6_route_seq_next_table(iter->tbl, n);
    if (!iter->tbl)
      return nullptr;
    // The next table gets a fresh walk, while iter->skip keeps what is still to be passed over.
    ipv6_route_seq_setup_walk(iter, n);
  }
}

void *ipv6_route_seq_start(seq_file *seq, loff_t *pos) {
  net *n = &init_net;
  auto *iter = static_cast<ipv6_route_iter *>(seq->private_data);
  local_bh_disable();  // until stop
  iter->tbl = ipv6_route_seq_next_table(nullptr, n);
  // Each read starts again at the first table and passes over *pos routes, since no position is
  // kept between reads.
  iter->skip = *pos;
  if (!iter->tbl)
    return nullptr;
  ipv6_route_seq_setup_walk(iter, n);
  return ipv6_route_seq_next(seq, nullptr, pos);
}

bool ipv6_route_iter_active(const ipv6_route_iter *iter) {
  const fib6_walker *w = &iter->w;
  // A finished walk stands at its root in FWS_U and was already unlinked by ipv6_route_seq_next.
  // Testing for that keeps stop from taking the walker off the list twice.
  return w->node && !(w->state == FWS_U && w->node == w->root);
}

void ipv6_route_seq_stop(seq_file *seq, void *) {
  auto *iter = static_cast<ipv6_route_iter *>(seq->private_data);
  if (ipv6_route_iter_active(iter))
    fib6_walker_unlink(&init_net, &iter->w);
  // Pairs with the disable in start, which also ran when start found no table, so it is not
  // conditional.
  local_bh_enable();
}

void seq_hex_addr(seq_file *seq, const in6_addr *a) {
  // Two digits for each of 16 bytes and a final zero: 33. The colons of the usual notation are
  // left out, so fe80::1 prints as fe80, 27 zeros and 1.
  char buf[33];
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    buf[2 * i] = hex[a->s6_addr[i] >> 4];
    buf[2 * i + 1] = hex[a->s6_addr[i] & 15];
  }
  buf[32] = 0;
  seq_puts(seq, buf);
}

int ipv6_route_seq_show(seq_file *seq, void *v) {
  auto *rt = static_cast<rt6_info *>(v);
  auto *iter = static_cast<ipv6_route_iter *>(seq->private_data);
  seq_hex_addr(seq, &rt->rt6i_dst.addr);
  seq_printf(seq, " %02x ", static_cast<unsigned int>(rt->rt6i_dst.plen));
  seq_hex_addr(seq, &rt->rt6i_src.addr);
  seq_printf(seq, " %02x ", static_cast<unsigned int>(rt->rt6i_src.plen));
  if (rt->rt6i_flags & RTF_GATEWAY)
    seq_hex_addr(seq, &rt->rt6i_gateway);
  else
    seq_puts(seq, "00000000000000000000000000000000");
  seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->rt6i_metric, static_cast<unsigned int>(atomic_read(&rt->dst.__refcnt)),
             static_cast<unsigned int>(rt->dst.__use), rt->rt6i_flags, rt->dst.dev ? rt->dst.dev->name : "");
  // A resumed walk leaves this node; its further routes come by their links.
  iter->w.leaf = nullptr;
  return 0;
}

const seq_operations ipv6_route_seq_ops = {
    .start = ipv6_route_seq_start,
    .stop = ipv6_route_seq_stop,
    .next = ipv6_route_seq_next,
    .show = ipv6_route_seq_show,
};

int ipv6_route_open(inode *inode, file *file) {
  return seq_open_net(inode, file, &ipv6_route_seq_ops, sizeof(ipv6_route_iter));
}

}  // namespace

const file_operations ipv6_route_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipv6_route_open,
    .release = seq_release_net,
};

// ---- Namespace and system start -------------------------------------------------------------------------

int fib6_net_init(net *n) {
  fib6_netns *f = net_fib6(n);
  fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notifier_ops_template, n);
  if (IS_ERR(ops))
    return PTR_ERR(ops);
  f->notifier_ops = ops;
  INIT_LIST_HEAD(&f->fib6_walkers);
  // Only set up here; adding a route that can age, or forcing a collection, starts it.
  setup_timer(&f->ip6_fib_timer, fib6_gc_timer_cb, reinterpret_cast<unsigned long>(n));

  f->rt6_stats = static_cast<rt6_statistics *>(kzalloc(sizeof(rt6_statistics), GFP_KERNEL));
  if (!f->rt6_stats)
    goto out_notifier;
  f->fib_table_hash = static_cast<hlist_head *>(kcalloc(FIB6_TABLE_HASHSZ, sizeof(hlist_head), GFP_KERNEL));
  if (!f->fib_table_hash)
    goto out_rt6_stats;
  f->fib6_main_tbl = fib6_alloc_table(n, RT6_TABLE_MAIN);
  if (!f->fib6_main_tbl)
    goto out_fib_table_hash;
  f->fib6_local_tbl = fib6_alloc_table(n, RT6_TABLE_LOCAL);
  if (!f->fib6_local_tbl)
    goto out_fib6_main_tbl;
  // Linked only after both allocations succeeded, so the error path can free them without
  // unlinking.
  fib6_link_table(n, f->fib6_main_tbl);
  fib6_link_table(n, f->fib6_local_tbl);
  f->fib6_started = true;
  return 0;

out_fib6_main_tbl:
  kfree(f->fib6_main_tbl);
out_fib_table_hash:
  kfree(f->fib_table_hash);
out_rt6_stats:
  kfree(f->rt6_stats);
out_notifier:
  fib_notifier_ops_unregister(f->notifier_ops);
  f->notifier_ops = nullptr;
  return -ENOMEM;
}

void fib6_net_exit(net *n) {
  fib6_netns *f = net_fib6(n);
  // Routes go while the tables, the statistics and the notifier are still there, because deletion
  // uses all of them.
  rt6_ifdown(n, nullptr);
  // Waits for a running callback; it walks the tables that are freed next.
  del_timer_sync(&f->ip6_fib_timer);
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    hlist_node *tmp;
    fib6_table *tb;
    // The safe form keeps the next node aside, since each table is freed inside the loop.
    hlist_for_each_entry_safe(tb, tmp, &f->fib_table_hash[h], tb6_hlist) {
      hlist_del(&tb->tb6_hlist);
      inetpeer_invalidate_tree(&tb->tb6_peers);
      kfree(tb);
    }
  }
  kfree(f->fib_table_hash);
  kfree(f->rt6_stats);
  fib_notifier_ops_unregister(f->notifier_ops);
  f->fib_table_hash = nullptr;
  f->rt6_stats = nullptr;
  f->fib6_main_tbl = f->fib6_local_tbl = nullptr;
  f->notifier_ops = nullptr;
  f->fib6_started = false;
}

namespace {
pernet_operations fib6_net_ops = {{}, fib6_net_init, fib6_net_exit, nullptr, nullptr, 0};
}  // namespace

int fib6_init() {
  // The node cache comes before the namespace setup, as routes cannot be added without it. The
  // error path undoes the steps in reverse order.
  fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!fib6_node_kmem)
    return -ENOMEM;
  int ret = register_pernet_subsys(&fib6_net_ops);
  if (ret)
    goto out_kmem_cache_create;
  ret = __rtnl_register(AF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, 0);
  if (ret)
    goto out_unregister_subsys;
  // Set last, so the flush hook is offered only after each earlier step has succeeded.
  __fib6_flush_trees = fib6_flush_trees;
  return 0;

out_unregister_subsys:
  unregister_pernet_subsys(&fib6_net_ops);
out_kmem_cache_create:
  kmem_cache_destroy(fib6_node_kmem);
  fib6_node_kmem = nullptr;
  return ret;
}

void fib6_gc_cleanup() {
  // The namespaces go first, since their routes still occupy nodes from the cache destroyed below.
  unregister_pernet_subsys(&fib6_net_ops);
  kmem_cache_destroy(fib6_node_kmem);
  fib6_node_kmem = nullptr;
}

}  // namespace zavik
