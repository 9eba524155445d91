// Filling page-cache pages of regular files. A page lies in one data
// block, in the file's fragment, or in a sparse block. A data block's
// position is the sum of the stored lengths of the blocks before it; the
// mount's meta-index caches points of that sum for large files, so finding
// block b reads at most skip * 2048 size words past the nearest point. A
// block is decompressed straight into every page it covers when all of
// them can be had without waiting; otherwise through the "data" cache.
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "squashfs.h"

namespace zavik {

namespace {

// A slot of this inode whose first point lies in [offset, index], the one
// reaching furthest, locked for the caller; NULL when there is none.
meta_index *locate_meta_index(inode *in, unsigned offset, unsigned index) {
  meta_index *meta = nullptr;
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  mutex_lock(&msblk->meta_index_mutex);
  if (msblk->meta_index) {
    for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
      meta_index *m = &msblk->meta_index[i];
      if (m->inode_number == in->i_ino && m->offset >= offset && m->offset <= index && m->locked == 0) {
        offset = m->offset;
        meta = m;
      }
    }
    if (meta)
      meta->locked = 1;
  }
  mutex_unlock(&msblk->meta_index_mutex);
  return meta;
}

// A free or reused slot set up for this inode from point offset, locked
// for the caller; NULL when no slot can be had.
meta_index *empty_meta_index(inode *in, unsigned offset, int skip) {
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  meta_index *meta = nullptr;
  int i;

  mutex_lock(&msblk->meta_index_mutex);
  if (msblk->meta_index == nullptr) {
    // The slot array is made on first use; most mounts never need it.
    msblk->meta_index =
        static_cast<meta_index *>(kcalloc(SQUASHFS_META_SLOTS, sizeof(meta_index), GFP_KERNEL));
    if (msblk->meta_index == nullptr) {
      SQ_ERROR("Failed to allocate meta_index\n");
      goto failed;
    }
    msblk->next_meta_index = 0;
  }

  for (i = SQUASHFS_META_SLOTS; i && msblk->meta_index[msblk->next_meta_index].locked; i--)
    msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
  if (i == 0)
    goto failed;  // every slot is being filled by some reader

  meta = &msblk->meta_index[msblk->next_meta_index];
  msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
  meta->inode_number = static_cast<unsigned>(in->i_ino);
  meta->offset = offset;
  meta->skip = static_cast<unsigned short>(skip);
  meta->entries = 0;
  meta->locked = 1;

failed:
  mutex_unlock(&msblk->meta_index_mutex);
  return meta;
}

void release_meta_index(inode *in, meta_index *meta) {
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  mutex_lock(&msblk->meta_index_mutex);
  meta->locked = 0;
  mutex_unlock(&msblk->meta_index_mutex);
}

// The sum of the stored lengths of n size words of a block list from
// (*start_block, *offset), which it advances; a negative error on failure.
long long read_indexes(super_block *sb, int n, u64 *start_block, int *offset) {
  long long block = 0;
  auto *blist = static_cast<u32 *>(kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL));
  if (blist == nullptr) {
    SQ_ERROR("read_indexes: Failed to allocate block_list\n");
    return -ENOMEM;
  }
  while (n) {
    const int blocks = n < (SQUASHFS_PAGE_SIZE >> 2) ? n : (SQUASHFS_PAGE_SIZE >> 2);
    int err = squashfs_read_metadata(sb, blist, start_block, offset, blocks << 2);
    if (err < 0) {
      SQ_ERROR("read_indexes: reading block [%llx:%x]\n", static_cast<unsigned long long>(*start_block), *offset);
      kfree(blist);
      return err;
    }
    for (int i = 0; i < blocks; i++) {
      const u32 size = sq_le32(blist[i]);
      if (squashfs_block_size_bad(size)) {
        kfree(blist);
        return -EIO;
      }
      block += squashfs_compressed_size_block(size);
    }
    n -= blocks;
  }
  kfree(blist);
  return block;
}

// Size words summed per meta-index point: 2048 (one metadata block of
// them) times the skip factor, which grows for very large files so that
// 127 points cover them.
int calculate_skip(u64 blocks) {
  const u64 skip = blocks / ((SQUASHFS_META_ENTRIES + 1) * SQUASHFS_META_INDEXES);
  return static_cast<int>(skip + 1 < 7 ? skip + 1 : 7);
}

// Finds the cached point at or before file block index (adding points up
// to it), and returns the block it stands for with the position of its
// size word and its data position; a negative error on failure.
long long fill_meta_index(inode *in, u64 index, u64 *index_block, int *index_offset, u64 *data_block) {
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  const int skip = calculate_skip(static_cast<u64>(i_size_read(in)) >> msblk->block_log);
  unsigned offset = 0;
  meta_index *meta;
  meta_entry *me;
  u64 cur_index_block = squashfs_i(in)->block_list_start;
  int cur_offset = squashfs_i(in)->offset;
  u64 cur_data_block = squashfs_i(in)->start;
  long long err;

  // Index becomes the point (in units of skip * 2048 size words).
  const unsigned target = static_cast<unsigned>(index / (SQUASHFS_META_INDEXES * static_cast<unsigned>(skip)));

  while (offset < target) {
    meta = locate_meta_index(in, offset + 1, target);
    if (meta == nullptr) {
      meta = empty_meta_index(in, offset + 1, skip);
      if (meta == nullptr)
        goto all_done;
    } else {
      offset = target < meta->offset + meta->entries ? target : meta->offset + meta->entries - 1;
      me = &meta->meta_entry[offset - meta->offset];
      cur_index_block = me->index_block + msblk->inode_table;
      cur_offset = me->offset;
      cur_data_block = me->data_block;
    }

    for (unsigned i = meta->offset + meta->entries; i <= target && i < meta->offset + SQUASHFS_META_ENTRIES; i++) {
      const int blocks = skip * SQUASHFS_META_INDEXES;
      const long long res = read_indexes(in->i_sb, blocks, &cur_index_block, &cur_offset);
      if (res < 0) {
        if (meta->entries == 0)
          // Don't leave an empty slot on the cache.
          meta->inode_number = 0;
        err = res;
        release_meta_index(in, meta);
        return err;
      }
      cur_data_block += static_cast<u64>(res);
      me = &meta->meta_entry[i - meta->offset];
      me->index_block = static_cast<unsigned>(cur_index_block - msblk->inode_table);
      me->offset = static_cast<unsigned short>(cur_offset);
      me->data_block = cur_data_block;
      meta->entries++;
      offset++;
    }
    release_meta_index(in, meta);
  }

all_done:
  *index_block = cur_index_block;
  *index_offset = cur_offset;
  *data_block = cur_data_block;
  return static_cast<long long>(offset) * SQUASHFS_META_INDEXES * skip;
}

// The size word of file block index, with its data position in *block;
// a negative error on failure.
int read_blocklist(inode *in, u64 index, u64 *block) {
  u64 start;
  int offset;
  u32 size;
  long long res = fill_meta_index(in, index, &start, &offset, block);
  if (res < 0)
    return static_cast<int>(res);
  // Sum the size words from the point found up to the block wanted.
  if (static_cast<u64>(res) < index) {
    const long long blks = read_indexes(in->i_sb, static_cast<int>(index - static_cast<u64>(res)), &start, &offset);
    if (blks < 0)
      return static_cast<int>(blks);
    *block += static_cast<u64>(blks);
  }
  const int err = squashfs_read_metadata(in->i_sb, &size, &start, &offset, sizeof(size));
  if (err < 0)
    return err;
  size = sq_le32(size);
  if (squashfs_block_size_bad(size))
    return -EIO;
  return static_cast<int>(size);
}

void squashfs_fill_page(page *p, squashfs_cache_entry *buffer, int offset, int avail) {
  void *pageaddr = kmap_atomic(p);
  const int copied = squashfs_copy_data(pageaddr, buffer, offset, avail);
  memset(static_cast<u8 *>(pageaddr) + copied, 0, static_cast<size_t>(SQUASHFS_PAGE_SIZE - copied));
  kunmap_atomic(pageaddr);
  flush_dcache_page(p);
  if (copied == avail)
    SetPageUptodate(p);
  else
    SetPageError(p);
}

// Fills the pages of the block holding page p from an entry (or with
// zeros for none), taking the others only when they are free. -EIO when
// the bytes end before page p (a damaged size), which is then left to the
// caller.
int squashfs_copy_cache(page *p, squashfs_cache_entry *buffer, int bytes, int offset) {
  bool done = false;
  inode *in = p->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  const pgoff_t mask = (1ul << (msblk->block_log - SQUASHFS_PAGE_LOG)) - 1;
  const pgoff_t start_index = p->index & ~mask, end_index = start_index | mask;

  for (pgoff_t i = start_index; i <= end_index && bytes > 0;
       i++, bytes -= SQUASHFS_PAGE_SIZE, offset += SQUASHFS_PAGE_SIZE) {
    const int avail = buffer ? (bytes < SQUASHFS_PAGE_SIZE ? bytes : SQUASHFS_PAGE_SIZE) : 0;
    page *push_page = i == p->index ? p : grab_cache_page_nowait(p->mapping, i);
    if (!push_page)
      continue;
    if (!PageUptodate(push_page))
      squashfs_fill_page(push_page, buffer, offset, avail);
    unlock_page(push_page);
    if (i != p->index)
      put_page(push_page);
    else
      done = true;
  }
  return done ? 0 : -EIO;
}

int squashfs_readpage_fragment(page *p, int expected) {
  inode *in = p->mapping->host;
  squashfs_inode_info *sqi = squashfs_i(in);
  squashfs_cache_entry *buffer = squashfs_get_fragment(in->i_sb, sqi->fragment_block, sqi->fragment_size);
  int res = buffer->error;
  if (res)
    SQ_ERROR("Unable to read page, block %llx, size %x\n", static_cast<unsigned long long>(sqi->fragment_block),
             sqi->fragment_size);
  else
    res = squashfs_copy_cache(p, buffer, expected, sqi->fragment_offset);
  squashfs_cache_put(buffer);
  return res;
}

int squashfs_readpage_sparse(page *p, int expected) { return squashfs_copy_cache(p, nullptr, expected, 0); }

// The fallback when not every page of the block could be had: the block
// through the "data" cache into the pages that were.
int squashfs_read_cache(page *target_page, u64 block, int bsize, int pages, page **page_list, int bytes) {
  inode *in = target_page->mapping->host;
  squashfs_cache_entry *buffer = squashfs_get_datablock(in->i_sb, block, bsize);
  int offset = 0;
  int res = buffer->error;
  if (res) {
    SQ_ERROR("Unable to read page, block %llx, size %x\n", static_cast<unsigned long long>(block),
             static_cast<unsigned>(bsize));
    goto out;
  }
  for (int n = 0; n < pages && bytes > 0; n++, bytes -= SQUASHFS_PAGE_SIZE, offset += SQUASHFS_PAGE_SIZE) {
    const int avail = bytes < SQUASHFS_PAGE_SIZE ? bytes : SQUASHFS_PAGE_SIZE;
    if (page_list[n] == nullptr)
      continue;
    squashfs_fill_page(page_list[n], buffer, offset, avail);
    unlock_page(page_list[n]);
    if (page_list[n] != target_page)
      put_page(page_list[n]);
    page_list[n] = nullptr;
  }
  // Pages the data did not reach (a damaged size) are failed; the page
  // asked for is left to the caller.
  for (int n = 0; n < pages; n++) {
    if (page_list[n] == nullptr)
      continue;
    if (page_list[n] == target_page) {
      res = -EIO;
      continue;
    }
    SetPageError(page_list[n]);
    unlock_page(page_list[n]);
    put_page(page_list[n]);
    page_list[n] = nullptr;
  }
out:
  squashfs_cache_put(buffer);
  return res;
}

int squashfs_readpage_block(page *target_page, u64 block, int bsize, int expected) {
  inode *in = target_page->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  const pgoff_t file_end = static_cast<pgoff_t>((i_size_read(in) - 1) >> SQUASHFS_PAGE_LOG);
  const pgoff_t mask = (1ul << (msblk->block_log - SQUASHFS_PAGE_LOG)) - 1;
  const pgoff_t start_index = target_page->index & ~mask;
  pgoff_t end_index = start_index | mask;
  int i, pages, missing_pages = 0, bytes, res = -ENOMEM;
  squashfs_page_actor *actor = nullptr;

  if (end_index > file_end)
    end_index = file_end;
  pages = static_cast<int>(end_index - start_index + 1);

  auto **page_list = static_cast<page **>(kmalloc_array(static_cast<size_t>(pages), sizeof(page *), GFP_KERNEL));
  if (page_list == nullptr)
    return res;
  actor = squashfs_page_actor_init_special(page_list, pages, 0);
  if (actor == nullptr)
    goto out;

  // Take every page of the block; one held elsewhere or already up to
  // date counts as missing.
  for (i = 0; i < pages; i++) {
    const pgoff_t n = start_index + static_cast<pgoff_t>(i);
    page_list[i] = n == target_page->index ? target_page : grab_cache_page_nowait(target_page->mapping, n);
    if (page_list[i] == nullptr) {
      missing_pages++;
      continue;
    }
    if (page_list[i] != target_page && PageUptodate(page_list[i])) {
      unlock_page(page_list[i]);
      put_page(page_list[i]);
      page_list[i] = nullptr;
      missing_pages++;
    }
  }

  if (missing_pages) {
    res = squashfs_read_cache(target_page, block, bsize, pages, page_list, expected);
    if (res < 0)
      goto mark_errored;
    goto out;
  }

  // Decompress straight into the page cache.
  res = squashfs_read_data(in->i_sb, block, bsize, nullptr, actor);
  if (res < 0)
    goto mark_errored;
  if (res != expected) {
    res = -EIO;
    goto mark_errored;
  }

  // The last page may be only partly covered by the data: zero the rest.
  bytes = res % SQUASHFS_PAGE_SIZE;
  if (bytes) {
    void *pageaddr = kmap_atomic(page_list[pages - 1]);
    memset(static_cast<u8 *>(pageaddr) + bytes, 0, static_cast<size_t>(SQUASHFS_PAGE_SIZE - bytes));
    kunmap_atomic(pageaddr);
  }
  for (i = 0; i < pages; i++) {
    flush_dcache_page(page_list[i]);
    SetPageUptodate(page_list[i]);
    unlock_page(page_list[i]);
    if (page_list[i] != target_page)
      put_page(page_list[i]);
  }
  kfree(actor);
  kfree(page_list);
  return 0;

mark_errored:
  // The page asked for is left to the caller, which zeroes and unlocks it.
  for (i = 0; i < pages; i++) {
    if (page_list[i] == nullptr || page_list[i] == target_page)
      continue;
    flush_dcache_page(page_list[i]);
    SetPageError(page_list[i]);
    unlock_page(page_list[i]);
    put_page(page_list[i]);
  }
out:
  kfree(actor);
  kfree(page_list);
  return res;
}

}  // namespace

int squashfs_readpage(file *, page *p) {
  inode *in = p->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  const u64 index = p->index >> (msblk->block_log - SQUASHFS_PAGE_LOG);
  const u64 file_end = static_cast<u64>(i_size_read(in)) >> msblk->block_log;
  const int expected = index == file_end ? static_cast<int>(i_size_read(in) & (msblk->block_size - 1))
                                         : static_cast<int>(msblk->block_size);
  int res;
  void *pageaddr;

  // A page wholly past the end of the file is zeros.
  if (p->index >= static_cast<u64>((i_size_read(in) + SQUASHFS_PAGE_SIZE - 1) >> SQUASHFS_PAGE_LOG))
    goto out;

  if (index < file_end || squashfs_i(in)->fragment_block == SQUASHFS_INVALID_BLK) {
    u64 block = 0;
    const int bsize = read_blocklist(in, index, &block);
    if (bsize < 0)
      goto error_out;
    if (bsize == 0)
      res = squashfs_readpage_sparse(p, expected);
    else
      res = squashfs_readpage_block(p, block, bsize, expected);
  } else {
    res = squashfs_readpage_fragment(p, expected);
  }
  if (!res)
    return 0;

error_out:
  SetPageError(p);
out:
  pageaddr = kmap_atomic(p);
  memset(pageaddr, 0, SQUASHFS_PAGE_SIZE);
  kunmap_atomic(pageaddr);
  flush_dcache_page(p);
  if (!PageError(p))
    SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

const address_space_operations squashfs_aops = {
    .readpage = squashfs_readpage,
};

}  // namespace zavik
