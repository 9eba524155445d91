// The clock framework core: registration and unregistration, the tree with
// its orphans, prepare and enable counting under their two locks, consumer
// handles and queries, rate changes with rounding, ranges and notifiers,
// parent changes, and the sweep that switches unused clocks off at the end
// of start-up.
//
// Tree links change only with both locks held; the prepare lock guards
// everything else (counts of prepare, rates, parent caches, notifiers) and
// is held across every provider operation that may sleep.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "clk.h"

namespace zavik {

// Keeps a tree of clk_core nodes and runs the providers' operations over it. Consumers hold clk
// handles that point to a core, and their calls take the lock they need before passing on to the
// clk_core functions. A rate change first plans pending values for a subtree, then asks the
// notifiers, then programs the hardware from the topmost changed clock down. A clock must be
// prepared before it is enabled, and where both locks are held the prepare lock is taken first.
hlist_head clk_root_list;
// A clock that names parents but whose selected parent is not found waits here, with its subtree
// below it. __clk_core_init moves it under the parent once the lookup succeeds.
hlist_head clk_orphan_list;
// The null entry ends the walks. List members are linked through child_node, the same hook that
// links a child to its parent, so a clock is either on one of these lists or under a parent.
hlist_head *const all_lists[] = {&clk_root_list, &clk_orphan_list, nullptr};
hlist_head *const orphan_list[] = {&clk_orphan_list, nullptr};

namespace {

constexpr u32 CLK_RATE_MAX = 0xffffffffu;

DEFINE_MUTEX(prepare_lock);
// The task holding prepare_lock, which clk_prepare_lock lets in again. It is written only while
// the mutex is held.
task_struct *prepare_owner;
// Nesting depth of the owner: after two locks the mutex is released by the second unlock.
int prepare_refcnt;

task_struct *enable_owner;
int enable_refcnt;

// One clk_notifier for each handle that has listeners, guarded by the prepare lock.
LIST_HEAD(clk_notifier_list);

// Set by clk_ignore_unused_setup; clk_disable_unused then leaves the clocks as they are.
bool clk_ignore_unused;

// ---- Locks --------------------------------------------------------------------

// Masks interrupts; not re-entrant. Returns the state to restore.
unsigned long clk_enable_lock() {
  unsigned long flags = arch_local_irq_save();
  WARN_ON_ONCE(enable_owner != nullptr);
  WARN_ON_ONCE(enable_refcnt != 0);
  enable_owner = current;
  enable_refcnt = 1;
  return flags;
}

void clk_enable_unlock(unsigned long flags) {
  WARN_ON_ONCE(enable_owner != current);
  WARN_ON_ONCE(enable_refcnt == 0);
  if (--enable_refcnt)
    return;
  // The owner is cleared before interrupts come back, or a handler that enables a clock at once
  // would find the lock marked as held.
  enable_owner = nullptr;
  arch_local_irq_restore(flags);
}

// Holds the enable lock for a scope, so early returns release it too. Copies are deleted because a
// second destructor would release the lock twice. Nothing inside such a scope may sleep or take
// the enable lock again.
class clk_enable_guard {
 public:
  clk_enable_guard() : flags_(clk_enable_lock()) {}
  ~clk_enable_guard() { clk_enable_unlock(flags_); }
  clk_enable_guard(const clk_enable_guard &) = delete;
  clk_enable_guard &operator=(const clk_enable_guard &) = delete;

 private:
  unsigned long flags_;
};

// ---- The no-driver table of unregistered clocks ---------------------------------

int clk_nodrv_prepare_enable(clk_hw *) { return -ENXIO; }
void clk_nodrv_disable_unprepare(clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(clk_hw *, u32, u32) { return -ENXIO; }
int clk_nodrv_set_parent(clk_hw *, u8) { return -ENXIO; }

// clk_unregister installs this table while lookup handles may still exist. The functions ignore
// their clk_hw, because clk_unregister_basic frees it even if such a handle keeps the core alive.
const clk_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .set_parent = clk_nodrv_set_parent,
    .set_rate = clk_nodrv_set_rate,
};

// ---- Tree walks and parents -----------------------------------------------------------

clk_core *clk_core_lookup_subtree(const char *name, clk_core *core) {
  if (!strcmp(core->name, name))
    return core;
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) {
    clk_core *found = clk_core_lookup_subtree(name, child);
    if (found)
      return found;
  }
  return nullptr;
}

clk_core *clk_core_get_parent_by_index(clk_core *core, unsigned int index) {
  if (!core || index >= core->num_parents)
    return nullptr;
  // A lookup walks the tree by name, so a hit is cached. A miss stays null and is tried again on
  // the next call, which lets a parent register after its children.
  if (!core->parents[index])
    core->parents[index] = clk_core_lookup(core->parent_names[index]);
  return core->parents[index];
}

// A clock with a single parent uses index 0 without asking the hardware. An index that is out of
// range gives null, and registration then treats the clock as an orphan.
clk_core *__clk_init_parent(clk_core *core) {
  u8 index = 0;
  if (core->num_parents > 1 && core->ops->get_parent)
    index = core->ops->get_parent(core->hw);
  return clk_core_get_parent_by_index(core, index);
}

// The index under which parent is a possible parent of core, or -EINVAL.
int clk_fetch_parent_index(clk_core *core, clk_core *parent) {
  for (unsigned int i = 0; i < core->num_parents; i++)
    if (clk_core_get_parent_by_index(core, i) == parent)
      return static_cast<int>(i);
  return -EINVAL;
}

// Clears every slot that points to target, not just that of the current parent. A slot left behind
// would make clk_core_get_parent_by_index return a freed core.
void clk_core_evict_parent_cache_subtree(clk_core *root, clk_core *target) {
  for (unsigned int i = 0; i < root->num_parents; i++)
    if (root->parents[i] == target)
      root->parents[i] = nullptr;
  clk_core *child;
  hlist_for_each_entry(child, &root->children, child_node)
      clk_core_evict_parent_cache_subtree(child, target);
}

void clk_core_evict_parent_cache(clk_core *core) {
  for (hlist_head *const *list = all_lists; *list; list++) {
    clk_core *root;
    hlist_for_each_entry(root, *list, child_node)
        clk_core_evict_parent_cache_subtree(root, core);
  }
}

// 0 while the clock has parents but none is resolved yet.
u32 clk_core_get_rate_nolock(const clk_core *core) {
  if (!core)
    return 0;
  if (!core->num_parents || core->parent)
    return core->rate;
  return 0;
}

// A clock without recalc_rate passes its parent's rate through unchanged.
u32 clk_recalc(clk_core *core, u32 parent_rate) {
  return core->ops->recalc_rate ? core->ops->recalc_rate(core->hw, parent_rate) : parent_rate;
}

bool clk_core_is_prepared(clk_core *core) {
  if (!core->ops->is_prepared)
    return core->prepare_count;
  return core->ops->is_prepared(core->hw);
}

// The hardware's answer is preferred to the count, and the two can differ: clk_disable_unused
// looks for just those clocks that run with a count of 0.
bool clk_core_is_enabled(clk_core *core) {
  if (!core->ops->is_enabled)
    return core->enable_count;
  return core->ops->is_enabled(core->hw);
}

// The names are copies owned by the core, while the entries of parents point to other cores, so
// only that array itself is freed.
void clk_core_free(clk_core *core) {
  // Only the registration handle can still be linked: every lookup handle
  // held a reference and unlinked itself before dropping it.
  clk *c;
  hlist_node *tmp;
  hlist_for_each_entry_safe(c, tmp, &core->clks, clks_node) {
    hlist_del(&c->clks_node);
    kfree_const(c->con_id);
    kfree(c);
  }
  kfree(core->parents);
  for (unsigned int i = 0; i < core->num_parents; i++)
    kfree_const(core->parent_names[i]);
  kfree(core->parent_names);
  kfree_const(core->name);
  kfree(core);
}

// The count starts at 1 for the registration, and each __clk_get adds one. The prepare lock guards
// it. The caller must not touch core afterwards unless it holds another reference.
void clk_core_put_ref(clk_core *core) {
  if (--core->ref == 0)
    clk_core_free(core);
}

// ---- Prepare and enable --------------------------------------------------------------

void clk_core_unprepare(clk_core *core);
void clk_core_disable(clk_core *core);

// Only the first prepare reaches the parent and the hardware, in that order; later ones just raise
// the count. A prepared clock therefore holds one prepare on its parent, however often it is
// prepared itself. If the operation fails, the parent's prepare is given back and the counts are
// as before.
int clk_core_prepare(clk_core *core) {
  if (!core)
    return 0;
  if (core->prepare_count == 0) {
    int ret = clk_core_prepare(core->parent);
    if (ret)
      return ret;
    if (core->ops->prepare) {
      ret = core->ops->prepare(core->hw);
      if (ret) {
        clk_core_unprepare(core->parent);
        return ret;
      }
    }
  }
  core->prepare_count++;
  return 0;
}

void clk_core_unprepare(clk_core *core) {
  if (!core)
    return;
  if (WARN(core->prepare_count == 0, "%s already unprepared\n", core->name))
    return;
  // Registration holds one count on a CLK_CRITICAL clock, and this check keeps that last one from
  // being dropped.
  if (WARN(core->prepare_count == 1 && (core->flags & CLK_CRITICAL), "Unpreparing critical %s\n", core->name))
    return;
  if (--core->prepare_count > 0)
    return;
  WARN(core->enable_count > 0, "Unpreparing enabled %s\n", core->name);
  if (core->ops->unprepare)
    core->ops->unprepare(core->hw);
  // The clock itself goes first and the parent after it, the reverse of clk_core_prepare.
  clk_core_unprepare(core->parent);
}

// Enable lock held.
int clk_core_enable(clk_core *core) {
  if (!core)
    return 0;
  // The missing prepare cannot be made up here, since preparing may sleep and interrupts are
  // masked.
  if (WARN(core->prepare_count == 0, "Enabling unprepared %s\n", core->name))
    return -ESHUTDOWN;
  // As with prepare, a clock holds one enable on its parent. Enabling a leaf twice gives the leaf
  // a count of 2 but adds only 1 to its parent.
  if (core->enable_count == 0) {
    int ret = clk_core_enable(core->parent);
    if (ret)
      return ret;
    if (core->ops->enable) {
      ret = core->ops->enable(core->hw);
      if (ret) {
        clk_core_disable(core->parent);
        return ret;
      }
    }
  }
  core->enable_count++;
  return 0;
}

void clk_core_disable(clk_core *core) {
  if (!core)
    return;
  if (WARN(core->enable_count == 0, "%s already disabled\n", core->name))
    return;
  if (WARN(core->enable_count == 1 && (core->flags & CLK_CRITICAL), "Disabling critical %s\n", core->name))
    return;
  // Only the last disable reaches the hardware and then the parent, so a parent keeps running
  // while a child still needs it.
  if (--core->enable_count > 0)
    return;
  if (core->ops->disable)
    core->ops->disable(core->hw);
  clk_core_disable(core->parent);
}

int clk_core_enable_lock(clk_core *core) {
  clk_enable_guard guard;
  return clk_core_enable(core);
}

void clk_core_disable_lock(clk_core *core) {
  clk_enable_guard guard;
  clk_core_disable(core);
}

// The guards are scoped so that the enable lock is taken after this function's hold on the prepare
// lock has ended. If enabling fails the prepare is undone, so the caller owes nothing after an
// error.
int clk_core_prepare_enable(clk_core *core) {
  int ret;
  {
    clk_prepare_guard guard;
    ret = clk_core_prepare(core);
  }
  if (ret)
    return ret;
  ret = clk_core_enable_lock(core);
  if (ret) {
    clk_prepare_guard guard;
    clk_core_unprepare(core);
  }
  return ret;
}

// Disabling comes first, because clk_core_unprepare warns about a clock whose enable count is
// still above 0.
void clk_core_disable_unprepare(clk_core *core) {
  clk_core_disable_lock(core);
  clk_prepare_guard guard;
  clk_core_unprepare(core);
}

// ---- Rates and accuracies of a subtree ---------------------------------------------------

int __clk_notify(clk_core *core, unsigned long msg, u32 old_rate, u32 new_rate) {
  clk_rate_change_data cnd = {.clk = nullptr, .old_rate = old_rate, .new_rate = new_rate};
  int ret = NOTIFY_DONE;
  clk_notifier *cn;
  // Several handles of one core can each have a chain, so the match is on the core and the walk
  // goes on after a hit. Listeners see the handle they registered with. A stop ends the walk at
  // once; otherwise the result of the last chain called is returned.
  list_for_each_entry(cn, &clk_notifier_list, node) {
    if (cn->clk->core != core)
      continue;
    cnd.clk = cn->clk;
    ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
    if (ret & NOTIFY_STOP_MASK)
      return ret;
  }
  return ret;
}

// Recomputes the subtree's rates; msg (0 for none) goes to clocks with blocks.
void __clk_recalc_rates(clk_core *core, unsigned long msg) {
  u32 old_rate = core->rate;
  // The parent's stored rate must already be current. The walk goes from the top down for that
  // reason, each child reading the rate just written to its parent.
  u32 parent_rate = core->parent ? core->parent->rate : 0;
  core->rate = clk_recalc(core, parent_rate);
  if (core->notifier_count && msg)
    __clk_notify(core, msg, old_rate, core->rate);
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) __clk_recalc_rates(child, msg);
}

// Accuracy is inherited where there is no recalc_accuracy, and a clock without a parent starts
// from 0. The walk runs top down like the one for rates, but tells no listener.
void __clk_recalc_accuracies(clk_core *core) {
  u32 parent_accuracy = core->parent ? core->parent->accuracy : 0;
  if (core->ops->recalc_accuracy)
    core->accuracy = core->ops->recalc_accuracy(core->hw, parent_accuracy);
  else
    core->accuracy = parent_accuracy;
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) __clk_recalc_accuracies(child);
}

// ---- Reparenting --------------------------------------------------------------------------

void clk_core_update_orphan_status(clk_core *core, bool is_orphan) {
  // The status holds for a whole subtree: what hangs below an orphan has no path to a root either.
  core->orphan = is_orphan;
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) clk_core_update_orphan_status(child, is_orphan);
}

// Tree only; both locks held.
void clk_reparent(clk_core *core, clk_core *new_parent) {
  bool was_orphan = core->orphan;
  hlist_del(&core->child_node);
  if (new_parent) {
    // The planned move is now done. A pending_child left in place would make a later rate walk
    // reach this clock twice, once as a child and once as pending.
    if (new_parent->pending_child == core)
      new_parent->pending_child = nullptr;
    hlist_add_head(&core->child_node, &new_parent->children);
    if (was_orphan != new_parent->orphan)
      clk_core_update_orphan_status(core, new_parent->orphan);
  } else {
    hlist_add_head(&core->child_node, &clk_orphan_list);
    if (!was_orphan)
      clk_core_update_orphan_status(core, true);
  }
  core->parent = new_parent;
}

// The enable of the clock taken here spans the switch, so a prepared clock's
// counts move from the old parent to the new one.
clk_core *__clk_set_parent_before(clk_core *core, clk_core *parent) {
  clk_core *old_parent = core->parent;
  // CLK_PARENTS_ON_FOR_OPS keeps both parents running across the switch even if the clock is not
  // prepared. __clk_set_parent_after gives these counts back.
  if (core->flags & CLK_PARENTS_ON_FOR_OPS) {
    (void)clk_core_prepare_enable(old_parent);
    (void)clk_core_prepare_enable(parent);
  }
  // Take a clock that is prepared but not enabled. The new parent gets a prepare and an enable,
  // and enabling the clock also enables the old parent. After the move, disabling the clock drops
  // the enable on the new parent, and the old parent then loses one enable and one prepare. The
  // new parent is left with one prepare and no enable, which is what the old one held for this
  // clock.
  if (core->prepare_count) {
    (void)clk_core_prepare_enable(parent);
    (void)clk_core_enable_lock(core);
  }
  // The guard starts only here because the calls above take the enable lock themselves and it does
  // not nest.
  clk_enable_guard guard;
  clk_reparent(core, parent);
  return old_parent;
}

// Undoes the temporary counts of __clk_set_parent_before once the hardware has switched. Both
// functions test prepare_count and the flags, so neither may change between the two calls.
void __clk_set_parent_after(clk_core *core, clk_core *parent, clk_core *old_parent) {
  if (core->prepare_count) {
    clk_core_disable_lock(core);
    clk_core_disable_unprepare(old_parent);
  }
  if (core->flags & CLK_PARENTS_ON_FOR_OPS) {
    clk_core_disable_unprepare(parent);
    clk_core_disable_unprepare(old_parent);
  }
}

int __clk_set_parent(clk_core *core, clk_core *parent, u8 p_index) {
  clk_core *old_parent = __clk_set_parent_before(core, parent);
  int ret = 0;
  if (parent && core->ops->set_parent)
    ret = core->ops->set_parent(core->hw, p_index);
  // The link goes back first. The parents are then passed in swapped order, so the counts come off
  // the parent that was refused and the old one keeps its own.
  if (ret) {
    {
      clk_enable_guard guard;
      clk_reparent(core, old_parent);
    }
    __clk_set_parent_after(core, old_parent, parent);
    return ret;
  }
  __clk_set_parent_after(core, parent, old_parent);
  return 0;
}

// RATE_CHANGE_PREPARE for the would-be rates under a parent of parent_rate.
int __clk_speculate_rates(clk_core *core, u32 parent_rate) {
  int ret = NOTIFY_DONE;
  // The would-be rate is handed down and not stored. With a parent rate of 100 and a divider by 2
  // on each of two levels, the listeners are told 50 and then 25.
  u32 new_rate = clk_recalc(core, parent_rate);
  if (core->notifier_count)
    ret = __clk_notify(core, RATE_CHANGE_PREPARE, core->rate, new_rate);
  if (ret & NOTIFY_STOP_MASK)
    return ret;
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) {
    ret = __clk_speculate_rates(child, new_rate);
    if (ret & NOTIFY_STOP_MASK)
      break;
  }
  return ret;
}

// Refusals come first, while there is nothing to undo: no set_parent for several parents, a
// prepared clock with CLK_PARENT_CHANGE_GATED, or a parent that is not a candidate. The listeners
// are asked next and the switch is made last. A null parent skips the candidate search and turns
// the clock into an orphan whose rate is computed from 0.
int clk_core_set_parent_nolock(clk_core *core, clk_core *parent) {
  if (!core || core->parent == parent)
    return 0;
  if (core->num_parents > 1 && !core->ops->set_parent)
    return -ENOSYS;
  if ((core->flags & CLK_PARENT_CHANGE_GATED) && core->prepare_count)
    return -EBUSY;
  int p_index = 0;
  u32 p_rate = 0;
  if (parent) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0)
      return p_index;
    p_rate = parent->rate;
  }
  int ret = __clk_speculate_rates(core, p_rate);
  if (ret & NOTIFY_STOP_MASK)
    return ret;
  ret = __clk_set_parent(core, parent, static_cast<u8>(p_index));
  // After a failed switch the old parent is linked again, so this recalculation starts from its
  // rate and carries RATE_CHANGE_ABORTED to the listeners.
  if (ret) {
    __clk_recalc_rates(core, RATE_CHANGE_ABORTED);
  } else {
    __clk_recalc_rates(core, RATE_CHANGE_DONE);
    __clk_recalc_accuracies(core);
  }
  return ret;
}

// A child of a departing clock becomes an orphan whatever its flags say or
// its listeners answer: nothing may keep the departed clock as a parent.
void clk_core_orphan_child(clk_core *child) {
  (void)__clk_speculate_rates(child, 0);
  (void)__clk_set_parent(child, nullptr, 0);
  __clk_recalc_rates(child, RATE_CHANGE_DONE);
  __clk_recalc_accuracies(child);
}

// ---- Rate changes -----------------------------------------------------------------------------

void clk_core_get_boundaries(clk_core *core, u32 *min_rate, u32 *max_rate) {
  *min_rate = core->min_rate;
  *max_rate = core->max_rate;
  // The core's own range is narrowed by that of each handle. Handles with 100 to 200 and 300 to
  // 400 give a minimum of 300 and a maximum of 200, and the round_rate branch of
  // clk_calc_new_rates then refuses any rate.
  clk *c;
  hlist_for_each_entry(c, &core->clks, clks_node) {
    *min_rate = max(*min_rate, c->min_rate);
    *max_rate = min(*max_rate, c->max_rate);
  }
}

// Works out in req which rate the clock would reach and writes nothing to the core itself.
// determine_rate can also name another parent, while round_rate can only adjust the parent's rate.
// With neither, a CLK_RATE_FROM_PARENT clock hands the question to its parent, and any other clock
// answers with the rate it has.
int clk_core_round_rate_nolock(clk_core *core, clk_rate_query *req) {
  if (!core)
    return 0;
  clk_core *parent = core->parent;
  req->best_parent_hw = parent ? parent->hw : nullptr;
  req->best_parent_rate = parent ? parent->rate : 0;
  if (core->ops->determine_rate)
    return core->ops->determine_rate(core->hw, req);
  if (core->ops->round_rate) {
    long rate = core->ops->round_rate(core->hw, req->rate, &req->best_parent_rate);
    if (rate < 0)
      return static_cast<int>(rate);
    req->rate = static_cast<u32>(rate);
    return 0;
  }
  if (core->flags & CLK_RATE_FROM_PARENT)
    return clk_core_round_rate_nolock(parent, req);
  req->rate = core->rate;
  return 0;
}

// The pending state of core's subtree for a new rate (and parent).
void clk_calc_subtree(clk_core *core, u32 new_rate, clk_core *new_parent, u8 p_index) {
  core->pending_rate = new_rate;
  core->pending_parent = new_parent;
  core->pending_parent_index = p_index;
  core->pending_child = nullptr;
  // Until it moves, the clock is still on its old parent's child list, so walks from the new
  // parent find it only through pending_child.
  if (new_parent && new_parent != core->parent)
    new_parent->pending_child = core;
  clk_core *child;
  // Children stay where they are, which a null pending_parent stands for, and their rates follow
  // from the planned rate of their parent.
  hlist_for_each_entry(child, &core->children, child_node)
      clk_calc_subtree(child, clk_recalc(child, new_rate), nullptr, 0);
}

// The topmost clock that changes, or NULL to refuse.
clk_core *clk_calc_new_rates(clk_core *core, u32 rate) {
  if (IS_ERR_OR_NULL(core))
    return nullptr;
  clk_core *top = core;
  clk_core *old_parent = core->parent;
  clk_core *parent = old_parent;
  u32 best_parent_rate = parent ? parent->rate : 0;
  u32 new_rate;
  int p_index = 0;
  u32 min_rate, max_rate;
  clk_core_get_boundaries(core, &min_rate, &max_rate);

  // determine_rate receives the range in its request and may change both the parent and the rate
  // wanted from it.
  if (core->ops->determine_rate) {
    clk_rate_query req = {
        .rate = rate,
        .min_rate = min_rate,
        .max_rate = max_rate,
        .best_parent_rate = best_parent_rate,
        .best_parent_hw = parent ? parent->hw : nullptr,
    };
    if (core->ops->determine_rate(core->hw, &req) < 0)
      return nullptr;
    best_parent_rate = req.best_parent_rate;
    new_rate = req.rate;
    parent = req.best_parent_hw ? req.best_parent_hw->core : nullptr;
  } else if (core->ops->round_rate) {
    long r = core->ops->round_rate(core->hw, rate, &best_parent_rate);
    if (r < 0)
      return nullptr;
    new_rate = static_cast<u32>(r);
    // round_rate is not told the range, so its answer is checked here.
    if (new_rate < min_rate || new_rate > max_rate)
      return nullptr;
  } else if (!parent || !(core->flags & CLK_RATE_FROM_PARENT)) {
    // A pass-through clock cannot change by itself.
    core->pending_rate = core->rate;
    // Null makes the request fail, though the caller one level down still reads the pending_rate
    // set above.
    return nullptr;
  } else {
    // A pass-through leaf asked for 6000000 hands this to a divider below a 24000000 parent. If
    // the divider can divide by 4 and leaves its parent alone, it becomes top, and the leaf takes
    // over its pending rate.
    top = clk_calc_new_rates(parent, rate);
    new_rate = parent->pending_rate;
    clk_calc_subtree(core, new_rate, parent, 0);
    return top;
  }

  // Checked in the planning stage, before any listener is asked or register written.
  if (parent != old_parent && (core->flags & CLK_PARENT_CHANGE_GATED) && core->prepare_count)
    return nullptr;
  if (parent && core->num_parents > 1) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0)
      return nullptr;
  }
  // The parent is planned before this clock. Its clk_calc_subtree writes default pending values
  // over all its children, this clock included, and clears its pending_child. The call for this
  // clock must come afterwards, or its own rate, parent and index would be lost.
  if ((core->flags & CLK_RATE_FROM_PARENT) && parent && best_parent_rate != parent->rate)
    top = clk_calc_new_rates(parent, best_parent_rate);
  clk_calc_subtree(core, new_rate, parent, static_cast<u8>(p_index));
  return top;
}

// Sends event down the pending tree; returns the last clock that vetoed.
clk_core *clk_propagate_rate_change(clk_core *core, unsigned long event) {
  // A clock that keeps its rate is not announced, and the walk does not go below it.
  if (core->rate == core->pending_rate)
    return nullptr;
  clk_core *fail_clk = nullptr;
  if (core->notifier_count) {
    int ret = __clk_notify(core, event, core->rate, core->pending_rate);
    // The walk goes on after a veto, so the RATE_CHANGE_ABORTED walk over the same pending values
    // visits the same clocks as the one that asked.
    if (ret & NOTIFY_STOP_MASK)
      fail_clk = core;
  }
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) {
    // Children that move elsewhere are reached through their new parent.
    if (child->pending_parent && child->pending_parent != core)
      continue;
    clk_core *tmp = clk_propagate_rate_change(child, event);
    if (tmp)
      fail_clk = tmp;
  }
  if (core->pending_child) {
    clk_core *tmp = clk_propagate_rate_change(core->pending_child, event);
    if (tmp)
      fail_clk = tmp;
  }
  return fail_clk;
}

// Programs the pending state from core down.
void clk_change_rate(clk_core *core) {
  u32 old_rate = core->rate;
  clk_core *parent = core->pending_parent ? core->pending_parent : core->parent;
  // Parents are programmed before their children, so this is the rate the parent has really
  // reached, not the planned one.
  u32 best_parent_rate = parent ? parent->rate : 0;
  bool skip_set_rate = false;

  // CLK_UNGATE_FOR_RATE keeps the clock running while it is reprogrammed; the counts are given
  // back after the rate is computed.
  if (core->flags & CLK_UNGATE_FOR_RATE)
    (void)clk_core_prepare_enable(core);

  if (core->pending_parent && core->pending_parent != core->parent) {
    clk_core *old_parent = __clk_set_parent_before(core, core->pending_parent);
    // set_rate_and_parent does both in one step, and skip_set_rate then keeps set_rate from
    // running as well. Otherwise the parent is switched first and the rate is set afterwards,
    // against the new parent's rate.
    if (core->ops->set_rate_and_parent) {
      skip_set_rate = true;
      (void)core->ops->set_rate_and_parent(core->hw, core->pending_rate, best_parent_rate,
                                           core->pending_parent_index);
    } else if (core->ops->set_parent) {
      (void)core->ops->set_parent(core->hw, core->pending_parent_index);
    }
    __clk_set_parent_after(core, core->pending_parent, old_parent);
  }

  if (core->flags & CLK_PARENTS_ON_FOR_OPS)
    (void)clk_core_prepare_enable(parent);
  if (!skip_set_rate && core->ops->set_rate)
    (void)core->ops->set_rate(core->hw, core->pending_rate, best_parent_rate);
  // The rate is computed anew instead of copied from pending_rate, since the hardware may settle
  // on another value. The children below build on this result.
  core->rate = clk_recalc(core, best_parent_rate);

  if (core->flags & CLK_UNGATE_FOR_RATE)
    clk_core_disable_unprepare(core);
  if (core->flags & CLK_PARENTS_ON_FOR_OPS)
    clk_core_disable_unprepare(parent);

  if (core->notifier_count && old_rate != core->rate)
    __clk_notify(core, RATE_CHANGE_DONE, old_rate, core->rate);
  // The pending values are planned again after the write, so the children below are programmed
  // from the new plan.
  if (core->flags & CLK_RECALC_AFTER_CHANGE)
    (void)clk_calc_new_rates(core, core->pending_rate);

  clk_core *child;
  hlist_node *tmp;
  // The next sibling is fetched ahead in case changing a child unlinks it. A clock that leaves for
  // another parent is skipped here and programmed from there through pending_child.
  hlist_for_each_entry_safe(child, tmp, &core->children, child_node) {
    if (child->pending_parent && child->pending_parent != core)
      continue;
    clk_change_rate(child);
  }
  if (core->pending_child)
    clk_change_rate(core->pending_child);
}

// Plans, asks and then programs, so no rate is written before the listeners have agreed. Asking
// for the current rate succeeds at once, even on a prepared CLK_RATE_CHANGE_GATED clock, because
// that test comes later.
int clk_core_set_rate_nolock(clk_core *core, u32 req_rate) {
  if (!core)
    return 0;
  if (req_rate == clk_core_get_rate_nolock(core))
    return 0;
  if ((core->flags & CLK_RATE_CHANGE_GATED) && core->prepare_count)
    return -EBUSY;
  clk_core *top = clk_calc_new_rates(core, req_rate);
  if (!top)
    return -EINVAL;
  if (clk_propagate_rate_change(top, RATE_CHANGE_PREPARE)) {
    (void)clk_propagate_rate_change(top, RATE_CHANGE_ABORTED);
    return -EBUSY;
  }
  clk_change_rate(top);
  // The wish is stored, not the result. If a request for 100 settled at 96, a later change of
  // range aims for 100 again.
  core->requested_rate = req_rate;
  return 0;
}

// ---- Registration ----------------------------------------------------------------------------

int __clk_core_init(clk_core *core) {
  clk_prepare_guard guard;
  const clk_ops *ops = core->ops;

  // Parents are found by name, so a second clock of the same name would make the result depend on
  // list order. The new clock is not linked yet and cannot find itself.
  if (clk_core_lookup(core->name))
    return -EEXIST;
  // clk_calc_new_rates needs a rounding operation to plan a rate for this clock, and after a write
  // recalc_rate is what tells the rate reached.
  if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
    pr_err("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n", __func__,
           core->name);
    return -EINVAL;
  }
  if (ops->set_parent && !ops->get_parent) {
    pr_err("%s: %s must implement .get_parent & .set_parent\n", __func__, core->name);
    return -EINVAL;
  }
  if (core->num_parents > 1 && !ops->get_parent) {
    pr_err("%s: %s must implement .get_parent as it has multi parents\n", __func__, core->name);
    return -EINVAL;
  }
  if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
    pr_err("%s: %s must implement .set_parent & .set_rate\n", __func__, core->name);
    return -EINVAL;
  }
  for (unsigned int i = 0; i < core->num_parents; i++)
    WARN(!core->parent_names[i], "%s: invalid NULL in %s's .parent_names\n", __func__, core->name);

  // With several parents the choice is read from the hardware, so registration adopts the current
  // setting and does not impose one.
  core->parent = __clk_init_parent(core);
  {
    clk_enable_guard enable;
    // There are three cases: a parent that was found, a clock with no parents at all, and one
    // whose parent is not found. The first copies the parent's status, because that parent may
    // itself be waiting below an orphan.
    if (core->parent) {
      hlist_add_head(&core->child_node, &core->parent->children);
      core->orphan = core->parent->orphan;
    } else if (!core->num_parents) {
      hlist_add_head(&core->child_node, &clk_root_list);
      core->orphan = false;
    } else {
      hlist_add_head(&core->child_node, &clk_orphan_list);
      core->orphan = true;
    }
  }

  u32 parent_accuracy = core->parent ? core->parent->accuracy : 0;
  core->accuracy = ops->recalc_accuracy ? ops->recalc_accuracy(core->hw, parent_accuracy) : parent_accuracy;
  core->phase = ops->get_phase ? ops->get_phase(core->hw) : 0;
  // A clock without a resolved parent is computed from a parent rate of 0 here and gets its proper
  // rate when it is adopted.
  if (ops->recalc_rate)
    core->rate = ops->recalc_rate(core->hw, clk_core_get_rate_nolock(core->parent));
  else
    core->rate = core->parent ? core->parent->rate : 0;
  core->requested_rate = core->rate;

  // The framework itself prepares and enables a critical clock, and these are the counts that
  // clk_core_unprepare and clk_core_disable refuse to drop. On failure the clock is unlinked
  // again, so that clk_register can free it.
  if (core->flags & CLK_CRITICAL) {
    int ret = clk_core_prepare(core);
    if (!ret) {
      ret = clk_core_enable_lock(core);
      if (ret) {
        // The clock is being thrown away: undo the prepare that the
        // critical-clock guard would otherwise keep.
        core->flags &= ~CLK_CRITICAL;
        clk_core_unprepare(core);
      }
    }
    if (ret) {
      clk_enable_guard enable;
      hlist_del_init(&core->child_node);
      return ret;
    }
  }

  // Adopt the orphans that were waiting for this clock.
  clk_core *orphan;
  hlist_node *tmp;
  // The lookup is repeated for each orphan, and those whose selected parent now resolves leave
  // this list, hence the walk that fetches the next node ahead. set_parent is not called, as the
  // hardware already selects that parent; just links and counts move. Message 0 keeps the
  // listeners out.
  hlist_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
    clk_core *parent = __clk_init_parent(orphan);
    if (!parent)
      continue;
    clk_core *old = __clk_set_parent_before(orphan, parent);
    __clk_set_parent_after(orphan, parent, old);
    __clk_recalc_accuracies(orphan);
    __clk_recalc_rates(orphan, 0);
  }

  if (ops->init)
    ops->init(core->hw);
  // This reference belongs to the registration and is dropped by clk_unregister.
  core->ref = 1;
  return 0;
}

}  // namespace

// ---- Locks shared with the other framework files ---------------------------------------------

void clk_prepare_lock() {
  // Re-entry by the owner (a notifier or an operation calling back in).
  if (mutex_is_locked(&prepare_lock) && prepare_owner == current) {
    // Only the owner gets here, with the mutex already held, so the count needs no further
    // protection.
    prepare_refcnt++;
    return;
  }
  mutex_lock(&prepare_lock);
  WARN_ON_ONCE(prepare_owner != nullptr);
  WARN_ON_ONCE(prepare_refcnt != 0);
  prepare_owner = current;
  prepare_refcnt = 1;
}

void clk_prepare_unlock() {
  WARN_ON_ONCE(prepare_owner != current);
  WARN_ON_ONCE(prepare_refcnt == 0);
  if (--prepare_refcnt)
    return;
  // Cleared while the mutex is still held, or it could wipe out the value written by the next
  // owner.
  prepare_owner = nullptr;
  mutex_unlock(&prepare_lock);
}

clk_core *clk_core_lookup(const char *name) {
  if (!name)
    return nullptr;
  // Orphans are searched too, so a clock can find a parent that is itself still waiting for one.
  for (hlist_head *const *list = all_lists; *list; list++) {
    clk_core *root;
    hlist_for_each_entry(root, *list, child_node) {
      clk_core *found = clk_core_lookup_subtree(name, root);
      if (found)
        return found;
    }
  }
  return nullptr;
}

u32 clk_core_get_rate(clk_core *core) {
  clk_prepare_guard guard;
  // The cached rates of the whole subtree are refreshed first, and message 0 means that a plain
  // read calls no listener.
  if (core && (core->flags & CLK_RATE_UNCACHED))
    __clk_recalc_rates(core, 0);
  return clk_core_get_rate_nolock(core);
}

u32 clk_core_get_accuracy(clk_core *core) {
  clk_prepare_guard guard;
  if (!core)
    return 0;
  if (core->flags & CLK_ACCURACY_UNCACHED)
    __clk_recalc_accuracies(core);
  return core->accuracy;
}

int clk_core_get_phase(clk_core *core) {
  clk_prepare_guard guard;
  if (core->ops->get_phase)
    core->phase = core->ops->get_phase(core->hw);
  return core->phase;
}

// ---- Handles --------------------------------------------------------------------------------------

clk *__clk_create_clk(clk_hw *hw, const char *dev_id, const char *con_id) {
  // An error pointer is passed on with its code, and a null clk_hw gives a null handle.
  if (IS_ERR_OR_NULL(hw))
    return ERR_CAST<clk>(hw);
  auto *c = static_cast<clk *>(kzalloc(sizeof(clk), GFP_KERNEL));
  if (!c)
    return ERR_PTR<clk>(-ENOMEM);
  c->core = hw->core;
  // dev_id is kept as a bare pointer, so the string must outlive the handle. con_id is copied and
  // freed with the handle.
  c->dev_id = dev_id;
  if (con_id) {
    c->con_id = kstrdup_const(con_id, GFP_KERNEL);
    if (!c->con_id) {
      kfree(c);
      return ERR_PTR<clk>(-ENOMEM);
    }
  }
  // With min_rate zeroed by kzalloc, a new handle allows the full range and does not constrain the
  // clock until its user sets one.
  c->max_rate = CLK_RATE_MAX;
  clk_prepare_guard guard;
  hlist_add_head(&c->clks_node, &hw->core->clks);
  return c;
}

// Frees a handle that holds no reference on its core, as after a failed registration. A handle
// that went through __clk_get is released by __clk_put.
void __clk_free_clk(clk *c) {
  {
    clk_prepare_guard guard;
    hlist_del(&c->clks_node);
  }
  kfree_const(c->con_id);
  kfree(c);
}

// The module reference keeps the provider's code loaded and ref keeps the core allocated;
// __clk_put gives both back. A null handle succeeds and takes neither.
bool __clk_get(clk *c) {
  if (!c || !c->core)
    return true;
  clk_core *core = c->core;
  if (!try_module_get(core->owner))
    return false;
  clk_prepare_guard guard;
  core->ref++;
  return true;
}

void __clk_put(clk *c) {
  if (!c || WARN_ON_ONCE(IS_ERR(c)))
    return;
  // Read now, because clk_core_put_ref may free the core. The module is released after the block,
  // since the rate change in it can call into the provider.
  module *owner = c->core->owner;
  {
    clk_prepare_guard guard;
    clk_core *core = c->core;
    // The handle must be off the list before the rate is set, or clk_core_get_boundaries would
    // still apply its range.
    hlist_del(&c->clks_node);
    // Without this handle's range the requested rate may be reachable again.
    if (c->min_rate > core->requested_rate || c->max_rate < core->requested_rate)
      (void)clk_core_set_rate_nolock(core, core->requested_rate);
    clk_core_put_ref(core);
  }
  module_put(owner);
  kfree_const(c->con_id);
  kfree(c);
}

// ---- Provider side ------------------------------------------------------------------------------

clk *clk_register(device *dev, clk_hw *hw) {
  const clk_init_record *init = hw->init;
  int ret = -ENOMEM;
  // Counts the name slots already handled, so that the error path goes back over just those.
  unsigned int copied = 0;
  auto *core = static_cast<clk_core *>(kzalloc(sizeof(clk_core), GFP_KERNEL));
  if (!core)
    return ERR_PTR<clk>(-ENOMEM);
  core->name = kstrdup_const(init->name, GFP_KERNEL);
  if (!core->name)
    goto fail_name;
  core->ops = init->ops;
  // The provider's driver's module (none for built-in code).
  core->owner = dev && dev->driver ? dev->driver->owner : nullptr;
  core->hw = hw;
  core->flags = init->flags;
  core->num_parents = init->num_parents;
  core->min_rate = 0;
  core->max_rate = CLK_RATE_MAX;
  hw->core = core;

  if (core->num_parents) {
    core->parent_names = static_cast<const char **>(kzalloc(core->num_parents * sizeof(char *), GFP_KERNEL));
    if (!core->parent_names)
      goto fail_parent_names;
    // A missing name stays missing (registration warns about it below).
    for (; copied < core->num_parents; copied++) {
      const char *name = init->parent_names[copied];
      if (name && !(core->parent_names[copied] = kstrdup_const(name, GFP_KERNEL)))
        goto fail_parent_names_copy;
    }
    core->parents = static_cast<clk_core **>(kzalloc(core->num_parents * sizeof(clk_core *), GFP_KERNEL));
    if (!core->parents)
      goto fail_parent_names_copy;
  }

  // This is the registration handle. It takes no reference of its own and is freed with the core
  // by clk_core_free.
  hw->clk = __clk_create_clk(hw, nullptr, nullptr);
  if (IS_ERR(hw->clk)) {
    ret = PTR_ERR<int>(hw->clk);
    goto fail_parents;
  }

  ret = __clk_core_init(core);
  if (!ret) {
    clk_debug_register(core);
    return hw->clk;
  }
  __clk_free_clk(hw->clk);
  hw->clk = nullptr;

// The labels undo the steps in reverse and fall through to the next, so a new allocation above
// needs its label at the matching place.
fail_parents:
  kfree(core->parents);
fail_parent_names_copy:
  while (copied--)
    kfree_const(core->parent_names[copied]);
  kfree(core->parent_names);
fail_parent_names:
  kfree_const(core->name);
fail_name:
  kfree(core);
  hw->core = nullptr;
  return ERR_PTR<clk>(ret);
}

int clk_hw_register(device *dev, clk_hw *hw) { return PTR_ERR_OR_ZERO(clk_register(dev, hw)); }

void clk_unregister(clk *c) {
  if (!c || WARN_ON_ONCE(IS_ERR(c)))
    return;
  clk_core *core = c->core;
  clk_debug_unregister(core);

  clk_prepare_guard guard;
  // The table also marks a clock as already unregistered, so a second call stops here while a
  // handle still keeps the core alive.
  if (core->ops == &clk_nodrv_ops) {
    pr_err("%s: unregistered clock: %s\n", __func__, core->name);
    return;
  }
  {
    clk_enable_guard enable;
    // clk_core_enable and clk_core_disable can run with only the enable lock held, so the table is
    // switched under that lock.
    core->ops = &clk_nodrv_ops;
  }
  clk_core *child;
  hlist_node *tmp;
  // Children are detached first, then cached parent pointers are cleared, then the clock leaves
  // its list. The last line may free the core, and by then no link or cached pointer in the tree
  // may lead to it.
  hlist_for_each_entry_safe(child, tmp, &core->children, child_node) clk_core_orphan_child(child);
  clk_core_evict_parent_cache(core);
  {
    clk_enable_guard enable;
    hlist_del_init(&core->child_node);
  }
  if (core->prepare_count)
    pr_warn("%s: unregistering prepared clock: %s\n", __func__, core->name);
  // If lookup handles remain, the core lives on with the no-driver table until the last __clk_put.
  clk_core_put_ref(core);
}

void clk_hw_unregister(clk_hw *hw) { clk_unregister(hw->clk); }

// hw must point to the start of its own kzalloc block, because it is freed here if registration
// fails and by the unregister_basic functions later. After an error the caller must not use it
// again.
clk_hw *clk_hw_register_basic(device *dev, clk_hw *hw, const char *name, const clk_ops *ops,
                              const char *const *parent_names, u8 num_parents, unsigned long flags) {
  clk_init_record init = {
      .name = name,
      .ops = ops,
      .parent_names = parent_names,
      .num_parents = num_parents,
      .flags = static_cast<u32>(flags) | CLK_BASIC_TYPE,
  };
  // The record lives on this stack frame, so the pointer to it is cleared before returning.
  // clk_register copies the names but keeps the ops pointer, so the operation table must outlive
  // the clock.
  hw->init = &init;
  int ret = clk_hw_register(dev, hw);
  hw->init = nullptr;
  if (ret) {
    kfree(hw);
    return ERR_PTR<clk_hw>(ret);
  }
  return hw;
}

void clk_unregister_basic(clk *c) {
  // Fetched first, because clk_unregister may free both the handle and the core that lead to hw.
  clk_hw *hw = __clk_get_hw(c);
  if (!hw)
    return;
  clk_unregister(c);
  kfree(hw);
}

void clk_hw_unregister_basic(clk_hw *hw) {
  clk_hw_unregister(hw);
  kfree(hw);
}

// ---- Accessors ------------------------------------------------------------------------------------

const char *__clk_get_name(const clk *c) { return c ? c->core->name : nullptr; }
const char *clk_hw_get_name(const clk_hw *hw) { return hw->core->name; }
clk_hw *__clk_get_hw(clk *c) { return c ? c->core->hw : nullptr; }
unsigned int clk_hw_get_num_parents(const clk_hw *hw) { return hw->core->num_parents; }

clk_hw *clk_hw_get_parent(const clk_hw *hw) { return hw->core->parent ? hw->core->parent->hw : nullptr; }

clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index) {
  clk_core *parent = clk_core_get_parent_by_index(hw->core, index);
  return parent ? parent->hw : nullptr;
}

u32 clk_hw_get_rate(const clk_hw *hw) { return clk_core_get_rate_nolock(hw->core); }
unsigned long __clk_get_flags(clk *c) { return c ? c->core->flags : 0; }
unsigned long clk_hw_get_flags(const clk_hw *hw) { return hw->core->flags; }
bool clk_hw_is_prepared(const clk_hw *hw) { return clk_core_is_prepared(hw->core); }
bool clk_hw_is_enabled(const clk_hw *hw) { return clk_core_is_enabled(hw->core); }
bool __clk_is_enabled(clk *c) { return c ? clk_core_is_enabled(c->core) : false; }
unsigned int __clk_get_enable_count(clk *c) { return c ? c->core->enable_count : 0; }

// Sets the provider's own limits, which are combined with those of the handles. The current rate
// is left alone until a rate is next set.
void clk_hw_set_rate_range(clk_hw *hw, u32 min_rate, u32 max_rate) {
  hw->core->min_rate = min_rate;
  hw->core->max_rate = max_rate;
}

// Returns the registration handle and takes no reference. The prepare lock is not taken here, so
// the caller must keep the tree from changing.
clk *__clk_lookup(const char *name) {
  clk_core *core = clk_core_lookup(name);
  return core ? core->hw->clk : nullptr;
}

// ---- Consumer operations ------------------------------------------------------------------------------

int clk_prepare(clk *c) {
  if (!c)
    return 0;
  clk_prepare_guard guard;
  return clk_core_prepare(c->core);
}

void clk_unprepare(clk *c) {
  if (IS_ERR_OR_NULL(c))
    return;
  clk_prepare_guard guard;
  clk_core_unprepare(c->core);
}

int clk_enable(clk *c) {
  if (!c)
    return 0;
  // The prepare lock is not involved, so the framework does not wait on a mutex here.
  return clk_core_enable_lock(c->core);
}

void clk_disable(clk *c) {
  if (IS_ERR_OR_NULL(c))
    return;
  clk_core_disable_lock(c->core);
}

unsigned long clk_get_rate(clk *c) { return c ? clk_core_get_rate(c->core) : 0; }
unsigned long clk_get_accuracy(clk *c) { return c ? clk_core_get_accuracy(c->core) : 0; }
int clk_get_phase(clk *c) { return c ? clk_core_get_phase(c->core) : 0; }

clk *clk_get_parent(clk *c) {
  if (!c)
    return nullptr;
  clk_prepare_guard guard;
  // This is the parent's registration handle and no reference is taken, so the caller has nothing
  // to put back.
  return c->core->parent ? c->core->parent->hw->clk : nullptr;
}

bool clk_has_parent(clk *c, clk *parent) {
  if (!c || !parent)
    return true;
  clk_core *core = c->core;
  if (core->parent == parent->core)
    return true;
  for (unsigned int i = 0; i < core->num_parents; i++)
    if (core->parent_names[i] && !strcmp(core->parent_names[i], parent->core->name))
      return true;
  return false;
}

// Handles match when they share a core, so two consumers of one clock compare as equal. Two null
// pointers match, while two different error codes do not.
bool clk_is_match(const clk *p, const clk *q) {
  if (p == q)
    return true;
  return !IS_ERR_OR_NULL(p) && !IS_ERR_OR_NULL(q) && p->core == q->core;
}

long clk_round_rate(clk *c, unsigned long rate) {
  if (!c)
    return 0;
  clk_prepare_guard guard;
  clk_rate_query req = {};
  clk_core_get_boundaries(c->core, &req.min_rate, &req.max_rate);
  req.rate = static_cast<u32>(rate);
  int ret = clk_core_round_rate_nolock(c->core, &req);
  return ret ? ret : static_cast<long>(req.rate);
}

int clk_set_rate(clk *c, unsigned long rate) {
  if (!c)
    return 0;
  clk_prepare_guard guard;
  return clk_core_set_rate_nolock(c->core, static_cast<u32>(rate));
}

int clk_set_rate_range(clk *c, unsigned long min_rate, unsigned long max_rate) {
  if (!c)
    return 0;
  u32 lo = static_cast<u32>(min_rate), hi = static_cast<u32>(max_rate);
  if (lo > hi) {
    pr_err("%s: clk %s dev %s con %s: invalid range [%lu, %lu]\n", __func__, c->core->name, c->dev_id,
           c->con_id, static_cast<unsigned long>(lo), static_cast<unsigned long>(hi));
    return -EINVAL;
  }
  clk_prepare_guard guard;
  if (lo == c->min_rate && hi == c->max_rate)
    return 0;
  c->min_rate = lo;
  c->max_rate = hi;
  // Aims for the last requested rate again, now within the new range. A rate that an earlier range
  // ruled out can be reached this way once the range is widened.
  return clk_core_set_rate_nolock(c->core, c->core->requested_rate);
}

int clk_set_min_rate(clk *c, unsigned long rate) { return c ? clk_set_rate_range(c, rate, c->max_rate) : 0; }
int clk_set_max_rate(clk *c, unsigned long rate) { return c ? clk_set_rate_range(c, c->min_rate, rate) : 0; }

int clk_set_parent(clk *c, clk *parent) {
  if (!c)
    return 0;
  clk_prepare_guard guard;
  return clk_core_set_parent_nolock(c->core, parent ? parent->core : nullptr);
}

int clk_set_phase(clk *c, int degrees) {
  if (!c)
    return 0;
  // The remainder keeps the sign of the dividend, so negative angles need the second step: -90
  // becomes 270, and 450 becomes 90.
  degrees %= 360;
  if (degrees < 0)
    degrees += 360;
  clk_prepare_guard guard;
  clk_core *core = c->core;
  int ret = core->ops->set_phase ? core->ops->set_phase(core->hw, degrees) : -EINVAL;
  if (!ret)
    core->phase = degrees;
  return ret;
}

// ---- Provider helpers (prepare lock held by the caller) ------------------------------------------------

u32 clk_hw_round_rate(clk_hw *hw, u32 rate) {
  if (!hw)
    return 0;
  clk_rate_query req = {};
  clk_core_get_boundaries(hw->core, &req.min_rate, &req.max_rate);
  req.rate = rate;
  // Errors are folded into 0, the same answer as for a null clk_hw.
  return clk_core_round_rate_nolock(hw->core, &req) ? 0 : req.rate;
}

int __clk_determine_rate(clk_hw *hw, clk_rate_query *req) {
  if (!hw) {
    // Lets a clock without a parent pass its null parent straight in and get a rate of 0.
    req->rate = 0;
    return 0;
  }
  return clk_core_round_rate_nolock(hw->core, req);
}

namespace {

// |a - b| of two rates taken as signed 32-bit numbers.
u32 rate_distance(u32 a, u32 b) {
  // For 100 and 150 the difference is -50 and the result 50. Subtracting from 0u also works for
  // the most negative value, where a signed negation would overflow.
  s32 d = static_cast<s32>(a - b);
  return d < 0 ? 0u - static_cast<u32>(d) : static_cast<u32>(d);
}

// With parents of 50, 80 and 120 and a request for 110, the default takes 80, the highest that
// does not exceed it, and CLK_MUX_NEAREST takes 120. The strict comparisons keep the earlier
// parent on a tie.
bool mux_is_better_rate(u32 rate, u32 now, u32 best, unsigned long flags) {
  if (flags & CLK_MUX_NEAREST)
    return rate_distance(now, rate) < rate_distance(best, rate);
  return now <= rate && now > best;
}

}  // namespace

int clk_mux_determine_rate_flags(clk_hw *hw, clk_rate_query *req, unsigned long flags) {
  clk_core *core = hw->core;
  clk_core *best_parent = nullptr;
  u32 best = 0;
  clk_rate_query parent_req = *req;

  // The parent is fixed in this branch, so best_parent_hw stays as the caller set it and only the
  // rate is worked out.
  if (core->flags & CLK_KEEP_PARENT_ON_RATE) {
    clk_core *parent = core->parent;
    if (core->flags & CLK_RATE_FROM_PARENT) {
      int ret = __clk_determine_rate(parent ? parent->hw : nullptr, &parent_req);
      if (ret)
        return ret;
      best = parent_req.rate;
    } else if (parent) {
      best = clk_core_get_rate_nolock(parent);
    } else {
      best = clk_core_get_rate_nolock(core);
    }
  } else {
    for (unsigned int i = 0; i < core->num_parents; i++) {
      clk_core *parent = clk_core_get_parent_by_index(core, i);
      // A parent that is not registered, or one that fails to round the rate, drops out of the
      // choice without failing the search.
      if (!parent)
        continue;
      if (core->flags & CLK_RATE_FROM_PARENT) {
        // Rounding overwrites the request, so each candidate starts from a fresh copy.
        parent_req = *req;
        if (clk_core_round_rate_nolock(parent, &parent_req))
          continue;
      } else {
        parent_req.rate = clk_core_get_rate_nolock(parent);
      }
      if (mux_is_better_rate(req->rate, parent_req.rate, best, flags)) {
        best_parent = parent;
        best = parent_req.rate;
      }
    }
    if (!best_parent)
      return -EINVAL;
    req->best_parent_hw = best_parent->hw;
  }
  // A mux neither divides nor multiplies, so its own rate equals its parent's.
  req->best_parent_rate = best;
  req->rate = best;
  return 0;
}

int __clk_mux_determine_rate(clk_hw *hw, clk_rate_query *req) { return clk_mux_determine_rate_flags(hw, req, 0); }

int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_query *req) {
  return clk_mux_determine_rate_flags(hw, req, CLK_MUX_NEAREST);
}

// Records a switch that the hardware has already made: set_parent is not called, and prepare and
// enable counts are not moved. The caller holds the prepare lock, and the enable lock is added
// just for the links.
void clk_hw_reparent(clk_hw *hw, clk_hw *new_parent) {
  if (!hw)
    return;
  {
    clk_enable_guard enable;
    clk_reparent(hw->core, new_parent ? new_parent->core : nullptr);
  }
  __clk_recalc_accuracies(hw->core);
  __clk_recalc_rates(hw->core, RATE_CHANGE_DONE);
}

// ---- Notifiers -------------------------------------------------------------------------------------------

int clk_notifier_register(clk *c, notifier_block *nb) {
  if (!c || !nb)
    return -EINVAL;
  clk_prepare_guard guard;
  clk_notifier *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) if (cn->clk == c) break;
  // If the loop ran to its end, cn stands for the list head and not for a real entry. It must not
  // be used as one, so a new entry is made.
  if (list_entry_is_head(cn, &clk_notifier_list, node)) {
    cn = static_cast<clk_notifier *>(kzalloc(sizeof(clk_notifier), GFP_KERNEL));
    if (!cn)
      return -ENOMEM;
    cn->clk = c;
    srcu_init_notifier_head(&cn->notifier_head);
    list_add(&cn->node, &clk_notifier_list);
  }
  int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
  c->core->notifier_count++;
  return ret;
}

int clk_notifier_unregister(clk *c, notifier_block *nb) {
  if (!c || !nb)
    return -EINVAL;
  clk_prepare_guard guard;
  clk_notifier *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) if (cn->clk == c) break;
  if (list_entry_is_head(cn, &clk_notifier_list, node))
    return -ENOENT;
  int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
  // A block that was not on the chain leaves the count of the others alone.
  if (!ret)
    c->core->notifier_count--;
  // The entry goes when its chain is empty, and a later registration makes a new one. The SRCU
  // state has to be cleaned up before the memory that holds it is freed.
  if (!cn->notifier_head.head) {
    cleanup_srcu_struct(&cn->notifier_head.srcu);
    list_del(&cn->node);
    kfree(cn);
  }
  return ret;
}

// ---- Unused clocks at the end of start-up ------------------------------------------------------------------

namespace {

// Children come first, so a parent is handled after everything below it. The counts are not
// touched, since this turns off what no consumer has prepared. A clock without is_prepared is left
// alone.
void clk_unprepare_unused_subtree(clk_core *core) {
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) clk_unprepare_unused_subtree(child);
  if (core->prepare_count || (core->flags & CLK_KEEP_UNUSED))
    return;
  if (core->ops->is_prepared && core->ops->is_prepared(core->hw)) {
    if (core->ops->unprepare_unused)
      core->ops->unprepare_unused(core->hw);
    else if (core->ops->unprepare)
      core->ops->unprepare(core->hw);
  }
}

void clk_disable_unused_subtree(clk_core *core) {
  clk_core *child;
  hlist_for_each_entry(child, &core->children, child_node) clk_disable_unused_subtree(child);
  // Stands outside the guard below because it takes the enable lock itself. A clock without a
  // parent is fine here, as the count functions ignore null.
  if (core->flags & CLK_PARENTS_ON_FOR_OPS)
    (void)clk_core_prepare_enable(core->parent);
  {
    clk_enable_guard enable;
    // Count, flags and hardware state are tested in the same guard as the switch-off, so no enable
    // can slip in between. A clock without is_enabled is left alone.
    if (!core->enable_count && !(core->flags & CLK_KEEP_UNUSED) && core->ops->is_enabled &&
        core->ops->is_enabled(core->hw)) {
      if (core->ops->disable_unused)
        core->ops->disable_unused(core->hw);
      else if (core->ops->disable)
        core->ops->disable(core->hw);
    }
  }
  if (core->flags & CLK_PARENTS_ON_FOR_OPS)
    clk_core_disable_unprepare(core->parent);
}

}  // namespace

int clk_ignore_unused_setup(char *) {
  clk_ignore_unused = true;
  return 1;
}

int clk_disable_unused() {
  if (clk_ignore_unused) {
    pr_warn("clk: Not disabling unused clocks\n");
    return 0;
  }
  clk_prepare_guard guard;
  clk_core *core;
  // Both lists are disabled completely before anything is unprepared, the same order as in
  // clk_core_disable_unprepare. The prepare lock is held over both passes, so the tree cannot
  // change between them.
  for (hlist_head *const *list = all_lists; *list; list++)
    hlist_for_each_entry(core, *list, child_node) clk_disable_unused_subtree(core);
  for (hlist_head *const *list = all_lists; *list; list++)
    hlist_for_each_entry(core, *list, child_node) clk_unprepare_unused_subtree(core);
  return 0;
}
#if defined(ZAVIK_TARGET)
// Last of the late level, after the debug files.
__define_initcall_ordered(clk_disable_unused, 7, "140");
#endif

}  // namespace zavik
