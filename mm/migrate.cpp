// Page migration: moves an in-use page's contents and identity to another
// frame. Its mappings become migration entries, its page-cache slot is
// switched to the new frame with the old one's count frozen, the data and
// flags are copied, and the mappings are rebuilt on the new frame. Faults
// that meet a migration entry wait for the page lock. Compaction is the
// one user here.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <zavik/backing-dev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/compaction.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagewalk.h>
#include <zavik/printk.h>
#include <zavik/radix-tree.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/swap.h>
#include <zavik/swapops.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "migrate.h"
#include "pte.h"

namespace zavik {

// Works through a list of isolated pages in up to ten passes. For each page unmap_and_move gets a
// target, __unmap_and_move locks both pages and unmaps the old one, move_to_new_page picks the
// owner's or a generic method, and remove_migration_ptes restores the mappings, on the old page if
// the move failed. Movable pages outside the LRU lists take the same road without unmapping,
// through their owner's callbacks. The old page stays locked while its migration entries exist,
// and faulting tasks wait on that lock.
int migrate_prep() {
  lru_add_drain_all();
  return 0;
}

int migrate_prep_local() {
  lru_add_drain();
  return 0;
}

// ---- Movable pages that are not on an LRU list ----------------------------------------

void __SetPageMovable(page *p, address_space *mapping) {
  p->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(mapping) | PAGE_MAPPING_MOVABLE);
}

// Drops the pointer but keeps the PAGE_MAPPING_MOVABLE bit. __PageMovable still answers true while
// PageMovable answers false, which is how the code below recognises an isolated page whose owner
// has let go of it.
void __ClearPageMovable(page *p) {
  p->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_MOVABLE);
}

namespace {

bool __PageMovable(const page *p) {
  return (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

address_space *movable_mapping(const page *p) {
  return reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(p->mapping) & ~PAGE_MAPPING_FLAGS);
}

pglist_data *page_pgdat(const page *) { return &contig_page_data; }

bool PageIsolated(const page *p) { return test_page_flag(p, PG_isolated); }
void __SetPageIsolated(page *p) { set_page_flag(p, PG_isolated); }
void __ClearPageIsolated(page *p) { clear_page_flag(p, PG_isolated); }

}  // namespace

// Stronger than __PageMovable: the owner must still be there and able to isolate. The callers in
// this file ask with the page locked and then use the mapping's operations without further checks.
bool PageMovable(page *p) {
  if (!__PageMovable(p))
    return false;
  address_space *mapping = movable_mapping(p);
  return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

// On success the page is left unlocked, marked isolated and with one extra reference, which
// putback or migration drops later. Each failure returns -EBUSY and keeps nothing.
int isolate_movable_page(page *p, unsigned mode) {
  if (unlikely(!get_page_unless_zero(p)))
    return -EBUSY;
  // An early look without the lock, so a page of another kind never has its lock touched here. The
  // full test follows once the lock is held.
  if (unlikely(!__PageMovable(p)))
    goto out_putpage;
  if (unlikely(!trylock_page(p)))
    goto out_putpage;
  if (!PageMovable(p) || PageIsolated(p))
    goto out_no_isolated;
  {
    address_space *mapping = movable_mapping(p);
    if (!mapping->a_ops->isolate_page(p, static_cast<int>(mode)))
      goto out_no_isolated;
  }
  WARN_ON_ONCE(PageIsolated(p));
  __SetPageIsolated(p);
  unlock_page(p);
  return 0;
out_no_isolated:
  unlock_page(p);
out_putpage:
  put_page(p);
  return -EBUSY;
}

// Needs the page lock and an owner that is still present. The isolation reference is left for the
// caller to drop.
void putback_movable_page(page *p) {
  address_space *mapping = movable_mapping(p);
  mapping->a_ops->putback_page(p);
  __ClearPageIsolated(p);
}

void putback_movable_pages(list_head *l) {
  page *p, *next;
  list_for_each_entry_safe(p, next, l, lru) {
    list_del(&p->lru);
    if (unlikely(__PageMovable(p))) {
      lock_page(p);
      if (PageMovable(p))
        putback_movable_page(p);
      else
        __ClearPageIsolated(p);
      unlock_page(p);
      put_page(p);
    } else {
      mod_node_page_state(page_pgdat(p), page_is_file_cache(p) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -1);
      putback_lru_page(p);
    }
  }
}

// ---- Rebuilding the mappings ----------------------------------------------------------

namespace {

// Called for each area that may map the page; turns the area's migration entries for old into
// present entries for p. After a failed move old and p are the same page, which restores the
// original mapping.
bool remove_migration_pte(page *p, vm_area_struct *vma, unsigned long addr, void *old) {
  struct page_vma_mapped_walk pvmw = {.page = static_cast<page *>(old), .vma = vma, .address = addr, .pmd = nullptr,
                               .pte = nullptr, .ptl = nullptr, .flags = PVMW_SYNC | PVMW_MIGRATION};
  page *newp = p;
  while (page_vma_mapped_walk(&pvmw)) {
    // Each rebuilt mapping holds its own reference on the page.
    get_page(newp);
    pte_t pte = pte_mkold(mk_pte(newp, vma->vm_page_prot));
    swp_entry_t entry = pte_to_swp_entry(*pvmw.pte);
    // The entry remembers whether the old mapping was writable. Without this step a formerly
    // writable page would come back read-only and take an extra fault.
    if (is_write_migration_entry(entry))
      pte = maybe_mkwrite(pte, vma);
    flush_dcache_page(newp);
    set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, pte);
    if (PageAnon(newp))
      page_add_anon_rmap(newp, vma, pvmw.address, false);
    else
      page_add_file_rmap(newp, false);
    if (vma->vm_flags & VM_LOCKED)
      mlock_vma_page(newp);
    update_mmu_cache(vma, pvmw.address, pvmw.pte);
  }
  return true;
}

}  // namespace

// The walk finds the areas through newp, so its mapping and index must be set before this is
// called. Pass locked as true when the caller already holds the reverse-mapping lock.
void remove_migration_ptes(page *old, page *newp, bool locked) {
  rmap_walk_control rwc = {.arg = old, .rmap_one = remove_migration_pte, .done = nullptr,
                           .anon_lock = nullptr, .invalid_vma = nullptr};
  if (locked)
    rmap_walk_locked(newp, &rwc);
  else
    rmap_walk(newp, &rwc);
}

// ---- Moving the mapping and the data ------------------------------------------------------

namespace {

// Takes a reference on and locks every buffer of a ring; an asynchronous
// move gives up (undoing what it took) at the first buffer already locked.
bool buffer_migrate_lock_buffers(buffer_head *head, int mode) {
  buffer_head *bh = head;
  do {
    get_bh(bh);
    if (mode != MIGRATE_ASYNC) {
      lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
      // This buffer has a reference but no lock, so only the reference is dropped. The loop then
      // undoes the buffers before it: a failure at the third of four releases two.
      put_bh(bh);
      for (buffer_head *b = head; b != bh; b = b->b_this_page) {
        unlock_buffer(b);
        put_bh(b);
      }
      return false;
    }
    bh = bh->b_this_page;
  } while (bh != head);
  return true;
}

}  // namespace

// Hands the old page's identity to newpage. An unexpected reference means somebody may still be
// using the old frame, so the answer is -EAGAIN and the old page stays as it was. extra_count is
// the number of further references the caller accounts for.
int migrate_page_move_mapping(address_space *mapping, page *newpage, page *p, void *head, int mode,
                              int extra_count) {
  int expected_count = 1 + extra_count;
  if (!mapping) {
    // An anonymous page outside the swap cache: only its users' references.
    if (page_count(p) != expected_count)
      return -EAGAIN;
    newpage->index = p->index;
    newpage->mapping = p->mapping;
    if (PageSwapBacked(p))
      __SetPageSwapBacked(newpage);
    return MIGRATEPAGE_SUCCESS;
  }
  zone *oldzone = page_zone(p);
  zone *newzone = page_zone(newpage);
  unsigned long flags = arch_local_irq_save();
  pgoff_t index = PageSwapCache(p) ? p->private_data : page_index(p);
  void **pslot = radix_tree_lookup_slot(&mapping->page_tree, static_cast<u32>(index));
  // With extra_count 0, a cached page is expected at 2, the isolation reference and the cache's,
  // or at 3 with private data attached.
  expected_count += 1 + page_has_private(p);
  if (page_count(p) != expected_count || !pslot || radix_tree_deref_slot_protected(pslot) != p) {
    arch_local_irq_restore(flags);
    return -EAGAIN;
  }
  // Frozen at 0, lock-free lookups retry until the slot holds the new page.
  if (atomic_cmpxchg(&p->_refcount, expected_count, 0) != expected_count) {
    arch_local_irq_restore(flags);
    return -EAGAIN;
  }
  // Buffers that cannot be locked at once make an asynchronous move wait.
  if (mode == MIGRATE_ASYNC && head && !buffer_migrate_lock_buffers(static_cast<buffer_head *>(head), mode)) {
    // Thaw the count before interrupts open again; a page left at 0 would look free to
    // get_page_unless_zero.
    atomic_set(&p->_refcount, expected_count);
    arch_local_irq_restore(flags);
    return -EAGAIN;
  }
  // Nothing fails from here on. The new page gets its index, mapping and flags before the slot is
  // switched, so a lookup that finds it sees a complete page.
  newpage->index = p->index;
  newpage->mapping = p->mapping;
  get_page(newpage);  // the cache's reference
  if (PageSwapBacked(p)) {
    __SetPageSwapBacked(newpage);
    if (PageSwapCache(p)) {
      __set_page_flag(newpage, PG_swapcache);
      newpage->private_data = p->private_data;
    }
  }
  // Remembered because the old page loses the flag here, while the counters are adjusted further
  // down. Only the flag moves, so within one zone the dirty counts stay correct untouched.
  bool dirty = PageDirty(p);
  if (dirty) {
    ClearPageDirty(p);
    SetPageDirty(newpage);
  }
  radix_tree_replace_slot(&mapping->page_tree, pslot, newpage);
  // The cache's reference moved to the new page.
  atomic_set(&p->_refcount, expected_count - 1);
  if (newzone != oldzone) {
    // The counters follow the page into the other zone.
    __mod_node_page_state(oldzone->zone_pgdat, NR_FILE_PAGES, -1);
    __mod_node_page_state(newzone->zone_pgdat, NR_FILE_PAGES, 1);
    // Swap-backed and in a cache other than the swap cache means shared memory, which has its own
    // counter.
    if (PageSwapBacked(p) && !PageSwapCache(p)) {
      __mod_node_page_state(oldzone->zone_pgdat, NR_SHMEM, -1);
      __mod_node_page_state(newzone->zone_pgdat, NR_SHMEM, 1);
    }
    if (dirty && mapping_cap_account_dirty(mapping)) {
      __mod_node_page_state(oldzone->zone_pgdat, NR_FILE_DIRTY, -1);
      __mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
      __mod_node_page_state(newzone->zone_pgdat, NR_FILE_DIRTY, 1);
      __mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
    }
  }
  arch_local_irq_restore(flags);
  return MIGRATEPAGE_SUCCESS;
}

// Must follow migrate_page_move_mapping, because it wipes state on the old page that the earlier
// step reads.
void migrate_page_states(page *newpage, page *p) {
  if (PageError(p))
    SetPageError(newpage);
  if (PageReferenced(p))
    SetPageReferenced(newpage);
  if (PageUptodate(p))
    SetPageUptodate(newpage);
  if (TestClearPageActive(p)) {
    SetPageActive(newpage);
  } else if (TestClearPageUnevictable(p)) {
    SetPageUnevictable(newpage);
  }
  if (test_page_flag(p, PG_owner_priv_1))
    set_page_flag(newpage, PG_owner_priv_1);
  if (PageMappedToDisk(p))
    SetPageMappedToDisk(newpage);
  // An anonymous page without a mapping left migrate_page_move_mapping before the dirty step, so
  // its flag is carried over here.
  if (PageDirty(p))
    SetPageDirty(newpage);
  if (PageSwapCache(p))
    clear_page_flag(p, PG_swapcache);
  ClearPagePrivate(p);
  // Whatever private_data held must have been taken by now: the swap entry in
  // migrate_page_move_mapping, the buffer ring in buffer_migrate_page.
  p->private_data = 0;
  if (PageWriteback(newpage))
    end_page_writeback(newpage);
}

void migrate_page_copy(page *newpage, page *p) {
  copy_page(page_address(newpage), page_address(p));
  migrate_page_states(newpage, p);
}

// For pages with no private data to carry over. The step that can fail comes first, so a refused
// move costs no copy. MIGRATE_SYNC_NO_COPY transfers only the flags and leaves the data to the
// caller's side.
int migrate_page(address_space *mapping, page *newpage, page *p, int mode) {
  BUG_ON(PageWriteback(p));
  int rc = migrate_page_move_mapping(mapping, newpage, p, nullptr, mode, 0);
  if (rc != MIGRATEPAGE_SUCCESS)
    return rc;
  if (mode != MIGRATE_SYNC_NO_COPY)
    migrate_page_copy(newpage, p);
  else
    migrate_page_states(newpage, p);
  return MIGRATEPAGE_SUCCESS;
}

// The buffer heads themselves survive and are pointed at the new page. They stay locked until the
// copy is done, so no buffer I/O runs on data that is half moved.
int buffer_migrate_page(address_space *mapping, page *newpage, page *p, int mode) {
  if (!page_has_private(p))
    return migrate_page(mapping, newpage, p, mode);
  buffer_head *head = page_buffers(p);
  int rc = migrate_page_move_mapping(mapping, newpage, p, head, mode, 0);
  if (rc != MIGRATEPAGE_SUCCESS)
    return rc;
  // An asynchronous move locked the buffers already.
  if (mode != MIGRATE_ASYNC)
    BUG_ON(!buffer_migrate_lock_buffers(head, mode));
  ClearPagePrivate(p);
  newpage->private_data = p->private_data;
  p->private_data = 0;
  // The reference that belongs to the private data moves along with it; migrate_page_move_mapping
  // counted it on the old page.
  put_page(p);
  get_page(newpage);
  buffer_head *bh = head;
  do {
    // The offset is taken from the buffer's old address before that is replaced, so in a 4096-byte
    // page 1024-byte buffers stay at 0, 1024, 2048 and 3072.
    set_bh_page(bh, newpage, bh_offset(bh));
    bh = bh->b_this_page;
  } while (bh != head);
  SetPagePrivate(newpage);
  if (mode != MIGRATE_SYNC_NO_COPY)
    migrate_page_copy(newpage, p);
  else
    migrate_page_states(newpage, p);
  bh = head;
  do {
    unlock_buffer(bh);
    put_bh(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  return MIGRATEPAGE_SUCCESS;
}

namespace {

// A dirty page of a mapping that cannot move dirty pages: write it out.
int writeout(address_space *mapping, page *p) {
  if (!mapping->a_ops->writepage)
    return -EINVAL;
  if (!clear_page_dirty_for_io(p))
    return -EAGAIN;  // someone else wrote it meanwhile
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 1;
  wbc.range_start = 0;
  wbc.range_end = 0x7fffffffffffffffll;
  wbc.for_reclaim = 1;
  // The write may take the page lock's place: give the mappings back first.
  remove_migration_ptes(p, p, false);
  int rc = mapping->a_ops->writepage(p, &wbc);
  // writepage gives up the page lock unless it returns WRITEPAGE_ACTIVATE. Taking it again lets
  // __unmap_and_move unlock the page in either case. A started write still reports -EAGAIN, so a
  // later pass can move the page once it is clean.
  if (rc != WRITEPAGE_ACTIVATE)
    lock_page(p);
  return rc < 0 ? -EIO : -EAGAIN;
}

// For mappings without a migratepage method. Dirty pages are written only in the two full
// synchronous modes, and private data has to be released first because migrate_page cannot carry
// it.
int fallback_migrate_page(address_space *mapping, page *newpage, page *p, int mode) {
  if (PageDirty(p)) {
    if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY)
      return -EBUSY;
    return writeout(mapping, p);
  }
  if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
    return -EAGAIN;
  return migrate_page(mapping, newpage, p, mode);
}

int move_to_new_page(page *newpage, page *p, int mode) {
  bool is_lru = !__PageMovable(p);
  address_space *mapping = page_mapping(p);
  int rc;
  if (likely(is_lru)) {
    if (!mapping)
      rc = migrate_page(mapping, newpage, p, mode);
    else if (mapping->a_ops && mapping->a_ops->migratepage)
      rc = mapping->a_ops->migratepage(mapping, newpage, p, mode);
    else
      rc = fallback_migrate_page(mapping, newpage, p, mode);
  } else {
    // Its owner let go of it meanwhile: nothing to move.
    if (!PageMovable(p)) {
      // Reported as success so that unmap_and_move takes the page off the list and drops the
      // isolation reference.
      rc = MIGRATEPAGE_SUCCESS;
      __ClearPageIsolated(p);
      goto out;
    }
    rc = movable_mapping(p)->a_ops->migratepage(mapping, newpage, p, mode);
    WARN_ON_ONCE(rc == MIGRATEPAGE_SUCCESS && !PageIsolated(p));
  }
  if (rc == MIGRATEPAGE_SUCCESS) {
    if (__PageMovable(p)) {
      __ClearPageIsolated(p);
    }
    // Only a plain mapping pointer is cleared. Tagged ones stay, since the callers still ask
    // __PageMovable about the old page after the move.
    if (!(reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS))
      p->mapping = nullptr;
    flush_dcache_page(newpage);
  }
out:
  return rc;
}

// rc starts as -EAGAIN, so an early exit that sets nothing else means "try again in a later pass".
// Without force it neither sleeps for the page lock nor waits for writeback.
int __unmap_and_move(page *p, page *newpage, int force, int mode) {
  int rc = -EAGAIN;
  bool page_was_mapped = false;
  anon_vma *av = nullptr;
  bool is_lru = !__PageMovable(p);
  if (!trylock_page(p)) {
    if (!force || mode == MIGRATE_ASYNC)
      goto out;
    // A reclaiming task could deadlock on a lock held for its own I/O.
    if (current->flags & PF_MEMALLOC)
      goto out;
    lock_page(p);
  }
  if (PageWriteback(p)) {
    if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY) {
      rc = -EBUSY;
      goto out_unlock;
    }
    if (!force)
      goto out_unlock;
    wait_on_page_writeback(p);
  }
  // Once the last mapping is gone nothing else need keep the anon_vma alive, yet
  // remove_migration_ptes walks through it. This reference holds it until then.
  if (PageAnon(p) && !PageSwapCache(p))
    av = page_get_anon_vma(p);
  if (unlikely(!trylock_page(newpage)))
    goto out_unlock;
  if (unlikely(!is_lru)) {
    rc = move_to_new_page(newpage, p, mode);
    goto out_unlock_both;
  }
  if (!p->mapping) {
    // Buffers without a mapping: drop them, the page frees itself.
    if (page_has_private(p)) {
      try_to_free_buffers(p);
      goto out_unlock_both;
    }
  } else if (page_mapped(p)) {
    try_to_unmap(p, TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
    page_was_mapped = true;
  }
  // Unmapping may be incomplete. A page that is still mapped is not moved, rc remains -EAGAIN, and
  // the entries already replaced are turned back below.
  if (!page_mapped(p))
    rc = move_to_new_page(newpage, p, mode);
  if (page_was_mapped)
    remove_migration_ptes(p, rc == MIGRATEPAGE_SUCCESS ? newpage : p, false);
out_unlock_both:
  unlock_page(newpage);
out_unlock:
  if (av)
    put_anon_vma(av);
  unlock_page(p);
out:
  // Drops the reference that came with the target's allocation; an LRU page goes onto its list on
  // the way.
  if (rc == MIGRATEPAGE_SUCCESS) {
    if (unlikely(__PageMovable(newpage)))
      put_page(newpage);
    else
      putback_lru_page(newpage);
  }
  return rc;
}

// Returns -ENOMEM with the page still listed if there is no target. After that, -EAGAIN leaves the
// page on the list for another pass, and other results take it off. An unused target goes back
// through put_new_page, or put_page if there is no callback.
int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page, unsigned long priv, page *p, int force,
                   int mode) {
  int *result = nullptr;
  page *newpage = get_new_page(p, priv, &result);
  if (!newpage)
    return -ENOMEM;
  int rc;
  // Only the isolation reference is left, so nobody would miss the contents.
  if (page_count(p) == 1) {
    // Freed while it waited on the list: nothing to move.
    ClearPageActive(p);
    ClearPageUnevictable(p);
    if (unlikely(__PageMovable(p))) {
      lock_page(p);
      if (!PageMovable(p))
        __ClearPageIsolated(p);
      unlock_page(p);
    }
    if (put_new_page)
      put_new_page(newpage, priv);
    else
      put_page(newpage);
    rc = MIGRATEPAGE_SUCCESS;
    goto out;
  }
  rc = __unmap_and_move(p, newpage, force, mode);
out:
  if (rc != -EAGAIN) {
    list_del(&p->lru);
    if (likely(!__PageMovable(p)))
      mod_node_page_state(page_pgdat(p), page_is_file_cache(p) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -1);
  }
  if (rc == MIGRATEPAGE_SUCCESS) {
    put_page(p);  // the isolation reference: the old page goes
  } else {
    if (rc != -EAGAIN) {
      if (likely(!__PageMovable(p))) {
        putback_lru_page(p);
      } else {
        lock_page(p);
        if (PageMovable(p))
          putback_movable_page(p);
        else
          __ClearPageIsolated(p);
        unlock_page(p);
        put_page(p);
      }
    }
    if (put_new_page)
      put_new_page(newpage, priv);
    else
      put_page(newpage);
  }
  if (result)
    *result = rc ? rc : 0;
  return rc;
}

}  // namespace

// Passes 0 to 2 only try; from pass 3 on force is set. retry restarts at 0 in each pass, so a
// stubborn page is counted once: of ten pages with eight moved, one -EBUSY and one always -EAGAIN,
// the result is 2, and only the last is still on the list for the caller to put back.
int migrate_pages(list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv, int mode,
                  int) {
  int retry = 1, nr_failed = 0, nr_succeeded = 0;
  unsigned swapwrite = current->flags & PF_SWAPWRITE;
  // Set for this run only; a flag the caller had set already is left in place at the end.
  if (!swapwrite)
    current->flags |= PF_SWAPWRITE;
  int rc = 0;
  for (int pass = 0; pass < 10 && retry; pass++) {
    retry = 0;
    page *p, *next;
    list_for_each_entry_safe(p, next, from, lru) {
      cond_resched();
      rc = unmap_and_move(get_new_page, put_new_page, priv, p, pass > 2, mode);
      switch (rc) {
        // Without targets the remaining pages would fail too, so the run stops and leaves them on
        // the list.
        case -ENOMEM:
          nr_failed++;
          goto out;
        case -EAGAIN:
          retry++;
          break;
        case MIGRATEPAGE_SUCCESS:
          nr_succeeded++;
          break;
        default:
          nr_failed++;
          break;
      }
    }
  }
  nr_failed += retry;
  rc = nr_failed;
out:
  if (!swapwrite)
    current->flags &= ~PF_SWAPWRITE;
  return rc == -ENOMEM ? -ENOMEM : rc;
}

// ---- Faults on a page being moved ----------------------------------------------------------

void __migration_entry_wait(mm_struct *, pte_t *ptep) {
  // The entry may have changed since the fault. If it is no longer a migration entry there is
  // nothing to wait for, and returning lets the access be tried again.
  pte_t pte = *ptep;
  if (!is_swap_pte(pte))
    return;
  swp_entry_t entry = pte_to_swp_entry(pte);
  if (!is_migration_entry(entry))
    return;
  page *p = migration_entry_to_page(entry);
  // Whoever installed the entry holds the page lock until the entries are replaced, so an unlocked
  // page here breaks that rule.
  BUG_ON(!PageLocked(p));
  // Freed meanwhile: the fault is retried and finds the new page.
  if (!get_page_unless_zero(p))
    return;
  // The reference taken above keeps the page from being freed and reused while this task sleeps on
  // its lock bit.
  wait_on_page_bit(p, PG_locked);
  put_page(p);
}

// With no page table under the pmd there can be no migration entry, so this returns without
// waiting.
void migration_entry_wait(mm_struct *mm, unsigned long *pmd, unsigned long address) {
  if (pgd_none(*pmd))
    return;
  __migration_entry_wait(mm, pte_offset(*pmd, address));
}

}  // namespace zavik
