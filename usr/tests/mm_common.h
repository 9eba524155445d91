// What the address-space tests share: the memory calls' numbers and flags,
// thin wrappers, a child run that reports how it ended, and a probe of
// whether an address can be read or written.
#pragma once

#include <zu.h>

namespace mmt {

using namespace zu;

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr long PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr long MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x800;
constexpr long SIGBUS = 10, SIGSEGV = 11;
constexpr unsigned long P = 4096;

inline char *mmap(unsigned long addr, unsigned long len, long prot, long flags, long fd = -1, long off = 0) {
  return reinterpret_cast<char *>(zu_syscall(NR_mmap, long(addr), long(len), prot, flags, fd, off));
}
inline bool mmap_failed(const char *p) { return reinterpret_cast<unsigned long>(p) > -4096ul; }
inline char *anon(unsigned long len, long prot = PROT_READ | PROT_WRITE) {
  return mmap(0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS);
}
inline long munmap(const void *a, unsigned long len) { return zu_syscall(NR_munmap, long(a), long(len)); }
inline long mprotect(const void *a, unsigned long len, long prot) {
  return zu_syscall(NR_mprotect, long(a), long(len), prot);
}
inline long mremap(const void *a, unsigned long old_len, unsigned long new_len, long flags, const void *to = nullptr) {
  return zu_syscall(NR_mremap, long(a), long(old_len), long(new_len), flags, long(to));
}
inline long msync(const void *a, unsigned long len, long flags) { return zu_syscall(NR_msync, long(a), long(len), flags); }
inline long madvise(const void *a, unsigned long len, long advice) {
  return zu_syscall(NR_madvise, long(a), long(len), advice);
}
inline long setrlimit(int resource, unsigned long cur, unsigned long max) {
  unsigned long lim[2] = {cur, max};
  return zu_syscall(NR_setrlimit, resource, long(lim));
}

// Runs fn in a child: its exit code, or 128 + the signal that ended it.
inline int in_child(int (*fn)(void *), void *arg) {
  long pid = fork();
  if (pid == 0)
    exit(fn(arg));
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

// Whether addr can be read or written, tried by the kernel's copies to and
// from a scratch file, so that a refused access is an error and not a
// signal (whose report would land amid the console lines). The write puts
// back the byte that was there.
inline long probe_fd() {
  static long fd = -1;
  if (fd < 0)
    fd = open("/tmp/mm_probe", O_RDWR | O_CREAT, 0600);
  return fd;
}
inline bool readable(const void *addr) {
  long fd = probe_fd();
  return zu_syscall(NR_lseek, fd, 0, 0) == 0 && write(int(fd), addr, 1) == 1;
}
inline bool writable(void *addr) {
  long fd = probe_fd();
  return readable(addr) && zu_syscall(NR_lseek, fd, 0, 0) == 0 && read(int(fd), addr, 1) == 1;
}

// Waits until the console has sent everything: a kernel message the next
// call prints then starts a line of its own.
inline void drain_console() { zu_syscall(NR_ioctl, 1, TCSBRK, 1); }

// A call with seven arguments (the kernel reads 5 to 7 from the stack).
inline long syscall7(long nr, long a, long b, long c, long d, long e, long f, long g) {
  register long v0 asm("$2") = nr;
  register long a0 asm("$4") = a;
  register long a1 asm("$5") = b;
  register long a2 asm("$6") = c;
  register long a3 asm("$7") = d;
  asm volatile(
      "addiu $sp, $sp, -32\n\t"
      "sw %[e], 16($sp)\n\t"
      "sw %[f], 20($sp)\n\t"
      "sw %[g], 24($sp)\n\t"
      "syscall\n\t"
      "addiu $sp, $sp, 32"
      : "+r"(v0), "+r"(a3)
      : "r"(a0), "r"(a1), "r"(a2), [e] "r"(e), [f] "r"(f), [g] "r"(g)
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
  return a3 ? -v0 : v0;
}

// One line per failed check; the test's status is the count.
inline int failures;
inline void check(bool ok, const char *test, int line, const char *what) {
  if (!ok) {
    printf("%s: FAILED: line %d: %s\n", test, line, what);
    failures++;
  }
}

}  // namespace mmt

#define MM_CHECK(name, cond) ::mmt::check((cond), name, __LINE__, #cond)
