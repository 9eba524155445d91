// The boot option of the capability code: "no_file_caps" makes exec ignore
// the capabilities stored with program files.
#include <zavik/capability.h>

namespace zavik {

int file_caps_enabled = 1;

int file_caps_disable(char *) {
  file_caps_enabled = 0;
  return 1;
}

}  // namespace zavik
