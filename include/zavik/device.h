// The device-model services that library code uses: device names, device
// messages and managed resources (devres), which are released in reverse
// order when the device's driver detaches.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/klist.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/numa.h>
#include <zavik/rcupdate.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>
#include <zavik/uidgid.h>

#include <stdarg.h>

namespace zavik {

struct fwnode_handle;
struct dma_coherent_mem;
struct dma_map_ops;

struct device;
struct device_driver;
struct device_private;
struct subsys_private;
struct driver_private;
struct kobj_uevent_env;
struct module;
struct notifier_block;
struct bus_type;
struct class_;

inline constexpr unsigned int MINORBITS_DEV = 20;
inline constexpr unsigned int dev_major(u32 devt) { return devt >> MINORBITS_DEV; }
inline constexpr unsigned int dev_minor(u32 devt) { return devt & ((1u << MINORBITS_DEV) - 1); }

// A sysfs file of a device: show and store get the device.
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
  ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

struct device_type {
  const char *name;  // DEVTYPE of the uevent
  const attribute_group **groups;
  int (*uevent)(device *dev, kobj_uevent_env *env);
  char *(*devnode)(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
  void (*release)(device *dev);
  const void *pm;
};

// Driver-presence states of a device, seen by device links.
enum dl_dev_state { DL_DEV_NO_DRIVER = 0, DL_DEV_PROBING, DL_DEV_DRIVER_BOUND, DL_DEV_UNBINDING };

struct dev_links_info {
  list_head suppliers;
  list_head consumers;
  dl_dev_state status;
};

// Device links: flags, and the states a link goes through.
inline constexpr u32 DL_FLAG_STATELESS = 1;   // the core does not manage the state
inline constexpr u32 DL_FLAG_AUTOREMOVE = 2;  // deleted when the consumer's driver goes
inline constexpr u32 DL_FLAG_PM_RUNTIME = 4;
inline constexpr u32 DL_FLAG_RPM_ACTIVE = 8;
enum dl_link_state {
  DL_STATE_NONE = -1,  // stateless
  DL_STATE_DORMANT = 0,
  DL_STATE_AVAILABLE,
  DL_STATE_CONSUMER_PROBE,
  DL_STATE_ACTIVE,
  DL_STATE_SUPPLIER_UNBIND,
};

// A consumer's dependency on a supplier.
struct device_link {
  device *supplier;
  list_head s_node;  // in the supplier's consumer links
  device *consumer;
  list_head c_node;  // in the consumer's supplier links
  dl_link_state status;
  u32 flags;
  bool rpm_active;
  rcu_head rcu_head_;
};

// A device's power record: whether it can wake the system and whether it
// should; it may when both are set.
struct dev_pm_info {
  bool can_wakeup : 1;
  bool should_wakeup : 1;
  bool early_init : 1;  // set up before the driver model (early platform devices)
};

// The node of the device model: one per device a driver may serve and per
// class device user space sees.
struct device {
  device *parent;
  device_private *p;  // allocated by device_add
  kobject kobj;
  const char *init_name;  // the name to use at registration, cleared once used
  const device_type *type;
  mutex mutex_;  // held around probe, remove and shutdown
  bus_type *bus;
  device_driver *driver;
  void *platform_data;
  void *driver_data;
  dev_links_info links;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  list_head dma_pools;
  dma_coherent_mem *dma_mem;  // the device's own coherent pool, or NULL
  const dma_map_ops *dma_ops;  // NULL: the processor's table
  dev_pm_info power;
  void *of_node;
  fwnode_handle *fwnode;  // description node: built-in properties
  u32 devt;               // major in the top 12 bits; major 0: none
  u32 id;                 // instance number of buses that name devices "%s%u"
  list_head devres_head;  // managed resources, newest last
  [[no_unique_address]] spinlock_t devres_lock;
  klist_node knode_class;
  class_ *cls;
  const attribute_group **groups;
  void (*release)(device *dev);
  bool offline_disabled : 1;
  bool offline : 1;
  bool of_node_reused : 1;
};

inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }

// Bus notifier events.
enum {
  BUS_NOTIFY_ADD_DEVICE = 1,
  BUS_NOTIFY_DEL_DEVICE,
  BUS_NOTIFY_REMOVED_DEVICE,
  BUS_NOTIFY_BIND_DRIVER,
  BUS_NOTIFY_BOUND_DRIVER,
  BUS_NOTIFY_UNBIND_DRIVER,
  BUS_NOTIFY_UNBOUND_DRIVER,
  BUS_NOTIFY_DRIVER_NOT_BOUND,
};

struct bus_type {
  const char *name;
  const char *dev_name;  // devices without a name become "%s%u" of it and their id
  device *dev_root;
  const attribute_group **bus_groups;
  const attribute_group **dev_groups;
  const attribute_group **drv_groups;
  // 0 no match, > 0 match, -EPROBE_DEFER match that must wait, < 0 error.
  int (*match)(device *dev, device_driver *drv);
  int (*uevent)(device *dev, kobj_uevent_env *env);
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*online)(device *dev);
  int (*offline)(device *dev);
  int (*suspend)(device *dev, int state);
  int (*resume)(device *dev);
  int (*num_vf)(device *dev);
  const void *pm;
  const void *iommu_ops;
  subsys_private *p;
};

enum probe_type { PROBE_DEFAULT_STRATEGY = 0, PROBE_PREFER_ASYNCHRONOUS, PROBE_FORCE_SYNCHRONOUS };

struct device_driver {
  const char *name;
  bus_type *bus;
  module *owner;
  const char *mod_name;
  bool suppress_bind_attrs;
  probe_type probe_type_;
  const void *of_match_table;
  const void *acpi_match_table;
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*suspend)(device *dev, int state);
  int (*resume)(device *dev);
  const attribute_group **groups;
  const void *pm;
  driver_private *p;
};

struct class_ {
  const char *name;
  module *owner;
  const attribute_group **class_groups;
  const attribute_group **dev_groups;
  kobject *dev_kobj;  // gets the "%u:%u" links; /sys/dev/char when not given
  int (*dev_uevent)(device *dev, kobj_uevent_env *env);
  char *(*devnode)(device *dev, umode_t *mode);
  void (*class_release)(class_ *cls);
  void (*dev_release)(device *dev);
  int (*suspend)(device *dev, int state);
  int (*resume)(device *dev);
  int (*shutdown_pre)(device *dev);
  const kobj_ns_type_operations *ns_type;
  const void *(*namespace_)(device *dev);
  const void *pm;
  subsys_private *p;
};

struct subsys_interface {
  const char *name;
  bus_type *subsys;
  list_head node;
  int (*add_dev)(device *dev, subsys_interface *sif);
  void (*remove_dev)(device *dev, subsys_interface *sif);
};

struct class_interface {
  list_head node;
  class_ *cls;
  int (*add_dev)(device *dev, class_interface *intf);
  void (*remove_dev)(device *dev, class_interface *intf);
};

struct class_dev_iter {
  klist_iter ki;
  const device_type *type;
};

// ---- Devices ---------------------------------------------------------------
device *get_device(device *dev);
void put_device(device *dev);
__printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
void device_initialize(device *dev);
// On failure the caller still holds its reference and drops it.
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
__printf(5, 6) device *device_create(class_ *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...);
__printf(5, 0) device *device_create_vargs(class_ *cls, device *parent, u32 devt, void *drvdata, const char *fmt,
                                           va_list args);
__printf(6, 7) device *device_create_with_groups(class_ *cls, device *parent, u32 devt, void *drvdata,
                                                 const attribute_group **groups, const char *fmt, ...);
void device_destroy(class_ *cls, u32 devt);
device *__root_device_register(const char *name, module *owner);
inline device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device *dev);
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
[[nodiscard]] int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);
// Removal from inside the file's own store routine: true when this call removed it.
bool device_remove_file_self(device *dev, const device_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, const bin_attribute *attr);
void device_remove_bin_file(device *dev, const bin_attribute *attr);
// Groups removed again when the driver detaches (or by the remove calls).
[[nodiscard]] int devm_device_add_group(device *dev, const attribute_group *grp);
void devm_device_remove_group(device *dev, const attribute_group *grp);
[[nodiscard]] int devm_device_add_groups(device *dev, const attribute_group **groups);
void devm_device_remove_groups(device *dev, const attribute_group **groups);

// An attribute whose routines reach a variable through var.
struct dev_ext_attribute {
  device_attribute attr;
  void *var;
};
ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t count);
// Walks the devices newest first: class shutdown_pre, then the bus's or the
// driver's shutdown.
void device_shutdown();
kobject *virtual_device_parent(device *dev);
void devices_kset_move_last(device *dev);
// Renames the device (and its link in the class directory); "move" uevent.
int device_rename(device *dev, const char *new_name);
// Files of bus, driver and class directories.
struct bus_attribute {
  attribute attr;
  ssize_t (*show)(bus_type *bus, char *buf);
  ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};
struct driver_attribute {
  attribute attr;
  ssize_t (*show)(device_driver *drv, char *buf);
  ssize_t (*store)(device_driver *drv, const char *buf, size_t count);
};
struct class_attribute {
  attribute attr;
  ssize_t (*show)(class_ *cls, class_attribute *attr, char *buf);
  ssize_t (*store)(class_ *cls, class_attribute *attr, const char *buf, size_t count);
};
// A class file showing a fixed string (show_class_attr_string).
struct class_attribute_string {
  class_attribute attr;
  const char *str;
};
[[nodiscard]] int bus_create_file(bus_type *bus, const bus_attribute *attr);
void bus_remove_file(bus_type *bus, const bus_attribute *attr);
[[nodiscard]] int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
[[nodiscard]] int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns);
ssize_t show_class_attr_string(class_ *cls, class_attribute *attr, char *buf);

// A compatibility directory directly in /sys/class, holding links to devices.
struct class_compat {
  kobject *kobj;
};
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);

// Bus lookups and order: the device with an id (after the hint first), an
// iterator filtered by device type, and a stable sort of the bus's list.
device *subsys_find_device_by_id(bus_type *bus, unsigned int id, device *hint);
struct subsys_dev_iter {
  klist_iter ki;
  const device_type *type;
};
void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));

// Where a moved device goes in the devices list (the shutdown order).
enum dpm_order { DPM_ORDER_NONE, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
// Moves the device under new_parent (NULL: the top); "move" uevent.
int device_move(device *dev, device *new_parent, dpm_order order);
// Offline and online through the bus's routines: 0, 1 when already so,
// -EPERM (offline disabled), -EBUSY (a child still online) or the bus's error.
int device_offline(device *dev);
int device_online(device *dev);
// The device-hotplug lock; the sysfs form asks for a restart when it is busy.
void lock_device_hotplug();
void unlock_device_hotplug();
int lock_device_hotplug_sysfs();
// The device's node name under /dev (with its mode, owner and group where
// the type or class give them), or NULL; *tmp is set to a copy to free.
// The link from consumer to supplier (an existing one is returned as it
// is), or NULL when refused or out of memory.
device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
// The read side of the links' lists.
int device_links_read_lock();
void device_links_read_unlock(int idx);
const char *device_get_devnode(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
extern kset *devices_kset;

// ---- Buses and drivers -------------------------------------------------------
[[nodiscard]] int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
[[nodiscard]] int subsys_system_register(bus_type *bus, const attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(bus_type *bus, const attribute_group **groups);
kset *bus_get_kset(bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
int bus_register_notifier(bus_type *bus, notifier_block *nb);
int bus_unregister_notifier(bus_type *bus, notifier_block *nb);
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data));
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
int bus_rescan_devices(bus_type *bus);
int device_reprobe(device *dev);
int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, bus_type *bus);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data));

// ---- Binding -----------------------------------------------------------------
// 1 bound (or already bound), 0 no driver fits, or a negative error.
int device_attach(device *dev);
void device_initial_probe(device *dev);
int driver_attach(device_driver *drv);
int driver_probe_device(device_driver *drv, device *dev);
int device_bind_driver(device *dev);
void device_release_driver(device *dev);
bool device_is_bound(device *dev);
int driver_probe_done();
void wait_for_device_probe();
void device_block_probing();
void device_unblock_probing();
void driver_deferred_probe_del(device *dev);
// Enables deferred probing, retries every deferred device and waits (late start-up).
int deferred_probe_initcall();

// ---- Classes -----------------------------------------------------------------
[[nodiscard]] int __class_register(class_ *cls, lock_class_key *key);
inline int class_register(class_ *cls) { return __class_register(cls, nullptr); }
class_ *__class_create(module *owner, const char *name, lock_class_key *key);
inline class_ *class_create(module *owner, const char *name) { return __class_create(owner, name, nullptr); }
void class_unregister(class_ *cls);
void class_destroy(class_ *cls);
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(class_ *cls, device *start, const void *data, int (*match)(device *dev, const void *data));
int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);

// Builds the fixed directories and built-in buses (start-up, once).
void driver_init();

// The initial name when set, else the object's name.
inline const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : kobject_name(&dev->kobj); }
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
// The wake-up state.
inline void device_set_wakeup_capable(device *dev, bool capable) { dev->power.can_wakeup = capable; }
inline bool device_can_wakeup(const device *dev) { return dev->power.can_wakeup; }
inline int device_set_wakeup_enable(device *dev, bool enable) {
  dev->power.should_wakeup = enable;
  return 0;
}
inline int device_wakeup_enable(device *dev) { return device_set_wakeup_enable(dev, true); }
inline int device_wakeup_disable(device *dev) { return device_set_wakeup_enable(dev, false); }
inline int device_init_wakeup(device *dev, bool val) {
  device_set_wakeup_capable(dev, val);
  return device_set_wakeup_enable(dev, val);
}
inline bool device_may_wakeup(const device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
// The power record's set-up for a device used before the driver model.
inline void device_pm_init_early(device *dev) { dev->power.early_init = true; }

inline void device_lock(device *dev) { mutex_lock(&dev->mutex_); }
inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex_); }

// Prints an error message prefixed with the driver and device name.
__printf(2, 3) int dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) int _dev_info(const device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);

// The bound driver's name, else the bus's, else the class's, else "".
const char *dev_driver_string(const device *dev);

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
