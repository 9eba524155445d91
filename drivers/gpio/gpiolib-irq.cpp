// Interrupts of GPIO lines: a linear domain per chip mapping lines to numbers
// on demand, the hook under the parent interrupt (chained or nested), and the
// lock that keeps a line carrying an interrupt from being made an output.
#include "gpiolib.h"

#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/irqdomain.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

#define chip_err(chip, fmt, ...) \
  dev_err(&(chip)->gpiodev->dev, "(%s): " fmt, (chip)->label ? (chip)->label : "", ##__VA_ARGS__)

static bool gpiochip_irqchip_irq_valid(const gpio_chip *chip, unsigned offset) {
  if (!chip->irq_need_valid_mask)
    return true;
  return test_bit(offset, chip->irq_valid_mask);
}

static void gpiochip_set_cascaded_irqchip(gpio_chip *gpiochip, irq_chip *, unsigned int parent_irq,
                                          irq_flow_handler_t parent_handler) {
  if (!gpiochip->irqdomain) {
    chip_err(gpiochip, "called %s before setting up irqchip\n", "gpiochip_set_cascaded_irqchip");
    return;
  }
  if (parent_handler) {
    if (gpiochip->can_sleep) {
      chip_err(gpiochip, "you cannot have chained interrupts on a chip that may sleep\n");
      return;
    }
    irq_set_chained_handler_and_data(parent_irq, parent_handler, gpiochip);
    gpiochip->irq_chained_parent = parent_irq;
  }
}

void gpiochip_set_chained_irqchip(gpio_chip *gpiochip, irq_chip *irqchip, unsigned int parent_irq,
                                  irq_flow_handler_t parent_handler) {
  gpiochip_set_cascaded_irqchip(gpiochip, irqchip, parent_irq, parent_handler);
}

void gpiochip_set_nested_irqchip(gpio_chip *gpiochip, irq_chip *irqchip, unsigned int parent_irq) {
  if (!gpiochip->irq_nested) {
    chip_err(gpiochip, "tried to nest a chained gpiochip\n");
    return;
  }
  gpiochip_set_cascaded_irqchip(gpiochip, irqchip, parent_irq, nullptr);
}

static int gpiochip_irq_map(irq_domain *d, unsigned int irq, unsigned long hwirq) {
  auto *chip = static_cast<gpio_chip *>(d->host_data);
  if (!gpiochip_irqchip_irq_valid(chip, static_cast<unsigned>(hwirq)))
    return -ENXIO;
  (void)irq_set_chip_data(irq, chip);
  irq_set_chip_and_handler(irq, chip->irqchip, chip->irq_handler);
  if (chip->irq_nested)
    irq_set_status_flags(irq, IRQ_NESTED_THREAD);
  irq_set_noprobe(irq);
  if (chip->irq_default_type)
    (void)irq_set_irq_type(irq, chip->irq_default_type);
  return 0;
}

static void gpiochip_irq_unmap(irq_domain *d, unsigned int irq) {
  auto *chip = static_cast<gpio_chip *>(d->host_data);
  if (chip->irq_nested)
    irq_clear_status_flags(irq, IRQ_NESTED_THREAD);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  (void)irq_set_chip_data(irq, nullptr);
}

static const irq_domain_ops gpiochip_domain_ops = {
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_twocell,
};

static int gpiochip_irq_reqres(irq_data *d) {
  auto *chip = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
  if (!try_module_get(chip->gpiodev->owner))
    return -ENODEV;
  if (gpiochip_lock_as_irq(chip, static_cast<unsigned>(d->hwirq))) {
    chip_err(chip, "unable to lock HW IRQ %lu for IRQ\n", d->hwirq);
    module_put(chip->gpiodev->owner);
    return -EINVAL;
  }
  return 0;
}

static void gpiochip_irq_relres(irq_data *d) {
  auto *chip = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
  gpiochip_unlock_as_irq(chip, static_cast<unsigned>(d->hwirq));
  module_put(chip->gpiodev->owner);
}

int gpiochip_to_irq(gpio_chip *chip, unsigned offset) {
  if (!gpiochip_irqchip_irq_valid(chip, offset))
    return -ENXIO;
  return static_cast<int>(irq_create_mapping(chip->irqdomain, offset));
}

int gpiochip_irqchip_add_key(gpio_chip *gpiochip, irq_chip *irqchip, unsigned int first_irq,
                             irq_flow_handler_t handler, unsigned int type, bool nested, void *lock_key) {
  (void)first_irq;  // numbers are allocated on demand
  if (!gpiochip || !irqchip)
    return -EINVAL;
  if (!gpiochip->parent) {
    pr_err("missing gpiochip .dev parent pointer\n");
    return -EINVAL;
  }
  gpiochip->irq_nested = nested;
  gpiochip->irq_default_type = type;
  gpiochip->irq_handler = handler;
  gpiochip->irqchip = irqchip;
  gpiochip->lock_key = lock_key;
  gpiochip->to_irq = gpiochip_to_irq;
  gpiochip->irqdomain = irq_domain_add_linear(nullptr, gpiochip->ngpio, &gpiochip_domain_ops, gpiochip);
  if (!gpiochip->irqdomain) {
    gpiochip->irqchip = nullptr;
    return -EINVAL;
  }
  // A chip that manages its own resources keeps them.
  if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
    irqchip->irq_request_resources = gpiochip_irq_reqres;
    irqchip->irq_release_resources = gpiochip_irq_relres;
  }
  return 0;
}

void gpiochip_irqchip_remove(gpio_chip *gpiochip) {
  if (gpiochip->irq_chained_parent) {
    irq_set_chained_handler_and_data(gpiochip->irq_chained_parent, nullptr, nullptr);
    gpiochip->irq_chained_parent = 0;
  }
  if (gpiochip->irqdomain) {
    for (unsigned offset = 0; offset < gpiochip->ngpio; offset++) {
      if (!gpiochip_irqchip_irq_valid(gpiochip, offset))
        continue;
      unsigned int irq = irq_find_mapping(gpiochip->irqdomain, offset);
      if (irq)
        irq_dispose_mapping(irq);
    }
    irq_domain_remove(gpiochip->irqdomain);
    gpiochip->irqdomain = nullptr;
  }
  if (gpiochip->irqchip) {
    gpiochip->irqchip->irq_request_resources = nullptr;
    gpiochip->irqchip->irq_release_resources = nullptr;
    gpiochip->irqchip = nullptr;
  }
  bitmap_free(gpiochip->irq_valid_mask);
  gpiochip->irq_valid_mask = nullptr;
}

int gpiochip_lock_as_irq(gpio_chip *chip, unsigned int offset) {
  gpio_desc *desc = gpiochip_get_desc(chip, static_cast<u16>(offset));
  if (offset >= chip->ngpio || IS_ERR(desc))
    return -EINVAL;
  // The hardware's view wins over a stale flag.
  if (!chip->can_sleep && chip->get_direction) {
    if (chip->get_direction(chip, offset))
      clear_bit(FLAG_IS_OUT, &desc->flags);
    else
      set_bit(FLAG_IS_OUT, &desc->flags);
  }
  if (test_bit(FLAG_IS_OUT, &desc->flags)) {
    chip_err(chip, "%s: tried to flag a GPIO set as output for IRQ\n", "gpiochip_lock_as_irq");
    return -EIO;
  }
  set_bit(FLAG_USED_AS_IRQ, &desc->flags);
  if (!desc->label)
    desc->label = "interrupt";
  return 0;
}

void gpiochip_unlock_as_irq(gpio_chip *chip, unsigned int offset) {
  if (offset >= chip->ngpio)
    return;
  gpio_desc *desc = &chip->gpiodev->descs[offset];
  clear_bit(FLAG_USED_AS_IRQ, &desc->flags);
  if (desc->label && !strcmp(desc->label, "interrupt"))
    desc->label = nullptr;
}

}  // namespace zavik
