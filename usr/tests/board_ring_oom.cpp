// Packet receive rings larger than the board's memory: a 4 GiB ring of pages
// and a ring of 4 MiB blocks one block larger than RAM. Each request runs in
// a child that volunteers as the first out-of-memory victim; the request
// must end in ENOMEM or in that child's death, the system must stay up, and
// a bystander process must outlive every request.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_PACKET = 17, SOCK_RAW = 3, SOL_PACKET = 263, PACKET_RX_RING = 5, WNOHANG = 1;
constexpr unsigned short ETH_P_ALL = 3;  // already in network order on this processor

int failures;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      printf("board_ring_oom: FAILED: line %d: %s\n", __LINE__, #cond);  \
      failures++;                                                        \
    }                                                                    \
  } while (0)

struct ring_req_t {
  u32 block_size, block_count, frame_size, frame_count;
};

// MemTotal of /proc/meminfo in KiB (0 when unreadable).
unsigned long mem_total_kib() {
  static char buf[2048];
  long fd = open("/proc/meminfo", O_RDONLY);
  long n = fd < 0 ? -1 : read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  if (n <= 0 || strncmp(buf, "MemTotal:", 9))
    return 0;
  buf[n] = 0;
  unsigned long kib = 0;
  for (const char *p = buf + 9; *p && *p != '\n'; p++)
    if (*p >= '0' && *p <= '9')
      kib = kib * 10 + unsigned(*p - '0');
  return kib;
}

void set_oom_score_adj(const char *value) {
  long fd = open("/proc/self/oom_score_adj", O_WRONLY);
  if (fd >= 0)
    write(int(fd), value, strlen(value));
  close(int(fd));
}

// Runs one ring request in a child that asks to be chosen first. Returns the
// wait status; the child exits with the request's error number (0: the ring
// was made, which memory this size cannot hold).
int run_request(const ring_req_t &req) {
  long pid = fork();
  if (pid == 0) {
    set_oom_score_adj("1000");
    long fd = zu_syscall(NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
    if (fd < 0)
      exit(100);
    long r = zu_syscall(NR_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, long(&req), sizeof(req));
    exit(int(-r));
  }
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return status;
}

}  // namespace

int main(int, char **, char **) {
  unsigned long ram_kib = mem_total_kib();
  CHECK(ram_kib > 0);
  long bystander = fork();
  if (bystander == 0) {
    for (;;)
      zu_syscall(NR_pause);
  }
  CHECK(bystander > 0);

  const ring_req_t requests[] = {
      {4096, 0x100000, 4096, 0x100000},                             // 4 GiB in pages
      {4u << 20, u32(ram_kib / 4096 + 1), 4u << 20, u32(ram_kib / 4096 + 1)},  // 4 MiB blocks past RAM
  };
  for (const ring_req_t &req : requests) {
    int s = run_request(req);
    bool enomem = s >= 0 && exited(s) && exit_code(s) == ENOMEM;
    bool killed = s >= 0 && !exited(s) && term_signal(s) == SIGKILL;
    if (!enomem && !killed)
      printf("board_ring_oom: %u blocks of %u bytes: wait status 0x%x\n", req.block_count, req.block_size, s);
    CHECK(enomem || killed);
    int bs = 0;
    CHECK(wait4(bystander, &bs, WNOHANG) == 0);  // the bystander lives on
  }
  kill(bystander, SIGKILL);
  int bs = 0;
  CHECK(wait4(bystander, &bs, 0) == bystander && !exited(bs) && term_signal(bs) == SIGKILL);
  return failures ? 1 : 0;
}
