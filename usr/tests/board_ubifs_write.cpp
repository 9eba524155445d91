// Changes to a UBIFS volume (volume "rw" of tests/boot/ubifs_tree_image.py,
// made empty by mkfs.ubifs) through the file calls, checked once while
// mounted and again after an unmount and a new mount, which replays the
// journal: every namespace call (create, mkdir, mknod, symbolic links,
// links, unlink, rmdir, rename with no-replace, exchange and whiteout, an
// unnamed temporary file then linked), writes and truncation, extended
// attributes and inode flags; sync from two tasks at once; an LZO volume
// whose pages cannot be read. It prints the figures of the write and fsync
// and the sequential bulk read benchmarks. It runs on the qvfen-c board's
// NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000, STATX_BASIC = 0x7ff;
// These are the MIPS values of the open flags; O_CREAT, for example, is 0x40 on most other Linux
// ports. O_TMPFILE carries O_DIRECTORY because the path given with it names a directory.
constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, O_TMPFILE = 0x400000 | O_DIRECTORY;
constexpr unsigned S_IFMT = 0170000, S_IFDIR = 0040000, S_IFIFO = 0010000,
                   S_IFCHR = 0020000;
constexpr unsigned RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr unsigned FL_COMPR = 0x4, FL_IMMUTABLE = 0x10, FL_SECRM = 0x1;
constexpr const char *MNT = "/tmp/ubifs";

// A failed check does not stop the run; main turns a nonzero count into exit status 1. A forked
// child has its own copy, so work done in a child must report through its exit code instead.
int failures;

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_write: FAILED: line %d: %s (%s)\n", line, what, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

struct attrs {
  unsigned mode, nlink, rdev_major, rdev_minor;
  u64 size;
};

// Reads the fields at their fixed offsets in the 256-byte statx record. A symbolic link is
// reported itself, not its target. On an error *a keeps its old contents, so callers test the
// result before they look at the fields.
long stat_of(const char *rel, attrs *a) {
  char path[320];
  snprintf(path, sizeof path, "%s/%s", MNT, rel);
  u8 stx[256];
  long r = zu_syscall(NR_statx, AT_FDCWD, long(path), AT_SYMLINK_NOFOLLOW, STATX_BASIC, long(stx));
  if (r < 0)
    return r;
  a->mode = *reinterpret_cast<u16 *>(stx + 28);
  a->nlink = *reinterpret_cast<u32 *>(stx + 16);
  a->size = *reinterpret_cast<u64 *>(stx + 40);
  a->rdev_major = *reinterpret_cast<u32 *>(stx + 128);
  a->rdev_minor = *reinterpret_cast<u32 *>(stx + 132);
  return 0;
}

// Four buffers are used in turn, so one call can hold two paths, as rename2 does. A returned path
// lasts through the next three calls; the fourth overwrites it.
const char *at(const char *rel) {
  static char bufs[4][320];
  static int next;
  char *p = bufs[next++ & 3];
  snprintf(p, 320, "%s/%s", MNT, rel);
  return p;
}

// Reads the MIPS cycle counter from user mode; the .set lines allow the r2 instruction for this
// statement alone. Callers subtract two readings as u32, which stays right across one wrap: 0x10 -
// 0xFFFFFFF0 is 0x20. They then double the difference, so an interval must stay below 2^31 counts.
u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// i * 7 alone repeats after 256 bytes, so all pages would look alike. The i / 4096 term shifts
// each page: byte 0 is 0, byte 4096 is 1 and byte 8192 is 2, so a page read from the wrong place
// shows up.
u8 pattern(long i) { return u8((i * 7 + i / 4096) & 0xff); }

// Writes n bytes of the pattern from offset 0.
bool write_pattern(const char *rel, long n) {
  long fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  // 1000 does not divide 4096, so some writes cross a page boundary: the fifth piece covers bytes
  // 4000 to 4999.
  u8 buf[1000];
  for (long off = 0; off < n;) {
    long k = n - off < long(sizeof buf) ? n - off : long(sizeof buf);
    for (long i = 0; i < k; i++)
      buf[i] = pattern(off + i);
    // A short write counts as a failure, and the descriptor is closed before returning.
    if (write(int(fd), buf, size_t(k)) != k)
      return close(int(fd)), false;
    off += k;
  }
  return close(int(fd)) == 0;
}

// Whether the file holds exactly n bytes of the pattern.
bool has_pattern(const char *rel, long n) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return false;
  u8 buf[1500];
  long off = 0, k;
  bool ok = true;
  // Reading goes on after a mismatch, so off ends as the file's real length. At the end k tells
  // end of file (0) from a read error (negative), and off == n rejects a file that is too short or
  // too long.
  while ((k = read(int(fd), buf, sizeof buf)) > 0) {
    for (long i = 0; i < k; i++)
      ok = ok && buf[i] == pattern(off + i);
    off += k;
  }
  close(int(fd));
  return ok && k == 0 && off == n;
}

// Makes a single read and returns its count or the negative error. The buffer is not terminated,
// so callers must compare by length.
long read_all(const char *rel, char *buf, long room) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size_t(room));
  close(int(fd));
  return n;
}

long rename2(const char *a, const char *b, unsigned flags) {
  return zu_syscall(NR_renameat2, AT_FDCWD, long(at(a)), AT_FDCWD, long(at(b)), flags);
}

long setx(const char *rel, const char *name, const void *v, long n, int flags) {
  return zu_syscall(NR_setxattr, long(at(rel)), long(name), long(v), n, flags);
}
// Returns the length of the value. With n of 0 nothing is copied and the result is the size a
// buffer would need.
long getx(const char *rel, const char *name, void *v, long n) {
  return zu_syscall(NR_getxattr, long(at(rel)), long(name), long(v), n);
}
long listx(const char *rel, char *buf, long n) { return zu_syscall(NR_listxattr, long(at(rel)), long(buf), n); }

long get_flags(const char *rel, unsigned *flags) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return fd;
  long r = zu_syscall(NR_ioctl, fd, IOC_GETFLAGS, long(flags));
  close(int(fd));
  return r;
}
// The ioctl takes the whole flag word, not a bit to add to the present ones. A read-only
// descriptor is enough, which matters because an immutable file cannot be opened for writing.
long set_flags(const char *rel, unsigned flags) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return fd;
  long r = zu_syscall(NR_ioctl, fd, IOC_SETFLAGS, long(&flags));
  close(int(fd));
  return r;
}

// Runs fn as user 1000 in a child; its exit code is fn's result.
int as_user(int (*fn)()) {
  // The user id is dropped in a child so that the parent stays root for the later checks. An exit
  // status keeps 8 bits, so fn must return a small non-negative number; 99 means the id change
  // failed and 98 that the child did not exit normally.
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
      zu_syscall(NR_exit_group, 99);
    zu_syscall(NR_exit_group, fn());
  }
  int status = 0;
  wait4(pid, &status, 0);
  return exited(status) ? exit_code(status) : 98;
}

// A listing with the trusted name hidden, and the size query counting it.
int user_lists_attrs() {
  char buf[256];
  // The size query still counts the trusted name while the listing leaves it out. With the names
  // make_changes leaves, need is 33 and got is 23, as "trusted.t" and its zero take 10 bytes.
  long need = listx("x/host", nullptr, 0);
  long got = listx("x/host", buf, sizeof buf);
  bool hidden = got > 0 && got < need;
  for (long i = 0; i < got; i += long(strlen(buf + i)) + 1)
    hidden = hidden && strncmp(buf + i, "trusted.", 8);
  return hidden ? 0 : 1;
}

// Turns the negative error into a positive exit code for as_user: -EPERM becomes 1, and an
// unexpected success becomes 0.
int user_sets_immutable() { return int(-set_flags("flags/mine", FL_IMMUTABLE)); }

long mount_rw() { return mount("ubi0:rw", MNT, "ubifs", 0, nullptr); }

// The namespace, data, attribute and flag changes.
void make_changes() {
  // The steps build on one another and on the directories data, x and flags that main made.
  // check_changes holds the final state, so a step that leaves another name in "ns" must also be
  // added to the entry list there.
  attrs a{}, b{};
  // A 10-byte name grows its directory by ALIGN(56 + 10 + 1, 8).
  CHECK(zu_syscall(NR_mkdir, long(at("ns")), 0755) == 0, "mkdir");
  CHECK(stat_of("ns", &a) == 0 && a.size == 160 && a.nlink == 2, "new directory");
  CHECK(write_pattern("ns/abcdefghij", 3), "create");
  // 56 + 10 + 1 is 67, which rounds up to 72.
  CHECK(stat_of("ns", &b) == 0 && b.size == a.size + 72, "directory growth");
  CHECK(zu_syscall(NR_mkdir, long(at("ns/sub")), 0700) == 0, "mkdir");
  // The ".." of a subdirectory is a link to its parent, so the count goes from 2 to 3.
  CHECK(stat_of("ns", &a) == 0 && a.nlink == 3, "parent link");
  CHECK(zu_syscall(NR_mknod, long(at("ns/fifo")), S_IFIFO | 0640, 0) == 0, "fifo");
  CHECK(zu_syscall(NR_mknod, long(at("ns/tty")), S_IFCHR | 0600, (4 << 8) | 71) == 0, "char device");
  static char target[4097];
  for (int i = 0; i < 4096; i++)
    target[i] = char('a' + i % 26);
  // A zero at index 4095 leaves a string of 4095 bytes. Putting a letter back there makes it 4096
  // bytes long, ended by target[4096], which is zero because the array is static.
  target[4095] = 0;
  CHECK(zu_syscall(NR_symlink, long(target), long(at("ns/long-link"))) == 0, "4095-byte symlink");
  target[4095] = 'z';
  CHECK(zu_syscall(NR_symlink, long(target), long(at("ns/too-long"))) == -ENAMETOOLONG, "4096-byte symlink");
  CHECK(zu_syscall(NR_link, long(at("ns/abcdefghij")), long(at("ns/hard"))) == 0, "link");
  CHECK(write_pattern("ns/gone", 100) && zu_syscall(NR_unlink, long(at("ns/gone"))) == 0, "unlink");
  CHECK(write_pattern("ns/sub/inner", 10), "create in sub");
  CHECK(zu_syscall(NR_rmdir, long(at("ns/sub"))) == -ENOTEMPTY, "rmdir non-empty");
  CHECK(zu_syscall(NR_mkdir, long(at("ns/empty")), 0755) == 0 && zu_syscall(NR_rmdir, long(at("ns/empty"))) == 0,
        "rmdir");
  // Renames.
  CHECK(write_pattern("ns/r1", 11) && write_pattern("ns/r2", 22), "rename sources");
  // The two refused renames must leave both files alone. The different lengths, 11 and 22 bytes,
  // then show in check_changes which file ended up under which name.
  CHECK(rename2("ns/r1", "ns/r2", RENAME_NOREPLACE) == -EEXIST, "no-replace");
  CHECK(rename2("ns/r1", "ns/r2", 8) == -EINVAL, "rename flag 8");
  CHECK(rename2("ns/r1", "ns/r2", RENAME_EXCHANGE) == 0, "exchange");
  CHECK(rename2("ns/r2", "ns/sub/moved", 0) == 0, "move");
  CHECK(rename2("ns/r1", "ns/w", RENAME_WHITEOUT) == 0, "whiteout");
  CHECK(write_pattern("ns/victim", 5) && rename2("ns/hard", "ns/victim", 0) == 0, "rename over a file");
  // An unnamed temporary file, given a name.
  long fd = open(at("ns"), O_TMPFILE | O_RDWR, 0600);
  CHECK(fd >= 0, "O_TMPFILE");
  if (fd >= 0) {
    CHECK(write(int(fd), "tmpfile", 7) == 7, "tmpfile write");
    // The empty path with AT_EMPTY_PATH means the file behind fd itself. The link must come before
    // the close, as an unnamed file is gone once its last descriptor is closed.
    CHECK(zu_syscall(NR_linkat, fd, long(""), AT_FDCWD, long(at("ns/was-tmp")), AT_EMPTY_PATH) == 0, "linkat");
    close(int(fd));
  }
  // Writes and truncation.
  CHECK(write_pattern("data/ten-k", 10000), "10000 bytes");
  // 5000 is 4096 + 904, so the cut falls inside the second page and that page must be shortened,
  // not just dropped.
  CHECK(zu_syscall(NR_truncate, long(at("data/ten-k")), 5000) == 0, "truncate to 5000");
  CHECK(write_pattern("data/grow", 4096 * 3 + 5), "three pages and 5 bytes");
  fd = open(at("data/holes"), O_WRONLY | O_CREAT, 0644);
  // The o32 calling convention passes a 64-bit offset in an aligned register pair: the first 0 is
  // padding, then come the high half and the low half, 20000. The four pages before byte 16384 are
  // never written.
  CHECK(fd >= 0 && zu_syscall(NR_pwrite64, fd, long("end"), 3, 0, 0, 20000) == 3, "write after a hole");
  CHECK(zu_syscall(NR_fsync, fd) == 0, "fsync");
  close(int(fd));
  CHECK(zu_syscall(NR_truncate, long(at("data/holes")), 30000) == 0, "extend by truncate");
  // Two pages changed through a shared mapping.
  CHECK(write_pattern("data/mapped", 8192), "mapped file");
  fd = open(at("data/mapped"), O_RDWR);
  auto *mem = reinterpret_cast<volatile u8 *>(zu_syscall(NR_mmap, 0, 8192, 3 /* read, write */, 1 /* shared */,
                                                         fd, 0));
  // The raw call returns a small negative number on failure, while user addresses on 32-bit MIPS
  // lie below 0x80000000 and so are positive as a long.
  CHECK(long(mem) > 0, "mmap");
  if (long(mem) > 0) {
    // Byte 100 is in the first page and byte 5000 in the second, so each page is dirtied by its
    // own store. volatile keeps the compiler from dropping the stores.
    mem[100] = 'M';
    mem[5000] = 'N';
    CHECK(zu_syscall(NR_msync, long(mem), 8192, 4 /* sync */) == 0, "msync");
    zu_syscall(NR_munmap, long(mem), 8192);
  }
  close(int(fd));
  // Extended attributes.
  CHECK(write_pattern("x/host", 1), "xattr host");
  static char value[4097];
  for (int i = 0; i < 4097; i++)
    value[i] = char(i);
  // The rows run in order and depend on it: XATTR_CREATE on "user.a" fails because the first row
  // made it, and XATTR_REPLACE on "user.b" works because the row before did. The 4096 and 4097
  // rows sit on both sides of the size limit.
  struct {
    const char *name;
    long len;
    int flags;
    long want;
  } sets[] = {
      {"user.a", 10, 0, 0},
      {"user.big", 4096, 0, 0},
      {"user.huge", 4097, 0, -ERANGE},
      {"user.a", 10, XATTR_CREATE, -EEXIST},
      {"user.nothere", 3, XATTR_REPLACE, -ENODATA},
      {"user.b", 5, 0, 0},
      {"user.b", 7, XATTR_REPLACE, 0},
      {"trusted.t", 4, 0, 0},
      {"user.gone", 2, 0, 0},
  };
  for (auto &s : sets)
    CHECK(setx("x/host", s.name, value, s.len, s.flags) == s.want, s.name);
  // A file removed with its attributes.
  CHECK(write_pattern("x/doomed", 1) && setx("x/doomed", "user.k", value, 100, 0) == 0, "doomed");
  CHECK(zu_syscall(NR_unlink, long(at("x/doomed"))) == 0, "unlink with attributes");
  CHECK(zu_syscall(NR_removexattr, long(at("x/host")), long("user.gone")) == 0, "remove");
  CHECK(zu_syscall(NR_removexattr, long(at("x/host")), long("user.gone")) == -ENODATA, "remove twice");
  // Flags.
  CHECK(write_pattern("flags/imm", 10) && write_pattern("flags/mine", 10), "flag files");
  CHECK(set_flags("flags/imm", FL_SECRM) == -EOPNOTSUPP, "unsupported flag");
  CHECK(set_flags("flags/imm", FL_IMMUTABLE) == 0, "immutable by root");
  // User 1000 must own the file, so that the refusal below comes from the missing privilege and
  // not from touching another user's file.
  CHECK(zu_syscall(NR_chown, long(at("flags/mine")), 1000, 1000) == 0, "chown");
  CHECK(as_user(user_sets_immutable) == int(EPERM), "immutable by its owner");
  CHECK(kmsg_has("can't modify inode"), "message");
}

// Everything make_changes left, as read back.
void check_changes(const char *when) {
  // This runs on the live mount and again after the new one, so it must leave the volume as it
  // found it.
  attrs a{};
  // "hard" replaced "victim": both names are the inode of "abcdefghij".
  CHECK(stat_of("ns/abcdefghij", &a) == 0 && a.size == 3 && a.nlink == 2, when);
  CHECK(stat_of("ns/victim", &a) == 0 && a.nlink == 2 && has_pattern("ns/victim", 3), when);
  CHECK(stat_of("ns/hard", &a) == -ENOENT, when);
  CHECK(stat_of("ns/gone", &a) == -ENOENT && stat_of("ns/empty", &a) == -ENOENT, when);
  CHECK(stat_of("ns/fifo", &a) == 0 && (a.mode & S_IFMT) == S_IFIFO, when);
  CHECK(stat_of("ns/tty", &a) == 0 && (a.mode & S_IFMT) == S_IFCHR && a.rdev_major == 4 && a.rdev_minor == 71,
        when);
  static char link[4200];
  long n = zu_syscall(NR_readlink, long(at("ns/long-link")), long(link), long(sizeof link));
  // readlink adds no terminating zero, so the count and the end bytes are compared. 4094 % 26 is
  // 12, which makes the last byte 'm'.
  CHECK(n == 4095 && link[0] == 'a' && link[4094] == char('a' + 4094 % 26), when);
  CHECK(stat_of("ns/too-long", &a) == -ENOENT, when);
  // Exchange swapped r1 (11) and r2 (22); r2 moved to sub; r1 went to w.
  CHECK(has_pattern("ns/sub/moved", 11) && has_pattern("ns/w", 22), when);
  CHECK(stat_of("ns/r1", &a) == 0 && (a.mode & S_IFMT) == S_IFCHR && a.rdev_major == 0 && a.rdev_minor == 0,
        "whiteout is 0:0");
  CHECK(stat_of("ns/r2", &a) == -ENOENT, when);
  CHECK(stat_of("ns/sub", &a) == 0 && (a.mode & S_IFMT) == S_IFDIR && a.nlink == 2, when);
  char buf[64];
  CHECK(read_all("ns/was-tmp", buf, sizeof buf) == 7 && !strncmp(buf, "tmpfile", 7), when);
  // The link count rose from 0 to 1 when the temporary file got its name.
  CHECK(stat_of("ns/was-tmp", &a) == 0 && a.nlink == 1, when);
  // Directory size: entries abcdefghij, sub, fifo, tty, long-link, victim,
  // w, r1 (the whiteout), was-tmp.
  long want = 160;
  static const char *const entries[] = {"abcdefghij", "sub", "fifo", "tty", "long-link", "victim", "w", "r1",
                                        "was-tmp"};
  // Each name adds 56 + length + 1 rounded up to 8: 72 for "abcdefghij" and "long-link", 64 for
  // each of the other seven. That is 592, and 752 with the 160 of an empty directory. Names that
  // were removed or renamed away must have given their share back.
  for (const char *e : entries)
    want += (56 + long(strlen(e)) + 1 + 7) / 8 * 8;
  CHECK(stat_of("ns", &a) == 0 && a.size == u64(want) && a.nlink == 3, when);
  // 10000 truncated to 5000 keeps the bytes up to 4999.
  CHECK(has_pattern("data/ten-k", 5000), when);
  CHECK(has_pattern("data/grow", 4096 * 3 + 5), when);
  static u8 mapped[8192];
  n = read_all("data/mapped", reinterpret_cast<char *>(mapped), sizeof mapped);
  bool same = n == 8192;
  for (long i = 0; same && i < 8192; i++)
    same = mapped[i] == (i == 100 ? 'M' : i == 5000 ? 'N' : pattern(i));
  CHECK(same, "written through a shared mapping");
  static u8 hole[30000];
  long fd = open(at("data/holes"), O_RDONLY);
  n = fd >= 0 ? read(int(fd), hole, sizeof hole) : -1;
  close(int(fd));
  bool zeros = n == 30000;
  // Bytes 20000 to 20002 hold "end". The hole before them and the tail up to 30000 added by
  // truncate were never written and must read as zero.
  for (long i = 0; zeros && i < 30000; i++)
    zeros = (i >= 20000 && i < 20003) ? hole[i] == u8("end"[i - 20000]) : hole[i] == 0;
  CHECK(zeros, "holes read as zeros");
  // Attributes.
  static char v[4200];
  CHECK(getx("x/host", "user.a", v, sizeof v) == 10 && v[9] == 9, when);
  // Both sides are cut to one byte, 0xff, so this checks the last byte of the longest value.
  CHECK(getx("x/host", "user.big", v, sizeof v) == 4096 && v[4095] == char(4095), when);
  CHECK(getx("x/host", "user.big", v, 4095) == -ERANGE, "buffer one byte short");
  CHECK(getx("x/host", "user.big", nullptr, 0) == 4096, "size query");
  CHECK(getx("x/host", "user.b", v, sizeof v) == 7, "replaced value");
  CHECK(getx("x/host", "user.gone", v, sizeof v) == -ENODATA, when);
  CHECK(getx("x/host", "user.huge", v, sizeof v) == -ENODATA, when);
  CHECK(stat_of("x/doomed", &a) == -ENOENT, when);
  // Names: user.a, user.big, user.b, trusted.t, each with its zero.
  long need = 7 + 9 + 7 + 10;
  char names[128];
  // The sum is 33, so the 32-byte buffer on the next line must be refused.
  CHECK(listx("x/host", nullptr, 0) == need, "list size");
  CHECK(listx("x/host", names, need - 1) == -ERANGE, "list one byte short");
  CHECK(listx("x/host", names, sizeof names) == need, "root lists all");
  CHECK(as_user(user_lists_attrs) == 0, "trusted names hidden from others");
  // Flags.
  unsigned flags = 0;
  CHECK(get_flags("flags/imm", &flags) == 0 && (flags & FL_IMMUTABLE), when);
  CHECK(open(at("flags/imm"), O_WRONLY) == -EPERM, "immutable refuses writes");
  CHECK(get_flags("flags/mine", &flags) == 0 && !(flags & FL_IMMUTABLE), when);
  CHECK(get_flags("data/grow", &flags) == 0 && (flags & FL_COMPR), "compress flag of a new file");
}

// sync from two tasks at once.
void two_syncs() {
  CHECK(write_pattern("data/synced", 5000), "before sync");
  long pid = fork();
  // The child leaves through exit_group and never runs the rest of the test. The parent syncs
  // before it waits, so that the two calls can overlap.
  if (pid == 0)
    zu_syscall(NR_exit_group, zu_syscall(NR_sync) == 0 ? 0 : 1);
  CHECK(zu_syscall(NR_sync) == 0, "parent sync");
  int status = 1;
  CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0, "child sync");
}

// An LZO volume mounted with zlib as the compressor for new data: its
// pages cannot be read, as LZO is not built.
void lzo_over_zlib() {
  CHECK(mount("ubi0:lzo", MNT, "ubifs", 1 /* read-only */, "compr=zlib") == 0, "lzo volume");
  char buf[64];
  // read_all is also negative when the open fails; the kernel message checked next shows that it
  // was the decompression that was refused.
  CHECK(read_all("text", buf, sizeof buf) < 0, "lzo page read");
  CHECK(kmsg_has("lzo compression is not compiled in"), "lzo message");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "lzo umount");
}

// 4 KiB written and synced, and a file read back page by page with bulk read.
void benches() {
  static u8 page[4096];
  long fd = open(at("bench"), O_WRONLY | O_CREAT, 0644);
  u32 best = ~0u;
  for (int i = 0; i < 8 && fd >= 0; i++) {
    // The page is filled before the clock starts, and its bytes differ from round to round.
    for (int k = 0; k < 4096; k++)
      page[k] = u8(i + k * 13);
    u32 t0 = count();
    // Round i writes page i, so the file ends with the 8 pages that the read benchmark expects.
    long w = zu_syscall(NR_pwrite64, fd, long(page), 4096, 0, 0, long(i) * 4096);
    long s = zu_syscall(NR_fsync, fd);
    u32 spent = (count() - t0) * 2;
    CHECK(w == 4096 && s == 0, "bench write");
    // The smallest of the eight rounds is kept, which leaves out rounds made slower by other work.
    if (spent < best)
      best = spent;
  }
  close(int(fd));
  printf("ubifs bench: 4 KiB write and fsync %u instructions\n", best);
  // Unmounting drops the cached pages, so the timed reads below have to go to the flash.
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "bench umount");
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, "bulk_read") == 0, "bulk_read mount");
  fd = open(at("bench"), O_RDONLY);
  u32 t0 = count();
  long pages = 0;
  while (fd >= 0 && read(int(fd), page, sizeof page) == 4096)
    pages++;
  u32 spent = (count() - t0) * 2;
  close(int(fd));
  CHECK(pages == 8, "bench read");
  printf("ubifs bench: sequential read with bulk read %u instructions per page\n", pages ? spent / u32(pages) : 0);
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(MNT), 0755);
  // Without the mount the later calls would change the plain directory under /tmp, so the test
  // stops here.
  if (mount_rw() != 0) {
    printf("board_ubifs_write: FAILED: cannot mount ubi0:rw\n");
    return 1;
  }
  // "ns" is left out because make_changes creates it and checks the size of a new directory.
  static const char *const dirs[] = {"data", "x", "flags"};
  for (const char *d : dirs)
    CHECK(zu_syscall(NR_mkdir, long(at(d)), 0755) == 0, d);
  make_changes();
  check_changes("mounted");
  two_syncs();
  CHECK(zu_syscall(NR_sync) == 0, "sync");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount_rw() == 0, "mount again");
  check_changes("after a new mount");
  CHECK(has_pattern("data/synced", 5000), "synced file");
  benches();
  // benches returns with its bulk_read mount still in place. It must go before lzo_over_zlib
  // mounts another volume at the same point.
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  lzo_over_zlib();
  // Looked for last, so that the log covers all the mounts above.
  CHECK(!kmsg_has("UBIFS assert failed"), "no broken invariant");
  if (failures)
    return 1;
  printf("board_ubifs_write: namespace, data, attributes and flags survive a new mount\n");
  return 0;
}
