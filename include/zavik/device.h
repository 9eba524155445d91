// The device-model services that library code uses: device names, device
// messages and managed resources (devres), which are released in reverse
// order when the device's driver detaches.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/numa.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>

#include <stdarg.h>

namespace zavik {

struct fwnode_handle;

// FIXME: only the fields the library uses; the device model's record
// (kobject, bus, driver, ...) replaces this.
struct device {
  const char *init_name;  // the initial name, when set
  const char *kobj_name;  // the name of the device's object
  list_head devres_head;  // managed resources, newest last
  [[no_unique_address]] spinlock_t devres_lock;
  fwnode_handle *fwnode;  // description node: built-in properties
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
// Unlinks the newest matching resource and returns its data, or NULL;
// nothing is released or freed.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes and frees the matching resource without calling release; 0, or
// -ENOENT when none matched.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes the matching resource, calls its release and frees it; 0 or -ENOENT.
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Calls fn for every matching resource, newest first, with interrupts
// masked (fn must not sleep).
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *dev, void *res, void *data), void *data);

// Groups: the resources added between open and close. A NULL id names the
// newest open group.
[[nodiscard]] void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
// Forgets the group; its resources stay as ordinary ones.
void devres_remove_group(device *dev, void *id);
// Releases the group's resources newest first; their number (0: no group).
int devres_release_group(device *dev, void *id);
// Releases every resource of dev newest first; their number, or -ENODEV
// when the list was never initialised. Called by the device core when a
// driver detaches or its probe fails.
int devres_release_all(device *dev);

// Managed memory: freed when the driver detaches.
[[nodiscard]] void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
[[nodiscard]] void *devm_kzalloc(device *dev, size_t size, gfp_t gfp);
void devm_kfree(device *dev, const void *p);
[[nodiscard]] char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
[[nodiscard]] void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
[[nodiscard]] __printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
[[nodiscard]] __printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);
// Pages from __get_free_pages, or 0.
[[nodiscard]] unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
[[nodiscard]] void *__devm_alloc_percpu(device *dev, size_t size, size_t align);
void devm_free_percpu(device *dev, void *pdata);
// action(data) runs when the driver detaches; 0 or -ENOMEM.
[[nodiscard]] int devm_add_action(device *dev, void (*action)(void *), void *data);
// Forgets the action without running it.
void devm_remove_action(device *dev, void (*action)(void *), void *data);

}  // namespace zavik
