// The AES block cipher's key schedule and lookup tables, shared with other
// implementations.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct crypto_tfm;

inline constexpr unsigned AES_MIN_KEY_SIZE = 16;
inline constexpr unsigned AES_MAX_KEY_SIZE = 32;
inline constexpr unsigned AES_KEYSIZE_128 = 16;
inline constexpr unsigned AES_KEYSIZE_192 = 24;
inline constexpr unsigned AES_KEYSIZE_256 = 32;
inline constexpr unsigned AES_BLOCK_SIZE = 16;
inline constexpr unsigned AES_MAX_KEYLENGTH_U32 = 60;

// Columns are words with the column's first byte least significant.
struct crypto_aes_ctx {
  u32 key_enc[AES_MAX_KEYLENGTH_U32];
  u32 key_dec[AES_MAX_KEYLENGTH_U32];
  u32 key_length;
};
static_assert(sizeof(crypto_aes_ctx) == 484, "the context size other implementations rely on");

extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];

// 0, or -EINVAL for a key length other than 16, 24 or 32.
int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
// As above into the transform's context, setting the bad-key-length flag on failure.
int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);

int aes_init();

}  // namespace zavik
