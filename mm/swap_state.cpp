// The swap cache: pages of swap slots kept in address spaces of 16384 slots
// each, so that every task faulting on one entry finds one page; swap-in
// with readahead clustered around the slot or along the faulting area's
// page tables; and the /sys/kernel/mm/swap switch between the two.
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/sysfs.h>
#include <zavik/vmalloc.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "migrate.h"
#include "swap_internal.h"

namespace zavik {

namespace {

const address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
    .migratepage = migrate_page,
};

// These counters feed only show_swap_cache_info. The find counts are raised without a lock, so
// nothing should come to depend on their being exact.
struct {
  unsigned long add_total;
  unsigned long del_total;
  unsigned long find_success;
  unsigned long find_total;
} swap_cache_info;

// Cluster readahead: hits by lookups without an area, the last fault's
// offset and the last window.
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);
unsigned long prev_offset;
unsigned long last_readahead_pages;

// The area readahead word: page address | window << 6 | hits.
constexpr unsigned SWAP_RA_WIN_SHIFT = 6;
constexpr unsigned long SWAP_RA_HITS_MASK = (1ul << SWAP_RA_WIN_SHIFT) - 1;
constexpr unsigned long SWAP_RA_HITS_MAX = SWAP_RA_HITS_MASK;
// The window gets the bits between the hits and the page number. With 4 KiB pages these are bits 6
// to 11, so both window and hits can reach 63.
constexpr unsigned long SWAP_RA_WIN_MASK = ~PAGE_MASK & ~SWAP_RA_HITS_MASK;
constexpr unsigned long SWAP_RA_VAL_INIT = 4;  // hits 4, window 0, address 0

unsigned long swap_ra_addr(unsigned long v) { return v & PAGE_MASK; }
unsigned long swap_ra_win(unsigned long v) { return (v & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT; }
unsigned long swap_ra_hits(unsigned long v) { return v & SWAP_RA_HITS_MASK; }
// Packs the three fields, with 4 KiB pages for example address 0x12345000, window 8 and hits 3
// into 0x12345203. A value too large for its field is cut by the mask and does not spill into the
// next.
unsigned long swap_ra_val(unsigned long addr, unsigned long win, unsigned long hits) {
  return (addr & PAGE_MASK) | (win << SWAP_RA_WIN_SHIFT & SWAP_RA_WIN_MASK) | (hits & SWAP_RA_HITS_MASK);
}
unsigned long page_frame_of(unsigned long addr) { return addr >> PAGE_SHIFT; }
unsigned long swap_ra_read(vm_area_struct *vma) {
  unsigned long v = static_cast<unsigned long>(atomic_read(&vma->swap_readahead_info));
  // Zero stands for an area with no history yet. It is read as 4 hits, so the first fault asks for
  // a window of 8 (4 + 2 rounded up) before the limit is applied.
  return v ? v : SWAP_RA_VAL_INIT;
}

// The next window from the hits and the distance to the last fault.
unsigned long __swapin_nr_pages(unsigned long prev_offs, unsigned long offset, int hits, int max_pages,
                                int prev_win) {
  // With no hits the window is 2 if this fault is next to the last one, else 1. Otherwise hits + 2
  // is rounded up to a power of two, at least 4: one hit gives 4, three hits give 8.
  unsigned long pages = static_cast<unsigned long>(hits) + 2;
  if (pages == 2) {
    pages = (offset == prev_offs + 1 || offset + 1 == prev_offs) ? 2 : 1;
  } else {
    unsigned long roundup = 4;
    while (roundup < pages)
      roundup <<= 1;
    pages = roundup;
  }
  if (pages > static_cast<unsigned long>(max_pages))
    pages = static_cast<unsigned long>(max_pages);
  // The window shrinks by at most half per step: after a window of 8, misses at scattered offsets
  // give 4, then 2, then 1.
  if (pages < static_cast<unsigned long>(prev_win) / 2)
    pages = static_cast<unsigned long>(prev_win) / 2;
  return pages;
}

unsigned long swapin_nr_pages(unsigned long offset) {
  unsigned long max_pages = 1ul << page_cluster;
  if (max_pages <= 1)
    return 1;
  // Read and cleared in one step, so that each hit counts towards one window only and none
  // arriving meanwhile is lost.
  int hits = atomic_xchg(&swapin_readahead_hits, 0);
  unsigned long pages = __swapin_nr_pages(prev_offset, offset, hits, static_cast<int>(max_pages),
                                          static_cast<int>(last_readahead_pages));
  // The previous offset is consulted only when there were no hits, and it is moved only then.
  if (!hits)
    prev_offset = offset;
  last_readahead_pages = pages;
  return pages;
}

}  // namespace

// Indexed by swap type. The pointer is null while a type has no spaces, and nr_swapper_spaces
// holds the length of the array.
address_space *swapper_spaces[MAX_SWAPFILES];
unsigned int nr_swapper_spaces[MAX_SWAPFILES];
int page_cluster;
bool swap_vma_readahead = true;

unsigned long total_swapcache_pages() {
  unsigned long ret = 0;
  for (unsigned i = 0; i < MAX_SWAPFILES; i++) {
    address_space *spaces = swapper_spaces[i];
    for (unsigned j = 0; spaces && j < nr_swapper_spaces[i]; j++)
      ret += spaces[j].nrpages;
  }
  return ret;
}

void show_swap_cache_info() {
  printk("%lu pages in swap cache\n", total_swapcache_pages());
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
         swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
  // The shift turns pages into kB: with 4 KiB pages it is 2, so 100 pages print as 400 kB.
  printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
  printk("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) << (PAGE_SHIFT - 10));
}

// Puts a locked page into the tree under its slot offset. The cache holds its own reference, taken
// here and dropped by delete_from_swap_cache. Callers preload tree nodes first, because the
// insertion runs with interrupts masked and cannot sleep. On error the flag, the entry and the
// reference are all undone, and the slot is left for the caller to release.
int __add_to_swap_cache(page *p, swp_entry_t entry) {
  BUG_ON(!PageLocked(p));
  BUG_ON(PageSwapCache(p));
  BUG_ON(!PageSwapBacked(p));
  get_page(p);
  // Flag and entry are set before the insertion, since a lookup can find the page as soon as it is
  // in the tree.
  set_page_flag(p, PG_swapcache);
  p->private_data = entry.val;
  address_space *space = swap_address_space(entry);
  int error;
  {
    irq_save_guard guard;  // the space's tree lock
    error = radix_tree_insert(&space->page_tree, static_cast<u32>(swp_offset(entry)), p);
    if (!error) {
      space->nrpages++;
      __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, 1);
      swap_cache_info.add_total++;
    }
  }
  if (unlikely(error)) {
    // Only a racing insertion of the same entry can collide.
    BUG_ON(error == -EEXIST);
    p->private_data = 0;
    clear_page_flag(p, PG_swapcache);
    put_page(p);
  }
  return error;
}

int add_to_swap_cache(page *p, swp_entry_t entry, gfp_t gfp_mask) {
  // Gathers tree nodes while sleeping may still be allowed by gfp_mask. Success leaves preemption
  // disabled until radix_tree_preload_end; failure does not, so the end call belongs inside the
  // branch.
  int error = radix_tree_maybe_preload(gfp_mask);
  if (!error) {
    error = __add_to_swap_cache(p, entry);
    radix_tree_preload_end();
  }
  return error;
}

// Call with the page locked and interrupts masked. It takes the page out of the tree but drops
// neither the cache's reference nor the slot; both are left to the caller.
void __delete_from_swap_cache(page *p) {
  BUG_ON(!PageLocked(p));
  BUG_ON(!PageSwapCache(p));
  BUG_ON(PageWriteback(p));
  swp_entry_t entry = {p->private_data};
  address_space *space = swap_address_space(entry);
  radix_tree_delete(&space->page_tree, static_cast<u32>(swp_offset(entry)));
  p->private_data = 0;
  clear_page_flag(p, PG_swapcache);
  space->nrpages--;
  __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, -1);
  swap_cache_info.del_total++;
}

void delete_from_swap_cache(page *p) {
  // Copied first, because __delete_from_swap_cache clears private_data and the slot must still be
  // released afterwards.
  swp_entry_t entry = {p->private_data};
  {
    irq_save_guard guard;  // the space's tree lock
    __delete_from_swap_cache(p);
  }
  // The slot is released only after the page has left the tree. Otherwise it could be handed out
  // again and the new page would collide with the old one, which __add_to_swap_cache treats as a
  // bug.
  put_swap_page(p, entry);
  put_page(p);
}

// Gives an up-to-date, locked page a slot and enters it in the cache. False means that no slot or
// no memory was to be had; the page is then outside the cache and holds no slot.
bool add_to_swap(page *p) {
  BUG_ON(!PageLocked(p));
  BUG_ON(!PageUptodate(p));
  swp_entry_t entry = get_swap_page(p);
  if (!entry.val)
    return false;
  // Reclaim calls this: it may dip into the reserves, not the emergency ones.
  int err = add_to_swap_cache(p, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
  if (err) {
    put_swap_page(p, entry);
    return false;
  }
  // Clean pages are dropped by reclaim: a page now backed by a slot must be
  // written there first.
  set_page_dirty(p);
  return true;
}

void free_page_and_swap_cache(page *p) {
  // The lock is only tried, so this path does not wait. If someone else holds it, the page stays
  // in the cache and just the caller's reference is dropped.
  if (PageSwapCache(p) && !page_mapped(p) && trylock_page(p)) {
    try_to_free_swap(p);
    unlock_page(p);
  }
  put_page(p);
}

void free_pages_and_swap_cache(page **pages, int nr) {
  // Pages still waiting in the processor's batch for the LRU lists carry an extra reference.
  // Draining it first lets release_pages really free them.
  lru_add_drain();
  for (int i = 0; i < nr; i++) {
    page *p = pages[i];
    if (PageSwapCache(p) && !page_mapped(p) && trylock_page(p)) {
      try_to_free_swap(p);
      unlock_page(p);
    }
  }
  release_pages(pages, nr, false);
}

// Returns the page with a reference for the caller, or null. It also feeds the readahead: a hit on
// a page read ahead is credited to the area if one is given, else to the global counter used by
// swapin_nr_pages.
page *lookup_swap_cache(swp_entry_t entry, vm_area_struct *vma, unsigned long addr) {
  page *p = find_get_page(swap_address_space(entry), swp_offset(entry));
  swap_cache_info.find_total++;
  if (p) {
    swap_cache_info.find_success++;
    // Testing and clearing in one step makes a page score at most one hit for having been read
    // ahead.
    bool readahead = TestClearPageReclaim(p);
    if (vma) {
      unsigned long ra_val = swap_ra_read(vma);
      unsigned long win = swap_ra_win(ra_val);
      unsigned long hits = swap_ra_hits(ra_val);
      if (readahead)
        hits = min(hits + 1, SWAP_RA_HITS_MAX);
      // The address is stored for every page found, readahead hit or not, so the next fault is
      // compared with the latest lookup. Window and hits share the word and must be written back
      // with it.
      atomic_set(&vma->swap_readahead_info, static_cast<int>(swap_ra_val(addr, win, hits)));
    } else if (readahead) {
      atomic_inc(&swapin_readahead_hits);
    }
  }
  return p;
}

int init_swap_address_space(unsigned int type, unsigned long nr_pages) {
  // Rounded up so that a partly filled last space is counted: 40000 slots need 3 spaces.
  unsigned int nr = static_cast<unsigned>(DIV_ROUND_UP(nr_pages, SWAP_ADDRESS_SPACE_PAGES));
  auto *spaces = static_cast<address_space *>(kvmalloc_node(sizeof(address_space) * nr, GFP_KERNEL | __GFP_ZERO, 0));
  if (!spaces)
    return -ENOMEM;
  for (unsigned i = 0; i < nr; i++) {
    address_space *space = &spaces[i];
    address_space_init_once(space);
    // Nodes are allocated while interrupts are masked, so the tree may not sleep for them. A
    // failure is an ordinary result that callers handle, hence no warning.
    INIT_RADIX_TREE(&space->page_tree, GFP_ATOMIC | __GFP_NOWARN);
    space->a_ops = &swap_aops;
    set_bit(MAPPING_NO_WRITEBACK_TAGS, &space->flags);
  }
  nr_swapper_spaces[type] = nr;
  swapper_spaces[type] = spaces;
  return 0;
}

void exit_swap_address_space(unsigned int type) {
  address_space *spaces = swapper_spaces[type];
  nr_swapper_spaces[type] = 0;
  swapper_spaces[type] = nullptr;
  // The pointer is withdrawn first and the memory freed after a grace period, so that an RCU
  // reader that had already fetched the array can finish with it.
  synchronize_rcu();
  kvfree(spaces);
}

// ---- Swap-in ---------------------------------------------------------------------

page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *, unsigned long,
                              bool *new_page_allocated) {
  // A returned page carries a reference for the caller. If *new_page_allocated is true, the page
  // is new, locked and still without data, and the caller must start the read with swap_readpage.
  // Null means that the slot is free or memory ran out.
  page *new_page = nullptr;
  page *found = nullptr;
  *new_page_allocated = false;
  for (;;) {
    // A plain lookup on purpose: lookup_swap_cache would count it in the statistics and could
    // record a readahead hit that no fault caused.
    found = find_get_page(swap_address_space(entry), swp_offset(entry));
    if (found)
      break;
    // A slot freed since its entry was read: nothing to bring in.
    if (!__swp_swapcount(entry) && swap_slot_cache_enabled_now())
      break;
    // The page is kept across retries of the loop and dropped at the end if another task's page
    // was found instead.
    if (!new_page) {
      new_page = alloc_page(gfp_mask);
      if (!new_page)
        break;
    }
    // Done before the entry is claimed. Once swapcache_prepare succeeds, other tasks wanting this
    // entry loop on -EEXIST until the page is in the tree, so the claimant must not sleep for
    // memory in between.
    if (radix_tree_maybe_preload(gfp_mask & GFP_RECLAIM_MASK))
      break;
    int err = swapcache_prepare(entry);
    if (err == -EEXIST) {
      // Another task is adding this page: let it finish.
      radix_tree_preload_end();
      cond_resched();
      continue;
    }
    if (err) {
      radix_tree_preload_end();
      break;
    }
    __SetPageLocked(new_page);
    __SetPageSwapBacked(new_page);
    err = __add_to_swap_cache(new_page, entry);
    if (likely(!err)) {
      radix_tree_preload_end();
      lru_cache_add_anon(new_page);
      *new_page_allocated = true;
      return new_page;
    }
    radix_tree_preload_end();
    __ClearPageLocked(new_page);
    // Gives up the claim made by swapcache_prepare; without this other tasks would go on getting
    // -EEXIST for a page that never appears.
    put_swap_page(new_page, entry);
    if (err == -ENOMEM)
      break;
  }
  if (new_page)
    put_page(new_page);
  return found;
}

page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr,
                            bool do_poll) {
  bool allocated;
  page *p = __read_swap_cache_async(entry, gfp_mask, vma, addr, &allocated);
  // Only the task that added the page starts the read. Others get the same page, which may still
  // be locked while its data is coming in.
  if (allocated)
    swap_readpage(p, do_poll);
  return p;
}

page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr) {
  unsigned long entry_offset = swp_offset(entry);
  // The window is a power of two, so one less works as a mask for an aligned block. Offset 21 with
  // a window of 8 gives mask 7 and reads slots 16 to 23.
  unsigned long mask = swapin_nr_pages(entry_offset) - 1;
  bool do_poll = true;
  if (mask) {
    do_poll = false;
    unsigned long start_offset = entry_offset & ~mask;
    unsigned long end_offset = entry_offset | mask;
    if (!start_offset)  // the header
      start_offset++;
    swap_info_struct *si = swp_swap_info(entry);
    // The block may reach past the end of the area, so it is cut at the last slot.
    if (end_offset >= si->max)
      end_offset = si->max - 1;
    blk_plug plug;
    // Holds the reads back until blk_finish_plug, so that neighbouring slots can be merged into
    // larger requests.
    blk_start_plug(&plug);
    for (unsigned long offset = start_offset; offset <= end_offset; offset++) {
      bool allocated;
      page *p = __read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr, &allocated);
      if (!p)
        continue;
      if (allocated) {
        swap_readpage(p, false);
        // The faulting slot is left unmarked: it is wanted anyway, and finding it later says
        // nothing about whether reading ahead paid off.
        if (offset != entry_offset)
          SetPageReadahead(p);
      }
      // Drops only the reference from the lookup; the cache's own keeps the page in place.
      put_page(p);
    }
    blk_finish_plug(&plug);
    lru_add_drain();
  }
  // After a window this normally finds the page already in the cache, its read under way. Polling
  // is asked for only when this single page is all that is read.
  return read_swap_cache_async(entry, gfp_mask, vma, addr, do_poll);
}

// The sysfs switch is not enough by itself: a nonzero nr_rotate_swap turns readahead along the
// page tables off for all areas.
bool swap_use_vma_readahead() { return swap_vma_readahead && !nr_rotate_swap; }

// Returns the cached page if there is one. Otherwise it returns null and leaves in swap_ra what
// do_swap_page_readahead needs. When win is 1 the other fields are not filled in and must not be
// read.
page *swap_readahead_detect(vm_fault *vmf, vma_swap_readahead *swap_ra) {
  vm_area_struct *vma = vmf->vma;
  swap_ra->win = 1;
  // At most 8 pages, however large page_cluster is, to match the 8 entries copied into ptes below.
  unsigned long max_win = 1ul << min(page_cluster, 3);
  if (max_win == 1)
    return nullptr;
  swp_entry_t entry = pte_to_swp_entry(vmf->orig_pte);
  if (swp_type(entry) >= MAX_SWAPFILES)
    return nullptr;
  page *p = lookup_swap_cache(entry, vma, vmf->address);
  if (p)
    return p;

  unsigned long faddr = vmf->address;
  unsigned long ra_val = swap_ra_read(vma);
  unsigned long pfn = page_frame_of(faddr);
  unsigned long prev_win = swap_ra_win(ra_val);
  unsigned long hits = swap_ra_hits(ra_val);
  unsigned long win = __swapin_nr_pages(page_frame_of(swap_ra_addr(ra_val)), pfn, static_cast<int>(hits),
                                        static_cast<int>(max_win), static_cast<int>(prev_win));
  swap_ra->win = static_cast<unsigned short>(win);
  // Hits restart at 0 with the new window, so those counted up to the next miss measure this
  // window alone.
  atomic_set(&vma->swap_readahead_info, static_cast<int>(swap_ra_val(faddr, win, 0)));
  if (win == 1)
    return nullptr;

  // Along the direction of the last two faults, else centred.
  unsigned long fpfn, rpfn, lpfn;
  // With a window of 8, a fault on page 101 after 100 takes 101 to 108, and a fault on 100 after
  // 101 takes 93 to 100. With no direction, 3 pages go to the left, so a fault on 100 takes 97 to
  // 104.
  if (pfn == page_frame_of(swap_ra_addr(ra_val)) + 1) {
    lpfn = pfn;
    rpfn = pfn + win;
  } else if (pfn + 1 == page_frame_of(swap_ra_addr(ra_val))) {
    lpfn = pfn + 1 >= win ? pfn + 1 - win : 0;
    rpfn = pfn + 1;
  } else {
    unsigned long left = (win - 1) / 2;
    lpfn = pfn >= left ? pfn - left : 0;
    rpfn = lpfn + win;
  }
  // Inside the area and the page-table block of the fault.
  constexpr unsigned long PMD_PAGES = (4ul << 20) >> PAGE_SHIFT;
  unsigned long start = max(lpfn, page_frame_of(vma->vm_start));
  // vmf->pte points into a single page table, so stepping past its block would read unrelated
  // memory. With 4 KiB pages a block is 1024 pages: a forward window at page 1023 shrinks to that
  // one page.
  start = max(start, pfn & ~(PMD_PAGES - 1));
  unsigned long end = min(rpfn, page_frame_of(vma->vm_end));
  end = min(end, (pfn & ~(PMD_PAGES - 1)) + PMD_PAGES);
  fpfn = start;
  unsigned long n = min<unsigned long>(end - start, 8);
  swap_ra->nr_pte = static_cast<unsigned short>(n);
  swap_ra->offset = static_cast<unsigned short>(pfn - fpfn);
  // Steps back from the faulting entry to the first of the window. The entries are copied so that
  // do_swap_page_readahead can allocate and sleep without relying on the page table staying
  // mapped.
  pte_t *pte = vmf->pte - (pfn - fpfn);
  for (unsigned long i = 0; i < n; i++)
    swap_ra->ptes[i] = pte[i];
  return nullptr;
}

// Uses the window prepared by swap_readahead_detect. Neighbouring pages can have slots far apart
// or in different swap areas, so each copied entry is looked up by itself.
page *do_swap_page_readahead(swp_entry_t fentry, gfp_t gfp_mask, vm_fault *vmf, vma_swap_readahead *swap_ra) {
  if (swap_ra->win == 1)
    return read_swap_cache_async(fentry, gfp_mask, vmf->vma, vmf->address, true);
  blk_plug plug;
  blk_start_plug(&plug);
  for (unsigned i = 0; i < swap_ra->nr_pte; i++) {
    pte_t pentry = swap_ra->ptes[i];
    // Pages never touched or already in memory have no slot to read.
    if (pte_none(pentry) || pte_present(pentry))
      continue;
    swp_entry_t entry = pte_to_swp_entry(pentry);
    // A type of MAX_SWAPFILES or more names no swap area, so there is no swap cache to look in.
    if (swp_type(entry) >= MAX_SWAPFILES)
      continue;
    bool allocated;
    page *p = __read_swap_cache_async(entry, gfp_mask, vmf->vma, vmf->address, &allocated);
    if (!p)
      continue;
    if (allocated) {
      swap_readpage(p, false);
      if (i != swap_ra->offset)
        SetPageReadahead(p);
    }
    put_page(p);
  }
  blk_finish_plug(&plug);
  lru_add_drain();
  return read_swap_cache_async(fentry, gfp_mask, vmf->vma, vmf->address, false);
}

// The limit is 16 MiB of memory, or 4096 pages of 4 KiB. Below it a window holds at most 4 pages,
// otherwise 8.
void swap_setup() {
  // Smaller boards read fewer pages around a fault.
  page_cluster = totalram_pages < (16 << (20 - PAGE_SHIFT)) ? 2 : 3;
}

// ---- /sys/kernel/mm/swap ----------------------------------------------------------

namespace {

ssize_t vma_ra_enabled_show(kobject *, kobj_attribute *, char *buf) {
  return sprintf(buf, "%s\n", swap_vma_readahead ? "true" : "false");
}

ssize_t vma_ra_enabled_store(kobject *, kobj_attribute *, const char *buf, size_t count) {
  // Only the start of the text is compared, so the newline that echo adds does no harm. Other
  // input gives -EINVAL and leaves the switch as it was.
  if (!strncmp(buf, "true", 4) || !strncmp(buf, "1", 1))
    swap_vma_readahead = true;
  else if (!strncmp(buf, "false", 5) || !strncmp(buf, "0", 1))
    swap_vma_readahead = false;
  else
    return -EINVAL;
  return static_cast<ssize_t>(count);
}

}  // namespace

namespace {
kobj_attribute vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show, vma_ra_enabled_store};
// The null entry ends the list; sysfs_create_group walks the array until it meets it.
attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
const attribute_group swap_attr_group = {nullptr, nullptr, nullptr, swap_attrs, nullptr};
}  // namespace

int __init swap_init_sysfs() {
  kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);
  if (!swap_kobj) {
    pr_err("failed to create swap kobject\n");
    return -ENOMEM;
  }
  int err = sysfs_create_group(swap_kobj, &swap_attr_group);
  if (err) {
    pr_err("failed to register swap group\n");
    // Drops the reference from kobject_create_and_add, so a failed start leaves no empty swap
    // directory behind.
    kobject_put(swap_kobj);
    return err;
  }
  return 0;
}
subsys_initcall(swap_init_sysfs);

}  // namespace zavik
