// The wireless MAC's address from its one-time-programmable memory: records
// are walked downward from the top, each a 4-byte header followed (lower) by
// its data, either a plain calibration image or pieces of one.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct otp_regs {
  u32 mem;
  u32 status;
  u32 data;
};

constexpr otp_regs AR933X_OTP = {0x14000, 0x15f18, 0x15f1c};
constexpr otp_regs AR934X_OTP = {0x30000, 0x31018, 0x3101c};
constexpr u32 OTP_STATUS_MASK = 0x7;
constexpr u32 OTP_STATUS_VALID = 0x4;
constexpr int OTP_POLL_TRIES = 1000;

constexpr int OTP_TOP = 0x1ff;
constexpr int OTP_KIND_PLAIN = 0;
constexpr int OTP_KIND_COMPRESSED = 3;
// The address sits at bytes 2 to 7 of the calibration image.
constexpr int MAC_FIRST = 2;
constexpr int MAC_LEN = 6;

// Reads one byte: a read of the containing word starts the access, the
// status says when the data register holds it.
bool otp_read_byte(const otp_regs &r, int addr, u8 *out) {
  u32 a = static_cast<u32>(addr);
  (void)ath79_wmac_rr(r.mem + (a & ~3u));
  int i;
  for (i = 0; i < OTP_POLL_TRIES; i++) {
    if ((ath79_wmac_rr(r.status) & OTP_STATUS_MASK) == OTP_STATUS_VALID)
      break;
    udelay(10);
  }
  if (i == OTP_POLL_TRIES)
    return false;
  *out = static_cast<u8>(ath79_wmac_rr(r.data) >> (8 * (a % 4)));
  return true;
}

// Byte i of buf comes from addr - i.
bool ar93xx_wmac_otp_read(const otp_regs &r, int addr, u8 *buf, int count) {
  for (int i = 0; i < count; i++)
    if (addr - i < 0 || !otp_read_byte(r, addr - i, &buf[i]))
      return false;
  return true;
}

// Copies the address bytes of the pieces of a compressed record whose data
// lies from top down to bottom.
bool otp_read_pieces(const otp_regs &r, int top, int bottom, u8 *mac) {
  bool found = false;
  int offset = 0;
  for (int pos = top; pos - 1 >= bottom;) {
    u8 hdr[2];
    if (!ar93xx_wmac_otp_read(r, pos, hdr, 2))
      break;
    offset += hdr[0];
    int len = hdr[1];
    for (int j = 0; j < len; j++) {
      int at = offset + j;
      int src = pos - 2 - j;
      if (src < bottom)
        break;
      if (at < MAC_FIRST || at >= MAC_FIRST + MAC_LEN)
        continue;
      if (!ar93xx_wmac_otp_read(r, src, &mac[at - MAC_FIRST], 1))
        return found;
      found = true;
    }
    pos -= len + 2;
  }
  return found;
}

}  // namespace

bool ar93xx_wmac_read_mac_address(u8 *dest) {
  BUG_ON(!soc_is_ar933x() && !soc_is_ar934x());
  const otp_regs &r = soc_is_ar933x() ? AR933X_OTP : AR934X_OTP;
  u8 mac[MAC_LEN] = {0x00, 0x02, 0x03, 0x04, 0x05, 0x06};
  bool found = false;

  for (int addr = OTP_TOP; addr >= 5;) {
    u8 hdr[4];
    if (!ar93xx_wmac_otp_read(r, addr, hdr, 4))
      break;
    bool zero = !(hdr[0] | hdr[1] | hdr[2] | hdr[3]);
    bool ones = (hdr[0] & hdr[1] & hdr[2] & hdr[3]) == 0xff;
    if (zero || ones)
      break;
    int kind = hdr[0] >> 5;
    int len = hdr[1] << 4 | hdr[2] >> 4;
    if (kind == OTP_KIND_PLAIN && len > 7) {
      if (ar93xx_wmac_otp_read(r, addr - MAC_FIRST - 4, mac, MAC_LEN))
        found = true;
    } else if (kind == OTP_KIND_COMPRESSED) {
      found |= otp_read_pieces(r, addr - 4, addr - 4 - len + 1, mac);
    }
    addr -= 4 + len + 2;
  }
  if (found)
    memcpy(dest, mac, MAC_LEN);
  return found;
}

}  // namespace zavik
