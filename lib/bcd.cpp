// Conversions between binary and binary-coded decimal bytes.
#include <zavik/bcd.h>

namespace zavik {

unsigned _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }

unsigned char _bin2bcd(unsigned val) {
  return static_cast<unsigned char>(((val / 10) << 4) + val % 10);
}

}  // namespace zavik
