// Test control of the clock framework: returns it to its start-up state by
// dropping every lookup entry and unregistering every clock.
#include <host/clk.h>
#include <zavik/clkdev.h>
#include <zavik/list.h>

#include "../../../drivers/clk/clk.h"

namespace zavik {

namespace {

// A clock without children, searched from the first root or orphan.
clk_core *first_leaf() {
  for (hlist_head *const *list = all_lists; *list; list++) {
    if (!(*list)->first)
      continue;
    clk_core *core = hlist_entry((*list)->first, clk_core, child_node);
    while (core->children.first)
      core = hlist_entry(core->children.first, clk_core, child_node);
    return core;
  }
  return nullptr;
}

}  // namespace

void host::clk_reset() {
  while (!list_empty(&clk_lookup_table))
    clkdev_drop(list_first_entry(&clk_lookup_table, clk_lookup, node));
  while (clk_core *leaf = first_leaf()) {
    clk_hw *hw = leaf->hw;
    if (leaf->flags & CLK_BASIC_TYPE)
      clk_hw_unregister_basic(hw);
    else
      clk_hw_unregister(hw);
  }
}

}  // namespace zavik
