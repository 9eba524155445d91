// The process directories of /proc from user mode: "self" and
// "thread-self", the root listing, a process directory's rows in table
// order, "task", "comm" (a long name is cut to 15 bytes), "cmdline" (also
// after the arguments were overwritten with one string running into the
// environment), "statm", "status" and "stat", ownership and "hidepid",
// "fd" and "fdinfo", "maps" read in pieces (and the personality that makes
// readable mappings executable), "mem", the OOM and other
// attribute files, "ns", the system information files (/proc/devices also
// read in pieces), chmod refused, a reaped child's directory and open
// files gone, and "environ", "auxv" and "mem" kept across an exec reading
// nothing. Prints the "procfs bench:" figures. With the argument "rewrite"
// or "stale" it only runs the executed half of that case.
#include <zu.h>

using namespace zu;

namespace {

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("proc_pid: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long pipe(int fd[2]) {
  return zu_syscall(NR_pipe2, long(fd), 0);
}

long readlink(const char *path, char *buf, long n) { return zu_syscall(NR_readlink, long(path), long(buf), n); }

// The whole file into buf (NUL-terminated); its length or the error.
long slurp(const char *path, char *buf, long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, r;
  while (total < n - 1 && (r = read(int(fd), buf + total, size_t(n - 1 - total))) > 0)
    total += r;
  close(int(fd));
  buf[total] = 0;
  return total;
}

// The names of a directory, each followed by one space.
long list(const char *path, char *out, long n) {
  long fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return fd;
  alignas(8) char buf[512];
  long len = 0, r;
  out[0] = 0;
  while ((r = getdents64(int(fd), buf, sizeof(buf))) > 0) {
    for (long off = 0; off < r;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      len += snprintf(out + len, size_t(n - len), "%s ", d->d_name);
    }
  }
  close(int(fd));
  return r < 0 ? r : len;
}

bool has_text(const char *hay, const char *text) {
  size_t n = strlen(text);
  for (const char *p = hay; *p; p++)
    if (!strncmp(p, text, n))
      return true;
  return false;
}

bool contains(const char *hay, const char *word) {
  size_t n = strlen(word);
  for (const char *p = hay; *p; p++)
    if (!strncmp(p, word, n) && (p == hay || p[-1] == ' ') && p[n] == ' ')
      return true;
  return false;
}

void links() {
  char buf[64], want[64];
  long pid = getpid();
  long n = readlink("/proc/self", buf, sizeof(buf));
  snprintf(want, sizeof(want), "%ld", pid);
  CHECK(n == long(strlen(want)) && !strncmp(buf, want, size_t(n)));
  n = readlink("/proc/thread-self", buf, sizeof(buf));
  snprintf(want, sizeof(want), "%ld/task/%ld", pid, pid);
  CHECK(n == long(strlen(want)) && !strncmp(buf, want, size_t(n)));
  // Through the link, the directory is the caller's own.
  CHECK(slurp("/proc/self/comm", buf, sizeof(buf)) > 0);
}

void listings() {
  static char out[4096];
  char name[32];
  snprintf(name, sizeof(name), "%ld", getpid());
  CHECK(list("/proc", out, sizeof(out)) > 0);
  CHECK(contains(out, "self") && contains(out, "thread-self") && contains(out, name) && contains(out, "1"));
  CHECK(list("/proc/self", out, sizeof(out)) > 0);
  CHECK(!strcmp(out, ". .. task fd map_files fdinfo ns net environ auxv status personality limits comm syscall cmdline stat statm "
                     "maps mem cwd root exe mounts mountinfo mountstats wchan oom_score oom_adj oom_score_adj coredump_filter "
                     "timerslack_ns "));
  char want[64];
  snprintf(want, sizeof(want), ". .. %s ", name);
  CHECK(list("/proc/self/task", out, sizeof(out)) > 0 && !strcmp(out, want));
  CHECK(list("/proc/self/task/self", out, sizeof(out)) == -ENOENT);
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%s", name);
  CHECK(list(path, out, sizeof(out)) > 0 && !strcmp(out, ". .. fd fdinfo ns net environ auxv status personality limits comm syscall cmdline stat statm "
                                                  "maps mem cwd root exe mounts mountinfo wchan oom_score oom_adj oom_score_adj "));
  // Names are decimal without leading zeros.
  snprintf(path, sizeof(path), "/proc/0%s", name);
  CHECK(open(path, O_RDONLY) == -ENOENT);
  CHECK(open("/proc/self/nothing", O_RDONLY) == -ENOENT);
  CHECK(zu_syscall(NR_chmod, long("/proc/self/comm"), 0666) == -EPERM);
}

void comm() {
  char buf[64];
  long fd = open("/proc/self/comm", O_RDWR);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "abcdefghijklmnopqrst", 20) == 20);
  close(int(fd));
  CHECK(slurp("/proc/self/comm", buf, sizeof(buf)) == 16 && !strcmp(buf, "abcdefghijklmno\n"));
  fd = open("/proc/self/task/self", O_RDONLY);
  CHECK(fd == -ENOENT);
  // Another process's name cannot be set through its file.
  char path[64];
  snprintf(path, sizeof(path), "/proc/1/comm");
  fd = open(path, O_WRONLY);
  if (fd >= 0) {
    CHECK(write(int(fd), "x", 1) == -22);
    close(int(fd));
  }
}

void cmdline(char **argv) {
  char buf[256];
  long n = slurp("/proc/self/cmdline", buf, sizeof(buf));
  long want = 0;
  for (char **a = argv; *a; a++)
    want += long(strlen(*a)) + 1;
  CHECK(n == want && !strcmp(buf, argv[0]));
  // From a position beyond the arguments nothing is read.
  long fd = open("/proc/self/cmdline", O_RDONLY);
  CHECK(zu_syscall(NR_lseek, fd, want + 5, 0) == want + 5);
  CHECK(read(int(fd), buf, sizeof(buf)) == 0);
  close(int(fd));
}

void statm() {
  char buf[128];
  CHECK(slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
  long v[7] = {}, k = 0;
  for (char *p = buf; *p && k < 7; p++) {
    if (*p >= '0' && *p <= '9')
      v[k] = v[k] * 10 + (*p - '0');
    else if (*p == ' ' || *p == '\n')
      k++;
  }
  CHECK(k == 7 && v[0] > 0 && v[1] > 0 && v[1] <= v[0] && v[3] > 0 && v[4] == 0 && v[6] == 0);
}

// A reaped child's directory is gone; a file opened before fails.
void reaped() {
  long pid = fork();
  if (pid == 0)
    exit(0);
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
  long fd = open(path, O_RDONLY);
  int status;
  CHECK(wait4(pid, &status, 0) == pid);
  snprintf(path, sizeof(path), "/proc/%ld", pid);
  CHECK(open(path, O_RDONLY | O_DIRECTORY) == -ENOENT);
  if (fd >= 0) {
    char buf[32];
    CHECK(read(int(fd), buf, sizeof(buf)) == -ESRCH);
    close(int(fd));
  }
}

// The owner of a path (stat's uid word), or the error.
long owner(const char *path) {
  alignas(8) unsigned char st[144];
  long r = zu_syscall(NR_stat, long(path), long(st));
  return r < 0 ? r : long(*reinterpret_cast<unsigned *>(st + 28));
}

// The line of a "status" text that starts with label.
const char *line_of(const char *text, const char *label) {
  size_t n = strlen(label);
  for (const char *p = text; *p;) {
    if (!strncmp(p, label, n))
      return p;
    while (*p && *p != '\n')
      p++;
    if (*p)
      p++;
  }
  return "";
}

bool line_is(const char *text, const char *line) { return !strncmp(line_of(text, line), line, strlen(line)); }

// The fields of a "stat" line after the name: fields[3] is the state.
int stat_fields(char *text, char **fields, int max) {
  char *p = text;
  for (char *q = text; *q; q++)
    if (*q == ')')
      p = q;
  int n = 3;
  for (p += 2; *p && n < max; n++) {
    fields[n] = p;
    while (*p && *p != ' ' && *p != '\n')
      p++;
    if (*p)
      *p++ = 0;
  }
  return n;
}

// "status" and "stat" of a child with no supplementary groups, SIGINT
// blocked and a tab in its name.
int status_child() {
  static char text[4096];
  unsigned long set[4] = {1ul << 1, 0, 0, 0};
  if (zu_syscall(NR_setgroups, 0, 0) != 0 || zu_syscall(NR_rt_sigprocmask, 1, long(set), 0, 16) != 0)
    return 20;
  long fd = open("/proc/self/comm", O_WRONLY);
  if (fd < 0 || write(int(fd), "a\tb\\", 4) != 4)
    return 21;
  close(int(fd));
  if (slurp("/proc/self/status", text, sizeof(text)) <= 0)
    return 22;
  if (!line_is(text, "Groups:\t \n"))
    return 23;
  if (!line_is(text, "SigBlk:\t00000000000000000000000000000002\n"))
    return 24;
  if (!line_is(text, "Name:\ta\\tb\\\\\n") || !line_is(text, "State:\tR (running)\n"))
    return 25;
  if (!line_is(text, "Speculation_Store_Bypass:\tunknown\n") || !line_is(text, "VmSize:\t"))
    return 26;
  if (slurp("/proc/self/stat", text, sizeof(text)) <= 0)
    return 27;
  char want[32];
  snprintf(want, sizeof(want), "%ld (a\tb\\) R ", getpid());
  if (strncmp(text, want, strlen(want)))
    return 28;
  char *f[64];
  if (stat_fields(text, f, 64) != 53)
    return 29;
  // Signals: pending, blocked (SIGINT is bit 1), ignored, caught.
  return strcmp(f[32], "2") ? 30 : 0;
}

// An unrelated user's view of process 1's "stat": code bounds 1, no stack
// start, no data, argument or environment addresses and no exit code.
int stat_stranger() {
  static char text[1024];
  if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
    return 40;
  if (slurp("/proc/1/stat", text, sizeof(text)) <= 0)
    return 41;
  char *f[64];
  if (stat_fields(text, f, 64) != 53)
    return 42;
  if (strcmp(f[26], "1") || strcmp(f[27], "1") || strcmp(f[28], "0"))
    return 43;
  for (int i = 45; i <= 52; i++)
    if (strcmp(f[i], "0"))
      return 44;
  return 0;
}

long become_stranger();

int in_child(int (*fn)()) {
  long pid = fork();
  if (pid == 0)
    exit(fn());
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

int ns_stranger() {
  char buf[64];
  if (become_stranger() != 0)
    return 90;
  if (readlink("/proc/1/ns/mnt", buf, sizeof(buf)) != -13)
    return 91;
  static char out[512];
  return list("/proc/1/map_files", out, sizeof(out)) == -13 ? 0 : 92;
}

void status_and_stat() {
  CHECK(in_child(status_child) == 0);
  CHECK(in_child(stat_stranger) == 0);
}

// A child that changed its user is no longer dumpable: its files belong to
// root while its directory shows its effective user. With "hidepid" 2
// another user's process is neither listed nor found; with 1 it is found
// but cannot be entered.
// Another user outside the group the "gid" option names (0).
long become_stranger() {
  long r = zu_syscall(NR_setresgid, 1000, 1000, 1000);
  return r ? r : zu_syscall(NR_setresuid, 1000, 1000, 1000);
}

int hidden_fully() {
  static char out[4096];
  if (become_stranger() != 0)
    return 50;
  if (list("/proc", out, sizeof(out)) <= 0 || contains(out, "1") || !contains(out, "self"))
    return 51;
  return owner("/proc/1") == -ENOENT ? 0 : 52;
}

int hidden_entry() {
  if (become_stranger() != 0)
    return 60;
  if (owner("/proc/1") != 0)
    return 61;
  return open("/proc/1/status", O_RDONLY) == -EPERM ? 0 : 62;
}

void ownership() {
  int fd[2], back[2];
  CHECK(pipe(fd) == 0 && pipe(back) == 0);
  long pid = fork();
  if (pid == 0) {
    close(fd[1]);
    close(back[0]);
    zu_syscall(NR_setresuid, 1000, 1000, 1000);
    char c = 'u';
    write(back[1], &c, 1);
    read(fd[0], &c, 1);
    exit(0);
  }
  close(fd[0]);
  close(back[1]);
  char path[64], c;
  // Once the child has changed its user.
  CHECK(read(back[0], &c, 1) == 1);
  close(back[0]);
  snprintf(path, sizeof(path), "/proc/%ld", pid);
  CHECK(owner(path) == 1000);
  snprintf(path, sizeof(path), "/proc/%ld/status", pid);
  CHECK(owner(path) == 0);
  close(fd[1]);
  int status;
  CHECK(wait4(pid, &status, 0) == pid);
  // The options apply to the one super block, also through new mounts.
  zu_syscall(NR_mkdir, long("/proc-options"), 0755);
  static const struct {
    const char *options;
    int (*fn)();
  } cases[] = {{"hidepid=2", hidden_fully}, {"hidepid=1", hidden_entry}, {"hidepid=0", nullptr}};
  for (auto &c : cases) {
    CHECK(mount("proc", "/proc-options", "proc", 0, c.options) == 0);
    int r = c.fn ? in_child(c.fn) : 0;
    if (r)
      printf("proc_pid: %s: child check %d\n", c.options, r);
    CHECK(r == 0);
    CHECK(zu_syscall(NR_umount2, long("/proc-options"), 0) == 0);
  }
  // A remount of /proc itself changes them too, and the mount shows them.
  char mounts[2048];
  CHECK(mount("proc", "/proc", "proc", 0x20 /* MS_REMOUNT */, "hidepid=2") == 0);
  CHECK(slurp("/proc/mounts", mounts, sizeof(mounts)) > 0 && has_text(mounts, "hidepid=2"));
  CHECK(in_child(hidden_fully) == 0);
  CHECK(mount("proc", "/proc", "proc", 0x20, "hidepid=0") == 0);
  CHECK(slurp("/proc/mounts", mounts, sizeof(mounts)) > 0 && !has_text(mounts, "hidepid"));
  CHECK(owner("/proc/1") == 0 && owner("/proc/self/status") == 0);
}

bool starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

long link_mode(const char *path) {
  alignas(8) unsigned char st[144];
  long r = zu_syscall(NR_lstat, long(path), long(st));
  return r < 0 ? r : long(*reinterpret_cast<unsigned *>(st + 20));
}

// Descriptor links and information: decimal names only, the link's mode
// from the open mode, the position and the close-on-exec flag.
void descriptors() {
  static char out[2048];
  constexpr int O_CLOEXEC = 0x80000;
  long ro = open("/tests", O_RDONLY | O_DIRECTORY);
  long rw = open("/proc/self/comm", O_RDWR | O_CLOEXEC);
  CHECK(ro >= 0 && rw >= 0);
  CHECK(dup2(int(ro), 7) == 7);
  CHECK(list("/proc/self/fd", out, sizeof(out)) > 0 && contains(out, "0") && contains(out, "7"));
  CHECK(!contains(out, "9"));
  CHECK(link_mode("/proc/self/fd/7") == (0120000 | 0500));
  CHECK(link_mode("/proc/self/fd/007") == -ENOENT);
  CHECK(link_mode("/proc/self/fd/9") == -ENOENT);
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%ld", rw);
  CHECK(link_mode(path) == (0120000 | 0700));
  char buf[128];
  CHECK(read(int(rw), buf, 3) == 3);
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", rw);
  CHECK(slurp(path, buf, sizeof(buf)) > 0 && starts(buf, "pos:\t3\nflags:\t02000002\nmnt_id:\t"));
  CHECK(slurp("/proc/self/fdinfo/7", buf, sizeof(buf)) > 0 && starts(buf, "pos:\t0\nflags:\t0"));
  CHECK(list("/proc/self/fdinfo", out, sizeof(out)) > 0 && contains(out, "7"));
  close(7);
  CHECK(link_mode("/proc/self/fd/7") == -ENOENT);
  close(int(ro));
  close(int(rw));
}

char *map(unsigned long len, long prot, long flags, long fd = -1, long pgoff = 0) {
  return reinterpret_cast<char *>(zu_syscall(NR_mmap2, 0, long(len), prot, flags, fd, pgoff));
}
bool map_failed(const char *p) { return reinterpret_cast<unsigned long>(p) > -4096ul; }
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x800;

// "maps" in pieces of 64 bytes, with fn run between the pieces.
long maps_in_pieces(char *out, long n, void (*between)(int)) {
  long fd = open("/proc/self/maps", O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, r;
  for (int i = 0; total < n - 64 && (r = read(int(fd), out + total, 64)) > 0; i++) {
    total += r;
    if (between)
      between(i);
  }
  close(int(fd));
  out[total] = 0;
  return total;
}

char *added[8];
void add_region(int i) {
  if (i < 8)
    added[i] = map(4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
}

// Each line's start lies above the previous line's end: nothing repeats
// and nothing overlaps.
bool ascending(const char *text) {
  unsigned long last_end = 0;
  for (const char *p = text; *p;) {
    unsigned long start = 0, end = 0;
    for (; *p != '-'; p++)
      start = start * 16 + unsigned(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    for (p++; *p != ' '; p++)
      end = end * 16 + unsigned(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    if (start < last_end || end <= start)
      return false;
    last_end = end;
    while (*p && *p++ != '\n')
      ;
  }
  return true;
}

void maps() {
  static char whole[8192], pieces[8192];
  long fd = open("/tests/proc_pid", O_RDONLY);
  char *file = map(4096, PROT_READ, MAP_PRIVATE, fd, 3);
  char *anonymous = map(4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  CHECK(fd >= 0 && !map_failed(file) && !map_failed(anonymous));
  CHECK(slurp("/proc/self/maps", whole, sizeof(whole)) > 0);
  CHECK(maps_in_pieces(pieces, sizeof(pieces), nullptr) > 0 && !strcmp(whole, pieces));
  char want[80];
  // Every program here reads as executing (the processors have no
  // execute-inhibit): readable mappings show executable.
  snprintf(want, sizeof(want), "%08lx-%08lx r-xp 00003000 ", (unsigned long)file, (unsigned long)file + 4096);
  const char *line = line_of(whole, want);
  CHECK(*line);
  // The path stands after the pad column, 48 characters from the line start.
  CHECK(line[47] == ' ' && !strncmp(line + 48, " /tests/proc_pid\n", 17));
  snprintf(want, sizeof(want), "%08lx-%08lx rwxp 00000000 00:00 0 \n", (unsigned long)anonymous,
           (unsigned long)anonymous + 4096);
  CHECK(*line_of(whole, want));
  CHECK(ascending(whole));
  CHECK(maps_in_pieces(pieces, sizeof(pieces), add_region) > 0 && ascending(pieces));
  for (char *p : added)
    if (!map_failed(p))
      zu_syscall(NR_munmap, long(p), 4096);
  zu_syscall(NR_munmap, long(file), 4096);
  zu_syscall(NR_munmap, long(anonymous), 4096);
  close(int(fd));
}

// The loader gives every program the read-implies-exec personality; with it
// cleared a readable mapping is no longer executable ("r--"), and the
// personality call answers the previous value.
void personality() {
  long pid = fork();
  if (pid == 0) {
    constexpr long READ_IMPLIES_EXEC = 0x0400000;
    long old = zu_syscall(NR_personality, 0);
    bool ok = (old & READ_IMPLIES_EXEC) && zu_syscall(NR_personality, 0xffffffff) == 0;
    char *p = map(4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    static char text[8192];
    char want[40];
    snprintf(want, sizeof(want), "%08lx-%08lx r--p ", (unsigned long)p, (unsigned long)p + 4096);
    ok = ok && !map_failed(p) && slurp("/proc/self/maps", text, sizeof(text)) > 0 && *line_of(text, want);
    exit(ok ? 0 : 1);
  }
  int status = -1;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
}

// "mem" of the caller: bytes at an address, EIO at an unmapped one, and
// a read that runs into an unmapped page stops there.
void mem() {
  static char secret[] = "the bytes behind mem";
  long fd = open("/proc/self/mem", O_RDWR);
  CHECK(fd >= 0);
  char buf[32] = {};
  CHECK(zu_syscall(NR_lseek, fd, long(secret), 0) == long(secret));
  CHECK(read(int(fd), buf, sizeof(secret)) == long(sizeof(secret)) && !strcmp(buf, secret));
  char *two = map(8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  CHECK(!map_failed(two));
  zu_syscall(NR_munmap, long(two + 4096), 4096);
  two[4092] = 'a';
  CHECK(zu_syscall(NR_lseek, fd, long(two + 4092), 0) == long(two + 4092));
  CHECK(read(int(fd), buf, 8) == 4 && buf[0] == 'a');
  CHECK(zu_syscall(NR_lseek, fd, long(two + 4096), 0) == long(two + 4096));
  CHECK(read(int(fd), buf, 8) == -5);
  CHECK(zu_syscall(NR_lseek, fd, 0, 2) == -22);
  zu_syscall(NR_munmap, long(two), 4096);
  close(int(fd));
}

bool ends(const char *s, const char *suffix) {
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && !strcmp(s + n - k, suffix);
}

// A pattern of digits ('9'), any text up to the next pattern character
// ('*'), and literal characters.
bool matches(const char *s, const char *pattern) {
  for (; *pattern; pattern++) {
    if (*pattern == '9') {
      if (*s < '0' || *s > '9')
        return false;
      while (*s >= '0' && *s <= '9')
        s++;
    } else if (*pattern == '*') {
      while (*s && *s != pattern[1])
        s++;
    } else if (*s++ != *pattern) {
      return false;
    }
  }
  return !*s;
}

// How many times text occurs in hay.
int occurrences(const char *hay, const char *text) {
  int count = 0;
  size_t n = strlen(text);
  for (const char *p = hay; *p; p++)
    count += !strncmp(p, text, n);
  return count;
}

// A file read through one descriptor in reads of piece bytes (NUL-terminated).
long read_in_pieces(const char *path, size_t piece, char *out, long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, r;
  while (total + long(piece) < n && (r = read(int(fd), out + total, piece)) > 0)
    total += r;
  close(int(fd));
  out[total] = 0;
  return total;
}

// /proc/devices: each heading once, whether read whole or in pieces of any
// size, each piece going on where the last one ended.
void devices_file() {
  static char whole[4096], pieces[4096];
  CHECK(slurp("/proc/devices", whole, sizeof(whole)) > 0 && starts(whole, "Character devices:\n"));
  CHECK(occurrences(whole, "Character devices:\n") == 1 && occurrences(whole, "Block devices:\n") == 1);
  CHECK(ends(whole, "\nBlock devices:\n 31 mtdblock\n254 ubiblock\n259 blkext\n"));
  const size_t sizes[] = {1, 7, 64, 100};
  for (size_t piece : sizes) {
    long n = read_in_pieces("/proc/devices", piece, pieces, sizeof(pieces));
    char what[48];
    snprintf(what, sizeof(what), "/proc/devices in reads of %lu bytes", piece);
    check(n > 0 && !strcmp(whole, pieces), __LINE__, what);
  }
}

// The system information files.
void system_files() {
  static char buf[8192];
  CHECK(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
  CHECK(starts(buf, "MemTotal:       ") && line_is(buf, "VmallocUsed:           0 kB\n"));
  CHECK(line_is(buf, "VmallocTotal:    1048372 kB\n") && ends(buf, "VmallocChunk:          0 kB\n"));
  CHECK(slurp("/proc/loadavg", buf, sizeof(buf)) > 0 && matches(buf, "9.9 9.9 9.9 9/9 9\n"));
  CHECK(slurp("/proc/uptime", buf, sizeof(buf)) > 0 && matches(buf, "9.9 9.9\n"));
  CHECK(slurp("/proc/version", buf, sizeof(buf)) > 0 && starts(buf, "Zavik version ") && ends(buf, "\n"));
  CHECK(slurp("/proc/cmdline", buf, sizeof(buf)) > 0 && ends(buf, "\n"));
  CHECK(slurp("/proc/stat", buf, sizeof(buf)) > 0 && matches(line_of(buf, "cpu "), "cpu  9 9 9 9 9 9 9 9 9 9\n*"));
  CHECK(*line_of(buf, "cpu0 ") && *line_of(buf, "intr ") && *line_of(buf, "btime ") && *line_of(buf, "softirq "));
  CHECK(slurp("/proc/softirqs", buf, sizeof(buf)) > 0 && starts(buf, "                    CPU0       \n"));
  CHECK(*line_of(buf, "          HI: ") && ends(buf, "\n"));
  CHECK(slurp("/proc/interrupts", buf, sizeof(buf)) > 0);
  CHECK(slurp("/proc/cpuinfo", buf, sizeof(buf)) > 0);
}

long write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// The legacy value maps onto the adjustment; writes out of range fail.
int oom_child() {
  static const struct {
    const char *file, *text;
    long result;
    const char *adj;
  } cases[] = {
      {"/proc/self/oom_score_adj", "1001", -22, "0\n"},
      {"/proc/self/oom_score_adj", " -1001\n", -22, "0\n"},
      {"/proc/self/oom_adj", "-17", 3, "-1000\n"},
      {"/proc/self/oom_adj", "15", 2, "1000\n"},
      {"/proc/self/oom_adj", "8", 1, "470\n"},
      {"/proc/self/oom_adj", "16", -22, "470\n"},
      {"/proc/self/oom_score_adj", "0x10", 4, "16\n"},
  };
  char buf[32];
  int i = 0;
  for (auto &c : cases) {
    i++;
    if (write_text(c.file, c.text) != c.result || slurp("/proc/self/oom_score_adj", buf, sizeof(buf)) <= 0 ||
        strcmp(buf, c.adj))
      return 70 + i;
  }
  if (slurp("/proc/self/oom_adj", buf, sizeof(buf)) <= 0 || strcmp(buf, "0\n"))  // 16 * 17 / 1000
    return 80;
  if (slurp("/proc/self/oom_score", buf, sizeof(buf)) <= 0 || !matches(buf, "9\n"))
    return 81;
  // Without the resource capability (and dumpable again, so the file is
  // the writer's own): raising works, going below the group's minimum (16,
  // set by the privileged write) does not.
  if (become_stranger() != 0 || zu_syscall(4192 /* prctl */, 4 /* PR_SET_DUMPABLE */, 1) != 0)
    return 82;
  if (write_text("/proc/self/oom_score_adj", "500") != 3 || write_text("/proc/self/oom_score_adj", "10") != -13)
    return 83;
  return 0;
}

// Another user's timer slack is neither readable nor writable.
int slack_stranger() {
  static char buf[64];
  if (become_stranger() != 0)
    return 90;
  if (write_text("/proc/1/timerslack_ns", "100") != -EPERM)
    return 91;
  long fd = open("/proc/1/timerslack_ns", O_RDONLY);
  long r = read(int(fd), buf, sizeof(buf));
  close(int(fd));
  return fd >= 0 && r == -EPERM ? 0 : 92;
}

void attributes() {
  static char buf[4096];
  int oom = in_child(oom_child);
  if (oom)
    printf("proc_pid: oom check %d\n", oom);
  CHECK(oom == 0);
  CHECK(slurp("/proc/self/wchan", buf, sizeof(buf)) == 1 && buf[0] == '0');
  CHECK(slurp("/proc/self/limits", buf, sizeof(buf)) > 0);
  CHECK(starts(buf, "Limit                     Soft Limit           Hard Limit           Units     \n"));
  CHECK(*line_of(buf, "Max nice priority         "));
  CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) == 9);
  CHECK(write_text("/proc/self/coredump_filter", "0x1ff") == 5);
  CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) == 9 && !strcmp(buf, "000001ff\n"));
  CHECK(write_text("/proc/self/coredump_filter", "0x23") == 4);
  CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) == 9 && !strcmp(buf, "00000023\n"));
  CHECK(write_text("/proc/self/timerslack_ns", "12345") == 5);
  CHECK(slurp("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0 && !strcmp(buf, "12345\n"));
  CHECK(write_text("/proc/self/timerslack_ns", "0") == 1);
  CHECK(slurp("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0 && strcmp(buf, "12345\n") && matches(buf, "9\n"));
  CHECK(list("/proc/self/ns", buf, sizeof(buf)) > 0 && !strcmp(buf, ". .. mnt "));
  // The namespace's network files, shorter names first; /proc/net is the same.
#define NET_FILES ". .. arp dev raw tcp udp icmp igmp raw6 stat tcp6 udp6 unix icmp6 igmp6 route snmp6 packet psched netlink udplite anycast6 if_inet6 mcfilter udplite6 wireless dev_mcast dev_snmp6 ip_mr_vif mcfilter6 netfilter rt6_stats sockstat6 ip6_mr_vif ipv6_route ip_mr_cache ip6_mr_cache ip6_flowlabel "
  CHECK(list("/proc/self/net", buf, sizeof(buf)) > 0 && !strcmp(buf, NET_FILES));
  CHECK(list("/proc/net", buf, sizeof(buf)) > 0 && !strcmp(buf, NET_FILES));
  if (strcmp(buf, NET_FILES))
    printf("proc_pid: /proc/net lists \"%s\"\n", buf);
  CHECK(in_child(ns_stranger) == 0);
  int slack = in_child(slack_stranger);
  if (slack)
    printf("proc_pid: slack check %d\n", slack);
  CHECK(slack == 0);
}

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Instructions to open, read and close a file, best of 8 (the counter runs
// at half the instruction rate).
u32 per_read(const char *path) {
  static char buf[2048];
  u32 best = ~0u;
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    long fd = open(path, O_RDONLY);
    read(int(fd), buf, sizeof(buf));
    close(int(fd));
    u32 n = (count() - t0) * 2;
    if (n < best)
      best = n;
  }
  return best;
}

void bench() {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/stat", getpid());
  printf("procfs bench: open, read and close /proc/PID/stat %u instructions\n", per_read(path));
  snprintf(path, sizeof(path), "/proc/%ld/status", getpid());
  printf("procfs bench: open, read and close /proc/PID/status %u instructions\n", per_read(path));
}

// Overwrites every byte of the argument area (its last NUL too): the
// string then runs on into the environment up to its first NUL.
int rewrite(char **argv) {
  char *start = argv[0];
  char *end = argv[1] + strlen(argv[1]) + 1;
  for (char *p = start; p < end; p++)
    *p = 'Z';
  char buf[256];
  long n = slurp("/proc/self/cmdline", buf, sizeof(buf));
  long len = end - start;
  if (n != len + 3)
    return 10;
  for (long i = 0; i < len; i++)
    if (buf[i] != 'Z')
      return 11;
  if (strncmp(buf + len, "A=1", 3))
    return 12;
  // The environment itself is unchanged.
  n = slurp("/proc/self/environ", buf, sizeof(buf));
  const char env[] = "A=1\0B=2";
  for (int i = 0; i < 8; i++)
    if (n != 8 || buf[i] != env[i])
      return 13;
  return 0;
}

void rewritten() {
  long pid = fork();
  if (pid == 0) {
    char a0[] = "/tests/proc_pid", a1[] = "rewrite";
    char e0[] = "A=1", e1[] = "B=2";
    char *av[] = {a0, a1, nullptr}, *ev[] = {e0, e1, nullptr};
    execve(av[0], av, ev);
    exit(99);
  }
  int status = -1;
  CHECK(wait4(pid, &status, 0) == pid);
  CHECK(exited(status) && exit_code(status) == 0);
}

// The executed half of left_by_exec: each descriptor named after "stale"
// reads 0 bytes.
int stale(int argc, char **argv) {
  for (int i = 2; i < argc; i++) {
    int fd = 0;
    for (const char *p = argv[i]; *p; p++)
      fd = fd * 10 + (*p - '0');
    char buf[256];
    long n = read(fd, buf, sizeof(buf));
    if (n != 0) {
      printf("proc_pid: descriptor %d read %ld bytes after exec\n", fd, n);
      return 20 + i;
    }
  }
  return 0;
}

// "environ", "auxv" and "mem", opened by a process and kept across its
// exec, hold the address space that exec left: their reads give 0 bytes.
void left_by_exec() {
  long pid = fork();
  if (pid == 0) {
    static char word[] = "mem";
    static const char *const paths[] = {"/proc/self/environ", "/proc/self/auxv", "/proc/self/mem"};
    char a0[] = "/tests/proc_pid", a1[] = "stale", names[3][8];
    char *av[6] = {a0, a1};
    for (int i = 0; i < 3; i++) {
      long fd = open(paths[i], O_RDONLY);
      char buf[256];
      long at = i == 2 ? long(word) : 0;
      // Each reads while the address space is live.
      if (fd < 0 || zu_syscall(NR_lseek, fd, at, 0) != at || read(int(fd), buf, sizeof(word)) <= 0 ||
          zu_syscall(NR_lseek, fd, at, 0) != at)
        exit(10 + i);
      snprintf(names[i], sizeof(names[i]), "%ld", fd);
      av[2 + i] = names[i];
    }
    char e0[] = "A=1";
    char *ev[] = {e0, nullptr};
    execve(av[0], av, ev);
    exit(99);
  }
  int status = -1;
  CHECK(wait4(pid, &status, 0) == pid);
  CHECK(exited(status) && exit_code(status) == 0);
}

}  // namespace

// "syscall": a traced child stopped at the entry of write(-1, 0x1234, 7)
// shows the number and the arguments; a task in no traced call shows -1 with
// its stack pointer and program counter.
void syscall_file() {
  char buf[256];
  CHECK(slurp("/proc/self/syscall", buf, sizeof(buf)) > 0 && !strncmp(buf, "-1 0x", 5));
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_ptrace, 0, 0, 0, 0);  // PTRACE_TRACEME
    kill(getpid(), 19);                 // SIGSTOP
    write(-1, reinterpret_cast<const void *>(0x1234), 7);
    exit(0);
  }
  int st = 0;
  wait4(pid, &st, 0);
  zu_syscall(NR_ptrace, 24, pid, 0, 0);  // PTRACE_SYSCALL: to the next entry
  wait4(pid, &st, 0);
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/syscall", pid);
  long n = slurp(path, buf, sizeof(buf));
  CHECK(n > 0 && !strncmp(buf, "4004 0xffffffff 0x1234 0x7 ", 27));
  if (n > 0 && strncmp(buf, "4004 0xffffffff 0x1234 0x7 ", 27))
    printf("proc_pid: syscall read \"%s\"\n", buf);
  zu_syscall(NR_ptrace, 7, pid, 0, 0);  // PTRACE_CONT
  wait4(pid, &st, 0);
}

// "wchan": the current task reads 0; a child blocked reading an empty pipe
// names a pipe function, and its "stat" has the wait-channel flag.
void wchan_file() {
  char buf[256];
  CHECK(slurp("/proc/self/wchan", buf, sizeof(buf)) == 1 && buf[0] == '0');
  int p[2];
  CHECK(pipe(p) == 0);
  long pid = fork();
  if (pid == 0) {
    char c;
    read(p[0], &c, 1);
    exit(0);
  }
  long ts[2] = {0, 20000000};
  zu_syscall(4166 /* nanosleep */, long(ts), 0);  // the child blocks meanwhile
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/wchan", pid);
  long n = slurp(path, buf, sizeof(buf));
  CHECK(n > 1 && has_text(buf, "pipe"));
  if (!(n > 1 && has_text(buf, "pipe")))
    printf("proc_pid: wchan of a pipe reader \"%s\"\n", buf);
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  n = slurp(path, buf, sizeof(buf));
  // Field 35 (the flag) comes after the comm's closing parenthesis.
  const char *q = buf;
  for (const char *r = buf; *r; r++)
    if (*r == ')')
      q = r + 1;
  for (int field = 3; field < 35 && *q; field++) {
    while (*q == ' ')
      q++;
    while (*q && *q != ' ')
      q++;
  }
  CHECK(n > 0 && q[0] == ' ' && q[1] == '1' && q[2] == ' ');
  write(p[1], "x", 1);
  int st;
  wait4(pid, &st, 0);
  close(p[0]);
  close(p[1]);
}

int main(int argc, char **argv, char **) {
  if (argc > 1 && !strcmp(argv[1], "rewrite"))
    return rewrite(argv);
  if (argc > 1 && !strcmp(argv[1], "stale"))
    return stale(argc, argv);
  links();
  listings();
  comm();
  cmdline(argv);
  statm();
  descriptors();
  maps();
  personality();
  mem();
  system_files();
  devices_file();
  attributes();
  status_and_stat();
  ownership();
  reaped();
  rewritten();
  left_by_exec();
  syscall_file();
  wchan_file();
  bench();
  return failures ? 1 : 0;
}
