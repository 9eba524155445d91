// The processors as devices of the system subsystem "cpu"
// (/sys/devices/system/cpu), and the "container" subsystem's devices.
#pragma once

#include <zavik/device.h>

namespace zavik {

// One per processor, provided by the caller of register_cpu.
struct cpu {
  int node_id;       // memory node (0)
  int hotpluggable;  // 0: the processor cannot go offline
  device dev;
};

extern bus_type cpu_subsys;
// The files of /sys/devices/system/cpu, registered with the subsystem.
extern const attribute_group *cpu_root_attr_groups[];

// Registers processor num as "cpu<num>"; 0 or the registration's error.
[[nodiscard]] int register_cpu(cpu *c, int num);
// The device of processor 0; NULL for any other number.
device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// A device under parent named from fmt, freed at its last reference; an
// error pointer on failure.
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);

// A device of the "container" subsystem, with its own offline routine.
struct container_dev {
  device dev;
  int (*offline)(container_dev *cdev);
};
extern bus_type container_subsys;

}  // namespace zavik
