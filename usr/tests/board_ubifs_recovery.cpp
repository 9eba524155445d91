// Power cuts on a UBIFS volume, driven by tests/boot/ubifs_recovery_boot.py
// over one NAND file booted several times. The word "ubifs_rcv=PHASE[:ARGS]"
// on the kernel command line picks what a boot does:
//   work           with the five global self-check switches on, writes and
//                  fsyncs files and a directory, renames with a whiteout,
//                  links an unnamed temporary file after a sync, unlinks an
//                  open file, syncs, then fills the volume, deletes and
//                  fills again; each "synced WHAT" line follows a sync that
//                  returned;
//   check:N,FLAGS  mounts (the recovery) and finds files f1..fN and the
//                  items of FLAGS (d directory, w whiteout, l linked
//                  temporary file, u unlinked file gone) whole, writes more,
//                  syncs, and finds it all again after a new mount;
//   ro:N,FLAGS     the same after reading the synced files from a read-only
//                  mount remounted read-write;
//   debug          on UBI device 10: the switch files, the per-mount
//                  directory "ubi10_100" of volume 100, and an emulated
//                  power cut, with the figure of the recovery mount after it.
// It runs on the qvfen-c board's NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000, STATX_BASIC = 0x7ff;
constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, O_TMPFILE = 0x400000 | O_DIRECTORY;
constexpr unsigned S_IFMT = 0170000, S_IFCHR = 0020000;
constexpr unsigned RENAME_WHITEOUT = 4;
constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr const char *MNT = "/tmp/ubifs", *DBG = "/sys/kernel/debug/ubifs";
constexpr int FILES = 6;

int failures;

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_recovery: FAILED: line %d: %s (%s)\n", line, what, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

const char *at(const char *rel) {
  static char bufs[4][160];
  static int next;
  char *p = bufs[next++ & 3];
  snprintf(p, 160, "%s/%s", MNT, rel);
  return p;
}

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

u8 pattern(long i, int seed) { return u8((i * 7 + i / 4096 + seed * 31) & 0xff); }
long file_size(int k) { return 3000L * k + 500; }

// Writes n bytes of the seed's pattern to fd from its offset; 0 or the error.
long put_pattern(long fd, long n, int seed) {
  u8 buf[1024];
  for (long off = 0; off < n;) {
    long k = n - off < long(sizeof buf) ? n - off : long(sizeof buf);
    for (long i = 0; i < k; i++)
      buf[i] = pattern(off + i, seed);
    long w = write(int(fd), buf, size_t(k));
    if (w < 0)
      return w;
    off += w;
  }
  return 0;
}

// Creates rel with n bytes of the pattern, fsynced when asked; 0 or the error.
long write_file(const char *rel, long n, int seed, bool fsync) {
  long fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return fd;
  long err = put_pattern(fd, n, seed);
  if (!err && fsync)
    err = zu_syscall(NR_fsync, fd);
  close(int(fd));
  return err;
}

bool has_pattern(const char *rel, long n, int seed) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return false;
  u8 buf[1024];
  long off = 0, k;
  bool ok = true;
  while ((k = read(int(fd), buf, sizeof buf)) > 0) {
    for (long i = 0; i < k; i++)
      ok = ok && buf[i] == pattern(off + i, seed);
    off += k;
  }
  close(int(fd));
  return ok && k == 0 && off == n;
}

long stat_mode(const char *path, unsigned *mode, unsigned *rdev) {
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(path), AT_SYMLINK_NOFOLLOW, STATX_BASIC, long(stx));
  if (r < 0)
    return r;
  *mode = *reinterpret_cast<u16 *>(stx + 28);
  *rdev = *reinterpret_cast<u32 *>(stx + 128) << 8 | *reinterpret_cast<u32 *>(stx + 132);
  return 0;
}

// Writes text to a debug file: the call's result.
long put(const char *path, const char *text, size_t n) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, n);
  close(int(fd));
  return r;
}
long put(const char *path, const char *text) { return put(path, text, strlen(text)); }

// Reads a debug file into buf (terminated): the call's result.
long get(const char *path, char *buf, size_t room) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), buf, room - 1);
  close(int(fd));
  buf[r > 0 ? r : 0] = 0;
  return r;
}

void mount_debugfs() {
  zu_syscall(NR_mkdir, long("/sys/kernel/debug"), 0755);
  mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
}

// Every global self-check switch on for the mounts of this boot.
void switches_on() {
  mount_debugfs();
  static const char *const names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs"};
  for (const char *name : names) {
    char path[96];
    snprintf(path, sizeof path, "%s/%s", DBG, name);
    CHECK(put(path, "1\n") == 2, name);
  }
}

// A stamped kernel-log line: the driver tells from them which flash
// operations each step made and what was synced before a cut (the kernel
// log reaches the console at once).
void klog(const char *kind, const char *what) {
  char line[64];
  int n = snprintf(line, sizeof line, "ubifs_rcv %s %s\n", kind, what);
  long fd = open("/dev/kmsg", O_WRONLY);
  if (fd >= 0) {
    write(int(fd), line, size_t(n));
    close(int(fd));
  }
}
void mark(const char *what) { klog("mark", what); }
void synced(const char *what) { klog("synced", what); }

void work() {
  switches_on();
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, "compr=none") == 0, "mount");
  mark("files");
  for (int k = 1; k <= FILES; k++) {
    char name[8];
    snprintf(name, sizeof name, "f%d", k);
    if (write_file(name, file_size(k), k, true) == 0)
      synced(name);
  }
  mark("dir");
  zu_syscall(NR_mkdir, long(at("d")), 0755);
  long dfd = open(at("d"), O_RDONLY | O_DIRECTORY);
  if (write_file("d/g", 7000, 40, true) == 0 && zu_syscall(NR_fsync, dfd) == 0)
    synced("d");
  close(int(dfd));
  mark("whiteout");
  if (write_file("w-src", 2000, 41, true) == 0 &&
      zu_syscall(NR_renameat2, AT_FDCWD, long(at("w-src")), AT_FDCWD, long(at("w-dst")), RENAME_WHITEOUT) == 0 &&
      zu_syscall(NR_sync) == 0)
    synced("w");
  mark("linked");
  long tfd = open(MNT, O_TMPFILE | O_RDWR, 0600);
  if (tfd >= 0 && put_pattern(tfd, 5000, 42) == 0 && zu_syscall(NR_sync) == 0 &&
      zu_syscall(NR_linkat, tfd, long(""), AT_FDCWD, long(at("linked")), AT_EMPTY_PATH) == 0 &&
      zu_syscall(NR_sync) == 0)
    synced("l");
  close(int(tfd));
  // Unlinked while open: an orphan that a recovery must delete.
  mark("unlinked");
  long ufd = open(at("u"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (ufd >= 0 && put_pattern(ufd, 8000, 43) == 0 && zu_syscall(NR_fsync, ufd) == 0 &&
      zu_syscall(NR_unlink, long(at("u"))) == 0 && zu_syscall(NR_sync) == 0)
    synced("u");
  // Fill, delete, fill again: garbage collection moves what stays.
  for (int round = 0; round < 2; round++) {
    mark(round ? "refill" : "fill");
    int n = 0;
    long err = 0;
    while (!err && n < 200) {
      char name[16];
      snprintf(name, sizeof name, "fill%d", n++);
      err = write_file(name, 64 * 1024, 50 + n, false);
    }
    CHECK(err == -ENOSPC, "the fill ends with ENOSPC");
    for (int i = 0; i < n; i++) {
      char name[16];
      snprintf(name, sizeof name, "fill%d", i);
      zu_syscall(NR_unlink, long(at(name)));
    }
    printf("fill round %d: %d files\n", round, n);
  }
  close(int(ufd));
  mark("final");
  if (zu_syscall(NR_sync) == 0)
    synced("all");
  mark("end");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  printf("work done\n");
}

// Finds what the cut run had synced.
void verify(int files, const char *flags, bool written_after) {
  for (int k = 1; k <= files; k++) {
    char name[8];
    snprintf(name, sizeof name, "f%d", k);
    CHECK(has_pattern(name, file_size(k), k), name);
  }
  for (const char *f = flags; *f; f++) {
    unsigned mode = 0, rdev = 1;
    switch (*f) {
      case 'd':
        CHECK(has_pattern("d/g", 7000, 40), "directory");
        break;
      case 'w':
        CHECK(has_pattern("w-dst", 2000, 41), "renamed");
        CHECK(stat_mode(at("w-src"), &mode, &rdev) == 0 && (mode & S_IFMT) == S_IFCHR && rdev == 0, "whiteout");
        break;
      case 'l':
        CHECK(has_pattern("linked", 5000, 42), "linked temporary file");
        break;
      case 'u':
        CHECK(stat_mode(at("u"), &mode, &rdev) == -ENOENT, "unlinked file");
        break;
    }
  }
  if (written_after)
    CHECK(has_pattern("after", 9000, 60), "written after the recovery");
}

void more_writes_and_remount(int files, const char *flags) {
  CHECK(write_file("after", 9000, 60, true) == 0, "write after the recovery");
  CHECK(zu_syscall(NR_sync) == 0, "sync");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, nullptr) == 0, "mount again");
  verify(files, flags, true);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount again");
}

void check_phase(const char *args, bool ro) {
  int files = 0;
  while (*args >= '0' && *args <= '9')
    files = files * 10 + (*args++ - '0');
  const char *flags = *args == ',' ? args + 1 : "";
  switches_on();
  if (ro) {
    CHECK(mount("ubi0:rw", MNT, "ubifs", MS_RDONLY, nullptr) == 0, "read-only mount");
    for (int k = 1; k <= files; k++) {
      char name[8];
      snprintf(name, sizeof name, "f%d", k);
      CHECK(has_pattern(name, file_size(k), k), name);
    }
    CHECK(mount("ubi0:rw", MNT, "ubifs", MS_REMOUNT, nullptr) == 0, "remount read-write");
  } else {
    CHECK(mount("ubi0:rw", MNT, "ubifs", 0, nullptr) == 0, "mount");
  }
  verify(files, flags, false);
  more_writes_and_remount(files, flags);
  printf("check done\n");
}

void debug_phase() {
  mount_debugfs();
  char buf[32];
  const char *g = "/sys/kernel/debug/ubifs/chk_general";
  CHECK(get(g, buf, sizeof buf) == 2 && !strcmp(buf, "0\n"), "global switch starts off");
  CHECK(put(g, "yes") == -EINVAL, "only 0 and 1");
  CHECK(put(g, "", 0) == -EINVAL, "an empty write");
  CHECK(put(g, "10") == 2, "the first byte counts");
  CHECK(get(g, buf, sizeof buf) == 2 && !strcmp(buf, "1\n"), "global switch on");
  CHECK(put(g, "0") == 1, "off again");

  CHECK(mount("ubi10:v100", MNT, "ubifs", 0, nullptr) == 0, "mount of device 10, volume 100");
  const char *dir = "/sys/kernel/debug/ubifs/ubi10_100";
  char path[96];
  snprintf(path, sizeof path, "%s/dump_tnc", dir);
  CHECK(get(path, buf, sizeof buf) == -EINVAL, "reading a dump file");
  CHECK(put(path, "x") == 1, "dumping the TNC");
  snprintf(path, sizeof path, "%s/chk_general", dir);
  CHECK(get(path, buf, sizeof buf) == 2 && !strcmp(buf, "0\n"), "per-mount switch");
  snprintf(path, sizeof path, "%s/ro_error", dir);
  CHECK(get(path, buf, sizeof buf) == 2 && !strcmp(buf, "0\n"), "ro_error");
  CHECK(write_file("kept", 6000, 70, true) == 0, "write before the cut");

  snprintf(path, sizeof path, "%s/tst_recovery", dir);
  CHECK(put(path, "1") == 1, "emulation on");
  long err = 0;
  int n = 0;
  // The emulation may cut only after a delay of up to 60 s: each round
  // also sleeps 20 ms, so 4000 rounds outlast the longest delay.
  for (; !err && n < 4000; n++) {
    char name[16];
    snprintf(name, sizeof name, "cut%d", n % 8);
    err = write_file(name, 3000, 71, true);
    if (!err)
      err = zu_syscall(NR_sync);
    long pause[2] = {0, 20000000};
    if (!err)
      zu_syscall(NR_nanosleep, long(pause), 0);
  }
  printf("emulated cut after %d rounds: error %ld\n", n, err);
  CHECK(err == -EROFS, "the cut fails the change");
  CHECK(write_file("later", 100, 72, true) == -EROFS, "a later write");
  CHECK(zu_syscall(NR_mkdir, long(at("later-dir")), 0755) == -EROFS, "a later mkdir");
  CHECK(zu_syscall(NR_unlink, long(at("kept"))) == -EROFS, "a later unlink");
  snprintf(path, sizeof path, "%s/ro_error", dir);
  CHECK(get(path, buf, sizeof buf) == 2 && !strcmp(buf, "1\n"), "read-only after the cut");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount after the cut");

  u32 t0 = count();
  long m = mount("ubi10:v100", MNT, "ubifs", 0, nullptr);
  u32 spent = (count() - t0) * 2;
  CHECK(m == 0, "the mount after the cut");
  printf("ubifs bench: recovery mount of a 100-LEB volume cut in a journal write %u instructions\n", spent);
  CHECK(has_pattern("kept", 6000, 70), "synced before the cut");
  CHECK(write_file("after", 4000, 73, true) == 0, "write after the recovery");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount("ubi10:v100", MNT, "ubifs", 0, nullptr) == 0, "clean mount");
  CHECK(has_pattern("after", 4000, 73), "written after the recovery");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  printf("debug done\n");
}

// The value of "ubifs_rcv=" on the kernel command line, or null.
const char *phase(char *buf, size_t room) {
  long fd = open("/proc/cmdline", O_RDONLY);
  if (fd < 0)
    return nullptr;
  long n = read(int(fd), buf, room - 1);
  close(int(fd));
  if (n <= 0)
    return nullptr;
  buf[n] = 0;
  char *p = buf;
  while (*p && strncmp(p, "ubifs_rcv=", 10))
    p++;
  if (!*p)
    return nullptr;
  p += 10;
  char *e = p;
  while (*e && *e != ' ' && *e != '\n')
    e++;
  *e = 0;
  return p;
}

}  // namespace

int main(int, char **, char **) {
  char cmdline[512];
  const char *p = phase(cmdline, sizeof cmdline);
  zu_syscall(NR_mkdir, long(MNT), 0755);
  if (!p || !strcmp(p, "work"))
    work();
  else if (!strncmp(p, "check:", 6))
    check_phase(p + 6, false);
  else if (!strncmp(p, "ro:", 3))
    check_phase(p + 3, true);
  else if (!strcmp(p, "debug"))
    debug_phase();
  else
    CHECK(false, p);
  return failures ? 1 : 0;
}
