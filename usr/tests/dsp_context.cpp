// The DSP accumulators ac1-ac3 and DSPControl belong to each process: two
// processes that fill them with their own values and hand the processor to
// each other many times keep them; a forked child starts with its parent's
// values and an executed program with them cleared; a signal handler sees
// them in its frame and the interrupted code gets them back from it; a
// tracer reads and writes a stopped child's copy. On a processor without the
// extension a DSP instruction ends the program with SIGILL and the tracer's
// DSP registers answer EIO. On every processor, a saved FCSR (set by the
// tracer) with an enabled exception or an unimplemented operation pending
// gives SIGFPE once when the child runs again; a cause whose enable is clear
// gives none. The same FCSRs forged in a signal frame, classic and real-time,
// as root and as user 65534: sigreturn raises SIGFPE for exactly those.
#include <zu.h>

using namespace zu;

namespace {

constexpr int SIGILL = 4, SIGFPE = 8, SIGUSR1 = 16;
constexpr u32 SA_SIGINFO = 0x8;
constexpr int FPE_FLTDIV = 3, FPE_FLTINV = 7;
enum : long { TRACEME = 0, PEEKUSR = 3, POKEUSR = 6, CONT = 7, GETSIGINFO = 0x4202 };
enum : unsigned long { FPR_BASE = 32, PC = 64, FPC_CSR = 69, DSP_BASE = 71, DSP_CONTROL = 77 };
constexpr u32 kControlFields = 0x0FFF7FBF;  // pos, scount, c, EFI, ouflag, ccond

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("dsp_context: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

struct Dsp {
  u32 acc[6];  // ac1 hi, ac1 lo, ac2 hi, ac2 lo, ac3 hi, ac3 lo
  u32 control;
  bool operator==(const Dsp &o) const {
    for (int i = 0; i < 6; ++i)
      if (acc[i] != o.acc[i])
        return false;
    return control == o.control;
  }
};

#define DSP_ASM(insn) ".set push\n\t.set dsp\n\t" insn "\n\t.set pop"

void dsp_put(const Dsp &d) {
  __asm__ __volatile__(DSP_ASM("mthi %0, $ac1\n\tmtlo %1, $ac1\n\tmthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
                               "mthi %4, $ac3\n\tmtlo %5, $ac3\n\twrdsp %6, 0x3f")
                       :
                       : "r"(d.acc[0]), "r"(d.acc[1]), "r"(d.acc[2]), "r"(d.acc[3]), "r"(d.acc[4]), "r"(d.acc[5]),
                         "r"(d.control));
}

Dsp dsp_get() {
  Dsp d;
  __asm__ __volatile__(DSP_ASM("mfhi %0, $ac1\n\tmflo %1, $ac1\n\tmfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                               "mfhi %4, $ac3\n\tmflo %5, $ac3\n\trddsp %6, 0x3f")
                       : "=&r"(d.acc[0]), "=&r"(d.acc[1]), "=&r"(d.acc[2]), "=&r"(d.acc[3]), "=&r"(d.acc[4]),
                         "=&r"(d.acc[5]), "=&r"(d.control));
  return d;
}

// Values of one owner: every word different, every control field non-zero.
Dsp pattern(u32 seed) {
  Dsp d;
  for (u32 i = 0; i < 6; ++i)
    d.acc[i] = seed * 0x9E3779B9u + (i + 1) * 0x01010101u;
  d.control = (seed * 0x2545F491u | 0x01012081u) & kControlFields;
  return d;
}

bool has_dsp() {
  static char buf[2048];
  long fd = open("/proc/cpuinfo", O_RDONLY);
  if (fd < 0)
    return false;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  const char *line = nullptr;
  for (const char *p = buf; *p; ++p)
    if (!strncmp(p, "ASEs implemented", 16))
      line = p;
  if (!line)
    return false;
  for (const char *p = line; *p && *p != '\n'; ++p)
    if (!strncmp(p, " dsp", 4) && (p[4] == ' ' || p[4] == '\n' || p[4] == '2'))
      return true;
  return false;
}

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0) {
  return zu_syscall(NR_ptrace, req, pid, long(addr), long(data));
}

int wait_for(long pid) {
  int st = 0;
  if (wait4(pid, &st, 0) != pid)
    return -1;
  return st;
}

// Two processes pass a token through two pipes: each read blocks until the
// other has run, so every round is two switches.
void switches_keep_each_state() {
  constexpr int kRounds = 300;
  int there[2], back[2];
  CHECK(zu_syscall(NR_pipe2, long(there), 0) == 0);
  CHECK(zu_syscall(NR_pipe2, long(back), 0) == 0);
  long pid = fork();
  if (pid == 0) {
    const Dsp mine = pattern(2);
    dsp_put(mine);
    int bad = 0;
    char c;
    for (int i = 0; i < kRounds; ++i) {
      if (read(there[0], &c, 1) != 1)
        exit(2);
      bad += !(dsp_get() == mine);
      write(back[1], &c, 1);
    }
    exit(bad ? 1 : 0);
  }
  const Dsp mine = pattern(1);
  dsp_put(mine);
  int bad = 0;
  char c = 'x';
  for (int i = 0; i < kRounds; ++i) {
    write(there[1], &c, 1);
    if (read(back[0], &c, 1) != 1)
      break;
    bad += !(dsp_get() == mine);
    zu_syscall(NR_sched_yield);
    bad += !(dsp_get() == mine);
  }
  CHECK(bad == 0);
  int st = wait_for(pid);
  CHECK(exited(st) && exit_code(st) == 0);  // the child's state survived too
  close(there[0]);
  close(there[1]);
  close(back[0]);
  close(back[1]);
}

// A forked child starts with the parent's values; an executed program with
// none (the exec'd copy of this program checks and answers by its status).
void fork_copies_exec_clears(const char *self) {
  const Dsp mine = pattern(3);
  dsp_put(mine);
  long pid = fork();
  if (pid == 0)
    exit(dsp_get() == mine ? 0 : 1);
  int st = wait_for(pid);
  CHECK(exited(st) && exit_code(st) == 0);
  CHECK(dsp_get() == mine);

  pid = fork();
  if (pid == 0) {
    dsp_put(pattern(4));
    char arg0[] = "dsp_context", arg1[] = "cleared";
    char *argv[] = {arg0, arg1, nullptr};
    char *envp[] = {nullptr};
    execve(self, argv, envp);
    exit(3);
  }
  st = wait_for(pid);
  CHECK(exited(st) && exit_code(st) == 0);
}

// The handler finds the interrupted code's values in its frame, clobbers the
// live registers and changes one frame word: after sigreturn the code sees
// its own values but that word.
struct Seen {
  u32 acc[6], control;
} seen;
constexpr u32 kFrameWord = 0x5EC0FFEE;

void on_usr1(int, void *, void *uc) {
  auto *sc = reinterpret_cast<unsigned char *>(uc) + 24;  // uc_mcontext
  for (int i = 0; i < 6; ++i)
    seen.acc[i] = *reinterpret_cast<u32 *>(sc + 568 + 4 * i);
  seen.control = *reinterpret_cast<u32 *>(sc + 544);
  dsp_put(pattern(99));
  *reinterpret_cast<u32 *>(sc + 568 + 4 * 5) = kFrameWord;  // ac3 lo
}

void signal_frame_carries_state() {
  struct {
    u32 flags;
    unsigned long handler;
    u32 mask[4];
  } sa = {SA_SIGINFO, reinterpret_cast<unsigned long>(on_usr1), {}};
  CHECK(zu_syscall(NR_rt_sigaction, SIGUSR1, long(&sa), 0, 16) == 0);
  const Dsp mine = pattern(5);
  dsp_put(mine);
  kill(getpid(), SIGUSR1);
  Dsp after = dsp_get();
  Dsp want = mine;
  want.acc[5] = kFrameWord;
  CHECK(after == want);
  bool frame_ok = seen.control == mine.control;
  for (int i = 0; i < 6; ++i)
    frame_ok = frame_ok && seen.acc[i] == mine.acc[i];
  CHECK(frame_ok);
}

// FCSR bits: the enables (7-11) and causes (12-16) of the IEEE exceptions,
// and the cause of an unimplemented operation, which has no enable.
constexpr u32 kEnableV = 1u << 11, kEnableZ = 1u << 10, kEnableO = 1u << 9, kEnables = 0x1fu << 7;
constexpr u32 kCauseV = 1u << 16, kCauseZ = 1u << 15, kCauseE = 1u << 17;

// What the switch-in makes of a saved FCSR: the signal's si_code (-1: no
// signal) and the FCSR left behind.
struct FcsrCase {
  const char *name;
  u32 fcsr;
  int code;
  u32 after;
};

// The child pid is stopped by a signal; the tracer gives it a floating-point
// context (a register write), stores c.fcsr and resumes it. A pending
// exception stops it again with SIGFPE at the address it was resumed at;
// resumed without the signal, it runs on to its exit status 42.
void fcsr_at_switch_in(long pid, const FcsrCase &c) {
  u32 v = 0, pc = 0;
  bool ok = pt(POKEUSR, pid, FPR_BASE, 0) == 0 && pt(POKEUSR, pid, FPC_CSR, c.fcsr) == 0 &&
            pt(PEEKUSR, pid, FPC_CSR, reinterpret_cast<unsigned long>(&v)) == 0 && v == c.fcsr &&
            pt(PEEKUSR, pid, PC, reinterpret_cast<unsigned long>(&pc)) == 0 && pt(CONT, pid, 0, 0) == 0;
  check(ok, __LINE__, c.name);
  int st = wait_for(pid);
  if (c.code >= 0) {
    check((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGFPE, __LINE__, c.name);
    int info[32] = {};  // signo, code, errno, address
    check(pt(GETSIGINFO, pid, 0, reinterpret_cast<unsigned long>(info)) == 0 && info[0] == SIGFPE &&
              info[1] == c.code && u32(info[3]) == pc,
          __LINE__, c.name);
    check(pt(PEEKUSR, pid, FPC_CSR, reinterpret_cast<unsigned long>(&v)) == 0 && v == c.after, __LINE__, c.name);
    check(pt(CONT, pid, 0, 0) == 0, __LINE__, c.name);  // the signal suppressed: no second one follows
    st = wait_for(pid);
  }
  check(exited(st) && exit_code(st) == 42, __LINE__, c.name);
}

// A traced child stops with its own values; the tracer reads them, changes
// ac1 hi and sets an enabled invalid-operation exception pending in the
// saved FCSR. Resumed, the child gets SIGFPE once (its pending bit cleared,
// the enable kept), then runs on with the tracer's ac1 hi.
void tracer_and_pending_fcsr(bool dsp) {
  const Dsp mine = pattern(6);
  constexpr u32 kPoked = 0xC0DEC0DE;
  long pid = fork();
  if (pid == 0) {
    if (dsp)
      dsp_put(mine);
    pt(TRACEME, 0);
    kill(getpid(), SIGSTOP);
    if (!dsp)
      exit(42);
    Dsp want = mine;
    want.acc[0] = kPoked;
    exit(dsp_get() == want ? 42 : 43);
  }
  int st = wait_for(pid);
  CHECK((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSTOP);
  u32 v = 0;
  bool peeks = true;
  for (unsigned long r = DSP_BASE; r <= DSP_CONTROL; ++r) {
    long got = pt(PEEKUSR, pid, r, reinterpret_cast<unsigned long>(&v));
    if (dsp)
      peeks = peeks && got == 0 && v == (r == DSP_CONTROL ? mine.control : mine.acc[r - DSP_BASE]);
    else
      peeks = peeks && got == -EIO;
  }
  CHECK(peeks);
  CHECK(pt(POKEUSR, pid, DSP_BASE, kPoked) == (dsp ? 0 : -EIO));
  fcsr_at_switch_in(pid, {"invalid operation enabled", kEnableV | kCauseV, FPE_FLTINV, kEnableV});
}

// The other saved FCSRs, each in a child of its own: the unimplemented
// operation raises the signal whatever the enables say (with no enabled IEEE
// cause to name, si_code is 0), only the raised causes are cleared, and
// causes whose enables are clear raise nothing.
void pending_fcsr_cases() {
  static const FcsrCase cases[] = {
      {"unimplemented operation", kCauseE, 0, 0},
      {"unimplemented, V pending not enabled", kCauseE | kCauseV, 0, kCauseV},
      {"unimplemented, every enable set", kCauseE | kEnables, 0, kEnables},
      {"unimplemented and enabled divide by zero", kCauseE | kEnableZ | kCauseZ, FPE_FLTDIV, kEnableZ},
      {"V and Z pending, only O enabled", kCauseV | kCauseZ | kEnableO, -1, 0},
  };
  for (const FcsrCase &c : cases) {
    long pid = fork();
    if (pid == 0) {
      pt(TRACEME, 0);
      kill(getpid(), SIGSTOP);
      exit(42);
    }
    int st = wait_for(pid);
    check((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSTOP, __LINE__, c.name);
    fcsr_at_switch_in(pid, c);
  }
}

// sigreturn of a forged FCSR: a SIGUSR1 handler marks its frame as holding
// floating-point state and stores the case's FCSR there. An exception both
// enabled and pending, or an unimplemented operation, is cleared in the
// frame and becomes a SIGFPE forced by the return itself (si_code SI_KERNEL,
// before the interrupted code runs on); any other FCSR comes back quietly as
// forged. A SIGUSR2 frame taken afterwards shows the FCSR the thread kept.
constexpr int SIGUSR2 = 17, SI_KERNEL = 0x80;
constexpr u32 kSigFpcCsr = 532, kSigUsedMath = 540, kUsedFp = 1;
constexpr u32 kEnableU = 1u << 8, kEnableI = 1u << 7, kFlagV = 1u << 6, kFlags = 0x1fu << 2;
constexpr u32 kCauseO = 1u << 14, kCauseU = 1u << 13, kCauseI = 1u << 12, kCauses = 0x1fu << 12;
constexpr u32 kOther = 0x01800003;  // FS, condition bit and rounding mode: never touched

struct ForgedFcsr {
  const char *name;
  u32 fcsr;
  bool fpe;  // SIGFPE at the return
  u32 kept;
};

bool forged_rt;
u32 forged_fcsr;
volatile u32 kept_fcsr;
volatile int fpe_count, fpe_code, fpe_before_return, returned;

u32 *sigcontext_word(void *ctx, u32 off) {
  return reinterpret_cast<u32 *>(reinterpret_cast<unsigned char *>(ctx) + (forged_rt ? 24 : 0) + off);
}

void forge_fcsr(int, void *, void *ctx) {
  *sigcontext_word(ctx, kSigUsedMath) = kUsedFp;
  *sigcontext_word(ctx, kSigFpcCsr) = forged_fcsr;
}

void count_fpe(int, void *info, void *) {
  fpe_count = fpe_count + 1;
  fpe_code = reinterpret_cast<int *>(info)[1];
  fpe_before_return = !returned;
}

void look_at_fcsr(int, void *, void *ctx) { kept_fcsr = *sigcontext_word(ctx, kSigFpcCsr); }

long handle(int sig, void (*fn)(int, void *, void *), u32 flags) {
  struct {
    u32 flags;
    unsigned long handler;
    u32 mask[4];
  } sa = {flags, reinterpret_cast<unsigned long>(fn), {}};
  return zu_syscall(NR_rt_sigaction, sig, long(&sa), 0, 16);
}

// One case in this process (a child of its own): 42 when it went as expected.
int forged_fcsr_child(const ForgedFcsr &c, bool rt, const char *who) {
  forged_rt = rt;
  forged_fcsr = c.fcsr;
  u32 flags = rt ? SA_SIGINFO : 0;
  if (handle(SIGUSR1, forge_fcsr, flags) || handle(SIGUSR2, look_at_fcsr, flags) ||
      handle(SIGFPE, count_fpe, SA_SIGINFO))
    return 2;
  kill(getpid(), SIGUSR1);
  returned = 1;
  kill(getpid(), SIGUSR2);
  bool ok = fpe_count == (c.fpe ? 1 : 0) && (!c.fpe || (fpe_code == SI_KERNEL && fpe_before_return)) &&
            kept_fcsr == c.kept;
  if (!ok)
    printf("dsp_context: FAILED: %s frame, %s, %s: %d SIGFPE (code 0x%x%s), FCSR 0x%x kept\n", rt ? "rt" : "classic",
           c.name, who, fpe_count, fpe_code, fpe_before_return ? "" : ", not at the return", kept_fcsr);
  return ok ? 42 : 43;
}

void forged_fcsr_cases(const char *who) {
  static const ForgedFcsr cases[] = {
      {"V enabled and pending", kEnableV | kCauseV, true, kEnableV},
      {"Z enabled and pending", kEnableZ | kCauseZ, true, kEnableZ},
      {"O enabled and pending", kEnableO | kCauseO, true, kEnableO},
      {"U enabled and pending", kEnableU | kCauseU, true, kEnableU},
      {"I enabled and pending", kEnableI | kCauseI, true, kEnableI},
      {"Z of V and Z enabled, O pending too", kEnableV | kEnableZ | kCauseZ | kCauseO | kOther, true,
       kEnableV | kEnableZ | kCauseO | kOther},
      {"unimplemented operation", kCauseE, true, 0},
      {"unimplemented, V pending not enabled", kCauseE | kCauseV | kOther, true, kCauseV | kOther},
      {"flag V with cause U", kFlagV | kCauseU, false, kFlagV | kCauseU},
      {"every flag and cause", kFlags | kCauses, false, kFlags | kCauses},
      {"every enable, no cause", kEnables | kFlags | kOther, false, kEnables | kFlags | kOther},
  };
  for (int rt = 0; rt < 2; ++rt)
    for (const ForgedFcsr &c : cases) {
      long pid = fork();
      if (pid == 0)
        exit(forged_fcsr_child(c, rt, who));
      int st = wait_for(pid);
      check(exited(st) && exit_code(st) == 42, __LINE__, c.name);
    }
}

// The table as root and as user 65534.
void forged_sigreturn_fcsr() {
  forged_fcsr_cases("root");
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    forged_fcsr_cases("uid 65534");
    exit(failures ? 1 : 0);
  }
  int st = wait_for(pid);
  CHECK(exited(st) && exit_code(st) == 0);
}

// Without the extension, ac1 is a reserved instruction.
void reserved_without_extension() {
  long pid = fork();
  if (pid == 0) {
    dsp_put(pattern(7));
    exit(0);
  }
  int st = wait_for(pid);
  CHECK(term_signal(st) == SIGILL);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 2 && !strcmp(argv[1], "cleared")) {
    Dsp zero = {};
    return dsp_get() == zero ? 0 : 1;
  }
  bool dsp = has_dsp();
  if (dsp) {
    switches_keep_each_state();
    fork_copies_exec_clears(argc ? argv[0] : "/tests/dsp_context");
    signal_frame_carries_state();
  } else {
    reserved_without_extension();
  }
  tracer_and_pending_fcsr(dsp);
  pending_fcsr_cases();
  forged_sigreturn_fcsr();
  printf("dsp_context: extension %s, %s\n", dsp ? "present" : "absent", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
