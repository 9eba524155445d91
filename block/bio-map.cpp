// Bios over caller buffers for pass-through requests: user pages pinned and
// mapped directly, or copied through pages of our own and back; kernel
// buffers likewise; and the re-dirtying of user pages after direct reads,
// whose completion may run in interrupt context.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/cacheflush.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "blk.h"

namespace zavik {

namespace {

// Bookkeeping of a copied user buffer, kept in bi_private until the copy is
// finished: the caller's iterator and a copy of its segments.
struct bio_map_data {
  int is_our_pages;  // the pages were allocated here
  iov_iter iter;
  iovec iov[];
};

// One allocation holds the record and the segments, so a single kfree releases both. Null means
// too many segments or no memory, and bio_copy_user_iov reports -ENOMEM for either.
bio_map_data *bio_alloc_map_data(const iov_iter *data, gfp_t gfp_mask) {
  if (data->nr_segs > UIO_MAXIOV)
    return nullptr;
  auto *bmd = static_cast<bio_map_data *>(
      kmalloc(sizeof(bio_map_data) + sizeof(iovec) * data->nr_segs, gfp_mask));
  if (!bmd)
    return nullptr;
  memcpy(bmd->iov, data->iov, sizeof(iovec) * data->nr_segs);
  bmd->iter = *data;
  // The struct copy above still points at the caller's segment array. Pointing it at our copy lets
  // bio_uncopy_user walk the segments after the caller's array is gone.
  bmd->iter.iov = bmd->iov;
  return bmd;
}

// Pages an iovec spans; -EINVAL when its end wraps below its start.
int iovec_pages(const iovec &v, unsigned long *nr) {
  const unsigned long uaddr = reinterpret_cast<unsigned long>(v.iov_base);
  // Rounding the end up and the start down counts partly covered pages: with 4 KiB pages, base
  // 0x1ff0 and length 0x20 give end 3 and start 1, so 2 pages. The result is added to *nr, so
  // callers zero it once and sum over their iovecs.
  const unsigned long end = (uaddr + v.iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  const unsigned long start = uaddr >> PAGE_SHIFT;
  if (end < start)
    return -EINVAL;
  *nr += end - start;
  return 0;
}

// Copies each segment of the bio from the iterator: 0, or -EFAULT on a
// short copy.
int bio_copy_from_iter(bio *b, iov_iter *iter) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    bio_vec *bv = &b->bi_io_vec[i];
    const size_t ret = copy_page_from_iter(bv->bv_page, bv->bv_offset, bv->bv_len, iter);
    // An exhausted iterator is the normal end, so it is tested before the short copy: the last
    // segment may be longer than what was left. After a fault, bytes remain in the iterator and
    // the next test returns -EFAULT.
    if (!iov_iter_count(iter))
      break;
    if (ret < bv->bv_len)
      return -EFAULT;
  }
  return 0;
}

// The same towards the iterator.
int bio_copy_to_iter(bio *b, iov_iter iter) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    bio_vec *bv = &b->bi_io_vec[i];
    const size_t ret = copy_page_to_iter(bv->bv_page, bv->bv_offset, bv->bv_len, &iter);
    if (!iov_iter_count(&iter))
      break;
    if (ret < bv->bv_len)
      return -EFAULT;
  }
  return 0;
}

// A general bio with a segment for every page the kernel range spans, or
// an error pointer.
bio *bio_for_kernel_range(const void *data, unsigned int len, gfp_t gfp_mask) {
  const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
  const unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  const unsigned long start = kaddr >> PAGE_SHIFT;
  if (end < start)
    return ERR_PTR<bio>(-EINVAL);
  bio *b = end - start <= UIO_MAXIOV ? bio_kmalloc(gfp_mask, static_cast<unsigned>(end - start)) : nullptr;
  return b ? b : ERR_PTR<bio>(-ENOMEM);
}

void bio_map_kern_endio(bio *b) { bio_put(b); }

// Completion of a copied kernel read: the data back into the caller's
// buffer in order, then the pages and the bio go.
void bio_copy_kern_endio_read(bio *b) {
  char *p = static_cast<char *>(b->bi_private);
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    const bio_vec &bv = b->bi_io_vec[i];
    memcpy(p, static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, bv.bv_len);
    p += bv.bv_len;
  }
  bio_free_pages(b);
  bio_put(b);
}

void bio_copy_kern_endio(bio *b) {
  bio_free_pages(b);
  bio_put(b);
}

// Bios whose pages still need dirtying, linked through bi_private; touched
// with interrupts masked only.
bio *bio_dirty_list;
void bio_dirty_fn(work_struct *);
work_struct bio_dirty_work = {.data = WORK_STRUCT_NO_POOL, .entry = LIST_HEAD_INIT(bio_dirty_work.entry), .func = bio_dirty_fn};

void bio_release_pages(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++)
    if (page *pg = b->bi_io_vec[i].bv_page)
      put_page(pg);
}

void bio_dirty_fn(work_struct *) {
  bio *next;
  {
    irq_save_guard guard;  // completions add from interrupt context
    // The whole list is detached in one step, so the slow part below runs with interrupts on and
    // may sleep on page locks.
    next = bio_dirty_list;
    bio_dirty_list = nullptr;
  }
  while (next) {
    bio *b = next;
    // The link sits in the bio itself, so it is read before bio_put can free it. Pages are dirtied
    // before their release, while the pins still hold them.
    next = static_cast<bio *>(b->bi_private);
    bio_set_pages_dirty(b);
    bio_release_pages(b);
    bio_put(b);
  }
}

}  // namespace

// Works in two passes: the first checks the iovecs and counts pages before anything is allocated
// or pinned, the second pins one iovec at a time and adds its pages to the bio. On success each
// segment owns one page pin, which bio_unmap_user releases.
bio *bio_map_user_iov(request_queue *q, const iov_iter *iter, gfp_t gfp_mask) {
  unsigned long nr_pages = 0;
  if (!iter_is_iovec(iter) || !iter->count)
    return ERR_PTR<bio>(-EINVAL);
  const unsigned int align = q ? queue_dma_alignment(q) : 511;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    if (iovec_pages(iter->iov[i], &nr_pages))
      return ERR_PTR<bio>(-EINVAL);
    // align is a mask of low address bits that must be clear: with 511, base 0x1200 passes and
    // 0x1210 is refused.
    if (reinterpret_cast<unsigned long>(iter->iov[i].iov_base) & align)
      return ERR_PTR<bio>(-EINVAL);
  }
  if (!nr_pages)
    return ERR_PTR<bio>(-EINVAL);

  bio *b = nr_pages <= UIO_MAXIOV ? bio_kmalloc(gfp_mask, static_cast<unsigned>(nr_pages)) : nullptr;
  if (!b)
    return ERR_PTR<bio>(-ENOMEM);
  auto **pages = static_cast<page **>(kcalloc(nr_pages, sizeof(page *), gfp_mask));
  if (!pages) {
    bio_put(b);
    return ERR_PTR<bio>(-ENOMEM);
  }
  const bool to_device = iov_iter_rw(iter) == WRITE;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    const unsigned long uaddr = reinterpret_cast<unsigned long>(iter->iov[i].iov_base);
    unsigned long len = iter->iov[i].iov_len;
    const unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const int local_nr = static_cast<int>(end - (uaddr >> PAGE_SHIFT));
    const int got = get_user_pages_fast(uaddr, local_nr, !to_device, pages);
    if (got < local_nr) {
      // The array holds only this iovec's pins; those of earlier iovecs are already in the bio,
      // and bio_release_pages drops them. A negative got skips this loop.
      for (int j = 0; j < got; j++)
        put_page(pages[j]);
      bio_release_pages(b);
      kfree(pages);
      bio_put(b);
      return ERR_PTR<bio>(-EFAULT);
    }
    unsigned offset = static_cast<unsigned>(uaddr & ~PAGE_MASK);
    int j = 0;
    for (; j < local_nr && len; j++) {
      // Only the first page of an iovec starts at an offset: with 4 KiB pages, base 0x1e00 and
      // length 0x400 give 0x200 bytes at 0xe00, then 0x200 bytes at 0.
      const unsigned bytes = static_cast<unsigned>(min<unsigned long>(PAGE_SIZE - offset, len));
      const unsigned short prev_vcnt = b->bi_vcnt;
      if (bio_add_pc_page(q, b, pages[j], bytes, offset) < static_cast<int>(bytes))
        break;
      // A page merged into the previous segment holds one pin too many.
      if (b->bi_vcnt == prev_vcnt)
        put_page(pages[j]);
      len -= bytes;
      offset = 0;
    }
    // Pins not handed to the bio end here: after a refused add, or for an empty iovec whose base
    // is not page aligned, which still counts as one page.
    for (; j < local_nr; j++)
      put_page(pages[j]);
  }
  kfree(pages);
  bio_set_flag(b, BIO_USER_MAPPED);
  // The extra reference keeps the bio past its own completion until
  // bio_unmap_user.
  bio_get(b);
  return b;
}

void bio_unmap_user(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *pg = b->bi_io_vec[i].bv_page;
    // After a read the device has changed the pages, so they are marked dirty before the pin goes.
    // That takes the page lock and may sleep, so this must run in process context.
    if (bio_data_dir(b) == READ)
      (void)set_page_dirty_lock(pg);
    put_page(pg);
  }
  // One put drops the reference bio_get took in bio_map_user_iov, the other the one bio_init set
  // up.
  bio_put(b);
  bio_put(b);
}

// Builds a bio over intermediate pages, allocated here or supplied through map_data, and fills
// them at once when data flows to the device. bio_uncopy_user is the other half: it copies read
// data back and frees the record left in bi_private.
bio *bio_copy_user_iov(request_queue *q, const rq_map_data *map_data, const iov_iter *iter, gfp_t gfp_mask) {
  unsigned long nr_pages = 0;
  if (!iter_is_iovec(iter))
    return ERR_PTR<bio>(-EINVAL);
  for (unsigned long i = 0; i < iter->nr_segs; i++)
    if (iovec_pages(iter->iov[i], &nr_pages))
      return ERR_PTR<bio>(-EINVAL);
  if (map_data && (map_data->offset & ~PAGE_MASK))
    nr_pages++;

  bio_map_data *bmd = bio_alloc_map_data(iter, gfp_mask);
  if (!bmd)
    return ERR_PTR<bio>(-ENOMEM);
  // Without caller pages every page comes from here and is freed here.
  bmd->is_our_pages = map_data ? 0 : 1;

  int ret = -ENOMEM;
  bio *b = nr_pages <= UIO_MAXIOV ? bio_kmalloc(gfp_mask, static_cast<unsigned>(nr_pages)) : nullptr;
  if (!b)
    goto out_bmd;

  {
    unsigned int len = static_cast<unsigned>(iter->count);
    unsigned int offset = map_data ? (map_data->offset & ~PAGE_MASK) : 0;
    unsigned long i = map_data ? map_data->offset / PAGE_SIZE : 0;
    ret = 0;
    while (len) {
      const unsigned int bytes = min(static_cast<unsigned>(PAGE_SIZE) - offset, len);
      page *pg;
      if (map_data) {
        const unsigned long per = 1ul << map_data->page_order;
        if (i == static_cast<unsigned long>(map_data->nr_entries) * per) {
          ret = -ENOMEM;
          break;
        }
        // i counts single pages across the caller's blocks of 2^page_order pages: with order 2 and
        // 4 KiB pages, an offset of 20480 gives i = 5, which is page 1 of pages[1].
        pg = map_data->pages[i / per] + (i % per);
        i++;
      } else {
        pg = alloc_page(q->bounce_gfp | gfp_mask);
        if (!pg) {
          ret = -ENOMEM;
          break;
        }
      }
      if (bio_add_pc_page(q, b, pg, bytes, offset) < static_cast<int>(bytes)) {
        if (!map_data)
          __free_page(pg);
        break;
      }
      len -= bytes;
      offset = 0;
    }
    if (ret)
      goto cleanup;

    const bool to_device = iov_iter_rw(iter) == WRITE;
    if ((!map_data || !map_data->null_mapped) && to_device) {
      iov_iter copy = *iter;
      ret = bio_copy_from_iter(b, &copy);
      if (ret)
        goto cleanup;
    } else if (map_data && map_data->from_user) {
      iov_iter copy = *iter;
      ret = bio_copy_from_iter(b, &copy);
      if (ret)
        goto cleanup;
    }
  }
  b->bi_private = bmd;
  return b;

cleanup:
  if (!map_data)
    bio_free_pages(b);
  bio_put(b);
out_bmd:
  kfree(bmd);
  return ERR_PTR<bio>(ret);
}

int bio_uncopy_user(bio *b) {
  auto *bmd = static_cast<bio_map_data *>(b->bi_private);
  int ret = 0;
  if (!bio_flagged(b, BIO_NULL_MAPPED)) {
    // A kernel thread has no user memory to copy back into.
    if (!current->mm)
      ret = -EINTR;
    else if (bio_data_dir(b) == READ)
      ret = bio_copy_to_iter(b, bmd->iter);
    // Runs even after -EINTR or a failed copy, so pages allocated by bio_copy_user_iov are freed
    // whatever ret says.
    if (bmd->is_our_pages)
      bio_free_pages(b);
  }
  kfree(bmd);
  bio_put(b);
  return ret;
}

bio *bio_map_kern(request_queue *q, void *data, unsigned int len, gfp_t gfp_mask) {
  bio *b = bio_for_kernel_range(data, len, gfp_mask);
  if (IS_ERR(b))
    return b;
  const unsigned long kaddr = reinterpret_cast<unsigned long>(data);
  unsigned int offset = static_cast<unsigned>(kaddr & ~PAGE_MASK);
  char *p = static_cast<char *>(data);
  while (len) {
    const unsigned int bytes = min(static_cast<unsigned>(PAGE_SIZE) - offset, len);
    // virt_to_page works only for memory in the linear kernel mapping, so data must not come from
    // vmalloc. No copy is made, so the buffer must stay until the bio completes.
    if (bio_add_pc_page(q, b, virt_to_page(p), bytes, offset) < static_cast<int>(bytes)) {
      bio_put(b);
      return ERR_PTR<bio>(-EINVAL);
    }
    p += bytes;
    len -= bytes;
    offset = 0;
  }
  b->bi_end_io = bio_map_kern_endio;
  return b;
}

bio *bio_copy_kern(request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading) {
  bio *b = bio_for_kernel_range(data, len, gfp_mask);
  if (IS_ERR(b))
    return b;
  char *p = static_cast<char *>(data);
  while (len) {
    const unsigned int bytes = min(static_cast<unsigned>(PAGE_SIZE), len);
    page *pg = alloc_page(q->bounce_gfp | gfp_mask);
    if (!pg) {
      bio_free_pages(b);
      bio_put(b);
      return ERR_PTR<bio>(-ENOMEM);
    }
    if (!reading)
      memcpy(page_address(pg), p, bytes);
    if (bio_add_pc_page(q, b, pg, bytes, 0) < static_cast<int>(bytes)) {
      __free_page(pg);
      break;
    }
    len -= bytes;
    p += bytes;
  }
  if (reading) {
    b->bi_end_io = bio_copy_kern_endio_read;
    b->bi_private = data;
  } else {
    b->bi_end_io = bio_copy_kern_endio;
  }
  return b;
}

// bi_vcnt must already say how many pages are wanted. On -ENOMEM the pages obtained so far have
// been freed, so bio_free_pages must not follow.
int bio_alloc_pages(bio *b, gfp_t gfp_mask) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    b->bi_io_vec[i].bv_page = alloc_page(gfp_mask);
    if (!b->bi_io_vec[i].bv_page) {
      while (i--)
        __free_page(b->bi_io_vec[i].bv_page);
      return -ENOMEM;
    }
  }
  return 0;
}

void bio_free_pages(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++)
    __free_page(b->bi_io_vec[i].bv_page);
}

void bio_copy_data(bio *dst, bio *src) {
  // Copies of the iterators are advanced, so neither bio moves. Each round copies the smaller of
  // the two current pieces: a 4096-byte source piece against 1024-byte destination pieces takes
  // four rounds. The copy ends when either chain runs out.
  bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;
  for (;;) {
    if (!src_iter.bi_size) {
      src = src->bi_next;
      if (!src)
        break;
      src_iter = src->bi_iter;
    }
    if (!dst_iter.bi_size) {
      dst = dst->bi_next;
      if (!dst)
        break;
      dst_iter = dst->bi_iter;
    }
    const bio_vec src_bv = bio_iter_iovec(src, src_iter);
    const bio_vec dst_bv = bio_iter_iovec(dst, dst_iter);
    const unsigned bytes = min(src_bv.bv_len, dst_bv.bv_len);
    if (bio_has_data(src) && bio_has_data(dst)) {
      char *s = static_cast<char *>(kmap_atomic(src_bv.bv_page));
      char *d = static_cast<char *>(kmap_atomic(dst_bv.bv_page));
      memcpy(d + dst_bv.bv_offset, s + src_bv.bv_offset, bytes);
      kunmap_atomic(d);
      kunmap_atomic(s);
    }
    bio_advance_iter(src, &src_iter, bytes);
    bio_advance_iter(dst, &dst_iter, bytes);
  }
}

void bio_set_pages_dirty(bio *b) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *pg = b->bi_io_vec[i].bv_page;
    if (pg && !PageCompound(pg))
      (void)set_page_dirty_lock(pg);
  }
}

// Takes over the page pins and the bio reference. Pages that are already dirty, and compound
// pages, are released at once; only a bio with clean pages left goes to the work item.
void bio_check_pages_dirty(bio *b) {
  int nr_clean = 0;
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *pg = b->bi_io_vec[i].bv_page;
    if (!pg)
      continue;
    if (PageDirty(pg) || PageCompound(pg)) {
      put_page(pg);
      // Marks the page as released, so that bio_dirty_fn does not drop its pin a second time.
      b->bi_io_vec[i].bv_page = nullptr;
    } else {
      nr_clean++;
    }
  }
  if (!nr_clean) {
    bio_put(b);
    return;
  }
  // Dirtying takes the page lock, which may sleep: the work item does it.
  {
    irq_save_guard guard;
    b->bi_private = bio_dirty_list;
    bio_dirty_list = b;
  }
  // The bio is on the list first, so a work run that is already pending picks it up too.
  schedule_work(&bio_dirty_work);
}

}  // namespace zavik
