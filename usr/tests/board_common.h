// Shared by the board programs: small sysfs files read whole and written,
// device nodes made under /tmp from the number a device shows in sysfs, a
// field of /proc/meminfo, the figures of tcp_mem, a console line, eth0 and
// lo brought up, a kernel thread found by its name, the board's clock in
// milliseconds and a sleep on it, and the failed-check count with CHECK.
#pragma once

#include <zu.h>

namespace zu {

// A program that names itself (#define ZU_PROGRAM "board_x" before the
// include) gets failures, the checks that failed so far, and CHECK(cond) or
// CHECK(cond, FORMAT, ...), which reports a false cond on the console
// ("PROGRAM: FAILED: line N: CONDITION", then ": " and the formatted text
// when there is one), counts it and goes on.
#ifdef ZU_PROGRAM
inline int failures;

inline void check_failed(const char *program, int line, const char *what, const char *fmt = nullptr, ...) {
  char text[256] = {};
  if (fmt) {
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    __builtin_va_end(ap);
  }
  printf("%s: FAILED: line %d: %s%s%s\n", program, line, what, fmt ? ": " : "", text);
  failures++;
}

#define CHECK(cond, ...)                                                           \
  do {                                                                             \
    if (!(cond))                                                                   \
      ::zu::check_failed(ZU_PROGRAM, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#endif

// The board's monotonic clock in milliseconds, and in microseconds.
inline long now_ms() {
  long t[2] = {};
  zu_syscall(NR_clock_gettime, 1, long(&t));
  return t[0] * 1000 + t[1] / 1000000;
}

inline long now_us() {
  long t[2] = {};
  zu_syscall(NR_clock_gettime, 1, long(&t));
  return t[0] * 1000000 + t[1] / 1000;
}

// Sleeps ms milliseconds of the board's time.
inline void idle_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// The pid of the thread whose name starts with prefix, or 0.
inline long find_thread(const char *prefix) {
  static char buf[2048];
  const long d = open("/proc", O_RDONLY | O_DIRECTORY);
  if (d < 0)
    return 0;
  long found = 0;
  long n;
  while (!found && (n = getdents64(int(d), buf, sizeof buf)) > 0) {
    for (long at = 0; at < n && !found;) {
      auto *e = reinterpret_cast<dirent64 *>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9')
        continue;
      char path[64], comm[32] = {};
      snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
      const long fd = open(path, O_RDONLY);
      if (fd < 0)
        continue;
      (void)read(int(fd), comm, sizeof comm - 1);
      close(int(fd));
      if (!strncmp(comm, prefix, strlen(prefix))) {
        found = 0;
        for (const char *c = e->d_name; *c; c++)
          found = found * 10 + (*c - '0');
      }
    }
  }
  close(int(d));
  return found;
}

// Reads a small file into text; its length or minus the error.
inline long slurp(const char *path, char *text, long size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), text, size_t(size - 1));
  close(int(fd));
  if (n >= 0)
    text[n] = 0;
  return n;
}

// Writes text to a file (a setting in /proc or sysfs); the count written or
// minus the error.
inline long put_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// Makes the node /tmp/NAME of TYPE (S_IFCHR or S_IFBLK) for the device whose
// "dev" file is DEV_FILE and opens it; the descriptor or minus the error.
inline long open_dev_node(const char *dev_file, const char *name, unsigned type, int flags) {
  char text[32], path[96];
  long n = slurp(dev_file, text, sizeof text);
  if (n < 0)
    return n;
  unsigned major = 0, minor = 0, *part = &major;
  for (long i = 0; i < n; i++) {
    if (text[i] == ':')
      part = &minor;
    else if (text[i] >= '0' && text[i] <= '9')
      *part = *part * 10 + unsigned(text[i] - '0');
  }
  snprintf(path, sizeof path, "/tmp/%s", name);
  long r = zu_syscall(NR_mknod, long(path), long(type | 0600), long((major << 8) | minor));
  if (r < 0 && r != -EEXIST)
    return r;
  return open(path, flags);
}

// A field of /proc/meminfo in KiB (0 when unreadable).
inline unsigned long meminfo_kib(const char *field) {
  static char buf[2048];
  long fd = open("/proc/meminfo", O_RDONLY);
  long n = fd < 0 ? -1 : read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  if (n <= 0)
    return 0;
  buf[n] = 0;
  size_t len = strlen(field);
  for (const char *line = buf; *line; line++) {
    if (!strncmp(line, field, len) && line[len] == ':') {
      unsigned long kib = 0;
      for (const char *p = line + len + 1; *p && *p != '\n'; p++)
        if (*p >= '0' && *p <= '9')
          kib = kib * 10 + unsigned(*p - '0');
      return kib;
    }
    while (*line && *line != '\n')
      line++;
    if (!*line)
      break;
  }
  return 0;
}

// The three figures of tcp_mem; false when unreadable.
inline bool read_tcp_mem(unsigned long mem[3]) {
  char text[96];
  if (slurp("/proc/sys/net/ipv4/tcp_mem", text, sizeof text) <= 0)
    return false;
  int k = 0;
  bool in = false;
  mem[0] = mem[1] = mem[2] = 0;
  for (const char *p = text; *p && k < 3; p++) {
    if (*p >= '0' && *p <= '9') {
      mem[k] = mem[k] * 10 + unsigned(*p - '0');
      in = true;
    } else if (in) {
      k++;
      in = false;
    }
  }
  return k == 3 || (k == 2 && in);
}

// One console line without its end; false at the end of input.
inline bool read_line(char *buf, size_t size) {
  size_t n = 0;
  for (;;) {
    char c;
    if (read(0, &c, 1) != 1)
      return false;
    if (c == '\n' || c == '\r') {
      if (!n)
        continue;
      buf[n] = 0;
      return true;
    }
    if (n + 1 < size)
      buf[n++] = c;
  }
}

constexpr u32 addr4(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }

// Gives eth0 the address ADDR with MASK (a /24 unless given) and brings it
// up; false when a call failed.
inline bool eth0_up(u32 addr, u32 mask = addr4(255, 255, 255, 0)) {
  struct {
    char name[16];
    union {
      struct {
        u16 family, port;
        u32 addr;
        u8 zero[8];
      } a;
      short flags;
    };
    u8 pad[8];
  } r{};
  long ctl = zu_syscall(NR_socket, 2, 1, 0);
  snprintf(r.name, sizeof r.name, "eth0");
  r.a = {2, 0, addr, {}};
  bool ok = zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0;
  r.a = {2, 0, mask, {}};
  ok = zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0 && ok;
  ok = zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r)) == 0 && ok;
  r.flags = short(r.flags | 1);
  ok = zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0 && ok;
  close(int(ctl));
  return ok;
}

// Brings the loopback interface up; false when a call failed.
inline bool set_up_lo() {
  struct {
    char name[16];
    short flags;
    u8 pad[22];
  } r{};
  long ctl = zu_syscall(NR_socket, 2, 1, 0);
  snprintf(r.name, sizeof r.name, "lo");
  bool ok = zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r)) == 0;
  r.flags = short(r.flags | 1);
  ok = zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0 && ok;
  close(int(ctl));
  return ok;
}

}  // namespace zu
