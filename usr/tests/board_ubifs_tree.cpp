// UBIFS volumes made on the host (tests/boot/ubifs_tree_image.py) read
// through the file calls. On "zlib" and "none", every entry the tree's
// MANIFEST lists has its type, permissions, size, bytes, link target or
// device number, and no other entry exists; missing and over-long names
// fail; "none" is read with bulk read on. A directory of 150 entries lists the same through a one-entry
// buffer and ends at offset 2; a seek to an entry's offset resumes after
// it. On "testhash" 150 names share one hash: each is found by name, and
// the listing resumes at the entry it saved. Two syncs at once on "zlib"
// commit, and the next mount reads the commit back. It runs on the qvfen-c
// board's NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, STATX_BASIC = 0x7ff;
constexpr unsigned long MS_RDONLY = 1;
constexpr unsigned S_IFMT = 0170000, S_IFREG = 0100000, S_IFDIR = 0040000, S_IFLNK = 0120000,
                   S_IFIFO = 0010000, S_IFCHR = 0020000;
constexpr int MANY = 150;
constexpr const char *MNT = "/tmp/ubifs";

int failures;

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_tree: FAILED: line %d: %s (%s)\n", line, what, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

struct attrs {
  unsigned mode;
  u64 size, blocks, attributes, attributes_mask;
  unsigned rdev_major, rdev_minor;
};

long lstat_of(const char *path, attrs *a) {
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(path), AT_SYMLINK_NOFOLLOW, STATX_BASIC, long(stx));
  if (r < 0)
    return r;
  auto u32_at = [&stx](int off) { return *reinterpret_cast<u32 *>(stx + off); };
  auto u64_at = [&stx](int off) { return *reinterpret_cast<u64 *>(stx + off); };
  a->mode = *reinterpret_cast<u16 *>(stx + 28);
  a->size = u64_at(40);
  a->blocks = u64_at(48);
  a->attributes = u64_at(8);
  a->attributes_mask = u64_at(56);
  a->rdev_major = u32_at(128);
  a->rdev_minor = u32_at(132);
  return 0;
}

u32 crc32_update(u32 crc, const u8 *p, long n) {
  for (long i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// Size and CRC of a file read in pieces that straddle page boundaries.
bool file_crc(const char *path, u64 *size, u32 *crc) {
  u8 buf[5000];
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  u32 c = 0xFFFFFFFFu;
  u64 total = 0;
  long n;
  while ((n = read(int(fd), buf, sizeof buf)) > 0) {
    c = crc32_update(c, buf, n);
    total += u64(n);
  }
  close(int(fd));
  *size = total;
  *crc = ~c;
  return n == 0;
}

// The next space-separated field of a manifest line.
const char *field(const char **p, char *out, long max) {
  long n = 0;
  while (**p && **p != ' ' && **p != '\n') {
    if (n < max - 1)
      out[n++] = **p;
    (*p)++;
  }
  out[n] = 0;
  if (**p == ' ')
    (*p)++;
  return out;
}

u64 number(const char *s, int base) {
  u64 v = 0;
  for (; *s; s++)
    v = v * u64(base) + u64(*s >= 'a' ? *s - 'a' + 10 : *s - '0');
  return v;
}

// Checks one manifest line; the mount is at MNT.
void check_entry(const char *line) {
  char kind[4], rel[256], mode[16], size[16], crc[16], extra[4200], extra2[16], path[320];
  char target[4200];
  const char *p = line;
  field(&p, kind, sizeof kind);
  field(&p, rel, sizeof rel);
  field(&p, mode, sizeof mode);
  field(&p, size, sizeof size);
  field(&p, crc, sizeof crc);
  field(&p, extra, sizeof extra);
  field(&p, extra2, sizeof extra2);
  snprintf(path, sizeof path, "%s/%s", MNT, rel);
  attrs a{};
  long r = lstat_of(path, &a);
  CHECK(r == 0, rel);
  if (r)
    return;
  CHECK((a.mode & 07777) == number(mode, 8), rel);
  unsigned type = a.mode & S_IFMT;
  switch (kind[0]) {
    case 'f': {
      CHECK(type == S_IFREG, rel);
      u64 got_size = 0;
      u32 got_crc = 0;
      CHECK(file_crc(path, &got_size, &got_crc), rel);
      CHECK(a.size == number(size, 10) && got_size == a.size, rel);
      CHECK(got_crc == u32(number(crc, 16)), rel);
      break;
    }
    case 'd':
      CHECK(type == S_IFDIR, rel);
      break;
    case 'l': {
      CHECK(type == S_IFLNK, rel);
      long n = zu_syscall(NR_readlink, long(path), long(target), long(sizeof target));
      CHECK(n == long(number(size, 10)) && u64(n) == a.size, rel);
      CHECK(n > 0 && !strncmp(target, extra, size_t(n)) && long(strlen(extra)) == n, rel);
      break;
    }
    case 'p':
      CHECK(type == S_IFIFO, rel);
      break;
    case 'c':
      CHECK(type == S_IFCHR, rel);
      CHECK(a.rdev_major == number(extra, 10) && a.rdev_minor == number(extra2, 10), rel);
      break;
    default:
      CHECK(false, line);
  }
}

// Entries under dir (not counting "." and ".."), recursively.
long count_tree(const char *dir, int depth) {
  u8 buf[1024];
  long fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0 || depth >= 8)
    return -1000;
  long count = 0, n;
  while ((n = getdents64(int(fd), buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + at);
      at += d->d_reclen;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
        continue;
      count++;
      if (d->d_type == DT_DIR) {
        char sub[320];
        snprintf(sub, sizeof sub, "%s/%s", dir, d->d_name);
        count += count_tree(sub, depth + 1);
      }
    }
  }
  close(int(fd));
  return n < 0 ? -1000 : count;
}

struct listing {
  char names[MANY + 2][16];
  s64 offs[MANY + 2];
  int cnt;
};

// Lists dir through a buffer of `room` bytes; false on an error.
bool list(long fd, long room, listing *l) {
  u8 buf[4096];
  l->cnt = 0;
  long n;
  while ((n = getdents64(int(fd), buf, size_t(room))) > 0) {
    for (long at = 0; at < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + at);
      at += d->d_reclen;
      if (l->cnt < MANY + 2) {
        snprintf(l->names[l->cnt], sizeof l->names[0], "%s", d->d_name);
        l->offs[l->cnt++] = d->d_off;
      }
    }
  }
  return n == 0;
}

void check_listing(const char *sub, const char *prefix, bool cookies, const char *vol) {
  listing whole, small, resumed;
  char dir[64];
  snprintf(dir, sizeof dir, "%s/%s", MNT, sub);
  long fd = open(dir, O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0, vol);
  if (fd < 0)
    return;
  CHECK(list(fd, sizeof(dirent64) + 24, &small), vol);  // one entry per call
  CHECK(getdents64(int(fd), small.names, 64) == 0, vol);
  CHECK(zu_syscall(NR_lseek, fd, 0, 0) == 0, vol);
  CHECK(list(fd, 4096, &whole), vol);
  CHECK(whole.cnt == MANY + 2 && small.cnt == whole.cnt, vol);
  if (whole.cnt != MANY + 2 || small.cnt != whole.cnt) {
    close(int(fd));
    return;
  }
  CHECK(!strcmp(whole.names[0], ".") && !strcmp(whole.names[1], ".."), vol);
  CHECK(whole.offs[MANY + 1] == 2, vol);
  int same = 0, seen = 0;
  bool found[MANY] = {};
  for (int i = 0; i < MANY + 2; i++) {
    same += !strcmp(whole.names[i], small.names[i]);
    if (i >= 2 && !strncmp(whole.names[i], prefix, 4)) {
      int k = int(number(whole.names[i] + 4, 10));
      if (k >= 0 && k < MANY && !found[k])
        found[k] = true, seen++;
    }
  }
  CHECK(same == MANY + 2, vol);
  CHECK(seen == MANY, vol);
  if (cookies) {
    // An entry's offset is the next one's cookie.
    static const int at[] = {1, 40, 100, MANY};
    for (int k : at) {
      CHECK(zu_syscall(NR_lseek, fd, long(whole.offs[k]), 0) == long(whole.offs[k]), vol);
      CHECK(list(fd, 4096, &resumed), vol);
      CHECK(resumed.cnt == MANY + 1 - k && !strcmp(resumed.names[0], whole.names[k + 1]), vol);
    }
    CHECK(zu_syscall(NR_lseek, fd, 2, 0) == 2 && getdents64(int(fd), small.names, 64) == 0, vol);
  }
  close(int(fd));
}

// The images' files carry no attributes, and the compress flag alone where
// the volume compresses.
void check_flags_and_xattrs(const char *vol, u32 want) {
  char path[64];
  snprintf(path, sizeof path, "%s/size4097", MNT);
  long fd = open(path, O_RDONLY);
  CHECK(fd >= 0, vol);
  u32 flags = 0xFFFFFFFFu;
  CHECK(zu_syscall(NR_ioctl, fd, IOC_GETFLAGS, long(&flags)) == 0 && flags == want, vol);
  CHECK(zu_syscall(NR_ioctl, fd, IOC_GET_ENCRYPTION_POLICY, long(&flags)) == -EOPNOTSUPP, vol);
  CHECK(zu_syscall(NR_ioctl, fd, 0x40046699, long(&flags)) == -ENOTTY, vol);
  close(int(fd));
  // The compress flag shows as the compressed attribute; blocks count whole
  // 4096-byte blocks of data.
  attrs a{};
  CHECK(lstat_of(path, &a) == 0 && a.blocks == 16 && a.attributes_mask == 0x834, vol);
  CHECK((a.attributes & 0x834) == (want ? 0x4u : 0u), vol);
  char list[64];
  CHECK(zu_syscall(NR_listxattr, long(path), long(list), long(sizeof list)) == 0, vol);
  CHECK(zu_syscall(NR_listxattr, long(path), 0, 0) == 0, vol);
  CHECK(zu_syscall(NR_getxattr, long(path), long("user.missing"), long(list), long(sizeof list)) == -ENODATA, vol);
  CHECK(zu_syscall(NR_getxattr, long(path), long("trusted.missing"), 0, 0) == -ENODATA, vol);
}

void check_volume(const char *vol, unsigned long flags, const char *options, u32 file_flags) {
  char manifest[16384];
  char src[32], path[320];
  snprintf(src, sizeof src, "ubi0:%s", vol);
  long r = mount(src, MNT, "ubifs", flags, options);
  CHECK(r == 0, vol);
  if (r)
    return;
  snprintf(path, sizeof path, "%s/MANIFEST", MNT);
  long fd = open(path, O_RDONLY);
  long n = fd < 0 ? fd : read(int(fd), manifest, sizeof manifest - 1);
  close(int(fd));
  CHECK(n > 0 && n < long(sizeof manifest) - 1, vol);
  long lines = 0;
  if (n > 0) {
    manifest[n] = 0;
    for (const char *line = manifest; *line;) {
      check_entry(line);
      lines++;
      while (*line && *line != '\n')
        line++;
      if (*line)
        line++;
    }
  }
  CHECK(lines > MANY && count_tree(MNT, 0) == lines + 1, vol);  // and MANIFEST
  check_listing("many", "keys", true, vol);

  attrs a{};
  snprintf(path, sizeof path, "%s/a/missing", MNT);
  CHECK(lstat_of(path, &a) == -ENOENT, vol);
  char longname[300];
  snprintf(path, sizeof path, "%s/", MNT);
  long len = long(strlen(path));
  for (int i = 0; i < 256; i++)
    longname[i] = 'n';
  longname[256] = 0;
  snprintf(path + len, sizeof path - size_t(len), "%s", longname);
  CHECK(lstat_of(path, &a) == -ENAMETOOLONG, vol);
  if (flags & MS_RDONLY) {
    snprintf(path, sizeof path, "%s/new", MNT);
    CHECK(open(path, O_RDWR | 0x100, 0644) == -EROFS, vol);
  }
  check_flags_and_xattrs(vol, file_flags);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, vol);
  if (!failures)
    printf("board_ubifs_tree: volume %s: %ld entries equal their source\n", vol, lines);
}

// The free blocks statfs reports for the mount.
long free_blocks() {
  unsigned r[17] = {};
  return zu_syscall(4099 /* statfs */, long(MNT), long(r)) == 0 ? long(r[4]) : -1;
}

// Two tasks syncing at once: one commits, the other waits for it, both
// succeed; the next mount reads back what the commit wrote and reports the
// same free space.
void check_commit(const char *vol) {
  char src[32];
  snprintf(src, sizeof src, "ubi0:%s", vol);
  CHECK(mount(src, MNT, "ubifs", 0, nullptr) == 0, vol);
  long before = free_blocks();
  long pids[2];
  for (long &pid : pids) {
    pid = fork();
    if (pid == 0) {
      long fd = open(MNT, O_RDONLY);
      long r = fd < 0 ? fd : zu_syscall(NR_syncfs, fd);
      zu_syscall(NR_exit_group, r == 0 ? 0 : 1);
    }
    CHECK(pid > 0, vol);
  }
  for (long pid : pids) {
    int status = -1;
    CHECK(pid > 0 && wait4(pid, &status, 0) == pid && status == 0, vol);
  }
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, vol);
  CHECK(mount(src, MNT, "ubifs", 0, nullptr) == 0, vol);
  long after = free_blocks();
  CHECK(before > 0 && after == before, vol);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, vol);
  if (!failures)
    printf("board_ubifs_tree: volume %s: two syncs at once committed, %ld free blocks read back\n", vol, after);
}

// Names sharing four leading bytes share their hash: a lookup tells them
// apart by name; offsets cannot, but a listing resumes at the entry it saved.
void check_collisions() {
  const char *vol = "testhash";
  long r = mount("ubi0:testhash", MNT, "ubifs", MS_RDONLY, nullptr);
  CHECK(r == 0, vol);
  if (r)
    return;
  int right = 0;
  for (int i = 0; i < MANY; i++) {
    char path[64], text[16], want[16];
    snprintf(path, sizeof path, "%s/noon/xyyx%03d", MNT, i);
    snprintf(want, sizeof want, "%d\n", i);
    long fd = open(path, O_RDONLY);
    long n = fd < 0 ? fd : read(int(fd), text, sizeof text - 1);
    close(int(fd));
    if (n > 0) {
      text[n] = 0;
      right += !strcmp(text, want);
    }
  }
  CHECK(right == MANY, vol);
  attrs a{};
  CHECK(lstat_of("/tmp/ubifs/noon/xyyx150", &a) == -ENOENT, vol);
  check_listing("noon", "xyyx", false, vol);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, vol);
  if (!failures)
    printf("board_ubifs_tree: volume testhash: %d colliding names found and listed\n", right);
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(MNT), 0755);
  check_commit("zlib");
  check_volume("zlib", 0, nullptr, 0x4);
  // Sequential reads of the big file go through runs of blocks.
  check_volume("none", MS_RDONLY, "bulk_read", 0);
  check_collisions();
  return failures ? 1 : 0;
}
