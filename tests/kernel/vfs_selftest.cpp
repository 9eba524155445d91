// Self-tests of the path walk, opening, the transfer calls and the exec
// checks on the processor, over the root file system (ramfs) set up at
// start-up, with the kernel's address limit standing in for user memory.
// vfs_bench reports the instructions of an open, a 4 KiB read and a close.
#include <zavik/binfmts.h>
#include <zavik/dcache.h>
#include <zavik/elf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen);
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long,
                                   unsigned long high, unsigned long low);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);

namespace {

// Files whose data is a buffer in the inode (ramfs keeps no file data yet).
constexpr size_t MEM_SIZE = 8192;
ssize_t mem_read(file *f, char __user *buf, size_t n, loff_t *pos) {
  return simple_read_from_buffer(buf, n, pos, f->f_inode->i_private, static_cast<size_t>(f->f_inode->i_size));
}
const file_operations mem_fops = {.llseek = generic_file_llseek, .read = mem_read};

int make_dir(const char *name) {
  path parent;
  dentry *d = kern_path_create(AT_FDCWD, name, &parent, WALK_DIRECTORY);
  if (IS_ERR(d))
    return PTR_ERR<int>(d);
  inode *dir = parent.dentry->d_inode;
  int err = dir->i_op->mkdir(dir, d, 0755);
  done_path_create(&parent, d);
  return err;
}

int make_link(const char *target, const char *name) {
  path parent;
  dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
  if (IS_ERR(d))
    return PTR_ERR<int>(d);
  inode *dir = parent.dentry->d_inode;
  int err = dir->i_op->symlink(dir, d, target);
  done_path_create(&parent, d);
  return err;
}

// A file holding len bytes of data.
int make_file(const char *name, const void *data, size_t len, umode_t mode) {
  long fd = sys_open(name, O_CREAT | O_WRONLY, mode);
  if (fd < 0)
    return static_cast<int>(fd);
  (void)sys_close(static_cast<unsigned>(fd));
  // The writer goes away with the deferred release of a kernel thread's close.
  flush_delayed_fput();
  path p;
  int err = kern_path(name, 0, &p);
  if (err)
    return err;
  inode *inode = p.dentry->d_inode;
  if (!inode->i_private)
    inode->i_private = kzalloc(MEM_SIZE, GFP_KERNEL);
  if (inode->i_private) {
    memcpy(inode->i_private, data, len);
    inode->i_size = static_cast<loff_t>(len);
    inode->i_fop = &mem_fops;
  } else {
    err = -ENOMEM;
  }
  path_put(&p);
  return err;
}

bool setup_done;
int setup() {
  if (setup_done)
    return 0;
  setup_done = true;
  static const char text[] = "hello";
  int err = make_dir("/vt");
  if (!err)
    err = make_dir("/vt/a");
  if (!err)
    err = make_file("/vt/a/b", text, 5, 0644);
  // l0 -> l1 -> ... -> l40 -> /vt/a: 41 links from l0.
  for (int i = 0; !err && i <= 40; i++) {
    char name[16], target[16];
    snprintf(name, sizeof(name), "/vt/l%d", i);
    if (i == 40)
      snprintf(target, sizeof(target), "/vt/a");
    else
      snprintf(target, sizeof(target), "/vt/l%d", i + 1);
    err = make_link(target, name);
  }
  return err;
}

int walk(const char *name, unsigned flags) {
  path p;
  int err = kern_path(name, flags, &p);
  if (!err)
    path_put(&p);
  return err;
}

}  // namespace

ZAVIK_SELFTEST(vfs_walk_open, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  // A walk table with the cases, in this processor's error numbers.
  SELFTEST_CHECK_EQ(walk("/vt//a/", 0), 0);
  SELFTEST_CHECK_EQ(walk("/vt/a//b/", 0), -20);
  SELFTEST_CHECK_EQ(walk("/vt/l1", WALK_FOLLOW), 0);
  SELFTEST_CHECK_EQ(walk("/vt/l0", WALK_FOLLOW), -90);
  path root, p;
  SELFTEST_CHECK_EQ(kern_path("/", 0, &root), 0);
  SELFTEST_CHECK_EQ(kern_path("/../..", 0, &p), 0);
  SELFTEST_CHECK(path_equal(&root, &p));
  path_put(&p);
  path_put(&root);
  SELFTEST_CHECK_EQ(sys_open("", O_RDONLY, 0), -2);

  // access with the real ids; chdir moves relative walks.
  SELFTEST_CHECK_EQ(sys_access("/vt/a/b", 8), -EINVAL);
  SELFTEST_CHECK_EQ(sys_access("/vt/a/b", 4 | 2), 0);
  SELFTEST_CHECK_EQ(sys_access("/vt/a/nothing", 0), -ENOENT);
  SELFTEST_CHECK_EQ(sys_chdir("/vt/a/b"), -ENOTDIR);
  SELFTEST_CHECK_EQ(sys_chdir("/vt"), 0);
  SELFTEST_CHECK_EQ(walk("a/b", 0), 0);
  SELFTEST_CHECK_EQ(sys_chdir("/"), 0);
  SELFTEST_CHECK_EQ(walk("a/b", 0), -ENOENT);

  long wfd = sys_open("/vt/a/b", O_WRONLY, 0);
  SELFTEST_CHECK(wfd >= 0);
  char buf[8];
  SELFTEST_CHECK_EQ(sys_read(static_cast<unsigned>(wfd), buf, 1), -9);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(wfd)), 0);

  long fd = sys_open("/vt/a/b", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  unsigned u = static_cast<unsigned>(fd);
  static iovec vec[UIO_MAXIOV + 1];
  for (auto &v : vec)
    v = {buf, 1};
  vec[1].iov_base = buf + 1;
  SELFTEST_CHECK_EQ(sys_readv(u, vec, UIO_MAXIOV + 1), -22);
  SELFTEST_CHECK_EQ(sys_readv(u, vec, 0), 0);
  SELFTEST_CHECK_EQ(sys_readv(u, vec, 2), 2);
  SELFTEST_CHECK_EQ(memcmp(buf, "he", 2), 0);
  SELFTEST_CHECK_EQ(sys_pread64(u, buf, 1, 0, 0x80000000u, 0), -22);
  SELFTEST_CHECK_EQ(sys_pread64(u, buf, 3, 0, 0, 2), 3);
  SELFTEST_CHECK_EQ(memcmp(buf, "llo", 3), 0);
  SELFTEST_CHECK_EQ(sys_lseek(u, 0, SEEK_CUR), 2);
  SELFTEST_CHECK_EQ(sys_lseek(u, 5, SEEK_DATA), -6);
  SELFTEST_CHECK_EQ(sys_close(u), 0);
  return 0;
}

namespace {

// A big-endian ELF header with phnum program headers after it.
size_t make_elf(u8 *b, u16 phnum) {
  memset(b, 0, ELF_HEADER_SIZE + phnum * ELF_PHDR_SIZE);
  const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  memcpy(b, ident, sizeof(ident));
  auto put16 = [&](size_t off, u16 v) {
    b[off] = static_cast<u8>(v >> 8);
    b[off + 1] = static_cast<u8>(v);
  };
  put16(16, ET_EXEC);
  put16(18, EM_MIPS);
  b[28 + 3] = ELF_HEADER_SIZE;
  put16(42, ELF_PHDR_SIZE);
  put16(44, phnum);
  return ELF_HEADER_SIZE + phnum * ELF_PHDR_SIZE;
}

int exec(const char *name) {
  const char *argv[] = {name, "arg", nullptr};
  const char *envp[] = {"HOME=/", nullptr};
  return do_execve(getname_kernel(name), reinterpret_cast<const char __user *const __user *>(argv),
                   reinterpret_cast<const char __user *const __user *>(envp));
}

}  // namespace

// The checks of exec before its point of no return, so this task survives
// them: every failure leaves it as it was.
ZAVIK_SELFTEST(vfs_exec_checks, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  SELFTEST_CHECK_EQ(make_dir("/vx"), 0);
  static u8 elf[ELF_HEADER_SIZE + 129 * ELF_PHDR_SIZE];
  SELFTEST_CHECK_EQ(make_file("/vx/phdrs129", elf, make_elf(elf, 129), 0755), 0);
  static const char text[] = "plain text, no format";
  SELFTEST_CHECK_EQ(make_file("/vx/text", text, sizeof(text), 0755), 0);
  SELFTEST_CHECK_EQ(make_file("/vx/noexec", text, sizeof(text), 0644), 0);
  static const char missing[] = "#!/vx/none -x\n";
  SELFTEST_CHECK_EQ(make_file("/vx/missing", missing, sizeof(missing) - 1, 0755), 0);
  // s1 -> s2 -> ... -> s5 -> phdrs129 is five scripts; s0 adds a sixth.
  for (int i = 0; i <= 5; i++) {
    char name[16], line[32];
    snprintf(name, sizeof(name), "/vx/s%d", i);
    int n = i == 5 ? snprintf(line, sizeof(line), "#!/vx/phdrs129\n") : snprintf(line, sizeof(line), "#!/vx/s%d\n", i + 1);
    SELFTEST_CHECK_EQ(make_file(name, line, static_cast<size_t>(n), 0755), 0);
  }

  mm_struct *mm = current->mm;
  long files_before = get_nr_files();
  struct {
    const char *name;
    int result;
  } cases[] = {
      {"/vx/phdrs129", -ENOEXEC}, {"/vx/s1", -ENOEXEC},  // the chain is followed to the ELF file
      {"/vx/s0", -ELOOP},         {"/vx/missing", -ENOENT},
      {"/vx/text", -ENOEXEC},     {"/vx/noexec", -EACCES},
      {"/vx", -EACCES},           {"/vx/nothing", -ENOENT},
  };
  for (const auto &c : cases) {
    int r = exec(c.name);
    if (r != c.result) {
      selftest_fail("exec %s gave %d, not %d", c.name, r, c.result);
      return 1;
    }
  }
  // A file open for writing cannot be run.
  long wfd = sys_open("/vx/text", O_WRONLY, 0);
  SELFTEST_CHECK(wfd >= 0);
  SELFTEST_CHECK_EQ(exec("/vx/text"), -ETXTBSY);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(wfd)), 0);
  SELFTEST_CHECK(current->mm == mm);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(get_nr_files(), files_before);
  return 0;
}

namespace {

// Retired instructions, from performance counter 0 counting event 1 in
// every mode.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

}  // namespace

ZAVIK_SELFTEST(vfs_bench, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  alignas(8) static u8 data[4096];
  SELFTEST_CHECK_EQ(make_file("/vt/a/page", data, sizeof(data), 0644), 0);
  alignas(8) static u8 buf[4096];
  constexpr int ROUNDS = 16;
  u32 best = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    perf_start();
    long fd = sys_open("/vt/a/page", O_RDONLY, 0);
    long n = sys_read(static_cast<unsigned>(fd), reinterpret_cast<char *>(buf), sizeof(buf));
    long c = sys_close(static_cast<unsigned>(fd));
    // The final release (deferred from a kernel thread) counts too.
    flush_delayed_fput();
    u32 insns = perf_read();
    SELFTEST_CHECK(fd >= 0 && n == 4096 && c == 0);
    if (insns < best)
      best = insns;
  }
  pr_info("vfs bench: open, read of 4 KiB and close of a ramfs file %u instructions (budget 6000)\n", best);
  SELFTEST_CHECK(best < 6000);
  return 0;
}

}  // namespace zavik
