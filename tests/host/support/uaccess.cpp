// Host half of the user copies: memcpy, stopping at the simulated fault
// address so tests see the short counts the target's fix-ups produce.
#include <stdint.h>
#include <string.h>

#include <host/uaccess.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {
uintptr_t fault_addr;
int failing_copies;

// Bytes of [p, p + n) before the fault address.
unsigned long readable(const void *p, unsigned long n) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (!fault_addr || a + n <= fault_addr)
    return n;
  return a >= fault_addr ? 0 : fault_addr - a;
}
}  // namespace

void host::user_fault_from(const void *addr) { fault_addr = reinterpret_cast<uintptr_t>(addr); }
void host::user_fault_next_copies(int n) { failing_copies = n; }

bool access_ok(const void __user *addr, unsigned long size) {
  return reinterpret_cast<uintptr_t>(addr) + size >= reinterpret_cast<uintptr_t>(addr);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  unsigned long ok = failing_copies > 0 ? (failing_copies--, 0) : readable(from, n);
  ::memcpy(to, from, ok);
  ::memset(static_cast<char *>(to) + ok, 0, n - ok);
  return n - ok;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  unsigned long ok = readable(to, n);
  ::memcpy(to, from, ok);
  return n - ok;
}

}  // namespace zavik
