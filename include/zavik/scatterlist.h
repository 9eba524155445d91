// Scatter/gather lists: a buffer made of pieces of physical pages, for DMA
// and piecewise copies. An entry names a page, an offset (which may exceed a
// page: the data runs on into the following pages) and a length. Bit 0 of
// page_link marks a chain link to another entry array, bit 1 the last entry.
//
// Tables hold at most SG_MAX_SINGLE_ALLOC entries in one array and are never
// chained here, but the walkers follow chain links.
#pragma once

#include <zavik/bug.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/types.h>

namespace zavik {

struct scatterlist {
  unsigned long page_link;
  unsigned int offset;
  unsigned int length;
  dma_addr_t dma_address;
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(scatterlist) == 16);
#endif

inline constexpr unsigned long SG_CHAIN = 0x01;
inline constexpr unsigned long SG_END = 0x02;
inline constexpr unsigned long SG_PAGE_LINK_MASK = SG_CHAIN | SG_END;

// Entries in one table: one page of them.
inline constexpr unsigned int SG_MAX_SINGLE_ALLOC = 256;

inline bool sg_is_chain(const scatterlist *sg) { return sg->page_link & SG_CHAIN; }
inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & SG_END; }
inline scatterlist *sg_chain_ptr(const scatterlist *sg) {
  return reinterpret_cast<scatterlist *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}
inline page *sg_page(const scatterlist *sg) { return reinterpret_cast<page *>(sg->page_link & ~SG_PAGE_LINK_MASK); }

// Sets the entry's page, keeping its end mark. The descriptor's address
// must leave the two mark bits free.
inline void sg_assign_page(scatterlist *sg, page *p) {
  unsigned long link = reinterpret_cast<unsigned long>(p);
  BUG_ON(link & SG_PAGE_LINK_MASK);
  sg->page_link = (sg->page_link & SG_END) | link;
}

inline void sg_set_page(scatterlist *sg, page *p, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, p);
  sg->offset = offset;
  sg->length = len;
}

// An entry for a directly mapped kernel buffer.
inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen) {
  sg_set_page(sg, virt_to_page(buf), buflen, static_cast<unsigned int>(offset_in_page(buf)));
}

inline void sg_mark_end(scatterlist *sg) {
  sg->page_link |= SG_END;
  sg->page_link &= ~SG_CHAIN;
}
inline void sg_unmark_end(scatterlist *sg) { sg->page_link &= ~SG_END; }

// Turns the last entry of prv into a link to sgl.
inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl) {
  prv[prv_nents - 1].offset = 0;
  prv[prv_nents - 1].length = 0;
  prv[prv_nents - 1].page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

inline void *sg_virt(const scatterlist *sg) { return static_cast<char *>(page_address(sg_page(sg))) + sg->offset; }
inline phys_addr_t sg_phys(const scatterlist *sg) {
  return static_cast<phys_addr_t>((page_to_pfn(sg_page(sg)) << PAGE_SHIFT) + sg->offset);
}

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->length)

// The following entry (following a chain link), or NULL after the last.
scatterlist *sg_next(scatterlist *sg);
// Entries up to and including the last; 0 for NULL.
int sg_nents(scatterlist *sg);
// Entries whose lengths first add up to len (0 for len 0); -EINVAL when
// the list ends before.
int sg_nents_for_len(scatterlist *sg, u64 len);
// The nents-th entry counted from sgl.
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);
// Zeroes nents entries and marks the last one as the end.
void sg_init_table(scatterlist *sgl, unsigned int nents);
// A one-entry list for a directly mapped kernel buffer.
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);

#define for_each_sg(sglist, sg, nr, __i) \
  for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = ::zavik::sg_next(sg))

struct sg_table {
  scatterlist *sgl;         // the entries
  unsigned int nents;       // entries in use after DMA mapping
  unsigned int orig_nents;  // entries allocated
};

using sg_alloc_fn = scatterlist *(*)(unsigned int nents, gfp_t gfp_mask);
using sg_free_fn = void (*)(scatterlist *sgl, unsigned int nents);

// Fills table with nents entries (at most max_ents: more warn once and give
// -EINVAL, as does 0), from first_chunk when given, else from alloc
// (-ENOMEM when it fails).
[[nodiscard]] int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
                                   scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn alloc_fn);
// A table of nents entries; nothing is left allocated on failure.
[[nodiscard]] int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask);
// A table with one entry per run of physically consecutive pages covering
// size bytes from offset in the first page.
[[nodiscard]] int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages,
                                            unsigned int offset, unsigned long size, gfp_t gfp_mask);
void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn free_fn);
void sg_free_table(sg_table *table);

// The chunk allocator: a whole page for SG_MAX_SINGLE_ALLOC entries, else kmalloc.
scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask);

// ---- Page iterator ----------------------------------------------------------

struct sg_page_iter {
  scatterlist *sg;           // the current entry
  unsigned int sg_pgoffset;  // page of the entry, in pages
  unsigned int __nents;      // entries left
  int __pg_advance;          // 0 before the first step, then 1
};

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset);
// Moves to the next page of the list; false when it is used up.
bool __sg_page_iter_next(sg_page_iter *piter);

inline page *sg_page_iter_page(const sg_page_iter *piter) { return sg_page(piter->sg) + piter->sg_pgoffset; }

// ---- Mapping iterator -------------------------------------------------------

// Map with page faults disabled (no sleeping until the piece is released).
inline constexpr unsigned int SG_MITER_ATOMIC = 1u << 0;
// The user writes into the list: the data cache is flushed on release.
inline constexpr unsigned int SG_MITER_TO_SG = 1u << 1;
// The user reads from the list.
inline constexpr unsigned int SG_MITER_FROM_SG = 1u << 2;

struct sg_mapping_iter {
  // The current piece: what the user works on.
  struct page *page;
  void *addr;       // its kernel address
  size_t length;    // its bytes
  size_t consumed;  // bytes the user took (the iterator sets it to length)
  sg_page_iter piter;
  unsigned int __offset;     // offset of the next piece within its page
  unsigned int __remaining;  // bytes left in the current page
  unsigned int __flags;
};

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags);
// Releases the previous piece and maps the next; false at the end.
bool sg_miter_next(sg_mapping_iter *miter);
// Releases the current piece and moves offset bytes on; false when the list
// ends first.
bool sg_miter_skip(sg_mapping_iter *miter, size_t offset);
// Releases the current piece, advancing by what was consumed.
void sg_miter_stop(sg_mapping_iter *miter);

// ---- Copies -----------------------------------------------------------------

// After skip bytes of the list, copies min(rest of the list, buflen) bytes
// between the list and buf (into buf when to_buffer); returns the bytes
// copied (0 when skip runs past the list). Usable in interrupt context.
size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip);
// Zeroes buflen bytes of the list after skip bytes; returns the bytes zeroed.
size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, size_t skip);

}  // namespace zavik
