// The platform bus: devices the board code describes (name, instance id,
// register windows and interrupt lines), drivers matched by name or id
// table, and lookups of a device's resources.
#pragma once

#include <zavik/device.h>
#include <zavik/ioport.h>

namespace zavik {

struct property_entry;
struct mfd_cell;

inline constexpr size_t PLATFORM_NAME_SIZE = 20;

// An entry of a driver's id table; the table ends with an empty name.
struct platform_device_id {
  char name[PLATFORM_NAME_SIZE];
  unsigned long driver_data;
};

inline constexpr int PLATFORM_DEVID_NONE = -1;
inline constexpr int PLATFORM_DEVID_AUTO = -2;

struct platform_device {
  const char *name;
  int id;
  bool id_auto;
  device dev;
  u32 num_resources;
  resource *resource_;
  const platform_device_id *id_entry;
  char *driver_override;  // the only driver this device may bind to, or NULL
  mfd_cell *mfd_cell_;
};

inline platform_device *to_platform_device(device *dev) { return container_of(dev, platform_device, dev); }
inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
  int (*probe)(platform_device *pdev);
  int (*remove)(platform_device *pdev);
  void (*shutdown)(platform_device *pdev);
  int (*suspend)(platform_device *pdev, int state);
  int (*resume)(platform_device *pdev);
  device_driver driver;
  const platform_device_id *id_table;
  bool prevent_deferred_probe;
};

inline platform_driver *to_platform_driver(device_driver *drv) { return container_of(drv, platform_driver, driver); }

struct platform_device_info {
  device *parent;
  fwnode_handle *fwnode;
  const char *name;
  int id;
  const resource *res;
  unsigned int num_res;
  const void *data;
  size_t size_data;
  u64 dma_mask;
  const property_entry *properties;
};

extern device platform_bus;
extern bus_type platform_bus_type;

platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add_properties(platform_device *pdev, const property_entry *properties);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
[[nodiscard]] int platform_add_devices(platform_device **devs, int num);
void platform_device_del(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
void platform_device_put(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_info *info);

inline platform_device *platform_device_register_simple(const char *name, int id, const resource *res,
                                                        unsigned int num) {
  platform_device_info info = {nullptr, nullptr, name, id, res, num, nullptr, 0, 0, nullptr};
  return platform_device_register_full(&info);
}

resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num);
resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name);
int platform_get_irq(platform_device *pdev, unsigned int num);
int platform_irq_count(platform_device *pdev);
int platform_get_irq_byname(platform_device *pdev, const char *name);

[[nodiscard]] int __platform_driver_register(platform_driver *drv, module *owner);
inline int platform_driver_register(platform_driver *drv) { return __platform_driver_register(drv, nullptr); }
void platform_driver_unregister(platform_driver *drv);
[[nodiscard]] int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner);
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
[[nodiscard]] int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module);
inline int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *)) {
  return __platform_driver_probe(drv, probe, nullptr);
}

// ---- Early platform drivers ---------------------------------------------------
// Drivers registered from a command-line option before the driver model
// exists, probed by class without the bus.
inline constexpr int EARLY_PLATFORM_ID_UNSET = -2;
inline constexpr int EARLY_PLATFORM_ID_ERROR = -3;

struct early_platform_driver {
  const char *class_str;
  platform_driver *pdrv;
  list_head list;    // NULL until first registered
  int requested_id;  // -2 unset, -3 unparsable, -1 no id, else the id asked for
  char *buffer;      // optional: the text after the device name
  int bufsize;
};

// buf: the command-line value, or NULL. Returns 0.
int early_platform_driver_register(early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(platform_device **devs, int num);
void early_platform_driver_register_all(char *class_str);
// The number of devices probed.
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
// Dissolves the early device list so that its members can be registered.
void early_platform_cleanup();

}  // namespace zavik
