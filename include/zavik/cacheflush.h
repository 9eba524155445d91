// Data-cache maintenance the generic code asks for. The data cache is
// virtually indexed and may alias; the processor half decides what a request
// costs on the cache it found.
#pragma once

namespace zavik {

struct page;

// The kernel wrote to the page through its kernel address; user mappings
// of another cache colour must see the data.
void flush_dcache_page(page *p);

}  // namespace zavik
