// Host half of vmalloc: malloc underneath, with failure injection and a
// live-block count so tests can check error paths and leaks.
#include <stdlib.h>

#include <host/vmalloc.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {
int fail_countdown;
long live_blocks;
}  // namespace

void host::vmalloc_fail_nth(int n) { fail_countdown = n; }
long host::vmalloc_live() { return live_blocks; }

void *vmalloc(unsigned long size) {
  if (fail_countdown > 0 && --fail_countdown == 0)
    return nullptr;
  void *p = malloc(size ? size : 1);
  if (p)
    live_blocks++;
  return p;
}

void vfree(const void *addr) {
  if (!addr)
    return;
  live_blocks--;
  free(const_cast<void *>(addr));
}

}  // namespace zavik
