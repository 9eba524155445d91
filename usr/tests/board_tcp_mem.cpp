// TCP's memory limit against an unprivileged user on loopback. A child as
// uid 65534 (default limits: 1024 descriptors) opens 509 loopback
// connections, then writes both ends of each until every write would block,
// and reads nothing. The memory this takes beyond the idle connections must
// stay within tcp_mem's hard limit (its third figure, in pages), the eighth
// beyond it that the charges keeping a socket going may take, and a small
// margin for what the pages do not count (packet heads, slab rounding); a
// root bystander lives on and no process is killed. Root raises fs.file-max
// first, above what the user's connections need.
// When the child ends its memory comes back, and a root loopback connection
// carries data again. Run by name (usr_boot.py --board qvpim --append
// board_tcp_mem board_tcp_mem).
#define ZU_PROGRAM "board_tcp_mem"
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, MSG_DONTWAIT = 0x40, WNOHANG = 1;
constexpr u32 LOOPBACK = 0x7f000001;
constexpr u16 PORT = 7190;
constexpr int CONNECTIONS = 509;
// What the written state may take beyond tcp_mem[2] pages and an eighth, in KiB.
constexpr unsigned long MARGIN_KIB = 512;
// What may stay held after the child ended, in KiB (slab pages kept).
constexpr unsigned long KEPT_KIB = 1024;

long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }

char chunk[16384];

// The unprivileged child: builds the connections, says "i" on done, waits
// for a byte, fills them, says "f" with the bytes written, waits again.
[[noreturn]] void user(int up, int down) {
  if (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534))
    zu_syscall(NR_exit, 2);
  static long fds[2 * CONNECTIONS];
  int n = 0;
  long ls = tcp();
  sin_t a = {AF_INET, PORT, LOOPBACK, {}};
  if (ls < 0 || zu_syscall(NR_bind, ls, long(&a), sizeof(a)) || zu_syscall(NR_listen, ls, 8))
    zu_syscall(NR_exit, 3);
  for (int i = 0; i < CONNECTIONS; i++) {
    long c = tcp();
    if (c < 0 || zu_syscall(NR_connect, c, long(&a), sizeof(a)))
      zu_syscall(NR_exit, 4);
    long s = zu_syscall(NR_accept, ls, 0, 0);
    if (s < 0)
      zu_syscall(NR_exit, 5);
    fds[n++] = c;
    fds[n++] = s;
  }
  close(int(ls));
  char b = 'i';
  write(up, &b, 1);
  read(down, &b, 1);
  for (unsigned i = 0; i < sizeof chunk; i++)
    chunk[i] = char('a' + i % 23);
  unsigned long total = 0;
  // Rounds over every end until none takes another byte.
  for (int round = 0; round < 50; round++) {
    unsigned long before = total;
    for (int i = 0; i < n; i++) {
      for (;;) {
        long w = zu_syscall(NR_sendto, fds[i], long(chunk), sizeof chunk, MSG_DONTWAIT, 0, 0);
        if (w <= 0)
          break;
        total += unsigned(w);
      }
    }
    if (total == before)
      break;
    idle_ms(20);
  }
  char report[32];
  int len = snprintf(report, sizeof report, "f%lu", total);
  write(up, report, size_t(len));
  read(down, &b, 1);
  zu_syscall(NR_exit, 0);
  __builtin_unreachable();
}

// A root loopback connection carries 64 KiB; true when all arrived.
bool root_transfer() {
  long ls = tcp();
  sin_t a = {AF_INET, u16(PORT + 1), LOOPBACK, {}};
  bool ok = ls >= 0 && !zu_syscall(NR_bind, ls, long(&a), sizeof(a)) && !zu_syscall(NR_listen, ls, 1);
  long c = tcp();
  ok = ok && c >= 0 && !zu_syscall(NR_connect, c, long(&a), sizeof(a));
  long s = ok ? zu_syscall(NR_accept, ls, 0, 0) : -1;
  ok = ok && s >= 0;
  unsigned long got = 0;
  for (int i = 0; ok && i < 4; i++) {
    ok = write(int(c), chunk, sizeof chunk) == long(sizeof chunk);
    for (unsigned long want = got + sizeof chunk; ok && got < want;) {
      long r = read(int(s), chunk, sizeof chunk);
      ok = r > 0;
      got += r > 0 ? unsigned(r) : 0;
    }
  }
  close(int(c));
  close(int(s));
  close(int(ls));
  return ok && got == 4 * sizeof chunk;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(set_up_lo());
  // The board's start-up fs.file-max stops an unprivileged user long before
  // 509 connections: root raises it, as it may, so that TCP's own limit is
  // the one the user meets.
  long fm = open("/proc/sys/fs/file-max", O_WRONLY);
  CHECK(fm >= 0 && write(int(fm), "8192\n", 5) == 5);
  if (fm >= 0)
    close(int(fm));
  unsigned long mem[3];
  if (!read_tcp_mem(mem)) {
    printf("board_tcp_mem: FAILED: tcp_mem unreadable\n");
    return 1;
  }
  long bystander = fork();
  if (bystander == 0) {
    for (;;)
      idle_ms(1000);
  }
  idle_ms(500);
  unsigned long start = meminfo_kib("MemFree");
  int up[2], down[2];
  CHECK(zu_syscall(NR_pipe2, long(up), 0) == 0 && zu_syscall(NR_pipe2, long(down), 0) == 0);
  long child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    user(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  char msg[32] = {};
  CHECK(read(up[0], msg, 1) == 1 && msg[0] == 'i');
  idle_ms(200);
  unsigned long idle = meminfo_kib("MemFree");
  write(down[1], "g", 1);
  long n = read(up[0], msg, sizeof msg - 1);
  msg[n > 0 ? n : 0] = 0;
  CHECK(n > 1 && msg[0] == 'f');
  idle_ms(200);
  unsigned long full = meminfo_kib("MemFree");
  unsigned long taken = idle > full ? idle - full : 0;
  unsigned long bound = mem[2] * 4 * 9 / 8 + MARGIN_KIB;
  printf("board_tcp_mem: tcp_mem %lu %lu %lu pages; MemFree %lu kB at the start, %lu kB with %d idle connections, "
         "%lu kB written (%s bytes): %lu kB taken, bound %lu kB\n",
         mem[0], mem[1], mem[2], start, idle, CONNECTIONS, full, msg + 1, taken, bound);
  CHECK(taken <= bound);
  int st = 0;
  CHECK(wait4(bystander, &st, WNOHANG) == 0);  // root's process lives on
  bool user_alive = wait4(child, &st, WNOHANG) == 0;
  CHECK(user_alive);  // and so does the user's
  if (user_alive) {
    write(down[1], "q", 1);
    CHECK(wait4(child, &st, 0) == child && exited(st) && exit_code(st) == 0);
  }
  idle_ms(1000);
  unsigned long after = meminfo_kib("MemFree");
  printf("board_tcp_mem: MemFree %lu kB after the user's process ended\n", after);
  CHECK(after + KEPT_KIB >= start);
  CHECK(root_transfer());
  CHECK(wait4(bystander, &st, WNOHANG) == 0);
  kill(bystander, SIGKILL);
  wait4(bystander, &st, 0);
  CHECK(!kmsg_has("invoked oom-killer"));
  return failures ? 1 : 0;
}
