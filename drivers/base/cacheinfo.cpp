// Cache information: the leaves the processor's cache probe describes, shown
// as /sys/devices/system/cpu/cpuN/cache/indexM when the processor comes online.
#include <zavik/bitmap.h>
#include <zavik/cacheinfo.h>
#include <zavik/cpu.h>
#include <zavik/cpuhotplug.h>
#include <zavik/cpumask.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// Records the cache leaves of each processor as it comes online and shows them as a tree of sysfs
// devices. The hotplug callback cacheinfo_cpu_online first fills the processor's record in
// detect_cache_attributes, then cache_add_dev builds a "cache" device with one "index" child per
// visible leaf. The children carry a pointer to their leaf as driver data, and the show functions
// read it from there. Teardown therefore has to remove the devices before the record is cleared,
// which is the order cacheinfo_cpu_pre_down keeps.
cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUS];
device *ci_cache_dev[NR_CPUS];
// One allocated array per processor, with a slot for each leaf; a slot is null when that leaf has
// no device.
device **ci_index_dev[NR_CPUS];
// Processors whose tree was built completely. cacheinfo_cpu_pre_down removes devices only for
// those marked here.
cpumask cache_dev_map;

cacheinfo *leaf_of(device *dev) { return static_cast<cacheinfo *>(dev_get_drvdata(dev)); }

// Makes both the show function and the read-only attribute for one numeric field, so the macro
// argument must be the exact field name in cacheinfo and becomes the file name too.
#define CACHE_NUMBER_SHOW(field)                                                \
  ssize_t field##_show(device *dev, device_attribute *, char *buf) {           \
    return sprintf(buf, "%u\n", leaf_of(dev)->field);                          \
  }                                                                            \
  device_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr};
CACHE_NUMBER_SHOW(id)
CACHE_NUMBER_SHOW(level)
CACHE_NUMBER_SHOW(coherency_line_size)
CACHE_NUMBER_SHOW(ways_of_associativity)
CACHE_NUMBER_SHOW(number_of_sets)
CACHE_NUMBER_SHOW(physical_line_partition)
#undef CACHE_NUMBER_SHOW

ssize_t size_show(device *dev, device_attribute *, char *buf) { return sprintf(buf, "%uK\n", leaf_of(dev)->size >> 10); }

// The leaf's map is copied into an unsigned long because the bitmap printer reads whole words of
// that type. For a map of binary 101, the list form gives "0,2" and the mask form gives
// hexadecimal 5.
ssize_t shared_map(device *dev, char *buf, bool list) {
  unsigned long map = leaf_of(dev)->shared_cpu_map;
  return bitmap_print_to_pagebuf(list, buf, &map, static_cast<int>(nr_cpu_ids));
}
ssize_t shared_cpu_map_show(device *dev, device_attribute *, char *buf) { return shared_map(dev, buf, false); }
ssize_t shared_cpu_list_show(device *dev, device_attribute *, char *buf) { return shared_map(dev, buf, true); }

ssize_t type_show(device *dev, device_attribute *, char *buf) {
  switch (leaf_of(dev)->type) {
    case CACHE_TYPE_DATA:
      return sprintf(buf, "Data\n");
    case CACHE_TYPE_INST:
      return sprintf(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
      return sprintf(buf, "Unified\n");
    default:
      return -EINVAL;
  }
}

ssize_t allocation_policy_show(device *dev, device_attribute *, char *buf) {
  u32 ci_attr = leaf_of(dev)->attributes;
  // The combined case has to be tested first, or a leaf with both flags would be reported as
  // "ReadAllocate". With neither flag the result is an empty read, but
  // cache_default_attrs_is_visible hides the file in that case.
  if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
    return sprintf(buf, "ReadWriteAllocate\n");
  if (ci_attr & CACHE_READ_ALLOCATE)
    return sprintf(buf, "ReadAllocate\n");
  if (ci_attr & CACHE_WRITE_ALLOCATE)
    return sprintf(buf, "WriteAllocate\n");
  return 0;
}

ssize_t write_policy_show(device *dev, device_attribute *, char *buf) {
  u32 ci_attr = leaf_of(dev)->attributes;
  // Write-through wins if a leaf has both flags set.
  if (ci_attr & CACHE_WRITE_THROUGH)
    return sprintf(buf, "WriteThrough\n");
  if (ci_attr & CACHE_WRITE_BACK)
    return sprintf(buf, "WriteBack\n");
  return 0;
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_shared_cpu_map = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
device_attribute dev_attr_shared_cpu_list = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
// size_show shifts the byte count right by ten, so 32768 is shown as "32K" and a remainder below
// 1024 is dropped.
device_attribute dev_attr_size = {{"size", 0444}, size_show, nullptr};
device_attribute dev_attr_write_policy = {{"write_policy", 0444}, write_policy_show, nullptr};
device_attribute dev_attr_allocation_policy = {{"allocation_policy", 0444}, allocation_policy_show, nullptr};

// A new file needs an entry here and a matching test in cache_default_attrs_is_visible, which
// hides whatever it does not recognise. The null ends the list.
attribute *cache_default_attrs[] = {&dev_attr_id.attr,
                                    &dev_attr_type.attr,
                                    &dev_attr_level.attr,
                                    &dev_attr_shared_cpu_map.attr,
                                    &dev_attr_shared_cpu_list.attr,
                                    &dev_attr_coherency_line_size.attr,
                                    &dev_attr_ways_of_associativity.attr,
                                    &dev_attr_number_of_sets.attr,
                                    &dev_attr_size.attr,
                                    &dev_attr_allocation_policy.attr,
                                    &dev_attr_write_policy.attr,
                                    &dev_attr_physical_line_partition.attr,
                                    nullptr};

// A file is shown only when the leaf describes what it reports.
umode_t cache_default_attrs_is_visible(kobject *kobj, attribute *attr, int) {
  const cacheinfo *leaf = leaf_of(kobj_to_dev(kobj));
  umode_t mode = attr->mode;
  // The flag is tested instead of the number, so a leaf whose id is 0 still shows it.
  if (attr == &dev_attr_id.attr && (leaf->attributes & CACHE_ID))
    return mode;
  if (attr == &dev_attr_type.attr && leaf->type)
    return mode;
  if (attr == &dev_attr_level.attr && leaf->level)
    return mode;
  if ((attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr) && leaf->shared_cpu_map)
    return mode;
  if (attr == &dev_attr_coherency_line_size.attr && leaf->coherency_line_size)
    return mode;
  if (attr == &dev_attr_ways_of_associativity.attr && leaf->size)  // 0 ways: fully associative
    return mode;
  if (attr == &dev_attr_number_of_sets.attr && leaf->number_of_sets)
    return mode;
  if (attr == &dev_attr_size.attr && leaf->size)
    return mode;
  if (attr == &dev_attr_write_policy.attr && (leaf->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)))
    return mode;
  if (attr == &dev_attr_allocation_policy.attr &&
      (leaf->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)))
    return mode;
  if (attr == &dev_attr_physical_line_partition.attr && leaf->physical_line_partition)
    return mode;
  // A mode of 0 means that the file is not created for this leaf.
  return 0;
}

const attribute_group cache_default_group = {nullptr, cache_default_attrs_is_visible, nullptr, cache_default_attrs,
                                             nullptr};
const attribute_group *cache_default_groups[] = {&cache_default_group, nullptr};

// Clears the whole record, including the leaf count and the cpu_map_populated flag, so
// cpu_cache_sysfs_exit must already have run: it needs the count to find its devices.
void free_cache_attributes(unsigned int cpu) { memset(&ci_cpu_cacheinfo[cpu], 0, sizeof(ci_cpu_cacheinfo[cpu])); }

// Also copes with a half-built tree, which is how cache_add_dev uses it on failure: a missing
// array, empty slots and a missing parent are each skipped. The index devices go before the
// "cache" device they hang under, and the pointers are reset so that a second call does nothing.
void cpu_cache_sysfs_exit(unsigned int cpu) {
  if (ci_index_dev[cpu]) {
    for (u32 i = 0; i < ci_cpu_cacheinfo[cpu].num_leaves; i++)
      if (ci_index_dev[cpu][i])
        device_unregister(ci_index_dev[cpu][i]);
    kfree(ci_index_dev[cpu]);
    ci_index_dev[cpu] = nullptr;
  }
  if (ci_cache_dev[cpu])
    device_unregister(ci_cache_dev[cpu]);
  ci_cache_dev[cpu] = nullptr;
}

int detect_cache_attributes(unsigned int cpu) {
  if (init_cache_level(cpu) || !ci_cpu_cacheinfo[cpu].num_leaves)
    return -ENOENT;
  cpu_cacheinfo *info = &ci_cpu_cacheinfo[cpu];
  // The leaves live in the record itself; a probe reporting more than it
  // holds is refused as an allocation of that size would be.
  if (info->num_leaves > MAX_CACHE_LEAVES)
    return -ENOMEM;
  // The record is reused each time the processor comes online, so old leaves are wiped before the
  // probe fills in new ones.
  memset(info->info_list, 0, sizeof(info->info_list));
  int ret = populate_cache_leaves(cpu);
  if (ret) {
    free_cache_attributes(cpu);
    return ret;
  }
  // If the probe did not supply sharing maps, a leaf with an empty one is taken as private to this
  // processor: for cpu 2 the map becomes 1 << 2, which is 4.
  if (!info->cpu_map_populated)
    for (u32 i = 0; i < info->num_leaves; i++)
      if (!info->info_list[i].shared_cpu_map)
        info->info_list[i].shared_cpu_map = 1u << cpu;
  return 0;
}

int cache_add_dev(unsigned int cpu) {
  device *parent = get_cpu_device(cpu);
  device *cache = cpu_device_create(parent, nullptr, nullptr, "cache");
  if (IS_ERR(cache))
    return PTR_ERR<int>(cache);
  ci_cache_dev[cpu] = cache;
  u32 leaves = ci_cpu_cacheinfo[cpu].num_leaves;
  // The zeroed array matters: slots not yet filled, or skipped below, must be null for
  // cpu_cache_sysfs_exit.
  ci_index_dev[cpu] = static_cast<device **>(kcalloc(leaves, sizeof(device *), GFP_KERNEL));
  if (!ci_index_dev[cpu]) {
    cpu_cache_sysfs_exit(cpu);
    return -ENOMEM;
  }
  for (u32 i = 0; i < leaves; i++) {
    cacheinfo *leaf = &ci_cpu_cacheinfo[cpu].info_list[i];
    // A hidden leaf keeps its number, so with leaf 1 of three disabled the directories are index0
    // and index2.
    if (leaf->disable_sysfs)
      continue;
    device *index = cpu_device_create(cache, leaf, cache_default_groups, "index%1u", i);
    // The error pointer is not stored in the array, so the teardown sees only devices that were
    // really created.
    if (IS_ERR(index)) {
      cpu_cache_sysfs_exit(cpu);
      return PTR_ERR<int>(index);
    }
    ci_index_dev[cpu][i] = index;
  }
  // Marked last, after every index device exists; the failure paths above have already torn down
  // their part and leave the bit clear.
  cpumask_set_cpu(cpu, &cache_dev_map);
  return 0;
}

int cacheinfo_cpu_online(unsigned int cpu) {
  int rc = detect_cache_attributes(cpu);
  if (rc)
    return rc;
  // The record must be complete by now, because creating the index devices consults the leaves to
  // decide which files to show. If this step fails, the record is cleared as well, leaving nothing
  // behind for the processor.
  rc = cache_add_dev(cpu);
  if (rc)
    free_cache_attributes(cpu);
  return rc;
}

int cacheinfo_cpu_pre_down(unsigned int cpu) {
  if (cpumask_test_cpu(cpu, &cache_dev_map)) {
    cpumask_clear_cpu(cpu, &cache_dev_map);
    cpu_cache_sysfs_exit(cpu);
  }
  free_cache_attributes(cpu);
  return 0;
}

[[maybe_unused]] int __init cacheinfo_sysfs_init() {
  // Besides registering the callbacks for later changes, cpuhp_setup_state runs the online
  // callback for processors that are already up.
  return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
                           cacheinfo_cpu_pre_down);
}
device_initcall(cacheinfo_sysfs_init);

}  // namespace

// Points into the static array, so the address stays valid while its content is cleared and
// refilled as the processor goes down and up. cpu must be below NR_CPUS; it is not checked here.
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return &ci_cpu_cacheinfo[cpu]; }

}  // namespace zavik
