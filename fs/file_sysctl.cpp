// The fs.file-nr, fs.inode-nr, fs.inode-state and fs.dentry-state handlers:
// the counts of open files, inodes and dentries, read fresh.
#include <zavik/dcache.h>
#include <zavik/fs.h>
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

}  // namespace zavik
