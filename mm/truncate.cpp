// Truncation and invalidation: taking pages out of the page cache when a
// file shrinks, has a hole punched, is evicted or must agree with direct
// I/O. Truncation removes everything in a range and zeroes the cut parts of
// partial pages; strict invalidation unmaps and launders and reports what
// stayed; opportunistic invalidation drops only what is idle. Shadow entries
// go with the pages, except tmpfs's exceptional entries, which are swap
// entries that tmpfs removes itself.
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>

namespace zavik {

void clear_shadow_entry(address_space *mapping, pgoff_t index, void *entry) {
  radix_tree_node *node;
  void **slot;
  irq_save_guard guard;
  if (!__radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index), &node, &slot))
    return;
  if (*slot != entry)
    return;
  __radix_tree_replace(&mapping->page_tree, node, slot, nullptr, workingset_update_node, mapping);
  mapping->nrexceptional--;
}

namespace {

// Removes the shadow entries of a batch; tmpfs keeps its swap entries.
void truncate_exceptional_entries(address_space *mapping, pagevec *pvec, const pgoff_t *indices, pgoff_t end) {
  if (shmem_mapping(mapping))
    return;
  for (unsigned j = 0; j < pagevec_count(pvec); j++) {
    void *entry = pvec->pages[j];
    if (!radix_tree_exceptional_entry(entry))
      continue;
    if (indices[j] >= end)
      continue;
    clear_shadow_entry(mapping, indices[j], entry);
  }
}

// Every mapping of the page's bytes, private copies kept.
void unmap_one_page(address_space *mapping, page *p) {
  unmap_mapping_range(mapping, page_offset(p), PAGE_SIZE, 0);
}

void zero_page_range(page *p, unsigned from, unsigned to) {
  memset(static_cast<char *>(page_address(p)) + from, 0, to - from);
}

void truncate_partial_page(page *p, unsigned from, unsigned to) {
  wait_on_page_writeback(p);
  zero_page_range(p, from, to);
  flush_dcache_page(p);
  if (page_has_private(p))
    do_invalidatepage(p, from, to - from);
}

}  // namespace

void do_invalidatepage(page *p, unsigned int offset, unsigned int length) {
  void (*invalidatepage)(page *, unsigned int, unsigned int) = block_invalidatepage;
  address_space *mapping = page_mapping(p);
  if (mapping && mapping->a_ops && mapping->a_ops->invalidatepage)
    invalidatepage = mapping->a_ops->invalidatepage;
  invalidatepage(p, offset, length);
}

int truncate_inode_page(address_space *mapping, page *p) {
  if (page_mapped(p))
    unmap_one_page(mapping, p);
  if (p->mapping != mapping)
    return -EIO;
  if (page_has_private(p))
    do_invalidatepage(p, 0, PAGE_SIZE);
  cancel_dirty_page(p);
  ClearPageMappedToDisk(p);
  delete_from_page_cache(p);
  return 0;
}

int generic_error_remove_page(address_space *mapping, page *p) {
  if (!mapping)
    return -EINVAL;
  // Only regular files: their data can be read back; metadata cannot.
  if (!S_ISREG(mapping->host->i_mode))
    return -EIO;
  return truncate_inode_page(mapping, p);
}

int invalidate_inode_page(page *p) {
  address_space *mapping = page_mapping(p);
  if (!mapping)
    return 0;
  if (PageDirty(p) || PageWriteback(p))
    return 0;
  if (page_mapped(p))
    return 0;
  if (p->mapping != mapping)
    return 0;
  if (page_has_private(p) && !try_to_release_page(p, 0))
    return 0;
  return remove_mapping(mapping, p);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend) {
  if (mapping_empty(mapping))
    return;
  unsigned partial_start = static_cast<unsigned>(lstart & (PAGE_SIZE - 1));
  unsigned partial_end = static_cast<unsigned>((lend + 1) & (PAGE_SIZE - 1));
  // start: the first page wholly inside; end (exclusive): the page of the
  // byte after the range, or all ones for "to the end".
  pgoff_t start = static_cast<pgoff_t>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  pgoff_t end = lend == -1 ? ~0ul : static_cast<pgoff_t>((lend + 1) >> PAGE_SHIFT);

  pagevec pvec;
  pgoff_t indices[PAGEVEC_SIZE];
  pagevec_init(&pvec, false);
  pgoff_t index = start;
  // First pass: whatever can be locked at once.
  while (index < end &&
         pagevec_lookup_entries(&pvec, mapping, index, static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE)),
                                indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *p = pvec.pages[i];
      index = indices[i];
      if (index >= end)
        break;
      if (radix_tree_exceptional_entry(p))
        continue;
      if (!trylock_page(p))
        continue;
      WARN_ON(p->index != index);
      if (PageWriteback(p)) {
        unlock_page(p);
        continue;
      }
      (void)truncate_inode_page(mapping, p);
      unlock_page(p);
    }
    truncate_exceptional_entries(mapping, &pvec, indices, end);
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    index++;
  }

  if (partial_start) {
    page *p = find_lock_page(mapping, start - 1);
    if (p) {
      unsigned top = PAGE_SIZE;
      if (start > end) {
        // The whole range lies inside this one page.
        top = partial_end;
        partial_end = 0;
      }
      truncate_partial_page(p, partial_start, top);
      unlock_page(p);
      put_page(p);
    }
  }
  if (partial_end) {
    page *p = find_lock_page(mapping, end);
    if (p) {
      truncate_partial_page(p, 0, partial_end);
      unlock_page(p);
      put_page(p);
    }
  }
  if (start >= end)
    return;

  // Second pass: wait for every page still there; leave nothing behind. A
  // sweep that met no page ends it (tmpfs's swap entries stay for tmpfs).
  index = start;
  bool swept_pages = false;
  bool done = false;
  for (;;) {
    cond_resched();
    if (!pagevec_lookup_entries(&pvec, mapping, index,
                                static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE)), indices)) {
      if (index == start || !swept_pages)
        break;
      index = start;
      swept_pages = false;
      continue;
    }
    if (index == start && indices[0] >= end) {
      pagevec_remove_exceptionals(&pvec);
      pagevec_release(&pvec);
      break;
    }
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *p = pvec.pages[i];
      index = indices[i];
      if (index >= end) {
        // A page past the range: start over from the beginning, unless this
        // sweep met no page at all.
        done = !swept_pages;
        index = start - 1;
        swept_pages = false;
        break;
      }
      if (radix_tree_exceptional_entry(p))
        continue;
      swept_pages = true;
      lock_page(p);
      WARN_ON(p->index != index);
      wait_on_page_writeback(p);
      (void)truncate_inode_page(mapping, p);
      unlock_page(p);
    }
    truncate_exceptional_entries(mapping, &pvec, indices, end);
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    if (done)
      break;
    index++;
  }
}

void truncate_inode_pages(address_space *mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space *mapping) {
  set_bit(MAPPING_EXITING, &mapping->flags);
  if (!mapping_empty(mapping)) {
    // A tree update that began before the flag was set has finished once
    // interrupts were masked and unmasked once.
    irq_save_guard guard;
  }
  truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(inode *inode, loff_t newsize) {
  address_space *mapping = inode->i_mapping;
  // Rounded in file offsets: sizes past 4 GiB do not fit an address.
  loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  // Private copies go too: they were made from data that no longer exists.
  unmap_mapping_range(mapping, holebegin, 0, 1);
  truncate_inode_pages(mapping, newsize);
  // A fault may have mapped a page again meanwhile.
  unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *inode, loff_t newsize) {
  loff_t oldsize = inode->i_size;
  i_size_write(inode, newsize);
  if (newsize > oldsize)
    pagecache_isize_extended(inode, oldsize, newsize);
  truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(inode *inode, loff_t from, loff_t to) {
  unsigned bsize = 1u << inode->i_blkbits;
  WARN_ON(to > inode->i_size);
  if (from >= to || bsize == PAGE_SIZE)
    return;
  loff_t rounded_from = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
  if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
    return;
  pgoff_t index = static_cast<pgoff_t>(from >> PAGE_SHIFT);
  page *p = find_lock_page(inode->i_mapping, index);
  if (!p)
    return;
  // A writable mapping may have written past the old end: write-protect it
  // so the next write faults and the file system can allocate the block.
  if (page_mkclean(p))
    set_page_dirty(p);
  unlock_page(p);
  put_page(p);
}

void truncate_pagecache_range(inode *inode, loff_t lstart, loff_t lend) {
  address_space *mapping = inode->i_mapping;
  loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
  if (unmap_end > unmap_start)
    unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t start, pgoff_t end) {
  pgoff_t indices[PAGEVEC_SIZE];
  pagevec pvec;
  pgoff_t index = start;
  unsigned long count = 0;
  pagevec_init(&pvec, false);
  while (index <= end &&
         pagevec_lookup_entries(&pvec, mapping, index,
                                static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1), indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *p = pvec.pages[i];
      index = indices[i];
      if (index > end)
        break;
      if (radix_tree_exceptional_entry(p)) {
        if (!shmem_mapping(mapping))
          clear_shadow_entry(mapping, index, p);
        continue;
      }
      if (!trylock_page(p))
        continue;
      WARN_ON(p->index != index);
      int ret = invalidate_inode_page(p);
      unlock_page(p);
      // Still in use somewhere: at least it need not stay active.
      if (!ret)
        deactivate_file_page(p);
      count += static_cast<unsigned long>(ret);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    index++;
  }
  return count;
}

namespace {

// Removes a locked page whose mapping has been unmapped; 1, or 0 when it
// is busy (dirty, or private data that will not go).
int invalidate_complete_page2(address_space *mapping, page *p) {
  if (p->mapping != mapping)
    return 0;
  if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
    return 0;
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    irq_save_guard guard;
    if (PageDirty(p))
      return 0;
    BUG_ON(page_has_private(p));
    __delete_from_page_cache(p, nullptr);
  }
  if (freepage)
    freepage(p);
  put_page(p);
  return 1;
}

int do_launder_page(address_space *mapping, page *p) {
  if (!PageDirty(p))
    return 0;
  if (p->mapping != mapping || !mapping->a_ops->launder_page)
    return 0;
  return mapping->a_ops->launder_page(p);
}

}  // namespace

int invalidate_inode_pages2_range(address_space *mapping, pgoff_t start, pgoff_t end) {
  if (mapping_empty(mapping))
    return 0;
  pgoff_t indices[PAGEVEC_SIZE];
  pagevec pvec;
  pgoff_t index = start;
  int ret = 0;
  bool did_range_unmap = false;
  pagevec_init(&pvec, false);
  while (index <= end &&
         pagevec_lookup_entries(&pvec, mapping, index,
                                static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1), indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *p = pvec.pages[i];
      index = indices[i];
      if (index > end)
        break;
      if (radix_tree_exceptional_entry(p)) {
        if (!shmem_mapping(mapping))
          clear_shadow_entry(mapping, index, p);
        continue;
      }
      lock_page(p);
      WARN_ON(p->index != index);
      if (p->mapping != mapping) {
        unlock_page(p);
        continue;
      }
      wait_on_page_writeback(p);
      if (page_mapped(p)) {
        if (!did_range_unmap) {
          // The first mapped page: unmap everything left in one go.
          unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT,
                              static_cast<loff_t>(1 + end - index) << PAGE_SHIFT, 0);
          did_range_unmap = true;
        } else {
          unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT, PAGE_SIZE, 0);
        }
      }
      BUG_ON(page_mapped(p));
      int ret2 = do_launder_page(mapping, p);
      if (ret2 == 0) {
        if (!invalidate_complete_page2(mapping, p))
          ret2 = -EBUSY;
      }
      if (ret2 < 0)
        ret = ret2;
      unlock_page(p);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    index++;
  }
  return ret;
}

int invalidate_inode_pages2(address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0ul); }

}  // namespace zavik
