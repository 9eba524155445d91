// Buffer heads: blocks of a block device held in page-cache pages. The
// buffers of one page form a ring hung on the page's private data.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/types.h>

namespace zavik {

struct block_device;
struct buffer_head;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;

// Bit numbers of buffer_head.b_state.
enum bh_state_bits : unsigned {
  BH_Uptodate = 0,
  BH_Dirty = 1,
  BH_Lock = 2,
  BH_Req = 3,
  BH_Mapped = 5,
  BH_New = 6,
  BH_Async_Read = 7,
  BH_Async_Write = 8,
  BH_Delay = 9,
  BH_Boundary = 10,
  BH_Write_EIO = 11,
  BH_Unwritten = 12,
  BH_Quiet = 13,
  BH_Meta = 14,
  BH_Prio = 15,
  BH_Defer_Completion = 16,
};

// Completion of a buffer's I/O: uptodate is 1 on success, 0 on failure.
using bh_end_io_t = void (*)(buffer_head *bh, int uptodate);

struct buffer_head {
  unsigned long b_state;
  buffer_head *b_this_page;  // next buffer of the page (a ring)
  page *b_page;
  u64 b_blocknr;             // in units of b_size; all ones when unmapped
  size_t b_size;
  char *b_data;
  block_device *b_bdev;
  bh_end_io_t b_end_io;
  void *b_private;
  list_head b_assoc_buffers;  // on an inode mapping's associated list
  address_space *b_assoc_map;
  atomic_t b_count;
};

#define ZAVIK_BH_BIT(Name, bit)                                                                   \
  inline bool buffer_##Name(const buffer_head *bh) { return test_bit(bit, &bh->b_state); }        \
  inline void set_buffer_##Name(buffer_head *bh) { set_bit(bit, &bh->b_state); }                  \
  inline void clear_buffer_##Name(buffer_head *bh) { clear_bit(bit, &bh->b_state); }              \
  inline bool test_set_buffer_##Name(buffer_head *bh) { return test_and_set_bit(bit, &bh->b_state); } \
  inline bool test_clear_buffer_##Name(buffer_head *bh) { return test_and_clear_bit(bit, &bh->b_state); }
ZAVIK_BH_BIT(uptodate, BH_Uptodate)
ZAVIK_BH_BIT(dirty, BH_Dirty)
ZAVIK_BH_BIT(locked, BH_Lock)
ZAVIK_BH_BIT(req, BH_Req)
ZAVIK_BH_BIT(mapped, BH_Mapped)
ZAVIK_BH_BIT(new, BH_New)
ZAVIK_BH_BIT(async_read, BH_Async_Read)
ZAVIK_BH_BIT(async_write, BH_Async_Write)
ZAVIK_BH_BIT(delay, BH_Delay)
ZAVIK_BH_BIT(boundary, BH_Boundary)
ZAVIK_BH_BIT(write_io_error, BH_Write_EIO)
ZAVIK_BH_BIT(unwritten, BH_Unwritten)
ZAVIK_BH_BIT(quiet, BH_Quiet)
ZAVIK_BH_BIT(meta, BH_Meta)
ZAVIK_BH_BIT(prio, BH_Prio)
ZAVIK_BH_BIT(defer_completion, BH_Defer_Completion)
#undef ZAVIK_BH_BIT

inline bool page_has_buffers(const page *p) { return PagePrivate(p); }
inline buffer_head *page_buffers(const page *p) { return reinterpret_cast<buffer_head *>(p->private_data); }
// Hangs a ring on the page (with a page reference for it) or takes it off.
void attach_page_buffers(page *p, buffer_head *head);

inline unsigned long bh_offset(const buffer_head *bh) { return reinterpret_cast<unsigned long>(bh->b_data) & (PAGE_SIZE - 1); }
inline void get_bh(buffer_head *bh) { atomic_inc(&bh->b_count); }
inline void put_bh(buffer_head *bh) { atomic_dec(&bh->b_count); }
inline bool buffer_busy(const buffer_head *bh) {
  return atomic_read(&bh->b_count) || (bh->b_state & (1ul << BH_Dirty | 1ul << BH_Lock));
}
// Sets the block's device and number and marks it mapped.
inline void map_bh(buffer_head *bh, super_block *sb, u64 block) {
  set_buffer_mapped(bh);
  bh->b_bdev = sb->s_bdev;
  bh->b_blocknr = block;
  bh->b_size = sb->s_blocksize;
}

// Records, attachment.
buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
buffer_head *alloc_page_buffers(page *p, unsigned long size, bool retry);
void create_empty_buffers(page *p, unsigned long blocksize, unsigned long b_state);
buffer_head *create_page_buffers(page *p, inode *inode, unsigned int b_state);
void set_bh_page(buffer_head *bh, page *p, unsigned long offset);
void init_buffer(buffer_head *bh, bh_end_io_t end_io, void *priv);
void touch_buffer(buffer_head *bh);

// Lookup and reading of device blocks (block in units of size).
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size);
buffer_head *__getblk_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
void __breadahead(block_device *bdev, u64 block, unsigned size);
void __breadahead_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp);
int bh_submit_read(buffer_head *bh);
int bh_uptodate_or_lock(buffer_head *bh);
inline buffer_head *__getblk(block_device *bdev, u64 block, unsigned size) {
  return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
inline buffer_head *__bread(block_device *bdev, u64 block, unsigned size) {
  return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
inline buffer_head *sb_bread(super_block *sb, u64 block) { return __bread(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head *sb_getblk(super_block *sb, u64 block) { return __getblk(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head *sb_find_get_block(super_block *sb, u64 block) {
  return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}

// References and the buffer lock.
void __brelse(buffer_head *bh);
inline void brelse(buffer_head *bh) {
  if (bh)
    __brelse(bh);
}
void __bforget(buffer_head *bh);
inline void bforget(buffer_head *bh) {
  if (bh)
    __bforget(bh);
}
void __lock_buffer(buffer_head *bh);
inline bool trylock_buffer(buffer_head *bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }
inline void lock_buffer(buffer_head *bh) {
  if (!trylock_buffer(bh))
    __lock_buffer(bh);
}
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
inline void wait_on_buffer(buffer_head *bh) {
  if (buffer_locked(bh))
    __wait_on_buffer(bh);
}

// I/O.
int submit_bh(u32 op, u32 op_flags, buffer_head *bh);
int submit_bh_wbc(u32 op, u32 op_flags, buffer_head *bh, int write_hint, writeback_control *wbc);
void ll_rw_block(u32 op, u32 op_flags, int nr, buffer_head *bhs[]);
void write_dirty_buffer(buffer_head *bh, u32 op_flags);
int __sync_dirty_buffer(buffer_head *bh, u32 op_flags);
int sync_dirty_buffer(buffer_head *bh);
void write_boundary_block(block_device *bdev, u64 bblock, unsigned blocksize);
void end_buffer_read_nobh(buffer_head *bh, int uptodate);
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void mark_buffer_write_io_error(buffer_head *bh);
void buffer_io_error(buffer_head *bh, const char *suffix);

// Dirtying and inode association.
void mark_buffer_dirty(buffer_head *bh);
void mark_buffer_dirty_inode(buffer_head *bh, inode *inode);
void __set_page_dirty(page *p, address_space *mapping, int warn);
int sync_mapping_buffers(address_space *mapping);
void invalidate_inode_buffers(inode *inode);
int remove_inode_buffers(inode *inode);
int inode_has_buffers(inode *inode);

// Releasing and scanning.
void buffer_check_dirty_writeback(page *p, bool *dirty, bool *writeback);
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len);
void invalidate_bh_lrus();
int buffer_exit_cpu_dead(unsigned int cpu);
// Whether there are more buffer records than reclaim should leave on pages.
extern bool buffer_heads_over_limit;
// Live buffer records.
unsigned long nr_buffer_heads();

// ---- Page I/O of block-mapped files ----
// The block-mapping callback: maps file block iblock into bh (create: the
// caller writes it and it must be allocated); 0 or a negative error.
using get_block_t = int(inode *inode, u64 iblock, buffer_head *bh, int create);
void end_buffer_async_write(buffer_head *bh, int uptodate);
void mark_buffer_async_write(buffer_head *bh);
void mark_buffer_async_write_endio(buffer_head *bh, bh_end_io_t handler);
void clean_page_buffers(page *p);
int block_read_full_page(page *p, get_block_t *get_block);
int block_write_full_page(page *p, get_block_t *get_block, writeback_control *wbc);
int __block_write_full_page(inode *inode, page *p, get_block_t *get_block, writeback_control *wbc,
                            bh_end_io_t handler);
void page_zero_new_buffers(page *p, unsigned from, unsigned to);
int __block_write_begin(page *p, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      get_block_t *get_block);
int block_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                    void *fsdata);
int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                      void *fsdata);
int block_commit_write(page *p, unsigned from, unsigned to);
int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);
// Zero-fills from *bytes, the size up to which the file is initialised
// (advanced by the mapping's write_end), to pos, then prepares the write.
int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(inode *inode, loff_t size);
// 0 with the fault's page locked and dirty, or an error (-EFAULT for a
// page truncated away).
int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t *get_block);
// Pages kept without buffers: a temporary chain (in fsdata) lives from
// write_begin to write_end; a failure leaves a normal buffer page.
int nobh_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block);
int nobh_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                   void *fsdata);
int nobh_writepage(page *p, get_block_t *get_block, writeback_control *wbc);
int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);
sector_t generic_block_bmap(address_space *mapping, sector_t block, get_block_t *get_block);
int block_is_partially_uptodate(page *p, unsigned long from, unsigned long count);
// The first data (SEEK_DATA) or hole (SEEK_HOLE) position in [offset,
// offset + length) known from the cached pages alone, or -ENOENT.
loff_t page_cache_seek_hole_data(inode *inode, loff_t offset, loff_t length, int whence);

void buffer_init();
ZAVIK_ASM_LINKAGE long sys_bdflush(int func, long data);

}  // namespace zavik
