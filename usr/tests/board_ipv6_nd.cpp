// The qvlyn-g board's eth0 (GE1) brought up for a host peer that watches
// neighbour discovery on its cable: the link-local address's DAD probes go
// out once the link is up. The harness ends the run with "quit" on the
// console.
#include "board_common.h"

using namespace zu;

namespace {

}  // namespace

int main(int, char **, char **) {
  bool up = eth0_up(addr4(10, 63, 0, 1));
  if (!up)
    printf("board_ipv6_nd: FAILED: eth0 did not come up\n");
  printf("board_ipv6_nd: ready\n");
  char cmd[32];
  while (read_line(cmd, sizeof(cmd)))
    if (!strcmp(cmd, "quit"))
      break;
  if (up)
    printf("board_ipv6_nd: ok\n");
  return up ? 0 : 1;
}
