// File locks and leases: POSIX ranges merge and split, a table of split
// shapes made by a process's and by an open file's locks and then unlocked
// piece by piece (on tmpfs and ramfs), the 32-bit query's overflow, record
// errors, deadlock detection (POSIX only), what close and final put remove,
// flock conflicts and conversion, and lease refusals.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100;
constexpr long F_GETLK = 14, F_SETLK = 6, F_SETLK64 = 34, F_SETLKW64 = 35, F_OFD_GETLK = 36, F_OFD_SETLK = 37,
               F_OFD_SETLKW = 38, F_SETLEASE = 1024, F_GETLEASE = 1025;
constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4;

struct flock32 {
  short type, whence;
  int start, len, sysid, pid, pad[4];
};
struct flock64 {
  short type, whence;
  int pad0;
  long long start, len;
  int pid, pad1;
};
static_assert(sizeof(flock32) == 36 && sizeof(flock64) == 32, "the processor's lock records");

const char *path = "/tmp/lock_rules";

int fail(int code, const char *what, long got) {
  eprintf("lock_rules: %s: got %ld\n", what, got);
  return code;
}

long setlk(int fd, long cmd, short type, int start, int len, short whence = 0) {
  flock32 l = {type, whence, start, len, 0, 0, {}};
  return zu_syscall(NR_fcntl, fd, cmd, long(&l));
}
long setlk64(int fd, long cmd, short type, long long start, long long len) {
  flock64 l = {type, 0, 0, start, len, 0, 0};
  return zu_syscall(NR_fcntl64, fd, cmd, long(&l));
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// Asks from another process (another owner) which lock blocks a write
// lock of [start, start + len): its start and length, or -1 when none.
struct probe {
  long start, len;
};
probe query(int start, int len) {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    long fd = open(path, O_RDWR);
    flock32 l = {WR, 0, start, len, 0, 0, {}};
    long r = zu_syscall(NR_fcntl, fd, F_GETLK, long(&l));
    probe out = {r < 0 ? r : l.type == UN ? -1 : l.start, l.len};
    write(p[1], &out, sizeof(out));
    exit(0);
  }
  probe got = {-100, -100};
  read(p[0], &got, sizeof(got));
  int status;
  wait4(pid, &status, 0);
  close(p[0]);
  close(p[1]);
  return got;
}

int ranges(int fd) {
  long r;
  if ((r = setlk(fd, F_SETLK, WR, 0, 10)) != 0 || (r = setlk(fd, F_SETLK, WR, 10, 10)) != 0)
    return fail(10, "two adjacent locks", r);
  probe q = query(0, 1);
  if (q.start != 0 || q.len != 20)
    return fail(11, "merged lock", q.len);
  if ((r = setlk(fd, F_SETLK, UN, 5, 10)) != 0)
    return fail(12, "unlock of the middle", r);
  static const struct {
    int start, len;
    long expect_start, expect_len;
  } after[] = {{0, 100, 0, 5}, {5, 10, -1, 10}, {14, 10, 15, 5}};
  for (auto &c : after) {
    q = query(c.start, c.len);
    if (q.start != c.expect_start || (q.start >= 0 && q.len != c.expect_len))
      return fail(13, "pieces after the split", q.start);
  }
  setlk(fd, F_SETLK, UN, 0, 0);
  // A write lock in the middle of a read lock leaves three locks; the
  // write lock is the only one that conflicts with a reader.
  if (setlk(fd, F_SETLK, RD, 0, 100) != 0 || setlk(fd, F_SETLK, WR, 40, 20) != 0)
    return fail(14, "read lock with a write lock inside", -1);
  q = query(60, 40);
  if (q.start != 60 || q.len != 40)
    return fail(15, "right read piece", q.start);
  q = query(0, 40);
  if (q.start != 0 || q.len != 40)
    return fail(16, "left read piece", q.len);
  setlk(fd, F_SETLK, UN, 0, 0);
  // Record errors.
  if ((r = setlk(fd, F_SETLK, WR, 0, 1, 3)) != -EINVAL)
    return fail(17, "whence 3", r);
  if ((r = setlk(fd, F_SETLK, WR, 5, -10)) != -EINVAL)
    return fail(18, "length -10 at 5", r);
  flock32 l = {UN, 0, 0, 0, 0, 0, {}};
  if ((r = zu_syscall(NR_fcntl, fd, F_GETLK, long(&l))) != -EINVAL)
    return fail(19, "F_GETLK of type unlock", r);
  // A lock at 2^31 cannot be described in the 32-bit record.
  if ((r = setlk64(fd, F_SETLK64, WR, 0x80000000ll, 10)) != 0)
    return fail(20, "lock at 2^31", r);
  q = query(0, 0);
  if (q.start != -EOVERFLOW)
    return fail(21, "32-bit F_GETLK of it", q.start);
  setlk(fd, F_SETLK, UN, 0, 0);
  return 0;
}

// ---- Split shapes ----------------------------------------------------------

// One owner's locks over bytes 0-119 in cells of ten bytes: '.' none, 'R'
// read, 'W' write. Neighbouring cells of one letter are one lock.
constexpr int cells = 12;
struct step {
  short type;
  int start, len;
};
struct shape {
  const char *name;
  step steps[4];
  int nsteps;
  const char *map;
};
const shape shapes[] = {
    {"write over a read lock's start", {{RD, 0, 100}, {WR, 0, 40}}, 2, "WWWWRRRRRR.."},
    {"write over its end", {{RD, 0, 100}, {WR, 60, 40}}, 2, "RRRRRRWWWW.."},
    {"write in its middle", {{RD, 0, 100}, {WR, 40, 20}}, 2, "RRRRWWRRRR.."},
    {"read in a write lock's middle", {{WR, 0, 100}, {RD, 40, 20}}, 2, "WWWWRRWWWW.."},
    {"unlock in its middle", {{RD, 0, 100}, {UN, 40, 20}}, 2, "RRRR..RRRR.."},
    {"two writes in one read lock", {{RD, 0, 120}, {WR, 20, 20}, {WR, 80, 20}}, 3, "RRWWRRRRWWRR"},
    {"split, then the left piece unlocked", {{RD, 0, 100}, {WR, 40, 20}, {UN, 0, 40}}, 3, "....WWRRRR.."},
    {"split, then the right piece unlocked", {{RD, 0, 100}, {WR, 40, 20}, {UN, 60, 40}}, 3, "RRRRWW......"},
    {"split, then a read across the pieces", {{RD, 0, 100}, {WR, 40, 20}, {RD, 30, 50}}, 3, "RRRRRRRRRR.."},
    {"split, then a write across the left piece", {{RD, 0, 100}, {WR, 40, 20}, {WR, 0, 50}}, 3, "WWWWWWRRRR.."},
    {"read and write side by side, then a read across", {{RD, 0, 50}, {WR, 50, 50}, {RD, 30, 40}}, 3,
     "RRRRRRRWWW.."},
};

// A second process answers F_GETLK probes over a pipe pair, so that the
// locks are seen from another process as well as from another open file.
struct prober {
  long pid;
  int ask, answer;
};
prober start_prober(const char *file) {
  int q[2], a[2];
  zu_syscall(NR_pipe2, long(q), 0);
  zu_syscall(NR_pipe2, long(a), 0);
  long pid = fork();
  if (pid == 0) {
    close(q[1]);
    close(a[0]);
    long fd = open(file, O_RDWR);
    flock32 l;
    while (read(q[0], &l, sizeof(l)) == long(sizeof(l))) {
      long r = zu_syscall(NR_fcntl, fd, F_GETLK, long(&l));
      if (r)
        l.type = short(r);
      write(a[1], &l, sizeof(l));
    }
    exit(0);
  }
  close(q[0]);
  close(a[1]);
  return {pid, q[1], a[0]};
}
void stop_prober(prober &p) {
  close(p.ask);
  close(p.answer);
  int status;
  wait4(p.pid, &status, 0);
}

// Whether every cell of fd's file reads as map says through both probes:
// F_OFD_GETLK on other, and F_GETLK from the prober; owner_pid is the pid
// the probes report for the owner's locks.
bool cells_are(prober &p, int other, const char *map, long owner_pid, const char *what) {
  bool ok = true;
  for (int i = 0; i < cells; i++) {
    int from = i, to = i;
    while (from > 0 && map[from - 1] == map[i])
      from--;
    while (to + 1 < cells && map[to + 1] == map[i])
      to++;
    short want = map[i] == 'R' ? RD : map[i] == 'W' ? WR : UN;
    for (int kind = 0; kind < 2; kind++) {
      flock32 l = {WR, 0, i * 10, 10, 0, 0, {}};
      long r;
      if (kind == 0) {
        flock64 w = {WR, 0, 0, i * 10, 10, 0, 0};
        r = zu_syscall(NR_fcntl64, other, F_OFD_GETLK, long(&w));
        l = {w.type, w.whence, int(w.start), int(w.len), 0, w.pid, {}};
      } else {
        write(p.ask, &l, sizeof(l));
        r = read(p.answer, &l, sizeof(l)) == long(sizeof(l)) ? 0 : -EIO;
        r = l.type < 0 ? l.type : r;
      }
      bool right = r == 0 && l.type == want &&
                   (want == UN || (l.start == from * 10 && l.len == (to - from + 1) * 10 && l.pid == owner_pid));
      if (!right) {
        eprintf("lock_rules: %s: cell %d by %s: type %d start %d len %d pid %d (%ld), not %c %d-%d\n", what, i,
                kind ? "F_GETLK" : "F_OFD_GETLK", l.type, l.start, l.len, l.pid, r, map[i], from * 10,
                to * 10 + 9);
        ok = false;
      }
    }
  }
  return ok;
}

// Each shape made on a fresh file by one owner (the process with F_SETLK,
// or an open file with F_OFD_SETLK), then its pieces unlocked one by one
// from the left: every piece stays as the map says until its own unlock.
int split_shapes(const char *dir, const char *fs) {
  char file[64];
  snprintf(file, sizeof(file), "%s/shapes", dir);
  int failed = 0;
  for (int ofd = 0; ofd < 2; ofd++) {
    long owner_pid = ofd ? -1 : getpid();
    auto set = [ofd](long fd, short type, int start, int len) {
      return ofd ? setlk64(int(fd), F_OFD_SETLK, type, start, len) : setlk(int(fd), F_SETLK, type, start, len);
    };
    for (const shape &sh : shapes) {
      long fd = open(file, O_RDWR | O_CREAT, 0644), other = open(file, O_RDWR);
      prober p = start_prober(file);
      char what[128];
      snprintf(what, sizeof(what), "%s, %s locks: %s", fs, ofd ? "OFD" : "POSIX", sh.name);
      for (int i = 0; i < sh.nsteps; i++) {
        long r = set(fd, sh.steps[i].type, sh.steps[i].start, sh.steps[i].len);
        if (r) {
          eprintf("lock_rules: %s: step %d: %ld\n", what, i, r);
          failed++;
        }
      }
      char map[cells + 1];
      __builtin_memcpy(map, sh.map, sizeof(map));
      bool ok = cells_are(p, int(other), map, owner_pid, what);
      for (int i = 0; i < cells && ok; i++) {
        if (map[i] == '.')
          continue;
        int to = i;
        while (to + 1 < cells && map[to + 1] == map[i])
          to++;
        long r = set(fd, UN, i * 10, (to - i + 1) * 10);
        for (int j = i; j <= to; j++)
          map[j] = '.';
        char after[160];
        snprintf(after, sizeof(after), "%s, after unlocking %d-%d", what, i * 10, to * 10 + 9);
        ok = r == 0 && cells_are(p, int(other), map, owner_pid, after);
      }
      failed += !ok;
      stop_prober(p);
      close(int(other));
      close(int(fd));
      zu_syscall(NR_unlink, long(file));
    }
  }
  return failed ? fail(25, "split shapes", failed) : 0;
}

// The parent holds 0-99 and waits for the child's 200-299; the child's
// request for 50-60 would close the circle. With OFD locks there is no
// owner to wait in a circle, so the child just waits (and is killed).
int deadlock(bool ofd) {
  long fd = open(path, O_RDWR);
  long wcmd = ofd ? F_OFD_SETLKW : F_SETLKW64;
  long lcmd = ofd ? F_OFD_SETLKW : F_SETLK64;
  if (setlk64(int(fd), lcmd, WR, 0, 100) != 0)
    return fail(30, "parent's lock", -1);
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    long cfd = open(path, O_RDWR);
    if (setlk64(int(cfd), lcmd, WR, 200, 100) != 0)
      exit(1);
    write(p[1], "r", 1);
    sleep_ms(100);  // the parent is asleep in its request by now
    long r = setlk64(int(cfd), wcmd, WR, 50, 11);
    exit(r == -EDEADLK ? 7 : 8);
  }
  char c;
  read(p[0], &c, 1);
  long killer = 0;
  if (ofd) {
    killer = fork();
    if (killer == 0) {
      sleep_ms(300);
      zu_syscall(NR_kill, pid, 9);
      exit(0);
    }
  }
  long r = setlk64(int(fd), wcmd, WR, 200, 100);
  int status = 0;
  wait4(pid, &status, 0);
  if (killer)
    wait4(killer, nullptr, 0);
  close(p[0]);
  close(p[1]);
  close(int(fd));
  if (r != 0)
    return fail(31, "parent's wait", r);
  if (!ofd && !(exited(status) && exit_code(status) == 7))
    return fail(32, "EDEADLK for the second waiter", status);
  if (ofd && term_signal(status) != 9)
    return fail(33, "no deadlock with OFD locks", status);
  return 0;
}

// Closing any descriptor of the file drops the process's POSIX locks; the
// flock lock of the first open file stays.
int close_rules() {
  long fd1 = open(path, O_RDWR);
  if (setlk(int(fd1), F_SETLK, WR, 0, 10) != 0 || zu_syscall(NR_flock, fd1, LOCK_EX) != 0)
    return fail(40, "POSIX and flock locks", -1);
  long fd2 = open(path, O_RDONLY);
  close(int(fd2));
  probe q = query(0, 10);
  if (q.start != -1)
    return fail(41, "POSIX lock after closing another descriptor", q.start);
  long pid = fork();
  if (pid == 0) {
    long cfd = open(path, O_RDWR);
    exit(zu_syscall(NR_flock, cfd, LOCK_EX | LOCK_NB) == -EAGAIN ? 0 : 1);
  }
  int status;
  wait4(pid, &status, 0);
  if (!exited(status) || exit_code(status) != 0)
    return fail(42, "flock lock still held", status);
  close(int(fd1));
  return 0;
}

int flock_rules() {
  long a = open(path, O_RDWR), b = open(path, O_RDWR);
  long r = 0;
  if (zu_syscall(NR_flock, a, LOCK_SH) != 0 || (r = zu_syscall(NR_flock, b, LOCK_EX | LOCK_NB)) != -EAGAIN)
    return fail(50, "exclusive against a shared lock", r);
  close(int(b));
  if ((r = zu_syscall(NR_flock, a, LOCK_EX | LOCK_NB)) != 0)
    return fail(51, "conversion to exclusive", r);
  if ((r = zu_syscall(NR_flock, a, 77)) != -EINVAL)
    return fail(52, "unknown command", r);
  close(int(a));
  return 0;
}

int leases() {
  // The break signals the holder (this process) with SIGPOLL: kept pending.
  u32 set[4] = {1u << (22 - 1), 0, 0, 0};
  zu_syscall(4195 /* rt_sigprocmask */, 1 /* SIG_BLOCK */, long(set), 0, 16);
  long a = open(path, O_RDONLY), b = open(path, O_RDONLY);
  long r = zu_syscall(NR_fcntl, a, F_SETLEASE, WR);
  if (r != -EAGAIN)
    return fail(60, "write lease on a file open twice", r);
  close(int(b));
  if ((r = zu_syscall(NR_fcntl, a, F_SETLEASE, RD)) != 0 || (r = zu_syscall(NR_fcntl, a, F_GETLEASE)) != RD)
    return fail(61, "read lease", r);
  // A writer elsewhere cannot get a read lease.
  long w = open(path, O_WRONLY | 0x80 /* O_NONBLOCK: the lease breaks without waiting */);
  if (w != -EAGAIN)
    return fail(62, "non-blocking write open against a read lease", w);
  if ((r = zu_syscall(NR_fcntl, a, F_GETLEASE)) != UN)
    return fail(64, "lease being broken for a writer", r);
  if ((r = zu_syscall(NR_fcntl, a, F_SETLEASE, UN)) != 0 || (r = zu_syscall(NR_fcntl, a, F_GETLEASE)) != UN)
    return fail(63, "lease released", r);
  close(int(a));
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_unlink, long(path));
  long fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0)
    return fail(1, "create", fd);
  if (int r = ranges(int(fd)))
    return r;
  close(int(fd));
  static const char *const kinds[] = {"tmpfs", "ramfs"};
  const char *dir = "/tmp/lock_rules.d";
  zu_syscall(NR_mkdir, long(dir), 0755);
  for (const char *kind : kinds) {
    if (long r = mount(kind, dir, kind, 0, nullptr))
      return fail(2, kind, r);
    int r = split_shapes(dir, kind);
    zu_syscall(NR_umount2, long(dir), 0);
    if (r)
      return r;
  }
  zu_syscall(NR_rmdir, long(dir));
  if (int r = deadlock(false))
    return r;
  if (int r = deadlock(true))
    return r;
  if (int r = close_rules())
    return r;
  if (int r = flock_rules())
    return r;
  if (int r = leases())
    return r;
  zu_syscall(NR_unlink, long(path));
  return 0;
}
