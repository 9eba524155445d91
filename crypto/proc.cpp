// /proc/crypto, the "crypto" workqueue and the registry's start-up.
#include <zavik/init.h>
#include <zavik/module.h>
#include <zavik/proc_fs.h>
#include <zavik/rwsem.h>
#include <zavik/seq_file.h>
#include <zavik/workqueue.h>

#include <crypto/algapi.h>

#include "internal.h"

namespace zavik {

// Lists the registered algorithms through a seq_file, one block of text per entry, and sets up the
// shared workqueue. A read takes the list semaphore in the start callback, steps through entries,
// and drops it in stop, so entries cannot be unlinked by a writer while they are printed. The
// workqueue is created in an earlier initcall phase than the /proc entry.
workqueue *kcrypto_wq;

namespace {

void *c_start(seq_file *, loff_t *pos) {
  // Taken even when *pos is past the end and the result is null: seq_file calls stop after start
  // in either case, which keeps the lock balanced.
  down_read(&crypto_alg_sem);
  return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file *, void *) { up_read(&crypto_alg_sem); }

int c_show(seq_file *m, void *p) {
  crypto_alg *alg = list_entry(static_cast<list_head *>(p), crypto_alg, cra_list);
  seq_printf(m, "name         : %s\n", alg->cra_name);
  seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
  seq_printf(m, "module       : %s\n", module_name(alg->cra_module));
  seq_printf(m, "priority     : %d\n", alg->cra_priority);
  seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
  // A missing TESTED flag prints "unknown", so an entry still awaiting its test is not shown as
  // failed.
  seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
  seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
  // Placeholders are handled first and skip the type-specific output below.
  if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
    seq_printf(m, "type         : larval\n");
    seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    goto out;
  }
  // A type with its own show callback prints its own lines, as the rng type does with its seed
  // size. Entries without one, such as the "deflate" compressor, fall through to the switch.
  if (alg->cra_type && alg->cra_type->show) {
    alg->cra_type->show(m, alg);
    goto out;
  }
  switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
      seq_printf(m, "type         : cipher\n");
      seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
      seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
      seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
      break;
    case CRYPTO_ALG_TYPE_COMPRESS:
      seq_printf(m, "type         : compression\n");
      break;
    default:
      seq_printf(m, "type         : unknown\n");
      break;
  }
// Each path ends here, so every block is closed by a blank line.
out:
  seq_putc(m, '\n');
  return 0;
}

const seq_operations crypto_seq_ops = {.start = c_start, .stop = c_stop, .next = c_next, .show = c_show};

int crypto_info_open(inode *, file *file) { return seq_open(file, &crypto_seq_ops); }

const file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

}  // namespace

const seq_operations *crypto_proc_seq_ops() { return &crypto_seq_ops; }

// Mode 0444 makes the entry read-only. The result is not examined, and start-up goes on without
// the file if creation fails.
void crypto_init_proc() { proc_create("crypto", 0444, nullptr, &proc_crypto_ops); }

__init int crypto_wq_init() {
  // WQ_MEM_RECLAIM reserves a rescuer thread so work can advance under memory pressure.
  // WQ_CPU_INTENSIVE keeps long computations from holding back other work items, and the limit of
  // 1 allows one running item per CPU.
  kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
  return kcrypto_wq ? 0 : -ENOMEM;
}
subsys_initcall(crypto_wq_init);

__init int crypto_algapi_init() {
  crypto_init_proc();
  return 0;
}
crypto_initcall(crypto_algapi_init, "501");

}  // namespace zavik
