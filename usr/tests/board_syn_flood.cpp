// A listener on the qvlyn-g board's eth0 for a SYN flood from the LAN
// (tests/boot/syn_flood_boot.py): eth0 takes 10.112.2.2/16 and a root child
// serves port 7000, answering each connection's first read with "pong" and
// closing it. The host harness drives the program over the console, one
// command a line:
//   "mem"   prints "board_syn_flood: mem FREE SLAB RX" (MemFree and Slab in
//           kB, the packets eth0 received);
//   "quit"  prints "board_syn_flood: server alive" when the serving child
//           still runs, ends it and the run.
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x0004, WNOHANG = 1;
constexpr u16 PORT = 7000;

// The packets eth0 received, from /proc/net/dev.
unsigned long eth0_rx() {
  static char text[4096];
  if (slurp("/proc/net/dev", text, sizeof text) <= 0)
    return 0;
  for (const char *p = text; *p; p++) {
    if (strncmp(p, "eth0:", 5))
      continue;
    p += 5;
    for (int field = 0; field < 2; field++) {  // bytes, then packets
      while (*p == ' ')
        p++;
      unsigned long v = 0;
      for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + unsigned(*p - '0');
      if (field == 1)
        return v;
    }
  }
  return 0;
}

[[noreturn]] void serve(long ls) {
  for (;;) {
    long s = zu_syscall(NR_accept, ls, 0, 0);
    if (s < 0)
      continue;
    char buf[64];
    if (read(int(s), buf, sizeof buf) > 0)
      write(int(s), "pong\n", 5);
    close(int(s));
  }
}

}  // namespace

int main(int, char **, char **) {
  if (!eth0_up(addr4(10, 112, 2, 2), addr4(255, 255, 0, 0))) {
    printf("board_syn_flood: FAILED: eth0 not set up\n");
    return 1;
  }
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  int one = 1;
  zu_syscall(NR_setsockopt, ls, SOL_SOCKET, SO_REUSEADDR, long(&one), sizeof one);
  sin_t a = {AF_INET, PORT, 0, {}};
  if (ls < 0 || zu_syscall(NR_bind, ls, long(&a), sizeof a) || zu_syscall(NR_listen, ls, 128)) {
    printf("board_syn_flood: FAILED: no listener on port %u\n", PORT);
    return 1;
  }
  long server = fork();
  if (server == 0)
    serve(ls);
  close(int(ls));
  printf("board_syn_flood: ready\n");
  char line[64];
  int st = 0;
  while (read_line(line, sizeof line)) {
    if (!strcmp(line, "mem")) {
      printf("board_syn_flood: mem %lu %lu %lu\n", meminfo_kib("MemFree"), meminfo_kib("Slab"), eth0_rx());
    } else if (!strcmp(line, "quit")) {
      if (wait4(server, &st, WNOHANG) == 0)
        printf("board_syn_flood: server alive\n");
      break;
    }
  }
  kill(server, SIGKILL);
  wait4(server, &st, 0);
  return 0;
}
