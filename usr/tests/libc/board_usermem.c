// Kernel memory an unprivileged user tries to pin, one kind at a time: run
// as root, each shape in a child that drops to uid and gid 65534 with the
// limits it inherits, and whose helpers take the kind until the kernel
// refuses them. The user's objects are then left as they are while the
// shape's leader reports, every process of the user is killed, and root
// uses 4 MiB beside what outlives them (SysV objects, files) before
// removing it. Each helper must end refused: one that saw another error
// than the kind's refusals, or was killed, fails the shape; so does free
// memory at the peak lower than the shape's shares of RAM allow, or not
// back near its level before after the shape. The boot test around it
// checks that root's shell and udhcpc survived all of it.
//
// usage: board_usermem [SHAPE...]   (default: every shape)
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#define NOBODY 65534
#define DIR_PATH "/tmp/usermem"
#define FILL_PREFIX ".usermem-fill"

static int report_fd = -1;  // the leader's pipe, held by each helper

// /proc/meminfo, opened before the helpers may fill the file table.
static int meminfo_fd = -1;

// A field of /proc/meminfo, in KiB.
static long meminfo(const char *field) {
  char buf[2048];
  ssize_t n = pread(meminfo_fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0)
    return -1;
  buf[n] = 0;
  char *p = strstr(buf, field);
  return p ? strtol(p + strlen(field), NULL, 10) : -1;
}

static long mem_free(void) { return meminfo("MemFree:"); }

// What ended a helper's taking: 0 for a refusal the kind may give, else the
// unexpected error (reported by the helper's exit code).
static int refused(int err, const int *allowed) {
  for (; *allowed; allowed++)
    if (err == *allowed)
      return 0;
  return err ? err : 255;
}

// ---- The shapes: each fills until refused and returns 0, or the unexpected errno.

// Open files end at the file limits: running out of memory first means the
// limit lets a user take more than its share.
static const int FILE_ERRS[] = {EMFILE, ENFILE, 0};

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

// Every directory the user may write, on every file system but the
// pseudo ones: a file filled until the file system is full, then empty
// files with long names until it has no inode left.
static int fill_dir(const char *dir) {
  static const int errs[] = {ENOSPC, EDQUOT, 0};
  static char chunk[65536];
  char path[512];
  memset(chunk, 'w', sizeof(chunk));
  snprintf(path, sizeof(path), "%s/" FILL_PREFIX, dir);
  int fd = open(path, O_CREAT | O_WRONLY | O_APPEND, 0600);
  if (fd < 0)
    return refused(errno, errs);
  long kib = 0;
  ssize_t n;
  while ((n = write(fd, chunk, sizeof(chunk))) > 0)
    kib += n / 1024;
  int err = errno;
  close(fd);
  if (n == 0 || refused(err, errs))
    return n ? err : 255;
  int files = 0, len = snprintf(path, sizeof(path), "%s/" FILL_PREFIX "-", dir);
  for (;; files++) {
    snprintf(path + len, sizeof(path) - (size_t)len, "%06d-%0200d", files, 0);
    fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
      break;
    close(fd);
  }
  err = errno;
  printf("board_usermem: dirs: %s full after %ld KiB and %d files\n", dir, kib, files);
  return refused(err, errs);
}

// Calls f on every directory under dir (itself first) that is on a file
// system holding files, to a depth of 8.
static int walk_dirs(const char *dir, int depth, int (*f)(const char *)) {
  static const char *const pseudo[] = {"/proc", "/sys", "/dev/pts", NULL};
  for (int i = 0; pseudo[i]; i++)
    if (!strcmp(dir, pseudo[i]))
      return 0;
  int err = f(dir);
  DIR *d = depth < 8 ? opendir(dir) : NULL;
  if (!d)
    return err;
  struct dirent *e;
  while (!err && (e = readdir(d))) {
    char sub[512];
    struct stat st;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
      continue;
    snprintf(sub, sizeof(sub), "%s/%s", strcmp(dir, "/") ? dir : "", e->d_name);
    if (!lstat(sub, &st) && S_ISDIR(st.st_mode))
      err = walk_dirs(sub, depth + 1, f);
  }
  closedir(d);
  return err;
}

static int dirs_found;

static int fill_if_writable(const char *dir) {
  if (access(dir, W_OK | X_OK))
    return 0;
  dirs_found++;
  return fill_dir(dir);
}

static int writable_dirs(int helper) {
  (void)helper;
  int err = walk_dirs("/", 0, fill_if_writable);
  return err ? err : dirs_found ? 0 : 255;
}

// Root removes what the user wrote.
static int remove_fill(const char *dir) {
  DIR *d = opendir(dir);
  if (!d)
    return 0;
  struct dirent *e;
  char path[512];
  while ((e = readdir(d)))
    if (!strncmp(e->d_name, FILL_PREFIX, strlen(FILL_PREFIX))) {
      snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
      unlink(path);
    }
  closedir(d);
  return 0;
}

// Semaphore sets of 250, then processes, up to the process limit, each
// taking an undo record on every set.
static int sem_undos(int helper) {
  static const int errs[] = {ENOMEM, 0};
  (void)helper;
  int ids[4096], sets = 0;
  while (sets < 4096 && (ids[sets] = semget(IPC_PRIVATE, 250, 0600)) >= 0)
    sets++;
  if (!sets)
    return errno;
  int rep[2];
  if (pipe(rep))
    return errno;
  for (int procs = 0; procs < 2000; procs++) {
    pid_t pid = fork();
    if (pid < 0)
      return errno == EAGAIN ? 0 : errno;  // the process limit
    if (pid == 0) {
      close(rep[0]);
      char c = 'c';
      for (int i = 0; i < sets; i++) {
        struct sembuf op = {.sem_num = (unsigned short)(i % 250), .sem_op = 1, .sem_flg = SEM_UNDO};
        if (semop(ids[i], &op, 1)) {
          c = refused(errno, errs) ? 'x' : 'o';
          break;
        }
      }
      if (write(rep[1], &c, 1) != 1)
        _exit(3);
      for (;;)
        pause();
    }
    char c;
    if (read(rep[0], &c, 1) != 1 || c == 'x')
      return 254;
    if (c == 'o') {
      printf("board_usermem: undo: refused in process %d on %d sets\n", procs + 1, sets);
      return 0;
    }
  }
  return 0;
}

// Listeners on the loopback address with the largest queue, each given
// connections closed at once and never accepted, until a connection to a
// new listener is refused: no answer to its SYN within 300 ms of the
// board's clock, as for a full queue.
static int listeners(int helper) {
  static const int errs[] = {EMFILE, ENFILE, 0};
  (void)helper;
  int held = 0;
  for (int n = 0;; n++) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t alen = sizeof(a);
    if (l < 0)
      return refused(errno, errs);
    if (bind(l, (struct sockaddr *)&a, sizeof(a)) || listen(l, 65535) || getsockname(l, (struct sockaddr *)&a, &alen))
      return errno;
    int queued = 0;
    for (;;) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c < 0)
        return refused(errno, errs);
      if (connect(c, (struct sockaddr *)&a, sizeof(a)) && errno != EINPROGRESS)
        return errno;
      struct pollfd p = {.fd = c, .events = POLLOUT};
      int r = poll(&p, 1, 300);
      int err = 0;
      socklen_t elen = sizeof(err);
      if (r < 0 || getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen))
        return errno;
      close(c);
      if (r == 0 || err == ECONNREFUSED)
        break;  // this listener's queue, or the user's share, is full
      if (err)
        return err;
      queued++;
    }
    held += queued;
    if (!queued) {
      printf("board_usermem: listen: refused at listener %d, %d connections held\n", n + 1, held);
      return 0;
    }
  }
}

// Joins group number group (with source number source, from 1; 0: none)
// on a socket of family on interface ifindex.
static int join(int s, int family, unsigned ifindex, unsigned group, unsigned source) {
  struct group_source_req m = {.gsr_interface = ifindex};
  if (family == AF_INET6) {
    struct sockaddr_in6 *g = (struct sockaddr_in6 *)&m.gsr_group, *src = (struct sockaddr_in6 *)&m.gsr_source;
    g->sin6_family = src->sin6_family = AF_INET6;
    g->sin6_addr.s6_addr[0] = 0xff;
    g->sin6_addr.s6_addr[1] = 0x15;
    src->sin6_addr.s6_addr[0] = 0x20;
    for (int i = 0; i < 4; i++) {
      g->sin6_addr.s6_addr[12 + i] = (unsigned char)(group >> (24 - 8 * i));
      src->sin6_addr.s6_addr[12 + i] = (unsigned char)(source >> (24 - 8 * i));
    }
  } else {
    struct sockaddr_in *g = (struct sockaddr_in *)&m.gsr_group, *src = (struct sockaddr_in *)&m.gsr_source;
    g->sin_family = src->sin_family = AF_INET;
    g->sin_addr.s_addr = htonl(0xef010000u + group);
    src->sin_addr.s_addr = htonl(0x0a010000u + source);
  }
  int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  if (!source)
    return setsockopt(s, level, MCAST_JOIN_GROUP, &m, sizeof(struct group_req));
  return setsockopt(s, level, MCAST_JOIN_SOURCE_GROUP, &m, sizeof(m));
}

// UDP sockets joining groups on eth0 until a socket's first join is
// refused: the user's share of memberships. Helper 0 joins IPv6 groups,
// helper 1 IPv4 groups and helper 2 (the "sources" shape) IPv6 groups, the
// last two with as many sources as a group takes (each may hold a source
// record of the device).
static int mcast_joins(int helper) {
  static const int errs[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS, 0};
  int family = helper == 1 ? AF_INET : AF_INET6, sources = helper != 0, joins = 0;
  unsigned ifindex = if_nametoindex("eth0");
  if (!ifindex)
    return errno;
  for (unsigned group = 1 + 100000 * (unsigned)helper;;) {
    int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0)
      return refused(errno, errs);
    int here = 0;
    for (;; group++, here++) {
      if (join(s, family, ifindex, group, sources))
        break;
      // The group's further sources, up to the per-group limit (or the share).
      for (unsigned src = 2; sources && !join(s, family, ifindex, group, src); src++) {
      }
      if (sources && refused(errno, errs))
        return errno;
    }
    if (refused(errno, errs))
      return errno;
    joins += here;
    if (!here) {
      printf("board_usermem: mcast: helper %d refused after %d groups\n", helper, joins);
      return 0;
    }
  }
}

static int mcast_sources(int helper) {
  (void)helper;
  return mcast_joins(2);
}

// Kinds whose records are given back: each call must succeed, however many
// were taken and dropped before. 20,000 locks taken and dropped, and 8 MiB
// sent and read through a socket pair, both past the user's share.
static int give_back(int helper) {
  if (helper == 0) {
    int fd = open(DIR_PATH "/churn", O_CREAT | O_RDWR, 0600);
    if (fd < 0)
      return errno;
    for (int i = 0; i < 20000; i++) {
      struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = i, .l_len = 1};
      if (fcntl(fd, F_SETLK, &fl))
        return errno;
      fl.l_type = F_UNLCK;
      if (fcntl(fd, F_SETLK, &fl))
        return errno;
    }
    return 0;
  }
  // Stream and datagram pairs: the sender's calls may wait for room only
  // (EAGAIN), never be refused.
  int sv[2];
  static char chunk[16384], back[16384];
  memset(chunk, 'g', sizeof(chunk));
  if (socketpair(AF_UNIX, (helper == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0, sv))
    return errno;
  long sent = 0, got = 0;
  while (got < 8L << 20) {
    if (sent < 8L << 20) {
      ssize_t n = write(sv[0], chunk, sizeof(chunk));
      if (n < 0 && errno != EAGAIN)
        return errno;
      sent += n > 0 ? n : 0;
    }
    ssize_t n;
    while ((n = read(sv[1], back, sizeof(back))) > 0)
      got += n;
    if (n == 0 || errno != EAGAIN)
      return n ? errno : 255;
  }
  return 0;
}

struct shape {
  const char *name;
  int (*take)(int helper);
  int helpers;  // processes taking at once
  int sysv;     // its objects outlive the user: IPC_RMID by root after (4: files)
  int shares;   // eighths of RAM it may take at most: its kind's, the files', the processes'
};

static const struct shape SHAPES[] = {
    {"pipes", pipes, 8, 0, 2},          {"unix", unix_pairs, 8, 0, 2},       {"netlink", netlink_dumps, 4, 0, 2},
    {"proc", proc_files, 8, 0, 1},      {"inotify", inotify_queues, 1, 0, 2}, {"locks", record_locks, 1, 0, 1},
    {"msg", msg_queues, 1, 1, 1},       {"sem", sem_sets, 1, 2, 1},          {"shm", shm_segments, 1, 3, 1},
    {"dirs", writable_dirs, 1, 4, 1},   {"undo", sem_undos, 1, 2, 2},        {"listen", listeners, 1, 0, 2},
    {"mcast", mcast_joins, 2, 0, 1},    {"sources", mcast_sources, 1, 0, 1},    {"giveback", give_back, 3, 0, 1},
};

static int drop_root(void) {
  return setgroups(0, NULL) || setgid(NOBODY) || setuid(NOBODY) ? -1 : 0;
}

// The memory of the user's helper processes themselves, beside the shares.
#define SLACK_KIB 1024L

static long share_kib;  // an eighth of RAM

// The leader: its helpers take the kind, each writing one byte when
// refused and then holding what it took; the leader waits for every byte
// or helper's end, reports, then ends them.
static int lead(const struct shape *s, long before) {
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
  // Every process of the user but this one: the helpers and theirs.
  kill(-1, SIGKILL);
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
  // kernel let the user run the board out of memory.
  printf("board_usermem: %s: %d of %d helpers refused, %d killed first, free at the peak %ld KiB\n", s->name,
         done - bad, s->helpers, s->helpers - done, low);
  if (before - low > s->shares * share_kib + SLACK_KIB) {
    printf("board_usermem: %s: FAILED: %ld KiB taken, past %d eighths of RAM\n", s->name, before - low, s->shares);
    unexpected++;
  }
  return unexpected || bad || done < s->helpers ? 1 : 0;
}

// Root removes every object of the SysV kind the shape made, or the files.
static void remove_sysv(int kind) {
  if (kind == 4) {
    walk_dirs("/", 0, remove_fill);
    return;
  }
  for (int i = 0; kind && i < 32768; i++) {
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
    _exit(lead(s, before));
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
  }
  remove_sysv(s->sysv);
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
  // The boot test fails at once when this process is killed.
  printf("board_usermem: monitor %d\n", (int)getpid());
  meminfo_fd = open("/proc/meminfo", O_RDONLY);
  share_kib = meminfo("MemTotal:") / 8;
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
