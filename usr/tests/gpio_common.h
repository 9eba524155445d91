// Shared by the GPIO programs: the SoC chip's character device, opened
// through a node made from the number its device shows in sysfs.
#pragma once

#include <zu.h>

namespace zu {

// The open node (made at path), or minus the error.
inline long open_gpiochip0(const char *path) {
  char buf[16] = {};
  long fd = open("/sys/bus/gpio/devices/gpiochip0/dev", O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  unsigned major = 0, minor = 0, *part = &major;
  for (long i = 0; i < n; i++) {
    if (buf[i] == ':')
      part = &minor;
    else if (buf[i] >= '0' && buf[i] <= '9')
      *part = *part * 10 + unsigned(buf[i] - '0');
  }
  constexpr unsigned S_IFCHR = 0020000;
  long r = zu_syscall(NR_mknod, long(path), long(S_IFCHR | 0600), long((major << 8) | minor));
  if (r < 0)
    return r;
  return open(path, O_RDWR);
}

}  // namespace zu
