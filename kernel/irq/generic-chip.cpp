// Generic interrupt chips: the chip operations of controllers that are a few
// one-bit-per-input registers, from a register map and a cached copy of the
// mask register. Attached to a fixed range of lines or to a domain, where
// lines are bound as they are mapped.
#include <zavik/bitops.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/irqdomain.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscore_ops.h>

#include "internals.h"

namespace zavik {

namespace {

// Drives simple interrupt controllers through register offsets, a per-line bit and a cached mask
// register. A chip is allocated, given its register offsets by the driver, and then bound to
// lines, either in one sweep by irq_setup_generic_chip or one by one through irq_map_generic_chip.
// Binding sets the line's mask, which the chip operations later write to the registers. Chips are
// also linked into gc_list, which the shutdown hook walks.
LIST_HEAD(gc_list);

inline void irq_reg_writel(irq_chip_generic *gc, u32 val, unsigned long reg_offset) {
  void *addr = static_cast<char *>(gc->reg_base) + reg_offset;
  if (gc->reg_writel)
    gc->reg_writel(val, addr);
  else
    *static_cast<volatile u32 *>(addr) = val;
}

inline u32 irq_reg_readl(irq_chip_generic *gc, unsigned long reg_offset) {
  void *addr = static_cast<char *>(gc->reg_base) + reg_offset;
  if (gc->reg_readl)
    return gc->reg_readl(addr);
  u32 val = *static_cast<volatile u32 *>(addr);
  // Keeps the compiler from moving later memory accesses ahead of the register read.
  __asm__ __volatile__("" ::: "memory");
  return val;
}

// The chip types follow the structure in the same block, so one free releases them together.
size_t generic_chip_size(int num_ct) { return sizeof(irq_chip_generic) + sizeof(irq_chip_type) * num_ct; }

void irq_gc_init_mask_cache(irq_chip_generic *gc, u32 flags) {
  irq_chip_type *ct = gc->chip_types;
  u32 *mskptr = &gc->mask_cache;
  u32 mskreg = static_cast<u32>(ct->regs.mask);
  for (unsigned int i = 0; i < gc->num_ct; i++) {
    // By default all types point at the one cache in gc. With separate mask registers each type
    // gets its own, or a write for one type would carry the bits of another.
    if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
      mskptr = &ct[i].mask_cache_priv;
      mskreg = static_cast<u32>(ct[i].regs.mask);
    }
    ct[i].mask_cache = mskptr;
    if (flags & IRQ_GC_INIT_MASK_CACHE)
      *mskptr = irq_reg_readl(gc, mskreg);
  }
}

// The bit of a line: the chip type's own rule, or its input index.
u32 line_mask(irq_chip_type *ct, irq_data *d, unsigned int index) {
  // The hook stores its result in d->mask, which is then returned. Without a hook input 5 gives
  // 0x20.
  if (ct->chip.irq_calc_mask) {
    ct->chip.irq_calc_mask(d);
    return d->mask;
  }
  return 1u << index;
}

// Keeps the arguments irq_remove_generic_chip needs, so that detaching undoes exactly the lines
// set up.
struct gc_devres {
  irq_chip_generic *gc;
  u32 msk;
  unsigned int clr;
  unsigned int set;
};

void devm_irq_remove_generic_chip(device *, void *res) {
  auto *this_res = static_cast<gc_devres *>(res);
  irq_remove_generic_chip(this_res->gc, this_res->msk, this_res->clr, this_res->set);
}

void irq_gc_shutdown() {
  irq_chip_generic *gc;
  list_for_each_entry(gc, &gc_list, list) {
    irq_chip_type *ct = gc->chip_types;
    if (!ct->chip.irq_pm_shutdown)
      continue;
    irq_data *data = nullptr;
    // The hook needs the data of some line of the chip. A fixed range uses its first line, a
    // domain its lowest mapped input: base 32 with installed 0x50 looks up input 36. A chip with
    // no mapped input is skipped, as __ffs has no answer for 0.
    if (!gc->domain) {
      data = irq_get_irq_data(gc->irq_base);
    } else if (gc->installed) {
      unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
      data = virq ? irq_get_irq_data(virq) : nullptr;
    }
    if (data)
      ct->chip.irq_pm_shutdown(data);
  }
}

}  // namespace

const irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .unmap = irq_unmap_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};

// ---- Chip operations ---------------------------------------------------------------

void irq_gc_noop(irq_data *) {}

// For controllers with separate enable and disable registers: only this line's bit is written, and
// a set bit in the cache means enabled.
void irq_gc_mask_disable_reg(irq_data *d) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  irq_reg_writel(gc, d->mask, ct->regs.disable);
  *ct->mask_cache &= ~d->mask;
}

void irq_gc_unmask_enable_reg(irq_data *d) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  irq_reg_writel(gc, d->mask, ct->regs.enable);
  *ct->mask_cache |= d->mask;
}

// For a single mask register: the cache is changed first and written whole, so the other lines
// keep their bits. Cache 0x01 with line bit 0x04 writes 0x05. Whether this masks or unmasks
// depends on the controller's polarity.
void irq_gc_mask_set_bit(irq_data *d) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  *ct->mask_cache |= d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_mask_clr_bit(irq_data *d) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  *ct->mask_cache &= ~d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_ack_set_bit(irq_data *d) {
  irq_reg_writel(irq_data_get_chip_generic(d), d->mask, irq_data_get_chip_type(d)->regs.ack);
}

// For registers where a zero acknowledges: the other lines are written as ones.
void irq_gc_ack_clr_bit(irq_data *d) {
  irq_reg_writel(irq_data_get_chip_generic(d), ~d->mask, irq_data_get_chip_type(d)->regs.ack);
}

void irq_gc_mask_disable_and_ack_set(irq_data *d) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  const irq_chip_type *ct = irq_data_get_chip_type(d);
  // Disabled before it is acknowledged, so the line cannot raise a new interrupt between the two
  // writes.
  irq_reg_writel(gc, d->mask, ct->regs.disable);
  *ct->mask_cache &= ~d->mask;
  irq_reg_writel(gc, d->mask, ct->regs.ack);
}

void irq_gc_eoi(irq_data *d) {
  irq_reg_writel(irq_data_get_chip_generic(d), d->mask, irq_data_get_chip_type(d)->regs.eoi);
}

int irq_gc_set_wake(irq_data *d, unsigned int on) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  // Lines outside wake_enabled cannot wake the system. For the rest only the wake_active
  // bookkeeping changes; no register is written here.
  if (!(d->mask & gc->wake_enabled))
    return -EINVAL;
  if (on)
    gc->wake_active |= d->mask;
  else
    gc->wake_active &= ~d->mask;
  return 0;
}

u32 irq_readl_be(void *addr) { return ioread32be(addr); }
void irq_writel_be(u32 val, void *addr) { iowrite32be(val, addr); }

// ---- Creation --------------------------------------------------------------------------

void irq_init_generic_chip(irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                           void *reg_base, irq_flow_handler_t handler) {
  gc->num_ct = static_cast<unsigned int>(num_ct);
  gc->irq_base = irq_base;
  gc->reg_base = reg_base;
  // Only the first chip type gets the name and handler; a driver with more types fills in the
  // others itself.
  gc->chip_types->chip.name = name;
  gc->chip_types->handler = handler;
}

irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base, void *reg_base,
                                         irq_flow_handler_t handler) {
  auto *gc = static_cast<irq_chip_generic *>(kzalloc(generic_chip_size(num_ct), GFP_KERNEL));
  if (gc)
    irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
  return gc;
}

irq_chip_generic *devm_irq_alloc_generic_chip(device *dev, const char *name, int num_ct, unsigned int irq_base,
                                              void *reg_base, irq_flow_handler_t handler) {
  auto *gc = static_cast<irq_chip_generic *>(devm_kzalloc(dev, generic_chip_size(num_ct), GFP_KERNEL));
  if (gc)
    irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
  return gc;
}

void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr, unsigned int set) {
  irq_chip_type *ct = gc->chip_types;
  {
    irq_save_guard irqs;
    list_add_tail(&gc->list, &gc_list);
  }
  // Has to precede the loop, since the chip operations follow each type's mask_cache pointer as
  // soon as a line is in use.
  irq_gc_init_mask_cache(gc, flags);
  unsigned int i;
  for (i = gc->irq_base; msk; msk >>= 1, i++) {
    if (!(msk & 0x01))
      continue;
    if (!(flags & IRQ_GC_NO_MASK)) {
      irq_data *d = irq_get_irq_data(i);
      d->mask = line_mask(ct, d, i - gc->irq_base);
    }
    irq_set_chip_and_handler(i, &ct->chip, ct->handler);
    irq_set_chip_data(i, gc);
    irq_modify_status(i, clr, set);
  }
  gc->irq_cnt = i - gc->irq_base;
}

int devm_irq_setup_generic_chip(device *dev, irq_chip_generic *gc, u32 msk, u32 flags, unsigned int clr,
                                unsigned int set) {
  auto *dr = static_cast<gc_devres *>(devres_alloc(devm_irq_remove_generic_chip, sizeof(gc_devres), GFP_KERNEL));
  // Allocated before the setup, which returns no error, so a failure here leaves the lines
  // untouched.
  if (!dr)
    return -ENOMEM;
  irq_setup_generic_chip(gc, msk, flags, clr, set);
  dr->gc = gc;
  dr->msk = msk;
  dr->clr = clr;
  dr->set = set;
  devres_add(dev, dr);
  return 0;
}

void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set) {
  {
    irq_save_guard irqs;
    list_del(&gc->list);
  }
  for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
    if (!(msk & 0x01))
      continue;
    // Uninstalling the flow handler masks the line.
    __irq_set_handler(i, nullptr, 0, nullptr);
    // The placeholder chip comes after the handler is removed, because that removal masks the line
    // through the old chip.
    irq_set_chip(i, &no_irq_chip);
    irq_set_chip_data(i, nullptr);
    irq_modify_status(i, clr, set);
  }
}

// Switches a line to the first chip type that supports the trigger, changing chip and flow handler
// together. It takes no lock itself and changes nothing when no type fits.
int irq_setup_alt_chip(irq_data *d, unsigned int type) {
  irq_chip_generic *gc = irq_data_get_chip_generic(d);
  irq_chip_type *ct = gc->chip_types;
  for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
    if (ct->type & type) {
      d->chip = &ct->chip;
      irq_data_to_desc(d)->handle_irq = ct->handler;
      return 0;
    }
  }
  return -EINVAL;
}

int __irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     u32 gcflags) {
  if (d->gc)
    return -EBUSY;
  // Rounds up, so a partly used last chip still counts: 70 inputs at 32 per chip give 101 / 32 =
  // 3. An empty domain gives 0 and is refused.
  int numchips = static_cast<int>((d->revmap_size + static_cast<unsigned int>(irqs_per_chip) - 1) /
                                  static_cast<unsigned int>(irqs_per_chip));
  if (!numchips)
    return -EINVAL;
  size_t gc_sz = generic_chip_size(num_ct);
  // One zeroed block holds the header, the pointer array and then the chips, each followed by its
  // types. tmp steps through the chips by gc_sz.
  size_t dgc_sz = sizeof(irq_domain_chip_generic) + sizeof(irq_chip_generic *) * static_cast<size_t>(numchips);
  size_t sz = dgc_sz + static_cast<size_t>(numchips) * gc_sz;
  auto *dgc = static_cast<irq_domain_chip_generic *>(kzalloc(sz, GFP_KERNEL));
  if (!dgc)
    return -ENOMEM;
  dgc->irqs_per_chip = static_cast<unsigned int>(irqs_per_chip);
  dgc->num_chips = static_cast<unsigned int>(numchips);
  dgc->irq_flags_to_set = set;
  dgc->irq_flags_to_clear = clr;
  dgc->gc_flags = gcflags;
  d->gc = dgc;
  char *tmp = reinterpret_cast<char *>(dgc) + dgc_sz;
  for (int i = 0; i < numchips; i++) {
    auto *gc = reinterpret_cast<irq_chip_generic *>(tmp);
    dgc->gc[i] = gc;
    // irq_base is an input number of the domain here, 64 for the third chip at 32 per chip. The
    // register base stays null until the driver sets it.
    irq_init_generic_chip(gc, name, num_ct, static_cast<unsigned int>(i * irqs_per_chip), nullptr, handler);
    gc->domain = d;
    if (gcflags & IRQ_GC_BE_IO) {
      gc->reg_readl = irq_readl_be;
      gc->reg_writel = irq_writel_be;
    }
    irq_save_guard irqs;
    list_add_tail(&gc->list, &gc_list);
    tmp += gc_sz;
  }
  return 0;
}

namespace {
irq_chip_generic *__irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq) {
  irq_domain_chip_generic *dgc = d->gc;
  // The two errors differ so that mapping can report a domain without chips apart from an input
  // beyond the last chip.
  if (!dgc)
    return ERR_PTR<irq_chip_generic>(-ENODEV);
  unsigned int idx = hw_irq / dgc->irqs_per_chip;
  if (idx >= dgc->num_chips)
    return ERR_PTR<irq_chip_generic>(-EINVAL);
  return dgc->gc[idx];
}
}  // namespace

irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq) {
  irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq);
  return !IS_ERR(gc) ? gc : nullptr;
}

int irq_map_generic_chip(irq_domain *d, unsigned int virq, unsigned long hw_irq) {
  irq_chip_generic *gc = __irq_get_domain_generic_chip(d, static_cast<unsigned int>(hw_irq));
  if (IS_ERR(gc))
    return PTR_ERR<int>(gc);
  irq_domain_chip_generic *dgc = d->gc;
  // Input 37 at 32 per chip falls on chip 1 with index 5, so its default mask is 0x20.
  unsigned int idx = static_cast<unsigned int>(hw_irq % dgc->irqs_per_chip);
  if (test_bit(idx, &gc->unusable))
    return -ENOTSUPP;
  if (test_bit(idx, &gc->installed))
    return -EBUSY;
  irq_chip_type *ct = gc->chip_types;
  // The first mapped input initialises the caches.
  if (!gc->installed) {
    // Left until now because the register base and offsets are not yet known when the chips are
    // allocated. It happens again if every input was unmapped in between.
    irq_save_guard irqs;
    irq_gc_init_mask_cache(gc, dgc->gc_flags);
  }
  set_bit(idx, &gc->installed);
  irq_data *data = irq_domain_get_irq_data(d, virq);
  data->mask = line_mask(ct, data, idx);
  irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, nullptr, nullptr);
  irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
  return 0;
}

void irq_unmap_generic_chip(irq_domain *d, unsigned int virq) {
  irq_data *data = irq_domain_get_irq_data(d, virq);
  if (!data)
    return;
  unsigned int hw_irq = static_cast<unsigned int>(data->hwirq);
  irq_chip_generic *gc = irq_get_domain_generic_chip(d, hw_irq);
  if (!gc)
    return;
  // Frees the input to be mapped again; while the bit is set, another mapping returns -EBUSY.
  clear_bit(hw_irq % d->gc->irqs_per_chip, &gc->installed);
  irq_domain_set_info(d, virq, hw_irq, &no_irq_chip, nullptr, nullptr, nullptr, nullptr);
}

// The shutdown hook runs at system shutdown.
int irq_gc_init_ops() {
  // Static because the registered structure stays in use after this function returns.
  static syscore_ops irq_gc_syscore_ops = {
      .node = {},
      .suspend = nullptr,
      .resume = nullptr,
      .shutdown = irq_gc_shutdown,
  };
  register_syscore_ops(&irq_gc_syscore_ops);
  return 0;
}
device_initcall(irq_gc_init_ops);

}  // namespace zavik
