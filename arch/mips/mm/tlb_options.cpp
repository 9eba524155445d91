// Boot options of the TLB and cache set-up: "ntlb=" restricts random
// replacement to the top entries, "cca" picks the cache attribute of cached
// mappings, "noxpa" is accepted (there is no extended physical addressing).
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <zavik/kernel.h>

namespace zavik {

int ntlb_option;
int mips_cca = -1;

int set_ntlb(char *str) {
  get_option(&str, &ntlb_option);
  return 1;
}

int cca_setup(char *str) {
  get_option(&str, &mips_cca);
  return 0;
}

int xpa_disable(char *) { return 1; }

}  // namespace zavik
