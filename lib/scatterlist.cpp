// Scatter lists: walking, table allocation, the page and mapping iterators,
// and the copy helpers built on them.
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/kernel.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// A full chunk is one page of entries (two on a host with wider entries).
constexpr unsigned int SG_CHUNK_ORDER = sizeof(scatterlist) * SG_MAX_SINGLE_ALLOC <= PAGE_SIZE ? 0 : 1;
#if defined(ZAVIK_TARGET)
static_assert(SG_CHUNK_ORDER == 0);
#endif

void sg_kfree(scatterlist *sg, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC)
    free_pages(reinterpret_cast<unsigned long>(sg), SG_CHUNK_ORDER);
  else
    kfree(sg);
}

// Pages the entry's data touches, its offset included.
unsigned int sg_page_count(const scatterlist *sg) {
  return static_cast<unsigned int>((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Moves to the next piece when the current page is used up. On the first
// page of an entry the piece starts at the entry's offset, whose whole pages
// move the page offset on.
bool sg_miter_get_next_page(sg_mapping_iter *miter) {
  if (miter->__remaining)
    return true;
  if (!__sg_page_iter_next(&miter->piter))
    return false;
  const scatterlist *sg = miter->piter.sg;
  unsigned int start = miter->piter.sg_pgoffset ? 0 : sg->offset;
  miter->piter.sg_pgoffset += start >> PAGE_SHIFT;
  start &= PAGE_SIZE - 1;
  miter->__offset = start;
  unsigned long left = sg->offset + sg->length - (static_cast<unsigned long>(miter->piter.sg_pgoffset) << PAGE_SHIFT) - start;
  miter->__remaining = static_cast<unsigned int>(min(left, PAGE_SIZE - start));
  return true;
}

}  // namespace

scatterlist *sg_next(scatterlist *sg) {
  if (sg_is_last(sg))
    return nullptr;
  sg++;
  if (unlikely(sg_is_chain(sg)))
    sg = sg_chain_ptr(sg);
  return sg;
}

int sg_nents(scatterlist *sg) {
  int nents = 0;
  for (; sg; sg = sg_next(sg))
    nents++;
  return nents;
}

int sg_nents_for_len(scatterlist *sg, u64 len) {
  if (!len)
    return 0;
  int nents = 0;
  u64 total = 0;
  for (; sg; sg = sg_next(sg)) {
    nents++;
    total += sg->length;
    if (total >= len)
      return nents;
  }
  return -EINVAL;
}

scatterlist *sg_last(scatterlist *sgl, unsigned int nents) {
  scatterlist *sg, *ret = nullptr;
  unsigned int i;
  for_each_sg(sgl, sg, nents, i)
    ret = sg;
  return ret;
}

void sg_init_table(scatterlist *sgl, unsigned int nents) {
  memset(sgl, 0, sizeof(*sgl) * nents);
  sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_buf(sg, buf, buflen);
}

scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask) {
  if (nents == SG_MAX_SINGLE_ALLOC)
    return reinterpret_cast<scatterlist *>(__get_free_pages(gfp_mask, SG_CHUNK_ORDER));
  return static_cast<scatterlist *>(kmalloc(nents * sizeof(scatterlist), gfp_mask));
}

void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn free_fn) {
  if (unlikely(!table->sgl))
    return;
  scatterlist *sgl = table->sgl;
  while (table->orig_nents) {
    unsigned int alloc_size = table->orig_nents;
    unsigned int sg_size;
    scatterlist *next;
    // A chunk that is not the last ends in a link to the next one.
    if (alloc_size > max_ents) {
      next = sg_chain_ptr(&sgl[max_ents - 1]);
      alloc_size = max_ents;
      sg_size = alloc_size - 1;
    } else {
      sg_size = alloc_size;
      next = nullptr;
    }
    table->orig_nents -= sg_size;
    if (skip_first_chunk)
      skip_first_chunk = false;
    else
      free_fn(sgl, alloc_size);
    sgl = next;
  }
  table->sgl = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree); }

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     gfp_t gfp_mask, sg_alloc_fn alloc_fn) {
  memset(table, 0, sizeof(*table));
  if (nents == 0)
    return -EINVAL;
  // This system builds no chained tables.
  if (WARN_ON_ONCE(nents > max_ents))
    return -EINVAL;

  scatterlist *sg = first_chunk ? first_chunk : alloc_fn(nents, gfp_mask);
  if (unlikely(!sg))
    return -ENOMEM;
  sg_init_table(sg, nents);
  table->sgl = sg;
  table->nents = table->orig_nents = nents;
  return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask) {
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp_mask, sg_kmalloc);
  if (unlikely(ret))
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
  return ret;
}

int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask) {
  if (!n_pages)
    return -EINVAL;

  unsigned int chunks = 1;
  for (unsigned int i = 1; i < n_pages; i++)
    if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
      chunks++;

  int ret = sg_alloc_table(sgt, chunks, gfp_mask);
  if (unlikely(ret))
    return ret;

  unsigned int cur_page = 0;
  scatterlist *s;
  unsigned int i;
  for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
    unsigned int j = cur_page + 1;
    while (j < n_pages && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1)
      j++;
    unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
    sg_set_page(s, pages[cur_page], static_cast<unsigned int>(min(size, chunk_size)), offset);
    size = size > chunk_size ? size - chunk_size : 0;
    offset = 0;  // only the first run starts inside its page
    cur_page = j;
  }
  return 0;
}

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset) {
  piter->__pg_advance = 0;
  piter->__nents = nents;
  piter->sg = sglist;
  piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter *piter) {
  if (!piter->__nents || !piter->sg)
    return false;
  piter->sg_pgoffset += piter->__pg_advance;
  piter->__pg_advance = 1;
  while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
    piter->sg_pgoffset -= sg_page_count(piter->sg);
    piter->sg = sg_next(piter->sg);
    if (!--piter->__nents || !piter->sg)
      return false;
  }
  return true;
}

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags) {
  memset(miter, 0, sizeof(*miter));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
  miter->__flags = flags;
}

bool sg_miter_skip(sg_mapping_iter *miter, size_t offset) {
  sg_miter_stop(miter);
  while (offset) {
    if (!sg_miter_get_next_page(miter))
      return false;
    unsigned int consumed = static_cast<unsigned int>(min<size_t>(offset, miter->__remaining));
    miter->__offset += consumed;
    miter->__remaining -= consumed;
    offset -= consumed;
  }
  return true;
}

bool sg_miter_next(sg_mapping_iter *miter) {
  sg_miter_stop(miter);
  if (!sg_miter_get_next_page(miter))
    return false;
  miter->page = sg_page_iter_page(&miter->piter);
  miter->consumed = miter->length = miter->__remaining;
  void *base = (miter->__flags & SG_MITER_ATOMIC) ? kmap_atomic(miter->page) : kmap(miter->page);
  miter->addr = static_cast<char *>(base) + miter->__offset;
  return true;
}

void sg_miter_stop(sg_mapping_iter *miter) {
  // A user claiming more than the piece would move the position past it.
  if (WARN_ON(miter->consumed > miter->length))
    miter->consumed = miter->length;
  if (!miter->addr)
    return;
  miter->__offset += static_cast<unsigned int>(miter->consumed);
  miter->__remaining -= static_cast<unsigned int>(miter->consumed);
  // Slab pages are never mapped to user space, so they cannot alias.
  if ((miter->__flags & SG_MITER_TO_SG) && !PageSlab(miter->page))
    flush_dcache_page(miter->page);
  if (miter->__flags & SG_MITER_ATOMIC)
    kunmap_atomic(miter->addr);
  else
    kunmap(miter->page);
  miter->page = nullptr;
  miter->addr = nullptr;
  miter->length = 0;
  miter->consumed = 0;
}

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
                      bool to_buffer) {
  sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
  if (!sg_miter_skip(&miter, skip))
    return 0;

  size_t offset = 0;
  while (offset < buflen && sg_miter_next(&miter)) {
    size_t len = min(miter.length, buflen - offset);
    if (to_buffer)
      memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
    else
      memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
    offset += len;
  }
  sg_miter_stop(&miter);
  return offset;
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, size_t skip) {
  return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip) {
  return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, size_t skip) {
  sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
  if (!sg_miter_skip(&miter, skip))
    return 0;

  size_t offset = 0;
  while (offset < buflen && sg_miter_next(&miter)) {
    size_t len = min(miter.length, buflen - offset);
    memset(miter.addr, 0, len);
    offset += len;
  }
  sg_miter_stop(&miter);
  return offset;
}

}  // namespace zavik
