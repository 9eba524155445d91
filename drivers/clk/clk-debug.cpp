// The clock tree in debugfs: the directory "clk" with the whole-tree summary
// and dump reports (of every clock, and of the orphans alone), and one
// directory per registered clock with its cached values and possible parents.
// The reports are read by people only.
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/seq_file.h>

#include "clk.h"

namespace zavik {

namespace {

// Keeps a list of registered clocks and mirrors it as debugfs directories. Clocks that register
// before clk_debug_init has run are only listed; it makes their directories later, and from then
// on registration makes them at once. clk_debug_lock covers the list, the inited flag and the
// making and removal of those directories. The tree reports use none of this: they walk the clock
// tree itself under the prepare lock.
HLIST_HEAD(clk_debug_list);
DEFINE_MUTEX(clk_debug_lock);
dentry *rootdir;
bool inited;  // "clk" and its report files exist

void clk_summary_show_one(seq_file *s, clk_core *c, int level) {
  // Indent and name width add up to 31 columns: 1 + 30 at level 0, 7 + 24 at level 2. From level
  // 11 on the width is negative, which printf takes as left-aligned with the absolute value, so
  // the columns move right.
  seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu %-3d\n", level * 3 + 1, "", 30 - level * 3, c->name,
             static_cast<int>(c->enable_count), static_cast<int>(c->prepare_count),
             static_cast<unsigned long>(clk_core_get_rate(c)), static_cast<unsigned long>(clk_core_get_accuracy(c)),
             clk_core_get_phase(c));
}

// Recurses once per tree level and takes no lock itself; clk_summary_show holds the prepare lock
// around it.
void clk_summary_show_subtree(seq_file *s, clk_core *c, int level) {
  clk_summary_show_one(s, c, level);
  clk_core *child;
  hlist_for_each_entry(child, &c->children, child_node) clk_summary_show_subtree(s, child, level + 1);
}

// Leaves its object open, without a closing brace, so that clk_dump_subtree can nest the children
// in it.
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
    // The phase field comes before the first child, so a comma is right before each one. A clock a
    // with child b gives "a": { ...,"b": { ...}}.
    seq_putc(s, ',');
    clk_dump_subtree(s, child);
  }
  seq_putc(s, '}');
}

// The report files: each is produced in one piece at open, over the list of
// lists kept as the file's data.
int clk_summary_open_show(seq_file *s, void *) { return clk_summary_show(s, static_cast<hlist_head *const *>(s->private_data)); }
int clk_dump_open_show(seq_file *s, void *) { return clk_dump_show(s, static_cast<hlist_head *const *>(s->private_data)); }
int possible_parents_open_show(seq_file *s, void *) { return possible_parents_show(s, static_cast<clk_core *>(s->private_data)); }

// i_private is the data pointer given when the file was created; single_open hands it on as the
// private_data that the show functions cast back. The type passed at creation must therefore match
// that cast.
int clk_summary_open(inode *node, file *filp) { return single_open(filp, clk_summary_open_show, node->i_private); }
int clk_dump_open(inode *node, file *filp) { return single_open(filp, clk_dump_open_show, node->i_private); }
int possible_parents_open(inode *node, file *filp) { return single_open(filp, possible_parents_open_show, node->i_private); }

const file_operations clk_summary_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = clk_summary_open, .release = single_release};
const file_operations clk_dump_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = clk_dump_open, .release = single_release};
const file_operations possible_parents_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = possible_parents_open, .release = single_release};

int clk_debug_create_one(clk_core *core, dentry *pdentry) {
  if (!core || !pdentry)
    return -EINVAL;
  dentry *d = debugfs_create_dir(core->name, pdentry);
  if (!d)
    return -ENOMEM;
  // Stored before any file is made, because the error path removes the directory through this
  // field.
  core->debug_dir = d;
  int ret = -ENOMEM;
  // The files point straight at the fields of core and show their values at the time of reading,
  // so the directory has to go before core is freed.
  if (!debugfs_create_u32("clk_rate", 0444, d, &core->rate) ||
      !debugfs_create_u32("clk_accuracy", 0444, d, &core->accuracy) ||
      !debugfs_create_u32("clk_phase", 0444, d, reinterpret_cast<u32 *>(&core->phase)) ||
      !debugfs_create_x32("clk_flags", 0444, d, &core->flags) ||
      !debugfs_create_u32("clk_prepare_count", 0444, d, &core->prepare_count) ||
      !debugfs_create_u32("clk_enable_count", 0444, d, &core->enable_count) ||
      !debugfs_create_u32("clk_notifier_count", 0444, d, &core->notifier_count))
    goto err_out;
  // A clock with one parent or none has no choice to list and gets no such file.
  if (core->num_parents > 1 && !debugfs_create_file("clk_possible_parents", 0444, d, core, &possible_parents_fops))
    goto err_out;
  if (core->ops->debug_init) {
    // The hook can add files of its own to the directory. A non-zero result replaces the -ENOMEM
    // preset and takes down the whole directory, common files included.
    ret = core->ops->debug_init(core->hw, core->debug_dir);
    if (ret)
      goto err_out;
  }
  return 0;
err_out:
  debugfs_remove_recursive(core->debug_dir);
  // A null debug_dir makes clk_debugfs_add_file return null and not use the removed directory.
  core->debug_dir = nullptr;
  return ret;
}

}  // namespace

void clk_debug_register(clk_core *core) {
  mutex_guard guard(&clk_debug_lock);
  hlist_add_head(&core->debug_node, &clk_debug_list);
  // The result is dropped on purpose of the flow: without its directory the clock still stays
  // registered and listed.
  if (inited)
    (void)clk_debug_create_one(core, rootdir);
}

void clk_debug_unregister(clk_core *core) {
  mutex_guard guard(&clk_debug_lock);
  // A node that is not on the list is left alone, and hlist_del_init marks the removed one as
  // unlisted, so a second call does not unlink it again.
  if (!hlist_unhashed(&core->debug_node))
    hlist_del_init(&core->debug_node);
  debugfs_remove_recursive(core->debug_dir);
  core->debug_dir = nullptr;
}

dentry *clk_debugfs_add_file(clk_hw *hw, const char *name, unsigned short mode, void *data,
                             const file_operations *fops) {
  if (!inited || !hw->core->debug_dir)
    return nullptr;
  return debugfs_create_file(name, mode, hw->core->debug_dir, data, fops);
}

// Late level, before the unused clocks are switched off: "clk" with its
// reports, then the directories of the clocks registered so far.
int __init clk_debug_init() {
  rootdir = debugfs_create_dir("clk", nullptr);
  if (!rootdir)
    return -ENOMEM;
  // One pair of handlers serves both scopes, since the data pointer selects the lists: all_lists
  // or orphan_list. A failure returns before inited is set, so later registrations only join the
  // list.
  if (!debugfs_create_file("clk_summary", 0444, rootdir, const_cast<hlist_head **>(all_lists), &clk_summary_fops) ||
      !debugfs_create_file("clk_dump", 0444, rootdir, const_cast<hlist_head **>(all_lists), &clk_dump_fops) ||
      !debugfs_create_file("clk_orphan_summary", 0444, rootdir, const_cast<hlist_head **>(orphan_list),
                           &clk_summary_fops) ||
      !debugfs_create_file("clk_orphan_dump", 0444, rootdir, const_cast<hlist_head **>(orphan_list), &clk_dump_fops))
    return -ENOMEM;
  // Held across both the walk and the setting of inited. A clock registering meanwhile is either
  // on the list in time for the walk or sees inited set, so it is neither missed nor given two
  // directories.
  mutex_guard guard(&clk_debug_lock);
  clk_core *core;
  hlist_for_each_entry(core, &clk_debug_list, debug_node) (void)clk_debug_create_one(core, rootdir);
  inited = true;
  return 0;
}
#if defined(ZAVIK_TARGET)
__define_initcall_ordered(clk_debug_init, 7, "130");
#endif

int clk_summary_show(seq_file *s, hlist_head *const *lists) {
  seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n");
  seq_puts(s, "----------------------------------------------------------------------------------------\n");
  // Keeps the tree still for the whole walk. The array of list heads ends with a null pointer.
  clk_prepare_guard guard;
  for (; *lists; lists++) {
    clk_core *c;
    hlist_for_each_entry(c, *lists, child_node) clk_summary_show_subtree(s, c, 0);
  }
  return 0;
}

int clk_dump_show(seq_file *s, hlist_head *const *lists) {
  // Lives outside both loops, so the comma also separates the last clock of one list from the
  // first of the next.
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
  // Names are separated by spaces and the last one ends the line; with no parents nothing is
  // printed.
  for (unsigned int i = 0; i < core->num_parents; i++)
    seq_printf(s, i + 1 < core->num_parents ? "%s " : "%s\n", core->parent_names[i]);
  return 0;
}

}  // namespace zavik
