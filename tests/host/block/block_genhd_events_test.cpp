// Disk events: pending events, clearing and polling
// (block/genhd-events.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

unsigned int reported_events;  // what the "driver" sees on its medium
int checks;
unsigned int check_events_fn(gendisk *, unsigned int) {
  checks++;
  return reported_events;
}
const block_device_operations events_fops = {.check_events = check_events_fn};

TEST_F(Block, AnEventStaysPendingUntilClearedAndPollsAtTheDefaultOnlyWhenItMust) {
  fake_disk *d = bio_based("edisk");
  gendisk *disk = &d->disk;
  disk->fops = &events_fops;
  disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  disk->async_events = DISK_EVENT_MEDIA_CHANGE;
  disk_events_dfl_poll_msecs = 2000;
  reported_events = 0;
  checks = 0;
  disk_alloc_events(disk);
  ASSERT_NE(nullptr, disk->ev);
  work_struct *check = &disk->ev->dwork.work;
  disk_add_events(disk);
  // Registration checks at once; the eject request cannot be reported
  // without polling, so the next check is due after the default interval.
  ASSERT_TRUE(flush_work(check));
  EXPECT_EQ(1, checks);
  EXPECT_TRUE(work_pending(check));
  EXPECT_EQ(jiffies + msecs_to_jiffies(2000), disk->ev->dwork.timer.expires);
  // With only asynchronous events nothing is polled.
  disk->async_events = disk->events;
  ASSERT_TRUE(flush_work(check));
  EXPECT_FALSE(work_pending(check));
  disk->async_events = DISK_EVENT_MEDIA_CHANGE;

  // A reported change stays pending: a clear returns it once.
  reported_events = DISK_EVENT_MEDIA_CHANGE;
  EXPECT_EQ(DISK_EVENT_MEDIA_CHANGE, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE));
  reported_events = 0;
  EXPECT_EQ(0u, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE));
  EXPECT_EQ(4, checks);

  // Blocked (blocking nests), nothing runs the driver's check.
  (void)cancel_work_sync(check);
  disk_block_events(disk);
  disk_block_events(disk);
  disk_flush_events(disk, 0);
  EXPECT_FALSE(work_pending(check));
  disk_unblock_events(disk);
  EXPECT_FALSE(work_pending(check));
  disk_unblock_events(disk);
  EXPECT_TRUE(work_pending(check));  // polling again after the interval
  disk_del_events(disk);
  EXPECT_FALSE(work_pending(check));
  disk_release_events(disk);
  EXPECT_EQ(nullptr, disk->ev);
  disk_events_dfl_poll_msecs = 0;
  EXPECT_EQ(4, checks);
}

}  // namespace
}  // namespace zavik::blk_host
