// Shared by the two boards of tests/boot/neigh_confirm_boot.py: the
// addresses on their wire, eth0 set up with a board's own MAC address, and
// the small calls both make.
#pragma once

#include "board_common.h"

namespace zu {

inline constexpr int AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1;
inline constexpr u32 SENDER = addr4(10, 79, 6, 1), PEER = addr4(10, 79, 6, 2);
inline constexpr u16 TCP_PORT = 5001, UDP_PORT = 5002;
// The sender's TCP phase lasts this long, its echo phase until the peer
// says "end"; the neighbour entries stay reachable only 0.5 to 1.5 s unless
// confirmed.
inline constexpr long PHASE_MS = 6000;

// Both boards come with the same MAC address: each takes the last byte of
// its IPv4 address as the last byte of its MAC address, then eth0 comes up.
inline bool confirm_eth0_up(u32 addr) {
  struct {
    char name[16];
    u16 family;
    u8 data[14];
    u8 pad[8];
  } r{};
  long ctl = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  snprintf(r.name, sizeof r.name, "eth0");
  bool ok = zu_syscall(NR_ioctl, ctl, SIOCGIFHWADDR, long(&r)) == 0;
  r.data[5] = u8(addr & 0xff);
  ok = zu_syscall(NR_ioctl, ctl, SIOCSIFHWADDR, long(&r)) == 0 && ok;
  close(int(ctl));
  return eth0_up(addr) && ok;
}

inline bool write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  long n = long(strlen(text));
  bool ok = write(int(fd), text, size_t(n)) == n;
  close(int(fd));
  return ok;
}

}  // namespace zu
