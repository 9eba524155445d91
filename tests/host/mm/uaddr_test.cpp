// User address spaces on the host, over fakes of the processor's cache and
// TLB hooks and of the identity services: the area tree's gap invariants
// and both free-range searches against a brute-force scan under random
// mappings and unmappings, the merge cases, splitting at the area limit,
// the mmap flag checks, brk and the data limit, the page-table walkers, the
// reverse-map walks (referenced, unmapping), file areas (their file's tree
// and counts through splits, merges and fork; refused mappings undone;
// truncation's unmapping; write notification), the interval trees against a
// scan, the swap-entry encoding and the fault-around setting.
#include <gtest/gtest.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/uaccess.h>

#include <zavik/backing-dev.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/pagewalk.h>
#include <zavik/rbtree.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapops.h>
#include <zavik/user_namespace.h>
#include <zavik/vmstat.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include <cstring>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);
int init_zero_pfn();

// ---- fakes of the processor layer and of services not built yet ----------

namespace {
task_struct test_task;
void no_cache_mm(mm_struct *) {}
void no_cache_range(vm_area_struct *, unsigned long, unsigned long) {}
void no_cache_page(vm_area_struct *, unsigned long, unsigned long) {}
void no_data_page(unsigned long) {}
unsigned long limits[16];
bool privileged;
}  // namespace

task_struct *get_current() { return &test_task; }
unsigned long empty_zero_page;
unsigned long zero_page_mask;
unsigned long shm_align_mask = 4095;
pgprot_t protection_map[16];
pgprot_t _page_cachable_default = 3u << PTE_CACHE_SHIFT;
void (*flush_cache_mm)(mm_struct *) = no_cache_mm;
void (*flush_cache_range)(vm_area_struct *, unsigned long, unsigned long) = no_cache_range;
void (*flush_cache_page)(vm_area_struct *, unsigned long, unsigned long) = no_cache_page;
void (*flush_data_cache_page)(unsigned long) = no_data_page;
void __update_cache(unsigned long, u32) {}
void __update_tlb(vm_area_struct *, unsigned long, u32) {}
void __flush_dcache_page(page *) {}
void local_flush_tlb_page(vm_area_struct *, unsigned long) {}
void local_flush_tlb_range(vm_area_struct *, unsigned long, unsigned long) {}
void local_flush_tlb_mm(mm_struct *) {}
void copy_user_highpage(page *to, page *from, unsigned long, vm_area_struct *) {
  memcpy(page_address(to), page_address(from), PAGE_SIZE);
}
ZAVIK_ASM_LINKAGE void clear_page(void *p) { memset(p, 0, PAGE_SIZE); }
int legacy_va_layout;
user_namespace init_user_ns;
unsigned long mmap_min_addr = 4096;
unsigned long task_stack_limit(task_struct *) { return 8ul << 20; }
unsigned int task_personality(task_struct *) { return 0; }
unsigned long rlimit(unsigned int r) { return limits[r]; }
unsigned long rlimit_max(unsigned int r) { return limits[r]; }
bool capable(int) { return privileged; }
bool can_do_mlock() { return true; }
void munlock_vma_pages_range(vm_area_struct *, unsigned long, unsigned long) {}
void munlock_vma_page(page *) {}
void clear_page_mlock(page *) {}
int __mm_populate(unsigned long, unsigned long, int) { return 0; }
int populate_vma_page_range(vm_area_struct *, unsigned long, unsigned long, int *) { return 0; }
int shmem_zero_setup(vm_area_struct *) { return -ENODEV; }
void lru_add_drain() {}
void lru_cache_add_active_or_unevictable(page *, vm_area_struct *) {}
void mark_page_accessed(page *) {}
int set_page_dirty(page *p) {
  if (test_page_flag(p, PG_dirty))
    return 0;
  __set_page_flag(p, PG_dirty);
  return 1;
}
void mlock_vma_page(page *p) { __set_page_flag(p, PG_mlocked); }
// No page is ever moved here, and no space is an OOM victim.
void migration_entry_wait(mm_struct *, unsigned long *, unsigned long) {}
DEFINE_MUTEX(oom_lock);
void __oom_reap_task_mm(mm_struct *) {}
// No swap areas: no slot can be referenced.
int swap_duplicate(swp_entry_t) { return -EINVAL; }
void free_pages_and_swap_cache(page **pages, int nr) {
  for (int i = 0; i < nr; i++)
    put_page(pages[i]);
}
bool reuse_swap_page(page *p, int *total) {
  *total = page_mapcount(p);
  return *total <= 1;
}
int free_swap_and_cache(swp_entry_t) { return 0; }  // names no area
int add_swap_count_continuation(swp_entry_t, gfp_t) { return -ENOMEM; }
void swap_free(swp_entry_t) {}
bool swap_use_vma_readahead() { return false; }
page *swap_readahead_detect(vm_fault *, vma_swap_readahead *) { return nullptr; }
page *do_swap_page_readahead(swp_entry_t, gfp_t, vm_fault *, vma_swap_readahead *) { return nullptr; }
page *lookup_swap_cache(swp_entry_t, vm_area_struct *, unsigned long) { return nullptr; }
page *swapin_readahead(swp_entry_t, gfp_t, vm_area_struct *, unsigned long) { return nullptr; }
bool vm_swap_full() { return false; }
int try_to_free_swap(page *) { return 0; }
void activate_page(page *) {}
int __lock_page_or_retry(page *, mm_struct *, unsigned int) { return 0; }
bool trylock_page(page *p) {
  if (test_page_flag(p, PG_locked))
    return false;
  __set_page_flag(p, PG_locked);
  return true;
}
void lock_page(page *p) { ASSERT_TRUE(trylock_page(p)); }
void unlock_page(page *p) { __clear_page_flag(p, PG_locked); }
int down_write_killable(rw_semaphore *sem) {
  down_write(sem);
  return 0;
}
int __pte_alloc_kernel(pgd_t *, unsigned long) { return -ENOMEM; }
// Task exit services the space's release calls (no test exits a task).
namespace {
u32 __user *woken_word;  // the last futex word a wake-up was asked for
}  // namespace
int futex_wake(u32 __user *uaddr, unsigned int, int, u32) {
  woken_word = uaddr;
  return 0;
}
void futex_exit_release(task_struct *) {}
// The tracing access check: the answer a test sets, and the mode it was
// asked with.
namespace {
bool ptrace_allows;
unsigned int ptrace_mode_asked;
}  // namespace
bool ptrace_may_access(task_struct *, unsigned int mode) {
  ptrace_mode_asked = mode;
  return ptrace_allows;
}
void futex_exec_release(task_struct *) {}
void complete(completion *c) { c->done++; }
// Descriptors: a small table the file tests fill.
namespace {
file *open_files[4];
}  // namespace
file *fget(unsigned int fd) { return fd < 4 && open_files[fd] ? get_file(open_files[fd]) : nullptr; }
void fput(file *f) { atomic_dec(&f->f_count); }
int deny_write_access(file *f) {
  inode *ino = file_inode(f);
  if (atomic_read(&ino->i_writecount) > 0)
    return -ETXTBSY;
  atomic_dec(&ino->i_writecount);
  return 0;
}
void allow_write_access(file *f) { atomic_inc(&file_inode(f)->i_writecount); }
int file_update_time(file *) { return 0; }
// Backing devices: the test's inodes have no super block, so they are on
// the no-op device, whose capabilities a test may set; the writer is never
// throttled.
backing_dev_info noop_backing_dev_info = [] {
  backing_dev_info b{};
  b.capabilities = BDI_NO_ACCT_AND_WRITEBACK;
  return b;
}();
super_block *blockdev_superblock;
block_device *I_BDEV(inode *) { return nullptr; }
void balance_dirty_pages_ratelimited(address_space *) {}
unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags) {
  return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}
pglist_data contig_page_data;
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
void mod_zone_page_state(zone *, zone_stat_item item, long delta) { vm_zone_stat[item] += delta; }
void mod_node_page_state(pglist_data *, node_stat_item item, long delta) { vm_node_stat[item] += delta; }
void dump_page(page *, const char *) {}
// The commit count, with a limit the tests set.
s64 vm_committed_as;
int sysctl_overcommit_memory;
namespace {
s64 commit_limit = 1l << 40;
}  // namespace
int __vm_enough_memory(mm_struct *, long pages, int) {
  if (vm_committed_as + pages > commit_limit)
    return -ENOMEM;
  vm_committed_as += pages;
  return 0;
}

namespace {

constexpr unsigned RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_AS = 6, RLIMIT_MEMLOCK = 9;

// A fresh space as the current task's, with the top-down layout.
class Space : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once;
    if (once)
      return;
    once = true;
    empty_zero_page = reinterpret_cast<unsigned long>(page_address(alloc_page(GFP_KERNEL | __GFP_ZERO)));
    init_zero_pfn();
    for (int i = 0; i < 16; i++)
      protection_map[i] = PTE_PRESENT | _page_cachable_default;
    protection_map[0] = protection_map[8] = PTE_PRESENT | PTE_NO_READ | _page_cachable_default;
    for (int i : {10, 11, 14, 15})
      protection_map[i] |= PTE_WRITE;
    anon_vma_init();
    proc_caches_init_mm();
  }
  void SetUp() override {
    for (unsigned long &l : limits)
      l = 0x7ffffffful;
    limits[RLIMIT_STACK] = 8ul << 20;
    limits[RLIMIT_MEMLOCK] = 65536;
    privileged = true;
    test_task.flags = 0;
    test_task.mm = nullptr;
    mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    // A task that changes spaces starts with an empty lookup cache (as exec
    // does): the last test's areas are gone.
    vmacache_flush(&test_task);
    test_task.mm = test_task.active_mm = mm;
    arch_pick_mmap_layout(mm);
    saved_max = sysctl_max_map_count;
  }
  void TearDown() override {
    sysctl_max_map_count = saved_max;
    test_task.mm = test_task.active_mm = nullptr;
    mmput(mm);
  }

  long map(unsigned long addr, unsigned long len, unsigned long flags, unsigned long prot = PROT_READ | PROT_WRITE) {
    return sys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0ul, 0);
  }
  long map_fixed(unsigned long addr, unsigned long len, unsigned long extra = 0) {
    return map(addr, len, MAP_PRIVATE | MAP_FIXED | extra);
  }

  // Every invariant of the list and the gap tree.
  void check_tree() {
    std::vector<vm_area_struct *> in_order;
    for (rb_node *n = rb_first(&mm->mm_rb); n; n = rb_next(n))
      in_order.push_back(container_of(n, vm_area_struct, vm_rb));
    std::vector<vm_area_struct *> listed;
    vm_area_struct *prev = nullptr;
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
      ASSERT_EQ(v->vm_prev, prev);
      ASSERT_LT(v->vm_start, v->vm_end);
      if (prev) {
        ASSERT_LE(prev->vm_end, v->vm_start);
      }
      listed.push_back(v);
      prev = v;
    }
    ASSERT_EQ(listed, in_order);
    ASSERT_EQ(static_cast<int>(listed.size()), mm->map_count);
    ASSERT_EQ(mm->highest_vm_end, prev ? prev->vm_end : 0);
    for (vm_area_struct *v : listed)
      ASSERT_EQ(v->rb_subtree_gap, subtree_gap(&v->vm_rb)) << std::hex << v->vm_start;
  }
  static unsigned long own_gap(vm_area_struct *v) {
    unsigned long start = vm_start_gap(v), prev_end = v->vm_prev ? v->vm_prev->vm_end : 0;
    return start > prev_end ? start - prev_end : 0;
  }
  static unsigned long subtree_gap(rb_node *n) {
    if (!n)
      return 0;
    return std::max({own_gap(container_of(n, vm_area_struct, vm_rb)), subtree_gap(n->rb_left),
                     subtree_gap(n->rb_right)});
  }
  // The free-range answer by scanning every gap.
  unsigned long brute_search(const vm_unmapped_area_info &info) {
    std::vector<std::pair<unsigned long, unsigned long>> gaps;
    unsigned long prev_end = 0;
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
      if (vm_start_gap(v) > prev_end)
        gaps.push_back({prev_end, vm_start_gap(v)});
      prev_end = v->vm_end;
    }
    gaps.push_back({prev_end, ~0ul});
    bool down = info.flags & VM_UNMAPPED_AREA_TOPDOWN;
    unsigned long best = static_cast<unsigned long>(-ENOMEM);
    for (auto [lo, hi] : gaps) {
      lo = std::max(lo, info.low_limit);
      hi = std::min(hi, info.high_limit);
      if (hi < lo || hi - lo < info.length)
        continue;
      // Any placement in [lo, hi] with the alignment; the searches demand
      // room for the worst-case slack, so the same is asked here.
      if (hi - lo < info.length + info.align_mask)
        continue;
      unsigned long a = down ? hi - info.length : lo;
      if (down)
        a -= (a - info.align_offset) & info.align_mask;
      else
        a += (info.align_offset - a) & info.align_mask;
      if (best == static_cast<unsigned long>(-ENOMEM) || (down ? a > best : a < best))
        best = a;
    }
    return best;
  }

  mm_struct *mm;
  int saved_max;
};

TEST_F(Space, RandomMapsKeepGapsAndSearchesAgreeWithAScan) {
  std::mt19937 rng(7);
  for (int step = 0; step < 400; step++) {
    unsigned long addr = (rng() % 0x7000) << PAGE_SHIFT;
    unsigned long len = (1 + rng() % 16) << PAGE_SHIFT;
    if (rng() % 3) {
      ASSERT_EQ(map_fixed(addr, len, rng() % 5 ? 0 : MAP_GROWSDOWN), static_cast<long>(addr));
    } else {
      ASSERT_EQ(sys_munmap(addr, len), 0);
    }
    check_tree();
    if (HasFatalFailure())
      return;
    vm_unmapped_area_info info = {};
    info.flags = rng() % 2;
    info.length = (1 + rng() % 32) << PAGE_SHIFT;
    info.low_limit = (rng() % 0x100) << PAGE_SHIFT;
    info.high_limit = 0x7000000 + ((rng() % 0x100) << PAGE_SHIFT);
    info.align_mask = (rng() % 2) ? 0x3000 : 0;
    info.align_offset = (rng() % 4) << PAGE_SHIFT;
    ASSERT_EQ(vm_unmapped_area(&info), brute_search(info))
        << "step " << step << " flags " << info.flags << " len " << std::hex << info.length;
  }
}

// The stack's guard gap is kept free by both searches.
TEST_F(Space, SearchesKeepTheStackGuardGap) {
  ASSERT_EQ(map_fixed(0x7ff00000, 0x100000, MAP_GROWSDOWN), 0x7ff00000);
  for (unsigned long flags : {0ul, VM_UNMAPPED_AREA_TOPDOWN}) {
    vm_unmapped_area_info info = {.flags = flags, .length = 0x1000, .low_limit = 0x7fd00000,
                                  .high_limit = TASK_SIZE, .align_mask = 0, .align_offset = 0};
    unsigned long a = vm_unmapped_area(&info);
    EXPECT_LE(a, 0x7fdff000ul);
    EXPECT_GE(a, 0x7fd00000ul);
  }
  // Top-down with alignment: the highest aligned start below the limit.
  vm_unmapped_area_info info = {.flags = VM_UNMAPPED_AREA_TOPDOWN, .length = 0x2000, .low_limit = 0x1000,
                                .high_limit = 0x7fd00000, .align_mask = 0x7000, .align_offset = 0x1000};
  EXPECT_EQ(vm_unmapped_area(&info), 0x7fcf9000ul);
  info.flags = 0;
  EXPECT_EQ(vm_unmapped_area(&info), 0x1000ul);
}

// The merge cases, each by the mapping that triggers it.
TEST_F(Space, MergeCases) {
  const unsigned long P = PAGE_SIZE, base = 0x10000000;
  struct step {
    unsigned long addr, pages;
    int areas;  // afterwards, besides none
  };
  // Fill a hole exactly (case 1), extend after (case 2), before (case 3),
  // replace the head of the next (case 4), the tail of prev (case 5).
  ASSERT_EQ(map_fixed(base, 2 * P), static_cast<long>(base));
  ASSERT_EQ(map_fixed(base + 3 * P, 2 * P), static_cast<long>(base + 3 * P));
  EXPECT_EQ(mm->map_count, 2);
  ASSERT_EQ(map_fixed(base + 2 * P, P), static_cast<long>(base + 2 * P));  // case 1
  EXPECT_EQ(mm->map_count, 1);
  vm_area_struct *v = find_vma(mm, base);
  EXPECT_EQ(v->vm_start, base);
  EXPECT_EQ(v->vm_end, base + 5 * P);
  EXPECT_EQ(v->vm_pgoff, base >> PAGE_SHIFT);
  ASSERT_EQ(map_fixed(base + 5 * P, P), static_cast<long>(base + 5 * P));  // case 2
  EXPECT_EQ(mm->map_count, 1);
  ASSERT_EQ(map_fixed(base - P, P), static_cast<long>(base - P));  // case 3
  EXPECT_EQ(mm->map_count, 1);
  EXPECT_EQ(find_vma(mm, base)->vm_start, base - P);
  EXPECT_EQ(find_vma(mm, base)->vm_pgoff, (base - P) >> PAGE_SHIFT);
  // Different rights do not merge; the same rights replaced in the middle do.
  ASSERT_EQ(map(base + 7 * P, P, MAP_PRIVATE | MAP_FIXED, PROT_READ), static_cast<long>(base + 7 * P));
  ASSERT_EQ(map(base + 6 * P, P, MAP_PRIVATE | MAP_FIXED, PROT_READ), static_cast<long>(base + 6 * P));
  EXPECT_EQ(mm->map_count, 2);
  ASSERT_EQ(map(base + 5 * P, 2 * P, MAP_PRIVATE | MAP_FIXED, PROT_READ), static_cast<long>(base + 5 * P));
  EXPECT_EQ(mm->map_count, 2);
  EXPECT_EQ(find_vma(mm, base)->vm_end, base + 5 * P);
  EXPECT_EQ(find_vma(mm, base + 5 * P)->vm_end, base + 8 * P);
  check_tree();
}

// A neighbour whose backing has close never merges.
TEST_F(Space, AreasWithCloseNeverMerge) {
  static const vm_operations_struct ops = {.close = [](vm_area_struct *) {}};
  vm_area_struct *v = vm_area_alloc(mm);
  v->vm_start = 0x20000000;
  v->vm_end = 0x20001000;
  v->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  v->vm_ops = &ops;
  ASSERT_EQ(insert_vm_struct(mm, v), 0);
  ASSERT_EQ(map_fixed(0x20001000, PAGE_SIZE, MAP_NORESERVE), 0x20001000);
  EXPECT_EQ(mm->map_count, 2);
}

// At max_map_count, an unmap that splits an area in two is refused, one
// that trims an end is not.
TEST_F(Space, SplitAtTheAreaLimit) {
  ASSERT_EQ(map_fixed(0x10000000, 4 * PAGE_SIZE), 0x10000000);
  sysctl_max_map_count = mm->map_count;
  EXPECT_EQ(sys_munmap(0x10001000, PAGE_SIZE), -ENOMEM);
  EXPECT_EQ(mm->map_count, 1);
  EXPECT_EQ(sys_munmap(0x10003000, PAGE_SIZE), 0);
  EXPECT_EQ(find_vma(mm, 0x10000000)->vm_end, 0x10003000ul);
  vm_area_struct *v = find_vma(mm, 0x10000000);
  EXPECT_EQ(split_vma(mm, v, 0x10001000, 0), -ENOMEM);
  EXPECT_EQ(sys_munmap(0x20000000, PAGE_SIZE), 0);  // nothing there
}

TEST_F(Space, MmapChecks) {
  const unsigned long RW = PROT_READ | PROT_WRITE;
  struct {
    unsigned long addr, len, prot, flags;
    long expect;  // an error, or 1 for success
  } cases[] = {
      {0, 0, RW, MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
      {0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -EINVAL},
      {0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_HUGETLB, -EBADF},
      {0, PAGE_SIZE, RW, MAP_PRIVATE, -EBADF},
      {0, PAGE_SIZE, RW, MAP_ANONYMOUS, -EINVAL},
      {0, PAGE_SIZE, RW, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
      {0, PAGE_SIZE, RW, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, -EINVAL},
      {0, ~0ul - 10, RW, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM},
      {0, 0x80001000, RW, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM},
      {0x7ffff000, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -EINVAL},
      {0, 0x20000, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -EAGAIN},
      {0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, 1},
      {0, 1, RW, MAP_PRIVATE | MAP_ANONYMOUS, 1},
  };
  privileged = false;  // the lock limit binds
  for (auto &c : cases) {
    long r = sys_mmap_pgoff(c.addr, c.len, c.prot, c.flags, 3, 0);
    if (c.expect == 1) {
      EXPECT_TRUE(r > 0 && !(r & 0xfff)) << std::hex << c.flags << " " << r;
    } else {
      EXPECT_EQ(r, c.expect) << std::hex << c.flags << " " << c.len;
    }
  }
}

// Length 1 maps a page; a second identical fixed mapping replaces it; the
// commit charge goes to private writable areas only.
TEST_F(Space, MappingsAndTheirCharge) {
  long a = map(0, 1, MAP_PRIVATE);
  ASSERT_GT(a, 0);
  vm_area_struct *v = find_vma(mm, a);
  EXPECT_EQ(v->vm_end - v->vm_start, PAGE_SIZE);
  EXPECT_TRUE(v->vm_flags & VM_ACCOUNT);
  int count = mm->map_count;
  EXPECT_EQ(map(a, 1, MAP_PRIVATE | MAP_FIXED), a);
  EXPECT_EQ(mm->map_count, count);
  long ro = map(0, PAGE_SIZE, MAP_PRIVATE, PROT_READ);
  EXPECT_FALSE(find_vma(mm, ro)->vm_flags & VM_ACCOUNT);
  long nr = map(0, PAGE_SIZE, MAP_PRIVATE | MAP_NORESERVE);
  EXPECT_FALSE(find_vma(mm, nr)->vm_flags & VM_ACCOUNT);
  EXPECT_TRUE(find_vma(mm, nr)->vm_flags & VM_NORESERVE);
  EXPECT_EQ(mm->total_vm, 3u);
  EXPECT_EQ(mm->data_vm, 2u);
}

// Private writable areas are charged; a refused charge fails the mapping
// and leaves nothing; unmapping returns the charge.
TEST_F(Space, CommitCharge) {
  s64 before = vm_committed_as;
  long a = map(0, 4 * PAGE_SIZE, MAP_PRIVATE);
  ASSERT_GT(a, 0);
  EXPECT_EQ(vm_committed_as, before + 4);
  commit_limit = vm_committed_as + 1;
  int count = mm->map_count;
  EXPECT_EQ(map(0, 2 * PAGE_SIZE, MAP_PRIVATE), -ENOMEM);
  EXPECT_EQ(mm->map_count, count);
  EXPECT_GT(map(0, 2 * PAGE_SIZE, MAP_PRIVATE, PROT_READ), 0);  // not charged
  commit_limit = 1l << 40;
  ASSERT_EQ(sys_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
  EXPECT_EQ(vm_committed_as, before + 3);
  ASSERT_EQ(sys_munmap(a, 4 * PAGE_SIZE), 0);
  EXPECT_EQ(vm_committed_as, before);
}

// Over the data limit a private writable mapping fails with the warning.
TEST_F(Space, DataLimit) {
  limits[RLIMIT_DATA] = 4 * PAGE_SIZE;
  host::reset_printk();
  EXPECT_EQ(map(0, 8 * PAGE_SIZE, MAP_PRIVATE), -ENOMEM);
  EXPECT_NE(strstr(host::printk_messages.text,
                   "VmData 32768 exceed data ulimit 16384. Update limits or use boot option ignore_rlimit_data."),
            nullptr)
      << host::printk_messages.text;
  EXPECT_GT(map(0, 8 * PAGE_SIZE, MAP_PRIVATE, PROT_READ), 0);  // not data
  limits[RLIMIT_AS] = 4 * PAGE_SIZE;
  EXPECT_EQ(map(0, 8 * PAGE_SIZE, MAP_PRIVATE, PROT_READ), -ENOMEM);
}

TEST_F(Space, Brk) {
  const unsigned long start = 0x10000000;
  mm->start_brk = mm->brk = start;
  EXPECT_EQ(sys_brk(start - 1), static_cast<long>(start));
  EXPECT_EQ(sys_brk(start + 2 * PAGE_SIZE), static_cast<long>(start + 2 * PAGE_SIZE));
  EXPECT_EQ(mm->data_vm, 2u);
  // Not into a mapping above (nor within a page of it).
  ASSERT_EQ(map_fixed(start + 4 * PAGE_SIZE, PAGE_SIZE), static_cast<long>(start + 4 * PAGE_SIZE));
  EXPECT_EQ(sys_brk(start + 3 * PAGE_SIZE + 1), static_cast<long>(start + 2 * PAGE_SIZE));
  EXPECT_EQ(sys_brk(start + 3 * PAGE_SIZE), static_cast<long>(start + 3 * PAGE_SIZE));
  limits[RLIMIT_DATA] = PAGE_SIZE;
  EXPECT_EQ(sys_brk(start + 2 * PAGE_SIZE), static_cast<long>(start + 3 * PAGE_SIZE));  // over the limit
  limits[RLIMIT_DATA] = 0x7fffffff;
  EXPECT_EQ(sys_brk(start), static_cast<long>(start));
  EXPECT_EQ(find_vma(mm, start)->vm_start, start + 4 * PAGE_SIZE);
  EXPECT_EQ(mm->data_vm, 1u);
}

// Stack growth: the guard gap, the stack limit, the lowest address.
TEST_F(Space, StackGrowth) {
  ASSERT_EQ(map_fixed(0x7ff00000, 0x10000, MAP_GROWSDOWN), 0x7ff00000);
  ASSERT_EQ(map(0x7fd00000, PAGE_SIZE, MAP_PRIVATE | MAP_FIXED, PROT_READ), 0x7fd00000);
  vm_area_struct *s = find_vma(mm, 0x7ff00000);
  EXPECT_EQ(expand_stack(s, 0x7fe00ffc), -ENOMEM);
  EXPECT_EQ(expand_stack(s, 0x7fe01000), 0);
  EXPECT_EQ(s->vm_start, 0x7fe01000ul);
  check_tree();
  limits[RLIMIT_STACK] = s->vm_end - s->vm_start;
  EXPECT_EQ(expand_stack(s, s->vm_start - 1), -ENOMEM);
  EXPECT_EQ(find_extend_vma(mm, 0x7fe01010), s);
  EXPECT_EQ(find_extend_vma(mm, 0x7fd01000), nullptr);
  ASSERT_EQ(sys_munmap(0x7fd00000, PAGE_SIZE), 0);
  EXPECT_EQ(expand_stack(s, 0x800), -EPERM);
}

// Faults without the processor: zero page, copy on write, anonymous pages
// counted once, all released at teardown.
TEST_F(Space, AnonymousFaults) {
  long a = map(0, 2 * PAGE_SIZE, MAP_PRIVATE);
  ASSERT_GT(a, 0);
  vm_area_struct *v = find_vma(mm, a);
  EXPECT_EQ(handle_mm_fault(v, a, 0), 0u);
  pte_t pte = *pte_offset(mm->pgd[pgd_index(a)], a);
  EXPECT_TRUE(is_zero_pfn(pte_pfn(pte)));
  EXPECT_EQ(handle_mm_fault(v, a + 8, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
  pte = *pte_offset(mm->pgd[pgd_index(a)], a);
  EXPECT_FALSE(is_zero_pfn(pte_pfn(pte)));
  EXPECT_TRUE(pte & _PAGE_WRITE);
  EXPECT_EQ(handle_mm_fault(v, a + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2);
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 1);
  // A shared anonymous area cannot be faulted without its backing.
  vm_area_struct *shared = vm_area_alloc(mm);
  shared->vm_start = 0x30000000;
  shared->vm_end = 0x30001000;
  shared->vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE;
  ASSERT_EQ(insert_vm_struct(mm, shared), 0);
  EXPECT_EQ(handle_mm_fault(shared, 0x30000000, 0), VM_FAULT_SIGBUS);
  ASSERT_EQ(sys_munmap(a, 2 * PAGE_SIZE), 0);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 0);
}

// A write to a private mapping of raw frames copies the frame through its
// user address: the old entry is made young first, a copy that faults once
// is made again, and one that faults twice gives a cleared page and one
// warning. User memory is host memory here, so the user range of the area
// is a host mapping at the same address holding what the frames show.
TEST_F(Space, RawFrameCopyOnWrite) {
  const unsigned long at = 0x30000000;
  void *user = reinterpret_cast<void *>(
      syscall(SYS_mmap, at, 3 * PAGE_SIZE, 3 /* read, write */, 0x100022 /* private, anonymous, fixed, no replace */,
              -1, 0));
  ASSERT_EQ(user, reinterpret_cast<void *>(at));
  page *frames = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(frames, nullptr);
  for (int i = 0; i < 3; i++)
    memset(reinterpret_cast<void *>(at + i * PAGE_SIZE), 0xa0 + i, PAGE_SIZE);
  vm_area_struct *v = vm_area_alloc(mm);
  v->vm_start = at;
  v->vm_end = at + 3 * PAGE_SIZE;
  v->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  v->vm_page_prot = vm_get_page_prot(v->vm_flags);
  ASSERT_EQ(insert_vm_struct(mm, v), 0);
  ASSERT_EQ(remap_pfn_range(v, at, page_to_pfn(frames), 3 * PAGE_SIZE, v->vm_page_prot), 0);
  host::reset_warnings();
  struct {
    int failing_copies;
    unsigned char fill;  // of the private copy
  } cases[] = {{0, 0xa0}, {1, 0xa1}, {2, 0}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    unsigned long a = at + i * PAGE_SIZE;
    pte_t *pte = pte_offset(mm->pgd[pgd_index(a)], a);
    ASSERT_FALSE(*pte & _PAGE_ACCESSED);
    host::user_fault_next_copies(cases[i].failing_copies);
    EXPECT_EQ(handle_mm_fault(v, a + 8, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
    host::user_fault_next_copies(0);
    EXPECT_NE(pte_pfn(*pte), page_to_pfn(frames + i));
    EXPECT_TRUE(*pte & _PAGE_WRITE);
    const unsigned char *copy = static_cast<unsigned char *>(page_address(pfn_to_page(pte_pfn(*pte))));
    EXPECT_EQ(copy[0], cases[i].fill);
    EXPECT_EQ(copy[PAGE_SIZE - 1], cases[i].fill);
  }
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(host::warnings.line, 2420);
  ASSERT_EQ(sys_munmap(at, 3 * PAGE_SIZE), 0);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  __free_pages(frames, 2);
  syscall(SYS_munmap, at, 3 * PAGE_SIZE);
}

// The descriptor and file-mode checks of a file mapping, each leaving the
// file's reference count as it was.
TEST_F(Space, FileMappingChecks) {
  static const file_operations with_mmap = [] {
    file_operations ops;
    ops.mmap = [](file *, vm_area_struct *) { return 0; };
    return ops;
  }();
  static const file_operations without_mmap;
  inode reg{}, chr{};
  reg.i_mode = S_IFREG | 0644;
  chr.i_mode = S_IFCHR | 0644;
  file ro{}, wo{}, rw_append{}, no_op{}, dev{};
  ro.f_inode = &reg, ro.f_op = &with_mmap, ro.f_mode = FMODE_READ;
  wo.f_inode = &reg, wo.f_op = &with_mmap, wo.f_mode = FMODE_WRITE;
  static inode append{};
  append.i_mode = S_IFREG | 0644;
  append.i_flags = IFL_APPEND;
  rw_append.f_inode = &append, rw_append.f_op = &with_mmap, rw_append.f_mode = FMODE_READ | FMODE_WRITE;
  no_op.f_inode = &reg, no_op.f_op = &without_mmap, no_op.f_mode = FMODE_READ;
  dev.f_inode = &chr, dev.f_op = &with_mmap, dev.f_mode = FMODE_READ;
  struct {
    file *f;
    unsigned long prot, flags, pgoff;
    long result;
  } const cases[] = {
      {nullptr, PROT_READ, MAP_PRIVATE, 0, -EBADF},
      {&ro, PROT_READ | PROT_WRITE, MAP_SHARED, 0, -EACCES},
      {&wo, PROT_READ, MAP_PRIVATE, 0, -EACCES},
      {&rw_append, PROT_READ, MAP_SHARED, 0, -EACCES},
      {&no_op, PROT_READ, MAP_PRIVATE, 0, -ENODEV},
      {&ro, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, 0, -EINVAL},
      {&ro, PROT_READ, MAP_SHARED | MAP_PRIVATE, 0, -EINVAL},
      {&ro, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, 0, -EINVAL},
      {&dev, PROT_READ, MAP_PRIVATE, 0xfffff, -EOVERFLOW},  // past a 32-bit offset
  };
  for (const auto &c : cases) {
    open_files[3] = c.f;
    int count0 = c.f ? atomic_read(&c.f->f_count) : 0;
    EXPECT_EQ(sys_mmap_pgoff(0, 2 * PAGE_SIZE, c.prot, c.flags, 3, c.pgoff), c.result) << std::hex << c.flags;
    if (c.f) {
      EXPECT_EQ(atomic_read(&c.f->f_count), count0);
    }
  }
  open_files[3] = nullptr;
  EXPECT_EQ(mm->map_count, 0);

  // The executable file is held by the space; a file already at count 0 is
  // never handed out again.
  atomic_set(&ro.f_count, 1);
  set_mm_exe_file(mm, &ro);
  EXPECT_EQ(atomic_read(&ro.f_count), 2);
  file *exe = get_mm_exe_file(mm);
  EXPECT_EQ(exe, &ro);
  fput(exe);
  atomic_set(&ro.f_count, 0);
  EXPECT_EQ(get_mm_exe_file(mm), nullptr);
  atomic_set(&ro.f_count, 1);
  set_mm_exe_file(mm, nullptr);
  EXPECT_EQ(atomic_read(&ro.f_count), 0);
}

// Letting go of the space clears the child-id word and wakes its waiter
// only when another user of the space is left and the group is not dumping
// core; a vfork parent is released either way.
TEST_F(Space, ReleaseClearsTheChildIdWord) {
  signal_struct sig{};
  test_task.signal = &sig;
  u32 word = 7;
  struct {
    bool second_user;
    unsigned flags;
    u32 expect;
  } const cases[] = {{false, 0, 7}, {true, 0, 0}, {true, SIGNAL_GROUP_COREDUMP, 7}};
  for (const auto &c : cases) {
    word = 7;
    woken_word = nullptr;
    sig.flags = c.flags;
    if (c.second_user)
      mmget(mm);
    test_task.clear_child_tid = reinterpret_cast<int __user *>(&word);
    completion parent{};
    test_task.vfork_done = &parent;
    exit_mm_release(&test_task, mm);
    EXPECT_EQ(word, c.expect);
    EXPECT_EQ(woken_word, c.expect ? nullptr : &word);
    EXPECT_EQ(test_task.clear_child_tid, nullptr);
    EXPECT_EQ(test_task.vfork_done, nullptr);
    EXPECT_EQ(parent.done, 1u);
    if (c.second_user)
      mmput(mm);
  }
  test_task.signal = nullptr;
}

// ---- page-table walkers ----------------------------------------------------

namespace {

// Another process's space is handed out only when the tracing check allows
// it, with a user reference; the caller's own space without asking; a kernel
// thread's never. The credential guard is free again on every path.
TEST_F(Space, MmAccess) {
  signal_struct sig{};
  mutex_init(&sig.cred_guard_mutex);
  task_struct other{};
  other.signal = &sig;
  other.mm = mm_alloc();
  ASSERT_NE(other.mm, nullptr);
  constexpr unsigned int mode = 0x09;  // read, with the file-system ids

  ptrace_allows = false;
  ptrace_mode_asked = 0;
  EXPECT_EQ(static_cast<void *>(mm_access(&other, mode)), ERR_PTR(-EACCES));
  EXPECT_EQ(ptrace_mode_asked, mode);
  EXPECT_EQ(atomic_read(&other.mm->mm_users), 1);
  EXPECT_FALSE(mutex_is_locked(&sig.cred_guard_mutex));

  ptrace_allows = true;
  EXPECT_EQ(mm_access(&other, mode), other.mm);
  EXPECT_EQ(atomic_read(&other.mm->mm_users), 2);
  mmput(other.mm);

  // The same space as the caller's: no check.
  ptrace_allows = false;
  mm_struct *theirs = other.mm;
  other.mm = mm;
  EXPECT_EQ(mm_access(&other, mode), mm);
  mmput(mm);
  other.mm = theirs;

  other.flags = PF_KTHREAD;
  EXPECT_EQ(mm_access(&other, mode), nullptr);
  other.flags = 0;
  mm_struct *none = other.mm;
  other.mm = nullptr;
  EXPECT_EQ(mm_access(&other, mode), nullptr);
  EXPECT_FALSE(mutex_is_locked(&sig.cred_guard_mutex));
  mmput(none);
}

struct walk_log {
  std::vector<std::pair<unsigned long, unsigned long>> holes, pmds;
  std::vector<unsigned long> ptes;
  int stop_at_pte = -1;  // a nonzero result from this pte call
};

walk_log &log_of(mm_walk *w) { return *static_cast<walk_log *>(w->private_data); }
int log_hole(unsigned long a, unsigned long e, mm_walk *w) {
  log_of(w).holes.push_back({a, e});
  return 0;
}
int log_pmd(pgd_t *, unsigned long a, unsigned long e, mm_walk *w) {
  log_of(w).pmds.push_back({a, e});
  return 0;
}
int log_pte(pte_t *, unsigned long a, unsigned long, mm_walk *w) {
  walk_log &l = log_of(w);
  l.ptes.push_back(a);
  return static_cast<int>(l.ptes.size()) == l.stop_at_pte ? 7 : 0;
}

}  // namespace

// Holes are reported per directory entry, clipped to it; an area with a
// table gets its pmd and every page; one without a table is a hole too; a
// nonzero callback result ends the walk; a raw-frame area is skipped.
TEST_F(Space, WalkPageRange) {
  walk_log l;
  mm_walk w = {};
  w.pte_hole = log_hole;
  w.pte_entry = log_pte;
  w.mm = mm;
  w.private_data = &l;
  EXPECT_EQ(walk_page_range(0x10000000, 0x10000000, &w), -EINVAL);
  ASSERT_EQ(walk_page_range(0x10200000, 0x10a00000, &w), 0);
  using range = std::pair<unsigned long, unsigned long>;
  EXPECT_EQ(l.holes, (std::vector<range>{{0x10200000, 0x10400000}, {0x10400000, 0x10800000}, {0x10800000, 0x10a00000}}));
  EXPECT_TRUE(l.ptes.empty());

  const unsigned long a = 0x20000000;
  ASSERT_EQ(map_fixed(a, 3 * PAGE_SIZE), static_cast<long>(a));
  ASSERT_EQ(map_fixed(a + 0x800000, PAGE_SIZE), static_cast<long>(a + 0x800000));
  vm_area_struct *v = find_vma(mm, a);
  ASSERT_EQ(handle_mm_fault(v, a + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
  l = {};
  w.pmd_entry = log_pmd;
  ASSERT_EQ(walk_page_range(a - PAGE_SIZE, a + 0x800000 + PAGE_SIZE, &w), 0);
  EXPECT_EQ(l.holes, (std::vector<range>{{a - PAGE_SIZE, a}, {a + 3 * PAGE_SIZE, a + 0x400000},
                                         {a + 0x400000, a + 0x800000}, {a + 0x800000, a + 0x801000}}));
  EXPECT_EQ(l.pmds, (std::vector<range>{{a, a + 3 * PAGE_SIZE}}));
  EXPECT_EQ(l.ptes, (std::vector<unsigned long>{a, a + PAGE_SIZE, a + 2 * PAGE_SIZE}));

  l = {};
  l.stop_at_pte = 2;
  EXPECT_EQ(walk_page_range(a, a + 3 * PAGE_SIZE, &w), 7);
  EXPECT_EQ(l.ptes.size(), 2u);

  v->vm_flags |= VM_PFNMAP;
  l = {};
  w.pte_hole = nullptr;
  EXPECT_EQ(walk_page_range(a, a + 3 * PAGE_SIZE, &w), 0);
  EXPECT_TRUE(l.pmds.empty() && l.ptes.empty());
  EXPECT_EQ(walk_page_vma(v, &w), 0);
  EXPECT_TRUE(l.ptes.empty());
  v->vm_flags &= ~VM_PFNMAP;
  w.test_walk = [](unsigned long, unsigned long, mm_walk *) { return -EPERM; };
  EXPECT_EQ(walk_page_range(a, a + PAGE_SIZE, &w), -EPERM);
  EXPECT_EQ(walk_page_vma(v, &w), -EPERM);
}

// ---- reverse-map walks -----------------------------------------------------

namespace {

struct mapped_page {
  vm_area_struct *vma;
  unsigned long addr;
  page *p;
};

pte_t *pte_in(mm_struct *m, unsigned long addr) { return pte_offset(m->pgd[pgd_index(addr)], addr); }
pte_t pte_mkyoung(pte_t p) { return p | _PAGE_ACCESSED | _PAGE_VALID; }
pte_t pte_mkclean(pte_t p) { return p & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }

}  // namespace

class Rmap : public Space {
 protected:
  mapped_page write_page(unsigned long flags = 0) {
    long a = map(0, PAGE_SIZE, MAP_PRIVATE | flags);
    EXPECT_GT(a, 0);
    vm_area_struct *v = find_vma(mm, a);
    EXPECT_EQ(handle_mm_fault(v, a, FAULT_FLAG_WRITE), 0u);
    return {v, static_cast<unsigned long>(a), pfn_to_page(pte_pfn(*pte_in(mm, a)))};
  }
};

// The one-page walk matches once per record; a migration entry is found
// only when asked for.
TEST_F(Rmap, PageVmaMappedWalk) {
  mapped_page m = write_page();
  struct page_vma_mapped_walk pvmw = {m.p, m.vma, m.addr, nullptr, nullptr, nullptr, 0};
  EXPECT_TRUE(page_vma_mapped_walk(&pvmw));
  EXPECT_EQ(pvmw.pte, pte_in(mm, m.addr));
  EXPECT_FALSE(page_vma_mapped_walk(&pvmw));
  EXPECT_EQ(page_mapped_in_vma(m.p, m.vma), 1);
  page *other = alloc_page(GFP_KERNEL);
  other->index = m.p->index;
  EXPECT_EQ(page_mapped_in_vma(other, m.vma), 0);
  __free_page(other);

  get_page(m.p);
  EXPECT_TRUE(try_to_unmap(m.p, TTU_MIGRATION | TTU_IGNORE_ACCESS));
  EXPECT_FALSE(pte_present(*pte_in(mm, m.addr)));
  pvmw = {m.p, m.vma, m.addr, nullptr, nullptr, nullptr, 0};
  EXPECT_FALSE(page_vma_mapped_walk(&pvmw));
  pvmw = {m.p, m.vma, m.addr, nullptr, nullptr, nullptr, PVMW_MIGRATION};
  EXPECT_TRUE(page_vma_mapped_walk(&pvmw));

  // The entry still counts for its page: a fork copies it, the written
  // entry of a private area turning into a read entry on both sides, and
  // unmapping drops the count without touching the page.
  swp_entry_t entry = pte_to_swp_entry(*pte_in(mm, m.addr));
  EXPECT_TRUE(is_write_migration_entry(entry));
  mm_struct *child = dup_mm(&test_task);
  ASSERT_NE(child, nullptr);
  pte_t pe = *pte_in(mm, m.addr), ce = *pte_in(child, m.addr);
  EXPECT_EQ(pe, ce);
  EXPECT_TRUE(is_migration_entry(pte_to_swp_entry(pe)));
  EXPECT_FALSE(is_write_migration_entry(pte_to_swp_entry(pe)));
  EXPECT_EQ(migration_entry_to_page(pte_to_swp_entry(ce)), m.p);
  EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 1);
  zap_page_range(find_vma(child, m.addr), m.addr, PAGE_SIZE);
  EXPECT_EQ(*pte_in(child, m.addr), 0u);
  EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 0);
  mmput(child);
  EXPECT_EQ(sys_munmap(m.addr, PAGE_SIZE), 0);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  EXPECT_EQ(page_count(m.p), 1);  // the migration's own reference
  put_page(m.p);
}

// Referenced mappings across a fork: both young after the faults, none
// after the walk cleared them; a locked mapper stops the walk.
TEST_F(Rmap, ReferencedAcrossFork) {
  mapped_page m = write_page();
  mm_struct *child = dup_mm(&test_task);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(page_mapcount(m.p), 2);
  *pte_in(mm, m.addr) = pte_mkyoung(*pte_in(mm, m.addr));
  *pte_in(child, m.addr) = pte_mkyoung(*pte_in(child, m.addr));
  unsigned long flags;
  EXPECT_EQ(page_referenced(m.p, 0, nullptr, &flags), 2);
  EXPECT_TRUE(flags & VM_WRITE);
  EXPECT_EQ(page_referenced(m.p, 0, nullptr, &flags), 0);
  find_vma(child, m.addr)->vm_flags |= VM_LOCKED;
  *pte_in(mm, m.addr) = pte_mkyoung(*pte_in(mm, m.addr));
  *pte_in(child, m.addr) = pte_mkyoung(*pte_in(child, m.addr));
  EXPECT_LE(page_referenced(m.p, 0, nullptr, &flags), 1);
  EXPECT_TRUE(flags & VM_LOCKED);
  find_vma(child, m.addr)->vm_flags &= ~VM_LOCKED;
  anon_vma *av = page_lock_anon_vma_read(m.p);
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av, m.vma->anon_vma);
  page_unlock_anon_vma_read(av);
  mmput(child);
  EXPECT_EQ(page_mapcount(m.p), 1);
}

// Every family root is locked once and marked while held; dropping restores
// the trees; a pending signal gives -EINTR with nothing held.
TEST_F(Rmap, TakeAllLocks) {
  mapped_page m = write_page();
  mapped_page n = write_page();
  mm_struct *child = dup_mm(&test_task);
  ASSERT_NE(child, nullptr);
  anon_vma *root = m.vma->anon_vma->root;
  static thread_info ti;  // the signal test reads the task's flags
  void *saved_stack = test_task.stack;
  test_task.stack = &ti;
  down_write(&mm->mmap_sem);
  ASSERT_EQ(mm_take_all_locks(mm), 0);
  EXPECT_EQ(root->rwsem.count, -1);
  EXPECT_EQ(n.vma->anon_vma->root->rwsem.count, -1);
  EXPECT_TRUE(reinterpret_cast<unsigned long>(root->rb_root.rb_root.rb_node) & 1);
  mm_drop_all_locks(mm);
  EXPECT_EQ(root->rwsem.count, 0);
  EXPECT_FALSE(reinterpret_cast<unsigned long>(root->rb_root.rb_root.rb_node) & 1);
  EXPECT_NE(anon_vma_interval_tree_iter_first(&root->rb_root, m.p->index, m.p->index), nullptr);
  set_tsk_thread_flag(&test_task, TIF_SIGPENDING);
  EXPECT_EQ(mm_take_all_locks(mm), -EINTR);
  clear_tsk_thread_flag(&test_task, TIF_SIGPENDING);
  EXPECT_EQ(root->rwsem.count, 0);
  up_write(&mm->mmap_sem);
  test_task.stack = saved_stack;
  mmput(child);
}

// Unmapping refuses locked areas (the page becomes mlocked), recently used
// entries, and anonymous pages with no swap slot (the entry stays); a clean
// lazily freed page is dropped.
TEST_F(Rmap, TryToUnmap) {
  mapped_page m = write_page();
  pte_t before = *pte_in(mm, m.addr);
  m.vma->vm_flags |= VM_LOCKED;
  EXPECT_FALSE(try_to_unmap(m.p, TTU_IGNORE_ACCESS));
  EXPECT_TRUE(test_page_flag(m.p, PG_mlocked));
  __clear_page_flag(m.p, PG_mlocked);
  m.vma->vm_flags &= ~VM_LOCKED;

  *pte_in(mm, m.addr) = pte_mkyoung(before);
  EXPECT_FALSE(try_to_unmap(m.p, 0));
  EXPECT_TRUE(pte_present(*pte_in(mm, m.addr)));

  EXPECT_FALSE(try_to_unmap(m.p, TTU_IGNORE_ACCESS));
  EXPECT_EQ(pte_pfn(*pte_in(mm, m.addr)), page_to_pfn(m.p));
  EXPECT_TRUE(pte_present(*pte_in(mm, m.addr)));
  EXPECT_EQ(page_mapcount(m.p), 1);

  // Lazily freed: written again since (a dirty entry), it is backed again
  // and stays; clean, it goes.
  __clear_page_flag(m.p, PG_swapbacked);
  EXPECT_FALSE(try_to_unmap(m.p, TTU_IGNORE_ACCESS));
  EXPECT_TRUE(test_page_flag(m.p, PG_swapbacked));
  EXPECT_TRUE(pte_present(*pte_in(mm, m.addr)));
  __clear_page_flag(m.p, PG_swapbacked);
  __clear_page_flag(m.p, PG_dirty);
  *pte_in(mm, m.addr) = pte_mkclean(*pte_in(mm, m.addr));
  long anon0 = global_node_page_state(NR_ANON_MAPPED);
  get_page(m.p);
  EXPECT_TRUE(try_to_unmap(m.p, TTU_IGNORE_ACCESS));
  EXPECT_TRUE(pte_none(*pte_in(mm, m.addr)));
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  EXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), anon0 - 1);
  EXPECT_EQ(page_count(m.p), 1);
  put_page(m.p);
}

// ---- interval trees --------------------------------------------------------

// ---- file areas ------------------------------------------------------------

namespace {

// A file of four pages whose mapping lives in host memory: its mmap
// operation installs area operations that fault in the mapping's pages
// (or, for the failure tests, does what the test asks and fails).
struct mapped_file {
  static constexpr unsigned PAGES = 4;
  inode ino{};
  address_space mapping;
  file f{};
  file_operations fops;
  page *pages[PAGES];
  static int mmap_result;
  static page *insert_before_failing;

  static unsigned int fault(vm_fault *vmf) {
    auto *mf = static_cast<mapped_file *>(vmf->vma->vm_file->private_data);
    if (vmf->pgoff >= PAGES)
      return VM_FAULT_SIGBUS;
    vmf->page = mf->pages[vmf->pgoff];
    get_page(vmf->page);
    return 0;
  }
  static const vm_operations_struct vm_ops;
  static int mmap(file *, vm_area_struct *vma) {
    vma->vm_ops = &vm_ops;
    if (insert_before_failing) {
      EXPECT_EQ(vm_insert_page(vma, vma->vm_start, insert_before_failing), 0);
    }
    return mmap_result;
  }

  explicit mapped_file(unsigned mode) {
    address_space_init_once(&mapping);
    mapping.host = &ino;
    ino.i_mode = S_IFREG | 0644;
    ino.i_mapping = &mapping;
    fops.mmap = mmap;
    f.f_inode = &ino;
    f.f_mapping = &mapping;
    f.f_op = &fops;
    f.f_mode = mode;
    f.private_data = this;
    atomic_set(&f.f_count, 1);
    for (unsigned i = 0; i < PAGES; i++) {
      pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
      pages[i]->mapping = &mapping;
      pages[i]->index = i;
      *static_cast<u32 *>(page_address(pages[i])) = 0xf11e0000 + i;
    }
    mmap_result = 0;
    insert_before_failing = nullptr;
  }
  ~mapped_file() {
    for (page *p : pages) {
      EXPECT_EQ(page_count(p), 1);
      EXPECT_EQ(page_mapcount(p), 0);
      p->mapping = nullptr;
      __clear_page_flag(p, PG_dirty);
      __free_page(p);
    }
  }
  // The areas in the file's tree, each checked to be found at its own range.
  unsigned areas_in_tree() {
    unsigned n = 0;
    for (vm_area_struct *v = vma_interval_tree_iter_first(&mapping.i_mmap, 0, ~0ul); v;
         v = vma_interval_tree_iter_next(v, 0, ~0ul)) {
      EXPECT_EQ(v->vm_file, &f);
      bool found = false;
      unsigned long last = v->vm_pgoff + vma_pages(v) - 1;
      for (vm_area_struct *w = vma_interval_tree_iter_first(&mapping.i_mmap, last, last); w;
           w = vma_interval_tree_iter_next(w, last, last))
        found = found || w == v;
      EXPECT_TRUE(found) << std::hex << v->vm_start;
      n++;
    }
    return n;
  }
};
int mapped_file::mmap_result;
page *mapped_file::insert_before_failing;
const vm_operations_struct mapped_file::vm_ops = {.fault = mapped_file::fault};

unsigned file_areas(mm_struct *m, file *f) {
  unsigned n = 0;
  for (vm_area_struct *v = m->mmap; v; v = v->vm_next)
    n += v->vm_file == f;
  return n;
}

}  // namespace

class FileAreas : public Space {
 protected:
  long map_file(mapped_file &mf, unsigned long addr, unsigned long pages, unsigned long prot, unsigned long flags,
                unsigned long pgoff = 0) {
    open_files[3] = &mf.f;
    long r = sys_mmap_pgoff(addr, pages * PAGE_SIZE, prot, flags, 3, pgoff);
    open_files[3] = nullptr;
    return r;
  }
  u32 word_at(unsigned long addr) {
    pte_t pte = *pte_in(mm, addr);
    return pte_present(pte) ? *static_cast<u32 *>(page_address(pfn_to_page(pte_pfn(pte)))) : 0;
  }
};

// Every file area is in its file's tree with the writable and deny-write
// counts, through mmap, a split, a merge, a fork copy and unmapping; the
// areas' file references come back to where they started.
TEST_F(FileAreas, TreeAndCountsFollowTheAreas) {
  mapped_file mf(FMODE_READ | FMODE_WRITE);
  long a = map_file(mf, 0, 4, PROT_READ | PROT_WRITE, MAP_SHARED);
  ASSERT_GT(a, 0);
  EXPECT_EQ(mf.mapping.i_mmap_writable, 1);
  // The loader's deny-write mapping holds writers off while it lives.
  unsigned long b = vm_mmap(&mf.f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 2 * PAGE_SIZE);
  ASSERT_FALSE(b & ~PAGE_MASK);
  EXPECT_EQ(atomic_read(&mf.ino.i_writecount), -1);
  EXPECT_EQ(find_vma(mm, b)->vm_pgoff, 2u);
  EXPECT_EQ(mf.areas_in_tree(), 2u);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 3);

  // Cutting the middle out of the shared area leaves two halves in the tree.
  EXPECT_EQ(sys_munmap(a + PAGE_SIZE, 2 * PAGE_SIZE), 0);
  EXPECT_EQ(mf.areas_in_tree(), 3u);
  EXPECT_EQ(mf.mapping.i_mmap_writable, 2);
  EXPECT_EQ(find_vma(mm, a + 3 * PAGE_SIZE)->vm_pgoff, 3u);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 4);
  // The next page of the file right after the high half merges into it.
  EXPECT_EQ(map_file(mf, a + 4 * PAGE_SIZE, 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 4),
            a + 4 * static_cast<long>(PAGE_SIZE));
  vm_area_struct *high = find_vma(mm, a + 3 * PAGE_SIZE);
  EXPECT_EQ(high->vm_end, a + 5 * PAGE_SIZE);
  EXPECT_EQ(mf.areas_in_tree(), 3u);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 4);
  check_tree();

  // Read faults through the tree's areas, then a fork: the copies join the
  // tree with their own counts and file references.
  EXPECT_EQ(handle_mm_fault(find_vma(mm, a), a, 0), 0u);
  EXPECT_EQ(word_at(a), 0xf11e0000u);
  EXPECT_EQ(handle_mm_fault(find_vma(mm, b), b + PAGE_SIZE, 0), 0u);
  EXPECT_EQ(word_at(b + PAGE_SIZE), 0xf11e0003u);
  mm_struct *child = dup_mm(&test_task);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(file_areas(child, &mf.f), 3u);
  EXPECT_EQ(mf.areas_in_tree(), 6u);
  EXPECT_EQ(mf.mapping.i_mmap_writable, 4);
  EXPECT_EQ(atomic_read(&mf.ino.i_writecount), -2);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 7);

  // Taking every lock of the space takes the file's tree lock once.
  static thread_info ti;  // the signal test reads the task's flags
  void *saved_stack = test_task.stack;
  test_task.stack = &ti;
  down_write(&mm->mmap_sem);
  ASSERT_EQ(mm_take_all_locks(mm), 0);
  EXPECT_TRUE(test_bit(MAPPING_MM_ALL_LOCKS, &mf.mapping.flags));
  EXPECT_FALSE(down_read_trylock(&mf.mapping.i_mmap_rwsem));
  mm_drop_all_locks(mm);
  EXPECT_FALSE(test_bit(MAPPING_MM_ALL_LOCKS, &mf.mapping.flags));
  EXPECT_TRUE(down_read_trylock(&mf.mapping.i_mmap_rwsem));
  up_read(&mf.mapping.i_mmap_rwsem);
  up_write(&mm->mmap_sem);
  test_task.stack = saved_stack;

  mmput(child);
  EXPECT_EQ(mf.areas_in_tree(), 3u);
  // Filling the hole with the file's pages 1-2 joins all three into one: the
  // high half leaves the tree with its count and its file reference.
  EXPECT_EQ(map_file(mf, a + PAGE_SIZE, 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 1),
            a + static_cast<long>(PAGE_SIZE));
  vm_area_struct *whole = find_vma(mm, a);
  EXPECT_TRUE(whole->vm_start == static_cast<unsigned long>(a) && whole->vm_end == a + 5 * PAGE_SIZE);
  EXPECT_EQ(mf.areas_in_tree(), 2u);
  EXPECT_EQ(mf.mapping.i_mmap_writable, 1);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 3);
  EXPECT_EQ(word_at(a), 0xf11e0000u);  // the page mapped before is still there
  check_tree();
  EXPECT_EQ(sys_munmap(a, 5 * PAGE_SIZE), 0);
  EXPECT_EQ(sys_munmap(b, 2 * PAGE_SIZE), 0);
  EXPECT_EQ(mf.areas_in_tree(), 0u);
  EXPECT_EQ(mf.mapping.i_mmap_writable, 0);
  EXPECT_EQ(atomic_read(&mf.ino.i_writecount), 0);
  EXPECT_EQ(atomic_read(&mf.f.f_count), 1);
  EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 0);
}

// A refused mapping leaves nothing behind: no area, no commit charge, no
// writable or deny-write count, no file reference, and no page the file's
// mmap operation had already mapped.
TEST_F(FileAreas, RefusedMappingsUndoEverything) {
  struct {
    int writers;          // the inode's write count before
    int mmap_writable;    // the mapping's writable count before
    int mmap_result;      // what the file's mmap operation returns
    bool insert;          // whether it maps a page first
    unsigned long flags;  // of vm_mmap
    long result;
  } const cases[] = {
      {0, 0, -EIO, false, MAP_PRIVATE, -EIO},               // private writable: charged, then refused
      {0, 0, -EIO, true, MAP_PRIVATE, -EIO},                // a page was mapped before the refusal
      {0, 0, -EIO, false, MAP_SHARED, -EIO},                // the writable count came back
      {0, 0, -EIO, false, MAP_PRIVATE | MAP_DENYWRITE, -EIO},  // the write count came back
      {1, 0, 0, false, MAP_PRIVATE | MAP_DENYWRITE, -ETXTBSY},  // the file is open for writing
      {0, -1, 0, false, MAP_SHARED, -EPERM},                    // writable mappings are denied
  };
  for (const auto &c : cases) {
    mapped_file mf(FMODE_READ | FMODE_WRITE);
    atomic_set(&mf.ino.i_writecount, c.writers);
    mf.mapping.i_mmap_writable = c.mmap_writable;
    mapped_file::mmap_result = c.mmap_result;
    mapped_file::insert_before_failing = c.insert ? mf.pages[0] : nullptr;
    s64 committed = vm_committed_as;
    unsigned long r = vm_mmap(&mf.f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, c.flags, 0);
    EXPECT_EQ(static_cast<long>(r), c.result) << std::hex << c.flags;
    EXPECT_EQ(vm_committed_as, committed);
    EXPECT_EQ(mm->map_count, 0);
    EXPECT_EQ(mm->total_vm, 0u);
    EXPECT_EQ(atomic_read(&mf.ino.i_writecount), c.writers);
    EXPECT_EQ(mf.mapping.i_mmap_writable, c.mmap_writable);
    EXPECT_EQ(atomic_read(&mf.f.f_count), 1);
    EXPECT_EQ(mf.areas_in_tree(), 0u);
    EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 0);
    mapped_file::insert_before_failing = nullptr;
  }
}

// Truncation's unmapping: a range leaves the shared area's pages past it
// and the private area's file pages, but keeps private copies unless asked
// to take those too; the reverse walks find a file page in every area of
// the tree.
TEST_F(FileAreas, UnmapMappingRangeAndReverseWalks) {
  mapped_file mf(FMODE_READ | FMODE_WRITE);
  long s = map_file(mf, 0, 4, PROT_READ | PROT_WRITE, MAP_SHARED);
  long p = map_file(mf, 0, 4, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  ASSERT_GT(s, 0);
  ASSERT_GT(p, 0);
  vm_area_struct *sv = find_vma(mm, s), *pv = find_vma(mm, p);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(handle_mm_fault(sv, s + i * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
    EXPECT_EQ(handle_mm_fault(pv, p + i * PAGE_SIZE, 0), 0u);
  }
  // A private write copies; the file page stays the shared area's only.
  EXPECT_EQ(handle_mm_fault(pv, p + PAGE_SIZE, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
  EXPECT_TRUE(PageAnon(pfn_to_page(pte_pfn(*pte_in(mm, p + PAGE_SIZE)))));
  EXPECT_EQ(word_at(p + PAGE_SIZE), 0xf11e0001u);
  EXPECT_EQ(page_mapcount(mf.pages[1]), 1);
  EXPECT_EQ(page_mapcount(mf.pages[0]), 2);
  EXPECT_TRUE(PageDirty(mf.pages[0]));
  EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 7);

  // Write-protecting for writeback touches the shared area only.
  lock_page(mf.pages[0]);
  EXPECT_EQ(page_mkclean(mf.pages[0]), 1);
  unlock_page(mf.pages[0]);
  EXPECT_FALSE(*pte_in(mm, s) & _PAGE_WRITE);
  EXPECT_TRUE(pte_present(*pte_in(mm, p)));

  // From page 2 to the end: file pages go from both areas.
  unmap_mapping_range(&mf.mapping, 2 * PAGE_SIZE, 0, 0);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(pte_present(*pte_in(mm, s + i * PAGE_SIZE)), i < 2) << i;
    EXPECT_EQ(pte_present(*pte_in(mm, p + i * PAGE_SIZE)), i < 2) << i;
  }
  // Page 1 without the private copies, then with them.
  unmap_mapping_range(&mf.mapping, PAGE_SIZE, PAGE_SIZE, 0);
  EXPECT_FALSE(pte_present(*pte_in(mm, s + PAGE_SIZE)));
  EXPECT_TRUE(pte_present(*pte_in(mm, p + PAGE_SIZE)));
  unmap_mapping_range(&mf.mapping, PAGE_SIZE, 1, 1);
  EXPECT_FALSE(pte_present(*pte_in(mm, p + PAGE_SIZE)));
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);

  // Unmapping by the reverse walk takes page 0 from both areas.
  EXPECT_TRUE(try_to_unmap(mf.pages[0], TTU_IGNORE_ACCESS));
  EXPECT_FALSE(pte_present(*pte_in(mm, s)) || pte_present(*pte_in(mm, p)));
  EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 0);
  long anon = map(0, PAGE_SIZE, MAP_PRIVATE);
  ASSERT_GT(anon, 0);
  EXPECT_EQ(page_address_in_vma(mf.pages[2], pv), static_cast<unsigned long>(p + 2 * PAGE_SIZE));
  EXPECT_EQ(page_address_in_vma(mf.pages[2], find_vma(mm, anon)), static_cast<unsigned long>(-EFAULT));
  EXPECT_EQ(sys_munmap(s, 4 * PAGE_SIZE), 0);
  EXPECT_EQ(sys_munmap(p, 4 * PAGE_SIZE), 0);
  EXPECT_EQ(mf.areas_in_tree(), 0u);
}

// Write notification of a shared writable file area: asked for by a
// backing with page-mkwrite, or by a device that counts dirty pages.
TEST_F(FileAreas, WriteNotification) {
  static constexpr vm_operations_struct with_mkwrite = {.page_mkwrite = [](vm_fault *) { return 0u; }};
  struct {
    unsigned long flags;
    const vm_operations_struct *ops;
    unsigned caps;
    int wants;
  } const cases[] = {
      {VM_READ | VM_WRITE | VM_SHARED, &mapped_file::vm_ops, 0, 1},
      {VM_READ | VM_WRITE | VM_SHARED, &mapped_file::vm_ops, BDI_NO_ACCT_AND_WRITEBACK, 0},
      {VM_READ | VM_WRITE | VM_SHARED, &with_mkwrite, BDI_NO_ACCT_AND_WRITEBACK, 1},
      {VM_READ | VM_WRITE, &with_mkwrite, 0, 0},
      {VM_READ | VM_SHARED, &mapped_file::vm_ops, 0, 0},
      {VM_READ | VM_WRITE | VM_SHARED | VM_PFNMAP, &mapped_file::vm_ops, 0, 0},
  };
  mapped_file mf(FMODE_READ | FMODE_WRITE);
  for (const auto &c : cases) {
    noop_backing_dev_info.capabilities = c.caps;
    vm_area_struct v{};
    v.vm_flags = c.flags;
    v.vm_ops = c.ops;
    v.vm_file = &mf.f;
    EXPECT_EQ(vma_wants_writenotify(&v, vm_get_page_prot(c.flags)), c.wants) << std::hex << c.flags;
  }
  noop_backing_dev_info.capabilities = BDI_NO_ACCT_AND_WRITEBACK;
}


TEST(IntervalTree, QueriesAgreeWithAScan) {
  std::mt19937 rng(11);
  rb_root_cached root = RB_ROOT_CACHED;
  std::vector<vm_area_struct> nodes(200);
  std::vector<bool> in(nodes.size());
  for (int step = 0; step < 2000; step++) {
    size_t i = rng() % nodes.size();
    if (in[i]) {
      vma_interval_tree_remove(&nodes[i], &root);
      in[i] = false;
    } else {
      nodes[i].vm_pgoff = rng() % 500;
      nodes[i].vm_start = 0;
      nodes[i].vm_end = (1 + rng() % 40) << PAGE_SHIFT;
      vma_interval_tree_insert(&nodes[i], &root);
      in[i] = true;
    }
    unsigned long first = rng() % 560, last = first + rng() % 30;
    std::vector<vm_area_struct *> expect, got;
    for (size_t j = 0; j < nodes.size(); j++)
      if (in[j] && nodes[j].vm_pgoff <= last && nodes[j].vm_pgoff + vma_pages(&nodes[j]) - 1 >= first)
        expect.push_back(&nodes[j]);
    for (vm_area_struct *v = vma_interval_tree_iter_first(&root, first, last); v;
         v = vma_interval_tree_iter_next(v, first, last))
      got.push_back(v);
    std::sort(expect.begin(), expect.end());
    std::vector<vm_area_struct *> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, expect) << "step " << step;
    for (size_t k = 1; k < got.size(); k++)
      ASSERT_LE(got[k - 1]->vm_pgoff, got[k]->vm_pgoff);  // in key order
  }
}

// ---- entry encodings and settings -----------------------------------------

TEST(SwapEntry, Encoding) {
  struct {
    unsigned type;
    unsigned long offset;
    pte_t pte;
  } cases[] = {
      {0, 1, 0x2000},
      {1, 1, 0x2100},
      {5, 0x12345, 0x2468a500},
      {29, 0x7ffff, 0xfffffd00},
  };
  for (auto &c : cases) {
    swp_entry_t e = swp_entry(c.type, c.offset);
    EXPECT_EQ(swp_entry_to_pte(e), c.pte);
    swp_entry_t back = pte_to_swp_entry(c.pte);
    EXPECT_EQ(swp_type(back), c.type);
    EXPECT_EQ(swp_offset(back), c.offset);
    EXPECT_TRUE(is_swap_pte(c.pte));
    EXPECT_FALSE(is_migration_entry(back));
  }
  swp_entry_t m = swp_entry(SWP_MIGRATION_WRITE, 0x123);
  EXPECT_TRUE(is_migration_entry(m) && is_write_migration_entry(m));
  make_migration_entry_read(&m);
  EXPECT_TRUE(is_migration_entry(m) && !is_write_migration_entry(m));
  EXPECT_EQ(swp_offset(m), 0x123u);
  EXPECT_EQ(swp_entry_to_pte(m), (30u << 8) | (0x123u << 13));
}

TEST(FaultAround, Setting) {
  struct {
    unsigned long write;
    int result;
    unsigned long stored;
  } cases[] = {{4096, 0, 4096}, {12288, 0, 8192}, {0, 0, 4096}, {4194304, 0, 4194304}, {4198400, -EINVAL, 4194304}};
  for (auto &c : cases) {
    EXPECT_EQ(fault_around_bytes_set(c.write), c.result) << c.write;
    EXPECT_EQ(fault_around_bytes, c.stored) << c.write;
  }
  ASSERT_EQ(fault_around_bytes_set(65536), 0);
}

}  // namespace
}  // namespace zavik
