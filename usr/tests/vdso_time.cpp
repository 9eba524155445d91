// The vdso as a program finds it: AT_SYSINFO_EHDR points at an ELF shared
// object whose dynamic symbols are exactly the two ZAVIK_2.6 time
// functions, looked up here the way a dynamic linker would; "[vvar]" is the
// read-only page below it. Its clock_gettime and gettimeofday agree with
// the system calls and the tick count, never go backwards across timer
// interrupts, hand other clocks to the system call, and (counter mode 0)
// fall back for every read. Two execs get different bases while the data
// page keeps its cache colour. Prints the "vdso bench:" figures.
//
// The environment word vdso_mode=N (from the kernel command line, through
// the runner) names the counter mode the board should give; 1 by default.
// With the argument "base" the program reports its vdso placement as its
// exit status instead (the exec case runs it so).
#include <zu.h>

using namespace zu;

namespace {

constexpr int AT_SYSINFO_EHDR = 33;
constexpr int SIGSEGV = 11;
constexpr u32 NSEC_PER_SEC = 1000000000;
constexpr u32 TICK_NS = 10000000;  // HZ 100
// The clocks the vdso computes, and those it hands to the system call
// (process time; -1 and -5, which name no CPU-time clock; an unknown number).
constexpr int realtime_and_monotonic[] = {0, 1}, coarse_clocks[] = {5, 6}, syscall_clocks[] = {2, -1, -5, 100};

struct timespec {
  int tv_sec, tv_nsec;
};
struct timeval {
  int tv_sec, tv_usec;
};
struct timezone {
  int tz_minuteswest, tz_dsttime;
};

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("vdso_time: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

// ---- the ELF walk

struct elf_ehdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct elf_sym {
  u32 st_name, st_value, st_size;
  u8 st_info, st_other;
  u16 st_shndx;
};
struct elf_verdef {
  u16 vd_version, vd_flags, vd_ndx, vd_cnt;
  u32 vd_hash, vd_aux, vd_next;
};
struct elf_verdaux {
  u32 vda_name, vda_next;
};
enum : u32 {
  PT_LOAD = 1, PT_DYNAMIC = 2, DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_SONAME = 14,
  DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc,
};
constexpr u16 VER_FLG_BASE = 1;

// What the dynamic section gives.
struct vdso_view {
  unsigned long base;
  const elf_sym *syms;
  u32 nsyms;
  const char *strtab;
  const u16 *versym;
  const elf_verdef *verdef;
  const char *soname;
};

vdso_view view;

template <class T>
const T *at(unsigned long off) {
  return reinterpret_cast<const T *>(view.base + off);
}

// The name of version index ndx, or nullptr.
const char *version_name(u16 ndx, u16 *flags = nullptr) {
  for (const elf_verdef *d = view.verdef; d; d = d->vd_next ? reinterpret_cast<const elf_verdef *>(
                                                                   reinterpret_cast<const u8 *>(d) + d->vd_next)
                                                             : nullptr) {
    if (d->vd_ndx != ndx)
      continue;
    if (flags)
      *flags = d->vd_flags;
    auto *aux = reinterpret_cast<const elf_verdaux *>(reinterpret_cast<const u8 *>(d) + d->vd_aux);
    return view.strtab + aux->vda_name;
  }
  return nullptr;
}

// A defined global function of that name and version, as a dynamic linker
// finds it; 0 when there is none.
unsigned long lookup(const char *name, const char *version) {
  for (u32 i = 1; i < view.nsyms; i++) {
    const elf_sym &s = view.syms[i];
    if (!s.st_shndx || (s.st_info >> 4) != 1 || strcmp(view.strtab + s.st_name, name))
      continue;
    const char *v = version_name(view.versym[i] & 0x7fff);
    if (v && !strcmp(v, version))
      return view.base + s.st_value;
  }
  return 0;
}

// Reads the image at base: its header, its one loadable segment from 0,
// and the dynamic tables.
bool walk_image(unsigned long base) {
  view = {};
  view.base = base;
  auto *eh = at<elf_ehdr>(0);
  CHECK(eh->e_ident[0] == 0x7f && eh->e_ident[1] == 'E' && eh->e_ident[2] == 'L' && eh->e_ident[3] == 'F');
  CHECK(eh->e_ident[4] == 1 && eh->e_ident[5] == 2);  // 32-bit, big-endian
  CHECK(eh->e_type == 3 && eh->e_machine == 8);       // shared object, MIPS
  CHECK(eh->e_phentsize == sizeof(elf_phdr) && eh->e_phnum > 0 && eh->e_phnum < 16);
  if (failures)
    return false;
  const elf_phdr *dyn = nullptr;
  int loads = 0;
  for (int i = 0; i < eh->e_phnum; i++) {
    const elf_phdr &ph = at<elf_phdr>(eh->e_phoff)[i];
    if (ph.p_type == PT_LOAD) {
      loads++;
      CHECK(ph.p_vaddr == 0 && ph.p_memsz <= 4096 && ph.p_flags == 5);  // read and execute
    }
    if (ph.p_type == PT_DYNAMIC)
      dyn = &ph;
  }
  CHECK(loads == 1 && dyn);
  if (!dyn)
    return false;
  const u32 *hash = nullptr;
  u32 soname = 0;
  for (auto *d = at<u32>(dyn->p_vaddr); d[0] != DT_NULL; d += 2) {
    switch (d[0]) {
      case DT_HASH: hash = at<u32>(d[1]); break;
      case DT_STRTAB: view.strtab = at<char>(d[1]); break;
      case DT_SYMTAB: view.syms = at<elf_sym>(d[1]); break;
      case DT_VERSYM: view.versym = at<u16>(d[1]); break;
      case DT_VERDEF: view.verdef = at<elf_verdef>(d[1]); break;
      case DT_SONAME: soname = d[1]; break;
    }
  }
  CHECK(hash && view.strtab && view.syms && view.versym && view.verdef && soname);
  if (failures)
    return false;
  view.nsyms = hash[1];  // the chain count is the symbol count
  view.soname = view.strtab + soname;
  return true;
}

// Exactly two defined symbols, the two functions, both of ZAVIK_2.6; the
// base version carries the shared-object name.
void exports() {
  CHECK(!strcmp(view.soname, "zavik-vdso.so.1"));
  u16 flags = 0;
  const char *base_version = version_name(1, &flags);
  CHECK(base_version && !strcmp(base_version, "zavik-vdso.so.1") && (flags & VER_FLG_BASE));
  int defined = 0;
  for (u32 i = 1; i < view.nsyms; i++) {
    const elf_sym &s = view.syms[i];
    if (!s.st_shndx)
      continue;
    defined++;
    const char *name = view.strtab + s.st_name;
    const char *v = version_name(view.versym[i] & 0x7fff);
    CHECK(!strcmp(name, "__vdso_gettimeofday") || !strcmp(name, "__vdso_clock_gettime"));
    CHECK((s.st_info & 0xf) == 2 && s.st_value < 4096);  // a function inside the image
    CHECK(v && !strcmp(v, "ZAVIK_2.6"));
  }
  CHECK(defined == 2);
  CHECK(lookup("__vdso_clock_gettime", "ZAVIK_2.6") && lookup("__vdso_gettimeofday", "ZAVIK_2.6"));
  CHECK(!lookup("__vdso_clock_gettime", "ZAVIK_2.7") && !lookup("__vdso_time", "ZAVIK_2.6"));
}

// ---- the time functions

using clock_gettime_fn = int (*)(int, timespec *);
using gettimeofday_fn = int (*)(timeval *, timezone *);
clock_gettime_fn vdso_clock_gettime;
gettimeofday_fn vdso_gettimeofday;

long sys_clock_gettime(int clock, timespec *ts) { return zu_syscall(NR_clock_gettime, clock, long(ts)); }
long sys_gettimeofday(timeval *tv, timezone *tz) { return zu_syscall(NR_gettimeofday, long(tv), long(tz)); }
long ticks() { return zu_syscall(NR_times, 0); }

s64 ns_of(const timespec &ts) { return s64(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }
s64 ns_of(const timeval &tv) { return s64(tv.tv_sec) * NSEC_PER_SEC + s64(tv.tv_usec) * 1000; }
s64 abs64(s64 v) { return v < 0 ? -v : v; }

// The data page's counter mode (offset 40).
u8 clock_mode() { return *reinterpret_cast<const volatile u8 *>(view.base - 4096 + 40); }

// The system calls exist from the time-of-day calls on; until then they fail
// with ENOSYS and only the tick count is a reference.
bool syscalls_built() {
  timespec ts;
  return sys_clock_gettime(1, &ts) != -ENOSYS;
}

// 100,000 rounds of the three reads: each clock never goes backwards, the
// values stay normalised, and timer interrupts came in between.
void never_backwards() {
  timespec mono = {}, real = {}, prev_mono = {}, prev_real = {};
  timeval tv = {}, prev_tv = {};
  long t0 = ticks();
  int backwards = 0, bad = 0;
  for (int i = 0; i < 100000; i++) {
    bad += vdso_clock_gettime(1, &mono) != 0;
    bad += vdso_clock_gettime(0, &real) != 0;
    bad += vdso_gettimeofday(&tv, nullptr) != 0;
    bad += u32(mono.tv_nsec) >= NSEC_PER_SEC || u32(real.tv_nsec) >= NSEC_PER_SEC || u32(tv.tv_usec) >= 1000000;
    backwards += ns_of(mono) < ns_of(prev_mono);
    backwards += ns_of(real) < ns_of(prev_real);
    backwards += ns_of(tv) < ns_of(prev_tv);
    prev_mono = mono, prev_real = real, prev_tv = tv;
  }
  long t1 = ticks();
  CHECK(bad == 0);
  CHECK(backwards == 0);
  CHECK(t1 - t0 >= 2);  // the reads spanned timer interrupts
}

// The vdso against the system calls (within a tick, both ways round) and
// against the tick count over a stretch of about 30 ms.
void agrees() {
  if (syscalls_built()) {
    for (int clock : realtime_and_monotonic) {
      timespec a, b, c;
      CHECK(sys_clock_gettime(clock, &a) == 0);
      CHECK(vdso_clock_gettime(clock, &b) == 0);
      CHECK(sys_clock_gettime(clock, &c) == 0);
      CHECK(ns_of(b) >= ns_of(a) - TICK_NS && ns_of(b) <= ns_of(c) + TICK_NS);
    }
    timeval a, b;
    CHECK(sys_gettimeofday(&a, nullptr) == 0);
    CHECK(vdso_gettimeofday(&b, nullptr) == 0);
    CHECK(abs64(ns_of(b) - ns_of(a)) <= TICK_NS);
  }
  timespec start, end;
  long t0 = ticks();
  CHECK(vdso_clock_gettime(1, &start) == 0);
  long t1;
  while ((t1 = ticks()) - t0 < 3)
    ;
  CHECK(vdso_clock_gettime(1, &end) == 0);
  s64 measured = ns_of(end) - ns_of(start);
  s64 counted = s64(t1 - t0) * TICK_NS;
  CHECK(abs64(measured - counted) <= 2 * TICK_NS);
}

// Clocks the vdso does not compute go to the system call, with its result,
// errors as negative numbers.
void other_clocks() {
  for (int clock : syscall_clocks) {
    timespec a = {}, b = {};
    long sys = sys_clock_gettime(clock, &a);
    long v = vdso_clock_gettime(clock, &b);
    CHECK(v == sys);
    if (clock != 2)
      CHECK(v < 0);
    else if (v == 0)
      CHECK(abs64(ns_of(b) - ns_of(a)) <= TICK_NS);
  }
}

// Counter mode 0: every realtime and monotonic read is the system call's.
void falls_back() {
  for (int clock : realtime_and_monotonic) {
    timespec a = {}, b = {};
    long sys = sys_clock_gettime(clock, &a);
    long v = vdso_clock_gettime(clock, &b);
    CHECK(v == sys);
    if (v == 0)
      CHECK(abs64(ns_of(b) - ns_of(a)) <= TICK_NS);
  }
  timeval a = {}, b = {};
  timezone tz = {-1, -1};
  long sys = sys_gettimeofday(&a, nullptr);
  long v = vdso_gettimeofday(&b, &tz);
  CHECK(v == sys);
  if (sys < 0) {
    CHECK(v < 0);
  } else {
    CHECK(abs64(ns_of(b) - ns_of(a)) <= TICK_NS);
  }
  // A bad pointer through the system call is an error number, not a fault.
  if (syscalls_built())
    CHECK(vdso_clock_gettime(1, reinterpret_cast<timespec *>(8)) == -EFAULT);
}

// The coarse clocks read the last update in every mode: behind the fine
// clock by at most a tick, never ahead.
void coarse() {
  for (int clock : coarse_clocks) {
    timespec c = {}, f = {};
    CHECK(vdso_clock_gettime(clock, &c) == 0);
    CHECK(u32(c.tv_nsec) < NSEC_PER_SEC);
    if (clock_mode()) {
      CHECK(vdso_clock_gettime(clock - 5, &f) == 0);
      CHECK(ns_of(c) <= ns_of(f) && ns_of(f) - ns_of(c) <= 2 * TICK_NS);
    }
  }
  timespec a, b;
  CHECK(vdso_clock_gettime(6, &a) == 0);
  long t0 = ticks();
  while (ticks() - t0 < 2)
    ;
  CHECK(vdso_clock_gettime(6, &b) == 0);
  CHECK(ns_of(b) - ns_of(a) >= TICK_NS);
}

// Runs fn in a child; the signal that ended it, 0 for a normal exit.
int child_signal(void (*fn)()) {
  long pid = fork();
  if (pid == 0) {
    fn();
    exit(0);
  }
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid);
  return exited(status) ? 0 : term_signal(status);
}

// A bad result pointer faults in user mode like any store; the data page
// cannot be written.
void faults() {
  if (clock_mode()) {
    CHECK(child_signal([] { vdso_clock_gettime(1, reinterpret_cast<timespec *>(8)); }) == SIGSEGV);
    CHECK(child_signal([] { vdso_gettimeofday(reinterpret_cast<timeval *>(8), nullptr); }) == SIGSEGV);
  }
  CHECK(child_signal([] { *reinterpret_cast<volatile u8 *>(view.base - 4096) = 1; }) == SIGSEGV);
  CHECK(child_signal([] { *reinterpret_cast<volatile u8 *>(view.base) = 1; }) == SIGSEGV);
}

// The time zone comes with gettimeofday: from the data page in counter
// mode (UTC at first, then what settimeofday set), from the system call
// otherwise, while the data page's copy stays as it was.
void time_zone() {
  const volatile u32 *page_tz = reinterpret_cast<const volatile u32 *>(view.base - 4096 + 64);
  timeval tv;
  timezone tz = {-1, -1};
  if (clock_mode()) {
    CHECK(vdso_gettimeofday(&tv, &tz) == 0);
    CHECK(tz.tz_minuteswest == 0 && tz.tz_dsttime == 0);
    CHECK(vdso_gettimeofday(nullptr, nullptr) == 0);
  }
  if (!syscalls_built())
    return;
  u32 before[2] = {page_tz[0], page_tz[1]};
  timezone set = {-60, 1}, utc = {0, 0};
  // The first zone set without a time would move a clock kept in local
  // time; UTC first leaves the clocks alone.
  CHECK(zu_syscall(NR_settimeofday, 0, long(&utc)) == 0);
  CHECK(zu_syscall(NR_settimeofday, 0, long(&set)) == 0);
  tz = {};
  CHECK(vdso_gettimeofday(&tv, &tz) == 0);
  CHECK(tz.tz_minuteswest == -60 && tz.tz_dsttime == 1);
  if (clock_mode())
    CHECK(page_tz[0] == u32(-60) && page_tz[1] == 1);
  else
    CHECK(page_tz[0] == before[0] && page_tz[1] == before[1]);
  CHECK(zu_syscall(NR_settimeofday, 0, long(&utc)) == 0);
}

// ---- placement across execs

// The placement as an exit status: bits 0-6 the base's page bits 13-19
// (random), bit 7 the data page's bit 12 (its colour within the 8 KiB span
// of the default board's 32 KiB 4-way data cache).
int placement_status(unsigned long base) { return int(((base >> 13) & 0x7f) | (((base - 4096) >> 12) & 1) << 7); }

void execs(const char *self) {
  constexpr int runs = 6;
  int status[runs];
  for (int i = 0; i < runs; i++) {
    long pid = fork();
    if (pid == 0) {
      char arg[] = "base";
      char *argv[] = {const_cast<char *>(self), arg, nullptr};
      char *envp[] = {nullptr};
      execve(self, argv, envp);
      exit(255);
    }
    int s = 0;
    CHECK(wait4(pid, &s, 0) == pid && exited(s));
    status[i] = exit_code(s);
  }
  int distinct = 0;
  for (int i = 0; i < runs; i++) {
    CHECK((status[i] & 0x80) == (placement_status(view.base) & 0x80));  // the same colour every time
    distinct += (status[i] & 0x7f) != (status[0] & 0x7f);
  }
  CHECK(distinct > 0);  // different bases
}

// ---- the figures

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Instructions per call: the counter runs at half the instruction rate of
// the emulated processor; the best of several batches leaves out those a
// timer interrupt fell into.
template <class F>
u32 per_call(F f) {
  constexpr int calls = 200;
  u32 best = ~0u;
  for (int batch = 0; batch < 8; batch++) {
    u32 t0 = count();
    for (int i = 0; i < calls; i++)
      f();
    u32 t1 = count();
    u32 t2 = count();
    u32 overhead = t2 - t1;
    u32 n = (t1 - t0 - overhead) * 2 / calls;
    if (n < best)
      best = n;
  }
  return best;
}

void bench() {
  static timespec ts;
  u32 empty = per_call([] { __asm__ __volatile__("" ::: "memory"); });
  u32 v = per_call([] { vdso_clock_gettime(1, &ts); }) - empty;
  u32 s = per_call([] { sys_clock_gettime(1, &ts); }) - empty;
  printf("vdso bench: clock_gettime(CLOCK_MONOTONIC) in counter mode %u instructions (budget 100)\n", v);
  printf("vdso bench: clock_gettime(CLOCK_MONOTONIC) through the system call %u instructions%s\n", s,
         syscalls_built() ? "" : " (the call fails: not built)");
}

// The expected counter mode: the environment word vdso_mode=N, else 1.
int expected_mode(char **envp) {
  for (; *envp; envp++)
    if (!strncmp(*envp, "vdso_mode=", 10))
      return (*envp)[10] - '0';
  return 1;
}

unsigned long vdso_base(char **envp) {
  while (*envp)
    envp++;
  for (auto *aux = reinterpret_cast<u32 *>(envp + 1); aux[0]; aux += 2)
    if (aux[0] == AT_SYSINFO_EHDR)
      return aux[1];
  return 0;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  unsigned long base = vdso_base(envp);
  if (argc == 2 && !strcmp(argv[1], "base"))
    return base ? placement_status(base) : 255;
  CHECK(base && base % 4096 == 0);
  if (!base || !walk_image(base))
    return 1;
  exports();
  vdso_clock_gettime = reinterpret_cast<clock_gettime_fn>(lookup("__vdso_clock_gettime", "ZAVIK_2.6"));
  vdso_gettimeofday = reinterpret_cast<gettimeofday_fn>(lookup("__vdso_gettimeofday", "ZAVIK_2.6"));
  if (!vdso_clock_gettime || !vdso_gettimeofday)
    return 1;
  int mode = expected_mode(envp);
  CHECK(clock_mode() == mode);
  printf("vdso_time: counter mode %d, system calls %s\n", clock_mode(), syscalls_built() ? "built" : "not built");
  if (clock_mode()) {
    never_backwards();
    agrees();
  } else {
    falls_back();
  }
  other_clocks();
  coarse();
  time_zone();
  faults();
  execs(argv[0]);
  if (clock_mode())
    bench();
  return failures ? 1 : 0;
}
