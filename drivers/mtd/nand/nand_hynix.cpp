// Hynix chips: the newer 6-byte ID format of the MLC parts, and the read-retry
// modes of the 1x nm MLC chips, whose register values live in an OTP area
// stored as eight plain and eight inverted copies.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Turns the ID bytes of a chip into page, erase and OOB sizes, ECC needs and scrambling needs, and
// sets up read retry where the chip keeps a register table in OTP. The ops table at the end
// exposes decode, init and cleanup. Init hangs a zeroed hynix_nand on manufacturer.priv, the retry
// loader fills its table, the retry callback reads that table on later calls, and cleanup frees
// both. The ID bytes, their length and bits_per_cell must be set before decode or init runs.
constexpr int NAND_HYNIX_CMD_SET_PARAMS = 0x36;
constexpr int NAND_HYNIX_CMD_APPLY_PARAMS = 0x16;
constexpr int NAND_HYNIX_1XNM_RR_REPEAT = 8;
constexpr u8 hynix_1xnm_mlc_read_retry_regs[] = {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD, 0xAE, 0xAF};

// A single allocation holds the header and nmodes rows of nregs values, so one kfree releases it.
// regs points at the constant register list and is not owned.
struct hynix_read_retry {
  int nregs;
  const u8 *regs;
  u8 values[];
};

// read_retry stays null unless the OTP table was loaded in full; cleanup relies on kfree accepting
// null.
struct hynix_nand {
  hynix_read_retry *read_retry;
};

inline bool nand_is_slc(const nand_chip *chip) { return chip->bits_per_cell == 1; }

// A command-less address phase carrying the register address in both bytes.
void hynix_write_reg(mtd_info *mtd, u8 reg, u8 val) {
  nand_chip *chip = mtd_to_nand(mtd);
  const u16 column = static_cast<u16>(reg << 8 | reg);
  chip->cmdfunc(mtd, NAND_CMD_NONE, column, -1);
  chip->write_byte(mtd, val);
}

// Row retry_mode starts at retry_mode * nregs, so with 8 registers mode 2 uses values[16] to
// values[23]. retry_mode must be below the mode count stored in chip->read_retries.
int hynix_nand_setup_read_retry(mtd_info *mtd, int retry_mode) {
  nand_chip *chip = mtd_to_nand(mtd);
  auto *hynix = static_cast<hynix_nand *>(chip->manufacturer.priv);
  const hynix_read_retry *rr = hynix->read_retry;
  const u8 *values = rr->values + retry_mode * rr->nregs;
  // The register writes must sit between SET_PARAMS and APPLY_PARAMS; the status read after them
  // tells whether the chip took the new set.
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_SET_PARAMS, -1, -1);
  for (int i = 0; i < rr->nregs; i++)
    hynix_write_reg(mtd, rr->regs[i], values[i]);
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_APPLY_PARAMS, -1, -1);
  const int status = chip->waitfunc(mtd, chip);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// The value most copies agree on: one of the first four with more than four
// equal copies after it.
int hynix_get_majority(const u8 *in, int repeat, u8 *out) {
  if (repeat < 2)
    return -EINVAL;
  for (int i = 0; i < repeat / 2; i++) {
    int cnt = 0;
    for (int j = i + 1; j < repeat; j++)
      if (in[i] == in[j])
        cnt++;
    // cnt leaves out the candidate itself, so eight copies need six equal ones: the first of six
    // finds five after it and passes, while the first of five finds only four.
    if (cnt > repeat / 2) {
      *out = in[i];
      return 0;
    }
  }
  // Without a winner *out is left untouched, so callers must look at the return value or preset
  // the variable.
  return -EIO;
}

int hynix_read_rr_otp(nand_chip *chip, u8 *buf, int len) {
  mtd_info *mtd = nand_to_mtd(chip);
  chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_SET_PARAMS, -1, -1);
  hynix_write_reg(mtd, 0x38, 0x52);
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_APPLY_PARAMS, -1, -1);
  chip->cmdfunc(mtd, 0x17, -1, -1);
  chip->cmdfunc(mtd, 0x04, -1, -1);
  chip->cmdfunc(mtd, 0x19, -1, -1);
  chip->cmdfunc(mtd, NAND_CMD_READ0, 0x0, 0x21f);
  chip->read_buf(mtd, buf, len);
  // Undo the OTP access: reset, then put register 0x38 back to 0x00 through the same set and apply
  // sequence, so that later reads do not run with the 0x52 setting.
  chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_SET_PARAMS, -1, -1);
  hynix_write_reg(mtd, 0x38, 0x00);
  chip->cmdfunc(mtd, NAND_HYNIX_CMD_APPLY_PARAMS, -1, -1);
  chip->cmdfunc(mtd, NAND_CMD_READ0, 0x0, -1);
  return 0;
}

// 16 header bytes plus 16 blocks of 48 values, so nmodes * nregs can be at most 48, such as 6
// modes of 8 registers.
constexpr int HYNIX_OTP_LEN = 784;

// The buffer starts with eight copies of the mode count and eight of the register count, followed
// by eight pairs of a plain and an inverted block. Nothing is stored in the chip until every value
// is settled, so a failed call can simply be repeated.
int hynix_mlc_1xnm_rr_init(nand_chip *chip) {
  auto *hynix = static_cast<hynix_nand *>(chip->manufacturer.priv);
  u8 *buf = static_cast<u8 *>(kmalloc(HYNIX_OTP_LEN, GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  int ret = hynix_read_rr_otp(chip, buf, HYNIX_OTP_LEN);
  hynix_read_retry *rr = nullptr;
  // Zero presets keep the size product defined when a vote fails.
  u8 nmodes = 0, nregs = 0;
  if (!ret)
    ret = hynix_get_majority(buf, NAND_HYNIX_1XNM_RR_REPEAT, &nmodes);
  if (!ret)
    ret = hynix_get_majority(buf + NAND_HYNIX_1XNM_RR_REPEAT, NAND_HYNIX_1XNM_RR_REPEAT, &nregs);
  const int size = nmodes * nregs;
  // The table must lie inside what was read.
  if (!ret && (!size || 16 + 2 * NAND_HYNIX_1XNM_RR_REPEAT * size > HYNIX_OTP_LEN ||
               nregs > static_cast<int>(ARRAY_SIZE(hynix_1xnm_mlc_read_retry_regs))))
    ret = -EINVAL;
  if (!ret) {
    rr = static_cast<hynix_read_retry *>(kzalloc(sizeof(*rr) + static_cast<size_t>(size), GFP_KERNEL));
    if (!rr)
      ret = -ENOMEM;
  }
  for (int i = 0; !ret && i < nmodes; i++) {
    for (int j = 0; !ret && j < nregs; j++) {
      u8 copies[NAND_HYNIX_1XNM_RR_REPEAT];
      const int pos = i * nregs + j;
      // Plain copy k lies in block 2k and its inverse in block 2k + 1. With size 48 and pos 10,
      // copy 1 is at 16 + 96 + 10 = 122 and its inverse at 170.
      for (int k = 0; k < NAND_HYNIX_1XNM_RR_REPEAT; k++)
        copies[k] = buf[16 + 2 * k * size + pos];
      u8 *val = &rr->values[pos];
      if (!hynix_get_majority(copies, NAND_HYNIX_1XNM_RR_REPEAT, val))
        continue;
      // The plain copies disagree too much, so vote on the inverted ones and complement the
      // winner: 0x3F becomes 0xC0. If this vote fails too, ret ends both loops.
      for (int k = 0; k < NAND_HYNIX_1XNM_RR_REPEAT; k++)
        copies[k] = buf[16 + (2 * k + 1) * size + pos];
      ret = hynix_get_majority(copies, NAND_HYNIX_1XNM_RR_REPEAT, val);
      if (!ret)
        *val = static_cast<u8>(~*val);
    }
  }
  if (!ret) {
    rr->nregs = nregs;
    rr->regs = hynix_1xnm_mlc_read_retry_regs;
    hynix->read_retry = rr;
    chip->setup_read_retry = hynix_nand_setup_read_retry;
    chip->read_retries = nmodes;
  } else {
    kfree(rr);
  }
  kfree(buf);
  return ret;
}

// Whether READID at 0x40 answers "JEDEC".
bool hynix_nand_has_valid_jedecid(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  chip->cmdfunc(mtd, NAND_CMD_READID, 0x40, -1);
  for (int i = 0; i < 5; i++)
    if (chip->read_byte(mtd) != "JEDEC"[i])
      return false;
  return true;
}

void hynix_nand_extract_oobsize(nand_chip *chip, bool valid_jedecid) {
  mtd_info *mtd = nand_to_mtd(chip);
  const u8 e = chip->id.data[3];
  // Bits 2 and 3 give the low part of the index and bit 6 the high part: 0xDA gives 2 | 4 = 6,
  // which is 640 bytes in the non-JEDEC table. An index outside the table leaves oobsize as it
  // was.
  const int idx = ((e >> 2) & 0x3) | ((e >> 4) & 0x4);
  if (valid_jedecid) {
    static const u16 sizes[] = {2048, 1664, 1024, 640};
    if (idx < 4)
      mtd->oobsize = sizes[idx];
    else
      WARN(1, "Invalid OOB size");
  } else {
    static const u16 sizes[] = {128, 224, 448, 64, 32, 16, 640};
    if (idx < 7)
      mtd->oobsize = sizes[idx];
    else
      WARN(1, "Invalid OOB size");
  }
}

void hynix_nand_extract_ecc_requirements(nand_chip *chip, bool valid_jedecid) {
  const int n = (chip->id.data[4] >> 4) & 0x07;
  if (valid_jedecid) {
    chip->ecc_step_ds = 1024;
    switch (n) {
      case 0: chip->ecc_step_ds = 0; chip->ecc_strength_ds = 0; break;
      case 1: chip->ecc_strength_ds = 4; break;
      case 2: chip->ecc_strength_ds = 24; break;
      case 3: chip->ecc_strength_ds = 32; break;
      case 4: chip->ecc_strength_ds = 40; break;
      case 5: chip->ecc_strength_ds = 50; break;
      case 6: chip->ecc_strength_ds = 60; break;
      default: WARN(1, "Invalid ECC requirements"); break;
    }
    return;
  }
  // The low three bits of ID byte 5 choose how the same ECC code n is read: n = 3 means 8 bits per
  // 512 bytes below 3, but 4 bits from 3 up.
  const u8 nand_tech = chip->id.data[5] & 0x7;
  if (nand_tech < 3) {
    if (n < 5) {
      chip->ecc_strength_ds = static_cast<u16>(1u << n);
      chip->ecc_step_ds = 512;
    } else if (n == 5) {
      chip->ecc_strength_ds = 24;
      chip->ecc_step_ds = 2048;
    } else if (n == 6) {
      chip->ecc_strength_ds = 24;
      chip->ecc_step_ds = 1024;
    } else {
      WARN(1, "Invalid ECC requirements");
    }
  } else {
    if (!n) {
      chip->ecc_strength_ds = 0;
      chip->ecc_step_ds = 0;
    } else if (n < 5) {
      chip->ecc_strength_ds = static_cast<u16>(1u << (n - 1));
      chip->ecc_step_ds = 512;
    } else {
      // ID bytes 0x74 and 0xC4 give n = 7 and nand_tech 4, hence 24 + 8 * 2 = 40 bits per 1024
      // bytes.
      chip->ecc_strength_ds = static_cast<u16>(24 + 8 * (n - 5));
      chip->ecc_step_ds = 1024;
    }
  }
}

void hynix_nand_extract_scrambling_requirements(nand_chip *chip, bool valid_jedecid) {
  if (chip->bits_per_cell > 2) {
    chip->options |= NAND_NEED_SCRAMBLING;
  } else if (valid_jedecid) {
    if (chip->id.data[5] & 0xf0)
      chip->options |= NAND_NEED_SCRAMBLING;
  } else if ((chip->id.data[5] & 0x7) > 2) {
    chip->options |= NAND_NEED_SCRAMBLING;
  }
}

void hynix_nand_decode_id(nand_chip *chip) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (chip->id.len < 6 || nand_is_slc(chip)) {
    nand_decode_ext_id(chip);
    return;
  }
  const u8 e = chip->id.data[3];
  mtd->writesize = 2048u << (e & 0x03);
  // Bit 7 selects 1 to 8 MiB blocks, so 0xDA gives 1 MiB << 1 = 2 MiB. With bit 7 clear the codes
  // mean 128, 256 and 512 KiB, and code 3 is 768 KiB instead of the next doubling.
  if (e & 0x80)
    mtd->erasesize = (1024u * 1024) << ((e >> 4) & 0x3);
  else if (((e >> 4) & 0x3) == 3)
    mtd->erasesize = 768u * 1024;
  else
    mtd->erasesize = (128u * 1024) << ((e >> 4) & 0x3);
  const bool valid_jedecid = hynix_nand_has_valid_jedecid(chip);
  hynix_nand_extract_oobsize(chip, valid_jedecid);
  hynix_nand_extract_ecc_requirements(chip, valid_jedecid);
  hynix_nand_extract_scrambling_requirements(chip, valid_jedecid);
}

void hynix_nand_cleanup(nand_chip *chip) {
  auto *hynix = static_cast<hynix_nand *>(chip->manufacturer.priv);
  if (!hynix)
    return;
  kfree(hynix->read_retry);
  kfree(hynix);
  chip->manufacturer.priv = nullptr;
}

int hynix_nand_init(nand_chip *chip) {
  if (!nand_is_slc(chip))
    chip->bbt_options |= NAND_BBT_SCANLASTPAGE;
  else
    chip->bbt_options |= NAND_BBT_SCAN2NDPAGE;
  auto *hynix = static_cast<hynix_nand *>(kzalloc(sizeof(hynix_nand), GFP_KERNEL));
  if (!hynix)
    return -ENOMEM;
  // Must precede the retry setup, which fetches its state from priv.
  chip->manufacturer.priv = hynix;

  // Only the 1x nm MLC chips carry the read-retry OTP.
  if (chip->id.len >= 6 && hynix_nand_has_valid_jedecid(chip) && ((chip->id.data[5] >> 4) & 0xf) == 4) {
    int ret = hynix_mlc_1xnm_rr_init(chip);
    if (ret)
      ret = hynix_mlc_1xnm_rr_init(chip);
    // Retry is optional: after two failed attempts init still succeeds, with read_retry null and
    // the callback not installed.
    if (ret)
      pr_warn("failed to initialize read-retry infrastructure");
  }
  return 0;
}

}  // namespace

const nand_manufacturer_ops hynix_nand_manuf_ops = {hynix_nand_decode_id, hynix_nand_init, hynix_nand_cleanup};

}  // namespace zavik
