// Multi-page I/O of block-mapped files: pages whose blocks lie contiguously
// on the device are read and written in bios of many pages, without buffer
// rings; any other page goes through the buffer-ring page I/O.
#pragma once

#include <zavik/buffer_head.h>

namespace zavik {

struct writeback_control;

// Reads the new pages of a readahead list (taken from its tail) into the
// mapping; 0.
int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages, get_block_t *get_block);
// Reads one locked page; 0.
int mpage_readpage(page *p, get_block_t *get_block);
// Writes the mapping's dirty pages (without get_block, page by page through
// ->writepage); the result of the page walk.
int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t *get_block);
// Writes one locked page; -EAGAIN when only the buffer path can.
int mpage_writepage(page *p, get_block_t *get_block, writeback_control *wbc);

}  // namespace zavik
