// Map memory on the board. Root raises the locked-memory limit of a loader
// that then runs as user 65534 and creates array, hash, per-CPU array and
// program-array maps, from larger than the memory down to 16 KiB, until
// each size fails: every failure is ENOMEM, nobody is killed to make room
// (a root bystander holding 4 MiB, the likeliest victim, lives on; the
// boot test fails on any out-of-memory report), and the memory comes back
// once the maps are closed.
#define ZU_PROGRAM "board_bpf_map_memory"
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr long MAP_CREATE = 0;
constexpr long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_ANON = 0x800, PROT_RW = 3;
constexpr int RLIMIT_MEMLOCK = 9, WNOHANG = 1;
constexpr u32 HASH = 1, ARRAY = 2, PROG_ARRAY = 3, PERCPU_ARRAY = 6;
constexpr int MAX_MAPS = 512;

struct map_attr {
  u32 map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
  u8 rest[20];
};

// A map of at most `bytes` (its size in *size): 4 KiB values (descriptors
// for a program array), a power of two of them, as an unprivileged array
// holds anyway.
long create(u32 type, unsigned long long bytes, unsigned long long *size) {
  u32 value = type == PROG_ARRAY ? 4 : 4096, slot = type == PROG_ARRAY ? 8 : 4096;
  unsigned long long entries = 1;
  while (entries * 2 * slot <= bytes)
    entries *= 2;
  *size = entries * slot;
  map_attr a = {type, 4, value, u32(entries), 0, 0, 0, {}};
  return zu_syscall(NR_bpf, MAP_CREATE, long(&a), sizeof(a));
}

const char *type_name(u32 type) {
  switch (type) {
    case HASH:
      return "hash";
    case ARRAY:
      return "array";
    case PROG_ARRAY:
      return "program array";
    default:
      return "per-CPU array";
  }
}

const u32 types[] = {ARRAY, HASH, PERCPU_ARRAY, PROG_ARRAY};

// What the loader tells the parent (written before the loader says it is
// ready, read after).
struct shared_t {
  int maps, of_type[4], other_errors;
  long first_error;
  u32 first_error_type;
  unsigned long first_error_kib, held_kib;
};
shared_t *shared;

bool drop_privilege() {
  return zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 && zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0;
}

// The loader: maps of each size, the types in turn, until that size
// fails for every type; they stay open until the parent has looked (a
// byte on `go`).
int loader(unsigned long long total, int ready, int go) {
  long lim[2] = {-1, -1};  // RLIM_INFINITY
  if (zu_syscall(NR_setrlimit, RLIMIT_MEMLOCK, long(lim)) != 0 || !drop_privilege())
    return 2;
  static long fds[MAX_MAPS];
  int n = 0;
  int stage = 0;
  for (unsigned long long bytes = total * 2; bytes >= 16384; bytes /= 8, stage++) {
    bool failed[4] = {};
    for (int left = 4; left;) {
      // Each size starts with another type, so that each has its turn
      // when the memory runs out.
      for (int i = 0; i < 4; i++) {
        int t = (stage + i) % 4;
        if (failed[t])
          continue;
        unsigned long long size = 0;
        long fd = n < MAX_MAPS ? create(types[t], bytes, &size) : -EMFILE;
        if (fd >= 0) {
          fds[n++] = fd;
          shared->of_type[t]++;
          shared->held_kib += static_cast<unsigned long>(size / 1024);
          continue;
        }
        if (fd != -ENOMEM && !shared->other_errors++) {
          shared->first_error = fd;
          shared->first_error_type = types[t];
          shared->first_error_kib = static_cast<unsigned long>(bytes / 1024);
        }
        failed[t] = true;
        left--;
      }
    }
  }
  shared->maps = n;
  char c = 'x';
  write(ready, &c, 1);
  read(go, &c, 1);
  for (int i = 0; i < n; i++)
    close(int(fds[i]));
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  shared = reinterpret_cast<shared_t *>(zu_syscall(NR_mmap, 0, 4096, PROT_RW, MAP_SHARED | MAP_ANON, -1, 0));
  unsigned long total_kib = meminfo_kib("MemTotal");
  int ready[2], go[2];
  zu_syscall(NR_pipe2, long(ready), 0);
  zu_syscall(NR_pipe2, long(go), 0);
  char c = 0;

  // Root's bystander: 4 MiB of its own, touched, so that an out-of-memory
  // kill would pick it first.
  long bystander = fork();
  if (bystander == 0) {
    const long size = 4 << 20;
    auto *mem = reinterpret_cast<volatile char *>(zu_syscall(NR_mmap, 0, size, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0));
    for (long i = 0; i < size; i += 4096)
      mem[i] = 1;
    write(ready[1], "x", 1);
    // Only the loader may hold the pipes: its end must end the parent's
    // wait.
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
    for (;;)
      idle_ms(1000);
  }
  CHECK(read(ready[0], &c, 1) == 1, "no bystander");
  unsigned long free_before = meminfo_kib("MemFree");
  long start = now_ms();
  long pid = fork();
  if (pid == 0)
    exit(loader(total_kib * 1024ull, ready[1], go[0]));
  close(ready[1]);
  close(go[0]);
  bool held = read(ready[0], &c, 1) == 1;
  CHECK(held, "the loader ended before it held its maps");
  unsigned long free_held = meminfo_kib("MemFree");
  printf("board_bpf_map_memory: %d maps (%d arrays, %d hashes, %d per-CPU arrays, %d program arrays) of %lu KiB held "
         "after %ld ms, free memory %lu of %lu KiB (%lu before)\n",
         shared->maps, shared->of_type[0], shared->of_type[1], shared->of_type[2], shared->of_type[3], shared->held_kib,
         now_ms() - start, free_held, total_kib, free_before);
  CHECK(shared->other_errors == 0, "%d failures other than ENOMEM, the first %ld (%s of %lu KiB)",
        shared->other_errors, shared->first_error, type_name(shared->first_error_type), shared->first_error_kib);
  // Each type had maps made as memory ran out, and the maps took most of
  // what was free.
  for (int t = 0; t < 4; t++)
    CHECK(shared->of_type[t] > 0, "no %s", type_name(types[t]));
  CHECK(shared->held_kib > free_before / 2, "%d maps of %lu KiB", shared->maps, shared->held_kib);
  int status = 0;
  CHECK(wait4(bystander, &status, WNOHANG) == 0, "root's bystander ended: status %x", status);
  write(go[1], "x", 1);
  CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0, "the loader: status %x", status);

  // The maps are freed behind their last reference, off the closing task:
  // wait on the board's clock for the memory to come back.
  unsigned long free_after = 0;
  for (long t0 = now_ms(); now_ms() - t0 < 10000; idle_ms(20)) {
    free_after = meminfo_kib("MemFree");
    if (free_after + 1024 >= free_before)
      break;
  }
  printf("board_bpf_map_memory: free memory after closing %lu KiB\n", free_after);
  CHECK(free_after + 1024 >= free_before, "free memory %lu KiB after closing, %lu before", free_after, free_before);
  CHECK(wait4(bystander, &status, WNOHANG) == 0, "root's bystander ended: status %x", status);
  kill(bystander, SIGKILL);
  wait4(bystander, &status, 0);
  if (!failures)
    printf("board_bpf_map_memory: ok\n");
  return failures ? 1 : 0;
}
