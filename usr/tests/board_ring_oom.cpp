// Packet rings larger than the board's memory: a 4 GiB receive ring of pages
// and receive and transmit rings of 4 MiB blocks one block larger than RAM.
// Each request runs in a child that volunteers as the first out-of-memory
// victim; the request must end in ENOMEM or in that child's death, the
// system must stay up, a bystander process must outlive every request, and
// the memory the failed set-ups took must come back.
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_PACKET = 17, SOCK_RAW = 3, SOL_PACKET = 263, PACKET_RX_RING = 5, PACKET_TX_RING = 13;
constexpr int WNOHANG = 1;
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
struct request {
  int option;
  ring_req_t ring;
};

void set_oom_score_adj(const char *value) {
  long fd = open("/proc/self/oom_score_adj", O_WRONLY);
  if (fd >= 0)
    write(int(fd), value, strlen(value));
  close(int(fd));
}

// Runs one ring request in a child that asks to be chosen first. Returns the
// wait status; the child exits with the request's error number (0: the ring
// was made, which memory this size cannot hold).
int run_request(const request &req) {
  long pid = fork();
  if (pid == 0) {
    set_oom_score_adj("1000");
    long fd = zu_syscall(NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
    if (fd < 0)
      exit(100);
    long r = zu_syscall(NR_setsockopt, fd, SOL_PACKET, req.option, long(&req.ring), sizeof(req.ring));
    exit(int(-r));
  }
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return status;
}

}  // namespace

int main(int, char **, char **) {
  unsigned long ram_kib = meminfo_kib("MemTotal");
  unsigned long free_before = meminfo_kib("MemFree");
  CHECK(ram_kib > 0);
  long bystander = fork();
  if (bystander == 0) {
    for (;;)
      zu_syscall(NR_pause);
  }
  CHECK(bystander > 0);

  const u32 past_ram = u32(ram_kib / 4096 + 1);  // 4 MiB blocks, one more than RAM holds
  const request requests[] = {
      {PACKET_RX_RING, {4096, 0x100000, 4096, 0x100000}},  // 4 GiB in pages
      {PACKET_RX_RING, {4u << 20, past_ram, 4u << 20, past_ram}},
      {PACKET_TX_RING, {4u << 20, past_ram, 4u << 20, past_ram}},
  };
  for (const request &req : requests) {
    int s = run_request(req);
    bool enomem = s >= 0 && exited(s) && exit_code(s) == ENOMEM;
    bool killed = s >= 0 && !exited(s) && term_signal(s) == SIGKILL;
    if (!enomem && !killed)
      printf("board_ring_oom: option %d, %u blocks of %u bytes: wait status 0x%x\n", req.option,
             req.ring.block_count, req.ring.block_size, s);
    CHECK(enomem || killed);
    int bs = 0;
    CHECK(wait4(bystander, &bs, WNOHANG) == 0);  // the bystander lives on
  }
  // What the set-ups took is back, but for a little the killed children's
  // deferred frees and the caches may still hold.
  unsigned long free_after = meminfo_kib("MemFree");
  if (free_after + 1024 < free_before)
    printf("board_ring_oom: free memory %lu kB before, %lu kB after\n", free_before, free_after);
  CHECK(free_before > 0 && free_after + 1024 >= free_before);
  kill(bystander, SIGKILL);
  int bs = 0;
  CHECK(wait4(bystander, &bs, 0) == bystander && !exited(bs) && term_signal(bs) == SIGKILL);
  return failures ? 1 : 0;
}
