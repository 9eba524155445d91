// Memory pressure from user space. Run by the runner: the vm settings of
// reclaim and compaction through /proc/sys (an out-of-range
// "extfrag_threshold" is refused, "compact_memory" compacts). Run by the
// test kernel's reclaim self-tests as "hog KIB": fills KIB of heap (each
// word written holds its own address), stops itself, and when continued
// checks that every page still holds that or, where the kernel unmapped it,
// reads as zeros; as "reserve KIB": grows the heap by KIB untouched, stops,
// and when continued writes all of it and exits.
#include <zu.h>

using namespace zu;

namespace {

constexpr unsigned long PAGE = 4096;

long write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

long read_int(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  char buf[32] = {};
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  if (n <= 0)
    return -1;
  long v = 0;
  for (char *p = buf; *p >= '0' && *p <= '9'; p++)
    v = v * 10 + (*p - '0');
  return v;
}

unsigned long parse(const char *s) {
  unsigned long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    v = v * 10 + static_cast<unsigned long>(*s - '0');
  return v;
}

// Grows the heap by kib; its old end, or 0.
unsigned long grow(unsigned long kib) {
  unsigned long start = static_cast<unsigned long>(brk(0));
  unsigned long end = start + kib * 1024;
  return static_cast<unsigned long>(brk(end)) == end ? start : 0;
}

void touch(unsigned long start, unsigned long kib) {
  for (unsigned long a = start; a < start + kib * 1024; a += PAGE)
    *reinterpret_cast<volatile unsigned long *>(a) = a;
}

// Every page holds what touch wrote, or nothing at all.
bool intact(unsigned long start, unsigned long kib) {
  for (unsigned long a = start; a < start + kib * 1024; a += PAGE) {
    unsigned long v = *reinterpret_cast<volatile unsigned long *>(a);
    if (v != a && v != 0)
      return false;
  }
  return true;
}

int settings() {
  const char *threshold = "/proc/sys/vm/extfrag_threshold";
  if (read_int(threshold) != 500) {
    eprintf("mm_pressure: %s is not 500\n", threshold);
    return 1;
  }
  if (write_text(threshold, "1001") != -EINVAL || write_text(threshold, "-1") != -EINVAL) {
    eprintf("mm_pressure: an out-of-range threshold was accepted\n");
    return 1;
  }
  if (write_text(threshold, "1000") != 4 || read_int(threshold) != 1000 || write_text(threshold, "500") != 3) {
    eprintf("mm_pressure: the threshold's range end was refused\n");
    return 1;
  }
  if (write_text("/proc/sys/vm/compact_memory", "1") != 1) {
    eprintf("mm_pressure: compact_memory refused a write\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc < 3)
    return settings();
  unsigned long kib = parse(argv[2]);
  unsigned long start = grow(kib);
  if (!start)
    return 2;
  bool reserve = !strcmp(argv[1], "reserve");
  if (!reserve)
    touch(start, kib);
  if (kill(getpid(), SIGSTOP) < 0)
    return 3;
  if (reserve)
    touch(start, kib);
  else if (!intact(start, kib))
    return 4;
  return 0;
}
