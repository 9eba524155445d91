// Chip makers that decode their extended ID bytes their own way or keep the
// factory marker in the second page: AMD/Spansion, Macronix, Samsung and
// Toshiba.
#include <zavik/bug.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>

namespace zavik {

namespace {

inline bool nand_is_slc(const nand_chip *chip) { return chip->bits_per_cell == 1; }

// SLC chips mark bad blocks in the first or second page.
int slc_second_page_init(nand_chip *chip) {
  if (nand_is_slc(chip))
    chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;
  return 0;
}

void amd_nand_decode_id(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  const u8 *id = chip->id.data;
  nand_decode_ext_id(chip);
  // Some 512-byte-page parts give the erase size in byte 3 of a short ID.
  if (id[4] != 0x00 && id[5] == 0x00 && id[6] == 0x00 && id[7] == 0x00 && mtd->writesize == 512) {
    mtd->erasesize = 128 * 1024;
    mtd->erasesize <<= ((id[3] & 0x03) << 1);
  }
}

void toshiba_nand_decode_id(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  nand_decode_ext_id(chip);
  // 24nm SLC chips with 32 OOB bytes per 512 data bytes.
  if (chip->id.len >= 6 && nand_is_slc(chip) && (chip->id.data[5] & 0x7) == 0x6 && !(chip->id.data[4] & 0x80))
    mtd->oobsize = 32 * mtd->writesize >> 9;
}

void samsung_nand_decode_id(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (chip->id.len == 6 && !nand_is_slc(chip) && chip->id.data[5] != 0x00) {
    const u8 extid = chip->id.data[3];
    mtd->writesize = 2048u << (extid & 0x03);
    switch (((extid >> 2) & 0x3) | ((extid >> 4) & 0x4)) {
      case 1: mtd->oobsize = 128; break;
      case 2: mtd->oobsize = 218; break;
      case 3: mtd->oobsize = 400; break;
      case 4: mtd->oobsize = 436; break;
      case 5: mtd->oobsize = 512; break;
      case 6: mtd->oobsize = 640; break;
      default: WARN(1, "Invalid OOB size value\n"); break;
    }
    mtd->erasesize = (128u * 1024) << (((extid >> 5) & 0x4) | ((extid >> 4) & 0x3));
    const int n = (chip->id.data[4] >> 4) & 0x07;
    if (n < 5) {
      chip->ecc_strength_ds = static_cast<u16>(1u << n);
      chip->ecc_step_ds = 512;
    } else {
      chip->ecc_step_ds = 1024;
      chip->ecc_strength_ds = n == 5 ? 24 : n == 6 ? 40 : 60;
    }
  } else {
    nand_decode_ext_id(chip);
  }
}

int samsung_nand_init(nand_chip *chip) {
  if (nand_is_slc(chip))
    chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;
  else
    chip->bbt_options |= NAND_BBT_SCANLASTPAGE;
  return 0;
}

}  // namespace

const nand_manufacturer_ops amd_nand_manuf_ops = {amd_nand_decode_id, slc_second_page_init, nullptr};
const nand_manufacturer_ops macronix_nand_manuf_ops = {nullptr, slc_second_page_init, nullptr};
const nand_manufacturer_ops toshiba_nand_manuf_ops = {toshiba_nand_decode_id, slc_second_page_init, nullptr};
const nand_manufacturer_ops samsung_nand_manuf_ops = {samsung_nand_decode_id, samsung_nand_init, nullptr};

}  // namespace zavik
