// Self-tests of the page cache on the target: a 1 MiB ramfs file written
// and read back through the generic buffered paths in pieces that straddle
// pages, cut inside a page and read again; a 1 MiB file area of an address
// space filled by faults and fault-around with the file's bytes; a locking
// lookup that sleeps while the page is truncated and replaced; and the
// instructions a 4 KiB read of a cached page costs.
#include <asm/pgtable.h>
#include <zavik/backing-dev.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>
#include <zavik/vmstat.h>

#include "thread_wait.h"

#include "fs_lookup.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

constexpr loff_t FILE_BYTES = 1 << 20;

unsigned char pattern(loff_t pos) { return static_cast<unsigned char>((pos >> 12) * 7 + pos * 13); }

// A regular file in the root ramfs, opened for the buffered paths.
struct test_file {
  dentry *d = nullptr;
  file f{};

  bool create(const char *name) {
    dentry *root = init_mnt_ns->root->mnt.mnt_root;
    d = lookup_child(root, name);
    if (!d || root->d_inode->i_op->create(root->d_inode, d, 0600, false))
      return false;
    // Writes stamp times and drop set-id bits through the file's path.
    f.f_path.mnt = &init_mnt_ns->root->mnt;
    f.f_path.dentry = d;
    f.f_inode = d->d_inode;
    f.f_mapping = d->d_inode->i_mapping;
    f.f_flags = O_LARGEFILE | O_NOATIME;
    file_ra_state_init(&f.f_ra, f.f_mapping);
    return true;
  }

  ssize_t io(bool write, loff_t pos, void *buf, size_t n) {
    kvec v = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | (write ? WRITE : READ), &v, 1, n);
    file_io_control req = {};
    req.ki_filp = &f;
    req.ki_pos = pos;
    return write ? generic_file_write_iter(&req, &it) : generic_file_read_iter(&req, &it);
  }

  // Unlinks the file; its last reference drops the inode and its pages.
  void remove() {
    if (!d)
      return;
    dentry *root = init_mnt_ns->root->mnt.mnt_root;
    if (d->d_inode) {
      (void)root->d_inode->i_op->unlink(root->d_inode, d);
      d_delete(d);
    }
    dput(d);
    d = nullptr;
  }
};

ZAVIK_SELFTEST(pagecache_ramfs_file, selftest_stage::late) {
  constexpr size_t CHUNK = 3000;  // not a divisor of the page size
  auto *buf = static_cast<unsigned char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
  SELFTEST_CHECK(buf);
  test_file t;
  int err = 0;
  if (!t.create("pagecache-selftest")) {
    selftest_fail("cannot create the file");
    err = 1;
  }
  for (loff_t pos = 0; !err && pos < FILE_BYTES; pos += CHUNK) {
    size_t n = min<size_t>(CHUNK, static_cast<size_t>(FILE_BYTES - pos));
    for (size_t i = 0; i < n; i++)
      buf[i] = pattern(pos + static_cast<loff_t>(i));
    ssize_t done = t.io(true, pos, buf, n);
    if (done != static_cast<ssize_t>(n)) {
      selftest_fail("write at %lld: %d", static_cast<long long>(pos), static_cast<int>(done));
      err = 1;
    }
  }
  if (!err && (t.f.f_inode->i_size != FILE_BYTES || t.f.f_mapping->nrpages != FILE_BYTES / PAGE_SIZE)) {
    selftest_fail("size %lld, %lu pages", static_cast<long long>(t.f.f_inode->i_size), t.f.f_mapping->nrpages);
    err = 1;
  }
  // Read back in pieces of a page and a half, past the end at the last.
  constexpr size_t PIECE = PAGE_SIZE + PAGE_SIZE / 2;
  for (loff_t pos = 0; !err && pos < FILE_BYTES; pos += PIECE) {
    size_t want = min<size_t>(PIECE, static_cast<size_t>(FILE_BYTES - pos));
    ssize_t done = t.io(false, pos, buf, PIECE);
    if (done != static_cast<ssize_t>(want)) {
      selftest_fail("read at %lld: %d", static_cast<long long>(pos), static_cast<int>(done));
      err = 1;
      break;
    }
    for (size_t i = 0; i < want; i++) {
      if (buf[i] != pattern(pos + static_cast<loff_t>(i))) {
        selftest_fail("byte %lld reads 0x%02x", static_cast<long long>(pos) + static_cast<long long>(i), buf[i]);
        err = 1;
        break;
      }
    }
  }
  // Cut inside a page, then grow again: the old tail reads as zeroes.
  if (!err) {
    truncate_setsize(t.f.f_inode, 5000);
    truncate_setsize(t.f.f_inode, 3 * PAGE_SIZE);
    ssize_t done = t.io(false, PAGE_SIZE, buf, PAGE_SIZE);
    if (done != static_cast<ssize_t>(PAGE_SIZE) || buf[5000 - PAGE_SIZE - 1] != pattern(4999) ||
        buf[5000 - PAGE_SIZE] != 0 || buf[PAGE_SIZE - 1] != 0 || t.f.f_mapping->nrpages != 2) {
      selftest_fail("after the cut: read %d, %lu pages", static_cast<int>(done), t.f.f_mapping->nrpages);
      err = 1;
    }
  }
  t.remove();
  kfree(buf);
  return err;
}

// The bytes user space would see at addr of mm (nullptr when unmapped).
const unsigned char *user_bytes(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  if (pgd_none(e))
    return nullptr;
  pte_t pte = *pte_offset(e, addr);
  if (!pte_present(pte))
    return nullptr;
  return static_cast<const unsigned char *>(page_address(pfn_to_page(pte_pfn(pte)))) + (addr & ~PAGE_MASK);
}

// Whether the page at addr shows the file's bytes from pos on.
bool shows_file(mm_struct *mm, unsigned long addr, loff_t pos) {
  const unsigned char *b = user_bytes(mm, addr);
  if (!b)
    return false;
  for (size_t i = 0; i < PAGE_SIZE; i++)
    if (b[i] != pattern(pos + static_cast<loff_t>(i)))
      return false;
  return true;
}

// A private read-only area over a 1 MiB file written in pieces that
// straddle pages: the first fault maps the whole fault-around window from
// the cache, a fault beyond it the next window, faults on the rest map them,
// and every page shows the file's bytes; teardown drops the area's file
// reference and every mapped page.
ZAVIK_SELFTEST(pagecache_file_mapping, selftest_stage::late) {
  constexpr unsigned long BASE = 0x10000000, PAGES = FILE_BYTES / PAGE_SIZE;
  constexpr size_t CHUNK = 3000;
  long mapped0 = global_node_page_state(NR_FILE_MAPPED);
  auto *buf = static_cast<unsigned char *>(kmalloc(CHUNK, GFP_KERNEL));
  SELFTEST_CHECK(buf);
  test_file t;
  int err = t.create("pagecache-mapped") ? 0 : 1;
  for (loff_t pos = 0; !err && pos < FILE_BYTES; pos += CHUNK) {
    size_t n = min<size_t>(CHUNK, static_cast<size_t>(FILE_BYTES - pos));
    for (size_t j = 0; j < n; j++)
      buf[j] = pattern(pos + static_cast<loff_t>(j));
    err = t.io(true, pos, buf, n) != static_cast<ssize_t>(n);
  }
  kfree(buf);
  mm_struct *mm = err ? nullptr : mm_alloc();
  vm_area_struct *vma = mm ? vm_area_alloc(mm) : nullptr;
  if (!vma) {
    if (mm)
      mmput(mm);
    t.remove();
    selftest_fail("set-up failed");
    return 1;
  }
  arch_pick_mmap_layout(mm);
  atomic_set(&t.f.f_count, 2);  // ours, and the area's
  vma->vm_start = BASE;
  vma->vm_end = BASE + PAGES * PAGE_SIZE;
  vma->vm_flags = VM_READ | VM_MAYREAD;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_pgoff = 0;
  vma->vm_file = &t.f;
  err = generic_file_mmap(&t.f, vma);
  down_write(&mm->mmap_sem);
  if (!err)
    err = insert_vm_struct(mm, vma);
  up_write(&mm->mmap_sem);
  if (err) {
    vm_area_free(vma);
    selftest_fail("mapping the file: %d", err);
  }
  unsigned int r0 = 0, r1 = 0, rest = 0;
  bool window = false, next = false, all = !err;
  if (!err) {
    down_read(&mm->mmap_sem);
    r0 = handle_mm_fault(vma, BASE + 3, 0);
    window = user_bytes(mm, BASE + 15 * PAGE_SIZE) && !user_bytes(mm, BASE + 16 * PAGE_SIZE);
    r1 = handle_mm_fault(vma, BASE + 20 * PAGE_SIZE, 0);
    next = user_bytes(mm, BASE + 31 * PAGE_SIZE);
    for (unsigned long i = 0; i < PAGES; i++) {
      unsigned long addr = BASE + i * PAGE_SIZE;
      if (!user_bytes(mm, addr))
        rest |= handle_mm_fault(vma, addr + i % PAGE_SIZE, 0);
      all = all && shows_file(mm, addr, static_cast<loff_t>(i * PAGE_SIZE));
    }
    up_read(&mm->mmap_sem);
  }
  long mapped = global_node_page_state(NR_FILE_MAPPED) - mapped0;
  mmput(mm);
  int count = atomic_read(&t.f.f_count);
  t.remove();
  if (err)
    return 1;
  if ((r0 | r1 | rest) & VM_FAULT_ERROR || !window || !next || !all || mapped != static_cast<long>(PAGES) || count != 1 ||
      global_node_page_state(NR_FILE_MAPPED) != mapped0) {
    selftest_fail("faults 0x%x 0x%x 0x%x, window %d next %d data %d, %ld mapped, file count %d", r0, r1, rest,
                  window, next, all, mapped, count);
    return 1;
  }
  return 0;
}

// The readahead call through a descriptor: refused without one, and for a
// file open for writing only; a file open for reading is accepted.
int readahead_through(dentry *d, u32 mode) {
  path p = {mntget(&init_mnt_ns->root->mnt), dget(d)};
  file *f = alloc_file(&p, mode, d->d_inode->i_fop);
  if (IS_ERR(f))
    return PTR_ERR(f);
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install(static_cast<unsigned>(fd), f);
  int ret = static_cast<int>(sys_readahead(fd, 0, 2 * PAGE_SIZE));
  (void)__close_fd(current->files, static_cast<unsigned>(fd));
  return ret;
}

ZAVIK_SELFTEST(pagecache_readahead_call, selftest_stage::late) {
  test_file t;
  SELFTEST_CHECK(t.create("pagecache-readahead"));
  int unused = static_cast<int>(sys_readahead(1000, 0, PAGE_SIZE));
  int wronly = readahead_through(t.d, FMODE_WRITE);
  int rdonly = readahead_through(t.d, FMODE_READ);
  t.remove();
  SELFTEST_CHECK_EQ(unused, -EBADF);
  SELFTEST_CHECK_EQ(wronly, -EBADF);
  SELFTEST_CHECK_EQ(rdonly, 0);
  return 0;
}

// A file opened by path starts with the readahead window of its device and
// reports only the write-back errors that come after its open: one that an
// earlier opener has seen is not reported again.
ZAVIK_SELFTEST(pagecache_open_state, selftest_stage::late) {
  const char *name = "/pagecache-open";
  file *first = filp_open(name, O_RDWR | O_CREAT, 0600);
  SELFTEST_CHECK(!IS_ERR(first));
  address_space *mapping = first->f_mapping;
  bool ra_ok = first->f_ra.prev_pos == -1 && first->f_ra.ra_pages == mapping_bdi(mapping)->ra_pages;
  mapping_set_error(mapping, -EIO);
  int seen = file_check_and_advance_wb_err(first);
  file *second = filp_open(name, O_RDONLY, 0);
  int later = IS_ERR(second) ? PTR_ERR<int>(second) : file_check_and_advance_wb_err(second);
  // A new error reaches both.
  mapping_set_error(mapping, -ENOSPC);
  int again = file_check_and_advance_wb_err(first);
  int both = IS_ERR(second) ? 0 : file_check_and_advance_wb_err(second);
  if (!IS_ERR(second))
    (void)filp_close(second, nullptr);
  (void)filp_close(first, nullptr);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  SELFTEST_CHECK(ra_ok);
  SELFTEST_CHECK_EQ(seen, -EIO);
  SELFTEST_CHECK_EQ(later, 0);
  SELFTEST_CHECK_EQ(again, -ENOSPC);
  SELFTEST_CHECK_EQ(both, -ENOSPC);
  return 0;
}

// A registered device shows its statistics in debugfs under its name; a
// second registration keeps the first; unregistration removes the files.
ZAVIK_SELFTEST(pagecache_bdi_stats, selftest_stage::late) {
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  SELFTEST_CHECK(bdi);
  int err = bdi_register(bdi, "selftest-%d", 7);
  int again = bdi_register(bdi, "again");
  dentry *dir = bdi->debug_dir, *stats = bdi->debug_stats;
  bool named = dir && stats && !strcmp(reinterpret_cast<const char *>(dir->d_name.name), "selftest-7") &&
               !strcmp(reinterpret_cast<const char *>(stats->d_name.name), "stats");
  char buf[512] = {};
  ssize_t n = -1;
  if (named) {
    file f{};
    f.f_path.dentry = stats;
    f.f_inode = stats->d_inode;
    f.f_op = stats->d_inode->i_fop;
    // The open may put a proxy of the file's operations in the file.
    if (f.f_op->open(stats->d_inode, &f) == 0) {
      loff_t pos = 0;
      n = f.f_op->read(&f, buf, sizeof(buf) - 1, &pos);
      f.f_op->release(stats->d_inode, &f);
    }
  }
  bdi_unregister(bdi);
  bool removed = !bdi->debug_dir && !bdi->debug_stats;
  bdi_put(bdi);
  SELFTEST_CHECK_EQ(err, 0);
  SELFTEST_CHECK_EQ(again, 0);
  SELFTEST_CHECK(named);
  SELFTEST_CHECK(n > 0);
  SELFTEST_CHECK(!strncmp(buf, "BdiWriteback:", 13));
  // The device is on the registered list while its file is read.
  const char *listed = strstr(buf, "\nbdi_list:");
  SELFTEST_CHECK(listed);
  listed += 10;
  while (*listed == ' ')
    listed++;
  SELFTEST_CHECK(!strncmp(listed, "1\nstate:", 8));
  SELFTEST_CHECK(removed);
  return 0;
}

// A registered device appears in sysfs as /sys/class/bdi/<name>: writing 130
// to its read_ahead_kb stores 32 pages and reads back as 128; its files go
// with unregistration.
ZAVIK_SELFTEST(pagecache_bdi_sysfs, selftest_stage::late) {
  file_system_type *type = get_fs_type("sysfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  scope_exit unmount([&] { kern_unmount(mnt); });
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  SELFTEST_CHECK(bdi);
  scope_exit put_bdi([&] { bdi_put(bdi); });
  SELFTEST_CHECK_EQ(bdi_register(bdi, "selftest-sysfs"), 0);
  const char *ra = "class/bdi/selftest-sysfs/read_ahead_kb";
  file *f = file_open_root(mnt->mnt_root, mnt, ra, O_RDWR, 0);
  ssize_t wrote = -1, got = -1;
  char buf[16] = {};
  if (!IS_ERR(f)) {
    loff_t pos = 0;
    wrote = kernel_write(f, "130", 3, &pos);
    pos = 0;
    got = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    filp_close(f, nullptr);
  }
  unsigned long pages = bdi->ra_pages;
  file *stable = file_open_root(mnt->mnt_root, mnt, "class/bdi/selftest-sysfs/stable_pages_required", O_WRONLY, 0);
  bdi_unregister(bdi);
  file *gone = file_open_root(mnt->mnt_root, mnt, ra, O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  SELFTEST_CHECK_EQ(wrote, 3);
  SELFTEST_CHECK_EQ(pages, 32ul);
  SELFTEST_CHECK_EQ(got, 4);
  SELFTEST_CHECK(!strcmp(buf, "128\n"));
  // The read-only file refuses a writer.
  SELFTEST_CHECK_EQ(PTR_ERR(stable), -EACCES);
  SELFTEST_CHECK_EQ(PTR_ERR(gone), -ENOENT);
  return 0;
}

// What the locking lookup of the other thread came back with.
struct lock_lookup {
  address_space *mapping;
  page *got;
  bool locked;
  address_space *got_mapping;
  bool done;
};

int lock_lookup_thread(void *arg) {
  auto *l = static_cast<lock_lookup *>(arg);
  l->got = pagecache_get_page(l->mapping, 0, FIND_LOCK, 0);
  if (l->got) {
    l->locked = PageLocked(l->got);
    l->got_mapping = l->got->mapping;
    unlock_page(l->got);
    put_page(l->got);
  }
  l->done = true;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// A thread sleeps for the lock of a page that this one holds, truncates
// and replaces with a new page before letting go: the thread comes back
// with the new page, locked and in the file.
ZAVIK_SELFTEST(pagecache_lock_truncated_page, selftest_stage::late) {
  test_file t;
  SELFTEST_CHECK(t.create("pagecache-lock"));
  address_space *mapping = t.f.f_mapping;
  page *old_page = find_or_create_page(mapping, 0, GFP_KERNEL);
  SELFTEST_CHECK(old_page);
  SetPageUptodate(old_page);
  static lock_lookup l;
  l = {mapping, nullptr, false, nullptr, false};
  task_struct *thread = kthread_create(lock_lookup_thread, &l, "pagecache-lock");
  if (IS_ERR(thread)) {
    unlock_page(old_page);
    put_page(old_page);
    t.remove();
    selftest_fail("cannot start the thread");
    return 1;
  }
  wake_up_process(thread);
  bool slept = wait_until([&] { return thread->state == TASK_UNINTERRUPTIBLE && !thread->on_rq; });
  delete_from_page_cache(old_page);
  page *new_page = find_or_create_page(mapping, 0, GFP_KERNEL);
  if (new_page) {
    SetPageUptodate(new_page);
    unlock_page(new_page);
  }
  unlock_page(old_page);
  bool done = wait_until([&] { return l.done; });
  kthread_stop(thread);
  put_page(old_page);
  if (new_page)
    put_page(new_page);
  t.remove();
  SELFTEST_CHECK(slept);
  SELFTEST_CHECK(new_page);
  SELFTEST_CHECK(done);
  SELFTEST_CHECK(l.got == new_page);
  SELFTEST_CHECK(l.locked);
  SELFTEST_CHECK(l.got_mapping == mapping);
  return 0;
}

// Retired instructions, from performance counter 0 counting event 1 in
// every mode.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

ZAVIK_SELFTEST(pagecache_read_bench, selftest_stage::late) {
  constexpr int ROUNDS = 64;
  auto *buf = static_cast<unsigned char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  SELFTEST_CHECK(buf);
  test_file t;
  int err = 0;
  memset(buf, 0x5a, PAGE_SIZE);
  if (!t.create("pagecache-bench") || t.io(true, 0, buf, PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE)) {
    selftest_fail("cannot write the file");
    err = 1;
  }
  u32 insns = 0;
  if (!err) {
    // One read first, so that the timed ones all find the page cached.
    (void)t.io(false, 0, buf, PAGE_SIZE);
    perf_start();
    u32 start = perf_read();
    for (int i = 0; i < ROUNDS && !err; i++)
      err = t.io(false, 0, buf, PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE);
    insns = (perf_read() - start) / ROUNDS;
    if (err)
      selftest_fail("a timed read came back short");
  }
  t.remove();
  kfree(buf);
  if (!err)
    printk(KERN_INFO "pagecache bench: 4 KiB read of a cached page through generic_file_read_iter %u instructions (report)\n",
           insns);
  return err;
}

}  // namespace

}  // namespace zavik
