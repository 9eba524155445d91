// The I/O vector iterator over user, kernel, page and pipe memory. "User
// memory" lives in pages of the host RAM arena, and the host user copies
// fault at and above a chosen address, as an unmapped page would.
// The standard headers come first: the pipe record's wait queue brings in
// the scheduler's `current`.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zavik/bvec.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/slab.h>
#include <zavik/uio.h>

#include <host/alloc.h>
#include <host/page_alloc.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <host/usermem.h>

using namespace zavik;

namespace {

class IovIter : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_warnings();
    pages_ = host::pages_live();
    blocks_ = host::kmalloc_live();
    user_ = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);  // four pages of "user memory"
    mem_ = static_cast<unsigned char *>(page_address(user_));
    for (unsigned i = 0; i < 4 * PAGE_SIZE; i++)
      mem_[i] = static_cast<unsigned char>(i * 13 + 1);
  }
  void TearDown() override {
    host::user_fault_from(nullptr);
    host::kernel_ds = false;
    __free_pages(user_, 2);
    EXPECT_EQ(host::pages_live(), pages_) << "pages leaked";
    EXPECT_EQ(host::kmalloc_live(), blocks_) << "blocks leaked";
    EXPECT_EQ(host::pagefault_disable_count, 0);
  }
  static unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 13 + 1); }
  void *user(size_t offset) { return mem_ + offset; }

  page *user_;
  unsigned char *mem_;
  long pages_, blocks_;
};

TEST_F(IovIter, CopyToUserAcrossAnUnmappedPageIsShort) {
  // The second segment starts 50 bytes before a page that is not mapped.
  iovec iov[2] = {{user(100), 200}, {user(PAGE_SIZE - 50), 100}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 300);
  host::user_fault_from(user(PAGE_SIZE));

  std::vector<unsigned char> src(300);
  for (size_t k = 0; k < src.size(); k++)
    src[k] = static_cast<unsigned char>(0xc0 ^ k);
  EXPECT_EQ(_copy_to_iter(src.data(), 300, &it), 250u);
  for (size_t k = 0; k < 200; k++)
    ASSERT_EQ(mem_[100 + k], src[k]) << k;
  for (size_t k = 0; k < 50; k++)
    ASSERT_EQ(mem_[PAGE_SIZE - 50 + k], src[200 + k]) << k;
  EXPECT_EQ(mem_[PAGE_SIZE], pattern(PAGE_SIZE));  // nothing written at the fault
  // The iterator points at the fault.
  EXPECT_EQ(it.iov, &iov[1]);
  EXPECT_EQ(it.iov_offset, 50u);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(it.count, 50u);

  host::user_fault_from(nullptr);
  EXPECT_EQ(_copy_to_iter(src.data() + 250, 50, &it), 50u);
  EXPECT_EQ(it.count, 0u);
  EXPECT_EQ(it.nr_segs, 0u);
}

// Copies that end inside the current segment (user and kernel alike) move
// the offset within it; one that reaches a fault stops there, and one that
// starts at the fault copies nothing and leaves the iterator alone.
TEST_F(IovIter, CopiesWithinOneSegment) {
  iovec iov[2] = {{user(PAGE_SIZE - 200), 300}, {user(10), 20}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 320);
  host::user_fault_from(user(PAGE_SIZE));
  std::vector<unsigned char> src(300);
  for (size_t k = 0; k < src.size(); k++)
    src[k] = static_cast<unsigned char>(0x5a ^ k);
  EXPECT_EQ(_copy_to_iter(src.data(), 100, &it), 100u);
  EXPECT_EQ(it.iov, &iov[0]);
  EXPECT_EQ(it.iov_offset, 100u);
  EXPECT_EQ(it.count, 220u);
  EXPECT_EQ(_copy_to_iter(src.data() + 100, 150, &it), 100u);  // stops at the unmapped page
  for (size_t k = 0; k < 200; k++)
    ASSERT_EQ(mem_[PAGE_SIZE - 200 + k], src[k]) << k;
  EXPECT_EQ(mem_[PAGE_SIZE], pattern(PAGE_SIZE));
  EXPECT_EQ(it.iov_offset, 200u);
  EXPECT_EQ(it.count, 120u);
  EXPECT_EQ(_copy_to_iter(src.data(), 10, &it), 0u);
  EXPECT_EQ(it.iov_offset, 200u);
  EXPECT_EQ(it.count, 120u);
  host::user_fault_from(nullptr);

  char a[8] = {}, b[4] = {};
  kvec kv[2] = {{a, 8}, {b, 4}};
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 2, 12);
  EXPECT_EQ(_copy_to_iter("abc", 3, &it), 3u);
  EXPECT_EQ(_copy_to_iter("defg", 4, &it), 4u);
  EXPECT_EQ(it.kvec, &kv[0]);
  EXPECT_EQ(it.iov_offset, 7u);
  EXPECT_EQ(it.count, 5u);
  EXPECT_EQ(_copy_to_iter("hijkl", 5, &it), 5u);  // across into the second
  EXPECT_EQ(std::string(a, 8) + std::string(b, 4), "abcdefghijkl");
  EXPECT_EQ(it.count, 0u);
  EXPECT_EQ(_copy_to_iter("m", 1, &it), 0u);
}

// A copy that ends exactly at a segment's end moves the iterator to the
// next segment, for kernel and user vectors alike; the next copy lands there.
TEST_F(IovIter, ACopyThatFillsASegmentLeavesItBehind) {
  char a[4] = {}, b[4] = {};
  kvec kv[2] = {{a, 4}, {b, 4}};
  iov_iter it;
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 2, 8);
  EXPECT_EQ(_copy_to_iter("ab", 2, &it), 2u);
  EXPECT_EQ(_copy_to_iter("cd", 2, &it), 2u);
  EXPECT_EQ(it.kvec, &kv[1]);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(it.count, 4u);
  EXPECT_EQ(_copy_to_iter("efgh", 4, &it), 4u);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 4), "abcdefgh");
  EXPECT_EQ(it.nr_segs, 0u);
  EXPECT_EQ(it.count, 0u);

  iovec iov[2] = {{user(0), 16}, {user(64), 16}};
  iov_iter_init(&it, READ, iov, 2, 32);
  const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(_copy_to_iter(src, 16, &it), 16u);
  EXPECT_EQ(it.iov, &iov[1]);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(_copy_to_iter(src, 3, &it), 3u);
  EXPECT_EQ(it.iov_offset, 3u);
  EXPECT_EQ(mem_[15], 16);
  EXPECT_EQ(mem_[64], 1);
  EXPECT_EQ(mem_[66], 3);
}

TEST_F(IovIter, CopyFromUserAcrossAnUnmappedPageIsShort) {
  iovec iov[2] = {{user(100), 200}, {user(PAGE_SIZE - 50), 100}};
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 2, 300);
  host::user_fault_from(user(PAGE_SIZE));

  std::vector<unsigned char> dst(300, 0xee);
  EXPECT_EQ(_copy_from_iter(dst.data(), 300, &it), 250u);
  for (size_t k = 0; k < 200; k++)
    ASSERT_EQ(dst[k], pattern(100 + k)) << k;
  for (size_t k = 0; k < 50; k++)
    ASSERT_EQ(dst[200 + k], pattern(PAGE_SIZE - 50 + k)) << k;
  // The destination past the fault is left as it was, not zeroed.
  EXPECT_EQ(dst[250], 0xee);
  EXPECT_EQ(dst[299], 0xee);
  EXPECT_EQ(it.count, 50u);

  // All or nothing: a fault fails the full copy and does not advance.
  iov_iter_init(&it, WRITE, iov, 2, 300);
  EXPECT_FALSE(_copy_from_iter_full(dst.data(), 300, &it));
  EXPECT_EQ(it.count, 300u);
  EXPECT_FALSE(_copy_from_iter_full(dst.data(), 301, &it));  // more than is left
  host::user_fault_from(nullptr);
  std::fill(dst.begin(), dst.end(), 0xee);
  EXPECT_FALSE(_copy_from_iter_full(dst.data(), 301, &it));
  EXPECT_EQ(dst[0], 0xee);  // nothing copied
  EXPECT_TRUE(_copy_from_iter_full(dst.data(), 300, &it));
  EXPECT_EQ(it.count, 0u);
  EXPECT_EQ(dst[299], pattern(PAGE_SIZE + 49));

  // The nocache form checks the kernel side of each user chunk.
  int checks = host::object_size_checks;
  iov_iter_init(&it, WRITE, iov, 2, 300);
  EXPECT_EQ(_copy_from_iter_nocache(dst.data(), 300, &it), 300u);
  EXPECT_EQ(host::object_size_checks, checks + 2);
  iov_iter_init(&it, WRITE, iov, 2, 300);
  EXPECT_TRUE(_copy_from_iter_full_nocache(dst.data(), 300, &it));
}

TEST_F(IovIter, RangesOutsideUserMemoryFaultEntirely) {
  char buf[16];
  iovec iov[1] = {{reinterpret_cast<void *>(~0ul - 7), 16}};  // wraps around
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 1, 16);
  EXPECT_EQ(_copy_from_iter(buf, 16, &it), 0u);
  EXPECT_EQ(it.count, 16u);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 16), -EFAULT);
}

TEST_F(IovIter, AdvanceAndRevert) {
  iovec iov[3] = {{user(0), 10}, {user(100), 0}, {user(200), 30}};
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 3, 40);
  iov_iter_advance(&it, 10);
  EXPECT_EQ(it.iov, &iov[1]);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(it.nr_segs, 2u);
  EXPECT_EQ(it.count, 30u);
  iov_iter_revert(&it, 10);
  EXPECT_EQ(it.iov, &iov[0]);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(it.nr_segs, 3u);
  EXPECT_EQ(it.count, 40u);

  // Across the empty segment and back into the middle of the first.
  iov_iter_advance(&it, 15);
  EXPECT_EQ(it.iov, &iov[2]);
  EXPECT_EQ(it.iov_offset, 5u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 25u);
  iov_iter_revert(&it, 7);
  EXPECT_EQ(it.iov, &iov[0]);
  EXPECT_EQ(it.iov_offset, 8u);
  EXPECT_EQ(it.nr_segs, 3u);

  // Advancing beyond the end stops at the end.
  iov_iter_advance(&it, 1000);
  EXPECT_EQ(it.count, 0u);
  EXPECT_EQ(it.nr_segs, 0u);

  host::reset_warnings();
  iov_iter_init(&it, WRITE, iov, 3, 40);
  iov_iter_revert(&it, 0x7ffff001);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(host::warnings.line, 870);
  EXPECT_EQ(it.count, 40u);
}

// The readv/writev loop advances by what each segment gave, 0 for an empty
// one: that must still move the cursor to the next segment with data.
TEST_F(IovIter, AnAdvanceOfNothingLeavesEmptySegmentsBehind) {
  iovec iov[4] = {{user(0), 0}, {user(100), 0}, {user(200), 30}, {user(300), 0}};
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 4, 30);
  iov_iter_advance(&it, 0);
  EXPECT_EQ(it.iov, &iov[2]);
  EXPECT_EQ(it.nr_segs, 2u);
  EXPECT_EQ(it.count, 30u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 30u);
  // In the middle of a segment nothing moves.
  iov_iter_advance(&it, 10);
  iov_iter_advance(&it, 0);
  EXPECT_EQ(it.iov, &iov[2]);
  EXPECT_EQ(it.iov_offset, 10u);
  EXPECT_EQ(it.count, 20u);
}

TEST_F(IovIter, ImportSingleRange) {
  iovec iov;
  iov_iter it;
  ASSERT_EQ(import_single_range(READ, user(0), 0x80000000u, &iov, &it), 0);
  EXPECT_EQ(iov.iov_len, 0x7ffff000u);
  EXPECT_EQ(it.count, 0x7ffff000u);
  EXPECT_EQ(it.type, ITER_IOVEC | READ);
  EXPECT_EQ(import_single_range(READ, reinterpret_cast<void *>(~0ul - 10), 100, &iov, &it), -EFAULT);
}

TEST_F(IovIter, ImportIovec) {
  iovec user_vec[3] = {{user(0), 5}, {user(10), 6}, {user(20), 7}};
  iovec fast[UIO_FASTIOV];
  iovec *iov = fast;
  iov_iter it;
  ASSERT_EQ(import_iovec(WRITE, user_vec, 3, UIO_FASTIOV, &iov, &it), 0);
  EXPECT_EQ(iov, nullptr);  // the caller's array was big enough
  EXPECT_EQ(it.count, 18u);
  EXPECT_EQ(it.iov, fast);

  iov = fast;
  ASSERT_EQ(import_iovec(WRITE, user_vec, 3, 2, &iov, &it), 0);
  ASSERT_NE(iov, nullptr);
  EXPECT_EQ(it.iov, iov);
  kfree(iov);

  // A fault while copying the vector frees what was allocated.
  host::user_fault_from(&user_vec[2]);
  iov = fast;
  EXPECT_EQ(import_iovec(WRITE, user_vec, 3, 2, &iov, &it), -EFAULT);
  EXPECT_EQ(iov, nullptr);
  host::user_fault_from(nullptr);
  iov = fast;
  EXPECT_EQ(import_iovec(WRITE, user_vec, UIO_MAXIOV + 1, UIO_FASTIOV, &iov, &it), -EINVAL);
}

TEST_F(IovIter, KernelAddressLimitMakesKvecs) {
  char buf[8] = "kernel";
  iovec iov = {buf, 7};
  iov_iter it;
  host::kernel_ds = true;
  iov_iter_init(&it, WRITE, &iov, 1, 7);
  EXPECT_EQ(it.type, ITER_KVEC | WRITE);
  host::user_fault_from(reinterpret_cast<void *>(1));  // user copies would all fault
  char out[8] = {};
  EXPECT_EQ(_copy_from_iter(out, 7, &it), 7u);
  EXPECT_STREQ(out, "kernel");
}

TEST_F(IovIter, KvecAndBvecCopies) {
  char a[4] = {'a', 'b', 'c', 'd'}, b[6] = {'e', 'f', 'g', 'h', 'i', 'j'};
  kvec kv[3] = {{a, 4}, {nullptr, 0}, {b, 6}};
  iov_iter it;
  iov_iter_kvec(&it, ITER_KVEC | WRITE, kv, 3, 10);
  char out[10];
  EXPECT_EQ(_copy_from_iter(out, 3, &it), 3u);
  EXPECT_EQ(_copy_from_iter(out + 3, 7, &it), 7u);
  EXPECT_EQ(std::string(out, 10), "abcdefghij");
  EXPECT_EQ(it.nr_segs, 0u);

  page *p = alloc_page(GFP_KERNEL);
  bio_vec bv[3] = {{p, 100, 10}, {p, 0, 0}, {p, 50, 2000}};
  iov_iter_bvec(&it, ITER_BVEC | READ, bv, 3, 150);
  EXPECT_EQ(_copy_to_iter("0123456789", 10, &it), 10u);
  EXPECT_EQ(memcmp(static_cast<char *>(page_address(p)) + 10, "0123456789", 10), 0);
  EXPECT_EQ(iov_iter_zero(95, &it), 95u);  // 90 in the first segment, 5 in the third
  EXPECT_EQ(it.bvec, &bv[2]);
  EXPECT_EQ(it.iov_offset, 5u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 45u);
  iov_iter_revert(&it, 6);
  EXPECT_EQ(it.bvec, &bv[0]);
  EXPECT_EQ(it.iov_offset, 99u);
  __free_page(p);
}

TEST(IovIterDeathTest, InitialiserChecks) {
  iov_iter it;
  kvec kv = {nullptr, 0};
  EXPECT_DEATH(iov_iter_kvec(&it, WRITE, &kv, 1, 0), "kernel BUG");
  EXPECT_DEATH(iov_iter_bvec(&it, ITER_KVEC, nullptr, 0, 0), "kernel BUG");
  pipe_buffer bufs[2] = {};
  pipe_info pipe = {0, 0, 2, bufs};
  EXPECT_DEATH(iov_iter_pipe(&it, ITER_PIPE | WRITE, &pipe, 0), "kernel BUG");
}

TEST_F(IovIter, PageCopies) {
  page *p = alloc_page(GFP_KERNEL);
  memcpy(page_address(p), "page data", 9);
  iovec iov[1] = {{user(0), 9}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 1, 9);
  EXPECT_EQ(copy_page_to_iter(p, 0, 9, &it), 9u);
  EXPECT_EQ(memcmp(mem_, "page data", 9), 0);

  // Outside the page: a warning and nothing done.
  iov_iter_init(&it, READ, iov, 1, 9);
  EXPECT_EQ(copy_page_to_iter(p, PAGE_SIZE - 4, 9, &it), 0u);
  EXPECT_EQ(host::warnings.line, 708);
  EXPECT_EQ(it.count, 9u);

  // Into the page, with a fault after 5 bytes.
  memcpy(mem_ + PAGE_SIZE - 5, "ABCDEFGHI", 9);
  iovec from[1] = {{user(PAGE_SIZE - 5), 9}};
  iov_iter_init(&it, WRITE, from, 1, 9);
  host::user_fault_from(user(PAGE_SIZE));
  EXPECT_EQ(copy_page_from_iter(p, 100, 9, &it), 5u);
  EXPECT_EQ(memcmp(static_cast<char *>(page_address(p)) + 100, "ABCDE", 5), 0);
  EXPECT_EQ(it.count, 4u);

  // The atomic copy stops at the fault and does not advance; the page's
  // bytes after the fault keep their contents.
  memcpy(static_cast<char *>(page_address(p)) + 200, "xxxxxxxxx", 9);
  iov_iter_init(&it, WRITE, from, 1, 9);
  EXPECT_EQ(iov_iter_copy_from_user_atomic(p, &it, 200, 9), 5u);
  EXPECT_EQ(memcmp(static_cast<char *>(page_address(p)) + 200, "ABCDExxxx", 9), 0);
  EXPECT_EQ(it.count, 9u);
  __free_page(p);
}

TEST_F(IovIter, ZeroAndFaultIn) {
  iovec iov[2] = {{user(10), 20}, {user(PAGE_SIZE - 10), 30}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 50);
  host::user_fault_from(user(PAGE_SIZE));
  EXPECT_EQ(iov_iter_zero(50, &it), 30u);
  EXPECT_EQ(mem_[10], 0);
  EXPECT_EQ(mem_[29], 0);
  EXPECT_EQ(mem_[30], pattern(30));
  EXPECT_EQ(mem_[PAGE_SIZE - 1], 0);

  iov_iter_init(&it, WRITE, iov, 2, 50);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 20), 0);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 50), -EFAULT);
  // Pages are touched at their first byte and the range's last byte: a
  // range ending in the page before an unmapped one is fine, one byte more
  // is not.
  host::user_fault_from(user(3 * PAGE_SIZE));
  iovec big[1] = {{user(5), 3 * PAGE_SIZE - 5}};
  iov_iter_init(&it, WRITE, big, 1, 3 * PAGE_SIZE - 5);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 3 * PAGE_SIZE - 5), 0);
  big[0].iov_len++;
  iov_iter_init(&it, WRITE, big, 1, 3 * PAGE_SIZE - 4);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 3 * PAGE_SIZE - 4), -EFAULT);
  kvec kv = {nullptr, 100};
  iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, 100);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 100), 0);
}

TEST_F(IovIter, Measuring) {
  iovec one[1] = {{user(PAGE_SIZE - 1), 2}};
  iov_iter it;
  iov_iter_init(&it, READ, one, 1, 2);
  EXPECT_EQ(iov_iter_npages(&it, 16), 2);
  EXPECT_EQ(iov_iter_npages(&it, 1), 1);

  iovec iov[3] = {{user(0), 512}, {user(1024), 512}, {user(4096), 100}};
  iov_iter_init(&it, READ, iov, 3, 1124);
  EXPECT_EQ(iov_iter_npages(&it, 16), 3);
  EXPECT_EQ(iov_iter_alignment(&it) & 0xfff, (512u | 1024u | 100u));
  // Starts of the later segments, and the rest whenever a segment ends early.
  unsigned long base = reinterpret_cast<unsigned long>(mem_);
  EXPECT_EQ(iov_iter_gap_alignment(&it), (base + 1024) | (base + 4096) | 1124u | 612u);
  iov_iter_advance(&it, 1);
  EXPECT_EQ(iov_iter_alignment(&it) & 0xfff, (1u | 511u | 1024u | 512u | 100u));

  page *p = alloc_page(GFP_KERNEL);
  bio_vec bv[2] = {{p, 100, 8}, {p, 200, 300}};
  iov_iter_bvec(&it, ITER_BVEC | READ, bv, 2, 300);
  EXPECT_EQ(iov_iter_npages(&it, 16), 2);
  EXPECT_EQ(iov_iter_alignment(&it), (8u | 100u | 300u | 200u));
  __free_page(p);
}

TEST_F(IovIter, GetPages) {
  iovec iov[2] = {{user(100), 0}, {user(PAGE_SIZE + 100), PAGE_SIZE}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, PAGE_SIZE);
  page *pages[4];
  size_t start;
  ASSERT_EQ(iov_iter_get_pages(&it, pages, 100000, 4, &start), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(start, 100u);
  EXPECT_EQ(pages[0], user_ + 1);
  EXPECT_EQ(pages[1], user_ + 2);
  EXPECT_EQ(page_count(user_), 3);  // one compound page: both pins count on its head
  put_page(pages[0]);
  put_page(pages[1]);
  EXPECT_EQ(it.count, PAGE_SIZE);  // not advanced

  // One page allowed: only its part.
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 1, &start), static_cast<ssize_t>(PAGE_SIZE - 100));
  put_page(pages[0]);
  // The pinning stops at an unmapped page.
  host::user_fault_from(user(2 * PAGE_SIZE));
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 4, &start), static_cast<ssize_t>(PAGE_SIZE - 100));
  put_page(pages[0]);
  host::user_fault_from(nullptr);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 0, 4, &start), 0);

  page **array = nullptr;
  ASSERT_EQ(iov_iter_get_pages_alloc(&it, &array, 100000, &start), static_cast<ssize_t>(PAGE_SIZE));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[1], user_ + 2);
  put_page(array[0]);
  put_page(array[1]);
  kvfree(array);

  char buf[8];
  kvec kv = {buf, 8};
  iov_iter_kvec(&it, ITER_KVEC | READ, &kv, 1, 8);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 8, 1, &start), -EFAULT);
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &array, 8, &start), -EFAULT);

  bio_vec bv = {user_, 300, 20};
  iov_iter_bvec(&it, ITER_BVEC | READ, &bv, 1, 300);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 1000, 1, &start), 300);
  EXPECT_EQ(start, 20u);
  EXPECT_EQ(pages[0], user_);
  put_page(pages[0]);
}

TEST_F(IovIter, DupIter) {
  iovec iov[2] = {{user(0), 5}, {user(10), 6}};
  iov_iter it, copy;
  iov_iter_init(&it, WRITE, iov, 2, 11);
  iov_iter_advance(&it, 5);
  const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(copy.iov, it.iov);
  EXPECT_EQ(copy.iov[0].iov_base, iov[1].iov_base);
  EXPECT_EQ(copy.count, 6u);
  kfree(dup);

  pipe_buffer bufs[2] = {};
  pipe_info pipe = {0, 0, 2, bufs};
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe, 10);
  EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
  EXPECT_EQ(host::warnings.line, 1368);
}

class IovIterPipe : public IovIter {
 protected:
  static constexpr unsigned kSlots = 4;
  pipe_buffer bufs_[kSlots] = {};
  pipe_info pipe_ = {0, 0, kSlots, bufs_};
  void TearDown() override {
    // Empty the pipe as its reader would.
    while (pipe_.nrbufs) {
      pipe_buf_release(&pipe_, &bufs_[pipe_.curbuf]);
      pipe_.curbuf = (pipe_.curbuf + 1) % kSlots;
      pipe_.nrbufs--;
    }
    IovIter::TearDown();
  }
  std::string contents() {
    std::string s;
    for (unsigned k = 0, idx = pipe_.curbuf; k < pipe_.nrbufs; k++, idx = (idx + 1) % kSlots)
      s.append(static_cast<char *>(page_address(bufs_[idx].page)) + bufs_[idx].offset, bufs_[idx].len);
    return s;
  }
};

TEST_F(IovIterPipe, CopyIntoOneFreeSlot) {
  // Three slots are taken by page-cache buffers; one is free.
  page *p = alloc_page(GFP_KERNEL);
  for (unsigned k = 0; k < 3; k++) {
    get_page(p);
    bufs_[k] = {p, 0, 1, &page_cache_pipe_buf_ops, 0, 0};
  }
  pipe_.nrbufs = 3;
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 6000);
  EXPECT_EQ(it.idx, 3);
  std::vector<char> data(6000, 'q');
  EXPECT_EQ(_copy_to_iter(data.data(), 6000, &it), PAGE_SIZE);
  EXPECT_EQ(pipe_.nrbufs, 4u);
  EXPECT_EQ(bufs_[3].ops, &default_pipe_buf_ops);
  EXPECT_EQ(bufs_[3].len, PAGE_SIZE);
  EXPECT_EQ(it.count, 6000 - PAGE_SIZE);
  EXPECT_EQ(_copy_to_iter(data.data(), 10, &it), 0u);  // full
  __free_page(p);
}

TEST_F(IovIterPipe, CopiesFillTheirOwnBuffers) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 10000);
  EXPECT_EQ(_copy_to_iter("hello ", 6, &it), 6u);
  EXPECT_EQ(_copy_to_iter("world", 5, &it), 5u);  // continues the same buffer
  EXPECT_EQ(pipe_.nrbufs, 1u);
  EXPECT_EQ(iov_iter_zero(3, &it), 3u);
  EXPECT_EQ(contents(), std::string("hello world\0\0\0", 14));
  EXPECT_EQ(it.iov_offset, 14u);
  EXPECT_EQ(iov_iter_alignment(&it), (10000u - 14u) | 14u);
  EXPECT_EQ(iov_iter_npages(&it, 16), 4);  // this one and the three free slots
}

// A write that exactly fills the rest of the page stays in that buffer; the
// next byte opens a new one.
TEST_F(IovIterPipe, AWriteThatFillsThePageExactly) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 3 * PAGE_SIZE);
  std::string rest(PAGE_SIZE - 6, 'a');
  EXPECT_EQ(_copy_to_iter("hello ", 6, &it), 6u);
  EXPECT_EQ(_copy_to_iter(rest.data(), rest.size(), &it), rest.size());
  EXPECT_EQ(pipe_.nrbufs, 1u);
  EXPECT_EQ(bufs_[0].len, PAGE_SIZE);
  EXPECT_EQ(it.count, 2 * PAGE_SIZE);
  EXPECT_EQ(_copy_to_iter("z", 1, &it), 1u);
  EXPECT_EQ(pipe_.nrbufs, 2u);
  EXPECT_EQ(bufs_[1].len, 1u);
  EXPECT_EQ(bufs_[1].offset, 0u);
  EXPECT_EQ(contents(), "hello " + rest + "z");
  EXPECT_EQ(it.count, 2 * PAGE_SIZE - 1);
}

TEST_F(IovIterPipe, PageCacheBuffersMerge) {
  page *p = alloc_page(GFP_KERNEL);
  memcpy(page_address(p), "0123456789", 10);
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 100);
  EXPECT_EQ(copy_page_to_iter(p, 2, 3, &it), 3u);
  EXPECT_EQ(copy_page_to_iter(p, 5, 4, &it), 4u);
  EXPECT_EQ(pipe_.nrbufs, 1u);
  EXPECT_EQ(bufs_[0].len, 7u);
  EXPECT_EQ(bufs_[0].ops, &page_cache_pipe_buf_ops);
  EXPECT_EQ(page_count(p), 2);  // one reference for the pipe
  EXPECT_EQ(contents(), "2345678");
  // Not adjacent: a second buffer.
  EXPECT_EQ(copy_page_to_iter(p, 0, 1, &it), 1u);
  EXPECT_EQ(pipe_.nrbufs, 2u);
  EXPECT_EQ(contents(), "23456780");
  EXPECT_EQ(it.count, 92u);
  __free_page(p);
}

TEST_F(IovIterPipe, RevertReleasesBuffers) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 3 * PAGE_SIZE);
  std::vector<char> data(2 * PAGE_SIZE + 10, 'r');
  ASSERT_EQ(_copy_to_iter(data.data(), data.size(), &it), data.size());
  EXPECT_EQ(pipe_.nrbufs, 3u);
  long live = host::pages_live();
  iov_iter_revert(&it, 20);  // back into the second buffer
  EXPECT_EQ(pipe_.nrbufs, 2u);
  EXPECT_EQ(host::pages_live(), live - 1);
  EXPECT_EQ(it.idx, 1);
  EXPECT_EQ(it.iov_offset, PAGE_SIZE - 10);
  EXPECT_EQ(bufs_[1].len, PAGE_SIZE - 10);
  EXPECT_EQ(it.count, PAGE_SIZE - 10 + 20);
  iov_iter_revert(&it, 2 * PAGE_SIZE - 10);  // everything: back at the start
  EXPECT_EQ(pipe_.nrbufs, 0u);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(it.idx, 0);
  EXPECT_EQ(it.count, 3 * PAGE_SIZE);
}

TEST_F(IovIterPipe, GetPagesExtendsThePipe) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 3 * PAGE_SIZE);
  page *pages[4];
  size_t start;
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 2 * PAGE_SIZE, 4, &start), static_cast<ssize_t>(2 * PAGE_SIZE));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(pipe_.nrbufs, 2u);
  EXPECT_EQ(pages[1], bufs_[1].page);
  put_page(pages[0]);
  put_page(pages[1]);

  // Operations that do not apply to pipes warn.
  char buf[4];
  EXPECT_EQ(_copy_from_iter(buf, 4, &it), 0u);
  EXPECT_EQ(host::warnings.line, 580);
  EXPECT_FALSE(_copy_from_iter_full(buf, 4, &it));
  EXPECT_EQ(host::warnings.line, 600);
  EXPECT_EQ(iov_iter_gap_alignment(&it), ~0ul);
  EXPECT_EQ(host::warnings.line, 1012);
}

TEST_F(IovIterPipe, InconsistentPositionIsReported) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe_, 100);
  it.idx = 2;  // not the first free slot
  EXPECT_EQ(_copy_to_iter("x", 1, &it), 0u);
  EXPECT_EQ(host::warnings.line, 350);
  EXPECT_EQ(pipe_.nrbufs, 0u);
}

TEST(Bvec, AdvancePastTheEndWarnsOnce) {
  host::reset_warnings();
  bio_vec bv[2] = {{nullptr, 10, 0}, {nullptr, 20, 0}};
  bvec_iter iter = {0, 30, 0, 0, 0};
  EXPECT_TRUE(bvec_iter_advance(bv, &iter, 15));
  EXPECT_EQ(iter.bi_idx, 1u);
  EXPECT_EQ(iter.bi_bvec_done, 5u);
  EXPECT_FALSE(bvec_iter_advance(bv, &iter, 16));
  EXPECT_EQ(iter.bi_size, 0u);
  EXPECT_FALSE(bvec_iter_advance(bv, &iter, 1));
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "include/zavik/bvec");
  EXPECT_EQ(host::warnings.line, 76);
  EXPECT_STREQ(host::warnings.message, "Attempted to advance past end of bvec iter\n");
}

}  // namespace

namespace {

// The folded 16-bit Internet checksum of a partial sum.
u16 fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

// The reference: big-endian 16-bit words from the first byte.
u16 reference_csum(const unsigned char *p, size_t len) {
  u64 acc = 0;
  for (size_t k = 0; k < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | (k + 1 < len ? p[k + 1] : 0));
  while (acc >> 16)
    acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u16>(acc);
}

TEST_F(IovIter, ChecksumCopiesCombineOddChunks) {
  const unsigned char data[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf1};
  iovec iov[2] = {{user(0), 3}, {user(100), 5}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 8);
  u32 sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data, 8, &sum, &it), 8u);
  EXPECT_EQ(fold(sum), reference_csum(data, 8));
  EXPECT_EQ(memcmp(mem_ + 100, data + 3, 5), 0);

  // Kernel and page segments, and the reverse direction.
  unsigned char a[3], b[5], out[8];
  kvec kv[2] = {{a, 3}, {b, 5}};
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 2, 8);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data, 8, &sum, &it), 8u);
  EXPECT_EQ(fold(sum), reference_csum(data, 8));
  iov_iter_kvec(&it, ITER_KVEC | WRITE, kv, 2, 8);
  sum = 0;
  EXPECT_EQ(csum_and_copy_from_iter(out, 8, &sum, &it), 8u);
  EXPECT_EQ(memcmp(out, data, 8), 0);
  EXPECT_EQ(fold(sum), reference_csum(data, 8));

  page *p = alloc_page(GFP_KERNEL);
  memcpy(static_cast<char *>(page_address(p)) + 7, data, 8);
  bio_vec bv[2] = {{p, 1, 7}, {p, 7, 8}};
  iov_iter_bvec(&it, ITER_BVEC | WRITE, bv, 2, 8);
  sum = 0;
  EXPECT_TRUE(csum_and_copy_from_iter_full(out, 8, &sum, &it));
  EXPECT_EQ(fold(sum), reference_csum(data, 8));
  __free_page(p);
}

TEST_F(IovIter, ChecksumCopyStopsAtAFaultingSegment) {
  const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(mem_ + 10, data, 3);
  memcpy(mem_ + PAGE_SIZE - 2, data + 3, 5);
  iovec iov[2] = {{user(10), 3}, {user(PAGE_SIZE - 2), 5}};
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 2, 8);
  host::user_fault_from(user(PAGE_SIZE));
  unsigned char out[8];
  u32 sum = 0;
  // The faulting segment counts as not copied at all.
  EXPECT_EQ(csum_and_copy_from_iter(out, 8, &sum, &it), 3u);
  EXPECT_EQ(fold(sum), reference_csum(data, 3));
  EXPECT_EQ(it.count, 5u);

  iov_iter_init(&it, WRITE, iov, 2, 8);
  sum = 0x1234;
  EXPECT_FALSE(csum_and_copy_from_iter_full(out, 8, &sum, &it));
  EXPECT_EQ(sum, 0x1234u);
  // Left exactly where it was, though the first segment went through.
  EXPECT_EQ(it.count, 8u);
  EXPECT_EQ(it.iov, iov);
  EXPECT_EQ(it.nr_segs, 2u);
  EXPECT_EQ(it.iov_offset, 0u);

  iov_iter_init(&it, READ, iov, 2, 8);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data, 8, &sum, &it), 3u);
  EXPECT_EQ(fold(sum), reference_csum(data, 3));

  pipe_buffer bufs[2] = {};
  pipe_info pipe = {0, 0, 2, bufs};
  iov_iter_pipe(&it, ITER_PIPE | READ, &pipe, 8);
  EXPECT_EQ(csum_and_copy_to_iter(data, 8, &sum, &it), 0u);
  EXPECT_EQ(host::warnings.line, 1287);
}

// Whole copies inside one user or kernel segment: the position moves on as
// the segment walk moves it (a segment copied to its end is left behind),
// and a fault leaves the position and the sum as they were.
// Checksum copies to an iterator that end inside the current segment: each
// call's sum starts at its own first byte, the offset moves within the
// segment, and a copy that starts at a fault copies and sums nothing.
TEST_F(IovIter, ChecksumCopyToWithinASegment) {
  unsigned char data[24];
  for (unsigned k = 0; k < sizeof data; k++)
    data[k] = static_cast<unsigned char>(k * 53 + 7);
  iovec iov = {user(PAGE_SIZE - 20), 40};
  iov_iter it;
  iov_iter_init(&it, READ, &iov, 1, 40);
  host::user_fault_from(user(PAGE_SIZE));
  u32 sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data, 7, &sum, &it), 7u);
  EXPECT_EQ(fold(sum), reference_csum(data, 7));
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data + 7, 13, &sum, &it), 13u);
  EXPECT_EQ(fold(sum), reference_csum(data + 7, 13));
  EXPECT_EQ(memcmp(mem_ + PAGE_SIZE - 20, data, 20), 0);
  EXPECT_EQ(it.iov_offset, 20u);
  EXPECT_EQ(it.count, 20u);
  sum = 0x4321;
  EXPECT_EQ(csum_and_copy_to_iter(data, 4, &sum, &it), 0u);
  EXPECT_EQ(sum, 0x4321u);
  EXPECT_EQ(it.iov_offset, 20u);
  EXPECT_EQ(it.count, 20u);
  host::user_fault_from(nullptr);

  unsigned char a[16] = {}, b[8] = {};
  kvec kv[2] = {{a, 16}, {b, 8}};
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 2, 24);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data, 5, &sum, &it), 5u);
  EXPECT_EQ(fold(sum), reference_csum(data, 5));
  EXPECT_EQ(it.kvec, &kv[0]);
  EXPECT_EQ(it.iov_offset, 5u);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data + 5, 11, &sum, &it), 11u);  // to the segment's end
  EXPECT_EQ(fold(sum), reference_csum(data + 5, 11));
  EXPECT_EQ(it.kvec, &kv[1]);
  EXPECT_EQ(it.iov_offset, 0u);
  EXPECT_EQ(memcmp(a, data, 16), 0);
}

TEST_F(IovIter, ChecksumCopyWithinASegment) {
  unsigned char data[12];
  for (unsigned k = 0; k < sizeof data; k++)
    data[k] = static_cast<unsigned char>(k * 37 + 11);
  memcpy(mem_ + 20, data, 8);
  memcpy(mem_ + 200, data + 8, 4);
  iovec iov[2] = {{user(20), 8}, {user(200), 4}};
  kvec kv[2] = {{data, 8}, {data + 8, 4}};
  struct step {
    size_t len;
    unsigned seg, offset, nr_segs;  // the position afterwards
  };
  const step steps[] = {{5, 0, 5, 2}, {3, 1, 0, 1}, {4, 2, 0, 0}};
  for (bool kernel : {false, true}) {
    iov_iter it;
    if (kernel)
      iov_iter_kvec(&it, ITER_KVEC | WRITE, kv, 2, 12);
    else
      iov_iter_init(&it, WRITE, iov, 2, 12);
    unsigned char out[12] = {};
    size_t done = 0;
    for (const step &s : steps) {
      u32 sum = 0;
      EXPECT_TRUE(csum_and_copy_from_iter_full(out + done, s.len, &sum, &it)) << kernel << " " << s.len;
      EXPECT_EQ(fold(sum), reference_csum(data + done, s.len)) << kernel << " " << s.len;
      done += s.len;
      EXPECT_EQ(it.count, 12 - done);
      EXPECT_EQ(it.iov_offset, s.offset);
      EXPECT_EQ(it.nr_segs, s.nr_segs);
      if (kernel)
        EXPECT_EQ(it.kvec, kv + s.seg);
      else
        EXPECT_EQ(it.iov, iov + s.seg);
    }
    EXPECT_EQ(memcmp(out, data, sizeof out), 0);
  }

  iovec bad = {user(PAGE_SIZE - 2), 5};
  iov_iter it;
  iov_iter_init(&it, WRITE, &bad, 1, 5);
  host::user_fault_from(user(PAGE_SIZE));
  unsigned char out[5];
  u32 sum = 0x1234;
  EXPECT_FALSE(csum_and_copy_from_iter_full(out, 5, &sum, &it));
  EXPECT_EQ(sum, 0x1234u);
  EXPECT_EQ(it.count, 5u);
  EXPECT_EQ(it.iov, &bad);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(it.iov_offset, 0u);
}

}  // namespace
