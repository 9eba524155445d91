// Textual MAC addresses.
#include <zavik/ctype.h>
#include <zavik/kernel.h>

namespace zavik {

bool mac_pton(const char *s, u8 *mac) {
  constexpr int ETH_ALEN = 6;

  // "xx:xx:xx:xx:xx:xx": check it all before storing anything.
  for (int i = 0; i < ETH_ALEN; i++) {
    if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
      return false;
    if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
      return false;
  }
  for (int i = 0; i < ETH_ALEN; i++)
    mac[i] = static_cast<u8>((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
  return true;
}

}  // namespace zavik
