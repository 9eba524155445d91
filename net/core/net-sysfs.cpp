// The "net" device class and each interface's node in it. The attribute
// files and the queue directories come with the interface's sysfs view.
#include <zavik/device.h>
#include <zavik/netdevice.h>

#include "dev.h"

namespace zavik {

namespace {

void netdev_release(device *d) {
  net_device *dev = to_net_dev(d);
  BUG_ON(dev->reg_state != NETREG_RELEASED);
  netdev_release_memory(dev);
}

class_ net_class;

}  // namespace

int netdev_class_init() {
  net_class.name = "net";
  net_class.dev_release = netdev_release;
  return class_register(&net_class);
}

int netdev_register_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  device_initialize(dev);
  dev->cls = &net_class;
  dev->release = netdev_release;
  dev->groups = ndev->sysfs_groups;
  dev_set_name(dev, "%s", ndev->name);
  return device_add(dev);
}

void netdev_unregister_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  // Held until the todo list has seen the last device reference go.
  get_device(dev);
  device_del(dev);
}

}  // namespace zavik
