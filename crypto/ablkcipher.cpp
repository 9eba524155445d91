// The asynchronous block cipher type, its IV-generating variant, and the
// asynchronous walker, which hands out pages and defers every bounced
// write-back until the operation completes.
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

// Steps a request through its input and output scatterlists, giving the caller a page and offset
// for both directions at a time, and sets up keys and handle operations. ablkcipher_walk_phys
// starts the walk; after processing walk->nbytes bytes the caller reports to ablkcipher_walk_done,
// which advances and prepares the next step until nothing is left. A step normally maps the data
// directly, but a split or misaligned block goes through a buffer queued on walk->buffers.
// __ablkcipher_walk_complete copies those out and must run after the cipher has filled them. The
// caller provides both scatterlists, the total and an initialised buffers list.
u8 *align_ptr(void *p, unsigned int align) {
  auto v = reinterpret_cast<unsigned long>(p);
  return reinterpret_cast<u8 *>((v + align - 1) & ~static_cast<unsigned long>(align - 1));
}
unsigned int align_up(unsigned int v, unsigned int align) { return (v + align - 1) & ~(align - 1); }

// Keeps len bytes inside one page: when the last byte falls in a later page than start, the spot
// moves to that page's beginning. With 4096-byte pages, a start at offset 4090 and len 16 ends at
// 4105, so the result is 4096; a start at offset 100 is returned unchanged.
u8 *ablkcipher_get_spot(u8 *start, unsigned int len) {
  u8 *end_page = reinterpret_cast<u8 *>(reinterpret_cast<unsigned long>(start + len - 1) & PAGE_MASK);
  return end_page > start ? end_page : start;
}

// A deferred write-back of a slow step: the block waits in data.
struct ablkcipher_buffer {
  list_head entry;
  // A copy of the output position, not a pointer, because walk->out moves on before the write-back
  // happens.
  scatter_walk dst;
  unsigned int len;
  // Points into the same allocation, behind this struct, so freeing the struct frees the data too.
  void *data;
};

void ablkcipher_buffer_write(ablkcipher_buffer *p) { scatterwalk_copychunks(p->data, &p->dst, p->len, 1); }

// Has to run before walk->out advances past the block, as the position is recorded here. Adding at
// the tail keeps the write-backs in output order.
void ablkcipher_queue_write(ablkcipher_walk *walk, ablkcipher_buffer *p) {
  p->dst = walk->out;
  list_add_tail(&p->entry, &walk->buffers);
}

// Moves walk->out past a bounced block, which may span scatterlist entries. With 10 bytes left in
// the entry and bsize 16, the loop subtracts 10, restarts on the next entry and advances the other
// 6. walk->in needs no such step, since the copy into the buffer already moved it.
unsigned int ablkcipher_done_slow(ablkcipher_walk *walk, unsigned int bsize) {
  unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
  unsigned int n = bsize;
  for (;;) {
    if (len_this_page > n)
      len_this_page = n;
    scatterwalk_advance(&walk->out, n);
    if (n == len_this_page)
      break;
    n -= len_this_page;
    scatterwalk_start(&walk->out, sg_next(walk->out.sg));
    len_this_page = scatterwalk_pagelen(&walk->out);
  }
  return bsize;
}

unsigned int ablkcipher_done_fast(ablkcipher_walk *walk, unsigned int n) {
  scatterwalk_advance(&walk->in, n);
  scatterwalk_advance(&walk->out, n);
  return n;
}

int ablkcipher_walk_next(ablkcipher_request *req, ablkcipher_walk *walk);

int ablkcipher_next_slow(ablkcipher_request *req, ablkcipher_walk *walk, unsigned int bsize, unsigned int alignmask,
                         u8 **src_p, u8 **dst_p) {
  unsigned int aligned_bsize = align_up(bsize, alignmask + 1);
  // Room for the block plus what alignment and the page spot may skip. With bsize 16, alignmask 15
  // and CRYPTO_MINALIGN at least 16 this is 48 - 16 + 0 = 32 bytes.
  unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
  auto *p = static_cast<ablkcipher_buffer *>(kmalloc(sizeof(ablkcipher_buffer) + n, GFP_ATOMIC));
  if (!p)
    return ablkcipher_walk_done(req, walk, -ENOMEM);
  u8 *base = reinterpret_cast<u8 *>(p + 1);
  u8 *dst = ablkcipher_get_spot(align_ptr(base, alignmask + 1), bsize);
  u8 *src = dst;  // one aligned spot serves both directions
  p->len = bsize;
  p->data = dst;
  scatterwalk_copychunks(src, &walk->in, bsize, 0);
  ablkcipher_queue_write(walk, p);
  walk->nbytes = bsize;
  walk->flags |= BLKCIPHER_WALK_SLOW;
  *src_p = src;
  *dst_p = dst;
  return 0;
}

// Moves a misaligned IV into an aligned buffer, past two block-sized spots. walk->iv then points
// inside iv_buffer rather than at its start, so iv_buffer is the pointer to free.
// ablkcipher_walk_done copies the IV back to req->info before freeing it.
int ablkcipher_copy_iv(ablkcipher_walk *walk, crypto_tfm *tfm, unsigned int alignmask) {
  unsigned int bs = walk->blocksize;
  unsigned int ivsize = tfm->crt_u.ablkcipher.ivsize;
  unsigned int aligned_bs = align_up(bs, alignmask + 1);
  unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
  size += alignmask & ~(CRYPTO_MINALIGN - 1);
  walk->iv_buffer = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
  if (!walk->iv_buffer)
    return -ENOMEM;
  u8 *iv = align_ptr(walk->iv_buffer, alignmask + 1);
  iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
  iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
  iv = ablkcipher_get_spot(iv, ivsize);
  memcpy(iv, walk->iv, ivsize);
  walk->iv = iv;
  return 0;
}

int ablkcipher_next_fast(ablkcipher_walk *walk) {
  walk->src.page = scatterwalk_page(&walk->in);
  // An entry's offset may exceed a page: with 4096-byte pages, 5000 becomes offset 904 in the page
  // scatterwalk_page picks.
  walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.page = scatterwalk_page(&walk->out);
  walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
  return 0;
}

int ablkcipher_walk_next(ablkcipher_request *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int n = walk->total;
  // A total that is not a multiple of the block size is noticed here at its tail, after the whole
  // blocks were handed out.
  if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
    req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
    return ablkcipher_walk_done(req, walk, -EINVAL);
  }
  // The flag describes a single step; left set, it would make ablkcipher_walk_done treat a direct
  // step as a bounced one.
  walk->flags &= ~BLKCIPHER_WALK_SLOW;
  u8 *src = nullptr, *dst = nullptr;
  unsigned int bsize = min(walk->blocksize, n);
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  // A block is bounced when fewer than bsize contiguous bytes remain on either side or a position
  // is misaligned. With 10 bytes left in the input page and 16-byte blocks, this step covers
  // exactly one block.
  if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
    int err = ablkcipher_next_slow(req, walk, bsize, alignmask, &src, &dst);
    if (!err) {
      walk->src.page = virt_to_page(src);
      walk->dst.page = virt_to_page(dst);
      walk->src.offset = reinterpret_cast<unsigned long>(src) & (PAGE_SIZE - 1);
      walk->dst.offset = reinterpret_cast<unsigned long>(dst) & (PAGE_SIZE - 1);
    }
    return err;
  }
  walk->nbytes = n;
  return ablkcipher_next_fast(walk);
}

int ablkcipher_walk_first(ablkcipher_request *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  if (WARN_ON_ONCE_AT("crypto/ablkcipher", 270, in_irq()))
    return -EDEADLK;
  walk->iv = static_cast<u8 *>(req->info);
  walk->nbytes = walk->total;
  // An empty request returns with nbytes 0 before anything is allocated, so no
  // ablkcipher_walk_done call is needed.
  if (unlikely(!walk->total))
    return 0;
  // ablkcipher_walk_done frees this pointer unconditionally, so it must be null when no copy is
  // made.
  walk->iv_buffer = nullptr;
  unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & alignmask)) {
    int err = ablkcipher_copy_iv(walk, tfm, alignmask);
    if (err)
      return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return ablkcipher_walk_next(req, walk);
}

}  // namespace

// A walk that ended in an error leaves its queued buffers on the list as well;
// ablkcipher_walk_done does not release them.
void __ablkcipher_walk_complete(ablkcipher_walk *walk) {
  ablkcipher_buffer *p, *tmp;
  list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
    ablkcipher_buffer_write(p);
    list_del(&p->entry);
    kfree(p);
  }
}

// A non-negative err is the number of bytes the caller left unprocessed; a negative one ends the
// walk and is returned. With total and nbytes 40 and err 8, n is 32 and 8 bytes remain for the
// next step.
int ablkcipher_walk_done(ablkcipher_request *req, ablkcipher_walk *walk, int err) {
  crypto_tfm *tfm = req->base.tfm;
  unsigned int nbytes = 0;
  if (likely(err >= 0)) {
    unsigned int n = walk->nbytes - err;
    if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
      n = ablkcipher_done_fast(walk, n);
    } else if (WARN_ON_AT("crypto/ablkcipher", 117, err)) {
      // A bounced step must be consumed whole. nbytes is still 0 here, so the jump ends the walk.
      err = -EINVAL;
      goto err;
    } else {
      n = ablkcipher_done_slow(walk, n);
    }
    nbytes = walk->total - n;
    err = 0;
  }
  scatterwalk_done(&walk->in, 0, nbytes);
  scatterwalk_done(&walk->out, 1, nbytes);
err:
  walk->total = nbytes;
  walk->nbytes = nbytes;
  if (nbytes) {
    if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
      cond_resched();
    return ablkcipher_walk_next(req, walk);
  }
  if (walk->iv != req->info)
    memcpy(req->info, walk->iv, tfm->crt_u.ablkcipher.ivsize);
  kfree(walk->iv_buffer);
  walk->iv_buffer = nullptr;
  return err;
}

int ablkcipher_walk_phys(ablkcipher_request *req, ablkcipher_walk *walk) {
  // Must be set before the walk starts: it decides the size of bounced steps and the layout of the
  // IV copy.
  walk->blocksize = crypto_tfm_alg_blocksize(req->base.tfm);
  return ablkcipher_walk_first(req, walk);
}

namespace {

int setkey_unaligned(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *t = crypto_ablkcipher_tfm(tfm);
  ablkcipher_alg *cipher = &t->__crt_alg->cra_u.ablkcipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(t);
  // Aligning skips at most alignmask bytes, so the key fits wherever the allocation starts.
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

int setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
  crypto_tfm *t = crypto_ablkcipher_tfm(tfm);
  ablkcipher_alg *cipher = &t->__crt_alg->cra_u.ablkcipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(t);
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    t->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (reinterpret_cast<unsigned long>(key) & alignmask)
    return setkey_unaligned(tfm, key, keylen);
  return cipher->setkey(tfm, key, keylen);
}

unsigned int crypto_ablkcipher_ctxsize(crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

int init_ops(crypto_tfm *tfm, bool giv) {
  ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
  ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
  if (alg->ivsize > CRYPTO_MAX_BLOCKSIZE)
    return -EINVAL;
  // A GENIV algorithm behind a givcipher handle gets its own setkey directly; otherwise the
  // wrapper checks the key length and realigns the key first.
  crt->setkey = (giv && (tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV)) ? alg->setkey : setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}
int crypto_init_ablkcipher_ops(crypto_tfm *tfm, u32, u32) { return init_ops(tfm, false); }
int crypto_init_givcipher_ops(crypto_tfm *tfm, u32, u32) { return init_ops(tfm, true); }

void show(seq_file *m, crypto_alg *alg, const char *type, const char *geniv_default) {
  ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;
  seq_printf(m, "type         : %s\n", type);
  seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
  seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
  seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
  seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: geniv_default);
}
void crypto_ablkcipher_show(seq_file *m, crypto_alg *alg) { show(m, alg, "ablkcipher", "<default>"); }
void crypto_givcipher_show(seq_file *m, crypto_alg *alg) { show(m, alg, "givcipher", "<built-in>"); }

}  // namespace

const crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
};

const crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
};

}  // namespace zavik
