// The cost of the notification hooks on a file nobody watches: the access
// hook a 1-byte read runs, counted on its own; the read itself must still work.
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/syscalls.h>

namespace zavik {

namespace {

inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

}  // namespace

ZAVIK_SELFTEST(fsnotify_bench, selftest_stage::late) {
  constexpr int ROUNDS = 64;
  long fd = sys_open("/fsnotify_bench", O_CREAT | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_write(static_cast<unsigned>(fd), "x", 1), 1);
  sys_close(static_cast<unsigned>(fd));
  file *f = filp_open("/fsnotify_bench", O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  SELFTEST_CHECK(!file_inode(f)->i_fsnotify_marks && !(f->f_path.dentry->d_flags & DENTRY_PARENT_WATCHED));
  // The loop alone, then the loop with the hook.
  perf_start();
  u32 start = perf_read();
  for (int i = 0; i < ROUNDS; i++)
    __asm__ __volatile__("" : : "r"(f) : "memory");
  u32 empty = perf_read() - start;
  start = perf_read();
  for (int i = 0; i < ROUNDS; i++) {
    __asm__ __volatile__("" : : "r"(f) : "memory");
    fsnotify_access(f);
  }
  u32 hooks = (perf_read() - start - empty) / ROUNDS;
  char c = 0;
  loff_t pos = 0;
  SELFTEST_CHECK_EQ(kernel_read(f, &c, 1, &pos), 1);
  fput(f);
  SELFTEST_CHECK(c == 'x');
  printk(KERN_INFO "fsnotify bench: hooks of a 1-byte read of an unwatched file %u instructions (budget 30)\n",
         hooks);
  return 0;
}

}  // namespace zavik
