// The clock framework's own records and the calls its files share: the tree
// node (clk_core), the consumer handle, the locks, and the helpers that the
// lookup table, the debug files and the rate-change code use.
#pragma once

#include <zavik/clk-provider.h>
#include <zavik/err.h>
#include <zavik/list.h>
#include <zavik/notifier.h>

namespace zavik {

struct module;
struct seq_file;

// One node of the clock tree, owned by the framework.
struct clk_core {
  const char *name;  // own copy (shared when a constant of the image)
  const clk_ops *ops;  // the no-driver table after unregistration
  clk_hw *hw;
  module *owner;       // pinned while lookup handles exist
  clk_core *parent;
  const char **parent_names;  // own copies, in the provider's index order
  clk_core **parents;         // resolved lazily by index
  u8 num_parents;
  u8 pending_parent_index;
  u32 rate;
  u32 requested_rate;  // the last rate a successful rate change asked for
  u32 pending_rate;    // computed by a rate change in progress
  clk_core *pending_parent;
  clk_core *pending_child;  // will move under this clock in the change in progress
  u32 flags;
  bool orphan;  // this clock or an ancestor has no resolved parent
  u32 enable_count;
  u32 prepare_count;
  u32 min_rate;
  u32 max_rate;
  u32 accuracy;
  int phase;
  hlist_head children;
  hlist_node child_node;  // in the parent's children, the root list or the orphan list
  hlist_head clks;        // every consumer handle on this clock
  u32 notifier_count;
  dentry *debug_dir;
  hlist_node debug_node;
  int ref;  // 1 from registration, one more per lookup handle
};

// A consumer handle.
struct clk {
  clk_core *core;
  const char *dev_id;  // kept, not copied
  const char *con_id;  // own copy
  u32 min_rate;
  u32 max_rate;
  hlist_node clks_node;
};

// The listeners of one consumer handle.
struct clk_notifier {
  struct clk *clk;
  srcu_notifier_head notifier_head;
  list_head node;
};

// The prepare lock: a mutex its owner may take again (depth counted).
void clk_prepare_lock();
void clk_prepare_unlock();

class clk_prepare_guard {
 public:
  clk_prepare_guard() { clk_prepare_lock(); }
  ~clk_prepare_guard() { clk_prepare_unlock(); }
  clk_prepare_guard(const clk_prepare_guard &) = delete;
  clk_prepare_guard &operator=(const clk_prepare_guard &) = delete;
};

// The root and orphan lists; NULL-terminated lists of them for the reports.
extern hlist_head clk_root_list;
extern hlist_head clk_orphan_list;
extern hlist_head *const all_lists[];
extern hlist_head *const orphan_list[];

// The lookup table, oldest entry first.
extern list_head clk_lookup_table;

// Lookup-table side of handles.
[[nodiscard]] clk *__clk_create_clk(clk_hw *hw, const char *dev_id, const char *con_id);
void __clk_free_clk(clk *clk);
// Pins the owner and takes a core reference; false when the module is going.
[[nodiscard]] bool __clk_get(clk *clk);
void __clk_put(clk *clk);

// Shared with the rate code and the reports (prepare lock held).
clk_core *clk_core_lookup(const char *name);
u32 clk_core_get_rate(clk_core *core);
u32 clk_core_get_accuracy(clk_core *core);
int clk_core_get_phase(clk_core *core);

// Registers a basic clock's record (kmalloc'ed, its clk_hw first) through a
// stack init record (name, ops, parents, flags plus CLK_BASIC_TYPE). Returns
// hw, or the error after freeing the record.
[[nodiscard]] clk_hw *clk_hw_register_basic(device *dev, clk_hw *hw, const char *name, const clk_ops *ops,
                                            const char *const *parent_names, u8 num_parents, unsigned long flags);
// The same for one parent, or none when parent_name is NULL.
[[nodiscard]] inline clk_hw *clk_hw_register_basic1(device *dev, clk_hw *hw, const char *name, const clk_ops *ops,
                                                    const char *const &parent_name, unsigned long flags) {
  return clk_hw_register_basic(dev, hw, name, ops, parent_name ? &parent_name : nullptr, parent_name ? 1 : 0,
                               flags);
}

// Holds the lock a basic clock shares with other users of its register, when
// it has one, with interrupts masked.
class clk_reg_guard {
 public:
  explicit clk_reg_guard(spinlock_t *lock) : lock_(lock) {
    if (lock_)
      spin_lock_irqsave(lock_, flags_);
  }
  ~clk_reg_guard() {
    if (lock_)
      spin_unlock_irqrestore(lock_, flags_);
  }
  clk_reg_guard(const clk_reg_guard &) = delete;
  clk_reg_guard &operator=(const clk_reg_guard &) = delete;

 private:
  spinlock_t *lock_;
  unsigned long flags_ = 0;
};

// The registration handle of a registered hw, or the error it carries.
inline clk *clk_hw_to_clk(clk_hw *hw) { return IS_ERR(hw) ? reinterpret_cast<clk *>(hw) : hw->clk; }

// Unregister a basic clock and free its record (whose clk_hw comes first).
// The handle form does nothing for a handle without a clk_hw.
void clk_unregister_basic(clk *clk);
void clk_hw_unregister_basic(clk_hw *hw);

// Late start-up: switches off clocks that nobody enabled (unless the boot
// option says otherwise).
int clk_disable_unused();

// Debug list and reports.
void clk_debug_register(clk_core *core);
void clk_debug_unregister(clk_core *core);
int clk_summary_show(seq_file *s, hlist_head *const *lists);
int clk_dump_show(seq_file *s, hlist_head *const *lists);
int possible_parents_show(seq_file *s, clk_core *core);
// Late start-up, before the unused clocks go off: the "clk" debugfs directory.
int clk_debug_init();

}  // namespace zavik
