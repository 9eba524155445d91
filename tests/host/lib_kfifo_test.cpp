// kfifo: sizes, wrap-around of data and counters, records, user copies with
// faults, and DMA descriptions over the host's page arena.
#include <host/alloc.h>
#include <host/uaccess.h>
#include <zavik/errno.h>
#include <zavik/kfifo.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zavik;

namespace {

TEST(Kfifo, AllocAndInitSizes) {
  kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 100, 4, GFP_KERNEL), 0);
  EXPECT_EQ(kfifo_size(&f), 128u);
  EXPECT_EQ(f.mask, 127u);
  EXPECT_EQ(f.esize, 4u);
  __kfifo_free(&f);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.mask, 0u);

  EXPECT_EQ(__kfifo_alloc(&f, 1, 4, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.mask, 0u);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(f.mask, 0u);
  EXPECT_EQ(__kfifo_alloc(&f, 0xffffffffu, 1, GFP_KERNEL), -ENOMEM);

  unsigned char buf[100];
  ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
  EXPECT_EQ(kfifo_size(&f), 64u) << "64 of the 100 bytes";
  ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 12), 0);
  EXPECT_EQ(kfifo_size(&f), 8u) << "8 whole 12-byte elements";
  EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
}

TEST(Kfifo, DataWrapsAtTheBufferEnd) {
  unsigned char buf[8];
  kfifo f;
  ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
  f.in = f.out = 6;
  memset(buf, 0, sizeof(buf));
  const unsigned char src[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(__kfifo_in(&f, src, 5), 5u);
  EXPECT_EQ(buf[6], 1);
  EXPECT_EQ(buf[7], 2);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[2], 5);
  EXPECT_EQ(f.in, 11u);
  EXPECT_EQ(kfifo_len(&f), 5u);

  EXPECT_EQ(__kfifo_in(&f, src, 5), 3u) << "only the free room";
  EXPECT_TRUE(kfifo_is_full(&f));
  unsigned char out[8];
  EXPECT_EQ(__kfifo_out_peek(&f, out, 2), 2u);
  EXPECT_EQ(kfifo_len(&f), 8u);
  EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
  const unsigned char want[8] = {1, 2, 3, 4, 5, 1, 2, 3};
  EXPECT_EQ(memcmp(out, want, 8), 0);
  EXPECT_TRUE(kfifo_is_empty(&f));
}

TEST(Kfifo, CountersSurviveWrapPast32Bits) {
  kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
  f.in = f.out = 0xfffffffau;
  u32 v[10], w[10];
  for (u32 i = 0; i < 10; i++)
    v[i] = i * 11;
  EXPECT_EQ(__kfifo_in(&f, v, 10), 10u);
  EXPECT_LT(f.in, 10u) << "wrapped";
  EXPECT_EQ(kfifo_len(&f), 10u);
  EXPECT_EQ(kfifo_avail(&f), 6u);
  EXPECT_EQ(__kfifo_out(&f, w, 10), 10u);
  EXPECT_EQ(memcmp(v, w, sizeof(v)), 0);
  __kfifo_free(&f);
}

TEST(Kfifo, RecordsCarryTheirLength) {
  unsigned char buf[32];
  kfifo f;
  ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
  const char rec[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
  EXPECT_EQ(kfifo_len(&f), 11u) << "prefix plus data";
  EXPECT_EQ(__kfifo_len_r(&f, 1), 10u);
  char out[4];
  EXPECT_EQ(__kfifo_out_peek_r(&f, out, 4, 1), 4u);
  EXPECT_EQ(kfifo_len(&f), 11u);
  EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
  EXPECT_EQ(memcmp(out, "0123", 4), 0);
  EXPECT_TRUE(kfifo_is_empty(&f)) << "the other 6 bytes are discarded";
  EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 0u);

  // Two-byte prefixes are little-endian and may wrap.
  f.in = f.out = 31;
  EXPECT_EQ(__kfifo_in_r(&f, rec, 10, 2), 10u);
  EXPECT_EQ(buf[31], 10);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(__kfifo_len_r(&f, 2), 10u);
  __kfifo_skip_r(&f, 2);
  EXPECT_TRUE(kfifo_is_empty(&f));

  std::vector<char> big(40, 'x');
  EXPECT_EQ(__kfifo_in_r(&f, big.data(), 31, 1), 31u) << "31 + 1 fills it exactly";
  EXPECT_EQ(__kfifo_in_r(&f, rec, 1, 1), 0u) << "no room: nothing written";
  __kfifo_skip_r(&f, 1);
  EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
  EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
  EXPECT_EQ(__kfifo_in_r(&f, big.data(), 256 + 0, 1), 0u) << "longer than a 1-byte prefix can say";
}

// A two-byte prefix holds a record over 255 bytes: both bytes are written
// and read back.
TEST(Kfifo, TwoBytePrefixCarriesLongRecords) {
  unsigned char buf[512];
  kfifo f;
  ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
  std::vector<char> rec(300);
  for (size_t i = 0; i < rec.size(); i++)
    rec[i] = static_cast<char>(i * 7);
  EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
  EXPECT_EQ(buf[0], 300 & 0xff);
  EXPECT_EQ(buf[1], 300 >> 8);
  EXPECT_EQ(__kfifo_len_r(&f, 2), 300u);
  std::vector<char> out(400);
  EXPECT_EQ(__kfifo_out_r(&f, out.data(), 400, 2), 300u);
  EXPECT_EQ(memcmp(out.data(), rec.data(), 300), 0);
  EXPECT_TRUE(kfifo_is_empty(&f));
}

TEST(Kfifo, UserCopiesStopAtAFault) {
  kfifo f;
  ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
  u32 user[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned int copied = 0;
  ASSERT_EQ(__kfifo_from_user(&f, user, sizeof(user), &copied), 0);
  EXPECT_EQ(copied, 32u);
  EXPECT_EQ(kfifo_len(&f), 8u);

  // A fault in the middle of element 3: elements 0-2 count, the rest not.
  host::user_fault_from(reinterpret_cast<char *>(user) + 14);
  EXPECT_EQ(__kfifo_from_user(&f, user, sizeof(user), &copied), -EFAULT);
  EXPECT_EQ(copied, 12u);
  EXPECT_EQ(kfifo_len(&f), 11u);
  host::user_fault_from(nullptr);

  u32 back[16] = {};
  host::user_fault_from(reinterpret_cast<char *>(back) + 20);
  EXPECT_EQ(__kfifo_to_user(&f, back, sizeof(back), &copied), -EFAULT);
  EXPECT_EQ(copied, 20u);
  EXPECT_EQ(kfifo_len(&f), 6u) << "only the 5 copied elements were consumed";
  host::user_fault_from(nullptr);
  ASSERT_EQ(__kfifo_to_user(&f, back, sizeof(back), &copied), 0);
  EXPECT_EQ(copied, 24u);
  EXPECT_EQ(back[0], 6u);
  EXPECT_EQ(back[3], 1u) << "the first element of the second batch";
  __kfifo_free(&f);

  // Records from and to user memory.
  unsigned char rbuf[64];
  ASSERT_EQ(__kfifo_init(&f, rbuf, sizeof(rbuf), 1), 0);
  char msg[20] = "hello, records";
  ASSERT_EQ(__kfifo_from_user_r(&f, msg, 14, &copied, 1), 0);
  EXPECT_EQ(copied, 14u);
  host::user_fault_from(msg + 5);
  EXPECT_EQ(__kfifo_from_user_r(&f, msg, 14, &copied, 1), -EFAULT);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kfifo_len(&f), 15u) << "in does not move on a fault";
  host::user_fault_from(nullptr);
  char got[20] = {};
  host::user_fault_from(got + 3);
  EXPECT_EQ(__kfifo_to_user_r(&f, got, sizeof(got), &copied, 1), -EFAULT);
  EXPECT_EQ(kfifo_len(&f), 15u) << "not consumed on a fault";
  host::user_fault_from(nullptr);
  ASSERT_EQ(__kfifo_to_user_r(&f, got, 5, &copied, 1), 0);
  EXPECT_EQ(copied, 5u);
  EXPECT_TRUE(kfifo_is_empty(&f)) << "the whole record is consumed";
  EXPECT_EQ(memcmp(got, "hello", 5), 0);
  ASSERT_EQ(__kfifo_to_user_r(&f, got, 5, &copied, 1), 0);
  EXPECT_EQ(copied, 0u);
}

TEST(Kfifo, DmaDescribesBothRuns) {
  // Two physically adjacent pages of the arena.
  unsigned long addr = __get_free_pages(GFP_KERNEL, 1);
  ASSERT_NE(addr, 0u);
  kfifo f;
  ASSERT_EQ(__kfifo_init(&f, reinterpret_cast<void *>(addr), 8192, 1), 0);
  scatterlist sg[4];
  sg_init_table(sg, 4);

  // From 6000 up to the end and on from the start: two runs.
  f.in = f.out = 6000;
  EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 5000), 2u);
  EXPECT_EQ(sg[0].length, 8192u - 6000);
  EXPECT_EQ(sg[0].offset, 6000u - 4096);
  EXPECT_EQ(sg_page(&sg[0]), virt_to_page(reinterpret_cast<void *>(addr + 4096)));
  EXPECT_EQ(sg[1].length, 5000u - 2192);
  EXPECT_EQ(sg[1].offset, 0u);
  EXPECT_EQ(sg_page(&sg[1]), virt_to_page(reinterpret_cast<void *>(addr)));

  // Adjacent pages merge into one entry.
  f.in = f.out = 0;
  EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 8192), 1u);
  EXPECT_EQ(sg[0].length, 8192u);
  EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 0, 100), 0u);
  EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 100), 0u) << "nothing to send";

  // Records: the prefix is written when the transfer finishes.
  f.in = f.out = 8190;
  EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 100, 2), 1u);
  EXPECT_EQ(sg[0].offset, 0u) << "the data starts after the 2-byte prefix";
  EXPECT_EQ(sg[0].length, 100u);
  __kfifo_dma_in_finish_r(&f, 100, 2);
  EXPECT_EQ(__kfifo_len_r(&f, 2), 100u);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 100, 2), 1u);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 101, 2), 0u) << "not that much present";
  __kfifo_dma_out_finish_r(&f, 2);
  EXPECT_TRUE(kfifo_is_empty(&f));
  EXPECT_DEATH(__kfifo_dma_in_prepare_r(&f, sg, 0, 10, 1), "");
  free_pages(addr, 1);
}

}  // namespace
