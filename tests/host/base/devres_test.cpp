// Managed device resources: release newest first, lookup of the newest
// match, removal without release, groups (closed, open, nested, removed),
// the memory, page and action helpers and their failure paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <host/alloc.h>
#include <host/io.h>
#include <host/page_alloc.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {
namespace {

// Shared by all tests of the fixture, so SetUp clears it first. The order of the characters is the
// order in which release callbacks ran.
std::string released;  // ids of released records, in order

struct rec {
  char id;
  int key;
};

// Also serves as the key that selects these records in devres_find and its relatives. It logs the
// id and frees nothing itself.
void rec_release(device *, void *res) { released += static_cast<rec *>(res)->id; }
int rec_match(device *, void *res, void *data) { return static_cast<rec *>(res)->key == *static_cast<int *>(data); }

// The two counters are baselines taken after device_init, so whatever that call allocates is not
// counted as a leak.
struct DevresTest : ::testing::Test {
  device dev{};
  long live;
  long pages;
  void SetUp() override {
    released.clear();
    host::reset_warnings();
    host::device_init(&dev, "dev0");
    live = host::kmalloc_live();
    pages = host::pages_live();
  }
  void TearDown() override {
    // Runs before the counts are compared, so a test may end with records still attached. What the
    // checks catch is memory that the device's list no longer reaches.
    devres_release_all(&dev);
    EXPECT_EQ(host::kmalloc_live(), live);
    EXPECT_EQ(host::pages_live(), pages);
  }
  // The result of devres_alloc is used unchecked, so call this with no allocation failure armed.
  // The returned pointer is valid until the record is released, destroyed or freed.
  rec *add(char id, int key = 0) {
    auto *r = static_cast<rec *>(devres_alloc(rec_release, sizeof(rec), GFP_KERNEL));
    r->id = id;
    r->key = key;
    devres_add(&dev, r);
    return r;
  }
};

TEST_F(DevresTest, ReleaseAllRunsNewestFirstAndCounts) {
  add('1');
  add('2');
  add('3');
  EXPECT_EQ(devres_release_all(&dev), 3);
  EXPECT_EQ(released, "321");
  EXPECT_TRUE(list_empty(&dev.devres_head));
  EXPECT_EQ(devres_release_all(&dev), 0);

  // Zeroed but never passed to device_init, so its list was never set up. That gives -ENODEV and a
  // warning, unlike the initialised but empty list above, which gives 0.
  device never{};
  EXPECT_EQ(devres_release_all(&never), -ENODEV);
  EXPECT_EQ(host::warnings.count, 1);
}

TEST_F(DevresTest, FindRemoveDestroyAndReleaseTakeTheNewestMatch) {
  rec *a = add('a', 5);
  rec *b = add('b', 5);
  add('c', 6);
  int five = 5, six = 6, seven = 7;
  // Both a and b have key 5; b was added later, so the walk from the newest end meets it first.
  EXPECT_EQ(devres_find(&dev, rec_release, rec_match, &five), b);
  EXPECT_EQ(devres_find(&dev, rec_release, rec_match, &seven), nullptr);
  // Without a match function the newest record with this release function is taken: c, the same
  // one that key 6 finds.
  EXPECT_EQ(devres_find(&dev, rec_release, nullptr, nullptr), devres_find(&dev, rec_release, rec_match, &six));

  // Removal unlinks the record and hands it to the caller, who must free it. The older a then
  // becomes the match for key 5.
  EXPECT_EQ(devres_remove(&dev, rec_release, rec_match, &five), b);
  EXPECT_EQ(devres_find(&dev, rec_release, rec_match, &five), a);
  devres_free(b);  // removed: not released
  EXPECT_EQ(devres_release(&dev, rec_release, rec_match, &six), 0);
  EXPECT_EQ(released, "c");
  EXPECT_EQ(devres_release(&dev, rec_release, rec_match, &six), -ENOENT);
  // Destroy frees a without calling rec_release, so the log still reads "c" afterwards.
  EXPECT_EQ(devres_destroy(&dev, rec_release, rec_match, &five), 0);
  EXPECT_EQ(devres_destroy(&dev, rec_release, rec_match, &five), -ENOENT);
  EXPECT_EQ(released, "c");
  EXPECT_TRUE(list_empty(&dev.devres_head));
  devres_free(nullptr);
}

TEST_F(DevresTest, GetReturnsTheExistingRecordAndFreesTheNewOne) {
  rec *old = add('o', 1);
  auto *fresh = static_cast<rec *>(devres_alloc(rec_release, sizeof(rec), GFP_KERNEL));
  int one = 1, two = 2;
  // A record with key 1 is already attached, so fresh is freed inside the call and must not be
  // used again. The pointer is given a new record next.
  EXPECT_EQ(devres_get(&dev, fresh, rec_match, &one), old);
  fresh = static_cast<rec *>(devres_alloc(rec_release, sizeof(rec), GFP_KERNEL));
  fresh->id = 'n';
  // No attached record has key 2, so the new one is added and returned. Its id is set beforehand
  // because the release at the end logs it.
  EXPECT_EQ(devres_get(&dev, fresh, rec_match, &two), fresh);
  EXPECT_EQ(devres_release_all(&dev), 2);
  EXPECT_EQ(released, "no");
}

void count_ids(device *, void *res, void *data) { *static_cast<std::string *>(data) += static_cast<rec *>(res)->id; }

TEST_F(DevresTest, ForEachVisitsMatchesNewestFirst) {
  add('a', 1);
  add('b', 2);
  add('c', 1);
  std::string seen;
  int one = 1;
  devres_for_each_res(&dev, rec_release, rec_match, &one, count_ids, &seen);
  EXPECT_EQ(seen, "ca");
  devres_for_each_res(&dev, rec_release, nullptr, nullptr, nullptr, &seen);  // no callback: nothing
  EXPECT_EQ(seen, "ca");
}

TEST_F(DevresTest, ClosedGroupReleasesOnlyItsRecords) {
  add('w');
  // Left uninitialised because just its address is used, as the id of the group.
  int tag;
  EXPECT_EQ(devres_open_group(&dev, &tag, GFP_KERNEL), &tag);
  add('x');
  add('y');
  devres_close_group(&dev, &tag);
  add('z');
  // The range runs from the open marker to the close marker: y and x are released and counted, the
  // markers are not. w came before it and z after it, so both stay.
  EXPECT_EQ(devres_release_group(&dev, &tag), 2);
  EXPECT_EQ(released, "yx");
  EXPECT_EQ(devres_release_group(&dev, &tag), 0);  // gone: a warning
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(devres_release_all(&dev), 2);
  EXPECT_EQ(released, "yxzw");
}

TEST_F(DevresTest, OpenGroupReleasesToTheEndAndNestedGroupsGoWithIt) {
  add('a');
  // With a null id the call returns an id of its own, which the test keeps to name the group
  // later.
  void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
  ASSERT_NE(outer, nullptr);
  add('b');
  void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add('c');
  devres_close_group(&dev, nullptr);  // the newest open group: inner
  add('d');
  // Outer was never closed, so its range reaches the end of the list: d, c and b make 3. Inner
  // lies wholly inside and goes too, while a, added before outer, stays.
  EXPECT_EQ(devres_release_group(&dev, nullptr), 3);  // outer, still open
  EXPECT_EQ(released, "dcb");
  EXPECT_EQ(devres_release_group(&dev, inner), 0);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(devres_release_all(&dev), 1);
}

TEST_F(DevresTest, GroupPartlyInsideAReleasedRangeStays) {
  void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add('a');
  void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add('b');
  devres_close_group(&dev, outer);
  add('c');
  devres_close_group(&dev, inner);  // inner closes after outer: overlapping
  add('d');
  // The list reads outer open, a, inner open, b, outer close, c, inner close, d. Releasing outer
  // takes b and a; inner has just its open marker in that range, so it survives.
  EXPECT_EQ(devres_release_group(&dev, outer), 2);
  EXPECT_EQ(released, "ba");
  // inner lost its first records but is still found, with c.
  EXPECT_EQ(devres_release_group(&dev, inner), 1);
  EXPECT_EQ(released, "bac");
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(DevresTest, RemovedGroupKeepsItsRecords) {
  void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add('a');
  add('b');
  devres_close_group(&dev, g);
  // Drops the group but leaves a and b attached, so the release by id finds nothing and the full
  // release still counts 2.
  devres_remove_group(&dev, g);
  EXPECT_EQ(devres_release_group(&dev, g), 0);
  EXPECT_EQ(devres_release_all(&dev), 2);
  EXPECT_EQ(released, "ba");
  devres_close_group(&dev, nullptr);  // no open group: warning only
  devres_remove_group(&dev, nullptr);
  // One warning each from releasing the removed g, closing with no open group and removing with no
  // open group.
  EXPECT_EQ(host::warnings.count, 3);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(devres_open_group(&dev, nullptr, GFP_KERNEL), nullptr);
}

TEST_F(DevresTest, ManagedMemoryAndStrings) {
  auto *buf = static_cast<unsigned char *>(devm_kzalloc(&dev, 64, GFP_KERNEL));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 16, 0u);
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(buf[i], 0);
  char *s = devm_kstrdup(&dev, "label", GFP_KERNEL);
  EXPECT_STREQ(s, "label");
  EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);
  char *e = devm_kasprintf(&dev, GFP_KERNEL, "%s", "");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  EXPECT_STREQ(devm_kasprintf(&dev, GFP_KERNEL, "gpio%d.%s", 12, "led"), "gpio12.led");
  const int src[3] = {1, 2, 3};
  auto *copy = static_cast<int *>(devm_kmemdup(&dev, src, sizeof(src), GFP_KERNEL));
  EXPECT_EQ(memcmp(copy, src, sizeof(src)), 0);

  devm_kfree(&dev, s);
  EXPECT_EQ(host::warnings.count, 0);
  int plain;
  // The address belongs to no record of dev, so the call warns.
  devm_kfree(&dev, &plain);  // not a managed buffer of dev
  EXPECT_EQ(host::warnings.count, 1);
  // Five buffers were attached: buf, s, e, the gpio name and copy. Freeing s leaves 4; the
  // duplicate of a null string added no record.
  EXPECT_EQ(devres_release_all(&dev), 4);

  host::kmalloc_fail_nth(1);
  EXPECT_EQ(devm_kmalloc(&dev, 8, GFP_KERNEL), nullptr);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(devm_kstrdup(&dev, "x", GFP_KERNEL), nullptr);
  // Failed allocations must not leave a half-made record on the list.
  EXPECT_TRUE(list_empty(&dev.devres_head));
}

TEST_F(DevresTest, FailedProbeLeavesNothingBehind) {
  // A probe that allocated, then failed: the core's release walk frees it all.
  ASSERT_NE(devm_kmalloc(&dev, 100, GFP_KERNEL), nullptr);
  // Order 1 means two pages, hence the rise by 2. They share one record, so the release below
  // counts 2 in all: the buffer and the page block.
  ASSERT_NE(devm_get_free_pages(&dev, GFP_KERNEL, 1), 0ul);
  EXPECT_EQ(host::pages_live(), pages + 2);
  EXPECT_EQ(devres_release_all(&dev), 2);
  EXPECT_EQ(host::pages_live(), pages);
}

std::string actions;
void act(void *data) { actions += static_cast<const char *>(data); }

TEST_F(DevresTest, ActionsAndPages) {
  actions.clear();
  // Static storage keeps the strings valid if an assertion ends the test early and TearDown runs
  // the actions after the body has returned.
  static char one[] = "1", two[] = "2";
  ASSERT_EQ(devm_add_action(&dev, act, one), 0);
  ASSERT_EQ(devm_add_action(&dev, act, two), 0);
  // Both actions use the same function, so the data pointer tells them apart. Removal does not run
  // the action: "1" never appears in the log.
  devm_remove_action(&dev, act, one);
  EXPECT_EQ(host::warnings.count, 0);
  devm_remove_action(&dev, act, one);
  EXPECT_EQ(host::warnings.count, 1);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(devm_add_action(&dev, act, one), -ENOMEM);

  unsigned long addr = devm_get_free_pages(&dev, GFP_KERNEL, 0);
  ASSERT_NE(addr, 0ul);
  devm_free_pages(&dev, addr);
  EXPECT_EQ(host::pages_live(), pages);
  // The first call dropped the record along with the pages, so the same address is now unknown and
  // gives a warning.
  devm_free_pages(&dev, addr);
  EXPECT_EQ(host::warnings.count, 2);
  // The record cannot be had: the pages go back.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(devm_get_free_pages(&dev, GFP_KERNEL, 0), 0ul);
  EXPECT_EQ(host::pages_live(), pages);

  void *pcpu = __devm_alloc_percpu(&dev, 16, 4);
  ASSERT_NE(pcpu, nullptr);
  devm_free_percpu(&dev, pcpu);
  EXPECT_EQ(host::warnings.count, 2);

  // Action two is the one record left; the pages and the per-CPU block were freed by hand.
  EXPECT_EQ(devres_release_all(&dev), 1);
  EXPECT_EQ(actions, "2");
}

}  // namespace
}  // namespace zavik
