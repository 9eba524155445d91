// The text search registry: one list of algorithms in registration order,
// walked by readers under RCU and changed by writers under a lock, and the
// linear block supplier for searches over one buffer.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/rculist.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/textsearch.h>

namespace zavik {

namespace {

constinit LIST_HEAD(ts_ops_list);
DEFINE_SPINLOCK(ts_mod_lock);

// The linear supplier's record in ts_state.cb.
struct ts_linear_state {
  unsigned int len;
  const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(ts_state::cb));

// The algorithm named name with a reference on its module, or NULL.
ts_ops *lookup_ts_algo(const char *name) {
  ts_ops *found = nullptr;
  rcu_read_lock();
  for (list_head *pos = rcu_dereference(ts_ops_list.next); pos != &ts_ops_list;
       pos = rcu_dereference(pos->next)) {
    ts_ops *o = list_entry(pos, ts_ops, list);
    if (!strcmp(name, o->name)) {
      if (try_module_get(o->owner))
        found = o;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

}  // namespace

int textsearch_register(ts_ops *ops) {
  if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
    return -EINVAL;

  int err = 0;
  spin_lock(&ts_mod_lock);
  for (list_head *pos = ts_ops_list.next; pos != &ts_ops_list; pos = pos->next) {
    if (!strcmp(ops->name, list_entry(pos, ts_ops, list)->name)) {
      err = -EEXIST;
      break;
    }
  }
  if (!err)
    list_add_tail_rcu(&ops->list, &ts_ops_list);
  spin_unlock(&ts_mod_lock);
  return err;
}

int textsearch_unregister(ts_ops *ops) {
  int err = -ENOENT;
  spin_lock(&ts_mod_lock);
  for (list_head *pos = ts_ops_list.next; pos != &ts_ops_list; pos = pos->next) {
    if (list_entry(pos, ts_ops, list) == ops) {
      list_del_rcu(&ops->list);
      err = 0;
      break;
    }
  }
  spin_unlock(&ts_mod_lock);
  return err;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, ts_config *,
                             ts_state *state) {
  auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
  if (consumed < st->len) {
    *dst = static_cast<const u8 *>(st->data) + consumed;
    return st->len - consumed;
  }
  return 0;
}

unsigned int textsearch_find_continuous(ts_config *conf, ts_state *state, const void *data,
                                        unsigned int len) {
  auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
  conf->get_next_block = get_linear_data;
  st->data = data;
  st->len = len;
  state->offset = 0;
  const unsigned int ret = conf->ops->find(conf, state);
  if (conf->finish)
    conf->finish(conf, state);
  return ret;
}

ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
                              gfp_t gfp, int flags) {
  if (len == 0)
    return ERR_PTR<ts_config>(-EINVAL);

  ts_ops *ops = lookup_ts_algo(algo);
  if (!ops && (flags & TS_AUTOLOAD)) {
    __request_module(true, "ts_%s", algo);
    ops = lookup_ts_algo(algo);
  }
  if (!ops)
    return ERR_PTR<ts_config>(-ENOENT);

  ts_config *conf = ops->init(pattern, len, gfp, flags);
  if (IS_ERR_OR_NULL(conf)) {
    // An init that gives nothing back could not allocate its configuration.
    module_put(ops->owner);
    return conf ? conf : ERR_PTR<ts_config>(-ENOMEM);
  }
  conf->ops = ops;
  return conf;
}

void textsearch_destroy(ts_config *conf) {
  if (conf->ops) {
    if (conf->ops->destroy)
      conf->ops->destroy(conf);
    module_put(conf->ops->owner);
  }
  kfree(conf);
}

}  // namespace zavik
