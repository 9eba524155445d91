// The self-test hooks of start-up. The test image links the real runner
// (tests/kernel/selftest.cpp) in their place; in the shipped image they do nothing.
#include <zavik/compiler.h>
#include <zavik/selftest.h>

namespace zavik {

__weak void selftest_run_stage(selftest_stage) {}

}  // namespace zavik
