// tmpfs: the page layer (finding or making the page of an index, charged
// against the mount's page limit) and the file operations built on it.
// File data lives only in each file's page cache, its pages swap-backed.
#include <zavik/cacheflush.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/shmem_fs.h>
#include <zavik/string.h>
#include <zavik/mutex.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/swapops.h>
#include <zavik/uio.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "migrate.h"
#include "shmem_internal.h"

namespace zavik {

namespace {

// The two mode bits shmem_fallocate accepts; any other bit makes it return -EOPNOTSUPP.
constexpr int FALLOC_KEEP_SIZE = 0x1;
constexpr int FALLOC_PUNCH_HOLE = 0x2;

shmem_sb_info *SHMEM_SB(super_block *sb) { return static_cast<shmem_sb_info *>(sb->s_fs_info); }

// Memory commitment of a file that is charged by size rather than per page.
int shmem_acct_size(u32 flags, loff_t size) {
  // Exactly one of two schemes applies to a file: without SHMEM_NORESERVE its whole size is
  // committed up front here, with it each page is committed by shmem_acct_block as it is made.
  if (flags & SHMEM_NORESERVE)
    return 0;
  // Rounds up to whole pages: with 4096-byte pages a size of 5000 commits 2.
  long pages = static_cast<long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  return __vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN));
}

void shmem_unacct_size(u32 flags, loff_t size) {
  if (!(flags & SHMEM_NORESERVE))
    vm_unacct_memory(static_cast<long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

// Commits or returns only the difference in whole pages: going from 5000 to 8000 bytes is 2 pages
// both times, so nothing changes. On failure nothing has been charged, so the caller must not
// change the size.
int shmem_reacct_size(u32 flags, loff_t oldsize, loff_t newsize) {
  if (flags & SHMEM_NORESERVE)
    return 0;
  long oldp = static_cast<long>((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
  long newp = static_cast<long>((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (newp > oldp)
    return __vm_enough_memory(current->mm, newp - oldp, capable(CAP_SYS_ADMIN));
  if (newp < oldp)
    vm_unacct_memory(oldp - newp);
  return 0;
}

// Per-page commitment of a noreserve file.
int shmem_acct_block(u32 flags) {
  if (!(flags & SHMEM_NORESERVE))
    return 0;
  // Any refusal becomes -ENOSPC, the error on which shmem_getpage_gfp recounts the inode and tries
  // once more.
  return __vm_enough_memory(current->mm, 1, capable(CAP_SYS_ADMIN)) ? -ENOSPC : 0;
}

void shmem_unacct_blocks(u32 flags, long pages) {
  if (flags & SHMEM_NORESERVE)
    vm_unacct_memory(pages);
}

// Interrupts masked by the caller.
void shmem_recalc_inode(inode *ino) {
  // Reclaim may drop a clean page without telling tmpfs, so the pages lost are worked out: those
  // charged, less those on swap, less those cached. With alloced 10, swapped 3 and nrpages 5, 2
  // pages are given back, alloced becomes 8 and i_blocks falls by 16 for 4096-byte pages. Callers
  // order their updates so that the sum is at worst too low midway; a result of zero or less
  // changes nothing.
  shmem_inode_info *info = SHMEM_I(ino);
  long freed = static_cast<long>(info->alloced) - static_cast<long>(info->swapped) -
               static_cast<long>(ino->i_mapping->nrpages);
  if (freed > 0) {
    shmem_sb_info *sbinfo = SHMEM_SB(ino->i_sb);
    if (sbinfo->max_blocks)
      sbinfo->used_blocks -= freed;
    info->alloced -= static_cast<u32>(freed);
    ino->i_blocks -= static_cast<u64>(freed) * (PAGE_SIZE / 512);
    shmem_unacct_blocks(info->flags, freed);
  }
}

// Steps 1 to 3 of charging one new page: the commitment, the mount's limit,
// then the page itself, returned locked and swap-backed.
page *shmem_alloc_and_acct_page(gfp_t gfp, inode *ino, int *err) {
  // The new page is not counted in info->alloced yet. The caller either adds it to the cache and
  // counts it, or takes the charges back with shmem_undo_alloc.
  shmem_inode_info *info = SHMEM_I(ino);
  shmem_sb_info *sbinfo = SHMEM_SB(ino->i_sb);
  *err = shmem_acct_block(info->flags);
  if (*err)
    return nullptr;
  // A max_blocks of zero means no limit, and used_blocks is then not kept at all; every place that
  // changes it makes the same test.
  if (sbinfo->max_blocks) {
    // With a limit of 4, a count of 3 passes and becomes 4, and the next page is refused.
    if (sbinfo->used_blocks > static_cast<long>(sbinfo->max_blocks) - 1) {
      shmem_unacct_blocks(info->flags, 1);
      *err = -ENOSPC;
      return nullptr;
    }
    sbinfo->used_blocks++;
  }
  page *p = alloc_page(gfp);
  if (!p) {
    if (sbinfo->max_blocks)
      sbinfo->used_blocks--;
    shmem_unacct_blocks(info->flags, 1);
    *err = -ENOMEM;
    return nullptr;
  }
  // The non-atomic flag setters will do, as nobody else can see the page yet.
  __SetPageLocked(p);
  __SetPageSwapBacked(p);
  return p;
}

// Takes back both charges of shmem_alloc_and_acct_page, but leaves the page to the caller. Only
// for a page not yet counted in info->alloced, since shmem_recalc_inode would otherwise return the
// same charges again.
void shmem_undo_alloc(inode *ino) {
  shmem_sb_info *sbinfo = SHMEM_SB(ino->i_sb);
  if (sbinfo->max_blocks)
    sbinfo->used_blocks--;
  shmem_unacct_blocks(SHMEM_I(ino)->flags, 1);
}

// An empty range is allowed and does nothing: shmem_write_end asks for [0, 0) when a write starts
// at a page boundary.
void zero_page_range(page *p, unsigned from, unsigned to) {
  if (from < to)
    memset(static_cast<char *>(kmap(p)) + from, 0, to - from);
}

// The inodes that may have pages on swap, for swap-off to search.
list_head shmem_swaplist = LIST_HEAD_INIT(shmem_swaplist);
// Guards membership of the list. shmem_writepage holds it from listing the inode until the swap
// entry is in the tree, so the search in shmem_unuse does not meet an inode halfway through a
// swap-out.
DEFINE_MUTEX(shmem_swaplist_mutex);

// Whether the tree still holds the swap entry at index.
bool shmem_confirm_swap(address_space *mapping, pgoff_t index, swp_entry_t swap) {
  // False as well when a page has taken the entry's place or the index is empty.
  return radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index)) == swp_to_radix_entry(swap);
}

// Replaces a page going to swap by its entry in the file's tree.
void shmem_delete_from_page_cache(page *p, void *radswap) {
  // The page must be locked and already in the swap cache. Lookups find either the page or its
  // entry at the index, without a gap in which the index would look like a hole.
  address_space *mapping = p->mapping;
  {
    irq_save_guard guard;  // the tree lock
    radix_tree_node *node;
    void **slot;
    void *item = __radix_tree_lookup(&mapping->page_tree, static_cast<u32>(p->index), &node, &slot);
    BUG_ON(item != p);
    __radix_tree_replace(&mapping->page_tree, node, slot, radswap, nullptr, nullptr);
    p->mapping = nullptr;
    mapping->nrpages--;
    __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, -1);
    __mod_node_page_state(&contig_page_data, NR_SHMEM, -1);
  }
  // Drops the page cache's reference; the caller still holds its own for writing the page out.
  put_page(p);
}

// Drops the swap entry at index if the tree still holds it: whether it did.
bool shmem_free_swap(address_space *mapping, pgoff_t index, void *radswap) {
  void *old;
  {
    irq_save_guard guard;  // the tree lock
    // Deletes only if the slot still holds radswap, so a page that came back from swap in the
    // meantime is left alone.
    old = radix_tree_delete_item(&mapping->page_tree, static_cast<u32>(index), radswap);
  }
  if (old != radswap)
    return false;
  free_swap_and_cache(radix_to_swp_entry(radswap));
  return true;
}

// Frees the swap entries of [start, end): how many.
long shmem_free_swap_range(address_space *mapping, pgoff_t start, pgoff_t end) {
  long freed = 0;
  page *entries[PAGEVEC_SIZE];
  pgoff_t indices[PAGEVEC_SIZE];
  pgoff_t index = start;
  while (index < end) {
    // Pages come back with a reference that must be dropped; swap entries are plain values and
    // carry none.
    unsigned n = find_get_entries(mapping, index, PAGEVEC_SIZE, entries, indices);
    if (!n)
      break;
    for (unsigned i = 0; i < n; i++) {
      void *entry = entries[i];
      if (!radix_tree_exceptional_entry(entry))
        put_page(static_cast<page *>(entry));
      else if (indices[i] < end && shmem_free_swap(mapping, indices[i], entry))
        freed++;
    }
    // A batch may run past end, hence also the test on each index above. The second condition
    // stops before index + 1 wraps to 0 and the walk starts over.
    if (indices[n - 1] >= end || indices[n - 1] + 1 == 0)
      break;
    index = indices[n - 1] + 1;
    cond_resched();
  }
  return freed;
}

// The index of the tree's entry equal to radswap, or -1; yields every 4096 slots.
long find_swap_entry(address_space *mapping, void *radswap) {
  // The answer can be stale by the time it is used, as no lock is held on return. shmem_unuse
  // therefore passes radswap on to shmem_add_to_page_cache, which checks the slot again.
  page *entries[PAGEVEC_SIZE];
  pgoff_t indices[PAGEVEC_SIZE];
  pgoff_t index = 0;
  long found = -1;
  unsigned long checked = 0;
  for (;;) {
    unsigned n = find_get_entries(mapping, index, PAGEVEC_SIZE, entries, indices);
    if (!n)
      break;
    // The batch is finished even after a match, because its remaining pages still hold references
    // to drop.
    for (unsigned i = 0; i < n; i++) {
      if (!radix_tree_exceptional_entry(entries[i]))
        put_page(entries[i]);
      else if (found < 0 && entries[i] == radswap)
        found = static_cast<long>(indices[i]);
    }
    if (found >= 0)
      break;
    index = indices[n - 1] + 1;
    checked += n;
    if (checked >= 4096) {
      checked = 0;
      cond_resched();
    }
  }
  return found;
}

// A page back from swap may lie in a zone the mapping's mask does not allow.
bool shmem_should_replace_page(page *p, gfp_t gfp) { return page_zonenum(p) > gfp_zone(gfp); }

// Replaces the locked swap-cache page *pagep by a copy in a zone `gfp` allows:
// the copy takes the swap entry and the old page's slot in the swap cache and
// goes on the LRU; the old page loses its swap-cache state and the caller's
// reference. On success *pagep is the copy, locked and held for the caller.
int shmem_replace_page(page **pagep, gfp_t gfp) {
  page *oldpage = *pagep;
  // A swap-cache page keeps its swap entry in private_data.
  swp_entry_t entry = {oldpage->private_data};
  address_space *space = swap_address_space(entry);
  page *newpage = alloc_page(gfp);
  if (!newpage)
    return -ENOMEM;
  get_page(newpage);  // the swap cache's reference
  copy_page(page_address(newpage), page_address(oldpage));
  flush_dcache_page(newpage);
  // Lock, flags and entry are all set before the copy goes into the tree, so whoever finds it
  // there sees a complete swap-cache page and waits on its lock.
  __SetPageLocked(newpage);
  __SetPageSwapBacked(newpage);
  SetPageUptodate(newpage);
  set_page_flag(newpage, PG_swapcache);
  newpage->private_data = entry.val;
  bool replaced = false;
  {
    irq_save_guard guard;  // the space's tree lock
    radix_tree_node *node;
    void **slot;
    void *item = __radix_tree_lookup(&space->page_tree, static_cast<u32>(swp_offset(entry)), &node, &slot);
    if (item == oldpage) {
      __radix_tree_replace(&space->page_tree, node, slot, newpage, nullptr, nullptr);
      replaced = true;
    }
  }
  // The page that is not in the swap cache now goes: the old one, or the
  // copy when the old one left the cache meanwhile.
  page *gone = replaced ? oldpage : newpage;
  gone->private_data = 0;
  clear_page_flag(gone, PG_swapcache);
  if (replaced) {
    lru_cache_add_anon(newpage);
    *pagep = newpage;
  }
  unlock_page(gone);
  // Two references go either way: for the old page the swap cache's and the caller's, for an
  // unused copy the one from alloc_page and the one taken above for the swap cache.
  put_page(gone);
  put_page(gone);
  return replaced ? 0 : -EEXIST;  // on failure the old page keeps the caller's lock and reference
}

}  // namespace

// Puts the locked page p at index. With expected null the index must be empty; otherwise the tree
// must still hold that swap entry, and -ENOENT tells that it does not. On failure p is left
// without a mapping and without the cache's reference. The inode's alloced and swapped counts are
// left to the caller.
int shmem_add_to_page_cache(page *p, address_space *mapping, pgoff_t index, void *expected) {
  if (!expected) {
    int error = add_to_page_cache_locked(p, mapping, index, mapping_gfp_mask(mapping));
    if (!error) {
      irq_save_guard guard;
      __mod_node_page_state(&contig_page_data, NR_SHMEM, 1);
    }
    return error;
  }
  // In place of the swap entry the tree holds.
  get_page(p);
  // Set before the page appears in the tree, since a lookup may use both as soon as it finds the
  // page; undone below if the entry has gone.
  p->mapping = mapping;
  p->index = index;
  {
    irq_save_guard guard;  // the tree lock
    radix_tree_node *node;
    void **slot;
    void *item = __radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index), &node, &slot);
    if (item == expected) {
      __radix_tree_replace(&mapping->page_tree, node, slot, p, nullptr, nullptr);
      mapping->nrpages++;
      __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, 1);
      __mod_node_page_state(&contig_page_data, NR_SHMEM, 1);
      return 0;
    }
  }
  p->mapping = nullptr;
  put_page(p);
  return -ENOENT;
}

// Finds the page at index, brings it back from swap, or makes it. On success *pagep is locked and
// referenced, or null when SGP_READ meets a hole; on failure it is null. A page got with
// SGP_WRITE, or newly made with SGP_FALLOC, may not be up to date, and the caller has to deal with
// its contents. Races show up as -EEXIST and start the lookup again.
int shmem_getpage_gfp(inode *ino, pgoff_t index, page **pagep, sgp_type sgp, gfp_t gfp, vm_area_struct *vma,
                      vm_fault *, unsigned int *fault_type) {
  address_space *mapping = ino->i_mapping;
  shmem_inode_info *info = SHMEM_I(ino);
  if (sgp == SGP_NOHUGE || sgp == SGP_HUGE)
    sgp = SGP_CACHE;
  // Limits the recount after -ENOSPC to one try, so a mount that is really full still returns the
  // error.
  bool once = false;
  int error;
repeat: {
  // Yields a page locked and referenced, a swap entry in the guise of a page pointer, or null; the
  // entry must be told apart before p is used.
  page *p = static_cast<page *>(find_lock_entry(mapping, index));
  swp_entry_t swap = {0};
  if (radix_tree_exceptional_entry(p)) {
    swap = radix_to_swp_entry(p);
    p = nullptr;
  }
  // SGP_WRITE and SGP_FALLOC may go past the end, because shmem_write_end and shmem_fallocate
  // raise the size only after the page exists.
  if (sgp <= SGP_CACHE && (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(ino)) {
    error = -EINVAL;
    if (p) {
      unlock_page(p);
      put_page(p);
    }
    goto failed;
  }
  if (p && sgp == SGP_WRITE)
    mark_page_accessed(p);
  if (p && !PageUptodate(p)) {
    // A preallocated page nobody has written yet reads as a hole, so the reader needs neither its
    // contents nor the cost of clearing it.
    if (sgp == SGP_READ) {
      unlock_page(p);
      put_page(p);
      p = nullptr;
    }
  }
  if (p || (sgp == SGP_READ && !swap.val)) {
    if (p && PageUptodate(p)) {
      *pagep = p;
      return 0;
    }
    if (!p) {
      *pagep = nullptr;
      return 0;
    }
  }
  bool alloced = false;
  if (swap.val) {
    // Back from swap: the cached copy, else read it (a major fault).
    p = lookup_swap_cache(swap, nullptr, 0);
    if (!p) {
      if (fault_type)
        *fault_type |= VM_FAULT_MAJOR;
      p = swapin_readahead(swap, gfp, vma, 0);
      if (!p) {
        // If the entry has left the tree, someone else brought the page back or freed it, and a
        // fresh lookup will tell. Only with the entry still in place is it a real lack of memory.
        error = shmem_confirm_swap(mapping, index, swap) ? -ENOMEM : -EEXIST;
        goto failed;
      }
    }
    lock_page(p);
    // The page was unlocked until now, so its identity is checked again: still in the swap cache,
    // for this entry, and the entry still at this index.
    if (!PageSwapCache(p) || p->private_data != swap.val || !shmem_confirm_swap(mapping, index, swap)) {
      error = -EEXIST;  // freed or moved meanwhile: look again
      unlock_page(p);
      put_page(p);
      goto failed;
    }
    if (!PageUptodate(p)) {
      error = -EIO;
      unlock_page(p);
      put_page(p);
      goto failed;
    }
    wait_on_page_writeback(p);
    if (shmem_should_replace_page(p, gfp)) {
      error = shmem_replace_page(&p, gfp);
      if (error) {
        unlock_page(p);
        put_page(p);
        goto failed;
      }
    }
    // The page enters the file's tree before it leaves the swap cache, so the data can be found in
    // at least one of them throughout.
    error = shmem_add_to_page_cache(p, mapping, index, swp_to_radix_entry(swap));
    if (error) {
      // Truncated since the check: the swap cache lets the page go.
      delete_from_swap_cache(p);
      unlock_page(p);
      put_page(p);
      goto failed;
    }
    {
      irq_save_guard guard;
      // Lowered only now that nrpages counts the page. The other way round, a recount in between
      // would take the page for a lost one and give its charge back.
      info->swapped--;
      shmem_recalc_inode(ino);
    }
    if (sgp == SGP_WRITE)
      mark_page_accessed(p);
    delete_from_swap_cache(p);
    // The swap slot is about to be freed, leaving this page as the only copy; if it were clean,
    // reclaim could drop it and the data would be lost.
    set_page_dirty(p);
    swap_free(swap);
  } else if (!p) {
    p = shmem_alloc_and_acct_page(gfp, ino, &error);
    if (!p)
      goto failed;
    if (sgp == SGP_WRITE)
      __SetPageReferenced(p);
    error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
    if (!error) {
      error = shmem_add_to_page_cache(p, mapping, index, nullptr);
      radix_tree_preload_end();
    }
    if (error) {
      // Ends the charge here because the page never reached info->alloced. If another task filled
      // the index first, the error is -EEXIST and the retry finds its page.
      shmem_undo_alloc(ino);
      __ClearPageLocked(p);
      put_page(p);
      goto failed;
    }
    lru_cache_add_anon(p);
    {
      irq_save_guard guard;
      // Raised after the page is in the tree, so a recount in between cannot see a charged page
      // that is not cached. i_blocks counts 512-byte units, 8 for a 4096-byte page.
      info->alloced++;
      ino->i_blocks += PAGE_SIZE / 512;
      shmem_recalc_inode(ino);
    }
    alloced = true;
    // Skips the clearing below, so a new preallocated page stays not up to date, which is how
    // shmem_undo_range knows it. An older page found not up to date keeps SGP_FALLOC, is cleared
    // and marked, and so survives if the preallocation is undone.
    if (sgp == SGP_FALLOC)
      sgp = SGP_WRITE;
  }
  if (sgp != SGP_WRITE && !PageUptodate(p)) {
    zero_page_range(p, 0, PAGE_SIZE);
    flush_dcache_page(p);
    SetPageUptodate(p);
  }
  // A truncation ran while the page was made.
  if (sgp <= SGP_CACHE && (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(ino)) {
    // A page added here may lie behind the point the truncation has already passed, so nobody else
    // would remove it. The recount then returns its charge.
    if (alloced) {
      ClearPageDirty(p);
      delete_from_page_cache(p);
      irq_save_guard guard;
      shmem_recalc_inode(ino);
    }
    unlock_page(p);
    put_page(p);
    error = -EINVAL;
    goto failed;
  }
  *pagep = p;
  return 0;
}
failed:
  // The limit may only look reached because reclaim dropped clean pages of this file that are
  // still charged; the recount frees those before the second try.
  if (error == -ENOSPC && !once) {
    once = true;
    {
      irq_save_guard guard;
      shmem_recalc_inode(ino);
    }
    goto repeat;
  }
  if (error == -EEXIST)
    goto repeat;
  *pagep = nullptr;
  return error;
}

int shmem_getpage(inode *ino, pgoff_t index, page **pagep, sgp_type sgp) {
  return shmem_getpage_gfp(ino, index, pagep, sgp, mapping_gfp_mask(ino->i_mapping), nullptr, nullptr, nullptr);
}

// The page comes back referenced but unlocked, or as an ERR_PTR. A hole within the file size is
// filled with a zeroed page; an index past the end gives -EINVAL.
page *shmem_read_mapping_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp) {
  BUG_ON(!shmem_mapping(mapping));
  page *p;
  int error = shmem_getpage_gfp(mapping->host, index, &p, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
  if (error)
    return static_cast<page *>(ERR_PTR(error));
  unlock_page(p);
  return p;
}

// Reclaim writes a page out to swap, leaving its swap entry in the file's
// tree; a page of a locked segment, or one with nowhere to go, stays dirty.
int shmem_writepage(page *p, writeback_control *wbc) {
  // Takes a locked page. A return of 0 means the lock has been dealt with; WRITEPAGE_ACTIVATE
  // means the page was kept, is still locked, and is the caller's to unlock.
  BUG_ON(!PageLocked(p));
  address_space *mapping = p->mapping;
  pgoff_t index = p->index;
  inode *ino = mapping->host;
  shmem_inode_info *info = SHMEM_I(ino);
  swp_entry_t swap;
  if (info->flags & SHMEM_LOCKED)
    goto redirty;
  if (!total_swap_pages)
    goto redirty;
  // Swap is the only place a page can go, so writing one out makes sense only to free memory.
  if (!wbc->for_reclaim) {
    WARN_ON_ONCE(1);
    goto redirty;
  }
  if (!PageUptodate(p)) {
    // A page a preallocation in progress added stays; any other never
    // written page goes out as zeros.
    auto *progress = static_cast<shmem_falloc *>(ino->i_private);
    // i_private also serves hole punches, which set waitq; only a preallocation counts here.
    // Writing the page out would mark it up to date, and a failed preallocation could no longer
    // tell it as its own. nr_unswapped tells shmem_fallocate that reclaim is already after its
    // pages.
    if (progress && !progress->waitq && index >= progress->start && index < progress->next) {
      progress->nr_unswapped++;
      goto redirty;
    }
    zero_page_range(p, 0, PAGE_SIZE);
    flush_dcache_page(p);
    SetPageUptodate(p);
  }
  swap = get_swap_page(p);
  if (!swap.val)
    goto redirty;
  mutex_lock(&shmem_swaplist_mutex);
  // Listed before the entry exists, since swap-off searches only listed inodes. The inode stays
  // listed when its last entry goes; shmem_unuse or shmem_evict_data unlinks it later.
  if (list_empty(&info->swaplist))
    list_add_tail(&info->swaplist, &shmem_swaplist);
  if (add_to_swap_cache(p, swap, GFP_ATOMIC) == 0) {
    {
      irq_save_guard guard;
      // The recount comes before swapped goes up and the page leaves the tree. In between, the
      // page counts both as swapped and as cached, so the sum falls short by one and nothing is
      // given back wrongly.
      shmem_recalc_inode(ino);
      info->swapped++;
    }
    swap_shmem_alloc(swap);
    shmem_delete_from_page_cache(p, swp_to_radix_entry(swap));
    mutex_unlock(&shmem_swaplist_mutex);
    BUG_ON(page_mapped(p));
    swap_writepage(p, wbc);
    return 0;
  }
  mutex_unlock(&shmem_swaplist_mutex);
  // The page could not join the swap cache, so the unused slot goes back and the page stays in the
  // file.
  put_swap_page(p, swap);
redirty:
  set_page_dirty(p);
  if (wbc->for_reclaim)
    return WRITEPAGE_ACTIVATE;
  unlock_page(p);
  return 0;
}

// Called by swap-off with p locked and referenced; both are given up here whatever the result.
// Looks through the listed inodes for the one whose tree holds the entry, and puts the page there
// in its place.
int shmem_unuse(swp_entry_t swap, page *p) {
  int error = 0;
  if (PageSwapCache(p) && p->private_data == swap.val) {
    void *radswap = swp_to_radix_entry(swap);
    mutex_lock(&shmem_swaplist_mutex);
    shmem_inode_info *info, *next;
    // Stands for "no inode has it" until a match sets the real result; it becomes 0 at the end.
    error = -EAGAIN;
    list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
      // Inodes with nothing left on swap are unlinked here, in passing.
      if (!info->swapped) {
        list_del_init(&info->swaplist);
        continue;
      }
      address_space *mapping = info->vfs_inode.i_mapping;
      long index = find_swap_entry(mapping, radswap);
      cond_resched();
      if (index < 0)
        continue;
      // The next search starts at this inode.
      if (shmem_swaplist.next != &info->swaplist)
        list_move_tail(&shmem_swaplist, &info->swaplist);
      gfp_t gfp = mapping_gfp_mask(mapping);
      if (shmem_should_replace_page(p, gfp)) {
        // The copy may need memory, and reclaim may then enter shmem_writepage, which takes this
        // same mutex.
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_replace_page(&p, gfp);
        mutex_lock(&shmem_swaplist_mutex);
        // Nobody uses the entry any more: the inode may be gone with it.
        if (!error && !page_swapcount(p)) {
          delete_from_swap_cache(p);
          set_page_dirty(p);
          break;
        }
        if (error)
          break;
      }
      error = shmem_add_to_page_cache(p, mapping, static_cast<pgoff_t>(index), radswap);
      // Done or overtaken, the page has no more business in the swap cache. The slot's count is
      // dropped only on success, for otherwise whoever removed the entry from the tree has dropped
      // it.
      if (error != -ENOMEM) {
        delete_from_swap_cache(p);
        set_page_dirty(p);
        if (!error) {
          irq_save_guard guard;
          info->swapped--;
        }
        if (!error)
          swap_free(swap);
      }
      break;
    }
    mutex_unlock(&shmem_swaplist_mutex);
    if (error == -EAGAIN || error == -ENOENT)
      error = 0;  // nobody holds it any more, or it moved: the caller goes on
  }
  unlock_page(p);
  put_page(p);
  return error;
}

// Hands the locked page to shmem_write_end through *pagep. It may not be up to date, as only the
// part the copy leaves out needs clearing afterwards.
int shmem_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned, page **pagep, void **) {
  inode *ino = mapping->host;
  shmem_inode_info *info = SHMEM_I(ino);
  if (unlikely(info->seals & (SEAL_WRITE | SEAL_GROW))) {
    if (info->seals & SEAL_WRITE)
      return -EPERM;
    // SEAL_GROW stops only writes that pass the end: in a file of 100 bytes, 10 bytes at 90 are
    // fine and 11 are refused.
    if ((info->seals & SEAL_GROW) && pos + len > ino->i_size)
      return -EPERM;
  }
  return shmem_getpage(ino, static_cast<pgoff_t>(pos >> PAGE_SHIFT), pagep, SGP_WRITE);
}

int shmem_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  inode *ino = mapping->host;
  if (pos + copied > ino->i_size)
    i_size_write(ino, pos + copied);
  if (!PageUptodate(p)) {
    // Clears what the copy did not reach, going by copied rather than len since the copy may fall
    // short. With 4096-byte pages, 100 bytes at position 5000 start at 904, so [0, 904) and [1004,
    // 4096) are cleared. This must precede SetPageUptodate, after which readers trust the whole
    // page.
    if (copied < PAGE_SIZE) {
      unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
      zero_page_range(p, 0, from);
      zero_page_range(p, from + copied, PAGE_SIZE);
    }
    SetPageUptodate(p);
  }
  (void)len;
  set_page_dirty(p);
  unlock_page(p);
  put_page(p);
  return static_cast<int>(copied);
}

ssize_t shmem_file_read_iter(file_io_control *iocb, iov_iter *to) {
  file *f = iocb->ki_filp;
  inode *ino = file_inode(f);
  address_space *mapping = ino->i_mapping;
  loff_t pos = iocb->ki_pos;
  // Kernel and pipe targets get holes allocated (and dirtied); user memory
  // reads them as zeros.
  sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;
  ssize_t retval = 0;
  int error = 0;
  pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
  for (;;) {
    loff_t isize = i_size_read(ino);
    pgoff_t end_index = static_cast<pgoff_t>(isize >> PAGE_SHIFT);
    if (index > end_index)
      break;
    // In the last page only the bytes below the size count: a size of 5000 leaves 904 of them in
    // page 1.
    if (index == end_index && offset >= static_cast<unsigned long>(isize & (PAGE_SIZE - 1)))
      break;
    page *p = nullptr;
    error = shmem_getpage(ino, index, &p, sgp);
    if (error) {
      // The size shrank below this index after the test above, which for a read is simply the end
      // of the file.
      if (error == -EINVAL)
        error = 0;
      break;
    }
    if (p) {
      if (sgp == SGP_CACHE)
        set_page_dirty(p);
      // Unlocked before the copy, which may fault on user memory and need this very page; the
      // reference keeps it alive.
      unlock_page(p);
    }
    // No lock keeps truncation out: look at the size again.
    unsigned long nr = PAGE_SIZE;
    isize = i_size_read(ino);
    end_index = static_cast<pgoff_t>(isize >> PAGE_SHIFT);
    if (index == end_index) {
      nr = static_cast<unsigned long>(isize & (PAGE_SIZE - 1));
      if (nr <= offset) {
        if (p)
          put_page(p);
        break;
      }
    } else if (index > end_index) {
      if (p)
        put_page(p);
      break;
    }
    nr -= offset;
    size_t ret;
    if (p) {
      if (mapping_writably_mapped(mapping))
        flush_dcache_page(p);
      // Counted only when reading starts at the head of the page, so that many small sequential
      // reads do not make it look hot.
      if (!offset)
        mark_page_accessed(p);
      ret = copy_page_to_iter(p, offset, nr, to);
      put_page(p);
    } else {
      // A hole reads as zeros, nothing allocated.
      ret = iov_iter_zero(nr, to);
    }
    retval += static_cast<ssize_t>(ret);
    // Carries into the index: offset 4000 plus 96 bytes gives 4096, hence the next page at offset
    // 0.
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    if (!iov_iter_count(to))
      break;
    // The target still had room, so a short copy means its memory could not be written.
    if (ret < nr) {
      error = -EFAULT;
      break;
    }
    cond_resched();
  }
  iocb->ki_pos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
  file_accessed(f);
  // Bytes already copied win over an error.
  return retval ? retval : error;
}

unsigned int shmem_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  inode *ino = file_inode(vma->vm_file);
  // A hole punch in progress over this index: wait for it and retry.
  auto *progress = static_cast<shmem_falloc *>(ino->i_private);
  // Only a hole punch sets waitq; during a preallocation faults go ahead. Without the wait, faults
  // could refill the range as fast as the punch empties it.
  if (unlikely(progress) && progress->waitq && vmf->pgoff >= progress->start && vmf->pgoff < progress->next) {
    unsigned int ret = VM_FAULT_NOPAGE;
    // mmap_sem may be released only if the caller allows a retry, and VM_FAULT_RETRY tells it that
    // this was done. Otherwise the wait happens with it held, and VM_FAULT_NOPAGE lets the access
    // simply fault again.
    if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
      up_read(&vma->vm_mm->mmap_sem);
      ret = VM_FAULT_RETRY;
    }
    DEFINE_WAIT(wait);
    prepare_to_wait(progress->waitq, &wait, TASK_UNINTERRUPTIBLE);
    // The punch may have ended before we queued.
    if (ino->i_private == progress)
      schedule();
    finish_wait(progress->waitq, &wait);
    return ret;
  }
  unsigned int ret = VM_FAULT_LOCKED;
  // Passing ret lets a read from swap add VM_FAULT_MAJOR to it. The page is returned locked, as
  // VM_FAULT_LOCKED says.
  int error = shmem_getpage_gfp(ino, static_cast<pgoff_t>(vmf->pgoff), &vmf->page, SGP_CACHE,
                                mapping_gfp_mask(ino->i_mapping), vma, vmf, &ret);
  if (error)
    return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
  return ret;
}

// Truncation that knows tmpfs's entries: pages go as for any file, swap
// entries give their slots back.
void shmem_undo_range(inode *ino, loff_t lstart, loff_t lend, bool unfalloc) {
  // lend is the last byte, inclusive, and -1 means up to the end of the file. With unfalloc set,
  // only pages left not up to date are removed.
  address_space *mapping = ino->i_mapping;
  shmem_inode_info *info = SHMEM_I(ino);
  if (!unfalloc) {
    // The whole pages inside the range, start rounded up and end rounded down. With 4096-byte
    // pages, bytes 5000 to 12287 give [2, 3), while page 1 is kept in part and only its tail is
    // cleared.
    pgoff_t start = static_cast<pgoff_t>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t end = lend == -1 ? ~static_cast<pgoff_t>(0) : static_cast<pgoff_t>((lend + 1) >> PAGE_SHIFT);
    // A partly kept page on swap comes back so that its tail is cleared.
    pgoff_t edges[2] = {static_cast<pgoff_t>(lstart >> PAGE_SHIFT), end};
    bool partial[2] = {(lstart & (PAGE_SIZE - 1)) != 0, lend != -1 && ((lend + 1) & (PAGE_SIZE - 1)) != 0};
    for (int i = 0; i < 2; i++) {
      if (!partial[i] || !radix_tree_exceptional_entry(radix_tree_lookup(&mapping->page_tree, static_cast<u32>(edges[i]))))
        continue;
      page *p = nullptr;
      if (!shmem_getpage(ino, edges[i], &p, SGP_READ) && p) {
        unlock_page(p);
        put_page(p);
      }
    }
    truncate_inode_pages_range(mapping, lstart, lend);
    // Swap entries go after the pages, so a page that reclaim swaps out during the first pass is
    // still caught here as an entry.
    long freed = shmem_free_swap_range(mapping, start, end);
    if (freed) {
      irq_save_guard guard;
      info->swapped -= static_cast<u32>(freed);
    }
  } else {
    // Only the pages a failed preallocation added (left not up to date).
    pgoff_t start = static_cast<pgoff_t>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t end = static_cast<pgoff_t>((lend + 1) >> PAGE_SHIFT);
    for (pgoff_t index = start; index < end; index++) {
      page *p = find_lock_page(mapping, index);
      if (!p)
        continue;
      // A page written since, or present before and cleared, is up to date and stays; the mapping
      // is tested in case the page left the file.
      if (!PageUptodate(p) && p->mapping == mapping)
        truncate_inode_page(mapping, p);
      unlock_page(p);
      put_page(p);
    }
  }
  // Comes last because it relies on both nrpages and swapped being lowered already; it then
  // returns the charges of everything removed above.
  irq_save_guard guard;
  shmem_recalc_inode(ino);
}

void shmem_truncate_range(inode *ino, loff_t lstart, loff_t lend) {
  shmem_undo_range(ino, lstart, lend, false);
  ino->i_ctime = ino->i_mtime = current_time(ino);
}

int shmem_setattr(dentry *d, iattr *attr) {
  inode *ino = d->d_inode;
  shmem_inode_info *info = SHMEM_I(ino);
  int error = setattr_prepare(d, attr);
  if (error)
    return error;
  if (S_ISREG(ino->i_mode) && (attr->ia_valid & IA_SIZE)) {
    loff_t oldsize = ino->i_size;
    loff_t newsize = attr->ia_size;
    if ((newsize < oldsize && (info->seals & SEAL_SHRINK)) || (newsize > oldsize && (info->seals & SEAL_GROW)))
      return -EPERM;
    if (newsize != oldsize) {
      // Done before the size changes, so a refusal leaves the file as it was.
      error = shmem_reacct_size(info->flags, oldsize, newsize);
      if (error)
        return error;
      // The new size must be visible before pages are dropped: shmem_getpage_gfp tests it before
      // and after making a page, which keeps readers and faults from adding pages behind the
      // truncation.
      i_size_write(ino, newsize);
      ino->i_ctime = ino->i_mtime = current_time(ino);
    }
    // Equal sizes count too: this drops pages that were preallocated past the end with
    // FALLOC_KEEP_SIZE.
    if (newsize <= oldsize) {
      // Rounds up to the first page wholly past the end: 5000 gives 8192, so the page with the
      // last bytes stays mapped.
      loff_t holebegin = static_cast<loff_t>((static_cast<u64>(newsize) + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
      if (oldsize > holebegin)
        unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
      if (info->alloced)
        shmem_truncate_range(ino, newsize, static_cast<loff_t>(-1));
      // A second pass for private copies that faults made between the first pass and the
      // truncation.
      if (oldsize > holebegin)
        unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
    }
  }
  setattr_copy(ino, attr);
  return 0;
}

int shmem_getattr(const path *p, stat_info *stat, u32, unsigned) {
  inode *ino = p->dentry->d_inode;
  shmem_inode_info *info = SHMEM_I(ino);
  // Brings i_blocks up to date first when reclaim has dropped pages, so their blocks are not
  // reported.
  if (info->alloced - info->swapped != ino->i_mapping->nrpages) {
    irq_save_guard guard;
    shmem_recalc_inode(ino);
  }
  generic_fillattr(ino, stat);
  return 0;
}

long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  inode *ino = file_inode(f);
  shmem_sb_info *sbinfo = SHMEM_SB(ino->i_sb);
  shmem_inode_info *info = SHMEM_I(ino);
  if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
    return -EOPNOTSUPP;
  inode_lock(ino);
  long error = 0;
  if (mode & FALLOC_PUNCH_HOLE) {
    if (info->seals & SEAL_WRITE) {
      error = -EPERM;
      goto out;
    }
    {
      wait_queue_head waitq;
      init_waitqueue_head(&waitq);
      // Only whole pages are unmapped. With 4096-byte pages, offset 1000 and length 10000 give
      // bytes 4096 to 8191, so start is 1 and next is 2; pages 0 and 2 are cleared in part. A hole
      // within one page gives an end below the start, and nothing is unmapped.
      loff_t unmap_start = static_cast<loff_t>((static_cast<u64>(offset) + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
      loff_t unmap_end = static_cast<loff_t>(static_cast<u64>(offset + len) & ~(u64)(PAGE_SIZE - 1)) - 1;
      shmem_falloc progress = {};
      progress.waitq = &waitq;
      progress.start = static_cast<pgoff_t>(unmap_start >> PAGE_SHIFT);
      progress.next = static_cast<pgoff_t>((unmap_end + 1) >> PAGE_SHIFT);
      // Published before the unmapping, so that a fault on a page just unmapped waits in
      // shmem_fault instead of bringing it back.
      ino->i_private = &progress;
      if (unmap_end > unmap_start)
        unmap_mapping_range(ino->i_mapping, unmap_start, unmap_end + 1 - unmap_start, 0);
      shmem_truncate_range(ino, offset, offset + len - 1);
      // Cleared before the wake-up, since a fault that queues late tests i_private to decide
      // whether to sleep. The structure and its queue live on this stack and end with the block.
      ino->i_private = nullptr;
      wake_up_all(&waitq);
      WARN_ON_ONCE(waitqueue_active(&waitq));
    }
    goto out;
  }
  {
    error = inode_newsize_ok(ino, offset + len);
    if (error)
      goto out;
    if ((info->seals & SEAL_GROW) && offset + len > ino->i_size) {
      error = -EPERM;
      goto out;
    }
    // Rounds outward, unlike the punch: offset 1000 and length 10000 cover pages 0 to 2, as each
    // page touched needs memory.
    pgoff_t start = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
    pgoff_t end = static_cast<pgoff_t>((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // A request larger than the whole mount fails at once, before it pushes other pages out.
    if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
      error = -ENOSPC;
      goto out;
    }
    shmem_falloc progress = {};
    // Pages in [start, next) are those handled so far; shmem_writepage keeps the unwritten ones
    // among them in memory. With waitq null, faults do not wait.
    progress.start = progress.next = start;
    ino->i_private = &progress;
    for (pgoff_t index = start; index < end; index++) {
      page *p = nullptr;
      // Also gives up with -ENOMEM once reclaim has hit these pages more often than this call has
      // added new ones, as memory is then clearly short.
      if (signal_pending(current))
        error = -EINTR;
      else if (progress.nr_unswapped > progress.nr_falloced)
        error = -ENOMEM;
      else
        error = shmem_getpage(ino, index, &p, SGP_FALLOC);
      if (error) {
        // Take back only the pages this call added.
        if (index > start)
          shmem_undo_range(ino, static_cast<loff_t>(start) << PAGE_SHIFT,
                           (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
        ino->i_private = nullptr;
        goto out;
      }
      // Advanced while the page is still locked, so reclaim, which needs that lock, already finds
      // the page inside the window.
      progress.next++;
      if (!PageUptodate(p))
        progress.nr_falloced++;
      // A dirty page that is not up to date marks a preallocated one.
      set_page_dirty(p);
      unlock_page(p);
      put_page(p);
      cond_resched();
    }
    if (!(mode & FALLOC_KEEP_SIZE) && offset + len > ino->i_size)
      i_size_write(ino, offset + len);
    ino->i_ctime = current_time(ino);
    ino->i_private = nullptr;
  }
out:
  inode_unlock(ino);
  return error;
}

// SysV segment locking: a locked file's size is charged to the user's
// locked-memory allowance and its pages stay off the evictable lists.
int shmem_lock(file *f, int lock, user_struct *user) {
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  // Locking a locked file again changes nothing and charges nothing. The flag also makes
  // shmem_writepage keep the pages off swap.
  if (lock && !(info->flags & SHMEM_LOCKED)) {
    if (!user_shm_lock(static_cast<size_t>(ino->i_size), user))
      return -ENOMEM;
    info->flags |= SHMEM_LOCKED;
    mapping_set_unevictable(f->f_mapping);
  }
  // Without a user there is nobody to return the charge to, and the file stays locked. Pages
  // already set aside are moved back by shmem_unlock_mapping, not here.
  if (!lock && (info->flags & SHMEM_LOCKED) && user) {
    user_shm_unlock(static_cast<size_t>(ino->i_size), user);
    info->flags &= ~SHMEM_LOCKED;
    mapping_clear_unevictable(f->f_mapping);
  }
  return 0;
}

// Puts the pages of an unlocked file back on their evictable lists, a batch
// at a time, unless the file was locked again meanwhile.
void shmem_unlock_mapping(address_space *mapping) {
  page *pages[PAGEVEC_SIZE];
  pgoff_t indices[PAGEVEC_SIZE];
  pgoff_t index = 0;
  while (!mapping_unevictable(mapping)) {
    unsigned nr = find_get_entries(mapping, index, PAGEVEC_SIZE, pages, indices);
    if (!nr)
      break;
    index = indices[nr - 1] + 1;
    // Packs the real pages to the front, since swap entries have no page to move and no reference
    // to drop.
    int kept = 0;
    for (unsigned i = 0; i < nr; i++)
      if (!radix_tree_exceptional_entry(pages[i]))
        pages[kept++] = pages[i];
    check_move_unevictable_pages(pages, kept);
    for (int i = 0; i < kept; i++)
      put_page(pages[i]);
    cond_resched();
  }
}

namespace {

// First index in [index, end) that is data (whence SEEK_DATA) or a hole.
pgoff_t shmem_seek_hole_data(address_space *mapping, pgoff_t index, pgoff_t end, int whence) {
  // With entries at 0, 1 and 4, SEEK_HOLE from 0 gives 2 and SEEK_DATA from 2 gives 4. A swap
  // entry counts as data.
  page *pages[PAGEVEC_SIZE];
  pgoff_t indices[PAGEVEC_SIZE];
  bool done = false;
  // The first lookup asks for one entry, as the starting index often settles the question; later
  // ones take full batches.
  unsigned want = 1;
  while (!done) {
    unsigned nr = find_get_entries(mapping, index, want, pages, indices);
    want = PAGEVEC_SIZE;
    // Nothing lies beyond index, so it is itself a hole, while a search for data has failed and
    // reports end.
    if (!nr) {
      if (whence == SEEK_DATA)
        index = end;
      break;
    }
    for (unsigned i = 0; i < nr; i++, index++) {
      if (index < indices[i]) {
        if (whence == SEEK_HOLE) {
          done = true;
          break;
        }
        index = indices[i];
      }
      page *p = pages[i];
      // A preallocated page nobody has written counts as a hole, in line with what reads return
      // for it.
      if (p && !radix_tree_exceptional_entry(p) && !PageUptodate(p))
        p = nullptr;
      if (index >= end || (p && whence == SEEK_DATA) || (!p && whence == SEEK_HOLE)) {
        done = true;
        break;
      }
    }
    for (unsigned i = 0; i < nr; i++)
      if (!radix_tree_exceptional_entry(pages[i]))
        put_page(pages[i]);
    cond_resched();
  }
  return index;
}

}  // namespace

loff_t shmem_file_llseek(file *f, loff_t offset, int whence) {
  inode *ino = file_inode(f);
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(f, offset, whence, SHMEM_MAX_BYTES, i_size_read(ino));
  // Writes, truncation and preallocation that take this lock cannot change the layout during the
  // search.
  inode_lock(ino);
  loff_t isize = i_size_read(ino);
  if (offset < 0 || offset >= isize) {
    offset = -ENXIO;
  } else {
    pgoff_t start = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
    pgoff_t end = static_cast<pgoff_t>((isize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t n = shmem_seek_hole_data(ino->i_mapping, start, end, whence);
    loff_t found = static_cast<loff_t>(n) << PAGE_SHIFT;
    // Otherwise the page of offset itself matches and offset stays, even in mid-page. Past the
    // last page the end of the file serves as a hole: with a size of 5000, a find at 8192 gives
    // 5000 for SEEK_HOLE and -ENXIO for SEEK_DATA.
    if (found > offset) {
      if (found < isize)
        offset = found;
      else if (whence == SEEK_DATA)
        offset = -ENXIO;
      else
        offset = isize;
    }
  }
  if (offset >= 0)
    offset = vfs_setpos(f, offset, SHMEM_MAX_BYTES);
  inode_unlock(ino);
  return offset;
}

namespace {

// map_pages maps neighbouring pages that are already cached; what is missing or on swap goes
// through shmem_fault.
const vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

}  // namespace

void shmem_set_vm_ops(vm_area_struct *vma) { vma->vm_ops = &shmem_vm_ops; }

int shmem_mmap(file *f, vm_area_struct *vma) {
  file_accessed(f);
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags) {
  // The error travels as an address, so callers must test the result for an error value.
  if (len > 0x80000000ul)
    return static_cast<unsigned long>(-ENOMEM);
  return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}

void shmem_evict_data(inode *ino) {
  shmem_inode_info *info = SHMEM_I(ino);
  if (ino->i_mapping->a_ops == &shmem_aops) {
    // Must run before the size is set to 0, because the amount to return is computed from it.
    shmem_unacct_size(info->flags, ino->i_size);
    ino->i_size = 0;
    shmem_truncate_range(ino, 0, static_cast<loff_t>(-1));
    // Swap-off may be searching this inode: it leaves the list under the mutex.
    if (!list_empty(&info->swaplist)) {
      mutex_lock(&shmem_swaplist_mutex);
      list_del_init(&info->swaplist);
      mutex_unlock(&shmem_swaplist_mutex);
    }
  }
}

// The address of this table also identifies a tmpfs mapping: shmem_mapping and shmem_evict_data
// compare a_ops with it.
const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

bool shmem_mapping(address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }

// Entry points for code outside this unit. Both calls must be given the same flags, and the size
// last charged, or the commitment does not balance.
int shmem_acct_file_size(u32 flags, loff_t size) { return shmem_acct_size(flags, size); }
void shmem_unacct_file_size(u32 flags, loff_t size) { shmem_unacct_size(flags, size); }

}  // namespace zavik
