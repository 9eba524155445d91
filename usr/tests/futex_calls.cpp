// Futexes from user mode, between processes that share pages: the
// argument rules; wait on a changed word; wake with count 0; waiters woken
// in priority order; one key for a file page mapped at two addresses
// (none with FUTEX_PRIVATE_FLAG); requeue and wake-op; priority-inheritance
// lock, boost, hand-over and the owner and deadlock refusals; requeue from a
// condition word to a PI futex; a process dying with a robust futex locked,
// with a list longer than the 2048 entries that are followed, and with a
// bad entry that ends the walk before the pending entry.
#include <zu.h>

using namespace zu;
using s32 = int;

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_CMP_REQUEUE = 4, FUTEX_WAKE_OP = 5, FUTEX_LOCK_PI = 6,
              FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8, FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10,
              FUTEX_WAIT_REQUEUE_PI = 11, FUTEX_CMP_REQUEUE_PI = 12;
constexpr int FUTEX_PRIVATE = 128, FUTEX_CLOCK_REALTIME = 256;
constexpr u32 FUTEX_WAITERS = 0x80000000, FUTEX_OWNER_DIED = 0x40000000;
constexpr int SCHED_FIFO = 1;
constexpr int O_CREAT = 0x100;

struct timespec32 {
  int sec, nsec;
};

int failures;
void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("futex_calls: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long futex(volatile u32 *uaddr, int op, u32 val, long timeout_or_val2 = 0, volatile u32 *uaddr2 = nullptr,
           u32 val3 = 0) {
  return zu_syscall(NR_futex, long(uaddr), op, long(val), timeout_or_val2, long(uaddr2), long(val3));
}

void sleep_ms(long ms) {
  timespec32 t = {int(ms / 1000), int((ms % 1000) * 1000000)};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

long setsched(long pid, long policy, int prio) {
  int p = prio;
  return zu_syscall(NR_sched_setscheduler, pid, policy, long(&p));
}

char *map(long len, long flags, long fd = -1) {
  constexpr long PROT_RW = 3;
  return reinterpret_cast<char *>(zu_syscall(NR_mmap, 0, len, PROT_RW, flags, fd, 0));
}
constexpr long MAP_SHARED = 0x01, MAP_ANON = 0x800;

// One shared page for each test: words and a small log.
struct shared {
  volatile u32 word, word2, go, locked;
  volatile int log[8];
  volatile int nlog;
  volatile long result[4];
};

shared *fresh() {
  auto *s = reinterpret_cast<shared *>(map(4096, MAP_SHARED | MAP_ANON));
  *const_cast<shared *>(s) = {};
  return s;
}

// Forks a child that runs fn(s) and exits with its result.
long spawn(long (*fn)(shared *), shared *s) {
  long pid = fork();
  if (pid == 0)
    exit(int(fn(s)));
  return pid;
}

int reap(long pid) {
  int st = -1;
  if (wait4(pid, &st, 0) != pid || !exited(st))
    return -1;
  return exit_code(st);
}

void argument_rules() {
  shared *s = fresh();
  s->word = 1;
  CHECK(futex(&s->word, FUTEX_WAIT, 0) == -EAGAIN);
  CHECK(futex(&s->word, FUTEX_WAIT | FUTEX_PRIVATE, 0) == -EAGAIN);
  CHECK(futex(reinterpret_cast<volatile u32 *>(reinterpret_cast<char *>(const_cast<u32 *>(&s->word)) + 2), FUTEX_WAKE, 1) ==
        -EINVAL);
  CHECK(futex(&s->word, FUTEX_WAIT_BITSET, 1, 0, nullptr, 0) == -EINVAL);
  CHECK(futex(&s->word, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1) == -ENOSYS);
  CHECK(futex(&s->word, 2, 1) == -ENOSYS);
  CHECK(futex(&s->word, 13, 1) == -ENOSYS);
  timespec32 bad = {0, 1000000000};
  CHECK(futex(&s->word, FUTEX_WAIT, 1, long(&bad)) == -EINVAL);
  bad = {-1, 0};
  CHECK(futex(&s->word, FUTEX_WAIT, 1, long(&bad)) == -EINVAL);
  timespec32 t = {0, 20000000};
  CHECK(futex(&s->word, FUTEX_WAIT, 1, long(&t)) == -ETIMEDOUT);
  CHECK(futex(reinterpret_cast<volatile u32 *>(0x10), FUTEX_WAIT, 0) == -14);
  CHECK(futex(&s->word, FUTEX_WAKE, 1) == 0);
}

long waiter(shared *s) { return futex(&s->word, FUTEX_WAIT, 0) == 0 ? 0 : 1; }

// Count 0 still wakes one of two waiters.
void wake_count_zero() {
  shared *s = fresh();
  long a = spawn(waiter, s), b = spawn(waiter, s);
  sleep_ms(20);
  CHECK(futex(&s->word, FUTEX_WAKE, 0) == 1);
  CHECK(futex(&s->word, FUTEX_WAKE, 1) == 1);
  CHECK(futex(&s->word, FUTEX_WAKE, 1) == 0);
  CHECK(reap(a) == 0 && reap(b) == 0);
}

long logging_waiter(shared *s) {
  int id = int(s->result[0]);
  long r = futex(&s->word, FUTEX_WAIT, 0);
  int n = s->nlog;
  s->log[n] = id;
  s->nlog = n + 1;
  return r == 0 ? 0 : 1;
}

// Waiters at kernel priorities 10 (user 89) and 5 (user 94) and a normal
// one, queued in the order 10, normal, 5, wake in the order 5, 10, normal.
void wake_order() {
  shared *s = fresh();
  struct {
    int id, user_prio;
  } order[] = {{10, 89}, {120, 0}, {5, 94}};
  long pids[3];
  for (int i = 0; i < 3; i++) {
    s->result[0] = order[i].id;
    pids[i] = spawn(logging_waiter, s);
    if (order[i].user_prio)
      setsched(pids[i], SCHED_FIFO, order[i].user_prio);
    sleep_ms(10);
  }
  for (int i = 0; i < 3; i++) {
    CHECK(futex(&s->word, FUTEX_WAKE, 1) == 1);
    sleep_ms(10);
  }
  for (long pid : pids)
    CHECK(reap(pid) == 0);
  CHECK(s->nlog == 3 && s->log[0] == 5 && s->log[1] == 10 && s->log[2] == 120);
  if (s->nlog == 3 && (s->log[0] != 5 || s->log[1] != 10))
    printf("futex_calls: woken %d, %d, %d\n", s->log[0], s->log[1], s->log[2]);
}

// A file page mapped by two processes at different addresses.
volatile u32 *file_word;
long file_waiter(shared *s) {
  long fd = open("/tmp/futex_page", O_RDWR);
  map(4096, MAP_SHARED, fd);  // taken first: the second mapping lies elsewhere
  char *mine = map(4096, MAP_SHARED, fd);
  close(int(fd));
  volatile u32 *w = reinterpret_cast<volatile u32 *>(mine + 64);
  s->result[1] = long(mine) != long(file_word) - 64;
  s->result[2] = futex(w, FUTEX_WAIT, 0);
  timespec32 t = {0, 50000000};
  s->result[3] = futex(w, FUTEX_WAIT | FUTEX_PRIVATE, 0, long(&t));
  return 0;
}

void shared_file_key() {
  long fd = open("/tmp/futex_page", O_RDWR | O_CREAT, 0600);
  CHECK(fd >= 0);
  char zeros[4096] = {};
  CHECK(write(int(fd), zeros, sizeof(zeros)) == 4096);
  file_word = reinterpret_cast<volatile u32 *>(map(4096, MAP_SHARED, fd) + 64);
  close(int(fd));
  shared *s = fresh();
  long pid = spawn(file_waiter, s);
  sleep_ms(20);
  CHECK(futex(file_word, FUTEX_WAKE, 1) == 1);
  sleep_ms(10);
  // The private form names the address space: no waiter of another process.
  CHECK(futex(file_word, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 0);
  CHECK(reap(pid) == 0);
  CHECK(s->result[1] == 1);  // really another address
  CHECK(s->result[2] == 0);
  CHECK(s->result[3] == -ETIMEDOUT);
}

long bitset_waiter(shared *s) { return futex(&s->word, FUTEX_WAIT_BITSET, 0, 0, nullptr, 2) == 0 ? 0 : 1; }

// CMP_REQUEUE moves a waiter to another word; WAKE_OP wakes on both words
// when its comparison holds; bitsets must share a bit.
void requeue_and_wake_op() {
  shared *s = fresh();
  long a = spawn(waiter, s);
  sleep_ms(10);
  CHECK(futex(&s->word, FUTEX_CMP_REQUEUE, 0, 1, &s->word2, 7) == -EAGAIN);
  CHECK(futex(&s->word, FUTEX_CMP_REQUEUE, 0, 1, &s->word2, 0) == 1);
  CHECK(futex(&s->word, FUTEX_WAKE, 1) == 0);
  CHECK(futex(&s->word2, FUTEX_WAKE, 1) == 1);
  CHECK(reap(a) == 0);

  long b = spawn(waiter, s);
  long c = spawn(bitset_waiter, s);
  sleep_ms(10);
  CHECK(futex(&s->word, FUTEX_WAKE_BITSET, 1, 0, nullptr, 1) == 1);  // b only: c waits on bit 1
  CHECK(reap(b) == 0);
  // Set word2 to 1 if it was 0 (it was): wakes one on word, one on word2.
  constexpr u32 set_1_if_eq_0 = (0u << 28) | (0u << 24) | (1u << 12) | 0u;
  CHECK(futex(&s->word, FUTEX_WAKE_OP, 1, 1, &s->word2, set_1_if_eq_0) == 1);
  CHECK(s->word2 == 1);
  CHECK(reap(c) == 0);
}

// ---- Priority inheritance -----------------------------------------------

long stat_priority(long pid) {
  char path[32], buf[512];
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return 1000;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  if (n <= 0)
    return 1000;
  buf[n] = 0;
  // The priority is field 18; the name in field 2 ends at the last ')'.
  int i = int(n) - 1;
  while (i > 0 && buf[i] != ')')
    i--;
  int field = 2;
  for (; buf[i] && field < 18; i++)
    if (buf[i] == ' ')
      field++;
  bool neg = buf[i] == '-';
  if (neg)
    i++;
  long v = 0;
  while (buf[i] >= '0' && buf[i] <= '9')
    v = v * 10 + (buf[i++] - '0');
  return neg ? -v : v;
}

long pi_owner(shared *s) {
  s->locked = u32(getpid());  // taken without the kernel
  while (!s->go)
    futex(&s->go, FUTEX_WAIT, 0);
  s->result[1] = futex(&s->locked, FUTEX_UNLOCK_PI, 0);
  return 0;
}

long pi_waiter(shared *s) {
  long r = futex(&s->locked, FUTEX_LOCK_PI, 0);
  s->result[2] = long(s->locked);
  s->result[3] = futex(&s->locked, FUTEX_UNLOCK_PI, 0);
  return r == 0 ? 0 : 1;
}

void pi_futexes() {
  shared *s = fresh();
  u32 me = u32(getpid());
  CHECK(futex(&s->locked, FUTEX_LOCK_PI, 0) == 0 && s->locked == me);
  CHECK(futex(&s->locked, FUTEX_LOCK_PI, 0) == -EDEADLK);
  CHECK(futex(&s->locked, FUTEX_TRYLOCK_PI, 0) == -EDEADLK);
  CHECK(futex(&s->locked, FUTEX_UNLOCK_PI, 0) == 0 && s->locked == 0);
  s->locked = 1;  // init's
  CHECK(futex(&s->locked, FUTEX_UNLOCK_PI, 0) == -EPERM);
  CHECK(futex(&s->locked, FUTEX_LOCK_PI | FUTEX_CLOCK_REALTIME, 0) == -ENOSYS);
  s->locked = me | FUTEX_OWNER_DIED;
  CHECK(futex(&s->locked, FUTEX_UNLOCK_PI, 0) == 0 && s->locked == 0);
  s->locked = 29999;  // nobody
  CHECK(futex(&s->locked, FUTEX_LOCK_PI, 0) == -ESRCH);
  s->locked = 0;

  // A normal owner, then a FIFO 50 locker: the owner runs at priority 49
  // (shown as -51) until it unlocks, which hands the word to the waiter.
  long owner = spawn(pi_owner, s);
  sleep_ms(10);
  CHECK(s->locked == u32(owner));
  CHECK(stat_priority(owner) == 20);
  long locker = fork();
  if (locker == 0) {
    setsched(0, SCHED_FIFO, 50);
    exit(int(pi_waiter(s)));
  }
  sleep_ms(10);
  CHECK(s->locked == (u32(owner) | FUTEX_WAITERS));
  CHECK(stat_priority(owner) == -51);
  s->go = 1;
  futex(&s->go, FUTEX_WAKE, 1);
  CHECK(reap(locker) == 0);
  CHECK(reap(owner) == 0);
  CHECK(s->result[1] == 0);
  CHECK(s->result[2] == long(u32(locker) | FUTEX_WAITERS));
  CHECK(s->result[3] == 0 && s->locked == 0);
}

// Waiters on a condition word requeued to a free PI futex: the top one
// takes it at once and is woken owning it, the other waits on its rt_mutex
// and gets it from the first one's unlock.
long requeue_pi_waiter(shared *s) {
  int slot = int(s->result[0]);
  long r = futex(&s->word, FUTEX_WAIT_REQUEUE_PI, 0, 0, &s->locked);
  s->log[slot] = int(s->locked & 0x3fffffff) == int(getpid()) ? 1 : -1;
  int n = s->nlog;
  s->nlog = n + 1;
  s->result[2 + slot] = futex(&s->locked, FUTEX_UNLOCK_PI, 0);
  return r == 0 ? 0 : 1;
}

void requeue_to_pi() {
  shared *s = fresh();
  CHECK(futex(&s->word, FUTEX_WAIT_REQUEUE_PI, 0, 0, &s->word) == -EINVAL);
  CHECK(futex(&s->word, FUTEX_CMP_REQUEUE_PI, 2, 1, &s->locked, 0) == -EINVAL);  // wakes exactly one
  long pids[2];
  for (int i = 0; i < 2; i++) {
    s->result[0] = i;
    pids[i] = spawn(requeue_pi_waiter, s);
    setsched(pids[i], SCHED_FIFO, 20 - 10 * i);
    sleep_ms(10);
  }
  CHECK(futex(&s->word, FUTEX_CMP_REQUEUE_PI, 1, 1, &s->locked, 1) == -EAGAIN);
  CHECK(futex(&s->word, FUTEX_CMP_REQUEUE_PI, 1, 1, &s->locked, 0) == 2);
  CHECK(reap(pids[0]) == 0 && reap(pids[1]) == 0);
  CHECK(s->nlog == 2 && s->log[0] == 1 && s->log[1] == 1);
  CHECK(s->result[2] == 0 && s->result[3] == 0 && s->locked == 0);
}

// ---- Robust lists -----------------------------------------------------------

struct robust_head {
  u32 next;
  s32 futex_offset;
  u32 pending;
};

// Holds word (shared) through its robust list and dies without unlocking.
long robust_owner(shared *s) {
  static robust_head head;
  static u32 entry;
  entry = u32(long(&head));
  head = {u32(long(&entry)), s32(long(&s->word) - long(&entry)), 0};
  if (zu_syscall(NR_set_robust_list, long(&head), 16) != -EINVAL)
    return 1;
  if (zu_syscall(NR_set_robust_list, long(&head), 12) != 0)
    return 2;
  u32 got_head = 0, got_len = 0;
  if (zu_syscall(NR_get_robust_list, 0, long(&got_head), long(&got_len)) != 0 || got_head != u32(long(&head)) ||
      got_len != 12)
    return 3;
  s->word = u32(getpid());
  s->go = 1;
  futex(&s->go, FUTEX_WAKE, 1);
  sleep_ms(20);  // the waiter queues
  zu_syscall(NR_exit, 0);
  return 4;
}

long robust_waiter(shared *s) {
  while (!s->go)
    futex(&s->go, FUTEX_WAIT, 0);
  u32 v = s->word | FUTEX_WAITERS;
  s->word = v;  // the owner sleeps: no race on the one processor
  s->result[0] = futex(&s->word, FUTEX_WAIT, v);
  s->result[1] = long(s->word);
  return 0;
}

long robust_access(shared *) {
  if (zu_syscall(NR_get_robust_list, 29999, 0, 0) != -ESRCH)
    return 1;
  if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
    return 2;
  u32 head, len;
  return zu_syscall(NR_get_robust_list, 1, long(&head), long(&len)) == -EPERM ? 0 : 3;
}

// A list of 3000 held futexes is followed for its first 2048 entries, and
// then the pending entry.
constexpr int long_list = 3000;
volatile u32 *long_words;  // shared: one word per entry, and the pending one's

long long_robust_owner(shared *) {
  static robust_head head;
  static u32 entries[long_list + 1];  // the last one is the pending entry
  u32 me = u32(getpid());
  for (int i = 0; i <= long_list; i++) {
    entries[i] = i + 1 < long_list ? u32(long(&entries[i + 1])) : u32(long(&head));
    long_words[i] = me;
  }
  head = {u32(long(&entries[0])), s32(long(long_words) - long(entries)), u32(long(&entries[long_list]))};
  if (zu_syscall(NR_set_robust_list, long(&head), 12) != 0)
    return 1;
  zu_syscall(NR_exit, 0);
  return 2;
}

void robust_list_limit() {
  long_words = reinterpret_cast<volatile u32 *>(map(4 * 4096, MAP_SHARED | MAP_ANON));
  long pid = spawn(long_robust_owner, nullptr);
  CHECK(reap(pid) == 0);
  int died = 0, kept = 0;
  for (int i = 0; i < long_list; i++) {
    died += long_words[i] == FUTEX_OWNER_DIED;  // the identifier cleared
    kept += long_words[i] == u32(pid);
  }
  CHECK(died == 2048 && kept == long_list - 2048);
  CHECK(long_words[2047] == FUTEX_OWNER_DIED && long_words[2048] == u32(pid));
  CHECK(long_words[long_list] == FUTEX_OWNER_DIED);
}

// A list whose first entry ends the walk, and then the pending entry: the
// entry lies in an unreadable page (its futex word is handled, its next
// pointer cannot be read), or its futex word is not aligned. The pending
// entry's word (word2) is released either way.
char *robust_hole;
bool misaligned;
long bad_entry_owner(shared *s) {
  static robust_head head;
  static u32 entry;
  u32 first = misaligned ? u32(long(&entry)) : u32(long(robust_hole));
  entry = u32(long(&head));
  s32 offset = s32(long(&s->word) - long(first)) + (misaligned ? 2 : 0);
  head = {first, offset, first + (misaligned ? 2 : 4)};  // the pending word: word2
  s->word = u32(getpid());
  s->word2 = u32(getpid());
  if (zu_syscall(NR_set_robust_list, long(&head), 12) != 0)
    return 1;
  zu_syscall(NR_exit, 0);
  return 2;
}

void robust_bad_entries() {
  robust_hole = reinterpret_cast<char *>(zu_syscall(NR_mmap, 0, 4096, 0 /* PROT_NONE */, 0x02 | MAP_ANON, -1, 0));
  for (int odd = 0; odd < 2; odd++) {
    misaligned = odd;
    shared *s = fresh();
    long pid = spawn(bad_entry_owner, s);
    CHECK(reap(pid) == 0);
    CHECK(s->word == (odd ? u32(pid) : FUTEX_OWNER_DIED));
    CHECK(s->word2 == FUTEX_OWNER_DIED);
  }
}

void robust_lists() {
  shared *s = fresh();
  long waiter_pid = spawn(robust_waiter, s);
  long owner = spawn(robust_owner, s);
  CHECK(reap(owner) == 0);
  CHECK(reap(waiter_pid) == 0);
  CHECK(s->result[0] == 0);
  CHECK(u32(s->result[1]) == (FUTEX_WAITERS | FUTEX_OWNER_DIED));
  CHECK(reap(spawn(robust_access, s)) == 0);
}

}  // namespace

int main(int, char **, char **) {
  argument_rules();
  wake_count_zero();
  wake_order();
  shared_file_key();
  requeue_and_wake_op();
  pi_futexes();
  requeue_to_pi();
  robust_lists();
  robust_list_limit();
  robust_bad_entries();
  return failures ? 1 : 0;
}
