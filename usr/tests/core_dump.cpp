// Core dumps: a crash with the default template replaces an old "core" with
// a 0600 ELF core file whose first note is the thread status and whose notes
// list the mapped files; a template with the task name escapes its '/'; a
// small size limit ends the file after the notes; a set-id process under
// policy 2 needs an absolute name; a "|" template feeds the dump to a helper
// (this program again) with its arguments, a blank in the task name adding
// none, and a helper that crashes does not dump itself; a process of 3000
// mappings whose handler saw a fault dumps for the same fault a signal note
// equal to what the handler got.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_NONBLOCK = 0x80;
constexpr int RLIMIT_CORE = 4, PR_SET_NAME = 15, SIGSEGV = 11, O_CREAT = 0x100, O_TRUNC = 0x200;

int failures = 0;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("core_dump: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

void set_core_limit(unsigned long v) {
  unsigned long lim[2] = {v, ~0ul};
  zu_syscall(NR_setrlimit, RLIMIT_CORE, long(lim));
}

bool write_file(const char *path, const char *text, int mode = 0644) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0)
    return false;
  long n = write(fd, text, strlen(text));
  close(fd);
  return n == long(strlen(text));
}

// Forks a child that takes the name and crashes; its wait status. With a
// user id the child first becomes that user (a set-id change).
int crash(const char *dir, const char *name, long *pid_out, long uid = -1) {
  long pid = fork();
  if (pid == 0) {
    chdir(dir);
    if (uid >= 0)
      zu_syscall(NR_setuid, uid);
    if (name)
      zu_syscall(NR_prctl, PR_SET_NAME, long(name));
    *reinterpret_cast<volatile int *>(16) = 1;
    exit(99);
  }
  int st = 0;
  wait4(pid, &st, 0);
  *pid_out = pid;
  return st;
}

// The file's size, mode and first 4096 bytes.
long read_core(const char *path, unsigned char *head, unsigned *mode) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(fd, head, 4096);
  u32 st[26] = {};
  zu_syscall(NR_fstat64, fd, long(st));
  *mode = st[6];  // st_mode of the o32 stat64 record
  long size = zu_syscall(NR_lseek, fd, 0, 2);
  close(fd);
  return n < 52 ? -1 : size;
}

u32 be32(const unsigned char *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

unsigned char head[4096];

bool contains(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; i++)
    if (!strncmp(hay + i, needle, n))
      return true;
  return false;
}

// The data of the first note of a type in a core's head, and its size.
const unsigned char *find_note(u32 type, u32 *size) {
  u32 phoff = be32(head + 28);
  u32 off = be32(head + phoff + 4), end = off + be32(head + phoff + 16);
  while (off + 12 <= end && end <= sizeof(head)) {
    u32 namesz = be32(head + off), descsz = be32(head + off + 4);
    const unsigned char *desc = head + off + 12 + ((namesz + 3) & ~3u);
    if (be32(head + off + 8) == type) {
      *size = descsz;
      return desc;
    }
    off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
  }
  return nullptr;
}

// The kernel log so far, through /dev/kmsg.
bool log_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  bool found = false;
  for (long n; !found && (n = read(int(fd), rec, sizeof(rec))) > 0;)
    found = contains(rec, size_t(n), text);
  close(int(fd));
  return found;
}

// As the helper of a "|" template: the dump from standard input goes to
// /tmp/piped.core, then the argument vector to /tmp/piped.args.
int helper(int argc, char **argv) {
  static char buf[4096];
  // The dumper's saved stack pointer and program counter, fields 29 and 30
  // of its "stat" while it dumps, go to /tmp/piped.stat.
  if (argc > 2) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%s/stat", argv[2]);
    long fd = open(path, O_RDONLY);
    long n = fd < 0 ? 0 : read(int(fd), buf, sizeof(buf) - 1);
    close(int(fd));
    buf[n > 0 ? n : 0] = 0;
    const char *p = buf;
    for (const char *q = buf; *q; q++)
      if (*q == ')')
        p = q + 1;
    const char *field[2] = {};
    for (int i = 3; *p && i <= 30; i++) {
      while (*p == ' ')
        p++;
      if (i >= 29)
        field[i - 29] = p;
      while (*p && *p != ' ')
        p++;
    }
    long out = open("/tmp/piped.stat", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (field[0] && field[1])
      write(int(out), field[0], size_t(p - field[0]));
    close(int(out));
  }
  long out = open("/tmp/piped.core", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (long n; (n = read(0, buf, sizeof(buf))) > 0;)
    write(int(out), buf, size_t(n));
  close(int(out));
  int len = snprintf(buf, sizeof(buf), "%d", argc - 1);
  for (int i = 1; i < argc; i++)
    len += snprintf(buf + len, sizeof(buf) - size_t(len), "|%s", argv[i]);
  out = open("/tmp/piped.args", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  write(int(out), buf, size_t(len));
  close(int(out));
  return 0;
}

// What the SA_SIGINFO handler of siginfo_child got (shared with the
// parent), and whether it ran.
struct handler_record {
  u32 ran;
  unsigned char info[128];
};
handler_record *handler_seen;

struct kernel_sigaction {
  u32 sa_flags;
  unsigned long sa_handler;
  u32 sa_mask[4];
};
constexpr u32 SA_SIGINFO = 0x8, SA_ONSTACK = 0x08000000;

long set_action(int sig, unsigned long handler, u32 flags) {
  kernel_sigaction sa = {flags, handler, {}};
  return zu_syscall(NR_rt_sigaction, sig, long(&sa), 0, 16);
}

// Keeps the record, puts the default action back and returns: the store
// faults again and the process dumps core for the same fault.
void on_segv(int, void *info, void *) {
  for (int i = 0; i < 128; i++)
    handler_seen->info[i] = static_cast<const unsigned char *>(info)[i];
  handler_seen->ran = 1;
  set_action(SIGSEGV, 0, 0);
}

constexpr int MAPPINGS = 3000;

// A child with MAPPINGS extra mappings (alternately read-only and writable,
// so none merge) faults with the handler above on its alternate stack.
long siginfo_child() {
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_prctl, PR_SET_NAME, long("siginfo"));
    for (int i = 0; i < MAPPINGS; i++)
      if (zu_syscall(NR_mmap, 0, 4096, i % 2 ? 3 : 1, 0x802, -1, 0) < 0)
        exit(98);
    // A fresh alternate stack: the handler's record starts on zeros.
    long alt = zu_syscall(NR_mmap, 0, 16384, 3, 0x802, -1, 0);
    u32 ss[3] = {u32(alt), 16384, 0};
    if (alt < 0 || zu_syscall(NR_sigaltstack, long(ss), 0) != 0 ||
        set_action(SIGSEGV, reinterpret_cast<unsigned long>(on_segv), SA_SIGINFO | SA_ONSTACK) != 0)
      exit(97);
    *reinterpret_cast<volatile int *>(16) = 1;
    exit(99);
  }
  return pid;
}

// A core's NT_SIGINFO is the signal information as the process's own
// handler got it, byte for byte: kernel memory never follows the fields.
void siginfo_note() {
  handler_seen = reinterpret_cast<handler_record *>(zu_syscall(NR_mmap, 0, 4096, 3, 0x801, -1, 0));
  long pid = siginfo_child();
  int st = 0;
  wait4(pid, &st, 0);
  check((st & 0x7f) == SIGSEGV && (st & 0x80) && handler_seen->ran, "the handled fault dumps on its return", st);
  check(be32(handler_seen->info) == u32(SIGSEGV) && be32(handler_seen->info + 4) == 1 &&
            be32(handler_seen->info + 12) == 16,
        "the handler got SIGSEGV, SEGV_MAPERR at 16", long(be32(handler_seen->info + 12)));
  char path[64];
  snprintf(path, sizeof(path), "/tmp/core.siginfo.%ld", pid);
  unsigned char *notes = head;  // the notes of this small process fit
  u32 size = 0;
  long fd = open(path, O_RDONLY);
  // The note header is the first program header; the notes follow all
  // MAPPINGS + a few of them.
  unsigned char ph[32];
  if (fd >= 0 && zu_syscall(NR_lseek, fd, 52, 0) == 52 && read(int(fd), ph, 32) == 32 && be32(ph) == 4) {
    size = be32(ph + 16);
    check(be32(ph + 4) > 52 + 32 * MAPPINGS, "the notes follow every program header", long(be32(ph + 4)));
    if (size > sizeof(head) || zu_syscall(NR_lseek, fd, long(be32(ph + 4)), 0) != long(be32(ph + 4)) ||
        read(int(fd), notes, size) != long(size))
      size = 0;
  }
  close(int(fd));
  const unsigned char *info = nullptr;
  for (u32 off = 0; off + 12 <= size;) {
    u32 namesz = be32(notes + off), descsz = be32(notes + off + 4);
    u32 desc = off + 12 + ((namesz + 3) & ~3u);
    if (be32(notes + off + 8) == 0x53494749 && descsz == 128 && desc + 128 <= size)
      info = notes + desc;
    off = desc + ((descsz + 3) & ~3u);
  }
  check(info != nullptr, "the core has a 128-byte NT_SIGINFO", long(size));
  if (info) {
    int first = -1;
    for (int i = 0; i < 128 && first < 0; i++)
      if (info[i] != handler_seen->info[i])
        first = i;
    check(first < 0, "NT_SIGINFO is what the handler got, first difference at byte", first);
    if (first >= 0)
      printf("core_dump: NT_SIGINFO byte %d is 0x%02x, the handler got 0x%02x\n", first, info[first],
             handler_seen->info[first]);
  }
  zu_syscall(NR_unlink, long(path));
  zu_syscall(NR_munmap, long(handler_seen), 4096);
}

void pipe_targets() {
  // The dumper waits for the helper to finish reading.
  check(write_file("/proc/sys/kernel/core_pipe_limit", "1"), "core_pipe_limit set", 0);
  check(write_file("/proc/sys/kernel/core_pattern", "|/tests/core_dump helper %p %s %e"), "pipe template set", 0);
  long pid;
  int st = crash("/", "a b", &pid);
  check((st & 0x7f) == SIGSEGV && (st & 0x80), "a dump to a helper reports a dumped core", st);
  unsigned mode;
  long size = read_core("/tmp/piped.core", head, &mode);
  check(size > 4096 && be32(head) == 0x7f454c46, "the helper got the dump on its input", size);
  char expect[64], got[64] = {};
  snprintf(expect, sizeof(expect), "4|helper|%ld|11|a!b", pid);
  long fd = open("/tmp/piped.args", O_RDONLY);
  read(int(fd), got, sizeof(got) - 1);
  close(int(fd));
  check(!strcmp(got, expect), "the helper's arguments", 0);
  if (strcmp(got, expect))
    printf("core_dump: helper arguments \"%s\", expected \"%s\"\n", got, expect);
  // The dumper's "stat" shows where it stood: a stack address and the
  // faulting instruction in the program's text.
  unsigned long esp = 0, eip = 0;
  fd = open("/tmp/piped.stat", O_RDONLY);
  char stat[64] = {};
  read(int(fd), stat, sizeof(stat) - 1);
  close(int(fd));
  const char *q = stat;
  for (; *q >= '0' && *q <= '9'; q++)
    esp = esp * 10 + unsigned(*q - '0');
  for (q++; *q >= '0' && *q <= '9'; q++)
    eip = eip * 10 + unsigned(*q - '0');
  check(esp >= 0x7f000000ul && esp < 0x80000000ul && eip >= 0x400000ul && eip < 0x420000ul,
        "a dumping task's stack pointer and program counter in its stat", long(eip));
  zu_syscall(NR_unlink, long("/tmp/piped.core"));
  zu_syscall(NR_unlink, long("/tmp/piped.args"));
  zu_syscall(NR_unlink, long("/tmp/piped.stat"));

  // A helper that crashes runs with a core-size limit of 1: no dump of its own.
  check(write_file("/proc/sys/kernel/core_pattern", "|/tests/core_dump crash"), "crashing helper set", 0);
  st = crash("/", "victim", &pid);
  check(log_has("has RLIMIT_CORE set to 1"), "the crashing helper's refusal logged", st);
  check(write_file("/proc/sys/kernel/core_pipe_limit", "0"), "core_pipe_limit restored", 0);
}

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Instructions from a child's crash to its reaping, the child having written
// 1 MiB of private memory first (the counter runs at half the rate).
// The fault report on the console is kept out of the figure.
void bench() {
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/bench.core"), "bench template set", 0);
  check(write_file("/proc/sys/debug/exception-trace", "0"), "fault reports off", 0);
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    constexpr unsigned long size = 1ul << 20;
    auto *mem = reinterpret_cast<volatile unsigned char *>(zu_syscall(NR_mmap, 0, long(size), 3, 0x802, -1, 0));
    for (unsigned long i = 0; i < size; i += 64)
      mem[i] = u8(i);
    write(p[1], "x", 1);
    *reinterpret_cast<volatile int *>(16) = 1;
    exit(99);
  }
  char c;
  read(p[0], &c, 1);
  u32 t0 = count();
  int st = 0;
  wait4(pid, &st, 0);
  u32 spent = (count() - t0) * 2;
  check(st & 0x80, "the bench child dumped", st);
  write_file("/proc/sys/debug/exception-trace", "1");
  printf("coredump bench: dump of 1 MiB of written memory %u instructions (report)\n", spent);
  close(p[0]);
  close(p[1]);
  zu_syscall(NR_unlink, long("/tmp/bench.core"));
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1 && !strcmp(argv[1], "helper"))
    return helper(argc, argv);
  if (argc > 1 && !strcmp(argv[1], "crash")) {
    *reinterpret_cast<volatile int *>(16) = 1;
    return 1;
  }
  zu_syscall(NR_mkdir, long("/tmp/cores"), 0755);
  check(write_file("/tmp/cores/core", "an old core file"), "old core file written", 0);
  set_core_limit(~0ul);
  long pid;
  int st = crash("/tmp/cores", nullptr, &pid);
  check((st & 0x7f) == SIGSEGV && (st & 0x80), "crash reports a dumped core", st);
  unsigned mode = 0;
  long size = read_core("/tmp/cores/core", head, &mode);
  check(size > 4096, "core file has memory after the notes", size);
  check(be32(head) == 0x7f454c46 && head[4] == 1 && head[5] == 2, "ELF32 big-endian magic", long(be32(head)));
  check((head[16] << 8 | head[17]) == 4 && (head[18] << 8 | head[19]) == 8, "core type for MIPS", head[17]);
  check((mode & 0777) == 0600, "core file mode 0600", long(mode));
  u32 phoff = be32(head + 28);
  u32 note_off = be32(head + phoff + 4);
  check(be32(head + phoff) == 4, "first program header holds the notes", long(be32(head + phoff)));
  if (note_off + 20 <= sizeof(head))
    check(be32(head + note_off) == 5 && be32(head + note_off + 4) == 256 && be32(head + note_off + 8) == 1 &&
              head[note_off + 12] == 'C',
          "first note is the 256-byte thread status", long(be32(head + note_off + 8)));
  u32 notes_end = note_off + be32(head + phoff + 16);
  u32 files_size = 0;
  const unsigned char *files = find_note(0x46494C45, &files_size);
  check(files && be32(files) >= 1 && be32(files + 4) == 4096 &&
            contains(reinterpret_cast<const char *>(files), files_size, "/tests/core_dump"),
        "the mapped-files note names the program", files ? long(be32(files)) : -1);

  // A name template with the task name: its '/' becomes '!'.
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/core.%e.%p"), "core_pattern set", 0);
  st = crash("/", "a/b", &pid);
  char path[64];
  snprintf(path, sizeof(path), "/tmp/core.a!b.%ld", pid);
  size = read_core(path, head, &mode);
  check((st & 0x80) && size > 0, "dump named /tmp/core.a!b.PID", size);
  zu_syscall(NR_unlink, long(path));

  // The executable's path, its '/' escaped as well.
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/core.%E"), "core_pattern with %E set", 0);
  st = crash("/", "exe", &pid);
  size = read_core("/tmp/core.!tests!core_dump", head, &mode);
  check((st & 0x80) && size > 0, "dump named after the executable's path", size);
  zu_syscall(NR_unlink, long("/tmp/core.!tests!core_dump"));
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/core.%e.%p"), "core_pattern set again", 0);

  // A 5000-byte limit: the first page of memory would pass it.
  set_core_limit(5000);
  st = crash("/", "small", &pid);
  snprintf(path, sizeof(path), "/tmp/core.small.%ld", pid);
  size = read_core(path, head, &mode);
  // The last note's padding is a seek, which does not extend the file.
  check(size <= long(notes_end) && size > long(notes_end) - 4, "limited dump ends after the notes", size);
  zu_syscall(NR_unlink, long(path));
  set_core_limit(~0ul);

  // A set-id change under policy 2 with a relative template: no dump.
  check(write_file("/proc/sys/fs/suid_dumpable", "2"), "suid_dumpable 2", 0);
  check(write_file("/proc/sys/kernel/core_pattern", "core.%p"), "relative template", 0);
  st = crash("/tmp", "setid", &pid, 1000);
  check(!(st & 0x80) && log_has("can only dump core to fully qualified path!"), "policy 2 needs an absolute name", st);
  check(write_file("/proc/sys/fs/suid_dumpable", "0"), "suid_dumpable restored", 0);

  pipe_targets();
  bench();
  // After the bench, whose figure the big dump before it would move.
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/core.%e.%p"), "core_pattern set for the signal note", 0);
  siginfo_note();
  check(write_file("/proc/sys/kernel/core_pattern", "core"), "core_pattern restored", 0);
  zu_syscall(NR_unlink, long("/tmp/cores/core"));
  return failures ? 1 : 0;
}
