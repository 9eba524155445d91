// Run-once gates: DO_ONCE(func, args...) calls func(args...) the first time
// the site is reached and never again. The work runs with interrupts masked,
// so it must not sleep. Afterwards the site's static key is turned off from a
// work item, so later passes only test the key.
#pragma once

#include <zavik/compiler.h>
#include <zavik/jump_label.h>

namespace zavik {

// Masks interrupts (previous state in *flags); false with interrupts restored
// when done is already set, else true with interrupts still masked.
[[nodiscard]] bool __do_once_start(bool *done, unsigned long *flags);
// Sets done, restores interrupts and schedules the key's turning off.
void __do_once_done(bool *done, static_key *once_key, unsigned long *flags);

}  // namespace zavik

#define DO_ONCE(func, ...)                                                   \
  ({                                                                         \
    bool ___ret = false;                                                     \
    static bool ___done = false;                                             \
    static ::zavik::static_key ___once_key = STATIC_KEY_INIT_TRUE;           \
    if (::zavik::static_key_enabled(&___once_key)) {                         \
      unsigned long ___flags;                                                \
      ___ret = ::zavik::__do_once_start(&___done, &___flags);                \
      if (unlikely(___ret)) {                                                \
        func(__VA_ARGS__);                                                   \
        ::zavik::__do_once_done(&___done, &___once_key, &___flags);          \
      }                                                                      \
    }                                                                        \
    ___ret;                                                                  \
  })
