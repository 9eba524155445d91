// The random number generator type: seeded generators, seeding from the
// kernel's random pool, and the shared default generator "stdrng".
#pragma once

#include <zavik/crypto.h>

namespace zavik {

extern const crypto_type crypto_rng_type;

struct crypto_rng {
  crypto_tfm base;
};

struct rng_alg {
  int (*generate)(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
  int (*seed)(crypto_rng *tfm, const u8 *seed, unsigned int slen);
  void (*set_ent)(crypto_rng *tfm, const u8 *data, unsigned int len);
  unsigned int seedsize;
  alignas(CRYPTO_MINALIGN) crypto_alg base;
};

extern crypto_rng *crypto_default_rng;

inline crypto_tfm *crypto_rng_tfm(crypto_rng *tfm) { return &tfm->base; }
inline rng_alg *crypto_rng_alg(crypto_rng *tfm) { return container_of(tfm->base.__crt_alg, rng_alg, base); }
inline unsigned int crypto_rng_seedsize(crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }
inline int crypto_rng_generate(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen) {
  return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
  return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
inline void crypto_free_rng(crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }
// A NULL seed with a length takes that many bytes from the kernel's pool.
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen);
int crypto_get_default_rng();
void crypto_put_default_rng();

int crypto_register_rng(rng_alg *alg);
void crypto_unregister_rng(rng_alg *alg);
int crypto_register_rngs(rng_alg *algs, int count);
void crypto_unregister_rngs(rng_alg *algs, int count);

}  // namespace zavik
