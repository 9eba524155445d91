// JFFS2 attribute numbers from the flash on the NOR board's mtd:firmware,
// over images the host made with attribute nodes added (the file "case"
// says which; tests/boot/jffs2_attrs_boot.py):
// - seq: /fa's user.a=OLD has sequence number 0xFFFFFFFE, /fb's user.b=B
//   0xFFFFFFFC: no change has a number above them, so a replace and a
//   removal fail with ENOSPC.
// - ids: data of ids 0xFFFFFFFF (/fa user.top), 1 (/fb user.one) and 0
//   (/fc user.zero): a new datum has no id left, so new attributes on /fd
//   fail with ENOSPC.
// - orphan: a reference binds user.ghost=G to the inode the next new file
//   would take, and references bind /fa and /fb to the two ids the next new
//   data would take: the new file and the new data take other numbers.
// - big N LEN: /fa (with N 5, /fa to /fe) refers to one datum of user.c with
//   a LEN-byte value that fills the block after the image (totlen 0x10000
//   or 0xfffc, no clean marker): it cannot move whole into an erased block,
//   which starts with a clean marker. Changes on another file and collector
//   passes (SIGHUP) go by while every file keeps the value.
// After a new mount every attribute reads back as it was last set.
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int XATTR_REPLACE = 2;
constexpr int SIGHUP = 1;
constexpr int O_CREAT = 0x100;
constexpr const char *DIR = "/tmp/j";

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_jffs2_xattr_ids: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long setx(const char *p, const char *name, const char *v, int flags) {
  return zu_syscall(NR_setxattr, long(p), long(name), long(v), long(strlen(v)), flags);
}
long removex(const char *p, const char *name) { return zu_syscall(NR_removexattr, long(p), long(name)); }

bool value_is(const char *p, const char *name, const char *want) {
  char v[32] = {};
  const long len = zu_syscall(NR_getxattr, long(p), long(name), long(v), long(sizeof v - 1));
  return len == long(strlen(want)) && !strcmp(v, want);
}

// The names of p's attributes, each followed by a space.
const char *names(const char *p) {
  static char buf[256], out[300];
  const long len = zu_syscall(NR_listxattr, long(p), long(buf), long(sizeof buf));
  size_t n = 0;
  for (long at = 0; at < len; at += long(strlen(buf + at)) + 1)
    n += size_t(snprintf(out + n, sizeof out - n, "%s ", buf + at));
  out[n] = 0;
  return len < 0 ? "(error)" : out;
}

bool names_are(const char *p, const char *want) {
  const char *got = names(p);
  if (strcmp(got, want))
    printf("board_jffs2_xattr_ids: %s lists \"%s\", not \"%s\"\n", p, got, want);
  return !strcmp(got, want);
}

void remount() {
  CHECK(zu_syscall(NR_umount2, long(DIR), 0) == 0);
  CHECK(mount("mtd:firmware", DIR, "jffs2", 0, nullptr) == 0);
}

void seq_case() {
  CHECK(value_is("/tmp/j/fa", "user.a", "OLD"));
  CHECK(setx("/tmp/j/fa", "user.a", "NEWA", XATTR_REPLACE) == -ENOSPC);
  CHECK(removex("/tmp/j/fb", "user.b") == -ENOSPC);
  CHECK(value_is("/tmp/j/fa", "user.a", "OLD"));
  CHECK(value_is("/tmp/j/fb", "user.b", "B"));
  remount();
  CHECK(value_is("/tmp/j/fa", "user.a", "OLD"));
  CHECK(value_is("/tmp/j/fb", "user.b", "B"));
}

void ids_case() {
  CHECK(setx("/tmp/j/fd", "user.new1", "1", 0) == -ENOSPC);
  CHECK(setx("/tmp/j/fd", "user.new2", "2", 0) == -ENOSPC);
  CHECK(setx("/tmp/j/fd", "user.new3", "3", 0) == -ENOSPC);
  remount();
  CHECK(names_are("/tmp/j/fa", "user.top "));
  CHECK(names_are("/tmp/j/fb", "user.one "));
  CHECK(names_are("/tmp/j/fc", "user.zero "));
  CHECK(names_are("/tmp/j/fd", ""));
  CHECK(value_is("/tmp/j/fa", "user.top", "T"));
  CHECK(value_is("/tmp/j/fb", "user.one", "1"));
  CHECK(value_is("/tmp/j/fc", "user.zero", "0"));
}

void orphan_case() {
  const long fd = open("/tmp/j/n9", O_WRONLY | O_CREAT, 0644);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "x\n", 2) == 2);
  close(int(fd));
  CHECK(names_are("/tmp/j/n9", ""));
  CHECK(setx("/tmp/j/fc", "user.new1", "1", 0) == 0);
  CHECK(setx("/tmp/j/fc", "user.new2", "2", 0) == 0);
  CHECK(setx("/tmp/j/fc", "user.new3", "3", 0) == 0);
  remount();
  CHECK(names_are("/tmp/j/n9", ""));
  CHECK(names_are("/tmp/j/fa", ""));
  CHECK(names_are("/tmp/j/fb", ""));
  CHECK(value_is("/tmp/j/fc", "user.new1", "1"));
  CHECK(value_is("/tmp/j/fc", "user.new2", "2"));
  CHECK(value_is("/tmp/j/fc", "user.new3", "3"));
}

unsigned char big[65536];

// The value the host wrote: byte i is i * 7 + i / 256.
bool big_is(const char *p, long want) {
  const long len = zu_syscall(NR_getxattr, long(p), long("user.c"), long(big), long(sizeof big));
  if (len != want) {
    printf("board_jffs2_xattr_ids: %s user.c: %ld bytes, not %ld\n", p, len, want);
    return false;
  }
  for (long i = 0; i < len; i++) {
    if (big[i] != static_cast<unsigned char>(i * 7 + (i >> 8))) {
      printf("board_jffs2_xattr_ids: %s user.c: byte %ld differs\n", p, i);
      return false;
    }
  }
  return true;
}

void big_case(const char *args) {
  long files = 0, len = 0;
  const char *at = args;
  while (*at >= '0' && *at <= '9')
    files = files * 10 + (*at++ - '0');
  while (*at == ' ')
    at++;
  while (*at >= '0' && *at <= '9')
    len = len * 10 + (*at++ - '0');
  CHECK(files >= 1 && files <= 5 && len > 0);
  char path[] = "/tmp/j/fa";
  auto each = [&](auto fn) {
    for (long i = 0; i < files; i++) {
      path[8] = char('a' + i);
      fn(path);
    }
  };
  each([&](const char *p) { CHECK(big_is(p, len)); });
  const long gcd = find_thread("jffs2_gcd_mtd");
  CHECK(gcd > 0);
  const long fd = open("/tmp/j/g", O_WRONLY | O_CREAT, 0644);
  CHECK(fd >= 0);
  close(int(fd));
  // Each round replaces a value and has the collector run a pass: with the
  // erased blocks ready, the passes go round the blocks holding data.
  const long rest[2] = {0, 100000000};
  for (int round = 0; round < 60; round++) {
    char v[16];
    snprintf(v, sizeof v, "v%d", round);
    CHECK(setx("/tmp/j/g", "user.n", v, 0) == 0);
    CHECK(kill(gcd, SIGHUP) == 0);
    zu_syscall(NR_nanosleep, long(rest), 0);
  }
  each([&](const char *p) { CHECK(big_is(p, len)); });
  CHECK(value_is("/tmp/j/g", "user.n", "v59"));
  remount();
  each([&](const char *p) {
    CHECK(big_is(p, len));
    CHECK(names_are(p, "user.c "));
  });
  CHECK(value_is("/tmp/j/g", "user.n", "v59"));
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(DIR), 0755);
  CHECK(mount("mtd:firmware", DIR, "jffs2", 0, nullptr) == 0);
  char which[32] = {};
  const long fd = open("/tmp/j/case", O_RDONLY);
  CHECK(fd >= 0);
  if (fd >= 0) {
    (void)read(int(fd), which, sizeof which - 1);
    close(int(fd));
  }
  if (!strncmp(which, "seq", 3))
    seq_case();
  else if (!strncmp(which, "ids", 3))
    ids_case();
  else if (!strncmp(which, "orphan", 6))
    orphan_case();
  else if (!strncmp(which, "big ", 4))
    big_case(which + 4);
  else
    CHECK(!"a known case");
  CHECK(zu_syscall(NR_umount2, long(DIR), 0) == 0);
  if (!failures)
    printf("board_jffs2_xattr_ids: %s: attributes as last set\n", which);
  return failures ? 1 : 0;
}
