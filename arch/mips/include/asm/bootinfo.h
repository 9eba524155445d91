// What the boot loader handed over (as the entry code saved it), the physical
// memory map built from it and from the SoC's RAM probe, and the initial RAM
// disk region. All of it is start-up state; the map lives in init-only memory.
#pragma once

#include <zavik/compiler.h>
#include <zavik/init.h>
#include <zavik/types.h>

namespace zavik {

// a0..a3 at entry: argument count, argument vector, environment vector, fourth word.
ZAVIK_ASM_DATA u32 fw_boot_args[4];

// The image head's command-line area behind "CMDLINE:", filled by a tool after the build.
inline constexpr size_t IMAGE_CMDLINE_SIZE = 1024;
ZAVIK_ASM_DATA char __image_cmdline[IMAGE_CMDLINE_SIZE];

// ---- Physical memory map -----------------------------------------------------

enum : long {
  BOOT_MEM_RAM = 1,       // "(usable)"
  BOOT_MEM_ROM_DATA = 2,  // "(ROM data)"
  BOOT_MEM_RESERVED = 3,  // "(reserved)"
  BOOT_MEM_INIT_RAM = 4,  // "(usable after init)"
};

inline constexpr int BOOT_MEM_MAP_MAX = 32;

struct boot_mem_map_entry {
  phys_addr_t addr;
  phys_addr_t size;
  long type;
};

struct boot_mem_map {
  int nr_map;
  boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern boot_mem_map phys_mem_map;
// Set once "mem=" or a complete "memmap=" has described memory.
extern bool user_mem_map;

// Adds [start, start + size) of the type; an overlapping or touching entry of
// the same type is widened instead. Warns on an invalid range, reports a full map.
void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
// Adds [start, end) unless it is empty or start already lies in a region.
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, long type);
// 1 when [start, start + size) lies inside RAM and overlaps no reserved region.
int memory_region_available(phys_addr_t start, phys_addr_t size);
// Prints the map at info level, one " memory: ..." line per entry.
void print_memory_map();
// Sizes RAM at start by finding where it repeats (sizes sz_min .. sz_max,
// doubling) and adds it; sz_max when it never repeats.
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);

// Early options "mem", "memmap", "rd_start", "rd_size".
int early_parse_mem(char *p);
int early_parse_memmap(char *p);
int rd_start_early(char *p);
int rd_size_early(char *p);

// ---- Initial RAM disk ----------------------------------------------------------

// Kernel virtual addresses, 0 when there is none.
struct initrd_region_t {
  unsigned long start;
  unsigned long end;
  bool below_start_ok;  // may lie below the kernel's lowest usable page
};
extern initrd_region_t initrd_region;

// ---- Platform hooks ------------------------------------------------------------

// Reads the boot loader's arguments and environment into the command line.
void prom_init();
void prom_free_prom_memory();
// SoC identification and RAM detection.
void plat_mem_setup();
// SoC clocks and the count register's rate.
void plat_time_init();

}  // namespace zavik
