// What a new program finds on its stack: the argument count, the vectors,
// the strings laid out one after the other above them, and the auxiliary
// vector in its fixed order. It prints its arguments and file name, checks
// the layout and that its own file cannot be opened for writing while it
// runs (by its first argument, or by its file name when it has none). Run
// as the interpreter of another program, it checks that program's headers
// where the auxiliary vector says they are. With the arguments "loop N" it
// runs itself again N times instead.
#include <zu.h>

using namespace zu;

extern "C" char _start[];

// A data segment with zero-filled memory past its file data (linked
// globally, so the compiler cannot fold what the checks read).
char data_text[] = "data from the file";
zu::u8 zeroes[6000];

namespace {

// Auxiliary vector types.
enum : u32 {
  AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
  AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16,
  AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31, AT_SYSINFO_EHDR = 33,
};

// The types a program without interpreter descriptor gets, in order.
constexpr u32 expected_order[] = {AT_SYSINFO_EHDR, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT,
                                  AT_PHNUM, AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID,
                                  AT_SECURE, AT_RANDOM, AT_EXECFN, AT_PLATFORM};
constexpr int n_expected = sizeof(expected_order) / sizeof(expected_order[0]);

int fail(const char *what, unsigned long value) {
  printf("exec_auxv: FAILED: %s (%lx)\n", what, value);
  return 1;
}

long atol(const char *s) {
  long v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0');
  return v;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (argc == 3 && !strcmp(argv[1], "loop")) {
    long n = atol(argv[2]);
    if (n == 0)
      return 0;
    char count[16];
    snprintf(count, sizeof(count), "%ld", n - 1);
    char *args[] = {argv[0], argv[1], count, nullptr};
    long r = execve(argv[0], args, envp);
    return fail("exec of itself", static_cast<unsigned long>(-r));
  }

  for (int i = 0; i < argc; i++)
    printf("arg %d: %s\n", i, argv[i]);
  int envc = 0;
  while (envp[envc]) {
    printf("env %d: %s\n", envc, envp[envc]);
    envc++;
  }
  auto *auxv = reinterpret_cast<u32 *>(envp + envc + 1);
  u32 value[64] = {};
  int n = 0;
  for (; auxv[2 * n] != AT_NULL; n++) {
    if (n == n_expected)
      return fail("too many auxiliary entries", auxv[2 * n]);
    if (auxv[2 * n] != expected_order[n])
      return fail("auxiliary entry out of order", auxv[2 * n]);
    value[auxv[2 * n]] = auxv[2 * n + 1];
  }
  if (n != n_expected)
    return fail("auxiliary entries missing", n);
  if (strcmp(data_text, "data from the file"))
    return fail("data segment", 0);
  for (unsigned i = 0; i < sizeof(zeroes); i++)
    if (zeroes[i])
      return fail("zero-filled memory", i);
  const char *execfn = reinterpret_cast<const char *>(value[AT_EXECFN]);
  printf("execfn: %s\n", execfn);
  printf("pid: %ld\n", getpid());

  // The argument count sits at the 16-byte aligned stack pointer.
  auto sp = reinterpret_cast<unsigned long>(argv) - 4;
  if (sp & 15)
    return fail("stack pointer not aligned", sp);
  if (value[AT_PAGESZ] != 4096)
    return fail("AT_PAGESZ", value[AT_PAGESZ]);
  if (value[AT_BASE] != 0)
    return fail("AT_BASE without interpreter", value[AT_BASE]);
  if (value[AT_PHENT] != 32 || value[AT_PHNUM] == 0)
    return fail("program header entries", value[AT_PHENT]);
  if (value[AT_ENTRY] != reinterpret_cast<unsigned long>(_start)) {
    // The interpreter of the program at AT_ENTRY: its program headers are
    // mapped, the first naming the interpreter.
    printf("entry: %lx\nphdr: %lx\n", static_cast<unsigned long>(value[AT_ENTRY]),
           static_cast<unsigned long>(value[AT_PHDR]));
    const u32 *phdr = reinterpret_cast<const u32 *>(value[AT_PHDR]);
    if (phdr[0] != 3)
      return fail("the program's first header is no interpreter header", phdr[0]);
  }
  if (value[AT_CLKTCK] != 100 || value[AT_FLAGS] != 0 || value[AT_SECURE] != 0)
    return fail("clock ticks, flags or secure mode", value[AT_CLKTCK]);
  if (value[AT_UID] != value[AT_EUID] || value[AT_GID] != value[AT_EGID])
    return fail("ids", value[AT_EUID]);
  // The strings start with the arguments, or with what comes after them.
  const char *first = argc ? argv[0] : envc ? envp[0] : execfn;
  // The random bytes and the platform string lie above the vectors.
  if (value[AT_RANDOM] <= reinterpret_cast<unsigned long>(auxv + 2 * n) ||
      value[AT_RANDOM] >= reinterpret_cast<unsigned long>(first))
    return fail("AT_RANDOM", value[AT_RANDOM]);
  if (strcmp(reinterpret_cast<const char *>(value[AT_PLATFORM]), "mips"))
    return fail("AT_PLATFORM", value[AT_PLATFORM]);

  // Arguments, environment and file name lie one after the other.
  const char *next = first;
  for (int i = 0; i < argc; i++) {
    if (argv[i] != next)
      return fail("argument strings not consecutive", i);
    next += strlen(argv[i]) + 1;
  }
  for (int i = 0; i < envc; i++) {
    if (envp[i] != next)
      return fail("environment strings not consecutive", i);
    next += strlen(envp[i]) + 1;
  }
  if (execfn != next)
    return fail("file name not after the environment", value[AT_EXECFN]);

  long fd = open(argc ? argv[0] : execfn, O_WRONLY);
  if (fd != -ETXTBSY)
    return fail("opening the running program for writing", static_cast<unsigned long>(fd));

  const char ok[] = "exec_auxv: ok\n";
  if (write(1, ok, sizeof(ok) - 1) != long(sizeof(ok) - 1))
    return 2;
  return 0;
}
