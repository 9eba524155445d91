// The boot loader's work and the image loaders under it: 32-bit big-endian
// MIPS ELF executables and raw images into physical memory, the initrd
// placed below the boot arguments, and the argument and environment arrays
// laid out at the top of RAM. Guest files are read only when they are regular
// files, and never more of them than the memory they go to can hold.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "bus.h"

namespace zemu {

struct LoadedImage {
  u32 entry = 0;     // ELF entry point
  u32 low = 0;       // lowest loaded virtual address
  u32 high = 0;      // end of the highest loaded segment (memsz included)
  u32 phys_high = 0; // end of the highest segment in physical memory
};

// Loads the PT_LOAD segments of an ELF file into physical memory;
// to_phys maps a segment's virtual address to a physical one (false: refuse).
// Returns false with a message in err.
bool load_elf(Bus& bus, const std::string& path, const std::function<bool(u32 va, u32& pa)>& to_phys,
              LoadedImage& out, std::string& err);
// Loads a raw image at a physical address; a file larger than max_size bytes
// is refused.
bool load_raw(Bus& bus, const std::string& path, u32 pa, u32 max_size, u32& size, std::string& err);
bool is_elf(const std::string& path);

// What the user asks the boot loader to start.
struct BootConfig {
  std::string kernel;   // ELF or raw image
  std::string initrd;   // optional
  std::string append;   // kernel command line from the user
  // Extra boot-loader environment variables, "name=value", after the board's own.
  std::vector<std::string> env;
  bool default_console = true;
};

// Where the boot loader put things (virtual addresses for the processor).
struct BootHandoff {
  u32 entry = 0;   // image offset 0x400
  u32 argc = 0;
  u32 argv = 0;
  u32 envp = 0;
  u32 sp = 0;      // just below the argument area
  std::vector<std::pair<u32, u32>> written;  // physical ranges written (start, length)
};

// The boot loader: loads the kernel (an ELF at its own addresses, or a raw
// image at 0x80060000), places the initrd just below the top 64 KiB of RAM
// and lays out argc/argv/envp there. Neither the image nor the initrd may
// reach into that area. Returns false with a message in err.
bool boot_loader_load(Bus& bus, const BoardProfile& board, const BootConfig& cfg, BootHandoff& out,
                      std::string& err);

}  // namespace zemu
