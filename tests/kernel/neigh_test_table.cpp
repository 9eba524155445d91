// A neighbour table of the test image in the free slot (family 12), so that
// user programs can drive neighbour messages before the IPv4 table has a
// constructor: entries take a 4-byte key, solicit nothing and send as they are.
#include <net/neighbour.h>
#include <zavik/init.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

int test_output(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
void test_solicit(neighbour *, skbuff *) {}
const neigh_ops test_ops = {12, test_solicit, nullptr, test_output, test_output};

u32 test_hash(const void *pkey, const net_device *dev, const u32 *rnd) {
  u32 key;
  memcpy(&key, pkey, 4);
  return (key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
bool test_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }
int test_constructor(neighbour *n) {
  n->ops = &test_ops;
  n->output = test_ops.output;
  return 0;
}

neigh_table test_tbl;

int neigh_test_table_init() {
  test_tbl.family = 12;
  test_tbl.key_len = 4;
  test_tbl.hash = test_hash;
  test_tbl.key_eq = test_key_eq;
  test_tbl.constructor = test_constructor;
  test_tbl.id = "test_cache";
  const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 163840, 64, 100, 80, 100};
  memcpy(test_tbl.parms.data, defaults, sizeof(defaults));
  test_tbl.gc_interval = 3000;
  test_tbl.gc_thresh1 = 128;
  test_tbl.gc_thresh2 = 512;
  test_tbl.gc_thresh3 = 1024;
  neigh_table_init(NEIGH_DN_TABLE, &test_tbl);
  return 0;
}

}  // namespace

late_initcall(neigh_test_table_init);

}  // namespace zavik
