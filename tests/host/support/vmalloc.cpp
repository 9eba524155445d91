// Host half of vmalloc: malloc underneath, with failure injection and a
// live-block count so tests can check error paths and leaks. The live blocks
// are remembered so that kvfree can tell them from kmalloc blocks.
#include <stdint.h>
#include <stdlib.h>

#include <host/vmalloc.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {
int fail_countdown;
long live_blocks;
// Enough for what one test keeps at once; more stops the test loudly.
constexpr int MAX_TRACKED = 256;
uintptr_t tracked[MAX_TRACKED];

void track(uintptr_t p) {
  for (auto &slot : tracked)
    if (!slot) {
      slot = p;
      return;
    }
  abort();
}

void untrack(uintptr_t p) {
  for (auto &slot : tracked)
    if (slot == p) {
      slot = 0;
      return;
    }
}
}  // namespace

void host::vmalloc_fail_nth(int n) { fail_countdown = n; }
long host::vmalloc_live() { return live_blocks; }

void *vmalloc(unsigned long size) {
  if (fail_countdown > 0 && --fail_countdown == 0)
    return nullptr;
  void *p = malloc(size ? size : 1);
  if (p) {
    live_blocks++;
    track(reinterpret_cast<uintptr_t>(p));
  }
  return p;
}

__weak void *vzalloc(unsigned long size) {
  void *p = vmalloc(size);
  if (p)
    __builtin_memset(p, 0, size ? size : 1);
  return p;
}

void *__vmalloc_node_flags_caller(unsigned long size, int, gfp_t flags, const void *) {
  void *p = vmalloc(size);
  if (p && (flags & __GFP_ZERO))
    __builtin_memset(p, 0, size ? size : 1);
  return p;
}

bool is_vmalloc_or_module_addr(const void *addr) {
  for (uintptr_t slot : tracked)
    if (slot && slot == reinterpret_cast<uintptr_t>(addr))
      return true;
  return false;
}

void vfree(const void *addr) {
  if (!addr)
    return;
  untrack(reinterpret_cast<uintptr_t>(addr));
  live_blocks--;
  free(const_cast<void *>(addr));
}

}  // namespace zavik
