// Interrupt lines as controller drivers see them: the chip operation table,
// the per-line data every chip operation receives, the state and setting bits,
// the flow handlers and the setters that wire a line to a chip. Also the
// generic chip, which implements the chip operations for controllers that are
// a handful of one-bit-per-input registers.
#pragma once

#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct seq_file;
struct msi_desc;
struct msi_msg;
struct device;
struct cpumask;
struct module;

// The number of interrupt lines: 0..50, fixed.
inline constexpr unsigned int NR_IRQS = 51;

// Handler results, OR-ed over the handlers of a shared line.
using irqreturn_t = int;
inline constexpr irqreturn_t IRQ_NONE = 0;
inline constexpr irqreturn_t IRQ_HANDLED = 1;
inline constexpr irqreturn_t IRQ_WAKE_THREAD = 2;

using irq_handler_t = irqreturn_t (*)(int irq, void *dev_id);
using irq_flow_handler_t = void (*)(irq_desc *desc);

// Trigger types (the low four bits of a line's settings).
inline constexpr u32 IRQ_TYPE_NONE = 0x0;
inline constexpr u32 IRQ_TYPE_EDGE_RISING = 0x1;
inline constexpr u32 IRQ_TYPE_EDGE_FALLING = 0x2;
inline constexpr u32 IRQ_TYPE_EDGE_BOTH = 0x3;
inline constexpr u32 IRQ_TYPE_LEVEL_HIGH = 0x4;
inline constexpr u32 IRQ_TYPE_LEVEL_LOW = 0x8;
inline constexpr u32 IRQ_TYPE_LEVEL_MASK = 0xc;
inline constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;
inline constexpr u32 IRQ_TYPE_PROBE = 0x10;  // what autoprobing asks a chip for

// Line settings (irq_desc::status).
inline constexpr u32 IRQ_LEVEL = 0x100;
inline constexpr u32 IRQ_PER_CPU = 0x200;
inline constexpr u32 IRQ_NOPROBE = 0x400;
inline constexpr u32 IRQ_NOREQUEST = 0x800;
inline constexpr u32 IRQ_NOAUTOEN = 0x1000;
inline constexpr u32 IRQ_NO_BALANCING = 0x2000;
inline constexpr u32 IRQ_MOVE_PCNTXT = 0x4000;
inline constexpr u32 IRQ_NESTED_THREAD = 0x8000;
inline constexpr u32 IRQ_NOTHREAD = 0x10000;
inline constexpr u32 IRQ_PER_CPU_DEVID = 0x20000;
inline constexpr u32 IRQ_IS_POLLED = 0x40000;
inline constexpr u32 IRQ_DISABLE_UNLAZY = 0x80000;
// The bits irq_modify_status may change: the settings above and the trigger.
inline constexpr u32 IRQF_MODIFY_MASK = 0xfff0f;

// Line state shared with chip code (irq_common_data::state_flags).
inline constexpr u32 IRQD_TRIGGER_MASK = 0xf;
inline constexpr u32 IRQD_NO_BALANCING = 0x400;
inline constexpr u32 IRQD_PER_CPU = 0x800;
inline constexpr u32 IRQD_LEVEL = 0x2000;
inline constexpr u32 IRQD_WAKEUP_STATE = 0x4000;
inline constexpr u32 IRQD_MOVE_PCNTXT = 0x8000;
inline constexpr u32 IRQD_IRQ_DISABLED = 0x10000;
inline constexpr u32 IRQD_IRQ_MASKED = 0x20000;
inline constexpr u32 IRQD_IRQ_INPROGRESS = 0x40000;
inline constexpr u32 IRQD_WAKEUP_ARMED = 0x80000;
inline constexpr u32 IRQD_IRQ_STARTED = 0x400000;
inline constexpr u32 IRQD_DEFAULT_TRIGGER_SET = 0x2000000;

// Chip flags (irq_chip::flags).
inline constexpr u32 IRQCHIP_SET_TYPE_MASKED = 0x1;    // mask the line around set_type
inline constexpr u32 IRQCHIP_EOI_IF_HANDLED = 0x2;     // fasteoi: end of interrupt only when handled
inline constexpr u32 IRQCHIP_ONOFFLINE_ENABLED = 0x8;  // cpu_online/offline only for enabled lines
inline constexpr u32 IRQCHIP_SKIP_SET_WAKE = 0x10;     // wake-up changes need no chip call
inline constexpr u32 IRQCHIP_ONESHOT_SAFE = 0x20;      // no masking needed between event and thread
inline constexpr u32 IRQCHIP_EOI_THREADED = 0x40;      // fasteoi oneshot: the thread ends the interrupt

// set_type results.
inline constexpr int IRQ_SET_MASK_OK = 0;         // done: record the requested type
inline constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;  // done: the chip recorded the type itself
inline constexpr int IRQ_SET_MASK_OK_DONE = 2;    // as IRQ_SET_MASK_OK

// What get/set_irqchip_state address.
enum irqchip_irq_state : int {
  IRQCHIP_STATE_PENDING = 0,
  IRQCHIP_STATE_ACTIVE = 1,
  IRQCHIP_STATE_MASKED = 2,
  IRQCHIP_STATE_LINE_LEVEL = 3,
};

// The part of a descriptor shared with chip code.
struct irq_common_data {
  u32 state_flags;     // IRQD_ bits
  void *handler_data;  // private data of a chained flow handler
  zavik::msi_desc *msi_desc;
};

// The chip's view of one line; every chip operation receives it. It is
// embedded in the line's descriptor.
struct irq_data {
  u32 mask;  // register bit of the line (generic chips)
  unsigned int irq;
  unsigned long hwirq;  // number within the line's domain
  irq_common_data *common;
  const irq_chip *chip;
  irq_domain *domain;
  void *chip_data;
};

// The operations of an interrupt controller on one line. A NULL slot means
// "not supported"; the generic layer checks each optional slot where it calls it.
struct irq_chip {
  device *parent_device = nullptr;
  const char *name = nullptr;
  unsigned int (*irq_startup)(irq_data *data) = nullptr;
  void (*irq_shutdown)(irq_data *data) = nullptr;
  void (*irq_enable)(irq_data *data) = nullptr;
  void (*irq_disable)(irq_data *data) = nullptr;
  void (*irq_ack)(irq_data *data) = nullptr;
  void (*irq_mask)(irq_data *data) = nullptr;
  void (*irq_mask_ack)(irq_data *data) = nullptr;
  void (*irq_unmask)(irq_data *data) = nullptr;
  void (*irq_eoi)(irq_data *data) = nullptr;
  int (*irq_set_affinity)(irq_data *data, const cpumask *dest, bool force) = nullptr;
  int (*irq_retrigger)(irq_data *data) = nullptr;
  int (*irq_set_type)(irq_data *data, unsigned int flow_type) = nullptr;
  int (*irq_set_wake)(irq_data *data, unsigned int on) = nullptr;
  void (*irq_bus_lock)(irq_data *data) = nullptr;
  void (*irq_bus_sync_unlock)(irq_data *data) = nullptr;
  void (*irq_cpu_online)(irq_data *data) = nullptr;
  void (*irq_cpu_offline)(irq_data *data) = nullptr;
  void (*irq_suspend)(irq_data *data) = nullptr;
  void (*irq_resume)(irq_data *data) = nullptr;
  void (*irq_pm_shutdown)(irq_data *data) = nullptr;
  void (*irq_calc_mask)(irq_data *data) = nullptr;
  void (*irq_print_chip)(irq_data *data, seq_file *p) = nullptr;
  int (*irq_request_resources)(irq_data *data) = nullptr;
  void (*irq_release_resources)(irq_data *data) = nullptr;
  void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg) = nullptr;
  void (*irq_write_msi_msg)(irq_data *data, msi_msg *msg) = nullptr;
  int (*irq_get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state) = nullptr;
  int (*irq_set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state) = nullptr;
  int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info) = nullptr;
  void (*ipi_send_single)(irq_data *data, unsigned int cpu) = nullptr;
  void (*ipi_send_mask)(irq_data *data, const cpumask *dest) = nullptr;
  u32 flags = 0;
};

// State tests on a line's data.
inline u32 irqd_get_trigger_type(const irq_data *d) { return d->common->state_flags & IRQD_TRIGGER_MASK; }
inline bool irqd_irq_disabled(const irq_data *d) { return d->common->state_flags & IRQD_IRQ_DISABLED; }
inline bool irqd_irq_masked(const irq_data *d) { return d->common->state_flags & IRQD_IRQ_MASKED; }
inline bool irqd_irq_inprogress(const irq_data *d) { return d->common->state_flags & IRQD_IRQ_INPROGRESS; }
inline bool irqd_is_started(const irq_data *d) { return d->common->state_flags & IRQD_IRQ_STARTED; }
inline bool irqd_is_level_type(const irq_data *d) { return d->common->state_flags & IRQD_LEVEL; }
inline bool irqd_is_wakeup_set(const irq_data *d) { return d->common->state_flags & IRQD_WAKEUP_STATE; }
inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }
inline void *irq_data_get_irq_handler_data(const irq_data *d) { return d->common->handler_data; }
inline const irq_chip *irq_data_get_irq_chip(const irq_data *d) { return d->chip; }

// The placeholder chips: no_irq_chip marks an unassigned line (its ack
// reports the event); dummy_irq_chip serves lines whose controller needs no
// programming.
extern const irq_chip no_irq_chip;
extern const irq_chip dummy_irq_chip;

// Setters: 0, or -EINVAL when the line has no descriptor.
int irq_set_chip(unsigned int irq, const irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, msi_desc *entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry);
irq_data *irq_get_irq_data(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
const irq_chip *irq_get_chip(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }

// Flow handlers (installed as a descriptor's handle_irq).
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_level_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
// Called by a demultiplexing driver from its thread with the child's number.
void handle_nested_irq(unsigned int irq);

// Installs a flow handler (NULL uninstalls); chained handlers own the line.
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, 1, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

// MSI, power management and processor hot-plug hooks of chips.
int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);
void irq_cpu_online();
void irq_cpu_offline();

// ---- Generic chips -------------------------------------------------------------

// Register offsets from irq_chip_generic::reg_base.
struct irq_chip_regs {
  unsigned long enable;
  unsigned long disable;
  unsigned long mask;
  unsigned long ack;
  unsigned long eoi;
  unsigned long type;
  unsigned long polarity;
};

// One operation set of a generic chip (for example one per trigger type).
struct irq_chip_type {
  irq_chip chip;
  irq_chip_regs regs;
  irq_flow_handler_t handler;
  u32 type;  // trigger types this set serves
  u32 mask_cache_priv;
  u32 *mask_cache;  // the chip's shared cache or mask_cache_priv
};

struct irq_chip_generic {
  void *reg_base;
  u32 (*reg_readl)(void *addr);
  void (*reg_writel)(u32 val, void *addr);
  void (*suspend)(irq_chip_generic *gc);
  void (*resume)(irq_chip_generic *gc);
  unsigned int irq_base;
  unsigned int irq_cnt;
  u32 mask_cache;
  u32 type_cache;
  u32 polarity_cache;
  u32 wake_enabled;
  u32 wake_active;
  unsigned int num_ct;
  void *private_data;
  unsigned long installed;
  unsigned long unusable;
  irq_domain *domain;
  list_head list;
  irq_chip_type chip_types[];
};

// gc_flags.
inline constexpr u32 IRQ_GC_INIT_MASK_CACHE = 0x1;
inline constexpr u32 IRQ_GC_INIT_NESTED_LOCK = 0x2;
inline constexpr u32 IRQ_GC_MASK_CACHE_PER_TYPE = 0x4;
inline constexpr u32 IRQ_GC_NO_MASK = 0x8;
inline constexpr u32 IRQ_GC_BE_IO = 0x10;

// A domain's generic chips (irq_domain::gc), allocated with them.
struct irq_domain_chip_generic {
  unsigned int irqs_per_chip;
  unsigned int num_chips;
  unsigned int irq_flags_to_clear;
  unsigned int irq_flags_to_set;
  u32 gc_flags;
  irq_chip_generic *gc[];
};

void irq_init_generic_chip(irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                           void *reg_base, irq_flow_handler_t handler);
// NULL when out of memory.
irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base, void *reg_base,
                                         irq_flow_handler_t handler);
irq_chip_generic *devm_irq_alloc_generic_chip(device *dev, const char *name, int num_ct, unsigned int irq_base,
                                              void *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr, unsigned int set);
int devm_irq_setup_generic_chip(device *dev, irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr,
                                unsigned int set);
void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int irq_setup_alt_chip(irq_data *d, unsigned int type);
int __irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     u32 gcflags);
irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(irq_domain *d, unsigned int virq, unsigned long hw_irq);
void irq_unmap_generic_chip(irq_domain *d, unsigned int virq);
int irq_gc_init_ops();

void irq_gc_noop(irq_data *d);
void irq_gc_mask_disable_reg(irq_data *d);
void irq_gc_unmask_enable_reg(irq_data *d);
void irq_gc_mask_set_bit(irq_data *d);
void irq_gc_mask_clr_bit(irq_data *d);
void irq_gc_ack_set_bit(irq_data *d);
void irq_gc_ack_clr_bit(irq_data *d);
void irq_gc_mask_disable_and_ack_set(irq_data *d);
void irq_gc_eoi(irq_data *d);
int irq_gc_set_wake(irq_data *d, unsigned int on);
u32 irq_readl_be(void *addr);
void irq_writel_be(u32 val, void *addr);

inline irq_chip_generic *irq_data_get_chip_generic(irq_data *d) {
  return static_cast<irq_chip_generic *>(d->chip_data);
}
inline const irq_chip_type *irq_data_get_chip_type(const irq_data *d) {
  return container_of(d->chip, irq_chip_type, chip);
}

}  // namespace zavik
