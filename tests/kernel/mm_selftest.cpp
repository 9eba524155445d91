// Self-tests of the page allocator and the memory blocks on the booted
// board: bad frames caught without harm to the free lists, freed frames filed
// under their page block's tag, the region limit of the memory-block tables,
// and the instruction cost of a single-frame allocation and free through the
// per-CPU list.
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/memblock.h>
#include <zavik/mman.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/swap.h>

#include "../../mm/internal.h"
#include "pseudo_read.h"

namespace zavik {

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Takes every free single frame (movable, no failure report) onto a list;
// returns how many, and whether either of the two given frames came out.
unsigned long take_all(list_head *taken, const page *a, const page *b, bool *seen) {
  unsigned long n = 0;
  *seen = false;
  while (page *p = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN, 0)) {
    *seen |= p == a || p == b;
    list_add(&p->lru, taken);
    n++;
  }
  return n;
}

void free_all(list_head *taken) {
  page *p, *next;
  list_for_each_entry_safe(p, next, taken, lru) {
    list_del(&p->lru);
    __free_pages(p, 0);
  }
}

// A frame freed twice and a frame used after its free are reported when
// the allocator takes them again; neither is handed out, and everything else
// is still there afterwards.
ZAVIK_SELFTEST(page_alloc_bad_pages, selftest_stage::early) {
  unsigned long before = nr_free_pages();
  page *twice = alloc_pages(__GFP_MOVABLE, 0);
  page *used = alloc_pages(__GFP_MOVABLE, 0);
  SELFTEST_CHECK(twice && used);
  __free_pages(twice, 0);
  __free_pages(twice, 0);
  __free_pages(used, 0);
  get_page(used);
  SELFTEST_CHECK(!test_taint(TAINT_BAD_PAGE));

  LIST_HEAD(taken);
  bool seen;
  unsigned long n = take_all(&taken, twice, used, &seen);
  SELFTEST_CHECK(!seen);
  SELFTEST_CHECK_EQ(n, before - 2);
  SELFTEST_CHECK(test_taint(TAINT_BAD_PAGE));
  SELFTEST_CHECK_EQ(nr_free_pages(), 0);
  free_all(&taken);
  SELFTEST_CHECK_EQ(nr_free_pages(), before - 2);

  // The free lists are whole: the same frames come out again.
  n = take_all(&taken, twice, used, &seen);
  SELFTEST_CHECK(!seen);
  SELFTEST_CHECK_EQ(n, before - 2);
  free_all(&taken);
  SELFTEST_CHECK_EQ(nr_free_pages(), before - 2);
  return 0;
}

// A single frame freed on its own is filed under its page block's tag, in
// blocks of both words of the tag bitmap: the tag goes to the frame's index,
// and a HighAtomic frame to the Movable per-CPU list. Whole blocks are
// borrowed for it and come back whole.
ZAVIK_SELFTEST(page_free_block_type, selftest_stage::early) {
  static per_cpu_pages pcp;  // never reaches its high mark
  for (list_head &l : pcp.lists)
    INIT_LIST_HEAD(&l);
  pcp.high = 1 << 30;
  pcp.batch = 1;
  unsigned long before = nr_free_pages();
  per_cpu_pages *saved = normal()->pageset;
  normal()->pageset = &pcp;

  constexpr int tags[] = {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE, MIGRATE_HIGHATOMIC, MIGRATE_MOVABLE};
  constexpr unsigned long blocks_per_word = 32 / NR_PAGEBLOCK_BITS;
  unsigned long first_block = round_down(normal()->zone_start_pfn, pageblock_nr_pages) >> pageblock_order;
  unsigned long words = 0;  // bit w: a block of bitmap word w was tried
  int wrong = -1;           // the first block whose frame was misfiled
  for (unsigned i = 0; i < 16; i++) {
    page *block = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN, pageblock_order);
    if (!block)
      break;
    int tag = tags[i % ARRAY_SIZE(tags)];
    int old = get_pageblock_migratetype(block);
    split_page(block, pageblock_order);
    set_pageblock_migratetype(block, tag);
    page *f = block + (i * 37) % pageblock_nr_pages;
    __free_pages(f, 0);
    int list = tag == MIGRATE_HIGHATOMIC ? MIGRATE_MOVABLE : tag;
    if (wrong < 0 && (f->index != static_cast<unsigned long>(tag) || list_first_entry(&pcp.lists[list], page, lru) != f))
      wrong = static_cast<int>(i);
    words |= 1ul << ((page_to_pfn(block) >> pageblock_order) - first_block) / blocks_per_word;
    set_pageblock_migratetype(block, old);
    for (unsigned long j = 0; j < pageblock_nr_pages; j++)
      if (block + j != f)
        __free_pages(block + j, 0);
  }
  drain_local_pages(normal());
  normal()->pageset = saved;

  SELFTEST_CHECK_EQ(wrong, -1);
  SELFTEST_CHECK_EQ(nr_free_pages(), before);
  SELFTEST_CHECK((words & 1) && (words & ~1ul));
  return 0;
}

// A table holds 128 regions and is never resized: the 129th is refused and
// not recorded. (A full table cannot even split a region to free part of
// it, so the test puts the table back from a copy.)
ZAVIK_SELFTEST(memblock_regions, selftest_stage::early) {
  static memblock_region saved[INIT_MEMBLOCK_REGIONS];
  constexpr phys_addr_t base = 0xa0000000;  // far above RAM
  memblock_type before = memblock.reserved;
  memcpy(saved, memblock.reserved.regions, sizeof(saved));
  unsigned long in_use = memblock.reserved.regions[0].size ? memblock.reserved.cnt : 0;

  int added = 0, ret = 0;
  while (added <= INIT_MEMBLOCK_REGIONS && !(ret = memblock_reserve(base + added * 0x2000, 0x1000)))
    added++;
  bool recorded = memblock_is_reserved(base + added * 0x2000);
  unsigned long cnt = memblock.reserved.cnt;
  memcpy(memblock.reserved.regions, saved, sizeof(saved));
  memblock.reserved = before;

  SELFTEST_CHECK_EQ(ret, -ENOMEM);
  SELFTEST_CHECK_EQ(added + in_use, INIT_MEMBLOCK_REGIONS);
  SELFTEST_CHECK_EQ(cnt, INIT_MEMBLOCK_REGIONS);
  SELFTEST_CHECK(!recorded);
  return 0;
}

inline unsigned long read_count() {
  unsigned long v;
  __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
  return v;
}

// Count ticks once every two cycles, one cycle per instruction.
unsigned long alloc_free_insns(unsigned long rounds) {
  unsigned long start = read_count();
  for (unsigned long i = 0; i < rounds; i++) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    __free_pages(p, 0);
  }
  return 2 * (read_count() - start);
}

// Instructions per single-frame allocation and free once the zone has its
// own per-CPU list, from two run lengths so the fixed cost drops out.
ZAVIK_SELFTEST(page_alloc_bench, selftest_stage::early) {
  static per_cpu_pages pcp;
  for (list_head &l : pcp.lists)
    INIT_LIST_HEAD(&l);
  pageset_set_high_and_batch(normal(), &pcp);
  per_cpu_pages *saved = normal()->pageset;
  normal()->pageset = &pcp;
  constexpr unsigned long rounds = 2000;
  alloc_free_insns(rounds);  // warm the list
  unsigned long one = alloc_free_insns(rounds);
  unsigned long two = alloc_free_insns(2 * rounds);
  drain_local_pages(normal());
  normal()->pageset = saved;
  pr_info("mm bench: order-0 alloc+free %lu instructions (budget 150)\n", (two - one) / rounds);
  return 0;
}

// /proc/sys/vm/percpu_pagelist_fraction: 1 to 7 refused with the old value
// kept, 8 and up taken with the zone's list resized from the zone size, 0
// back to the sizes of the zone's batch.
ZAVIK_SELFTEST(page_alloc_pagelist_fraction, selftest_stage::late) {
  per_cpu_pages *pcp = normal()->pageset;
  int high0 = pcp->high, batch0 = pcp->batch;
  struct {
    const char *text;
    long result;
    int fraction;
  } cases[] = {{"1\n", -EINVAL, 0}, {"7\n", -EINVAL, 0}, {"-1\n", -EINVAL, 0}, {"8\n", 2, 8},
               {"5\n", -EINVAL, 8}, {"16\n", 3, 16}, {"0\n", 2, 0}};
  for (const auto &c : cases) {
    SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/percpu_pagelist_fraction", c.text, strlen(c.text)), c.result);
    SELFTEST_CHECK_EQ(percpu_pagelist_fraction, c.fraction);
    int high = c.fraction ? static_cast<int>(normal()->managed_pages / static_cast<unsigned long>(c.fraction)) : high0;
    SELFTEST_CHECK_EQ(pcp->high, high);
    SELFTEST_CHECK_EQ(pcp->batch, c.fraction ? clamp(high / 4, 1, 96) : batch0);
  }
  // Exact blocks on the one node, named or not.
  const int nids[] = {0, -1};
  for (int nid : nids) {
    void *v = alloc_pages_exact_nid(nid, 8292, GFP_KERNEL);
    SELFTEST_CHECK(v);
    page *p = virt_to_page(v);
    SELFTEST_CHECK(page_ref_count(p) == 1 && page_ref_count(p + 2) == 1);
    free_pages_exact(v, 8292);
  }
  return 0;
}

// Writes of the watermark and reserve settings recompute the zones at once;
// a written min_free_kbytes stays the user's; refused values change nothing,
// and a bad reserve ratio is reported.
ZAVIK_SELFTEST(page_alloc_watermark_sysctls, selftest_stage::late) {
  zone *z = normal();
  int kbytes0 = min_free_kbytes, scale0 = watermark_scale_factor, ratio0 = sysctl_lowmem_reserve_ratio[0];
  unsigned long managed = z->managed_pages, total = 0;
  for_each_zone(each) total += each->managed_pages;
  auto expect = [&](int kbytes, int scale, unsigned long *min, unsigned long *low, unsigned long *high) {
    *min = static_cast<unsigned long>(div_u64(static_cast<u64>(kbytes >> 2) * managed, static_cast<u32>(total)));
    unsigned long step = max(*min / 4, (managed / 10000) * static_cast<unsigned long>(scale) +
                                           (managed % 10000) * static_cast<unsigned long>(scale) / 10000);
    *low = *min + step;
    *high = *min + 2 * step;
  };
  unsigned long min, low, high;
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/min_free_kbytes", "4096\n", 5), 5);
  SELFTEST_CHECK_EQ(user_min_free_kbytes, 4096);
  expect(4096, watermark_scale_factor, &min, &low, &high);
  SELFTEST_CHECK(min > 0 && min != static_cast<unsigned long>(kbytes0 >> 2));
  SELFTEST_CHECK_EQ(z->watermark[WMARK_MIN], min);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_LOW], low);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_HIGH], high);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/min_free_kbytes", "-1\n", 3), -EINVAL);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_MIN], min);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/watermark_scale_factor", "1000\n", 5), 5);
  expect(4096, 1000, &min, &low, &high);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_HIGH], high);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/watermark_scale_factor", "1001\n", 5), -EINVAL);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_HIGH], high);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/lowmem_reserve_ratio", "0\n", 2), 2);
  SELFTEST_CHECK_EQ(sysctl_lowmem_reserve_ratio[0], 1);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/lowmem_reserve_ratio", "x\n", 2), -EINVAL);
  // Back to the start-up settings.
  char text[16];
  int n = snprintf(text, sizeof text, "%d\n", scale0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/watermark_scale_factor", text, static_cast<size_t>(n)), n);
  n = snprintf(text, sizeof text, "%d\n", ratio0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/lowmem_reserve_ratio", text, static_cast<size_t>(n)), n);
  n = snprintf(text, sizeof text, "%d\n", kbytes0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/min_free_kbytes", text, static_cast<size_t>(n)), n);
  expect(kbytes0, scale0, &min, &low, &high);
  SELFTEST_CHECK_EQ(z->watermark[WMARK_HIGH], high);
  return 0;
}

// A successful write of either overcommit limit clears the other; a refused
// one, or a read, changes neither.
ZAVIK_SELFTEST(overcommit_limit_sysctls, selftest_stage::late) {
  int ratio0 = sysctl_overcommit_ratio;
  char text[16];
  SELFTEST_CHECK(ratio0 != 0);
  SELFTEST_CHECK_EQ(read_pseudo("proc", "sys/vm/overcommit_kbytes", text, sizeof text), 2);
  SELFTEST_CHECK(!strcmp(text, "0\n"));
  SELFTEST_CHECK_EQ(sysctl_overcommit_ratio, ratio0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/overcommit_kbytes", "2048\n", 5), 5);
  SELFTEST_CHECK_EQ(sysctl_overcommit_kbytes, 2048u);
  SELFTEST_CHECK_EQ(sysctl_overcommit_ratio, 0);
  SELFTEST_CHECK_EQ(vm_commit_limit(), 512u + static_cast<unsigned long>(total_swap_pages));
  SELFTEST_CHECK_EQ(read_pseudo("proc", "sys/vm/overcommit_ratio", text, sizeof text), 2);
  SELFTEST_CHECK(!strcmp(text, "0\n"));
  SELFTEST_CHECK_EQ(sysctl_overcommit_kbytes, 2048u);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/overcommit_ratio", "x\n", 2), -EINVAL);
  SELFTEST_CHECK_EQ(sysctl_overcommit_kbytes, 2048u);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/overcommit_ratio", "30\n", 3), 3);
  SELFTEST_CHECK_EQ(sysctl_overcommit_ratio, 30);
  SELFTEST_CHECK_EQ(sysctl_overcommit_kbytes, 0u);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/overcommit_kbytes", "-1\n", 3), -EINVAL);
  SELFTEST_CHECK_EQ(sysctl_overcommit_ratio, 30);
  SELFTEST_CHECK_EQ(read_pseudo("proc", "sys/vm/overcommit_kbytes", text, sizeof text), 2);
  SELFTEST_CHECK_EQ(sysctl_overcommit_ratio, 30);
  int n = snprintf(text, sizeof text, "%d\n", ratio0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/overcommit_ratio", text, static_cast<size_t>(n)), n);
  return 0;
}

}  // namespace

}  // namespace zavik
