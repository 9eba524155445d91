// Swap areas: the on-disk header of an area.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned MAX_SWAP_BADPAGES = 637;

// Page 0 of an area, as it lies on disk.
union swap_header {
  struct {
    char reserved[4096 - 10];
    char magic[10];  // "SWAPSPACE2"
  } magic;
  struct {
    char bootbits[1024];
    u32 version;
    u32 last_page;
    u32 nr_badpages;
    unsigned char sws_uuid[16];
    unsigned char sws_volume[16];
    u32 padding[117];
    u32 badpages[1];
  } info;
};

// Checks a header read into memory (a header of the other byte order is
// turned around in place) against the largest usable area and, when not 0,
// the size of its file in pages. Gives the number of slots the area covers
// (the last usable page + 1, capped at max_swapfile_size), or 0 after saying
// why it was refused.
unsigned long read_swap_header(swap_header *hdr, unsigned long max_swapfile_size, unsigned long file_pages,
                               bool regular_file);

}  // namespace zavik
