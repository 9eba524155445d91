// Allocation flags (gfp_t): the single bits and the composite masks callers pass
// to the page and slab allocators.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr gfp_t __GFP_DMA = 0x1;
inline constexpr gfp_t __GFP_HIGHMEM = 0x2;
inline constexpr gfp_t __GFP_DMA32 = 0x4;
inline constexpr gfp_t __GFP_MOVABLE = 0x8;
inline constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
inline constexpr gfp_t __GFP_HIGH = 0x20;
inline constexpr gfp_t __GFP_IO = 0x40;
inline constexpr gfp_t __GFP_FS = 0x80;
inline constexpr gfp_t __GFP_COLD = 0x100;
inline constexpr gfp_t __GFP_NOWARN = 0x200;
inline constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x400;
inline constexpr gfp_t __GFP_NOFAIL = 0x800;
inline constexpr gfp_t __GFP_NORETRY = 0x1000;
inline constexpr gfp_t __GFP_MEMALLOC = 0x2000;
inline constexpr gfp_t __GFP_COMP = 0x4000;
inline constexpr gfp_t __GFP_ZERO = 0x8000;
inline constexpr gfp_t __GFP_NOMEMALLOC = 0x10000;
inline constexpr gfp_t __GFP_HARDWALL = 0x20000;
inline constexpr gfp_t __GFP_THISNODE = 0x40000;
inline constexpr gfp_t __GFP_ATOMIC = 0x80000;
inline constexpr gfp_t __GFP_ACCOUNT = 0x100000;
inline constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400000;
inline constexpr gfp_t __GFP_WRITE = 0x800000;
inline constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x1000000;
inline constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;

// All flag bits fit in the low 25 bits of the word.
inline constexpr unsigned __GFP_BITS_SHIFT = 25;
inline constexpr gfp_t __GFP_BITS_MASK = (1u << __GFP_BITS_SHIFT) - 1;

inline constexpr gfp_t GFP_DMA = __GFP_DMA;
inline constexpr gfp_t GFP_DMA32 = __GFP_DMA32;
inline constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM;
inline constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
inline constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
inline constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
inline constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
inline constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
inline constexpr gfp_t GFP_USER = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL;
inline constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
inline constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
inline constexpr gfp_t GFP_TRANSHUGE_LIGHT =
    (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM;
inline constexpr gfp_t GFP_TRANSHUGE = GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM;

static_assert(GFP_KERNEL == 0x14000c0 && GFP_ATOMIC == 0x1080020 && GFP_NOFS == 0x1400040);
static_assert(GFP_HIGHUSER_MOVABLE == 0x14200ca && GFP_TRANSHUGE_LIGHT == 0x342ca &&
              GFP_TRANSHUGE == 0x4342ca);

// The bits that say how hard an allocation may try; kept when an
// allocation for metadata follows a caller's page allocation.
inline constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                          __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                          __GFP_NOMEMALLOC | __GFP_ATOMIC;

// Whether an allocation with these flags may sleep to reclaim memory.
inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// Every allocation's flags are masked with this first. During early start-up
// it lacks I/O, file-system and both reclaim bits, so nothing sleeps or
// recurses into reclaim; the init thread widens it to all flags once the
// scheduler runs.
inline constexpr gfp_t GFP_BOOT_MASK = __GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS);
static_assert(GFP_BOOT_MASK == 0xbfff3f);
extern gfp_t gfp_allowed_mask;

// The highest zone an allocation may use: Movable (1) exactly when the zone
// modifiers are __GFP_HIGHMEM | __GFP_MOVABLE, else Normal (0).
inline constexpr int gfp_zone(gfp_t flags) { return (0x400u >> (flags & 0xf)) & 1; }
static_assert(gfp_zone(GFP_HIGHUSER_MOVABLE) == 1 && gfp_zone(__GFP_MOVABLE) == 0 && gfp_zone(GFP_KERNEL) == 0);

// Whether the mask (and the calling task) may use the emergency reserves.
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
// The rate-limited allocation failure report: the message, the mask, a
// stack dump and the memory summary; nothing with __GFP_NOWARN.
__printf(3, 4) void warn_alloc(gfp_t gfp_mask, void *nodemask, const char *fmt, ...);

}  // namespace zavik
