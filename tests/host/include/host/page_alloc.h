// Test controls of the host page allocator: RAM is an arena of ram_pages
// pages with their descriptors in mem_map; pages come from it first-fit.
#pragma once

namespace zavik::host {

inline constexpr unsigned long ram_pages = 1024;

// Pages allocated and not yet freed.
long pages_live();
// Make the nth following page allocation (1 = the next one) fail; 0: off.
void page_alloc_fail_nth(int n);
// The same, and the count - 1 allocations after it fail too.
void page_alloc_fail_run(int n, int count);
// While set, pages come marked as taken from the emergency reserves.
extern bool page_alloc_from_reserve;

// flush_dcache_page calls so far.
extern int dcache_page_flushes;
// The current task's page-fault-disable count.
extern int pagefault_disable_count;

}  // namespace zavik::host
