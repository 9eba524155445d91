// The peer of the LZMA decoder's benchmark: the dependency's decoder
// (LzmaDec_DecodeToBuf, as built for the kernel) on the same embedded
// archive, its 1 MiB dictionary the window and the output taken in 64 KiB
// pieces, printing the bytes it produced. The driver divides the emulator's
// retired instructions by them.
#include <LzmaDec.h>

#include "lzma_heap.h"
#include "unlzma_bench.h"

extern "C" long sys_write(int fd, const void *buf, long len);

namespace {

void *sdk_alloc(void *, size_t n) { return lzma_heap::take(n); }
void sdk_free(void *, void *p) { lzma_heap::give(p); }
ISzAlloc sdk_heap = {sdk_alloc, sdk_free};

unsigned char out[64 << 10];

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
  const unsigned char *in = lzma_bench_start;
  const unsigned long in_len = static_cast<unsigned long>(lzma_bench_end - lzma_bench_start);
  // The "alone" header: properties, then the output size (all ones: unknown).
  constexpr unsigned long header = LZMA_PROPS_SIZE + 8;
  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  if (in_len < header || LzmaDec_Allocate(&dec, in, LZMA_PROPS_SIZE, &sdk_heap) != SZ_OK)
    return 2;
  LzmaDec_Init(&dec);
  unsigned long pos = header, produced = 0;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  int ret = 0;
  for (;;) {
    SizeT out_len = sizeof(out), chunk = in_len - pos;
    if (LzmaDec_DecodeToBuf(&dec, out, &out_len, in + pos, &chunk, LZMA_FINISH_ANY, &status) != SZ_OK) {
      ret = 1;
      break;
    }
    pos += chunk;
    produced += out_len;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK)
      break;
    if (!out_len && !chunk) {
      ret = 1;  // no progress: the stream is cut short
      break;
    }
  }
  LzmaDec_Free(&dec, &sdk_heap);
  put_num(produced);
  return ret || produced != lzma_bench_size || pos != in_len;
}
