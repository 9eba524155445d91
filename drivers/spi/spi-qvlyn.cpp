// The qvlyn boards' SPI controller ("qvlyn-spi"): the SoC's SPI block driven
// in software with a queue of its own. A device may keep its chip select
// across messages (the CPLD between NAND commands), and the third select
// line carries a second data bit for dual transmit.
#include "spi-qvlyn.h"

#include <zavik/clk.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/irqflags.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/spi/spi.h>

namespace zavik {

namespace {

using namespace qvlyn_spi;

struct qvlyn_spi_state {
  void __iomem *base;
  spi_controller *master;
  // CTRL_BASE plus a divider from the AHB rate: 200 MHz gives 199999999 / 66666668 = 2, so 0x42.
  // It is written when a message releases the bus; while software clocks the bits, plain CTRL_BASE
  // is set.
  u32 spi_ctrl_flash;
  u32 spi_ctrl_fread;  // computed the same way; kept for the record
  clk *clk_;
  unsigned long ahb_rate;
  list_head queue;  // changed with interrupts masked
  // Set while the queue is being worked, which includes stretches outside the masked section. A
  // submitter that finds it set leaves its message for the running loop.
  bool busy;
  int cs_wait;  // the chip select that keeps the bus, or -1
};

// I/O-control bits written with every clock edge; kept between messages.
u32 qvlyn_spi_cs_base = 0x20000;

inline void qvlyn_spi_wr(qvlyn_spi_state *sp, u32 reg, u32 val) {
  *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(sp->base) + reg) = val;
}
inline u32 qvlyn_spi_rr(qvlyn_spi_state *sp, u32 reg) {
  return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(sp->base) + reg);
}

qvlyn_spi_state *spidev_to_sp(spi_device *spi) {
  return static_cast<qvlyn_spi_state *>(spi_controller_get_devdata(spi->controller));
}

inline void clock_out(qvlyn_spi_state *sp, u32 v) {
  // Two writes per clock: the data with the clock low, then the same data with it high, so the
  // line has settled when the clock rises.
  qvlyn_spi_wr(sp, REG_IOC, v);
  qvlyn_spi_wr(sp, REG_IOC, v | IOC_CLK);
}

// Runs one message; the chip select to keep, or -1.
int qvlyn_spi_run_message(qvlyn_spi_state *sp, spi_message *m) {
  m->status = 0;
  if (list_empty(&m->transfers))
    return -1;

  spi_device *spi = m->spi;
  // Software takes over the lines here. The three writes at the end of the function hand them
  // back, unless the message keeps its select.
  qvlyn_spi_wr(sp, REG_FS, 1);
  qvlyn_spi_wr(sp, REG_CTRL, CTRL_BASE);
  qvlyn_spi_cs_base = cs_base_for(spi->chip_select, spi->mode & SPI_CS_HIGH);
  const u32 base = qvlyn_spi_cs_base;

  spi_transfer *t;
  list_for_each_entry(t, &m->transfers, transfer_list) {
    const u8 *tx = static_cast<const u8 *>(t->tx_buf);
    u8 *rx = static_cast<u8 *>(t->rx_buf);
    for (unsigned i = 0; i < t->len; i++) {
      u8 byte = tx ? tx[i] : 0;
      if (t->tx_nbits == SPI_NBITS_DUAL) {
        for (unsigned pair = 0; pair < 4; pair++)
          clock_out(sp, dual_word(byte, pair, base));
      } else {
        for (int bit = 7; bit >= 0; bit--)
          clock_out(sp, base | ((byte >> bit) & 1));
      }
      if (rx) {
        // The clock writes must come before this read in order; the low byte is then taken as the
        // byte clocked in.
        __sync_synchronize();
        rx[i] = static_cast<u8>(qvlyn_spi_rr(sp, REG_RDS));
      }
    }
    m->actual_length += t->len;
    if (t->cs_change) {
      // cs_change on the last transfer asks to keep the device selected. The returned number ends
      // up in cs_wait and makes other devices wait.
      if (list_is_last(&t->transfer_list, &m->transfers))
        return spi->chip_select;  // the select stays asserted, software keeps the lines
      // Between transfers the device gets a short deselect; the next clock_out writes base and so
      // selects it again.
      qvlyn_spi_wr(sp, REG_IOC, IOC_CS_ALL);
      ndelay(100);
    }
  }
  qvlyn_spi_wr(sp, REG_IOC, IOC_CS_ALL);
  qvlyn_spi_wr(sp, REG_CTRL, sp->spi_ctrl_flash);
  qvlyn_spi_wr(sp, REG_FS, 0);
  return -1;
}

// Entered and left with interrupts masked (flags is the saved Status).
void qvlyn_spi_process_queue_locked(qvlyn_spi_state *sp, unsigned long *flags) {
  int cs = sp->cs_wait;
  sp->busy = true;
  for (;;) {
    spi_message *msg = nullptr, *m;
    list_for_each_entry(m, &sp->queue, queue) {
      // While a device holds the bus, just its own messages qualify. If A on select 0 keeps the
      // bus with B on 1 and C on 0 queued, C runs before B.
      if (cs < 0 || cs == m->spi->chip_select) {
        msg = m;
        break;
      }
    }
    if (!msg)
      break;
    list_del_init(&msg->queue);
    // The message and its completion callback run with the caller's interrupt state. A callback
    // may submit again: busy is set, so the new message is queued and this loop finds it.
    local_irq_restore(*flags);
    cs = qvlyn_spi_run_message(sp, msg);
    if (msg->complete)
      msg->complete(msg->context);
    local_irq_save(*flags);
  }
  sp->cs_wait = cs;
  sp->busy = false;
}

int qvlyn_spi_transfer(spi_device *spi, spi_message *m) {
  qvlyn_spi_state *sp = spidev_to_sp(spi);
  m->actual_length = 0;
  m->status = -EINPROGRESS;
  unsigned long flags;
  local_irq_save(flags);
  list_add_tail(&m->queue, &sp->queue);
  // The work is done in the caller's context, so the message may be finished before this function
  // returns. A message for another device is left on the queue while the bus is held.
  if (!sp->busy && (sp->cs_wait == -1 || sp->cs_wait == spi->chip_select))
    qvlyn_spi_process_queue_locked(sp, &flags);
  local_irq_restore(flags);
  return 0;
}

int qvlyn_spi_setup(spi_device *spi) {
  qvlyn_spi_state *sp = spidev_to_sp(spi);
  if (spi->mode & ~(SPI_CS_HIGH | SPI_TX_DUAL)) {
    dev_err(&spi->dev, "mode %x not supported\n", spi->mode);
    return -EINVAL;
  }
  if (spi->bits_per_word != 8 && spi->bits_per_word != 0) {
    dev_err(&spi->dev, "bits_per_word %u not supported\n", spi->bits_per_word);
    return -EINVAL;
  }
  // Setting up the device that holds the bus lets it go.
  unsigned long flags;
  local_irq_save(flags);
  if (sp->cs_wait == spi->chip_select && !sp->busy) {
    sp->cs_wait = -1;
    qvlyn_spi_process_queue_locked(sp, &flags);
  }
  local_irq_restore(flags);
  return 0;
}

int qvlyn_spi_probe(platform_device *pdev) {
  spi_controller *master = spi_alloc_master(&pdev->dev, sizeof(qvlyn_spi_state));
  if (!master) {
    dev_err(&pdev->dev, "no memory for spi_master\n");
    return -ENOMEM;
  }
  auto *sp = static_cast<qvlyn_spi_state *>(spi_master_get_devdata(master));
  master->setup = qvlyn_spi_setup;
  master->transfer = qvlyn_spi_transfer;
  master->bus_num = 0;
  master->num_chipselect = 3;
  master->mode_bits = SPI_TX_DUAL;
  sp->master = spi_master_get(master);
  platform_set_drvdata(pdev, sp);

  int ret;
  resource *r;
  sp->clk_ = clk_get(&pdev->dev, "ahb");
  if (IS_ERR(sp->clk_)) {
    ret = PTR_ERR<int>(sp->clk_);
    goto err_put;
  }
  ret = clk_prepare(sp->clk_);
  if (ret)
    goto err_clk_put;
  ret = clk_enable(sp->clk_);
  if (ret)
    goto err_clk_unprepare;
  sp->ahb_rate = clk_get_rate(sp->clk_);
  // ctrl_for_rate subtracts 1 from the rate, which would wrap at zero.
  if (!sp->ahb_rate) {
    ret = -EINVAL;
    goto err_clk_disable;
  }

  r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!r) {
    ret = -ENOENT;
    goto err_clk_disable;
  }
  sp->base = ioremap_nocache(r->start, resource_size(r));
  if (!sp->base) {
    ret = -ENXIO;
    goto err_clk_disable;
  }

  sp->spi_ctrl_flash = ctrl_for_rate(sp->ahb_rate);
  sp->spi_ctrl_fread = ctrl_for_rate(sp->ahb_rate);
  // Has to be set before registration, which can set up board devices at once. A zero would mean
  // that chip select 0 holds the bus.
  sp->cs_wait = -1;
  INIT_LIST_HEAD(&sp->queue);

  ret = spi_register_master(master);
  if (ret) {
    dev_err(&pdev->dev, "failed to register SPI master\n");
    goto err_unmap;
  }
  return 0;

err_unmap:
  iounmap(sp->base);
err_clk_disable:
  clk_disable(sp->clk_);
err_clk_unprepare:
  clk_unprepare(sp->clk_);
err_clk_put:
  clk_put(sp->clk_);
err_put:
  // Two references are dropped, one from the allocation and one from spi_master_get.
  spi_master_put(master);
  spi_master_put(master);
  return ret;
}

int qvlyn_spi_remove(platform_device *pdev) {
  auto *sp = static_cast<qvlyn_spi_state *>(platform_get_drvdata(pdev));
  spi_controller *master = sp->master;
  // Unregistering drops one reference. The second keeps sp, which lives in the controller's
  // memory, usable for the unmap and clock calls below.
  spi_unregister_master(master);
  iounmap(sp->base);
  clk_disable(sp->clk_);
  clk_unprepare(sp->clk_);
  clk_put(sp->clk_);
  spi_master_put(master);
  return 0;
}

platform_driver qvlyn_spi_drv = {
    .probe = qvlyn_spi_probe,
    .remove = qvlyn_spi_remove,
    .driver = {.name = "qvlyn-spi"},
};

int __init qvlyn_spi_init() { return platform_driver_register(&qvlyn_spi_drv); }
subsys_initcall(qvlyn_spi_init);

}  // namespace

}  // namespace zavik
