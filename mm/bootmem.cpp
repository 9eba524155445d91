// The boot-time bitmap allocator: one bit per frame of low memory (set: in
// use or not RAM, clear: free), marking and allocation before the page
// allocator exists, and the hand-over of every free frame to the buddy lists
// in free_all_bootmem. Single-threaded start-up only: no locking.
#include <zavik/bitops.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/crashlog.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

// Init builds a map with all frames in use; the set-up then frees the RAM ranges and reserves what
// must be kept, after which allocations search for runs of clear bits. The allocation entry points
// differ in node, limit and whether failure panics, and all end in alloc_bootmem_bdata until the
// slab allocator takes over. Ranges travel as absolute frame numbers and become indices relative
// to node_min_pfn at the bitmap. Searches share a hint and the end of the last allocation, kept in
// the record. free_all_bootmem ends this stage by releasing the map itself.
bootmem_data bootmem_node_data[1];
// Kept in ascending order of node_min_pfn by link_bootmem. mark_bootmem needs that order to follow
// a range across records, and alloc_bootmem_core to stop early at a limit.
LIST_HEAD(bdata_list);
bool reset_managed_pages_done;

// The arguments are evaluated only when debugging is on, so they must have no side effects the
// code relies on.
#define bdebug(fmt, ...)                                                      \
  do {                                                                        \
    if (unlikely(bootmem_debug))                                              \
      pr_info("bootmem::%s " fmt, __func__, ##__VA_ARGS__);                   \
  } while (0)

// The record's index in bootmem_node_data, so it is meaningful just for records in that array.
inline ptrdiff_t bdata_nid(const bootmem_data *bdata) { return bdata - bootmem_node_data; }

inline u32 *bitmap_of(const bootmem_data *bdata) { return static_cast<u32 *>(bdata->node_bootmem_map); }
// Bit 70, for example, is bit 6 of word 2.
inline bool test_bit32(unsigned long nr, const u32 *map) { return (map[nr / 32] >> (nr % 32)) & 1; }
// Set the bit; true when it was set already.
inline bool test_and_set_bit32(unsigned long nr, u32 *map) {
  bool old = test_bit32(nr, map);
  map[nr / 32] |= 1u << (nr % 32);
  return old;
}
// Clear the bit; true when it was set.
inline bool test_and_clear_bit32(unsigned long nr, u32 *map) {
  bool old = test_bit32(nr, map);
  map[nr / 32] &= ~(1u << (nr % 32));
  return old;
}

// Returns size when no clear bit is left, and also when from is already at or past size; the
// allocator takes both as the end of its search.
unsigned long find_next_zero_bit32(const u32 *map, unsigned long size, unsigned long from) {
  for (; from < size; from++)
    if (!test_bit32(from, map))
      return from;
  return size;
}

// For address 0x1001 with 4 KiB pages pfn_up gives 2 and pfn_down gives 1. The 64-bit argument
// keeps the rounding from wrapping near 4 GiB.
inline unsigned long pfn_up(u64 addr) { return static_cast<unsigned long>((addr + PAGE_SIZE - 1) >> PAGE_SHIFT); }
inline unsigned long pfn_down(u64 addr) { return static_cast<unsigned long>(addr >> PAGE_SHIFT); }
// Widened before the shift, so frames at or above 4 GiB keep their high bits where unsigned long
// has 32 bits.
inline u64 pfn_phys(unsigned long pfn) { return static_cast<u64>(pfn) << PAGE_SHIFT; }

void link_bootmem(bootmem_data *bdata) {
  bootmem_data *ent;
  list_for_each_entry(ent, &bdata_list, list) {
    if (bdata->node_min_pfn < ent->node_min_pfn) {
      // Adding at the tail of an entry's own node inserts just before that entry, which keeps the
      // list sorted.
      list_add_tail(&bdata->list, &ent->list);
      return;
    }
  }
  list_add_tail(&bdata->list, &bdata_list);
}

// mapstart is the frame where the bitmap is placed, and end is exclusive. Returns the size of the
// map in bytes. Nothing here treats the map's own frames specially: the set-up must keep them
// marked in use, because free_all_bootmem_core releases them separately.
__init unsigned long init_bootmem_core(bootmem_data *bdata, unsigned long mapstart, unsigned long start,
                                       unsigned long end) {
  bdata->node_bootmem_map = __va(pfn_phys(mapstart));
  bdata->node_min_pfn = start;
  bdata->node_low_pfn = end;
  link_bootmem(bdata);
  // Everything starts in use; the set-up frees the RAM it finds.
  unsigned long mapsize = bootmap_bytes(end - start);
  memset(bdata->node_bootmem_map, 0xff, mapsize);
  bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", bdata_nid(bdata), start, mapstart, end, mapsize);
  return mapsize;
}

__init void __free(bootmem_data *bdata, unsigned long sidx, unsigned long eidx) {
  bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn);
  if (WARN_ON(bdata->node_bootmem_map == nullptr))
    return;
  // The hint moves down to the freed frames; otherwise the next search would start above them and
  // reach them only on its second pass.
  if (bdata->hint_idx > sidx)
    bdata->hint_idx = sidx;
  for (unsigned long idx = sidx; idx < eidx; idx++)
    if (!test_and_clear_bit32(idx, bitmap_of(bdata)))
      BUG();  // a frame freed twice
}

// Marks indices from sidx up to but not including eidx as in use. With BOOTMEM_EXCLUSIVE a frame
// already taken makes the call fail with -EBUSY; without it the overlap is accepted.
__init int __reserve(bootmem_data *bdata, unsigned long sidx, unsigned long eidx, int flags) {
  bool exclusive = flags & BOOTMEM_EXCLUSIVE;
  bdebug("nid=%td start=%lx end=%lx flags=%x\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn, flags);
  if (WARN_ON(bdata->node_bootmem_map == nullptr))
    return 0;
  for (unsigned long idx = sidx; idx < eidx; idx++) {
    if (!test_and_set_bit32(idx, bitmap_of(bdata)))
      continue;
    if (exclusive) {
      // Undoes just what this call marked. Reserving 10 to 13 when 12 is taken frees 10 and 11
      // again and leaves 12 to its holder.
      __free(bdata, sidx, idx);
      return -EBUSY;
    }
    bdebug("silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
  }
  return 0;
}

__init int mark_bootmem_node(bootmem_data *bdata, unsigned long start, unsigned long end, bool reserve,
                             int flags) {
  bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", bdata_nid(bdata), start, end, reserve, flags);
  // Both bounds are checked before the subtraction, as an outside frame would give an index beyond
  // the bitmap.
  BUG_ON(start < bdata->node_min_pfn);
  BUG_ON(end > bdata->node_low_pfn);
  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long eidx = end - bdata->node_min_pfn;
  if (reserve)
    return __reserve(bdata, sidx, eidx, flags);
  __free(bdata, sidx, eidx);
  return 0;
}

// Marks a range that may run over several adjoining records. With records 0 to 100 and 100 to 200,
// the range 90 to 110 is done as 90 to 100 and then 100 to 110. A range not fully covered by
// records is a bug.
__init int mark_bootmem(unsigned long start, unsigned long end, bool reserve, int flags) {
  unsigned long pos = start;
  bootmem_data *bdata;
  list_for_each_entry(bdata, &bdata_list, list) {
    if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
      // Records before the start are skipped, but once part of the range is marked the next record
      // must continue it without a gap.
      BUG_ON(pos != start);
      continue;
    }
    unsigned long max = min(bdata->node_low_pfn, end);
    int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
    if (reserve && err) {
      // The failing record has already undone its own part, so just the frames in earlier records
      // are released. If the first record failed, this range is empty.
      mark_bootmem(start, pos, false, 0);
      return err;
    }
    if (max == end)
      return 0;
    pos = bdata->node_low_pfn;
  }
  BUG();
}

// Alignment applies to the absolute frame number, not to the index. With a base of 3 and a step of
// 4, index 2 is frame 5, which rounds up to frame 8 and so to index 5.
inline unsigned long align_idx(const bootmem_data *bdata, unsigned long idx, unsigned long step) {
  unsigned long base = bdata->node_min_pfn;
  return round_up(idx + base, step) - base;
}

inline unsigned long align_off(const bootmem_data *bdata, unsigned long off, unsigned long align) {
  unsigned long base = static_cast<unsigned long>(pfn_phys(bdata->node_min_pfn));
  return round_up(off + base, align) - base;
}

// First-fit search of one record for size bytes, with goal and limit as physical addresses and a
// limit of 0 meaning none. Returns zeroed memory by its virtual address, or null when nothing
// fits.
__init void *alloc_bootmem_bdata(bootmem_data *bdata, unsigned long size, unsigned long align,
                                 unsigned long goal, unsigned long limit) {
  bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
         PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);
  BUG_ON(!size);
  BUG_ON(align & (align - 1));
  BUG_ON(limit && goal + size > limit);
  if (!bdata->node_bootmem_map)
    return nullptr;

  unsigned long min_pfn = bdata->node_min_pfn;
  unsigned long max_pfn = bdata->node_low_pfn;
  goal >>= PAGE_SHIFT;
  // Rounds down, so a frame the limit cuts through is not used: with 4 KiB pages, 0xffffffff
  // becomes 0xfffff and the last frame below 4 GiB is left out.
  limit >>= PAGE_SHIFT;
  if (limit && max_pfn > limit)
    max_pfn = limit;
  if (max_pfn <= min_pfn)
    return nullptr;

  // An alignment below a page gives a step of one frame; align_off deals with it inside a shared
  // frame.
  unsigned long step = max(align >> PAGE_SHIFT, 1ul);
  unsigned long start;
  // A goal outside this record's range is ignored, and the search starts at the bottom.
  if (goal && min_pfn < goal && goal < max_pfn)
    start = round_up(goal, step);
  else
    start = round_up(min_pfn, step);

  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long midx = max_pfn - bdata->node_min_pfn;
  // Holds the restart index plus one, so that zero can mean no second pass even when the restart
  // index is 0.
  unsigned long fallback = 0;
  if (bdata->hint_idx > sidx) {
    // Search from the hint first, then once more from the goal.
    fallback = sidx + 1;
    sidx = align_idx(bdata, bdata->hint_idx, step);
  }

  for (;;) {
    for (;;) {
      sidx = find_next_zero_bit32(bitmap_of(bdata), midx, sidx);
      // Aligning may move past the clear bit onto a frame in use, so the whole run is checked
      // again below.
      sidx = align_idx(bdata, sidx, step);
      unsigned long eidx = sidx + pfn_up(size);
      if (sidx >= midx || eidx > midx)
        break;
      bool busy = false;
      unsigned long i;
      for (i = sidx; i < eidx; i++)
        if (test_bit32(i, bitmap_of(bdata))) {
          busy = true;
          break;
        }
      if (busy) {
        unsigned long next = align_idx(bdata, i, step);
        // Resumes after the busy frame. With a step of 4 and a base of 0, busy frame 6 leads to 8,
        // while busy frame 8 is itself aligned and leads to 12. Without the extra step the search
        // would stay on the same frame.
        sidx = next == i ? next + step : next;
        continue;
      }

      // Offsets are in bytes from node_min_pfn. If the last allocation ended at 0x1100 and sidx is
      // 2, a 0x200-byte request aligned to 64 starts at 0x1100 and ends at 0x1300, within frame 1,
      // and takes no new frame.
      unsigned long start_off;
      // Small allocations share the previous allocation's last frame.
      if (bdata->last_end_off & (PAGE_SIZE - 1) && pfn_down(bdata->last_end_off) + 1 == sidx)
        start_off = align_off(bdata, bdata->last_end_off, align);
      else
        start_off = static_cast<unsigned long>(pfn_phys(sidx));
      // One when the allocation begins in the shared frame. That frame is already reserved, so it
      // must be skipped or the exclusive reservation below would fail and hit BUG.
      unsigned long merge = pfn_down(start_off) < sidx;
      unsigned long end_off = start_off + size;
      bdata->last_end_off = end_off;
      bdata->hint_idx = pfn_up(end_off);

      if (__reserve(bdata, pfn_down(start_off) + merge, pfn_up(end_off), BOOTMEM_EXCLUSIVE))
        BUG();
      void *region = __va(static_cast<unsigned long>(pfn_phys(bdata->node_min_pfn) + start_off));
      memset(region, 0, size);
      return region;
    }
    if (!fallback)
      return nullptr;
    // Second and last pass, from the goal position set aside earlier; clearing fallback ends the
    // search if this fails as well.
    sidx = align_idx(bdata, fallback - 1, step);
    fallback = 0;
  }
}

// Served by the slab allocator once it runs.
void *alloc_bootmem_from_slab(unsigned long size) {
  // A call this late is reported but still answered. Only the size is passed on; alignment, goal
  // and limit have no effect here.
  WARN_ON_ONCE(true);
  return kzalloc(size, GFP_NOWAIT);
}

__init void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal,
                                unsigned long limit) {
  if (slab_is_available())
    return alloc_bootmem_from_slab(size);
  bootmem_data *bdata;
  list_for_each_entry(bdata, &bdata_list, list) {
    if (goal && bdata->node_low_pfn <= pfn_down(goal))
      continue;
    // Records are sorted, so once one starts at or above the limit, all later ones do too.
    if (limit && bdata->node_min_pfn >= pfn_down(limit))
      break;
    if (void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit))
      return region;
  }
  return nullptr;
}

// Tries with the goal and then once more without it, so the goal is a preference. The limit is
// kept on both tries.
__init void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
                                      unsigned long limit) {
  for (;;) {
    if (void *ptr = alloc_bootmem_core(size, align, goal, limit))
      return ptr;
    if (!goal)
      return nullptr;
    goal = 0;
  }
}

__init void *___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
  if (mem)
    return mem;
  pr_alert("bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

__init void *___alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
                                           unsigned long goal, unsigned long limit) {
  if (slab_is_available())
    return alloc_bootmem_from_slab(size);
  // alloc_bootmem_bdata treats a goal and size that overrun the limit as a bug, so the limit is
  // dropped in that case.
  if (limit && goal + size > limit)
    limit = 0;
  for (;;) {
    if (void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit))
      return ptr;
    // The node's own record failed, so any record that satisfies the goal and limit will do; the
    // goal itself is given up after that.
    if (void *ptr = alloc_bootmem_core(size, align, goal, limit))
      return ptr;
    if (!goal)
      return nullptr;
    goal = 0;
  }
}

// Hands the free frames to the page allocator, in blocks of 32 where possible, followed by the
// frames of the bitmap. Returns how many were released.
__init unsigned long free_all_bootmem_core(bootmem_data *bdata) {
  if (!bdata->node_bootmem_map)
    return 0;
  crashlog_init_bootmem(bdata);
  unsigned long start = bdata->node_min_pfn;
  unsigned long end = bdata->node_low_pfn;
  u32 *map = bitmap_of(bdata);
  unsigned long count = 0;
  bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);

  while (start < end) {
    unsigned long idx = start - bdata->node_min_pfn;
    unsigned long shift = idx & 31;
    // The inverted 32 bits from this frame on: set bits are free frames.
    u32 vec = ~map[idx / 32];
    // When node_min_pfn is no multiple of 32, an aligned frame can sit in the middle of a word.
    // With a base of 8, frame 32 is index 24, so 8 bits come from the first word and 24 from the
    // next.
    if (shift) {
      vec >>= shift;
      if (end - start >= 32)
        vec |= ~map[idx / 32 + 1] << (32 - shift);
    }
    // Drops the bits past the end: with 5 frames left the mask is 31.
    if (end - start < 32 && !shift)
      vec &= static_cast<u32>((1ull << (end - start)) - 1);

    // An order-5 block is 32 frames and must start at a multiple of 32, so the frame number is
    // tested as well as the bits.
    if (!(start & 31) && vec == ~0u && end - start >= 32) {
      __free_pages_bootmem(pfn_to_page(start), start, 5);
      count += 32;
      start += 32;
    } else {
      unsigned long cur = start;
      // Advances to the next multiple of 32, for example from 40 to 64, so later rounds start
      // aligned and may use the block path.
      start = round_down(start + 32, 32ul);
      if (start > end)
        start = end;
      for (; cur < start && vec; vec >>= 1, cur++) {
        if (vec & 1) {
          __free_pages_bootmem(pfn_to_page(cur), cur, 0);
          count++;
        }
      }
    }
  }

  // The bitmap itself.
  page *p = virt_to_page(bdata->node_bootmem_map);
  // These frames were marked in use, so the loop above passed over them. They can go now that the
  // map has been read to its end.
  unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
  count += pages;
  while (pages--) {
    __free_pages_bootmem(p, page_to_pfn(p), 0);
    p++;
  }
  // Later allocations from this record return null, and marking calls warn instead of touching the
  // released map.
  bdata->node_bootmem_map = nullptr;
  bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
  return count;
}

}  // namespace

// Rounded to whole 32-bit words because the bitmap is accessed that way: 33 frames need 5 bytes
// and get 8.
unsigned long bootmap_bytes(unsigned long pages) { return round_up(DIV_ROUND_UP(pages, 8), 4ul); }

// With 4 KiB pages one map page covers 32768 frames, and 32769 frames need two.
unsigned long bootmem_bootmap_pages(unsigned long pages) {
  return PAGE_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT;
}

__init unsigned long init_bootmem_node(pglist_data *pgdat, unsigned long mapstart, unsigned long startpfn,
                                       unsigned long endpfn) {
  pgdat->bdata = &bootmem_node_data[0];
  return init_bootmem_core(pgdat->bdata, mapstart, startpfn, endpfn);
}

// Despite its name, pages serves as the end frame: the record covers frames 0 to pages, and start
// is where the bitmap is placed. As in init_bootmem_node, the call links the single record into
// the list, so just one of the two may run, and once.
__init unsigned long init_bootmem(unsigned long start, unsigned long pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  NODE_DATA(0)->bdata = &bootmem_node_data[0];
  return init_bootmem_core(NODE_DATA(0)->bdata, start, 0, pages);
}

// Rounds inward so that a partly covered frame stays in use. With 4 KiB pages, 0x2000 bytes from
// 0x1800 free frame 2 alone, and a range without a whole frame frees nothing.
__init void free_bootmem_node(pglist_data *pgdat, unsigned long physaddr, unsigned long size) {
  unsigned long start = pfn_up(physaddr);
  unsigned long end = pfn_down(static_cast<u64>(physaddr) + size);
  if (start < end)
    mark_bootmem_node(pgdat->bdata, start, end, false, 0);
}

__init void free_bootmem(unsigned long physaddr, unsigned long size) {
  unsigned long start = pfn_up(physaddr);
  unsigned long end = pfn_down(static_cast<u64>(physaddr) + size);
  if (start < end)
    mark_bootmem(start, end, false, 0);
}

// Rounds outward, the opposite of freeing, so partly covered frames are protected too: 0x2000
// bytes from 0x1800 reserve frames 1 to 3.
__init int reserve_bootmem_node(pglist_data *pgdat, unsigned long physaddr, unsigned long size, int flags) {
  unsigned long start = pfn_down(physaddr);
  unsigned long end = pfn_up(static_cast<u64>(physaddr) + size);
  return mark_bootmem_node(pgdat->bdata, start, end, true, flags);
}

__init int reserve_bootmem(unsigned long addr, unsigned long size, int flags) {
  unsigned long start = pfn_down(addr);
  unsigned long end = pfn_up(static_cast<u64>(addr) + size);
  return mark_bootmem(start, end, true, flags);
}

// Bypasses the bitmap and gives whole frames straight to the page allocator, for use once the map
// is gone. It therefore adds to totalram_pages itself.
void free_bootmem_late(unsigned long physaddr, unsigned long size) {
  unsigned long cursor = pfn_up(physaddr);
  unsigned long end = pfn_down(static_cast<u64>(physaddr) + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

__init void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

__init void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem(size, align, goal, 0);
}

__init void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal) {
  // This limit keeps the memory below 4 GiB; the variants without low in their name pass 0 for no
  // limit.
  return ___alloc_bootmem(size, align, goal, 0xffffffff);
}

__init void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, 0xffffffff);
}

__init void *__alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
                                          unsigned long goal) {
  return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

__init void *___alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal, unsigned long limit) {
  void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
  if (ptr)
    return ptr;
  pr_alert("bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

__init void *__alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                  unsigned long goal) {
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

__init void *__alloc_bootmem_node_high(pglist_data *pgdat, unsigned long size, unsigned long align,
                                       unsigned long goal) {
  // No high range is requested: this gives the same result as __alloc_bootmem_node.
  return __alloc_bootmem_node(pgdat, size, align, goal);
}

__init void *__alloc_bootmem_low_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                      unsigned long goal) {
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0xffffffff);
}

// ---- Hand-over -----------------------------------------------------------------------

void __free_pages_bootmem(page *p, unsigned long, unsigned int order) {
  // Turns reserved boot pages into one free block. All counts are cleared, then the first page
  // gets the single reference that __free_pages drops to release the block.
  unsigned long nr = 1ul << order;
  for (unsigned long i = 0; i < nr; i++) {
    __clear_page_flag(p + i, PG_reserved);
    set_page_count(p + i, 0);
  }
  page_zone(p)->managed_pages += nr;
  set_page_refcounted(p);
  __free_pages(p, order);
}

// Zone counts restart at zero so that __free_pages_bootmem can add up the frames actually handed
// over. The flag keeps a second call from wiping counts already built up.
__init void reset_all_zones_managed_pages() {
  if (reset_managed_pages_done)
    return;
  for_each_zone(z) z->managed_pages = 0;
  reset_managed_pages_done = true;
}

// The reset must come first, as releasing the frames raises the zone counts. The result includes
// the frames that held the bitmaps.
__init unsigned long free_all_bootmem() {
  reset_all_zones_managed_pages();
  unsigned long total_pages = 0;
  bootmem_data *bdata;
  list_for_each_entry(bdata, &bdata_list, list) total_pages += free_all_bootmem_core(bdata);
  totalram_pages += total_pages;
  return total_pages;
}

// Flags the page records of a byte range as reserved, rounding outward to whole frames with end
// exclusive. Frame numbers without a page record are skipped, so the range may contain holes.
__init void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) {
  unsigned long start_pfn = pfn_down(start);
  unsigned long end_pfn = pfn_up(end);
  for (; start_pfn < end_pfn; start_pfn++) {
    if (!pfn_valid(start_pfn))
      continue;
    page *p = pfn_to_page(start_pfn);
    INIT_LIST_HEAD(&p->lru);
    set_page_flag(p, PG_reserved);
  }
}

}  // namespace zavik
