// Block device ioctls and disk events from user space: the RAM disk
// "blkdisk" of 16 minors is loaded from the test image's /images/blkdisk.img
// (an MBR table with two partitions, made by sfdisk), reports media changes
// through check_events and carries a bad-block list; "onedisk" has a single
// minor. /tests/blk_ioctls checks the ioctls and the events files, then a
// media change reported twice must reach its uevent helper once.
#include <zavik/badblocks.h>
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/kobject.h>
#include <zavik/namei.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/syscalls.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

#include "ramdisk.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr u64 DISK_SECTORS = 4096;
unsigned int media_events;  // what the "drive" reports next

unsigned int blk_check_events(gendisk *, unsigned int) { return media_events; }
const block_device_operations events_fops = {.check_events = blk_check_events};

// The image file's bytes (at most DISK_SECTORS sectors), or NULL.
void *read_image(const char *path, size_t *len) {
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f))
    return nullptr;
  void *buf = vzalloc(DISK_SECTORS << 9);
  loff_t pos = 0;
  const ssize_t n = buf ? kernel_read(f, buf, DISK_SECTORS << 9, &pos) : -ENOMEM;
  filp_close(f, nullptr);
  if (n <= 0) {
    vfree(buf);
    return nullptr;
  }
  *len = static_cast<size_t>(n);
  return buf;
}

int make_node(const char *path, u32 devt) {
  (void)sys_unlink(path);
  return static_cast<int>(sys_mknod(path, S_IFBLK | 0600, new_encode_dev(devt)));
}

int run(const char *arg) {
  const char *argv[] = {"/tests/blk_ioctls", arg, nullptr};
  return run_user_program(argv);
}

}  // namespace

ZAVIK_SELFTEST(blk_ioctls, selftest_stage::late) {
  size_t len = 0;
  void *image = read_image("/images/blkdisk.img", &len);
  SELFTEST_CHECK(image);
  auto *bb = static_cast<badblocks *>(kzalloc(sizeof(badblocks), GFP_KERNEL));
  SELFTEST_CHECK(bb && !badblocks_init(bb, 1));
  SELFTEST_CHECK(badblocks_set(bb, 4000, 8, 1) == 0);
  test_ramdisk *rd = ramdisk_create_image("blkdisk", DISK_SECTORS, image, len, &events_fops,
                                          DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
                                          DISK_EVENT_MEDIA_CHANGE, bb);
  vfree(image);
  SELFTEST_CHECK(rd);
  SELFTEST_CHECK(rd->disk->ev);
  test_ramdisk *one = ramdisk_create("onedisk", 64, 64, 1);
  SELFTEST_CHECK(one);

  (void)sys_mkdir("/dev", 0755);
  SELFTEST_CHECK_EQ(make_node("/dev/blkdisk", disk_devt(rd->disk)), 0);
  for (int partno = 1; partno <= 2; partno++) {
    hd_struct *part = disk_get_part(rd->disk, partno);
    SELFTEST_CHECK(part);
    char path[32];
    snprintf(path, sizeof(path), "/dev/blkdisk%d", partno);
    SELFTEST_CHECK_EQ(make_node(path, part_devt(part)), 0);
    disk_put_part(part);
  }
  SELFTEST_CHECK_EQ(make_node("/dev/onedisk", disk_devt(one->disk)), 0);

  SELFTEST_CHECK_EQ(run("fixture"), 0);

  // The program made itself the uevent helper. A media change reported by
  // two checks is told once.
  media_events = DISK_EVENT_MEDIA_CHANGE;
  disk_flush_events(rd->disk, 0);
  flush_workqueue(system_freezable_power_efficient_wq);
  disk_flush_events(rd->disk, 0);
  flush_workqueue(system_freezable_power_efficient_wq);
  const int status = run("uevents");
  uevent_helper[0] = '\0';
  SELFTEST_CHECK_EQ(status, 0);
  media_events = 0;

  static const char *const nodes[] = {"/dev/blkdisk", "/dev/blkdisk1", "/dev/blkdisk2", "/dev/onedisk"};
  for (const char *path : nodes)
    (void)sys_unlink(path);
  ramdisk_destroy(rd);
  ramdisk_destroy(one);
  badblocks_exit(bb);
  kfree(bb);
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// Runs fn with user addressing, as a task's system call would, restoring
// the kernel thread's own limit afterwards.
struct user_addressing {
  unsigned long saved = current_thread_info()->addr_limit;
  user_addressing() { current_thread_info()->addr_limit = USER_ADDR_LIMIT; }
  ~user_addressing() { current_thread_info()->addr_limit = saved; }
};

}  // namespace

// Pass-through buffers from a kernel thread: a buffer on the caller's stack
// is always copied, an aligned page is mapped; a user buffer the queue cannot
// map is copied, and finishing that copy in a thread without user memory
// gives EINTR (the pages still go).
ZAVIK_SELFTEST(blk_rq_map_kernel_thread, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("mapdisk", 64, 64, 1);
  SELFTEST_CHECK(rd);
  request_queue *q = rd->queue;

  alignas(512) char on_stack[512];
  request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(rq));
  SELFTEST_CHECK_EQ(blk_rq_map_kern(q, rq, on_stack, sizeof(on_stack), GFP_KERNEL), 0);
  SELFTEST_CHECK(rq->rq_flags & RQF_COPY_USER);
  blk_execute_rq(q, rd->disk, rq, 0);  // the RAM disk fails pass-through requests
  blk_put_request(rq);

  page *pg = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(pg);
  rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(rq));
  SELFTEST_CHECK_EQ(blk_rq_map_kern(q, rq, page_address(pg), PAGE_SIZE, GFP_KERNEL), 0);
  SELFTEST_CHECK(!(rq->rq_flags & RQF_COPY_USER));
  SELFTEST_CHECK(rq->bio->bi_io_vec[0].bv_page == pg);
  blk_execute_rq(q, rd->disk, rq, 1);
  blk_put_request(rq);
  __free_page(pg);

  SELFTEST_CHECK(!current->mm);
  rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(rq));
  {
    user_addressing scope;
    // Misaligned for the queue: copied, never touched until copied back.
    SELFTEST_CHECK_EQ(blk_rq_map_user(q, rq, nullptr, reinterpret_cast<void __user *>(0x10001), 100, GFP_KERNEL),
                      0);
  }
  SELFTEST_CHECK(rq->rq_flags & RQF_COPY_USER);
  SELFTEST_CHECK_EQ(blk_rq_bytes(rq), 100u);
  bio *b = rq->bio;
  blk_execute_rq(q, rd->disk, rq, 0);
  SELFTEST_CHECK_EQ(blk_rq_unmap_user(b), -EINTR);
  blk_put_request(rq);
  ramdisk_destroy(rd);
  return 0;
}

}  // namespace zavik
