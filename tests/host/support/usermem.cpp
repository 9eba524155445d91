// Host halves of the raw user copies, the user clear, the address limit,
// the object-size check, user-page pinning and the vector copy of readv.
// The copies go through the host copy_from_user/copy_to_user, so they see
// the simulated fault address; user pages can be pinned when they lie in
// the RAM arena.
#include <string.h>

#include <host/page_alloc.h>
#include <host/usermem.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

bool host::kernel_ds;
int host::object_size_checks;

bool uaccess_kernel() { return host::kernel_ds; }

__weak void __check_object_size(const void *, unsigned long, bool) { host::object_size_checks++; }

// copy_from_user zero-fills what it could not copy; the raw copy must leave
// the destination alone, so it goes through a bounce buffer.
unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n) {
  auto *dst = static_cast<unsigned char *>(to);
  auto *src = static_cast<const unsigned char *>(from);
  unsigned char bounce[256];
  while (n) {
    unsigned long chunk = n < sizeof(bounce) ? n : sizeof(bounce);
    unsigned long left = copy_from_user(bounce, src, chunk);
    ::memcpy(dst, bounce, chunk - left);
    if (left)
      return n - (chunk - left);
    dst += chunk;
    src += chunk;
    n -= chunk;
  }
  return 0;
}

unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n) { return copy_to_user(to, from, n); }

unsigned long clear_user(void __user *to, unsigned long n) {
  if (!access_ok(to, n))
    return n;
  static const unsigned char zeros[256] = {};
  auto *dst = static_cast<unsigned char *>(to);
  while (n) {
    unsigned long chunk = n < sizeof(zeros) ? n : sizeof(zeros);
    unsigned long left = copy_to_user(dst, zeros, chunk);
    if (left)
      return n - (chunk - left);
    dst += chunk;
    n -= chunk;
  }
  return 0;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int, page **pages) {
  start &= PAGE_MASK;
  int n = 0;
  for (; n < nr_pages; n++, start += PAGE_SIZE) {
    unsigned long base = reinterpret_cast<unsigned long>(host::ram_base);
    unsigned char c;
    if (start < base || start >= base + host::ram_pages * PAGE_SIZE ||
        copy_from_user(&c, reinterpret_cast<const void *>(start), 1))
      break;
    page *p = virt_to_page(reinterpret_cast<void *>(start));
    get_page(p);
    pages[n] = p;
  }
  return n ? n : -EFAULT;
}

__weak ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec *fast_pointer, iovec **ret_pointer) {
  iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0)
    goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(iovec))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    size_t len = iov[seg].iov_len;
    if (static_cast<ssize_t>(len) < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && !access_ok(iov[seg].iov_base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = MAX_RW_COUNT - static_cast<size_t>(ret);
      iov[seg].iov_len = len;
    }
    ret += static_cast<ssize_t>(len);
  }
out:
  *ret_pointer = iov;
  return ret;
}

}  // namespace zavik
