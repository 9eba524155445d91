// The boot loader's configuration blocks in the boot flash: the hard block
// (board name, serial, base MAC address, hardware options, radio calibration
// data) and the soft block (the loader's own settings), and the readers of
// their records used by the board setups and the run-time sysfs files.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 RB_MAGIC_HARD = 0x64726148;  // "draH"
inline constexpr u32 RB_MAGIC_SOFT = 0x74666f53;  // "tfoS"
inline constexpr u32 RB_MAGIC_ERD = 0x00455244;   // "\0ERD"
inline constexpr u32 RB_MAGIC_LZOR = 0x524f5a4c;  // "ROZL"

inline constexpr u32 RB_BLOCK_SIZE = 0x1000;
inline constexpr u32 RB_ART_SIZE = 0x10000;  // decoded calibration buffer

inline constexpr u16 RB_ID_FLASH_INFO = 3;
inline constexpr u16 RB_ID_MAC_ADDRESS_PACK = 4;
inline constexpr u16 RB_ID_BOARD_NAME = 5;
inline constexpr u16 RB_ID_BIOS_VERSION = 6;
inline constexpr u16 RB_ID_SERIAL_NUMBER = 11;
inline constexpr u16 RB_ID_MEMORY_SIZE = 13;
inline constexpr u16 RB_ID_MAC_ADDRESS_COUNT = 14;
inline constexpr u16 RB_ID_HW_OPTIONS = 21;
inline constexpr u16 RB_ID_WLAN_DATA = 22;
inline constexpr u16 RB_ID_BOARD_IDENTIFIER = 23;
inline constexpr u16 RB_ID_PRODUCT_NAME = 33;
inline constexpr u16 RB_ID_DEFCONF = 38;

// ERD container record holding the calibration data.
inline constexpr u16 RB_WLAN_ERD_ID_SOLO = 1;

// Hardware-option bits.
inline constexpr u32 RB_HW_OPT_NO_UART = 0x1;
inline constexpr u32 RB_HW_OPT_HAS_VOLTAGE = 0x2;
inline constexpr u32 RB_HW_OPT_HAS_USB = 0x4;
inline constexpr u32 RB_HW_OPT_HAS_ATTINY = 0x8;
inline constexpr u32 RB_HW_OPT_NO_NAND = 0x4000;
inline constexpr u32 RB_HW_OPT_HAS_LCD = 0x8000;
inline constexpr u32 RB_HW_OPT_HAS_POE_OUT = 0x10000;
inline constexpr u32 RB_HW_OPT_HAS_uSD = 0x20000;
inline constexpr u32 RB_HW_OPT_HAS_SIM = 0x40000;
inline constexpr u32 RB_HW_OPT_HAS_SFP = 0x100000;
inline constexpr u32 RB_HW_OPT_HAS_WIFI = 0x200000;
inline constexpr u32 RB_HW_OPT_HAS_TS_FOR_ADC = 0x400000;
inline constexpr u32 RB_HW_OPT_HAS_PLC = 0x20000000;

struct qv_info {
  u32 hard_cfg_offs;  // 0: not found
  u32 hard_cfg_size;
  u8 *hard_cfg_data;  // 4096-byte copy, never freed
  u32 soft_cfg_offs;  // 0: not found
  const char *board_name;
  u32 hw_options;
};

// Start-up side. `window` is the memory-mapped flash, `size` the bytes to
// search (a multiple of 4096). Returns the filled record or NULL.
const qv_info *qv_init_info(const void *window, unsigned size);
const char *qv_get_board_name();
u32 qv_get_hw_options();
int qv_find_hard_cfg_tag(u16 tag_id, const u8 **tag_data, u16 *tag_len);
// A record in a hard block, soft block or ERD container starting at buf.
int ruskwell_find_tag(const u8 *buf, unsigned buflen, u16 tag_id, const u8 **tag_data, u16 *tag_len);
int ruskwell_find_magic(const u8 *buf, unsigned buflen, unsigned *offset, bool hard);
// A 65536-byte decoded calibration buffer (zero-filled past the data), or
// NULL; the caller frees it.
u8 *__qv_get_wlan_data(u16 id);
u8 *qv_get_wlan_data();
u8 *qv_get_ext_wlan_data(u16 id);

// Run-time side (drivers/platform/quenholt/hardconfig.cpp).
int ruskwell_tag_find(const u8 *buf, unsigned buflen, u16 tag_id, u16 *tag_offset, u16 *tag_len);
int ruskwell_rle_decode(const u8 *in, size_t inlen, u8 *out, size_t *outlen);

}  // namespace zavik
