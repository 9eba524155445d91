// The ChaCha20 block function over a caller-owned 16-word state (words 0-3
// constants, 4-11 key, 12 block counter, 13-15 nonce, in native order).
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr size_t CHACHA20_BLOCK_SIZE = 64;

// Writes one 64-byte key-stream block (16 little-endian words; stream must be
// 4-byte aligned) and advances the counter in word 12, without carry into 13.
void chacha20_block(u32 *state, u8 *stream);

}  // namespace zavik
