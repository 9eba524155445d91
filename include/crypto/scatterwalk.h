// A cursor over a scatter list that moves page by page and copies between
// the list and a flat buffer. All memory is directly mapped, so mapping a
// page is taking its kernel address.
#pragma once

#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>

namespace zavik {

struct scatter_walk {
  scatterlist *sg;
  unsigned int offset;  // from the start of the entry's first page
};

// Copy directions.
inline constexpr int SCATTERWALK_FROM_SG = 0;
inline constexpr int SCATTERWALK_TO_SG = 1;
inline constexpr int SCATTERWALK_SKIP = 2;

inline void scatterwalk_start(scatter_walk *walk, scatterlist *sg) {
  walk->sg = sg;
  walk->offset = sg->offset;
}
inline unsigned int scatterwalk_pagelen(scatter_walk *walk) {
  unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
  unsigned int len_this_page = static_cast<unsigned int>(PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1)));
  return len_this_page > len ? len : len_this_page;
}
inline unsigned int scatterwalk_clamp(scatter_walk *walk, unsigned int nbytes) {
  unsigned int len_this_page = scatterwalk_pagelen(walk);
  return nbytes > len_this_page ? len_this_page : nbytes;
}
inline void scatterwalk_advance(scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }
inline bool scatterwalk_aligned(scatter_walk *walk, unsigned int alignmask) { return !(walk->offset & alignmask); }
inline page *scatterwalk_page(scatter_walk *walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }
inline u8 *scatterwalk_map(scatter_walk *walk) {
  return static_cast<u8 *>(page_address(scatterwalk_page(walk))) + (walk->offset & (PAGE_SIZE - 1));
}

// Ends the current page: flushes it after a write (unless it is a slab page)
// and moves to the next entry when more is wanted and this one is used up.
void scatterwalk_pagedone(scatter_walk *walk, int out, unsigned int more);
inline void scatterwalk_done(scatter_walk *walk, int out, int more) {
  if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & (PAGE_SIZE - 1)))
    scatterwalk_pagedone(walk, out, more);
}

void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out);
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len);
void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out);

}  // namespace zavik
