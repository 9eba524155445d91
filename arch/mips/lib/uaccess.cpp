// The checked user copies: the range must lie below the thread's address
// limit (all of memory for a kernel thread), then the raw copies do the work
// and turn a fault into a short count.
#include <asm/thread_info.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

bool uaccess_kernel() { return current_thread_info()->addr_limit == 0; }

bool access_ok(const void __user *addr, unsigned long size) {
  unsigned long mask = current_thread_info()->addr_limit;
  unsigned long start = reinterpret_cast<unsigned long>(addr);
  unsigned long end = start + size;
  return end >= start && ((start | end | size) & mask) == 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  unsigned long left = n;
  if (access_ok(from, n))
    left = raw_copy_from_user(to, from, n);
  if (left)
    memset(static_cast<char *>(to) + (n - left), 0, left);
  return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  if (!access_ok(to, n))
    return n;
  return raw_copy_to_user(to, from, n);
}

}  // namespace zavik
