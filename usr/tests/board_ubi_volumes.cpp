// UBI volumes from user space on a board's attached device ubi0: on an
// image, the static volume "data" reads back the host's pattern (on erased
// flash there is no volume yet); MKVOL with ID -1 gets an ID and a duplicate
// name EEXIST; an update reads back, a second user blocks one, and one closed
// midway leaves the volume damaged (EBADF); a read-only open refuses property
// and block-device changes with EROFS; a rename onto another volume's name
// removes that volume; a program without CAP_SYS_RESOURCE gets EPERM. It runs
// on the flash boards only (tests/boot/CMakeLists.txt).
#include <zu.h>

#include "board_common.h"

using namespace zu;

namespace {

using s8 = signed char;
using s16 = short;
using s32 = int;

constexpr int DATA_SIZE = 300000;  // the host's pattern in volume 0 (ubi_nand_image.py)

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_ubi_volumes: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

struct mkvol_req {
  s32 vol_id;
  s32 alignment;
  s64 bytes;
  s8 vol_type;
  s8 padding1;
  s16 name_len;
  s8 padding2[4];
  char name[128];
} __attribute__((packed));
static_assert(sizeof(mkvol_req) == 152);

struct rnvol_req {
  s32 count;
  s8 padding1[12];
  struct {
    s32 vol_id;
    s16 name_len;
    s8 padding2[2];
    char name[128];
  } ents[32];
} __attribute__((packed));
static_assert(sizeof(rnvol_req) == 4368);

long ioctl(int fd, unsigned long cmd, void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }

char buf[DATA_SIZE + 4096];
rnvol_req rn;

// Makes a node for the class device NAME under /tmp and opens it.
long open_node(const char *name, int flags) {
  char dev_file[96];
  snprintf(dev_file, sizeof dev_file, "/sys/class/ubi/%s/dev", name);
  constexpr unsigned S_IFCHR = 0020000;
  return open_dev_node(dev_file, name, S_IFCHR, flags);
}

long mkvol(int dev, const char *name, int id = -1) {
  mkvol_req req = {};
  req.vol_id = id;
  req.alignment = 1;
  req.bytes = 1 << 20;
  req.vol_type = 3;
  req.name_len = s16(strlen(name));
  for (int i = 0; name[i]; i++)
    req.name[i] = name[i];
  long r = ioctl(dev, UBI_IOCMKVOL, &req);
  return r < 0 ? r : req.vol_id;
}

u8 pattern(int i) { return u8((i * 7 + (i >> 9)) & 0xff); }

void static_volume_reads_back() {
  long fd = open_node("ubi0_0", O_RDONLY);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  long total = 0, n;
  while ((n = read(int(fd), buf + total, 65536)) > 0)
    total += n;
  close(int(fd));
  CHECK(total == DATA_SIZE);
  int bad = 0;
  for (int i = 0; i < total; i++)
    bad += buf[i] != char(pattern(i));
  CHECK(bad == 0);
}

}  // namespace

int main(int, char **, char **) {
  char probe[32];
  const bool image = slurp("/sys/class/ubi/ubi0_0/name", probe, sizeof probe) > 0;
  if (image)
    static_volume_reads_back();

  long dev = open_node("ubi0", O_RDONLY);
  CHECK(dev >= 0);
  if (dev < 0)
    return 1;

  long a = mkvol(int(dev), "vol_a");
  CHECK(a == (image ? 2 : 0));  // the lowest free ID
  CHECK(mkvol(int(dev), "vol_a") == -EEXIST);
  long b = mkvol(int(dev), "vol_b");
  CHECK(b == a + 1);
  {
    mkvol_req bad = {};
    bad.vol_id = -1;
    bad.alignment = 0;
    bad.bytes = 1 << 20;
    bad.vol_type = 3;
    bad.name_len = 1;
    bad.name[0] = 'x';
    CHECK(ioctl(int(dev), UBI_IOCMKVOL, &bad) == -EINVAL);
  }

  char node[16], text[160];
  snprintf(node, sizeof node, "ubi0_%ld", a);
  // SPI NOR programs slowly: a shorter update there.
  char unit[16] = {};
  const int size = slurp("/sys/class/ubi/ubi0/min_io_size", unit, sizeof unit) == 2 && unit[0] == '1' ? 20000 : 200000;
  // An update in pieces reads back.
  {
    long fd = open_node(node, O_RDWR);
    CHECK(fd >= 0);
    s64 len = size;
    CHECK(ioctl(int(fd), UBI_IOCVOLUP, &len) == 0);
    for (int i = 0; i < size; i++)
      buf[i] = char(pattern(i + 11));
    for (int off = 0; off < size; off += 30000) {
      int piece = size - off < 30000 ? size - off : 30000;
      CHECK(write(int(fd), buf + off, size_t(piece)) == piece);
    }
    close(int(fd));
    fd = open_node(node, O_RDONLY);
    for (int i = 0; i < size; i++)
      buf[i] = 0;
    long total = 0, n;
    while (total < size && (n = read(int(fd), buf + total, size_t(size - total))) > 0)
      total += n;
    close(int(fd));
    int bad = 0;
    for (int i = 0; i < size; i++)
      bad += buf[i] != char(pattern(i + 11));
    CHECK(total == size && bad == 0);
  }
  // A read-only handle changes no property and no block device; a second
  // user blocks an update.
  {
    long ro = open_node(node, O_RDONLY), rw = open_node(node, O_RDWR);
    u8 prop[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 blk[128] = {};
    CHECK(ioctl(int(ro), UBI_IOCSETVOLPROP, prop) == -EROFS);
    CHECK(ioctl(int(ro), UBI_IOCVOLCRBLK, blk) == -EROFS);
    CHECK(ioctl(int(ro), UBI_IOCVOLRMBLK, nullptr) == -EROFS);
    CHECK(ioctl(int(rw), UBI_IOCVOLCRBLK, blk) == 0);
    CHECK(ioctl(int(rw), UBI_IOCVOLRMBLK, nullptr) == 0);
    CHECK(ioctl(int(rw), UBI_IOCSETVOLPROP, prop) == 0);
    s64 len = 4096;
    CHECK(ioctl(int(rw), UBI_IOCVOLUP, &len) == -EBUSY);
    close(int(ro));
    close(int(rw));
  }
  // An update closed midway leaves the volume damaged.
  {
    long fd = open_node(node, O_RDWR);
    s64 len = size;
    CHECK(ioctl(int(fd), UBI_IOCVOLUP, &len) == 0);
    CHECK(write(int(fd), buf, 1000) == 1000);
    close(int(fd));
    fd = open_node(node, O_RDONLY);
    CHECK(read(int(fd), buf, 100) == -EBADF);
    close(int(fd));
    snprintf(text, sizeof text, "/sys/class/ubi/%s/upd_marker", node);
    char marker[8] = {};
    CHECK(slurp(text, marker, sizeof marker) == 2 && marker[0] == '1');
  }
  // Renaming A onto B's name removes B.
  {
    rn.count = 1;
    rn.ents[0].vol_id = s32(a);
    rn.ents[0].name_len = 5;
    const char nb[] = "vol_b";
    for (int i = 0; i < 5; i++)
      rn.ents[0].name[i] = nb[i];
    CHECK(ioctl(int(dev), UBI_IOCRNVOL, &rn) == 0);
    snprintf(text, sizeof text, "/sys/class/ubi/%s/name", node);
    char name[32] = {};
    CHECK(slurp(text, name, sizeof name) == 6 && !strcmp(name, "vol_b\n"));
    snprintf(text, sizeof text, "/sys/class/ubi/ubi0_%ld/name", b);
    CHECK(slurp(text, name, sizeof name) == -ENOENT);
  }
  // Without CAP_SYS_RESOURCE the device refuses changes.
  {
    long pid = fork();
    if (pid == 0) {
      zu_syscall(NR_setuid, 1000);
      exit(mkvol(int(dev), "vol_c") == -EPERM ? 0 : 1);
    }
    int status = 0;
    CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
  }
  close(int(dev));
  if (!failures)
    printf("board_ubi_volumes: volume %ld created, updated, damaged and renamed\n", a);
  return failures ? 1 : 0;
}
