// A UBIFS volume (volume "rw" of tests/boot/ubifs_tree_image.py, 60 LEBs
// with a 2 MiB journal) written past its journal and filled, mounted with
// compr=none so that every byte takes flash: a 1 MiB file rewritten and
// synced eight times (the log wraps, commits and garbage collection make
// room), then files written until ENOSPC, a truncation to 0 and removal of
// everything on the full volume, and a second fill that must find about as
// much room. The last file written before the fill reads back after a new
// mount. It runs on the qvfen-c board's NAND only.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr const char *MNT = "/tmp/ubifs";
constexpr long CHUNK = 4096, FILE_SIZE = 128 * 1024;

int failures;

void check(bool ok, int line, const char *what, const char *ctx) {
  if (!ok) {
    printf("board_ubifs_fill: FAILED: line %d: %s (%s)\n", line, what, ctx);
    failures++;
  }
}
#define CHECK(cond, ctx) check((cond), __LINE__, #cond, (ctx))

const char *at(const char *rel) {
  static char bufs[2][96];
  static int next;
  char *p = bufs[next++ & 1];
  snprintf(p, 96, "%s/%s", MNT, rel);
  return p;
}

u8 pattern(long i, int seed) { return u8((i * 7 + i / 4096 + seed * 31) & 0xff); }

// Writes n bytes of the seed's pattern and syncs them: 0, or the first
// error (the bytes written so far go to *done).
long write_file(const char *rel, long n, int seed, long *done) {
  *done = 0;
  long fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return fd;
  static u8 buf[CHUNK];
  long err = 0;
  for (long off = 0; off < n && !err;) {
    for (long i = 0; i < CHUNK; i++)
      buf[i] = pattern(off + i, seed);
    long w = write(int(fd), buf, size_t(CHUNK));
    if (w < 0)
      err = w;
    else
      off += w, *done += w;
  }
  if (!err)
    err = zu_syscall(NR_fsync, fd);
  close(int(fd));
  return err;
}

bool has_pattern(const char *rel, long n, int seed) {
  long fd = open(at(rel), O_RDONLY);
  if (fd < 0)
    return false;
  static u8 buf[CHUNK];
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

// Files fill/0, fill/1, ... until a write fails: the bytes written, the
// files made and the failure.
long fill(int *files, long *err) {
  long total = 0;
  *err = 0;
  for (*files = 0; !*err && *files < 1000; (*files)++) {
    char name[32];
    snprintf(name, sizeof name, "fill/%d", *files);
    long done;
    *err = write_file(name, FILE_SIZE, *files, &done);
    total += done;
  }
  return total;
}

void remove_fill(int files) {
  for (int i = 0; i < files; i++) {
    char name[32];
    snprintf(name, sizeof name, "fill/%d", i);
    CHECK(zu_syscall(NR_unlink, long(at(name))) == 0, "unlink");
  }
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(MNT), 0755);
  if (mount("ubi0:rw", MNT, "ubifs", 0, "compr=none") != 0) {
    printf("board_ubifs_fill: FAILED: cannot mount ubi0:rw\n");
    return 1;
  }
  // Four times the journal's size through one file.
  for (int i = 0; i < 8; i++) {
    long done;
    CHECK(write_file("wrap", 1 << 20, i, &done) == 0, "rewrite");
  }
  CHECK(has_pattern("wrap", 1 << 20, 7), "the last rewrite");

  CHECK(zu_syscall(NR_mkdir, long(at("fill")), 0755) == 0, "fill directory");
  int files1, files2;
  long err1, err2;
  long first = fill(&files1, &err1);
  CHECK(err1 == -ENOSPC, "the first fill ends in ENOSPC");
  CHECK(first > 2 * 1024 * 1024, "the first fill took more than the journal");
  // On the full volume a truncation and removals still go through.
  CHECK(zu_syscall(NR_truncate, long(at("fill/0")), 0) == 0, "truncate to 0 on the full volume");
  remove_fill(files1);
  CHECK(zu_syscall(NR_sync) == 0, "sync");
  long second = fill(&files2, &err2);
  CHECK(err2 == -ENOSPC, "the second fill ends in ENOSPC");
  CHECK(second * 10 >= first * 9, "the second fill finds the room again");
  printf("board_ubifs_fill: filled %ld then %ld bytes\n", first, second);
  remove_fill(files2);
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(mount("ubi0:rw", MNT, "ubifs", 0, nullptr) == 0, "mount again");
  CHECK(has_pattern("wrap", 1 << 20, 7), "the rewritten file after a new mount");
  CHECK(zu_syscall(NR_umount2, long(MNT), 0) == 0, "umount");
  CHECK(!kmsg_has("UBIFS assert failed"), "no broken invariant");
  if (failures)
    return 1;
  printf("board_ubifs_fill: the journal wrapped and the volume filled twice\n");
  return 0;
}
