// The NAND flash controller of the AR934x and QCA95xx SoCs ("ar934x-nfc").
// The controller runs a whole NAND operation by itself from a command word
// with a sequence code: command bytes, address cycles and the data phase,
// which moves through a DMA buffer in memory, with an interrupt at the end.
// The driver turns each command of the NAND layer into one such operation
// and serves the byte and buffer accessors from the DMA buffer; ECC is the
// software Hamming code.
#include <asm/mach-ath79/dev-flash.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/dmapool.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/panic.h>
#include <zavik/platform_device.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// Commands enter through nfc_cmdfunc, which either starts an operation at once or, for SEQIN and
// ERASE1, only stores the address for the PAGEPROG or ERASE2 that follows. Reads, ID reads and
// page writes go through nfc_do_rw_command, which programs the registers, waits for the interrupt
// and the DMA, and restarts the hardware before trying again. Other commands poll the ready status
// instead. The accessors and the commands share the DMA buffer and its cursor buf_index, so a
// command must come before its data is fetched. Probing starts with a tiny buffer for the chip ID
// and swaps it once the geometry is known.
constexpr u32 NFC_REG_CMD = 0x00;
constexpr u32 NFC_REG_CTRL = 0x04;
constexpr u32 NFC_REG_STATUS = 0x08;
constexpr u32 NFC_REG_INT_MASK = 0x0c;
constexpr u32 NFC_REG_INT_STATUS = 0x10;
constexpr u32 NFC_REG_ECC_CTRL = 0x14;
constexpr u32 NFC_REG_ECC_OFFSET = 0x18;
constexpr u32 NFC_REG_ADDR0_0 = 0x1c;
constexpr u32 NFC_REG_ADDR0_1 = 0x24;
constexpr u32 NFC_REG_SPARE_SIZE = 0x30;
constexpr u32 NFC_REG_DMA_ADDR = 0x64;
constexpr u32 NFC_REG_DMA_COUNT = 0x68;
constexpr u32 NFC_REG_DMA_CTRL = 0x6c;
constexpr u32 NFC_REG_MEM_CTRL = 0x80;
constexpr u32 NFC_REG_DATA_SIZE = 0x84;
constexpr u32 NFC_REG_READ_STATUS = 0x88;
constexpr u32 NFC_REG_TIME_SEQ = 0x8c;
constexpr u32 NFC_REG_TIMINGS_ASYN = 0x90;
constexpr u32 NFC_REG_TIMINGS_SYN = 0x94;
constexpr u32 NFC_REG_TIME_MODE = 0xa0;
constexpr u32 NFC_REG_GEN_SEQ_CTRL = 0xb4;

constexpr u32 NFC_CMD_DMA = 0x40;
constexpr u32 NFC_CMD_SEQ_READ_ID = 0x21;
constexpr u32 NFC_CMD_SEQ_STATUS = 0x24;
constexpr u32 NFC_CMD_SEQ_READ_LP = 0x2a;
constexpr u32 NFC_CMD_SEQ_READ_SP = 0x32;
constexpr u32 NFC_CMD_SEQ_WRITE = 0x0c;
constexpr u32 NFC_CMD_SEQ_ERASE = 0x0e;

constexpr u32 NFC_CTRL_ADDR_CYCLE0_MASK = 0x7;
constexpr u32 NFC_CTRL_INT_EN = 0x10;
constexpr unsigned NFC_CTRL_BLOCK_SHIFT = 6;
constexpr unsigned NFC_CTRL_PAGE_SHIFT = 8;
constexpr u32 NFC_CTRL_CUSTOM_SIZE_EN = 0x800;
constexpr unsigned NFC_CTRL_ADDR_CYCLE1_SHIFT = 18;
constexpr u32 NFC_CTRL_ADDR_CYCLE1_MASK = 0x3u << NFC_CTRL_ADDR_CYCLE1_SHIFT;
constexpr u32 NFC_CTRL_SMALL_PAGE = 0x200000;

constexpr u32 NFC_INT_CMD_END = 0x10;
constexpr u32 NFC_DMA_CTRL_READ = 0xcc;
constexpr u32 NFC_DMA_CTRL_WRITE = 0x8c;
constexpr u32 NFC_DMA_CTRL_READY = 0x1;

constexpr u32 NFC_TIME_SEQ_DEFAULT = 0x7fff;
constexpr u32 NFC_TIMINGS_ASYN_DEFAULT = 0x22;
constexpr u32 NFC_TIMINGS_SYN_DEFAULT = 0xf;
constexpr u32 NFC_MEM_CTRL_DEFAULT = 0xff00;
constexpr u32 NFC_GEN_SEQ_CTRL_SMALL_PAGE = 0x30043;

constexpr unsigned long NFC_TIMEOUT_TICKS = 3;  // 30 ms at 100 Hz
// Counts the first try too, so a failing operation is repeated up to 20 times.
constexpr int NFC_DMA_ATTEMPTS = 21;
// Enough for the ID read, the one DMA transfer needed before the page size is known;
// nfc_send_readid uses it as its length.
constexpr int NFC_INITIAL_BUF_SIZE = 8;

struct ar934x_nfc {
  // Must stay the first member: mtd_to_nfc casts a pointer to it straight to the enclosing
  // structure.
  nand_chip nand_chip;
  device *parent;
  void __iomem *base;
  void (*select_chip)(int chip_no);
  bool swap_dma;
  int irq;
  wait_queue_head irq_waitq;
  // Set by a real interrupt and used up by the next empty one, which then passes without a
  // warning.
  bool spurious_irq_expected;
  // Passed from the interrupt handler to the waiter; nfc_do_rw_command clears it after each wait,
  // so an old end-of-command flag cannot satisfy the next attempt.
  u32 irq_status;
  // The geometry part of the control word. Operations start from it and add or change bits in a
  // local copy.
  u32 ctrl_reg;
  u32 ecc_ctrl_reg;
  u32 ecc_offset_reg;
  bool small_page;
  unsigned addr_count0;
  unsigned addr_count1;
  u8 *buf;
  dma_addr_t buf_dma;
  int buf_size;
  // Cursor of the next byte for the accessors. After SEQIN and the buffer writes it is also the
  // number of bytes to program.
  int buf_index;
  bool read_id;
  int erase1_page_addr;
  // Page and command of the last large-page read, kept so that RNDOUT can repeat it.
  int rndout_page_addr;
  int rndout_read_cmd;
  // Stored by SEQIN and used by nfc_write_page; on small pages the column is already relative to
  // the region that seqin_read_cmd selects.
  int seqin_page_addr;
  int seqin_column;
  int seqin_read_cmd;
};

ar934x_nfc *mtd_to_nfc(mtd_info *mtd) { return reinterpret_cast<ar934x_nfc *>(mtd_to_nand(mtd)); }
mtd_info *nfc_to_mtd(ar934x_nfc *nfc) { return nand_to_mtd(&nfc->nand_chip); }

void nfc_wr(ar934x_nfc *nfc, u32 reg, u32 val) {
  *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(nfc->base) + reg) = val;
}
u32 nfc_rr(ar934x_nfc *nfc, u32 reg) { return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(nfc->base) + reg); }

// Sleeping is allowed only in plain task context; a panic-time write runs
// with interrupts off and must poll.
bool nfc_may_sleep() { return !oops_in_progress && !in_interrupt() && !irqs_disabled(); }

// Polls cond for the controller's time-out: on the tick clock when it runs,
// else in counted 10 µs steps.
template <typename F>
bool nfc_poll(F cond) {
  if (nfc_may_sleep()) {
    const unsigned long timeout = jiffies + NFC_TIMEOUT_TICKS;
    while (time_before(jiffies, timeout)) {
      if (cond())
        return true;
      (void)cond_resched();
    }
  } else {
    // 3 * 10000 / 10 gives 3000 steps of 10 µs, the same 30 ms as three ticks at 100 Hz. jiffies
    // cannot serve here, since it may stand still with interrupts off.
    for (unsigned i = 0; i < NFC_TIMEOUT_TICKS * 10000 / 10; i++) {
      if (cond())
        return true;
      udelay(10);
    }
  }
  // One last look after the deadline: the task may have been scheduled away past it while the
  // condition came true.
  return cond();
}

bool nfc_is_ready(ar934x_nfc *nfc) { return (nfc_rr(nfc, NFC_REG_STATUS) & 0xff) == 0xff; }

int nfc_wait_dev_ready(ar934x_nfc *nfc) {
  return nfc_poll([nfc] { return nfc_is_ready(nfc); }) ? 0 : -ETIMEDOUT;
}

// Sends a bare command without address or data. The control word goes out without the interrupt
// enable bit, so completion is seen by polling the ready status.
int nfc_send_cmd(ar934x_nfc *nfc, unsigned command) {
  nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
  nfc_wr(nfc, NFC_REG_CTRL, nfc->ctrl_reg);
  // The command byte sits in bits 8 to 15, so RESET (0xff) is sent as 0xff00. Reading the register
  // back pushes the write out to the device before the polling begins.
  nfc_wr(nfc, NFC_REG_CMD, (command & 0xff) << 8);
  (void)nfc_rr(nfc, NFC_REG_CMD);
  return nfc_wait_dev_ready(nfc);
}

// Waits for the end-of-command interrupt: on the wait queue, or by reading
// the status register when sleeping is not allowed.
bool nfc_wait_for_irq(ar934x_nfc *nfc) {
  // The condition is tested before sleeping, so an interrupt that came before this call is not
  // missed.
  if (nfc_may_sleep())
    return wait_event_timeout(nfc->irq_waitq, nfc->irq_status & NFC_INT_CMD_END, NFC_TIMEOUT_TICKS) != 0;
  return nfc_poll([nfc] {
    // If the handler did run, it has already cleared the status register, and this flag is the
    // only trace of the event.
    if (nfc->irq_status & NFC_INT_CMD_END)
      return true;
    const u32 st = nfc_rr(nfc, NFC_REG_INT_STATUS) & nfc_rr(nfc, NFC_REG_INT_MASK);
    if (!(st & NFC_INT_CMD_END))
      return false;
    // Acknowledged here in place of the handler; otherwise the interrupt would still be pending
    // when interrupts come back on.
    nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
    (void)nfc_rr(nfc, NFC_REG_INT_STATUS);
    return true;
  });
}

void nfc_hw_init(ar934x_nfc *nfc) {
  auto *pdata = static_cast<ar934x_nfc_platform_data *>(dev_get_platdata(nfc->parent));
  if (pdata->hw_reset) {
    pdata->hw_reset(true);
    pdata->hw_reset(false);
  }
  nfc_wr(nfc, NFC_REG_TIME_SEQ, NFC_TIME_SEQ_DEFAULT);
  nfc_wr(nfc, NFC_REG_TIMINGS_ASYN, NFC_TIMINGS_ASYN_DEFAULT);
  nfc_wr(nfc, NFC_REG_TIMINGS_SYN, NFC_TIMINGS_SYN_DEFAULT);
  nfc_wr(nfc, NFC_REG_MEM_CTRL, NFC_MEM_CTRL_DEFAULT);
  nfc_wr(nfc, NFC_REG_TIME_MODE, 0);
  // Drops any geometry held in ctrl_reg, which is why nfc_restart saves the word before calling
  // here and puts it back afterwards.
  nfc->ctrl_reg = NFC_CTRL_CUSTOM_SIZE_EN;
  nfc_wr(nfc, NFC_REG_CTRL, nfc->ctrl_reg);
  if (nfc->small_page)
    nfc_wr(nfc, NFC_REG_GEN_SEQ_CTRL, NFC_GEN_SEQ_CTRL_SMALL_PAGE);
}

void nfc_select_chip(mtd_info *mtd, int chip_no) {
  ar934x_nfc *nfc = mtd_to_nfc(mtd);
  if (nfc->select_chip)
    nfc->select_chip(chip_no);
}

// After a lost operation: reset the controller and the chip, keeping the
// geometry in the control word.
void nfc_restart(ar934x_nfc *nfc) {
  // The chip is deselected while the controller is set up again. Chip 0 is the right one to select
  // afterwards because the probe scans for a single chip.
  if (nfc->select_chip)
    nfc->select_chip(-1);
  const u32 ctrl_reg = nfc->ctrl_reg;
  nfc_hw_init(nfc);
  nfc->ctrl_reg = ctrl_reg;
  nfc_select_chip(nfc_to_mtd(nfc), 0);
  (void)nfc_send_cmd(nfc, NAND_CMD_RESET);
}

// Packs the address cycles into two registers. A page of -1 gives zeros, as the ID read needs; a
// column of -1 gives a page address alone, as the erase needs.
void nfc_get_addr(ar934x_nfc *nfc, int column, int page_addr, u32 *addr0, u32 *addr1) {
  u32 a0 = 0, a1 = 0;
  if (page_addr == -1) {
    // No address cycles of a page.
  } else if (column == -1) {
    // Page 0x12345 gives a0 = 0x23450000, and its bits 16 to 19 go to a1 = 0x1.
    a0 = static_cast<u32>(page_addr) << 16;
    a1 = (static_cast<u32>(page_addr) >> 16) & 0xf;
  } else if (nfc->small_page) {
    // One column byte and three page bytes: column 0x10 of page 0x123 gives 0x12310. Eight column
    // bits are enough because the command itself picks the half page or the spare area.
    a0 = (static_cast<u32>(column) & 0xff) | ((static_cast<u32>(page_addr) & 0xffffff) << 8);
  } else {
    a0 = (static_cast<u32>(column) & 0xfff) | (static_cast<u32>(page_addr) << 16);
    // With fewer than five cycles the page number has at most two bytes, and these already fit in
    // a0.
    if (nfc->addr_count0 >= 5)
      a1 = (static_cast<u32>(page_addr) >> 16) & 0xf;
  }
  *addr0 = a0;
  *addr1 = a1;
}

// Runs one DMA operation between the chip and nfc->buf, starting at the buffer's first byte.
// Returns 0, -EINVAL for a length beyond the buffer, or -ETIMEDOUT once the attempts are used up.
// If the interrupt never comes, 21 waits of up to 30 ms add up to about 630 ms, plus the restarts.
int nfc_do_rw_command(ar934x_nfc *nfc, int column, int page_addr, int len, u32 cmd_reg, u32 ctrl_reg,
                      bool write) {
  WARN_ON(len & 3);
  // A transfer larger than the buffer would run the DMA past it.
  if (WARN_ON(len > nfc->buf_size)) {
    dev_err(nfc->parent, "len=%d > buf_size=%d\n", len, nfc->buf_size);
    return -EINVAL;
  }

  u32 addr0, addr1;
  nfc_get_addr(nfc, column, page_addr, &addr0, &addr1);
  const u32 dma_ctrl = write ? NFC_DMA_CTRL_WRITE : NFC_DMA_CTRL_READ;
  cmd_reg |= NFC_CMD_DMA;
  ctrl_reg |= NFC_CTRL_INT_EN;

  // The full register set is written again on each pass, because a restart in between resets the
  // controller. The buffer is not touched by a restart, so a repeated write sends the same data.
  for (int attempt = 0; attempt < NFC_DMA_ATTEMPTS; attempt++) {
    nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
    nfc_wr(nfc, NFC_REG_ADDR0_0, addr0);
    nfc_wr(nfc, NFC_REG_ADDR0_1, addr1);
    nfc_wr(nfc, NFC_REG_DMA_ADDR, static_cast<u32>(nfc->buf_dma));
    nfc_wr(nfc, NFC_REG_DMA_COUNT, static_cast<u32>(len));
    nfc_wr(nfc, NFC_REG_DATA_SIZE, static_cast<u32>(len));
    nfc_wr(nfc, NFC_REG_CTRL, ctrl_reg);
    nfc_wr(nfc, NFC_REG_DMA_CTRL, dma_ctrl);
    nfc_wr(nfc, NFC_REG_ECC_CTRL, nfc->ecc_ctrl_reg);
    nfc_wr(nfc, NFC_REG_ECC_OFFSET, nfc->ecc_offset_reg);
    nfc_wr(nfc, NFC_REG_INT_MASK, NFC_INT_CMD_END);
    (void)nfc_rr(nfc, NFC_REG_INT_MASK);
    // Writing the command starts the operation, so addresses, lengths, DMA set-up and interrupt
    // mask must all be in place before it.
    nfc_wr(nfc, NFC_REG_CMD, cmd_reg);
    (void)nfc_rr(nfc, NFC_REG_CMD);

    if (nfc_wait_for_irq(nfc)) {
      nfc->irq_status = 0;
      // The end of the command does not yet mean that the DMA is done; the buffer counts as valid
      // only when the ready bit is set too.
      if (nfc_poll([nfc] { return (nfc_rr(nfc, NFC_REG_DMA_CTRL) & NFC_DMA_CTRL_READY) != 0; }))
        return 0;
    } else {
      // Masked before the restart so that a late interrupt is not taken for the end of the next
      // attempt: the handler ignores sources that are not in the mask.
      nfc_wr(nfc, NFC_REG_INT_MASK, 0);
      nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
      nfc->irq_status = 0;
    }
    nfc_restart(nfc);
  }
  dev_err(nfc->parent, "%s operation failed on page %d\n", write ? "write" : "read", page_addr);
  return -ETIMEDOUT;
}

int nfc_send_readid(ar934x_nfc *nfc, unsigned command) {
  // READID is 0x90, so the command word is 0x9021 before the DMA bit is added.
  return nfc_do_rw_command(nfc, -1, -1, NFC_INITIAL_BUF_SIZE, (command << 8) | NFC_CMD_SEQ_READ_ID, nfc->ctrl_reg,
                           false);
}

int nfc_send_read(ar934x_nfc *nfc, unsigned command, int column, int page_addr, int len) {
  u32 cmd_reg = (command & 0xff) << 8;
  if (nfc->small_page)
    cmd_reg |= NFC_CMD_SEQ_READ_SP;
  else
    cmd_reg |= (NAND_CMD_READSTART << 16) | NFC_CMD_SEQ_READ_LP;
  return nfc_do_rw_command(nfc, column, page_addr, len, cmd_reg, nfc->ctrl_reg, false);
}

void nfc_send_erase(ar934x_nfc *nfc) {
  u32 ctrl_reg = nfc->ctrl_reg;
  // An erase sends no column. For small pages both cycle counts and the small-page bit are
  // therefore replaced by a single count; with addr_count0 = 3 the low bits become 4.
  if (nfc->small_page) {
    ctrl_reg &= ~(NFC_CTRL_ADDR_CYCLE0_MASK | NFC_CTRL_ADDR_CYCLE1_MASK | NFC_CTRL_SMALL_PAGE);
    ctrl_reg |= nfc->addr_count0 + 1;
  }
  u32 addr0, addr1;
  nfc_get_addr(nfc, -1, nfc->erase1_page_addr, &addr0, &addr1);
  nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
  nfc_wr(nfc, NFC_REG_CTRL, ctrl_reg);
  nfc_wr(nfc, NFC_REG_ADDR0_0, addr0);
  nfc_wr(nfc, NFC_REG_ADDR0_1, addr1);
  // Both command bytes go into one word, 0xd0600e. No interrupt or DMA is involved, and the
  // outcome of the wait is dropped; the chip's own verdict comes with a later STATUS command.
  nfc_wr(nfc, NFC_REG_CMD, (NAND_CMD_ERASE2 << 16) | (NAND_CMD_ERASE1 << 8) | NFC_CMD_SEQ_ERASE);
  (void)nfc_rr(nfc, NFC_REG_CMD);
  (void)nfc_wait_dev_ready(nfc);
}

void nfc_read_status(ar934x_nfc *nfc) {
  nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
  nfc_wr(nfc, NFC_REG_CTRL, nfc->ctrl_reg);
  nfc_wr(nfc, NFC_REG_CMD, (NAND_CMD_STATUS << 8) | NFC_CMD_SEQ_STATUS);
  (void)nfc_rr(nfc, NFC_REG_CMD);
  (void)nfc_wait_dev_ready(nfc);
  // The status arrives in a register, not by DMA. It is put where nfc_buf_pos looks for byte 0,
  // which is 0 ^ 3 = 3 on boards with swapped words; nfc_cmdfunc has already set the cursor to 0
  // and read_id to false.
  const u8 status = static_cast<u8>(nfc_rr(nfc, NFC_REG_READ_STATUS));
  // The next read_byte returns it.
  nfc->buf[nfc->swap_dma ? 3 : 0] = status;
}

void nfc_write_page(ar934x_nfc *nfc) {
  // Small-page chips program into the region chosen by the last read command, so that command is
  // sent first to set the pointer.
  if (nfc->small_page)
    (void)nfc_send_cmd(nfc, static_cast<unsigned>(nfc->seqin_read_cmd));
  const u32 cmd_reg = (NAND_CMD_PAGEPROG << 16) | (NAND_CMD_SEQIN << 8) | NFC_CMD_SEQ_WRITE;
  (void)nfc_do_rw_command(nfc, nfc->seqin_column, nfc->seqin_page_addr, nfc->buf_index, cmd_reg, nfc->ctrl_reg,
                          true);
}

void nfc_cmdfunc(mtd_info *mtd, unsigned command, int column, int page_addr) {
  ar934x_nfc *nfc = mtd_to_nfc(mtd);
  const int writesize = static_cast<int>(mtd->writesize), oobsize = static_cast<int>(mtd->oobsize);

  nfc->read_id = false;
  // PAGEPROG keeps the cursor because it holds the number of bytes that nfc_write_buf has
  // collected since SEQIN.
  if (command != NAND_CMD_PAGEPROG)
    nfc->buf_index = 0;

  switch (command) {
    case NAND_CMD_RESET:
      (void)nfc_send_cmd(nfc, command);
      break;
    case NAND_CMD_READID:
      nfc->read_id = true;
      (void)nfc_send_readid(nfc, command);
      break;
    case NAND_CMD_READ0:
    case NAND_CMD_READ1:
      if (nfc->small_page) {
        (void)nfc_send_read(nfc, command, column, page_addr, writesize + oobsize);
      } else {
        (void)nfc_send_read(nfc, command, 0, page_addr, writesize + oobsize);
        // The whole page was fetched from column 0, so the requested column becomes a position in
        // the buffer.
        nfc->buf_index = column;
        nfc->rndout_page_addr = page_addr;
        nfc->rndout_read_cmd = static_cast<int>(command);
      }
      break;
    case NAND_CMD_READOOB:
      // Large-page chips have no separate spare-area command: the spare bytes are read as a normal
      // page read whose column starts just behind the data, for example at 2048.
      if (nfc->small_page)
        (void)nfc_send_read(nfc, NAND_CMD_READOOB, column, page_addr, oobsize);
      else
        (void)nfc_send_read(nfc, NAND_CMD_READ0, writesize, page_addr, oobsize);
      break;
    case NAND_CMD_RNDOUT:
      if (WARN_ON(nfc->small_page))
        break;
      // The controller always reads from column 0: read the page again.
      (void)nfc_send_read(nfc, static_cast<unsigned>(nfc->rndout_read_cmd), 0, nfc->rndout_page_addr,
                          writesize + oobsize);
      nfc->buf_index = column;
      break;
    case NAND_CMD_ERASE1:
      // Nothing is sent yet; ERASE2 issues the complete erase with this page.
      nfc->erase1_page_addr = page_addr;
      break;
    case NAND_CMD_ERASE2:
      nfc_send_erase(nfc);
      break;
    case NAND_CMD_STATUS:
      nfc_read_status(nfc);
      break;
    case NAND_CMD_SEQIN:
      if (nfc->small_page) {
        // Turns the column into a region and an offset in it. With 512-byte pages, column 100
        // stays 100 under READ0, column 300 becomes 44 under READ1, and column 512 becomes 0 under
        // READOOB.
        if (column >= writesize) {
          column -= writesize;
          nfc->seqin_read_cmd = NAND_CMD_READOOB;
        } else if (column < 256) {
          nfc->seqin_read_cmd = NAND_CMD_READ0;
        } else {
          column -= 256;
          nfc->seqin_read_cmd = NAND_CMD_READ1;
        }
      } else {
        nfc->seqin_read_cmd = NAND_CMD_READ0;
      }
      nfc->seqin_column = column;
      nfc->seqin_page_addr = page_addr;
      break;
    case NAND_CMD_PAGEPROG:
      nfc_write_page(nfc);
      break;
    default:
      dev_err(nfc->parent, "unsupported command: %x, column:%d page_addr=%d\n", command, column, page_addr);
      break;
  }
}

int nfc_dev_ready(mtd_info *mtd) { return nfc_is_ready(mtd_to_nfc(mtd)); }

// Position of data byte i in the buffer: the DMA moves little-endian words.
int nfc_buf_pos(ar934x_nfc *nfc, int i, bool reading) {
  // i ^ 3 mirrors the position inside each 32-bit word: 0, 1, 2, 3 become 3, 2, 1, 0, and 4
  // becomes 7. ID bytes need this on reading even when the board does not swap words.
  return (nfc->swap_dma || (reading && nfc->read_id)) ? (i ^ 3) : i;
}

u8 nfc_read_byte(mtd_info *mtd) {
  ar934x_nfc *nfc = mtd_to_nfc(mtd);
  // Past the end the caller gets 0xff, the value of erased flash, and the cursor stays put.
  if (WARN_ON(nfc->buf_index >= nfc->buf_size))
    return 0xff;
  return nfc->buf[nfc_buf_pos(nfc, nfc->buf_index++, true)];
}

void nfc_read_buf(mtd_info *mtd, u8 *buf, int len) {
  ar934x_nfc *nfc = mtd_to_nfc(mtd);
  int n = len;
  if (WARN_ON(nfc->buf_index + len > nfc->buf_size)) {
    // The cursor can already lie past the end, since a read command sets it from the column
    // unchecked; the test keeps n from going negative. With 8 bytes, cursor 6 and len 4, two bytes
    // are copied and two are filled with 0xff.
    n = nfc->buf_size > nfc->buf_index ? nfc->buf_size - nfc->buf_index : 0;
    memset(buf + n, 0xff, static_cast<size_t>(len - n));
  }
  if (!nfc->swap_dma && !nfc->read_id) {
    memcpy(buf, nfc->buf + nfc->buf_index, static_cast<size_t>(n));
  } else {
    for (int i = 0; i < n; i++)
      buf[i] = nfc->buf[(nfc->buf_index + i) ^ 3];
  }
  nfc->buf_index += n;
}

void nfc_write_buf(mtd_info *mtd, const u8 *buf, int len) {
  ar934x_nfc *nfc = mtd_to_nfc(mtd);
  int n = len;
  // Bytes that do not fit are dropped after the warning, so the cursor, and with it the program
  // length, never grows past the buffer through this call.
  if (WARN_ON(nfc->buf_index + len > nfc->buf_size))
    n = nfc->buf_size > nfc->buf_index ? nfc->buf_size - nfc->buf_index : 0;
  if (!nfc->swap_dma) {
    memcpy(nfc->buf + nfc->buf_index, buf, static_cast<size_t>(n));
  } else {
    for (int i = 0; i < n; i++)
      nfc->buf[(nfc->buf_index + i) ^ 3] = buf[i];
  }
  nfc->buf_index += n;
}

irqreturn_t nfc_irq_handler(int, void *data) {
  auto *nfc = static_cast<ar934x_nfc *>(data);
  u32 status = nfc_rr(nfc, NFC_REG_INT_STATUS);
  // Acknowledged and read back before anything else, so that the interrupt line drops before the
  // handler returns.
  nfc_wr(nfc, NFC_REG_INT_STATUS, 0);
  (void)nfc_rr(nfc, NFC_REG_INT_STATUS);
  status &= nfc_rr(nfc, NFC_REG_INT_MASK);
  if (status) {
    // Stored before the wake-up, because the woken task tests this field and would go back to
    // sleep on an old value.
    nfc->irq_status = status;
    nfc->spurious_irq_expected = true;
    wake_up(&nfc->irq_waitq);
  } else if (nfc->spurious_irq_expected) {
    nfc->spurious_irq_expected = false;
  } else {
    dev_warn(nfc->parent, "spurious interrupt\n");
  }
  return IRQ_HANDLED;
}

int nfc_alloc_buf(ar934x_nfc *nfc, int size) {
  nfc->buf = static_cast<u8 *>(dma_alloc_coherent(nfc->parent, static_cast<size_t>(size), &nfc->buf_dma, GFP_KERNEL));
  if (!nfc->buf) {
    dev_err(nfc->parent, "no memory for DMA buffer\n");
    return -ENOMEM;
  }
  // Set only on success. After a failed allocation the size remains 0, and nfc_do_rw_command then
  // refuses transfers with a length above zero.
  nfc->buf_size = size;
  return 0;
}

void nfc_free_buf(ar934x_nfc *nfc) {
  if (nfc->buf)
    dma_free_coherent(nfc->parent, static_cast<size_t>(nfc->buf_size), nfc->buf, nfc->buf_dma);
  // Clearing the pointer makes a second call harmless, which happens when nfc_init_tail fails to
  // allocate the page buffer and the probe then unwinds.
  nfc->buf = nullptr;
  nfc->buf_size = 0;
}

// The code n stands for 256 << n bytes, so 2048 gives 3; -1 marks a size the control word cannot
// express.
int nfc_page_code(unsigned writesize) {
  switch (writesize) {
    case 256: return 0;
    case 512: return 1;
    case 1024: return 2;
    case 2048: return 3;
    case 4096: return 4;
    case 8192: return 5;
    case 16384: return 6;
    default: return -1;
  }
}

// The code n stands for 32 << n pages per block, so 64 pages give 1.
int nfc_block_code(unsigned pages) {
  switch (pages) {
    case 32: return 0;
    case 64: return 1;
    case 128: return 2;
    case 256: return 3;
    default: return -1;
  }
}

// Geometry of the identified chip: checks and the control word.
int nfc_init_tail(ar934x_nfc *nfc) {
  mtd_info *mtd = nfc_to_mtd(nfc);
  nand_chip *chip = &nfc->nand_chip;

  switch (mtd->oobsize) {
    case 16:
    case 64:
    case 128:
      nfc_wr(nfc, NFC_REG_SPARE_SIZE, mtd->oobsize);
      break;
    default:
      dev_err(nfc->parent, "unsupported OOB size: %d bytes\n", mtd->oobsize);
      return -ENXIO;
  }
  const unsigned pages = mtd->erasesize / mtd->writesize;
  const int block = nfc_block_code(pages);
  if (block < 0) {
    dev_err(nfc->parent, "unsupported block size: %u\n", pages);
    return -ENXIO;
  }
  const int page = nfc_page_code(mtd->writesize);
  if (page < 0) {
    dev_err(nfc->parent, "unsupported write size: %d bytes\n", mtd->writesize);
    return -ENXIO;
  }
  nfc->small_page = mtd->writesize <= 512;

  const u64 chipsize = chip->chipsize;
  // addr_count1 counts the page-address cycles, and addr_count0 adds the column cycles: one for
  // small pages, two for large ones. The limits are where another page byte is needed: 65536 pages
  // of 512 bytes are 32 MiB, and 65536 pages of 2048 bytes are 128 MiB.
  if (nfc->small_page) {
    if (chipsize > (32ull << 20)) {
      nfc->addr_count0 = 4;
      nfc->addr_count1 = 3;
    } else if (chipsize > (128ull << 10)) {
      nfc->addr_count0 = 3;
      nfc->addr_count1 = 2;
    } else {
      nfc->addr_count0 = 2;
      nfc->addr_count1 = 1;
    }
  } else {
    if (chipsize > (128ull << 20)) {
      nfc->addr_count0 = 5;
      nfc->addr_count1 = 3;
    } else if (chipsize <= (512ull << 10)) {
      nfc->addr_count0 = 3;
      nfc->addr_count1 = 1;
    } else {
      nfc->addr_count0 = 4;
      nfc->addr_count1 = 2;
    }
  }

  // For 2048-byte pages, 64 pages per block and 256 MiB, the parts are 0x800, 0x40, 0x300, 5 and 3
  // << 18, together 0xc0b45.
  u32 ctrl = NFC_CTRL_CUSTOM_SIZE_EN;
  ctrl |= static_cast<u32>(block) << NFC_CTRL_BLOCK_SHIFT;
  ctrl |= static_cast<u32>(page) << NFC_CTRL_PAGE_SHIFT;
  if (nfc->small_page)
    ctrl |= NFC_CTRL_SMALL_PAGE;
  ctrl |= nfc->addr_count0;
  ctrl |= nfc->addr_count1 << NFC_CTRL_ADDR_CYCLE1_SHIFT;
  nfc->ctrl_reg = ctrl;
  nfc_wr(nfc, NFC_REG_CTRL, ctrl);

  // The ID buffer is replaced by one that holds a page with its spare area, for example 2048 + 64
  // = 2112 bytes.
  nfc_free_buf(nfc);
  return nfc_alloc_buf(nfc, static_cast<int>(mtd->writesize + mtd->oobsize));
}

const char *const nfc_part_probes[] = {"cmdlinepart", nullptr};

int ar934x_nfc_probe(platform_device *pdev) {
  auto *pdata = static_cast<ar934x_nfc_platform_data *>(dev_get_platdata(&pdev->dev));
  if (!pdata) {
    dev_err(&pdev->dev, "no platform data defined\n");
    return -EINVAL;
  }
  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res) {
    dev_err(&pdev->dev, "failed to get I/O memory\n");
    return -EINVAL;
  }
  auto *nfc = static_cast<ar934x_nfc *>(devm_kzalloc(&pdev->dev, sizeof(ar934x_nfc), GFP_KERNEL));
  if (!nfc) {
    dev_err(&pdev->dev, "failed to allocate driver data\n");
    return -ENOMEM;
  }
  nfc->base = devm_ioremap_resource(&pdev->dev, res);
  if (IS_ERR(nfc->base)) {
    dev_err(&pdev->dev, "failed to remap I/O memory\n");
    return PTR_ERR<int>(nfc->base);
  }
  nfc->parent = &pdev->dev;
  nfc->irq = platform_get_irq(pdev, 0);
  if (nfc->irq < 0) {
    dev_err(&pdev->dev, "no IRQ resource specified\n");
    return -EINVAL;
  }

  // Must be ready before request_irq, since the handler may run as soon as it is installed and
  // wakes this queue.
  init_waitqueue_head(&nfc->irq_waitq);
  int ret = request_irq(static_cast<unsigned>(nfc->irq), nfc_irq_handler, 0, dev_name(&pdev->dev), nfc);
  if (ret) {
    dev_err(&pdev->dev, "requast_irq failed, err:%d\n", ret);
    return ret;
  }

  nfc->select_chip = pdata->select_chip;
  nfc->swap_dma = pdata->swap_dma;

  nand_chip *chip = &nfc->nand_chip;
  mtd_info *mtd = nfc_to_mtd(nfc);
  mtd->dev.parent = &pdev->dev;
  mtd->name = pdata->name ? pdata->name : dev_name(&pdev->dev);
  chip->cmdfunc = nfc_cmdfunc;
  chip->dev_ready = nfc_dev_ready;
  chip->read_byte = nfc_read_byte;
  chip->read_buf = nfc_read_buf;
  chip->write_buf = nfc_write_buf;
  chip->select_chip = nfc_select_chip;
  chip->chip_delay = 25;
  platform_set_drvdata(pdev, nfc);

  // Needed before the scan, because reading the chip ID already moves data through the buffer.
  ret = nfc_alloc_buf(nfc, NFC_INITIAL_BUF_SIZE);
  if (ret)
    goto err_free_irq;

  nfc_hw_init(nfc);
  ret = nand_scan_ident(mtd, 1, nullptr);
  if (ret) {
    dev_err(&pdev->dev, "nand_scan_ident failed, err:%d\n", ret);
    goto err_free_buf;
  }
  // Has to sit between the two scan steps: it uses the sizes found by the first, and the second
  // may already read pages, which needs the full-size buffer.
  ret = nfc_init_tail(nfc);
  if (ret) {
    dev_err(&pdev->dev, "init tail failed, err:%d\n", ret);
    goto err_cleanup;
  }
  // The board hook sees the final geometry and can still adjust the device before the ECC choice
  // and the second scan step.
  if (pdata->scan_fixup) {
    ret = pdata->scan_fixup(mtd);
    if (ret)
      goto err_cleanup;
  }

  switch (pdata->ecc_mode) {
    case AR934X_NFC_ECC_SOFT:
      chip->ecc.mode = NAND_ECC_SOFT;
      chip->ecc.algo = NAND_ECC_HAMMING;
      break;
    case AR934X_NFC_ECC_SOFT_BCH:
      chip->ecc.mode = NAND_ECC_SOFT;
      chip->ecc.algo = NAND_ECC_BCH;
      break;
    case AR934X_NFC_ECC_HW:
      dev_err(&pdev->dev, "hardware ECC support is disabled\n");
      ret = -EINVAL;
      goto err_cleanup;
    default:
      dev_err(&pdev->dev, "unknown ECC mode %d\n", pdata->ecc_mode);
      ret = -EINVAL;
      goto err_cleanup;
  }

  ret = nand_scan_tail(mtd);
  if (ret) {
    dev_err(&pdev->dev, "scan tail failed, err:%d\n", ret);
    goto err_cleanup;
  }
  // The command line is asked for a partition layout; the board's own table goes along as the
  // alternative.
  ret = mtd_device_parse_register(mtd, nfc_part_probes, nullptr, pdata->parts, pdata->nr_parts);
  if (ret) {
    dev_err(&pdev->dev, "unable to register mtd, err:%d\n", ret);
    goto err_cleanup;
  }
  return 0;

// The labels fall through, releasing things in the reverse order of their set-up; each failure
// enters at the last step that succeeded.
err_cleanup:
  nand_cleanup(chip);
err_free_buf:
  nfc_free_buf(nfc);
err_free_irq:
  (void)free_irq(static_cast<unsigned>(nfc->irq), nfc);
  return ret;
}

int ar934x_nfc_remove(platform_device *pdev) {
  auto *nfc = static_cast<ar934x_nfc *>(platform_get_drvdata(pdev));
  if (nfc) {
    // The device is unregistered first, so that no new operation can start while its buffer and
    // interrupt are being released.
    nand_release(nfc_to_mtd(nfc));
    nfc_free_buf(nfc);
    (void)free_irq(static_cast<unsigned>(nfc->irq), nfc);
  }
  return 0;
}

platform_driver ar934x_nfc_driver = {
    .probe = ar934x_nfc_probe,
    .remove = ar934x_nfc_remove,
    .driver = {.name = "ar934x-nfc"},
};

}  // namespace

int __init ar934x_nfc_driver_init() { return platform_driver_register(&ar934x_nfc_driver); }
device_initcall(ar934x_nfc_driver_init);

}  // namespace zavik
