// Device properties: the generic dispatch through a node's operations with
// the fall-back from primary to secondary node, and the built-in property
// sets (copies of board code's property arrays) with their lookups.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/property.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The built-in set a device received: its node and its own copy of the entries.
struct property_set {
  // The owner of the set. device_remove_properties compares it with its argument, so a device that
  // merely shares this node does not free a set that belongs to another device.
  device *dev;
  // Embedded by value, because to_pset_node works back from the address of this member to the
  // enclosing set. Its address is what the device stores, so the set must stay allocated as long
  // as a device points at the node.
  fwnode_handle fwnode;
  // Ends with an entry whose name is NULL; the lookups and property_entries_free stop there.
  const property_entry *properties;
};

// A slot call: -EINVAL for a NULL node, -ENXIO when the slot is missing.
#define fwnode_call_int_op(fwnode, op, ...)                                                      \
  ((fwnode) ? ((fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : -ENXIO) \
            : -EINVAL)
// A missing node, table or slot reads as false, so a caller can't tell "no" from "not supported".
// As in the other forms, fwnode is expanded several times: pass a plain variable or field, not an
// expression with side effects.
#define fwnode_call_bool_op(fwnode, op, ...) \
  ((fwnode) && (fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : false)
// NULL stands for a missing node and a missing slot alike. That lets the graph helpers below feed
// one result into the next call without a check in between.
#define fwnode_call_ptr_op(fwnode, op, ...) \
  ((fwnode) && (fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : nullptr)
#define fwnode_call_void_op(fwnode, op, ...)                  \
  do {                                                        \
    if ((fwnode) && (fwnode)->ops && (fwnode)->ops->op)       \
      (fwnode)->ops->op(fwnode, ##__VA_ARGS__);               \
  } while (0)

// Declared ahead of its definition because is_pset_node identifies a node by the address of this
// table, while the table in turn needs the functions that follow.
extern const fwnode_operations pset_fwnode_ops;

// The operations pointer serves as the type tag. Error pointers are refused first, since the
// secondary field may hold one as a marker and must not be dereferenced.
bool is_pset_node(const fwnode_handle *fwnode) { return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &pset_fwnode_ops; }

// NULL for a node of another kind, so the container_of step runs just on nodes that really sit
// inside a property_set. The lookups accept that NULL and treat it as a set without properties.
property_set *to_pset_node(const fwnode_handle *fwnode) {
  return is_pset_node(fwnode) ? container_of(const_cast<fwnode_handle *>(fwnode), property_set, fwnode) : nullptr;
}

// A linear search in array order: when two entries share a name, the first one wins. A NULL set,
// an empty set and an unknown name all give NULL.
const property_entry *pset_prop_get(const property_set *pset, const char *name) {
  if (!pset || !pset->properties)
    return nullptr;
  for (const property_entry *prop = pset->properties; prop->name; prop++)
    if (!strcmp(name, prop->name))
      return prop;
  return nullptr;
}

// The value of name when it holds at least length bytes, else an error pointer.
const void *pset_prop_find(const property_set *pset, const char *propname, size_t length) {
  const property_entry *prop = pset_prop_get(pset, propname);
  if (!prop)
    return ERR_PTR<const void>(-EINVAL);
  // A single value is stored inside the entry itself, an array behind a pointer. The result
  // therefore points into the set and is valid only while the set exists.
  const void *pointer = prop->is_array ? prop->pointer.raw_data : &prop->value;
  if (!pointer)
    return ERR_PTR<const void>(-ENODATA);
  // Asking for less than is stored is fine, asking for more is not: an entry of 8 bytes satisfies
  // one or two u32 values, while three need 12 bytes and give -EOVERFLOW.
  if (length > prop->length)
    return ERR_PTR<const void>(-EOVERFLOW);
  return pointer;
}

// The largest count whose byte size still fits in size_t. With a 32-bit size_t and 4-byte elements
// it is 0x3fffffff; a count of 0x40000001 would multiply out to just 4 bytes and slip past a
// length check.
constexpr size_t prop_max_elems(unsigned int elem_size) { return static_cast<size_t>(-1) / elem_size; }

bool pset_fwnode_property_present(const fwnode_handle *fwnode, const char *propname) {
  return pset_prop_get(to_pset_node(fwnode), propname) != nullptr;
}

// Works in two modes. With val NULL it returns how many elements of elem_size the entry holds;
// otherwise it copies exactly nval elements and returns 0. The bytes are copied as stored, with no
// conversion between element widths.
int pset_fwnode_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size, void *val,
                               size_t nval) {
  const property_set *pset = to_pset_node(fwnode);
  if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
    return -ENXIO;
  // The count is a whole-number division: 8 stored bytes are 2 elements when read as u32 and 8
  // when read as u8. An absent property gives -EINVAL, the code that makes the generic reader try
  // the secondary node.
  if (!val) {
    const property_entry *prop = pset_prop_get(pset, propname);
    if (!prop)
      return -EINVAL;
    return static_cast<int>(prop->length / elem_size);
  }
  // nval * elem_size cannot wrap past the entry's length check: a count
  // that large is refused as an overflow.
  if (nval > prop_max_elems(elem_size))
    return -EOVERFLOW;
  const void *pointer = pset_prop_find(pset, propname, nval * elem_size);
  if (IS_ERR(pointer))
    return PTR_ERR<int>(pointer);
  memcpy(val, pointer, nval * elem_size);
  return 0;
}

// Returns a count rather than 0 on success: the number of strings available when val is NULL, else
// the number stored. The strings are not duplicated; val receives pointers owned by the set.
int pset_fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                           size_t nval) {
  const property_set *pset = to_pset_node(fwnode);
  const property_entry *prop = pset_prop_get(pset, propname);
  if (!prop)
    return -EINVAL;
  // A single string counts as an array of one and lives in value, not behind pointer, so it needs
  // its own branch.
  if (!prop->is_array) {
    if (val && nval)
      *val = prop->value.str;
    return 1;
  }
  size_t count = prop->length / sizeof(const char *);
  if (!val)
    return static_cast<int>(count);
  if (!prop->pointer.str)
    return -ENODATA;
  // A short buffer truncates instead of failing: with 5 strings stored and nval 2, the first two
  // are copied and 2 is returned. The integer reader differs, as it insists on all nval elements.
  size_t n = nval < count ? nval : count;
  memcpy(val, prop->pointer.str, n * sizeof(const char *));
  return static_cast<int>(n);
}

// Empty slots make the integer dispatch return -ENXIO and the pointer dispatch NULL. With get and
// put empty, built-in nodes are not reference counted; device_remove_properties ends their life.
const fwnode_operations pset_fwnode_ops = {
    .get = nullptr,
    .put = nullptr,
    .device_is_available = nullptr,
    .property_present = pset_fwnode_property_present,
    .property_read_int_array = pset_fwnode_read_int_array,
    .property_read_string_array = pset_fwnode_property_read_string_array,
    .get_parent = nullptr,
    .get_next_child_node = nullptr,
    .get_named_child_node = nullptr,
    .get_reference_args = nullptr,
    .graph_get_next_endpoint = nullptr,
    .graph_get_remote_endpoint = nullptr,
    .graph_get_port_parent = nullptr,
    .graph_parse_endpoint = nullptr,
};

// The common path of the typed readers. The secondary node is asked only when the primary answers
// -EINVAL, meaning it lacks the property. Other errors, such as -EOVERFLOW for an entry that is
// too short, are final, so a primary's entry hides one of the same name in the secondary.
int fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                   void *val, size_t nval) {
  int ret = fwnode_call_int_op(fwnode, property_read_int_array, propname, elem_size, val, nval);
  // Both NULL and error pointers are excluded for the secondary: set_secondary_fwnode puts an
  // error pointer there to mark a node that is itself a secondary.
  if (ret == -EINVAL && !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary))
    ret = fwnode_call_int_op(fwnode->secondary, property_read_int_array, propname, elem_size, val, nval);
  return ret;
}

}  // namespace

fwnode_handle *dev_fwnode(device *dev) { return dev->fwnode; }

// ---- Reads -------------------------------------------------------------------

int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval) {
  return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval) {
  return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval) {
  return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval) {
  return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval) {
  // Follows the same -EINVAL rule as the integer reader, but passes a non-negative count back to
  // the caller.
  int ret = fwnode_call_int_op(fwnode, property_read_string_array, propname, val, nval);
  if (ret == -EINVAL && !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary))
    ret = fwnode_call_int_op(fwnode->secondary, property_read_string_array, propname, val, nval);
  return ret;
}

// Reads one element and folds the positive count of the array reader into 0, so callers see just 0
// or a negative error. For an array property this yields the first string.
int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val) {
  int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
  return ret < 0 ? ret : 0;
}

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname) {
  bool ret = fwnode_call_bool_op(fwnode, property_present, propname);
  // Any false answer moves on to the secondary, including one caused by a missing slot, because
  // the boolean result carries no error code to tell them apart.
  if (!ret && !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary))
    ret = fwnode_call_bool_op(fwnode->secondary, property_present, propname);
  return ret;
}

// Returns the index of string among the property's values, or a negative error. It reads twice:
// first with a NULL buffer to learn the count, then into a temporary array of that size.
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string) {
  int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
  if (nval < 0)
    return nval;
  if (nval == 0)
    return -ENODATA;
  // Bounds the allocation. With 4-byte pointers, 1 << 30 entries would already take 2^32 bytes.
  if (nval >= (1 << 30))
    return -ENOMEM;
  auto **values = static_cast<const char **>(kcalloc(static_cast<size_t>(nval), sizeof(const char *), GFP_KERNEL));
  if (!values)
    return -ENOMEM;
  int ret = fwnode_property_read_string_array(fwnode, propname, values, static_cast<size_t>(nval));
  if (ret >= 0) {
    // Searches just the ret pointers the second read delivered, not the nval that were allocated
    // for. A miss is reported as -ENODATA whatever match_string returned.
    ret = match_string(values, static_cast<size_t>(ret), string);
    if (ret < 0)
      ret = -ENODATA;
  }
  // Frees the pointer array alone; the strings still belong to the node.
  kfree(values);
  return ret;
}

int device_property_read_u8_array(device *dev, const char *propname, u8 *val, size_t nval) {
  return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u16_array(device *dev, const char *propname, u16 *val, size_t nval) {
  return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u32_array(device *dev, const char *propname, u32 *val, size_t nval) {
  return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u64_array(device *dev, const char *propname, u64 *val, size_t nval) {
  return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_string_array(device *dev, const char *propname, const char **val, size_t nval) {
  return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_string(device *dev, const char *propname, const char **val) {
  return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}
bool device_property_present(device *dev, const char *propname) {
  return fwnode_property_present(dev_fwnode(dev), propname);
}
int device_property_match_string(device *dev, const char *propname, const char *string) {
  return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

namespace {

// PHY interface mode names, indexed by mode value.
const char *const phy_modes[] = {
    "",      "internal", "mii",    "gmii",   "sgmii", "tbi",    "rev-mii",    "rmii",
    "rgmii", "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii", "moca",
    "qsgmii", "trgmii", "1000base-x", "2500base-x", "rxaui", "xaui", "10gbase-kr",
};

// Refuses group addresses, marked by the lowest bit of the first byte, and the all-zero address. A
// first byte of 0x01 fails the first test, while 0x02 passes it.
bool valid_unicast(const u8 *addr) {
  return !(addr[0] & 1) && (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

// Returns addr itself on success, so the caller can test the result as a pointer. The read fills
// addr before the checks run: on NULL the buffer may hold a rejected address.
void *device_get_mac_addr(device *dev, const char *name, char *addr, int alen) {
  int ret = device_property_read_u8_array(dev, name, reinterpret_cast<u8 *>(addr), static_cast<size_t>(alen));
  if (ret == 0 && alen == 6 && valid_unicast(reinterpret_cast<u8 *>(addr)))
    return addr;
  return nullptr;
}

}  // namespace

// Returns the index in phy_modes, so the order of that table is part of the interface. The
// comparison ignores case: "RGMII" matches "rgmii" and gives 8. A name not in the table gives
// -ENODEV.
int device_get_phy_mode(device *dev) {
  const char *pm;
  int err = device_property_read_string(dev, "phy-mode", &pm);
  // The second name is a fallback for any failure of the first, not just for absence.
  if (err < 0)
    err = device_property_read_string(dev, "phy-connection-type", &pm);
  if (err < 0)
    return err;
  for (size_t i = 0; i < ARRAY_SIZE(phy_modes); i++)
    if (!strcasecmp(pm, phy_modes[i]))
      return static_cast<int>(i);
  return -ENODEV;
}

// Tries the names in order of preference and takes the first usable address. A property that is
// present but fails the checks does not end the search.
void *device_get_mac_address(device *dev, char *addr, int alen) {
  static const char *const names[] = {"mac-address", "local-mac-address", "address"};
  for (const char *name : names)
    if (void *res = device_get_mac_addr(dev, name, addr, alen))
      return res;
  return nullptr;
}

// ---- Nodes and graphs --------------------------------------------------------

fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode) {
  // A node without a get operation is returned as it is, not as NULL, so nodes that are not
  // reference counted work with the same callers.
  if (!fwnode || !fwnode->ops || !fwnode->ops->get)
    return fwnode;
  return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(fwnode_handle *fwnode) { fwnode_call_void_op(fwnode, put); }

fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode) { return fwnode_call_ptr_op(fwnode, get_parent); }

// Consumes the caller's reference on fwnode. The parent must be looked up before the put, since
// the node may be gone afterwards.
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode) {
  fwnode_handle *parent = fwnode_get_parent(fwnode);
  fwnode_handle_put(fwnode);
  return parent;
}

fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child) {
  return fwnode_call_ptr_op(fwnode, get_next_child_node, child);
}

fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname) {
  return fwnode_call_ptr_op(fwnode, get_named_child_node, childname);
}

// Asks the given node alone, without trying the secondary. A built-in set has no such slot and
// gives -ENXIO.
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args) {
  return fwnode_call_int_op(fwnode, get_reference_args, prop, nargs_prop, nargs, index, args);
}

bool fwnode_device_is_available(const fwnode_handle *fwnode) { return fwnode_call_bool_op(fwnode, device_is_available); }

// There is no device-tree description in this system: no device has
// device-tree children.
fwnode_handle *device_get_next_child_node(device *, fwnode_handle *) { return nullptr; }

fwnode_handle *device_get_named_child_node(device *dev, const char *childname) {
  return fwnode_get_named_child_node(dev_fwnode(dev), childname);
}

unsigned int device_get_child_node_count(device *dev) {
  unsigned int count = 0;
  for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
       child = device_get_next_child_node(dev, child))
    count++;
  return count;
}

bool device_dma_supported(device *) { return false; }
int device_get_dma_attr(device *) { return 0; }

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev) {
  return fwnode_call_ptr_op(fwnode, graph_get_next_endpoint, prev);
}

fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode) {
  return fwnode_call_ptr_op(fwnode, graph_get_remote_endpoint);
}

int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint) {
  // Cleared before the dispatch, so on failure the caller finds zeros rather than stack contents.
  // Zero can also be a real port or id, so the return value decides.
  memset(endpoint, 0, sizeof(*endpoint));
  return fwnode_call_int_op(fwnode, graph_parse_endpoint, endpoint);
}

// Climbs from the endpoint to its port, then asks the port's operations for the parent. The port
// is only a stepping stone, and its reference is dropped after the second lookup has used it. A
// NULL endpoint passes through to NULL.
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint) {
  fwnode_handle *port = fwnode_get_parent(endpoint);
  fwnode_handle *parent = fwnode_call_ptr_op(port, graph_get_port_parent);
  fwnode_handle_put(port);
  return parent;
}

fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode) {
  fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
  fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
  fwnode_handle_put(endpoint);
  return parent;
}

fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode) {
  // The remote endpoint is handed over to fwnode_get_next_parent, which releases it, so no put is
  // needed here.
  return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

fwnode_handle *fwnode_graph_get_remote_node(const fwnode_handle *fwnode, u32 port_id, u32 endpoint_id) {
  fwnode_handle *endpoint = nullptr;
  while ((endpoint = fwnode_graph_get_next_endpoint(fwnode, endpoint))) {
    fwnode_endpoint fwnode_ep;
    // An endpoint that can't be parsed is skipped, not treated as the end of the search.
    if (fwnode_graph_parse_endpoint(endpoint, &fwnode_ep) < 0)
      continue;
    if (fwnode_ep.port != port_id || fwnode_ep.id != endpoint_id)
      continue;
    fwnode_handle *remote = fwnode_graph_get_remote_port_parent(endpoint);
    if (!remote)
      return nullptr;
    // The first endpoint with both numbers equal settles the answer: when its remote device is not
    // available the result is NULL, and later endpoints are not tried.
    return fwnode_device_is_available(remote) ? remote : nullptr;
  }
  return nullptr;
}

// ---- Built-in property sets --------------------------------------------------

namespace {

// Frees what the entry owns but not the entry itself, which is part of a larger array. The flags
// choose the union member to free, so they must be valid before this is called.
void property_entry_free_data(const property_entry *p) {
  if (p->is_array) {
    if (p->is_string && p->pointer.str) {
      size_t nval = p->length / sizeof(const char *);
      for (size_t i = 0; i < nval; i++)
        kfree(p->pointer.str[i]);
    }
    kfree(p->pointer.raw_data);
  } else if (p->is_string) {
    kfree(p->value.str);
  }
  kfree(p->name);
}

// A deep copy: a new pointer array and a new copy of each string. NULL strings stay NULL, because
// kcalloc has already cleared the slots that the loop skips.
int property_copy_string_array(property_entry *dst, const property_entry *src) {
  size_t nval = src->length / sizeof(const char *);
  auto **d = static_cast<char **>(kcalloc(nval, sizeof(char *), GFP_KERNEL));
  if (!d)
    return -ENOMEM;
  for (size_t i = 0; i < nval; i++) {
    if (!src->pointer.str[i])
      continue;
    d[i] = kstrdup(src->pointer.str[i], GFP_KERNEL);
    if (!d[i]) {
      // Unwinds just the finished slots: a failure at i = 2 frees d[1] and d[0].
      while (i--)
        kfree(d[i]);
      kfree(d);
      return -ENOMEM;
    }
  }
  dst->pointer.str = d;
  return 0;
}

int property_entry_copy_data(property_entry *dst, const property_entry *src) {
  if (src->is_array) {
    if (!src->length)
      return -ENODATA;
    // An array without data stays without (reads of it give -ENODATA)
    // rather than being copied from NULL.
    if (!src->pointer.raw_data) {
      dst->pointer.raw_data = nullptr;
    } else if (src->is_string) {
      int error = property_copy_string_array(dst, src);
      if (error)
        return error;
    } else {
      dst->pointer.raw_data = kmemdup(src->pointer.raw_data, src->length, GFP_KERNEL);
      if (!dst->pointer.raw_data)
        return -ENOMEM;
    }
  } else if (src->is_string) {
    dst->value.str = src->value.str ? kstrdup(src->value.str, GFP_KERNEL) : nullptr;
    if (src->value.str && !dst->value.str)
      return -ENOMEM;
  } else {
    dst->value = src->value;
  }
  // Length and flags are set before the name is copied, because the failure path below hands dst
  // to property_entry_free_data, which reads them to find the data to release.
  dst->length = src->length;
  dst->is_array = src->is_array;
  dst->is_string = src->is_string;
  dst->name = kstrdup(src->name, GFP_KERNEL);
  if (!dst->name) {
    property_entry_free_data(dst);
    return -ENOMEM;
  }
  return 0;
}

void pset_free_set(property_set *pset) {
  if (!pset)
    return;
  property_entries_free(pset->properties);
  kfree(pset);
}

}  // namespace

property_entry *property_entries_dup(const property_entry *properties) {
  size_t n = 0;
  while (properties[n].name)
    n++;
  // One zeroed entry more than counted, which becomes the terminator: two named entries take three
  // slots, and the NULL name of the last stops later walks.
  auto *p = static_cast<property_entry *>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
  if (!p)
    return ERR_PTR<property_entry>(-ENOMEM);
  for (size_t i = 0; i < n; i++) {
    int ret = property_entry_copy_data(&p[i], &properties[i]);
    if (ret) {
      // The failed entry freed its own parts; the ones before it are whole.
      while (i--)
        property_entry_free_data(&p[i]);
      kfree(p);
      return ERR_PTR<property_entry>(ret);
    }
  }
  return p;
}

void property_entries_free(const property_entry *properties) {
  if (!properties)
    return;
  for (const property_entry *p = properties; p->name; p++)
    property_entry_free_data(p);
  kfree(properties);
}

// Copies the caller's array, so the original may be discarded after success. The set is attached
// as the secondary node: a primary that the device already has keeps precedence in lookups.
int device_add_properties(device *dev, const property_entry *properties) {
  if (!properties)
    return -EINVAL;
  auto *p = static_cast<property_set *>(kzalloc(sizeof(property_set), GFP_KERNEL));
  if (!p)
    return -ENOMEM;
  property_entry *copy = property_entries_dup(properties);
  if (IS_ERR(copy)) {
    kfree(p);
    return PTR_ERR<int>(copy);
  }
  p->properties = copy;
  p->fwnode.ops = &pset_fwnode_ops;
  p->dev = dev;
  set_secondary_fwnode(dev, &p->fwnode);
  return 0;
}

// Handles both places where a set can sit: as the device's own node when there is no other
// primary, or behind the primary. It is detached first and freed last, so the device is not left
// pointing at freed memory.
void device_remove_properties(device *dev) {
  fwnode_handle *fwnode = dev_fwnode(dev);
  if (!fwnode)
    return;
  property_set *pset = to_pset_node(fwnode);
  if (pset) {
    set_primary_fwnode(dev, nullptr);
  } else {
    pset = to_pset_node(fwnode->secondary);
    // With a primary shared between devices, the secondary found here may belong to another
    // device; it is then left attached and not freed.
    if (pset && dev == pset->dev)
      set_secondary_fwnode(dev, nullptr);
  }
  if (pset && dev == pset->dev)
    pset_free_set(pset);
}

// The device's primary and secondary nodes; they live here so that the
// property tests need no device core.
namespace {
// Whether a node heads a chain. Its secondary is then NULL or a real node, while a node attached
// as secondary carries an error pointer there.
bool fwnode_is_primary(const fwnode_handle *fwnode) { return !IS_ERR_OR_NULL(fwnode) && !IS_ERR(fwnode->secondary); }
}  // namespace

void set_primary_fwnode(device *dev, fwnode_handle *fwnode) {
  fwnode_handle *fn = dev->fwnode;
  if (fwnode) {
    // Keeps an existing secondary across the change. If the device had P with secondary S, then fn
    // becomes S and the new primary is linked to S. If the device had S alone, fn is already S.
    if (fwnode_is_primary(fn))
      fn = fn->secondary;
    if (fn) {
      WARN_ON(fwnode->secondary);
      fwnode->secondary = fn;
    }
    dev->fwnode = fwnode;
  } else if (fwnode_is_primary(fn)) {
    // Removing the primary promotes its secondary, or leaves NULL when there was none.
    dev->fwnode = fn->secondary;
    // A parent that shares the node still uses its secondary.
    if (!(dev->parent && fn == dev->parent->fwnode))
      fn->secondary = nullptr;
  } else {
    dev->fwnode = nullptr;
  }
}

void set_secondary_fwnode(device *dev, fwnode_handle *fwnode) {
  // The marker that makes fwnode_is_primary false for this node. Without it, a set that stands
  // alone in dev->fwnode would be taken for a primary, and a later node would be chained behind
  // it.
  if (fwnode)
    fwnode->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
  if (fwnode_is_primary(dev->fwnode))
    dev->fwnode->secondary = fwnode;
  else
    dev->fwnode = fwnode;
}

}  // namespace zavik
