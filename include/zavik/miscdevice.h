// Misc character devices: major 10, one minor each (255 asks for a free one).
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct attribute_group;
struct device;
struct file_operations;

inline constexpr int MISC_MAJOR = 10;
inline constexpr int MISC_DYNAMIC_MINOR = 255;

struct miscdevice {
  int minor;
  const char *name;
  const file_operations *fops;
  list_head list;
  device *parent;
  device *this_device;  // the class device, set at registration
  const attribute_group **groups;
  const char *nodename;  // the node's path under /dev, or NULL for the name
  unsigned short mode;   // the node's mode, or 0 for the default
};

// 0 or a negative error; a dynamic request gets its minor set.
int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);

}  // namespace zavik
