// A piece of a page being filled by successive small allocations: the page,
// where the free part starts and the page block's size.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct page;

struct page_frag {
  page *pg;
  u16 offset;
  u16 size;
};

}  // namespace zavik
