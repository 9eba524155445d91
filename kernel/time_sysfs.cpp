// The sysfs view of the time code: the "clocksource" and "clockevents"
// subsystems under /sys/devices/system, each with its one device and the
// files whose handlers live with the clock sources and the tick devices.
#include <zavik/clockchips.h>
#include <zavik/clocksource.h>
#include <zavik/device.h>
#include <zavik/init.h>

namespace zavik {

namespace {

// Exposes the clock source and tick device code through sysfs: each callback hands its buffer
// straight on and returns the result unchanged. Two attribute tables pair file names and modes
// with these callbacks, and two static bus and device pairs give the files a place to appear. At
// the device initcall stage register_one takes one such set and registers the bus, then the
// device, then the files, and its first error becomes the initcall's result.
ssize_t current_clocksource_show(device *, device_attribute *, char *buf) {
  return sysfs_show_current_clocksources(buf);
}
ssize_t current_clocksource_store(device *, device_attribute *, const char *buf, size_t count) {
  return sysfs_override_clocksource(buf, count);
}
ssize_t available_clocksource_show(device *, device_attribute *, char *buf) {
  return sysfs_show_available_clocksources(buf);
}
ssize_t unbind_clocksource_store(device *, device_attribute *, const char *buf, size_t count) {
  return sysfs_unbind_clocksource(buf, count);
}

// A null callback matches a mode without that permission: unbind_clocksource is 0200 and has no
// show, available_clocksource is 0444 and has no store.
const device_attribute clocksource_attrs[] = {
    {{"current_clocksource", 0644}, current_clocksource_show, current_clocksource_store},
    {{"unbind_clocksource", 0200}, nullptr, unbind_clocksource_store},
    {{"available_clocksource", 0444}, available_clocksource_show, nullptr},
};

ssize_t current_device_show(device *, device_attribute *, char *buf) { return sysfs_show_current_tick_dev(buf); }
ssize_t unbind_device_store(device *, device_attribute *, const char *buf, size_t count) {
  return sysfs_unbind_tick_dev(buf, count);
}

const device_attribute clockevents_attrs[] = {
    {{"current_device", 0444}, current_device_show, nullptr},
    {{"unbind_device", 0200}, nullptr, unbind_device_store},
};

bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
device device_clocksource;
bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
device tick_device0;

// The subsystem, its device number 0 and the files.
template <size_t N>
int register_one(bus_type *subsys, device *dev, const device_attribute (&attrs)[N]) {
  // The bus comes first because the device names it as dev->bus.
  int error = subsys_system_register(subsys, nullptr);
  if (error)
    return error;
  dev->id = 0;
  dev->bus = subsys;
  error = device_register(dev);
  // The error test also covers device_register, so a device that failed to register gets no files.
  for (size_t i = 0; !error && i < N; i++)
    error = device_create_file(dev, &attrs[i]);
  return error;
}

int __init init_clocksource_sysfs() { return register_one(&clocksource_subsys, &device_clocksource, clocksource_attrs); }
device_initcall(init_clocksource_sysfs);

int __init clockevents_init_sysfs() { return register_one(&clockevents_subsys, &tick_device0, clockevents_attrs); }
device_initcall(clockevents_init_sysfs);

}  // namespace

}  // namespace zavik
