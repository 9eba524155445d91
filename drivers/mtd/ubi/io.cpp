// UBI's flash access by PEB and offset: geometry, reads that classify what
// they found, writes, erases with retries and torture, bad-block handling,
// and the two headers that begin every PEB in use.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// Turns a PEB number and offset into MTD calls, and MTD results into negative errors or UBI_IO_
// codes that say what was found. ubi_io_init has to run first, because later addresses and header
// positions come from the sizes it stores in ubi_device. The header functions wrap ubi_io_read and
// ubi_io_write with magic, CRC and field checks. An erased PEB takes its EC header, then its VID
// header, then data; with chk_io on, the writers confirm that the earlier headers are on flash.
// While ro_mode is set, writes, erases and bad marks fail with -EROFS.
int self_check_not_bad(const ubi_device *ubi, int pnum);
int self_check_peb_ec_hdr(ubi_device *ubi, int pnum);
int self_check_ec_hdr(const ubi_device *ubi, int pnum, const ubi_ec_hdr *ec_hdr);
int self_check_peb_vid_hdr(ubi_device *ubi, int pnum);
int self_check_vid_hdr(const ubi_device *ubi, int pnum, const ubi_vid_hdr *vid_hdr);
int self_check_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len);

}  // namespace

// Returns null when either allocation fails; otherwise the caller releases the result with
// ubi_free_vid_buf. The zero fill matters because ubi_io_write_vid_hdr writes the whole aligned
// buffer, padding included.
ubi_vid_io_buf *ubi_alloc_vid_buf(const ubi_device *ubi, gfp_t gfp) {
  auto *vidb = static_cast<ubi_vid_io_buf *>(kzalloc(sizeof(ubi_vid_io_buf), gfp));
  if (!vidb)
    return nullptr;
  void *buf = kzalloc(ubi->vid_hdr_alsize, gfp);
  if (!buf) {
    kfree(vidb);
    return nullptr;
  }
  vidb->buffer = buf;
  // hdr points inside buffer and is not an allocation of its own. With a shift of 448 and a
  // 512-byte aligned size, the header starts at byte 448 while I/O starts at byte 0 of the buffer.
  vidb->hdr = reinterpret_cast<ubi_vid_hdr *>(static_cast<u8 *>(buf) + ubi->vid_hdr_shift);
  return vidb;
}

void ubi_free_vid_buf(ubi_vid_io_buf *vidb) {
  if (!vidb)
    return;
  kfree(vidb->buffer);
  kfree(vidb);
}

int ubi_check_pattern(const void *buf, u8 patt, int size) {
  const u8 *p = static_cast<const u8 *>(buf);
  for (int i = 0; i < size; i++)
    if (p[i] != patt)
      return 0;
  return 1;
}

// Derives the header and data offsets from the MTD geometry, or returns -EINVAL when they cannot
// work. A vid_hdr_offset of 0 asks for the default place right after the EC header. Fields are
// stored as they are computed, so an error leaves the device partly filled in.
int ubi_io_init(ubi_device *ubi, int vid_hdr_offset) {
  mtd_info *mtd = ubi->mtd;
  if (mtd->numeraseregions != 0) {
    ubi_err(ubi, "multiple regions, not implemented");
    return -EINVAL;
  }
  if (vid_hdr_offset < 0)
    return -EINVAL;

  ubi->peb_size = static_cast<int>(mtd->erasesize);
  ubi->peb_count = static_cast<int>(div_u64(mtd->size, mtd->erasesize));
  ubi->flash_size = mtd->size;

  // On entry bad_peb_limit holds the expected bad PEBs per 1024 that the
  // attacher asked for; it becomes the limit for this device.
  if (mtd_can_have_bb(mtd)) {
    ubi->bad_allowed = 1;
    ubi->bad_peb_limit = ubi_bad_peb_limit(mtd, ubi->bad_peb_limit);
  }
  if (mtd->type == MTD_NORFLASH) {
    ubi_assert(mtd->writesize == 1);
    ubi->nor_flash = 1;
  }

  // min_io_size governs data and hdrs_min_io_size governs headers, which may use sub-pages. A
  // 2048-byte page with subpage_sft 2 gives a header unit of 2048 >> 2 = 512 bytes.
  ubi->min_io_size = static_cast<int>(mtd->writesize);
  ubi->hdrs_min_io_size = static_cast<int>(mtd->writesize >> mtd->subpage_sft);
  // A power of two shares no bits with the number below it: 2048 & 2047 is 0, while 3000 & 2999 is
  // not. Later masks on min_io_size depend on this.
  if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
    ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
    return -EINVAL;
  }
  ubi_assert(ubi->hdrs_min_io_size > 0);
  ubi_assert(ubi->hdrs_min_io_size <= ubi->min_io_size);
  ubi_assert(ubi->min_io_size % ubi->hdrs_min_io_size == 0);

  ubi->max_write_size = static_cast<int>(mtd->writebufsize);
  if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size ||
      (ubi->max_write_size & (ubi->max_write_size - 1))) {
    ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
    return -EINVAL;
  }

  ubi->ec_hdr_alsize = align_up(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
  ubi->vid_hdr_alsize = align_up(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);

  if (vid_hdr_offset == 0) {
    ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
    ubi->vid_hdr_shift = 0;
  } else {
    // A caller's offset need not sit on an I/O unit, so it is split into an aligned part to read
    // from and a shift into the buffer. Offset 1984 with 512-byte units gives 1984 / 512 * 512 =
    // 1536 and a shift of 448.
    ubi->vid_hdr_offset = vid_hdr_offset;
    ubi->vid_hdr_aloffset = vid_hdr_offset / ubi->hdrs_min_io_size * ubi->hdrs_min_io_size;
    ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
  }
  // Data starts at the first full I/O unit after the VID header, so writing data does not touch a
  // page that holds a header. With a 64-byte header at 512 and 2048-byte pages, align_up(576,
  // 2048) gives 2048.
  ubi->leb_start = align_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);

  // The header's 32-bit fields are read in place at buffer + shift, so the shift has to keep them
  // on a 4-byte boundary.
  if (ubi->vid_hdr_shift % 4) {
    ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
    return -EINVAL;
  }
  if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE || ubi->leb_start < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
      ubi->leb_start > ubi->peb_size - UBI_VID_HDR_SIZE || ubi->leb_start & (ubi->min_io_size - 1)) {
    ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
    return -EINVAL;
  }

  // A tenth of the PEBs, but at least 16: 1000 PEBs give 100, while 100 PEBs would give 10 and are
  // raised to 16.
  ubi->max_erroneous = ubi->peb_count / 10;
  if (ubi->max_erroneous < 16)
    ubi->max_erroneous = 16;

  // If both headers share a unit, the VID header cannot be added later without writing the EC
  // header's unit a second time, so writing is turned off. Only an explicit offset can lead here,
  // as the default one starts a new unit.
  if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdrs_min_io_size) {
    ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
    ubi->ro_mode = 1;
  }
  ubi->leb_size = ubi->peb_size - ubi->leb_start;

  if (!(mtd->flags & MTD_WRITEABLE)) {
    ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
    ubi->ro_mode = 1;
  }
  return 0;
}

// Reads len bytes, which must be positive and stay inside the PEB. The result is 0,
// UBI_IO_BITFLIPS when the data is usable but needed correction, or a negative error once the
// retries are spent. After -EBADMSG the header readers still look at what is in buf.
int ubi_io_read(const ubi_device *ubi, void *buf, int pnum, int offset, int len) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
  ubi_assert(len > 0);

  int err = self_check_not_bad(ubi, pnum);
  if (err)
    return err;

  // A read that claims success without storing anything must not leave the
  // old buffer looking like fresh data.
  *static_cast<u8 *>(buf) ^= 0xFF;

  // The widening comes before the multiplication because the product can outgrow an int: PEB 20000
  // of 131072 bytes starts at 2621440000.
  s64 addr = static_cast<s64>(pnum) * ubi->peb_size + offset;
  size_t read = 0;
  for (int retries = 0;; retries++) {
    err = mtd_read(ubi->mtd, addr, len, &read, static_cast<u8 *>(buf));
    if (!err)
      break;
    // MTD has already corrected the data here, so a retry would gain nothing; the code lets the
    // caller react to the flips.
    if (err == -EUCLEAN) {
      ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
      ubi_assert(static_cast<int>(read) == len);
      return UBI_IO_BITFLIPS;
    }
    const char *errstr = err == -EBADMSG ? " (ECC error)" : "";
    if (retries < UBI_IO_RETRIES) {
      ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry", err, errstr,
               len, pnum, offset, read);
      yield();
      continue;
    }
    ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err, errstr, len, pnum,
            offset, read);
    dump_stack();
    // An ECC error that also came up short means the driver gave up early.
    if (err == -EBADMSG && static_cast<int>(read) < len) {
      ubi_assert(0);
      err = -EIO;
    }
    return err;
  }
  ubi_assert(static_cast<int>(read) == len);
  if (ubi_dbg_is_bitflip(ubi))
    return UBI_IO_BITFLIPS;
  return 0;
}

// Writes to a region that must still be erased, with offset and len both multiples of the header
// unit. With chk_io on, the region is read before and after, so writes in a wrong order show up
// here and not at some later read. A failed write is not retried.
int ubi_io_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
  ubi_assert(offset % ubi->hdrs_min_io_size == 0);
  ubi_assert(len > 0 && len % ubi->hdrs_min_io_size == 0);

  if (ubi->ro_mode) {
    ubi_err(ubi, "read-only mode");
    return -EROFS;
  }
  int err = self_check_not_bad(ubi, pnum);
  if (err)
    return err;
  err = ubi_self_check_all_ff(ubi, pnum, offset, len);
  if (err)
    return err;
  // Data belongs only in a PEB that already carries valid EC and VID headers. Writes starting
  // below leb_start, such as the headers themselves or a whole-PEB torture pattern, skip this, as
  // the headers need not be there yet.
  if (offset >= ubi->leb_start) {
    err = self_check_peb_ec_hdr(ubi, pnum);
    if (err)
      return err;
    err = self_check_peb_vid_hdr(ubi, pnum);
    if (err)
      return err;
  }
  if (ubi_dbg_is_write_failure(ubi)) {
    ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
    dump_stack();
    return -EIO;
  }

  s64 addr = static_cast<s64>(pnum) * ubi->peb_size + offset;
  size_t written = 0;
  err = mtd_write(ubi->mtd, addr, len, &written, static_cast<const u8 *>(buf));
  if (err) {
    ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
            written);
    dump_stack();
    ubi_dump_flash(ubi, pnum, offset, len);
    return err;
  }
  ubi_assert(static_cast<int>(written) == len);

  err = self_check_write(ubi, buf, pnum, offset, len);
  if (err)
    return err;
  // The rest of the PEB after what was written must still be erased.
  offset += len;
  len = ubi->peb_size - offset;
  if (len)
    err = ubi_self_check_all_ff(ubi, pnum, offset, len);
  return err;
}

namespace {

struct erase_waiter {
  wait_queue_head wq;
};

void erase_callback(erase_info *ei) {
  wake_up_interruptible(&reinterpret_cast<erase_waiter *>(ei->priv)->wq);
}

// One erase with its retry budget; the count of erasures is the caller's.
int do_sync_erase(ubi_device *ubi, int pnum) {
  if (ubi->ro_mode) {
    ubi_err(ubi, "read-only mode");
    return -EROFS;
  }
  erase_waiter w;
  init_waitqueue_head(&w.wq);
  int retries = 0;
  for (;;) {
    // Each attempt builds a fresh zeroed request, so the state left by a failed try cannot satisfy
    // the wait below.
    erase_info ei{};
    ei.mtd = ubi->mtd;
    ei.addr = static_cast<u64>(pnum) * ubi->peb_size;
    ei.len = ubi->peb_size;
    ei.callback = erase_callback;
    ei.priv = reinterpret_cast<unsigned long>(&w);

    int err = mtd_erase(ubi->mtd, &ei);
    if (err) {
      // One counter serves both ways of failing, a refused request and one that ends in
      // MTD_ERASE_FAILED.
      if (retries++ < UBI_IO_RETRIES) {
        ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
        yield();
        continue;
      }
      ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
      dump_stack();
      return err;
    }
    // A return of 0 from mtd_erase does not give the outcome; that is read from ei.state once the
    // callback has woken this queue. An erase that finished before the wait began is handled too,
    // as the condition is tested first.
    err = wait_event_interruptible(w.wq, ei.state == MTD_ERASE_DONE || ei.state == MTD_ERASE_FAILED);
    if (err) {
      ubi_err(ubi, "interrupted PEB %d erasure", pnum);
      return -EINTR;
    }
    if (ei.state == MTD_ERASE_FAILED) {
      if (retries++ < UBI_IO_RETRIES) {
        ubi_warn(ubi, "error while erasing PEB %d, retry", pnum);
        yield();
        continue;
      }
      ubi_err(ubi, "cannot erase PEB %d", pnum);
      dump_stack();
      return -EIO;
    }
    break;
  }
  int err = ubi_self_check_all_ff(ubi, pnum, 0, ubi->peb_size);
  if (err)
    return err;
  if (ubi_dbg_is_erase_failure(ubi)) {
    ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
    return -EIO;
  }
  return 0;
}

// Erases and writes three patterns; a PEB that survives is good. Holds
// buf_mutex for the whole test, since peb_buf carries the patterns.
int torture_peb(ubi_device *ubi, int pnum) {
  // The first two patterns are complements, 10100101 and 01011010, so each bit is tested as both 1
  // and 0; the last clears the whole PEB.
  static constexpr u8 patterns[] = {0xA5, 0x5A, 0x00};
  int err;
  ubi_msg(ubi, "run torture test for PEB %d", pnum);
  mutex_lock(&ubi->buf_mutex);
  for (u8 patt : patterns) {
    err = do_sync_erase(ubi, pnum);
    if (err)
      goto out;
    // UBI_IO_BITFLIPS ends the test as well: flips in a PEB just erased or just written count as a
    // failure.
    err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
    if (err)
      goto out;
    if (!ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->peb_size)) {
      ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
      err = -EIO;
      goto out;
    }
    memset(ubi->peb_buf, patt, ubi->peb_size);
    err = ubi_io_write(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
    if (err)
      goto out;
    // Filling the buffer with the complement, 0x5A for pattern 0xA5, means that a read that stores
    // nothing cannot pass the comparison.
    memset(ubi->peb_buf, ~patt, ubi->peb_size);
    err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
    if (err)
      goto out;
    if (!ubi_check_pattern(ubi->peb_buf, patt, ubi->peb_size)) {
      ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
      err = -EIO;
      goto out;
    }
  }
  // Three erasures were done, one per pattern, and ubi_io_sync_erase builds its count on this
  // value.
  err = 3;
  ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
out:
  mutex_unlock(&ubi->buf_mutex);
  if (err == UBI_IO_BITFLIPS || err == -EBADMSG) {
    ubi_err(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
    err = -EIO;
  }
  return err;
}

// On NOR an interrupted erase can leave a PEB whose headers still look
// valid; spoiling them first makes such a PEB read as corrupted instead.
int nor_erase_prepare(ubi_device *ubi, int pnum) {
  u32 zero = 0;
  size_t written;
  s64 addr = static_cast<s64>(pnum) * ubi->peb_size;
  ubi_ec_hdr ec_hdr;
  // verbose is 0 because an empty or spoiled header is nothing unusual here. The three results
  // tested below mean there is nothing to invalidate; any other, even a read error, leads to the
  // write.
  int err = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
  if (err != UBI_IO_BAD_HDR_EBADMSG && err != UBI_IO_BAD_HDR && err != UBI_IO_FF) {
    // NOR can turn 1 bits into 0 without an erase, so zeros can go over a live header. mtd_write
    // is called directly, as ubi_io_write with chk_io on would insist on finding 0xFF there.
    err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8 *>(&zero));
    if (err)
      goto error;
  }
  {
    ubi_vid_io_buf vidb;
    u8 *buf = static_cast<u8 *>(kzalloc(ubi->vid_hdr_alsize, GFP_NOFS));
    if (!buf)
      return -ENOMEM;
    vidb.buffer = buf;
    vidb.hdr = reinterpret_cast<ubi_vid_hdr *>(buf + ubi->vid_hdr_shift);
    err = ubi_io_read_vid_hdr(ubi, pnum, &vidb, 0);
    kfree(buf);
  }
  if (err != UBI_IO_BAD_HDR_EBADMSG && err != UBI_IO_BAD_HDR && err != UBI_IO_FF) {
    // The VID header goes second, so an interruption between the two writes leaves the EC header
    // spoiled and the VID header intact, rather than the reverse.
    addr += ubi->vid_hdr_aloffset;
    err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8 *>(&zero));
    if (err)
      goto error;
  }
  return 0;
error:
  ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
  ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
  return -EIO;
}

}  // namespace

// Returns how many erasures were done, for the caller's erase counter: 1 normally, 3 + 1 = 4 with
// torture. Retries inside do_sync_erase are not counted. Negative values are errors, a failed
// torture test among them.
int ubi_io_sync_erase(ubi_device *ubi, int pnum, int torture) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  int err = self_check_not_bad(ubi, pnum);
  if (err)
    return err;
  if (ubi->ro_mode) {
    ubi_err(ubi, "read-only mode");
    return -EROFS;
  }
  if (ubi->nor_flash) {
    err = nor_erase_prepare(ubi, pnum);
    if (err)
      return err;
  }
  int ret = 0;
  if (torture) {
    ret = torture_peb(ubi, pnum);
    if (ret < 0)
      return ret;
  }
  // Torture leaves its last pattern on the flash, so the PEB needs this erase in that case as
  // well.
  err = do_sync_erase(ubi, pnum);
  if (err)
    return err;
  return ret + 1;
}

// Returns 1 for a bad PEB, 0 for a good one, or a negative error, which callers have to tell apart
// from 1. Devices without bad-block support report 0 without asking MTD.
int ubi_io_is_bad(const ubi_device *ubi, int pnum) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  if (ubi->bad_allowed) {
    int ret = mtd_block_isbad(ubi->mtd, static_cast<s64>(pnum) * ubi->peb_size);
    if (ret < 0)
      ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    else if (ret)
      return 1;
    return ret;
  }
  return 0;
}

int ubi_io_mark_bad(const ubi_device *ubi, int pnum) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  if (ubi->ro_mode) {
    ubi_err(ubi, "read-only mode");
    return -EROFS;
  }
  if (!ubi->bad_allowed)
    return 0;
  int err = mtd_block_markbad(ubi->mtd, static_cast<s64>(pnum) * ubi->peb_size);
  if (err)
    ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
  return err;
}

namespace {

// Returns 1, not a negative error, when a field does not fit. The offsets must equal those from
// ubi_io_init, so flash formatted with another layout is rejected rather than read at the wrong
// place.
int validate_ec_hdr(const ubi_device *ubi, const ubi_ec_hdr *ec_hdr) {
  u64 ec = ec_of(ec_hdr);
  int vid_hdr_offset = static_cast<int>(be32_to_cpu(ec_hdr->vid_hdr_offset));
  int leb_start = static_cast<int>(be32_to_cpu(ec_hdr->data_offset));
  if (ec_hdr->version != UBI_VERSION) {
    ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
            UBI_VERSION, ec_hdr->version);
    goto bad;
  }
  if (vid_hdr_offset != ubi->vid_hdr_offset) {
    ubi_err(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
    goto bad;
  }
  if (leb_start != ubi->leb_start) {
    ubi_err(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_start);
    goto bad;
  }
  if (ec > UBI_MAX_ERASECOUNTER) {
    ubi_err(ubi, "bad erase counter %lld", static_cast<long long>(ec));
    goto bad;
  }
  return 0;
bad:
  ubi_err(ubi, "bad EC header");
  ubi_dump_ec_hdr(ec_hdr);
  dump_stack();
  return 1;
}

int validate_vid_hdr(const ubi_device *ubi, const ubi_vid_hdr *vid_hdr) {
  int vol_type = vid_hdr->vol_type;
  int copy_flag = vid_hdr->copy_flag;
  int vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  int lnum = static_cast<int>(be32_to_cpu(vid_hdr->lnum));
  int compat = vid_hdr->compat;
  int data_size = static_cast<int>(be32_to_cpu(vid_hdr->data_size));
  int used_ebs = static_cast<int>(be32_to_cpu(vid_hdr->used_ebs));
  int data_pad = static_cast<int>(be32_to_cpu(vid_hdr->data_pad));
  int data_crc = static_cast<int>(be32_to_cpu(vid_hdr->data_crc));
  int usable_leb_size = ubi->leb_size - data_pad;

  if (copy_flag != 0 && copy_flag != 1) {
    ubi_err(ubi, "bad copy_flag");
    goto bad;
  }
  // The 32-bit flash values were cast to int above, so anything from 0x80000000 up shows as
  // negative and is caught before the later comparisons.
  if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
    ubi_err(ubi, "negative values");
    goto bad;
  }
  if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
    ubi_err(ubi, "bad vol_id");
    goto bad;
  }
  if (vol_id < UBI_INTERNAL_VOL_START && compat != 0) {
    ubi_err(ubi, "bad compat");
    goto bad;
  }
  if (vol_id >= UBI_INTERNAL_VOL_START && compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
      compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT) {
    ubi_err(ubi, "bad compat");
    goto bad;
  }
  if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
    ubi_err(ubi, "bad vol_type");
    goto bad;
  }
  if (data_pad >= ubi->leb_size / 2) {
    ubi_err(ubi, "bad data_pad");
    goto bad;
  }
  if (data_size > ubi->leb_size) {
    ubi_err(ubi, "bad data_size");
    goto bad;
  }
  if (vol_type == UBI_VID_STATIC) {
    if (used_ebs == 0) {
      ubi_err(ubi, "zero used_ebs");
      goto bad;
    }
    if (data_size == 0) {
      ubi_err(ubi, "zero data_size");
      goto bad;
    }
    // In a static volume each LEB but the last must be full. With used_ebs 3, LEBs 0 and 1 need
    // data_size equal to usable_leb_size, LEB 2 may be shorter, and LEB 3 is rejected.
    if (lnum < used_ebs - 1) {
      if (data_size != usable_leb_size) {
        ubi_err(ubi, "bad data_size");
        goto bad;
      }
    } else if (lnum > used_ebs - 1) {
      ubi_err(ubi, "too high lnum");
      goto bad;
    }
  } else {
    // A dynamic LEB written in the normal way carries neither size nor CRC. One that was copied
    // must state its size, so that its data can be checked against data_crc.
    if (copy_flag == 0) {
      if (data_crc != 0) {
        ubi_err(ubi, "non-zero data CRC");
        goto bad;
      }
      if (data_size != 0) {
        ubi_err(ubi, "non-zero data_size");
        goto bad;
      }
    } else if (data_size == 0) {
      ubi_err(ubi, "zero data_size of copy");
      goto bad;
    }
    if (used_ebs != 0) {
      ubi_err(ubi, "bad used_ebs");
      goto bad;
    }
  }
  return 0;
bad:
  ubi_err(ubi, "bad VID header");
  ubi_dump_vid_hdr(vid_hdr);
  dump_stack();
  return 1;
}

}  // namespace

// Classifies the header in steps: magic, then CRC, then fields. The result is 0 or UBI_IO_BITFLIPS
// for a valid header, an FF code for an empty one, a BAD_HDR code for a damaged one, -EINVAL for
// one that is intact but does not fit the device, or the read error.
int ubi_io_read_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_hdr *ec_hdr, int verbose) {
  int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
  if (read_err) {
    // Flips and ECC errors are no reason to stop, since the magic and the CRC decide whether these
    // bytes are usable.
    if (read_err != UBI_IO_BITFLIPS && read_err != -EBADMSG)
      return read_err;
  }
  u32 magic = be32_to_cpu(ec_hdr->magic);
  if (magic != UBI_EC_HDR_MAGIC) {
    if (read_err == -EBADMSG)
      return UBI_IO_BAD_HDR_EBADMSG;
    // An erased PEB fails the magic check too, so it is told apart from garbage here. A nonzero
    // read_err can only mean bit-flips now, as -EBADMSG has returned above.
    if (ubi_check_pattern(ec_hdr, 0xFF, UBI_EC_HDR_SIZE)) {
      if (verbose)
        ubi_warn(ubi, "no EC header found at PEB %d, only 0xFF bytes", pnum);
      return read_err ? UBI_IO_FF_BITFLIPS : UBI_IO_FF;
    }
    if (verbose) {
      ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_EC_HDR_MAGIC);
      ubi_dump_ec_hdr(ec_hdr);
    }
    return UBI_IO_BAD_HDR;
  }
  u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
  u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
  if (hdr_crc != crc) {
    if (verbose) {
      ubi_warn(ubi, "bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
      ubi_dump_ec_hdr(ec_hdr);
    }
    // Any read trouble selects the EBADMSG variant, so the caller can tell a header that was hard
    // to read from one that was read without error and is still wrong.
    return read_err ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
  }
  if (validate_ec_hdr(ubi, ec_hdr)) {
    ubi_err(ubi, "validation failed for PEB %d", pnum);
    return -EINVAL;
  }
  // An ECC error whose header still passed the CRC is reported as bit-flips: usable, but worth the
  // caller's attention.
  return read_err ? UBI_IO_BITFLIPS : 0;
}

// The caller sets the erase counter beforehand. ec_hdr has to point to at least ec_hdr_alsize
// bytes, because the aligned size is written and not just the header.
int ubi_io_write_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_hdr *ec_hdr) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  ec_hdr->magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
  ec_hdr->version = UBI_VERSION;
  ec_hdr->vid_hdr_offset = cpu_to_be32(ubi->vid_hdr_offset);
  ec_hdr->data_offset = cpu_to_be32(ubi->leb_start);
  ec_hdr->image_seq = cpu_to_be32(ubi->image_seq);
  // The CRC comes last, as a covered field changed after it would make the header fail on the next
  // read.
  ec_hdr->hdr_crc = cpu_to_be32(ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC));
  int err = self_check_ec_hdr(ubi, pnum, ec_hdr);
  if (err)
    return err;
  if (ubi_dbg_power_cut(ubi, 1))
    return -EROFS;
  return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_alsize);
}

// Gives the same result codes as ubi_io_read_ec_hdr. The read starts at the aligned offset, so
// buffer receives vid_hdr_shift bytes ahead of the header itself.
int ubi_io_read_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb, int verbose) {
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  int read_err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_shift + UBI_VID_HDR_SIZE);
  if (read_err && read_err != UBI_IO_BITFLIPS && read_err != -EBADMSG)
    return read_err;
  u32 magic = be32_to_cpu(vid_hdr->magic);
  if (magic != UBI_VID_HDR_MAGIC) {
    if (read_err == -EBADMSG)
      return UBI_IO_BAD_HDR_EBADMSG;
    if (ubi_check_pattern(vid_hdr, 0xFF, UBI_VID_HDR_SIZE)) {
      if (verbose)
        ubi_warn(ubi, "no VID header found at PEB %d, only 0xFF bytes", pnum);
      return read_err ? UBI_IO_FF_BITFLIPS : UBI_IO_FF;
    }
    if (verbose) {
      ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic, UBI_VID_HDR_MAGIC);
      ubi_dump_vid_hdr(vid_hdr);
    }
    return UBI_IO_BAD_HDR;
  }
  u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
  u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
  if (hdr_crc != crc) {
    if (verbose) {
      ubi_warn(ubi, "bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
      ubi_dump_vid_hdr(vid_hdr);
    }
    return read_err ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
  }
  if (validate_vid_hdr(ubi, vid_hdr)) {
    ubi_err(ubi, "validation failed for PEB %d", pnum);
    return -EINVAL;
  }
  return read_err ? UBI_IO_BITFLIPS : 0;
}

// Completes a header whose volume fields the caller has filled in. The EC header has to be on
// flash first, and the whole aligned buffer is written, starting at vid_hdr_aloffset.
int ubi_io_write_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb) {
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  int err = self_check_peb_ec_hdr(ubi, pnum);
  if (err)
    return err;
  vid_hdr->magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
  vid_hdr->version = UBI_VERSION;
  vid_hdr->hdr_crc = cpu_to_be32(ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC));
  err = self_check_vid_hdr(ubi, pnum, vid_hdr);
  if (err)
    return err;
  if (ubi_dbg_power_cut(ubi, 2))
    return -EROFS;
  return ubi_io_write(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}

// ---- Self-checks, active only while chk_io is on ----

namespace {

int self_check_not_bad(const ubi_device *ubi, int pnum) {
  if (!ubi->dbg.chk_io)
    return 0;
  int err = ubi_io_is_bad(ubi, pnum);
  if (!err)
    return err;
  if (err > 0) {
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    return -EINVAL;
  }
  return err;
}

int self_check_ec_hdr(const ubi_device *ubi, int pnum, const ubi_ec_hdr *ec_hdr) {
  if (!ubi->dbg.chk_io)
    return 0;
  u32 magic = be32_to_cpu(ec_hdr->magic);
  if (magic != UBI_EC_HDR_MAGIC) {
    ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_HDR_MAGIC);
    goto fail;
  }
  if (validate_ec_hdr(ubi, ec_hdr)) {
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    goto fail;
  }
  return 0;
fail:
  ubi_dump_ec_hdr(ec_hdr);
  dump_stack();
  return -EINVAL;
}

// Unlike ubi_io_read_ec_hdr, this treats an empty or damaged header as an error, -EINVAL, because
// the caller is about to write behind it.
int self_check_peb_ec_hdr(ubi_device *ubi, int pnum) {
  if (!ubi->dbg.chk_io)
    return 0;
  auto *ec_hdr = static_cast<ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
  if (!ec_hdr)
    return -ENOMEM;
  int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
  if (err && err != UBI_IO_BITFLIPS && err != -EBADMSG)
    goto exit;
  {
    u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
    if (hdr_crc != crc) {
      ubi_err(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
      ubi_err(ubi, "self-check failed for PEB %d", pnum);
      ubi_dump_ec_hdr(ec_hdr);
      dump_stack();
      err = -EINVAL;
      goto exit;
    }
  }
  err = self_check_ec_hdr(ubi, pnum, ec_hdr);
exit:
  kfree(ec_hdr);
  return err;
}

int self_check_vid_hdr(const ubi_device *ubi, int pnum, const ubi_vid_hdr *vid_hdr) {
  if (!ubi->dbg.chk_io)
    return 0;
  u32 magic = be32_to_cpu(vid_hdr->magic);
  if (magic != UBI_VID_HDR_MAGIC) {
    ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum, UBI_VID_HDR_MAGIC);
    goto fail;
  }
  if (validate_vid_hdr(ubi, vid_hdr)) {
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    goto fail;
  }
  return 0;
fail:
  ubi_dump_vid_hdr(vid_hdr);
  dump_stack();
  return -EINVAL;
}

int self_check_peb_vid_hdr(ubi_device *ubi, int pnum) {
  if (!ubi->dbg.chk_io)
    return 0;
  ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
  if (!vidb)
    return -ENOMEM;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  int err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
  if (err && err != UBI_IO_BITFLIPS && err != -EBADMSG)
    goto exit;
  {
    u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
    if (hdr_crc != crc) {
      ubi_err(ubi, "bad VID header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
      ubi_err(ubi, "self-check failed for PEB %d", pnum);
      ubi_dump_vid_hdr(vid_hdr);
      dump_stack();
      err = -EINVAL;
      goto exit;
    }
  }
  err = self_check_vid_hdr(ubi, pnum, vid_hdr);
exit:
  ubi_free_vid_buf(vidb);
  return err;
}

// Reads the region back and returns -EINVAL at the first byte that differs from buf. If memory for
// the copy runs out, the check is skipped, so a debug aid does not make a good write fail.
int self_check_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len) {
  if (!ubi->dbg.chk_io)
    return 0;
  auto *buf1 = static_cast<u8 *>(vmalloc(len));
  if (!buf1) {
    ubi_err(ubi, "cannot allocate memory to check writes");
    return 0;
  }
  s64 addr = static_cast<s64>(pnum) * ubi->peb_size + offset;
  size_t read;
  int err = mtd_read(ubi->mtd, addr, len, &read, buf1);
  if (err && err != -EUCLEAN)
    goto out;
  err = 0;
  for (int i = 0; i < len; i++) {
    const u8 *c = static_cast<const u8 *>(buf);
    if (c[i] == buf1[i])
      continue;
    ubi_err(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
    ubi_msg(ubi, "data differ at position %d", i);
    int dump_len = len - i;
    ubi_msg(ubi, "hex dump of the original buffer from %d to %d", i, i + dump_len);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, c + i, dump_len, true);
    ubi_msg(ubi, "hex dump of the read buffer from %d to %d", i, i + dump_len);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf1 + i, dump_len, true);
    dump_stack();
    err = -EINVAL;
    break;
  }
out:
  vfree(buf1);
  return err;
}

}  // namespace

// Confirms that a region is erased. Corrected bit-flips are accepted and a failed allocation
// passes as 0, while a byte other than 0xFF gives -EINVAL.
int ubi_self_check_all_ff(ubi_device *ubi, int pnum, int offset, int len) {
  if (!ubi->dbg.chk_io)
    return 0;
  auto *buf = static_cast<u8 *>(vmalloc(len));
  if (!buf) {
    ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
    return 0;
  }
  s64 addr = static_cast<s64>(pnum) * ubi->peb_size + offset;
  size_t read;
  int err = mtd_read(ubi->mtd, addr, len, &read, buf);
  if (err && err != -EUCLEAN) {
    ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset, read);
    goto out;
  }
  err = 0;
  if (!ubi_check_pattern(buf, 0xFF, len)) {
    ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset, len);
    ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, len, true);
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    err = -EINVAL;
  }
out:
  vfree(buf);
  return err;
}

}  // namespace zavik
