// Shared by the board programs: small sysfs files read whole, and device
// nodes made under /tmp from the number a device shows in sysfs.
#pragma once

#include <zu.h>

namespace zu {

// Reads a small file into text; its length or minus the error.
inline long slurp(const char *path, char *text, long size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), text, size_t(size - 1));
  close(int(fd));
  if (n >= 0)
    text[n] = 0;
  return n;
}

// Makes the node /tmp/NAME of TYPE (S_IFCHR or S_IFBLK) for the device whose
// "dev" file is DEV_FILE and opens it; the descriptor or minus the error.
inline long open_dev_node(const char *dev_file, const char *name, unsigned type, int flags) {
  char text[32], path[96];
  long n = slurp(dev_file, text, sizeof text);
  if (n < 0)
    return n;
  unsigned major = 0, minor = 0, *part = &major;
  for (long i = 0; i < n; i++) {
    if (text[i] == ':')
      part = &minor;
    else if (text[i] >= '0' && text[i] <= '9')
      *part = *part * 10 + unsigned(text[i] - '0');
  }
  snprintf(path, sizeof path, "/tmp/%s", name);
  constexpr long EEXIST = 17;
  long r = zu_syscall(NR_mknod, long(path), long(type | 0600), long((major << 8) | minor));
  if (r < 0 && r != -EEXIST)
    return r;
  return open(path, flags);
}

}  // namespace zu
