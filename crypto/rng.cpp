// The random number generator type and the shared default generator.
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/random.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <crypto/rng.h>

#include "internal.h"

namespace zavik {

// Provides the generator type, its registration helpers and one generator shared by the whole
// kernel. The shared one is allocated and seeded on the first request, and later requests just
// raise a use count; a mutex guards both steps. Seeding goes through the same reset function that
// other users call, which can draw the seed itself. Registration stamps the type into the
// algorithm before passing it to the common registry.
crypto_rng *crypto_default_rng;

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
int crypto_default_rng_refcnt;

int crypto_rng_init_tfm(crypto_tfm *) { return 0; }

void crypto_rng_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : rng\n");
  // container_of needs an alg that is the base of an rng_alg; crypto_register_rng ensures that by
  // setting this type on such bases.
  seq_printf(m, "seedsize     : %u\n", container_of(alg, rng_alg, base)->seedsize);
}

}  // namespace

const crypto_type crypto_rng_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = 0,
};

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_rng *>(crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask));
}

int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  u8 *buf = nullptr;
  // A random seed is made only for a null seed with a nonzero length. A null seed with length 0
  // goes to the algorithm unchanged.
  if (!seed && slen) {
    buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL));
    if (!buf)
      return -ENOMEM;
    // May sleep until the kernel's random pool is ready, so that the seed is not drawn too early.
    int err = wait_for_random_bytes();
    if (err) {
      kfree(buf);
      return err;
    }
    get_random_bytes(buf, static_cast<int>(slen));
    seed = buf;
  }
  int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
  // buf is set only for a seed made here, so a caller's own seed is never freed. kzfree wipes the
  // copy first.
  if (buf)
    kzfree(buf);
  return err;
}

int crypto_get_default_rng() {
  // Held through allocation and seeding, so two first callers cannot each create a generator.
  mutex_lock(&crypto_default_rng_lock);
  int err = 0;
  if (!crypto_default_rng) {
    crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    err = PTR_ERR_OR_ZERO(rng);
    if (err)
      goto unlock;
    err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
    if (err) {
      crypto_free_rng(rng);
      goto unlock;
    }
    // Published only once seeded. After an earlier failure the pointer stays null and the next
    // call tries again; the count is not raised, so a failed get must not be paired with a put.
    crypto_default_rng = rng;
  }
  crypto_default_rng_refcnt++;
unlock:
  mutex_unlock(&crypto_default_rng_lock);
  return err;
}

// The generator stays allocated when the last user goes.
void crypto_put_default_rng() {
  mutex_lock(&crypto_default_rng_lock);
  crypto_default_rng_refcnt--;
  mutex_unlock(&crypto_default_rng_lock);
}

int crypto_register_rng(rng_alg *alg) {
  crypto_alg *base = &alg->base;
  if (alg->seedsize > CRYPTO_MAX_BLOCKSIZE)
    return -EINVAL;
  base->cra_type = &crypto_rng_type;
  // Clears the type bits alone, so the caller's other flags survive.
  base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->cra_flags |= CRYPTO_ALG_TYPE_RNG;
  return crypto_register_alg(base);
}

void crypto_unregister_rng(rng_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(rng_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_rng(&algs[i]);
    if (ret)
      goto err;
  }
  return 0;
err:
  // Entry i failed and was not registered, so removal starts one below: a failure at index 2 takes
  // back 1, then 0.
  for (--i; i >= 0; --i)
    crypto_unregister_rng(&algs[i]);
  return ret;
}

void crypto_unregister_rngs(rng_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i)
    crypto_unregister_rng(&algs[i]);
}

}  // namespace zavik
