// Page vectors: batches of up to 14 page references, so that one list
// operation or one release covers many pages under one interrupt-masked
// section.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct address_space;
struct page;

inline constexpr unsigned PAGEVEC_SIZE = 14;

struct pagevec {
  unsigned long nr;
  bool cold;  // freed pages go to the cold end of the allocator's list
  page *pages[PAGEVEC_SIZE];
};

inline void pagevec_init(pagevec *pvec, bool cold) {
  pvec->nr = 0;
  pvec->cold = cold;
}
inline void pagevec_reinit(pagevec *pvec) { pvec->nr = 0; }
inline unsigned pagevec_count(const pagevec *pvec) { return static_cast<unsigned>(pvec->nr); }
inline unsigned pagevec_space(const pagevec *pvec) { return PAGEVEC_SIZE - static_cast<unsigned>(pvec->nr); }
// Adds a page; returns the room left (0: the batch is full now).
inline unsigned pagevec_add(pagevec *pvec, page *p) {
  pvec->pages[pvec->nr++] = p;
  return pagevec_space(pvec);
}

// Drains this processor's LRU batches, then drops a reference on every page
// of the batch and empties it.
void __pagevec_release(pagevec *pvec);
inline void pagevec_release(pagevec *pvec) {
  if (pagevec_count(pvec))
    __pagevec_release(pvec);
}
// Adds the pages of the batch to their LRU lists and drops the batch's references.
void __pagevec_lru_add(pagevec *pvec);

// Fill a batch from the page cache (each page with a new reference).
unsigned pagevec_lookup_range(pagevec *pvec, address_space *mapping, pgoff_t *start, pgoff_t end);
inline unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, pgoff_t *start) {
  return pagevec_lookup_range(pvec, mapping, start, ~0ul);
}
unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, pgoff_t *index, unsigned tag,
                            unsigned nr_pages);
// Up to nr entries, exceptional ones included, with their indices.
unsigned pagevec_lookup_entries(pagevec *pvec, address_space *mapping, pgoff_t start, unsigned nr_entries,
                                pgoff_t *indices);
// Drops the exceptional entries, keeping the pages in order.
void pagevec_remove_exceptionals(pagevec *pvec);

}  // namespace zavik
