// Self-tests of program execution on the processor: a static user program
// of the test image's initial file system (/tests/exec_auxv, which checks its
// own stack and auxiliary vector) run from kernel threads with descriptor 1 on
// a ramfs file, "#!" scripts in front of it, exec from either thread of a
// two-thread process, ELF files refused before the point of no return and
// one that faults after it. exec_bench gives the instructions of an exec.
#include <asm/cpu-info.h>
#include <zavik/binfmts.h>
#include <zavik/elf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mm_struct.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/timer.h>
#include <zavik/vmalloc.h>
#include <syscall_numbers.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_execveat(int fd, const char __user *filename, const char __user *const __user *argv,
                                    const char __user *const __user *envp, int flags);

namespace {

constexpr const char *PROGRAM = "/tests/exec_auxv";

const char __user *const __user *uvec(const char *const *v) {
  return reinterpret_cast<const char __user *const __user *>(v);
}

int write_file(const char *name, const void *data, size_t len, umode_t mode) {
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_WRONLY, mode);
  if (fd < 0)
    return static_cast<int>(fd);
  long n = sys_write(static_cast<unsigned>(fd), static_cast<const char *>(data), len);
  (void)sys_close(static_cast<unsigned>(fd));
  // A kernel thread's close is completed later; the writer must be gone.
  flush_delayed_fput();
  return n == static_cast<long>(len) ? 0 : -EIO;
}

// The file's text, NUL-terminated, or an empty string.
const char *read_file(const char *name) {
  static char buf[2048];
  buf[0] = '\0';
  long fd = sys_open(name, O_RDONLY, 0);
  if (fd < 0)
    return buf;
  long n = sys_read(static_cast<unsigned>(fd), buf, sizeof(buf) - 1);
  (void)sys_close(static_cast<unsigned>(fd));
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// One program run: the path, the vectors and the file its descriptor 1 is;
// by_fd runs the path through a descriptor of it with an empty name.
struct run_request {
  const char *path;
  const char *const *argv;
  const char *const *envp;
  const char *out;
  bool by_fd = false;
  unsigned personality = 0;  // bits added before the exec
  unsigned long stack_flags = 0;  // set by a successful exec: its stack area's flags
};

// Runs the request in the calling kernel thread; returns only into the new
// program. A failed exec exits with the error number as status, unless it
// failed past its point of no return: then the task has SIGSEGV pending, as
// a user caller would on its way back, and dies of it.
int exec_request(const run_request *r) {
  long fd = sys_open(r->out, O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd >= 0 && fd != 1) {
    (void)sys_dup2(static_cast<unsigned>(fd), 1);
    (void)sys_close(static_cast<unsigned>(fd));
  }
  current->personality |= r->personality;
  int err;
  if (r->by_fd) {
    // The program as descriptor 5.
    long exe = sys_open(r->path, O_RDONLY, 0);
    if (exe >= 0 && exe != 5) {
      (void)sys_dup2(static_cast<unsigned>(exe), 5);
      (void)sys_close(static_cast<unsigned>(exe));
    }
    err = exe < 0 ? static_cast<int>(exe) : static_cast<int>(sys_execveat(5, "", uvec(r->argv), uvec(r->envp), AT_EMPTY_PATH));
  } else {
    err = do_execve(getname_kernel(r->path), uvec(r->argv), uvec(r->envp));
  }
  if (err && sigismember(&current->pending.signal, SIGSEGV))
    do_exit(SIGSEGV);
  if (err)
    do_exit((-err & 0xff) << 8);
  // The request lives in the waiting parent's frame, in kernel memory.
  const_cast<run_request *>(r)->stack_flags = find_vma(current->mm, current->mm->start_stack)->vm_flags;
  return 0;
}

int exec_thread(void *arg) { return exec_request(static_cast<const run_request *>(arg)); }

// Runs the request in a child process and reaps it: its wait status.
int run(const run_request &r) {
  s32 pid = kernel_thread(exec_thread, const_cast<run_request *>(&r), SIGCHLD);
  if (pid < 0)
    return pid;
  int status = -1;
  long got = kernel_wait4(pid, &status, 0, nullptr);
  return got == pid ? status : static_cast<int>(got);
}

// The directory of the tests' files.
int setup() {
  long r = sys_mkdir("/exec", 0755);
  return r == -EEXIST ? 0 : static_cast<int>(r);
}

bool contains(const char *text, const char *line) { return strstr(text, line) != nullptr; }

}  // namespace

// The static program sees its arguments, environment, file name and an
// auxiliary vector with a 4096-byte page, prints through descriptor 1 and
// exits 0; with no vectors it has no arguments; run through a descriptor its
// file name is that descriptor's.
ZAVIK_SELFTEST(exec_static_program, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  const char *argv[] = {PROGRAM, "one", "two words", nullptr};
  const char *envp[] = {"HOME=/", "TERM=dumb", nullptr};
  const char *argv0[] = {PROGRAM, nullptr};
  const char *no_env[] = {nullptr};
  struct {
    run_request request;
    const char *expect;
  } cases[] = {
      {{PROGRAM, argv, envp, "/exec/out-static"},
       "arg 0: /tests/exec_auxv\narg 1: one\narg 2: two words\nenv 0: HOME=/\nenv 1: TERM=dumb\n"
       "execfn: /tests/exec_auxv\n"},
      {{PROGRAM, nullptr, nullptr, "/exec/out-static"}, "execfn: /tests/exec_auxv\n"},
      {{PROGRAM, argv0, no_env, "/exec/out-static", true}, "arg 0: /tests/exec_auxv\nexecfn: /dev/fd/5\n"},
  };
  for (const auto &c : cases) {
    int status = run(c.request);
    const char *out = read_file("/exec/out-static");
    bool args_seen = contains(out, "arg 0:");
    if (status != 0 || !contains(out, c.expect) || !contains(out, "exec_auxv: ok\n") ||
        args_seen != (c.request.argv != nullptr)) {
      selftest_fail("status %#x, output:\n%s", status, out);
      return 1;
    }
  }
  return 0;
}

// "#!/bin/sh -e -x" runs /bin/sh with "/bin/sh", "-e -x", the script's name
// and the caller's arguments from the second on; a script naming that
// script is followed through it.
ZAVIK_SELFTEST(exec_script_argument, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  (void)sys_mkdir("/bin", 0755);
  long r = sys_symlink(PROGRAM, "/bin/sh");
  SELFTEST_CHECK(r == 0 || r == -EEXIST);
  static const char script[] = "#!/bin/sh -e -x\n";
  static const char nested[] = "#!/exec/script\n";
  SELFTEST_CHECK_EQ(write_file("/exec/script", script, sizeof(script) - 1, 0755), 0);
  SELFTEST_CHECK_EQ(write_file("/exec/nested", nested, sizeof(nested) - 1, 0755), 0);
  struct {
    const char *path;
    const char *expect;
  } cases[] = {
      {"/exec/script",
       "arg 0: /bin/sh\narg 1: -e -x\narg 2: /exec/script\narg 3: A\narg 4: B\nexecfn: /exec/script\n"},
      {"/exec/nested",
       "arg 0: /bin/sh\narg 1: -e -x\narg 2: /exec/script\narg 3: /exec/nested\narg 4: A\narg 5: B\n"
       "execfn: /exec/nested\n"},
  };
  const char *argv[] = {"ignored", "A", "B", nullptr};
  const char *envp[] = {nullptr};
  for (const auto &c : cases) {
    int status = run({c.path, argv, envp, "/exec/out-script"});
    const char *out = read_file("/exec/out-script");
    if (status != 0 || !contains(out, c.expect) || !contains(out, "exec_auxv: ok\n")) {
      selftest_fail("%s: status %#x, output:\n%s", c.path, status, out);
      return 1;
    }
  }
  // Through a close-on-exec descriptor the interpreter would get a name that
  // is gone once it runs.
  long fd = sys_open("/exec/script", O_RDONLY | O_CLOEXEC, 0);
  SELFTEST_CHECK(fd >= 0);
  long r2 = sys_execveat(static_cast<int>(fd), "", uvec(argv), uvec(envp), AT_EMPTY_PATH);
  (void)sys_close(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(r2, -ENOENT);
  return 0;
}

namespace {

// Sleeps until killed, then exits.
__noreturn void sleep_until_killed() {
  while (!fatal_signal_pending(current))
    schedule_timeout_interruptible(1);
  do_exit(0);
}

int sleeper_thread(void *) { sleep_until_killed(); }

struct thread_case {
  run_request request;
  s32 other;  // the second thread
};

// The leader starts a sleeping second thread, then execs.
int leader_execs(void *arg) {
  auto *c = static_cast<thread_case *>(arg);
  c->other = kernel_thread(sleeper_thread, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD);
  return exec_request(&c->request);
}

int thread_execs(void *arg) { return exec_request(&static_cast<thread_case *>(arg)->request); }

// The leader starts the second thread, which execs, and sleeps until the
// exec kills it.
int thread_of_leader_execs(void *arg) {
  auto *c = static_cast<thread_case *>(arg);
  c->other = kernel_thread(thread_execs, c, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD);
  sleep_until_killed();
}

bool task_exists(s32 nr) {
  rcu_read_lock();
  bool found = find_vpid(nr) && pid_task(find_vpid(nr), PIDTYPE_PID);
  rcu_read_unlock();
  return found;
}

}  // namespace

// Exec from a two-thread process: from the leader the other thread is
// killed; from the other thread the leader is, and the program keeps the
// leader's process id, which its parent reaps.
ZAVIK_SELFTEST(exec_threads, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  int (*const starts[])(void *) = {leader_execs, thread_of_leader_execs};
  for (auto start : starts) {
    const char *argv[] = {PROGRAM, nullptr};
    const char *envp[] = {nullptr};
    thread_case c = {{PROGRAM, argv, envp, "/exec/out-threads"}, 0};
    s32 pid = kernel_thread(start, &c, SIGCHLD);
    SELFTEST_CHECK(pid > 0);
    int status = -1;
    SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
    const char *out = read_file("/exec/out-threads");
    char line[32];
    snprintf(line, sizeof(line), "pid: %d\n", pid);
    if (status != 0 || !contains(out, line) || !contains(out, "exec_auxv: ok\n")) {
      selftest_fail("status %#x, output:\n%s", status, out);
      return 1;
    }
    SELFTEST_CHECK(c.other > 0 && c.other != pid);
    SELFTEST_CHECK(!task_exists(c.other));
  }
  return 0;
}

namespace {

void put16(u8 *b, size_t off, u16 v) {
  b[off] = static_cast<u8>(v >> 8);
  b[off + 1] = static_cast<u8>(v);
}
void put32(u8 *b, size_t off, u32 v) {
  put16(b, off, static_cast<u16>(v >> 16));
  put16(b, off + 2, static_cast<u16>(v));
}

// A big-endian o32 executable of this processor: the header, then the
// program headers (type, offset, vaddr, filesz, memsz, flags) that follow,
// then the data. Returns the size.
struct phdr_fields {
  u32 type, offset, vaddr, filesz, memsz, flags;
};
size_t make_elf(u8 *b, u32 e_flags, const phdr_fields *ph, u16 phnum, const char *data, u32 data_off) {
  size_t size = data_off + (data ? strlen(data) + 1 : 0);
  memset(b, 0, size);
  const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  memcpy(b, ident, sizeof(ident));
  put16(b, 16, ET_EXEC);
  put16(b, 18, EM_MIPS);
  put32(b, 24, 0x400000);  // entry
  put32(b, 28, ELF_HEADER_SIZE);
  put32(b, 36, e_flags);
  put16(b, 42, ELF_PHDR_SIZE);
  put16(b, 44, phnum);
  for (u16 i = 0; i < phnum; i++) {
    size_t o = ELF_HEADER_SIZE + i * ELF_PHDR_SIZE;
    put32(b, o, ph[i].type);
    put32(b, o + 4, ph[i].offset);
    put32(b, o + 8, ph[i].vaddr);
    put32(b, o + 16, ph[i].filesz);
    put32(b, o + 20, ph[i].memsz);
    put32(b, o + 24, ph[i].flags);
  }
  if (data)
    memcpy(b + data_off, data, strlen(data) + 1);
  return size;
}

constexpr u32 EF_O32 = 0x1000, EF_NAN2008 = 0x400;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;
constexpr u32 PT_ABIFLAGS = 0x70000003;

}  // namespace

// Refusals before the point of no return leave the caller as it was: the
// NaN encodings of program and interpreter, interpreter names of a bad
// size or without NUL, an interpreter that is not an ELF file, a short
// ABI-flags header, an argument string one byte over the limit, strings
// over the share of the stack limit they may use.
ZAVIK_SELFTEST(exec_refusals, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  alignas(4) static u8 b[1024];
  constexpr u32 DATA = 256;
  auto file = [](const char *name, size_t size) { return write_file(name, b, size, 0755); };
  // One header of no type: a table of none is refused on its own.
  const phdr_fields none[] = {{0, 0, 0, 0, 0, 0}};
  SELFTEST_CHECK_EQ(file("/exec/nan2008", make_elf(b, EF_O32 | EF_NAN2008, none, 1, nullptr, DATA)), 0);
  const phdr_fields interp2008[] = {{PT_INTERP, DATA, 0, 14, 14, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/interp-nan", make_elf(b, EF_O32, interp2008, 1, "/exec/nan2008", DATA)), 0);
  const phdr_fields interp_short[] = {{PT_INTERP, DATA, 0, 1, 1, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/interp-1", make_elf(b, EF_O32, interp_short, 1, "x", DATA)), 0);
  const phdr_fields interp_nonul[] = {{PT_INTERP, DATA, 0, 6, 6, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/interp-nonul", make_elf(b, EF_O32, interp_nonul, 1, "/bin/shell", DATA)), 0);
  // Interpreters that are text: shorter than an ELF header, and longer.
  static const char text[] = "plain text, no format";
  static const char long_text[] = "plain text, no format, longer than the header of an ELF file";
  SELFTEST_CHECK_EQ(write_file("/exec/text", text, sizeof(text), 0755), 0);
  SELFTEST_CHECK_EQ(write_file("/exec/long-text", long_text, sizeof(long_text), 0755), 0);
  const phdr_fields interp_text[] = {{PT_INTERP, DATA, 0, 11, 11, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/interp-text", make_elf(b, EF_O32, interp_text, 1, "/exec/text", DATA)), 0);
  const phdr_fields interp_long[] = {{PT_INTERP, DATA, 0, 16, 16, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/interp-long", make_elf(b, EF_O32, interp_long, 1, "/exec/long-text", DATA)), 0);
  const phdr_fields abiflags[] = {{PT_ABIFLAGS, DATA, 0, 16, 16, PF_R}};
  SELFTEST_CHECK_EQ(file("/exec/abiflags", make_elf(b, EF_O32, abiflags, 1, "0123456789abcde", DATA)), 0);

  // A processor that allows only the legacy encoding.
  bool nan2008 = mips_use_nan_2008, legacy = mips_use_nan_legacy;
  mips_use_nan_2008 = false;
  mips_use_nan_legacy = true;
  struct {
    const char *name;
    int result;
  } cases[] = {
      {"/exec/nan2008", -ENOEXEC},     {"/exec/interp-nan", -ELIBBAD}, {"/exec/interp-1", -ENOEXEC},
      {"/exec/interp-nonul", -ENOEXEC}, {"/exec/interp-text", -EIO},    {"/exec/interp-long", -ELIBBAD},
      {"/exec/abiflags", -EINVAL},
  };
  mm_struct *mm = current->mm;
  const char *argv[] = {"x", nullptr};
  int failed = 0;
  // One argument string of 131072 bytes with its NUL is copied (the text
  // file is then refused by every format); one byte more is too long.
  char *big = static_cast<char *>(vmalloc(MAX_ARG_STRLEN + 1));
  SELFTEST_CHECK(big != nullptr);
  memset(big, 'a', MAX_ARG_STRLEN + 1);
  const char *big_argv[] = {"x", big, nullptr};
  big[MAX_ARG_STRLEN - 1] = '\0';
  int fits = do_execve(getname_kernel("/exec/text"), uvec(big_argv), uvec(argv + 1));
  big[MAX_ARG_STRLEN - 1] = 'a';
  big[MAX_ARG_STRLEN] = '\0';
  int too_long = do_execve(getname_kernel("/exec/text"), uvec(big_argv), uvec(argv + 1));
  SELFTEST_CHECK_EQ(fits, -ENOEXEC);
  SELFTEST_CHECK_EQ(too_long, -E2BIG);
  // All strings with their pointers may use a quarter of the stack limit, at
  // most 6 MiB: n copies of the longest string against each limit.
  big[MAX_ARG_STRLEN - 1] = '\0';
  static const char *many[52];
  struct {
    u32 stack_limit;
    int strings;
    int result;
  } limits[] = {
      {0x800000, 15, -ENOEXEC}, {0x800000, 16, -E2BIG}, {0x4000000, 47, -ENOEXEC}, {0x4000000, 48, -E2BIG},
  };
  rlimit *stack = &current->signal->rlim[RLIMIT_STACK];
  u32 saved_limit = stack->rlim_cur;
  for (const auto &l : limits) {
    for (int i = 0; i < l.strings; i++)
      many[i] = big;
    many[l.strings] = nullptr;
    stack->rlim_cur = l.stack_limit;
    int r = do_execve(getname_kernel("/exec/text"), uvec(many), uvec(argv + 1));
    stack->rlim_cur = saved_limit;
    if (r != l.result) {
      selftest_fail("%d strings, stack limit %#x: %d, not %d", l.strings, l.stack_limit, r, l.result);
      vfree(big);
      return 1;
    }
  }
  vfree(big);
  for (const auto &c : cases) {
    int r = do_execve(getname_kernel(c.name), uvec(argv), uvec(argv + 1));
    if (r != c.result) {
      selftest_fail("exec %s gave %d, not %d", c.name, r, c.result);
      failed = 1;
      break;
    }
  }
  mips_use_nan_2008 = nan2008;
  mips_use_nan_legacy = legacy;
  if (failed)
    return 1;
  SELFTEST_CHECK(current->mm == mm);
  return 0;
}

// A position-independent program with an interpreter and randomisation off
// has its first segment at 0x55555000; its interpreter (the static program)
// finds the program's headers and biased entry there.
ZAVIK_SELFTEST(exec_pie_interpreter, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  alignas(4) static u8 b[256];
  constexpr u32 DATA = 128;
  const u32 name_size = static_cast<u32>(strlen(PROGRAM) + 1);
  const phdr_fields ph[] = {{PT_INTERP, DATA, DATA, name_size, name_size, PF_R},
                          {PT_LOAD, 0, 0, sizeof(b), sizeof(b), PF_R | PF_X}};
  (void)make_elf(b, EF_O32, ph, 2, PROGRAM, DATA);
  put16(b, 16, ET_DYN);
  put32(b, 24, 0x40);  // entry
  SELFTEST_CHECK_EQ(write_file("/exec/pie", b, sizeof(b), 0755), 0);
  const char *argv[] = {"/exec/pie", nullptr};
  const char *envp[] = {nullptr};
  run_request r = {"/exec/pie", argv, envp, "/exec/out-pie"};
  r.personality = ADDR_NO_RANDOMIZE;
  int status = run(r);
  const char *out = read_file("/exec/out-pie");
  if (status != 0 || !contains(out, "entry: 55555040\nphdr: 55555034\n") || !contains(out, "exec_auxv: ok\n")) {
    selftest_fail("status %#x, output:\n%s", status, out);
    return 1;
  }
  return 0;
}

// The stack is executable by default (readable memory is executable here)
// and as PT_GNU_STACK asks: a program of three instructions that exits 0.
ZAVIK_SELFTEST(exec_stack_modes, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  alignas(4) static u8 b[256];
  constexpr u32 CODE = 128;
  static const u32 exit0[] = {0x24020000 | ZNR_exit, 0x24040000, 0x0000000c};  // li v0, exit; li a0, 0; syscall
  struct {
    u32 gnu_stack;  // 0: no such header
    bool exec;
  } cases[] = {{0, true}, {PF_R | PF_W, false}, {PF_R | PF_W | PF_X, true}};
  for (const auto &c : cases) {
    const phdr_fields ph[] = {{PT_LOAD, 0, 0x400000, sizeof(b), sizeof(b), PF_R | PF_X},
                            {c.gnu_stack ? PT_GNU_STACK : 0, 0, 0, 0, 0, c.gnu_stack}};
    (void)make_elf(b, EF_O32, ph, 2, nullptr, CODE);
    put32(b, 24, 0x400000 + CODE);
    for (unsigned i = 0; i < 3; i++)
      put32(b, CODE + 4 * i, exit0[i]);
    SELFTEST_CHECK_EQ(write_file("/exec/stack", b, sizeof(b), 0755), 0);
    const char *argv[] = {"/exec/stack", nullptr};
    run_request r = {"/exec/stack", argv, nullptr, "/exec/out-stack"};
    SELFTEST_CHECK_EQ(run(r), 0);
    SELFTEST_CHECK(r.stack_flags & VM_GROWSDOWN);
    SELFTEST_CHECK_EQ(!!(r.stack_flags & VM_EXEC), c.exec);
  }
  return 0;
}

// A segment with more file data than memory is found only after the old
// program is gone: the task dies of SIGSEGV.
ZAVIK_SELFTEST(exec_fatal_after_commit, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  alignas(4) static u8 b[512];
  const phdr_fields load[] = {{PT_LOAD, 0, 0x400000, 0x200, 0x100, PF_R | PF_X}};
  SELFTEST_CHECK_EQ(write_file("/exec/filesz", b, make_elf(b, EF_O32, load, 1, nullptr, 0x200), 0755), 0);
  const char *argv[] = {"/exec/filesz", nullptr};
  const char *envp[] = {nullptr};
  SELFTEST_CHECK_EQ(run({"/exec/filesz", argv, envp, "/exec/out-filesz"}), SIGSEGV);
  return 0;
}

namespace {

inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

}  // namespace

// Instructions per exec of the small static program from user mode: it runs
// itself again 16 times, less a run that ends at once, so the process's own
// start and end drop out.
ZAVIK_SELFTEST(exec_bench, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  constexpr u32 ROUNDS = 16;
  const char *none[] = {PROGRAM, "loop", "0", nullptr};
  const char *rounds[] = {PROGRAM, "loop", "16", nullptr};
  const char *envp[] = {nullptr};
  SELFTEST_CHECK_EQ(run({PROGRAM, none, envp, "/exec/out-bench"}), 0);  // warm the caches
  perf_start();
  u32 start = perf_read();
  SELFTEST_CHECK_EQ(run({PROGRAM, none, envp, "/exec/out-bench"}), 0);
  u32 base = perf_read() - start;
  start = perf_read();
  SELFTEST_CHECK_EQ(run({PROGRAM, rounds, envp, "/exec/out-bench"}), 0);
  u32 total = perf_read() - start;
  SELFTEST_CHECK(total > base);
  u32 insns = (total - base) / ROUNDS;
  printk(KERN_INFO "exec bench: exec of a small static program %u instructions (budget 120000)\n", insns);
  SELFTEST_CHECK(insns < 120000);
  return 0;
}

}  // namespace zavik

namespace zavik {

// Whole files for the module loader: the data and size, the size limit, an
// empty file, a directory, a file open for writing, bad names and
// descriptors; writers are allowed again afterwards.
ZAVIK_SELFTEST(exec_kernel_read_file, selftest_stage::late) {
  SELFTEST_CHECK_EQ(setup(), 0);
  static const char data[] = "module bytes";
  SELFTEST_CHECK_EQ(write_file("/exec/whole", data, sizeof(data), 0644), 0);
  SELFTEST_CHECK_EQ(write_file("/exec/empty", data, 0, 0644), 0);

  void *buf = nullptr;
  loff_t size = 0;
  SELFTEST_CHECK_EQ(kernel_read_file_from_path("/exec/whole", &buf, &size, 0, READING_MODULE), 0);
  SELFTEST_CHECK_EQ(size, sizeof(data));
  SELFTEST_CHECK(buf && !memcmp(buf, data, sizeof(data)));
  vfree(buf);
  // Into the caller's buffer.
  char mine[sizeof(data)] = {};
  buf = mine;
  SELFTEST_CHECK_EQ(kernel_read_file_from_path("/exec/whole", &buf, &size, sizeof(mine),
                                               READING_FIRMWARE_PREALLOC_BUFFER), 0);
  SELFTEST_CHECK(buf == mine && !memcmp(mine, data, sizeof(data)));

  struct {
    const char *path;
    loff_t max;
    int result;
  } cases[] = {
      {"/exec/whole", sizeof(data) - 1, -EFBIG}, {"/exec/empty", 0, -EINVAL}, {"/exec", 0, -EINVAL},
      {"", 0, -EINVAL},                          {"/exec/none", 0, -ENOENT},
  };
  for (const auto &c : cases) {
    buf = nullptr;
    int r = kernel_read_file_from_path(c.path, &buf, &size, c.max, READING_MODULE);
    if (r != c.result || buf) {
      selftest_fail("%s: %d, not %d", c.path, r, c.result);
      return 1;
    }
  }
  SELFTEST_CHECK_EQ(kernel_read_file_from_path(nullptr, &buf, &size, 0, READING_MODULE), -EINVAL);
  SELFTEST_CHECK_EQ(kernel_read_file_from_fd(99, &buf, &size, 0, READING_MODULE), -EBADF);

  long wfd = sys_open("/exec/whole", O_WRONLY, 0);
  SELFTEST_CHECK(wfd >= 0);
  SELFTEST_CHECK_EQ(kernel_read_file_from_path("/exec/whole", &buf, &size, 0, READING_MODULE), -ETXTBSY);
  long rfd = sys_open("/exec/whole", O_RDONLY, 0);
  SELFTEST_CHECK(rfd >= 0);
  buf = nullptr;
  SELFTEST_CHECK_EQ(kernel_read_file_from_fd(static_cast<int>(rfd), &buf, &size, 0, READING_MODULE), -ETXTBSY);
  (void)sys_close(static_cast<unsigned>(wfd));
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(kernel_read_file_from_fd(static_cast<int>(rfd), &buf, &size, 0, READING_MODULE), 0);
  vfree(buf);
  (void)sys_close(static_cast<unsigned>(rfd));
  // The reads gave the writer count back.
  wfd = sys_open("/exec/whole", O_WRONLY, 0);
  SELFTEST_CHECK(wfd >= 0);
  (void)sys_close(static_cast<unsigned>(wfd));
  flush_delayed_fput();
  return 0;
}

}  // namespace zavik
