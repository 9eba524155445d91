// Volumes of tests/boot/ubifs_inum_image.py whose master nodes name a
// highest inode number (64, 68) below the numbers their index holds (65 to
// 70): directories and files created there take numbers of their own, so
// after the creates and again after a new mount every name keeps its kind
// and bytes, no two names share an inode number and each directory lists
// exactly its names under those numbers. On "csq", whose directory "d" and
// file "fa" say they were created after their entry "inner" and their data,
// the listing of "d" stops before that entry, which is still found by name,
// and reading "fa" fails. Volumes whose index loops back to the root
// ("iself", "iparent") or is in order inside each node but not across them
// ("iorder") are refused with EINVAL and "bad index node", with memory
// flat. So is "icollide", whose run of entries of one hash is out of name
// order inside an index node; on "icross", where it is so across two nodes,
// a listing of the root ends, with no name twice.
// It runs on the qvfen-c board's NAND only.
#include "board_common.h"

using namespace zu;

namespace {

constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, STATX_BASIC = 0x7ff;
constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr unsigned S_IFMT = 0170000, S_IFREG = 0100000, S_IFDIR = 0040000;
constexpr const char *MNT = "/tmp/inum";

int failures;
const char *volume = "";

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_inum: FAILED: line %d: %s (%s: %s)\n", line, what, volume, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

// A name below the mount point and its bytes; none for a directory.
struct entry {
  const char *rel;
  const char *data;
};
constexpr entry MADE[] = {{"fa", "data of fa\n"}, {"fb", "data of fb\n"}, {"fc", "data of fc\n"},
                          {"fd", "data of fd\n"}, {"d", nullptr},         {"d/inner", "inner data\n"}};
constexpr entry CREATED[] = {{"nd0", nullptr}, {"nd0/x", "x\n"}, {"n1", "v1"},   {"n2", "v2"},
                             {"n3", "v3"},     {"n4", "v4"},     {"d/n5", "v5"}, {"d/nd6", nullptr}};
constexpr int N_MADE = sizeof MADE / sizeof MADE[0], N_ALL = N_MADE + sizeof CREATED / sizeof CREATED[0];

const entry &entry_at(int i) { return i < N_MADE ? MADE[i] : CREATED[i - N_MADE]; }

const char *at(const char *rel) {
  static char bufs[2][128];
  static int next;
  char *p = bufs[next++ & 1];
  snprintf(p, 128, "%s/%s", MNT, rel);
  return p;
}

// The inode number and type bits of a name, or a negative error.
long stat_of(const char *rel, u64 *ino, unsigned *mode) {
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(at(rel)), AT_SYMLINK_NOFOLLOW, STATX_BASIC, long(stx));
  if (r < 0)
    return r;
  *mode = *reinterpret_cast<u16 *>(stx + 28) & S_IFMT;
  *ino = *reinterpret_cast<u64 *>(stx + 32);
  return 0;
}

bool holds(const char *rel, const char *data) {
  char buf[64];
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return false;
  long n = read(int(fd), buf, sizeof buf);
  close(int(fd));
  return n == long(strlen(data)) && !strncmp(buf, data, size_t(n));
}

// The first n names: each of its kind with its bytes, no two sharing an
// inode number, and each directory listing exactly its names with theirs.
void check_names(int n) {
  u64 ino[N_ALL] = {};
  for (int i = 0; i < n; i++) {
    const entry &e = entry_at(i);
    unsigned mode = 0;
    CHECK(stat_of(e.rel, &ino[i], &mode) == 0 && mode == (e.data ? S_IFREG : S_IFDIR), e.rel);
    if (e.data)
      CHECK(holds(e.rel, e.data), e.rel);
    for (int j = 0; j < i; j++)
      CHECK(ino[i] != ino[j], e.rel);
  }
  static const char *const DIRS[] = {"", "d", "nd0", "d/nd6"};
  for (const char *dir : DIRS) {
    long fd = open(at(dir), O_RDONLY | O_DIRECTORY);
    int want = 0, seen = 0;
    for (int i = 0; i < n; i++) {
      const char *rel = entry_at(i).rel;
      long len = 0;  // of the directory part of rel
      for (long k = 0; rel[k]; k++)
        if (rel[k] == '/')
          len = k;
      want += long(strlen(dir)) == len && !strncmp(rel, dir, size_t(len));
    }
    if (fd < 0) {
      CHECK(want == 0, dir);
      continue;
    }
    u8 buf[512];
    long got;
    while ((got = getdents64(int(fd), buf, sizeof buf)) > 0) {
      for (long off = 0; off < got;) {
        auto *d = reinterpret_cast<dirent64 *>(buf + off);
        off += d->d_reclen;
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
          continue;
        char rel[64];
        snprintf(rel, sizeof rel, *dir ? "%s/%s" : "%s%s", dir, d->d_name);
        int k = 0;
        while (k < n && strcmp(entry_at(k).rel, rel))
          k++;
        CHECK(k < n && d->d_ino == ino[k], rel);
        seen++;
      }
    }
    close(int(fd));
    CHECK(got == 0 && seen == want, dir);
  }
}

void create_names() {
  for (const entry &e : CREATED) {
    if (!e.data) {
      CHECK(zu_syscall(NR_mkdir, long(at(e.rel)), 0755) == 0, e.rel);
      continue;
    }
    long fd = open(at(e.rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && write(int(fd), e.data, strlen(e.data)) == long(strlen(e.data)) && close(int(fd)) == 0, e.rel);
  }
}

long mount_vol(const char *vol) {
  char src[32];
  snprintf(src, sizeof src, "ubi0:%s", vol);
  return mount(src, MNT, "ubifs", 0, nullptr);
}

void check_volume(const char *vol) {
  volume = vol;
  CHECK(mount_vol(vol) == 0, "mount");
  check_names(N_MADE);
  create_names();
  check_names(N_ALL);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "unmount");
  CHECK(mount_vol(vol) == 0, "second mount");
  check_names(N_ALL);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "second unmount");
}

void check_late_directory() {
  volume = "csq";
  CHECK(mount_vol(volume) == 0, "mount");
  long fd = open(at("d"), O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0, "d");
  u8 buf[512];
  long got;
  bool inner = false;
  while ((got = getdents64(int(fd), buf, sizeof buf)) > 0)
    for (long off = 0; off < got;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      inner = inner || !strcmp(d->d_name, "inner");
    }
  close(int(fd));
  CHECK(got == 0 && !inner, "d");
  CHECK(holds("d/inner", "inner data\n"), "d/inner");
  fd = open(at("fa"), O_RDONLY);
  CHECK(fd >= 0 && read(int(fd), buf, sizeof buf) < 0, "fa");
  close(int(fd));
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "unmount");
}

// A volume whose index no walk may follow: the mount is refused with the
// message, and what it read is given back.
void check_refused(const char *vol, const char *message) {
  volume = vol;
  unsigned long before = meminfo_kib("MemFree");
  long r = mount_vol(vol);
  CHECK(r == -EINVAL, "mount");
  if (r == 0)
    zu_syscall(NR_umount2, long(MNT), 0);
  unsigned long after = meminfo_kib("MemFree");
  printf("board_ubifs_inum: %s: mount %ld, MemFree %lu -> %lu kB\n", vol, r, before, after);
  CHECK(after + 256 >= before, "memory");
  CHECK(kmsg_has(message), message);
}

// A volume whose run of colliding entries is out of name order across two
// index nodes: a listing of the root ends, with no name twice, and when it
// meets the run's disorder it ends with EUCLEAN and says so.
void check_unordered(const char *vol) {
  volume = vol;
  CHECK(mount_vol(vol) == 0, "mount");
  long fd = open(MNT, O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0, "root");
  char seen[64][16];
  int n = 0, calls = 0;
  bool twice = false;
  u8 buf[256];
  long got = 0;
  while (fd >= 0 && calls++ < 100 && (got = getdents64(int(fd), buf, sizeof buf)) > 0)
    for (long off = 0; off < got;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      for (int k = 0; k < n; k++)
        twice = twice || !strcmp(seen[k], d->d_name);
      if (n < 64)
        snprintf(seen[n++], sizeof seen[0], "%s", d->d_name);
    }
  printf("board_ubifs_inum: %s: %d names in %d calls, then %ld\n", vol, n, calls, got);
  CHECK(calls < 100, "the listing ends");
  CHECK(got == 0 || (got == -EUCLEAN && kmsg_has("does not follow")), "the listing's end");
  CHECK(!twice, "a name listed twice");
  if (fd >= 0)
    close(int(fd));
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "unmount");
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(MNT), 0755);
  check_volume("i64");
  check_volume("i68");
  check_late_directory();
  check_refused("iself", "bad index node: level 1 under a node of level 1");
  check_refused("iparent", "bad index node: level 2 under a node of level 1");
  check_refused("iorder", "bad index node: first key below its branch");
  check_refused("icollide", "entries 6 and 7 of one hash are out of name order");
  check_unordered("icross");
  if (!failures)
    printf("board_ubifs_inum: new inodes take numbers of their own and keep them after a new mount\n");
  return failures ? 1 : 0;
}
