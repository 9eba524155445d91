// Block device ioctls and disk events from user space. Without arguments it
// checks the default interval parameter of disk events. With "fixture" (run
// by the blk_ioctls self-test, which loads the image /images/blkdisk.img into
// the RAM disk "blkdisk" of 16 minors with partitions at 2048 (1024 sectors)
// and 3072 (512 sectors), makes its nodes in /dev, and adds the one-minor
// disk "onedisk") it checks the partition listing, read-ahead, discard,
// zero-out, partition changes, re-reading and the events files, and makes
// itself the uevent helper. Run as the helper ("block" in argv[1]) it
// records the disk-event variables it gets in /tmp/blk_uevents; with
// "uevents" it checks that exactly one media change was recorded.
#include <zu.h>

using namespace zu;

namespace {

constexpr long SEEK_SET = 0;

int failures;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("blk_ioctls: FAILED: %s (line %d)\n", #cond, __LINE__);  \
      failures++;                                                     \
    }                                                                 \
  } while (0)

long ioctl(long fd, unsigned cmd, const void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }
long ioctl_value(long fd, unsigned cmd, long arg) { return zu_syscall(NR_ioctl, fd, long(cmd), arg); }

// The whole text of a small file, or an empty string.
const char *slurp(const char *path) {
  static char buf[2048];
  buf[0] = '\0';
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return buf;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = '\0';
  close(int(fd));
  return buf;
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

bool contains(const char *hay, const char *needle) {
  for (size_t n = strlen(needle); *hay; hay++)
    if (!strncmp(hay, needle, n))
      return true;
  return false;
}

struct range {
  unsigned long long start, len;
};

struct blkpg_partition {
  long long start, length;
  int pno;
  char devname[64], volname[64];
  int pad;
};
static_assert(sizeof(blkpg_partition) == 152);
struct blkpg_arg {
  int op, flags, datalen;
  blkpg_partition *data;
};

long blkpg(long fd, int op, int pno, long long start_sectors, long long sectors) {
  blkpg_partition p = {};
  p.start = start_sectors * 512;
  p.length = sectors * 512;
  p.pno = pno;
  blkpg_arg a = {op, 0, 0, &p};
  return ioctl(fd, BLKPG, &a);
}

void listing() {
  const char *parts = slurp("/proc/partitions");
  CHECK(contains(parts, "       2048 blkdisk\n"));
  CHECK(contains(parts, "        512 blkdisk1\n"));
  CHECK(contains(parts, "        256 blkdisk2\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk1/start"), "2048\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk1/size"), "1024\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk2/start"), "3072\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk2/size"), "512\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk/badblocks"), "4000 8\n"));
}

void readahead_discard_zeroout() {
  long fd = open("/dev/blkdisk", O_RDWR);
  CHECK(fd >= 0);
  CHECK(ioctl_value(fd, BLKRASET, 256) == 0);
  unsigned long ra = 0;
  CHECK(ioctl(fd, BLKRAGET, &ra) == 0 && ra == 256);

  range bad = {512, 1000};
  CHECK(ioctl(fd, BLKDISCARD, &bad) == -EINVAL);
  long ro = open("/dev/blkdisk", O_RDONLY);
  range ok = {0, 512};
  CHECK(ioctl(ro, BLKDISCARD, &ok) == -EBADF);
  CHECK(ioctl(ro, BLKZEROOUT, &ok) == -EBADF);
  close(int(ro));

  range empty = {0, 0};
  CHECK(ioctl(fd, BLKZEROOUT, &empty) == -EINVAL);
  unsigned long long size = 0;
  CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 4096ull * 512);
  // Written through the cache, then zeroed up to the last byte of the device.
  static char block[4096];
  for (char &c : block)
    c = 0x5a;
  CHECK(zu_syscall(NR_lseek, fd, long(size - sizeof(block)), SEEK_SET) == long(size - sizeof(block)));
  CHECK(write(int(fd), block, sizeof(block)) == long(sizeof(block)));
  range tail = {size - sizeof(block), sizeof(block)};
  CHECK(ioctl(fd, BLKZEROOUT, &tail) == 0);
  range past = {size - sizeof(block), 2 * sizeof(block)};
  CHECK(ioctl(fd, BLKZEROOUT, &past) == -EINVAL);
  CHECK(zu_syscall(NR_lseek, fd, long(size - sizeof(block)), SEEK_SET) == long(size - sizeof(block)));
  CHECK(read(int(fd), block, sizeof(block)) == long(sizeof(block)));
  bool zeros = true;
  for (char c : block)
    zeros = zeros && c == 0;
  CHECK(zeros);
  close(int(fd));
}

void partitions() {
  long fd = open("/dev/blkdisk", O_RDWR);
  long p1 = open("/dev/blkdisk1", O_RDONLY);
  CHECK(fd >= 0 && p1 >= 0);
  CHECK(blkpg(fd, 1, 3, 2500, 100) == -EBUSY);   // overlaps partition 1
  CHECK(blkpg(fd, 2, 1, 0, 0) == -EBUSY);        // partition 1 is open
  CHECK(blkpg(fd, 3, 2, 3000, 512) == -EINVAL);  // a resize may not move the start
  CHECK(blkpg(p1, 1, 3, 3800, 100) == -EINVAL);  // not the whole disk
  CHECK(ioctl_value(fd, BLKRRPART, 0) == -EBUSY);
  close(int(p1));
  // A free range takes a new partition, which then goes again.
  CHECK(blkpg(fd, 1, 3, 3800, 100) == 0);
  CHECK(contains(slurp("/proc/partitions"), "         50 blkdisk3\n"));
  CHECK(blkpg(fd, 2, 3, 0, 0) == 0);
  CHECK(!contains(slurp("/proc/partitions"), "blkdisk3"));
  // With nothing open the table is read again from the disk.
  CHECK(ioctl_value(fd, BLKRRPART, 0) == 0);
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk2/size"), "512\n"));
  close(int(fd));

  long one = open("/dev/onedisk", O_RDONLY);
  CHECK(one >= 0);
  CHECK(ioctl_value(one, BLKRRPART, 0) == -EINVAL);
  close(int(one));
}

void events_files() {
  constexpr const char *POLL = "/sys/class/block/blkdisk/events_poll_msecs";
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk/events"), "media_change eject_request\n"));
  CHECK(!strcmp(slurp("/sys/class/block/blkdisk/events_async"), "media_change\n"));
  CHECK(!strcmp(slurp(POLL), "-1\n"));
  CHECK(put(POLL, "0") == 1);
  CHECK(!strcmp(slurp(POLL), "0\n"));
  CHECK(put(POLL, "-2") == -EINVAL);
  CHECK(put(POLL, "soon") == -EINVAL);
  CHECK(put(POLL, "-1") == 2);
  CHECK(!strcmp(slurp(POLL), "-1\n"));
}

// As the uevent helper: the disk-event variables of the environment.
void record(char **envp) {
  long fd = open("/tmp/blk_uevents", O_WRONLY | 0x100 /* O_CREAT */ | 0x8 /* O_APPEND */, 0644);
  if (fd < 0)
    return;
  for (char **e = envp; *e; e++)
    if (!strncmp(*e, "DISK_", 5)) {
      write(int(fd), *e, strlen(*e));
      write(int(fd), "\n", 1);
    }
  close(int(fd));
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (argc > 1 && !strcmp(argv[1], "block")) {
    record(envp);
    return 0;
  }
  // Started by the self-test without descriptors: report on the console.
  if (argc > 1) {
    long c = open("/dev/console", O_WRONLY);
    if (c >= 0 && c != 1)
      dup2(int(c), 1);
  }
  if (argc > 1 && !strcmp(argv[1], "uevents")) {
    // The helper runs on its own: give it a moment to record what it got.
    for (int i = 0; i < 20 && !*slurp("/tmp/blk_uevents"); i++) {
      const long ts[2] = {0, 100000000};
      zu_syscall(NR_nanosleep, long(ts), 0);
    }
    CHECK(!strcmp(slurp("/tmp/blk_uevents"), "DISK_MEDIA_CHANGE=1\n"));
  } else if (argc > 1 && !strcmp(argv[1], "fixture")) {
    // The self-test runs before /init has mounted anything.
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    listing();
    readahead_discard_zeroout();
    partitions();
    events_files();
    CHECK(put("/sys/kernel/uevent_helper", "/tests/blk_ioctls") > 0);
  } else {
    CHECK(!strcmp(slurp("/sys/module/block/parameters/events_dfl_poll_msecs"), "0\n"));
  }
  if (!failures)
    printf("blk_ioctls: ok\n");
  return failures ? 1 : 0;
}
