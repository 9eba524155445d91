// A seeded system-call fuzz: from fuzz_seed (environment, default 1) it makes
// fuzz_calls hostile calls (default 1500) across the whole system-call table
// in a child running as root and then in one running as uid 65534, fuzz_rounds
// times (default 3). Arguments take hostile shapes: bad and boundary lengths,
// unmapped and kernel pointers, huge counts, descriptors of every kind (files,
// directories, pipes, a pseudo-terminal, unix, IPv4, IPv6, raw, packet and
// netlink sockets, event, timer, signal, epoll and inotify descriptors, bpf
// maps and programs, namespace files). sendmsg carries control messages of up
// to 64 KiB of every level and type, and bpf loads programs of random
// instruction mixes for every program type.
//
// One call in ten is a corked send over lo instead, on one of the connected
// pairs of UDP, UDP-Lite, raw and TCP sockets of both families each child
// opens: up to five appends (MSG_MORE, or UDP_CORK and TCP_CORK) of lengths
// that fill a packet to the MTU or stop a few bytes short of it or past it
// (mostly an MTU about an Ethernet port's: the sender's IPv6 MTU or, as
// root, lo's), of about a page, and that reach the largest datagram or pass
// it; the MTU, path-MTU discovery, fragmentation, corking, time stamps and
// other options change before and between the appends, which carry control
// messages asking for time stamps; then what arrived and the sender's error
// queue are read. About one call in 32 fills and sends the transmit ring of
// a packet socket on lo with both rings (of a version drawn per seed and
// identity) and hands its receive ring back. Before the first child the
// supervisor gives lo its IPv4 address and the local route of ::1 (as each
// child does again) and fails the run unless a UDP echo over 127.0.0.1 and
// one over ::1 come back.
//
// Every call is drawn from the seed and its own index alone, so a child that
// dies (a bad sigreturn frame, its own text unmapped) or blocks is replaced by
// one that goes on from the next call, and a seed always makes the same calls.
// A child that stops making progress for a while is killed; one that does
// not die within seconds of SIGKILL is a hung task and fails the run.
//
// After each round the supervisor purges the kernel's lazily freed virtual
// areas (their records stay allocated until 32 MiB of that address space
// has been freed, which the children reach every dozen rounds or more), lets
// deferred frees settle and reads /proc/meminfo: between the first round
// (which warms the caches every later round reuses) and the last,
// unreclaimable slab may grow by 64 kB at most and free memory fall by
// 256 kB at most. The bounds: over seeds 1 to 40, from the first round to
// the third, the slab grows by 4 to 24 kB and free memory falls by 20 to
// 48 kB (slab pages that busy caches leave partly filled, caches still
// growing to their steady size). The bounds are well above that, yet a leak
// of a 64-byte record in every six calls (about 32 kB a round) passes the
// slab's within the three rounds; more rounds (fuzz_rounds) see smaller
// leaks.
//
// Each child lives in a mount namespace of its own, chrooted into a 1 MiB
// tmpfs that dies with it: nothing it does reaches the shared root file
// system. The board's ports have no cable in this test, so what the sockets
// send stays on the board; the System V objects the children leave are
// removed between identities.
// Calls that would legitimately stop the test are excluded or neutered:
//   exit, exit_group          excluded (a child ends after its last call)
//   reboot                    excluded
//   kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo, ptrace,
//   setpgid, sched_setaffinity, prlimit64, fcntl F_SETOWN(_EX),
//   the owner ioctls           pids only of the child itself, its group,
//                              or none that exist (never -1, init or the
//                              supervisor)
//   fork, clone               the new task exits at once and is reaped
//   settimeofday, stime, clock_settime, adjtimex, clock_adjtime
//                             excluded as root (the clock set far)
//   syslog                    as root, never the console on/off/level actions
//                             (a silenced console would hide a fault)
//   setrlimit, prlimit64      limits only lowered (a raised address-space
//                             limit would let root exhaust the board)
//   sched_setscheduler, sched_setparam, sched_setattr
//                             priorities below the supervisor's
//   syscall                   the inner call is drawn like any other
//   mmap, munmap, madvise and the other calls on address ranges
//                             start in the arena's last pages or where
//                             nothing is mapped; from the null page they stay
//                             short of the program
// execve, mount, umount and the file calls need no neutering: the chroot
// holds no program and nothing of the shared tree.
#include "inet6_common.h"

#include <zu.h>

using namespace zu;

namespace {

// ---- Constants of this processor's ABI ---------------------------------------

constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_REC = 0x4000, MS_PRIVATE = 0x40000;
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANON = 0x800;
constexpr int O_CREAT = 0x100, O_NONBLOCK = 0x80, O_NOCTTY = 0x800, O_CLOEXEC = 0x80000;
constexpr int AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, AF_PACKET = 17;
constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5;
constexpr int SOL_SOCKET = 0xffff, SO_REUSEADDR = 4, SO_LINGER = 0x80;
constexpr int WNOHANG = 1, WALL = 0x40000000;
constexpr int SIGALRM = 14;
constexpr int RLIMIT_CORE = 4, RLIMIT_NOFILE = 5, RLIMIT_AS = 6, RLIMIT_MEMLOCK = 9, RLIMIT_NLIMITS = 16;
constexpr int F_SETOWN = 24, F_SETOWN_EX = 15;
constexpr long FIOSETOWN = 0x8901, SIOCSPGRP = 0x8902;
constexpr int SCHED_FIFO = 1;

// The child's memory: the shared progress page and the arena that pointer
// arguments point into. The page after the arena is never mapped.
constexpr u32 PROGRESS = 0x1f000000;
constexpr u32 ARENA = 0x20000000, ARENA_SIZE = 0x22000;
constexpr u32 STRINGS = 0x1000, STRUCTS = 0x6000, RANDOM = 0x8000, BIG = 0x10000;  // arena parts
constexpr u32 BIG_SIZE = ARENA_SIZE - BIG;                                        // 64 KiB + 8 KiB

// What the children tell the supervisor.
struct progress_t {
  volatile u32 next;   // the call being made
  volatile u32 made;   // calls made by all children of this identity
  volatile u32 ready;  // set once the child's set-up is done
  volatile u32 args[6];  // the arguments of the call being made
};
progress_t *const progress = reinterpret_cast<progress_t *>(PROGRESS);

u8 *arena() { return reinterpret_cast<u8 *>(ARENA); }

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) { return zu_syscall(nr, a, b, c, d, e); }

// ---- The random source ---------------------------------------------------------

u64 state;
void seed_calls(u64 seed, u32 who, u32 index) {
  state = seed * 0x9e3779b97f4a7c15ull ^ (u64(who) << 56) ^ (u64(index) * 0xbf58476d1ce4e5b9ull);
}
u32 rnd() {
  u64 z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return u32(z ^ (z >> 31));
}
u32 below(u32 n) { return n ? rnd() % n : 0; }
bool one_in(u32 n) { return below(n) == 0; }
template <typename T, size_t N> T pick(const T (&a)[N]) { return a[below(N)]; }

void fill(void *p, size_t n, u8 v) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = v;
}
void copy(void *d, const void *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(d)[i] = static_cast<const u8 *>(s)[i];
}
void random_bytes(void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = u8(rnd());
}

// ---- Argument shapes -----------------------------------------------------------

const u32 lengths[] = {0, 1, 2, 3, 4, 7, 8, 12, 15, 16, 20, 28, 31, 32, 40, 63, 64, 127, 128, 255, 256, 511, 512,
                       1023, 1024, 1025, 4095, 4096, 4097, 8192, 65535, 65536, 65537, 0x7ffff000, 0x7fffffff,
                       0x80000000, 0xfffff000, 0xfffffff0, 0xffffffff};
const u32 numbers[] = {0, 1, 2, 3, 4, 5, 8, 16, 32, 64, 255, 256, 1024, 0x7fff, 0x8000, 0xffff, 0x10000,
                       0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
// Pointers that are never a valid buffer: null, the zero page, unmapped,
// the arena's end (an access runs into the unmapped page), the top of user
// space, kernel segments.
const u32 bad_pointers[] = {0, 1, 0x1000, 0x30000000, ARENA + ARENA_SIZE - 1, ARENA + ARENA_SIZE - 4,
                            ARENA + ARENA_SIZE - 16, 0x7ffffff0, 0x7fffffff, 0x80000000, 0x80001000,
                            0xa0000000, 0xc0000000, 0xfffff000, 0xffffffff};

// The paths every child sees (inside its chroot), at and past the path and
// name length limits too.
const char *const paths[] = {"/f", "/d", "/d/", "/d/x", "/l", "/p", "/x", "/new", "/d/new", "/", ".", "..", "",
                             "/proc/self/status", "/proc/self/maps", "/proc/self/mem", "/proc/self/fd/3",
                             "/proc/self/ns/net", "/proc/self/comm", "/proc/self/mountinfo", "/proc/net/dev",
                             "/proc/net/if_inet6", "/proc/net/ipv6_route", "/proc/net/packet", "/proc/self/attr",
                             "/nonexistent/a", "/l/x", "/e", "/w", "/u"};
const char *const words[] = {"tmpfs", "proc", "sysfs", "ramfs", "devpts", "bpf", "overlay", "squashfs", "jffs2",
                             "ubifs", "mqueue", "nothing", "size=4k,mode=777", "size=100%", "hidepid=2",
                             "lowerdir=/d,upperdir=/e,workdir=/w", "user.a", "trusted.x", "security.capability",
                             "system.posix_acl_access", "lo", "GPL", "m"};
constexpr int LONG_PATHS = 3;  // a 255-byte name, a 256-byte name, a 4096-byte path
u32 string_at[sizeof(paths) / sizeof(paths[0]) + sizeof(words) / sizeof(words[0]) + LONG_PATHS];
u32 strings;

// Descriptors of every kind, opened at the child's start; calls that make
// descriptors put theirs in the pool's second half.
constexpr int POOL = 84, FIXED = 64, SOCKETS = 48;
int fds[POOL];
int nfixed;
int sockets[SOCKETS];
int nsockets;
int map_fd = -1;
long self_pid;
bool root;

u32 any_fd() {
  switch (below(8)) {
    case 0:
      return pick((const u32[]){u32(-1), u32(-100), 0, 1, 2, 1023, 1024, 0x7fffffff, 0x80000000});
    case 1:
      return sockets[below(u32(nsockets))];
    default: {
      int fd = fds[below(POOL)];
      return u32(fd ? fd : fds[below(u32(nfixed))]);
    }
  }
}

u32 pid_arg() { return pick((const u32[]){0, u32(self_pid), u32(-self_pid), 30000, 0x7fffffff, 0x80000000}); }

u32 string_arg() { return ARENA + string_at[below(strings)]; }

u32 arena_ptr() {
  switch (below(4)) {
    case 0:
      return ARENA + STRUCTS + 16 * below((RANDOM - STRUCTS) / 16);
    case 1:
      return ARENA + RANDOM + below(BIG - RANDOM);
    case 2:
      return ARENA + BIG;
    default:
      return (ARENA + below(ARENA_SIZE)) & ~3u;
  }
}

u32 any_arg() {
  switch (below(10)) {
    case 0:
    case 1:
      return pick(numbers);
    case 2:
      return pick(lengths);
    case 3:
      return any_fd();
    case 4:
    case 5:
      return arena_ptr();
    case 6:
      return string_arg();
    case 7:
      return pick(bad_pointers);
    case 8:
      return 1u << below(32) | (one_in(2) ? 1u << below(32) : 0);
    default:
      return rnd();
  }
}
u32 ptr_arg() { return one_in(5) ? pick(bad_pointers) : arena_ptr(); }
u32 len_arg() { return one_in(3) ? below(4097) : pick(lengths); }

// ---- The arena's standing contents ---------------------------------------------

u32 port_base;

void put16(u8 *p, u16 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
void put32(u8 *p, u32 v) { put16(p, u16(v >> 16)), put16(p + 2, u16(v)); }

// Socket addresses, iovecs, time values and small numbers, each in its own
// 16-byte slot (two for the IPv6 and unix ones), so that arena pointers land
// on meaningful records as well as on random bytes.
void lay_out_structs() {
  u8 *s = arena() + STRUCTS;
  for (u32 slot = 0; slot < (RANDOM - STRUCTS) / 16; slot++, s += 16) {
    fill(s, 16, 0);
    switch (slot % 12) {
      case 0:  // 127.0.0.1:port
        put16(s, AF_INET), put16(s + 2, u16(port_base + slot % 3)), put32(s + 4, 0x7f000001);
        break;
      case 1:  // ::1 and ff02::1 / fe80::1 on lo, spanning two slots
      case 3: {
        put16(s, AF_INET6), put16(s + 2, u16(port_base + slot % 3));
        u8 *a = s + 8;
        if (slot % 24 == 1)
          a[15] = 1;
        else
          a[0] = slot % 36 == 3 ? 0xff : 0xfe, a[1] = slot % 36 == 3 ? 0x02 : 0x80, a[15] = 1;
        break;
      }
      case 2:
      case 4:
        put32(s + 8, 1);  // the IPv6 address's tail and scope id 1 (lo)
        break;
      case 5:  // a packet address on lo
        put16(s, AF_PACKET), put16(s + 2, slot % 2 ? 0x86dd : 0x0003), put32(s + 4, 1), s[11] = 6;
        break;
      case 6:  // a netlink address
        put16(s, AF_NETLINK);
        break;
      case 7:  // a unix address, named or abstract
        put16(s, AF_UNIX), s[2] = slot % 2 ? 0 : '/', s[3] = 'u';
        break;
      case 8:  // two iovecs into the random part
        put32(s, ARENA + RANDOM + 16 * slot), put32(s + 4, 1 + slot % 200);
        put32(s + 8, ARENA + RANDOM + 32 * slot), put32(s + 12, slot % 5 ? 64 : 0x7fffffff);
        break;
      case 9:  // time values: zero and one millisecond
        put32(s + 4, 0), put32(s + 8, 0), put32(s + 12, 1000000);
        break;
      case 10:  // small numbers
        put32(s, 1), put32(s + 4, 4), put32(s + 8, slot), put32(s + 12, 0xffffffff);
        break;
      default:
        random_bytes(s, 16);
    }
  }
}

void lay_out_strings() {
  u32 at = STRINGS;
  strings = 0;
  auto add = [&](const char *text, u32 n) {
    string_at[strings++] = at;
    copy(arena() + at, text, n);
    arena()[at + n] = 0;
    at += (n + 4) & ~3u;
  };
  for (const char *p : paths)
    add(p, u32(strlen(p)));
  for (const char *w : words)
    add(w, u32(strlen(w)));
  // A name of 255 bytes, one of 256, and a path of 4096 (one past the limit).
  static char long_name[4097];
  for (u32 n : (const u32[]){255u, 256u, 4096u}) {
    fill(long_name, n, 'n');
    long_name[0] = '/';
    if (n == 4096)
      for (u32 i = 8; i < n; i += 8)
        long_name[i] = '/';
    add(long_name, n);
  }
}

// ---- Special shapes: control messages, bpf programs ------------------------------

// Levels and types of control messages: every level a socket here knows,
// types across each level's range.
const int cmsg_levels[] = {SOL_SOCKET, 0 /* IP */, 41 /* IPv6 */, 6 /* TCP */, 17 /* UDP */, 136 /* UDP-Lite */,
                           255 /* raw */, 58 /* ICMPv6 */, 263 /* packet */, 270 /* netlink */, 1, -1};

// A sequence of control messages in the big buffer: its length. Lengths of
// the messages at, past and far past what is left.
u32 build_control(u32 total) {
  u8 *c = arena() + BIG;
  u32 at = 0;
  while (at + 12 <= total && !one_in(8)) {
    u32 left = total - at, data;
    switch (below(6)) {
      case 0:
        data = below(32);
        break;
      case 1:
        data = below(4096);
        break;
      case 2:
        data = left - 12;  // the rest exactly
        break;
      case 3:
        data = left - 11;  // one past the rest
        break;
      case 4:
        data = 0xfffffff0u - 12 + below(32);  // a length that wraps
        break;
      default:
        data = pick(lengths);
    }
    u32 level = u32(pick(cmsg_levels)), type = one_in(4) ? rnd() : below(80);
    put32(c + at, data + 12), put32(c + at + 4, level), put32(c + at + 8, type);
    u32 n = data < left - 12 ? data : left - 12;
    u8 *d = c + at + 12;
    if (type == 1 && level == u32(SOL_SOCKET))  // descriptors to pass, the sockets themselves among them
      for (u32 i = 0; i + 4 <= n; i += 4)
        put32(d + i, any_fd());
    else if (type == 2 && level == u32(SOL_SOCKET) && n >= 12)  // credentials: ours or another's
      put32(d, one_in(2) ? u32(self_pid) : pid_arg()), put32(d + 4, root ? 0 : 65534), put32(d + 8, below(2) * 65534),
          random_bytes(d + 12, n - 12);
    else if (level == 41 && n >= 2)  // an extension header: next header and a length in 8-byte units
      d[0] = u8(pick((const u32[]){0, 43, 44, 58, 59, 60, 17, 6})), d[1] = u8(below(n / 8 + 2)),
      random_bytes(d + 2, n > 2 ? n - 2 : 0);
    else
      random_bytes(d, n);
    at += (data + 12 + 3) & ~3u;
    if (data + 12 > left)
      break;
  }
  return at;
}

const u8 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0};
const u8 jmp_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0};

// A program of random instructions: a mix of ALU, jumps within and past the
// program, loads and stores through every register, helper calls, map
// references, packet loads, and raw bytes; mostly ending in an exit.
u32 build_program(u32 max) {
  u8 *p = arena() + BIG;
  u32 n = pick((const u32[]){1, 2, 3, 4, 8, 16, 32, 64, 64, 128, 512, 4096, 4097});
  if (n > max)
    n = max;
  auto insn = [&](u32 i, u8 code, u8 dst, u8 src, u16 off, u32 imm) {
    u8 *q = p + 8 * i;
    q[0] = code, q[1] = u8(dst << 4 | (src & 15)), put16(q + 2, off), put32(q + 4, imm);
  };
  auto reg = [&]() { return u8(one_in(16) ? below(16) : below(11)); };
  auto imm = [&]() { return one_in(2) ? below(64) - 8 : pick(numbers); };
  auto off = [&](u32 i) {
    switch (below(4)) {
      case 0:
        return u16(-8 * (1 + below(64)));  // the stack
      case 1:
        return u16(below(n - i + 2) - 1);  // a jump forward, to the end or just past it
      case 2:
        return u16(below(32));
      default:
        return u16(rnd());
    }
  };
  for (u32 i = 0; i < n; i++) {
    switch (below(12)) {
      case 0:
      case 1:
      case 2:
        insn(i, u8(pick(alu_ops) | (one_in(2) ? 0x07 : 0x04) | (one_in(2) ? 0x08 : 0)), reg(), reg(), 0, imm());
        break;
      case 3:
      case 4:
        insn(i, u8(pick(jmp_ops) | (one_in(4) ? 0x06 : 0x05) | (one_in(2) ? 0x08 : 0)), reg(), reg(), off(i),
             imm());
        break;
      case 5:  // load through a register
        insn(i, u8(0x61 | below(4) << 3), reg(), reg(), off(i), 0);
        break;
      case 6:  // store a register or an immediate, or an atomic add
        insn(i, u8(pick((const u8[]){0x63, 0x62, 0xc3}) | below(4) << 3), reg(), reg(), off(i), imm());
        break;
      case 7:  // a helper
        insn(i, 0x85, 0, u8(one_in(8) ? below(3) : 0), 0, one_in(4) ? rnd() : below(80));
        break;
      case 8:  // a 64-bit immediate: a map reference or a constant, sometimes cut off at the end
        if (i + 1 < n) {
          bool map = one_in(2);
          insn(i, 0x18, reg(), map ? 1 : u8(below(3)), 0, map ? (one_in(4) ? any_fd() : u32(map_fd)) : rnd());
          insn(++i, 0, 0, 0, 0, one_in(8) ? rnd() : 0);
        } else {
          insn(i, 0x18, reg(), 1, 0, u32(map_fd));
        }
        break;
      case 9:  // a classic packet load
        insn(i, u8(pick((const u8[]){0x20, 0x28, 0x30, 0x40, 0x48, 0x50})), 0, reg(), 0, imm());
        break;
      case 10:
        random_bytes(p + 8 * i, 8);
        break;
      default:
        insn(i, 0xb7, u8(below(10)), 0, 0, imm());  // mov rX, imm
    }
  }
  if (!one_in(8) && n >= 2)
    insn(n - 2, 0xb7, 0, 0, 0, 0), insn(n - 1, 0x95, 0, 0, 0, 0);
  return n;
}

// The attribute record of a bpf command, filled for the command.
void build_bpf(u32 cmd, u8 *a) {
  random_bytes(a, 48);
  if (!one_in(8))
    fill(a, 48, 0);
  auto set = [&](u32 at, u32 v) { put32(a + at, v); };
  switch (cmd) {
    case 0:  // map create: every type, sizes at and past the limits
      set(0, one_in(8) ? rnd() : below(17)), set(4, pick(lengths)), set(8, pick(lengths)),
          set(12, one_in(2) ? below(64) : pick(lengths)), set(16, below(8)), set(20, any_fd());
      break;
    case 1:
    case 2:
    case 3:
    case 4:  // element calls
      set(0, one_in(4) ? any_fd() : u32(map_fd)), set(12, ptr_arg()), set(20, ptr_arg()), set(28, below(4));
      break;
    case 5: {  // program load: every type, random instruction mixes
      u32 n = build_program(BIG_SIZE / 8);
      set(0, one_in(8) ? rnd() : below(17)), set(4, one_in(8) ? pick(lengths) : n);
      set(12, one_in(16) ? pick(bad_pointers) : ARENA + BIG);
      set(20, one_in(8) ? ptr_arg() : ARENA + string_at[sizeof(paths) / sizeof(paths[0]) + 21]);  // "GPL"
      u32 log = below(4);
      if (log) {
        set(24, one_in(4) ? rnd() : log), set(28, pick(lengths)), set(36, ptr_arg());
      }
      set(40, one_in(4) ? rnd() : 0), set(44, below(4));
      break;
    }
    case 6:
    case 7:  // pin and get: paths in a bpf file system if one is mounted
      set(4, string_arg()), set(8, any_fd());
      break;
    case 10:  // test run: data, result and repeat counts at their edges
      set(0, any_fd()), set(8, len_arg()), set(12, len_arg()), set(20, ptr_arg()), set(28, ptr_arg()),
          set(32, pick((const u32[]){0, 1, 2, 100, 1000})), set(36, 0);
      break;
    case 11:
    case 12:
    case 13:
    case 14:
      set(0, pick(numbers));
      break;
    case 15:  // information about a descriptor of any kind
      set(0, any_fd()), set(4, pick(lengths)), set(12, ptr_arg());
      break;
  }
}

// ---- Sends over lo --------------------------------------------------------------

constexpr int IPPROTO_UDPLITE = 136, RAW_PROTO = 253;  // 253: a protocol nothing on the board speaks
constexpr int SOL_IP = 0, SOL_TCP = 6, SOL_UDP = 17, SOL_IPV6 = 41, SOL_PACKET = 263;
constexpr int IP_TOS = 1, IP_TTL = 2, IP_MTU_DISCOVER = 10, IP_RECVERR = 11;
constexpr int IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24, IPV6_RECVERR = 25, IPV6_HOPLIMIT = 52, IPV6_DONTFRAG = 62,
              IPV6_TCLASS = 67;
constexpr int UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3;
constexpr int SO_SNDBUF = 0x1001, SO_SNDBUFFORCE = 31, SO_TIMESTAMP = 29, SO_TIMESTAMPNS = 35, SO_TIMESTAMPING = 37,
              SO_SELECT_ERR_QUEUE = 45, SO_ZEROCOPY = 60;
constexpr int PACKET_RX_RING = 5, PACKET_VERSION = 10, PACKET_TX_RING = 13, PACKET_LOSS = 14, PACKET_TIMESTAMP = 17;
constexpr u32 MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_MORE = 0x8000, MSG_ZEROCOPY = 0x4000000;
constexpr u32 SIOCGIFADDR = 0x8915;
constexpr int ETH_P_ALL = 0x0003, LO_INDEX = 1;
constexpr u32 LO_MTU = 65536;

// An address on lo, 127.0.0.1 or ::1, with a port.
struct lo_addr_t {
  u8 bytes[28];
  u32 len;
};
lo_addr_t lo_addr(int family, u32 port) {
  lo_addr_t a = {};
  put16(a.bytes, u16(family)), put16(a.bytes + 2, u16(port));
  if (family == AF_INET)
    put32(a.bytes + 4, 0x7f000001), a.len = 16;
  else
    a.bytes[23] = 1, a.len = 28;
  return a;
}

long set_int(long fd, int level, int name, u32 v) { return sys(NR_setsockopt, fd, level, name, long(&v), 4); }

long set_lo_mtu(u32 mtu) {
  long ctl = sys(NR_socket, AF_INET, SOCK_DGRAM, 0);
  u8 ifr[32] = {'l', 'o'};
  put32(ifr + 16, mtu);
  long r = sys(NR_ioctl, ctl, SIOCSIFMTU, long(ifr));
  close(int(ctl));
  return r;
}

// lo up at the MTU it starts with, holding 127.0.0.1 and the local route
// of ::1: a child before may have brought it down (which takes its IPv4
// address) or changed its MTU.
void lo_ready() {
  set_lo_mtu(LO_MTU);
  long ctl = sys(NR_socket, AF_INET, SOCK_DGRAM, 0);
  u8 ifr[32] = {'l', 'o'};
  put16(ifr + 16, 1);  // IFF_UP
  sys(NR_ioctl, ctl, SIOCSIFFLAGS, long(ifr));
  fill(ifr + 16, 16, 0);
  if (sys(NR_ioctl, ctl, SIOCGIFADDR, long(ifr)) < 0) {
    copy(ifr + 16, lo_addr(AF_INET, 0).bytes, 16);
    sys(NR_ioctl, ctl, SIOCSIFADDR, long(ifr));
  }
  close(int(ctl));
  inet6_common::loopback_route();
}

struct pollfd_t {
  int fd;
  short events, revents;
};
constexpr short POLLIN = 1;

// A datagram from a connected socket to one bound on lo, and the answer
// the bound one sends back to where it came from: whether both arrived
// (each within two seconds).
bool lo_echo(int family) {
  long server = sys(NR_socket, family, SOCK_DGRAM, 0), client = sys(NR_socket, family, SOCK_DGRAM, 0);
  lo_addr_t a = lo_addr(family, 0), from = {};
  int len = int(a.len), from_len = sizeof(from.bytes);
  u8 got[8] = {};
  auto arrived = [](long fd) {
    pollfd_t p = {int(fd), POLLIN, 0};
    return sys(NR_poll, long(&p), 1, 2000) == 1;
  };
  bool ok = sys(NR_bind, server, long(a.bytes), a.len) == 0 &&
            sys(NR_getsockname, server, long(a.bytes), long(&len)) == 0 &&
            sys(NR_connect, client, long(a.bytes), a.len) == 0 &&
            zu_syscall(NR_sendto, client, long("ping"), 4, 0, 0, 0) == 4 && arrived(server) &&
            zu_syscall(NR_recvfrom, server, long(got), 8, MSG_DONTWAIT, long(from.bytes), long(&from_len)) == 4 &&
            zu_syscall(NR_sendto, server, long(got), 4, 0, long(from.bytes), from_len) == 4 && arrived(client) &&
            zu_syscall(NR_recvfrom, client, long(got), 8, MSG_DONTWAIT, 0, 0) == 4 && same(got, "ping", 4);
  close(int(server));
  close(int(client));
  return ok;
}

// The connected pairs over lo each child opens: UDP, UDP-Lite and raw of
// both families, and the TCP connections of the set-up.
struct lo_pair {
  int tx, rx;  // the sender, and the socket that receives what it sends
  int family, type, protocol;
  u32 sock_mtu;  // the sender's IPv6 MTU as the sends set it, 0 for none
};
lo_pair pairs[8];
u32 npairs;
u32 dev_mtu = LO_MTU;  // lo's, as the sends set it

// The packet socket on lo with both rings, mapped at RINGS: each ring two
// blocks of ring_bytes / 2 in frames of FRAME bytes.
constexpr u32 RINGS = 0x1e000000;  // below the progress page, where none of the fuzz's unmappings start
constexpr u32 FRAME = 2048;
int ring_fd = -1;
u32 ring_version, ring_bytes;

u32 get32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Time-stamping flags: reports at sending, scheduling and acknowledgement,
// in software or hardware, with keys, without the data, with statistics;
// or none, or any. A send's control message takes the first four alone.
u32 stamp_flags() {
  static const u32 bits[] = {0x1, 0x2, 0x100, 0x200, 0x4, 0x8, 0x10, 0x40, 0x80, 0x800, 0x1000, 0x2000, 0x4000};
  if (one_in(8))
    return one_in(2) ? 0 : rnd() & 0xffff;
  u32 f = 0;
  for (u32 n = 1 + below(4); n; n--)
    f |= pick(bits);
  return f;
}
u32 send_stamp_flags() { return one_in(8) ? stamp_flags() : 1u << below(2) | (one_in(2) ? 0x100u << below(2) : 0); }

// The MTU a datagram of p's sender meets.
u32 mtu_of(const lo_pair &p) { return p.sock_mtu && p.sock_mtu < dev_mtu ? p.sock_mtu : dev_mtu; }

// A new MTU for p's datagrams: the sender's IPv6 MTU, or (as root) lo's.
// Mostly that of an Ethernet port or near it; at the bounds too.
void set_mtu(lo_pair &p) {
  static const u32 ipv6_mtus[] = {1280, 1280, 1400, 1500, 1500, 1500, 1501, 2000, 4096, 9000, 65535, 0, 1279};
  static const u32 lo_mtus[] = {1280, 1499, 1500, 1500, 1501, 4000, 9000, 65535, LO_MTU};
  if (p.family == AF_INET6 && (!root || one_in(2))) {
    u32 mtu = pick(ipv6_mtus);
    if (set_int(p.tx, SOL_IPV6, IPV6_MTU, mtu) == 0)
      p.sock_mtu = mtu;
  } else if (root) {
    u32 mtu = pick(lo_mtus);
    if (set_lo_mtu(mtu) == 0)
      dev_mtu = mtu;
  }
}

// One option of a corked send, changed before or between its appends: the
// MTU, path MTU discovery, fragmentation, corking, time stamps and error
// reports, the send buffer, checksum coverage, the segment size, zero copy.
void change_option(lo_pair &p) {
  bool v6 = p.family == AF_INET6, stream = p.type == SOCK_STREAM;
  switch (below(10)) {
    case 0:
    case 1:
      set_mtu(p);
      break;
    case 2:
    case 3:
      if (v6 && !one_in(4))
        set_int(p.tx, SOL_IPV6, IPV6_MTU_DISCOVER, below(6));
      else
        set_int(p.tx, SOL_IP, IP_MTU_DISCOVER, below(6));
      break;
    case 4:
      set_int(p.tx, SOL_SOCKET, SO_TIMESTAMPING, stamp_flags());
      break;
    case 5:
      if (one_in(2))
        set_int(one_in(2) ? p.tx : p.rx, SOL_SOCKET,
                pick((const int[]){SO_TIMESTAMP, SO_TIMESTAMPNS, SO_SELECT_ERR_QUEUE}), below(2));
      else
        set_int(p.tx, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVERR : IP_RECVERR, below(2));
      break;
    case 6:
      if (stream)
        set_int(p.tx, SOL_TCP, one_in(2) ? TCP_CORK : TCP_NODELAY, below(2));
      else
        set_int(p.tx, p.protocol == IPPROTO_UDPLITE && one_in(2) ? IPPROTO_UDPLITE : SOL_UDP, UDP_CORK, below(2));
      break;
    case 7:
      if (v6)
        set_int(p.tx, SOL_IPV6, one_in(2) ? IPV6_DONTFRAG : IPV6_TCLASS, below(2) * below(256));
      else
        set_int(p.tx, SOL_IP, one_in(2) ? IP_TOS : IP_TTL, 1 + below(255));
      break;
    case 8:
      set_int(p.tx, SOL_SOCKET, SO_SNDBUF, pick((const u32[]){1, 4096, 16384, 65536, 65536, 262144}));
      break;
    default:
      if (stream)
        set_int(p.tx, one_in(2) ? SOL_TCP : SOL_SOCKET, one_in(2) ? TCP_MAXSEG : SO_ZEROCOPY,
                pick((const u32[]){0, 1, 64, 88, 536, 1400, 1448, 1460, 65535}));
      else if (p.protocol == IPPROTO_UDPLITE)
        set_int(p.tx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, pick((const u32[]){0, 8, 9, 20, 100, 1500, 65535}));
      else
        set_int(p.tx, SOL_SOCKET, SO_TIMESTAMPING, stamp_flags());
  }
}

// The length of an append: a few bytes; what brings the datagram's
// current packet to the MTU, or leaves it a few bytes short of it or past
// it, there or some packets on; about a page; what reaches the largest
// datagram or passes it.
u32 append_length(const lo_pair &p, u32 corked) {
  u32 ip = p.family == AF_INET6 ? 40 : 20, head = p.type == SOCK_STREAM ? 32 : p.type == SOCK_DGRAM ? 8 : 0;
  u32 mtu = mtu_of(p), payload = mtu > ip + head ? mtu - ip - head : 1;  // a packet's data
  u32 room = payload - corked % payload, largest = 65535 - (p.family == AF_INET6 ? 0 : ip) - head;
  int d = pick((const int[]){-9, -8, -1, 0, 0, 0, 1, 8, 9});
  u32 n;
  switch (below(8)) {
    case 0:
      n = pick((const u32[]){0, 0, 1, 2, 7, 8, 9, 100});
      break;
    case 1:
    case 2:
    case 3:
      n = room;
      break;
    case 4:
      n = room + payload * (1 + below(3));
      break;
    case 5:
      n = pick((const u32[]){1024, 4095, 4096, 4097, 8000, 8192}), d = 0;
      break;
    case 6:
      n = one_in(4) && corked < largest ? largest - corked + below(3) : below(payload + 1), d = 0;
      break;
    default:
      n = below((payload < 8192 ? 2 * payload : 16384) + 1), d = 0;
  }
  n = int(n) + d > 0 ? u32(int(n) + d) : 0;
  return n < BIG_SIZE ? n : BIG_SIZE;
}

// An append of n bytes of the arena: by sendto, or by sendmsg in two
// pieces with control messages that ask for time stamps or set this
// datagram's hop limit, class or fragmentation.
long send_append(const lo_pair &p, u32 n, u32 flags) {
  if (!one_in(3))
    return zu_syscall(NR_sendto, p.tx, ARENA + BIG, n, flags, 0, 0);
  bool v6 = p.family == AF_INET6;
  alignas(4) u8 control[48];
  u32 at = 0;
  for (u32 k = below(4); k; k--, at += 16) {
    int level = v6 ? SOL_IPV6 : SOL_IP, type;
    u32 v;
    switch (p.type == SOCK_STREAM ? 0 : below(4)) {  // a stream takes the stamps alone
      case 0:
        level = SOL_SOCKET, type = SO_TIMESTAMPING, v = send_stamp_flags();
        break;
      case 1:
        type = v6 ? IPV6_HOPLIMIT : IP_TTL, v = 1 + below(255);
        break;
      case 2:
        type = v6 ? IPV6_TCLASS : IP_TOS, v = below(256);
        break;
      default:
        type = v6 ? IPV6_DONTFRAG : IP_TOS, v = v6 ? below(2) : below(256);
    }
    put32(control + at, 16), put32(control + at + 4, u32(level)), put32(control + at + 8, u32(type));
    put32(control + at + 12, v);
  }
  u32 first = below(n + 1);
  iovec v[2] = {{arena() + BIG, first}, {arena() + BIG + first, n - first}};
  msghdr_t m = {nullptr, 0, v, 2, at ? control : nullptr, at, 0};
  return sys(NR_sendmsg, p.tx, long(&m), flags);
}

// What arrived on p's receiver, and the reports on its sender's error
// queue, read with their control messages.
void drain(const lo_pair &p) {
  alignas(8) static u8 control[512];
  iovec v = {arena() + BIG, BIG_SIZE};
  for (u32 flags : (const u32[]){MSG_DONTWAIT, MSG_DONTWAIT | MSG_ERRQUEUE})
    for (int i = 0; i < 8; i++) {
      msghdr_t m = {nullptr, 0, &v, 1, control, sizeof(control), 0};
      if (sys(NR_recvmsg, flags & MSG_ERRQUEUE ? p.tx : p.rx, long(&m), flags) < 0)
        break;
    }
}

// A datagram (or a stream's data) of several appends on one of the pairs,
// corked by MSG_MORE or by the socket's option, options changed before and
// between the appends; then what arrived is read, and lo's MTU is back.
void lo_sends() {
  if (!npairs)
    return;
  lo_pair &p = pairs[below(npairs)];
  progress->args[0] = u32(p.tx);
  progress->args[1] = u32(p.rx);
  bool stream = p.type == SOCK_STREAM;
  // Most sends meet an MTU of a few packets' length, and start out
  // allowed to fragment: what a change between the appends refuses, or an
  // earlier call left, is then the exception.
  if (!one_in(8))
    set_mtu(p);
  if (!one_in(4)) {
    set_int(p.tx, SOL_IP, IP_MTU_DISCOVER, 0);
    if (p.family == AF_INET6)
      set_int(p.tx, SOL_IPV6, IPV6_MTU_DISCOVER, 0), set_int(p.tx, SOL_IPV6, IPV6_DONTFRAG, 0);
  }
  if (one_in(2))
    change_option(p);
  bool by_option = one_in(3);
  int cork_level = stream ? SOL_TCP : SOL_UDP, cork = stream ? TCP_CORK : UDP_CORK;
  if (by_option)
    set_int(p.tx, cork_level, cork, 1);
  u32 corked = 0;
  for (u32 i = 0, n = 1 + below(5); i < n; i++) {
    if (i && one_in(3))
      change_option(p);
    u32 flags = MSG_DONTWAIT | (i + 1 < n || one_in(4) ? MSG_MORE : 0) | (stream && one_in(4) ? MSG_ZEROCOPY : 0);
    long r = send_append(p, append_length(p, corked), flags);
    // A failed datagram is dropped whole; a stream's segments start anew
    // at every send.
    corked = r >= 0 && !stream && (flags & MSG_MORE || by_option) ? corked + u32(r) : 0;
  }
  if (by_option && !one_in(4))
    set_int(p.tx, cork_level, cork, 0);
  drain(p);
  if (dev_mtu != LO_MTU && set_lo_mtu(LO_MTU) == 0)
    dev_mtu = LO_MTU;
}

// The transmit ring's free frames filled with Ethernet frames (of IP and
// other types, bytes of the arena, now and then one too long for its slot
// or for lo) and sent; the receive ring's frames or blocks handed back.
// The ring words are the kernel's between calls only: each system call is
// a function the compiler cannot see into.
void ring_sends() {
  if (ring_fd < 0)
    return;
  progress->args[0] = u32(ring_fd);
  u8 *rx = reinterpret_cast<u8 *>(RINGS), *tx = rx + ring_bytes;
  bool v3 = ring_version == 2;
  u32 frames = ring_bytes / FRAME, data = v3 ? 48 : 32, status_at = v3 ? 20 : 0, len_at = v3 ? 16 : 4;
  if (one_in(4))
    set_int(ring_fd, one_in(2) ? SOL_PACKET : SOL_SOCKET, one_in(2) ? PACKET_TIMESTAMP : SO_TIMESTAMPING,
            stamp_flags());
  if (one_in(8))
    set_int(ring_fd, SOL_PACKET, PACKET_LOSS, below(2));
  for (u32 f = 0; f < frames; f++) {
    u8 *h = tx + f * FRAME;
    if (get32(h + status_at) == 4)  // refused as malformed: the slot is the sender's again
      put32(h + status_at, 0);
    if (get32(h + status_at) || one_in(4))
      continue;
    u32 n = one_in(64)  ? pick((const u32[]){FRAME - data + 1, 9000})  // each logs a line: seldom
            : one_in(2) ? pick((const u32[]){14, 60, 64, 1514, FRAME - data})
                        : below(FRAME - data);
    u32 room = FRAME - data;
    copy(h + data, arena() + RANDOM + below(BIG - RANDOM - FRAME), n < room ? n : room);
    if (n >= 14) {
      fill(h + data, 12, 0);
      put16(h + data + 12, u16(pick((const u32[]){0x0800, 0x86dd, 0x0806, 0x88b5})));
    }
    put32(h + len_at, n);
    put32(h + status_at, 1);  // a send request
  }
  zu_syscall(NR_sendto, ring_fd, 0, 0, one_in(2) ? MSG_DONTWAIT : 0, 0, 0);
  // Frames (versions 1 and 2) or blocks (version 3) the kernel handed over.
  for (u32 i = 0, n = v3 ? 2 : frames; i < n; i++) {
    u8 *status = v3 ? rx + i * (ring_bytes / 2) + 8 : rx + i * FRAME;
    if (get32(status) & 1)
      put32(status, 0);
  }
}

// ---- One call ------------------------------------------------------------------

// fork and clone with the new task exiting at once: it never returns into
// this program, whatever stack or flags it was given. Its exit call runs on
// the progress page: with a stack pointer of the fuzz's choosing (a kernel
// address, the top of user space) the call's entry could not read the
// stack's argument words and would fail, leaving the task spinning.
extern "C" long fuzz_spawn(long nr, long a, long b, long c, long d, long e);
asm(".text\n.globl fuzz_spawn\n.type fuzz_spawn, @function\n.set push\n.set noreorder\n"
    "fuzz_spawn:\n"
    "  move $2, $4\n  move $4, $5\n  move $5, $6\n  move $6, $7\n"
    "  lw $7, 16($29)\n  lw $8, 20($29)\n"
    "  addiu $29, $29, -32\n  sw $8, 16($29)\n"
    "  syscall\n"
    "  bnez $7, 1f\n  nop\n"
    "  bnez $2, 2f\n  nop\n"
    "  lui $29, 0x1f00\n  addiu $29, $29, 0x800\n"
    "  addiu $2, $0, " ZNR_STR(exit) "\n  move $4, $0\n  syscall\n"
    "3: b 3b\n  nop\n"
    "1: subu $2, $0, $2\n"
    "2: addiu $29, $29, 32\n  jr $31\n  nop\n"
    ".set pop\n.size fuzz_spawn, . - fuzz_spawn\n");

// The first and one past the last number of the table; fuzz_nr=A-B narrows
// the draw to calls A to B (to find which call leaves something behind).
constexpr long FIRST = NR_syscall, LAST = NR_statx + 1;
long draw_first = FIRST, draw_last = LAST;

bool excluded(long nr) {
  if (nr == NR_exit || nr == NR_exit_group || nr == NR_reboot)
    return true;
  if (root && (nr == NR_settimeofday || nr == NR_stime || nr == NR_clock_settime || nr == NR_adjtimex ||
               nr == NR_clock_adjtime))
    return true;
  return false;
}

// A call number: mostly one of the table, sometimes one past it or far off.
long pick_nr() {
  for (;;) {
    long nr = one_in(64) && draw_first == FIRST ? long(pick((const u32[]){0, 3999, u32(LAST), u32(LAST + 1), 4999, 5000, 0xffffffff}))
                         : draw_first + long(below(u32(draw_last - draw_first)));
    if (!excluded(nr))
      return nr;
  }
}

// A limit record that only lowers: small values or nothing.
u32 lowering_limit() {
  u8 *l = arena() + 0x800;
  for (int i = 0; i < 4; i++)
    put32(l + 4 * i, pick((const u32[]){0, 1, 16, 64, 4096}));
  return one_in(4) ? pick(bad_pointers) : ARENA + 0x800;
}

// Fills args for call nr: generic shapes, then what the call needs to go
// deeper or to stay within the rules above.
void shape(long nr, u32 a[6]) {
  for (int i = 0; i < 6; i++)
    a[i] = any_arg();
  if (one_in(3))
    a[0] = any_fd();
  u8 *scratch = arena() + 0x400;  // records built for this call
  if (nr == NR_kill || nr == NR_tkill || nr == NR_rt_sigqueueinfo || nr == NR_setpgid ||
      nr == NR_sched_setaffinity || nr == NR_sched_setscheduler || nr == NR_sched_setparam ||
      nr == NR_sched_setattr || nr == NR_prlimit64) {
    a[0] = pid_arg();
    a[1] = nr == NR_kill || nr == NR_tkill || nr == NR_rt_sigqueueinfo ? below(70) : a[1];
  } else if (nr == NR_tgkill || nr == NR_rt_tgsigqueueinfo) {
    a[0] = pid_arg(), a[1] = pid_arg(), a[2] = below(70);
  } else if (nr == NR_ptrace) {
    a[0] = one_in(2) ? below(0x4210) : below(32), a[1] = pid_arg();
  } else if (nr == NR_setrlimit) {
    a[0] = one_in(8) ? rnd() : below(RLIMIT_NLIMITS), a[1] = lowering_limit();
  } else if (nr == NR_fcntl || nr == NR_fcntl64) {
    a[1] = one_in(4) ? rnd() : below(48);
    if (a[1] == u32(F_SETOWN))
      a[2] = pid_arg();
    if (a[1] == u32(F_SETOWN_EX))
      put32(scratch, below(3)), put32(scratch + 4, pid_arg()), a[2] = ARENA + 0x400;
  } else if (nr == NR_syslog) {
    a[0] = pick((const u32[]){0, 1, 2, 3, 4, 5, 9, 10, 11, 0x7fffffff});
    a[2] = len_arg();
  } else if (nr == NR_socket || nr == NR_socketpair) {
    a[0] = pick((const u32[]){AF_UNIX, AF_INET, AF_INET6, AF_INET6, AF_NETLINK, AF_PACKET, AF_PACKET, 0, 3, 4, 5,
                              31, 45, 0xffff});
    a[1] = pick((const u32[]){SOCK_DGRAM, SOCK_STREAM, SOCK_RAW, SOCK_SEQPACKET, 4, 6, 10, 0, 0xff}) |
           (one_in(2) ? O_NONBLOCK : 0) | (one_in(4) ? O_CLOEXEC : 0);
    a[2] = pick((const u32[]){0, 0, 1, 6, 17, 41, 43, 44, 58, 59, 60, 136, 255, 3, 0x86dd, 0x0800, 0xffff, 256});
  } else if (nr == NR_setsockopt || nr == NR_getsockopt) {
    a[0] = one_in(8) ? any_fd() : u32(sockets[below(u32(nsockets))]);
    a[1] = u32(pick(cmsg_levels)), a[2] = one_in(8) ? rnd() : below(80);
    if (nr == NR_getsockopt)
      put32(scratch, len_arg()), a[4] = one_in(6) ? pick(bad_pointers) : ARENA + 0x400;
    else
      a[4] = len_arg();
    a[3] = one_in(6) ? pick(bad_pointers) : arena_ptr();
  } else if (nr == NR_sendmsg || nr == NR_recvmsg || nr == NR_sendmmsg || nr == NR_recvmmsg) {
    // A message header with a name, iovecs (up to past the 1024 limit) and
    // control messages up to 64 KiB.
    a[0] = one_in(8) ? any_fd() : u32(sockets[below(u32(nsockets))]);
    u32 total = pick((const u32[]){0, 11, 12, 16, 64, 4096, 65535, 65536, 65537, 0x7fffffff, 0x80000000});
    if (one_in(2))
      total = below(65537);
    u32 used = build_control(total < BIG_SIZE ? total : BIG_SIZE);
    u32 niov = pick((const u32[]){0, 1, 2, 8, 1024, 1025, 0x7fffffff});
    u8 *m = scratch;
    put32(m, one_in(4) ? ptr_arg() : ARENA + STRUCTS + 16 * below(12)), put32(m + 4, len_arg());
    put32(m + 8, one_in(6) ? ptr_arg() : ARENA + STRUCTS + 16 * 8 + 192 * below(8)), put32(m + 12, niov);
    put32(m + 16, one_in(8) ? ptr_arg() : ARENA + BIG), put32(m + 20, one_in(2) ? used : total);
    put32(m + 24, rnd());
    for (u32 i = 1; i < 4; i++)  // more headers for the multiple-message calls
      copy(m + 32 * i, m, 28), put32(m + 32 * i + 28, 0);
    a[1] = one_in(10) ? pick(bad_pointers) : ARENA + 0x400;
    a[2] = nr == NR_sendmmsg || nr == NR_recvmmsg ? pick((const u32[]){0, 1, 2, 4, 1024, 0xffffffff}) : rnd() & 0x4fff;
    a[3] = rnd() & 0x4fff;
    a[4] = one_in(2) ? 0 : ARENA + STRUCTS + 16 * 9;  // recvmmsg's timeout: zero
  } else if (nr == NR_bpf) {
    a[0] = one_in(16) ? rnd() : pick((const u32[]){0, 0, 1, 2, 3, 4, 5, 5, 5, 5, 5, 6, 7, 10, 10, 11, 12, 13, 14, 15,
                                                   16, 8, 9});
    build_bpf(a[0], scratch);
    a[1] = one_in(12) ? pick(bad_pointers) : ARENA + 0x400;
    a[2] = one_in(4) ? pick(lengths) : 48;
  } else if (nr == NR_ioctl) {
    const u32 known[] = {SIOCSIFFLAGS, SIOCGIFFLAGS, SIOCSIFMTU, SIOCGIFHWADDR, SIOCSIFHWADDR, SIOCGIFINDEX,
                         SIOCETHTOOL, SIOCGETVIFCNT, SIOCGETSGCNT, SIOCINQ, SIOCOUTQ, SIOCATMARK, WE_GET_NAME,
                         WE_SET_ESSID, WE_GET_ESSID, TCGETS, TCSBRK, TIOCOUTQ, FIONREAD, TIOCGPTN, TIOCSPTLCK,
                         RNDGETENTCNT, RNDADDENTROPY, NS_GET_USERNS, NS_GET_PARENT, NS_GET_NSTYPE, NS_GET_OWNER_UID,
                         IOC_GETFLAGS, IOC_SETFLAGS, IOCTL_IN_QUEUE, IOCTL_UNIX_FILE};
    switch (below(3)) {
      case 0:
        a[1] = pick(known);
        break;
      case 1:  // a request of a family the descriptors serve, any number and size
        a[1] = below(4) << 30 | below(0x4000) << 16 |
               u32(pick((const u8[]){'T', 't', 0x89, 0x54, 'f', 0xb7, 'B', 0x12, 'V', 0xb4})) << 8 | below(256);
        break;
      default:
        a[1] = 0x8900 | below(256);  // the socket requests
    }
    if (a[1] == FIOSETOWN || a[1] == SIOCSPGRP || (a[1] & 0xffff) == 0x7476 /* TIOCSPGRP */)
      put32(scratch, u32(self_pid)), a[2] = ARENA + 0x400;
    if (a[1] == 0x8914)  // interface flags: lo brought down, up or changed
      copy(scratch, "lo\0\0", 4), fill(scratch + 4, 12, 0), put16(scratch + 16, u16(rnd())), a[2] = ARENA + 0x400;
  } else if (nr == NR_mmap || nr == NR_mmap2 || nr == NR_munmap || nr == NR_mprotect || nr == NR_mremap ||
             nr == NR_madvise || nr == NR_remap_file_pages || nr == NR_mlock || nr == NR_munlock ||
             nr == NR_mlock2 || nr == NR_msync || nr == NR_mincore) {
    // Addresses in the arena's last pages or where nothing is mapped, so the
    // program's own text, stack and progress page stay.
    a[0] = one_in(4) ? pick(bad_pointers) : ARENA + 0x1e000 + 0x1000 * below(4) + (one_in(8) ? below(4096) : 0);
    if (a[0] < ARENA && a[0] >= 0x1000)
      a[0] = 0x30000000;
    a[1] = one_in(2) ? 0x1000 * below(4) : pick(lengths);
    if (nr == NR_mmap || nr == NR_mmap2) {
      a[2] = below(8), a[3] = (rnd() & 0xf7f) | (one_in(2) ? MAP_ANON : 0);
      if (one_in(2))
        a[0] = 0, a[3] &= ~u32(MAP_FIXED);
      a[1] = one_in(2) ? 0x1000 * (1 + below(16)) : pick(lengths);
    }
    // From the null page, a range that would reach the program stays short:
    // discarding the progress page or the data would set a child back to
    // calls it already made, again and again.
    if (a[0] < ARENA && u64(a[0]) + a[1] > 0x400000)
      a[1] = 0x1000;
    if (nr == NR_mremap)
      a[2] = one_in(2) ? 0x1000 * below(8) : pick(lengths), a[3] = below(8), a[4] = 0x30000000 + 0x1000 * below(4);
  }
  if (nr == NR_sched_setscheduler || nr == NR_sched_setparam || nr == NR_sched_setattr) {
    // A priority below the supervisor's, in records of every size.
    fill(scratch, 64, 0);
    put32(scratch, pick((const u32[]){0, 1, 48, 56, 96, 0xffffffff})), put32(scratch + 4, below(8));
    put32(scratch + 12, below(4)), put32(scratch + 16, below(40) - 20), put32(scratch + 20, below(99));
    if (nr == NR_sched_setattr)
      a[1] = ARENA + 0x400;
    else
      put32(scratch + 32, below(99)), a[nr == NR_sched_setscheduler ? 2 : 1] = ARENA + 0x420;
    if (nr == NR_sched_setscheduler)
      a[1] = one_in(8) ? rnd() : below(7);
  }
  if (nr == NR_prlimit64)
    a[1] = one_in(8) ? rnd() : below(RLIMIT_NLIMITS), a[2] = lowering_limit(), a[3] = ptr_arg();
}

const long makes_fd[] = {NR_open, NR_openat, NR_creat, NR_socket, NR_accept, NR_accept4, NR_dup, NR_dup2, NR_dup3,
                         NR_epoll_create, NR_epoll_create1, NR_eventfd, NR_eventfd2, NR_signalfd, NR_signalfd4,
                         NR_timerfd_create, NR_inotify_init, NR_inotify_init1, NR_memfd_create, NR_bpf};

// Not numbers of the table: a corked send over lo (lo_sends) and a round of
// the packet rings (ring_sends), one call in 10 and one in 32, drawn
// while the draw takes in sendmsg (fuzz_nr narrows them with it).
constexpr long LO_SENDS = -1, RING_SENDS = -2;

// A few bytes of the random part change each call; then its number.
long mutate_and_pick() {
  for (int i = 0; i < 8; i++)
    arena()[RANDOM + below(BIG - RANDOM)] = u8(rnd());
  if (draw_first <= NR_sendmsg && NR_sendmsg < draw_last) {
    if (one_in(10))
      return LO_SENDS;
    if (one_in(29))  // of the 9 in 10 left
      return RING_SENDS;
  }
  return pick_nr();
}

// The number of call index of identity who (as the child draws it).
long call_number(u64 seed, u32 who, u32 index) {
  bool was = root;
  root = who == 0;
  seed_calls(seed, who, index);
  long nr = mutate_and_pick();
  root = was;
  return nr;
}

void one_call() {
  long nr = mutate_and_pick();
  u32 a[6];
  long r;
  if (nr == LO_SENDS || nr == RING_SENDS) {
    for (int i = 0; i < 6; i++)
      progress->args[i] = 0;
    nr == LO_SENDS ? lo_sends() : ring_sends();
    return;
  }
  if (nr == NR_syscall) {
    long inner;
    do
      inner = pick_nr();
    while (inner == NR_syscall || inner == NR_fork || inner == NR_clone);
    shape(inner, a);
    r = zu_syscall(NR_syscall, inner, long(a[0]), long(a[1]), long(a[2]), long(a[3]), long(a[4]));
  } else {
    shape(nr, a);
    for (int i = 0; i < 6; i++)
      progress->args[i] = a[i];
    if (nr == NR_fork || nr == NR_clone) {
      r = fuzz_spawn(nr, long(a[0]), long(a[1]), long(a[2]), long(a[3]), long(a[4]));
      if (r > 0)
        zu_syscall(NR_wait4, r, 0, WALL, 0);
    } else {
      r = zu_syscall(nr, long(a[0]), long(a[1]), long(a[2]), long(a[3]), long(a[4]), long(a[5]));
    }
  }
  if (r >= 3 && r < 4096)
    for (long m : makes_fd)
      if (m == nr) {
        int &slot = fds[FIXED + below(POOL - FIXED)];
        if (slot > 2 && one_in(2))
          close(slot);
        slot = int(r);
      }
}

// ---- The child's set-up --------------------------------------------------------

void add_fd(long fd, bool socket = false) {
  if (fd < 0 || nfixed >= FIXED)
    return;
  fds[nfixed++] = int(fd);
  if (socket && nsockets < SOCKETS)
    sockets[nsockets++] = int(fd);
}

long bpf_load_trivial(u32 type) {
  u8 *a = arena() + 0x400, *p = arena() + BIG;
  fill(a, 48, 0), fill(p, 16, 0);
  p[0] = 0xb7, p[8] = 0x95;  // r0 = 0; exit
  put32(a, type), put32(a + 4, 2), put32(a + 12, ARENA + BIG);
  put32(a + 20, ARENA + string_at[sizeof(paths) / sizeof(paths[0]) + 21]);
  return sys(NR_bpf, 5, ARENA + 0x400, 48);
}

long socket_on(int family, int type, int proto, const u8 *addr, u32 len) {
  long s = sys(NR_socket, family, type | O_NONBLOCK, proto);
  int on = 1;
  sys(NR_setsockopt, s, SOL_SOCKET, SO_REUSEADDR, long(&on), 4);
  if (s >= 0 && addr)
    sys(NR_bind, s, long(addr), len);
  return s;
}

// The pairs over lo of one family: UDP, UDP-Lite and raw ones, each a
// receiver bound on lo and a sender connected to it; and the connection of
// client and accepted, a TCP pair.
void open_pairs(int family, long client, long accepted) {
  static const int kinds[][2] = {{SOCK_DGRAM, 0}, {SOCK_DGRAM, IPPROTO_UDPLITE}, {SOCK_RAW, RAW_PROTO}};
  for (u32 k = 0; k < 3; k++) {
    lo_addr_t a = lo_addr(family, kinds[k][0] == SOCK_RAW ? 0 : port_base + 2 + k);
    long rx = socket_on(family, kinds[k][0], kinds[k][1], a.bytes, a.len);
    long tx = socket_on(family, kinds[k][0], kinds[k][1], nullptr, 0);
    if (rx >= 0 && tx >= 0 && sys(NR_connect, tx, long(a.bytes), a.len) == 0)
      pairs[npairs++] = {int(tx), int(rx), family, kinds[k][0], kinds[k][1], 0};
    add_fd(rx, true), add_fd(tx, true);
  }
  if (client >= 0 && accepted >= 0)
    pairs[npairs++] = {int(client), int(accepted), family, SOCK_STREAM, 6, 0};
}

// A packet socket bound on lo with a receive and a transmit ring of a drawn
// version, two blocks of one or two pages each (the version-3 receive ring
// retires its blocks within 1 to 16 ms), mapped at RINGS.
void open_rings() {
  ring_fd = -1;
  long fd = sys(NR_socket, AF_PACKET, SOCK_RAW | O_NONBLOCK, ETH_P_ALL);
  ring_version = below(3);
  u32 block = 4096u << below(2), frames = 2 * block / FRAME;
  u32 rx[7] = {block, 2, FRAME, frames, ring_version == 2 ? 1 + below(16) : 0, 0, 0};
  u32 tx[7] = {block, 2, FRAME, frames, 0, 0, 0};
  u32 req_len = ring_version == 2 ? 28 : 16;
  u8 sll[20] = {};
  put16(sll, AF_PACKET), put16(sll + 2, ETH_P_ALL), put32(sll + 4, LO_INDEX);
  if (set_int(fd, SOL_PACKET, PACKET_VERSION, ring_version) == 0 &&
      sys(NR_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, long(rx), req_len) == 0 &&
      sys(NR_setsockopt, fd, SOL_PACKET, PACKET_TX_RING, long(tx), req_len) == 0 &&
      zu_syscall(NR_mmap, RINGS, 4 * block, PROT_RW, MAP_SHARED | MAP_FIXED, fd, 0) == long(RINGS) &&
      sys(NR_bind, fd, long(sll), sizeof(sll)) == 0)
    ring_fd = int(fd), ring_bytes = 2 * block;
  add_fd(fd, true);
}

bool failed(const char *what, long r) {
  printf("fuzz_syscalls: set-up: %s failed (%ld)\n", what, r);
  return false;
}

// Namespaces, the chroot's tree, the descriptors, the limits, the identity.
// false when something the fuzz relies on for its safety is missing.
bool set_up(bool as_root) {
  root = true;
  int normal = 0;  // not the supervisor's priority
  sys(NR_sched_setscheduler, 0, 0, long(&normal));
  sys(NR_setsid);
  self_pid = getpid();
  long r;
  if ((r = sys(NR_unshare, CLONE_NEWNS)) != 0)
    return failed("unshare", r);
  if ((r = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) != 0)
    return failed("making / private", r);
  if ((r = mount("fuzz", "/fuzz", "tmpfs", 0, "size=1m,mode=1777")) != 0)
    return failed("mounting the tmpfs", r);
  for (int fd = 3; fd < 256; fd++)
    close(fd);
  lay_out_strings();
  lay_out_structs();
  random_bytes(arena() + RANDOM, BIG - RANDOM);
  sys(NR_mkdir, long("/fuzz/d"), 0777);
  sys(NR_mkdir, long("/fuzz/e"), 0777);
  sys(NR_mkdir, long("/fuzz/w"), 0777);
  sys(NR_mkdir, long("/fuzz/proc"), 0555);
  mount("proc", "/fuzz/proc", "proc", 0, nullptr);
  long f = open("/fuzz/f", O_RDWR | O_CREAT, 0666);
  write(int(f), arena() + RANDOM, 3000);
  close(int(f));
  // A file that looks like a program: the ELF magic, then random bytes.
  f = open("/fuzz/x", O_RDWR | O_CREAT, 0755);
  write(int(f), "\177ELF\1\2\1", 7);
  write(int(f), arena() + RANDOM + 7, 505);
  close(int(f));
  sys(NR_symlink, long("f"), long("/fuzz/l"));
  sys(NR_mknod, long("/fuzz/p"), 0010666, 0);
  sys(NR_chmod, long("/fuzz/f"), 0666);

  lo_ready();

  // The descriptors.
  nfixed = nsockets = 0;
  npairs = 0;
  add_fd(open("/dev/null", O_RDWR));
  add_fd(open("/dev/zero", O_RDWR));
  add_fd(open("/dev/urandom", O_RDWR));
  long ptm = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (ptm >= 0) {
    int unlock = 0;
    u32 n = 0;
    sys(NR_ioctl, ptm, TIOCSPTLCK, long(&unlock));
    if (sys(NR_ioctl, ptm, TIOCGPTN, long(&n)) == 0) {
      char path[32];
      snprintf(path, sizeof(path), "/dev/pts/%u", n);
      add_fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK));
    }
    add_fd(ptm);
  }
  add_fd(open("/fuzz/f", O_RDWR));
  add_fd(open("/fuzz/d", O_RDONLY | O_DIRECTORY));
  add_fd(open("/fuzz/p", O_RDWR | O_NONBLOCK));
  add_fd(open("/proc/self/status", O_RDONLY));
  add_fd(open("/proc/self/ns/net", O_RDONLY));
  add_fd(open("/proc/self/ns/mnt", O_RDONLY));
  int pair[2];
  if (sys(NR_pipe2, long(pair), O_NONBLOCK) == 0)
    add_fd(pair[0]), add_fd(pair[1]);
  for (int type : (const int[]){SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET})
    if (sys(NR_socketpair, AF_UNIX, type | O_NONBLOCK, 0, long(pair)) == 0)
      add_fd(pair[0], true), add_fd(pair[1], true);
  port_base = 20000 + below(20000);  // the child's own: a restarted child's stay in TIME_WAIT
  lay_out_structs();
  u8 *sin = arena() + STRUCTS, *sin6 = arena() + STRUCTS + 16;
  for (int family : (const int[]){AF_INET, AF_INET6}) {
    const u8 *addr = family == AF_INET ? sin : sin6;
    u32 len = family == AF_INET ? 16 : 28;
    long l = socket_on(family, SOCK_STREAM, 0, addr, len);
    sys(NR_listen, l, 4);
    long c = socket_on(family, SOCK_STREAM, 0, nullptr, 0);
    sys(NR_connect, c, long(addr), len);
    long accepted = sys(NR_accept4, l, 0, 0, O_NONBLOCK);
    // Connections that end in a reset rather than in TIME_WAIT: a minute of
    // closed connections per restarted child would read as a leak.
    int linger[2] = {1, 0};
    for (long fd : (const long[]){c, accepted})
      sys(NR_setsockopt, fd, SOL_SOCKET, SO_LINGER, long(linger), 8);
    add_fd(l, true), add_fd(c, true), add_fd(accepted, true);
    open_pairs(family, c, accepted);
    put16(const_cast<u8 *>(addr) + 2, u16(port_base + 1));
    add_fd(socket_on(family, SOCK_DGRAM, 0, addr, len), true);
    add_fd(socket_on(family, SOCK_DGRAM, 136, nullptr, 0), true);
    add_fd(socket_on(family, SOCK_RAW, family == AF_INET ? 1 : 58, nullptr, 0), true);
    add_fd(socket_on(family, SOCK_RAW, 255, nullptr, 0), true);
    put16(const_cast<u8 *>(addr) + 2, u16(port_base));
  }
  add_fd(socket_on(AF_PACKET, SOCK_RAW, 0x0003, nullptr, 0), true);
  open_rings();
  add_fd(socket_on(AF_PACKET, SOCK_DGRAM, 0x86dd, nullptr, 0), true);
  add_fd(socket_on(AF_NETLINK, SOCK_RAW, 0, nullptr, 0), true);
  add_fd(socket_on(AF_NETLINK, SOCK_DGRAM, 16, nullptr, 0), true);
  add_fd(sys(NR_eventfd2, 0, O_NONBLOCK));
  add_fd(sys(NR_timerfd_create, 1, O_NONBLOCK));
  u32 mask[2] = {~0u, ~0u};
  add_fd(sys(NR_signalfd4, -1, long(mask), 8, O_NONBLOCK));
  long ep = sys(NR_epoll_create1, 0);
  for (int i = 0; ep >= 0 && i < nfixed; i += 3) {
    u32 ev[4] = {0x1f, u32(fds[i]), 0, 0};
    sys(NR_epoll_ctl, ep, 1, fds[i], long(ev));
  }
  add_fd(ep);
  long in = sys(NR_inotify_init1, O_NONBLOCK);
  sys(NR_inotify_add_watch, in, long("/fuzz"), 0xfff);
  add_fd(in);
  add_fd(sys(NR_memfd_create, long("m"), 0));
  {
    u8 *a = arena() + 0x400;
    fill(a, 48, 0), put32(a, 1), put32(a + 4, 4), put32(a + 8, 8), put32(a + 12, 16);
    map_fd = int(sys(NR_bpf, 0, ARENA + 0x400, 48));
    add_fd(map_fd);
    put32(a, 2);
    add_fd(sys(NR_bpf, 0, ARENA + 0x400, 48));
    add_fd(bpf_load_trivial(1));
    add_fd(bpf_load_trivial(6));
  }
  if (nsockets == 0)
    return failed("sockets", 0);
  for (int i = nfixed; i < POOL; i++)
    fds[i] = 0;

  if ((r = sys(NR_chroot, long("/fuzz"))) != 0 || (r = chdir("/")) != 0)
    return failed("chroot", r);
  // Limits: an address space of 12 MiB keeps the children's mappings from
  // exhausting a 32 MiB board; no core files.
  u32 lim[2] = {12u << 20, 12u << 20};
  if ((r = sys(NR_setrlimit, RLIMIT_AS, long(lim))) != 0)
    return failed("the address-space limit", r);
  lim[0] = lim[1] = 256 << 10;
  sys(NR_setrlimit, RLIMIT_MEMLOCK, long(lim));
  lim[0] = lim[1] = 256;
  sys(NR_setrlimit, RLIMIT_NOFILE, long(lim));
  lim[0] = lim[1] = 0;
  sys(NR_setrlimit, RLIMIT_CORE, long(lim));
  if (!as_root) {
    if ((r = sys(NR_setgroups, 0, 0)) != 0 || (r = sys(NR_setresgid, 65534, 65534, 65534)) != 0 ||
        (r = sys(NR_setresuid, 65534, 65534, 65534)) != 0)
      return failed("dropping to 65534", r);
    root = false;
  }
  // Blocked calls end within 50 ms: a handler without restart on an
  // interval timer (the fuzz may undo it; the supervisor's watchdog stays).
  struct {
    u32 flags;
    void (*handler)(int);
    u32 mask[4];
  } act = {0, [](int) {}, {}};
  sys(NR_rt_sigaction, SIGALRM, long(&act), 0, 16);
  u32 timer[4] = {0, 50000, 0, 50000};
  sys(NR_setitimer, 0, long(timer), 0);
  // No console descriptor stays open.
  for (int fd = 0; fd < 3; fd++)
    dup2(fds[0], fd);
  return true;
}

[[noreturn]] void child(u64 seed, u32 who, u32 from, u32 calls) {
  seed_calls(seed, who, 0xffffffff);
  if (!set_up(who == 0))
    exit(100);
  progress->ready = 1;
  for (u32 i = from; i < calls; i++) {
    progress->next = i;
    seed_calls(seed, who, i);
    one_call();
    progress->made = progress->made + 1;
  }
  progress->next = calls;
  exit(0);
}

// ---- The supervisor ------------------------------------------------------------

struct memory_t {
  long unreclaimable, free;  // kB
};

long meminfo_field(const char *text, const char *name) {
  size_t n = strlen(name);
  for (const char *p = text; *p; p++)
    if ((p == text || p[-1] == '\n') && !strncmp(p, name, n)) {
      long v = 0;
      for (p += n; *p == ' ' || *p == ':'; p++)
        ;
      for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
      return v;
    }
  return -1;
}

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

memory_t read_memory() {
  static char text[4096];
  long fd = open("/proc/meminfo", O_RDONLY);
  long n = fd >= 0 ? read(int(fd), text, sizeof(text) - 1) : 0;
  close(int(fd));
  text[n > 0 ? n : 0] = 0;
  return {meminfo_field(text, "SUnreclaim"), meminfo_field(text, "MemFree")};
}

// The System V objects the children made outlive them (there is one IPC
// namespace): removed after each identity, so that the memory they hold is
// not taken for a leak.
void remove_ipc_objects() {
  constexpr int IPC_RMID = 0, IPC_64 = 0x100, SEMCTL = 3, MSGCTL = 14, SHMCTL = 24;
  constexpr int SEM_STAT = 18, MSG_STAT = 11, SHM_STAT = 13;
  static u8 buf[256];
  unsigned long arg = ARENA;
  for (long index = 0; index < 512; index++) {
    long id = zu_syscall(NR_ipc, SEMCTL, index, 0, SEM_STAT | IPC_64, long(&arg));
    if (id >= 0)
      zu_syscall(NR_ipc, SEMCTL, id, 0, IPC_RMID, long(&arg));
    if ((id = zu_syscall(NR_ipc, MSGCTL, index, MSG_STAT | IPC_64, 0, long(buf))) >= 0)
      zu_syscall(NR_ipc, MSGCTL, id, IPC_RMID, 0, 0);
    if ((id = zu_syscall(NR_ipc, SHMCTL, index, SHM_STAT | IPC_64, 0, long(buf))) >= 0)
      zu_syscall(NR_ipc, SHMCTL, id, IPC_RMID, 0, 0);
  }
}

// Empty slabs back to the page allocator, for every cache.
void shrink_slabs() {
  static u8 dir[8192];
  static char path[96];
  long fd = open("/sys/kernel/slab", O_RDONLY | O_DIRECTORY);
  for (long got; fd >= 0 && (got = getdents64(int(fd), dir, sizeof(dir))) > 0;)
    for (long at = 0; at < got;) {
      auto *d = reinterpret_cast<dirent64 *>(dir + at);
      at += d->d_reclen;
      if (d->d_type == DT_LNK || d->d_name[0] == '.')
        continue;
      snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", d->d_name);
      long f = open(path, O_WRONLY);
      write(int(f), "1", 1);
      close(int(f));
    }
  close(int(fd));
}

// Purges the kernel's lazily freed virtual areas (the head says why). A
// netlink send of more than a page takes a virtual area for its buffer
// before it copies the data in; from an unmapped buffer the copy fails and
// the area is freed at once. 33 such sends of 1 MiB free more than the
// purge's 32 MiB whatever the children left; what stays unpurged is the
// records of the sends after the purge, under 2 kB.
void purge_lazy_areas() {
  constexpr u32 SIZE = 1 << 20;
  long nl = sys(NR_socket, AF_NETLINK, SOCK_RAW, 0);
  set_int(nl, SOL_SOCKET, SO_SNDBUFFORCE, 2 * SIZE);
  u8 kernel[12] = {};
  put16(kernel, AF_NETLINK);
  for (int i = 0; i < 33; i++)
    zu_syscall(NR_sendto, nl, 0x1000, SIZE, 0, long(kernel), sizeof(kernel));  // EFAULT
  close(int(nl));
}

// Memory once deferred frees (namespaces, sockets, RCU callbacks) are done:
// lazily freed areas purged, reclaimable caches dropped and empty slabs
// freed, then read until two readings 100 ms apart agree.
memory_t settled_memory() {
  purge_lazy_areas();
  memory_t last = read_memory();
  for (int i = 0; i < 50; i++) {
    long fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    write(int(fd), "3\n", 2);
    close(int(fd));
    shrink_slabs();
    sleep_ms(100);
    memory_t now = read_memory();
    if (now.unreclaimable == last.unreclaimable && now.free == last.free)
      return now;
    last = now;
  }
  return last;
}

// A hung task's state as /proc shows it, and that of the tasks it made.
void show_task(long pid) {
  static char path[48], text[512];
  for (long p = pid; p < pid + 8; p++) {
    for (const char *file : (const char *const[]){"stat", "wchan"}) {
      snprintf(path, sizeof(path), "/proc/%ld/%s", p, file);
      long fd = open(path, O_RDONLY);
      long n = fd >= 0 ? read(int(fd), text, sizeof(text) - 1) : -1;
      close(int(fd));
      if (n > 0) {
        text[n] = 0;
        printf("fuzz_syscalls: %s: %s\n", path, text);
      }
    }
  }
}

struct outcome_t {
  u32 children, stalled, died;
  bool hung, broken;
};

// Runs the calls of one identity to their end, a new child after each one
// that died or stalled; the progress counter names the call to go on from.
outcome_t run_identity(u64 seed, u32 who, u32 calls) {
  outcome_t out = {};
  progress->made = 0;
  for (u32 from = 0; from < calls;) {
    progress->next = from;
    progress->ready = 0;
    long pid = fork();
    if (pid == 0)
      child(seed, who, from, calls);
    out.children++;
    u32 seen = from, still = 0;
    long waited = 0;
    bool killed = false;
    int status = 0;
    for (;;) {
      long r = wait4(-1, &status, WNOHANG | WALL);
      // Status 0x7f is a stop under a trace the child asked for, or (signal
      // 127 being valid here) its death by that signal: a stopped child is
      // ended, a dead one is gone and leaves nothing to wait for.
      if (r == pid && (status & 0xff) == 0x7f) {
        kill(pid, SIGKILL);
        int again;
        if (wait4(pid, &again, WNOHANG | WALL) == -ECHILD)
          break;
        continue;
      }
      if (r == pid)
        break;
      if (r > 0)
        continue;
      sleep_ms(20);
      waited += 20;
      if (killed) {
        if (waited >= 10000) {
          printf("fuzz_syscalls: seed %lu: child %ld (%s) did not die on SIGKILL during call %u, number %ld "
                 "(hung task; -1: sends over lo, -2: the packet rings), arguments %x %x %x %x %x %x\n",
                 long(seed), pid, who ? "65534" : "root", seen, call_number(seed, who, seen), progress->args[0],
                 progress->args[1], progress->args[2], progress->args[3], progress->args[4], progress->args[5]);
          show_task(pid);
          printf("fuzz_syscalls: a wait for it now returns %ld\n", wait4(pid, &status, WNOHANG | WALL));
          out.hung = true;
          return out;
        }
        continue;
      }
      if (progress->next != seen) {
        seen = progress->next, still = 0;
        continue;
      }
      // Half a second on one call, or ten seconds of set-up.
      if ((still += 20) >= (progress->ready ? 500 : 10000)) {
        kill(pid, SIGKILL);
        kill(-pid, SIGKILL);  // its group: tasks it cloned
        killed = true, waited = 0;
        out.stalled++;
      }
    }
    kill(-pid, SIGKILL);  // whatever it cloned that outlived it
    if (exited(status) && exit_code(status) == 100) {
      printf("fuzz_syscalls: the child could not set up its namespaces and chroot\n");
      out.broken = true;
      return out;
    }
    if (!exited(status) && !killed)
      out.died++;
    // A child whose stack a call discarded may have gone on with a loop
    // index of 0 and reported calls it had made: the run only goes forward.
    u32 next = progress->ready ? progress->next + 1 : from + 1;
    from = next > from ? next : from + 1;
    if (exited(status) && exit_code(status) == 0 && progress->next >= calls)
      break;
  }
  return out;
}

u64 number(char **envp, const char *name, u64 fallback) {
  size_t n = strlen(name);
  for (char **e = envp; *e; e++)
    if (!strncmp(*e, name, n) && (*e)[n] == '=') {
      u64 v = 0;
      for (const char *p = *e + n + 1; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + u64(*p - '0');
      return v;
    }
  return fallback;
}

}  // namespace

int main(int, char **, char **envp) {
  u64 seed = number(envp, "fuzz_seed", 1);
  u32 calls = u32(number(envp, "fuzz_calls", 1500));
  u32 rounds = u32(number(envp, "fuzz_rounds", 3));
  for (char **e = envp; *e; e++)
    if (!strncmp(*e, "fuzz_nr=", 8)) {
      long lo = 0, hi = 0;
      const char *p = *e + 8;
      for (; *p >= '0' && *p <= '9'; p++)
        lo = lo * 10 + (*p - '0');
      for (p += *p == '-'; *p >= '0' && *p <= '9'; p++)
        hi = hi * 10 + (*p - '0');
      if (lo >= FIRST && hi >= lo && hi < LAST)
        draw_first = lo, draw_last = hi + 1;
    }
  if (rounds < 2)
    rounds = 2;
  if (long(zu_syscall(NR_mmap, PROGRESS, 4096, PROT_RW, MAP_SHARED | MAP_ANON | MAP_FIXED, -1, 0)) != long(PROGRESS) ||
      long(zu_syscall(NR_mmap, ARENA, ARENA_SIZE, PROT_RW, MAP_PRIVATE | MAP_ANON | MAP_FIXED, -1, 0)) != long(ARENA))
    return 1;
  sys(NR_mkdir, long("/fuzz"), 0755);
  // The supervisor runs before every child (a child's priority stays below)
  // and takes no signal a child could send.
  int prio = 99;
  sys(NR_sched_setscheduler, 0, SCHED_FIFO, long(&prio));
  u32 all[4] = {~0u, ~0u, ~0u, ~0u};
  sys(NR_rt_sigprocmask, 0, long(all), 0, 16);
  long fd = open("/proc/self/oom_score_adj", O_WRONLY);
  write(int(fd), "-1000", 5);
  close(int(fd));
  // The children's sends over lo need both families working on it.
  lo_ready();
  for (int family : (const int[]){AF_INET, AF_INET6})
    if (!lo_echo(family)) {
      printf("fuzz_syscalls: no UDP echo over %s on lo\n", family == AF_INET ? "127.0.0.1" : "::1");
      return 4;
    }

  memory_t first = {}, last = {};
  for (u32 round = 0; round < rounds; round++) {
    outcome_t o[2];
    for (u32 who = 0; who < 2; who++) {
      o[who] = run_identity(seed, who, calls);
      remove_ipc_objects();
      if (o[who].hung || o[who].broken)
        return 2;
    }
    memory_t m = settled_memory();
    printf("fuzz_syscalls: seed %lu round %u: %u calls as root and as 65534, children %u+%u, died %u+%u, "
           "stalled %u+%u; unreclaimable slab %ld kB, free %ld kB\n",
           long(seed), round, calls, o[0].children, o[1].children, o[0].died, o[1].died, o[0].stalled,
           o[1].stalled, m.unreclaimable, m.free);
    if (round == 0)
      first = m;
    last = m;
  }
  // Rounds after the first repeat its calls with every cache already grown:
  // what they leave behind is a leak. The tolerances (the head says how
  // they were chosen) cover slab pages that one object more or less holds
  // partly filled per busy cache.
  constexpr long SLAB_TOLERANCE_KB = 64, FREE_TOLERANCE_KB = 256;
  bool ok = true;
  if (last.unreclaimable - first.unreclaimable > SLAB_TOLERANCE_KB) {
    printf("fuzz_syscalls: seed %lu: unreclaimable slab grew from %ld kB to %ld kB\n", long(seed),
           first.unreclaimable, last.unreclaimable);
    ok = false;
  }
  if (first.free - last.free > FREE_TOLERANCE_KB) {
    printf("fuzz_syscalls: seed %lu: free memory fell from %ld kB to %ld kB\n", long(seed), first.free, last.free);
    ok = false;
  }
  return ok ? 0 : 3;
}
