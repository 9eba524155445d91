// The default first program: mounts the pseudo file systems, runs the start
// script /etc/init.d/rcS (when there is one) to its end, then keeps a login
// shell (/bin/sh, the tool box's) running on the console. Each shell starts
// a session of its own with the console as its controlling terminal, which
// job control needs. As process 1 it also reaps the orphans handed to it,
// and it carries out the tool box's halt, poweroff and reboot requests
// (SIGUSR1, SIGUSR2 and SIGTERM): every other process is ended, the file
// systems are synced and unmounted and the reboot call does the rest.
//
// Signals arrive through a signalfd, with the ones it serves blocked, so a
// request that comes while a child is being reaped is never lost.
#include <zu.h>

using namespace zu;

namespace {

constexpr long TIOCSCTTY = 0x5480;
constexpr int WNOHANG = 1;
constexpr int SIGHUP = 1, SIGTERM = 15, SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGCONT = 25;
constexpr int SIG_BLOCK = 1, SIG_SETMASK = 3;
constexpr long REBOOT_HALT = long(0xcdef0123u);
constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;

// The processor's 128-signal set, one bit per signal from bit 0 for signal 1.
struct sigset {
  u32 w[4];
};

void add(sigset &s, int sig) { s.w[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }

struct kernel_sigaction {
  u32 sa_flags;
  void (*sa_handler)(int);
  sigset sa_mask;
};

void ignore_handler(int) {}

void mount_or_warn(const char *type, const char *dir) {
  long r = mount(type, dir, type, 0, nullptr);
  if (r < 0)
    eprintf("init: mounting %s on %s failed: error %ld\n", type, dir, -r);
}

void sleep_ms(long ms) {
  struct {
    long sec, nsec;
  } t = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

char home[] = "HOME=/root", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin", shell_var[] = "SHELL=/bin/sh",
     term[] = "TERM=vt102", user[] = "USER=root";
char *envp[] = {home, path, shell_var, term, user, nullptr};

// A child starts with every signal unblocked, as a program expects.
void unblock_all() {
  sigset none{};
  zu_syscall(NR_rt_sigprocmask, SIG_SETMASK, long(&none), 0, sizeof(sigset));
}

// The child's half: a new session whose controlling terminal is the
// console, on descriptors 0-2, then the shell. Returns only on failure.
void run_shell() {
  unblock_all();
  zu_syscall(NR_setsid);
  long fd = open("/dev/console", O_RDWR);
  if (fd < 0) {
    eprintf("init: opening /dev/console failed: error %ld\n", -fd);
    return;
  }
  long r = zu_syscall(NR_ioctl, fd, TIOCSCTTY, 0);
  if (r < 0)
    eprintf("init: the console as controlling terminal: error %ld\n", -r);
  for (int i = 0; i < 3; i++)
    dup2(int(fd), i);
  if (fd > 2)
    close(int(fd));
  char arg0[] = "-sh";
  char *argv[] = {arg0, nullptr};
  r = execve("/bin/sh", argv, envp);
  eprintf("init: running /bin/sh failed: error %ld\n", -r);
}

constexpr const char *RC = "/etc/init.d/rcS";

// The start script, run by the shell on init's own descriptors (the console).
long start_rc() {
  if (zu_syscall(NR_access, long(RC), 0) < 0)
    return 0;
  long pid = fork();
  if (pid == 0) {
    unblock_all();
    char arg0[] = "sh";
    char *argv[] = {arg0, const_cast<char *>(RC), nullptr};
    long r = execve("/bin/sh", argv, envp);
    eprintf("init: running %s failed: error %ld\n", RC, -r);
    exit(127);
  }
  if (pid < 0)
    eprintf("init: fork failed: error %ld\n", -pid);
  return pid > 0 ? pid : 0;
}

long start_shell() {
  long pid = fork();
  if (pid == 0) {
    run_shell();
    exit(127);
  }
  if (pid < 0)
    eprintf("init: fork failed: error %ld\n", -pid);
  return pid > 0 ? pid : 0;
}

// Waits until the console has sent what it holds (TCSBRK with a non-zero
// argument only drains): a hang-up or a restart would drop it.
void drain_console() { zu_syscall(NR_ioctl, 2, TCSBRK, 1); }

// One line of /proc/mounts, "SOURCE DIR TYPE OPTIONS 0 0", split in place:
// the directory with its octal escapes (\040 for a space) undone, and the
// type. False for a line without three fields.
bool split_mount(char *line, char *&dir, const char *&type) {
  char *field[3];
  char *p = line;
  for (char *&f : field) {
    while (*p == ' ')
      p++;
    if (!*p)
      return false;
    f = p;
    while (*p && *p != ' ')
      p++;
    if (*p)
      *p++ = 0;
  }
  char *w = field[1];
  for (const char *r = field[1]; *r;) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    if (r[0] == '\\' && octal(r[1]) && octal(r[2]) && octal(r[3])) {
      *w++ = char((r[1] - '0') << 6 | (r[2] - '0') << 3 | (r[3] - '0'));
      r += 4;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
  dir = field[1];
  type = field[2];
  return true;
}

// What stays mounted to the end: the root and the pseudo file systems init
// mounted, which hold no data (and /proc lists the rest).
bool kept(const char *dir, const char *type) {
  return !strcmp(dir, "/") || (!strcmp(dir, "/proc") && !strcmp(type, "proc")) ||
         (!strcmp(dir, "/sys") && !strcmp(type, "sysfs")) || (!strcmp(dir, "/dev/pts") && !strcmp(type, "devpts"));
}

// Before the reboot call nothing may be left to write to flash: a shutdown
// stops the flash controllers, and a collector's erase or a cached block
// reaching one then fails with errors. So every other file system is
// unmounted, the latest first (an overlay before those under it); one that
// stays busy is remounted read-only, and so is a root that is not in RAM. A
// table longer than the buffer is taken a part at a time, while its first
// part still gives way.
void unmount_all() {
  static char table[16384];
  constexpr int MAX_LINES = 512;
  for (bool again = true; again;) {
    long fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) {
      eprintf("init: reading /proc/mounts failed: error %ld\n", -fd);
      return;
    }
    long n = 0;
    for (long r; n < long(sizeof(table)) - 1 && (r = read(int(fd), table + n, sizeof(table) - 1 - size_t(n))) > 0;)
      n += r;
    close(int(fd));
    table[n] = 0;
    bool full = n == long(sizeof(table)) - 1;
    char *lines[MAX_LINES];
    int count = 0;
    for (char *p = table; *p && count < MAX_LINES;) {
      char *end = p;
      while (*end && *end != '\n')
        end++;
      if (!*end && full)
        break;  // a line the buffer cut: the next part has it
      lines[count++] = p;
      p = *end ? end + 1 : end;
      *end = 0;
    }
    bool cut = full || count == MAX_LINES, unmounted = false;
    const char *root_type = nullptr;  // of the latest mount on "/"
    for (int i = count - 1; i >= 0; i--) {
      char *dir;
      const char *type;
      if (!split_mount(lines[i], dir, type))
        continue;
      if (!strcmp(dir, "/") && !root_type)
        root_type = type;
      if (kept(dir, type))
        continue;
      if (zu_syscall(NR_umount2, long(dir), 0) == 0) {
        unmounted = true;
        continue;
      }
      long r = mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      if (r < 0)
        eprintf("init: %s stays mounted: error %ld\n", dir, -r);
    }
    again = cut && unmounted;
    if (!again && root_type && strcmp(root_type, "rootfs") && strcmp(root_type, "ramfs") &&
        strcmp(root_type, "tmpfs")) {
      long r = mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      if (r < 0)
        eprintf("init: / stays writable: error %ld\n", -r);
    }
  }
}

// Halt, power-off or restart: every other process is asked to end (the
// interactive shell ignores SIGTERM but not SIGHUP; stopped jobs are
// continued so that they see it), given two seconds, then killed; then the
// file systems are synced and unmounted and the reboot call made. Returns
// only when the call fails.
void shut_down(long cmd, const char *what) {
  eprintf("init: ending every process for %s\n", what);
  // The shell's end hangs up the console, which drops what it still holds.
  drain_console();
  kill(-1, SIGTERM);
  kill(-1, SIGHUP);
  kill(-1, SIGCONT);
  int status;
  for (int waited = 0; waited < 2000;) {
    long pid = wait4(-1, &status, WNOHANG);
    if (pid == -ECHILD)
      break;
    if (pid <= 0) {
      sleep_ms(20);
      waited += 20;
    }
  }
  kill(-1, SIGKILL);
  while (wait4(-1, &status, 0) != -ECHILD) {
  }
  zu_syscall(NR_sync);
  unmount_all();
  drain_console();
  long r = reboot(cmd);
  eprintf("init: the %s call failed: error %ld\n", what, -r);
}

}  // namespace

int main(int, char **, char **) {
  mount_or_warn("proc", "/proc");
  mount_or_warn("sysfs", "/sys");
  mount_or_warn("devpts", "/dev/pts");

  // The requests get a handler of their own (so that they are never taken
  // as ignored) but stay blocked: they, and each child's end, are read from
  // the signalfd.
  const int requests[] = {SIGTERM, SIGUSR1, SIGUSR2};
  sigset served{};
  add(served, SIGCHLD);
  kernel_sigaction act{};
  act.sa_handler = ignore_handler;
  for (int sig : requests) {
    add(served, sig);
    zu_syscall(NR_rt_sigaction, sig, long(&act), 0, sizeof(sigset));
  }
  zu_syscall(NR_rt_sigprocmask, SIG_BLOCK, long(&served), 0, sizeof(sigset));
  long sfd = zu_syscall(NR_signalfd4, -1, long(&served), sizeof(sigset), 0x80000 /* SFD_CLOEXEC */);
  if (sfd < 0)
    eprintf("init: signalfd failed: error %ld\n", -sfd);

  long rc = start_rc();
  long shell = rc ? 0 : start_shell();
  bool shell_ended = false;
  for (;;) {
    u32 info[32];  // one signalfd record (128 bytes), the signal number first
    long got = sfd >= 0 ? read(int(sfd), info, sizeof(info)) : -1;
    u32 sig = got == long(sizeof(info)) ? info[0] : u32(SIGCHLD);
    if (got < 0 && sfd < 0)
      sleep_ms(1000);  // no signalfd: poll for ended children once a second
    if (sig == u32(SIGTERM) || sig == u32(SIGUSR1) || sig == u32(SIGUSR2)) {
      if (sig == u32(SIGTERM))
        shut_down(REBOOT_RESTART, "reboot");
      else if (sig == u32(SIGUSR2))
        shut_down(REBOOT_POWER_OFF, "power-off");
      else
        shut_down(REBOOT_HALT, "halt");
      rc = 0;
      shell = 0;
      shell_ended = true;
    }
    // Reap every ended child; orphans come and go meanwhile.
    for (;;) {
      int status;
      long pid = wait4(-1, &status, WNOHANG);
      if (pid <= 0)
        break;
      if (pid == rc)
        rc = 0;
      else if (pid == shell)
        shell = 0, shell_ended = true;
    }
    if (!rc && !shell) {
      // A shell that cannot start, or ends at once, is not restarted in a
      // tight loop.
      if (shell_ended)
        sleep_ms(1000);
      shell_ended = false;
      shell = start_shell();
    }
  }
}
