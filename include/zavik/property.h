// Device properties: reads by name through a device's description node
// (primary, then secondary), node and graph walks as dispatch points, and
// the one node kind this system has, the built-in property set board code
// attaches to a device.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct device;
struct fwnode_handle;
struct fwnode_endpoint;
struct fwnode_reference_args;

struct fwnode_operations {
  fwnode_handle *(*get)(fwnode_handle *fwnode);
  void (*put)(fwnode_handle *fwnode);
  bool (*device_is_available)(const fwnode_handle *fwnode);
  bool (*property_present)(const fwnode_handle *fwnode, const char *propname);
  int (*property_read_int_array)(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                 void *val, size_t nval);
  int (*property_read_string_array)(const fwnode_handle *fwnode, const char *propname, const char **val,
                                    size_t nval);
  fwnode_handle *(*get_parent)(const fwnode_handle *fwnode);
  fwnode_handle *(*get_next_child_node)(const fwnode_handle *fwnode, fwnode_handle *child);
  fwnode_handle *(*get_named_child_node)(const fwnode_handle *fwnode, const char *name);
  int (*get_reference_args)(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                            unsigned int nargs, unsigned int index, fwnode_reference_args *args);
  fwnode_handle *(*graph_get_next_endpoint)(const fwnode_handle *fwnode, fwnode_handle *prev);
  fwnode_handle *(*graph_get_remote_endpoint)(const fwnode_handle *fwnode);
  fwnode_handle *(*graph_get_port_parent)(fwnode_handle *fwnode);
  int (*graph_parse_endpoint)(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
};

struct fwnode_handle {
  fwnode_handle *secondary;  // or an error pointer: this handle is a secondary
  const fwnode_operations *ops;
};

struct fwnode_endpoint {
  unsigned int port;
  unsigned int id;
  const fwnode_handle *local_fwnode;
};

// One built-in property; arrays of them end with a NULL name.
struct property_entry {
  const char *name;
  size_t length;  // bytes of the value (string arrays: one pointer per string)
  bool is_array;
  bool is_string;
  union {
    union {
      const void *raw_data;
      const u8 *u8_data;
      const u16 *u16_data;
      const u32 *u32_data;
      const u64 *u64_data;
      const char *const *str;
    } pointer;
    union {
      u8 u8_data;
      u16 u16_data;
      u32 u32_data;
      u64 u64_data;
      const char *str;
    } value;
  };
};

fwnode_handle *dev_fwnode(device *dev);

// Reads: with a NULL destination the element (string) count, else 0 (for
// strings the number copied). -EINVAL: no such property (or NULL node),
// -ENXIO: the node cannot read, -EOVERFLOW: fewer elements, -ENODATA.
int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val);
bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname);
// Index of string in the property's strings, or -ENODATA.
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string);

int device_property_read_u8_array(device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(device *dev, const char *propname, const char **val);
bool device_property_present(device *dev, const char *propname);
int device_property_match_string(device *dev, const char *propname, const char *string);

// The PHY interface mode named by "phy-mode" (or "phy-connection-type"),
// the read error, or -ENODEV.
int device_get_phy_mode(device *dev);
// addr holding the first valid unicast address of "mac-address",
// "local-mac-address" or "address", or NULL.
void *device_get_mac_address(device *dev, char *addr, int alen);

// Nodes and graphs: dispatch points (NULL, false or an error without a slot).
fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode);
void fwnode_handle_put(fwnode_handle *fwnode);
fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode);
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname);
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args);
bool fwnode_device_is_available(const fwnode_handle *fwnode);
fwnode_handle *device_get_next_child_node(device *dev, fwnode_handle *child);
fwnode_handle *device_get_named_child_node(device *dev, const char *childname);
unsigned int device_get_child_node_count(device *dev);
bool device_dma_supported(device *dev);
int device_get_dma_attr(device *dev);

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev);
fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint);
fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_node(const fwnode_handle *fwnode, u32 port, u32 endpoint);

// Built-in property sets.
// A deep copy (with terminator), or an error pointer (-ENOMEM, -ENODATA).
[[nodiscard]] property_entry *property_entries_dup(const property_entry *properties);
void property_entries_free(const property_entry *properties);
// Attaches a copy of properties as the device's (secondary) node; 0,
// -EINVAL for NULL, -ENOMEM, -ENODATA.
[[nodiscard]] int device_add_properties(device *dev, const property_entry *properties);
void device_remove_properties(device *dev);

// The device's node: fwnode becomes the primary (NULL: the primary is
// dropped), or the secondary node.
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);

}  // namespace zavik
