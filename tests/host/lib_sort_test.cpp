// sort, bsearch and list_sort: order, stability, callbacks and edge sizes.
#include <zavik/bsearch.h>
#include <zavik/list_sort.h>
#include <zavik/sort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace zavik;

namespace {

// Runs the library's array sort, binary search and list sort on small and large inputs and
// compares the results with known answers. The callbacks report back through file-level counters:
// cmp_u32 bumps calls, and cmp_elem bumps self_compares, whose address also serves as the priv
// argument. Both counters outlive a test, so a test that reads one sets it to zero first. Random
// inputs use fixed seeds, so a failure repeats.
int calls;

// Compares instead of subtracting: 0 minus 3000000000 wraps to 1294967296, a positive int that
// would put 0 last.
int cmp_u32(const void *a, const void *b) {
  calls++;
  u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
  return x < y ? -1 : x > y;
}

// Elements of odd size: the key is the first word, read bytewise.
template <size_t N>
struct blob {
  unsigned char b[N];
};
template <size_t N>
int cmp_blob(const void *a, const void *b) {
  u32 x, y;
  // An element may start at any address, as with size 5 at offset 1, so the key is copied out
  // instead of read through a u32 pointer.
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x < y ? -1 : x > y;
}

// Derives each payload byte from its key and keeps a second copy of the keys. After the sort, the
// keys must match the std::sort result, and each payload must still fit the key in front of it.
template <size_t N>
void check_sort_blobs(size_t offset) {
  std::mt19937 rng(static_cast<unsigned>(N * 100 + offset));
  for (size_t count : {2u, 3u, 17u, 1000u}) {
    std::vector<unsigned char> raw(count * N + offset + 8);
    std::vector<u32> keys;
    for (size_t i = 0; i < count; i++) {
      u32 k = rng() % 500;  // duplicates on purpose
      keys.push_back(k);
      unsigned char *e = raw.data() + offset + i * N;
      memcpy(e, &k, 4);
      for (size_t j = 4; j < N; j++)
        e[j] = static_cast<unsigned char>(k + j);  // payload travels with the key
    }
    zavik::sort(raw.data() + offset, count, N, cmp_blob<N>, nullptr);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < count; i++) {
      const unsigned char *e = raw.data() + offset + i * N;
      u32 k;
      memcpy(&k, e, 4);
      ASSERT_EQ(k, keys[i]) << "size " << N << " offset " << offset << " at " << i;
      // With key 300, byte 4 must be 304 modulo 256, which is 48. For N = 4 there is no payload
      // and the loop is empty.
      for (size_t j = 4; j < N; j++)
        ASSERT_EQ(e[j], static_cast<unsigned char>(k + j)) << "element torn apart";
    }
  }
}

TEST(Sort, SortsEveryElementSizeAndAlignment) {
  check_sort_blobs<4>(0);
  check_sort_blobs<4>(2);  // 2 modulo 4: the byte-wise swap
  check_sort_blobs<8>(0);
  check_sort_blobs<8>(4);
  check_sort_blobs<12>(0);
  check_sort_blobs<5>(1);
}

TEST(Sort, TinyArraysCallNoCallback) {
  u32 one = 5;
  calls = 0;
  // Static because a lambda without captures can use it and still convert to a plain function
  // pointer.
  static int swaps;
  swaps = 0;
  auto swap = [](void *, void *, int) { swaps++; };
  zavik::sort(&one, 0, 4, cmp_u32, swap);
  zavik::sort(&one, 1, 4, cmp_u32, swap);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(swaps, 0);
}

TEST(Sort, CallersSwapGetsTheSize) {
  struct pair {
    u32 key;
    u32 tag;
  };
  std::vector<pair> v = {{3, 30}, {1, 10}, {2, 20}, {0, 0}};
  static int sizes_seen;
  sizes_seen = 0;
  auto swap = [](void *a, void *b, int size) {
    EXPECT_EQ(size, 8);
    sizes_seen++;
    pair t;
    memcpy(&t, a, 8);
    memcpy(a, b, 8);
    memcpy(b, &t, 8);
  };
  zavik::sort(v.data(), v.size(), sizeof(pair), cmp_u32, swap);
  // The input is out of order, so a sort that uses the caller's swap must call it at least once.
  EXPECT_GT(sizes_seen, 0);
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(v[i].key, i);
    EXPECT_EQ(v[i].tag, i * 10);
  }
}

TEST(Bsearch, FindsEveryElementAndNothingElse) {
  std::vector<u32> v;
  for (u32 i = 0; i < 100; i++)
    v.push_back(i * 3);
  calls = 0;
  EXPECT_EQ(zavik::bsearch(&v[0], v.data(), 0, 4, cmp_u32), nullptr);
  EXPECT_EQ(calls, 0) << "count 0 compares nothing";
  for (size_t n : {1u, 2u, 7u, 100u}) {
    for (size_t i = 0; i < n; i++)
      EXPECT_EQ(zavik::bsearch(&v[i], v.data(), n, 4, cmp_u32), &v[i]);
    // The stored values are multiples of 3 up to 297: 1 and 2 fall in a gap or past a one-element
    // array, 299 and 1000 lie past the end.
    for (u32 k : {1u, 2u, 299u, 1000u}) {
      EXPECT_EQ(zavik::bsearch(&k, v.data(), n, 4, cmp_u32), nullptr);
    }
  }
  calls = 0;
  u32 k = 150;
  EXPECT_NE(zavik::bsearch(&k, v.data(), v.size(), 4, cmp_u32), nullptr);
  // Seven halvings cover 127 elements, enough for 100; the bound leaves one call to spare.
  EXPECT_LE(calls, 8) << "logarithmic";
}

struct elem {
  list_head link;
  int key;
  int order;
};

int self_compares;
// The subtraction cannot overflow, since the keys used here lie between 0 and 49.
int cmp_elem(void *priv, list_head *a, list_head *b) {
  if (a == b)
    self_compares++;
  EXPECT_EQ(priv, &self_compares);
  return list_entry(a, elem, link)->key - list_entry(b, elem, link)->key;
}

void check_ring(list_head *head, size_t n) {
  size_t count = 0;
  for (list_head *p = head->next; p != head; p = p->next) {
    ASSERT_EQ(p->next->prev, p) << "broken back link";
    count++;
    // Stops the walk if the links form a loop that never returns to head.
    ASSERT_LE(count, n);
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(head->prev->next, head);
}

TEST(ListSort, StableAndRelinked) {
  std::mt19937 rng(9);
  for (size_t n : {0u, 1u, 2u, 3u, 100u, 1000u, 5000u}) {
    // Sized before linking, because the list points into the vector and a reallocation would leave
    // the links dangling.
    std::vector<elem> v(n);
    LIST_HEAD(head);
    for (size_t i = 0; i < n; i++) {
      v[i].key = static_cast<int>(rng() % 50);
      v[i].order = static_cast<int>(i);
      list_add_tail(&v[i].link, &head);
    }
    list_sort(&self_compares, &head, cmp_elem);
    check_ring(&head, n);
    const elem *prev = nullptr;
    elem *e;
    list_for_each_entry(e, &head, link) {
      if (prev) {
        ASSERT_LE(prev->key, e->key);
        if (prev->key == e->key) {
          // order holds the insertion position, so among equal keys it must still rise.
          ASSERT_LT(prev->order, e->order) << "equal keys reordered";
        }
      }
      prev = e;
    }
  }
}

TEST(ListSort, AllEqualKeepsOrderAndYieldsOnLongRelinks) {
  std::vector<elem> v(1024);
  LIST_HEAD(head);
  for (size_t i = 0; i < v.size(); i++) {
    v[i].key = 7;
    v[i].order = static_cast<int>(i);
    list_add_tail(&v[i].link, &head);
  }
  self_compares = 0;
  list_sort(&self_compares, &head, cmp_elem);
  check_ring(&head, v.size());
  int expect = 0;
  elem *e;
  list_for_each_entry(e, &head, link) EXPECT_EQ(e->order, expect++);
  // 1024 elements end in one partial list: the final pass only relinks,
  // calling cmp(x, x) once every 256 elements.
  EXPECT_EQ(self_compares, 4);
}

}  // namespace
