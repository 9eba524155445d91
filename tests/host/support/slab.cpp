// Host half of the kmalloc services: malloc underneath, with failure injection
// and a live-block count so tests can check error paths and leaks.
#include <malloc.h>
#include <stdlib.h>

#include <host/alloc.h>
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {
int fail_countdown;
long live_blocks, peak_blocks;
}  // namespace

void host::kmalloc_fail_nth(int n) { fail_countdown = n; }
long host::kmalloc_live() { return live_blocks; }
long host::kmalloc_live_peak() { return peak_blocks; }
void host::reset_kmalloc_peak() { peak_blocks = live_blocks; }

void *__kmalloc(size_t size, gfp_t flags) {
  if (fail_countdown > 0 && --fail_countdown == 0)
    return nullptr;
  void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  if (p && ++live_blocks > peak_blocks)
    peak_blocks = live_blocks;
  return p;
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) {
  return __kmalloc(size, flags);
}

void kfree(const void *ptr) {
  if (!ptr)
    return;
  live_blocks--;
  free(const_cast<void *>(ptr));
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = __kmalloc(len, gfp);
  if (p)
    memcpy(p, src, len);
  return p;
}

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  return static_cast<char *>(kmemdup(s, strlen(s) + 1, gfp));
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strnlen(s, max);
  auto *p = static_cast<char *>(__kmalloc(len + 1, gfp));
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

// User strings on the host are plain memory.
__weak char *strndup_user(const char __user *s, long n) {
  size_t len = strnlen(s, static_cast<size_t>(n));
  if (len == static_cast<size_t>(n))
    return static_cast<char *>(ERR_PTR(-EINVAL));
  return kstrndup(s, len, GFP_KERNEL);
}

// The host cannot tell read-only data apart, so constant copies are real copies.
const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }
void kfree_const(const void *p) { kfree(p); }

}  // namespace zavik

// The usable size of a block, and resizing, for code that asks (packet
// buffers size their data areas by it).
namespace zavik {
__weak size_t ksize(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

__weak void *kmalloc_with_size(size_t size, gfp_t flags, size_t *usable) {
  void *p = __kmalloc(size, flags);
  *usable = ksize(p);
  return p;
}
__weak void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  size_t old = ksize(p);
  if (p && old >= new_size)
    return const_cast<void *>(p);
  void *n = __kmalloc(new_size, flags);
  if (n && p) {
    memcpy(n, p, old);
    kfree(p);
  }
  return n;
}
}  // namespace zavik
