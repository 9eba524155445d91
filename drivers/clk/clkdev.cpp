// The clock lookup table: (device name, connection name) pairs mapped to
// registered clocks, in insertion order under one mutex. A lookup scores
// every entry and takes the oldest best match; it hands out a fresh handle
// that pins the clock until clk_put.
#include <zavik/clkdev.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "clk.h"

namespace zavik {

list_head clk_lookup_table = LIST_HEAD_INIT(clk_lookup_table);

namespace {

DEFINE_MUTEX(clocks_mutex);

constexpr size_t MAX_DEV_ID = 20;
constexpr size_t MAX_CON_ID = 16;

// An allocated entry with its own name storage.
struct clk_lookup_alloc {
  clk_lookup cl;
  char dev_id[MAX_DEV_ID];
  char con_id[MAX_CON_ID];
};

// A device name counts 2, a connection name 1; entries naming something the
// request lacks never match. Table mutex held.
clk_lookup *clk_find(const char *dev_id, const char *con_id) {
  int best_found = 0, best_possible = 0;
  if (dev_id)
    best_possible += 2;
  if (con_id)
    best_possible += 1;
  clk_lookup *p, *cl = nullptr;
  list_for_each_entry(p, &clk_lookup_table, node) {
    int match = 0;
    if (p->dev_id) {
      if (!dev_id || strcmp(p->dev_id, dev_id))
        continue;
      match += 2;
    }
    if (p->con_id) {
      if (!con_id || strcmp(p->con_id, con_id))
        continue;
      match += 1;
    }
    if (match > best_found) {
      cl = p;
      if (match == best_possible)
        break;
      best_found = match;
    }
  }
  return cl;
}

void __clkdev_add(clk_lookup *cl) {
  mutex_guard guard(&clocks_mutex);
  list_add_tail(&cl->node, &clk_lookup_table);
}

__printf(3, 0) clk_lookup *__clk_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
  if (cl)
    __clkdev_add(cl);
  va_end(ap);
  return cl;
}

}  // namespace

clk *clk_get_sys(const char *dev_id, const char *con_id) {
  mutex_guard guard(&clocks_mutex);
  clk_lookup *cl = clk_find(dev_id, con_id);
  if (!cl)
    return ERR_PTR<clk>(-ENOENT);
  // An entry without a clock answers with NULL: a clock the platform lacks.
  clk *c = __clk_create_clk(cl->clk_hw, dev_id, con_id);
  if (IS_ERR_OR_NULL(c))
    return c;
  if (!__clk_get(c)) {
    __clk_free_clk(c);
    return ERR_PTR<clk>(-ENOENT);
  }
  return c;
}

clk *clk_get(device *dev, const char *con_id) { return clk_get_sys(dev ? dev_name(dev) : nullptr, con_id); }

void clk_put(clk *c) { __clk_put(c); }

void clkdev_add(clk_lookup *cl) {
  mutex_guard guard(&clocks_mutex);
  if (!cl->clk_hw)
    cl->clk_hw = __clk_get_hw(cl->clk);
  list_add_tail(&cl->node, &clk_lookup_table);
}

void clkdev_add_table(clk_lookup *cl, size_t num) {
  mutex_guard guard(&clocks_mutex);
  for (; num; num--, cl++) {
    cl->clk_hw = __clk_get_hw(cl->clk);
    list_add_tail(&cl->node, &clk_lookup_table);
  }
}

clk_lookup *vclkdev_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap) {
  auto *cla = static_cast<clk_lookup_alloc *>(kzalloc(sizeof(clk_lookup_alloc), GFP_KERNEL));
  if (!cla)
    return nullptr;
  cla->cl.clk_hw = hw;
  if (con_id) {
    strlcpy(cla->con_id, con_id, sizeof(cla->con_id));
    cla->cl.con_id = cla->con_id;
  }
  if (dev_fmt) {
    vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
    cla->cl.dev_id = cla->dev_id;
  }
  return &cla->cl;
}

clk_lookup *clkdev_hw_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}

clk_lookup *clkdev_alloc(clk *c, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_alloc(__clk_get_hw(c), con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}

clk_lookup *clkdev_create(clk *c, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_alloc(__clk_get_hw(c), con_id, dev_fmt, ap);
  if (cl)
    __clkdev_add(cl);
  va_end(ap);
  return cl;
}

int clk_register_clkdev(clk *c, const char *con_id, const char *dev_id) {
  if (IS_ERR(c))
    return PTR_ERR<int>(c);
  return clk_hw_register_clkdev(__clk_get_hw(c), con_id, dev_id);
}

int clk_hw_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_id) {
  if (IS_ERR(hw))
    return PTR_ERR<int>(hw);
  clk_lookup *cl = dev_id ? __clk_register_clkdev(hw, con_id, "%s", dev_id)
                          : __clk_register_clkdev(hw, con_id, nullptr);
  return cl ? 0 : -ENOMEM;
}

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, device *dev) {
  clk *r = clk_get(dev, con_id);
  if (IS_ERR(r))
    return PTR_ERR<int>(r);
  clk_lookup *l = alias_dev_name ? clkdev_create(r, alias, "%s", alias_dev_name) : clkdev_create(r, alias, nullptr);
  clk_put(r);
  return l ? 0 : -ENODEV;
}

void clkdev_drop(clk_lookup *cl) {
  {
    mutex_guard guard(&clocks_mutex);
    list_del(&cl->node);
  }
  kfree(cl);
}

}  // namespace zavik
