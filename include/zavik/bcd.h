// Binary-coded decimal bytes (RTC registers).
#pragma once

namespace zavik {

unsigned _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);

inline unsigned bcd2bin(unsigned char val) { return _bcd2bin(val); }
inline unsigned char bin2bcd(unsigned val) { return _bin2bcd(val); }

}  // namespace zavik
