// The check made before every copy between a kernel buffer and user memory:
// the kernel side must lie within one heap object, within the task's kernel
// stack, and outside the kernel text.
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/thread_info.h>
#include <zavik/bug.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/uaccess.h>

#include "slab.h"
#include "usercopy.h"

namespace zavik {

namespace {

// Decides whether a kernel buffer may take part in a user copy, and stops the kernel if not.
// __check_object_size asks check_object_reason for a refusal string; null lets the copy go on,
// anything else is logged and ends in BUG(). The reason is sought in a fixed order: length and
// address, slab object, the current task's stack, kernel text.
enum stack_result { NOT_STACK, GOOD_STACK, BAD_STACK };

stack_result check_stack_object(const void *obj, unsigned long len) {
  auto *stack = static_cast<const char *>(current->stack);
  auto *o = static_cast<const char *>(obj);
  const char *stackend = stack + THREAD_SIZE;
  // Ranges are half-open, so an object ending exactly at the stack's base or starting at its end
  // is NOT_STACK; a partial overlap falls through to BAD_STACK.
  if (o + len <= stack || stackend <= o)
    return NOT_STACK;
  if (stack <= o && o + len <= stackend)
    return GOOD_STACK;
  return BAD_STACK;
}

bool overlaps(const char *ptr, unsigned long n, const char *low, const char *high) {
  return ptr < high && low < ptr + n;
}

}  // namespace

const char *__check_heap_object(const void *ptr, unsigned long n, page *p) {
  kmem_cache *s = p->slab_cache;
  auto *obj = static_cast<const char *>(ptr);
  auto *start = static_cast<const char *>(page_address(p));
  // Objects freed after a grace period, or with a trailer, end at inuse.
  unsigned long usable = (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER)) ? static_cast<unsigned long>(s->inuse)
                                                                              : static_cast<unsigned long>(s->size);
  if (obj < start)
    return s->name;
  unsigned long offset = static_cast<unsigned long>(obj - start) % static_cast<unsigned long>(s->size);
  // Testing offset first keeps the unsigned usable - offset from wrapping. With size and usable
  // both 128, a pointer 300 bytes into the slab has offset 300 % 128 = 44, so up to 84 bytes pass.
  if (offset <= usable && n <= usable - offset)
    return nullptr;
  return s->name;
}

const char *check_object_reason(const void *ptr, unsigned long n) {
  if (!n)
    return nullptr;
  auto *p = static_cast<const char *>(ptr);
  // The - 1 lets a range end on the very last address; a zero n would look wrapped here, hence the
  // early return above.
  if (reinterpret_cast<unsigned long>(p) + n - 1 < reinterpret_cast<unsigned long>(p))
    return "<wrapped address>";
  if (reinterpret_cast<unsigned long>(p) <= 16)
    return "<null>";
  if (virt_addr_valid(ptr)) {
    // A slab may span several pages and object offsets count from its start, so the head page is
    // needed.
    page *pg = compound_head(virt_to_page(ptr));
    if (PageSlab(pg)) {
      if (const char *name = __check_heap_object(ptr, n, pg))
        return name;
    }
  }
  switch (check_stack_object(ptr, n)) {
    case NOT_STACK:
      break;
    case GOOD_STACK:
      return nullptr;
    case BAD_STACK:
      return "<process stack>";
  }
  if (overlaps(p, n, _stext, _etext))
    return "<kernel text>";
  return nullptr;
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user) {
  const char *reason = check_object_reason(ptr, n);
  if (!reason)
    return;
  printk(KERN_EMERG "usercopy: kernel memory %s attempt detected %s %p (%s) (%lu bytes)\n",
         to_user ? "exposure" : "overwrite", to_user ? "from" : "to", ptr, reason, n);
  BUG();
}

}  // namespace zavik
