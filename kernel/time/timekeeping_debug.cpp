// The debugfs file "sleep_time": a histogram of the times the system slept,
// one bin per power of two of seconds.
#include <zavik/bitops.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

// Sorts each accounted sleep into a bin by the bit length of its whole seconds, and prints the
// bins that are not empty when the debugfs file is read. The accounting call and the show routine
// meet only in the counter array, so sleeps counted before the file exists appear in it too.
constexpr int NUM_BINS = 32;
unsigned int sleep_time_bin[NUM_BINS];

int tk_debug_show_sleep_time(seq_file *s, void *) {
  seq_puts(s, "      time (secs)        count\n");
  seq_puts(s, "------------------------------\n");
  for (int bin = 0; bin < NUM_BINS; bin++) {
    if (sleep_time_bin[bin] == 0)
      continue;
    // The upper bound is exclusive. Bin 0 has its own lower bound because bin - 1 would be a
    // negative shift.
    seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin, sleep_time_bin[bin]);
  }
  return 0;
}

int tk_debug_sleep_time_open(inode *, file *filp) { return single_open(filp, tk_debug_show_sleep_time, nullptr); }

const file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};

}  // namespace

void tk_debug_account_sleep_time(const timespec64 *t) {
  // fls counts bits from 1 and gives 0 for 0: 5 seconds go to bin 3, shown as 4 - 8.
  const int bin = fls(static_cast<unsigned int>(t->tv_sec));
  // fls can reach 32, so the last bin also takes everything longer.
  sleep_time_bin[bin < NUM_BINS - 1 ? bin : NUM_BINS - 1]++;
}

// Start-up (a late initcall).
int tk_debug_sleep_time_init() {
  dentry *d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops);
  if (IS_ERR_OR_NULL(d)) {
    pr_err("Failed to create sleep_time debug file\n");
    return -ENOMEM;
  }
  return 0;
}
late_initcall(tk_debug_sleep_time_init);

}  // namespace zavik
