// The platform bus: devices described by board code, named by instance id,
// matched to drivers by override, id table or name, with lookups of their
// resources and interrupts, and the platform driver wrappers.
#include <asm/page.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/irq.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/property.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "base.h"

namespace zavik {

static DEFINE_IDA(platform_devid_ida);

device platform_bus = {.init_name = "platform"};

// ---- Resources ----------------------------------------------------------------

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource_[i];
    if (type == resource_type(r) && num-- == 0)
      return r;
  }
  return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource_[i];
    if (r->name && type == resource_type(r) && !strcmp(r->name, name))
      return r;
  }
  return nullptr;
}

int platform_get_irq(platform_device *dev, unsigned int num) {
  resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
  if (!r)
    return -ENXIO;
  // A trigger type in the flags becomes the line's default trigger.
  if (r->flags & 0xff) {
    irq_data *d = irq_get_irq_data(static_cast<unsigned int>(r->start));
    if (!d)
      return -ENXIO;
    u32 type = r->flags & IRQ_TYPE_SENSE_MASK;
    d->common->state_flags = (d->common->state_flags & ~IRQD_TRIGGER_MASK) | type | IRQD_DEFAULT_TRIGGER_SET;
  }
  return static_cast<int>(r->start);
}

int platform_irq_count(platform_device *dev) {
  int ret, nr = 0;
  while ((ret = platform_get_irq(dev, nr)) >= 0)
    nr++;
  return ret == -EPROBE_DEFER ? ret : nr;
}

int platform_get_irq_byname(platform_device *dev, const char *name) {
  resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
  return r ? static_cast<int>(r->start) : -ENXIO;
}

// ---- Devices -------------------------------------------------------------------

struct platform_object {
  platform_device pdev;
  char name[];
};

static void platform_device_release(device *dev) {
  auto *pa = container_of(to_platform_device(dev), platform_object, pdev);
  kfree(pa->pdev.dev.platform_data);
  kfree(pa->pdev.mfd_cell_);
  kfree(pa->pdev.resource_);
  kfree(pa->pdev.driver_override);
  kfree(pa);
}

platform_device *platform_device_alloc(const char *name, int id) {
  size_t len = strlen(name) + 1;
  auto *pa = static_cast<platform_object *>(kzalloc(sizeof(platform_object) + len, GFP_KERNEL));
  if (!pa)
    return nullptr;
  memcpy(pa->name, name, len);
  pa->pdev.name = pa->name;
  pa->pdev.id = id;
  device_initialize(&pa->pdev.dev);
  pa->pdev.dev.release = platform_device_release;
  return &pa->pdev;
}

void platform_device_put(platform_device *pdev) {
  if (pdev)
    put_device(&pdev->dev);
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num) {
  resource *r = nullptr;
  if (res) {
    r = static_cast<resource *>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
    if (!r)
      return -ENOMEM;
  }
  kfree(pdev->resource_);
  pdev->resource_ = r;
  pdev->num_resources = num;
  return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size) {
  void *d = nullptr;
  if (data) {
    d = kmemdup(data, size, GFP_KERNEL);
    if (!d)
      return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = d;
  return 0;
}

int platform_device_add_properties(platform_device *pdev, const property_entry *properties) {
  return device_add_properties(&pdev->dev, properties);
}

int platform_device_add(platform_device *pdev) {
  if (!pdev)
    return -EINVAL;
  if (!pdev->dev.parent)
    pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;

  int ret;
  u32 i = 0;
  switch (pdev->id) {
    default:
      ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
      break;
    case PLATFORM_DEVID_NONE:
      ret = dev_set_name(&pdev->dev, "%s", pdev->name);
      break;
    case PLATFORM_DEVID_AUTO:
      ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
      if (ret < 0)
        return ret;
      pdev->id = ret;
      pdev->id_auto = true;
      ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
      break;
  }
  if (ret)
    goto failed;

  // Memory and I/O windows are claimed in their trees; interrupts are not.
  for (i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource_[i];
    if (r->name == nullptr)
      r->name = dev_name(&pdev->dev);
    resource *p = r->parent;
    if (!p) {
      if (resource_type(r) == IORESOURCE_MEM)
        p = &iomem_resource;
      else if (resource_type(r) == IORESOURCE_IO)
        p = &ioport_resource;
    }
    if (p && insert_resource(p, r)) {
      dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", i, r);
      ret = -EBUSY;
      goto failed;
    }
  }

  ret = device_add(&pdev->dev);
  if (ret == 0)
    return 0;
failed:
  while (i-- > 0) {
    resource *r = &pdev->resource_[i];
    if (r->parent)
      release_resource(r);
  }
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, pdev->id);
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  return ret;
}

void platform_device_del(platform_device *pdev) {
  if (!pdev)
    return;
  device_remove_properties(&pdev->dev);
  device_del(&pdev->dev);
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, pdev->id);
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  for (u32 i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource_[i];
    if (r->parent)
      release_resource(r);
  }
}

int platform_device_register(platform_device *pdev) {
  device_initialize(&pdev->dev);
  return platform_device_add(pdev);
}

void platform_device_unregister(platform_device *pdev) {
  platform_device_del(pdev);
  platform_device_put(pdev);
}

int platform_add_devices(platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0)
        platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

platform_device *platform_device_register_full(const platform_device_info *info) {
  platform_device *pdev = platform_device_alloc(info->name, info->id);
  if (!pdev)
    return static_cast<platform_device *>(ERR_PTR(-ENOMEM));
  pdev->dev.parent = info->parent;
  pdev->dev.fwnode = info->fwnode;
  int ret = 0;
  if (info->dma_mask) {
    pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(u64), GFP_KERNEL));
    if (!pdev->dev.dma_mask) {
      ret = -ENOMEM;
      goto err;
    }
    *pdev->dev.dma_mask = info->dma_mask;
    pdev->dev.coherent_dma_mask = info->dma_mask;
  }
  ret = platform_device_add_resources(pdev, info->res, info->num_res);
  if (ret)
    goto err;
  ret = platform_device_add_data(pdev, info->data, info->size_data);
  if (ret)
    goto err;
  if (info->properties) {
    ret = platform_device_add_properties(pdev, info->properties);
    if (ret)
      goto err;
  }
  ret = platform_device_add(pdev);
  if (ret) {
    if (info->properties)
      device_remove_properties(&pdev->dev);
  err:
    kfree(pdev->dev.dma_mask);
    pdev->dev.dma_mask = nullptr;
    platform_device_put(pdev);
    return static_cast<platform_device *>(ERR_PTR(ret));
  }
  return pdev;
}

// ---- Drivers ---------------------------------------------------------------------

static int platform_drv_probe(device *dev) {
  platform_driver *drv = to_platform_driver(dev->driver);
  int ret = drv->probe ? drv->probe(to_platform_device(dev)) : 0;
  if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
    dev_warn(dev, "probe deferral not supported\n");
    ret = -ENXIO;
  }
  return ret;
}

static int platform_drv_probe_fail(device *) { return -ENXIO; }

static int platform_drv_remove(device *dev) {
  platform_driver *drv = to_platform_driver(dev->driver);
  return drv->remove ? drv->remove(to_platform_device(dev)) : 0;
}

static void platform_drv_shutdown(device *dev) {
  platform_driver *drv = to_platform_driver(dev->driver);
  if (drv->shutdown)
    drv->shutdown(to_platform_device(dev));
}

int __platform_driver_register(platform_driver *drv, module *owner) {
  drv->driver.owner = owner;
  drv->driver.bus = &platform_bus_type;
  drv->driver.probe = platform_drv_probe;
  drv->driver.remove = platform_drv_remove;
  drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner) {
  for (unsigned int i = 0; i < count; i++) {
    int err = __platform_driver_register(drivers[i], owner);
    if (err < 0) {
      printk(KERN_ERR "failed to register platform driver %ps: %d\n", static_cast<const void *>(drivers[i]), err);
      while (i--)
        platform_driver_unregister(drivers[i]);
      return err;
    }
  }
  return 0;
}

void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count) {
  while (count--)
    platform_driver_unregister(drivers[count]);
}

static int has_bound_device(device *, void *) { return 1; }

int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module) {
  if (drv->driver.probe_type_ == PROBE_PREFER_ASYNCHRONOUS) {
    printk(KERN_ERR "%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
           "__platform_driver_probe");
    return -EINVAL;
  }
  // Devices are never hot-plugged for such drivers: bind now or never.
  drv->driver.probe_type_ = PROBE_FORCE_SYNCHRONOUS;
  drv->prevent_deferred_probe = true;
  drv->driver.suppress_bind_attrs = true;
  drv->probe = probe;
  int retval = __platform_driver_register(drv, module);
  if (retval)
    return retval;
  drv->probe = nullptr;
  drv->driver.probe = platform_drv_probe_fail;
  if (driver_for_each_device(&drv->driver, nullptr, nullptr, has_bound_device) == 0) {
    platform_driver_unregister(drv);
    return -ENODEV;
  }
  return 0;
}

// ---- The bus -----------------------------------------------------------------------

static int platform_match_id(const platform_device_id *id, platform_device *pdev) {
  for (; id->name[0]; id++)
    if (strcmp(pdev->name, id->name) == 0) {
      pdev->id_entry = id;
      return 1;
    }
  return 0;
}

static int platform_match(device *dev, device_driver *drv) {
  platform_device *pdev = to_platform_device(dev);
  platform_driver *pdrv = to_platform_driver(drv);
  if (pdev->driver_override)
    return !strcmp(pdev->driver_override, drv->name);
  if (pdrv->id_table)
    return platform_match_id(pdrv->id_table, pdev);
  return strcmp(pdev->name, drv->name) == 0;
}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf) {
  int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
  return len > static_cast<int>(PAGE_SIZE) - 1 ? static_cast<ssize_t>(PAGE_SIZE) - 1 : len;
}

static ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count) {
  platform_device *pdev = to_platform_device(dev);
  if (count >= PAGE_SIZE - 1)
    return -EINVAL;
  char *driver_override = kstrndup(buf, count, GFP_KERNEL);
  if (!driver_override)
    return -ENOMEM;
  char *cp = strchr(driver_override, '\n');
  if (cp)
    *cp = '\0';
  device_lock(dev);
  char *old = pdev->driver_override;
  if (strlen(driver_override)) {
    pdev->driver_override = driver_override;
  } else {
    kfree(driver_override);
    pdev->driver_override = nullptr;
  }
  device_unlock(dev);
  kfree(old);
  return static_cast<ssize_t>(count);
}

static ssize_t driver_override_show(device *dev, device_attribute *, char *buf) {
  device_lock(dev);
  ssize_t len = sprintf(buf, "%s\n", to_platform_device(dev)->driver_override ?: "(null)");
  device_unlock(dev);
  return len;
}

static device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
static device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                    driver_override_store};
static attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
static const attribute_group platform_dev_group = {nullptr, nullptr, nullptr, platform_dev_attrs, nullptr};
static const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

static int platform_uevent(device *dev, kobj_uevent_env *env) {
  (void)add_uevent_var(env, "MODALIAS=%s%s", "platform:", dev_name(dev));
  return 0;
}

bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
};

int platform_bus_init() {
  early_platform_cleanup();
  int error = device_register(&platform_bus);
  if (error) {
    put_device(&platform_bus);
    return error;
  }
  error = bus_register(&platform_bus_type);
  if (error)
    device_unregister(&platform_bus);
  return error;
}

}  // namespace zavik
