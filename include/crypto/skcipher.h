// Whole-message ciphers: the synchronous block cipher with its walker, the
// asynchronous block cipher and its IV-generating variant, and the symmetric
// key cipher handle that sits on any of them.
#pragma once

#include <crypto/algapi.h>
#include <crypto/scatterwalk.h>
#include <zavik/crypto.h>

namespace zavik {

// Callers fill a request with its handle, scatterlists, length and IV, and the inline encrypt and
// decrypt helpers recover the handle from the request and call through the function pointer stored
// there. The handle must therefore be set in the request before either is called. Below that,
// walkers split a message into steps: an init helper records the lists and the total, a start
// function yields the first step, and a done function ends each one. The generic crypto_tfm,
// crypto_alg and crypto_instance records are embedded in the typed ones, and small accessors
// convert between the two views.
extern const crypto_type crypto_blkcipher_type;
extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;

// The call record of a synchronous block cipher.
struct blkcipher_desc {
  crypto_tfm *tfm;
  void *info;  // the IV, updated to the chaining value
  u32 flags;
};

struct alignas(CRYPTO_MINALIGN) ablkcipher_request {
  crypto_async_request base;
  unsigned int nbytes;
  void *info;
  scatterlist *src;
  scatterlist *dst;
  // A flexible array adds no room to sizeof, so whoever allocates a request must add the context
  // bytes.
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct skcipher_givcrypt_request {
  u64 seq;
  u8 *giv;
  // Last because it ends in a flexible array: a member placed after it would overlap the request's
  // context.
  ablkcipher_request creq;
};

struct crypto_ablkcipher {
  crypto_tfm base;
};
inline crypto_tfm *crypto_ablkcipher_tfm(crypto_ablkcipher *tfm) { return &tfm->base; }
inline crypto_ablkcipher *__crypto_ablkcipher_cast(crypto_tfm *tfm) {
  // The plain cast holds only while base sits at offset 0; a member put before it would make this
  // return a wrong address.
  return reinterpret_cast<crypto_ablkcipher *>(tfm);
}

// The walkers' step addresses: a page and offset, or a kernel address.
union walk_addr {
  // Both views share storage, so writing virt overwrites phys: read the page and offset out before
  // storing an address made from them.
  struct {
    ::zavik::page *page;
    unsigned long offset;
  } phys;
  struct {
    u8 *page;
    u8 *addr;
  } virt;
};

// Each flag is a separate bit, so they combine with OR: SLOW with DIFF is 2 | 8 = 10.
inline constexpr int BLKCIPHER_WALK_PHYS = 1;
inline constexpr int BLKCIPHER_WALK_SLOW = 2;
inline constexpr int BLKCIPHER_WALK_COPY = 4;
inline constexpr int BLKCIPHER_WALK_DIFF = 8;

struct blkcipher_walk {
  walk_addr src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  void *page;
  u8 *buffer;
  u8 *iv;
  unsigned int ivsize;
  int flags;
  unsigned int walk_blocksize;
  unsigned int cipher_blocksize;
  unsigned int alignmask;
};

// The destination comes before the source, and both have the same type, so a swapped call still
// compiles. Only three fields are set here; the others hold nothing usable until a start function
// has run.
inline void blkcipher_walk_init(blkcipher_walk *walk, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
}

// Start a walk; 0 or an error, walk->nbytes the first step (0: nothing to do).
int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk);
int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk);
int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize);
// Ends a step with err bytes left unprocessed (or a negative error).
int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err);

// The asynchronous walker: pages only, write-backs after the operation.
struct ablkcipher_walk {
  struct {
    ::zavik::page *page;
    unsigned int offset;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  list_head buffers;
  u8 *iv_buffer;
  u8 *iv;
  int flags;
  unsigned int blocksize;
};
inline void ablkcipher_walk_init(ablkcipher_walk *walk, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
  // The list head must point to itself before ablkcipher_walk_complete tests it, or list_empty
  // would read stray pointers.
  INIT_LIST_HEAD(&walk->buffers);
}
int ablkcipher_walk_phys(ablkcipher_request *req, ablkcipher_walk *walk);
int ablkcipher_walk_done(ablkcipher_request *req, ablkcipher_walk *walk, int err);
void __ablkcipher_walk_complete(ablkcipher_walk *walk);
inline void ablkcipher_walk_complete(ablkcipher_walk *walk) {
  // The out-of-line call is made only when something is queued on the list; an empty list costs
  // one test.
  if (unlikely(!list_empty(&walk->buffers)))
    __ablkcipher_walk_complete(walk);
}

// The symmetric key cipher.
struct skcipher_request;
struct crypto_skcipher {
  int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(skcipher_request *req);
  int (*decrypt)(skcipher_request *req);
  unsigned int ivsize;
  unsigned int reqsize;
  unsigned int keysize;
  alignas(CRYPTO_MINALIGN) crypto_tfm base;
};
#if defined(ZAVIK_TARGET)
// With 8-byte pointers the members before base take 3 * 8 + 3 * 4 = 36 bytes, and its alignment
// moves it on to 128. Growth that stays within that padding keeps the offset.
static_assert(__builtin_offsetof(crypto_skcipher, base) == 128, "the handle's tfmsize");
#endif

struct alignas(CRYPTO_MINALIGN) skcipher_request {
  unsigned int cryptlen;
  u8 *iv;
  scatterlist *src;
  scatterlist *dst;
  crypto_async_request base;
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct skcipher_alg {
  int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(skcipher_request *req);
  int (*decrypt)(skcipher_request *req);
  int (*init)(crypto_skcipher *tfm);
  void (*exit)(crypto_skcipher *tfm);
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
  unsigned int chunksize;
  unsigned int walksize;
  alignas(CRYPTO_MINALIGN) crypto_alg base;
};

struct skcipher_instance {
  void (*free)(skcipher_instance *inst);
  union {
    struct {
      // Padding of exactly the bytes that precede base in skcipher_alg, so s.base and alg.base
      // start at the same address. The size follows when skcipher_alg gains a member before base.
      char head[__builtin_offsetof(skcipher_alg, base)];
      crypto_instance base;
    } s;
    skcipher_alg alg;
  };
};

inline crypto_tfm *crypto_skcipher_tfm(crypto_skcipher *tfm) { return &tfm->base; }
// base is not at the start of the handle, so container_of subtracts its offset. The tfm must
// really be embedded in a crypto_skcipher.
inline crypto_skcipher *__crypto_skcipher_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_skcipher, base); }
inline u32 crypto_skcipher_get_flags(crypto_skcipher *tfm) { return tfm->base.crt_flags; }
inline void *crypto_skcipher_ctx(crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
inline crypto_skcipher *crypto_skcipher_reqtfm(skcipher_request *req) { return __crypto_skcipher_cast(req->base.tfm); }
inline void skcipher_request_set_tfm(skcipher_request *req, crypto_skcipher *tfm) { req->base.tfm = &tfm->base; }
// The source comes first here, the reverse of the walk init helpers. Only pointers are stored, so
// the lists and the IV must outlive the operation, and the handle in base is left untouched.
inline void skcipher_request_set_crypt(skcipher_request *req, scatterlist *src, scatterlist *dst,
                                       unsigned int cryptlen, void *iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = static_cast<u8 *>(iv);
}
inline int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  return tfm->setkey(tfm, key, keylen);
}
inline int crypto_skcipher_encrypt(skcipher_request *req) { return crypto_skcipher_reqtfm(req)->encrypt(req); }
inline int crypto_skcipher_decrypt(skcipher_request *req) { return crypto_skcipher_reqtfm(req)->decrypt(req); }

// The symmetric key cipher walk: steps as kernel addresses (virt) or as
// pages with write-backs deferred to skcipher_walk_complete (async).
inline constexpr int SKCIPHER_WALK_PHYS = 1;
inline constexpr int SKCIPHER_WALK_SLOW = 2;
inline constexpr int SKCIPHER_WALK_COPY = 4;
inline constexpr int SKCIPHER_WALK_DIFF = 8;
inline constexpr int SKCIPHER_WALK_SLEEP = 16;

struct skcipher_walk {
  walk_addr src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  list_head buffers;
  u8 *page;
  u8 *buffer;
  u8 *oiv;
  void *iv;
  unsigned int ivsize;
  int flags;
  unsigned int blocksize;
  unsigned int stride;
  unsigned int alignmask;
};

// With atomic, no step after the first sleeps even if the request may.
int skcipher_walk_virt(skcipher_walk *walk, skcipher_request *req, bool atomic);
int skcipher_walk_async(skcipher_walk *walk, skcipher_request *req);
int skcipher_walk_done(skcipher_walk *walk, int err);
void skcipher_walk_complete(skcipher_walk *walk, int err);
// Clears one bit and keeps the rest: flags of 24 (SLEEP | DIFF) become 8.
inline void skcipher_walk_atomise(skcipher_walk *walk) { walk->flags &= ~SKCIPHER_WALK_SLEEP; }

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
// Both addresses are passed because they differ: the handle's own start and the tfm embedded
// further in.
inline void crypto_free_skcipher(crypto_skcipher *tfm) { crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm)); }
int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
int crypto_register_skcipher(skcipher_alg *alg);
void crypto_unregister_skcipher(skcipher_alg *alg);
int crypto_register_skciphers(skcipher_alg *algs, int count);
void crypto_unregister_skciphers(skcipher_alg *algs, int count);
int skcipher_register_instance(crypto_template *tmpl, skcipher_instance *inst);

}  // namespace zavik
