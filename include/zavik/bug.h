// Fatal checks (BUG) for broken invariants, and warnings (WARN) for misuse the
// kernel survives. A warning names the source file and line; the _ONCE forms
// keep a one-byte flag per call site, set before the report is printed.
#pragma once

#include <asm/bug.h>
#include <zavik/compiler.h>

namespace zavik {

// Print "WARNING: CPU: %d PID: %d at %s:%d", the optional message and a stack
// trace, taint the kernel and return.
__printf(3, 4) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
void warn_slowpath_null(const char *file, int line);

}  // namespace zavik

#define BUG_ON(cond)          \
  do {                        \
    if (unlikely(cond))       \
      BUG();                  \
  } while (0)

#define WARN_ON(cond)                                       \
  ({                                                        \
    bool __ret_warn_on = !!(cond);                          \
    if (unlikely(__ret_warn_on))                            \
      ::zavik::warn_slowpath_null(__FILE__, __LINE__);      \
    unlikely(__ret_warn_on);                                \
  })

#define WARN(cond, ...)                                           \
  ({                                                              \
    bool __ret_warn_on = !!(cond);                                \
    if (unlikely(__ret_warn_on))                                  \
      ::zavik::warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__); \
    unlikely(__ret_warn_on);                                      \
  })

#define WARN_ON_ONCE(cond)                                  \
  ({                                                        \
    static bool __warned;                                   \
    bool __ret_warn_once = !!(cond);                        \
    if (unlikely(__ret_warn_once && !__warned)) {           \
      __warned = true;                                      \
      ::zavik::warn_slowpath_null(__FILE__, __LINE__);      \
    }                                                       \
    unlikely(__ret_warn_once);                              \
  })

#define WARN_ONCE(cond, ...)                                        \
  ({                                                                \
    static bool __warned;                                           \
    bool __ret_warn_once = !!(cond);                                \
    if (unlikely(__ret_warn_once && !__warned)) {                   \
      __warned = true;                                              \
      ::zavik::warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__);  \
    }                                                               \
    unlikely(__ret_warn_once);                                      \
  })
