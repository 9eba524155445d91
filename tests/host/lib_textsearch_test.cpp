// The text search registry with a toy algorithm standing in for a module:
// registration rules, lookup with and without autoloading, module
// references, and the linear block supplier.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/textsearch.h>

#include <host/alloc.h>
#include <host/module.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zavik;

namespace {

constexpr unsigned NO_MATCH = ~0u;

// A naive search whose configuration carries the pattern.
struct naive_config {
  // Must stay the first member: the callbacks below receive a ts_config pointer and cast it back
  // to naive_config, which works only while base sits at offset 0.
  ts_config base;
  unsigned len;
  u8 pattern[32];
};

int destroyed, finished;
// Makes naive_init fail on demand; SetUp clears it, so a test that sets it cannot affect the next
// one.
bool fail_init;

ts_config *naive_init(const void *pattern, unsigned len, gfp_t gfp, int flags) {
  if (fail_init)
    return ERR_PTR<ts_config>(-EINVAL);
  // This block is released inside textsearch_destroy: naive_destroy only counts its calls, yet
  // TearDown expects the live allocation count to balance.
  auto *c = static_cast<naive_config *>(kzalloc(sizeof(naive_config), gfp));
  if (!c)
    return ERR_PTR<ts_config>(-ENOMEM);
  c->base.flags = flags;
  c->len = len;
  std::memcpy(c->pattern, pattern, len);
  return &c->base;
}

// Asks the supplier for one block starting at state->offset and compares the pattern at each
// position in it. A single block is enough here because the linear supplier hands over all
// remaining data at once.
unsigned naive_find(ts_config *conf, ts_state *state) {
  auto *c = reinterpret_cast<naive_config *>(conf);
  const u8 *data;
  const unsigned consumed = state->offset;
  const unsigned n = conf->get_next_block(consumed, &data, conf, state);
  // The sum form also covers a block shorter than the pattern: with n = 0 and len = 1 the test 1
  // <= 0 ends the loop at once, where an unsigned n - len would wrap.
  for (unsigned i = 0; i + c->len <= n; i++) {
    if (!std::memcmp(data + i, c->pattern, c->len)) {
      // Resuming one past the start of the match, not past its end, lets a later search find
      // overlapping matches. A match at 18 leaves offset 19.
      state->offset = consumed + i + 1;
      return consumed + i;
    }
  }
  return NO_MATCH;
}

void naive_destroy(ts_config *) { destroyed++; }
void *naive_pattern(ts_config *conf) { return reinterpret_cast<naive_config *>(conf)->pattern; }
unsigned naive_pattern_len(ts_config *conf) { return reinterpret_cast<naive_config *>(conf)->len; }

// Only the address matters in this code: it gives the ops a distinct, non-null owner under which
// references can be counted.
int owner_token;
module *const owner = reinterpret_cast<module *>(&owner_token);

ts_ops make_ops(const char *name) {
  ts_ops o{};
  o.name = name;
  o.init = naive_init;
  o.find = naive_find;
  o.destroy = naive_destroy;
  o.get_pattern = naive_pattern;
  o.get_pattern_len = naive_pattern_len;
  o.owner = owner;
  return o;
}

// One instance is shared by the tests and by load_naive, so TearDown has to take it out of the
// registry again.
ts_ops naive = make_ops("naive");

std::string requested;
// Plays the part of module loading: registering before it returns lets the lookup that follows the
// request succeed.
int load_naive(const char *name) {
  requested = name;
  return textsearch_register(&naive);
}

class TextSearch : public testing::Test {
 protected:
  void SetUp() override {
    host::module_reset();
    host::set_request_module_hook(nullptr);
    destroyed = finished = 0;
    fail_init = false;
    // Taken after the resets, so that nothing they release is charged to the test.
    live = host::kmalloc_live();
  }
  void TearDown() override {
    // The result is ignored because some tests leave naive unregistered, where -ENOENT is
    // expected.
    textsearch_unregister(&naive);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  long live = 0;
};

TEST_F(TextSearch, RegistrationRules) {
  ASSERT_EQ(textsearch_register(&naive), 0);
  // A different object with the same name, so the refusal shows that duplicates are recognised by
  // name and not by address.
  ts_ops twin = make_ops("naive");
  EXPECT_EQ(textsearch_register(&twin), -EEXIST);

  ts_ops nameless = make_ops(nullptr);
  EXPECT_EQ(textsearch_register(&nameless), -EINVAL);
  // Each pass builds fresh ops with exactly one required callback missing, so no other gap can
  // explain the -EINVAL.
  for (int missing = 0; missing < 4; missing++) {
    ts_ops o = make_ops("partial");
    if (missing == 0)
      o.init = nullptr;
    if (missing == 1)
      o.find = nullptr;
    if (missing == 2)
      o.get_pattern = nullptr;
    if (missing == 3)
      o.get_pattern_len = nullptr;
    EXPECT_EQ(textsearch_register(&o), -EINVAL) << missing;
  }
  ts_ops optional = make_ops("no-destroy");
  optional.destroy = nullptr;
  EXPECT_EQ(textsearch_register(&optional), 0);
  EXPECT_EQ(textsearch_unregister(&optional), 0);

  ts_ops stranger = make_ops("stranger");
  EXPECT_EQ(textsearch_unregister(&stranger), -ENOENT);
  EXPECT_EQ(textsearch_unregister(&naive), 0);
  EXPECT_EQ(textsearch_unregister(&naive), -ENOENT);
  EXPECT_TRUE(IS_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0)));
}

TEST_F(TextSearch, PrepareFindsRegisteredAlgorithmAndHoldsModule) {
  ASSERT_EQ(textsearch_register(&naive), 0);
  ts_config *conf = textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0);
  ASSERT_FALSE(IS_ERR(conf));
  EXPECT_EQ(conf->ops, &naive);
  EXPECT_EQ(host::module_refs(owner), 1);

  ts_state state;
  const char hay[] = "a haystack with a needle in it";
  EXPECT_EQ(textsearch_find_continuous(conf, &state, hay, sizeof hay - 1), 18u);
  // The algorithm's no-match value passes through unchanged.
  EXPECT_EQ(textsearch_find_continuous(conf, &state, "nothing", 7), NO_MATCH);

  textsearch_destroy(conf);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(host::module_refs(owner), 0);
}

TEST_F(TextSearch, PrepareErrors) {
  // With this hook in place, a module request made by mistake would register naive and turn the
  // expected errors into success.
  host::set_request_module_hook(load_naive);
  // Length 0 fails before any lookup or module request.
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, TS_AUTOLOAD)), -EINVAL);
  EXPECT_EQ(host::module_requests(), 0);
  // Missing and not to be loaded.
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
  EXPECT_EQ(host::module_requests(), 0);

  ASSERT_EQ(textsearch_register(&naive), 0);
  // init's error comes back, and the module reference is dropped.
  fail_init = true;
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -EINVAL);
  EXPECT_EQ(host::module_refs(owner), 0);
  fail_init = false;
  // A module going away cannot be used.
  host::module_set_going(owner, true);
  // naive is still registered, but failing to get a module reference is reported as if the
  // algorithm were missing.
  EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
}

TEST_F(TextSearch, AutoloadRequestsModuleByName) {
  host::set_request_module_hook(load_naive);
  ts_config *conf = textsearch_prepare("naive", "key", 3, GFP_KERNEL, TS_AUTOLOAD);
  ASSERT_FALSE(IS_ERR(conf));
  // The request carries the algorithm name with "ts_" in front, while the lookup itself uses the
  // bare name.
  EXPECT_EQ(requested, "ts_naive");
  EXPECT_EQ(host::module_requests(), 1);
  textsearch_destroy(conf);

  // A request that loads nothing leaves the algorithm missing.
  host::set_request_module_hook(nullptr);
  EXPECT_EQ(PTR_ERR(textsearch_prepare("other", "key", 3, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
  EXPECT_EQ(host::module_requests(), 2);
}

TEST_F(TextSearch, LinearSupplier) {
  ASSERT_EQ(textsearch_register(&naive), 0);
  ts_config *conf = textsearch_prepare("naive", "z", 1, GFP_KERNEL, 0);
  ASSERT_FALSE(IS_ERR(conf));
  // finish belongs to the configuration, not to the ops, so it is set after prepare; one find
  // calls it once.
  conf->finish = [](ts_config *, ts_state *) { finished++; };
  ts_state state;
  const char data[] = "abcz";
  EXPECT_EQ(textsearch_find_continuous(conf, &state, data, 4), 3u);
  EXPECT_EQ(finished, 1);

  const u8 *block = nullptr;
  // Uses the data and length that the find above left in state: with 1 of 4 bytes consumed, 3
  // remain.
  EXPECT_EQ(get_linear_data(1, &block, conf, &state), 3u);
  EXPECT_EQ(block, reinterpret_cast<const u8 *>(data) + 1);
  EXPECT_EQ(get_linear_data(4, &block, conf, &state), 0u);
  // An offset past the end yields 0 just like one exactly at the end, rather than a wrapped
  // length.
  EXPECT_EQ(get_linear_data(9, &block, conf, &state), 0u);
  textsearch_destroy(conf);
}

}  // namespace
