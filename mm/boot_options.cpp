// Boot options of the memory set-up, parsed in the early pass before any
// memory is registered: "kernelcore", "movablecore", "memblock" and
// "bootmem_debug"; and those of user address spaces: "stack_guard_gap=",
// "norandmaps" and "coredump_filter=".
#include <asm/page.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/memblock.h>
#include <zavik/mmzone.h>
#include <zavik/sched/mm.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

unsigned long required_kernelcore;
unsigned long required_movablecore;
bool mirrored_kernelcore;
int memblock_debug;
bool bootmem_debug;
unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
int randomize_va_space = 2;
unsigned long default_dump_filter = 0x23ul << 2;  // private and shared anonymous, private huge pages

namespace {

// A size with the usual K/M/G suffixes, in frames.
__init int cmdline_parse_core(char *p, unsigned long *core) {
  if (!p)
    return -EINVAL;
  u64 frames = memparse(p, &p) >> PAGE_SHIFT;
  WARN_ON(frames > 0xffffffffull);
  *core = static_cast<unsigned long>(frames);
  return 0;
}

}  // namespace

__init int cmdline_parse_kernelcore(char *p) {
  if (p && !strcmp(p, "mirror")) {
    mirrored_kernelcore = true;
    return 0;
  }
  return cmdline_parse_core(p, &required_kernelcore);
}

__init int cmdline_parse_movablecore(char *p) { return cmdline_parse_core(p, &required_movablecore); }

__init int early_memblock(char *p) {
  if (p && strstr(p, "debug"))
    memblock_debug = 1;
  return 0;
}

__init int bootmem_debug_setup(char *) {
  bootmem_debug = true;
  return 0;
}

// A decimal page count, taken only when the whole text parses; the option
// stays unconsumed either way.
__init int cmdline_parse_stack_guard_gap(char *p) {
  char *end;
  unsigned long val = simple_strtoul(p, &end, 10);
  if (!*end)
    stack_guard_gap = val << PAGE_SHIFT;
  return 0;
}

__init int disable_randmaps(char *) {
  randomize_va_space = 0;
  return 1;
}

// The dump filter of new spaces whose creator has none: a number in any
// base, placed above the two dumpable-mode bits.
__init int coredump_filter_setup(char *s) {
  default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x7fc;
  return 1;
}

}  // namespace zavik
