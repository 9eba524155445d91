// The NAND bad-block table: 2 bits per erase block in memory, built from the
// factory markers or read from a main ("Bbt0") and a mirror ("1tbB") copy in
// the last blocks of each chip, and rewritten whenever a block goes bad.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// In-memory codes, two bits each. Marks are combined with OR, so worn and reserved together give
// 3, which reads as factory bad and is still avoided.
constexpr u8 BBT_BLOCK_GOOD = 0, BBT_BLOCK_WORN = 1, BBT_BLOCK_RESERVED = 2, BBT_BLOCK_FACTORY_BAD = 3;

// Uses division, so the unit need not be a power of two: 2050 bytes in 2048-byte pages become
// 4096.
inline size_t round_up_to(size_t len, u32 unit) { return (len + unit - 1) / unit * unit; }

// -EBADMSG means the data could not be corrected; -EUCLEAN means it was corrected and is good, but
// the flash copy should be refreshed.
inline bool is_eccerr(int r) { return r == -EBADMSG; }
inline bool is_bitflip(int r) { return r == -EUCLEAN; }

// Four blocks share a byte, lowest block in the lowest bits: block 5 is in byte 1, bits 2 and 3.
u8 bbt_get_entry(nand_chip *chip, int block) {
  return static_cast<u8>((chip->bbt[block >> 2] >> ((block & 3) << 1)) & 3);
}

// Entries only gain bits: a block once marked never becomes good again.
void bbt_mark_entry(nand_chip *chip, int block, u8 mark) {
  chip->bbt[block >> 2] = static_cast<u8>(chip->bbt[block >> 2] | (mark << ((block & 3) << 1)));
}

// Two bytes, because the marker on a 16-bit chip is a whole word; an 8-bit chip compares only the
// first.
const u8 scan_ff_pattern[] = {0xff, 0xff};
const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};

constexpr u32 BBT_DEFAULT_OPTIONS = NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | 2 | NAND_BBT_VERSION |
                                    NAND_BBT_PERCHIP;
static_assert(BBT_DEFAULT_OPTIONS == 0x2392);

// reserved_block_code stays 0, so these tables do not store reserved blocks; mark_bbt_region sets
// them again at each start.
constexpr nand_bbt_descr descr(u32 options, int offs, int veroffs, const u8 *pattern) {
  nand_bbt_descr d{};
  d.options = options;
  d.offs = offs;
  d.veroffs = veroffs;
  d.len = 4;
  d.maxblocks = 4;
  d.pattern = pattern;
  return d;
}

// The descriptors are writable because the search, the repair and the writer keep each chip's
// table page and version in them.
nand_bbt_descr bbt_main_descr = descr(BBT_DEFAULT_OPTIONS, 8, 12, bbt_pattern);
nand_bbt_descr bbt_mirror_descr = descr(BBT_DEFAULT_OPTIONS, 8, 12, mirror_pattern);
// Without OOB, the pattern takes bytes 0 to 3 of the first page, the version byte 4, and the table
// follows from byte 5.
nand_bbt_descr bbt_main_no_oob_descr = descr(BBT_DEFAULT_OPTIONS | NAND_BBT_NO_OOB, 0, 4, bbt_pattern);
nand_bbt_descr bbt_mirror_no_oob_descr = descr(BBT_DEFAULT_OPTIONS | NAND_BBT_NO_OOB, 0, 4, mirror_pattern);

// Returns 0 on a match and -1 otherwise. For a table marked in OOB, the buffer must hold the page
// data with its OOB right behind it.
int check_pattern(const u8 *buf, int paglen, const nand_bbt_descr *td) {
  if (td->options & NAND_BBT_NO_OOB)
    return memcmp(buf, td->pattern, static_cast<size_t>(td->len)) ? -1 : 0;
  return memcmp(buf + paglen + td->offs, td->pattern, static_cast<size_t>(td->len)) ? -1 : 0;
}

// Any 0 bit inside the marker bytes makes the block bad.
int check_short_pattern(const u8 *buf, const nand_bbt_descr *td) {
  return memcmp(buf + td->offs, td->pattern, static_cast<size_t>(td->len)) ? -1 : 0;
}

// Number of bytes in front of the table: 5 for a 4-byte pattern with a version, or 0 when the
// marker is in OOB and takes no room from the data.
u32 add_marker_len(const nand_bbt_descr *td) {
  if (!(td->options & NAND_BBT_NO_OOB))
    return 0;
  u32 len = static_cast<u32>(td->len);
  if (td->options & NAND_BBT_VERSION)
    len++;
  return len;
}

// Merges a flash table of num entries into memory, starting at block offs. An entry of all ones is
// good, the reserved code is reserved, 0 is factory bad and the rest are worn. Marks are only
// added, so reading two copies gives the union of both.
int read_bbt(mtd_info *mtd, u8 *buf, int page, int num, nand_bbt_descr *td, int offs) {
  nand_chip *chip = mtd_to_nand(mtd);
  const int bits = static_cast<int>(td->options & NAND_BBT_NRBITS_MSK);
  const u8 msk = static_cast<u8>((1 << bits) - 1);
  const int reserved_block_code = td->reserved_block_code;
  // 1024 blocks at 2 bits each take 256 bytes.
  size_t totlen = static_cast<size_t>(num * bits) >> 3;
  u32 marker_len = add_marker_len(td);
  s64 from = static_cast<s64>(page) << chip->page_shift;
  int ret = 0, act = 0;

  while (totlen) {
    size_t len = min(totlen, static_cast<size_t>(1u << chip->bbt_erase_shift));
    if (marker_len) {
      // The pattern and version come first in a table without OOB.
      len -= marker_len;
      // Only the first chunk is shortened, and totlen still counts the whole table, so the
      // remainder is read in a further pass: 256 bytes behind a 5-byte marker come as 251 and then
      // 5.
      from += marker_len;
      marker_len = 0;
    }
    size_t retlen;
    const int res = mtd_read(mtd, from, len, &retlen, buf);
    const unsigned long long at = static_cast<unsigned long long>(from) & ~static_cast<u64>(mtd->writesize - 1);
    if (res < 0) {
      if (is_eccerr(res)) {
        pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", at);
        return res;
      } else if (is_bitflip(res)) {
        pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n", at);
        // Corrected data is used as it is, but the code is passed up so that check_create rewrites
        // the copies.
        ret = res;
      } else {
        pr_info("nand_bbt: error reading BBT\n");
        return res;
      }
    }
    for (size_t i = 0; i < len; i++) {
      const u8 dat = buf[i];
      // Entries are taken from the low bits upwards. At 2 bits, 0xEC gives 0, 3, 2, 3: factory
      // bad, good, worn, good.
      for (int j = 0; j < 8; j += bits, act++) {
        const u8 tmp = (dat >> j) & msk;
        if (tmp == msk)
          continue;
        const unsigned long long blk_ofs = static_cast<unsigned long long>(offs + act) << chip->bbt_erase_shift;
        if (reserved_block_code && tmp == reserved_block_code) {
          pr_info("nand_read_bbt: reserved block at 0x%012llx\n", blk_ofs);
          bbt_mark_entry(chip, offs + act, BBT_BLOCK_RESERVED);
          mtd->ecc_stats.bbtblocks++;
          continue;
        }
        pr_info("nand_read_bbt: bad block at 0x%012llx\n", blk_ofs);
        bbt_mark_entry(chip, offs + act, tmp == 0 ? BBT_BLOCK_FACTORY_BAD : BBT_BLOCK_WORN);
        mtd->ecc_stats.badblocks++;
      }
    }
    totlen -= len;
    from += static_cast<s64>(len);
  }
  return ret;
}

// Loads the table of one chip, or of all of them when chipsel is -1. Without per-chip tables, a
// single one covers the whole device.
int read_abs_bbt(mtd_info *mtd, u8 *buf, nand_bbt_descr *td, int chipsel) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (td->options & NAND_BBT_PERCHIP) {
    int offs = 0;
    for (int i = 0; i < chip->numchips; i++) {
      int res = 0;
      if (chipsel == -1 || chipsel == i)
        res = read_bbt(mtd, buf, td->pages[i], static_cast<int>(chip->chipsize >> chip->bbt_erase_shift), td, offs);
      if (res)
        return res;
      // The offset also advances past skipped chips, so a selected chip's entries land at its own
      // block numbers.
      offs += static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
    }
    return 0;
  }
  return read_bbt(mtd, buf, td->pages[0], static_cast<int>(mtd->size >> chip->bbt_erase_shift), td, 0);
}

// Reads just the pattern and version from the data area, which is all that the table search needs.
int scan_read_data(mtd_info *mtd, u8 *buf, s64 offs, const nand_bbt_descr *td) {
  size_t retlen;
  const size_t len = add_marker_len(td);
  return mtd_read(mtd, offs, len, &retlen, buf);
}

// Pages with their OOB, each page's OOB right behind its data.
int scan_read_oob(mtd_info *mtd, u8 *buf, s64 offs, size_t len) {
  mtd_oob_ops ops = {};
  int ret = 0;
  ops.mode = MTD_OPS_PLACE_OOB;
  ops.ooboffs = 0;
  ops.ooblen = mtd->oobsize;
  while (len > 0) {
    ops.datbuf = buf;
    ops.len = min(len, static_cast<size_t>(mtd->writesize));
    ops.oobbuf = buf + ops.len;
    const int res = mtd_read_oob(mtd, offs, &ops);
    if (res) {
      // ECC errors do not stop the read: the caller looks for its pattern in whatever came back.
      // Other errors end it.
      if (!is_bitflip(res) && !is_eccerr(res))
        return res;
      // An uncorrectable error replaces an earlier corrected one, so the worst result is reported.
      if (is_eccerr(res) || !ret)
        ret = res;
    }
    buf += mtd->oobsize + mtd->writesize;
    len -= min(len, static_cast<size_t>(mtd->writesize));
    offs += mtd->writesize;
  }
  return ret;
}

int scan_read(mtd_info *mtd, u8 *buf, s64 offs, size_t len, const nand_bbt_descr *td) {
  if (td->options & NAND_BBT_NO_OOB)
    return scan_read_data(mtd, buf, offs, td);
  return scan_read_oob(mtd, buf, offs, len);
}

int scan_write_bbt(mtd_info *mtd, s64 offs, size_t len, u8 *buf, u8 *oob) {
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_PLACE_OOB;
  ops.ooboffs = 0;
  // Each data page brings its full OOB, so with an OOB buffer len has to be a whole number of
  // pages.
  ops.ooblen = oob ? (len / mtd->writesize) * mtd->oobsize : 0;
  ops.datbuf = buf;
  ops.oobbuf = oob;
  ops.len = len;
  return mtd_write_oob(mtd, offs, &ops);
}

// Position of the version byte in a buffer filled by scan_read: byte 4 for a table without OOB, or
// 2048 + 12 = 2060 for an OOB table on 2048-byte pages.
u32 bbt_get_ver_offs(mtd_info *mtd, const nand_bbt_descr *td) {
  u32 ver = static_cast<u32>(td->veroffs);
  if (!(td->options & NAND_BBT_NO_OOB))
    ver += mtd->writesize;
  return ver;
}

// For tables at fixed pages: nothing is searched, only the version is fetched from the page named
// by the descriptor. Only entry 0 is filled.
void read_abs_bbts(mtd_info *mtd, u8 *buf, nand_bbt_descr *td, nand_bbt_descr *md) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_bbt_descr *const descs[] = {td, md};
  for (nand_bbt_descr *d : descs) {
    if (!d || !(d->options & NAND_BBT_VERSION))
      continue;
    (void)scan_read(mtd, buf, static_cast<s64>(d->pages[0]) << chip->page_shift, mtd->writesize, d);
    d->version[0] = buf[bbt_get_ver_offs(mtd, d)];
    pr_info("Bad block table at page %d, version 0x%02X\n", d->pages[0], d->version[0]);
  }
}

// Returns 1 for a bad block, 0 for a good one and a negative code for a failed read. One marked
// page among those checked is enough.
int scan_block_fast(mtd_info *mtd, const nand_bbt_descr *bd, s64 offs, u8 *buf, int numpages) {
  mtd_oob_ops ops = {};
  ops.ooblen = mtd->oobsize;
  ops.oobbuf = buf;
  ops.ooboffs = 0;
  ops.datbuf = nullptr;
  ops.mode = MTD_OPS_PLACE_OOB;
  for (int j = 0; j < numpages; j++) {
    const int ret = mtd_read_oob(mtd, offs, &ops);
    // A factory-bad block may well give ECC errors, so these are ignored and the marker bytes
    // decide.
    if (ret && !is_bitflip(ret) && !is_eccerr(ret))
      return ret;
    if (check_short_pattern(buf, bd))
      return 1;
    offs += mtd->writesize;
  }
  return 0;
}

// Builds the in-memory entries from the factory markers, for one chip or, with chipsel -1, for the
// whole device. A read failure ends the scan and leaves the entries set so far.
int create_bbt(mtd_info *mtd, u8 *buf, const nand_bbt_descr *bd, int chipsel) {
  nand_chip *chip = mtd_to_nand(mtd);
  int numblocks, startblock;
  s64 from;

  pr_info("Scanning device for bad blocks\n");
  const int numpages = (bd->options & NAND_BBT_SCAN2NDPAGE) ? 2 : 1;
  if (chipsel == -1) {
    numblocks = static_cast<int>(mtd->size >> chip->bbt_erase_shift);
    startblock = 0;
    from = 0;
  } else {
    if (chipsel >= chip->numchips) {
      pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chipsel + 1, chip->numchips);
      return -EINVAL;
    }
    numblocks = static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
    startblock = chipsel * numblocks;
    // From here numblocks is the end of the range, not a count: chip 1 with 1024 blocks scans 1024
    // up to 2047.
    numblocks += startblock;
    from = static_cast<s64>(startblock) << chip->bbt_erase_shift;
  }
  // Start at the last numpages pages of the block; the step of one block below keeps that position
  // in each following block.
  if (chip->bbt_options & NAND_BBT_SCANLASTPAGE)
    from += mtd->erasesize - mtd->writesize * static_cast<u32>(numpages);

  for (int i = startblock; i < numblocks; i++) {
    const int ret = scan_block_fast(mtd, bd, from, buf, numpages);
    if (ret < 0)
      return ret;
    if (ret) {
      bbt_mark_entry(chip, i, BBT_BLOCK_FACTORY_BAD);
      pr_warn("Bad eraseblock %d at 0x%012llx\n", i, static_cast<unsigned long long>(from));
      mtd->ecc_stats.badblocks++;
    }
    from += 1ll << chip->bbt_erase_shift;
  }
  return 0;
}

// Looks through maxblocks blocks at the chosen end of each chip for the pattern. A table that is
// not found is no error here: its page stays -1 and check_create acts on that.
int search_bbt(mtd_info *mtd, u8 *buf, nand_bbt_descr *td) {
  nand_chip *chip = mtd_to_nand(mtd);
  int startblock, dir, chips;
  if (td->options & NAND_BBT_LASTBLOCK) {
    startblock = static_cast<int>(mtd->size >> chip->bbt_erase_shift) - 1;
    dir = -1;
  } else {
    startblock = 0;
    dir = 1;
  }
  if (td->options & NAND_BBT_PERCHIP) {
    chips = chip->numchips;
    const int bbtblocks = static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
    // Reduces the device's last block to the last block of the first chip, which needs a
    // power-of-two block count. For two chips of 1024 blocks, 2047 becomes 1023, and the step at
    // the end of the loop leads back to 2047.
    startblock &= bbtblocks - 1;
  } else {
    chips = 1;
  }
  for (int i = 0; i < chips; i++) {
    td->version[i] = 0;
    td->pages[i] = -1;
    for (int block = 0; block < td->maxblocks; block++) {
      const int actblock = startblock + dir * block;
      const s64 offs = static_cast<s64>(actblock) << chip->bbt_erase_shift;
      (void)scan_read(mtd, buf, offs, mtd->writesize, td);
      // The read result is ignored; only the pattern decides whether a table is present.
      if (!check_pattern(buf, static_cast<int>(mtd->writesize), td)) {
        td->pages[i] = actblock << (chip->bbt_erase_shift - chip->page_shift);
        if (td->options & NAND_BBT_VERSION)
          td->version[i] = buf[bbt_get_ver_offs(mtd, td)];
        break;
      }
    }
    startblock += static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
  }
  for (int i = 0; i < chips; i++) {
    if (td->pages[i] == -1)
      pr_warn("Bad block table not found for chip %d\n", i);
    else
      pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
  }
  return 0;
}

// Chooses the block for the next write. A known table is rewritten in place; otherwise the first
// candidate is taken that is neither bad nor used by the other copy.
int get_bbt_block(nand_chip *chip, nand_bbt_descr *td, nand_bbt_descr *md, int chipnr) {
  if (td->pages[chipnr] != -1)
    return td->pages[chipnr] >> (chip->bbt_erase_shift - chip->page_shift);
  int numblocks = static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
  if (!(td->options & NAND_BBT_PERCHIP))
    numblocks *= chip->numchips;
  int startblock, dir;
  if (td->options & NAND_BBT_LASTBLOCK) {
    // With 1024 blocks per chip, chip 1 starts at block 2047 and tries 2046, 2045 and 2044 after
    // it.
    startblock = numblocks * (chipnr + 1) - 1;
    dir = -1;
  } else {
    startblock = chipnr * numblocks;
    dir = 1;
  }
  for (int i = 0; i < td->maxblocks; i++) {
    const int block = startblock + dir * i;
    const u8 e = bbt_get_entry(chip, block);
    // Reserved blocks remain candidates, since they are set aside for exactly these tables.
    if (e == BBT_BLOCK_WORN || e == BBT_BLOCK_FACTORY_BAD)
      continue;
    const int page = block << (chip->bbt_erase_shift - chip->page_shift);
    // Main and mirror share the same candidate blocks, so the one the other copy occupies must be
    // skipped, or writing this copy would erase it.
    if (!md || md->pages[chipnr] != page)
      return block;
  }
  return -ENOSPC;
}

// Retires a table block that failed to erase or write. Forgetting its page makes get_bbt_block
// search again, and the mark in memory keeps it from choosing the same block.
void mark_bbt_block_bad(nand_chip *chip, nand_bbt_descr *td, int chipnr, int block) {
  mtd_info *mtd = nand_to_mtd(chip);
  bbt_mark_entry(chip, block, BBT_BLOCK_WORN);
  const s64 to = static_cast<s64>(block) << chip->bbt_erase_shift;
  const int res = chip->block_markbad(mtd, to);
  if (res)
    pr_warn("nand_bbt: error %d while marking block %d bad\n", res, block);
  td->pages[chipnr] = -1;
}

// Writes one copy of the table for the selected chips from the in-memory entries. md is the other
// copy and serves only to avoid its block. buf must hold an erase block plus its OOB.
int write_bbt(mtd_info *mtd, u8 *buf, nand_bbt_descr *td, nand_bbt_descr *md, int chipsel) {
  nand_chip *chip = mtd_to_nand(mtd);
  int chipnr = 0, nrchips, numblocks, res;
  u8 rcode = static_cast<u8>(td->reserved_block_code);
  // With no reserved code, 0xff makes msk[2] zero: reserved blocks clear no bits and are stored as
  // good.
  if (!rcode)
    rcode = 0xff;
  if (td->options & NAND_BBT_PERCHIP) {
    numblocks = static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
    if (chipsel == -1) {
      nrchips = chip->numchips;
    } else {
      nrchips = chipsel + 1;
      chipnr = chipsel;
    }
  } else {
    numblocks = static_cast<int>(mtd->size >> chip->bbt_erase_shift);
    nrchips = 1;
  }

  while (chipnr < nrchips) {
    const int block = get_bbt_block(chip, td, md, chipnr);
    if (block < 0) {
      pr_err("No space left to write bad block table\n");
      res = block;
      goto outerr;
    }
    {
      const int page = block << (chip->bbt_erase_shift - chip->page_shift);
      const int bits = static_cast<int>(td->options & NAND_BBT_NRBITS_MSK);
      u8 msk[4];
      int sft, sftmsk;
      // The bits each code clears in its field: good, worn, reserved, factory bad.
      msk[2] = static_cast<u8>(~rcode);
      // sft is the base-2 logarithm of the entries per byte, and sftmsk limits the shift to
      // positions within a byte. In the 2-bit format a worn block clears bit 0 and leaves 2, and a
      // factory-bad one clears both and leaves 0, which are the values read_bbt tells apart.
      switch (bits) {
        case 1: sft = 3; sftmsk = 0x07; msk[0] = 0x00; msk[1] = 0x01; msk[3] = 0x01; break;
        case 2: sft = 2; sftmsk = 0x06; msk[0] = 0x00; msk[1] = 0x01; msk[3] = 0x03; break;
        case 4: sft = 1; sftmsk = 0x04; msk[0] = 0x00; msk[1] = 0x0C; msk[3] = 0x0f; break;
        case 8: sft = 0; sftmsk = 0x00; msk[0] = 0x00; msk[1] = 0x0F; msk[3] = 0xff; break;
        default: return -EINVAL;
      }
      s64 to = static_cast<s64>(page) << chip->page_shift;
      size_t len;
      int offs, ooboffs;
      // Used when the table shares its block with other data: the whole block is read, changed in
      // the buffer, erased and written back.
      if (td->options & NAND_BBT_SAVECONTENT) {
        // Keep the rest of the block: read it with its OOB first.
        to &= ~((1ll << chip->bbt_erase_shift) - 1);
        len = 1u << chip->bbt_erase_shift;
        size_t retlen = 0;
        res = mtd_read(mtd, to, len, &retlen, buf);
        if (res < 0) {
          // A full-length read with an error still delivered data, so the write goes on with it; a
          // short read would lose the rest of the block.
          if (retlen != len) {
            pr_info("nand_bbt: error reading block for writing the bad block table\n");
            return res;
          }
          pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
        }
        mtd_oob_ops ops = {};
        ops.mode = MTD_OPS_PLACE_OOB;
        ops.ooblen = (len >> chip->page_shift) * mtd->oobsize;
        ops.oobbuf = &buf[len];
        res = mtd_read_oob(mtd, to, &ops);
        if ((res < 0 && !is_bitflip(res)) || ops.oobretlen != ops.ooblen)
          goto outerr;
        const int pageoffs = page - static_cast<int>(to >> chip->page_shift);
        offs = pageoffs << chip->page_shift;
        // Only the table bytes are reset to all good. The pattern stays as it was read, since this
        // branch does not write it.
        memset(&buf[offs], 0xff, static_cast<size_t>(numblocks >> sft));
        ooboffs = static_cast<int>(len) + pageoffs * static_cast<int>(mtd->oobsize);
      } else if (td->options & NAND_BBT_NO_OOB) {
        ooboffs = 0;
        offs = td->len;
        if (td->options & NAND_BBT_VERSION)
          offs++;
        // The table starts behind the marker: 256 bytes plus 5 make 261, rounded up to one full
        // page for the write.
        len = static_cast<size_t>(numblocks >> sft) + static_cast<size_t>(offs);
        len = round_up_to(len, mtd->writesize);
        memset(buf, 0xff, len);
        memcpy(buf, td->pattern, static_cast<size_t>(td->len));
      } else {
        len = static_cast<size_t>(numblocks >> sft);
        len = round_up_to(len, mtd->writesize);
        // The OOB is filled with 0xff as well, so bytes outside the pattern and the version stay
        // unprogrammed.
        memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
        offs = 0;
        ooboffs = static_cast<int>(len);
        memcpy(&buf[ooboffs + td->offs], td->pattern, static_cast<size_t>(td->len));
      }
      if (td->options & NAND_BBT_VERSION)
        buf[ooboffs + td->veroffs] = td->version[chipnr];
      for (int i = 0; i < numblocks; i++) {
        // For block 5 at 2 bits, (5 << 1) & 6 is 2, and the byte index 5 >> 2 is 1, the same
        // layout as in memory. Clearing bits in a buffer of ones leaves good blocks untouched.
        const int sftcnt = (i << (3 - sft)) & sftmsk;
        const u8 dat = bbt_get_entry(chip, chipnr * numblocks + i);
        buf[offs + (i >> sft)] &= static_cast<u8>(~(msk[dat] << sftcnt));
      }

      erase_info einfo = {};
      einfo.mtd = mtd;
      einfo.addr = static_cast<u64>(to);
      einfo.len = 1ull << chip->bbt_erase_shift;
      // allowbbt is 1 because the table's own block is normally marked reserved and would be
      // refused otherwise.
      res = nand_erase_nand(mtd, &einfo, 1);
      if (res < 0) {
        pr_warn("nand_bbt: error while erasing BBT block %d\n", block);
        mark_bbt_block_bad(chip, td, chipnr, block);
        // chipnr has not advanced, so the same chip is tried again with another block. This ends
        // at the latest when get_bbt_block has no candidate left and returns -ENOSPC.
        continue;
      }
      res = scan_write_bbt(mtd, to, len, buf, (td->options & NAND_BBT_NO_OOB) ? nullptr : &buf[len]);
      if (res < 0) {
        pr_warn("nand_bbt: error while writing BBT block %d\n", block);
        mark_bbt_block_bad(chip, td, chipnr, block);
        continue;
      }
      pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", static_cast<unsigned long long>(to),
              td->version[chipnr]);
      // The page is recorded only after a successful write, so the other copy's search avoids a
      // block that really holds a table.
      td->pages[chipnr++] = page;
    }
  }
  return 0;

outerr:
  pr_warn("nand_bbt: error while writing bad block table %d\n", res);
  return res;
}

int nand_update_bbt(mtd_info *mtd, s64 offs);

// Brings the two flash copies and the in-memory table together. For each chip it picks the copy to
// read, scans the markers if there is none, and rewrites what is missing, old or was read with
// corrections. In writeops, bit 0 stands for the main copy and bit 1 for the mirror.
int check_create(mtd_info *mtd, u8 *buf, const nand_bbt_descr *bd) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;
  const int chips = (td->options & NAND_BBT_PERCHIP) ? chip->numchips : 1;

  for (int i = 0; i < chips; i++) {
    int writeops = 0, res = 0, res2 = 0;
    bool create = false;
    nand_bbt_descr *rd = nullptr, *rd2 = nullptr;
    const int chipsel = (td->options & NAND_BBT_PERCHIP) ? i : -1;

    if (md) {
      if (td->pages[i] == -1 && md->pages[i] == -1) {
        create = true;
        writeops = 0x03;
      } else if (td->pages[i] == -1) {
        rd = md;
        writeops = 0x01;
      } else if (md->pages[i] == -1) {
        rd = td;
        writeops = 0x02;
      } else if (td->version[i] == md->version[i]) {
        rd = td;
        // Without versions there is no telling which copy is newer, so both are read and their bad
        // blocks merged.
        if (!(td->options & NAND_BBT_VERSION))
          rd2 = md;
      } else if (static_cast<s8>(td->version[i] - md->version[i]) > 0) {
        // The signed 8-bit difference survives a wrap of the version byte: 0x01 against 0xFF gives
        // 2, so the main copy is the newer one.
        rd = td;
        writeops = 0x02;
      } else {
        rd = md;
        writeops = 0x01;
      }
    } else if (td->pages[i] == -1) {
      create = true;
      writeops = 0x01;
    } else {
      rd = td;
    }

    if (create) {
      // Without leave to create a table, the chip's entries stay as they are, and no marker scan
      // is done.
      if (!(td->options & NAND_BBT_CREATE))
        continue;
      if (!(chip->bbt_options & NAND_BBT_CREATE_EMPTY)) {
        const int ret = create_bbt(mtd, buf, bd, chipsel);
        if (ret)
          return ret;
      }
      td->version[i] = 1;
      if (md)
        md->version[i] = 1;
    }
    if (rd) {
      res = read_abs_bbt(mtd, buf, rd, chipsel);
      if (is_eccerr(res)) {
        // An unreadable copy counts as missing.
        rd->pages[i] = -1;
        rd->version[i] = 0;
        // Repeats this chip with the copy now missing, so the other one is read or a new table is
        // built. Each repeat drops a copy, so this cannot go on forever.
        i--;
        continue;
      }
    }
    if (rd2) {
      res2 = read_abs_bbt(mtd, buf, rd2, chipsel);
      if (is_eccerr(res2)) {
        rd2->pages[i] = -1;
        rd2->version[i] = 0;
        i--;
        continue;
      }
    }
    // Corrected bits mean the stored copy is decaying, so both are rewritten from the data just
    // read.
    if (is_bitflip(res) || is_bitflip(res2))
      writeops = 0x03;
    if (md) {
      // Give both copies one version before writing; unequal ones would make the next start treat
      // one of them as outdated.
      td->version[i] = max(td->version[i], md->version[i]);
      md->version[i] = td->version[i];
    }
    if ((writeops & 0x01) && (td->options & NAND_BBT_WRITE)) {
      res = write_bbt(mtd, buf, td, md, chipsel);
      if (res < 0)
        return res;
    }
    if ((writeops & 0x02) && md && (md->options & NAND_BBT_WRITE)) {
      res = write_bbt(mtd, buf, md, td, chipsel);
      if (res < 0)
        return res;
    }
  }
  return 0;
}

// Marks the table blocks as reserved so that normal erases refuse them. This has to come after
// check_create, when the table pages are known.
void mark_bbt_region(mtd_info *mtd, nand_bbt_descr *td) {
  nand_chip *chip = mtd_to_nand(mtd);
  int nrchips, nrblocks;
  if (td->options & NAND_BBT_PERCHIP) {
    nrchips = chip->numchips;
    nrblocks = static_cast<int>(chip->chipsize >> chip->bbt_erase_shift);
  } else {
    nrchips = 1;
    nrblocks = static_cast<int>(mtd->size >> chip->bbt_erase_shift);
  }
  for (int i = 0; i < nrchips; i++) {
    // A table that is fixed or never written cannot move, so only its present block is reserved.
    // Otherwise all candidate blocks are, to leave room for a later move.
    if ((td->options & NAND_BBT_ABSPAGE) || !(td->options & NAND_BBT_WRITE)) {
      if (td->pages[i] == -1)
        continue;
      const int block = td->pages[i] >> (chip->bbt_erase_shift - chip->page_shift);
      const u8 oldval = bbt_get_entry(chip, block);
      bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
      if (oldval != BBT_BLOCK_RESERVED && td->reserved_block_code)
        (void)nand_update_bbt(mtd, static_cast<s64>(block) << chip->bbt_erase_shift);
      continue;
    }
    bool update = false;
    // With 1024 blocks and maxblocks 4, chip 0 reserves blocks 1020 to 1023.
    int block = (td->options & NAND_BBT_LASTBLOCK) ? (i + 1) * nrblocks - td->maxblocks : i * nrblocks;
    for (int j = 0; j < td->maxblocks; j++, block++) {
      const u8 oldval = bbt_get_entry(chip, block);
      bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
      if (oldval != BBT_BLOCK_RESERVED)
        update = true;
    }
    // Flash is updated only if the format can store reserved blocks and something changed. After
    // the loop block is one too far, and block - 1 keeps the offset within this chip.
    if (update && td->reserved_block_code)
      (void)nand_update_bbt(mtd, static_cast<s64>(block - 1) << chip->bbt_erase_shift);
  }
}

// Configuration mistakes of the driver; they stop the system.
void verify_bbt_descr(mtd_info *mtd, const nand_bbt_descr *bd) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (!bd)
    return;
  const u32 pattern_len = static_cast<u32>(bd->len);
  const u32 bits = bd->options & NAND_BBT_NRBITS_MSK;
  BUG_ON((chip->bbt_options & NAND_BBT_NO_OOB) && !(chip->bbt_options & NAND_BBT_USE_FLASH));
  BUG_ON(!bits);
  if (bd->options & NAND_BBT_VERSION) {
    // the version byte counts into the marker below
  }
  u32 table_size;
  if (bd->options & NAND_BBT_NO_OOB) {
    BUG_ON(!(chip->bbt_options & NAND_BBT_USE_FLASH));
    BUG_ON(!(chip->bbt_options & NAND_BBT_NO_OOB));
    BUG_ON(bd->offs);
    // read_bbt skips the marker as one run of bytes, so the version has to follow the pattern
    // directly.
    if (bd->options & NAND_BBT_VERSION)
      BUG_ON(bd->veroffs != bd->len);
    // Saving the block's content relies on its OOB, which a table without OOB does not use.
    BUG_ON(bd->options & NAND_BBT_SAVECONTENT);
  }
  if (bd->options & NAND_BBT_PERCHIP)
    table_size = static_cast<u32>(chip->chipsize >> chip->bbt_erase_shift);
  else
    table_size = static_cast<u32>(mtd->size >> chip->bbt_erase_shift);
  table_size >>= 3;
  table_size *= bits;
  if (bd->options & NAND_BBT_NO_OOB)
    table_size += pattern_len;
  BUG_ON(table_size > (1u << chip->bbt_erase_shift));
}

// Allocates the in-memory table and fills it from flash or from the markers. On failure the table
// is freed and chip->bbt set to null, so callers that test it fall back to reading the markers.
int nand_scan_bbt(mtd_info *mtd, const nand_bbt_descr *bd) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;
  // Four blocks per byte, hence the extra shift by 2: 1024 blocks need 256 bytes. A device with
  // fewer than four blocks still gets one byte.
  size_t len = static_cast<size_t>(mtd->size >> (chip->bbt_erase_shift + 2));
  if (!len)
    len = 1;
  chip->bbt = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
  if (!chip->bbt)
    return -ENOMEM;

  if (!td) {
    // Without a flash table, the small page buffer is enough, since the marker scan reads only
    // OOB.
    const int res = create_bbt(mtd, chip->buffers->databuf, bd, -1);
    if (res) {
      pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
      kfree(chip->bbt);
      chip->bbt = nullptr;
    }
    return res;
  }

  verify_bbt_descr(mtd, td);
  verify_bbt_descr(mtd, md);

  // Room for one erase block and the OOB of its pages, the most that write_bbt handles when it
  // saves a block's content.
  len = 1u << chip->bbt_erase_shift;
  len += (len >> chip->page_shift) * mtd->oobsize;
  u8 *buf = static_cast<u8 *>(kvmalloc_node(len, GFP_KERNEL, -1));
  if (!buf) {
    kfree(chip->bbt);
    chip->bbt = nullptr;
    return -ENOMEM;
  }
  if (td->options & NAND_BBT_ABSPAGE)
    read_abs_bbts(mtd, buf, td, md);
  else {
    (void)search_bbt(mtd, buf, td);
    if (md)
      (void)search_bbt(mtd, buf, md);
  }
  int res = check_create(mtd, buf, bd);
  if (!res) {
    mark_bbt_region(mtd, td);
    if (md)
      mark_bbt_region(mtd, md);
  }
  kvfree(buf);
  if (res) {
    kfree(chip->bbt);
    chip->bbt = nullptr;
  }
  return res;
}

// Writes the in-memory state of the chip containing offs to both copies. The entries must be
// changed beforehand, since offs only selects the chip.
int nand_update_bbt(mtd_info *mtd, s64 offs) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_bbt_descr *td = chip->bbt_td, *md = chip->bbt_md;
  if (!chip->bbt || !td)
    return -EINVAL;
  size_t len = 1u << chip->bbt_erase_shift;
  len += (len >> chip->page_shift) * mtd->oobsize;
  u8 *buf = static_cast<u8 *>(kvmalloc_node(len, GFP_KERNEL, -1));
  if (!buf)
    return -ENOMEM;
  int chipnr, chipsel;
  if (td->options & NAND_BBT_PERCHIP) {
    chipnr = static_cast<int>(offs >> chip->chip_shift);
    chipsel = chipnr;
  } else {
    chipnr = 0;
    chipsel = -1;
  }
  // Both versions rise before either write. If only the main copy gets written, its higher version
  // makes the next start prefer it and refresh the mirror.
  td->version[chipnr]++;
  if (md)
    md->version[chipnr]++;
  int res = 0;
  if (td->options & NAND_BBT_WRITE)
    res = write_bbt(mtd, buf, td, md, chipsel);
  // The mirror is written only after the main copy succeeded, so one older table remains if the
  // first write fails.
  if (res >= 0 && md && (md->options & NAND_BBT_WRITE))
    res = write_bbt(mtd, buf, md, td, chipsel);
  kvfree(buf);
  return res;
}

// Builds the descriptor for the factory-marker scan and stores it in the chip, where later calls
// of nand_default_bbt find it.
int nand_create_badblock_pattern(nand_chip *chip) {
  auto *bd = static_cast<nand_bbt_descr *>(kzalloc(sizeof(nand_bbt_descr), GFP_KERNEL));
  if (!bd)
    return -ENOMEM;
  // NAND_BBT_NO_OOB describes where the tables are kept; factory markers are in OOB regardless, so
  // the flag is removed for the scan.
  bd->options = (chip->bbt_options & ~NAND_BBT_NO_OOB) | NAND_BBT_DYNAMICSTRUCT;
  bd->offs = chip->badblockpos;
  bd->len = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
  bd->pattern = scan_ff_pattern;
  chip->badblock_pattern = bd;
  return 0;
}

}  // namespace

int nand_default_bbt(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (chip->bbt_options & NAND_BBT_USE_FLASH) {
    // Descriptors set by the driver take precedence; the defaults are chosen only when no main
    // table is given.
    if (!chip->bbt_td) {
      if (chip->bbt_options & NAND_BBT_NO_OOB) {
        chip->bbt_td = &bbt_main_no_oob_descr;
        chip->bbt_md = &bbt_mirror_no_oob_descr;
      } else {
        chip->bbt_td = &bbt_main_descr;
        chip->bbt_md = &bbt_mirror_descr;
      }
    }
  } else {
    // A null bbt_td keeps the table in memory only: nand_scan_bbt then just scans the markers, and
    // nand_markbad_bbt writes nothing to flash.
    chip->bbt_td = nullptr;
    chip->bbt_md = nullptr;
  }
  if (!chip->badblock_pattern) {
    const int ret = nand_create_badblock_pattern(chip);
    if (ret)
      return ret;
  }
  return nand_scan_bbt(mtd, chip->badblock_pattern);
}

int nand_isreserved_bbt(mtd_info *mtd, s64 offs) {
  nand_chip *chip = mtd_to_nand(mtd);
  return bbt_get_entry(chip, static_cast<int>(offs >> chip->bbt_erase_shift)) == BBT_BLOCK_RESERVED;
}

int nand_isbad_bbt(mtd_info *mtd, s64 offs, int allowbbt) {
  nand_chip *chip = mtd_to_nand(mtd);
  switch (bbt_get_entry(chip, static_cast<int>(offs >> chip->bbt_erase_shift))) {
    case BBT_BLOCK_GOOD:
      return 0;
    case BBT_BLOCK_WORN:
      return 1;
    case BBT_BLOCK_RESERVED:
      // Reserved blocks look bad to ordinary users but not to the table writer, which passes a
      // nonzero allowbbt.
      return allowbbt ? 0 : 1;
  }
  // Only the factory-bad code is left here, since an entry has just two bits.
  return 1;
}

// Memory is marked first because the flash table is generated from it. If the flash update fails,
// the mark in memory stays and the error is returned.
int nand_markbad_bbt(mtd_info *mtd, s64 offs) {
  nand_chip *chip = mtd_to_nand(mtd);
  bbt_mark_entry(chip, static_cast<int>(offs >> chip->bbt_erase_shift), BBT_BLOCK_WORN);
  if (chip->bbt_td)
    return nand_update_bbt(mtd, offs);
  return 0;
}

}  // namespace zavik
