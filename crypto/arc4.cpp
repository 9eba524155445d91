// The ARC4 stream cipher, registered as a one-byte single-block cipher
// "arc4" and as the synchronous block cipher "ecb(arc4)" over scatter lists.
// The stream state lives in the transform, so consecutive calls continue it.
#include <zavik/errno.h>
#include <zavik/init.h>

#include <crypto/skcipher.h>
#include <zavik/crypto.h>

#include "internal.h"

namespace zavik {

namespace {

inline constexpr unsigned ARC4_MIN_KEY_SIZE = 1;
inline constexpr unsigned ARC4_MAX_KEY_SIZE = 256;
inline constexpr unsigned ARC4_BLOCK_SIZE = 1;

struct arc4_ctx {
  u32 S[256];
  u32 x, y;
};

int arc4_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  auto *ctx = static_cast<arc4_ctx *>(crypto_tfm_ctx(tfm));
  ctx->x = 1;
  ctx->y = 0;
  for (unsigned i = 0; i < 256; i++)
    ctx->S[i] = i;
  u32 j = 0;
  unsigned k = 0;
  for (unsigned i = 0; i < 256; i++) {
    u32 a = ctx->S[i];
    j = (j + in_key[k] + a) & 0xff;
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = a;
    if (++k >= key_len)
      k = 0;
  }
  return 0;
}

void arc4_crypt(arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len) {
  if (unlikely(!len))
    return;
  u32 *const S = ctx->S;
  u32 x = ctx->x, y = ctx->y;
  while (len--) {
    u32 a = S[x];
    y = (y + a) & 0xff;
    u32 b = S[y];
    S[y] = a;
    S[x] = b;
    *out++ = static_cast<u8>(*in++ ^ S[(a + b) & 0xff]);
    x = (x + 1) & 0xff;
  }
  ctx->x = x;
  ctx->y = y;
}

void arc4_crypt_one(crypto_tfm *tfm, u8 *out, const u8 *in) {
  arc4_crypt(static_cast<arc4_ctx *>(crypto_tfm_ctx(tfm)), out, in, 1);
}

int ecb_arc4_crypt(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  auto *ctx = static_cast<arc4_ctx *>(crypto_tfm_ctx(desc->tfm));
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes > 0) {
    arc4_crypt(ctx, walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

crypto_alg arc4_algs[2] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(arc4_ctx),
        .cra_name = "arc4",
        .cra_u = {.cipher = {.cia_min_keysize = ARC4_MIN_KEY_SIZE,
                             .cia_max_keysize = ARC4_MAX_KEY_SIZE,
                             .cia_setkey = arc4_set_key,
                             .cia_encrypt = arc4_crypt_one,
                             .cia_decrypt = arc4_crypt_one}},
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(arc4_ctx),
        .cra_alignmask = 0,
        .cra_priority = 100,
        .cra_name = "ecb(arc4)",
        .cra_type = &crypto_blkcipher_type,
        .cra_u = {.blkcipher = {.setkey = arc4_set_key,
                                .encrypt = ecb_arc4_crypt,
                                .decrypt = ecb_arc4_crypt,
                                .min_keysize = ARC4_MIN_KEY_SIZE,
                                .max_keysize = ARC4_MAX_KEY_SIZE}},
    },
};

}  // namespace

__init int arc4_init() { return crypto_register_algs(arc4_algs, 2); }
crypto_initcall(arc4_init, "503");

}  // namespace zavik
