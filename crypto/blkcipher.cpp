// The synchronous block cipher type and its walker: steps follow page and
// entry boundaries, misaligned data bounces through a page, a block that
// straddles entries is gathered into a buffer, and the IV is used from an
// aligned copy when the caller's is misaligned.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <crypto/skcipher.h>

#include "internal.h"

namespace zavik {

namespace {

u8 *align_ptr(void *p, unsigned int align) {
  auto v = reinterpret_cast<unsigned long>(p);
  return reinterpret_cast<u8 *>((v + align - 1) & ~static_cast<unsigned long>(align - 1));
}

unsigned int align_up(unsigned int v, unsigned int align) { return (v + align - 1) & ~(align - 1); }

// The first address at or after start from which len bytes stay in one page.
u8 *blkcipher_get_spot(u8 *start, unsigned int len) {
  u8 *end_page = reinterpret_cast<u8 *>(reinterpret_cast<unsigned long>(start + len - 1) & PAGE_MASK);
  return end_page > start ? end_page : start;
}

void blkcipher_map_src(blkcipher_walk *walk) { walk->src.virt.addr = scatterwalk_map(&walk->in); }
void blkcipher_map_dst(blkcipher_walk *walk) { walk->dst.virt.addr = scatterwalk_map(&walk->out); }

unsigned int blkcipher_done_slow(blkcipher_walk *walk, unsigned int bsize) {
  u8 *addr = align_ptr(walk->buffer, walk->alignmask + 1);
  addr = blkcipher_get_spot(addr, bsize);
  scatterwalk_copychunks(addr, &walk->out, bsize, SCATTERWALK_TO_SG);
  return bsize;
}

unsigned int blkcipher_done_fast(blkcipher_walk *walk, unsigned int n) {
  if (walk->flags & BLKCIPHER_WALK_COPY) {
    blkcipher_map_dst(walk);
    memcpy(walk->dst.virt.addr, walk->page, n);
  }
  scatterwalk_advance(&walk->in, n);
  scatterwalk_advance(&walk->out, n);
  return n;
}

int blkcipher_walk_next(blkcipher_desc *desc, blkcipher_walk *walk);

int blkcipher_next_slow(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask) {
  unsigned int aligned_bsize = align_up(bsize, alignmask + 1);
  if (!walk->buffer)
    walk->buffer = static_cast<u8 *>(walk->page);
  if (!walk->buffer) {
    unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
    walk->buffer = static_cast<u8 *>(kmalloc(n, GFP_ATOMIC));
    if (!walk->buffer)
      return blkcipher_walk_done(desc, walk, -ENOMEM);
  }
  walk->dst.virt.addr = blkcipher_get_spot(align_ptr(walk->buffer, alignmask + 1), bsize);
  walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);
  scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, SCATTERWALK_FROM_SG);
  walk->nbytes = bsize;
  walk->flags |= BLKCIPHER_WALK_SLOW;
  return 0;
}

int blkcipher_next_copy(blkcipher_walk *walk) {
  auto *tmp = static_cast<u8 *>(walk->page);
  blkcipher_map_src(walk);
  memcpy(tmp, walk->src.virt.addr, walk->nbytes);
  walk->src.virt.addr = tmp;
  walk->dst.virt.addr = tmp;
  return 0;
}

int blkcipher_next_fast(blkcipher_walk *walk) {
  walk->src.phys.page = scatterwalk_page(&walk->in);
  walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.phys.page = scatterwalk_page(&walk->out);
  walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);
  if (walk->flags & BLKCIPHER_WALK_PHYS)
    return 0;
  bool diff = walk->src.phys.page != walk->dst.phys.page || walk->src.phys.offset != walk->dst.phys.offset;
  blkcipher_map_dst(walk);
  if (diff) {
    blkcipher_map_src(walk);
    walk->flags |= BLKCIPHER_WALK_DIFF;
  } else {
    walk->src.virt.addr = walk->dst.virt.addr;
  }
  return 0;
}

int blkcipher_walk_next(blkcipher_desc *desc, blkcipher_walk *walk) {
  unsigned int n = walk->total;
  if (unlikely(n < walk->cipher_blocksize)) {
    desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
    return blkcipher_walk_done(desc, walk, -EINVAL);
  }
  unsigned int bsize = min(walk->walk_blocksize, n);
  walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
  if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
    walk->flags |= BLKCIPHER_WALK_COPY;
    if (!walk->page) {
      walk->page = reinterpret_cast<void *>(__get_free_page(GFP_ATOMIC));
      if (!walk->page)
        n = 0;  // no bounce page: the slow step instead
    }
  }
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  int err;
  if (unlikely(n < bsize)) {
    err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
  } else {
    walk->nbytes = n;
    if (!(walk->flags & BLKCIPHER_WALK_COPY))
      return blkcipher_next_fast(walk);
    err = blkcipher_next_copy(walk);
  }
  if (walk->flags & BLKCIPHER_WALK_PHYS) {
    walk->src.phys.page = virt_to_page(walk->src.virt.addr);
    walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
    walk->src.phys.offset &= PAGE_SIZE - 1;
    walk->dst.phys.offset &= PAGE_SIZE - 1;
  }
  return err;
}

int blkcipher_copy_iv(blkcipher_walk *walk) {
  unsigned int bs = walk->walk_blocksize;
  unsigned int aligned_bs = align_up(bs, walk->alignmask + 1);
  unsigned int size = aligned_bs * 2 + walk->ivsize + max(aligned_bs, walk->ivsize) - (walk->alignmask + 1);
  size += walk->alignmask & ~(CRYPTO_MINALIGN - 1);
  walk->buffer = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
  if (!walk->buffer)
    return -ENOMEM;
  u8 *iv = align_ptr(walk->buffer, walk->alignmask + 1);
  iv = blkcipher_get_spot(iv, bs) + aligned_bs;
  iv = blkcipher_get_spot(iv, bs) + aligned_bs;
  iv = blkcipher_get_spot(iv, walk->ivsize);
  memcpy(iv, walk->iv, walk->ivsize);
  walk->iv = iv;
  return 0;
}

int blkcipher_walk_first(blkcipher_desc *desc, blkcipher_walk *walk) {
  if (WARN_ON_ONCE_AT("crypto/blkcipher", 325, in_irq()))
    return -EDEADLK;
  walk->iv = static_cast<u8 *>(desc->info);
  walk->nbytes = walk->total;
  if (unlikely(!walk->total))
    return 0;
  walk->buffer = nullptr;
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
    int err = blkcipher_copy_iv(walk);
    if (err)
      return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  walk->page = nullptr;
  return blkcipher_walk_next(desc, walk);
}

void blkcipher_walk_setup(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize) {
  crypto_tfm *tfm = desc->tfm;
  walk->walk_blocksize = blocksize;
  walk->cipher_blocksize = crypto_tfm_alg_blocksize(tfm);
  walk->ivsize = tfm->__crt_alg->cra_u.blkcipher.ivsize;
  walk->alignmask = crypto_tfm_alg_alignmask(tfm);
}

}  // namespace

int blkcipher_walk_done(blkcipher_desc *desc, blkcipher_walk *walk, int err) {
  unsigned int nbytes = 0;
  if (!walk->nbytes)
    goto finish;
  if (likely(err >= 0)) {
    unsigned int n = walk->nbytes - err;
    if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
      n = blkcipher_done_fast(walk, n);
    } else if (WARN_ON_AT("crypto/blkcipher", 117, err)) {
      err = -EINVAL;
      goto out;
    } else {
      n = blkcipher_done_slow(walk, n);
    }
    nbytes = walk->total - n;
    err = 0;
  }
  scatterwalk_done(&walk->in, 0, nbytes);
  scatterwalk_done(&walk->out, 1, nbytes);
out:
  walk->total = nbytes;
  walk->nbytes = nbytes;
  if (nbytes) {
    if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
      cond_resched();
    return blkcipher_walk_next(desc, walk);
  }
finish:
  if (walk->iv != desc->info)
    memcpy(desc->info, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page)
    kfree(walk->buffer);
  if (walk->page)
    free_page(reinterpret_cast<unsigned long>(walk->page));
  walk->buffer = nullptr;
  walk->page = nullptr;
  return err;
}

int blkcipher_walk_virt(blkcipher_desc *desc, blkcipher_walk *walk) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  blkcipher_walk_setup(desc, walk, crypto_tfm_alg_blocksize(desc->tfm));
  return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_phys(blkcipher_desc *desc, blkcipher_walk *walk) {
  walk->flags |= BLKCIPHER_WALK_PHYS;
  blkcipher_walk_setup(desc, walk, crypto_tfm_alg_blocksize(desc->tfm));
  return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_virt_block(blkcipher_desc *desc, blkcipher_walk *walk, unsigned int blocksize) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  blkcipher_walk_setup(desc, walk, blocksize);
  return blkcipher_walk_first(desc, walk);
}

namespace {

int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
  if (!buffer)
    return -ENOMEM;
  u8 *alignbuffer = align_ptr(buffer, static_cast<unsigned int>(alignmask + 1));
  memcpy(alignbuffer, key, keylen);
  int ret = cipher->setkey(tfm, alignbuffer, keylen);
  memset(alignbuffer, 0, keylen);
  kfree(buffer);
  return ret;
}

// Unlike the single-block cipher's, this leaves earlier result flags alone.
int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (reinterpret_cast<unsigned long>(key) & alignmask)
    return setkey_unaligned(tfm, key, keylen);
  return cipher->setkey(tfm, key, keylen);
}

int async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

int async_crypt(ablkcipher_request *req, bool enc) {
  crypto_tfm *tfm = req->base.tfm;
  blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
  blkcipher_desc desc = {.tfm = tfm, .info = req->info, .flags = req->base.flags};
  return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}
int async_encrypt(ablkcipher_request *req) { return async_crypt(req, true); }
int async_decrypt(ablkcipher_request *req) { return async_crypt(req, false); }

unsigned int crypto_blkcipher_ctxsize(crypto_alg *alg, u32, u32 mask) {
  blkcipher_alg *cipher = &alg->cra_u.blkcipher;
  unsigned int len = alg->cra_ctxsize;
  if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
    len = align_up(len, alg->cra_alignmask + 1);
    len += cipher->ivsize;
  }
  return len;
}

int crypto_init_blkcipher_ops(crypto_tfm *tfm, u32, u32 mask) {
  blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
  if (alg->ivsize > PAGE_SIZE / 8)
    return -EINVAL;
  if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK) {
    blkcipher_tfm *crt = &tfm->crt_u.blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
    unsigned long addr;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    addr = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
    addr = (addr + align - 1) & ~(align - 1);
    addr += (tfm->__crt_alg->cra_ctxsize + align - 1) & ~(align - 1);
    crt->iv = reinterpret_cast<void *>(addr);
    return 0;
  }
  // Found through a family mask: look like an asynchronous cipher.
  ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
  crt->setkey = async_setkey;
  crt->encrypt = async_encrypt;
  crt->decrypt = async_decrypt;
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}

void crypto_blkcipher_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : blkcipher\n");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", alg->cra_u.blkcipher.min_keysize);
  seq_printf(m, "max keysize  : %u\n", alg->cra_u.blkcipher.max_keysize);
  seq_printf(m, "ivsize       : %u\n", alg->cra_u.blkcipher.ivsize);
  seq_printf(m, "geniv        : %s\n", alg->cra_u.blkcipher.geniv ?: "<default>");
}

}  // namespace

const crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
};

}  // namespace zavik
