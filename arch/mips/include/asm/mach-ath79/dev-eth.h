// The board's base MAC address and the helpers that derive the Ethernet and
// wireless addresses from it.
#pragma once

#include <zavik/types.h>

namespace zavik {

// All zero unless set by "kmac=" or "ethaddr=".
extern u8 ath79_mac_base[6];

// dst = src with offset added to bytes 3..5 (a 24-bit big-endian number;
// the carry stays within them). A NULL, zero or multicast src gives zeros.
void ath79_init_mac(u8 *dst, const u8 *src, int offset);
// dst = a valid src with the locally administered bit set, else zeros.
void ath79_init_local_mac(u8 *dst, const u8 *src);
// dst[i] = src[5 - i].
void ath79_extract_mac_reverse(const u8 *src, u8 *dst);
// Parses "xx:xx:xx:xx:xx:xx" or "xx.xx.xx.xx.xx.xx"; 0, or -EINVAL with mac
// zeroed when the text is malformed, multicast or all zero.
int ath79_parse_ascii_mac(const char *mac_str, u8 *mac);

int ath79_kmac_setup(char *str);
int ath79_ethaddr_setup(char *str);

}  // namespace zavik
