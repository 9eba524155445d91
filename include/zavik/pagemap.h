// The page cache: the pages of files kept by index in their mapping's radix
// tree, with the lock-free lookups, insertion and removal, the page lock and
// the page-bit waits, and the generic read, write and fault paths built on
// them. Tree updates run with interrupts masked (I/O completion changes tags
// and counters from interrupt context); lookups take no lock at all.
#pragma once

#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/radix-tree.h>
#include <zavik/rmap.h>
#include <zavik/swapops.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct iov_iter;
struct mm_struct;
struct vm_area_struct;
struct vm_fault;
struct vm_operations_struct;

// ---- Page flags ----------------------------------------------------------------
// Tests act on the page given; the page-cache callers pass head pages.

#define ZAVIK_PAGEFLAG(Name, bit)                                                              \
  inline bool Page##Name(const page *p) { return test_page_flag(p, bit); }                      \
  inline void SetPage##Name(page *p) { set_page_flag(p, bit); }                                 \
  inline void ClearPage##Name(page *p) { clear_page_flag(p, bit); }                             \
  inline void __SetPage##Name(page *p) { __set_page_flag(p, bit); }                             \
  inline void __ClearPage##Name(page *p) { __clear_page_flag(p, bit); }                         \
  inline bool TestSetPage##Name(page *p) { return test_and_set_bit(bit, &p->flags); }           \
  inline bool TestClearPage##Name(page *p) { return test_and_clear_bit(bit, &p->flags); }
ZAVIK_PAGEFLAG(Locked, PG_locked)
ZAVIK_PAGEFLAG(Error, PG_error)
ZAVIK_PAGEFLAG(Referenced, PG_referenced)
ZAVIK_PAGEFLAG(Uptodate, PG_uptodate)
ZAVIK_PAGEFLAG(Dirty, PG_dirty)
ZAVIK_PAGEFLAG(LRU, PG_lru)
ZAVIK_PAGEFLAG(Active, PG_active)
ZAVIK_PAGEFLAG(Waiters, PG_waiters)
ZAVIK_PAGEFLAG(Private, PG_private)
ZAVIK_PAGEFLAG(Private2, PG_private_2)
ZAVIK_PAGEFLAG(Writeback, PG_writeback)
ZAVIK_PAGEFLAG(MappedToDisk, PG_mappedtodisk)
ZAVIK_PAGEFLAG(Reclaim, PG_reclaim)
ZAVIK_PAGEFLAG(SwapBacked, PG_swapbacked)
ZAVIK_PAGEFLAG(Unevictable, PG_unevictable)
ZAVIK_PAGEFLAG(Mlocked, PG_mlocked)
#undef ZAVIK_PAGEFLAG

// The readahead marker is the reclaim bit of a page not under writeback.
inline bool PageReadahead(const page *p) { return PageReclaim(p); }
inline void SetPageReadahead(page *p) { SetPageReclaim(p); }
inline void ClearPageReadahead(page *p) { ClearPageReclaim(p); }
inline bool page_has_private(const page *p) { return p->flags & (1ul << PG_private | 1ul << PG_private_2); }
inline bool PageSwapCache(const page *p) { return PageSwapBacked(p) && test_page_flag(p, PG_swapcache); }
// Mapped anywhere: a plain page by its own count; a compound page as a whole
// (the first tail frame keeps that count) or through any of its frames.
inline bool page_mapped(const page *p) {
  if (!PageCompound(p))
    return atomic_read(&p->_mapcount) >= 0;
  const page *head = compound_head(const_cast<page *>(p));
  if (static_cast<int>(reinterpret_cast<long>(head[1].mapping)) >= 0)
    return true;
  for (unsigned long i = 0, n = 1ul << compound_order(head); i < n; i++)
    if (atomic_read(&head[i]._mapcount) >= 0)
      return true;
  return false;
}

// The swap cache's spaces of each area type (16384 slots each), and the one
// that holds an entry's page.
extern address_space *swapper_spaces[];
inline address_space *swap_address_space(swp_entry_t entry) {
  return &swapper_spaces[swp_type(entry)][swp_offset(entry) >> SWAP_ADDRESS_SPACE_SHIFT];
}

// The address space of a page (a movable page's without the flag bits); the
// swap cache's space for a page in it; NULL for slab pages, other anonymous
// pages and pages without one.
inline address_space *page_mapping(page *p) {
  p = compound_head(p);
  // One test of the flags word keeps the common case as cheap as before.
  unsigned long flags = p->flags;
  if (unlikely(flags & (1ul << PG_slab | 1ul << PG_swapcache))) {
    if (flags & (1ul << PG_slab))
      return nullptr;
    if (flags & (1ul << PG_swapbacked))
      return swap_address_space(swp_entry_t{p->private_data});
  }
  unsigned long m = reinterpret_cast<unsigned long>(p->mapping);
  if (m & PAGE_MAPPING_ANON)
    return nullptr;
  return reinterpret_cast<address_space *>(m & ~PAGE_MAPPING_FLAGS);
}

// Takes a reference unless the count is already 0 (a page being freed).
inline bool get_page_unless_zero(page *p) { return atomic_add_unless(&p->_refcount, 1, 0); }

// ---- Mapping helpers -------------------------------------------------------------

inline gfp_t mapping_gfp_mask(const address_space *mapping) { return mapping->gfp_mask; }
inline gfp_t mapping_gfp_constraint(const address_space *mapping, gfp_t gfp) {
  return mapping->gfp_mask & gfp;
}
inline void mapping_set_gfp_mask(address_space *m, gfp_t mask) { m->gfp_mask = mask; }
inline bool mapping_unevictable(const address_space *m) { return m && test_bit(MAPPING_UNEVICTABLE, &m->flags); }
inline void mapping_set_unevictable(address_space *m) { set_bit(MAPPING_UNEVICTABLE, &m->flags); }
inline void mapping_clear_unevictable(address_space *m) { clear_bit(MAPPING_UNEVICTABLE, &m->flags); }
inline bool mapping_exiting(const address_space *m) { return test_bit(MAPPING_EXITING, &m->flags); }
inline bool mapping_use_writeback_tags(const address_space *m) {
  return !test_bit(MAPPING_NO_WRITEBACK_TAGS, &m->flags);
}
inline bool mapping_empty(const address_space *m) { return m->nrpages == 0 && m->nrexceptional == 0; }
// Whether any area of user space maps the object.
bool mapping_mapped(address_space *mapping);
// Whether user space maps the object writably (shared): pages must then be
// flushed from the data cache around kernel copies.
inline bool mapping_writably_mapped(const address_space *m) { return m->i_mmap_writable > 0; }
// Whether a tmpfs mapping: its exceptional entries are swap entries.
bool shmem_mapping(address_space *mapping);

// Page-cache tags.
inline constexpr unsigned TAG_DIRTY = 0;
inline constexpr unsigned TAG_WRITEBACK = 1;
inline constexpr unsigned TAG_TOWRITE = 2;
// Whether any page of the mapping carries the tag.
inline bool mapping_tagged(const address_space *mapping, unsigned tag) {
  return radix_tree_tagged(&mapping->page_tree, tag);
}

inline pgoff_t page_index(const page *p) { return p->index; }
inline loff_t page_offset(const page *p) { return static_cast<loff_t>(p->index) << PAGE_SHIFT; }

// Services of the user address-space code: unmapping the byte range
// [holebegin, holebegin + holelen) of a file from every area (0: to the
// end; even_cows: private copies too), and write-protecting a page's user
// mappings (1 when one of them was dirty).
void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
int page_mkclean(page *p);

// ---- Lookup, insertion and removal ------------------------------------------------

// lookup flags of pagecache_get_page.
inline constexpr int FIND_ACCESSED = 0x01;
inline constexpr int FIND_LOCK = 0x02;
inline constexpr int FIND_CREATE = 0x04;
inline constexpr int FIND_WRITE = 0x08;
inline constexpr int FIND_NOFS = 0x10;
inline constexpr int FIND_NOWAIT = 0x20;

// Each lookup returns pages with a new reference (exceptional entries as they are).
void *find_get_entry(address_space *mapping, pgoff_t offset);
void *find_lock_entry(address_space *mapping, pgoff_t offset);
// The page at offset under the FIND_* flags; NULL when absent (and not
// created), on FIND_NOWAIT contention or when allocation fails.
page *pagecache_get_page(address_space *mapping, pgoff_t offset, int find_flags, gfp_t gfp);
inline page *find_get_page(address_space *mapping, pgoff_t offset) {
  return pagecache_get_page(mapping, offset, 0, 0);
}
inline page *find_lock_page(address_space *mapping, pgoff_t offset) {
  return pagecache_get_page(mapping, offset, FIND_LOCK, 0);
}
inline page *find_or_create_page(address_space *mapping, pgoff_t offset, gfp_t gfp) {
  return pagecache_get_page(mapping, offset, FIND_LOCK | FIND_ACCESSED | FIND_CREATE, gfp);
}
// A locked page (created if absent) without waiting for another's lock;
// NULL when its lock is held elsewhere or memory is short.
inline page *grab_cache_page_nowait(address_space *mapping, pgoff_t index) {
  return pagecache_get_page(mapping, index, FIND_LOCK | FIND_CREATE | FIND_NOWAIT | FIND_NOFS,
                            mapping_gfp_mask(mapping));
}
unsigned find_get_entries(address_space *mapping, pgoff_t start, unsigned nr_entries, page **entries,
                          pgoff_t *indices);
unsigned find_get_entries_tag(address_space *mapping, pgoff_t start, unsigned tag, unsigned nr_entries,
                              page **entries, pgoff_t *indices);
unsigned find_get_pages_range(address_space *mapping, pgoff_t *start, pgoff_t end, unsigned nr_pages,
                              page **pages);
inline unsigned find_get_pages(address_space *mapping, pgoff_t *start, unsigned nr_pages, page **pages) {
  return find_get_pages_range(mapping, start, ~0ul, nr_pages, pages);
}
unsigned find_get_pages_contig(address_space *mapping, pgoff_t start, unsigned nr_pages, page **pages);
unsigned find_get_pages_tag(address_space *mapping, pgoff_t *index, unsigned tag, unsigned nr_pages,
                            page **pages);
pgoff_t page_cache_next_hole(address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(address_space *mapping, pgoff_t index, unsigned long max_scan);
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte);

// Insertion: 0, -EEXIST when the index holds a page, -ENOMEM.
[[nodiscard]] int add_to_page_cache_locked(page *p, address_space *mapping, pgoff_t offset, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_lru(page *p, address_space *mapping, pgoff_t offset, gfp_t gfp);
// Removal of a locked page; the first with interrupts masked, storing shadow.
void __delete_from_page_cache(page *p, void *shadow);
void delete_from_page_cache(page *p);
[[nodiscard]] int replace_page_cache_page(page *old, page *new_page, gfp_t gfp);
// Asks the owner to drop a locked page's private data; nonzero when it did.
int try_to_release_page(page *p, gfp_t gfp);

int pagecache_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata);
int pagecache_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                        page *page, void *fsdata);

// ---- Page lock and waits ---------------------------------------------------------

void unlock_page(page *p);
void __lock_page(page *p);
[[nodiscard]] int __lock_page_killable(page *p);
// 1 when locked; 0 when the fault must be retried (mmap_sem may be released).
int __lock_page_or_retry(page *p, mm_struct *mm, unsigned int fault_flags);
void wait_on_page_bit(page *p, int bit_nr);
[[nodiscard]] int wait_on_page_bit_killable(page *p, int bit_nr);
void add_page_wait_queue(page *p, wait_queue_entry *waiter);
void end_page_writeback(page *p);
void page_endio(page *p, bool is_write, int err);

// Takes the lock if it is free; true when taken.
bool trylock_page(page *p);
void lock_page(page *p);
// 0, or -EINTR when a fatal signal ended the wait.
[[nodiscard]] inline int lock_page_killable(page *p) {
  if (!trylock_page(p))
    return __lock_page_killable(p);
  return 0;
}
inline int lock_page_or_retry(page *p, mm_struct *mm, unsigned int flags) {
  return trylock_page(p) || __lock_page_or_retry(p, mm, flags);
}
inline void wait_on_page_locked(page *p) {
  if (PageLocked(p))
    wait_on_page_bit(compound_head(p), PG_locked);
}
[[nodiscard]] inline int wait_on_page_locked_killable(page *p) {
  if (!PageLocked(p))
    return 0;
  return wait_on_page_bit_killable(compound_head(p), PG_locked);
}
inline void wait_on_page_writeback(page *p) {
  if (PageWriteback(p))
    wait_on_page_bit(p, PG_writeback);
}

// ---- Writeback start, wait and errors ----------------------------------------------

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(address_space *mapping);
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
int filemap_flush(address_space *mapping);
int filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_keep_errors(address_space *mapping);
inline constexpr loff_t LLONG_MAX_OFFSET = 0x7fffffffffffffffll;
inline int filemap_fdatawait(address_space *mapping) {
  return filemap_fdatawait_range(mapping, 0, LLONG_MAX_OFFSET);
}
int file_fdatawait_range(file *file, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait(address_space *mapping);
int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(file *file, loff_t lstart, loff_t lend);
int filemap_check_errors(address_space *mapping);
void __filemap_set_wb_err(address_space *mapping, int err);
int file_check_and_advance_wb_err(file *file);
// Records a write error in the mapping's bits and error sequence.
inline void mapping_set_error(address_space *mapping, int error) {
  if (!error)
    return;
  __filemap_set_wb_err(mapping, error);
  if (error == -ENOSPC)
    set_bit(MAPPING_ENOSPC, &mapping->flags);
  else
    set_bit(MAPPING_EIO, &mapping->flags);
}

// Start-up: the page wait table, then the writeback limits.
void pagecache_init();

// ---- Read, write and fault paths ---------------------------------------------------

// readpage's "the page was truncated and unlocked" result.
inline constexpr int READPAGE_TRUNCATED = 0x80001;
// write_begin flag: allocate without file-system reclaim.
inline constexpr unsigned WRITE_BEGIN_NOFS = 0x2;
// write_begin flag: a zero-length write that only extends the file.
inline constexpr unsigned WRITE_BEGIN_CONT_EXPAND = 0x1;

ssize_t generic_file_read_iter(file_io_control *iocb, iov_iter *iter);
ssize_t generic_file_write_iter(file_io_control *iocb, iov_iter *from);
ssize_t __generic_file_write_iter(file_io_control *iocb, iov_iter *from);
ssize_t generic_write_checks(file_io_control *iocb, iov_iter *from);
ssize_t generic_perform_write(file *file, iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(file_io_control *iocb, iov_iter *from);
// Fault paths for file mappings (results are VM_FAULT_* bits).
unsigned int filemap_fault(vm_fault *vmf);
void filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
unsigned int filemap_page_mkwrite(vm_fault *vmf);
extern const vm_operations_struct generic_file_vm_ops;
int generic_file_mmap(file *file, vm_area_struct *vma);
int generic_file_readonly_mmap(file *file, vm_area_struct *vma);

// An up-to-date page with a reference, or an error pointer.
page *read_cache_page(address_space *mapping, pgoff_t index, int (*filler)(void *data, page *p), void *data);
page *read_cache_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);
inline page *read_mapping_page(address_space *mapping, pgoff_t index, file *file) {
  return read_cache_page(mapping, index, reinterpret_cast<int (*)(void *, page *)>(mapping->a_ops->readpage),
                         file);
}
// A locked page for a write, or NULL.
page *grab_cache_page_write_begin(address_space *mapping, pgoff_t index, unsigned flags);

// The simple file-system library's page operations, for files that live
// only in the page cache: a page never read is a hole of zeroes; a write
// zeroes what it does not cover of a new page, raises the size and dirties.
int simple_readpage(file *file, page *p);
int simple_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       page **pagep, void **fsdata);
int simple_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                     void *fsdata);

// ---- Readahead -------------------------------------------------------------------

inline constexpr unsigned long VM_READAHEAD_PAGES = 32;  // the default window: 128 KiB

void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, pgoff_t offset,
                               unsigned long req_size);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *p,
                                pgoff_t offset, unsigned long req_size);
int force_page_cache_readahead(address_space *mapping, file *filp, pgoff_t offset, unsigned long nr_to_read);
unsigned long __do_page_cache_readahead(address_space *mapping, file *filp, pgoff_t offset,
                                        unsigned long nr_to_read, unsigned long lookahead_size);
int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *data, page *p), void *data);
// The readahead system call: the pages of [offset, offset + count) read
// into the cache; 0, -EBADF for a descriptor not open for reading, -EINVAL
// for a file without page-cache operations.
ZAVIK_ASM_LINKAGE long sys_readahead(int fd, loff_t offset, size_t count);
// The window sizes of the on-demand algorithm, for a limit of max pages.
unsigned long get_init_ra_size(unsigned long size, unsigned long max);
unsigned long get_next_ra_size(unsigned long cur, unsigned long max);

// ---- Truncation and invalidation -----------------------------------------------------

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
void truncate_pagecache(inode *inode, loff_t newsize);
void truncate_setsize(inode *inode, loff_t newsize);
void truncate_pagecache_range(inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode *inode, loff_t from, loff_t to);
int truncate_inode_page(address_space *mapping, page *p);
int generic_error_remove_page(address_space *mapping, page *p);
void do_invalidatepage(page *p, unsigned int offset, unsigned int length);
int invalidate_inode_page(page *p);
unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(address_space *mapping);
void clear_shadow_entry(address_space *mapping, pgoff_t index, void *entry);

}  // namespace zavik
