// The user-mode round trip of cpu_user.S shared by the self-tests: enter user
// mode with chosen registers, come back at the closing BREAK with every
// user register (install selftest_user_exit for exception code 9 first).
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// The user-mode round trip of cpu_user.S.
struct user_ctx {
  u32 in[32];    // registers loaded before entering user mode
  u32 out[32];   // registers at the closing BREAK
  u32 pc;        // where user mode starts
  u32 epc;       // EPC of the BREAK
  u32 cause;
  u32 saved[13];
};
static_assert(__builtin_offsetof(user_ctx, out) == 128 && __builtin_offsetof(user_ctx, pc) == 256 &&
                  __builtin_offsetof(user_ctx, saved) == 268,
              "cpu_user.S uses these offsets");

ZAVIK_ASM_LINKAGE int selftest_enter_user(user_ctx *ctx);
ZAVIK_ASM_LINKAGE char selftest_user_exit[];

}  // namespace zavik
