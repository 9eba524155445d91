// The LZMA decoder's benchmark program: decodes the embedded 4 MiB archive
// the way the initial image is unpacked (the whole stream in memory, output
// through the flush callback of a 1 MiB window) and prints the bytes it
// produced. The driver divides the emulator's retired instructions by them.
#include <zavik/decompress/unlzma.h>
#include <zavik/string.h>
#include <zavik/types.h>

#include "lzma_heap.h"
#include "unlzma_bench.h"

using namespace zavik;

extern "C" long sys_write(int fd, const void *buf, long len);

namespace {

unsigned long produced;

long flush_count(void *, unsigned long n) {
  produced += n;
  return static_cast<long>(n);
}

void put_num(unsigned long v) {
  char buf[16];
  int i = sizeof(buf);
  buf[--i] = '\n';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  sys_write(1, buf + i, static_cast<long>(sizeof(buf)) - i);
}

}  // namespace

extern "C" int main() {
  const long in_len = lzma_bench_end - lzma_bench_start;
  long pos = 0;
  const int ret = unlzma(const_cast<u8 *>(lzma_bench_start), in_len, nullptr, flush_count,
                         nullptr, &pos, nullptr);
  put_num(produced);
  return ret || produced != lzma_bench_size || pos != in_len;
}
