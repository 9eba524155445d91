// The symmetric key cipher: a handle over an algorithm written for it, or
// over a synchronous or asynchronous block cipher through adapters that own
// an inner transform.
#include <zavik/errno.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <crypto/skcipher.h>

#include "internal.h"

namespace zavik {

namespace {

// Gives callers one handle with setkey, encrypt and decrypt pointers, whatever kind of algorithm
// sits behind it. When a handle is made, crypto_skcipher_init_tfm picks the path from the
// algorithm's type: a native algorithm has its own functions copied into the handle, with
// skcipher_setkey in front to check length and alignment. The three older types get an inner
// transform instead, whose pointer is the whole context of the outer handle; the adapters fetch it
// with inner and pass the request on. Registration goes through skcipher_prepare_alg, which fills
// in size defaults and sets the type table that ties an algorithm to these functions.
skcipher_alg *crypto_skcipher_alg(crypto_skcipher *tfm) {
  return container_of(crypto_skcipher_tfm(tfm)->__crt_alg, skcipher_alg, base);
}

// Algorithms of these types are not embedded in a skcipher_alg, so crypto_skcipher_alg must not be
// used on them.
bool is_older_cipher(const crypto_alg *alg) {
  return alg->cra_type == &crypto_blkcipher_type || alg->cra_type == &crypto_ablkcipher_type ||
         alg->cra_type == &crypto_givcipher_type;
}

// Valid only on handles set up by crypto_init_skcipher_ops; a native algorithm keeps its own data
// in the context.
crypto_tfm *inner(crypto_skcipher *tfm) { return *static_cast<crypto_tfm **>(crypto_skcipher_ctx(tfm)); }

// Set-key through an inner transform: request flags in, result flags out.
template <typename SetKey>
int inner_setkey(crypto_skcipher *tfm, crypto_tfm *in, SetKey set) {
  // Plain assignment, not OR: it also clears result flags left by an earlier key, which would
  // otherwise be reported again below.
  in->crt_flags = tfm->base.crt_flags & CRYPTO_TFM_REQ_MASK;
  int err = set();
  tfm->base.crt_flags |= in->crt_flags & CRYPTO_TFM_RES_MASK;
  return err;
}

int skcipher_setkey_blkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *in = inner(tfm);
  return inner_setkey(tfm, in, [&] { return in->crt_u.blkcipher.setkey(in, key, keylen); });
}

int skcipher_crypt_blkcipher(skcipher_request *req, bool enc) {
  crypto_tfm *in = inner(crypto_skcipher_reqtfm(req));
  // The descriptor can live on the stack because the blkcipher call finishes before it returns.
  blkcipher_desc desc = {.tfm = in, .info = req->iv, .flags = req->base.flags};
  blkcipher_alg *alg = &in->__crt_alg->cra_u.blkcipher;
  return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->cryptlen);
}
int skcipher_encrypt_blkcipher(skcipher_request *req) { return skcipher_crypt_blkcipher(req, true); }
int skcipher_decrypt_blkcipher(skcipher_request *req) { return skcipher_crypt_blkcipher(req, false); }

int skcipher_setkey_ablkcipher(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *in = inner(tfm);
  return inner_setkey(tfm, in, [&] { return in->crt_u.ablkcipher.setkey(__crypto_ablkcipher_cast(in), key, keylen); });
}

int skcipher_crypt_ablkcipher(skcipher_request *req, bool enc) {
  crypto_tfm *in = inner(crypto_skcipher_reqtfm(req));
  // The inner request is built in the outer request's own trailing space, so nothing is allocated
  // per call. The reqsize set in crypto_init_skcipher_ops reserves that space.
  auto *subreq = reinterpret_cast<ablkcipher_request *>(req->__ctx);
  subreq->base.tfm = in;
  subreq->base.flags = req->base.flags;
  // The caller's callback and data go straight into the inner request, so completion is reported
  // to the caller without a step in this adapter.
  subreq->base.complete = req->base.complete;
  subreq->base.data = req->base.data;
  subreq->src = req->src;
  subreq->dst = req->dst;
  subreq->nbytes = req->cryptlen;
  subreq->info = req->iv;
  return enc ? in->crt_u.ablkcipher.encrypt(subreq) : in->crt_u.ablkcipher.decrypt(subreq);
}
int skcipher_encrypt_ablkcipher(skcipher_request *req) { return skcipher_crypt_ablkcipher(req, true); }
int skcipher_decrypt_ablkcipher(skcipher_request *req) { return skcipher_crypt_ablkcipher(req, false); }

void crypto_exit_skcipher_ops(crypto_tfm *tfm) {
  crypto_free_tfm(inner(__crypto_skcipher_cast(tfm)));
}

// Builds the inner transform for an older algorithm and points the handle at the matching
// adapters. The exit hook is set only after the inner pointer is stored, so a failed setup leaves
// no hook that would free an unset pointer.
int crypto_init_skcipher_ops(crypto_tfm *tfm, bool sync) {
  crypto_alg *calg = tfm->__crt_alg;
  crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  if (!crypto_mod_get(calg))
    return -EAGAIN;
  // The sync adapters use crt_u.blkcipher, so that case asks for exactly the blkcipher type under
  // the full type mask; the other adapters use crt_u.ablkcipher.
  crypto_tfm *in = sync ? __crypto_alloc_tfm(calg, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK)
                        : __crypto_alloc_tfm(calg, 0, 0);
  if (IS_ERR(in)) {
    crypto_mod_put(calg);
    return PTR_ERR<int>(in);
  }
  *static_cast<crypto_tfm **>(crypto_skcipher_ctx(skcipher)) = in;
  tfm->exit = crypto_exit_skcipher_ops;
  if (sync) {
    skcipher->setkey = skcipher_setkey_blkcipher;
    skcipher->encrypt = skcipher_encrypt_blkcipher;
    skcipher->decrypt = skcipher_decrypt_blkcipher;
    skcipher->ivsize = calg->cra_u.blkcipher.ivsize;
    skcipher->keysize = calg->cra_u.blkcipher.max_keysize;
  } else {
    skcipher->setkey = skcipher_setkey_ablkcipher;
    skcipher->encrypt = skcipher_encrypt_ablkcipher;
    skcipher->decrypt = skcipher_decrypt_ablkcipher;
    skcipher->ivsize = in->crt_u.ablkcipher.ivsize;
    // Covers the inner request structure plus the private space that the inner transform wants
    // behind it. The sync branch needs neither.
    skcipher->reqsize = in->crt_u.ablkcipher.reqsize + sizeof(ablkcipher_request);
    skcipher->keysize = calg->cra_u.ablkcipher.max_keysize;
  }
  return 0;
}

// Takes a mask, that is, the alignment minus one: with mask 15, address 0x1003 becomes 0x1010, and
// 0x1010 stays.
u8 *align_ptr(void *p, unsigned long alignmask) {
  return reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(p) + alignmask) & ~alignmask);
}

int skcipher_setkey_unaligned(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  unsigned long alignmask = crypto_skcipher_tfm(tfm)->__crt_alg->cra_alignmask;
  skcipher_alg *cipher = crypto_skcipher_alg(tfm);
  // Rounding up moves the start by at most alignmask bytes, so this much extra is enough: a
  // 32-byte key with mask 15 needs 47.
  unsigned int absize = keylen + static_cast<unsigned int>(alignmask);
  auto *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
  if (!buffer)
    return -ENOMEM;
  u8 *alignbuffer = align_ptr(buffer, alignmask);
  memcpy(alignbuffer, key, keylen);
  int ret = cipher->setkey(tfm, alignbuffer, keylen);
  // The key may start up to alignmask bytes into the buffer, so wiping just keylen bytes from the
  // front could leave its tail in freed memory. The explicit variant is not optimised away before
  // the kfree.
  memzero_explicit(buffer, absize);  // the whole buffer
  kfree(buffer);
  return ret;
}

int skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  skcipher_alg *cipher = crypto_skcipher_alg(tfm);
  unsigned long alignmask = crypto_skcipher_tfm(tfm)->__crt_alg->cra_alignmask;
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    // The flag lets the caller tell a wrong key length from other causes of -EINVAL.
    tfm->base.crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  // With mask 15, a key at 0x1008 is copied to an aligned buffer first, while one at 0x1010 is
  // passed on as it is. A mask of 0 accepts every address.
  if (reinterpret_cast<unsigned long>(key) & alignmask)
    return skcipher_setkey_unaligned(tfm, key, keylen);
  return cipher->setkey(tfm, key, keylen);
}

void crypto_skcipher_exit_tfm(crypto_tfm *tfm) {
  crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  crypto_skcipher_alg(skcipher)->exit(skcipher);
}

int crypto_skcipher_init_tfm(crypto_tfm *tfm) {
  crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  const crypto_type *type = tfm->__crt_alg->cra_type;
  // The older types must be sorted out before crypto_skcipher_alg is applied, since that
  // conversion is valid for native algorithms alone.
  if (type == &crypto_blkcipher_type)
    return crypto_init_skcipher_ops(tfm, true);
  if (type == &crypto_ablkcipher_type || type == &crypto_givcipher_type)
    return crypto_init_skcipher_ops(tfm, false);
  skcipher_alg *alg = crypto_skcipher_alg(skcipher);
  skcipher->setkey = skcipher_setkey;
  skcipher->encrypt = alg->encrypt;
  skcipher->decrypt = alg->decrypt;
  skcipher->ivsize = alg->ivsize;
  skcipher->keysize = alg->max_keysize;
  // The wrapper calls alg->exit without testing it, so it is installed only when there is one.
  if (alg->exit)
    tfm->exit = crypto_skcipher_exit_tfm;
  return alg->init ? alg->init(skcipher) : 0;
}

// For an older algorithm the context is just the pointer that inner reads; the algorithm's own
// context belongs to the inner transform.
unsigned int crypto_skcipher_extsize(crypto_alg *alg) {
  if (is_older_cipher(alg))
    return sizeof(crypto_tfm *);
  return crypto_alg_extsize(alg);
}

void crypto_skcipher_free_instance(crypto_instance *inst) {
  auto *skcipher = container_of(inst, skcipher_instance, s.base);
  skcipher->free(skcipher);
}

void crypto_skcipher_show(seq_file *m, crypto_alg *alg) {
  skcipher_alg *skcipher = container_of(alg, skcipher_alg, base);
  seq_printf(m, "type         : skcipher\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
  seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
  seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
  seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
  seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

// The type that allocation, lookup, spawns and registration share. tfmsize is the offset of base,
// the space the handle's own fields take up in front of the embedded crypto_tfm.
const crypto_type crypto_skcipher_type2 = {
    .extsize = crypto_skcipher_extsize,
    .init_tfm = crypto_skcipher_init_tfm,
    .show = crypto_skcipher_show,
    .free = crypto_skcipher_free_instance,
    .type = CRYPTO_ALG_TYPE_SKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_BLKCIPHER_MASK,
    .tfmsize = __builtin_offsetof(crypto_skcipher, base),
};

// Writes to the algorithm as well as checking it, so it has to run before registration makes the
// algorithm visible.
int skcipher_prepare_alg(skcipher_alg *alg) {
  crypto_alg *base = &alg->base;
  if (alg->ivsize > CRYPTO_MAX_BLOCKSIZE || alg->chunksize > CRYPTO_MAX_BLOCKSIZE ||
      alg->walksize > CRYPTO_MAX_BLOCKSIZE)
    return -EINVAL;
  // The order matters, because walksize falls back on the chunksize just settled. With a blocksize
  // of 1, a chunksize of 16 and no walksize, the walk size becomes 16, not 1.
  if (!alg->chunksize)
    alg->chunksize = base->cra_blocksize;
  if (!alg->walksize)
    alg->walksize = alg->chunksize;
  base->cra_type = &crypto_skcipher_type2;
  base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->cra_flags |= CRYPTO_ALG_TYPE_SKCIPHER;
  return 0;
}

}  // namespace

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask) {
  // An error pointer passes through the cast unchanged.
  void *p = crypto_alloc_tfm(alg_name, &crypto_skcipher_type2, type, mask);
  return static_cast<crypto_skcipher *>(p);
}

int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask) {
  return crypto_type_has_alg(alg_name, &crypto_skcipher_type2, type, mask);
}

int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  // Set before the grab, which takes no type table argument and can find it only in the spawn.
  spawn->frontend = &crypto_skcipher_type2;
  return crypto_grab_spawn(spawn, name, type, mask);
}

int crypto_register_skcipher(skcipher_alg *alg) {
  int err = skcipher_prepare_alg(alg);
  if (err)
    return err;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(skcipher_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_skcipher(&algs[i]);
    if (ret)
      goto err;
  }
  return 0;
err:
  // The failed entry was not registered, so the rollback begins at the one before it and works
  // down to 0.
  for (--i; i >= 0; --i)
    crypto_unregister_skcipher(&algs[i]);
  return ret;
}

void crypto_unregister_skciphers(skcipher_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i)
    crypto_unregister_skcipher(&algs[i]);
}

// The same checks and defaults as crypto_register_skcipher, but for an algorithm that a template
// built. A size over the limit is refused before the template sees the instance.
int skcipher_register_instance(crypto_template *tmpl, skcipher_instance *inst) {
  int err = skcipher_prepare_alg(&inst->alg);
  if (err)
    return err;
  return crypto_register_instance(tmpl, &inst->s.base);
}

}  // namespace zavik
