// The built-in NAND ID table and the manufacturer table: full-ID rows with
// complete geometry, legacy small-page rows, and legacy large-page rows whose
// geometry comes from the extended ID bytes.
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>

namespace zavik {

namespace {

// Builds two constant tables at compile time: the chips known by ID, closed by an empty row, and
// the makers known by their ID code. The row builders start from a zeroed nand_flash_dev and fill
// in only what their kind of row knows, so a zero field means that the row does not state it. The
// ID bytes travel in a small struct because a plain array cannot be passed by value; bytes left
// out of the braces become zero. The lookup at the end maps a maker code to its entry, through
// which the maker's own hooks are reached.
struct id_bytes {
  u8 b[8];
};

// Page, erase and OOB sizes are in bytes but the chip size is in MiB: the first row is 2048-byte
// pages, 128 MiB, 131072-byte blocks (64 pages) and 64 OOB bytes, with 1 bit of ECC per 512 bytes.
// The arguments are nearly all plain integers, so two swapped ones would still compile; check the
// order when adding a row.
constexpr nand_flash_dev full_id(const char *name, id_bytes id, u16 id_len, unsigned page,
                                 unsigned chip_mib, unsigned erase, u16 oob, u16 strength, u16 step, unsigned opts,
                                 int tmode) {
  nand_flash_dev d{};
  d.name = name;
  // Arrays cannot be assigned, so the bytes are copied one at a time; this also works in a
  // constant expression.
  for (int i = 0; i < 8; i++)
    d.id[i] = id.b[i];
  d.pagesize = page;
  d.chipsize = chip_mib;
  d.erasesize = erase;
  d.options = opts;
  // Number of ID bytes that the row really gives. The 6-byte rows leave id[6] and id[7] zero as
  // filler, and legacy rows keep id_len itself at 0.
  d.id_len = id_len;
  d.oobsize = oob;
  d.ecc_strength_ds = strength;
  d.ecc_step_ds = step;
  d.onfi_timing_mode_default = tmode;
  return d;
}

// Legacy rows match by device ID only.
constexpr nand_flash_dev legacy(const char *name, u8 dev_id, unsigned page, unsigned chip_mib, unsigned erase,
                                unsigned opts) {
  // Zeroing matters here: id_len, the OOB size, both ECC fields and the timing mode are not set
  // below and must read as 0.
  nand_flash_dev d{};
  d.name = name;
  // The device code is the second ID byte, as in the full rows, where id[0] is the maker. id[0]
  // stays 0 because a legacy row serves any maker.
  d.id[1] = dev_id;
  // Large-page rows pass 0 for both page and erase size, leaving only chip size and options to the
  // row.
  d.pagesize = page;
  d.chipsize = chip_mib;
  d.erasesize = erase;
  d.options = opts;
  return d;
}

// Shared by every 512-byte-page row; the 16-bit ones add NAND_BUSWIDTH_16. Large-page rows do not
// use it.
constexpr unsigned SP_OPTIONS = NAND_NEED_READRDY;

}  // namespace

// Full rows stand before the legacy ones because device codes repeat: 0xDE is in three full rows
// and in the 8 GiB legacy row, so a search from the top meets the exact descriptions first. The
// two 0xDC full rows agree in their first five bytes and differ only from the sixth, yet have 224
// and 256 OOB bytes. Keep the empty row last, as its null name marks the end.
constinit const nand_flash_dev nand_flash_ids[] = {
    full_id("TC58NVG0S3E 1G 3.3V 8-bit", {{0x98, 0xD1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00}}, 8, 2048, 128, 131072, 64, 1, 512, 0, 2),
    full_id("TC58NVG2S0F 4G 3.3V 8-bit", {{0x98, 0xDC, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}}, 8, 4096, 512, 262144, 224, 4, 512, 0, 0),
    full_id("TC58NVG2S0H 4G 3.3V 8-bit", {{0x98, 0xDC, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}}, 8, 4096, 512, 262144, 256, 8, 512, 0, 0),
    full_id("TC58NVG3S0F 8G 3.3V 8-bit", {{0x98, 0xD3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08}}, 8, 4096, 1024, 262144, 232, 4, 512, 0, 0),
    full_id("TC58NVG5D2 32G 3.3V 8-bit", {{0x98, 0xD7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00}}, 8, 8192, 4096, 1048576, 640, 40, 1024, 0, 0),
    full_id("TC58NVG6D2 64G 3.3V 8-bit", {{0x98, 0xDE, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20}}, 8, 8192, 8192, 2097152, 640, 40, 1024, 0, 0),
    full_id("SDTNRGAMA 64G 3.3V 8-bit", {{0x45, 0xDE, 0x94, 0x93, 0x76, 0x50}}, 6, 16384, 8192, 4194304, 1280, 40, 1024, 0, 0),
    full_id("H27UCG8T2ATR-BC 64G 3.3V 8-bit", {{0xAD, 0xDE, 0x94, 0xDA, 0x74, 0xC4}}, 6, 8192, 8192, 2097152, 640, 40, 1024, NAND_NEED_SCRAMBLING, 4),
    legacy("NAND 4MiB 5V 8-bit", 0x6B, 512, 4, 0x2000, SP_OPTIONS),
    legacy("NAND 4MiB 3,3V 8-bit", 0xE3, 512, 4, 0x2000, SP_OPTIONS),
    legacy("NAND 4MiB 3,3V 8-bit", 0xE5, 512, 4, 0x2000, SP_OPTIONS),
    legacy("NAND 8MiB 3,3V 8-bit", 0xD6, 512, 8, 0x2000, SP_OPTIONS),
    legacy("NAND 8MiB 3,3V 8-bit", 0xE6, 512, 8, 0x2000, SP_OPTIONS),
    legacy("NAND 16MiB 1,8V 8-bit", 0x33, 512, 16, 0x4000, SP_OPTIONS),
    legacy("NAND 16MiB 3,3V 8-bit", 0x73, 512, 16, 0x4000, SP_OPTIONS),
    legacy("NAND 16MiB 1,8V 16-bit", 0x43, 512, 16, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 16MiB 3,3V 16-bit", 0x53, 512, 16, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 32MiB 1,8V 8-bit", 0x35, 512, 32, 0x4000, SP_OPTIONS),
    legacy("NAND 32MiB 3,3V 8-bit", 0x75, 512, 32, 0x4000, SP_OPTIONS),
    legacy("NAND 32MiB 1,8V 16-bit", 0x45, 512, 32, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 32MiB 3,3V 16-bit", 0x55, 512, 32, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 64MiB 1,8V 8-bit", 0x36, 512, 64, 0x4000, SP_OPTIONS),
    legacy("NAND 64MiB 3,3V 8-bit", 0x76, 512, 64, 0x4000, SP_OPTIONS),
    legacy("NAND 64MiB 1,8V 16-bit", 0x46, 512, 64, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 64MiB 3,3V 16-bit", 0x56, 512, 64, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 1,8V 8-bit", 0x78, 512, 128, 0x4000, SP_OPTIONS),
    legacy("NAND 128MiB 1,8V 8-bit", 0x39, 512, 128, 0x4000, SP_OPTIONS),
    legacy("NAND 128MiB 3,3V 8-bit", 0x79, 512, 128, 0x4000, SP_OPTIONS),
    legacy("NAND 128MiB 1,8V 16-bit", 0x72, 512, 128, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 1,8V 16-bit", 0x49, 512, 128, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 3,3V 16-bit", 0x74, 512, 128, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 3,3V 16-bit", 0x59, 512, 128, 0x4000, SP_OPTIONS | NAND_BUSWIDTH_16),
    legacy("NAND 256MiB 3,3V 8-bit", 0x71, 512, 256, 0x4000, SP_OPTIONS),
    legacy("NAND 64MiB 1,8V 8-bit", 0xA2, 0, 64, 0, 0),
    legacy("NAND 64MiB 1,8V 8-bit", 0xA0, 0, 64, 0, 0),
    legacy("NAND 64MiB 3,3V 8-bit", 0xF2, 0, 64, 0, 0),
    legacy("NAND 64MiB 3,3V 8-bit", 0xD0, 0, 64, 0, 0),
    legacy("NAND 64MiB 3,3V 8-bit", 0xF0, 0, 64, 0, 0),
    legacy("NAND 64MiB 1,8V 16-bit", 0xB2, 0, 64, 0, NAND_BUSWIDTH_16),
    legacy("NAND 64MiB 1,8V 16-bit", 0xB0, 0, 64, 0, NAND_BUSWIDTH_16),
    legacy("NAND 64MiB 3,3V 16-bit", 0xC2, 0, 64, 0, NAND_BUSWIDTH_16),
    legacy("NAND 64MiB 3,3V 16-bit", 0xC0, 0, 64, 0, NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 1,8V 8-bit", 0xA1, 0, 128, 0, 0),
    legacy("NAND 128MiB 3,3V 8-bit", 0xF1, 0, 128, 0, 0),
    legacy("NAND 128MiB 3,3V 8-bit", 0xD1, 0, 128, 0, 0),
    legacy("NAND 128MiB 1,8V 16-bit", 0xB1, 0, 128, 0, NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 1,8V 16-bit", 0xAD, 0, 128, 0, NAND_BUSWIDTH_16),
    legacy("NAND 128MiB 3,3V 16-bit", 0xC1, 0, 128, 0, NAND_BUSWIDTH_16),
    legacy("NAND 256MiB 1,8V 8-bit", 0xAA, 0, 256, 0, 0),
    legacy("NAND 256MiB 3,3V 8-bit", 0xDA, 0, 256, 0, 0),
    legacy("NAND 256MiB 1,8V 16-bit", 0xBA, 0, 256, 0, NAND_BUSWIDTH_16),
    legacy("NAND 256MiB 3,3V 16-bit", 0xCA, 0, 256, 0, NAND_BUSWIDTH_16),
    legacy("NAND 512MiB 1,8V 8-bit", 0xAC, 0, 512, 0, 0),
    legacy("NAND 512MiB 3,3V 8-bit", 0xDC, 0, 512, 0, 0),
    legacy("NAND 512MiB 1,8V 16-bit", 0xBC, 0, 512, 0, NAND_BUSWIDTH_16),
    legacy("NAND 512MiB 3,3V 16-bit", 0xCC, 0, 512, 0, NAND_BUSWIDTH_16),
    legacy("NAND 1GiB 1,8V 8-bit", 0xA3, 0, 1024, 0, 0),
    legacy("NAND 1GiB 3,3V 8-bit", 0xD3, 0, 1024, 0, 0),
    legacy("NAND 1GiB 1,8V 16-bit", 0xB3, 0, 1024, 0, NAND_BUSWIDTH_16),
    legacy("NAND 1GiB 3,3V 16-bit", 0xC3, 0, 1024, 0, NAND_BUSWIDTH_16),
    legacy("NAND 2GiB 1,8V 8-bit", 0xA5, 0, 2048, 0, 0),
    legacy("NAND 2GiB 3,3V 8-bit", 0xD5, 0, 2048, 0, 0),
    legacy("NAND 2GiB 1,8V 16-bit", 0xB5, 0, 2048, 0, NAND_BUSWIDTH_16),
    legacy("NAND 2GiB 3,3V 16-bit", 0xC5, 0, 2048, 0, NAND_BUSWIDTH_16),
    legacy("NAND 4GiB 1,8V 8-bit", 0xA7, 0, 4096, 0, 0),
    legacy("NAND 4GiB 3,3V 8-bit", 0xD7, 0, 4096, 0, 0),
    legacy("NAND 4GiB 1,8V 16-bit", 0xB7, 0, 4096, 0, NAND_BUSWIDTH_16),
    legacy("NAND 4GiB 3,3V 16-bit", 0xC7, 0, 4096, 0, NAND_BUSWIDTH_16),
    legacy("NAND 8GiB 1,8V 8-bit", 0xAE, 0, 8192, 0, 0),
    legacy("NAND 8GiB 3,3V 8-bit", 0xDE, 0, 8192, 0, 0),
    legacy("NAND 8GiB 1,8V 16-bit", 0xBE, 0, 8192, 0, NAND_BUSWIDTH_16),
    legacy("NAND 8GiB 3,3V 16-bit", 0xCE, 0, 8192, 0, NAND_BUSWIDTH_16),
    legacy("NAND 16GiB 1,8V 8-bit", 0x1A, 0, 16384, 0, 0),
    legacy("NAND 16GiB 3,3V 8-bit", 0x3A, 0, 16384, 0, 0),
    legacy("NAND 16GiB 1,8V 16-bit", 0x2A, 0, 16384, 0, NAND_BUSWIDTH_16),
    legacy("NAND 16GiB 3,3V 16-bit", 0x4A, 0, 16384, 0, NAND_BUSWIDTH_16),
    legacy("NAND 32GiB 1,8V 8-bit", 0x1C, 0, 32768, 0, 0),
    legacy("NAND 32GiB 3,3V 8-bit", 0x3C, 0, 32768, 0, 0),
    legacy("NAND 32GiB 1,8V 16-bit", 0x2C, 0, 32768, 0, NAND_BUSWIDTH_16),
    legacy("NAND 32GiB 3,3V 16-bit", 0x4C, 0, 32768, 0, NAND_BUSWIDTH_16),
    legacy("NAND 64GiB 1,8V 8-bit", 0x1E, 0, 65536, 0, 0),
    legacy("NAND 64GiB 3,3V 8-bit", 0x3E, 0, 65536, 0, 0),
    legacy("NAND 64GiB 1,8V 16-bit", 0x2E, 0, 65536, 0, NAND_BUSWIDTH_16),
    legacy("NAND 64GiB 3,3V 16-bit", 0x4E, 0, 65536, 0, NAND_BUSWIDTH_16),
    {},
};
// 8 full rows, 25 small-page rows and 51 large-page rows make 84, plus the empty one. Adding or
// removing a row means changing both the number and the message.
static_assert(ARRAY_SIZE(nand_flash_ids) == 85, "84 rows and the end");

namespace {

// A null third field means that the maker is known by name but has no hooks of its own, as with
// 0x45, which still has a full row above. These codes are first ID bytes: 0xAD here is unrelated
// to the legacy row whose device code is 0xAD.
constinit const nand_manufacturer nand_manufacturers[] = {
    {0x98, "Toshiba", &toshiba_nand_manuf_ops},
    {0xC8, "ESMT", nullptr},
    {0xEC, "Samsung", &samsung_nand_manuf_ops},
    {0x04, "Fujitsu", nullptr},
    {0x8F, "National", nullptr},
    {0x07, "Renesas", nullptr},
    {0x20, "ST Micro", nullptr},
    {0xAD, "Hynix", &hynix_nand_manuf_ops},
    {0x2C, "Micron", &micron_nand_manuf_ops},
    {0x01, "AMD/Spansion", &amd_nand_manuf_ops},
    {0xC2, "Macronix", &macronix_nand_manuf_ops},
    {0x92, "Eon", nullptr},
    {0x45, "SanDisk", nullptr},
    {0x89, "Intel", nullptr},
    {0x9B, "ATO", nullptr},
    {0xEF, "Winbond", nullptr},
};

}  // namespace

// Linear search by the first ID byte. The codes in the table are all different, so the order of
// entries does not affect the result. The returned entry is static and constant, so the caller may
// keep the pointer and must not free it.
const nand_manufacturer *nand_get_manufacturer(u8 id) {
  // The loop variable has to be a reference: with a copy, &m would point at a local that is gone
  // after the return.
  for (const nand_manufacturer &m : nand_manufacturers)
    if (m.id == id)
      return &m;
  // An unknown maker gives null, which is a different case from a known maker with null hooks;
  // callers need to allow for both.
  return nullptr;
}

}  // namespace zavik
