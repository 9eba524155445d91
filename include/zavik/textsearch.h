// The registry of pattern-search algorithms and the uniform interface that
// runs them over data arriving in blocks. The algorithms come from loadable
// modules ("ts_<name>"); none is built in.
#pragma once

#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct module;
struct ts_config;

// Load a missing algorithm module by name.
inline constexpr int TS_AUTOLOAD = 1;

// Where a search continues, and scratch room for the block supplier.
struct ts_state {
  unsigned int offset;
  alignas(void *) u8 cb[40];
};

// One algorithm. name, init, find, get_pattern and get_pattern_len are required.
struct ts_ops {
  const char *name;
  // A new configuration for the pattern, or an error pointer.
  ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
  // The position of the next match; the no-match value is the algorithm's own.
  unsigned int (*find)(ts_config *conf, ts_state *state);
  void (*destroy)(ts_config *conf);  // optional
  void *(*get_pattern)(ts_config *conf);
  unsigned int (*get_pattern_len)(ts_config *conf);
  module *owner;
  list_head list;
};

// A prepared search, allocated by the algorithm's init (with its own data
// behind it) and freed with kfree by textsearch_destroy.
struct ts_config {
  ts_ops *ops;
  int flags;
  // Points *dst at the block that follows the first consumed bytes and
  // returns its length; 0 at the end of the data.
  unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, ts_config *conf,
                                 ts_state *state);
  void (*finish)(ts_config *conf, ts_state *state);  // optional
};

// 0; -EINVAL when a required operation or the name is missing; -EEXIST when
// an algorithm of that name is registered.
[[nodiscard]] int textsearch_register(ts_ops *ops);
// 0, or -ENOENT when ops was not registered.
int textsearch_unregister(ts_ops *ops);

// Looks algo up (loading "ts_<algo>" when TS_AUTOLOAD is set and it is
// missing), takes a reference on its module and runs its init. An error
// pointer: -EINVAL for len 0, -ENOENT when there is no such algorithm, or
// init's error.
[[nodiscard]] ts_config *textsearch_prepare(const char *algo, const void *pattern,
                                            unsigned int len, gfp_t gfp, int flags);
// Runs the algorithm's destroy, drops the module reference, frees conf.
void textsearch_destroy(ts_config *conf);

// Searches one linear buffer from its start; returns find's result.
unsigned int textsearch_find_continuous(ts_config *conf, ts_state *state, const void *data,
                                        unsigned int len);
// The block supplier of textsearch_find_continuous.
unsigned int get_linear_data(unsigned int consumed, const u8 **dst, ts_config *conf,
                             ts_state *state);

}  // namespace zavik
