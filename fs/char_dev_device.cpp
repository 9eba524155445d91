// Character devices that come with a device record: the numbers and the
// device are added and removed together.
#include <zavik/cdev.h>
#include <zavik/device.h>

namespace zavik {

// Makes the numbers live first, then the device, so that user space told of
// the device can open its node at once.
int cdev_device_add(cdev *cdev, device *dev) {
  int rc = 0;
  if (dev->devt) {
    cdev_set_parent(cdev, &dev->kobj);
    rc = cdev_add(cdev, dev->devt, 1);
    if (rc)
      return rc;
  }
  rc = device_add(dev);
  if (rc && dev->devt)
    cdev_del(cdev);
  return rc;
}

void cdev_device_del(cdev *cdev, device *dev) {
  device_del(dev);
  if (dev->devt)
    cdev_del(cdev);
}

}  // namespace zavik
