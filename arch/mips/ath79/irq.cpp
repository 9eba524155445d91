// The SoC's interrupt controllers: the processor's eight lines (numbers 0-7)
// served highest first with a DDR write-buffer flush before lines 2 and 3
// where the SoC needs one, the MISC controller of 32 sources behind line 6
// (numbers 8-39), and on the newer SoCs the IP2 and IP3 cascades that split
// lines 2 and 3 between PCIe, the wireless MAC and USB (numbers 46-50).
#include <asm/irq_cpu.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/traps.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqdomain.h>
#include <zavik/panic.h>

#include "../../../kernel/irq/internals.h"
#include "../../../kernel/softirq_run.h"

namespace zavik {

namespace {

// ---- Processor lines ----------------------------------------------------------------

// The DDR write-buffer channel flushed before a processor line's handlers,
// or -1.
int irq_wb_chan[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

void mask_mips_irq(irq_data *d) { cpu_irq_mask_line(static_cast<unsigned int>(d->hwirq)); }
void unmask_mips_irq(irq_data *d) { cpu_irq_unmask_line(static_cast<unsigned int>(d->hwirq)); }

const irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

int mips_cpu_intc_map(irq_domain *, unsigned int irq, unsigned long) {
  irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_percpu_irq);
  return 0;
}

const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

// ---- MISC controller ------------------------------------------------------------------

// The chip data of a MISC line: the reset-block offset of the status
// register; the enable register follows it.
constexpr u32 MISC_ENABLE = 4;
int ath79_perfcount_irq;

inline u32 misc_regs(irq_data *d) { return static_cast<u32>(reinterpret_cast<uintptr_t>(d->chip_data)); }

// Each write is read back (ath79_reset_wr), which pushes it out.
void ar71xx_misc_irq_unmask(irq_data *d) {
  u32 enable = misc_regs(d) + MISC_ENABLE;
  ath79_reset_wr(enable, ath79_reset_rr(enable) | (1u << d->hwirq));
}

void ar71xx_misc_irq_mask(irq_data *d) {
  u32 enable = misc_regs(d) + MISC_ENABLE;
  ath79_reset_wr(enable, ath79_reset_rr(enable) & ~(1u << d->hwirq));
}

void ar724x_misc_irq_ack(irq_data *d) {
  u32 status = misc_regs(d);
  ath79_reset_wr(status, ath79_reset_rr(status) & ~(1u << d->hwirq));
}

// The family-dependent third operation is installed once at set-up.
irq_chip ath79_misc_irq_chip = {
    .name = "MISC",
    .irq_mask = ar71xx_misc_irq_mask,
    .irq_unmask = ar71xx_misc_irq_unmask,
};

void ath79_misc_irq_handler(irq_desc *desc) {
  const irq_chip *chip = irq_desc_get_chip(desc);
  auto *domain = static_cast<irq_domain *>(irq_desc_get_handler_data(desc));
  chained_irq_enter(chip, desc);
  u32 status_reg = static_cast<u32>(reinterpret_cast<uintptr_t>(domain->host_data));
  u32 pending = ath79_reset_rr(status_reg) & ath79_reset_rr(status_reg + MISC_ENABLE);
  if (!pending) {
    spurious_interrupt();
  } else {
    // Lowest source first; all 32 are mapped in the linear map.
    while (pending) {
      unsigned int bit = static_cast<unsigned int>(__ffs(pending));
      generic_handle_irq(irq_linear_revmap(domain, bit));
      pending &= ~(1u << bit);
    }
  }
  chained_irq_exit(chip, desc);
}

int misc_map(irq_domain *d, unsigned int irq, unsigned long) {
  irq_set_chip_and_handler(irq, &ath79_misc_irq_chip, handle_level_irq);
  irq_set_chip_data(irq, d->host_data);
  return 0;
}

const irq_domain_ops misc_irq_domain_ops = {
    .map = misc_map,
    .xlate = irq_domain_xlate_onecell,
};

// ---- IP2 and IP3 cascades ------------------------------------------------------------

constexpr u32 CASCADE_STATUS = AR934X_RESET_REG_PCIE_WMAC_INT_STATUS;
constexpr u32 IP2_WMAC = 0xf;
constexpr u32 IP2_PCIE = 0x1f0;
constexpr u32 IP2_ALL = IP2_WMAC | IP2_PCIE;
constexpr u32 IP3_USB1 = 1u << 24;
constexpr u32 IP3_USB2 = 1u << 28;
constexpr u32 IP3_PCIE2 = 0x1f000;
constexpr u32 IP3_ALL = IP3_USB1 | IP3_USB2 | IP3_PCIE2;

constexpr unsigned int IP2_IRQ_PCIE = 46, IP2_IRQ_WMAC = 47;
constexpr unsigned int IP3_IRQ_USB1 = 48, IP3_IRQ_USB2 = 49, IP3_IRQ_PCIE2 = 50;

// Enabling any cascaded source enables the whole parent line, with the
// generic layer's nesting count.
void ath79_ip2_enable(irq_data *) { enable_irq(2); }
void ath79_ip2_disable(irq_data *) { disable_irq(2); }
void ath79_ip3_enable(irq_data *) { enable_irq(3); }
void ath79_ip3_disable(irq_data *) { disable_irq(3); }

irq_chip ath79_ip2_chip;
irq_chip ath79_ip3_chip;

// The device's writes reach memory before its handler reads them.
void ip2_dispatch(bool flush) {
  u32 status = ath79_reset_rr(CASCADE_STATUS);
  if (!(status & IP2_ALL)) {
    spurious_interrupt();
    return;
  }
  if (status & IP2_PCIE) {
    if (flush)
      ath79_ddr_wb_flush(3);
    generic_handle_irq(IP2_IRQ_PCIE);
  }
  if (status & IP2_WMAC) {
    if (flush)
      ath79_ddr_wb_flush(4);
    generic_handle_irq(IP2_IRQ_WMAC);
  }
}

void ip3_dispatch(bool flush) {
  u32 status = ath79_reset_rr(CASCADE_STATUS);
  if (!(status & IP3_ALL)) {
    spurious_interrupt();
    return;
  }
  if (status & IP3_USB1) {
    if (flush)
      ath79_ddr_wb_flush(2);
    generic_handle_irq(IP3_IRQ_USB1);
  }
  if (status & IP3_USB2) {
    if (flush)
      ath79_ddr_wb_flush(2);
    generic_handle_irq(IP3_IRQ_USB2);
  }
  if (status & IP3_PCIE2) {
    if (flush)
      ath79_ddr_wb_flush(3);
    generic_handle_irq(IP3_IRQ_PCIE2);
  }
}

void ar934x_ip2_irq_dispatch(irq_desc *) { ip2_dispatch(true); }
void qca953x_ip2_irq_dispatch(irq_desc *) { ip2_dispatch(true); }
void qca955x_ip2_irq_dispatch(irq_desc *) { ip2_dispatch(true); }
void qca955x_ip3_irq_dispatch(irq_desc *) { ip3_dispatch(true); }
void qca956x_ip2_irq_dispatch(irq_desc *) { ip2_dispatch(false); }
void qca956x_ip3_irq_dispatch(irq_desc *) { ip3_dispatch(false); }

void cascade_init(irq_chip *chip, unsigned int first, unsigned int last, unsigned int parent,
                  irq_flow_handler_t dispatch) {
  for (unsigned int irq = first; irq <= last; irq++)
    irq_set_chip_and_handler(irq, chip, handle_level_irq);
  irq_set_chained_handler(parent, dispatch);
}

}  // namespace

int get_c0_perfcount_int() { return ath79_perfcount_irq; }

__init void mips_cpu_irq_init() {
  // Every line masked, no software interrupt pending.
  write_c0_status(read_c0_status() & ~CPU_IRQ_MASK_BITS);
  write_c0_cause(read_c0_cause() & ~CPU_IRQ_SOFT_BITS);
  if (!irq_domain_add_legacy(nullptr, 8, 0, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
    panic("Failed to add irqdomain for MIPS CPU");
}

__init void ath79_cpu_irq_init(int chan2, int chan3) {
  irq_wb_chan[2] = chan2;
  irq_wb_chan[3] = chan3;
  mips_cpu_irq_init();
}

__init void ath79_misc_irq_init(u32 regs, int parent, int first, bool is_ar71xx) {
  if (is_ar71xx)
    ath79_misc_irq_chip.irq_mask_ack = ar71xx_misc_irq_mask;
  else
    ath79_misc_irq_chip.irq_ack = ar724x_misc_irq_ack;
  irq_domain *domain = irq_domain_add_legacy(nullptr, 32, static_cast<unsigned int>(first), 0, &misc_irq_domain_ops,
                                             reinterpret_cast<void *>(static_cast<uintptr_t>(regs)));
  if (!domain)
    panic("Failed to create MISC irqdomain");
  ath79_perfcount_irq = static_cast<int>(irq_create_mapping(domain, 5));
  // Every source disabled and its status clear.
  ath79_reset_wr(regs + MISC_ENABLE, 0);
  ath79_reset_wr(regs, 0);
  irq_set_chained_handler_and_data(static_cast<unsigned int>(parent), ath79_misc_irq_handler, domain);
}

namespace {

// A processor line's flow handler, as do_IRQ runs it. A line still on the
// processor chip with the per-CPU flow (every line but the chained ones)
// runs that flow inline, its acknowledge and end being the chip's mask and
// unmask of the line's Status bit; any other goes through its descriptor.
__always_inline void handle_cpu_line(unsigned int irq) {
  irq_desc *desc = &irq_descs[irq];
  OPTIMIZER_HIDE_VAR(desc);  // one register, not the address worked out again at each use
  if (likely(desc->handle_irq == handle_percpu_irq && desc->irq_data.chip == &mips_cpu_irq_controller)) {
    // A processor line's number is its own (the chip is set only by the
    // legacy domain's map, whose hardware numbers are the line numbers).
    irq_percpu_flow<true>(
        desc, irq, [irq](irq_desc *) { cpu_irq_mask_line(irq); }, [irq](irq_desc *) { cpu_irq_unmask_line(irq); });
    return;
  }
  desc->handle_irq(desc);
}

// The highest pending line: its write-buffer flush, then its handlers
// between irq_enter and irq_exit (do_IRQ's steps). Returns the lines left.
// The first line served runs the softirq loop in this frame, the others
// call it.
template <bool kSoftirqsInline>
__always_inline u32 dispatch_highest(u32 pending) {
  unsigned int irq = static_cast<unsigned int>(fls(pending) - 1);
  u32 rest = pending & ~(1u << irq);
  OPTIMIZER_HIDE_VAR(rest);  // kept in place of both
  if (irq_wb_chan[irq] != -1)
    ath79_ddr_wb_flush(static_cast<u32>(irq_wb_chan[irq]));
#if defined(ZAVIK_TARGET)
  irq_enter_inline();
  handle_cpu_line(irq);
  // The interrupt entry masked interrupts, and a handler that unmasked them
  // has them masked again after it (irq_handle_one_action): irq_exit's
  // masking has nothing to do here.
  if constexpr (kSoftirqsInline)
    irq_exit_masked_with([] { softirq_run(); });
  else
    irq_exit_masked_with([] { __do_softirq(); });
#else
  irq_enter();
  handle_cpu_line(irq);
  irq_exit();
#endif
  return rest;
}

// The lines left after the first, in the same order.
noinline void dispatch_rest(u32 pending) {
  while (pending)
    pending = dispatch_highest<false>(pending);
}

}  // namespace

// Highest line first: the timer (7), then MISC (6), down to the software
// lines. Usually one line is pending: it is served in a small frame, the
// others (if any) by the loop.
ZAVIK_ASM_LINKAGE void plat_irq_dispatch() {
  u32 pending = cpu_irq_pending() >> 8;
  if (!pending) {
    spurious_interrupt();
    return;
  }
  pending = dispatch_highest<true>(pending);
  if (unlikely(pending))
    dispatch_rest(pending);
}

__init void arch_init_irq() {
  ath79_ip2_chip = dummy_irq_chip;
  ath79_ip2_chip.irq_enable = ath79_ip2_enable;
  ath79_ip2_chip.irq_disable = ath79_ip2_disable;
  ath79_ip3_chip = dummy_irq_chip;
  ath79_ip3_chip.irq_enable = ath79_ip3_enable;
  ath79_ip3_chip.irq_disable = ath79_ip3_disable;

  // The flush channels of processor lines 2 and 3: the newer SoCs flush per
  // cascaded source instead.
  int chan2 = -1, chan3 = -1;
  if (soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x() || soc_is_ar933x()) {
    chan2 = 3;
    chan3 = 2;
  } else if (soc_is_ar934x() || soc_is_qca953x()) {
    chan3 = 2;
  }
  ath79_cpu_irq_init(chan2, chan3);

  bool is_ar71xx = soc_is_ar71xx() || soc_is_ar913x();
  BUG_ON(!is_ar71xx && !(soc_is_ar724x() || soc_is_ar933x() || soc_is_ar934x() || soc_is_qca953x() ||
                         soc_is_qca955x() || soc_is_tp9343() || soc_is_qca956x()));
  ath79_misc_irq_init(AR71XX_RESET_REG_MISC_INT_STATUS, 6, 8, is_ar71xx);

  if (soc_is_ar934x()) {
    cascade_init(&ath79_ip2_chip, IP2_IRQ_PCIE, IP2_IRQ_WMAC, 2, ar934x_ip2_irq_dispatch);
  } else if (soc_is_qca953x()) {
    cascade_init(&ath79_ip2_chip, IP2_IRQ_PCIE, IP2_IRQ_WMAC, 2, qca953x_ip2_irq_dispatch);
  } else if (soc_is_qca955x()) {
    cascade_init(&ath79_ip2_chip, IP2_IRQ_PCIE, IP2_IRQ_WMAC, 2, qca955x_ip2_irq_dispatch);
    cascade_init(&ath79_ip3_chip, IP3_IRQ_USB1, IP3_IRQ_PCIE2, 3, qca955x_ip3_irq_dispatch);
  } else if (soc_is_tp9343() || soc_is_qca956x()) {
    cascade_init(&ath79_ip2_chip, IP2_IRQ_PCIE, IP2_IRQ_WMAC, 2, qca956x_ip2_irq_dispatch);
    cascade_init(&ath79_ip3_chip, IP3_IRQ_USB1, IP3_IRQ_PCIE2, 3, qca956x_ip3_irq_dispatch);
    late_time_init_hook = qca956x_enable_timer_cb;
  }
}

}  // namespace zavik
