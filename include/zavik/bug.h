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
// As warn_slowpath_fmt, setting taint bit taint.
__printf(4, 5) void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...);

}  // namespace zavik

#define BUG_ON(cond)          \
  do {                        \
    if (unlikely(cond))       \
      BUG();                  \
  } while (0)

// Every warning takes one of these forms. The _AT forms report a fixed site
// (a file and line that the kernel's output is known by, whatever file the
// code sits in now); the plain forms report the caller's own file and line.
// Each evaluates to the condition, so it can stand in an if.

#define WARN_ON_AT(file, line, cond)                   \
  ({                                                   \
    bool __ret_warn_on = !!(cond);                     \
    if (unlikely(__ret_warn_on))                       \
      ::zavik::warn_slowpath_null(file, line);         \
    unlikely(__ret_warn_on);                           \
  })

#define WARN_AT(file, line, cond, ...)                       \
  ({                                                         \
    bool __ret_warn_on = !!(cond);                           \
    if (unlikely(__ret_warn_on))                             \
      ::zavik::warn_slowpath_fmt(file, line, __VA_ARGS__);   \
    unlikely(__ret_warn_on);                                 \
  })

#define WARN_ON_ONCE_AT(file, line, cond)                 \
  ({                                                      \
    static bool __warned;                                 \
    bool __ret_warn_once = !!(cond);                      \
    if (unlikely(__ret_warn_once && !__warned)) {         \
      __warned = true;                                    \
      ::zavik::warn_slowpath_null(file, line);            \
    }                                                     \
    unlikely(__ret_warn_once);                            \
  })

#define WARN_ONCE_AT(file, line, cond, ...)                     \
  ({                                                            \
    static bool __warned;                                       \
    bool __ret_warn_once = !!(cond);                            \
    if (unlikely(__ret_warn_once && !__warned)) {               \
      __warned = true;                                          \
      ::zavik::warn_slowpath_fmt(file, line, __VA_ARGS__);      \
    }                                                           \
    unlikely(__ret_warn_once);                                  \
  })

#define WARN_ON(cond) WARN_ON_AT(__FILE__, __LINE__, cond)
#define WARN(cond, ...) WARN_AT(__FILE__, __LINE__, cond, __VA_ARGS__)
#define WARN_ON_ONCE(cond) WARN_ON_ONCE_AT(__FILE__, __LINE__, cond)
#define WARN_ONCE(cond, ...) WARN_ONCE_AT(__FILE__, __LINE__, cond, __VA_ARGS__)
