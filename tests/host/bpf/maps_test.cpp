// Map types over their real sources: hash tables with preallocated and slab
// elements, per-CPU values, the LRU list and its eviction, arrays and the
// longest-prefix-match trie.
#include <host/services.h>
#include <string.h>
#include <zavik/errno.h>
#include <zavik/jhash.h>
#include <zavik/mm_types.h>

#include <vector>

#include "../../../kernel/bpf/bpf_lru_list.h"
#include "support.h"

namespace zavik::bpf_test {
namespace {

using BpfHash = MapTest;

// The mask keeps the low bits of the hash, so n_buckets must be a power of two: with 8 buckets the
// bucket is hash & 7. The comparison with 5 buckets further down uses a remainder instead.
u32 key_bucket(u32 key, u32 n_buckets) { return jhash(&key, sizeof(key), 0) & (n_buckets - 1); }

// Starts from a null key and feeds each key found back in to get the next one, so the result is in
// the map's own order. The keys land in a u32, so the map must have 4-byte keys.
std::vector<u32> walk_keys(bpf_map *map) {
  std::vector<u32> keys;
  u32 key, next;
  void *prev = nullptr;
  while (map->ops->map_get_next_key(map, prev, &next) == 0) {
    keys.push_back(next);
    // The found key is copied out because the next call reads the previous key while it writes
    // next; passing &next for both would make them overlap.
    key = next;
    prev = &key;
    // Since an unknown key restarts the walk at the first one, a faulty walk could go round for
    // ever. The cap ends it at 101 keys, and the size check of the caller then fails instead of
    // the test hanging.
    if (keys.size() > 100)
      break;
  }
  return keys;
}

TEST_F(BpfHash, FiveEntriesHaveEightBucketsWalkedInOrder) {
  bpf_map *map = create(BPF_MAP_TYPE_HASH, 4, 4, 5);
  // Keys 1 to 5: 16 or 5 buckets would order them differently (checked below).
  for (u32 k = 1; k <= 5; k++)
    ASSERT_EQ(map->ops->map_update_elem(map, &k, &k, BPF_ANY), 0);
  std::vector<u32> walked = walk_keys(map);
  ASSERT_EQ(walked.size(), 5u);
  // Two keys may share a bucket, so neighbours in the walk are compared with "less or equal". Only
  // a step back to a lower bucket is an error.
  for (size_t i = 1; i < walked.size(); i++)
    EXPECT_LE(key_bucket(walked[i - 1], 8), key_bucket(walked[i], 8)) << "the walk goes bucket by bucket of 8";
  // Stays true only if the walk is in order for 16 buckets as well, in which case the loop above
  // would not have told 8 buckets from 16.
  bool sorted16 = true;
  for (size_t i = 1; i < walked.size(); i++)
    sorted16 &= key_bucket(walked[i - 1], 16) <= key_bucket(walked[i], 16);
  bool sorted5 = true;
  for (size_t i = 1; i < walked.size(); i++)
    sorted5 &= (jhash(&walked[i - 1], 4, 0) % 5) <= (jhash(&walked[i], 4, 0) % 5);
  EXPECT_FALSE(sorted16 && sorted5) << "the keys chosen cannot tell the bucket count apart";
  destroy(map);
}

// One way of storing a hash table. The name becomes the suffix of the generated test's name, so it
// must be unique and hold only letters, digits or underscores.
struct FullTableCase {
  const char *name;
  u32 type;
  u32 flags;
};

// Takes create and destroy from MapTest and adds the parameter, so the same test body runs for
// each kind of storage.
class BpfHashFull : public MapTest, public testing::WithParamInterface<FullTableCase> {};

TEST_P(BpfHashFull, SixthNewKeyIsTooBigButAReplacementSucceeds) {
  bpf_map *map = create(GetParam().type, 4, 8, 5, GetParam().flags);
  u64 value = 1;
  for (u32 k = 0; k < 5; k++)
    ASSERT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_ANY), 0);
  // Keys 0 to 4 fill the five entries, so key 5 is the first that needs a sixth. It is refused
  // under both flags that allow creation.
  u32 k = 5;
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_ANY), -E2BIG);
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_NOEXIST), -E2BIG);
  // Key 3 is already in the full table. Replacing its value must succeed although no entry is
  // free, both with BPF_ANY and with BPF_EXIST.
  k = 3;
  value = 99;
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_ANY), 0);
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_EXIST), 0);
  // The pointer from a lookup refers to the element itself, so the value is read before the
  // read-side section ends.
  rcu_read_lock();
  auto *v = static_cast<u64 *>(map->ops->map_lookup_elem(map, &k));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 99u);
  rcu_read_unlock();
  // A deleted key makes room again.
  EXPECT_EQ(map->ops->map_delete_elem(map, &k), 0);
  // The second deletion finds nothing, which shows that the first really removed key 3. Four
  // entries are left, so key 5, refused earlier, now fits.
  EXPECT_EQ(map->ops->map_delete_elem(map, &k), -ENOENT);
  k = 5;
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &value, BPF_ANY), 0);
  destroy(map);
}

INSTANTIATE_TEST_SUITE_P(Tables, BpfHashFull,
                         testing::Values(FullTableCase{"Preallocated", BPF_MAP_TYPE_HASH, 0},
                                         FullTableCase{"Slab", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC},
                                         FullTableCase{"PerCpu", BPF_MAP_TYPE_PERCPU_HASH, 0},
                                         FullTableCase{"PerCpuSlab", BPF_MAP_TYPE_PERCPU_HASH, BPF_F_NO_PREALLOC}),
                         [](const auto &info) { return info.param.name; });

// The order of the calls matters: BPF_EXIST must fail while the key is absent, BPF_NOEXIST then
// creates it, and the same two flags must give the opposite answers afterwards.
TEST_F(BpfHash, UpdateFlagsAndTheirErrors) {
  const u32 types[] = {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_HASH,
                       BPF_MAP_TYPE_LRU_PERCPU_HASH};
  for (u32 type : types) {
    SCOPED_TRACE(type);
    bpf_map *map = create(type, 4, 8, 4);
    u32 k = 1;
    u64 v = 7;
    // 3 is neither BPF_ANY, BPF_NOEXIST nor BPF_EXIST. The call must be refused without inserting
    // the key, or the BPF_EXIST update after it would succeed.
    EXPECT_EQ(map->ops->map_update_elem(map, &k, &v, 3), -EINVAL);
    EXPECT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_EXIST), -ENOENT);
    EXPECT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_NOEXIST), 0);
    EXPECT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_NOEXIST), -EEXIST);
    EXPECT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_EXIST), 0);
    destroy(map);
  }
}

TEST_F(BpfHash, NextKeyOfAnAbsentKeyIsTheFirstKey) {
  bpf_map *map = create(BPF_MAP_TYPE_HASH, 4, 4, 8);
  for (u32 k = 10; k < 14; k++)
    ASSERT_EQ(map->ops->map_update_elem(map, &k, &k, BPF_ANY), 0);
  // The table holds 10 to 13, so 99 is surely absent. Asking for its successor restarts the walk,
  // whereas the successor of the last key is -ENOENT; a caller must not confuse the two.
  u32 first, next, absent = 99;
  ASSERT_EQ(map->ops->map_get_next_key(map, nullptr, &first), 0);
  ASSERT_EQ(map->ops->map_get_next_key(map, &absent, &next), 0);
  EXPECT_EQ(next, first);
  std::vector<u32> walked = walk_keys(map);
  EXPECT_EQ(walked.size(), 4u);
  u32 last = walked.back();
  EXPECT_EQ(map->ops->map_get_next_key(map, &last, &next), -ENOENT);
  destroy(map);
}

// Most limits are tested as a pair, the largest accepted size and the one just above it. The
// bucket count is checked after rounding up: 0x40000001 entries would need 2^31 buckets, beyond
// the limit of 2^30.
TEST_F(BpfHash, CreationChecks) {
  struct {
    const char *what;
    u32 type, key_size, value_size, max_entries, flags;
    bool privileged;
    int err;
  } cases[] = {
      {"key of 512 bytes", BPF_MAP_TYPE_HASH, 512, 4, 1, 0, true, 0},
      {"key of 513 bytes", BPF_MAP_TYPE_HASH, 513, 4, 1, 0, true, -E2BIG},
      {"value of 4193767 bytes", BPF_MAP_TYPE_HASH, 4, 4193767, 1, BPF_F_NO_PREALLOC, true, 0},
      {"value of 4193768 bytes", BPF_MAP_TYPE_HASH, 4, 4193768, 1, BPF_F_NO_PREALLOC, true, -E2BIG},
      {"no entries", BPF_MAP_TYPE_HASH, 4, 4, 0, 0, true, -EINVAL},
      {"unknown flag", BPF_MAP_TYPE_HASH, 4, 4, 1, 8, true, -EINVAL},
      {"own LRU lists without LRU", BPF_MAP_TYPE_HASH, 4, 4, 1, BPF_F_NO_COMMON_LRU, true, -EINVAL},
      {"LRU without preallocation", BPF_MAP_TYPE_LRU_HASH, 4, 4, 1, BPF_F_NO_PREALLOC, true, -ENOTSUPP},
      {"LRU unprivileged", BPF_MAP_TYPE_LRU_HASH, 4, 4, 1, 0, false, -EPERM},
      {"per-CPU on a node", BPF_MAP_TYPE_PERCPU_HASH, 4, 4, 1, BPF_F_NUMA_NODE, true, -EINVAL},
      {"bucket count beyond 2^30", BPF_MAP_TYPE_HASH, 4, 4, 0x40000001, BPF_F_NO_PREALLOC, true, -E2BIG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Must be set before create, which consults it: the unprivileged LRU case differs from an
    // allowed one only in this switch.
    privileged = c.privileged;
    int err;
    bpf_map *map = create(c.type, c.key_size, c.value_size, c.max_entries, c.flags, &err);
    EXPECT_EQ(err, c.err);
    // Also runs for the cases that are refused, so destroy has to accept what create returns on
    // failure.
    destroy(map);
  }
}

TEST_F(BpfHash, PerCpuValuesAreEightBytesPerProcessorFromTheCallAndValueSizeFromAProgram) {
  bpf_map *map = create(BPF_MAP_TYPE_PERCPU_HASH, 4, 5, 4);
  u32 k = 1;
  // The value size of 5 rounds up to 8, so the buffer for the system-call side has one 8-byte slot
  // for each of the NR_CPUS processors.
  u8 all[8 * NR_CPUS];
  memset(all, 0xaa, sizeof(all));
  ASSERT_EQ(bpf_percpu_hash_update(map, &k, all, BPF_ANY), 0);
  u8 out[8 * NR_CPUS];
  memset(out, 0, sizeof(out));
  ASSERT_EQ(bpf_percpu_hash_copy(map, &k, out), 0);
  EXPECT_EQ(memcmp(out, all, sizeof(out)), 0) << "all 8 bytes of the processor's value copied";
  u8 five[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // This path writes the current processor's value only, and just 5 bytes of it. Bytes 6 to 8
  // therefore keep the 0xaa of the earlier update, although the source buffer holds 6, 7 and 8
  // there.
  ASSERT_EQ(map->ops->map_update_elem(map, &k, five, BPF_EXIST), 0);
  ASSERT_EQ(bpf_percpu_hash_copy(map, &k, out), 0);
  const u8 want[8] = {1, 2, 3, 4, 5, 0xaa, 0xaa, 0xaa};
  EXPECT_EQ(memcmp(out, want, 8), 0) << "a program's update writes value_size bytes";
  u32 absent = 2;
  EXPECT_EQ(bpf_percpu_hash_copy(map, &absent, out), -ENOENT);
  destroy(map);
}

// ---- LRU ------------------------------------------------------------------------

using BpfLru = MapTest;

// An ordinary lookup in an LRU table marks the key as used and would change what is evicted next.
// The system-call lookup leaves the mark alone, so it is preferred where the map type has one. The
// pointer is only compared with null after the unlock, not followed.
bool present(bpf_map *map, u32 k) {
  rcu_read_lock();
  void *v = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, &k)
                                               : map->ops->map_lookup_elem(map, &k);
  rcu_read_unlock();
  return v != nullptr;
}

TEST_F(BpfLru, AFullTableEvictsTheOldestUnreferencedKey) {
  // Per-processor lists shrink for 4 nodes at most, so what goes is what
  // the scan finds unreferenced.
  bpf_map *map = create(BPF_MAP_TYPE_LRU_HASH, 4, 8, 4, BPF_F_NO_COMMON_LRU);
  u64 v = 0;
  for (u32 k = 1; k <= 4; k++)
    ASSERT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_ANY), 0);
  // Programs use keys 2 to 4; key 1 is the oldest left alone.
  for (u32 k = 2; k <= 4; k++) {
    // These lookups are made for their side effect: they mark keys 2 to 4 as referenced, which
    // leaves key 1 as the one the eviction may take.
    rcu_read_lock();
    EXPECT_NE(map->ops->map_lookup_elem(map, &k), nullptr);
    rcu_read_unlock();
  }
  // All four nodes are in use, so key 5 can only get one by eviction.
  u32 k = 5;
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_ANY), 0) << "a full LRU table evicts instead of failing";
  EXPECT_FALSE(present(map, 1));
  for (u32 k2 = 2; k2 <= 5; k2++)
    EXPECT_TRUE(present(map, k2)) << k2;
  destroy(map);
}

// An LRU list over bare nodes: the test plays the hash table.
struct lru_fixture {
  // The node is embedded, so container_of leads from the node the list hands out back to its
  // element. The list itself writes hash, at the offset given to it in init.
  struct elem {
    bpf_lru_node node;
    u32 hash;
    // Stands for membership in the hash table. It is set by pop and cleared by evict or by the
    // test, and an element without it cannot be evicted.
    bool in_table;
  };
  bpf_lru lru;
  // The list links the nodes where they lie, so this vector must not grow or be reassigned once
  // init has populated the list.
  std::vector<elem> elems;
  // Indices into elems in the order of eviction: the third element is recorded as 2.
  std::vector<int> evicted;

  // Called by the list to take a node out of the table before reusing it. Returning false says
  // that the element was not in the table, so the list must not count it as evicted; true hands
  // the node over.
  static bool evict(void *arg, bpf_lru_node *node) {
    auto *f = static_cast<lru_fixture *>(arg);
    auto *e = container_of(node, elem, node);
    if (!e->in_table)
      return false;
    e->in_table = false;
    f->evicted.push_back(static_cast<int>(e - f->elems.data()));
    return true;
  }
  // Passes the address of the fixture as the callback argument, so the fixture must stay in place
  // while the list is in use. The hash offset is counted from the node, not from the start of the
  // element, whereas populate wants the offset of the node within the element.
  void init(bool percpu, u32 n = 4) {
    elems.assign(n, elem{});
    ASSERT_EQ(bpf_lru_init(&lru, percpu, offsetof(elem, hash) - offsetof(elem, node), evict, this), 0);
    bpf_lru_populate(&lru, elems.data(), offsetof(elem, node), sizeof(elem), n);
  }
  elem *pop(u32 hash) {
    bpf_lru_node *n = bpf_lru_pop_free(&lru, hash);
    if (!n)
      return nullptr;
    elem *e = container_of(n, elem, node);
    // Plays the insertion that follows in a real table. Without it evict would refuse the element
    // and the list could never get it back.
    e->in_table = true;
    return e;
  }
};

TEST_F(BpfLru, WithEveryElementReferencedTheTailIsForcedOut) {
  lru_fixture f;
  f.init(true);
  lru_fixture::elem *order[4];
  for (int i = 0; i < 4; i++) {
    order[i] = f.pop(static_cast<u32>(i));
    ASSERT_NE(order[i], nullptr);
    EXPECT_EQ(order[i]->hash, static_cast<u32>(i)) << "the hash is stored at its offset";
  }
  // The marks are set only after all four pops, so no node is left that an ordinary scan would
  // find unreferenced.
  for (auto &e : f.elems)
    bpf_lru_node_set_ref(&e.node);
  lru_fixture::elem *e = f.pop(9);
  ASSERT_NE(e, nullptr) << "the forced step gives a node although every one is referenced";
  ASSERT_EQ(f.evicted.size(), 1u);
  // The node popped first, with hash 0, is the oldest. It must be both the one evicted and the one
  // returned for the fifth request, so no other node was lost on the way.
  EXPECT_EQ(&f.elems[f.evicted[0]], order[0]) << "the oldest goes";
  EXPECT_EQ(e, order[0]);
  bpf_lru_destroy(&f.lru);
}

TEST_F(BpfLru, PushingAFreeNodeAgainWarnsOnceAndChangesNothing) {
  lru_fixture f;
  f.init(false);
  lru_fixture::elem *e = f.pop(1);
  ASSERT_NE(e, nullptr);
  // The element leaves the table before its node is given back, as a deletion would do it. The
  // first push is the legitimate one.
  e->in_table = false;
  bpf_lru_push_free(&f.lru, &e->node);
  // Reset after the legitimate push, so that the count covers only the two repeated ones: two
  // mistakes, one warning.
  host::reset_warnings();
  bpf_lru_push_free(&f.lru, &e->node);
  bpf_lru_push_free(&f.lru, &e->node);
  EXPECT_EQ(host::warnings.count, 1) << "warned once";
  // The four nodes are handed out once each, and then eviction starts.
  std::vector<lru_fixture::elem *> got;
  for (int i = 0; i < 4; i++)
    got.push_back(f.pop(static_cast<u32>(10 + i)));
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++)
      EXPECT_NE(got[i], got[j]) << "a node pushed twice would come out twice";
  // Four pops without an eviction show that all four nodes were free, so the repeated pushes lost
  // none either.
  EXPECT_TRUE(f.evicted.empty());
  bpf_lru_destroy(&f.lru);
}

// Follows the ring until it is back at the head, so an empty but initialised list gives 0. The
// list must not change meanwhile.
size_t list_length(const list_head *head) {
  size_t n = 0;
  for (const list_head *p = head->next; p != head; p = p->next)
    n++;
  return n;
}

TEST_F(BpfLru, TheFirstRefillOfASharedListTakes128FreeNodes) {
  lru_fixture f;
  // 1000 nodes are enough for both refills of 128 without an eviction: 872 remain free after the
  // first and 744 after the second.
  f.init(false, 1000);
  bpf_lru_list *l = &f.lru.common_lru.lru_list;
  // Looks at the local list of processor 0, the one the pops are expected to run on.
  bpf_lru_locallist *loc = &f.lru.common_lru.local_list[0];
  ASSERT_NE(f.pop(1), nullptr);
  EXPECT_EQ(list_length(&l->lists[BPF_LRU_LIST_T_FREE]), 1000u - LOCAL_FREE_TARGET);
  // One of the 128 nodes fetched was handed out at once, so 127 stay on the local free list. It
  // moved to the local pending list, which is lists[1].
  EXPECT_EQ(list_length(&loc->lists[0]), LOCAL_FREE_TARGET - 1);
  for (u32 i = 2; i <= LOCAL_FREE_TARGET; i++)
    ASSERT_NE(f.pop(i), nullptr);
  EXPECT_EQ(list_length(&l->lists[BPF_LRU_LIST_T_FREE]), 1000u - LOCAL_FREE_TARGET) << "128 pops, one refill";
  EXPECT_EQ(list_length(&loc->lists[1]), LOCAL_FREE_TARGET) << "all pending";
  // The 129th pop finds the local free list empty. The refill first moves the 128 pending nodes to
  // the shared inactive list and then fetches another 128 free ones.
  ASSERT_NE(f.pop(999), nullptr);
  EXPECT_EQ(list_length(&l->lists[BPF_LRU_LIST_T_FREE]), 1000u - 2 * LOCAL_FREE_TARGET);
  EXPECT_EQ(l->counts[BPF_LRU_LIST_T_INACTIVE], LOCAL_FREE_TARGET) << "the refill flushed the pending nodes";
  EXPECT_TRUE(f.evicted.empty());
  bpf_lru_destroy(&f.lru);
}

// ---- Arrays -----------------------------------------------------------------------

using BpfArray = MapTest;

// The mask comes from the entry count rounded up to a power of two: 5 becomes 8 and gives 7, 8
// stays as it is and also gives 7, 9 becomes 16 and gives 15. A single entry gives 0.
TEST_F(BpfArray, IndexMaskIsTheNextPowerOfTwoLessOne) {
  const struct {
    u32 max_entries, index_mask;
  } cases[] = {{1, 0}, {5, 7}, {8, 7}, {9, 15}};
  for (const auto &c : cases) {
    bpf_map *map = create(BPF_MAP_TYPE_ARRAY, 4, 4, c.max_entries);
    // The generic map is embedded in bpf_array, so container_of reaches the field that belongs to
    // arrays only.
    EXPECT_EQ(container_of(map, bpf_array, map)->index_mask, c.index_mask) << c.max_entries;
    destroy(map);
  }
}

TEST_F(BpfArray, CreationChecks) {
  const struct {
    const char *what;
    u32 type, key_size, value_size, max_entries, flags;
    int err;
  } cases[] = {
      {"key of 8 bytes", BPF_MAP_TYPE_ARRAY, 8, 4, 1, 0, -EINVAL},
      {"no value", BPF_MAP_TYPE_ARRAY, 4, 0, 1, 0, -EINVAL},
      {"no entries", BPF_MAP_TYPE_ARRAY, 4, 4, 0, 0, -EINVAL},
      {"no preallocation", BPF_MAP_TYPE_ARRAY, 4, 4, 1, BPF_F_NO_PREALLOC, -EINVAL},
      {"on a node", BPF_MAP_TYPE_ARRAY, 4, 4, 1, BPF_F_NUMA_NODE, 0},
      {"per-CPU on a node", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 1, BPF_F_NUMA_NODE, -EINVAL},
      {"value of 4 MiB", BPF_MAP_TYPE_ARRAY, 4, 1u << 22, 1, 0, 0},
      {"value of 4 MiB and a byte", BPF_MAP_TYPE_ARRAY, 4, (1u << 22) + 1, 1, 0, -E2BIG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int err;
    bpf_map *map = create(c.type, c.key_size, c.value_size, c.max_entries, c.flags, &err);
    EXPECT_EQ(err, c.err);
    destroy(map);
  }
}

// Whatever the locked-memory limit, a map may not take the last sixteenth
// of the memory: on a board of 256 free pages, 240 of them (an array of
// 239 4 KiB values and its header) are the most its storage may take, for
// root and for a user (whose array holds a power of two); per-CPU values,
// allocated one by one, are held to it as a whole.
TEST_F(BpfArray, AMapLeavesASixteenthOfTheMemoryFree) {
  // The memory size is a global that other tests see too, so it is put back at the end. The loop
  // uses only EXPECT checks, because a failing ASSERT would return before that.
  const unsigned long ram = totalram_pages;
  totalram_pages = 256;
  // A user's 129 entries round up to 256 pages of values, and the header makes 257. A hash of 240
  // values goes over 240 pages because its elements also hold a key and links.
  const struct {
    const char *what;
    bool priv;
    u32 type, value_size, max_entries;
    int err;
  } cases[] = {
      {"240 pages", true, BPF_MAP_TYPE_ARRAY, 4096, 239, 0},
      {"241 pages", true, BPF_MAP_TYPE_ARRAY, 4096, 240, -ENOMEM},
      {"the whole memory", true, BPF_MAP_TYPE_ARRAY, 4096, 256, -ENOMEM},
      {"a user's 129 pages", false, BPF_MAP_TYPE_ARRAY, 4096, 128, 0},
      {"a user's 257 pages", false, BPF_MAP_TYPE_ARRAY, 4096, 129, -ENOMEM},
      {"240 per-CPU values", true, BPF_MAP_TYPE_PERCPU_ARRAY, 4096, 240, 0},
      {"241 per-CPU values", true, BPF_MAP_TYPE_PERCPU_ARRAY, 4096, 241, -ENOMEM},
      {"a user's 241 per-CPU values", false, BPF_MAP_TYPE_PERCPU_ARRAY, 4096, 241, -ENOMEM},
      {"241 per-CPU hash values", true, BPF_MAP_TYPE_PERCPU_HASH, 4096, 241, -ENOMEM},
      {"16 per-CPU hash values", false, BPF_MAP_TYPE_PERCPU_HASH, 4096, 16, 0},
      {"a hash of 240 4 KiB values", true, BPF_MAP_TYPE_HASH, 4096, 240, -ENOMEM},
      {"a user's hash of 64 KiB values", false, BPF_MAP_TYPE_HASH, 65536, 4096, -ENOMEM},
      {"a user's hash of 16 4 KiB values", false, BPF_MAP_TYPE_HASH, 4096, 16, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    privileged = c.priv;
    int err;
    bpf_map *map = create(c.type, 4, c.value_size, c.max_entries, 0, &err);
    EXPECT_EQ(err, c.err);
    destroy(map);
  }
  totalram_pages = ram;
}

TEST_F(BpfArray, ElementCalls) {
  for (bool priv : {true, false}) {
    SCOPED_TRACE(priv ? "privileged" : "unprivileged");
    privileged = priv;
    bpf_map *map = create(BPF_MAP_TYPE_ARRAY, 4, 4, 5);
    EXPECT_EQ(map->max_entries, 5u);
    EXPECT_EQ(map->unpriv_array, !priv);
    u32 v = 42;
    const struct {
      u32 key;
      u64 flags;
      int err;
    } updates[] = {{0, BPF_ANY, 0}, {4, BPF_EXIST, 0}, {5, BPF_ANY, -E2BIG}, {7, BPF_ANY, -E2BIG},
                   {1, BPF_NOEXIST, -EEXIST}, {1, 3, -EINVAL}};
    // For a user the five entries round up to eight, so indices 5 and 7 lie within the storage and
    // must still be refused. BPF_NOEXIST cannot succeed for a valid index, since the elements of
    // an array exist from the start.
    for (const auto &u : updates) {
      u32 key = u.key;
      EXPECT_EQ(map->ops->map_update_elem(map, &key, &v, u.flags), u.err) << u.key << " " << u.flags;
    }
    u32 key = 5;
    EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr) << "index 5 of 5 stays out even when allocated";
    key = 4;
    ASSERT_NE(map->ops->map_lookup_elem(map, &key), nullptr);
    // 42 was written by the BPF_EXIST update of index 4 above. Nothing after it changed that
    // element.
    EXPECT_EQ(*static_cast<u32 *>(map->ops->map_lookup_elem(map, &key)), 42u);
    EXPECT_EQ(map->ops->map_delete_elem(map, &key), -EINVAL);
    // An index out of range, such as 99, restarts at 0, while the last index, 4, ends the walk
    // with -ENOENT. Its next column is not compared.
    const struct {
      u32 key;
      int err;
      u32 next;
    } nexts[] = {{0, 0, 1}, {3, 0, 4}, {4, -ENOENT, 0}, {99, 0, 0}};
    for (const auto &n : nexts) {
      // 12345 is no valid index, so a call that reports success without writing next is noticed.
      u32 k = n.key, next = 12345;
      EXPECT_EQ(map->ops->map_get_next_key(map, &k, &next), n.err) << n.key;
      if (!n.err) {
        EXPECT_EQ(next, n.next) << n.key;
      }
    }
    u32 next;
    EXPECT_EQ(map->ops->map_get_next_key(map, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    destroy(map);
  }
}

TEST_F(BpfArray, PerCpuLookupCopiesValueSizeRoundedUpToEight) {
  // A value of 5 bytes occupies 8 for a processor, and the copies move all 8. The three bytes
  // beyond the value size must therefore come back as well.
  bpf_map *map = create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 5, 2);
  u32 k = 1;
  u8 in[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(bpf_percpu_array_update(map, &k, in, BPF_ANY), 0);
  u8 out[8] = {};
  ASSERT_EQ(bpf_percpu_array_copy(map, &k, out), 0);
  EXPECT_EQ(memcmp(in, out, 8), 0);
  // Index 2 of 2 is out of range. The two directions report it differently: reading gives -ENOENT
  // and writing gives -E2BIG.
  k = 2;
  EXPECT_EQ(bpf_percpu_array_copy(map, &k, out), -ENOENT);
  EXPECT_EQ(bpf_percpu_array_update(map, &k, in, BPF_ANY), -E2BIG);
  destroy(map);
}

// ---- Trie -------------------------------------------------------------------------

using BpfTrie = MapTest;

// The trie expects the prefix length first and the address bytes after it, the most significant
// first. The 8 bytes here are the key size given to create.
struct ipv4_key {
  u32 prefixlen;
  u8 data[4];
};

ipv4_key prefix(u8 a, u8 b, u8 c, u8 d, u32 len) { return ipv4_key{len, {a, b, c, d}}; }

// Takes the key by value so that a prefix can be built in the call. The result points to the
// stored value, or is null if no prefix matches.
u32 *trie_lookup(bpf_map *map, ipv4_key key) {
  return static_cast<u32 *>(map->ops->map_lookup_elem(map, &key));
}

TEST_F(BpfTrie, LongestPrefixAnswers) {
  bpf_map *map = create(BPF_MAP_TYPE_LPM_TRIE, 8, 4, 8, BPF_F_NO_PREALLOC);
  u32 v8 = 8, v16 = 16;
  ipv4_key k = prefix(10, 0, 0, 0, 8);
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v8, BPF_ANY), 0);
  k = prefix(10, 1, 0, 0, 16);
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v16, BPF_ANY), 0);
  ASSERT_NE(trie_lookup(map, prefix(10, 1, 2, 3, 32)), nullptr);
  EXPECT_EQ(*trie_lookup(map, prefix(10, 1, 2, 3, 32)), 16u);
  ASSERT_NE(trie_lookup(map, prefix(10, 2, 0, 0, 32)), nullptr);
  EXPECT_EQ(*trie_lookup(map, prefix(10, 2, 0, 0, 32)), 8u);
  EXPECT_EQ(trie_lookup(map, prefix(11, 0, 0, 0, 32)), nullptr);
  // A create-only update of an existing prefix still replaces it.
  u32 v = 77;
  k = prefix(10, 1, 0, 0, 16);
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v, BPF_NOEXIST), 0);
  EXPECT_EQ(*trie_lookup(map, prefix(10, 1, 9, 9, 32)), 77u);
  destroy(map);
}

TEST_F(BpfTrie, SiblingsHangBelowAnIntermediateNodeThatHoldsNoValueAndIsNotCounted) {
  // Room for exactly two entries, so the second insertion would fail if the branch node it creates
  // were counted.
  bpf_map *map = create(BPF_MAP_TYPE_LPM_TRIE, 8, 4, 2, BPF_F_NO_PREALLOC);
  u32 v1 = 1, v2 = 2;
  ipv4_key k = prefix(10, 1, 0, 0, 16);
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v1, BPF_ANY), 0);
  // The second octets are 00000001 and 00000010, which agree in 6 bits. With the 8 bits of the
  // first octet that makes 14, the length of the branch node.
  k = prefix(10, 2, 0, 0, 16);
  ASSERT_EQ(map->ops->map_update_elem(map, &k, &v2, BPF_ANY), 0) << "the /14 branch node is not an entry";
  EXPECT_EQ(*trie_lookup(map, prefix(10, 1, 5, 5, 32)), 1u);
  EXPECT_EQ(*trie_lookup(map, prefix(10, 2, 5, 5, 32)), 2u);
  // 10.3 and 10.0 share the 14 bits of the branch node but match neither /16, so the lookup must
  // not return the node itself.
  EXPECT_EQ(trie_lookup(map, prefix(10, 3, 0, 0, 32)), nullptr) << "the /14 node answers nothing";
  EXPECT_EQ(trie_lookup(map, prefix(10, 0, 0, 0, 32)), nullptr);
  // Full: even a replacement is refused.
  k = prefix(10, 1, 0, 0, 16);
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &v2, BPF_ANY), -ENOSPC);
  // 33 bits do not fit in four address bytes. The trie is still full here, so -EINVAL also shows
  // that the length is checked before the room.
  k = prefix(10, 0, 0, 0, 33);
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &v2, BPF_ANY), -EINVAL);
  EXPECT_EQ(map->ops->map_update_elem(map, &k, &v2, 3), -EINVAL);
  EXPECT_EQ(map->ops->map_delete_elem(map, &k), -ENOSYS);
  // The key has 8 bytes, so two u32 make a large enough buffer for one, even though the call is
  // refused.
  u32 next[2];
  EXPECT_EQ(map->ops->map_get_next_key(map, &k, next), -ENOTSUPP);
  destroy(map);
}

// A key holds the 4-byte length and at least one byte of data, so 4 bytes are too few, and 261
// exceed the largest key. The first case shows that BPF_F_NO_PREALLOC is required, so the other
// cases set it.
TEST_F(BpfTrie, CreationChecks) {
  const struct {
    const char *what;
    u32 key_size, value_size, flags;
    bool privileged;
    int err;
  } cases[] = {
      {"preallocated", 8, 4, 0, true, -EINVAL},
      {"key of 4 bytes", 4, 4, BPF_F_NO_PREALLOC, true, -EINVAL},
      {"key of 261 bytes", 261, 4, BPF_F_NO_PREALLOC, true, -EINVAL},
      {"value of 4194024 bytes", 8, 4194024, BPF_F_NO_PREALLOC, true, 0},
      {"value of 4194025 bytes", 8, 4194025, BPF_F_NO_PREALLOC, true, -EINVAL},
      {"unprivileged", 8, 4, BPF_F_NO_PREALLOC, false, -EPERM},
      {"on a node", 8, 4, BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    privileged = c.privileged;
    int err;
    bpf_map *map = create(BPF_MAP_TYPE_LPM_TRIE, c.key_size, c.value_size, 4, c.flags, &err);
    EXPECT_EQ(err, c.err);
    destroy(map);
  }
}

}  // namespace
}  // namespace zavik::bpf_test
