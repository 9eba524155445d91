// The verifier's memory and time on the board. Socket filters made of
// chains of diamonds ("if r2 & bit goto +1; r8 += bit"): every path
// reaches each join with a number of its own, so no recorded state covers
// another. Loaded as root and as user 65534: the 30-instruction chain of 13
// diamonds and the 92-instruction one of 12 whose 64 stack slots each hold
// a spilled frame pointer are verified within 3 s of the board's time,
// while a sampler sees free memory drop by no more than the verifier's
// limit (a sixteenth of the memory) and a bystander lives on. Another
// user's load made meanwhile is not held behind the chain for long, and a
// loader killed in the middle of a long walk is gone at once.
#define ZU_PROGRAM "board_bpf_verifier_limits"
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr long PROG_LOAD = 5;
constexpr long MAP_SHARED = 0x01, MAP_ANON = 0x800, PROT_RW = 3;
constexpr int WNOHANG = 1;
constexpr long BUDGET_MS = 3000;

constexpr u64 raw_insn(u8 code, u8 dst, u8 src, short off, int imm) {
  // Big-endian: code, then dst in the high nibble and src in the low one.
  return u64(code) << 56 | u64(u8(dst << 4 | src)) << 48 | u64(u16(off)) << 32 | u64(u32(imm));
}

// R2 = the packet's length, R8 = 0, `spills` slots holding the frame
// pointer, the diamonds, then r0 = r8.
struct chain {
  u64 insns[4096];
  u32 len;
  void make(int spills, int diamonds) {
    len = 0;
    insns[len++] = raw_insn(0x61, 2, 1, 0, 0);
    insns[len++] = raw_insn(0xb7, 8, 0, 0, 0);
    for (int k = 1; k <= spills; k++)
      insns[len++] = raw_insn(0x7b, 10, 10, short(-8 * k), 0);
    for (int i = 0; i < diamonds; i++) {
      insns[len++] = raw_insn(0x45, 2, 0, 1, 1 << (i % 31));  // if r2 & bit goto +1
      insns[len++] = raw_insn(0x07, 8, 0, 0, 1 << (i % 31));  // r8 += bit
    }
    insns[len++] = raw_insn(0xbf, 0, 8, 0, 0);
    insns[len++] = raw_insn(0x95, 0, 0, 0, 0);
  }
};

// The 48-byte attribute record of a load.
struct load_attr {
  u32 prog_type, insn_cnt;
  u64 insns, text;
  u32 log_level, log_size;
  u64 log_buf;
  u32 kern_version, prog_flags;
};

u64 ptr(const void *p) { return u64(unsigned(long(p))); }

long load(const u64 *insns, u32 len) {
  load_attr a = {};
  a.prog_type = 1;
  a.insn_cnt = len;
  a.insns = ptr(insns);
  a.text = ptr("GPL");
  return zu_syscall(NR_bpf, PROG_LOAD, long(&a), long(sizeof(a)));
}

bool drop_privilege() {
  return zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 && zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0;
}

// Memory shared with the children: the sampler's lowest free memory, and
// a loader's result and time.
struct shared_t {
  volatile unsigned long min_free_kib;
  volatile long ret, ms;
  volatile int stop;
};
shared_t *shared;

chain chain13, chain12_spills, slow_chain;

// Loads c in a child (as user 65534 unless root) while a sampler child
// reads the free memory: the result, the time, the lowest free memory.
void load_watched(const char *what, const chain &c, bool root) {
  shared->min_free_kib = meminfo_kib("MemFree");
  shared->stop = 0;
  shared->ret = -1;
  shared->ms = -1;
  unsigned long before = shared->min_free_kib;
  long sampler = fork();
  if (sampler == 0) {
    while (!shared->stop) {
      unsigned long f = meminfo_kib("MemFree");
      if (f && f < shared->min_free_kib)
        shared->min_free_kib = f;
      idle_ms(5);
    }
    exit(0);
  }
  long loader = fork();
  if (loader == 0) {
    if (!root && !drop_privilege())
      exit(1);
    long start = now_ms();
    long r = load(c.insns, c.len);
    shared->ms = now_ms() - start;
    shared->ret = r;
    exit(0);
  }
  int status = 0;
  CHECK(loader > 0 && wait4(loader, &status, 0) == loader && exited(status) && exit_code(status) == 0,
        "%s: the loader ended with status %x", what, status);
  shared->stop = 1;
  wait4(sampler, &status, 0);
  long r = shared->ret;
  CHECK(r >= 0, "%s: %ld", what, r);
  if (r >= 0)
    close(int(r));
  CHECK(shared->ms >= 0 && shared->ms < BUDGET_MS, "%s: %ld ms", what, long(shared->ms));
  unsigned long limit_kib = meminfo_kib("MemTotal") / 16;
  CHECK(before - shared->min_free_kib < limit_kib + 1024, "%s: free memory fell from %lu to %lu KiB", what, before,
        static_cast<unsigned long>(shared->min_free_kib));
  printf("board_bpf_verifier_limits: %s: %ld ms, free memory fell by %lu KiB\n", what, long(shared->ms),
         before - shared->min_free_kib);
}

// A chain loading in a child (root, or user 65534); the pipe says when it
// starts.
long start_loader(const chain &c, bool root) {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (!root && !drop_privilege())
      exit(1);
    write(p[1], "x", 1);
    long r = load(c.insns, c.len);
    exit(r >= 0 || r == -E2BIG ? 0 : 2);
  }
  close(p[1]);
  char x;
  read(p[0], &x, 1);
  close(p[0]);
  return pid;
}

void another_users_load() {
  long a = start_loader(chain13, true);
  idle_ms(10);
  shared->ms = -1;
  long b = fork();
  if (b == 0) {
    if (!drop_privilege())
      exit(1);
    const u64 ret0[] = {raw_insn(0xb7, 0, 0, 0, 0), raw_insn(0x95, 0, 0, 0, 0)};
    long start = now_ms();
    long r = load(ret0, 2);
    shared->ms = now_ms() - start;
    exit(r >= 0 ? 0 : 1);
  }
  int status = 0;
  CHECK(wait4(b, &status, 0) == b && exited(status) && exit_code(status) == 0, "the second load: status %x", status);
  CHECK(shared->ms >= 0 && shared->ms < BUDGET_MS, "the second load waited %ld ms", long(shared->ms));
  printf("board_bpf_verifier_limits: another user's load during a chain's walk: %ld ms\n", long(shared->ms));
  CHECK(wait4(a, &status, 0) == a && exited(status) && exit_code(status) == 0, "the chain's loader: status %x",
        status);
}

void killed_loader() {
  // The walk to be cut short is long enough to tell.
  long start = now_ms();
  long r = load(slow_chain.insns, slow_chain.len);
  long whole = now_ms() - start;
  if (r >= 0)
    close(int(r));
  CHECK(whole > 200 && whole < BUDGET_MS, "the slow chain took %ld ms", whole);
  long pid = start_loader(slow_chain, false);
  idle_ms(50);
  long killed = now_ms();
  kill(pid, SIGKILL);
  int status = 0;
  // Wait for the board's clock, never for ever: today a walk goes on.
  long gone = -1;
  while (now_ms() - killed < 2 * BUDGET_MS) {
    if (wait4(pid, &status, WNOHANG) == pid) {
      gone = now_ms() - killed;
      break;
    }
    idle_ms(5);
  }
  CHECK(gone >= 0 && gone < 100, "the killed loader was gone after %ld ms", gone);
  printf("board_bpf_verifier_limits: a loader killed after 50 ms of a %ld ms walk: gone %ld ms later\n", whole, gone);
  if (gone < 0)
    wait4(pid, &status, 0);
  CHECK(!exited(status) && term_signal(status) == SIGKILL, "status %x", status);
}

}  // namespace

int main(int, char **, char **) {
  shared = reinterpret_cast<shared_t *>(zu_syscall(NR_mmap, 0, 4096, PROT_RW, MAP_SHARED | MAP_ANON, -1, 0));
  chain13.make(0, 13);
  chain12_spills.make(64, 12);
  slow_chain.make(64, 200);
  long bystander = fork();
  if (bystander == 0) {
    for (;;)
      idle_ms(1000);
  }
  for (int i = 0; i < 2; i++) {
    bool root = i == 0;
    load_watched(root ? "root, 13 diamonds" : "user, 13 diamonds", chain13, root);
    load_watched(root ? "root, 12 diamonds and 64 spills" : "user, 12 diamonds and 64 spills", chain12_spills, root);
  }
  another_users_load();
  killed_loader();
  int status = 0;
  CHECK(wait4(bystander, &status, WNOHANG) == 0, "the bystander ended: %x", status);
  kill(bystander, SIGKILL);
  wait4(bystander, &status, 0);
  return failures ? 1 : 0;
}
