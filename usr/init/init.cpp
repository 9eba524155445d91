// The default first program: mounts the pseudo file systems, then keeps a
// login shell (/bin/sh, the tool box's) running on the console. Each shell
// starts a session of its own with the console as its controlling terminal,
// which job control needs. As process 1 it also reaps the orphans handed to it.
#include <zu.h>

using namespace zu;

namespace {

constexpr long TIOCSCTTY = 0x5480;

void mount_or_warn(const char *type, const char *dir) {
  long r = mount(type, dir, type, 0, nullptr);
  if (r < 0)
    eprintf("init: mounting %s on %s failed: error %ld\n", type, dir, -r);
}

void pause_one_second() {
  struct {
    long sec, nsec;
  } one = {1, 0};
  zu_syscall(NR_nanosleep, long(&one), 0);
}

// The child's half: a new session whose controlling terminal is the
// console, on descriptors 0-2, then the shell. Returns only on failure.
void run_shell() {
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
  char home[] = "HOME=/root", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin", shell[] = "SHELL=/bin/sh",
       term[] = "TERM=vt102", user[] = "USER=root";
  char *envp[] = {home, path, shell, term, user, nullptr};
  r = execve("/bin/sh", argv, envp);
  eprintf("init: running /bin/sh failed: error %ld\n", -r);
}

}  // namespace

int main(int, char **, char **) {
  mount_or_warn("proc", "/proc");
  mount_or_warn("sysfs", "/sys");
  mount_or_warn("devpts", "/dev/pts");
  for (;;) {
    long shell = fork();
    if (shell == 0) {
      run_shell();
      return 127;
    }
    if (shell < 0)
      eprintf("init: fork failed: error %ld\n", -shell);
    // Reap every child until the shell ends; orphans come and go meanwhile.
    while (shell > 0) {
      int status;
      long pid = wait4(-1, &status, 0);
      if (pid == shell || pid == -ECHILD)
        break;
    }
    // A shell that cannot start, or ends at once, is not restarted in a tight loop.
    pause_one_second();
  }
}
