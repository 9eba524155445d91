// The character device of each chip, /dev/gpiochipN: chip and line
// information, line handles and event lines.
#include "gpiolib.h"

#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>

namespace zavik {

u32 gpiolib_devt();

// FIXME: the operations of the node (chip information, line handles
// `linehandle_create` and event lines `lineevent_create`); until then
// opening the node fails as a device without a driver does.
static int gpio_chrdev_open(inode *, file *) { return -ENXIO; }

static const file_operations gpio_fileops = {
    .open = gpio_chrdev_open,
};

int gpiolib_cdev_register(gpio_device *gdev) {
  cdev_init(&gdev->chrdev, &gpio_fileops);
  gdev->chrdev.owner = gdev->owner;
  gdev->dev.devt = MKDEV(MAJOR(gpiolib_devt()), static_cast<u32>(gdev->id));
  return cdev_device_add(&gdev->chrdev, &gdev->dev);
}

void gpiolib_cdev_unregister(gpio_device *gdev) { cdev_device_del(&gdev->chrdev, &gdev->dev); }

}  // namespace zavik
