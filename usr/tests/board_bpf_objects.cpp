// The qvlyn-g board's side of the compiled-program tap test: eth0 up with
// 10.74.0.1/24, a UDP socket on port 5000 filtered by count.o's counting
// socket filter, one on port 9 without a filter, and xdp.o's programs
// loaded. The host harness drives it over the console:
// "recv N TAG" waits (up to 10 s of board time) for N datagrams on port 5000
// and prints each, then the filter's counts and "received TAG"; "xdp
// discard", "xdp echo" and "xdp off" attach a program to eth0 or detach it;
// "counters TAG" prints the XDP programs' maps, what port 9 received and
// "counted TAG"; "quit" ends the run.
#define ZU_PROGRAM "board_bpf_objects"
#include <zbpf.h>

#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_ATTACH_BPF = 50, SO_RCVTIMEO = 0x1006;
constexpr long MAP_GET_NEXT_KEY = 4;

zbpf::object filter_obj, xdp_obj;
alignas(8) u8 file[32768];

struct sockaddr_in_t {
  u16 family, port;
  u32 addr;
  u8 zero[8];
};

long udp_socket(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in_t a = {AF_INET, port, 0, {}};
  CHECK(fd >= 0 && zu_syscall(NR_bind, fd, long(&a), sizeof(a)) == 0);
  struct {
    long sec, usec;
  } timeout = {10, 0};
  CHECK(zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)) == 0);
  return fd;
}

// Reads /lib/bpf/NAME.o and creates its maps.
bool open_object(zbpf::object &o, const char *name, u8 *buf) {
  char path[64];
  snprintf(path, sizeof path, "/lib/bpf/%s.o", name);
  long n = zbpf::read_file(path, buf, sizeof file);
  if (n < 0 || o.parse(buf, u32(n)) || o.create_maps()) {
    printf("board_bpf_objects: FAILED: %s: %ld %s\n", path, n, o.why ? o.why : "");
    failures++;
    return false;
  }
  return true;
}

long load(zbpf::object &o, const char *section) {
  long fd = o.load(section);
  if (fd < 0) {
    char line[160];
    printf("board_bpf_objects: FAILED: %s: %ld \"%s\"\n", section, fd, o.last_log_line(line, sizeof line));
    failures++;
  }
  return fd;
}

struct tally {
  u64 packets, bytes;
};

// Every key of the counting filter's map with its datagrams and bytes.
void print_counts() {
  long counts = filter_obj.map("counts");
  u32 key = 0, next = 0;
  zbpf::attr a;
  for (bool first = true;; first = false) {
    zbpf::clear(&a, sizeof a);
    a.elem = {u32(counts), 0, first ? 0 : zbpf::ptr(&key), zbpf::ptr(&next), 0};
    if (zbpf::sys_bpf(MAP_GET_NEXT_KEY, a))
      break;
    tally t = {};
    CHECK(zbpf::lookup(counts, &next, &t) == 0);
    printf("board_bpf_objects: count %c %lu %lu\n", char(next), (unsigned long)t.packets, (unsigned long)t.bytes);
    key = next;
  }
}

u64 array_value(const char *map) {
  u32 zero = 0;
  u64 v = 0;
  CHECK(zbpf::lookup(xdp_obj.map(map), &zero, &v) == 0);
  return v;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(eth0_up(addr4(10, 74, 0, 1)));
  alignas(8) static u8 xdp_file[32768];
  bool ready = open_object(filter_obj, "count", file) && open_object(xdp_obj, "xdp", xdp_file);
  long filter = ready ? load(filter_obj, "socket/count") : -1;
  long discard = ready ? load(xdp_obj, "xdp/discard") : -1;
  long echo = ready ? load(xdp_obj, "xdp/echo") : -1;
  long rx = udp_socket(5000), nine = udp_socket(9);
  int fd = int(filter);
  CHECK(zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, long(&fd), sizeof(fd)) == 0);
  struct {
    char name[16];
    int index;
    u8 pad[12];
  } req = {"eth0", 0, {}};
  CHECK(zu_syscall(NR_ioctl, rx, SIOCGIFINDEX, long(&req)) == 0);
  const int eth0 = req.index;
  printf("board_bpf_objects: ready\n");
  char cmd[32];
  while (read_line(cmd, sizeof cmd)) {
    if (!strncmp(cmd, "recv ", 5)) {
      int want = cmd[5] - '0';
      const char *tag = cmd[6] ? cmd + 7 : "";
      for (int i = 0; i < want; i++) {
        char got[64] = {};
        long n = zu_syscall(NR_recvfrom, rx, long(got), sizeof(got) - 1, 0, 0, 0);
        if (n < 0) {
          printf("board_bpf_objects: recv %ld\n", n);
          break;
        }
        printf("board_bpf_objects: got %s\n", got);
      }
      print_counts();
      printf("board_bpf_objects: received %s\n", tag);
    } else if (!strcmp(cmd, "xdp discard") || !strcmp(cmd, "xdp echo")) {
      CHECK(zbpf::attach_xdp(eth0, int(cmd[4] == 'd' ? discard : echo)) == 0);
      printf("board_bpf_objects: attached %s\n", cmd + 4);
    } else if (!strcmp(cmd, "xdp off")) {
      CHECK(zbpf::attach_xdp(eth0, -1) == 0);
      printf("board_bpf_objects: detached\n");
    } else if (!strncmp(cmd, "counters", 8)) {
      char got[64];
      long n = zu_syscall(NR_recvfrom, nine, long(got), sizeof(got), znl::MSG_DONTWAIT, 0, 0);
      printf("board_bpf_objects: dropped %lu passed %lu port9 %ld\n", (unsigned long)array_value("dropped"),
             (unsigned long)array_value("passed"), n);
      long echoed = xdp_obj.map("echoed");
      constexpr u32 senders[] = {40007, 40008};
      for (u32 port : senders) {
        u64 v = 0;
        long r = zbpf::lookup(echoed, &port, &v);
        printf("board_bpf_objects: echoed %u %ld %lu\n", port, r, (unsigned long)v);
      }
      printf("board_bpf_objects: counted %s\n", cmd[8] ? cmd + 9 : "");
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  if (!failures)
    printf("board_bpf_objects: ok\n");
  return failures ? 1 : 0;
}
