// The memory helpers around the allocators: the overcommit policies and
// their settings, and the user-copy check of the kernel side of a copy.
#include <gtest/gtest.h>

#include <string.h>

#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/thread_info.h>
#include <host/uaccess.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/percpu.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/vmstat.h>

#include "usercopy.h"

namespace zavik {

// The page allocator's counters, which the overcommit guess reads.
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long totalram_pages;
unsigned long totalreserve_pages;

extern long vm_node_stat[NR_VM_NODE_STAT_ITEMS];

namespace {

struct Overcommit : ::testing::Test {
  void SetUp() override {
    totalram_pages = 16384;
    totalreserve_pages = 100;
    memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
    vm_committed_as = 0;
    ASSERT_EQ(overcommit_memory_write(OVERCOMMIT_GUESS), 0);
    overcommit_ratio_write(50);
    sysctl_admin_reserve_kbytes = 8192;
    sysctl_user_reserve_kbytes = 131072;
  }
  void TearDown() override {
    memset(vm_node_stat, 0, sizeof(long) * NR_VM_NODE_STAT_ITEMS);
    vm_committed_as = 0;
  }
};

TEST_F(Overcommit, RatioAndKbytesExcludeEachOther) {
  EXPECT_EQ(vm_commit_limit(), 8192u);
  overcommit_kbytes_write(1024);
  EXPECT_EQ(sysctl_overcommit_ratio, 0);
  EXPECT_EQ(vm_commit_limit(), 256u);
  overcommit_ratio_write(25);
  EXPECT_EQ(sysctl_overcommit_kbytes, 0u);
  EXPECT_EQ(vm_commit_limit(), 4096u);
  EXPECT_EQ(overcommit_memory_write(3), -EINVAL);
  EXPECT_EQ(overcommit_memory_write(-1), -EINVAL);
  EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_GUESS);
}

TEST_F(Overcommit, AlwaysAllowsAndStillCounts) {
  ASSERT_EQ(overcommit_memory_write(OVERCOMMIT_ALWAYS), 0);
  EXPECT_EQ(__vm_enough_memory(nullptr, 1000000, 0), 0);
  EXPECT_EQ(vm_committed_as, 1000000);
  EXPECT_EQ(vm_memory_committed(), 1000000u);
}

TEST_F(Overcommit, NeverRefusesPastTheCommitLimit) {
  ASSERT_EQ(overcommit_memory_write(OVERCOMMIT_NEVER), 0);
  // Limit 8192 pages; the administrator reserve is 2048 pages.
  EXPECT_EQ(__vm_enough_memory(nullptr, 8191, 1), 0);
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), -ENOMEM);  // reaching the limit is refused
  EXPECT_EQ(vm_committed_as, 8191);                      // a refusal leaves the count
  vm_unacct_memory(8191);
  EXPECT_EQ(__vm_enough_memory(nullptr, 6144, 0), -ENOMEM);
  EXPECT_EQ(__vm_enough_memory(nullptr, 6143, 0), 0);
  vm_unacct_memory(6143);
  // A task's own mapping size holds back up to the user reserve.
  mm_struct mm{};
  mm.total_vm = 32 * 100;
  EXPECT_EQ(__vm_enough_memory(&mm, 6044, 0), -ENOMEM);
  EXPECT_EQ(__vm_enough_memory(&mm, 6043, 0), 0);
}

TEST_F(Overcommit, GuessCountsFreeAndReclaimableMemory) {
  vm_zone_stat[NR_FREE_PAGES] = 3000;
  vm_node_stat[NR_FILE_PAGES] = 1000;
  vm_node_stat[NR_SHMEM] = 400;
  vm_node_stat[NR_SLAB_RECLAIMABLE] = 100;
  vm_node_stat[NR_INDIRECTLY_RECLAIMABLE_BYTES] = 2 * 4096;
  // free = 3000 + 1000 - 400 + 100 + 2 = 3702; less the 100 reserved.
  EXPECT_EQ(__vm_enough_memory(nullptr, 3601, 1), 0);
  EXPECT_EQ(__vm_enough_memory(nullptr, 3602, 1), -ENOMEM);
  // Without administrator rights the 2048-page reserve stays back too.
  EXPECT_EQ(__vm_enough_memory(nullptr, 1553, 0), 0);
  EXPECT_EQ(__vm_enough_memory(nullptr, 1554, 0), -ENOMEM);
  EXPECT_EQ(vm_committed_as, 3601 + 1553);
  vm_zone_stat[NR_FREE_PAGES] = 0;
  vm_node_stat[NR_FILE_PAGES] = 0;
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), -ENOMEM);  // at or below the reserve
}

TEST_F(Overcommit, ReservesFollowFreeMemory) {
  vm_zone_stat[NR_FREE_PAGES] = 16384;  // 64 MiB: 2048 KiB each, under the caps
  init_user_reserve();
  init_admin_reserve();
  EXPECT_EQ(sysctl_user_reserve_kbytes, 2048u);
  EXPECT_EQ(sysctl_admin_reserve_kbytes, 2048u);
  vm_zone_stat[NR_FREE_PAGES] = 1 << 22;
  init_user_reserve();
  init_admin_reserve();
  EXPECT_EQ(sysctl_user_reserve_kbytes, 131072u);
  EXPECT_EQ(sysctl_admin_reserve_kbytes, 8192u);
}

struct UserCopyCheck : ::testing::Test {
  alignas(8192) char stack[THREAD_SIZE];
  char gap[64];  // keeps the fake text away from the stack
  char text[256];
  void *saved_stack;
  char *saved_stext, *saved_etext;
  // The heap check needs the real kmalloc caches.
  static void SetUpTestSuite() {
    if (slab_is_available())
      return;
    setup_per_cpu_areas();
    kmem_cache_init();
  }
  void SetUp() override {
    saved_stack = current->stack;
    saved_stext = _stext;
    saved_etext = _etext;
    current->stack = stack;
    _stext = text;
    _etext = text + sizeof(text);
  }
  void TearDown() override {
    current->stack = saved_stack;
    _stext = saved_stext;
    _etext = saved_etext;
  }
};

TEST_F(UserCopyCheck, ReasonsForEachKindOfRange) {
  char other[64];
  auto *obj = static_cast<char *>(kmalloc(128, GFP_KERNEL));
  ASSERT_NE(obj, nullptr);
  struct {
    const void *ptr;
    unsigned long n;
    const char *reason;
  } cases[] = {
      {nullptr, 0, nullptr},  // nothing copied: nothing checked
      {reinterpret_cast<void *>(~0ul - 3), 8, "<wrapped address>"},
      {reinterpret_cast<void *>(16), 4, "<null>"},
      {nullptr, 1, "<null>"},
      {stack + 100, 200, nullptr},
      {stack + THREAD_SIZE - 8, 16, "<process stack>"},
      {stack - 8, 16, "<process stack>"},
      {text + 200, 100, "<kernel text>"},
      {text - 10, 11, "<kernel text>"},
      {text - 10, 10, nullptr},
      {other, sizeof(other), nullptr},
      {obj, 128, nullptr},
      {obj + 120, 16, "kmalloc-128"},
  };
  for (const auto &c : cases) {
    const char *got = check_object_reason(c.ptr, c.n);
    if (c.reason)
      EXPECT_STREQ(got, c.reason) << c.ptr << " + " << c.n;
    else
      EXPECT_EQ(got, nullptr) << c.ptr << " + " << c.n << ": " << got;
  }
  kfree(obj);
}

TEST_F(UserCopyCheck, RejectionIsFatal) {
  EXPECT_DEATH(__check_object_size(stack + THREAD_SIZE - 4, 8, true), "kernel BUG");
  EXPECT_DEATH(__check_object_size(text, 4, false), "kernel BUG");
}

struct UserDup : ::testing::Test {
  static void SetUpTestSuite() {
    if (slab_is_available())
      return;
    setup_per_cpu_areas();
    kmem_cache_init();
  }
  void TearDown() override { host::user_fault_from(nullptr); }
};

TEST_F(UserDup, CopiesAndTheirErrors) {
  char user[16] = "hello, world";
  auto *p = static_cast<char *>(memdup_user(user, 5));
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_EQ(memcmp(p, "hello", 5), 0);
  kfree(p);
  p = static_cast<char *>(memdup_user_nul(user, 5));
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_STREQ(p, "hello");
  kfree(p);
  // strndup_user: a string exactly max bytes with its NUL fits; one more
  // byte does not.
  p = strndup_user(user, 13);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_STREQ(p, "hello, world");
  kfree(p);
  EXPECT_EQ(PTR_ERR(strndup_user(user, 12)), -EINVAL);
  host::user_fault_from(user + 3);
  EXPECT_EQ(PTR_ERR(memdup_user(user, 5)), -EFAULT);
  EXPECT_EQ(PTR_ERR(memdup_user_nul(user, 5)), -EFAULT);
  EXPECT_EQ(PTR_ERR(strndup_user(user, 13)), -EFAULT);
}

// The stack test reads the stack pointer of the frame at the top of the
// current task's kernel stack.
TEST(AreaQueries, StackForCurrentIncludesBothEnds) {
  alignas(8192) static unsigned char kstack[PT_FRAME_OFFSET + sizeof(pt_regs)];
  void *saved = current->stack;
  current->stack = kstack;
  auto *regs = reinterpret_cast<pt_regs *>(kstack + PT_FRAME_OFFSET);
  vm_area_struct vma = {};
  vma.vm_start = 0x7ff00000;
  vma.vm_end = 0x7ff21000;
  const struct {
    unsigned long sp;
    bool stack;
  } cases[] = {{0x7ff00000, true}, {0x7ff10ff8, true}, {0x7ff21000, true}, {0x7fefffff, false}, {0x7ff21001, false}};
  for (const auto &c : cases) {
    regs->regs[29] = c.sp;
    EXPECT_EQ(vma_is_stack_for_current(&vma), c.stack) << std::hex << c.sp;
  }
  current->stack = saved;
}

// A compound page of four frames, anonymous or a file's: a frame's mappings
// are its own, plus the whole page's for an anonymous compound page.
TEST(PageQueries, MapcountAddsTheCompoundCountOfAnonymousPages) {
  static page frames[6];
  alignas(8) static char anon_record[8];
  static address_space *const anon =
      reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(anon_record) | PAGE_MAPPING_ANON);
  static address_space *const file = reinterpret_cast<address_space *>(anon_record);
  const struct {
    address_space *mapping;  // of the head
    int head_count, tail_count, compound_count;  // the stored values (count - 1)
    int head, tail, plain;  // expected of the head, the third frame, a plain frame
  } cases[] = {
      {anon, 0, -1, 1, 1 + 2, 0 + 2, 3},
      {anon, -1, 2, -1, 0, 3, 3},
      {file, 0, 1, 4, 1, 2, 3},
  };
  for (const auto &c : cases) {
    memset(frames, 0, sizeof(frames));
    page *head = &frames[0];
    __set_page_flag(head, PG_head);
    head->mapping = c.mapping;
    atomic_set(&head->_mapcount, c.head_count);
    for (int i = 1; i < 4; i++) {
      frames[i].compound_head = reinterpret_cast<unsigned long>(head) | 1;
      frames[i].mapping = TAIL_MAPPING;
      atomic_set(&frames[i]._mapcount, c.tail_count);
    }
    frames[1].mapping = reinterpret_cast<address_space *>(static_cast<long>(c.compound_count));
    frames[5].mapping = c.mapping;
    atomic_set(&frames[5]._mapcount, 2);
    EXPECT_EQ(__page_mapcount(head), c.head);
    EXPECT_EQ(__page_mapcount(&frames[2]), c.tail);
    EXPECT_EQ(__page_mapcount(&frames[5]), c.plain);
  }
}

// The mapping word read as an address space or an anonymous record, from
// any frame of a compound page.
TEST(PageQueries, MappingAndReverseMappingStripTheFlagBits) {
  static page frames[3];
  alignas(8) static char record[8];
  const unsigned long base = reinterpret_cast<unsigned long>(record);
  auto *space = reinterpret_cast<address_space *>(base);
  const struct {
    unsigned long word;
    bool slab;
    address_space *mapping;
  } cases[] = {
      {base, false, space},                                         // a file page
      {base | PAGE_MAPPING_ANON, false, nullptr},                   // anonymous
      {base | PAGE_MAPPING_MOVABLE, false, space},                  // movable, not on an LRU
      {base | PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE, false, nullptr},
      {0, false, nullptr},
      {base, true, nullptr},                                        // a slab page
  };
  for (const auto &c : cases) {
    memset(frames, 0, sizeof(frames));
    page *head = &frames[0];
    __set_page_flag(head, PG_head);
    if (c.slab)
      __set_page_flag(head, PG_slab);
    head->mapping = reinterpret_cast<address_space *>(c.word);
    frames[1].compound_head = reinterpret_cast<unsigned long>(head) | 1;
    frames[1].mapping = TAIL_MAPPING;
    for (page *p : {head, &frames[1]}) {
      EXPECT_EQ(page_mapping(p), c.mapping) << std::hex << c.word;
      EXPECT_EQ(page_rmapping(p), reinterpret_cast<void *>(c.word & ~PAGE_MAPPING_FLAGS)) << std::hex << c.word;
    }
  }
}

// A compound page is mapped as a whole or through any frame, whichever frame
// is asked; a plain page only by its own count.
TEST(PageQueries, MappedLooksAtTheWholeCompoundPage) {
  static page frames[5];
  const struct {
    int compound_count, mapped_frame;  // -1: none
    bool mapped;
  } cases[] = {{-1, -1, false}, {0, -1, true}, {-1, 3, true}, {-1, 0, true}};
  for (const auto &c : cases) {
    memset(frames, 0, sizeof(frames));
    page *head = &frames[0];
    __set_page_flag(head, PG_head);
    set_compound_info(head, COMPOUND_PAGE_DTOR, 2);
    atomic_set(&head->_mapcount, -1);
    for (int i = 1; i < 4; i++) {
      frames[i].compound_head = reinterpret_cast<unsigned long>(head) | 1;
      atomic_set(&frames[i]._mapcount, -1);
    }
    frames[1].mapping = reinterpret_cast<address_space *>(static_cast<long>(c.compound_count));
    if (c.mapped_frame >= 0)
      atomic_set(&frames[c.mapped_frame]._mapcount, 0);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(page_mapped(&frames[i]), c.mapped) << "frame " << i << " of case " << &c - cases;
  }
  // The frame behind the compound page is a plain one of its own.
  atomic_set(&frames[4]._mapcount, -1);
  EXPECT_FALSE(page_mapped(&frames[4]));
  atomic_set(&frames[4]._mapcount, 0);
  EXPECT_TRUE(page_mapped(&frames[4]));
}


}  // namespace
}  // namespace zavik
