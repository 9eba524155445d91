// Copies of strings and buffers into kmalloc memory, and large allocations
// that may fall back to virtually contiguous memory.
#include <asm/page.h>
#include <asm/sections.h>
#include <zavik/bug.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

bool is_kernel_rodata(const void *p) {
  auto addr = static_cast<const char *>(p);
  return addr >= __start_rodata && addr < __end_rodata;
}

}  // namespace

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strlen(s) + 1;
  auto *buf = static_cast<char *>(kmalloc_track_caller(len, gfp));
  if (buf)
    memcpy(buf, s, len);
  return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s))
    return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *p) {
  if (!is_kernel_rodata(p))
    kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strnlen(s, max);
  auto *buf = static_cast<char *>(kmalloc_track_caller(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = kmalloc_track_caller(len, gfp);
  if (p)
    memcpy(p, src, len);
  return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp) {
  if (!s)
    return nullptr;
  auto *buf = static_cast<char *>(kmalloc_track_caller(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

void *kvmalloc_node(size_t size, gfp_t flags, int) {
  // Only sleeping requests can take the virtually contiguous fallback.
  WARN_ON_ONCE_AT("mm/util.c", 381, (flags & GFP_KERNEL) != GFP_KERNEL);
  if (size <= PAGE_SIZE)
    return __kmalloc(size, flags);
  gfp_t kmalloc_flags = flags | __GFP_NOWARN;
  if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
    kmalloc_flags |= __GFP_NORETRY;
  // FIXME: falls back to vmalloc with the caller's flags once kernel
  // virtual areas exist; until then the kmalloc attempt is all there is.
  return __kmalloc(size, kmalloc_flags);
}

void kvfree(const void *addr) {
  // FIXME: addresses in the vmalloc range go to vfree once it exists.
  kfree(addr);
}

}  // namespace zavik
