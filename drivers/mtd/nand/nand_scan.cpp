// Raw NAND identification and scan: the ID read and table match, ONFI and
// JEDEC parameter pages, the geometry, then the working buffers, the OOB
// layout, the ECC accessors, the MTD device, timings and the bad-block table.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Turns an unknown raw NAND chip into a configured MTD device in two stages. nand_scan_ident
// resets and identifies chip 0, fills in the geometry and counts identical chips; nand_scan_tail
// then relies on that geometry for buffers, layout, ECC, timings and the bad-block table. A driver
// may adjust chip->ecc between the two, for instance with the ECC choice helpers, or call
// nand_scan to run both at once. State passes through nand_chip and its mtd_info, and param_page
// stays in use after identification. nand_cleanup undoes the tail's allocations.
u16 onfi_opt_cmd(const nand_chip *chip) { return nand_le16(&chip->param_page[8]); }

// ---- Default OOB layouts --------------------------------------------------------------

namespace {

// Small-page ECC avoids the bad-block marker at byte 5. With a 16-byte OOB and 6 ECC bytes,
// section 0 is bytes 0 to 3 and section 1 is bytes 6 and 7, since 6 - 4 = 2. An 8-byte OOB has
// just bytes 0 to 2. -ERANGE tells the caller that there are no more sections.
int nand_ooblayout_ecc_sp(mtd_info *mtd, int section, mtd_oob_region *r) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (section > 1 || section < 0)
    return -ERANGE;
  if (!section) {
    r->offset = 0;
    r->length = mtd->oobsize == 16 ? 4 : 3;
  } else {
    if (mtd->oobsize == 8)
      return -ERANGE;
    r->offset = 6;
    r->length = static_cast<u32>(chip->ecc.total - 4);
  }
  return 0;
}

// Complements the ECC regions: bytes 8 to 15 of a 16-byte OOB, or bytes 3 to 4 and 6 to 7 of an
// 8-byte one. Byte 5 is never offered, as it holds the bad-block marker.
int nand_ooblayout_free_sp(mtd_info *mtd, int section, mtd_oob_region *r) {
  if (section > 1 || section < 0)
    return -ERANGE;
  if (mtd->oobsize == 16) {
    if (section)
      return -ERANGE;
    r->length = 8;
    r->offset = 8;
  } else {
    r->length = 2;
    r->offset = section ? 6 : 3;
  }
  return 0;
}

// ECC is packed at the end of the OOB: 64 bytes with a total of 24 gives offset 40. A zero total
// has no ECC region at all.
int nand_ooblayout_ecc_lp(mtd_info *mtd, int section, mtd_oob_region *r) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (section || !chip->ecc.total)
    return -ERANGE;
  r->length = static_cast<u32>(chip->ecc.total);
  r->offset = mtd->oobsize - r->length;
  return 0;
}

int nand_ooblayout_free_lp(mtd_info *mtd, int section, mtd_oob_region *r) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (section)
    return -ERANGE;
  // The two bytes subtracted are the ones at the start reserved for the bad-block marker. With a
  // 64-byte OOB and 24 ECC bytes, 38 are free, from 2 to 39.
  r->length = mtd->oobsize - static_cast<u32>(chip->ecc.total) - 2;
  r->offset = 2;
  return 0;
}

// Fixed start of the Hamming bytes; an OOB size other than 64 or 128 gives -EINVAL, which both
// layout functions below pass on.
int hamming_ecc_offset(mtd_info *mtd) {
  switch (mtd->oobsize) {
    case 64:
      return 40;
    case 128:
      return 80;
    default:
      return -EINVAL;
  }
}

int nand_ooblayout_ecc_lp_hamming(mtd_info *mtd, int section, mtd_oob_region *r) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (section)
    return -ERANGE;
  const int off = hamming_ecc_offset(mtd);
  if (off < 0)
    return off;
  r->offset = static_cast<u32>(off);
  r->length = static_cast<u32>(chip->ecc.total);
  // ecc.total depends on the chosen step size and may not fit behind the fixed offset. For a
  // 2048-byte page with 256-byte steps, 8 * 3 = 24 bytes end exactly at 64.
  if (r->offset + r->length > mtd->oobsize)
    return -ERANGE;
  return 0;
}

int nand_ooblayout_free_lp_hamming(mtd_info *mtd, int section, mtd_oob_region *r) {
  nand_chip *chip = mtd_to_nand(mtd);
  const int off = hamming_ecc_offset(mtd);
  if (off < 0)
    return off;
  // Free space lies on both sides of the ECC bytes. With a 64-byte OOB and 24 ECC bytes, section 0
  // is bytes 2 to 39 and section 1 starts at 64 with length 0, which is a valid empty region.
  if (section == 0) {
    r->offset = 2;
    r->length = static_cast<u32>(off - 2);
  } else if (section == 1) {
    r->offset = static_cast<u32>(off + chip->ecc.total);
    if (r->offset > mtd->oobsize)
      return -ERANGE;
    r->length = mtd->oobsize - r->offset;
  } else {
    return -ERANGE;
  }
  return 0;
}

}  // namespace

const mtd_ooblayout_ops nand_ooblayout_sp_ops = {nand_ooblayout_ecc_sp, nand_ooblayout_free_sp};
const mtd_ooblayout_ops nand_ooblayout_lp_ops = {nand_ooblayout_ecc_lp, nand_ooblayout_free_lp};
const mtd_ooblayout_ops nand_ooblayout_lp_hamming_ops = {nand_ooblayout_ecc_lp_hamming,
                                                         nand_ooblayout_free_lp_hamming};

// ---- Helpers --------------------------------------------------------------------------

u16 onfi_crc16(u16 crc, const u8 *p, size_t len) {
  // Bitwise CRC, most significant bit first, with polynomial 0x8005 and no final inversion. The
  // caller supplies the start value, and a zero length returns it unchanged.
  while (len--) {
    crc = static_cast<u16>(crc ^ (*p++ << 8));
    for (int i = 0; i < 8; i++)
      crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
  }
  return crc;
}

void sanitize_string(u8 *s, size_t len) {
  if (!len)
    return;
  // The fields in a parameter page are fixed-width and need not be terminated, so the last byte is
  // given up for the terminator before strlen runs.
  s[len - 1] = 0;
  // Zero bytes inside the field become '?' too, since they are below a space; the string therefore
  // runs to the end of the field before trailing spaces are cut.
  for (size_t i = 0; i < len - 1; i++)
    if (s[i] < ' ' || s[i] > 127)
      s[i] = '?';
  size_t n = strlen(reinterpret_cast<char *>(s));
  while (n && s[n - 1] == ' ')
    s[--n] = 0;
  size_t lead = 0;
  while (lead < n && s[lead] == ' ')
    lead++;
  // The extra byte moves the terminator along with the text. The ranges overlap, so memcpy would
  // not do.
  if (lead)
    memmove(s, s + lead, n - lead + 1);
}

namespace {

// Start value for the CRC of the ONFI, JEDEC and extended parameter pages alike.
constexpr u16 ONFI_CRC_BASE = 0x4F4E;

// Bits 2 and 3 of the third ID byte hold the cell type minus one: 0x00 gives 1 bit per cell, 0x04
// gives 2, 0x08 gives 3.
int nand_get_bits_per_cell(u8 cellinfo) { return ((cellinfo >> 2) & 3) + 1; }

// The real length of an ID answer: a repeating pattern's period, or the
// bytes before trailing zeros.
int nand_id_len(const u8 *id_data, int arrlen) {
  int last_nonzero = -1;
  for (int i = arrlen - 1; i >= 0; i--)
    if (id_data[i]) {
      last_nonzero = i;
      break;
    }
  // All zeros must be handled before the period search, which would otherwise see a pattern of
  // period 1.
  if (last_nonzero < 0)
    return 0;
  // The shortest period wins, and the last repetition may be cut off. AA BB AA BB AA BB AA BB
  // gives 2.
  for (int period = 1; period < arrlen; period++) {
    bool repeats = true;
    for (int i = 0; i + period < arrlen; i++)
      if (id_data[i] != id_data[i + period]) {
        repeats = false;
        break;
      }
    if (repeats)
      return period;
  }
  // No repetition, so trailing zeros are padding: 2C 38 00 26 85 00 00 00 gives 5, and the zero in
  // the middle is kept.
  if (last_nonzero < arrlen - 1)
    return last_nonzero + 1;
  return arrlen;
}

const char *nand_manufacturer_name(const nand_chip *chip) {
  return chip->manufacturer.desc ? chip->manufacturer.desc->name : "Unknown";
}

// Reads the ECC requirement from the extended page when the main page does not state it. The
// length field counts 16-byte units. Returns true only if an ECC section was found within the
// bytes read.
bool nand_flash_detect_ext_param_page(nand_chip *chip, const u8 *p) {
  mtd_info *mtd = nand_to_mtd(chip);
  const int len = nand_le16(&p[12]) * 16;
  u8 *ep = static_cast<u8 *>(kmalloc(static_cast<size_t>(len ? len : 1), GFP_KERNEL));
  if (!ep)
    return false;
  bool ok = false;
  chip->cmdfunc(mtd, NAND_CMD_PARAM, 0, -1);
  // The extended page follows all copies of the main page, so the read column moves to
  // ONFI_PAGE_LEN times the copy count in byte 14.
  chip->cmdfunc(mtd, NAND_CMD_RNDOUT, static_cast<int>(ONFI_PAGE_LEN * p[14]), -1);
  chip->read_buf(mtd, ep, len);
  // The length test comes first: it guarantees the 32-byte header and keeps len - 2 from wrapping
  // in the CRC call. The CRC skips its own two bytes at the start.
  if (len >= 32 && onfi_crc16(ONFI_CRC_BASE, ep + 2, static_cast<size_t>(len - 2)) == nand_le16(ep) &&
      !memcmp(ep + 2, "EPPS", 4)) {
    // Section bodies start after the 32-byte header, in the order of the eight type and length
    // pairs at byte 16. Each skipped section moves the cursor by its length in 16-byte units until
    // type 2, the ECC section, turns up.
    const u8 *cursor = ep + 32;
    for (int i = 0; i < 8; i++) {
      const u8 type = ep[16 + 2 * i], slen = ep[17 + 2 * i];
      if (type == 2) {
        if (cursor + 2 <= ep + len) {
          chip->ecc_strength_ds = cursor[0];
          // The codeword size is stored as a power of two, so 10 means 1024 bytes. Zero leaves the
          // step size as it was.
          if (cursor[1])
            chip->ecc_step_ds = static_cast<u16>(1u << cursor[1]);
          ok = true;
        }
        break;
      }
      cursor += slen * 16;
    }
  }
  kfree(ep);
  return ok;
}

// Fills the geometry from the ONFI parameter page. False means that the caller should try another
// method; onfi_version is set only after a page with a good CRC and a known revision, and later
// code uses it as the sign that param_page holds ONFI data.
bool nand_flash_detect_onfi(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  u8 *p = chip->param_page;

  chip->cmdfunc(mtd, NAND_CMD_READID, 0x20, -1);
  for (int i = 0; i < 4; i++)
    if (chip->read_byte(mtd) != "ONFI"[i])
      return false;

  chip->cmdfunc(mtd, NAND_CMD_PARAM, 0, -1);
  int i;
  // The chip sends copies of the page one after another, so a bad CRC just means reading on into
  // the next copy, up to three. The CRC covers bytes 0 to 253 and is stored in the last two.
  for (i = 0; i < 3; i++) {
    for (unsigned j = 0; j < ONFI_PAGE_LEN; j++)
      p[j] = chip->read_byte(mtd);
    if (onfi_crc16(ONFI_CRC_BASE, p, 254) == nand_le16(&p[254]))
      break;
  }
  if (i == 3) {
    pr_err("nand: Could not find valid ONFI parameter page; aborting\n");
    return false;
  }

  const u16 val = nand_le16(&p[4]);
  int version = 0;
  // Several revision bits may be set at once; testing from the highest down picks the newest one
  // supported.
  if (val & (1 << 5))
    version = 23;
  else if (val & (1 << 4))
    version = 22;
  else if (val & (1 << 3))
    version = 21;
  else if (val & (1 << 2))
    version = 20;
  else if (val & (1 << 1))
    version = 10;
  if (!version) {
    pr_info("nand: unsupported ONFI version: %d\n", val);
    return false;
  }
  chip->onfi_version = version;

  sanitize_string(&p[32], 12);
  sanitize_string(&p[44], 20);
  // The name points into param_page instead of being copied, so it is valid only as long as the
  // chip structure. A name set earlier is kept.
  if (!mtd->name)
    mtd->name = reinterpret_cast<const char *>(&p[44]);

  mtd->writesize = nand_le32(&p[80]);
  // Pages per block are rounded down to a power of two, because addresses are later split by
  // shifts. 64 pages of 2048 bytes give 128 KiB; a count of 100 would be treated as 64.
  mtd->erasesize = (1u << (fls(static_cast<int>(nand_le32(&p[92]))) - 1)) * mtd->writesize;
  mtd->oobsize = nand_le16(&p[84]);
  chip->chipsize = 1ull << (fls(static_cast<int>(nand_le32(&p[96]))) - 1);
  // Blocks per die, also rounded down, times block size times the number of dies: 1024 blocks of
  // 128 KiB on one die make 128 MiB. blocks_per_die below keeps the unrounded count.
  chip->chipsize *= static_cast<u64>(mtd->erasesize) * p[100];
  chip->bits_per_cell = p[102];
  chip->max_bb_per_die = nand_le16(&p[103]);
  chip->blocks_per_die = nand_le32(&p[96]);
  const u16 features = nand_le16(&p[6]);
  if (features & 1)
    chip->options |= NAND_BUSWIDTH_16;

  // 0xff in byte 112 means that the requirement is in the extended page, which needs ONFI 2.1 or
  // later and feature bit 7. Any other value is the strength per 512 bytes.
  if (p[112] != 0xff) {
    chip->ecc_strength_ds = p[112];
    chip->ecc_step_ds = 512;
  } else if (chip->onfi_version >= 21 && (features & (1 << 7))) {
    // Reading the extended page needs a column change, so the large-page command function must be
    // in place already, before nand_detect would switch to it. A driver's own cmdfunc is left
    // alone.
    if (mtd->writesize > 512 && chip->cmdfunc == nand_command)
      chip->cmdfunc = nand_command_lp;
    if (!nand_flash_detect_ext_param_page(chip, p))
      pr_warn("nand: Failed to detect ONFI extended param page\n");
  } else {
    pr_warn("nand: Could not retrieve ONFI ECC requirements\n");
  }
  return true;
}

// Same scheme as the ONFI probe, with its own signature address and a longer page whose CRC covers
// 510 bytes. nand_detect tries it only after ONFI has failed, and both use the same param_page
// buffer.
bool nand_flash_detect_jedec(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  u8 *p = chip->param_page;

  chip->cmdfunc(mtd, NAND_CMD_READID, 0x40, -1);
  for (int i = 0; i < 5; i++)
    if (chip->read_byte(mtd) != "JEDEC"[i])
      return false;

  chip->cmdfunc(mtd, NAND_CMD_PARAM, 0x40, -1);
  int i;
  for (i = 0; i < 3; i++) {
    for (unsigned j = 0; j < JEDEC_PAGE_LEN; j++)
      p[j] = chip->read_byte(mtd);
    if (onfi_crc16(ONFI_CRC_BASE, p, 510) == nand_le16(&p[510]))
      break;
  }
  if (i == 3) {
    pr_err("nand: Could not find valid JEDEC parameter page; aborting\n");
    return false;
  }
  const u16 val = nand_le16(&p[4]);
  if (val & (1 << 2))
    chip->jedec_version = 10;
  else if (val & (1 << 1))
    chip->jedec_version = 1;
  if (!chip->jedec_version) {
    pr_info("nand: unsupported JEDEC version: %d\n", val);
    return false;
  }
  sanitize_string(&p[32], 12);
  sanitize_string(&p[44], 20);
  if (!mtd->name)
    mtd->name = reinterpret_cast<const char *>(&p[44]);
  mtd->writesize = nand_le32(&p[80]);
  mtd->erasesize = (1u << (fls(static_cast<int>(nand_le32(&p[92]))) - 1)) * mtd->writesize;
  mtd->oobsize = nand_le16(&p[84]);
  chip->chipsize = 1ull << (fls(static_cast<int>(nand_le32(&p[96]))) - 1);
  chip->chipsize *= static_cast<u64>(mtd->erasesize) * p[100];
  chip->bits_per_cell = p[102];
  if (nand_le16(&p[6]) & 1)
    chip->options |= NAND_BUSWIDTH_16;
  // The codeword size is an exponent and must be at least 9, that is 512 bytes. A smaller value
  // leaves the ECC requirement unset and costs a warning, not the detection.
  if (p[212] >= 9) {
    chip->ecc_step_ds = static_cast<u16>(1u << p[212]);
    chip->ecc_strength_ds = p[211];
  } else {
    pr_warn("nand: Invalid codeword size\n");
  }
  return true;
}

// Matches on id_len bytes, not on the device code alone, so the row can supply everything,
// including ECC needs and the default timing mode. The row's chip size is in MiB, hence the shift
// by 20. Nothing is changed on a mismatch.
bool find_full_id_nand(nand_chip *chip, const nand_flash_dev *type) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (memcmp(chip->id.data, type->id, type->id_len))
    return false;
  mtd->writesize = type->pagesize;
  mtd->erasesize = type->erasesize;
  mtd->oobsize = type->oobsize;
  chip->bits_per_cell = static_cast<u8>(nand_get_bits_per_cell(chip->id.data[2]));
  chip->chipsize = static_cast<u64>(type->chipsize) << 20;
  chip->options |= type->options;
  chip->ecc_strength_ds = type->ecc_strength_ds;
  chip->ecc_step_ds = type->ecc_step_ds;
  chip->onfi_timing_mode_default = type->onfi_timing_mode_default;
  if (!mtd->name)
    mtd->name = type->name;
  return true;
}

// Identifies chip 0 and derives the address shifts. Once the reset has succeeded, chip 0 stays
// selected on every return path, and nand_scan_ident deselects it.
int nand_detect(nand_chip *chip, const nand_flash_dev *type) {
  mtd_info *mtd = nand_to_mtd(chip);
  u8 *id_data = chip->id.data;

  int ret = nand_reset(chip, 0);
  if (ret)
    return ret;
  chip->select_chip(mtd, 0);

  chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
  const u8 maf_id = chip->read_byte(mtd);
  const u8 dev_id = chip->read_byte(mtd);
  // A second read tells a chip from a floating bus.
  chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
  for (int i = 0; i < 8; i++)
    id_data[i] = chip->read_byte(mtd);
  if (id_data[0] != maf_id || id_data[1] != dev_id) {
    pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", maf_id, dev_id, id_data[0],
            id_data[1]);
    return -ENODEV;
  }
  chip->id.len = nand_id_len(id_data, 8);
  chip->manufacturer.desc = nand_get_manufacturer(maf_id);

  if (!type)
    type = nand_flash_ids;
  // Remembers the bus width the driver asked for and clears the bit, so that what is set
  // afterwards comes from the chip or its table row and the two can be compared.
  const u32 busw = chip->options & NAND_BUSWIDTH_16;
  chip->options &= ~NAND_BUSWIDTH_16;

  bool identified = false;
  // A row with id_len must match in full; any other row matches on the device code. The table ends
  // with a null name, so after the loop type is either the matching row or that end marker, and
  // the code below tells them apart by type->name.
  for (; type->name; type++) {
    if (type->id_len) {
      if (find_full_id_nand(chip, type)) {
        identified = true;
        break;
      }
    } else if (dev_id == type->id[1]) {
      break;
    }
  }

  if (!identified) {
    chip->onfi_version = 0;
    // Parameter pages are tried when no row matched or when the row leaves the page size open. A
    // row with a page size is taken at its word.
    if (!type->name || !type->pagesize) {
      if (nand_flash_detect_onfi(chip) || nand_flash_detect_jedec(chip))
        identified = true;
    }
  }
  if (!identified) {
    if (!type->name)
      return -ENODEV;
    if (!mtd->name)
      mtd->name = type->name;
    chip->chipsize = static_cast<u64>(type->chipsize) << 20;
    // No page size in the row means that the geometry is coded in the ID bytes, decoded by the
    // manufacturer's detect hook if there is one. Otherwise the row gives page and block size, and
    // the OOB is 1/32 of the page: 512 bytes give 16.
    if (!type->pagesize) {
      chip->bits_per_cell = static_cast<u8>(nand_get_bits_per_cell(id_data[2]));
      const nand_manufacturer *m = chip->manufacturer.desc;
      if (m && m->ops && m->ops->detect)
        m->ops->detect(chip);
      else
        nand_decode_ext_id(chip);
    } else {
      mtd->writesize = type->pagesize;
      mtd->erasesize = type->erasesize;
      mtd->oobsize = mtd->writesize / 32;
      chip->bits_per_cell = 1;
    }
    chip->options |= type->options;
  }

  // With automatic width the chip's answer is accepted, and the defaults are set again now that
  // the width bit is known. Without it, a width that differs from the driver's is an error.
  if (chip->options & NAND_BUSWIDTH_AUTO) {
    WARN_ON(busw & NAND_BUSWIDTH_16);
    nand_set_defaults(chip);
  } else if (busw != (chip->options & NAND_BUSWIDTH_16)) {
    pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
    pr_info("nand: %s %s\n", nand_manufacturer_name(chip), mtd->name);
    pr_warn("nand: bus width %d instead of %d bits\n", busw ? 16 : 8,
            (chip->options & NAND_BUSWIDTH_16) ? 16 : 8);
    return -EINVAL;
  }

  // The marker position follows page size and bus width: byte 0 for large pages or 16-bit chips,
  // byte 5 for small 8-bit ones. The small-page OOB layouts avoid byte 5 accordingly.
  if (mtd->writesize > 512 || (chip->options & NAND_BUSWIDTH_16))
    chip->badblockpos = 0;
  else
    chip->badblockpos = 5;
  // Shifts and masks assume power-of-two sizes. A 2048-byte page gives shift 11, and a 128 MiB
  // chip then has 65536 pages and mask 0xffff.
  chip->page_shift = ffs(static_cast<int>(mtd->writesize)) - 1;
  chip->pagemask = static_cast<int>((chip->chipsize >> chip->page_shift) - 1);
  chip->bbt_erase_shift = chip->phys_erase_shift = ffs(static_cast<int>(mtd->erasesize)) - 1;
  // ffs takes an int, so the 64-bit size is examined in halves. For 4 GiB the low half is zero and
  // the high half is 1, giving 1 + 31 = 32.
  if (chip->chipsize & 0xffffffffull)
    chip->chip_shift = ffs(static_cast<int>(chip->chipsize & 0xffffffffull)) - 1;
  else
    chip->chip_shift = ffs(static_cast<int>(chip->chipsize >> 32)) + 31;
  chip->badblockbits = 8;
  chip->erase = nand_single_erase;
  // Large pages need the other command sequence; only the stock function is replaced, never one
  // supplied by the driver.
  if (mtd->writesize > 512 && chip->cmdfunc == nand_command)
    chip->cmdfunc = nand_command_lp;

  // The model: from the parameter page when one was read, else the row's.
  const char *model = (chip->onfi_version || chip->jedec_version) ? reinterpret_cast<const char *>(&chip->param_page[44])
                                                                   : type->name;
  pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
  pr_info("nand: %s %s\n", nand_manufacturer_name(chip), model ? model : "");
  pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n",
          static_cast<int>(chip->chipsize >> 20), chip->bits_per_cell == 1 ? "SLC" : "MLC", mtd->erasesize >> 10,
          mtd->writesize, mtd->oobsize);
  WARN(!chip->bits_per_cell, "chip->bits_per_cell is used uninitialized\n");
  return 0;
}

}  // namespace

// Reads the geometry from the fourth ID byte, low bits first. 0x95 gives a 2048-byte page, 16 OOB
// bytes per 512 and so 64 in all, 128 KiB blocks and an 8-bit bus. The OOB line needs writesize,
// so the order is fixed.
void nand_decode_ext_id(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  chip->bits_per_cell = static_cast<u8>(nand_get_bits_per_cell(chip->id.data[2]));
  int extid = chip->id.data[3];
  mtd->writesize = 1024u << (extid & 0x03);
  extid >>= 2;
  mtd->oobsize = (8u << (extid & 0x01)) * (mtd->writesize >> 9);
  extid >>= 2;
  mtd->erasesize = (64u * 1024) << (extid & 0x03);
  extid >>= 2;
  if (extid & 0x1)
    chip->options |= NAND_BUSWIDTH_16;
}

int nand_scan_ident(mtd_info *mtd, int maxchips, const nand_flash_dev *table) {
  nand_chip *chip = mtd_to_nand(mtd);

  // The parent device's name is taken before detection, so it wins over the model or table name,
  // which are used only while the name is null.
  if (!mtd->name && mtd->dev.parent)
    mtd->name = dev_name(mtd->dev.parent);
  if (!chip->cmd_ctrl && (!chip->cmdfunc || !chip->select_chip)) {
    pr_err("nand: chip.cmd_ctrl() callback is not provided\n");
    return -EINVAL;
  }
  nand_set_defaults(chip);

  int ret = nand_detect(chip, table);
  if (ret) {
    if (!(chip->options & NAND_SCAN_SILENT_NODEV))
      pr_warn("nand: No NAND device found\n");
    chip->select_chip(mtd, -1);
    return ret;
  }
  const u8 maf_id = chip->id.data[0], dev_id = chip->id.data[1];
  chip->select_chip(mtd, -1);

  int i;
  // Looks for further chips with the same two ID bytes and stops at the first that differs, so
  // chips behind a gap are not counted. Chip 0 is already known, which makes numchips at least 1.
  for (i = 1; i < maxchips; i++) {
    (void)nand_reset(chip, i);
    chip->select_chip(mtd, i);
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
    const u8 m = chip->read_byte(mtd), d = chip->read_byte(mtd);
    if (m != maf_id || d != dev_id) {
      chip->select_chip(mtd, -1);
      break;
    }
    chip->select_chip(mtd, -1);
  }
  if (i > 1)
    pr_info("nand: %d chips detected\n", i);
  chip->numchips = i;
  mtd->size = static_cast<u64>(i) * chip->chipsize;
  return 0;
}

// ---- ECC choice helpers ------------------------------------------------------------------

int nand_check_ecc_caps(nand_chip *chip, const nand_ecc_caps *caps, int oobavail) {
  mtd_info *mtd = nand_to_mtd(chip);
  const int preset_step = chip->ecc.size, preset_strength = chip->ecc.strength;
  if (WARN_ON(oobavail < 0))
    return -EINVAL;
  if (!preset_step || !preset_strength)
    return -ENODATA;
  const int nsteps = static_cast<int>(mtd->writesize) / preset_step;
  for (int i = 0; i < caps->nstepinfos; i++) {
    const nand_ecc_step_info *stepinfo = &caps->stepinfos[i];
    if (stepinfo->stepsize != preset_step)
      continue;
    for (int j = 0; j < stepinfo->nstrengths; j++) {
      if (stepinfo->strengths[j] != preset_strength)
        continue;
      const int ecc_bytes = caps->calc_ecc_bytes(preset_step, preset_strength);
      if (WARN_ON_ONCE(ecc_bytes < 0))
        return ecc_bytes;
      // The calculation is per step, the limit per page: 7 bytes for each of 4 steps need 28.
      if (ecc_bytes * nsteps > oobavail) {
        pr_err("nand: ECC (step, strength) = (%d, %d) does not fit in OOB\n", preset_step, preset_strength);
        return -ENOSPC;
      }
      chip->ecc.bytes = ecc_bytes;
      return 0;
    }
  }
  pr_err("nand: ECC (step, strength) = (%d, %d) not supported on this controller\n", preset_step,
         preset_strength);
  return -ENOTSUPP;
}

// Picks the setting that meets the chip's requirement with the fewest ECC bytes. ecc is written
// only on success.
int nand_match_ecc_req(nand_chip *chip, const nand_ecc_caps *caps, int oobavail) {
  mtd_info *mtd = nand_to_mtd(chip);
  const int req_step = chip->ecc_step_ds, req_strength = chip->ecc_strength_ds;
  int best_step = 0, best_strength = 0, best_ecc_bytes = 0, best_ecc_bytes_total = 0x7fffffff;
  if (WARN_ON(oobavail < 0))
    return -EINVAL;
  if (!req_step || !req_strength)
    return -ENOTSUPP;
  // Correctable bits over a whole page make different step sizes comparable: 4 bits per 512 bytes
  // on a 2048-byte page is 16.
  const int req_corr = static_cast<int>(mtd->writesize) / req_step * req_strength;
  for (int i = 0; i < caps->nstepinfos; i++) {
    const nand_ecc_step_info *stepinfo = &caps->stepinfos[i];
    const int step_size = stepinfo->stepsize;
    for (int j = 0; j < stepinfo->nstrengths; j++) {
      const int strength = stepinfo->strengths[j];
      // Only a pair that is smaller in both respects is dropped here; the page total below judges
      // the rest. 8 bits per 1024 bytes reaches 2 * 8 = 16 and so satisfies a need of 4 per 512.
      if (step_size < req_step && strength < req_strength)
        continue;
      if (mtd->writesize % static_cast<u32>(step_size))
        continue;
      const int nsteps = static_cast<int>(mtd->writesize) / step_size;
      const int ecc_bytes = caps->calc_ecc_bytes(step_size, strength);
      if (WARN_ON_ONCE(ecc_bytes < 0))
        continue;
      const int ecc_bytes_total = ecc_bytes * nsteps;
      if (ecc_bytes_total > oobavail || strength * nsteps < req_corr)
        continue;
      // The strict comparison keeps the first of equally cheap settings, so the order of the
      // controller's table decides ties.
      if (ecc_bytes_total < best_ecc_bytes_total) {
        best_ecc_bytes_total = ecc_bytes_total;
        best_step = step_size;
        best_strength = strength;
        best_ecc_bytes = ecc_bytes;
      }
    }
  }
  if (best_ecc_bytes_total == 0x7fffffff)
    return -ENOTSUPP;
  chip->ecc.size = best_step;
  chip->ecc.strength = best_strength;
  chip->ecc.bytes = best_ecc_bytes;
  return 0;
}

// Picks the most correctable bits per page that the OOB can hold, without regard to the chip's
// requirement. A preset ecc.size restricts the search to that step size.
int nand_maximize_ecc(nand_chip *chip, const nand_ecc_caps *caps, int oobavail) {
  mtd_info *mtd = nand_to_mtd(chip);
  int best_corr = 0, best_step = 0, best_strength = 0, best_ecc_bytes = 0;
  if (WARN_ON(oobavail < 0))
    return -EINVAL;
  for (int i = 0; i < caps->nstepinfos; i++) {
    const nand_ecc_step_info *stepinfo = &caps->stepinfos[i];
    const int step_size = stepinfo->stepsize;
    if (chip->ecc.size && step_size != chip->ecc.size)
      continue;
    for (int j = 0; j < stepinfo->nstrengths; j++) {
      const int strength = stepinfo->strengths[j];
      if (mtd->writesize % static_cast<u32>(step_size))
        continue;
      const int nsteps = static_cast<int>(mtd->writesize) / step_size;
      const int ecc_bytes = caps->calc_ecc_bytes(step_size, strength);
      if (WARN_ON_ONCE(ecc_bytes < 0))
        continue;
      if (ecc_bytes * nsteps > oobavail)
        continue;
      const int corr = strength * nsteps;
      // On equal page totals the larger step wins, since its bits can be spent anywhere in a
      // longer stretch of data. 8 per 1024 beats 4 per 512.
      if (corr > best_corr || (corr == best_corr && step_size > best_step)) {
        best_corr = corr;
        best_step = step_size;
        best_strength = strength;
        best_ecc_bytes = ecc_bytes;
      }
    }
  }
  if (!best_corr)
    return -ENOTSUPP;
  chip->ecc.size = best_step;
  chip->ecc.strength = best_strength;
  chip->ecc.bytes = best_ecc_bytes;
  return 0;
}

// ---- Scan tail -----------------------------------------------------------------------------

namespace {

bool nand_ecc_strength_good(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_ecc_ctrl *ecc = &chip->ecc;
  // Zero means that one side is unknown, and then no complaint is made.
  if (ecc->size == 0 || chip->ecc_step_ds == 0)
    return true;
  // Page sizes and strengths are small enough for 32-bit products.
  const u32 corr = mtd->writesize * static_cast<u32>(ecc->strength) / static_cast<u32>(ecc->size);
  const u32 ds_corr = mtd->writesize * chip->ecc_strength_ds / chip->ecc_step_ds;
  // Both the page total and the strength per step must suffice. On a 2048-byte page, 4 per 512 and
  // 8 per 1024 both total 16, yet 4 is below 8, so the first is too weak for a chip that asks for
  // the second.
  return corr >= ds_corr && ecc->strength >= chip->ecc_strength_ds;
}

// Chooses the fastest timing mode the controller accepts and applies it.
int nand_init_data_interface(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (!chip->setup_data_interface)
    return 0;
  int modes;
  const int onfi_modes = chip->onfi_version ? nand_le16(&chip->param_page[129]) : 0;
  // The ONFI mode mask is used unless it is exactly 0x40; then, or without ONFI, a default mode
  // stands for itself and all slower ones. Default 4 gives 0x1f. With neither, the current timings
  // stay.
  if (chip->onfi_version && onfi_modes != 0x40)
    modes = onfi_modes;
  else if (chip->onfi_timing_mode_default)
    modes = (1 << (chip->onfi_timing_mode_default + 1)) - 1;
  else
    return 0;

  chip->data_interface = static_cast<nand_data_interface *>(kzalloc(sizeof(nand_data_interface), GFP_KERNEL));
  if (!chip->data_interface)
    return -ENOMEM;
  // Walks down from the highest bit set, so 0x1f starts at mode 4. The driver is asked with -1 in
  // place of a chip number; the loop over the chips below applies the accepted mode.
  for (int mode = fls(modes) - 1; mode >= 0; mode--) {
    if (onfi_init_data_interface(chip, chip->data_interface, NAND_SDR_IFACE, mode))
      continue;
    if (!chip->setup_data_interface(mtd, -1, chip->data_interface)) {
      chip->onfi_timing_mode_default = mode;
      break;
    }
  }
  for (int i = 0; i < chip->numchips; i++) {
    chip->select_chip(mtd, i);
    int ret = nand_setup_data_interface(chip, i);
    chip->select_chip(mtd, -1);
    if (ret) {
      // Clearing the pointer matters, because the caller goes on to nand_cleanup, which frees it
      // too.
      kfree(chip->data_interface);
      chip->data_interface = nullptr;
      return ret;
    }
  }
  return 0;
}

void nand_manufacturer_cleanup(nand_chip *chip) {
  const nand_manufacturer *m = chip->manufacturer.desc;
  if (m && m->ops && m->ops->cleanup)
    m->ops->cleanup(chip);
}

void free_buffers(nand_chip *chip) {
  // Buffers marked NAND_OWN_BUFFERS belong to the driver and are left alone. kfree accepts null,
  // so this also clears up after a partly failed allocation.
  if (!(chip->options & NAND_OWN_BUFFERS) && chip->buffers) {
    kfree(chip->buffers->databuf);
    kfree(chip->buffers->ecccode);
    kfree(chip->buffers->ecccalc);
    kfree(chip->buffers);
    chip->buffers = nullptr;
  }
}

// Completes and checks the accessors for the chosen mode. The hardware cases fall through on
// purpose: each adds its defaults for missing hooks, and the syndrome case checks the result for
// all three.
int nand_ecc_setup(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_ecc_ctrl *ecc = &chip->ecc;
  switch (ecc->mode) {
    case NAND_ECC_HW_OOB_FIRST:
      if (!ecc->calculate || !ecc->correct || !ecc->hwctl) {
        WARN(1, "No ECC functions supplied; hardware ECC not possible\n");
        return -EINVAL;
      }
      nand_ecc_hw_defaults(ecc, true);
      [[fallthrough]];
    case NAND_ECC_HW:
      nand_ecc_hw_defaults(ecc, false);
      [[fallthrough]];
    case NAND_ECC_HW_SYNDROME:
      // Without the three ECC callbacks the driver must bring its own page read and write; the
      // generic ones do not count, as they depend on those callbacks.
      if ((!ecc->calculate || !ecc->correct || !ecc->hwctl) &&
          (!ecc->read_page || ecc->read_page == nand_generic_read_page_hwecc || !ecc->write_page ||
           ecc->write_page == nand_generic_write_page_hwecc)) {
        WARN(1, "No ECC functions supplied; hardware ECC not possible\n");
        return -EINVAL;
      }
      nand_ecc_syndrome_defaults(ecc);
      // Hardware ECC needs a step that fits in the page. If it does not, mode and algorithm are
      // rewritten to software Hamming and control falls into that case.
      if (mtd->writesize >= static_cast<u32>(ecc->size)) {
        if (!ecc->strength) {
          WARN(1, "Driver must set ecc.strength when using hardware ECC\n");
          return -EINVAL;
        }
        break;
      }
      pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc->size,
              mtd->writesize);
      ecc->mode = NAND_ECC_SOFT;
      ecc->algo = NAND_ECC_HAMMING;
      [[fallthrough]];
    case NAND_ECC_SOFT:
      if (ecc->algo == NAND_ECC_HAMMING) {
        nand_ecc_soft_hamming_accessors(ecc);
        if (!ecc->size)
          ecc->size = 256;
        // Hamming uses 3 bytes to correct 1 bit per step, so these values are fixed; only the step
        // size may be preset, with 256 as the default.
        ecc->bytes = 3;
        ecc->strength = 1;
        break;
      }
      if (ecc->algo == NAND_ECC_BCH) {
        WARN(1, "CONFIG_MTD_NAND_ECC_BCH not enabled\n");
        return -EINVAL;
      }
      WARN(1, "Unsupported ECC algorithm!\n");
      return -EINVAL;
    case NAND_ECC_ON_DIE:
      if (!ecc->read_page || !ecc->write_page) {
        WARN(1, "No ECC functions supplied; on-die ECC not possible\n");
        return -EINVAL;
      }
      if (!ecc->read_oob)
        ecc->read_oob = nand_read_oob_std;
      if (!ecc->write_oob)
        ecc->write_oob = nand_write_oob_std;
      break;
    case NAND_ECC_NONE:
      pr_warn("nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n");
      ecc->read_page = nand_read_page_raw;
      ecc->write_page = nand_write_page_raw;
      ecc->read_oob = nand_read_oob_std;
      ecc->read_page_raw = nand_read_page_raw;
      ecc->write_page_raw = nand_write_page_raw;
      ecc->write_oob = nand_write_oob_std;
      // One step spanning the whole page keeps the division in nand_scan_tail valid, although no
      // ECC bytes are stored.
      ecc->size = static_cast<int>(mtd->writesize);
      ecc->bytes = 0;
      ecc->strength = 0;
      break;
    default:
      WARN(1, "Invalid NAND_ECC_MODE %d\n", ecc->mode);
      return -EINVAL;
  }
  return 0;
}

}  // namespace

// Needs the geometry from nand_scan_ident. The order counts: buffers, vendor init, layout, ECC,
// derived sizes, MTD operations, timings, and the bad-block scan last, since it reads the chip.
int nand_scan_tail(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_ecc_ctrl *ecc = &chip->ecc;
  int ret;

  // If bad-block markers may not be kept in the OOB, the table must be stored in flash, or there
  // would be nowhere to record them.
  if (WARN_ON((chip->bbt_options & NAND_BBT_NO_OOB_BBM) && !(chip->bbt_options & NAND_BBT_USE_FLASH)))
    return -EINVAL;

  // Custom page access obliges the driver to supply all four page accessors, plus the subpage ones
  // where its options and callbacks call for them. Options set later by the vendor init are not
  // covered by this check.
  if (ecc->options & NAND_ECC_CUSTOM_PAGE_ACCESS) {
    const bool bad = !ecc->read_page || !ecc->write_page || !ecc->read_page_raw || !ecc->write_page_raw ||
                     ((chip->options & NAND_SUBPAGE_READ) && !ecc->read_subpage) ||
                     (!(chip->options & NAND_NO_SUBPAGE_WRITE) && ecc->hwctl && ecc->calculate &&
                      !ecc->write_subpage);
    if (bad) {
      pr_err("nand: Invalid ECC page accessors setup\n");
      return -EINVAL;
    }
  }

  if (!(chip->options & NAND_OWN_BUFFERS)) {
    auto *nbuf = static_cast<nand_buffers *>(kzalloc(sizeof(nand_buffers), GFP_KERNEL));
    if (!nbuf)
      return -ENOMEM;
    nbuf->ecccalc = static_cast<u8 *>(kmalloc(mtd->oobsize, GFP_KERNEL));
    nbuf->ecccode = static_cast<u8 *>(kmalloc(mtd->oobsize, GFP_KERNEL));
    nbuf->databuf = static_cast<u8 *>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
    // Attached before the check so that free_buffers can release whatever was allocated; the
    // zeroed structure leaves no stray pointers.
    chip->buffers = nbuf;
    if (!nbuf->ecccalc || !nbuf->ecccode || !nbuf->databuf) {
      free_buffers(chip);
      return -ENOMEM;
    }
  } else if (!chip->buffers) {
    return -ENOMEM;
  }

  // Vendor set-up, with chip 0 selected.
  {
    const nand_manufacturer *m = chip->manufacturer.desc;
    if (m && m->ops && m->ops->init) {
      chip->select_chip(mtd, 0);
      ret = m->ops->init(chip);
      chip->select_chip(mtd, -1);
      if (ret) {
        free_buffers(chip);
        return ret;
      }
    }
  }

  // The OOB area lies directly behind the page data, which is why databuf was allocated with
  // writesize + oobsize bytes.
  chip->oob_poi = chip->buffers->databuf + mtd->writesize;

  // A layout installed by the driver or the vendor init is kept. For other OOB sizes there is no
  // default, and the scan fails.
  if (!mtd->ooblayout && !(ecc->mode == NAND_ECC_SOFT && ecc->algo == NAND_ECC_BCH)) {
    switch (mtd->oobsize) {
      case 8:
      case 16:
        mtd_set_ooblayout(mtd, &nand_ooblayout_sp_ops);
        break;
      case 64:
      case 128:
        mtd_set_ooblayout(mtd, &nand_ooblayout_lp_hamming_ops);
        break;
      default:
        WARN(1, "No oob scheme defined for oobsize %d\n", mtd->oobsize);
        ret = -EINVAL;
        goto err_free;
    }
  }

  ret = nand_ecc_setup(mtd);
  if (ret)
    goto err_free;

  // The raw OOB hooks fall back to the normal ones, so this must follow nand_ecc_setup, which may
  // fill those in.
  if (!ecc->read_oob_raw)
    ecc->read_oob_raw = ecc->read_oob;
  if (!ecc->write_oob_raw)
    ecc->write_oob_raw = ecc->write_oob;

  mtd->ecc_strength = static_cast<u32>(ecc->strength);
  mtd->ecc_step_size = static_cast<u32>(ecc->size);

  // Steps must divide the page exactly; 2048 / 512 = 4 passes, while a remainder is refused.
  ecc->steps = static_cast<int>(mtd->writesize) / ecc->size;
  if (ecc->steps * ecc->size != static_cast<int>(mtd->writesize)) {
    WARN(1, "Invalid ECC parameters\n");
    ret = -EINVAL;
    goto err_free;
  }
  // The default layouts compute their regions from ecc->total, so it must be set before the free
  // bytes are counted.
  ecc->total = ecc->steps * ecc->bytes;
  if (ecc->total > static_cast<int>(mtd->oobsize)) {
    WARN(1, "Total number of ECC bytes exceeded oobsize\n");
    ret = -EINVAL;
    goto err_free;
  }
  ret = mtd_ooblayout_count_freebytes(mtd);
  mtd->oobavail = ret < 0 ? 0 : static_cast<u32>(ret);

  if (!nand_ecc_strength_good(mtd))
    pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the NAND "
            "chip\n",
            mtd->name);

  // Partial page writes are offered on SLC only. Two steps give half pages, 4 to 16 give quarters:
  // 2048 >> 2 = 512. Any other step count leaves the shift unchanged.
  if (!(chip->options & NAND_NO_SUBPAGE_WRITE) && chip->bits_per_cell == 1) {
    switch (ecc->steps) {
      case 2:
        mtd->subpage_sft = 1;
        break;
      case 4:
      case 8:
      case 16:
        mtd->subpage_sft = 2;
        break;
    }
  }
  chip->subpagesize = static_cast<int>(mtd->writesize >> mtd->subpage_sft);
  chip->state = nand_state::ready;
  // No page is held in the buffer yet; -1 matches no page number.
  chip->pagebuf = -1;
  if (ecc->mode == NAND_ECC_SOFT && chip->page_shift > 9)
    chip->options |= NAND_SUBPAGE_READ;

  mtd->type = chip->bits_per_cell == 1 ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
  mtd->flags = (chip->options & NAND_ROM) ? 0 : MTD_WRITEABLE;
  nand_install_mtd_ops(mtd);
  mtd->writebufsize = mtd->writesize;
  // By default, bitflips are reported at three quarters of the strength, rounded up: strength 4
  // gives 3, strength 1 gives 1. The Micron on-die read returns the full strength for a worn page
  // and so reaches this default.
  if (!mtd->bitflip_threshold)
    mtd->bitflip_threshold = static_cast<u32>(DIV_ROUND_UP(ecc->strength * 3, 4));

  ret = nand_init_data_interface(chip);
  if (ret)
    goto err_free;

  if (chip->options & NAND_SKIP_BBTSCAN)
    return 0;
  ret = chip->scan_bbt(mtd);
  if (ret)
    goto err_free;
  return 0;

err_free:
  // Everything the tail set up, the table and a made-up marker pattern too.
  nand_cleanup(chip);
  return ret;
}

int nand_scan(mtd_info *mtd, int maxchips) {
  int ret = nand_scan_ident(mtd, maxchips, nullptr);
  if (!ret)
    ret = nand_scan_tail(mtd);
  return ret;
}

// Serves both the failed tail and nand_release. Freed pointers are cleared, and the bad-block
// pattern is freed only if its flag says that it was allocated dynamically. The manufacturer's
// cleanup hook runs last.
void nand_cleanup(nand_chip *chip) {
  kfree(chip->data_interface);
  chip->data_interface = nullptr;
  kfree(chip->bbt);
  chip->bbt = nullptr;
  free_buffers(chip);
  if (chip->badblock_pattern && (chip->badblock_pattern->options & NAND_BBT_DYNAMICSTRUCT)) {
    kfree(chip->badblock_pattern);
    chip->badblock_pattern = nullptr;
  }
  nand_manufacturer_cleanup(chip);
}

void nand_release(mtd_info *mtd) {
  (void)mtd_device_unregister(mtd);
  // Follows the unregistering because the device's operations use the buffers and table that are
  // freed here.
  nand_cleanup(mtd_to_nand(mtd));
}

}  // namespace zavik
