// The fs.file-nr handler: the count of open-file records, read fresh.
#include <zavik/fs.h>
#include <zavik/sysctl.h>

namespace zavik {

int proc_nr_files(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  files_stat[0] = static_cast<unsigned long>(get_nr_files());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

}  // namespace zavik
