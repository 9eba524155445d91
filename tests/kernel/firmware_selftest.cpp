// Self-tests of the firmware loader with a requesting test device: images
// found along the search directories (silently past missing ones, loudly
// past a directory of the image's name), the direct request that stays
// quiet, and the fallback device fed, refused and timed out through its
// sysfs files while the requester waits in a thread of its own.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/firmware.h>
#include <zavik/fs.h>
#include <zavik/kthread.h>
#include <zavik/platform_device.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

#include "../../kernel/printk/internal.h"
#include "pseudo_read.h"
#include "thread_wait.h"

namespace zavik {

namespace {

// Returns 0 only when every byte was written. An open failure comes back as its own negative
// error, while a failed or short write is reported as -EIO.
int write_file(const char *name, const void *data, size_t len) {
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0)
    return static_cast<int>(fd);
  long n = sys_write(static_cast<unsigned>(fd), static_cast<const char *>(data), len);
  (void)sys_close(static_cast<unsigned>(fd));
  // Runs any file release that the close left deferred, so the file is no longer open for writing
  // when a caller goes on to request it.
  flush_delayed_fput();
  return n == static_cast<long>(len) ? 0 : -EIO;
}

// Registers the device on the first call and keeps it for all later ones. A failed registration is
// kept too, as a non-null error pointer, so it is not tried again and each call returns null.
platform_device *requester() {
  static platform_device *pdev;
  if (!pdev)
    pdev = platform_device_register_simple("st-fw", 0, nullptr, 0);
  return IS_ERR(pdev) ? nullptr : pdev;
}

// A null image compares false. Sizes are compared first, so memcmp stays within both buffers, and
// the text's terminator is not part of the image.
bool same(const firmware *fw, const char *text) {
  return fw && fw->size == strlen(text) && !memcmp(fw->data, text, fw->size);
}

// The mkdir results are ignored because a directory may already exist; one that is really missing
// shows up as a failing write_file.
ZAVIK_SELFTEST(firmware_search_directories, selftest_stage::late) {
  device *dev = &requester()->dev;
  (void)sys_mkdir("/lib", 0755);
  (void)sys_mkdir("/lib/firmware", 0755);
  (void)sys_mkdir("/lib/firmware/updates", 0755);
  (void)sys_mkdir("/st-fwpath", 0755);
  SELFTEST_CHECK_EQ(write_file("/lib/firmware/st-a.bin", "plain", 5), 0);
  const firmware *fw = nullptr;
  // Every printk record takes a sequence number, so an unchanged value after the request means
  // nothing was logged in between.
  u64 seq = ring_next_seq;
  SELFTEST_CHECK_EQ(request_firmware(&fw, "st-a.bin", dev), 0);
  SELFTEST_CHECK(same(fw, "plain"));
  SELFTEST_CHECK_EQ(ring_next_seq, seq);  // the misses before /lib/firmware print nothing
  // A second request shares the image while the first holds it.
  const firmware *again = nullptr;
  SELFTEST_CHECK_EQ(request_firmware(&again, "st-a.bin", dev), 0);
  SELFTEST_CHECK(again->data == fw->data);
  // Both references have to go before the name is requested again, or the next request could be
  // given the held image instead of searching the directories.
  release_firmware(again);
  release_firmware(fw);

  // The parameter's directory comes first.
  strcpy(fw_path_para, "/st-fwpath");
  // Same name and length as the first image, so only the bytes tell which directory was used.
  SELFTEST_CHECK_EQ(write_file("/st-fwpath/st-a.bin", "param", 5), 0);
  SELFTEST_CHECK_EQ(request_firmware(&fw, "st-a.bin", dev), 0);
  SELFTEST_CHECK(same(fw, "param"));
  release_firmware(fw);
  fw_path_para[0] = 0;

  // A directory with the image's name fails that step alone.
  SELFTEST_CHECK_EQ(sys_mkdir("/lib/firmware/updates/st-b.bin", 0755), 0);
  SELFTEST_CHECK_EQ(write_file("/lib/firmware/st-b.bin", "after", 5), 0);
  SELFTEST_CHECK_EQ(request_firmware(&fw, "st-b.bin", dev), 0);
  SELFTEST_CHECK(same(fw, "after"));
  release_firmware(fw);

  // Eight zeroed bytes hold the five of "after" and leave a terminator for strcmp.
  char into[8] = {};
  SELFTEST_CHECK_EQ(request_firmware_into_buf(&fw, "st-b.bin", dev, into, sizeof(into)), 0);
  SELFTEST_CHECK(fw->data == reinterpret_cast<u8 *>(into) && !strcmp(into, "after"));
  release_firmware(fw);

  seq = ring_next_seq;
  SELFTEST_CHECK_EQ(request_firmware_direct(&fw, "st-none.bin", dev), -ENOENT);
  // fw still held the released image from above, so this also shows that a failed request clears
  // the pointer.
  SELFTEST_CHECK(fw == nullptr);
  SELFTEST_CHECK_EQ(ring_next_seq, seq);
  SELFTEST_CHECK_EQ(request_firmware(&fw, "", dev), -EINVAL);

  // An asynchronous request hands the image to its callback on the workqueue.
  static size_t async_size;
  static bool async_done;
  SELFTEST_CHECK_EQ(request_firmware_nowait(nullptr, true, "st-a.bin", dev, GFP_KERNEL, &async_size,
                                            [](const firmware *f, void *ctx) {
                                              *static_cast<size_t *>(ctx) = f ? f->size : 0;
                                              release_firmware(f);
                                              // Set last, since the waiter reads async_size as
                                              // soon as it sees this flag.
                                              async_done = true;
                                            }),
                    0);
  SELFTEST_CHECK(wait_until([] { return async_done; }));
  SELFTEST_CHECK_EQ(async_size, 5u);
  return 0;
}

// Shared between a test and its request_thread. The instances are static because the thread may
// still be running when a failed check ends the test.
struct request {
  const char *name;
  int result;
  size_t size;
  bool ok_data;
  bool finished;
};

int request_thread(void *arg) {
  auto *r = static_cast<request *>(arg);
  const firmware *fw = nullptr;
  r->result = request_firmware(&fw, r->name, &requester()->dev);
  if (fw) {
    r->size = fw->size;
    r->ok_data = true;
    // The same pattern firmware_fallback puts in its image: byte 1 is 7, and byte 40 is 280,
    // stored as 24.
    for (size_t i = 0; i < fw->size; i++)
      r->ok_data &= fw->data[i] == static_cast<u8>(i * 7);
  }
  release_firmware(fw);
  // Stays the last store: the test checks the other fields once this is true.
  r->finished = true;
  return 0;
}

// The fallback device's file of the request, or an empty path.
long fb_write(const char *name, const char *file, const void *data, size_t n, loff_t at = 0) {
  char path[96];
  snprintf(path, sizeof(path), "class/firmware/%s/%s", name, file);
  return write_pseudo("sysfs", path, static_cast<const char *>(data), n, at);
}
long fb_read(const char *name, const char *file, char *buf, size_t n) {
  char path[96];
  snprintf(path, sizeof(path), "class/firmware/%s/%s", name, file);
  return read_pseudo("sysfs", path, buf, n);
}

// Returns true once the request has its fallback device, seen when "loading" reads as a digit and
// a newline. Writes to the device's files must wait for that.
bool start(request *r) {
  task_struct *t = kthread_create(request_thread, r, "st-fwreq");
  if (IS_ERR(t))
    return false;
  wake_up_process(t);
  char buf[8];
  return wait_until([&] { return fb_read(r->name, "loading", buf, sizeof(buf)) == 2; });
}

// Runs in a thread of its own so that the lowered capability does not touch the test's
// credentials. If prepare_creds fails, the result keeps its initial value and the waiting test
// fails.
int write_data_unprivileged(void *arg) {
  cred *c = prepare_creds();
  if (!c)
    return 0;
  cap_lower(c->cap_effective, CAP_SYS_RAWIO);
  commit_creds(c);
  *static_cast<long *>(arg) = fb_write("st-fb1.bin", "data", "x", 1);
  return 0;
}

ZAVIK_SELFTEST(firmware_fallback, selftest_stage::late) {
  static u8 image[3000];
  for (size_t i = 0; i < sizeof(image); i++)
    image[i] = static_cast<u8>(i * 7);
  static request fed = {"st-fb1.bin", 1, 0, false, false};
  SELFTEST_CHECK(start(&fed));
  char buf[160];
  SELFTEST_CHECK(fb_read("st-fb1.bin", "uevent", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(strstr(buf, "FIRMWARE=st-fb1.bin\nTIMEOUT=60\nASYNC=0\n") != nullptr);
  // "1" opens the load; the image is written to "data" between this and the "0" that completes it.
  SELFTEST_CHECK_EQ(fb_write("st-fb1.bin", "loading", "1", 1), 1);
  SELFTEST_CHECK_EQ(fb_read("st-fb1.bin", "loading", buf, sizeof(buf)), 2);
  SELFTEST_CHECK(!strcmp(buf, "1\n"));
  // A writer without CAP_SYS_RAWIO is refused.
  static long unprivileged = 1;
  task_struct *t = kthread_create(write_data_unprivileged, &unprivileged, "st-fwnoraw");
  SELFTEST_CHECK(!IS_ERR(t));
  wake_up_process(t);
  // A write that was let through would return 1, the initial value, so it would fail here as a
  // timeout.
  SELFTEST_CHECK(wait_until([] { return unprivileged != 1; }));
  SELFTEST_CHECK_EQ(unprivileged, -EPERM);
  // An image reaching 2 GiB is refused before any page is taken.
  SELFTEST_CHECK_EQ(fb_write("st-fb1.bin", "data", "x", 1, 0x7fffffffll), -EFBIG);
  SELFTEST_CHECK_EQ(fb_write("st-fb1.bin", "data", image, sizeof(image)), static_cast<long>(sizeof(image)));
  // read_pseudo keeps one byte of the buffer for a terminator, so 8 gives 7.
  SELFTEST_CHECK_EQ(fb_read("st-fb1.bin", "data", buf, 8), 7);
  SELFTEST_CHECK_EQ(static_cast<u8>(buf[1]), 7);
  SELFTEST_CHECK_EQ(fb_write("st-fb1.bin", "loading", "0", 1), 1);
  // Once the load is complete, "data" no longer accepts reads.
  SELFTEST_CHECK_EQ(fb_read("st-fb1.bin", "data", buf, 8), -ENODEV);
  SELFTEST_CHECK(wait_until([] { return fed.finished; }));
  SELFTEST_CHECK_EQ(fed.result, 0);
  SELFTEST_CHECK_EQ(fed.size, sizeof(image));
  SELFTEST_CHECK(fed.ok_data);

  // An unexpected value aborts the load.
  static request refused = {"st-fb2.bin", 1, 0, false, false};
  SELFTEST_CHECK(start(&refused));
  SELFTEST_CHECK_EQ(fb_write("st-fb2.bin", "loading", "2", 1), 1);
  SELFTEST_CHECK(wait_until([] { return refused.finished; }));
  SELFTEST_CHECK_EQ(refused.result, -EAGAIN);

  // Nobody answers within a timeout of 1 s.
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "class/firmware/timeout", buf, sizeof(buf)), 3);
  SELFTEST_CHECK(!strcmp(buf, "60\n"));
  // Set before the request starts, so that its wait uses the new value.
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "class/firmware/timeout", "1", 1), 1);
  static request timed_out = {"st-fb3.bin", 1, 0, false, false};
  SELFTEST_CHECK(start(&timed_out));
  SELFTEST_CHECK(wait_until([] { return timed_out.finished; }));
  SELFTEST_CHECK_EQ(timed_out.result, -EAGAIN);
  // A negative timeout is accepted but stored as 0, as the next read shows.
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "class/firmware/timeout", "-5", 2), 2);
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "class/firmware/timeout", buf, sizeof(buf)), 2);
  SELFTEST_CHECK(!strcmp(buf, "0\n"));
  // Puts back the value read earlier, so later requests do not inherit a changed timeout.
  SELFTEST_CHECK_EQ(write_pseudo("sysfs", "class/firmware/timeout", "60", 2), 2);
  return 0;
}

}  // namespace

}  // namespace zavik
