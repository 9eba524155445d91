// The two compression types over the registry: the asynchronous compressor
// on scatter lists, and the synchronous compressor on flat buffers with a
// per-request context, reached through an adapter that stages the data in
// two shared 128 KiB scratch buffers.
#pragma once

#include <zavik/crypto.h>

namespace zavik {

extern const crypto_type crypto_acomp_type;
extern const crypto_type crypto_scomp_type;

inline constexpr u32 CRYPTO_ACOMP_ALLOC_OUTPUT = 0x00000001;
inline constexpr unsigned SCOMP_SCRATCH_SIZE = 131072;

struct alignas(CRYPTO_MINALIGN) acomp_req {
  crypto_async_request base;
  scatterlist *src;
  scatterlist *dst;  // NULL: the operation allocates one
  unsigned int slen;
  unsigned int dlen;  // capacity in, produced bytes out
  u32 flags;
  alignas(CRYPTO_MINALIGN) void *__ctx[];
};

struct crypto_acomp {
  int (*compress)(acomp_req *req);
  int (*decompress)(acomp_req *req);
  void (*dst_free)(scatterlist *dst);
  unsigned int reqsize;
  alignas(CRYPTO_MINALIGN) crypto_tfm base;
};
#if defined(ZAVIK_TARGET)
static_assert(__builtin_offsetof(crypto_acomp, base) == 128, "the handle's tfmsize");
#endif

struct acomp_alg {
  int (*compress)(acomp_req *req);
  int (*decompress)(acomp_req *req);
  void (*dst_free)(scatterlist *dst);
  int (*init)(crypto_acomp *tfm);
  void (*exit)(crypto_acomp *tfm);
  unsigned int reqsize;
  alignas(CRYPTO_MINALIGN) crypto_alg base;
};

// The synchronous compressor's handle is the bare transform.
struct crypto_scomp {
  crypto_tfm base;
};

struct scomp_alg {
  void *(*alloc_ctx)(crypto_scomp *tfm);  // or an error pointer
  void (*free_ctx)(crypto_scomp *tfm, void *ctx);
  int (*compress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx);
  int (*decompress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx);
  alignas(CRYPTO_MINALIGN) crypto_alg base;
};

inline crypto_tfm *crypto_acomp_tfm(crypto_acomp *tfm) { return &tfm->base; }
inline crypto_acomp *__crypto_acomp_tfm(crypto_tfm *tfm) { return container_of(tfm, crypto_acomp, base); }
inline crypto_acomp *crypto_acomp_reqtfm(acomp_req *req) { return __crypto_acomp_tfm(req->base.tfm); }
inline void *acomp_request_ctx(acomp_req *req) { return req->__ctx; }
inline void acomp_request_set_params(acomp_req *req, scatterlist *src, scatterlist *dst, unsigned int slen,
                                     unsigned int dlen) {
  req->src = src;
  req->dst = dst;
  req->slen = slen;
  req->dlen = dlen;
  if (!req->dst)
    req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
}
inline int crypto_acomp_compress(acomp_req *req) { return crypto_acomp_reqtfm(req)->compress(req); }
inline int crypto_acomp_decompress(acomp_req *req) { return crypto_acomp_reqtfm(req)->decompress(req); }

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
inline void crypto_free_acomp(crypto_acomp *tfm) { crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm)); }
acomp_req *acomp_request_alloc(crypto_acomp *tfm);
void acomp_request_free(acomp_req *req);

int crypto_register_acomp(acomp_alg *alg);
int crypto_unregister_acomp(acomp_alg *alg);
int crypto_register_acomps(acomp_alg *algs, int count);
void crypto_unregister_acomps(acomp_alg *algs, int count);
int crypto_register_scomp(scomp_alg *alg);
int crypto_unregister_scomp(scomp_alg *alg);
int crypto_register_scomps(scomp_alg *algs, int count);
void crypto_unregister_scomps(scomp_alg *algs, int count);

// The adapter's parts that acomp needs.
int crypto_init_scomp_ops_async(crypto_tfm *tfm);
acomp_req *crypto_acomp_scomp_alloc_ctx(acomp_req *req);
void crypto_acomp_scomp_free_ctx(acomp_req *req);

}  // namespace zavik
