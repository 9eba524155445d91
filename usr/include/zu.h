// The test user space's own system-call layer and helpers: o32 system calls
// through one stub, a few string routines and formatted output. Freestanding:
// nothing here comes from a C library.
#pragma once

// The o32 system-call numbers (zu::NR_name), generated from the kernel's table,
// and the kernel's error numbers and the ioctl numbers the programs use
// (zu::EINVAL, zu::SIOCGIFFLAGS), generated from its definitions.
#include <kernel_abi.h>
#include <syscall_numbers.h>

// Every program's entry, called by the start file with the exit status as result.
extern "C" int main(int argc, char **argv, char **envp);

namespace zu {

using size_t = unsigned long;
using ssize_t = long;
using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s64 = long long;

// Open flags and file types of this processor's ABI.
inline constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_DIRECTORY = 0x10000;
inline constexpr u8 DT_DIR = 4, DT_REG = 8, DT_LNK = 10;

// The raw call: the result, or minus the error number.
extern "C" long zu_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

inline long read(int fd, void *buf, size_t n) { return zu_syscall(NR_read, fd, long(buf), long(n)); }
inline long write(int fd, const void *buf, size_t n) { return zu_syscall(NR_write, fd, long(buf), long(n)); }
inline long open(const char *path, int flags, int mode = 0) { return zu_syscall(NR_open, long(path), flags, mode); }
inline long close(int fd) { return zu_syscall(NR_close, fd); }
inline long dup2(int fd, int to) { return zu_syscall(NR_dup2, fd, to); }
inline long chdir(const char *path) { return zu_syscall(NR_chdir, long(path)); }
inline long getpid() { return zu_syscall(NR_getpid); }
inline long fork() { return zu_syscall(NR_fork); }
inline long execve(const char *path, char *const argv[], char *const envp[]) {
  return zu_syscall(NR_execve, long(path), long(argv), long(envp));
}
inline long wait4(long pid, int *status, int options) { return zu_syscall(NR_wait4, pid, long(status), options); }
inline long mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data) {
  return zu_syscall(NR_mount, long(src), long(dir), long(type), long(flags), long(data));
}
inline long getdents64(int fd, void *buf, size_t n) { return zu_syscall(NR_getdents64, fd, long(buf), long(n)); }
// The break (the new end of the heap, or the current one for 0) and signals to a process.
inline constexpr int SIGKILL = 9, SIGSTOP = 23;
inline long brk(unsigned long end) { return zu_syscall(NR_brk, long(end)); }
inline long kill(long pid, int sig) { return zu_syscall(NR_kill, pid, sig); }
[[noreturn]] void exit(int status);

// The reboot call's guard words and commands.
inline constexpr long REBOOT_MAGIC1 = long(0xfee1deadu), REBOOT_MAGIC2 = 672274793;
inline constexpr long REBOOT_RESTART = 0x01234567, REBOOT_POWER_OFF = long(0x4321fedcu);
inline long reboot(long cmd) { return zu_syscall(NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, 0); }

// An IPv4 socket address, as this processor lays it out (port and
// address in network order).
struct sin_t {
  u16 family;
  u16 port;
  u32 addr;
  u8 zero[8];
};

// The records of readv, writev, sendmsg and recvmsg, as this processor
// lays them out.
struct iovec {
  void *base;
  size_t len;
};
struct msghdr_t {
  void *name;
  int namelen;
  iovec *iov;
  unsigned long iovlen;
  void *control;
  unsigned long controllen;
  unsigned int flags;
};
struct cmsghdr_t {
  u32 len;
  int level, type;
};

// One record of getdents64.
struct dirent64 {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[];
};

// Wait status decoding.
inline bool exited(int s) { return (s & 0x7f) == 0; }
inline int exit_code(int s) { return (s >> 8) & 0xff; }
inline int term_signal(int s) { return s & 0x7f; }

size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);

// Whether the n bytes at a and at b are equal.
inline bool same(const void *a, const void *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const u8 *>(a)[i] != static_cast<const u8 *>(b)[i])
      return false;
  return true;
}

// Formatted output: %s %c %d %u %x %ld %lu %lx %% with an optional width and
// '0' fill. snprintf returns the length the whole text needs.
int vsnprintf(char *buf, size_t size, const char *fmt, __builtin_va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...);
int printf(const char *fmt, ...);   // to descriptor 1
int eprintf(const char *fmt, ...);  // to descriptor 2
long puts(int fd, const char *s);   // no newline added

// clone with a stack of its own (its top): the new task calls fn, which
// never returns. The parent's result (the new task's id), or minus the error.
inline long clone_run(unsigned long flags, void *stack_top, void (*fn)()) {
  register long v0 asm("$2") = 4120;  // clone
  register long a0 asm("$4") = long(flags);
  register long a1 asm("$5") = long(stack_top);
  register long a2 asm("$6") = 0;
  register long a3 asm("$7") = 0;
  register void (*entry)() asm("$16") = fn;
  asm volatile(
      ".set push\n\t.set noreorder\n\t"
      "syscall\n\t"
      "bnez $7, 1f\n\t"
      "nop\n\t"
      "bnez $2, 1f\n\t"
      "nop\n\t"
      "jalr $16\n\t"
      "nop\n"
      "1:\n\t.set pop"
      : "+r"(v0), "+r"(a3)
      : "r"(a0), "r"(a1), "r"(a2), "r"(entry)
      : "memory", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31");
  return a3 ? -v0 : v0;
}

// Whether a record of the kernel log contains text (read without blocking).
inline bool kmsg_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  bool found = false;
  size_t n = strlen(text);
  for (long got; fd >= 0 && !found && (got = read(int(fd), rec, sizeof(rec))) > 0;)
    for (long i = 0; i + long(n) <= got && !found; i++)
      found = !strncmp(rec + i, text, n);
  close(int(fd));
  return found;
}

}  // namespace zu
