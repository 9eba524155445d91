// Comparing a mounted tree with the host's manifest of it.
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/namei.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/vmalloc.h>

#include "fs_manifest.h"

namespace zavik {

namespace {

constexpr u32 STATX_BASIC_STATS = 0x7ff;

int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

u8 *load(const char *path, size_t *size) {
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) {
    selftest_fail("cannot open %s: %ld", path, PTR_ERR(f));
    return nullptr;
  }
  const size_t n = static_cast<size_t>(i_size_read(file_inode(f)));
  u8 *buf = static_cast<u8 *>(vzalloc((n + 511) & ~size_t{511}));
  loff_t pos = 0;
  while (buf && static_cast<size_t>(pos) < n) {
    const ssize_t got = kernel_read(f, buf + pos, n - static_cast<size_t>(pos), &pos);
    if (got <= 0) {
      vfree(buf);
      buf = nullptr;
    }
  }
  filp_close(f, nullptr);
  *size = n;
  return buf;
}

// Decodes the hex text [s, e) into out (NUL-terminated); false if too long.
bool unhex(const char *s, const char *e, char *out, size_t room) {
  size_t n = 0;
  for (; s + 1 < e; s += 2) {
    if (n + 1 >= room)
      return false;
    out[n++] = static_cast<char>(hexval(s[0]) << 4 | hexval(s[1]));
  }
  out[n] = '\0';
  return true;
}

namespace {

constexpr int LISTING_CALLS[] = {1 << 30, 7};

int count_entry(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
  auto *c = reinterpret_cast<name_counter *>(ctx);
  if (c->left == 0)
    return -EINVAL;
  c->left--;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) {
    c->dots++;
    return 0;
  }
  if (c->entries < 8) {
    const int n = len < 63 ? len : 63;
    memcpy(c->names[c->entries], name, static_cast<size_t>(n));
    c->names[c->entries][n] = '\0';
  }
  char cur[260];
  memcpy(cur, name, static_cast<size_t>(len));
  cur[len] = '\0';
  if (c->entries && strcmp(c->last, cur) >= 0)
    c->sorted = false;
  memcpy(c->last, cur, static_cast<size_t>(len) + 1);
  c->entries++;
  return 0;
}

// Lists dir whole; the error of the first failing call, else 0.
}  // namespace

int list_dir(const char *dir, name_counter *c, int per_call) {
  memset(c, 0, sizeof(*c));
  c->ctx.actor = count_entry;
  c->per_call = per_call;
  c->sorted = true;
  file *f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f))
    return PTR_ERR<int>(f);
  int err = 0;
  for (;;) {
    const loff_t before = c->ctx.pos;
    c->left = c->per_call;
    err = iterate_dir(f, &c->ctx);
    if (err || c->ctx.pos == before)
      break;
  }
  filp_close(f, nullptr);
  return err;
}

// The reflected CRC-32 (as the host's zlib computes it) of a file read in
// chunks of chunk bytes; false with *crc unset when a read fails or the
// length differs from size.
bool file_crc(const char *path, size_t chunk, s64 size, u32 *crc) {
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f))
    return false;
  u8 *buf = static_cast<u8 *>(vmalloc(chunk));
  u32 c = ~0u;
  loff_t pos = 0;
  bool ok = buf != nullptr;
  while (ok) {
    const ssize_t got = kernel_read(f, buf, chunk, &pos);
    if (got < 0)
      ok = false;
    if (got <= 0)
      break;
    c = crc32_le(c, buf, static_cast<size_t>(got));
  }
  vfree(buf);
  filp_close(f, nullptr);
  if (!ok || pos != size)
    return false;
  *crc = ~c;
  return true;
}

// The result of reading a file's first 64 bytes (an open error too).
ssize_t first_read(const char *path) {
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR(f);
  char buf[64];
  loff_t pos = 0;
  const ssize_t got = kernel_read(f, buf, sizeof(buf), &pos);
  filp_close(f, nullptr);
  return got;
}

namespace {

constexpr u16 kind_type(char kind) {
  switch (kind) {
    case 'f': return S_IFREG;
    case 'd': return S_IFDIR;
    case 'l': return S_IFLNK;
    case 'c': return S_IFCHR;
    case 'b': return S_IFBLK;
    case 'p': return S_IFIFO;
    default: return S_IFSOCK;
  }
}

}  // namespace

// Compares everything mounted at root with the manifest: kinds, modes,
// owners, link counts, sizes, times, contents, link targets, device
// numbers and directory entry counts (and, with sorted_dirs, that each
// listing comes in name order).
int check_manifest(const char *root, const char *manifest, size_t size, bool sorted_dirs) {
  static char path[4096], text[4096];
  const char *p = manifest, *end = manifest + size;
  int objects = 0;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl)
      nl = end;
    // KIND PATH MODE UID GID NLINK SIZE MTIME CRC32 EXTRA
    const char *field[10];
    const char *fend[10];
    int nf = 0;
    for (const char *q = p; q < nl && nf < 10;) {
      field[nf] = q;
      while (q < nl && *q != ' ')
        q++;
      fend[nf++] = q;
      if (q < nl)
        q++;
    }
    SELFTEST_CHECK_EQ(nf, 10);
    const char kind = field[0][0];
    const size_t rl = strlen(root);
    memcpy(path, root, rl);
    SELFTEST_CHECK(unhex(field[1], fend[1], path + rl, sizeof(path) - rl));
    auto num = [&](int i, unsigned base) { return simple_strtoull(field[i], nullptr, base); };

    stat_info st;
    const int err = vfs_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &st, STATX_BASIC_STATS);
    if (err) {
      selftest_fail("stat %s: %d", path, err);
      return 1;
    }
    // A time of "-" is not known to the image builder.
    if (st.mode != (kind_type(kind) | num(2, 8)) || st.uid != num(3, 10) || st.gid != num(4, 10) ||
        (field[7][0] != '-' && st.mtime.tv_sec != static_cast<s32>(num(7, 10)))) {
      selftest_fail("%s: mode %o uid %u gid %u mtime %d", path, st.mode, st.uid, st.gid, st.mtime.tv_sec);
      return 1;
    }
    if (kind != 'd' && st.nlink != num(5, 10)) {
      selftest_fail("%s: %u links", path, st.nlink);
      return 1;
    }
    if (kind == 'f') {
      SELFTEST_CHECK_EQ(st.size, num(6, 10));
      u32 crc;
      // Whole pages through the page cache, and odd-sized reads across them.
      if (!file_crc(path, 65536, st.size, &crc) || crc != num(8, 16) ||
          !file_crc(path, 1000, st.size, &crc) || crc != num(8, 16)) {
        selftest_fail("%s: contents differ", path);
        return 1;
      }
    } else if (kind == 'l') {
      SELFTEST_CHECK_EQ(st.size, num(6, 10));
      static char want[4096];
      SELFTEST_CHECK(unhex(field[9], fend[9], want, sizeof(want)));
      const long n = sys_readlink(path, text, sizeof(text));
      if (n != static_cast<long>(strlen(want)) || memcmp(text, want, static_cast<size_t>(n)) != 0) {
        selftest_fail("%s: link target of %ld bytes differs", path, n);
        return 1;
      }
    } else if (kind == 'c' || kind == 'b') {
      char *colon;
      const unsigned major = static_cast<unsigned>(simple_strtoul(field[9], &colon, 10));
      const unsigned minor = static_cast<unsigned>(simple_strtoul(colon + 1, nullptr, 10));
      SELFTEST_CHECK_EQ(MAJOR(st.rdev), major);
      SELFTEST_CHECK_EQ(MINOR(st.rdev), minor);
    } else if (kind == 'd') {
      // Whole, and 7 entries a call: resumed from the directory index.
      static name_counter c;
      for (int per_call : LISTING_CALLS) {
        SELFTEST_CHECK_EQ(list_dir(path, &c, per_call), 0);
        SELFTEST_CHECK_EQ(c.dots, 2);
        SELFTEST_CHECK_EQ(c.entries, num(9, 10));
        SELFTEST_CHECK(c.sorted || !sorted_dirs);
      }
    }
    objects++;
    p = nl + 1;
  }
  return objects > 0 ? 0 : 1;
}


}  // namespace zavik
