// CRC-16 with the reflected form of polynomial 0x8005 (reflected 0xA001), as
// UBIFS uses it. The register is passed in and returned without inversion.
#pragma once

#include <zavik/types.h>

namespace zavik {

[[nodiscard]] u16 crc16(u16 crc, const void *p, size_t len);

}  // namespace zavik
