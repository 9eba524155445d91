// Signal handlers return through the vdso's trampolines: a SIGUSR1 sent by
// a child while this program spins with every register holding a pattern
// runs the handler (classic frame, then real-time frame), and after
// sigreturn the program continues with all its registers as they were. A
// blocking read of a pipe interrupted by a handler restarts under
// SA_RESTART and fails with EINTR without it. A forked child's handlers
// return too.
#include <zu.h>

using namespace zu;

namespace {

constexpr int SIGUSR1 = 16, SIGUSR2 = 17;
constexpr u32 SA_SIGINFO = 0x8, SA_RESTART = 0x10000000;
constexpr int AT_SYSINFO_EHDR = 33;

struct kernel_sigaction {
  u32 sa_flags;
  unsigned long sa_handler;
  u32 sa_mask[4];
};

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("vdso_signal: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long sigaction(int sig, void *handler, u32 flags) {
  kernel_sigaction sa = {flags, reinterpret_cast<unsigned long>(handler), {}};
  return zu_syscall(NR_rt_sigaction, sig, long(&sa), 0, 16);
}

void sleep_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// A child that sends sig to this process after a pause long enough for the
// parent to be inside its loop.
long signal_sender(int sig) {
  long pid = fork();
  if (pid == 0) {
    long parent = zu_syscall(NR_getppid);
    sleep_ms(30);
    zu_syscall(NR_kill, parent, sig);
    sleep_ms(30);
    exit(0);
  }
  return pid;
}

unsigned long vdso_base;

// What the handler saw.
struct {
  volatile int runs;
  int sig;
  unsigned long info, context, ra;
  u32 s0_in_frame, signo_in_info;
} seen;

// The user register pattern: register r holds 0x5a00a500 + r * 0x10001.
constexpr u32 pattern(int r) { return 0x5a00a500u + u32(r) * 0x10001u; }
constexpr u32 HI_PATTERN = 0x0badf00d, LO_PATTERN = 0x600dcafe;

// Clobbers every register the C convention lets a handler clobber, so that
// only the frame can bring them back.
inline void clobber_registers() {
  __asm__ __volatile__(
      ".set push\n\t.set noat\n\t"
      "li $1, -1\n\tli $3, -1\n\tli $4, -1\n\tli $5, -1\n\tli $6, -1\n\tli $7, -1\n\t"
      "li $8, -1\n\tli $9, -1\n\tli $10, -1\n\tli $11, -1\n\tli $12, -1\n\tli $13, -1\n\t"
      "li $14, -1\n\tli $15, -1\n\tli $24, -1\n\tli $25, -1\n\tmthi $1\n\tmtlo $1\n\t.set pop" ::
          : "$1", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
            "hi", "lo", "memory");
}

// The sigcontext's sc_regs[16] (s0) as a 32-bit value: 8-byte big-endian
// slots from offset 16.
u32 frame_s0(unsigned long sc) { return *reinterpret_cast<const u32 *>(sc + 16 + 16 * 8 + 4); }

void classic_handler(int sig, unsigned long a1, unsigned long sc) {
  seen.sig = sig;
  seen.info = a1;
  seen.context = sc;
  seen.ra = reinterpret_cast<unsigned long>(__builtin_return_address(0));
  seen.s0_in_frame = frame_s0(sc);
  seen.runs = seen.runs + 1;
  clobber_registers();
}

void rt_handler(int sig, unsigned long info, unsigned long uc) {
  seen.sig = sig;
  seen.info = info;
  seen.context = uc;
  seen.ra = reinterpret_cast<unsigned long>(__builtin_return_address(0));
  seen.signo_in_info = *reinterpret_cast<const u32 *>(info);
  seen.s0_in_frame = frame_s0(uc + 24);  // uc_mcontext
  seen.runs = seen.runs + 1;
  clobber_registers();
}

}  // namespace

// spin_with_patterns(save, flag): loads the pattern into every register but
// v0 (the loop's), k0/k1 and sp, spins until *flag is non-zero, then stores
// each register r into save[r], HI and LO into save[32] and save[33], and sp
// at entry to the loop into save[34].
extern "C" void spin_with_patterns(u32 *save, volatile int *flag);
__asm__(R"(
	.text
	.globl spin_with_patterns
	.type spin_with_patterns, @function
	.set push
	.set noreorder
	.set noat
spin_with_patterns:
	addiu	$sp, $sp, -56
	sw	$16, 0($sp)
	sw	$17, 4($sp)
	sw	$18, 8($sp)
	sw	$19, 12($sp)
	sw	$20, 16($sp)
	sw	$21, 20($sp)
	sw	$22, 24($sp)
	sw	$23, 28($sp)
	sw	$28, 32($sp)
	sw	$30, 36($sp)
	sw	$31, 40($sp)
	sw	$4, 44($sp)
	sw	$5, 48($sp)
	sw	$sp, 136($4)
	li	$2, 0x0badf00d
	mthi	$2
	li	$2, 0x600dcafe
	mtlo	$2
	.irp r, 1,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30,31
	li	$\r, 0x5a00a500 + \r * 0x10001
	.endr
1:	lw	$2, 48($sp)
	lw	$2, 0($2)
	beqz	$2, 1b
	 nop
	lw	$2, 44($sp)
	.irp r, 1,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,29,30,31
	sw	$\r, \r * 4($2)
	.endr
	mfhi	$3
	sw	$3, 128($2)
	mflo	$3
	sw	$3, 132($2)
	lw	$16, 0($sp)
	lw	$17, 4($sp)
	lw	$18, 8($sp)
	lw	$19, 12($sp)
	lw	$20, 16($sp)
	lw	$21, 20($sp)
	lw	$22, 24($sp)
	lw	$23, 28($sp)
	lw	$28, 32($sp)
	lw	$30, 36($sp)
	lw	$31, 40($sp)
	jr	$31
	 addiu	$sp, $sp, 56
	.set pop
	.size spin_with_patterns, . - spin_with_patterns
)");

namespace {

// One delivery while spinning: the handler ran once on the right frame,
// returned through the vdso, and every register came back.
void registers_survive(bool rt) {
  seen = {};
  CHECK(sigaction(SIGUSR1, rt ? reinterpret_cast<void *>(rt_handler) : reinterpret_cast<void *>(classic_handler),
                  rt ? SA_SIGINFO : 0) == 0);
  long child = signal_sender(SIGUSR1);
  CHECK(child > 0);
  u32 save[35] = {};
  spin_with_patterns(save, &seen.runs);
  int status = 0;
  CHECK(wait4(child, &status, 0) == child);
  CHECK(seen.runs == 1);
  CHECK(seen.sig == SIGUSR1);
  // ra is the trampoline inside the vdso image.
  CHECK(vdso_base && seen.ra >= vdso_base && seen.ra < vdso_base + 4096);
  if (rt) {
    CHECK(seen.signo_in_info == SIGUSR1);
    CHECK(seen.context - seen.info == 128);  // the ucontext follows the siginfo
  } else {
    CHECK(seen.info == 0);
  }
  CHECK(seen.s0_in_frame == pattern(16));
  for (int r = 1; r < 32; r++) {
    if (r == 2 || r == 26 || r == 27 || r == 29)
      continue;
    if (save[r] != pattern(r)) {
      printf("vdso_signal: FAILED: %s frame: register %d is %x after sigreturn\n", rt ? "rt" : "classic", r,
             save[r]);
      failures++;
    }
  }
  CHECK(save[29] == save[34]);
  CHECK(save[32] == HI_PATTERN && save[33] == LO_PATTERN);
  CHECK(sigaction(SIGUSR1, nullptr, 0) == 0);
}

volatile int usr1_runs, usr2_runs;
void count_usr1(int) { usr1_runs = usr1_runs + 1; }
void count_usr2(int) { usr2_runs = usr2_runs + 1; }

// Sends sig to the parent after 30 ms; 30 ms later writes one byte to fd
// when asked, and exits.
long pipe_sender(int sig, int fd, bool write_byte) {
  long pid = fork();
  if (pid == 0) {
    long parent = zu_syscall(NR_getppid);
    sleep_ms(30);
    zu_syscall(NR_kill, parent, sig);
    sleep_ms(30);
    if (write_byte)
      write(fd, "x", 1);
    exit(0);
  }
  return pid;
}

// A read of an empty pipe interrupted by SIGUSR1 (SA_RESTART) goes on
// waiting and gets the byte written later; the one interrupted by SIGUSR2
// (no SA_RESTART) fails with EINTR.
void restart_rules() {
  CHECK(sigaction(SIGUSR1, reinterpret_cast<void *>(count_usr1), SA_RESTART) == 0);
  CHECK(sigaction(SIGUSR2, reinterpret_cast<void *>(count_usr2), 0) == 0);
  static const struct {
    int sig;
    bool restarts;
  } cases[] = {{SIGUSR1, true}, {SIGUSR2, false}};
  for (const auto &c : cases) {
    int p[2] = {-1, -1};
    CHECK(zu_syscall(NR_pipe2, long(p), 0) == 0);
    long child = pipe_sender(c.sig, p[1], c.restarts);
    CHECK(child > 0);
    // Only the child keeps the write end: a read wrongly restarted past
    // its exit ends with 0 bytes instead of waiting for ever.
    close(p[1]);
    char byte = 0;
    long r = read(p[0], &byte, 1);
    if (c.restarts)
      CHECK(r == 1 && byte == 'x');
    else
      CHECK(r == -EINTR);
    int status = 0;
    CHECK(wait4(child, &status, 0) == child);
    CHECK(exited(status) && exit_code(status) == 0);
    close(p[0]);
  }
  CHECK(usr1_runs == 1 && usr2_runs == 1);
  CHECK(sigaction(SIGUSR1, nullptr, 0) == 0);
  CHECK(sigaction(SIGUSR2, nullptr, 0) == 0);
}

// A forked child has the parent's vdso: its handler returns as well.
void forked_child_returns() {
  long pid = fork();
  if (pid == 0) {
    usr1_runs = 0;
    if (sigaction(SIGUSR1, reinterpret_cast<void *>(count_usr1), 0) != 0)
      exit(2);
    zu_syscall(NR_kill, getpid(), SIGUSR1);
    exit(usr1_runs == 1 ? 0 : 3);
  }
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid);
  CHECK(exited(status) && exit_code(status) == 0);
}

}  // namespace

int main(int, char **, char **envp) {
  while (*envp)
    envp++;
  for (auto *aux = reinterpret_cast<u32 *>(envp + 1); aux[0]; aux += 2)
    if (aux[0] == AT_SYSINFO_EHDR)
      vdso_base = aux[1];
  registers_survive(false);
  registers_survive(true);
  restart_rules();
  forked_child_returns();
  if (failures)
    return 1;
  printf("vdso_signal: ok\n");
  return 0;
}
