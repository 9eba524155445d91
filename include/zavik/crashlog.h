// The crash log kept across warm reboots: the area's layout, the boot-memory
// hooks that place it and the formatted append used by its dump.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct bootmem_data;
struct debugfs_blob;

inline constexpr u32 CRASHLOG_MAGIC = 0xa1eedead;
inline constexpr size_t CRASHLOG_SIZE = 16384;
inline constexpr size_t CRASHLOG_TEXT_SIZE = CRASHLOG_SIZE - 8;

// The area in RAM, in the processor's (big-endian) byte order.
struct crashlog_area {
  u32 magic;  // CRASHLOG_MAGIC when the area holds a valid log
  u32 len;    // text bytes used
  char data[CRASHLOG_TEXT_SIZE];
};
static_assert(sizeof(crashlog_area) == CRASHLOG_SIZE);

// Boot memory calls these for each memory region added and for each node
// handed to the page allocator; the first region that can hold the area wins.
void crashlog_init_memblock(phys_addr_t base, phys_addr_t size);
void crashlog_init_bootmem(bootmem_data *bdata);

// Appends to the area; text that does not fit is dropped.
__printf(1, 2) void crashlog_printf(const char *fmt, ...);

// The previous boot's text (size 0 when there was none).
extern debugfs_blob crashlog_blob;

}  // namespace zavik
