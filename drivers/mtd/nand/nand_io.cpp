// Raw NAND page and OOB I/O: the page accessors of every ECC mode, bit-flip
// accounting and the erased-chunk check, sub-pages, read retry, the one-page
// read cache, and the MTD read, write and OOB operations.
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include <asm/page.h>

namespace zavik {

namespace {

inline unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }

// Counts one step's correction result into the statistics and the maximum.
inline void account(mtd_info *mtd, int stat, unsigned *max_bitflips) {
  // A negative status counts as one failed step and leaves the maximum alone. Any other value is a
  // number of corrected bits, so steps returning 2, 0 and 3 add 5 to the corrected total but raise
  // the maximum to 3. The page functions return that maximum because it tells how close the worst
  // step came to the ECC limit, which a sum would hide.
  if (stat < 0) {
    mtd->ecc_stats.failed++;
  } else {
    mtd->ecc_stats.corrected += static_cast<u32>(stat);
    *max_bitflips = umax(*max_bitflips, static_cast<unsigned>(stat));
  }
}

// 0 bits of a buffer, stopping once the count passes the threshold.
int count_zero_bits(const u8 *buf, int len, int threshold) {
  int weight = 0;
  // Bytes are counted singly until the pointer is 4-byte aligned, so that the word loop below
  // makes aligned loads. With len 0 none of the three loops touches the pointer, which is why a
  // null buffer of length 0 is accepted.
  for (; len && (reinterpret_cast<uintptr_t>(buf) & 3); len--, buf++) {
    weight += 8 - static_cast<int>(hweight8(*buf));
    // The count may equal the threshold and still go on. With a threshold of 4, a byte 0xF0 gives
    // 4 and continues; a following 0xFE makes it 5 and returns early. A result above the threshold
    // is therefore not the full count.
    if (weight > threshold)
      return weight;
  }
  for (; len >= 4; len -= 4, buf += 4) {
    const u32 w = *reinterpret_cast<const u32 *>(buf);
    // Erased flash reads as ones, so on a blank chunk nearly every word takes this shortcut and
    // skips the bit count.
    if (w == ~0u)
      continue;
    weight += 32 - static_cast<int>(hweight32(w));
    if (weight > threshold)
      return weight;
  }
  for (; len > 0; len--, buf++) {
    weight += 8 - static_cast<int>(hweight8(*buf));
    if (weight > threshold)
      return weight;
  }
  return weight;
}

// The erased-chunk check after an uncorrectable step, when the driver asks for it.
inline int maybe_erased(nand_chip *chip, int stat, u8 *data, int datalen, u8 *ecc, int ecclen, u8 *extra,
                        int extralen) {
  // Statuses other than -EBADMSG pass through untouched, so a good or corrected step is not
  // scanned. The ECC strength serves as the limit of 0 bits that an erased chunk may show.
  if (stat == -EBADMSG && (chip->ecc.options & NAND_ECC_GENERIC_ERASED_CHECK))
    return nand_check_erased_ecc_chunk(data, datalen, ecc, ecclen, extra, extralen, chip->ecc.strength);
  return stat;
}

}  // namespace

// Decides whether a chunk that failed correction is really an erased one with a few flipped bits.
// The three buffers share one budget: with a threshold of 8, 5 zero bits in the data leave 3 for
// the ECC bytes, and if those use all 3, a single zero bit in the extra OOB gives -EBADMSG. On
// success it returns the total number of flips, so the caller can account for them like corrected
// bits.
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
                                int bitflips_threshold) {
  int data_bitflips = count_zero_bits(static_cast<u8 *>(data), datalen, bitflips_threshold);
  if (data_bitflips > bitflips_threshold)
    return -EBADMSG;
  // Passing the remaining budget on lets the next count stop as soon as the chunk as a whole is
  // over the limit.
  bitflips_threshold -= data_bitflips;
  int ecc_bitflips = count_zero_bits(static_cast<u8 *>(ecc), ecclen, bitflips_threshold);
  if (ecc_bitflips > bitflips_threshold)
    return -EBADMSG;
  bitflips_threshold -= ecc_bitflips;
  int extra_bitflips = count_zero_bits(static_cast<u8 *>(extraoob), extraooblen, bitflips_threshold);
  if (extra_bitflips > bitflips_threshold)
    return -EBADMSG;
  // Treated as erased: every buffer that had a 0 bit reads as 0xFF.
  if (data_bitflips)
    memset(data, 0xff, static_cast<size_t>(datalen));
  // The buffers are rewritten after all three counts have passed, so a chunk that is rejected
  // keeps the bytes that were read. A count of 0 skips the memset, which also covers a null buffer
  // of length 0.
  if (ecc_bitflips)
    memset(ecc, 0xff, static_cast<size_t>(ecclen));
  if (extra_bitflips)
    memset(extraoob, 0xff, static_cast<size_t>(extraooblen));
  return data_bitflips + ecc_bitflips + extra_bitflips;
}

// ---- Raw and standard OOB accessors ------------------------------------------------------

int nand_read_page_raw(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int) {
  chip->read_buf(mtd, buf, static_cast<int>(mtd->writesize));
  if (oob_required)
    chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

// Sends the page between the caller's SEQIN and PAGEPROG. Without oob_required the OOB bytes are
// not sent at all.
int nand_write_page_raw(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int) {
  chip->write_buf(mtd, buf, static_cast<int>(mtd->writesize));
  if (oob_required)
    chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

int nand_read_oob_std(mtd_info *mtd, nand_chip *chip, int page) {
  chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

int nand_write_oob_std(mtd_info *mtd, nand_chip *chip, int page) {
  // Starting the program operation at column writesize places the input just behind the page data,
  // so the data area receives no bytes.
  chip->cmdfunc(mtd, NAND_CMD_SEQIN, static_cast<int>(mtd->writesize), page);
  chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
  // The chip reports the outcome of a program operation in its status byte, so a failure becomes
  // known here, after the wait, and not when the bytes are sent.
  const int status = chip->waitfunc(mtd, chip);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// ---- Software ECC ----------------------------------------------------------------------------

namespace {

// Reads the page raw, computes the ECC of every step over the data, then takes the stored codes
// out of the OOB and corrects the steps in place. A failed step raises the failure count but does
// not stop the loop; the caller notices it by comparing ecc_stats.failed before and after.
int nand_read_page_swecc(mtd_info *mtd, nand_chip *chip, u8 *buf, int, int page) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *ecc_calc = chip->buffers->ecccalc, *ecc_code = chip->buffers->ecccode;
  unsigned max_bitflips = 0;

  // The OOB is requested whatever the caller asked for, because the stored codes are taken from
  // it.
  chip->ecc.read_page_raw(mtd, chip, buf, 1, page);
  u8 *p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize)
    chip->ecc.calculate(mtd, p, &ecc_calc[i]);
  // The layout gathers the ECC bytes, wherever they lie in the OOB, into one contiguous array, so
  // that step i finds its code at i * eccbytes.
  int ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize)
    account(mtd, chip->ecc.correct(mtd, p, &ecc_code[i], &ecc_calc[i]), &max_bitflips);
  return static_cast<int>(max_bitflips);
}

// Computes all codes before anything is sent, merges them into oob_poi through the layout and
// hands data and OOB to the raw writer. The raw writer gets oob_required 1, since without it the
// new codes would not reach the chip.
int nand_write_page_swecc(mtd_info *mtd, nand_chip *chip, const u8 *buf, int, int page) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *ecc_calc = chip->buffers->ecccalc;
  const u8 *p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize)
    chip->ecc.calculate(mtd, p, &ecc_calc[i]);
  int ret = mtd_ooblayout_set_eccbytes(mtd, ecc_calc, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  return chip->ecc.write_page_raw(mtd, chip, buf, 1, page);
}

// ---- Hardware ECC ----------------------------------------------------------------------------

int nand_read_page_hwecc(mtd_info *mtd, nand_chip *chip, u8 *buf, int, int) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *ecc_calc = chip->buffers->ecccalc, *ecc_code = chip->buffers->ecccode;
  unsigned max_bitflips = 0;
  u8 *p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize) {
    // The engine is set up before each step's transfer, because it derives the code from the bytes
    // as they pass. Doing this after read_buf would miss them.
    chip->ecc.hwctl(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, p, eccsize);
    chip->ecc.calculate(mtd, p, &ecc_calc[i]);
  }
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  int ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize) {
    int stat = chip->ecc.correct(mtd, p, &ecc_code[i], &ecc_calc[i]);
    // An erased page carries no valid code and can fail correction. This check can turn such a
    // failure into a flip count before it reaches the statistics.
    stat = maybe_erased(chip, stat, p, eccsize, &ecc_code[i], eccbytes, nullptr, 0);
    account(mtd, stat, &max_bitflips);
  }
  return static_cast<int>(max_bitflips);
}

// Variant for engines that need the stored code while a step is being handled. The OOB is fetched
// first, so each step can be corrected directly after its transfer, in a single pass.
int nand_read_page_hwecc_oob_first(mtd_info *mtd, nand_chip *chip, u8 *buf, int, int page) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *ecc_code = chip->buffers->ecccode, *ecc_calc = chip->buffers->ecccalc;
  unsigned max_bitflips = 0;

  chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  // The OOB read has moved the chip's read position, so a fresh READ0 at column 0 is needed before
  // the data transfer.
  chip->cmdfunc(mtd, NAND_CMD_READ0, 0, page);
  int ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  u8 *p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize) {
    chip->ecc.hwctl(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, p, eccsize);
    chip->ecc.calculate(mtd, p, &ecc_calc[i]);
    // The computed code is passed as null here: the correct hook works from the stored code and
    // whatever the engine holds.
    int stat = chip->ecc.correct(mtd, p, &ecc_code[i], nullptr);
    stat = maybe_erased(chip, stat, p, eccsize, &ecc_code[i], eccbytes, nullptr, 0);
    account(mtd, stat, &max_bitflips);
  }
  return static_cast<int>(max_bitflips);
}

// Mirror of the hardware read: the codes exist once the data has gone out, so they are placed in
// oob_poi afterwards and the OOB is sent last. It is sent regardless of oob_required, because it
// carries the codes.
int nand_write_page_hwecc(mtd_info *mtd, nand_chip *chip, const u8 *buf, int, int) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *ecc_calc = chip->buffers->ecccalc;
  const u8 *p = buf;
  for (int i = 0, s = chip->ecc.steps; s; s--, i += eccbytes, p += eccsize) {
    chip->ecc.hwctl(mtd, NAND_ECC_WRITE);
    chip->write_buf(mtd, p, eccsize);
    chip->ecc.calculate(mtd, p, &ecc_calc[i]);
  }
  int ret = mtd_ooblayout_set_eccbytes(mtd, ecc_calc, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

// Sends a full page but computes codes just for the steps that the range touches. The other steps
// get 0xFF as code and OOB, which leaves those cells unprogrammed so that a later write can fill
// them. The buffer must hold a whole page, with 0xFF outside the range; nand_do_write_ops prepares
// it that way.
int nand_write_subpage_hwecc(mtd_info *mtd, nand_chip *chip, u32 offset, u32 data_len, const u8 *buf,
                             int oob_required, int) {
  u8 *oob_buf = chip->oob_poi;
  u8 *ecc_calc = chip->buffers->ecccalc;
  const int ecc_size = chip->ecc.size, ecc_bytes = chip->ecc.bytes, ecc_steps = chip->ecc.steps;
  const u32 start_step = offset / static_cast<u32>(ecc_size);
  // The last byte of the range decides the end step. With steps of 512 bytes, offset 1024 and
  // length 512 give start 2 and end 1535 / 512 = 2, so one step is covered. Without the minus 1
  // the end would be step 3. A length of 0 is not handled here.
  const u32 end_step = (offset + data_len - 1) / static_cast<u32>(ecc_size);
  // Each step is given an equal share of the OOB, for instance 16 bytes with an OOB of 64 and 4
  // steps.
  const int oob_bytes = static_cast<int>(mtd->oobsize) / ecc_steps;

  for (int step = 0; step < ecc_steps; step++) {
    chip->ecc.hwctl(mtd, NAND_ECC_WRITE);
    chip->write_buf(mtd, buf, ecc_size);
    const bool inside = static_cast<u32>(step) >= start_step && static_cast<u32>(step) <= end_step;
    if (inside)
      chip->ecc.calculate(mtd, buf, ecc_calc);
    else
      memset(ecc_calc, 0xff, static_cast<size_t>(ecc_bytes));
    // Bytes from an earlier request may still be in oob_poi, so shares that the caller did not
    // supply are blanked before the codes are merged in below.
    if (!inside || !oob_required)
      memset(oob_buf, 0xff, static_cast<size_t>(oob_bytes));
    buf += ecc_size;
    ecc_calc += ecc_bytes;
    oob_buf += oob_bytes;
  }
  int ret = mtd_ooblayout_set_eccbytes(mtd, chip->buffers->ecccalc, chip->oob_poi, 0, chip->ecc.total);
  if (ret)
    return ret;
  chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

// Reads and corrects just the ECC steps that the range touches. Steps of 512 bytes, offset 600 and
// length 300 give start 1 and end 899 / 512 = 1, so bytes 512 to 1023 are transferred. The data
// lands at its page offset in bufpoi, which must therefore be a buffer for a full page; the rest
// of it keeps its old content.
int nand_read_subpage(mtd_info *mtd, nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi, int) {
  const int busw = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
  const int start_step = static_cast<int>(data_offs) / chip->ecc.size;
  const int end_step = static_cast<int>(data_offs + readlen - 1) / chip->ecc.size;
  const int num_steps = end_step - start_step + 1;
  const int index = start_step * chip->ecc.bytes;
  const int datafrag_len = num_steps * chip->ecc.size;
  const int eccfrag_len = num_steps * chip->ecc.bytes;
  const int data_col_addr = start_step * chip->ecc.size;
  unsigned max_bitflips = 0;

  u8 *p = bufpoi + data_col_addr;
  // The page is already in the chip's register, so moving the column is enough. For step 0 the
  // column is where the caller's READ0 left it.
  if (data_col_addr != 0)
    chip->cmdfunc(mtd, NAND_CMD_RNDOUT, data_col_addr, -1);
  chip->read_buf(mtd, p, datafrag_len);
  for (int i = 0; i < eccfrag_len; i += chip->ecc.bytes, p += chip->ecc.size)
    chip->ecc.calculate(mtd, p, &chip->buffers->ecccalc[i]);

  int section;
  mtd_oob_region oobregion;
  int ret = mtd_ooblayout_find_eccregion(mtd, index, &section, &oobregion);
  if (ret)
    return ret;
  if (static_cast<int>(oobregion.length) < eccfrag_len) {
    // The ECC bytes are not together: read the whole OOB.
    chip->cmdfunc(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize), -1);
    chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  } else {
    // A 16-bit bus transfers byte pairs, so the start is rounded down and the length extended to
    // even bounds. For a region at offset 41 with 3 ECC bytes, the position becomes 40 and the
    // length 4, which covers bytes 40 to 43.
    const int aligned_pos = static_cast<int>(oobregion.offset) & ~(busw - 1);
    int aligned_len = eccfrag_len;
    if (oobregion.offset & static_cast<u32>(busw - 1))
      aligned_len++;
    if ((static_cast<int>(oobregion.offset) + num_steps * chip->ecc.bytes) & (busw - 1))
      aligned_len++;
    chip->cmdfunc(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize) + aligned_pos, -1);
    chip->read_buf(mtd, &chip->oob_poi[aligned_pos], aligned_len);
  }

  // The codes go to the front of ecccode, matching ecccalc, so both arrays are indexed from 0 here
  // although the first step may be a later one.
  ret = mtd_ooblayout_get_eccbytes(mtd, chip->buffers->ecccode, chip->oob_poi, index, eccfrag_len);
  if (ret)
    return ret;
  p = bufpoi + data_col_addr;
  for (int i = 0; i < eccfrag_len; i += chip->ecc.bytes, p += chip->ecc.size) {
    int stat = chip->ecc.correct(mtd, p, &chip->buffers->ecccode[i], &chip->buffers->ecccalc[i]);
    stat = maybe_erased(chip, stat, p, chip->ecc.size, &chip->buffers->ecccode[i], chip->ecc.bytes, nullptr, 0);
    account(mtd, stat, &max_bitflips);
  }
  return static_cast<int>(max_bitflips);
}

// ---- Syndrome ECC ----------------------------------------------------------------------------

int nand_read_page_syndrome(mtd_info *mtd, nand_chip *chip, u8 *buf, int, int) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *p = buf, *oob = chip->oob_poi;
  unsigned max_bitflips = 0;
  for (int s = chip->ecc.steps; s; s--, p += eccsize) {
    chip->ecc.hwctl(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, p, eccsize);
    if (chip->ecc.prepad) {
      chip->read_buf(mtd, oob, chip->ecc.prepad);
      oob += chip->ecc.prepad;
    }
    // Switches the engine to taking in the stored ECC bytes, so that it has both data and code
    // when correct is called. That call therefore gets no computed code.
    chip->ecc.hwctl(mtd, NAND_ECC_READSYN);
    chip->read_buf(mtd, oob, eccbytes);
    int stat = chip->ecc.correct(mtd, p, oob, nullptr);
    oob += eccbytes;
    if (chip->ecc.postpad) {
      chip->read_buf(mtd, oob, chip->ecc.postpad);
      oob += chip->ecc.postpad;
    }
    if (stat == -EBADMSG && (chip->ecc.options & NAND_ECC_GENERIC_ERASED_CHECK)) {
      const int chunk = chip->ecc.prepad + eccbytes + chip->ecc.postpad;
      // By now oob has moved past the postpad, so the step's OOB starts one chunk back. The pads
      // are tested along with the ECC bytes, and so this does not go through maybe_erased, whose
      // callers pass the ECC bytes alone.
      stat = nand_check_erased_ecc_chunk(p, eccsize, oob - chunk, chunk, nullptr, 0, chip->ecc.strength);
    }
    account(mtd, stat, &max_bitflips);
  }
  // Whatever the steps did not use is read at the end. With an OOB of 64 and 4 chunks of 12 bytes,
  // 16 bytes remain; with chunks of 16 there is nothing left.
  const int i = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_poi);
  if (i)
    chip->read_buf(mtd, oob, i);
  return static_cast<int>(max_bitflips);
}

// Sends each step as data, prepad, ECC and postpad. The code is computed straight into oob_poi,
// replacing whatever bytes stood there, while the pads go out as the caller or the 0xFF fill left
// them.
int nand_write_page_syndrome(mtd_info *mtd, nand_chip *chip, const u8 *buf, int, int) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  const u8 *p = buf;
  u8 *oob = chip->oob_poi;
  for (int s = chip->ecc.steps; s; s--, p += eccsize) {
    chip->ecc.hwctl(mtd, NAND_ECC_WRITE);
    chip->write_buf(mtd, p, eccsize);
    if (chip->ecc.prepad) {
      chip->write_buf(mtd, oob, chip->ecc.prepad);
      oob += chip->ecc.prepad;
    }
    // This has to come after the step's data has passed through the engine and before the code
    // itself is sent.
    chip->ecc.calculate(mtd, p, oob);
    chip->write_buf(mtd, oob, eccbytes);
    oob += eccbytes;
    if (chip->ecc.postpad) {
      chip->write_buf(mtd, oob, chip->ecc.postpad);
      oob += chip->ecc.postpad;
    }
  }
  const int i = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_poi);
  if (i)
    chip->write_buf(mtd, oob, i);
  return 0;
}

// One body for both directions, so the interleaved layout is walked the same way for reading and
// writing. The engine is not involved and no statistics change.
template <bool Write>
int raw_syndrome(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required) {
  const int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
  u8 *oob = chip->oob_poi;
  auto xfer = [&](u8 *b, int len) {
    if (Write)
      chip->write_buf(mtd, b, len);
    else
      chip->read_buf(mtd, b, len);
  };
  for (int s = chip->ecc.steps; s; s--) {
    xfer(buf, eccsize);
    buf += eccsize;
    const int lens[] = {chip->ecc.prepad, eccbytes, chip->ecc.postpad};
    for (int len : lens) {
      // A pad of length 0 is skipped, so no empty transfer reaches the driver.
      if (len) {
        xfer(oob, len);
        oob += len;
      }
    }
  }
  const int size = static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_poi);
  // The OOB pieces between the steps are transferred in any case, since they sit in the middle of
  // the stream. The tail is different: a write leaves it out when the caller passed no OOB.
  if (size && (oob_required || !Write))
    xfer(oob, size);
  return 0;
}

int nand_read_page_raw_syndrome(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int) {
  return raw_syndrome<false>(mtd, chip, buf, oob_required);
}

int nand_write_page_raw_syndrome(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int) {
  // The const is cast away just to share the template; in the write direction the buffer is passed
  // to write_buf and not changed.
  return raw_syndrome<true>(mtd, chip, const_cast<u8 *>(buf), oob_required);
}

}  // namespace

// Collects the scattered OOB pieces by jumping over the data steps. Piece i starts at eccsize + i
// * (eccsize + chunk): with 512-byte steps and 16-byte chunks, piece 1 is at 512 + 528 = 1040. The
// result in oob_poi has the same order as after a full syndrome page read.
int nand_read_oob_syndrome(mtd_info *mtd, nand_chip *chip, int page) {
  const int length = static_cast<int>(mtd->oobsize);
  const int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
  const int eccsize = chip->ecc.size;
  u8 *bufpoi = chip->oob_poi;
  int toread, sndrnd = 0, pos = eccsize, left = length;

  chip->cmdfunc(mtd, NAND_CMD_READ0, chip->ecc.size, page);
  for (int i = 0; i < chip->ecc.steps; i++) {
    // The first piece needs no column change, because the READ0 above already started at its
    // position.
    if (sndrnd) {
      pos = eccsize + i * (eccsize + chunk);
      // The column change command RNDOUT is used for pages above 512 bytes; smaller pages get a
      // new READ0 at the wanted column.
      if (mtd->writesize > 512)
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, pos, -1);
      else
        chip->cmdfunc(mtd, NAND_CMD_READ0, pos, page);
    } else {
      sndrnd = 1;
    }
    // Limits the piece to what is left of the OOB, so chunks that add up to more than oobsize
    // cannot run past the end of oob_poi.
    toread = min(left, chunk);
    chip->read_buf(mtd, bufpoi, toread);
    bufpoi += toread;
    left -= toread;
  }
  if (left > 0)
    chip->read_buf(mtd, bufpoi, left);
  return 0;
}

int nand_write_oob_syndrome(mtd_info *mtd, nand_chip *chip, int page) {
  const int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
  const int eccsize = chip->ecc.size, length = static_cast<int>(mtd->oobsize);
  int steps = chip->ecc.steps, pos, len;
  const u8 *bufpoi = chip->oob_poi;

  // With no pads the OOB is one piece behind the last step.
  if (!chip->ecc.prepad && !chip->ecc.postpad) {
    pos = steps * (eccsize + chunk);
    steps = 0;
  } else {
    pos = eccsize;
  }
  chip->cmdfunc(mtd, NAND_CMD_SEQIN, pos, page);
  for (int i = 0; i < steps; i++) {
    if (i) {
      if (mtd->writesize <= 512) {
        // Small pages get no column change during input, so the data step is crossed by sending
        // 0xFF. Programming can just clear bits, and a 1 leaves a cell as it is, so the data
        // already there survives.
        u32 fill = 0xFFFFFFFF;
        for (len = eccsize; len > 0; len -= 4)
          chip->write_buf(mtd, reinterpret_cast<u8 *>(&fill), min(len, 4));
      } else {
        pos = eccsize + i * (eccsize + chunk);
        chip->cmdfunc(mtd, NAND_CMD_RNDIN, pos, -1);
      }
    }
    // The distance of bufpoi from oob_poi is what has been sent so far, so the last piece is cut
    // to the remaining OOB length.
    len = min(length - static_cast<int>(bufpoi - chip->oob_poi), chunk);
    chip->write_buf(mtd, bufpoi, len);
    bufpoi += len;
  }
  len = length - static_cast<int>(bufpoi - chip->oob_poi);
  if (len > 0)
    chip->write_buf(mtd, bufpoi, len);
  chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
  const int status = chip->waitfunc(mtd, chip);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// Accessor sets, picked by the scan.
void nand_ecc_soft_hamming_accessors(nand_ecc_ctrl *ecc) {
  ecc->calculate = nand_calculate_ecc;
  ecc->correct = nand_correct_data;
  ecc->read_page = nand_read_page_swecc;
  ecc->read_subpage = nand_read_subpage;
  ecc->write_page = nand_write_page_swecc;
  ecc->read_page_raw = nand_read_page_raw;
  ecc->write_page_raw = nand_write_page_raw;
  ecc->read_oob = nand_read_oob_std;
  ecc->write_oob = nand_write_oob_std;
}

// The functions have internal linkage, so these constant pointers are how other source files can
// reach them. The extern is needed because a const object at namespace scope would otherwise be
// internal too.
extern int (*const nand_generic_read_page_hwecc)(mtd_info *, nand_chip *, u8 *, int, int) = nand_read_page_hwecc;
extern int (*const nand_generic_write_page_hwecc)(mtd_info *, nand_chip *, const u8 *, int, int) = nand_write_page_hwecc;

// Fills the hardware and syndrome defaults; returns the mode to continue as.
void nand_ecc_hw_defaults(nand_ecc_ctrl *ecc, bool oob_first) {
  // This test has to stand before the general one: whichever fills read_page first wins, and a
  // reader set by the driver beats both.
  if (oob_first && !ecc->read_page)
    ecc->read_page = nand_read_page_hwecc_oob_first;
  if (!ecc->read_page)
    ecc->read_page = nand_read_page_hwecc;
  if (!ecc->write_page)
    ecc->write_page = nand_write_page_hwecc;
  if (!ecc->read_page_raw)
    ecc->read_page_raw = nand_read_page_raw;
  if (!ecc->write_page_raw)
    ecc->write_page_raw = nand_write_page_raw;
  if (!ecc->read_oob)
    ecc->read_oob = nand_read_oob_std;
  if (!ecc->write_oob)
    ecc->write_oob = nand_write_oob_std;
  if (!ecc->read_subpage)
    ecc->read_subpage = nand_read_subpage;
  // The sub-page writer calls both hwctl and calculate, so it is installed just when the driver
  // has them. If the pointer stays null, nand_write_page falls back to writing the full page.
  if (!ecc->write_subpage && ecc->hwctl && ecc->calculate)
    ecc->write_subpage = nand_write_subpage_hwecc;
}

// Fills the empty hooks with the syndrome versions. The raw and OOB accessors differ from the
// standard ones too, because with this layout the OOB bytes are not in one piece behind the data.
void nand_ecc_syndrome_defaults(nand_ecc_ctrl *ecc) {
  if (!ecc->read_page)
    ecc->read_page = nand_read_page_syndrome;
  if (!ecc->write_page)
    ecc->write_page = nand_write_page_syndrome;
  if (!ecc->read_page_raw)
    ecc->read_page_raw = nand_read_page_raw_syndrome;
  if (!ecc->write_page_raw)
    ecc->write_page_raw = nand_write_page_raw_syndrome;
  if (!ecc->read_oob)
    ecc->read_oob = nand_read_oob_syndrome;
  if (!ecc->write_oob)
    ecc->write_oob = nand_write_oob_syndrome;
}

// ---- Reads -------------------------------------------------------------------------------------

namespace {

// A caller's buffer that DMA-capable drivers can use directly.
bool buffer_usable(nand_chip *chip, const u8 *buf) {
  if (!(chip->options & NAND_USE_BOUNCE_BUFFER))
    return true;
#if defined(ZAVIK_TARGET)
  const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
  // Addresses outside the 0x20000000-byte window that starts at PAGE_OFFSET go through the
  // driver's own page buffer.
  if (a < PAGE_OFFSET || a >= PAGE_OFFSET + 0x20000000u)
    return false;
#endif
  // The mask works for an alignment that is a power of two. With 64, an address ending in 0x40
  // passes and one ending in 0x44 is bounced.
  return (reinterpret_cast<uintptr_t>(buf) & (chip->buf_align - 1)) == 0;
}

// Copies the caller's OOB bytes from or to oob_poi, by the request's mode.
u8 *nand_transfer_oob(mtd_info *mtd, u8 *oob, mtd_oob_ops *ops, size_t len) {
  nand_chip *chip = mtd_to_nand(mtd);
  switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
      memcpy(oob, chip->oob_poi + ops->ooboffs, len);
      return oob + len;
    case MTD_OPS_AUTO_OOB:
      // In this mode ooboffs and len count just the free OOB bytes, and the layout maps them to
      // their real places.
      if (mtd_ooblayout_get_databytes(mtd, oob, chip->oob_poi, static_cast<int>(ops->ooboffs),
                                      static_cast<int>(len)))
        return nullptr;
      return oob + len;
    default:
      BUG();
  }
}

// Prepares oob_poi for a write and returns the advanced source pointer, or null if the layout
// refuses the bytes.
u8 *nand_fill_oob(mtd_info *mtd, u8 *oob, size_t len, mtd_oob_ops *ops) {
  nand_chip *chip = mtd_to_nand(mtd);
  // The whole OOB is blanked first, so positions that the caller does not supply are programmed as
  // 0xFF, which changes nothing on the chip, and no bytes of an earlier request leak in.
  memset(chip->oob_poi, 0xff, mtd->oobsize);
  switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
      memcpy(chip->oob_poi + ops->ooboffs, oob, len);
      return oob + len;
    case MTD_OPS_AUTO_OOB:
      if (mtd_ooblayout_set_databytes(mtd, oob, chip->oob_poi, static_cast<int>(ops->ooboffs),
                                      static_cast<int>(len)))
        return nullptr;
      return oob + len;
    default:
      BUG();
  }
}

// Mode 0 is the normal read setting, and nand_do_read_ops returns to it after a retry. Valid modes
// are below read_retries, so a chip with 0 retries refuses even mode 0.
int nand_setup_read_retry(mtd_info *mtd, int retry_mode) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (retry_mode >= chip->read_retries)
    return -EINVAL;
  if (!chip->setup_read_retry)
    return -EOPNOTSUPP;
  return chip->setup_read_retry(mtd, retry_mode);
}

// The per-page OOB capacity as the request counts it: the free bytes in automatic placement, and
// the full OOB otherwise.
inline u32 oob_space(mtd_info *mtd, const mtd_oob_ops *ops) {
  return ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
}

}  // namespace

// Splits a read into pages and serves each one from the cached page or from the chip. Partial
// pages and unusable caller buffers go through databuf. It returns a negative error, -EBADMSG if
// some page stayed uncorrectable, or the highest bit-flip count of any page. The caller holds the
// device, since databuf, oob_poi and the chip selection are shared.
int nand_do_read_ops(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  nand_chip *chip = mtd_to_nand(mtd);
  int chipnr = static_cast<int>(from >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);

  int realpage = static_cast<int>(from >> chip->page_shift);
  // realpage counts across the whole device and serves as the cache key, while page is the number
  // within the selected chip that goes into commands.
  int page = realpage & chip->pagemask;
  int col = static_cast<int>(from & (mtd->writesize - 1));
  u8 *buf = ops->datbuf, *oob = ops->oobbuf;
  const bool oob_required = oob != nullptr;
  size_t readlen = ops->len, oobreadlen = ops->ooblen;
  const u32 max_oobsize = oob_space(mtd, ops);
  unsigned max_bitflips = 0;
  bool ecc_fail = false;
  int retry_mode = 0;
  int ret = 0;

  while (true) {
    // Taken anew for each page, so the failures of this page can be told from earlier ones, and so
    // a retry can put the counter back.
    const unsigned ecc_failures = mtd->ecc_stats.failed;
    const int bytes = static_cast<int>(min(static_cast<size_t>(mtd->writesize - col), readlen));
    const bool aligned = bytes == static_cast<int>(mtd->writesize);
    const bool use_bufpoi = !aligned || !buffer_usable(chip, buf);

    // The cache holds page data but not the matching OOB, so a request with an OOB buffer goes to
    // the chip even for a cached page.
    if (realpage != chip->pagebuf || oob) {
      u8 *bufpoi = use_bufpoi ? chip->buffers->databuf : buf;
    read_retry:
      // Drivers with custom page access issue the read command themselves inside their page hooks.
      if (!(chip->ecc.options & NAND_ECC_CUSTOM_PAGE_ACCESS))
        chip->cmdfunc(mtd, NAND_CMD_READ0, 0x00, page);

      if (ops->mode == MTD_OPS_RAW)
        ret = chip->ecc.read_page_raw(mtd, chip, bufpoi, oob_required, page);
      else if (!aligned && (chip->options & NAND_SUBPAGE_READ) && !oob)
        ret = chip->ecc.read_subpage(mtd, chip, static_cast<u32>(col), static_cast<u32>(bytes), bufpoi, page);
      else
        ret = chip->ecc.read_page(mtd, chip, bufpoi, oob_required, page);
      if (ret < 0) {
        if (use_bufpoi)
          chip->pagebuf = -1;  // drop the cache of a failed read
        break;
      }

      if (use_bufpoi) {
        // databuf may be kept as a cache just when it holds a full, corrected page. A chip with
        // sub-page reads may have filled only part of it, and a raw or failed read has contents
        // that must not be served later as good data.
        if (!(chip->options & NAND_SUBPAGE_READ) && !oob && mtd->ecc_stats.failed == ecc_failures &&
            ops->mode != MTD_OPS_RAW) {
          chip->pagebuf = realpage;
          // The flip count is kept with the page, so a later cache hit reports the same wear as
          // the real read did.
          chip->pagebuf_bitflips = static_cast<unsigned>(ret);
        } else {
          chip->pagebuf = -1;
        }
        memcpy(buf, chip->buffers->databuf + col, static_cast<size_t>(bytes));
      }

      if (oob) {
        const size_t toread = min(oobreadlen, static_cast<size_t>(max_oobsize));
        if (toread) {
          oob = nand_transfer_oob(mtd, oob, ops, toread);
          if (!oob) {
            ret = -EINVAL;
            break;
          }
          oobreadlen -= toread;
        }
      }

      // Such chips need time to become ready after a page has been read, before the next command.
      // Without a ready line to poll, the fixed chip_delay is waited out.
      if (chip->options & NAND_NEED_READRDY) {
        if (!chip->dev_ready)
          udelay(static_cast<unsigned long>(chip->chip_delay));
        else
          nand_wait_ready(mtd);
      }

      if (mtd->ecc_stats.failed - ecc_failures) {
        // With read_retries at 4, modes 1, 2 and 3 are tried after the first read in mode 0. If
        // mode 3 fails as well, the page counts as failed.
        if (retry_mode + 1 < chip->read_retries) {
          retry_mode++;
          ret = nand_setup_read_retry(mtd, retry_mode);
          if (ret < 0)
            break;
          mtd->ecc_stats.failed = ecc_failures;  // the retry decides this page
          goto read_retry;
        }
        // The loop goes on after an uncorrectable page, so the caller still receives the remaining
        // data, and the error is returned at the end.
        ecc_fail = true;
      }
      buf += bytes;
      max_bitflips = umax(max_bitflips, static_cast<unsigned>(ret));
    } else {
      memcpy(buf, chip->buffers->databuf + col, static_cast<size_t>(bytes));
      buf += bytes;
      max_bitflips = umax(max_bitflips, chip->pagebuf_bitflips);
    }

    readlen -= static_cast<size_t>(bytes);

    // The changed setting applies to the chip, not to one page, so it is put back before the next
    // page is read.
    if (retry_mode) {
      ret = nand_setup_read_retry(mtd, 0);
      if (ret < 0)
        break;
      retry_mode = 0;
    }
    if (!readlen)
      break;

    col = 0;
    realpage++;
    page = realpage & chip->pagemask;
    // A page number of 0 after the increment means the read has crossed into the next chip, so the
    // old one is deselected and the next selected. The check for remaining length comes first, so
    // a read that ends on the boundary does not select a chip beyond it.
    if (!page) {
      chipnr++;
      chip->select_chip(mtd, -1);
      chip->select_chip(mtd, chipnr);
    }
  }
  chip->select_chip(mtd, -1);

  ops->retlen = ops->len - readlen;
  if (oob)
    ops->oobretlen = ops->ooblen - oobreadlen;
  // A hard error takes priority over an uncorrectable page. retlen is set before either return, so
  // the caller can see how much was delivered.
  if (ret < 0)
    return ret;
  if (ecc_fail)
    return -EBADMSG;
  return static_cast<int>(max_bitflips);
}

// Reads OOB without page data, one page per turn, and leaves the page cache alone. The caller must
// already hold the device.
int nand_do_read_oob_locked(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  nand_chip *chip = mtd_to_nand(mtd);
  const unsigned stats_failed = mtd->ecc_stats.failed;
  const u32 len = oob_space(mtd, ops);
  size_t readlen = ops->ooblen;
  u8 *buf = ops->oobbuf;
  unsigned max_bitflips = 0;
  int ret = 0;

  if (ops->ooboffs >= len)
    return -EINVAL;
  // Limits the request to the OOB of the pages from the start to the end of the device. With 2
  // pages left and 64 OOB bytes each, offset plus length may be at most 128.
  if (from < 0 || static_cast<u64>(from) >= mtd->size ||
      ops->ooboffs + readlen >
          ((mtd->size >> chip->page_shift) - (static_cast<u64>(from) >> chip->page_shift)) * len)
    return -EINVAL;

  int chipnr = static_cast<int>(from >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  int realpage = static_cast<int>(from >> chip->page_shift);
  int page = realpage & chip->pagemask;

  while (true) {
    if (ops->mode == MTD_OPS_RAW)
      ret = chip->ecc.read_oob_raw(mtd, chip, page);
    else
      ret = chip->ecc.read_oob(mtd, chip, page);
    if (ret < 0)
      break;
    const size_t n = min(static_cast<size_t>(len), readlen);
    buf = nand_transfer_oob(mtd, buf, ops, n);
    if (!buf) {
      ret = -EINVAL;
      break;
    }
    if (chip->options & NAND_NEED_READRDY) {
      if (!chip->dev_ready)
        udelay(static_cast<unsigned long>(chip->chip_delay));
      else
        nand_wait_ready(mtd);
    }
    max_bitflips = umax(max_bitflips, static_cast<unsigned>(ret));
    readlen -= n;
    if (!readlen)
      break;
    realpage++;
    page = realpage & chip->pagemask;
    if (!page) {
      chipnr++;
      chip->select_chip(mtd, -1);
      chip->select_chip(mtd, chipnr);
    }
  }
  chip->select_chip(mtd, -1);

  ops->oobretlen = ops->ooblen - readlen;
  if (ret < 0)
    return ret;
  // The OOB bytes have been copied by this point; the error tells the caller that ECC failed on
  // some page on the way.
  if (mtd->ecc_stats.failed - stats_failed)
    return -EBADMSG;
  return static_cast<int>(max_bitflips);
}

// ---- Writes ------------------------------------------------------------------------------------

namespace {

// Programs one page as SEQIN, data transfer and PAGEPROG, choosing the writer by mode. Raw comes
// first, so a raw request does not use the sub-page writer even for a partial page.
int nand_write_page(mtd_info *mtd, nand_chip *chip, u32 offset, int data_len, const u8 *buf, int oob_required,
                    int page, int raw) {
  const bool subpage = !(chip->options & NAND_NO_SUBPAGE_WRITE) && chip->ecc.write_subpage &&
                       (offset || data_len < static_cast<int>(mtd->writesize));
  // With custom page access the page hook runs the whole program operation, so neither the
  // commands here nor the status check below apply.
  if (!(chip->ecc.options & NAND_ECC_CUSTOM_PAGE_ACCESS))
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, 0x00, page);

  int status;
  if (raw)
    status = chip->ecc.write_page_raw(mtd, chip, buf, oob_required, page);
  else if (subpage)
    status = chip->ecc.write_subpage(mtd, chip, offset, static_cast<u32>(data_len), buf, oob_required, page);
  else
    status = chip->ecc.write_page(mtd, chip, buf, oob_required, page);
  // The program command has not been sent at this point, so an error from the hook returns before
  // PAGEPROG.
  if (status < 0)
    return status;

  if (!(chip->ecc.options & NAND_ECC_CUSTOM_PAGE_ACCESS)) {
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    status = chip->waitfunc(mtd, chip);
    if (status & NAND_STATUS_FAIL)
      return -EIO;
  }
  return 0;
}

}  // namespace

// Writes page by page after checking alignment and write protection. A partial page is padded with
// 0xFF in databuf, and the loop stops at the first page that fails. The caller must hold the
// device, because databuf and oob_poi are filled here.
int nand_do_write_ops(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  nand_chip *chip = mtd_to_nand(mtd);
  size_t writelen = ops->len;
  size_t oobwritelen = ops->ooblen;
  const u32 oobmaxlen = oob_space(mtd, ops);
  u8 *oob = ops->oobbuf;
  const u8 *buf = ops->datbuf;
  const int oob_required = oob ? 1 : 0;
  int ret = 0;

  ops->retlen = 0;
  if (!writelen)
    return 0;

  const u64 submask = static_cast<u64>(chip->subpagesize) - 1;
  // Both the start and the length must be multiples of the sub-page size. With 512, the mask is
  // 0x1FF: a start of 0x1200 passes, but a length of 0x300 leaves 0x100 and is refused.
  if ((static_cast<u64>(to) & submask) || (ops->len & submask)) {
    pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
    return -EINVAL;
  }

  int column = static_cast<int>(to & (mtd->writesize - 1));
  int chipnr = static_cast<int>(to >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);

  // The chip has to be selected before its protection can be queried, so the error path has to
  // deselect it again.
  if (nand_check_wp(mtd)) {
    ret = -EIO;
    goto err_out;
  }

  {
    int realpage = static_cast<int>(to >> chip->page_shift);
    int page = realpage & chip->pagemask;
    const int blockmask = (1 << (chip->phys_erase_shift - chip->page_shift)) - 1;
    (void)blockmask;

    // The cached page goes when this write covers it.
    if (static_cast<s64>(to) <= (static_cast<s64>(chip->pagebuf) << chip->page_shift) &&
        (static_cast<s64>(chip->pagebuf) << chip->page_shift) < static_cast<s64>(to + ops->len))
      chip->pagebuf = -1;

    // An offset into the OOB makes sense within a single page, so a request with an offset must
    // fit into one page's OOB.
    if (oob && ops->ooboffs && ops->ooboffs + ops->ooblen > oobmaxlen) {
      ret = -EINVAL;
      goto err_out;
    }

    while (true) {
      int bytes = static_cast<int>(mtd->writesize);
      const u8 *wbuf = buf;
      const bool part_pagewr = column || writelen < mtd->writesize;
      const bool use_bufpoi = part_pagewr || !buffer_usable(chip, buf);
      if (part_pagewr)
        bytes = static_cast<int>(min(static_cast<size_t>(bytes - column), writelen));
      // databuf is also the read cache, so the cached page is given up before its contents are
      // overwritten. The 0xFF fill keeps the bytes around a partial write unprogrammed.
      if (use_bufpoi) {
        chip->pagebuf = -1;
        memset(chip->buffers->databuf, 0xff, mtd->writesize);
        memcpy(&chip->buffers->databuf[column], buf, static_cast<size_t>(bytes));
        wbuf = chip->buffers->databuf;
      }

      if (oob) {
        const size_t len = min(oobwritelen, static_cast<size_t>(oobmaxlen));
        oob = nand_fill_oob(mtd, oob, len, ops);
        if (!oob) {
          ret = -EINVAL;
          break;
        }
        oobwritelen -= len;
      } else {
        // Even without caller OOB the page writers place ECC codes in oob_poi and send it, so
        // leftovers of an earlier page have to be removed first.
        memset(chip->oob_poi, 0xff, mtd->oobsize);
      }

      ret = nand_write_page(mtd, chip, static_cast<u32>(column), bytes, wbuf, oob_required, page,
                            ops->mode == MTD_OPS_RAW);
      // writelen is reduced after a page has succeeded, so retlen counts just the pages that were
      // programmed without an error.
      if (ret)
        break;

      writelen -= static_cast<size_t>(bytes);
      if (!writelen)
        break;
      column = 0;
      buf += bytes;
      realpage++;
      page = realpage & chip->pagemask;
      if (!page) {
        chipnr++;
        chip->select_chip(mtd, -1);
        chip->select_chip(mtd, chipnr);
      }
    }
  }

  ops->retlen = ops->len - writelen;
  if (oob)
    ops->oobretlen = ops->ooblen;

err_out:
  // Success and failure both pass here, so the chip does not stay selected.
  chip->select_chip(mtd, -1);
  return ret;
}

// Writes OOB bytes of a single page; the first check refuses a request longer than one page's OOB.
// The caller must hold the device.
int nand_do_write_oob_locked(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  nand_chip *chip = mtd_to_nand(mtd);
  const u32 len = oob_space(mtd, ops);

  // An offset equal to the capacity with a length of 0 passes this test, and the next one refuses
  // it.
  if (ops->ooboffs + ops->ooblen > len)
    return -EINVAL;
  if (ops->ooboffs >= len)
    return -EINVAL;
  if (to < 0 || static_cast<u64>(to) >= mtd->size ||
      ops->ooboffs + ops->ooblen >
          ((mtd->size >> chip->page_shift) - (static_cast<u64>(to) >> chip->page_shift)) * len)
    return -EINVAL;

  const int chipnr = static_cast<int>(to >> chip->chip_shift);
  // Some chips lose their write-protect state without a reset first.
  (void)nand_reset(chip, chipnr);
  chip->select_chip(mtd, chipnr);

  const int page = static_cast<int>(to >> chip->page_shift);
  if (nand_check_wp(mtd)) {
    chip->select_chip(mtd, -1);
    return -EROFS;
  }
  // page has not been masked yet, so it can be compared with the device-wide number in pagebuf.
  // The mask is applied further down, for the chip commands.
  if (page == chip->pagebuf)
    chip->pagebuf = -1;

  if (!nand_fill_oob(mtd, ops->oobbuf, ops->ooblen, ops)) {
    chip->select_chip(mtd, -1);
    return -EINVAL;
  }
  int status;
  if (ops->mode == MTD_OPS_RAW)
    status = chip->ecc.write_oob_raw(mtd, chip, page & chip->pagemask);
  else
    status = chip->ecc.write_oob(mtd, chip, page & chip->pagemask);
  chip->select_chip(mtd, -1);
  if (status)
    return status;
  ops->oobretlen = ops->ooblen;
  return 0;
}

// ---- MTD operations ----------------------------------------------------------------------------

namespace {

// Takes the device for the whole request and releases it whatever the result. Without an OOB
// buffer the mode mainly tells the read loop that this is not a raw read.
int nand_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_oob_ops ops = {};
  (void)nand_get_device(mtd, nand_state::reading);
  ops.len = len;
  ops.datbuf = buf;
  ops.mode = MTD_OPS_PLACE_OOB;
  int ret = nand_do_read_ops(mtd, from, &ops);
  *retlen = ops.retlen;
  nand_release_device(mtd);
  return ret;
}

int nand_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_oob_ops ops = {};
  (void)nand_get_device(mtd, nand_state::writing);
  ops.len = len;
  ops.datbuf = const_cast<u8 *>(buf);
  ops.mode = MTD_OPS_PLACE_OOB;
  int ret = nand_do_write_ops(mtd, to, &ops);
  *retlen = ops.retlen;
  nand_release_device(mtd);
  return ret;
}

// The checks an OOB request passes before it takes the lock: a data range
// inside the device and a known mode.
int oob_request_error(mtd_info *mtd, s64 offs, mtd_oob_ops *ops) {
  ops->retlen = 0;
  // A request without a data buffer skips this range check; the OOB functions test its range
  // themselves, since they need the page count for it.
  if (ops->datbuf && (offs < 0 || static_cast<u64>(offs) + ops->len > mtd->size))
    return -EINVAL;
  switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_AUTO_OOB:
    case MTD_OPS_RAW:
      return 0;
    default:
      // Refusing unknown modes here keeps them from reaching the BUG() in the OOB copy functions.
      return -ENOTSUPP;
  }
}

int nand_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  if (int err = oob_request_error(mtd, from, ops))
    return err;
  (void)nand_get_device(mtd, nand_state::reading);
  // A data buffer selects the page path, which transfers OOB along with the data if asked; without
  // one, just the OOB is accessed.
  int ret = ops->datbuf ? nand_do_read_ops(mtd, from, ops) : nand_do_read_oob_locked(mtd, from, ops);
  nand_release_device(mtd);
  return ret;
}

int nand_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  if (int err = oob_request_error(mtd, to, ops))
    return err;
  (void)nand_get_device(mtd, nand_state::writing);
  int ret = ops->datbuf ? nand_do_write_ops(mtd, to, ops) : nand_do_write_oob_locked(mtd, to, ops);
  nand_release_device(mtd);
  return ret;
}

// Called while the system panics: the lock is taken without waiting, and the
// chip may be in the middle of a command, so wait for it first.
int panic_nand_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  nand_chip *chip = mtd_to_nand(mtd);
  const int chipnr = static_cast<int>(to >> chip->chip_shift);
  chip->controller->active = chip;
  chip->state = nand_state::writing;
  chip->select_chip(mtd, chipnr);
  // Polls up to 400 times with a 1 ms busy wait, about 0.4 seconds at most, and then goes on
  // whether or not the chip is ready. mdelay is used because sleeping is not possible during a
  // panic.
  for (int i = 0; i < 400; i++) {
    if (chip->dev_ready ? chip->dev_ready(mtd) : 1)
      break;
    mdelay(1);
  }
  mtd_oob_ops ops = {};
  ops.len = len;
  ops.datbuf = const_cast<u8 *>(buf);
  ops.mode = MTD_OPS_PLACE_OOB;
  int ret = nand_do_write_ops(mtd, to, &ops);
  *retlen = ops.retlen;
  return ret;
}

}  // namespace

// Connects the chip to the MTD layer. The normal hooks take the device themselves, so they must
// not be called by code that already holds it; the panic hook does not take it.
void nand_install_mtd_io_ops(mtd_info *mtd) {
  mtd->_read = nand_read;
  mtd->_write = nand_write;
  mtd->_panic_write = panic_nand_write;
  mtd->_read_oob = nand_read_oob;
  mtd->_write_oob = nand_write_oob;
}

}  // namespace zavik
