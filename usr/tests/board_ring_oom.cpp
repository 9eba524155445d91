// Packet rings and the board's memory. First, rings made and closed in every
// shape (one ring, both in either order, both mapped and closed before the
// unmap, both with one removed by a zero request first), in each ring
// version: free memory comes back after each shape's rounds. Then rings
// larger than the board's memory: a 4 GiB receive ring of pages and receive
// and transmit rings of 4 MiB blocks one block larger than RAM. Each request
// runs in a child that volunteers as the first out-of-memory victim; the
// request must end in ENOMEM or in that child's death, the system must stay
// up, a bystander process must outlive every request, and the memory the
// failed set-ups took must come back.
#define ZU_PROGRAM "board_ring_oom"
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_PACKET = 17, SOCK_RAW = 3, SOL_PACKET = 263, PACKET_RX_RING = 5, PACKET_TX_RING = 13;
constexpr int PACKET_VERSION = 10, PROT_RW = 3, MAP_SHARED = 1;
constexpr int WNOHANG = 1;
constexpr unsigned short ETH_P_ALL = 3;  // already in network order on this processor

struct ring_req_t {
  u32 block_size, block_count, frame_size, frame_count;
  u32 retire_tmo = 0, priv = 0, features = 0;  // version 3 only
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

// The rings of the rounds: a receive ring of one page and a transmit ring of
// four 64 KiB blocks, whose 256 KiB a lost ring would show.
constexpr ring_req_t rx_ring = {4096, 1, 2048, 2}, tx_ring = {65536, 4, 2048, 128};
constexpr unsigned long rings_bytes = 4096 + 65536 * 4;

long set_ring(long fd, int option, const ring_req_t &r, int version) {
  // Version 3 takes the longer request.
  return zu_syscall(NR_setsockopt, fd, SOL_PACKET, option, long(&r), version == 2 ? 28 : 16);
}

// How a round ends after its rings are set: a close; a mapping of both
// rings, the close, a write into the mapping and the unmap (the socket is
// released with its last mapping); or one ring removed by a zero request
// and then the close.
enum class ending { close, mapped, remove_rx, remove_tx };

struct shape {
  const char *name;
  int first, second;  // ring options, in the order set; 0 for none
  ending end;
};

// One round on a fresh socket; false (with a line) when a step fails.
bool ring_round(const shape &sh, int version) {
  long fd = zu_syscall(NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
  if (fd < 0) {
    printf("board_ring_oom: socket: %ld\n", fd);
    return false;
  }
  bool ok = zu_syscall(NR_setsockopt, fd, SOL_PACKET, PACKET_VERSION, long(&version), 4) == 0;
  const int options[] = {sh.first, sh.second};
  for (int option : options)
    if (option && set_ring(fd, option, option == PACKET_RX_RING ? rx_ring : tx_ring, version) != 0)
      ok = false;
  const ring_req_t none{};
  switch (sh.end) {
    case ending::close:
      break;
    case ending::mapped: {
      long m = zu_syscall(NR_mmap, 0, long(rings_bytes), PROT_RW, MAP_SHARED, fd, 0);
      if (m < 0 && m > -4096) {
        ok = false;
        break;
      }
      close(int(fd));
      fd = -1;
      auto *p = reinterpret_cast<volatile u8 *>(m);
      p[0] = 1;
      p[rings_bytes - 1] = 1;
      ok = zu_syscall(NR_munmap, m, long(rings_bytes)) == 0 && ok;
      break;
    }
    case ending::remove_rx:
    case ending::remove_tx:
      ok = set_ring(fd, sh.end == ending::remove_rx ? PACKET_RX_RING : PACKET_TX_RING, none, version) == 0 && ok;
      break;
  }
  if (fd >= 0)
    close(int(fd));
  if (!ok)
    printf("board_ring_oom: %s, version %d: a ring step failed\n", sh.name, version + 1);
  return ok;
}

// Each shape in each version: a first round for the caches, then rounds
// that must give back all they took; a lost transmit ring is 256 KiB a round.
// The first shape that loses memory ends the rounds, before the losses fill
// a small board.
void ring_rounds() {
  constexpr int rounds = 4;
  constexpr unsigned long slack_kib = 128;
  const shape shapes[] = {
      {"receive ring", PACKET_RX_RING, 0, ending::close},
      {"transmit ring", PACKET_TX_RING, 0, ending::close},
      {"both rings", PACKET_RX_RING, PACKET_TX_RING, ending::close},
      {"both rings, transmit first", PACKET_TX_RING, PACKET_RX_RING, ending::close},
      {"both rings mapped", PACKET_RX_RING, PACKET_TX_RING, ending::mapped},
      {"both rings, receive removed", PACKET_RX_RING, PACKET_TX_RING, ending::remove_rx},
      {"both rings, transmit removed", PACKET_RX_RING, PACKET_TX_RING, ending::remove_tx},
  };
  for (const shape &sh : shapes) {
    for (int version = 0; version < 3; version++) {
      CHECK(ring_round(sh, version));
      unsigned long before = meminfo_kib("MemFree");
      for (int i = 0; i < rounds; i++)
        CHECK(ring_round(sh, version));
      unsigned long after = meminfo_kib("MemFree");
      CHECK(before > 0);
      if (after + slack_kib < before) {
        printf("board_ring_oom: FAILED: %s, version %d: free memory %lu kB before %d rounds, %lu kB after\n", sh.name,
               version + 1, before, rounds, after);
        failures++;
        return;
      }
    }
  }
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
  ring_rounds();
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
