// Registry internals shared by the crypto API's own files: the larval
// placeholder, list search and the test-stage helpers.
#pragma once

#include <crypto/algapi.h>
#include <zavik/completion.h>
#include <zavik/init.h>
#include <zavik/crypto.h>

namespace zavik {

struct seq_operations;

// A placeholder in the algorithm list: a request larval (empty driver name,
// priority -1) while a name is being loaded, or a test larval while a new
// registration waits for its test result.
struct alignas(CRYPTO_MINALIGN) crypto_larval {
  crypto_alg alg;
  crypto_alg *adult;  // the answer, with a reference, or NULL
  ::zavik::completion completion;
  u32 mask;
};

inline bool crypto_is_larval(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
inline bool crypto_is_dead(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
inline bool crypto_is_moribund(const crypto_alg *alg) {
  return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
inline bool crypto_is_test_larval(const crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }

inline crypto_alg *crypto_alg_get(crypto_alg *alg) {
  atomic_inc(&alg->cra_refcnt);
  return alg;
}
inline void crypto_alg_put(crypto_alg *alg) {
  if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
    alg->cra_destroy(alg);
}

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_larval_destroy(crypto_alg *alg);
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_shoot_alg(crypto_alg *alg);

// Registration's checks and test larval, crypto_alg_sem held for writing.
crypto_larval *__crypto_register_alg(crypto_alg *alg);
void crypto_wait_for_test(crypto_larval *larval);
int crypto_check_alg(crypto_alg *alg);
void crypto_destroy_instance(crypto_alg *alg);

// Transform slot initialisers of the two plain types.
int crypto_init_cipher_ops(crypto_tfm *tfm);
int crypto_init_compress_ops(crypto_tfm *tfm);

// /proc/crypto.
void crypto_init_proc();
void crypto_exit_proc();

}  // namespace zavik

namespace zavik {

// Start-up: the device-level registrations run in this order after the
// other device initcalls, so the list reads newest first as deflate's,
// arc4's, then aes.
#if defined(ZAVIK_TARGET)
#define crypto_initcall(fn, ord) __define_initcall_ordered(fn, 6, ord)
#else
#define crypto_initcall(fn, ord)
#endif
int crypto_wq_init();
int crypto_algapi_init();
int aes_init();
int arc4_init();
int deflate_mod_init();
const seq_operations *crypto_proc_seq_ops();

}  // namespace zavik
