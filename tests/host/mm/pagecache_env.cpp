// The page-cache host programs' boot and the services their sources call in
// other subsystems (see pagecache_env.h).
#include "pagecache_env.h"

#include <gtest/gtest.h>

#include "boot_allocator.h"

#include <zavik/filelock.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/device.h>
#include <zavik/fcntl.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/timekeeping.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <host/kservices.h>
#include <host/services.h>

namespace zavik {

unsigned long min_low_pfn;
unsigned long max_low_pfn;
int default_bdi_init();
int bdi_class_init();

// The one task, a full record: the write and throttle paths read its
// dirtied-page counts and its priority.
__weak task_struct *get_current() {
  alignas(8) static unsigned char stack[THREAD_SIZE];
  static task_struct task;
  if (!task.stack) {
    task.stack = stack;
    task.nr_dirtied_pause = 32;
    task.prio = 120;
  }
  return &task;
}
// Page reclaim is not part of these programs: its detach of a clean page.
__weak int remove_mapping(address_space *mapping, page *p) {
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    irq_save_guard guard;
    if (atomic_cmpxchg(&p->_refcount, 2, 0) != 2)
      return 0;
    if (PageDirty(p)) {
      atomic_set(&p->_refcount, 2);
      return 0;
    }
    __delete_from_page_cache(p, nullptr);
  }
  if (freepage)
    freepage(p);
  atomic_set(&p->_refcount, 1);
  return 1;
}
// No page carries buffer heads.
__weak int __set_page_dirty_buffers(page *p) { return __set_page_dirty_nobuffers(p); }
// No block device exists in these programs: no inode is a device's own,
// and device nodes get the empty table.
__weak super_block *blockdev_superblock;
__weak block_device *I_BDEV(inode *) { return nullptr; }
extern __weak const file_operations def_blk_fops = {};
__weak void bd_forget(inode *inode) { inode->i_bdev = nullptr; }
__weak int sync_mapping_buffers(address_space *) { return 0; }
__weak int blkdev_issue_flush(block_device *, gfp_t, u64 *) { return -ENXIO; }
// No inode here is marked bad; a super block's s_umount is free unless a
// test holds it.
__weak bool is_bad_inode(const inode *) { return false; }
__weak bool trylock_super(super_block *sb) { return down_read_trylock(&sb->s_umount); }

// Delayed work (the flushers): an item waits, whatever its delay, until the
// test runs the waiting items.
namespace {
LIST_HEAD(delayed_items);
}  // namespace
__weak void delayed_work_timer_fn(unsigned long) {}
__weak bool queue_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long) {
  if (dwork->work.data & WORK_STRUCT_PENDING)
    return false;
  dwork->work.data |= WORK_STRUCT_PENDING;
  list_add_tail(&dwork->work.entry, &delayed_items);
  return true;
}
__weak bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return !queue_delayed_work_on(cpu, wq, dwork, delay);
}
__weak bool flush_delayed_work(delayed_work *dwork) {
  if (!(dwork->work.data & WORK_STRUCT_PENDING))
    return false;
  list_del_init(&dwork->work.entry);
  dwork->work.data &= ~WORK_STRUCT_PENDING;
  dwork->work.func(&dwork->work);
  return true;
}
int pagecache_env::run_delayed_work() {
  int ran = 0;
  // Items queued while these run (a flusher rearming itself) wait for the next call.
  LIST_HEAD(now);
  list_splice_init(&delayed_items, &now);
  while (!list_empty(&now)) {
    work_struct *work = list_first_entry(&now, work_struct, entry);
    list_del_init(&work->entry);
    work->data &= ~WORK_STRUCT_PENDING;
    work->func(work);
    ran++;
  }
  return ran;
}
// The inode code's credentials: the boot task's, root in group 0.
__weak u32 current_fsuid() { return 0; }
__weak u32 current_fsgid() { return 0; }
__weak bool in_group_p(u32 gid) { return gid == 0; }
__weak bool capable_wrt_inode_uidgid(const inode *, int) { return true; }
__weak bool capable(int) { return true; }
// The fault code's entry installer: nothing is mapped.
__weak unsigned int alloc_set_pte(vm_fault *, page *) { return 0; }
// The super block's freeze levels, counted.
int pagecache_env::freeze_level_depth[SB_FREEZE_LEVELS + 1];
__weak int __sb_start_write(super_block *, int level, bool) {
  pagecache_env::freeze_level_depth[level]++;
  return 1;
}
__weak void __sb_end_write(super_block *, int level) { pagecache_env::freeze_level_depth[level]--; }
// Sequence-file output into the record's own buffer, as the backing-device
// stats file writes it (the host library's stand-in keeps its text elsewhere).
__weak void seq_printf(seq_file *m, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
  va_end(ap);
  m->count = m->count + static_cast<size_t>(n) < m->size ? m->count + static_cast<size_t>(n) : m->size;
}
// No character devices: the inode code's hooks for them see none.
__weak void cd_forget(inode *) {}
extern const file_operations def_chr_fops;
const file_operations def_chr_fops = {};
__weak void locks_free_lock_context(inode *) {}
extern const file_operations pipefifo_fops;
const file_operations pipefifo_fops = {};
// What the generic sysctl handlers reach beyond the page-cache settings.
__weak int suid_dumpable;
__weak char core_pattern[128] = "core";
__weak unsigned long get_taint() { return host::taint_mask; }
__weak unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
__weak unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
// The wall clock the inode code stamps times with.
__weak timespec64 current_kernel_time64() { return {1000, 0}; }

// The device core as backing devices use it: class devices that count their
// references; the last one frees a device the fake made (the core itself is
// tested on its own).
std::map<device *, int> pagecache_env::device_refs;
std::map<device *, bool> pagecache_env::device_made;
__weak class_ *__class_create(module *, const char *name, lock_class_key *) {
  auto *cls = new class_{};
  cls->name = name;
  return cls;
}
__weak device *device_create_vargs(class_ *cls, device *, u32 devt, void *drvdata, const char *fmt, va_list args) {
  auto *dev = new device{};
  char name[64];
  vsnprintf(name, sizeof(name), fmt, args);
  dev->init_name = strdup(name);
  dev->cls = cls;
  dev->devt = devt;
  dev->driver_data = drvdata;
  pagecache_env::device_refs[dev] = 1;
  pagecache_env::device_made[dev] = true;
  return dev;
}
__weak device *get_device(device *dev) {
  pagecache_env::device_refs[dev]++;
  return dev;
}
__weak void put_device(device *dev) {
  if (--pagecache_env::device_refs[dev] == 0 && pagecache_env::device_made[dev]) {
    free(const_cast<char *>(dev->init_name));
    delete dev;
  }
}
__weak void device_unregister(device *dev) { put_device(dev); }

namespace {

constexpr unsigned long RAM_PAGES = 4096;  // 16 MiB
constexpr unsigned long KERNEL_PAGES = 64;
alignas(4096) unsigned char arena[RAM_PAGES * PAGE_SIZE];

}  // namespace

void pagecache_env::boot_once() {
  static bool booted;
  if (booted)
    return;
  booted = true;
  ASSERT_TRUE(host::boot_page_allocator(arena, RAM_PAGES, KERNEL_PAGES));
  radix_tree_init();
  pagecache_init();
  ASSERT_EQ(bdi_class_init(), 0);
  ASSERT_EQ(default_bdi_init(), 0);
  ASSERT_EQ(workingset_init(), 0);
}

unsigned long pagecache_env::free_pages_now() {
  drain_local_pages(nullptr);
  return global_zone_page_state(NR_FREE_PAGES);
}

namespace {
hlist_head test_inode_hash;
}  // namespace

void pagecache_env::test_file::open_test_file(const address_space_operations *aops) {
  bdi = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(bdi, nullptr);
  bdi->ra_pages = VM_READAHEAD_PAGES;
  bdi->capabilities = 0;
  sb.s_bdi = bdi;
  sb.s_maxbytes = 0x7fffffffffffffffll;
  sb.s_blocksize_bits = PAGE_SHIFT;
  INIT_LIST_HEAD(&sb.s_inodes_wb);
  inode_init_once(&ino);
  ino.i_sb = &sb;
  ino.i_mode = S_IFREG | 0644;
  ino.i_blkbits = PAGE_SHIFT;
  mapping = &ino.i_data;
  mapping->host = &ino;
  mapping->a_ops = aops;
  mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
  ino.i_mapping = mapping;
  // Hashed, as an inode of a mounted file system: dirtying queues it.
  hlist_add_head(&ino.i_hash, &test_inode_hash);
  filp.f_inode = &ino;
  filp.f_mapping = mapping;
  filp.f_flags = O_LARGEFILE | O_NOATIME;
  file_ra_state_init(&filp.f_ra, mapping);
}

void pagecache_env::test_file::close_test_file() {
  if (!bdi)
    return;
  truncate_inode_pages_final(mapping);
  lru_add_drain();
  list_del_init(&ino.i_io_list);
  hlist_del_init(&ino.i_hash);
  bdi_put(bdi);
  bdi = nullptr;
}

}  // namespace zavik
