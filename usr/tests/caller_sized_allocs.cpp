// Calls whose allocation size the caller picks, each asked for far more than
// the board has (as root, with the locked-memory and descriptor limits and
// the semaphore and descriptor-table bounds lifted): a module image (in
// memory and as a file), an array map, a netlink message under a forced send buffer, a packet ring
// block, a descriptor table grown to a chosen descriptor and a semaphore
// set. Each fails with its own error and the kernel log gains no
// allocation-failure report, so no program can fill the log with them.
#include <zu.h>

using namespace zu;

namespace {

int failures;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      printf("caller_sized_allocs: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                            \
    }                                                                        \
  } while (0)

constexpr int AF_NETLINK = 16, AF_PACKET = 17, SOCK_RAW = 3, SOL_SOCKET = 0xffff, SO_SNDBUFFORCE = 31;
constexpr int SOL_PACKET = 263, PACKET_RX_RING = 5, O_NONBLOCK = 0x80;
constexpr long RLIM_INFINITY = -1;
constexpr int RLIMIT_NOFILE = 5, RLIMIT_MEMLOCK = 9, O_CREAT = 0x100;

bool contains(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; i++)
    if (!strncmp(hay + i, needle, n))
      return true;
  return false;
}

// How many records of the kernel log hold "allocation failure".
int failure_reports() {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  if (fd < 0)
    return -1;
  int n = 0;
  for (long got; (got = read(int(fd), rec, sizeof(rec))) > 0;)
    n += contains(rec, size_t(got), "allocation failure");
  close(int(fd));
  return n;
}

char image[64];

// Writes text to a sysctl file; reads it first into old (when given).
bool set_sysctl(const char *path, const char *text, char *old = nullptr, size_t old_len = 0) {
  if (old) {
    long rfd = open(path, O_RDONLY);
    long got = rfd >= 0 ? read(int(rfd), old, old_len - 1) : -1;
    old[got > 0 ? got : 0] = 0;
    close(int(rfd));
  }
  long fd = open(path, O_WRONLY);  // a write counts only at offset 0
  if (fd < 0)
    return false;
  bool ok = write(int(fd), text, strlen(text)) == long(strlen(text));
  close(int(fd));
  return ok;
}

long semget(long key, long n, long flg) { return zu_syscall(NR_ipc, 2, key, n, flg, 0, 0); }

struct map_attr {
  u32 map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
  u8 rest[20];
};

struct sockaddr_nl_t {
  u16 family, pad;
  u32 pid, groups;
};

struct ring_req_t {
  u32 block_size, block_count, frame_size, frame_count;
};

}  // namespace

int main(int, char **, char **) {
  long lim[2] = {RLIM_INFINITY, RLIM_INFINITY};
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_MEMLOCK, long(lim)) == 0);
  int before = failure_reports();
  CHECK(before >= 0);

  // A module image of almost 2 GiB, passed in memory and as a sparse file.
  CHECK(zu_syscall(NR_init_module, long(image), 0x7ff00000, long("")) == -ENOMEM);
  long sparse = open("/tmp/caller_sized_allocs.ko", O_RDWR | O_CREAT, 0600);
  CHECK(sparse >= 0);
  CHECK(zu_syscall(NR_ftruncate, sparse, 0x7ff00000) == 0);
  close(int(sparse));
  sparse = open("/tmp/caller_sized_allocs.ko", O_RDONLY);  // no writer left
  CHECK(zu_syscall(NR_finit_module, sparse, long(""), 0) == -ENOMEM);
  close(int(sparse));
  zu_syscall(NR_unlink, long("/tmp/caller_sized_allocs.ko"));

  // An array of 32768 values of 64 KiB: 2 GiB.
  map_attr a = {2 /* ARRAY */, 4, 65536, 32768, 0, 0, 0, {}};
  long map = zu_syscall(NR_bpf, 0 /* MAP_CREATE */, long(&a), sizeof(a));
  CHECK(map == -ENOMEM);
  if (map >= 0)
    close(int(map));

  // A 1.5 GiB routing message under a send buffer forced to 2 GiB.
  long nl = zu_syscall(NR_socket, AF_NETLINK, SOCK_RAW, 0);
  CHECK(nl >= 0);
  int big = 0x3fffffff;
  CHECK(zu_syscall(NR_setsockopt, nl, SOL_SOCKET, SO_SNDBUFFORCE, long(&big), sizeof(big)) == 0);
  sockaddr_nl_t kernel = {AF_NETLINK, 0, 0, 0};
  CHECK(zu_syscall(NR_sendto, nl, long(image), 0x60000000, 0, long(&kernel), sizeof(kernel)) == -ENOBUFS);
  close(int(nl));

  // A receive ring of one 1 GiB block.
  long pk = zu_syscall(NR_socket, AF_PACKET, SOCK_RAW, 0);
  CHECK(pk >= 0);
  ring_req_t r = {1u << 30, 1, 4096, (1u << 30) / 4096};
  CHECK(zu_syscall(NR_setsockopt, pk, SOL_PACKET, PACKET_RX_RING, long(&r), sizeof(r)) == -ENOMEM);
  close(int(pk));

  // A descriptor table of almost 2^30 slots (4 GiB of pointers).
  static char old_nr_open[32], old_sem[64];
  CHECK(set_sysctl("/proc/sys/fs/nr_open", "1073741792\n", old_nr_open, sizeof(old_nr_open)));
  long files[2] = {1073741792, 1073741792};
  CHECK(zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(files)) == 0);
  long fd = dup2(1, 1073741000);
  if (fd != -ENOMEM)
    printf("caller_sized_allocs: dup2 gave %ld\n", fd);
  CHECK(fd == -ENOMEM);
  if (fd >= 0)
    close(int(fd));
  CHECK(set_sysctl("/proc/sys/fs/nr_open", old_nr_open));

  // A set of 40 million semaphores (about 1.2 GiB).
  CHECK(set_sysctl("/proc/sys/kernel/sem", "50000000 2000000000 32 128\n", old_sem, sizeof(old_sem)));
  long set = semget(0 /* IPC_PRIVATE */, 40000000, 0600);
  if (set != -ENOMEM)
    printf("caller_sized_allocs: semget gave %ld\n", set);
  CHECK(set == -ENOMEM);
  if (set >= 0)
    zu_syscall(NR_ipc, 3, set, 0, 0 /* IPC_RMID */, 0, 0);
  CHECK(set_sysctl("/proc/sys/kernel/sem", old_sem));

  int after = failure_reports();
  if (after != before)
    printf("caller_sized_allocs: %d allocation-failure reports\n", after - before);
  CHECK(after == before);
  return failures ? 1 : 0;
}
