// The synchronous compressor type and the adapter that serves asynchronous
// handles from it. One pair of 128 KiB scratch buffers per processor, made
// with the first handle and freed with the last, stages every request.
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include <crypto/acompress.h>
#include <crypto/scatterwalk.h>

#include "internal.h"

namespace zavik {

namespace {

// One processor in this system: one buffer in each table.
void *scomp_src_scratches;
void *scomp_dst_scratches;
unsigned int scomp_scratch_users;
// Guards both buffer pointers and the user count as one unit, so a handle opened while the last
// one closes finds either both buffers or neither.
DEFINE_MUTEX(scomp_lock);

void crypto_scomp_free_scratches() {
  vfree(scomp_src_scratches);
  vfree(scomp_dst_scratches);
  scomp_src_scratches = nullptr;
  scomp_dst_scratches = nullptr;
}

// Testing the source pointer alone is enough, because the two are set and cleared as a pair: if
// the second allocation fails, the first is given back. Call it with scomp_lock held.
int crypto_scomp_alloc_all_scratches() {
  if (!scomp_src_scratches) {
    scomp_src_scratches = vmalloc(SCOMP_SCRATCH_SIZE);
    if (!scomp_src_scratches)
      return -ENOMEM;
    scomp_dst_scratches = vmalloc(SCOMP_SCRATCH_SIZE);
    if (!scomp_dst_scratches) {
      crypto_scomp_free_scratches();
      return -ENOMEM;
    }
  }
  return 0;
}

int crypto_scomp_init_tfm(crypto_tfm *) {
  mutex_lock(&scomp_lock);
  int ret = crypto_scomp_alloc_all_scratches();
  // Counted on success alone, so a failed open leaves nothing for crypto_exit_scomp_ops_async to
  // undo.
  if (!ret)
    scomp_scratch_users++;
  mutex_unlock(&scomp_lock);
  return ret;
}

void crypto_scomp_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : scomp\n"); }

scomp_alg *crypto_scomp_alg(crypto_scomp *tfm) { return container_of(tfm->base.__crt_alg, scomp_alg, base); }

void crypto_exit_scomp_ops_async(crypto_tfm *tfm) {
  auto **ctx = static_cast<crypto_scomp **>(crypto_tfm_ctx(tfm));
  // The inner handle goes first and the count drops afterwards, so the buffers outlive the handle
  // that was counted for them.
  crypto_free_tfm(&(*ctx)->base);
  mutex_lock(&scomp_lock);
  if (!--scomp_scratch_users)
    crypto_scomp_free_scratches();
  mutex_unlock(&scomp_lock);
}

// Accepts null, and skips entries without a page, which lets crypto_scomp_sg_alloc hand it a
// partly filled list.
void crypto_scomp_sg_free(scatterlist *sgl) {
  if (!sgl)
    return;
  for (scatterlist *sg = sgl; sg; sg = sg_next(sg)) {
    page *p = sg_page(sg);
    if (p)
      __free_page(p);
  }
  kfree(sgl);
}

// A list of whole pages covering size bytes, allocated without sleeping.
scatterlist *crypto_scomp_sg_alloc(unsigned int size) {
  // Rounds up to whole pages, with at least one. With 4 KiB pages, 4096 bytes take one entry, 4097
  // take two, and 0 still takes one.
  unsigned int n = size ? (size + PAGE_SIZE - 1) / PAGE_SIZE : 1;
  auto *sgl = static_cast<scatterlist *>(kmalloc_array(n, sizeof(scatterlist), GFP_ATOMIC));
  if (!sgl)
    return nullptr;
  sg_init_table(sgl, n);
  for (unsigned int i = 0; i < n; i++) {
    page *p = alloc_page(GFP_ATOMIC);
    if (!p) {
      // Free the pages allocated so far: the list ends where they end.
      if (i)
        sg_mark_end(&sgl[i - 1]);
      else
        sg_assign_page(&sgl[0], nullptr);
      crypto_scomp_sg_free(sgl);
      return nullptr;
    }
    // Every entry is a full page long, so the list may hold more than was asked for: 5000 bytes
    // give 8192 of room. The valid length is in req->dlen, not in the list.
    sg_set_page(&sgl[i], p, PAGE_SIZE, 0);
  }
  return sgl;
}

int scomp_acomp_comp_decomp(acomp_req *req, int dir) {
  crypto_acomp *tfm = crypto_acomp_reqtfm(req);
  auto **tfm_ctx = static_cast<crypto_scomp **>(crypto_tfm_ctx(crypto_acomp_tfm(tfm)));
  crypto_scomp *scomp = *tfm_ctx;
  // The algorithm's working context, put there by crypto_acomp_scomp_alloc_ctx, which has to run
  // on the request before this.
  void *ctx = req->__ctx[0];
  if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
    return -EINVAL;
  // A zero dlen is accepted only together with a null dst, where it means that the caller sets no
  // limit.
  if (req->dst && !req->dlen)
    return -EINVAL;
  // The algorithm writes into the scratch buffer, so the limit it is told must not exceed that
  // buffer: a dlen of 200000 becomes 131072.
  if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
    req->dlen = SCOMP_SCRATCH_SIZE;
  auto *scratch_src = static_cast<u8 *>(scomp_src_scratches);
  auto *scratch_dst = static_cast<u8 *>(scomp_dst_scratches);
  scatterwalk_map_and_copy(scratch_src, req->src, 0, req->slen, SCATTERWALK_FROM_SG);
  scomp_alg *alg = crypto_scomp_alg(scomp);
  // dlen is the room available on the way in and the length produced on the way out; the
  // allocation and copy below depend on the second meaning.
  int ret = dir ? alg->compress(scomp, scratch_src, req->slen, scratch_dst, &req->dlen, ctx)
                : alg->decompress(scomp, scratch_src, req->slen, scratch_dst, &req->dlen, ctx);
  if (ret)
    return ret;
  // Allocating after the operation lets the list fit the real output instead of the limit. The
  // caller gives it back through dst_free.
  if (!req->dst) {
    req->dst = crypto_scomp_sg_alloc(req->dlen);
    if (!req->dst)
      return -ENOMEM;
  }
  scatterwalk_map_and_copy(scratch_dst, req->dst, 0, req->dlen, SCATTERWALK_TO_SG);
  return 0;
}

int scomp_acomp_compress(acomp_req *req) { return scomp_acomp_comp_decomp(req, 1); }
int scomp_acomp_decompress(acomp_req *req) { return scomp_acomp_comp_decomp(req, 0); }

}  // namespace

const crypto_type crypto_scomp_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_scomp_init_tfm,
    .show = crypto_scomp_show,
    .type = CRYPTO_ALG_TYPE_SCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = 0,
};

int crypto_init_scomp_ops_async(crypto_tfm *tfm) {
  crypto_alg *calg = tfm->__crt_alg;
  crypto_acomp *crt = __crypto_acomp_tfm(tfm);
  // The inner handle needs its own reference on the algorithm, so it is returned below if creating
  // that handle fails.
  if (!crypto_mod_get(calg))
    return -EAGAIN;
  void *scomp = crypto_create_tfm(calg, &crypto_scomp_type);
  if (IS_ERR(scomp)) {
    crypto_mod_put(calg);
    return PTR_ERR<int>(scomp);
  }
  *static_cast<crypto_scomp **>(crypto_tfm_ctx(tfm)) = static_cast<crypto_scomp *>(scomp);
  // Installed once the context holds a valid inner handle, since the exit function dereferences it
  // without a test.
  tfm->exit = crypto_exit_scomp_ops_async;
  crt->compress = scomp_acomp_compress;
  crt->decompress = scomp_acomp_decompress;
  crt->dst_free = crypto_scomp_sg_free;
  // Room for the one context pointer kept in __ctx[0].
  crt->reqsize = sizeof(void *);
  return 0;
}

// On failure the result is null, but __ctx[0] keeps the error pointer; crypto_acomp_scomp_free_ctx
// tests for that and for null before freeing.
acomp_req *crypto_acomp_scomp_alloc_ctx(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_scomp *scomp = *static_cast<crypto_scomp **>(crypto_tfm_ctx(crypto_acomp_tfm(acomp)));
  void *ctx = crypto_scomp_alg(scomp)->alloc_ctx(scomp);
  req->__ctx[0] = ctx;
  return IS_ERR(ctx) ? nullptr : req;
}

void crypto_acomp_scomp_free_ctx(acomp_req *req) {
  crypto_acomp *acomp = crypto_acomp_reqtfm(req);
  crypto_scomp *scomp = *static_cast<crypto_scomp **>(crypto_tfm_ctx(crypto_acomp_tfm(acomp)));
  void *ctx = req->__ctx[0];
  if (ctx && !IS_ERR(ctx))
    crypto_scomp_alg(scomp)->free_ctx(scomp, ctx);
}

int crypto_register_scomp(scomp_alg *alg) {
  crypto_alg *base = &alg->base;
  base->cra_type = &crypto_scomp_type;
  // The old type bits are cleared first, as OR-ing onto them could produce a different type.
  base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->cra_flags |= CRYPTO_ALG_TYPE_SCOMPRESS;
  return crypto_register_alg(base);
}

int crypto_unregister_scomp(scomp_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_scomps(scomp_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_scomp(&algs[i]);
    if (ret)
      goto err;
  }
  return 0;
err:
  // Entry i itself failed, so undoing starts one below it: a failure at index 2 unregisters 1,
  // then 0.
  for (--i; i >= 0; --i)
    crypto_unregister_scomp(&algs[i]);
  return ret;
}

void crypto_unregister_scomps(scomp_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i)
    crypto_unregister_scomp(&algs[i]);
}

}  // namespace zavik
