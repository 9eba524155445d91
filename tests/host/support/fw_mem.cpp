// Host half of boot loader addresses (asm/fw/fw_addr.h), and the entry state
// that head.S provides on the target: the saved argument registers and the
// image's command-line area.
#include <vector>

#include <asm/bootinfo.h>
#include <asm/fw/fw_addr.h>

namespace zavik {

u32 fw_boot_args[4];
char __image_cmdline[IMAGE_CMDLINE_SIZE];

namespace {
struct window {
  u32 guest;
  char *mem;
  size_t len;
};
std::vector<window> windows;
}  // namespace

void host::fw_mem_map(u32 guest, void *mem, size_t len) {
  windows.push_back({guest, static_cast<char *>(mem), len});
}

void host::fw_mem_unmap_all() { windows.clear(); }

void *host::fw_mem_translate(u32 guest) {
  if (!guest)
    return nullptr;
  for (const window &w : windows)
    if (guest >= w.guest && guest - w.guest < w.len)
      return w.mem + (guest - w.guest);
  return nullptr;
}

}  // namespace zavik
