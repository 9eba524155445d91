// Per-namespace operations on the single namespace init_net: their
// registration (run at once after start-up, queued before), the
// generic-pointer array of their private blocks, and peer identifiers.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/mutex.h>
#include <zavik/nsproxy.h>
#include <zavik/pid.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Gives kernel subsystems a private data block and init and exit hooks on the one network
// namespace. Until net_ns_init has run, registrations only queue on pernet_list; net_ns_init then
// replays that list in order, and later registrations run ops_init on the spot. The net_mutex
// guards the list, the ids and the slot array. The second half maps peer namespaces to small
// numbers in netns_ids, with bottom halves masked around access.
DEFINE_MUTEX(net_mutex);
LIST_HEAD(pernet_list);
// Subsystems are inserted just before this node and devices at the tail, so queued subsystems
// initialise first: with S1 and D1 queued, S2 lands between them.
list_head *first_device = &pernet_list;
DEFINE_IDA(net_generic_ids);
unsigned int max_gen_ptrs = 13;  // the initial array length
bool init_net_initialized;

net_generic *net_alloc_generic() {
  size_t bytes = sizeof(void *) * max_gen_ptrs;
  auto *ng = static_cast<net_generic *>(kzalloc(bytes, GFP_KERNEL));
  if (ng)
    ng->s.len = max_gen_ptrs;
  return ng;
}

// Stores in place when the array reaches id, else copies the slots to a longer one. For id 13 and
// length 13 the caller has already raised max_gen_ptrs to 14, so the new array has slot 13. The
// old one is freed after an RCU grace period because readers may still hold it.
int net_assign_generic(net *n, unsigned int id, void *data) {
  BUG_ON(id < MIN_PERNET_OPS_ID);
  BUG_ON(!mutex_is_locked(&net_mutex));
  net_generic *old = n->gen;
  if (old->s.len > id) {
    old->slot(id) = data;
    return 0;
  }
  net_generic *ng = net_alloc_generic();
  if (!ng)
    return -ENOMEM;
  for (unsigned int i = MIN_PERNET_OPS_ID; i < old->s.len; i++)
    ng->slot(i) = old->slot(i);
  ng->slot(id) = data;
  n->gen = ng;
  kfree_rcu(old, s.rcu);
  return 0;
}

int ops_init(const pernet_operations *ops, net *n) {
  void *data = nullptr;
  int err;
  if (ops->id && ops->size) {
    data = kzalloc(ops->size, GFP_KERNEL);
    if (!data)
      return -ENOMEM;
    err = net_assign_generic(n, *ops->id, data);
    if (err)
      goto cleanup;
  }
  err = 0;
  if (ops->init)
    err = ops->init(n);
  if (!err)
    return 0;
  // A failed net_assign_generic jumps past this, since the array may be too short to hold the id.
  if (data)
    n->gen->slot(*ops->id) = nullptr;
cleanup:
  kfree(data);
  return err;
}

// The hooks run before the block is freed because they may still use it.
void ops_exit(const pernet_operations *ops, net *n) {
  if (ops->exit)
    ops->exit(n);
  if (ops->exit_batch) {
    LIST_HEAD(batch);
    list_add(&n->exit_list, &batch);
    ops->exit_batch(&batch);
    list_del_init(&n->exit_list);
  }
  if (ops->id && ops->size) {
    kfree(n->gen->slot(*ops->id));
    n->gen->slot(*ops->id) = nullptr;
  }
}

int register_pernet_operations(list_head *list, pernet_operations *ops) {
  if (ops->id) {
    int id = ida_simple_get(&net_generic_ids, MIN_PERNET_OPS_ID, 0, GFP_KERNEL);
    if (id < 0)
      return id;
    *ops->id = static_cast<unsigned int>(id);
    if (max_gen_ptrs < *ops->id + 1)
      max_gen_ptrs = *ops->id + 1;
  }
  int err = 0;
  if (!init_net_initialized)
    list_add_tail(&ops->list, list);
  else
    err = ops_init(ops, &init_net);
  if (err) {
    rcu_barrier();
    if (ops->id)
      ida_simple_remove(&net_generic_ids, *ops->id);
  }
  return err;
}

void unregister_pernet_operations(pernet_operations *ops) {
  if (!init_net_initialized)
    list_del(&ops->list);
  else
    ops_exit(ops, &init_net);
  rcu_barrier();
  if (ops->id)
    ida_simple_remove(&net_generic_ids, *ops->id);
}

}  // namespace

int register_pernet_subsys(pernet_operations *ops) {
  mutex_guard guard(&net_mutex);
  int err = register_pernet_operations(first_device, ops);
  return err;
}

void unregister_pernet_subsys(pernet_operations *ops) {
  mutex_guard guard(&net_mutex);
  unregister_pernet_operations(ops);
}

int register_pernet_device(pernet_operations *ops) {
  mutex_guard guard(&net_mutex);
  int err = register_pernet_operations(&pernet_list, ops);
  // Later registrations never link ops->list, so the marker may move to it only while queueing.
  if (!err && first_device == &pernet_list && !init_net_initialized)
    first_device = &ops->list;
  return err;
}

void unregister_pernet_device(pernet_operations *ops) {
  mutex_guard guard(&net_mutex);
  if (&ops->list == first_device)
    first_device = first_device->next;
  unregister_pernet_operations(ops);
}

int net_ns_init() {
  mutex_lock(&net_mutex);
  int err = 0;
  // max_gen_ptrs already counts the queued ids, so the replay below needs no larger array.
  if (!init_net.gen) {
    init_net.hash_mix = get_random_u32();
    init_net.gen = net_alloc_generic();
    if (!init_net.gen)
      err = -ENOMEM;
  }
  pernet_operations *ops;
  if (!err)
    list_for_each_entry(ops, &pernet_list, list) {
      err = ops_init(ops, &init_net);
      if (err)
        break;
    }
  init_net_initialized = !err;
  mutex_unlock(&net_mutex);
  // Every task shares the one namespace from the first one on.
  init_nsproxy.net_ns = &init_net;
  return err;
}

// ---- Peer identifiers ------------------------------------------------------------------

namespace {

// idr_for_each stops at the first non-zero result, so a match returns id + 1: id 0 comes back as 1
// and __peernet2id turns it into 0, while no match gives -1.
int net_eq_idr(int id, void *p, void *data) { return p == data ? id + 1 : 0; }

int __peernet2id(net *n, net *peer) {
  int id = idr_for_each(&n->netns_ids, net_eq_idr, peer);
  return id > 0 ? id - 1 : -1;
}

}  // namespace

int peernet2id(net *n, net *peer) {
  bh_guard bh;
  int id = __peernet2id(n, peer);
  return id;
}

int peernet2id_alloc(net *n, net *peer) {
  if (refcount_read(&n->count) == 0)
    return -1;
  local_bh_disable();
  int id = __peernet2id(n, peer);
  bool alloc = false;
  if (id < 0) {
    // Bottom halves are masked, so the allocation must not sleep; 0, 0 asks for the lowest free id
    // with no upper bound.
    id = idr_alloc(&n->netns_ids, peer, 0, 0, GFP_ATOMIC);
    if (id < 0)
      id = -1;
    alloc = id >= 0;
  }
  local_bh_enable();
  if (alloc)
    rtnl_net_notifyid(n, RTM_NEWNSID, id);
  return id;
}

bool peernet_has_id(net *n, net *peer) { return peernet2id(n, peer) >= 0; }

net *get_net_ns_by_id(net *n, int id) {
  if (id < 0)
    return nullptr;
  bh_guard bh;
  net *peer = static_cast<net *>(idr_find(&n->netns_ids, id));
  if (peer)
    get_net(peer);
  return peer;
}

// The reference is taken inside the RCU section, before the task can go away; the caller must drop
// it.
net *get_net_ns_by_pid(int pid) {
  net *n = static_cast<net *>(ERR_PTR(-ESRCH));
  rcu_read_guard rcu;
  task_struct *t = find_task_by_vpid(pid);
  if (t && t->nsproxy && t->nsproxy->net_ns)
    n = get_net(t->nsproxy->net_ns);
  return n;
}

net *get_net_ns_by_fd(int) { return static_cast<net *>(ERR_PTR(-EINVAL)); }

}  // namespace zavik
