// The fs.file-nr, fs.inode-nr, fs.inode-state and fs.dentry-state handlers
// (the counts of open files, inodes and dentries, read fresh) and
// vm.drop_caches, which drops clean cached pages and reclaimable objects.
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/shrinker.h>
#include <zavik/sysctl.h>

namespace zavik {

int proc_nr_files(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  files_stat[0] = static_cast<unsigned long>(get_nr_files());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Inodes, unused inodes and five spare words.
long inodes_stat[7];
// Dentries, unused dentries, the age limit, want-pages and two spare words.
long dentry_stat[6] = {0, 0, 45, 0, 0, 0};

namespace {
long at_least_zero(long n) { return n < 0 ? 0 : n; }
}  // namespace

int proc_nr_inodes(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  inodes_stat[0] = at_least_zero(inode_count());
  inodes_stat[1] = at_least_zero(inode_unused_count());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_nr_dentry(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  dentry_stat[0] = at_least_zero(dentry_count());
  dentry_stat[1] = at_least_zero(dentry_unused_count());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int sysctl_drop_caches;

namespace {

// Drops the clean page-cache pages of every usable inode; each inode is held
// while its pages go so the walk can go on from it.
void drop_pagecache_sb(super_block *sb, void *) {
  inode *toput = nullptr;
  inode *in;
  list_for_each_entry(in, &sb->s_inodes, i_sb_list) {
    if ((in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) ||
        (in->i_mapping->nrpages == 0 && !need_resched()))
      continue;
    __iget(in);
    (void)invalidate_mapping_pages(in->i_mapping, 0, ~static_cast<pgoff_t>(0));
    iput(toput);
    toput = in;
    cond_resched();
  }
  iput(toput);
}

}  // namespace

int drop_caches_sysctl_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret || !write)
    return ret;
  // A write with bit 4 silences the log line of every later write.
  static int stfu;
  if (sysctl_drop_caches & 1)
    iterate_supers(drop_pagecache_sb, nullptr);
  if (sysctl_drop_caches & 2)
    drop_slab();
  if (!stfu)
    pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
  stfu |= sysctl_drop_caches & 4;
  return 0;
}

}  // namespace zavik
