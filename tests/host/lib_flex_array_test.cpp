// Flexible arrays: elements in the record or in parts, poisoning, shrinking
// and the limits.
#include <host/alloc.h>
#include <zavik/errno.h>
#include <zavik/flex_array.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace zavik;

namespace {

// Exercises arrays whose elements sit either inside the one record or, when they do not fit, in
// separately allocated parts hung off it. Putting or preallocating creates a missing part, while
// getting and clearing do not. Storage not yet written holds a poison byte, and shrinking relies
// on it to recognise parts that are no longer used. The live allocation count taken at the start
// shows what each step allocates and whether freeing returns everything.
TEST(FlexArray, SmallArraysLiveInTheRecord) {
  long before = host::kmalloc_live();
  flex_array *fa = flex_array_alloc(8, 100, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(host::kmalloc_live(), before + 1) << "one 4096-byte record, no parts";
  char *e99 = static_cast<char *>(flex_array_get(fa, 99));
  ASSERT_NE(e99, nullptr);
  EXPECT_GE(e99, reinterpret_cast<char *>(fa));
  EXPECT_LT(e99 + 8, reinterpret_cast<char *>(fa) + FLEX_ARRAY_BASE_SIZE) << "inside the record";
  EXPECT_EQ(static_cast<unsigned char>(e99[0]), FLEX_ARRAY_FREE) << "unwritten storage is poisoned";
  u64 v = 0x1122334455667788ull;
  ASSERT_EQ(flex_array_put(fa, 99, &v, GFP_KERNEL), 0);
  EXPECT_EQ(memcmp(flex_array_get(fa, 99), &v, 8), 0);
  EXPECT_EQ(flex_array_put(fa, 100, &v, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_get(fa, 100), nullptr);
  EXPECT_EQ(flex_array_clear(fa, 99), 0);
  // The pointer from the earlier get still refers to the same storage, so it shows that clearing
  // wrote the poison back.
  EXPECT_EQ(static_cast<unsigned char>(e99[7]), FLEX_ARRAY_FREE);
  // With the elements in the record there is no part to allocate or release, so both calls succeed
  // and do nothing.
  EXPECT_EQ(flex_array_prealloc(fa, 0, 100, GFP_KERNEL), 0);
  EXPECT_EQ(flex_array_shrink(fa), 0);
  flex_array_free(fa);
  EXPECT_EQ(host::kmalloc_live(), before);
}

TEST(FlexArray, LargeArraysUseParts) {
  long before = host::kmalloc_live();
  // 1024 x 4 = 4096 bytes, more than the record holds.
  flex_array *fa = flex_array_alloc(4, 1024, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  // A part holds 4096 bytes, so 4-byte elements go 1024 to a part and the whole array needs just
  // part 0.
  EXPECT_EQ(fa->elems_per_part, 1024);
  EXPECT_EQ(flex_array_get(fa, 1023), nullptr) << "part not allocated yet";
  EXPECT_EQ(flex_array_clear(fa, 5), -EINVAL);
  u32 v = 77;
  ASSERT_EQ(flex_array_put(fa, 1023, &v, GFP_KERNEL), 0);
  char *e = static_cast<char *>(flex_array_get(fa, 1023));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, reinterpret_cast<char *>(fa->parts[0]) + 4092) << "byte 4092 of part 0";
  EXPECT_EQ(flex_array_put(fa, 1024, &v, GFP_KERNEL), -ENOSPC);
  // Storing element 1023 created the whole part, and its other elements start out poisoned.
  EXPECT_EQ(static_cast<unsigned char>(*static_cast<char *>(flex_array_get(fa, 0))), FLEX_ARRAY_FREE);

  // Clearing every element of the part lets shrink free it.
  EXPECT_EQ(flex_array_shrink(fa), 0);
  EXPECT_EQ(flex_array_clear(fa, 1023), 0);
  EXPECT_EQ(flex_array_shrink(fa), 1);
  EXPECT_EQ(fa->parts[0], nullptr);
  EXPECT_EQ(host::kmalloc_live(), before + 1);
  flex_array_free(fa);

  // Many parts, pointers as elements, failure while allocating parts.
  fa = flex_array_alloc(sizeof(void *), 5000, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  // The stored values start at 8 for index 0, so none is null and a missing element cannot pass
  // for a stored one.
  for (unsigned i = 0; i < 5000; i += 3)
    ASSERT_EQ(flex_array_put_ptr(fa, i, reinterpret_cast<void *>(uintptr_t{i} * 8 + 8), GFP_KERNEL), 0);
  for (unsigned i = 0; i < 5000; i += 3)
    ASSERT_EQ(flex_array_get_ptr(fa, i), reinterpret_cast<void *>(uintptr_t{i} * 8 + 8));
  // Drops the parts but keeps the record, so the array can be filled again.
  flex_array_free_parts(fa);
  EXPECT_EQ(flex_array_get_ptr(fa, 3), nullptr);
  // The first part allocation succeeds and the second fails. The retry below only has to fill in
  // the parts still missing.
  host::kmalloc_fail_nth(2);
  EXPECT_EQ(flex_array_prealloc(fa, 0, 5000, GFP_KERNEL), -ENOMEM);
  EXPECT_NE(fa->parts[0], nullptr) << "parts already made stay";
  EXPECT_EQ(flex_array_prealloc(fa, 0, 5000, GFP_KERNEL), 0);
  // 4999 + 2 runs past 5000. A start of 5000 is refused even for zero elements, while zero
  // elements at index 0 are fine.
  EXPECT_EQ(flex_array_prealloc(fa, 4999, 2, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_prealloc(fa, 5000, 0, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
  host::kmalloc_fail_nth(0);
  flex_array_free(fa);
  EXPECT_EQ(host::kmalloc_live(), before);
}

TEST(FlexArray, Limits) {
  // With 4-byte elements each part pointer covers 1024 of them, so one element more would need a
  // pointer the record does not have.
  size_t max = FLEX_ARRAY_NR_BASE_PTRS * 1024;
  flex_array *fa = flex_array_alloc(4, static_cast<unsigned>(max), GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  flex_array_free(fa);
  EXPECT_EQ(flex_array_alloc(4, static_cast<unsigned>(max + 1), GFP_KERNEL), nullptr);
  EXPECT_EQ(flex_array_alloc(4097, 1, GFP_KERNEL), nullptr) << "larger than a part";
  // An array of nothing is a valid object, but index 0 is already out of range.
  fa = flex_array_alloc(0, 0, GFP_KERNEL);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(flex_array_get(fa, 0), nullptr);
  flex_array_free(fa);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(flex_array_alloc(4, 10, GFP_KERNEL), nullptr);

  // __GFP_ZERO parts start zeroed rather than poisoned.
  fa = flex_array_alloc(16, 1000, GFP_KERNEL);
  ASSERT_EQ(flex_array_prealloc(fa, 0, 1, GFP_KERNEL | __GFP_ZERO), 0);
  // Only element 0 was asked for, yet element 1 is readable: parts are allocated whole, 256
  // elements of 16 bytes each.
  EXPECT_EQ(*static_cast<char *>(flex_array_get(fa, 1)), 0);
  EXPECT_EQ(flex_array_shrink(fa), 0) << "zeroes are not poison";
  flex_array_free(fa);
}

}  // namespace
