// Loading guest images: 32-bit big-endian MIPS ELF executables and raw images.
#pragma once
#include <functional>
#include <string>

#include "bus.h"

namespace zemu {

struct LoadedImage {
  u32 entry = 0;     // ELF entry point
  u32 low = 0;       // lowest loaded virtual address
  u32 high = 0;      // end of the highest loaded segment (memsz included)
};

// Loads the PT_LOAD segments of an ELF file into physical memory;
// to_phys maps a segment's virtual address to a physical one (false: refuse).
// Returns false with a message in err.
bool load_elf(Bus& bus, const std::string& path, const std::function<bool(u32 va, u32& pa)>& to_phys,
              LoadedImage& out, std::string& err);
// Loads a raw image at a physical address.
bool load_raw(Bus& bus, const std::string& path, u32 pa, u32& size, std::string& err);
bool is_elf(const std::string& path);

}  // namespace zemu
