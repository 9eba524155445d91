// Attribute containers: extra class devices, with extra files, attached to
// devices of another hierarchy; and transport classes built on them.
#pragma once

#include <zavik/device.h>
#include <zavik/klist.h>
#include <zavik/list.h>

namespace zavik {

inline constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;  // observe only, create nothing

struct attribute_container {
  list_head node;
  klist containers;  // the class devices it made
  class_ *cls;
  const attribute_group *grp;
  device_attribute **attrs;  // NULL-terminated; a container has attrs or grp, not both
  int (*match)(attribute_container *cont, device *dev);
  unsigned long flags;
};

int attribute_container_register(attribute_container *cont);
// -EBUSY while the container still has class devices.
[[nodiscard]] int attribute_container_unregister(attribute_container *cont);
using attribute_container_fn = int (*)(attribute_container *cont, device *dev, device *classdev);
void attribute_container_add_device(device *dev, attribute_container_fn fn);
void attribute_container_remove_device(device *dev, void (*fn)(attribute_container *cont, device *dev,
                                                               device *classdev));
void attribute_container_device_trigger(device *dev, attribute_container_fn fn);
void attribute_container_trigger(device *dev, int (*fn)(attribute_container *cont, device *dev));
int attribute_container_add_attrs(device *classdev);
int attribute_container_add_class_device(device *classdev);
int attribute_container_add_class_device_adapter(attribute_container *cont, device *dev, device *classdev);
void attribute_container_remove_attrs(device *classdev);
void attribute_container_class_device_del(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);
attribute_container *attribute_container_classdev_to_container(device *classdev);

struct transport_container;

// The steps of a transport class; classdev is NULL for an anonymous class.
struct transport_class {
  class_ cls;
  int (*setup)(transport_container *tc, device *dev, device *classdev);
  int (*configure)(transport_container *tc, device *dev, device *classdev);
  int (*remove)(transport_container *tc, device *dev, device *classdev);
};

struct transport_container {
  attribute_container ac;
  const attribute_group *statistics;
};

struct anon_transport_class {
  transport_class tclass;
  attribute_container container;
};

[[nodiscard]] int transport_class_register(transport_class *tc);
void transport_class_unregister(transport_class *tc);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
inline int transport_container_register(transport_container *tc) { return attribute_container_register(&tc->ac); }
inline int transport_container_unregister(transport_container *tc) { return attribute_container_unregister(&tc->ac); }
void transport_setup_device(device *dev);
void transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);

}  // namespace zavik
