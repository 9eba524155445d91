// The real page allocator booted on a host arena, the way start-up does it,
// for the host programs that run the memory code.
#pragma once

namespace zavik::host {

// Boot memory over arena (pages frames at the direct-map base, the first
// kernel_pages of them the "image"), one zone of them all, the zone lists,
// then every free frame handed to the buddy lists; the system running with
// slab and every allocation flag allowed. false if a step failed.
bool boot_page_allocator(unsigned char *arena, unsigned long pages, unsigned long kernel_pages);

}  // namespace zavik::host
