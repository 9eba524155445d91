// The component framework: masters wait for the components of their match
// lists, bind them all together once the last one arrives, and come apart
// when any of them goes. Each binding's managed resources live in a group
// of its own so that it can be undone exactly.
#include <zavik/component.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Matches masters against components through two global lists guarded by component_mutex. Adding
// either side leads to try_to_bring_up_master, which fills the match entries and calls the
// master's bind hook once none is open; from that hook component_bind_all binds the components in
// match order. Deletion goes through take_down_master, whose unbind hook can call
// component_unbind_all for the reverse order. Because these hooks run with the mutex held, they
// must not add or delete components or masters themselves.
struct component;

struct component_match_array {
  void *data;
  int (*compare)(device *dev, void *data);
  void (*release)(device *master, void *data);
  component *comp;
  bool duplicate;  // the component was claimed by another master when found
};

// A growable array: num entries are in use, alloc are allocated. It is managed memory of the
// master's device, so it goes with that device's resources and not with the master record.
struct component_match {
  size_t alloc;
  size_t num;
  component_match_array *compare;
};

namespace {

struct master {
  list_head node;
  bool bound;
  const component_master_ops *ops;
  device *dev;
  component_match *match;
};

}  // namespace

struct component {
  list_head node;
  master *master_;
  bool bound;
  const component_ops *ops;
  device *dev;
};

namespace {

DEFINE_MUTEX(component_mutex);
LIST_HEAD(component_list);
LIST_HEAD(masters);

master *__master_find(device *dev, const component_master_ops *ops) {
  master *m;
  list_for_each_entry(m, &masters, node) if (m->dev == dev && (!ops || m->ops == ops)) return m;
  return nullptr;
}

component *find_component(master *m, int (*compare)(device *, void *), void *compare_data) {
  component *c;
  list_for_each_entry(c, &component_list, node) {
    // A component held by another master is passed over. One already held by m can be found again
    // for a second entry that matches it, and that entry is then marked duplicate.
    if (c->master_ && c->master_ != m)
      continue;
    if (compare(c->dev, compare_data))
      return c;
  }
  return nullptr;
}

// Records a component for every open entry; 0 when all are found.
int find_components(master *m) {
  component_match *match = m->match;
  for (size_t i = 0; i < match->num; i++) {
    component_match_array *mc = &match->compare[i];
    // Entries filled by an earlier attempt are kept, so an incomplete master goes on from where it
    // stopped.
    if (match->compare[i].comp)
      continue;
    component *c = find_component(m, mc->compare, mc->data);
    if (!c)
      return -ENXIO;
    // A component already attached is shared: bound through its first master.
    match->compare[i].duplicate = !!c->master_;
    match->compare[i].comp = c;
    c->master_ = m;
  }
  return 0;
}

void remove_component(master *m, component *c) {
  for (size_t i = 0; i < m->match->num; i++)
    if (m->match->compare[i].comp == c)
      m->match->compare[i].comp = nullptr;
}

// 1 brought up, 0 not yet complete, or the bind routine's error.
int try_to_bring_up_master(master *m, component *c) {
  if (m->bound)
    return 0;
  if (find_components(m))
    return 0;
  // All entries are filled but the new component went to none of them, so this arrival is not what
  // completes m.
  if (c && c->master_ != m)
    return 0;
  if (!devres_open_group(m->dev, nullptr, GFP_KERNEL))
    return -ENOMEM;
  int ret = m->ops->bind(m->dev);
  if (ret < 0) {
    // Releasing the group, rather than closing it, frees whatever the failed bind acquired; the
    // null id picks the group opened last.
    devres_release_group(m->dev, nullptr);
    if (ret != -EPROBE_DEFER)
      _dev_info(m->dev, "master bind failed: %d\n", ret);
    return ret;
  }
  // The group stays open while the master is bound, so what its device acquires later is undone by
  // take_down_master as well.
  m->bound = true;
  return 1;
}

int try_to_bring_up_masters(component *c) {
  master *m;
  list_for_each_entry(m, &masters, node) {
    if (!m->bound) {
      // The first non-zero result ends the loop: 1 for a master brought up, or an error, which
      // makes component_add fail too.
      int ret = try_to_bring_up_master(m, c);
      if (ret != 0)
        return ret;
    }
  }
  return 0;
}

void take_down_master(master *m) {
  if (m->bound) {
    m->ops->unbind(m->dev);
    devres_release_group(m->dev, nullptr);
    m->bound = false;
  }
}

// The components are detached but stay on component_list, free for another master. The match array
// is left alone, as it belongs to the device's managed resources.
void free_master(master *m) {
  take_down_master(m);
  list_del(&m->node);
  component_match *match = m->match;
  if (match)
    for (size_t i = 0; i < match->num; i++)
      if (component *c = match->compare[i].comp)
        c->master_ = nullptr;
  kfree(m);
}

void devm_component_match_release(device *dev, void *res) {
  auto *match = static_cast<component_match *>(res);
  for (size_t i = 0; i < match->num; i++)
    if (match->compare[i].release)
      match->compare[i].release(dev, match->compare[i].data);
  kfree(match->compare);
}

// Also shrinks: component_master_add_with_match passes num to trim spare room, so 3 entries used
// of 16 become 3 of 3.
int component_match_realloc(component_match *match, size_t num) {
  if (match->alloc == num)
    return 0;
  if (num > SIZE_MAX / sizeof(component_match_array))
    return -ENOMEM;
  auto *n = static_cast<component_match_array *>(kmalloc_array(num, sizeof(component_match_array), GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  if (match->compare) {
    memcpy(n, match->compare, sizeof(*n) * min(match->num, num));
    kfree(match->compare);
  }
  match->compare = n;
  match->alloc = num;
  return 0;
}

void component_unbind(component *c, master *m, void *data) {
  WARN_ON(!c->bound);
  c->ops->unbind(c->dev, m->dev, data);
  c->bound = false;
  devres_release_group(c->dev, c);
}

int component_bind(component *c, master *m, void *data) {
  // Resources the component's bind gives the master are kept with the
  // master; those of the component device go with the binding.
  if (!devres_open_group(m->dev, nullptr, GFP_KERNEL))
    return -ENOMEM;
  if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
    devres_release_group(m->dev, nullptr);
    return -ENOMEM;
  }
  int ret = c->ops->bind(c->dev, m->dev, data);
  if (!ret) {
    c->bound = true;
    // The component's group is closed but kept, for component_unbind to release by its id c. The
    // master's group is removed without releasing, which leaves its resources to the group that
    // encloses it.
    devres_close_group(c->dev, nullptr);
    devres_remove_group(m->dev, nullptr);
    _dev_info(m->dev, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
  } else {
    devres_release_group(c->dev, nullptr);
    devres_release_group(m->dev, nullptr);
    if (ret != -EPROBE_DEFER)
      dev_err(m->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
  }
  return ret;
}

}  // namespace

// Returns no error: a failure stores an ERR_PTR in *matchptr, and later calls with it return at
// once. The first call needs *matchptr to be null.
void component_match_add_release(device *master_dev, component_match **matchptr,
                                 void (*release)(device *, void *), int (*compare)(device *, void *),
                                 void *compare_data) {
  component_match *match = *matchptr;
  if (IS_ERR(match))
    return;
  if (!match) {
    match = static_cast<component_match *>(
        devres_alloc(devm_component_match_release, sizeof(*match), GFP_KERNEL));
    if (!match) {
      *matchptr = ERR_PTR<component_match>(-ENOMEM);
      return;
    }
    devres_add(master_dev, match);
    *matchptr = match;
  }
  if (match->num == match->alloc) {
    // Room grows by 16 entries: the 1st call allocates 16 and the 17th makes them 32.
    size_t new_size = match->alloc + 16;
    if (component_match_realloc(match, new_size)) {
      *matchptr = ERR_PTR<component_match>(-ENOMEM);
      return;
    }
  }
  match->compare[match->num] = {compare_data, compare, release, nullptr, false};
  match->num++;
}

int component_master_add_with_match(device *dev, const component_master_ops *ops, component_match *match) {
  int ret = component_match_realloc(match, match->num);
  if (ret)
    return ret;
  auto *m = static_cast<master *>(kzalloc(sizeof(master), GFP_KERNEL));
  if (!m)
    return -ENOMEM;
  m->dev = dev;
  m->ops = ops;
  m->match = match;
  mutex_guard guard(&component_mutex);
  // The master must be listed before the attempt, since component_bind_all, called from its bind
  // hook, looks it up there.
  list_add(&m->node, &masters);
  ret = try_to_bring_up_master(m, nullptr);
  if (ret < 0)
    free_master(m);
  return ret < 0 ? ret : 0;
}

void component_master_del(device *dev, const component_master_ops *ops) {
  mutex_guard guard(&component_mutex);
  if (master *m = __master_find(dev, ops))
    free_master(m);
}

int component_add(device *dev, const component_ops *ops) {
  auto *c = static_cast<component *>(kzalloc(sizeof(component), GFP_KERNEL));
  if (!c)
    return -ENOMEM;
  c->ops = ops;
  c->dev = dev;
  mutex_guard guard(&component_mutex);
  list_add_tail(&c->node, &component_list);
  int ret = try_to_bring_up_masters(c);
  if (ret < 0) {
    // Match entries may point at c by now; they have to be cleared before c is freed.
    if (c->master_)
      remove_component(c->master_, c);
    list_del(&c->node);
    kfree(c);
    return ret;
  }
  return 0;
}

void component_del(device *dev, const component_ops *ops) {
  component *c = nullptr, *it;
  {
    mutex_guard guard(&component_mutex);
    list_for_each_entry(it, &component_list, node) {
      if (it->dev == dev && it->ops == ops) {
        list_del(&it->node);
        c = it;
        break;
      }
    }
    if (c && c->master_) {
      // Take the master down while its entries still name c, because component_unbind_all reads
      // them.
      take_down_master(c->master_);
      remove_component(c->master_, c);
    }
  }
  WARN_ON(!c);
  kfree(c);
}

int component_bind_all(device *master_dev, void *data) {
  WARN_ON(!mutex_is_locked(&component_mutex));
  master *m = __master_find(master_dev, nullptr);
  if (!m)
    return -EINVAL;
  size_t i;
  int ret = 0;
  for (i = 0; i < m->match->num; i++) {
    if (m->match->compare[i].duplicate)
      continue;
    ret = component_bind(m->match->compare[i].comp, m, data);
    if (ret)
      break;
  }
  // i is the index that failed, so the countdown undoes just the ones before it, newest first:
  // after a failure at 2, entries 1 and 0 are unbound.
  if (ret)
    while (i-- > 0)
      if (!m->match->compare[i].duplicate)
        component_unbind(m->match->compare[i].comp, m, data);
  return ret;
}

void component_unbind_all(device *master_dev, void *data) {
  WARN_ON(!mutex_is_locked(&component_mutex));
  master *m = __master_find(master_dev, nullptr);
  if (!m)
    return;
  for (size_t i = m->match->num; i-- > 0;)
    if (!m->match->compare[i].duplicate)
      component_unbind(m->match->compare[i].comp, m, data);
}

}  // namespace zavik
