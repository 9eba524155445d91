// The caches of decompressed blocks (metadata, fragments, and the data
// block of a page read that cannot decompress into the page cache), the
// reading of runs of bytes out of the metadata tables, and the loading of
// uncompressed index tables.
//
// The caches are shared by every reader of a mount. Their counters change
// with no lock but the one processor without preemption; every count is
// consistent before a task sleeps, and the only sleeps are the device read
// and the two waits below.
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "squashfs.h"

namespace zavik {

squashfs_cache_entry *squashfs_cache_get(super_block *sb, squashfs_cache *cache, u64 block, int length) {
  int i, n;
  squashfs_cache_entry *entry;

  while (true) {
    for (i = cache->curr_blk, n = 0; n < cache->entries; n++) {
      if (cache->entry[i].block == block) {
        cache->curr_blk = i;
        break;
      }
      i = (i + 1) % cache->entries;
    }

    if (n == cache->entries) {
      // Not cached. With every entry referenced, wait for one to be freed
      // and search again: the block may have been read meanwhile.
      if (cache->unused == 0) {
        cache->num_waiters++;
        wait_event(cache->wait_queue, cache->unused);
        cache->num_waiters--;
        continue;
      }

      // Take the next unreferenced entry, going round from where the
      // last one was taken.
      i = cache->next_blk;
      for (n = 0; n < cache->entries; n++) {
        if (cache->entry[i].refcount == 0)
          break;
        i = (i + 1) % cache->entries;
      }
      cache->next_blk = (i + 1) % cache->entries;
      entry = &cache->entry[i];

      cache->unused--;
      entry->block = block;
      entry->refcount = 1;
      entry->pending = 1;
      entry->num_waiters = 0;
      entry->error = 0;

      entry->length = squashfs_read_data(sb, block, length, &entry->next_index, entry->actor);
      if (entry->length < 0)
        entry->error = entry->length;
      entry->pending = 0;

      // Readers of the same block that arrived during the read sleep on
      // the entry; let them share the result.
      if (entry->num_waiters)
        wake_up_all(&entry->wait_queue);
      goto out;
    }

    // Cached, or being read by another task: take a reference and wait
    // for the read to end if it has not.
    entry = &cache->entry[i];
    if (entry->refcount == 0)
      cache->unused--;
    entry->refcount++;
    if (entry->pending) {
      entry->num_waiters++;
      wait_event(entry->wait_queue, !entry->pending);
    }
    goto out;
  }

out:
  if (entry->error)
    SQ_ERROR("Unable to read %s cache entry [%llx]\n", cache->name, static_cast<unsigned long long>(block));
  return entry;
}

void squashfs_cache_put(squashfs_cache_entry *entry) {
  squashfs_cache *cache = entry->cache;
  entry->refcount--;
  if (entry->refcount == 0) {
    cache->unused++;
    if (cache->num_waiters)
      wake_up(&cache->wait_queue);
  }
}

void squashfs_cache_delete(squashfs_cache *cache) {
  if (!cache)
    return;
  if (cache->entry) {
    for (int i = 0; i < cache->entries; i++) {
      if (cache->entry[i].data) {
        for (int j = 0; j < cache->pages; j++)
          kfree(cache->entry[i].data[j]);
        kfree(cache->entry[i].data);
      }
      kfree(cache->entry[i].actor);
    }
    kfree(cache->entry);
  }
  kfree(cache);
}

squashfs_cache *squashfs_cache_init(const char *name, int entries, int block_size) {
  auto *cache = static_cast<squashfs_cache *>(kzalloc(sizeof(squashfs_cache), GFP_KERNEL));
  if (!cache) {
    SQ_ERROR("Failed to allocate %s cache\n", name);
    return nullptr;
  }
  cache->entry = static_cast<squashfs_cache_entry *>(
      kcalloc(static_cast<size_t>(entries), sizeof(squashfs_cache_entry), GFP_KERNEL));
  if (!cache->entry) {
    SQ_ERROR("Failed to allocate %s cache\n", name);
    kfree(cache);
    return nullptr;
  }

  cache->curr_blk = 0;
  cache->next_blk = 0;
  cache->unused = entries;
  cache->entries = entries;
  cache->block_size = block_size;
  cache->pages = block_size >> SQUASHFS_PAGE_LOG;
  if (cache->pages == 0)
    cache->pages = 1;
  cache->name = name;
  cache->num_waiters = 0;
  init_waitqueue_head(&cache->wait_queue);

  for (int i = 0; i < entries; i++) {
    squashfs_cache_entry *entry = &cache->entry[i];
    init_waitqueue_head(&entry->wait_queue);
    entry->cache = cache;
    entry->block = SQUASHFS_INVALID_BLK;
    entry->data = static_cast<void **>(kcalloc(static_cast<size_t>(cache->pages), sizeof(void *), GFP_KERNEL));
    if (!entry->data) {
      SQ_ERROR("Failed to allocate %s cache entry\n", name);
      goto cleanup;
    }
    for (int j = 0; j < cache->pages; j++) {
      entry->data[j] = kzalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
      if (!entry->data[j]) {
        SQ_ERROR("Failed to allocate %s buffer\n", name);
        goto cleanup;
      }
    }
    entry->actor = squashfs_page_actor_init(entry->data, cache->pages, 0);
    if (!entry->actor) {
      SQ_ERROR("Failed to allocate %s cache entry\n", name);
      goto cleanup;
    }
  }
  return cache;

cleanup:
  squashfs_cache_delete(cache);
  return nullptr;
}

int squashfs_copy_data(void *buffer, squashfs_cache_entry *entry, int offset, int length) {
  int remaining = length;
  // A damaged offset (a fragment offset from the image) copies nothing.
  if (length <= 0 || offset < 0)
    return 0;
  if (buffer == nullptr) {
    const int left = entry->length - offset;
    return length < left ? length : left;
  }
  auto *out = static_cast<u8 *>(buffer);
  while (offset < entry->length) {
    void *buff = static_cast<u8 *>(entry->data[offset / SQUASHFS_PAGE_SIZE]) + (offset % SQUASHFS_PAGE_SIZE);
    int bytes = SQUASHFS_PAGE_SIZE - (offset % SQUASHFS_PAGE_SIZE);
    if (bytes >= remaining) {
      const int left = entry->length - offset;
      const int n = remaining < left ? remaining : left;
      memcpy(out, buff, static_cast<size_t>(n));
      remaining -= n;
      break;
    }
    const int left = entry->length - offset;
    if (bytes > left)
      bytes = left;
    memcpy(out, buff, static_cast<size_t>(bytes));
    out += bytes;
    remaining -= bytes;
    offset += bytes;
  }
  return length - remaining;
}

int squashfs_read_metadata(super_block *sb, void *buffer, u64 *block, int *offset, int length) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int bytes, res = length;
  auto *out = static_cast<u8 *>(buffer);

  if (length < 0)
    return -EIO;

  while (length) {
    squashfs_cache_entry *entry = squashfs_cache_get(sb, msblk->block_cache, *block, 0);
    if (entry->error) {
      res = entry->error;
      squashfs_cache_put(entry);
      return res;
    }
    if (*offset >= entry->length) {
      squashfs_cache_put(entry);
      return -EIO;
    }

    bytes = squashfs_copy_data(out, entry, *offset, length);
    if (out)
      out += bytes;
    length -= bytes;
    *offset += bytes;

    if (*offset == entry->length) {
      *block = entry->next_index;
      *offset = 0;
    }
    squashfs_cache_put(entry);
  }
  return res;
}

squashfs_cache_entry *squashfs_get_fragment(super_block *sb, u64 start_block, int length) {
  return squashfs_cache_get(sb, squashfs_sb(sb)->fragment_cache, start_block, length);
}

squashfs_cache_entry *squashfs_get_datablock(super_block *sb, u64 start_block, int length) {
  return squashfs_cache_get(sb, squashfs_sb(sb)->read_page, start_block, length);
}

void *squashfs_read_table(super_block *sb, u64 block, int length) {
  const int pages = (length + SQUASHFS_PAGE_SIZE - 1) >> SQUASHFS_PAGE_LOG;
  int res;
  void **data;
  squashfs_page_actor *actor;

  auto *table = static_cast<u8 *>(kmalloc(static_cast<size_t>(length), GFP_KERNEL));
  if (!table)
    return ERR_PTR<void>(-ENOMEM);
  data = static_cast<void **>(kcalloc(static_cast<size_t>(pages), sizeof(void *), GFP_KERNEL));
  if (!data) {
    res = -ENOMEM;
    goto failed;
  }
  actor = squashfs_page_actor_init(data, pages, length);
  if (!actor) {
    res = -ENOMEM;
    goto failed2;
  }
  for (int i = 0; i < pages; i++)
    data[i] = table + i * SQUASHFS_PAGE_SIZE;

  res = squashfs_read_data(sb, block, length | static_cast<int>(SQUASHFS_COMPRESSED_BIT_BLOCK), nullptr, actor);
  kfree(data);
  kfree(actor);
  if (res < 0)
    goto failed;
  return table;

failed2:
  kfree(data);
failed:
  kfree(table);
  return ERR_PTR<void>(res);
}

// An index array of u64 block positions covering a table of bytes bytes:
// it must end at or before next_table, and the table's first block must lie
// before the array.
u64 *squashfs_read_index_table(super_block *sb, u64 start, u64 next_table, u64 bytes) {
  const u64 length = (bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
  if (start + length > next_table || start + length < start)
    return ERR_PTR<u64>(-EINVAL);
  auto *table = static_cast<u64 *>(squashfs_read_table(sb, start, static_cast<int>(length)));
  if (IS_ERR(table))
    return table;
  if (sq_le64(table[0]) >= start) {
    kfree(table);
    return ERR_PTR<u64>(-EINVAL);
  }
  return table;
}

}  // namespace zavik
