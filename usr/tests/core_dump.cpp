// Core dumps to files: a crash with the default template replaces an old
// "core" with a 0600 ELF core file whose first note is the thread status; a
// template with the task name escapes its '/'; a small size limit ends the
// file after the notes.
#include <zu.h>

using namespace zu;

namespace {

enum : long {
  NR_unlink = 4010, NR_lseek = 4019, NR_setrlimit = 4075, NR_prctl = 4192, NR_fstat64 = 4215,
};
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

// Forks a child that takes the name and crashes; its wait status.
int crash(const char *dir, const char *name, long *pid_out) {
  long pid = fork();
  if (pid == 0) {
    chdir(dir);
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

// The file's size, mode and first 1024 bytes.
long read_core(const char *path, unsigned char *head, unsigned *mode) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(fd, head, 1024);
  u32 st[26] = {};
  zu_syscall(NR_fstat64, fd, long(st));
  *mode = st[6];  // st_mode of the o32 stat64 record
  long size = zu_syscall(NR_lseek, fd, 0, 2);
  close(fd);
  return n < 52 ? -1 : size;
}

u32 be32(const unsigned char *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

unsigned char head[1024];

}  // namespace

int main(int, char **, char **) {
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
  check(size == long(notes_end), "limited dump ends after the notes", size);
  zu_syscall(NR_unlink, long(path));
  check(write_file("/proc/sys/kernel/core_pattern", "core"), "core_pattern restored", 0);
  zu_syscall(NR_unlink, long("/tmp/cores/core"));
  return failures ? 1 : 0;
}
