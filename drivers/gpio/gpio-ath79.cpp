// The SoC's own GPIO block ("ath79-gpio"): 32 lines at the fixed base 0 on
// the generic memory-mapped chip, with per-line interrupts demultiplexed from
// the MISC controller's GPIO line.
#include <asm/mach-ath79/ath79.h>
#include <zavik/errno.h>
#include <zavik/gpio/driver.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/irqdomain.h>
#include <zavik/irqflags.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Interrupt registers of the block, 32 bits each, one bit per line; the
// data registers (OE, IN, SET, CLEAR) are the SoC register map's.
constexpr u32 AR71XX_GPIO_REG_INT_ENABLE = 0x14;
constexpr u32 AR71XX_GPIO_REG_INT_TYPE = 0x18;     // 1 level, 0 edge
constexpr u32 AR71XX_GPIO_REG_INT_POLARITY = 0x1c; // 1 high/rising, 0 low/falling
constexpr u32 AR71XX_GPIO_REG_INT_PENDING = 0x20;
constexpr u32 AR71XX_GPIO_REG_INT_MASK = 0x24;

struct ath79_gpio_ctrl {
  gpio_chip gc;
  void __iomem *base;
  u32 both_edges;  // lines whose trigger is both edges; under the interrupt mask
};

void __iomem *reg(ath79_gpio_ctrl *ctrl, u32 offset) { return static_cast<u8 __iomem *>(ctrl->base) + offset; }

ath79_gpio_ctrl *irq_data_to_ath79_gpio(irq_data *data) {
  auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(data));
  return container_of(gc, ath79_gpio_ctrl, gc);
}

// new = (old & ~mask) | (val & mask), written only when it differs; true
// when the register changed.
bool ath79_gpio_update_bits(ath79_gpio_ctrl *ctrl, u32 offset, u32 mask, u32 bits) {
  void __iomem *r = reg(ctrl, offset);
  u32 old_val = ioread32(r);
  u32 new_val = (old_val & ~mask) | (bits & mask);
  if (new_val != old_val)
    iowrite32(new_val, r);
  return new_val != old_val;
}

void ath79_gpio_irq_unmask(irq_data *data) {
  ath79_gpio_ctrl *ctrl = irq_data_to_ath79_gpio(data);
  u32 mask = 1u << data->hwirq;
  irq_save_guard guard;  // the controller lock
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_MASK, mask, mask);
}

void ath79_gpio_irq_mask(irq_data *data) {
  ath79_gpio_ctrl *ctrl = irq_data_to_ath79_gpio(data);
  u32 mask = 1u << data->hwirq;
  irq_save_guard guard;  // the controller lock
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_MASK, mask, 0);
}

void ath79_gpio_irq_enable(irq_data *data) {
  ath79_gpio_ctrl *ctrl = irq_data_to_ath79_gpio(data);
  u32 mask = 1u << data->hwirq;
  irq_save_guard guard;  // the controller lock
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_ENABLE, mask, mask);
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_MASK, mask, mask);
}

void ath79_gpio_irq_disable(irq_data *data) {
  ath79_gpio_ctrl *ctrl = irq_data_to_ath79_gpio(data);
  u32 mask = 1u << data->hwirq;
  irq_save_guard guard;  // the controller lock
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_MASK, mask, 0);
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_ENABLE, mask, 0);
}

int ath79_gpio_irq_set_type(irq_data *data, unsigned int flow_type) {
  ath79_gpio_ctrl *ctrl = irq_data_to_ath79_gpio(data);
  u32 mask = 1u << data->hwirq;
  u32 type = 0, polarity = 0;
  bool both_edges = false;
  switch (flow_type) {
    case IRQ_TYPE_EDGE_RISING:
      polarity |= mask;
      [[fallthrough]];
    case IRQ_TYPE_EDGE_FALLING:
      break;
    case IRQ_TYPE_EDGE_BOTH:
      both_edges = true;
      break;
    case IRQ_TYPE_LEVEL_HIGH:
      polarity |= mask;
      [[fallthrough]];
    case IRQ_TYPE_LEVEL_LOW:
      type |= mask;
      break;
    default:
      return -EINVAL;
  }

  irq_save_guard guard;  // the controller lock
  if (both_edges) {
    // Arm for the edge away from the present level.
    ctrl->both_edges |= mask;
    polarity = ~ioread32(reg(ctrl, AR71XX_GPIO_REG_IN));
  } else {
    ctrl->both_edges &= ~mask;
  }
  // The three registers cannot change at once: keep the line disabled while
  // its type and polarity change.
  bool disabled = ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_ENABLE, mask, 0);
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_TYPE, mask, type);
  ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_POLARITY, mask, polarity);
  if (disabled)
    ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_ENABLE, mask, mask);
  return 0;
}

irq_chip ath79_gpio_irqchip = {
    .name = "gpio-ath79",
    .irq_enable = ath79_gpio_irq_enable,
    .irq_disable = ath79_gpio_irq_disable,
    .irq_mask = ath79_gpio_irq_mask,
    .irq_unmask = ath79_gpio_irq_unmask,
    .irq_set_type = ath79_gpio_irq_set_type,
};

void ath79_gpio_irq_handler(irq_desc *desc) {
  auto *gc = static_cast<gpio_chip *>(irq_desc_get_handler_data(desc));
  const irq_chip *irqchip = irq_desc_get_chip(desc);
  ath79_gpio_ctrl *ctrl = container_of(gc, ath79_gpio_ctrl, gc);
  unsigned long pending;

  chained_irq_enter(irqchip, desc);
  {
    irq_save_guard guard;  // the controller lock
    pending = ioread32(reg(ctrl, AR71XX_GPIO_REG_INT_PENDING));
    // Re-arm both-edge lines for the edge away from their new level.
    u32 both_edges = static_cast<u32>(pending) & ctrl->both_edges;
    if (both_edges) {
      u32 state = ioread32(reg(ctrl, AR71XX_GPIO_REG_IN));
      ath79_gpio_update_bits(ctrl, AR71XX_GPIO_REG_INT_POLARITY, both_edges, ~state);
    }
  }
  for (unsigned irq = 0; irq < gc->ngpio && pending; irq++) {
    if (!(pending & (1ul << irq)))
      continue;
    pending &= ~(1ul << irq);
    // A line pending without a mapping (firmware left it enabled) has no
    // handler to run: number 0 is not its number.
    unsigned int virq = irq_find_mapping(gc->irqdomain, irq);
    if (virq)
      (void)generic_handle_irq(virq);
  }
  chained_irq_exit(irqchip, desc);
}

int ath79_gpio_probe(platform_device *pdev) {
  device *dev = &pdev->dev;
  auto *ctrl = static_cast<ath79_gpio_ctrl *>(devm_kzalloc(dev, sizeof(ath79_gpio_ctrl), GFP_KERNEL));
  if (!ctrl)
    return -ENOMEM;
  platform_set_drvdata(pdev, ctrl);

  auto *pdata = static_cast<ath79_gpio_platform_data *>(dev->platform_data);
  if (!pdata) {
    dev_err(dev, "No DT node or platform data found\n");
    return -EINVAL;
  }
  if (pdata->ngpios >= 32) {
    dev_err(dev, "ngpios must be less than 32\n");
    return -EINVAL;
  }
  bool oe_inverted = pdata->oe_inverted;

  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res)
    return -ENOMEM;
  ctrl->base = devm_ioremap_nocache(dev, res->start, resource_size(res));
  if (!ctrl->base)
    return -ENOMEM;

  int err = bgpio_init(&ctrl->gc, dev, 4, reg(ctrl, AR71XX_GPIO_REG_IN), reg(ctrl, AR71XX_GPIO_REG_SET),
                       reg(ctrl, AR71XX_GPIO_REG_CLEAR), oe_inverted ? nullptr : reg(ctrl, AR71XX_GPIO_REG_OE),
                       oe_inverted ? reg(ctrl, AR71XX_GPIO_REG_OE) : nullptr, 0);
  if (err) {
    dev_err(dev, "bgpio_init failed\n");
    return err;
  }
  ctrl->gc.base = 0;
  err = gpiochip_add_data(&ctrl->gc, ctrl);
  if (err) {
    dev_err(dev, "cannot add AR71xx GPIO chip, error=%d", err);
    return err;
  }

  err = gpiochip_irqchip_add(&ctrl->gc, &ath79_gpio_irqchip, 0, handle_simple_irq, IRQ_TYPE_NONE);
  if (err) {
    dev_err(dev, "failed to add gpiochip_irqchip\n");
    gpiochip_remove(&ctrl->gc);
    return err;
  }
  gpiochip_set_chained_irqchip(&ctrl->gc, &ath79_gpio_irqchip, static_cast<unsigned>(platform_get_irq(pdev, 0)),
                               ath79_gpio_irq_handler);
  return 0;
}

int ath79_gpio_remove(platform_device *pdev) {
  auto *ctrl = static_cast<ath79_gpio_ctrl *>(platform_get_drvdata(pdev));
  gpiochip_remove(&ctrl->gc);
  return 0;
}

platform_driver ath79_gpio_driver = {
    .probe = ath79_gpio_probe,
    .remove = ath79_gpio_remove,
    .driver = {.name = "ath79-gpio"},
};

// The driver's initcall; the SoC set-up routine ath79_gpio_init registers
// the device.
int __init ath79_gpio_driver_init() { return platform_driver_register(&ath79_gpio_driver); }
postcore_initcall(ath79_gpio_driver_init);

}  // namespace

}  // namespace zavik
