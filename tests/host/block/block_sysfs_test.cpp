// The queue directory's attributes (block/blk-sysfs.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Reads and writes queue attributes through the kobject's show and store functions, as an access
// to the directory would. queue_attr finds an attribute by name in the null-terminated default
// list; for an unknown name it records a failure and returns null. The test then works through a
// table on a single queue, storing a value and reading it back, and finally marks the queue dying
// to see access refused.
attribute *queue_attr(const char *name) {
  for (attribute **a = blk_queue_ktype.default_attrs; *a; a++) {
    if (!strcmp((*a)->name, name))
      return *a;
  }
  ADD_FAILURE() << name;
  return nullptr;
}

TEST_F(Sched, QueueAttributesCheckAndConvertWhatIsWritten) {
  request_queue *q = passive();
  blk_queue_max_hw_sectors(q, 256);  // 128 KiB
  int n = 0;
  for (attribute **a = blk_queue_ktype.default_attrs; *a; a++)
    n++;
  // A new attribute in the default list has to be counted here too.
  EXPECT_EQ(32, n);

  struct {
    const char *name, *value;
    ssize_t result;  // of the store; 0: the whole length
    const char *shown;  // afterwards, or nullptr
  } cases[] = {
      {"nr_requests", "2", 0, "4\n"},
      {"max_sectors_kb", "3", -EINVAL, "128\n"},
      {"max_sectors_kb", "129", -EINVAL, "128\n"},
      {"max_sectors_kb", "4", 0, "4\n"},
      {"max_sectors_kb", "128", 0, "128\n"},
      {"max_sectors_kb", "x", -EINVAL, "128\n"},
      {"max_hw_sectors_kb", "64", -EIO, "128\n"},
      {"write_cache", "writeback", -EINVAL, "write through\n"},
      {"write_cache", "write back\n", 0, "write back\n"},
      {"write_cache", "none", 0, "write through\n"},
      {"nomerges", "1", 0, "1\n"},
      {"nomerges", "2", 0, "2\n"},
      {"nomerges", "5", 0, "1\n"},
      {"nomerges", "0", 0, "0\n"},
      {"rotational", "0", 0, "0\n"},
      {"rq_affinity", "1", -EINVAL, "1\n"},
      {"io_poll", "1", -EINVAL, "0\n"},
      {"io_poll_delay", "0", -EINVAL, "-1\n"},
      {"discard_max_bytes", "512", -EINVAL, "0\n"},  // granularity 0: only 0
      {"discard_max_bytes", "0", 0, "0\n"},
      {"read_ahead_kb", "64", 0, "64\n"},
      {"iostats", "0", 0, "0\n"},
      {"wbt_lat_usec", "-2", -EINVAL, nullptr},
      {"wbt_lat_usec", "abc", -EINVAL, nullptr},
      {"scheduler", "bogus", -ENOENT, "noop [deadline] \n"},  // not registered yet
  };
  // The rows share one queue, so their order matters: a refused store must show the value an
  // earlier row left. For max_sectors_kb the range is 4, one page, to 128, the hardware limit set
  // above; 3 and 129 fall just outside it. A request count of 2 is accepted but raised to 4.
  for (auto &c : cases) {
    attribute *a = queue_attr(c.name);
    ASSERT_NE(nullptr, a);
    const size_t len = strlen(c.value);
    // A successful store reports the length it consumed, even where the value was corrected.
    EXPECT_EQ(c.result ? c.result : static_cast<ssize_t>(len), queue_attr_store(&q->kobj, a, c.value, len))
        << c.name << " " << c.value;
    if (c.shown) {
      char page[64] = {};
      EXPECT_LT(0, queue_attr_show(&q->kobj, a, page)) << c.name;
      EXPECT_STREQ(c.shown, page) << c.name << " " << c.value;
    }
  }
  EXPECT_EQ(4ul, q->nr_requests);
  EXPECT_EQ(32ul, q->backing_dev_info->io_pages) << "128 KiB in 4 KiB pages";
  char page[64];
  EXPECT_EQ(-EINVAL, queue_attr_show(&q->kobj, queue_attr("wbt_lat_usec"), page));
  queue_flag_set(QUEUE_FLAG_DYING, q);
  // The same attribute was readable before, so the error comes from the dying mark.
  EXPECT_EQ(-ENOENT, queue_attr_show(&q->kobj, queue_attr("nr_requests"), page));
  queue_flag_clear(QUEUE_FLAG_DYING, q);
}

}  // namespace
}  // namespace zavik::blk_host
