// The overlay file system with a UBIFS upper layer (volume "rw" of
// tests/boot/ubifs_tree_image.py) over a tmpfs lower one: UBIFS makes
// unnamed temporary files, so the mount gives no tmpfile warning and
// copy-up goes through one; a write three directories deep copies up the
// directories and the file with their modes and the file's data, a removal
// leaves a 0:0 whiteout, and all of it is seen again through a new overlay
// mount after UBIFS itself was unmounted and mounted. It runs on the
// qvfen-c board's NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_APPEND = 0x8, AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100;
constexpr unsigned S_IFMT = 0170000, S_IFCHR = 0020000;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_overlay_ubifs: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long mkdir(const char *p, int mode = 0755) { return zu_syscall(NR_mkdir, long(p), mode); }
long umount(const char *p) { return zu_syscall(NR_umount2, long(p), 0); }

struct st {
  unsigned mode, rdev_major, rdev_minor;
  u64 size;
};

long stat_of(const char *path, st *s) {
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(path), AT_SYMLINK_NOFOLLOW, 0x7ff, long(stx));
  if (r < 0)
    return r;
  s->mode = *reinterpret_cast<u16 *>(stx + 28);
  s->size = *reinterpret_cast<u64 *>(stx + 40);
  s->rdev_major = *reinterpret_cast<u32 *>(stx + 128);
  s->rdev_minor = *reinterpret_cast<u32 *>(stx + 132);
  return 0;
}

bool write_text(const char *path, const char *text, int flags) {
  long fd = open(path, O_WRONLY | flags, 0640);
  if (fd < 0)
    return false;
  long n = long(strlen(text));
  bool ok = write(int(fd), text, size_t(n)) == n;
  return close(int(fd)) == 0 && ok;
}

bool reads(const char *path, const char *want) {
  char buf[128];
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  long n = read(int(fd), buf, sizeof buf - 1);
  close(int(fd));
  if (n < 0)
    return false;
  buf[n] = 0;
  return !strcmp(buf, want);
}

long ovl_mount() {
  return mount("overlay", "/tmp/merged", "overlay", 0,
               "lowerdir=/tmp/lower,upperdir=/tmp/ubifs/upper,workdir=/tmp/ubifs/work");
}

}  // namespace

int main(int, char **, char **) {
  static const char *const dirs[] = {"/tmp/lower", "/tmp/ubifs", "/tmp/merged"};
  for (const char *d : dirs)
    mkdir(d);
  CHECK(mount("tmpfs", "/tmp/lower", "tmpfs", 0, nullptr) == 0);
  CHECK(mkdir("/tmp/lower/a", 0750) == 0 && mkdir("/tmp/lower/a/b", 0711) == 0 && mkdir("/tmp/lower/a/b/c") == 0);
  CHECK(write_text("/tmp/lower/a/b/c/file", "lower\n", O_CREAT));
  CHECK(write_text("/tmp/lower/gone", "soon gone\n", O_CREAT));
  if (mount("ubi0:rw", "/tmp/ubifs", "ubifs", 0, nullptr) != 0) {
    printf("board_overlay_ubifs: FAILED: cannot mount ubi0:rw\n");
    return 1;
  }
  CHECK(mkdir("/tmp/ubifs/upper") == 0 && mkdir("/tmp/ubifs/work") == 0);
  CHECK(ovl_mount() == 0);
  CHECK(!kmsg_has("overlayfs: upper fs does not support tmpfile."));

  CHECK(write_text("/tmp/merged/a/b/c/file", "upper\n", O_APPEND));
  CHECK(reads("/tmp/merged/a/b/c/file", "lower\nupper\n"));
  CHECK(reads("/tmp/lower/a/b/c/file", "lower\n"));
  st s = {};
  CHECK(stat_of("/tmp/ubifs/upper/a", &s) == 0 && (s.mode & 07777) == 0750);
  CHECK(stat_of("/tmp/ubifs/upper/a/b", &s) == 0 && (s.mode & 07777) == 0711);
  CHECK(stat_of("/tmp/ubifs/upper/a/b/c/file", &s) == 0 && s.size == 12);
  CHECK(zu_syscall(NR_unlink, long("/tmp/merged/gone")) == 0);
  CHECK(stat_of("/tmp/ubifs/upper/gone", &s) == 0 && (s.mode & S_IFMT) == S_IFCHR && s.rdev_major == 0 &&
        s.rdev_minor == 0);
  CHECK(stat_of("/tmp/merged/gone", &s) < 0);

  // UBIFS unmounted and mounted again under a new overlay.
  CHECK(umount("/tmp/merged") == 0);
  CHECK(zu_syscall(NR_sync) == 0);
  CHECK(umount("/tmp/ubifs") == 0);
  CHECK(mount("ubi0:rw", "/tmp/ubifs", "ubifs", 0, nullptr) == 0);
  CHECK(ovl_mount() == 0);
  CHECK(reads("/tmp/merged/a/b/c/file", "lower\nupper\n"));
  CHECK(stat_of("/tmp/merged/gone", &s) < 0);
  CHECK(umount("/tmp/merged") == 0);
  CHECK(umount("/tmp/ubifs") == 0);
  CHECK(!kmsg_has("UBIFS assert failed"));
  if (failures)
    return 1;
  printf("board_overlay_ubifs: copy-up and whiteouts on a UBIFS upper survive a new mount\n");
  return 0;
}
