// /sys/devices/system/cpu from user mode: the subsystem's files, cpu0 with
// its topology group, and the cache leaves of the emulated processor (a
// 32 KiB four-way data cache of 32-byte lines, a 64 KiB instruction cache),
// whose files show only what the leaf describes.
#include <zu.h>

using namespace zu;

namespace {

int failures;

long read_text(const char *path, char *buf, unsigned long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), buf, n - 1);
  close(int(fd));
  buf[r > 0 ? r : 0] = 0;
  return r;
}

struct expected_file {
  const char *path;
  const char *text;  // nullptr: the file does not exist
};

const expected_file kFiles[] = {
    {"/sys/devices/system/cpu/online", "0\n"},
    {"/sys/devices/system/cpu/possible", "0\n"},
    {"/sys/devices/system/cpu/present", "0\n"},
    {"/sys/devices/system/cpu/kernel_max", "0\n"},
    {"/sys/devices/system/cpu/offline", "\n"},
    {"/sys/devices/system/cpu/isolated", "\n"},
    {"/sys/devices/system/cpu/modalias", "cpu:type:mips:feature:\n"},
    {"/sys/devices/system/cpu/cpu0/uevent", "MODALIAS=cpu:type:mips:feature:\n\n"},
    {"/sys/devices/system/cpu/cpu0/topology/core_id", "0\n"},
    {"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n"},
    {"/sys/devices/system/cpu/cpu0/topology/thread_siblings", "1\n"},
    {"/sys/devices/system/cpu/cpu0/topology/core_siblings_list", "0\n"},
    {"/sys/devices/system/cpu/cpu1", nullptr},
    {"/sys/devices/system/cpu/cpu0/cache/index0/type", "Data\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/level", "1\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/ways_of_associativity", "4\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/number_of_sets", "256\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "32\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_list", "0\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index1/type", "Instruction\n"},
    {"/sys/devices/system/cpu/cpu0/cache/index1/size", "64K\n"},
    // The probe reports no policies, no id and no line partition.
    {"/sys/devices/system/cpu/cpu0/cache/index0/write_policy", nullptr},
    {"/sys/devices/system/cpu/cpu0/cache/index0/allocation_policy", nullptr},
    {"/sys/devices/system/cpu/cpu0/cache/index0/id", nullptr},
    {"/sys/devices/system/cpu/cpu0/cache/index0/physical_line_partition", nullptr},
    {"/sys/devices/system/cpu/cpu0/cache/index2", nullptr},
};

}  // namespace

int main(int, char **, char **) {
  char buf[256];
  for (const expected_file &f : kFiles) {
    long r = read_text(f.path, buf, sizeof(buf));
    if (!f.text) {
      if (r != -ENOENT) {
        printf("cpu_sysfs: FAILED: %s exists (%ld)\n", f.path, r);
        failures++;
      }
    } else if (r < 0 || strcmp(buf, f.text)) {
      printf("cpu_sysfs: FAILED: %s reads \"%s\" (%ld), expected \"%s\"\n", f.path, r < 0 ? "" : buf, r, f.text);
      failures++;
    }
  }
  return failures ? 1 : 0;
}
