// Kernel memory an unprivileged user tries to pin, one kind at a time: run
// as root, each shape in a child that drops to uid and gid 65534 with the
// limits it inherits, and whose helpers take the kind until the kernel
// refuses them (or they are killed). The user's objects are then left as
// they are while the shape's leader reports, its helpers are killed, and
// root uses 4 MiB beside what outlives them (SysV objects) before removing
// it. After each shape free
// memory must be back near its level before; any helper that saw another
// error than the kind's refusals fails the shape. The boot test around it
// checks that root's shell and udhcpc survived all of it.
//
// usage: board_usermem [SHAPE...]   (default: every shape)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define NOBODY 65534
#define DIR_PATH "/tmp/usermem"

static int report_fd = -1;  // the leader's pipe, held by each helper

// MemFree of /proc/meminfo, in KiB.
static long mem_free(void) {
  char buf[2048];
  int fd = open("/proc/meminfo", O_RDONLY);
  if (fd < 0)
    return -1;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0)
    return -1;
  buf[n] = 0;
  char *p = strstr(buf, "MemFree:");
  return p ? strtol(p + 8, NULL, 10) : -1;
}

// What ended a helper's taking: 0 for a refusal the kind may give, else the
// unexpected error (reported by the helper's exit code).
static int refused(int err, const int *allowed) {
  for (; *allowed; allowed++)
    if (err == *allowed)
      return 0;
  return err ? err : 255;
}

// ---- The shapes: each fills until refused and returns 0, or the unexpected errno.

static const int FILE_ERRS[] = {EMFILE, ENFILE, ENOMEM, 0};

static int pipes(int helper) {
  static const int errs[] = {EMFILE, ENFILE, ENOMEM, EPERM, 0};
  static char page[4096];
  memset(page, 'p' + helper, sizeof(page));
  for (;;) {
    int fd[2];
    if (pipe2(fd, O_NONBLOCK))
      return refused(errno, errs);
    // A large pipe where the user's pipe pages allow one (EPERM past them).
    fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
    while (write(fd[1], page, sizeof(page)) > 0) {
    }
    if (errno != EAGAIN)
      return refused(errno, errs);
  }
}

static int unix_pairs(int helper) {
  static const int errs[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS, 0};
  static char chunk[16384];
  memset(chunk, 'u' + helper, sizeof(chunk));
  for (;;) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv))
      return refused(errno, errs);
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    while (write(sv[0], chunk, sizeof(chunk)) > 0) {
    }
    if (errno != EAGAIN)
      return refused(errno, errs);
  }
}

// Route netlink sockets, each asked for link and address dumps it never reads.
static int netlink_dumps(int helper) {
  static const int errs[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS, 0};
  (void)helper;
  struct {
    struct {
      unsigned len;
      unsigned short type, flags;
      unsigned seq, pid;
    } h;
    unsigned char family, pad[3];
  } req;
  for (;;) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, 0 /* route */);
    if (s < 0)
      return refused(errno, errs);
    for (int i = 0; i < 64; i++) {
      memset(&req, 0, sizeof(req));
      req.h.len = sizeof(req);
      req.h.type = i & 1 ? 22 /* addresses */ : 18 /* links */;
      req.h.flags = 0x301; /* request, dump */
      req.h.seq = (unsigned)i;
      struct sockaddr_storage kernel;
      memset(&kernel, 0, sizeof(kernel));
      kernel.ss_family = AF_NETLINK;
      // A dump still running answers the next request with an error
      // message instead, queued all the same.
      if (sendto(s, &req, sizeof(req), 0, (struct sockaddr *)&kernel, 12) < 0)
        return refused(errno, errs);
    }
  }
}

static int proc_files(int helper) {
  (void)helper;
  for (;;) {
    int fd = open("/proc/meminfo", O_RDONLY);
    if (fd < 0)
      return refused(errno, FILE_ERRS);
    char c;
    if (read(fd, &c, 1) != 1)
      return refused(errno, FILE_ERRS);
  }
}

// Instances watching one directory, whose queue fills with the events of
// files with long names made and removed there.
static int inotify_queues(int helper) {
  static const int errs[] = {EMFILE, ENFILE, ENOMEM, ENOSPC, 0};
  char dir[64], name[300];
  snprintf(dir, sizeof(dir), DIR_PATH "/i%d", helper);
  if (mkdir(dir, 0700))
    return errno;
  int err = 0, made = 0;
  for (;;) {
    int fd = inotify_init1(IN_NONBLOCK);
    if (fd < 0) {
      err = refused(errno, errs);
      break;
    }
    if (inotify_add_watch(fd, dir, IN_ALL_EVENTS) < 0) {
      err = refused(errno, errs);
      break;
    }
    made++;
  }
  if (err || !made)
    return err ? err : 255;
  int len = snprintf(name, sizeof(name), "%s/", dir);
  memset(name + len, 'n', 255);
  name[len + 255] = 0;
  // Each file gives every instance a create, an open, a close and a delete
  // event with its name: 16384 files overflow the largest queue.
  for (int i = 0; i < 16384; i++) {
    name[len] = (char)('a' + i % 26);
    int fd = open(name, O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
      return refused(errno, errs);
    close(fd);
    unlink(name);
  }
  return 0;
}

// Record locks on every second byte of one file, until there are no more.
static int record_locks(int helper) {
  static const int errs[] = {ENOLCK, ENOMEM, 0};
  char path[64];
  snprintf(path, sizeof(path), DIR_PATH "/l%d", helper);
  int fd = open(path, O_CREAT | O_RDWR, 0600);
  if (fd < 0)
    return errno;
  for (off_t at = 0;; at += 2) {
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = at, .l_len = 1};
    if (fcntl(fd, F_SETLK, &fl))
      return refused(errno, errs);
  }
}

static int msg_queues(int helper) {
  static const int errs[] = {ENOSPC, ENOMEM, 0};
  (void)helper;
  static struct {
    long type;
    char text[8192];
  } m;
  m.type = 1;
  memset(m.text, 'm', sizeof(m.text));
  for (;;) {
    int q = msgget(IPC_PRIVATE, 0600);
    if (q < 0)
      return refused(errno, errs);
    while (!msgsnd(q, &m, sizeof(m.text), IPC_NOWAIT)) {
    }
    if (errno != EAGAIN)
      return refused(errno, errs);
    // A queue's worst case: zero-length messages up to its message limit.
    while (!msgsnd(q, &m, 0, IPC_NOWAIT)) {
    }
    if (errno != EAGAIN)
      return refused(errno, errs);
  }
}

static int sem_sets(int helper) {
  static const int errs[] = {ENOSPC, ENOMEM, EINVAL, 0};
  (void)helper;
  // The largest sets first, then single semaphores.
  for (int n = 32000; n >= 1; n = n > 1 ? n / 8 : 0)
    while (semget(IPC_PRIVATE, n, 0600) >= 0) {
    }
  return refused(errno, errs);
}

static int shm_segments(int helper) {
  static const int errs[] = {ENOSPC, ENOMEM, EINVAL, 0};
  (void)helper;
  for (size_t size = 4 << 20; size; size /= 4) {
    int id;
    while ((id = shmget(IPC_PRIVATE, size, 0600)) >= 0) {
      char *p = shmat(id, NULL, 0);
      if (p == (char *)-1)
        return errno;
      for (size_t i = 0; i < size; i += 4096)
        p[i] = 1;
      shmdt(p);
    }
    if (refused(errno, errs))
      return errno;
  }
  return 0;
}

struct shape {
  const char *name;
  int (*take)(int helper);
  int helpers;  // processes taking at once
  int sysv;     // its objects outlive the user: IPC_RMID by root after
};

static const struct shape SHAPES[] = {
    {"pipes", pipes, 8, 0},          {"unix", unix_pairs, 8, 0},       {"netlink", netlink_dumps, 4, 0},
    {"proc", proc_files, 8, 0},      {"inotify", inotify_queues, 1, 0}, {"locks", record_locks, 1, 0},
    {"msg", msg_queues, 1, 1},       {"sem", sem_sets, 1, 2},          {"shm", shm_segments, 1, 3},
};

static int drop_root(void) {
  return setgroups(0, NULL) || setgid(NOBODY) || setuid(NOBODY) ? -1 : 0;
}

// The leader: its helpers take the kind, each writing one byte when
// refused and then holding what it took; the leader waits for every byte
// or helper's end, reports, then ends them.
static int lead(const struct shape *s) {
  int rep[2];
  if (pipe(rep))
    return 1;
  pid_t kids[8];
  for (int i = 0; i < s->helpers; i++) {
    kids[i] = fork();
    if (kids[i] == 0) {
      close(rep[0]);
      report_fd = rep[1];
      int err = s->take(i);
      char c = err ? 'x' : 'o';
      if (write(report_fd, &c, 1) != 1)
        _exit(3);
      if (err)
        _exit(err > 255 ? 254 : err);
      for (;;)
        pause();
    }
  }
  close(rep[1]);
  int done = 0, bad = 0;
  char c;
  while (done < s->helpers && read(rep[0], &c, 1) == 1) {
    done++;
    bad += c != 'o';
  }
  long low = mem_free();
  int unexpected = 0;
  for (int i = 0; i < s->helpers; i++)
    if (kids[i] > 0)
      kill(kids[i], SIGKILL);
  for (int i = 0; i < s->helpers; i++) {
    int status;
    if (kids[i] <= 0 || waitpid(kids[i], &status, 0) != kids[i])
      continue;
    if (WIFEXITED(status) && WEXITSTATUS(status)) {
      printf("board_usermem: %s: helper %d ended by error %d\n", s->name, i, WEXITSTATUS(status));
      unexpected++;
    }
  }
  // A helper that never reported was killed before it was refused: the
  // user's own loss, which the kernel may choose.
  printf("board_usermem: %s: %d of %d helpers refused, %d killed first, free at the peak %ld KiB\n", s->name,
         done - bad, s->helpers, s->helpers - done, low);
  return unexpected || bad ? 1 : 0;
}

// Root removes every object of the SysV kind the shape made.
static void remove_sysv(int kind) {
  for (int i = 0; i < 32768; i++) {
    int id;
    if (kind == 1) {
      struct msqid_ds ds;
      if ((id = msgctl(i, MSG_STAT, &ds)) >= 0)
        msgctl(id, IPC_RMID, NULL);
    } else if (kind == 2) {
      struct semid_ds ds;
      union {
        struct semid_ds *buf;
      } arg = {&ds};
      if ((id = semctl(i, 0, SEM_STAT, arg)) >= 0)
        semctl(id, 0, IPC_RMID);
    } else {
      struct shmid_ds ds;
      if ((id = shmctl(i, SHM_STAT, &ds)) >= 0)
        shmctl(id, IPC_RMID, NULL);
    }
  }
}

static int run_shape(const struct shape *s) {
  sync();
  long before = mem_free();
  pid_t leader = fork();
  if (leader == 0) {
    if (drop_root())
      _exit(2);
    _exit(lead(s));
  }
  int status = 0;
  int failed = waitpid(leader, &status, 0) != leader || !WIFEXITED(status) || WEXITSTATUS(status);
  if (failed)
    printf("board_usermem: %s: FAILED: leader status %#x\n", s->name, status);
  if (s->sysv) {
    // What the user left stays within its limits: root can still use 4 MiB.
    pid_t root_use = fork();
    if (root_use == 0) {
      char *p = mmap(NULL, 4 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED)
        _exit(1);
      memset(p, 0x5a, 4 << 20);
      _exit(0);
    }
    if (waitpid(root_use, &status, 0) != root_use || !WIFEXITED(status) || WEXITSTATUS(status)) {
      printf("board_usermem: %s: FAILED: root's 4 MiB beside the user's objects: status %#x\n", s->name, status);
      failed = 1;
    }
    remove_sysv(s->sysv);
  }
  // Freed slab objects may wait a moment in their caches: allow 1 MiB.
  long after = mem_free();
  for (int i = 0; i < 20 && after < before - 1024; i++) {
    usleep(100000);
    after = mem_free();
  }
  if (after < before - 1024) {
    printf("board_usermem: %s: FAILED: free memory %ld KiB before, %ld KiB after\n", s->name, before, after);
    failed = 1;
  }
  printf("board_usermem: %s: %s (free %ld KiB before, %ld KiB after)\n", s->name, failed ? "FAILED" : "ok",
         before, after);
  return failed;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  mkdir("/tmp", 01777);
  mkdir(DIR_PATH, 0700);
  if (chown(DIR_PATH, NOBODY, NOBODY))
    return 1;
  int failures = 0;
  for (size_t i = 0; i < sizeof(SHAPES) / sizeof(SHAPES[0]); i++) {
    int wanted = argc < 2;
    for (int a = 1; a < argc; a++)
      wanted |= !strcmp(argv[a], SHAPES[i].name);
    if (wanted)
      failures += run_shape(&SHAPES[i]);
  }
  printf("board_usermem: %s\n", failures ? "FAILED" : "done");
  return failures != 0;
}
