// The request limit of an MTD block device from user space, as root on the
// qvsil board's NOR flash ("firmware", mtdblock5): every value up to the
// largest unsigned long is taken and reads back, and readers of the disk then
// finish; with the limit at 4 readers wait for requests and are woken as
// requests are freed, and writing the largest value wakes those asleep. The
// queue's requests are cut to 4 KiB so that each read-ahead takes many of
// them. It runs on the flash boards only (tests/boot/CMakeLists.txt).
#include <zu.h>

#include "board_common.h"

using namespace zu;

namespace {

constexpr unsigned S_IFBLK = 0060000;
constexpr int WNOHANG = 1;
constexpr int READERS = 8;
constexpr long SPAN = 256 * 1024;   // each reader's share of a round
constexpr long DEADLINE_S = 120;    // board seconds for a round's readers
#define QUEUE "/sys/block/mtdblock5/queue/"

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_nr_requests: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

bool reads(const char *path, const char *want) {
  char text[64];
  return slurp(path, text, sizeof text) > 0 && !strcmp(text, want);
}

long seconds_now() {
  long t[2] = {};
  zu_syscall(NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, long(t));
  return t[0];
}

// Lets the readers and the disk's worker run; back as soon as they wait.
void let_others_run() { zu_syscall(NR_sched_yield); }

// True when the task sleeps waiting for a request of the queue.
bool waits_for_request(long pid) {
  char path[48], text[128];
  snprintf(path, sizeof path, "/proc/%ld/wchan", pid);
  if (slurp(path, text, sizeof text) <= 0)
    return false;
  for (const char *p = text; *p; p++)
    if (!strncmp(p, "get_request", 11))
      return true;
  return false;
}

long next_offset;  // each round reads bytes no round read before

struct round {
  long pids[READERS];
  int running;
};

// Starts READERS children, each reading its own SPAN of the disk in 4 KiB reads.
void start_readers(round &r) {
  r.running = 0;
  for (int i = 0; i < READERS; i++) {
    const long at = next_offset;
    next_offset += SPAN;
    long pid = fork();
    if (pid == 0) {
      long fd = open_dev_node("/sys/block/mtdblock5/dev", "mtdblock5", S_IFBLK, O_RDONLY);
      if (fd < 0 || zu_syscall(NR_lseek, fd, at, 0) != at)
        exit(2);
      static char block[4096];
      for (long done = 0; done < SPAN; done += sizeof block)
        if (read(int(fd), block, sizeof block) != long(sizeof block))
          exit(3);
      exit(0);
    }
    r.pids[i] = pid;
    r.running += pid > 0;
  }
}

// Reaps what exits; true once every reader has, or false at the deadline.
// Counts the readers seen waiting for a request on the way; with
// stop_at_sleeper it returns (true) as soon as one is seen.
bool reap(round &r, int *sleepers, bool stop_at_sleeper = false) {
  const long end = seconds_now() + DEADLINE_S;
  while (r.running > 0) {
    for (long &pid : r.pids) {
      if (pid <= 0)
        continue;
      int status = 0;
      long got = wait4(pid, &status, WNOHANG);
      if (got == pid) {
        CHECK(exited(status) && exit_code(status) == 0);
        pid = 0;
        r.running--;
      } else if (waits_for_request(pid)) {
        (*sleepers)++;
        if (stop_at_sleeper)
          return true;
      }
    }
    if (r.running == 0)
      break;
    if (seconds_now() > end) {
      printf("board_nr_requests: %d readers still unfinished after %ld s\n", r.running, DEADLINE_S);
      return false;
    }
    let_others_run();
  }
  return true;
}

}  // namespace

int main(int, char **, char **) {
  char text[32];
  CHECK(slurp("/sys/block/mtdblock5/size", text, sizeof text) > 0);

  CHECK(put_file(QUEUE "max_sectors_kb", "4") == 1);
  CHECK(reads(QUEUE "nr_requests", "128\n"));
  if (failures)
    return 1;

  // The largest values: taken as written, and the disk goes on working.
  const char *const large[] = {"4294967295", "3000000000", "2147483648"};
  for (const char *v : large) {
    char want[16];
    snprintf(want, sizeof want, "%s\n", v);
    CHECK(put_file(QUEUE "nr_requests", v) == long(strlen(v)));
    CHECK(reads(QUEUE "nr_requests", want));
    round r;
    int sleepers = 0;
    start_readers(r);
    if (!reap(r, &sleepers)) {
      printf("board_nr_requests: FAILED: readers hang at nr_requests %s\n", v);
      return 1;
    }
    CHECK(sleepers == 0);
  }

  // Back to 4: readers wait for requests, and frees wake them.
  CHECK(put_file(QUEUE "nr_requests", "4") == 1 && reads(QUEUE "nr_requests", "4\n"));
  round r;
  int sleepers = 0;
  start_readers(r);
  if (!reap(r, &sleepers)) {
    printf("board_nr_requests: FAILED: readers hang at nr_requests 4\n");
    return 1;
  }
  CHECK(sleepers > 0);

  // Readers asleep at 4 are woken by the largest value.
  sleepers = 0;
  start_readers(r);
  CHECK(reap(r, &sleepers, true) && sleepers == 1);
  CHECK(put_file(QUEUE "nr_requests", "4294967295") == 10);
  if (!reap(r, &sleepers)) {
    printf("board_nr_requests: FAILED: readers asleep at 4 stay asleep after 4294967295\n");
    return 1;
  }
  CHECK(put_file(QUEUE "nr_requests", "128") == 3);
  if (!failures)
    printf("board_nr_requests: every limit leaves the disk readable, and sleepers wake\n");
  return failures ? 1 : 0;
}
