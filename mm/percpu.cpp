// Per-processor memory. With one processor every allocation is a single copy
// in ordinary memory, served from chunks of one 32 KiB unit: 4-byte granules
// tracked by an allocation bitmap and a boundary bitmap, with free-run hints
// per page (block) and per chunk so that most requests skip what cannot hold
// them. Chunks sit on slot lists by free space; a work item releases surplus
// empty chunks and keeps a few empty pages in stock for atomic requests.
// Every chunk is backed by real pages from the start.
#include <asm/page.h>
#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/numa.h>
#include <zavik/panic.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

#include "percpu-internal.h"

namespace zavik {

// Hands out zeroed areas from chunks and takes them back by address. pcpu_alloc searches the slot
// lists upwards, lets the hints propose a place, claims it in the bitmaps and files the chunk
// under its new slot; free_percpu undoes this. Interrupts are off whenever maps, hints, slot lists
// or page counts of a listed chunk change, while pcpu_alloc_mutex keeps blocking allocations and
// the balance work from making or destroying chunks at the same time. setup_per_cpu_areas must run
// first, as it sets the unit size, the slot lists and the first chunk.
list_head *pcpu_slot;
int pcpu_nr_slots;
pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
// The sum of nr_empty_pop_pages over the chunks, the reserved one left out by the hint refresh. It
// decides when the balance work is called and how much it adds.
int pcpu_nr_empty_pop_pages;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
int pcpu_unit_pages;
int pcpu_unit_size;
void *pcpu_base_addr;
DEFINE_MUTEX(pcpu_alloc_mutex);
work_struct pcpu_balance_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(pcpu_balance_work.entry),
                                 pcpu_balance_workfn};

namespace {

constexpr int BLOCK_BITS = PCPU_BITMAP_BLOCK_BITS;
// Below the low mark an allocation calls the balance work, which then fills up to the high mark.
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr int PCPU_SLOT_BASE_SHIFT = 5;

int pcpu_chunk_struct_size;
// Failures still to be reported with a stack dump; at zero they become silent.
int pcpu_warn_limit = 10;

int pfn_up(unsigned long x) { return static_cast<int>((x + PAGE_SIZE - 1) >> PAGE_SHIFT); }
int pfn_down(unsigned long x) { return static_cast<int>(x >> PAGE_SHIFT); }
int align_up(int x, int a) { return (x + a - 1) & ~(a - 1); }
int align_down(int x, int a) { return x & ~(a - 1); }

int pcpu_chunk_map_bits(const pcpu_chunk *chunk) { return chunk->nr_pages * BLOCK_BITS; }
int pcpu_chunk_nr_blocks(const pcpu_chunk *chunk) { return chunk->nr_pages; }
int block_index(int off) { return off / BLOCK_BITS; }
int block_off(int off) { return off & (BLOCK_BITS - 1); }
int block_off_to_off(int index, int off) { return index * BLOCK_BITS + off; }
// Blocks are 1024 bits, a whole number of longs, so a block's part of the map can be searched as a
// bitmap of its own with offsets from 0.
unsigned long *pcpu_index_alloc_map(pcpu_chunk *chunk, int index) {
  return chunk->alloc_map + index * BLOCK_BITS / BITS_PER_LONG;
}

// Sizes below 16 bytes share slot 1, and from there each doubling takes the next slot: 16 to 31
// bytes give slot 2, 4096 gives 13 - 5 + 2 = 10.
int __pcpu_size_to_slot(int size) { return max(fls(size) - PCPU_SLOT_BASE_SHIFT + 2, 1); }

int pcpu_size_to_slot(int size) {
  // A wholly free chunk gets the last slot to itself, so that pcpu_alloc and the balance work can
  // find spare chunks without looking at sizes.
  if (size == pcpu_unit_size)
    return pcpu_nr_slots - 1;
  return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const pcpu_chunk *chunk) {
  // Slot 0 holds chunks that cannot serve even one granule. Searches start at slot 1 or above and
  // so never visit them.
  if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || chunk->contig_bits == 0)
    return 0;
  return pcpu_size_to_slot(chunk->free_bytes);
}

// Moves the chunk to the slot of its free space; oslot -1 for a new chunk.
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot) {
  // Called after free_bytes and the hints have changed, with the slot noted before the change. A
  // chunk that gained space goes to the front of its new list and one that lost space to the back.
  // The reserved chunk is kept off the lists, so ordinary requests never see it.
  int nslot = pcpu_chunk_slot(chunk);
  if (chunk != pcpu_reserved_chunk && oslot != nslot) {
    if (oslot < nslot)
      list_move(&chunk->list, &pcpu_slot[nslot]);
    else
      list_move_tail(&chunk->list, &pcpu_slot[nslot]);
  }
}

// Does nothing until percpu_enable_async has run at start-up.
void pcpu_schedule_balance_work() {
  if (pcpu_async_enabled)
    schedule_work(&pcpu_balance_work);
}

// Populated pages lying wholly inside the free run [bit_off, bit_off + bits).
int pcpu_cnt_pop_pages(pcpu_chunk *chunk, int bit_off, int bits) {
  // The start is rounded up and the end down, so pages the run only partly covers do not count.
  // Granules 100 to 3099 are bytes 400 to 12399, which leaves pages 1 and 2.
  int page_start = pfn_up(static_cast<unsigned long>(bit_off) * PCPU_MIN_ALLOC_SIZE);
  int page_end = pfn_down(static_cast<unsigned long>(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);
  if (page_start >= page_end)
    return 0;
  return bitmap_weight(chunk->populated, page_end) - bitmap_weight(chunk->populated, page_start);
}

// A longer run, or one of equal length that starts better aligned, becomes the hint.
void pcpu_chunk_update(pcpu_chunk *chunk, int bit_off, int bits) {
  if (bits > chunk->contig_bits) {
    chunk->contig_bits_start = bit_off;
    chunk->contig_bits = bits;
  } else if (bits == chunk->contig_bits && chunk->contig_bits_start &&
             (!bit_off || __ffs(bit_off) > __ffs(chunk->contig_bits_start))) {
    // Offset 0 counts as the best alignment and is tested apart, because __ffs has no defined
    // result for 0. At equal length a run at 64 (lowest set bit 6) replaces one at 12 (lowest set
    // bit 2).
    chunk->contig_bits_start = bit_off;
  }
}

// The next free region from bit_off, by the block hints: a run that reaches
// a block's end continues into the next block's left_free.
void pcpu_next_md_free_region(pcpu_chunk *chunk, int *bit_off, int *bits) {
  int i = block_index(*bit_off);
  int boff = block_off(*bit_off);
  *bits = 0;
  for (pcpu_block_md *block = chunk->md_blocks + i; i < pcpu_chunk_nr_blocks(chunk); block++, i++) {
    // A run is being carried over from the block before. It grows by this block's left_free,
    // passes on through a block that is entirely free, and otherwise ends here, even when
    // left_free is 0.
    if (*bits) {
      *bits += block->left_free;
      if (block->left_free == BLOCK_BITS)
        continue;
      return;
    }
    // A hint inside the block that was not seen yet and does not touch its end.
    *bits = block->contig_hint;
    if (*bits && block->contig_hint_start >= boff && *bits + block->contig_hint_start < BLOCK_BITS) {
      *bit_off = block_off_to_off(i, block->contig_hint_start);
      return;
    }
    // Later blocks have not been looked at yet, so their hints count from offset 0. The free tail
    // of this block then becomes the run to carry on; with no tail, bits is 0 and bit_off is the
    // start of the next block.
    boff = 0;
    *bits = block->right_free;
    *bit_off = (i + 1) * BLOCK_BITS - block->right_free;
  }
}

// The next region from bit_off that may hold alloc_bits at the alignment.
void pcpu_next_fit_region(pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off, int *bits) {
  int i = block_index(*bit_off);
  int boff = block_off(*bit_off);
  *bits = 0;
  for (pcpu_block_md *block = chunk->md_blocks + i; i < pcpu_chunk_nr_blocks(chunk); block++, i++) {
    // A tail carried over from the block before is enough once this block's free start brings it
    // up to alloc_bits. If it falls short, the block is tried on its own below.
    if (*bits) {
      *bits += block->left_free;
      if (*bits >= alloc_bits)
        return;
      if (block->left_free == BLOCK_BITS)
        continue;
    }
    *bits = align_up(block->contig_hint_start, align) - block->contig_hint_start;
    // The region returned starts at first_free rather than at the hint, so pcpu_alloc_area may
    // still fill a lower hole. With first_free 10, a hint of 50 at 101, alignment 4 and 20
    // granules wanted, 3 are lost to alignment and the region is [10, 124), ending where an area
    // placed at 104 would end.
    if (block->contig_hint && block->contig_hint_start >= boff &&
        block->contig_hint >= *bits + alloc_bits) {
      *bits += alloc_bits + block->contig_hint_start - block->first_free;
      *bit_off = block_off_to_off(i, block->first_free);
      return;
    }
    // The aligned tail is the last candidate in this block. If it is too short by itself, the next
    // round tries to extend it.
    boff = 0;
    *bit_off = align_up(BLOCK_BITS - block->right_free, align);
    *bits = BLOCK_BITS - *bit_off;
    *bit_off = block_off_to_off(i, *bit_off);
    if (*bits >= alloc_bits)
      return;
  }
  *bit_off = pcpu_chunk_map_bits(chunk);
}

// Rebuilds the chunk's largest run and its count of empty pages from the block hints, so the block
// hints must be up to date first. The step is bits + 1 because the granule behind a free run is
// allocated or lies past the map.
void pcpu_chunk_refresh_hint(pcpu_chunk *chunk) {
  chunk->contig_bits = 0;
  int bit_off = chunk->first_bit, bits = 0, nr_empty_pop_pages = 0;
  for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < pcpu_chunk_map_bits(chunk);
       bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits)) {
    pcpu_chunk_update(chunk, bit_off, bits);
    nr_empty_pop_pages += pcpu_cnt_pop_pages(chunk, bit_off, bits);
  }
  // Only the difference goes into the global count, as the chunk's old number is already part of
  // it.
  if (chunk != pcpu_reserved_chunk)
    pcpu_nr_empty_pop_pages += nr_empty_pop_pages - chunk->nr_empty_pop_pages;
  chunk->nr_empty_pop_pages = nr_empty_pop_pages;
}

// Folds the free run [start, end) of a block into its hints.
void pcpu_block_update(pcpu_block_md *block, int start, int end) {
  int contig = end - start;
  // first_free only ever moves down here; moving it up is left to the allocation path.
  block->first_free = min(block->first_free, start);
  if (start == 0)
    block->left_free = contig;
  if (end == BLOCK_BITS)
    block->right_free = contig;
  if (contig > block->contig_hint) {
    block->contig_hint_start = start;
    block->contig_hint = contig;
  } else if (contig == block->contig_hint && block->contig_hint_start &&
             (!start || __ffs(start) > __ffs(block->contig_hint_start))) {
    // The same tie rule as in pcpu_chunk_update: of equally long runs the better aligned one is
    // kept, with offset 0 the best.
    block->contig_hint_start = start;
  }
}

// Recomputes a block's hints from its allocation map.
void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index) {
  pcpu_block_md *block = chunk->md_blocks + index;
  unsigned long *map = pcpu_index_alloc_map(chunk, index);
  // With contig_hint at 0 the first run found is certain to replace the old hint and its start.
  // The scan may begin at first_free because nothing below it is free.
  block->left_free = block->right_free = block->contig_hint = 0;
  for (int rs = static_cast<int>(find_next_zero_bit(map, BLOCK_BITS, block->first_free)); rs < BLOCK_BITS;) {
    int re = static_cast<int>(find_next_bit(map, BLOCK_BITS, rs));
    pcpu_block_update(block, rs, re);
    rs = static_cast<int>(find_next_zero_bit(map, BLOCK_BITS, re));
  }
}

// The blocks where a run of granules starts and ends, and its offsets in them
// (e_off is one past the run's last granule).
struct block_span {
  int s_index, e_index, s_off, e_off;
  pcpu_block_md *s_block, *e_block;
  // The end is taken from the run's last granule, so a run that stops at a block boundary stays in
  // that block: granules 1000 to 1023 give e_index 0 and e_off 1024, not offset 0 of block 1. The
  // members are set in the order of declaration, and the block pointers need the indexes.
  block_span(pcpu_chunk *chunk, int bit_off, int bits)
      : s_index(block_index(bit_off)),
        e_index(block_index(bit_off + bits - 1)),
        s_off(block_off(bit_off)),
        e_off(block_off(bit_off + bits - 1) + 1),
        s_block(chunk->md_blocks + s_index),
        e_block(chunk->md_blocks + e_index) {}
};

// Expects the run to be set in alloc_map already, because the searches below must not find it
// free. It corrects the first block, the last block, those in between and then the chunk.
void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int bit_off, int bits) {
  auto [s_index, e_index, s_off, e_off, s_block, e_block] = block_span(chunk, bit_off, bits);

  if (s_off == s_block->first_free)
    s_block->first_free =
        static_cast<int>(find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index), BLOCK_BITS, s_off + bits));
  // Testing the start is enough. The hint is a complete free run, so an area that starts outside
  // it cannot reach into it within the block.
  if (s_off >= s_block->contig_hint_start && s_off < s_block->contig_hint_start + s_block->contig_hint) {
    pcpu_block_refresh_hint(chunk, s_index);  // the hinted run is broken
  } else {
    // Outside the hint the free edges can only shrink. A left_free of 50 becomes 20 when an area
    // starts at offset 20, and stays as it is when the area starts behind it.
    s_block->left_free = min(s_block->left_free, s_off);
    if (s_index == e_index)
      s_block->right_free = min(s_block->right_free, BLOCK_BITS - e_off);
    else
      s_block->right_free = 0;
  }

  // In the last block the area starts at offset 0, so first_free can only lie at or behind e_off.
  if (s_index != e_index) {
    e_block->first_free =
        static_cast<int>(find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index), BLOCK_BITS, e_off));
    if (e_off == BLOCK_BITS) {
      // Moving e_block one on makes the loop below clear the last block too: an area that starts
      // in block 1 and fills block 3 to its end clears blocks 2 and 3.
      e_block++;  // the last block is full: reset with those in between
    } else if (e_off > e_block->contig_hint_start) {
      // The area has eaten into the hinted run, so the block is scanned again; otherwise the hint
      // stands and only the edges change.
      pcpu_block_refresh_hint(chunk, e_index);
    } else {
      e_block->left_free = 0;
      e_block->right_free = min(e_block->right_free, BLOCK_BITS - e_off);
    }
    for (pcpu_block_md *block = s_block + 1; block < e_block; block++)
      block->contig_hint = block->left_free = block->right_free = 0;
  }

  // A chunk's largest run is searched for again only when the area starts inside it. This is the
  // costly case, which the block hints keep to a walk over blocks instead of bits.
  if (bit_off >= chunk->contig_bits_start && bit_off < chunk->contig_bits_start + chunk->contig_bits)
    pcpu_chunk_refresh_hint(chunk);
}

// Expects the run to be cleared in alloc_map already. It widens the run to its free neighbours
// within the first and the last block, folds the result into the block hints and then updates the
// chunk.
void pcpu_block_update_hint_free(pcpu_chunk *chunk, int bit_off, int bits) {
  auto [s_index, e_index, s_off, e_off, s_block, e_block] = block_span(chunk, bit_off, bits);

  // The whole free area around the freed run.
  int start = s_off;
  // A hinted run that ends just where the freed one starts gives the new start without a search of
  // the map.
  if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
    start = s_block->contig_hint_start;
  } else {
    // find_last_bit returns the size it was given when no bit is set, and then all below is free.
    // With granule 29 the last one allocated below offset 40, the free run starts at 30.
    int l_bit = static_cast<int>(find_last_bit(pcpu_index_alloc_map(chunk, s_index), start));
    start = start == l_bit ? 0 : l_bit + 1;
  }
  int end = e_off;
  if (e_off == e_block->contig_hint_start)
    end = e_block->contig_hint_start + e_block->contig_hint;
  else
    end = static_cast<int>(find_next_bit(pcpu_index_alloc_map(chunk, e_index), BLOCK_BITS, end));

  if (s_index != e_index) {
    pcpu_block_update(s_block, start, BLOCK_BITS);
    pcpu_block_update(e_block, 0, end);
    // Blocks between the two ends lay wholly inside the freed area, so they become entirely free
    // without a scan.
    for (pcpu_block_md *block = s_block + 1; block < e_block; block++) {
      block->first_free = 0;
      block->contig_hint_start = 0;
      block->contig_hint = block->left_free = block->right_free = BLOCK_BITS;
    }
  } else {
    pcpu_block_update(s_block, start, end);
  }

  // A freed whole page or a run across blocks changes the chunk's picture.
  if (align_down(end, BLOCK_BITS) > align_up(start, BLOCK_BITS) || s_index != e_index)
    pcpu_chunk_refresh_hint(chunk);
  else
    pcpu_chunk_update(chunk, block_off_to_off(s_index, start), s_block->contig_hint);
}

// Whether the pages of [bit_off, bit_off + bits) are populated; if not,
// next_off is the first granule behind the first unpopulated run.
bool pcpu_is_populated(pcpu_chunk *chunk, int bit_off, int bits, int *next_off) {
  // Here the start is rounded down and the end up, since a page the region only touches must be
  // populated as well.
  int page_start = pfn_down(static_cast<unsigned long>(bit_off) * PCPU_MIN_ALLOC_SIZE);
  int page_end = pfn_up(static_cast<unsigned long>(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);
  int rs = static_cast<int>(find_next_zero_bit(chunk->populated, page_end, page_start));
  if (rs >= page_end)
    return true;
  // With page 2 the only unpopulated one in the range, next_off is 3 * 1024 = 3072, and the caller
  // goes on searching from there.
  int re = static_cast<int>(find_next_bit(chunk->populated, page_end, rs));
  *next_off = re * static_cast<int>(PAGE_SIZE) / PCPU_MIN_ALLOC_SIZE;
  return false;
}

// Returns the granule from which pcpu_alloc_area should search, or -1. The offset is not yet the
// place of the area, only the start of a region with room for it. With pop_only, regions on
// unpopulated pages are passed over.
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, int align, bool pop_only) {
  // A quick refusal by the chunk's largest run, less what alignment costs. A run of 30 at 101 with
  // alignment 4 loses 3 granules and holds at most 27.
  int bit_off = align_up(chunk->contig_bits_start, align) - chunk->contig_bits_start;
  if (bit_off + alloc_bits > chunk->contig_bits)
    return -1;
  bit_off = chunk->first_bit;
  int bits = 0, next_off;
  for (pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits); bit_off < pcpu_chunk_map_bits(chunk);
       bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
    if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
      break;
    bit_off = next_off;
    bits = 0;
  }
  // pcpu_next_fit_region reports the end of the map when it has run out of blocks.
  if (bit_off == pcpu_chunk_map_bits(chunk))
    return -1;
  return bit_off;
}

// Byte offset of a new area of alloc_bits granules at or after start, or -1.
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, int align, int start) {
  // The old slot must be read before free_bytes and the hints change, or the chunk could stay on
  // the wrong list.
  int oslot = pcpu_chunk_slot(chunk);
  // The search is bounded to one block beyond the size wanted, because start comes from
  // pcpu_find_block_fit and the fit is near; it also never passes the end of the map.
  int end = min(start + alloc_bits + BLOCK_BITS, pcpu_chunk_map_bits(chunk));
  int bit_off = static_cast<int>(
      bitmap_find_next_zero_area_off(chunk->alloc_map, end, start, alloc_bits, align - 1, 0));
  if (bit_off >= end)
    return -1;
  bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
  __set_bit(bit_off, chunk->bound_map);
  // Freeing leaves bound_map as it was, so marks of earlier areas may remain inside the new one.
  // Without this clearing a later free would stop at such a mark and release too little.
  bitmap_clear(chunk->bound_map, bit_off + 1, alloc_bits - 1);
  // This marks the end of the area. For an area that reaches the end of the chunk, the bit lies
  // one past the last granule, which is why bound_map has one bit more than alloc_map.
  __set_bit(bit_off + alloc_bits, chunk->bound_map);
  chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
  // The bits are set by now, so the search from the old first_bit runs over the new area to the
  // next free granule.
  if (bit_off == chunk->first_bit)
    chunk->first_bit = static_cast<int>(find_next_zero_bit(chunk->alloc_map, pcpu_chunk_map_bits(chunk), bit_off));
  pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
  pcpu_chunk_relocate(chunk, oslot);
  return bit_off * PCPU_MIN_ALLOC_SIZE;
}

void pcpu_free_area(pcpu_chunk *chunk, int off) {
  int oslot = pcpu_chunk_slot(chunk);
  int bit_off = off / PCPU_MIN_ALLOC_SIZE;
  // The size is not stored anywhere: it is the distance to the next boundary mark. An area at
  // granule 10 with its next mark at 13 frees 3 granules, or 12 bytes. An area at the end of the
  // chunk gets the map size as its end.
  int end = static_cast<int>(find_next_bit(chunk->bound_map, pcpu_chunk_map_bits(chunk), bit_off + 1));
  int bits = end - bit_off;
  // The map comes first and the hints after it, as pcpu_block_update_hint_free looks for free
  // neighbours in the cleared map.
  bitmap_clear(chunk->alloc_map, bit_off, bits);
  chunk->free_bytes += bits * PCPU_MIN_ALLOC_SIZE;
  chunk->first_bit = min(chunk->first_bit, bit_off);
  pcpu_block_update_hint_free(chunk, bit_off, bits);
  pcpu_chunk_relocate(chunk, oslot);
}

// Describes each block as entirely free; whatever is taken from the start must be subtracted
// afterwards.
void pcpu_init_md_blocks(pcpu_chunk *chunk) {
  for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++) {
    pcpu_block_md *b = chunk->md_blocks + i;
    b->contig_hint = b->left_free = b->right_free = BLOCK_BITS;
    b->contig_hint_start = b->first_free = 0;
  }
}

// Chunk records: kmalloc up to a page, vmalloc above; before the slab
// allocator can serve them they are refused.
void *pcpu_mem_zalloc(size_t size, gfp_t gfp) {
  if (WARN_ON_ONCE_AT("mm/percpu.c", 466, !slab_is_available()))
    return nullptr;
  if (size <= PAGE_SIZE)
    return kzalloc(size, gfp | GFP_KERNEL);
  return __vmalloc_node_flags_caller(size, NUMA_NO_NODE, gfp | GFP_KERNEL | __GFP_ZERO,
                                     __builtin_return_address(0));
}

// kvfree suits both sources of pcpu_mem_zalloc and accepts null, so a chunk whose set-up stopped
// half way can be passed in. The data pages are not released here.
void pcpu_free_chunk(pcpu_chunk *chunk) {
  if (!chunk)
    return;
  kvfree(chunk->md_blocks);
  kvfree(chunk->bound_map);
  kvfree(chunk->alloc_map);
  kvfree(chunk);
}

// The bitmap and the three counts move together. The pages are counted as empty, so no area may
// lie on them yet. Call with interrupts off, as the global count is shared.
void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end) {
  int nr = page_end - page_start;
  bitmap_set(chunk->populated, page_start, nr);
  chunk->nr_populated += nr;
  chunk->nr_empty_pop_pages += nr;
  pcpu_nr_empty_pop_pages += nr;
}

// The reverse, with the same need for interrupts off. Its caller uses it on wholly free chunks,
// whose populated pages are all counted as empty.
void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end) {
  int nr = page_end - page_start;
  bitmap_clear(chunk->populated, page_start, nr);
  chunk->nr_populated -= nr;
  chunk->nr_empty_pop_pages -= nr;
  pcpu_nr_empty_pop_pages -= nr;
}

// Returns a wholly free chunk with its pages, or null with everything released. It may sleep, so
// interrupts must be on. The chunk is on no slot list yet; the caller files it with
// pcpu_chunk_relocate.
pcpu_chunk *pcpu_create_chunk(gfp_t gfp) {
  auto *chunk = static_cast<pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp));
  if (!chunk)
    return nullptr;
  // list_move unlinks an entry before adding it, so even a chunk that was never listed needs a
  // valid list head.
  INIT_LIST_HEAD(&chunk->list);
  chunk->nr_pages = pcpu_unit_pages;
  int region_bits = pcpu_chunk_map_bits(chunk);
  chunk->alloc_map =
      static_cast<unsigned long *>(pcpu_mem_zalloc(BITS_TO_LONGS(region_bits) * sizeof(unsigned long), gfp));
  chunk->bound_map =
      static_cast<unsigned long *>(pcpu_mem_zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long), gfp));
  chunk->md_blocks = static_cast<pcpu_block_md *>(
      pcpu_mem_zalloc(pcpu_chunk_nr_blocks(chunk) * sizeof(pcpu_block_md), gfp));
  if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
    pcpu_free_chunk(chunk);
    return nullptr;
  }
  pcpu_init_md_blocks(chunk);
  // first_bit and contig_bits_start are already 0 from the zeroed record, which completes the
  // picture of one free run over the whole map.
  chunk->contig_bits = region_bits;
  chunk->free_bytes = chunk->nr_pages * static_cast<int>(PAGE_SIZE);

  // For 8 pages fls gives 4, and so order 3.
  unsigned order = fls(chunk->nr_pages) - 1;
  page *pages = alloc_pages(gfp | GFP_KERNEL, order);
  if (!pages) {
    pcpu_free_chunk(chunk);
    return nullptr;
  }
  // Each page names its chunk, so a free finds the chunk from the address.
  for (int i = 0; i < chunk->nr_pages; i++)
    pages[i].index = reinterpret_cast<unsigned long>(chunk);
  chunk->data = pages;
  chunk->base_addr = page_address(pages);
  // The new pages enter the global count, which an allocation or a free in an interrupt may also
  // change.
  irq_save_guard guard;
  pcpu_chunk_populated(chunk, 0, chunk->nr_pages);
  return chunk;
}

// The chunk must be off the lists and its pages out of the counts by now; neither is done here.
void pcpu_destroy_chunk(pcpu_chunk *chunk) {
  if (chunk->data)
    __free_pages(static_cast<page *>(chunk->data), fls(chunk->nr_pages) - 1);
  pcpu_free_chunk(chunk);
}

bool pcpu_addr_in_chunk(const pcpu_chunk *chunk, const void *addr) {
  if (!chunk)
    return false;
  auto a = static_cast<const char *>(addr);
  auto base = static_cast<const char *>(chunk->base_addr);
  // The granules in front of and behind the usable part are excluded, so an address in that
  // padding does not belong to the chunk.
  return a >= base + chunk->start_offset &&
         a < base + chunk->nr_pages * static_cast<long>(PAGE_SIZE) - chunk->end_offset;
}

// The first chunk is tested by range because its boot memory is never given a chunk pointer in the
// page's index. For other chunks the index is trusted as it stands, so addr must come from this
// allocator.
pcpu_chunk *pcpu_chunk_addr_search(void *addr) {
  if (pcpu_addr_in_chunk(pcpu_first_chunk, addr))
    return pcpu_first_chunk;
  return reinterpret_cast<pcpu_chunk *>(virt_to_page(addr)->index);
}

// Returns a zeroed area or null. A request without the full GFP_KERNEL bits is atomic: it takes no
// mutex, makes no chunk and only uses populated pages. Any other may sleep on the mutex and in
// pcpu_create_chunk.
void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
  gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
  bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
  bool do_warn = !(gfp & __GFP_NOWARN);
  const char *err;
  pcpu_chunk *chunk;
  int off;

  // Small alignments, 0 included, are raised to a granule before the power-of-two test below.
  if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
    align = PCPU_MIN_ALLOC_SIZE;
  // Sizes are rounded up to granules: 10 bytes become 12, or 3 granules. A size of 0 stays 0 and
  // is refused below.
  size = (size + PCPU_MIN_ALLOC_SIZE - 1) & ~static_cast<size_t>(PCPU_MIN_ALLOC_SIZE - 1);
  int bits = static_cast<int>(size / PCPU_MIN_ALLOC_SIZE);
  int bit_align = static_cast<int>(align / PCPU_MIN_ALLOC_SIZE);
  if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1)))) {
    WARN_AT("mm/percpu.c", 1375, do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size,
            align);
    return nullptr;
  }

  // The mutex is taken before interrupts go off, because waiting for it may sleep.
  if (!is_atomic)
    mutex_lock(&pcpu_alloc_mutex);
  unsigned long flags = arch_local_irq_save();

  // A reserved request does not fall back to the ordinary chunks once a reserved chunk exists.
  // With none set it is served like any other.
  if (reserved && pcpu_reserved_chunk) {
    chunk = pcpu_reserved_chunk;
    off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
    if (off >= 0)
      off = pcpu_alloc_area(chunk, bits, bit_align, off);
    if (off >= 0)
      goto area_found;
    err = "alloc from reserved chunk failed";
    arch_local_irq_restore(flags);
    goto fail;
  }

  for (;;) {
    // The search starts at the lowest slot that could hold the size and goes up, so fuller chunks
    // are used first and emptier ones have a chance to become wholly free. A request of 40 bytes
    // starts at slot 3.
    for (int slot = pcpu_size_to_slot(static_cast<int>(size)); slot < pcpu_nr_slots; slot++) {
      list_for_each_entry(chunk, &pcpu_slot[slot], list) {
        off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
        if (off < 0)
          continue;
        off = pcpu_alloc_area(chunk, bits, bit_align, off);
        if (off >= 0)
          goto area_found;
      }
    }
    arch_local_irq_restore(flags);

    if (is_atomic) {
      err = "atomic alloc failed, no space left";
      goto fail;
    }
    // Interrupts were on since the search, so a free may have produced a wholly free chunk in the
    // meantime. In that case no new one is made and the search is simply repeated.
    if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
      chunk = pcpu_create_chunk(pcpu_gfp);
      if (!chunk) {
        err = "failed to allocate new chunk";
        goto fail;
      }
      flags = arch_local_irq_save();
      // The new chunk goes to the last slot, where the next round finds it.
      pcpu_chunk_relocate(chunk, -1);
    } else {
      flags = arch_local_irq_save();
    }
  }

area_found:
  arch_local_irq_restore(flags);
  // Every page of every chunk is populated already.
  if (!is_atomic)
    mutex_unlock(&pcpu_alloc_mutex);
  // A stock of fewer than two empty pages calls the balance work now, before an atomic request
  // finds none.
  if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
    pcpu_schedule_balance_work();
  memset(static_cast<char *>(chunk->base_addr) + off, 0, size);
  return static_cast<char *>(chunk->base_addr) + off;

// Each jump here comes with interrupts already restored, while a blocking request still holds the
// mutex, which is dropped below.
fail:
  if (!is_atomic && do_warn && pcpu_warn_limit) {
    pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
    dump_stack();
    if (!--pcpu_warn_limit)
      pr_info("percpu: limit reached, disable warning\n");
  }
  if (is_atomic) {
    // Tells the balance work to add pages whatever the count of empty pages says, since this
    // request failed in spite of it.
    pcpu_atomic_alloc_failed = true;
    pcpu_schedule_balance_work();
  } else {
    mutex_unlock(&pcpu_alloc_mutex);
  }
  return nullptr;
}

[[maybe_unused]] int percpu_enable_async() {
  pcpu_async_enabled = true;
  return 0;
}
// Balance requests before this point are dropped, not queued.
subsys_initcall(percpu_enable_async);

}  // namespace

// Works in two steps under the mutex: first surplus wholly free chunks are destroyed, then the
// stock of empty pages is filled up.
void pcpu_balance_workfn(work_struct *) {
  const int slot_full = pcpu_nr_slots - 1;
  LIST_HEAD(to_free);
  mutex_guard lock(&pcpu_alloc_mutex);
  {
    // Keep one fully free chunk; release the others.
    irq_save_guard guard;
    pcpu_chunk *chunk, *next;
    list_for_each_entry_safe(chunk, next, &pcpu_slot[slot_full], list) {
      WARN_ON(chunk->immutable);
      if (chunk == list_first_entry(&pcpu_slot[slot_full], pcpu_chunk, list))
        continue;
      // Surplus chunks are only moved to a private list while interrupts are off. Once there, no
      // allocation can find them, and they can be released with interrupts on.
      list_move(&chunk->list, &to_free);
    }
  }
  pcpu_chunk *chunk, *next;
  list_for_each_entry_safe(chunk, next, &to_free, list) {
    for (int rs = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, 0)); rs < chunk->nr_pages;) {
      int re = static_cast<int>(find_next_zero_bit(chunk->populated, chunk->nr_pages, rs));
      irq_save_guard guard;
      pcpu_chunk_depopulated(chunk, rs, re);
      rs = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, re));
    }
    // Unlinking and destroying follow the loop that takes the chunk's pages out of the global
    // count, or the count would keep pages that no longer exist.
    list_del(&chunk->list);
    pcpu_destroy_chunk(chunk);
  }

  for (;;) {
    int nr_to_pop;
    // A failed atomic request asks for the full four pages at once, and the flag is cleared so
    // that the next round goes by the count again.
    if (pcpu_atomic_alloc_failed) {
      nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
      pcpu_atomic_alloc_failed = false;
    } else {
      // With one empty page left this gives 3; with four or more it gives 0 and the work ends.
      nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
    }
    for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
      list_for_each_entry(chunk, &pcpu_slot[slot], list) {
        int nr_unpop = chunk->nr_pages - chunk->nr_populated;
        if (nr_unpop)
          break;
      }
      // Pages of a chunk are there from its creation: marking is all it takes.
      if (list_entry_is_head(chunk, &pcpu_slot[slot], list))
        continue;
      for (int rs = static_cast<int>(find_next_zero_bit(chunk->populated, chunk->nr_pages, 0));
           rs < chunk->nr_pages && nr_to_pop;) {
        int re = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, rs));
        int nr = min(re - rs, nr_to_pop);
        irq_save_guard guard;
        pcpu_chunk_populated(chunk, rs, rs + nr);
        nr_to_pop -= nr;
        rs = static_cast<int>(find_next_zero_bit(chunk->populated, chunk->nr_pages, rs + nr));
      }
    }
    if (!nr_to_pop)
      return;
    // Marking pages was not enough, so a chunk is added and the need worked out again. A new chunk
    // of 8 empty pages brings the next round to 0. If none can be had, the work gives up quietly.
    chunk = pcpu_create_chunk(__GFP_NORETRY | __GFP_NOWARN);
    if (!chunk)
      return;
    irq_save_guard guard;
    pcpu_chunk_relocate(chunk, -1);
  }
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

// Null is accepted. Any other pointer must be the start of an area, because the size is found from
// the boundary marks behind it.
void free_percpu(void *ptr) {
  if (!ptr)
    return;
  bool need_balance = false;
  {
    irq_save_guard guard;
    pcpu_chunk *chunk = pcpu_chunk_addr_search(ptr);
    pcpu_free_area(chunk, static_cast<int>(static_cast<char *>(ptr) - static_cast<char *>(chunk->base_addr)));
    // More than one fully free chunk: the balance work releases the surplus.
    if (chunk->free_bytes == pcpu_unit_size) {
      pcpu_chunk *pos;
      list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
        if (pos != chunk) {
          need_balance = true;
          break;
        }
      }
    }
  }
  // The work is scheduled only after the chunk's lists and maps are consistent and the interrupt
  // guard has ended.
  if (need_balance)
    pcpu_schedule_balance_work();
}

bool __is_kernel_percpu_address(unsigned long, unsigned long *) { return false; }
bool is_kernel_percpu_address(unsigned long) { return false; }

phys_addr_t per_cpu_ptr_to_phys(void *addr) {
  // Every chunk's memory is directly mapped (boot memory and whole pages),
  // so the linear translation holds.
  return static_cast<phys_addr_t>(__pa(addr));
}

// ---- Start-up -------------------------------------------------------------------

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units) {
  size_t base_size = round_up(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info),
                              alignof(unsigned int));
  size_t ai_size = base_size + nr_units * sizeof(unsigned int);
  void *ptr = __alloc_bootmem_nopanic(round_up(ai_size, PAGE_SIZE), PAGE_SIZE, 0);
  if (!ptr)
    return nullptr;
  memset(ptr, 0, ai_size);
  auto *ai = static_cast<pcpu_alloc_info *>(ptr);
  auto *unit_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
  ai->groups[0].cpu_map = unit_map;
  // NR_CPUS marks a unit without a processor, since 0 would name a real one.
  for (int unit = 0; unit < nr_units; unit++)
    unit_map[unit] = NR_CPUS;
  ai->nr_groups = nr_groups;
  ai->__ai_size = round_up(ai_size, PAGE_SIZE);
  return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *) {
  // Boot memory is never given back.
}

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai) {
  int group_width = 1, cpu_width = 1;
  char empty_str[] = "--------";
  for (int v = ai->nr_groups; v /= 10;)
    group_width++;
  for (int v = static_cast<int>(nr_cpu_ids); v /= 10;)
    cpu_width++;
  // Cuts the dashes to the width of a processor number, so that empty units line up with used
  // ones; beyond eight digits it stays at eight.
  empty_str[min(cpu_width, static_cast<int>(sizeof(empty_str)) - 1)] = '\0';

  // Units per allocation, which sets how wide one printed entry is. One unit with one-digit
  // numbers gives a width of 1 * 2 + 1 + 3 = 6.
  int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
  int width = upa * (cpu_width + 1) + group_width + 3;
  int apl = 1;
  // The largest power of two of entries that fits into 60 columns, and at least one: a width of 6
  // allows 10, so 8 go on a line.
  while (apl * 2 <= max(60 / width, 1))
    apl *= 2;

  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
         ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
  int alloc = 0, alloc_end = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const pcpu_group_info *gi = &ai->groups[group];
    int unit = 0, unit_end = 0;
    BUG_ON(gi->nr_units % upa);
    for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
      if (!(alloc % apl)) {
        pr_cont("\n");
        printk("%spcpu-alloc: ", lvl);
      }
      pr_cont("[%0*d] ", group_width, group);
      for (unit_end += upa; unit < unit_end; unit++) {
        if (gi->cpu_map[unit] != NR_CPUS)
          pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
        else
          pr_cont("%s ", empty_str);
      }
    }
  }
  pr_cont("\n");
}

namespace {

// Makes a chunk over memory that already exists, map_size bytes from tmp_addr. The chunk itself
// covers whole pages, so what lies in front of and behind that range is marked as allocated.
pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size) {
  unsigned long aligned_addr = tmp_addr & PAGE_MASK;
  int start_offset = static_cast<int>(tmp_addr - aligned_addr);
  // At page offset 256 with 12288 bytes, the region is 16384 bytes, the end offset 3840 and the
  // chunk 4 pages long.
  int region_size = align_up(start_offset + map_size, static_cast<int>(PAGE_SIZE));

  // __alloc_bootmem does not return on failure, unlike the nopanic variant used elsewhere here, so
  // the result is not tested.
  auto zalloc = [](size_t size) {
    void *p = __alloc_bootmem(size, sizeof(unsigned long), 0);
    memset(p, 0, size);
    return p;
  };
  auto *chunk = static_cast<pcpu_chunk *>(zalloc(pcpu_chunk_struct_size));
  INIT_LIST_HEAD(&chunk->list);
  chunk->base_addr = reinterpret_cast<void *>(aligned_addr);
  chunk->start_offset = start_offset;
  chunk->end_offset = region_size - start_offset - map_size;
  chunk->nr_pages = region_size >> PAGE_SHIFT;
  int region_bits = pcpu_chunk_map_bits(chunk);
  chunk->alloc_map = static_cast<unsigned long *>(zalloc(BITS_TO_LONGS(region_bits) * sizeof(unsigned long)));
  chunk->bound_map = static_cast<unsigned long *>(zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long)));
  chunk->md_blocks = static_cast<pcpu_block_md *>(zalloc(pcpu_chunk_nr_blocks(chunk) * sizeof(pcpu_block_md)));
  pcpu_init_md_blocks(chunk);

  chunk->immutable = true;
  bitmap_fill(chunk->populated, chunk->nr_pages);
  chunk->nr_populated = chunk->nr_pages;
  // Pages shared with the padding are not empty. In the example above, bytes 256 to 12543 leave
  // only pages 1 and 2.
  chunk->nr_empty_pop_pages =
      pcpu_cnt_pop_pages(chunk, start_offset / PCPU_MIN_ALLOC_SIZE, map_size / PCPU_MIN_ALLOC_SIZE);
  // The run is noted as starting at 0 for now. When there is padding in front, the hint update for
  // it falls inside this run and so recomputes the true start and length.
  chunk->contig_bits = map_size / PCPU_MIN_ALLOC_SIZE;
  chunk->free_bytes = map_size;

  if (chunk->start_offset) {
    // Granules in front of the area belong to nothing.
    int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
    bitmap_set(chunk->alloc_map, 0, offset_bits);
    __set_bit(0, chunk->bound_map);
    __set_bit(offset_bits, chunk->bound_map);
    chunk->first_bit = offset_bits;
    pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
  }
  if (chunk->end_offset) {
    // The padding behind gets boundary marks at both ends as well, so the last area's free stops
    // there. In the example 960 granules are padding, and the marks are at 64 + 3072 = 3136 and at
    // 4096.
    int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
    bitmap_set(chunk->alloc_map, region_bits - offset_bits, offset_bits);
    __set_bit(start_offset / PCPU_MIN_ALLOC_SIZE + map_size / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
    __set_bit(region_bits, chunk->bound_map);
    pcpu_block_update_hint_alloc(chunk, pcpu_chunk_map_bits(chunk) - offset_bits, offset_bits);
  }
  return chunk;
}

}  // namespace

int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr) {
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
// The condition's own text goes into the message, then the layout is dumped and the machine stops,
// so a call that returns has passed the checks.
#define PCPU_SETUP_BUG_ON(cond)                                                   \
  do {                                                                            \
    if (unlikely(cond)) {                                                         \
      pr_emerg("percpu: failed to initialize, %s\n", #cond);                      \
      pr_emerg("percpu: cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids), \
               &possible_mask);                                                   \
      pcpu_dump_alloc_info(KERN_EMERG, ai);                                       \
      BUG();                                                                      \
    }                                                                             \
  } while (0)
  const unsigned long possible_mask = 1;
  PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
  PCPU_SETUP_BUG_ON(!base_addr);
  PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
  PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
  PCPU_SETUP_BUG_ON(offset_in_page(reinterpret_cast<void *>(ai->unit_size)));
  PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
  PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
  PCPU_SETUP_BUG_ON(ai->reserved_size % PCPU_MIN_ALLOC_SIZE);
  if (ai->nr_groups != 1)
    pr_crit("percpu: can't handle more than one group\n");
  PCPU_SETUP_BUG_ON(ai->nr_groups != 1 && "pcpu_verify_alloc_info(ai) < 0");
  const pcpu_group_info *gi = &ai->groups[0];
  unsigned int unit_map[NR_CPUS];
  // The value -1 means that no unit was seen for the processor yet; it catches both a processor
  // listed twice and one that has no unit.
  for (unsigned int &u : unit_map)
    u = static_cast<unsigned int>(-1);
  for (int unit = 0; unit < gi->nr_units; unit++) {
    unsigned int cpu = gi->cpu_map[unit];
    if (cpu == NR_CPUS)
      continue;
    PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
    PCPU_SETUP_BUG_ON(unit_map[cpu] != static_cast<unsigned int>(-1));
    unit_map[cpu] = unit;
  }
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    PCPU_SETUP_BUG_ON(unit_map[cpu] == static_cast<unsigned int>(-1));
#undef PCPU_SETUP_BUG_ON

  // The unit size must be known before the slots are counted and before any chunk is sized or
  // filed.
  pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
  pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
  if (pcpu_unit_pages & (pcpu_unit_pages - 1))
    pr_warn("percpu: wasting %zu pages per chunk\n",
            static_cast<size_t>((1 << fls(pcpu_unit_pages)) - pcpu_unit_pages));
  // The populated bitmap sits at the end of the record, so its length depends on the unit: 8 pages
  // fit into one long.
  pcpu_chunk_struct_size = static_cast<int>(sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long));

  // A unit of 32768 bytes gives slot 13. With slot 0 in front and the extra slot for wholly free
  // chunks behind, that makes 15 lists, numbered 0 to 14.
  pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
  pcpu_slot = static_cast<list_head *>(__alloc_bootmem(pcpu_nr_slots * sizeof(list_head), sizeof(void *), 0));
  for (int i = 0; i < pcpu_nr_slots; i++)
    INIT_LIST_HEAD(&pcpu_slot[i]);

  unsigned long tmp_addr = reinterpret_cast<unsigned long>(base_addr) + ai->static_size;
  pcpu_chunk *chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(ai->dyn_size));
  pcpu_first_chunk = chunk;
  // Assigned, not added, because the padding updates may already have changed the global count
  // while the chunk was being built.
  pcpu_nr_empty_pop_pages = chunk->nr_empty_pop_pages;
  pcpu_chunk_relocate(chunk, -1);
  pcpu_base_addr = base_addr;
  return 0;
}

// Describes one group with one unit for processor 0 and hands the whole unit to dynamic areas. The
// static and reserved sizes stay 0 from the zeroed description.
void setup_per_cpu_areas() {
  const size_t unit_size = PCPU_MIN_UNIT_SIZE;
  pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, 1);
  // Above the DMA-capable first 16 MiB when there is room.
  void *fc = __alloc_bootmem_nopanic(unit_size, PAGE_SIZE, 16ul << 20);
  if (!ai || !fc)
    panic("Failed to allocate memory for percpu areas.");
  ai->dyn_size = unit_size;
  ai->unit_size = unit_size;
  ai->atom_size = unit_size;
  ai->alloc_size = unit_size;
  ai->groups[0].nr_units = 1;
  ai->groups[0].cpu_map[0] = 0;
  if (pcpu_setup_first_chunk(ai, fc) < 0)
    panic("Failed to initialize percpu areas.");
  pcpu_free_alloc_info(ai);
}

}  // namespace zavik
