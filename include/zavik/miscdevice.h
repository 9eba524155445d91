// Misc character devices: major 10, one minor each (255 asks for a free one).
#pragma once

#include <zavik/list.h>

namespace zavik {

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
  device *this_device;
};

// 0 or a negative error; a dynamic request gets its minor set.
int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);

}  // namespace zavik
