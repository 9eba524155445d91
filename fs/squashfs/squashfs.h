// SquashFS internals shared by its files: the per-mount record, the caches
// of decompressed blocks, page actors, decompressors, the in-memory inode
// and the routines each file offers the others.
#pragma once

#include <zavik/fs.h>
#include <zavik/printk.h>
#include <zavik/mutex.h>
#include <zavik/types.h>
#include <zavik/wait.h>

#include "squashfs_fs.h"

namespace zavik {

// Ties the state of one mount together: squashfs_fill_super hangs a squashfs_sb_info on
// sb->s_fs_info, and other code reaches it through squashfs_sb. Metadata is read through
// squashfs_cache entries, which stay valid between squashfs_cache_get and the matching
// squashfs_cache_put, and an entry can carry an error instead of data. A squashfs_decompressor
// turns device buffers into pages supplied by a squashfs_page_actor. Since squashfs_read_data
// checks positions against bytes_used, that field must be set before the first read.
struct buffer_head;
struct page;

inline constexpr int SQUASHFS_PAGE_SIZE = 4096;
inline constexpr int SQUASHFS_PAGE_LOG = 12;

// A cursor over the destination of one decompressed block: page-sized
// kernel buffers, or page-cache pages mapped one at a time.
struct squashfs_page_actor {
  // No tag records which arm is in use: it follows from which of the two init routines built the
  // actor.
  union {
    void **buffer;
    ::zavik::page **page;
  };
  void *pageaddr;  // the page mapped now (page actors only)
  // The decoder calls this once, then squashfs_next_page each time a page is full, then
  // squashfs_finish_page once, even after a failed decode.
  void *(*squashfs_first_page)(squashfs_page_actor *actor);
  // A null return means there is no further page to fill, and the caller must not write through
  // it.
  void *(*squashfs_next_page)(squashfs_page_actor *actor);
  void (*squashfs_finish_page)(squashfs_page_actor *actor);
  int pages;
  int length;
  int next_page;
};

squashfs_page_actor *squashfs_page_actor_init(void **buffer, int pages, int length);
squashfs_page_actor *squashfs_page_actor_init_special(page **pages, int pages_count, int length);
inline void *squashfs_first_page(squashfs_page_actor *a) { return a->squashfs_first_page(a); }
inline void *squashfs_next_page(squashfs_page_actor *a) { return a->squashfs_next_page(a); }
inline void squashfs_finish_page(squashfs_page_actor *a) { a->squashfs_finish_page(a); }

struct squashfs_cache;

struct squashfs_cache_entry {
  u64 block;  // all ones while the entry has never held a block
  int length;
  int refcount;
  // The symlink reader continues here, at offset 0, when this entry ends before it has all its
  // bytes.
  u64 next_index;
  int pending;
  // Test this before using the data. An entry with an error still holds a reference and must be
  // put.
  int error;
  int num_waiters;
  wait_queue_head wait_queue;
  squashfs_cache *cache;
  void **data;
  squashfs_page_actor *actor;
};

struct squashfs_cache {
  const char *name;
  int entries;
  int curr_blk;
  int next_blk;
  int num_waiters;
  int unused;
  int block_size;
  int pages;
  wait_queue_head wait_queue;
  squashfs_cache_entry *entry;
};

struct squashfs_sb_info;

struct squashfs_decompressor {
  void *(*init)(squashfs_sb_info *msblk, void *comp_opts);
  void *(*comp_opts)(squashfs_sb_info *msblk, void *buff, int length);
  void (*free)(void *stream);
  // Returns the number of bytes produced or a negative errno. The xz version drops the reference
  // on each of the b buffers on success and on failure, so the caller must not put them again.
  int (*decompress)(squashfs_sb_info *msblk, void *stream, buffer_head **bh, int b, int offset, int length,
                    squashfs_page_actor *output);
  int id;
  const char *name;
  int supported;
};

// One slot of the cache of positions in large files' block lists.
inline constexpr int SQUASHFS_META_INDEXES = SQUASHFS_METADATA_SIZE / 4;  // size words per metadata block
// Makes a slot exactly 2048 bytes: a 16-byte header plus 127 entries of 16 bytes. The pad fields
// keep those sizes explicit.
inline constexpr int SQUASHFS_META_ENTRIES = 127;
inline constexpr int SQUASHFS_META_SLOTS = 8;

struct meta_entry {
  u64 data_block;
  unsigned index_block;  // relative to the inode table
  unsigned short offset;
  unsigned short pad;
};

struct meta_index {
  unsigned inode_number;
  unsigned offset;
  unsigned short entries;
  unsigned short skip;
  unsigned short locked;
  unsigned short pad;
  ::zavik::meta_entry meta_entry[SQUASHFS_META_ENTRIES];
};

struct squashfs_sb_info {
  const squashfs_decompressor *decompressor;
  // A power of two, because its log is taken as the count of trailing zeros: 1024 gives 10.
  int devblksize;
  int devblksize_log2;
  squashfs_cache *block_cache;
  // Stays null when the image has no fragments, and squashfs_free_sb_info still passes it to
  // squashfs_cache_delete.
  squashfs_cache *fragment_cache;
  squashfs_cache *read_page;
  int next_meta_index;
  // Index tables keep the image's byte order, so convert each element on use. Element 0 also
  // bounds the table stored before this one: the mount passes it on as next_table.
  u64 *id_table;
  u64 *fragment_index;
  u64 *xattr_id_table;
  mutex meta_index_mutex;
  ::zavik::meta_index *meta_index;
  // Reset to null at mount if setup returned an error pointer, so the shared cleanup path never
  // sees one.
  void *stream;
  u64 *inode_lookup_table;
  u64 inode_table;
  u64 directory_table;
  u64 xattr_table;
  unsigned int block_size;
  unsigned short block_log;
  // Holds 96, the superblock's size, while the superblock itself is read. Signed so that the mount
  // can reject a stored value with the top bit set.
  long long bytes_used;
  unsigned int inodes;
  unsigned int fragments;
  unsigned short ids;  // entries of the id table, to bound id lookups
};

struct squashfs_inode_info {
  u64 start;
  int offset;
  u64 xattr;
  unsigned int xattr_size;
  int xattr_count;
  // The first arm serves files and the second directories, so check the inode's kind before
  // reading either.
  union {
    struct {
      u64 fragment_block;
      int fragment_size;
      int fragment_offset;
      u64 block_list_start;
    };
    struct {
      u64 dir_idx_start;
      int dir_idx_offset;
      int dir_idx_cnt;
      int parent;
    };
  };
  // The slab constructor prepares only this member, so the fields around it hold leftovers until
  // they are set. Freeing must go through squashfs_i, since this address is not the start of the
  // allocation.
  struct inode vfs_inode;
};

inline squashfs_inode_info *squashfs_i(inode *in) {
  return reinterpret_cast<squashfs_inode_info *>(reinterpret_cast<char *>(in) -
                                                 __builtin_offsetof(squashfs_inode_info, vfs_inode));
}
inline squashfs_sb_info *squashfs_sb(super_block *sb) { return static_cast<squashfs_sb_info *>(sb->s_fs_info); }

// block.cpp
int squashfs_read_data(super_block *sb, u64 index, int length, u64 *next_index, squashfs_page_actor *output);

// cache.cpp
squashfs_cache *squashfs_cache_init(const char *name, int entries, int block_size);
void squashfs_cache_delete(squashfs_cache *cache);
squashfs_cache_entry *squashfs_cache_get(super_block *sb, squashfs_cache *cache, u64 block, int length);
void squashfs_cache_put(squashfs_cache_entry *entry);
int squashfs_copy_data(void *buffer, squashfs_cache_entry *entry, int offset, int length);
// A null buffer skips length bytes. Block and offset are advanced in place, so the next call
// carries on from there.
int squashfs_read_metadata(super_block *sb, void *buffer, u64 *block, int *offset, int length);
squashfs_cache_entry *squashfs_get_fragment(super_block *sb, u64 start_block, int length);
squashfs_cache_entry *squashfs_get_datablock(super_block *sb, u64 start_block, int length);
// Failure comes back as an error pointer, not null. The caller frees a good result with kfree.
void *squashfs_read_table(super_block *sb, u64 block, int length);
u64 *squashfs_read_index_table(super_block *sb, u64 start, u64 next_table, u64 bytes);

// decompressor.cpp
const squashfs_decompressor *squashfs_lookup_decompressor(int id);
void *squashfs_decompressor_setup(super_block *sb, unsigned short flags);
void *squashfs_decompressor_create(squashfs_sb_info *msblk, void *comp_opts);
void squashfs_decompressor_destroy(squashfs_sb_info *msblk);
int squashfs_decompress(squashfs_sb_info *msblk, buffer_head **bh, int b, int offset, int length,
                        squashfs_page_actor *output);
int squashfs_max_decompressors();
extern const squashfs_decompressor squashfs_xz_comp_ops;

// export.cpp
u64 *squashfs_read_inode_lookup_table(super_block *sb, u64 lookup_table_start, u64 next_table,
                                      unsigned int inodes);
extern const struct export_operations squashfs_export_ops;

// fragment.cpp
int squashfs_frag_lookup(super_block *sb, unsigned int fragment, u64 *fragment_block);
u64 *squashfs_read_fragment_index_table(super_block *sb, u64 fragment_table_start, u64 next_table,
                                        unsigned int fragments);

// id.cpp
int squashfs_get_id(super_block *sb, unsigned int index, unsigned int *id);
// The mount reads the tables from the end of the image backwards, and next_table is the start of
// whatever follows this one.
u64 *squashfs_read_id_index_table(super_block *sb, u64 id_table_start, u64 next_table, unsigned short no_ids);

// inode.cpp
inode *squashfs_iget(super_block *sb, u64 ino, unsigned int ino_number);
int squashfs_read_inode(inode *in, u64 ino);

// file.cpp
int squashfs_readpage(file *f, page *p);
extern const address_space_operations squashfs_aops;

// symlink.cpp
extern const address_space_operations squashfs_symlink_aops;
extern const inode_operations squashfs_symlink_inode_ops;

// dir.cpp, namei.cpp
extern const file_operations squashfs_dir_ops;
extern const inode_operations squashfs_dir_inode_ops;

// inode.cpp: the table of inodes that are never opened beyond the generic ops.
extern const inode_operations squashfs_inode_ops;

// Messages: "SQUASHFS error: " at error level.
#define SQ_ERROR(fmt, ...) pr_err("SQUASHFS error: " fmt, ##__VA_ARGS__)

}  // namespace zavik
