// Looks up module symbols from its init routine: "module:symbol" searches
// that module only, a plain name every module, and the formatted string of
// an address in zmod_a names the module. Fails the load (EINVAL) otherwise.
#include "zmod.h"

extern "C" int zmod_a_add(int v);
extern "C" unsigned long kallsyms_lookup_name(const char *name);
extern "C" int sprint_symbol(char *buffer, unsigned long address);
extern "C" int strcmp(const char *a, const char *b);
extern "C" int memcmp(const void *a, const void *b, unsigned long n);

namespace {
int lookup_init() {
  auto add = reinterpret_cast<unsigned long>(&zmod_a_add);
  if (kallsyms_lookup_name("zmod_a:zmod_a_add") != add || kallsyms_lookup_name("zmod_a_add") != add)
    return -22;
  // zmod_b only refers to it: no defined symbol of that name there.
  if (kallsyms_lookup_name("zmod_b:zmod_a_add") != 0 || kallsyms_lookup_name("zmod_a:no_such") != 0)
    return -22;
  char buf[256];
  int len = sprint_symbol(buf, add + 4);
  if (len < 20 || memcmp(buf, "zmod_a_add+0x4/0x", 17) || strcmp(buf + len - 9, " [zmod_a]"))
    return -22;
  printk("zmod_lookup: %s\n", buf);
  return 0;
}
void lookup_exit() {}
}  // namespace

ZMOD("zmod_lookup", lookup_init, lookup_exit);
