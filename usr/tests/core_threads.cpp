// Core dumps of a space with other users: a process whose second thread
// sleeps, and one whose space a child process shares, crash; the other users
// are stopped at the dump and killed after it, and the core holds a status
// note for each, the dumper's first. Then a core fed to a "|" helper is the
// core the same program writes to a file, for a two-thread SIGSEGV and a
// one-thread SIGABRT.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, RLIMIT_CORE = 4, SIGSEGV = 11;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
                        CLONE_THREAD = 0x10000, SIGCHLD = 18;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("core_threads: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

int report_fd;

// The other user: tells its id (to the dumper and to the test), then sleeps
// until it is killed.
[[noreturn]] void sleeper() {
  long id[2] = {zu_syscall(NR_gettid), zu_syscall(NR_gettid)};
  write(report_fd, id, sizeof(id));
  for (;;) {
    long ts[2] = {1, 0};
    zu_syscall(NR_nanosleep, long(ts), 0);
  }
}

u32 be32(const unsigned char *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

unsigned char core[16384];
alignas(8) unsigned char stack[8192];

// Crashes after a second user of the space started; the ids of both users
// and the wait status.
int crash_with(unsigned long flags, long *dumper, long *other) {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    report_fd = p[1];
    if (clone_run(flags, stack + sizeof(stack), sleeper) < 0)
      exit(2);
    long id;
    read(p[0], &id, sizeof(id));  // the other user runs
    *reinterpret_cast<volatile int *>(16) = 1;
    exit(99);
  }
  read(p[0], other, sizeof(*other));
  close(p[0]);
  close(p[1]);
  *dumper = pid;
  int st = 0;
  wait4(pid, &st, 0);
  return st;
}

// The process ids of the status notes, in file order.
int status_pids(const char *path, long *pids, int max) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  long n = read(int(fd), core, sizeof(core));
  close(int(fd));
  if (n < 52)
    return -1;
  u32 phoff = be32(core + 28);
  u32 off = be32(core + phoff + 4), end = off + be32(core + phoff + 16);
  int count = 0;
  while (off + 12 <= end && end <= u32(n)) {
    u32 namesz = be32(core + off), descsz = be32(core + off + 4), type = be32(core + off + 8);
    const unsigned char *desc = core + off + 12 + ((namesz + 3) & ~3u);
    if (type == 1 && count < max)
      pids[count++] = long(be32(desc + 24));  // pr_pid after the signal words, sigs and masks
    off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
  }
  return count;
}

void one_case(const char *what, unsigned long flags) {
  long dumper, other;
  int st = crash_with(flags, &dumper, &other);
  check((st & 0x7f) == SIGSEGV && (st & 0x80), what, st);
  long pids[4] = {};
  int n = status_pids("/tmp/threads.core", pids, 4);
  check(n == 2 && pids[0] == dumper && pids[1] == other, what, n);
  if (n != 2 || pids[0] != dumper || pids[1] != other)
    printf("core_threads: %s: notes %d: %ld %ld, expected %ld %ld\n", what, n, pids[0], pids[1], dumper, other);
  zu_syscall(NR_unlink, long("/tmp/threads.core"));
}

// ---- a pipe core is the file core ----

constexpr int FUTEX_REQUEUE = 3, SIGABRT = 6;
constexpr long ADDR_NO_RANDOMIZE = 0x0040000;
constexpr u32 NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749, AT_RANDOM = 25;

int futex_word, futex_parked;

// The registers a system call may leave kernel values in (the assembler
// temporary, v0, v1, the arguments and temporaries, hi and lo) are zeroed
// before the victims' last instructions, so that two runs dump the same ones.
#define SCRUB                                                                                                 \
  "move $1, $0\n\tmove $2, $0\n\tmove $3, $0\n\tmove $5, $0\n\tmove $6, $0\n\tmove $7, $0\n\tmove $8, $0\n\t"  \
  "move $9, $0\n\tmove $10, $0\n\tmove $11, $0\n\tmove $12, $0\n\tmove $13, $0\n\tmove $14, $0\n\t"           \
  "move $15, $0\n\tmove $24, $0\n\tmove $25, $0\n\tmtlo $0\n\tmthi $0\n\t"
#define SCRUBBED "$1", "$2", "$3", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25"

// The victim's second thread: sleeps in one futex wait until it is killed.
[[noreturn]] void waiter() {
  register int *word asm("$4") = &futex_word;
  asm volatile(".set push\n\t.set noat\n\t.set noreorder\n"
               "1:\n\t" SCRUB "li $2, %[nr]\n\tsyscall\n\tb 1b\n\tnop\n\t.set pop"
               :
               : "r"(word), [nr] "i"(NR_futex)
               : SCRUBBED, "hi", "lo", "memory");
  __builtin_unreachable();
}

// Run through exec, so that both dumps come from the same fresh image.
[[noreturn]] void victim(const char *kind) {
  if (!strcmp(kind, "segv2")) {
    if (clone_run(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, stack + sizeof(stack), waiter) < 0)
      exit(2);
    // Moving the waiter to another word succeeds once it sleeps in the wait:
    // its registers are then those of that call in both dumps.
    while (zu_syscall(NR_futex, long(&futex_word), FUTEX_REQUEUE, 0, 1, long(&futex_parked), 0) != 1)
      zu_syscall(NR_sched_yield);
    asm volatile(".set push\n\t.set noat\n\t" SCRUB "move $4, $0\n\tsw $0, 16($0)\n\t.set pop"
                 :
                 :
                 : SCRUBBED, "$4", "hi", "lo", "memory");
  } else {
    // Alone in a group of its own, it signals the group: no register holds
    // its id.
    zu_syscall(NR_setpgid, 0, 0);
    asm volatile(".set push\n\t.set noat\n\t" SCRUB "move $4, $0\n\tli $5, %[sig]\n\tli $2, %[nr]\n\tsyscall\n\t.set pop"
                 :
                 : [nr] "i"(NR_kill), [sig] "i"(SIGABRT)
                 : SCRUBBED, "$4", "hi", "lo", "memory");
  }
  exit(99);
}

// As the helper of the "|" template: standard input to /tmp/same.pipe.core.
int pipe_helper() {
  long out = open("/tmp/same.pipe.core", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (long n; (n = read(0, core, sizeof(core))) > 0;)
    write(int(out), core, size_t(n));
  close(int(out));
  return 0;
}

// Runs the victim through exec without address randomisation, so that
// both dumps come from the same fresh image at the same addresses; its wait
// status.
int run_victim(const char *kind) {
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_personality, ADDR_NO_RANDOMIZE);
    char prog[] = "/tests/core_threads", verb[] = "victim";
    char *argv[] = {prog, verb, const_cast<char *>(kind), nullptr};
    char *envp[] = {nullptr};
    execve(prog, argv, envp);
    exit(3);
  }
  int st = 0;
  wait4(pid, &st, 0);
  return st;
}

struct range {
  u32 off, len;
};
constexpr int MAX_VARY = 12;

// A core file checked as ELF: program headers after the header, the notes
// after them with names and data padded with zeros to 4 bytes, the memory
// from the next page after the notes, region after region, to the file's
// end. Gives the file's size and the bytes two runs may differ in (process
// ids, times, the exec's random bytes), or a reason.
const char *parse_core(const char *path, u32 *size, range *vary, int *nvary) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return "no file";
  long n = read(int(fd), core, sizeof(core));
  *size = u32(zu_syscall(NR_lseek, fd, 0, 2));
  close(int(fd));
  if (n < 52 || be32(core) != 0x7f454c46 || (core[16] << 8 | core[17]) != 4)
    return "not an ELF core";
  u32 phoff = be32(core + 28), phnum = u32(core[44] << 8 | core[45]);
  if (phoff != 52 || phnum < 2 || 52 + 32 * phnum > u32(n) || be32(core + 52) != 4)
    return "program headers";
  u32 off = be32(core + 56), end = off + be32(core + 68);
  if (off != 52 + 32 * phnum || end > u32(n))
    return "the notes do not follow the program headers";
  *nvary = 0;
  u32 auxv = 0, auxv_size = 0;
  while (off < end) {
    u32 namesz = be32(core + off), descsz = be32(core + off + 4), type = be32(core + off + 8);
    u32 name = off + 12, desc = name + ((namesz + 3) & ~3u), next = desc + ((descsz + 3) & ~3u);
    if (namesz < 2 || namesz > 8 || next > end || core[name + namesz - 1])
      return "a note's name";
    for (u32 i = name + namesz; i < desc; i++)
      if (core[i])
        return "a note's name is not padded with zeros";
    for (u32 i = desc + descsz; i < next; i++)
      if (core[i])
        return "a note's data is not padded with zeros";
    // The ids of the status and process notes, the status notes' times and
    // the sender's id of a signal sent by a process differ from run to run;
    // so do the assembler temporary, hi and lo of a thread stopped in a
    // system call, which its entry does not save.
    if (type == NT_PRSTATUS && descsz >= 232 && *nvary + 3 <= MAX_VARY) {
      vary[(*nvary)++] = {desc + 24, 48};
      vary[(*nvary)++] = {desc + 72 + 4 * 7, 4};
      vary[(*nvary)++] = {desc + 72 + 4 * 38, 8};
    }
    if (type == NT_PRPSINFO && descsz >= 32 && *nvary < MAX_VARY)
      vary[(*nvary)++] = {desc + 16, 16};
    if (type == NT_SIGINFO && descsz >= 16 && !be32(core + desc + 4) && *nvary < MAX_VARY)
      vary[(*nvary)++] = {desc + 12, 4};
    if (type == NT_AUXV)
      auxv = desc, auxv_size = descsz;
    off = next;
  }
  if (off != end)
    return "the notes' size";
  u32 data = (end + 4095) & ~4095u;
  u32 random = 0;
  for (u32 i = 0; i + 8 <= auxv_size; i += 8)
    if (be32(core + auxv + i) == AT_RANDOM)
      random = be32(core + auxv + i + 4);
  for (u32 i = 1; i < phnum; i++) {
    const unsigned char *ph = core + 52 + 32 * i;
    if (be32(ph) != 1 || be32(ph + 4) != data)
      return "a region's data is not where the one before ends";
    u32 vaddr = be32(ph + 8), filesz = be32(ph + 16);
    if (random >= vaddr && random + 16 <= vaddr + filesz && *nvary < MAX_VARY)
      vary[(*nvary)++] = {data + (random - vaddr), 16};
    data += filesz;
  }
  if (data != *size)
    return "the file does not end after the last region";
  return nullptr;
}

// The first offset at which two files differ outside the given ranges, or
// -1 when they are equal there.
long first_difference(const char *a, const char *b, u32 size, const range *vary, int nvary) {
  static unsigned char x[4096], y[4096];
  long fa = open(a, O_RDONLY), fb = open(b, O_RDONLY), diff = -1;
  for (u32 at = 0; at < size && diff < 0; at += sizeof(x)) {
    long na = read(int(fa), x, sizeof(x)), nb = read(int(fb), y, sizeof(y));
    if (na != nb || na <= 0) {
      diff = at;
      break;
    }
    for (long i = 0; i < na && diff < 0; i++) {
      u32 o = at + u32(i);
      bool varies = false;
      for (int r = 0; r < nvary; r++)
        varies |= o >= vary[r].off && o < vary[r].off + vary[r].len;
      if (x[i] != y[i] && !varies)
        diff = o;
    }
  }
  close(int(fa));
  close(int(fb));
  return diff;
}

void pipe_core_is_file_core(const char *kind, int sig) {
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/same.file.core"), "file template", 0);
  int st = run_victim(kind);
  check(st == (sig | 0x80), kind, st);
  check(write_file("/proc/sys/kernel/core_pipe_limit", "1"), "the dumper waits for the helper", 0);
  check(write_file("/proc/sys/kernel/core_pattern", "|/tests/core_threads helper"), "pipe template", 0);
  st = run_victim(kind);
  check(st == (sig | 0x80), kind, st);
  write_file("/proc/sys/kernel/core_pipe_limit", "0");
  range vary[2][MAX_VARY];
  int nvary[2] = {};
  u32 size[2] = {};
  const char *paths[2] = {"/tmp/same.file.core", "/tmp/same.pipe.core"};
  bool parsed = true;
  for (int i = 0; i < 2; i++) {
    const char *why = parse_core(paths[i], &size[i], vary[i], &nvary[i]);
    if (why)
      printf("core_threads: %s: %s: %s\n", kind, paths[i], why);
    check(!why, kind, i);
    parsed = parsed && !why;
  }
  if (parsed) {
    check(size[0] == size[1] && nvary[0] == nvary[1], "the pipe core's size", long(size[1]));
    long diff = size[0] == size[1] ? first_difference(paths[0], paths[1], size[0], vary[0], nvary[0]) : 0;
    if (diff >= 0)
      printf("core_threads: %s: the pipe core differs from the file core at byte %ld\n", kind, diff);
    check(diff < 0, kind, diff);
  }
  zu_syscall(NR_unlink, long(paths[0]));
  zu_syscall(NR_unlink, long(paths[1]));
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 3 && !strcmp(argv[1], "victim"))
    victim(argv[2]);
  if (argc == 2 && !strcmp(argv[1], "helper"))
    return pipe_helper();
  unsigned long lim[2] = {~0ul, ~0ul};
  zu_syscall(NR_setrlimit, RLIMIT_CORE, long(lim));
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/threads.core"), "core_pattern", 0);
  one_case("a thread of the group", CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD);
  one_case("a process sharing the space", CLONE_VM | SIGCHLD);
  pipe_core_is_file_core("segv2", SIGSEGV);
  pipe_core_is_file_core("abrt1", SIGABRT);
  write_file("/proc/sys/kernel/core_pattern", "core");
  return failures ? 1 : 0;
}
