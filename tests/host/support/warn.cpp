// Host half of warnings: recorded for tests instead of printed with a trace.
// Weak, so that a fuller host half elsewhere takes precedence.
#include <host/services.h>
#include <zavik/bug.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace zavik {

host::warning_log host::warnings;

void host::reset_warnings() { memset(&warnings, 0, sizeof(warnings)); }

__weak void warn_slowpath_null(const char *file, int line) {
  host::warnings.count++;
  host::warnings.file = file;
  host::warnings.line = line;
  host::warnings.message[0] = 0;
}

__weak void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  host::warnings.count++;
  host::warnings.file = file;
  host::warnings.line = line;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(host::warnings.message, sizeof(host::warnings.message), fmt, ap);
  va_end(ap);
}

// No trace on the host.
__weak void dump_stack() {}
// No module can be loaded here: the list line has nothing to add.
__weak void print_modules() {}

}  // namespace zavik
