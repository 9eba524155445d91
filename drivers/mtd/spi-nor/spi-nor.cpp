// The SPI NOR protocol layer above a transport: identification by JEDEC ID
// (refined by SFDP), the choice of read, program and erase commands both
// sides support, 4-byte addressing, quad enable, power-up unlock, and the
// MTD read, write (page or SST), erase and status-register protection.
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/spi-nor.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr u8 OP_WREN = 0x06, OP_WRDI = 0x04, OP_RDSR = 0x05, OP_WRSR = 0x01, OP_RDCR = 0x35;
constexpr u8 OP_RDSR2 = 0x3f, OP_WRSR2 = 0x3e, OP_RDFSR = 0x70, OP_CLSR = 0x30, OP_RDID = 0x9f;
constexpr u8 OP_RDSFDP = 0x5a, OP_READ = 0x03, OP_READ_FAST = 0x0b, OP_READ_1_1_2 = 0x3b;
constexpr u8 OP_READ_1_1_4 = 0x6b, OP_PP = 0x02, OP_AAI_WP = 0xad, OP_BE_4K = 0x20, OP_BE_4K_PMC = 0xd7;
constexpr u8 OP_SE = 0xd8, OP_CHIP_ERASE = 0xc7, OP_EN4B = 0xb7, OP_BRWR = 0x17, OP_XRDSR = 0xd7;
constexpr u8 OP_XSE = 0x50, OP_XPP = 0x82;

// Bits are reused between chip families: 0x20 is SR_TB or SR_E_ERR, and 0x40 is SR_P_ERR or
// SR_QUAD_EN_MX. The flags of the chip decide which meaning holds.
constexpr u8 SR_WIP = 0x01, SR_BP0 = 0x04, SR_BP1 = 0x08, SR_BP2 = 0x10, SR_TB = 0x20, SR_SRWD = 0x80;
constexpr u8 SR_E_ERR = 0x20, SR_P_ERR = 0x40, SR_QUAD_EN_MX = 0x40, CR_QUAD_EN_SPAN = 0x02;
constexpr u8 FSR_READY = 0x80, XSR_RDY = 0x80, XSR_PAGESIZE = 0x01, SR2_QUAD_EN_BIT7 = 0x80;
constexpr u8 SR_BP_MASK = SR_BP0 | SR_BP1 | SR_BP2;

constexpr unsigned long DEFAULT_READY_WAIT_JIFFIES = 40 * HZ;
constexpr unsigned long CHIP_ERASE_2MB_READY_WAIT_JIFFIES = 40 * HZ;
// Capability bits removed from the shared set in spi_nor_scan, so these modes are not chosen even
// when controller and chip both offer them.
constexpr u32 NNN_MODES = 0x482220;

u32 mod32(u64 n, u32 d) {
  u32 rem;
  (void)div_u64_rem(n, d, &rem);
  return rem;
}

spi_nor *mtd_to_spi_nor(mtd_info *mtd) { return static_cast<spi_nor *>(mtd->priv); }

// One register byte, or the error with "error %d reading <what>".
int read_reg8(spi_nor *nor, u8 opcode, const char *what) {
  u8 val;
  // The result is a value from 0 to 255 or a negative error, so callers have to test the sign
  // before they look at bits.
  int ret = nor->read_reg(nor, opcode, &val, 1);
  if (ret < 0) {
    dev_err(nor->dev, "error %d reading %s\n", ret, what);
    return ret;
  }
  return val;
}

int read_sr(spi_nor *nor) { return read_reg8(nor, OP_RDSR, "SR"); }
int read_fsr(spi_nor *nor) { return read_reg8(nor, OP_RDFSR, "FSR"); }
int read_cr(spi_nor *nor) { return read_reg8(nor, OP_RDCR, "CR"); }

// The chip ignores this write unless write_enable came just before it, and the caller must wait
// for the chip to become ready afterwards. cmd_buf is shared by the register writes, so the chip
// lock or the single-threaded scan has to protect it.
int write_sr(spi_nor *nor, u8 val) {
  nor->cmd_buf[0] = val;
  return nor->write_reg(nor, OP_WRSR, nor->cmd_buf, 1);
}

int write_enable(spi_nor *nor) { return nor->write_reg(nor, OP_WREN, nullptr, 0); }
int write_disable(spi_nor *nor) { return nor->write_reg(nor, OP_WRDI, nullptr, 0); }

int sr_ready(spi_nor *nor) {
  int sr = read_sr(nor);
  if (sr < 0)
    return sr;
  // The error bits are tested only under the flag, because on other chips the same bits hold
  // protection or quad settings. The clear command resets them, so that the next operation does
  // not report this failure again.
  if ((nor->flags & SNOR_F_USE_CLSR) && (sr & (SR_E_ERR | SR_P_ERR))) {
    if (sr & SR_E_ERR)
      dev_err(nor->dev, "Erase Error occurred\n");
    else
      dev_err(nor->dev, "Programming Error occurred\n");
    (void)nor->write_reg(nor, OP_CLSR, nullptr, 0);
    return -EIO;
  }
  return !(sr & SR_WIP);
}

// The ready bit has the opposite sense of SR_WIP: here a set bit means ready.
int xsr_ready(spi_nor *nor) {
  int val = read_reg8(nor, OP_XRDSR, "XRDSR");
  return val < 0 ? val : !!(val & XSR_RDY);
}

int fsr_ready(spi_nor *nor) {
  int fsr = read_fsr(nor);
  if (fsr < 0)
    return fsr;
  return !!(fsr & FSR_READY);
}

// Returns 1 when ready, 0 when busy and a negative error when a register read failed or the chip
// reported a failed operation. A chip with a flag status register is ready when both registers say
// so.
int spi_nor_ready(spi_nor *nor) {
  int sr = (nor->flags & SNOR_F_READY_XSR_RDY) ? xsr_ready(nor) : sr_ready(nor);
  if (sr < 0)
    return sr;
  int fsr = (nor->flags & SNOR_F_USE_FSR) ? fsr_ready(nor) : 1;
  if (fsr < 0)
    return fsr;
  return sr && fsr;
}

int wait_till_ready_with_timeout(spi_nor *nor, unsigned long timeout_jiffies) {
  unsigned long deadline = jiffies + timeout_jiffies;
  for (;;) {
    // The clock is sampled before the status is read, so the chip is polled once more after the
    // deadline has passed. A task that was scheduled away for a long time therefore does not
    // report a timeout for a chip that has finished.
    bool timeout = time_after_eq(jiffies, deadline);
    int ret = spi_nor_ready(nor);
    if (ret < 0)
      return ret;
    if (ret)
      return 0;
    cond_resched();
    if (timeout)
      break;
  }
  dev_err(nor->dev, "flash operation timed out\n");
  return -ETIMEDOUT;
}

int wait_till_ready(spi_nor *nor) { return wait_till_ready_with_timeout(nor, DEFAULT_READY_WAIT_JIFFIES); }

// On success the mutex is held and the caller must end with unlock_and_unprep. On failure the
// mutex is already released, so the caller has to return without calling it.
int lock_and_prep(spi_nor *nor, spi_nor_ops ops) {
  mutex_lock(&nor->lock);
  if (nor->prepare) {
    int ret = nor->prepare(nor, ops);
    if (ret) {
      dev_err(nor->dev, "failed in the preparation.\n");
      mutex_unlock(&nor->lock);
      return ret;
    }
  }
  return 0;
}

void unlock_and_unprep(spi_nor *nor, spi_nor_ops ops) {
  if (nor->unprepare)
    nor->unprepare(nor, ops);
  mutex_unlock(&nor->lock);
}

// Xilinx in-system flash in its default mode takes page numbers.
u64 s3an_convert_addr(spi_nor *nor, u64 addr) {
  u32 page_size = nor->page_size;
  u32 offset = mod32(addr, page_size);
  u64 page = div_u64(addr, page_size);
  page <<= (page_size > 512) ? 10 : 9;
  return page | offset;
}

u64 convert_addr(spi_nor *nor, u64 addr) {
  return (nor->flags & SNOR_F_S3AN_ADDR_DEFAULT) ? s3an_convert_addr(nor, addr) : addr;
}

int erase_chip(spi_nor *nor) { return nor->write_reg(nor, OP_CHIP_ERASE, nullptr, 0); }

// Starts the erase of one block; the caller sends write enable before it and waits for ready after
// it. A transport with its own erase hook gets the converted address instead of a register write.
int erase_sector(spi_nor *nor, u64 addr) {
  addr = convert_addr(nor, addr);
  if (nor->erase)
    return nor->erase(nor, static_cast<s64>(addr));
  u8 buf[4];
  // The address goes out most significant byte first: 0x123456 with a width of 3 becomes 12 34 56.
  // The four-byte buffer relies on spi_nor_scan refusing wider addresses.
  for (int i = nor->addr_width - 1; i >= 0; i--) {
    buf[i] = static_cast<u8>(addr);
    addr >>= 8;
  }
  return nor->write_reg(nor, nor->erase_opcode, buf, nor->addr_width);
}

int spi_nor_erase(mtd_info *mtd, erase_info *instr) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  u64 addr = instr->addr, len = instr->len;
  // A start off a block boundary would erase the bytes before it too.
  if (mod32(len, mtd->erasesize) || mod32(addr, mtd->erasesize))
    return -EINVAL;
  int ret = lock_and_prep(nor, SPI_NOR_OPS_ERASE);
  if (ret)
    return ret;
  // A request for the full size uses one chip erase command, unless the chip has none. Other
  // requests go block by block, with a write enable before each block because a finished erase
  // clears the latch.
  if (len == mtd->size && !(nor->flags & SNOR_F_NO_OP_CHIP_ERASE)) {
    (void)write_enable(nor);
    if (erase_chip(nor)) {
      ret = -EIO;
      goto erase_err;
    }
    // The limit grows with the chip at 40 seconds for each 2 MiB, and never falls below 40
    // seconds: a 16 MiB chip gets 8 * 40 = 320 seconds.
    unsigned long timeout =
        max(CHIP_ERASE_2MB_READY_WAIT_JIFFIES,
            static_cast<unsigned long>(CHIP_ERASE_2MB_READY_WAIT_JIFFIES * div_u64(mtd->size, 2 * 1024 * 1024)));
    ret = wait_till_ready_with_timeout(nor, timeout);
    if (ret)
      goto erase_err;
  } else {
    while (len) {
      (void)write_enable(nor);
      ret = erase_sector(nor, addr);
      if (ret)
        goto erase_err;
      addr += mtd->erasesize;
      len -= mtd->erasesize;
      ret = wait_till_ready(nor);
      if (ret)
        goto erase_err;
    }
  }
  (void)write_disable(nor);
erase_err:
  // Reached on success and on failure, so the lock is dropped before the callback runs and the
  // callback may start another operation.
  unlock_and_unprep(nor, SPI_NOR_OPS_ERASE);
  // A failure is returned and the request is not completed: callers free
  // or refile a request that mtd_erase refused, so completing it as well
  // would hand it back twice.
  instr->state = ret ? MTD_ERASE_FAILED : MTD_ERASE_DONE;
  if (!ret)
    mtd_erase_callback(instr);
  return ret;
}

// ---- Block protection -----------------------------------------------------------

void stm_get_locked_range(spi_nor *nor, u8 sr, s64 *ofs, u64 *len) {
  mtd_info *mtd = &nor->mtd;
  int shift = ffs(SR_BP_MASK) - 1;
  int pow;
  if (!(sr & SR_BP_MASK)) {
    *ofs = 0;
    *len = 0;
  } else {
    pow = ((sr & SR_BP_MASK) ^ SR_BP_MASK) >> shift;
    *len = mtd->size >> pow;
    if ((nor->flags & SNOR_F_HAS_SR_TB) && (sr & SR_TB))
      *ofs = 0;
    else
      *ofs = static_cast<s64>(mtd->size - *len);
  }
}

// Whether [ofs, ofs + len) is wholly locked (locked) or free of the locked range.
bool stm_check_lock_status_sr(spi_nor *nor, s64 ofs, u64 len, u8 sr, bool locked) {
  // An empty range counts as both locked and unlocked. stm_lock and stm_unlock depend on this when
  // the request touches the start or end of the chip and nothing lies on that side.
  if (!len)
    return true;
  s64 lock_offs;
  u64 lock_len;
  stm_get_locked_range(nor, sr, &lock_offs, &lock_len);
  // Being not locked is not the same as being unlocked: a range that is partly covered fails both
  // tests.
  if (locked)
    return static_cast<u64>(ofs) + len <= static_cast<u64>(lock_offs) + lock_len && ofs >= lock_offs;
  return static_cast<u64>(lock_offs) >= static_cast<u64>(ofs) + len ||
         static_cast<u64>(ofs) >= static_cast<u64>(lock_offs) + lock_len;
}

// Rounds down, so 3 MiB gives the same result as 2 MiB; 0 gives -1.
int ilog2_u64(u64 v) {
  int r = -1;
  while (v) {
    v >>= 1;
    r++;
  }
  return r;
}

// Grows the locked area to take in the request. The hardware can lock only one area that touches
// the top or the bottom of the chip, so everything between the request and that end must be locked
// already; otherwise the call fails with -EINVAL.
int stm_lock(spi_nor *nor, s64 ofs, u64 len) {
  mtd_info *mtd = &nor->mtd;
  int status_old = read_sr(nor);
  if (status_old < 0)
    return status_old;
  u8 sr = static_cast<u8>(status_old);
  if (stm_check_lock_status_sr(nor, ofs, len, sr, true))
    return 0;
  bool can_be_bottom = nor->flags & SNOR_F_HAS_SR_TB;
  if (!stm_check_lock_status_sr(nor, 0, static_cast<u64>(ofs), sr, true))
    can_be_bottom = false;
  bool can_be_top = stm_check_lock_status_sr(nor, ofs + static_cast<s64>(len),
                                             mtd->size - (static_cast<u64>(ofs) + len), sr, true);
  if (!can_be_bottom && !can_be_top)
    return -EINVAL;
  // The top is preferred when both ends are possible. lock_len then runs from the request to that
  // end, including the part that was locked before.
  bool use_top = can_be_top;
  u64 lock_len = use_top ? mtd->size - static_cast<u64>(ofs) : static_cast<u64>(ofs) + len;
  int shift = ffs(SR_BP_MASK) - 1;
  // Assumes a power-of-two chip size. To lock the top 2 MiB of 8 MiB, pow = 23 - 21 = 2 and val =
  // 0x1c - (2 << 2) = 0x14, the field value 5 that stm_get_locked_range decodes to the same area.
  int pow = ilog2_u64(mtd->size) - ilog2_u64(lock_len);
  u8 val = static_cast<u8>(SR_BP_MASK - (pow << shift));
  // Catches an area too small for the field: pow = 8 gives 0x1c - 0x20, which wraps to 0xfc and
  // has bits outside the mask. pow = 7 gives 0, which means no protection and is refused by the
  // next check.
  if (val & ~SR_BP_MASK)
    return -EINVAL;
  if (!(val & SR_BP_MASK))
    return -EINVAL;
  // SR_SRWD makes the hardware write-protect pin guard the status register, so the protection
  // cannot be changed while that pin is asserted.
  u8 status_new = static_cast<u8>((sr & ~SR_BP_MASK & ~SR_TB) | val | SR_SRWD);
  if (!use_top)
    status_new |= SR_TB;
  if (status_new == sr)
    return 0;
  // A lower field value stands for a smaller area, so writing it would unlock blocks as a side
  // effect of a lock call.
  if ((status_new & SR_BP_MASK) < (sr & SR_BP_MASK))
    return -EINVAL;
  (void)write_enable(nor);
  int ret = write_sr(nor, status_new);
  if (ret)
    return ret;
  return wait_till_ready(nor);
}

// Shrinks the locked area to what lies on one side of the request. The other side must be unlocked
// already, because the remaining area has to touch one end of the chip.
int stm_unlock(spi_nor *nor, s64 ofs, u64 len) {
  mtd_info *mtd = &nor->mtd;
  int status_old = read_sr(nor);
  if (status_old < 0)
    return status_old;
  u8 sr = static_cast<u8>(status_old);
  if (stm_check_lock_status_sr(nor, ofs, len, sr, false))
    return 0;
  bool can_be_top = stm_check_lock_status_sr(nor, 0, static_cast<u64>(ofs), sr, false);
  bool can_be_bottom = (nor->flags & SNOR_F_HAS_SR_TB) &&
                       stm_check_lock_status_sr(nor, ofs + static_cast<s64>(len),
                                                mtd->size - (static_cast<u64>(ofs) + len), sr, false);
  if (!can_be_bottom && !can_be_top)
    return -EINVAL;
  bool use_top = can_be_top;
  // What stays locked: everything above the request for the top, everything below it for the
  // bottom. Zero means that the chip ends up fully unlocked.
  u64 lock_len = use_top ? mtd->size - (static_cast<u64>(ofs) + len) : static_cast<u64>(ofs);
  int shift = ffs(SR_BP_MASK) - 1;
  u8 val;
  if (lock_len == 0) {
    val = 0;
  } else {
    int log = ilog2_u64(lock_len);
    if ((1ull << log) != lock_len)
      log++;  // rounded up
    // With a fully locked 16 MiB chip and the lower 8 MiB to unlock, lock_len is 8 MiB, pow = 24 -
    // 23 = 1 and v = 0x1c - 4 = 0x18, which leaves the upper half locked.
    int pow = ilog2_u64(mtd->size) - log;
    int v = SR_BP_MASK - (pow << shift);
    if (v & ~SR_BP_MASK)
      return -EINVAL;
    val = static_cast<u8>(v);
  }
  u8 status_new = static_cast<u8>((sr & ~SR_BP_MASK & ~SR_TB) | val);
  // With nothing left to protect, the status register is opened to writes again.
  if (lock_len == 0)
    status_new &= ~SR_SRWD;
  if (!use_top)
    status_new |= SR_TB;
  if (status_new == sr)
    return 0;
  // The mirror image of the check in stm_lock: an unlock call must not enlarge the locked area.
  if ((status_new & SR_BP_MASK) > (sr & SR_BP_MASK))
    return -EINVAL;
  (void)write_enable(nor);
  int ret = write_sr(nor, status_new);
  if (ret)
    return ret;
  return wait_till_ready(nor);
}

// Returns 1 if the whole range is locked, 0 if any part is not, or a negative error.
int stm_is_locked(spi_nor *nor, s64 ofs, u64 len) {
  int status = read_sr(nor);
  if (status < 0)
    return status;
  return stm_check_lock_status_sr(nor, ofs, len, static_cast<u8>(status), true);
}

// A protection call under the chip lock, prepared and unprepared with one kind.
int protection_call(mtd_info *mtd, spi_nor_ops ops, int (*spi_nor::*fn)(spi_nor *, s64, u64), s64 ofs, u64 len) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  int ret = lock_and_prep(nor, ops);
  if (ret)
    return ret;
  ret = (nor->*fn)(nor, ofs, len);
  unlock_and_unprep(nor, ops);
  return ret;
}

int spi_nor_lock(mtd_info *mtd, s64 ofs, u64 len) {
  return protection_call(mtd, SPI_NOR_OPS_LOCK, &spi_nor::flash_lock, ofs, len);
}
int spi_nor_unlock(mtd_info *mtd, s64 ofs, u64 len) {
  return protection_call(mtd, SPI_NOR_OPS_UNLOCK, &spi_nor::flash_unlock, ofs, len);
}
int spi_nor_is_locked(mtd_info *mtd, s64 ofs, u64 len) {
  return protection_call(mtd, SPI_NOR_OPS_LOCK, &spi_nor::flash_is_locked, ofs, len);
}

// ---- Read and write ----------------------------------------------------------------

int spi_nor_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  int ret = lock_and_prep(nor, SPI_NOR_OPS_READ);
  if (ret)
    return ret;
  // The transport may return less than was asked, so the loop continues from where it stopped. The
  // address is converted again each time, because converted addresses do not run on evenly across
  // pages.
  while (len) {
    u64 addr = convert_addr(nor, static_cast<u64>(from));
    ssize_t n = nor->read(nor, static_cast<s64>(addr), len, buf);
    // No progress is treated as an error; otherwise the loop would never end.
    if (n == 0) {
      ret = -EIO;
      break;
    }
    if (n < 0) {
      ret = static_cast<int>(n);
      break;
    }
    // A count beyond the request is cut back to len, which would otherwise wrap below zero.
    if (static_cast<size_t>(n) > len) {
      dev_warn(nor->dev, "read %zd bytes of %zu\n", n, len);
      n = static_cast<ssize_t>(len);
    }
    buf += n;
    from += n;
    len -= static_cast<size_t>(n);
    *retlen += static_cast<size_t>(n);
  }
  unlock_and_unprep(nor, SPI_NOR_OPS_READ);
  return ret;
}

// Programs words in auto-increment mode, with single bytes at an odd start and for a leftover end.
// Four bytes at address 5 become a byte at 5, a word at 6 and a byte at 8. actual counts finished
// bytes and is added to *retlen on errors too.
int sst_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  int ret = lock_and_prep(nor, SPI_NOR_OPS_WRITE);
  if (ret)
    return ret;
  size_t actual = 0;
  ssize_t n;
  (void)write_enable(nor);
  // False until the first word is done, then true for the following words. It is reset here
  // because an earlier call that failed between words leaves it set.
  nor->sst_write_second = false;
  if (to % 2) {
    nor->program_opcode = OP_PP;
    n = nor->write(nor, to, 1, buf);
    if (n < 0) {
      ret = static_cast<int>(n);
      goto out;
    }
    if (n != 1)
      dev_warn(nor->dev, "While writing 1 byte written %i bytes\n", static_cast<int>(n));
    ret = wait_till_ready(nor);
    if (ret)
      goto out;
    actual = 1;
    // The byte program cleared the write-enable latch: the word programs
    // need it set again.
    (void)write_enable(nor);
  }
  for (; actual + 1 < len; actual += 2) {
    nor->program_opcode = OP_AAI_WP;
    n = nor->write(nor, to + static_cast<s64>(actual), 2, buf + actual);
    if (n < 0) {
      ret = static_cast<int>(n);
      goto out;
    }
    if (n != 2)
      dev_warn(nor->dev, "While writing 2 bytes written %i bytes\n", static_cast<int>(n));
    ret = wait_till_ready(nor);
    if (ret)
      goto out;
    // The loop sends no further write enable, since the chip stays in auto-increment mode until
    // the write disable after the loop.
    nor->sst_write_second = true;
  }
  nor->sst_write_second = false;
  (void)write_disable(nor);
  ret = wait_till_ready(nor);
  if (ret)
    goto out;
  // The write disable above ended word mode and cleared the latch, so the last byte needs its own
  // write enable and the plain program command.
  if (actual != len) {
    (void)write_enable(nor);
    nor->program_opcode = OP_PP;
    n = nor->write(nor, to + static_cast<s64>(actual), 1, buf + actual);
    if (n < 0) {
      ret = static_cast<int>(n);
      goto out;
    }
    if (n != 1)
      dev_warn(nor->dev, "While writing 1 byte written %i bytes\n", static_cast<int>(n));
    ret = wait_till_ready(nor);
    if (ret)
      goto out;
    (void)write_disable(nor);
    actual += 1;
  }
out:
  *retlen += actual;
  unlock_and_unprep(nor, SPI_NOR_OPS_WRITE);
  return ret;
}

int spi_nor_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  int ret = lock_and_prep(nor, SPI_NOR_OPS_WRITE);
  if (ret)
    return ret;
  for (size_t i = 0; i < len;) {
    u64 addr = static_cast<u64>(to) + i;
    // Uses a mask for power-of-two pages and a real remainder for others such as 264 bytes. It
    // works on the linear address, so it has to come before convert_addr.
    u32 page_offset = (nor->page_size & (nor->page_size - 1)) ? mod32(addr, nor->page_size)
                                                              : static_cast<u32>(addr) & (nor->page_size - 1);
    // A program must not cross a page end, where the chip would wrap to the start of the same
    // page. With 256-byte pages, 100 bytes at 0x1f0 go out as 16 and then 84.
    size_t page_remain = min<size_t>(nor->page_size - page_offset, len - i);
    addr = convert_addr(nor, addr);
    (void)write_enable(nor);
    ssize_t written = nor->write(nor, static_cast<s64>(addr), page_remain, buf + i);
    if (written <= 0) {
      ret = written ? static_cast<int>(written) : -EIO;
      break;
    }
    // Bytes count towards *retlen only after the chip has finished programming them without
    // reporting an error.
    ret = wait_till_ready(nor);
    if (ret)
      break;
    *retlen += static_cast<size_t>(written);
    i += static_cast<size_t>(written);
  }
  unlock_and_unprep(nor, SPI_NOR_OPS_WRITE);
  return ret;
}

// ---- Quad enable -------------------------------------------------------------------

int write_sr_cr(spi_nor *nor, u8 sr, u8 cr) {
  nor->cmd_buf[0] = sr;
  nor->cmd_buf[1] = cr;
  (void)write_enable(nor);
  int ret = nor->write_reg(nor, OP_WRSR, nor->cmd_buf, 2);
  if (ret < 0) {
    dev_err(nor->dev, "error while writing configuration register\n");
    return -EINVAL;
  }
  ret = wait_till_ready(nor);
  if (ret) {
    dev_err(nor->dev, "timeout while writing configuration register\n");
    return ret;
  }
  return 0;
}

int spansion_quad_enable(spi_nor *nor) {
  // The status register is written as 0, so its protection bits are cleared along with setting the
  // quad bit. The read-back then checks that the bit was really taken.
  int ret = write_sr_cr(nor, 0, CR_QUAD_EN_SPAN);
  if (ret)
    return ret;
  ret = read_cr(nor);
  if (ret < 0)
    return ret;
  if (!(ret & CR_QUAD_EN_SPAN)) {
    dev_err(nor->dev, "Spansion Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

int spansion_read_cr_quad_enable(spi_nor *nor) {
  int ret = read_cr(nor);
  if (ret < 0) {
    dev_err(nor->dev, "error while reading configuration register\n");
    return -EINVAL;
  }
  // A chip with the bit already set is left alone, which spares a register write at each start.
  // Otherwise both registers are read first, so that their other bits survive the combined write.
  if (ret & CR_QUAD_EN_SPAN)
    return 0;
  u8 cr = static_cast<u8>(ret | CR_QUAD_EN_SPAN);
  ret = read_sr(nor);
  if (ret < 0) {
    dev_err(nor->dev, "error while reading status register\n");
    return -EINVAL;
  }
  ret = write_sr_cr(nor, static_cast<u8>(ret), cr);
  if (ret)
    return ret;
  ret = read_cr(nor);
  if (ret < 0 || !(ret & CR_QUAD_EN_SPAN)) {
    dev_err(nor->dev, "Spansion Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

// For chips whose configuration register cannot be read: the status value is kept, the other
// configuration bits are written as 0, and the result cannot be verified.
int spansion_no_read_cr_quad_enable(spi_nor *nor) {
  int ret = read_sr(nor);
  if (ret < 0) {
    dev_err(nor->dev, "error while reading status register\n");
    return -EINVAL;
  }
  return write_sr_cr(nor, static_cast<u8>(ret), CR_QUAD_EN_SPAN);
}

// Reads, changes and writes back the second status register through its own commands, leaving the
// other seven bits as they were, and reads it again to verify.
int sr2_bit7_quad_enable(spi_nor *nor) {
  u8 sr2;
  int ret = nor->read_reg(nor, OP_RDSR2, &sr2, 1);
  if (ret)
    return ret;
  if (sr2 & SR2_QUAD_EN_BIT7)
    return 0;
  sr2 |= SR2_QUAD_EN_BIT7;
  (void)write_enable(nor);
  ret = nor->write_reg(nor, OP_WRSR2, &sr2, 1);
  if (ret < 0) {
    dev_err(nor->dev, "error while writing status register 2\n");
    return -EINVAL;
  }
  ret = wait_till_ready(nor);
  if (ret < 0) {
    dev_err(nor->dev, "timeout while writing status register 2\n");
    return ret;
  }
  ret = nor->read_reg(nor, OP_RDSR2, &sr2, 1);
  if (ret || !(sr2 & SR2_QUAD_EN_BIT7)) {
    dev_err(nor->dev, "SR2 Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

// ---- Scan ----------------------------------------------------------------------------

struct read_cmd {
  u8 num_mode_clocks;
  u8 num_wait_states;
  u8 opcode;
  u32 proto;
};
struct pp_cmd {
  u8 opcode;
  u32 proto;
};
struct flash_parameter {
  u64 size;
  u32 page_size;
  u32 hwcaps;
  // Indexed by the capability's bit number, 0 to 14; an entry means something only while its bit
  // is set in hwcaps.
  read_cmd reads[15];
  // Indexed by the capability's bit number minus 16, for bits 16 to 22.
  pp_cmd page_programs[7];
  int (*quad_enable)(spi_nor *nor);
};

int hwcaps_bit(u32 mask) { return ffs(static_cast<int>(mask)) - 1; }

void set_read(flash_parameter *p, u32 cap, u8 mode, u8 wait, u8 opcode, u32 proto) {
  p->hwcaps |= cap;
  p->reads[hwcaps_bit(cap)] = {mode, wait, opcode, proto};
}

// Builds the value from single bytes, so the result does not depend on the byte order or alignment
// of the host. The top byte is cast first to keep it from being shifted into a sign bit.
u32 le32(const u8 *b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24; }

// Borrows the normal read hook by switching opcode, address width and dummy clocks, and puts them
// back on success and failure alike; otherwise later reads would go out as SFDP reads.
int read_sfdp(spi_nor *nor, u32 addr, size_t len, void *buf) {
  u8 addr_width = nor->addr_width, read_opcode = nor->read_opcode, read_dummy = nor->read_dummy;
  nor->read_opcode = OP_RDSFDP;
  nor->addr_width = 3;
  nor->read_dummy = 8;
  // Callers pass arrays on their stack, which a transport using DMA may not be able to fill, so
  // the data comes in through a heap buffer.
  u8 *bounce = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
  int ret = 0;
  if (!bounce) {
    ret = -ENOMEM;
  } else {
    u8 *out = static_cast<u8 *>(buf);
    size_t left = len;
    while (left) {
      ssize_t n = nor->read(nor, addr, left, bounce);
      if (n <= 0 || static_cast<size_t>(n) > left) {
        ret = -EIO;
        break;
      }
      memcpy(out, bounce, static_cast<size_t>(n));
      out += n;
      addr += static_cast<u32>(n);
      left -= static_cast<size_t>(n);
    }
    kfree(bounce);
  }
  nor->read_opcode = read_opcode;
  nor->addr_width = addr_width;
  nor->read_dummy = read_dummy;
  return ret;
}

// Refines params from the chip's own tables. It may change params before it fails, so the caller
// passes a copy; nor and the erase size are written only once everything has been accepted.
int parse_sfdp(spi_nor *nor, flash_parameter *params) {
  u8 hdr[16];
  int err = read_sfdp(nor, 0, sizeof(hdr), hdr);
  if (err)
    return err;
  if (le32(hdr) != 0x50444653 || hdr[5] != 1)
    return -EINVAL;
  auto param_id = [](const u8 *ph) { return static_cast<u16>(ph[7] << 8 | ph[0]); };
  u8 *bfpt_header = hdr + 8;
  if (param_id(bfpt_header) != 0xff00 || bfpt_header[2] != 1)
    return -EINVAL;
  // The count is stored minus one. The first header came with hdr, so nph more headers follow at
  // address 16, and 0 means there are none.
  unsigned nph = hdr[6];
  u8 best[8];
  memcpy(best, bfpt_header, 8);
  u8 *phs = nullptr;
  if (nph) {
    phs = static_cast<u8 *>(kmalloc(nph * 8, GFP_KERNEL));
    if (!phs)
      return -ENOMEM;
    err = read_sfdp(nor, 16, nph * 8, phs);
    if (err) {
      dev_err(nor->dev, "failed to read SFDP parameter headers\n");
      kfree(phs);
      return err;
    }
    for (unsigned i = 0; i < nph; i++) {
      u8 *ph = phs + 8 * i;
      // Among the basic tables with a supported major version, the highest minor version wins, and
      // the longer table wins a tie.
      if (param_id(ph) == 0xff00 && ph[2] == 1 && (ph[1] > best[1] || (ph[1] == best[1] && ph[3] > best[3])))
        memcpy(best, ph, 8);
    }
  }
  u32 bfpt[16] = {};
  u32 ndw = best[3];
  u32 ptr = best[4] | best[5] << 8 | best[6] << 16;
  if (ndw < 9) {
    kfree(phs);
    return -EINVAL;
  }
  // Tables shorter than 9 words were refused above and longer ones are cut at 16. Words not read
  // stay 0.
  u32 nread = min<u32>(ndw, 16);
  u8 raw[64];
  err = read_sfdp(nor, ptr, nread * 4, raw);
  if (err) {
    kfree(phs);
    return err;
  }
  for (u32 i = 0; i < nread; i++)
    bfpt[i] = le32(raw + 4 * i);

  u8 addr_width = 0;
  // The other two values leave the width at 0, and spi_nor_scan then chooses it from the chip
  // size.
  switch ((bfpt[0] >> 17) & 3) {
    case 0:
      addr_width = 3;
      break;
    case 2:
      addr_width = 4;
      break;
  }
  u32 density = bfpt[1];
  if (density & 0x80000000u) {
    u32 e = density & 0x7fffffff;
    if (e > 63) {
      kfree(phs);
      return -EINVAL;
    }
    // With the top bit set the field is an exponent: 32 means 2^32 bits, or 512 MiB.
    params->size = (1ull << e) >> 3;
  } else {
    // Otherwise the field holds the number of bits minus one: 0x07ffffff gives 0x08000000 bits, or
    // 16 MiB.
    params->size = (static_cast<u64>(density) + 1) >> 3;
  }
  // Each row names the word and bit that announce a read mode, then the word and shift of the 16
  // bits that describe it.
  struct {
    u32 cap;
    int dw_sup, bit, dw, shift;
    u32 proto;
  } reads[] = {
      {SNOR_HWCAPS_READ_1_1_2, 0, 16, 3, 0, 0x10102},  {SNOR_HWCAPS_READ_1_2_2, 0, 20, 3, 16, 0x10202},
      {SNOR_HWCAPS_READ_2_2_2, 4, 0, 5, 16, 0x20202},  {SNOR_HWCAPS_READ_1_1_4, 0, 22, 2, 16, 0x10104},
      {SNOR_HWCAPS_READ_1_4_4, 0, 21, 2, 0, 0x10404},  {SNOR_HWCAPS_READ_4_4_4, 4, 4, 6, 16, 0x40404},
  };
  for (auto &r : reads) {
    if (!(bfpt[r.dw_sup] & (1u << r.bit))) {
      // The chip's own table overrules the flags of the device entry, so a mode it does not
      // announce is removed.
      params->hwcaps &= ~r.cap;
      continue;
    }
    // The low five bits are wait states, the next three are mode clocks and the high byte is the
    // opcode: 0xeb44 means opcode 0xeb with 2 mode clocks and 4 wait states.
    u16 half = static_cast<u16>(bfpt[r.dw] >> r.shift);
    set_read(params, r.cap, (half >> 5) & 7, half & 0x1f, static_cast<u8>(half >> 8), r.proto);
  }
  u8 erase_op = 0;
  u32 erase_size = 0;
  // Looks through four erase types, each with a size exponent in the low byte and an opcode in the
  // high byte; exponent 0 marks an empty slot. 4 KiB wins at once, otherwise the largest size:
  // 0x200c means 4096 bytes with opcode 0x20.
  for (int i = 0; i < 4; i++) {
    u16 half = static_cast<u16>(bfpt[7 + i / 2] >> (16 * (i % 2)));
    u8 exp = half & 0xff;
    if (!exp)
      continue;
    u32 size = 1u << exp;
    if (size == 4096) {
      erase_op = static_cast<u8>(half >> 8);
      erase_size = size;
      break;
    }
    if (size > erase_size) {
      erase_size = size;
      erase_op = static_cast<u8>(half >> 8);
    }
  }
  if (nread >= 16) {
    // The page size is stored as an exponent: 8 gives 256 bytes.
    params->page_size = 1u << ((bfpt[10] >> 4) & 0xf);
    switch ((bfpt[14] >> 20) & 7) {
      case 0:
        params->quad_enable = nullptr;
        break;
      case 1:
      case 4:
        params->quad_enable = spansion_no_read_cr_quad_enable;
        break;
      case 2:
        params->quad_enable = spi_nor_macronix_quad_enable;
        break;
      case 3:
        params->quad_enable = sr2_bit7_quad_enable;
        break;
      case 5:
        params->quad_enable = spansion_read_cr_quad_enable;
        break;
      default:
        kfree(phs);
        return -EINVAL;
    }
  }
  for (unsigned i = 0; i < nph; i++)
    if (param_id(phs + 8 * i) == 0xff81)
      _dev_info(nor->dev, "non-uniform erase sector maps are not supported yet.\n");
  kfree(phs);
  nor->addr_width = addr_width;
  if (erase_size) {
    nor->erase_opcode = erase_op;
    nor->mtd.erasesize = erase_size;
  }
  return 0;
}

u8 convert_4b(u8 op, const u8 (*table)[2], size_t n) {
  for (size_t i = 0; i < n; i++)
    if (table[i][0] == op)
      return table[i][1];
  // An opcode without a 4-byte form is returned unchanged.
  return op;
}

void set_4byte_opcodes(spi_nor *nor) {
  static const u8 reads[][2] = {{0x03, 0x13}, {0x0b, 0x0c}, {0x3b, 0x3c}, {0xbb, 0xbc}, {0x6b, 0x6c},
                                {0xeb, 0xec}, {0x0d, 0x0e}, {0xbd, 0xbe}, {0xed, 0xee}};
  static const u8 programs[][2] = {{0x02, 0x12}, {0x32, 0x34}, {0x38, 0x3e}};
  static const u8 erases[][2] = {{0x20, 0x21}, {0x52, 0x5c}, {0xd8, 0xdc}};
  nor->read_opcode = convert_4b(nor->read_opcode, reads, ARRAY_SIZE(reads));
  nor->program_opcode = convert_4b(nor->program_opcode, programs, ARRAY_SIZE(programs));
  nor->erase_opcode = convert_4b(nor->erase_opcode, erases, ARRAY_SIZE(erases));
}

int set_4byte(spi_nor *nor, u8 manufacturer) {
  switch (manufacturer) {
    case 0xc2:
    case 0xef:
      return nor->write_reg(nor, OP_EN4B, nullptr, 0);
    case 0x20: {
      (void)write_enable(nor);
      int ret = nor->write_reg(nor, OP_EN4B, nullptr, 0);
      (void)write_disable(nor);
      return ret;
    }
    default:
      nor->cmd_buf[0] = 0x80;
      return nor->write_reg(nor, OP_BRWR, nor->cmd_buf, 1);
  }
}

}  // namespace

int spi_nor_macronix_quad_enable(spi_nor *nor) {
  int val = read_sr(nor);
  if (val < 0)
    return val;
  if (val & SR_QUAD_EN_MX)
    return 0;
  (void)write_enable(nor);
  (void)write_sr(nor, static_cast<u8>(val | SR_QUAD_EN_MX));
  int ret = wait_till_ready(nor);
  if (ret)
    return ret;
  ret = read_sr(nor);
  if (!(ret > 0 && (ret & SR_QUAD_EN_MX))) {
    dev_err(nor->dev, "Macronix Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

int spi_nor_scan(spi_nor *nor, const char *name, u32 hwcaps) {
  mtd_info *mtd = &nor->mtd;
  device *dev = nor->dev;
  if (!dev || !nor->read || !nor->write || !nor->read_reg || !nor->write_reg) {
    pr_err("spi-nor: please fill all the necessary fields!\n");
    return -EINVAL;
  }
  // Everything up to the choice of mode below, starting with the ID read, runs on single lines.
  nor->read_proto = nor->write_proto = nor->reg_proto = SNOR_PROTO_1_1_1;

  const flash_info *info = name ? spi_nor_match_name(name) : nullptr;
  u8 id[6];
  // A named entry without an ID is taken as given, since there is nothing to compare. In the other
  // cases the chip is asked, and the entry found by its ID wins over the name.
  if (!info || info->id_len) {
    int ret = nor->read_reg(nor, OP_RDID, id, 6);
    if (ret < 0) {
      dev_err(dev, "error %d reading JEDEC ID\n", ret);
      return -ENOENT;
    }
    const flash_info *jinfo = spi_nor_match_id(id);
    if (!jinfo) {
      dev_err(dev, "unrecognized JEDEC id bytes: %02x, %02x, %02x\n", id[0], id[1], id[2]);
      return -ENOENT;
    }
    if (info && jinfo != info)
      dev_warn(dev, "found %s, expected %s\n", jinfo->name, info->name);
    info = jinfo;
  } else {
    memset(id, 0, sizeof(id));
  }
  u8 mfr = info->id_len ? info->id[0] : 0;

  mutex_init(&nor->lock);
  // Set this early because the unlock below already waits for ready and must poll the right
  // register.
  if (info->flags & SPI_S3AN)
    nor->flags |= SNOR_F_READY_XSR_RDY;

  flash_parameter params = {};
  params.size = static_cast<u64>(info->sector_size) * info->n_sectors;
  params.page_size = info->page_size;
  set_read(&params, SNOR_HWCAPS_READ, 0, 0, OP_READ, SNOR_PROTO_1_1_1);
  if (!(info->flags & SPI_NOR_NO_FR))
    set_read(&params, SNOR_HWCAPS_READ_FAST, 0, 8, OP_READ_FAST, SNOR_PROTO_1_1_1);
  if (info->flags & SPI_NOR_DUAL_READ)
    set_read(&params, SNOR_HWCAPS_READ_1_1_2, 0, 8, OP_READ_1_1_2, 0x10102);
  if (info->flags & SPI_NOR_QUAD_READ)
    set_read(&params, SNOR_HWCAPS_READ_1_1_4, 0, 8, OP_READ_1_1_4, 0x10104);
  params.hwcaps |= SNOR_HWCAPS_PP;
  params.page_programs[0] = {OP_PP, SNOR_PROTO_1_1_1};
  if (params.hwcaps & (SNOR_HWCAPS_READ_1_1_4 | SNOR_HWCAPS_READ_1_4_4 | SNOR_HWCAPS_READ_4_4_4)) {
    if (mfr == 0xc2)
      params.quad_enable = spi_nor_macronix_quad_enable;
    else if (mfr == 0x20)
      params.quad_enable = nullptr;
    else
      params.quad_enable = spansion_quad_enable;
  }
  // An entry's own method replaces the manufacturer's default, but a full SFDP table parsed below
  // can still replace both.
  if (info->quad_enable)
    params.quad_enable = info->quad_enable;

  nor->addr_width = 0;
  mtd->erasesize = 0;
  if ((info->flags & (SPI_NOR_DUAL_READ | SPI_NOR_QUAD_READ)) && !(info->flags & SPI_NOR_SKIP_SFDP)) {
    // Parsed into a copy: if the tables are missing or refused, the values from the device entry
    // remain in use.
    flash_parameter sfdp = params;
    if (parse_sfdp(nor, &sfdp)) {
      nor->addr_width = 0;
      mtd->erasesize = 0;
    } else {
      params = sfdp;
    }
  }

  // These chips may power up locked, so the status register is cleared. That also wipes a quad bit
  // kept there, which is why quad mode has to be enabled after this step.
  if (mfr == 0x1f || mfr == 0x89 || mfr == 0xc2 || mfr == 0xbf || mfr == 0xef || (info->flags & SPI_NOR_HAS_LOCK)) {
    (void)write_enable(nor);
    (void)write_sr(nor, 0);
    (void)wait_till_ready(nor);
  }

  if (!mtd->name)
    mtd->name = dev_name(dev);
  mtd->priv = nor;
  mtd->type = MTD_NORFLASH;
  mtd->writesize = 1;
  mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
  if (info->flags & SPI_NOR_NO_ERASE)
    mtd->flags |= MTD_NO_ERASE;
  mtd->size = params.size;
  mtd->_erase = spi_nor_erase;
  mtd->_read = spi_nor_read;

  if (mfr == 0x20 || mfr == 0xef || (info->flags & SPI_NOR_HAS_LOCK)) {
    nor->flash_lock = stm_lock;
    nor->flash_unlock = stm_unlock;
    nor->flash_is_locked = stm_is_locked;
  }
  // The transport may have supplied hooks of its own, so what counts is that all three are
  // present.
  if (nor->flash_lock && nor->flash_unlock && nor->flash_is_locked) {
    mtd->_lock = spi_nor_lock;
    mtd->_unlock = spi_nor_unlock;
    mtd->_is_locked = spi_nor_is_locked;
  }
  mtd->_write = (info->flags & SST_WRITE) ? sst_write : spi_nor_write;
  if (info->flags & USE_FSR)
    nor->flags |= SNOR_F_USE_FSR;
  if (info->flags & SPI_NOR_HAS_TB)
    nor->flags |= SNOR_F_HAS_SR_TB;
  if (info->flags & NO_CHIP_ERASE)
    nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
  if (info->flags & USE_CLSR)
    nor->flags |= SNOR_F_USE_CLSR;
  mtd->dev.parent = dev;
  nor->page_size = params.page_size;
  mtd->writebufsize = nor->page_size;

  if (!(info->flags & SPI_NOR_NO_FR))
    params.hwcaps |= SNOR_HWCAPS_READ_FAST;
  u32 shared = hwcaps & params.hwcaps & ~NNN_MODES;
  int rd = -1, pp = -1;
  // A higher bit is the preferred mode, so the first hit from the top is used. The program modes
  // are searched the same way in bits 16 to 22.
  for (int b = 14; b >= 0; b--)
    if (shared & (1u << b)) {
      rd = b;
      break;
    }
  if (rd < 0) {
    dev_err(dev, "can't select read settings supported by both the SPI controller and memory.\n");
    return -EINVAL;
  }
  nor->read_opcode = params.reads[rd].opcode;
  nor->read_proto = params.reads[rd].proto;
  // The transport gets one number of clocks between address and data, mode clocks included: 2 + 4
  // gives 6.
  nor->read_dummy = static_cast<u8>(params.reads[rd].num_mode_clocks + params.reads[rd].num_wait_states);
  for (int b = 22; b >= 16; b--)
    if (shared & (1u << b)) {
      pp = b - 16;
      break;
    }
  if (pp < 0) {
    dev_err(dev, "can't select write settings supported by both the SPI controller and memory.\n");
    return -EINVAL;
  }
  nor->program_opcode = params.page_programs[pp].opcode;
  nor->write_proto = params.page_programs[pp].proto;

  // Used when SFDP gave no erase size. Small blocks are chosen only up to 4 MiB, as larger chips
  // would need very many erase commands.
  if (!mtd->erasesize) {
    if ((info->flags & SECT_4K) && params.size <= 0x400000) {
      nor->erase_opcode = OP_BE_4K;
      mtd->erasesize = 4096;
    } else if ((info->flags & SECT_4K_PMC) && params.size <= 0x400000) {
      nor->erase_opcode = OP_BE_4K_PMC;
      mtd->erasesize = 4096;
    } else {
      nor->erase_opcode = OP_SE;
      mtd->erasesize = info->sector_size;
    }
  }

  // Done after the choice of mode, so the chip's register is left alone when neither read nor
  // write uses four data lines.
  if ((spi_nor_get_protocol_data_nbits(nor->read_proto) == 4 ||
       spi_nor_get_protocol_data_nbits(nor->write_proto) == 4) &&
      params.quad_enable) {
    int ret = params.quad_enable(nor);
    if (ret) {
      dev_err(dev, "quad mode not supported\n");
      return ret;
    }
  }

  if (!nor->addr_width) {
    if (info->addr_width) {
      nor->addr_width = static_cast<u8>(info->addr_width);
    } else if (mtd->size > 0x1000000) {
      nor->addr_width = 4;
      if (mfr == 0x01 || (info->flags & SPI_NOR_4B_OPCODES)) {
        if (mfr == 0x01) {
          // Back to the full-sector erase, so that the conversion below turns 0xd8 into 0xdc.
          nor->erase_opcode = OP_SE;
          mtd->erasesize = info->sector_size;
        }
        set_4byte_opcodes(nor);
      } else {
        (void)set_4byte(nor, mfr);
      }
    } else {
      nor->addr_width = 3;
    }
  }
  if (nor->addr_width > 4) {
    dev_err(dev, "address width is too large: %u\n", nor->addr_width);
    return -EINVAL;
  }

  if (info->flags & SPI_S3AN) {
    int val = read_reg8(nor, OP_XRDSR, "XRDSR");
    if (val < 0)
      return val;
    nor->erase_opcode = OP_XSE;
    nor->program_opcode = OP_XPP;
    nor->read_opcode = OP_READ;
    nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
    // The chip is set to power-of-two pages, so linear addresses work and the geometry is
    // recomputed: 264 becomes 256, with 8 * 256 = 2048 bytes for each erase. Otherwise the flag
    // below makes convert_addr translate each address.
    if (val & XSR_PAGESIZE) {
      nor->page_size = (nor->page_size == 264) ? 256 : 512;
      mtd->writebufsize = nor->page_size;
      mtd->size = 8ull * nor->page_size * info->n_sectors;
      mtd->erasesize = 8 * nor->page_size;
    } else {
      nor->flags |= SNOR_F_S3AN_ADDR_DEFAULT;
    }
  }

  _dev_info(dev, "%s (%lld Kbytes)\n", info->name, static_cast<long long>(mtd->size >> 10));
  return 0;
}

}  // namespace zavik
