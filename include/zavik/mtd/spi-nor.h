// SPI NOR flash: the chip record a transport embeds, the controller
// capability bits, the chip table's row and the scan.
#pragma once

#include <zavik/mtd/mtd.h>
#include <zavik/mutex.h>
#include <zavik/types.h>

namespace zavik {

struct device;
struct spi_nor;

inline constexpr u32 SNOR_PROTO_1_1_1 = 0x10101;

inline constexpr u32 SNOR_F_USE_FSR = 0x1;
inline constexpr u32 SNOR_F_HAS_SR_TB = 0x2;
inline constexpr u32 SNOR_F_NO_OP_CHIP_ERASE = 0x4;
inline constexpr u32 SNOR_F_S3AN_ADDR_DEFAULT = 0x8;
inline constexpr u32 SNOR_F_READY_XSR_RDY = 0x10;
inline constexpr u32 SNOR_F_USE_CLSR = 0x20;

enum spi_nor_ops { SPI_NOR_OPS_READ = 0, SPI_NOR_OPS_WRITE, SPI_NOR_OPS_ERASE, SPI_NOR_OPS_LOCK, SPI_NOR_OPS_UNLOCK };

inline constexpr u32 SNOR_HWCAPS_READ = 0x1;
inline constexpr u32 SNOR_HWCAPS_READ_FAST = 0x2;
inline constexpr u32 SNOR_HWCAPS_READ_1_1_2 = 0x8;
inline constexpr u32 SNOR_HWCAPS_READ_1_2_2 = 0x10;
inline constexpr u32 SNOR_HWCAPS_READ_2_2_2 = 0x20;
inline constexpr u32 SNOR_HWCAPS_READ_1_1_4 = 0x80;
inline constexpr u32 SNOR_HWCAPS_READ_1_4_4 = 0x100;
inline constexpr u32 SNOR_HWCAPS_READ_4_4_4 = 0x200;
inline constexpr u32 SNOR_HWCAPS_PP = 0x10000;
inline constexpr u32 SNOR_HWCAPS_PP_1_1_4 = 0x20000;
inline constexpr u32 SNOR_HWCAPS_PP_1_4_4 = 0x40000;
inline constexpr u32 SNOR_HWCAPS_PP_4_4_4 = 0x80000;

struct spi_nor {
  mtd_info mtd;
  mutex lock;
  device *dev;
  u32 page_size;
  u8 addr_width;
  u8 erase_opcode;
  u8 read_opcode;
  u8 read_dummy;
  u8 program_opcode;
  u32 read_proto;
  u32 write_proto;
  u32 reg_proto;
  bool sst_write_second;
  u32 flags;
  u8 cmd_buf[8];

  int (*prepare)(spi_nor *nor, spi_nor_ops ops);
  void (*unprepare)(spi_nor *nor, spi_nor_ops ops);
  int (*read_reg)(spi_nor *nor, u8 opcode, u8 *buf, int len);
  int (*write_reg)(spi_nor *nor, u8 opcode, u8 *buf, int len);
  ssize_t (*read)(spi_nor *nor, s64 from, size_t len, u8 *buf);
  ssize_t (*write)(spi_nor *nor, s64 to, size_t len, const u8 *buf);
  int (*erase)(spi_nor *nor, s64 offs);

  int (*flash_lock)(spi_nor *nor, s64 ofs, u64 len);
  int (*flash_unlock)(spi_nor *nor, s64 ofs, u64 len);
  int (*flash_is_locked)(spi_nor *nor, s64 ofs, u64 len);

  void *priv;
};

// The bus width of the opcode, address and data of a protocol.
inline unsigned spi_nor_get_protocol_inst_nbits(u32 proto) { return (proto >> 16) & 0xff; }
inline unsigned spi_nor_get_protocol_addr_nbits(u32 proto) { return (proto >> 8) & 0xff; }
inline unsigned spi_nor_get_protocol_data_nbits(u32 proto) { return proto & 0xff; }

// Chip table rows.
inline constexpr u16 SECT_4K = 0x1;
inline constexpr u16 SPI_NOR_NO_ERASE = 0x2;
inline constexpr u16 SST_WRITE = 0x4;
inline constexpr u16 SPI_NOR_NO_FR = 0x8;
inline constexpr u16 SECT_4K_PMC = 0x10;
inline constexpr u16 SPI_NOR_DUAL_READ = 0x20;
inline constexpr u16 SPI_NOR_QUAD_READ = 0x40;
inline constexpr u16 USE_FSR = 0x80;
inline constexpr u16 SPI_NOR_HAS_LOCK = 0x100;
inline constexpr u16 SPI_NOR_HAS_TB = 0x200;
inline constexpr u16 SPI_S3AN = 0x400;
inline constexpr u16 SPI_NOR_4B_OPCODES = 0x800;
inline constexpr u16 NO_CHIP_ERASE = 0x1000;
inline constexpr u16 SPI_NOR_SKIP_SFDP = 0x2000;
inline constexpr u16 USE_CLSR = 0x4000;

struct flash_info {
  const char *name;
  u8 id[6];
  u8 id_len;
  u32 sector_size;
  u16 n_sectors;
  u16 page_size;
  u16 addr_width;
  u16 flags;
  int (*quad_enable)(spi_nor *nor);
};

extern const flash_info spi_nor_ids[];
const flash_info *spi_nor_match_name(const char *name);
const flash_info *spi_nor_match_id(const u8 *id);

int spi_nor_scan(spi_nor *nor, const char *name, u32 hwcaps);
// Sets the quad-enable bit 6 of the status register.
int spi_nor_macronix_quad_enable(spi_nor *nor);

}  // namespace zavik
