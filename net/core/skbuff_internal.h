// What the packet-buffer files share among themselves.
#pragma once

#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/skbuff.h>

namespace zavik {

// Head growth when a header must be unshared or widened, in these steps.
inline constexpr unsigned int NET_SKB_PAD = 64;

void *kmalloc_reserve(size_t size, gfp_t gfp, bool *pfmemalloc);
void skb_release_data(skbuff *skb);
void skb_free_head(skbuff *skb);
void skb_headers_offset_update(skbuff *skb, int off);

// Calls fn(address, length) for the len bytes at offset off of a fragment,
// at most one page at a time, with each page mapped (page faults disabled).
template <typename Fn>
void skb_frag_foreach_page(const skb_frag *f, u32 off, u32 len, Fn fn) {
  u32 pos = f->page_offset + off;
  page *p = f->page_p + (pos >> PAGE_SHIFT);
  pos &= PAGE_SIZE - 1;
  while (len) {
    u32 n = len < PAGE_SIZE - pos ? len : static_cast<u32>(PAGE_SIZE - pos);
    auto *vaddr = static_cast<const u8 *>(kmap_atomic(p));
    fn(vaddr + pos, n);
    kunmap_atomic(const_cast<u8 *>(vaddr));
    len -= n;
    pos = 0;
    p++;
  }
}

}  // namespace zavik
