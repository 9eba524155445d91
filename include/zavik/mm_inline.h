// Which LRU list a page belongs on, and the list moves with their counters
// (node list counter and the page's zone counter). Call with interrupts masked.
#pragma once

#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/vmstat.h>

namespace zavik {

// File pages are those not backed by swap.
inline bool page_is_file_cache(const page *p) { return !PageSwapBacked(p); }

inline lru_list page_lru_base_type(const page *p) {
  return page_is_file_cache(p) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

inline lru_list page_lru(const page *p) {
  if (PageUnevictable(p))
    return LRU_UNEVICTABLE;
  int lru = page_lru_base_type(p);
  if (PageActive(p))
    lru += LRU_ACTIVE;
  return static_cast<lru_list>(lru);
}

// The list of a page being taken off, clearing the flag that named it.
inline lru_list page_off_lru(page *p) {
  if (PageUnevictable(p)) {
    __ClearPageUnevictable(p);
    return LRU_UNEVICTABLE;
  }
  int lru = page_lru_base_type(p);
  if (PageActive(p)) {
    __ClearPageActive(p);
    lru += LRU_ACTIVE;
  }
  return static_cast<lru_list>(lru);
}

// The node's and the zone's list counters with their global sums, updated
// in place: every page put on or taken off a list passes here.
inline void update_lru_size(lruvec *, lru_list lru, int zid, long nr_pages) {
  const int node_item = int{NR_INACTIVE_ANON} + int{lru}, zone_item = int{NR_ZONE_INACTIVE_ANON} + int{lru};
  contig_page_data.vm_stat[node_item] += nr_pages;
  vm_node_stat[node_item] += nr_pages;
  contig_page_data.node_zones[zid].vm_stat[zone_item] += nr_pages;
  vm_zone_stat[zone_item] += nr_pages;
}

inline void add_page_to_lru_list(page *p, lruvec *lv, lru_list lru) {
  update_lru_size(lv, lru, page_zonenum(p), 1);
  list_add(&p->lru, &lv->lists[lru]);
}

inline void add_page_to_lru_list_tail(page *p, lruvec *lv, lru_list lru) {
  update_lru_size(lv, lru, page_zonenum(p), 1);
  list_add_tail(&p->lru, &lv->lists[lru]);
}

inline void del_page_from_lru_list(page *p, lruvec *lv, lru_list lru) {
  list_del(&p->lru);
  update_lru_size(lv, lru, page_zonenum(p), -1);
}

}  // namespace zavik
