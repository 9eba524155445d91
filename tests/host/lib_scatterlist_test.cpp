// Scatter lists: tables, chained walking, the page and mapping iterators and
// the copy helpers, over pages of the host RAM arena.
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>

#include <host/alloc.h>
#include <host/page_alloc.h>
#include <host/services.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zavik;

namespace {

// Checks scatter lists from table allocation through walking and mapping to copying. The fixture
// records the host's live pages, live kmalloc blocks and cache flushes before each test;
// afterwards the first two must be back at their old values and page faults enabled again, so each
// test has to free what it takes. Data tests use pages filled with a computable pattern, which
// lets a byte reached through a list be checked against its offset. A mapping iterator is started,
// advanced until it returns false or the test is done, and then stopped.
class Scatterlist : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_warnings();
    pages_ = host::pages_live();
    blocks_ = host::kmalloc_live();
    // Not compared in TearDown; tests check flushes as a difference from this value.
    flushes_ = host::dcache_page_flushes;
  }
  void TearDown() override {
    EXPECT_EQ(host::pages_live(), pages_) << "pages leaked";
    EXPECT_EQ(host::kmalloc_live(), blocks_) << "blocks leaked";
    // Nonzero here would mean that an atomic mapping was never undone.
    EXPECT_EQ(host::pagefault_disable_count, 0);
  }
  // Three contiguous pages filled with a byte pattern.
  page *pattern_pages() {
    // Order 2 is four pages, all filled below; callers must free them with the same order.
    page *p = alloc_pages(GFP_KERNEL, 2);
    auto *d = static_cast<unsigned char *>(page_address(p));
    for (unsigned i = 0; i < 4 * PAGE_SIZE; i++)
      d[i] = static_cast<unsigned char>(i * 7 + 3);
    return p;
  }
  // The byte that pattern_pages stores at offset i. It repeats every 256 bytes, so equal offsets
  // in different pages hold equal bytes: pattern(4100) equals pattern(4). Telling pages apart
  // needs the page pointer or address.
  static unsigned char pattern(unsigned long i) { return static_cast<unsigned char>(i * 7 + 3); }
  long pages_, blocks_;
  int flushes_;
};

TEST_F(Scatterlist, AllocTableSizes) {
  sg_table t;
  ASSERT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), 0);
  EXPECT_GT(host::pages_live(), pages_);  // a whole page for a full table
  // A table of 256 entries comes from the page allocator and leaves the kmalloc count alone; the
  // 10 entries further down do the reverse.
  EXPECT_EQ(host::kmalloc_live(), blocks_);
  EXPECT_EQ(t.nents, 256u);
  EXPECT_EQ(t.orig_nents, 256u);
  EXPECT_EQ(sg_nents(t.sgl), 256);
  EXPECT_TRUE(sg_is_last(&t.sgl[255]));
  EXPECT_FALSE(sg_is_last(&t.sgl[254]));
  EXPECT_EQ(sg_last(t.sgl, 256), &t.sgl[255]);
  sg_free_table(&t);
  EXPECT_EQ(t.sgl, nullptr);

  ASSERT_EQ(sg_alloc_table(&t, 10, GFP_KERNEL), 0);
  EXPECT_EQ(host::kmalloc_live(), blocks_ + 1);
  EXPECT_EQ(host::pages_live(), pages_);
  sg_free_table(&t);
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(Scatterlist, AllocTableRefusals) {
  sg_table t;
  // 256 is the most a table takes. t is uninitialised, so the null list and zero count below show
  // that a refusal still writes the table.
  EXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(t.sgl, nullptr);
  EXPECT_EQ(t.orig_nents, 0u);
  EXPECT_EQ(sg_alloc_table(&t, 1000, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::warnings.count, 1);  // once
  EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);

  // Three entries use kmalloc and 256 use a page, so each injected failure has to be paired with
  // the matching size to be hit.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(sg_alloc_table(&t, 3, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(t.sgl, nullptr);
  host::page_alloc_fail_nth(1);
  EXPECT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(t.sgl, nullptr);
}

TEST_F(Scatterlist, WalkersFollowChainLinks) {
  scatterlist a[3], b[2];
  // Initialising marks a[2] as the end of the list. Chaining has to turn that entry into a link,
  // or walkers would stop before b.
  sg_init_table(a, 3);
  sg_init_table(b, 2);
  a[0].length = 100;
  a[1].length = 200;
  sg_chain(a, 3, b);  // a[2] becomes the link
  b[0].length = 300;
  b[1].length = 400;
  EXPECT_EQ(sg_next(&a[1]), &b[0]);
  EXPECT_EQ(sg_next(&b[1]), nullptr);
  // The link is not counted: 2 entries of a and 2 of b. Their lengths add up to 1000, so 150 bytes
  // need 2 entries (100 + 200), 1000 need all 4 and 1001 cannot be met.
  EXPECT_EQ(sg_nents(a), 4);
  EXPECT_EQ(sg_nents(nullptr), 0);
  EXPECT_EQ(sg_last(a, 4), &b[1]);
  EXPECT_EQ(sg_nents_for_len(a, 0), 0);
  EXPECT_EQ(sg_nents_for_len(a, 150), 2);
  EXPECT_EQ(sg_nents_for_len(a, 1000), 4);
  EXPECT_EQ(sg_nents_for_len(a, 1001), -EINVAL);
}

TEST_F(Scatterlist, MappingIteratorSplitsAtPageBoundaries) {
  page *p = pattern_pages();
  scatterlist sg[2];
  sg_init_table(sg, 2);
  // The length comes before the offset. Byte 5000 is offset 904 of page 1. The second entry splits
  // into 96 bytes up to the end of page 0, 4096 in page 1 and 808 in page 2, together 5000.
  sg_set_page(&sg[0], p, 100, 5000);  // inside the second page
  sg_set_page(&sg[1], p, 5000, 4000);  // across two page boundaries

  struct Piece {
    page *pg;
    unsigned long offset;
    size_t length;
  };
  // Pieces are copied out because the iterator's fields change with each step.
  std::vector<Piece> seen;
  sg_mapping_iter miter;
  sg_miter_start(&miter, sg, 2, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
  while (sg_miter_next(&miter)) {
    // Exactly one, not a growing number: each step undoes the previous mapping before making its
    // own.
    EXPECT_EQ(host::pagefault_disable_count, 1);
    // The piece lies in the page it names.
    EXPECT_EQ(static_cast<char *>(miter.addr) - static_cast<char *>(page_address(miter.page)),
              static_cast<long>(offset_in_page(miter.addr)));
    seen.push_back({miter.page, offset_in_page(miter.addr), miter.length});
  }
  sg_miter_stop(&miter);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].pg, p + 1);
  EXPECT_EQ(seen[0].offset, 904u);
  EXPECT_EQ(seen[0].length, 100u);
  EXPECT_EQ(seen[1].pg, p);
  EXPECT_EQ(seen[1].offset, 4000u);
  EXPECT_EQ(seen[1].length, 96u);
  EXPECT_EQ(seen[2].pg, p + 1);
  EXPECT_EQ(seen[2].length, 4096u);
  EXPECT_EQ(seen[3].pg, p + 2);
  EXPECT_EQ(seen[3].offset, 0u);
  EXPECT_EQ(seen[3].length, 808u);
  EXPECT_EQ(host::dcache_page_flushes, flushes_);  // reading needs no flush
  __free_pages(p, 2);
}

TEST_F(Scatterlist, PartialConsumptionAndSkip) {
  page *p = pattern_pages();
  scatterlist sg;
  sg_init_table(&sg, 1);
  sg_set_page(&sg, p, 6000, 100);
  sg_mapping_iter miter;
  sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
  ASSERT_TRUE(sg_miter_next(&miter));
  // 4096 - 100 bytes remain in the first page; the other 2004 lie in the second.
  EXPECT_EQ(miter.length, 3996u);
  // Each step presets consumed to the full piece, so a caller lowers it only to see the rest
  // again. After 1000 bytes the next piece starts at page offset 1100.
  miter.consumed = 1000;  // the rest of the page comes again
  ASSERT_TRUE(sg_miter_next(&miter));
  EXPECT_EQ(miter.length, 2996u);
  EXPECT_EQ(*static_cast<unsigned char *>(miter.addr), pattern(1100));
  miter.consumed = 0;  // nothing taken: the skip starts at this piece
  // From byte 1100, 3000 more lead to 4100, which is offset 4 of the second page, with 2000 bytes
  // left.
  ASSERT_TRUE(sg_miter_skip(&miter, 3000));
  ASSERT_TRUE(sg_miter_next(&miter));
  EXPECT_EQ(*static_cast<unsigned char *>(miter.addr), pattern(4096 + 4));
  EXPECT_EQ(miter.length, 6100u - 4100u);
  // At most 2000 bytes remain, so the skip runs off the list.
  EXPECT_FALSE(sg_miter_skip(&miter, 3000));
  sg_miter_stop(&miter);

  // Claiming more than the piece warns and is cut to the piece.
  host::reset_warnings();
  sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
  ASSERT_TRUE(sg_miter_next(&miter));
  // One byte more than the 3996 mapped. Had the excess been kept, the next piece would have 2003
  // bytes instead of 2004.
  miter.consumed = miter.length + 1;
  ASSERT_TRUE(sg_miter_next(&miter));
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(miter.length, 2004u);
  sg_miter_stop(&miter);

  // Neither direction given.
  sg_miter_start(&miter, &sg, 1, 0);
  // The second warning comes from starting without a direction; the first is from the excess claim
  // above.
  EXPECT_EQ(host::warnings.count, 2);
  __free_pages(p, 2);
}

TEST_F(Scatterlist, CopyHelpers) {
  page *p = pattern_pages();
  scatterlist sg[3];
  sg_init_table(sg, 3);
  // In list order, bytes 0 to 9 are page offsets 0 to 9, bytes 10 to 5009 start at page offset 20,
  // and 5010 to 5015 start the fourth page. The total is 5016; page offsets 10 to 19 belong to no
  // entry.
  sg_set_page(&sg[0], p, 10, 0);
  sg_set_page(&sg[1], p, 5000, 20);
  sg_set_page(&sg[2], p + 3, 6, 0);
  auto expected = [&](size_t list_offset) {
    if (list_offset < 10)
      return pattern(list_offset);
    if (list_offset < 5010)
      return pattern(list_offset - 10 + 20);
    return pattern(3 * PAGE_SIZE + list_offset - 5010);
  };

  std::vector<unsigned char> buf(6000, 0xee);
  EXPECT_EQ(sg_copy_to_buffer(sg, 3, buf.data(), 4000), 4000u);  // the buffer is shorter
  for (size_t i = 0; i < 4000; i++)
    ASSERT_EQ(buf[i], expected(i)) << i;
  EXPECT_EQ(buf[4000], 0xee);

  std::fill(buf.begin(), buf.end(), 0xee);
  // 5016 - 5000 leaves 16 bytes, 10 from the second entry and 6 from the third, so the copy also
  // crosses from one entry to the next.
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, buf.data(), buf.size(), 5000), 16u);
  for (size_t i = 0; i < 16; i++)
    EXPECT_EQ(buf[i], expected(5000 + i)) << i;
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, buf.data(), buf.size(), 5017), 0u);  // skip past the list
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, buf.data(), buf.size(), 5010), 0u);  // nents bounds the list

  const char text[] = "0123456789abcdef";
  // Starting at list byte 5, five characters fill the first entry and the other eleven go to page
  // offset 20.
  EXPECT_EQ(sg_pcopy_from_buffer(sg, 3, text, 16, 5), 16u);
  EXPECT_EQ(memcmp(static_cast<char *>(page_address(p)) + 5, text, 5), 0);
  EXPECT_EQ(memcmp(static_cast<char *>(page_address(p)) + 20, text + 5, 11), 0);
  // Both pieces lie in page p, which is flushed once for each of them.
  EXPECT_EQ(host::dcache_page_flushes, flushes_ + 2);  // one per page written

  // Slab pages are never flushed.
  p->flags |= 1ul << PG_slab;
  EXPECT_EQ(sg_copy_from_buffer(sg, 1, text, 4), 4u);
  EXPECT_EQ(host::dcache_page_flushes, flushes_ + 2);
  // The slab mark is removed before the page goes back to the allocator.
  p->flags = 0;

  // Skipping 8 leaves 2 bytes in the first entry and 98 in the second, so page offsets 8, 9 and 20
  // to 117 are cleared. Offset 7 still holds the '2' of the text copied in at 5.
  EXPECT_EQ(sg_zero_buffer(sg, 3, 100, 8), 100u);
  auto *d = static_cast<unsigned char *>(page_address(p));
  EXPECT_EQ(d[7], static_cast<unsigned char>('2'));
  EXPECT_EQ(d[8], 0);
  EXPECT_EQ(d[9], 0);
  EXPECT_EQ(d[10], pattern(10));  // not part of the list
  EXPECT_EQ(d[20], 0);
  EXPECT_EQ(d[20 + 97], 0);
  EXPECT_EQ(d[20 + 98], pattern(20 + 98));
  EXPECT_EQ(sg_zero_buffer(sg, 3, 100, 6000), 0u);
  __free_pages(p, 2);
}

TEST_F(Scatterlist, OneEntryForAKernelBuffer) {
  page *p = alloc_page(GFP_KERNEL);
  char *buf = static_cast<char *>(page_address(p)) + 300;
  strcpy(buf, "payload");
  scatterlist sg;
  // Only an address is given; page and offset are derived from it. The 8 bytes include the
  // terminator, so the copy can be compared as a string.
  sg_init_one(&sg, buf, 8);
  EXPECT_EQ(sg_page(&sg), p);
  EXPECT_EQ(sg.offset, 300u);
  EXPECT_TRUE(sg_is_last(&sg));
  EXPECT_EQ(sg_virt(&sg), buf);
  char out[8];
  EXPECT_EQ(sg_copy_to_buffer(&sg, 1, out, sizeof(out)), 8u);
  EXPECT_STREQ(out, "payload");
  __free_page(p);
}

TEST_F(Scatterlist, TableFromPagesMergesPhysicalRuns) {
  // Frames 10 to 12 are adjacent and merge into one entry; 20 starts another. Only the descriptors
  // are used, not the memory behind them.
  page *pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
  sg_table t;
  ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 4 * PAGE_SIZE - 200, GFP_KERNEL), 0);
  ASSERT_EQ(t.orig_nents, 2u);
  EXPECT_EQ(sg_page(&t.sgl[0]), pages[0]);
  EXPECT_EQ(t.sgl[0].offset, 100u);
  // The offset shortens the first run to 12188 bytes. Of the 16184 requested, 3996 remain for the
  // last page.
  EXPECT_EQ(t.sgl[0].length, 3 * PAGE_SIZE - 100);
  EXPECT_EQ(sg_page(&t.sgl[1]), pages[3]);
  EXPECT_EQ(t.sgl[1].offset, 0u);
  EXPECT_EQ(t.sgl[1].length, PAGE_SIZE - 100);
  EXPECT_TRUE(sg_is_last(&t.sgl[1]));
  sg_free_table(&t);

  // A size smaller than the pages cuts the entries.
  ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 0, 5000, GFP_KERNEL), 0);
  EXPECT_EQ(t.sgl[0].length, 5000u);
  // The second run keeps its entry even though no bytes are left for it, so users of such a table
  // must accept a zero length.
  EXPECT_EQ(t.sgl[1].length, 0u);
  sg_free_table(&t);
  EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 0, 0, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(Scatterlist, PageIterator) {
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_page(&sg[0], pfn_to_page(5), 8192, 1);  // touches three pages
  sg_set_page(&sg[1], pfn_to_page(30), 0, 0);    // touches none
  sg_page_iter it;
  // The last argument skips pages: the first entry touches frames 5, 6 and 7, and starting at 1
  // drops 5.
  __sg_page_iter_start(&it, sg, 2, 1);
  std::vector<unsigned long> pfns;
  while (__sg_page_iter_next(&it))
    pfns.push_back(page_to_pfn(sg_page_iter_page(&it)));
  EXPECT_EQ(pfns, (std::vector<unsigned long>{6, 7}));
}

TEST(ScatterlistDeathTest, PageDescriptorMustLeaveTheMarkBitsFree) {
  scatterlist sg;
  sg_init_table(&sg, 1);
  // The chain and end marks share the low bits of the stored page pointer. Adding 2 bytes to an
  // aligned descriptor sets one of those bits, which would read as a mark.
  EXPECT_DEATH(sg_set_page(&sg, reinterpret_cast<page *>(reinterpret_cast<char *>(mem_map) + 2), 1, 0),
               "kernel BUG");
}

}  // namespace
