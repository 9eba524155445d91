// Aggregate devices: a master brought up once every component its match
// list names has been added, and taken down when any of them goes.
#pragma once

#include <zavik/device.h>

namespace zavik {

struct component_ops {
  int (*bind)(device *comp, device *master, void *master_data);
  void (*unbind)(device *comp, device *master, void *master_data);
};

struct component_master_ops {
  int (*bind)(device *master);
  void (*unbind)(device *master);
};

struct component_match;

// Adds one entry to *matchptr (allocated on first use as a managed resource
// of master); an allocation failure leaves an error pointer there, and a
// later call does nothing.
void component_match_add_release(device *master, component_match **matchptr,
                                 void (*release)(device *master, void *data),
                                 int (*compare)(device *dev, void *data), void *compare_data);
inline void component_match_add(device *master, component_match **matchptr, int (*compare)(device *dev, void *data),
                                void *compare_data) {
  component_match_add_release(master, matchptr, nullptr, compare, compare_data);
}

// 0 (brought up now or later) or a negative error.
[[nodiscard]] int component_master_add_with_match(device *master, const component_master_ops *ops,
                                                  component_match *match);
// ops NULL: the first master of the device.
void component_master_del(device *master, const component_master_ops *ops);

[[nodiscard]] int component_add(device *dev, const component_ops *ops);
void component_del(device *dev, const component_ops *ops);

// From the master's bind and unbind routines (the framework's lock held).
[[nodiscard]] int component_bind_all(device *master, void *master_data);
void component_unbind_all(device *master, void *master_data);

}  // namespace zavik
