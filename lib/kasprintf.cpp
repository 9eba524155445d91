// Formatted strings in exact-size kmalloc'ed buffers.
#include <stdarg.h>

#include <zavik/bug.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// With a null buffer and size 0, vsnprintf only returns the length without the terminator: "%d"
// with 42 gives first = 2 and a 3-byte buffer. The caller owns the result; null means the
// allocation failed.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) {
  // The argument list is walked twice: once to measure, once to format.
  va_list aq;
  // Measuring consumes aq, so ap is still unread for the second pass.
  va_copy(aq, ap);
  unsigned first = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);

  auto *p = static_cast<char *>(kmalloc_track_caller(first + 1, gfp));
  if (!p)
    return nullptr;

  unsigned second = vsnprintf(p, first + 1, fmt, ap);
  WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first,
       second, fmt);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

// The result may come from kstrdup_const, so it is released with kfree_const, as
// kobject_set_name_vargs does.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) {
  if (!strchr(fmt, '%'))
    return kstrdup_const(fmt, gfp);
  if (!strcmp(fmt, "%s"))
    return kstrdup_const(va_arg(ap, const char *), gfp);
  return kvasprintf(gfp, fmt, ap);
}

}  // namespace zavik
