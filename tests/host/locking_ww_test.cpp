// The order of wound/wait acquire contexts: by stamp, with wrap-around, and
// by record address between equal stamps.
#include <gtest/gtest.h>

#include <zavik/ww_mutex.h>

namespace zavik {
namespace {

TEST(WwStamp, OlderAndYounger) {
  ww_acquire_ctx ctx[2] = {};
  struct stamp_case {
    u32 a, b;
    bool a_after_b;
  };
  const stamp_case cases[] = {
      {2, 1, true},
      {1, 2, false},
      {0, 0xffffffff, true},           // a was taken after the counter wrapped
      {0xffffffff, 0, false},
      {0x80000001, 1, false},          // more than half the range apart: a is older
      {0x7fffffff, 0, true},
  };
  for (const auto &c : cases) {
    ctx[0].stamp = c.a;
    ctx[1].stamp = c.b;
    EXPECT_EQ(__ww_ctx_stamp_after(&ctx[0], &ctx[1]), c.a_after_b) << c.a << " vs " << c.b;
  }
  // Equal stamps: the record at the higher address is the younger; a
  // context is never after itself.
  ctx[0].stamp = ctx[1].stamp = 5;
  EXPECT_TRUE(__ww_ctx_stamp_after(&ctx[1], &ctx[0]));
  EXPECT_FALSE(__ww_ctx_stamp_after(&ctx[0], &ctx[1]));
  EXPECT_FALSE(__ww_ctx_stamp_after(&ctx[0], &ctx[0]));
}

}  // namespace
}  // namespace zavik
