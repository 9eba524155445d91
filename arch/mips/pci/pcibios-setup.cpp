// The platform's turn at each "pci=" token before the core parses it.
#include <zavik/pci.h>

namespace zavik {

// No platform of this system installs its own "pci=" tokens.
char *(*pcibios_plat_setup)(char *str);

char *pcibios_setup(char *str) {
  if (pcibios_plat_setup)
    return pcibios_plat_setup(str);
  return str;
}

}  // namespace zavik
