// eBPF programs written in C and compiled by clang for the big-endian BPF
// target (usr/bpf), loaded from their objects in /lib/bpf by the small
// loader of usr/include/zbpf.h: malformed copies of an object refused with
// the reason; the counting socket filter on a UDP socket on lo (its hash map
// holding each first payload byte's datagrams and bytes, the 'D' datagrams
// dropped), as root and as user 65534 (who may not load the XDP programs);
// the compiled programs the verifier refuses, with the log's last line; and
// the discarding XDP program on lo.
#include <zbpf.h>

using namespace zu;

namespace {

int failures;

#define CHECK_EQ(expr, want)                                                                                  \
  do {                                                                                                        \
    long got_ = long(expr), want_ = long(want);                                                               \
    if (got_ != want_) {                                                                                      \
      printf("bpf_objects: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_, want_);             \
      failures++;                                                                                             \
    }                                                                                                         \
  } while (0)

zbpf::object obj;
alignas(8) u8 file[32768], copy[32768];

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_ATTACH_BPF = 50, SO_RCVTIMEO = 0x1006;
constexpr u32 LOOPBACK = 0x7f000001;

struct sockaddr_in_t {
  u16 family, port;
  u32 addr;
  u8 zero[8];
};

long udp_socket(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in_t a = {AF_INET, port, LOOPBACK, {}};
  if (fd >= 0 && port)
    CHECK_EQ(zu_syscall(NR_bind, fd, long(&a), sizeof(a)), 0);
  struct {
    long sec, usec;
  } timeout = {0, 300000};
  if (fd >= 0)
    CHECK_EQ(zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)), 0);
  return fd;
}

long send_to(long fd, u16 port, const char *text) {
  sockaddr_in_t to = {AF_INET, port, LOOPBACK, {}};
  return zu_syscall(NR_sendto, fd, long(text), long(strlen(text)), 0, long(&to), sizeof(to));
}

long object_file(const char *name) {
  char path[64];
  snprintf(path, sizeof path, "/lib/bpf/%s.o", name);
  long n = zbpf::read_file(path, file, sizeof file);
  if (n < 0)
    printf("bpf_objects: FAILED: %s: %ld\n", path, n);
  return n;
}

// ---- Malformed objects ---------------------------------------------------------------------------

// Where a case writes into a copy of count.o: the ELF header, the header of
// the named section, or the first entry of the program's relocations.
enum class at { file, section, reloc };
struct malformed_case {
  const char *what;
  at where;
  const char *section;  // for at::section
  u32 off, width;
  u64 value;
  long keep;  // bytes of the copy to keep (0: all)
  const char *why;
};

const malformed_case malformed_cases[] = {
    {"truncated header", at::file, nullptr, 0, 0, 0, 63, "not an ELF file"},
    {"little-endian", at::file, nullptr, 5, 1, 1, 0, "not a 64-bit big-endian object"},
    {"another machine", at::file, nullptr, 18, 2, 8, 0, "not a relocatable BPF object"},
    {"section table past the end", at::file, nullptr, 40, 8, 0xfffffff0, 0, "section table outside the file"},
    {"section table cut short", at::file, nullptr, 0, 0, 0, -40, "section table outside the file"},
    {"names index out of range", at::file, nullptr, 62, 2, 0xffff, 0, "section names index out of range"},
    {"program past the end", at::section, "socket/count", 32, 8, 0x7fffff00, 0, "section outside the file"},
    {"program offset wraps", at::section, "socket/count", 24, 8, ~0ull, 0, "section outside the file"},
    {"name outside the names", at::section, "socket/count", 0, 4, 0x7fffffff, 0,
     "section name outside the names section"},
    {"ragged maps", at::section, "maps", 32, 8, 19, 0, "maps section not whole map definitions"},
    {"nine maps", at::section, "maps", 32, 8, 180, 0, "maps section not whole map definitions"},
    {"ragged program", at::section, "socket/count", 32, 8, 12, 0, "program section empty, ragged or too long"},
    {"relocation of another kind", at::reloc, nullptr, 12, 4, 2, 0,
     "relocation of a kind other than a 64-bit map load"},
    {"relocation at the first instruction", at::reloc, nullptr, 0, 8, 0, 0, "relocation not at a 64-bit load"},
    {"relocation past the program", at::reloc, nullptr, 0, 8, 0x10000, 0, "relocation not at a 64-bit load"},
    {"relocation between slots", at::reloc, nullptr, 0, 8, 4, 0, "relocation not at a 64-bit load"},
    {"relocation symbol past the table", at::reloc, nullptr, 8, 4, 1000, 0, "relocation symbol out of range"},
    {"relocation symbol far past the table", at::reloc, nullptr, 8, 4, 0xffffffff, 0,
     "relocation symbol out of range"},
    {"relocation against the null symbol", at::reloc, nullptr, 8, 4, 0, 0,
     "relocation against something other than a map"},
};

void put_be(u8 *p, u32 width, u64 v) {
  for (u32 i = 0; i < width; i++)
    p[i] = u8(v >> (8 * (width - 1 - i)));
}

void malformed_objects() {
  long n = object_file("count");
  if (n < 0)
    return;
  CHECK_EQ(obj.parse(file, u32(n)), 0);
  // Where count.o keeps what the cases change.
  u32 shoff = obj.shoff;
  int prog = obj.find("socket/count"), rel = obj.find(".relsocket/count"), maps = obj.find("maps");
  if (prog <= 0 || rel <= 0 || maps <= 0) {
    printf("bpf_objects: FAILED: count.o lacks its program, relocations or maps\n");
    failures++;
    return;
  }
  u32 rel_at = u32(obj.sec(u32(rel)).offset);
  for (const malformed_case &c : malformed_cases) {
    for (long i = 0; i < n; i++)
      copy[i] = file[i];
    u32 base = 0;
    if (c.where == at::section)
      base = shoff + u32(strcmp(c.section, "maps") ? prog : maps) * 64;
    else if (c.where == at::reloc)
      base = rel_at;
    put_be(copy + base + c.off, c.width, c.value);
    u32 len = u32(c.keep > 0 ? c.keep : n + c.keep);
    long r = obj.parse(copy, len);
    if (r == 0) {
      r = obj.create_maps();
      if (r == 0)
        r = obj.load("socket/count");
      if (r >= 0)
        close(int(r));
      obj.close_maps();
    }
    if (r != -ENOEXEC || !obj.why || strcmp(obj.why, c.why)) {
      printf("bpf_objects: FAILED: %s: %ld, \"%s\"\n", c.what, r, obj.why ? obj.why : "");
      failures++;
    }
  }
}

// ---- The counting socket filter ------------------------------------------------------------------

struct tally {
  u64 packets, bytes;
};

// Datagrams by first byte; the filter keeps all but the 'D' ones.
const char *const datagrams[] = {"apple", "avocado", "banana", "Drop me", "D", "cherry", "apricot"};
struct count_want {
  u32 key;
  u64 packets, bytes;  // bytes include the 8-byte UDP header
};
constexpr count_want counts_want[] = {{'a', 3, 13 + 15 + 15}, {'b', 1, 14}, {'c', 1, 14}, {'D', 2, 15 + 9}};

// Loads count.o, attaches its filter to a socket on lo and checks what the
// socket got and what the map counted; as whoever runs it.
void counting_filter(const char *who, u16 port) {
  long n = object_file("count");
  if (n < 0 || obj.parse(file, u32(n)) != 0 || obj.create_maps() != 0) {
    printf("bpf_objects: FAILED: %s: count.o not ready: %s\n", who, obj.why ? obj.why : "a map refused");
    failures++;
    return;
  }
  long prog = obj.load("socket/count");
  if (prog < 0) {
    char line[160];
    printf("bpf_objects: FAILED: %s: not loaded: %ld, \"%s\"\n", who, prog, obj.last_log_line(line, sizeof line));
    failures++;
    obj.close_maps();
    return;
  }
  long counts = obj.map("counts");
  CHECK_EQ(counts == obj.map_fd[0], 1);
  long rx = udp_socket(port), tx = udp_socket(0);
  int fd = int(prog);
  CHECK_EQ(zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, long(&fd), sizeof(fd)), 0);
  for (const char *d : datagrams)
    CHECK_EQ(send_to(tx, port, d), long(strlen(d)));
  // The kept datagrams arrive whole and in order, then nothing.
  for (const char *d : datagrams) {
    if (d[0] == 'D')
      continue;
    char got[32] = {};
    long r = zu_syscall(NR_recvfrom, rx, long(got), sizeof(got) - 1, 0, 0, 0);
    if (r != long(strlen(d)) || strcmp(got, d)) {
      printf("bpf_objects: FAILED: %s: received %ld \"%s\", not \"%s\"\n", who, r, got, d);
      failures++;
    }
  }
  char spare[32];
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(spare), sizeof(spare), 0, 0, 0), -EAGAIN);
  for (const count_want &w : counts_want) {
    tally t = {};
    long r = zbpf::lookup(counts, &w.key, &t);
    if (r || t.packets != w.packets || t.bytes != w.bytes) {
      printf("bpf_objects: FAILED: %s: count of '%c': %ld, %lu datagrams of %lu bytes, not %lu of %lu\n", who,
             char(w.key), r, (unsigned long)t.packets, (unsigned long)t.bytes, (unsigned long)w.packets,
             (unsigned long)w.bytes);
      failures++;
    }
  }
  u32 absent = 'z';
  tally t;
  CHECK_EQ(zbpf::lookup(counts, &absent, &t), -ENOENT);
  close(int(rx));
  close(int(tx));
  close(fd);
  obj.close_maps();
}

bool drop_privilege() {
  return zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 && zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0;
}

// ---- Refusals -----------------------------------------------------------------------------------

struct refusal_case {
  const char *section;
  long ret;
  const char *line;  // the log's last line
};
constexpr refusal_case refusal_cases[] = {
    {"socket/unchecked", -EACCES, "R0 invalid mem access 'map_value_or_null'"},
    {"xdp/unbounded", -EACCES, "R1 offset is outside of the packet"},
};

void refusals() {
  long n = object_file("refused");
  if (n < 0)
    return;
  CHECK_EQ(obj.parse(file, u32(n)), 0);
  CHECK_EQ(obj.create_maps(), 0);
  for (const refusal_case &c : refusal_cases) {
    long r = obj.load(c.section);
    char line[160];
    obj.last_log_line(line, sizeof line);
    if (r != c.ret || strcmp(line, c.line)) {
      printf("bpf_objects: FAILED: %s: %ld, \"%s\"\n", c.section, r, line);
      failures++;
    }
    if (r >= 0)
      close(int(r));
  }
  CHECK_EQ(obj.load("socket/absent"), -ENOENT);
  CHECK_EQ(obj.load("other/unchecked"), -ENOEXEC);
  obj.close_maps();
}

// ---- XDP on lo ----------------------------------------------------------------------------------

// The discarding program on lo: the datagrams to port 9 never reach their
// socket, those to another port do, and the two counters say so.
void discard_on_lo() {
  long n = object_file("xdp");
  if (n < 0 || obj.parse(file, u32(n)) != 0 || obj.create_maps() != 0) {
    printf("bpf_objects: FAILED: xdp.o not ready: %s\n", obj.why ? obj.why : "a map refused");
    failures++;
    return;
  }
  long prog = obj.load("xdp/discard");
  CHECK_EQ(prog >= 0, 1);
  long nine = udp_socket(9), other = udp_socket(6209), tx = udp_socket(0);
  CHECK_EQ(zbpf::attach_xdp(1, int(prog)), 0);
  for (int i = 0; i < 3; i++) {
    CHECK_EQ(send_to(tx, 9, "discard"), 7);
    CHECK_EQ(send_to(tx, 6209, "kept"), 4);
  }
  CHECK_EQ(zbpf::attach_xdp(1, -1), 0);
  char got[16];
  for (int i = 0; i < 3; i++)
    CHECK_EQ(zu_syscall(NR_recvfrom, other, long(got), sizeof(got), 0, 0, 0), 4);
  CHECK_EQ(zu_syscall(NR_recvfrom, nine, long(got), sizeof(got), 0, 0, 0), -EAGAIN);
  u32 zero = 0;
  u64 dropped = 0, passed = 0;
  CHECK_EQ(zbpf::lookup(obj.map("dropped"), &zero, &dropped), 0);
  CHECK_EQ(zbpf::lookup(obj.map("passed"), &zero, &passed), 0);
  CHECK_EQ(dropped, 3);
  CHECK_EQ(passed, 3);
  // With the program gone, port 9 gets its datagram again.
  CHECK_EQ(send_to(tx, 9, "after"), 5);
  CHECK_EQ(zu_syscall(NR_recvfrom, nine, long(got), sizeof(got), 0, 0, 0), 5);
  close(int(nine));
  close(int(other));
  close(int(tx));
  close(int(prog));
  obj.close_maps();
}

struct ifreq_flags {
  char name[16];
  short flags;
  u8 pad[14];
};

// Brings lo up; whether it was up already.
bool lo_up() {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(r.flags | 1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
  return was_up;
}

// Takes lo down again and removes the address its start gave it, as later
// tests expect to find it.
void lo_down() {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  r.flags = short(r.flags & ~1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  struct {
    char name[16];
    sockaddr_in_t a;
  } addr = {"lo", {AF_INET, 0, 0, {}}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFADDR, long(&addr)), 0);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  malformed_objects();
  refusals();
  bool was_up = lo_up();
  counting_filter("root", 6201);
  long child = fork();
  if (child == 0) {
    failures = 0;  // the child's own
    if (!drop_privilege()) {
      printf("bpf_objects: FAILED: could not become user 65534\n");
      exit(1);
    }
    counting_filter("user 65534", 6202);
    // XDP programs stay root's.
    long n = object_file("xdp");
    CHECK_EQ(n > 0 && obj.parse(file, u32(n)) == 0 && obj.create_maps() == 0, 1);
    CHECK_EQ(obj.load("xdp/discard"), -EPERM);
    obj.close_maps();
    exit(failures ? 1 : 0);
  }
  int status = 0;
  CHECK_EQ(wait4(child, &status, 0), child);
  if (!exited(status) || exit_code(status)) {
    printf("bpf_objects: FAILED: the unprivileged run ended with status %x\n", unsigned(status));
    failures++;
  }
  discard_on_lo();
  if (!was_up)
    lo_down();
  return failures ? 1 : 0;
}
