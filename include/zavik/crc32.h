// CRC-32 (reflected and non-reflected) and CRC-32C, table driven, one lookup
// per byte. The functions take and return the raw register: the initial and
// final inversions of the usual conventions are the caller's business.
#pragma once

#include <zavik/types.h>

namespace zavik {

// CRC-32, polynomial 0x04C11DB7, least significant bit first (reflected 0xEDB88320).
[[nodiscard]] u32 crc32_le(u32 crc, const void *p, size_t len);
// CRC-32, polynomial 0x04C11DB7, most significant bit first.
[[nodiscard]] u32 crc32_be(u32 crc, const void *p, size_t len);
// CRC-32C (Castagnoli), reflected polynomial 0x82F63B78.
[[nodiscard]] u32 __crc32c_le(u32 crc, const void *p, size_t len);

// The register after feeding len zero bytes, in O(log len) steps. The CRC of
// two adjacent blocks A, B is crc32_le_shift(crc(A), |B|) ^ crc(B) when crc(B)
// is computed from a zero register.
[[nodiscard]] u32 crc32_le_shift(u32 crc, size_t len);
[[nodiscard]] u32 __crc32c_le_shift(u32 crc, size_t len);

}  // namespace zavik
