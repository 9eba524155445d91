// A chain of 74x164 serial-in/parallel-out shift registers on SPI: output
// lines whose values live in a buffer sent whole on every change.
#include <zavik/gpio/driver.h>
#include <zavik/gpio/expanders.h>

#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/spi/spi.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct gen_74x164_chip {
  gpio_chip gpio_chip_;
  mutex lock;
  gpio_desc *gpiod_oe;
  u32 registers;
  // The first byte sent ends in the last register of the chain, so line n
  // lives in byte (registers - 1 - n / 8).
  u8 buffer[];
};

gen_74x164_chip *to_chip(gpio_chip *gc) { return static_cast<gen_74x164_chip *>(gpiochip_get_data(gc)); }

int __gen_74x164_write_config(gen_74x164_chip *chip) {
  return spi_write(to_spi_device(chip->gpio_chip_.parent), chip->buffer, chip->registers);
}

int gen_74x164_get_value(gpio_chip *gc, unsigned offset) {
  gen_74x164_chip *chip = to_chip(gc);
  const unsigned bank = chip->registers - 1 - offset / 8;
  mutex_lock(&chip->lock);
  const int ret = (chip->buffer[bank] >> (offset % 8)) & 1;
  mutex_unlock(&chip->lock);
  return ret;
}

void gen_74x164_set_value(gpio_chip *gc, unsigned offset, int val) {
  gen_74x164_chip *chip = to_chip(gc);
  const unsigned bank = chip->registers - 1 - offset / 8;
  const u8 bit = static_cast<u8>(1u << (offset % 8));
  mutex_lock(&chip->lock);
  if (val)
    chip->buffer[bank] |= bit;
  else
    chip->buffer[bank] &= static_cast<u8>(~bit);
  (void)__gen_74x164_write_config(chip);
  mutex_unlock(&chip->lock);
}

void gen_74x164_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  gen_74x164_chip *chip = to_chip(gc);
  constexpr unsigned per_word = sizeof(unsigned long) * 8;
  mutex_lock(&chip->lock);
  for (unsigned i = 0; i < chip->registers; i++) {
    const unsigned bit = i * 8;
    const u8 bankmask = static_cast<u8>(mask[bit / per_word] >> (bit % per_word));
    if (!bankmask)
      continue;
    const u8 bitmask = static_cast<u8>(bits[bit / per_word] >> (bit % per_word));
    u8 &byte = chip->buffer[chip->registers - 1 - i];
    byte = static_cast<u8>((byte & ~bankmask) | (bitmask & bankmask));
  }
  (void)__gen_74x164_write_config(chip);
  mutex_unlock(&chip->lock);
}

int gen_74x164_direction_output(gpio_chip *gc, unsigned offset, int val) {
  gen_74x164_set_value(gc, offset, val);
  return 0;
}

int gen_74x164_probe(spi_device *spi) {
  spi->bits_per_word = 8;
  int ret = spi_setup(spi);
  if (ret < 0)
    return ret;

  auto *pdata = static_cast<gen_74x164_chip_platform_data *>(dev_get_platdata(&spi->dev));
  if (!pdata) {
    dev_err(&spi->dev, "No configuration data available.\n");
    return -EINVAL;
  }

  const u32 nregs = pdata->num_registers;
  auto *chip = static_cast<gen_74x164_chip *>(
      devm_kzalloc(&spi->dev, sizeof(gen_74x164_chip) + nregs, GFP_KERNEL));
  if (!chip)
    return -ENOMEM;

  chip->gpiod_oe = devm_gpiod_get_optional(&spi->dev, "enable", GPIOD_OUT_LOW);
  if (IS_ERR(chip->gpiod_oe))
    return PTR_ERR<int>(chip->gpiod_oe);
  gpiod_set_value_cansleep(chip->gpiod_oe, 1);

  spi_set_drvdata(spi, chip);
  chip->gpio_chip_.label = dev_name(&spi->dev);
  chip->gpio_chip_.direction_output = gen_74x164_direction_output;
  chip->gpio_chip_.get = gen_74x164_get_value;
  chip->gpio_chip_.set = gen_74x164_set_value;
  chip->gpio_chip_.set_multiple = gen_74x164_set_multiple;
  chip->gpio_chip_.base = pdata->base;
  chip->registers = nregs;
  chip->gpio_chip_.ngpio = static_cast<u16>(8 * nregs);
  if (pdata->init_data)
    memcpy(chip->buffer, pdata->init_data, nregs);
  chip->gpio_chip_.can_sleep = true;
  chip->gpio_chip_.parent = &spi->dev;
  chip->gpio_chip_.owner = nullptr;
  mutex_init(&chip->lock);

  ret = __gen_74x164_write_config(chip);
  if (ret) {
    dev_err(&spi->dev, "Failed writing: %d\n", ret);
    return ret;
  }
  return gpiochip_add_data(&chip->gpio_chip_, chip);
}

int gen_74x164_remove(spi_device *spi) {
  auto *chip = static_cast<gen_74x164_chip *>(spi_get_drvdata(spi));
  gpiod_set_value_cansleep(chip->gpiod_oe, 0);
  gpiochip_remove(&chip->gpio_chip_);
  return 0;
}

}  // namespace

spi_driver gen_74x164_driver = {
    .id_table = nullptr,
    .probe = gen_74x164_probe,
    .remove = gen_74x164_remove,
    .shutdown = nullptr,
    .driver = {.name = "74x164"},
};

namespace {

[[maybe_unused]] int __init gen_74x164_init() { return spi_register_driver(&gen_74x164_driver); }
device_initcall(gen_74x164_init);

}  // namespace

}  // namespace zavik
