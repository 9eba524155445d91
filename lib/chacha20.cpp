// ChaCha20 block function: 10 double rounds of column and diagonal quarter-rounds.
#include <zavik/bitops.h>
#include <zavik/chacha20.h>

namespace zavik {

namespace {


// Turns a 16-word state into 64 bytes of key stream. The rounds work on a copy with additions,
// rotations and xors, and the starting state is then added back; without that, the rounds could be
// run backwards from the output. Output words are stored little-endian on either byte order.
inline void quarter_round(u32 *x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rol32(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rol32(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rol32(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rol32(x[b] ^ x[c], 7);
}

}  // namespace

void chacha20_block(u32 *state, u8 *stream) {
  u32 x[16];
  for (int i = 0; i < 16; i++)
    x[i] = state[i];

  for (int i = 0; i < 10; i++) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }

  u8 *out = static_cast<u8 *>(__builtin_assume_aligned(stream, 4));
  for (int i = 0; i < 16; i++) {
    u32 w = x[i] + state[i];
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    __builtin_memcpy(out + 4 * i, &w, sizeof w);
  }

  // Word 12 counts blocks, so the next call yields a different block.
  state[12]++;
}

}  // namespace zavik
