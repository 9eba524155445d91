// The sysctls that size the per-CPU page lists from a fraction of each zone
// and set the watermarks and reserves. Apart from the allocator so that the
// allocator's host tests need no sysctl handlers.
#include <zavik/errno.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/sysctl.h>

#include "internal.h"

namespace zavik {

namespace {
DEFINE_MUTEX(pcp_batch_high_lock);  // the list sizes against a concurrent resize
}  // namespace

int percpu_pagelist_fraction_sysctl_handler(sysctl_table *table, int write, void __user *buffer, size_t *length,
                                            loff_t *ppos) {
  mutex_guard guard(&pcp_batch_high_lock);
  int old = percpu_pagelist_fraction;
  int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
  if (!write || ret < 0)
    return ret;
  // A fraction below 8 would let one processor's list hold an eighth of the zone or more.
  if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
    percpu_pagelist_fraction = old;
    return -EINVAL;
  }
  if (percpu_pagelist_fraction == old)
    return 0;
  for_each_populated_zone(z) pageset_set_high_and_batch(z, z->pageset);
  return 0;
}

// The watermarks follow a new min_free_kbytes or scale factor at once; a
// written min_free_kbytes also outlives the start-up computation.
int min_free_kbytes_sysctl_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(t, write, buf, lenp, ppos);
  if (ret || !write)
    return ret;
  user_min_free_kbytes = min_free_kbytes;
  setup_per_zone_wmarks();
  return 0;
}

int watermark_scale_factor_sysctl_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(t, write, buf, lenp, ppos);
  if (ret || !write)
    return ret;
  setup_per_zone_wmarks();
  return 0;
}

// The reserves are recomputed after any write, what was parsed before a bad
// value included; the parse's error is still reported.
int lowmem_reserve_ratio_sysctl_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(t, write, buf, lenp, ppos);
  if (write)
    setup_per_zone_lowmem_reserve();
  return ret;
}

}  // namespace zavik
