// Permission rules as unprivileged users (owner bits winning over group
// bits, group bits used only for members, the sticky directory, O_TRUNC,
// access() by the real ids, ftruncate of a read-only descriptor) and the
// exec-time rules of mounts and descriptors (nosuid keeps the ids, noexec
// refuses before the point of no return, close-on-exec descriptors close).
// With the argument "euid" the program exits with its effective user id's
// low byte; with "fds" it reports which of descriptors 5 and 6 it has.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, O_CLOEXEC = 0x80000;
constexpr unsigned long MS_NOSUID = 2, MS_NOEXEC = 8;
constexpr int F_GETFD = 1;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("perm_exec_rules: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

long make_file(const char *path, int mode, long uid, long gid) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return fd;
  write(int(fd), "data", 4);
  close(int(fd));
  long r = zu_syscall(NR_chown, long(path), uid, gid);
  return r ? r : zu_syscall(NR_chmod, long(path), mode);
}

long make_dir(const char *path, int mode, long uid) {
  long r = zu_syscall(NR_mkdir, long(path), 0700);
  if (r)
    return r;
  r = zu_syscall(NR_chown, long(path), uid, 0);
  return r ? r : zu_syscall(NR_chmod, long(path), mode);
}

enum op_kind { OPEN_READ, OPEN_TRUNC, UNLINK, ACCESS_READ, FTRUNCATE_READONLY };

struct perm_case {
  const char *what;
  long ruid, euid;  // real and effective user ids
  long gid;
  long group;  // one supplementary group, or -1
  op_kind op;
  const char *path;
  long want;  // 0 or minus the error
};

// Runs one case in a child with the case's identity; the call's result.
long run_case(const perm_case &c) {
  long pid = fork();
  if (pid == 0) {
    long groups[1] = {c.group};
    if (zu_syscall(NR_setgroups, c.group < 0 ? 0 : 1, long(groups)) || zu_syscall(NR_setresgid, c.gid, c.gid, c.gid) ||
        zu_syscall(NR_setresuid, c.ruid, c.euid, c.euid))
      exit(100);
    long r = 0;
    switch (c.op) {
      case OPEN_READ:
      case OPEN_TRUNC:
        r = open(c.path, O_RDONLY | (c.op == OPEN_TRUNC ? O_TRUNC : 0));
        break;
      case UNLINK:
        r = zu_syscall(NR_unlink, long(c.path));
        break;
      case ACCESS_READ:
        r = zu_syscall(NR_access, long(c.path), 4);
        break;
      case FTRUNCATE_READONLY:
        r = open(c.path, O_RDONLY);
        if (r >= 0)
          r = zu_syscall(NR_ftruncate, r, 0);
        break;
    }
    exit(r < 0 ? int(-r) : 0);
  }
  int st = 0;
  wait4(pid, &st, 0);
  return exited(st) ? -exit_code(st) : -1000;
}

void permission_table() {
  check(make_dir("/perm", 0755, 0) == 0, "make /perm", 0);
  // Owner 1000, group 2000: the owner (also a member) gets the owner's bits,
  // members the group's, everybody else the others'.
  check(make_file("/perm/owner_none", 0070, 1000, 2000) == 0, "make owner_none", 0);
  check(make_file("/perm/group_none", 0604, 1000, 2000) == 0, "make group_none", 0);
  check(make_file("/perm/readonly", 0444, 1000, 1000) == 0, "make readonly", 0);
  check(make_file("/perm/mine", 0644, 1000, 1000) == 0, "make mine", 0);
  check(make_file("/perm/root_only", 0600, 0, 0) == 0, "make root_only", 0);
  // A sticky directory of root's and one of user 1000's, each with a file of user 1001's.
  check(make_dir("/perm/sticky", 01777, 0) == 0, "make sticky", 0);
  check(make_file("/perm/sticky/theirs", 0666, 1001, 1001) == 0, "make sticky/theirs", 0);
  check(make_dir("/perm/own_sticky", 01777, 1000) == 0, "make own_sticky", 0);
  check(make_file("/perm/own_sticky/theirs", 0666, 1001, 1001) == 0, "make own_sticky/theirs", 0);

  const perm_case cases[] = {
      {"the owner's bits win over the group's", 1000, 1000, 2000, 2000, OPEN_READ, "/perm/owner_none", -EACCES},
      {"a member by supplementary group gets the group's bits", 1001, 1001, 1001, 2000, OPEN_READ,
       "/perm/owner_none", 0},
      {"a member by primary group gets the group's bits", 1001, 1001, 2000, -1, OPEN_READ, "/perm/owner_none", 0},
      {"a member is judged by the group's bits, not the others'", 1001, 1001, 1001, 2000, OPEN_READ,
       "/perm/group_none", -EACCES},
      {"a non-member gets the others' bits", 1002, 1002, 1002, -1, OPEN_READ, "/perm/group_none", 0},
      {"O_TRUNC needs write access", 1000, 1000, 1000, -1, OPEN_TRUNC, "/perm/readonly", -EACCES},
      {"ftruncate of a read-only descriptor", 1000, 1000, 1000, -1, FTRUNCATE_READONLY, "/perm/mine", -EINVAL},
      {"access() by a real user with root's effective id", 1000, 0, 0, -1, ACCESS_READ, "/perm/root_only",
       -EACCES},
      {"access() by a real root with a user's effective id", 0, 1000, 0, -1, ACCESS_READ, "/perm/root_only", 0},
      {"another user's file in a sticky directory stays", 1000, 1000, 1000, -1, UNLINK, "/perm/sticky/theirs",
       -EPERM},
      {"the sticky directory's owner removes others' files", 1000, 1000, 1000, -1, UNLINK,
       "/perm/own_sticky/theirs", 0},
      {"the file's owner removes it from a sticky directory", 1001, 1001, 1001, -1, UNLINK, "/perm/sticky/theirs",
       0},
  };
  for (const perm_case &c : cases) {
    long r = run_case(c);
    if (r != c.want) {
      printf("perm_exec_rules: %s: want %ld\n", c.what, c.want);
      check(false, c.what, r);
    }
  }
}

// Copies this program to path, owned by root with the given mode.
bool copy_self(const char *self, const char *path, int mode) {
  long in = open(self, O_RDONLY);
  long out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (in < 0 || out < 0)
    return false;
  static char buf[4096];
  long n;
  bool ok = true;
  while ((n = read(int(in), buf, sizeof(buf))) > 0)
    ok &= write(int(out), buf, size_t(n)) == n;
  close(int(in));
  close(int(out));
  return ok && zu_syscall(NR_chmod, long(path), mode) == 0;
}

// Runs path with one argument in a child of user 1000 (when user is set);
// the wait status, or 0x10000 | error when execve fails.
int run_program(const char *path, const char *arg, bool user, char **envp) {
  long pid = fork();
  if (pid == 0) {
    if (user && zu_syscall(NR_setresuid, 1000, 1000, 1000))
      exit(100);
    char *argv[] = {const_cast<char *>(path), const_cast<char *>(arg), nullptr};
    long r = execve(path, argv, envp);
    exit(200 + int(-r));
  }
  int st = 0;
  wait4(pid, &st, 0);
  return st;
}

void exec_table(const char *self, char **envp) {
  const struct {
    const char *dir;
    unsigned long flags;
  } mounts[] = {{"/perm/plain", 0}, {"/perm/nosuid", MS_NOSUID}, {"/perm/noexec", MS_NOEXEC}};
  for (auto &m : mounts) {
    long r = zu_syscall(NR_mkdir, long(m.dir), 0755);
    r = r ? r : mount("none", m.dir, "ramfs", m.flags, nullptr);
    check(r == 0, "mount a ramfs", r);
    char path[64];
    snprintf(path, sizeof(path), "%s/prog", m.dir);
    check(copy_self(self, path, 04755), "copy the program, set-user-id root", 0);
  }
  int st = run_program("/perm/plain/prog", "euid", true, envp);
  check(exited(st) && exit_code(st) == 0, "set-user-id root on a plain mount gives effective id 0", st);
  st = run_program("/perm/nosuid/prog", "euid", true, envp);
  check(exited(st) && exit_code(st) == (1000 & 0xff), "on a nosuid mount the ids stay", st);
  st = run_program("/perm/noexec/prog", "euid", false, envp);
  check(exited(st) && exit_code(st) == 200 + EACCES, "a noexec mount refuses with EACCES", st);

  // Descriptor 5 stays across exec, descriptor 6 (close-on-exec) closes.
  long keep = open("/perm/mine", O_RDONLY), drop = open("/perm/mine", O_RDONLY | O_CLOEXEC);
  check(dup2(int(keep), 5) == 5 && dup2(int(drop), 6) == 6, "descriptors 5 and 6", 0);
  check(zu_syscall(NR_fcntl, 6, F_GETFD) == 0, "dup2 clears close-on-exec", 0);
  zu_syscall(NR_fcntl, 6, 2, 1);  // F_SETFD FD_CLOEXEC
  st = run_program("/perm/plain/prog", "fds", false, envp);
  check(exited(st) && exit_code(st) == 1, "only descriptor 5 survives exec", st);
  close(5);
  close(6);
  close(int(keep));
  close(int(drop));
  for (auto &m : mounts)
    zu_syscall(4052, long(m.dir), 0);  // umount2
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (argc == 2 && !strcmp(argv[1], "euid"))
    return int(zu_syscall(NR_geteuid) & 0xff);
  if (argc == 2 && !strcmp(argv[1], "fds"))
    return (zu_syscall(NR_fcntl, 5, F_GETFD) >= 0 ? 1 : 0) | (zu_syscall(NR_fcntl, 6, F_GETFD) >= 0 ? 2 : 0);
  permission_table();
  exec_table(argv[0], envp);
  if (failures)
    return 1;
  printf("perm_exec_rules: all checks passed\n");
  return 0;
}
