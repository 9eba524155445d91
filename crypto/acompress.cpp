// The asynchronous compressor type: handles built on algorithms written for
// it, or on a synchronous compressor through the scratch-buffer adapter.
#include <zavik/errno.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

#include <crypto/acompress.h>

#include "internal.h"

namespace zavik {

namespace {

// Builds compressor handles and requests for two kinds of algorithm, told apart by comparing
// cra_type with crypto_acomp_type. A native algorithm has its function pointers copied into the
// handle; any other type is handed to the synchronous adapter, which needs an extra pointer in the
// handle and a context per request. Init, sizing, request allocation and request freeing repeat
// the same test and must agree on it.
acomp_alg *crypto_acomp_alg(crypto_acomp *tfm) {
  return container_of(crypto_acomp_tfm(tfm)->__crt_alg, acomp_alg, base);
}

void crypto_acomp_exit_tfm(crypto_tfm *tfm) {
  crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
  crypto_acomp_alg(acomp)->exit(acomp);
}

int crypto_acomp_init_tfm(crypto_tfm *tfm) {
  crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
  // This test must precede crypto_acomp_alg, whose container_of is valid only for an algorithm
  // embedded in an acomp_alg.
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type)
    return crypto_init_scomp_ops_async(tfm);
  acomp_alg *alg = crypto_acomp_alg(acomp);
  acomp->compress = alg->compress;
  acomp->decompress = alg->decompress;
  acomp->dst_free = alg->dst_free;
  acomp->reqsize = alg->reqsize;
  // Installed only when the algorithm has an exit, so crypto_acomp_exit_tfm can call it without a
  // check.
  if (alg->exit)
    tfm->exit = crypto_acomp_exit_tfm;
  return alg->init ? alg->init(acomp) : 0;
}

unsigned int crypto_acomp_extsize(crypto_alg *alg) {
  int extsize = crypto_alg_extsize(alg);
  if (alg->cra_type != &crypto_acomp_type)
    extsize += sizeof(crypto_scomp *);
  return extsize;
}

void crypto_acomp_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : acomp\n"); }

}  // namespace

const crypto_type crypto_acomp_type = {
    .extsize = crypto_acomp_extsize,
    .init_tfm = crypto_acomp_init_tfm,
    .show = crypto_acomp_show,
    .type = CRYPTO_ALG_TYPE_ACOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_ACOMPRESS_MASK,
    .tfmsize = __builtin_offsetof(crypto_acomp, base),
};

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_acomp *>(crypto_alloc_tfm(alg_name, &crypto_acomp_type, type, mask));
}

// Failures, including an adapter context that could not be set up, are reported as nullptr and not
// as an error pointer.
acomp_req *acomp_request_alloc(crypto_acomp *acomp) {
  crypto_tfm *tfm = crypto_acomp_tfm(acomp);
  auto *req = static_cast<acomp_req *>(kzalloc(sizeof(acomp_req) + acomp->reqsize, GFP_KERNEL));
  if (unlikely(!req))
    return nullptr;
  req->base.tfm = tfm;
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type)
    crypto_acomp_scomp_alloc_ctx(req);
  if (IS_ERR(req->__ctx[0]) && tfm->__crt_alg->cra_type != &crypto_acomp_type) {
    kzfree(req);
    return nullptr;
  }
  return req;
}

void acomp_request_free(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_tfm *tfm = crypto_acomp_tfm(acomp);
  if (tfm->__crt_alg->cra_type != &crypto_acomp_type)
    crypto_acomp_scomp_free_ctx(req);
  // With this flag dst was allocated on the request's behalf and goes back through the algorithm's
  // dst_free; without it dst stays the caller's.
  if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
    acomp->dst_free(req->dst);
    req->dst = nullptr;
  }
  kzfree(req);
}

int crypto_register_acomp(acomp_alg *alg) {
  crypto_alg *base = &alg->base;
  base->cra_type = &crypto_acomp_type;
  // The old type bits are cleared first so that they cannot mix with the new type.
  base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->cra_flags |= CRYPTO_ALG_TYPE_ACOMPRESS;
  return crypto_register_alg(base);
}

int crypto_unregister_acomp(acomp_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_acomps(acomp_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_acomp(&algs[i]);
    if (ret)
      goto err;
  }
  return 0;
err:
  // Starts below the entry that failed: a failure at index 2 unregisters 1, then 0.
  for (--i; i >= 0; --i)
    crypto_unregister_acomp(&algs[i]);
  return ret;
}

void crypto_unregister_acomps(acomp_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i)
    crypto_unregister_acomp(&algs[i]);
}

}  // namespace zavik
