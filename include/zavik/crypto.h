// The crypto API's core records: algorithms, transforms and frontend type
// tables, with the lookup, allocation and registration calls every user of
// the registry needs. Callers must be able to sleep.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct module;
struct seq_file;
struct sk_buff;
struct scatterlist;
struct crypto_tfm;
struct crypto_instance;

// Algorithm flags: the type code in the low four bits, then state bits.
inline constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
inline constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x00000001;
inline constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x00000002;
inline constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x00000004;
inline constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x00000005;
inline constexpr u32 CRYPTO_ALG_TYPE_SKCIPHER = 0x00000005;
inline constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x00000006;
inline constexpr u32 CRYPTO_ALG_TYPE_ACOMPRESS = 0x0000000a;
inline constexpr u32 CRYPTO_ALG_TYPE_SCOMPRESS = 0x0000000b;
inline constexpr u32 CRYPTO_ALG_TYPE_RNG = 0x0000000c;
inline constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0x0000000c;
inline constexpr u32 CRYPTO_ALG_TYPE_ACOMPRESS_MASK = 0x0000000e;

inline constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;
inline constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;
inline constexpr u32 CRYPTO_ALG_DYING = 0x00000040;
inline constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
inline constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
inline constexpr u32 CRYPTO_ALG_GENIV = 0x00000200;
inline constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
inline constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;
inline constexpr u32 CRYPTO_ALG_INTERNAL = 0x00002000;
inline constexpr u32 CRYPTO_NOLOAD = 0x00008000;  // lookup masks only: load no module

// Transform flags: request flags set by the user, result flags by the implementation.
inline constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
inline constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
inline constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
inline constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
inline constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;
inline constexpr u32 CRYPTO_TFM_RES_BAD_BLOCK_LEN = 0x00800000;

inline constexpr unsigned CRYPTO_MAX_ALG_NAME = 128;
#if defined(ZAVIK_TARGET)
inline constexpr unsigned CRYPTO_MINALIGN = 128;  // every kmalloc object's alignment
#else
inline constexpr unsigned CRYPTO_MINALIGN = 16;  // host tests allocate with malloc
#endif
inline constexpr unsigned CRYPTO_MAX_BLOCKSIZE = 512;  // also the IV, chunk, walk and seed size limit

// Messages on crypto_chain.
inline constexpr unsigned long CRYPTO_MSG_ALG_REQUEST = 0;
inline constexpr unsigned long CRYPTO_MSG_ALG_REGISTER = 1;
inline constexpr unsigned long CRYPTO_MSG_ALG_UNREGISTER = 2;
inline constexpr unsigned long CRYPTO_MSG_TMPL_REGISTER = 3;
inline constexpr unsigned long CRYPTO_MSG_TMPL_UNREGISTER = 4;

// Single-block cipher: one block_size block, dst may equal src.
struct cipher_alg {
  u32 cia_min_keysize;
  u32 cia_max_keysize;
  int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// Compressor: *dlen is the capacity on entry and the produced size on success.
struct compress_alg {
  int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct blkcipher_desc;
struct ablkcipher_request;
struct skcipher_givcrypt_request;

struct blkcipher_alg {
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  const char *geniv;
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};

struct crypto_ablkcipher;
struct ablkcipher_alg {
  int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request *req);
  int (*decrypt)(ablkcipher_request *req);
  int (*givencrypt)(skcipher_givcrypt_request *req);
  int (*givdecrypt)(skcipher_givcrypt_request *req);
  const char *geniv;
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};

struct crypto_type;

// One registered algorithm (or larval). Aligned like every kmalloc object.
struct alignas(CRYPTO_MINALIGN) crypto_alg {
  list_head cra_list;
  list_head cra_users;  // spawns building instances on this algorithm
  u32 cra_flags;
  u32 cra_blocksize;
  u32 cra_ctxsize;
  u32 cra_alignmask;
  int cra_priority;
  atomic_t cra_refcnt;
  char cra_name[CRYPTO_MAX_ALG_NAME];
  char cra_driver_name[CRYPTO_MAX_ALG_NAME];
  const crypto_type *cra_type;
  union {
    ablkcipher_alg ablkcipher;
    blkcipher_alg blkcipher;
    cipher_alg cipher;
    compress_alg compress;
  } cra_u;
  int (*cra_init)(crypto_tfm *tfm);
  void (*cra_exit)(crypto_tfm *tfm);
  void (*cra_destroy)(crypto_alg *alg);
  module *cra_module;
};

// Transform operation slots, filled when the transform is made.
struct cipher_tfm {
  int (*cit_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cit_encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cit_decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};
struct compress_tfm {
  int (*cot_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*cot_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};
struct blkcipher_tfm {
  void *iv;  // the IV area inside the context
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes);
};
struct ablkcipher_tfm {
  int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request *req);
  int (*decrypt)(ablkcipher_request *req);
  crypto_ablkcipher *base;
  unsigned int ivsize;
  unsigned int reqsize;
};

struct alignas(CRYPTO_MINALIGN) crypto_tfm {
  u32 crt_flags;
  union {
    ablkcipher_tfm ablkcipher;
    blkcipher_tfm blkcipher;
    cipher_tfm cipher;
    compress_tfm compress;
  } crt_u;
  void (*exit)(crypto_tfm *tfm);
  crypto_alg *__crt_alg;
  alignas(CRYPTO_MINALIGN) u8 __crt_ctx[];
};

// A frontend type's table (constant instances).
struct crypto_type {
  unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
  unsigned int (*extsize)(crypto_alg *alg);
  int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
  int (*init_tfm)(crypto_tfm *tfm);
  void (*show)(seq_file *m, crypto_alg *alg);
  int (*report)(sk_buff *skb, crypto_alg *alg);
  crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
  void (*free)(crypto_instance *inst);
  unsigned int type;
  unsigned int maskclear;
  unsigned int maskset;
  unsigned int tfmsize;
};

inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->__crt_ctx; }
inline crypto_alg *crypto_tfm_alg(crypto_tfm *tfm) { return tfm->__crt_alg; }
inline u32 crypto_tfm_get_flags(const crypto_tfm *tfm) { return tfm->crt_flags; }
inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
inline u32 crypto_tfm_alg_type(crypto_tfm *tfm) { return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK; }

// Lookup and references.
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);
// The algorithm with a reference, or an error pointer (-ENOENT, -EAGAIN,
// -EINTR, -ETIMEDOUT, -ENOMEM).
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);

// Transforms.
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend);
void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask);
// Frees the allocation that starts at mem (a transform or frontend handle); NULL does nothing.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
unsigned int crypto_alg_extsize(crypto_alg *alg);

// Registration; crypto_register_alg returns after the test stage.
int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
int crypto_unregister_algs(crypto_alg *algs, int count);
void crypto_alg_tested(const char *name, int err);

// Single-block cipher and compressor calls through a transform's slots.
inline int crypto_cipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  return tfm->crt_u.cipher.cit_setkey(tfm, key, keylen);
}
inline void crypto_cipher_encrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  tfm->crt_u.cipher.cit_encrypt_one(tfm, dst, src);
}
inline void crypto_cipher_decrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  tfm->crt_u.cipher.cit_decrypt_one(tfm, dst, src);
}
inline int crypto_comp_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->crt_u.compress.cot_compress(tfm, src, slen, dst, dlen);
}
inline int crypto_comp_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->crt_u.compress.cot_decompress(tfm, src, slen, dst, dlen);
}

// The header of every asynchronous request.
struct crypto_async_request;
using crypto_completion_t = void (*)(crypto_async_request *req, int err);
struct crypto_async_request {
  list_head list;
  crypto_completion_t complete;
  void *data;
  crypto_tfm *tfm;
  u32 flags;
};

}  // namespace zavik
