// The overlay file system over tmpfs layers: mount options and their
// refusals, merged listings, whiteouts and opaque directories, copy-up on
// write and truncation, stable inode numbers, redirects (bad ones ignored),
// the inodes index, and a stale temporary name in the work directory.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr int O_WRONLY_ = 1, AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100;

#define CHECK(cond) MM_CHECK("overlay_tmpfs", cond)

const char *const T = "/tmp/ovl";

long mkdir(const char *p, int mode = 0755) { return zu_syscall(NR_mkdir, long(p), mode); }
long rmdir(const char *p) { return zu_syscall(NR_rmdir, long(p)); }
long unlink(const char *p) { return zu_syscall(NR_unlink, long(p)); }
long umount(const char *p) { return zu_syscall(NR_umount2, long(p), 0); }
long rename(const char *a, const char *b) { return zu_syscall(NR_rename, long(a), long(b)); }
long link(const char *a, const char *b) { return zu_syscall(NR_link, long(a), long(b)); }
long mknod(const char *p, long mode, long dev) { return zu_syscall(NR_mknod, long(p), mode, dev); }
long lsetx(const char *p, const char *n, const char *v, long len) {
  return syscall7(NR_lsetxattr, long(p), long(n), long(v), len, 0, 0, 0);
}
long lgetx(const char *p, const char *n, char *buf, long size) {
  return zu_syscall(NR_lgetxattr, long(p), long(n), long(buf), size);
}

struct st {
  unsigned mode, nlink, uid, gid, rdev_major, rdev_minor;
  u64 ino, size;
  s64 mtime;
};

long stat_of(const char *path, st *s) {
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(path), AT_SYMLINK_NOFOLLOW, 0x7ff, long(stx));
  if (r < 0)
    return r;
  auto u32_at = [&stx](int off) { return *reinterpret_cast<u32 *>(stx + off); };
  s->nlink = u32_at(16);
  s->uid = u32_at(20);
  s->gid = u32_at(24);
  s->mode = *reinterpret_cast<u16 *>(stx + 28);
  s->ino = *reinterpret_cast<u64 *>(stx + 32);
  s->size = *reinterpret_cast<u64 *>(stx + 40);
  s->mtime = *reinterpret_cast<s64 *>(stx + 112);
  s->rdev_major = u32_at(128);
  s->rdev_minor = u32_at(132);
  return 0;
}

u64 ino_of(const char *path) {
  st s = {};
  return stat_of(path, &s) == 0 ? s.ino : 0;
}

const char *names(const char *path);

// Compares a directory's names with the expected ones, saying what differs.
bool names_are(const char *path, const char *want) {
  const char *got = names(path);
  if (!strcmp(got, want))
    return true;
  printf("overlay_tmpfs: %s lists \"%s\", expected \"%s\"\n", path, got, want);
  return false;
}

bool exists(const char *path) {
  st s;
  return stat_of(path, &s) == 0;
}

void put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY_ | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    printf("overlay_tmpfs: FAILED: writing %s: %ld\n", path, fd), failures++;
  if (fd >= 0) {
    CHECK(write(int(fd), text, strlen(text)) == long(strlen(text)));
    close(int(fd));
  }
}

// The file's first bytes as text ("" when it cannot be read).
const char *get(const char *path) {
  static char buf[64];
  buf[0] = 0;
  long fd = open(path, O_RDONLY);
  if (fd >= 0) {
    long n = read(int(fd), buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    close(int(fd));
  }
  return buf;
}

// The names of a directory in reading order, "." and ".." left out, joined by spaces.
const char *names(const char *path) {
  static char out[4096];
  alignas(8) static char buf[2048];
  size_t used = 0;
  out[0] = 0;
  long fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return "(unreadable)";
  for (long n; (n = getdents64(int(fd), buf, sizeof(buf))) > 0;) {
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
        continue;
      if (used < sizeof(out))
        used += size_t(snprintf(out + used, sizeof(out) - used, used ? " %s" : "%s", d->d_name));
    }
  }
  close(int(fd));
  return out;
}

// The number of names a directory lists, "." and ".." left out.
int names_count(const char *path) {
  const char *n = names(path);
  int c = *n ? 1 : 0;
  for (; *n; n++)
    c += *n == ' ';
  return c;
}

char p1[128], p2[128];
const char *at(const char *rel) {
  snprintf(p1, sizeof(p1), "%s/%s", T, rel);
  return p1;
}
const char *at2(const char *rel) {
  snprintf(p2, sizeof(p2), "%s/%s", T, rel);
  return p2;
}

long ovl(const char *target, const char *opts) { return mount("overlay", target, "overlay", 0, opts); }

const char *const STD = "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w";

// Fresh layers: l (lower), l2 (a second lower), u and w on one tmpfs.
void fixture() {
  umount(at("m"));
  umount(T);
  mkdir(T);
  CHECK(mount("tmpfs", T, "tmpfs", 0, nullptr) == 0);
  static const char *const dirs[] = {"l", "l2", "u", "w", "m", "m2", "m3", "a:b", "l/d", "l/e", "l/deep",
                                     "l/deep/x", "l/deep/x/y", "l/rd", "u/d", "u/e", "l2/d"};
  static const char *const files[] = {"l/f1", "l/f2", "l/f3", "l/d/a", "l/d/b", "l/e/in", "l/deep/x/y/z",
                                      "l/rd/lowfile", "u/d/c", "l2/d/z"};
  for (const char *d : dirs)
    CHECK(mkdir(at(d)) == 0);
  for (const char *f : files)
    put(at(f), "lower");
  put(at("l/big"), "0123456789abcdef");
  CHECK(link(at("l/f2"), at2("l/g2")) == 0);
  CHECK(zu_syscall(NR_chmod, long(at("l/deep/x")), 0710) == 0);
}

// A stale temporary name in "work" fails the first change that needs one,
// and the next mount empties the work directory.
void stale_temp() {
  fixture();
  CHECK(ovl(at("m"), STD) == 0);
  put(at("w/work/#1"), "stale");
  // A directory copy-up is always built under a temporary name.
  CHECK(open(at("m/deep/new"), O_WRONLY_ | O_CREAT, 0644) == -EIO);
  CHECK(kmsg_has("overlayfs: workdir/#1 already exists"));
  CHECK(umount(at("m")) == 0);
  CHECK(ovl(at("m"), STD) == 0);
  CHECK(!exists(at("w/work/#1")));
  put(at("m/deep/new"), "x");
  CHECK(exists(at("u/deep/new")));
  CHECK(umount(at("m")) == 0);
}

void option_table() {
  fixture();
  // Layer names relative to the working directory keep 501 of them inside
  // the one page of mount data.
  static char many[501 * 2 + 16];
  auto layers = [](int n) {
    size_t used = size_t(snprintf(many, sizeof(many), "lowerdir="));
    for (int i = 0; i < n; i++)
      used += size_t(snprintf(many + used, sizeof(many) - used, i ? ":l" : "l"));
    return many;
  };
  CHECK(chdir(T) == 0);
  struct row {
    const char *what, *opts;
    long want;
    const char *message;
  } rows[] = {
      {"no lowerdir", "upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w", -EINVAL, "overlayfs: missing 'lowerdir'"},
      {"bare index", "lowerdir=/tmp/ovl/l,index", -EINVAL,
       "overlayfs: unrecognized mount option \"index\" or missing value"},
      {"one lower, no upper", "lowerdir=/tmp/ovl/l", -EINVAL,
       "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent"},
      {"no workdir", "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u", -EINVAL, "overlayfs: missing 'workdir'"},
      {"nested workdir", "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/u/d", -EINVAL,
       "overlayfs: workdir and upperdir must be separate subtrees"},
      {"same workdir", "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/u", -EINVAL, nullptr},
      {"unescaped colon", "lowerdir=/tmp/ovl/a:b,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w", -ENOENT,
       "overlayfs: failed to resolve '/tmp/ovl/a': -2"},
      {"escaped colon", "lowerdir=/tmp/ovl/a\\:b,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w", 0, nullptr},
      {"two lowers, read-only", "lowerdir=/tmp/ovl/l:/tmp/ovl/l2,workdir=/tmp/ovl/w", 0,
       "overlayfs: option \"workdir=/tmp/ovl/w\" is useless in a non-upper mount, ignore"},
      {"upperdir given twice", "lowerdir=/tmp/ovl/l,upperdir=/nonexistent,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w", 0,
       nullptr},
      {"500 layers", nullptr, 0, nullptr},
      {"501 layers", nullptr, -EINVAL, "overlayfs: too many lower directories, limit is 500"},
  };
  for (row &r : rows) {
    const char *opts = r.opts;
    if (!opts)
      opts = layers(r.want ? 501 : 500);
    long got = ovl(at("m"), opts);
    if (got != r.want)
      printf("overlay_tmpfs: FAILED: %s: %ld, expected %ld\n", r.what, got, r.want), failures++;
    if (r.message && !kmsg_has(r.message))
      printf("overlay_tmpfs: FAILED: %s: no \"%s\"\n", r.what, r.message), failures++;
    if (got == 0)
      CHECK(umount(at("m")) == 0);
  }
  CHECK(chdir("/") == 0);
  // A lower-only overlay is read-only.
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l:/tmp/ovl/l2") == 0);
  CHECK(open(at("m/new"), O_WRONLY_ | O_CREAT, 0644) == -EROFS);
  // Each layer lists in its own order: the lowest layer's names come first.
  static char want[128];
  snprintf(want, sizeof(want), "%s", names(at("l2/d")));
  snprintf(want + strlen(want), sizeof(want) - strlen(want), " %s", names(at("l/d")));
  CHECK(names_are(at("m/d"), want));
  CHECK(umount(at("m")) == 0);
  // Overlays stack two deep, not three.
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l:/tmp/ovl/l2") == 0);
  CHECK(ovl(at("m2"), "lowerdir=/tmp/ovl/m:/tmp/ovl/l2") == 0);
  CHECK(ovl(at("m3"), "lowerdir=/tmp/ovl/m2:/tmp/ovl/l2") == -EINVAL);
  CHECK(kmsg_has("overlayfs: maximum fs stacking depth exceeded"));
  // Refused there with an upper layer, the mount gives back the in-use marks
  // of its upper and work directories: an index=on mount of them follows.
  CHECK(ovl(at("m3"), "lowerdir=/tmp/ovl/m2,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,index=on") == -EINVAL);
  CHECK(ovl(at("m3"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,index=on") == 0);
  CHECK(umount(at("m3")) == 0);
  CHECK(umount(at("m2")) == 0 && umount(at("m")) == 0);
  // A second mount of an upper directory in use: refused with the index on,
  // a warning without.
  CHECK(mkdir(at("w2")) == 0);
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,index=on") == 0);
  CHECK(ovl(at("m2"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w2,index=on") == -EBUSY);
  CHECK(kmsg_has("overlayfs: upperdir is in-use by another mount, mount with '-o index=off' to override"));
  CHECK(ovl(at("m2"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w2,index=off") == 0);
  CHECK(kmsg_has("overlayfs: upperdir is in-use by another mount, accessing files from both mounts"));
  CHECK(umount(at("m2")) == 0 && umount(at("m")) == 0);
}

// Listings, whiteouts, opaque directories, copy-up and the numbers stat reports.
void layers() {
  fixture();
  CHECK(ovl(at("m"), STD) == 0);
  unsigned r[17] = {};
  CHECK(zu_syscall(4099 /* statfs */, long(at("m")), long(r)) == 0 && r[0] == 0x794c7630 && r[10] == 255);
  // A merged directory: the lowest layer's names first, each name once.
  static char want[128];
  snprintf(want, sizeof(want), "%s c", names(at("l/d")));
  CHECK(names_are(at("m/d"), want));
  st s = {};
  CHECK(stat_of(at("m/d"), &s) == 0 && s.nlink == 1);
  // Reading does not copy up; writing does, keeping the lower number.
  u64 lower_ino = ino_of(at("l/f3"));
  CHECK(!strcmp(get(at("m/f3")), "lower") && !exists(at("u/f3")));
  CHECK(ino_of(at("m/f3")) == lower_ino);
  put(at("m/f3"), "upper");
  CHECK(!strcmp(get(at("u/f3")), "upper") && !strcmp(get(at("l/f3")), "lower"));
  CHECK(ino_of(at("m/f3")) == lower_ino);
  // Truncation copies up an empty file.
  long fd = open(at("m/big"), O_WRONLY_ | O_TRUNC);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(stat_of(at("u/big"), &s) == 0 && s.size == 0);
  // A two-link lower file without the index: the copy breaks the link and
  // shows the upper number; the other name stays the lower file.
  put(at("m/f2"), "changed");
  CHECK(ino_of(at("m/f2")) == ino_of(at("u/f2")) && ino_of(at("m/f2")) != ino_of(at("l/f2")));
  CHECK(!strcmp(get(at("m/g2")), "lower") && ino_of(at("m/g2")) == ino_of(at("l/g2")));
  CHECK(lgetx(at("u/f2"), "trusted.overlay.origin", nullptr, 0) == -ENODATA);
  // A write three directories down copies up the directories with their modes.
  put(at("m/deep/x/y/z"), "deep");
  CHECK(stat_of(at("u/deep/x"), &s) == 0 && (s.mode & 07777) == 0710);
  CHECK(!strcmp(get(at("u/deep/x/y/z")), "deep"));
  CHECK(lgetx(at("u/deep"), "trusted.overlay.origin", nullptr, 0) > 0);
  // Removal of a lower name leaves a 0:0 whiteout, of an upper-only one nothing.
  CHECK(unlink(at("m/f1")) == 0 && !exists(at("m/f1")));
  CHECK(stat_of(at("u/f1"), &s) == 0 && (s.mode & 0170000) == 0020000 && s.rdev_major == 0 && s.rdev_minor == 0);
  CHECK(unlink(at("m/d/c")) == 0 && !exists(at("u/d/c")));
  // A merged directory is removable once it shows nothing; mkdir then
  // makes an opaque directory that hides the lower one.
  CHECK(rmdir(at("m/d")) == -ENOTEMPTY);
  CHECK(unlink(at("m/d/a")) == 0 && unlink(at("m/d/b")) == 0);
  CHECK(rmdir(at("m/d")) == 0 && !exists(at("m/d")));
  CHECK(mkdir(at("m/d")) == 0 && names_are(at("m/d"), ""));
  char v[4] = {};
  CHECK(lgetx(at("u/d"), "trusted.overlay.opaque", v, sizeof(v)) == 1 && v[0] == 'y');
  // Creating where a whiteout stands replaces it.
  put(at("m/f1"), "again");
  CHECK(stat_of(at("u/f1"), &s) == 0 && (s.mode & 0170000) == 0100000);
  // A whiteout is no device a user may make.
  CHECK(mknod(at("m/node"), 0020000 | 0644, 0) == -EPERM);
  // Merged directories move only with redirects.
  CHECK(rename(at("m/e"), at2("m/e2")) == -EXDEV);
  // The overlay's own attributes can be neither read nor listed.
  CHECK(lgetx(at("m/d"), "trusted.overlay.opaque", v, sizeof(v)) == -EOPNOTSUPP);
  char list[128];
  long n = zu_syscall(NR_llistxattr, long(at("m/d")), long(list), sizeof(list));
  CHECK(n == 0);
  CHECK(umount(at("m")) == 0);
}

// Only a character device numbered 0:0 in an upper layer is a whiteout:
// other devices there are files of the merged tree that hide the lower name
// like any upper file, in lookups and listings alike.
void whiteout_devices() {
  fixture();
  const struct {
    const char *name;
    long dev;  // as mknod takes it
    unsigned major, minor;
    bool whiteout;
  } nodes[] = {
      {"f1", 0, 0, 0, true},
      {"f2", 0x103, 1, 3, false},
      {"f3", 0x001, 0, 1, false},
      {"big", 0x100, 1, 0, false},
  };
  static char path[64];
  for (auto &n : nodes) {
    snprintf(path, sizeof(path), "u/%s", n.name);
    CHECK(mknod(at(path), 0020000 | 0644, n.dev) == 0);
  }
  CHECK(ovl(at("m"), STD) == 0);
  const char *listed = names(at("m"));
  for (auto &n : nodes) {
    snprintf(path, sizeof(path), "m/%s", n.name);
    st s = {};
    long r = stat_of(at(path), &s);
    bool shown = false;
    size_t len = strlen(n.name);
    for (const char *w = listed; *w; w++)
      if ((w == listed || w[-1] == ' ') && !strncmp(w, n.name, len) && (w[len] == ' ' || !w[len]))
        shown = true;
    if (n.whiteout) {
      CHECK(r == -ENOENT && !shown);
    } else {
      CHECK(r == 0 && (s.mode & 0170000) == 0020000 && s.rdev_major == n.major && s.rdev_minor == n.minor);
      CHECK(shown);
    }
  }
  CHECK(umount(at("m")) == 0);
}

// Renames with redirects, and stored redirects that must be ignored.
void redirects() {
  fixture();
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,redirect_dir=on") == 0);
  CHECK(rename(at("m/e"), at2("m/e2")) == 0);
  char v[64] = {};
  CHECK(lgetx(at("u/e2"), "trusted.overlay.redirect", v, sizeof(v)) == 1 && v[0] == 'e');
  CHECK(names_are(at("m/e2"), "in") && !exists(at("m/e")));
  CHECK(rename(at("m/e2"), at2("m/deep/e3")) == 0);
  long n = lgetx(at("u/deep/e3"), "trusted.overlay.redirect", v, sizeof(v));
  CHECK(n == 2 && !strncmp(v, "/e", 2));
  CHECK(umount(at("m")) == 0);
  // After a remount the redirects still lead to the lower directory.
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,redirect_dir=on") == 0);
  CHECK(names_are(at("m/deep/e3"), "in"));
  CHECK(umount(at("m")) == 0);
  // Invalid values are warned about and ignored: the directory shows only
  // its upper content. ".." components would climb out of the layer.
  const char *bad[] = {"//rd", "rd/", "/", "rd/x", "..", "/..", "/rd/../d", "."};
  for (const char *b : bad) {
    rmdir(at("u/bad"));
    CHECK(mkdir(at("u/bad")) == 0);
    CHECK(lsetx(at("u/bad"), "trusted.overlay.redirect", b, long(strlen(b))) == 0);
    CHECK(ovl(at("m"), STD) == 0);
    const char *got = names(at("m/bad"));
    if (strcmp(got, ""))
      printf("overlay_tmpfs: FAILED: redirect \"%s\" was followed: \"%s\"\n", b, got), failures++;
    char msg[64];
    snprintf(msg, sizeof(msg), "overlayfs: invalid redirect (%s)", b);
    CHECK(kmsg_has(msg));
    CHECK(umount(at("m")) == 0);
  }
  // A valid one stored by hand is followed.
  CHECK(lsetx(at("u/bad"), "trusted.overlay.redirect", "/rd", 3) == 0);
  CHECK(ovl(at("m"), STD) == 0);
  CHECK(names_are(at("m/bad"), "lowfile"));
  CHECK(umount(at("m")) == 0);
}

// The inodes index: both names of a two-link lower file share one inode.
void index_on() {
  fixture();
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,index=on") == 0);
  u64 lower = ino_of(at("l/f2"));
  CHECK(ino_of(at("m/f2")) == lower && ino_of(at("m/g2")) == lower);
  put(at("m/f2"), "shared");
  CHECK(!strcmp(get(at("m/g2")), "shared"));
  CHECK(ino_of(at("m/f2")) == lower && ino_of(at("m/g2")) == lower);
  st s = {};
  CHECK(stat_of(at("m/f2"), &s) == 0 && s.nlink == 2);
  // The index entry and the copied-up name are one upper inode.
  CHECK(stat_of(at("u/f2"), &s) == 0 && s.nlink == 2);
  const char *idx = names(at("w/index"));
  CHECK(strlen(idx) > 42);
  put(at("m/g2"), "second");
  CHECK(ino_of(at("u/g2")) == ino_of(at("u/f2")) && !strcmp(get(at("m/f2")), "second"));
  CHECK(umount(at("m")) == 0);
  // The index survives a remount.
  CHECK(ovl(at("m"), "lowerdir=/tmp/ovl/l,upperdir=/tmp/ovl/u,workdir=/tmp/ovl/w,index=on") == 0);
  CHECK(ino_of(at("m/f2")) == lower && ino_of(at("m/g2")) == lower);
  CHECK(umount(at("m")) == 0);
}

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// The two figures, best of 8 (the counter runs at half the instruction rate):
// stat of a file only the lower layer holds, and reading a merged directory
// of 100 lower and 100 upper names from the start.
void bench() {
  fixture();
  static char name[64];
  for (int i = 0; i < 100; i++) {
    snprintf(name, sizeof(name), "%s/l/e/lower%03d", T, i);
    put(name, "");
    snprintf(name, sizeof(name), "%s/u/e/upper%03d", T, i);
    put(name, "");
  }
  CHECK(ovl(at("m"), STD) == 0);
  u32 best_stat = ~0u, best_list = ~0u;
  alignas(8) static char buf[8192];
  st s;
  long fd = open(at("m/e"), O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0);
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    stat_of("/tmp/ovl/m/f1", &s);
    u32 n = (count() - t0) * 2;
    if (n < best_stat)
      best_stat = n;
    // A change of the directory makes the next read build a fresh listing.
    snprintf(name, sizeof(name), "%s/m/e/new%d", T, i);
    put(name, "");
    CHECK(unlink(name) == 0);
    zu_syscall(NR_lseek, fd, 0, 0);
    t0 = count();
    long total = 0;
    for (long got; (got = getdents64(int(fd), buf, sizeof(buf))) > 0;)
      total += got;
    n = (count() - t0) * 2;
    CHECK(total > 0);
    if (n < best_list)
      best_list = n;
  }
  close(int(fd));
  CHECK(names_count(at("m/e")) == 201);
  printf("overlay bench: stat of a lower file through the overlay %u instructions\n", best_stat);
  printf("overlay bench: merged listing of 2 \u00d7 100 names %u instructions\n", best_list);
  CHECK(umount(at("m")) == 0);
}

}  // namespace

int main(int, char **, char **) {
  stale_temp();
  option_table();
  layers();
  whiteout_devices();
  redirects();
  index_on();
  bench();
  umount(T);
  return failures;
}
