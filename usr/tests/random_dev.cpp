// The random devices and getrandom from user mode: the flag and count rules,
// the blocking pool's read limit and its empty-pool refusals, poll and SIGIO
// on /dev/random, the ioctls with their privilege and argument checks, the
// kernel.random sysctls, and the "random bench:" figures (a 4 KiB read of
// /dev/urandom and a 16-byte getrandom).
#include <zu.h>

using namespace zu;

namespace {

// Checks a kernel's random number devices, system call and sysctls from user space, then measures
// two reads. main makes temporary device nodes, opens both read-write and passes the descriptors
// down the test functions in turn. Each expectation goes through check, which prints a failure and
// counts it in failures, so one wrong result does not stop the rest. The count becomes the exit
// status. The pool's entropy count is kernel state shared by both descriptors, so a test that
// depends on it credits or empties the pool first.
constexpr int O_NONBLOCK = 0x80, O_ASYNC = 0x1000, F_SETFL = 4, F_SETOWN = 24, SIGIO = 22;
constexpr short POLLIN = 1, POLLOUT = 4;
const char *const kRandom = "/random_dev.random", *const kUrandom = "/random_dev.urandom";
char *const kBad = reinterpret_cast<char *>(0xc0000000);  // kernel space

int failures;

bool same(const char *a, const char *b, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (a[i] != b[i])
      return false;
  return true;
}

void check(bool ok, int line, const char *what, long got) {
  if (!ok) {
    printf("random_dev: FAILED: line %d: %s (got %ld)\n", line, what, got);
    failures++;
  }
}
// The expression is evaluated once into got_, so a system call with side effects runs a single
// time and its result can still be printed.
#define CHECK_EQ(expr, want)                  \
  do {                                        \
    long got_ = (expr);                       \
    check(got_ == (want), __LINE__, #expr, got_); \
  } while (0)
#define CHECK(cond, got) check((cond), __LINE__, #cond, long(got))

long getrandom(void *buf, unsigned long n, unsigned flags) { return zu_syscall(NR_getrandom, long(buf), long(n), flags); }
long ioctl(int fd, unsigned cmd, const void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }
// If the ioctl fails n keeps its -1, so callers see a failure as a negative count.
int entropy(int fd) {
  int n = -1;
  ioctl(fd, RNDGETENTCNT, &n);
  return n;
}

// Gives -1 for a child that did not exit normally, which cannot be confused with an exit code.
int reap(long pid) {
  int status = -1;
  if (wait4(pid, &status, 0) != pid || !exited(status))
    return -1;
  return exit_code(status);
}

void getrandom_rules() {
  char buf[64];
  // Flag bits 4 and 8 must be refused although buffer and count are good. The accepted bits used
  // below are 1 (do not block) and 2 (use the blocking pool).
  CHECK_EQ(getrandom(buf, 16, 4), -EINVAL);
  CHECK_EQ(getrandom(buf, 16, 8), -EINVAL);
  CHECK_EQ(getrandom(buf, 0, 2), 0);
  CHECK_EQ(getrandom(buf, sizeof(buf), 0), long(sizeof(buf)));
  CHECK_EQ(getrandom(kBad, 16, 0), -EFAULT);
  char a[16] = {}, b[16] = {};
  CHECK_EQ(getrandom(a, 16, 1), 16);
  CHECK_EQ(getrandom(b, 16, 1), 16);
  CHECK(!same(a, b, 16), 0);
}

// The blocking pool: filled by credited input, at most 512 bytes a read,
// EAGAIN for non-blocking readers once nothing is credited.
void blocking_pool(int r, int u) {
  // bits is the credit claimed and size the bytes that follow: 256 bytes at 8 bits each make 2048.
  // The data is a fixed pattern, so the credit rests on the claim alone.
  struct {
    int bits, size;
    char data[256];
  } add = {2048, 256, {}};
  for (int i = 0; i < 256; i++)
    add.data[i] = char(i * 37 + 11);
  CHECK_EQ(ioctl(r, RNDADDENTROPY, &add), 0);
  int have = entropy(r);
  CHECK(have >= 64, have);
  static char big[1000];
  // r is a blocking descriptor, so the credit above has to come first or this read could wait.
  // Asking for 1000 bytes goes past the 512 limit, and a shorter count is accepted.
  long n = read(r, big, sizeof(big));
  CHECK(n > 0 && n <= 512, n);

  // Poll and SIGIO: the pool emptied, the device is writable only; credit
  // above the read threshold signals the owner and makes it readable.
  CHECK_EQ(ioctl(u, RNDZAPENTCNT, nullptr), 0);
  CHECK_EQ(entropy(r), 0);
  struct pollfd {
    int fd;
    short events, revents;
  } p = {r, POLLIN | POLLOUT, 0};
  CHECK_EQ(zu_syscall(NR_poll, long(&p), 1, 0), 1);
  CHECK_EQ(p.revents, POLLOUT);
  // Non-blocking mode is set on a separate open, which leaves r blocking.
  long nb = open(kRandom, O_RDONLY | O_NONBLOCK);
  CHECK_EQ(read(int(nb), big, sizeof(big)), -EAGAIN);
  close(int(nb));
  char small[16];
  CHECK_EQ(getrandom(small, sizeof(small), 3), -EAGAIN);

  // Signal 22 is bit 21 of the first word. It is blocked before O_ASYNC is set because SIGIO's
  // default action would end the program; blocked, it stays pending where rt_sigpending can see
  // it. It is not unblocked afterwards.
  u32 set[4] = {1u << (SIGIO - 1), 0, 0, 0};
  zu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, long(set), 0, 16);
  CHECK_EQ(zu_syscall(NR_fcntl, r, F_SETOWN, getpid()), 0);
  CHECK_EQ(zu_syscall(NR_fcntl, r, F_SETFL, O_ASYNC), 0);
  add.bits = 512;
  // The credit goes in through u while the owner is set on r, so this also shows that both devices
  // feed the same pool.
  CHECK_EQ(ioctl(u, RNDADDENTROPY, &add), 0);
  u32 pending[4] = {};
  zu_syscall(NR_rt_sigpending, long(pending), 16);
  CHECK(pending[0] & set[0], pending[0]);
  zu_syscall(NR_fcntl, r, F_SETFL, 0);
  p.revents = 0;
  CHECK_EQ(zu_syscall(NR_poll, long(&p), 1, 0), 1);
  CHECK(p.revents & POLLIN, p.revents);
}

// Runs in a forked child, since giving up all three user ids cannot be undone. Each step has its
// own exit code, which the parent's check prints when it is not 0.
int unprivileged() {
  if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
    return 1;
  long fd = open(kUrandom, O_RDONLY);
  if (fd < 0)
    return 2;
  int n = 8;
  const unsigned admin[] = {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG};
  for (unsigned cmd : admin)
    if (ioctl(int(fd), cmd, &n) != -EPERM)
      return 3;
  if (entropy(int(fd)) < 0)  // anyone may read the count
    return 4;
  return 0;
}

void ioctls(int u) {
  int n = -1;
  CHECK_EQ(ioctl(u, RNDADDTOENTCNT, &n), -EINVAL);
  struct {
    int bits, size;
  } neg = {-1, 0};
  CHECK_EQ(ioctl(u, RNDADDENTROPY, &neg), -EINVAL);
  // Emptied first, so that the count read below comes from the new credit.
  CHECK_EQ(ioctl(u, RNDCLEARPOOL, nullptr), 0);
  // More than the pool can hold: the call must succeed and the count must stay within 4096 bits.
  n = 100000;
  CHECK_EQ(ioctl(u, RNDADDTOENTCNT, &n), 0);
  int have = entropy(u);
  CHECK(have > 0 && have <= 4096, have);
  CHECK_EQ(ioctl(u, RNDGETENTCNT, kBad), -EFAULT);
  CHECK_EQ(ioctl(u, RNDADDTOENTCNT, kBad), -EFAULT);
  CHECK_EQ(ioctl(u, 0x5200, &n), -EINVAL);
  CHECK_EQ(ioctl(u, RNDRESEEDCRNG, nullptr), 0);  // seeded long before user space
  long pid = fork();
  if (pid == 0)
    exit(unprivileged());
  CHECK_EQ(reap(pid), 0);
}

void reads_and_writes(int u) {
  static char a[4096], b[4096];
  CHECK_EQ(read(u, a, sizeof(a)), 4096);
  CHECK_EQ(read(u, b, sizeof(b)), 4096);
  CHECK(!same(a, b, sizeof(a)), 0);
  int zeros = 0;
  for (char c : a)
    zeros += c == 0;
  // Random data has about 4096 / 256 = 16 zero bytes, so 64 leaves ample room, while a static
  // buffer left largely unfilled would exceed it.
  CHECK(zeros < 64, zeros);
  CHECK_EQ(read(u, kBad, 16), -EFAULT);
  CHECK_EQ(write(u, "some words", 10), 10);
  CHECK_EQ(write(u, kBad, 100), -EFAULT);
}

// Does a single read of at most n - 1 bytes, keeping room for the terminator. A failed read leaves
// an empty string, but a failed open leaves buf untouched.
long read_text(const char *path, char *buf, unsigned long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), buf, n - 1);
  close(int(fd));
  buf[r > 0 ? r : 0] = 0;
  return r;
}

long write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

void sysctls() {
  char a[64], b[64];
  // 36 characters of UUID and a newline. boot_id must repeat between reads, while uuid must
  // differ.
  CHECK_EQ(read_text("/proc/sys/kernel/random/boot_id", a, sizeof(a)), 37);
  CHECK_EQ(read_text("/proc/sys/kernel/random/boot_id", b, sizeof(b)), 37);
  CHECK(!strcmp(a, b), 0);
  // Dashes fall at 8, 13, 18 and 23, and the digit at 14 is the UUID version, 4 for random ones.
  CHECK(a[8] == '-' && a[13] == '-' && a[14] == '4' && a[18] == '-' && a[23] == '-', a[14]);
  CHECK_EQ(read_text("/proc/sys/kernel/random/uuid", a, sizeof(a)), 37);
  CHECK_EQ(read_text("/proc/sys/kernel/random/uuid", b, sizeof(b)), 37);
  CHECK(strcmp(a, b) != 0, 0);
  const char *thr = "/proc/sys/kernel/random/read_wakeup_threshold";
  CHECK_EQ(write_text(thr, "7"), -EINVAL);
  CHECK_EQ(write_text(thr, "1024"), 4);
  CHECK_EQ(read_text(thr, a, sizeof(a)), 5);
  CHECK(!strcmp(a, "1024\n"), 0);
  // Leaves the threshold at 64; the value it had before is not saved.
  CHECK_EQ(write_text(thr, "64"), 2);
  CHECK_EQ(read_text("/proc/sys/kernel/random/poolsize", a, sizeof(a)), 5);
  CHECK(!strcmp(a, "4096\n"), 0);
}

// Hardware register 2 is the cycle counter, readable from user mode through rdhwr, which needs the
// mips32r2 setting around it.
u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Best of 8 (the counter runs at half the instruction rate).
void bench(int u) {
  static char buf[4096];
  u32 best_read = ~0u, best_get = ~0u;
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    read(u, buf, sizeof(buf));
    u32 t1 = count();
    getrandom(buf, 16, 0);
    u32 t2 = count();
    // Unsigned subtraction stays right when the counter wraps: from 0xfffffff0 to 0x10 is 0x20,
    // reported as 64. Keeping the minimum drops rounds lengthened by interrupts.
    if ((t1 - t0) * 2 < best_read)
      best_read = (t1 - t0) * 2;
    if ((t2 - t1) * 2 < best_get)
      best_get = (t2 - t1) * 2;
  }
  printf("random bench: read of 4 KiB from /dev/urandom %u instructions (report)\n", best_read);
  printf("random bench: getrandom of 16 bytes %u instructions (report)\n", best_get);
}

}  // namespace

int main(int, char **, char **) {
  // Character devices with major 1, minor 8 for random and 9 for urandom. They are unlinked at the
  // end, so a later run can create them again.
  CHECK_EQ(zu_syscall(NR_mknod, long(kRandom), 0020000 | 0666, (1 << 8) | 8), 0);
  CHECK_EQ(zu_syscall(NR_mknod, long(kUrandom), 0020000 | 0666, (1 << 8) | 9), 0);
  long r = open(kRandom, O_RDWR), u = open(kUrandom, O_RDWR);
  CHECK(r >= 0 && u >= 0, r < 0 ? r : u);
  // The order matters in places: blocking_pool switches O_ASYNC off again before ioctls adds more
  // credit.
  if (r >= 0 && u >= 0) {
    getrandom_rules();
    blocking_pool(int(r), int(u));
    ioctls(int(u));
    reads_and_writes(int(u));
    sysctls();
    bench(int(u));
  }
  close(int(r));
  close(int(u));
  zu_syscall(NR_unlink, long(kRandom));
  zu_syscall(NR_unlink, long(kUrandom));
  return failures ? 1 : 0;
}
