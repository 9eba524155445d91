// The workloads of the futex figures: "futex_bench wake N" makes N
// FUTEX_WAKE calls on a private word nobody waits on, "futex_bench pingpong
// N" passes a turn word back and forth N times between two processes that
// wait and wake on it. The self-test that reports the figures runs each with
// 0 and with N rounds. Run without arguments (by the test runner) it does a
// few rounds of each and checks what the calls returned.
#include <zu.h>

using namespace zu;

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_PRIVATE = 128;

long futex(volatile u32 *w, int op, u32 val) { return zu_syscall(NR_futex, long(w), op, long(val), 0, 0, 0); }

long to_long(const char *s) {
  long v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0');
  return v;
}

// 0, or the round count of calls that woke somebody.
int wakes(long rounds) {
  static volatile u32 word;
  int woke = 0;
  for (long i = 0; i < rounds; i++)
    woke += futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 1) != 0;
  return woke;
}

// The turn word is 0 while the parent's, 1 while the child's.
int pingpong(long rounds) {
  constexpr long PROT_RW = 3, MAP_SHARED_ANON = 0x01 | 0x800;
  auto *turn = reinterpret_cast<volatile u32 *>(zu_syscall(NR_mmap, 0, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0));
  *turn = 0;
  long pid = fork();
  if (pid == 0) {
    for (long i = 0; i < rounds; i++) {
      while (*turn == 0)
        futex(turn, FUTEX_WAIT, 0);
      *turn = 0;
      futex(turn, FUTEX_WAKE, 1);
    }
    exit(0);
  }
  for (long i = 0; i < rounds; i++) {
    *turn = 1;
    futex(turn, FUTEX_WAKE, 1);
    while (*turn == 1)
      futex(turn, FUTEX_WAIT, 1);
  }
  int st = -1;
  return wait4(pid, &st, 0) == pid && st == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc >= 3 && strcmp(argv[1], "wake") == 0)
    return wakes(to_long(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "pingpong") == 0)
    return pingpong(to_long(argv[2]));
  if (wakes(10) != 0 || pingpong(10) != 0) {
    printf("futex_bench: FAILED\n");
    return 1;
  }
  return 0;
}
