// The raw NAND command layer: default bus accessors, the small- and
// large-page command sequencers, ready and status waits, the per-controller
// device lock, block erase and the factory bad-block marker.
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The commands whose column is a byte address even on a 16-bit bus.
bool nand_opcode_8bits(unsigned command) {
  switch (command) {
    case NAND_CMD_READID:
    case NAND_CMD_PARAM:
    case NAND_CMD_GET_FEATURES:
    case NAND_CMD_SET_FEATURES:
      return true;
    default:
      return false;
  }
}

// Interrupt context and oops printing must not sleep: the waits busy-poll.
bool nand_must_poll() { return in_interrupt() || oops_in_progress; }

}  // namespace

// ---- Default accessors ---------------------------------------------------------------

u8 nand_read_byte(mtd_info *mtd) { return static_cast<u8>(ioread8(mtd_to_nand(mtd)->io_addr_r)); }

// The bus carries the byte in the low half of the word.
u8 nand_read_byte16(mtd_info *mtd) { return static_cast<u8>(ioread16(mtd_to_nand(mtd)->io_addr_r) & 0xff); }

u16 nand_read_word(mtd_info *mtd) { return static_cast<u16>(ioread16(mtd_to_nand(mtd)->io_addr_r)); }

// Bytes go through the write_buf hook, so a driver that replaces only write_buf still receives
// them.
void nand_write_byte(mtd_info *mtd, u8 byte) { mtd_to_nand(mtd)->write_buf(mtd, &byte, 1); }

void nand_write_byte16(mtd_info *mtd, u8 byte) {
  // The byte zero-extended to a bus word, low byte first.
  u8 word[2] = {byte, 0};
  // The length is 2 because nand_write_buf16 halves it: a length of 1 would become 0 words and
  // send nothing.
  mtd_to_nand(mtd)->write_buf(mtd, word, 2);
}

void nand_write_buf(mtd_info *mtd, const u8 *buf, int len) { iowrite8_rep(mtd_to_nand(mtd)->io_addr_w, buf, len); }
void nand_read_buf(mtd_info *mtd, u8 *buf, int len) { ioread8_rep(mtd_to_nand(mtd)->io_addr_r, buf, len); }
// The length is given in bytes and halved to bus words, so it must be even: 5 bytes would go out
// as 2 words and lose the last one.
void nand_write_buf16(mtd_info *mtd, const u8 *buf, int len) {
  iowrite16_rep(mtd_to_nand(mtd)->io_addr_w, buf, len >> 1);
}
void nand_read_buf16(mtd_info *mtd, u8 *buf, int len) { ioread16_rep(mtd_to_nand(mtd)->io_addr_r, buf, len >> 1); }

void nand_select_chip(mtd_info *mtd, int chipnr) {
  nand_chip *chip = mtd_to_nand(mtd);
  switch (chipnr) {
    case -1:
      // A control change without NAND_NCE releases chip enable; no command byte goes out.
      chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_CTRL_CHANGE);
      break;
    // Selecting needs no bus access here, because the command sequencers raise chip enable with
    // their own control words.
    case 0:
      break;
    default:
      BUG();  // the default supports one chip
  }
}

namespace {

int nand_default_block_markbad(mtd_info *mtd, s64 ofs);
int nand_onfi_set_features(mtd_info *mtd, nand_chip *chip, int addr, u8 *subfeature_param);
int nand_onfi_get_features(mtd_info *mtd, nand_chip *chip, int addr, u8 *subfeature_param);

}  // namespace

// Hooks that a driver has already set are kept. The default cmdfunc is the small-page
// nand_command; a large-page chip needs nand_command_lp put in from elsewhere.
void nand_set_defaults(nand_chip *chip) {
  const bool busw = chip->options & NAND_BUSWIDTH_16;
  if (!chip->chip_delay)
    chip->chip_delay = 20;
  if (!chip->cmdfunc)
    chip->cmdfunc = nand_command;
  if (!chip->waitfunc)
    chip->waitfunc = nand_wait;
  if (!chip->select_chip)
    chip->select_chip = nand_select_chip;
  if (!chip->onfi_set_features)
    chip->onfi_set_features = nand_onfi_set_features;
  if (!chip->onfi_get_features)
    chip->onfi_get_features = nand_onfi_get_features;
  // The 8-bit defaults are replaced too, so a second call after bus-width
  // detection switches them.
  if (!chip->read_byte || chip->read_byte == nand_read_byte)
    chip->read_byte = busw ? nand_read_byte16 : nand_read_byte;
  if (!chip->read_word)
    chip->read_word = nand_read_word;
  if (!chip->block_bad)
    chip->block_bad = nand_block_bad;
  if (!chip->block_markbad)
    chip->block_markbad = nand_default_block_markbad;
  if (!chip->write_buf || chip->write_buf == nand_write_buf)
    chip->write_buf = busw ? nand_write_buf16 : nand_write_buf;
  if (!chip->write_byte || chip->write_byte == nand_write_byte)
    chip->write_byte = busw ? nand_write_byte16 : nand_write_byte;
  if (!chip->read_buf || chip->read_buf == nand_read_buf)
    chip->read_buf = busw ? nand_read_buf16 : nand_read_buf;
  if (!chip->scan_bbt)
    chip->scan_bbt = nand_default_bbt;
  // A chip with no controller set becomes its own, so the device lock can use chip->controller
  // without a null test. The wait queue is initialized only in this case; a controller set
  // beforehand must come with its queue ready.
  if (!chip->controller) {
    chip->controller = &chip->hwcontrol;
    chip->hwcontrol.active = nullptr;
    init_waitqueue_head(&chip->hwcontrol.wq);
  }
  if (!chip->buf_align)
    chip->buf_align = 1;
}

// ---- Waits ---------------------------------------------------------------------------

namespace {

// Busy-poll for up to 400 ms in 1 ms steps.
void panic_nand_wait_ready(mtd_info *mtd, unsigned long timeo) {
  nand_chip *chip = mtd_to_nand(mtd);
  // The loop counts its delays instead of reading jiffies, which may stand still in the contexts
  // that must poll.
  for (unsigned long i = 0; i < timeo; i++) {
    if (chip->dev_ready(mtd))
      break;
    mdelay(1);
  }
}

}  // namespace

// Calls dev_ready without a null test, so callers check the hook first, as both sequencers do. A
// timeout is logged but not returned.
void nand_wait_ready(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (nand_must_poll()) {
    panic_nand_wait_ready(mtd, 400);
    return;
  }
  const unsigned long timeo = jiffies + 40;  // 400 ms
  do {
    if (chip->dev_ready(mtd))
      return;
    cond_resched();
  } while (time_before(jiffies, timeo));
  // Look once more after the deadline: cond_resched may have kept this task off the CPU past it
  // while the chip became ready.
  if (!chip->dev_ready(mtd)) {
    // At most 10 messages in 500 ticks, which is 5 seconds at the 10 ms tick used above.
    static DEFINE_RATELIMIT_STATE(rs, 5 * 100, 10);
    if (__ratelimit(&rs))
      pr_warn("nand: timeout while waiting for chip to become ready\n");
  }
}

namespace {

// Poll the status byte for READY for up to timeo_ms (used without a busy line).
void nand_wait_status_ready(mtd_info *mtd, unsigned long timeo_ms) {
  nand_chip *chip = mtd_to_nand(mtd);
  // Milliseconds are rounded up to 10 ms ticks, so 250 gives 25 and a timeout of 1 still gives one
  // tick instead of none.
  const unsigned long timeo = jiffies + (timeo_ms + 9) / 10;
  do {
    // The STATUS command must already be on the bus; only then does a data read return the status
    // byte.
    if (chip->read_byte(mtd) & NAND_STATUS_READY)
      break;
  } while (time_before(jiffies, timeo));
}

// Waits out the time a chip needs between a column change and the first data cycle. tCCS_min is in
// picoseconds, so 200000 becomes a 200 ns delay; without a known timing the wait is 500 ns.
void nand_ccs_delay(nand_chip *chip) {
  if (!(chip->options & NAND_WAIT_TCCS))
    return;
  if (chip->data_interface && chip->data_interface->sdr.tCCS_min)
    ndelay(chip->data_interface->sdr.tCCS_min / 1000);
  else
    ndelay(500);
}

// RESET's completion, shared by both sequencers.
void nand_reset_wait(mtd_info *mtd, unsigned ctrl_none) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (chip->dev_ready) {
    // The ready line takes a moment to fall after the command. Polled at once, it could still show
    // the old ready state and end the wait too early.
    ndelay(100);
    nand_wait_ready(mtd);
    return;
  }
  udelay(static_cast<unsigned long>(chip->chip_delay));
  // STATUS is sent with cmd_ctrl directly, since this runs inside cmdfunc, and the status byte is
  // then polled in place of the missing ready line.
  chip->cmd_ctrl(mtd, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
  chip->cmd_ctrl(mtd, NAND_CMD_NONE, ctrl_none);
  nand_wait_status_ready(mtd, 250);
}

}  // namespace

// Sends the command, one column cycle and two or three row cycles, then does whatever wait the
// command needs. A column or page_addr of -1 leaves out its cycles. The chip must already be
// selected.
void nand_command(mtd_info *mtd, unsigned command, int column, int page_addr) {
  nand_chip *chip = mtd_to_nand(mtd);
  unsigned ctrl = NAND_CTRL_CLE | NAND_CTRL_CHANGE;

  // A small-page chip programs the area its last read command pointed to, so that command goes
  // first. With 512-byte pages, column 100 uses READ0, column 300 uses READ1 with column 44, and
  // column 520 uses READOOB with column 8.
  if (command == static_cast<unsigned>(NAND_CMD_SEQIN)) {
    int readcmd;
    if (column >= static_cast<int>(mtd->writesize)) {
      column -= mtd->writesize;
      readcmd = NAND_CMD_READOOB;
    } else if (column < 256) {
      readcmd = NAND_CMD_READ0;
    } else {
      column -= 256;
      readcmd = NAND_CMD_READ1;
    }
    chip->cmd_ctrl(mtd, readcmd, ctrl);
    // NAND_CTRL_CHANGE marks a change of the control lines; it is cleared while the following
    // cycles use the same lines.
    ctrl &= ~NAND_CTRL_CHANGE;
  }
  if (command != static_cast<unsigned>(NAND_CMD_NONE))
    chip->cmd_ctrl(mtd, static_cast<int>(command), ctrl);

  ctrl = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
  if (column != -1) {
    // A 16-bit chip counts its column in words, so the byte column is halved, except for commands
    // whose address is a plain byte.
    if ((chip->options & NAND_BUSWIDTH_16) && !nand_opcode_8bits(command))
      column >>= 1;
    chip->cmd_ctrl(mtd, column, ctrl);
    ctrl &= ~NAND_CTRL_CHANGE;
  }
  if (page_addr != -1) {
    chip->cmd_ctrl(mtd, page_addr & 0xff, ctrl);
    ctrl &= ~NAND_CTRL_CHANGE;
    chip->cmd_ctrl(mtd, (page_addr >> 8) & 0xff, ctrl);
    // Two row cycles reach 65536 pages, which is 32 MiB at 512 bytes each; a larger chip needs the
    // third.
    if (chip->chipsize > (32u << 20))
      chip->cmd_ctrl(mtd, (page_addr >> 16) & 0xff, ctrl);
  }
  // Drops the command and address latches but keeps the chip enabled for the data or status cycles
  // that follow.
  chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

  switch (static_cast<int>(command)) {
    case NAND_CMD_NONE:
    // Program and erase are not waited for here: the caller runs waitfunc, which also fetches the
    // pass or fail status.
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
      return;
    case NAND_CMD_RESET:
      nand_reset_wait(mtd, NAND_NCE | NAND_CTRL_CHANGE);
      return;
    case NAND_CMD_READ0:
      // READ0 without an address leaves status mode.
      if (column == -1 && page_addr == -1)
        return;
      [[fallthrough]];
    default:
      if (!chip->dev_ready) {
        // Without a ready line, the fixed chip_delay has to cover the array access.
        udelay(static_cast<unsigned long>(chip->chip_delay));
        return;
      }
  }
  // As in the reset wait, give the line time to go busy before the first poll.
  ndelay(100);
  nand_wait_ready(mtd);
}

// Large-page counterpart of nand_command, with two column cycles and a second command byte for
// reads. It has the same -1 convention and also needs the chip selected.
void nand_command_lp(mtd_info *mtd, unsigned command, int column, int page_addr) {
  nand_chip *chip = mtd_to_nand(mtd);

  // Large-page chips have no separate OOB read: the spare bytes follow the data in the column
  // space. With 2048-byte pages, OOB column 0 becomes READ0 at column 2048.
  if (command == static_cast<unsigned>(NAND_CMD_READOOB)) {
    column += mtd->writesize;
    command = NAND_CMD_READ0;
  }
  if (command != static_cast<unsigned>(NAND_CMD_NONE))
    chip->cmd_ctrl(mtd, static_cast<int>(command), NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);

  if (column != -1 || page_addr != -1) {
    unsigned ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
    if (column != -1) {
      if ((chip->options & NAND_BUSWIDTH_16) && !nand_opcode_8bits(command))
        column >>= 1;
      chip->cmd_ctrl(mtd, column, ctrl);
      ctrl &= ~NAND_CTRL_CHANGE;
      // Commands such as READID take a single address byte, so the high column cycle is left out
      // for them.
      if (!nand_opcode_8bits(command))
        chip->cmd_ctrl(mtd, column >> 8, ctrl);
    }
    if (page_addr != -1) {
      chip->cmd_ctrl(mtd, page_addr & 0xff, ctrl);
      ctrl &= ~NAND_CTRL_CHANGE;
      chip->cmd_ctrl(mtd, (page_addr >> 8) & 0xff, NAND_NCE | NAND_ALE);
      // With 2048-byte pages, two row cycles reach 128 MiB; beyond that the third is sent.
      if (chip->chipsize > (128u << 20))
        chip->cmd_ctrl(mtd, (page_addr >> 16) & 0xff, NAND_NCE | NAND_ALE);
    }
  }
  chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

  switch (static_cast<int>(command)) {
    case NAND_CMD_NONE:
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
      return;
    // The page is already open, so only the column-change time has to pass before data goes in.
    case NAND_CMD_RNDIN:
      nand_ccs_delay(chip);
      return;
    case NAND_CMD_RESET:
      nand_reset_wait(mtd, NAND_NCE | NAND_CTRL_CHANGE);
      return;
    case NAND_CMD_RNDOUT:
      // The new column takes effect with this second command byte; data may be read once the
      // column-change delay is over.
      chip->cmd_ctrl(mtd, NAND_CMD_RNDOUTSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
      chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
      nand_ccs_delay(chip);
      return;
    case NAND_CMD_READ0:
      // READ0 without an address only returns the chip from status to data output, so no READSTART
      // may follow.
      if (column == -1 && page_addr == -1)
        return;
      // READSTART begins the load from the array into the page register, and the wait below covers
      // that load.
      chip->cmd_ctrl(mtd, NAND_CMD_READSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
      chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
      [[fallthrough]];
    default:
      if (!chip->dev_ready) {
        udelay(static_cast<unsigned long>(chip->chip_delay));
        return;
      }
  }
  ndelay(100);
  nand_wait_ready(mtd);
}

// Waits for a program, erase or feature write to end and returns the raw status byte, in which
// callers test NAND_STATUS_FAIL. STATUS is sent even when a ready line exists, because the final
// read_byte needs the chip in status mode.
int nand_wait(mtd_info *mtd, nand_chip *chip) {
  ndelay(100);  // tWB
  chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);

  auto done = [&] {
    if (chip->dev_ready)
      return chip->dev_ready(mtd) != 0;
    return (chip->read_byte(mtd) & NAND_STATUS_READY) != 0;
  };
  if (nand_must_poll()) {
    for (int i = 0; i < 400 && !done(); i++)
      mdelay(1);
  } else {
    const unsigned long timeo = jiffies + 40;
    do {
      if (done())
        break;
      cond_resched();
    } while (time_before(jiffies, timeo));
  }
  const int status = chip->read_byte(mtd);
  // On a timeout the busy status is still returned after the warning; there is no separate error
  // code.
  WARN_ON(!(status & NAND_STATUS_READY));
  return status;
}

// Returns 1 when the chip is write-protected. The status bit works the other way round: it is set
// while writing is allowed. Chips flagged NAND_BROKEN_XD are taken as writable without asking.
int nand_check_wp(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (chip->options & NAND_BROKEN_XD)
    return 0;
  chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
  return (chip->read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

// ---- Features and timings --------------------------------------------------------------

namespace {

// The feature address travels as the column, which SET_FEATURES keeps as a byte address on a
// 16-bit bus. The parameters are sent one byte at a time, and then waitfunc collects the result.
int nand_onfi_set_features(mtd_info *mtd, nand_chip *chip, int addr, u8 *subfeature_param) {
  if (!onfi_feature_supported(chip))
    return -EINVAL;
  chip->cmdfunc(mtd, NAND_CMD_SET_FEATURES, addr, -1);
  for (int i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; i++)
    chip->write_byte(mtd, subfeature_param[i]);
  const int status = chip->waitfunc(mtd, chip);
  return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_onfi_get_features(mtd_info *mtd, nand_chip *chip, int addr, u8 *subfeature_param) {
  if (!onfi_feature_supported(chip))
    return -EINVAL;
  // Both sequencers wait after GET_FEATURES, so the parameter bytes can be read straight away.
  chip->cmdfunc(mtd, NAND_CMD_GET_FEATURES, addr, -1);
  for (int i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; i++)
    subfeature_param[i] = chip->read_byte(mtd);
  return 0;
}

}  // namespace

// Shares the signature of both feature hooks. Installed before nand_set_defaults, it stays, since
// only null hooks are filled.
int nand_onfi_get_set_features_notsupp(mtd_info *, nand_chip *, int, u8 *) { return -ENOTSUPP; }

// Applies the chip's chosen timing set to the controller.
int nand_setup_data_interface(nand_chip *chip, int chipnr) {
  mtd_info *mtd = nand_to_mtd(chip);
  if (!chip->setup_data_interface || !chip->data_interface)
    return 0;
  // The chip changes mode before the controller does. If it refuses, the function returns early
  // and the controller keeps its old timing, so the two still match.
  if (onfi_feature_supported(chip)) {
    // The first byte holds the timing mode; the initializer sets the rest to zero.
    u8 tmode_param[ONFI_SUBFEATURE_PARAM_LEN] = {static_cast<u8>(chip->onfi_timing_mode_default)};
    int ret = chip->onfi_set_features(mtd, chip, ONFI_FEATURE_ADDR_TIMING_MODE, tmode_param);
    if (ret)
      return ret;
  }
  return chip->setup_data_interface(mtd, chipnr, chip->data_interface);
}

int nand_reset(nand_chip *chip, int chipnr) {
  mtd_info *mtd = nand_to_mtd(chip);
  // A reset chip answers in its basic timing mode, so the controller goes back to mode 0 before
  // RESET is sent.
  if (chip->setup_data_interface) {
    int ret = chip->setup_data_interface(mtd, chipnr, nand_get_default_data_interface());
    if (ret) {
      pr_err("nand: Failed to configure data interface to SDR timing mode 0\n");
      return ret;
    }
  }
  chip->select_chip(mtd, chipnr);
  chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
  chip->select_chip(mtd, -1);

  // The chip is selected anew because nand_setup_data_interface may send it a feature command.
  chip->select_chip(mtd, chipnr);
  int ret = nand_setup_data_interface(chip, chipnr);
  chip->select_chip(mtd, -1);
  return ret;
}

// ---- The device lock ----------------------------------------------------------------------

int nand_get_device(mtd_info *mtd, nand_state new_state) {
  nand_chip *chip = mtd_to_nand(mtd);
  nand_hw_control *ctrl = chip->controller;
  for (;;) {
    // active names the chip that holds the controller, so chips sharing one controller take turns.
    // The lock is not recursive: a caller that already holds it would sleep here waiting for
    // itself.
    if (!ctrl->active)
      ctrl->active = chip;
    if (ctrl->active == chip && chip->state == nand_state::ready) {
      chip->state = new_state;
      return 0;
    }
    // Lets several chips on one controller suspend together: once the holder is suspended, the
    // others just record the state without taking over the controller.
    if (new_state == nand_state::suspended && ctrl->active->state == nand_state::suspended) {
      chip->state = nand_state::suspended;
      return 0;
    }
    DEFINE_WAIT(wait);
    prepare_to_wait(&ctrl->wq, &wait, TASK_UNINTERRUPTIBLE);
    schedule();
    // Being woken does not grant the lock, so the loop tests the owner and the state again.
    finish_wait(&ctrl->wq, &wait);
  }
}

void nand_release_device(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  chip->controller->active = nullptr;
  chip->state = nand_state::ready;
  // An exclusive count of 0 wakes all waiters; each checks again, and those that find the device
  // taken go back to sleep.
  __wake_up(&chip->controller->wq, TASK_NORMAL, 0, nullptr);
}

// ---- Erase ----------------------------------------------------------------------------------

namespace {

// The page counts from the start of the selected chip. ERASE1 carries only the row address and
// ERASE2 starts the erase; the raw status byte is returned.
int single_erase(mtd_info *mtd, int page) {
  nand_chip *chip = mtd_to_nand(mtd);
  chip->cmdfunc(mtd, NAND_CMD_ERASE1, -1, page);
  chip->cmdfunc(mtd, NAND_CMD_ERASE2, -1, -1);
  return chip->waitfunc(mtd, chip);
}

}  // namespace

// A const object has internal linkage by default in C++; extern makes this pointer reachable from
// other source files while the function itself stays local.
extern int (*const nand_single_erase)(mtd_info *, int) = single_erase;

namespace {

bool erase_misaligned(nand_chip *chip, erase_info *instr) {
  // With phys_erase_shift 17 the mask is 0x1ffff, so address and length must be multiples of 128
  // KiB.
  const u64 mask = (1ull << chip->phys_erase_shift) - 1;
  return (instr->addr & mask) || (instr->len & mask);
}

}  // namespace

// Erases block by block under the device lock and stops at the first failure. A nonzero allowbbt
// lets the bad-block code erase the blocks reserved for its own tables. Must be called without the
// lock held.
int nand_erase_nand(mtd_info *mtd, erase_info *instr, int allowbbt) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (erase_misaligned(chip, instr))
    return -EINVAL;

  (void)nand_get_device(mtd, nand_state::erasing);
  // page counts across all chips; masking it with pagemask gives the page within one chip.
  int page = static_cast<int>(instr->addr >> chip->page_shift);
  int chipnr = static_cast<int>(instr->addr >> chip->chip_shift);
  const int pages_per_block = 1 << (chip->phys_erase_shift - chip->page_shift);
  int ret = 0;

  chip->select_chip(mtd, chipnr);
  if (nand_check_wp(mtd)) {
    instr->state = MTD_ERASE_FAILED;
    ret = -EIO;
    goto erase_exit;
  }

  {
    u64 len = instr->len;
    instr->state = MTD_ERASING;
    while (len) {
      const s64 ofs = static_cast<s64>(page) << chip->page_shift;
      // A read error from block_bad is nonzero and so counts as bad: a block whose marker cannot
      // be read is not erased.
      const bool bad = chip->bbt ? nand_isbad_bbt(mtd, ofs, allowbbt) : chip->block_bad(mtd, ofs);
      if (bad) {
        pr_warn("nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand", page);
        instr->state = MTD_ERASE_FAILED;
        ret = -EIO;
        goto erase_exit;
      }
      // The cached page goes with its block.
      if (page <= chip->pagebuf && chip->pagebuf < page + pages_per_block)
        chip->pagebuf = -1;

      const int status = chip->erase(mtd, page & chip->pagemask);
      if (status & NAND_STATUS_FAIL) {
        instr->state = MTD_ERASE_FAILED;
        instr->fail_addr = static_cast<u64>(page) << chip->page_shift;
        ret = -EIO;
        goto erase_exit;
      }
      len -= 1ull << chip->phys_erase_shift;
      page += pages_per_block;
      // A page number that is zero within its chip means the next chip starts here. The test of
      // len avoids selecting a chip beyond the last block.
      if (len && !(page & chip->pagemask)) {
        chipnr++;
        chip->select_chip(mtd, -1);
        chip->select_chip(mtd, chipnr);
      }
    }
    instr->state = MTD_ERASE_DONE;
  }

erase_exit:
  chip->select_chip(mtd, -1);
  nand_release_device(mtd);
  // The callback runs only on success and after the release, so it may use the device itself.
  if (!ret)
    mtd_erase_callback(instr);
  return ret;
}

namespace {

int nand_erase(mtd_info *mtd, erase_info *instr) { return nand_erase_nand(mtd, instr, 0); }

}  // namespace

// ---- Bad-block markers ------------------------------------------------------------------------

int nand_block_bad(mtd_info *mtd, s64 ofs) {
  // Reads the marker from the block's OOB: 1 means bad, 0 good, and a negative value a failed
  // read. It takes no lock and selects no chip, so the caller must have done both.
  nand_chip *chip = mtd_to_nand(mtd);
  if (chip->bbt_options & NAND_BBT_SCANLASTPAGE)
    ofs += mtd->erasesize - mtd->writesize;
  int page = static_cast<int>(ofs >> chip->page_shift) & chip->pagemask;

  for (int i = 0; i < ((chip->bbt_options & NAND_BBT_SCAN2NDPAGE) ? 2 : 1); i++, page++) {
    int res = chip->ecc.read_oob(mtd, chip, page);
    if (res < 0)
      return res;
    const u8 bad = chip->oob_poi[chip->badblockpos];
    int isbad;
    if (chip->badblockbits == 8)
      isbad = bad != 0xFF;
    else
      isbad = static_cast<int>(hweight8(bad)) < chip->badblockbits;
    if (isbad)
      return 1;
  }
  return 0;
}

namespace {

int nand_default_block_markbad(mtd_info *mtd, s64 ofs) {
  nand_chip *chip = mtd_to_nand(mtd);
  // Zero bytes are the marker: they differ from the 0xFF of a good block in every bit.
  u8 buf[2] = {0, 0};
  mtd_oob_ops ops = {};
  ops.datbuf = nullptr;
  ops.oobbuf = buf;
  ops.ooboffs = static_cast<u32>(chip->badblockpos);
  if (chip->options & NAND_BUSWIDTH_16) {
    // A 16-bit bus writes whole words, so the offset is made even and two bytes go out: position 5
    // is written as bytes 4 and 5.
    ops.ooboffs &= ~1u;
    ops.len = ops.ooblen = 2;
  } else {
    ops.len = ops.ooblen = 1;
  }
  ops.mode = MTD_OPS_PLACE_OOB;

  if (chip->bbt_options & NAND_BBT_SCANLASTPAGE)
    ofs += mtd->erasesize - mtd->writesize;
  int ret = 0;
  int i = 0;
  do {
    int res = nand_do_write_oob_locked(mtd, ofs, &ops);
    // The first error is kept, but the second page is still tried, since one written marker is
    // enough for the scan.
    if (!ret)
      ret = res;
    i++;
    ofs += mtd->writesize;
  } while ((chip->bbt_options & NAND_BBT_SCAN2NDPAGE) && i < 2);
  return ret;
}

}  // namespace

int nand_block_isbad(mtd_info *mtd, s64 offs) {
  nand_chip *chip = mtd_to_nand(mtd);
  (void)nand_get_device(mtd, nand_state::reading);
  const int chipnr = static_cast<int>(offs >> chip->chip_shift);
  chip->select_chip(mtd, chipnr);
  // allowbbt is 0, so blocks holding the tables are reported as bad and users stay away from them.
  int ret = chip->bbt ? nand_isbad_bbt(mtd, offs, 0) : chip->block_bad(mtd, offs);
  chip->select_chip(mtd, -1);
  nand_release_device(mtd);
  return ret;
}

int nand_block_markbad(mtd_info *mtd, s64 ofs) {
  nand_chip *chip = mtd_to_nand(mtd);
  // The marker belongs to the block, wherever in it the caller points: the
  // erase and the start-up scan both work on the block's first page.
  ofs &= ~((s64{1} << chip->phys_erase_shift) - 1);
  // The check, the erase and the marker write each take the device lock themselves, so it must not
  // be held on entry. A block reserved for the tables also counts as bad and is left untouched.
  int ret = nand_block_isbad(mtd, ofs);
  if (ret) {
    // Already bad: nothing to do.
    return ret > 0 ? 0 : ret;
  }
  int res = 0;
  if (!(chip->bbt_options & NAND_BBT_NO_OOB_BBM)) {
    // Erase first, so the marker goes into clean OOB. The result is ignored because a worn block
    // may well refuse to erase, and the marker is still worth trying.
    erase_info einfo = {};
    einfo.mtd = mtd;
    einfo.addr = static_cast<u64>(ofs);
    einfo.len = 1ull << chip->phys_erase_shift;
    (void)nand_erase_nand(mtd, &einfo, 0);

    (void)nand_get_device(mtd, nand_state::writing);
    ret = chip->block_markbad(mtd, ofs);
    nand_release_device(mtd);
  }
  if (chip->bbt) {
    // The table is updated even when the marker write failed, so the block is known as bad either
    // way; the earlier error is still the one returned.
    res = nand_markbad_bbt(mtd, ofs);
    if (!ret)
      ret = res;
  }
  if (!ret)
    mtd->ecc_stats.badblocks++;
  return ret;
}

namespace {

int nand_block_isreserved(mtd_info *mtd, s64 ofs) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (!chip->bbt)
    return 0;
  return nand_isreserved_bbt(mtd, ofs);
}

// Upper bound for a range: each die it touches counts in full. With 2048 blocks and at most 40 bad
// ones per die, blocks 2000 to 2100 touch two dies and give 80. len must not be 0, as the last
// byte is found by subtracting 1.
int nand_max_bad_blocks(mtd_info *mtd, s64 ofs, size_t len) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (!chip->max_bb_per_die || !chip->blocks_per_die)
    return -ENOTSUPP;
  const u32 first_block = static_cast<u32>(ofs >> chip->phys_erase_shift);
  const u32 last_block = static_cast<u32>((static_cast<u64>(ofs) + len - 1) >> chip->phys_erase_shift);
  const u32 first_die = first_block / chip->blocks_per_die;
  const u32 last_die = last_block / chip->blocks_per_die;
  return static_cast<int>(chip->max_bb_per_die * (last_die - first_die + 1));
}

// Getting the lock means that the operation in progress has ended; nothing else needs flushing
// here.
void nand_sync(mtd_info *mtd) {
  (void)nand_get_device(mtd, nand_state::syncing);
  nand_release_device(mtd);
}

// The lock stays held after the return, so other users sleep until nand_resume releases it.
int nand_suspend(mtd_info *mtd) { return nand_get_device(mtd, nand_state::suspended); }

void nand_resume(mtd_info *mtd) {
  nand_chip *chip = mtd_to_nand(mtd);
  if (chip->state == nand_state::suspended)
    nand_release_device(mtd);
  else
    pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
}

// Nothing here releases the lock again, so later operations cannot start while the system goes
// down.
void nand_shutdown(mtd_info *mtd) { (void)nand_get_device(mtd, nand_state::suspended); }

}  // namespace

// The MTD operations of the command layer, and those of the page layer.
void nand_install_mtd_ops(mtd_info *mtd) {
  mtd->_erase = nand_erase;
  mtd->_point = nullptr;
  mtd->_unpoint = nullptr;
  mtd->_sync = nand_sync;
  mtd->_lock = nullptr;
  mtd->_unlock = nullptr;
  mtd->_suspend = nand_suspend;
  mtd->_resume = nand_resume;
  mtd->_reboot = nand_shutdown;
  mtd->_block_isreserved = nand_block_isreserved;
  mtd->_block_isbad = nand_block_isbad;
  mtd->_block_markbad = nand_block_markbad;
  mtd->_max_bad_blocks = nand_max_bad_blocks;
  nand_install_mtd_io_ops(mtd);
}

}  // namespace zavik
