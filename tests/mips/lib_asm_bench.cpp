// One benchmark configuration of the processor's memcpy, memset or strlen on
// 4 KiB: ROUTINE (1 memcpy, 2 memset, 3 strlen), DST_OFF and SRC_OFF (byte
// offsets from 64-byte-aligned buffers) and ITER (calls). The driver runs two
// ITER values and divides the difference of the retired instructions by the
// bytes handled, so set-up and exit cost cancel out.
#include <zavik/string.h>
#include <zavik/types.h>

using namespace zavik;

constexpr unsigned SIZE = 4096;
alignas(64) u8 src_buf[SIZE + 64];
alignas(64) u8 dst_buf[SIZE + 64];

extern "C" int main() {
  u8 *dst = dst_buf + DST_OFF;
  u8 *src = src_buf + SRC_OFF;
  if (ROUTINE == 3) {
    for (unsigned i = 0; i < SIZE; i++)
      src[i] = 'a';
    src[SIZE] = 0;
  }
  size_t sum = 0;
  for (int i = 0; i < ITER; i++) {
    if (ROUTINE == 1)
      memcpy(dst, src, SIZE);
    else if (ROUTINE == 2)
      memset(dst, i, SIZE);
    else
      sum += strlen(reinterpret_cast<const char *>(src));
    __asm__ __volatile__("" : : "r"(sum) : "memory");
  }
  return 0;
}
