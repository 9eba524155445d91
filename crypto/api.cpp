// The algorithm registry's lookup side: the list search, module loading
// with request larvals that concurrent lookups share, and transform
// allocation with its retry loop.
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/notifier.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

crypto_alg *crypto_mod_get(crypto_alg *alg) {
  return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg *alg) {
  module *mod = alg->cra_module;
  crypto_alg_put(alg);
  module_put(mod);
}

namespace {

// One pass over the list; crypto_alg_sem held. Newest entries come first,
// so of equal priorities the one registered last wins.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  crypto_alg *alg, *q = nullptr;
  int best = -2;
  list_for_each_entry(alg, &crypto_alg_list, cra_list) {
    if (crypto_is_moribund(alg) || ((alg->cra_flags ^ type) & mask))
      continue;
    if (crypto_is_larval(alg) && !crypto_is_test_larval(reinterpret_cast<crypto_larval *>(alg)) &&
        reinterpret_cast<crypto_larval *>(alg)->mask != mask)
      continue;
    bool exact = !strcmp(alg->cra_driver_name, name);
    bool fuzzy = !strcmp(alg->cra_name, name) && alg->cra_priority > best;
    if (!exact && !fuzzy)
      continue;
    if (!crypto_mod_get(alg))
      continue;
    best = alg->cra_priority;
    if (q)
      crypto_mod_put(q);
    q = alg;
    if (exact)
      break;
  }
  return q;
}

crypto_alg *crypto_larval_wait(crypto_alg *alg) {
  auto *larval = reinterpret_cast<crypto_larval *>(alg);
  long timeout = wait_for_completion_killable_timeout(&larval->completion, 60 * HZ);
  alg = larval->adult;
  if (timeout < 0)
    alg = ERR_PTR<crypto_alg>(-EINTR);
  else if (!timeout)
    alg = ERR_PTR<crypto_alg>(-ETIMEDOUT);
  else if (!alg)
    alg = ERR_PTR<crypto_alg>(-ENOENT);
  else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
    alg = ERR_PTR<crypto_alg>(-EAGAIN);
  else if (!crypto_mod_get(alg))
    alg = ERR_PTR<crypto_alg>(-EAGAIN);
  crypto_mod_put(&larval->alg);
  return alg;
}

// Inserts a request larval for name unless someone registered or inserted
// one meanwhile; returns what the caller should use (maybe after waiting).
crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask) {
  crypto_larval *larval = crypto_larval_alloc(name, type, mask);
  if (IS_ERR(larval))
    return ERR_CAST<crypto_alg>(larval);
  atomic_set(&larval->alg.cra_refcnt, 2);
  down_write(&crypto_alg_sem);
  crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
  if (!alg) {
    alg = &larval->alg;
    list_add(&alg->cra_list, &crypto_alg_list);
  }
  up_write(&crypto_alg_sem);
  if (alg != &larval->alg) {
    kfree(larval);
    if (crypto_is_larval(alg))
      alg = crypto_larval_wait(alg);
  }
  return alg;
}

}  // namespace

void crypto_larval_destroy(crypto_alg *alg) {
  auto *larval = reinterpret_cast<crypto_larval *>(alg);
  BUG_ON(!crypto_is_larval(alg));
  if (larval->adult)
    crypto_mod_put(larval->adult);
  kfree(larval);
}

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask) {
  auto *larval = static_cast<crypto_larval *>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
  if (!larval)
    return ERR_PTR<crypto_larval>(-ENOMEM);
  larval->mask = mask;
  larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
  larval->alg.cra_priority = -1;
  larval->alg.cra_destroy = crypto_larval_destroy;
  strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
  init_completion(&larval->completion);
  return larval;
}

void crypto_larval_kill(crypto_alg *alg) {
  auto *larval = reinterpret_cast<crypto_larval *>(alg);
  down_write(&crypto_alg_sem);
  list_del(&alg->cra_list);
  up_write(&crypto_alg_sem);
  complete_all(&larval->completion);
  crypto_alg_put(alg);
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  down_read(&crypto_alg_sem);
  crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
  up_read(&crypto_alg_sem);
  return alg;
}

crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask) {
  if (!name)
    return ERR_PTR<crypto_alg>(-ENOENT);
  type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
  mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
  crypto_alg *alg = crypto_alg_lookup(name, type, mask);
  if (!alg && !(mask & CRYPTO_NOLOAD)) {
    __request_module(true, "crypto-%s", name);
    if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
      __request_module(true, "crypto-%s-all", name);
    alg = crypto_alg_lookup(name, type, mask);
  }
  if (alg)
    return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
  return crypto_larval_add(name, type, mask);
}

int crypto_probing_notify(unsigned long val, void *v) {
  int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  if (ok == NOTIFY_DONE) {
    __request_module(true, "cryptomgr");
    ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  }
  return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask) {
  if (!((type | mask) & CRYPTO_ALG_TESTED)) {
    type |= CRYPTO_ALG_TESTED;
    mask |= CRYPTO_ALG_TESTED;
  }
  // Internal algorithms only for callers that name the bit in their type.
  if (!((type | mask) & CRYPTO_ALG_INTERNAL))
    mask |= CRYPTO_ALG_INTERNAL;
  crypto_alg *larval = crypto_larval_lookup(name, type, mask);
  if (IS_ERR(larval) || !crypto_is_larval(larval))
    return larval;
  crypto_alg *alg;
  if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
    alg = crypto_larval_wait(larval);
  } else {
    crypto_mod_put(larval);
    alg = ERR_PTR<crypto_alg>(-ENOENT);
  }
  crypto_larval_kill(larval);
  return alg;
}

int crypto_has_alg(const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg))
    return 0;
  crypto_mod_put(alg);
  return 1;
}

crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask) {
  if (frontend) {
    type &= frontend->maskclear;
    mask &= frontend->maskclear;
    type |= frontend->type;
    mask |= frontend->maskset;
    if (frontend->lookup)
      return frontend->lookup(alg_name, type, mask);
  }
  return crypto_alg_mod_lookup(alg_name, type, mask);
}

int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask) {
  crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
  if (IS_ERR(alg))
    return 0;
  crypto_mod_put(alg);
  return 1;
}

// Marks alg dying so that the allocation loop's next lookup skips it. Nothing
// ever clears the mark: registering again clears only the dead flag, so an
// algorithm whose transform build once said -EAGAIN stays hidden.
void crypto_shoot_alg(crypto_alg *alg) {
  down_write(&crypto_alg_sem);
  alg->cra_flags |= CRYPTO_ALG_DYING;
  up_write(&crypto_alg_sem);
}

unsigned int crypto_alg_extsize(crypto_alg *alg) {
  return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

namespace {

unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
  unsigned int len = alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1);
  if (alg->cra_type)
    return len + alg->cra_type->ctxsize(alg, type, mask);
  switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
    case CRYPTO_ALG_TYPE_COMPRESS:
      return len + alg->cra_ctxsize;
    default:
      BUG();
  }
}

int crypto_init_ops(crypto_tfm *tfm, u32 type, u32 mask) {
  const crypto_type *type_obj = tfm->__crt_alg->cra_type;
  if (type_obj)
    return type_obj->init(tfm, type, mask);
  switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
      return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS:
      return crypto_init_compress_ops(tfm);
    default:
      BUG();
  }
}

void crypto_exit_ops(crypto_tfm *tfm) {
  if (tfm->__crt_alg->cra_type && tfm->exit)
    tfm->exit(tfm);
}

// Steps shared by both ways of building: the algorithm's own init unless
// the frontend took over the exit slot; -EAGAIN marks the algorithm dying.
int crypto_finish_tfm(crypto_tfm *tfm, int err, bool exit_on_fail) {
  crypto_alg *alg = tfm->__crt_alg;
  if (!err && !tfm->exit && alg->cra_init) {
    err = alg->cra_init(tfm);
    if (err && exit_on_fail)
      crypto_exit_ops(tfm);
  }
  if (err == -EAGAIN)
    crypto_shoot_alg(alg);
  return err;
}

}  // namespace

crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask) {
  unsigned int tfm_size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
  auto *tfm = static_cast<crypto_tfm *>(kzalloc(tfm_size, GFP_KERNEL));
  if (!tfm)
    return ERR_PTR<crypto_tfm>(-ENOMEM);
  tfm->__crt_alg = alg;
  int err = crypto_init_ops(tfm, type, mask);
  err = crypto_finish_tfm(tfm, err, true);
  if (err) {
    kfree(tfm);
    return ERR_PTR<crypto_tfm>(err);
  }
  return tfm;
}

crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask) {
  for (;;) {
    crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
    if (IS_ERR(alg))
      return ERR_CAST<crypto_tfm>(alg);
    crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
    if (!IS_ERR(tfm))
      return tfm;
    crypto_mod_put(alg);
    if (PTR_ERR(tfm) != -EAGAIN)
      return tfm;
    if (fatal_signal_pending(current))
      return ERR_PTR<crypto_tfm>(-EINTR);
  }
}

void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend) {
  unsigned int tfmsize = frontend->tfmsize;
  unsigned int total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg);
  auto *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
  if (!mem)
    return ERR_PTR(-ENOMEM);
  auto *tfm = reinterpret_cast<crypto_tfm *>(mem + tfmsize);
  tfm->__crt_alg = alg;
  int err = frontend->init_tfm(tfm);
  err = crypto_finish_tfm(tfm, err, true);
  if (err) {
    kfree(mem);
    return ERR_PTR(err);
  }
  return mem;
}

void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask) {
  for (;;) {
    crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
    if (IS_ERR(alg))
      return alg;
    void *tfm = crypto_create_tfm(alg, frontend);
    if (!IS_ERR(tfm))
      return tfm;
    crypto_mod_put(alg);
    if (PTR_ERR(tfm) != -EAGAIN)
      return tfm;
    if (fatal_signal_pending(current))
      return ERR_PTR(-EINTR);
  }
}

void crypto_destroy_tfm(void *mem, crypto_tfm *tfm) {
  if (unlikely(!mem))
    return;
  crypto_alg *alg = tfm->__crt_alg;
  if (!tfm->exit && alg->cra_exit)
    alg->cra_exit(tfm);
  crypto_exit_ops(tfm);
  crypto_mod_put(alg);
  kzfree(mem);
}

}  // namespace zavik
