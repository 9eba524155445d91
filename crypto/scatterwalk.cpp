// The scatter walk's out-of-line steps: page ends, chunked copies and
// fast-forwarding into the middle of a list.
#include <zavik/cacheflush.h>
#include <zavik/string.h>

#include <crypto/scatterwalk.h>

namespace zavik {

void scatterwalk_pagedone(scatter_walk *walk, int out, unsigned int more) {
  // Flush the page of the last byte written; when the cursor has not moved
  // into this entry, nothing was written to it.
  if (out && walk->offset > walk->sg->offset) {
    page *p = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
    // Slab pages are never mapped at another colour: nothing to flush.
    if (!PageSlab(p))
      flush_dcache_page(p);
  }
  if (more && walk->offset >= walk->sg->offset + walk->sg->length)
    scatterwalk_start(walk, sg_next(walk->sg));
}

void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out) {
  auto *b = static_cast<u8 *>(buf);
  for (;;) {
    unsigned int len_this_page = scatterwalk_pagelen(walk);
    if (len_this_page > nbytes)
      len_this_page = static_cast<unsigned int>(nbytes);
    if (out != SCATTERWALK_SKIP) {
      u8 *vaddr = scatterwalk_map(walk);
      if (out == SCATTERWALK_TO_SG)
        memcpy(vaddr, b, len_this_page);
      else
        memcpy(b, vaddr, len_this_page);
    }
    scatterwalk_advance(walk, len_this_page);
    if (nbytes == len_this_page)
      break;
    b += len_this_page;
    nbytes -= len_this_page;
    scatterwalk_pagedone(walk, out & 1, 1);
  }
}

scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len) {
  for (;;) {
    if (!len)
      return src;
    if (src->length > len)
      break;
    len -= src->length;
    src = sg_next(src);
  }
  sg_init_table(dst, 2);
  sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
  scatterlist *next = sg_next(src);
  if (next)
    sg_chain(dst, 2, next);
  else
    sg_mark_end(dst);
  return dst;
}

void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out) {
  if (!nbytes)
    return;
  scatterlist tmp[2];
  sg = scatterwalk_ffwd(tmp, sg, start);
  scatter_walk walk;
  scatterwalk_start(&walk, sg);
  scatterwalk_copychunks(buf, &walk, nbytes, out);
  scatterwalk_done(&walk, out, 0);
}

}  // namespace zavik
