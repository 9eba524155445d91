// The "cpu" system subsystem: the files of /sys/devices/system/cpu, the
// device of each processor and the devices made beneath one; and the
// "container" subsystem's online and offline routines.
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <zavik/bitmap.h>
#include <zavik/cpu.h>
#include <zavik/cpumask.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include <stdarg.h>

namespace zavik {

namespace {

device *cpu_sys_devices[NR_CPUS];

// No driver binds to a processor.
int cpu_subsys_match(device *, device_driver *) { return 0; }

// The device is part of its cpu record, owned by the caller of register_cpu.
void cpu_device_release(device *) {}

ssize_t print_cpus_map(char *buf, const cpumask *map) {
  return bitmap_print_to_pagebuf(true, buf, map->bits, static_cast<int>(nr_cpu_ids));
}

ssize_t online_show(device *, device_attribute *, char *buf) { return print_cpus_map(buf, cpu_online_mask); }
ssize_t possible_show(device *, device_attribute *, char *buf) { return print_cpus_map(buf, cpu_possible_mask); }
ssize_t present_show(device *, device_attribute *, char *buf) { return print_cpus_map(buf, cpu_present_mask); }

ssize_t kernel_max_show(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE - 2, "%d\n", static_cast<int>(NR_CPUS) - 1);
}

// Possible but not online; the platform reports no processors beyond the
// ones this kernel handles.
ssize_t offline_show(device *, device_attribute *, char *buf) {
  unsigned long offline = cpu_possible_mask->bits[0] & ~cpu_online_mask->bits[0];
  return bitmap_print_to_pagebuf(true, buf, &offline, static_cast<int>(nr_cpu_ids));
}

ssize_t isolated_show(device *, device_attribute *, char *buf) {
  unsigned long isolated = 0;  // no processor is isolated from the scheduler
  return bitmap_print_to_pagebuf(true, buf, &isolated, static_cast<int>(nr_cpu_ids));
}

const char *cpu_platform_name() { return __elf_platform ? __elf_platform : "mips"; }

// "cpu:type:PLATFORM:feature:" and ",%04X" per hardware-capability bit.
ssize_t print_cpu_modalias(char *buf) {
  ssize_t n = snprintf(buf, PAGE_SIZE, "cpu:type:%s:feature:", cpu_platform_name());
  for (unsigned bit = 0; bit < 32; bit++) {
    if (!(elf_hwcap & (1u << bit)))
      continue;
    if (PAGE_SIZE < static_cast<size_t>(n) + sizeof(",XXXX\n")) {
      WARN(1, "CPU features overflow page\n");
      break;
    }
    n += snprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), ",%04X", bit);
  }
  buf[n++] = '\n';
  return n;
}

ssize_t modalias_show(device *, device_attribute *, char *buf) { return print_cpu_modalias(buf); }

int cpu_uevent(device *, kobj_uevent_env *env) {
  char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (buf) {
    print_cpu_modalias(buf);
    int ret = add_uevent_var(env, "MODALIAS=%s", buf);
    kfree(buf);
    return ret;
  }
  return 0;
}

device_attribute dev_attr_online = {{"online", 0444}, online_show, nullptr};
device_attribute dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
device_attribute dev_attr_present = {{"present", 0444}, present_show, nullptr};
device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
device_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
device_attribute dev_attr_isolated = {{"isolated", 0444}, isolated_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

attribute *cpu_root_attrs[] = {&dev_attr_online.attr,  &dev_attr_possible.attr, &dev_attr_present.attr,
                               &dev_attr_kernel_max.attr, &dev_attr_offline.attr, &dev_attr_isolated.attr,
                               &dev_attr_modalias.attr, nullptr};
const attribute_group cpu_root_attr_group = {nullptr, nullptr, nullptr, cpu_root_attrs, nullptr};

void cpu_created_release(device *dev) { kfree(dev); }

int trivial_online(device *) { return 0; }

int container_offline(device *dev) {
  container_dev *cdev = container_of(dev, container_dev, dev);
  return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .match = cpu_subsys_match};
bus_type container_subsys = {
    .name = "container", .dev_name = "container", .online = trivial_online, .offline = container_offline};

const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

int register_cpu(cpu *c, int num) {
  c->node_id = 0;
  memset(&c->dev, 0, sizeof(c->dev));
  c->dev.id = static_cast<u32>(num);
  c->dev.bus = &cpu_subsys;
  c->dev.release = cpu_device_release;
  c->dev.offline_disabled = !c->hotpluggable;
  c->dev.offline = !cpu_online(static_cast<unsigned>(num));
  cpu_subsys.uevent = cpu_uevent;
  c->dev.groups = nullptr;
  int error = device_register(&c->dev);
  if (!error && static_cast<unsigned>(num) < NR_CPUS)
    cpu_sys_devices[num] = &c->dev;
  return error;
}

device *get_cpu_device(unsigned int cpu) { return cpu < NR_CPUS ? cpu_sys_devices[cpu] : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu) {
  device *dev = get_cpu_device(cpu);
  return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...) {
  device *dev = static_cast<device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
  if (!dev)
    return ERR_PTR<device>(-ENOMEM);
  device_initialize(dev);
  dev->parent = parent;
  dev->groups = groups;
  dev->release = cpu_created_release;
  dev_set_drvdata(dev, drvdata);
  va_list ap;
  va_start(ap, fmt);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
  va_end(ap);
  if (!err)
    err = device_add(dev);
  if (err) {
    put_device(dev);
    return ERR_PTR<device>(err);
  }
  return dev;
}

}  // namespace zavik
