// Neighbour tables and the reachability state machine, over a test protocol
// table with the ARP defaults and a clock the tests move by hand.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/percpu.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/workqueue.h>

using namespace zavik;

namespace {

// Net events raised by the neighbour layer, recorded in place of the chain.
std::vector<std::pair<unsigned long, void *>> netevents;

}  // namespace

namespace zavik {
int call_netevent_notifiers(unsigned long event, void *ptr) {
  netevents.emplace_back(event, ptr);
  return 0;
}
// The collection work waits on its timer, which the tests run by hand.
void delayed_work_timer_fn(unsigned long data) {
  auto *dwork = reinterpret_cast<delayed_work *>(data);
  queue_work_on(dwork->cpu, dwork->wq, &dwork->work);
}
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  if (::zavik::timer_pending(&dwork->timer) || work_pending(&dwork->work))
    return false;
  dwork->wq = wq;
  dwork->cpu = cpu;
  if (!delay)
    return queue_work_on(cpu, wq, &dwork->work);
  mod_timer(&dwork->timer, jiffies + delay);
  return true;
}
bool cancel_delayed_work(delayed_work *dwork) {
  bool pending = del_timer(&dwork->timer);
  return cancel_work_sync(&dwork->work) || pending;
}
// Whole seconds, as the wheel's rounding gives for a timer this far ahead.
unsigned long round_jiffies_up(unsigned long j) { return (j + HZ - 1) / HZ * HZ; }
bool cancel_delayed_work_sync(delayed_work *dwork) {
  bool pending = del_timer(&dwork->timer);
  return cancel_work_sync(&dwork->work) || pending;
}
// Test packets carry no route.
void dst_release(dst_entry *) { ADD_FAILURE() << "no test packet holds a route"; }
}  // namespace zavik

namespace {

struct event {
  unsigned long when;
  neighbour *n;
  skbuff *skb;
};
std::vector<event> solicits, reports, outputs;

// The layer frees the packet copy it hands to a solicitation.
void fake_solicit(neighbour *n, skbuff *skb) { solicits.push_back({jiffies, n, skb}); }
void fake_error_report(neighbour *n, skbuff *skb) {
  reports.push_back({jiffies, n, skb});
  kfree_skb(skb);
}
int fake_output(neighbour *n, skbuff *skb) {
  outputs.push_back({jiffies, n, skb});
  kfree_skb(skb);
  return 0;
}
const neigh_ops fake_ops = {12, fake_solicit, fake_error_report, fake_output, fake_output};

u32 fake_hash(const void *pkey, const net_device *dev, const u32 *rnd) {
  u32 key;
  ::memcpy(&key, pkey, 4);
  return (key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
bool fake_key_eq(const neighbour *n, const void *pkey) { return !::memcmp(n->primary_key, pkey, 4); }
int fake_constructor(neighbour *n) {
  n->ops = &fake_ops;
  n->output = fake_ops.output;
  return 0;
}

const u8 mac_a[6] = {0x02, 0, 0, 0, 0, 0xa};
const u8 mac_b[6] = {0x02, 0, 0, 0, 0, 0xb};

class Neigh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (!started)
      skb_init();
    started = true;
  }
  void SetUp() override {
    jiffies = 1000000;
    netevents.clear();
    solicits.clear();
    reports.clear();
    outputs.clear();
    host::reset_printk();
    ::memset(dev_storage_, 0, sizeof(dev_storage_));
    dev_ = reinterpret_cast<net_device *>(dev_storage_);
    dev_->pcpu_refcnt = &dev_refs_;
    dev_->addr_len = 6;
    ::strcpy(dev_->name, "test0");

    tbl_ = {};
    tbl_.family = 12;
    tbl_.key_len = 4;
    tbl_.hash = fake_hash;
    tbl_.key_eq = fake_key_eq;
    tbl_.constructor = fake_constructor;
    tbl_.id = "test_cache";
    // The ARP defaults.
    const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 163840, 64, 100, 80, 100};
    ::memcpy(tbl_.parms.data, defaults, sizeof(defaults));
    tbl_.gc_interval = 3000;
    tbl_.gc_thresh1 = 128;
    tbl_.gc_thresh2 = 512;
    tbl_.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_DN_TABLE, &tbl_);
    // A fixed reachable time keeps the state timings exact.
    tbl_.parms.reachable_time = 3000;
  }
  void TearDown() override {
    for (neighbour *n : held_)
      neigh_release(n);
    neigh_table_clear(NEIGH_DN_TABLE, &tbl_);
    host::rcu_grace_period();
    EXPECT_EQ(tbl_.entries, 0);
    EXPECT_EQ(dev_refs_, 0);
    EXPECT_EQ(host::printk_messages.count, expected_messages_) << host::printk_messages.text;
  }

  static u32 key(u32 i) { return cpu_to_be32(0x0a000000 + i); }
  neighbour *create(u32 i, bool want_ref) {
    u32 k = key(i);
    neighbour *n = __neigh_create(&tbl_, &k, dev_, want_ref);
    if (!IS_ERR(n) && want_ref)
      held_.push_back(n);
    return n;
  }
  neighbour *lookup(u32 i) {
    u32 k = key(i);
    neighbour *n = neigh_lookup(&tbl_, &k, dev_);
    if (n)
      neigh_release(n);
    return n;
  }
  // Moves the clock on one tick at a time, running the entry's timer when due.
  void advance_to(neighbour *n, unsigned long until) {
    while (jiffies < until) {
      jiffies = jiffies + 1;
      if (host::timer_pending(&n->timer) && !time_before(jiffies, n->timer.expires))
        host::run_timer(&n->timer);
    }
  }
  static skbuff *packet(unsigned int size = 100) {
    skbuff *skb = alloc_skb(size, GFP_KERNEL);
    skb_put(skb, size);
    return skb;
  }

  alignas(net_device) unsigned char dev_storage_[sizeof(net_device)];
  int dev_refs_ = 0;
  net_device *dev_ = nullptr;
  neigh_table tbl_{};
  std::vector<neighbour *> held_;
  int expected_messages_ = 0;
};

TEST_F(Neigh, HashDoublesWhenEntriesPassTheBucketCount) {
  for (u32 i = 0; i < 8; i++)
    ASSERT_FALSE(IS_ERR(create(i, false)));
  EXPECT_EQ(tbl_.nht->hash_shift, 3u);
  ASSERT_FALSE(IS_ERR(create(8, false)));
  EXPECT_EQ(tbl_.nht->hash_shift, 4u);
  EXPECT_EQ(tbl_.stats->hash_grows, 1u);
  for (u32 i = 0; i < 9; i++)
    EXPECT_NE(lookup(i), nullptr) << i;
  EXPECT_EQ(lookup(9), nullptr);
  // The same key and device gives back the entry already there.
  neighbour *again = create(3, true);
  EXPECT_EQ(again, lookup(3));
  EXPECT_EQ(tbl_.entries, 9);
}

// A constructor that stores every key as 0.0.0.0, as ARP does on loopback
// and point-to-point links: 40 creations by different keys make one entry,
// found under the stored key and unlinked by a removal.
int zero_key_constructor(neighbour *n) {
  ::memset(n->primary_key, 0, 4);
  return fake_constructor(n);
}

TEST_F(Neigh, ConstructorReplacingTheKeyKeepsOneEntryPerDevice) {
  tbl_.constructor = zero_key_constructor;
  neighbour *first = create(100, false);
  ASSERT_FALSE(IS_ERR(first));
  for (u32 i = 101; i < 140; i++)
    EXPECT_EQ(create(i, false), first) << i;
  EXPECT_EQ(tbl_.entries, 1);
  EXPECT_EQ(tbl_.nht->hash_shift, 3u);
  u32 zero = 0;
  neighbour *n = neigh_lookup(&tbl_, &zero, dev_);
  EXPECT_EQ(n, first);
  if (n)
    neigh_release(n);
  EXPECT_TRUE(neigh_remove_one(first, &tbl_));
  host::rcu_grace_period();
  EXPECT_EQ(tbl_.entries, 0);
  EXPECT_EQ(neigh_lookup(&tbl_, &zero, dev_), nullptr);
}

TEST_F(Neigh, FullTableOfHeldEntriesRefusesAndAFreedOneIsReclaimed) {
  for (u32 i = 0; i < 1024; i++)
    ASSERT_FALSE(IS_ERR(create(i, true))) << i;
  jiffies = jiffies + 1000;  // the collection below is not rate-limited at the hard limit anyway
  neighbour *n = create(1024, false);
  ASSERT_TRUE(IS_ERR(n));
  EXPECT_EQ(PTR_ERR(n), -ENOBUFS);
  EXPECT_EQ(tbl_.entries, 1024);
  EXPECT_EQ(tbl_.stats->table_fulls, 1u);
  EXPECT_NE(strstr(host::printk_messages.text, "neighbour: test_cache: neighbor table overflow!"), nullptr);
  expected_messages_ = 1;

  // Once one entry is held by the table alone, the next collection frees it.
  neighbour *spare = held_.back();
  held_.pop_back();
  neigh_release(spare);
  EXPECT_FALSE(IS_ERR(create(1024, false)));
  EXPECT_EQ(tbl_.entries, 1024);
  EXPECT_EQ(tbl_.stats->forced_gc_runs, 2u);
  // The freed entry was reported gone.
  ASSERT_FALSE(netevents.empty());
  EXPECT_EQ(netevents.back().first, NETEVENT_NEIGH_UPDATE);
}

TEST_F(Neigh, ForcedCollectionAboveTheSoftLimitWaitsFiveSeconds) {
  for (u32 i = 0; i < 512; i++)
    ASSERT_FALSE(IS_ERR(create(i, false)));
  neighbour *kept = create(1000, true);
  kept->nud_state = NUD_PERMANENT;
  jiffies = tbl_.last_flush + 500;
  ASSERT_FALSE(IS_ERR(create(513, false)));
  EXPECT_EQ(tbl_.stats->forced_gc_runs, 0u);
  EXPECT_EQ(tbl_.entries, 514);

  jiffies = tbl_.last_flush + 501;
  neighbour *n = create(514, false);
  ASSERT_FALSE(IS_ERR(n));
  EXPECT_EQ(tbl_.stats->forced_gc_runs, 1u);
  EXPECT_EQ(tbl_.last_flush, jiffies);
  // Only the held entry and the new one are left.
  EXPECT_EQ(tbl_.entries, 2);
  EXPECT_EQ(lookup(1000), kept);
  EXPECT_EQ(lookup(514), n);
  EXPECT_EQ(lookup(0), nullptr);
}

TEST_F(Neigh, UnansweredResolutionSolicitsThreeTimesThenReportsEveryPacket) {
  neighbour *n = create(1, true);
  unsigned long t0 = jiffies;
  skbuff *first = packet(), *second = packet();
  EXPECT_EQ(neigh_event_send(n, first), 1);
  EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  EXPECT_EQ(neigh_event_send(n, second), 1);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);

  advance_to(n, t0 + 299);
  EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  EXPECT_TRUE(reports.empty());
  advance_to(n, t0 + 300);
  EXPECT_EQ(n->nud_state, NUD_FAILED);
  ASSERT_EQ(solicits.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(solicits[i].when, t0 + 100 * i) << i;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].skb, first);
  EXPECT_EQ(reports[1].skb, second);
  EXPECT_EQ(reports[0].when, t0 + 300);
  EXPECT_EQ(n->arp_queue_len_bytes, 0u);
  EXPECT_EQ(tbl_.stats->res_failed, 1u);
  EXPECT_FALSE(host::timer_pending(&n->timer));
}

TEST_F(Neigh, QueueLimitPushesOutTheOldest) {
  neighbour *n = create(1, true);
  neigh_var_set(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES, 0);
  skbuff *probe_size = packet();
  unsigned int truesize = probe_size->truesize;
  kfree_skb(probe_size);
  neigh_var_set(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES, static_cast<int>(2 * truesize));
  skbuff *a = packet(), *b = packet(), *c = packet();
  neigh_event_send(n, a);
  neigh_event_send(n, b);
  neigh_event_send(n, c);
  EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
  EXPECT_EQ(n->arp_queue.next, b);
  EXPECT_EQ(tbl_.stats->unres_discards, 1u);
  EXPECT_EQ(n->arp_queue_len_bytes, 2 * truesize);
}

// A flood towards many unresolved neighbours: each entry within its own
// unres_qlen_bytes, a thousand of them would hold 160 MB. Seeded random
// sends, resolutions, failures and flushes over 64 entries, with the bound
// at 40 packets: the tables' count is always the sum of the queues and never
// past the bound, every entry stays within its own limit, a fresh entry
// whose packet finds the bound full still sends its solicitation and, once
// resolved, sends at once, and an entry holding packets then keeps its
// newest.
TEST_F(Neigh, UnresolvedQueuesTogetherStayWithinTheirBound) {
  const unsigned long saved_limit = neigh_unres_limit;
  skbuff *probe = packet(1500);
  const unsigned long big = probe->truesize;
  kfree_skb(probe);
  neigh_unres_limit = 40 * big;
  neigh_var_set(&tbl_.parms, NEIGH_VAR_QUEUE_LEN_BYTES, static_cast<int>(8 * big));
  constexpr int kEntries = 64;
  std::vector<neighbour *> ns;
  for (int i = 0; i < kEntries; i++)
    ns.push_back(create(static_cast<u32>(i + 1), true));
  std::mt19937 rng(190);
  auto check = [&](int step) {
    unsigned long sum = 0;
    for (neighbour *n : ns) {
      unsigned long own = 0;
      for (skbuff *q = n->arp_queue.next; q != reinterpret_cast<skbuff *>(&n->arp_queue); q = q->next)
        own += q->truesize;
      ASSERT_EQ(own, n->arp_queue_len_bytes) << step;
      ASSERT_LE(own, 8 * big) << step;
      sum += own;
    }
    ASSERT_EQ(neigh_unres_queued, sum) << step;
    ASSERT_LE(sum, neigh_unres_limit) << step;
  };
  bool filled = false;
  for (int step = 0; step < 4000; step++) {
    neighbour *n = ns[rng() % kEntries];
    unsigned int r = rng() % 100;
    if (r < 90) {
      neigh_event_send(n, packet(40 + rng() % 1461));
    } else if (r < 95) {
      neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
      neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_ADMIN, 0);
    } else {
      neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0);
    }
    filled = filled || neigh_unres_queued + big > neigh_unres_limit;
    check(step);
    if (HasFatalFailure())
      break;
  }
  EXPECT_TRUE(filled) << "the sends never reached the bound";
  EXPECT_GT(outputs.size(), 0u);
  EXPECT_GT(reports.size(), 0u);

  // The bound is full with other entries' packets: a new neighbour's packet
  // is dropped, its solicitation goes out, and its answer opens the way.
  for (int i = 0; neigh_unres_queued + big <= neigh_unres_limit; i++)
    neigh_event_send(ns[i % kEntries], packet(1500));
  neighbour *fresh = create(kEntries + 1, true);
  size_t solicited = solicits.size();
  unsigned int discards = tbl_.stats->unres_discards;
  EXPECT_EQ(neigh_event_send(fresh, packet(1500)), 1);
  EXPECT_EQ(skb_queue_len(&fresh->arp_queue), 0u);
  EXPECT_EQ(tbl_.stats->unres_discards, discards + 1);
  ASSERT_EQ(solicits.size(), solicited + 1);
  EXPECT_EQ(solicits.back().n, fresh);
  ASSERT_EQ(neigh_update(fresh, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
  skbuff *next = packet();
  EXPECT_EQ(neigh_event_send(fresh, next), 0);
  kfree_skb(next);

  // With the bound full again, an entry holding packets gives up its
  // oldest for its newest.
  for (int i = 0; neigh_unres_queued + big <= neigh_unres_limit; i++)
    neigh_event_send(ns[i % kEntries], packet(1500));
  // One still resolving that holds at least a large packet's worth, so
  // that giving up its own packets always makes the newest's room.
  auto held = std::find_if(ns.begin(), ns.end(), [big](neighbour *n) {
    return n->nud_state == NUD_INCOMPLETE && n->arp_queue_len_bytes >= big;
  });
  ASSERT_NE(held, ns.end());
  neighbour *holder = *held;
  skbuff *oldest = holder->arp_queue.next, *newest = packet(1500);
  neigh_event_send(holder, newest);
  EXPECT_EQ(holder->arp_queue.prev, newest);
  EXPECT_NE(holder->arp_queue.next, oldest);
  EXPECT_LE(neigh_unres_queued, neigh_unres_limit);

  // Flushing the device empties every queue and the tables' count.
  neigh_ifdown(&tbl_, dev_);
  EXPECT_EQ(neigh_unres_queued, 0u);
  neigh_unres_limit = saved_limit;
}

TEST_F(Neigh, ReachableUsedButUnconfirmedGoesThroughDelayToThreeUnicastProbes) {
  neighbour *n = create(1, true);
  unsigned long t0 = jiffies;
  ASSERT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  EXPECT_EQ(n->output, fake_ops.connected_output);
  advance_to(n, t0 + 2800);
  EXPECT_EQ(neigh_event_send(n, nullptr), 0);  // used, not confirmed
  // Expiry exactly at confirmed + reachable_time still counts as confirmed:
  // the timer comes back at the 50-tick floor.
  advance_to(n, t0 + 3000);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_EQ(n->timer.expires, t0 + 3050);
  advance_to(n, t0 + 3050);
  EXPECT_EQ(n->nud_state, NUD_DELAY);
  advance_to(n, t0 + 3549);
  EXPECT_EQ(n->nud_state, NUD_DELAY);
  advance_to(n, t0 + 3550);
  EXPECT_EQ(n->nud_state, NUD_PROBE);
  advance_to(n, t0 + 3849);
  EXPECT_EQ(n->nud_state, NUD_PROBE);
  advance_to(n, t0 + 3850);
  EXPECT_EQ(n->nud_state, NUD_FAILED);
  ASSERT_EQ(solicits.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(solicits[i].when, t0 + 3550 + 100 * i) << i;
}

TEST_F(Neigh, UnusedReachableEntryTurnsStaleAndTheNextOutputSendsAtOnce) {
  neighbour *n = create(1, true);
  unsigned long t0 = jiffies;
  neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  advance_to(n, t0 + 3050);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_FALSE(host::timer_pending(&n->timer));
  EXPECT_TRUE(solicits.empty());
  EXPECT_EQ(neigh_event_send(n, nullptr), 0);
  EXPECT_EQ(n->nud_state, NUD_DELAY);
  EXPECT_EQ(n->timer.expires, jiffies + 500);
  // Confirmed within the delay: reachable again without a probe.
  neigh_update(n, mac_a, NUD_REACHABLE, 0, 0);
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_TRUE(solicits.empty());
}

TEST_F(Neigh, UpdateRules) {
  struct update_case {
    const char *name;
    u8 state;        // set up with an administrative update to mac_a (none: left new)
    const u8 *addr;  // the update's address
    u8 new_state;
    u32 flags;
    int result;
    u8 state_after;
    const u8 *addr_after;
    u8 flags_after;
  };
  constexpr u32 ADMIN = NEIGH_UPDATE_F_ADMIN, OVERRIDE = NEIGH_UPDATE_F_OVERRIDE;
  const update_case cases[] = {
      {"other address without override", NUD_REACHABLE, mac_b, NUD_REACHABLE, 0, 0, NUD_REACHABLE, mac_a, 0},
      {"other address, weak override", NUD_REACHABLE, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0,
       NUD_STALE, mac_a, 0},
      {"other address with override", NUD_REACHABLE, mac_b, NUD_STALE, OVERRIDE, 0, NUD_STALE, mac_b, 0},
      {"stale report does not demote", NUD_REACHABLE, mac_a, NUD_STALE, 0, 0, NUD_REACHABLE, mac_a, 0},
      {"administrative stale demotes", NUD_REACHABLE, mac_a, NUD_STALE, ADMIN, 0, NUD_STALE, mac_a, 0},
      {"permanent refuses the protocol", NUD_PERMANENT, mac_b, NUD_REACHABLE, OVERRIDE, -EPERM, NUD_PERMANENT,
       mac_a, 0},
      {"permanent yields to a user", NUD_PERMANENT, mac_b, NUD_STALE, OVERRIDE | ADMIN, 0, NUD_STALE, mac_b, 0},
      {"no address for an unresolved entry", NUD_NONE, nullptr, NUD_REACHABLE, OVERRIDE, -EINVAL, NUD_NONE,
       nullptr, 0},
      {"router flag set", NUD_STALE, mac_a, NUD_STALE,
       NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER, 0, NUD_STALE, mac_a, NTF_ROUTER},
      {"router flag kept without override router", NUD_STALE, mac_a, NUD_STALE, NEIGH_UPDATE_F_ISROUTER, 0,
       NUD_STALE, mac_a, 0},
  };
  u32 i = 0;
  for (const update_case &c : cases) {
    SCOPED_TRACE(c.name);
    neighbour *n = create(++i, true);
    if (c.state != NUD_NONE) {
      ASSERT_EQ(neigh_update(n, mac_a, c.state, OVERRIDE | ADMIN, 0), 0);
    }
    unsigned long before = jiffies;
    jiffies = jiffies + 10;
    EXPECT_EQ(neigh_update(n, c.addr, c.new_state, c.flags, 0), c.result);
    EXPECT_EQ(n->nud_state, c.state_after);
    if (c.addr_after) {
      EXPECT_EQ(::memcmp(n->ha, c.addr_after, 6), 0);
    }
    EXPECT_EQ(n->flags, c.flags_after);
    // A connected request refreshes the confirmation even when refused by the address rules.
    if (c.result == 0 && (c.new_state & NUD_CONNECTED)) {
      EXPECT_GT(n->confirmed, before);
    }
  }
}

TEST_F(Neigh, ResolutionSendsWhatWaitedThroughTheNewOutput) {
  neighbour *n = create(1, true);
  skbuff *a = packet(), *b = packet();
  neigh_event_send(n, a);
  neigh_event_send(n, b);
  ASSERT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].skb, a);
  EXPECT_EQ(outputs[1].skb, b);
  EXPECT_EQ(n->arp_queue_len_bytes, 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
}

TEST_F(Neigh, FlushingTheDeviceDisarmsEntriesStillHeld) {
  neighbour *valid = create(1, true);
  neighbour *pending = create(2, true);
  create(3, false);
  neigh_update(valid, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  neigh_event_send(pending, packet());
  EXPECT_EQ(neigh_ifdown(&tbl_, dev_), 0);
  EXPECT_EQ(tbl_.entries, 2);
  for (neighbour *n : {valid, pending}) {
    EXPECT_TRUE(n->dead);
    EXPECT_EQ(n->output, neigh_blackhole);
    EXPECT_FALSE(host::timer_pending(&n->timer));
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
  }
  EXPECT_EQ(valid->nud_state, NUD_NOARP);
  EXPECT_EQ(pending->nud_state, NUD_NONE);
  EXPECT_EQ(lookup(1), nullptr);
  // A dead entry refuses updates and drops what it is given.
  EXPECT_EQ(neigh_update(valid, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), -EPERM);
  EXPECT_EQ(neigh_event_send(pending, packet()), 1);
}

TEST_F(Neigh, PeriodicCollectionDropsOldStaleAndFailedEntriesOfAFullEnoughTable) {
  tbl_.gc_thresh1 = 3;
  neighbour *stale = create(1, false), *failed = create(2, false), *fresh = create(3, false);
  neigh_update(stale, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  jiffies = jiffies + 6001;
  neigh_update(fresh, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  failed->nud_state = NUD_FAILED;
  host::run_timer(&tbl_.gc_work.timer);
  host::run_work();
  EXPECT_EQ(tbl_.stats->periodic_gc_runs, 1u);
  EXPECT_EQ(lookup(1), nullptr);
  EXPECT_EQ(lookup(2), nullptr);
  EXPECT_EQ(lookup(3), fresh);
  // Below gc_thresh1 nothing is scanned.
  fresh->nud_state = NUD_FAILED;
  host::run_timer(&tbl_.gc_work.timer);
  host::run_work();
  EXPECT_EQ(lookup(3), fresh);
}

TEST_F(Neigh, ProxyEntriesMatchAnyDeviceButDeleteOnlyTheirOwn) {
  u32 k = key(7);
  rtnl_lock();
  pneigh_entry *any = pneigh_lookup(&tbl_, nullptr, &k, nullptr, 1);
  rtnl_unlock();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(__pneigh_lookup(&tbl_, nullptr, &k, dev_), any);
  EXPECT_EQ(pneigh_delete(&tbl_, nullptr, &k, dev_), -ENOENT);
  EXPECT_EQ(pneigh_delete(&tbl_, nullptr, &k, nullptr), 0);
  EXPECT_EQ(__pneigh_lookup(&tbl_, nullptr, &k, dev_), nullptr);
}

TEST_F(Neigh, ProxyQueueWithoutDelayAndOverLimit) {
  neigh_var_set(&tbl_.parms, NEIGH_VAR_PROXY_DELAY, 0);
  neigh_var_set(&tbl_.parms, NEIGH_VAR_PROXY_QLEN, 1);
  for (int i = 0; i < 3; i++) {
    skbuff *skb = packet();
    skb->dev = dev_;
    pneigh_enqueue(&tbl_, &tbl_.parms, skb);
  }
  // proxy_qlen + 1 are kept; the third is dropped.
  EXPECT_EQ(skb_queue_len(&tbl_.proxy_queue), 2u);
  EXPECT_EQ(dev_refs_, 2);
  ASSERT_TRUE(host::timer_pending(&tbl_.proxy_timer));
  EXPECT_EQ(tbl_.proxy_timer.expires, jiffies);
  // The device is not running: the requests are freed, not redone.
  host::run_timer(&tbl_.proxy_timer);
  EXPECT_EQ(skb_queue_len(&tbl_.proxy_queue), 0u);
  EXPECT_EQ(dev_refs_, 0);
}

TEST_F(Neigh, XmitNeedsATable) {
  skbuff *skb = packet();
  u32 k = key(1);
  EXPECT_EQ(neigh_xmit(NEIGH_ND_TABLE, dev_, &k, skb), -EAFNOSUPPORT);
  EXPECT_EQ(neigh_xmit(7, dev_, &k, skb), -EAFNOSUPPORT);
  // Through the test table: created without a reference and resolved.
  EXPECT_EQ(neigh_xmit(NEIGH_DN_TABLE, dev_, &k, skb), 0);
  neighbour *n = lookup(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->refcnt, 1);
  EXPECT_EQ(outputs.size(), 1u);
}

}  // namespace
