// The crypto API's functions, tables and lists exported to modules (templates,
// further algorithms and a test manager come from them).
#include <zavik/module.h>
#include <zavik/notifier.h>
#include <zavik/rwsem.h>
#include <zavik/workqueue.h>

#include <crypto/acompress.h>
#include <crypto/aes.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>

#include "internal.h"

namespace zavik {

// Makes the listed functions and objects linkable from loadable modules; no code runs here. Each
// entry needs a visible declaration from the headers above and a definition elsewhere in the
// kernel. Dropping or renaming an entry stops modules that use that symbol from loading, so the
// list acts as an interface. Some entries are variables rather than functions, and their users
// must follow the locking or set-up order that goes with them.
EXPORT_SYMBOL(crypto_alg_list);
// Needed beside the list: a module that walks crypto_alg_list must hold this semaphore for the
// whole walk, as the /proc reader does.
EXPORT_SYMBOL(crypto_alg_sem);
EXPORT_SYMBOL(crypto_chain);
EXPORT_SYMBOL(crypto_mod_get);
EXPORT_SYMBOL(crypto_mod_put);
EXPORT_SYMBOL(crypto_alg_mod_lookup);
EXPORT_SYMBOL(crypto_has_alg);
EXPORT_SYMBOL(crypto_find_alg);
EXPORT_SYMBOL(crypto_type_has_alg);
EXPORT_SYMBOL(crypto_alloc_base);
EXPORT_SYMBOL(__crypto_alloc_tfm);
EXPORT_SYMBOL(crypto_create_tfm);
EXPORT_SYMBOL(crypto_alloc_tfm);
EXPORT_SYMBOL(crypto_destroy_tfm);
EXPORT_SYMBOL(crypto_alg_extsize);
// This entry and the five after it are declared in internal.h, so their signatures matter outside
// the crypto directory too.
EXPORT_SYMBOL(crypto_larval_alloc);
EXPORT_SYMBOL(crypto_larval_kill);
EXPORT_SYMBOL(crypto_alg_lookup);
EXPORT_SYMBOL(crypto_larval_lookup);
EXPORT_SYMBOL(crypto_probing_notify);
EXPORT_SYMBOL(crypto_shoot_alg);
EXPORT_SYMBOL(crypto_register_alg);
EXPORT_SYMBOL(crypto_unregister_alg);
// The array forms take a count with the array, which must match its real length.
EXPORT_SYMBOL(crypto_register_algs);
EXPORT_SYMBOL(crypto_unregister_algs);
EXPORT_SYMBOL(crypto_alg_tested);
EXPORT_SYMBOL(crypto_register_notifier);
EXPORT_SYMBOL(crypto_unregister_notifier);
EXPORT_SYMBOL(crypto_register_template);
EXPORT_SYMBOL(crypto_unregister_template);
EXPORT_SYMBOL(crypto_lookup_template);
EXPORT_SYMBOL(crypto_get_attr_type);
EXPORT_SYMBOL(crypto_check_attr_type);
EXPORT_SYMBOL(crypto_attr_alg_name);
EXPORT_SYMBOL(crypto_attr_alg2);
EXPORT_SYMBOL(crypto_attr_u32);
EXPORT_SYMBOL(crypto_inst_setname);
EXPORT_SYMBOL(crypto_alloc_instance2);
EXPORT_SYMBOL(crypto_alloc_instance);
EXPORT_SYMBOL(crypto_register_instance);
EXPORT_SYMBOL(crypto_unregister_instance);
EXPORT_SYMBOL(crypto_init_spawn);
EXPORT_SYMBOL(crypto_init_spawn2);
EXPORT_SYMBOL(crypto_grab_spawn);
EXPORT_SYMBOL(crypto_drop_spawn);
EXPORT_SYMBOL(crypto_spawn_tfm);
EXPORT_SYMBOL(crypto_spawn_tfm2);
EXPORT_SYMBOL(crypto_remove_spawns);
EXPORT_SYMBOL(crypto_remove_final);
// The queue functions take no lock of their own. A module has to serialise its enqueue, dequeue
// and search calls on one queue.
EXPORT_SYMBOL(crypto_init_queue);
EXPORT_SYMBOL(crypto_enqueue_request);
EXPORT_SYMBOL(crypto_dequeue_request);
EXPORT_SYMBOL(crypto_tfm_in_queue);
EXPORT_SYMBOL(__crypto_xor);
EXPORT_SYMBOL(crypto_inc);
// Returns zero for equal buffers and nonzero otherwise; the nonzero value gives no ordering,
// unlike memcmp.
EXPORT_SYMBOL(__crypto_memneq);
EXPORT_SYMBOL(scatterwalk_copychunks);
EXPORT_SYMBOL(scatterwalk_ffwd);
EXPORT_SYMBOL(scatterwalk_map_and_copy);
EXPORT_SYMBOL(crypto_blkcipher_type);
EXPORT_SYMBOL(crypto_ablkcipher_type);
EXPORT_SYMBOL(crypto_givcipher_type);
EXPORT_SYMBOL(blkcipher_walk_done);
EXPORT_SYMBOL(blkcipher_walk_virt);
EXPORT_SYMBOL(blkcipher_walk_phys);
EXPORT_SYMBOL(blkcipher_walk_virt_block);
EXPORT_SYMBOL(ablkcipher_walk_done);
EXPORT_SYMBOL(ablkcipher_walk_phys);
EXPORT_SYMBOL(__ablkcipher_walk_complete);
EXPORT_SYMBOL(crypto_alloc_skcipher);
EXPORT_SYMBOL(crypto_has_skcipher2);
EXPORT_SYMBOL(crypto_grab_skcipher);
EXPORT_SYMBOL(crypto_register_skcipher);
EXPORT_SYMBOL(crypto_unregister_skcipher);
EXPORT_SYMBOL(crypto_register_skciphers);
EXPORT_SYMBOL(crypto_unregister_skciphers);
EXPORT_SYMBOL(skcipher_register_instance);
EXPORT_SYMBOL(crypto_alloc_acomp);
EXPORT_SYMBOL(acomp_request_alloc);
EXPORT_SYMBOL(acomp_request_free);
EXPORT_SYMBOL(crypto_register_acomp);
EXPORT_SYMBOL(crypto_unregister_acomp);
EXPORT_SYMBOL(crypto_register_acomps);
EXPORT_SYMBOL(crypto_unregister_acomps);
EXPORT_SYMBOL(crypto_register_scomp);
EXPORT_SYMBOL(crypto_unregister_scomp);
EXPORT_SYMBOL(crypto_register_scomps);
EXPORT_SYMBOL(crypto_unregister_scomps);
// crypto_rng_type itself is not exported. Modules get it through crypto_alloc_rng and
// crypto_register_rng, which fill it in.
EXPORT_SYMBOL(crypto_alloc_rng);
EXPORT_SYMBOL(crypto_rng_reset);
// The exported object is a pointer, null until crypto_get_default_rng first succeeds. Use it only
// between a successful get and its matching put.
EXPORT_SYMBOL(crypto_default_rng);
EXPORT_SYMBOL(crypto_get_default_rng);
EXPORT_SYMBOL(crypto_put_default_rng);
EXPORT_SYMBOL(crypto_register_rng);
EXPORT_SYMBOL(crypto_unregister_rng);
// On failure the entries already registered are removed again, so the caller must not follow a
// failed call with crypto_unregister_rngs.
EXPORT_SYMBOL(crypto_register_rngs);
EXPORT_SYMBOL(crypto_unregister_rngs);
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_fl_tab);
EXPORT_SYMBOL(crypto_it_tab);
EXPORT_SYMBOL(crypto_il_tab);
EXPORT_SYMBOL(crypto_aes_expand_key);
EXPORT_SYMBOL(crypto_aes_set_key);
// Also a pointer variable, filled in by crypto_wq_init during the subsystem initcalls, which is
// before modules can load from user space.
EXPORT_SYMBOL(kcrypto_wq);

}  // namespace zavik
