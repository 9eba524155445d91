// Self-tests of the neighbour layer on the processor: a test table in the
// free slot, entries created and found on the loopback device with the real
// timers and work queues, and the cost of a lookup that hits.
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <zavik/err.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include <zavik/namei.h>

#include "user_program.h"

namespace zavik {

namespace {

int bench_output(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
const neigh_ops bench_ops = {12, nullptr, nullptr, bench_output, bench_output};

u32 bench_hash(const void *pkey, const net_device *dev, const u32 *rnd) {
  return (*static_cast<const u32 *>(pkey) ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
bool bench_key_eq(const neighbour *n, const void *pkey) {
  return *reinterpret_cast<const u32 *>(n->primary_key) == *static_cast<const u32 *>(pkey);
}
int bench_constructor(neighbour *n) {
  n->ops = &bench_ops;
  n->output = bench_ops.output;
  return 0;
}

neigh_table bench_tbl;

void bench_table_init() {
  bench_tbl = {};
  bench_tbl.family = 12;
  bench_tbl.key_len = 4;
  bench_tbl.hash = bench_hash;
  bench_tbl.key_eq = bench_key_eq;
  bench_tbl.constructor = bench_constructor;
  bench_tbl.id = "bench_cache";
  const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 163840, 64, 100, 80, 100};
  memcpy(bench_tbl.parms.data, defaults, sizeof(defaults));
  bench_tbl.gc_thresh1 = 128;
  bench_tbl.gc_thresh2 = 512;
  bench_tbl.gc_thresh3 = 1024;
  neigh_table_init(NEIGH_DN_TABLE, &bench_tbl);
}

}  // namespace

// Instructions of neigh_lookup finding the first entry of a chain among 32:
// a multiply hash, a key compare and a reference taken.
ZAVIK_SELFTEST(neigh_bench, selftest_stage::late) {
  net_device *lo = dev_get_by_name(&init_net, "lo");
  SELFTEST_CHECK(lo != nullptr);
  // The test image's own table of the slot comes back afterwards.
  neigh_table *image_tbl = neigh_tables[NEIGH_DN_TABLE];
  bench_table_init();
  for (u32 i = 0; i < 32; i++) {
    u32 key = 0x0a000000 + i;
    neighbour *n = __neigh_create(&bench_tbl, &key, lo, false);
    SELFTEST_CHECK(!IS_ERR(n));
  }
  SELFTEST_CHECK_EQ(bench_tbl.entries, 32);
  SELFTEST_CHECK_EQ(bench_tbl.nht->hash_shift, 5u);
  // The head of a chain: one hash, one compare, wherever the seeds put it.
  u32 key = 0;
  for (u32 b = 0; b < 32 && !key; b++)
    if (bench_tbl.nht->hash_buckets[b])
      memcpy(&key, bench_tbl.nht->hash_buckets[b]->primary_key, 4);
  SELFTEST_CHECK(key != 0);
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    perf_start();
    neighbour *n = neigh_lookup(&bench_tbl, &key, lo);
    u32 insns = perf_read();
    SELFTEST_CHECK(n != nullptr);
    SELFTEST_CHECK(!memcmp(n->primary_key, &key, 4));
    neigh_release(n);
    if (insns < best)
      best = insns;
  }
  SELFTEST_CHECK_EQ(bench_tbl.stats->hits, 16u);
  pr_info("neigh bench: neigh_lookup hit %u instructions (budget 150)\n", best);

  neigh_table_clear(NEIGH_DN_TABLE, &bench_tbl);
  neigh_tables[NEIGH_DN_TABLE] = image_tbl;
  synchronize_rcu();
  SELFTEST_CHECK_EQ(bench_tbl.entries, 0);
  dev_put(lo);
  SELFTEST_CHECK(best <= 150);
  return 0;
}

}  // namespace zavik
