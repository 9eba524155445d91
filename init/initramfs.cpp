// The initial RAM file-system unpacker: a byte-driven state machine over cpio
// "newc" archives, fed either directly (uncompressed archives) or window by
// window from the boot-time decompressor, creating what it reads through the
// ordinary file system calls relative to the current directory.
#include <asm/bootinfo.h>
#include <zavik/decompress/generic.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/initrd.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

namespace {

constexpr unsigned path_max = 4096;
constexpr unsigned header_len = 110;
// The name with its padding, measured from the end of the 110-byte header.
constexpr unsigned long n_align(unsigned long len) { return ((len + 1) & ~3ul) + 2; }

// Open flags and path-walk flags of the calls made here.
constexpr int open_write_only = 0x1;
constexpr int open_create = 0x100;
constexpr int open_truncate = 0x200;
constexpr int at_fdcwd = -100;
constexpr int at_symlink_nofollow = 0x100;

// Character and block devices, FIFOs and sockets.
constexpr bool is_special(umode_t m) {
  unsigned t = m & S_IFMT;
  return t == S_IFCHR || t == S_IFBLK || t == S_IFIFO || t == S_IFSOCK;
}

const char *message __initdata;
void __init error(const char *x) {
  if (!message)
    message = x;
}

// ---- Hard links -----------------------------------------------------------------

struct initramfs_link_entry {
  initramfs_link_entry *next;
  unsigned long ino;
  int minor, major;
  u16 mode;
  char path[];  // up to 4098 bytes with the terminator
};

initramfs_link_entry *link_hash[32] __initdata;

inline unsigned __init link_bucket(unsigned major, unsigned minor, unsigned long ino) {
  unsigned long h = ino + minor + (major << 3);
  h += h >> 5;
  return h & 31;
}

// The recorded path of an earlier record with the same inode, device and file
// type, or NULL after recording this one.
const char *__init find_link(int major, int minor, unsigned long ino, umode_t mode, const char *name) {
  initramfs_link_entry **p = &link_hash[link_bucket(major, minor, ino)];
  for (; *p; p = &(*p)->next) {
    initramfs_link_entry *q = *p;
    if (q->ino == ino && q->minor == minor && q->major == major && !((q->mode ^ mode) & S_IFMT))
      return q->path;
  }
  size_t len = strlen(name) + 1;
  auto *q = static_cast<initramfs_link_entry *>(kmalloc(sizeof(initramfs_link_entry) + len, GFP_KERNEL));
  if (!q)
    panic("can't allocate link hash entry");
  q->major = major;
  q->minor = minor;
  q->ino = ino;
  q->mode = mode;
  memcpy(q->path, name, len);
  q->next = nullptr;
  *p = q;
  return nullptr;
}

void __init free_hash() {
  for (auto &head : link_hash) {
    while (head) {
      initramfs_link_entry *q = head;
      head = q->next;
      kfree(q);
    }
  }
}

// ---- Times ------------------------------------------------------------------------

long __init do_utime(const char *filename, s64 mtime) {
  timespec64 t[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
  return do_utimes(at_fdcwd, filename, t, at_symlink_nofollow);
}

// Directories get their times after everything inside them was created.
struct initramfs_dir_entry {
  list_head list;
  char *name;
  s64 mtime;
};

LIST_HEAD(dir_list);

void __init dir_add(const char *name, s64 mtime) {
  auto *de = static_cast<initramfs_dir_entry *>(kmalloc(sizeof(initramfs_dir_entry), GFP_KERNEL));
  if (!de)
    panic("can't allocate dir_entry buffer");
  de->name = kstrdup(name, GFP_KERNEL);
  if (!de->name)
    panic("can't allocate dir_entry buffer");
  de->mtime = mtime;
  list_add(&de->list, &dir_list);
}

void __init dir_utime() {
  initramfs_dir_entry *de, *tmp;
  list_for_each_entry_safe(de, tmp, &dir_list, list) {
    list_del(&de->list);
    do_utime(de->name, de->mtime);
    kfree(de->name);
    kfree(de);
  }
}

// ---- The state machine --------------------------------------------------------

enum state_t { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

state_t state __initdata, next_state __initdata;
char *victim __initdata;            // the input cursor
unsigned long byte_count __initdata;  // input left in the current piece
u64 this_header __initdata;         // archive offset of the cursor
u64 next_header __initdata;

char *collected __initdata;
long remains __initdata;
char *collect __initdata;

char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;

unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
umode_t mode __initdata;
unsigned long body_len __initdata, name_len __initdata;
u32 uid __initdata, gid __initdata;
unsigned rdev __initdata;
s64 mtime __initdata;

long wfd __initdata;
char *vcollected __initdata;

inline void __init eat(unsigned long n) {
  victim += n;
  this_header += n;
  byte_count -= n;
}

// Copies the next size bytes into buf, then enters next.
void __init collect_into(char *buf, unsigned size, state_t next) {
  collect = collected = buf;
  remains = size;
  next_state = next;
  state = Collect;
}

// Reads size bytes into buf (in place when the piece holds them), then enters next.
void __init read_into(char *buf, unsigned size, state_t next) {
  if (byte_count >= size) {
    collected = victim;
    eat(size);
    state = next;
  } else {
    collect_into(buf, size, next);
  }
}

int __init do_start() {
  read_into(header_buf, header_len, GotHeader);
  return 0;
}

int __init do_collect() {
  unsigned long n = remains;
  if (byte_count < n)
    n = byte_count;
  memcpy(collect, victim, n);
  eat(n);
  collect += n;
  if ((remains -= n) != 0)
    return 1;
  state = next_state;
  return 0;
}

void __init parse_header(const char *s) {
  unsigned long parsed[12];
  char buf[9];
  buf[8] = '\0';
  for (int i = 0, s_off = 6; i < 12; i++, s_off += 8) {
    memcpy(buf, s + s_off, 8);
    parsed[i] = simple_strtoul(buf, nullptr, 16);
  }
  ino = parsed[0];
  mode = parsed[1];
  uid = parsed[2];
  gid = parsed[3];
  nlink = parsed[4];
  mtime = parsed[5];
  body_len = parsed[6];
  major = parsed[7];
  minor = parsed[8];
  rdev = (parsed[10] & 0xff) | (parsed[9] << 8) | ((parsed[10] & ~0xfful) << 12);
  name_len = parsed[11];
}

int __init do_header() {
  if (memcmp(collected, "070707", 6) == 0) {
    error("incorrect cpio method used: use -H newc option");
    return 1;
  }
  if (memcmp(collected, "070701", 6)) {
    error("no cpio magic");
    return 1;
  }
  parse_header(collected);
  next_header = this_header + n_align(name_len) + body_len;
  next_header = (next_header + 3) & ~3ull;
  // Every way out of here ends the record by skipping to the next header.
  state = SkipIt;
  next_state = Reset;
  if (name_len == 0 || name_len > path_max)
    return 0;
  if (S_ISLNK(mode)) {
    if (body_len > path_max)
      return 0;
    // Always copied: the target is terminated behind its last byte, which
    // in the input may be the first byte of the next header.
    collect_into(symlink_buf, n_align(name_len) + body_len, GotSymlink);
    return 0;
  }
  if (S_ISREG(mode) || !body_len)
    read_into(name_buf, n_align(name_len), GotName);
  return 0;
}

int __init do_skip() {
  if (this_header + byte_count < next_header) {
    eat(byte_count);
    return 1;
  }
  eat(next_header - this_header);
  state = next_state;
  return 0;
}

int __init do_reset() {
  while (byte_count && *victim == '\0')
    eat(1);
  if (byte_count && (this_header & 3))
    error("broken padding");
  return 1;
}

long __init xwrite(long fd, const char *p, unsigned long count) {
  long out = 0;
  while (count) {
    long rv = sys_write(fd, p, count);
    if (rv < 0) {
      if (rv == -EINTR || rv == -EAGAIN)
        continue;
      return out ? out : rv;
    }
    if (rv == 0)
      break;
    p += rv;
    out += rv;
    count -= rv;
  }
  return out;
}

// Removes what stands at path unless it has the new record's file type (a
// symbolic link is passed type 0, so it always replaces what stands there).
void __init clean_path(const char *path, umode_t fmode) {
  stat_info st;
  if (!vfs_statx(at_fdcwd, path, at_symlink_nofollow, &st, 0x7ff) && ((st.mode ^ fmode) & S_IFMT)) {
    if (S_ISDIR(st.mode))
      sys_rmdir(path);
    else
      sys_unlink(path);
  }
}

// 1: the record became a hard link of an earlier one; -1: linking failed;
// 0: create the record normally.
int __init maybe_link() {
  if (nlink >= 2) {
    const char *old = find_link(major, minor, ino, mode, collected);
    if (old)
      return sys_link(old, collected) < 0 ? -1 : 1;
  }
  return 0;
}

int __init do_name() {
  state = SkipIt;
  next_state = Reset;
  // The archive's name is NUL-terminated within its length; a broken one is cut there.
  collected[name_len - 1] = '\0';
  if (strcmp(collected, "TRAILER!!!") == 0) {
    free_hash();
    return 0;
  }
  clean_path(collected, mode);
  if (S_ISREG(mode)) {
    int ml = maybe_link();
    if (ml >= 0) {
      int openflags = open_write_only | open_create;
      if (ml != 1)
        openflags |= open_truncate;
      wfd = sys_open(collected, openflags, mode);
      if (wfd >= 0) {
        sys_fchown(wfd, uid, gid);
        sys_fchmod(wfd, mode);
        if (body_len)
          sys_ftruncate(wfd, body_len);
        vcollected = kstrdup(collected, GFP_KERNEL);
        state = CopyFile;
      }
    }
  } else if (S_ISDIR(mode)) {
    sys_mkdir(collected, mode);
    sys_chown(collected, uid, gid);
    sys_chmod(collected, mode);
    dir_add(collected, mtime);
  } else if (is_special(mode)) {
    if (maybe_link() == 0) {
      sys_mknod(collected, mode, rdev);
      sys_chown(collected, uid, gid);
      sys_chmod(collected, mode);
      do_utime(collected, mtime);
    }
  }
  return 0;
}

int __init do_copy() {
  if (byte_count >= body_len) {
    if (xwrite(wfd, victim, body_len) != static_cast<long>(body_len))
      error("write error");
    sys_close(wfd);
    if (vcollected)
      do_utime(vcollected, mtime);
    kfree(vcollected);
    vcollected = nullptr;
    eat(body_len);
    state = SkipIt;
    return 0;
  }
  if (xwrite(wfd, victim, byte_count) != static_cast<long>(byte_count))
    error("write error");
  body_len -= byte_count;
  eat(byte_count);
  return 1;
}

int __init do_symlink() {
  collected[name_len - 1] = '\0';
  collected[n_align(name_len) + body_len] = '\0';
  clean_path(collected, 0);
  sys_symlink(collected + n_align(name_len), collected);
  sys_lchown(collected, uid, gid);
  do_utime(collected, mtime);
  state = SkipIt;
  next_state = Reset;
  return 0;
}

// Indexed by state_t, in its order.
int (*const actions[])() __initconst = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

long __init write_buffer(char *buf, unsigned long len) {
  byte_count = len;
  victim = buf;
  while (!actions[state]())
    ;
  return len - byte_count;
}

long __init flush_buffer(void *bufv, unsigned long len) {
  char *buf = static_cast<char *>(bufv);
  long orig_len = len;
  if (message)
    return -1;
  unsigned long written;
  while ((written = write_buffer(buf, len)) < len && !message) {
    char c = buf[written];
    if (c == '0') {
      buf += written;
      len -= written;
      state = Start;
    } else if (c == 0) {
      buf += written;
      len -= written;
      state = Reset;
    } else {
      error("junk in compressed archive");
    }
  }
  return orig_len;
}

char msg_buf[64] __initdata;

}  // namespace

const char *__init unpack_to_rootfs(char *buf, unsigned long len) {
  header_buf = static_cast<char *>(kmalloc(header_len, GFP_KERNEL));
  symlink_buf = static_cast<char *>(kmalloc(path_max + n_align(path_max) + 1, GFP_KERNEL));
  name_buf = static_cast<char *>(kmalloc(n_align(path_max), GFP_KERNEL));
  if (!header_buf || !symlink_buf || !name_buf)
    panic("can't allocate buffers");

  state = Start;
  this_header = 0;
  message = nullptr;
  while (!message && len) {
    u64 saved_offset = this_header;
    if (*buf == '0' && !(this_header & 3)) {
      state = Start;
      long written = write_buffer(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      this_header++;
      continue;
    }
    this_header = 0;
    const char *compress_name;
    long my_inptr = 0;
    decompress_fn decompress = decompress_method(reinterpret_cast<u8 *>(buf), len, &compress_name);
    if (decompress) {
      int res = decompress(reinterpret_cast<u8 *>(buf), len, nullptr, flush_buffer, nullptr, &my_inptr, error);
      if (res)
        error("decompressor failed");
    } else if (compress_name) {
      if (!message) {
        snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
        message = msg_buf;
      }
    } else {
      error("junk in compressed archive");
    }
    if (state != Reset)
      error("junk in compressed archive");
    this_header = saved_offset + my_inptr;
    buf += my_inptr;
    len -= my_inptr;
  }
  dir_utime();
  // A file left open by a truncated archive is closed, its path released.
  if (state == CopyFile) {
    sys_close(wfd);
    state = Reset;
  }
  kfree(vcollected);
  vcollected = nullptr;
  kfree(name_buf);
  kfree(symlink_buf);
  kfree(header_buf);
  return message;
}

int __init populate_rootfs() {
  const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
  if (err)
    panic("%s", err);
  if (initrd_region.start) {
    printk(KERN_INFO "Unpacking initramfs...\n");
    err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_region.start), initrd_region.end - initrd_region.start);
    if (err)
      printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    if (!do_retain_initrd)
      free_initrd_mem(initrd_region.start, initrd_region.end);
    initrd_region.start = 0;
    initrd_region.end = 0;
  }
  flush_delayed_fput();
  load_default_modules();
  return 0;
}
// The last initcall of the "fs" level.
#if defined(ZAVIK_TARGET)
__define_initcall_ordered(populate_rootfs, 5, "999");
#endif

}  // namespace zavik
