// Bulk operations over arrays of (connection name, handle): each either
// completes for the whole array or undoes what it did before returning.
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/printk.h>

#include "clk.h"

namespace zavik {

// Applies one clock operation to each array entry, going forward to acquire and backward to
// release. When entry i fails, the acquiring function passes i as the count to its counterpart,
// which undoes entries i-1 down to 0 and leaves the failed one alone. Releasing also clears the
// handles.
void clk_bulk_put(int num_clks, clk_bulk_entry *clks) {
  while (--num_clks >= 0) {
    clk_put(clks[num_clks].clk);
    clks[num_clks].clk = nullptr;
  }
}

int clk_bulk_get(device *dev, int num_clks, clk_bulk_entry *clks) {
  // Clears the whole array first, so after a failure the entries never reached hold null and not
  // stale pointers.
  for (int i = 0; i < num_clks; i++)
    clks[i].clk = nullptr;
  for (int i = 0; i < num_clks; i++) {
    clks[i].clk = clk_get(dev, clks[i].id);
    if (IS_ERR(clks[i].clk)) {
      int ret = PTR_ERR<int>(clks[i].clk);
      dev_err(dev, "Failed to get clk '%s': %d\n", clks[i].id, ret);
      // The error pointer must not stay in the array, where it could pass for a handle.
      clks[i].clk = nullptr;
      clk_bulk_put(i, clks);
      return ret;
    }
  }
  return 0;
}

void clk_bulk_unprepare(int num_clks, const clk_bulk_entry *clks) {
  while (--num_clks >= 0)
    clk_unprepare(clks[num_clks].clk);
}

int clk_bulk_prepare(int num_clks, const clk_bulk_entry *clks) {
  for (int i = 0; i < num_clks; i++) {
    int ret = clk_prepare(clks[i].clk);
    if (ret) {
      pr_err("Failed to prepare clk '%s': %d\n", clks[i].id, ret);
      clk_bulk_unprepare(i, clks);
      return ret;
    }
  }
  return 0;
}

void clk_bulk_disable(int num_clks, const clk_bulk_entry *clks) {
  while (--num_clks >= 0)
    clk_disable(clks[num_clks].clk);
}

int clk_bulk_enable(int num_clks, const clk_bulk_entry *clks) {
  for (int i = 0; i < num_clks; i++) {
    int ret = clk_enable(clks[i].clk);
    if (ret) {
      pr_err("Failed to enable clk '%s': %d\n", clks[i].id, ret);
      clk_bulk_disable(i, clks);
      return ret;
    }
  }
  return 0;
}

}  // namespace zavik
