// The PCF857x family of 8- and 16-line I2C port expanders. The chips have no
// direction register: a pin written 1 is an input (weakly pulled up), a pin
// written 0 is driven low. The driver keeps a copy of the port and turns
// line operations into whole-port writes; pin changes signalled on the
// chip's interrupt output become nested interrupts of the lines.
#include <zavik/gpio/driver.h>
#include <zavik/i2c/i2c.h>
#include <zavik/i2c/pcf857x.h>

#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irq.h>
#include <zavik/irqdomain.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Drives a port expander over I2C, keeping the intended output word in memory because each write
// replaces the whole port. Probe picks 8- or 16-bit transfer routines from the matched table
// entry, and the line callbacks then edit the word and send it under a mutex. When the client has
// an interrupt, a threaded handler reads the port, compares it with the previous reading and runs
// the nested handlers of enabled lines that changed. The same mutex is held by the interrupt
// core's bus lock hooks while it alters the enable word.
const i2c_device_id pcf857x_id[] = {
    {"pcf8574", 8},  {"pcf8574a", 8}, {"pca8574", 8}, {"pca9670", 8}, {"pca9672", 8},
    {"pca9674", 8},  {"pcf8575", 16}, {"pca8575", 16}, {"pca9671", 16}, {"pca9673", 16},
    {"pca9675", 16}, {"max7328", 8},  {"max7329", 8},  {"", 0},
};

struct pcf857x {
  gpio_chip chip;
  irq_chip irqchip;
  i2c_client *client;
  mutex lock;  // the port copy, the status copy and the enable word
  // The word last composed for the port: a 1 bit leaves the pin released, a 0 bit drives it low.
  unsigned out;
  // The port levels against which the next interrupt looks for changes.
  unsigned status;
  // The chip's own interrupt number, used to forward wake requests; 0 means there is nothing to
  // forward to.
  unsigned irq_parent;
  unsigned irq_enabled;
  // Chosen in probe by port width. Both return a negative error; a successful read returns the
  // port word.
  int (*write)(i2c_client *client, unsigned data);
  int (*read)(i2c_client *client);
};

pcf857x *to_pcf(gpio_chip *gc) { return container_of(gc, pcf857x, chip); }

int i2c_write_le8(i2c_client *client, unsigned data) {
  return i2c_smbus_write_byte(client, static_cast<u8>(data));
}

int i2c_read_le8(i2c_client *client) { return i2c_smbus_read_byte(client); }

int i2c_write_le16(i2c_client *client, unsigned word) {
  const u8 buf[2] = {static_cast<u8>(word & 0xff), static_cast<u8>(word >> 8)};
  const int status = i2c_master_send(client, reinterpret_cast<const char *>(buf), 2);
  // i2c_master_send returns a byte count on success; it is folded to 0 to match the 8-bit routine.
  return status < 0 ? status : 0;
}

int i2c_read_le16(i2c_client *client) {
  u8 buf[2];
  const int status = i2c_master_recv(client, reinterpret_cast<char *>(buf), 2);
  if (status < 0)
    return status;
  return (buf[1] << 8) | buf[0];
}

int pcf857x_input(gpio_chip *chip, unsigned offset) {
  pcf857x *gpio = to_pcf(chip);
  mutex_lock(&gpio->lock);
  // Writing 1 releases the pin so that it can be read. With out at 0xf0, offset 2 sends 0xf4. The
  // lock keeps the edit and the transfer together, so concurrent callers cannot send their words
  // out of order.
  gpio->out |= 1u << offset;
  const int status = gpio->write(gpio->client, gpio->out);
  mutex_unlock(&gpio->lock);
  return status;
}

int pcf857x_get(gpio_chip *chip, unsigned offset) {
  pcf857x *gpio = to_pcf(chip);
  const int value = gpio->read(gpio->client);
  // The error test comes first, because shifting a negative error code would yield a plausible 0
  // or 1.
  return value < 0 ? value : ((value >> offset) & 1);
}

int pcf857x_output(gpio_chip *chip, unsigned offset, int value) {
  pcf857x *gpio = to_pcf(chip);
  const unsigned bit = 1u << offset;
  mutex_lock(&gpio->lock);
  if (value)
    gpio->out |= bit;
  else
    gpio->out &= ~bit;
  const int status = gpio->write(gpio->client, gpio->out);
  mutex_unlock(&gpio->lock);
  return status;
}

// The set hook returns nothing, so a failed transfer goes unreported here; pcf857x_output returns
// the error.
void pcf857x_set(gpio_chip *chip, unsigned offset, int value) { (void)pcf857x_output(chip, offset, value); }

irqreturn_t pcf857x_irq(int, void *data) {
  auto *gpio = static_cast<pcf857x *>(data);
  const int port = gpio->read(gpio->client);
  // A failed read says nothing about the pins: this interrupt is skipped
  // rather than its error taken for the port's levels.
  if (port < 0)
    return IRQ_HANDLED;

  mutex_lock(&gpio->lock);
  const unsigned change = (gpio->status ^ static_cast<unsigned>(port)) & gpio->irq_enabled;
  // Disabled lines are recorded too, so a change made while a line was disabled is not reported
  // after it is enabled.
  gpio->status = static_cast<unsigned>(port);
  mutex_unlock(&gpio->lock);

  // Runs with the lock released: a line's handler may call back into this chip, whose output and
  // interrupt hooks take the same mutex.
  for (unsigned i = 0; i < gpio->chip.ngpio; i++)
    if (change & (1u << i))
      handle_nested_irq(irq_find_mapping(gpio->chip.irqdomain, i));
  return IRQ_HANDLED;
}

pcf857x *irq_to_pcf(irq_data *data) { return to_pcf(static_cast<gpio_chip *>(irq_data_get_irq_chip_data(data))); }

int pcf857x_irq_set_wake(irq_data *data, unsigned on) {
  pcf857x *gpio = irq_to_pcf(data);
  int error = 0;
  if (gpio->irq_parent) {
    error = irq_set_irq_wake(gpio->irq_parent, on);
    // After a failure the parent is forgotten, so later wake requests skip it and return 0.
    if (error)
      gpio->irq_parent = 0;
  }
  return error;
}

// Takes no lock itself: the interrupt core calls this between irq_bus_lock and
// irq_bus_sync_unlock, which already hold the mutex, and locking again would deadlock.
void pcf857x_irq_enable(irq_data *data) { irq_to_pcf(data)->irq_enabled |= 1u << data->hwirq; }
void pcf857x_irq_disable(irq_data *data) { irq_to_pcf(data)->irq_enabled &= ~(1u << data->hwirq); }
// Enabling is purely a software filter in irq_enabled, so ack, mask and unmask have nothing to
// send to the chip.
void pcf857x_irq_noop(irq_data *) {}
void pcf857x_irq_bus_lock(irq_data *data) { mutex_lock(&irq_to_pcf(data)->lock); }
void pcf857x_irq_bus_sync_unlock(irq_data *data) { mutex_unlock(&irq_to_pcf(data)->lock); }

int pcf857x_probe(i2c_client *client, const i2c_device_id *id) {
  auto *pdata = static_cast<pcf857x_platform_data *>(dev_get_platdata(&client->dev));
  auto *gpio = static_cast<pcf857x *>(devm_kzalloc(&client->dev, sizeof(pcf857x), GFP_KERNEL));
  if (!gpio)
    return -ENOMEM;
  mutex_init(&gpio->lock);

  // Without platform data the number range is assigned dynamically.
  gpio->chip.base = pdata ? pdata->gpio_base : -1;
  const unsigned n_latch = pdata ? pdata->n_latch : 0;
  gpio->chip.can_sleep = true;
  gpio->chip.parent = &client->dev;
  gpio->chip.owner = nullptr;
  gpio->chip.get = pcf857x_get;
  gpio->chip.set = pcf857x_set;
  gpio->chip.direction_input = pcf857x_input;
  gpio->chip.direction_output = pcf857x_output;
  // The table's second value is the line count, which also selects the transfer width below.
  gpio->chip.ngpio = static_cast<u16>(id->driver_data);

  int status;
  if (gpio->chip.ngpio == 8) {
    gpio->write = i2c_write_le8;
    gpio->read = i2c_read_le8;
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_BYTE))
      status = -EIO;
    else
      status = i2c_smbus_read_byte(client);  // no chip: an error here
  } else if (gpio->chip.ngpio == 16) {
    gpio->write = i2c_write_le16;
    gpio->read = i2c_read_le16;
    // Two-byte transfers use plain I2C messages, so the adapter needs that ability rather than the
    // SMBus byte one. The read also shows whether a chip answers.
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C))
      status = -EIO;
    else
      status = i2c_read_le16(client);
  } else {
    status = -EINVAL;
  }
  if (status < 0)
    return status;

  gpio->chip.label = client->name;
  gpio->client = client;
  i2c_set_clientdata(client, gpio);
  // Bits set in n_latch mark pins taken to be driven low: 0x05 clears bits 0 and 2 of the copy,
  // and 0 leaves all lines as inputs. Nothing is written to the chip here, so its current outputs
  // stay undisturbed.
  gpio->out = ~n_latch;
  gpio->status = gpio->out;

  status = devm_gpiochip_add_data(&client->dev, &gpio->chip, gpio);
  if (status < 0)
    return status;

  // Set up after the chip is registered and only when the client has an interrupt; without one the
  // lines work as plain GPIOs.
  if (client->irq) {
    gpio->irqchip.name = "pcf857x";
    gpio->irqchip.irq_enable = pcf857x_irq_enable;
    gpio->irqchip.irq_disable = pcf857x_irq_disable;
    gpio->irqchip.irq_ack = pcf857x_irq_noop;
    gpio->irqchip.irq_mask = pcf857x_irq_noop;
    gpio->irqchip.irq_unmask = pcf857x_irq_noop;
    gpio->irqchip.irq_set_wake = pcf857x_irq_set_wake;
    gpio->irqchip.irq_bus_lock = pcf857x_irq_bus_lock;
    gpio->irqchip.irq_bus_sync_unlock = pcf857x_irq_bus_sync_unlock;
    // The true argument marks the lines' interrupts as nested, since their handlers run from the
    // thread of pcf857x_irq.
    status = gpiochip_irqchip_add_key(&gpio->chip, &gpio->irqchip, 0, handle_level_irq, IRQ_TYPE_NONE, true,
                                      nullptr);
    if (status) {
      dev_err(&client->dev, "cannot add irqchip\n");
      return status;
    }
    // Requested after the irqchip exists because the handler uses its domain. There is no hard
    // handler, as reading the port sleeps; IRQF_ONESHOT keeps the line masked until the thread has
    // finished.
    status = devm_request_threaded_irq(&client->dev, static_cast<unsigned>(client->irq), nullptr, pcf857x_irq,
                                       IRQF_ONESHOT | IRQF_TRIGGER_FALLING | IRQF_SHARED, dev_name(&client->dev),
                                       gpio);
    if (status)
      return status;
    gpiochip_set_nested_irqchip(&gpio->chip, &gpio->irqchip, static_cast<unsigned>(client->irq));
    gpio->irq_parent = static_cast<unsigned>(client->irq);
  }

  if (pdata && pdata->setup) {
    // Runs last so the callback can already use the lines, and receives the base actually
    // assigned. Its failure is only logged and probe still succeeds.
    status = pdata->setup(client, gpio->chip.base, gpio->chip.ngpio, pdata->context);
    if (status < 0)
      dev_warn(&client->dev, "setup --> %d\n", status);
  }
  _dev_info(&client->dev, "probed\n");
  return 0;
}

int pcf857x_remove(i2c_client *client) {
  auto *pdata = static_cast<pcf857x_platform_data *>(dev_get_platdata(&client->dev));
  auto *gpio = static_cast<pcf857x *>(i2c_get_clientdata(client));
  int status = 0;
  if (pdata && pdata->teardown) {
    // Called while the chip is still registered, since the managed registration and interrupt are
    // released only after remove.
    status = pdata->teardown(client, gpio->chip.base, gpio->chip.ngpio, pdata->context);
    if (status < 0)
      dev_err(&client->dev, "%s --> %d\n", "teardown", status);
  }
  return status;
}

// Sends 0xff or 0xffff by line count, bypassing both the lock and the port copy.
void pcf857x_shutdown(i2c_client *client) {
  auto *gpio = static_cast<pcf857x *>(i2c_get_clientdata(client));
  // Every pin ends pulled high.
  (void)gpio->write(client, (1u << gpio->chip.ngpio) - 1);
}

}  // namespace

i2c_driver pcf857x_driver = {
    .probe = pcf857x_probe,
    .remove = pcf857x_remove,
    .shutdown = pcf857x_shutdown,
    .driver = {.name = "pcf857x"},
    .id_table = pcf857x_id,
};

namespace {

[[maybe_unused]] int __init pcf857x_init() { return i2c_add_driver(&pcf857x_driver); }
subsys_initcall(pcf857x_init);

}  // namespace

}  // namespace zavik
