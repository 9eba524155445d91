// The base MAC address from the command line and the per-port addresses
// derived from it.
#include <asm/mach-ath79/dev-eth.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

// Keeps one base MAC address, filled from a command-line string, and derives port addresses from a
// given address. Text that does not parse gives an all-zero address, which ath79_register_eth
// later replaces with a random one.
u8 ath79_mac_base[6];

void ath79_init_mac(u8 *dst, const u8 *src, int offset) {
  if (!dst)
    return;
  if (!src || !is_valid_ether_addr(src)) {
    memset(dst, 0, 6);
    return;
  }
  u32 t = static_cast<u32>(src[3]) << 16 | static_cast<u32>(src[4]) << 8 | src[5];
  // The offset stays within the low three bytes and wraps there, leaving the vendor part alone:
  // ff:ff:ff plus 1 becomes 00:00:00, and a negative offset works through the same modulo.
  t = (t + static_cast<u32>(offset)) & 0xffffff;
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
  dst[3] = static_cast<u8>(t >> 16);
  dst[4] = static_cast<u8>(t >> 8);
  dst[5] = static_cast<u8>(t);
}

void ath79_init_local_mac(u8 *dst, const u8 *src) {
  if (!dst)
    return;
  if (!src || !is_valid_ether_addr(src)) {
    memset(dst, 0, 6);
    return;
  }
  memcpy(dst, src, 6);
  dst[0] |= 0x02;
}

// The buffers must not overlap, since early writes would destroy bytes still to be read.
void ath79_extract_mac_reverse(const u8 *src, u8 *dst) {
  for (int i = 0; i < 6; i++)
    dst[i] = src[5 - i];
}

int ath79_parse_ascii_mac(const char *mac_str, u8 *mac) {
  u8 t[6];
  int n = sscanf(mac_str, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &t[0], &t[1], &t[2], &t[3],
                 &t[4], &t[5]);
  if (n != 6)
    n = sscanf(mac_str, "%02hhx.%02hhx.%02hhx.%02hhx.%02hhx.%02hhx", &t[0], &t[1], &t[2], &t[3],
               &t[4], &t[5]);
  // The count is tested first, so a partly filled t is not examined.
  if (n != 6 || !is_valid_ether_addr(t)) {
    memset(mac, 0, 6);
    pr_debug("ar71xx: invalid mac address \"%s\"\n", mac_str);
    return -EINVAL;
  }
  memcpy(mac, t, 6);
  return 0;
}

namespace {

void ath79_set_mac_base(const u8 *mac) { memcpy(ath79_mac_base, mac, 6); }

}  // namespace

__init int ath79_kmac_setup(char *str) {
  u8 mac[6];
  // The result can be ignored because a failed parse zeroes mac.
  ath79_parse_ascii_mac(str, mac);
  ath79_set_mac_base(mac);
  return 1;
}

__init int ath79_ethaddr_setup(char *str) {
  u8 mac[6];
  ath79_parse_ascii_mac(str, mac);
  ath79_set_mac_base(mac);
  return 1;
}

}  // namespace zavik
