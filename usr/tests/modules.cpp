// The module calls from user mode with the test modules of /lib/modules:
// loading through both calls, a module exported to two users, /proc/modules
// and /sys/module, the refusals of delete_module, unknown symbols,
// relocation sections the loader cannot apply, crafted section layouts
// (sizes that wrap, alignments, sections not loaded), an init
// routine returning 1, init text gone after initialisation, /proc/kallsyms
// (a count and a hash of the kernel's lines, which the boot test compares
// with the image's symbol listing), loads waiting for a module still
// initialising, /sys/kernel's files, built-in parameters in /sys/module,
// and last kernel.modules_disabled, which cannot be cleared again.
#include <zu.h>

using namespace zu;

namespace {

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("modules: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

char image[65536];
char text[1 << 21];  // /proc/kallsyms whole

long load_file(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), image, sizeof image);
  close(int(fd));
  return n;
}

long init_module(const char *name, const char *args = "") {
  char path[96];
  snprintf(path, sizeof path, "/lib/modules/%s.ko", name);
  long n = load_file(path);
  if (n < 0)
    return n;
  return zu_syscall(NR_init_module, long(image), n, long(args));
}

long finit_module(const char *name, int flags) {
  char path[96];
  snprintf(path, sizeof path, "/lib/modules/%s.ko", name);
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = zu_syscall(NR_finit_module, fd, long(""), flags);
  close(int(fd));
  return r;
}

long delete_module(const char *name) { return zu_syscall(NR_delete_module, long(name), 0); }

// The whole file into text (NUL-terminated); its length or an error.
long slurp(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, n;
  while ((n = read(int(fd), text + total, sizeof text - 1 - total)) > 0)
    total += n;
  close(int(fd));
  text[total] = 0;
  return n < 0 ? n : total;
}

long write_file(const char *path, const char *s, size_t len) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), s, len);
  close(int(fd));
  return r;
}

bool contains(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++)
    if (!strncmp(hay, needle, n))
      return true;
  return false;
}

// The line of /proc/modules that starts with "name ", copied into out.
bool module_line(const char *name, char *out, size_t size) {
  if (slurp("/proc/modules") < 0)
    return false;
  size_t n = strlen(name);
  for (const char *l = text; *l;) {
    const char *end = l;
    while (*end && *end != '\n')
      end++;
    if (!strncmp(l, name, n) && l[n] == ' ') {
      size_t len = size_t(end - l) < size - 1 ? size_t(end - l) : size - 1;
      for (size_t i = 0; i < len; i++)
        out[i] = l[i];
      out[len] = 0;
      return true;
    }
    l = *end ? end + 1 : end;
  }
  return false;
}

// Skips the name and size: the rest of a /proc/modules line from the count.
const char *after_size(const char *line) {
  int spaces = 0;
  while (*line && spaces < 2)
    if (*line++ == ' ')
      spaces++;
  return line;
}

void kallsyms_summary() {
  long len = slurp("/proc/kallsyms");
  CHECK(len > 0);
  // FNV-1a over the kernel's lines (those without a module name).
  unsigned hash = 2166136261u, lines = 0;
  for (const char *l = text; *l;) {
    const char *end = l;
    while (*end && *end != '\n')
      end++;
    bool module = false;
    for (const char *p = l; p < end; p++)
      if (*p == '\t')
        module = true;
    if (!module) {
      for (const char *p = l; p <= end && *p; p++) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
      }
      lines++;
    }
    l = *end ? end + 1 : end;
  }
  printf("modules: kallsyms %u lines hash %08x\n", lines, hash);
}

void nap_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// While a child loads zmod_slow (whose init sleeps 300 ms), a load of the
// same name waits and then finds it live, and a module using its export (in
// a second child) waits for the end of its initialisation and then loads.
void waits_for_initialisation() {
  long slow = fork();
  if (slow == 0)
    exit(init_module("zmod_slow") == 0 ? 0 : 1);
  nap_ms(100);
  char line[256];
  CHECK(module_line("zmod_slow", line, sizeof line) && contains(line, " Loading 0x"));
  long waiter = fork();
  if (waiter == 0)
    exit(init_module("zmod_waiter") == 0 ? 0 : 1);
  CHECK(init_module("zmod_slow") == -EEXIST);
  CHECK(module_line("zmod_slow", line, sizeof line) && contains(line, " Live 0x"));
  int status = -1;
  CHECK(wait4(slow, &status, 0) == slow && exited(status) && exit_code(status) == 0);
  CHECK(wait4(waiter, &status, 0) == waiter && exited(status) && exit_code(status) == 0);
  CHECK(module_line("zmod_slow", line, sizeof line) && contains(line, " 1 zmod_waiter, Live 0x"));
  CHECK(delete_module("zmod_waiter") == 0);
  CHECK(delete_module("zmod_slow") == 0);
}

// "bench N": N rounds of loading and unloading zmod_small (on zmod_a, loaded
// once), the object read beforehand; the module figure runs it.
int bench(int rounds) {
  if (init_module("zmod_a") != 0)
    return 1;
  long n = load_file("/lib/modules/zmod_small.ko");
  if (n < 0)
    return 2;
  for (int i = 0; i < rounds; i++) {
    if (zu_syscall(NR_init_module, long(image), n, long("")) != 0)
      return 3;
    if (delete_module("zmod_small") != 0)
      return 4;
  }
  return delete_module("zmod_a") == 0 ? 0 : 5;
}

// Relocations the loader cannot apply refuse the object (ENOEXEC): a
// relocation section whose target index lies at, past or far past the
// section count, or one marked for the live-patching core, which is not
// built. Applied by nobody, they would leave zmod_small's call to
// zmod_a_add as compiled, a jump to the base of its segment: the TLB refill
// vector, run outside an exception. Each argument string lies on a page not
// touched before, so the kernel has just taken a TLB fault on it when the
// init routine would run; a refill handler run then writes that entry a
// second time. An unprivileged caller is refused first (EPERM). Needs
// zmod_a loaded.
void unappliable_relocations() {
  static char copy[sizeof image];
  long n = load_file("/lib/modules/zmod_small.ko");
  CHECK(n > 52);
  if (n <= 52)
    return;
  const u32 shoff = *reinterpret_cast<const u32 *>(image + 0x20);
  const unsigned shnum = *reinterpret_cast<const unsigned short *>(image + 0x30);
  CHECK(shoff % 4 == 0 && shoff + 40 * shnum <= u32(n));
  if (shoff % 4 || shoff + 40 * shnum > u32(n))
    return;
  // The relocation section of the text: type 9 (REL), its target executable.
  const u32 *sh = reinterpret_cast<const u32 *>(image + shoff);
  int rel = -1;
  for (unsigned i = 1; i < shnum; i++)
    if (sh[10 * i + 1] == 9 && sh[10 * i + 7] < shnum && (sh[10 * sh[10 * i + 7] + 2] & 4))
      rel = int(i);
  CHECK(rel > 0);
  if (rel <= 0)
    return;
  long pages = zu_syscall(NR_mmap, 0, 5 * 4096, 1 /* read */, 0x802 /* private, anonymous */, -1, 0);
  CHECK(pages > 0);  // user addresses lie below 2 GiB
  if (pages <= 0)
    return;
  struct {
    const char *what;
    unsigned word;  // of the section header: 2 flags, 7 target index
    u32 value;
  } cases[] = {
      {"target at the section count", 7, shnum},
      {"target past it", 7, 0xffff},
      {"target far past it", 7, 0xffffffffu},
      {"marked for live patching", 2, sh[10 * rel + 2] | 0x00100000u},
  };
  for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
    __builtin_memcpy(copy, image, size_t(n));
    reinterpret_cast<u32 *>(copy + shoff)[10 * rel + cases[c].word] = cases[c].value;
    long r = zu_syscall(NR_init_module, long(copy), n, pages + 4096 * long(c));
    if (r != -ENOEXEC)
      printf("modules: FAILED: relocation section %s: init_module gave %ld\n", cases[c].what, r);
    CHECK(r == -ENOEXEC);
    char line[256];
    CHECK(!module_line("zmod_small", line, sizeof line));
  }
  long child = fork();
  if (child == 0) {
    if (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    exit(zu_syscall(NR_init_module, long(copy), n, pages + 4 * 4096) == -EPERM ? 0 : 1);
  }
  int status = -1;
  CHECK(wait4(child, &status, 0) == child && exited(status) && exit_code(status) == 0);
  // The object as built loads.
  CHECK(zu_syscall(NR_init_module, long(image), n, long("")) == 0);
  CHECK(delete_module("zmod_small") == 0);
  zu_syscall(NR_munmap, pages, 5 * 4096);
}

// The section of a loaded object by name: its header's index, or -1.
int section_named(const char *obj, const char *name) {
  const u32 shoff = *reinterpret_cast<const u32 *>(obj + 0x20);
  const unsigned shnum = *reinterpret_cast<const unsigned short *>(obj + 0x30);
  const unsigned shstrndx = *reinterpret_cast<const unsigned short *>(obj + 0x32);
  const u32 *sh = reinterpret_cast<const u32 *>(obj + shoff);
  const char *names = obj + sh[10 * shstrndx + 4];
  for (unsigned i = 1; i < shnum; i++)
    if (!strcmp(names + sh[10 * i], name))
      return int(i);
  return -1;
}

// Crafted layouts of zmod_param refused (ENOEXEC) before anything is
// copied: sizes that wrap an area or pass what memory holds, alignments that
// are not powers of two or pass a page, and a loaded section relocated
// against one that is not loaded (a pointer into the freed object). The
// edges that still fit load. Each case patches one or two section headers
// of a fresh copy; the .bss sizes go with a 12 KiB .data of seeded bytes
// appended to it.
void crafted_layouts() {
  static char copy[sizeof image];
  constexpr u32 BIG_DATA = 12288;
  long n = load_file("/lib/modules/zmod_param.ko");
  CHECK(n > 52 && n + long(BIG_DATA) <= long(sizeof copy));
  if (n <= 52 || n + long(BIG_DATA) > long(sizeof copy))
    return;
  const u32 shoff = *reinterpret_cast<const u32 *>(image + 0x20);
  const int data = section_named(image, ".data"), bss = section_named(image, ".bss");
  const int rodata = section_named(image, ".rodata.str1.1");
  CHECK(data > 0 && bss > 0 && rodata > 0);
  if (data <= 0 || bss <= 0 || rodata <= 0)
    return;
  enum { FLAGS = 2, OFFSET = 4, SIZE = 5, ALIGN = 8 };
  struct patch {
    int section;
    unsigned word;
    u32 value;
  };
  const u32 rodata_flags = reinterpret_cast<const u32 *>(image + shoff)[10 * rodata + FLAGS];
  const u32 data_flags = reinterpret_cast<const u32 *>(image + shoff)[10 * data + FLAGS];
  const struct {
    const char *what;
    bool big_data;
    patch p[2];
    long expect;
  } cases[] = {
      {"a .bss wrapping the core size past 2^32", true, {{bss, SIZE, 0xffffceb0u}, {}}, -ENOEXEC},
      {"a .bss of 2^32 - 16", true, {{bss, SIZE, 0xfffffff0u}, {}}, -ENOEXEC},
      {"a .bss of 2 GiB, past memory without a wrap", false, {{bss, SIZE, 0x7ffff000u}, {}}, -ENOEXEC},
      {"a .bss of 64 KiB", true, {{bss, SIZE, 0x10000u}, {}}, 0},
      {".data aligned to 0xffffffff", false, {{data, ALIGN, 0xffffffffu}, {}}, -ENOEXEC},
      {".data aligned to 3", false, {{data, ALIGN, 3}, {}}, -ENOEXEC},
      {".data aligned to two pages", false, {{data, ALIGN, 8192}, {}}, -ENOEXEC},
      {".data aligned to a page", false, {{data, ALIGN, 4096}, {}}, 0},
      {".data and .bss aligned to 2^31", false, {{data, ALIGN, 0x80000000u}, {bss, ALIGN, 0x80000000u}}, -ENOEXEC},
      {".rodata not loaded, __param relocated against it", false, {{rodata, FLAGS, rodata_flags & ~2u}, {}},
       -ENOEXEC},
      {".data not loaded, __param relocated against it", false, {{data, FLAGS, data_flags & ~2u}, {}}, -ENOEXEC},
  };
  unsigned seed = 0x2545f491u;
  for (const auto &c : cases) {
    __builtin_memcpy(copy, image, size_t(n));
    long len = n;
    u32 *sh = reinterpret_cast<u32 *>(copy + shoff);
    if (c.big_data) {
      for (u32 i = 0; i < BIG_DATA; i++) {
        seed = seed * 1103515245u + 12345u;
        copy[n + long(i)] = char((seed >> 16) | 1);  // no zero byte
      }
      sh[10 * data + OFFSET] = u32(n);
      sh[10 * data + SIZE] = BIG_DATA;
      len += BIG_DATA;
    }
    for (const patch &p : c.p)
      if (p.section)
        sh[10 * p.section + p.word] = p.value;
    long r = zu_syscall(NR_init_module, long(copy), len, long(""));
    if (r != c.expect)
      printf("modules: FAILED: %s: init_module gave %ld, expected %ld\n", c.what, r, c.expect);
    CHECK(r == c.expect);
    char line[256];
    CHECK(module_line("zmod_param", line, sizeof line) == (r == 0));
    if (r == 0)
      CHECK(delete_module("zmod_param") == 0);
  }
  // The object as built still loads, and its parameter reads back.
  CHECK(zu_syscall(NR_init_module, long(image), n, long("value=7")) == 0);
  CHECK(slurp("/sys/module/zmod_param/parameters/value") > 0 && !strcmp(text, "7\n"));
  CHECK(delete_module("zmod_param") == 0);
}

// /sys/kernel/notes: the image's one note, a 20-byte build identifier (name
// size 4, descriptor size 20, type 3), read whole and from an offset; the
// boot test compares the identifier with the image's.
void notes() {
  static unsigned char whole[64], part[64];
  long fd = open("/sys/kernel/notes", O_RDONLY);
  CHECK(fd >= 0);
  if (fd < 0)
    return;
  CHECK(read(int(fd), whole, sizeof whole) == 36);
  const auto *words = reinterpret_cast<const unsigned *>(whole);
  CHECK(words[0] == 4 && words[1] == 20 && words[2] == 3);
  CHECK(zu_syscall(NR_lseek, fd, 30, 0) == 30);
  long got = read(int(fd), part, sizeof part);
  bool same = got == 6;
  for (int i = 0; same && i < 6; i++)
    same = part[i] == whole[30 + i];
  CHECK(same);
  CHECK(read(int(fd), part, sizeof part) == 0);
  CHECK(zu_syscall(NR_lseek, fd, 4096, 0) == 4096);
  CHECK(read(int(fd), part, sizeof part) == 0);
  close(int(fd));
  char hex[41];
  for (int i = 0; i < 20; i++)
    snprintf(hex + 2 * i, 3, "%02x", whole[16 + i]);
  printf("modules: notes build id %s\n", hex);
}

}  // namespace

int main(int argc, char **argv, char **) {
  // "load NAME...": the modules loaded and left in place.
  if (argc >= 2 && !strcmp(argv[1], "load")) {
    for (int i = 2; i < argc; i++)
      if (init_module(argv[i]) != 0)
        return 1;
    return 0;
  }
  if (argc == 3 && !strcmp(argv[1], "bench")) {
    int rounds = 0;
    for (const char *p = argv[2]; *p >= '0' && *p <= '9'; p++)
      rounds = rounds * 10 + (*p - '0');
    return bench(rounds);
  }
  // Booted with "module_blacklist=zmod_a_x,zmod_b": listed names are refused,
  // whole words only.
  if (slurp("/sys/module/kernel/parameters/module_blacklist") > 0 && contains(text, "zmod_b")) {
    CHECK(init_module("zmod_b") == -EPERM);
    CHECK(finit_module("zmod_b", 0) == -EPERM);
    CHECK(init_module("zmod_a") == 0);
    CHECK(delete_module("zmod_a") == 0);
    printf("modules: the blacklist refused zmod_b\n");
    return failures ? 1 : 0;
  }
  char line[256];

  CHECK(finit_module("zmod_a", 4) == -EINVAL);
  CHECK(finit_module("zmod_a", 3) == 0);
  CHECK(init_module("zmod_a") == -EEXIST);
  CHECK(init_module("zmod_b") == 0);
  CHECK(init_module("zmod_c") == 0);

  CHECK(module_line("zmod_a", line, sizeof line));
  CHECK(!strncmp(after_size(line), "2 zmod_c,zmod_b, Live 0x", 24));
  CHECK(module_line("zmod_b", line, sizeof line));
  CHECK(!strncmp(after_size(line), "0 - Live 0x", 11));
  CHECK(slurp("/sys/module/zmod_a/refcnt") == 2 && !strcmp(text, "2\n"));
  CHECK(slurp("/sys/module/zmod_a/initstate") > 0 && !strcmp(text, "live\n"));
  CHECK(slurp("/sys/module/zmod_a/holders/zmod_b/initstate") > 0 && !strcmp(text, "live\n"));
  CHECK(slurp("/sys/module/zmod_a/sections/.text") == 11 && !strncmp(text, "0x", 2));
  CHECK(slurp("/sys/module/zmod_a/coresize") > 0 && text[0] != '0');

  CHECK(init_module("zmod_lookup") == 0);
  CHECK(delete_module("zmod_lookup") == 0);
  CHECK(delete_module("zmod_a") == -EAGAIN);
  CHECK(delete_module("zmod_none") == -ENOENT);

  CHECK(init_module("zmod_perm") == 0);
  CHECK(module_line("zmod_perm", line, sizeof line));
  CHECK(!strncmp(after_size(line), "0 [permanent], Live 0x", 22));
  CHECK(delete_module("zmod_perm") == -EBUSY);

  CHECK(init_module("zmod_unknown") == -ENOENT);
  CHECK(!module_line("zmod_unknown", line, sizeof line));

  CHECK(init_module("zmod_ret1") == 0);
  CHECK(slurp("/sys/module/zmod_ret1/initsize") > 0 && !strcmp(text, "0\n"));
  CHECK(slurp("/proc/kallsyms") > 0);
  CHECK(contains(text, " t zmod_ret1_core\t[zmod_ret1]\n") || contains(text, " T zmod_ret1_core\t[zmod_ret1]\n"));
  CHECK(!contains(text, "zmod_ret1_setup"));
  CHECK(delete_module("zmod_ret1") == 0);

  unappliable_relocations();
  crafted_layouts();

  CHECK(delete_module("zmod_b") == 0);
  CHECK(delete_module("zmod_c") == 0);
  CHECK(module_line("zmod_a", line, sizeof line));
  CHECK(!strncmp(after_size(line), "0 - Live 0x", 11));
  CHECK(delete_module("zmod_a") == 0);
  CHECK(!module_line("zmod_a", line, sizeof line));
  // The warning's module list ends with the module unloaded last.
  CHECK(init_module("zmod_warn") == 0);
  CHECK(delete_module("zmod_warn") == 0);

  waits_for_initialisation();

  // Arguments set parameters (unknown ones are ignored); a failing init
  // routine leaves nothing behind.
  CHECK(init_module("zmod_param", "value=0x10 bogus fail=1") == -19);
  CHECK(!module_line("zmod_param", line, sizeof line));
  CHECK(open("/sys/module/zmod_param/initstate", O_RDONLY) == -ENOENT);
  CHECK(init_module("zmod_param", "value=0x10 bogus") == 0);
  CHECK(slurp("/sys/module/zmod_param/parameters/value") > 0 && !strcmp(text, "16\n"));
  CHECK(write_file("/sys/module/zmod_param/parameters/value", "42\n", 3) == 3);
  CHECK(slurp("/sys/module/zmod_param/parameters/value") > 0 && !strcmp(text, "42\n"));
  CHECK(open("/sys/module/zmod_param/parameters/fail", O_RDONLY) == -ENOENT);
  CHECK(init_module("zmod_warn", "value=nonsense") == 0 && delete_module("zmod_warn") == 0);
  CHECK(delete_module("zmod_param") == 0);
  CHECK(init_module("zmod_param", "value=12abc") == -EINVAL);

  kallsyms_summary();

  static char helper[300];
  for (char &c : helper)
    c = 'x';
  CHECK(write_file("/sys/kernel/uevent_helper", helper, sizeof helper) == -ENOENT);
  CHECK(slurp("/sys/kernel/uevent_helper") > 0 && !strcmp(text, "/sbin/hotplug\n"));
  CHECK(slurp("/sys/kernel/fscaps") > 0 && !strcmp(text, "1\n"));
  notes();
  // Built-in parameters under their module part, "kernel" without one.
  CHECK(slurp("/sys/module/printk/parameters/time") > 0 && !strcmp(text, "Y\n"));
  CHECK(slurp("/sys/module/tcp_cubic/parameters/beta") > 0 && !strcmp(text, "717\n"));
  CHECK(slurp("/sys/module/kernel/parameters/pause_on_oops") > 0 && !strcmp(text, "0\n"));
  CHECK(open("/sys/module/kernel/parameters/nomodule", O_RDONLY) == -ENOENT);  // permission 0: no file

  CHECK(write_file("/proc/sys/kernel/modules_disabled", "1\n", 2) == 2);
  CHECK(init_module("zmod_b") == -EPERM);
  CHECK(finit_module("zmod_b", 0) == -EPERM);
  CHECK(delete_module("zmod_perm") == -EPERM);
  CHECK(write_file("/proc/sys/kernel/modules_disabled", "0\n", 2) == -EINVAL);

  return failures ? 1 : 0;
}
