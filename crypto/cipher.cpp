// Transform slots of the two plain types: the single-block cipher, with
// the key-length check and the aligned copies, and the compressor.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

// Fills a transform's operation slots so that callers reach the algorithm's own functions directly
// or through wrappers. Key setting passes through a length check and, for a misaligned key, a
// temporary aligned copy. Encryption and decryption go straight to the algorithm when its
// alignment mask is zero; otherwise a wrapper tests both pointers on each call and uses an aligned
// stack copy where needed. The compression slots forward their arguments and result unchanged. The
// rounding below relies on the mask being a power of two minus one: mask 15 turns 0x1003 into
// 0x1010.
u8 *align_ptr(u8 *p, unsigned long alignmask) {
  return reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(p) + alignmask) & ~alignmask);
}

int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  // Rounding up skips at most alignmask bytes, so a 16-byte key with mask 15 fits in 31 bytes
  // wherever the allocation starts. GFP_ATOMIC keeps the allocation from sleeping.
  auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
  if (!buffer)
    return -ENOMEM;
  u8 *alignbuffer = align_ptr(buffer, alignmask);
  memcpy(alignbuffer, key, keylen);
  int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
  // The key copy is wiped whether or not cia_setkey accepted it, and before kfree gives the memory
  // up. A plain memset here could be dropped as a dead store.
  memzero_explicit(alignbuffer, keylen);
  kfree(buffer);
  return ret;
}

int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  // Result bits from an earlier call are cleared first, so a bad-length flag seen afterwards
  // belongs to this key.
  tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
  // Both bounds are inclusive. This is a range check only: with limits 16 and 32, a length of 20
  // passes here and is left to cia_setkey to judge.
  if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
    tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (reinterpret_cast<unsigned long>(key) & alignmask)
    return setkey_unaligned(tfm, key, keylen);
  return cia->cia_setkey(tfm, key, keylen);
}

void cipher_crypt_unaligned(void (*fn)(crypto_tfm *, u8 *, const u8 *), crypto_tfm *tfm, u8 *dst,
                            const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int size = crypto_tfm_alg_blocksize(tfm);
  u8 buffer[CRYPTO_MAX_BLOCKSIZE + CRYPTO_MAX_BLOCKSIZE];
  // Block sizes stop at 512; an alignment demand beyond 511 has no room here.
  if (WARN_ON(size + alignmask > sizeof(buffer)))
    return;
  u8 *tmp = align_ptr(buffer, alignmask);
  memcpy(tmp, src, size);
  // Input and output are the same buffer, so fn must work in place. The source is read in full
  // before dst is written, so the two may overlap.
  fn(tfm, tmp, tmp);
  memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  // OR-ing the addresses tests both at once: with mask 3 and low digits 4 and 2, the OR is 6 and 6
  // & 3 is 2, so the copy is used.
  if (unlikely(((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask))) {
    cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
    return;
  }
  cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  if (unlikely(((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask))) {
    cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
    return;
  }
  cipher->cia_decrypt(tfm, dst, src);
}

int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

}  // namespace

int crypto_init_cipher_ops(crypto_tfm *tfm) {
  cipher_tfm *ops = &tfm->crt_u.cipher;
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  ops->cit_setkey = setkey;
  // Decided once per transform: with mask 0 no pointer can be misaligned, so the per-call test is
  // left out.
  ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
  ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
  return 0;
}

int crypto_init_compress_ops(crypto_tfm *tfm) {
  compress_tfm *ops = &tfm->crt_u.compress;
  ops->cot_compress = crypto_compress;
  ops->cot_decompress = crypto_decompress;
  return 0;
}

}  // namespace zavik
