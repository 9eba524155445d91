// The clock tree as debug reports: every registered clock on the debug list
// (newest first), the whole-tree summary and dump reports, and each clock's
// possible parents. The reports are read by people only.
//
// FIXME: the "clk" debugfs directory with the files "clk_summary",
// "clk_dump", "clk_orphan_summary" and "clk_orphan_dump" (mode 0444, over
// all_lists and orphan_list), and one directory per clock with "clk_rate",
// "clk_accuracy", "clk_phase", "clk_flags", "clk_prepare_count",
// "clk_enable_count", "clk_notifier_count" and, with more than one parent,
// "clk_possible_parents", are created by clk_debug_init at the late
// initcall level (before clk_disable_unused) once debugfs is built. Until
// then the "debug files exist" mark stays unset, so no clock gets a directory.
#include <zavik/mutex.h>
#include <zavik/seq_file.h>

#include "clk.h"

namespace zavik {

namespace {

HLIST_HEAD(clk_debug_list);
DEFINE_MUTEX(clk_debug_lock);

void clk_summary_show_one(seq_file *s, clk_core *c, int level) {
  seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu %-3d\n", level * 3 + 1, "", 30 - level * 3, c->name,
             static_cast<int>(c->enable_count), static_cast<int>(c->prepare_count),
             static_cast<unsigned long>(clk_core_get_rate(c)), static_cast<unsigned long>(clk_core_get_accuracy(c)),
             clk_core_get_phase(c));
}

void clk_summary_show_subtree(seq_file *s, clk_core *c, int level) {
  clk_summary_show_one(s, c, level);
  clk_core *child;
  hlist_for_each_entry(child, &c->children, child_node) clk_summary_show_subtree(s, child, level + 1);
}

void clk_dump_one(seq_file *s, clk_core *c) {
  seq_printf(s, "\"%s\": { ", c->name);
  seq_printf(s, "\"enable_count\": %d,", static_cast<int>(c->enable_count));
  seq_printf(s, "\"prepare_count\": %d,", static_cast<int>(c->prepare_count));
  seq_printf(s, "\"rate\": %lu,", static_cast<unsigned long>(clk_core_get_rate(c)));
  seq_printf(s, "\"accuracy\": %lu,", static_cast<unsigned long>(clk_core_get_accuracy(c)));
  seq_printf(s, "\"phase\": %d", clk_core_get_phase(c));
}

void clk_dump_subtree(seq_file *s, clk_core *c) {
  clk_dump_one(s, c);
  clk_core *child;
  hlist_for_each_entry(child, &c->children, child_node) {
    seq_putc(s, ',');
    clk_dump_subtree(s, child);
  }
  seq_putc(s, '}');
}

}  // namespace

void clk_debug_register(clk_core *core) {
  mutex_guard guard(&clk_debug_lock);
  hlist_add_head(&core->debug_node, &clk_debug_list);
  // FIXME: clk_debug_create_one(core, rootdir) here once the debug files exist.
}

void clk_debug_unregister(clk_core *core) {
  mutex_guard guard(&clk_debug_lock);
  if (!hlist_unhashed(&core->debug_node))
    hlist_del_init(&core->debug_node);
  // FIXME: debugfs_remove_recursive(core->debug_dir) once debugfs is built.
  core->debug_dir = nullptr;
}

dentry *clk_debugfs_add_file(clk_hw *hw, const char *, unsigned short, void *, const file_operations *) {
  // FIXME: debugfs_create_file in hw's directory once debugfs is built;
  // until then no clock has a directory to add to.
  (void)hw;
  return nullptr;
}

int clk_summary_show(seq_file *s, hlist_head *const *lists) {
  seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n");
  seq_puts(s, "----------------------------------------------------------------------------------------\n");
  clk_prepare_guard guard;
  for (; *lists; lists++) {
    clk_core *c;
    hlist_for_each_entry(c, *lists, child_node) clk_summary_show_subtree(s, c, 0);
  }
  return 0;
}

int clk_dump_show(seq_file *s, hlist_head *const *lists) {
  bool first = true;
  seq_putc(s, '{');
  clk_prepare_guard guard;
  for (; *lists; lists++) {
    clk_core *c;
    hlist_for_each_entry(c, *lists, child_node) {
      if (!first)
        seq_putc(s, ',');
      first = false;
      clk_dump_subtree(s, c);
    }
  }
  seq_puts(s, "}\n");
  return 0;
}

int possible_parents_show(seq_file *s, clk_core *core) {
  for (unsigned int i = 0; i < core->num_parents; i++)
    seq_printf(s, i + 1 < core->num_parents ? "%s " : "%s\n", core->parent_names[i]);
  return 0;
}

}  // namespace zavik
