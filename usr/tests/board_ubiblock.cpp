// UBI block devices from user space on the NAND board's ubi0, laid by
// ubi_nand_image.py. When volume 0 "rootfs" starts with a UBIFS node magic it
// has no block device. Otherwise ubiblock0_0 holds the volume's bytes (the
// whole volume compared with its character device, so reads cross LEBs),
// mounts as SquashFS with the host's files, refuses write opens (EROFS), a
// second create (EEXIST) and removal while mounted (EBUSY); its mq directory
// and scheduler read as one 64-tag queue without a scheduler; ubiblock0_3
// came from "ubi.block=0,3"; a device made on the static volume "data"
// follows an update's new size and goes with its removal. It runs on the
// flash boards only (tests/boot/CMakeLists.txt).
#include <zu.h>

#include "board_common.h"

using namespace zu;

namespace {

constexpr unsigned S_IFCHR = 0020000, S_IFBLK = 0060000;
constexpr unsigned long MS_RDONLY = 1;
constexpr int NOISE_SIZE = 400000;  // /noise in the SquashFS image (ubi_nand_image.py)
constexpr unsigned NOISE_SEED = 0x2545F491;
constexpr int VOLUME_MAX = 3 << 20;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_ubiblock: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long ioctl(int fd, unsigned long cmd, void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }

char volume[VOLUME_MAX], device[VOLUME_MAX];

long number(const char *path) {
  char text[32];
  if (slurp(path, text, sizeof text) <= 0)
    return -1;
  long v = 0;
  for (int i = 0; text[i] >= '0' && text[i] <= '9'; i++)
    v = v * 10 + (text[i] - '0');
  return v;
}

long open_volume(int id, int flags) {
  char dev_file[64], name[16];
  snprintf(dev_file, sizeof dev_file, "/sys/class/ubi/ubi0_%d/dev", id);
  snprintf(name, sizeof name, "ubi0_%d", id);
  return open_dev_node(dev_file, name, S_IFCHR, flags);
}

long read_all(int fd, char *buf, long size) {
  long total = 0, n;
  while (total < size && (n = read(fd, buf + total, size_t(size - total > 65536 ? 65536 : size - total))) > 0)
    total += n;
  return total;
}

void no_device_for_ubifs() {
  char text[32];
  CHECK(slurp("/sys/block/ubiblock0_0/size", text, sizeof text) == -ENOENT);
  if (!failures)
    printf("board_ubiblock: a UBIFS volume \"rootfs\" has no block device\n");
}

void rootfs_device() {
  const long used = number("/sys/class/ubi/ubi0_0/data_bytes");
  CHECK(used > 0 && used <= VOLUME_MAX);
  CHECK(number("/sys/block/ubiblock0_0/size") == used / 512);
  CHECK(number("/sys/block/ubiblock0_3/size") == number("/sys/class/ubi/ubi0_3/data_bytes") / 512);
  CHECK(open_dev_node("/sys/block/ubiblock0_0/dev", "ubiblock0_0", S_IFBLK, O_RDWR) == -EROFS);

  // The device's bytes are the volume's, LEB boundaries included.
  long vol = open_volume(0, O_RDONLY);
  long blk = open_dev_node("/sys/block/ubiblock0_0/dev", "ubiblock0_0", S_IFBLK, O_RDONLY);
  CHECK(vol >= 0 && blk >= 0);
  if (vol < 0 || blk < 0)
    return;
  CHECK(read_all(int(vol), volume, used) == used);
  CHECK(read_all(int(blk), device, used) == used);
  long differ = 0;
  for (long i = 0; i < used; i++)
    differ += volume[i] != device[i];
  CHECK(differ == 0);
  close(int(blk));

  // The volume holds the host's SquashFS tree.
  zu_syscall(NR_mkdir, long("/tmp/ubiroot"), 0755);
  CHECK(mount("/tmp/ubiblock0_0", "/tmp/ubiroot", "squashfs", MS_RDONLY, nullptr) == 0);
  char text[64];
  CHECK(slurp("/tmp/ubiroot/hello", text, sizeof text) == 24 && !strcmp(text, "hello from a UBI volume\n"));
  long fd = open("/tmp/ubiroot/noise", O_RDONLY);
  CHECK(read_all(int(fd), device, VOLUME_MAX) == NOISE_SIZE);
  close(int(fd));
  unsigned x = NOISE_SEED;
  long bad = 0;
  for (int i = 0; i < NOISE_SIZE; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bad += u8(device[i]) != u8(x);
  }
  CHECK(bad == 0);

  // While mounted the device stays; a second one is refused.
  long rw = open_volume(0, O_RDWR);
  u8 req[128] = {};
  CHECK(ioctl(int(rw), UBI_IOCVOLRMBLK, nullptr) == -EBUSY);
  CHECK(ioctl(int(rw), UBI_IOCVOLCRBLK, req) == -EEXIST);
  CHECK(zu_syscall(NR_umount2, long("/tmp/ubiroot"), 0) == 0);
  close(int(rw));
  close(int(vol));

  // One hardware queue of 64 tags, no scheduler; the files are read-only.
  CHECK(number("/sys/block/ubiblock0_0/mq/0/nr_tags") == 64);
  CHECK(slurp("/sys/block/ubiblock0_0/mq/0/nr_reserved_tags", text, sizeof text) == 2 && !strcmp(text, "0\n"));
  CHECK(slurp("/sys/block/ubiblock0_0/mq/0/cpu_list", text, sizeof text) == 2 && !strcmp(text, "0\n"));
  fd = open("/sys/block/ubiblock0_0/mq/0/nr_tags", O_WRONLY);
  CHECK(fd < 0 || write(int(fd), "32", 2) < 0);
  if (fd >= 0)
    close(int(fd));
  CHECK(slurp("/sys/block/ubiblock0_0/queue/scheduler", text, sizeof text) > 0 &&
        !strncmp(text, "[none] ", 7));
}

// A device made on the static volume follows an update's size and goes when
// removed.
void static_volume_device() {
  long rw = open_volume(1, O_RDWR);
  CHECK(rw >= 0);
  if (rw < 0)
    return;
  u8 req[128] = {};
  CHECK(ioctl(int(rw), UBI_IOCVOLCRBLK, req) == 0);
  CHECK(number("/sys/block/ubiblock0_1/size") == number("/sys/class/ubi/ubi0_1/data_bytes") / 512);
  s64 len = 100000;
  CHECK(ioctl(int(rw), UBI_IOCVOLUP, &len) == 0);
  for (int i = 0; i < 100000; i++)
    volume[i] = char(i * 13);
  CHECK(write(int(rw), volume, 100000) == 100000);
  CHECK(number("/sys/block/ubiblock0_1/size") == 100000 / 512);
  long blk = open_dev_node("/sys/block/ubiblock0_1/dev", "ubiblock0_1", S_IFBLK, O_RDONLY);
  CHECK(read_all(int(blk), device, 100000) == 100000 / 512 * 512);
  long differ = 0;
  for (int i = 0; i < 100000 / 512 * 512; i++)
    differ += volume[i] != device[i];
  CHECK(differ == 0);
  CHECK(ioctl(int(rw), UBI_IOCVOLRMBLK, nullptr) == -EBUSY);
  close(int(blk));
  CHECK(ioctl(int(rw), UBI_IOCVOLRMBLK, nullptr) == 0);
  CHECK(ioctl(int(rw), UBI_IOCVOLRMBLK, nullptr) == -ENODEV);
  char text[32];
  CHECK(slurp("/sys/block/ubiblock0_1/size", text, sizeof text) == -ENOENT);
  close(int(rw));
}

}  // namespace

int main(int, char **, char **) {
  u8 head[4] = {};
  long fd = open_volume(0, O_RDONLY);
  CHECK(fd >= 0 && read(int(fd), head, 4) == 4);
  close(int(fd));
  if (head[0] == 0x31 && head[1] == 0x18 && head[2] == 0x10 && head[3] == 0x06) {
    no_device_for_ubifs();
    return failures ? 1 : 0;
  }
  rootfs_device();
  static_volume_device();
  if (!failures)
    printf("board_ubiblock: volumes served, mounted, resized and removed\n");
  return failures ? 1 : 0;
}
