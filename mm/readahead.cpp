// Readahead: reading file pages before they are asked for. Each open file
// has a window; a cache miss starts one (synchronous readahead), and the one
// marked page of a window starts the next (asynchronous readahead) while the
// reader still consumes the current one. Sequential, interleaved and random
// readers are told apart from the window and from what the cache holds.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/swap.h>

namespace zavik {

void file_ra_state_init(file_ra_state *ra, address_space *mapping) {
  ra->ra_pages = static_cast<unsigned>(mapping_bdi(mapping)->ra_pages);
  ra->prev_pos = -1;
}

namespace {

// Drops a page that could not be inserted, letting its owner release
// private data first.
void read_cache_pages_invalidate_page(address_space *mapping, page *p) {
  if (page_has_private(p)) {
    if (!trylock_page(p))
      BUG();
    p->mapping = mapping;
    do_invalidatepage(p, 0, PAGE_SIZE);
    p->mapping = nullptr;
    unlock_page(p);
  }
  put_page(p);
}

void read_cache_pages_invalidate_pages(address_space *mapping, list_head *pages) {
  while (!list_empty(pages)) {
    page *victim = list_entry(pages->prev, page, lru);
    list_del(&victim->lru);
    read_cache_pages_invalidate_page(mapping, victim);
  }
}

gfp_t readahead_gfp_mask(address_space *mapping) {
  return mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;
}

int read_pages(address_space *mapping, file *filp, list_head *pages, unsigned nr_pages, gfp_t gfp) {
  // The batch's bios collect on one plug and reach their queues together.
  blk_plug plug;
  blk_start_plug(&plug);
  int ret = 0;
  if (mapping->a_ops->readpages) {
    ret = mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
    // Whatever the file system did not take is dropped here.
    put_pages_list(pages);
    blk_finish_plug(&plug);
    return ret;
  }
  // The list was built by adding at the head, so its tail is the lowest index.
  for (unsigned i = 0; i < nr_pages; i++) {
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    if (!add_to_page_cache_lru(p, mapping, p->index, gfp))
      mapping->a_ops->readpage(filp, p);
    put_page(p);
  }
  blk_finish_plug(&plug);
  return ret;
}

}  // namespace

int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *), void *data) {
  while (!list_empty(pages)) {
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    if (add_to_page_cache_lru(p, mapping, p->index, readahead_gfp_mask(mapping))) {
      read_cache_pages_invalidate_page(mapping, p);
      continue;
    }
    put_page(p);
    int ret = filler(data, p);
    if (unlikely(ret)) {
      read_cache_pages_invalidate_pages(mapping, pages);
      return ret;
    }
  }
  return 0;
}

unsigned long __do_page_cache_readahead(address_space *mapping, file *filp, pgoff_t offset,
                                        unsigned long nr_to_read, unsigned long lookahead_size) {
  inode *inode = mapping->host;
  LIST_HEAD(page_pool);
  unsigned long nr_pages = 0;
  loff_t isize = i_size_read(inode);
  gfp_t gfp = readahead_gfp_mask(mapping);
  if (isize == 0)
    return 0;
  pgoff_t end_index = static_cast<pgoff_t>((isize - 1) >> PAGE_SHIFT);
  for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
    pgoff_t page_offset = offset + page_idx;
    if (page_offset > end_index)
      break;
    // A shadow entry counts as a hole: the page is gone.
    void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(page_offset));
    if (entry && !radix_tree_exceptional_entry(entry))
      continue;
    page *p = alloc_page(gfp);
    if (!p)
      break;
    p->index = page_offset;
    list_add(&p->lru, &page_pool);
    if (page_idx == nr_to_read - lookahead_size)
      SetPageReadahead(p);
    nr_pages++;
  }
  if (nr_pages)
    read_pages(mapping, filp, &page_pool, static_cast<unsigned>(nr_pages), gfp);
  BUG_ON(!list_empty(&page_pool));
  return nr_pages;
}

int force_page_cache_readahead(address_space *mapping, file *filp, pgoff_t offset, unsigned long nr_to_read) {
  if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
    return -EINVAL;
  backing_dev_info *bdi = mapping_bdi(mapping);
  unsigned long max_pages = max(bdi->io_pages, static_cast<unsigned long>(filp->f_ra.ra_pages));
  nr_to_read = min(nr_to_read, max_pages);
  while (nr_to_read) {
    constexpr unsigned long chunk = (2ul << 20) / PAGE_SIZE;
    unsigned long this_chunk = min(nr_to_read, chunk);
    __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
    offset += this_chunk;
    nr_to_read -= this_chunk;
  }
  return 0;
}

long sys_readahead(int fd, loff_t offset, size_t count) {
  fd_ref f(fdget(static_cast<unsigned int>(fd)));
  if (!f)
    return -EBADF;
  long ret = -EBADF;
  if (f->f_mode & FMODE_READ) {
    address_space *mapping = f->f_mapping;
    ret = -EINVAL;
    if (mapping && mapping->a_ops) {
      pgoff_t start = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
      pgoff_t end = static_cast<pgoff_t>((offset + static_cast<loff_t>(count) - 1) >> PAGE_SHIFT);
      unsigned long nr = count ? end - start + 1 : 0;
      ret = force_page_cache_readahead(mapping, f.get(), start, nr);
    }
  }
  return ret;
}

unsigned long get_init_ra_size(unsigned long size, unsigned long max) {
  unsigned long newsize = 1;
  while (newsize < size)
    newsize <<= 1;
  if (newsize <= max / 32)
    newsize = newsize * 4;
  else if (newsize <= max / 4)
    newsize = newsize * 2;
  else
    newsize = max;
  return newsize;
}

unsigned long get_next_ra_size(unsigned long cur, unsigned long max) {
  unsigned long newsize;
  if (cur < max / 16)
    newsize = 4 * cur;
  else
    newsize = 2 * cur;
  return min(newsize, max);
}

namespace {

// The pages cached just before offset, counting at most max.
pgoff_t count_history_pages(address_space *mapping, pgoff_t offset, unsigned long max) {
  pgoff_t head = page_cache_prev_hole(mapping, offset - 1, max);
  return offset - 1 - head;
}

// A random-looking read with enough cached history before it is the
// continuation of a stream whose state was lost (by another reader).
int try_context_readahead(address_space *mapping, file_ra_state *ra, pgoff_t offset, unsigned long req_size,
                          unsigned long max) {
  pgoff_t size = count_history_pages(mapping, offset, max);
  if (size <= req_size)
    return 0;
  // The stream began at the start of the file: it is worth more.
  if (size >= offset)
    size *= 2;
  ra->start = static_cast<unsigned>(offset);
  ra->size = static_cast<unsigned>(min(size + req_size, max));
  ra->async_size = 1;
  return 1;
}

unsigned long ra_submit(file_ra_state *ra, address_space *mapping, file *filp) {
  return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

unsigned long ondemand_readahead(address_space *mapping, file_ra_state *ra, file *filp, bool hit_readahead_marker,
                                 pgoff_t offset, unsigned long req_size) {
  backing_dev_info *bdi = mapping_bdi(mapping);
  unsigned long max_pages = ra->ra_pages;
  pgoff_t prev_offset;
  // A large request on a device that takes large I/O may read more at once.
  if (req_size > max_pages && bdi->io_pages > max_pages)
    max_pages = min(req_size, bdi->io_pages);

  if (!offset)
    goto initial_readahead;
  // The marker, or just past the window: the stream goes on.
  if (offset == static_cast<pgoff_t>(ra->start) + ra->size - ra->async_size ||
      offset == static_cast<pgoff_t>(ra->start) + ra->size) {
    ra->start += ra->size;
    ra->size = static_cast<unsigned>(get_next_ra_size(ra->size, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }
  // A marker without matching state: interleaved readers share the file.
  // Continue the stream after what is already cached.
  if (hit_readahead_marker) {
    pgoff_t start = page_cache_next_hole(mapping, offset + 1, max_pages);
    if (!start || start - offset > max_pages)
      return 0;
    ra->start = static_cast<unsigned>(start);
    ra->size = static_cast<unsigned>(start - offset);
    ra->size += static_cast<unsigned>(req_size);
    ra->size = static_cast<unsigned>(get_next_ra_size(ra->size, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }
  if (req_size > max_pages)
    goto initial_readahead;
  // A miss that continues the previous read.
  prev_offset = static_cast<pgoff_t>(static_cast<u64>(ra->prev_pos) >> PAGE_SHIFT);
  if (offset - prev_offset <= 1ul)
    goto initial_readahead;
  if (try_context_readahead(mapping, ra, offset, req_size, max_pages))
    goto readit;
  // A random read: exactly what was asked, the window left as it is.
  return __do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
  ra->start = static_cast<unsigned>(offset);
  ra->size = static_cast<unsigned>(get_init_ra_size(req_size, max_pages));
  ra->async_size = ra->size > req_size ? ra->size - static_cast<unsigned>(req_size) : ra->size;

readit:
  // The marker would fall on the reader's own first page: read the next
  // window now, so that the next read triggers the one after.
  if (offset == ra->start && ra->size == ra->async_size) {
    unsigned long add_pages = get_next_ra_size(ra->size, max_pages);
    if (ra->size + add_pages <= max_pages) {
      ra->async_size = static_cast<unsigned>(add_pages);
      ra->size += static_cast<unsigned>(add_pages);
    } else {
      ra->size = static_cast<unsigned>(max_pages);
      ra->async_size = static_cast<unsigned>(max_pages >> 1);
    }
  }
  return ra_submit(ra, mapping, filp);
}

}  // namespace

void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, pgoff_t offset,
                               unsigned long req_size) {
  if (!ra->ra_pages)
    return;
  if (filp && (filp->f_mode & FMODE_RANDOM)) {
    (void)force_page_cache_readahead(mapping, filp, offset, req_size);
    return;
  }
  ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *p, pgoff_t offset,
                                unsigned long req_size) {
  if (!ra->ra_pages)
    return;
  // Under writeback the bit is reclaim's mark, not the readahead marker.
  if (PageWriteback(p))
    return;
  ClearPageReadahead(p);
  if (bdi_read_congested(mapping_bdi(mapping)))
    return;
  ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

}  // namespace zavik
