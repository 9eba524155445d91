// Socket filters replaced thousands of times, then the board left idle: an
// unprivileged process attaches 3800 classic filters in turn to one UDP
// socket (each SO_ATTACH_FILTER replacing the last) and exits, with the
// compiler off and on in alternate rounds. Every replaced filter is freed
// after a grace period, and its program block from the system workqueue;
// both must have finished after 5 s of idling by the board's clock, with no
// other work to push them. What may stay is what the vmalloc allocator
// keeps by design until 8192 pages of freed ranges have gathered: the
// records of those ranges and the slab pages they keep, about 3.7 MB at
// most here. A filter or program that is never freed (a page or more each),
// or a grace period that idle never ends, leaves far more than the bound.
#include "board_common.h"

using namespace zu;

namespace {

int failures;

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_ATTACH_FILTER = 26;
constexpr int ROUNDS = 8, ATTACHES = 3800;
constexpr unsigned long HELD_BOUND_KIB = 6144;

struct sock_filter {
  u16 code;
  u8 jt, jf;
  u32 k;
};
struct sock_fprog {
  u16 len;
  const sock_filter *filter;
};

bool set_jit(const char *text) { return put_file("/proc/sys/net/core/bpf_jit_enable", text) == long(strlen(text)); }

// A child as uid 65534 attaches the filters; its exit status: 0, or the
// attach that failed (1-based, capped) with 255 for a failed set-up.
int attach_round() {
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534))
      zu_syscall(NR_exit, 255);
    long s = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
      zu_syscall(NR_exit, 255);
    // 15 additions and a return of A: a block of one page either way.
    static sock_filter f[16];
    for (u32 i = 0; i < 15; i++)
      f[i] = {0x04, 0, 0, i + 1};
    f[15] = {0x16, 0, 0, 0};
    sock_fprog prog = {16, f};
    for (int i = 0; i < ATTACHES; i++)
      if (zu_syscall(NR_setsockopt, s, SOL_SOCKET, SO_ATTACH_FILTER, long(&prog), sizeof prog))
        zu_syscall(NR_exit, i < 254 ? i + 1 : 254);
    zu_syscall(NR_exit, 0);
  }
  int st = -1;
  if (pid < 0 || wait4(pid, &st, 0) != pid)
    return -1;
  return st;
}

}  // namespace

int main(int, char **, char **) {
  idle_ms(1000);  // what the boot left to free goes first
  unsigned long start = meminfo_kib("MemFree"), start_slab = meminfo_kib("Slab");
  if (!start) {
    printf("board_filter_idle: FAILED: no MemFree in /proc/meminfo\n");
    return 1;
  }
  for (int r = 0; r < ROUNDS; r++) {
    const char *jit = r & 1 ? "1" : "0";
    if (!set_jit(jit)) {
      printf("board_filter_idle: FAILED: bpf_jit_enable %s not taken\n", jit);
      failures++;
    }
    int st = attach_round();
    if (st != 0) {
      printf("board_filter_idle: FAILED: round %d (jit %s): child wait status 0x%x\n", r + 1, jit, st);
      failures++;
    }
    idle_ms(5000);
    unsigned long now = meminfo_kib("MemFree"), slab = meminfo_kib("Slab");
    unsigned long held = now < start ? start - now : 0;
    printf("board_filter_idle: round %d (jit %s): MemFree %lu -> %lu kB, Slab %lu -> %lu kB after 5 s idle\n", r + 1,
           jit, start, now, start_slab, slab);
    if (held > HELD_BOUND_KIB) {
      printf("board_filter_idle: FAILED: round %d: %lu kB still held after idling, bound %lu kB\n", r + 1, held,
             HELD_BOUND_KIB);
      failures++;
    }
  }
  set_jit("0");
  return failures ? 1 : 0;
}
