// Character device numbers on the host: the device-number map's chains and
// retries, the region registry with its splits, dynamic majors and overlap
// rules, /proc/devices lines, and opening a node through its live cdev.
#include <gtest/gtest.h>

#include <host/module.h>
#include <string>
#include <zavik/cdev.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kobj_map.h>
#include <zavik/kobject.h>
#include <zavik/mutex.h>
#include <zavik/seq_file.h>

using namespace zavik;

namespace {

DEFINE_MUTEX(map_lock);
kobject objs[4];
int base_calls, base_index;
struct kobj_map *retry_map;
struct kobj_map *m;  // maps live as long as the system, as in the kernel

kobject *base(u32, int *index, void *) {
  base_calls++;
  base_index = *index;
  return nullptr;
}
kobject *give(u32, int *, void *data) { return static_cast<kobject *>(data); }
// Registers a narrower range, then reports nothing found, as a probe that
// loaded a driver would.
kobject *load_narrower(u32 dev, int *, void *) {
  EXPECT_EQ(kobj_map(retry_map, dev, 1, nullptr, give, nullptr, &objs[2]), 0);
  return nullptr;
}

TEST(KobjMap, MostSpecificRangeAndBaseProbe) {
  m = kobj_map_init(base, &map_lock);
  ASSERT_NE(m, nullptr);
  int index = -1;
  // Nothing registered: the base entry answers with index dev - 1.
  base_calls = 0;
  EXPECT_EQ(kobj_lookup(m, MKDEV(4, 7), &index), nullptr);
  EXPECT_EQ(base_calls, 1);
  EXPECT_EQ(base_index, static_cast<int>(MKDEV(4, 7) - 1));

  ASSERT_EQ(kobj_map(m, MKDEV(4, 0), 256, nullptr, give, nullptr, &objs[0]), 0);
  ASSERT_EQ(kobj_map(m, MKDEV(4, 64), 1, nullptr, give, nullptr, &objs[1]), 0);
  EXPECT_EQ(kobj_lookup(m, MKDEV(4, 64), &index), &objs[1]);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(kobj_lookup(m, MKDEV(4, 65), &index), &objs[0]);
  EXPECT_EQ(index, 65);
  // A range that differs from the registered one removes nothing.
  kobj_unmap(m, MKDEV(4, 64), 2);
  EXPECT_EQ(kobj_lookup(m, MKDEV(4, 64), &index), &objs[1]);
  kobj_unmap(m, MKDEV(4, 64), 1);
  EXPECT_EQ(kobj_lookup(m, MKDEV(4, 64), &index), &objs[0]);
  kobj_unmap(m, MKDEV(4, 0), 256);

  // A range over 300 majors sits in all 255 chains once: every major finds it.
  ASSERT_EQ(kobj_map(m, MKDEV(10, 0), 300u << MINORBITS, nullptr, give, nullptr, &objs[3]), 0);
  for (u32 major : {10u, 200u, 264u, 309u})
    EXPECT_EQ(kobj_lookup(m, MKDEV(major, 5), &index), &objs[3]) << major;
  kobj_unmap(m, MKDEV(10, 0), 300u << MINORBITS);
  base_calls = 0;
  EXPECT_EQ(kobj_lookup(m, MKDEV(200, 5), &index), nullptr);
  EXPECT_EQ(base_calls, 1);
}

TEST(KobjMap, NullProbeRetriesWithNarrowerRanges) {
  retry_map = kobj_map_init(base, &map_lock);
  ASSERT_NE(retry_map, nullptr);
  ASSERT_EQ(kobj_map(retry_map, MKDEV(7, 0), 16, nullptr, load_narrower, nullptr, nullptr), 0);
  int index = -1;
  EXPECT_EQ(kobj_lookup(retry_map, MKDEV(7, 3), &index), &objs[2]);
  EXPECT_EQ(index, 0);
}

std::string show(loff_t major) {
  char buf[256];
  seq_file m = {};
  m.buf = buf;
  m.size = sizeof buf;
  chrdev_show(&m, major);
  return std::string(buf, m.count);
}

class Chrdev : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chrdev_init(); }
};

TEST_F(Chrdev, RegionsOverlapSplitAndShow) {
  EXPECT_EQ(register_chrdev_region(MKDEV(60, 0), 10, "first"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(60, 5), 10, "overlap"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(60, 10), 10, "next"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(60, 2), 3, "inside"), -EBUSY);
  EXPECT_EQ(show(60), " 60 first\n 60 next\n");
  unregister_chrdev_region(MKDEV(60, 0), 10);
  unregister_chrdev_region(MKDEV(60, 10), 10);
  EXPECT_EQ(show(60), "");

  // Across a major boundary: 6 minors of major 4 and 4 of major 5.
  EXPECT_EQ(register_chrdev_region(MKDEV(4, 1048570), 10, "split"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(5, 3), 1, "taken"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(5, 4), 1, "free"), 0);
  EXPECT_EQ(show(4), "  4 split\n");
  EXPECT_EQ(show(5), "  5 split\n  5 free\n");
  unregister_chrdev_region(MKDEV(4, 1048570), 10);
  unregister_chrdev_region(MKDEV(5, 4), 1);
  EXPECT_EQ(show(5), "");

  // A failing piece undoes the pieces made before it.
  EXPECT_EQ(register_chrdev_region(MKDEV(9, 0), 1, "blocker"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(8, 1048575), 2, "undone"), -EBUSY);
  EXPECT_EQ(show(8), "");
  unregister_chrdev_region(MKDEV(9, 0), 1);

  EXPECT_EQ(register_chrdev_region(MKDEV(512, 0), 1, "huge"), -EINVAL);
  EXPECT_EQ(show(10), "");
  EXPECT_EQ(register_chrdev_region(MKDEV(10, 0), 256, "misc"), 0);
  EXPECT_EQ(show(10), " 10 misc\n");
  unregister_chrdev_region(MKDEV(10, 0), 256);
}

TEST_F(Chrdev, DynamicMajors) {
  u32 dev = 0;
  ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "dyn"), 0);
  EXPECT_EQ(dev, MKDEV(254, 3));
  std::vector<u32> taken = {dev};
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "fill"), 0);
    taken.push_back(dev);
  }
  EXPECT_EQ(MAJOR(taken.back()), 235u);
  ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "ext"), 0);
  EXPECT_EQ(MAJOR(dev), 511u);
  unregister_chrdev_region(dev, 1);
  unregister_chrdev_region(taken[0], 2);
  for (size_t i = 1; i < taken.size(); i++)
    unregister_chrdev_region(taken[i], 1);

  const file_operations fops = {};
  int major = __register_chrdev(0, 0, 4, "auto", &fops);
  EXPECT_EQ(major, 254);
  EXPECT_EQ(__register_chrdev(61, 0, 4, "fixed", &fops), 0);
  EXPECT_EQ(show(61), " 61 fixed\n");
  __unregister_chrdev(254, 0, 4, "auto");
  __unregister_chrdev(61, 0, 4, "fixed");
  EXPECT_EQ(show(61), "");
}

int opens;
int counting_open(inode *, file *) {
  opens++;
  return 0;
}

TEST_F(Chrdev, OpenFindsTheLiveDevice) {
  static inode node = {};
  INIT_LIST_HEAD(&node.i_devices);
  node.i_rdev = MKDEV(62, 1);
  file f = {};
  f.f_op = &def_chr_fops;
  // Nobody serves the number, and the module requests fail.
  int before = host::module_requests();
  EXPECT_EQ(chrdev_open(&node, &f), -ENXIO);
  EXPECT_EQ(host::module_requests(), before + 1);

  static const file_operations drv = {.open = counting_open};
  cdev c;
  cdev_init(&c, &drv);
  ASSERT_EQ(cdev_add(&c, MKDEV(62, 0), 2), 0);
  opens = 0;
  ASSERT_EQ(chrdev_open(&node, &f), 0);
  EXPECT_EQ(f.f_op, &drv);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(node.i_cdev, &c);
  // The open file keeps its reference after the device goes; its final put
  // releases the device, which detaches the inodes caching it.
  cdev_del(&c);
  EXPECT_EQ(kref_read(&c.kobj.kref), 1u);
  cdev_put(&c);
  EXPECT_EQ(node.i_cdev, nullptr);
  file g = {};
  g.f_op = &def_chr_fops;
  EXPECT_EQ(chrdev_open(&node, &g), -ENXIO);
}

}  // namespace
