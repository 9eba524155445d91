// The peer board of tests/boot/neigh_confirm_boot.py. eth0 takes 10.79.6.2;
// the program reads the sender's stream on port 5001 to its end ("tcp N
// bytes"), then pings the sender's echo port 5002 from a connected UDP
// socket, one datagram every 50 ms, for 6 s, and sends "end" ("N pings").
#define ZU_PROGRAM "board_confirm_peer"
#include "board_confirm_common.h"

using namespace zu;

namespace {

constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;

u8 buf[16384];

long read_stream() {
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t here = {AF_INET, TCP_PORT, 0, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&here), sizeof(here)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  long s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(s >= 0);
  long total = 0;
  for (;;) {
    long n = zu_syscall(NR_recvfrom, s, long(buf), long(sizeof(buf)), 0, 0, 0);
    if (n <= 0)
      break;
    total += n;
  }
  close(int(s));
  close(int(ls));
  return total;
}

// One ping and its echo; whether the echo came.
bool ping(long u) {
  CHECK(zu_syscall(NR_sendto, u, long("ping"), 4, 0, 0, 0) == 4);
  char echo[8];
  return zu_syscall(NR_recvfrom, u, long(echo), long(sizeof(echo)), 0, 0, 0) == 4;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(confirm_eth0_up(PEER));
  printf("board_confirm_peer: tcp %ld bytes\n", read_stream());

  long u = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sin_t sender = {AF_INET, UDP_PORT, SENDER, {}};
  CHECK(zu_syscall(NR_connect, u, long(&sender), sizeof(sender)) == 0);
  struct {
    long sec, usec;
  } timeout = {2, 0};
  CHECK(zu_syscall(NR_setsockopt, u, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)) == 0);
  int pings = 0, echoes = 0;
  for (long start = now_ms(); now_ms() - start < PHASE_MS; pings++) {
    echoes += ping(u);
    idle_ms(50);
  }
  CHECK(echoes == pings);
  CHECK(zu_syscall(NR_sendto, u, long("end"), 3, 0, 0, 0) == 3);
  printf("board_confirm_peer: %d pings\n", pings);
  close(int(u));
  return failures ? 1 : 0;
}
