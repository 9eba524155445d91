// The sending board of tests/boot/neigh_confirm_boot.py. eth0 takes
// 10.79.6.1 with neighbour entries reachable for 0.5 to 1.5 s
// (base_reachable_time_ms 1000) and probed 1 s after going stale. It
//   connects to the peer's port 5001 (retrying while the peer boots) and
//   writes 4 KiB every 10 ms for 6 s, the peer's ACKs advancing all along:
//   "tcp N bytes";
//   then answers every datagram to its port 5002 with the same bytes sent
//   with MSG_CONFIRM (the peer answered, so it is there) until one reads
//   "end": "echoed N".
// No ARP request may leave it from its first data segment to its last echo:
// the capture of its port shows that.
#define ZU_PROGRAM "board_confirm_sender"
#include "board_confirm_common.h"

using namespace zu;

namespace {

constexpr int MSG_CONFIRM = 0x800, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;

u8 data[4096];

long connect_peer() {
  sin_t peer = {AF_INET, TCP_PORT, PEER, {}};
  for (int attempt = 0; attempt < 600; attempt++) {
    long s = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
    if (zu_syscall(NR_connect, s, long(&peer), sizeof(peer)) == 0)
      return s;
    close(int(s));
    idle_ms(50);
  }
  return -1;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(confirm_eth0_up(SENDER));
  CHECK(write_text("/proc/sys/net/ipv4/neigh/eth0/base_reachable_time_ms", "1000"));
  CHECK(write_text("/proc/sys/net/ipv4/neigh/eth0/delay_first_probe_time", "1"));
  long u = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sin_t here = {AF_INET, UDP_PORT, 0, {}};
  CHECK(zu_syscall(NR_bind, u, long(&here), sizeof(here)) == 0);

  long s = connect_peer();
  CHECK(s >= 0);
  if (s < 0)
    return 1;
  for (u32 i = 0; i < sizeof(data); i++)
    data[i] = u8(i * 7);
  long sent = 0;
  for (long end = now_ms() + PHASE_MS; now_ms() < end;) {
    long n = zu_syscall(NR_sendto, s, long(data), long(sizeof(data)), 0, 0, 0);
    CHECK(n == long(sizeof(data)));
    if (n <= 0)
      break;
    sent += n;
    idle_ms(10);
  }
  printf("board_confirm_sender: tcp %ld bytes\n", sent);
  CHECK(zu_syscall(NR_shutdown, s, 1) == 0);
  char c;
  CHECK(zu_syscall(NR_recvfrom, s, long(&c), 1, 0, 0, 0) == 0);  // the peer read all and closed
  close(int(s));

  struct {
    long sec, usec;
  } timeout = {5, 0};
  CHECK(zu_syscall(NR_setsockopt, u, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)) == 0);
  long echoed = 0;
  for (;;) {
    char buf[64];
    sin_t from{};
    int flen = sizeof(from);
    long n = zu_syscall(NR_recvfrom, u, long(buf), long(sizeof(buf)), 0, long(&from), long(&flen));
    CHECK(n > 0);
    if (n <= 0)
      break;
    if (n == 3 && !strncmp(buf, "end", 3))
      break;
    CHECK(zu_syscall(NR_sendto, u, long(buf), n, MSG_CONFIRM, long(&from), sizeof(from)) == n);
    echoed++;
  }
  printf("board_confirm_sender: echoed %ld\n", echoed);
  close(int(u));
  return failures ? 1 : 0;
}
