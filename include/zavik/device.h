// The device-model services that library code uses: device names, device
// messages and managed resources (devres), which are released in reverse
// order when the device's driver detaches.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/numa.h>
#include <zavik/types.h>

namespace zavik {

// FIXME: only the fields the library uses; the device model's record
// (kobject, bus, driver, ...) replaces this.
struct device {
  const char *init_name;  // the initial name, when set
  const char *kobj_name;  // the name of the device's object
  list_head devres_head;  // managed resources, newest last
};

// The initial name when set, else the object's name.
inline const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : dev->kobj_name; }

// Prints an error message prefixed with the driver and device name.
__printf(2, 3) void dev_err(const device *dev, const char *fmt, ...);

using dr_release_t = void (*)(device *dev, void *res);
using dr_match_t = int (*)(device *dev, void *res, void *match_data);


// A zeroed resource with room for size bytes of data (its address is
// returned), or NULL; release runs when the driver detaches.
[[nodiscard]] void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
[[nodiscard]] inline void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  return devres_alloc_node(release, size, gfp, NUMA_NO_NODE);
}
// Frees a resource that was never added.
void devres_free(void *res);
void devres_add(device *dev, void *res);
// The data of the first resource with this release (and match), or NULL.
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// The matching resource's data (new_res is freed), or new_res once added.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
// Removes and frees the matching resource without calling release; 0, or
// -ENOENT when none matched.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);

}  // namespace zavik
