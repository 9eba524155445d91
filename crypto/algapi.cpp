// The registry's registration side: checks, test larvals and the test
// stage, unregistration, templates with their instances and spawns, and the
// teardown of instances whose base algorithm went away or was superseded.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/kernel.h>

#include "internal.h"

namespace zavik {

namespace {

// Adds and removes algorithms and templates with crypto_alg_sem held for writing, which guards
// this list, crypto_alg_list and the spawn links. Registration lists the algorithm with a test
// larval, releases the lock and waits until crypto_alg_tested reports, which also hands the
// algorithm to waiting requesters and retires what it supersedes. Removal marks the algorithm dead
// and collects dependent instances on a local list. crypto_remove_final drops those references
// after the lock is released, so that a destructor can take it, as crypto_drop_spawn does.
LIST_HEAD(crypto_template_list);

}  // namespace

int crypto_check_alg(crypto_alg *alg) {
  // Accepts 0 or a power of two minus one: 15 & 16 is 0, while 12 & 13 is 12 and is refused.
  if (alg->cra_alignmask & (alg->cra_alignmask + 1))
    return -EINVAL;
  if (alg->cra_blocksize > CRYPTO_MAX_BLOCKSIZE)
    return -EINVAL;
  if (alg->cra_priority < 0)
    return -EINVAL;
  // The one reference that stands for the registration itself; crypto_unregister_alg expects to
  // find exactly this count again. Calling this on an algorithm in use would lose its users'
  // references.
  atomic_set(&alg->cra_refcnt, 1);
  if (!alg->cra_driver_name[0]) {
    // The bare copy stays when the suffix does not fit.
    strlcpy(alg->cra_driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
    if (strlen(alg->cra_name) + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
      return -ENAMETOOLONG;
    strcat(alg->cra_driver_name, "-generic");
  }
  return 0;
}

namespace {

void crypto_free_instance(crypto_instance *inst) {
  if (!inst->alg.cra_type || !inst->alg.cra_type->free) {
    inst->tmpl->free(inst);
    return;
  }
  inst->alg.cra_type->free(inst);
}

// Steps the depth-first walk of crypto_remove_spawns back up one level. The stack has the deepest
// spawn first; it is popped into secondary, and the result is the list whose remaining siblings
// come next: the users of the parent's instance, or top when the popped spawn was the bottom one.
// An empty stack gives nullptr and ends the walk.
list_head *crypto_more_spawns(crypto_alg *alg, list_head *stack, list_head *top, list_head *secondary) {
  crypto_spawn *spawn = list_first_entry_or_null(stack, crypto_spawn, list);
  if (!spawn)
    return nullptr;
  crypto_spawn *n = list_next_entry(spawn, list);
  // A popped spawn that kept its alg leads to the new algorithm, so its parent must survive too
  // and gets back the alg cleared on the way down. Say B is built on alg and the new algorithm on
  // B: B's spawn is the bottom entry and gets alg again. A higher entry gets the instance of the
  // entry below it.
  if (spawn->alg && &n->list != stack && !n->alg)
    n->alg = (n->list.next == stack) ? alg : &list_next_entry(n, list)->inst->alg;
  list_move(&spawn->list, secondary);
  return &n->list == stack ? top : &n->inst->alg.cra_users;
}

void crypto_remove_instance(crypto_instance *inst, list_head *list) {
  crypto_template *tmpl = inst->tmpl;
  if (crypto_is_dead(&inst->alg))
    return;
  inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
  if (hlist_unhashed(&inst->list))
    return;
  // crypto_destroy_instance drops this module reference, so the template's code stays loaded until
  // the instance has been freed.
  if (!tmpl || !try_module_get(tmpl->module))
    return;
  blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
  list_move(&inst->alg.cra_list, list);
  hlist_del(&inst->list);
  inst->alg.cra_destroy = crypto_destroy_instance;
  // Holds only if crypto_remove_spawns has already emptied the users list, so that call has to
  // come first.
  BUG_ON(!list_empty(&inst->alg.cra_users));
}

}  // namespace

void crypto_destroy_instance(crypto_alg *alg) {
  auto *inst = reinterpret_cast<crypto_instance *>(alg);
  // Read before the instance is freed, because the module reference is dropped afterwards.
  crypto_template *tmpl = inst->tmpl;
  crypto_free_instance(inst);
  module_put(tmpl->module);
}

// Detaches the instances built on alg, directly or through other instances, and queues them on
// list for crypto_remove_final. With nalg given, spawns that nalg could not serve stay where they
// are, and so does the chain nalg itself is built on. The caller holds crypto_alg_sem for writing.
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg) {
  u32 new_type = (nalg ?: alg)->cra_flags;
  LIST_HEAD(top);
  LIST_HEAD(secondary);
  LIST_HEAD(stack);
  crypto_spawn *spawn, *n;

  list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
    // A difference in a bit the spawn cares about means the new algorithm is no replacement, so
    // this user keeps the old one.
    if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
      continue;
    list_move(&spawn->list, &top);
  }

  list_head *spawns = &top;
  do {
    while (!list_empty(spawns)) {
      spawn = list_first_entry(spawns, crypto_spawn, list);
      crypto_instance *inst = spawn->inst;
      BUG_ON(&inst->alg == alg);
      list_move(&spawn->list, &stack);
      // Leaves spawn->alg set, which is the mark crypto_more_spawns passes on to the parents.
      if (&inst->alg == nalg)
        break;
      // A null alg makes later allocations through the spawn fail with -EAGAIN and keeps
      // crypto_drop_spawn from unlinking an entry that still points into the local lists here.
      spawn->alg = nullptr;
      spawns = &inst->alg.cra_users;
      // An instance that was never registered has no users list yet.
      if (spawns->next == nullptr)
        break;
    }
  } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

  // Removal waits until the walk is over, since only then is it known which spawns had their alg
  // restored.
  list_for_each_entry_safe(spawn, n, &secondary, list) {
    if (spawn->alg)
      list_move(&spawn->list, &spawn->alg->cra_users);
    else
      crypto_remove_instance(spawn->inst, list);
  }
}

void crypto_remove_final(list_head *list) {
  crypto_alg *alg, *n;
  list_for_each_entry_safe(alg, n, list, cra_list) {
    // Unlinked before the put, which may free alg.
    list_del_init(&alg->cra_list);
    crypto_alg_put(alg);
  }
}

// Needs crypto_alg_sem held for writing. On success both the algorithm and its larval are listed,
// and the larval holds a reference on the algorithm through adult.
crypto_larval *__crypto_register_alg(crypto_alg *alg) {
  crypto_alg *q;
  int ret = -EAGAIN;
  if (crypto_is_dead(alg))
    return ERR_PTR<crypto_larval>(ret);
  INIT_LIST_HEAD(&alg->cra_users);
  alg->cra_flags &= ~CRYPTO_ALG_TESTED;
  ret = -EEXIST;
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if (q == alg)
      return ERR_PTR<crypto_larval>(ret);
    if (crypto_is_moribund(q))
      continue;
    if (crypto_is_larval(q)) {
      if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
        return ERR_PTR<crypto_larval>(ret);
      continue;
    }
    // A driver name may not equal another algorithm's general name, in either direction. Sharing
    // cra_name is allowed, so several drivers can offer the same cipher at different priorities.
    if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name))
      return ERR_PTR<crypto_larval>(ret);
  }

  crypto_larval *larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
  if (IS_ERR(larval))
    return larval;
  larval->adult = crypto_mod_get(alg);
  if (!larval->adult) {
    // Nothing has been linked yet, so freeing the larval undoes everything.
    kfree(larval);
    return ERR_PTR<crypto_larval>(-ENOENT);
  }
  atomic_set(&larval->alg.cra_refcnt, 1);
  // crypto_alg_tested finds the larval by this driver name, while the larval's own name is the
  // general one.
  memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
  larval->alg.cra_priority = alg->cra_priority;
  list_add(&alg->cra_list, &crypto_alg_list);
  list_add(&larval->alg.cra_list, &crypto_alg_list);
  return larval;
}

void crypto_alg_tested(const char *name, int err) {
  crypto_larval *test = nullptr;
  crypto_alg *q;
  LIST_HEAD(list);

  down_write(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if (crypto_is_moribund(q) || !crypto_is_larval(q))
      continue;
    auto *larval = reinterpret_cast<crypto_larval *>(q);
    if (strcmp(larval->alg.cra_driver_name, name))
      continue;
    test = larval;
    break;
  }
  if (!test) {
    up_write(&crypto_alg_sem);
    pr_err("alg: Unexpected test result for %s: %d\n", name, err);
    return;
  }

  // q still points at the larval matched above, so this retires the larval and not the tested
  // algorithm.
  q->cra_flags |= CRYPTO_ALG_DEAD;
  crypto_alg *alg = test->adult;
  // The algorithm may have been unregistered while its test ran; crypto_remove_alg leaves its link
  // empty, and then it must not be offered to anyone.
  if (!err && !list_empty(&alg->cra_list)) {
    alg->cra_flags |= CRYPTO_ALG_TESTED;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
      if (q == alg || crypto_is_moribund(q))
        continue;
      if (crypto_is_larval(q)) {
        auto *larval = reinterpret_cast<crypto_larval *>(q);
        // Requesters waiting for this name get the new algorithm.
        if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
          continue;
        // A larval that already has an adult is served or is itself a test larval.
        if (larval->adult)
          continue;
        if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
          continue;
        if (!crypto_mod_get(alg))
          continue;
        larval->adult = alg;
        continue;
      }
      if (strcmp(alg->cra_name, q->cra_name))
        continue;
      // An algorithm from another driver with higher priority keeps its users. If the new priority
      // is 300, instances on one of 100 or 300 are torn down and those on one of 400 stay; the
      // same driver name is superseded at any priority.
      if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
        continue;
      crypto_remove_spawns(q, &list, alg);
    }
  }
  // Signalled for a failed test too; the outcome shows in CRYPTO_ALG_TESTED.
  complete_all(&test->completion);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&list);
}

void crypto_wait_for_test(crypto_larval *larval) {
  int ret = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
  // NOTIFY_STOP means a listener took the test and the result arrives through crypto_alg_tested.
  // With NOTIFY_DONE nobody did, and the algorithm is passed at once.
  if (ret != NOTIFY_STOP) {
    if (WARN_ON_AT("crypto/algapi", 354, ret != NOTIFY_DONE))
      goto out;
    crypto_alg_tested(larval->alg.cra_driver_name, 0);
  }
  if (wait_for_completion_killable(&larval->completion))
    WARN_ON_AT("crypto/algapi", 360, true);
out:
  crypto_larval_kill(&larval->alg);
}

// Returns 0 once the algorithm is listed, even if its test then fails.
int crypto_register_alg(crypto_alg *alg) {
  alg->cra_flags &= ~CRYPTO_ALG_DEAD;
  int err = crypto_check_alg(alg);
  if (err)
    return err;
  down_write(&crypto_alg_sem);
  crypto_larval *larval = __crypto_register_alg(alg);
  // Released before the wait, because crypto_alg_tested takes the same semaphore.
  up_write(&crypto_alg_sem);
  if (IS_ERR(larval))
    return PTR_ERR<int>(larval);
  crypto_wait_for_test(larval);
  return 0;
}

namespace {

int crypto_remove_alg(crypto_alg *alg, list_head *list) {
  if (unlikely(list_empty(&alg->cra_list)))
    return -ENOENT;
  alg->cra_flags |= CRYPTO_ALG_DEAD;
  blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, alg);
  // The re-initialised link makes a second removal return -ENOENT.
  list_del_init(&alg->cra_list);
  crypto_remove_spawns(alg, list, nullptr);
  return 0;
}

bool crypto_alg_listed(crypto_alg *alg) {
  crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, cra_list) if (q == alg) return true;
  return false;
}

}  // namespace

int crypto_unregister_alg(crypto_alg *alg) {
  LIST_HEAD(list);
  down_write(&crypto_alg_sem);
  // A record never registered (or registered and removed) is not in the list;
  // its link may hold anything, so test membership rather than the link.
  int ret = crypto_alg_listed(alg) ? crypto_remove_alg(alg, &list) : -ENOENT;
  up_write(&crypto_alg_sem);
  if (ret)
    return ret;
  // Only the registration's own reference may be left; unregistering an algorithm still in use
  // stops the kernel here.
  BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
  if (alg->cra_destroy)
    alg->cra_destroy(alg);
  crypto_remove_final(&list);
  return 0;
}

int crypto_register_algs(crypto_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_alg(&algs[i]);
    if (ret)
      goto err;
  }
  return 0;
err:
  for (--i; i >= 0; --i)
    crypto_unregister_alg(&algs[i]);
  return ret;
}

// Carries on past a failure, logs it and still returns 0, so callers cannot learn of it from the
// result.
int crypto_unregister_algs(crypto_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_unregister_alg(&algs[i]);
    if (ret)
      pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name, algs[i].cra_name, ret);
  }
  return 0;
}

int crypto_register_template(crypto_template *tmpl) {
  crypto_template *q;
  int err = -EEXIST;
  down_write(&crypto_alg_sem);
  // Compares the template's address, not its name.
  list_for_each_entry(q, &crypto_template_list, list) if (q == tmpl) goto out;
  list_add(&tmpl->list, &crypto_template_list);
  blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_REGISTER, tmpl);
  err = 0;
out:
  up_write(&crypto_alg_sem);
  return err;
}

// Works in two passes. Under the lock the instances are taken off the algorithm list, and what was
// built on them is collected in users; after unlocking, the template's own instances are freed.
// They must have no users by then.
void crypto_unregister_template(crypto_template *tmpl) {
  LIST_HEAD(users);
  down_write(&crypto_alg_sem);
  BUG_ON(list_empty(&tmpl->list));
  list_del_init(&tmpl->list);
  hlist_node *pos = tmpl->instances.first;
  for (; pos; pos = pos->next) {
    crypto_instance *inst = container_of(pos, crypto_instance, list);
    int err = crypto_remove_alg(&inst->alg, &users);
    BUG_ON(err);
  }
  blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
  up_write(&crypto_alg_sem);
  hlist_node *next;
  for (pos = tmpl->instances.first; pos; pos = next) {
    // Read first, because the node is freed along with its instance.
    next = pos->next;
    crypto_instance *inst = container_of(pos, crypto_instance, list);
    BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
    crypto_free_instance(inst);
  }
  crypto_remove_final(&users);
}

namespace {

// The result carries a module reference that the caller has to drop. A template whose module is
// being unloaded is passed over.
crypto_template *__crypto_lookup_template(const char *name) {
  crypto_template *q, *tmpl = nullptr;
  down_read(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_template_list, list) {
    if (strcmp(q->name, name))
      continue;
    if (unlikely(!try_module_get(q->module)))
      continue;
    tmpl = q;
    break;
  }
  up_read(&crypto_alg_sem);
  return tmpl;
}

}  // namespace

crypto_template *crypto_lookup_template(const char *name) {
  crypto_template *tmpl = __crypto_lookup_template(name);
  if (tmpl)
    return tmpl;
  // Asks for a module such as crypto-cbc for the name cbc, then looks once more.
  __request_module(true, "crypto-%s", name);
  return __crypto_lookup_template(name);
}

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst) {
  int err = crypto_check_alg(&inst->alg);
  if (err)
    return err;
  inst->alg.cra_module = tmpl->module;
  inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;
  // Keeps the instance alive until its flags have been read below, even when it is unregistered
  // here after a failed test.
  if (unlikely(!crypto_mod_get(&inst->alg)))
    return -EAGAIN;

  down_write(&crypto_alg_sem);
  crypto_larval *larval = __crypto_register_alg(&inst->alg);
  if (!IS_ERR(larval)) {
    // Linked under the same lock as the listing, as crypto_remove_instance relies on both the link
    // and tmpl.
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
  }
  up_write(&crypto_alg_sem);

  err = PTR_ERR_OR_ZERO(larval);
  if (!err) {
    crypto_wait_for_test(larval);
    // An instance that failed its test goes away again, silently.
    if (!(inst->alg.cra_flags & CRYPTO_ALG_TESTED))
      crypto_unregister_instance(inst);
  }
  crypto_mod_put(&inst->alg);
  return err;
}

int crypto_unregister_instance(crypto_instance *inst) {
  LIST_HEAD(list);
  down_write(&crypto_alg_sem);
  crypto_remove_spawns(&inst->alg, &list, nullptr);
  crypto_remove_instance(inst, &list);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&list);
  return 0;
}

// The spawn takes no reference on alg. Its link in cra_users stands in for one, since
// crypto_remove_spawns finds it there and clears spawn->alg. An algorithm on its way out gives
// -EAGAIN and leaves the spawn unlinked.
int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask) {
  int err = -EAGAIN;
  spawn->inst = inst;
  spawn->mask = mask;
  down_write(&crypto_alg_sem);
  if (!crypto_is_moribund(alg)) {
    list_add(&spawn->list, &alg->cra_users);
    spawn->alg = alg;
    err = 0;
  }
  up_write(&crypto_alg_sem);
  return err;
}

int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend) {
  if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
    return -EINVAL;
  spawn->frontend = frontend;
  return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

// spawn->frontend and spawn->inst must be set beforehand. The reference from the lookup is dropped
// on success as well, as the link replaces it.
int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
  if (IS_ERR(alg))
    return PTR_ERR<int>(alg);
  int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
  crypto_mod_put(alg);
  return err;
}

void crypto_drop_spawn(crypto_spawn *spawn) {
  down_write(&crypto_alg_sem);
  // A null alg means crypto_remove_spawns has already detached the spawn.
  if (spawn->alg)
    list_del(&spawn->list);
  up_write(&crypto_alg_sem);
}

namespace {

// The spawn's algorithm with a reference; one whose module is going away is
// marked dying so that the allocation loop rebuilds on something else.
crypto_alg *crypto_spawn_alg(crypto_spawn *spawn) {
  down_read(&crypto_alg_sem);
  crypto_alg *alg = spawn->alg;
  crypto_alg *alg2 = alg;
  if (alg2)
    alg2 = crypto_mod_get(alg2);
  up_read(&crypto_alg_sem);
  if (!alg2) {
    if (alg)
      crypto_shoot_alg(alg);
    return ERR_PTR<crypto_alg>(-EAGAIN);
  }
  return alg;
}

}  // namespace

// On success the algorithm's reference stays with the new handle; on failure it is dropped here.
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask) {
  crypto_alg *alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg))
    return ERR_CAST<crypto_tfm>(alg);
  crypto_tfm *tfm = ERR_PTR<crypto_tfm>(-EINVAL);
  if (unlikely((alg->cra_flags ^ type) & mask))
    goto out_put;
  tfm = __crypto_alloc_tfm(alg, type, mask);
  if (IS_ERR(tfm))
    goto out_put;
  return tfm;
out_put:
  crypto_mod_put(alg);
  return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn) {
  crypto_alg *alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg))
    return alg;
  void *tfm = crypto_create_tfm(alg, spawn->frontend);
  if (IS_ERR(tfm))
    crypto_mod_put(alg);
  return tfm;
}

int crypto_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
int crypto_unregister_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

crypto_attr_type *crypto_get_attr_type(rtattr **tb) {
  rtattr *rta = tb[0];
  if (!rta)
    return ERR_PTR<crypto_attr_type>(-ENOENT);
  if (RTA_PAYLOAD(rta) < sizeof(crypto_attr_type))
    return ERR_PTR<crypto_attr_type>(-EINVAL);
  if (rta->rta_type != CRYPTOA_TYPE)
    return ERR_PTR<crypto_attr_type>(-EINVAL);
  return static_cast<crypto_attr_type *>(RTA_DATA(rta));
}

int crypto_check_attr_type(rtattr **tb, u32 type) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt))
    return PTR_ERR<int>(algt);
  // Compares just the bits the requester put in the mask: type 5 against 4 fails with mask 0x0f
  // and passes with 0x0e.
  if ((algt->type ^ type) & algt->mask)
    return -EINVAL;
  return 0;
}

const char *crypto_attr_alg_name(rtattr *rta) {
  if (!rta)
    return ERR_PTR<const char>(-ENOENT);
  if (RTA_PAYLOAD(rta) < sizeof(crypto_attr_alg))
    return ERR_PTR<const char>(-EINVAL);
  if (rta->rta_type != CRYPTOA_ALG)
    return ERR_PTR<const char>(-EINVAL);
  auto *alga = static_cast<crypto_attr_alg *>(RTA_DATA(rta));
  // Terminates the name inside the attribute itself, so the attribute is modified, and the
  // returned pointer is valid only as long as it is.
  alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
  return alga->name;
}

crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask) {
  const char *name = crypto_attr_alg_name(rta);
  if (IS_ERR(name))
    return ERR_CAST<crypto_alg>(name);
  return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(rtattr *rta, u32 *num) {
  if (!rta)
    return -ENOENT;
  // The struct keyword is needed because this function has the same name as the type.
  if (RTA_PAYLOAD(rta) < sizeof(struct crypto_attr_u32))
    return -EINVAL;
  if (rta->rta_type != CRYPTOA_U32)
    return -EINVAL;
  *num = static_cast<struct crypto_attr_u32 *>(RTA_DATA(rta))->num;
  return 0;
}

int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg) {
  // Produces names such as cbc(aes), with cbc(aes-generic) for the driver. snprintf returns the
  // length it wanted, so a result at or above the limit means the name was cut.
  if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  return 0;
}

// Lays out head bytes, the instance and one spawn in a single zeroed block. The result is the
// start of the block, not the instance, and that is the pointer to free.
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head) {
  auto *p = static_cast<u8 *>(kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
  if (!p)
    return ERR_PTR(-ENOMEM);
  auto *inst = reinterpret_cast<crypto_instance *>(p + head);
  int err = crypto_inst_setname(inst, name, alg);
  if (err) {
    kfree(p);
    return ERR_PTR(err);
  }
  return p;
}

crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg) {
  void *p = crypto_alloc_instance2(name, alg, 0);
  if (IS_ERR(p))
    return static_cast<crypto_instance *>(p);
  auto *inst = static_cast<crypto_instance *>(p);
  auto *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  // With this mask the instance is kept when its base is superseded by an algorithm that differs
  // in type or in being asynchronous.
  int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
  if (err) {
    kfree(inst);
    return ERR_PTR<crypto_instance>(err);
  }
  return inst;
}

}  // namespace zavik
