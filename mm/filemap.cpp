// The page cache core: insertion and removal of pages in a mapping's radix
// tree (leaving shadow entries of evicted pages), the lock-free lookups with
// their speculative page references, the page lock and page-bit waits on a
// shared table of queues, the end of page I/O, the writeback start, wait and
// error reporting of file ranges, and the generic buffered read and write
// paths.
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/errseq.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/mm_struct.h>
#include <zavik/rcupdate.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/swap.h>
#include <zavik/uio.h>
#include <zavik/vmstat.h>
#include <zavik/wait.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>

#include "pagecache_internal.h"

namespace zavik {

// ---- Insertion and removal ----------------------------------------------------------

namespace {

// Stores page in its slot; an exceptional entry found there is handed back
// in *shadowp. Interrupts masked.
int page_cache_tree_insert(address_space *mapping, page *p, void **shadowp) {
  radix_tree_node *node;
  void **slot;
  // Builds the path of nodes down to the slot of p->index. It can run out of memory, so it comes
  // before any count is changed.
  int error = __radix_tree_create(&mapping->page_tree, static_cast<u32>(p->index), 0, &node, &slot);
  if (error)
    return error;
  if (*slot) {
    // A live page here means -EEXIST, on which pagecache_get_page looks up again to use that page.
    // A shadow may be overwritten: it leaves nrexceptional, and the new page enters nrpages below.
    void *old = radix_tree_deref_slot_protected(slot);
    if (!radix_tree_exceptional_entry(old))
      return -EEXIST;
    mapping->nrexceptional--;
    if (shadowp)
      *shadowp = old;
  }
  __radix_tree_replace(&mapping->page_tree, node, slot, p, workingset_update_node, mapping);
  mapping->nrpages++;
  return 0;
}

// Puts p at offset in mapping. The reference taken here belongs to the cache; on failure it is
// dropped and mapping cleared, so the caller is left with its own reference alone. Tree nodes are
// preloaded first because the insertion runs with interrupts masked, where an allocation cannot
// sleep.
int __add_to_page_cache_locked(page *p, address_space *mapping, pgoff_t offset, gfp_t gfp, void **shadowp) {
  int error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
  if (error)
    return error;
  get_page(p);
  // Both fields are set before the slot is written: a lock-free lookup can reach the page from
  // that moment on, and its users compare mapping and index to detect truncation.
  p->mapping = mapping;
  p->index = offset;
  {
    irq_save_guard guard;
    error = page_cache_tree_insert(mapping, p, shadowp);
    // Pairs with the preload above on success and failure alike, so it comes before the result is
    // looked at.
    radix_tree_preload_end();
    if (!error) {
      __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, 1);
      return 0;
    }
  }
  p->mapping = nullptr;
  put_page(p);
  return error;
}

// Clears the page's slot (or leaves shadow in it) and its tags. Interrupts masked.
void page_cache_tree_delete(address_space *mapping, page *p, void *shadow) {
  radix_tree_node *node;
  void **slot;
  __radix_tree_lookup(&mapping->page_tree, static_cast<u32>(p->index), &node, &slot);
  // The tags go first: one left set would make a tagged walk stop at this slot for a shadow or an
  // empty entry, as if a dirty page were still there.
  radix_tree_clear_tags(&mapping->page_tree, node, slot);
  __radix_tree_replace(&mapping->page_tree, node, slot, shadow, workingset_update_node, mapping);
  if (shadow)
    mapping->nrexceptional++;
  mapping->nrpages--;
}

}  // namespace

// For a page the caller has locked. A shadow it overwrites is not handed back, so no refault is
// noticed, and the page is not put on an LRU list.
int add_to_page_cache_locked(page *p, address_space *mapping, pgoff_t offset, gfp_t gfp) {
  return __add_to_page_cache_locked(p, mapping, offset, gfp, nullptr);
}

// Adds a fresh page and puts it on the LRU. The plain __SetPageLocked is enough as nobody else can
// reach the page yet. On success the page comes back locked; on failure it is unlocked again and
// the caller must still put it.
int add_to_page_cache_lru(page *p, address_space *mapping, pgoff_t offset, gfp_t gfp) {
  void *shadow = nullptr;
  __SetPageLocked(p);
  int ret = __add_to_page_cache_locked(p, mapping, offset, gfp, &shadow);
  if (unlikely(ret)) {
    __ClearPageLocked(p);
    return ret;
  }
  // A page read back soon after its eviction starts active. A page about to
  // be overwritten says nothing about the old one's use.
  if (!(gfp & __GFP_WRITE) && shadow && workingset_refault(shadow)) {
    SetPageActive(p);
    workingset_activation(p);
  } else {
    ClearPageActive(p);
  }
  lru_cache_add(p);
  return 0;
}

// Takes p out of the tree; the caller has masked interrupts. The cache's reference is left for the
// caller to drop, since freepage may still have to see the page. A page that is still mapped is
// reported and then removed all the same.
void __delete_from_page_cache(page *p, void *shadow) {
  // Read before p->mapping is cleared below, because the dirty accounting at the end still needs
  // it.
  address_space *mapping = p->mapping;
  if (unlikely(page_mapped(p))) {
    char comm[TASK_COMM_LEN];
    pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", __get_task_comm(comm, sizeof(comm), current),
             page_to_pfn(p));
    dump_page(p, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    // Every area of an exiting mapping is gone: the map count is stale.
    int mapcount = page_mapcount(p);
    // With a map count of 3, a reference count of 5 or more covers the three mappings plus two
    // further holders, so the three stale references can be taken off. At 4 that is not certain,
    // and both counts stay as they are.
    if (mapping_exiting(mapping) && page_count(p) >= mapcount + 2) {
      page_mapcount_reset(p);
      atomic_sub(mapcount, &p->_refcount);
    }
  }
  page_cache_tree_delete(mapping, p, shadow);
  p->mapping = nullptr;
  __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, -1);
  if (PageSwapBacked(p))
    __mod_node_page_state(&contig_page_data, NR_SHMEM, -1);
  // A dirty page leaving the cache would leave its accounting behind.
  if (WARN_ON_ONCE(PageDirty(p)))
    account_page_cleaned(p, mapping, &mapping_bdi(mapping)->wb);
}

// Removes a locked page and drops the cache's reference. The freepage hook is looked up first, as
// p->mapping is null afterwards. It runs with interrupts restored and before put_page, which may
// free the page.
void delete_from_page_cache(page *p) {
  address_space *mapping = page_mapping(p);
  BUG_ON(!PageLocked(p));
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    irq_save_guard guard;
    __delete_from_page_cache(p, nullptr);
  }
  if (freepage)
    freepage(p);
  put_page(p);
}

// Puts new_page in old's place. Removal and insertion share one stretch with masked interrupts, so
// other code on this processor does not find the index empty. Both pages must be locked and stay
// so; new_page must belong to no mapping, and it is not put on an LRU list here.
int replace_page_cache_page(page *old, page *new_page, gfp_t gfp) {
  BUG_ON(!PageLocked(old) || !PageLocked(new_page) || new_page->mapping);
  // This is the last point at which failure is possible. Once old is out there is no way back,
  // hence the BUG_ON below; the preloaded nodes cover the case that removing old freed the node
  // that held it.
  int error = radix_tree_preload(gfp & GFP_RECLAIM_MASK);
  if (error)
    return error;
  address_space *mapping = old->mapping;
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  get_page(new_page);
  new_page->mapping = mapping;
  new_page->index = old->index;
  {
    irq_save_guard guard;
    __delete_from_page_cache(old, nullptr);
    error = page_cache_tree_insert(mapping, new_page, nullptr);
    BUG_ON(error);
    __mod_node_page_state(&contig_page_data, NR_FILE_PAGES, 1);
    // __delete_from_page_cache lowered NR_SHMEM for old if it was swap-backed; this balances it
    // for the new page.
    if (PageSwapBacked(new_page))
      __mod_node_page_state(&contig_page_data, NR_SHMEM, 1);
  }
  radix_tree_preload_end();
  if (freepage)
    freepage(old);
  // Drops the reference the cache held on old. The caller needs one of its own to go on using it,
  // for instance to unlock it.
  put_page(old);
  return 0;
}

bool mapping_mapped(address_space *mapping) { return !RB_EMPTY_ROOT(&mapping->i_mmap.rb_root); }

// ---- Lookups --------------------------------------------------------------------------

namespace {

// A reference on the page a slot held, if the slot still holds it; the
// entry itself when it is exceptional; NULL for an empty slot; the retry
// marker when the caller must read the slot again.
void *speculative_get(void **slot) {
  void *entry = radix_tree_deref_slot(slot);
  if (!entry)
    return nullptr;
  if (radix_tree_exception(entry))
    return entry;  // exceptional, or an internal marker the caller retries on
  page *p = static_cast<page *>(entry);
  page *head = compound_head(p);
  // The page may have been freed since the slot was read. A count of zero means that it is on its
  // way out and must not be revived, so the caller reads the slot again.
  if (!get_page_unless_zero(head))
    return RADIX_TREE_RETRY;
  // Split or replaced meanwhile: let go and look again.
  if (compound_head(p) != head || unlikely(p != *slot)) {
    put_page(head);
    return RADIX_TREE_RETRY;
  }
  return p;
}

}  // namespace

// Returns a page with a reference, an exceptional entry without one, or null. The RCU read lock
// keeps the tree nodes from being freed during the walk. On a retry marker the search starts from
// the root again, since the slot itself may be out of date.
void *find_get_entry(address_space *mapping, pgoff_t offset) {
  rcu_read_lock();
  void *entry;
  for (;;) {
    void **slot = radix_tree_lookup_slot(&mapping->page_tree, static_cast<u32>(offset));
    if (!slot) {
      entry = nullptr;
      break;
    }
    entry = speculative_get(slot);
    if (!radix_tree_deref_retry(entry))
      break;
  }
  rcu_read_unlock();
  return entry;
}

// Like find_get_entry, but a page comes back locked and confirmed to be in mapping still. Null and
// exceptional entries are passed through, with nothing for the caller to unlock or put.
void *find_lock_entry(address_space *mapping, pgoff_t offset) {
  for (;;) {
    void *entry = find_get_entry(mapping, offset);
    if (!entry || radix_tree_exception(entry))
      return entry;
    page *p = static_cast<page *>(entry);
    lock_page(p);
    // Truncated while we waited for the lock.
    if (unlikely(page_mapping(p) != mapping)) {
      unlock_page(p);
      put_page(p);
      // The offset may hold another page or none by now, so the lookup is repeated instead of
      // failing.
      continue;
    }
    return p;
  }
}

// Finds the page at offset or, with FIND_CREATE, adds a new one. The result carries a reference
// for the caller. Null means that the page is absent, that FIND_NOWAIT did not get the lock, or
// that allocation or insertion failed. A shadow counts as absent.
page *pagecache_get_page(address_space *mapping, pgoff_t offset, int find_flags, gfp_t gfp) {
repeat:
  void *entry = find_get_entry(mapping, offset);
  page *p = radix_tree_exceptional_entry(entry) ? nullptr : static_cast<page *>(entry);
  if (p) {
    if (find_flags & FIND_LOCK) {
      if (find_flags & FIND_NOWAIT) {
        if (!trylock_page(p)) {
          put_page(p);
          return nullptr;
        }
      } else {
        lock_page(p);
      }
      // The page may have been truncated while its lock was awaited. Once this test has passed
      // under the lock, it stays in the mapping until unlocked.
      if (unlikely(p->mapping != mapping)) {
        unlock_page(p);
        put_page(p);
        goto repeat;
      }
    }
    if (find_flags & FIND_ACCESSED)
      mark_page_accessed(p);
    return p;
  }
  if (!(find_flags & FIND_CREATE))
    return nullptr;
  if ((find_flags & FIND_WRITE) && mapping_cap_account_dirty(mapping))
    gfp |= __GFP_WRITE;
  if (find_flags & FIND_NOFS)
    gfp &= ~__GFP_FS;
  p = alloc_page(gfp);
  if (!p)
    return nullptr;
  // New pages always come back locked.
  if (WARN_ON_ONCE(!(find_flags & FIND_LOCK)))
    find_flags |= FIND_LOCK;
  if (find_flags & FIND_ACCESSED)
    __SetPageReferenced(p);
  // The write intent goes along with the reclaim bits: a page created to be
  // overwritten is not activated by the shadow entry it replaces.
  int err = add_to_page_cache_lru(p, mapping, offset, gfp & (GFP_RECLAIM_MASK | __GFP_WRITE));
  if (unlikely(err)) {
    // The new page was not inserted, so this put frees it. On -EEXIST another task was quicker,
    // and the repeated lookup finds its page.
    put_page(p);
    if (err == -EEXIST)
      goto repeat;
    return nullptr;
  }
  return p;
}

namespace {

// The gang walk of all lookups: each slot from start (tagged with tag when
// tag >= 0), handed to take until it says stop. Internal markers restart at
// the current index.
template <typename Take>
void walk_slots(address_space *mapping, pgoff_t start, int tag, Take take) {
  radix_tree_iter iter;
  void **slot;
  // A tag of -1 gives flags 0 and visits each filled slot; a tag of 0 or more limits the walk to
  // slots carrying that tag.
  unsigned flags = tag >= 0 ? (RADIX_TREE_ITER_TAGGED | static_cast<unsigned>(tag)) : 0;
  rcu_read_lock();
  // radix_tree_next_slot steps inside one chunk and gives null at its end, which makes the
  // condition fetch the next chunk. Indices rise throughout, and the callers' limits and resume
  // points rely on that.
  for (slot = radix_tree_iter_init(&iter, static_cast<u32>(start));
       slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter, flags));
       slot = radix_tree_next_slot(slot, &iter, flags)) {
    void *entry = speculative_get(slot);
    if (!entry)
      continue;
    if (radix_tree_deref_retry(entry)) {
      // This yields a null slot and keeps the index, so the loop looks the same index up again
      // from the root.
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    // The page's reference passes to take, which must store the page or put it, even when it
    // answers that the walk should stop.
    if (!take(entry, iter.index, slot))
      break;
  }
  rcu_read_unlock();
}

}  // namespace

// Fills entries and indices side by side, in rising order. Shadows are included and carry no
// reference, so the caller must test an entry before putting it. The indices are returned
// separately because a shadow, unlike a page, has no index field to read.
unsigned find_get_entries(address_space *mapping, pgoff_t start, unsigned nr_entries, page **entries,
                          pgoff_t *indices) {
  unsigned ret = 0;
  if (!nr_entries)
    return 0;
  walk_slots(mapping, start, -1, [&](void *entry, u32 index, void **) {
    indices[ret] = index;
    entries[ret++] = static_cast<page *>(entry);
    return ret < nr_entries;
  });
  return ret;
}

unsigned find_get_entries_tag(address_space *mapping, pgoff_t start, unsigned tag, unsigned nr_entries,
                              page **entries, pgoff_t *indices) {
  unsigned ret = 0;
  if (!nr_entries)
    return 0;
  walk_slots(mapping, start, static_cast<int>(tag), [&](void *entry, u32 index, void **) {
    indices[ret] = index;
    entries[ret++] = static_cast<page *>(entry);
    return ret < nr_entries;
  });
  return ret;
}

// Collects pages from *start to end inclusive and moves *start to where the next call resumes.
// With pages at 2, 5 and 7, start 0, end 9 and nr_pages 2, the first call returns 2 and 5 and sets
// *start to 6; the second returns 7 and sets it to 10.
unsigned find_get_pages_range(address_space *mapping, pgoff_t *start, pgoff_t end, unsigned nr_pages,
                              page **pages) {
  unsigned ret = 0;
  if (unlikely(!nr_pages))
    return 0;
  // Tells a filled array from an exhausted range. In the second case *start moves beyond end even
  // though some pages were found.
  bool full = false;
  walk_slots(mapping, *start, -1, [&](void *entry, u32 index, void **) {
    // Exceptional entries carry no reference, wherever they lie.
    if (radix_tree_exceptional_entry(entry))
      return index <= end;
    if (index > end) {
      // The walk had already taken a reference on this page beyond the range.
      put_page(static_cast<page *>(entry));
      return false;
    }
    pages[ret++] = static_cast<page *>(entry);
    if (ret == nr_pages) {
      *start = pages[ret - 1]->index + 1;
      full = true;
      return false;
    }
    return true;
  });
  if (!full) {
    // All ones stays all ones: nothing lies beyond it to resume at.
    if (end == ~0ul)
      *start = ~0ul;
    else
      *start = end + 1;
  }
  return ret;
}

// Returns the unbroken run of pages that begins at start: pages at 4, 5 and 7 with start 4 give
// two. A hole shows as an index other than want, since the walk skips empty slots; a shadow ends
// the run too.
unsigned find_get_pages_contig(address_space *mapping, pgoff_t start, unsigned nr_pages, page **pages) {
  unsigned ret = 0;
  if (unlikely(!nr_pages))
    return 0;
  pgoff_t want = start;
  walk_slots(mapping, start, -1, [&](void *entry, u32 index, void **) {
    if (index != want || radix_tree_exceptional_entry(entry)) {
      if (!radix_tree_exceptional_entry(entry))
        put_page(static_cast<page *>(entry));
      return false;
    }
    page *p = static_cast<page *>(entry);
    // Truncated, or moved to another index, after it was looked up.
    if (!p->mapping || p->index != index) {
      put_page(p);
      return false;
    }
    pages[ret++] = p;
    want++;
    return ret < nr_pages;
  });
  return ret;
}

// There is no upper bound here, so a caller with a range must skip pages beyond its end itself.
// *index moves past the last page returned and is left alone when nothing is found.
unsigned find_get_pages_tag(address_space *mapping, pgoff_t *index, unsigned tag, unsigned nr_pages,
                            page **pages) {
  unsigned ret = 0;
  if (unlikely(!nr_pages))
    return 0;
  walk_slots(mapping, *index, static_cast<int>(tag), [&](void *entry, u32, void **) {
    if (radix_tree_exceptional_entry(entry))
      return true;
    pages[ret++] = static_cast<page *>(entry);
    return ret < nr_pages;
  });
  if (ret)
    *index = pages[ret - 1]->index + 1;
  return ret;
}

unsigned pagevec_lookup_range(pagevec *pvec, address_space *mapping, pgoff_t *start, pgoff_t end) {
  pvec->nr = find_get_pages_range(mapping, start, end, PAGEVEC_SIZE, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, pgoff_t *index, unsigned tag,
                            unsigned nr_pages) {
  // The min keeps the result within the vector's fixed array. Each page found carries a reference,
  // which releasing the vector drops.
  pvec->nr = find_get_pages_tag(mapping, index, tag, min(nr_pages, PAGEVEC_SIZE), pvec->pages);
  return pagevec_count(pvec);
}

// The vector may receive shadows among its pages. They hold no reference, so the caller must take
// them out before releasing it.
unsigned pagevec_lookup_entries(pagevec *pvec, address_space *mapping, pgoff_t start, unsigned nr_entries,
                                pgoff_t *indices) {
  pvec->nr = find_get_entries(mapping, start, min(nr_entries, PAGEVEC_SIZE), pvec->pages, indices);
  return pagevec_count(pvec);
}

// Finds the first index from index upwards without a page; a shadow counts as a hole. With pages
// at 3, 4 and 5 and index 3, a max_scan of 8 returns 6, while a max_scan of 2 returns 5, just
// outside the scanned part. No references or RCU lock are taken here, so the caller must protect
// the walk.
pgoff_t page_cache_next_hole(address_space *mapping, pgoff_t index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
    if (!entry || radix_tree_exceptional_entry(entry))
      break;
    // Tree indices are 32 bits wide. Stepping past the top gives 0, which is returned when the
    // pages run right up to the last index.
    index = static_cast<u32>(index + 1);
    if (index == 0)
      break;
  }
  return index;
}

// The same search downwards: with pages at 3, 4 and 5 and index 5 it returns 2. Stepping below 0
// wraps to the highest 32-bit index and ends the search.
pgoff_t page_cache_prev_hole(address_space *mapping, pgoff_t index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
    if (!entry || radix_tree_exceptional_entry(entry))
      break;
    index = static_cast<u32>(index - 1);
    if (index == static_cast<u32>(~0u))
      break;
  }
  return index;
}

// Both ends are inclusive: with 4 KiB pages, bytes 5000 to 9000 ask for indices 1 and 2. The
// answer holds for the moment of the lookup only, since no lock keeps pages from coming or going
// afterwards.
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  if (end_byte < start_byte)
    return false;
  if (mapping->nrpages == 0)
    return false;
  pgoff_t index = static_cast<pgoff_t>(start_byte >> PAGE_SHIFT);
  pgoff_t end = static_cast<pgoff_t>(end_byte >> PAGE_SHIFT);
  page *p;
  if (!find_get_pages_range(mapping, &index, end, 1, &p))
    return false;
  put_page(p);
  return true;
}

// Asks the owner of the page's private data to let go of it; nonzero means that it did. A page
// under writeback is refused because the I/O still uses its data. Without a releasepage hook, or
// without a mapping, the data is taken to be buffers.
int try_to_release_page(page *p, gfp_t gfp) {
  BUG_ON(!PageLocked(p));
  if (PageWriteback(p))
    return 0;
  address_space *mapping = p->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
    return mapping->a_ops->releasepage(p, gfp);
  return try_to_free_buffers(p);
}

// Passes straight to the file system. A successful call must be followed by pagecache_write_end
// with the same page and fsdata, so that the file system can finish what it prepared.
int pagecache_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata) {
  return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                        page *page, void *fsdata) {
  return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

// ---- Page lock and bit waits ----------------------------------------------------------

namespace {

// Gives 256 queues shared by all pages. Unrelated pages can land on one queue, so wakers have to
// compare the page and not just the queue.
constexpr unsigned PAGE_WAIT_TABLE_BITS = 8;
wait_queue_head page_wait_table[1u << PAGE_WAIT_TABLE_BITS];

// A golden-ratio multiplicative hash of the descriptor address.
wait_queue_head *page_waitqueue(const page *p) {
  // The product carries the address bits upwards and the shift by 24 keeps the top eight, giving
  // an index from 0 to 255.
  u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(p)) * 0x61C88647u;
  return &page_wait_table[key >> (32 - PAGE_WAIT_TABLE_BITS)];
}

// What a waker hands to the queue's callbacks. page_match travels back: it is set when a waiter
// for the same page was met, even one for another bit, and decides whether PageWaiters may be
// cleared.
struct page_wake_key {
  page *pg;
  int bit_nr;
  int page_match;
};

// Lives on the sleeping task's stack. The queue links only the embedded wait entry, from which
// wake_page_function gets back to the page and the bit.
struct page_waiter {
  page *pg;
  int bit_nr;
  wait_queue_entry wait;
};

// Returning 0 passes over this waiter and -1 ends the walk. Otherwise the result is that of
// autoremove_wake_function, which takes a waiter it has woken off the queue.
int wake_page_function(wait_queue_entry *wait, unsigned mode, int sync, void *arg) {
  auto *key = static_cast<page_wake_key *>(arg);
  page_waiter *wq = container_of(wait, page_waiter, wait);
  if (wq->pg != key->pg)
    return 0;
  // Set before the bits are compared: a waiter for another bit of this page still needs the
  // PageWaiters flag for its own wake.
  key->page_match = 1;
  if (wq->bit_nr != key->bit_nr)
    return 0;
  // The lock was taken again before this waiter ran: stop, it stays queued.
  if (test_bit(static_cast<unsigned long>(key->bit_nr), &key->pg->flags))
    return -1;
  return autoremove_wake_function(wait, mode, sync, key);
}

// Wakes the waiters for one bit of p after that bit was cleared. A long queue is handled in
// portions: while the bookmark stays flagged, the walk is unfinished and goes on from where it
// stopped.
void wake_up_page_bit(page *p, int bit_nr) {
  wait_queue_head *q = page_waitqueue(p);
  page_wake_key key = {p, bit_nr, 0};
  wait_queue_entry bookmark = {0, nullptr, nullptr, LIST_HEAD_INIT(bookmark.entry)};
  unsigned long flags = arch_local_irq_save();
  __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
  while (bookmark.flags & WQ_FLAG_BOOKMARK) {
    // A long queue: let interrupts in between passes.
    arch_local_irq_restore(flags);
    flags = arch_local_irq_save();
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
  }
  // Waiters of other pages may remain; their page's next wake clears theirs.
  if (!waitqueue_active(q) || !key.page_match)
    ClearPageWaiters(p);
  arch_local_irq_restore(flags);
}

// Most pages have no waiters, and the flag spares those the queue walk. This is sound because a
// waiter sets PageWaiters before it tests the bit for the last time ahead of sleeping.
inline void wake_up_page(page *p, int bit) {
  if (PageWaiters(p))
    wake_up_page_bit(p, bit);
}

// Sleeps until the bit is clear and, with lock, sets it for the caller in the same step. It
// returns 0, or -EINTR for a fatal signal when state allows one. After a wake the bit is tested
// again, as another task may have taken it first.
int wait_on_page_bit_common(wait_queue_head *q, page *p, int bit_nr, long state, bool lock) {
  page_waiter wait_page;
  wait_queue_entry *wait = &wait_page.wait;
  // Lockers queue as exclusive because only one of them can take the bit after a release. Tasks
  // that merely wait for the bit do not compete, so a wake need not stop at them.
  init_wait_entry(wait, lock ? static_cast<int>(WQ_FLAG_EXCLUSIVE) : 0);
  wait->func = wake_page_function;
  wait_page.pg = p;
  wait_page.bit_nr = bit_nr;
  int ret = 0;
  for (;;) {
    {
      irq_save_guard guard;
      // A wake takes the entry off the queue. A task that then loses the race for the bit finds
      // its entry empty here and queues again, at the tail.
      if (likely(list_empty(&wait->entry))) {
        __add_wait_queue_entry_tail(q, wait);
        SetPageWaiters(p);
      }
      // The state is set after queuing and before the bit test. If the bit is cleared and the wake
      // comes in between, the task is made runnable again and io_schedule does not leave it
      // asleep.
      set_current_state(state);
    }
    if (likely(test_bit(static_cast<unsigned long>(bit_nr), &p->flags)))
      io_schedule();
    if (lock) {
      if (!test_and_set_bit_lock(static_cast<unsigned long>(bit_nr), &p->flags))
        break;
    } else {
      if (!test_bit(static_cast<unsigned long>(bit_nr), &p->flags))
        break;
    }
    // Tested after the attempt on the bit, so a task being killed still gets 0 if the bit was
    // free. On -EINTR the lock is not held.
    if (unlikely((state & TASK_WAKEKILL) && fatal_signal_pending_current())) {
      ret = -EINTR;
      break;
    }
  }
  // Needed on both ways out: the entry may still be queued, and it lies on this stack frame, which
  // is about to go away.
  finish_wait(q, wait);
  return ret;
}

}  // namespace

void wait_on_page_bit(page *p, int bit_nr) {
  wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_UNINTERRUPTIBLE, false);
}

int wait_on_page_bit_killable(page *p, int bit_nr) {
  return wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_KILLABLE, false);
}

// The entry brings its own callback. As the queue is shared, that callback also runs for wakes of
// other pages and has to check the page itself.
void add_page_wait_queue(page *p, wait_queue_entry *waiter) {
  wait_queue_head *q = page_waitqueue(p);
  irq_save_guard guard;
  __add_wait_queue_entry_tail(q, waiter);
  SetPageWaiters(p);
}

// The lock bit sits in the head page, so locking one page of a compound page locks the whole of
// it.
bool trylock_page(page *p) { return !test_and_set_bit(PG_locked, &compound_head(p)->flags); }

void lock_page(page *p) {
  if (!trylock_page(p))
    __lock_page(p);
}

void unlock_page(page *p) {
  p = compound_head(p);
  BUG_ON(!PageLocked(p));
  // The bit is cleared before PageWaiters is read, while a waiter sets the flag before reading the
  // bit. Whichever comes second therefore notices the other, and no wake is lost.
  clear_bit_unlock(PG_locked, &p->flags);
  wake_up_page(p, PG_locked);
}

void __lock_page(page *p) {
  page *head = compound_head(p);
  wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE, true);
}

int __lock_page_killable(page *p) {
  page *head = compound_head(p);
  return wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_KILLABLE, true);
}

// Returns 1 with the page locked and mmap_sem still held. It returns 0 without the lock, and
// mmap_sem has then been released unless FAULT_FLAG_RETRY_NOWAIT was given together with
// FAULT_FLAG_ALLOW_RETRY. The wait for a retry runs without mmap_sem, so the areas may have
// changed and the fault must start over.
int __lock_page_or_retry(page *p, mm_struct *mm, unsigned int flags) {
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    // The caller keeps mmap_sem and knows that it must retry.
    if (flags & FAULT_FLAG_RETRY_NOWAIT)
      return 0;
    up_read(&mm->mmap_sem);
    if (flags & FAULT_FLAG_KILLABLE)
      (void)wait_on_page_locked_killable(p);
    else
      wait_on_page_locked(p);
    return 0;
  }
  if (flags & FAULT_FLAG_KILLABLE) {
    if (__lock_page_killable(p)) {
      // Released here too, so that a return of 0 means the same to the caller as after the retry
      // wait.
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    __lock_page(p);
  }
  return 1;
}

void end_page_writeback(page *p) {
  // A page reclaim wanted: now that it is clean, put it where reclaim looks first.
  if (PageReclaim(p)) {
    ClearPageReclaim(p);
    rotate_reclaimable_page(p);
  }
  // The flag must still be set: ending a writeback that is not under way is a bug in the caller.
  // Waiters are woken only after it is cleared.
  if (!test_clear_page_writeback(p))
    BUG();
  wake_up_page(p, PG_writeback);
}

// Finishes page I/O. A page is locked while being read, so a read ends in an unlock; a write ends
// its writeback. A write error is also stored in the mapping, where a later sync finds it even if
// the page is gone by then.
void page_endio(page *p, bool is_write, int err) {
  if (!is_write) {
    if (!err) {
      SetPageUptodate(p);
    } else {
      ClearPageUptodate(p);
      SetPageError(p);
    }
    unlock_page(p);
  } else {
    if (err) {
      SetPageError(p);
      address_space *mapping = page_mapping(p);
      if (mapping)
        mapping_set_error(mapping, err);
    }
    end_page_writeback(p);
  }
}

// ---- Writeback of file ranges and its errors ---------------------------------------------

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode) {
  if (!mapping_cap_writeback_dirty(mapping))
    return 0;
  if (!mapping_tagged(mapping, TAG_DIRTY))
    return 0;
  writeback_control wbc = {};
  wbc.sync_mode = static_cast<writeback_sync_modes>(sync_mode);
  // In practice no limit on pages; the byte range alone bounds the work.
  wbc.nr_to_write = 0x7fffffff;
  wbc.range_start = start;
  wbc.range_end = end;
  return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(address_space *mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_OFFSET, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end) {
  return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

// Starts writeback for the whole file without waiting for pages already being written. That is no
// guarantee that the data is on the device; the WB_SYNC_ALL callers above are meant for that.
int filemap_flush(address_space *mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_OFFSET, WB_SYNC_NONE);
}

namespace {

// Waits for writeback that is already under way in the range and starts none. It returns no error,
// because its callers differ in how they report one: by the mapping's bits, cleared or kept, or by
// the open file's own record.
void __filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  pgoff_t index = static_cast<pgoff_t>(start_byte >> PAGE_SHIFT);
  pgoff_t end = static_cast<pgoff_t>(end_byte >> PAGE_SHIFT);
  if (end_byte < start_byte)
    return;
  pagevec pvec;
  pagevec_init(&pvec, false);
  while (index <= end) {
    // Asks for no more pages than the range has left: index 10 and end 12 give 3, if PAGEVEC_SIZE
    // is at least that. Adding 1 after the min avoids a wrap to 0 when the range reaches the
    // highest index.
    unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, TAG_WRITEBACK,
                                     static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1));
    if (!nr)
      break;
    for (unsigned i = 0; i < nr; i++) {
      page *p = pvec.pages[i];
      // The tagged lookup knows no end, so the last batch can reach beyond the range.
      if (p->index > end)
        continue;
      wait_on_page_writeback(p);
      ClearPageError(p);
    }
    pagevec_release(&pvec);
    cond_resched();
  }
}

// Reads the error bits without clearing them, so a later caller of filemap_check_errors still gets
// the report. -EIO takes precedence.
int filemap_check_and_keep_errors(address_space *mapping) {
  if (test_bit(MAPPING_EIO, &mapping->flags))
    return -EIO;
  if (test_bit(MAPPING_ENOSPC, &mapping->flags))
    return -ENOSPC;
  return 0;
}

}  // namespace

// Reports a stored error and clears it, so one caller gets it. -EIO is tested last and wins if
// both bits were set, though both are cleared. The plain test first avoids an atomic write in the
// usual case without errors.
int filemap_check_errors(address_space *mapping) {
  int ret = 0;
  if (test_bit(MAPPING_ENOSPC, &mapping->flags) && test_and_clear_bit(MAPPING_ENOSPC, &mapping->flags))
    ret = -ENOSPC;
  if (test_bit(MAPPING_EIO, &mapping->flags) && test_and_clear_bit(MAPPING_EIO, &mapping->flags))
    ret = -EIO;
  return ret;
}

int filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  __filemap_fdatawait_range(mapping, start_byte, end_byte);
  return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  __filemap_fdatawait_range(mapping, start_byte, end_byte);
  return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(address_space *mapping) {
  return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX_OFFSET);
}

// Reports errors against this open file's own position in the error sequence, so another open file
// of the same inode can still learn of them.
int file_fdatawait_range(file *file, loff_t start_byte, loff_t end_byte) {
  __filemap_fdatawait_range(file->f_mapping, start_byte, end_byte);
  return file_check_and_advance_wb_err(file);
}

int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend) {
  int err = 0;
  if (mapping->nrpages) {
    err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
    // An I/O error here means the device is gone: waiting would not help,
    // and the stored errors are consumed with it.
    if (err != -EIO) {
      // Waiting goes on even after a write error other than -EIO, as other pages may be in flight.
      // The write error is the one returned; one found here is consumed in either case.
      int err2 = filemap_fdatawait_range(mapping, lstart, lend);
      if (!err)
        err = err2;
    } else {
      (void)filemap_check_errors(mapping);
    }
  } else {
    // Pages written earlier may have failed and left the cache since, so an empty mapping can
    // still have an error to report.
    err = filemap_check_errors(mapping);
  }
  return err;
}

int filemap_write_and_wait(address_space *mapping) {
  return filemap_write_and_wait_range(mapping, 0, LLONG_MAX_OFFSET);
}

// Like filemap_write_and_wait_range, but the error comes from this file's own record. That record
// is checked and advanced even when the write itself failed or there were no pages.
int file_write_and_wait_range(file *file, loff_t lstart, loff_t lend) {
  address_space *mapping = file->f_mapping;
  int err = 0;
  if (mapping->nrpages) {
    err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
    if (err != -EIO)
      __filemap_fdatawait_range(mapping, lstart, lend);
  }
  int err2 = file_check_and_advance_wb_err(file);
  if (!err)
    err = err2;
  return err;
}

void __filemap_set_wb_err(address_space *mapping, int err) { errseq_set(&mapping->wb_err, err); }

int file_check_and_advance_wb_err(file *file) {
  address_space *mapping = file->f_mapping;
  int err = 0;
  // The first check changes nothing; only when there is news is the file's position advanced, so
  // that the same error is not returned to this file again.
  if (errseq_check(&mapping->wb_err, file->f_wb_err))
    err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
  // The bits would report the same error again to the legacy checkers.
  clear_bit(MAPPING_EIO, &mapping->flags);
  clear_bit(MAPPING_ENOSPC, &mapping->flags);
  return err;
}

// Must run before the first wait on a page, since the shared queues are not usable until
// initialised.
void __init pagecache_init() {
  for (wait_queue_head &q : page_wait_table)
    init_waitqueue_head(&q);
  page_writeback_init();
}

// ---- Buffered read -----------------------------------------------------------------------

namespace {

bool iocb_noatime(const file_io_control *iocb) { return iocb->ki_filp->f_flags & O_NOATIME; }

// After a read error the window shrinks to a quarter, so that less is read around a bad spot: 32
// pages become 8, then 2, then 0.
void shrink_readahead_size_eio(file_ra_state *ra) { ra->ra_pages /= 4; }

// Reads a locked page with readpage: 0 when it is up to date (or was
// truncated and must be looked up again: *retry), else the error.
int read_one_page(file *filp, address_space *mapping, page *p, bool *retry) {
  ClearPageError(p);
  int error = mapping->a_ops->readpage(filp, p);
  *retry = false;
  if (unlikely(error)) {
    if (error == READPAGE_TRUNCATED)
      *retry = true;
    return error == READPAGE_TRUNCATED ? 0 : error;
  }
  if (!PageUptodate(p)) {
    // readpage unlocks the page when its I/O ends, so taking the lock serves as waiting for the
    // read. If the page is still not up to date then, it was either truncated, shown by its null
    // mapping, or the read failed.
    error = lock_page_killable(p);
    if (unlikely(error))
      return error;
    if (!PageUptodate(p)) {
      if (p->mapping == nullptr) {
        unlock_page(p);
        *retry = true;
        return 0;
      }
      unlock_page(p);
      shrink_readahead_size_eio(&filp->f_ra);
      return -EIO;
    }
    unlock_page(p);
  }
  return 0;
}

// Copies from the cache page by page, reading what is missing. index and offset are the current
// position; prev_index and prev_offset are where the last copy ended. written starts with the
// bytes a direct read already delivered, and an error is returned only if that total is zero.
ssize_t generic_file_buffered_read(file_io_control *iocb, iov_iter *iter, ssize_t written) {
  file *filp = iocb->ki_filp;
  address_space *mapping = filp->f_mapping;
  inode *host = mapping->host;
  file_ra_state *ra = &filp->f_ra;
  loff_t *ppos = &iocb->ki_pos;
  int error = 0;

  loff_t maxbytes = host->i_sb->s_maxbytes;
  if (unlikely(*ppos >= maxbytes))
    return written;
  if (static_cast<loff_t>(iter->count) > maxbytes - *ppos)
    iter->count = static_cast<size_t>(maxbytes - *ppos);

  pgoff_t index = static_cast<pgoff_t>(*ppos >> PAGE_SHIFT);
  pgoff_t prev_index = static_cast<pgoff_t>(ra->prev_pos >> PAGE_SHIFT);
  unsigned prev_offset = static_cast<unsigned>(ra->prev_pos & (PAGE_SIZE - 1));
  // The index just past the last page wanted. With 4 KiB pages, position 5000 and count 4000 give
  // (5000 + 4000 + 4095) >> 12 = 3, so pages 1 and 2 are needed and last_index - index is 2.
  pgoff_t last_index = static_cast<pgoff_t>((*ppos + static_cast<loff_t>(iter->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long offset = static_cast<unsigned long>(*ppos & ~PAGE_MASK);

  for (;;) {
    page *p;
    cond_resched();
  find_page:
    if (fatal_signal_pending_current()) {
      error = -EINTR;
      goto out;
    }
    p = find_get_page(mapping, index);
    if (!p) {
      if (iocb->ki_flags & IOCB_NOWAIT)
        goto would_block;
      // Readahead may bring in the page, possibly still locked for its I/O. If it is absent even
      // then, no_cached_page reads this one page directly.
      page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
      p = find_get_page(mapping, index);
      if (unlikely(!p))
        goto no_cached_page;
    }
    if (PageReadahead(p))
      page_cache_async_readahead(mapping, ra, filp, p, index, last_index - index);
    if (!PageUptodate(p)) {
      if (iocb->ki_flags & IOCB_NOWAIT) {
        put_page(p);
        goto would_block;
      }
      // A locked page is probably being read already, so wait for that read before thinking of
      // starting another.
      error = wait_on_page_locked_killable(p);
      if (unlikely(error))
        goto readpage_error;
      if (PageUptodate(p))
        goto page_ok;
      if (host->i_blkbits < PAGE_SHIFT && mapping->a_ops->is_partially_uptodate &&
          !(iter->type & ITER_PIPE) && trylock_page(p)) {
        if (!p->mapping)
          goto page_not_up_to_date_locked;
        // With blocks smaller than a page, the blocks wanted here may be valid although the page
        // as a whole is not; then no read is needed.
        if (mapping->a_ops->is_partially_uptodate(p, offset, iter->count)) {
          unlock_page(p);
          goto page_ok;
        }
        goto page_not_up_to_date_locked;
      }
      goto page_not_up_to_date;
    }
  page_ok: {
    // The size is read after the page was found up to date and bounds the copy, so bytes beyond
    // the end of the file are not handed out.
    loff_t isize = i_size_read(host);
    pgoff_t end_index = static_cast<pgoff_t>((isize - 1) >> PAGE_SHIFT);
    if (unlikely(!isize || index > end_index)) {
      put_page(p);
      goto out;
    }
    unsigned long nr = PAGE_SIZE;
    if (index == end_index) {
      // Valid bytes in the last page: a size of 10000 with 4 KiB pages gives end_index 2 and nr
      // 1808. Working from isize - 1 makes a size of 8192 end in page 1 with a full 4096 bytes. An
      // offset at or beyond nr is the end of the file.
      nr = static_cast<unsigned long>(((isize - 1) & ~PAGE_MASK) + 1);
      if (nr <= offset) {
        put_page(p);
        goto out;
      }
    }
    nr -= offset;
    if (mapping_writably_mapped(mapping))
      flush_dcache_page(p);
    // A read that continues exactly where the last one ended is one access.
    if (prev_index != index || offset != prev_offset)
      mark_page_accessed(p);
    prev_index = index;
    size_t ret = copy_page_to_iter(p, offset, nr, iter);
    // Carries a full page over into the index: offset 1000 plus 3096 copied makes 4096, so index
    // rises by one and offset becomes 0.
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= ~PAGE_MASK;
    prev_offset = static_cast<unsigned>(offset);
    put_page(p);
    written += static_cast<ssize_t>(ret);
    if (!iov_iter_count(iter))
      goto out;
    // Room was left in the iterator, yet less than nr was copied: the destination could not be
    // written.
    if (ret < nr) {
      error = -EFAULT;
      goto out;
    }
    continue;
  }
  page_not_up_to_date:
    error = lock_page_killable(p);
    if (unlikely(error))
      goto readpage_error;
  page_not_up_to_date_locked:
    // Truncated before the lock was ours. The loop looks up the same index again, and the size
    // check then decides whether anything is left to read.
    if (!p->mapping) {
      unlock_page(p);
      put_page(p);
      continue;
    }
    if (PageUptodate(p)) {
      unlock_page(p);
      goto page_ok;
    }
  readpage: {
    bool retry;
    error = read_one_page(filp, mapping, p, &retry);
    if (retry) {
      put_page(p);
      error = 0;
      goto find_page;
    }
    if (unlikely(error))
      goto readpage_error;
    goto page_ok;
  }
  readpage_error:
    put_page(p);
    goto out;
  no_cached_page:
    p = alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
    if (!p) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(p, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
    if (error) {
      put_page(p);
      // Another task added the page first. The error is cleared so that it cannot leak into the
      // result, and the other page is used.
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }

would_block:
  error = -EAGAIN;
out:
  // Each exit after the setup passes here, failed ones included, so the position covers exactly
  // what was copied and the next call can tell whether it continues this read.
  ra->prev_pos = (static_cast<loff_t>(prev_index) << PAGE_SHIFT) | prev_offset;
  *ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
  if (!iocb_noatime(iocb))
    file_accessed(filp);
  return written ? written : error;
}

}  // namespace

// Reads through the cache, or directly first with the cache as fallback for the rest. Without
// IOCB_DIRECT it goes straight to the buffered path.
ssize_t generic_file_read_iter(file_io_control *iocb, iov_iter *iter) {
  size_t count = iov_iter_count(iter);
  ssize_t retval = 0;
  if (!count)
    return 0;
  if (iocb->ki_flags & IOCB_DIRECT) {
    file *file = iocb->ki_filp;
    address_space *mapping = file->f_mapping;
    inode *inode = mapping->host;
    loff_t size = i_size_read(inode);
    if (iocb->ki_flags & IOCB_NOWAIT) {
      if (filemap_range_has_page(mapping, iocb->ki_pos, iocb->ki_pos + static_cast<loff_t>(count) - 1))
        return -EAGAIN;
    } else {
      // Dirty cached data in the range must reach the device first, or the direct read would
      // return the older contents. A caller that may not wait gets -EAGAIN above if a page is
      // cached at all.
      retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + static_cast<loff_t>(count) - 1);
      if (retval < 0)
        return retval;
    }
    if (!iocb_noatime(iocb))
      file_accessed(file);
    if (!mapping->a_ops->direct_IO)
      return -EINVAL;
    retval = mapping->a_ops->direct_IO(iocb, iter);
    if (retval >= 0) {
      iocb->ki_pos += retval;
      count -= static_cast<size_t>(retval);
    }
    // The iterator has advanced exactly by what was done.
    iov_iter_revert(iter, count - iov_iter_count(iter));
    // A direct read that stopped short of both the request and the file size goes on buffered. If
    // 4096 of 8192 bytes were read, the buffered part starts at the advanced ki_pos with retval
    // 4096 and can bring the total to 8192.
    if (retval < 0 || !count || iocb->ki_pos >= size)
      return retval;
  }
  return generic_file_buffered_read(iocb, iter, retval);
}

// ---- Kernel page reads ------------------------------------------------------------------

namespace {

// Returns an up-to-date page with a reference and unlocked, or an error pointer. The filler
// receives the page locked and has to unlock it when the read is finished.
page *do_read_cache_page(address_space *mapping, pgoff_t index, int (*filler)(void *, page *), void *data,
                         gfp_t gfp) {
  page *p;
  int err;
repeat:
  p = find_get_page(mapping, index);
  if (!p) {
    p = alloc_page(gfp | __GFP_COLD);
    if (!p)
      return static_cast<page *>(ERR_PTR(-ENOMEM));
    err = add_to_page_cache_lru(p, mapping, index, gfp);
    if (unlikely(err)) {
      put_page(p);
      if (err == -EEXIST)
        goto repeat;
      return static_cast<page *>(ERR_PTR(err));
    }
  filler:
    err = filler(data, p);
    if (err < 0) {
      put_page(p);
      return static_cast<page *>(ERR_PTR(err));
    }
    // The filler may only have started the read; the unlock marks its end, and PageUptodate tells
    // whether it worked.
    wait_on_page_locked(p);
    if (!PageUptodate(p)) {
      put_page(p);
      return static_cast<page *>(ERR_PTR(-EIO));
    }
    goto out;
  }
  if (PageUptodate(p))
    goto out;
  wait_on_page_locked(p);
  if (PageUptodate(p))
    goto out;
  // Unlocked but not up to date: an earlier read failed or the page was truncated. Under the lock
  // the two can be told apart, and for a failed read the filler is run once more on the same page,
  // which it needs locked.
  lock_page(p);
  if (!p->mapping) {
    unlock_page(p);
    put_page(p);
    goto repeat;
  }
  if (PageUptodate(p)) {
    unlock_page(p);
    goto out;
  }
  ClearPageError(p);
  goto filler;
out:
  mark_page_accessed(p);
  return p;
}

}  // namespace

page *read_cache_page(address_space *mapping, pgoff_t index, int (*filler)(void *, page *), void *data) {
  return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

namespace {
// The mapping's readpage as a filler, with no file.
int readpage_filler(void *, page *p) { return p->mapping->a_ops->readpage(nullptr, p); }
}  // namespace

page *read_cache_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp) {
  return do_read_cache_page(mapping, index, readpage_filler, nullptr, gfp);
}

// ---- Faults on file mappings ------------------------------------------------------------

namespace {

// Fault misses after which a file counts as read at random: no read-around.
constexpr unsigned MMAP_LOTSAMISS = 100;

// A fault found no page: read around it, unless the area or the recent
// misses say the accesses are random.
void do_sync_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, pgoff_t offset) {
  address_space *mapping = f->f_mapping;
  if (vma->vm_flags & VM_RAND_READ)
    return;
  if (!ra->ra_pages)
    return;
  if (vma->vm_flags & VM_SEQ_READ) {
    page_cache_sync_readahead(mapping, ra, f, offset, ra->ra_pages);
    return;
  }
  // The counter stops at 1000 so that a file whose accesses become local again recovers after
  // roughly 900 hits, however many misses came before.
  if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
    ra->mmap_miss++;
  if (ra->mmap_miss > MMAP_LOTSAMISS)
    return;
  // Centres the window on the faulting page: offset 100 with 32 readahead pages gives pages 84 to
  // 115, of which the last 8 are the part meant to trigger the next window. Near the start of the
  // file the window begins at 0.
  ra->start = static_cast<unsigned>(offset > ra->ra_pages / 2 ? offset - ra->ra_pages / 2 : 0);
  ra->size = ra->ra_pages;
  ra->async_size = ra->ra_pages / 4;
  __do_page_cache_readahead(mapping, f, ra->start, ra->size, ra->async_size);
}

// A fault found its page: a hit, and the next window if it is marked.
void do_async_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, page *p, pgoff_t offset) {
  if (vma->vm_flags & VM_RAND_READ)
    return;
  if (ra->mmap_miss > 0)
    ra->mmap_miss--;
  if (PageReadahead(p))
    page_cache_async_readahead(f->f_mapping, ra, f, p, offset, ra->ra_pages);
}

// Reads one page into the cache for a fault; 0 or an error.
int page_cache_read(file *f, pgoff_t offset, gfp_t gfp) {
  address_space *mapping = f->f_mapping;
  int ret;
  do {
    page *p = alloc_page(gfp | __GFP_COLD);
    if (!p)
      return -ENOMEM;
    ret = add_to_page_cache_lru(p, mapping, offset, gfp & GFP_KERNEL);
    if (ret == 0)
      ret = mapping->a_ops->readpage(f, p);
    else if (ret == -EEXIST)
      ret = 0;  // someone else read it meanwhile
    // On success the cache holds its own reference, so this one goes; after a failed insertion the
    // put frees the page.
    put_page(p);
  } while (ret == READPAGE_TRUNCATED);
  return ret;
}

// Rounds up, so a single byte makes one page. An empty file has none, and each fault on it lies
// beyond the end.
pgoff_t pages_in_file(inode *inode) {
  return static_cast<pgoff_t>(DIV_ROUND_UP(i_size_read(inode), static_cast<loff_t>(PAGE_SIZE)));
}

}  // namespace

// Delivers the page at vmf->pgoff in vmf->page, locked and with a reference, and reports this by
// VM_FAULT_LOCKED. On the other results no reference is kept. VM_FAULT_MAJOR is added when the
// page was not cached at first.
unsigned int filemap_fault(vm_fault *vmf) {
  file *f = vmf->vma->vm_file;
  address_space *mapping = f->f_mapping;
  file_ra_state *ra = &f->f_ra;
  inode *inode = mapping->host;
  pgoff_t offset = vmf->pgoff;
  unsigned int ret = 0;
  int error;
  if (unlikely(offset >= pages_in_file(inode)))
    return VM_FAULT_SIGBUS;
  page *p = find_get_page(mapping, offset);
  // A fault being repeated has had its readahead and its hit counted on the first attempt, so both
  // are left out now.
  if (likely(p) && !(vmf->flags & FAULT_FLAG_TRIED)) {
    do_async_mmap_readahead(vmf->vma, ra, f, p, offset);
  } else if (!p) {
    do_sync_mmap_readahead(vmf->vma, ra, f, offset);
    ret = VM_FAULT_MAJOR;
  retry_find:
    p = find_get_page(mapping, offset);
    if (!p)
      goto no_cached_page;
  }
  if (!lock_page_or_retry(p, vmf->vma->vm_mm, vmf->flags)) {
    put_page(p);
    return ret | VM_FAULT_RETRY;
  }
  // Truncated while we waited for the lock.
  if (unlikely(p->mapping != mapping)) {
    unlock_page(p);
    put_page(p);
    goto retry_find;
  }
  if (unlikely(!PageUptodate(p)))
    goto page_not_uptodate;
  // The size may have shrunk meanwhile; under the page lock it is final.
  if (unlikely(offset >= pages_in_file(inode))) {
    unlock_page(p);
    put_page(p);
    return VM_FAULT_SIGBUS;
  }
  vmf->page = p;
  return ret | VM_FAULT_LOCKED;

no_cached_page:
  // This only starts the read. Back at retry_find the page is found and its lock waited for, which
  // lasts until the I/O ends.
  error = page_cache_read(f, offset, vmf->gfp_mask);
  if (error >= 0)
    goto retry_find;
  if (error == -ENOMEM)
    return VM_FAULT_OOM;
  return VM_FAULT_SIGBUS;

page_not_uptodate:
  ClearPageError(p);
  error = mapping->a_ops->readpage(f, p);
  if (!error) {
    wait_on_page_locked(p);
    if (!PageUptodate(p))
      error = -EIO;
  }
  // Put before trying again, because retry_find takes a new reference. After a good read the whole
  // lookup is repeated, since the page was unlocked and may have been truncated.
  put_page(p);
  if (!error || error == READPAGE_TRUNCATED)
    goto retry_find;
  // A read error: read less ahead from now on.
  ra->ra_pages /= 4;
  return VM_FAULT_SIGBUS;
}

// Maps pages near a fault that are already cached, up to end_pgoff inclusive, to save later faults
// on them. It is purely an optimisation: a page that is busy or not ready is passed over and left
// to a fault of its own.
void filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff) {
  file *f = vmf->vma->vm_file;
  address_space *mapping = f->f_mapping;
  file_ra_state *ra = &f->f_ra;
  pgoff_t last_pgoff = start_pgoff;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  for (slot = radix_tree_iter_init(&iter, static_cast<u32>(start_pgoff));
       slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter, 0));
       slot = radix_tree_next_slot(slot, &iter, 0)) {
    if (iter.index > end_pgoff)
      break;
    void *entry = speculative_get(slot);
    if (!entry || radix_tree_exceptional_entry(entry))
      goto next;
    if (radix_tree_deref_retry(entry)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    {
      page *p = static_cast<page *>(entry);
      // Only pages ready to map at once: no I/O, no sleeping, and a marked
      // page is left to the fault so that it starts the next window.
      if (!PageUptodate(p) || PageReadahead(p))
        goto skip;
      if (!trylock_page(p))
        goto skip;
      if (p->mapping != mapping || !PageUptodate(p) || p->index >= pages_in_file(mapping->host))
        goto unlock;
      if (ra->mmap_miss > 0)
        ra->mmap_miss--;
      // Address and table entry move by the distance from the last page mapped, so skipped pages
      // are made up for in one step: from 16 to 18 is two pages and two entries. vmf->pte may
      // still be null, and then only the address moves.
      vmf->address += (iter.index - last_pgoff) << PAGE_SHIFT;
      if (vmf->pte)
        vmf->pte += iter.index - last_pgoff;
      last_pgoff = iter.index;
      // Nonzero means that the page was not mapped, so its reference must be dropped along with
      // the lock.
      if (alloc_set_pte(vmf, p))
        goto unlock;
      unlock_page(p);  // the reference stays with the mapping
      goto next;
    unlock:
      unlock_page(p);
    skip:
      put_page(p);
    }
  next:
    if (iter.index == end_pgoff)
      break;
  }
  rcu_read_unlock();
}

// Runs when a write hits a page mapped read-only so far. VM_FAULT_LOCKED hands the page back still
// locked; VM_FAULT_NOPAGE means that it left the file before the lock was ours, and the access
// faults again.
unsigned int filemap_page_mkwrite(vm_fault *vmf) {
  page *p = vmf->page;
  inode *inode = file_inode(vmf->vma->vm_file);
  unsigned int ret = VM_FAULT_LOCKED;
  // A freeze waits for this fault, and the page is dirtied before the
  // frozen file system's final sync can miss it.
  sb_start_pagefault(inode->i_sb);
  (void)file_update_time(vmf->vma->vm_file);
  lock_page(p);
  if (p->mapping != inode->i_mapping) {
    unlock_page(p);
    ret = VM_FAULT_NOPAGE;
    goto out;
  }
  // Dirtied under the lock, so that writeback sees the change or waits.
  set_page_dirty(p);
  // If the device needs stable contents during writeback, the write now being allowed must wait
  // until that I/O is done.
  wait_for_stable_page(p);
out:
  sb_end_pagefault(inode->i_sb);
  return ret;
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *file, vm_area_struct *vma) {
  // Faults fill pages through readpage, so a file without it cannot be mapped.
  if (!file->f_mapping->a_ops->readpage)
    return -ENOEXEC;
  file_accessed(file);
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(file *file, vm_area_struct *vma) {
  // Testing VM_MAYWRITE and not VM_WRITE also refuses a shared mapping that is read-only now but
  // could be made writable later.
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
    return -EINVAL;
  return generic_file_mmap(file, vma);
}

// ---- Buffered and direct write ---------------------------------------------------------------

ssize_t generic_write_checks(file_io_control *iocb, iov_iter *from) {
  file *file = iocb->ki_filp;
  inode *inode = file->f_mapping->host;
  if (!iov_iter_count(from))
    return 0;
  // The append position is the size at this moment. The inode lock must be held, as
  // generic_file_write_iter does, or two appending writers could get the same position.
  if (iocb->ki_flags & IOCB_APPEND)
    iocb->ki_pos = i_size_read(inode);
  loff_t pos = iocb->ki_pos;
  if ((iocb->ki_flags & IOCB_NOWAIT) && !(iocb->ki_flags & IOCB_DIRECT))
    return -EINVAL;
  unsigned long limit = fsize_limit();
  if (limit != RLIM_INFINITY) {
    // A write starting at or beyond the limit fails with a signal; one that crosses it is cut
    // short. With a limit of 10000, position 9000 and 4000 bytes, 1000 remain.
    if (pos >= static_cast<loff_t>(limit)) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    iov_iter_truncate(from, static_cast<u64>(limit - static_cast<unsigned long>(pos)));
  }
  // Without the large-file flag nothing passes the 2 GiB line.
  if (unlikely(pos + static_cast<loff_t>(iov_iter_count(from)) > MAX_NON_LFS && !(file->f_flags & O_LARGEFILE))) {
    if (pos >= MAX_NON_LFS)
      return -EFBIG;
    iov_iter_truncate(from, static_cast<u64>(MAX_NON_LFS - pos));
  }
  if (unlikely(pos >= inode->i_sb->s_maxbytes))
    return -EFBIG;
  iov_iter_truncate(from, static_cast<u64>(inode->i_sb->s_maxbytes - pos));
  return static_cast<ssize_t>(iov_iter_count(from));
}

// Returns the page locked and referenced, created if need be, or null. WRITE_BEGIN_NOFS keeps the
// allocation from entering the file system again through reclaim.
page *grab_cache_page_write_begin(address_space *mapping, pgoff_t index, unsigned flags) {
  int find_flags = FIND_LOCK | FIND_WRITE | FIND_CREATE;
  if (flags & WRITE_BEGIN_NOFS)
    find_flags |= FIND_NOFS;
  page *p = pagecache_get_page(mapping, index, find_flags, mapping_gfp_mask(mapping));
  if (p)
    wait_for_stable_page(p);
  return p;
}

// Writes page by page through the file system's write_begin and write_end. It leaves ki_pos to the
// caller and returns the bytes written, or the error if there were none.
ssize_t generic_perform_write(file *file, iov_iter *i, loff_t pos) {
  address_space *mapping = file->f_mapping;
  const address_space_operations *a_ops = mapping->a_ops;
  long status = 0;
  ssize_t written = 0;
  do {
    page *p;
    void *fsdata;
    // One round stays within one page: position 5000 with 4 KiB pages gives offset 904 and at most
    // 3192 bytes.
    unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
    unsigned long bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_count(i));
  again:
    // Fault the source in first: the copy below runs without taking faults
    // while the page is locked, and a fault could need that very page.
    if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
      status = -EFAULT;
      break;
    }
    if (fatal_signal_pending_current()) {
      status = -EINTR;
      break;
    }
    status = a_ops->write_begin(file, mapping, pos, static_cast<unsigned>(bytes), 0, &p, &fsdata);
    if (unlikely(status < 0))
      break;
    if (mapping_writably_mapped(mapping))
      flush_dcache_page(p);
    size_t copied = iov_iter_copy_from_user_atomic(p, i, offset, bytes);
    flush_dcache_page(p);
    // Called even when nothing was copied, because write_begin has to be completed. The result is
    // the number of bytes the file system accepted, which may be less than copied.
    status = a_ops->write_end(file, mapping, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied), p,
                              fsdata);
    if (unlikely(status < 0))
      break;
    copied = static_cast<size_t>(status);
    cond_resched();
    // The atomic copy left the iterator where it was; it advances only by what was accepted, so
    // the rest is offered again.
    iov_iter_advance(i, copied);
    if (unlikely(copied == 0)) {
      // Nothing went in (a fault mid-copy): try again with no more than the
      // current segment, which the fault-in above can then bring in whole.
      bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
      goto again;
    }
    pos += static_cast<loff_t>(copied);
    written += static_cast<ssize_t>(copied);
    // Slows a task that dirties pages faster than they are written. It may sleep, so it comes
    // after write_end is done with the page.
    balance_dirty_pages_ratelimited(mapping);
  } while (iov_iter_count(i));
  return written ? written : status;
}

ssize_t generic_file_direct_write(file_io_control *iocb, iov_iter *from) {
  file *file = iocb->ki_filp;
  address_space *mapping = file->f_mapping;
  inode *inode = mapping->host;
  loff_t pos = iocb->ki_pos;
  size_t write_len = iov_iter_count(from);
  pgoff_t end = static_cast<pgoff_t>((pos + static_cast<loff_t>(write_len) - 1) >> PAGE_SHIFT);
  ssize_t written;
  if (iocb->ki_flags & IOCB_NOWAIT) {
    if (filemap_range_has_page(mapping, pos, pos + static_cast<loff_t>(write_len) - 1))
      return -EAGAIN;
  } else {
    // Dirty pages in the range go out first; written back later, their older data would overwrite
    // what the direct write put on the device.
    written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(write_len) - 1);
    if (written)
      return written;
  }
  written = invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), end);
  if (written) {
    // Pages that cannot go: the caller writes buffered instead.
    if (written == -EBUSY)
      return 0;
    return written;
  }
  if (!mapping->a_ops->direct_IO)
    return -EINVAL;
  written = mapping->a_ops->direct_IO(iocb, from);
  // Reads or faults during the I/O may have brought old data back into the cache, so the range is
  // dropped a second time.
  if (mapping->nrpages)
    (void)invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), end);
  if (written > 0) {
    pos += written;
    write_len -= static_cast<size_t>(written);
    // The size grows only after the data has been written. A block device is left out, as its size
    // does not depend on writes.
    if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
      i_size_write(inode, pos);
      mark_inode_dirty(inode);
    }
    iocb->ki_pos = pos;
  }
  // write_len is now what remains to be written. If 4096 of 8192 bytes were written but the
  // iterator shows 0 left, it goes back by 4096, so a buffered write can take up the rest.
  iov_iter_revert(from, write_len - iov_iter_count(from));
  return written;
}

// The body of a write: the caller holds the inode lock, has run generic_write_checks, and does any
// syncing itself. Bytes already written take precedence over an error in the result.
ssize_t __generic_file_write_iter(file_io_control *iocb, iov_iter *from) {
  file *file = iocb->ki_filp;
  address_space *mapping = file->f_mapping;
  inode *inode = mapping->host;
  ssize_t written = 0;
  ssize_t err;
  ssize_t status;

  // Throttling in the write path waits on this inode's device.
  current->backing_dev_info = inode_to_bdi(inode);
  // Done before any data changes, so that a modified file does not keep privileges such as
  // set-user-ID.
  err = file_remove_privs(file);
  if (err)
    goto out;
  err = file_update_time(file);
  if (err)
    goto out;

  if (iocb->ki_flags & IOCB_DIRECT) {
    written = generic_file_direct_write(iocb, from);
    // What is left, all of it if cached pages could not be dropped, is written through the cache
    // below.
    if (written < 0 || !iov_iter_count(from))
      goto out;
    loff_t pos = iocb->ki_pos;
    status = generic_perform_write(file, from, pos);
    if (unlikely(status < 0)) {
      err = status;
      goto out;
    }
    // The buffered part must reach the device before it counts, and leave
    // the cache again so that later direct reads see the device's data.
    loff_t endbyte = pos + status - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
      // Position and total include the buffered part only now. If its sync failed, the caller sees
      // just the direct part, and ki_pos stays at its end.
      iocb->ki_pos = endbyte + 1;
      written += status;
      (void)invalidate_mapping_pages(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT),
                                     static_cast<pgoff_t>(endbyte >> PAGE_SHIFT));
    }
  } else {
    written = generic_perform_write(file, from, iocb->ki_pos);
    if (likely(written > 0))
      iocb->ki_pos += written;
  }
out:
  // Both early exits lead here as well, so the task does not keep a pointer to this inode's device
  // after the write.
  current->backing_dev_info = nullptr;
  return written ? written : err;
}

ssize_t generic_file_write_iter(file_io_control *iocb, iov_iter *from) {
  file *file = iocb->ki_filp;
  inode *inode = file->f_mapping->host;
  inode_lock(inode);
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret > 0)
    ret = __generic_file_write_iter(iocb, from);
  // Released before the sync below, so that other writers do not wait for this one's I/O.
  inode_unlock(inode);
  if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
    // ki_pos already lies past the data: 100 bytes ending at 600 give the range 500 to 599. The
    // last argument is 1 when only the data has to be durable and 0 for a full sync. A sync error
    // replaces the byte count.
    int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (err < 0)
      ret = err;
  }
  return ret;
}

}  // namespace zavik
