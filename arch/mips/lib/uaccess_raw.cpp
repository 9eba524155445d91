// The raw user copies and the user clear: calls into the processor's block
// copy and fill loops (memcpy.S, memset.S), whose exception-table fix-ups
// turn a fault into a short count. Their register interface is not the C
// calling convention, hence the inline assembly.
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// a0 destination, a1 source, a2 length; AT = source end (the load-fault
// fix-ups count from it). Returns a2: the bytes not copied.
__always_inline unsigned long invoke_copy_user(void *to, const void *from, unsigned long n) {
  register void *a0 __asm__("$4") = to;
  register const void *a1 __asm__("$5") = from;
  register unsigned long a2 __asm__("$6") = n;
  __asm__ __volatile__(
      ".set push\n\t"
      ".set noreorder\n\t"
      ".set noat\n\t"
      "jal __copy_user\n\t"
      " addu $1, %1, %2\n\t"
      ".set pop"
      : "+r"(a0), "+r"(a1), "+r"(a2)
      :
      : "$1", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory");
  return a2;
}

}  // namespace

unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n) {
  return invoke_copy_user(to, from, n);
}

unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n) {
  return invoke_copy_user(to, from, n);
}

unsigned long clear_user(void __user *to, unsigned long n) {
  if (!access_ok(to, n))
    return n;
  // a0 destination, a1 fill word, a2 length; returns a2: the bytes not written.
  register void *a0 __asm__("$4") = to;
  register unsigned long a1 __asm__("$5") = 0;
  register unsigned long a2 __asm__("$6") = n;
  __asm__ __volatile__("jal __bzero"
                       : "+r"(a0), "+r"(a1), "+r"(a2)
                       :
                       : "$7", "$8", "$9", "$10", "$24", "$25", "$31", "memory");
  return a2;
}

}  // namespace zavik
