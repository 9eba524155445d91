// Fault-tolerant reads and writes of memory that may not be mapped (freed
// records, addresses taken from a dump, user pointers in any context). Each
// probe runs with the address limit it is for and with page-fault handling
// off, so a fault ends the copy through the user-copy fix-ups instead of
// sleeping in the fault handler or oopsing.
#include <asm/thread_info.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr unsigned long KERNEL_LIMIT = 0;

// Switches the address limit and disables fault handling for one probe.
struct probe_scope {
  unsigned long saved;
  explicit probe_scope(unsigned long limit) : saved(current_thread_info()->addr_limit) {
    current_thread_info()->addr_limit = limit;
    pagefault_disable();
  }
  ~probe_scope() {
    pagefault_enable();
    current_thread_info()->addr_limit = saved;
  }
  probe_scope(const probe_scope &) = delete;
  probe_scope &operator=(const probe_scope &) = delete;
};

long probe_read(void *dst, const void *src, size_t size, unsigned long limit) {
  __check_object_size(dst, size, false);
  probe_scope scope(limit);
  auto *usrc = reinterpret_cast<const void __user *>(src);
  if (limit != KERNEL_LIMIT && !access_ok(usrc, size))
    return -EFAULT;
  return raw_copy_from_user(dst, usrc, size) ? -EFAULT : 0;
}

long probe_write(void *dst, const void *src, size_t size, unsigned long limit) {
  __check_object_size(src, size, true);
  probe_scope scope(limit);
  auto *udst = reinterpret_cast<void __user *>(dst);
  if (limit != KERNEL_LIMIT && !access_ok(udst, size))
    return -EFAULT;
  return raw_copy_to_user(udst, src, size) ? -EFAULT : 0;
}

}  // namespace

long probe_kernel_read(void *dst, const void *src, size_t size) { return probe_read(dst, src, size, KERNEL_LIMIT); }

long probe_kernel_write(void *dst, const void *src, size_t size) {
  return probe_write(dst, src, size, KERNEL_LIMIT);
}

long probe_user_read(void *dst, const void __user *src, size_t size) {
  return probe_read(dst, reinterpret_cast<const void *>(src), size, USER_ADDR_LIMIT);
}

long probe_user_write(void __user *dst, const void *src, size_t size) {
  return probe_write(reinterpret_cast<void *>(dst), src, size, USER_ADDR_LIMIT);
}

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count) {
  if (count <= 0)
    return 0;
  auto *src = static_cast<const char __user *>(unsafe_addr);
  long n = 0;
  bool fault = false;
  {
    probe_scope scope(KERNEL_LIMIT);
    // Byte by byte: the string may end just before an unmapped page.
    do {
      if (raw_copy_from_user(&dst[n], src + n, 1)) {
        fault = true;
        n++;
        break;
      }
      n++;
    } while (dst[n - 1] && n < count);
  }
  // The last byte stored (or the one that faulted) becomes the terminator.
  dst[n - 1] = '\0';
  return fault ? -EFAULT : n;
}

long strncpy_from_unsafe_user(char *dst, const void __user *unsafe_addr, long count) {
  if (count <= 0)
    return 0;
  long ret;
  {
    probe_scope scope(USER_ADDR_LIMIT);
    ret = __strncpy_from_user_asm(dst, static_cast<const char __user *>(unsafe_addr), count);
  }
  if (ret >= count) {
    // No terminator within count bytes: the string is cut.
    ret = count;
    dst[ret - 1] = '\0';
  } else if (ret > 0) {
    ret++;  // the terminator
  }
  return ret;
}

long strnlen_unsafe_user(const void __user *unsafe_addr, long count) {
  probe_scope scope(USER_ADDR_LIMIT);
  return __strnlen_user_asm(static_cast<const char __user *>(unsafe_addr), count);
}

}  // namespace zavik
