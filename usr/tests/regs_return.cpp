// What a program finds in its registers after a system call and after the
// thread-pointer read: a root process spins with every register holding its
// own pattern while user 65534, its own pattern loaded, sleeps, yields,
// calls getpid and read, reads the thread pointer, stores to a page that
// was only read (the TLB modify fast path) and forks. After each, at,
// t0-t9, v1, HI and LO hold zero or the caller's own value, k0 and k1 zero
// or an EntryLo word the TLB refill loaded of the caller's own page table,
// the callee-saved registers the caller's values; nothing of root's and no
// kernel address (0x80000000 and up). The fork child is checked the same
// way, after a page fault has saved other values of its parent in the full
// frame the child is copied from; pipe still returns its write end in v1.
#include <zu.h>

using namespace zu;

namespace {

constexpr u32 OWN = 0x0be00000;   // the scanner's pattern: OWN + register number
constexpr u32 ROOT = 0x5eed0000;  // the root spinner's: ROOT + register number
constexpr int HI = 32, LO = 33;
constexpr long NR_rdhwr = 0;   // not a call: the thread-pointer read
constexpr long NR_store = -1;  // not a call: a store to the address in a0

// The call to make and what comes back: the 32 registers, HI and LO.
struct call {
  long nr, a0, a1, a2;
  void *touch;  // when set: stored to first, with 0x3c000000 + number in at/t/HI/LO
};
struct regs {
  u32 r[34];
};

}  // namespace

// regs_call(const call *c, regs *out): every register but zero and sp set to
// OWN + its number (HI and LO to OWN + 32, + 33), v0 and a0-a2 from c, then
// the call (RDHWR $3, $29 for NR_rdhwr, a store to a0 for NR_store) and
// every register stored at once. regs_spin(): the root spinner, ROOT +
// number in every register, yielding every 4096 turns of a loop on fp; it
// never returns.
extern "C" void regs_call(const call *c, regs *out);
extern "C" [[noreturn]] void regs_spin();

// The pattern base + number into at, t0-t8, HI (+ 32) and LO (+ 33); into
// v1, s0-s7, t9, k0, k1, gp and ra.
#define TEMPS_LOAD(base)                                                                            \
  "li $8, " base "+32\n\tmthi $8\n\tli $8, " base "+33\n\tmtlo $8\n\tli $1, " base "+1\n\t"         \
  "li $8, " base "+8\n\tli $9, " base "+9\n\tli $10, " base "+10\n\tli $11, " base "+11\n\t"       \
  "li $12, " base "+12\n\tli $13, " base "+13\n\tli $14, " base "+14\n\tli $15, " base "+15\n\t"   \
  "li $24, " base "+24\n\t"
#define OTHERS_LOAD(base)                                                                           \
  "li $3, " base "+3\n\t"                                                                         \
  "li $16, " base "+16\n\tli $17, " base "+17\n\tli $18, " base "+18\n\tli $19, " base "+19\n\t"   \
  "li $20, " base "+20\n\tli $21, " base "+21\n\tli $22, " base "+22\n\tli $23, " base "+23\n\t"   \
  "li $25, " base "+25\n\tli $26, " base "+26\n\tli $27, " base "+27\n\t"                        \
  "li $28, " base "+28\n\tli $31, " base "+31\n\t"

asm(R"(
	.text
	.set noreorder
	.set noat
	.globl regs_call
	.type regs_call, @function
regs_call:
	addiu $29, $29, -208
	sw $16, 160($29)
	sw $17, 164($29)
	sw $18, 168($29)
	sw $19, 172($29)
	sw $20, 176($29)
	sw $21, 180($29)
	sw $22, 184($29)
	sw $23, 188($29)
	sw $28, 192($29)
	sw $30, 196($29)
	sw $31, 200($29)
	sw $5, 156($29)
	move $30, $4
	lw $16, 16($30)		/* touch */
	beqz $16, 1f
	 nop
	)" TEMPS_LOAD("0x3c000000") R"(
	sw $0, 0($16)			/* a page fault: the full frame saves them */
1:	)" TEMPS_LOAD("0x0be00000") R"(
	lw $2, 0($30)
	lw $4, 4($30)
	lw $5, 8($30)
	lw $6, 12($30)
	li $7, 0x0be00007
	)" OTHERS_LOAD("0x0be00000") R"(
	li $30, 0x0be0001e
	beqz $2, 5f
	 nop
	bltz $2, 6f
	 nop
	syscall
	b 3f
	 nop
5:	rdhwr $3, $29
	b 3f
	 nop
6:	sw $0, 0($4)
3:	sw $1, 4($29)
	sw $2, 8($29)
	sw $3, 12($29)
	sw $4, 16($29)
	sw $5, 20($29)
	sw $6, 24($29)
	sw $7, 28($29)
	sw $8, 32($29)
	sw $9, 36($29)
	sw $10, 40($29)
	sw $11, 44($29)
	sw $12, 48($29)
	sw $13, 52($29)
	sw $14, 56($29)
	sw $15, 60($29)
	sw $16, 64($29)
	sw $17, 68($29)
	sw $18, 72($29)
	sw $19, 76($29)
	sw $20, 80($29)
	sw $21, 84($29)
	sw $22, 88($29)
	sw $23, 92($29)
	sw $24, 96($29)
	sw $25, 100($29)
	sw $26, 104($29)
	sw $27, 108($29)
	sw $28, 112($29)
	sw $29, 116($29)
	sw $30, 120($29)
	sw $31, 124($29)
	mfhi $8
	sw $8, 128($29)
	mflo $8
	sw $8, 132($29)
	sw $0, 0($29)
	lw $4, 156($29)
	move $5, $29
	addiu $6, $29, 136
4:	lw $8, 0($5)
	addiu $5, $5, 4
	sw $8, 0($4)
	bne $5, $6, 4b
	 addiu $4, $4, 4
	lw $16, 160($29)
	lw $17, 164($29)
	lw $18, 168($29)
	lw $19, 172($29)
	lw $20, 176($29)
	lw $21, 180($29)
	lw $22, 184($29)
	lw $23, 188($29)
	lw $28, 192($29)
	lw $30, 196($29)
	lw $31, 200($29)
	jr $31
	 addiu $29, $29, 208
	.size regs_call, . - regs_call

	.globl regs_spin
	.type regs_spin, @function
regs_spin:
1:	)" TEMPS_LOAD("0x5eed0000") OTHERS_LOAD("0x5eed0000") R"(
	li $2, 0x5eed0002
	li $4, 0x5eed0004
	li $5, 0x5eed0005
	li $6, 0x5eed0006
	li $7, 0x5eed0007
	li $30, 4096
2:	addiu $30, $30, -1
	bnez $30, 2b
	 nop
	li $2, 4162			/* sched_yield */
	syscall
	b 1b
	 nop
	.size regs_spin, . - regs_spin
	.set at
	.set reorder
)");

namespace {

struct timespec_t {
  long sec, nsec;
};

// Whether value v of register r (0-31, HI, LO) is one the program may find
// after call c; tp is the thread pointer, rdhwr's result.
bool allowed(int r, u32 v, const call &c, u32 tp) {
  u32 own = OWN + u32(r);
  bool is_call = c.nr > 0;
  switch (r) {
    case 0: return v == 0;
    case 2: return is_call ? v < 0x80000000u && (v >> 16) != (ROOT >> 16) : v == u32(c.nr);  // the result
    case 3: return c.nr == NR_pipe ? v < 1024 : v == (c.nr == NR_rdhwr ? tp : own);  // pipe: the write end
    case 4: return v == u32(c.a0);
    case 5: return v == u32(c.a1);
    case 6: return v == u32(c.a2);
    case 7: return v == (is_call ? 0 : own);  // the error flag
    case 26: case 27: return v < 0x04000000u;  // zero or an EntryLo word
    case 29: return true;                      // the stack pointer
    case 1: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 24: case HI: case LO:
      return v == 0 || v == own;
    default: return v == own;  // t9, s0-s7, gp, fp, ra
  }
}

const char *reg_name(int r) {
  static const char *const names[] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3",
                                      "t4",   "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                      "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra", "hi", "lo"};
  return names[r];
}

// The first register out of place after the call, reported; true when none.
bool check(const char *what, int round, const call &c, const regs &out, u32 tp) {
  for (int r = 0; r < 34; r++) {
    u32 v = out.r[r];
    if (allowed(r, v, c, tp))
      continue;
    const char *whose = (v >> 16) == (ROOT >> 16) ? " (root's)" : v >= 0x80000000u ? " (kernel address)" : "";
    printf("regs_return: FAILED: after %s (round %d): %s = %08x%s\n", what, round, reg_name(r), v, whose);
    return false;
  }
  return true;
}

int scan() {
  long nullfd = open("/dev/null", O_RDONLY);
  if (nullfd < 0) {
    printf("regs_return: FAILED: /dev/null: error %ld\n", -nullfd);
    return 1;
  }
  static char buf[4];
  static timespec_t nap = {0, 2000000};
  u32 tp;
  asm volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $29\n\t.set pop" : "=r"(tp));
  const struct {
    const char *what;
    call c;
    int rounds;
  } cases[] = {
      {"nanosleep", {NR_nanosleep, long(&nap), 0, 0, nullptr}, 20},
      {"sched_yield", {NR_sched_yield, 0, 0, 0, nullptr}, 100},
      {"getpid", {NR_getpid, 0, 0, 0, nullptr}, 100},
      {"read", {NR_read, nullfd, long(buf), 1, nullptr}, 100},
      {"rdhwr", {NR_rdhwr, 0, 0, 0, nullptr}, 100},
  };
  // Each kind of call is reported by its first round out of place.
  int failed = 0;
  for (const auto &k : cases)
    for (int i = 0; i < k.rounds; i++) {
      regs out;
      regs_call(&k.c, &out);
      if (!check(k.what, i, k.c, out, tp)) {
        failed++;
        break;
      }
    }

  // pipe returns its write descriptor in v1: it must still come back there.
  {
    call c = {NR_pipe, 0, 0, 0, nullptr};
    regs out;
    regs_call(&c, &out);
    // The read end does not block: a byte written elsewhere fails the check.
    char byte = 0;
    bool ok = check("pipe", 0, c, out, tp) && out.r[7] == 0 && out.r[3] > 2 && out.r[3] != out.r[2] &&
              zu_syscall(NR_fcntl, long(out.r[2]), 4 /* F_SETFL */, 0x80 /* O_NONBLOCK */) == 0 &&
              write(int(out.r[3]), "x", 1) == 1 && read(int(out.r[2]), &byte, 1) == 1 && byte == 'x';
    if (!ok) {
      printf("regs_return: FAILED: pipe: v0 %u, v1 %u, a3 %u\n", out.r[2], out.r[3], out.r[7]);
      failed++;
    }
  }

  // A store to a page of a shared mapping that was only read: the TLB
  // modify exception's fast path marks it dirty and returns; a fresh page
  // for each round.
  constexpr int store_rounds = 16;
  long shared = zu_syscall(NR_mmap2, 0, store_rounds * 4096, 3, 0x801 /* shared, anonymous */, -1, 0);
  if (shared < 0 && shared > -4096) {
    printf("regs_return: FAILED: mmap2: error %ld\n", -shared);
    return 1;
  }
  for (int i = 0; i < store_rounds; i++) {
    auto *page = reinterpret_cast<volatile u32 *>(shared + i * 4096);
    (void)*page;
    call c = {NR_store, long(page), 0, 0, nullptr};
    regs out;
    regs_call(&c, &out);
    if (!check("a store to a clean page", i, c, out, tp)) {
      failed++;
      break;
    }
  }

  // fork: the child's registers, after a page fault saved other values in
  // the full frame it is copied from; a fresh page for each round.
  for (int i = 0; i < 3; i++) {
    long page = zu_syscall(NR_mmap2, 0, 4096, 3, 0x802 /* private, anonymous */, -1, 0);
    if (page < 0 && page > -4096) {
      printf("regs_return: FAILED: mmap2: error %ld\n", -page);
      return 1;
    }
    call c = {NR_fork, 0, 0, 0, reinterpret_cast<void *>(page)};
    regs out;
    regs_call(&c, &out);
    if (out.r[7] == 0 && out.r[2] == 0)
      zu_syscall(NR_exit_group, check("fork, in the child", i, c, out, tp) ? 0 : 1);
    int status = 0;
    long pid = long(out.r[2]);
    if (out.r[7] != 0 || wait4(pid, &status, 0) != pid) {
      printf("regs_return: FAILED: fork: error %u\n", out.r[2]);
      return 1;
    }
    if (!check("fork, in the parent", i, c, out, tp) || !exited(status) || exit_code(status) != 0)
      return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int, char **, char **) {
  long spinner = fork();
  if (spinner == 0)
    regs_spin();
  long scanner = fork();
  if (scanner == 0) {
    long r = zu_syscall(NR_setgid, 65534);
    if (r == 0)
      r = zu_syscall(NR_setuid, 65534);
    if (r != 0) {
      printf("regs_return: FAILED: setuid: error %ld\n", -r);
      zu_syscall(NR_exit_group, 1);
    }
    zu_syscall(NR_exit_group, scan());
  }
  int status = 0;
  bool ok = spinner > 0 && scanner > 0 && wait4(scanner, &status, 0) == scanner && exited(status) &&
            exit_code(status) == 0;
  if (spinner > 0) {
    kill(spinner, 9);
    wait4(spinner, nullptr, 0);
  }
  if (spinner <= 0 || scanner <= 0)
    printf("regs_return: FAILED: fork: error %ld\n", spinner <= 0 ? -spinner : -scanner);
  return ok ? 0 : 1;
}
