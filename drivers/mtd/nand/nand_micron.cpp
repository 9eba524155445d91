// Micron chips: read-retry modes through a feature, and the on-die ECC of the
// ONFI SLC parts with its page accessors and OOB layout.
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Hooks Micron chips into the NAND core: nand_scan_tail calls the init below with chip 0 selected,
// before it picks an OOB layout or checks the ECC set-up. Init registers read-retry when the
// parameter page offers it, then probes on-die ECC by switching the feature on and off and reading
// it back. If the board chose on-die ECC, init installs the page accessors and the layout. Those
// accessors switch the feature on for one page and off again, so the raw accessors normally find
// it off.
constexpr int ONFI_FEATURE_ADDR_READ_RETRY = 0x89;
constexpr int ONFI_FEATURE_ON_DIE_ECC = 0x90;
constexpr u8 ONFI_FEATURE_ON_DIE_ECC_EN = 0x08;
constexpr u8 NAND_STATUS_WRITE_RECOMMENDED = 0x08;

int micron_nand_setup_read_retry(mtd_info *mtd, int retry_mode) {
  nand_chip *chip = mtd_to_nand(mtd);
  // The mode fills the first feature byte; the initializer zeroes the rest.
  u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {static_cast<u8>(retry_mode)};
  return chip->onfi_set_features(mtd, chip, ONFI_FEATURE_ADDR_READ_RETRY, feature);
}

int micron_nand_on_die_ecc_setup(nand_chip *chip, bool enable) {
  u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {static_cast<u8>(enable ? ONFI_FEATURE_ON_DIE_ECC_EN : 0)};
  return chip->onfi_set_features(nand_to_mtd(chip), chip, ONFI_FEATURE_ON_DIE_ECC, feature);
}

int micron_nand_read_page_on_die_ecc(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int page) {
  int ret = micron_nand_on_die_ecc_setup(chip, true);
  if (ret)
    return ret;
  chip->cmdfunc(mtd, NAND_CMD_READ0, 0x00, page);
  // The chip corrects while it loads the page, so its verdict is in the status byte, not in the
  // data. An uncorrectable page raises ecc_stats.failed and still returns 0 bitflips, not an error
  // code.
  chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
  const u8 status = chip->read_byte(mtd);
  int max_bitflips = 0;
  if (status & NAND_STATUS_FAIL)
    mtd->ecc_stats.failed++;
  else if (status & NAND_STATUS_WRITE_RECOMMENDED)
    max_bitflips = chip->ecc.strength;  // worn: the MTD layer reports it
  // READ0 without an address returns the chip from status output to data output; otherwise the
  // transfer below would read status bytes. The page is not loaded again.
  chip->cmdfunc(mtd, NAND_CMD_READ0, -1, -1);
  (void)nand_read_page_raw(mtd, chip, buf, oob_required, page);
  (void)micron_nand_on_die_ecc_setup(chip, false);
  return max_bitflips;
}

int micron_nand_write_page_on_die_ecc(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int page) {
  int ret = micron_nand_on_die_ecc_setup(chip, true);
  if (ret)
    return ret;
  chip->cmdfunc(mtd, NAND_CMD_SEQIN, 0x00, page);
  (void)nand_write_page_raw(mtd, chip, buf, oob_required, page);
  chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
  // The program result is taken before ECC is switched off, because that switch is a further
  // command to the chip.
  const int status = chip->waitfunc(mtd, chip);
  (void)micron_nand_on_die_ecc_setup(chip, false);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int micron_nand_read_page_raw(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int page) {
  chip->cmdfunc(mtd, NAND_CMD_READ0, 0x00, page);
  return nand_read_page_raw(mtd, chip, buf, oob_required, page);
}

int micron_nand_write_page_raw(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int page) {
  chip->cmdfunc(mtd, NAND_CMD_SEQIN, 0x00, page);
  (void)nand_write_page_raw(mtd, chip, buf, oob_required, page);
  chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
  const int status = chip->waitfunc(mtd, chip);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int micron_nand_on_die_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *r) {
  if (section >= 4 || section < 0)
    return -ERANGE;
  // Each 16-byte slice ends in 8 ECC bytes: section 1 gives offset 24, bytes 24 to 31. Four
  // sections cover a 64-byte OOB.
  r->offset = static_cast<u32>(section * 16 + 8);
  r->length = 8;
  return 0;
}

int micron_nand_on_die_ooblayout_free(mtd_info *, int section, mtd_oob_region *r) {
  if (section >= 4 || section < 0)
    return -ERANGE;
  // The first two bytes of each slice are left out, which in section 0 keeps the bad-block marker
  // at byte 0 out of the free space. Section 1 gives bytes 18 to 23.
  r->offset = static_cast<u32>(section * 16 + 2);
  r->length = 6;
  return 0;
}

const mtd_ooblayout_ops micron_nand_on_die_ooblayout_ops = {micron_nand_on_die_ooblayout_ecc,
                                                            micron_nand_on_die_ooblayout_free};

enum { MICRON_ON_DIE_UNSUPPORTED, MICRON_ON_DIE_SUPPORTED, MICRON_ON_DIE_MANDATORY };

// The probe order matters: enabling must show in the feature byte, then disabling must clear it. A
// bit that stays set means the ECC cannot be turned off, and this is reported before the parameter
// page is consulted.
int micron_supports_on_die_ecc(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (!chip->onfi_version || chip->bits_per_cell != 1)
    return MICRON_ON_DIE_UNSUPPORTED;
  if (micron_nand_on_die_ecc_setup(chip, true))
    return MICRON_ON_DIE_UNSUPPORTED;
  u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {};
  (void)chip->onfi_get_features(mtd, chip, ONFI_FEATURE_ON_DIE_ECC, feature);
  if (!(feature[0] & ONFI_FEATURE_ON_DIE_ECC_EN))
    return MICRON_ON_DIE_UNSUPPORTED;
  if (micron_nand_on_die_ecc_setup(chip, false))
    return MICRON_ON_DIE_UNSUPPORTED;
  (void)chip->onfi_get_features(mtd, chip, ONFI_FEATURE_ON_DIE_ECC, feature);
  if (feature[0] & ONFI_FEATURE_ON_DIE_ECC_EN)
    return MICRON_ON_DIE_MANDATORY;
  // On-die ECC is only there when the chip asks for 4 bits.
  if (chip->param_page[112] != 4)
    return MICRON_ON_DIE_UNSUPPORTED;
  return MICRON_ON_DIE_SUPPORTED;
}

int micron_nand_init(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (chip->onfi_version && nand_le16(&chip->param_page[164])) {
    chip->read_retries = chip->param_page[180];
    chip->setup_read_retry = micron_nand_setup_read_retry;
  }
  if (mtd->writesize == 2048)
    chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;

  // Probed whatever ECC mode the board chose, since a chip with permanent on-die ECC is refused in
  // any mode.
  const int ondie = micron_supports_on_die_ecc(chip);
  if (ondie == MICRON_ON_DIE_MANDATORY) {
    pr_err("On-die ECC forcefully enabled, not supported\n");
    return -EINVAL;
  }
  if (chip->ecc.mode == NAND_ECC_ON_DIE) {
    if (ondie == MICRON_ON_DIE_UNSUPPORTED) {
      pr_err("On-die ECC selected but not supported\n");
      return -EINVAL;
    }
    chip->ecc.options = NAND_ECC_CUSTOM_PAGE_ACCESS;
    // With a 2048-byte page this makes 4 steps of 8 bytes, 32 in all, which matches the four
    // 8-byte ECC regions of the layout.
    chip->ecc.bytes = 8;
    chip->ecc.size = 512;
    chip->ecc.strength = 4;
    chip->ecc.algo = NAND_ECC_BCH;
    chip->ecc.read_page = micron_nand_read_page_on_die_ecc;
    chip->ecc.write_page = micron_nand_write_page_on_die_ecc;
    chip->ecc.read_page_raw = micron_nand_read_page_raw;
    chip->ecc.write_page_raw = micron_nand_write_page_raw;
    mtd_set_ooblayout(mtd, &micron_nand_on_die_ooblayout_ops);
  }
  return 0;
}

}  // namespace

const nand_manufacturer_ops micron_nand_manuf_ops = {nullptr, micron_nand_init, nullptr};

}  // namespace zavik
