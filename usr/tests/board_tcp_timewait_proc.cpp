// /proc/net/tcp's TIME-WAIT line: a loopback connection whose client closes
// first leaves a TIME-WAIT record once the server closes too; its line
// shows state 06, timer 03 and between 1 and 6000 ticks (60 s) to go. Run by name
// (usr_boot.py --append board_tcp_timewait_proc board_tcp_timewait_proc).
#define ZU_PROGRAM "board_tcp_timewait_proc"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr u32 LOOPBACK = 0x7f000001;

long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }

u32 hex(const char *p, int n) {
  u32 v = 0;
  for (int i = 0; i < n; i++)
    v = v << 4 | u32(p[i] <= '9' ? p[i] - '0' : (p[i] | 0x20) - 'a' + 10);
  return v;
}

char text[16384];

}  // namespace

int main(int, char **, char **) {
  CHECK(set_up_lo());
  long ls = tcp();
  sin_t a = {AF_INET, 7080, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 2) == 0);
  long c = tcp();
  CHECK(zu_syscall(NR_connect, c, long(&a), sizeof(a)) == 0);
  long s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(s >= 0);
  close(int(c));
  long ts[2] = {0, 200000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
  close(int(s));
  zu_syscall(NR_nanosleep, long(ts), 0);
  long fd = open("/proc/net/tcp", 0);
  long n = 0, r;
  while (fd >= 0 && (r = read(int(fd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  text[n] = 0;
  close(int(fd));
  bool found = false;
  for (long at = 150; at + 150 <= n; at += 150) {
    const char *l = text + at + 6;  // "%4d: "
    // local 7F000001:xxxx remote 7F000001:1BA8, state, queues, timer.
    if (strncmp(l + 14, "7F000001:1BA8 06 ", 17) || strncmp(l + 49, "03:", 3))
      continue;
    u32 ticks = hex(l + 52, 8);
    CHECK(ticks > 0 && ticks <= 6000);
    found = true;
  }
  CHECK(found);
  close(int(ls));
  return failures ? 1 : 0;
}
