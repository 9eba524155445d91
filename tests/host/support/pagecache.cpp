// Host halves of the services the page-cache code calls in other
// subsystems, each doing what the kernel's stand-in or the real service does
// with no process, no buffer heads and no tmpfs: weak, so the page-cache
// tests (or fuller halves elsewhere) can replace them.
#include <memory>
#include <vector>

#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/timer.h>
#include <zavik/wait.h>
#include <zavik/writeback.h>

#include <host/services.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zavik {

// No swap area in these programs: no slot and no page in the swap cache.
__weak address_space *swapper_spaces[30];
__weak long total_swap_pages;
__weak atomic_t nr_swap_pages;
__weak void show_swap_cache_info() {}

namespace {
[[noreturn]] void no_page_cache(const char *what) {
  fprintf(stderr, "%s: this test program has no page cache\n", what);
  abort();
}
}  // namespace

__weak bool shmem_mapping(address_space *) { return false; }
// No compound user pages: a frame's own map count.
__weak int __page_mapcount(page *p) { return atomic_read(&p->_mapcount) + 1; }
__weak void touch_atime(const path *) {}
__weak int file_remove_privs(file *) { return 0; }
__weak int file_update_time(file *) { return 0; }
__weak int vfs_fsync_range(file *, loff_t, loff_t, int) { return -EINVAL; }
__weak int try_to_free_buffers(page *) { return 1; }
__weak void block_invalidatepage(page *, unsigned int, unsigned int) {}
__weak void unmap_mapping_range(address_space *, loff_t, loff_t, int) {}
__weak int page_mkclean(page *) { return 0; }
__weak long nr_blockdev_pages() { return 0; }  // no block device caches pages
__weak int send_sig(int, task_struct *, int) { return 0; }

// I/O sleeps: the untimed one is a schedule (the test's hook ends it); a
// timed one finds its time already passed.
__weak void io_schedule() { schedule(); }
__weak long io_schedule_timeout(long) { return 0; }

// A keyed wake-up that stops after one exclusive waiter; the host queue is
// never long enough to need the bookmark.
__weak void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                          wait_queue_entry *) {
  __wake_up(wq_head, mode, 1, key);
}

__weak void synchronize_sched() { synchronize_rcu(); }

// Programs without the file table only count references: their files are
// the tests' own records.
__weak void fput(file *f) { atomic_dec(&f->f_count); }
// ... and have no descriptor table: no descriptor is open.
__weak unsigned long __fdget(unsigned int) { return 0; }

// The VFS test programs carry no page cache: their files never hold a page,
// so evicting or resizing one has nothing to drop, and a data read or write
// would be a test that belongs with the page-cache tests.
__weak void truncate_inode_pages_final(address_space *mapping) {
  if (mapping->nrpages || mapping->nrexceptional)
    no_page_cache("truncate_inode_pages_final of a mapping with pages");
}
__weak void truncate_setsize(inode *inode, loff_t newsize) {
  if (inode->i_mapping->nrpages || inode->i_mapping->nrexceptional)
    no_page_cache("truncate_setsize of a file with pages");
  inode->i_size = newsize;
}
__weak ssize_t generic_file_read_iter(file_io_control *, iov_iter *) { no_page_cache("generic_file_read_iter"); }
__weak ssize_t generic_file_write_iter(file_io_control *, iov_iter *) { no_page_cache("generic_file_write_iter"); }
__weak int generic_file_mmap(file *, vm_area_struct *) { no_page_cache("generic_file_mmap"); }
__weak int __set_page_dirty_no_writeback(page *) { no_page_cache("__set_page_dirty_no_writeback"); }
__weak int simple_readpage(file *, page *) { no_page_cache("simple_readpage"); }
__weak int simple_write_begin(file *, address_space *, loff_t, unsigned, unsigned, page **, void **) {
  no_page_cache("simple_write_begin");
}
__weak int simple_write_end(file *, address_space *, loff_t, unsigned, unsigned, page *, void *) {
  no_page_cache("simple_write_end");
}

// Without a page cache a link's target is kept beside its inode (until the
// program ends, so it stays reachable) and read as an in-memory link.
__weak int page_symlink(inode *in, const char *symname, int len) {
  static std::vector<std::unique_ptr<char[]>> targets;
  targets.emplace_back(new char[static_cast<size_t>(len)]);
  memcpy(targets.back().get(), symname, static_cast<size_t>(len));
  in->i_link = targets.back().get();
  in->i_size = len - 1;
  return 0;
}
namespace {
const char *kept_link(dentry *, inode *in, delayed_call *) { return in->i_link; }
}  // namespace
__weak extern const inode_operations page_symlink_inode_operations = {.get_link = kept_link};

// Programs without the writeback code keep no dirty pages: no limits to
// report, and every node may take pages about to be dirtied.
__weak void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}
__weak bool node_dirty_ok(pglist_data *) { return true; }

}  // namespace zavik
