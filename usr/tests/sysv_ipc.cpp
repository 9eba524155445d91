// SysV IPC through the ipc multiplexer: identifiers and keys, the
// permission rules, message queues (limits, type searches, short buffers,
// waiting receivers woken by a send, a mode change and a removal),
// semaphore sets (argument errors, atomic lists, undo at exit, removal and
// time-outs) and shared memory segments (limits, alignment, attachment
// counts, deferred removal, locking, orphans). Several cases run a waiter in
// a child. Prints the "sysv bench:" figures.
#include "mm_common.h"

using namespace mmt;

namespace {

#define CHECK(cond) MM_CHECK("sysv_ipc", cond)

constexpr int IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_64 = 0x100;
constexpr int MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;
constexpr short SEM_UNDO = 0x1000;
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_LOCK = 11, SHM_UNLOCK = 12;
constexpr unsigned long SHMLBA = 0x40000;
constexpr int RLIMIT_MEMLOCK = 9;

// ---------------------------------------------------------------- the calls

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0) {
  return zu_syscall(NR_ipc, call, first, second, third, long(ptr), fifth);
}

struct sembuf {
  u16 num;
  short op, flg;
};
static_assert(sizeof(sembuf) == 6);

long semget(long key, long n, long flg) { return ipc(2, key, n, flg); }
long semop(long id, const sembuf *s, long n) { return ipc(1, id, n, 0, s); }
long semtimedop(long id, const sembuf *s, long n, const long *ts) { return ipc(4, id, n, 0, s, long(ts)); }
long semctl(long id, long num, long cmd, unsigned long arg = 0) { return ipc(3, id, num, cmd, &arg); }
long sem1(long id, u16 num, short op, short flg = 0) {
  sembuf s = {num, op, flg};
  return semop(id, &s, 1);
}

struct msgbuf {
  long type;
  char text[8192];
};
long msgget(long key, long flg) { return ipc(13, key, flg); }
long msgsnd(long id, const msgbuf *m, long size, long flg = IPC_NOWAIT) { return ipc(11, id, size, flg, m); }
// Version 1 passes the type directly.
long msgrcv(long id, msgbuf *m, long size, long type, long flg) { return ipc(12 | (1 << 16), id, size, flg, m, type); }
long msgctl(long id, long cmd, void *buf) { return ipc(14, id, cmd, 0, buf); }
long send_text(long id, long type, const char *text, long flg = IPC_NOWAIT) {
  static msgbuf m;
  m.type = type;
  long n = long(strlen(text));
  for (long i = 0; i < n; i++)
    m.text[i] = text[i];
  return msgsnd(id, &m, n, flg);
}

long shmget(long key, unsigned long size, long flg) { return ipc(23, key, long(size), flg); }
long shmctl(long id, long cmd, void *buf) { return ipc(24, id, cmd, 0, buf); }
long shmdt(const void *addr) { return ipc(22, 0, 0, 0, addr); }
// The attach address, or minus the error.
long shmat(long id, unsigned long addr, long flg) {
  unsigned long raddr = 0;
  long r = ipc(21, id, flg, long(&raddr), reinterpret_cast<void *>(addr));
  return r < 0 ? r : long(raddr);
}

// The new layouts.
struct ipc64_perm {
  int key;
  u32 uid, gid, cuid, cgid, mode;
  u16 seq, pad;
  u32 unused[2];
};
struct msqid64_ds {
  ipc64_perm perm;
  u32 unused1, stime, unused2, rtime, unused3, ctime;
  u32 cbytes, qnum, qbytes;
  int lspid, lrpid;
  u32 unused[2];
};
struct shmid64_ds {
  ipc64_perm perm;
  u32 segsz, atime, dtime, ctime;
  int cpid, lpid;
  u32 nattch, unused[2];
};
static_assert(sizeof(msqid64_ds) == 88 && sizeof(shmid64_ds) == 72);

msqid64_ds msq_stat(long id) {
  msqid64_ds d = {};
  CHECK(msgctl(id, IPC_STAT | IPC_64, &d) == 0);
  return d;
}
shmid64_ds shm_stat(long id) {
  shmid64_ds d = {};
  CHECK(shmctl(id, IPC_STAT | IPC_64, &d) == 0);
  return d;
}

// ---------------------------------------------------------------- helpers

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

long now_ms() {
  long ts[2];
  zu_syscall(NR_clock_gettime, 1 /* monotonic */, long(ts));
  return ts[0] * 1000 + ts[1] / 1000000;
}

// A child running fn; its pid.
long spawn(int (*fn)(long), long arg) {
  long pid = fork();
  if (pid == 0)
    exit(fn(arg));
  return pid;
}
// Its exit code, or 128 + the signal.
int reap(long pid) {
  int status = -1;
  if (wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

// A child's exit code says which result it saw.
int code_of(long r) { return r >= 0 ? (r > 100 ? 100 : int(r)) : int(200 + (-r > 50 ? 50 : -r)); }

// Drops root: user 1000, in group 1000 only (no capabilities left).
void become(long uid, long gid) {
  long none = 0;
  zu_syscall(NR_setgroups, 0, long(&none));
  zu_syscall(NR_setresgid, gid, gid, gid);
  zu_syscall(NR_setresuid, uid, uid, uid);
}

bool write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

long read_text(const char *path, char *buf, long size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size_t(size - 1));
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  return n;
}

bool contains(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++)
    if (!strncmp(hay, needle, n))
      return true;
  return false;
}

// ---------------------------------------------------------------- identifiers

void identifiers() {
  // Each kind's table starts empty: slot 0 with sequence 0, then sequence 1.
  long q = msgget(0, 0600);
  CHECK(q == 0);
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
  q = msgget(0, 0600);
  CHECK(q == 32768);
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
  long s = semget(0, 1, 0600);
  CHECK(s == 0);
  CHECK(semctl(s, 0, IPC_RMID) == 0);
  CHECK(semget(0, 1, 0600) == 32768);
  CHECK(semctl(32768, 0, IPC_RMID) == 0);
  long m = shmget(0, 4096, 0600);
  CHECK(m == 0);
  CHECK(shmctl(m, IPC_RMID, nullptr) == 0);
  CHECK(shmget(0, 4096, 0600) == 32768);
  CHECK(shmctl(32768, IPC_RMID, nullptr) == 0);

  // Keys: the same object again, EEXIST with IPC_EXCL, ENOENT without
  // IPC_CREAT; a stale identifier is EINVAL.
  long k = msgget(0x5151, IPC_CREAT | 0600);
  CHECK(k >= 0);
  CHECK(msgget(0x5151, 0) == k);
  CHECK(msgget(0x5151, IPC_CREAT | IPC_EXCL | 0600) == -EEXIST);
  CHECK(msgget(0x5152, 0600) == -ENOENT);
  CHECK(semget(0x5152, 2, 0600) == -ENOENT);
  CHECK(msgctl(k, IPC_RMID, nullptr) == 0);
  CHECK(msgctl(k, IPC_RMID, nullptr) == -EINVAL);
  CHECK(msgctl(k, IPC_STAT | IPC_64, nullptr) == -EINVAL);
  CHECK(msgget(0x5151, 0) == -ENOENT);
  // A set asked for more semaphores than it has, a segment larger than it is.
  long ks = semget(0x5153, 2, IPC_CREAT | 0600);
  CHECK(semget(0x5153, 3, 0) == -EINVAL && semget(0x5153, 2, 0) == ks);
  CHECK(semctl(ks, 0, IPC_RMID) == 0);
  long km = shmget(0x5154, 4096, IPC_CREAT | 0600);
  CHECK(shmget(0x5154, 4097, 0) == -EINVAL && shmget(0x5154, 100, 0) == km);
  CHECK(shmctl(km, IPC_RMID, nullptr) == 0);

  CHECK(ipc(5, 0) == -ENOSYS);
  CHECK(ipc(99, 0) == -ENOSYS);
}

// Mode 0604 for a group member: the group bits (none) decide, not the
// other bits. Mode 0066 for the owner: its own bits (none) decide.
int perm_group_member(long id) {
  become(1001, 4242);
  return msgget(0x6161, 0444) == -EACCES && msgctl(id, IPC_STAT | IPC_64, nullptr) == -EACCES ? 0 : 1;
}
int perm_owner(long) {
  become(1002, 1002);
  long id = msgget(0x6162, IPC_CREAT | 0066);
  if (id < 0)
    return 2;
  long r = msgget(0x6162, 0444);
  msgctl(id, IPC_RMID, nullptr);  // the owner may still remove it
  return r == -EACCES ? 0 : 1;
}
int perm_other(long id) {
  become(1003, 1003);
  return msgget(0x6161, 0444) == id ? 0 : 1;
}

void permissions() {
  long id = msgget(0x6161, IPC_CREAT | 0604);
  CHECK(id >= 0);
  // The owner gives the queue to group 4242.
  msqid64_ds d = msq_stat(id);
  d.perm.gid = 4242;
  CHECK(msgctl(id, IPC_SET | IPC_64, &d) == 0);
  CHECK(reap(spawn(perm_group_member, id)) == 0);
  CHECK(reap(spawn(perm_other, id)) == 0);
  CHECK(reap(spawn(perm_owner, 0)) == 0);
  CHECK(msgget(0x6162, 0) == -ENOENT);
  CHECK(msgctl(id, IPC_RMID, nullptr) == 0);
}

// The information commands: the limits, usage counts and the highest slot
// in use; stat by slot gives the full identifier.
void info_records() {
  long q0 = msgget(0, 0600), q1 = msgget(0, 0600);
  struct {
    int pool, map, max, mnb, mni, ssz, tql;
    u16 seg, pad;
  } mi = {};
  CHECK(msgctl(0, 3 /* IPC_INFO */, &mi) == (q1 % 32768));
  CHECK(mi.pool == 512000 && mi.map == 16384 && mi.max == 8192 && mi.mnb == 16384 && mi.mni == 32000 &&
        mi.ssz == 16 && mi.tql == 16384 && mi.seg == 65535);
  CHECK(send_text(q1, 1, "abc") == 0);
  CHECK(msgctl(0, 12 /* MSG_INFO */, &mi) >= 1 && mi.pool == 2 && mi.map == 1 && mi.tql == 3);
  msqid64_ds d = {};
  CHECK(msgctl(q1 % 32768, 11 /* MSG_STAT */ | IPC_64, &d) == q1 && d.qnum == 1);
  CHECK(msgctl(q0, IPC_RMID, nullptr) == 0 && msgctl(q1, IPC_RMID, nullptr) == 0);

  long s = semget(0, 4, 0600);
  int si[10] = {};
  CHECK(semctl(s, 0, 3 /* IPC_INFO */, long(si)) == s % 32768);
  static const int limits[10] = {1024000000, 32000, 1024000000, 1024000000, 32000, 500, 500, 20, 32767, 32767};
  bool same = true;
  for (int i = 0; i < 10; i++)
    same = same && si[i] == limits[i];
  CHECK(same);
  CHECK(semctl(s, 0, 19 /* SEM_INFO */, long(si)) >= 0 && si[7] == 1 && si[9] == 4);
  CHECK(semctl(s, 0, IPC_RMID) == 0);

  long m = shmget(0, 5000, 0600);
  u32 limits64[9] = {};
  CHECK(shmctl(m, 3 /* IPC_INFO */ | IPC_64, limits64) == m % 32768);
  CHECK(limits64[0] == 0xFEFFFFFFu && limits64[1] == 1 && limits64[2] == 4096 && limits64[3] == 4096 &&
        limits64[4] == 0xFEFFFFFFu);
  int old[5] = {};
  CHECK(shmctl(m, 3, old) >= 0 && old[0] == 0x7fffffff);
  u32 usage[6] = {};
  CHECK(shmctl(m, 14 /* SHM_INFO */, usage) >= 0 && usage[0] == 1 && usage[1] == 2);
  CHECK(shmctl(m, IPC_RMID, nullptr) == 0);

  // kernel.auto_msgmni reads 0 whatever is written.
  char buf[8];
  CHECK(write_text("/proc/sys/kernel/auto_msgmni", "1"));
  CHECK(read_text("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)) == 2 && buf[0] == '0');
}

// ---------------------------------------------------------------- queues

msgbuf rbuf;

void queue_limits() {
  long q = msgget(0, 0600);
  msqid64_ds d = msq_stat(q);
  CHECK(d.qbytes == 16384 && d.qnum == 0);
  d.qbytes = 16;
  CHECK(msgctl(q, IPC_SET | IPC_64, &d) == 0);
  CHECK(send_text(q, 1, "0123456789abcdef") == 0);
  CHECK(send_text(q, 1, "x") == -EAGAIN);
  // Zero-length messages need no bytes, only a place among the 16.
  static msgbuf empty = {3, {}};
  for (int i = 0; i < 15; i++)
    CHECK(msgsnd(q, &empty, 0) == 0);
  CHECK(msgsnd(q, &empty, 0) == -EAGAIN);
  d = msq_stat(q);
  CHECK(d.cbytes == 16 && d.qnum == 16);
  CHECK(msgrcv(q, &rbuf, 100, 3, IPC_NOWAIT) == 0 && rbuf.type == 3);
  // Bad arguments.
  CHECK(send_text(q, 0, "a") == -EINVAL);
  CHECK(msgsnd(q, &empty, 8193) == -EINVAL);
  CHECK(msgrcv(q, &rbuf, 100, 9, IPC_NOWAIT) == -ENOMSG);
  CHECK(msgrcv(q, &rbuf, 100, 0, 0x4000) == -EINVAL);
  CHECK(msgrcv(q, &rbuf, 100, 0, 0x4000 | IPC_NOWAIT) == -ENOSYS);
  // A raised limit needs no capability for root; a text in several pieces
  // comes back whole.
  d.qbytes = 16384;
  CHECK(msgctl(q, IPC_SET | IPC_64, &d) == 0);
  CHECK(msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 16);
  while (msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 0) {
  }
  static msgbuf big;
  big.type = 9;
  for (int i = 0; i < 8192; i++)
    big.text[i] = char(i * 7 + i / 4093);
  static const long sizes[] = {4072, 4073, 8192};
  for (long size : sizes) {
    CHECK(msgsnd(q, &big, size) == 0);
    for (int i = 0; i < 8192; i++)
      rbuf.text[i] = 0;
    CHECK(msgrcv(q, &rbuf, 8192, 9, IPC_NOWAIT) == size);
    bool same = true;
    for (long i = 0; i < size; i++)
      same = same && rbuf.text[i] == big.text[i];
    CHECK(same && rbuf.text[size < 8192 ? size : 0] == (size < 8192 ? 0 : big.text[0]));
  }
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
}

void queue_search() {
  long q = msgget(0, 0600);
  const char *texts[] = {"seven", "three", "five", "two-a", "two-b"};
  const long types[] = {7, 3, 5, 2, 2};
  for (int i = 0; i < 5; i++)
    CHECK(send_text(q, types[i], texts[i]) == 0);
  // Lowest type not above 5: the first message of type 2.
  CHECK(msgrcv(q, &rbuf, 100, -5, IPC_NOWAIT) == 5 && rbuf.type == 2 && !strncmp(rbuf.text, "two-a", 5));
  CHECK(msgrcv(q, &rbuf, 100, 7, MSG_EXCEPT | IPC_NOWAIT) == 5 && rbuf.type == 3);
  CHECK(msgrcv(q, &rbuf, 100, 5, IPC_NOWAIT) == 4 && !strncmp(rbuf.text, "five", 4));
  CHECK(msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 5 && rbuf.type == 7);
  CHECK(msgrcv(q, &rbuf, 100, -1, IPC_NOWAIT) == -ENOMSG);
  CHECK(msgrcv(q, &rbuf, 100, -2, IPC_NOWAIT) == 5 && !strncmp(rbuf.text, "two-b", 5));
  // A 20-byte text into 10 bytes: E2BIG and it stays; with MSG_NOERROR
  // the first 10 bytes and the rest is gone.
  CHECK(send_text(q, 4, "abcdefghijklmnopqrst") == 0);
  CHECK(msgrcv(q, &rbuf, 10, 0, IPC_NOWAIT) == -E2BIG);
  CHECK(msq_stat(q).qnum == 1);
  rbuf.text[10] = '#';
  CHECK(msgrcv(q, &rbuf, 10, 0, IPC_NOWAIT | MSG_NOERROR) == 10 && !strncmp(rbuf.text, "abcdefghij#", 11));
  CHECK(msq_stat(q).qnum == 0 && msq_stat(q).cbytes == 0);
  // The old receive form reads the buffer and type from a record.
  CHECK(send_text(q, 6, "old") == 0);
  struct {
    msgbuf *buf;
    long type;
  } kludge = {&rbuf, 6};
  CHECK(ipc(12, q, 100, IPC_NOWAIT, &kludge) == 3);
  CHECK(ipc(12, q, 100, IPC_NOWAIT, nullptr) == -EINVAL);
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
}

// A receiver waiting in a child: its result as an exit code, 0 meaning
// "got a 20-byte message of type 4".
long waiter_queue;
long waiter_size;
int receive_one(long flags) {
  long r = msgrcv(waiter_queue, &rbuf, waiter_size, 0, flags);
  if (r == 20 && rbuf.type == 4)
    return 0;
  return code_of(r);
}
int receive_as_user(long) {
  become(1004, 1004);
  return receive_one(0);
}

void queue_waiters() {
  long q = msgget(0, 0666);
  waiter_queue = q;
  // The first receiver's buffer is too small: it fails and the message goes
  // to the second.
  waiter_size = 10;
  long small = spawn(receive_one, 0);
  sleep_ms(20);
  waiter_size = 100;
  long large = spawn(receive_one, 0);
  sleep_ms(20);
  CHECK(send_text(q, 4, "abcdefghijklmnopqrst") == 0);
  CHECK(reap(small) == code_of(-E2BIG));
  CHECK(reap(large) == 0);
  msqid64_ds d = msq_stat(q);
  CHECK(d.qnum == 0 && d.lrpid == large && d.lspid == getpid());

  // A mode change wakes both receivers: the unprivileged one now fails, root
  // waits again and takes the next message.
  long user = spawn(receive_as_user, 0);
  long root = spawn(receive_one, 0);
  sleep_ms(20);
  d.perm.mode = 0600;
  CHECK(msgctl(q, IPC_SET | IPC_64, &d) == 0);
  CHECK(reap(user) == code_of(-EACCES));
  sleep_ms(20);
  CHECK(send_text(q, 4, "abcdefghijklmnopqrst") == 0);
  CHECK(reap(root) == 0);

  // A receiver killed while it waits leaves the list: the next message
  // stays in the queue.
  long killed = spawn(receive_one, 0);
  sleep_ms(20);
  kill(killed, SIGKILL);
  CHECK(reap(killed) == 128 + SIGKILL);
  CHECK(send_text(q, 4, "abcdefghijklmnopqrst") == 0);
  CHECK(msq_stat(q).qnum == 1);
  CHECK(msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 20);

  // Removal wakes a receiver with EIDRM.
  long gone = spawn(receive_one, 0);
  sleep_ms(20);
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
  CHECK(reap(gone) == code_of(-EIDRM));
}

// A sender waiting for room is let in by a receive.
int send_blocking(long q) { return code_of(send_text(q, 8, "abcdefgh", 0)); }

void queue_senders() {
  long q = msgget(0, 0600);
  msqid64_ds d = msq_stat(q);
  d.qbytes = 10;
  CHECK(msgctl(q, IPC_SET | IPC_64, &d) == 0);
  CHECK(send_text(q, 1, "123456") == 0);
  long child = spawn(send_blocking, q);
  sleep_ms(20);
  CHECK(msq_stat(q).qnum == 1);
  CHECK(msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 6);
  CHECK(reap(child) == 0);
  CHECK(msgrcv(q, &rbuf, 100, 0, IPC_NOWAIT) == 8 && rbuf.type == 8);
  // A sender waiting when the queue goes fails with EIDRM.
  CHECK(send_text(q, 1, "123456") == 0);
  child = spawn(send_blocking, q);
  sleep_ms(20);
  CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
  CHECK(reap(child) == code_of(-EIDRM));
}

// ---------------------------------------------------------------- semaphores

void sem_arguments() {
  long s = semget(0, 3, 0600);
  static sembuf many[501];
  for (auto &op : many)
    op = {0, 1, 0};
  CHECK(semop(s, many, 501) == -E2BIG);
  CHECK(semop(s, many, 0) == -EINVAL);
  sembuf past = {3, 1, 0};
  CHECK(semop(s, &past, 1) == -EFBIG);
  CHECK(semget(0, 32001, 0600) == -EINVAL && semget(0, 0, 0600) == -EINVAL);
  // 32768 is out of range: nothing of the list is applied.
  CHECK(semctl(s, 0, SETVAL, 32767) == 0);
  sembuf list[2] = {{1, 1, 0}, {0, 1, 0}};
  CHECK(semop(s, list, 2) == -ERANGE);
  CHECK(semctl(s, 0, GETVAL) == 32767 && semctl(s, 1, GETVAL) == 0);
  CHECK(semctl(s, 0, SETVAL, 32768) == -ERANGE && semctl(s, 0, SETVAL, -1ul) == -ERANGE);
  CHECK(semctl(s, 3, GETVAL) == -EINVAL && semctl(s, 0, 99) == -EINVAL);
  // A decrement that cannot proceed with IPC_NOWAIT, and the values array.
  CHECK(sem1(s, 1, -1, IPC_NOWAIT) == -EAGAIN);
  u16 vals[3] = {5, 6, 7};
  CHECK(semctl(s, 0, SETALL, long(vals)) == 0);
  u16 got[3] = {};
  CHECK(semctl(s, 0, GETALL, long(got)) == 0 && got[0] == 5 && got[1] == 6 && got[2] == 7);
  CHECK(semctl(s, 2, GETPID) == getpid());
  vals[1] = 32768;
  CHECK(semctl(s, 0, SETALL, long(vals)) == -ERANGE);
  // The set's description, by identifier and by slot.
  struct {
    ipc64_perm perm;
    u32 otime, ctime, nsems, unused[2];
  } st = {};
  CHECK(semctl(s, 0, IPC_STAT | IPC_64, long(&st)) == 0 && st.nsems == 3 && (st.perm.mode & 0777) == 0600);
  CHECK(semctl(s % 32768, 0, 18 /* SEM_STAT */ | IPC_64, long(&st)) == s);
  CHECK(semctl(s, 0, IPC_RMID) == 0);
}

long sem_id;
int double_decrement(long) {
  sembuf list[2] = {{0, -1, 0}, {0, -1, 0}};
  return code_of(semop(sem_id, list, 2));
}
int wait_decrement(long num) { return code_of(sem1(sem_id, u16(num), -1)); }
int wait_zero(long num) { return code_of(sem1(sem_id, u16(num), 0)); }

// Waits until count waiters show on semaphore num (decrements or zeros).
bool wait_for(long cmd, long num, long count) {
  for (int i = 0; i < 100; i++) {
    if (semctl(sem_id, num, cmd) == count)
      return true;
    sleep_ms(5);
  }
  return false;
}

void sem_waits() {
  sem_id = semget(0, 2, 0600);
  // The first decrement of a blocked list is taken back while it waits.
  CHECK(semctl(sem_id, 0, SETVAL, 1) == 0);
  long child = spawn(double_decrement, 0);
  CHECK(wait_for(GETNCNT, 0, 1));
  CHECK(semctl(sem_id, 0, GETVAL) == 1);
  CHECK(sem1(sem_id, 0, 1) == 0);
  CHECK(reap(child) == 0);
  CHECK(semctl(sem_id, 0, GETVAL) == 0);

  // Waiters on both kinds; an increment wakes the decrement, reaching 0
  // wakes the zero wait.
  CHECK(semctl(sem_id, 1, SETVAL, 1) == 0);
  long dec = spawn(wait_decrement, 0);
  long zero = spawn(wait_zero, 1);
  CHECK(wait_for(GETNCNT, 0, 1) && wait_for(GETZCNT, 1, 1));
  CHECK(sem1(sem_id, 0, 1) == 0);
  CHECK(reap(dec) == 0);
  CHECK(sem1(sem_id, 1, -1) == 0);
  CHECK(reap(zero) == 0);

  // A waiter killed while it sleeps leaves its queue.
  dec = spawn(wait_decrement, 0);
  CHECK(wait_for(GETNCNT, 0, 1));
  kill(dec, SIGKILL);
  CHECK(reap(dec) == 128 + SIGKILL);
  CHECK(semctl(sem_id, 0, GETNCNT) == 0);
  CHECK(sem1(sem_id, 0, 1) == 0 && semctl(sem_id, 0, GETVAL) == 1 && sem1(sem_id, 0, -1) == 0);

  // Removal wakes every waiter with EIDRM.
  dec = spawn(wait_decrement, 0);
  zero = spawn(wait_zero, 0);
  CHECK(semctl(sem_id, 1, SETVAL, 1) == 0);
  long other = spawn(wait_zero, 1);
  CHECK(wait_for(GETNCNT, 0, 1) && wait_for(GETZCNT, 1, 1));
  CHECK(semctl(sem_id, 0, IPC_RMID) == 0);
  CHECK(reap(dec) == code_of(-EIDRM) && reap(zero) == 0 && reap(other) == code_of(-EIDRM));

  // A 10 ms time-out ends after about one tick.
  sem_id = semget(0, 1, 0600);
  long ts[2] = {0, 10000000};
  sembuf op = {0, -1, 0};
  // The first wait ends on a tick, so the second starts right after one.
  CHECK(semtimedop(sem_id, &op, 1, ts) == -EAGAIN);
  long t0 = now_ms();
  CHECK(semtimedop(sem_id, &op, 1, ts) == -EAGAIN);
  long waited = now_ms() - t0;
  CHECK(waited >= 5 && waited <= 20);
  long bad[2] = {0, 1000000000};
  CHECK(semtimedop(sem_id, &op, 1, bad) == -EINVAL);
  CHECK(semctl(sem_id, 0, IPC_RMID) == 0);
}

int undo_up(long) { return code_of(sem1(sem_id, 0, 5, SEM_UNDO)); }
int undo_up_then_down(long) {
  if (sem1(sem_id, 0, 5, SEM_UNDO) || sem1(sem_id, 0, -3))
    return 1;
  return 0;
}
int undo_up_then_wait(long fd) {
  if (sem1(sem_id, 0, 5, SEM_UNDO))
    return 1;
  char c;
  return read(int(fd), &c, 1) == 1 ? 0 : 2;
}
int undo_down_then_wait(long fd) {
  if (sem1(sem_id, 1, -1, SEM_UNDO))
    return 1;
  char c;
  return read(int(fd), &c, 1) == 1 ? 0 : 2;
}

// A thread of undo made with CLONE_SYSVSEM shares the list: its exit
// reverses nothing while this process lives.
constexpr long CLONE_SYSVSEM = 0x40000, SIGCHLD = 18;
int shared_undo(long) {
  long pid = zu_syscall(NR_clone, CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0)
    exit(sem1(sem_id, 0, 2, SEM_UNDO) == 0 ? 0 : 1);
  if (reap(pid) != 0)
    return 2;
  return semctl(sem_id, 0, GETVAL) == 2 ? 0 : 3;
}

void sem_undo() {
  sem_id = semget(0, 1, 0600);
  CHECK(reap(spawn(undo_up, 0)) == 0);
  CHECK(semctl(sem_id, 0, GETVAL) == 0);
  // 5 up with undo, 3 down without: 2 - 5 clamps at 0.
  CHECK(reap(spawn(undo_up_then_down, 0)) == 0);
  CHECK(semctl(sem_id, 0, GETVAL) == 0);
  // SETVAL while the child lives clears its adjustment.
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long child = spawn(undo_up_then_wait, p[0]);
  CHECK(wait_for(GETVAL, 0, 5));
  CHECK(semctl(sem_id, 0, SETVAL, 7) == 0);
  write(p[1], "x", 1);
  CHECK(reap(child) == 0);
  CHECK(semctl(sem_id, 0, GETVAL) == 7);
  CHECK(semctl(sem_id, 0, SETVAL, 0) == 0);
  CHECK(reap(spawn(shared_undo, 0)) == 0);
  CHECK(semctl(sem_id, 0, GETVAL) == 0);
  close(p[0]);
  close(p[1]);
  // An undo in this process, then the set removed: nothing left to undo.
  CHECK(sem1(sem_id, 0, 1, SEM_UNDO) == 0);
  CHECK(semctl(sem_id, 0, IPC_RMID) == 0);
  CHECK(sem1(sem_id, 0, 1, SEM_UNDO) == -EINVAL);
}

// A multi-semaphore waiter completed by a change of values: afterwards a
// single waiter on another semaphore is woken by its increment, since the
// set-wide queue the multi-semaphore wait had gathered the waiters into is
// split back when the completing call ends.
enum completer { BY_SETVAL, BY_SETALL, BY_UNDO };

int multi_wait(long) {
  sembuf list[2] = {{1, -1, 0}, {2, 0, 0}};
  return code_of(semop(sem_id, list, 2));
}

void sem_multi_completed() {
  const struct {
    completer how;
    const char *what;
  } cases[] = {{BY_SETVAL, "SETVAL"}, {BY_SETALL, "SETALL"}, {BY_UNDO, "an exiting task's undo"}};
  for (auto &c : cases) {
    sem_id = semget(0, 3, 0600);
    int p[2];
    zu_syscall(NR_pipe2, long(p), 0);
    long holder = -1;
    if (c.how == BY_UNDO) {
      // Takes semaphore 1 with undo and gives it back only by exiting.
      CHECK(semctl(sem_id, 1, SETVAL, 1) == 0);
      holder = spawn(undo_down_then_wait, p[0]);
      CHECK(wait_for(GETVAL, 1, 0));
    }
    // A single waiter first, then the multi-semaphore one that gathers it.
    long single = spawn(wait_decrement, 0);
    CHECK(wait_for(GETNCNT, 0, 1));
    long multi = spawn(multi_wait, 0);
    CHECK(wait_for(GETNCNT, 1, 1));
    if (c.how == BY_SETVAL) {
      CHECK(semctl(sem_id, 1, SETVAL, 1) == 0);
    } else if (c.how == BY_SETALL) {
      u16 vals[3] = {0, 1, 0};
      CHECK(semctl(sem_id, 0, SETALL, long(vals)) == 0);
    } else {
      write(p[1], "x", 1);
      CHECK(reap(holder) == 0);
    }
    CHECK(reap(multi) == 0);
    // A new single waiter on semaphore 2, woken by the increment.
    long late = spawn(wait_decrement, 2);
    CHECK(wait_for(GETNCNT, 2, 1));
    CHECK(sem1(sem_id, 2, 1) == 0);
    bool woken = wait_for(GETVAL, 2, 0) && wait_for(GETNCNT, 2, 0);
    if (!woken)
      printf("sysv_ipc: FAILED: waiter on semaphore 2 slept through its increment after %s\n", c.what), failures++;
    CHECK(sem1(sem_id, 0, 1) == 0);
    CHECK(reap(single) == 0);
    // A waiter left asleep is woken by the removal.
    CHECK(semctl(sem_id, 0, IPC_RMID) == 0);
    CHECK(reap(late) == (woken ? 0 : code_of(-EIDRM)));
    close(p[0]);
    close(p[1]);
  }
}

// A list that blocks or fails part way leaves nothing applied: neither the
// values nor the adjustments of its earlier operations, so the exit of the
// task that tried it changes nothing.
struct partial_case {
  const char *what;
  sembuf ops[2];
  int start;     // the value of semaphore 0 before
  long result;   // of the list; 0: it blocks, and the task is killed
};
const partial_case PARTIAL[] = {
    {"+1 with undo, then -5 without waiting", {{0, 1, SEM_UNDO}, {0, -5, IPC_NOWAIT}}, 2, -EAGAIN},
    {"+1 with undo, then past the maximum", {{0, 1, SEM_UNDO}, {0, 32767, 0}}, 2, -ERANGE},
    {"-1 with undo, then -5 waiting", {{0, -1, SEM_UNDO}, {0, -5, 0}}, 2, 0},
};
int try_list(long which) { return code_of(semop(sem_id, PARTIAL[which].ops, 2)); }

void sem_partial_lists() {
  for (long i = 0; i < long(sizeof(PARTIAL) / sizeof(PARTIAL[0])); i++) {
    const partial_case &c = PARTIAL[i];
    sem_id = semget(0, 1, 0600);
    CHECK(semctl(sem_id, 0, SETVAL, c.start) == 0);
    long child = spawn(try_list, i);
    if (c.result) {
      CHECK(reap(child) == code_of(c.result));
    } else {
      CHECK(wait_for(GETNCNT, 0, 1));
      CHECK(semctl(sem_id, 0, GETVAL) == c.start);
      kill(child, SIGKILL);
      CHECK(reap(child) == 128 + SIGKILL);
    }
    long v = semctl(sem_id, 0, GETVAL);
    if (v != c.start)
      printf("sysv_ipc: FAILED: %s: value %ld after the exit, expected %d\n", c.what, v, c.start), failures++;
    CHECK(semctl(sem_id, 0, IPC_RMID) == 0);
  }
}

// ---------------------------------------------------------------- segments

const char *shmmax_path = "/proc/sys/kernel/shmmax";
const char *shmall_path = "/proc/sys/kernel/shmall";
const char *forced_path = "/proc/sys/kernel/shm_rmid_forced";

void shm_limits() {
  char buf[64];
  CHECK(read_text(shmmax_path, buf, sizeof(buf)) > 0 && !strcmp(buf, "4278190079\n"));
  CHECK(read_text("/proc/sys/kernel/sem", buf, sizeof(buf)) > 0 && !strcmp(buf, "32000\t1024000000\t500\t32000\n"));
  CHECK(read_text("/proc/sys/kernel/msgmnb", buf, sizeof(buf)) > 0 && !strcmp(buf, "16384\n"));
  CHECK(shmget(0, 0, 0600) == -EINVAL);
  CHECK(write_text(shmmax_path, "8192"));
  CHECK(shmget(0, 8193, 0600) == -EINVAL);
  long m = shmget(0, 8192, 0600);
  CHECK(m >= 0);
  CHECK(write_text(shmmax_path, "4278190079"));
  // Two pages are in use; a limit of 4 leaves room for two more.
  CHECK(write_text(shmall_path, "4"));
  CHECK(shmget(0, 3 * 4096, 0600) == -ENOSPC);
  long m2 = shmget(0, 2 * 4096, 0600);
  CHECK(m2 >= 0);
  CHECK(write_text(shmall_path, "4278190079"));
  CHECK(shmctl(m, IPC_RMID, nullptr) == 0 && shmctl(m2, IPC_RMID, nullptr) == 0);
}

int attached_child(long addr) {
  char *p = reinterpret_cast<char *>(addr);
  p[100] = 'c';
  return shmdt(p) == 0 ? 0 : 1;
}

void shm_attach() {
  long m = shmget(0x7171, 3 * 4096, IPC_CREAT | 0600);
  CHECK(m >= 0);
  // An address on a page but not on the 0x40000 boundary.
  CHECK(shmat(m, 128 * SHMLBA + 0x1000, 0) == -EINVAL);
  long a = shmat(m, 128 * SHMLBA + 0x1000, SHM_RND);
  CHECK(a == long(128 * SHMLBA));
  CHECK(shmdt(reinterpret_cast<void *>(a)) == 0);
  CHECK(shmat(m, 0, 0x4000 /* SHM_REMAP */) == -EINVAL);
  // The backing file's name carries the key.
  a = shmat(m, 0, 0);
  CHECK(a > 0);
  static char maps[4096];
  CHECK(read_text("/proc/self/maps", maps, sizeof(maps)) > 0 && contains(maps, "/SYSV00007171"));
  char *p = reinterpret_cast<char *>(a);
  CHECK(shm_stat(m).nattch == 1);
  CHECK(shm_stat(m).cpid == getpid() && shm_stat(m).segsz == 3 * 4096);
  p[100] = 'p';
  // A fork counts a second attachment; the child's write shows here.
  long pid = fork();
  if (pid == 0) {
    long n = shm_stat(m).nattch;
    exit(n == 2 ? attached_child(a) : 10 + int(n));
  }
  CHECK(reap(pid) == 0);
  CHECK(p[100] == 'c');
  CHECK(shm_stat(m).nattch == 1 && shm_stat(m).lpid == pid);
  // Detach only at an attach address; a read-only attach refuses writes.
  CHECK(shmdt(p + 4096) == -EINVAL);
  CHECK(shmdt(p + 1) == -EINVAL);
  CHECK(shmdt(p) == 0);
  CHECK(shm_stat(m).nattch == 0);
  CHECK(shmdt(p) == -EINVAL);
  a = shmat(m, 0, SHM_RDONLY);
  CHECK(a > 0 && readable(reinterpret_cast<void *>(a)) && !writable(reinterpret_cast<void *>(a)));
  CHECK(reinterpret_cast<char *>(a)[100] == 'c');

  // Removed while attached: still there for IPC_STAT, marked, its key free.
  CHECK(shmctl(m, IPC_RMID, nullptr) == 0);
  shmid64_ds d = shm_stat(m);
  CHECK((d.perm.mode & 0x200) && d.perm.key == 0 && d.nattch == 1);
  long m2 = shmget(0x7171, 4096, IPC_CREAT | IPC_EXCL | 0600);
  CHECK(m2 >= 0 && m2 != m);
  CHECK(shmctl(m2, IPC_RMID, nullptr) == 0);
  // The last detach destroys it.
  CHECK(shmdt(reinterpret_cast<void *>(a)) == 0);
  CHECK(shmctl(m, IPC_STAT | IPC_64, &d) == -EINVAL);
}

int lock_as_stranger(long m) {
  become(1005, 1005);
  return code_of(shmctl(m, SHM_LOCK, nullptr));
}
int lock_over_limit(long) {
  setrlimit(RLIMIT_MEMLOCK, 4096, 4096);
  become(1006, 1006);
  long m = shmget(0, 2 * 4096, 0600);
  if (m < 0)
    return 99;
  long r = shmctl(m, SHM_LOCK, nullptr);
  shmctl(m, IPC_RMID, nullptr);
  return code_of(r);
}

void shm_locking() {
  long m = shmget(0, 2 * 4096, 0600);
  CHECK(shmctl(m, SHM_LOCK, nullptr) == 0);
  CHECK(shm_stat(m).perm.mode & 0x400);
  CHECK(reap(spawn(lock_as_stranger, m)) == code_of(-EPERM));
  CHECK(shmctl(m, SHM_UNLOCK, nullptr) == 0);
  CHECK(!(shm_stat(m).perm.mode & 0x400));
  CHECK(shmctl(m, IPC_RMID, nullptr) == 0);
  // Two pages do not fit a one-page locked-memory limit.
  CHECK(reap(spawn(lock_over_limit, 0)) == code_of(-ENOMEM));
}

int make_orphan(long key) { return shmget(key, 4096, IPC_CREAT | 0600) >= 0 ? 0 : 1; }

void shm_orphans() {
  CHECK(reap(spawn(make_orphan, 0x8181)) == 0);
  long m = shmget(0x8181, 4096, 0);
  CHECK(m >= 0);
  CHECK(write_text(forced_path, "1"));
  CHECK(shmget(0x8181, 4096, 0) == -ENOENT);
  // With forced removal on, a creator's exit takes its unattached segments.
  CHECK(reap(spawn(make_orphan, 0x8182)) == 0);
  CHECK(shmget(0x8182, 4096, 0) == -ENOENT);
  CHECK(write_text(forced_path, "0"));
  char buf[8];
  CHECK(read_text(forced_path, buf, sizeof(buf)) == 2 && buf[0] == '0');
}

// ---------------------------------------------------------------- figures

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

void bench() {
  long s = semget(0, 1, 0600);
  u32 best_sem = ~0u, best_msg = ~0u;
  for (int i = 0; i < 8; i++) {
    sembuf op = {0, short(i & 1 ? -1 : 1), 0};
    u32 t0 = count();
    semop(s, &op, 1);
    u32 n = (count() - t0) * 2;
    if (n < best_sem)
      best_sem = n;
  }
  semctl(s, 0, IPC_RMID);
  long q = msgget(0, 0600);
  static msgbuf m = {1, {}};
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    msgsnd(q, &m, 64, 0);
    msgrcv(q, &rbuf, 64, 0, 0);
    u32 n = (count() - t0) * 2;
    if (n < best_msg)
      best_msg = n;
  }
  msgctl(q, IPC_RMID, nullptr);
  printf("sysv bench: uncontended one-operation semop %u instructions (report)\n", best_sem);
  printf("sysv bench: msgsnd and msgrcv of 64 bytes %u instructions (report)\n", best_msg);
}

}  // namespace

// The start-up limits scale with RAM, up to the interface's figures; the
// cases below run with those figures written, and the start-up ones come
// back at the end.
struct sysv_defaults {
  char shmmax[32], shmall[32], sem[64], msgmni[32];
} defaults;
const char *const default_paths[] = {"/proc/sys/kernel/shmmax", "/proc/sys/kernel/shmall", "/proc/sys/kernel/sem",
                                     "/proc/sys/kernel/msgmni"};

unsigned long leading_number(const char *s) {
  unsigned long v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0');
  return v;
}

void scaled_defaults() {
  char *texts[] = {defaults.shmmax, defaults.shmall, defaults.sem, defaults.msgmni};
  long sizes[] = {sizeof(defaults.shmmax), sizeof(defaults.shmall), sizeof(defaults.sem), sizeof(defaults.msgmni)};
  for (int i = 0; i < 4; i++)
    CHECK(read_text(default_paths[i], texts[i], sizes[i]) > 0);
  unsigned long shmmax = leading_number(defaults.shmmax), shmall = leading_number(defaults.shmall);
  unsigned long msgmni = leading_number(defaults.msgmni);
  CHECK(shmall > 0 && shmall <= 0xFEFFFFFFUL / 4096 && shmmax == shmall * 4096);
  CHECK(msgmni >= 1 && msgmni <= 32000);
  // SEMMSL and SEMOPM stay; SEMMNS and SEMMNI are scaled.
  const char *p = defaults.sem;
  unsigned long f[4];
  for (int i = 0; i < 4; i++) {
    f[i] = leading_number(p);
    while (*p && *p != '\t')
      p++;
    if (*p)
      p++;
  }
  CHECK(f[0] == 32000 && f[1] >= 1 && f[1] <= 1024000000 && f[2] == 500 && f[3] >= 1 && f[3] <= 32000);
  CHECK(write_text("/proc/sys/kernel/shmmax", "4278190079") && write_text("/proc/sys/kernel/shmall", "4278190079") &&
        write_text("/proc/sys/kernel/sem", "32000 1024000000 500 32000") &&
        write_text("/proc/sys/kernel/msgmni", "32000"));
}

void restore_defaults() {
  const char *texts[] = {defaults.shmmax, defaults.shmall, defaults.sem, defaults.msgmni};
  char buf[64];
  for (int i = 0; i < 4; i++)
    CHECK(write_text(default_paths[i], texts[i]) && read_text(default_paths[i], buf, sizeof(buf)) > 0 &&
          !strcmp(buf, texts[i]));
}

int main(int, char **, char **) {
  scaled_defaults();
  identifiers();
  permissions();
  info_records();
  queue_limits();
  queue_search();
  queue_waiters();
  queue_senders();
  sem_arguments();
  sem_waits();
  sem_undo();
  sem_multi_completed();
  sem_partial_lists();
  shm_limits();
  shm_attach();
  shm_locking();
  shm_orphans();
  bench();
  restore_defaults();
  return failures ? 1 : 0;
}
