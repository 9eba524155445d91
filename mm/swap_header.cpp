// The header that makes a device or file a swap area.
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/swapfile.h>

namespace zavik {

namespace {

// Checks the header page of a would-be swap area and returns how many pages of it may be used, the
// header page included, or 0 to refuse it. A header of the other byte order is converted in place,
// so whoever reads the same buffer afterwards finds last_page and the bad-page list in native
// order.
u32 swab32_value(u32 v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

}  // namespace

unsigned long read_swap_header(swap_header *hdr, unsigned long max_swapfile_size, unsigned long file_pages,
                               bool regular_file) {
  if (memcmp("SWAPSPACE2", hdr->magic.magic, 10)) {
    pr_err("Unable to find swap-space signature\n");
    return 0;
  }
  // Written by a processor of the other byte order.
  if (swab32_value(hdr->info.version) == 1) {
    hdr->info.version = 1;
    hdr->info.last_page = swab32_value(hdr->info.last_page);
    hdr->info.nr_badpages = swab32_value(hdr->info.nr_badpages);
    // Bounded before the loop, which rewrites badpages entry by entry; a native header meets the
    // same limit further down.
    if (hdr->info.nr_badpages > MAX_SWAP_BADPAGES)
      return 0;
    for (u32 i = 0; i < hdr->info.nr_badpages; i++)
      hdr->info.badpages[i] = swab32_value(hdr->info.badpages[i]);
  }
  if (hdr->info.version != 1) {
    pr_warn("Unable to handle swap header version %d\n", static_cast<int>(hdr->info.version));
    return 0;
  }
  unsigned long maxpages = max_swapfile_size;
  unsigned long last_page = hdr->info.last_page;
  if (!last_page) {
    pr_warn("Empty swap-file\n");
    return 0;
  }
  if (last_page > maxpages)
    pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << 2, last_page << 2);
  // last_page is an index, not a count: 999 gives 1000 pages when the limit is higher.
  if (maxpages > last_page)
    maxpages = last_page + 1;
  if (file_pages && file_pages < maxpages) {
    pr_warn("Swap area shorter than signature indicates\n");
    return 0;
  }
  if (hdr->info.nr_badpages && regular_file)
    return 0;
  if (hdr->info.nr_badpages > MAX_SWAP_BADPAGES)
    return 0;
  return maxpages;
}

}  // namespace zavik
