// The sysctl handlers of the two overcommit limits. Apart from util.cpp so
// that the host programs that link the memory helpers need no sysctl parser.
#include <zavik/mman.h>
#include <zavik/sysctl.h>

namespace zavik {

// A successful write of either limit clears the other, so the one written
// last decides the commit limit.
int overcommit_ratio_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(t, write, buf, lenp, ppos);
  if (!ret && write)
    sysctl_overcommit_kbytes = 0;
  return ret;
}

int overcommit_kbytes_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_doulongvec_minmax(t, write, buf, lenp, ppos);
  if (!ret && write)
    sysctl_overcommit_ratio = 0;
  return ret;
}

}  // namespace zavik
