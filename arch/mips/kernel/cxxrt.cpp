// The little the C++ compiler expects of a freestanding runtime.
#include <zavik/compiler.h>

extern "C" __noreturn void __cxa_pure_virtual() {
  // A call through an unset pure virtual slot: a broken invariant, stop here.
  for (;;)
    __asm__ __volatile__("wait");
}
