// The LZMA decoder built for the target, on the emulated processor: streams
// made by the host's xz (several properties, dictionary sizes and lengths)
// are decoded through the flush callback and into a flat buffer, and each
// output's length and CRC-32 are compared with the host's. Prints each
// failure and exits with the number of failures.
#include <zavik/crc32.h>
#include <zavik/decompress/unlzma.h>
#include <zavik/string.h>
#include <zavik/types.h>

#include "lzma_heap.h"
#include "unlzma_fixtures.h"

#include "report.h"

using namespace zavik;

extern "C" long sys_write(int fd, const void *buf, long len);

namespace {

void put(const char *s) { sys_write(1, s, static_cast<long>(strlen(s))); }


void fail(const char *name, const char *what, unsigned long a, unsigned long b) {
  if (++failures > 20)
    return;
  put("FAIL ");
  put(name);
  put(" ");
  put(what);
  put(" ");
  put_num(a);
  put(" ");
  put_num(b);
  put("\n");
}

unsigned long out_len;
u32 out_crc;

long flush_crc(void *buf, unsigned long n) {
  out_crc = crc32_le(out_crc, buf, n);
  out_len += n;
  return static_cast<long>(n);
}

const char *last_error;
void record_error(const char *msg) {
  if (!last_error)
    last_error = msg;
}

alignas(16) u8 flat[2 << 20];

void test_fixture(const lzma_fixture &f) {
  const long in_len = f.end - f.start;
  // The decoder takes a writable buffer; the fixture lives in read-only data.
  u8 *in = static_cast<u8 *>(lzma_heap::take(static_cast<unsigned long>(in_len)));
  memcpy(in, f.start, static_cast<size_t>(in_len));

  out_len = 0;
  out_crc = 0xffffffff;
  last_error = nullptr;
  long pos = -1;
  int ret = unlzma(in, in_len, nullptr, flush_crc, nullptr, &pos, record_error);
  if (ret || last_error)
    fail(f.name, "flush: result", static_cast<unsigned long>(ret), 0);
  if (out_len != f.size || ~out_crc != f.crc)
    fail(f.name, "flush: length/crc", out_len, ~out_crc);
  if (pos != in_len)
    fail(f.name, "flush: consumed", static_cast<unsigned long>(pos), static_cast<unsigned long>(in_len));

  if (f.size <= sizeof(flat) - 16) {
    memset(flat, 0xA5, f.size + 16);
    ret = unlzma(in, in_len, nullptr, nullptr, flat, &pos, record_error);
    if (ret || ~crc32_le(0xffffffff, flat, f.size) != f.crc)
      fail(f.name, "flat: result/crc", static_cast<unsigned long>(ret),
           ~crc32_le(0xffffffff, flat, f.size));
    for (unsigned i = 0; i < 16; i++)
      if (flat[f.size + i] != 0xA5)
        fail(f.name, "flat: written past the end", i, 0);
  }

  // Cut short: the end of input is reported and the result is a failure.
  if (in_len > 20) {
    last_error = nullptr;
    ret = unlzma(in, in_len - 7, nullptr, flush_crc, nullptr, nullptr, record_error);
    if (ret != -1 || !last_error || strcmp(last_error, "unexpected EOF"))
      fail(f.name, "truncated", static_cast<unsigned long>(ret), 0);
  }
  lzma_heap::give(in);
}

}  // namespace

extern "C" int main() {
  for (const lzma_fixture &f : lzma_fixtures)
    test_fixture(f);
  if (lzma_heap::live)
    fail("heap", "blocks left", static_cast<unsigned long>(lzma_heap::live), 0);
  if (!failures)
    put("unlzma test: all passed\n");
  return failures;
}
