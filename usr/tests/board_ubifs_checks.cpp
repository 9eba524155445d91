// The UBIFS self-checks and the memory shrinker of its index cache on
// volume "rw" of tests/boot/ubifs_tree_image.py. With the five global
// check switches of the debug file system on, a write workload (directories,
// files written and fsynced, renames, links, unlinks, truncation, sync), an
// unmount and a new mount (which checks the whole file system), a remount
// read-only and back, must leave no UBIFS error or broken invariant in the
// kernel log. Then, with the switches off, the budgeting dump's count of
// clean index nodes must fall when vm.drop_caches is written 2, and every
// file must still be found. It runs on the qvfen-c board's NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, STATX_BASIC = 0x7ff, MS_RDONLY = 1,
               MS_REMOUNT = 32;
constexpr const char *MNT = "/tmp/ubifs", *DBG = "/sys/kernel/debug/ubifs";
constexpr int FILES = 300;

int failures;

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_checks: FAILED: line %d: %s (%s)\n", line, what, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

const char *at(const char *rel) {
  static char bufs[4][320];
  static int next;
  char *p = bufs[next++ & 3];
  snprintf(p, 320, "%s/%s", MNT, rel);
  return p;
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// Writes n bytes of a pattern chosen by seed, fsynced.
bool write_file(const char *rel, long n, int seed) {
  long fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  u8 buf[512];
  bool ok = true;
  for (long done = 0; ok && done < n;) {
    long k = n - done < long(sizeof buf) ? n - done : long(sizeof buf);
    for (long i = 0; i < k; i++)
      buf[i] = u8((done + i) * 13 + seed);
    ok = write(int(fd), buf, size_t(k)) == k;
    done += k;
  }
  ok = ok && zu_syscall(NR_fsync, fd) == 0;
  close(int(fd));
  return ok;
}

bool has_file(const char *rel, long n, int seed) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return false;
  u8 buf[512];
  long done = 0;
  bool ok = true;
  for (long got; ok && (got = read(int(fd), buf, sizeof buf)) > 0; done += got)
    for (long i = 0; i < got && ok; i++)
      ok = buf[i] == u8((done + i) * 13 + seed);
  close(int(fd));
  return ok && done == n;
}

bool exists(const char *rel) {
  u8 stx[256];
  return zu_syscall(NR_statx, AT_FDCWD, long(at(rel)), AT_SYMLINK_NOFOLLOW, STATX_BASIC, long(stx)) == 0;
}

void set_switches(const char *value) {
  static const char *const names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs"};
  for (const char *name : names) {
    char path[96];
    snprintf(path, sizeof path, "%s/%s", DBG, name);
    CHECK(put(path, value) == long(strlen(value)), name);
  }
}

void workload() {
  CHECK(zu_syscall(NR_mkdir, long(at("d")), 0755) == 0, "mkdir d");
  CHECK(zu_syscall(NR_mkdir, long(at("d/sub")), 0755) == 0, "mkdir d/sub");
  CHECK(zu_syscall(NR_mkdir, long(at("many")), 0755) == 0, "mkdir many");
  for (int i = 0; i < FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "many/f%d", i);
    CHECK(write_file(name, 100 + i, i), name);
  }
  CHECK(write_file("d/big", 70000, 1), "big file");
  CHECK(write_file("d/sub/small", 4097, 2), "small file");
  CHECK(zu_syscall(NR_renameat2, AT_FDCWD, long(at("d/sub/small")), AT_FDCWD, long(at("d/moved")), 0) == 0,
        "rename");
  CHECK(zu_syscall(NR_linkat, AT_FDCWD, long(at("d/big")), AT_FDCWD, long(at("d/sub/hard")), 0) == 0, "link");
  CHECK(zu_syscall(NR_unlinkat, AT_FDCWD, long(at("many/f7")), 0) == 0, "unlink");
  CHECK(zu_syscall(NR_truncate, long(at("d/big")), 5000) == 0, "truncate");
  CHECK(write_file("many/f7", 77, 7), "rewrite after unlink");
  CHECK(zu_syscall(NR_sync) == 0, "sync");
}

void read_back() {
  CHECK(has_file("d/big", 5000, 1), "truncated file");
  CHECK(has_file("d/sub/hard", 5000, 1), "its link");
  CHECK(has_file("d/moved", 4097, 2), "renamed file");
  CHECK(!exists("d/sub/small"), "the old name is gone");
  CHECK(has_file("many/f7", 77, 7), "rewritten file");
  CHECK(has_file("many/f299", 399, 299), "last of many");
}

// The per-mount debug directory of the mount: "ubi0_<volume id>".
bool find_mount_dir(char *dir, size_t room) {
  for (int vol = 0; vol < 16; vol++) {
    snprintf(dir, room, "%s/ubi0_%d", DBG, vol);
    char path[128];
    snprintf(path, sizeof path, "%s/dump_budg", dir);
    long fd = open(path, O_WRONLY);
    if (fd >= 0) {
      close(int(fd));
      return true;
    }
  }
  return false;
}

// The clean index-node count of the latest budgeting dump in the kernel log.
long last_clean_zn_cnt() {
  static char rec[1024];
  const char *key = "clean_zn_cnt ";
  size_t n = strlen(key);
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  long value = -1;
  for (long got; fd >= 0 && (got = read(int(fd), rec, sizeof(rec) - 1)) > 0;) {
    rec[got] = 0;
    for (long i = 0; i + long(n) <= got; i++) {
      if (strncmp(rec + i, key, n))
        continue;
      long v = 0;
      for (const char *p = rec + i + n; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
      value = v;
    }
  }
  close(int(fd));
  return value;
}

long dumped_clean_zn_cnt(const char *dir) {
  char path[128];
  snprintf(path, sizeof path, "%s/dump_budg", dir);
  CHECK(put(path, "1") == 1, "dump_budg");
  return last_clean_zn_cnt();
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long("/sys/kernel/debug"), 0755);
  mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
  zu_syscall(NR_mkdir, long(MNT), 0755);
  set_switches("1");
  if (mount("ubi0:rw", MNT, "ubifs", 0, nullptr) != 0) {
    printf("board_ubifs_checks: FAILED: cannot mount ubi0:rw\n");
    return 1;
  }
  workload();
  read_back();
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, nullptr) == 0, "mount with the checks");
  read_back();
  CHECK(mount("ubi0:rw", MNT, "ubifs", MS_REMOUNT | MS_RDONLY, nullptr) == 0, "remount read-only");
  CHECK(mount("ubi0:rw", MNT, "ubifs", MS_REMOUNT, nullptr) == 0, "remount read-write");
  CHECK(write_file("after", 3000, 3), "write after the remounts");
  CHECK(zu_syscall(NR_sync) == 0, "sync");
  CHECK(!kmsg_has("UBIFS error"), "no self-check failed");
  CHECK(!kmsg_has("UBIFS assert failed"), "no broken invariant");
  set_switches("0");

  // A fresh mount reads the index as lookups need it.
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, nullptr) == 0, "mount for the shrinker");
  char dir[96];
  CHECK(find_mount_dir(dir, sizeof dir), "the mount's debug directory");
  for (int i = 0; i < FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "many/f%d", i);
    CHECK(exists(name), name);
  }
  long before = dumped_clean_zn_cnt(dir);
  CHECK(put("/proc/sys/vm/drop_caches", "2\n") == 2, "drop_caches");
  long after = dumped_clean_zn_cnt(dir);
  CHECK(before > 0 && after >= 0 && after < before, "the shrinker freed clean znodes");
  printf("board_ubifs_checks: clean znodes %ld before and %ld after dropping caches\n", before, after);
  for (int i = 0; i < FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "many/f%d", i);
    CHECK(exists(name), name);
  }
  read_back();
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  if (failures)
    return 1;
  printf("board_ubifs_checks: a workload passes every self-check and the shrinker frees clean znodes\n");
  return 0;
}
