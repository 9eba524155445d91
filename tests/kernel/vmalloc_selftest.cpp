// Self-tests of kernel virtual areas on the target: a vmalloc block is
// mapped in every page through the kernel page tables and ends in an unmapped
// guard page, a bad vfree leaves the block alone, and sizes round to pages;
// /proc/vmallocinfo lists the areas.
#include <zavik/io.h>
#include <asm/pgtable.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

// Stores value at addr: 0, or -EFAULT when the store faulted.
int probe_store(volatile unsigned long *addr, unsigned long value) {
  int err = 0;
  __asm__ __volatile__(
      "\t.set push\n"
      "\t.set noreorder\n"
      "1:\tsw %[value], 0(%[addr])\n"
      "2:\n"
      "\t.section .fixup, \"ax\"\n"
      "3:\tli %[err], %[efault]\n"
      "\tj 2b\n"
      "\t nop\n"
      "\t.previous\n"
      "\t.section __ex_table, \"a\"\n"
      "\t.word 1b, 3b\n"
      "\t.previous\n"
      "\t.set pop"
      : [err] "+r"(err)
      : [addr] "r"(addr), [value] "r"(value), [efault] "i"(-EFAULT)
      : "memory");
  return err;
}

ZAVIK_SELFTEST(vmalloc_guard_page, selftest_stage::irqs_on) {
  constexpr unsigned long size = 1ul << 20;
  // Frames on the per-CPU lists do not count as free: drain them first.
  drain_local_pages(nullptr);
  unsigned long free_before = nr_free_pages();
  auto *p = static_cast<unsigned long *>(vmalloc(size));
  SELFTEST_CHECK(p);
  unsigned long a = reinterpret_cast<unsigned long>(p);
  SELFTEST_CHECK(a >= VMALLOC_START && a + size < VMALLOC_END);
  vm_struct *area = find_vm_area(p);
  SELFTEST_CHECK(area && area->addr == p);
  SELFTEST_CHECK_EQ(area->size, size + PAGE_SIZE);
  SELFTEST_CHECK_EQ(area->nr_pages, size / PAGE_SIZE);
  // Every page takes a write and keeps it; each is its own frame.
  for (unsigned long off = 0; off < size; off += PAGE_SIZE)
    SELFTEST_CHECK_EQ(probe_store(p + off / sizeof(*p), a + off), 0);
  for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
    SELFTEST_CHECK_EQ(p[off / sizeof(*p)], a + off);
    SELFTEST_CHECK(vmalloc_to_page(p + off / sizeof(*p)) == area->pages[off / PAGE_SIZE]);
  }
  // The page behind the end is the guard: unmapped, so a write faults.
  SELFTEST_CHECK(!vmalloc_to_page(p + size / sizeof(*p)));
  SELFTEST_CHECK_EQ(probe_store(p + size / sizeof(*p), 1), -EFAULT);
  SELFTEST_CHECK(nr_free_pages() + size / PAGE_SIZE <= free_before);

  // An address inside the block is refused with a warning, unaligned or
  // page-aligned (no area starts there); the block stays.
  vfree(reinterpret_cast<char *>(p) + 8);
  SELFTEST_CHECK(find_vm_area(p) == area);
  vfree(reinterpret_cast<char *>(p) + PAGE_SIZE);
  SELFTEST_CHECK(find_vm_area(p) == area);
  SELFTEST_CHECK_EQ(area->nr_pages, size / PAGE_SIZE);
  SELFTEST_CHECK(vmalloc_to_page(p + PAGE_SIZE / sizeof(*p)) == area->pages[1]);
  SELFTEST_CHECK_EQ(p[0], a);
  SELFTEST_CHECK_EQ(p[PAGE_SIZE / sizeof(*p)], a + PAGE_SIZE);
  vfree(p);
  SELFTEST_CHECK(!find_vm_area(p));
  // The 256 frames are back; what stays is the new page table of the
  // range's directory slot and the slabs that took the records and the page
  // array.
  drain_local_pages(nullptr);
  SELFTEST_CHECK(nr_free_pages() + 4 >= free_before);
  vfree(nullptr);

  // One byte takes a page and its guard; zero bytes are refused with the
  // allocation-failure report.
  void *small = vmalloc(1);
  SELFTEST_CHECK(small);
  SELFTEST_CHECK_EQ(find_vm_area(small)->size, 2 * PAGE_SIZE);
  SELFTEST_CHECK_EQ(find_vm_area(small)->nr_pages, 1);
  vfree(small);
  SELFTEST_CHECK(!vmalloc(0));
  return 0;
}

// Copies from and to the range: a page and its guard read as the page and
// zeros, an I/O area reads as zeros and takes no write, and an area whose
// page tables were made ahead shows each page's entry.
ZAVIK_SELFTEST(vmalloc_vread_vwrite, selftest_stage::late) {
  static char buf[2 * PAGE_SIZE];
  auto *p = static_cast<char *>(vmalloc(PAGE_SIZE));
  SELFTEST_CHECK(p);
  memset(p, 0xaa, PAGE_SIZE);
  memset(buf, 0x11, sizeof buf);
  SELFTEST_CHECK_EQ(vread(buf, p, sizeof buf), static_cast<long>(sizeof buf));
  SELFTEST_CHECK_EQ(static_cast<unsigned char>(buf[0]), 0xaau);
  SELFTEST_CHECK_EQ(static_cast<unsigned char>(buf[PAGE_SIZE - 1]), 0xaau);
  SELFTEST_CHECK_EQ(buf[PAGE_SIZE], 0);
  SELFTEST_CHECK_EQ(buf[sizeof buf - 1], 0);
  char word[4] = {1, 2, 3, 4};
  SELFTEST_CHECK_EQ(vwrite(word, p + PAGE_SIZE - 2, 4), 4);
  SELFTEST_CHECK_EQ(p[PAGE_SIZE - 2], 1);
  SELFTEST_CHECK_EQ(p[PAGE_SIZE - 1], 2);
  vfree(p);

  u32 *ptes[2] = {};
  vm_struct *io = alloc_vm_area(2 * PAGE_SIZE, ptes);
  SELFTEST_CHECK(io);
  SELFTEST_CHECK(ptes[0] && ptes[1] && ptes[0] != ptes[1]);
  SELFTEST_CHECK(!(*ptes[0] & _PAGE_PRESENT));
  memset(buf, 0x11, sizeof buf);
  SELFTEST_CHECK_EQ(vread(buf, static_cast<char *>(io->addr), PAGE_SIZE), static_cast<long>(PAGE_SIZE));
  SELFTEST_CHECK_EQ(buf[0], 0);
  SELFTEST_CHECK_EQ(buf[PAGE_SIZE - 1], 0);
  SELFTEST_CHECK_EQ(vwrite(word, static_cast<char *>(io->addr), 4), 0);
  void *addr = io->addr;
  free_vm_area(io);
  SELFTEST_CHECK(!find_vm_area(addr));
  return 0;
}

// Temporary mappings: small ones share a 4 MiB block, each taking a
// power-of-two run of its pages (3 pages take 4); a block's pages are handed
// out in order until it is full, and larger mappings get a range of their own.
ZAVIK_SELFTEST(vmalloc_map_ram_blocks, selftest_stage::irqs_on) {
  constexpr unsigned long block = 1024 * PAGE_SIZE;
  constexpr unsigned int big = 33;
  const u32 prot = _PAGE_KERNEL_BITS | _page_cachable_default | PTE_GLOBAL;
  page *pages[big];
  for (unsigned int i = 0; i < big; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    SELFTEST_CHECK(pages[i]);
    *static_cast<unsigned long *>(page_address(pages[i])) = 0x5a000000ul + i;
  }
  auto *a = static_cast<unsigned long *>(vm_map_ram(pages, 3, -1, prot));
  auto *b = static_cast<unsigned long *>(vm_map_ram(pages, 3, -1, prot));
  SELFTEST_CHECK(a && b);
  unsigned long base = reinterpret_cast<unsigned long>(a);
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(b), base + 4 * PAGE_SIZE);
  // Each page of a mapping shows its own frame.
  for (unsigned int i = 0; i < 3; i++) {
    SELFTEST_CHECK_EQ(a[i * PAGE_SIZE / sizeof(*a)], 0x5a000000ul + i);
    SELFTEST_CHECK_EQ(b[i * PAGE_SIZE / sizeof(*b)], 0x5a000000ul + i);
  }
  // A mapping larger than 32 pages lies outside any block's range.
  auto *c = static_cast<unsigned long *>(vm_map_ram(pages, big, -1, prot));
  SELFTEST_CHECK(c);
  unsigned long cb = reinterpret_cast<unsigned long>(c);
  SELFTEST_CHECK(cb + big * PAGE_SIZE <= (base & ~(block - 1)) || cb >= (base & ~(block - 1)) + block);
  SELFTEST_CHECK_EQ(c[(big - 1) * PAGE_SIZE / sizeof(*c)], 0x5a000000ul + big - 1);
  vm_unmap_ram(c, big);
  // The rest of the block in 4-page runs, then the next run opens a new block.
  unsigned long start = base & ~(block - 1);
  SELFTEST_CHECK_EQ(start, base);
  static void *runs[256];
  unsigned int nruns = 0;
  runs[nruns++] = a;
  runs[nruns++] = b;
  for (unsigned long off = 8 * PAGE_SIZE; off < block; off += 4 * PAGE_SIZE) {
    void *m = vm_map_ram(pages, 4, -1, prot);
    SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(m), start + off);
    runs[nruns++] = m;
  }
  void *next = vm_map_ram(pages, 1, -1, prot);
  SELFTEST_CHECK(next);
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(next) & (block - 1), 0ul);
  SELFTEST_CHECK(reinterpret_cast<unsigned long>(next) != start);
  for (unsigned int i = 0; i < nruns; i++)
    vm_unmap_ram(runs[i], i < 2 ? 3 : 4);
  vm_unmap_ram(next, 1);
  vm_unmap_aliases();
  for (page *p : pages)
    __free_page(p);
  return 0;
}

}  // namespace

namespace {

char info[32768];

// A copy of the line of the text in info whose range starts at addr,
// without its newline; nullptr when there is none.
const char *info_line(const void *addr) {
  static char found[160];
  char start[16];
  snprintf(start, sizeof start, "0x%08lx-", reinterpret_cast<unsigned long>(addr));
  for (const char *line = info; *line;) {
    const char *nl = strchr(line, '\n');
    if (!nl)
      return nullptr;
    if (!strncmp(line, start, strlen(start))) {
      size_t n = min(static_cast<size_t>(nl - line), sizeof found - 1);
      memcpy(found, line, n);
      found[n] = '\0';
      return found;
    }
    line = nl + 1;
  }
  return nullptr;
}

// The mode of a /proc file, through a private mount; 0 when it cannot be opened.
umode_t proc_file_mode(const char *path) {
  file_system_type *type = get_fs_type("proc");
  if (!type)
    return 0;
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt))
    return 0;
  umode_t mode = 0;
  file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
  if (!IS_ERR(f)) {
    mode = file_inode(f)->i_mode;
    __fput_sync(f);
  }
  kern_unmount(mnt);
  return mode;
}

}  // namespace

// /proc/vmallocinfo: one line per area in address order, with its size
// (guard included), caller, page count, the physical address of an I/O area
// and its kind; a freed area is gone; only root may read the file.
ZAVIK_SELFTEST(vmalloc_proc_info, selftest_stage::late) {
  const u32 prot = _PAGE_KERNEL_BITS | _page_cachable_default | PTE_GLOBAL;
  page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  SELFTEST_CHECK(pages[0] && pages[1]);
  void *three = vmalloc(3 * PAGE_SIZE);
  void *user = vmalloc_user(PAGE_SIZE);
  void *big = vmalloc(1025 * PAGE_SIZE);  // its page array is larger than a page
  void *mapped = vmap(pages, 2, VM_MAP, prot);
  void *io = __ioremap(0x20000000, 0x100, _CACHE_UNCACHED);  // above the uncached window
  SELFTEST_CHECK(three && user && big && mapped && io);
  const struct {
    const void *addr;
    unsigned long size;
    const char *tail;
  } want[] = {
      {three, 4 * PAGE_SIZE, " pages=3 vmalloc"},
      {user, 2 * PAGE_SIZE, " pages=1 vmalloc user"},
      {big, 1026 * PAGE_SIZE, " pages=1025 vmalloc vpages"},
      {mapped, 3 * PAGE_SIZE, " pages=0 vmap"},
      {io, 2 * PAGE_SIZE, " pages=0 phys=0x20000000 ioremap"},
  };

  SELFTEST_CHECK_EQ(proc_file_mode("vmallocinfo"), S_IFREG | 0400);
  long len = read_pseudo("proc", "vmallocinfo", info, sizeof info);
  SELFTEST_CHECK(len > 0 && static_cast<size_t>(len) < sizeof info - 1);
  // Fixed-width hexadecimal starts: address order is text order.
  for (const char *line = info, *prev = nullptr; *line; prev = line, line = strchr(line, '\n') + 1) {
    SELFTEST_CHECK(!strncmp(line, "0x", 2) && strchr(line, '\n'));
    SELFTEST_CHECK(!prev || strncmp(prev, line, 10) < 0);
  }
  for (const auto &w : want) {
    const vm_struct *area = find_vm_area(w.addr);
    SELFTEST_CHECK(area && area->caller);
    char expect[128];
    unsigned long a = reinterpret_cast<unsigned long>(w.addr);
    snprintf(expect, sizeof expect, "0x%08lx-0x%08lx %7lu %pS%s", a, a + w.size, w.size, area->caller, w.tail);
    const char *line = info_line(w.addr);
    if (!line || strcmp(line, expect)) {
      selftest_fail("vmallocinfo: \"%s\", expected \"%s\"", line ? line : "(none)", expect);
      return 1;
    }
  }

  vfree(three);
  len = read_pseudo("proc", "vmallocinfo", info, sizeof info);
  SELFTEST_CHECK(len > 0);
  SELFTEST_CHECK(!info_line(three));
  SELFTEST_CHECK(info_line(user));
  vfree(user);
  vfree(big);
  vunmap(mapped);
  iounmap(io);
  for (page *p : pages)
    __free_page(p);
  return 0;
}

namespace {

vm_struct *purge_victim;
int purge_calls;

// A purge notifier that gives back one area when it has one.
int free_victim(notifier_block *, unsigned long, void *data) {
  purge_calls++;
  if (purge_victim) {
    vunmap(purge_victim->addr);
    purge_victim = nullptr;
    ++*static_cast<unsigned long *>(data);
  }
  return NOTIFY_OK;
}

notifier_block purge_nb = {.notifier_call = free_victim, .next = nullptr, .priority = 0};

}  // namespace

// A request that does not fit its range purges, asks the purge notifiers and
// tries again while one of them frees something; when none does, it fails
// with the warning.
ZAVIK_SELFTEST(vmalloc_range_exhausted, selftest_stage::late) {
  const unsigned long end = VMALLOC_END, start = end - 2 * PAGE_SIZE;
  // One page with its guard fills the range.
  vm_struct *a = __get_vm_area(PAGE_SIZE, 0, start, end);
  SELFTEST_CHECK(a && a->addr == reinterpret_cast<void *>(start));
  SELFTEST_CHECK_EQ(register_vmap_purge_notifier(&purge_nb), 0);
  purge_victim = a;
  purge_calls = 0;
  vm_struct *b = __get_vm_area(PAGE_SIZE, 0, start, end);
  int calls_freeing = purge_calls;
  purge_calls = 0;
  vm_struct *c = __get_vm_area(PAGE_SIZE, 0, start, end);
  int calls_failing = purge_calls;
  SELFTEST_CHECK_EQ(unregister_vmap_purge_notifier(&purge_nb), 0);
  SELFTEST_CHECK(b && b->addr == reinterpret_cast<void *>(start));
  SELFTEST_CHECK_EQ(calls_freeing, 1);
  SELFTEST_CHECK(!c);
  SELFTEST_CHECK_EQ(calls_failing, 1);
  vunmap(b->addr);
  return 0;
}

// A vmalloc that runs out of pages half-way reports it and gives every page
// it took back.
ZAVIK_SELFTEST(vmalloc_pages_exhausted, selftest_stage::late) {
  const u32 prot = _PAGE_KERNEL_BITS | _page_cachable_default | PTE_GLOBAL;
  drain_local_pages(nullptr);
  unsigned long free_before = nr_free_pages();
  // More than is free, not more than the RAM, so the range is reserved and
  // the page allocation fails (retrying hard, but without the OOM killer:
  // nothing here may be killed).
  unsigned long want = free_before + 16;
  SELFTEST_CHECK(want <= totalram_pages);
  SELFTEST_CHECK(!__vmalloc(want * PAGE_SIZE, GFP_KERNEL | __GFP_RETRY_MAYFAIL, prot));
  drain_local_pages(nullptr);
  // What stays: the page table of the page array's range and slab pages.
  unsigned long free_after = nr_free_pages();
  SELFTEST_CHECK(free_after + 8 >= free_before);
  return 0;
}

// The search goes on behind the last range given out: a hole it passed is
// taken again only by a request smaller than the largest such hole, or when
// nothing behind fits; a freed range moves the search back in front of it.
ZAVIK_SELFTEST(vmalloc_search_cache, selftest_stage::late) {
  const unsigned long end = VMALLOC_END, start = end - 64 * PAGE_SIZE;
  // The page of the window an area starts at.
  auto at = [&](const vm_struct *v) {
    return v ? (reinterpret_cast<unsigned long>(v->addr) - start) / PAGE_SIZE : ~0ul;
  };
  vm_unmap_aliases();  // nothing lazily freed is left in the window
  // One page and its guard each: pages 0, 2 and 4.
  vm_struct *a = __get_vm_area(PAGE_SIZE, 0, start, end);
  vm_struct *b = __get_vm_area(PAGE_SIZE, 0, start, end);
  vm_struct *c = __get_vm_area(PAGE_SIZE, 0, start, end);
  SELFTEST_CHECK(a && b && c);
  SELFTEST_CHECK_EQ(at(a), 0);
  SELFTEST_CHECK_EQ(at(b), 2);
  SELFTEST_CHECK_EQ(at(c), 4);
  // b's range is purged: the search resumes behind a. Three pages do not
  // fit b's old place (a two-page hole) and go behind c.
  vunmap(b->addr);
  vm_unmap_aliases();
  vm_struct *d = __get_vm_area(2 * PAGE_SIZE, 0, start, end);
  SELFTEST_CHECK_EQ(at(d), 6);
  // Two pages would fit the hole, but are not smaller than it: behind d.
  vm_struct *e = __get_vm_area(PAGE_SIZE, 0, start, end);
  SELFTEST_CHECK_EQ(at(e), 9);
  // One page is: the search starts over and takes the hole.
  vm_struct *f = __get_vm_area(PAGE_SIZE, VM_NO_GUARD, start, end);
  SELFTEST_CHECK_EQ(at(f), 2);
  vm_struct *const all[] = {a, c, d, e, f};
  for (vm_struct *v : all)
    vunmap(v->addr);
  vm_unmap_aliases();

  // A request as large as a skipped hole, with no room left behind the
  // cached range, still gets the hole rather than failing. A window of nine
  // pages: 0, 2 and 4, 2 given back, three pages at 6, then two pages.
  const unsigned long wstart = end - 9 * PAGE_SIZE;
  auto wat = [&](const vm_struct *v) {
    return v ? (reinterpret_cast<unsigned long>(v->addr) - wstart) / PAGE_SIZE : ~0ul;
  };
  vm_struct *w[4];
  for (int i = 0; i < 3; i++)
    w[i] = __get_vm_area(PAGE_SIZE, 0, wstart, end);
  SELFTEST_CHECK_EQ(wat(w[2]), 4);
  vunmap(w[1]->addr);
  vm_unmap_aliases();
  w[3] = __get_vm_area(2 * PAGE_SIZE, 0, wstart, end);
  SELFTEST_CHECK_EQ(wat(w[3]), 6);
  w[1] = __get_vm_area(PAGE_SIZE, 0, wstart, end);
  SELFTEST_CHECK_EQ(wat(w[1]), 2);
  for (int i = 0; i < 4; i++)
    vunmap(w[i]->addr);
  vm_unmap_aliases();
  return 0;
}

}  // namespace zavik
