// The generic memory-mapped GPIO chip: a data register, optional set and
// clear registers and a direction register, one bit per line, with shadows
// of the output and direction words so single-line writes need no read.
#include <zavik/errno.h>
#include <zavik/gpio/driver.h>
#include <zavik/io.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

namespace zavik {

// ---- Register accessors ------------------------------------------------------

// The native byte and half-word accessors go through the platform's lane
// hooks, as every byte or half-word register access of this bus does.
static void bgpio_write8(void __iomem *reg, unsigned long data) {
  iowrite8(static_cast<u8>(data), reinterpret_cast<void __iomem *>(__swizzle_addr_b(reinterpret_cast<unsigned long>(reg))));
}
static unsigned long bgpio_read8(void __iomem *reg) {
  return ioread8(reinterpret_cast<void __iomem *>(__swizzle_addr_b(reinterpret_cast<unsigned long>(reg))));
}
static void bgpio_write16(void __iomem *reg, unsigned long data) {
  // The stored unsigned long is cut to the register's width; higher bits are dropped, as in the
  // other write accessors.
  iowrite16(static_cast<u16>(data), reinterpret_cast<void __iomem *>(__swizzle_addr_w(reinterpret_cast<unsigned long>(reg))));
}
static unsigned long bgpio_read16(void __iomem *reg) {
  return ioread16(reinterpret_cast<void __iomem *>(__swizzle_addr_w(reinterpret_cast<unsigned long>(reg))));
}
// A plain word store, as iowrite32 does: the one store of a line write.
static void bgpio_write32(void __iomem *reg, unsigned long data) {
  *static_cast<volatile u32 *>(reg) = static_cast<u32>(data);
}
static unsigned long bgpio_read32(void __iomem *reg) { return ioread32(reg); }
static void bgpio_write16be(void __iomem *reg, unsigned long data) { iowrite16be(static_cast<u16>(data), reg); }
static unsigned long bgpio_read16be(void __iomem *reg) { return ioread16be(reg); }
static void bgpio_write32be(void __iomem *reg, unsigned long data) { iowrite32be(static_cast<u32>(data), reg); }
static unsigned long bgpio_read32be(void __iomem *reg) { return ioread32be(reg); }

// Line n is bit n, or bit (width - 1 - n) with big-endian bit order.
static unsigned long bgpio_line2mask(gpio_chip *gc, unsigned int line) {
  if (gc->be_bits)
    return 1ul << (gc->bgpio_bits - 1 - line);
  return 1ul << line;
}

// ---- Values ------------------------------------------------------------------

static int bgpio_get_set(gpio_chip *gc, unsigned int gpio) {
  unsigned long pinmask = bgpio_line2mask(gc, gpio);
  // A bit set in the direction shadow selects the set register, which gives the driven value;
  // otherwise the data register is read.
  if (gc->bgpio_dir & pinmask)
    return !!(gc->read_reg(gc->reg_set) & pinmask);
  return !!(gc->read_reg(gc->reg_dat) & pinmask);
}

static int bgpio_get(gpio_chip *gc, unsigned int gpio) { return !!(gc->read_reg(gc->reg_dat) & bgpio_line2mask(gc, gpio)); }

// Gives a chip without outputs a callable set hook that discards the value.
static void bgpio_set_none(gpio_chip *, unsigned int, int) {}

static void bgpio_set(gpio_chip *gc, unsigned int gpio, int val) {
  unsigned long mask = bgpio_line2mask(gc, gpio);
  irq_save_guard guard;  // the chip's lock
  if (val)
    gc->bgpio_data |= mask;
  else
    gc->bgpio_data &= ~mask;
  gc->write_reg(gc->reg_dat, gc->bgpio_data);
}

static void bgpio_set_with_clear(gpio_chip *gc, unsigned int gpio, int val) {
  unsigned long mask = bgpio_line2mask(gc, gpio);
  gc->write_reg(val ? gc->reg_set : gc->reg_clr, mask);
}

// Same shadow scheme as bgpio_set, but the word goes to the set register, which here holds
// complete output levels rather than a one-shot mask.
static void bgpio_set_set(gpio_chip *gc, unsigned int gpio, int val) {
  unsigned long mask = bgpio_line2mask(gc, gpio);
  irq_save_guard guard;  // the chip's lock
  if (val)
    gc->bgpio_data |= mask;
  else
    gc->bgpio_data &= ~mask;
  gc->write_reg(gc->reg_set, gc->bgpio_data);
}

// Consumes the caller's mask: each line's register bit goes to the set or
// the clear mask by its value.
static void bgpio_multiple_get_masks(gpio_chip *gc, unsigned long *mask, unsigned long *bits,
                                     unsigned long *set_mask, unsigned long *clear_mask) {
  *set_mask = 0;
  *clear_mask = 0;
  // For mask 0b0110 and bits 0b0010 with normal bit order, set_mask becomes 0b0010 and clear_mask
  // 0b0100. Lines absent from the mask enter neither result, and the two results never overlap.
  for (int i = 0; i < gc->bgpio_bits; i++) {
    if (*mask == 0)
      break;
    if (*mask & (1ul << i)) {
      *mask &= ~(1ul << i);
      if (*bits & (1ul << i))
        *set_mask |= bgpio_line2mask(gc, static_cast<unsigned>(i));
      else
        *clear_mask |= bgpio_line2mask(gc, static_cast<unsigned>(i));
    }
  }
}

// Applies all the requested changes to the shadow and then writes once, so the lines change
// together. The guard covers both steps for the same reason as in bgpio_set.
static void bgpio_set_multiple_single_reg(gpio_chip *gc, unsigned long *mask, unsigned long *bits,
                                          void __iomem *reg) {
  unsigned long set_mask, clear_mask;
  irq_save_guard guard;  // the chip's lock
  bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
  gc->bgpio_data |= set_mask;
  gc->bgpio_data &= ~clear_mask;
  gc->write_reg(reg, gc->bgpio_data);
}

static void bgpio_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_dat);
}

static void bgpio_set_multiple_set(gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_set);
}

// Set bits are written before clear bits, in two separate writes, so lines going high change
// slightly ahead of lines going low. An empty mask causes no register access.
static void bgpio_set_multiple_with_clear(gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  unsigned long set_mask, clear_mask;
  bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
  if (set_mask)
    gc->write_reg(gc->reg_set, set_mask);
  if (clear_mask)
    gc->write_reg(gc->reg_clr, clear_mask);
}

// ---- Direction ---------------------------------------------------------------

static int bgpio_simple_dir_in(gpio_chip *, unsigned int) { return 0; }

// Refuses output on a chip declared with BGPIO_NO_OUTPUT and no direction register.
static int bgpio_dir_out_err(gpio_chip *, unsigned int, int) { return -EINVAL; }

// With no direction register, output only means driving the value; the matching input hook has
// nothing to do.
static int bgpio_simple_dir_out(gpio_chip *gc, unsigned int gpio, int val) {
  gc->set(gc, gpio, val);
  return 0;
}

// Clears the line's bit in the shadow and writes the full direction word, leaving the other lines'
// directions as the shadow has them.
static int bgpio_dir_in(gpio_chip *gc, unsigned int gpio) {
  irq_save_guard guard;  // the chip's lock
  gc->bgpio_dir &= ~bgpio_line2mask(gc, gpio);
  gc->write_reg(gc->reg_dir, gc->bgpio_dir);
  return 0;
}

static int bgpio_get_dir(gpio_chip *gc, unsigned int gpio) {
  // Direction-shadow and register sense agree: bit set = output.
  return (gc->read_reg(gc->reg_dir) & bgpio_line2mask(gc, gpio)) ? 0 : 1;
}

// The level is set before the direction changes, so the pin does not briefly drive an old value
// when it becomes an output. The set hook runs before the guard is taken and does its own locking
// where it needs any.
static int bgpio_dir_out(gpio_chip *gc, unsigned int gpio, int val) {
  gc->set(gc, gpio, val);
  irq_save_guard guard;  // the chip's lock
  gc->bgpio_dir |= bgpio_line2mask(gc, gpio);
  gc->write_reg(gc->reg_dir, gc->bgpio_dir);
  return 0;
}

// The _inv variants serve a register where a set bit means input, so here the bit is raised, and
// bgpio_dir_out_inv lowers it. The shadow keeps the register's own sense.
static int bgpio_dir_in_inv(gpio_chip *gc, unsigned int gpio) {
  irq_save_guard guard;  // the chip's lock
  gc->bgpio_dir |= bgpio_line2mask(gc, gpio);
  gc->write_reg(gc->reg_dir, gc->bgpio_dir);
  return 0;
}

static int bgpio_dir_out_inv(gpio_chip *gc, unsigned int gpio, int val) {
  gc->set(gc, gpio, val);
  irq_save_guard guard;  // the chip's lock
  gc->bgpio_dir &= ~bgpio_line2mask(gc, gpio);
  gc->write_reg(gc->reg_dir, gc->bgpio_dir);
  return 0;
}

// Returns 1 for input and 0 for output, as bgpio_get_dir does, with the bit test reversed.
static int bgpio_get_dir_inv(gpio_chip *gc, unsigned int gpio) {
  return (gc->read_reg(gc->reg_dir) & bgpio_line2mask(gc, gpio)) ? 1 : 0;
}

// Checks ngpio at request time, so a driver that lowers ngpio after bgpio_init also narrows what
// can be requested.
static int bgpio_request(gpio_chip *chip, unsigned gpio_pin) {
  if (gpio_pin < chip->ngpio)
    return 0;
  return -EINVAL;
}

// ---- Set-up ------------------------------------------------------------------

static int bgpio_setup_accessors(device *dev, gpio_chip *gc, bool byte_be) {
  switch (gc->bgpio_bits) {
    case 8:
      gc->read_reg = bgpio_read8;
      gc->write_reg = bgpio_write8;
      break;
    case 16:
      gc->read_reg = byte_be ? bgpio_read16be : bgpio_read16;
      gc->write_reg = byte_be ? bgpio_write16be : bgpio_write16;
      break;
    case 32:
      gc->read_reg = byte_be ? bgpio_read32be : bgpio_read32;
      gc->write_reg = byte_be ? bgpio_write32be : bgpio_write32;
      break;
    default:
      dev_err(dev, "unsupported data width %u bits\n", static_cast<unsigned>(gc->bgpio_bits));
      return -EINVAL;
  }
  return 0;
}

int bgpio_init(gpio_chip *gc, device *dev, unsigned long sz, void __iomem *dat, void __iomem *set,
               void __iomem *clr, void __iomem *dirout, void __iomem *dirin, unsigned long flags) {
  // The register size in bytes must be a power of two up to 4. Size 3 fails because 3 & 2 is
  // nonzero; 1, 2 and 4 give 8, 16 and 32 lines.
  if (sz == 0 || (sz & (sz - 1)) || sz > 4)
    return -EINVAL;
  gc->bgpio_bits = static_cast<int>(sz * 8);
  gc->parent = dev;
  gc->label = dev_name(dev);
  // Asks for a dynamically assigned number range. A driver may overwrite base between this call
  // and gpiochip_add_data, as the ath79 driver does with 0.
  gc->base = -1;
  gc->ngpio = static_cast<u16>(gc->bgpio_bits);
  gc->request = bgpio_request;
  gc->be_bits = flags & BGPIO_BIG_ENDIAN;

  if (!dat)
    return -EINVAL;
  gc->reg_dat = dat;
  // The registers supplied choose the output scheme: set with clear uses one-shot masks, set alone
  // takes the full word, and neither means the data register is written unless BGPIO_NO_OUTPUT is
  // given.
  if (set && clr) {
    gc->reg_set = set;
    gc->reg_clr = clr;
    gc->set = bgpio_set_with_clear;
    gc->set_multiple = bgpio_set_multiple_with_clear;
  } else if (set && !clr) {
    gc->reg_set = set;
    gc->set = bgpio_set_set;
    gc->set_multiple = bgpio_set_multiple_set;
  } else if (flags & BGPIO_NO_OUTPUT) {
    gc->set = bgpio_set_none;
    gc->set_multiple = nullptr;
  } else {
    gc->set = bgpio_set;
    gc->set_multiple = bgpio_set_multiple;
  }
  if (!(flags & BGPIO_UNREADABLE_REG_SET) && (flags & BGPIO_READ_OUTPUT_REG_SET))
    gc->get = bgpio_get_set;
  else
    gc->get = bgpio_get;

  // Must come before the shadows are filled below, since those reads go through read_reg.
  int ret = bgpio_setup_accessors(dev, gc, flags & BGPIO_BIG_ENDIAN_BYTE_ORDER);
  if (ret)
    return ret;

  // A direction register has one sense only, so naming it both ways is refused.
  if (dirout && dirin)
    return -EINVAL;
  if (dirout) {
    gc->reg_dir = dirout;
    gc->direction_output = bgpio_dir_out;
    gc->direction_input = bgpio_dir_in;
    gc->get_direction = bgpio_get_dir;
  } else if (dirin) {
    gc->reg_dir = dirin;
    gc->direction_output = bgpio_dir_out_inv;
    gc->direction_input = bgpio_dir_in_inv;
    gc->get_direction = bgpio_get_dir_inv;
  } else {
    gc->direction_output = (flags & BGPIO_NO_OUTPUT) ? bgpio_dir_out_err : bgpio_simple_dir_out;
    gc->direction_input = bgpio_simple_dir_in;
  }

  // The shadow starts from the hardware's present word, so the first single-line write does not
  // disturb levels already set up.
  gc->bgpio_data = gc->read_reg(gc->reg_dat);
  // With a separate set register the data register may show pin levels instead of driven ones, so
  // the shadow is taken from the set register when that can be read.
  if (gc->set == bgpio_set_set && !(flags & BGPIO_UNREADABLE_REG_SET))
    gc->bgpio_data = gc->read_reg(gc->reg_set);
  // No branch above assigns reg_dir when neither direction register is given, so the caller must
  // hand in a zeroed gpio_chip. An unreadable register starts with shadow 0, which reads as all
  // inputs for dirout and all outputs for dirin.
  if (gc->reg_dir && !(flags & BGPIO_UNREADABLE_REG_DIR))
    gc->bgpio_dir = gc->read_reg(gc->reg_dir);
  else
    gc->bgpio_dir = 0;
  return 0;
}

}  // namespace zavik
