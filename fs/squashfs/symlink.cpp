// Symbolic-link targets, stored after their inode records in the inode
// table, read into the link's page-cache page.
#include <zavik/cacheflush.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/string.h>

#include "squashfs.h"

namespace zavik {

namespace {

int squashfs_symlink_readpage(file *, page *p) {
  inode *in = p->mapping->host;
  super_block *sb = in->i_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  const loff_t index = static_cast<loff_t>(p->index) << SQUASHFS_PAGE_LOG;
  u64 block = squashfs_i(in)->start;
  int offset = squashfs_i(in)->offset;
  const loff_t left = i_size_read(in) - index;
  const int length = left < SQUASHFS_PAGE_SIZE ? static_cast<int>(left) : SQUASHFS_PAGE_SIZE;
  int bytes, copied;
  void *pageaddr;
  squashfs_cache_entry *entry;

  // Skip the part of the target on earlier pages.
  if (index) {
    bytes = squashfs_read_metadata(sb, nullptr, &block, &offset, static_cast<int>(index));
    if (bytes < 0) {
      SQ_ERROR("Unable to read symlink [%llx:%x]\n", static_cast<unsigned long long>(squashfs_i(in)->start),
               squashfs_i(in)->offset);
      goto error_out;
    }
  }

  // The page is mapped atomically while copying, so the metadata cache is
  // used directly rather than through squashfs_read_metadata.
  for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
    entry = squashfs_cache_get(sb, msblk->block_cache, block, 0);
    if (entry->error) {
      SQ_ERROR("Unable to read symlink [%llx:%x]\n", static_cast<unsigned long long>(squashfs_i(in)->start),
               squashfs_i(in)->offset);
      squashfs_cache_put(entry);
      goto error_out;
    }
    pageaddr = kmap_atomic(p);
    copied = squashfs_copy_data(static_cast<u8 *>(pageaddr) + bytes, entry, offset, length - bytes);
    if (copied == length - bytes)
      memset(static_cast<u8 *>(pageaddr) + length, 0, static_cast<size_t>(SQUASHFS_PAGE_SIZE - length));
    else
      block = entry->next_index;
    kunmap_atomic(pageaddr);
    squashfs_cache_put(entry);
  }

  flush_dcache_page(p);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;

error_out:
  SetPageError(p);
  unlock_page(p);
  return 0;
}

}  // namespace

const address_space_operations squashfs_symlink_aops = {
    .readpage = squashfs_symlink_readpage,
};

const inode_operations squashfs_symlink_inode_ops = {
    .get_link = page_get_link,
};

}  // namespace zavik
