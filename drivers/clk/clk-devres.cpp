// Managed clock lookups and registrations: each is a managed resource of
// the device, released (clk_put, clk_bulk_put, unregistration) when its
// driver detaches, or early through the devm_*_put/unregister calls.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/gfp.h>

#include "clk.h"

namespace zavik {

namespace {

// Ties clock handles to a device by storing them in devres records, each with a release function
// that undoes the acquisition. The acquiring calls allocate the record first, then get or register
// the clock, and add the record only on success, freeing it otherwise. The early-release calls
// find a record by its release function and stored pointer. A bulk record keeps only the caller's
// array pointer and count, so that array must live as long as the record.
struct clk_bulk_devres {
  clk_bulk_entry *clks;
  int num_clks;
};

void devm_clk_release(device *, void *res) { clk_put(*static_cast<clk **>(res)); }
void devm_clk_bulk_release(device *, void *res) {
  auto *devres = static_cast<clk_bulk_devres *>(res);
  clk_bulk_put(devres->num_clks, devres->clks);
}
void devm_clk_unregister_release(device *, void *res) { clk_unregister(*static_cast<clk **>(res)); }
void devm_clk_hw_release(device *, void *res) { clk_hw_unregister(*static_cast<clk_hw **>(res)); }

// The stored pointer (a handle or a clk_hw) is the one given.
int devm_ptr_match(device *, void *res, void *data) {
  void **ptr = static_cast<void **>(res);
  if (WARN_ON(!ptr || !*ptr))
    return 0;
  return *ptr == data;
}

// The release function serves as both the search key and the action. It runs before
// devres_destroy, which frees the record without calling it and would leave res dangling.
void devm_release_matching(device *dev, dr_release_t release, void *data) {
  void *res = devres_find(dev, release, devm_ptr_match, data);
  if (WARN_ON(!res))
    return;
  release(dev, res);
  (void)devres_destroy(dev, release, devm_ptr_match, data);
}

}  // namespace

// With the record allocated up front, no step after clk_get can fail, so a clock once obtained is
// not left without an owner.
clk *devm_clk_get(device *dev, const char *con_id) {
  auto *ptr = static_cast<clk **>(devres_alloc(devm_clk_release, sizeof(clk *), GFP_KERNEL));
  if (!ptr)
    return ERR_PTR<clk>(-ENOMEM);
  clk *c = clk_get(dev, con_id);
  if (IS_ERR(c)) {
    devres_free(ptr);
    return c;
  }
  *ptr = c;
  devres_add(dev, ptr);
  return c;
}

void devm_clk_put(device *dev, clk *c) { devm_release_matching(dev, devm_clk_release, c); }

int devm_clk_bulk_get(device *dev, int num_clks, clk_bulk_entry *clks) {
  auto *devres =
      static_cast<clk_bulk_devres *>(devres_alloc(devm_clk_bulk_release, sizeof(clk_bulk_devres), GFP_KERNEL));
  if (!devres)
    return -ENOMEM;
  int ret = clk_bulk_get(dev, num_clks, clks);
  if (ret) {
    devres_free(devres);
    return ret;
  }
  devres->clks = clks;
  devres->num_clks = num_clks;
  devres_add(dev, devres);
  return 0;
}

// No device descriptions exist in this system, so no child has a clock.
clk *devm_get_clk_from_child(device *, fwnode_handle *, const char *) {
  // The trial allocation only decides which error is returned: -ENOMEM when memory is short, else
  // -ENOENT.
  auto *ptr = static_cast<clk **>(devres_alloc(devm_clk_release, sizeof(clk *), GFP_KERNEL));
  if (!ptr)
    return ERR_PTR<clk>(-ENOMEM);
  devres_free(ptr);
  return ERR_PTR<clk>(-ENOENT);
}

clk *devm_clk_register(device *dev, clk_hw *hw) {
  auto *ptr = static_cast<clk **>(devres_alloc(devm_clk_unregister_release, sizeof(clk *), GFP_KERNEL));
  if (!ptr)
    return ERR_PTR<clk>(-ENOMEM);
  clk *c = clk_register(dev, hw);
  if (IS_ERR(c)) {
    devres_free(ptr);
    return c;
  }
  *ptr = c;
  devres_add(dev, ptr);
  return c;
}

int devm_clk_hw_register(device *dev, clk_hw *hw) {
  auto *ptr = static_cast<clk_hw **>(devres_alloc(devm_clk_hw_release, sizeof(clk_hw *), GFP_KERNEL));
  if (!ptr)
    return -ENOMEM;
  int ret = clk_hw_register(dev, hw);
  if (ret) {
    devres_free(ptr);
    return ret;
  }
  *ptr = hw;
  devres_add(dev, ptr);
  return 0;
}

// Finds only handles from devm_clk_register. One from devm_clk_get is filed under another release
// function, so it would trigger the warning and stay held.
void devm_clk_unregister(device *dev, clk *c) { devm_release_matching(dev, devm_clk_unregister_release, c); }

void devm_clk_hw_unregister(device *dev, clk_hw *hw) { devm_release_matching(dev, devm_clk_hw_release, hw); }

}  // namespace zavik
